/* Read-error recovery on the bad-block handler's thread, one request at a
 * time, with the device's own nios and buffers. */
#include "ftl/bdev/rd/bdev_readrec.h"

#include <cstring>
#include <new>

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/attr/data_attr.h"
#include "ftl/bdev/attr/raid_parity.h"
#include "ftl/bdev/core/pxm_bdev.h"
#include "ftl/bdev/io/bd_nio.h"
#include "ftl/bdev/rd/bdev_read.h"
#include "ftl/bdev/usb/usb_write.h"
#include "ftl/src/alloc/btu_layout.h"
#include "ftl/src/bbh/btu_bbh.h"
#include "ftl/src/bbh/btu_dpp.h"
#include "ftl/src/bbh/btu_ue.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ndm/early_io.h"
#include "ndm/sch_helper.h"
#include "ndm/submit.h"

// Request counts and starts are in sectors of this size: a count of 8 stands for 4096 bytes.
#define UNIT 512u
#define RR_PRIV_EXTRA 1072
#define RR_SCRATCH_A 1560
#define RR_SCRATCH_B 1024

// A regular stripe is the covered part of one write buffer, a pair is two copies of one sector,
// and a BBR row is two data pieces followed by two parity pieces.
enum rr_stripe_kind { RR_REGULAR, RR_USB_PAIR, RR_BBR };

/* One stripe of W: its units and how it was read. */
struct rr_stripe {
    // Index of the stripe's first unit in W and how many units follow on from it; build_w appends
    // a stripe's units without a gap.
    u32 first, n;
    u32 kind;
    u64 start;                      /* regular: the write buffer's offset */
};

/* ---- State made at attach ----------------------------------------------- */

static u32 covered_blocks(const struct pxm_bdev *bd)
{
    // The reserved ECC bytes are left out. With 4096-byte blocks, a 65536-byte write buffer that
    // reserves 4096 bytes has 15 covered blocks.
    return (u32)((bd->wb_bytes - bd->ecc_reserved_bytes) >> bd->block_shift);
}

static struct nio *early_read_nio(struct pxm_bdev *bd, u32 units)
{
    // The private area starts with a bd_nio_area, so BD_NIO works on these two nios as it does on
    // a host read.
    struct early_iorp rp = {NIO_OP_READ, (s32)units, (s32)units, (s32)(sizeof(struct bd_nio_area) + RR_PRIV_EXTRA),
                            0};
    struct nio *io = nullptr;
    if (ndm_get_early_io(bd->zone, &rp, &io))
        return nullptr;
    // Unit i is tied to descriptor i once here; w_unit later relies on the same pairing.
    for (u32 i = 0; i < units; i++)
        btu_layout_reset_iou(&io->iou[i], &io->iodesc[i]);
    io->cnt = 0;
    return io;
}

static void *zalloc(size_t n)
{
    void *p = nemi_alloc_vmkp(n);
    if (p)
        memset(p, 0, n);
    return p;
}

int raid_init_state(struct pxm_bdev *bd)
{
    // Sizes everything for the largest request the device takes, so that a recovery itself
    // allocates nothing and can work through one set of buffers.
    BUG_ON(!bd->raid);
    struct raid_state *st = new (std::nothrow) raid_state();
    if (!st)
        return -ENOMEM;
    const u64 M = (u64)bd->max_io_bytes, blk = bd->ftl_block;
    // The worst case has each block of an unaligned request in a write buffer of its own, plus two
    // copies for each sector. With M 131072, blk 4096, wb_bytes 65536 and 512-byte sectors that is
    // 65536 * 33 / 4096 + 512 = 1040 units.
    st->w_units = (u32)(bd->wb_bytes * (M / blk + 1) / blk + 2 * M / bd->ftl_sector);
    /* Every unit of a request may be one sector. */
    st->r_units = (u32)(M / UNIT);
    // One block-sized slot for each unit of W, then one more write buffer of room behind the last
    // slot.
    st->stripe_bytes = (u64)st->w_units * blk + bd->wb_bytes;
    st->image_bytes = bd->wb_bytes;
    // One entry per regular stripe; the extra one is for a request that starts in the middle of a
    // block.
    st->rmap_entries = (u32)(M >> bd->block_shift) + 1;
    init_waitqueue_head(&st->rmap_wq);
    st->r = early_read_nio(bd, st->r_units);
    st->w = early_read_nio(bd, st->w_units);
    st->stripe_buf = (u8 *)zalloc(st->stripe_bytes);
    st->image_buf = (u8 *)zalloc(st->image_bytes);
    st->blks = (struct bd_rd_blk *)zalloc(sizeof(struct bd_rd_blk) * BD_RD_BLKS);
    st->unit_map = (u16 *)zalloc(sizeof(u16) * st->r_units);
    st->rmap = (struct rr_rmap_entry *)zalloc(sizeof(struct rr_rmap_entry) * st->rmap_entries);
    st->stripes = (struct rr_stripe *)zalloc(sizeof(struct rr_stripe) * st->w_units);
    bool ok = st->r && st->w && st->stripe_buf && st->image_buf && st->blks && st->unit_map && st->rmap &&
              st->stripes;
    if (ok && bd->data_attr_type) {
        st->scratch_a = (u8 *)zalloc(RR_SCRATCH_A);
        st->scratch_b = (u8 *)zalloc(RR_SCRATCH_B);
        ok = st->scratch_a && st->scratch_b;
    }
    // Set before the check because raid_free_state takes a partly filled state, tests each pointer
    // and clears bd->rrs again.
    bd->rrs = st;
    if (!ok) {
        raid_free_state(bd, st);
        return -ENOMEM;
    }
    return 0;
}

