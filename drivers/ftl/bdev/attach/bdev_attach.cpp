/* A zone's arrival: its device object, debug controls and register files,
 * its disk, and the FTL brought up in two stages with the block device's
 * own set-up between. A zone whose FTL does not come up stays NOT_READY
 * with a disk of capacity 0. */
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/attach/bdev_iopool.h"
#include "ftl/bdev/blk/bdev_blk.h"
#include "ftl/bdev/dump/bd_dump.h"
#include "ftl/bdev/dw/dw_aggr.h"
#include "ftl/bdev/io/bdev_io.h"
#include "ftl/bdev/scsi/bdev_scsi.h"
#include "ftl/bdev/mgmt/bdev_prepare.h"
#include "ftl/bdev/rd/bdev_readrec.h"
#include "ftl/bdev/ns/qns.h"
#include "ftl/src/core/btu_dev.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/init/btu_init.h"
#include "ftl/src/rl/rate_limit.h"
#include "kplat/mem.h"
#include "kplat/module.h"
#include "kplat/seq.h"

char *drive_name;
module_param(drive_name, charp, 0444);
MODULE_PARM_DESC(drive_name, "The name of the drive");
int dbglvl = 5;
module_param(dbglvl, int, 0444);
MODULE_PARM_DESC(dbglvl, "severity of the drive's debug controls");

static const char *bdev_sn(const struct pxm_bdev *bd)
{
    return bd->params.serial_number ? bd->params.serial_number : "";
}

static int lowbit(u64 v)
{
    return v ? __builtin_ctzll(v) : -1;
}

/* ---- Register files ------------------------------------------------------ */

static int bdev_diag_show(struct seq_file *s, struct vreg *r, s64 *)
{
    const struct pxm_bdev *bd = (const struct pxm_bdev *)r->priv;
    seq_printf(s, "Total Bytes Padded = %llu\n", (unsigned long long)bd->stats.w[BST_BYTES_PADDED].load());
    struct btu_device *ftl = bd->ftl;
    if (!ftl)
        return 0;
    /* No collection runs yet: nothing is active and nothing has moved. */
    seq_printf(s,
               "GC Active = %d\nGC Data Moved = %llu\nNumber of User writes waiting = %llu\nRL wait count = %llu\n"
               "Total Valid Data = %llu\nTotal Invalid Data = %llu\n",
               0, 0ull, (unsigned long long)rate_limit_stats(ftl->reg_rl_id, 5),
               (unsigned long long)rate_limit_stats(ftl->reg_rl_id, 3),
               (unsigned long long)ftl->valid_blks.load() * bd->ftl_block,
               (unsigned long long)ftl->inval_blks.load() * bd->ftl_block);
    return 0;
}

static int bdev_config_show(struct seq_file *s, struct vreg *, s64 *)
{
    seq_printf(s, "# : Performance will be low\n$ : No real use case, only for testing\n"
                  "@ : Useful only for certain flashes\n\nbi\trps\tfs\tfb\traid\tremarks\n");
    for (const struct sup_config *c = sup_configs; c->bi; c++)
        seq_printf(s, "%d\t%u\t%u\t%u\t%d\t%s\n", c->bi, c->rps, c->fs, c->fb, c->raid, c->remarks);
    return 0;
}

void bdev_remove_files(struct pxm_bdev *bd)
{
    cleanup_some_registers2(&bd->configs_reg, 1);
    cleanup_some_registers2(&bd->bdev_reg, 1);
}

void bdev_remove_controls(struct pxm_bdev *bd)
{
    if (bd->dbg_usb) {
        pxmdebug_deinit_dbuf(bd->dbg_usb, bd->dbuf_usb);
        pxmdebug_unregister(bd->dbg_usb);
        bd->dbg_usb = nullptr;
    }
    if (bd->dbg) {
        pxmdebug_deinit_dbuf(bd->dbg, bd->dbuf);
        pxmdebug_unregister(bd->dbg);
        bd->dbg = nullptr;
    }
}

/* The controls, their rings and the "bdev" and "supported_configs" files
 * of a new object; all or nothing. */
