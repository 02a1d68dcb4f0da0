/* The UE summary of a read, the per-erase-block read-error record and the
 * reports of reads that could not be recovered. */
#include "ftl/src/bbh/btu_ue.h"

#include "diagnostic/pxmdebug.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/seg/btu_segh_io.h"
#include "ndm/ndm_api.h"

// Condenses the per-unit status words of a read into counts that tell whether one slice, several
// or none failed, and keeps a two-bit error code per erase block in the segment header. The
// summary starts from ue_get_errors, which fills the struct that ue_validate and ue_recoverable
// then interpret. The header record is changed under the segment's lock and written out after the
// lock is dropped. The remaining functions count user-read outcomes and print failed reads.
#define BTU_DET_UE 6
#define UE_ERASED 3
#define SEGH_WRITE_RD_ERR 10

// Counts the status bytes equal to BTU_DET_UE. A p0_det_status of 0x0600000000000600 has two, so
// the result is 1; a single one gives 0.
int ue_is_multi_ue(struct btu_device *dev, struct iounit *iou)
{
    /* The eight status bytes describe one block's columns. */
    PXM_ASSERT((u32)iou->len <= dev->blk_size);
    u32 ues = 0;
    for (u32 b = 0; b < 8; b++)
        ues += ((iou->p0_det_status >> (8 * b)) & 0xFF) == BTU_DET_UE;
    return ues > 1;
}

static bool in_usb_segment(struct btu_device *dev, const struct iounit *iou)
{
    const u32 pbn = (u32)(iou->offset / dev->blk_size);
    return btu_seg_of_pbn(dev, pbn)->sf_seg_type & SEG_TYPE_USB;
}

void ue_get_errors(struct btu_device *dev, struct iounit *ious, u32 cnt, u32 kind, struct ue_info *ue,
                   u32 failing_slice, void *skip_ctx, ue_skip_fn skip)
{
    PXM_ASSERT(kind == 1);
    // A slice known beforehand counts as one error in one slice, so another unit failing in that
    // slice raises only ue_count, while a different slice makes the read unrecoverable.
    const bool known = failing_slice != UE_NO_SLICE;
    ue->ue_count = ue->slice_count = known ? 1 : 0;
    ue->failing_slice = (u8)failing_slice;
    ue->erased_count = 0;
    u32 second = 0;
    for (u32 i = 0; i < cnt; i++) {
        struct iounit *u = &ious[i];
        if (skip ? skip(skip_ctx, u, i) != 0 : in_usb_segment(dev, u))
            continue;
        const u32 code = u->p0_status & 0xF;
        if (code == 0 || code == 1)
            continue;
        // Erased units are kept apart: they touch neither ue_count nor slice_count, so a read with
        // nothing but these still counts as having no failure.
        if (code == UE_ERASED) {
            ue->erased_count++;
            continue;
        }
        ue->ue_count++;
        // The status holds the code in bits 0 to 3, the slice in bits 4 to 6 and a further count
        // above them, which is added to slice_count after the loop.
        second += u->p0_status >> 7;
        const u32 slice = (u->p0_status >> 4) & 7;
        // Only the latest slice is remembered, so this counts changes of slice: 2, 2, 5 gives 2,
        // and 2, 5, 2 gives 3. What matters to ue_recoverable is whether the count is exactly 1.
        // UE_NO_SLICE equals no three-bit slice, so the first failure always counts.
        if (slice != ue->failing_slice) {
            ue->slice_count++;
            ue->failing_slice = (u8)slice;
        }
    }
    if (ue->ue_count) {
        ue->slice_count += (u8)second;
        PXM_ASSERT(ue->failing_slice != UE_NO_SLICE);
    } else {
        PXM_ASSERT(ue->slice_count == 0 && ue->failing_slice == UE_NO_SLICE);
    }
}

// Tests the same rule that ue_get_errors asserts at its end, but returns the answer, for summaries
// that come from elsewhere.
int ue_validate(const struct ue_info *ue)
{
    if (ue->ue_count)
        return ue->slice_count != 0 && ue->failing_slice != UE_NO_SLICE;
    return ue->slice_count == 0 && ue->failing_slice == UE_NO_SLICE;
}

int ue_recoverable(const struct ue_info *ue) { return ue->slice_count == 1 ? 1 : ue->slice_count == 0 ? 2 : 0; }

u32 seg_get_eb_err(const struct btu_segh *seg, u32 e)
{
    // Four codes share a byte. Erase block 6 is in byte 1 at bits 4 and 5.
    PXM_ASSERT(e < SEG_EB_ERR_MAX);
    const u8 b = ((const u8 *)&seg->uf_data3)[e / 4];
    return (b >> (2 * (e % 4))) & 3;
}

void seg_set_eb_err(struct btu_segh *seg, u32 e, u32 code)
{
    // Rewrites the whole byte, including the codes of three neighbours, so the caller must hold
    // the segment's lock.
    PXM_ASSERT(e < SEG_EB_ERR_MAX);
    u8 *b = &((u8 *)&seg->uf_data3)[e / 4];
    *b = (u8)((*b & ~(3u << (2 * (e % 4)))) | ((code & 3) << (2 * (e % 4))));
}

/* Read-error kinds 1..13 to the code kept per erase block. */
static u32 kind_code(u32 kind)
{
    // Kind 1 maps to 2, kind 2 to 1, and kinds 5, 6 and 13 to 3; the rest map to 0.
    static const u8 codes[14] = {0, 2, 1, 0, 0, 3, 3, 0, 0, 0, 0, 0, 0, 3};
    return kind < 14 ? codes[kind] : 0;
}