void raid_free_state(struct pxm_bdev *bd, struct raid_state *st)
{
    // The sizes handed to the frees are worked out from the counts kept in st, so w_units, r_units
    // and rmap_entries must stay as raid_init_state set them.
    BUG_ON(!bd->raid);
    if (!st)
        return;
    if (st->scratch_a)
        nemi_free_vmkp(st->scratch_a, RR_SCRATCH_A);
    if (st->scratch_b)
        nemi_free_vmkp(st->scratch_b, RR_SCRATCH_B);
    if (st->rmap)
        nemi_free_vmkp(st->rmap, sizeof(struct rr_rmap_entry) * st->rmap_entries);
    if (st->stripes)
        nemi_free_vmkp(st->stripes, sizeof(struct rr_stripe) * st->w_units);
    if (st->unit_map)
        nemi_free_vmkp(st->unit_map, sizeof(u16) * st->r_units);
    if (st->blks)
        nemi_free_vmkp(st->blks, sizeof(struct bd_rd_blk) * BD_RD_BLKS);
    if (st->stripe_buf)
        nemi_free_vmkp(st->stripe_buf, st->stripe_bytes);
    if (st->image_buf)
        nemi_free_vmkp(st->image_buf, st->image_bytes);
    if (st->r)
        ndm_put_early_io(st->r);
    if (st->w)
        ndm_put_early_io(st->w);
    if (bd->rrs == st)
        bd->rrs = nullptr;
    delete st;
}

/* ---- Helpers ---------------------------------------------------------------- */

static u8 *unit_buf(const struct iounit *u) { return (u8 *)(uintptr_t)u->iodesc->addr; }

/* len bytes from src into the host buffers of R's unit u, from byte at of
 * the unit on. */
static void copy_to_unit(struct iounit *u, const u8 *src, u32 len)
{
    // The copy starts at the unit's first descriptor and moves to the next one when that is full:
    // 4096 bytes over descriptors of 1024 and 3072 take two passes. The descriptors together must
    // hold len bytes.
    const struct iodesc *d = u->iodesc;
    u32 left = len;
    while (left) {
        // A length of zero would keep this loop from ending, and a negative one would become a
        // huge unsigned count.
        BUG_ON(d->len <= 0);
        const u32 take = (u32)d->len < left ? (u32)d->len : left;
        memcpy((void *)(uintptr_t)d->addr, src, take);
        src += take;
        left -= take;
        d++;
    }
}

/* What the controller would have returned for the unit's data now in the
 * host buffers: the lower part of their attribute. */
static u16 unit_checksum(struct pxm_bdev *bd, struct iounit *u)
{
    // Only whole sectors are summed, so a unit shorter than 512 bytes gives 0.
    const u32 secs = (u32)u->len / UNIT;
    if (!secs)
        return 0;
    u32 w = 0;
    if (bd->data_attr_type == DATTR_TYPE_8_8)
        generic_compute_data_attr_8_8(u, 1, &w, 1, secs);
    else
        generic_compute_data_attr_16_16(u, 1, &w, 1, secs);
    return (u16)w;
}

bool is_usb_iou(struct pxm_bdev *bd, const struct iounit *u) { return qftl_btu_offset_is_usb(bd->ftl, u->offset); }

int exists_usb(struct pxm_bdev *bd, struct nio *nio, const struct iounit *u)
{
    // Finds the first sector-mapped unit with u's offset and returns its index, or -1. It serves
    // both ways: from R into W to avoid duplicates, and from W back into R to find the host's
    // buffers.
    for (s32 i = 0; i < nio->cnt; i++) {
        const struct iounit *v = &nio->iou[i];
        if (v->offset != u->offset || !is_usb_iou(bd, v))
            continue;
        /* A pair in W: the copy follows its first. */
        if (nio == bd->rrs->w)
            BUG_ON(i + 1 >= nio->cnt || nio->iou[i + 1].offset != usb_mirror_data_off(bd, v->offset));
        return i;
    }
    return -1;
}

void resubmit_rmap_read_done(struct btu_device *, int status, void *arg)
{
    struct rr_rmap_entry *e = (struct rr_rmap_entry *)arg;
    struct raid_state *st = e->owner;
    // The status must be stored before the count drops, because the waiter reads the entry as soon
    // as the count is zero. After the drop the entry is no longer touched, since the table may be
    // in use again.
    e->status = status;
    // fetch_sub returns the old value, so 1 marks the last read in flight. The count can reach
    // zero more than once while build_w is still starting reads; that does no harm, as the wait
    // begins only after build_w is done.
    if (st->rmap_outstanding.fetch_sub(1) == 1)
        wake_up(&st->rmap_wq);
}

