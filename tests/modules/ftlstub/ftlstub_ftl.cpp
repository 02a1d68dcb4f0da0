/* The stand-in's FTL words: per announced zone the drive controls
 * "ztcdrive<zone>" and "ztcdrive<zone>_usb" with their rings, under which
 * the FTL's register files appear and to which every line of the instance
 * goes, and the "ftl" commands of "ctl" that run the FTL's format and mount
 * steps as far as they exist:
 *   ftl prepare POS [block= sector= spare= raid= attr= fmc=]
 *   ftl mount POS [basic]              (adds " flags 0x.. rmap S E meta S E";
 *                                       the maps made; full: the reverse
 *                                       map's log and nodes read back;
 *                                       basic: no pools, no erase thread)
 *   ftl unmount POS [force] [rmap=S,E] [meta=S,E]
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
#include "ftl/ftl_steps.h"
#include "ftl/ftl_steps_full.h"
#include "ftl/src/core/btu_files.h"
#include "ftl/src/core/btu_ns.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/mtlog/replay/mt_replay.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/seg/btu_seg.h"
#include "ftl/src/seg/btu_segh_io.h"
#include "ftl/src/super/btu_super.h"
#include "ftlstub.h"
#include "ndm/ndm_api.h"
#include "ndm/wlc.h"
#include "kplat/mem.h"

extern u32 ftl_failing_slice[BTU_MAX_POOLS];

#define FTLSTUB_DRIVE_FEATURE 16
#define FTLSTUB_DRIVE_RING (4u << 20)
#define FTLSTUB_DRIVE_LINE 256

struct ftlstub_ftl {
    struct ndm_zone *zone;
    struct pxmdebug_ctrl *ctrl;
    struct pxmdebug_ctrl *uctrl;
    int dbuf, dbuf_usb;
    struct btu_device *dev;         /* mounted */
};
static struct ftlstub_ftl ftlstub_ftls[NDM_MAX_DEVS][NDM_MAX_ZONES];

/* The maps of the basic start-up: minimal namespaces, the forward map and
 * the reverse map with the read contexts the block device asks for. */
static int ftlstub_maps_up(struct btu_device *dev)
{
    /* Until the start-up sizes them: the dense map covers the logical
     * size, and a map may point anywhere in the zone. */
    if (!dev->dense_cap)
        dev->dense_cap = dev->lsize;
    if (!dev->raw_cap)
        dev->raw_cap = dev->zone_size;
    int rc = btu_ns_early_init(dev);
    if (!rc) {
        rc = btu_trans_init(dev);
        if (rc)
            btu_ns_deinit(dev);
    }
    if (!rc) {
        dev->rmap_ioctx = 65;
        rc = btu_rmap_init(dev);
        if (rc) {
            btu_trans_deinit(dev);
            btu_ns_deinit(dev);
        }
    }
    if (!rc) {
        /* The log's columns are the card's slices: copy A and copy B of a
         * stripe lie on one column's two slices. */
        rc = btu_mtlog_init_ds(dev, dev->slice_row_size);
        if (rc) {
            PXM_ERR(dev->ctrl, "Unable to init the META log %d \n", rc);
            btu_rmap_deinit(dev);
            btu_trans_deinit(dev);
            btu_ns_deinit(dev);
        }
    }
    return rc;
}

/* The log and then the reverse map: their end markers go out with the
 * headers'. A clean stop computes the log's markers, any other keeps the
 * ones the start read. */
static void ftlstub_maps_down(struct btu_device *dev, int markers = 0)
{
    if (!dev || !dev->mseg)
        return;
    btu_ftl_files_deinit(dev);
    btu_mtlog_deinit_ds(dev->mtlog, markers);
    btu_rmap_deinit(dev);
    btu_trans_deinit(dev);
    btu_ns_deinit(dev);
}

static int ftlstub_log_down(struct btu_device *dev);

