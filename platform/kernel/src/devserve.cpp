/* The device transport's host side: every registered node is a socket in
 * RUN/dev, and each connection is a caller of this user. A file lives on one
 * connection; each call on it comes on a connection of its own (pu_wire.h),
 * served by a worker thread that stands for the caller while the
 * connection's thread reads what the caller sends meanwhile: the answers to
 * the worker's memory requests, and interrupts. */
#include "dev_internal.h"

#include "pu/pu_wire.h"
#include "kplat/sched.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using pu_wire::msg;
using pu_wire::send_msg;

namespace {

struct served_file {
    struct plat_dev_file *f = nullptr;
    u64 token = 0;
    bool compat32 = false;
    /* Under serve_mu. The handle stays ours while calls > 0; the last one to
     * end after a close request closes it. */
    int calls = 0;
    bool close_requested = false;
    bool closed = false;
};

struct conn {
    int fd = -1;
    std::string node;
    std::thread thread;
    std::atomic<bool> done{false};

    /* A call connection: the worker's mailbox, under mu. */
    std::mutex mu;
    std::condition_variable cv;
    std::vector<char> answer;
    bool have_answer = false;
    bool waiting = false;           /* the worker waits for an answer */
    bool dead = false;              /* the caller is gone */
    struct task_struct *task = nullptr;
    bool interrupt_pending = false;
    bool finished = false;
};

struct node_sock {
    int fd;
    std::string path;
};

struct serve_state {
    std::mutex mu;
    std::string dir;
    bool running = false;
    std::map<std::string, node_sock> nodes;
    std::vector<int> retired;           /* listening sockets the poll thread closes */
    std::map<u64, std::shared_ptr<served_file>> files;
    std::list<conn> conns;
    int wake_pipe[2] = {-1, -1};
    std::thread poller;
    bool poller_stop = false;
    std::mt19937_64 rng{std::random_device{}()};
};

serve_state serve;

/* One whole message; false on a closed connection or a malformed one. */
bool recv_msg(int fd, std::vector<char> *buf, msg *h)
{
    buf->resize(pu_wire::max_msg);
    for (;;) {
        ssize_t n = recv(fd, buf->data(), buf->size(), MSG_TRUNC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < (ssize_t)sizeof(msg) || (size_t)n > buf->size())
            return false;
        memcpy(h, buf->data(), sizeof(msg));
        if (h->len != (u64)n - sizeof(msg))
            return false;
        buf->erase(buf->begin(), buf->begin() + sizeof(msg));
        buf->resize((size_t)h->len);
        return true;
    }
}

void wake_poller()
{
    char b = 'w';
    if (serve.wake_pipe[1] >= 0 && write(serve.wake_pipe[1], &b, 1) < 0 && errno != EAGAIN)
        perror("devserve: wake");
}

/* ---- Files ---------------------------------------------------------------- */

std::shared_ptr<served_file> file_call_begin(u64 token)
{
    std::lock_guard<std::mutex> g(serve.mu);
    auto it = serve.files.find(token);
    if (it == serve.files.end() || it->second->close_requested)
        return nullptr;
    it->second->calls++;
    return it->second;
}

void file_call_end(served_file *sf)
{
    bool close_now;
    {
        std::lock_guard<std::mutex> g(serve.mu);
        close_now = --sf->calls == 0 && sf->close_requested && !sf->closed;
        if (close_now)
            sf->closed = true;
    }
    if (close_now)
        plat_dev_file_close(sf->f);
}

/* The caller closed the file, or is gone (interrupt: its calls end too). The
 * handle is closed once the calls that hold it have ended; release runs when
 * the device's own calls have. */
void file_release(served_file *sf, bool interrupt)
{
    {
        std::lock_guard<std::mutex> g(serve.mu);
        if (sf->close_requested)
            return;
        sf->close_requested = true;
        serve.files.erase(sf->token);
        sf->calls++;                /* keeps the handle while we interrupt */
    }
    if (interrupt)
        plat_dev_file_interrupt(sf->f);
    file_call_end(sf);
}

/* ---- Calls ------------------------------------------------------------------ */

/* The caller's memory: the record sent with the call is served here, every
 * other address by asking the caller. */
struct remote_ctx : plat_user_ctx {
    conn *c;
    /* The call's own thread and a kernel thread using its address space may
     * copy at once; the caller answers one exchange at a time. */
    std::mutex io_mu;
    u64 rec_addr = 0;
    std::vector<char> rec;
    size_t dirty_lo = SIZE_MAX, dirty_hi = 0;