static struct iounit *w_unit(struct pxm_bdev *bd, struct nio *w, u64 off, u32 len, u8 *buf)
{
    struct raid_state *st = bd->rrs;
    // This bound also protects the stripe buffer, which has one slot for each of the w_units
    // units.
    BUG_ON((u32)w->cnt >= st->w_units);
    struct iounit *u = &w->iou[w->cnt];
    struct iodesc *d = &w->iodesc[w->cnt];
    btu_layout_reset_iou(u, d);
    u->offset = off;
    u->len = (s32)len;
    // The unit still carries the results of the previous recovery, and the repair decides by these
    // fields, so they are cleared before each read.
    u->p0_status = u->p1_status = 0;
    u->p0_det_status = u->p1_det_status = 0;
    u->comp_word = 0;
    d->addr = (u64)(uintptr_t)buf;
    d->len = (s32)len;
    d->dmadesc_id = 0;
    w->cnt++;
    return u;
}

static u8 *slot(struct raid_state *st, u32 k, u64 blk) { return st->stripe_buf + (u64)k * blk; }

/* ---- One stripe's repair ------------------------------------------------------ */

int raid5_fixup_iounit(struct pxm_bdev *bd, struct iounit *u, int status, int rmap_status, u32 type, u32 forced,
                       u32 mode, struct nio *failed)
{
    // Judges and repairs the stripe that starts at unit u, in the buffer u's descriptor points to.
    // Returns 0 when the stripe's data are good afterwards, whether rebuilt or simply readable
    // this time, and 1 otherwise.
    struct btu_device *btu = bd->ftl;
    const struct raid_geom g = btu_layout_raid_geom(btu);
    // Type 3 is a BBR row with its four units; with other types the stripe is the covered part of
    // a write buffer.
    const u32 units = type == 3 ? 4 : covered_blocks(bd);
    const u32 pbn0 = (u32)(u->offset >> bd->block_shift);
    const u32 f = qftl_btu_pbn_rebuild_slice(btu, pbn0);
    // In this mode nothing is logged and no recovery is counted, which lets trial_rebuild call
    // this once per candidate slice.
    const bool quiet = mode == RR_MODE_DPP;
    bool unexpected = false;
    if (f != UE_NO_SLICE) {
        // A slice already marked for rebuild has no usable data, so no other slice can be rebuilt
        // from it. With f 5 and forced 2 the call fails; with both 5 it goes on.
        if (forced != UE_NO_SLICE && forced != f) {
            unexpected = true;
            status = -EINVAL;
        } else {
            // Replaces whatever status the caller passed, so a stripe with a slice under rebuild
            // goes to the error evaluation even if the read reported success.
            status = -EIO;
        }
    } else if (status != 0 && status != -EIO) {
        unexpected = true;
    }
    if (unexpected) {
        if (!quiet)
            PXM_ERR(bd->dbg, "Raid recovery at offset %llx: unexpected error %d, detailed-status 0x%llx 0x%llx\n",
                    (unsigned long long)u->offset, status, (unsigned long long)u->p0_det_status,
                    (unsigned long long)u->p1_det_status);
        return 1;
    }
    struct ue_info info;
    // When both slices are set they are equal by now, so the choice matters only when one of them
    // is UE_NO_SLICE.
    ue_get_errors(btu, u, units, 1, &info, forced != UE_NO_SLICE ? forced : f, nullptr, nullptr);
    PXM_ASSERT(ue_validate(&info));
    bool ok = false;
    switch (ue_recoverable(&info)) {
    case 1:
        PXM_ASSERT(info.failing_slice != UE_NO_SLICE && info.slice_count == 1);
        // The stripe's type matters only for a rebuild. A failed lookup therefore fails the stripe
        // here, but not one whose data came back readable.
        if (rmap_status) {
            if (!quiet)
                PXM_ERR(bd->dbg, "Raid recovery at offset %llx: rmap read error\n", (unsigned long long)u->offset);
            return 1;
        }
        if (type == 3)
            raid_bbr_reconstruct(&g, u, info.failing_slice);
        else
            raid_5_reconstruct(&g, bd->zone, unit_buf(u), info.failing_slice, type);
        if (!quiet)
            PXM_WARN(bd->dbg, "Raid recovery at offset %llx: Fixing UEs %d on failing slice %d\n",
                     (unsigned long long)u->offset, (int)info.ue_count, (int)info.failing_slice);
        ok = true;
        break;
    case 2:
        if (!quiet) {
            PXM_WARN(bd->dbg, "Raid recovery at offset 0x%llx: re-reading fixed it\n", (unsigned long long)u->offset);
            const u64 wb = u->offset - u->offset % bd->wb_bytes;
            // Lists the first read's errors in the same write buffer, to show what the second read
            // got past. failed may be null, in which case nothing is listed.
            for (s32 i = 0; failed && i < failed->cnt; i++) {
                const struct iounit *v = &failed->iou[i];
                if (v->offset - v->offset % bd->wb_bytes != wb || !(v->p0_det_status | v->p1_det_status))
                    continue;
                PXM_INFO(bd->dbg, "  Re-read of WB of offset 0x%llx recovered data. detailed-status 0x%016llx\n",
                         (unsigned long long)wb, (unsigned long long)v->p0_det_status);
            }
        }
        ok = true;
        break;
    case 0:
        if (!quiet)
            PXM_WARN(bd->dbg, "Raid recovery at offset %llx: unrecoverable UEs %d in %d slices\n",
                     (unsigned long long)u->offset, (int)info.ue_count, (int)info.slice_count);
        break;
    default:
        BUG();
    }
    if (!ok)
        return 1;
    if (!quiet)
        bdev_stat_add(&bd->stats, BST_RAID_RECOVERED, bd->wb_bytes);
    return 0;
}

