/* The host process: holds RUN (locked pid file, control socket, kernel log)
 * and serves each control connection on a thread of its own. */
#include "ctl.h"
#include "storage.h"

#include "frame/hw_folder.h"
#include "frame/hw_log.h"

#include "bus/plat_bus.h"
#include "kplat/host.h"
#include "kplat/reboot.h"
#include "kplat/sched.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace vmhost {
namespace {

struct conn {
    int fd;
    std::thread thread;
    std::atomic<bool> done{false};
};

/* The cards' list lock, knowing its holder: a power cut the model raises
 * waits for another thread's verb to let go, not for its own. */
class cards_lock {
public:
    void lock()
    {
        m_.lock();
        owner_.store(std::this_thread::get_id());
    }
    bool try_lock_for(std::chrono::milliseconds d)
    {
        if (!m_.try_lock_for(d))
            return false;
        owner_.store(std::this_thread::get_id());
        return true;
    }
    void unlock()
    {
        owner_.store(std::thread::id());
        m_.unlock();
    }
    bool held_here() const { return owner_.load() == std::this_thread::get_id(); }

private:
    std::timed_mutex m_;
    std::atomic<std::thread::id> owner_{};
};

struct host_state {
    std::string run;
    int listen_fd = -1;
    int wake_pipe[2] = {-1, -1};        /* a stop tells the accept loop */
    std::mutex serial;                  /* load, unload, plug, unplug and the ends */
    bool stopping = false;              /* under serial */
    cards_lock cards;                   /* the slots' cards live while it is held */
    int stop_rc = 0;
    std::mutex conns_mutex;
    std::list<conn> conns;
};

struct reply {
    int status = 0;
    std::string what;
    std::string out;
};

std::string module_dir_beside_exe()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return "lib";
    buf[n] = '\0';
    std::string exe(buf);
    std::string bin = exe.substr(0, exe.rfind('/'));
    std::string dir = bin + "/../lib";
    char real[PATH_MAX];
    return realpath(dir.c_str(), real) ? std::string(real) : dir;
}

/* "/proc/NAME" to NAME; empty when the path is no proc entry. */
std::string proc_name(const std::string &path)
{
    static const std::string root = "/proc/";
    if (path.rfind(root, 0) != 0 || path.size() == root.size() ||
        path.find('/', root.size()) != std::string::npos)
        return "";
    return path.substr(root.size());
}

std::string format_modules()
{
    std::string out;
    char line[256];
    for (const plat_module_info &m : plat_module_list()) {
        std::string users;
        for (const std::string &u : m.used_by)
            users += (users.empty() ? "" : ",") + u;
        snprintf(line, sizeof(line), "%-16s %3d", m.name.c_str(), m.use_count);
        out += line;
        if (!users.empty())
            out += " " + users;
        out += "\n";
    }
    return out;
}

void proc_status(int rc, const char *verb, reply *r)
{
    r->status = rc < 0 ? rc : 0;
    if (rc == -ENOENT)
        r->what = "no such entry";
    else if (rc == -EIO)
        r->what = std::string("no ") + verb + " handler";
    else if (rc < 0)
        r->what = std::string(verb) + " failed";
}

const char *start_name(hw_start s)
{
    switch (s) {
    case HW_START_RELOAD: return "reload";
    case HW_START_REBOOT: return "reboot";
    default: return "power cycle";
    }
}

/* A card opened but never plugged: its folder goes back to how the last
 * host left it, so a failed start costs the card nothing. */
void close_unplugged(hw_card *card)
{
    hw_folder *f = hw_card_folder(card);
    hw_card_set_folder(card, nullptr);
    /* The card's parts use the folder's files to the end. */
    hw_card_destroy(card);
    std::string ignored;
    hw_folder_close(f, f->last.end, f->last.regs, &ignored);
}

