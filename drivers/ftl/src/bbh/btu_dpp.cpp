/* The DPP check of a completed read. */
#include "ftl/src/bbh/btu_dpp.h"

#include "diagnostic/pxmdebug.h"
#include "ftl/src/bbh/btu_ue.h"
#include "ftl/src/badsch/btu_badsch.h"
#include "ftl/src/core/btu_files.h"
#include "ftl/src/core/btu_raid_ops.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ndm/ndm_dmaaddr.h"

// Adds up the checksums that a completed read returned, compares each sum with the value expected
// for its group of units, and acts on or reports the differences. The check and the dump walk the
// units in array order with the same running sum, which closes at the first unit not flagged
// DPP_NOT_ALONE. The check can hand the read over, queue relocations, mark skips and fold sums
// into the caller's attribute words. The dump passes each failing group to the report code, which
// recomputes attributes from the data buffers and looks for the sectors that differ from the saved
// attribute.
#define DPP_NOT_ALONE 0x40000u      /* a unit compared only with the rest of its block */
#define DPP_BLOCK_END 0x80000u      /* the unit ends its block */
// All ones acts as minus one, so the first step, acc + cs + 1, yields cs itself. Checksums 0x10
// and 0x20 give 0x10 and then 0x31.
#define DPP_ACC_START 0xFFFFFFFFu
#define DPP_RELOC_STATUS 2u
#define DPP_WHOLE 0x10000u
#define DPP_SECTORS 0x20000u
#define DPP_SECTOR 512u
#define DPP_MAX_PIECES 16u
#define DPP_NO_OFFSET 0xDEADBEEFull
#define DPP_ERR_SECTOR 401
#define DPP_ERR_NO_ATTR 414
#define DPP_ERR_UNFOUND 432

/* The next attribute word that is not a hole, from i on; without words the
 * cursor counts blocks. The caller's array holds a word for every block of
 * the read, holes between them. */
static u32 next_attr(const u32 *attrs, u32 i)
{
    // The hole test reads attrs[i] without a bound, so callers must not ask for a word after the
    // last block has ended.
    while (attrs && attrs[i] == DPP_ATTR_HOLE)
        i++;
    return i;
}

/* The lower part of an attribute word takes the block's folded checksum
 * as acc + cs + 1, the upper part kept. */
static u32 fold_attr(u32 word, u32 acc, u32 type)
{
    // The mask keeps a carry out of the upper part. With type 1, word 0x1234 and acc 0x10, the low
    // byte becomes 0x34 + 0x10 + 1 = 0x45 and the result is 0x1245. A low byte of 0xFF simply
    // becomes acc.
    const u32 mask = type == 1 ? 0xFFu : 0xFFFFu;
    return (word & ~mask) | (((word & mask) + acc + 1) & mask);
}

