/*
 * Validates, sets, scans for and clears the two alternate write locations of a zone's device units
 * (DUs). Setting checks the pair, sends it to the card if the card keeps alternates, and then
 * records it in the DU's mscb. Scanning reads both locations back, decodes for each lane (two per
 * column) the block the data was meant for, turns those blocks into logical offsets, reads them
 * and records bad blocks. The alt_scan slots in the mscb carry the per-lane result from the
 * decoding passes to the reporting loop, so scan_sem is held from their reset to the end of the
 * report. Clearing resets the per-column state that a scan tests before it starts.
 */
#include "ndm/ndm_alt.h"

#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "kplat/kernel.h"
#include "kplat/lock.h"
#include "kplat/printk.h"
#include "port/src/io/misc_intr.h"
#include "port/src/io/nand.h"
#include "sch/svc/b2mu_main.h"
#include "ndm/early_io.h"
#include "ndm/lbn2pbn.h"
#include "ndm/ndm_bb.h"
#include "ndm/pci_map.h"
#include "ndm/sch_dev_state.h"
#include "sch/core/sch_freeze.h"
#include "ndm/submit.h"
#include "sch/card/zone_state.h"

// Marks "no block" both in a scan slot without a decoded origin and in the second location on a
// card that does not use it.
#define ALT_NONE 0xFFFFFFFFu
#define ALT_RD_UFLAG 0x8                /* unit flag of an original-location read */

// The bool return turns the masked capability bit into 0 or 1, which lets alt_unit_count() add the
// two results.
static bool uses_alt1(const struct ndm_dev *dev) { return dev->hw_cap_mask & HW_CAP_ALT1; }
static bool uses_alt2(const struct ndm_dev *dev) { return dev->hw_cap_mask & HW_CAP_ALT2; }

/* Units go in alternate order: the second alternate's unit follows the
 * first's only when the card uses the first. */
static u32 alt_unit_count(const struct ndm_dev *dev) { return (u32)uses_alt1(dev) + (u32)uses_alt2(dev); }
// With both capabilities the second alternate is unit 1; with the second alone it is unit 0. Code
// that fills a unit or reads its status has to go through this index.
static u32 alt2_unit(const struct ndm_dev *dev) { return uses_alt1(dev) ? 1 : 0; }

// Each column owns two mask bits, one per lane, and counts as skipped when both are set. For mask
// 0x0c and column 1, (0x0c >> 2) & 3 is 3, so that column is skipped; column 0 gives 0 and is
// kept.
static bool col_skipped(u32 skip_mask, u32 c) { return ((skip_mask >> (2 * c)) & 3) == 3; }

/* ---- Validation -------------------------------------------------------------- */

int validate_alt_locations(struct ndm_zone *zone, s64 alt1, s64 alt2, struct ndm_pbn *pa1, struct ndm_pbn *pa2)
{
    struct ndm_dev *dev = zone->dev;

    // The sign tests come before the casts to u64, so the size comparison sees non-negative
    // values. Both offsets are checked here and for alignment below, even on a card that does not
    // use the second.
    if (alt1 < 0 || alt2 < 0 || alt1 == alt2 || (u64)alt1 >= zone->size || (u64)alt2 >= zone->size) {
        PXM_ERR(zone->ctrl, "Invalid Alternate locations specified.  Alternate location1: %lld Alternate location2: %lld.",
                (long long)alt1, (long long)alt2);
        return -EINVAL;
    }
    if ((u64)alt1 % zone->wr_blk_sz || (u64)alt2 % zone->wr_blk_sz) {
        PXM_ERR(zone->ctrl,
                "One or more alternate locations among alternate location1: %lld and alternate location2: %lld is not "
                "aligned write block size of %ld.",
                (long long)alt1, (long long)alt2, (long)zone->wr_blk_sz);
        return -EINVAL;
    }
    struct ndm_pbn p1 = {}, p2 = {};
    // Alternate 1 is translated whatever the card's capabilities are, because callers pick the DU
    // from pa1. The outputs are written just before a return of 0, so a failed call leaves them
    // untouched.
    int rc = lbn2pbn(zone, alt1, &p1);
    if (rc) {
        PXM_ERR(zone->ctrl,
                "Conversion of Logical Block Number to Physical Block Number for alternate1 offset %lld failed with "
                "error %d.",
                (long long)alt1, rc);
        return rc;
    }
    // Without a second alternate there is no second block to compare, so the DU and block checks
    // are bypassed and its block is reported as ALT_NONE.
    if (!uses_alt2(dev)) {
        p2.blk = ALT_NONE;
        *pa1 = p1;
        *pa2 = p2;
        return 0;
    }
    rc = lbn2pbn(zone, alt2, &p2);
    if (rc) {
        PXM_ERR(zone->ctrl,
                "Conversion of Logical Block Number to Physical Block Number for alternate2 offset %lld failed with "
                "error %d.",
                (long long)alt2, rc);
        return rc;
    }
    // Both locations are handled through one mscb, the one found through pa1.du, so they must lie
    // in the same DU.
    if (p1.du != p2.du) {
        PXM_ERR(zone->ctrl, "The alternate locations %lld[DU=%d] and %lld[DU=%d] do not belong to the same Device unit.",
                (long long)alt1, (int)p1.du, (long long)alt2, (int)p2.du);
        return -EINVAL;
    }
    // Two different offsets can still translate to the same block, which the earlier alt1 == alt2
    // test does not catch.
    if (p1.blk == p2.blk) {
        PXM_ERR(zone->ctrl,
                "The alternate locations %lld[Read Block within Subchannel=%d] and %lld[Read Block within "
                "Subchannel=%d fall in same block.",
                (long long)alt1, (int)p1.blk, (long long)alt2, (int)p2.blk);
        return -EINVAL;
    }
    *pa1 = p1;
    *pa2 = p2;
    return 0;
}

