/* Writes without early write termination: a front-end stage moves the host
 * data into write SRAM slots reserved for the request, a back-end stage
 * programs the slots once the front end has completed. The two stages take
 * their tags from different pools (the MSCB's front-end write pool, the
 * DU's back-end pool) and run under the write group's drain token; the
 * program ops go to the card under the MSCB issue lock. */
#include <atomic>

#include "diagnostic/pxmdebug.h"
#include "kplat/dma.h"
#include "kplat/sched.h"
#include "port/src/module/port_api.h"
#include "sch/core/sch_freeze.h"
#include "sch/issue/sch_read.h"
#include "sch/issue/sch_rules.h"
#include "sch/core/sch_stats.h"
#include "ndm/sch_tables.h"
#include "ndm/wlc.h"

#define NW_RQF_FE_BUSY 0x4          /* front-end transfer in flight */
#define NW_RQF_IN_SRAM 0x8          /* the data is in write SRAM */
#define NW_RQF_EB_SWITCH 0x800000   /* last stabilisation write of an erase-block switch */
#define NW_SAMPLE_MASK 0x7FF        /* one in 2048 issued is sampled */
#define NW_SKIP_COL 3
#define NW_BLKB_NONE 0x7FFFFFFFu
#define NW_CLASS 0x00A8000020000000ull  /* program with data, end of column */
#define NW_INSTR_PROG_2P 0x10
#define NW_INSTR_PROG_4X 0x11
#define NW_INSTR_PROG_31 0xB
#define NW_SLOT_FREE 0
#define NW_STATUS_IO 13            /* block status "IO" */

