/* The sector writes' share of a device's set-up: how many delayed-write
 * groups and sector-write contexts the zone's pools allow, the service
 * nios that start and commit their write buffers, the contexts with their
 * staging-buffer pool, and the "dw_usb" register file. */
#include <new>

#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/core/pxm_bdev.h"
#include "ftl/bdev/io/bd_nio.h"
#include "ftl/bdev/usb/usb_write.h"
#include "ftl/bdev/wr/bdev_wr.h"
#include "ftl/src/core/ftl_ndm.h"
#include "ftl/src/core/qftl_btu.h"
#include "kplat/mem.h"
#include "ndm/iocheck.h"
#include "ndm/wlc.h"

// Sizes, builds and tears down what sector writes need on a device. The budget method only
// computes counts; bdev_usb_init first takes the service nios from the zone, then builds the
// contexts, the buffer pool and the register file, and a failure at either stage returns what was
// taken before. Teardown runs the other way round, because the final commit of open buffers still
// needs the pool, the contexts and the nios.
#define SERVICE_NIO_ALL_FREE (~0ull)

// For num_dus 100, erase_dus 10, g 4, no spl_dw and 2 planes, q is 71 / 4 = 17 and the budget 17 -
// 4 - 1 = 12. The second group costs 4 and the other 8 go to contexts, giving 2 groups and 9
// contexts if the limit allows.
void bdev_sector_write_budget(u32 num_dus, u32 erase_dus, u32 g, bool spl_dw, u32 dw_planes, u32 *groups, u32 *ctxs)
{
    const s64 reserve = spl_dw ? 4 : 4 * (s64)g;
    s64 q = ((s64)num_dus - 3 - (s64)erase_dus - reserve) / (s64)g;
    // A shortage leaves the budget negative, so the loop is skipped and the minimum of one group
    // and one context stands.
    if (q < 0)
        q = 0;
    s64 budget = q - 2 * (s64)dw_planes - 1;
    u32 grp = 1, ctx = 1;
    while (budget > 0) {
        bool changed = false;
        if (grp == 1 && budget >= 2 * (s64)dw_planes) {
            grp = 2;
            budget -= 2 * (s64)dw_planes;
            changed = true;
        }
        if (budget > 0 && ctx < BDEV_MAX_USB_CTX) {
            ctx++;
            budget--;
            changed = true;
        }
        // Budget can be left over once the contexts reach their limit; without this exit the loop
        // would not end.
        if (!changed)
            break;
    }
    *groups = grp;
    *ctxs = ctx;
}

static void put_service_nios(struct pxm_bdev *bd)
{
    for (struct nio *&io : bd->service_nios) {
        if (io)
            ndm_put_early_io(io);
        // Clearing the slot keeps a second call from returning the same nio twice.
        io = nullptr;
    }
}

/* The contexts, their staging-buffer pool and the register file; on a
 * failure whatever this made is gone again. */
static int usb_ctx_init(struct pxm_bdev *bd)
{
    struct usb_dev *uw = new (std::nothrow) usb_dev();
    if (!uw)
        return -ENOMEM;
    bd->usbs_per_wb = qftl_btu_usbs_per_wb(bd->ftl);
    // A count of zero still gets one context.
    uw->nctx = bd->usb_ctx_count ? bd->usb_ctx_count : 1;
    uw->buf_bytes = (bd->raid ? 2 : 1) * bd->usbs_per_wb * (u32)bd->ftl_sector;
    uw->dma_pool = USB_DMA_POOL;
    uw->ctx = new (std::nothrow) usb_ctx[uw->nctx]();
    if (!uw->ctx) {
        delete uw;
        return -ENOMEM;
    }
    for (u32 i = 0; i < uw->nctx; i++) {
        struct usb_ctx *c = &uw->ctx[i];
        c->index = i;
        c->state = USB_CTX_CLOSED;
        sema_init(&c->sem, 1);
        init_waitqueue_head(&c->submit_wq);
        init_waitqueue_head(&c->wq);
    }
    init_waitqueue_head(&uw->inflight_wq);
    s32 bufs = (s32)bd->num_planes * BDEV_SERVICE_NIOS;
    if (qftl_wl_caching_enabled(bd->ftl))
        bufs += (s32)ndm_get_num_bufs_for_wlc(bd->zone);
    int rc = ndm_allocate_dppbuf_pool(bd->zone, "USB", bufs, uw->dma_pool, 0);
    if (!rc) {
        rc = init_reg_single2(0, &uw->reg, "dw_usb", 0, VREG_READABLE | VREG_MULTIPART, bd->dbg, bd);
        if (rc)
            ndm_free_dppbuf_pool(bd->zone, uw->dma_pool);
    }
    if (rc) {
        delete[] uw->ctx;
        delete uw;
        return rc;
    }
    uw->reg.seq_show = bdev_dw_usb_show;
    // Published only after the steps that can fail, so bdev_usb_deinit sees either a complete
    // usb_dev or null.
    bd->usbw = uw;
    return 0;
}

int bdev_usb_init(struct pxm_bdev *bd)
{
    struct early_iorp rp = {};
    rp.op = NIO_OP_DW;
    rp.num_iounits = 2;
    rp.num_bufs = 2;
    rp.priv_sz = (s32)sizeof(struct bd_nio_area);
    const bool wlc = qftl_wl_caching_enabled(bd->ftl);
    for (struct nio *&io : bd->service_nios) {
        const int rc = ndm_get_early_io(bd->zone, &rp, &io);
        if (rc) {
            // The failed slot must not be returned to the zone. Slots not reached yet must already
            // be null on entry, since the cleanup walks the whole array.
            io = nullptr;
            put_service_nios(bd);
            return rc;
        }
        io->op = NIO_OP_DW;
        /* They start and commit sector-segment write buffers. */
        if (wlc)
            io->wlc_type = WLC_CTX_USB_DATA;
        ((struct bd_nio_area *)io->priv)->bdev = bd;
    }
    spin_lock_init(&bd->service_nio_lock);
    init_waitqueue_head(&bd->service_nio_wq);
    bd->service_nio_free.store(SERVICE_NIO_ALL_FREE);
    const int rc = usb_ctx_init(bd);
    if (rc)
        put_service_nios(bd);
    return rc;
}

void bdev_usb_deinit(struct pxm_bdev *bd)
{
    struct usb_dev *uw = bd->usbw;
    if (uw) {
        // The register file goes first, as it lives inside the usb_dev freed below.
        cleanup_some_registers2(&uw->reg, 1);
        usb_force_commit_and_drain(bd);
        ndm_free_dppbuf_pool(bd->zone, uw->dma_pool);
        delete[] uw->ctx;
        delete uw;
        bd->usbw = nullptr;
    }
    put_service_nios(bd);
}
