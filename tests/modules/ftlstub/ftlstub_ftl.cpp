/* The stand-in's FTL words: per announced zone the drive controls
 * "ztcdrive<zone>" and "ztcdrive<zone>_usb" with their rings, under which
 * the FTL's register files appear and to which every line of the instance
 * goes, and the "ftl" commands of "ctl" that run the FTL's format and mount
 * steps as far as they exist:
 *   ftl prepare POS [block= sector= spare= raid= attr= fmc=]
 *                                      (an attached zone: unmounted first,
 *                                       mounted again after)
 *   ftl mount POS [basic]              (the basic start-up, adds " ioerrs N
 *                                       flags 0x.. rmap S E meta S E";
 *                                       without basic then the full one;
 *                                       a dense map's data nodes are read
 *                                       back through the block path before
 *                                       it, and dumped at the unmount)
 *   ftl unmount POS [half] [force] [rmap=S,E]
 *                                      (half: stops after the full stage's
 *                                       shutdown, as a cut inside one would;
 *                                       force: the end markers written by a
 *                                       basic mount too, with the reverse
 *                                       map's positions given)
 *   ftl rebuild_slice POS DU SLICE     (the rebuilder's answer; 255 none)
 * The result line is "ftlstub ftl rc <result>", a mount adds the error
 * scans its reads made. On a mounted zone, the header words:
 *   seg POS N [type=T] [ec=E] write MODE   (adds " seg N seq S"; logged)
 *   refresh POS, sbrewrite POS
 *   segh NAME VALUE    power_down_sim, delayed_erase, log_erase, or
 *                      force_commit_rc (what the force-commit callback,
 *                      which logs each call, answers)
 * Callers hold the stand-in's I/O mutex. */
#include <cstdlib>
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "kplat/printk.h"
#include "ftl/doubles/bd_least.h"
#include "ftl/bdev/dump/bd_dump.h"
#include "ftl/src/core/btu_files.h"
#include "ftl/src/core/btu_ns.h"
#include "ftl/src/init/btu_init.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/seg/btu_seg.h"
#include "ftl/src/seg/btu_segh_io.h"
#include "ftl/src/super/btu_super.h"
#include "ftlstub.h"
#include "ndm/ndm_api.h"
#include "ndm/wlc.h"
#include "kplat/mem.h"

extern u32 ftl_failing_slice[BTU_MAX_POOLS];

/* The block front end's attach in least form: each announced zone is
 * mounted at its init callback and stays mounted across a prepare. */
static int automount;
module_param(automount, int, 0444);
MODULE_PARM_DESC(automount, "Non-zero: mount each announced zone at its init callback.");

#define FTLSTUB_DRIVE_FEATURE 16
/* The largest ring; short lines, so that it holds the 20,000 and more
 * segment-header lines of a format's erase pass and what came before. */
#define FTLSTUB_DRIVE_RING (4u << 20)
#define FTLSTUB_DRIVE_LINE 128

struct ftlstub_ftl {
    struct ndm_zone *zone;
    struct pxmdebug_ctrl *ctrl;
    struct pxmdebug_ctrl *uctrl;
    int dbuf, dbuf_usb;
    struct btu_device *dev;         /* mounted */
    struct ndm_zone_params *zp;     /* the mount's zone parameters */
    bool full;                      /* the full stage is up */
    bool rebuilt;                   /* it came up: the maps are what flash holds */
    bool attached;                  /* automount: the zone stays mounted across a prepare */
    struct pxm_bdev *bd;            /* dense: the block path of the map dump */
};
static struct ftlstub_ftl ftlstub_ftls[NDM_MAX_DEVS][NDM_MAX_ZONES];
struct btu_device *ftlstub_no_dump;

static void ftlstub_ftl_stop(struct ftlstub_ftl *f, bool half, bool force = false);
static int ftlstub_ftl_start(struct ftlstub_ftl *f, bool basic);

static void ftlstub_ftl_free(struct ftlstub_ftl *f)
{
    ftlstub_ftl_stop(f, false);
    if (f->uctrl) {
        pxmdebug_deinit_dbuf(f->uctrl, f->dbuf_usb);
        pxmdebug_unregister(f->uctrl);
    }
    if (f->ctrl) {
        pxmdebug_deinit_dbuf(f->ctrl, f->dbuf);
        pxmdebug_unregister(f->ctrl);
    }
    *f = {};
}