namespace {

inline bool nw_dp(const struct msc_req *rq) { return (rq->uflags & IOU_FLAG_DOUBLE_PLANE) != 0; }
inline u32 nw_mode(const struct msc_req *rq, u32 c) { return (rq->plane_modes >> (2 * c)) & 3; }
inline u32 nw_tags_per_mtag(const struct ndm_dev *dev) { return 1u << rd_tag_shift(dev); }

/* Mtags one request needs when each column takes `slots` tag slots. */
u32 nw_mtags(const struct ndm_zone *zone, u32 slots)
{
    const u32 spt = nw_tags_per_mtag(zone->dev);
    const u32 n = (spt - 1 + slots * zone->ncols) / spt;
    return n ? n : 1;
}

/* Packets per column of a full-block DMA write: one per column byte size. */
u32 nw_fe_chunks(const struct ndm_zone *zone, bool dp)
{
    const u64 len = dmawr_full_len(zone, dp);
    const u64 per_col = zone->ncols ? len / zone->ncols : len;
    const u64 n = zone->col_bytes ? per_col / zone->col_bytes : 1;
    return n ? (u32)n : 1;
}

u32 nw_fe_mtags(const struct ndm_zone *zone, bool dp)
{
    return nw_mtags(zone, op_static_info[MSC_OP_NONDW_WR].count * nw_fe_chunks(zone, dp));
}

u32 nw_be_mtags(const struct ndm_zone *zone) { return nw_mtags(zone, op_static_info[MSC_OP_NONDW_WR].count); }

/* A column's write SRAM slots: its first and the next ones, as many as the
 * DU map gave each column (1 << the plane-group shift). The slots after
 * those are another write group's, whose writes run beside this one's. */
u32 nw_slots_per_col(const struct ndm_dev *dev)
{
    const u32 n = 1u << dev->plane_grp_shift;
    return n < NDM_WR_SRAM_BLKS ? n : NDM_WR_SRAM_BLKS;
}

struct ndm_dev::wr_sram_blk *nw_slot_rec(const struct msc_req *rq, u32 c, u32 rel)
{
    const struct ndm_col_map *cm = &rq->du->cols[c];
    const u32 slot = (rq->du->wr_sram_blk[c] + rel) & 0xFF;
    if (cm->mslice >= NDM_WR_SRAM_MSLS || cm->chan >= NDM_WR_SRAM_CHANS || slot >= NDM_WR_SRAM_BLKS)
        return nullptr;
    return &rq->zone->dev->wr_sram_tbl[cm->mslice][cm->chan][slot];
}

/* Single plane: the first free slot of each column, unless this DU already
 * holds one for the same kind (that earlier request goes first). Double
 * plane: the column's first two slots. Nothing is marked here. */
bool nw_reserve_sram(struct msc_req *rq)
{
    const u32 n = nw_slots_per_col(rq->zone->dev);
    u8 got[NDM_MAX_COLUMNS] = {};
    for (u32 i = 0; i < rq->ncols; i++) {
        const u32 c = rq->cols[i];
        if (nw_dp(rq)) {
            struct ndm_dev::wr_sram_blk *a = nw_slot_rec(rq, c, 0), *b = nw_slot_rec(rq, c, 1);
            if (n < 2 || !a || !b || a->state != NW_SLOT_FREE || b->state != NW_SLOT_FREE)
                return false;
            got[c] = 0;
            continue;
        }
        int found = -1;
        for (u32 s = 0; s < n; s++) {
            struct ndm_dev::wr_sram_blk *r = nw_slot_rec(rq, c, s);
            if (!r)
                break;
            if (r->state != NW_SLOT_FREE) {
                if (r->owner == rq->du->du_no && r->op_kind == rq->op)
                    return false;
                continue;
            }
            if (found < 0)
                found = (int)s;
        }
        if (found < 0)
            return false;
        got[c] = (u8)found;
    }
    for (u32 i = 0; i < rq->ncols; i++)
        rq->sram_slot[rq->cols[i]] = got[rq->cols[i]];
    return true;
}

bool nw_any_skip(const struct msc_req *rq)
{
    u32 any = 0;
    for (u32 c = 0; c < NDM_MAX_COLUMNS; c++)
        any |= rq->skip_mask[c];
    return any != 0;
}

/* Takes the lock the way the erase-block switch must: it cannot wait for
 * the holder to hand its request over. Decrement; spin while negative. */
void nw_issue_lock_spin(struct mscb_sch *ic)
{
    for (;;) {
        if (ic->issue_lock.fetch_sub(1, std::memory_order_acquire) == 1)
            break;
        while ((s32)ic->issue_lock.load(std::memory_order_relaxed) <= 0)
            cpu_relax();
    }
    ic->issue_cpu = (u32)smp_processor_id();
    ic->issue_caller = __builtin_return_address(0);
}

/* A busy word-line context holds the write back; counted as a wait. */
bool nw_wlc_busy(struct mscb_sch *ic, struct msc_req *rq)
{
    if (!wlc_chk_if_ctx_busy(rq))
        return false;
    struct sch_du_xstats *x = sch_du_xstats_of(ic->sds, rq->du->sch->dev_idx);
    if (x)
        x->dw_wait[8].fetch_add(1, std::memory_order_relaxed);     /* -NonEWT-WR_wait_for_wlc_ctx */
    return true;
}

/* The request's own descriptor over a buffer the caller mapped already. */
void nw_own_desc_premapped(struct msc_req *rq, struct iounit *iou)
{
    struct nio *io = &rq->zio->nio;
    struct dmadesc *d = (io->flags & NIO_FLAG_IOU_DMABUF) ? iou->dmadesc
                        : ((io->flags & NIO_FLAG_IODESC_DMADESC) && iou->iodesc) ? io->dmadesc[iou->iodesc[0].dmadesc_id]
                                                                                 : io->dmadesc[0];
    const u64 addr = iou->iodesc ? iou->iodesc[0].addr : 0;
    if (!d || addr < d->dmaaddr || addr >= d->dmaaddr + d->len) {
        printk("FREEZE:  dma addr 0x%llx dma_desc cpu_addr %p len %lu\n", (unsigned long long)addr,
               d ? d->cpuaddr : nullptr, d ? (unsigned long)d->len : 0ul);
        PXM_ASSERT(0);
    }
    const u64 delta = addr - d->dmaaddr;
    rq->dmadesc.dmaaddr = addr;
    rq->dmadesc.cpuaddr = static_cast<char *>(d->cpuaddr) + delta;
    rq->dmadesc.len = d->len;
    rq->dmadesc.extra = d->extra;
    rq->dmadesc.align_off = d->align_off;
}

} // namespace

