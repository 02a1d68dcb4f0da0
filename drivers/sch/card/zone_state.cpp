#include "sch/card/zone_state.h"

#include <algorithm>
#include <cstring>

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "sch/svc/diags.h"
#include "sch/card/dumap.h"
#include "ndm/early_io.h"
#include "kplat/mem.h"
#include "ndm/lbn2pbn.h"
#include "sch/card/ndm_dev.h"
#include "port/src/regs/nand_regs.h"
#include "port/src/module/port_api.h"
#include "ndm/sch_dev_state.h"
#include "sch/core/sch_freeze.h"
#include "ndm/sch_tables.h"
#include "ndm/submit.h"
#include "sch/card/vformat_cfg.h"
#include "ndm/zone_svc.h"

u64 start_eb = 0;
u64 eb_per_schan = 0;

namespace {

u32 ilog2_u64(u64 v) { return v ? 63u - (u32)__builtin_clzll(v) : 0; }
bool is_pow2(u64 v) { return v && !(v & (v - 1)); }

/* Bit s of the local mask of controller ci: the zone's slices on it. */
u32 zone_ctrl_smask(const struct ndm_zone *zone, const struct nemi_nand_params *p, u32 ci)
{
    u32 base = 0;
    for (u32 i = 0; i < ci; i++)
        base += p->controllers[i].num_meta_slices;
    return (u32)((zone->slice_mask & p->controllers[ci].abs_slice_mask) >> (2 * base));
}

u32 zone_ctrl_msmask(const struct ndm_zone *zone, const struct nemi_nand_params *p, u32 ci)
{
    u32 base = 0;
    for (u32 i = 0; i < ci; i++)
        base += p->controllers[i].num_meta_slices;
    return (u32)((zone->meta_mask & p->controllers[ci].abs_meta_mask) >> base);
}

void do_esr(struct ndm_zone *zone, bool on)
{
    const struct nemi_nand_params *p = zone->dev->params;
    for (u32 ci = 0; ci < p->num_controllers; ci++) {
        u32 m = zone_ctrl_smask(zone, p, ci);
        if (on)
            nemi_nand_enable_esr(p->controllers[ci].ctrl, m);
        else
            nemi_nand_disable_esr(p->controllers[ci].ctrl, m);
    }
    zone->esr_enabled = on ? 1 : 0;
}

size_t wrgrps_bytes(u32 n) { return (size_t)n * sizeof(struct wrgrp); }

/* Releases whatever the zone holds, in the shutdown's order; every part
 * checks that it was taken, so a half-built zone goes the same way. */
void zone_release(struct ndm_zone *zone)
{
    struct ndm_dev *dev = zone->dev;

    if (!zone->esr_off && zone->esr_enabled)
        do_esr_disable(zone);
    mp_ctr_cleanup_ctrs(&zone->early_submitted);
    mp_ctr_cleanup_ctrs(&zone->early_completed);
    if (zone->mscbs) {
        for (u32 m = zone->num_mscbs; m-- > 0;) {
            if (zone->mscbs[m].set_alt_io) {
                ndm_put_early_io(zone->mscbs[m].set_alt_io);
                zone->mscbs[m].set_alt_io = nullptr;
            }
        }
    }
    if (zone->ctrl && zone->dbuf >= 0)
        pxmdebug_deinit_dbuf(zone->ctrl, zone->dbuf);
    zone->dbuf = -1;
    if (zone->l2p) {
        lbn2pbn_cleanup(zone->l2p);
        zone->l2p = nullptr;
    }
    if (zone->ctrl && zone->dbuf_wl_cache >= 0)
        pxmdebug_deinit_dbuf(zone->ctrl, zone->dbuf_wl_cache);
    zone->dbuf_wl_cache = -1;
    if (zone->submit_tbl)
        submit_cleanup(zone);
    if (zone->wrgrps) {
        vfree(zone->wrgrps);
        zone->wrgrps = nullptr;
    }
    if (zone->mscbs) {
        vfree(zone->mscbs);
        zone->mscbs = nullptr;
    }
    diags_zone_stats_free(zone);
    if (zone->dus) {
        vfree(zone->dus);
        zone->dus = nullptr;
    }
    if (zone->ctrl) {
        pxmdebug_unregister(zone->ctrl);
        zone->ctrl = nullptr;
    }
    (void)dev;
}

void zone_free(struct ndm_zone *zone) { nemi_free_vmkp(zone, sizeof(*zone)); }


int zone_config_rps(struct ndm_zone *zone)
{
    const struct nemi_nand_params *p = zone->dev->params;
    u32 rps[NAND_MAX_META_SLICES];

    for (u32 &r : rps)
        r = (u32)zone->rd_page_sz;
    for (u32 ci = 0; ci < p->num_controllers; ci++) {
        u32 mm = zone_ctrl_msmask(zone, p, ci);
        if (!mm)
            continue;
        int rc = nemi_nand_config_rps(p->controllers[ci].ctrl, rps, mm);
        if (rc) {
            PXM_ERR(zone->ctrl, "Configuration of RPS value %d failed for zone %d.", (int)zone->rd_page_sz,
                    zone->phys_idx);
            return rc;
        }
    }
    return 0;
}

int zone_check_eb_per_schan(struct ndm_zone *zone)
{
    const struct nemi_nand_params *p = zone->dev->params;

    if (!eb_per_schan)
        return 0;
    if (!is_pow2(eb_per_schan)) {
        PXM_ERR(zone->ctrl, "eb_per_schan %lld is not a power of 2", (long long)eb_per_schan);
        return -EINVAL;
    }
    if (start_eb + eb_per_schan > p->eb_per_subchannel) {
        PXM_ERR(zone->ctrl, "(start_eb %lld + eb_per_schan %lld) exceeds the total eraseblocks in a subchannel (%u)",
                (long long)start_eb, (long long)eb_per_schan, p->eb_per_subchannel);
        return -EINVAL;
    }
    return 0;
}

/* Every MCB's slices on as many flash boards as it has slices. */
bool zone_mcbs_on_distinct_dbs(struct ndm_zone *zone, struct dumap *dm)
{
    const struct nemi_nand_params *p = zone->dev->params;
    const struct dumap_zone *zb = ndm_dumap_zone(dm, zone->phys_idx);
    const u32 spd = p->slices_per_db ? p->slices_per_db : 1;

    for (u32 k = 0; k < zb->num_mcbs; k++) {
        u64 sm = zb->mcbs[k].slice_mask;
        u32 boards = 0;
        u64 seen = 0;
        for (u32 s = 0; s < 64; s++) {
            if (!(sm & (1ull << s)))
                continue;
            u32 db = s / spd;
            if (!(seen & (1ull << db))) {
                seen |= 1ull << db;
                boards++;
            }
        }
        if ((u32)__builtin_popcountll(sm) != boards)
            return false;
    }
    return true;
}

bool zone_first_ctrl_cap(struct ndm_zone *zone)
{
    const struct nemi_nand_params *p = zone->dev->params;
    u32 n[2] = {0, 0};

    if (!nemi_nand_is_v2(p) || p->num_controllers != 2)
        return false;
    for (u32 m = 0; m < zone->num_mscbs; m++)
        if (zone->mscbs[m].ctrl_idx < 2)
            n[zone->mscbs[m].ctrl_idx] += zone->mscbs[m].ndus;
    return n[1] >= 1 && n[1] <= n[0];
}

} // namespace