static int bdev_make_controls(struct pxm_bdev *bd, u32 card, u32 zone_id)
{
    char name[19], uname[23];
    snprintf(name, sizeof(name), "ztcdrive%s", bd->params.name);
    snprintf(uname, sizeof(uname), "ztcdrive%s_usb", bd->params.name);
    const u32 inst = card * 3 + zone_id + 1;
    int rc = pxmdebug_register(name, BDEV_FEATURE_ID, (u32)dbglvl, inst, &bd->dbg, bdev_sn(bd));
    if (rc) {
        printk("error initializing debug framework %d\n", rc);
        bd->dbg = nullptr;
        return rc;
    }
    rc = pxmdebug_init_dbuf(bd->dbg, BDEV_DBUF_SIZE, "dbuf", &bd->dbuf);
    if (!rc) {
        rc = pxmdebug_register(uname, BDEV_FEATURE_ID, (u32)dbglvl, inst, &bd->dbg_usb, bdev_sn(bd));
        if (rc) {
            PXM_ERR(bd->dbg, "error initializing usb_debug framework %d\n", rc);
            bd->dbg_usb = nullptr;
        }
    }
    if (!rc)
        rc = pxmdebug_init_dbuf(bd->dbg_usb, BDEV_DBUF_SIZE, "dbuf_usb", &bd->dbuf_usb);
    if (!rc) {
        for (auto &w : bd->stats.w)
            w.store(0);
        num_put_blocks.store(0);
        rc = init_reg_single2(0, &bd->bdev_reg, "bdev", 0, VREG_READABLE | VREG_WRITABLE | VREG_MULTIPART, bd->dbg,
                              bd);
    }
    if (!rc) {
        bd->bdev_reg.seq_show = bdev_stats_show;
        bd->bdev_reg.write = bdev_stats_write;
        rc = init_reg_single2(0, &bd->configs_reg, "supported_configs", 0, VREG_READABLE | VREG_MULTIPART, bd->dbg,
                              bd);
        if (rc)
            cleanup_some_registers2(&bd->bdev_reg, 1);
        else
            bd->configs_reg.seq_show = bdev_config_show;
    }
    if (rc)
        bdev_remove_controls(bd);
    return rc;
}

/* ---- Block-device set-up between the two stages ---------------------------- */

static u32 max_dus_per_wrg(const struct pxm_bdev *bd)
{
    u32 count[NDM_ZP_MAX_DUS] = {};
    u32 g = 1;
    for (u32 i = 0; i < bd->params.num_dus && i < NDM_ZP_MAX_DUS; i++) {
        const u16 w = bd->params.du[i].user_wrg_idx;
        if (w < NDM_ZP_MAX_DUS && ++count[w] > g)
            g = count[w];
    }
    return g;
}

