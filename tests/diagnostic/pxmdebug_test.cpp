/* Log lines, controls, rings, the register "ctrl", drive letters, freeze and
 * assertions of the base module. */
#include "diag_test.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <set>

namespace {

/* Every item of a ring as its register file would show it. */
std::vector<std::string> read_ring(struct pxmdebug_dbuf *d)
{
    // The ring's read hook needs no more of its register file than priv here, so a zeroed record
    // on the stack stands for it. The buffer has 64 bytes beyond the line size for the time stamp
    // put before the text.
    struct vreg r = {};
    r.priv = d;
    std::vector<std::string> items;
    std::vector<char> buf(d->line_size + 64);
    for (s64 i = 0; i < d->size / d->line_size; i++) {
        struct seq_file s;
        plat_seq_init(&s, buf.data(), buf.size());
        // Each item gets a position of its own, so whatever rd_rbuf does to it cannot move the
        // loop. A one-page ring with 128-byte lines yields 4096 / 128 = 32 items, empty ones
        // included.
        s64 pos = i;
        rd_rbuf(&s, &r, &pos);
        items.emplace_back(buf.data(), s.count);
    }
    return items;
}

std::string stamp_now()
{
    struct timespec64 ts;
    ktime_get_ts64(&ts);
    // Microseconds, as the ring prints them: 2 s and 500000000 ns give 2000000 + 500000 =
    // "2500000".
    return std::to_string((unsigned long)(ts.tv_sec * 1000000 + ts.tv_nsec / 1000));
}

std::string hex16(u16 v)
{
    // The identifier has fixed columns, so the number is padded to four digits: 0x2a becomes
    // "002a".
    char b[8];
    snprintf(b, sizeof(b), "%04x", v);
    return b;
}

}  // namespace

