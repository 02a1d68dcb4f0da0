/* Character devices and user copies, in process: registration, open files
 * and their dispatch, removal with files open, and copies of bad addresses. */
#include "plat_test.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kplat/fs.h"
#include "kplat/uaccess.h"
#include "pu/pu.h"
#include "../../platform/kernel/src/dev_internal.h"
#include "../../platform/kernel/src/uaccess_probe.h"
#include "../modules/ztctestdev.h"
#include "test_util.h"

namespace {

/* ---- A device of the test's own, owned by the test program ------------- */

constexpr unsigned TD_WAIT = _IO('d', 1);   /* sleeps interruptibly until td_wake */
constexpr unsigned TD_COPY = _IOWR('d', 2, u32);  /* reads a u32 at arg, writes it back + 1 */
constexpr unsigned TD_GRAB = _IO('d', 3);   /* keeps the caller's address space in td_mm */
/* As TD_COPY, the copies made by another thread through the caller's address space. */
constexpr unsigned TD_COPY_ASIDE = _IOWR('d', 4, u32);

// The handlers run on whichever thread makes the call while the test body reads these fields from
// its own, hence the atomics. open_rc is an input: the test sets what td_open is to return. buf is
// the device's one store, shared by all files open on it, while the position belongs to each file.
struct td_state {
    std::atomic<int> opens, releases, waiting;
    std::atomic<int> open_rc;
    std::atomic<unsigned> f_mode, f_flags, major, minor;
    std::atomic<bool> compat_seen;
    char buf[64];
};
td_state td;
DECLARE_WAIT_QUEUE_HEAD(td_wq);
// A level, not an event: once true, a later TD_WAIT returns at once. SetUp lowers it again for the
// next test.
std::atomic<bool> td_wake;
// Holds a reference taken by get_task_mm. The handler overwrites the pointer without dropping what
// was there, so a test takes it out with exchange(nullptr) and gives it back with mmput before it
// asks for another.
std::atomic<struct mm_struct *> td_mm;

// Counts before it returns open_rc, so a refused open still shows in opens although no release
// follows it.
int td_open(struct inode *inode, struct file *file)
{
    td.opens++;
    td.f_mode = file->f_mode;
    td.f_flags = file->f_flags;
    td.major = imajor(inode);
    td.minor = iminor(inode);
    return td.open_rc.load();
}

int td_release(struct inode *, struct file *)
{
    td.releases++;
    return 0;
}

// Reads stop at the end of buf: at position 60 a request for 16 gives 64 - 60 = 4 bytes, and at 64
// it gives 0. A failed copy returns before the position moves.
ssize_t td_read(struct file *, char __user *ubuf, size_t n, loff_t *pos)
{
    if (*pos >= (loff_t)sizeof(td.buf))
        return 0;
    n = std::min(n, sizeof(td.buf) - (size_t)*pos);
    if (copy_to_user(ubuf, td.buf + *pos, n))
        return -EFAULT;
    *pos += (loff_t)n;
    return (ssize_t)n;
}

// Clamps as td_read does, but a write that starts at the end gets -ENOSPC, since a return of 0
// would not tell the caller why nothing was taken.
ssize_t td_write(struct file *, const char __user *ubuf, size_t n, loff_t *pos)
{
    if (*pos >= (loff_t)sizeof(td.buf))
        return -ENOSPC;
    n = std::min(n, sizeof(td.buf) - (size_t)*pos);
    if (copy_from_user(td.buf + *pos, ubuf, n))
        return -EFAULT;
    *pos += (loff_t)n;
    return (ssize_t)n;
}

// Knows SEEK_SET alone; the -EINVAL for other origins is what FilePositionIsTheFilesOwn expects to
// see passed through.
loff_t td_llseek(struct file *file, loff_t off, int whence)
{
    if (whence != SEEK_SET)
        return -EINVAL;
    file->f_pos = off;
    return off;
}

// Shared body of both ioctl entries. On success a command other than TD_WAIT returns tag, 64 or
// 32, so the result tells the test which entry the call came through.
long td_ioctl_common(unsigned cmd, unsigned long arg, long tag)
{
    td.compat_seen = is_compat_task();
    if (cmd == TD_WAIT) {
        // Raised before the wait, so a test that sees the count knows the call is inside the
        // handler, though perhaps not yet asleep. The wait checks its condition and pending
        // signals before sleeping, so a wake-up or interruption in that gap is not lost.
        td.waiting++;
        int rc = wait_event_interruptible(td_wq, td_wake.load());
        td.waiting--;
        return rc;
    }
    if (cmd == TD_GRAB) {
        td_mm = get_task_mm(current);
        return td_mm.load() ? tag : -ESRCH;
    }
    if (cmd == TD_COPY_ASIDE) {
        struct mm_struct *mm = get_task_mm(current);
        if (!mm)
            return -ESRCH;
        long rc = tag;
        // The lambda borrows mm, arg and rc from this frame, so the join must come before the
        // return. It also keeps the caller's call in progress for as long as the other thread
        // copies.
        std::thread([&] {
            kthread_use_mm(mm);
            u32 v;
            if (get_user(v, (u32 __user *)arg) || put_user(v + 1, (u32 __user *)arg))
                rc = -EFAULT;
            kthread_unuse_mm(mm);
        }).join();
        // Handed to the test after a failed copy too, so the test has a reference to drop whether
        // the call returned tag or -EFAULT.
        td_mm = mm;
        return rc;
    }
    if (cmd == TD_COPY) {
        u32 v;
        if (get_user(v, (u32 __user *)arg))
            return -EFAULT;
        if (put_user(v + 1, (u32 __user *)arg))
            return -EFAULT;
    }
    return tag;
}

long td_ioctl(struct file *, unsigned cmd, unsigned long arg) { return td_ioctl_common(cmd, arg, 64); }
long td_compat_ioctl(struct file *, unsigned cmd, unsigned long arg) { return td_ioctl_common(cmd, arg, 32); }

const struct file_operations td_fops = {
    .owner = THIS_MODULE, .llseek = td_llseek, .read = td_read, .write = td_write,
    .unlocked_ioctl = td_ioctl, .compat_ioctl = td_compat_ioctl, .open = td_open, .release = td_release,
};
// With no open or release handler, files on this node leave the opens and releases counters alone.
// The missing compat_ioctl is the case under test: a 32-bit caller must then arrive in td_ioctl
// and get 64.
const struct file_operations td_fops_native_only = {
    .owner = THIS_MODULE, .llseek = nullptr, .read = nullptr, .write = nullptr,
    .unlocked_ioctl = td_ioctl, .compat_ioctl = nullptr, .open = nullptr, .release = nullptr,
};
// No owner either, so the errors seen on such a node come from the device layer and not from a
// handler.
const struct file_operations td_fops_empty = {};

/* Nodes as a listener saw them come and go, "+name" and "-name". */
std::mutex seen_mu;
std::vector<std::string> seen;
void seen_added(const std::string &n) { std::lock_guard<std::mutex> g(seen_mu); seen.push_back("+" + n); }
void seen_removed(const std::string &n) { std::lock_guard<std::mutex> g(seen_mu); seen.push_back("-" + n); }
const plat_dev_listener seen_listener = {seen_added, seen_removed};

bool has_node(const std::string &name)
{
    for (const std::string &n : plat_dev_names())
        if (n == name)
            return true;
    return false;
}

/* Waits in real time (up to 5 s) until the test device has n calls asleep. */
bool wait_waiting(int n)
{
    return ztc_wait_for([n] { return td.waiting.load() == n; }, 5000);
}

class ChrDev : public ::testing::Test {
protected:
    // The device state is global and outlives a test, so it is put back here: a leftover open_rc
    // or td_wake would change how the next test's calls end.
    void SetUp() override
    {
        td.opens = td.releases = td.waiting = td.open_rc = 0;
        td_wake = false;
        memset(td.buf, 0, sizeof(td.buf));
    }
    void TearDown() override
    {
        // Takes away what the test left registered, also when an assertion ended it early. Majors
        // already given to remove() are out of the list and are not unregistered twice.
        for (unsigned m : majors)
            unregister_chrdev(m, nullptr);
        plat_dev_set_listener(nullptr);
        // An open file holds a reference on the module, so a test that forgets to close one on a
        // device owned by THIS_MODULE fails here.
        EXPECT_EQ(module_refcount(THIS_MODULE), 0);
    }
    /* Registers a device that the fixture removes at the end. */
    int add(const char *name, const struct file_operations *fops = &td_fops)
    {
        // Major 0 asks for a free one: the result is the major, or a negative error. A refused
        // registration is not recorded, so there is nothing to undo for it.
        int major = register_chrdev(0, name, fops);
        if (major > 0)
            majors.push_back((unsigned)major);
        return major;
    }
    void remove(int major)
    {
        unregister_chrdev((unsigned)major, nullptr);
        // The std:: is needed: inside the class the plain name finds this method, not the
        // algorithm.
        majors.erase(std::remove(majors.begin(), majors.end(), (unsigned)major), majors.end());
    }
    struct plat_dev_file *open(const char *name, int flags = O_RDWR, bool compat32 = false)
    {
        struct plat_dev_file *f = nullptr;
        EXPECT_EQ(plat_dev_open(name, flags, compat32, &f), 0) << name;
        return f;
    }
    std::vector<unsigned> majors;
};

TEST_F(ChrDev, RegistersDynamicMajorsAndRefusesNamesInUse)
{
    int a = add("td-a");
    int b = add("td-b");
    EXPECT_GT(a, 0);
    EXPECT_GT(b, 0);
    EXPECT_NE(a, b);
    // Two separate clashes: first a name in use with a free choice of major, then a new name on a
    // major in use.
    EXPECT_EQ(register_chrdev(0, "td-a", &td_fops), -EBUSY);
    EXPECT_EQ(register_chrdev((unsigned)b, "td-c", &td_fops), -EBUSY);  /* major in use */
    EXPECT_TRUE(has_node("td-a"));
    EXPECT_TRUE(has_node("td-b"));

    /* The node is named as registered, at minor 0. */
    struct plat_dev_file *f = open("td-a");
    EXPECT_EQ(td.major.load(), (unsigned)a);
    EXPECT_EQ(td.minor.load(), 0u);
    EXPECT_EQ(plat_dev_close(f), 0);

    remove(a);
    EXPECT_FALSE(has_node("td-a"));
    EXPECT_EQ(plat_dev_open("td-a", O_RDWR, false, &f), -ENOENT);
    EXPECT_GT(add("td-a"), 0);              /* the name is free again */
}

/* One node per NOR partition of 24 cards (360), each with a major of its
 * own, plus the few other nodes; the range ends with -EBUSY, not a reuse. */
TEST_F(ChrDev, DynamicMajorsSufficeForEveryNorDevice)
{
    std::vector<std::string> names;
    std::set<int> got;
    int rc = 0;
    // 1000 is just a bound on the loop; it is meant to stop earlier, at the first refusal, with rc
    // holding the error.
    for (int i = 0; i < 1000; i++) {
        names.push_back("td-many-" + std::to_string(i));
        rc = add(names.back().c_str());
        if (rc < 0)
            break;
        got.insert(rc);
    }
    EXPECT_EQ(rc, -EBUSY);
    // 360 for the partitions, which is 15 for each of 24 cards, and 10 more for the other nodes.
    EXPECT_GE(got.size(), 370u);
    // A set drops duplicates, so equal sizes mean that no major was handed out twice.
    EXPECT_EQ(got.size(), majors.size());   /* all distinct */

    /* A major freed in the middle is handed out again. */
    int mid = (int)majors[majors.size() / 2];
    // The range is full at this point, so the one just freed is the only possible answer for the
    // next registration.
    remove(mid);
    EXPECT_EQ(add("td-again"), mid);
}

TEST_F(ChrDev, ListenerHearsOfNodesBeforeAndAfterIt)
{
    {
        // The lock is given up at the end of this block because the listener takes the same mutex
        // while nodes are added and removed; holding it across those calls would deadlock.
        std::lock_guard<std::mutex> g(seen_mu);
        seen.clear();
    }
    int a = add("td-early");
    // td-early is already there, yet the expected list starts with it: setting a listener reports
    // the existing nodes first. The list is compared whole, so a node left by an earlier test
    // would show up too.
    plat_dev_set_listener(&seen_listener);
    int b = add("td-late");
    remove(a);
    remove(b);
    std::lock_guard<std::mutex> g(seen_mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"+td-early", "+td-late", "-td-early", "-td-late"}));
}