// Refuses an offset that has the bit at er_blk_shift set. With a shift of 21, offset 0x200000 is
// refused and 0x400000 is accepted. Devices without the double-plane capability accept every
// offset here.
int if_double_plane_validate_alts(struct ndm_zone *zone, u64 offset)
{
    if (!(zone->dev->hw_cap_mask & HW_CAP_DOUBLE_PLANE))
        return 0;
    u32 shift = zone->er_blk_shift;
    // The width test has to come first, since shifting a 32-bit value by 32 or more is undefined.
    if (shift >= 32 || !((u32)offset & (1u << shift)))
        return 0;
    dump_stack();
    PXM_ERR(zone->ctrl, "IOUnit offset %llu is not in the first plane.", (unsigned long long)offset);
    return -EINVAL;
}

// Requires both lanes of a column to be skipped together: the odd bits, shifted down, must equal
// the even bits. 0x0c gives 4 on both sides and passes, while 0x04 gives 0 against 4 and fails. A
// zero mask means nothing is skipped and is accepted at once.
bool ndm_alt_skip_mask_valid(struct ndm_zone *zone, u32 skip_mask)
{
    if (!skip_mask)
        return true;
    if (((skip_mask & 0xaa) >> 1) != (skip_mask & 0x55))
        return false;
    // At least one lane pair must stay unskipped. With four columns, 0xff has 8 bits set, which is
    // not below 2 * 4, so it is refused.
    return (u32)__builtin_popcount(skip_mask) < 2 * zone->ncols;
}

void sch_update_alt_locations(struct mscb_sch_state *mscb, const struct ndm_pbn *alt1, const struct ndm_pbn *alt2)
{
    // Keeps copies, so the caller's structures may live on its stack. The set path calls this
    // under set_sem and after the card accepted the pair.
    mscb->alt1 = *alt1;
    mscb->alt2 = *alt2;
}

/* ---- Set --------------------------------------------------------------------- */

static void fill_alt_unit(struct iounit *u, u64 off, u64 len, u32 flags, u32 skip_mask)
{
    // Clearing the unit first matters because requests are reused: an old skip mask or descriptor
    // pointer would otherwise survive. The scan path therefore sets iodesc and dmadesc after this
    // call.
    memset(u, 0, sizeof(*u));
    u->offset = off;
    u->len = (s32)len;
    u->flags = flags;
    if (skip_mask) {
        // The flag goes along with a non-zero mask only; a unit without skipped lanes carries
        // neither.
        u->flags |= IOU_FLAG_SKIP_SLICE;
        u->skip_slice_mask[0] = (u8)skip_mask;
        u->skip_slice_mask[1] = 0;
    }
}