TEST_F(DebugServices, LineCarriesItsIdentifierAndPassesTheFilter)
{
    struct pxmdebug_ctrl *c = nullptr;
    ASSERT_EQ(pxmdebug_register("ztcsch_a0", 14, 5, 0x1a2, &c, nullptr), 0);

    // The identifier a200000412340e04 reads as instance a2, category 000004, message number 1234,
    // feature 0e (14) and severity 04. Only the low byte of the instance 0x1a2 has room in it.
    PXMDEBUG_LOG(c, 4, 'W', 4, 0x1234, "0000:03:00.0 ", "text\n");
    EXPECT_TRUE(has_line("<4>ZTC: [a200000412340e04:W] 0000:03:00.0 text"));
    /* Without a control: no instance or feature, the default threshold. */
    PXM_IMP(nullptr, "INFO. base module %d\n", 1);
    // The message number comes from the format string, with its %d and newline, and not from the
    // finished text. The same call therefore keeps its number whatever its arguments are.
    EXPECT_TRUE(has_line("<3>ZTC: [00000000" + hex16(pxm_msgno("INFO. base module %d\n")) + "0003:I] INFO. base module 1"));

    struct filter_case {
        const char *what;
        int threshold;
        u32 mask;
        int sev;
        u32 cat;
        bool printed;
    };
    // A line passes when its severity is at most the threshold and its category shares a bit with
    // the mask: 4 & 3 is 0 and drops the line, 2 & 3 is 2 and keeps it. Category 0 shares no bit
    // with any mask, so it has to be let through as a case of its own.
    const filter_case cases[] = {
        {"severity above the threshold", 3, 0xff, 6, 0, false},
        {"severity at the threshold", 3, 0xff, 3, 0, true},
        {"category outside the mask", 5, 3, 4, 4, false},
        {"category inside the mask", 5, 3, 4, 2, true},
        {"category 0 passes any mask", 5, 3, 4, 0, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        c->severity = k.threshold;
        c->catmask = k.mask;
        // The description doubles as the logged text. No description is part of another, so the
        // count below can only find the line of its own case.
        PXMDEBUG_LOG(c, k.sev, 'X', k.cat, 1, "", "%s\n", k.what);
        EXPECT_EQ(count_lines_with(k.what), k.printed ? 1 : 0);
    }

    /* A text without its newline is still a line of its own. */
    PXM_ERR(c, "first without newline");
    PXM_ERR(c, "second");
    EXPECT_EQ(count_lines_with("first without newline"), 1);
    EXPECT_EQ(count_lines_with("second"), 1);
    for (const std::string &l : log_lines())
        EXPECT_FALSE(l.find("second") != std::string::npos && l.find("first") != std::string::npos) << l;

    // With no control to ask, the threshold is default_severity itself, read at the time of the
    // call: an error is severity 3, which is above 2.
    default_severity = 2;
    PXM_ERR(nullptr, "error under threshold 2\n");
    EXPECT_EQ(count_lines_with("error under threshold 2"), 0);
    EXPECT_EQ(pxmdebug_unregister(c), 0);
}

TEST_F(DebugServices, RingKeepsLinesThatAreNotPrinted)
{
    struct pxmdebug_ctrl *c = nullptr;
    int idx = -1;
    // The clock stands still unless advanced, so stamp_now() and the log call that follows it see
    // the same microsecond.
    plat_clock_set_manual();
    ASSERT_EQ(pxmdebug_register("quiet", 14, 3, 0, &c, nullptr), 0);
    ASSERT_EQ(pxmdebug_init_dbuf(c, 4096, "dbuf", &idx), 0);
    EXPECT_EQ(idx, 0);

    // Time passes between making the ring and writing to it, so a stamp taken at creation would
    // not match the one expected below.
    plat_clock_advance_ms(2500);
    std::string stamp = stamp_now();
    PXM_INFO(c, "severity %d below the threshold\n", 6);
    EXPECT_EQ(count_lines_with("below the threshold"), 0);

    std::vector<std::string> items = read_ring(c->dbufs[0]);
    ASSERT_EQ(items.size(), 32u);
    /* The text alone, stamped with the time of its page. */
    EXPECT_EQ(items[28], stamp + " severity 6 below the threshold\n");
    for (size_t i = 0; i < items.size(); i++) {
        if (i != 28) {
            EXPECT_EQ(items[i], "") << i;
        }
    }

    pxmdebug_deinit_dbuf(c, idx);
    // Removing a ring keeps its record in the control, which is why it can still be looked at
    // here. A size of 0 is what marks the slot as free.
    EXPECT_EQ(c->dbufs[0]->size.load(), 0);
    EXPECT_EQ(pxmdebug_unregister(c), 0);
}

TEST_F(DebugServices, ReadsStartFourLinesAfterTheNewest)
{
    struct pxmdebug_ctrl *c = nullptr;
    int idx = -1;
    // Threshold 0 keeps these errors out of the log, while the ring takes them all the same.
    ASSERT_EQ(pxmdebug_register("reader", 14, 0, 0, &c, nullptr), 0);
    ASSERT_EQ(pxmdebug_init_dbuf_with_line_sz(c, 4096, 64, "dbuf", &idx), 0);
    const int lines = 4096 / 64;

    // Drops the time stamp, which ends at the first blank, so that the comparisons do not depend
    // on the clock.
    auto text_of = [](const std::string &item) { return item.substr(item.find(' ') + 1); };
    for (int i = 0; i < 5; i++)
        PXM_ERR(c, "L%d\n", i);
    std::vector<std::string> items = read_ring(c->dbufs[0]);
    ASSERT_EQ((int)items.size(), lines);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(text_of(items[lines - 4 - 4 + i]), "L" + std::to_string(i) + "\n");
    EXPECT_EQ(items[lines - 3], "");

    /* A second read starts again after the then newest line; a text longer
     * than a line is cut and still ends in a newline. */
    std::string longtext(100, 'x');
    PXM_ERR(c, "%s", longtext.c_str());
    PXM_ERR(c, "L6\n");
    items = read_ring(c->dbufs[0]);
    EXPECT_EQ(text_of(items[lines - 4]), "L6\n");
    // Of the 64 bytes of a line the last two are the newline and the terminator, which leaves 62
    // for text.
    EXPECT_EQ(text_of(items[lines - 5]), std::string(62, 'x') + "\n");
    EXPECT_EQ(text_of(items[lines - 6]), "L4\n");
    EXPECT_EQ(text_of(items[lines - 10]), "L0\n");

    pxmdebug_deinit_dbuf(c, idx);
    EXPECT_EQ(pxmdebug_unregister(c), 0);
}

TEST_F(DebugServices, RegistrationFillsTheControl)
{
    struct sev_case {
        const char *what;
        u32 given;
        bool lock_open;
        int dflt;
        int want;
    };
    // Severities outside 0 to 7 select default_severity. The case of 8 runs with a default of 4,
    // so a built-in 3 would be noticed. The cap at 5 depends on the lock, which is open when
    // advanced holds debug_lock_value.
    const sev_case cases[] = {
        {"-1 takes the default", (u32)-1, false, 3, 3},
        {"8 takes the default", 8, false, 4, 4},
        {"7 is capped at 5 while the lock is closed", 7, false, 3, 5},
        {"7 stays with the lock open", 7, true, 3, 7},
        {"2 is kept", 2, false, 3, 2},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        struct pxmdebug_ctrl *c = nullptr;
        default_severity = k.dflt;
        advanced = k.lock_open ? debug_lock_value : 0;
        ASSERT_EQ(pxmdebug_register("sev", 14, k.given, 0, &c, nullptr), 0);
        EXPECT_EQ(c->severity, k.want);
        EXPECT_EQ(pxmdebug_unregister(c), 0);
    }
    advanced = 0;

    struct pxmdebug_ctrl *card = nullptr, *plain = nullptr;
    const u8 pci[4] = {0, 3, 0, 0};
    std::string longname(70, 'n');
    // Blanks and tabs at the end of a given prefix are trimmed, and without a prefix the control
    // gets "ZTC". The PCI text ends in a blank because log lines put it directly before the
    // message.
    ASSERT_EQ(pxmdebug_register_two(&card, "ztcporta", 0, 3, 0, "ACME  \t", pci), 0);
    ASSERT_EQ(pxmdebug_register(longname.c_str(), 8, 3, 2, &plain, nullptr), 0);
    EXPECT_STREQ(card->prefix, "ACME");
    EXPECT_STREQ(card->pci_text, "0000:03:00.0 ");
    // Registration takes no mask, so a new control starts with all eight category bits set.
    EXPECT_EQ(card->catmask, 0xffu);
    EXPECT_EQ(card->id_version, 75994u);
    EXPECT_STREQ(plain->prefix, "ZTC");
    EXPECT_STREQ(plain->pci_text, "");
    EXPECT_EQ(std::string(plain->name), longname.substr(0, 62));

    /* Newest first; a lookup by the long name finds what it was cut to. */
    char dir[256];
    int n = pxmdebug_dir(dir, sizeof(dir));
    // The last line is the base module's own control, which was registered before those of the
    // test. The returned length bounds the text, so no terminator is relied on.
    EXPECT_EQ(std::string(dir, n), longname.substr(0, 62) + "\nztcporta\ndebug\n");
    struct pxmdebug_ctrl *found = pxmdebug_name_to_ctrl(longname.c_str());
    EXPECT_EQ(found, plain);
    EXPECT_EQ(atomic_read(&plain->refcount), 1);
    // A lookup takes a reference for its caller. It has to be given back, or the unregister call
    // below would wait for it.
    atomic_dec(&plain->refcount);
    EXPECT_EQ(pxmdebug_name_to_ctrl("nosuch"), nullptr);

    EXPECT_EQ(pxmdebug_unregister(plain), 0);
    EXPECT_EQ(pxmdebug_unregister(card), 0);
}

TEST_F(DebugServices, RegistrationRefusesBadAndDuplicateNames)
{
    struct pxmdebug_ctrl *first = nullptr, *out = nullptr;
    ASSERT_EQ(pxmdebug_register("twice", 14, 2, 1, &first, nullptr), 0);
    // Every argument but the name differs from the first registration, so the checks that follow
    // would show if a refused call had overwritten the existing control.
    EXPECT_EQ(pxmdebug_register("twice", 15, 4, 9, &out, nullptr), -EINVAL);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(pxmdebug_name_to_ctrl("twice"), first);
    atomic_dec(&first->refcount);
    EXPECT_EQ(first->severity, 2);
    EXPECT_EQ(first->feature_id, 14);
    // The test has returned its own reference, so 0 means that the refused registration left none
    // behind on the control it collided with.
    EXPECT_EQ(atomic_read(&first->refcount), 0);

    EXPECT_EQ(pxmdebug_register(nullptr, 14, 3, 0, &out, nullptr), -EINVAL);
    EXPECT_EQ(pxmdebug_register("negative", -1, 3, 0, &out, nullptr), -EINVAL);
    EXPECT_EQ(pxmdebug_unregister(nullptr), -EINVAL);

    /* Out of memory for the control, or for one of its ring records. */
    for (unsigned long nth : {1UL, 4UL}) {
        SCOPED_TRACE(nth);
        // The first allocation is the control itself and the fourth falls among its ring records,
        // so the second pass fails with a control that is only partly built. In both cases the
        // name must not be found afterwards.
        plat_fail_add({PLAT_FAIL_KMALLOC, nth, 0, "", 1});
        EXPECT_EQ(pxmdebug_register("nomem", 14, 3, 0, &out, nullptr), -ENOMEM);
        plat_fail_clear();
        EXPECT_EQ(pxmdebug_name_to_ctrl("nomem"), nullptr);
    }
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(pxmdebug_unregister(first), 0);
}

TEST_F(DebugServices, UnregisterWaitsForReferences)
{
    struct pxmdebug_ctrl *c = nullptr;
    ASSERT_EQ(pxmdebug_register("held", 14, 3, 0, &c, nullptr), 0);
    struct pxmdebug_ctrl *ref = pxmdebug_name_to_ctrl("held");
    ASSERT_EQ(ref, c);
    // A bare record is linked into the control by hand, so unregistering has two things to wait
    // for: this file and the reference in ref.
    struct vreg file = {};
    snprintf(file.name, sizeof(file.name), "info");
    list_add_tail(&file.link, &c->reg_list);

    // Starts at 1, which stays until pxmdebug_unregister returns, so reading 1 later shows that
    // the thread is still inside the call.
    std::atomic<int> rc{1};
    std::thread t([&] { rc = pxmdebug_unregister(c); });
    EXPECT_TRUE(plat_dmesg_wait("ztcdebug: Parent held waiting for the release of info", 5000));
    EXPECT_TRUE(plat_dmesg_has("Unregister: Refcount was not zero, ctrl held count 1"));
    EXPECT_EQ(pxmdebug_name_to_ctrl("held"), nullptr);  /* already out of the registry */
    EXPECT_EQ(rc, 1);
    // The other thread is still working on this control, so its file list is changed only with
    // reg_sem held. The record lives on this stack and has to leave the list before the test
    // returns.
    down(&c->reg_sem);
    list_del(&file.link);
    up(&c->reg_sem);
    // Both the file and the reference must be gone before the join, which would otherwise not come
    // back.
    atomic_dec(&ref->refcount);
    t.join();
    EXPECT_EQ(rc, 0);
}

TEST_F(DebugServices, RingCreationChecksItsRequest)
{
    struct ring_case {
        const char *what;
        int size;
        int line_size;
        int rc;
        const char *log;
    };
    // A ring is made of 4096-byte pages, at most 1024 of them: 4 MB is exactly 1024, 8 MB would be
    // 2048, and 2048 bytes round down to 0. A line size has to divide a page, which 96 does not. 1
    // divides it but is refused too, as a line ends in a newline and a terminator.
    const ring_case cases[] = {
        {"4 MB, the largest", 4 << 20, 128, 0, nullptr},
        {"8 MB", 8 << 20, 128, -EINVAL, "Inavlid request, asked for 2048 buffers, max possible 1024."},
        {"12 KB", 12 << 10, 128, -EINVAL, "Inavlid request, the requested size 12288 is not a power of 2."},
        {"below a page", 2048, 128, -EINVAL, "Inavlid request, asked for 0 buffers, max possible 1024."},
        {"line size 96", 16384, 96, -EINVAL, "dbuf line size of 96 bytes not aligned at 4096 byte boundary."},
        {"line size 1", 16384, 1, -EINVAL, "dbuf line size of 1 bytes not aligned at 4096 byte boundary."},
        {"line size 256", 16384, 256, 0, nullptr},
    };
    struct pxmdebug_ctrl *c = nullptr;
    ASSERT_EQ(pxmdebug_register("rings", 14, 3, 0, &c, nullptr), 0);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        plat_dmesg_clear();
        // 99 is no possible result, so the -1 below proves that a refused request writes the
        // index.
        int idx = 99;
        EXPECT_EQ(pxmdebug_init_dbuf_with_line_sz(c, k.size, k.line_size, "r", &idx), k.rc);
        if (k.rc) {
            EXPECT_EQ(idx, -1);
            // Slot 0 is kept for the ring called "dbuf", the one log calls write to. A ring of any
            // other name starts looking at slot 1, even when slot 0 is free.
            EXPECT_EQ(c->dbufs[1]->size.load(), 0);
            /* Ring messages are of category 4, through the control. */
            std::vector<std::string> lines = log_lines();
            ASSERT_EQ(lines.size(), 1u);
            // Searching backwards from position 0 can match only at the start of the line, which
            // makes this a prefix test.
            EXPECT_EQ(lines[0].rfind("<3>ZTC: [00000004", 0), 0u) << lines[0];
            EXPECT_NE(lines[0].find(std::string(":E] ") + k.log), std::string::npos) << lines[0];
        } else {
            EXPECT_EQ(idx, 1);
            EXPECT_EQ(c->dbufs[1]->npages, k.size / 4096);
            EXPECT_EQ(c->dbufs[1]->line_size, k.line_size);
            // Frees slot 1 again, so the next case that succeeds gets the same index.
            pxmdebug_deinit_dbuf(c, idx);
        }
    }
    EXPECT_EQ(pxmdebug_unregister(c), 0);
}