/* Geometry, capability bits from the card, and the derived arithmetic. */
/* Marks a plane type without a block base. */
static constexpr u32 ZONE_BLKB_NONE = 0x7FFFFFFF;

int zone_fill_geometry(struct ndm_zone *zone)
{
    struct ndm_dev *dev = zone->dev;
    const struct nemi_nand_params *p = dev->params;
    const u32 mbi = zone->ncols;
    const u64 rps = zone->rd_page_sz;
    const u64 wps = p->write_page_size;
    const u64 ebs = p->erase_block_size;
    const u32 mode = p->mode ? p->mode : 1;

    /* Everything below divides by or shifts with these. */
    if (!is_pow2(mbi) || mbi > NDM_MAX_COLUMNS || !is_pow2(rps) || rps > wps) {
        PXM_ERR(dev->ctrl, "Invalid zone geometry for zone %d: bi=%u rps=%llu write_page_size=%llu.",
                zone->phys_idx, zone->bi, (unsigned long long)rps, (unsigned long long)wps);
        return -EINVAL;
    }

    u32 low = (u32)zone->slice_mask;
    zone->start = low ? (u64)__builtin_ctz(low) * dev->slice_bytes : 0;
    u32 nslices = (u32)__builtin_popcountll(zone->slice_mask);
    if (eb_per_schan && p->eb_per_subchannel)
        zone->size = (eb_per_schan * dev->slice_bytes / p->eb_per_subchannel) * nslices;
    else
        zone->size = (u64)nslices * dev->slice_bytes;

    zone->reserved_read_blocks = (u32)(wps / 512) - p->ecc_rows;
    zone->user_cap_mask = 0;
    zone->rd_blk_sz = 2 * rps * mbi;
    zone->sector_sz = 512;
    zone->wr_blk_sz = 2 * wps * mbi;
    zone->wr_data_sz = zone->wr_blk_sz - zone->rd_blk_sz * zone->reserved_read_blocks;
    zone->wr_data_sz2 = 2 * zone->wr_data_sz;
    zone->tp_page_sz = 2 * zone->wr_blk_sz;
    zone->wr_data_per_col = zone->wr_data_sz / mbi;
    zone->wr_blk_per_col = zone->wr_blk_sz / mbi;
    zone->er_blk_sz = 2 * ebs * mbi;
    zone->er_blk_shift = ilog2_u64(zone->er_blk_sz);
    zone->col_rd_sz = 2 * rps;
    zone->col_bytes = (u32)(2 * wps);
    zone->col_er_sz = 2 * ebs;
    zone->col_shift = ilog2_u64(zone->col_bytes);
    zone->col_mask = (u16)(zone->col_bytes - 1);

    zone->meta_mask = 0;
    for (u32 i = 0; i < p->max_meta_slices && i < NAND_MAX_META_SLICES && i < 64; i++) {
        u64 pair = (1ull << p->meta_slices[i].first) | (1ull << p->meta_slices[i].second);
        if (p->meta_slices[i].first < 64 && p->meta_slices[i].second < 64 && (zone->slice_mask & pair) == pair)
            zone->meta_mask |= 1ull << i;
    }

    u64 cap = 0;
    if (p->flags & NEMI_FLAG_ALWAYS4)
        cap |= ZONE_CAP_EWT;
    if (p->flags & NEMI_FLAG_FC8)
        cap |= ZONE_CAP_FLAG8;
    if (dev->hw_cap_mask & NDM_CAP_V2X) {
        cap |= ZONE_CAP_DOUBLE_PLANE;
        if (parallel_sp_wr) {
            cap |= ZONE_CAP_PAR_SP_WR;
            if (p->flash_type != 5)
                cap |= ZONE_CAP_PAR_SP_WR2;
        }
    }
    if (p->flags & NEMI_FLAG_ALWAYS800)
        cap |= ZONE_CAP_FLAG800;
    if (p->flags & NEMI_FLAG_1000)
        cap |= ZONE_CAP_FLAG1000;
    zone->cap_mask = cap;

    ndm_validate_zone_phys_config(zone, &zone->phys_cfg_check);

    zone->num_dus = (p->subchannels_per_channel * p->channels_per_slice * mode *
                     (u32)__builtin_popcountll(zone->meta_mask)) / mbi;

    const u32 chans = p->channels_per_slice * p->subchannels_per_channel * mode;
    if (eb_per_schan)
        zone->du_size = ebs * 2 * mbi * eb_per_schan;
    else
        zone->du_size = chans ? dev->slice_bytes / chans * 2 * mbi : 0;
    zone->du_shift = ilog2_u64(zone->du_size);
    zone->rd_blk_shift = ilog2_u64(zone->rd_blk_sz);
    zone->rps_shift = ilog2_u64(rps);
    zone->bi_shift = ilog2_u64(zone->bi);
    zone->wr_rd_shift = ilog2_u64(zone->wr_blk_sz / zone->rd_blk_sz);
    zone->er_wr_shift = ilog2_u64(zone->er_blk_sz / zone->wr_blk_sz);
    zone->eb_shift = ilog2_u64(ebs) - zone->rps_shift;
    zone->rbpwb = (u32)(zone->wr_blk_sz / zone->rd_blk_sz);
    zone->drbpwb = zone->rbpwb - zone->reserved_read_blocks;
    zone->drbpwb2 = 2 * zone->drbpwb;
    zone->rbpwb_m1 = zone->rbpwb - 1;
    zone->rbpwb_m1_comp = ~zone->rbpwb_m1;
    zone->wr_mult = (u32)(wps / rps);
    zone->neg_wr_mult = (u32)-(s32)zone->wr_mult;
    zone->wr_mult_mask = zone->wr_mult >= 32 ? 0xFFFFFFFFu : (1u << zone->wr_mult) - 1;
    zone->rps2 = (u32)(2 * rps);
    zone->rps2_shift = ilog2_u64(zone->rps2);
    zone->rps2_mask = zone->rps2 - 1;
    zone->log64 = 6;
    zone->wr_blk_mask = zone->wr_blk_sz - 1;
    zone->wr_data_rd_sz = (u64)zone->drbpwb * zone->rd_blk_sz;
    zone->lane_mask = (1u << (2 * mbi)) - 1;
    zone->du_slice_shift = ilog2_u64(2 * mbi);
    zone->col_wr_shift = ilog2_u64(2 * wps);
    zone->col_wr_shift1 = zone->col_wr_shift + 1;
    /* A column's plane type picks its block: the second plane lies one erase
     * block past the first, and a two-plane program is addressed by its
     * first plane. A column of no plane has no block. */
    zone->blk_base[0] = ZONE_BLKB_NONE;
    zone->blk_base[1] = 0;
    zone->blk_base[2] = 1u << zone->eb_shift;
    zone->blk_base[3] = 0;
    /* A read-block row to its write block's first row: DW-Writes and
     * commits of any row are matched against the row their start opened. */
    zone->blk_mask = zone->rbpwb_m1_comp;
    return 0;
}