int ndm_set_alternate_write_locations(struct ndm_zone *zone, s64 alt1, s64 alt2, u32 skip_mask)
{
    struct ndm_dev *dev = zone->dev;
    struct ndm_pbn pa1, pa2;
    int rc;

    if (!(zone->cap_mask & ZONE_CAP_EWT)) {
        PXM_ERR(zone->ctrl, "Early Write Termination is not supported.");
        return -ENOSYS;
    }
    if ((rc = validate_alt_locations(zone, alt1, alt2, &pa1, &pa2)))
        return rc;
    if (if_double_plane_validate_alts(zone, (u64)alt1) || if_double_plane_validate_alts(zone, (u64)alt2))
        return -EINVAL;
    if (!ndm_alt_skip_mask_valid(zone, skip_mask)) {
        PXM_ERR(zone->ctrl, "Set-Alt failed due to invalid skip mask 0x%x.", skip_mask);
        return -EINVAL;
    }
    // validate_alt_locations() has put both locations in one DU, so one mscb and one semaphore
    // cover the whole request.
    struct mscb_sch_state *mscb = zone->dus[pa1.du].mscb;
    // The try-lock makes a second concurrent set on the same DU fail with -EBUSY instead of
    // waiting. The semaphore also guards set_alt_io, which belongs to the mscb and is refilled by
    // each set.
    if (down_trylock(&mscb->set_sem)) {
        PXM_ERR(zone->ctrl, "Set-Alternate request failed with %d(zone=%s, DU=%d).", -EBUSY, zone->name,
                (int)pa1.du);
        return -EBUSY;
    }

    u32 n = alt_unit_count(dev);
    /* A card that keeps no alternates has nothing to be told. */
    if (n) {
        struct nio *io = mscb->set_alt_io;
        io->op = NIO_OP_ALT_SET;
        io->flags = 0;
        io->status = 0;
        io->end_io = nullptr;
        io->end_io_data = 0;
        io->cnt = (s32)n;
        if (uses_alt1(dev))
            fill_alt_unit(&io->iou[0], (u64)alt1, zone->wr_blk_sz, IOU_FLAG_ALT1, skip_mask);
        if (uses_alt2(dev))
            fill_alt_unit(&io->iou[alt2_unit(dev)], (u64)alt2, zone->wr_blk_sz, IOU_FLAG_ALT2, skip_mask);
        rc = ndm_submit_io(io, 0);
        // On a failed submission the recorded locations stay as they were, so the mscb does not
        // describe a pair that the card refused.
        if (rc) {
            up(&mscb->set_sem);
            return rc;
        }
    }
    // Reached also when the card keeps no alternates: the pair is then recorded in the mscb
    // without a request being sent.
    sch_update_alt_locations(mscb, &pa1, &pa2);
    up(&mscb->set_sem);
    return 0;
}

/* ---- Scan decoding ------------------------------------------------------------ */

int pbn2lbn(struct ndm_zone *zone, const struct ndm_pbn *pa, u64 *lbn)
{
    // The DU number indexes zone->dus below, so it is checked before that access.
    if (pa->du >= zone->num_dus)
        return -EINVAL;
    struct ndm_pbn rel = *pa;
    // The subtraction is unsigned, so a block below the DU's first one wraps to a huge value and
    // is caught by the same mask test as one above its last. With bases 100 and 512 and mask 511,
    // block 700 becomes 88 and passes; block 600 wraps and is rejected.
    rel.blk = pa->blk - (u32)zone->l2p->blk_base - zone->dus[pa->du].blk_base;
    /* Rows come from the card: one outside the DU names no block of it. */
    if (rel.blk > zone->l2p->blk_mask)
        return -EINVAL;
    return zone_pbn2lbn(zone->l2p, &rel, lbn);
}

void sch_get_alt_scan_pbns(struct mscb_sch_state *mscb, u32 skip_mask, const u8 *buf, u32 tag)
{
    struct ndm_zone *zone = mscb->zone;
    for (u32 c = 0; c < zone->ncols && c < NDM_MAX_COLUMNS; c++) {
        if (col_skipped(skip_mask, c))
            continue;
        for (u32 p = 0; p < 2; p++) {
            struct mscb_sch_state::alt_scan_slot *s = &mscb->alt_scan[2 * c + p];
            // A slot claimed by an earlier pass, marked as erased or skipped, is left alone. This
            // makes the order of the passes decide which location wins.
            if (s->alt_state != ALT_ST_UNSCANNED)
                continue;
            u32 copies[3];
            // Each lane has its own record of three 32-bit copies, at a column stride plus a lane
            // stride. Copying them out avoids reading 32-bit values from a byte buffer at a
            // possibly unaligned address.
            memcpy(copies, buf + c * ALT_SCAN_BYTES_PER_COL + p * ALT_SCAN_REC_BYTES, sizeof(copies));
            s->orig_pbn = nemi_nand_get_orig_pbn(mscb->ctrl, (u32)zone->rd_page_sz, copies);
            // If no origin comes out of the three copies the slot stays unscanned, so a later pass
            // over the other location can still fill it.
            if (s->orig_pbn != ALT_NONE)
                s->alt_state = tag;
        }
    }
}

/* Erased (never written) at this location: nothing to look for there. */
static void alt_mark_erased(struct mscb_sch_state *mscb, const struct iounit *u)
{
    for (u32 l = 0; l < 2 * mscb->zone->ncols && l < NDM_ALT_LANES; l++) {
        struct mscb_sch_state::alt_scan_slot *s = &mscb->alt_scan[l];
        // The status word holds one byte per lane: 0x030000 has the value 3 in byte 2, so lane 2
        // is marked. A lane already resolved from alternate 2 keeps its result, and a skipped lane
        // stays skipped.
        if (((u->p0_det_status >> (8 * l)) & 0xff) == 3 && s->alt_state != ALT_ST_ALT2 &&
            s->alt_state != ALT_ST_SKIPPED)
            s->alt_state = ALT_ST_NONE;
    }
}

