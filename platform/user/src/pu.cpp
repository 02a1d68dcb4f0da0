/* Device-node access for user programs: a "/dev/NAME" path is the running
 * host's socket RUN/dev/NAME (pu_wire.h has the protocol). The fd a program
 * holds is the file's own connection; each call opens one more connection to
 * the node for its traffic, so threads calling one file at once never mix
 * their messages. While a call runs, the host reads and writes this process's
 * memory through us; we touch it only in ways that fail rather than fault. */
#include "pu/pu.h"
#include "pu/pu_wire.h"

#include <fcntl.h>
#include <linux/ioctl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using pu_wire::msg;
using pu_wire::send_msg;

namespace {

struct pu_file {
    std::string sock;
    uint64_t token;
};

std::mutex files_mu;
std::map<int, pu_file> files;

const bool self_compat32 = sizeof(void *) == 4;

std::string run_dir()
{
    const char *env = getenv("VMHOST_DIR");
    if (env && *env)
        return env;
    return "/tmp/vmhost-" + std::to_string(getuid());
}

void fill_caller(msg *m)
{
    m->version = pu_wire::version;
    m->pid = getpid();
    char comm[17] = {};
    prctl(PR_GET_NAME, comm, 0, 0, 0);
    memcpy(m->comm, comm, sizeof(m->comm));
    m->compat32 = self_compat32;
}

/* A connection to the node; -1 with errno set on failure. */
int connect_node(const std::string &path)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    while (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        if (errno == EINTR)
            continue;
        int err = errno;
        close(fd);
        errno = err == ECONNREFUSED ? ENXIO : err;
        return -1;
    }
    /* With a receive timeout a signal ends a blocked recv even under
     * SA_RESTART, so an interrupted caller can tell the host. */
    struct timeval tv = {3600, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}


/* One message. 1 on success, 0 when the host closed, -1 interrupted, -2 on
 * a broken connection. */
int recv_msg(int fd, std::vector<char> *buf, msg *h)
{
    buf->resize(pu_wire::max_msg);
    ssize_t n = recv(fd, buf->data(), buf->size(), MSG_TRUNC);
    if (n < 0)
        return errno == EINTR ? -1 : errno == EAGAIN ? -3 : -2;
    if (n == 0)
        return 0;
    if (n < (ssize_t)sizeof(msg) || (size_t)n > buf->size())
        return -2;
    memcpy(h, buf->data(), sizeof(msg));
    if (h->len != (uint64_t)n - sizeof(msg))
        return -2;
    buf->erase(buf->begin(), buf->begin() + sizeof(msg));
    buf->resize((size_t)h->len);
    return 1;
}

/* ---- Our own memory, touched without faulting ------------------------------ */

bool addr_ok(uint64_t addr, size_t n)
{
    return addr <= UINTPTR_MAX && n <= UINTPTR_MAX - addr;
}

/* Where process_vm_* are refused (some containers), the kernel's own user
 * copies through a pipe probe the memory for us: a bad address is EFAULT. */
size_t pipe_copy(void *dst, const void *src, size_t n)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return 0;
    size_t done = 0;
    while (done < n) {
        size_t k = std::min<size_t>(n - done, 4096);
        long w = syscall(SYS_write, p[1], (const char *)src + done, k);
        if (w <= 0)
            break;
        long r = syscall(SYS_read, p[0], (char *)dst + done, (size_t)w);
        if (r < w) {
            char sink[4096];
            long left = w - std::max(r, 0L);
            while (left > 0) {
                long d = read(p[0], sink, (size_t)left);
                if (d <= 0)
                    break;
                left -= d;
            }
            done += (size_t)std::max(r, 0L);
            break;
        }
        done += (size_t)w;
        if ((size_t)w < k)
            break;
    }
    close(p[0]);
    close(p[1]);
    return done;
}

size_t self_read(void *dst, uint64_t addr, size_t n)
{
    if (!n)
        return 0;
    if (!addr_ok(addr, n))
        return 0;
    struct iovec l = {dst, n}, r = {(void *)(uintptr_t)addr, n};
    ssize_t got = process_vm_readv(getpid(), &l, 1, &r, 1, 0);
    if (got >= 0)
        return (size_t)got;
    if (errno == EFAULT)
        return 0;
    return pipe_copy(dst, (const void *)(uintptr_t)addr, n);
}

size_t self_write(uint64_t addr, const void *src, size_t n)
{
    if (!n)
        return 0;
    if (!addr_ok(addr, n))
        return 0;
    struct iovec l = {const_cast<void *>(src), n}, r = {(void *)(uintptr_t)addr, n};
    ssize_t put = process_vm_writev(getpid(), &l, 1, &r, 1, 0);
    if (put >= 0)
        return (size_t)put;
    if (errno == EFAULT)
        return 0;
    return pipe_copy((void *)(uintptr_t)addr, src, n);
}

/* ---- Calls ------------------------------------------------------------------ */

bool lookup(int fd, pu_file *out)
{
    std::lock_guard<std::mutex> g(files_mu);
    auto it = files.find(fd);
    if (it == files.end())
        return false;
    *out = it->second;
    return true;
}

/* One call on a file; rec is the record the host serves copies from (the
 * bytes at rec_addr, sent when readable). The kernel's result, or -errno. */
