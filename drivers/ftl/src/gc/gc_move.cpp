/* GC data movement. The slots' nios and
 * buffers were taken at set-up; completions run in the scheduler's
 * completion context and touch only the slot counters and bitmaps. */
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/attr/raid_parity.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/alloc/btu_layout.h"
#include "ftl/src/badsch/btu_badsch.h"
#include "ftl/src/core/btu_raid_ops.h"
#include "ftl/src/core/btu_wg.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/gc/gc_move.h"
#include "ftl/src/gc/gc_usb.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/rl/rate_limit.h"
#include "ndm/iocheck.h"
#include "ndm/ndm_dmaaddr.h"
#include "ndm/submit.h"
#include "ndm/wlc.h"

#define GC_MT_KIND 2
#define GC_WR_NIO_FLAGS 0x240u
#define GC_WR_IOU_FLAGS 0xb8u

u32 gc_take_bit(unsigned long *map, u32 n)
{
    for (u32 b = 0; b < n; b++) {
        const unsigned long m = 1ul << (b % 64);
        if (!(__atomic_fetch_or(&map[b / 64], m, __ATOMIC_ACQ_REL) & m))
            return b;
    }
    return n;
}

void gc_clear_bit(unsigned long *map, u32 b) { __atomic_and_fetch(&map[b / 64], ~(1ul << (b % 64)), __ATOMIC_ACQ_REL); }
static void set_bit_(unsigned long *map, u32 b) { __atomic_or_fetch(&map[b / 64], 1ul << (b % 64), __ATOMIC_ACQ_REL); }

static u32 slots_of(struct gc_state *g, u32 kind)
{
    if (kind == GC_KIND_RET && max_retention_dus > 0 && (u32)max_retention_dus <= g->pools)
        return (u32)max_retention_dus;
    return g->pools;
}

void setup_iostate_for_start(struct btu_device *dev, u32 kind)
{
    struct gc_state *g = gc_of(dev);
    struct gc_iostate *io = &g->io[kind];
    const u32 n = slots_of(g, kind);
    for (u32 b = 0; b < n; b++) {
        gc_clear_bit(io->busy, b);
        set_bit_(io->wwait, b);
    }
    io->free_slots = n;
    io->rdone = 0;
}

static void empty_unit(struct gc_state *g, u32 x)
{
    g->u.lbn[x] = GC_UNIT_EMPTY_LBN;
    g->u.ns[x] = 0;
    g->u.failed[x] = 0;
    g->u.carried[x] = 0;
}

static bool unit_used(const struct gc_state *g, u32 x) { return !(g->u.lbn[x] == GC_UNIT_EMPTY_LBN && !g->u.ns[x]); }

/* Gathered since the slot's last write: carried units were read before
 * and wait in the slot's buffer. */
static bool unit_new(const struct gc_state *g, u32 x) { return unit_used(g, x) && !g->u.carried[x]; }

void gc_drop_carried(struct gc_state *g, u32 kind, u32 slot)
{
    const u32 x = kind * g->pools + slot, first = x * g->max_units;
    for (u32 at = first; at < first + g->max_units && g->carry[x]; at++)
        if (unit_used(g, at) && g->u.carried[at]) {
            empty_unit(g, at);
            g->carry[x]--;
        }
    PXM_ASSERT(!g->carry[x]);
}

void wait_for_all_ios(struct btu_device *dev, u32 kind)
{
    struct gc_state *g = gc_of(dev);
    wait_event(g->io_wq, g->io[kind].read_fired.load() == 0);
    wait_event(g->io_wq, g->io[kind].write_fired.load() == 0);
}

u32 gc_queue_carried(struct gc_state *g, u32 kind, u32 nslots)
{
    struct gc_iostate *io = &g->io[kind];
    u32 queued = 0;
    for (u32 s = 0; s < nslots; s++) {
        const u32 x = kind * g->pools + s;
        const unsigned long m = 1ul << (s % 64);
        if (!g->carry[x] || (__atomic_fetch_or(&io->busy[s / 64], m, __ATOMIC_ACQ_REL) & m))
            continue;
        io->free_slots.fetch_sub(1);
        struct gc_io_ctx *c = (struct gc_io_ctx *)g->wnio[x]->priv;
        memset(c, 0, sizeof(*c));
        c->dev = g->dev;
        c->slot = s;
        c->first_unit = x * g->max_units;
        c->kind = kind;
        gc_clear_bit(io->wwait, s);
        io->rdone.fetch_add(1);
        queued++;
    }
    return queued;
}