static int ftlstub_drive_ctrl(const char *zname, const char *suffix, const char *ring, struct pxmdebug_ctrl **out,
                              int *idx)
{
    char name[64];
    snprintf(name, sizeof(name), "ztcdrive%s%s", zname, suffix);
    int rc = pxmdebug_register(name, FTLSTUB_DRIVE_FEATURE, (u32)-1, 0, out, "");
    if (rc) {
        *out = nullptr;
        return rc;
    }
    return pxmdebug_init_dbuf_with_line_sz(*out, FTLSTUB_DRIVE_RING, FTLSTUB_DRIVE_LINE, ring, idx);
}

int ftlstub_ftl_zone_up(struct ndm_zone *zone, u32 gw, u32 pos)
{
    struct ftlstub_ftl *f = &ftlstub_ftls[gw][pos];
    if (f->zone == zone && f->ctrl)
        return 0;                   /* announced again */
    ftlstub_ftl_free(f);
    f->zone = zone;
    f->dbuf = f->dbuf_usb = -1;
    int rc = ftlstub_drive_ctrl(zone->name, "", "dbuf", &f->ctrl, &f->dbuf);
    if (!rc)
        rc = ftlstub_drive_ctrl(zone->name, "_usb", "dbuf_usb", &f->uctrl, &f->dbuf_usb);
    if (rc) {
        ftlstub_ftl_free(f);
        return rc;
    }
    if (automount) {
        f->attached = true;
        /* An unformatted zone stays attached, waiting for its prepare. */
        PXM_IMP(f->ctrl, "ftlstub ftl mount rc %d", ftlstub_ftl_start(f, false));
    }
    return 0;
}

void ftlstub_ftl_zone_down(struct ndm_zone *zone, u32 gw, u32 pos)
{
    struct ftlstub_ftl *f = &ftlstub_ftls[gw][pos];
    if (f->zone == zone)
        ftlstub_ftl_free(f);
}

static bool ftlstub_ftl_opt(const char *w, const char *key, u64 *v)
{
    const size_t n = strlen(key);
    if (strncmp(w, key, n) || w[n] != '=')
        return false;
    char *end = nullptr;
    *v = strtoull(w + n + 1, &end, 0);
    return end && end != w + n + 1 && !*end;
}

static int ftlstub_ftl_prepare(struct ftlstub_ftl *f, char **w, int n)
{
    struct qftl_format_param fp = {};
    fp.ftl_block = 4096;
    fp.ftl_sector = 512;
    for (int i = 3; i < n; i++) {
        u64 v = 0;
        if (ftlstub_ftl_opt(w[i], "block", &v))
            fp.ftl_block = v;
        else if (ftlstub_ftl_opt(w[i], "sector", &v))
            fp.ftl_sector = v;
        else if (ftlstub_ftl_opt(w[i], "spare", &v))
            fp.gc_spare_pct = (u32)v;
        else if (ftlstub_ftl_opt(w[i], "raid", &v))
            fp.raid = (u32)v;
        else if (ftlstub_ftl_opt(w[i], "attr", &v))
            fp.data_attr_type = (u32)v;
        else if (ftlstub_ftl_opt(w[i], "fmc", &v))
            fp.fmc = (u32)v;
        else
            return -EINVAL;
    }
    /* Unattached, the caller unmounts first and mounts after. */
    if (f->dev && !f->attached)
        return -EBUSY;
    ftlstub_ftl_stop(f, false);
    /* The format makes the zone's word-line contexts of its own. */
    int rc = ftlstub_wl_hand_over(f->zone);
    struct ndm_zone_params *zp = (struct ndm_zone_params *)kzalloc(sizeof(*zp), GFP_KERNEL);
    if (!rc)
        rc = zp ? ndm_notify_zone_reconfig(f->zone) : -ENOMEM;
    if (!rc)
        rc = ndm_get_zone_params(f->zone, zp);
    if (!rc)
        rc = qftl_btu_prepare(f, f->ctrl, f->ctrl, f->zone, zp, &fp);
    kfree(zp);
    const int wr = ftlstub_wl_take_back(f->zone);
    if (!rc)
        rc = wr;
    if (f->attached)
        PXM_IMP(f->ctrl, "ftlstub ftl mount rc %d", ftlstub_ftl_start(f, false));
    return rc;
}


static int ftlstub_fc_rc;

