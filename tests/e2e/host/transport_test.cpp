/* Device nodes as user programs see them: the probes (64-bit and -m32) and
 * this program itself (through platform/user) against the "ztctest" device
 * of a real host. */
#include "e2e/fixture/vmhost_fixture.h"

#include "pu/pu.h"
#include "test_util.h"
#include "ztctestdev.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

// Starts a host with the ztctestdev module loaded and drives its device node from outside, through
// the two spawned probe programs and through the pu_ calls made in this process. Results are
// judged by exit status, by the lines a probe prints, and by counting the device's open and
// release messages in the host's kernel log. Those log counts also give the order of steps: a
// probe is signalled, killed or cut off only after its open has been logged. An operation may
// print several lines, so tests check the number of lines before they index into them.
extern char **environ;

namespace {

const char *const probes[] = {"pxmprobe", "pxmprobe32"};

// Takes the object's bytes as they lie in memory, so the text follows the struct's own layout and
// byte order.
template <typename T> std::string hex_of(const T &v) { return ztc_hex(&v, sizeof(v)); }

// The same seed gives the same bytes, so a failure can be repeated. Callers vary the seed between
// rounds, so that data left by an earlier round cannot pass for the current one.
std::vector<unsigned char> pattern(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::vector<unsigned char> b(n);
    for (auto &c : b)
        c = (unsigned char)g();
    return b;
}

// Does nothing, but must be installed: the default action of SIGUSR1 would kill the test program
// instead of interrupting a call.
void on_usr1(int) {}

/* What a caller's memory gives the host: a bad or read-only buffer is
 * EFAULT, good ones round-trip, directly and through an embedded pointer.
 * Returns a mask of the checks that failed. */
int user_copy_checks()
{
    // One bit per check. The bits from 2 to 128 add up to 254, so the mask fits an exit status and
    // leaves 255 free for the caller's own use.
    int failed = 0;
    int fd = pu_open("/dev/ztctest", O_RDWR);
    if (fd < 0)
        return 1;
    std::vector<unsigned char> data = pattern(100000, 11), back(data.size());
    if (pu_write(fd, data.data(), data.size()) != (ssize_t)data.size())
        failed |= 2;
    // The write moved the file position to the end, so the seek has to come before the read.
    if (pu_lseek(fd, 0, SEEK_SET) != 0 || pu_read(fd, back.data(), back.size()) != (ssize_t)back.size() ||
        back != data)
        failed |= 4;
    // A page that is mapped but read-only: reading it works, so only an attempt to store into it
    // can fail.
    void *ro = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A device read stores into the caller's memory, which this page forbids. Seeking back first
    // makes sure there are bytes to deliver; at the end of the data the buffer might never be
    // touched.
    if (pu_lseek(fd, 0, SEEK_SET) != 0 || pu_read(fd, ro, 16) != -1 || errno != EFAULT)
        failed |= 8;
    if (pu_read(fd, reinterpret_cast<void *>(0x1000), 16) != -1 || errno != EFAULT)
        failed |= 16;
    std::vector<unsigned char> got(5000);
    // The record carries the buffer's address as a 64-bit number. GET should fill the 5000 bytes
    // from the device's contents, return 5000 and leave len unchanged.
    ztctest_rec rec{(uint64_t)(uintptr_t)got.data(), (uint32_t)got.size(), ZTCTEST_OP_GET};
    if (pu_ioctl(fd, ZTCTEST_IOC_COPY, &rec) != (int)got.size() || rec.len != got.size() ||
        memcmp(got.data(), data.data(), got.size()) != 0)
        failed |= 32;
    // Only the embedded address changes. The record itself stays good, so an EFAULT must come from
    // following the pointer.
    rec.addr = (uint64_t)(uintptr_t)ro;
    if (pu_ioctl(fd, ZTCTEST_IOC_COPY, &rec) != -1 || errno != EFAULT)
        failed |= 64;
    munmap(ro, 4096);
    if (pu_close(fd) != 0)
        failed |= 128;
    return failed;
}

/* Refuses process_vm_readv and process_vm_writev, as some containers do. */
bool refuse_process_vm_calls()
{
    // Jump offsets count from the next instruction. A match on readv skips two and a match on
    // writev skips one, both landing on the EPERM return; other call numbers fall through to
    // ALLOW. Inserting an instruction means recounting the offsets.
    struct sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_readv, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_writev, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof(f) / sizeof(f[0])), f};
    // Without no_new_privs the kernel refuses a filter from an unprivileged process. A filter
    // cannot be taken off again, so call this only in a child that is about to exit.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        return false;
    char c;
    struct iovec l = {&c, 1}, r = {&c, 1};
    // Copying one byte within this process would normally succeed, so EPERM here shows that the
    // filter is in force.
    return process_vm_readv(getpid(), &l, 1, &r, 1, 0) < 0 && errno == EPERM;
}

} // namespace

