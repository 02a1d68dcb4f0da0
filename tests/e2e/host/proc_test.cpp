/* proc entries in process: names, the handlers' calling convention, and
 * removal while a handler runs. */
#include <gtest/gtest.h>

#include "kplat/host.h"
#include "kplat/kernel.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// The starting values are ones a correct call does not leave behind. `file` begins as a non-null
// dummy, so finding nullptr later proves that the handler stored it.
struct seen {
    int calls = 0;
    off_t off = -1;
    int count = -1;
    std::string written;
    struct file *file = reinterpret_cast<struct file *>(1);
};

// Fills all `count` bytes before placing the text, so a buffer smaller than promised would be
// overrun here, and a reader that ignores the returned 6 would pick up the x's.
int read_hello(char *page, char **, off_t off, int count, int *eof, void *data)
{
    auto *s = static_cast<seen *>(data);
    s->calls++;
    s->off = off;
    s->count = count;
    *eof = 1;
    memset(page, 'x', (size_t)count);   /* the whole page is ours */
    memcpy(page, "hello\n", 6);
    return 6;
}

// Records first and then picks the result, so a refused write is still visible in `seen`. A length
// of exactly 3 is the trigger for the error; other lengths are accepted whole.
int write_record(struct file *file, const char *buf, unsigned long count, void *data)
{
    auto *s = static_cast<seen *>(data);
    s->calls++;
    s->file = file;
    s->written.assign(buf, count);
    return count == 3 ? -ENOSPC : (int)count;
}

TEST(ProcEntry, NamesAtTheRoot)
{
    struct name_case {
        std::string name;
        bool made;
    };
    // The length limit from both sides: 63 characters are accepted, 64 are not, and neither is an
    // empty name.
    const name_case cases[] = {
        {"ztcproc", true},
        {std::string(63, 'n'), true},
        {std::string(64, 'n'), false},
        {"", false},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.name.size());
        struct proc_dir_entry *e = create_proc_entry(c.name.c_str(), 0644, nullptr);
        EXPECT_EQ(e != nullptr, c.made);
        if (e) {
            // The refused duplicate must leave the first entry in place; removing that one then
            // has to free the name for another create.
            EXPECT_EQ(create_proc_entry(c.name.c_str(), 0644, nullptr), nullptr) << "duplicate";
            remove_proc_entry(c.name.c_str(), nullptr);
            e = create_proc_entry(c.name.c_str(), 0644, nullptr);
            EXPECT_NE(e, nullptr) << "name not free after removal";
            remove_proc_entry(c.name.c_str(), nullptr);
        }
    }

    // The injected failure hits one create: the next call returns nullptr and the one after it
    // succeeds. Clearing at the end keeps the setting from reaching later tests.
    plat_fail_add({PLAT_FAIL_PROC, 1, 0, "ztcproc", 1});
    EXPECT_EQ(create_proc_entry("ztcproc", 0644, nullptr), nullptr);
    EXPECT_NE(create_proc_entry("ztcproc", 0644, nullptr), nullptr);
    remove_proc_entry("ztcproc", nullptr);
    plat_fail_clear();
}

TEST(ProcEntry, HandlersGetOnePageAndTheBytes)
{
    std::string out;
    // Two distinct errors: -ENOENT while no entry has the name, -EIO once it exists but has no
    // handler for the direction.
    EXPECT_EQ(plat_proc_read("ztcproc", &out), -ENOENT);
    EXPECT_EQ(plat_proc_write("ztcproc", "d"), -ENOENT);

    struct proc_dir_entry *e = create_proc_entry("ztcproc", 0644, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(plat_proc_read("ztcproc", &out), -EIO);
    EXPECT_EQ(plat_proc_write("ztcproc", "d"), -EIO);

    seen s;
    e->read_proc = read_hello;
    e->write_proc = write_record;
    // The entry keeps a pointer to this local, so it has to be removed before the test returns.
    e->data = &s;
    EXPECT_EQ(plat_proc_read("ztcproc", &out), 6);
    EXPECT_EQ(out, "hello\n");
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.off, 0);
    EXPECT_EQ(s.count, 4096);

    // The explicit length keeps the embedded NUL; built from the literal alone, the string would
    // end after "a". Four bytes also stay clear of the three-byte error in write_record.
    const std::string text("a\0b\n", 4);
    EXPECT_EQ(plat_proc_write("ztcproc", text), 4);
    EXPECT_EQ(s.written, text);
    EXPECT_EQ(s.file, nullptr);
    EXPECT_EQ(plat_proc_write("ztcproc", "abc"), -ENOSPC) << "the handler's error passes through";
    remove_proc_entry("ztcproc", nullptr);
}

// Shared between the test thread and the handler on the reader thread, hence atomic. nested_rc
// starts at 1, which is neither of the handler's results, 0 and -1.
std::atomic<bool> handler_in{false}, handler_go{false};
std::atomic<int> nested_rc{1};

/* Makes and drops another entry while it runs: no lock of the entries is
 * held around a handler. */
int read_blocking(char *page, char **, off_t, int, int *eof, void *)
{
    struct proc_dir_entry *other = create_proc_entry("ztcother", 0644, nullptr);
    nested_rc = other ? 0 : -1;
    if (other)
        remove_proc_entry("ztcother", nullptr);
    // Set only after nested_rc, so once the test sees this flag it can rely on the nested result.
    handler_in = true;
    while (!handler_go)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    *eof = 1;
    page[0] = 'z';
    return 1;
}

TEST(ProcEntry, RemovalWaitsForARunningHandler)
{
    struct proc_dir_entry *e = create_proc_entry("ztcproc", 0644, nullptr);
    ASSERT_NE(e, nullptr);
    e->read_proc = read_blocking;

    int read_rc = 0;
    std::string out;
    // read_rc and `out` are plain variables: the test looks at them only after joining this
    // thread.
    std::thread reader([&] { read_rc = plat_proc_read("ztcproc", &out); });
    while (!handler_in)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(nested_rc, 0);

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        remove_proc_entry("ztcproc", nullptr);
        removed = true;
    });
    /* Gone for new callers at once (it has no write handler: -EIO while
     * there), but not freed under the handler. */
    while (plat_proc_write("ztcproc", "x") != -ENOENT)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Leaves the remover time to return too early; without the pause, the check below could pass
    // merely because that thread had not got that far.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(removed) << "removal did not wait for the handler";

    // Has to come before the joins. The reader loops until this flag is set and the remover waits
    // for the reader, so joining first would hang.
    handler_go = true;
    reader.join();
    remover.join();
    EXPECT_TRUE(removed);
    EXPECT_EQ(read_rc, 1);
    EXPECT_EQ(out, "z");
}

} // namespace
