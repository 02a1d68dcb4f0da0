/* What submission and completion both read of a superbuffer and its DU:
 * the chain head, the one DU of a write, its column mask, the DUs of the
 * bitmap, and the DU and write-group locks with their owner records. */
#pragma once

#include "kplat/lock.h"
#include "kplat/sched.h"
#include "ndm/ndm_api3.h"
#include "sb/superbuf.h"
#include "sch3_assert.h"

static inline struct superbuf *sb_head_of(struct superbuf *sb)
{
    return sb->hctx->head ? sb->hctx->head : sb;
}

/* The DU of a superbuffer that writes exactly one. */
static inline u32 sb_one_du(const struct superbuf_host_ctx *h)
{
    u32 n = 0, du = 0;
    for (u32 w = 0; w < 4; w++)
        if (h->du_bitmap[w]) {
            n += (u32)__builtin_popcountll(h->du_bitmap[w]);
            du = w * 64 + (u32)__builtin_ctzll(h->du_bitmap[w]);
        }
    SCH3_ASSERT(n == 1, "ztc_sch");
    return du;
}

static inline u32 sb_col_mask(const struct superbuf_host_ctx *h, u32 du)
{
    u32 m = (u32)h->scb[du].col_mask;
    SCH3_ASSERT(m, "ztc_sch");
    return m;
}

/* f(du) for each DU of the bitmap below ndu, lowest first. */
template <typename F> void sb_for_each_du(const struct superbuf_host_ctx *h, u32 ndu, F f)
{
    for (u32 w = 0; w < 4; w++)
        for (u64 m = h->du_bitmap[w]; m; m &= m - 1) {
            u32 du = w * 64 + (u32)__builtin_ctzll(m);
            if (du < ndu)
                f(du);
        }
}

/* A DU's reads in flight are counted in its write group's read-queue entry. */
static inline struct ndm_rdq *sb_du_rdq(struct ndm_zone *z, u32 du)
{
    u32 i = du < z->num_du && z->du[du].wg ? z->du[du].wg->rdq : du;
    SCH3_ASSERT(i < NDM_RDQ_ENTRIES, "ztc_sch");
    return &z->rdq[i];
}

static inline void wg_lock(struct ndm_wrgrp *wg)
{
    spin_lock(&wg->lock);
    wg->lock_cpu = smp_processor_id();
    wg->lock_caller = __builtin_return_address(0);
}

static inline void wg_unlock(struct ndm_wrgrp *wg)
{
    wg->lock_caller = (const void *)(uintptr_t)NDM_LOCK_FREE;
    spin_unlock(&wg->lock);
}

static inline void scb_lock(struct ndm_scb *du)
{
    spin_lock(&du->lock);
    du->lock_cpu = smp_processor_id();
    du->lock_caller = __builtin_return_address(0);
}

static inline void scb_unlock(struct ndm_scb *du)
{
    du->lock_caller = (const void *)(uintptr_t)NDM_LOCK_FREE;
    spin_unlock(&du->lock);
}
