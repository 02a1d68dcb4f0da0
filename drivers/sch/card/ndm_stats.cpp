#include "sch/card/ndm_stats.h"

#include <cstring>

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "sch/svc/diags.h"
#include "sch/card/dumap.h"
#include "kplat/lock.h"
#include "kplat/mem.h"
#include "kplat/time.h"
#include "ndm/lbn2pbn.h"
#include "ndm/ndm_api.h"
#include "ndm/ndm_bb.h"
#include "sch/card/ndm_dev.h"
#include "sch/svc/pemu.h"
#include "port/enor/enor.h"
#include "port/src/module/port_api.h"
#include "sch/svc/sdf.h"
#include "sch/card/vformat_cfg.h"

static u64 now_secs(void)
{
    struct plat_timeval tv;
    do_gettimeofday(&tv);
    return (u64)tv.tv_sec;
}

static u32 dbs_of(const struct ndm_dev *dev, u32 *spd)
{
    *spd = dev->slices_per_db ? dev->slices_per_db : 1;
    return NOR_STATS_BLOCKS / *spd;
}

static bool card_v6(const struct ndm_dev *dev)
{
    return dev->params ? dev->params->gw_params_set != 0 : dev->pin_remap != 0;
}

static u32 clock_of(const struct ndm_dev *dev)
{
    return dev->params ? dev->params->clock_mhz : 0;
}

static void set_header(struct nor_stats_rec *r, bool v6)
{
    r->type = v6 ? NOR_STATS_TYPE_V6 : NOR_STATS_TYPE_V5;
    r->length = NOR_STATS_LEN;
    r->version = v6 ? NOR_STATS_VERSION_V6 : NOR_STATS_VERSION_V5;
    memcpy(r->magic, v6 ? NOR_STATS_MAGIC_V6 : NOR_STATS_MAGIC_V5, 8);
}

/* ---- Persist ---------------------------------------------------------------- */

