/* pxmprobe: drives device nodes as a user program does, through platform/user
 * and the include/ records; built 64-bit (pxmprobe) and -m32 (pxmprobe32).
 *
 * Every request prints its result first: the call's return, or -errno.
 * Register-file requests then print "len N" and "iterator I" and the answer's
 * bytes as they are; other answers are printed in hex. The exit status is 0
 * when every request succeeded, else 1 (2 for a usage error).
 *
 * SIGUSR1 is caught (with SA_RESTART), so a test can interrupt a call in
 * progress without ending the program. */
#include "pu/pu.h"
#include "pxm_ioctl.h"

#include <fcntl.h>
#include <linux/ioctl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <array>
#include <fstream>
#include <sstream>
#include <array>
#include <string>
#include <vector>

namespace {

const char pxm_dev[] = "/dev/" PXM_DEVICE_NAME;

[[noreturn]] void usage()
{
    fprintf(stderr,
            "usage: pxmprobe COMMAND ...\n"
            "  dir | ls CTRL [FILE] | read CTRL FILE [--len N] [--iterator I] [--nonblocking]\n"
            "  write CTRL FILE TEXT          (register files; each also takes --version V)\n"
            "  node PATH [--rdonly|--wronly] CMD...\n"
            "     CMD: read N | write HEXBYTES|@FILE | lseek OFF | wait\n"
            "          | ioctl NUMBER HEXBYTES|@FILE [--ptr OFF HEXBYTES|@FILE]\n"
            "                  [--buf HEXBYTES|@FILE]... [--at BUF OFF K]...\n"
            "  modreq ID @FILE [--version V] | module ID [--version V] [--len N] | raw NUMBER\n"
            "  listen COUNT [--buf N] [--keep-going] | put TYPE SUBTYPE TEXT [--rdonly]\n"
            "  badaddr header|buffer\n");
    exit(2);
}

bool parse_num(const std::string &s, long long *out)
{
    if (s.empty())
        return false;
    char *end;
    errno = 0;
    long long v = strtoll(s.c_str(), &end, 0);
    if (errno == ERANGE && s.rfind("0x", 0) == 0) {
        errno = 0;
        v = (long long)strtoull(s.c_str(), &end, 0);
    }
    if (errno || *end)
        return false;
    *out = v;
    return true;
}

long long num(const std::string &s)
{
    long long v;
    if (!parse_num(s, &v))
        usage();
    return v;
}

/* HEXBYTES, or @FILE read now: a command's bytes are fetched when it runs. */
bool load_bytes(const std::string &arg, std::vector<unsigned char> *out)
{
    out->clear();
    if (!arg.empty() && arg[0] == '@') {
        std::ifstream f(arg.substr(1), std::ios::binary);
        if (!f) {
            fprintf(stderr, "pxmprobe: cannot read %s\n", arg.c_str() + 1);
            return false;
        }
        std::ostringstream s;
        s << f.rdbuf();
        std::string b = s.str();
        out->assign(b.begin(), b.end());
        return true;
    }
    if (arg.size() % 2)
        return false;
    for (size_t i = 0; i < arg.size(); i += 2) {
        char h[3] = {arg[i], arg[i + 1], 0};
        char *end;
        unsigned long v = strtoul(h, &end, 16);
        if (*end)
            return false;
        out->push_back((unsigned char)v);
    }
    return true;
}

void print_hex(const void *p, size_t n)
{
    const unsigned char *b = (const unsigned char *)p;
    for (size_t i = 0; i < n; i++)
        printf("%02x", b[i]);
    printf("\n");
}

long result_of(long rc)
{
    return rc < 0 ? -errno : rc;
}

int open_or_report(const char *path, int flags)
{
    int fd = pu_open(path, flags);
    if (fd < 0) {
        printf("%d\n", -errno);
        fflush(stdout);
    }
    return fd;
}

/* ---- Generic node commands ---------------------------------------------- */

int cmd_node(const std::vector<std::string> &a)
{
    if (a.empty())
        usage();
    size_t i = 1;
    int flags = O_RDWR;
    if (i < a.size() && a[i] == "--rdonly") {
        flags = O_RDONLY;
        i++;
    } else if (i < a.size() && a[i] == "--wronly") {
        flags = O_WRONLY;
        i++;
    }
    int fd = open_or_report(a[0].c_str(), flags);
    if (fd < 0)
        return 1;
    int status = 0;
    while (i < a.size()) {
        const std::string &c = a[i++];
        long rc;
        if (c == "read" && i < a.size()) {
            std::vector<unsigned char> b((size_t)num(a[i++]));
            rc = result_of(pu_read(fd, b.data(), b.size()));
            printf("%ld\n", rc);
            if (rc >= 0)
                print_hex(b.data(), (size_t)rc);
        } else if (c == "write" && i < a.size()) {
            std::vector<unsigned char> b;
            if (!load_bytes(a[i++], &b))
                usage();
            rc = result_of(pu_write(fd, b.data(), b.size()));
            printf("%ld\n", rc);
        } else if (c == "lseek" && i < a.size()) {
            rc = result_of((long)pu_lseek(fd, (off_t)num(a[i++]), SEEK_SET));
            printf("%ld\n", rc);
        } else if (c == "wait") {
            /* Holds the node open until a line comes on stdin. */
            printf("waiting\n");
            fflush(stdout);
            char line[16];
            rc = fgets(line, sizeof(line), stdin) ? 0 : -EIO;
        } else if (c == "ioctl" && i + 1 < a.size()) {
            unsigned long nr = (unsigned long)num(a[i++]);
            std::vector<unsigned char> rec, second;
            if (!load_bytes(a[i++], &rec))
                usage();
            bool has_ptr = i + 2 < a.size() && a[i] == "--ptr";
            size_t off = 0;
            if (has_ptr) {
                off = (size_t)num(a[i + 1]);
                if (!load_bytes(a[i + 2], &second))
                    usage();
                i += 3;
                if (off + sizeof(void *) > rec.size())
                    rec.resize(off + sizeof(void *));
                /* Never a null pointer, even for an empty buffer. */
                second.reserve(second.size() + 1);
                void *p = second.data();
                memcpy(rec.data() + off, &p, sizeof(p));
            }
            size_t size = _IOC_SIZE(nr);
            if (rec.size() < size)
                rec.resize(size);
            /* Records that point at records: "--buf DATA" adds buffer K (1,
             * 2, ...), "--at B OFF K" puts K's address at OFF of buffer B
             * (0 the record itself). Each buffer prints after the record. */
            std::vector<std::vector<unsigned char>> bufs;
            std::vector<std::array<size_t, 3>> links;
            while (i + 1 < a.size() && (a[i] == "--buf" || (a[i] == "--at" && i + 3 < a.size()))) {
                if (a[i] == "--buf") {
                    bufs.emplace_back();
                    if (!load_bytes(a[i + 1], &bufs.back()))
                        usage();
                    bufs.back().reserve(bufs.back().size() + 1);
                    i += 2;
                } else {
                    links.push_back({(size_t)num(a[i + 1]), (size_t)num(a[i + 2]), (size_t)num(a[i + 3])});
                    i += 4;
                }
            }
            for (const auto &l : links) {
                if (l[2] < 1 || l[2] > bufs.size() || l[0] > bufs.size())
                    usage();
                std::vector<unsigned char> &b = l[0] ? bufs[l[0] - 1] : rec;
                if (l[1] + sizeof(void *) > b.size())
                    usage();
                void *p = bufs[l[2] - 1].data();
                memcpy(b.data() + l[1], &p, sizeof(p));
            }
            rc = result_of(pu_ioctl(fd, nr, rec.empty() ? nullptr : rec.data()));
            printf("%ld\n", rc);
            print_hex(rec.data(), rec.size());
            if (has_ptr)
                print_hex(second.data(), second.size());
            for (const auto &b : bufs)
                print_hex(b.data(), b.size());
        } else {
            usage();
        }
        fflush(stdout);
        if (rc < 0)
            status = 1;
    }
    pu_close(fd);
    return status;
}

/* ---- Register files -------------------------------------------------------- */

struct proc_opts {
    long len = PXM_PROC_MAX_BUF;
    long long iterator = 0;
    bool blocking = true;
    uint32_t version = PXM_PROC_VERSION;
};

/* Options after the positional words; anything else is a usage error. */
void parse_proc_opts(const std::vector<std::string> &a, size_t from, proc_opts *o)
{
    for (size_t i = from; i < a.size(); i++) {
        if (a[i] == "--len" && i + 1 < a.size())
            o->len = (long)num(a[++i]);
        else if (a[i] == "--iterator" && i + 1 < a.size())
            o->iterator = num(a[++i]);
        else if (a[i] == "--version" && i + 1 < a.size())
            o->version = (uint32_t)num(a[++i]);
        else if (a[i] == "--nonblocking")
            o->blocking = false;
        else
            usage();
    }
}

void set_name(char *dst, size_t cap, const std::string &s)
{
    memset(dst, 0, cap);
    memcpy(dst, s.data(), std::min(s.size(), cap - 1));
}

/* One register-file request; text (for 'w') is sent as the buffer. */
int proc_request(char flag, const std::string &ctrl, const std::string &file, const proc_opts &o,
                 const std::string *text, char *bad_buf)
{
    int fd = open_or_report(pxm_dev, O_RDWR);
    if (fd < 0)
        return 1;
    std::vector<char> answer(o.len > 0 ? (size_t)o.len : 1);
    struct pxm_proc_s req;
    memset(&req, 0, sizeof(req));
    req.version = o.version;
    req.iterator = o.iterator;
    req.flag = (uint32_t)flag;
    set_name(req.modname, sizeof(req.modname), ctrl);
    set_name(req.filename, sizeof(req.filename), file);
    req.blocking = o.blocking;
    if (text) {
        req.buf = const_cast<char *>(text->data());
        req.len = text->size();
    } else {
        req.buf = bad_buf ? bad_buf : answer.data();
        req.len = (unsigned long)o.len;
    }
    long rc = result_of(pu_ioctl(fd, PXM_IOC_PROC_NATIVE, &req));
    printf("%ld\nlen %lu\niterator %lld\n", rc, (unsigned long)req.len, (long long)req.iterator);
    if (rc >= 0 && !text && !bad_buf)
        fwrite(answer.data(), 1, std::min<size_t>(req.len, answer.size()), stdout);
    fflush(stdout);
    pu_close(fd);
    return rc < 0;
}

/* ---- Module requests ------------------------------------------------------- */

int mgmt_request(uint32_t id, uint32_t version, std::vector<unsigned char> *buf)
{
    int fd = open_or_report(pxm_dev, O_RDWR);
    if (fd < 0)
        return 1;
    struct pxm_mgmt_s req;
    memset(&req, 0, sizeof(req));
    req.version = version;
    req.mod_id = id;
    buf->reserve(buf->size() + 1);
    req.buf = buf->data();
    req.len = buf->size();
    long rc = result_of(pu_ioctl(fd, PXM_IOC_MGMT_NATIVE, &req));
    printf("%ld\n", rc);
    print_hex(buf->data(), buf->size());
    fflush(stdout);
    pu_close(fd);
    return rc < 0;
}

int cmd_modreq(const std::vector<std::string> &a, bool from_file)
{
    if (a.empty() || (from_file && a.size() < 2))
        usage();
    uint32_t id = (uint32_t)num(a[0]);
    uint32_t version = PXM_MGMT_VERSION;
    std::vector<unsigned char> buf;
    size_t i = 1;
    if (from_file) {
        if (a[1].empty() || a[1][0] != '@' || !load_bytes(a[1], &buf))
            usage();
        i = 2;
    }
    for (; i < a.size(); i++) {
        if (a[i] == "--version" && i + 1 < a.size())
            version = (uint32_t)num(a[++i]);
        else if (!from_file && a[i] == "--len" && i + 1 < a.size())
            buf.assign((size_t)num(a[++i]), 0);
        else
            usage();
    }
    return mgmt_request(id, version, &buf);
}

int cmd_raw(const std::vector<std::string> &a)
{
    if (a.size() != 1)
        usage();
    unsigned long nr = (unsigned long)num(a[0]);
    int fd = open_or_report(pxm_dev, O_RDWR);
    if (fd < 0)
        return 1;
    std::vector<unsigned char> rec(_IOC_SIZE(nr) + 1);
    long rc = result_of(pu_ioctl(fd, nr, rec.data()));
    printf("%ld\n", rc);
    fflush(stdout);
    pu_close(fd);
    return rc < 0;
}

/* ---- Events ------------------------------------------------------------------ */

int cmd_listen(const std::vector<std::string> &a)
{
    if (a.empty())
        usage();
    long count = (long)num(a[0]);
    size_t bufsize = 4096;
    /* A failed get is followed by the next one once a line (or the end)
     * comes on stdin, so a test can choose when that call is made. */
    bool keep_going = false;
    for (size_t i = 1; i < a.size(); i++) {
        if (a[i] == "--buf" && i + 1 < a.size())
            bufsize = (size_t)num(a[++i]);
        else if (a[i] == "--keep-going")
            keep_going = true;
        else
            usage();
    }
    int fd = open_or_report(pxm_dev, O_RDWR);
    if (fd < 0)
        return 1;
    long rc = result_of(pu_ioctl(fd, PXM_IOC_ASYNC_REGISTER, 0));
    if (rc < 0) {
        printf("%ld\n", rc);
        pu_close(fd);
        return 1;
    }
    printf("registered\n");
    fflush(stdout);
    int status = 0;
    std::vector<char> data(bufsize + 1);
    for (long n = 0; n < count; n++) {
        struct async_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.version = ASYNC_EVENT_VERSION;
        ev.length = bufsize;
        ev.data = (uint64_t)(uintptr_t)data.data();
        rc = result_of(pu_ioctl(fd, PXM_IOC_ASYNC_GET, &ev));
        if (rc < 0) {
            printf("%ld\n", rc);
            fflush(stdout);
            status = 1;
            if (keep_going) {
                char line[16];
                if (!fgets(line, sizeof(line), stdin))
                    clearerr(stdin);
                continue;
            }
            break;
        }
        size_t got = (size_t)std::min<uint64_t>(ev.length, bufsize);
        printf("%ld type %u subtype %u length %llu ", rc, ev.type, ev.subtype, (unsigned long long)ev.length);
        fwrite(data.data(), 1, got, stdout);
        printf("\n");
        fflush(stdout);
    }
    pu_ioctl(fd, PXM_IOC_ASYNC_UNREGISTER, 0);
    pu_close(fd);
    return status;
}

int cmd_put(const std::vector<std::string> &a)
{
    if (a.size() < 3 || a.size() > 4 || (a.size() == 4 && a[3] != "--rdonly"))
        usage();
    int fd = open_or_report(pxm_dev, a.size() == 4 ? O_RDONLY : O_RDWR);
    if (fd < 0)
        return 1;
    struct async_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.version = ASYNC_EVENT_VERSION;
    ev.type = (uint32_t)num(a[0]);
    ev.subtype = (uint32_t)num(a[1]);
    ev.length = a[2].size();
    ev.data = (uint64_t)(uintptr_t)a[2].data();
    long rc = result_of(pu_ioctl(fd, PXM_IOC_ASYNC_PUT, &ev));
    printf("%ld\n", rc);
    fflush(stdout);
    pu_close(fd);
    return rc < 0;
}

/* ---- Bad addresses ------------------------------------------------------------- */

/* A page nobody can touch. */
char *unmapped_page()
{
    long pg = sysconf(_SC_PAGESIZE);
    void *p = mmap(nullptr, (size_t)pg, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        perror("pxmprobe: mmap");
        exit(1);
    }
    return (char *)p;
}

int cmd_badaddr(const std::vector<std::string> &a)
{
    if (a.size() != 1)
        usage();
    proc_opts o;
    if (a[0] == "buffer")
        return proc_request(PXM_PROC_READS, "debug", "ctrl", o, nullptr, unmapped_page());
    if (a[0] != "header")
        usage();
    int fd = open_or_report(pxm_dev, O_RDWR);
    if (fd < 0)
        return 1;
    long rc = result_of(pu_ioctl(fd, PXM_IOC_PROC_NATIVE, unmapped_page()));
    printf("%ld\n", rc);
    fflush(stdout);
    pu_close(fd);
    return rc < 0;
}

void on_usr1(int) {}

} // namespace