TEST_F(ChrDev, OpenFlagsGiveTheFileMode)
{
    struct flag_case { int flags; unsigned mode; };
    // The access mode is a number, not a set of bits: on Linux O_RDONLY, O_WRONLY and O_RDWR are
    // 0, 1 and 2, while the modes wanted are 1, 2 and 3. The last two cases check that further
    // flags do not disturb this.
    const flag_case cases[] = {
        {O_RDONLY, FMODE_READ},
        {O_WRONLY, FMODE_WRITE},
        {O_RDWR, FMODE_READ | FMODE_WRITE},
        {O_RDWR | O_NONBLOCK, FMODE_READ | FMODE_WRITE},
        {O_WRONLY | O_APPEND | O_CLOEXEC, FMODE_WRITE},
    };
    add("td");
    for (const flag_case &c : cases) {
        SCOPED_TRACE(c.flags);
        struct plat_dev_file *f = open("td", c.flags);
        EXPECT_EQ(td.f_mode.load(), c.mode);
        // The handler sees the flags as given, O_CLOEXEC included.
        EXPECT_EQ(td.f_flags.load(), (unsigned)c.flags);
        EXPECT_EQ(module_refcount(THIS_MODULE), 1);
        plat_dev_close(f);
        EXPECT_EQ(module_refcount(THIS_MODULE), 0);
    }
    EXPECT_EQ(td.releases.load(), (int)ARRAY_SIZE(cases));
}