u32 get_rd_sram_per_sch(struct ndm_zone *zone)
{
    u32 rps = (u32)zone->rd_page_sz;
    return rps <= 1024 ? 2 * rps : rps;
}

void dev_init_wr_sram_blk(struct ndm_dev *dev, u32 msl, u32 chan, u32 blk, u32 off)
{
    if (WARN_ON(msl >= NDM_WR_SRAM_MSLS || chan >= NDM_WR_SRAM_CHANS || blk >= NDM_WR_SRAM_BLKS))
        return;
    struct ndm_dev::wr_sram_blk *b = &dev->wr_sram_tbl[msl][chan][blk];
    u32 unit = dev->params ? dev->params->sram_block_size : 0;
    b->state = 0;
    b->owner = 0xFFFFFFFFu;
    b->op_kind = 10;
    b->addr = off;
    b->blk = unit ? off / unit : 0;
}

u32 sch_get_user_wrg_idx(struct mscb_sch_state *mscb)
{
    const struct ndm_du *du = mscb->dus ? mscb->dus[0] : nullptr;
    if (!du)
        return 0;
    return du->wg ? du->wg->idx : du->wrg_id;
}

struct ndm_du *get_mdb_from_index(struct ndm_zone *zone, u32 du_idx)
{
    if (du_idx >= zone->num_dus)
        sch_freeze_card(zone, "%s(): invalid du index %d, zone_units %d", __func__, (int)du_idx,
                        (int)zone->num_dus);
    return &zone->dus[du_idx];
}