/* A home block decoded from flash counts only inside the scanned DU: a
 * corrupt record would send recovery to an unrelated block. Such a slot is
 * left to the other location; the lanes returned end as nothing found. */
static u32 alt_scan_pass(struct ndm_zone *zone, const struct ndm_du *du, struct mscb_sch_state *mscb, u32 skip_mask,
                         const u8 *buf, u32 tag)
{
    const struct lbn2pbn_ctx *l2p = zone->l2p;
    u32 bad = 0;
    sch_get_alt_scan_pbns(mscb, skip_mask, buf, tag);
    for (u32 l = 0; l < 2 * zone->ncols && l < NDM_ALT_LANES; l++) {
        struct mscb_sch_state::alt_scan_slot *s = &mscb->alt_scan[l];
        // The same wrapping range test as in pbn2lbn(), applied to lanes this pass has just
        // claimed. Blocks that pass it will also pass the later conversion's block check.
        if (s->alt_state != tag || s->orig_pbn - (u32)l2p->blk_base - du->blk_base <= l2p->blk_mask)
            continue;
        PXM_ERR(zone->ctrl, "Alternate record names block %u outside DU %d(zone=%s, lane=%u, alt=%u); ignored.",
                s->orig_pbn, (int)du->du_no, zone->name, l, tag);
        s->orig_pbn = ALT_NONE;
        s->alt_state = ALT_ST_UNSCANNED;
        // The lane goes back to unscanned so that the other location may still supply it; the
        // returned bit lets the caller close it if neither does.
        bad |= 1u << l;
    }
    return bad;
}

int sch_process_alt_scan_info(struct ndm_zone *zone, s64 alt1, s64 alt2, u32 skip_mask, const u8 *buf1,
                              const u8 *buf2, struct nio *io)
{
    struct ndm_dev *dev = zone->dev;
    bool has1 = uses_alt1(dev), has2 = uses_alt2(dev);
    struct ndm_pbn p1 = {}, p2 = {};
    int rc;

    if (has1 && (rc = lbn2pbn(zone, alt1, &p1)))
        return rc;
    if (has2 && (rc = lbn2pbn(zone, alt2, &p2)))
        return rc;
    /* Without either location the DU is still alt1's. */
    if (!has1 && !has2 && (rc = lbn2pbn(zone, alt1, &p1)))
        return rc;
    // Takes the DU from a location that was really translated: p2 is used when the card has just
    // the second alternate, since p1 is then still zero.
    struct ndm_du *du = &zone->dus[has1 || !has2 ? p1.du : p2.du];
    struct mscb_sch_state *mscb = du->mscb;
    u32 ncols = zone->ncols < NDM_MAX_COLUMNS ? zone->ncols : NDM_MAX_COLUMNS;

    u32 bad = 0;
    struct eb_col_list lanes;
    ndm_build_lane_list(du, 0xffff, &lanes);
    for (u32 c = 0; c < ncols; c++) {
        if (col_skipped(skip_mask, c))
            continue;
        for (u32 p = 0; p < 2; p++) {
            u32 l = 2 * c + p;
            u32 slice = lanes.ent[l].slice;
            // The bound is tested before the shift, because shifting a 64-bit value by 64 or more
            // is undefined. A lane whose slice is absent from the device mask, or which the mscb
            // lists as missing, is marked skipped so the passes do not decode its record.
            bool bad = slice >= 64 || !(dev->slice_mask & (1ull << slice));
            if (bad || (mscb->missing_lmask & (1u << l)))
                mscb->alt_scan[l].alt_state = ALT_ST_SKIPPED;
        }
    }

    if (dev->hw_cap_mask & HW_CAP_ALT_SCAN_STATUS) {
        if (!has1 && !has2)
            return 0;
        // Alternate 2 is decoded first and the slots it fills are not overwritten by alternate 1,
        // so its record takes precedence when both locations hold one.
        if (has2) {
            alt_mark_erased(mscb, &io->iou[alt2_unit(dev)]);
            bad |= alt_scan_pass(zone, du, mscb, skip_mask, buf2, ALT_ST_ALT2);
            // Erased at alternate 2 says nothing about alternate 1. These lanes are reopened, as
            // the alternate 1 pass looks at unscanned slots only.
            for (u32 l = 0; l < 2 * ncols; l++)
                if (mscb->alt_scan[l].alt_state == ALT_ST_NONE)
                    mscb->alt_scan[l].alt_state = ALT_ST_UNSCANNED;
        }
        if (has1) {
            alt_mark_erased(mscb, &io->iou[0]);
            bad |= alt_scan_pass(zone, du, mscb, skip_mask, buf1, ALT_ST_ALT1);
        }
    } else {
        if (has2)
            bad |= alt_scan_pass(zone, du, mscb, skip_mask, buf2, ALT_ST_ALT2);
        if (has1)
            bad |= alt_scan_pass(zone, du, mscb, skip_mask, buf1, ALT_ST_ALT1);
        // Without per-lane status there is no sign of an erased location, so a lane that neither
        // record resolved ends as nothing found.
        for (u32 l = 0; l < 2 * ncols; l++)
            if (mscb->alt_scan[l].alt_state == ALT_ST_UNSCANNED)
                mscb->alt_scan[l].alt_state = ALT_ST_NONE;
    }

    // Closes lanes whose record was rejected and that no other pass resolved. A lane rejected at
    // alternate 2 but decoded from alternate 1 is no longer unscanned and keeps that result.
    for (u32 l = 0; l < 2 * ncols; l++)
        if ((bad & (1u << l)) && mscb->alt_scan[l].alt_state == ALT_ST_UNSCANNED)
            mscb->alt_scan[l].alt_state = ALT_ST_NONE;

    // Stored last, so a failed translation above leaves the recorded locations unchanged.
    if (has2)
        mscb->alt2 = p2;
    if (has1)
        mscb->alt1 = p1;
    return 0;
}