TEST_F(DebugServices, RingSlotsRunOutAndComeBack)
{
    struct pxmdebug_ctrl *c = nullptr;
    int idx = -1;
    ASSERT_EQ(pxmdebug_register("slots", 14, 3, 0, &c, nullptr), 0);
    ASSERT_EQ(pxmdebug_init_dbuf(c, 4096, "dbuf", &idx), 0);
    EXPECT_EQ(idx, 0);
    // Names are unique within a control: a second "dbuf" is refused although seven slots are still
    // free.
    EXPECT_EQ(pxmdebug_init_dbuf(c, 4096, "dbuf", &idx), -EEXIST);
    // With "dbuf" in slot 0, the seven names r1 to r7 use up the eight slots, and r8 is the first
    // to find none.
    for (int i = 1; i < 8; i++) {
        ASSERT_EQ(pxmdebug_init_dbuf(c, 4096, ("r" + std::to_string(i)).c_str(), &idx), 0);
        EXPECT_EQ(idx, i);
    }
    EXPECT_EQ(pxmdebug_init_dbuf(c, 4096, "r8", &idx), -ENOSPC);
    EXPECT_EQ(idx, -1);
    EXPECT_EQ(count_lines_with("Max DBUF entries of 8 reached for r8."), 1);

    /* A freed slot is the next one taken; a ring that runs out of memory
     * half way leaves its slot free. */
    pxmdebug_deinit_dbuf(c, 3);
    // The ring asks for 16384 / 4096 = 4 pages and the third one fails, so two pages have to be
    // given back before the slot can count as free.
    plat_fail_add({PLAT_FAIL_KMALLOC, 3, 4096, "", 1});
    EXPECT_EQ(pxmdebug_init_dbuf(c, 16384, "again", &idx), -ENOMEM);
    EXPECT_EQ(idx, -1);
    EXPECT_EQ(c->dbufs[3]->size.load(), 0);
    plat_fail_clear();
    EXPECT_EQ(pxmdebug_init_dbuf(c, 4096, "again", &idx), 0);
    EXPECT_EQ(idx, 3);

    for (int i = 0; i < 8; i++)
        pxmdebug_deinit_dbuf(c, i);
    EXPECT_EQ(pxmdebug_unregister(c), 0);
}