struct wrgrp *get_wrgrp_from_id(struct ndm_zone *zone, u32 wrgid)
{
    if (wrgid >= zone->num_wrgrps)
        sch_freeze_card(zone, "%s(): invalid wrgid %d, num wrgps %d", __func__, (int)wrgid,
                        (int)zone->num_wrgrps);
    return &zone->wrgrps[wrgid];
}

void do_esr_enable(struct ndm_zone *zone) { do_esr(zone, true); }

void do_esr_disable(struct ndm_zone *zone) { do_esr(zone, false); }

void zone_set_staggering(struct ndm_zone *zone, struct dumap *dm)
{
    const struct dumap_zone *zb = ndm_dumap_zone(dm, zone->phys_idx);

    for (u32 k = 0; k < zb->num_mcbs; k++) {
        const struct dumap_mcb *mcb = &zb->mcbs[k];
        struct stagger_req req = {};
        for (u32 c = 0; c < zone->ncols && c < DUMAP_MAX_MCB_COLS && req.n < 8; c++) {
            req.e[req.n].ms = mcb->cols[c].msl;
            req.e[req.n].slot = mcb->cols[c].chan;
            req.n++;
        }
        if (mcb->ctrl)
            nemi_nand_enable_staggering(mcb->ctrl, &req);
    }
}

