/* The management device "/dev/ztc-pxm" as user programs reach it: the ctrl
 * register written, the requests it refuses and what each logs, bad
 * addresses, and events between probe processes of a real host. */
#include "e2e/fixture/vmhost_fixture.h"

#include "test_util.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

extern char **environ;

namespace {

// The ctrl file of a fresh host in three pieces, of 30, 102 and 50 bytes. Together they make the
// 182 bytes that later tests expect as length.
const char ctrl_head[] = "default: 3 (err) advanced: no\n";
const char ctrl_rows[] =
    "id version name             catmask  sev     \tref\n"
    "-- ------- ---------------- -------- ----------\t---\n";
const char ctrl_row[] = "06   75994 debug            0xff     03 (err  )\t2\n";

// Compares only the end of each line, so whatever prefix the log puts before the message does not
// matter.
bool ends_with_line(const std::vector<std::string> &lines, const std::string &text)
{
    for (const std::string &l : lines)
        if (l.ends_with(text))
            return true;
    return false;
}

/* The process is asleep in a call: after its last output line, the only
 * thing a listener blocks in is its get. */
bool sleeping(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The program name in parentheses may itself hold spaces or parentheses, so the search is for
    // the last one. In "123 (pxmprobe) S 1" the state letter is two characters after it. If the
    // process is gone the text is empty and the answer is false.
    size_t p = s.rfind(')');
    return p != std::string::npos && p + 2 < s.size() && s[p + 2] == 'S';
}

} // namespace

class Pxm : public ProbeTest {
protected:
    /* Until the probe has printed `lines` lines (5 s at most). */
    ::testing::AssertionResult wait_lines(const probe_proc &p, size_t lines)
    {
        std::string out;
        // 2500 polls 2 ms apart make up the 5 s. The whole output file is read again each time,
        // and the last text read goes into the failure message.
        for (int i = 0; i < 2500; i++) {
            out = read_file(p.out);
            if (split_lines(out).size() >= lines)
                return ::testing::AssertionSuccess();
            usleep(2000);
        }
        return ::testing::AssertionFailure() << "probe printed only:\n" << out;
    }

    /* A listener that has printed `lines` lines and sits in its next get. */
    ::testing::AssertionResult wait_blocked(const probe_proc &p, size_t lines)
    {
        ::testing::AssertionResult r = wait_lines(p, lines);
        if (!r)
            return r;
        // Has its own budget of about 5 s on top of the one in wait_lines. The state is tested
        // again afterwards, because the loop also ends when the time runs out.
        for (int i = 0; i < 2500 && !sleeping(p.pid); i++)
            usleep(2000);
        if (!sleeping(p.pid))
            return ::testing::AssertionFailure() << "the listener does not wait";
        /* Its call still has to reach the host's thread. */
        usleep(50000);
        return ::testing::AssertionSuccess();
    }

};

TEST_F(Pxm, WritingCtrl)
{
    // A fatal failure inside a helper returns only from the helper; this wrapper ends the test as
    // well, so nothing runs against a host that did not start.
    ASSERT_NO_FATAL_FAILURE(start_with_common());
    const std::string row_7_3 = "06   75994 debug            0x3      05 (notice)\t2\n";
    // Padding to hit exact sizes: "default 4" has 9 characters, and dropping 9 of the 4096 spaces
    // gives 4096 in total. Dropping 10 in the last case gives 4095.
    const std::string pad(4096, ' ');
    struct write_case {
        const char *probe;
        std::string text;
        const char *result;     /* the request's first line */
        std::string after;      /* the ctrl file afterwards */
    };
    /* A 32-bit register-file call answers 0 for a good write. */
    const write_case cases[] = {
        {"pxmprobe", "all 7 3", "7", ctrl_head + std::string(ctrl_rows) + row_7_3},
        {"pxmprobe32", "default 2", "0", "default: 2 (crit) advanced: no\n" + std::string(ctrl_rows) + row_7_3},
        {"pxmprobe", "x", "-22", "default: 2 (crit) advanced: no\n" + std::string(ctrl_rows) + row_7_3},
        /* 4096 bytes are too many, 4095 are not. */
        {"pxmprobe", "default 4" + pad.substr(9), "-22",
         "default: 2 (crit) advanced: no\n" + std::string(ctrl_rows) + row_7_3},
        {"pxmprobe", "default 3" + pad.substr(10), "4095", ctrl_head + std::string(ctrl_rows) + row_7_3},
    };
    for (const write_case &c : cases) {
        SCOPED_TRACE(std::string(c.probe) + " write \"" + c.text.substr(0, 12) + "\" (" +
                     std::to_string(c.text.size()) + " bytes)");
        // Marks the end of the kernel log, so that only lines added by this write are examined.
        size_t before = dmesg().size();
        std::string out;
        // The probe exits with 1 when the request's result is negative and with 0 otherwise.
        EXPECT_EQ(run(c.probe, {"write", "debug", "ctrl", c.text}, &out), c.result[0] == '-' ? 1 : 0);
        EXPECT_EQ(split_lines(out).at(0), c.result);
        std::vector<std::string> added = lines_since(dmesg(), before);
        /* The hook's own line is plain, not one of the module's. */
        bool hook_failed = c.text == "x";
        EXPECT_EQ(std::find(added.begin(), added.end(), "DEBUG: whook failed, got 1") != added.end(), hook_failed);
        EXPECT_EQ(run("pxmprobe", {"read", "debug", "ctrl"}, &out), 0);
        // The read prints its result, the length, the iterator and then the text. The result and
        // the length both equal the size of the ctrl file.
        EXPECT_EQ(out, std::to_string(c.after.size()) + "\nlen " + std::to_string(c.after.size()) +
                           "\niterator -1\n" + c.after);
    }
}

