/* The entry points around the bad sub-channel recovery: its state, the
 * serialised report, the start-up pass and the queuing of bad-block work. */
#include "ftl/src/badsch/btu_badsch.h"

#include <new>

#include "diagnostic/pxmdebug.h"
#include "ftl/src/bbh/btu_bbh.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/pool/btu_fseg.h"

// Keeps the state of the bad-column recovery and passes work to the bad-block handler. Until
// dev->badsch is allocated, a report gets -ENODEV and the count of bad pools reads 0. The start-up
// pass and the scheduler's report both end in btu_process_bad_sch, but just the report takes the
// semaphore.
int btu_badsch_init(struct btu_device *dev)
{
    PXM_ASSERT(!dev->badsch);
    struct btu_badsch *b = new (std::nothrow) btu_badsch();
    if (!b)
        return -ENOMEM;
    sema_init(&b->sem, 1);
    dev->badsch = b;
    return 0;
}

void btu_badsch_deinit(struct btu_device *dev)
{
    delete dev->badsch;
    dev->badsch = nullptr;
}

int btu_badsch_startup(struct btu_device *dev, const struct ndm_zone_params *zp)
{
    for (u32 p = 0; p < zp->num_dus && p < BTU_MAX_POOLS; p++) {
        const struct ndm_du_params *e = &zp->du[p];
        if (!(e->flags & NDM_DU_DEGRADED))
            continue;
        // Each missing lane becomes its own call: a missing_mask of 0x5 gives mask 0x1, then 0x4.
        // The first failure ends the pass.
        for (u32 c = 0; c < dev->slices && c < 16; c++) {
            if (!(e->missing_mask & (1u << c)))
                continue;
            const int rc = btu_process_bad_sch(dev, p, 1u << c, 0);
            if (rc) {
                PXM_ERR(dev->ctrl, "SN %s: CRITICAL. Marking free segs bad for bad DU %d failed\n", dev->serial,
                        (int)p);
                return rc;
            }
        }
    }
    return 0;
}

int qftl_btu_mark_subchannel_bad(struct btu_device *dev, u32 du, u32 mask)
{
    if (!dev->badsch)
        return -ENODEV;
    // A semaphore and not a spinlock, because a run with process 1 may sleep while it waits for
    // open writes.
    down(&dev->badsch->sem);
    const int rc = btu_process_bad_sch(dev, du, mask, 1);
    up(&dev->badsch->sem);
    return rc;
}

u32 qftl_btu_num_bad_pools(struct btu_device *dev) { return dev->badsch ? dev->badsch->num_bad_pools.load() : 0; }

u16 btu_badsch_eb_mask(struct btu_device *dev, u64 offset)
{
    struct ndm_bb_result res = {};
    const int r = ndm_block_is_bad(dev->zone, (s64)offset, dev->eb_size, &res);
    PXM_ASSERT(r >= 0);
    return r ? res.lane_mask : 0;
}

static void *handler(struct btu_device *dev) { return dev->bbh_ctx; }

int qftl_add_badblock_work_relocate(struct btu_device *dev, u32 pbn, u32 a, u32 b, u32 c, u32 d)
{
    if (qftl_is_ro(dev))
        return -EROFS;
    // Taken before the item is queued, as the handler's thread may finish it and give the
    // reference back before the call returns.
    btu_get_seg_bb_reference(dev, pbn, 1);
    const int rc = add_badblock_work_relocate(handler(dev), pbn, BBH_KIND_RELOC, a, b, c, d);
    if (rc)
        btu_put_seg_bb_reference(dev, pbn, 1);
    // On -EEXIST the reference went back above, yet the caller sees success because the block is
    // already queued.
    return rc == -EEXIST ? 0 : rc;
}

int qftl_add_badblock_work_realign(struct btu_device *dev, void *ctx, u32 pbn, u32 mask, u32 a, const u8 *attrs,
                                   u32 b, u32 c)
{
    if (qftl_is_ro(dev))
        return -EROFS;
    // One reference per failed plane: mask 0x5 takes 2, and the same number goes back on failure.
    const u32 n = (u32)__builtin_popcount(mask);
    btu_get_seg_bb_reference(dev, pbn, n);
    const int rc = add_badblock_work_realign(handler(dev), ctx, pbn, mask, a, attrs, b, c);
    if (rc)
        btu_put_seg_bb_reference(dev, pbn, n);
    return rc;
}