void gc_relocate_done(struct btu_device *dev, u32 kind, u32 count, u32 slot, u32 first, u32 first_dst, int status,
                      u32 allocated)
{
    struct gc_state *g = gc_of(dev);
    PXM_ASSERT(kind < GC_KINDS);
    if (!status) {
        if (kind == GC_KIND_REG) {
            rate_limit_add_credit(g->reg_rl_id, (s64)count * g->secs_per_blk);
            g->ctr[GCC_BLOCKS_MOVED] += count;
            if (g->gc_mode.load() == GC_MODE_IDLE)
                g->igc_blocks_moved += count;
        } else if (kind == GC_KIND_USB) {
            rate_limit_add_credit(g->usb_rl_id, count);
            g->ctr[GCC_USB_SECTS_MOVED] += count * g->secs_per_blk;
        } else {
            g->ctr[GCC_RBLOCKS_MOVED] += count;
        }
        if (!allocated)
            for (u32 x = first, n = 0; x < first + g->max_units && n < count; x++)
                if (unit_new(g, x)) {
                    empty_unit(g, x);
                    n++;
                }
    } else {
        if (allocated && count) {
            PXM_ASSERT(first_dst);
            qftl_btu_put_blocks(dev, count, first_dst);
        }
        for (u32 x = first, n = 0; x < first + g->max_units && n < count; x++)
            if (unit_new(g, x)) {
                if (kind == GC_KIND_USB && gc_usb_unit_back(g, kind, x, false))
                    g->ctr[GCC_L4_DROP]++;
                empty_unit(g, x);
                n++;
            }
    }
    struct gc_iostate *io = &g->io[kind];
    gc_clear_bit(io->busy, slot);
    io->free_slots.fetch_add(1);
    io->write_fired.fetch_sub(1);
    wake_up(&g->io_wq);
}

u32 gc_parity_blocks(struct btu_device *dev) { return dev->rb_size * dev->raid_rows / dev->blk_size; }

static u32 slot_index(struct gc_state *g, u32 kind, u32 slot) { return kind * g->pools + slot; }

int gc_submit_read(struct btu_device *dev, u32 first, u32 slot, u32 count, u32 kind)
{
    struct gc_state *g = gc_of(dev);
    PXM_ASSERT(count <= g->max_units);
    const u32 x = slot_index(g, kind, slot);
    struct nio *nio = g->rnio[x];
    struct dmadesc *buf = &g->rbuf[x];
    u32 iou = 0, iod = 0, units = 0, skipped = 0;
    const u32 max_iou = gc_read_iou_cap(dev);
    for (u32 i = 0, at = first; i < count && at < first + g->max_units; at++) {
        if (!unit_new(g, at))
            continue;
        g->u.failed[at] = 0;
        const u32 src = g->u.src_pbn[at];
        if (gc_is_l4_ref(src)) {
            if (gc_usb_unit_ious(dev, kind, nio, buf, first, at, &iou, max_iou)) {
                units++;
            } else {
                empty_unit(g, at);
                skipped++;
            }
            iod = iou;
            i++;
            continue;
        }
        struct btu_layout_object *o = btu_layout_get_object(dev, src);
        struct layout_offsets d = {};
        u32 pf = 0;
        o->get_offsets(dev, src, &d, nullptr, &pf);
        if (o->type == BTU_LAYOUT_BBR)
            g->ctr[GCC_BBR_PBN_READ]++;
        u32 done = 0;
        for (u32 k = 0; k < d.count; k++) {
            PXM_ASSERT(iou < max_iou);
            struct iounit *u = &nio->iou[iou];
            btu_layout_reset_iou(u, &nio->iodesc[iod]);
            u->offset = d.offset[k];
            u->len = (s32)d.len[k];
            u->flags |= GC_IOU_FLAG_BOUND;
            struct iodesc *dd = &nio->iodesc[iod];
            dd->addr = buf->dmaaddr + (u64)(at - first) * dev->blk_size + done;
            dd->len = (s32)d.len[k];
            dd->dmadesc_id = 0;
            g->u.iou_unit[(size_t)first * g->secs_per_blk + iou] = (u16)(at - first);
            done += d.len[k];
            iou++;
            iod++;
        }
        units++;
        i++;
    }
    struct gc_io_ctx *c = (struct gc_io_ctx *)nio->priv;
    c->dev = dev;
    c->slot = slot;
    c->first_unit = first;
    c->kind = kind;
    c->count = count - skipped;
    if (!iou && c->count) {
        /* Only blocks of zero-filled sectors: nothing to read, and the
         * write frees their map sectors. */
        memcpy(g->wnio[x]->priv, c, sizeof(*c));
        gc_clear_bit(g->io[kind].wwait, slot);
        g->io[kind].rdone.fetch_add(1);
        g->io[kind].read_fired.fetch_sub(1);
        wake_up(&g->io_wq);
        return 0;
    }
    if (!iou) {
        if (skipped)
            PXM_INFO(dev->ctrl, "GC Found ref count on L4 nodes during read, Ref count %u, count %u\n", skipped, count);
        g->ctr[GCC_NO_VALID]++;
        g->io[kind].read_fired.fetch_sub(1);
        g->io[kind].write_fired.fetch_add(1);
        gc_relocate_done(dev, kind, 0, slot, first, 0, 0, 0);
        return 0;
    }
    nio->op = NIO_OP_READ;
    nio->cnt = (s32)iou;
    nio->dmadesc[0] = buf;
    nio->end_io = gc_read_done;
    nio->early_end_io = nullptr;
    nio->status = 0;
    if (qftl_wl_caching_enabled(dev))
        nio->wlc_type = WLC_CTX_GC_FTL;
    memcpy(g->wnio[x]->priv, c, sizeof(*c));
    return ndm_submit_io(nio, 1);
}