TEST_F(ChrDev, FailedOpenDropsTheReferenceWithoutRelease)
{
    add("td");
    td.open_rc = -EACCES;
    struct plat_dev_file *f = nullptr;
    EXPECT_EQ(plat_dev_open("td", O_RDWR, false, &f), -EACCES);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(module_refcount(THIS_MODULE), 0);
    EXPECT_EQ(td.releases.load(), 0);

    /* A module on its way out lends no reference. */
    td.open_rc = 0;
    // The open now fails while taking the module reference, before td_open runs. That is why opens
    // stays at 1, the count from the refused open above.
    THIS_MODULE->state.store(MODULE_STATE_GOING);
    EXPECT_EQ(plat_dev_open("td", O_RDWR, false, &f), -ENXIO);
    // THIS_MODULE is shared with the tests that follow, so the state has to go back to live.
    THIS_MODULE->state.store(MODULE_STATE_LIVE);
    EXPECT_EQ(td.opens.load(), 1);
}

TEST_F(ChrDev, MissingHandlersAndModesGiveTheirErrors)
{
    add("td-empty", &td_fops_empty);
    add("td");
    struct plat_dev_file *e64 = open("td-empty");
    struct plat_dev_file *e32 = open("td-empty", O_RDWR, true);
    struct plat_dev_file *ro = open("td", O_RDONLY);
    struct plat_dev_file *wo = open("td", O_WRONLY);
    char b[4] = {};
    struct call_case { const char *what; long rc, want; };
    // The calls are made here, in the order written, while the table is filled; the loop below
    // just compares. The argument 0 of the ioctls is never used as an address, as no handler
    // exists to read it.
    const call_case cases[] = {
        {"read", plat_dev_read(e64, b, sizeof(b)), -EINVAL},
        {"write", plat_dev_write(e64, b, sizeof(b)), -EINVAL},
        {"ioctl", plat_dev_ioctl(e64, TD_COPY, 0), -ENOTTY},
        {"compat ioctl", plat_dev_ioctl(e32, TD_COPY, 0), -ENOTTY},
        {"lseek", (long)plat_dev_lseek(e64, 0, SEEK_SET), -ESPIPE},
        {"read of a write-only file", plat_dev_read(wo, b, sizeof(b)), -EBADF},
        {"write of a read-only file", plat_dev_write(ro, b, sizeof(b)), -EBADF},
        {"read of a read-only file", plat_dev_read(ro, b, sizeof(b)), (long)sizeof(b)},
    };
    for (const call_case &c : cases)
        EXPECT_EQ(c.rc, c.want) << c.what;
    for (struct plat_dev_file *f : {e64, e32, ro, wo})
        plat_dev_close(f);
}

