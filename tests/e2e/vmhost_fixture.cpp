/*
 * Drives one vmhost process per test from the outside, through child programs and their output.
 * Commands go through vm(), which prefixes the run directory and hands over to vm_raw() to spawn,
 * wait and collect the result. ProbeTest adds separate probe programs, which find the same host
 * through the environment and can run in the background. Whether the host lives is read from a
 * lock on its pid file rather than from a process handle. The temporary folder holds every file
 * involved, so teardown ends the processes first and removes the folder last.
 */
#include "vmhost_fixture.h"

#include "test_util.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

extern char **environ;

int vm_result::error() const
{
    // The opening bracket is part of the match: "error -22 (EINVAL)" gives -22, while "failed with
    // error -22." gives 0.
    std::smatch m;
    static const std::regex re("error (-?[0-9]+) \\(");
    return std::regex_search(err, m, re) ? std::stoi(m[1]) : 0;
}

void VmHostTest::SetUp()
{
    tmp_ = ztc_make_temp_dir("e2e");
    run_ = tmp_ + "/run";
}

void VmHostTest::TearDown()
{
    // A test may already have stopped the host, so stop is sent only to a live one. The folder
    // goes last because host_alive() and kill_host() both need the pid file in it.
    if (host_alive()) {
        vm_result r = vm({"stop"});
        EXPECT_EQ(r.status, 0) << "stop at teardown: " << r.err;
        if (host_alive())
            kill_host();
    }
    ztc_remove_tree(tmp_);
}

vm_result VmHostTest::vm_raw(const std::vector<std::string> &args)
{
    // Static, so the numbering runs on across tests and no two commands share an output file.
    static int seq;
    std::string bin = ztc_build_dir() + "/bin/vmhost";
    std::string out = tmp_ + "/out." + std::to_string(++seq);
    std::string err = tmp_ + "/err." + std::to_string(seq);
    // argv only borrows the strings' storage; args outlives the spawn, so the pointers stay valid.
    // The array must end in a null pointer.
    std::vector<char *> argv{const_cast<char *>("vmhost")};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Output goes to files, not pipes: nobody reads while the loop below waits, and a full pipe
    // would block the child.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    vm_result r{-1, "", ""};
    if (rc != 0) {
        ADD_FAILURE() << "cannot run " << bin << ": " << strerror(rc);
        return r;
    }
    /* A wedged host must fail the test, not hang it. The bound is long:
     * a load that mounts a zone and reads its map back can take minutes
     * under the sanitizers on a loaded machine. */
    int status = 0;
    pid_t got = 0;
    for (int ms = 0; got == 0; ms += 5) {
        got = waitpid(pid, &status, WNOHANG);
        if (got < 0 && errno == EINTR)
            got = 0;
        // ms grows in steps of 5 and so hits 600000 exactly once, giving one failure report. The
        // loop then goes on, so that the killed child is still reaped. Sleeps only are counted, so
        // real time runs somewhat longer.
        if (got == 0 && ms == 600000) {
            std::string cmd;
            for (const std::string &a : args)
                cmd += " " + a;
            ADD_FAILURE() << "vmhost" << cmd << ": still running after 600 s";
            kill(pid, SIGKILL);
        }
        if (got == 0)
            usleep(5000);
    }
    // A child ended by a signal, including the SIGKILL above, has no exit code and reports -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    /* Cases that poll the host run thousands of commands: keeping every
     * output until teardown filled the disk. */
    unlink(out.c_str());
    unlink(err.c_str());
    return r;
}

vm_result VmHostTest::vm(const std::vector<std::string> &args)
{
    // The --dir option has to come before the command word.
    std::vector<std::string> all{"--dir", run_};
    all.insert(all.end(), args.begin(), args.end());
    return vm_raw(all);
}

