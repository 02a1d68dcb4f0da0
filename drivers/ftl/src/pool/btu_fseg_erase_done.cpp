/* Finishing one erase in the erase thread: the second generation's form,
 * kept apart so that another can take its place. */
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/core/btu_params.h"
#include "ftl/src/pool/btu_rdwl.h"
#include "diagnostic/pxmdebug.h"

// Compared with the low four bits of p0_status only, so 0x19 counts as a failed erase as well as
// 0x09.
#define ERASE_STATUS_FAIL 9

/* Sets the nibbles from the bad-block manager; true when half of the
 * segment's erase blocks in one half are unusable. */
static bool scan_mark_bad(struct btu_device *dev, struct btu_segh *seg)
{
    const u32 e = dev->seg_size / dev->eb_size;
    u32 bad = 0, unusable[2] = {};
    bool whole = false;
    // Holds one entry per erase block, which limits a segment to 32 of them.
    u32 nib[32];
    for (u32 i = 0; i < e; i++) {
        const u64 off = (u64)seg->sf_no * dev->seg_size + (u64)i * dev->eb_size;
        struct ndm_bb_result res = {};
        const int r = ndm_block_is_bad(dev->zone, (s64)off, dev->eb_size, &res);
        PXM_ASSERT(r >= 0);
        nib[i] = fseg_eb_nibble(dev, r ? res.lane_mask : 0);
        bad += nib[i] != 1;
        // The halves are the even and the odd erase blocks. With e = 8 each has four, and the
        // limit e / 2 is also four, so the segment is lost once all blocks of one parity are
        // unusable.
        if (nib[i] == 3 && ++unusable[i & 1] >= e / 2)
            whole = true;
    }
    spin_lock(&seg->lock);
    for (u32 i = 0; i < e; i++)
        fseg_set_nibble(seg, i, nib[i]);
    seg->bad_eb_count = bad;
    spin_unlock(&seg->lock);
    return whole;
}

// Runs in the erase thread for a request that seg_erase_callback listed. A nonzero return ends
// that thread's work and makes the device read-only, so it is kept for failed markings and header
// writes, while a failed erase of a block is only marked.
int seg_erase_complete_one(struct nio *rq)
{
    struct fseg_erq *q = (struct fseg_erq *)rq->priv;
    struct btu_device *dev = q->dev;
    struct btu_seg_acct *a = fseg_acct(dev);
    struct btu_segh *seg = q->seg;
    struct btu_pool *p = fseg_pool(dev, q->pool);
    const u32 e = dev->seg_size / dev->eb_size;
    int rc = 0;

    spin_lock(&seg->lock);
    seg->state &= ~SEG_ST_ERASING;
    spin_unlock(&seg->lock);

    for (s32 i = 0; i < rq->cnt && !rc; i++) {
        const struct iounit *u = &rq->iou[i];
        if ((u->p0_status & 0xF) != ERASE_STATUS_FAIL)
            continue;
        PXM_WARN(dev->ctrl, "ERASE ERROR: Offset %llu, Segment %d, Erase Count %d, ret %d",
                 (unsigned long long)u->offset, (int)seg->sf_no, (int)seg->sf_erase_count, ERASE_STATUS_FAIL);
        dev->erase_fails++;
        const int mr = ftl_mark_bad(dev, u->offset, 0xFF, 0);
        if (mr) {
            PXM_ERR(dev->ctrl, "Mark bad failed for %llu, seg %u ret %d", (unsigned long long)u->offset, seg->sf_no,
                    mr);
            rc = mr;
        }
    }
    if (rc)
        goto rebuild;

    // Comes after the markings above, so blocks that failed in this very erase are counted too.
    if (scan_mark_bad(dev, seg)) {
        PXM_INFO(dev->ctrl, "Segment %u is completely bad, count %u", seg->sf_no, seg->bad_eb_count);
        spin_lock(&seg->lock);
        seg->sf_seg_type = SEG_TYPE_BAD;
        spin_unlock(&seg->lock);
        p->total.fetch_sub(1);
        a->bad.fetch_add(1);
        if (a->gc_started.load())
            check_gc_triggers(dev);
    } else {
        if (a->rdwl_ready)
            btu_rdwl_set_cnt(dev, (u32)((u64)seg->sf_no * e), e, 0);
        update_seg_erased(dev, seg, SEG_TYPE_FREE);
        if (seg->sf_erase_count > p->max_ec) {
            p->max_ec = seg->sf_erase_count;
            p->max_ec_seg = seg->sf_no;
            if (a->rdwl_ready)
                btu_rdwl_update_thr(dev, p->number, p->max_ec);
        }
        // Zero is read as no sequence by fseg_wrwl_check, so the counter must not wrap round to
        // it.
        PXM_ASSERT(++p->alloc_seq != 0);
        seg->aseq = p->alloc_seq;
        if (dev->feature_word & BTU_FEAT_FLASH_SEQ)
            seg->sqnum_flash = seg->aseq;
    }

    {
        const int wr = btu_fseg_write_header(dev, seg, SEGH_W_QUEUE);
        dev->delayed_ec[0]++;
        // With the queued mark clear the header is no longer waiting in the pending list, and the
        // delayed segments can be handed out.
        const bool allowed = !(seg->state & SEG_ST_QUEUED);
        if (allowed) {
            dev->delayed_ec[1]++;
            dev->delayed_ec[2] += a->delayed_cnt;
        }
        if (wr) {
            if (allowed)
                delayed_seg_flush(dev);
            rc = wr;
            goto rebuild;
        }
        spin_lock(&dev->aseg_lock);
        dev->du_mask[BTU_DUM_ERASE][p->number >> 6] &= ~(1ull << (p->number & 63));
        spin_unlock(&dev->aseg_lock);
        spin_lock(&a->lock);
        // The pool rejoins the ready count if it still has dirty segments, because
        // fseg_count_dirty leaves out a pool under erase.
        p->erasing = 0;
        if (p->dirty)
            a->ee_pools++;
        a->total_dirty--;
        spin_unlock(&a->lock);
        a->erased++;

        if (seg->sf_seg_type == SEG_TYPE_FREE) {
            fseg_delayed_add(dev, seg->sf_no);
            if (allowed) {
                delayed_seg_flush(dev);
            } else if (a->delayed_cnt == 2 * a->npools) {
                // The header is still queued, but the list has reached two segments per pool, 128
                // with 64 pools, so a synchronous write pushes the headers out.
                dev->delayed_ec[3]++;
                dev->delayed_ec[4] += a->delayed_cnt;
                const int sr = btu_fseg_write_header(dev, seg, SEGH_W_SYNC);
                if (sr) {
                    btu_set_ro(dev, "Couldn't sync segment headers: Fatal error %d\n", sr);
                    wake_up_all(&a->free_wq);
                    rc = sr;
                    goto rebuild;
                }
                PXM_ASSERT(!(seg->state & SEG_ST_QUEUED));
                delayed_seg_flush(dev);
            }
        } else if (allowed) {
            // A segment that turned bad is not listed, but those waiting before it can go.
            delayed_seg_flush(dev);
        }
    }
rebuild:
    spin_lock(&seg->lock);
    // The error paths come here too, so a rebuild marked on the segment gets its done call
    // whatever the result.
    const bool reb = seg->state & SEG_ST_REBUILD;
    spin_unlock(&seg->lock);
    if (reb)
        btu_rebuild_seg_done(dev, seg->sf_no);
    return rc;
}