TEST_F(ChrDev, CompatCallersGoToCompatIoctlWhereThereIsOne)
{
    struct route_case { const char *node; bool compat32; long rc; };
    const route_case cases[] = {
        {"td", false, 64},
        {"td", true, 32},
        {"td-native", true, 64},            /* no compat entry: the normal one */
        {"td-native", false, 64},
    };
    add("td");
    add("td-native", &td_fops_native_only);
    for (const route_case &c : cases) {
        SCOPED_TRACE(std::string(c.node) + (c.compat32 ? " 32" : " 64"));
        struct plat_dev_file *f = open(c.node, O_RDWR, c.compat32);
        // Two checks from one call: the return value names the entry taken, and 7 becoming 8 shows
        // that copies work for both kinds of caller.
        u32 v = 7;
        EXPECT_EQ(plat_dev_ioctl(f, TD_COPY, (unsigned long)&v), c.rc);
        EXPECT_EQ(v, 8u);
        EXPECT_EQ(td.compat_seen.load(), c.compat32);
        plat_dev_close(f);
    }
    EXPECT_FALSE(is_compat_task());
}

TEST_F(ChrDev, FilePositionIsTheFilesOwn)
{
    add("td");
    struct plat_dev_file *f = open("td");
    struct plat_dev_file *g = open("td");
    // Both files use the same buf, so g reads what f wrote. After the two writes f stands at 8 and
    // g at 0; g reads 3 and stands at 3, which the seek and read on f must not move, so its next
    // two bytes are "de".
    EXPECT_EQ(plat_dev_write(f, "abcdef", 6), 6);
    EXPECT_EQ(plat_dev_write(f, "gh", 2), 2);
    char b[8] = {};
    EXPECT_EQ(plat_dev_read(g, b, 3), 3);       /* the other file starts at 0 */
    EXPECT_EQ(std::string(b, 3), "abc");
    EXPECT_EQ(plat_dev_lseek(f, 2, SEEK_SET), 2);
    EXPECT_EQ(plat_dev_read(f, b, 4), 4);
    EXPECT_EQ(std::string(b, 4), "cdef");
    EXPECT_EQ(plat_dev_read(g, b, 2), 2);
    EXPECT_EQ(std::string(b, 2), "de");
    EXPECT_EQ(plat_dev_lseek(f, 0, SEEK_END), -EINVAL);
    plat_dev_close(f);
    plat_dev_close(g);
}

TEST_F(ChrDev, CopiesWorkOnlyInsideACall)
{
    u32 src = 1, dst = 0;
    // The result is the number of bytes not copied, so the full size means that nothing was. Both
    // addresses are good; the copy is refused because this thread is not serving a call. A length
    // of 0 succeeds even with a null address.
    EXPECT_EQ(copy_from_user(&dst, &src, sizeof(src)), sizeof(src));
    EXPECT_EQ(copy_to_user(&dst, &src, sizeof(src)), sizeof(src));
    EXPECT_EQ(dst, 0u);
    EXPECT_EQ(copy_from_user(&dst, nullptr, 0), 0u);
}

/* A page that cannot be touched, and one that can only be read, beside a
 * good one: [good][none][read-only]. */
class BadMemory : public ChrDev, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        ChrDev::SetUp();
        // Each test of this suite runs twice, once for each way of making self copies; see the
        // suite's instantiation for the names.
        plat_user_self_force_probe(GetParam());
        pg = (size_t)sysconf(_SC_PAGESIZE);
        map = static_cast<char *>(mmap(nullptr, 3 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(map, MAP_FAILED);
        // The untouchable page sits directly behind the good one, so a copy that runs off the end
        // of the good page fails at a known byte.
        ASSERT_EQ(mprotect(map + pg, pg, PROT_NONE), 0);
        ASSERT_EQ(mprotect(map + 2 * pg, pg, PROT_READ), 0);
    }
    void TearDown() override
    {
        munmap(map, 3 * pg);
        plat_user_self_force_probe(false);
        ChrDev::TearDown();
    }
    size_t pg = 0;
    char *map = nullptr;
};