    bool in_rec(u64 a) const { return !rec.empty() && a >= rec_addr && a - rec_addr < rec.size(); }

    /* The bytes from a to keep to one side of the record and one message. */
    unsigned long piece(u64 a, unsigned long left) const
    {
        unsigned long k = std::min<unsigned long>(left, pu_wire::max_chunk);
        if (in_rec(a))
            return std::min<unsigned long>(k, rec.size() - (a - rec_addr));
        if (!rec.empty() && a < rec_addr && rec_addr - a < k)
            return (unsigned long)(rec_addr - a);
        return k;
    }

    /* One exchange with the caller; the bytes done. */
    unsigned long ask(const msg &req, const void *payload, size_t len, void *read_to)
    {
        std::unique_lock<std::mutex> g(c->mu);
        if (c->dead)
            return 0;
        c->have_answer = false;
        c->waiting = true;
        g.unlock();
        bool sent = send_msg(c->fd, req, payload, len);
        g.lock();
        if (sent)
            c->cv.wait(g, [this] { return c->have_answer || c->dead; });
        c->waiting = false;
        if (!sent || !c->have_answer)
            return 0;
        c->have_answer = false;
        const msg *a = reinterpret_cast<const msg *>(c->answer.data());
        u64 done = a->result < 0 ? 0 : std::min<u64>((u64)a->result, req.count);
        if (read_to) {
            done = std::min<u64>(done, c->answer.size() - sizeof(msg));
            memcpy(read_to, c->answer.data() + sizeof(msg), (size_t)done);
        }
        return (unsigned long)done;
    }

    unsigned long read(void *to, u64 from, unsigned long n) override
    {
        std::lock_guard<std::mutex> io(io_mu);
        unsigned long done = 0;
        while (done < n) {
            u64 a = from + done;
            unsigned long k = piece(a, n - done);
            if (a < from)
                break;              /* wrapped: no such address */
            if (in_rec(a)) {
                memcpy((char *)to + done, rec.data() + (a - rec_addr), k);
                done += k;
                continue;
            }
            msg req{};
            req.op = pu_wire::OP_MEM_READ;
            req.addr = a;
            req.count = k;
            unsigned long got = ask(req, nullptr, 0, (char *)to + done);
            done += got;
            if (got < k)
                break;
        }
        return n - done;
    }