TEST_F(DebugServices, ConcurrentCallsLeaveEveryLineWhole)
{
    // 80000 lines of 128 bytes are 10240000 bytes, which go round the 16384-byte ring 625 times.
    // What is left at the end is 128 lines, written while the threads compete for space.
    constexpr int threads = 8, calls = 10000, line = 128, ring = 16384;
    struct pxmdebug_ctrl *c = nullptr;
    int idx = -1;
    ASSERT_EQ(pxmdebug_register("busy", 14, 0, 0, &c, nullptr), 0);
    ASSERT_EQ(pxmdebug_init_dbuf(c, ring, "dbuf", &idx), 0);

    // Ties the last number to the other two, so a line pieced together from two writers does not
    // add up: t1 n00001 has to carry s07950. The result stays below 100000 and fits its five
    // digits.
    auto check = [](int t, int n) { return (t * 7919 + n * 31) % 100000; };
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            for (int n = 0; n < calls; n++)
                PXM_ERR(c, "t%d n%05d s%05d\n", t, n, check(t, n));
        });
    for (auto &t : ts)
        t.join();

    /* No reservation was lost or shared. */
    struct pxmdebug_dbuf *d = c->dbufs[0];
    // write_off counts all bytes ever reserved and is not wrapped at the ring's size, so a lost or
    // doubled reservation shows in the total.
    EXPECT_EQ((u32)d->write_off.load(), (u32)(threads * calls * line));
    std::set<std::pair<int, int>> seen;
    for (int off = 0; off < ring; off += line) {
        // The pages are separate pieces of memory, so an offset is split into page and rest: 4224
        // is byte 128 of page 1.
        const char *l = d->pages[off / 4096].page + off % 4096;
        int t = -1, n = -1, s = -1, len = 0;
        ASSERT_EQ(sscanf(l, "t%d n%d s%d\n%n", &t, &n, &s, &len), 3) << off;
        EXPECT_EQ(s, check(t, n)) << off;
        // "t0 n00000 s00000" and its newline are 17 characters for each thread and number, thanks
        // to the padding.
        EXPECT_EQ(len, 17) << off;
        // Bytes 17 to 125 must be zero, so nothing of an earlier line shows through. The last two
        // bytes are the closing newline and the terminator.
        for (int i = len; i < line - 2; i++)
            ASSERT_EQ(l[i], 0) << off << " byte " << i;
        EXPECT_EQ(l[line - 2], '\n');
        EXPECT_EQ(l[line - 1], 0);
        seen.insert({t, n});
    }
    // As many different pairs as there are lines: no text was stored twice.
    EXPECT_EQ((int)seen.size(), ring / line);

    pxmdebug_deinit_dbuf(c, idx);
    EXPECT_EQ(pxmdebug_unregister(c), 0);
}

