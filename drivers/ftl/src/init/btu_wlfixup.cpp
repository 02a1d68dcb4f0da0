/* The word-line fix-up after an unclean stop on flash type 5. */
#include "ftl/src/init/btu_wlfixup.h"

#include <cstring>

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/pool/btu_fseg.h"
#include "kplat/mem.h"
#include "ndm/early_io.h"
#include "ndm/ndm_bb.h"
#include "ndm/submit.h"

#define WLFIX_DATA 0
#define WLFIX_GC 1
#define WLFIX_PRINTED_EBS 4
#define WLFIX_NIO_FLAGS NIO_FLAG_WLC_ONLY

struct wlfix_bufs {
    u32 *ns, *attrs;
    u64 *lbn;
    u8 *data;
    struct nio *io;
};

static struct btu_wlfix_target *target(struct btu_device *dev, u32 p, u32 pl, u32 k)
{
    return &dev->wlfix->t[p][pl][k];
}

/* A plane-1 target the same as plane 0's is fixed once, with plane 0. */
static bool plane1_dup(struct btu_device *dev, u32 p, u32 pl, u32 k)
{
    return pl && target(dev, p, 1, k)->seg == target(dev, p, 0, k)->seg;
}

/* The targets the free-segment start-up picked: the highest-sequence data
 * and GC segment per pool and plane, and the sector segment on plane 0. */
static void take_targets(struct btu_device *dev)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    for (u32 p = 0; p < a->npools && p < dev->num_dus; p++)
        for (u32 pl = 0; pl < 2; pl++) {
            const struct fseg_wlfix *f = &a->wlfix[p];
            const u32 segs[3] = {f->d[pl], f->g[pl], pl ? 0 : f->u};
            for (u32 k = 0; k < 3; k++) {
                struct btu_wlfix_target *t = target(dev, p, pl, k);
                t->seg = segs[k];
                t->seq = segs[k] ? fseg_seg(dev, segs[k])->aseq : 0;
            }
        }
}

/* A write block holds data when one of its data blocks names a namespace
 * or an lbn outside the special range the reverse map keeps for blocks
 * without one. */
static bool wb_written(const struct wlfix_bufs *b, u32 first, u32 data_fbs)
{
    for (u32 i = first; i < first + data_fbs; i++) {
        const s64 l = (s64)b->lbn[i];
        if (b->ns[i] || l < -9 || l > -2)
            return true;
    }
    return false;
}

/* Last written write block and widened column mask of each erase block.
 * An erase block whose write the card terminated to an alternate is left
 * alone: templates in the columns the termination left erased would read
 * as that write's data where the recovery looks for it at home, and the
 * recovery retires the erase block. */
static void scan_seg(struct btu_device *dev, struct btu_wlfix_target *t, const struct wlfix_bufs *b)
{
    const u32 fbs = dev->d.fb_per_wb, ecc = dev->mseg ? dev->mseg->ecc_fb_per_wb : 0;
    const u32 wbs_per_eb = dev->wbs_per_eb, ebs = dev->seg_size / dev->eb_size;
    const u32 seg_wb = t->seg * dev->wbs_per_seg;
    for (u32 e = 0; e < ebs; e++) {
        t->wb[e] = 0;
        for (u32 w = wbs_per_eb; w-- > 0;) {
            const u32 wb = e * wbs_per_eb + w;
            if (wb_written(b, wb * fbs, fbs - ecc)) {
                if (!btu_alt_eb_terminated(dev, seg_wb + wb))
                    t->wb[e] = seg_wb + wb;
                break;
            }
        }
        const u64 off = (u64)t->seg * dev->seg_size + (u64)e * dev->eb_size;
        struct ndm_bb_result res = {};
        const int r = ndm_block_is_bad(dev->zone, (s64)off, dev->eb_size, &res);
        PXM_ASSERT(r >= 0);
        const u16 m = btu_pair_mask(r ? res.lane_mask : 0);
        t->colmask[e] = m;
        if (__builtin_popcount(m) > 2)
            PXM_IMP(dev->ctrl, "SN %s: INFO. WL-fixup: unusable EB found at segment %u, eb %u, offset %llu, colmask %x\n",
                    dev->serial, t->seg, e, (unsigned long long)off, m);
    }
}

/* Steps 2-4: 0, or the reverse-map error that stopped the scan. */
static int find_last_valid_wbs(struct btu_device *dev, const struct wlfix_bufs *b)
{
    const u32 bps = dev->d.blks_per_seg;
    int failed = 0;
    for (u32 p = 0; p < dev->num_dus && !failed; p++)
        for (u32 k = WLFIX_DATA; k <= WLFIX_GC; k++)
            for (u32 pl = 0; pl < 2; pl++) {
                struct btu_wlfix_target *t = target(dev, p, pl, k);
                if (!t->seg)
                    continue;
                if (plane1_dup(dev, p, pl, k)) {
                    PXM_INFO(dev->ctrl, "WL-Fixup: Duplicate seg DU=%u plane=%u seg_type=%u seg=%u skipped fixup\n",
                             p, pl, k, t->seg);
                    continue;
                }
                PXM_INFO(dev->ctrl, "WL-Fixup: Unique seg DU=%u plane=%u seg_type=%u seg=%u for fixup\n", p, pl, k,
                         t->seg);
                const int rc = btu_rmap_read(dev, t->seg * bps, bps, b->ns, b->lbn, b->attrs, nullptr);
                if (rc) {
                    btu_set_ro(dev, "RMAP read failed during WL-fixup with ret %d\n", rc);
                    PXM_ERR(dev->ctrl, "error reading RMAP for WL-fixup of segment %u, ret %d\n", t->seg, rc);
                    /* The pool's other type is still scanned; the rest not. */
                    failed = rc;
                    break;
                }
                scan_seg(dev, t, b);
            }
    for (u32 p = 0; p < dev->num_dus; p++)
        for (u32 pl = 0; pl < 2; pl++) {
            dump_target_wbs_for_seg_type(dev, p, pl, WLFIX_DATA, "DATA");
            dump_target_wbs_for_seg_type(dev, p, pl, WLFIX_GC, "GC");
        }
    return failed;
}