void gc_read_done(struct nio *nio, int status)
{
    struct gc_io_ctx *c = (struct gc_io_ctx *)nio->priv;
    struct btu_device *dev = c->dev;
    struct gc_state *g = gc_of(dev);
    struct gc_iostate *io = &g->io[c->kind];
    btu_scan_nio_and_update_err_stats(dev, nio, 0);
    if (status) {
        /* Any failed piece fails the whole read: its units stay where they
         * are, valid, and the handler gets the failing blocks. */
        for (s32 i = 0; i < nio->cnt; i++)
            if (nio->iou[i].p0_status || nio->iou[i].p1_status) {
                const u32 pbn = (u32)(nio->iou[i].offset >> dev->d.blk_log2);
                PXM_WARN(dev->ctrl, "%s READ ERROR: Offset %llu, Segment %d, Erase Count %d, ret %d\n", "GC",
                         (unsigned long long)nio->iou[i].offset, (int)(pbn / dev->d.blks_per_seg),
                         (int)qftl_btu_get_ec(dev, pbn), status);
                qftl_add_badblock_work_relocate(dev, pbn, nio->op, nio->iou[i].p0_status & 0xF, 0, 0);
            }
        g->gc_read_error = 1;
        io->read_fired.fetch_sub(1);
        io->write_fired.fetch_add(1);
        gc_relocate_done(dev, c->kind, c->count, c->slot, c->first_unit, 0, status, 0);
        return;
    }
    gc_usb_read_attrs(dev, c->first_unit, c->count, (const u8 *)g->rbuf[slot_index(g, c->kind, c->slot)].cpuaddr);
    gc_clear_bit(io->wwait, c->slot);
    io->rdone.fetch_add(1);
    io->read_fired.fetch_sub(1);
    wake_up(&g->io_wq);
}