int post_attach_initializations(struct pxm_bdev *bd)
{
    sema_init(&bd->wthru_sem, 1);
    const u64 wbs = bd->params.write_block_size;
    bd->wb_bytes = (u32)(bd->ftl_block > wbs ? bd->ftl_block : wbs);
    bd->blocks_per_wb_shift = lowbit(bd->wb_bytes / bd->ftl_block);
    bd->block_sector_shift = lowbit(bd->ftl_block / 512);
    bd->block_sector_mask = (1ull << bd->block_sector_shift) - 1;
    bd->read_blocks_per_block = (s32)(bd->ftl_block / bd->params.read_block_size);
    bd->sector_shift = lowbit(bd->ftl_sector / 512);
    bd->block_shift = lowbit(bd->ftl_block);
    bd->block_mask = bd->ftl_block - 1;
    bd->wb_data_bytes = bd->wb_bytes - bd->ecc_reserved_bytes - bd->raid * (u32)bd->ftl_block;
    bd->wb_data_blocks = (1 << bd->blocks_per_wb_shift) - (s32)bd->raid - (s32)bd->ecc_blocks_per_wp;

    const u32 ft = bd->params.flash_type;
    if (ft == 1 || ft == 2 || ft == 4 || ft == 5) {
        bd->dw_planes = 1;
    } else {
        u32 p = (bd->params.num_dus + 15) / 16;
        bd->dw_planes = p < 1 ? 1 : p > 2 ? 2 : p;
    }
    if (bd->num_planes == 2)
        bd->dw_planes = 1;
    bd->dw_planes_shift = lowbit(bd->dw_planes);

    u64 M = (u64)bd->dw_planes * bd->wb_bytes * bd->num_planes;
    if (M / bd->ftl_block > 64)
        M = 64 * bd->ftl_block;
    if (M / ((u64)bd->num_planes * bd->wb_bytes) > bd->params.num_dus / 2) {
        const u32 g = max_dus_per_wrg(bd);
        M = (u64)bd->num_planes * bd->wb_bytes * bd->params.num_dus / (2 * g);
    }
    bd->max_io_bytes =
        (s32)(M - (M / bd->wb_bytes) * bd->ecc_reserved_bytes - (M * bd->ftl_block / bd->wb_bytes) * bd->raid);
    os_queue_ops(bd);

    const struct bdev_pool_geom g = {bd->max_io_bytes, bd->ftl_block, bd->ftl_sector, bd->params.read_block_size,
                                     bd->params.write_block_size, bd->params.erase_block_size, bd->params.rps,
                                     bd->ecc_reserved_bytes, bd->wb_bytes, bd->raid,
                                     (u32)bd->block_sector_shift, bd->wb_data_blocks};
    int rc = bdev_init_io_structures(bd->zone, &g);
    if (rc)
        return rc;
    bd->io_structs_up = 1;

    const u32 wrg = max_dus_per_wrg(bd);
    qftl_set_max_wr_pools(bd->ftl, wrg);
    bdev_sector_write_budget(bd->params.num_dus, qftl_btu_num_erase_dus(bd->ftl), wrg,
                             qftl_btu_can_do_spl_dw_and_sync_wr(bd->ftl), bd->dw_planes, &bd->dw_groups,
                             &bd->usb_ctx_count);
    rc = bdev_usb_init(bd);
    if (!rc && bd->raid) {
        rc = raid_init_state(bd);
        if (rc)
            bdev_usb_deinit(bd);
    }
    if (!rc) {
        rc = size_check(bd->dbg, bd->ftl_sector, bd->ftl_block, wbs, bd->params.read_block_size, bd->params.rps,
                        bd->raid);
        if (rc) {
            PXM_ERR(bd->dbg, "Bdev: Invalid sector_size or block_size or wb/rb sizes or Bio size\n");
            if (bd->raid)
                raid_free_state(bd, bd->rrs);
            bdev_usb_deinit(bd);
        }
    }
    if (rc) {
        bdev_cleanup_io_structures(bd->zone);
        bd->io_structs_up = 0;
        return rc;
    }
    /* -- delayed writes: their contexts, pools, thread and "dw_info" -- */
    rc = dw_aggr_init(bd, bd->dw_groups);
    if (rc) {
        if (bd->raid)
            raid_free_state(bd, bd->rrs);
        bdev_usb_deinit(bd);
        bdev_cleanup_io_structures(bd->zone);
        bd->io_structs_up = 0;
        return rc;
    }
    /* -- end of delayed writes -- */
    rc = bdev_split_init(bd);
    if (rc) {
        dw_aggr_shutdown(bd);
        if (bd->raid)
            raid_free_state(bd, bd->rrs);
        bdev_usb_deinit(bd);
        bdev_cleanup_io_structures(bd->zone);
        bd->io_structs_up = 0;
        return rc;
    }
    if (bd->ftl)
        qftl_register_force_commit_callback(bd->ftl, bdev_force_commit, bd);
    sema_init(&bd->app_data_sem, 1);
    return 0;
}

void post_attach_deinitializations(struct pxm_bdev *bd)
{
    /* -- delayed writes: everything open goes to flash first -- */
    dw_aggr_force_commit(bd, 0, 1, 1, 1);
    bdev_usb_deinit(bd);
    if (bd->ftl)
        qftl_unregister_force_commit_callback(bd->ftl);
    bdev_split_deinit(bd);
    dw_aggr_shutdown(bd);
    /* -- end of delayed writes -- */
    if (bd->raid && bd->rrs)
        raid_free_state(bd, bd->rrs);
    if (bd->io_structs_up) {
        bdev_cleanup_io_structures(bd->zone);
        bd->io_structs_up = 0;
    }
}

/* ---- FTL start-up ----------------------------------------------------------- */

enum upgrade_done {
    UP_BASIC = 1 << 0,
    UP_POST = 1 << 1,
    UP_FULL = 1 << 2,
    UP_DIAGS = 1 << 3,
    UP_DUMP = 1 << 4,
};

static void upgrade_undo(struct pxm_bdev *bd, u32 done)
{
    if (done & UP_DIAGS)
        cleanup_some_registers2(&bd->diags_reg, 1);
    if (done & UP_FULL)
        bdev_deinit_full_ftl(bd);
    if (done & UP_DUMP)
        bdev_dump_deinit(bd);
    if (done & UP_POST)
        post_attach_deinitializations(bd);
    if (done & UP_BASIC)
        qftl_deinit_basic_ftl(bd->ftl, &bd->params, 0);
}

