/*
 * Answers the management library's questions about a zone and carries out its per-zone requests.
 * The reconstruct layout decides where each read block's parity lives, and the rebuild later walks
 * that stored layout in place over one write-page buffer, so a layout has to be built successfully
 * before a lane can be rebuilt. The rest reports zone and DU parameters, hands out and clears
 * hardware counters, counts read errors, drains early I/O, and passes timer, erase-count and
 * meta-area requests to the port and format code. Shared state lives in the zone and its card.
 */
#include "ndm/zone_svc.h"

#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "kplat/sched.h"
#include "port/src/io/gwtimers.h"
#include "port/src/io/nand.h"
#include "port/src/module/port_api.h"
#include "sch/svc/b2mu_main.h"
#include "sch/comp/comp.h"
#include "ndm/lbn2pbn.h"
#include "ndm/ndm_api.h"
#include "ndm/ndm_bb.h"
#include "sch/svc/pemu.h"
#include "sch/core/sch_freeze.h"
#include "sch/card/vformat_cfg.h"
#include "sch/card/zone_state.h"

/* ---- Reconstruct layout ------------------------------------------------- */

static u32 lane_slot(u32 lane, u32 rps)
{
    // Lanes come in pairs that share a stretch of 2 * rps bytes, interleaved in 16-byte pieces:
    // the even lane has bytes 0-15, 32-47 and so on, the odd lane the pieces between. With rps 64,
    // lane 3 starts at 1 * 128 + 16 = 144.
    return (lane / 2) * 2 * rps + (lane % 2) * 16;
}

// Splits the units of a write page into d data units followed by p parity units. Each data unit's
// parity takes one lane of a parity unit, and each parity unit keeps one more lane for the parity
// of its own used lanes.
int ndm_build_recon_layout(struct ndm_recon_layout *lo, u32 mbi, u32 rps, u32 write_page_size,
                           u32 reserved_read_blocks, u64 rd_blk_sz)
{
    // Cleared before the checks, so a rejected geometry leaves n_units at 0, which
    // ndm_do_reconstruct refuses.
    memset(lo, 0, sizeof(*lo));
    // The rebuild works in 128-byte steps that cover 64 bytes of a lane, hence rps in multiples of
    // 64. Refusing a small rps also keeps the division below away from zero.
    if (!mbi || mbi > NDM_MAX_COLUMNS || rps < 64 || rps % 64 || write_page_size < rps)
        return -EINVAL;
    // Signed, so that more reserved blocks than the page holds gives a negative n and is refused
    // instead of wrapping.
    s64 n = (s64)(write_page_size / rps) - (s64)reserved_read_blocks;
    u32 lanes = 2 * mbi;
    if (n < 1 || n >= NDM_RECON_MAX_UNITS)
        return -EINVAL;
    // Rounded up, since one parity unit serves at most lanes - 1 data units plus itself. With mbi
    // 2 there are 4 lanes; n = 7 gives p = 10 / 4 = 2 and d = 5.
    u32 p = ((u32)n + lanes - 1) / lanes;
    u32 d = (u32)n - p;
    // Unit offsets are stored in 32 bits, and a read block must have room for all mbi lane pairs
    // of 2 * rps bytes.
    if ((u64)n * rd_blk_sz > 0xffffffffull || rd_blk_sz < 2ull * rps * mbi)
        return -EINVAL;

    lo->n_units = (u8)n;
    lo->n_parity = (u8)p;
    lo->lanes = lanes;
    lo->rps = rps;
    lo->rd_blk_sz = rd_blk_sz;
    for (u32 k = 0; k < (u32)n; k++)
        lo->unit[k].off = (u32)(k * rd_blk_sz);
    // With 4 lanes and d = 5, units 0-2 put their parity in lanes 0-2 of unit 5, and units 3-4 in
    // lanes 0-1 of unit 6, so parity_cnt becomes 3 and 2.
    for (u32 i = 0; i < d; i++) {
        u32 j = d + i / (lanes - 1);
        lo->unit[i].parity_loc = lo->unit[j].off + lane_slot(i % (lanes - 1), rps);
        lo->parity_cnt[j - d]++;
    }
    // A parity unit's own parity sits in the first lane after those it carries: lane 3 of unit 5
    // and lane 2 of unit 6 in the example above. This has to follow the loop that fills
    // parity_cnt.
    for (u32 j = d; j < (u32)n; j++)
        lo->unit[j].parity_loc = lo->unit[j].off + lane_slot(lo->parity_cnt[j - d], rps);
    return 0;
}

