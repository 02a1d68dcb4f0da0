/* vmhost: starts a host in the background and drives it over RUN/ctl. */
#include "ctl.h"

#include "frame/hw_folder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace vmhost;

namespace {

/* The internal verb the background host runs under. */
const char host_verb[] = "__host";

/* A host whose environment names an owner process (VMHOST_OWNER_PID) ends,
 * as at a power cut, once that process is gone: a test killed at its
 * timeout would otherwise leave its host running for ever. */
void watch_owner()
{
    // An unset variable, or text that doesn't start with a number, gives 0 and no watch. Values of
    // 1 and below are skipped too: to kill(), 0 and negative numbers mean process groups, and
    // process 1 does not go away.
    const char *o = getenv("VMHOST_OWNER_PID");
    const long owner = o ? strtol(o, nullptr, 10) : 0;
    if (owner <= 1)
        return;
    std::thread([owner] {
        for (;;) {
            sleep(1);
            // Signal 0 only asks whether the process exists. EPERM also means that it does, so
            // ESRCH alone counts as gone. An owner that has exited but is not yet reaped still
            // exists.
            if (kill((pid_t)owner, 0) != 0 && errno == ESRCH) {
                fprintf(stderr, "vmhost: owner process %ld is gone: the host ends\n", owner);
                // _exit runs no destructors or exit handlers, so no module or card is shut down in
                // order, and the pid file's lock goes with the process.
                _exit(3);
            }
        }
    }).detach();
}

// Exit status 2 marks a bad command line; failures while carrying out a verb exit with 1.
[[noreturn]] void usage()
{
    fprintf(stderr,
            "usage: vmhost [--dir RUN] VERB [ARG...]\n"
            "  mkcard DIR [--device ID] [--controllers N] [--part NAME] [--eb-per-schan N]\n"
            "         [--fpga VERSION] [--rtl REVISION] [--gwfrequency VALUE]\n"
            "         [--factory-bad CTRL/SLICE/CHAN/SCHAN/BLOCK]...\n"
            "  start [--dir RUN] [--speed N] [--card DIR]...\n"
            "  load MODULE [name=value ...]\n"
            "  unload MODULE\n"
            "  modules\n"
            "  disks\n"
            "  scsi PATH CDB-HEX [--in N | --data FILE]\n"
            "  io PATH [--rw read|write|randread|randwrite|randrw] [--rwmix PCT] [--bs BYTES]\n"
            "     [--offset BYTES] [--size BYTES] [--threads N] [--iodepth N] [--ios N | --time SEC]\n"
            "     [--seed S] [--verify] [--verify-log FILE] [--check-log FILE]\n"
            "  cat /proc/NAME\n"
            "  write /proc/NAME TEXT\n"
            "  dmesg\n"
            "  plug DIR\n"
            "  unplug SLOT\n"
            "  fault SLOT WHAT [ARG...] | fault SLOT WHAT off | fault SLOT list\n"
            "  reboot\n"
            "  powercut\n"
            "  stop\n");
    exit(2);
}

const char *errno_name(int err)
{
    // strerrorname_np takes the positive number and returns null for one it doesn't know.
    const char *n = strerrorname_np(err);
    return n ? n : "unknown";
}

// rc is a negative errno, as in the host's replies: -17 prints as "error -17 (EEXIST)".
[[noreturn]] void fail(const std::string &where, const std::string &what, int rc)
{
    fprintf(stderr, "vmhost: %s: %s: error %d (%s)\n", where.c_str(), what.c_str(), rc, errno_name(-rc));
    exit(1);
}

/* The whole file; false with errno set. */
bool read_file(const std::string &path, std::string *out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out->append(buf, n);
    bool ok = !ferror(f);
    fclose(f);
    // Set after fclose, which may change errno itself; the caller reports errno.
    if (!ok)
        errno = EIO;
    return ok;
}

[[noreturn]] void no_host(const std::string &run)
{
    fprintf(stderr, "vmhost: no host running in %s\n", run.c_str());
    exit(1);
}

std::string default_run()
{
    // An empty VMHOST_DIR counts as unset. The fallback carries the user id, so users on one
    // machine get different folders.
    const char *env = getenv("VMHOST_DIR");
    if (env && *env)
        return env;
    return "/tmp/vmhost-" + std::to_string(getuid());
}

void check_private_or_die(const std::string &run)
{
    std::string why;
    if (run_check_private(run, &why)) {
        fprintf(stderr, "vmhost: %s: %s\n", run.c_str(), why.c_str());
        exit(1);
    }
}

/* Connects to the host; -1 when none serves RUN. */
int connect_host(const std::string &run)
{
    std::string path = run_path(run, "ctl");
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The host's open_socket refuses a path of this length by the same test, so none can be
    // listening there. The test leaves room for the terminating zero copied below.
    if (path.size() >= sizeof(addr.sun_path))
        return -1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Tells a live host by its lock on the pid file, not by the file's presence: a host that died
// leaves the file behind but not the lock. The probe asks for a shared lock, so two clients
// probing at once don't take each other for a host.
bool host_alive(const std::string &run)
{
    int fd = open(run_path(run, "pid").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool locked = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    // Closing also drops the shared lock, if the probe got it.
    close(fd);
    return locked;
}

/* A sanitizer or the platform's fatal paths leave their mark in the log. */
bool log_shows_fault(const std::string &run, std::string *line)
{
    FILE *f = fopen(run_path(run, "vmhost.log").c_str(), "r");
    // A log that cannot be opened counts as showing no fault.
    if (!f)
        return false;
    static const char *const marks[] = {"Sanitizer", "runtime error:", "PANIC", "BUG:"};
    char buf[4096];
    bool found = false;
    while (!found && fgets(buf, sizeof(buf), f))
        for (const char *m : marks)
            if (strstr(buf, m)) {
                *line = buf;
                // The line goes into a one-line error message, so its newline is cut off.
                if (!line->empty() && line->back() == '\n')
                    line->pop_back();
                found = true;
                break;
            }
    fclose(f);
    return found;
}

/* The host may run elsewhere than the client's working folder. */
std::string absolute(const std::string &dir)
{
    // realpath needs the path to exist. A log file still to be written does not, so it falls
    // through to the join below: "out.log" in /work becomes "/work/out.log". An empty path comes
    // back unchanged.
    char real[PATH_MAX];
    if (realpath(dir.c_str(), real))
        return real;
    char cwd[PATH_MAX];
    if (dir.empty() || dir[0] == '/' || !getcwd(cwd, sizeof(cwd)))
        return dir;
    return std::string(cwd) + "/" + dir;
}

// Starts the host as a detached process and waits on a pipe until it reports ready or failed. The
// parent returns 0 only after the report "0"; every failure exits through fail or the privacy
// check.
int cmd_start(const std::string &run, unsigned speed, const std::vector<std::string> &cards)
{
    if (mkdir(run.c_str(), 0700) == 0) {
        /* The umask may have taken bits we need. */
        chmod(run.c_str(), 0700);
    } else if (errno != EEXIST) {
        fail("start " + run, "cannot create RUN", -errno);
    }
    // Needed for a folder that was already there, and done before anything in it is opened.
    check_private_or_die(run);
    // An early answer for the common case. Of two starts that both get past it, the exclusive lock
    // in lock_pid_file lets one through, and the other reports -EEXIST over the pipe.
    if (host_alive(run))
        fail("start " + run, "a host is already running", -EEXIST);

    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0)
        fail("start " + run, "cannot find own program", -errno);
    exe[n] = '\0';

    int ready[2];
    // Close-on-exec keeps both ends out of the new program; the child hands over the write end on
    // purpose, as descriptor 3.
    if (pipe2(ready, O_CLOEXEC) != 0)
        fail("start " + run, "cannot make pipe", -errno);
    std::string log = run_path(run, "vmhost.log");
    std::string speed_s = std::to_string(speed);
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0)
        fail("start " + run, "cannot fork", -errno);
    if (child == 0) {
        setsid();
        // The second fork leaves a host that leads no session and so cannot pick up a controlling
        // terminal. The process in between exits at once, so the parent has only that one to reap.
        pid_t host = fork();
        if (host != 0)
            _exit(host < 0 ? 1 : 0);
        int null_fd = open("/dev/null", O_RDONLY);
        /* Appending, so that the host can start its log afresh. */
        int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // From here the child reports trouble by exiting without a word: the pipe closes empty and
        // the parent says that the host died while starting.
        if (null_fd < 0 || log_fd < 0)
            _exit(127);
        dup2(null_fd, STDIN_FILENO);
        dup2(log_fd, STDOUT_FILENO);
        dup2(log_fd, STDERR_FILENO);
        // dup2 of a descriptor onto itself does nothing and would leave close-on-exec set, so that
        // case clears the flag by hand. A real dup2 gives a copy without the flag.
        if (ready[1] == 3)
            fcntl(3, F_SETFD, 0);
        else
            dup2(ready[1], 3);
        // Everything above the pipe goes, including whatever the caller of vmhost had open. A host
        // lives long, and an inherited pipe end would keep its reader from ever seeing the end of
        // file.
        close_range(4, ~0U, 0);
        // The order main expects: host_verb, RUN, speed, then the card folders in slot order. The
        // strings are borrowed from run, speed_s and cards, which outlive the exec.
        std::vector<const char *> argv = {"vmhost", host_verb, run.c_str(), speed_s.c_str()};
        for (const std::string &c : cards)
            argv.push_back(c.c_str());
        argv.push_back(nullptr);
        execv(exe, const_cast<char *const *>(argv.data()));
        // Reached only if execv fails. stderr is the log by now, so the reason ends up there.
        perror("vmhost: exec");
        _exit(127);
    }
    // While the parent held its own write end, the read loop below could not see the end of file.
    close(ready[1]);
    int status;
    // Reaps the process in between, not the host, which runs on.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
        ;

    std::string msg;
    char buf[512];
    struct pollfd p = {ready[0], POLLIN, 0};
    // Reads to the end of file, because a message may arrive in pieces. report_ready closes the
    // pipe after writing, so the end comes while the host goes on serving. The 60 s limit applies
    // to each wait, not to the whole start.
    for (;;) {
        int r = poll(&p, 1, 60000);
        if (r == 0)
            fail("start " + run, "host did not come up (see " + log + ")", -ETIMEDOUT);
        if (r < 0 && errno == EINTR)
            continue;
        ssize_t got = read(ready[0], buf, sizeof(buf));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        msg.append(buf, (size_t)got);
    }
    close(ready[0]);
    if (msg.empty())
        fail("start " + run, "host died while starting (see " + log + ")", -ECHILD);
    // The message is "0", or a negative errno, a space and the reason. atoi stops at the space:
    // "-17 a host is already running" gives -17, and the text after the first space goes to fail.
    int rc = atoi(msg.c_str());
    if (rc) {
        size_t sp = msg.find(' ');
        fail("start " + run, sp == std::string::npos ? "host failed" : msg.substr(sp + 1), rc);
    }
    return 0;
}

/* Makes a card folder; needs no host. */
int cmd_mkcard(const std::vector<std::string> &args)
{
    // The folder comes first and options follow in pairs, so a valid count is odd: "DIR --rtl 5"
    // makes three.
    if (args.empty() || args[0].empty() || args[0][0] == '-' || args.size() % 2 == 0)
        usage();
    const std::string where = "mkcard " + args[0];
    hw_mkcard_args mk;
    hw_mkcard_firmware fw;
    std::vector<hw_factory_bad> factory_bad;
    for (size_t k = 1; k < args.size(); k += 2) {
        const std::string &opt = args[k], &val = args[k + 1];
        // Each number's limit keeps it within the type it is cast to below: --device must fit 16
        // bits, the 32-bit default covers the others, and --controllers stops at 16.
        uint64_t max = opt == "--device"        ? 0xffff
                       : opt == "--controllers" ? 16
                       : opt == "--gwfrequency" ? UINT64_MAX
                                                : UINT32_MAX;
        char *end;
        errno = 0;
        unsigned long long v = strtoull(val.c_str(), &end, 0);
        // Worked out for every option, but looked at only after the two that take text, --part and
        // --factory-bad, have been dealt with.
        bool num_ok = !val.empty() && val[0] != '-' && !errno && !*end && v <= max;
        if (opt == "--part") {
            mk.part = val;
            continue;
        }
        if (opt == "--factory-bad") {
            hw_factory_bad b{};
            unsigned long long blk = 0;
            int used = 0;
            // %n stores how many characters were used and isn't counted in the result, so five
            // fields give 5. Comparing it with the length catches trailing text: "0/1/2/3/45x"
            // uses 10 of its 11 characters.
            if (sscanf(val.c_str(), "%u/%u/%u/%u/%llu%n", &b.ctrl, &b.slice, &b.chan, &b.schan, &blk, &used) != 5 ||
                used != (int)val.size() || val[0] == '-') {
                fprintf(stderr, "vmhost: %s: --factory-bad: bad place '%s' (CTRL/SLICE/CHAN/SCHAN/BLOCK)\n",
                        where.c_str(), val.c_str());
                exit(1);
            }
            b.block = blk;
            // Repeats add up here, while for the other options the last value given wins.
            factory_bad.push_back(b);
            continue;
        }
        // Unknown names must stop here, because the chain below takes whatever is left as
        // --eb-per-schan. A new numeric option needs a place both in this test and in that chain.
        if (opt != "--device" && opt != "--controllers" && opt != "--eb-per-schan" && opt != "--fpga" &&
            opt != "--rtl" && opt != "--gwfrequency")
            usage();
        if (!num_ok) {
            fprintf(stderr, "vmhost: %s: %s: bad number '%s'\n", where.c_str(), opt.c_str(), val.c_str());
            exit(1);
        }
        if (opt == "--device")
            mk.device = (uint16_t)v;
        else if (opt == "--controllers")
            mk.controllers = (unsigned)v;
        else if (opt == "--fpga")
            fw.fpga_version = (uint32_t)v;
        else if (opt == "--rtl")
            fw.rtl_revision = (uint32_t)v;
        else if (opt == "--gwfrequency")
            fw.gwfrequency = v;
        else
            mk.eb_per_schan = v;
    }
    std::string why;
    int rc = hw_mkcard(args[0], mk, &why, fw, factory_bad);
    if (rc)
        fail(where, why, rc);
    return 0;
}

/* One request and its reply; exits on any failure. */
std::string request(const std::string &run, const std::string &where, const std::vector<std::string> &req)
{
    int fd = connect_host(run);
    if (fd < 0)
        no_host(run);
    std::vector<std::string> rep;
    // A reply has exactly three strings: status, what and output. Anything else is reported as a
    // lost connection, with a pointer to the host's log.
    if (!ctl_send(fd, req) || !ctl_recv(fd, &rep) || rep.size() != 3)
        fail(where, "host closed the connection (see " + run_path(run, "vmhost.log") + ")", -ECONNRESET);
    close(fd);
    int rc = atoi(rep[0].c_str());
    // Any output that came with a failure is dropped here; cmd_io does its own exchange because it
    // must print it.
    if (rc)
        fail(where, rep[1], rc);
    return rep[2];
}

/* io: its report lines come with a failed job too. */
int cmd_io(const std::string &run, std::vector<std::string> args)
{
    // The caller must pass at least the path, since args[0] is read unchecked.
    const std::string where = "io " + args[0];
    // Makes the log paths absolute, as io_job demands. An option that ends the line without a
    // value is sent as it is, and the host refuses it. The path in args[0] is not touched.
    for (size_t k = 1; k + 1 < args.size(); k++)
        if (args[k] == "--verify-log" || args[k] == "--check-log")
            args[k + 1] = absolute(args[k + 1]);
    args.insert(args.begin(), "io");
    int fd = connect_host(run);
    if (fd < 0)
        no_host(run);
    std::vector<std::string> rep;
    if (!ctl_send(fd, args) || !ctl_recv(fd, &rep) || rep.size() != 3)
        fail(where, "host closed the connection (see " + run_path(run, "vmhost.log") + ")", -ECONNRESET);
    close(fd);
    // Printed and flushed before the status is looked at: fail does not return, and its message
    // should follow the report.
    fwrite(rep[2].data(), 1, rep[2].size(), stdout);
    fflush(stdout);
    int rc = atoi(rep[0].c_str());
    if (rc)
        fail(where, rep[1], rc);
    return 0;
}

/* stop, reboot and powercut: each ends the host, and returns once it is gone. */
int cmd_end(const std::string &run, const std::string &verb)
{
    /* Opened before the stop: the host removes the file, and its lock goes
     * only when the process is gone. */
    int pid_fd = open(run_path(run, "pid").c_str(), O_RDONLY | O_CLOEXEC);
    int fd = connect_host(run);
    if (fd < 0)
        no_host(run);
    std::vector<std::string> rep;
    // A missing reply isn't reported yet. The host may be on its way out all the same, so the wait
    // for its lock comes first.
    bool replied = ctl_send(fd, {verb}) && ctl_recv(fd, &rep) && rep.size() == 3;
    close(fd);
    if (pid_fd >= 0) {
        /* 60 s of real time is far more than any clean exit takes. */
        bool gone = false;
        // 6000 tries, 10 ms apart, make the 60 s. The shared lock is granted once the host's
        // exclusive one is gone, even though the file has been unlinked, because pid_fd still
        // refers to it.
        for (int i = 0; i < 6000 && !gone; i++) {
            gone = flock(pid_fd, LOCK_SH | LOCK_NB) == 0;
            if (!gone)
                usleep(10000);
        }
        close(pid_fd);
        if (!gone)
            fail(verb, "host still running after " + verb, -ETIMEDOUT);
    }
    std::string log = run_path(run, "vmhost.log");
    if (!replied)
        fail(verb, "host ended without a reply (see " + log + ")", -ECONNRESET);
    int rc = atoi(rep[0].c_str());
    if (rc)
        fail(verb, rep[1], rc);
    std::string line;
    // Checked last, when the process is normally gone and its log complete. Each host empties the
    // log once it holds the pid lock, so a mark found here is not left over from an earlier host.
    if (log_shows_fault(run, &line))
        fail(verb, "unclean exit (" + log + ": " + line + ")", -EIO);
    return 0;
}

} // namespace