/* Log calls keep running while the log ring is removed and made again: a
 * copy must never land in pages already freed (the sanitizer build sees it). */
TEST_F(DebugServices, RingRemovalWaitsForCopiesInFlight)
{
    struct pxmdebug_ctrl *c = nullptr;
    int idx = -1;
    ASSERT_EQ(pxmdebug_register("churn", 14, 0, 0, &c, nullptr), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&, t] {
            while (!stop)
                PXM_ERR(c, "writer %d\n", t);
        });
    for (int i = 0; i < 200; i++) {
        // The sizes go 4096, 8192, 16384 and round again, so a writer that kept an old size or
        // page table would reach beyond the new ring. The name "dbuf" makes it the ring the
        // writers log to.
        ASSERT_EQ(pxmdebug_init_dbuf(c, 4096 << (i % 3), "dbuf", &idx), 0);
        std::this_thread::yield();
        pxmdebug_deinit_dbuf(c, idx);
    }
    stop = true;
    for (auto &t : ts)
        t.join();
    // copiers counts the copies in progress. With the writers joined it has to be back at 0, since
    // a count left over would hold up a later removal.
    EXPECT_EQ(c->dbufs[0]->copiers.load(), 0);
    EXPECT_EQ(pxmdebug_unregister(c), 0);
}

