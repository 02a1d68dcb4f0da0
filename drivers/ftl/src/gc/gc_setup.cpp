/* Set-up and teardown of an instance's GC state: every slot's nios and
 * buffers, the unit arrays and the victim sets are taken here once, so
 * that moving data never allocates. */
#include <algorithm>
#include <new>

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/core/pxm_bdev.h"
#include "ftl/src/alloc/btu_layout.h"
#include "ftl/src/core/btu_params.h"
#include "ftl/src/gc/btu_gc.h"
#include "ftl/src/gc/gc_retention.h"
#include "ftl/src/init/btu_init.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/rl/rate_limit.h"
#include "kplat/mem.h"
#include "ndm/early_io.h"
#include "ndm/iocheck.h"
#include "ndm/pci_map.h"
#include "ndm/wlc.h"
#include "ndm/zone_svc.h"

// Builds an instance's GC state in one call and takes it down again. btu_gc_init_ds publishes the
// state in the device first, because the builders and the teardown find it there, then takes rate
// limiters, slots, the DMA pool, victim sets, unit arrays and the register file in turn. A failure
// after the state exists runs the same gc_teardown that btu_gc_deinit_ds uses. That works at any
// stage because the state starts zeroed and the free helpers skip or accept null and clear what
// they freed.
static u32 flash_index(struct btu_device *dev, u32 type)
{
    // Types 1 and 3 share index 0, types 2 and 4 share index 1, and type 5 has index 2, so the
    // result stays below RET_GROUPS.
    switch (type) {
    case 1:
    case 3:
        return 0;
    case 2:
    case 4:
        return 1;
    case 5:
        return 2;
    default:
        // An unknown type is only logged; set-up goes on with index 0 instead of failing.
        PXM_ERR(dev->ctrl, "Got bad Flash Type %d", (int)type);
        return 0;
    }
}

static void *vmkp_zalloc(size_t sz)
{
    void *p = nemi_alloc_vmkp(sz);
    if (p)
        memset(p, 0, sz);
    return p;
}

// The size has to be the one the block was allocated with, which is why each set stores its three
// sizes next to the pointers. A null pointer is skipped, so a half-built set can be passed in.
static void vmkp_free(void **p, size_t sz)
{
    if (*p)
        nemi_free_vmkp(*p, sz);
    *p = nullptr;
}

// Allocates n zeroed elements, not n bytes, and returns false with a null pointer on failure. The
// old value of the pointer is overwritten, so it must not own anything yet.
template <typename T> static bool kz(T **p, size_t n)
{
    *p = (T *)kzalloc(n * sizeof(T), GFP_KERNEL);
    return *p != nullptr;
}

template <typename T> static void kf(T **p)
{
    kfree(*p);
    *p = nullptr;
}

// Every kind has one slot per pool: with 3 kinds and 8 pools there are 24 slots.
static u32 slots(const struct gc_state *g) { return GC_KINDS * g->pools; }

/* Read buffers, read and write nios of the slots built so far, and the DMA
 * pool. */
void free_io_desc(struct btu_device *dev)
{
    struct gc_state *g = gc_of(dev);
    // Has to give the size build_slot mapped. The cast comes before the multiplication, so the
    // product is formed in 64 bits.
    const u64 rsz = (u64)dev->wb_mult * dev->wb_size;
    for (u32 i = g->nslots_built; i-- > 0;) {
        // The arrays are tested as well as their entries, because the last covered slot may have
        // its buffer but lack one or both nios.
        if (g->wnio && g->wnio[i])
            ndm_put_early_io(g->wnio[i]);
        if (g->rnio && g->rnio[i])
            ndm_put_early_io(g->rnio[i]);
        if (g->rbuf && g->rbuf[i].cpuaddr)
            ndm_free_pci_unmap(dev->zone, rsz, &g->rbuf[i]);
        if (g->wnio)
            g->wnio[i] = nullptr;
        if (g->rnio)
            g->rnio[i] = nullptr;
    }
    // With the count at zero a second call finds no slot to release. The rbuf entries are not
    // cleared here, so this count alone keeps their buffers from being unmapped twice.
    g->nslots_built = 0;
    if (g->dma_pool_up)
        ndm_free_dppbuf_pool(dev->zone, GC_DMA_POOL_ID);
    g->dma_pool_up = 0;
    kf(&g->wnio);
    kf(&g->rnio);
}