TEST_F(Pxm, RefusedRequests)
{
    ASSERT_NO_FATAL_FAILURE(start_with_common());
    struct refusal {
        std::vector<std::string> args;
        const char *result;
        const char *log;        /* the module's line for it, if any */
        const char *probe;      /* nullptr: both */
    };
    // The results are negated Linux error numbers, such as -38 for ENOSYS, -25 for ENOTTY and -29
    // for ESPIPE. The length 65537 is one more than the largest buffer accepted.
    const refusal cases[] = {
        {{"module", "3"}, "-38", nullptr, nullptr},
        {{"module", "20"}, "-22", "Invalid module given for pxm configuration.", nullptr},
        {{"module", "1", "--version", "2"}, "-22", "Version mismatch in pxm configuration, expected: 1, found: 2.",
         nullptr},
        {{"read", "debug", "ctrl", "--version", "2"}, "-22",
         "Version mismatch in pxm proc configuration, expected: 1, found: 2.", nullptr},
        {{"read", "debug", "ctrl", "--len", "65537"}, "-22",
         "CRITICAL. Exceeded max buffer size for ztcproc ioctl call, max size: 65536, found: 65537.", nullptr},
        /* Too long is refused before the control is looked up. */
        {{"read", "nothere", "ctrl", "--len", "65537"}, "-22",
         "CRITICAL. Exceeded max buffer size for ztcproc ioctl call, max size: 65536, found: 65537.", nullptr},
        {{"read", "nothere", "ctrl"}, "-2", nullptr, nullptr},
        {{"read", "debug", "nothere"}, "-2", nullptr, nullptr},
        {{"raw", "0x5699"}, "-25", nullptr, nullptr},
        /* Each entry serves its own build's numbers only; events are 64-bit. */
        {{"raw", "0xC1395600"}, "-25", nullptr, "pxmprobe"},
        {{"raw", "0xC0105600"}, "-25", nullptr, "pxmprobe"},
        {{"raw", "0xC1415600"}, "-25", nullptr, "pxmprobe32"},
        {{"raw", "0xC0185600"}, "-25", nullptr, "pxmprobe32"},
        {{"raw", "0x5600"}, "-25", nullptr, "pxmprobe32"},
        {{"raw", "0x80205600"}, "-25", nullptr, "pxmprobe32"},
        {{"node", "/dev/ztc-pxm", "read", "4"}, "-22", nullptr, nullptr},
        {{"node", "/dev/ztc-pxm", "write", "00"}, "-22", nullptr, nullptr},
        {{"node", "/dev/ztc-pxm", "lseek", "0"}, "-29", nullptr, nullptr},
    };
    for (const char *probe : {"pxmprobe", "pxmprobe32"})
        for (const refusal &c : cases) {
            // The names are compared as strings, since equal literals need not share an address. A
            // case without a probe runs under both.
            if (c.probe && strcmp(c.probe, probe) != 0)
                continue;
            std::string what = probe;
            for (const std::string &a : c.args)
                what += " " + a;
            SCOPED_TRACE(what);
            size_t before = dmesg().size();
            std::string out;
            EXPECT_EQ(run(probe, c.args, &out), 1);
            std::vector<std::string> lines = split_lines(out);
            // Fatal, because indexing an empty list on the next line would be undefined.
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines[0], c.result);
            // Cases without a log text check only the result; they do not demand that the log
            // stays silent.
            if (c.log) {
                EXPECT_TRUE(ends_with_line(lines_since(dmesg(), before), c.log)) << "no line ending " << c.log;
            }
        }
    /* The host serves on. */
    std::string out;
    EXPECT_EQ(run("pxmprobe", {"read", "debug", "ctrl"}, &out), 0);
    // This is the untouched starting state, 30 + 102 + 50 = 182 bytes, so none of the refused
    // requests changed a setting.
    EXPECT_EQ(out, "182\nlen 182\niterator -1\n" + std::string(ctrl_head) + ctrl_rows + ctrl_row);
}

