/* The start-up scan of sector segments: the offset table, the buffers and
 * the request, the passes over the pools, and the scan's register file. */
#define BTU_SRC "drivers/ftl/btu_usbseg"
#include <cstring>

#include "ftl/src/core/btu_assert.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/usbseg/btu_usbseg.h"
#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/mem.h"
#include "kplat/seq.h"
#include "ndm/early_io.h"
#include "ndm/ndm_api.h"

int usb_scan_factor = 0;

#define USB_IO_FLAGS 0x1Au
#define USB_IO_REBUILD 0x4u
#define USB_IO_DIRTY_WLC 0x8000u

// The reserved bit wins: a segment carrying both bits is left out of the scan.
static bool is_usb_seg(const struct btu_segh *s)
{
    return !(s->sf_seg_type & SEG_TYPE_RESERVED) && (s->sf_seg_type & SEG_TYPE_USB);
}

static int show_usb_scan_stats(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct btu_device *dev = (struct btu_device *)r->priv;
    const struct usb_scan_state *u = dev->usb;
    const u32 i = (u32)*pos;
    if (!i) {
        const struct usb_scan_stats *t = &u->st;
        seq_printf(s, "Total segments to scan  : %u\n", t->total);
        seq_printf(s, "Num segments scanned\t: %u\n", t->scanned);
        seq_printf(s, "Num valid sectors\t: %u\n", t->valid);
        seq_printf(s, "Num crc failed\t\t: %u\n", t->crc_failed);
        seq_printf(s, "Num base pbn failed\t: %u\n", t->base_pbn_failed);
        seq_printf(s, "Num ec check failed\t: %u\n", t->ec_failed);
        seq_printf(s, "Num seq check failed\t: %u\n", t->seq_failed);
        seq_printf(s, "Num wb check failed\t: %u\n", t->wb_failed);
        seq_printf(s, "Num ns check failed\t: %u\n", t->ns_failed);
        seq_printf(s, "Num wb skipped erased\t: %u\n", t->wb_erased);
        seq_printf(s, "Num wb skipped perased\t: %u\n", t->wb_perased);
        seq_printf(s, "         sectors per WB : %u\n", u->g.usbs);
        seq_printf(s, "          num meta rows : %u\n", u->g.meta_rows);
        seq_printf(s, "start meta offset in wb : %u\n", u->g.meta_start);
    }
    // Mirrored entries follow the first usbs ones: with usbs = 60, row 5 pairs entry 5 with entry
    // 65. The counters above precede row 0 only.
    seq_printf(s, "%u %u %u\n", i, u->offsets[i], u->g.mirrored ? u->offsets[u->g.usbs + i] : 0);
    return 0;
}

// Serves both btu_usb_deinit_scan and a failed scan; clearing dev->usb makes a second call do
// nothing. The file is unregistered first, because its show function reads the table and the
// counters.
static void free_state(struct btu_device *dev)
{
    struct usb_scan_state *u = dev->usb;
    if (!u)
        return;
    if (u->reg.ctrl)
        cleanup_some_registers2(&u->reg, 1);
    kfree(u->offsets);
    kfree(u);
    dev->usb = nullptr;
}

// Works on a half-built context: x was zeroed at allocation, so what scan_setup did not reach is
// null and is skipped. x itself stays with the caller.
static void free_ctx(struct usb_scan_ctx *x)
{
    if (x->nio)
        ndm_put_early_io(x->nio);
    if (x->subbi)
        ndm_put_early_io(x->subbi);
    if (x->abuf)
        nemi_free_vmkp(x->abuf, x->abuf_size);
    if (x->seq_arr)
        nemi_free_vmkp(x->seq_arr, x->seq_size);
    if (x->rbuf)
        nemi_free_vmkp(x->rbuf, x->rbuf_size);
    kfree(x->ents);
}

