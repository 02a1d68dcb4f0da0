/* Mtags of a request: taken from one of the MSCB's pools under its issue
 * lock (a write group's shared pool also under the group's drain token).
 * Completion gives tags back without either, so the free-map words change
 * only by atomic operations: a taker clears the bits of a byte it saw free,
 * a putter sets bits of tags that are taken, and the put releases the
 * record to the next taker. */
#include "sch/comp/comp_int.h"
#include "diagnostic/pxmdebug.h"
#include "sch/core/sch_freeze.h"
#include "ndm/sch_issue.h"

static struct mtag_rec *mtag_rec_of(struct mscb_sch *ic, u16 tag)
{
    struct sch_ctrl *ctrl = &ic->sds->ctrls[ic->ctrl_idx];
    PXM_ASSERT(tag < ctrl->nmtags);
    return &ctrl->mtags[tag];
}

/* Lowest free tag: first non-zero word, lowest non-zero byte in it. A
 * pool can be taken from under two locks at once (a write group's front-end
 * pool by its DW-Writes and by the MSCBs' borrowing reads), so the byte is
 * claimed by a compare-and-exchange of its word that only succeeds while
 * the byte is still free; the put sets bits of the same word atomically,
 * so the word is the one unit every access of the map works on. */
static int pool_take_one(struct tagpool *tp, u16 *tag)
{
    for (u32 w = 0; w < tp->words; w++) {
        u64 word = __atomic_load_n(&tp->free_map[w], __ATOMIC_ACQUIRE);
        while (word) {
            u32 byte = (u32)__builtin_ctzll(word) / 8;
            u32 t = tp->first_mtag + w * 8 + byte;
            if (t >= 0xffff)
                return -ENOMEM;
            const u64 taken = word & ~(0xffull << (byte * 8));
            if (__atomic_compare_exchange_n(&tp->free_map[w], &word, taken, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE)) {
                *tag = (u16)t;
                return 0;
            }
            /* word now holds the map as the other taker or a put left it */
        }
    }
    return -ENOMEM;
}

static void pool_put_one(struct tagpool *tp, u16 tag)
{
    u32 i = (u32)(tag - tp->first_mtag);
    PXM_ASSERT(tag >= tp->first_mtag && i < tp->count);
    __atomic_or_fetch(&tp->free_map[i / 8], 1ull << ((i % 8) * 8), __ATOMIC_RELEASE);
}

int sch_take_mtags(struct mscb_sch *ic, struct tagpool *tp, struct msc_req *rq, u32 n, u32 how)
{
    u16 got[8];

    if (n > tp->count)
        sch_freeze_card(rq->zone, "Requested mtags %d are more than available FE write mtags %d\n", (int)n,
                        (int)tp->count);
    PXM_ASSERT(n >= 1 && n <= ARRAY_SIZE(got));
    for (u32 i = 0; i < n; i++) {
        if (pool_take_one(tp, &got[i])) {
            while (i)
                pool_put_one(tp, got[--i]);
            if (tp->stat)
                __atomic_fetch_add(&tp->stat->alloc_fails, 1, __ATOMIC_RELAXED);
            return -ENOMEM;
        }
    }

    /* List order: taken order, or with MTAG_OWN_LAST the first tag moved
     * to the end. Either way the last entry is the counted tag. */
    u16 *list = rq->mtags;
    if (how & MTAG_OWN_LAST) {
        for (u32 i = 1; i < n; i++)
            list[i - 1] = got[i];
        list[n - 1] = got[0];
    } else {
        for (u32 i = 0; i < n; i++)
            list[i] = got[i];
    }
    /* Published after the list: the count tells an observer the list is whole. */
    __atomic_store_n(&rq->nmtags, (u8)n, __ATOMIC_RELEASE);

    struct mtag_rec *first = mtag_rec_of(ic, got[0]);
    memcpy(first->tags, list, n * sizeof(list[0]));
    first->ntags = (u8)n;
    const u8 opq = tp == &ic->er_tp ? MTAG_OPQ_MSCB_ER
                   : (tp == &ic->rd_dtp[0].tp || tp == &ic->rd_dtp[1].tp) ? MTAG_OPQ_MSCB
                                                                           : MTAG_OPQ_WRGRP;
    for (u32 i = 0; i < n; i++) {
        struct mtag_rec *r = mtag_rec_of(ic, got[i]);
        r->rq = rq;
        r->w[0] = r->w[1] = r->w[2] = 0;
        r->opq = opq;
    }

    u16 ct = list[n - 1];
    struct mtag_rec *cr = mtag_rec_of(ic, ct);
    if (cr->allocs != cr->frees)
        sch_freeze_card(rq->zone, "Double mtag allocation on mtag=0x%x(stats exp=0x%llx Got=0x%llx).\n", (u32)ct,
                        (unsigned long long)cr->allocs, (unsigned long long)cr->frees);
    cr->allocs++;
    if (tp->stat)
        __atomic_fetch_add(&tp->stat->allocs, (u64)n, __ATOMIC_RELAXED);
    return 0;
}

void sch_put_mtags(struct mscb_sch *ic, struct msc_req *rq)
{
    u32 n = rq->nmtags;
    if (!n)
        return;
    mtag_rec_of(ic, rq->mtags[n - 1])->allocs--;
    for (u32 i = 0; i < n; i++) {
        struct mtag_rec *r = mtag_rec_of(ic, rq->mtags[i]);
        PXM_ASSERT(r->owner && r->rq == rq);
        r->rq = nullptr;
        r->ntags = 0;
        pool_put_one(r->owner, rq->mtags[i]);
        if (r->owner->stat)
            mp_ctr_add(&r->owner->stat->frees, 1);
    }
    rq->nmtags = 0;
}

void sch_comp_put_mtags(struct sch_ctrl *ctrl, struct msc_req *rq)
{
    u32 n = rq->nmtags;
    for (u32 i = 0; i < n; i++) {
        u16 t = rq->mtags[i];
        PXM_ASSERT(t < ctrl->nmtags);
        struct mtag_rec *r = &ctrl->mtags[t];
        PXM_ASSERT(r->owner);
        r->rq = nullptr;
        r->ntags = 0;
        if (r->owner->stat)
            mp_ctr_add(&r->owner->stat->frees, 1);
        pool_put_one(r->owner, t);
    }
    rq->nmtags = 0;
}
