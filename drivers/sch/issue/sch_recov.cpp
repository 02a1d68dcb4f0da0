/* Delayed-write recovery reads: the DU's recovery buffer filled from the
 * columns' write SRAM (front-end ops only) or from the caller's buffers by
 * the CPU, and the hold that reads copying from those buffers keep on them. */
#include "diagnostic/pxmdebug.h"
#include "kplat/dma.h"
#include "kplat/sched.h"
#include "port/src/io/gw_list.h"
#include "sch/core/sch_freeze.h"
#include "ndm/sch_issue.h"
#include "sch/issue/sch_read.h"

namespace {

// Keeps a readable copy of a delayed write's data in the DU's recovery buffer so that its write
// SRAM can be let go. check_submit_dw_recovery_rd_rqs queues one request per read block,
// prep_and_issue_dw_recovery_rd copies that block from SRAM, and the completion of the last
// request publishes the buffer and starts the columns that arrived meanwhile.
// copy_from_user_dma_buf_to_dw_recov_buf fills the same buffer by CPU. The rdb_readers count,
// changed under du->lock, tells a waiter when no read uses the caller's memory any more.
constexpr u32 RQF_RECOV_LAST = 0x20;    /* last request of a set */
constexpr u32 SLICES_PER_COL_SHIFT = 1;
constexpr u32 SECTOR = 512;
// State of a slot whose write is finished with it while reads still hold a reference.
constexpr u32 SLOT_HANDED_OVER = 2;

u32 zone_cols(const struct ndm_zone *zone)
{
    return zone->ncols < NDM_MAX_COLUMNS ? zone->ncols : NDM_MAX_COLUMNS;
}

u32 plane_type(const struct ndm_du *du, u32 c)
{
    // Two bits per column, 0 for no plane and 3 for both: the value 0xD gives type 1 for column 0
    // and type 3 for column 1.
    return (du->plane_type >> (2 * c)) & 3;
}

/* The column's write SRAM slots as its delayed write holds them: the first
 * relative to the column's first table slot, and how many. */
u32 ws_first_slot(const struct mdb_sch *md, u32 c)
{
    return md->dw_tbl[0].sram_slot[c];
}
u32 ws_nslots(const struct ndm_du *du, const struct mdb_sch *md, u32 c)
{
    return plane_type(du, c) == 3 ? md->plane_mult : 1;
}

struct ndm_dev::wr_sram_blk *wr_slot(struct ndm_du *du, u32 c, u32 slot)
{
    const struct ndm_col_map *cm = &du->cols[c];
    // The slot is relative to the DU's first block in this column; all three table indices are
    // checked before the address is formed.
    u32 s = du->wr_sram_blk[c] + slot;
    PXM_ASSERT(cm->mslice < NDM_WR_SRAM_MSLS && cm->chan < NDM_WR_SRAM_CHANS && s < NDM_WR_SRAM_BLKS);
    return &du->zone->dev->wr_sram_tbl[cm->mslice][cm->chan][s];
}

void give_cols(struct msc_req *rq, u16 set)
{
    u32 n = 0;
    // The list comes out in ascending order: set 0b1010 gives columns 1 and 3 and ncols 2.
    for (u32 c = 0; c < NDM_MAX_COLUMNS; c++)
        if (set & (1u << c))
            rq->cols[n++] = (u8)c;
    rq->ncols = (u8)n;
}

/* What the DU's scheduler build leaves to the first use of a request. */
void prep_recov_rq(struct mdb_sch *md, struct msc_req *rq)
{
    struct ndm_zone *zone = md->zone;
    rq->op = MSC_OP_DW_RECOV_READ;
    rq->stat_kind = MSC_OP_DW_RECOV_READ;
    rq->du = md->du;
    rq->zone = zone;
    rq->mscb = md->du->mscb;
    rq->len = (u32)zone->rd_blk_sz;
    // Assigned, not ORed, which clears RQF_RECOV_LAST from an earlier use; the caller must add
    // that flag afterwards.
    rq->rflags = RQF_DIRECT_DMA;
    rq->pa = {rq->mscb->idx, md->du->idx_in_mscb, md->du->du_no, 0, 0};
    rq->nmtags = 0;
    for (u32 c = 0; c < NDM_MAX_COLUMNS; c++)
        rq->skip_mask[c] = 0;
}

bool desc_ok(struct dmadesc *const *descs, u32 i, u32 n)
{
    return i < n && descs[i];
}

} // namespace