/* Rebuilds slice s of the stripe into the image buffer; true when the
 * rebuild succeeded. The stripe itself is left as it was. */
static bool trial_rebuild(struct pxm_bdev *bd, struct nio *W, const struct rr_stripe *sp, u32 s, u8 *tried, u32 type,
                          struct nio *failed)
{
    struct raid_state *st = bd->rrs;
    struct iounit *first = &W->iou[sp->first];
    // tried keeps a slice from being rebuilt twice by mistake; a caller that wants a second run
    // has to clear it first.
    BUG_ON(s == UE_NO_SLICE || tried[s]);
    // The rebuild works on whatever the first unit's descriptor points to, so pointing it at the
    // image for the length of the call leaves the stripe buffer alone. The address must be put
    // back, as the merge finds its source data through it.
    const u64 saved = first->iodesc->addr;
    /* A stripe's units lie back to back in the stripe buffer. */
    u64 bytes = 0;
    for (u32 k = 0; k < sp->n; k++)
        bytes += (u64)W->iou[sp->first + k].len;
    BUG_ON(bytes > bd->wb_bytes);
    memcpy(st->image_buf, unit_buf(first), (size_t)bytes);
    first->iodesc->addr = (u64)(uintptr_t)st->image_buf;
    const int r = raid5_fixup_iounit(bd, first, 0, 0, type, s, RR_MODE_DPP, failed);
    first->iodesc->addr = saved;
    tried[s] = 1;
    return r == 0;
}

/* Copies the stripe's share of R into the host's buffers and repairs the
 * blocks whose data do not match their attribute. */