static void fill_image(struct ndm_dev *dev, struct nor_stats_rec *img, const struct ndm_diags_req_s *st)
{
    /* A card that reports no controller clock stores no time rather than
     * dividing by zero. */
    u32 mhz = clock_of(dev);
    u64 f = mhz ? 1000000000ull / mhz : 0;
    u32 spd;
    u32 ndb = dbs_of(dev, &spd);
    for (u32 d = 0; d < ndb; d++) {
        for (u32 e = 0; e < NOR_STATS_POS; e++) {
            const struct ndm_diags_stats_s &r = st->stats[0][d][e];
            const struct ndm_diags_stats_s &w = st->stats[1][d][e];
            const struct ndm_diags_stats_s &x = st->stats[2][d][e];
            img->blk[d][NSA_RD_REQS][e] = r.requests;
            img->blk[d][NSA_RD_TIME][e] = r.corvel_cycles * f;
            img->blk[d][NSA_RD_NORMAL_TO][e] = r.num_normal_timeout;
            img->blk[d][NSA_RD_BUSY_TO][e] = r.num_busy_timeout;
            img->blk[d][NSA_RD_BCH_UE][e] = r.num_bch_ue;
            img->blk[d][NSA_RD_BCH_CE][e] = r.num_bch_ce;
            img->blk[d][NSA_RD_BYTES][e] = r.total_bytes;
            img->blk[d][NSA_WR_REQS][e] = w.requests;
            img->blk[d][NSA_WR_TIME][e] = w.corvel_cycles * f;
            img->blk[d][NSA_WR_NORMAL_TO][e] = w.num_normal_timeout;
            img->blk[d][NSA_WR_BUSY_TO][e] = w.num_busy_timeout;
            img->blk[d][NSA_WR_SRAM_ECC][e] = w.num_sram_ecc;
            img->blk[d][NSA_WR_BYTES][e] = w.total_bytes;
            img->blk[d][NSA_ER_REQS][e] = x.requests;
            img->blk[d][NSA_ER_TIME][e] = x.corvel_cycles * f;
            img->blk[d][NSA_ER_NORMAL_TO][e] = x.num_normal_timeout;
            img->blk[d][NSA_ER_BUSY_TO][e] = x.num_busy_timeout;
            img->blk[d][NSA_ER_BYTES][e] = x.total_bytes;
        }
    }

    struct nor_stats_card *c = nor_stats_card_of(img);
    c->user_read_bytes = st->user_read_bytes;
    c->user_write_bytes = st->user_write_bytes;
    c->power_on_mins = st->power_on_mins;
    c->power_cycle_count = st->power_cycle_count;
    c->reboot_count = st->reboot_count;
    c->num_temp_shutdowns = st->num_temp_shutdowns;
    c->num_unrecoverable_errors_raid = st->num_unrecoverable_errors_raid;
    c->num_recovered_errors_raid = st->num_recovered_errors_raid;
    c->num_configs = st->num_configs;
    c->num_secure_erases = st->num_secure_erases;
    c->num_fw_update = st->num_fw_update;
    c->num_temp_throttle = st->num_temp_throttle;
    c->num_pwr_throttle = st->num_pwr_throttle;
    c->num_unrecoverable_errors_dpp = st->num_unrecoverable_errors_dpp;
    c->num_recovered_errors_dpp = st->num_recovered_errors_dpp;

    for (u32 z = 0; z < 2; z++) {
        struct nor_stats_zone *nz = nor_stats_zone_of(img, z);
        const struct ndm_diags_zone_stats &s = st->zone_stats[z];
        nz->zone_flash_read_bytes = s.zone_flash_read_bytes;
        nz->zone_flash_write_bytes = s.zone_flash_write_bytes;
        nz->zone_flash_erase_bytes = s.zone_flash_erase_bytes;
        nz->zone_user_read_bytes = s.zone_user_read_bytes;
        nz->zone_user_write_bytes = s.zone_user_write_bytes;
        nz->zone_num_unrecoverable_errors_raid = s.zone_num_unrecoverable_errors_raid;
        nz->zone_num_recovered_errors_raid = s.zone_num_recovered_errors_raid;
        nz->zone_num_unrecoverable_errors_dpp = s.zone_num_unrecoverable_errors_dpp;
        nz->zone_num_recovered_errors_dpp = s.zone_num_recovered_errors_dpp;
    }
    set_header(img, card_v6(dev));
}

int ndm_process_persist_request(struct ndm_dev *dev)
{
    if (!dev->nor_stats)
        return -EINVAL;
    down(&dev->nor_stats_sem);
    if (dev->persist_skip) {
        PXM_INFO(dev->ctrl, "NDM diags persist skipped");
        up(&dev->nor_stats_sem);
        return 0;
    }
    struct ndm_diags_req_s *st = (struct ndm_diags_req_s *)nemi_alloc_vmkp(sizeof(*st));
    if (!st) {
        PXMDEBUG_LOG(dev->ctrl, 3, 'E', 0x10, 0x100002, "", "Memory Allocation failure during initialization.\n");
        up(&dev->nor_stats_sem);
        return -ENOMEM;
    }
    memset(st, 0, sizeof(*st));
    int rc = diags_get_stats(dev, st);
    if (rc) {
        nemi_free_vmkp(st, sizeof(*st));
        up(&dev->nor_stats_sem);
        return rc;
    }
    struct nor_stats_rec *img = (struct nor_stats_rec *)dev->nor_stats;
    fill_image(dev, img, st);
    nemi_free_vmkp(st, sizeof(*st));

    struct enor_part *part = nullptr;
    rc = enor_open(dev->card_no, NOR_STATS_PART, &part);
    if (rc) {
        PXMDEBUG_LOG(dev->ctrl, 3, 'E', 0x8, 0x801BB, "", "Enor open of diags failed for gateway %d\n",
                     dev->card_no);
        up(&dev->nor_stats_sem);
        return rc;
    }
    rc = enor_write(part, img, 0, NOR_STATS_LEN);
    if (rc)
        PXMDEBUG_LOG(dev->ctrl, 3, 'E', 0x8, 0x801BD, "", "Writing stats to enor failed for gwid %d with error %d\n",
                     dev->card_no, rc);
    enor_close(part);
    up(&dev->nor_stats_sem);
    return rc;
}

