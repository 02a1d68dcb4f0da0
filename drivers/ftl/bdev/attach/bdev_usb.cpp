/* The sector writes' share of a device's set-up: how many delayed-write
 * groups and sector-write contexts the zone's pools allow, and the service
 * nios that start and commit their write buffers. */
#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/core/pxm_bdev.h"
#include "ftl/bdev/io/bd_nio.h"
#include "ftl/src/core/ftl_ndm.h"
#include "ftl/src/core/qftl_btu.h"

#define SERVICE_NIO_ALL_FREE (~0ull)

void bdev_sector_write_budget(u32 num_dus, u32 erase_dus, u32 g, bool spl_dw, u32 dw_planes, u32 *groups, u32 *ctxs)
{
    const s64 reserve = spl_dw ? 4 : 4 * (s64)g;
    s64 q = ((s64)num_dus - 3 - (s64)erase_dus - reserve) / (s64)g;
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
        io = nullptr;
    }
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
    return 0;
}

void bdev_usb_deinit(struct pxm_bdev *bd)
{
    if (!bd->service_nios[0])
        return;
    wait_event(bd->service_nio_wq, bd->service_nio_free.load() == SERVICE_NIO_ALL_FREE);
    put_service_nios(bd);
}