int upgrade_to_full_ftl(struct pxm_bdev *bd)
{
    const s32 st = bd->state.load();
    if (st == QFTL_STATE_READY || st == QFTL_STATE_ADMIN_OFFLINE)
        return -EINVAL;
    init_waitqueue_head(&bd->drain_wq);
    bd->outstanding_io.store(0);
    if (bd->params.flash_type >= 3 && bd->params.flash_type <= 5)
        bd->dram_reqd = 0;

    u32 done = 0;
    int rc = 0;
    s32 err = 0;
    u32 raid = 0, raid55 = 0, ecc = 0, dws = 0, appres = 0, api = 0, attr = 0, eccwp = 0, dwu = 0;
    u64 fb = 0, fs = 0, ls = 0, ab = 0;
    bd->ftl = qftl_init_basic_ftl(bd->dbg, bd->dbg_usb, bd->zone, &bd->params, &fb, &fs, &ls, &ab, &raid, &raid55,
                                  &ecc, &dws, &err, &appres, &api, 0x41, &attr, &eccwp, &dwu);
    bd->state_err_code = err;
    if (!bd->ftl) {
        rc = err ? err : -EIO;
        goto fail;
    }
    done |= UP_BASIC;
    bd->ftl_block = fb;
    bd->ftl_sector = fs;
    bd->logical_size = ls;
    bd->app_block_size = ab;
    bd->raid = raid;
    bd->raid55_dw = raid55;
    bd->ecc_reserved = ecc;
    bd->dw_spare_blocks = dws;
    bd->app_reserved_bytes = appres;
    bd->api_mode = api;
    bd->data_attr_type = attr;
    bd->ecc_blocks_per_wp = eccwp;
    bd->dw_unused_fb = dwu;
    if (fs != 512) {
        PXM_ERR(bd->dbg, "Platform does not support the configured sector size %d. Pls reconfigure the partition.\n",
                (int)fs);
        rc = -EINVAL;
        goto fail;
    }
    /* The write block's metadata read blocks carry no block data either;
     * the FTL counts them apart from its ECC read blocks, the write paths
     * must not lay data or parity over them. */
    {
        const u32 meta = bd->params.reserved_read_blocks * (u32)bd->params.read_block_size;
        bd->ecc_reserved_bytes = ecc * (u32)bd->params.read_block_size + meta;
        bd->ecc_blocks_per_wp = eccwp + (u32)((meta + bd->ftl_block - 1) / bd->ftl_block);
    }
    rc = post_attach_initializations(bd);
    if (rc)
        goto fail;
    done |= UP_POST;
    if (!qftl_vsan_sparse_enabled(bd->ftl)) {
        /* The dense map's data nodes come back through the block path
         * before the full stage rebuilds what the dump did not keep. */
        bd->dump.dev = bd->ftl;
        bd->dump.queue = bd->queue;
        bd->dump.map_offset = bd->ftl->dense_cap;
        bd->dump.data_attr = attr;
        bd->dump.blk_size = (u32)fb;
        rc = bdev_dump_init(bd, ZTC_BIO_SEG);
        if (rc)
            goto fail;
        done |= UP_DUMP;
        rc = bdev_read_data_nodes(bd, 0);
        if (rc)
            goto fail;
    }
    {
        const u8 dump_state = qftl_get_dump_state(bd->ftl);
        rc = qftl_init_full_ftl(bd->ftl, &bd->params, &bd->full_out[0], &bd->full_out[1]);
        if (rc)
            goto fail;
        done |= UP_FULL;
        if (!(dump_state & 0x10))
            bdev_register_ftl_callbacks(bd);
    }
    rc = init_reg_single2(0, &bd->diags_reg, "diags", 0, VREG_READABLE | VREG_MULTIPART, bd->dbg, bd);
    if (rc)
        goto fail;
    bd->diags_reg.seq_show = bdev_diag_show;
    done |= UP_DIAGS;
    os_set_media_changed(bd);
    bd->state.store(QFTL_STATE_READY);
    os_set_ro(bd, qftl_is_ro(bd->ftl));
    if (qftl_vsan_sparse_enabled(bd->ftl)) {
        /* Sparse devices need the namespace manager, which is not here. */
        bd->state.store(QFTL_STATE_NOT_READY);
        rc = -EINVAL;
        goto fail;
    }
    PXM_IMP(bd->dbg, "SN %s: INFO. Started device ztc%s. Size %lld bytes.\n", bdev_sn(bd), bd->params.name,
            (long long)(bd->logical_size - bd->app_reserved_bytes));
    return 0;
fail:
    upgrade_undo(bd, done);
    PXM_ERR(bd->dbg,
            "SN %s: CRITICAL. Partition ztc%s is in NOT READY state. Run ztc-diags and send the diagnostics archive "
            "to technical support.\n",
            bdev_sn(bd), bd->params.name);
    bd->ftl = nullptr;
    return rc;
}