TEST_F(DebugServices, CtrlReadShowsTheRegistry)
{
    struct pxmdebug_ctrl *c = nullptr;
    ASSERT_EQ(pxmdebug_register("t1", 14, 4, 0, &c, nullptr), 0);
    // The reference taken here stays until the end of the test and is the 1 in the ref column of
    // t1.
    ASSERT_EQ(pxmdebug_name_to_ctrl("t1"), c);

    const std::string table = "id version name             catmask  sev     \tref\n"
                              "-- ------- ---------------- -------- ----------\t---\n"
                              "14   75994 t1               0xff     04 (warn )\t1\n"
                              "06   75994 debug            0xff     03 (err  )\t1\n";  /* the linked "ctrl" */
    struct read_case {
        int dflt;
        bool lock_open;
        const char *head;
    };
    const read_case cases[] = {
        {3, false, "default: 3 (err) advanced: no\n"},
        {9, true, "default: 9 (ext) advanced: yes\n"},
    };
    char buf[1024];
    for (const auto &k : cases) {
        SCOPED_TRACE(k.head);
        default_severity = k.dflt;
        advanced = k.lock_open ? debug_lock_value : 0;
        int n = rhook_debug_reg(&pxm_st.ctrl_reg, buf, sizeof(buf));
        EXPECT_EQ(std::string(buf, n), k.head + table);
    }
    /* Bounded by the caller's buffer. */
    EXPECT_EQ(rhook_debug_reg(&pxm_st.ctrl_reg, buf, 10), 9);
    EXPECT_STREQ(buf, "default: ");

    atomic_dec(&c->refcount);
    EXPECT_EQ(pxmdebug_unregister(c), 0);
}

TEST_F(DebugServices, CtrlWriteSetsThresholds)
{
    struct write_case {
        const char *text;
        bool lock_open;
        bool ok;
        int t1_sev;
        u32 t1_mask;
        int t2_sev;
        u32 t2_mask;
        int dflt;
        const char *log;
    };
    // A severity goes through the same rules as at registration: 7 becomes 5 with the lock closed,
    // 9 and -1 become the default 3. A mask keeps its low byte, so 260 (0x104) becomes 4. An
    // unknown name is accepted and changes nothing, but a text with fewer than two fields is
    // refused.
    const write_case cases[] = {
        {"all 7 3", false, true, 5, 3, 5, 3, 3, nullptr},
        {"all 7", true, true, 7, 0xff, 7, 0xff, 3, nullptr},
        {"t2 1 260", false, true, 4, 0xff, 1, 4, 3, nullptr},
        {"t1 2\n", false, true, 2, 0xff, 4, 0xff, 3, nullptr},
        {"t1 9", false, true, 3, 0xff, 4, 0xff, 3, nullptr},
        {"t1 -1 7", false, true, 3, 7, 4, 0xff, 3, nullptr},
        {"default 2 1", false, true, 4, 0xff, 4, 0xff, 2, nullptr},
        {"nosuch 1", false, true, 4, 0xff, 4, 0xff, 3, nullptr},
        {"t1", false, false, 4, 0xff, 4, 0xff, 3, "DEBUG: whook failed, got 1"},
        {"", false, false, 4, 0xff, 4, 0xff, 3, "DEBUG: whook failed, got 0"},
    };
    struct pxmdebug_ctrl *t1 = nullptr, *t2 = nullptr;
    ASSERT_EQ(pxmdebug_register("t1", 14, 4, 0, &t1, nullptr), 0);
    ASSERT_EQ(pxmdebug_register("t2", 14, 4, 1, &t2, nullptr), 0);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        // A write lasts beyond its case, so both controls, the default and the lock are put back
        // first. Each row can then be read by itself.
        t1->severity = t2->severity = 4;
        t1->catmask = t2->catmask = 0xff;
        default_severity = 3;
        advanced = k.lock_open ? debug_lock_value : 0;
        plat_dmesg_clear();
        size_t len = strlen(k.text);
        EXPECT_EQ(whook_debug_reg(&pxm_st.ctrl_reg, 0, k.text, len), k.ok ? (int)len : -EINVAL);
        EXPECT_EQ(t1->severity, k.t1_sev);
        EXPECT_EQ(t1->catmask, k.t1_mask);
        EXPECT_EQ(t2->severity, k.t2_sev);
        EXPECT_EQ(t2->catmask, k.t2_mask);
        EXPECT_EQ(default_severity, k.dflt);
        if (k.log) {
            EXPECT_TRUE(has_line(k.log));
        }
    }
    EXPECT_EQ(pxmdebug_unregister(t2), 0);
    EXPECT_EQ(pxmdebug_unregister(t1), 0);
}