static int ftlstub_force_commit(void *arg, u32 du, u32 flags, u32 wait)
{
    struct ftlstub_ftl *f = (struct ftlstub_ftl *)arg;
    PXM_INFO(f->ctrl, "ftlstub force_commit du %u flags %u wait %u\n", du, flags, wait);
    return ftlstub_fc_rc;
}

/* The detach's shutdown of the full stage: the write side stopped, the
 * last changes committed and synced, the map dumped, the stage undone. */
static void ftlstub_full_down(struct btu_device *dev, const struct ndm_zone_params *zp, struct pxm_bdev *bd)
{
    qftl_deinit_write(dev);
    if (bd && ftlstub_no_dump == dev)
        PXM_INFO(dev->ctrl, "ftlstub: the maps were changed behind the forward map, no data-node dump\n");
    else if (bd)
        bdev_dump_data_nodes(bd);
    qftl_trigger_metalog_commit_and_sync(dev, 1, 3);
    qftl_map_dump(dev);
    qftl_deinit_full_ftl(dev, zp);
}

/* A dense map's data nodes come back through the block path before the
 * full stage rebuilds the rest. */
static int ftlstub_bd_up(struct ftlstub_ftl *f, struct btu_device *dev, u32 attr)
{
    if (btu_trans_sparse(dev))
        return 0;
    f->bd = bd_least_up(dev, attr);
    int rc = f->bd ? bdev_dump_init(f->bd, 4096) : -ENOMEM;
    if (!rc)
        rc = bdev_read_data_nodes(f->bd, 0);
    return rc;
}

static void ftlstub_bd_down(struct ftlstub_ftl *f)
{
    if (!f->bd)
        return;
    bdev_dump_deinit(f->bd);
    bd_least_down(f->bd);
    f->bd = nullptr;
}

/* The block front end's attach in least form: the basic stage with the
 * block device's 65 read contexts, the sector size the front end takes,
 * then the full stage; any failure leaves nothing up. */
static int ftlstub_ftl_start(struct ftlstub_ftl *f, bool basic)
{
    if (f->dev)
        return -EBUSY;
    int rc = ftlstub_wl_hand_over(f->zone);
    if (rc)
        return rc;
    f->zp = (struct ndm_zone_params *)kzalloc(sizeof(*f->zp), GFP_KERNEL);
    rc = f->zp ? ndm_get_zone_params(f->zone, f->zp) : -ENOMEM;
    struct btu_device *dev = nullptr;
    u64 ftl_block = 0, ftl_sector = 0, lsize = 0, app_block = 0;
    u32 raid5 = 0, raid55_dw = 0, ecc_rbs = 0, dw_blocks = 0, app_reserved = 0, api_mode = 0, attr = 0, ecc = 0,
        dw_unused = 0;
    s32 err = 0;
    if (!rc) {
        dev = qftl_init_basic_ftl(f->ctrl, f->uctrl, f->zone, f->zp, &ftl_block, &ftl_sector, &lsize, &app_block,
                                  &raid5, &raid55_dw, &ecc_rbs, &dw_blocks, &err, &app_reserved, &api_mode, 65, &attr,
                                  &ecc, &dw_unused);
        rc = dev ? 0 : (err ? err : -EIO);
    }
    if (!rc) {
        /* The unit errors the start's reads met. */
        u32 errs = 0;
        for (auto &k : dev->err_stats)
            for (auto &c : k)
                errs += c.load();
        u64 r[2], m[2];
        rmap_read_end_marker(dev, &r[0], &r[1]);
        meta_read_end_marker(dev, &m[0], &m[1]);
        ftlstub_result_add(" ioerrs %u flags 0x%x rmap %llu %llu meta %llu %llu", errs, dev->btu_state_flags,
                           (unsigned long long)r[0], (unsigned long long)r[1], (unsigned long long)m[0],
                           (unsigned long long)m[1]);
    }
    if (!rc)
        ftlstub_bbh_attach(dev);
    if (!rc && !basic && ftl_sector != 512) {
        PXM_ERR(f->ctrl, "Platform does not support the configured sector size %d. Pls reconfigure the partition.\n",
                (int)ftl_sector);
        rc = -EINVAL;
    }
    if (!rc && !basic)
        rc = ftlstub_bd_up(f, dev, attr);
    if (!rc && !basic) {
        u32 rl0 = 0, rl1 = 0;
        rc = qftl_init_full_ftl(dev, f->zp, &rl0, &rl1);
        if (!rc) {
            rc = ftlstub_io_start(dev);
            if (rc)
                ftlstub_full_down(dev, f->zp, nullptr);
        }
        f->full = f->rebuilt = !rc;
    }
    if (rc) {
        ftlstub_bd_down(f);
        if (dev)
            qftl_deinit_basic_ftl(dev, f->zp, 0);
        kfree(f->zp);
        f->zp = nullptr;
        ftlstub_wl_take_back(f->zone);
        return rc;
    }
    f->dev = dev;
    qftl_register_force_commit_callback(dev, ftlstub_force_commit, f);
    return 0;
}