int init_one_mscb_state(struct ndm_zone *zone, struct dumap *dm, u32 m)
{
    struct ndm_dev *dev = zone->dev;
    const struct nemi_nand_params *p = dev->params;
    const struct dumap_zone *zb = ndm_dumap_zone(dm, zone->phys_idx);
    const struct dumap_mscb *dms = &zb->mscbs[m];
    struct mscb_sch_state *ms = &zone->mscbs[m];

    if (dms->ndus < 1 || dms->ndus > NDM_MAX_DUS_PER_MSCB) {
        PXM_ERR(zone->ctrl, "MSCB %d of zone %s has %d DUs.", (int)m, zone->name, (int)dms->ndus);
        return -EINVAL;
    }
    ms->idx = m;
    ms->ndus = dms->ndus;
    ms->ctrl_idx = dms->ctrl_idx;
    ms->ctrl = dms->ctrl;
    ms->dus = ms->du_list;
    const u32 rd_blks_per_du = (u32)(zone->du_size / zone->rd_blk_sz);
    u32 off = 0;
    for (u32 k = 0; k < dms->ndus; k++) {
        u32 di = dms->dus[k];
        if (di >= zone->num_dus) {
            PXM_ERR(zone->ctrl, "MSCB %d of zone %s names DU %d of %d.", (int)m, zone->name, (int)di,
                    (int)zone->num_dus);
            return -EINVAL;
        }
        struct ndm_du *du = &zone->dus[di];
        du->du_no = di;
        du->idx_in_mscb = k;
        du->mscb = ms;
        du->zone = zone;
        for (u32 c = 0; c < NDM_MAX_COLUMNS; c++) {
            const struct dumap_col *dc = &zb->dus[di].cols[c];
            du->cols[c] = {dc->abs_msl, dc->msl, dc->chan, dc->schan, dc->row};
        }
        du->blk_base = off;
        off += rd_blks_per_du;
        ms->du_list[k] = du;
    }

    struct early_iorp rp = {NIO_OP_ALT_SET, 2, 0, 0, 0};
    int rc = ndm_get_early_io(zone, &rp, &ms->set_alt_io);
    if (rc) {
        PXM_ERR(zone->ctrl, "Set-Alternate IO Structure Allocation fail(zone=%s).", zone->name);
        return rc;
    }
    ms->dev = dev;
    ms->zone = zone;
    sema_init(&ms->set_sem, 1);
    sema_init(&ms->scan_sem, 1);

    const struct ndm_du *du0 = ms->du_list[0];
    u32 lmask = 0;
    for (u32 c = 0; c < zone->ncols; c++) {
        const struct ndm_col_map *col = &du0->cols[c];
        if (col->mslice >= NAND_MAX_META_SLICES || col->chan >= NAND_MAX_CHANNELS ||
            col->schan >= NAND_MAX_SUBCHANNELS)
            continue;
        u32 dies = p->die_slice_masks[col->chan][col->schan];
        const u32 sl[2] = {p->meta_slices[col->mslice].first, p->meta_slices[col->mslice].second};
        for (u32 h = 0; h < 2; h++) {
            if (sl[h] < 32 && (dies & (1u << sl[h])))
                continue;
            lmask |= 1u << (2 * c + h);
            PXM_ERR(zone->ctrl,
                    "SN %s: CRITICAL. Cannot access some flash chips (detail: addr %d, %d, %d, %d). Capture diagnostic "
                    "information using ztc-diags utility. Then, replace this card.",
                    dev->ident.serial, (int)m, (int)sl[h], (int)col->chan, (int)col->schan);
        }
    }
    ms->missing_lmask = lmask;
    ms->user_missing_lmask.store(0);
    return 0;
}