/* Step 6: per type and plane, one synchronous read per erase block with a
 * unit for each pool that has a last written write block there. */
static int rewrite_last_wbs(struct btu_device *dev, const struct wlfix_bufs *b)
{
    const u32 ebs = dev->seg_size / dev->eb_size;
    struct nio *io = b->io;
    for (u32 k = WLFIX_DATA; k <= WLFIX_GC; k++) {
        int last = 0;
        for (u32 pl = 0; pl < 2; pl++)
            for (u32 e = 0; e < ebs; e++) {
                u32 units = 0;
                for (u32 p = 0; p < dev->num_dus; p++) {
                    const struct btu_wlfix_target *t = target(dev, p, pl, k);
                    if (!t->seg || plane1_dup(dev, p, pl, k) || !t->wb[e])
                        continue;
                    struct iounit *u = &io->iou[units];
                    struct iodesc *d = &io->iodesc[units];
                    memset(u, 0, sizeof(*u));
                    u->offset = (u64)t->wb[e] * dev->wb_size;
                    u->len = (s32)dev->blk_size;
                    d->addr = (u64)(uintptr_t)(b->data + (u64)units * dev->blk_size);
                    d->len = (s32)dev->blk_size;
                    u->iodesc = d;
                    u->skip_slice_mask[0] = (u8)t->colmask[e];
                    u->skip_slice_mask[1] = (u8)(t->colmask[e] >> 8);
                    if (t->colmask[e])
                        u->flags |= IOU_FLAG_SKIP_SLICE;
                    units++;
                }
                if (!units) {
                    if (!last)
                        continue;
                    PXM_ERR(dev->ctrl, "nio failed at seg_type %u, wb %u, ret %d\n", k, e, last);
                    break;
                }
                io->op = NIO_OP_READ;
                io->flags = WLFIX_NIO_FLAGS;
                io->wlc_type = k == WLFIX_GC ? 2 : 0;
                io->cnt = (s32)units;
                io->bytes = units * dev->blk_size;
                io->end_io = nullptr;
                io->status = 0;
                last = ndm_submit_io(io, 1);
                if (last) {
                    PXM_ERR(dev->ctrl, "nio failed at seg_type %u, wb %u, ret %d\n", k, e, last);
                    break;
                }
            }
        if (last)
            return last;
    }
    return 0;
}

static void bufs_free(struct btu_device *dev, struct wlfix_bufs *b)
{
    const u32 bps = dev->d.blks_per_seg;
    if (b->io)
        ndm_put_early_io(b->io);
    kfree(b->data);
    if (b->attrs)
        nemi_free_vmkp(b->attrs, (u64)bps * sizeof(u32));
    if (b->lbn)
        nemi_free_vmkp(b->lbn, (u64)bps * sizeof(u64));
    if (b->ns)
        nemi_free_vmkp(b->ns, (u64)bps * sizeof(u32));
}

int btu_wl_fixup(struct btu_device *dev)
{
    const u32 ebs = dev->seg_size / dev->eb_size;
    if (!dev->wlfix || !dev->acct || ebs > BTU_WLFIX_WBS) {
        PXM_ERR(dev->ctrl, "WL-fixup: a segment of %u erase blocks is more than the target holds (%u)\n", ebs,
                BTU_WLFIX_WBS);
        return -EINVAL;
    }
    dev->wlfix->stabilized = 1;
    const u32 bps = dev->d.blks_per_seg;
    struct wlfix_bufs b = {};
    b.ns = (u32 *)nemi_alloc_vmkp((u64)bps * sizeof(u32));
    b.lbn = (u64 *)nemi_alloc_vmkp((u64)bps * sizeof(u64));
    b.attrs = (u32 *)nemi_alloc_vmkp((u64)bps * sizeof(u32));
    b.data = (u8 *)kzalloc((size_t)dev->num_dus * dev->blk_size, GFP_KERNEL);
    int rc = 0;
    if (!b.ns || !b.lbn || !b.attrs || !b.data)
        rc = -ENOMEM;
    if (!rc) {
        struct early_iorp rp = {};
        rp.op = NIO_OP_READ;
        rp.num_iounits = (s32)dev->num_dus;
        rp.num_bufs = (s32)dev->num_dus;
        rc = ndm_get_early_io(dev->zone, &rp, &b.io);
    }
    if (!rc) {
        take_targets(dev);
        rc = find_last_valid_wbs(dev, &b);
    }
    if (!rc)
        rc = rewrite_last_wbs(dev, &b);
    bufs_free(dev, &b);
    return rc;
}

void dump_target_wbs_for_seg_type(struct btu_device *dev, u32 du, u32 plane, u32 kind, const char *label)
{
    const struct btu_wlfix_target *t = target(dev, du, plane, kind);
    static_assert(WLFIX_PRINTED_EBS <= BTU_WLFIX_WBS);
    PXM_INFO(dev->ctrl, "DU %2u pln %u: %4s: %10u [%02x] %10u [%02x] %10u [%02x] %10u [%02x]\n", du, plane, label,
             t->wb[0], t->colmask[0], t->wb[1], t->colmask[1], t->wb[2], t->colmask[2], t->wb[3], t->colmask[3]);
}