    unsigned long write(u64 to, const void *from, unsigned long n) override
    {
        std::lock_guard<std::mutex> io(io_mu);
        unsigned long done = 0;
        while (done < n) {
            u64 a = to + done;
            unsigned long k = piece(a, n - done);
            if (a < to)
                break;
            if (in_rec(a)) {
                size_t off = (size_t)(a - rec_addr);
                memcpy(rec.data() + off, (const char *)from + done, k);
                dirty_lo = std::min(dirty_lo, off);
                dirty_hi = std::max(dirty_hi, off + k);
                done += k;
                continue;
            }
            msg req{};
            req.op = pu_wire::OP_MEM_WRITE;
            req.addr = a;
            req.count = k;
            unsigned long put = ask(req, (const char *)from + done, k, nullptr);
            done += put;
            if (put < k)
                break;
        }
        return n - done;
    }
};

void call_worker(conn *c, std::shared_ptr<served_file> sf, msg h, std::vector<char> *rec)
{
    struct task_struct *t = current;
    char comm[sizeof(h.comm) + 1] = {};
    memcpy(comm, h.comm, sizeof(h.comm));
    plat_task_set_identity(t, h.pid, comm);
    {
        std::lock_guard<std::mutex> g(c->mu);
        c->task = t;
        if (c->interrupt_pending)
            plat_task_set_signal(t, true);
    }

    remote_ctx ctx;
    ctx.c = c;
    ctx.compat32 = sf->compat32;
    ctx.rec_addr = h.addr;
    ctx.rec.swap(*rec);

    long rc;
    switch (h.kind) {
    case pu_wire::CALL_IOCTL:
        rc = plat_dev_file_ioctl(sf->f, h.cmd, (unsigned long)h.arg, &ctx);
        break;
    case pu_wire::CALL_READ:
        rc = (long)plat_dev_file_read(sf->f, h.arg, (size_t)h.count, &ctx);
        break;
    case pu_wire::CALL_WRITE:
        rc = (long)plat_dev_file_write(sf->f, h.arg, (size_t)h.count, &ctx);
        break;
    case pu_wire::CALL_LSEEK:
        rc = (long)plat_dev_file_lseek(sf->f, (loff_t)h.arg, (int)h.count);
        break;
    default:
        rc = -EINVAL;
        break;
    }
    file_call_end(sf.get());

    /* The record goes back whatever the result: a failing call may have
     * written parts of it. */
    msg r{};
    r.op = pu_wire::OP_RESULT;
    r.result = rc;
    size_t n = 0;
    if (ctx.dirty_lo < ctx.dirty_hi) {
        r.addr = ctx.rec_addr + ctx.dirty_lo;
        n = ctx.dirty_hi - ctx.dirty_lo;
    }
    send_msg(c->fd, r, ctx.rec.data() + (n ? ctx.dirty_lo : 0), n);
    {
        std::lock_guard<std::mutex> g(c->mu);
        c->task = nullptr;
        c->finished = true;
    }
    /* Ends the reader's wait for more from the caller. */
    shutdown(c->fd, SHUT_RD);
}

/* The connection's thread while its worker runs: reads what the caller sends. */
void serve_call(conn *c, const msg &h, std::vector<char> *rec)
{
    std::shared_ptr<served_file> sf = file_call_begin(h.token);
    if (!sf) {
        msg r{};
        r.op = pu_wire::OP_RESULT;
        r.result = -ENODEV;
        send_msg(c->fd, r, nullptr, 0);
        return;
    }
    if (rec->size() > pu_wire::max_chunk)
        rec->clear();
    std::thread worker(call_worker, c, sf, h, rec);
    std::vector<char> buf;
    msg m;
    while (recv_msg(c->fd, &buf, &m)) {
        std::lock_guard<std::mutex> g(c->mu);
        if (m.op == pu_wire::OP_MEM_ANSWER && c->waiting && !c->have_answer) {
            c->answer.resize(sizeof(msg) + buf.size());
            memcpy(c->answer.data(), &m, sizeof(msg));
            memcpy(c->answer.data() + sizeof(msg), buf.data(), buf.size());
            c->have_answer = true;
            c->cv.notify_all();
        } else if (m.op == pu_wire::OP_INTERRUPT && !c->finished) {
            if (c->task)
                plat_task_set_signal(c->task, true);
            else
                c->interrupt_pending = true;
        }
    }
    {
        /* The caller is gone (or the call is over): a running call stops. */
        std::lock_guard<std::mutex> g(c->mu);
        c->dead = true;
        if (c->task)
            plat_task_set_signal(c->task, true);
        else
            c->interrupt_pending = true;    /* the worker has not taken the call yet */
        c->cv.notify_all();
    }
    worker.join();
}

/* The file's connection: open, then wait for close or the caller's end. */
void serve_file(conn *c, const msg &h)
{
    char comm[sizeof(h.comm) + 1] = {};
    memcpy(comm, h.comm, sizeof(h.comm));
    plat_task_set_identity(current, h.pid, comm);

    msg r{};
    r.op = pu_wire::OP_RESULT;
    struct plat_dev_file *f = nullptr;
    int rc = plat_dev_file_open(c->node, h.flags, h.compat32 != 0, &f);
    std::shared_ptr<served_file> sf;
    if (rc == 0) {
        sf = std::make_shared<served_file>();
        sf->f = f;
        sf->compat32 = h.compat32 != 0;
        std::lock_guard<std::mutex> g(serve.mu);
        do
            sf->token = serve.rng();
        while (sf->token == 0 || serve.files.count(sf->token));
        serve.files[sf->token] = sf;
        r.token = sf->token;
    }
    r.result = rc;
    if (!send_msg(c->fd, r, nullptr, 0) || rc) {
        if (sf)
            file_release(sf.get(), true);
        return;
    }

    std::vector<char> buf;
    msg m;
    while (recv_msg(c->fd, &buf, &m)) {
        if (m.op != pu_wire::OP_CLOSE)
            continue;
        file_release(sf.get(), false);
        r = msg{};
        r.op = pu_wire::OP_RESULT;
        send_msg(c->fd, r, nullptr, 0);
        return;
    }
    file_release(sf.get(), true);
}

void serve_conn(conn *c)
{
    std::vector<char> buf;
    msg h;
    if (recv_msg(c->fd, &buf, &h) && h.version == pu_wire::version) {
        if (h.op == pu_wire::OP_OPEN)
            serve_file(c, h);
        else if (h.op == pu_wire::OP_CALL)
            serve_call(c, h, &buf);
    }
    c->done.store(true);
}

/* ---- Nodes ------------------------------------------------------------------ */

bool peer_is_us(int fd)
{
    struct ucred cred;
    socklen_t len = sizeof(cred);
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

int listen_node(const std::string &path, int *out)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path))
        return -ENAMETOOLONG;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -errno;
    unlink(path.c_str());           /* a stale one from a host that died */
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 ||
        chmod(path.c_str(), 0600) != 0 || listen(fd, 64) != 0) {
        int err = errno;
        close(fd);
        unlink(path.c_str());
        return -err;
    }
    *out = fd;
    return 0;
}