int init_one_zone_state(struct ndm_dev *dev, u32 phys_idx, u32 pos, struct ndm_zone *zone,
                        const struct ndm_cfg_req *req, struct dumap *dm)
{
    const struct nemi_nand_params *p = dev->params;
    int rc;

    zone->dev = dev;
    zone->phys_idx = (s32)phys_idx;
    zone->pos = pos;
    zone->dbuf = -1;
    zone->dbuf_wl_cache = -1;
    zone->io_ctrs = &dev->io_ctrs;
    INIT_LIST_HEAD(&zone->polled);
    spin_lock_init(&zone->polled_lock);
    snprintf(zone->name, sizeof(zone->name), "%s%d", dev->ident.drive_name, (int)phys_idx);

    struct ndm_zone_format fmt = {};
    rc = validate_get_zone_format(dev, phys_idx, &fmt, &zone->fmt_check, req);
    if (rc)
        goto fail;
    zone->bi = fmt.bi;
    zone->ncols = fmt.bi / 2;
    zone->rd_page_sz = fmt.rps;
    zone->slice_mask = fmt.slice_mask;
    zone->missing_smask = fmt.missing_smask;
    if (!zone->slice_mask) {
        PXM_ERR(dev->ctrl, "Invalid slicemask, zone slicemask=0x%llx, zone bi=%d",
                (unsigned long long)zone->slice_mask, (int)zone->bi);
        rc = -EINVAL;
        goto fail;
    }

    {
        char cname[64];
        snprintf(cname, sizeof(cname), "ztcsch%s%d", dev->ident.drive_name, (int)phys_idx);
        rc = pxmdebug_register(cname, ZONE_DEBUG_FEATURE, (u32)-1, phys_idx + 1 + 3 * dev->card_no, &zone->ctrl,
                               dev->ident.log_prefix);
        if (rc) {
            PXM_ERR(dev->ctrl, "Failed to register PXMDBBG object for %s, zone %d, err=%d", cname,
                    (int)phys_idx + 1, rc);
            zone->ctrl = nullptr;
            goto fail;
        }
    }
    zone->wl_cache = dev->wl_cache_on;
    if (zone->wl_cache) {
        rc = pxmdebug_init_dbuf_with_line_sz(zone->ctrl, ZONE_DBUF_SIZE, ZONE_DBUF_LINE, "dbuf_wl_cache",
                                             &zone->dbuf_wl_cache);
        if (rc) {
            zone->dbuf_wl_cache = -1;
            PXM_ERR(zone->ctrl, "failed while allocating %u bytes for dbuf.", (u32)ZONE_DBUF_SIZE);
            goto fail;
        }
    }
    rc = pxmdebug_init_dbuf_with_line_sz(zone->ctrl, ZONE_DBUF_SIZE, ZONE_DBUF_LINE, "dbuf", &zone->dbuf);
    if (rc) {
        zone->dbuf = -1;
        PXM_ERR(zone->ctrl, "failed while allocating %u bytes for dbuf.", (u32)ZONE_DBUF_SIZE);
        goto fail;
    }

    rc = zone_fill_geometry(zone);
    if (rc)
        goto fail;
    rc = submit_init(zone);
    if (rc)
        goto fail;

    rc = zone_config_rps(zone);
    if (rc)
        goto fail;
    rc = zone_check_eb_per_schan(zone);
    if (rc)
        goto fail;

    {
        struct lbn2pbn_geom g = {zone->num_dus, zone->du_size, (u32)zone->rd_blk_sz, start_eb << zone->eb_shift};
        rc = lbn2pbn_init(&g, &zone->l2p, zone->ctrl);
        if (rc) {
            zone->l2p = nullptr;
            PXM_ERR(zone->ctrl, "Initialization of LBN to PBN conversion state failed for zone %d with error %d.",
                    (int)pos, rc);
            goto fail;
        }
    }

    zone->dus = static_cast<struct ndm_du *>(vzalloc(sizeof(struct ndm_du) * DUMAP_MAX_DUS));
    zone->mscbs = static_cast<struct mscb_sch_state *>(vzalloc(sizeof(struct mscb_sch_state) * NDM_MAX_MSCBS));
    if (!zone->dus || !zone->mscbs) {
        PXM_ERR(zone->ctrl, "Memory allocation for %lu bytes failed for zone-%d.",
                (unsigned long)(sizeof(struct ndm_du) * DUMAP_MAX_DUS), (int)phys_idx);
        rc = -ENOMEM;
        goto fail;
    }
    rc = ndm_dumap_build_zone(zone, dm);
    if (rc)
        goto fail;
    {
        const struct dumap_zone *zb = ndm_dumap_zone(dm, phys_idx);
        if (zb->num_dus > DUMAP_MAX_DUS || zb->num_mscbs > NDM_MAX_MSCBS || zb->num_wrgs > NDM_MAX_WRGRPS) {
            rc = -EINVAL;
            goto fail;
        }
        zone->num_dus = zb->num_dus;
        zone->num_mscbs = zb->num_mscbs;
        if (zb->num_wrgs) {
            zone->wrgrps = static_cast<struct wrgrp *>(vzalloc(wrgrps_bytes(zb->num_wrgs)));
            if (!zone->wrgrps) {
                PXM_ERR(zone->ctrl, "Memory allocation for %lu bytes failed for zone-%d.",
                        (unsigned long)wrgrps_bytes(zb->num_wrgs), (int)phys_idx);
                rc = -ENOMEM;
                goto fail;
            }
        }
        zone->num_wrgrps = zb->num_wrgs;
    }
    /* Per-DU counters the card's statistics collate. */
    rc = diags_zone_stats_alloc(zone);
    if (rc) {
        PXM_ERR(zone->ctrl, "Memory allocation for %lu bytes failed for zone-%d.",
                (unsigned long)(sizeof(struct diags_du_stats) * zone->num_dus), (int)phys_idx);
        goto fail;
    }

    zone->need_recon.store((zone->slice_mask & dev->recon_pending_smask) != 0);

    /* zone_release returns the Set-Alternate requests of the MSCBs done. */
    for (u32 m = 0; m < zone->num_mscbs; m++) {
        rc = init_one_mscb_state(zone, dm, m);
        if (rc)
            goto fail;
    }

    zone_set_staggering(zone, dm);

    if (nemi_nand_is_v2(p) || zone_mcbs_on_distinct_dbs(zone, dm))
        zone->cap_mask |= ZONE_CAP_DISTINCT_DB;
    if (zone_first_ctrl_cap(zone))
        zone->cap_mask |= ZONE_CAP_FIRST_CTRL;

    rc = ndm_build_recon_layout(&zone->recon, zone->ncols, (u32)zone->rd_page_sz, p->write_page_size,
                                zone->reserved_read_blocks, zone->rd_blk_sz);
    if (rc)
        goto fail;

    rc = mp_ctr_init_ctrs(&zone->early_submitted);
    if (rc)
        goto fail;
    rc = mp_ctr_init_ctrs(&zone->early_completed);
    if (rc)
        goto fail;
    zone->early_wait = 0;

    zone->degraded = 0;
    for (u32 m = 0; m < zone->num_mscbs; m++)
        if (zone->mscbs[m].missing_lmask)
            zone->degraded = 1;
    zone->esr_off = (!enable_esr || (zone->slice_mask & dev->esr_off_smask) || sim_hw_noewt_dw_err) ? 1 : 0;
    if (!zone->esr_off)
        do_esr_enable(zone);

    if (zone->degraded && zone->fmt_check && zone->phys_cfg_check)
        PXM_ERR(zone->ctrl,
                "SN %s: CRITICAL. Cannot access some flash chips (detail: z%s). Capture diagnostic information using "
                "ztc-diags utility. Then, replace this card.",
                dev->ident.serial, zone->name);

    for (struct ndm_dpp_pool *&dp : zone->dpp_pools)
        dp = nullptr;
    return 0;

fail:
    zone_release(zone);
    return rc ? rc : -EINVAL;
}

