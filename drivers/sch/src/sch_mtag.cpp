/* Mtags of a request: taken from one of the MSCB's pools under its issue
 * lock, so the free maps and records need no lock of their own. */
#include "diagnostic/pxmdebug.h"
#include "sch_freeze.h"
#include "sch_issue.h"

static struct mtag_rec *mtag_rec_of(struct mscb_sch *ic, u16 tag)
{
    struct sch_ctrl *ctrl = &ic->sds->ctrls[ic->ctrl_idx];
    PXM_ASSERT(tag < ctrl->nmtags);
    return &ctrl->mtags[tag];
}

/* Lowest free tag: first non-zero word, lowest non-zero byte in it. */
static int pool_take_one(struct tagpool *tp, u16 *tag)
{
    for (u32 w = 0; w < tp->words; w++) {
        u64 word = tp->free_map[w];
        if (!word)
            continue;
        u32 byte = (u32)__builtin_ctzll(word) / 8;
        u32 t = tp->first_mtag + w * 8 + byte;
        if (t >= 0xffff)
            return -ENOMEM;
        tp->free_map[w] &= ~(0xffull << (byte * 8));
        *tag = (u16)t;
        return 0;
    }
    return -ENOMEM;
}

static void pool_put_one(struct tagpool *tp, u16 tag)
{
    u32 i = (u32)(tag - tp->first_mtag);
    PXM_ASSERT(tag >= tp->first_mtag && i < tp->count);
    tp->free_map[i / 8] |= 1ull << ((i % 8) * 8);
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
                tp->stat->alloc_fails++;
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
    rq->nmtags = (u8)n;

    struct mtag_rec *first = mtag_rec_of(ic, got[0]);
    memcpy(first->tags, list, n * sizeof(list[0]));
    first->ntags = (u8)n;
    for (u32 i = 0; i < n; i++) {
        struct mtag_rec *r = mtag_rec_of(ic, got[i]);
        r->rq = rq;
        r->w[0] = r->w[1] = r->w[2] = 0;
    }

    u16 ct = list[n - 1];
    struct mtag_rec *cr = mtag_rec_of(ic, ct);
    if (cr->allocs != cr->frees)
        sch_freeze_card(rq->zone, "Double mtag allocation on mtag=0x%x(stats exp=0x%llx Got=0x%llx).\n", (u32)ct,
                        (unsigned long long)cr->allocs, (unsigned long long)cr->frees);
    cr->allocs++;
    if (tp->stat)
        tp->stat->allocs += n;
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