// Adds to the probe fixture a host with the test device, waiting on the kernel log, and ways to
// interrupt a probe or hand it a file of bytes.
class Transport : public ProbeTest {
protected:
    // A failed ASSERT returns only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    void start_with_dev()
    {
        ASSERT_NO_FATAL_FAILURE(start_host());
        vm_result r = vm({"load", "ztctestdev"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Counts matching lines, not matches within a line, over the whole log. A test that repeats a
    // step on one host therefore takes the count beforehand and waits for that count plus one.
    int count_in_dmesg(const std::string &text)
    {
        int n = 0;
        for (const std::string &l : split_lines(read_file(run_ + "/dmesg")))
            n += l.find(text) != std::string::npos;
        return n;
    }

    /* Waits (real time) until the kernel log holds the text `count` times. */
    bool wait_dmesg(const std::string &text, int count)
    {
        // Gives up after 5000 sleeps of 2 ms, about 10 seconds plus the time spent reading the
        // log.
        for (int i = 0; i < 5000; i++) {
            if (count_in_dmesg(text) >= count)
                return true;
            usleep(2000);
        }
        return false;
    }

    /* Interrupts the probe's call until it ends (a signal that comes before
     * the call starts is not one the call sees). */
    int interrupt_until_exit(probe_proc &p, std::vector<std::string> *lines)
    {
        // Polls without blocking so that signals can go on between checks: 3000 rounds of 20 ms,
        // about a minute at most.
        for (int i = 0; i < 3000; i++) {
            int status;
            pid_t got = waitpid(p.pid, &status, WNOHANG);
            if (got == p.pid) {
                // The process has been reaped and its number may be reused, so p must no longer
                // name it.
                p.pid = -1;
                *lines = split_lines(read_file(p.out));
                // The exit status, or -1 when a signal ended the probe.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            kill(p.pid, SIGUSR1);
            usleep(20000);
        }
        ADD_FAILURE() << "probe not interrupted";
        return wait(p, lines);
    }

    std::string write_bytes(const std::vector<unsigned char> &b)
    {
        // Numbers the files so that no call overwrites an earlier one's. The stream is flushed and
        // closed when the function returns, before a probe opens the path.
        static int seq;
        std::string path = tmp_ + "/bytes." + std::to_string(++seq);
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char *>(b.data()), (std::streamsize)b.size());
        return path;
    }
};

// One open file serves the whole chain of operations, so each read depends on the seek before it.
TEST_F(Transport, WriteSeekReadBackFromBothProbes)
{
    ASSERT_NO_FATAL_FAILURE(start_with_dev());
    const size_t n = 200 * 1024;
    for (unsigned k = 0; k < 2; k++) {
        SCOPED_TRACE(probes[k]);
        std::vector<unsigned char> data = pattern(n, 7 + k);
        std::string file = write_bytes(data);
        std::vector<std::string> out;
        EXPECT_EQ(run(probes[k], {"node", "/dev/ztctest", "write", "@" + file, "lseek", "0",
                                  "read", std::to_string(n), "lseek", "1000", "read", "16"}, &out), 0);
        // Seven lines: one for the write, one for each of the two seeks, and two for each read,
        // its count and then its bytes in hex.
        ASSERT_EQ(out.size(), 7u);
        EXPECT_EQ(out[0], std::to_string(n));
        EXPECT_EQ(out[1], "0");
        EXPECT_EQ(out[2], std::to_string(n));
        // EXPECT_TRUE keeps two strings of 409600 hex digits each (204800 bytes) out of a failure
        // message.
        EXPECT_TRUE(out[3] == ztc_hex(data)) << "the bytes read back differ";
        EXPECT_EQ(out[4], "1000");
        // The end of the range is exclusive, so this is bytes 1000 to 1015, the 16 that follow the
        // second seek.
        EXPECT_EQ(out[6], ztc_hex(std::vector<unsigned char>(data.begin() + 1000, data.begin() + 1016)));
    }
}

TEST_F(Transport, EmbeddedPointerIoctlRoundTrips)
{
    ASSERT_NO_FATAL_FAILURE(start_with_dev());
    // Pairs a probe with an ioctl number and the record layout that number expects. The layout
    // belongs to the number, not to the probe: the last case sends the 64-bit record from the
    // 32-bit program.
    struct pointer_case {
        const char *probe;
        unsigned nr;
        bool rec32;             /* the compat entry's layout */
        const char *what;
    };
    const pointer_case cases[] = {
        {"pxmprobe", ZTCTEST_IOC_COPY, false, "64-bit record"},
        {"pxmprobe32", ZTCTEST_IOC_COPY32, true, "32-bit record through the compat entry"},
        {"pxmprobe32", ZTCTEST_IOC_COPY, false, "64-bit record from a 32-bit caller"},
    };
    unsigned seed = 100;
    for (const pointer_case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t len = 3000;
        std::vector<unsigned char> data = pattern(len, seed++);
        // The address is left 0 because only the probe knows where its buffer will be; the --ptr
        // argument with offset 0 has it filled in there.
        auto rec = [&](uint32_t op) {
            if (c.rec32)
                return hex_of(ztctest_rec32{0, len, op});
            return hex_of(ztctest_rec{0, len, op});
        };
        std::string nr = std::to_string(c.nr);
        std::vector<std::string> out;
        EXPECT_EQ(run(c.probe, {"node", "/dev/ztctest",
                                "ioctl", nr, rec(ZTCTEST_OP_PUT), "--ptr", "0", ztc_hex(data),
                                "lseek", "0", "read", std::to_string(len),
                                "ioctl", nr, rec(ZTCTEST_OP_GET), "--ptr", "0",
                                ztc_hex(std::vector<unsigned char>(len))}, &out), 0);
        // Three lines for each ioctl with a buffer, one for the seek and two for the read: 3 + 1 +
        // 2 + 3 = 9. The buffer is the last line of its ioctl, hence index 8 for what GET brought
        // back.
        ASSERT_EQ(out.size(), 9u);
        EXPECT_EQ(out[0], std::to_string(len));         /* put: the device has the caller's bytes */
        EXPECT_EQ(out[3], "0");
        EXPECT_TRUE(out[5] == ztc_hex(data));
        EXPECT_EQ(out[6], std::to_string(len));         /* get: the caller has the device's */
        EXPECT_TRUE(out[8] == ztc_hex(data));
    }

    /* A pointer to nothing: the call fails, host and caller live on. */
    for (const char *probe : probes) {
        SCOPED_TRACE(probe);
        std::vector<std::string> out;
        // No --ptr this time, so the device gets the address 0x1000 as written. The probe exits
        // with 1 because an operation failed, yet it still carries out the seek that follows.
        EXPECT_EQ(run(probe, {"node", "/dev/ztctest", "ioctl", std::to_string(ZTCTEST_IOC_COPY),
                              hex_of(ztctest_rec{0x1000, 16, ZTCTEST_OP_GET}), "lseek", "0"}, &out), 1);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0], "-14");
        EXPECT_EQ(out[2], "0");
    }
}

// While a probe is blocked in the device the module must refuse to unload; once the interrupted
// probe has exited, the same unload must work.
TEST_F(Transport, OpenNodeHoldsModuleAndInterruptEndsCall)
{
    ASSERT_NO_FATAL_FAILURE(start_with_dev());
    for (unsigned k = 0; k < 2; k++) {
        SCOPED_TRACE(probes[k]);
        // Taken before the spawn. The log still holds the first round's open, so the second round
        // has to wait for one more than that.
        int opens = count_in_dmesg("ztctest: open");
        probe_proc p = spawn(probes[k], {"node", "/dev/ztctest", "ioctl", std::to_string(ZTCTEST_IOC_WAIT), "",
                                         "lseek", "5"});
        ASSERT_TRUE(wait_dmesg("ztctest: open", opens + 1));
        vm_result r = vm({"unload", "ztctestdev"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.error(), -EBUSY) << r.err;

        std::vector<std::string> out;
        EXPECT_EQ(interrupt_until_exit(p, &out), 1);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0], "-4");                        /* the caller sees EINTR */
        EXPECT_EQ(out[2], "5");                         /* and the file serves on */
        // The probe has exited and its file is closed, so nothing holds the module any longer.
        r = vm({"unload", "ztctestdev"});
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st;
        EXPECT_NE(lstat((run_ + "/dev/ztctest").c_str(), &st), 0) << "the node outlived its device";
        // The next round needs the device again.
        r = vm({"load", "ztctestdev"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
}

TEST_F(Transport, NodesArePrivateSockets)
{
    ASSERT_NO_FATAL_FAILURE(start_with_dev());
    struct stat st;
    ASSERT_EQ(lstat((run_ + "/dev").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the set-id and sticky bits too, so a stray one of those also fails the
    // comparison.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(lstat((run_ + "/dev/ztctest").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// SIGKILL leaves the probe no chance to close the node, so the host has to notice the death by
// itself, end the blocked call and release the file.
TEST_F(Transport, DeadCallerIsInterruptedAndReleased)
{
    ASSERT_NO_FATAL_FAILURE(start_with_dev());
    for (unsigned k = 0; k < 2; k++) {
        SCOPED_TRACE(probes[k]);
        int opens = count_in_dmesg("ztctest: open");
        int releases = count_in_dmesg("ztctest: release");
        probe_proc p = spawn(probes[k], {"node", "/dev/ztctest", "ioctl", std::to_string(ZTCTEST_IOC_WAIT), ""});
        ASSERT_TRUE(wait_dmesg("ztctest: open", opens + 1));
        kill(p.pid, SIGKILL);
        EXPECT_EQ(wait(p), -1);
        // The release comes some time after the death. Unloading before it was logged could still
        // find the module in use.
        EXPECT_TRUE(wait_dmesg("ztctest: release", releases + 1));
        vm_result r = vm({"unload", "ztctestdev"});
        EXPECT_EQ(r.status, 0) << r.err;
        r = vm({"load", "ztctestdev"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
}

// Stops the host under a blocked caller. The caller must get errors instead of hanging, and the
// device's release must still run exactly once.
TEST_F(Transport, StopWithNodeOpenEndsCleanly)
{
    for (const char *probe : probes) {
        SCOPED_TRACE(probe);
        // Each round has a host of its own, since the last one was stopped. The counts of 1 below
        // rely on the log starting afresh with it.
        ASSERT_NO_FATAL_FAILURE(start_with_dev());
        probe_proc p = spawn(probe, {"node", "/dev/ztctest", "ioctl", std::to_string(ZTCTEST_IOC_WAIT), "",
                                     "lseek", "0"});
        ASSERT_TRUE(wait_dmesg("ztctest: open", 1));
        vm_result r = vm({"stop"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(host_alive());
        std::vector<std::string> out;
        EXPECT_EQ(wait(p, &out), 1);
        ASSERT_EQ(out.size(), 3u);
        // Either error will do: the blocked call may end as interrupted (EINTR) or because the
        // device went away (ENODEV).
        EXPECT_TRUE(out[0] == "-4" || out[0] == "-19") << out[0];
        EXPECT_EQ(out[2], "-19");                       /* the device is gone */
        EXPECT_EQ(count_in_dmesg("ztctest: release"), 1);
    }
}

TEST_F(Transport, NodesThatCannotBeOpened)
{
    ASSERT_NO_FATAL_FAILURE(start_with_dev());
    /* A socket file nobody listens on, as a dead host leaves it. */
    std::string stale = run_ + "/dev/stale";
    // Binding creates the socket file and closing the descriptor does not remove it, so the name
    // stays behind with no listener.
    int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", stale.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0);
    close(s);

    struct open_case { const char *path; const char *result; };
    const open_case cases[] = {
        {"/dev/nothere", "-2"},     /* ENOENT */
        {"/dev/stale", "-6"},       /* ENXIO */
    };
    for (const char *probe : probes)
        for (const open_case &c : cases) {
            SCOPED_TRACE(std::string(probe) + " " + c.path);
            std::vector<std::string> out;
            EXPECT_EQ(run(probe, {"node", c.path, "read", "1"}, &out), 1);
            // A single line, the error of the open; the read that was asked for never gets a line
            // of its own.
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0], c.result);
        }
}

// Blocks one thread in the device while another uses the same descriptor, then checks that a
// signal ends just the blocked call and leaves the file usable.
TEST_F(Transport, ThreadsShareAFileAndSignalsEndOnlyTheirCall)
{
    ASSERT_NO_FATAL_FAILURE(start_with_dev());
    struct sigaction sa = {}, old;
    sa.sa_handler = on_usr1;
    // SA_RESTART asks for interrupted calls to be resumed where possible; the device wait must
    // report EINTR all the same.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, &old);

    int fd = pu_open("/dev/ztctest", O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    // The 1 stands for a call that has not returned; the interrupted call is expected to change it
    // to -1.
    std::atomic<int> wait_rc{1}, wait_errno{0};
    std::atomic<bool> started{false};
    std::thread waiter([&] {
        started = true;
        int rc = pu_ioctl(fd, ZTCTEST_IOC_WAIT, 0);
        // errno is per thread, so the waiter has to save its own, and does so before wait_rc
        // announces that the call is over.
        wait_errno = errno;
        wait_rc = rc;
    });
    while (!started)
        usleep(1000);

    /* The other thread's call is blocked; ours are served meanwhile. */
    std::vector<unsigned char> data = pattern(70000, 3), back(70000);
    EXPECT_EQ(pu_write(fd, data.data(), data.size()), (ssize_t)data.size());
    EXPECT_EQ(pu_lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(pu_read(fd, back.data(), back.size()), (ssize_t)back.size());
    EXPECT_TRUE(back == data);
    EXPECT_EQ(wait_rc.load(), 1);

    // started shows only that the thread runs, not that it is inside the ioctl. A signal may come
    // too early, so it is repeated, for about 30 seconds at most.
    for (int i = 0; i < 3000 && wait_rc.load() == 1; i++) {
        pthread_kill(waiter.native_handle(), SIGUSR1);
        usleep(10000);
    }
    waiter.join();
    EXPECT_EQ(wait_rc.load(), -1);
    EXPECT_EQ(wait_errno.load(), EINTR);
    // The position is still 70000, where the read left it, so the interrupted call did not disturb
    // the shared file.
    EXPECT_EQ(pu_lseek(fd, 0, SEEK_CUR), (off_t)back.size());

    /* Not ours: a bad buffer is EFAULT; unknown numbers reach the device. */
    EXPECT_EQ(pu_read(fd, reinterpret_cast<void *>(0x1000), 16), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(pu_ioctl(fd, 0x7499, 0), -1);
    EXPECT_EQ(errno, ENOTTY);

    EXPECT_EQ(pu_close(fd), 0);
    // Unloading succeeds only if the close above gave up the last hold on the module.
    vm_result r = vm({"unload", "ztctestdev"});
    EXPECT_EQ(r.status, 0) << r.err;
    sigaction(SIGUSR1, &old, nullptr);

    /* Other paths are the C library's. */
    std::string plain = tmp_ + "/plain";
    int pfd = pu_open(plain.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(pfd, 0);
    EXPECT_EQ(pu_write(pfd, "abc", 3), 3);
    EXPECT_EQ(pu_lseek(pfd, 1, SEEK_SET), 1);
    char c[2] = {};
    // From offset 1 of "abc" two bytes are left, "bc". They come without a terminator, which the
    // std::string below supplies.
    EXPECT_EQ(pu_read(pfd, c, 2), 2);
    EXPECT_STREQ(std::string(c, 2).c_str(), "bc");
    EXPECT_EQ(pu_close(pfd), 0);
}

TEST_F(Transport, RefusesAnotherUsersConnection)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ASSERT_NO_FATAL_FAILURE(start_with_dev());
    /* Let the other user reach the socket, so only the host's own check
     * stands in the way. */
    std::string dev = run_ + "/dev";
    // Mode 0711 lets others pass through a directory without listing it. Each directory on the way
    // needs it, and connecting to the socket needs write permission on the socket file.
    ASSERT_EQ(chmod(tmp_.c_str(), 0711), 0);
    ASSERT_EQ(chmod(run_.c_str(), 0711), 0);
    ASSERT_EQ(chmod(dev.c_str(), 0711), 0);
    ASSERT_EQ(chmod((dev + "/ztctest").c_str(), 0666), 0);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the process has given up root it may no longer change its
        // group.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(100);
        int fd = pu_open("/dev/ztctest", O_RDWR);
        // The child reports through its exit status, because a gtest failure recorded in it would
        // not reach the parent.
        _exit(fd >= 0 ? 0 : errno == ECONNRESET ? 1 : 2);
    }
    int status = 0;
    pid_t got = waitpid(child, &status, 0);
    // Restored before the assertions, which may return early. The host's verbs also refuse a RUN
    // directory that others can reach.
    chmod(run_.c_str(), 0700);
    chmod(dev.c_str(), 0700);
    ASSERT_EQ(got, child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "0: opened; 2: failed otherwise; 100: no setuid";
    // The refusal came before the device's open ran. This has to be checked before the probe
    // below, which opens the node successfully.
    EXPECT_EQ(count_in_dmesg("ztctest: open"), 0);

    /* Our own user is still served. */
    std::vector<std::string> out;
    EXPECT_EQ(run("pxmprobe", {"node", "/dev/ztctest", "lseek", "3"}, &out), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], "3");
}

TEST_F(Transport, UserCopiesWithAndWithoutProcessVmCalls)
{
    ASSERT_NO_FATAL_FAILURE(start_with_dev());
    EXPECT_EQ(user_copy_checks(), 0);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The filter stays for the life of the process, so it is confined to a child. _exit keeps the
    // child from running on into the fixture's clean-up, which belongs to the parent.
    if (child == 0)
        _exit(refuse_process_vm_calls() ? user_copy_checks() : 255);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "255: no seccomp; else the mask of failed checks";
}

TEST_F(Transport, ProbesReachTheManagementDevice)
{
    ASSERT_NO_FATAL_FAILURE(start_with_common());
    // The lines are 30, 50, 52 and 50 bytes long with their newlines, 182 in all, which is the
    // length the read cases expect.
    const std::string ctrl =
        "default: 3 (err) advanced: no\n"
        "id version name             catmask  sev     \tref\n"
        "-- ------- ---------------- -------- ----------\t---\n"
        "06   75994 debug            0xff     03 (err  )\t2\n";
    struct probe_case {
        const char *probe;
        std::vector<std::string> args;
        std::string out;
    };
    /* A 32-bit register-file call returns 0 with the same answer. */
    const probe_case cases[] = {
        {"pxmprobe", {"dir"}, "0\nlen 6\niterator -1\ndebug\n"},
        {"pxmprobe32", {"dir"}, "0\nlen 6\niterator -1\ndebug\n"},
        {"pxmprobe", {"ls", "debug"}, "0\nlen 5\niterator -1\nctrl\n"},
        {"pxmprobe32", {"ls", "debug"}, "0\nlen 5\niterator -1\nctrl\n"},
        {"pxmprobe", {"read", "debug", "ctrl"}, "182\nlen 182\niterator -1\n" + ctrl},
        {"pxmprobe32", {"read", "debug", "ctrl"}, "0\nlen 182\niterator -1\n" + ctrl},
        /* Bad addresses fail the call, not the host; the next is served. */
        {"pxmprobe", {"badaddr", "header"}, "-14\n"},
        {"pxmprobe32", {"badaddr", "header"}, "-14\n"},
        {"pxmprobe", {"badaddr", "buffer"}, "-14\nlen 65536\niterator 0\n"},
        {"pxmprobe32", {"badaddr", "buffer"}, "-14\nlen 65536\niterator 0\n"},
        {"pxmprobe", {"read", "debug", "ctrl"}, "182\nlen 182\niterator -1\n" + ctrl},
        {"pxmprobe32", {"read", "debug", "ctrl"}, "0\nlen 182\niterator -1\n" + ctrl},
    };
    // The order matters: all cases share one host, and the reads after the bad addresses show that
    // it still serves.
    for (const probe_case &c : cases) {
        std::string what = c.probe;
        for (const std::string &a : c.args)
            what += " " + a;
        SCOPED_TRACE(what);
        probe_proc p = spawn(c.probe, c.args);
        std::string out_path = p.out;
        int status = wait(p);
        // An expected text that begins with a minus sign is an error number, and the probe then
        // exits with 1.
        EXPECT_EQ(status, c.out[0] == '-' ? 1 : 0);
        EXPECT_EQ(read_file(out_path), c.out);
    }
}
