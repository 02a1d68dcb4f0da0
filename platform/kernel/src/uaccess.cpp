/* User copies. Each goes to the caller the thread serves now. A caller in
 * this process is the program's own memory, touched only through system
 * calls, so a bad address is a short copy and never a fault of the host. */
#include "dev_internal.h"
#include "internal.h"
#include "uaccess_probe.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "kplat/host.h"
#include "kplat/printk.h"
#include "kplat/uaccess.h"

/* A caller's address space: the caller's context while its call runs, none
 * once it is gone. Copies hold mu, so the scope that ends the caller waits
 * for the copy in progress before its context goes. */
struct mm_struct {
    std::atomic<int> refs{1};
    std::mutex mu;
    plat_user_ctx *ctx;
    bool compat32;
};

namespace {

thread_local plat_user_ctx *t_user;
/* The address space taken from the current caller, made on first demand. */
thread_local struct mm_struct *t_mm;
/* The address space a kernel thread copies through (kthread_use_mm). */
thread_local struct mm_struct *t_used_mm;

/* Some containers refuse process_vm_readv/writev even on ourselves; once
 * refused, the probing copy serves. */
std::atomic<bool> vm_refused;
std::atomic<bool> probe_forced;

unsigned long page_size()
{
    static const unsigned long sz = (unsigned long)sysconf(_SC_PAGESIZE);
    return sz;
}

/* Bytes moved, or -1 when the calls are refused. */
long vm_copy(bool to_remote, void *local, u64 remote, unsigned long n)
{
    unsigned long done = 0;
    while (done < n) {
        struct iovec l = {static_cast<char *>(local) + done, n - done};
        struct iovec r = {(void *)(uintptr_t)(remote + done), n - done};
        ssize_t k = to_remote ? process_vm_writev(getpid(), &l, 1, &r, 1, 0)
                              : process_vm_readv(getpid(), &l, 1, &r, 1, 0);
        if (k > 0) {
            done += (unsigned long)k;
            continue;
        }
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && (errno == EPERM || errno == ENOSYS) && done == 0)
            return -1;
        break;  /* EFAULT: the rest is not there */
    }
    return (long)done;
}

/* Through a pipe, never more than a page of either side at once: the kernel
 * reads the source and writes the destination for us, and a bad address on
 * either side ends the copy there with EFAULT. */
unsigned long probe_copy(void *to, const void *from, unsigned long n)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK))
        return 0;
    const unsigned long pg = page_size();
    unsigned long done = 0;
    while (done < n) {
        const char *src = static_cast<const char *>(from) + done;
        char *dst = static_cast<char *>(to) + done;
        unsigned long chunk = std::min({n - done, pg - (uintptr_t)src % pg, pg - (uintptr_t)dst % pg});
        ssize_t w;
        do
            w = write(p[1], src, chunk);
        while (w < 0 && errno == EINTR);
        if (w <= 0)
            break;
        ssize_t r;
        do
            r = read(p[0], dst, (size_t)w);
        while (r < 0 && errno == EINTR);
        if (r > 0)
            done += (unsigned long)r;
        if (r != w)
            break;
    }
    close(p[0]);
    close(p[1]);
    return done;
}

unsigned long self_copy(bool to_remote, void *local, u64 remote, unsigned long n)
{
    if (!probe_forced.load() && !vm_refused.load()) {
        long k = vm_copy(to_remote, local, remote, n);
        if (k >= 0)
            return (unsigned long)k;
        vm_refused.store(true);
    }
    void *rp = (void *)(uintptr_t)remote;
    return to_remote ? probe_copy(rp, local, n) : probe_copy(local, rp, n);
}

struct self_ctx : plat_user_ctx {
    explicit self_ctx(bool c32) { compat32 = c32; }
    unsigned long read(void *to, u64 from, unsigned long n) override
    {
        return n - self_copy(false, to, from, n);
    }
    unsigned long write(u64 to, const void *from, unsigned long n) override
    {
        return n - self_copy(true, const_cast<void *>(from), to, n);
    }
};