/* The table, the buffers and the request. 0 or -12 (or the request's error). */
static int scan_setup(struct btu_device *dev, struct usb_scan_ctx *x)
{
    struct usb_scan_state *u = (struct usb_scan_state *)kzalloc(sizeof(*u), GFP_KERNEL);
    if (!u)
        return -ENOMEM;
    // Hung on the device at once, so that free_state can undo a set-up that fails further down;
    // the returns below release nothing themselves.
    dev->usb = u;
    usb_geom_of(dev, &u->g);
    x->g = u->g;
    u->nentries = u->g.payload / dev->sec_size;
    // The table must hold the main entries and, if mirrored, a second set: usbs = 60 then needs
    // 120.
    BTU_ASSERT(u->g.usbs * (1 + u->g.mirrored) <= u->nentries);
    u->offsets = (u32 *)kcalloc(u->nentries, sizeof(u32), GFP_KERNEL);
    if (!u->offsets)
        return -ENOMEM;
    setup_meta_lookup_table(dev, &u->g, u->offsets);

    x->dev = dev;
    // A factor of 0 means one segment per batch; otherwise 256 DUs with factor 4 give 64. A factor
    // above num_dus divides to 0 and is raised to 1.
    x->batch = usb_scan_factor ? dev->num_dus / (u32)usb_scan_factor : 1;
    if (!x->batch)
        x->batch = 1;
    x->rbuf_size = (u64)x->batch * u->g.meta_rows * u->g.row_size;
    x->rbuf = (u8 *)nemi_alloc_vmkp(x->rbuf_size);
    x->ents = (struct usb_batch_ent *)kcalloc(x->batch, sizeof(*x->ents), GFP_KERNEL);
    x->seq_arr = alloc_seq_arr(dev, &x->seq_size);
    // A seq_size of 0 means no array is needed, so a null seq_arr is an error only together with a
    // size.
    if (!x->rbuf || !x->ents || (x->seq_size && !x->seq_arr))
        return -ENOMEM;
    if (x->seq_arr)
        memset(x->seq_arr, 0, x->seq_size);

    struct early_iorp rp = {};
    rp.op = NIO_OP_READ;
    // One unit and one buffer per metadata row of each segment in the batch, matching the size of
    // rbuf.
    rp.num_iounits = (s32)(x->batch * u->g.meta_rows);
    rp.num_bufs = rp.num_iounits;
    int rc = ndm_get_early_io(dev->zone, &rp, &x->nio);
    if (rc)
        return rc;
    if ((dev->cap_alt & 1) && dev->alt) {
        struct early_iorp sp = {NIO_OP_SUB_BI_READ, (s32)u->g.meta_rows, (s32)u->g.meta_rows, 0, 0};
        rc = ndm_get_early_io(dev->zone, &sp, &x->subbi);
        if (rc)
            return rc;
        // Sized without the batch factor: the second request covers meta_rows rows, not a whole
        // batch.
        x->abuf_size = (u64)u->g.meta_rows * u->g.row_size;
        x->abuf = (u8 *)nemi_alloc_vmkp(x->abuf_size);
        if (!x->abuf)
            return -ENOMEM;
    }
    x->nio_flags = USB_IO_FLAGS | ((dev->btu_state_flags & BTU_ST_REBUILD) ? USB_IO_REBUILD : 0);
    if (qftl_wl_caching_enabled(dev) && (dev->btu_state_flags & BTU_ST_DIRTY))
        x->nio_flags |= USB_IO_DIRTY_WLC;
    // Registered last, when the table it prints is filled.
    return btu_reg_file(dev, &u->reg, "usb_scan_stats", 0x101, u->g.usbs, show_usb_scan_stats, dev);
}

// Each pass takes at most one unpicked segment from each run of spp segments, until the batch is
// full, and scans them together. With spp = 4, two runs, a batch of 2 and sector segments 1, 3 and
// 4, the passes take 1 and 4, then 3, then nothing, which ends the loop.
static int scan_passes(struct btu_device *dev, struct usb_scan_ctx *x)
{
    const u32 spp = (u32)(dev->du_size / dev->seg_size);
    const bool flagged = qftl_wl_caching_enabled(dev) && (dev->btu_state_flags & BTU_ST_DIRTY);
    for (;;) {
        u32 picked = 0;
        for (u32 p = 0; p < dev->num_dus && picked < x->batch; p++) {
            for (u32 sn = p * spp; sn < (p + 1) * spp && sn < dev->total_segs; sn++) {
                struct btu_segh *s = &dev->segh.segs[sn];
                if (!is_usb_seg(s) || (s->state & SEG_ST_USB_PICKED))
                    continue;
                // The mark moves the next pass on to a following segment; without it the loop
                // would pick the same one again and not end.
                __atomic_or_fetch(&s->state, SEG_ST_USB_PICKED, __ATOMIC_RELAXED);
                PXM_INFO(dev->ctrl, "found usbseg %u\n", sn);
                struct usb_batch_ent *e = &x->ents[picked++];
                e->seg = s;
                e->wb = 0;
                e->flag = flagged;
                break;
            }
        }
        if (!picked)
            return 0;
        dev->usb->st.scanned += picked;
        const int rc = do_usb_segment_scan(dev, x, picked);
        if (rc)
            return rc;
    }
}

int btu_usb_init_scan(struct btu_device *dev)
{
    struct usb_scan_ctx *x = (struct usb_scan_ctx *)kzalloc(sizeof(*x), GFP_KERNEL);
    if (!x)
        return -ENOMEM;
    int rc = scan_setup(dev, x);
    if (!rc) {
        for (u32 i = 0; i < dev->total_segs; i++)
            dev->usb->st.total += is_usb_seg(&dev->segh.segs[i]);
        PXM_INFO(dev->ctrl, "usb scan: scanning max segment %u scan factor %d \n", dev->usb->st.total,
                 usb_scan_factor);
        rc = scan_passes(dev, x);
        PXM_INFO(dev->ctrl, "usb scan done ret %d\n", rc);
    }
    // Runs after a failure too, so no sector segment keeps the scan's marks. Only a scan without
    // error must have picked each of them, hence rc in the assertion.
    for (u32 i = 0; i < dev->total_segs; i++) {
        struct btu_segh *s = &dev->segh.segs[i];
        if (!is_usb_seg(s))
            continue;
        BTU_ASSERT(rc || (s->state & SEG_ST_USB_PICKED));
        __atomic_and_fetch(&s->state, ~(SEG_ST_USB_PICKED | SEG_ST_USB_TMPL), __ATOMIC_RELAXED);
    }
    free_ctx(x);
    kfree(x);
    // After success dev->usb stays for the statistics file until btu_usb_deinit_scan frees it.
    if (rc)
        free_state(dev);
    return rc;
}

void btu_usb_deinit_scan(struct btu_device *dev) { free_state(dev); }