/* ---- Reconstruction --------------------------------------------------------- */

typedef u8 v16 __attribute__((vector_size(16)));

// The copy lets the buffer have any alignment; reading through a v16 pointer would require 16
// bytes.
static inline v16 ld16(const u8 *p)
{
    v16 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

static inline void st16(u8 *p, v16 v)
{
    memcpy(p, &v, sizeof(v));
}

/* XOR of lanes [0, nlanes) but the lost one, plus the four pieces at extra
 * when given, stored over the lost lane; one 128-byte step at a time. */
static void rebuild_lane(u8 *unit, u32 nlanes, u32 lost, u32 rps, const u8 *extra)
{
    for (u32 s = 0; s < 2 * rps; s += 128) {
        // Four 16-byte pieces, 32 bytes apart, are one lane's share of a 128-byte step; the pieces
        // between them belong to the other lane of the pair.
        v16 acc[4] = {};
        for (u32 l = 0; l < nlanes; l++) {
            if (l == lost)
                continue;
            const u8 *p = unit + lane_slot(l, rps) + s;
            for (int m = 0; m < 4; m++)
                acc[m] ^= ld16(p + 32 * m);
        }
        if (extra)
            for (int m = 0; m < 4; m++)
                acc[m] ^= ld16(extra + s + 32 * m);
        u8 *q = unit + lane_slot(lost, rps) + s;
        for (int m = 0; m < 4; m++)
            st16(q + 32 * m, acc[m]);
    }
}

// Rebuilds one lost lane in every unit of the page, in place. The buffer must hold n_units read
// blocks laid out as zone->recon describes, with the other lanes intact.
int ndm_do_reconstruct(void *buf, int lane, struct ndm_zone *zone)
{
    const struct ndm_recon_layout *lo = &zone->recon;
    u8 *b = (u8 *)buf;

    if (!lo->n_units || lane < 0 || (u32)lane >= lo->lanes)
        return -EINVAL;
    u32 d = lo->n_units - lo->n_parity;

    /* A lost lane may carry some data unit's parity: parity units first. */
    for (u32 j = d; j < lo->n_units; j++) {
        u32 c = lo->parity_cnt[j - d];
        // Lanes above c hold no parity, so a loss there needs no work. Otherwise the XOR runs over
        // lanes 0 to c, the own parity among them, and needs no extra input.
        if (c >= (u32)lane)
            rebuild_lane(b + lo->unit[j].off, c + 1, (u32)lane, lo->rps, nullptr);
    }
    // The parity lane read here may be one the loop above has just restored, so the two loops
    // can't be swapped.
    for (u32 i = 0; i < d; i++)
        rebuild_lane(b + lo->unit[i].off, lo->lanes, (u32)lane, lo->rps, b + lo->unit[i].parity_loc);
    return 0;
}

/* ---- Zone parameters ------------------------------------------------------- */

static void fill_du_params(struct ndm_zone *zone, const struct ndm_du *du, struct ndm_du_params *e)
{
    struct ndm_dev *dev = zone->dev;
    struct mscb_sch_state *mscb = du->mscb;
    struct eb_col_list list;
    u16 retired = 0, recon = 0;

    // Bit i of the masks below is the position in this list, not a slice or channel number.
    ndm_build_lane_list(du, 0xffff, &list);
    for (int i = 0; i < list.count; i++) {
        const struct eb_col_ent *l = &list.ent[i];
        if (b2mu_is_schan_bad(dev->b2mu, l->slice, l->channel, l->subchannel))
            retired |= (u16)(1u << i);
        // Only the first eight lanes are reported as pending reconstruction, while the retired
        // mask takes in the whole list.
        if (i < 8 && (dev->recon_pending_smask & (1ull << l->slice)))
            recon |= (u16)(1u << i);
    }
    e->missing_mask = (u16)(mscb->missing_lmask | retired);
    e->flags = e->missing_mask ? NDM_DU_DEGRADED : 0;
    e->user_wrg_idx = (u16)sch_get_user_wrg_idx(mscb);
    e->recon_mask = recon;
    e->first_ctrl = (zone->cap_mask & ZONE_CAP_FIRST_CTRL) && mscb->ctrl_idx == 0 ? 1 : 0;
}

int ndm_get_zone_params(struct ndm_zone *zone, struct ndm_zone_params *zp)
{
    if (!zone || !zp)
        return -EINVAL;
    struct ndm_dev *dev = zone->dev;
    const struct nemi_nand_params *p = dev->params;

    zp->zone = zone;
    strncpy(zp->name, zone->name, NDM_ZP_NAME_LEN - 1);
    // strncpy leaves no terminator when the name fills the field, so a longer zone name is cut and
    // closed here.
    zp->name[NDM_ZP_NAME_LEN - 1] = 0;
    zp->gateway_id = dev->card_no;
    zp->zone_position = zone->pos;
    zp->capability_mask = zone->cap_mask;
    zp->size = zone->size;
    zp->erase_block_size = zone->er_blk_sz;
    zp->write_block_size = zone->wr_blk_sz;
    zp->read_block_size = zone->rd_blk_sz;
    zp->mbi = (s64)(s32)zone->ncols;
    zp->max_pe_count = p->max_pe_count;
    zp->flash_type = p->flash_type;
    // The zone's full count, even where it exceeds the NDM_ZP_MAX_DUS records filled below.
    zp->num_dus = zone->num_dus;
    zp->rps = zone->rd_page_sz;
    zp->reserved_read_blocks = zone->reserved_read_blocks;
    zp->dfc_fn = sch_dfc_fn;
    for (u32 d = 0; d < zone->num_dus && d < NDM_ZP_MAX_DUS; d++)
        fill_du_params(zone, &zone->dus[d], &zp->du[d]);
    zp->serial_number = p->serial_number;
    return 0;
}

int ndm_set_zone_capability_mask(struct ndm_zone *zone, u32 mask)
{
    zone->user_cap_mask = mask;
    return 0;
}

/* ---- Hardware status --------------------------------------------------------- */

int ndm_get_hw_status(struct ndm_zone *zone, int kind, u32 du_idx, struct ndm_hw_status *recs)
{
    // Both limits matter: num_dus is what the zone has, NDM_ZONE_MAX_DUS what the statistics are
    // bounded by.
    if (kind < 0 || kind >= NDM_HW_STATUS_KINDS || du_idx >= zone->num_dus || du_idx >= NDM_ZONE_MAX_DUS)
        return -EINVAL;
    const struct ndm_du *du = &zone->dus[du_idx];
    const struct nand_st *port = zone->dev->port;
    u32 ncols = zone->ncols < NDM_MAX_COLUMNS ? zone->ncols : NDM_MAX_COLUMNS;

    /* Each counter is taken and cleared in one exchange, so an addition
     * that races with the copy lands either here or in the next copy. */
    for (u32 c = 0; c < ncols; c++) {
        const struct ndm_col_map *cm = &du->cols[c];
        struct ndm_du_op_stats *s = &zone->hw_stats[du_idx][kind][c];
        struct ndm_hw_status *r = &recs[c];

        r->channel = cm->chan;
        r->subchannel = cm->schan;
        r->slice0 = port->ms_map[cm->mslice].first;
        r->slice0_cnt = __atomic_exchange_n(&s->slice0_cnt, 0, __ATOMIC_RELAXED);
        r->slice1 = port->ms_map[cm->mslice].second;
        r->slice1_cnt = __atomic_exchange_n(&s->slice1_cnt, 0, __ATOMIC_RELAXED);
        for (int i = 0; i < 3; i++)
            r->cnt[i] = __atomic_exchange_n(&s->cnt[i], 0, __ATOMIC_RELAXED);
        for (int i = 0; i < 2; i++)
            r->cnt32[i] = __atomic_exchange_n(&s->cnt32[i], 0, __ATOMIC_RELAXED);
    }
    return 0;
}

/* ---- Read-error statistics ---------------------------------------------------- */

void ndm_inc_rd_error_stats(struct ndm_zone *zone, int kind)
{
    struct ndm_dev *dev = zone->dev;
    // A position outside the table is counted under entry 0, which keeps the index in range.
    auto *zs = &dev->zone_stats[zone->pos < NDM_MAX_ZONES ? zone->pos : 0];

    switch (kind) {
    case NDM_RD_ERR_RECOV_RAID:
        dev->num_recovered_errors_raid.fetch_add(1);
        __atomic_fetch_add(&zs->zone_num_recovered_errors_raid, 1, __ATOMIC_RELAXED);
        break;
    case NDM_RD_ERR_RECOV_DPP:
        dev->num_recovered_errors_dpp.fetch_add(1);
        __atomic_fetch_add(&zs->zone_num_recovered_errors_dpp, 1, __ATOMIC_RELAXED);
        break;
    case NDM_RD_ERR_UNRECOV_RAID:
        dev->num_unrecoverable_errors_raid.fetch_add(1);
        __atomic_fetch_add(&zs->zone_num_unrecoverable_errors_raid, 1, __ATOMIC_SEQ_CST);
        break;
    case NDM_RD_ERR_UNRECOV_DPP:
        dev->num_unrecoverable_errors_dpp.fetch_add(1);
        __atomic_fetch_add(&zs->zone_num_unrecoverable_errors_dpp, 1, __ATOMIC_RELAXED);
        break;
    default:
        // An unknown kind changes no counter and freezes the card.
        sch_freeze_card(zone, "Got invalid err_type %d in rd error stats update. on device %d, Zone %s", kind,
                        (int)dev->card_no, zone->name);
    }
}

/* ---- Early-I/O drain ---------------------------------------------------------- */

void ndm_wait_for_early_io(struct ndm_zone *zone)
{
    // There is no time limit: the wait lasts until both counts agree, looking again after each
    // sleep of 1 ms. early_wait counts those sleeps.
    for (;;) {
        /* Completed first: a completion is always counted after its
         * submission, so this order never sees more completed than
         * submitted unless the counts are really broken. */
        u64 done = mp_ctr_get_val(&zone->early_completed);
        u64 sub = mp_ctr_get_val(&zone->early_submitted);
        if (done > sub)
            sch_freeze_card(zone,
                            "Number of Early IO called back is higher than Early IO submitted for drive %d"
                            "Early IO submitted = %llu, Early IO completed = %llu",
                            (int)zone->dev->card_no, (unsigned long long)sub, (unsigned long long)done);
        if (done == sub)
            return;
        msleep(1);
        zone->early_wait++;
    }
}

/* ---- Hardware timers ------------------------------------------------------------ */

int ndm_alloc_timer(struct ndm_zone *zone)
{
    return nemi_nand_alloc_timer(zone->dev->port);
}

void ndm_free_timer(struct ndm_zone *zone, int id)
{
    nemi_nand_free_timer(zone->dev->port, id);
}

// Runs as the port timer's callback with the wait queue as its argument, so the queue has to stay
// valid while a timer started by ndm_wake_after can still fire.
void ndm_timer_handler(void *wq)
{
    wake_up_all((wait_queue_head_t *)wq);
}

void ndm_wake_after(struct ndm_zone *zone, int id, u64 duration, wait_queue_head_t *wq)
{
    nemi_nand_start_timer(zone->dev->port, id, duration, ndm_timer_handler, wq);
}

void ndm_wait_for_wake_after(struct ndm_zone *zone, int id)
{
    nemi_nand_wait_for_timer(zone->dev->port, id);
}

/* ---- Erase counts ----------------------------------------------------------------- */

int ndm_get_ec_count(struct ndm_zone *zone, s64 offset)
{
    struct ndm_pbn pa;
    struct eb_col_list list;

    int rc = lbn2pbn(zone, offset, &pa);
    if (rc) {
        PXM_ERR(zone->ctrl, "lbn2pbn failed on zone: %s offset: %lld rc: %d.", zone->name, (long long)offset, rc);
        // Callers see -EINVAL whatever the translation returned; the real code appears only in the
        // log.
        return -EINVAL;
    }
    ndm_build_lane_list(&zone->dus[pa.du], 0xffff, &list);
    return (int)pemu_get_pe_count(zone->dev->pemu, &list, &pa, zone->eb_shift);
}

/* ---- Meta area ---------------------------------------------------------------------- */

/* The inner calls take the configuration-area semaphore and check the
 * range themselves. */
int ndm_read_meta_area(struct ndm_zone *zone, void *buf, int offset, int length)
{
    return ndm_vformat_read_meta_area(zone, buf, offset, length);
}

int ndm_write_meta_area(struct ndm_zone *zone, const void *buf, int offset, int length)
{
    return ndm_vformat_write_meta_area(zone, buf, offset, length);
}