TEST_F(Pxm, BadAddressesAreLogged)
{
    ASSERT_NO_FATAL_FAILURE(start_with_common());
    struct bad_case {
        const char *probe;
        const char *what;
        const char *log;
    };
    // For a bad header the two builds log different messages; for a bad data buffer they log the
    // same one. The 182 bytes there are the full default ctrl text.
    const bad_case cases[] = {
        {"pxmprobe", "header", "Invalid user buffer provided for pxm configuration."},
        {"pxmprobe32", "header", "Error: Copy from user failed for pxm proc configuration."},
        {"pxmprobe", "buffer", "Error: Copy to user failed, trying to copy 182 bytes."},
        {"pxmprobe32", "buffer", "Error: Copy to user failed, trying to copy 182 bytes."},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(std::string(c.probe) + " badaddr " + c.what);
        size_t before = dmesg().size();
        std::string out;
        EXPECT_EQ(run(c.probe, {"badaddr", c.what}, &out), 1);
        // -14 is EFAULT, reported to the caller in addition to the log line.
        EXPECT_EQ(split_lines(out).at(0), "-14");
        std::vector<std::string> added = lines_since(dmesg(), before);
        EXPECT_TRUE(ends_with_line(added, c.log)) << "no line ending " << c.log;
        // Exactly one new line, so a failure must not be logged a second time on its way out.
        EXPECT_EQ(added.size(), 1u);
    }
}

TEST_F(Pxm, EventsReachEveryRegisteredListenerOnce)
{
    ASSERT_NO_FATAL_FAILURE(start_with_common());
    probe_proc full = spawn("pxmprobe", {"listen", "2"});
    // A buffer of 4 bytes is shorter than "hello", which shows what becomes of an event that does
    // not fit.
    probe_proc cut = spawn("pxmprobe", {"listen", "2", "--buf", "4"});
    track(full);
    track(cut);
    // Both must have printed "registered" before the put. An event sent earlier would pass them
    // by, as it does the late listener below, and they would wait for a second one that does not
    // come.
    ASSERT_TRUE(wait_lines(full, 1));
    ASSERT_TRUE(wait_lines(cut, 1));
    std::string out;
    EXPECT_EQ(run("pxmprobe", {"put", "7", "1", "hello"}, &out), 0);
    EXPECT_EQ(out, "0\n");

    /* Registered after the put: it has nothing to get. */
    probe_proc late = spawn("pxmprobe", {"listen", "1"});
    track(late);
    ASSERT_TRUE(wait_lines(late, 1));
    // Proving that nothing arrives takes a wait: for a full second the late listener must add no
    // output.
    usleep(1000000);
    EXPECT_EQ(read_file(late.out), "registered\n");
    // With WNOHANG, 0 means that the child is still running. It is not reaped here, so the later
    // wait can still collect it.
    EXPECT_EQ(waitpid(late.pid, nullptr, WNOHANG), 0) << "the late listener did not wait";

    /* Not a writer's file. */
    EXPECT_EQ(run("pxmprobe", {"put", "9", "9", "nope", "--rdonly"}, &out), 1);
    EXPECT_EQ(out, "-1\n");
    /* An empty event is one too. */
    EXPECT_EQ(run("pxmprobe", {"put", "8", "2", ""}, &out), 0);
    EXPECT_EQ(out, "0\n");

    /* Each got hello once, then the empty one; nobody the refused one. */
    EXPECT_EQ(wait(full, &out), 0);
    EXPECT_EQ(out, "registered\n0 type 7 subtype 1 length 5 hello\n0 type 8 subtype 2 length 0 \n");
    EXPECT_EQ(wait(cut, &out), 0);
    // The cut listener reports length 4 and "hell". Its next get returns the following event, so
    // the missing "o" is dropped rather than delivered later.
    EXPECT_EQ(out, "registered\n0 type 7 subtype 1 length 4 hell\n0 type 8 subtype 2 length 0 \n");
    EXPECT_EQ(wait(late, &out), 0);
    EXPECT_EQ(out, "registered\n0 type 8 subtype 2 length 0 \n");
}