/* The caller of a scope ends: no copy reaches it from now on. */
void mm_caller_gone(struct mm_struct *mm)
{
    if (!mm)
        return;
    {
        std::lock_guard<std::mutex> g(mm->mu);
        mm->ctx = nullptr;
    }
    mmput(mm);
}

unsigned long mm_copy(struct mm_struct *mm, bool to_user, void *kbuf, u64 uaddr, unsigned long n)
{
    std::lock_guard<std::mutex> g(mm->mu);
    if (!mm->ctx)
        return n;
    unsigned long left = to_user ? mm->ctx->write(uaddr, kbuf, n) : mm->ctx->read(kbuf, uaddr, n);
    return std::min(n, left);
}

} // namespace

plat_user_scope::plat_user_scope(plat_user_ctx *ctx) : prev(t_user), prev_mm(t_mm)
{
    t_user = ctx;
    t_mm = nullptr;
}

plat_user_scope::~plat_user_scope()
{
    mm_caller_gone(t_mm);
    t_user = prev;
    t_mm = prev_mm;
}

plat_user_ctx *plat_user_ctx_self(bool compat32)
{
    /* Never destroyed: threads may copy while the process's statics go. */
    static self_ctx *const ctx64 = new self_ctx(false);
    static self_ctx *const ctx32 = new self_ctx(true);
    return compat32 ? ctx32 : ctx64;
}

namespace {
struct entered {
    plat_user_ctx *ctx;
    struct mm_struct *mm;
};
thread_local std::vector<entered> t_entered;
}

void plat_user_self_enter(bool compat32)
{
    t_entered.push_back({t_user, t_mm});
    t_user = plat_user_ctx_self(compat32);
    t_mm = nullptr;
}

void plat_user_self_leave(void)
{
    if (t_entered.empty())
        return;
    mm_caller_gone(t_mm);
    t_user = t_entered.back().ctx;
    t_mm = t_entered.back().mm;
    t_entered.pop_back();
}

void plat_user_self_force_probe(bool on)
{
    probe_forced.store(on);
}

struct mm_struct *get_task_mm(struct task_struct *task)
{
    /* Only the calling thread knows whom it serves. */
    if (!task || task != plat_current_if_any() || !t_user)
        return nullptr;
    if (!t_mm) {
        t_mm = new mm_struct;
        t_mm->ctx = t_user;
        t_mm->compat32 = t_user->compat32;
    }
    t_mm->refs.fetch_add(1, std::memory_order_relaxed);
    return t_mm;
}

void mmput(struct mm_struct *mm)
{
    if (mm && mm->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete mm;
}

void kthread_use_mm(struct mm_struct *mm)
{
    if (!mm || t_used_mm)
        BUG();
    mm->refs.fetch_add(1, std::memory_order_relaxed);
    t_used_mm = mm;
}

void kthread_unuse_mm(struct mm_struct *mm)
{
    if (!mm || mm != t_used_mm)
        BUG();
    t_used_mm = nullptr;
    mmput(mm);
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
    if (!n)
        return 0;
    if (t_used_mm)
        return mm_copy(t_used_mm, false, to, (u64)(uintptr_t)from, n);
    plat_user_ctx *c = t_user;
    if (!c)
        return n;
    return std::min(n, c->read(to, (u64)(uintptr_t)from, n));
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
    if (!n)
        return 0;
    if (t_used_mm)
        return mm_copy(t_used_mm, true, const_cast<void *>(from), (u64)(uintptr_t)to, n);
    plat_user_ctx *c = t_user;
    if (!c)
        return n;
    return std::min(n, c->write((u64)(uintptr_t)to, from, n));
}

bool is_compat_task(void)
{
    if (t_used_mm)
        return t_used_mm->compat32;
    return t_user && t_user->compat32;
}