static void free_units(struct gc_state *g)
{
    struct gc_units *u = &g->u;
    kf(&u->dst_pbn);
    kf(&u->src_ec);
    kf(&u->seq);
    kf(&u->l4ref);
    kf(&u->src_pbn);
    kf(&u->iou_tag);
    kf(&u->iou_unit);
    kf(&u->attr);
    kf(&u->carried);
    kf(&u->failed);
    kf(&u->ns);
    kf(&u->lbn);
}

static void free_sets(struct gc_state *g)
{
    for (auto &s : g->set) {
        vmkp_free((void **)&s.rmap_attr, s.rmap_attr_sz);
        vmkp_free((void **)&s.rmap_lbn, s.rmap_lbn_sz);
        vmkp_free((void **)&s.rmap_ns, s.rmap_ns_sz);
        kf(&s.lctx);
        kf(&s.pos);
        kf(&s.victim_ec);
        kf(&s.victim);
        kf(&s.rmap_status);
        kf(&s.rem_weight);
        kf(&s.pools);
    }
}

/* Everything set-up built, in reverse; safe on a partial set-up. */
static void gc_teardown(struct btu_device *dev)
{
    // The threads must be gone before this runs, since they work on the state freed here. The
    // limiter ids are tested for being above zero because zero means that none was taken.
    struct gc_state *g = gc_of(dev);
    gc_retention_teardown(g);
    cleanup_some_registers2(&g->reg_gc, 1);
    g->reg_gc.ctrl = nullptr;
    free_units(g);
    free_sets(g);
    // Must come before rbuf is freed, because the buffers are unmapped through the descriptors in
    // that array.
    free_io_desc(dev);
    kf(&g->rbuf);
    kf(&g->carry);
    if (g->usb_rl_id > 0)
        deinit_rate_limit(g->usb_rl_id);
    if (g->reg_rl_id > 0)
        deinit_rate_limit(g->reg_rl_id);
    g->usb_rl_id = g->reg_rl_id = 0;
    for (auto &io : g->io) {
        kf(&io.wwait);
        kf(&io.busy);
    }
    dev->reg_rl_id = dev->usb_rl_id = 0;
    dev->gc = nullptr;
    // The object was created as a btu_gc, so it is deleted through that type and not through the
    // gc_state pointer the rest of the code holds.
    delete static_cast<struct btu_gc *>(g);
}