TEST_F(DebugServices, DriveLettersStartAtTheRequest)
{
    struct drive_case {
        const char *what;
        const char *taken;
        const char *req;
        int rc;
        const char *got;
    };
    const drive_case cases[] = {
        {"next free at or after the request", "abcd", "c", 0, "e"},
        {"never below the request", "cdefghijklmnopqrstuvwxyz", "c", -EINVAL, nullptr},
        {"z is the last", "", "z", 0, "z"},
        {"upper case", "", "A", -EINVAL, nullptr},
        {"two letters", "", "ab", -EINVAL, nullptr},
        {"empty", "", "", -EINVAL, nullptr},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        char out[2] = {'?', '?'};
        // Takes the listed letters one by one. Each is free when asked for, so the answer has to
        // be the letter itself.
        for (const char *p = k.taken; *p; p++) {
            char want[2] = {*p, 0};
            ASSERT_EQ(pxmdebug_get_boot_drive_name(want, out), 0);
            ASSERT_STREQ(out, want);
        }
        // Marks the result again after the loop above has used it, so a failed request can be seen
        // to leave it alone.
        out[0] = '?';
        EXPECT_EQ(pxmdebug_get_boot_drive_name(k.req, out), k.rc);
        if (k.got) {
            // Compares two bytes, the letter and its terminator.
            EXPECT_EQ(std::string(out, 2), std::string(k.got, 2));
        } else {
            EXPECT_EQ(out[0], '?');
        }
        // The letters in use are kept outside the test and outlast a case, so all 26 are released,
        // including those that were not taken.
        for (char l = 'a'; l <= 'z'; l++) {
            char name[2] = {l, 0};
            pxmdebug_put_boot_drive_name(name);
        }
    }

    /* A put of anything but one letter changes nothing. */
    char out[2];
    ASSERT_EQ(pxmdebug_get_boot_drive_name("a", out), 0);
    pxmdebug_put_boot_drive_name("ab");
    pxmdebug_put_boot_drive_name("A");
    // "a" is still taken after the two ignored puts, so the same request moves on to "b".
    ASSERT_EQ(pxmdebug_get_boot_drive_name("a", out), 0);
    EXPECT_STREQ(out, "b");
    pxmdebug_put_boot_drive_name("a");
    pxmdebug_put_boot_drive_name("b");
}

namespace {

/* Runs in a death-test child: freezes a thread, checks its line and that it
 * stays parked while a minute of clock time passes, and exits 0 if so. */
[[noreturn]] void freeze_and_check(struct pxmdebug_ctrl *ctrl, int power_cycle, const std::string &head,
                                   const std::string &tail)
{
    // The parked thread waits on the platform's clock. Under manual control, that wait runs out
    // only when the loop below advances it.
    plat_clock_set_manual();
    std::atomic<int> pid{0};
    std::thread([&] {
        // The line reports the id of the frozen thread as its detail, so the id is stored before
        // the call that does not come back.
        pid = current->pid;
        pxmdebug_freeze(ctrl, power_cycle, "%s", "ztc-timer lists are not empty on module exit.");
    }).detach();

    bool ok = plat_dmesg_wait("frozen state", 10000) && wait_timed_waiters(1);
    std::string want = head + " CRITICAL. The card is in frozen state (detail:" + std::to_string(pid.load()) +
                       "). Capture diagnostic information using ztc-diags utility. Then, " + tail +
                       "ztc-timer lists are not empty on module exit.";
    if (ok && !has_line(want)) {
        fprintf(stderr, "missing line: %s\n", want.c_str());
        ok = false;
    }
    // Twelve steps of 5 s make the minute. After each one the thread has to be found in a timed
    // wait again, so waking up must not let it leave the freeze.
    for (int i = 0; ok && i < 12; i++) {
        plat_clock_advance_ms(5000);
        ok = wait_timed_waiters(1);
    }
    if (ok && count_lines_with("frozen state") != 1)
        ok = false;
    // _exit leaves at once, without destructors or exit handlers, while the detached thread still
    // refers to this stack. It does not flush stdio either, so stderr is flushed by hand.
    fflush(stderr);
    _exit(ok ? 0 : 1);
}

}  // namespace

