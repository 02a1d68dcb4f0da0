/* CPUs and per-CPU state. A thread keeps the CPU id it got when its task was
 * made; between get_cpu and put_cpu it holds that CPU, so two threads of one
 * id never run such a section at once, as with preemption off in a kernel. */
#include "internal.h"

#include <cstdlib>

#include "kplat/printk.h"

namespace {

std::atomic<int> g_cpus{0};
std::atomic<unsigned> g_next_cpu{0};
std::mutex g_cpu_mu[NR_CPUS];
thread_local int t_cpu_held;

int clamp_cpus(long n)
{
    return n < 1 ? 1 : n > NR_CPUS ? NR_CPUS : (int)n;
}

constexpr u64 PCPU_MAGIC = 0x7063707561726561ULL;

/* Sits just before the first copy. */
struct pcpu_hdr {
    size_t stride;
    size_t align;
    u64 magic;
};

pcpu_hdr *pcpu_header(void *p)
{
    auto *h = reinterpret_cast<pcpu_hdr *>(static_cast<char *>(p) - sizeof(pcpu_hdr));
    if (h->magic != PCPU_MAGIC) {
        printk(KERN_ERR "per-CPU area %p is not live\n", p);
        BUG();
    }
    return h;
}

} // namespace

int num_online_cpus(void)
{
    int n = g_cpus.load();
    if (n == 0) {
        int hw = clamp_cpus((long)std::thread::hardware_concurrency());
        g_cpus.compare_exchange_strong(n, hw);
        n = g_cpus.load();
    }
    return n;
}

int num_possible_cpus(void)
{
    return num_online_cpus();
}

void plat_set_cpu_count(int n)
{
    g_cpus = clamp_cpus(n);
}

int plat_next_cpu_id(void)
{
    return (int)(g_next_cpu.fetch_add(1) % (unsigned)num_online_cpus());
}

int smp_processor_id(void)
{
    int cpu = current->cpu;
    int n = num_online_cpus();
    /* The count may have shrunk since the task was made. */
    return cpu < n ? cpu : cpu % n;
}

int get_cpu(void)
{
    if (plat_cpu_depth++ == 0) {
        int cpu = smp_processor_id();
        g_cpu_mu[cpu].lock();
        t_cpu_held = cpu;
    }
    return t_cpu_held;
}

void put_cpu(void)
{
    if (plat_cpu_depth <= 0)
        BUG();
    if (--plat_cpu_depth == 0)
        g_cpu_mu[t_cpu_held].unlock();
}

void *plat_alloc_percpu(size_t size, size_t align)
{
    /* Copies a cache line apart at least, so CPUs do not share lines. */
    size_t a = 64;
    while (a < align)
        a <<= 1;
    size_t stride = ((size ? size : 1) + a - 1) & ~(a - 1);
    if (stride > (SIZE_MAX - a) / NR_CPUS)
        return nullptr;
    size_t total = a + stride * NR_CPUS;
    char *raw = static_cast<char *>(aligned_alloc(a, total));
    if (!raw)
        return nullptr;
    memset(raw, 0, total);
    char *base = raw + a;
    auto *h = reinterpret_cast<pcpu_hdr *>(base - sizeof(pcpu_hdr));
    h->stride = stride;
    h->align = a;
    h->magic = PCPU_MAGIC;
    return base;
}

void free_percpu(void *p)
{
    if (!p)
        return;
    pcpu_hdr *h = pcpu_header(p);
    size_t a = h->align;
    h->magic = 0;
    free(static_cast<char *>(p) - a);
}

void *plat_per_cpu_ptr(void *p, int cpu)
{
    if (cpu < 0 || cpu >= NR_CPUS)
        BUG();
    return static_cast<char *>(p) + (size_t)cpu * pcpu_header(p)->stride;
}