void check_submit_dw_recovery_rd_rqs(struct mscb_sch *ic, struct mdb_sch *md, u16 cols)
{
    (void)ic;
    struct ndm_du *du = md->du;
    // Columns arriving while a set is in flight are only remembered here; the completion calls
    // again with cols 0 to submit them.
    md->rdb_pending |= cols;
    if (!md->rdb_pending || md->rdb_submitted)
        return;

    u16 single = 0, dbl = 0;
    for (u32 c = 0; c < zone_cols(md->zone); c++) {
        if (!(md->rdb_pending & (1u << c)))
            continue;
        u32 t = plane_type(du, c);
        // single takes in two-plane columns as well, so a type 3 column is read by both loops
        // below, one plane in each.
        if (t)
            single |= (u16)(1u << c);
        if (t == 3)
            dbl |= (u16)(1u << c);
    }
    /* Columns without a plane hold nothing to read back: a set with no
     * request would never complete and would hold later columns forever. */
    if (!single || !md->nrdb_ctx) {
        md->rdb_pending = 0;
        return;
    }

    const u32 n = md->nrdb_ctx;
    // With 8 requests and a plane_mult of 2, h is 4: requests 4 to 7 copy the second plane and 0
    // to 3 the first.
    const u32 h = n / (md->plane_mult ? md->plane_mult : 1);
    const u32 cpu = (u32)smp_processor_id() % NR_CPUS;
    // Both fields change before anything is queued, since the last request's completion clears
    // rdb_submitted and looks at rdb_pending again.
    md->rdb_submitted = 1;
    md->rdb_pending = 0;
    if (dbl) {
        // The second plane goes first so that the request flagged last is queued at the end. That
        // one carries the single set, so its completion covers each column of both loops.
        for (u32 k = h; k < n; k++) {
            struct msc_req *rq = &md->rdb_ctx[k];
            prep_recov_rq(md, rq);
            give_cols(rq, dbl);
            md->rdb_queued[cpu]++;
            submit_rdq_no_issue(rq);
        }
    }
    for (u32 k = 0; k < h; k++) {
        struct msc_req *rq = &md->rdb_ctx[k];
        prep_recov_rq(md, rq);
        give_cols(rq, single);
        if (k + 1 == h)
            rq->rflags |= RQF_RECOV_LAST;
        md->rdb_queued[cpu]++;
        submit_rdq_no_issue(rq);
    }
}

int prep_and_issue_dw_recovery_rd(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q)
{
    struct ndm_zone *zone = rq->zone;
    struct ndm_du *du = rq->du;
    struct mdb_sch *md = du->sch;

    // One mtag is enough, as there is a single front-end op per column and no back-end op. On
    // failure the request has not been popped.
    if (sch_take_mtags(ic, &ic->rd_dtp[0].tp, rq, 1, MTAG_OWN_LAST))
        return -ENOMEM;
    if (q && msc_req_queue_pop(q) != rq)
        sch_freeze_card(zone, "rq != currq");

    // The request's place in rdb_ctx is the read block it copies.
    const u32 k = (u32)(rq - md->rdb_ctx);
    PXM_ASSERT(k < md->nrdb_ctx);
    const u32 s = rd_tag_shift(ic->dev);
    const u32 bpc = rd_col_bytes(zone);
    const u64 wb = zone->rd_blk_sz;
    struct ctl_op *ops = ic->ops;
    u32 nops = 0;

    for (u32 i = 0; i < rq->ncols; i++) {
        const u32 c = rq->cols[i];
        // SRAM addresses advance by half the byte count: with 4096 bytes per column, block 3
        // starts 6144 past the slot's address.
        const u32 sram = wr_slot(du, c, ws_first_slot(md, c))->addr + (((u64)k * bpc) >> SLICES_PER_COL_SHIFT);
        // The buffer is laid out like the data, block after block: with 4 columns of 4096 bytes,
        // column 1 of block 2 goes to 4096 + 32768 = 36864.
        const u64 dst = md->rdb_dma + (u64)c * bpc + (u64)k * wb;
        const u64 extra = nops ? 0 : (u64)rq->ncols << CTLOP_COUNT_SHIFT;
        ops[nops++] = rd_fe_op(ic, rq, c, (u16)((rq->mtags[0] << s) + c), sram, bpc, dst, extra);
    }
    issue_op_to_hw(ic->mscb->ctrl, ic->sds, ops, nops * (u32)sizeof(struct ctl_op));
    return 0;
}