/* Opens the folder's card and plugs it into the slot, probing the drivers. */
int plug_card(const std::string &dir, int slot, std::string *what)
{
    hw_card *card;
    int rc = hw_card_open(dir, &card, what);
    if (rc)
        return rc;
    const hw_conf &conf = hw_card_folder(card)->conf;
    rc = plat_bus_plug(card, slot, conf.host_dma_bits, conf.host_coherent_bits);
    if (rc) {
        *what = "cannot plug " + dir + " into slot " + std::to_string(slot);
        close_unplugged(card);
        return rc;
    }
    hw_log(card, "in slot %d (0000:%02x:00.0) from %s, start: %s", slot, 0x03 + slot, dir.c_str(),
           start_name(hw_card_start(card)));
    return 0;
}

/* Unplugs every card and closes its folder as the host ends. */
int close_cards(host_state *h, hw_end end, std::string *what)
{
    std::lock_guard<cards_lock> g(h->cards);
    int first = 0;
    for (int s = 0; s < PLAT_PCI_SLOTS; s++) {
        hw_card *card = plat_bus_card(s);
        if (!card)
            continue;
        plat_bus_unplug(s);
        std::string why;
        int rc = hw_card_close(card, end, &why);
        if (rc && !first) {
            first = rc;
            if (what)
                *what = why;
        }
    }
    return first;
}

/* Stop and reboot: the modules go in reverse order, then the cards. With
 * modules left the cards stay: their code may still reach them. */
int stop_host(host_state *h, hw_end end, std::string *what)
{
    /* Open files hold their modules: they go first. */
    plat_dev_serve_stop();
    int rc = h->stop_rc = plat_module_unload_all(what);
    if (!rc)
        rc = close_cards(h, end, what);
    plat_dmesg_flush();
    return rc;
}

/* All power goes at once; nothing of the kernel side runs after it. The
 * folders keep the "running" their open wrote. */
void power_cut(host_state *h)
{
    /* A card without power starts no DMA: whatever model code still tries
     * is no driver's fault. */
    hw_set_hard_error_hook([](const hw_card *, const std::string &) {});
    {
        std::lock_guard<cards_lock> g(h->cards);
        for (int s = 0; s < PLAT_PCI_SLOTS; s++)
            if (hw_card *card = plat_bus_card(s))
                hw_card_set_power(card, false);
    }
    plat_dmesg_flush();
}

/* The end of a host whose power went: what the verb's client waits for
 * (the pid file's lock going) and the line that says so. */
[[noreturn]] void powered_off(host_state *h)
{
    unlink(run_path(h->run, "ctl").c_str());
    unlink(run_path(h->run, "pid").c_str());
    fprintf(stderr, "vmhost: host %d powered off\n", (int)getpid());
    fflush(stderr);
    _exit(0);
}

/* A power cut the model raises (a NOR command cut short) on whatever thread
 * issued it, a driver thread with its own locks held: the powercut verb's
 * effect without waiting for the driver. The chip that cut takes no command
 * after it. */
void model_power_cut(host_state *h)
{
    hw_set_hard_error_hook([](const hw_card *, const std::string &) {});
    /* The power loss is what lets each card's hold-up save its open EWT
     * writes, so it must reach every card. A verb of another thread holds
     * the list for moments; one that waits on this thread (an unplug
     * stopping the card) never lets go, and then the cards stay powered. */
    const bool mine = h->cards.held_here();
    const bool got = !mine && h->cards.try_lock_for(std::chrono::milliseconds(2000));
    if (mine || got)
        for (int s = 0; s < PLAT_PCI_SLOTS; s++)
            if (hw_card *card = plat_bus_card(s))
                hw_card_set_power(card, false);
    if (got)
        h->cards.unlock();
    plat_dmesg_flush();
    powered_off(h);
}