// Gives slot i its read buffer, read nio and write nio. Nothing is undone here on an error; the
// caller's teardown releases whatever nslots_built covers.
static int build_slot(struct btu_device *dev, u32 i)
{
    struct gc_state *g = gc_of(dev);
    const u64 rsz = (u64)dev->wb_mult * dev->wb_size;
    int rc = ndm_alloc_pci_map(dev->zone, rsz, &g->rbuf[i]);
    if (rc) {
        PXM_ERR(dev->ctrl, "Could not get PCI memory %d\n", rc);
        return rc;
    }
    /* nslots_built covers a slot as soon as its buffer exists, so that a
     * later failure of the slot undoes the buffer. */
    g->nslots_built = i + 1;
    const u32 per_wb = btu_get_max_iobs_per_wb_write(dev);
    struct early_iorp rp = {};
    rp.op = NIO_OP_READ;
    // The same maximum as gc_read_iou_cap, and the two have to stay equal, since the sector path
    // sizes its work by that function. With data_fb_per_wb_mult 30, wb_mult 2 and per_wb 64 it is
    // max(90, 128) = 128, which at 8 sectors per block leaves room for 16 sector-mapped blocks.
    rp.num_iounits = (s32)std::max(3 * dev->d.data_fb_per_wb_mult, dev->wb_mult * per_wb);
    rp.num_bufs = rp.num_iounits;
    rp.priv_sz = (s32)sizeof(struct gc_io_ctx);
    rc = ndm_get_early_io(dev->zone, &rp, &g->rnio[i]);
    if (rc)
        return rc;
    struct nio *r = g->rnio[i];
    r->op = NIO_OP_READ;
    for (s32 k = 0; k < rp.num_iounits; k++) {
        // I/O unit k is tied to descriptor k. gc_usb_unit_ious relies on this pairing when it
        // lengthens a unit and its descriptor together to merge adjacent sectors.
        r->iou[k].iodesc = &r->iodesc[k];
        r->iou[k].flags |= GC_IOU_FLAG_BOUND;
    }
    struct gc_io_ctx *c = (struct gc_io_ctx *)r->priv;
    // The buffer's bus and CPU addresses travel in the nio's private area, whose size was
    // requested through priv_sz above.
    c->dma[0] = g->rbuf[i].dmaaddr;
    c->cpu[0] = (u64)(uintptr_t)g->rbuf[i].cpuaddr;
    c->dev = dev;

    // Cleared so that no read setting carries over into the write request.
    rp = {};
    /* Whole write buffers go as delayed writes with all three stages. */
    rp.op = NIO_OP_DW;
    // The write is a single I/O unit over many buffers, unlike the read, which has one buffer per
    // unit.
    rp.num_iounits = 1;
    rp.num_bufs = (s32)(per_wb * dev->wb_mult);
    rp.priv_sz = (s32)sizeof(struct gc_io_ctx);
    rc = ndm_get_early_io(dev->zone, &rp, &g->wnio[i]);
    if (rc)
        return rc;
    struct nio *w = g->wnio[i];
    w->op = NIO_OP_DW;
    w->cnt = 1;
    w->flags |= GC_WNIO_FLAGS;
    w->iou[0].iodesc = w->iodesc;
    w->iou[0].offset = GC_WNIO_UNFILLED_OFFSET;
    if (qftl_wl_caching_enabled(dev))
        w->wlc_type = WLC_CTX_GC_FTL;
    return 0;
}

// Sizes are stored before their allocations are checked, so free_sets can release a set that was
// only partly built.
static int build_sets(struct btu_device *dev)
{
    struct gc_state *g = gc_of(dev);
    const u32 P = g->pools, words = (u32)(g->bitmap_bytes / sizeof(unsigned long));
    // One reverse-map entry for each block of a segment in each pool. With 4096 blocks and 8 pools
    // that is 32768 entries, so the lbn array takes 262144 bytes and the other two 131072 each.
    const size_t ents = (size_t)dev->d.blks_per_seg * P;
    for (auto &s : g->set) {
        if (!kz(&s.pools, words) || !kz(&s.rem_weight, P) || !kz(&s.rmap_status, P) || !kz(&s.victim, P) ||
            !kz(&s.victim_ec, P) || !kz(&s.pos, P) || !kz(&s.lctx, P))
            return -ENOMEM;
        s.rmap_ns_sz = ents * sizeof(u32);
        s.rmap_lbn_sz = ents * sizeof(u64);
        s.rmap_attr_sz = ents * sizeof(u32);
        s.rmap_ns = (u32 *)vmkp_zalloc(s.rmap_ns_sz);
        s.rmap_lbn = (u64 *)vmkp_zalloc(s.rmap_lbn_sz);
        s.rmap_attr = (u32 *)vmkp_zalloc(s.rmap_attr_sz);
        if (!s.rmap_ns || !s.rmap_lbn || !s.rmap_attr)
            return -ENOMEM;
    }
    return 0;
}