int check_nio_for_dpp_errors(struct btu_device *dev, struct nio *nio, void *rctx, u32 type, const u16 *expected,
                             u32 *attrs, struct dpp_skip_table *skip, u32 flags, u32 *handed_over)
{
    PXM_ASSERT(btu_data_attr_type(dev) != 0);
    PXM_ASSERT(!(flags & DPP_CHK_INVALID));
    // The table is used only when both the pointer and the flag are given; either one alone leaves
    // every unit checked.
    const bool use_skip = skip && (flags & DPP_CHK_SKIP);
    /* from: the first word not yet used; it moves past a block's word when
     * the block ends, so no word beyond the last block is read. */
    u32 handed = 0, acc = DPP_ACC_START, from = 0;
    int bad = 0;
    for (s32 i = 0; i < nio->cnt; i++) {
        struct iounit *u = &nio->iou[i];
        const bool ends = u->flags & DPP_BLOCK_END;
        if (use_skip) {
            const u32 cur = next_attr(attrs, from);
            PXM_ASSERT(skip->unit_lbn[i] == cur);
            if (skip->skip[skip->unit_lbn[i]]) {
                // A skipped unit that ends its block must still move the cursor, or the next block
                // would be matched with this block's word.
                if (ends)
                    from = cur + 1;
                continue;
            }
        }
        /* One unit gives acc = its checksum; several give the inverted sum
         * of all their sectors' CRCs, as the attribute's lower part is. */
        acc = acc + u->comp_word + 1;
        if (u->flags & DPP_NOT_ALONE)
            continue;
        const u32 got = acc;
        // The sum restarts before any later continue, so a mismatch cannot leak into the next
        // group.
        acc = DPP_ACC_START;
        // The whole group is judged by its closing unit: expected[i] is read for that unit only,
        // and the values of the units before it are not looked at.
        const int mismatch = check_iounit_for_dpp_errors(u, type, expected[i], got & 0xFFFF);
        const u32 cur = next_attr(attrs, from);
        // The fold comes before the mismatch test, so a failing group's checksum also enters its
        // word.
        if (attrs)
            attrs[cur] = fold_attr(attrs[cur], got, type);
        if (ends)
            from = cur + 1;
        if (!mismatch)
            continue;
        bad++;
        PXM_INFO(dev->ctrl, "DPP error E x%x F x%x O x%llx L x%x CS x%x IF x%x SSCM x%x cnt %d F x%x\n",
                 (u32)expected[i], got, (unsigned long long)u->offset, (u32)u->len, (u32)u->comp_word, u->flags,
                 (u32)(u->skip_slice_mask[0] | (u->skip_slice_mask[1] << 8)), (int)i, flags);
        // Only a successful hand-over sets handed. After a failed one the next mismatch in the
        // same read tries again.
        if ((flags & DPP_CHK_RESUBMIT) && !handed) {
            const int rc = qftl_add_badblock_work_read_resubmit(dev, nio, rctx, nio->op, 1, 1);
            if (rc)
                PXM_ERR(dev->ctrl, "DPP_ERR: Raid resubmission failed ret %d\n", rc);
            else
                handed = 1;
        }
        if (use_skip) {
            u8 *m = &skip->skip[skip->unit_lbn[i]];
            // The mark was tested at the top of this pass, so it must still be clear here. Once
            // set, it makes the remaining units of the same lbn skip the check.
            PXM_ASSERT(!*m);
            *m = 1;
        }
        // Unlike the hand-over, this runs for each mismatch, so one read can queue several
        // relocations.
        if (flags & DPP_CHK_RELOCATE) {
            qftl_btu_update_err_stats(dev, DPP_RELOC_STATUS, 0);
            qftl_add_badblock_work_relocate(dev, (u32)(u->offset / dev->blk_size), nio->op, DPP_RELOC_STATUS, 0, 0);
        }
    }
    if (handed_over)
        *handed_over = handed;
    return bad;
}

/* The unit's own attribute over its len/512 sectors, as if it started at
 * sector 0 of a block. */
static u32 unit_attr(const struct iounit *u, u32 type)
{
    void *bufs[DPP_MAX_PIECES];
    u32 lens[DPP_MAX_PIECES], n = 0, left = u->len > 0 ? (u32)u->len : 0;
    // The walk ends when the unit's length is used up, the list ends or the arrays are full. The
    // last piece is cut to what is left: a unit of 1536 bytes over pieces of 1024 and 1024 takes
    // 1024 and 512.
    for (const struct iodesc *d = u->iodesc; d && left && n < DPP_MAX_PIECES; d++) {
        PXM_ASSERT(d->len > 0);
        const u32 take = (u32)d->len < left ? (u32)d->len : left;
        left -= take;
        // The length was already taken off above, so a piece without an address uses up part of
        // the unit but adds no data.
        if (!d->addr)
            continue;
        bufs[n] = (u->flags & IOU_FLAG_PCI_MAPPED) ? ndm_dma_to_cpuaddr(u->dmadesc, d->addr)
                                                   : (void *)(uintptr_t)d->addr;
        lens[n++] = take;
    }
    u32 sectors = 0;
    // Sectors are counted from the pieces kept, not from the unit's length.
    for (u32 k = 0; k < n; k++)
        sectors += lens[k] / DPP_SECTOR;
    u32 out = 0;
    if (type == 1)
        generic_raw_compute_data_attr_8_8(n, bufs, lens, &out, 1, sectors);
    else
        generic_raw_compute_data_attr_16_16(n, bufs, lens, &out, 1, sectors);
    return out;
}

/* Sector k's field of an attribute's upper part. */
static u32 sector_field(u32 attr, u32 k, u32 type)
{
    // Sector 0 sits in the highest field. For k = 3, type 1 reads bit 12 and the other types read
    // bits 25 and 24; sector 7 ends at bit 8 or bit 16, just above the checksum.
    return type == 1 ? (attr >> (15 - k)) & 1u : (attr >> (30 - 2 * k)) & 3u;
}