long call(const pu_file &pf, uint32_t kind, uint32_t cmd, uint64_t arg, uint64_t count,
          uint64_t rec_addr, size_t rec_len)
{
    int s = connect_node(pf.sock);
    if (s < 0)
        return errno == ENOENT || errno == ENXIO ? -ENODEV : -errno;

    msg m{};
    m.op = pu_wire::OP_CALL;
    fill_caller(&m);
    m.token = pf.token;
    m.kind = kind;
    m.cmd = cmd;
    m.arg = arg;
    m.count = count;
    std::vector<char> rec(std::min<size_t>(rec_len, pu_wire::max_chunk));
    if (!rec.empty() && self_read(rec.data(), rec_addr, rec.size()) != rec.size())
        rec.clear();                /* not readable: every access goes on demand */
    m.addr = rec.empty() ? 0 : rec_addr;
    if (!send_msg(s, m, rec.data(), rec.size())) {
        close(s);
        return -EIO;
    }

    long rc = -EIO;
    std::vector<char> buf, out;
    msg h;
    for (;;) {
        int got = recv_msg(s, &buf, &h);
        if (got == -1) {
            msg i{};
            i.op = pu_wire::OP_INTERRUPT;
            fill_caller(&i);
            send_msg(s, i, nullptr, 0);
            continue;
        }
        if (got == -3)
            continue;
        if (got <= 0)
            break;
        if (h.op == pu_wire::OP_MEM_READ) {
            size_t n = (size_t)std::min<uint64_t>(h.count, pu_wire::max_chunk);
            out.resize(n);
            msg a{};
            a.op = pu_wire::OP_MEM_ANSWER;
            a.result = (int64_t)self_read(out.data(), h.addr, n);
            if (!send_msg(s, a, out.data(), (size_t)a.result))
                break;
        } else if (h.op == pu_wire::OP_MEM_WRITE) {
            msg a{};
            a.op = pu_wire::OP_MEM_ANSWER;
            a.result = (int64_t)self_write(h.addr, buf.data(), buf.size());
            if (!send_msg(s, a, nullptr, 0))
                break;
        } else if (h.op == pu_wire::OP_RESULT) {
            rc = (long)h.result;
            if (!buf.empty() && self_write(h.addr, buf.data(), buf.size()) != buf.size())
                rc = -EFAULT;
            break;
        }
    }
    close(s);
    return rc;
}

long set_errno(long rc)
{
    if (rc >= 0)
        return rc;
    errno = (int)-rc;
    return -1;
}

} // namespace

extern "C" {

int pu_open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | __O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    static const char dev[] = "/dev/";
    if (!path || strncmp(path, dev, sizeof(dev) - 1) != 0)
        return open(path, flags, mode);

    std::string sock = run_dir() + "/dev/" + (path + sizeof(dev) - 1);
    int fd = connect_node(sock);
    if (fd < 0)
        return -1;
    msg m{};
    m.op = pu_wire::OP_OPEN;
    fill_caller(&m);
    m.flags = flags;
    std::vector<char> buf;
    msg h;
    int got = 0;
    if (send_msg(fd, m, nullptr, 0)) {
        do
            got = recv_msg(fd, &buf, &h);
        while (got == -1 || got == -3);
    }
    if (got != 1 || h.op != pu_wire::OP_RESULT) {
        close(fd);
        errno = ECONNRESET;         /* the host refused us, or went away */
        return -1;
    }
    if (h.result < 0) {
        close(fd);
        errno = (int)-h.result;
        return -1;
    }
    std::lock_guard<std::mutex> g(files_mu);
    files[fd] = {sock, h.token};
    return fd;
}

int pu_close(int fd)
{
    {
        std::lock_guard<std::mutex> g(files_mu);
        if (!files.erase(fd))
            return close(fd);
    }
    /* Waits for the host's word so that the release has run when we return
     * (unless another call on the file is still in progress). */
    msg m{};
    m.op = pu_wire::OP_CLOSE;
    fill_caller(&m);
    if (send_msg(fd, m, nullptr, 0)) {
        std::vector<char> buf;
        msg h;
        int got;
        do
            got = recv_msg(fd, &buf, &h);
        while (got == -1 || got == -3);
    }
    close(fd);
    return 0;
}

ssize_t pu_read(int fd, void *buf, size_t count)
{
    pu_file pf;
    if (!lookup(fd, &pf))
        return read(fd, buf, count);
    return (ssize_t)set_errno(call(pf, pu_wire::CALL_READ, 0, (uintptr_t)buf, count, 0, 0));
}

ssize_t pu_write(int fd, const void *buf, size_t count)
{
    pu_file pf;
    if (!lookup(fd, &pf))
        return write(fd, buf, count);
    return (ssize_t)set_errno(call(pf, pu_wire::CALL_WRITE, 0, (uintptr_t)buf, count,
                                   (uintptr_t)buf, count));
}

off_t pu_lseek(int fd, off_t offset, int whence)
{
    pu_file pf;
    if (!lookup(fd, &pf))
        return lseek(fd, offset, whence);
    long rc = call(pf, pu_wire::CALL_LSEEK, 0, (uint64_t)(int64_t)offset, (uint64_t)whence, 0, 0);
    return (off_t)set_errno(rc);
}

int pu_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);
    pu_file pf;
    if (!lookup(fd, &pf))
        return ioctl(fd, request, arg);
    unsigned cmd = (unsigned)request;
    size_t size = _IOC_DIR(cmd) == _IOC_NONE ? 0 : _IOC_SIZE(cmd);
    return (int)set_errno(call(pf, pu_wire::CALL_IOCTL, cmd, arg, 0, arg, size));
}

} // extern "C"