/* ---- Arrival --------------------------------------------------------------- */

int add_one_device(struct ndm_zone *zone, u32 card, u32 zone_id, void *ctx, u32 changed)
{
    struct ftl_global_state *gs = (struct ftl_global_state *)ctx;
    const int slot = bdev_slot(card, zone_id);
    if (slot < 0)
        return -EINVAL;
    struct pxm_bdev *fresh = (struct pxm_bdev *)vzalloc(sizeof(*fresh));
    struct pxm_bdev *bd;
    bool is_new = false;
    int rc;
    spin_lock(&gs->lock);
    bd = gs->devices[slot];
    if (!bd && fresh) {
        bd = fresh;
        is_new = true;
        nemi_ref_lock_init(bd);
    }
    rc = bd ? try_dev_write_lock(bd) : -ENOMEM;
    spin_unlock(&gs->lock);
    if (!is_new)
        vfree(fresh);
    if (rc) {
        if (is_new)
            vfree(bd);
        return rc;
    }

    bd->zone = zone;
    rc = ndm_get_zone_params(zone, &bd->params);
    if (!rc) {
        bd->num_planes = (bd->params.capability_mask & 0x20) ? 2 : 1;
        if (is_new)
            rc = bdev_make_controls(bd, card, zone_id);
    }
    if (!rc) {
        bd->state.store(QFTL_STATE_NOT_READY);
        bd->dus_x_wb_4k = bd->params.num_dus * (u32)bd->params.write_block_size / 4096;
        if (is_new) {
            rc = os_block_device_init(bd);
            if (rc) {
                bdev_remove_files(bd);
                bdev_remove_controls(bd);
            } else {
                spin_lock(&gs->lock);
                gs->devices[slot] = bd;
                spin_unlock(&gs->lock);
            }
        }
    } else if (is_new && bd->dbg) {
        bdev_remove_files(bd);
        bdev_remove_controls(bd);
    }
    if (rc) {
        dev_write_unlock(bd);
        if (is_new)
            vfree(bd);
        return rc;
    }

    if (changed) {
        PXM_INFO(bd->dbg, "Device configuration changed for ztc%s.\n", bd->params.name);
        rc = -EINVAL;
    } else if (!init_drive) {
        rc = -EINVAL;
    } else {
        rc = upgrade_to_full_ftl(bd);
        if (rc)
            PXM_ERR(bd->dbg,
                    "SN %s: CRITICAL. Drive '%s' failed to initialize, only limited functionality available (%d).\n",
                    bdev_sn(bd), bd->params.name, rc);
    }
    dev_write_unlock(bd);
    set_capacity(bd->disk, rc ? 0 : bdev_disk_sectors(bd));
    add_disk(bd->disk);
    /* A zone a format announces comes after its card's init complete. */
    if (bdev_card_is_init_done(card))
        vmklnx_block_init_done(bd->blk_major);
    return rc;
}

int dev_init_complete(u32 card, u32 zone_id, struct ndm_dev *)
{
    struct pxm_bdev *bd = nullptr;
    bdev_card_init_done(card);
    const int slot = bdev_slot(card, zone_id);
    if (slot < 0)
        return 0;
    spin_lock(&ftl_gs.lock);
    bd = ftl_gs.devices[slot];
    if (bd && (!bd->blk_major || try_dev_read_lock(bd)))
        bd = nullptr;
    spin_unlock(&ftl_gs.lock);
    if (!bd)
        return 0;
    PXM_ASSERT(bd->params.gateway_id == card);
    PXM_ASSERT(bd->disk->major == (u32)bd->blk_major);
    vmklnx_block_init_done(bd->blk_major);
    dev_read_unlock(bd);
    return 0;
}
