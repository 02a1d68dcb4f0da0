/* The write side of an instance: the threads that change flash, started
 * after the maps and pools are up and stopped before they go. */
#include "ftl/src/init/btu_init.h"

#include "diagnostic/pxmdebug.h"
#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/badsch/btu_badsch.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ndm/wlc.h"
#include "ndm/zone_svc.h"

/* What the write side completed, for its undo. */
enum {
    WR_GC_DS = 1u << 0,
    WR_ETH = 1u << 1,
    WR_BADSCH = 1u << 2,
    WR_MTW = 1u << 3,
    WR_MTC = 1u << 4,
    WR_ALT2 = 1u << 5,
    WR_GC_THR = 1u << 6,
    WR_BBH = 1u << 7,
};

static void erase_thread_stop(struct btu_device *dev)
{
    if (dev->acct && dev->acct->eth)
        btu_fseg_deinit_thread(dev);
}

static void write_side_undo(struct btu_device *dev, u32 done)
{
    if (done & WR_BBH)
        badblock_handler_deinit_thread(dev);
    if (done & WR_GC_THR)
        btu_gc_deinit_thread(dev);
    if (done & WR_ALT2)
        btu_alt_seg_deinit2(dev);
    if (done & WR_MTC)
        btu_mtlog_gc_deinit_thread(dev->mtlog);
    if (done & WR_MTW)
        btu_mtlog_deinit_thread(dev->mtlog);
    /* Writes of the start (a relocation's among them) left pages cached
     * on DMA buffers of pools the teardown frees next. */
    if (qftl_wl_caching_enabled(dev))
        ndm_freeall_wlc_cache(dev->zone);
    if (done & WR_BADSCH)
        btu_badsch_deinit(dev);
    if (done & WR_ETH)
        erase_thread_stop(dev);
    if (done & WR_GC_DS)
        btu_gc_deinit_ds(dev);
}

int qftl_init_ftl_write(struct btu_device *dev, const struct ndm_zone_params *zp, u32 *rl_id0, u32 *rl_id1, u32)
{
    u32 done = 0;
    int rc = btu_gc_init_ds(dev, rl_id0, rl_id1, zp);
    if (rc) {
        PXM_ERR(dev->ctrl, "Unable to init GC %d\n", rc);
        return rc;
    }
    done |= WR_GC_DS;
    rc = btu_fseg_init_thread(dev);
    if (rc)
        goto fail;
    done |= WR_ETH;
    rc = btu_badsch_init(dev);
    if (rc)
        goto fail;
    done |= WR_BADSCH;
    /* Columns the scheduler already knows as degraded; the report's
     * semaphore is not taken, nothing else reports yet. */
    rc = btu_badsch_startup(dev, zp);
    if (rc)
        goto fail;
    rc = btu_mtlog_init_thread(dev);
    if (rc)
        goto fail;
    done |= WR_MTW;
    rc = btu_mtlog_gc_init_thread(dev);
    if (rc)
        goto fail;
    done |= WR_MTC;
    if (dev->cap_alt) {
        rc = btu_alt_seg_init2(dev);
        if (rc) {
            PXM_ERR(dev->ctrl, "Unable to init the spare segments %d %d \n", 2, rc);
            goto fail;
        }
        done |= WR_ALT2;
    }
    rc = btu_gc_init_thread(dev);
    if (rc)
        goto fail;
    done |= WR_GC_THR;
    rc = badblock_handler_init_thread(dev);
    if (rc) {
        PXM_ERR(dev->ctrl, "Unable to init badblock handler %d\n", rc);
        goto fail;
    }
    dev->write_side_up = 1;
    return 0;
fail:
    write_side_undo(dev, done);
    return rc;
}

void qftl_deinit_write(struct btu_device *dev)
{
    if (dev->trans)
        btu_trans_map_dump_set_state(dev, 0);
    dev->ftl_up = 0;
    /* The rebuilders relocate through the handler, GC and the erase thread. */
    btu_rebuilders_exit(dev);
    badblock_handler_deinit_thread(dev);
    btu_gc_deinit_thread(dev);
}

void qftl_deinit_full_ftl_write(struct btu_device *dev)
{
    btu_alt_seg_deinit2(dev);
    if (dev->mtlog) {
        btu_mtlog_gc_deinit_thread(dev->mtlog);
        btu_mtlog_deinit_thread(dev->mtlog);
    }
    erase_thread_stop(dev);
    dev->write_side_up = 0;
}

void qftl_deinit_ftl_write(struct btu_device *dev)
{
    btu_rebuilders_exit(dev);
    badblock_handler_deinit_thread(dev);
    btu_gc_deinit_thread(dev);
    qftl_deinit_full_ftl_write(dev);
    if (qftl_wl_caching_enabled(dev))
        ndm_freeall_wlc_cache(dev->zone);
    btu_badsch_deinit(dev);
    btu_gc_deinit_ds(dev);
}