static void merge_non_usb_ious(struct pxm_bdev *bd, struct nio *R, struct nio *W, const struct rr_stripe *sp,
                               u32 type, u32 stripe_recoverable, u32 named_slice, struct nio *failed)
{
    // For each of R's units in this stripe the data are copied out first and then, with attributes
    // on, the whole block is checked. On a mismatch each candidate slice is rebuilt in the image
    // buffer, and a result is taken only if exactly one candidate makes the block match.
    struct raid_state *st = bd->rrs;
    struct btu_device *btu = bd->ftl;
    const u32 dpp = bd->data_attr_type, blk = (u32)bd->ftl_block;
    const u32 S = btu_layout_raid_geom(btu).num_slices;
    BUG_ON(dpp && (!st->blks || !st->unit_map));
    struct iounit *first = &W->iou[sp->first];
    for (s32 i = 0; i < R->cnt; i++) {
        struct iounit *u = &R->iou[i];
        if (is_usb_iou(bd, u))
            continue;
        const u8 *src = nullptr;
        /* The unit's block in the stripe buffer (and in a trial's image),
         * and where in it the unit's data start. */
        const u8 *block = nullptr;
        u64 image_at = 0;
        if (sp->kind == RR_REGULAR) {
            if (u->offset - u->offset % bd->wb_bytes != sp->start)
                continue;
            // With a 65536-byte write buffer and 4096-byte blocks, offset 70144 lies in the buffer
            // at 65536, 4608 bytes in: k is 1 and the data start at byte 512 of that block.
            const u32 k = (u32)((u->offset - sp->start) >> bd->block_shift);
            BUG_ON(k >= sp->n || W->iou[sp->first + k].offset != sp->start + ((u64)k << bd->block_shift));
            block = unit_buf(&W->iou[sp->first + k]);
            image_at = (u64)k << bd->block_shift;
            src = block + (u->offset & bd->block_mask);
        } else {
            /* A replacement block's pieces, each its own unit of W. */
            bool found = false;
            for (u32 j = 0; j < sp->n; j++) {
                const struct iounit *v = &W->iou[sp->first + j];
                // A piece has to lie wholly inside one unit of W, since the copy below reads it in
                // one run.
                if (u->offset >= v->offset && u->offset + (u64)u->len <= v->offset + (u64)v->len) {
                    src = unit_buf(v) + (u->offset - v->offset);
                    found = true;
                    break;
                }
            }
            if (!found)
                continue;
            // The row's data pieces lie end to end from the first unit on, so that unit's buffer
            // is also the start of the whole block.
            block = unit_buf(first);
        }
        if (!u->len)
            continue;
        // Where the wanted data start in the block, needed again for the image. In a row whose
        // first piece is 3584 bytes long, data at the start of the second piece give 3584.
        const u64 in_block = (u64)(src - block);
        // Copied even when the stripe could not be repaired; the caller's unfixed count then fails
        // the request.
        copy_to_unit(u, src, (u32)u->len);
        if (dpp) {
            const struct bd_rd_blk *rec = &st->blks[st->unit_map[i]];
            const bool row = sp->kind == RR_BBR;
            // The attribute covers the whole block, so it is computed over the block even if the
            // host wants one sector of it. Without a recorded attribute both sides are DATTR_NONE
            // and no repair is tried.
            const u32 have = rec->attr != DATTR_NONE ? caculate_data_attr_for_block(block, blk, dpp) : DATTR_NONE;
            if (have != rec->attr) {
                /* Candidates: the named slice, else the one differing
                 * slice pair of a regular block, else every slice. */
                u8 tried[64] = {};
                u32 cand[64], nc = 0;
                bool found = false, more = false;
                // For a row nothing is looked up: found and more stay false, and without a named
                // slice the choice below falls to every slice.
                const u32 col = row ? 0 : get_failed_meta_col(rec->attr, have, &found, &more, dpp);
                if (named_slice != UE_NO_SLICE) {
                    cand[nc++] = named_slice;
                } else if (found && !more && col + 1 < S) {
                    // A differing pair at col 2 leaves slices 2 and 3 as candidates. If several
                    // pairs differ and no slice is named, the list stays empty and the block
                    // counts as not matched.
                    cand[nc++] = col;
                    cand[nc++] = col + 1;
                } else if (!more) {
                    for (u32 s = 0; s < S && s < 64; s++)
                        cand[nc++] = s;
                }
                u32 matches = 0, good = UE_NO_SLICE;
                for (u32 c = 0; c < nc; c++) {
                    if (!trial_rebuild(bd, W, sp, cand[c], tried, type, failed))
                        continue;
                    // A rebuild that succeeds proves nothing about the slice chosen; only the
                    // block's own attribute tells whether it was the bad one.
                    if (caculate_data_attr_for_block(st->image_buf + image_at, blk, dpp) == rec->attr) {
                        matches++;
                        good = cand[c];
                    }
                }
                // With two matches there is no telling which slice was wrong, so neither result is
                // used.
                if (matches == 1) {
                    // The image holds the last candidate's result, which need not be the winner's:
                    // after trying 2 and 3, a match on 2 has been overwritten by 3. The marks are
                    // cleared because trial_rebuild stops on a slice already tried.
                    memset(tried, 0, sizeof(tried));
                    PXM_ASSERT(trial_rebuild(bd, W, sp, good, tried, type, failed));
                    // Only this unit's bytes are taken and the stripe buffer stays unrepaired, so
                    // another unit of the same block goes through its own trials.
                    copy_to_unit(u, st->image_buf + image_at + in_block, (u32)u->len);
                    dpp_update_user_stats(btu, 0, 0, 0, row);
                    bdev_stat_add(&bd->stats, BST_DPP_RECOVERED, (u64)u->len);
                } else if (stripe_recoverable) {
                    dpp_update_user_stats(btu, matches > 1 ? 1 : 0, matches ? 0 : 1, 0, row);
                }
            }
            /* The final check sees what the host now holds. */
            u->comp_word = unit_checksum(bd, u);
        }
    }
}

/* The better copy of each sector pair; the number of sectors with none. */
static u32 merge_usb_pairs(struct pxm_bdev *bd, struct nio *R, struct nio *W, const struct rr_stripe *sp, u32 mode)
{
    struct btu_device *btu = bd->ftl;
    const u32 dpp = bd->data_attr_type;
    struct bd_nio_area *ra = BD_NIO(R);
    // Each pair in W was made from a unit of R, so its first copy must be found there.
    const s32 idx = exists_usb(bd, R, &W->iou[sp->first]);
    BUG_ON(idx < 0);
    struct iounit *u = &R->iou[idx];
    const u32 expected = dpp ? ra->req.exp_attr[idx] : 0xff00;
    // For 8_8 only the low byte is compared: 0x125A and 0x005A agree under 0xFF but would differ
    // under 0xFFFF.
    const u32 mask = dpp == DATTR_TYPE_8_8 ? 0xFF : 0xFFFF;
    BUG_ON(dpp && dpp != DATTR_TYPE_8_8 && dpp != DATTR_TYPE_16_16);
    u->comp_word = 0xff00;
    u32 rejected = 0;
    s32 use = -1;
    // The first usable copy wins, so the second is looked at only when the first was unreadable or
    // failed its attribute.
    for (u32 c = 0; c < 2 && use < 0; c++) {
        const struct iounit *v = &W->iou[sp->first + c];
        // A copy that could not be read is skipped without counting as rejected; that count is for
        // readable copies with wrong data.
        if ((v->p0_status & 0xF) >= 2)
            continue;
        if (dpp && (v->comp_word & mask) != (expected & mask)) {
            rejected++;
            continue;
        }
        use = (s32)c;
    }
    if (use < 0) {
        bdev_stat_add(&bd->stats, BST_USB_NO_COPY, 1);
        // Reported as a data check failure only if both copies were readable and both were wrong.
        if (rejected == 2)
            dpp_update_user_stats(btu, 0, 1, 1, 0);
        return 1;
    }
    bdev_stat_add(&bd->stats, use ? BST_USB_SECOND_COPY : BST_USB_FIRST_COPY, 1);
    const struct iounit *v = &W->iou[sp->first + use];
    BUG_ON(u->len > v->len);
    copy_to_unit(u, unit_buf(v), (u32)u->len);
    // The controller's word covers the whole copy. When the host takes less than that, the word is
    // computed anew over the bytes the host received.
    u->comp_word = u->len < v->len ? unit_checksum(bd, u) : v->comp_word;
    if (dpp) {
        // A rejected copy here means the first one had wrong data and the second replaced it.
        if (rejected)
            bdev_stat_add(&bd->stats, BST_DPP_RECOVERED, bd->ftl_sector);
        if (rejected || mode == RR_MODE_DPP)
            dpp_update_user_stats(btu, 0, 0, 1, 0);
    }
    return 0;
}