int main(int argc, char **argv)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_usr1;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);

    if (argc < 2)
        usage();
    std::string cmd = argv[1];
    std::vector<std::string> a(argv + 2, argv + argc);
    proc_opts o;

    if (cmd == "dir") {
        parse_proc_opts(a, 0, &o);
        return proc_request(PXM_PROC_DIR, "", "", o, nullptr, nullptr);
    }
    if (cmd == "ls" && !a.empty()) {
        size_t pos = a.size() >= 2 && a[1].rfind("--", 0) != 0 ? 2 : 1;
        parse_proc_opts(a, pos, &o);
        return proc_request(PXM_PROC_LS, a[0], pos == 2 ? a[1] : "", o, nullptr, nullptr);
    }
    if (cmd == "read" && a.size() >= 2) {
        parse_proc_opts(a, 2, &o);
        return proc_request(PXM_PROC_READS, a[0], a[1], o, nullptr, nullptr);
    }
    if (cmd == "write" && a.size() >= 3) {
        parse_proc_opts(a, 3, &o);
        return proc_request(PXM_PROC_WRITES, a[0], a[1], o, &a[2], nullptr);
    }
    if (cmd == "node")
        return cmd_node(a);
    if (cmd == "modreq")
        return cmd_modreq(a, true);
    if (cmd == "module")
        return cmd_modreq(a, false);
    if (cmd == "raw")
        return cmd_raw(a);
    if (cmd == "listen")
        return cmd_listen(a);
    if (cmd == "put")
        return cmd_put(a);
    if (cmd == "badaddr")
        return cmd_badaddr(a);
    usage();
}
