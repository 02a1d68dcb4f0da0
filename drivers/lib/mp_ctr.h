/* Per-CPU counters: one slot per CPU, added to by the CPU that owns it and
 * summed by readers, and groups of up to 40 such counters whose per-CPU
 * blocks start on their own cache lines. */
#pragma once

#include <atomic>

#include "kplat/kernel.h"
#include "kplat/sched.h"

#define MP_CTR_GRP_MAX 40
/* Index that resets every counter of a group. */
#define MP_CTR_GRP_ALL 0x7fffffff

struct mp_ctr {
    std::atomic<u64> *ctrs;         /* one per CPU, adjacent */
};

struct mp_ctr_grp_cpu {
    std::atomic<u64> *ctrs;         /* 64-byte aligned */
    u32 offset;                     /* from the allocation's start to ctrs */
};

struct mp_ctr_grp {
    struct mp_ctr_grp_cpu **cpus;   /* one per CPU */
    u32 n;
};

/* 0 or -ENOMEM. */
int mp_ctr_init_ctrs(struct mp_ctr *c);
void mp_ctr_reset_ctrs(struct mp_ctr *c);
u64 mp_ctr_get_val(struct mp_ctr *c);
void mp_ctr_cleanup_ctrs(struct mp_ctr *c);

/* 0, -EINVAL above MP_CTR_GRP_MAX, or -ENOMEM. */
int mp_ctr_grp_init_ctrs(struct mp_ctr_grp *g, u32 n);
/* index MP_CTR_GRP_ALL: every counter. */
void mp_ctr_grp_reset_ctrs(struct mp_ctr_grp *g, u32 index);
u64 mp_ctr_grp_get_val(struct mp_ctr_grp *g, u32 index);
void mp_ctr_grp_cleanup_ctrs(struct mp_ctr_grp *g);

/* Our threads may be preempted between reading and writing a slot, so a
 * plain add could lose another thread's addition on the same CPU id; a
 * relaxed atomic add costs the same on the owning CPU. */
static inline void mp_ctr_add(struct mp_ctr *c, u64 v)
{
    c->ctrs[smp_processor_id()].fetch_add(v, std::memory_order_relaxed);
}

static inline void mp_ctr_grp_add(struct mp_ctr_grp *g, u32 index, u64 v)
{
    g->cpus[smp_processor_id()]->ctrs[index].fetch_add(v, std::memory_order_relaxed);
}