TEST_P(BadMemory, GivesShortCopiesAndEfault)
{
    add("td");
    struct plat_dev_file *f = open("td");
    memset(td.buf, 'k', sizeof(td.buf));
    char *none = map + pg, *ro = map + 2 * pg;
    struct copy_case { const char *what; bool write; char *addr; long rc; };
    // The directions look reversed: a device read writes into the caller's memory and a device
    // write reads from it. So the read-only page refuses a read and serves a write.
    const copy_case cases[] = {
        {"read into good memory", false, map, 16},
        {"read into no access", false, none, -EFAULT},
        {"read into read-only", false, ro, -EFAULT},
        {"write from no access", true, none, -EFAULT},
        {"write from read-only", true, ro, 16},
    };
    for (const copy_case &c : cases) {
        SCOPED_TRACE(c.what);
        // A successful case moves the position by 16, so each one starts again from 0.
        plat_dev_lseek(f, 0, SEEK_SET);
        EXPECT_EQ(c.write ? plat_dev_write(f, c.addr, 16) : plat_dev_read(f, c.addr, 16), c.rc);
    }
    EXPECT_EQ(std::string(map, 16), std::string(16, 'k'));
    // The page was never written and anonymous memory starts as zeros, so zeros show that the
    // refused read left it alone.
    EXPECT_EQ(std::string(ro, 16), std::string(16, '\0'));

    /* A record across the edge of the good page is a short copy. */
    u32 *edge = reinterpret_cast<u32 *>(map + pg - 2);
    // Two bytes of this u32 lie in the good page and two in the next one, so the get_user fails
    // and nothing is written back. Four bytes before the edge the whole value fits, and 41 becomes
    // 42.
    EXPECT_EQ(plat_dev_ioctl(f, TD_COPY, (unsigned long)edge), -EFAULT);
    u32 *ok = reinterpret_cast<u32 *>(map + pg - 4);
    *ok = 41;
    EXPECT_EQ(plat_dev_ioctl(f, TD_COPY, (unsigned long)ok), 64);
    EXPECT_EQ(*ok, 42u);

    /* A self copy says how far it got. */
    plat_user_ctx *self = plat_user_ctx_self(false);
    char into[32];
    // 32 bytes are asked for with 8 left in the good page, so 32 - 8 = 24 remain uncopied. From
    // address 0 none of the 8 can be read.
    EXPECT_EQ(self->read(into, (u64)(uintptr_t)(map + pg - 8), 32), 24u);
    EXPECT_EQ(self->write((u64)(uintptr_t)(map + pg - 8), into, 32), 24u);
    EXPECT_EQ(self->read(into, 0, 8), 8u);
    plat_dev_close(f);
}