/* ---- Building W ---------------------------------------------------------------- */

static void start_rmap_read(struct pxm_bdev *bd, u32 pbn)
{
    struct raid_state *st = bd->rrs;
    // Entries are handed out in the order of the regular stripes; resubmit_read_nio pairs them up
    // again by counting, so there must be exactly one call for each such stripe.
    const u32 n = st->rmap_used++;
    BUG_ON(n >= st->rmap_entries);
    struct rr_rmap_entry *e = &st->rmap[n];
    memset((void *)e, 0, sizeof(*e));
    e->bd = bd;
    e->owner = st;
    e->lctx.done = resubmit_rmap_read_done;
    e->lctx.arg = e;
    e->q.lctx = &e->lctx;
    e->q.pbn = pbn;
    // Counted before the read is started, because its completion may run before the call returns.
    st->rmap_outstanding.fetch_add(1);
    if (qftl_btu_async_rmap_read(bd->ftl, &e->q)) {
        // A read that could not be started is finished here in place of its callback, or the wait
        // for the count would never end. The error status makes the recovery take the type from
        // the write buffer instead.
        e->status = -ENOENT;
        if (st->rmap_outstanding.fetch_sub(1) == 1)
            wake_up(&st->rmap_wq);
    }
}

static void add_stripe(struct raid_state *st, u32 first, u32 n, u32 kind, u64 start)
{
    // No bound is checked here: the table has w_units entries, each stripe uses at least one unit,
    // and w_unit has already checked those.
    st->stripes[st->nstripes++] = {first, n, kind, start};
}

static void build_w(struct pxm_bdev *bd, struct nio *R, struct nio *W)
{
    // Works out from R what has to be read to repair it. A unit whose stripe is already in W adds
    // nothing, so neighbouring blocks of one write buffer share one stripe and one rmap read.
    struct raid_state *st = bd->rrs;
    struct btu_device *btu = bd->ftl;
    const u64 blk = bd->ftl_block;
    for (s32 i = 0; i < R->cnt; i++) {
        const struct iounit *u = &R->iou[i];
        if (is_usb_iou(bd, u)) {
            if (exists_usb(bd, W, u) >= 0)
                continue;
            const u32 first = (u32)W->cnt;
            w_unit(bd, W, u->offset, (u32)bd->ftl_sector, slot(st, first, blk));
            // The mirror must come directly after its first copy: exists_usb checks for it, and
            // merge_usb_pairs picks a copy by first + c.
            w_unit(bd, W, usb_mirror_data_off(bd, u->offset), (u32)bd->ftl_sector, slot(st, first + 1, blk));
            add_stripe(st, first, 2, RR_USB_PAIR, u->offset);
            continue;
        }
        const u32 pbn = (u32)(u->offset >> bd->block_shift);
        struct btu_layout_object *lo = btu_layout_get_object(btu, pbn);
        if (lo->type == BTU_LAYOUT_BBR) {
            struct layout_offsets d = {}, par = {};
            u32 pf = 0;
            // The row is identified by the offset of its first data piece, so the data offsets
            // alone are enough to see whether it is already in W.
            const u32 bpbn = lo->offset_to_pbn(btu, u->offset);
            lo->get_offsets(btu, bpbn, &d, nullptr, &pf);
            BUG_ON(d.count != 2);
            bool have = false;
            for (u32 s = 0; s < st->nstripes && !have; s++)
                have = st->stripes[s].kind == RR_BBR && W->iou[st->stripes[s].first].offset == d.offset[0];
            if (have)
                continue;
            lo->get_offsets(btu, bpbn, &d, &par, &pf);
            BUG_ON(d.count != 2 || par.count != 2);
            /* The row as its rebuild wants it: the block's data, then the
             * copy of its tail, then the parity pair. */
            const u32 first = (u32)W->cnt;
            // The pieces are packed end to end instead of one per slot, which makes the two data
            // pieces one contiguous block for the attribute check.
            u8 *at = slot(st, first, blk);
            u32 sum = 0;
            for (u32 k = 0; k < d.count; k++) {
                w_unit(bd, W, d.offset[k], d.len[k], at);
                at += d.len[k];
                sum += d.len[k];
            }
            BUG_ON(sum != blk);
            for (u32 k = 0; k < par.count; k++) {
                w_unit(bd, W, par.offset[k], par.len[k], at);
                at += par.len[k];
            }
            // The packed row must stay within its own four slots, or it would run into the next
            // stripe's data.
            BUG_ON(at > slot(st, first + d.count + par.count, blk));
            add_stripe(st, first, d.count + par.count, RR_BBR, d.offset[0]);
            continue;
        }
        const u64 start = u->offset - u->offset % bd->wb_bytes;
        bool have = false;
        for (u32 s = 0; s < st->nstripes && !have; s++)
            have = st->stripes[s].kind == RR_REGULAR && st->stripes[s].start == start;
        if (have)
            continue;
        // All covered blocks are read, not just the wanted ones, because a slice can be rebuilt
        // only from the rest of its stripe.
        const u32 first = (u32)W->cnt, n = covered_blocks(bd);
        for (u32 k = 0; k < n; k++)
            w_unit(bd, W, start + (u64)k * blk, (u32)blk, slot(st, first + k, blk));
        add_stripe(st, first, n, RR_REGULAR, start);
        start_rmap_read(bd, pbn);
    }
}

