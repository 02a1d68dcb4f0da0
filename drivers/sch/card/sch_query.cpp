/* Small queries over the scheduler's zone, MSCB and DU records. The read
 * SRAM size, write SRAM blocks, write-group id and perf threshold live with
 * the records they set up (zone_state.cpp, ndm_settings.cpp). */
#include "ndm/ndm_lifecycle.h"
#include "port/src/module/port_api.h"
#include "sch/issue/sch_rules.h"

#define DEV_CAP_DP_SECOND 0x20       /* capability bit 5: the second byte survives a single-plane load */
#define IGN_ERR_READ 0x1
#define IGN_ERR_WRITE 0x2
#define IGN_ERR_ERASE 0x4

namespace {

struct du_load {
    s64 sp, dp, er;
};

du_load du_pending(const struct ndm_du *du)
{
    const struct mdb_sch *md = du->sch;
    if (!md)
        return {};
    return {md->prep_pending[0][0].load() + md->prep_pending[1][0].load(),
            md->prep_pending[0][1].load() + md->prep_pending[1][1].load(), md->er_pending.load()};
}

} // namespace

int need_fe_be_overlap_for_rd(struct ndm_zone *zone) { return zone->rd_page_sz <= 1024; }

u32 get_num_wrbuf_pools(struct mscb_sch_state *ms)
{
    const u64 kb = (ms->wr_size << ms->dev->size_unit_shift) / 1024;
    return kb ? (u32)(63 - __builtin_clzll(kb)) + 1 : 0;
}

struct wrgrp *get_wrgp_from_mscb_st(struct mscb_sch *ic) { return ic->wg; }

int ndm_get_du_dyn_state(struct ndm_zone *zone, int du_idx, u8 res[2])
{
    if (du_idx < 0 || (u32)du_idx >= zone->num_dus)
        return -EINVAL;
    struct ndm_dev *dev = zone->dev;
    const bool cap = dev->hw_cap_mask & DEV_CAP_DP_SECOND;
    const s64 limit = nemi_nand_is_v2(dev->params) ? 3 : 1;
    res[0] = cap ? 1 : 0;
    res[1] = 1;

    const struct ndm_du *du = &zone->dus[du_idx];
    if (!enable_wr_qos || !du->mscb || du->mscb->ndus > 1)
        return 0;
    const du_load own = du_pending(du);
    if ((own.er && own.sp + own.dp) || own.sp + own.dp >= limit) {
        res[0] = res[1] = 0;
        return 0;
    }
    const struct wrgrp *wg = du->wg;
    if (!wg)
        return 0;
    s64 sp = 0, dp = 0;
    for (u32 i = 0; i < wg->num_dus && i < WRGRP_MAX_DUS; i++) {
        const du_load l = du_pending(wg->dus[i]);
        sp += l.sp;
        dp += l.dp;
        if (sp + dp >= limit) {
            res[0] = 0;
            if (!cap)
                res[1] = 0;
        }
        if (dp >= limit)
            res[1] = 0;
        if (l.er) {
            if (l.dp) {
                res[0] = res[1] = 0;
            } else if (l.sp) {
                res[0] = 0;
                if (!cap)
                    res[1] = 0;
            }
        }
        if (!res[0] && !res[1])
            break;
    }
    return 0;
}

int check_ign_err(struct zio *z)
{
    /* The module-wide mask, and the card's own when it came up without a
     * stored format. */
    const u32 mask = ignore_err_mask | (z->zone ? z->zone->dev->ignore_err_mask : 0);
    const struct nio *io = &z->nio;
    switch (io->op) {
    case NIO_OP_READ:
        return (mask & IGN_ERR_READ) && (io->cnt <= 0 || !io->iou || !(io->iou[0].flags & IOU_FLAG_WL_STAB));
    case NIO_OP_DW:
    case NIO_OP_WRITE:
        return (mask & IGN_ERR_WRITE) != 0;
    case NIO_OP_ERASE:
        return (mask & IGN_ERR_ERASE) != 0;
    default:
        return 0;
    }
}

u8 get_status_in_plane(struct msc_req *rq, u32 col, int plane, u8 status, u8 plane_mask)
{
    if (!status)
        return 0;
    if (rq->nplanes != 2)
        return status;
    const u32 mode = (rq->plane_modes >> (2 * col)) & 3;
    if (!plane)
        return ((mode == 1 || mode == 3) && (plane_mask & 1)) ? status : 0;
    return ((mode == 2 && (plane_mask & 1)) || (mode == 3 && (plane_mask & 2))) ? status : 0;
}