void VmHostTest::start_host()
{
    vm_result r = vm({"start"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(host_alive());
}

void VmHostTest::load_module(const std::string &module, const std::vector<std::string> &params)
{
    std::vector<std::string> args{"load", module};
    args.insert(args.end(), params.begin(), params.end());
    vm_result r = vm(args);
    ASSERT_EQ(r.status, 0) << r.err;
}

void VmHostTest::mkcard(const std::string &name, const std::vector<std::string> &opts)
{
    std::vector<std::string> args{"mkcard", card(name)};
    args.insert(args.end(), opts.begin(), opts.end());
    // vm_raw, because the card is named by its own path and the command gets no run directory.
    vm_result r = vm_raw(args);
    ASSERT_EQ(r.status, 0) << r.err;
}

void VmHostTest::start_with_common()
{
    // A fatal assertion leaves only the function it is in; this wrapper makes a failed start end
    // this one too.
    ASSERT_NO_FATAL_FAILURE(start_host());
    vm_result r = vm({"load", "ztccommon", "mod_list=d"});
    ASSERT_EQ(r.status, 0) << r.err;
}

std::vector<std::string> VmHostTest::dmesg()
{
    vm_result r = vm({"dmesg"});
    // EXPECT, since ASSERT cannot be used in a function that returns a value; after a failure the
    // caller still gets whatever was printed.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

std::string VmHostTest::cat(const std::string &entry)
{
    vm_result r = vm({"cat", "/proc/" + entry});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

std::string VmHostTest::read_file(const std::string &path)
{
    // A file that cannot be opened reads as an empty string, with no failure raised.
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool VmHostTest::host_alive()
{
    int fd = open((run_ + "/pid").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A refused shared lock means another process holds the file exclusively, which is taken as
    // the running host. Existence of the file alone is not enough, as it can outlast its process.
    // Closing the descriptor gives up a lock this check did obtain.
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0;
    close(fd);
    return held;
}

void VmHostTest::kill_host()
{
    int fd = open((run_ + "/pid").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char buf[32] = {};
    ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
    // Zero or a negative pid must not reach kill(), which would then signal a whole process group
    // or more. The zeroed buffer, read one byte short, keeps atoi() within a terminated string.
    pid_t pid = n > 0 ? (pid_t)atoi(buf) : 0;
    if (pid > 0)
        kill(pid, SIGKILL);
    /* The lock goes with the process. */
    for (int i = 0; i < 1000 && flock(fd, LOCK_SH | LOCK_NB) != 0; i++)
        usleep(10000);
    // The wait above is bounded at 1000 tries of 10 ms, about 10 seconds.
    close(fd);
}

::testing::AssertionResult lines_in_order(const std::vector<std::string> &lines,
                                          const std::vector<std::string> &texts)
{
    size_t at = 0;
    for (const std::string &t : texts) {
        while (at < lines.size() && lines[at].find(t) == std::string::npos)
            at++;
        if (at == lines.size()) {
            std::string all;
            for (const std::string &l : lines)
                all += "\n  " + l;
            return ::testing::AssertionFailure() << "no line \"" << t << "\" in order in:" << all;
        }
        // Steps past the matched line so the next text needs a later one: lines a, b, c satisfy
        // {a, c}, but not {c, a} or {a, a}.
        at++;
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::string> lines_since(const std::vector<std::string> &lines, size_t from)
{
    // Callers take dmesg().size() as a mark before an action and pass it here afterwards. A mark
    // at or past the end gives an empty list.
    return from >= lines.size() ? std::vector<std::string>{}
                                : std::vector<std::string>(lines.begin() + (long)from, lines.end());
}

bool any_line_has(const std::vector<std::string> &lines, const std::string &text)
{
    for (const std::string &l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

std::vector<std::string> split_lines(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    // A final newline adds no empty element, but blank lines inside are kept: "a\n\nb\n" gives
    // "a", "", "b".
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

std::string label_value(const std::string &text, const std::string &label)
{
    for (const std::string &l : split_lines(text)) {
        // The label may stand anywhere in the line, so a longer label containing it matches as
        // well. A line with the label but no "= " after it is passed over and the search goes on.
        size_t p = l.find(label);
        if (p == std::string::npos)
            continue;
        size_t eq = l.find("= ", p);
        if (eq == std::string::npos)
            continue;
        std::string v = l.substr(eq + 2);
        while (!v.empty() && v.back() == ' ')
            v.pop_back();
        return v;
    }
    return "<none>";
}

void ProbeTest::SetUp()
{
    // The base class must run first, as it sets run_. Children inherit the variable through
    // environ, and the overwrite flag replaces the previous test's folder.
    VmHostTest::SetUp();
    /* The probes find the host as vmhost does. */
    setenv("VMHOST_DIR", run_.c_str(), 1);
}

void ProbeTest::TearDown()
{
    /* A probe left behind by a failed assertion must not outlive us. */
    for (probe_proc *p : live_)
        if (p->pid > 0) {
            // Killed and reaped before the base teardown, so no probe is still using the host or
            // the folder when they go.
            kill(p->pid, SIGKILL);
            waitpid(p->pid, nullptr, 0);
            p->pid = -1;
        }
    live_.clear();
    VmHostTest::TearDown();
}

// Returns at once with the probe running. Only stdout is captured; stderr stays the test's own.
// track() stores an address, so it is left to the caller, whose variable must stay in place until
// wait() or teardown.
probe_proc ProbeTest::spawn(const std::string &probe, const std::vector<std::string> &args, int stdin_fd)
{
    static int seq;
    probe_proc p;
    p.out = tmp_ + "/probe." + std::to_string(++seq);
    std::string bin = ztc_build_dir() + "/bin/" + probe;
    std::vector<char *> argv{const_cast<char *>(probe.c_str())};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&p.pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc) {
        ADD_FAILURE() << "cannot run " << bin << ": " << strerror(rc);
        p.pid = -1;
    }
    return p;
}

int ProbeTest::wait(probe_proc &p, std::string *out)
{
    int status = 0;
    pid_t got = 0;
    // A probe that failed to spawn has pid -1, so the loop is skipped and the result is -1.
    for (int ms = 0; p.pid > 0 && got == 0; ms += 2) {
        got = waitpid(p.pid, &status, WNOHANG);
        /* Against a hang: a type-5 mount under the sanitizers can take minutes. */
        if (got == 0 && ms >= 900000) {
            ADD_FAILURE() << "probe still running after 900 s";
            kill(p.pid, SIGKILL);
        }
        if (got == 0)
            usleep(2000);
    }
    // Marks the probe as finished: a second wait() returns -1 at once instead of waiting on a pid
    // the system may have reused.
    p.pid = -1;
    /* Reaped: the tear-down must not look at it once its scope is gone. */
    live_.erase(std::remove(live_.begin(), live_.end(), &p), live_.end());
    if (out)
        *out = read_file(p.out);
    return got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ProbeTest::wait(probe_proc &p, std::vector<std::string> *lines)
{
    std::string out;
    int rc = wait(p, &out);
    if (lines)
        *lines = split_lines(out);
    return rc;
}

int ProbeTest::run(const std::string &probe, const std::vector<std::string> &args, std::string *out)
{
    // Needs no track(), because wait() returns only when the probe has ended.
    probe_proc p = spawn(probe, args);
    return wait(p, out);
}

int ProbeTest::run(const std::string &probe, const std::vector<std::string> &args, std::vector<std::string> *lines)
{
    probe_proc p = spawn(probe, args);
    return wait(p, lines);
}

long ProbeTest::regwrite(const std::string &ctrl, const std::string &file, const std::string &text)
{
    std::vector<std::string> lines;
    run("pxmprobe", {"write", ctrl, file, text}, &lines);
    // The result is the first printed line; the probe's exit status is not looked at.
    return lines.empty() ? -9999 : std::stol(lines[0]);
}

std::string ProbeTest::regfile(const std::string &ctrl, const std::string &file)
{
    std::string out;
    if (run("pxmprobe", {"read", ctrl, file}, &out) != 0)
        return "<failed: " + out + ">";
    // Moves p past three newlines. For "0\nlen 1\niterator -1\n5" it goes 2, 8, 20, leaving "5".
    size_t p = 0;
    for (int i = 0; i < 3 && p != std::string::npos; i++)
        p = out.find('\n', p) + 1;
    return out.substr(p);
}

std::string ProbeTest::regfile_all(const std::string &ctrl, const std::string &file)
{
    std::string all;
    long long it = 0;
    // Each answer names the iterator to ask for next: starting at 0, an answer of 5 leads to a
    // read at 5, and -1 ends it. The cap of 256 reads bounds the loop.
    for (int n = 0; n < 256; n++) {
        std::string out;
        if (run("pxmprobe", {"read", ctrl, file, "--iterator", std::to_string(it)}, &out) != 0) {
            ADD_FAILURE() << "read " << ctrl << "/" << file << ": " << out;
            return all;
        }
        long long rc = 0, len = 0, next = -1;
        size_t body = 0;
        for (int i = 0; i < 3 && body != std::string::npos; i++)
            body = out.find('\n', body) + 1;
        // If the third newline is missing, find() gives npos and adding 1 wraps to 0, which the
        // !body test catches.
        if (sscanf(out.c_str(), "%lld\nlen %lld\niterator %lld", &rc, &len, &next) != 3 || rc < 0 || !body) {
            ADD_FAILURE() << "read " << ctrl << "/" << file << ": " << out;
            return all;
        }
        all += out.substr(body);
        // Tested after the append, so the last answer's text is included. An iterator that does
        // not advance also ends the loop, or the same item would be read again.
        if (next < 0 || next <= it)
            break;
        it = next;
    }
    return all;
}

std::vector<std::string> ProbeTest::node(const std::string &probe, const std::vector<std::string> &args, int *status)
{
    std::vector<std::string> lines;
    int st = run(probe, args, &lines);
    if (status)
        *status = st;
    return lines;
}

std::string ProbeTest::write_tmp(const std::string &name, const std::string &bytes)
{
    std::string path = tmp_ + "/" + name;
    // The unnamed stream closes at the end of this statement, so the bytes are in the file before
    // a probe opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

long ProbeTest::modreq(const std::string &id, const std::string &hex, std::string *out)
{
    std::string bytes;
    // Two digits make one byte: "0a1b" gives 0x0a, 0x1b. An odd last digit is dropped, so "abc"
    // gives only 0xab.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
    const std::string f = write_tmp("req.bin", bytes);
    std::vector<std::string> l = node("pxmprobe", {"modreq", id, "@" + f});
    if (l.empty())
        return -9999;
    // The second printed line is the record; *out becomes empty when only the result came back.
    if (out)
        *out = l.size() > 1 ? l[1] : "";
    return std::stol(l[0]);
}

void StoppedHostTest::TearDown()
{
    if (host_alive()) {
        EXPECT_EQ(vm({"stop"}).status, 0);
    }
    // Read after the stop, so that reports written at exit are in it, and before
    // ProbeTest::TearDown(), which deletes the folder with the log.
    std::string log = read_file(run_ + "/vmhost.log");
    for (const char *bad : {"runtime error:", "Sanitizer"})
        EXPECT_EQ(log.find(bad), std::string::npos) << log;
    ProbeTest::TearDown();
}