/* The detach: the full stage's shutdown after the last change is synced,
 * then the basic one, which writes the end markers. half stops after the
 * full stage, as a power cut inside the shutdown would. An instance whose
 * maps were never rebuilt writes no markers unless forced: a clean marker
 * would spare the next start the validation it still owes. */
static void ftlstub_ftl_stop(struct ftlstub_ftl *f, bool half, bool force)
{
    if (!f->dev)
        return;
    ftlstub_map_stop(f->dev);
    ftlstub_io_stop(f->dev);
    if (f->full) {
        ftlstub_full_down(f->dev, f->zp, f->bd);
        f->full = false;
    }
    ftlstub_io_end(f->dev);
    ftlstub_bd_down(f);
    if (half)
        return;
    qftl_unregister_force_commit_callback(f->dev);
    qftl_deinit_basic_ftl(f->dev, f->zp, f->rebuilt || force);
    if (ftlstub_no_dump == f->dev)
        ftlstub_no_dump = nullptr;
    f->dev = nullptr;
    f->rebuilt = false;
    kfree(f->zp);
    f->zp = nullptr;
    ftlstub_wl_take_back(f->zone);
}

/* "S,E" into two positions. */
static bool ftlstub_pair(const char *w, const char *key, u64 *v)
{
    const size_t n = strlen(key);
    if (strncmp(w, key, n) || w[n] != '=')
        return false;
    char *end = nullptr;
    v[0] = strtoull(w + n + 1, &end, 0);
    if (!end || *end != ',')
        return false;
    const char *p = end + 1;
    v[1] = strtoull(p, &end, 0);
    return end && end != p && !*end;
}

static int ftlstub_ftl_unmount(struct ftlstub_ftl *f, char **w, int n)
{
    bool half = false, force = false, positions = false;
    u64 rmap[2] = {};
    for (int i = 3; i < n; i++) {
        if (!strcmp(w[i], "half"))
            half = true;
        else if (!strcmp(w[i], "force"))
            force = true;
        else if (ftlstub_pair(w[i], "rmap", rmap))
            positions = true;
        else
            return -EINVAL;
    }
    if (!f->dev)
        return -ENOENT;
    /* The log computes its own markers at the stop; the reverse map's
     * positions are given only for an instance whose maps never ran. */
    if (positions && (f->rebuilt || half))
        return -EINVAL;
    if (positions)
        rmap_write_end_marker(f->dev, rmap[0], rmap[1]);
    ftlstub_ftl_stop(f, half, force);
    return 0;
}

/* The stand-in's FTL record of the zone at position word pw. */
static int ftlstub_ftl_at(const char *pw, struct ndm_zone *(*find)(long long), struct ndm_zone **zone,
                          struct ftlstub_ftl **f)
{
    char *end = nullptr;
    const long long pos = strtoll(pw, &end, 0);
    if (!end || *end)
        return -EINVAL;
    *zone = find(pos);
    if (!*zone || !(*zone)->dev || (*zone)->dev->card_no >= NDM_MAX_DEVS)
        return -ENOENT;
    *f = &ftlstub_ftls[(*zone)->dev->card_no][pos];
    if ((*f)->zone != *zone || !(*f)->ctrl)
        return -ENOENT;
    return 0;
}

struct btu_device *ftlstub_ftl_dev(struct ndm_zone *zone, long long pos)
{
    if (!zone || !zone->dev || zone->dev->card_no >= NDM_MAX_DEVS || pos < 0 || pos >= NDM_MAX_ZONES)
        return nullptr;
    struct ftlstub_ftl *f = &ftlstub_ftls[zone->dev->card_no][pos];
    return f->zone == zone ? f->dev : nullptr;
}