void prep_wr_host_buf(struct msc_req *rq)
{
    struct iounit *iou = rq->iou;
    if (!rq->zio || !iou)
        return;
    struct nio *io = &rq->zio->nio;
    const bool paired = (iou->flags & IOU_FLAG_DEPENDENT) && !(rq->rflags & 0x20000) && rq->paired;

    if (iou->flags & IOU_FLAG_PCI_MAPPED) {
        rq->rflags |= RQF_DIRECT_DMA;
        if (io->flags & NIO_FLAG_PCI_SCATTERED) {
            rq->rflags |= 0x8000;
            return;
        }
        nw_own_desc_premapped(rq, iou);
        if (paired && rq->paired->iou)
            nw_own_desc_premapped(rq->paired, rq->paired->iou);
        return;
    }

    /* A paired request shares one pool buffer with its dependent. */
    if (!paired)
        sch_map_caller_buf(rq, DMA_TO_DEVICE);
}

int prep_nolock_for_nonewt_wr_common(struct msc_req *rq, u32 use_skip_masks, u8 mask0, u8 mask1, u32 no_buffer)
{
    struct ndm_zone *zone = rq->zone;
    const bool dp = nw_dp(rq);
    const u32 ncols = zone->ncols < NDM_MAX_COLUMNS ? zone->ncols : NDM_MAX_COLUMNS;

    rq->ncols = (u8)ncols;
    for (u32 c = 0; c < ncols; c++)
        rq->cols[c] = (u8)c;

    if (!use_skip_masks) {
        for (u32 c = 0; c < ncols; c++)
            rq->plane_modes = (u16)((rq->plane_modes & ~(3u << (2 * c))) | ((dp ? 3u : 1u) << (2 * c)));
    } else {
        rq->plane_modes = 0;
        for (u32 c = 0; c < ncols; c++) {
            const u8 m = (u8)(3u << (2 * c));
            const bool p0 = (mask0 & m) == m, p1 = (mask1 & m) == m;
            u32 mode = p0 ? (p1 ? 0 : 2) : (p1 ? 1 : 3);
            /* A single-plane request has one slot of data per column:
             * it never programs a second plane. */
            if (!dp && mode == 3)
                mode = 1;
            else if (!dp && mode == 2)
                mode = 0;
            if (!mode) {
                rq->skip_mask[c] = NW_SKIP_COL;
                rq->slice_status[c][1] = rq->slice_status[c][2] = 0;
            }
            rq->plane_modes = (u16)(rq->plane_modes | (mode << (2 * c)));
        }
    }

    if (!no_buffer) {
        prep_wr_host_buf(rq);
        try_prepare_dmawr_buf(rq);
    }

    struct mdb_sch *md = rq->du->sch;
    __atomic_fetch_add(&md->nonewt_prepared, 1, __ATOMIC_RELAXED);
    switch (rq->op) {
    case MSC_OP_NONDW_WR:
        md->prep_pending[1][dp].fetch_add(1);
        break;
    case MSC_OP_DW_COMMIT:
        md->prep_pending[0][dp].fetch_add(1);
        break;
    case MSC_OP_ERASE:
        md->er_pending.fetch_add(1);
        break;
    default:
        break;
    }
    return 0;
}

int prep_nolock_for_nonewt_wr(struct msc_req *rq)
{
    if (!(rq->uflags & IOU_FLAG_SKIP_SLICE) || !rq->iou)
        return prep_nolock_for_nonewt_wr_common(rq, 0, 0, 0, 0);
    const u8 m0 = rq->iou->skip_slice_mask[0];
    const u8 m1 = nw_dp(rq) ? rq->iou->skip_slice_mask[1] : (u8)rq->mscb->missing_lmask;
    return prep_nolock_for_nonewt_wr_common(rq, 1, m0, m1, 0);
}