INSTANTIATE_TEST_SUITE_P(SelfCopy, BadMemory, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Probe" : "VmCalls"; });

/* ---- Address spaces held beyond the call ------------------------------- */

/* Copies through mm on a thread of its own; the bytes not copied. */
unsigned long copy_via(struct mm_struct *mm, bool to_user, void *kbuf, void *ubuf, unsigned long n)
{
    unsigned long left = 0;
    // Starts as true so that the check after the join proves the thread really asked and got
    // false.
    bool compat = true;
    std::thread t([&] {
        kthread_use_mm(mm);
        compat = is_compat_task();
        left = to_user ? copy_to_user(ubuf, kbuf, n) : copy_from_user(kbuf, ubuf, n);
        kthread_unuse_mm(mm);
        /* Unused again: back to no caller at all. */
        char c;
        // The address is the one just used and one byte is left uncopied, so it is the missing
        // address space that stops this copy.
        EXPECT_EQ(copy_from_user(&c, ubuf, 1), 1u);
    });
    t.join();
    EXPECT_FALSE(compat);
    return left;
}

TEST_F(ChrDev, AnAddressSpaceServesOtherThreadsUntilItsCallerIsGone)
{
    /* Nobody to take one from: no call, or another task than current. */
    EXPECT_EQ(get_task_mm(current), nullptr);
    // Puts this thread in the place of a caller inside a call, until the matching leave. Without
    // it get_task_mm(current) gives null, as checked above.
    plat_user_self_enter(false);
    struct task_struct *other = nullptr;
    std::thread([&] { other = current; }).join();
    EXPECT_EQ(get_task_mm(other), nullptr);

    struct mm_struct *mm = get_task_mm(current);
    ASSERT_NE(mm, nullptr);
    char ubuf[16] = "user", kbuf[16] = "kernel";
    // Five bytes take the closing zero along. The copy back goes to ubuf + 8, which leaves "user"
    // at the front for the check after the caller has gone.
    EXPECT_EQ(copy_via(mm, false, kbuf, ubuf, 5), 0u);
    EXPECT_STREQ(kbuf, "user");
    memcpy(kbuf, "back", 5);
    EXPECT_EQ(copy_via(mm, true, kbuf, ubuf + 8, 5), 0u);
    EXPECT_STREQ(ubuf + 8, "back");
    plat_user_self_leave();

    /* The caller is gone: nothing is copied, whichever way. */
    memcpy(kbuf, "late", 5);
    EXPECT_EQ(copy_via(mm, true, kbuf, ubuf, 5), 5u);
    EXPECT_EQ(copy_via(mm, false, kbuf, ubuf + 8, 5), 5u);
    EXPECT_STREQ(ubuf, "user");
    EXPECT_STREQ(kbuf, "late");
    // The reference keeps mm itself usable for the two late copies; it does not keep the caller's
    // memory reachable through it.
    mmput(mm);
}

TEST_F(ChrDev, AnAddressSpaceTakenInACallOutlivesItAsGone)
{
    add("td");
    struct plat_dev_file *f = open("td");
    ASSERT_EQ(plat_dev_ioctl(f, TD_GRAB, 0), 64);
    struct mm_struct *mm = td_mm.exchange(nullptr);
    char ubuf[4] = "abc", kbuf[4] = "xyz";
    // ubuf is still good memory of this very process. The copy is refused all the same, because
    // the call in which the address space was taken has ended.
    EXPECT_EQ(copy_via(mm, true, kbuf, ubuf, 4), 4u);
    EXPECT_STREQ(ubuf, "abc");
    mmput(mm);

    /* A kernel thread serves no caller of its own. */
    struct task_struct *k = kthread_run(
        [](void *) -> int {
            struct mm_struct *m = get_task_mm(current);
            // The thread stays until it is told to stop, so that kthread_stop finds it alive and
            // collects its result: 0 when get_task_mm gave nothing.
            while (!kthread_should_stop())
                schedule_timeout_interruptible(1);
            return m ? 1 : 0;
        },
        nullptr, "no-mm");
    ASSERT_FALSE(IS_ERR(k));
    EXPECT_EQ(kthread_stop(k), 0);
    plat_dev_close(f);
}

/* A caller in another process (here: through the host's socket): another
 * thread copies through its address space while the call runs; once the
 * call has ended nothing reaches it. */
TEST_F(ChrDev, ARemoteCallersAddressSpaceEndsWithTheCall)
{
    const std::string run = ztc_make_temp_dir("mm");
    // Names the directory in which the device server below is started, so that pu_open, called
    // from this same process, goes through the server.
    setenv("VMHOST_DIR", run.c_str(), 1);
    ASSERT_EQ(plat_dev_serve_start(run + "/dev"), 0);
    add("td");
    int fd = -1;
    // Opening is retried, since the node may not be reachable at once after it is added.
    ASSERT_TRUE(ztc_wait_for([&] { return (fd = pu_open("/dev/td", O_RDWR)) >= 0; }, 5000));
    u32 v = 41;
    EXPECT_EQ(pu_ioctl(fd, TD_COPY_ASIDE, &v), 64);
    EXPECT_EQ(v, 42u);
    struct mm_struct *mm = td_mm.exchange(nullptr);
    ASSERT_NE(mm, nullptr);
    u32 late = 7;
    EXPECT_EQ(copy_via(mm, true, &late, &v, sizeof(v)), sizeof(v));
    EXPECT_EQ(v, 42u);
    mmput(mm);
    /* A bad address of the caller: the call's own copy fails, the host goes on. */
    EXPECT_EQ(pu_ioctl(fd, TD_COPY_ASIDE, (void *)8), -1);
    EXPECT_EQ(errno, EFAULT);
    // The failed call has still left its reference in td_mm.
    mmput(td_mm.exchange(nullptr));
    pu_close(fd);
    plat_dev_serve_stop();
    unsetenv("VMHOST_DIR");
    ztc_remove_tree(run);
}

TEST_P(BadMemory, CopiesThroughAnAddressSpaceStopAtABadAddress)
{
    plat_user_self_enter(false);
    struct mm_struct *mm = get_task_mm(current);
    ASSERT_NE(mm, nullptr);
    char kbuf[32] = {};
    memset(map + pg - 8, 'q', 8);
    // Eight bytes of 'q' are readable before the edge, so 24 of 32 are left over. Writing to the
    // read-only page or to null copies nothing.
    EXPECT_EQ(copy_via(mm, false, kbuf, map + pg - 8, 32), 24u);
    EXPECT_EQ(std::string(kbuf, 8), std::string(8, 'q'));
    EXPECT_EQ(copy_via(mm, true, kbuf, map + 2 * pg, 8), 8u);   /* read-only */
    EXPECT_EQ(copy_via(mm, true, kbuf, nullptr, 8), 8u);
    plat_user_self_leave();
    mmput(mm);
}

/* ---- Calls in progress ------------------------------------------------- */

TEST_F(ChrDev, RemovalInterruptsCallsAndReleasesEachFileOnce)
{
    int major = add("td");
    struct plat_dev_file *busy = open("td");
    struct plat_dev_file *idle = open("td");
    long rc = 0;
    bool signal_after = true;
    std::thread caller([&] {
        rc = plat_dev_ioctl(busy, TD_WAIT, 0);
        // Read on the calling thread, since the pending signal belongs to it. An interruption that
        // outlived the call would wrongly end the thread's next wait.
        signal_after = signal_pending(current);
    });
    // Without this the removal could come first, and the call would end with -ENODEV without
    // having slept.
    ASSERT_TRUE(wait_waiting(1));
    remove(major);
    /* Removal returned: the call has ended, each file was released. */
    EXPECT_EQ(td.waiting.load(), 0);
    EXPECT_EQ(td.releases.load(), 2);
    EXPECT_EQ(module_refcount(THIS_MODULE), 0);
    EXPECT_FALSE(has_node("td"));
    caller.join();
    EXPECT_EQ(rc, -EINTR);
    EXPECT_FALSE(signal_after);             /* delivered with the call's end */

    char b[4];
    u32 v = 0;
    // The handles stay usable after the removal, but lead to -ENODEV until they are closed.
    // Closing them must not release a second time, so the count is still 2 at the end.
    EXPECT_EQ(plat_dev_ioctl(busy, TD_COPY, (unsigned long)&v), -ENODEV);
    EXPECT_EQ(plat_dev_read(idle, b, sizeof(b)), -ENODEV);
    EXPECT_EQ(plat_dev_write(idle, b, sizeof(b)), -ENODEV);
    EXPECT_EQ(plat_dev_lseek(idle, 0, SEEK_SET), -ENODEV);
    EXPECT_EQ(plat_dev_close(busy), 0);
    EXPECT_EQ(plat_dev_close(idle), 0);
    EXPECT_EQ(td.releases.load(), 2);
}

TEST_F(ChrDev, CloseDuringACallReleasesWhenTheCallEnds)
{
    add("td");
    struct plat_dev_file *f = open("td");
    long rc = 0;
    std::thread caller([&] { rc = plat_dev_ioctl(f, TD_WAIT, 0); });
    ASSERT_TRUE(wait_waiting(1));

    /* A second caller of the same file is served meanwhile. */
    u32 v = 1;
    EXPECT_EQ(plat_dev_ioctl(f, TD_COPY, (unsigned long)&v), 64);
    EXPECT_EQ(v, 2u);

    plat_dev_file_interrupt(f);
    caller.join();
    EXPECT_EQ(rc, -EINTR);

    /* A call that ends by itself, then a close while another one sleeps. */
    std::thread second([&] { rc = plat_dev_ioctl(f, TD_WAIT, 0); });
    // The first call lowered the count before it was joined, so a 1 here can only be the second
    // call.
    ASSERT_TRUE(wait_waiting(1));
    EXPECT_EQ(plat_dev_close(f), 0);
    EXPECT_EQ(td.releases.load(), 0);
    // Set before the wake-up: a sleeper woken first could find the condition still false and go
    // back to sleep.
    td_wake = true;
    wake_up_all(&td_wq);
    second.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(td.releases.load(), 1);
}

TEST_F(ChrDev, ManyThreadsShareOneFile)
{
    add("td");
    struct plat_dev_file *f = open("td");
    std::vector<std::thread> ts;
    std::atomic<int> good{0};
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&, i] {
            for (int k = 0; k < 200; k++) {
                // The ranges of the threads do not overlap, as k stays below 200, so a value mixed
                // up between two concurrent calls would be noticed. Four threads with 200 calls
                // make the 800 expected.
                u32 v = (u32)(i * 1000 + k);
                if (plat_dev_ioctl(f, TD_COPY, (unsigned long)&v) == 64 && v == (u32)(i * 1000 + k + 1))
                    good++;
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(good.load(), 800);
    plat_dev_close(f);
    EXPECT_EQ(td.releases.load(), 1);
}

/* Opens, calls and closes racing a removal: each file released once, no
 * handle used after it went. */
TEST_F(ChrDev, RemovalRacingCallsAndClosesReleasesEachFileOnce)
{
    for (int round = 0; round < 200; round++) {
        int major = add("td-race");
        std::atomic<int> opened{0};
        std::vector<std::thread> ts;
        for (int i = 0; i < 4; i++)
            ts.emplace_back([&, i] {
                for (int k = 0; k < 20; k++) {
                    struct plat_dev_file *f = nullptr;
                    // The node is gone, so this thread has nothing more to do in this round.
                    if (plat_dev_open("td-race", O_RDWR, false, &f))
                        break;
                    opened++;
                    u32 v = 0;
                    char b[8];
                    // One call in each round sleeps, and td_wake stays false, so nothing but the
                    // removal can end it.
                    long rc = plat_dev_ioctl(f, (i == 0 && k == 0) ? TD_WAIT : TD_COPY, (unsigned long)&v);
                    if (rc != 64 && rc != -ENODEV && rc != -EINTR)
                        ADD_FAILURE() << rc;
                    plat_dev_read(f, b, sizeof(b));
                    plat_dev_close(f);
                }
            });
        // The delay grows from 0 to 199 * 5 = 995 microseconds, which moves the removal across
        // different stages of the other threads' work.
        std::this_thread::sleep_for(std::chrono::microseconds(round * 5));
        remove(major);
        for (auto &t : ts)
            t.join();
        // Compared after the joins, when no open, call or close is still under way. Failed opens
        // are not in opened, as they get no release.
        ASSERT_EQ(td.releases.load(), opened.load());
        td.releases = 0;
        td.opens = 0;
    }
}

/* ---- The test module's device ---------------------------------------------- */

class TestDev : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat_module_set_dir(ztc_build_dir() + "/lib");
        plat_dmesg_clear();
        ASSERT_EQ(plat_module_load("ztctestdev", {}, &what), 0) << what;
    }
    void TearDown() override
    {
        // A test may have unloaded the module itself, in which case there is nothing left to do
        // but check that the node went with it.
        if (plat_module_find("ztctestdev")) {
            EXPECT_EQ(plat_module_unload("ztctestdev", &what), 0) << what;
        }
        EXPECT_FALSE(has_node(ZTCTEST_NODE));
    }
    std::string what;
};