int ndm_persist_cb(void *arg)
{
    return ndm_process_persist_request(static_cast<struct ndm_dev *>(arg));
}

int persist_reboot_notify(struct notifier_block *nb, unsigned long event, void *data)
{
    (void)event;
    (void)data;
    struct ndm_dev *dev = container_of(nb, struct ndm_dev, reboot_nb);
    if (dev->persist_pending && ndm_process_persist_request(dev) == 0)
        dev->persist_pending = 0;
    return NOTIFY_OK;
}

/* ---- Load ------------------------------------------------------------------- */

void convert_nor_ndm(struct ndm_dev *dev, const struct nor_stats_rec *rec, const struct ndm_cfg_req *cfg_req)
{
    u32 spd;
    u32 ndb = dbs_of(dev, &spd);
    u32 mhz = clock_of(dev);
    u64 f = mhz ? 1000000000ull / mhz : 0;
    struct diags_corv_area *ld = dev->diags_stats[0] ? diags_loaded_area(dev) : nullptr;
    for (u32 d = 0; ld && d < ndb; d++) {
        for (u32 s = 0; s < spd; s++) {
            u32 slice = d * spd + s;
            if (slice >= DIAGS_SLICES)
                continue;
            for (u32 c = 0; c < DIAGS_CHANS; c++)
                for (u32 u = 0; u < DIAGS_SCHANS; u++) {
                    u32 e = s * 16 + c * 4 + u;
                    struct diags_corv_rec *r = ld->rec[slice][c][u];
                    r[0].requests = rec->blk[d][NSA_RD_REQS][e];
                    r[0].total_bytes = rec->blk[d][NSA_RD_BYTES][e];
                    r[0].num_normal_timeout = rec->blk[d][NSA_RD_NORMAL_TO][e];
                    r[0].num_busy_timeout = rec->blk[d][NSA_RD_BUSY_TO][e];
                    r[0].num_bch_ue = rec->blk[d][NSA_RD_BCH_UE][e];
                    r[0].num_bch_ce = rec->blk[d][NSA_RD_BCH_CE][e];
                    r[1].requests = rec->blk[d][NSA_WR_REQS][e];
                    r[1].total_bytes = rec->blk[d][NSA_WR_BYTES][e];
                    r[1].num_busy_timeout = rec->blk[d][NSA_WR_BUSY_TO][e];
                    r[2].requests = rec->blk[d][NSA_ER_REQS][e];
                    r[2].total_bytes = rec->blk[d][NSA_ER_BYTES][e];
                    r[2].num_busy_timeout = rec->blk[d][NSA_ER_BUSY_TO][e];
                    /* The persist writes these too: without them every reload
                     * would start them again from 0. */
                    r[1].num_normal_timeout = rec->blk[d][NSA_WR_NORMAL_TO][e];
                    r[1].num_sram_ecc = rec->blk[d][NSA_WR_SRAM_ECC][e];
                    r[2].num_normal_timeout = rec->blk[d][NSA_ER_NORMAL_TO][e];
                    r[0].corvel_cycles = f ? rec->blk[d][NSA_RD_TIME][e] / f : 0;
                    r[1].corvel_cycles = f ? rec->blk[d][NSA_WR_TIME][e] / f : 0;
                    r[2].corvel_cycles = f ? rec->blk[d][NSA_ER_TIME][e] / f : 0;
                }
        }
    }

    struct nor_stats_card *c = nor_stats_card_of(const_cast<struct nor_stats_rec *>(rec));
    bool first = !dev->nor_stats_loaded;
    dev->nor_stats_loaded = 1;
    if (first && dev->user_rd_bytes.ctrs)
        mp_ctr_add(&dev->user_rd_bytes, c->user_read_bytes);
    if (first && dev->user_wr_bytes.ctrs)
        mp_ctr_add(&dev->user_wr_bytes, c->user_write_bytes);

    dev->power_on_mins = c->power_on_mins;
    dev->power_on_load_secs = now_secs();

    u32 reboot = 0, pwrcycle = 0;
    if (dev->port)
        nemi_nand_get_clear_reboot_pwrcycle_state(dev->port, &reboot, &pwrcycle);
    dev->power_cycle_count = pwrcycle + c->power_cycle_count;
    dev->reboot_count = reboot + c->reboot_count;

    dev->num_temp_shutdowns = c->num_temp_shutdowns;
    dev->num_unrecoverable_errors_raid = c->num_unrecoverable_errors_raid;
    dev->num_recovered_errors_raid = c->num_recovered_errors_raid;
    dev->num_unrecoverable_errors_dpp = c->num_unrecoverable_errors_dpp;
    dev->num_recovered_errors_dpp = c->num_recovered_errors_dpp;
    dev->num_configs = c->num_configs;
    dev->num_secure_erases = c->num_secure_erases;
    dev->num_fw_update = c->num_fw_update;
    dev->num_temp_throttle_init = c->num_temp_throttle;
    dev->num_pwr_throttle_init = c->num_pwr_throttle;

    if (cfg_req)
        return;
    for (u32 z = 0; z < 2; z++) {
        const struct nor_stats_zone *nz = nor_stats_zone_of(const_cast<struct nor_stats_rec *>(rec), z);
        struct ndm_dev::ndm_zone_stats *zs = &dev->zone_stats[z];
        struct {
            struct mp_ctr *ctr;
            u64 v;
        } adds[] = {
            {&zs->zone_flash_read_bytes, nz->zone_flash_read_bytes},
            {&zs->zone_flash_write_bytes, nz->zone_flash_write_bytes},
            {&zs->zone_flash_erase_bytes, nz->zone_flash_erase_bytes},
            {&zs->zone_user_read_bytes, nz->zone_user_read_bytes},
            {&zs->zone_user_write_bytes, nz->zone_user_write_bytes},
        };
        for (auto &a : adds)
            if (first && a.ctr->ctrs)
                mp_ctr_add(a.ctr, a.v);
        zs->zone_num_unrecoverable_errors_raid = nz->zone_num_unrecoverable_errors_raid;
        zs->zone_num_recovered_errors_raid = nz->zone_num_recovered_errors_raid;
        zs->zone_num_unrecoverable_errors_dpp = nz->zone_num_unrecoverable_errors_dpp;
        zs->zone_num_recovered_errors_dpp = nz->zone_num_recovered_errors_dpp;
    }
}