/* ---- The recovery ------------------------------------------------------------------ */

int resubmit_read_nio(struct nio *nio, struct ioctx *ioc, u32 mode)
{
    // Parses the request again into R, which is never submitted and only describes the host's
    // buffers. W, derived from R, is read, repaired stripe by stripe and merged into those
    // buffers. The call uses up the nio and ends the request on every path, so the caller must not
    // touch either afterwards.
    struct bd_nio_area *a = BD_NIO(nio);
    struct pxm_bdev *bd = a->bdev;
    struct btu_device *btu = bd->ftl;
    struct raid_state *st = bd->rrs;
    BUG_ON(!bd->raid || !st || nio->cnt < 1);
    BUG_ON(bd->read_blocks_per_block != 1);
    const u32 dpp = bd->data_attr_type;
    const bool internal = is_ftl_internal_io(ioc);
    ioctx_check_sglist_present_put(ioc);
    // The nio is given back before the request is ended, and a context kept in its private area
    // would be gone by then.
    struct ioctx ctx = *ioc;

    struct nio *R = st->r, *W = st->w;
    struct bd_nio_area *ra = BD_NIO(R), *wa = BD_NIO(W);
    // R and W belong to the device and still hold the previous recovery's values, so two
    // recoveries must never overlap.
    R->cnt = 0;
    W->cnt = 0;
    R->flags = 0;
    ra->bdev = bd;
    ra->ns = a->ns;
    ra->rebuild = 0;
    ra->ioc.kind = 0;
    st->nstripes = 0;
    st->rmap_used = 0;

    // Parsing advances the context, so a copy is walked and ctx stays at the request's start for
    // the final check and the end.
    struct ioctx walk = ctx;
    ioctx_begin_parse(&walk);
    const int wrc = bio_to_nio_for_read_usb(bd, &walk, 0, R, a->req.start, a->req.count, 0,
                                            dpp ? st->blks : nullptr, dpp ? st->unit_map : nullptr);
    ioctx_end_parse(&walk);
    bdev_stat_add(&bd->stats, mode == RR_MODE_DPP ? BST_DPP_BIO_RECOVERED : BST_RAID_BIO_RECOVERED,
                  (u64)a->req.count * UNIT);
    // Whatever the parse returned, the request ends with -EIO and nothing is read; the references
    // taken for the units already in R are still given back below.
    const bool rebuild_failed = wrc != 0;
    u32 unfixed = 0;
    bool dpp_failed = false;
    wa->bdev = bd;
    wa->ns = a->ns;
    if (!rebuild_failed) {
        st->rmap_outstanding.store(0);
        memset((void *)st->rmap, 0, sizeof(struct rr_rmap_entry) * st->rmap_entries);
        if (!qftl_is_ro(btu))
            qftl_btu_mtlog_barrier(btu);
        build_w(bd, R, W);
        int wst = 0;
        // A request made only of holes leaves W empty. No stripe is then repaired and the request
        // can still succeed.
        if (W->cnt) {
            W->op = NIO_OP_READ;
            W->flags = NIO_FLAG_NO_DIRECT_DMA | (dpp ? BD_RD_FLAG_DPP : 0);
            W->wlc_type = -1;
            W->end_io = nullptr;
            W->status = 0;
            W->bytes = 0;
            for (s32 i = 0; i < W->cnt; i++)
                W->bytes += (u32)W->iou[i].len;
            wst = ndm_submit_io(W, 0);
        }
        /* A completion may still write into the table: the next recovery
         * reuses it, so no signal ends this wait. */
        wait_event(st->rmap_wq, st->rmap_outstanding.load() == 0);

        // Counts regular stripes only, matching the order in which build_w started the rmap reads;
        // rows and pairs have no entry.
        u32 ri = 0;
        for (u32 s = 0; s < st->nstripes; s++) {
            const struct rr_stripe *sp = &st->stripes[s];
            if (sp->kind == RR_USB_PAIR)
                continue;
            struct iounit *first = &W->iou[sp->first];
            // The values a BBR row keeps: it needs no type lookup, so there is no lookup status
            // that could fail it.
            u32 type = 3;
            s32 rms = 0;
            if (sp->kind == RR_REGULAR) {
                BUG_ON(first->offset % bd->wb_bytes);
                BUG_ON(ri >= st->rmap_used);
                struct rr_rmap_entry *e = &st->rmap[ri++];
                if (e->status) {
                    PXM_INFO(bd->dbg, "async rmap read failed for pbn %u with status %d\n", e->q.pbn, e->status);
                    rms = qftl_btu_wb_raid_type(btu, e->q.pbn, &type);
                } else {
                    // The completed rmap read supplied the namespace and block number, and the
                    // type is looked up by them.
                    rms = qftl_btu_lbn_raid_type(btu, e->q.ns, e->q.lbn, &type);
                }
            }
            // The repair has to come before the merge, which copies from the stripe buffer to the
            // host.
            const u32 bad = (u32)raid5_fixup_iounit(bd, first, wst, rms, type, UE_NO_SLICE, mode, nio);
            struct ue_info info;
            // The errors are evaluated a second time to tell the merge which slice, if any, is
            // already known to be bad, so that it tries only that one on a mismatch.
            ue_get_errors(btu, first, sp->n, 1, &info,
                          qftl_btu_pbn_rebuild_slice(btu, (u32)(first->offset >> bd->block_shift)), nullptr, nullptr);
            const u32 named = info.failing_slice, recoverable = ue_recoverable(&info) != 0;
            unfixed += bad;
            merge_non_usb_ious(bd, R, W, sp, type, recoverable, named, nio);
        }
        for (u32 s = 0; s < st->nstripes; s++)
            if (st->stripes[s].kind == RR_USB_PAIR)
                unfixed += merge_usb_pairs(bd, R, W, &st->stripes[s], mode);

        if (unfixed) {
            ue_dump_unrecoverable_nio(btu, nio, "resubmit_read_nio", wst);
        } else if (dpp) {
            // Checks the words the merges stored for the data now in the host's buffers. It is
            // passed over when something is unfixed, as the request fails in that case anyway.
            if (check_nio_for_dpp_errors(btu, R, &ctx, dpp, ra->req.exp_attr, nullptr, nullptr, 0, nullptr))
                dpp_failed = true;
        }
    }
    // Must run before R->cnt is cleared, since it walks R's units. Internal requests give back
    // neither map references nor a bad-block credit.
    if (!internal)
        put_map_for_read_nio(bd, R);
    R->cnt = 0;
    W->cnt = 0;

    const int outcome = rebuild_failed || dpp_failed || unfixed ? -EIO : 0;
    // a lies in the nio's private area, so the counting has to be done before ndm_put_io.
    count_read(bd, a, outcome);
    if (!internal)
        qftl_put_badblock_credit(btu, 1);
    ndm_put_io(nio);
    bdev_stat_add(&bd->stats, BST_NIO_FREED, 1);
    ioctx_endio(bd, &ctx, outcome);
    return outcome;
}