static void ftlstub_ftl_free(struct ftlstub_ftl *f)
{
    int clean = 0;
    if (f->dev) {
        ftlstub_map_stop(f->dev);
        ftlstub_io_stop(f->dev);
        clean = ftlstub_log_down(f->dev);
        ftl_steps_full_down(f->dev);
    }
    ftlstub_maps_down(f->dev, clean);
    ftl_steps_unmount(f->dev);
    f->dev = nullptr;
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
    if (rc)
        ftlstub_ftl_free(f);
    return rc;
}

void ftlstub_ftl_zone_down(struct ndm_zone *zone, u32 gw, u32 pos)
{
    struct ftlstub_ftl *f = &ftlstub_ftls[gw][pos];
    if (f->zone == zone)
        ftlstub_ftl_free(f);
}

/* Once the FTL object exists, the superblock's templates are its own; once
 * it has a generation and a size, so are the header area's. */
static void ftlstub_ftl_templates(struct btu_device *dev, void *arg)
{
    struct wl_ctx_type *types = ftlstub_wl_types((struct ndm_zone *)arg);
    if (!types)
        return;
    for (u32 t : {(u32)WLC_CTX_SB, (u32)WLC_CTX_SB_ERASE}) {
        memset(types[t].template_buf, 0, types[t].template_size);
        wl_ctx_fill_template_super(dev, types[t].template_buf);
    }
    if (!dev->lsize || !dev->seg_size)
        return;
    for (u32 t : {(u32)WLC_CTX_SEGH, (u32)WLC_CTX_SEGH_ERASE})
        wl_ctx_fill_template_segh(dev, types[t].template_buf, (u32)types[t].template_size);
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
    if (f->dev)
        return -EBUSY;              /* unmount first, as a prepare tears down */
    int rc = ftl_steps_prepare(f->ctrl, f->zone, &fp, ftlstub_ftl_templates, f->zone);
    int wr = ftlstub_wl_reset(f->zone);
    return rc ? rc : wr;
}


static int ftlstub_fc_rc;

