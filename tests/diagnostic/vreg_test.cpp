/* Register files: creation and removal, and the requests that read, write
 * and list them through the management device. */
#include "pxm_dev_test.h"

#include <atomic>

namespace {

/* A multi-part file whose items are these texts. */
int show_items(struct seq_file *s, struct vreg *r, s64 *pos)
{
    // priv is the pointer given at creation, here the test's vector, which has to outlive the
    // file. Returning 0 lets the read go on to the next item, so the end comes from item_count.
    const auto *items = (const std::vector<std::string> *)r->priv;
    seq_puts(s, (*items)[*pos].c_str());
    return 0;
}

/* A single-part file whose show hook holds the file until released. */
std::atomic<int> slow_entered{0};
std::atomic<bool> slow_release{false};
int slow_show(struct vreg *r, char *buf, size_t len)
{
    (void)r;
    // Counted on entry, so a test can tell that a request is inside the hook, and so holds the
    // file, before it starts the next step.
    slow_entered++;
    while (!slow_release)
        std::this_thread::yield();
    return pxm_scnprintf(buf, len, "slow");
}

bool sem_has_waiter(struct semaphore *sem)
{
    // Other threads join and leave the wait list under this lock, so it is taken even for a mere
    // look.
    spin_lock(&sem->lock);
    bool w = !list_empty(&sem->wait_list);
    spin_unlock(&sem->lock);
    return w;
}

template <typename F>
bool wait_until(F cond)
{
    // Gives up after ten seconds of real time, so a condition that is never met fails the test and
    // does not hang it.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

/* A control "parts" of its own for the files of a test. */
class RegisterFiles : public PxmDevice {
protected:
    void SetUp() override
    {
        PxmDevice::SetUp();
        // The base fixture comes up first and goes down last, since the control needs the base
        // module for its whole life.
        ASSERT_EQ(pxmdebug_register("parts", 14, 3, 0, &ctrl, nullptr), 0);
    }
    void TearDown() override
    {
        // ctrl is still null when registration failed in SetUp, because TearDown runs even then.
        // Tests have to remove their files first, as unregistering waits for files that are still
        // linked.
        if (ctrl) {
            EXPECT_EQ(pxmdebug_unregister(ctrl), 0);
        }
        PxmDevice::TearDown();
    }
    std::string ls(const char *file = "")
    {
        char buf[4096];
        size_t len = sizeof(buf);
        // len goes in as the room in the buffer and comes back as the length of the list, which is
        // used in place of a terminator.
        int n = ztcproc_ls(ctrl, file, buf, &len);
        return n < 0 ? "error" : std::string(buf, len);
    }
    struct pxmdebug_ctrl *ctrl = nullptr;
};

TEST_F(RegisterFiles, CreationChecksNameAndFlags)
{
    const std::string n61(61, 'a'), n60(60, 'b');
    struct create_case {
        const char *what;
        std::string name;
        char suffix;
        u64 flags;
        u64 value;
        bool lock_open;
        int rc;
        const char *listed;   /* nullptr: not listed */
    };
    // A name may have 61 characters with its suffix counted in, so 60 and a suffix is the longest
    // such pair. On top of 0x1, the flag 0x8 makes a file advanced, 0x20 gives it a private buffer
    // whose size is the value, and 0x40 keeps it off the list.
    const create_case cases[] = {
        {"61 characters", n61, 0, 0x1, 7, false, 0, n61.c_str()},
        {"61 characters and a suffix", n61, 'x', 0x1, 7, false, -ENAMETOOLONG, nullptr},
        {"60 characters and a suffix", n60, 'x', 0x1, 7, false, 0, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbx"},
        {"private buffer of size 0", "priv", 0, 0x21, 0, false, -EINVAL, nullptr},
        {"private buffer", "priv", 0, 0x21, 16, false, 0, "priv"},
        {"not linked", "hidden", 0, 0x41, 0, false, 0, nullptr},
        {"advanced, lock closed", "adv", 0, 0x9, 0, false, 0, nullptr},
        {"advanced, lock open", "adv", 0, 0x9, 0, true, 0, "adv"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        advanced = k.lock_open ? debug_lock_value : 0;
        struct vreg r = {};
        EXPECT_EQ(init_reg_single2(k.value, &r, k.name.c_str(), k.suffix, k.flags, ctrl, nullptr), k.rc);
        EXPECT_EQ(ls(), k.listed ? std::string(k.listed) + "\n" : "");
        // Only a linked file holds a reference on its control. An advanced file made with the lock
        // closed is created without error but is neither listed nor counted.
        EXPECT_EQ(atomic_read(&ctrl->refcount), k.listed ? 1 : 0);
        if (!k.rc && (k.flags & VREG_PRIVBUF)) {
            // For a private buffer, value goes in as the size and comes out as the address of
            // zeroed memory.
            ASSERT_NE(r.value, 0u);
            EXPECT_EQ(std::string((const char *)(uintptr_t)r.value, 16), std::string(16, '\0'));
        }
        /* Closing the lock now must not keep removal from unlinking it. */
        advanced = 0;
        // Runs for the refused cases as well, so removal has to cope with a record that was not
        // created.
        cleanup_some_registers2(&r, 1);
        cleanup_some_registers2(&r, 1);  /* removed once: skipped */
        EXPECT_EQ(r.ctrl, nullptr);
        EXPECT_EQ(ls(), "");
        EXPECT_EQ(atomic_read(&ctrl->refcount), 0);
    }
}

TEST_F(RegisterFiles, PlainFilesReadAndWriteTheirValue)
{
    u64 word = 0x1234;
    struct vreg files[2] = {};
    ASSERT_EQ(init_reg_single2(0xabc, &files[0], "plain", 0, 0x3, ctrl, nullptr), 0);
    // With 0x4 in the flags, value is the address of a word, and reads and writes go to that word.
    // It has to stay in place until the file is removed.
    ASSERT_EQ(init_reg_single2((u64)(uintptr_t)&word, &files[1], "word", 0, 0x7, ctrl, nullptr), 0);

    struct read_case {
        const char *file;
        u64 len;
        long rc;
        const char *answer;
    };
    const read_case reads[] = {
        {"plain", 64, 16, "0000000000000abc"},
        {"plain", 5, 4, "0000"},    /* at most len - 1 and a terminator */
        {"plain", 0, 0, ""},        /* no room, no answer */
        {"word", 64, 16, "0000000000001234"},
    };
    for (bool compat : {false, true}) {
        for (const auto &k : reads) {
            SCOPED_TRACE(std::string(k.file) + " len " + std::to_string(k.len) + (compat ? " compat" : ""));
            proc_reply r = proc(compat, {'r', "parts", k.file, k.len});
            // ok_rc turns the expected length into what the chosen entry returns: a compat request
            // that succeeds gives 0 where the 64-bit one gives the length.
            EXPECT_EQ(r.rc, ok_rc(compat, k.rc));
            EXPECT_EQ(r.answer, k.answer);
            EXPECT_EQ(r.iterator, -1);
        }
    }

    struct write_case {
        const char *file;
        std::string text;
        long rc;
        u64 value;
        u64 word;
    };
    // The rows run in order and each gives both values as they then stand. Text is read as
    // hexadecimal: "zz" has no digits and stores 0, and 4095 ones overflow to the largest u64.
    // 4096 characters are one too many and leave the value alone.
    const write_case writes[] = {
        {"plain", "1f", 2, 0x1f, 0x1234},
        {"plain", "zz", 2, 0, 0x1234},
        {"word", "ff00\n", 5, 0, 0xff00},
        {"plain", std::string(4095, '1'), 4095, 0xffffffffffffffffULL, 0xff00},
        {"plain", std::string(4096, '2'), -EINVAL, 0xffffffffffffffffULL, 0xff00},
    };
    for (const auto &k : writes) {
        SCOPED_TRACE(k.text.substr(0, 8));
        EXPECT_EQ(proc(false, {'w', "parts", k.file, 0, 0, 1, k.text}).rc, k.rc);
        EXPECT_EQ(files[0].value, k.value);
        EXPECT_EQ(word, k.word);
    }

    /* A private buffer's value is the buffer: a plain write must not
     * replace it (removal frees it). */
    struct vreg priv = {};
    // 0x23 is a private buffer with the write flag 0x2 set, so the refusal below is not due to a
    // missing permission.
    ASSERT_EQ(init_reg_single2(32, &priv, "priv", 0, 0x23, ctrl, nullptr), 0);
    u64 buffer = priv.value;
    EXPECT_EQ(proc(false, {'w', "parts", "priv", 0, 0, 1, "5"}).rc, -EINVAL);
    EXPECT_EQ(priv.value, buffer);
    cleanup_some_registers2(&priv, 1);
    cleanup_some_registers2(files, 2);
}

TEST_F(RegisterFiles, MultiPartReadsResumeAtTheIterator)
{
    std::vector<std::string> items = {"aaaa", "bbbbbb", "cc"};
    struct vreg r = {};
    ASSERT_EQ(init_reg_single2(0, &r, "items", 0, 0x101, ctrl, &items), 0);
    // Creation installs a default hook, which the file dflt further down relies on, so the test's
    // own hook and count go in afterwards.
    r.seq_show = show_items;
    r.item_count = 3;

    struct multi_case {
        const char *what;
        u64 len;
        s64 iterator;
        long rc;
        const char *answer;
        s64 next;
        const char *log;
    };
    // Only whole items are returned: with 8 bytes "aaaa" fits and "bbbbbb" would need 10, so the
    // iterator comes back as 1. "bbbbbbcc" fills all 8 bytes, as no room is set aside for a
    // terminator here. The iterator is printed unsigned, which turns -1 into 18446744073709551615.
    const multi_case cases[] = {
        {"all at once", 64, 0, 0, "aaaabbbbbbcc", -1, nullptr},
        {"the second item does not fit", 8, 0, 0, "aaaa", 1, nullptr},
        {"resumed at the second", 8, 1, 0, "bbbbbbcc", -1, nullptr},
        {"the first item does not fit", 3, 0, -ENOMEM, "", 0,
         "E] parts/items: Buffer not big enough to hold an item of seq_show max-size: 3."},
        {"no room at all", 0, 2, -ENOMEM, "", 0, "max-size: 0."},
        {"iterator at the count", 64, 3, -EINVAL, "", 0, "Invalid iterator passed, passed: 3, max-allowed: 3."},
        {"iterator of a complete file", 64, -1, -EINVAL, "", 0,
         "Invalid iterator passed, passed: 18446744073709551615, max-allowed: 3."},
    };
    for (bool compat : {false, true}) {
        for (const auto &k : cases) {
            SCOPED_TRACE(std::string(k.what) + (compat ? " compat" : ""));
            plat_dmesg_clear();
            proc_reply rep = proc(compat, {'r', "parts", "items", k.len, k.iterator});
            EXPECT_EQ(rep.rc, k.rc);
            if (k.rc) {
                // A refused read must leave the caller's request and buffer as they were, so the
                // iterator can be used again with a larger buffer.
                EXPECT_TRUE(rep.untouched);
                EXPECT_EQ(count_lines_with(k.log), 1);
                continue;
            }
            EXPECT_EQ(rep.answer, k.answer);
            EXPECT_EQ(rep.len, strlen(k.answer));
            EXPECT_EQ(rep.iterator, k.next);
        }
    }

    /* The default hook says the file is complete after its one item: the
     * item is not repeated up to the count. */
    struct vreg dflt = {};
    ASSERT_EQ(init_reg_single2(0x42, &dflt, "dflt", 0, 0x101, ctrl, nullptr), 0);
    dflt.item_count = 3;
    proc_reply rep = proc(false, {'r', "parts", "dflt", 64});
    EXPECT_EQ(rep.rc, 0);
    EXPECT_EQ(rep.answer, "0000000000000042");
    EXPECT_EQ(rep.iterator, -1);

    /* Writes need a write hook: the default one takes the text. */
    EXPECT_EQ(proc(false, {'w', "parts", "items", 0, 0, 1, "1"}).rc, -EINVAL);
    struct vreg wr = {};
    ASSERT_EQ(init_reg_single2(0, &wr, "wr", 0, 0x103, ctrl, nullptr), 0);
    EXPECT_EQ(proc(false, {'w', "parts", "wr", 0, 0, 1, "abc"}).rc, 3);
    cleanup_some_registers2(&wr, 1);
    cleanup_some_registers2(&dflt, 1);
    cleanup_some_registers2(&r, 1);
}

TEST_F(RegisterFiles, RingFileReadsFromFourLinesAfterTheNewest)
{
    int idx = -1;
    ASSERT_EQ(pxmdebug_init_dbuf(ctrl, 4096, "dbuf", &idx), 0);
    EXPECT_EQ(ls(), "dbuf\n");
    // The ring's file sits in the control's regs under the ring's index, and has one item for each
    // line: 4096 / 128 = 32.
    EXPECT_EQ(ctrl->regs[idx].item_count, 32);
    for (int i = 0; i < 5; i++)
        PXM_ERR(ctrl, "L%d\n", i);
    // All five lines are in page 0 and a stamp belongs to a page, so a single stamp serves for all
    // of them.
    const struct pxmdebug_dbuf_page &pg = ctrl->dbufs[idx]->pages[0];
    std::string stamp = std::to_string((unsigned long)(pg.ts_sec * 1000000 + pg.ts_nsec / 1000));
    auto line = [&](int i) { return stamp + " L" + std::to_string(i) + "\n"; };

    /* 27 empty items, then L0 at item 24 ... L4 at item 28, then three more
     * empty ones: room for two lines a request. */
    u64 len = 2 * line(0).size() + 1;
    struct step {
        s64 from;
        std::string answer;
        s64 next;
    };
    // Each request starts where the one before it ended. Empty items take no room, so the first
    // request passes items 0 to 23 and still returns two lines. The last one also passes the empty
    // items after L4 and reaches the end.
    const step steps[] = {
        {0, line(0) + line(1), 26},
        {26, line(2) + line(3), 28},
        {28, line(4), -1},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.from);
        proc_reply rep = proc(false, {'r', "parts", "dbuf", len, s.from});
        EXPECT_EQ(rep.rc, 0);
        EXPECT_EQ(rep.answer, s.answer);
        EXPECT_EQ(rep.iterator, s.next);
    }

    pxmdebug_deinit_dbuf(ctrl, idx);
    EXPECT_EQ(ls(), "");
    EXPECT_EQ(atomic_read(&ctrl->refcount), 0);

    /* A file that cannot be made takes the ring's pages with it. */
    std::string longname(62, 'r');
    // 62 characters are one more than a file name may have, so the ring's memory is ready when its
    // file is refused. Slot 1 must then be free again.
    EXPECT_EQ(pxmdebug_init_dbuf(ctrl, 4096, longname.c_str(), &idx), -ENAMETOOLONG);
    EXPECT_EQ(idx, -1);
    EXPECT_EQ(ctrl->dbufs[1]->size.load(), 0);
    EXPECT_EQ(ctrl->dbufs[1]->npages, 0);
}

TEST_F(RegisterFiles, BusyFileAndRemovalWaitForTheRequestInProgress)
{
    // Both are shared by the whole program, so they are set back in case the test runs more than
    // once.
    slow_entered = 0;
    slow_release = false;
    struct vreg r = {};
    ASSERT_EQ(init_reg_single2(0, &r, "slow", 0, 0x1, ctrl, nullptr), 0);
    r.show = slow_show;

    proc_reply first = {}, second = {};
    std::thread a([&] {
        struct plat_dev_file *f = nullptr;
        ASSERT_EQ(plat_dev_open(PXM_DEVICE_NAME, O_RDWR, false, &f), 0);
        char buf[16];
        // The structure takes the file name before the control name, the other way round from the
        // requests passed to proc().
        struct pxm_proc_s q = {1, 0, 'r', "slow", "parts", buf, sizeof(buf), 1};
        first.rc = plat_dev_ioctl(f, PXM_IOC_PROC, (unsigned long)&q);
        // The call has replaced q.len by the length of the answer.
        first.answer.assign(buf, q.len);
        plat_dev_close(f);
    });
    ASSERT_TRUE(wait_until([] { return slow_entered == 1; }));

    // The last field is 0, so the request does not wait for the file and reports it as busy.
    EXPECT_EQ(proc(false, {'r', "parts", "slow", 16, 0, 0}).rc, -EBUSY);

    std::thread b([&] { second = proc(true, {'r', "parts", "slow", 16}); });
    // The second request has to be queued before removal starts. The semaphore serves its waiters
    // in order, so the request still gets its answer and removal comes last.
    ASSERT_TRUE(wait_until([&] { return sem_has_waiter(&r.sem); }));
    std::atomic<bool> removed{false};
    std::thread c([&] {
        cleanup_some_registers2(&r, 1);
        removed = true;
    });
    EXPECT_EQ(slow_entered, 1);
    EXPECT_FALSE(removed);
    // The flag stays set, so the second request passes straight through the hook when its turn
    // comes.
    slow_release = true;
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(first.rc, 4);
    EXPECT_EQ(first.answer, "slow");
    EXPECT_EQ(second.rc, 0);
    EXPECT_EQ(second.answer, "slow");
    // Both requests reached the hook, so removal waited for the queued one as well as for the one
    // in progress.
    EXPECT_EQ(slow_entered, 2);

    /* Gone for later requests; its sem stays taken. */
    EXPECT_EQ(proc(false, {'r', "parts", "slow", 16}).rc, -ENOENT);
    EXPECT_EQ(down_trylock(&r.sem), 1);
}

TEST_F(RegisterFiles, RequestsAreCheckedBeforeTheyAreServed)
{
    struct vreg r = {};
    ASSERT_EQ(init_reg_single2(5, &r, "five", 0, 0x1, ctrl, nullptr), 0);
    struct refusal {
        const char *what;
        proc_req q;
        long rc;
        const char *log;
    };
    // Each case has one thing wrong, except the length case, which names an unknown control too:
    // -EINVAL in place of -ENOENT shows that the length is checked first. 65537 is one byte over
    // the limit, and 65536 is served further down.
    const refusal cases[] = {
        {"version 2", {'r', "parts", "five", 64, 0, 1, "", 2}, -EINVAL,
         "Version mismatch in pxm proc configuration, expected: 1, found: 2."},
        {"len over 64 KB, before the control", {'r', "nosuch", "five", 65537}, -EINVAL,
         "CRITICAL. Exceeded max buffer size for ztcproc ioctl call, max size: 65536, found: 65537."},
        {"unknown control", {'r', "nosuch", "five", 64}, -ENOENT, nullptr},
        {"unknown file", {'r', "parts", "nosuch", 64}, -ENOENT, nullptr},
        {"unknown flag", {'x', "parts", "five", 64}, -EINVAL, nullptr},
    };
    for (bool compat : {false, true}) {
        for (const auto &k : cases) {
            SCOPED_TRACE(std::string(k.what) + (compat ? " compat" : ""));
            plat_dmesg_clear();
            proc_reply rep = proc(compat, k.q);
            EXPECT_EQ(rep.rc, k.rc);
            EXPECT_TRUE(rep.untouched);
            if (k.log) {
                EXPECT_EQ(count_lines_with(k.log), 1);
            }
        }
    }

    struct answer_case {
        const char *what;
        proc_req q;
        const char *answer;
    };
    // A directory request ignores the control name and lists the newest control first. A list
    // fills the whole len, so 3 bytes give "ctr", where a read would keep one byte for the
    // terminator.
    const answer_case answers[] = {
        {"directory with an unknown control", {'d', "nosuch", "", 64}, "parts\ndebug\n"},
        {"list of a control", {'l', "debug", "", 64}, "ctrl\n"},
        {"list of one file", {'l', "parts", "five", 64}, "five\n"},
        {"a list is cut to len", {'l', "debug", "", 3}, "ctr"},
        {"len of 64 KB", {'r', "parts", "five", 65536}, "0000000000000005"},
    };
    for (bool compat : {false, true}) {
        for (const auto &k : answers) {
            SCOPED_TRACE(std::string(k.what) + (compat ? " compat" : ""));
            proc_reply rep = proc(compat, k.q);
            EXPECT_EQ(rep.rc, ok_rc(compat, k.q.flag == 'r' ? 16 : 0));
            EXPECT_EQ(rep.answer, k.answer);
            EXPECT_EQ(rep.iterator, -1);
        }
    }

    /* Names from the caller need not be terminated: a 31-character control
     * name with a stray byte after it still finds the control. */
    struct pxmdebug_ctrl *c31 = nullptr;
    std::string n31(31, 'm');
    ASSERT_EQ(pxmdebug_register(n31.c_str(), 14, 3, 0, &c31, nullptr), 0);
    // 31 characters and the "X" make 32 with no terminator among them. Only the first 31 count as
    // the name.
    EXPECT_EQ(proc(false, {'l', n31 + "X", "", 64}).rc, 0);
    EXPECT_EQ(pxmdebug_unregister(c31), 0);

    /* Without memory for the answer the fallback buffer serves it. */
    plat_fail_add({PLAT_FAIL_KMALLOC, 0, PXM_PROC_BUF_SIZE, "", 1});
    proc_reply rep = proc(false, {'r', "parts", "five", 64});
    EXPECT_EQ(rep.rc, 16);
    EXPECT_EQ(rep.answer, "0000000000000005");
    // The fallback buffer is shared and guarded by buf_mutex. A count of 1 means it was released,
    // so the next request that needs it does not block.
    EXPECT_EQ(buf_mutex.count, 1u);
    cleanup_some_registers2(&r, 1);
}

TEST_F(PxmDevice, CtrlReadsAndWritesThroughTheDevice)
{
    const std::string table = "id version name             catmask  sev     \tref\n"
                              "-- ------- ---------------- -------- ----------\t---\n";
    // The control "debug" shows two references: one from its linked file "ctrl" and one held by
    // the request while it is being served.
    const std::string text = "default: 3 (err) advanced: no\n" + table +
                             "06   75994 debug            0xff     03 (err  )\t2\n";
    ASSERT_EQ(text.size(), 182u);
    for (bool compat : {false, true}) {
        SCOPED_TRACE(compat ? "compat" : "64-bit");
        proc_reply rep = proc(compat, {'r', "debug", "ctrl", 4096});
        EXPECT_EQ(rep.rc, ok_rc(compat, 182));
        EXPECT_EQ(rep.len, 182u);
        EXPECT_EQ(rep.answer, text);
    }

    struct write_case {
        std::string text;
        long rc;
        const char *shows;
        const char *log;
    };
    // The rows build on each other. "all 7 3" leaves severity 5, because the lock is closed, and
    // mask 0x3, and the refused "x" must still show both. The oversized text must leave the
    // default at the 2 set two rows before.
    const write_case cases[] = {
        {"all 7 3", 7, "06   75994 debug            0x3      05 (notice)\t2\n", nullptr},
        {"default 2", 9, "default: 2 (crit) advanced: no\n", nullptr},
        {"x", -EINVAL, "06   75994 debug            0x3      05 (notice)\t2\n", "DEBUG: whook failed, got 1"},
        {std::string(4096, 'a'), -EINVAL, "default: 2 (crit) advanced: no\n", nullptr},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text.substr(0, 10));
        plat_dmesg_clear();
        EXPECT_EQ(proc(false, {'w', "debug", "ctrl", 0, 0, 1, k.text}).rc, k.rc);
        // The outcome is read back by a second request, so the check covers what was stored as
        // well as what the write returned.
        EXPECT_NE(proc(false, {'r', "debug", "ctrl", 4096}).answer.find(k.shows), std::string::npos);
        if (k.log) {
            EXPECT_TRUE(has_line(k.log));
        }
    }
}
