/* The instance's I/O error counts by kind and status. */
#include "ftl/src/core/btu_dev.h"
#include "ndm/ndm_api.h"

/* Kinds (bit per kind) for which a status has a counter. */
static const u8 err_kinds[BTU_ERR_STATUSES] = {
    0, 0x1F, 0x01, 0x0B, 0, 0x1B, 0x1F, 0, 0x03, 0x03, 0x03, 0x03, 0x03, 0x1F,
};

void btu_update_err_stats(struct btu_device *dev, u32 status, u32 kind)
{
    if (status >= BTU_ERR_STATUSES || kind >= BTU_ERR_KINDS || !(err_kinds[status] & (1u << kind)))
        return;
    /* A write that failed at an alternate failed at the original first. */
    const u32 from = status >= 10 && status <= 12 ? 10 : status;
    for (u32 s = from; s <= status; s++)
        dev->err_stats[kind][s].fetch_add(1, std::memory_order_relaxed);
}

void btu_scan_nio_and_update_err_stats(struct btu_device *dev, struct nio *nio, u32 kind)
{
    if (!(nio->status & NIO_STATUS_NEED_ESTATUS_SCAN))
        return;
    const u32 planes = dev->planes < 2 ? 1 : 2;
    for (s32 i = 0; i < nio->cnt; i++) {
        const struct iounit *u = &nio->iou[i];
        const u32 n = (u->flags & IOU_FLAG_DOUBLE_PLANE) ? planes : 1;
        for (u32 p = 0; p < n; p++) {
            const u32 st = (p ? u->p1_status : u->p0_status) & 0xF;
            if (st)
                btu_update_err_stats(dev, st, kind);
        }
    }
}