int u_handle_rd_err_for_eb(struct btu_device *dev, u64 offset, u32 kind)
{
    const u32 blk = (u32)(offset / dev->blk_size);
    struct btu_segh *seg = btu_seg_of_pbn(dev, blk);
    // The index is relative to the segment. With 256 blocks per erase block and 8 erase blocks per
    // segment, block 2600 is in erase block 10, which is index 2.
    const u32 ebs = dev->d.ebs_per_seg, e = (blk / dev->d.blks_per_eb) % ebs, code = kind_code(kind);
    const bool data = seg->sf_seg_type & SEG_TYPE_PASSIVE;
    // This only logs; the call goes on unless the index is beyond the code array.
    if (!data || e >= ebs || e >= SEG_EB_ERR_MAX)
        PXM_ERR(dev->ctrl, "Error in get eb err invalid seg_type=0x%x eb_index=%d\n", seg->sf_seg_type, (int)e);
    /* The header has room for so many codes only. */
    if (e >= SEG_EB_ERR_MAX)
        return 0;
    spin_lock(&seg->lock);
    const u32 cur = seg_get_eb_err(seg, e);
    // Skips the header write when the record already says as much: the same code, 1 over a stored
    // 2, or anything over a stored 3. Without SEG_TYPE_UE even an equal code goes on, so that the
    // flag gets set.
    if ((seg->sf_seg_type & SEG_TYPE_UE) && (code == cur || (cur == 2 && code == 1) || cur == 3)) {
        spin_unlock(&seg->lock);
        return 0;
    }
    spin_unlock(&seg->lock);
    const bool kept = seg->sf_seg_type & (SEG_TYPE_PASSIVE | SEG_TYPE_ACTIVE);
    if (!kept)
        PXM_ERR(dev->ctrl, "Error in reset eb err invalid seg_type=0x%x\n", seg->sf_seg_type);
    if (!kept || e >= ebs)
        PXM_ERR(dev->ctrl, "Error in set eb err invalid seg_type=0x%x eb_index=%d\n", seg->sf_seg_type, (int)e);
    spin_lock(&seg->lock);
    seg_set_eb_err(seg, e, code);
    // The flag changes together with the code under the lock, since the test above trusts a stored
    // code only when the flag is set.
    seg->sf_seg_type |= SEG_TYPE_UE;
    spin_unlock(&seg->lock);
    return btu_seg_write(dev, seg, SEGH_WRITE_RD_ERR);
}

/* User-read DPP counters of "dpp_stats". */
enum { DPP_USR_ATTR_COLL = 7, DPP_USR_REG, DPP_USR_BBR, DPP_USR_USB, DPP_USR_RECOV };

void dpp_update_user_stats(struct btu_device *dev, u32 attr_coll, u32 multi_slice, u32 usb, u32 bbr)
{
    u32 i;
    // With a single slice only attr_coll matters and usb and bbr are ignored. With several, usb
    // wins over bbr.
    if (!multi_slice)
        i = attr_coll ? DPP_USR_ATTR_COLL : DPP_USR_RECOV;
    else
        i = usb ? DPP_USR_USB : bbr ? DPP_USR_BBR : DPP_USR_REG;
    dev->dpp_stats[i].fetch_add(1);
}

void ue_dump_unrecoverable_nio(struct btu_device *dev, struct nio *nio, const char *tag, int err)
{
    for (s32 i = 0; i < nio->cnt; i++) {
        const struct iounit *u = &nio->iou[i];
        // Rounds up, so with blocks of 4096 bytes a length of 4097 logs two lines. A length of
        // zero or less logs none.
        const u32 blocks = u->len > 0 ? ((u32)u->len + dev->blk_size - 1) / dev->blk_size : 0;
        for (u32 b = 0; b < blocks; b++)
            PXM_WARN(dev->ctrl,
                     "%s: UE (%d) on unit (%d/%d), offset 0x%llX: detailed-error (%u %u %u), detailed-status 0x%llx "
                     "0x%llx\n",
                     tag, err, (int)i, (int)b, (unsigned long long)u->offset, u->p0_status & 0xFu,
                     (u->p0_status >> 4) & 7u, (u32)(u->p0_status >> 7), (unsigned long long)u->p0_det_status,
                     (unsigned long long)u->p1_det_status);
    }
}

void dpp_err_log_iou_info_one(int code, struct pxmdebug_ctrl *ctrl, const char *tag, u32 type, u32 unit, u64 off,
                              s64 len, u64 err_off, u32 iou_cs, u32 lbn, u32 pbn, u32 saved, u32 expected, u32 got,
                              u32 dpp, s32 wlc_type)
{
    PXM_ERR(ctrl, "%s: DPP ERR %d: DPP MODE %d\n", tag, code, (int)type);
    PXM_ERR(ctrl, "        IOU Data: iounit %d offset 0x%llx len %lld err_offset 0x%llx iou_chksum 0x%x\n", (int)unit,
            (unsigned long long)off, (long long)len, (unsigned long long)err_off, iou_cs);
    PXM_ERR(ctrl, "        FMAP Data: LBN 0x%x PBN 0x%x saved_data_attr 0x%x\n", lbn, pbn, saved);
    PXM_ERR(ctrl, "        CheckSum: Expected 0x%x Got 0x%x DPP 0x%x WL cache type %d\n", expected, got, dpp,
            (int)wlc_type);
}