int prep_and_issue_nonewt_wr_be(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q)
{
    struct sch_dev_state *sds = ic->sds;
    struct mdb_sch *md = rq->du->sch;
    u32 extra = 0;

    if (rq->rflags & RQF_CREDITS) {
        /* Blocked on credits before: its tags are still its own. */
        extra = update_cg_and_get_extra_credits_on_rq(rq);
    } else {
        int rc = sch_take_mtags(ic, &md->bewr_tp, rq, nw_be_mtags(rq->zone), 0);
        if (rc)
            return rc;
        if (sch_rq_needs_credits(rq)) {
            rc = get_rate_limit_credits_for_rq(rq, &md->wrq, q ? 0 : 1);
            if (rc) {
                if (!q)
                    sch_put_mtags(ic, rq);
                return rc;
            }
        }
    }

    if (q) {
        struct msc_req *head = msc_req_queue_pop(q);
        if (head != rq)
            sch_freeze_card(rq->zone, "rq != currq\n");
    }

    if (mscb_issue_trylock(ic)) {
        drain_nonrd_beq(ic);
        issue_sync_be_wr(ic, rq);
        mscb_issue_unlock(ic);
    } else if (!(rq->rflags & NW_RQF_EB_SWITCH)) {
        /* The holder drains the issue queue before it lets go. */
        mpscq_push(&ic->q, msc_req_node(rq));
        sch_mark_rdq_pending(ic);
    } else {
        const int du_no = (int)rq->du->du_no;    /* rq may be gone once issued */
        nw_issue_lock_spin(ic);
        drain_nonrd_beq(ic);
        issue_sync_be_wr(ic, rq);
        mscb_issue_unlock(ic);
        PXM_LOG(ic->dev->ctrl, 6, 'I', 0x20, "", "EB-Switch : Last stab write issued with no try lock on DU %d\n",
                du_no);
    }

    aggr_free_credits_and_wakeup_comp(sds, extra);
    return 0;
}

int prep_and_issue_nonewt_wr(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q)
{
    if (__atomic_load_n(&rq->rflags, __ATOMIC_ACQUIRE) & NW_RQF_FE_BUSY)
        return -EBUSY;

    const bool dp = nw_dp(rq);
    const bool no_host = rq->iou && (rq->iou->flags & IOU_FLAG_NO_HOST_DATA);
    const u32 in_sram = __atomic_load_n(&rq->rflags, __ATOMIC_ACQUIRE) & NW_RQF_IN_SRAM;

    if (!no_host && !in_sram) {
        if (rq->rflags & RQF_DMAWR_COPY_FAILED) {
            /* Its data never fully reached a buffer: nothing of it may be
             * programmed. */
            dmawr_put_buf(rq);
            set_status_and_fail_op_noissue(ic->sds, rq, q, NW_STATUS_IO, 0);
            return 0;
        }
        if (nw_wlc_busy(ic, rq))
            return -EBUSY;
        if (!nw_reserve_sram(rq))
            return -EBUSY;
        int rc = sch_take_mtags(ic, &ic->wr_dtp->tp, rq, nw_fe_mtags(rq->zone, dp), 0);
        if (rc)
            return rc;
        rq->rflags |= NW_RQF_FE_BUSY;
        if (check_fill_mtag_dmawr_buf(rq)) {
            rq->rflags &= ~(u32)NW_RQF_FE_BUSY;
            sch_put_mtags(ic, rq);
            dmawr_put_buf(rq);
            set_status_and_fail_op_noissue(ic->sds, rq, q, NW_STATUS_IO, 0);
            return 0;
        }
        set_busy_wr_sram_state_on_all_cols(rq, dp ? 2 : 1);
        if (!(rq->rflags & RQF_NO_CREDITS)) {
            struct mdb_sch *md = rq->du->sch;
            md->ordered_issued++;
            if (dp)
                md->ordered_dp_issued++;
        }
        save_wlc_state_for_cur_wb(rq);
        issue_full_block_dmawr(ic, rq);
        return -EBUSY;
    }
    if (no_host && !in_sram) {
        if (nw_wlc_busy(ic, rq))
            return -EBUSY;
        if (!nw_reserve_sram(rq))
            return -EBUSY;
        set_busy_wr_sram_state_on_all_cols(rq, dp ? 2 : 1);
        rq->rflags |= NW_RQF_IN_SRAM;
        /* Its one issue is the program: the retries of a refused one come
         * back through the in-SRAM path and save nothing twice. */
        save_wlc_state_for_cur_wb(rq);
    }
    return prep_and_issue_nonewt_wr_be(ic, rq, q);
}