/* Which slot's read is done: its write-wait bit is clear. */
int gc_submit_write(struct btu_device *dev, u32 slot, u32 first, u32 kind)
{
    struct gc_state *g = gc_of(dev);
    const u32 x = slot_index(g, kind, slot);
    struct nio *w = g->wnio[x];
    struct gc_io_ctx *c = (struct gc_io_ctx *)w->priv;
    const u32 n = c->count, carry = g->carry[x], P = dev->wb_mult, D = dev->d.data_fb_per_wb;
    const u32 bpw = dev->d.fb_per_wb, stride = dev->d.blks_per_eb, parity = gc_parity_blocks(dev);
    if (kind == GC_KIND_RET)
        rate_limit_get_credit(g->reg_rl_id, (u64)P * dev->d.data_bytes_per_wb / dev->sec_size);
    const u32 gc_maps = qftl_data_gc_map_enabled(dev) ? 1 : 0;
    const u32 raid_part = parity ? P : 0;
    int rc = btu_mtlog_reserve_entries(dev, n + carry + gc_maps + raid_part, GC_MT_KIND);
    if (rc) {
        gc_drop_carried(g, kind, slot);
        return rc;
    }
    g->ctr[GCC_METALOG_CREDITS] += n + carry + raid_part;
    struct btu_used_dus used = {};
    u32 pbn = 0, forced = 0, aflags = 0, deact = 0, gc_used = 0;
    rc = qftl_btu_alloc_blocks(dev, P * bpw, &pbn, &used, ASEG_KIND_GC, ALLOC_WTYPE_GC, 0, &forced, &aflags, &deact,
                               gc_maps ? &gc_used : nullptr, GC_MT_KIND);
    if (rc) {
        btu_mtlog_return_entries(dev, n + carry + gc_maps + raid_part);
        g->ctr[GCC_METALOG_CREDITS] -= n + carry + raid_part;
        gc_drop_carried(g, kind, slot);
        return rc;
    }
    PXM_ASSERT(gc_used <= 1);
    const u32 nwbs = (aflags & 2) ? 1 : P;
    bool bbr_wb[2] = {false, false};
    u32 nbbr = 0;
    for (u32 wb = 0; wb < nwbs; wb++)
        if (btu_layout_get_object(dev, pbn + wb * stride)->type == BTU_LAYOUT_BBR) {
            bbr_wb[wb] = true;
            nbbr++;
        }
    struct dppbuf_desc *bufs[2] = {nullptr, nullptr};
    rc = ndm_get_multiple_dma_buffer(dev->zone, bufs, GC_DMA_POOL_ID, (s32)nwbs);
    if (rc)
        PXM_ERR(dev->ctrl, "Could not allocate DMABUF for pool id 0x%x\n", GC_DMA_POOL_ID);
    PXM_ASSERT(!rc);
    const u8 *rd = (const u8 *)g->rbuf[x].cpuaddr;
    /* The slot's units in the order they are placed: carried ones first,
     * then those this read brought. */
    u32 at = first;
    bool old = carry != 0;
    auto next = [&]() -> bool {
        for (;;) {
            while (at < first + g->max_units && !(unit_used(g, at) && g->u.carried[at] == (old ? 1 : 0)))
                at++;
            if (at < first + g->max_units)
                return true;
            if (!old)
                return false;
            old = false;
            at = first;
        }
    };
    u32 placed = 0, skipped = 0, left = 0, iod = 0;
    struct iounit *u = &w->iou[0];
    u->offset = (u64)pbn << dev->d.blk_log2;
    u->len = 0;
    u->iodesc = w->iodesc;
    u->p0_status = u->p1_status = 0;
    u->skip_slice_mask[0] = u->skip_slice_mask[1] = 0;
    /* A replacement write buffer goes as one plain write over the planes:
     * the scheduler completes no write-through delayed write whose planes
     * skip columns. */
    if (nbbr)
        u->flags = IOU_FLAG_PCI_MAPPED | (nwbs == 2 ? IOU_FLAG_DOUBLE_PLANE : 0);
    else
        u->flags = GC_WR_IOU_FLAGS | (nwbs == 2 ? IOU_FLAG_DOUBLE_PLANE : 0);
    u8 chosen[64];
    s64 keys[64];
    PXM_ASSERT(g->max_units <= 64);
    for (s64 &k : keys)
        k = -2;
    for (u32 wb = 0; wb < nwbs; wb++) {
        u8 *cpu = (u8 *)bufs[wb]->d.cpuaddr;
        const u32 wb_pbn = pbn + wb * stride;
        w->dmadesc[wb] = &bufs[wb]->d;
        if (bbr_wb[wb]) {
            /* The blocks around the bad column, each with its parity; the
             * chosen ones take the write buffer's blocks in slot order. */
            const u32 usable = bpw - qftl_get_unusable_fb_in_wb(dev, wb_pbn, 0);
            memset(cpu, 0, dev->wb_size - dev->meta_size);
            memset(chosen, 0, sizeof(chosen));
            u32 k = 0;
            for (; k < usable && next(); k++, at++) {
                chosen[at - first] = 1;
                g->u.carried[at] = 2;
            }
            u32 src_idx = 0;
            const u32 bytes = btu_fill_dma_desc_per_iou(dev, cpu, (u8)wb, k, wb_pbn, (void *)(uintptr_t)rd,
                                                        &g->u.dst_pbn[first], chosen, keys, w, &src_idx, &iod, iod);
            PXM_ASSERT(bytes <= btu_get_bbr_data_size(dev));
            u->flags |= IOU_FLAG_SKIP_SLICE;
            u->skip_slice_mask[wb] = (u8)qftl_get_bad_metaslice_mask(dev, wb_pbn);
            u->len += (s32)btu_get_bbr_data_size(dev);
            placed += k;
            g->ctr[GCC_BBR_WBS]++;
            continue;
        }
        /* The buffer holds the write buffer's data and parity, not its
         * reserved blocks. */
        memset(cpu, 0, (size_t)(D + parity) * dev->blk_size);
        for (u32 k = 0; k < D && next(); k++, at++) {
            memcpy(cpu + (size_t)k * dev->blk_size, rd + (size_t)(at - first) * dev->blk_size, dev->blk_size);
            g->u.dst_pbn[at] = wb_pbn + k;
            /* Placed: neither carried nor new to the rest of this walk. */
            g->u.carried[at] = 2;
            placed++;
        }
        struct iodesc *d = &w->iodesc[iod++];
        d->addr = (u64)(uintptr_t)cpu;
        d->len = (s32)(D * dev->blk_size);
        d->dmadesc_id = (u8)wb;
        if (parity) {
            struct iounit one = {};
            one.iodesc = d;
            one.len = d->len;
            raid_55_iodesc_gen_parity(qftl_get_gp_precomputes(dev), &one, qftl_get_raid_stacks(dev),
                                      cpu + (size_t)D * dev->blk_size);
            d->len += (s32)(parity * dev->blk_size);
        }
        d->addr = ndm_cpu_to_dmaaddr(&bufs[wb]->d, cpu);
        u->len += d->len;
    }
    /* Units beyond one allocation stay at their source, valid. Their data
     * waits in the slot's buffer for its next write; a map sector goes back
     * to the map instead, whose next hand-out reads it again. */
    for (; next(); at++) {
        if (kind == GC_KIND_USB) {
            if (gc_usb_unit_back(g, kind, at, false))
                g->ctr[GCC_L4_DROP]++;
            empty_unit(g, at);
            skipped++;
        } else {
            g->u.carried[at] = 1;
            left++;
        }
    }
    for (u32 y = first; y < first + g->max_units; y++)
        if (g->u.carried[y] == 2)
            g->u.carried[y] = 0;
    g->carry[x] = left;
    c->first_dst_pbn = pbn;
    c->nwbs = nwbs;
    c->count = placed;
    c->dma[0] = (u64)(uintptr_t)bufs[0];
    c->dma[1] = (u64)(uintptr_t)bufs[1];
    c->bbr = nbbr != 0;
    w->op = nbbr ? NIO_OP_WRITE : NIO_OP_DW;
    w->cnt = 1;
    w->flags |= GC_WR_NIO_FLAGS;
    w->early_end_io = nullptr;
    w->end_io = gc_write_done;
    w->status = 0;
    w->bytes = placed * dev->blk_size;
    /* GC's reads and writes and the relocation's writes share GC's
     * word-line cache context: the scheduler takes an erase block written
     * under two contexts for a stale cache entry and freezes the card. */
    if (qftl_wl_caching_enabled(dev))
        w->wlc_type = WLC_CTX_GC_FTL;
    /* Parity, reserved and unfilled blocks are never mapped. */
    qftl_btu_put_blocks(dev, nwbs * bpw - placed, pbn);
    /* Carried units are reserved again by the write that places them. */
    if (skipped + left)
        btu_mtlog_return_entries(dev, skipped + left);
    g->ctr[GCC_METALOG_CREDITS] -= left;
    rc = ndm_submit_io(w, 1);
    qftl_btu_commit_alloc(dev, &used);
    if (gc_maps && !gc_used)
        btu_mtlog_return_entries(dev, 1);
    /* Replacement write buffers carry their parity per block: no mark. */
    if (parity && nwbs - nbbr < P)
        btu_mtlog_return_entries(dev, P - nwbs + nbbr);
    if (rc)
        gc_drop_carried(g, kind, slot);
    /* The allocator saw a writer sit on its pools: the writers of this
     * pool's work group commit, so that their segments can fill. */
    if (!rc && forced) {
        const u32 pool = btu_seg_of_pbn(dev, pbn)->pool;
        btu_wg_force_commit(dev, pool, dev->wg_mask[pool]);
    }
    return rc;
}