void node_added(const std::string &name)
{
    std::lock_guard<std::mutex> g(serve.mu);
    if (!serve.running || serve.nodes.count(name) || name.find('/') != std::string::npos)
        return;
    std::string path = serve.dir + "/" + name;
    int fd = -1;
    int rc = listen_node(path, &fd);
    if (rc) {
        fprintf(stderr, "devserve: cannot serve %s: error %d\n", path.c_str(), rc);
        return;
    }
    serve.nodes[name] = {fd, path};
    wake_poller();
}

void node_removed(const std::string &name)
{
    std::lock_guard<std::mutex> g(serve.mu);
    auto it = serve.nodes.find(name);
    if (it == serve.nodes.end())
        return;
    unlink(it->second.path.c_str());
    serve.retired.push_back(it->second.fd);
    serve.nodes.erase(it);
    wake_poller();
}

const struct plat_dev_listener serve_listener = {node_added, node_removed};

/* Joins the connections that have ended (all: every one, ending them). Only
 * our reading side is cut, so a call ending meanwhile still sends its
 * result. */
void reap_conns(bool all)
{
    std::list<conn> ended;
    {
        std::lock_guard<std::mutex> g(serve.mu);
        for (auto it = serve.conns.begin(); it != serve.conns.end();) {
            auto next = std::next(it);
            if (all && !it->done.load())
                shutdown(it->fd, SHUT_RD);
            if (all || it->done.load())
                ended.splice(ended.end(), serve.conns, it);
            it = next;
        }
    }
    for (conn &c : ended) {
        c.thread.join();
        close(c.fd);
    }
}

/* A node gone while callers were still queued on it: each gets -ENODEV, as
 * a call on the removed device would, rather than a dropped connection. */