void issue_sync_be_wr(struct mscb_sch *ic, struct msc_req *rq)
{
    struct sch_dev_state *sds = ic->sds;
    struct ndm_zone *zone = rq->zone;
    struct ndm_dev *dev = ic->dev;
    struct mdb_sch *md = rq->du->sch;
    const bool anyskip = nw_any_skip(rq);

    u32 nskip = 0;
    if (anyskip)
        for (u32 i = 0; i < rq->ncols; i++)
            nskip += rq->skip_mask[rq->cols[i]] == NW_SKIP_COL;

    const u16 owner = rq->mtags[rq->nmtags - 1];
    const u32 base_tag = (u32)owner << rd_tag_shift(dev);

    u64 common = 0;
    bool sampled = false;
    if (!(rq->rflags & RQF_NO_CREDITS) && !anyskip) {
        if ((ic->issue_ctr[rq->op] & NW_SAMPLE_MASK) == 0) {
            sampled = true;
            rq->rflags |= RQF_SAMPLED;
            common |= CTLOP_SAMPLE;
        }
        ic->issue_ctr[rq->op]++;
    }
    if (ndm_zone_esr_on(zone) && !sampled && !anyskip) {
        rq->rflags |= MSC_RQF_NONEWT_COMMIT;
        common |= CTLOP_EXTRA;
    }

    const u32 active = rq->ncols - nskip;
    struct ctl_op *ops = ic->ops;
    u32 nops = 0;
    u8 bitmap = 0;
    u64 units = 0;
    const int cpu = smp_processor_id();

    for (u32 i = 0; i < rq->ncols; i++) {
        const u32 c = rq->cols[i];
        const u8 sm = rq->skip_mask[c];
        if (sm == NW_SKIP_COL)
            continue;
        const u64 skip = sm == 1 ? CTLOP_SKIP0 : sm == 2 ? CTLOP_SKIP1 : 0;
        struct mscb_col_state *cs = &ic->cols[c];
        const struct mdb_col *mc = &md->cols[c];
        const u16 tag = (u16)(base_tag + c);

        u64 w0 = ((u64)mc->lmslice << 60) | ((u64)mc->chan << 58) | ((u64)mc->schan << 56) | NW_CLASS | common |
                 skip | ctlop_chan_code(mc->chan) | ((u64)cs->chain_tag << CTLOP_PREV_SHIFT) |
                 ctlop_chain(zone, tag, cs->chain_tag, cs->dep_kind) | tag;
        if (!nops)
            w0 |= (u64)active << CTLOP_COUNT_SHIFT;

        const u32 m = nw_mode(rq, c);
        const u32 blkb = zone->blk_base[m];
        if (blkb == NW_BLKB_NONE)
            sch_freeze_card(zone, "%s() : Invalid plane_type %d off=0x%x\n", "get_blkb_for_col_from_plane_type",
                            (int)m, blkb);
        const struct ndm_dev::wr_sram_blk *slot = nw_slot_rec(rq, c, rq->sram_slot[c]);
        const u32 a = slot ? slot->blk : 0;
        u32 instr = m == 3 ? NW_INSTR_PROG_2P : dev->params->ctrl_4x ? NW_INSTR_PROG_4X : NW_INSTR_PROG_31;

        PXM_ASSERT(nops < ic->nops_max);
        ops[nops].w0 = w0;
        ops[nops].w1 = ctlop_page_word1(dev, mc, blkb + rq->pa.blk, a, ctlop_cmd_word(dev, instr), 0, m == 3);
        nops++;

        cs->chain_tag = tag;
        cs->dep_kind = 1;
        ic->last_op_kind = rq->op;
        bitmap |= (u8)(1u << c);
        units += m == 3 ? 2 * zone->wr_blk_per_col : zone->wr_blk_per_col;
        md->nonewt_col_issued[m == 3][c][cpu]++;
    }

    mp_ctr_add(&dev->zone_stats[zone->pos % NDM_MAX_ZONES].zone_flash_write_bytes, units);
    if (sampled)
        sds->ctrls[ic->ctrl_idx].mtags[owner].sampled_cols = bitmap;

    validate_update_wr_order(ic, rq);
    update_wl_cache_state_on_flash_wr_issue(rq);
    /* Both responses may come, and the request end, before the issue
     * returns: nothing of it is read after. */
    const u32 op = rq->op;
    issue_op_to_hw(rq->mscb->ctrl, sds, ops, nops * (u32)sizeof(*ops));
    ic->stat.wr_issued++;
    sch_count_wr_issued(sds, md, op);
}