TEST_F(DebugServices, FreezeLogsItsLineAndParksTheThread)
{
    struct pxmdebug_ctrl *c = nullptr;
    ASSERT_EQ(pxmdebug_register("ztcporta", 0, 0, 5, &c, nullptr), 0);
    // The freeze happens in the child process of EXPECT_EXIT, so the parent goes on and can still
    // unregister its control. Without a control, instance and feature are 00, and the message
    // number of a freeze is ffff.
    EXPECT_EXIT(freeze_and_check(nullptr, 0, "<3>ZTC: [00000000ffff0003:E]", "replace this card."),
                ::testing::ExitedWithCode(0), "");
    /* Printed even with the control's threshold at 0. */
    c->feature_id = 19;
    // Instance 5 gives the leading 05 and feature 19 the 13 before the severity 03.
    EXPECT_EXIT(freeze_and_check(c, 1, "<3>ZTC: [05000000ffff1303:E]", "power cycle the machine."),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(pxmdebug_unregister(c), 0);
}

TEST_F(DebugServices, AssertionPanicsAndWarningGoesOn)
{
    EXPECT_DEATH(PXM_ASSERT(1 + 1 == 3), "BUG: failure at .*pxmdebug_test\\.cpp:[0-9]+");

    // PXM_WARN_ON hands back its condition and logs only when that is true, so the two calls leave
    // one warning.
    EXPECT_TRUE(PXM_WARN_ON(2 > 1));
    EXPECT_FALSE(PXM_WARN_ON(1 > 2));
    EXPECT_EQ(count_lines_with("WARNING: at "), 1);
    EXPECT_EQ(count_lines_with("pxmdebug_test.cpp"), 1);
    EXPECT_EQ(count_lines_with("() (inside vmklinux)"), 1);

    /* Stopping "ztcdebug" with a control left behind warns. */
    struct pxmdebug_ctrl *left = nullptr;
    ASSERT_EQ(pxmdebug_register("left", 14, 3, 0, &left, nullptr), 0);
    plat_dmesg_clear();
    pxmdebug_exit();
    EXPECT_EQ(count_lines_with("WARNING: at "), 1);
    EXPECT_EQ(count_lines_with("/pxmdebug_exit() (inside vmklinux)"), 1);
    // Stopping the base module does not free a control left registered: it is still valid here and
    // is released by its owner.
    EXPECT_EQ(pxmdebug_unregister(left), 0);
    ASSERT_EQ(pxmdebug_init(), 0);
}

TEST_F(DebugServices, InitUndoesWhatItDid)
{
    // The base module is already running in a test, so it is stopped first to let init go through
    // its steps again.
    pxmdebug_exit();
    plat_dmesg_clear();
    plat_fail_add({PLAT_FAIL_MEMPOOL_CREATE, 1, 0, "", 1});
    EXPECT_EQ(pxmdebug_init(), -ENOMEM);
    EXPECT_EQ(count_lines_with("nemi_malloc: Failed to create ztc Mem Pool ret "), 1);
    // The message names the step that failed, and -12 is -ENOMEM, the value init returns.
    EXPECT_EQ(count_lines_with("E] Init fail(init sequence=nemi_malloc_setup, err=-12)."), 1);
    EXPECT_EQ(pxmdebug_name_to_ctrl("debug"), nullptr);
    EXPECT_EQ(pxm_st.debug, nullptr);
    EXPECT_EQ(nemi_pool_created, 0);

    plat_fail_clear();
    plat_fail_add({PLAT_FAIL_KMALLOC, 1, 0, "", 1});
    EXPECT_EQ(pxmdebug_init(), -ENOMEM);
    EXPECT_EQ(nemi_pool_created, 0);
    plat_fail_clear();
    // A normal start after two failed ones shows that neither left anything behind that gets in
    // the way, and it leaves the module running as the test found it.
    ASSERT_EQ(pxmdebug_init(), 0);
    EXPECT_NE(pxm_st.debug, nullptr);
    EXPECT_EQ(nemi_pool_created, 1);
}