/* ---- Scan ---------------------------------------------------------------------- */

/* Reads the whole original write block: a read error the card did not flag
 * for an error-status scan fails it. */
static int alt_read_orig(struct ndm_zone *zone, u64 off)
{
    struct ndm_dev *dev = zone->dev;
    // One read unit is requested for each read block of the write block; all of them share the
    // single buffer allocated below.
    struct early_iorp rp = {NIO_OP_SUB_BI_READ, (s32)zone->drbpwb, (s32)zone->drbpwb, 0, 0};
    struct nio *io = nullptr;
    struct dmadesc buf = {};
    int rc = ndm_get_early_io(zone, &rp, &io);
    // If the mapping fails, the request obtained just before has to be given back here, because
    // the common error return does not release it.
    if (!rc && (rc = ndm_alloc_pci_map(zone, zone->wr_data_sz, &buf))) {
        ndm_put_early_io(io);
        io = nullptr;
    }
    if (rc) {
        PXM_ERR(zone->ctrl, " Get early io failed for sub bi read failed for write offset 0x%llx ",
                (unsigned long long)off);
        return rc;
    }
    io->op = NIO_OP_SUB_BI_READ;
    io->cnt = (s32)zone->drbpwb;
    io->end_io = nullptr;
    io->status = 0;
    io->dmadesc[0] = &buf;
    if (dev->wl_cache_on) {
        io->flags = NIO_FLAG_WLC_FIXUP;
        io->wlc_type = 8;
    } else {
        io->flags = 0;
        io->wlc_type = -1;
    }
    for (u32 i = 0; i < zone->drbpwb; i++) {
        struct iounit *u = &io->iou[i];
        memset(u, 0, sizeof(*u));
        // File offset and buffer address advance in step: unit 2 reads at off + 2 * rd_blk_sz into
        // the buffer at the same displacement. The data itself is not looked at; the caller wants
        // the outcome of the read.
        u->offset = off + (u64)i * zone->rd_blk_sz;
        u->len = (s32)zone->rd_blk_sz;
        u->flags = ALT_RD_UFLAG;
        u->iodesc = &io->iodesc[i];
        io->iodesc[i].addr = buf.dmaaddr + (u64)i * zone->rd_blk_sz;
        io->iodesc[i].len = (s32)zone->rd_blk_sz;
    }
    rc = ndm_submit_io(io, 0);
    if (rc && (io->status & NIO_STATUS_NEED_ESTATUS_SCAN))
        rc = 0;
    ndm_free_pci_unmap(zone, zone->wr_data_sz, &buf);
    ndm_put_early_io(io);
    return rc;
}

static void alt_record_bad(struct ndm_zone *zone, const struct eb_col_ent *e, const struct ndm_pbn *pa)
{
    // A failure to record is logged and not returned, so the scan goes on with the remaining lanes
    // and still reports its offsets.
    int rc = b2mu_mark_tobe_bad(zone->dev->b2mu, e->slice, e->channel, e->subchannel, pa, ALT_BB_REASON,
                                zone->eb_shift);
    if (rc)
        PXM_ERR(zone->ctrl,
                "Attempt to record bad block information with reason code %d on Slice: %d Channel: %d subchannel: %d "
                "ReadBlock within subchannel: %d failed with error: %d.",
                ALT_BB_REASON, (int)e->slice, (int)e->channel, (int)e->subchannel, (int)pa->blk, rc);
}

// Indexed by the highest lane state of the scan, which gives the low four bits of the status byte.
static const u8 alt_reason[4] = {0, 10, 11, 12};

/* Once set, a DU's alternates are the card's to use: the issue takes an
 * Alt-Scan only before they are set or after they were cleared. */