/* ---- Version 4 -> 5 ----------------------------------------------------------- */

/* v4 array -> v5 array. */
static const u8 v4_to_v5[][2] = {
    {0x00, 0x00}, {0x01, 0x01}, {0x02, 0x02}, {0x03, 0x03}, {0x04, 0x04}, {0x05, 0x05}, {0x06, 0x06},
    {0x0F, 0x10}, {0x10, 0x11}, {0x11, 0x12}, {0x12, 0x13}, {0x13, 0x14},
    {0x1C, 0x1D}, {0x1D, 0x1E}, {0x1E, 0x1F}, {0x1F, 0x20},
    {0x28, 0x29}, {0x29, 0x2A}, {0x2A, 0x2B},
};

/* Zone totals of the v4 bytes arrays over the stored zones' slices. */
static void v4_zone_totals(struct ndm_dev *dev, struct nor_stats_rec *dst, const struct nor_stats_rec_v4 *old)
{
    if (!dev->cfg_valid)
        return;
    struct ndm_vf_summary *sum = (struct ndm_vf_summary *)kzalloc(sizeof(*sum), GFP_KERNEL);
    if (!sum)
        return;
    if (ndm_get_diags_info(dev, sum) == 0) {
        u32 spd;
        dbs_of(dev, &spd);
        /* The record has room for two zones. */
        u32 nz = sum->nzones < 2 ? (u32)sum->nzones : 2;
        for (u32 z = 0; z < nz; z++) {
            struct nor_stats_zone *t = nor_stats_zone_of(dst, z);
            for (u32 s = 0; s < DIAGS_SLICES; s++) {
                if (!(sum->zone[z].slice_mask & (1ull << s)) || s / spd >= NOR_STATS_BLOCKS)
                    continue;
                for (u32 p = 0; p < 16; p++) {
                    u32 pos = (s % spd) * 16 + p;
                    t->zone_flash_read_bytes += old->blk[s / spd][0x28][pos];
                    t->zone_flash_write_bytes += old->blk[s / spd][0x29][pos];
                    t->zone_flash_erase_bytes += old->blk[s / spd][0x2A][pos];
                }
            }
        }
    }
    kfree(sum);
}

