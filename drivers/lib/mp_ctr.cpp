/* Per-CPU counters and counter groups. */
#include "lib/mp_ctr.h"

#include "diagnostic/pxmdebug.h"

int mp_ctr_init_ctrs(struct mp_ctr *c)
{
    c->ctrs = (std::atomic<u64> *)kcalloc((size_t)num_possible_cpus(), sizeof(*c->ctrs), GFP_KERNEL);
    if (!c->ctrs) {
        PXM_ERR(nullptr, "Memory Allocation failure during initialization.");
        return -ENOMEM;
    }
    return 0;
}

void mp_ctr_reset_ctrs(struct mp_ctr *c)
{
    int cpu;
    for_each_possible_cpu(cpu)
        c->ctrs[cpu].store(0, std::memory_order_relaxed);
}

u64 mp_ctr_get_val(struct mp_ctr *c)
{
    u64 sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += c->ctrs[cpu].load(std::memory_order_relaxed);
    return sum;
}

void mp_ctr_cleanup_ctrs(struct mp_ctr *c)
{
    kfree(c->ctrs);
    c->ctrs = nullptr;
}

static void mp_ctr_grp_free(struct mp_ctr_grp *g)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        struct mp_ctr_grp_cpu *pc = g->cpus[cpu];
        if (!pc)
            continue;
        if (pc->ctrs)
            kfree((char *)pc->ctrs - pc->offset);
        kfree(pc);
    }
    kfree(g->cpus);
    g->cpus = nullptr;
}

/* Each CPU's block starts on a 64-byte line, so CPUs counting into one group
 * never write the same line. */
static int mp_ctr_grp_alloc_cpu(struct mp_ctr_grp_cpu *pc, u32 n)
{
    size_t bytes = (size_t)n * sizeof(u64);
    /* One allocation with room to align, so that a failure is always one. */
    char *p = (char *)kmalloc(bytes + 64, GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    pc->offset = (u32)(((uintptr_t)p + 63) / 64 * 64 - (uintptr_t)p);
    pc->ctrs = (std::atomic<u64> *)(p + pc->offset);
    return 0;
}

int mp_ctr_grp_init_ctrs(struct mp_ctr_grp *g, u32 n)
{
    int cpu;

    if (n > MP_CTR_GRP_MAX)
        return -EINVAL;
    g->cpus = (struct mp_ctr_grp_cpu **)kcalloc((size_t)num_possible_cpus(), sizeof(*g->cpus), GFP_KERNEL);
    if (!g->cpus) {
        PXM_ERR(nullptr, "Memory Allocation failure during initialization.");
        return -ENOMEM;
    }
    g->n = n;
    for_each_possible_cpu(cpu) {
        struct mp_ctr_grp_cpu *pc = (struct mp_ctr_grp_cpu *)kzalloc(sizeof(*pc), GFP_KERNEL);
        if (!pc || (g->cpus[cpu] = pc, mp_ctr_grp_alloc_cpu(pc, n))) {
            mp_ctr_grp_free(g);
            return -ENOMEM;
        }
    }
    mp_ctr_grp_reset_ctrs(g, MP_CTR_GRP_ALL);
    return 0;
}

void mp_ctr_grp_reset_ctrs(struct mp_ctr_grp *g, u32 index)
{
    int cpu;

    if (index == MP_CTR_GRP_ALL) {
        for_each_possible_cpu(cpu)
            for (u32 i = 0; i < g->n; i++)
                g->cpus[cpu]->ctrs[i].store(0, std::memory_order_relaxed);
        return;
    }
    PXM_ASSERT(index < g->n);
    for_each_possible_cpu(cpu)
        g->cpus[cpu]->ctrs[index].store(0, std::memory_order_relaxed);
}

u64 mp_ctr_grp_get_val(struct mp_ctr_grp *g, u32 index)
{
    u64 sum = 0;
    int cpu;

    PXM_ASSERT(index < g->n);
    for_each_possible_cpu(cpu)
        sum += g->cpus[cpu]->ctrs[index].load(std::memory_order_relaxed);
    return sum;
}

void mp_ctr_grp_cleanup_ctrs(struct mp_ctr_grp *g)
{
    if (g->cpus)
        mp_ctr_grp_free(g);
}