void dpp_err_log_iou_info(struct btu_device *dev, struct nio *nio, u32 last, u32 first, dpp_block_info_fn info,
                          dpp_expected_fn expected, void *ctx, u32 type, const char *tag)
{
    u32 first_sector = 0, ns = 0, pbn = 0;
    u64 lbn = 0;
    const u32 saved = info(nio, first, &first_sector, &ns, &lbn, &pbn);
    if (first > last)
        return;
    const u32 mask = type == 1 ? 0xFFu : 0xFFFFu;
    u32 own[DPP_MAX_PIECES * 8], got = DPP_ACC_START;
    // The range is inclusive, so a difference of 127 still fits the 128 entries of own.
    PXM_ASSERT(last - first < sizeof(own) / sizeof(own[0]));
    for (u32 j = first; j <= last; j++) {
        own[j - first] = unit_attr(&nio->iou[j], type);
        // The same sum as in the check, but over checksums computed afresh from the buffers
        // instead of the returned comp_word.
        got = got + (own[j - first] & mask) + 1;
    }
    const u32 exp = expected(ctx, last);
    bool reported = false;
    u32 sector = first_sector;
    for (u32 j = first; j <= last; j++) {
        const struct iounit *u = &nio->iou[j];
        const u32 n = u->len > 0 ? (u32)u->len / DPP_SECTOR : 0;
        if (saved == DPP_ATTR_HOLE) {
            // With no saved fields to compare, the failing sector is known only when the unit is a
            // single sector; longer units get the marker value.
            const u64 at = u->len == (s32)DPP_SECTOR ? u->offset : DPP_NO_OFFSET;
            dpp_err_log_iou_info_one(DPP_ERR_NO_ATTR, dev->ctrl, tag, type, j, u->offset, u->len, at, u->comp_word,
                                     (u32)lbn, pbn, saved, exp, got & mask, own[j - first], nio->wlc_type);
            reported = true;
        } else {
            // The saved fields count from the block's start and the unit's own from zero. With
            // first_sector 2 and a unit of 1024 bytes, saved fields 2 and 3 meet own fields 0 and
            // 1, and the next unit starts at 4. The bound is the eight fields an attribute has.
            for (u32 k = 0; k < n && sector + k < 8; k++) {
                if (sector_field(saved, sector + k, type) == sector_field(own[j - first], k, type))
                    continue;
                dpp_err_log_iou_info_one(DPP_ERR_SECTOR, dev->ctrl, tag, type, j, u->offset, u->len,
                                         u->offset + (u64)DPP_SECTOR * k, u->comp_word, (u32)lbn, pbn, saved, exp,
                                         got & mask, own[j - first], nio->wlc_type);
                reported = true;
            }
        }
        sector += n;
    }
    if (reported)
        return;
    for (u32 j = first; j <= last; j++) {
        const struct iounit *u = &nio->iou[j];
        dpp_err_log_iou_info_one(DPP_ERR_UNFOUND, dev->ctrl, tag, type, j, u->offset, u->len, u->offset,
                                 u->comp_word, (u32)lbn, pbn, saved, exp, got & mask, own[j - first], nio->wlc_type);
    }
}

void dpp_dump_unrecoverable_nio(struct btu_device *dev, struct nio *nio, const char *tag, u32 type,
                                dpp_expected_fn expected, void *ctx, dpp_block_info_fn info)
{
    PXM_ASSERT(btu_data_attr_type(dev) != 0);
    u32 acc = DPP_ACC_START, first = 0;
    for (s32 i = 0; i < nio->cnt; i++) {
        struct iounit *u = &nio->iou[i];
        acc = acc + u->comp_word + 1;
        if (u->flags & DPP_NOT_ALONE)
            continue;
        const u32 got = acc;
        acc = DPP_ACC_START;
        const u32 from = first;
        // Moved on before the filter below, so a group that is left out does not become part of
        // the next group's range.
        first = (u32)i + 1;
        // The closing unit's flags decide for its whole group.
        if (!(u->flags & (DPP_WHOLE | DPP_SECTORS)))
            continue;
        if (check_iounit_for_dpp_errors(u, type, expected(ctx, (u32)i), got & 0xFFFF))
            dpp_err_log_iou_info(dev, nio, (u32)i, from, info, expected, ctx, type, tag);
    }
}