int init_zone_state(struct ndm_dev *dev, const struct ndm_cfg_req *req, struct dumap *dm)
{
    const struct nemi_nand_params *p = dev->params;
    u32 requested = dev->num_zones;

    if (!dev->fmt_check_pass) {
        if (dev->mbi < 1) {
            PXM_ERR(dev->ctrl, "Init fail due to invalid mbi %llu.", (unsigned long long)dev->mbi);
            return -EINVAL;
        }
        if (requested < 1) {
            PXM_ERR(dev->ctrl,
                    "None of the requested partitions could be created.  Number of Partitions requested: %d.",
                    (int)requested);
            return -EINVAL;
        }
        if (!req) {
            u32 n = (u32)__builtin_popcountll(dev->free_meta_all);
            u32 possible = std::min(n, p->channels_per_slice * n / dev->mbi);
            if (!possible) {
                PXM_ERR(dev->ctrl, "Num Partitions possible is zero(requested=%d).", (int)requested);
                return -EINVAL;
            }
            requested = std::min(requested, possible);
            dev->def_nslices = (n / requested) * 2;
        }
    }

    u32 pos = 0;
    int last = 0;
    dev->num_zones = 0;
    for (u32 i = 0; i < requested && pos < NDM_MAX_ZONES; i++) {
        auto *zone = static_cast<struct ndm_zone *>(nemi_alloc_vmkp(sizeof(struct ndm_zone)));
        if (!zone) {
            PXM_ERR(dev->ctrl, "Memory allocation for %lu bytes failed for zone-%d.",
                    (unsigned long)sizeof(struct ndm_zone), (int)i);
            cleanup_zone_state(dev);
            return -ENOMEM;
        }
        int rc = init_one_zone_state(dev, i, pos, zone, req, dm);
        if (rc) {
            zone_free(zone);
            last = rc;
            continue;
        }
        dev->zones[pos++] = zone;
        dev->num_zones = pos;
    }

    if (!pos) {
        PXM_ERR(dev->ctrl, "No partitions could be initialised.");
        return last ? last : -EINVAL;
    }
    if (pos < requested)
        PXM_ERR(dev->ctrl,
                "All requested partitions could not be created.  Number of partitions Requested: %d Number of "
                "partitions Created: %d.",
                (int)requested, (int)pos);
    return 0;
}