/* A slot number as the verbs take it; -1 for anything else. */
int parse_slot(const std::string &s)
{
    if (s.empty() || s.size() > 2 || s.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    int n = std::stoi(s);
    return n < PLAT_PCI_SLOTS ? n : -1;
}

enum class end_kind { none, stop, cut };

reply handle(host_state *h, const std::vector<std::string> &req, end_kind *end)
{
    reply r;
    const std::string verb = req.empty() ? "" : req[0];
    const size_t nargs = req.size() - (req.empty() ? 0 : 1);
    auto refused_stopping = [&](int rc) {
        if (!h->stopping)
            return false;
        r.status = rc;
        r.what = "host is stopping";
        return true;
    };
    auto bad_slot = [&](const std::string &s) {
        r.status = -EINVAL;
        r.what = "bad slot '" + s + "'";
        return r;
    };
    auto no_card = [&](int slot) {
        r.status = -ENODEV;
        r.what = "no card in slot " + std::to_string(slot);
        return r;
    };

    if (verb == "load" && nargs >= 1) {
        std::lock_guard<std::mutex> g(h->serial);
        if (refused_stopping(-ESHUTDOWN))
            return r;
        std::vector<std::string> params(req.begin() + 2, req.end());
        r.status = plat_module_load(req[1], params, &r.what);
    } else if (verb == "unload" && nargs == 1) {
        std::lock_guard<std::mutex> g(h->serial);
        if (refused_stopping(-ESHUTDOWN))
            return r;
        r.status = plat_module_unload(req[1], &r.what);
    } else if (verb == "plug" && nargs == 1) {
        std::lock_guard<std::mutex> g(h->serial);
        if (refused_stopping(-ESHUTDOWN))
            return r;
        std::lock_guard<cards_lock> c(h->cards);
        int slot = plat_pci_free_slot();
        if (slot < 0) {
            r.status = slot;
            r.what = "no free slot";
            return r;
        }
        r.status = plug_card(req[1], slot, &r.what);
        if (!r.status)
            r.out = std::to_string(slot) + "\n";
    } else if (verb == "unplug" && nargs == 1) {
        int slot = parse_slot(req[1]);
        if (slot < 0)
            return bad_slot(req[1]);
        std::lock_guard<std::mutex> g(h->serial);
        if (refused_stopping(-ESHUTDOWN))
            return r;
        std::lock_guard<cards_lock> c(h->cards);
        hw_card *card = plat_bus_card(slot);
        if (!card)
            return no_card(slot);
        plat_bus_unplug(slot);
        /* Pulled out, the card loses power: its next start is a power cycle. */
        r.status = hw_card_close(card, HW_END_RUNNING, &r.what);
    } else if (verb == "fault" && nargs >= 2) {
        int slot = parse_slot(req[1]);
        if (slot < 0)
            return bad_slot(req[1]);
        std::lock_guard<cards_lock> c(h->cards);
        hw_card *card = plat_bus_card(slot);
        if (!card)
            return no_card(slot);
        if (req[2] == "list" && nargs == 2) {
            for (const std::string &l : hw_knob_list(card))
                r.out += l + "\n";
        } else {
            std::vector<std::string> args(req.begin() + 3, req.end());
            r.status = hw_knob_set(card, req[2], args, &r.what);
        }
    } else if (verb == "modules" && nargs == 0) {
        r.out = format_modules();
    } else if (verb == "disks" && nargs == 0) {
        r.out = disks_listing();
    } else if (verb == "scsi" && nargs == 4) {
        /* path, CDB, data-in length ("" for none), data-out */
        bool has_in = !req[3].empty();
        unsigned long n = has_in ? strtoul(req[3].c_str(), nullptr, 10) : 0;
        r.status = scsi_one(req[1], req[2], has_in, n, req[4], &r.out, &r.what);
    } else if (verb == "io" && nargs >= 1) {
        r.status = io_job(std::vector<std::string>(req.begin() + 1, req.end()), &r.out, &r.what);
    } else if (verb == "cat" && nargs == 1) {
        std::string name = proc_name(req[1]);
        if (name.empty()) {
            r.status = -EINVAL;
            r.what = "not a /proc entry";
            return r;
        }
        proc_status(plat_proc_read(name, &r.out), "read", &r);
    } else if (verb == "write" && nargs == 2) {
        std::string name = proc_name(req[1]);
        if (name.empty()) {
            r.status = -EINVAL;
            r.what = "not a /proc entry";
            return r;
        }
        proc_status(plat_proc_write(name, req[2]), "write", &r);
    } else if (verb == "dmesg" && nargs == 0) {
        for (const std::string &l : plat_dmesg_lines()) {
            r.out += l;
            if (l.empty() || l.back() != '\n')
                r.out += '\n';
        }
    } else if ((verb == "stop" || verb == "reboot") && nargs == 0) {
        std::lock_guard<std::mutex> g(h->serial);
        if (refused_stopping(-EALREADY))
            return r;
        h->stopping = true;
        if (verb == "reboot")
            plat_reboot_notify(SYS_RESTART);
        r.status = stop_host(h, verb == "reboot" ? HW_END_REBOOT : HW_END_STOP, &r.what);
        *end = end_kind::stop;
    } else if (verb == "powercut" && nargs == 0) {
        std::lock_guard<std::mutex> g(h->serial);
        if (refused_stopping(-EALREADY))
            return r;
        h->stopping = true;
        power_cut(h);
        *end = end_kind::cut;
    } else {
        r.status = -EINVAL;
        r.what = "bad request";
    }
    return r;
}

void serve(host_state *h, conn *c)
{
    /* Module code run from here needs a task of its own. */
    (void)plat_current();
    std::vector<std::string> req;
    while (ctl_recv(c->fd, &req)) {
        end_kind end = end_kind::none;
        reply r = handle(h, req, &end);
        if (end == end_kind::cut) {
            /* The client waits for the pid file's lock to go. */
            unlink(run_path(h->run, "ctl").c_str());
            unlink(run_path(h->run, "pid").c_str());
            ctl_send(c->fd, {std::to_string(r.status), r.what, r.out});
            powered_off(h);
        }
        bool stop = end == end_kind::stop;
        if (!ctl_send(c->fd, {std::to_string(r.status), r.what, r.out}) && !stop)
            break;
        if (stop) {
            char b = 's';
            if (write(h->wake_pipe[1], &b, 1) < 0)
                perror("vmhost: wake");
            break;
        }
    }
    c->done.store(true);
}

bool peer_is_us(int fd)
{
    struct ucred cred;
    socklen_t len = sizeof(cred);
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

void reap(host_state *h, bool all)
{
    std::lock_guard<std::mutex> g(h->conns_mutex);
    for (auto it = h->conns.begin(); it != h->conns.end();) {
        if (all && !it->done.load())
            shutdown(it->fd, SHUT_RDWR);
        if (all || it->done.load()) {
            it->thread.join();
            close(it->fd);
            it = h->conns.erase(it);
        } else {
            ++it;
        }
    }
}

void accept_loop(host_state *h)
{
    for (;;) {
        struct pollfd p[2] = {{h->listen_fd, POLLIN, 0}, {h->wake_pipe[0], POLLIN, 0}};
        int n = poll(p, 2, 1000);
        if (n < 0 && errno != EINTR) {
            perror("vmhost: poll");
            break;
        }
        reap(h, false);
        if (n > 0 && (p[1].revents & POLLIN))
            break;
        if (n <= 0 || !(p[0].revents & POLLIN))
            continue;
        int fd = accept4(h->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        if (!peer_is_us(fd)) {
            close(fd);
            continue;
        }
        std::lock_guard<std::mutex> g(h->conns_mutex);
        conn &c = h->conns.emplace_back();
        c.fd = fd;
        c.thread = std::thread(serve, h, &c);
    }
}

void report_ready(int fd, int rc, const std::string &what)
{
    std::string msg = rc ? std::to_string(rc) + " " + what : "0";
    if (write(fd, msg.data(), msg.size()) < 0)
        perror("vmhost: ready");
    close(fd);
}

/* Takes the lock that marks RUN as held by a live host: the pid file, locked
 * for the host's lifetime. A file replaced while we waited is tried again. */
int lock_pid_file(const std::string &path)
{
    for (;;) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return -errno;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            close(fd);
            return err == EWOULDBLOCK ? -EEXIST : -err;
        }
        struct stat a, b;
        if (fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev)
            return fd;
        close(fd);
    }
}

int open_socket(const std::string &path, int *out)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path))
        return -ENAMETOOLONG;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    unlink(path.c_str());           /* a stale one from a host that died */
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 64) != 0) {
        int err = errno;
        close(fd);
        return -err;
    }
    *out = fd;
    return 0;
}

} // namespace