TEST_F(TestDev, WritesSeeksAndReadsBack)
{
    struct plat_dev_file *f = nullptr;
    ASSERT_EQ(plat_dev_open(ZTCTEST_NODE, O_RDWR, false, &f), 0);
    // The read buffer is 10 bytes larger than the device, so the read must come back short, at
    // exactly ZTCTEST_SIZE.
    std::vector<char> out(200 * 1024), in(ZTCTEST_SIZE + 10);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = (char)(i * 7 + i / 251);
    EXPECT_EQ(plat_dev_write(f, out.data(), out.size()), (ssize_t)out.size());
    EXPECT_EQ(plat_dev_lseek(f, 0, SEEK_CUR), (loff_t)out.size());
    EXPECT_EQ(plat_dev_lseek(f, 0, SEEK_SET), 0);
    EXPECT_EQ(plat_dev_read(f, in.data(), in.size()), (ssize_t)ZTCTEST_SIZE);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
    EXPECT_EQ(plat_dev_read(f, in.data(), 1), 0);
    EXPECT_EQ(plat_dev_write(f, in.data(), 1), -ENOSPC);
    EXPECT_EQ(plat_dev_lseek(f, 1, SEEK_END), -EINVAL);
    EXPECT_EQ(plat_dev_lseek(f, -1, SEEK_END), (loff_t)ZTCTEST_SIZE - 1);
    EXPECT_EQ(plat_dev_close(f), 0);
}