// Plays two parts: started by cmd_start with host_verb it becomes the host, otherwise it is the
// client, which carries out one verb and exits.
int main(int argc, char **argv)
{
    // Writing to a connection the host has closed then fails with an error that can be reported,
    // instead of killing the client without a message.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 3 && args[0] == host_verb) {
        unsigned long speed = strtoul(args[2].c_str(), nullptr, 10);
        // Begun before host_main, so an owner that dies while the cards are being plugged in is
        // noticed too.
        watch_owner();
        // Descriptor 3 is the pipe's write end that cmd_start put there. The call returns when the
        // host has stopped, and its result becomes the exit status.
        return host_main(args[1], (unsigned)speed, 3, std::vector<std::string>(args.begin() + 3, args.end()));
    }

    std::string run;
    size_t i = 0;
    // If --dir is repeated the last one counts; start also accepts it after the verb.
    while (i < args.size() && args[i] == "--dir") {
        if (i + 1 >= args.size())
            usage();
        run = args[i + 1];
        i += 2;
    }
    if (i >= args.size())
        usage();
    std::string verb = args[i++];
    std::vector<std::string> rest(args.begin() + (long)i, args.end());

    // Handled before RUN is settled, as it uses neither the folder nor a host.
    if (verb == "mkcard")
        return cmd_mkcard(rest);

    if (verb == "start") {
        unsigned speed = 1;
        std::vector<std::string> cards;
        for (size_t k = 0; k < rest.size(); k += 2) {
            if (k + 1 >= rest.size())
                usage();
            if (rest[k] == "--dir") {
                run = rest[k + 1];
            } else if (rest[k] == "--speed") {
                char *end;
                errno = 0;
                unsigned long v = strtoul(rest[k + 1].c_str(), &end, 10);
                // The limits are 1 to 1000000. An empty value parses as 0 and is refused with it,
                // and the sign test stops "-1" from wrapping to a huge number.
                if (errno || *end || v == 0 || v > 1000000 || rest[k + 1][0] == '-')
                    usage();
                speed = (unsigned)v;
            } else if (rest[k] == "--card") {
                cards.push_back(absolute(rest[k + 1]));
            } else {
                usage();
            }
        }
        if (run.empty())
            run = default_run();
        return cmd_start(run, speed, cards);
    }

    if (run.empty())
        run = default_run();
    struct stat st;
    // Without the folder there can be no host, and only start creates it. lstat does not follow a
    // link, so a dangling one still goes on to the check below.
    if (lstat(run.c_str(), &st) != 0)
        no_host(run);
    // Comes before any connection, so no request is sent through a folder that fails the check.
    check_private_or_die(run);

    if (verb == "load" && !rest.empty()) {
        std::vector<std::string> req{"load"};
        req.insert(req.end(), rest.begin(), rest.end());
        request(run, "load " + rest[0], req);
    } else if (verb == "unload" && rest.size() == 1) {
        request(run, "unload " + rest[0], {"unload", rest[0]});
    } else if (verb == "modules" && rest.empty()) {
        fputs(request(run, "modules", {"modules"}).c_str(), stdout);
    } else if (verb == "disks" && rest.empty()) {
        fputs(request(run, "disks", {"disks"}).c_str(), stdout);
    } else if (verb == "scsi" && (rest.size() == 2 || rest.size() == 4)) {
        // An empty in_len tells the host that no data-in was asked for, so "--in 0", sent as "0",
        // is a different request. Data stays empty unless --data is given.
        std::string in_len, data;
        if (rest.size() == 4 && rest[2] == "--in") {
            char *end;
            errno = 0;
            unsigned long v = strtoul(rest[3].c_str(), &end, 10);
            if (rest[3].empty() || rest[3][0] == '-' || *end || errno || v > 0xffffffffUL)
                usage();
            in_len = std::to_string(v);
        } else if (rest.size() == 4 && rest[2] == "--data") {
            if (!read_file(rest[3], &data))
                fail("scsi " + rest[0], "cannot read " + rest[3], -errno);
        } else if (rest.size() == 4) {
            usage();
        }
        std::string out = request(run, "scsi " + rest[0], {"scsi", rest[0], rest[1], in_len, data});
        // Written by length, because the data may contain zero bytes, at which fputs would stop.
        fwrite(out.data(), 1, out.size(), stdout);
    } else if (verb == "io" && !rest.empty()) {
        return cmd_io(run, rest);
    } else if (verb == "cat" && rest.size() == 1) {
        std::string out = request(run, "cat " + rest[0], {"cat", rest[0]});
        fwrite(out.data(), 1, out.size(), stdout);
    } else if (verb == "write" && rest.size() == 2) {
        request(run, "write " + rest[0], {"write", rest[0], rest[1]});
    } else if (verb == "dmesg" && rest.empty()) {
        std::string out = request(run, "dmesg", {"dmesg"});
        fwrite(out.data(), 1, out.size(), stdout);
    } else if (verb == "plug" && rest.size() == 1) {
        // The host opens the card folder itself, so the path must not depend on the client's
        // working folder.
        fputs(request(run, "plug " + rest[0], {"plug", absolute(rest[0])}).c_str(), stdout);
    } else if (verb == "unplug" && rest.size() == 1) {
        request(run, "unplug " + rest[0], {"unplug", rest[0]});
    } else if (verb == "fault" && rest.size() >= 2) {
        std::vector<std::string> req{"fault"};
        // Passed on as typed: the host checks the slot and tells "list" from the other forms.
        req.insert(req.end(), rest.begin(), rest.end());
        fputs(request(run, "fault " + rest[0] + " " + rest[1], req).c_str(), stdout);
    } else if ((verb == "stop" || verb == "reboot" || verb == "powercut") && rest.empty()) {
        return cmd_end(run, verb);
    } else {
        usage();
    }
    return 0;
}