int convert_norv4_to_norv5(struct ndm_dev *dev, struct nor_stats_rec *dst, const struct nor_stats_rec_v4 *old,
                           struct enor_part *partition, u64 length)
{
    if (length < NOR_STATS_LEN) {
        PXM_ERR(dev->ctrl, "Stats partition of gwid %d holds %llu bytes, the record needs %u\n", dev->card_no,
                (unsigned long long)length, NOR_STATS_LEN);
        return -EINVAL;
    }
    u8 *scratch = (u8 *)nemi_alloc_vmkp(length);
    if (!scratch)
        return -ENOMEM;
    memset(dst, 0, NOR_STATS_LEN);
    set_header(dst, false);
    for (u32 d = 0; d < NOR_STATS_BLOCKS; d++)
        for (const auto &m : v4_to_v5)
            memcpy(dst->blk[d][m[1]], old->blk[d][m[0]], sizeof(dst->blk[d][m[1]]));
    v4_zone_totals(dev, dst, old);

    memset(scratch, 0, length);
    memcpy(scratch, dst, NOR_STATS_LEN);
    int rc = enor_write(partition, scratch, 0, length);
    if (rc)
        PXMDEBUG_LOG(dev->ctrl, 3, 'E', 0x8, 0x801BD, "", "Writing stats to enor failed for gwid %d with error %d\n",
                     dev->card_no, rc);
    nemi_free_vmkp(scratch, length);
    return rc;
}

/* ---- Card init helpers ------------------------------------------------------ */

u64 get_populated_meta_slicemask(const u32 *pairs, u64 present_mask, u64 meta_mask)
{
    u64 out = 0;
    for (u32 m = 0; m < 64 && meta_mask >> m; m++) {
        if (!(meta_mask & (1ull << m)))
            continue;
        u32 a = pairs[2 * m], b = pairs[2 * m + 1];
        if (a < 64 && b < 64 && (present_mask & (1ull << a)) && (present_mask & (1ull << b)))
            out |= 1ull << m;
    }
    return out;
}

int persist_dev_du_wrg_sdf_info(struct ndm_dev *dev)
{
    const struct dumap_mapping *m = dev->mapping;
    if (!m)
        return 0;
    union sdf_value v;
    memset(&v, 0, sizeof(v));
    v.u8v = (u8)m->du_map_ver;
    int rc = add_modify_sdf(dev, SDF_FIELD_WRG_MAJOR, SDF_TYPE_U64, &v);
    if (rc) {
        PXM_ERR(dev->ctrl, "SN %s: INFO. Drive '%s' static table major version %d failed to persist. ",
                dev->ident.serial, dev->ident.drive_name, (int)m->du_map_ver);
        return rc;
    }
    memset(&v, 0, sizeof(v));
    v.u8v = (u8)m->wrg_map_ver;
    rc = add_modify_sdf(dev, SDF_FIELD_WRG_MINOR, SDF_TYPE_U64, &v);
    if (rc) {
        PXM_ERR(dev->ctrl, "SN %s: INFO. Drive '%s' static table minor version %d failed to persist. ",
                dev->ident.serial, dev->ident.drive_name, (int)m->wrg_map_ver);
        return rc;
    }
    return commit_sdf(dev);
}