static int build_units(struct gc_state *g)
{
    struct gc_units *u = &g->u;
    // Each kind has its own units, and each unit has room for one I/O unit per sector. The sector
    // path indexes these arrays by first * secs_per_blk plus the I/O unit number, so the factor
    // must stay the same in both places.
    const size_t n = (size_t)GC_KINDS * g->units, nio = n * g->secs_per_blk;
    if (!kz(&u->lbn, n) || !kz(&u->ns, n) || !kz(&u->failed, n) || !kz(&u->carried, n) || !kz(&u->attr, n) ||
        !kz(&u->iou_unit, nio) || !kz(&u->iou_tag, nio) || !kz(&u->src_pbn, n) || !kz(&u->l4ref, n) ||
        !kz(&u->seq, n) || !kz(&u->src_ec, n) || !kz(&u->dst_pbn, n))
        return -ENOMEM;
    // Zero is a possible block number, so an unused unit needs a marker of its own.
    // gc_usb_read_attrs takes a unit as empty when it has this marker and namespace 0, which the
    // zeroed allocation provides.
    for (size_t i = 0; i < n; i++)
        u->lbn[i] = GC_UNIT_EMPTY_LBN;
    return 0;
}

/* The idle-GC settings of the instance. */
static void idle_setup(struct btu_device *dev)
{
    struct gc_state *g = gc_of(dev);
    g->bdev = get_bdev_instance(dev->card_instance, dev->zone_idx);
    PXM_ASSERT(g->bdev);
    g->gc_mode = GC_MODE_NONE;
    g->monitor_frequency_sec = idle_gc_sample_freq_sec;
    // Reads back the free-slot count that btu_gc_init_ds set to the number of pools, so this has
    // to run before any slot is taken.
    g->num_io_slots_regular_gc = g->io[GC_KIND_REG].free_slots.load();
    // The division rounds down: 8 pools at a rate of 30 give 240 / 100 = 2 slots.
    g->num_io_slots_idle_gc = g->pools * idle_gc_rate / 100;
    g->max_read_allowed_bytes = idle_gc_max_read;
    g->max_write_allowed_bytes = idle_gc_max_write;
    g->max_vi_ratio_threshold = calc_add_ratio(idle_gc_max_vi_ratio, 1);
    g->max_rd_alwed_bytes_idle_gc = idle_gc_max_read_igc;
    g->max_wr_alwed_bytes_idle_gc = idle_gc_max_write_igc;
    // Without a superblock the reserved-segment count passed on is 0.
    const u64 ds = dev->sb ? btu_super_get_total_ds_rsrvd_segs_idlegc(dev, dev->sb) : 0;
    gc_idle_thresholds(g, dev->spare_rsrvd, dev->total_segs, dev->gc_spare_pct, (u32)ds);
    g->stop_vi_ratio = g->igc_blocks_moved = 0;
    g->successful_runs = g->completed_runs = g->user_interrupted_runs = g->idle_gc_total_samples = 0;
    g->avg_vi_ratio = 0;
}