static int ftlstub_force_commit(void *arg, u32 du, u32 flags, u32 wait)
{
    struct ftlstub_ftl *f = (struct ftlstub_ftl *)arg;
    PXM_INFO(f->ctrl, "ftlstub force_commit du %u flags %u wait %u\n", du, flags, wait);
    return ftlstub_fc_rc;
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

/* The basic shutdown. On flash type 5 it ends by making the open word lines
 * stable and dropping their contexts, as the next start-up begins with
 * fresh ones: a context kept across would still own word lines the next
 * mount's fix-up reads complete, and write into them again. */
static int ftlstub_ftl_down(struct ftlstub_ftl *f, const struct ftl_unmount_opts *o, int markers = 0)
{
    ftlstub_map_stop(f->dev);
    ftlstub_io_stop(f->dev);
    qftl_unregister_force_commit_callback(f->dev);
    ftlstub_maps_down(f->dev, markers);
    ftl_steps_unmount(f->dev, o);
    f->dev = nullptr;
    return ftlstub_wl_reset(f->zone);
}

static int ftlstub_ftl_unmount(struct ftlstub_ftl *f, char **w, int n)
{
    struct ftl_unmount_opts o = {};
    for (int i = 3; i < n; i++) {
        if (!strcmp(w[i], "force"))
            o.force = 1;
        else if (ftlstub_pair(w[i], "rmap", o.rmap) || ftlstub_pair(w[i], "meta", o.meta))
            o.positions = 1;
        else
            return -EINVAL;
    }
    if (!f->dev)
        return -ENOENT;
    ftlstub_map_stop(f->dev);
    ftlstub_io_stop(f->dev);
    const int clean = ftlstub_log_down(f->dev);
    ftl_steps_full_down(f->dev);
    return ftlstub_ftl_down(f, &o, clean);
}

/* The write side's log threads, as the shutdown stops them: every queued
 * change committed and synced first, then the collapse thread (its last
 * pass releases what the sync covered), then the writer. 1 when they ran,
 * so the end markers are computed. */
static int ftlstub_log_down(struct btu_device *dev)
{
    struct btu_mtlog_ctx *c = dev->mtlog;
    if (!c || !c->wr_thread.task)
        return 0;
    btu_initiate_metalog_collapse(dev, 1, 3);
    btu_mtlog_gc_deinit_thread(c);
    btu_mtlog_deinit_thread(c);
    return 1;
}

/* The log read back into the forward map, one write block a call, in its
 * least form until the rebuild of the forward map takes the replay over. */
static int ftlstub_mtlog_replay(struct btu_device *dev)
{
    struct mt_map_buf_entry *recs = (struct mt_map_buf_entry *)vmalloc(dev->eb_size);
    if (!recs)
        return -ENOMEM;
    int rc = 0;
    for (;;) {
        u32 n = 0;
        rc = btu_mtlog_read(dev, recs, dev->eb_size, &n);
        if (rc)
            break;
        btu_mtlog_apply_least(dev, recs, n);
    }
    vfree(recs);
    return rc == -ENOENT ? 0 : rc;
}

/* The writer, then the collapse thread; a failure stops what started. */
static int ftlstub_log_up(struct btu_device *dev)
{
    int rc = btu_mtlog_init_thread(dev);
    if (!rc) {
        rc = btu_mtlog_gc_init_thread(dev);
        if (rc)
            btu_mtlog_deinit_thread(dev->mtlog);
    }
    return rc;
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

/* The full stage and the write side after the basic start-up; a failure
 * takes the instance down again. */
static int ftlstub_ftl_full(struct ftlstub_ftl *f)
{
    struct ndm_zone_params *zp = (struct ndm_zone_params *)kzalloc(sizeof(*zp), GFP_KERNEL);
    int rc = zp ? ndm_get_zone_params(f->zone, zp) : -ENOMEM;
    if (!rc)
        rc = ftlstub_alt_scan(f->dev);
    if (!rc)
        rc = ftl_steps_full(f->dev, zp);
    kfree(zp);
    if (!rc) {
        rc = btu_rmap_read_log(f->dev, (void *)1);
        if (!rc)
            rc = ftlstub_mtlog_replay(f->dev);
        if (rc)
            ftl_steps_full_down(f->dev);
    }
    if (!rc) {
        rc = ftl_steps_write_side(f->dev);
        if (!rc)
            rc = ftlstub_log_up(f->dev);
        if (rc)
            ftl_steps_full_down(f->dev);
    }
    if (!rc)
        btu_ftl_files_init(f->dev);
    if (rc)
        ftlstub_ftl_down(f, nullptr);
    return rc;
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
    /* "ftl mount POS basic": the basic start-up alone, the pools and the
     * erase thread left out (what flash kept, seen before anything moves). */
    const bool basic = n == 4 && !strcmp(w[1], "mount") && !strcmp(w[3], "basic");
    if (n != 3 && !basic && strcmp(w[1], "rebuild_slice"))
        return -EINVAL;
    if (!strcmp(w[1], "mount")) {
        if (f->dev)
            return -EBUSY;
        int rc = ftl_steps_mount(f->ctrl, zone, &f->dev, ftlstub_ftl_templates, zone);
        if (f->dev) {
            /* The unit errors the mount's reads met. */
            u32 errs = 0;
            for (auto &k : f->dev->err_stats)
                for (auto &c : k)
                    errs += c.load();
            ftlstub_result_add(" ioerrs %u", errs);
        }
        if (rc)
            return rc;
        rc = ftlstub_maps_up(f->dev);
        if (rc) {
            ftl_steps_unmount(f->dev);
            f->dev = nullptr;
            return rc;
        }
        qftl_register_force_commit_callback(f->dev, ftlstub_force_commit, f);
        u64 r[2], m[2];
        rmap_read_end_marker(f->dev, &r[0], &r[1]);
        meta_read_end_marker(f->dev, &m[0], &m[1]);
        ftlstub_result_add(" flags 0x%x rmap %llu %llu meta %llu %llu", f->dev->btu_state_flags,
                           (unsigned long long)r[0], (unsigned long long)r[1], (unsigned long long)m[0],
                           (unsigned long long)m[1]);
        return basic ? 0 : ftlstub_ftl_full(f);
    }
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