static bool du_alts_in_use(const struct ndm_zone *zone, const struct ndm_du *du)
{
    const u32 n = zone->ncols < NDM_MAX_COLUMNS ? zone->ncols : NDM_MAX_COLUMNS;
    for (u32 c = 0; c < n; c++)
        if (__atomic_load_n(&du->sch->dw_info[c].st, __ATOMIC_ACQUIRE) != MSCB_DW_NOT_READY)
            return true;
    return false;
}

/* A scan refused for the DU's state says so and leaves the card alone: the
 * caller clears the alternates first. */
static int scan_refused_alts_set(struct ndm_zone *zone, struct mscb_sch_state *mscb, u32 du_no)
{
    // Must be called with scan_sem held, and releases it; the caller returns the result directly
    // without another up().
    PXM_ERR(zone->ctrl, "Scan-Alternate request failed with %d: the alternates of DU %d are set (zone=%s).", -EBUSY,
            (int)du_no, zone->name);
    up(&mscb->scan_sem);
    return -EBUSY;
}

int ndm_scan_alternate_write_locations(struct ndm_zone *zone, s64 alt1, s64 alt2, u32 skip_mask, u64 *offsets,
                                       u32 *count, u8 *status)
{
    struct ndm_dev *dev = zone->dev;
    struct ndm_pbn pa1, pa2;
    int rc;

    // The outputs get their empty values before the first check. The count is stored only after
    // every origin was read, so a scan that fails midway may have filled some offsets but still
    // reports a count of 0.
    for (u32 i = 0; i < ALT_SCAN_MAX_OFFSETS; i++)
        offsets[i] = ~0ull;
    *count = 0;
    *status = 0;

    if ((rc = validate_alt_locations(zone, alt1, alt2, &pa1, &pa2)))
        return rc;
    if (!ndm_alt_skip_mask_valid(zone, skip_mask)) {
        PXM_ERR(zone->ctrl, "Scan-Alternate request failed with %d because of invalid skip_mask 0x%x.", -EINVAL,
                skip_mask);
        return -EINVAL;
    }
    struct ndm_du *du = &zone->dus[pa1.du];
    struct mscb_sch_state *mscb = du->mscb;
    if (down_trylock(&mscb->scan_sem)) {
        PXM_ERR(zone->ctrl, "Scan-Alternate request failed with %d(zone=%s, DU=%d).", -EBUSY, zone->name,
                (int)pa1.du);
        return -EBUSY;
    }
    if (!(zone->cap_mask & ZONE_CAP_EWT)) {
        PXM_ERR(zone->ctrl, "Early Write Termination is not supported.");
        up(&mscb->scan_sem);
        return -ENOSYS;
    }
    // Tested before the slots are reset or a request is built, so a refused scan leaves the DU's
    // previous slot contents in place.
    if (du_alts_in_use(zone, du))
        return scan_refused_alts_set(zone, mscb, pa1.du);
    // Old results must go: the passes fill unscanned slots only and would otherwise keep origins
    // from an earlier scan.
    for (u32 l = 0; l < NDM_ALT_LANES; l++)
        mscb->alt_scan[l] = {ALT_NONE, ALT_ST_UNSCANNED};

    u32 nunits = alt_unit_count(dev);
    u64 blen = (u64)zone->ncols * ALT_SCAN_BYTES_PER_COL;
    struct early_iorp rp = {NIO_OP_ALT_SCAN, 2, 2, 0, 0};
    struct nio *io = nullptr;
    struct dmadesc bufs[2] = {};
    u32 nbufs = 0;
    bool refused = false;

    rc = ndm_get_early_io(zone, &rp, &io);
    if (rc) {
        PXM_ERR(zone->ctrl, "early-get-io for ALT-SCAN failed. alt1-offset %llu, alt2-offset %llu, err %d.",
                (unsigned long long)alt1, (unsigned long long)alt2, rc);
        goto scan_fail;
    }
    // nbufs ends as the number of buffers really allocated. If the second allocation fails it is
    // 1, and the cleanup loop frees just the first.
    for (; nbufs < 2; nbufs++)
        if ((rc = ndm_alloc_pci_map(zone, blen, &bufs[nbufs])))
            break;
    if (!rc && nunits) {
        io->op = NIO_OP_ALT_SCAN;
        io->flags = NIO_FLAG_IOU_DMABUF;
        io->status = 0;
        io->end_io = nullptr;
        io->cnt = (s32)nunits;
        const s64 locs[2] = {alt1, alt2};
        const u32 flags[2] = {IOU_FLAG_ALT1 | IOU_FLAG_PCI_MAPPED, IOU_FLAG_ALT2 | IOU_FLAG_PCI_MAPPED};
        const bool used[2] = {uses_alt1(dev), uses_alt2(dev)};
        for (u32 k = 0; k < 2; k++) {
            if (!used[k])
                continue;
            // The unit index is compacted but the buffer index is not. On a card with the second
            // alternate alone, alternate 2 travels in unit 0 yet lands in bufs[1], which is where
            // the decoder expects it.
            u32 ui = k ? alt2_unit(dev) : 0;
            struct iounit *u = &io->iou[ui];
            fill_alt_unit(u, (u64)locs[k], zone->wr_blk_sz, flags[k], skip_mask);
            u->iodesc = &io->iodesc[ui];
            u->dmadesc = &bufs[k];
            io->iodesc[ui].addr = bufs[k].dmaaddr;
            io->iodesc[ui].len = (s32)blen;
        }
        rc = ndm_submit_io(io, 0);
        bool fail = rc != 0;
        if (dev->hw_cap_mask & HW_CAP_ALT_SCAN_STATUS) {
            // A failed request may still have delivered one usable location. A low nibble of 3 or
            // 5 on a used alternate is enough to go on decoding: with an error in rc, s2 = 0 and
            // s1 = 3, fail becomes false and rc is replaced by the decoder's result.
            u32 s2 = io->iou[alt2_unit(dev)].p0_status & 0xf;
            u32 s1 = io->iou[0].p0_status & 0xf;
            if (uses_alt2(dev) && (s2 == 3 || s2 == 5))
                rc = 0;
            fail = !(uses_alt1(dev) && (s1 == 3 || s1 == 5)) && rc != 0;
        }
        if (!fail)
            rc = sch_process_alt_scan_info(zone, alt1, alt2, skip_mask, (const u8 *)bufs[0].cpuaddr,
                                           (const u8 *)bufs[1].cpuaddr, io);
        /* A set that completed meanwhile: the issue refused the scan. */
        refused = fail && du_alts_in_use(zone, du);
    }
    // Freed after decoding, since the decoder reads the records straight from these buffers; the
    // slots keep what later steps need.
    for (u32 b = 0; b < nbufs; b++)
        ndm_free_pci_unmap(zone, blen, &bufs[b]);
    ndm_put_early_io(io);
    // Has to precede the rc test: a refused scan also carries an error, which would lead to
    // scan_fail and freeze the card instead of returning -EBUSY.
    if (refused)
        return scan_refused_alts_set(zone, mscb, pa1.du);
    if (rc)
        goto scan_fail;

    {
        u32 n = 0, nonzero = 0, worst = 0, worst_lane = 0;
        u32 ncols = zone->ncols < NDM_MAX_COLUMNS ? zone->ncols : NDM_MAX_COLUMNS;
        for (u32 c = 0; c < ncols; c++) {
            u32 a = 2 * c, b = a + 1;
            const struct mscb_sch_state::alt_scan_slot sa = mscb->alt_scan[a], sb = mscb->alt_scan[b];
            if (sa.orig_pbn == ALT_NONE && sb.orig_pbn == ALT_NONE)
                continue;
            // Starts from alternate 1's address and swaps in the decoded block, so DU and the
            // position inside the block carry over. Lane a's block is used if it has one, lane b's
            // otherwise.
            struct ndm_pbn pa = pa1;
            pa.blk = sa.orig_pbn != ALT_NONE ? sa.orig_pbn : sb.orig_pbn;
            u64 off;
            if ((rc = pbn2lbn(zone, &pa, &off))) {
                PXM_ERR(zone->ctrl,
                        "pbn2lbn failed for while processing alternates.  alt1=%llu, alt2=%llu, du_index=%d, "
                        "blkb=%u, offset=%u",
                        (unsigned long long)alt1, (unsigned long long)alt2, (int)pa.du, pa.blk, pa.off);
                goto out;
            }
            bool known = false;
            // Several columns usually name the same origin. Four columns that decode to one block
            // yield one offset and one read.
            for (u32 i = 0; i < n; i++)
                known |= offsets[i] == off;
            if (!known && n < ALT_SCAN_MAX_OFFSETS) {
                offsets[n++] = off;
                if ((rc = alt_read_orig(zone, off))) {
                    PXM_ERR(zone->ctrl,
                            "sub-bi-rd-fail(off=%lld, alt1=%lld, alt2=%lld, col=%d, blkb_a=%d, blkb_b=%d, st_a=%d, "
                            "st_b=%d, err=%d, DU=%d.",
                            (long long)off, (long long)alt1, (long long)alt2, (int)c, (int)sa.orig_pbn,
                            (int)sb.orig_pbn, (int)sa.alt_state, (int)sb.alt_state, rc, (int)pa1.du);
                    goto out;
                }
                PXM_INFO(zone->ctrl,
                         "Alternate location scan with alt1=%lld, alt2=%lld resulted in original location=%lld, DU=%d, "
                         "col=%d, blkb_a=%d, blkb_b=%d, st_a=%d st_b=%d.",
                         (long long)alt1, (long long)alt2, (long long)off, (int)pa1.du, (int)c, (int)sa.orig_pbn,
                         (int)sb.orig_pbn, (int)sa.alt_state, (int)sb.alt_state);
            }
            // Reached for columns with a decoded origin, so lanes of other columns do not
            // influence the status byte.
            const u32 st[2] = {sa.alt_state, sb.alt_state};
            for (u32 h = 0; h < 2; h++) {
                if (!st[h])
                    continue;
                nonzero++;
                // The strict comparison keeps the lowest lane when several share the highest
                // state.
                if (st[h] > worst) {
                    worst = st[h];
                    worst_lane = a + h;
                }
            }
        }

        // Blocks are recorded as bad only after all origins were read, since a failed read leaves
        // through "out" before this point.
        if (n) {
            struct eb_col_list lanes;
            ndm_build_lane_list(du, 0xffff, &lanes);
            for (u32 l = 0; l < (u32)lanes.count && l < NDM_ALT_LANES; l++) {
                const struct mscb_sch_state::alt_scan_slot s = mscb->alt_scan[l];
                if (s.alt_state != ALT_ST_ALT1 && s.alt_state != ALT_ST_ALT2)
                    continue;
                struct ndm_pbn pa = pa1;
                pa.blk = s.orig_pbn;
                alt_record_bad(zone, &lanes.ent[l], &pa);
                // A lane resolved from alternate 2 gets two records: its original block and the
                // block of alternate 1.
                if (s.alt_state == ALT_ST_ALT2)
                    alt_record_bad(zone, &lanes.ent[l], &pa1);
            }
        }
        *count = n;
        // alt_reason has four entries, so a state above 3 has no translation and is treated as
        // fatal.
        if (worst > 3)
            sch_freeze_card(zone, "Invalid worst alt used %d(Zone=%s, DU=%d).", (int)worst, zone->name,
                            (int)pa1.du);
        *status = (u8)(alt_reason[worst] | (worst_lane << 4) | (nonzero > 1 ? 0x80 : 0));
        // The status byte was packed as reason, lane from bit 4 and a top bit for more than one
        // non-zero lane. Highest state 3 on lane 4 with another lane set gives 12 | 0x40 | 0x80 =
        // 0xcc.
        up(&mscb->scan_sem);
        return 0;
    }

out:
    // Used for failures after the scan itself succeeded, in converting or reading an origin: the
    // error goes to the caller and the card is not frozen.
    up(&mscb->scan_sem);
    return rc;

scan_fail:
    // Lack of memory says nothing about the card, so it is returned as an ordinary error. Other
    // failures of the request or its decoding freeze the card.
    if (rc == -ENOMEM) {
        PXM_ERR(zone->ctrl, "Scan of Alterntes failed. alt1=%llu, alt2=%llu with err %d", (unsigned long long)alt1,
                (unsigned long long)alt2, rc);
        up(&mscb->scan_sem);
        return -ENOMEM;
    }
    sch_freeze_card(zone, "Scan of Alterntes failed. alt1=%llu, alt2=%llu with err %d\n", (unsigned long long)alt1,
                    (unsigned long long)alt2, rc);
}