void do_sch_updates_on_comp_for_dw_recovery_rd(struct msc_req *rq)
{
    if (!(rq->rflags & RQF_RECOV_LAST))
        return;
    struct ndm_du *du = rq->du;
    struct mdb_sch *md = du->sch;
    struct ndm_dev *dev = md->zone->dev;

    // The buffer is handed to the CPU before flag 0x1 sends reads to it.
    dma_sync_single_for_cpu(&dev->pdev->dev, md->rdb_dma, md->rdb_len, DMA_FROM_DEVICE);

    spin_lock(&du->lock);
    for (u32 i = 0; i < rq->ncols; i++) {
        const u32 c = rq->cols[i];
        struct rdb_dw_info *ws = &md->rdb_dw_info[c];
        // Done under the lock rd_check_overlap takes: a read has either counted itself in sram_ref
        // already, and the slot is handed over instead of freed, or it will find 0x1 and use the
        // buffer.
        ws->dw_col_flags = (ws->dw_col_flags | 0x1) & ~0x2u;
        const u32 first = ws_first_slot(md, c);
        const u32 st = ws->sram_ref[md->ws_slot[c] & 1] ? SLOT_HANDED_OVER : 0;
        /* Only slots still this delayed write's: one given back meanwhile
         * may already hold another DU's write. */
        for (u32 j = 0; j < ws_nslots(du, md, c); j++) {
            struct ndm_dev::wr_sram_blk *b = wr_slot(du, c, first + j);
            if (b->state == 1 && b->owner == du->du_no)
                b->state = st;
        }
    }
    spin_unlock(&du->lock);

    sch_mark_wrq_pending(md->wg);
    // Must be cleared before the call below, which returns at once while a set counts as
    // submitted.
    md->rdb_submitted = 0;
    check_submit_dw_recovery_rd_rqs(md->mscb, md, 0);
}

int copy_from_user_dma_buf_to_dw_recov_buf(struct ndm_du *du, struct mdb_sch *md)
{
    struct ndm_zone *zone = md->zone;
    const u32 ncols = zone_cols(zone);
    const u32 bpc = rd_col_bytes(zone);
    const u64 wb = zone->rd_blk_sz;
    /* The caller holds the data rows of the block, never its reserved ones. */
    const u32 w_n = md->rdb_dp ? zone->drbpwb2 : zone->drbpwb;
    const u32 h = md->rdb_dp ? w_n / 2 : w_n;
    u32 done[NDM_MAX_COLUMNS] = {};
    u8 *buf = static_cast<u8 *>(md->rdb_buf);

    u64 have = 0;
    // At most two descriptors, and a null first one ends the list; their total must cover all data
    // rows before any byte is copied.
    for (u32 d = 0; d < 2 && md->rdb_hdesc[d]; d++)
        have += md->rdb_hdesc[d]->len;
    bool ok = have >= (u64)w_n * ncols * bpc;

    u64 off = 0;
    for (u32 w = 0; ok && w < w_n; w++) {
        // off advances for skipped columns too, because the caller's data has a chunk for every
        // column of every row.
        for (u32 c = 0; c < ncols; c++, off += bpc) {
            const u32 t = plane_type(du, c);
            // Type 1 takes its data from the first h rows and type 2 from the rest; type 3 takes
            // all of them.
            if (!(t == 3 || (t == 1 && w < h) || (t == 2 && w >= h)))
                continue;
            /* A two-plane column's second plane lies a page on, where its
             * reads look for it. */
            const u32 row = (t == 3 && w >= h) ? rd_wbs_per_page(zone) + (w - h) : done[c];
            u8 *dst = buf + (u64)row * wb + (u64)c * bpc;
            if ((u64)(dst - buf) + bpc > md->rdb_len ||
                copy_from_dma_desc(dst, md->rdb_hdesc, 2, off, bpc, nullptr, nullptr)) {
                ok = false;
                break;
            }
            done[c]++;
        }
    }
    if (!ok) {
        PXM_ERR(zone->ctrl, "Failed copy from user dram to DW recov buf(DU=%d).\n", (int)du->du_no);
        dump_user_dram_dma_desc_in_rdbdw_ctx(du, md);
        sch_freeze_card(zone, "Copy from user DRAM buf to DWrecov buf fail.");
    }
    return 0;
}