int ioctx_resubmit_read(void *nio, void *ioc, u32 dpp)
{
    // Only the value 1 selects the attribute mode; anything else is handled as a RAID recovery.
    return resubmit_read_nio((struct nio *)nio, (struct ioctx *)ioc, dpp == 1 ? RR_MODE_DPP : RR_MODE_RAID);
}

void bdev_drop_resubmission(const struct bbh_work_item *w)
{
    // Ends a queued recovery without running it: the request fails with -ENODEV, and its counters,
    // credit and nio are settled as a finished recovery would have done.
    if (w->kind == BBH_KIND_RD_RESUBMIT) {
        struct nio *nio = (struct nio *)(uintptr_t)w->u.rr.nio;
        struct bd_nio_area *a = BD_NIO(nio);
        struct pxm_bdev *bd = a->bdev;
        // Copied out because the original goes away with the nio, while the request is ended after
        // that.
        struct ioctx ctx = a->ioc;
        count_read(bd, a, -ENODEV);
        if (!is_ftl_internal_io(&ctx))
            qftl_put_badblock_credit(bd->ftl, 1);
        ndm_put_io(nio);
        bdev_stat_add(&bd->stats, BST_NIO_FREED, 1);
        ioctx_endio(bd, &ctx, -ENODEV);
        return;
    }
    BUG_ON(w->kind != BBH_KIND_WR_RESUBMIT);
    const struct bbh_wr_resubmit_args *r = &w->u.wr;
    struct pxm_bdev *bd = (struct pxm_bdev *)(uintptr_t)r->bdev;
    // A queued write brings no nio, so its context is rebuilt from the callback data and the
    // extent stored in the work item.
    struct ioctx ctx;
    u32 attr = 0;
    ioctx_fill_from_cb(bd, &ctx, (void *)(uintptr_t)r->cbdata, r->cbtype, r->ext_start, r->start, r->count, &attr);
    bdev_stat_add(&bd->stats, BST_WR_FAILED, 1);
    bdev_stat_add(&bd->stats, BST_BYTES_WR_FAILED, (u64)r->count * UNIT);
    // Given back without the internal-request test that the read branch makes.
    qftl_put_badblock_credit(bd->ftl, 1);
    ioctx_endio(bd, &ctx, -ENODEV);
}
