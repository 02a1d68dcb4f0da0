/* Aggregated submission of sector-segment writes.
 *
 * The write stages of one request are gathered per column into the zio's
 * table, and only the first of them enters the write queue: its DMA write
 * moves every gathered piece. A run that does not fit one operation is
 * declined and the caller submits it the ordinary way. */
#include "sch/issue/sch_aggr.h"

#include <atomic>

#include "sch/comp/comp.h"
#include "kplat/atomic.h"
#include "kplat/lock.h"
#include "ndm/sch_dev_state.h"
#include "sch/issue/sch_entry.h"
#include "ndm/sch_issue.h"
#include "ndm/submit.h"

int can_aggr_usbs(struct nio *io, u32 flag)
{
    if (!flag || !io)
        return 0;
    if ((io->flags & (NIO_FLAG_USB_IOUS | NIO_FLAG_FORCE_COMP_WAKE)) != NIO_FLAG_USB_IOUS)
        return 0;
    return io->iou && (io->iou[0].flags & IOU_FLAG_PCI_MAPPED) ? 1 : 0;
}

static void aggr_leave(struct sch_dev_state *sds)
{
    if (sds->submitters.fetch_sub(1) != 1)
        return;
    if (sds->force_issue_pending.load()) {
        sds->force_issue_pending.store(0);
        smp_mb();
        sch_set_event_and_wake(sds, SCH_EV_FORCE_ISSUE);
    }
    struct comp_state *cs = &sds->comp;
    if (cs->dcq_pending.load(std::memory_order_acquire)) {
        cs->dcq_pending.store(0, std::memory_order_relaxed);
        smp_mb();
        if (cs->worker_started && !cs->worker.running.load())
            wake_up(&cs->worker.wq);
    }
}

/* A declined run goes the ordinary way, which prepares its requests again:
 * a pool buffer taken by this attempt's preparation would be lost there. */
static void aggr_decline(struct sch_dev_state *sds, struct zio *z, u32 first, u32 nprepared, u32 *accepted)
{
    for (u32 k = 0; k < nprepared; k++)
        dmawr_put_buf(zio_msc_req(z, first + k));
    *accepted = 0;
    aggr_leave(sds);
}

/* Write-buffer tags an aggregation of m rows over ncols columns needs, with
 * granule 1 << gshift; the product is kept to 8 bits. */
static u32 aggr_bufs_needed(u32 m, u32 ncols, u32 gshift)
{
    u8 prod = (u8)(m * ncols);
    return (u8)(((u32)prod - 1 + (1u << gshift)) >> gshift);
}

void sch_aggr_submit_zio(struct zio *z, u32 first, u32 nreqs, u32 count2, u8 is_first_submit, u8 is_last_submit,
                         u32 do_comp_work, u32 *accepted)
{
    (void)count2;
    struct ndm_zone *zone = z->zone;
    struct ndm_dev *dev = zone->dev;
    struct sch_dev_state *sds = dev->sds;
    bool polled = sch_in_uefi_mode;

    *accepted = 1;
    sds->submitters.fetch_add(1);
    if (is_first_submit) {
        sch_choose_comp_queue(sds, z);
        z->msc_submitted = 1;
        z->early_submitted = 1;
        z->msc_completed = 0;
        z->early_completed = 0;
        z->comp_state = 0;
        for (u32 c = 0; c < AGGR_MAX_COLS; c++)
            z->aggr_cnt[c] = 0;
    } else {
        z->msc_submitted = (u16)(z->msc_submitted + 1);
        z->early_submitted = (u16)(z->early_submitted + 1);
    }
    smp_wmb();
    WRITE_ONCE(z->last_part, is_last_submit);

    /* The table has room for 4 columns: a wider zone is not aggregated. */
    u32 ncols = zone->ncols;
    if (ncols > AGGR_MAX_COLS || !nreqs) {
        *accepted = 0;
        aggr_leave(sds);
        return;
    }

    for (u32 k = 0; k < nreqs; k++) {
        struct msc_req *q = zio_msc_req(z, first + k);
        sch_entry_calls.init_si(q, 0);
        q->rflags |= MSC_RQF_USB_AGGR;
        if (sch_entry_calls.prep_nolock)
            sch_entry_calls.prep_nolock(q);
        else if (q->op < SCH_NUM_OP_KINDS && op_static_info[q->op].prep_nolock)
            op_static_info[q->op].prep_nolock(q);
        /* One packet per piece: a piece across two columns goes the ordinary way. */
        u32 c = q->ncols ? q->cols[0] : 0;
        if (q->ncols != 1 || c >= AGGR_MAX_COLS || z->aggr_cnt[c] >= AGGR_MAX_ROWS) {
            aggr_decline(sds, z, first, k + 1, accepted);
            return;
        }
        z->aggr_tbl[z->aggr_cnt[c]][c] = (u8)k;
        z->aggr_cnt[c]++;
    }

    u32 m = 0;
    for (u32 c = 0; c < ncols; c++)
        if (z->aggr_cnt[c] > m)
            m = z->aggr_cnt[c];
    u32 len = 0;
    for (u32 r = 0; r < m; r++)
        for (u32 c = 0; c < ncols; c++)
            if (z->aggr_cnt[c] > r)
                len += zio_msc_req(z, first + z->aggr_tbl[r][c])->len;
    z->aggr_len = len;

    struct msc_req *h = zio_msc_req(z, first);
    struct mscb_sch *ic = h->mscb ? h->mscb->sch : nullptr;
    u32 gshift = dev->buf_granule ? dev->buf_granule_shift : 0;
    u32 b = aggr_bufs_needed(m, ncols, gshift);
    u32 avail = ic && ic->wr_dtp ? ic->wr_dtp->tp.count : 0;
    if (b > avail) {
        aggr_decline(sds, z, first, nreqs, accepted);
        return;
    }

    if (is_last_submit && polled) {
        spin_lock(&zone->polled_lock);
        list_add_tail(&z->poll_link, &zone->polled);
        __atomic_fetch_add(&zone->polled_pending, 1, __ATOMIC_RELEASE);
        spin_unlock(&zone->polled_lock);
    }
    h->nwrbufs = (u8)b;
    struct mdb_sch *md = h->du ? h->du->sch : nullptr;
    if (md && h->stat_kind < SDS_DU_OP_STATS) {
        u64 i = (u64)md->dev_idx * SDS_DU_OP_STATS + h->stat_kind;
        if (i < sds->num_du_op_stats)
            std::atomic_ref<u64>(sds->du_op_stats[i].count).fetch_add(1, std::memory_order_relaxed);
    }
    submit_wrq_single_rq(h, 0);
    if (do_comp_work)
        sch_entry_calls.submitter_comp_work(&sds->comp, nreqs);
    aggr_leave(sds);
}