void refuse_queued(int listen_fd)
{
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            break;
        if (peer_is_us(fd)) {
            /* Take the caller's request first: answering before it arrived
             * would break its send instead. */
            struct timeval tv = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            std::vector<char> buf;
            msg h;
            recv_msg(fd, &buf, &h);
            msg r{};
            r.op = pu_wire::OP_RESULT;
            r.result = -ENODEV;
            send_msg(fd, r, nullptr, 0);
        }
        close(fd);
    }
    close(listen_fd);
}

void poll_loop()
{
    for (;;) {
        std::vector<struct pollfd> p;
        std::vector<std::string> names;
        {
            std::lock_guard<std::mutex> g(serve.mu);
            for (int fd : serve.retired)
                refuse_queued(fd);
            serve.retired.clear();
            if (serve.poller_stop)
                return;
            p.push_back({serve.wake_pipe[0], POLLIN, 0});
            for (auto &kv : serve.nodes) {
                p.push_back({kv.second.fd, POLLIN, 0});
                names.push_back(kv.first);
            }
        }
        int n = poll(p.data(), p.size(), 1000);
        reap_conns(false);
        if (n <= 0)
            continue;
        if (p[0].revents & POLLIN) {
            char b[64];
            while (read(serve.wake_pipe[0], b, sizeof(b)) > 0)
                ;
        }
        for (size_t i = 1; i < p.size(); i++) {
            if (!(p[i].revents & POLLIN))
                continue;
            std::lock_guard<std::mutex> g(serve.mu);
            auto it = serve.nodes.find(names[i - 1]);
            if (it == serve.nodes.end() || it->second.fd != p[i].fd)
                continue;           /* removed meanwhile */
            int fd = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            if (!peer_is_us(fd)) {
                close(fd);
                continue;
            }
            conn &c = serve.conns.emplace_back();
            c.fd = fd;
            c.node = names[i - 1];
            c.thread = std::thread(serve_conn, &c);
        }
    }
}

} // namespace

int plat_dev_serve_start(const std::string &dir)
{
    {
        std::lock_guard<std::mutex> g(serve.mu);
        if (serve.running)
            return -EBUSY;
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return -errno;
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0)
        return -errno;
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return -ENOTDIR;
    /* The umask may have taken bits, or an old folder have others. */
    if (chmod(dir.c_str(), 0700) != 0)
        return -errno;
    if (pipe2(serve.wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return -errno;
    {
        std::lock_guard<std::mutex> g(serve.mu);
        serve.dir = dir;
        serve.running = true;
        serve.poller_stop = false;
    }
    serve.poller = std::thread(poll_loop);
    plat_dev_set_listener(&serve_listener);
    return 0;
}

void plat_dev_serve_stop(void)
{
    {
        std::lock_guard<std::mutex> g(serve.mu);
        if (!serve.running)
            return;
    }
    plat_dev_set_listener(nullptr);

    std::vector<std::shared_ptr<served_file>> files;
    {
        std::lock_guard<std::mutex> g(serve.mu);
        serve.running = false;
        for (auto &kv : serve.nodes) {
            unlink(kv.second.path.c_str());
            serve.retired.push_back(kv.second.fd);
        }
        serve.nodes.clear();
        serve.poller_stop = true;
        for (auto &kv : serve.files)
            files.push_back(kv.second);
        wake_poller();
    }
    serve.poller.join();

    /* As a removal does: calls interrupted, then every file released once its
     * calls have ended, then the callers' connections cut. */
    for (auto &sf : files)
        file_release(sf.get(), true);
    reap_conns(true);

    std::lock_guard<std::mutex> g(serve.mu);
    close(serve.wake_pipe[0]);
    close(serve.wake_pipe[1]);
    serve.wake_pipe[0] = serve.wake_pipe[1] = -1;
    rmdir(serve.dir.c_str());
    serve.files.clear();
}