void gc_write_done(struct nio *w, int status)
{
    struct gc_io_ctx *c = (struct gc_io_ctx *)w->priv;
    struct btu_device *dev = c->dev;
    struct gc_state *g = gc_of(dev);
    const u32 bpw = dev->d.fb_per_wb, stride = dev->d.blks_per_eb;
    if (status)
        PXM_WARN(dev->ctrl, "%s WRITE ERROR: Offset %llu, Segment %d, Erase Count %d, ret %d\n", "GC",
                 (unsigned long long)w->iou[0].offset, (int)(c->first_dst_pbn / dev->d.blks_per_seg),
                 (int)qftl_btu_get_ec(dev, c->first_dst_pbn), status);
    btu_scan_nio_and_update_err_stats(dev, w, 0);
    struct dppbuf_desc *bufs[2] = {(struct dppbuf_desc *)(uintptr_t)c->dma[0], (struct dppbuf_desc *)(uintptr_t)c->dma[1]};
    ndm_free_multiple_dma_buffer(dev->zone, bufs, GC_DMA_POOL_ID, (s32)c->nwbs);
    w->dmadesc[0] = w->dmadesc[1] = nullptr;
    if (dev->raid5) {
        for (u32 wb = 0; wb < c->nwbs; wb++) {
            if (c->bbr && btu_layout_get_object(dev, c->first_dst_pbn + wb * stride)->type == BTU_LAYOUT_BBR)
                continue;
            if (status)
                btu_mtlog_return_entries(dev, 1);
            else
                qftl_btu_mark_raid55_map(dev, c->first_dst_pbn + wb * stride + bpw - dev->d.rsvd_fb_per_wb - 1,
                                         GC_MT_KIND);
        }
    }
    u32 valid = 0, skipped = 0, seen = 0, back = 0;
    for (u32 x = c->first_unit; x < c->first_unit + g->max_units && seen < c->count; x++) {
        if (!unit_new(g, x))
            continue;
        seen++;
        if (!status && !g->u.failed[x]) {
            struct qftl_map_rec rec = {g->u.ns[x], g->u.lbn[x], g->u.dst_pbn[x], g->u.attr[x], MTLOG_ATTR_GC};
            u32 voided = 0;
            const int rc = qftl_btu_update_map(dev, &rec, g->u.src_pbn[x], g->u.src_ec[x], g->u.seq[x], &voided,
                                               GC_MT_KIND);
            PXM_ASSERT(!rc);
            if (voided) {
                g->ctr[GCC_COLLISION]++;
                back += gc_usb_unit_back(g, c->kind, x, true);
            }
            valid++;
        } else if (!status) {
            g->ctr[GCC_LBN_SKIPPED]++;
            skipped++;
            gc_usb_unit_back(g, c->kind, x, false);
        } else {
            /* The data stays at its source. */
            gc_usb_unit_back(g, c->kind, x, false);
        }
        empty_unit(g, x);
    }
    if (!status && valid + skipped != c->count)
        btu_set_ro(dev, "gc_write_done: Valid LBN count mismatch Expected (%d), Got valid/skipped (%d/%d)",
                   (int)c->count, (int)valid, (int)skipped);
    if (status) {
        qftl_notify_bad_blocks(dev, c->first_dst_pbn);
        for (u32 wb = 0; wb < c->nwbs; wb++)
            qftl_add_badblock_work_relocate(dev, c->first_dst_pbn + wb * stride, w->op, 9, 0, 0);
        btu_mtlog_return_entries(dev, c->count);
    } else if (skipped) {
        btu_mtlog_return_entries(dev, skipped);
    }
    /* A map sector given back moved nothing; its block was freed. */
    const u32 moved = c->kind == GC_KIND_USB ? valid - back : valid;
    gc_relocate_done(dev, c->kind, status ? c->count : moved, c->slot, c->first_unit, c->first_dst_pbn, status, 1);
}