TEST_F(Pxm, KilledListenerLeavesACleanHost)
{
    ASSERT_NO_FATAL_FAILURE(start_with_common());
    probe_proc dead = spawn("pxmprobe", {"listen", "1"});
    probe_proc alive = spawn("pxmprobe", {"listen", "1"});
    track(dead);
    track(alive);
    // The kill has to strike while the listener is inside its get, so waiting for its first line
    // would not be enough. The surviving listener only needs to be registered.
    ASSERT_TRUE(wait_blocked(dead, 1));
    ASSERT_TRUE(wait_lines(alive, 1));
    kill(dead.pid, SIGKILL);
    // The wait helper gives -1 here because the process died from a signal and has no exit status.
    EXPECT_EQ(wait(dead), -1);

    std::string out;
    // This put meets a registration whose process is gone; it must still succeed and reach the
    // survivor.
    EXPECT_EQ(run("pxmprobe", {"put", "7", "1", "hello"}, &out), 0);
    EXPECT_EQ(out, "0\n");
    EXPECT_EQ(wait(alive, &out), 0);
    EXPECT_EQ(out, "registered\n0 type 7 subtype 1 length 5 hello\n");

    // The log is read only after the host has ended, so that trouble during shutdown is seen too.
    vm_result r = vm({"stop"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(host_alive());
    std::string log = read_file(run_ + "/vmhost.log");
    for (const char *mark : {"Sanitizer", "runtime error:", "PANIC", "BUG:"})
        EXPECT_EQ(log.find(mark), std::string::npos) << log;
}

TEST_F(Pxm, StackReloadEndsAWaitingGet)
{
    ASSERT_NO_FATAL_FAILURE(start_with_common());
    int go[2];
    // The pipe holds the first listener between its two gets: it goes on only when the newline is
    // written to go[1]. Close-on-exec keeps the spawned programs from inheriting stray ends.
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    probe_proc l = spawn("pxmprobe", {"listen", "2", "--keep-going"}, go[0]);
    // The child has its own copy of the read end, so the test's copy can go at once.
    close(go[0]);
    track(l);
    /* This one calls again at once, racing the node's removal. */
    int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_in, 0);
    probe_proc eager = spawn("pxmprobe", {"listen", "2", "--keep-going"}, null_in);
    close(null_in);
    track(eager);
    // Both listeners must be inside a get before the reload, because the interruption of a waiting
    // call is what the first -4 stands for.
    ASSERT_TRUE(wait_blocked(l, 1));
    ASSERT_TRUE(wait_blocked(eager, 1));
    vm_result r = vm({"write", "/proc/ztccommon", "d\n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(wait_lines(l, 2));
    // -4 is EINTR. There must be just these two lines, which shows that the listener is held at
    // the pipe and has not called again.
    EXPECT_EQ(read_file(l.out), "registered\n-4\n");
    std::string eager_out;
    EXPECT_EQ(wait(eager, &eager_out), 1);
    // -19 is ENODEV: the second call, on a file opened before the reload, is refused rather than
    // served by the new device.
    EXPECT_EQ(eager_out, "registered\n-4\n-19\n");

    /* The new device serves; the old file is not its file. */
    EXPECT_EQ(cat("ztccommon"), "Type: Module\nd\n-------\nztcdebug\n");
    std::string out;
    // Opens the device anew and gets an answer, so the reload has finished before the held
    // listener is let go.
    EXPECT_EQ(run("pxmprobe", {"dir"}, &out), 0);
    EXPECT_EQ(out, "0\nlen 6\niterator -1\ndebug\n");
    // Releases the held listener. By now the new device is in place, yet its old file must still
    // give -19, the same as for the eager one.
    EXPECT_EQ(write(go[1], "\n", 1), 1);
    close(go[1]);
    EXPECT_EQ(wait(l, &out), 1);
    EXPECT_EQ(out, "registered\n-4\n-19\n");
}