/* ---- Clear ----------------------------------------------------------------------- */

void sch_clear_dw_state(struct ndm_zone *zone)
{
    // Covers every DU of the zone, not a single pair of locations; a DU without scheduler state is
    // passed over.
    for (u32 d = 0; d < zone->num_dus; d++) {
        struct ndm_du *du = &zone->dus[d];
        struct mdb_sch *md = du->sch;
        if (!md)
            continue;
        u32 ncols = zone->ncols < NDM_MAX_COLUMNS ? zone->ncols : NDM_MAX_COLUMNS;
        for (u32 c = 0; c < ncols; c++) {
            u32 st = md->dw_info[c].st;
            // Other states are logged and warned about, but the reset below still goes ahead for
            // that column.
            if (st == 0 || st == 1)
                continue;
            PXM_LOG(zone->ctrl, 3, 'E', 0x08, "", "Invalid Clear Alternate request(zone=%s DU=%d Column=%d DW_state=%d)\n",
                    zone->name, (int)du->du_no, (int)c, (int)st);
            WARN_ON(true);
        }
        // These are the st fields that du_alts_in_use() examines, so this reset decides whether a
        // later scan is accepted.
        for (u32 c = 0; c < ncols; c++)
            md->dw_info[c] = {0, 0, 0, ALT_NONE};
        md->dw_word = 0;
        memset(md->dw_bytes, 0, sizeof(md->dw_bytes));
        md->saved_wow_tag = 0xFFFF;
        mdb_reset_rdbdw_per_col_ctx(md, md->rdb_dw_info, 0);
    }
}

void ndm_clear_alternate_write_locations(struct ndm_zone *zone)
{
    sch_clear_dw_state(zone);
}