int copy_from_dma_desc(void *dst, struct dmadesc *const *descs, u32 ndescs, u64 off, u64 count, u16 *check,
                       u32 *copied)
{
    PXM_ASSERT(!copied || !*copied);
    if (!count)
        return 0;
    u32 i = 0;
    // Whole descriptors before the offset are skipped: with lengths 4096 and 8192, offset 5000
    // becomes 904 in the second, leaving 7288 bytes there.
    while (desc_ok(descs, i, ndescs) && off >= descs[i]->len)
        off -= descs[i++]->len;
    u8 *out = static_cast<u8 *>(dst);
    while (count) {
        // Running out of descriptors fails the call, but what was copied so far stays in dst.
        if (!desc_ok(descs, i, ndescs))
            return -ENOMEM;
        const struct dmadesc *d = descs[i];
        const u64 n = d->len - off < count ? d->len - off : count;
        const u8 *src = static_cast<const u8 *>(d->cpuaddr) + off;
        memcpy(out, src, n);
        if (check) {
            u16 v = *check;
            // The CRC of each sector is subtracted modulo 65536. Sectors count from the start of
            // each descriptor's piece, so a piece that is no multiple of 512 ends with a shorter
            // one.
            for (u64 o = 0; o < n; o += SECTOR)
                v = (u16)(v - dpp_crc16(0xFFFF, src + o, (u32)(n - o < SECTOR ? n - o : SECTOR)));
            *check = v;
            if (copied)
                *copied = 1;
        }
        out += n;
        count -= n;
        off = 0;
        i++;
    }
    return 0;
}

void wait_for_zero_user_dram_ref_cnt(struct mdb_sch *md, u64 *waits)
{
    struct ndm_du *du = md->du;
    spin_lock(&du->lock);
    s32 cnt = md->rdb_readers;
    spin_unlock(&du->lock);
    while (cnt) {
        if (waits)
            (*waits)++;
        // Sleeps without the spinlock. The count is then read again under it, as another read may
        // have registered between the wake-up and the lock.
        wait_event(md->wq, READ_ONCE(md->rdb_readers) == 0);
        spin_lock(&du->lock);
        cnt = md->rdb_readers;
        spin_unlock(&du->lock);
    }
}

void chk_rel_user_dram_ref_cnt(struct ndm_du *du, struct mdb_sch *md, struct msc_req *rq)
{
    // Only requests with this mask took a count in rd_check_overlap; dropping one for any other
    // would release the buffer under a read still copying.
    if (!rq->hcopy_mask)
        return;
    spin_lock(&du->lock);
    const s32 cnt = md->rdb_readers;
    if (cnt < 1) {
        spin_unlock(&du->lock);
        sch_freeze_card(md->zone, "RDBDW user DRAM ref cnt invalid(cnt=%d, DU=%d).", (int)cnt, (int)du->du_no);
    }
    /* Under the lock, but the waiter tests it without. */
    WRITE_ONCE(md->rdb_readers, cnt - 1);
    spin_unlock(&du->lock);
    // Woken on every drop; the waiter's own condition lets it pass only at zero.
    wake_up(&md->wq);
}

void dump_user_dram_dma_desc_in_rdbdw_ctx(struct ndm_du *du, struct mdb_sch *md)
{
    for (u32 d = 0; d < 2; d++) {
        const struct dmadesc *x = md->rdb_hdesc[d];
        if (x)
            PXM_ERR(du->zone->ctrl, "User DMA desc %d dma_addr=0x%llx cpu_addr=0x%p len=%ld\n", (int)d,
                    (unsigned long long)x->dmaaddr, x->cpuaddr, (long)x->len);
    }
}