int ftlstub_ftl_cmd(char *text, struct ndm_zone *(*find)(long long))
{
    char *w[12];
    int n = 0;
    for (char *s = strtok(text, " \t\n"); s && n < 12; s = strtok(nullptr, " \t\n"))
        w[n++] = s;
    if (n < 3)
        return -EINVAL;
    struct ndm_zone *zone = nullptr;
    struct ftlstub_ftl *f = nullptr;
    int rc = ftlstub_ftl_at(w[2], find, &zone, &f);
    if (rc)
        return rc;

    if (!strcmp(w[1], "prepare"))
        return ftlstub_ftl_prepare(f, w, n);
    if (!strcmp(w[1], "unmount"))
        return ftlstub_ftl_unmount(f, w, n);
    /* "ftl mount POS basic": the basic start-up alone, no scan and no
     * thread (what flash kept, seen before anything moves). */
    const bool basic = n == 4 && !strcmp(w[1], "mount") && !strcmp(w[3], "basic");
    if (n != 3 && !basic && strcmp(w[1], "rebuild_slice"))
        return -EINVAL;
    if (!strcmp(w[1], "mount"))
        return ftlstub_ftl_start(f, basic);
    if (!strcmp(w[1], "rebuild_slice") && n == 5) {
        const unsigned long du = strtoul(w[3], nullptr, 0), sl = strtoul(w[4], nullptr, 0);
        if (du >= BTU_MAX_POOLS || sl > 255)
            return -EINVAL;
        ftl_failing_slice[du] = (u32)sl;
        return 0;
    }
    return -EINVAL;
}

int ftlstub_ftl_dirty(struct ndm_zone *zone)
{
    for (auto &card : ftlstub_ftls)
        for (auto &f : card)
            if (f.zone == zone && f.dev)
                return (f.dev->btu_state_flags & BTU_ST_DIRTY) ? 1 : 0;
    return -1;
}

int ftlstub_seg_cmd(char *text, struct ndm_zone *(*find)(long long))
{
    char *w[12];
    int n = 0;
    for (char *s = strtok(text, " \t\n"); s && n < 12; s = strtok(nullptr, " \t\n"))
        w[n++] = s;
    if (n == 3 && !strcmp(w[0], "segh")) {
        const long v = strtol(w[2], nullptr, 0);
        if (!strcmp(w[1], "power_down_sim"))
            segh_power_down_sim = (int)v;
        else if (!strcmp(w[1], "delayed_erase"))
            seg_init_delayed_erase = (int)v;
        else if (!strcmp(w[1], "log_erase"))
            log_seg_blk_erase = (int)v;
        else if (!strcmp(w[1], "force_commit_rc"))
            ftlstub_fc_rc = (int)v;
        else
            return -EINVAL;
        return 0;
    }
    if (n < 2)
        return -EINVAL;
    struct ndm_zone *zone = nullptr;
    struct ftlstub_ftl *f = nullptr;
    int rc = ftlstub_ftl_at(w[1], find, &zone, &f);
    if (rc)
        return rc;
    if (!f->dev)
        return -ENOENT;
    char *end = nullptr;
    struct btu_device *dev = f->dev;
    if (!strcmp(w[0], "refresh") && n == 2)
        return btu_segh_refresh(dev);
    if (!strcmp(w[0], "sbrewrite") && n == 2)
        return btu_super_rewrite(dev);
    if (strcmp(w[0], "seg") || n < 5 || strcmp(w[n - 2], "write"))
        return -EINVAL;
    const unsigned long no = strtoul(w[2], &end, 0);
    if (!end || *end || no >= dev->total_segs)
        return -EINVAL;
    struct btu_segh *sg = &dev->segh.segs[no];
    for (int i = 3; i < n - 2; i++) {
        u64 v = 0;
        if (ftlstub_ftl_opt(w[i], "type", &v))
            sg->sf_seg_type = (u32)v;
        else if (ftlstub_ftl_opt(w[i], "ec", &v))
            sg->sf_erase_count = (u32)v;
        else
            return -EINVAL;
    }
    const u32 mode = (u32)strtoul(w[n - 1], nullptr, 0);
    rc = btu_seg_write(dev, sg, mode);
    printk("ftlstub seg %lu seq %u mode %u rc %d\n", no, sg->sf_seq_no, mode, rc);
    ftlstub_result_add(" seg %lu seq %u", no, sg->sf_seq_no);
    return rc;
}
