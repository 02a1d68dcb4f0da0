/* The block device's callbacks of the FTL's bad-block handler: the read
 * and write resubmissions, the drop of both at the handler's stop, and the
 * reset of a pool's alternates after a realigned write. */
#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/core/pxm_bdev.h"
#include "ftl/bdev/io/bdev_ioctx.h"
#include "ftl/bdev/rd/bdev_readrec.h"
#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/bbh/btu_bbh.h"
#include "ftl/src/core/btu_bad_query.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "kplat/time.h"

// Connects the block device to the FTL's bad-block handling: one method hands over the resubmit,
// realign and drop callbacks, another withdraws them. The void pointer that comes back with a
// write resubmission or a realign completion is the pxm_bdev itself. A realign completion runs a
// log barrier, marks planes bad, waits for references to the segment to end and then changes the
// pool's alternates, and the first failure skips the remaining steps.
static void resubmit_write_cb(void *bdev, u32 ctx_word, void *cbdata, u32 cbtype, u32 ext_start, u64 start,
                              u32 count)
{
    ioctx_resubmit_write((struct pxm_bdev *)bdev, ctx_word, cbdata, cbtype, ext_start, start, count);
}

void realign_write_completion_callback(void *arg, u32 mask, u32 pbn, const u8 *status)
{
    struct pxm_bdev *bd = (struct pxm_bdev *)arg;
    struct btu_device *btu = bd->ftl;
    const u32 pool = qftl_btu_pbn_to_pool(btu, pbn);
    int rc = qftl_btu_mtlog_barrier(btu);
    // Ends as the highest low nibble among status[0] and the planes in mask: with mask 0x5,
    // status[0] = 2 and status[2] = 7 it goes from 2 to 7.
    u32 attr = status[0] & 0xF;
    for (u32 p = 0; !rc && p < BBH_MAX_PLANES; p++) {
        if (!(mask & (1u << p)))
            continue;
        if ((status[p] & 0xFu) > attr)
            attr = status[p] & 0xF;
        rc = qftl_btu_mark_bad_on_alternates(btu, pool, p, status[p]);
    }
    if (!rc) {
        bd->realign_busy.store(1);
        // Sleeps between polls, so the caller must be allowed to block.
        while (qftl_btu_read_seg_reference(btu, pbn))
            msleep(1);
        bd->realign_busy.store(0);
        rc = qftl_pool_change_alternates(btu, pool, (u8)attr);
    }
    if (rc)
        PXM_WARN(bd->dbg, "Block reset alternates failed %d\n", rc);
}

void bdev_register_ftl_callbacks(struct pxm_bdev *bd)
{
    qftl_register_resubmit_callback(bd->ftl, bd->raid ? ioctx_resubmit_read : nullptr, resubmit_write_cb);
    qftl_register_realign_callback(bd->ftl, realign_write_completion_callback);
    qftl_register_resubmit_drop_callback(bd->ftl, bdev_drop_resubmission);
}

void bdev_unregister_ftl_callbacks(struct pxm_bdev *bd)
{
    qftl_unregister_realign_callback(bd->ftl);
    qftl_unregister_resubmit_callback(bd->ftl);
    // The drop hook is withdrawn by registering null.
    qftl_register_resubmit_drop_callback(bd->ftl, nullptr);
}