/* ---- Erase counts and bad blocks --------------------------------------------- */

static u32 bad_cols(const struct ndm_zone *zone, u32 lane_mask, u32 *good_lanes)
{
    u32 n = 0;
    *good_lanes = 0;
    for (u32 c = 0; c < zone->ncols; c++) {
        if (lane_mask & (3u << (2 * c)))
            n++;
        else
            *good_lanes |= 3u << (2 * c);
    }
    return n;
}

static int eb_pbn(struct ndm_dev *dev, struct ndm_zone *zone, u64 off, struct ndm_pbn *pa)
{
    int rc = lbn2pbn(zone, (s64)off, pa);
    if (rc) {
        PXM_ERR(dev->ctrl, "Conversion of EB offset %llu to to physical block number failed with error: %d.",
                (unsigned long long)off, rc);
        return -EINVAL;
    }
    if (pa->du >= zone->num_dus)
        return -EINVAL;
    return 0;
}

int ndm_chk_update_min_erase_count(struct ndm_dev *dev)
{
    u64 now = now_secs();
    if (!dev->bb_changed && dev->min_ec_update_secs && now > dev->min_ec_update_secs &&
        now - dev->min_ec_update_secs <= NDM_MIN_EC_SCAN_SECS)
        return 0;
    if (!dev->pemu)
        return 0;
    pemu_clear_min_erase_count(dev->pemu);
    for (u32 z = 0; z < dev->num_zones && z < NDM_MAX_ZONES; z++) {
        struct ndm_zone *zone = dev->zones[z];
        if (!zone || !zone->er_blk_sz)
            continue;
        for (u64 off = 0; off < zone->size; off += zone->er_blk_sz) {
            struct ndm_bb_result res;
            memset(&res, 0, sizeof(res));
            int bad = ndm_block_is_bad(zone, (s64)off, (s64)zone->er_blk_sz, &res);
            struct ndm_pbn pa;
            if (eb_pbn(dev, zone, off, &pa))
                return -EINVAL;
            u32 lanes = 0xffff;
            if (bad > 0) {
                if (bad_cols(zone, res.lane_mask, &lanes) >= 2)
                    continue;
            }
            struct eb_col_list list;
            memset(&list, 0, sizeof(list));
            ndm_build_lane_list(&zone->dus[pa.du], lanes, &list);
            pemu_update_min_erase_count(dev->pemu, &list, &pa, zone->eb_shift);
        }
    }
    if (now)
        dev->min_ec_update_secs = now;
    dev->bb_changed = 0;
    return 0;
}

int notify_pemu_about_bb(struct ndm_dev *dev)
{
    if (!dev->pemu)
        return 0;
    pemu_reset_bb_pe_count(dev->pemu);
    for (u32 z = 0; z < dev->num_zones && z < NDM_MAX_ZONES; z++) {
        struct ndm_zone *zone = dev->zones[z];
        if (!zone || !zone->er_blk_sz)
            continue;
        for (u64 off = 0; off < zone->size; off += zone->er_blk_sz) {
            struct ndm_bb_result res;
            memset(&res, 0, sizeof(res));
            if (ndm_block_is_bad(zone, (s64)off, (s64)zone->er_blk_sz, &res) <= 0)
                continue;
            bool factory = false;
            for (u32 l = 0; l < 8; l++)
                if ((res.lane_mask & (1u << l)) && res.codes[l] == 5)
                    factory = true;
            if (factory)
                continue;
            struct ndm_pbn pa;
            if (eb_pbn(dev, zone, off, &pa))
                return -EINVAL;
            u32 good;
            u32 lanes = 0xffff;
            if (bad_cols(zone, res.lane_mask, &good) < 2)
                lanes = zone->lane_mask & ~good;
            struct eb_col_list list;
            memset(&list, 0, sizeof(list));
            ndm_build_lane_list(&zone->dus[pa.du], lanes, &list);
            pemu_update_bb_pe_count(dev->pemu, &list, &pa, zone->eb_shift);
        }
    }
    return 0;
}