int host_main(const std::string &run, unsigned speed, int ready_fd, const std::vector<std::string> &cards)
{
    host_state h;
    h.run = run;
    umask(077);
    signal(SIGPIPE, SIG_IGN);

    int pid_fd = lock_pid_file(run_path(run, "pid"));
    if (pid_fd < 0) {
        report_ready(ready_fd, pid_fd, pid_fd == -EEXIST ? "a host is already running" : "cannot lock pid file");
        return 1;
    }
    /* Only now is this host's log ours to start afresh. */
    if (ftruncate(STDERR_FILENO, 0) != 0 && errno != EINVAL)
        perror("vmhost: truncate log");
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(pid_fd, 0) != 0 || pwrite(pid_fd, pid.data(), pid.size(), 0) != (ssize_t)pid.size()) {
        int err = -errno;
        report_ready(ready_fd, err, "cannot write pid file");
        return 1;
    }
    if (pipe2(h.wake_pipe, O_CLOEXEC) != 0) {
        int err = -errno;
        report_ready(ready_fd, err, "cannot make pipe");
        return 1;
    }

    plat_clock_set_speed(speed);
    plat_module_set_dir(module_dir_beside_exe());
    std::string dmesg = run_path(run, "dmesg");
    int dfd = open(dmesg.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (dfd < 0) {
        int err = -errno;
        report_ready(ready_fd, err, "cannot create dmesg");
        return 1;
    }
    close(dfd);
    plat_dmesg_set_file(dmesg);
    /* The card model's lines: unhandled registers, hard errors (whose
     * default hook then ends the host). */
    std::string hw_log_path = run_path(run, "hw.log");
    int hfd = open(hw_log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (hfd < 0) {
        int err = -errno;
        report_ready(ready_fd, err, "cannot create hw.log");
        return 1;
    }
    close(hfd);
    hw_log_set_file(hw_log_path);
    /* A power loss the model raises ends the host as the powercut verb does. */
    hw_set_power_cut_hook([&h](const hw_card *) { model_power_cut(&h); });
    struct cut_hook_guard {
        ~cut_hook_guard() { hw_set_power_cut_hook(nullptr); }
    } cut_hook_guard;

    for (size_t s = 0; s < cards.size(); s++) {
        std::string what;
        int rc = (int)s < PLAT_PCI_SLOTS ? plug_card(cards[s], (int)s, &what) : -ENOSPC;
        if (rc) {
            if (rc == -ENOSPC)
                what = "no free slot for " + cards[s];
            for (size_t t = 0; t < s; t++) {
                hw_card *card = plat_bus_card((int)t);
                plat_bus_unplug((int)t);
                close_unplugged(card);
            }
            report_ready(ready_fd, rc, what);
            return 1;
        }
    }

    int rc = plat_dev_serve_start(run_path(run, "dev"));
    if (rc) {
        close_cards(&h, HW_END_STOP, nullptr);
        report_ready(ready_fd, rc, "cannot serve device nodes");
        return 1;
    }
    rc = open_socket(run_path(run, "ctl"), &h.listen_fd);
    if (rc) {
        plat_dev_serve_stop();
        close_cards(&h, HW_END_STOP, nullptr);
        report_ready(ready_fd, rc, "cannot listen on ctl");
        return 1;
    }
    fprintf(stderr, "vmhost: host %d serving in %s\n", (int)getpid(), run.c_str());
    report_ready(ready_fd, 0, "");

    accept_loop(&h);
    reap(&h, true);
    if (!h.stopping)
        stop_host(&h, HW_END_STOP, nullptr);
    close(h.listen_fd);
    unlink(run_path(run, "ctl").c_str());
    plat_dmesg_flush();
    plat_dmesg_set_file("");
    hw_log_set_file("");
    fprintf(stderr, "vmhost: host %d stopped%s\n", (int)getpid(), h.stop_rc ? " with modules left" : "");
    fflush(stderr);
    /* Still locked until exit: the lock's release is what stop waits for. */
    unlink(run_path(run, "pid").c_str());
    if (h.stop_rc) {
        /* Modules are still loaded: their threads must not meet the
         * process's own teardown. */
        _exit(1);
    }
    close(h.wake_pipe[0]);
    close(h.wake_pipe[1]);
    return 0;
}

} // namespace vmhost