void cleanup_zone_state(struct ndm_dev *dev)
{
    for (u32 i = 0; i < dev->num_zones && i < NDM_MAX_ZONES; i++) {
        struct ndm_zone *zone = dev->zones[i];
        if (!zone)
            continue;
        zone_release(zone);
        zone_free(zone);
        dev->zones[i] = nullptr;
    }
    dev->num_zones = 0;
}

void cleanup_per_zone_stats_for_one_zone(struct ndm_dev *dev, u32 pos)
{
    if (pos >= NDM_MAX_ZONES)
        return;
    struct ndm_dev::ndm_zone_stats *zs = &dev->zone_stats[pos];
    mp_ctr_cleanup_ctrs(&zs->zone_user_write_bytes);
    mp_ctr_cleanup_ctrs(&zs->zone_user_read_bytes);
    mp_ctr_cleanup_ctrs(&zs->zone_flash_erase_bytes);
    mp_ctr_cleanup_ctrs(&zs->zone_flash_write_bytes);
    mp_ctr_cleanup_ctrs(&zs->zone_flash_read_bytes);
}

void cleanup_per_card_stats(struct ndm_dev *dev)
{
    mp_ctr_cleanup_ctrs(&dev->user_wr_bytes);
    mp_ctr_cleanup_ctrs(&dev->user_rd_bytes);
}
