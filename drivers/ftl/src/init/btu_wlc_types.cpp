/* The word-line context types of flash type 5: one per kind of write the
 * FTL issues, each with the filler its segment's reader recognises and
 * skips, so that the scheduler may stabilise an open word line without
 * corrupting what it lies in. */
#include "ftl/src/init/btu_init.h"

#include "ftl/src/core/btu_ns.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/rmap/qtree_flash.h"
#include "ftl/src/seg/btu_seg.h"
#include "ftl/src/super/btu_super.h"
#include "ftl/src/usbseg/btu_usbseg.h"
#include "kplat/mem.h"
#include "ndm/wlc.h"

/* The owners' fillers under the table's one signature. */
static void fill_usb(struct btu_device *dev, void *buf, u32 len, u32 whole)
{
    wl_ctx_fill_template_usb(dev, (u8 *)buf, len, whole);
}
static void fill_mtlog(struct btu_device *dev, void *buf, u32 len, u32) { wl_ctx_fill_template_mtlog(dev, buf, len); }
static void fill_rmap_l0(struct btu_device *dev, void *buf, u32 len, u32) { wl_ctx_fill_template_rmap_l0(dev, buf, len); }
static void fill_rmap_l1(struct btu_device *dev, void *buf, u32 len, u32) { wl_ctx_fill_template_rmap_l1(dev, buf, len); }
static void fill_segh(struct btu_device *dev, void *buf, u32 len, u32) { wl_ctx_fill_template_segh(dev, buf, len); }
static void fill_super(struct btu_device *dev, void *buf, u32, u32) { wl_ctx_fill_template_super(dev, buf); }

/* Flag word 3 of RAID-copy types: 1 when the zone gave two copies. */
#define RC 2

static const struct {
    wl_ctx_fill_fn fill;
    u8 scanner, cache_rt, erase, dp;
} wlc_rows[BTU_WLC_TYPES] = {
    {wl_ctx_fill_template_data, 0, 1, 0, RC},   /* data write blocks */
    {fill_usb, 1, 1, 0, RC},                    /* sector segments */
    {wl_ctx_fill_template_gc, 0, 1, 0, RC},     /* GC write blocks */
    {fill_mtlog, 1, 0, 0, 0},                   /* metadata log */
    {fill_rmap_l0, 0, 1, 0, 0},                 /* reverse-map L0 nodes */
    {fill_rmap_l1, 1, 0, 0, 0},                 /* reverse-map L1 records */
    {fill_segh, 1, 0, 0, 0},                    /* segment headers */
    {fill_super, 1, 0, 0, 0},                   /* superblock */
    {nullptr, 1, 0, 0, 0},                      /* log in sector segments */
    {wl_ctx_fill_template_ns, 1, 0, 0, 0},      /* namespaces */
    {fill_usb, 0, 0, 1, 1},                     /* sector segments, erase */
    {fill_segh, 0, 0, 1, 0},                    /* segment headers, erase */
    {fill_super, 0, 0, 1, 0},                   /* superblock, erase */
};

int wl_context_types_init(struct btu_device *dev)
{
    struct btu_wlc_type_ent *t = (struct btu_wlc_type_ent *)kzalloc(sizeof(*t) * BTU_WLC_TYPES, GFP_KERNEL);
    if (!t)
        return -ENOMEM;
    struct wl_ctx_type *recs = nullptr;
    const int rc = ndm_alloc_wl_ctx_types(dev->zone, &recs, BTU_WLC_TYPES);
    if (rc) {
        kfree(t);
        return rc;
    }
    const u32 copies2 = dev->planes > 1 ? 1 : 0;
    for (u32 i = 0; i < BTU_WLC_TYPES; i++) {
        struct wl_ctx_type *r = &recs[i];
        r->id = i;
        r->scanner = wlc_rows[i].scanner;
        r->cache_rt = wlc_rows[i].cache_rt;
        r->erase = wlc_rows[i].erase;
        r->dp = wlc_rows[i].dp == RC ? copies2 : wlc_rows[i].dp;
        t[i].type = r;
        t[i].fill = wlc_rows[i].fill;
    }
    dev->wlc_types = t;
    return 0;
}

void wlc_ctx_template_init(struct btu_device *dev, u32 id)
{
    if (!dev->wlc_types || id >= BTU_WLC_TYPES)
        return;
    const struct btu_wlc_type_ent *e = &dev->wlc_types[id];
    void *buf = e->type->template_buf;
    const u32 len = (u32)e->type->template_size;
    if (id == WLC_CTX_MTLOG_USB) {
        /* The log's records over the whole buffer, the sector records of
         * the write block's end over them. */
        fill_mtlog(dev, buf, len, 1);
        fill_usb(dev, buf, len, 0);
        return;
    }
    e->fill(dev, buf, len, 1);
}

int wl_context_types_up(struct btu_device *dev, bool *ctx)
{
    int rc = wl_context_types_init(dev);
    if (rc)
        return rc;
    rc = ndm_alloc_wl_ctx(dev->zone);
    if (rc)
        return rc;
    *ctx = true;
    wlc_ctx_template_init(dev, WLC_CTX_SB);
    return 0;
}

void wl_context_types_deinit(struct btu_device *dev)
{
    if (!dev->wlc_types)
        return;
    ndm_free_wl_ctx_types(dev->zone);
    kfree(dev->wlc_types);
    dev->wlc_types = nullptr;
}

int wl_context_fixup_targets_init(struct btu_device *dev)
{
    struct btu_wlfix_info *w = (struct btu_wlfix_info *)kzalloc(sizeof(*w), GFP_KERNEL);
    if (!w)
        return -ENOMEM;
    w->t = (struct btu_wlfix_target(*)[2][3])kzalloc(sizeof(*w->t) * dev->num_dus, GFP_KERNEL);
    if (!w->t) {
        kfree(w);
        return -ENOMEM;
    }
    dev->wlfix = w;
    return 0;
}

void wl_context_fixup_targets_deinit(struct btu_device *dev)
{
    if (!dev->wlfix)
        return;
    kfree(dev->wlfix->t);
    kfree(dev->wlfix);
    dev->wlfix = nullptr;
}