int btu_gc_init_ds(struct btu_device *dev, u32 *reg_id, u32 *usb_id, const struct ndm_zone_params *zp)
{
    PXM_ASSERT(!dev->gc);
    struct btu_gc *bg = new (std::nothrow) btu_gc();
    if (!bg)
        return -ENOMEM;
    // Set before anything that can fail, because build_slot, build_sets and gc_teardown all fetch
    // the state through the device.
    dev->gc = bg;
    struct gc_state *g = bg;
    g->dev = dev;
    g->flash_idx = flash_index(dev, zp->flash_type);
    init_waitqueue_head(&g->gc_wq);
    init_waitqueue_head(&g->ret_wq);
    init_waitqueue_head(&g->io_wq);
    g->gc_user_io = 1;
    sema_init(&g->victim_sem, 1);
    g->pools = dev->num_dus;
    g->max_units = dev->d.data_fb_per_wb_mult;
    g->units = dev->d.fb_per_wb * g->pools * dev->wb_mult;
    g->secs_per_blk = dev->d.secs_per_blk;
    g->sos_limit = GC_SOS_CYCLE_LIMIT;
    // One free slot per pool for each kind, matching what slots() allocates.
    for (auto &io : g->io)
        io.free_slots = g->pools;
    for (auto &s : g->set)
        init_waitqueue_head(&s.wq);
    /* Whole words, so that the bit operations never run past the end. */
    g->bitmap_bytes = 8 * ((g->pools - 1) / 64 + 1);

    int rc = -ENOMEM;
    // The size is in bytes, hence the casts to u8, as kz multiplies by the element size. With 64
    // pools each bitmap takes 8 bytes, with 65 it takes 16.
    for (auto &io : g->io)
        if (!kz((u8 **)&io.busy, g->bitmap_bytes) || !kz((u8 **)&io.wwait, g->bitmap_bytes))
            goto fail;

    rc = init_rate_limit(1);
    // Only a positive value is a limiter id; zero counts as a failure just like a negative code.
    if (rc <= 0)
        goto fail_rl;
    g->reg_rl_id = rc;
    rc = init_rate_limit(1);
    if (rc <= 0)
        goto fail_rl;
    g->usb_rl_id = rc;
    /* Sector-segment collection wakes the regular producer. */
    rate_limit_set_remote(g->usb_rl_id, g->reg_rl_id);
    rate_limit_set_producer_wait(g->reg_rl_id, GC_PRODUCER_WAIT);
    rate_limit_set_producer_wait(g->usb_rl_id, GC_PRODUCER_WAIT);
    dev->reg_rl_id = g->reg_rl_id;
    dev->usb_rl_id = g->usb_rl_id;

    // rc still holds the second limiter's id, a positive number, and would be returned as the
    // error if an allocation below failed.
    rc = -ENOMEM;
    if (!kz(&g->carry, slots(g)) || !kz(&g->rbuf, slots(g)) || !kz(&g->rnio, slots(g)) || !kz(&g->wnio, slots(g)))
        goto fail;
    for (u32 i = 0; i < slots(g); i++) {
        rc = build_slot(dev, i);
        if (rc)
            goto fail;
    }
    {
        // One buffer per write buffer of each slot: 24 slots with wb_mult 2 need 48, plus the
        // extra ones for caching when it is enabled.
        s32 bufs = (s32)(slots(g) * dev->wb_mult);
        if (qftl_wl_caching_enabled(dev))
            bufs += (s32)ndm_get_num_bufs_for_wlc(dev->zone);
        rc = ndm_allocate_dppbuf_pool(dev->zone, "GC", bufs, GC_DMA_POOL_ID, 1);
        if (rc)
            goto fail;
        // Set only after the pool exists, so free_io_desc never frees a pool that was not
        // allocated.
        g->dma_pool_up = 1;
    }
    rc = build_sets(dev);
    if (!rc)
        rc = build_units(g);
    if (rc)
        goto fail;
    rc = init_reg_single2(0, &g->reg_gc, "gc", 0, VREG_READABLE | VREG_MULTIPART, dev->ctrl, dev);
    if (rc) {
        g->reg_gc.ctrl = nullptr;
        goto fail;
    }
    g->reg_gc.seq_show = ftl_gc_stats_show;
    rc = gc_retention_setup(g);
    if (rc)
        goto fail;
    // Comes last because it has no error to return, and it needs the slot counts from above.
    idle_setup(dev);
    *reg_id = (u32)g->reg_rl_id;
    *usb_id = (u32)g->usb_rl_id;
    return 0;

fail_rl:
    // Zero would look like success to the caller, so it becomes an error code before the common
    // teardown.
    if (rc == 0)
        rc = -ENOMEM;
fail:
    gc_teardown(dev);
    return rc;
}

void btu_gc_deinit_ds(struct btu_device *dev)
{
    // A failed set-up has already cleared the device's pointer, so calling this afterwards does
    // nothing.
    struct gc_state *g = gc_of(dev);
    if (!g)
        return;
    // btu_gc_deinit_thread has to run first; it stops both threads and clears these pointers.
    PXM_ASSERT(!g->gc_thread && !g->ret_thread);
    gc_teardown(dev);
}

u32 ftl_get_reg_rl_wait_count(struct btu_device *) { return 0; }