TEST_F(TestDev, EmbeddedPointerRoundTripsInBothLayouts)
{
    /* A 32-bit caller's pointers fit in 32 bits. */
    const size_t len = 64 * 1024;
    // MAP_32BIT keeps the mapping in low memory, so casting its addresses to u32 loses nothing. It
    // holds the source, the destination and, after both, room for the record.
    char *low = static_cast<char *>(mmap(nullptr, 2 * len + 4096, PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    ASSERT_NE(low, MAP_FAILED);
    char *src = low, *dst = low + len;
    for (size_t i = 0; i < len; i++)
        src[i] = (char)(i % 253);

    struct layout_case { const char *what; bool compat32; bool rec32; };
    const layout_case cases[] = {
        {"64-bit", false, false},
        {"32-bit record", true, true},
        {"32-bit caller, 64-bit record", true, false},
    };
    for (const layout_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each layout, or the bytes from the previous one could make the comparison
        // pass.
        memset(dst, 0, len);
        struct plat_dev_file *f = nullptr;
        ASSERT_EQ(plat_dev_open(ZTCTEST_NODE, O_RDWR, c.compat32, &f), 0);
        /* The record lives in low memory too. */
        auto call = [&](char *buf, u32 n, u32 op, u32 *len_out) {
            long rc;
            if (c.rec32) {
                // Built in place in the mapping, so there is nothing to free. A record on the
                // stack would have an address too large for a 32-bit caller.
                auto *r = new (low + 2 * len) ztctest_rec32{(u32)(uintptr_t)buf, n, op};
                rc = plat_dev_ioctl(f, ZTCTEST_IOC_COPY32, (unsigned long)r);
                *len_out = r->len;
            } else {
                auto *r = new (low + 2 * len) ztctest_rec{(u64)(uintptr_t)buf, n, op};
                rc = plat_dev_ioctl(f, ZTCTEST_IOC_COPY, (unsigned long)r);
                *len_out = r->len;
            }
            return rc;
        };
        u32 got = 0;
        EXPECT_EQ(call(src, (u32)len, ZTCTEST_OP_PUT, &got), (long)len);
        EXPECT_EQ(call(dst, (u32)len, ZTCTEST_OP_GET, &got), (long)len);
        EXPECT_EQ(got, (u32)len);
        EXPECT_EQ(memcmp(src, dst, len), 0);
        // A null buffer inside a good record, then an operation that is neither put nor get; the
        // record itself is readable both times.
        EXPECT_EQ(call(nullptr, 16, ZTCTEST_OP_GET, &got), -EFAULT);
        EXPECT_EQ(call(src, 16, 9, &got), -EINVAL);
        plat_dev_close(f);
    }

    /* The 32-bit number is only for 32-bit callers; a 64-bit record is
     * clamped to the buffer and says so. */
    struct plat_dev_file *f = nullptr;
    ASSERT_EQ(plat_dev_open(ZTCTEST_NODE, O_RDWR, false, &f), 0);
    ztctest_rec32 r32 = {(u32)(uintptr_t)dst, 16, ZTCTEST_OP_GET};
    EXPECT_EQ(plat_dev_ioctl(f, ZTCTEST_IOC_COPY32, (unsigned long)&r32), -ENOTTY);
    // 4096 bytes more than the device holds, so both the result and the len written back must come
    // down to ZTCTEST_SIZE.
    std::vector<char> big(ZTCTEST_SIZE + 4096);
    ztctest_rec r = {(u64)(uintptr_t)big.data(), (u32)big.size(), ZTCTEST_OP_GET};
    EXPECT_EQ(plat_dev_ioctl(f, ZTCTEST_IOC_COPY, (unsigned long)&r), (long)ZTCTEST_SIZE);
    EXPECT_EQ(r.len, ZTCTEST_SIZE);
    EXPECT_EQ(plat_dev_ioctl(f, ZTCTEST_IOC_COPY, 0), -EFAULT);
    plat_dev_close(f);
    munmap(low, 2 * len + 4096);
}

TEST_F(TestDev, OpenFileHoldsTheModule)
{
    struct plat_dev_file *f = nullptr;
    ASSERT_EQ(plat_dev_open(ZTCTEST_NODE, O_RDONLY, false, &f), 0);
    EXPECT_EQ(plat_module_unload("ztctestdev", &what), -EBUSY);
    EXPECT_TRUE(has_node(ZTCTEST_NODE));
    EXPECT_EQ(plat_dev_close(f), 0);
    // The close above was the last one, so the module's release has run by the time it returns,
    // and the unload that was refused before now succeeds.
    EXPECT_TRUE(plat_dmesg_has("ztctest: release"));
    EXPECT_EQ(plat_module_unload("ztctestdev", &what), 0) << what;
    EXPECT_EQ(plat_dev_open(ZTCTEST_NODE, O_RDONLY, false, &f), -ENOENT);
}

TEST_F(TestDev, WaitEndsWithEintrWhenInterrupted)
{
    struct plat_dev_file *f = nullptr;
    ASSERT_EQ(plat_dev_open(ZTCTEST_NODE, O_RDWR, false, &f), 0);
    // The loop below ends on a log line, so an older one must not be there to end it early.
    plat_dmesg_clear();
    long rc = 0;
    std::thread caller([&] { rc = plat_dev_ioctl(f, ZTCTEST_IOC_WAIT, 0); });
    /* The call may be interrupted before it sleeps: its wait ends at once. */
    plat_dev_file_interrupt(f);
    // Nothing shows when the call has begun, and an interruption sent before that may reach no
    // one, so it is repeated every millisecond until the module logs the end of the wait.
    while (!plat_dmesg_has("ztctest: wait ended")) {
        plat_dev_file_interrupt(f);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    caller.join();
    EXPECT_EQ(rc, -EINTR);
    plat_dev_close(f);
}

}  // namespace
