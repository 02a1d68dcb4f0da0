/* Sector-mapped blocks in GC. The map hands out map sectors whose sectors
 * are scattered over sector segments (and the block under them); a slot
 * reads each such block sector by sector into one block of its buffer, and
 * the write places it as a whole block, which frees the map sector once the
 * metadata log applies the update. */
#include <algorithm>
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/attr/data_attr.h"
#include "ftl/src/alloc/btu_layout.h"
#include "ftl/src/core/btu_ns.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/gc/gc_usb.h"
#include "ftl/src/gc/gc_victim.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/rl/rate_limit.h"
#include "kplat/sched.h"
#include "ndm/submit.h"

/* CRC-16 of a 512-byte zero sector. */
#define GC_ZERO_SECTOR_CRC 0xBB41u
#define GC_FORCED_CYCLES 10

u32 gc_attr_form(const struct btu_device *dev)
{
    if (dev->feature_word & BTU_FEAT_DATTR16)
        return DATTR_TYPE_16_16;
    return (dev->feature_word & BTU_FEAT_DATTR8) ? DATTR_TYPE_8_8 : DATTR_TYPE_NONE;
}

u32 gc_usb_rebuild_attr(u32 form, u32 blk_attr, u32 spb, const bool *mapped, const bool *own, const u32 *own_attr)
{
    if (form == DATTR_TYPE_NONE)
        return 0;
    const bool wide = form == DATTR_TYPE_16_16;
    /* One sector of spb per block: the block attribute's field of sector s
     * sits where a block of 8 fields puts it. */
    const u32 per = 8 / spb;
    u32 fields = 0, sum = 0xFFFF;
    for (u32 s = 0; s < spb; s++) {
        u32 f;
        if (!mapped[s]) {
            f = wide ? 2 : 0;
            sum = (sum - GC_ZERO_SECTOR_CRC) & 0xFFFF;
        } else if (own[s]) {
            f = own_attr[s] & (wide ? 3 : 1);
        } else if (wide) {
            f = (blk_attr >> (16 + 2 * (8 - per - s * per))) & 3;
        } else {
            f = (blk_attr >> (8 + (8 - per - s * per))) & 1;
        }
        fields |= wide ? f << (2 * (7 - s)) : f << (7 - s);
    }
    return wide ? (sum | fields << 16) : ((sum & 0xFF) | fields << 8);
}

u32 gc_read_iou_cap(struct btu_device *dev)
{
    return std::max(3 * dev->d.data_fb_per_wb_mult, dev->wb_mult * btu_get_max_iobs_per_wb_write(dev));
}

/* A sector-mapped block may need an I/O unit per sector, more than the
 * read nio has for a slot full of them. */
u32 gc_usb_units_per_slot(struct gc_state *g)
{
    const u32 by_iou = gc_read_iou_cap(g->dev) / g->secs_per_blk;
    return std::max(1u, std::min(g->max_units, by_iou));
}

int gc_usb_gather(struct gc_state *g, u32 slot, u32 first, bool all)
{
    struct btu_device *dev = g->dev;
    (void)slot;
    const int n = btu_trans_get_l4nodes(dev, &g->u.src_pbn[first], &g->u.ns[first], &g->u.lbn[first],
                                        (int)gc_usb_units_per_slot(g), all ? 1 : 0);
    if (n <= 0)
        return -2;
    for (u32 x = first; x < first + (u32)n; x++) {
        g->u.l4ref[x] = g->u.src_pbn[x];
        g->u.seq[x] = 0;
        g->u.src_ec[x] = 0;
        g->u.attr[x] = DATTR_NONE;
        g->u.failed[x] = 0;
    }
    g->ctr[GCC_L4_GOT] += (u32)n;
    return n;
}

u32 gc_usb_unit_back(struct gc_state *g, u32 kind, u32 x, bool collision)
{
    const u32 l4 = g->u.l4ref[x];
    if (!gc_is_l4_ref(l4))
        return 0;
    if (kind == GC_KIND_USB) {
        if (l4 != GC_L4_HANDED_BACK)
            btu_trans_add_back_to_ulist(g->dev, l4);
    } else if (collision) {
        if (kind == GC_KIND_REG)
            g->gc_repeat = 1;
        else
            g->ret_repeat++;
    }
    g->u.l4ref[x] = 0;
    return 1;
}

static void skip_repeat(struct gc_state *g, u32 kind)
{
    if (kind == GC_KIND_REG)
        g->gc_repeat = 1;
    else if (kind == GC_KIND_RET)
        g->ret_repeat++;
}

/* An unmapped sector of a cache namespace's block has no data to stand
 * in for it: the map is broken. */
static void cache_hole(struct btu_device *dev, u32 ns, u64 lbn, u32 pbn, u32 seq, u32 attr)
{
    PXM_ERR(dev->ctrl, "%s:%d ERR %d:%ld->%d seq %d attr %d\n", __func__, __LINE__, (int)ns, (long)lbn, (int)pbn,
            (int)seq, (int)attr);
    for (u32 s = 0; s < dev->d.secs_per_blk; s++) {
        u64 psn = 0;
        u32 c = 0, d = 0, in = 0;
        btu_trans_read_map_sector(dev, ns, lbn, s, &psn, &c, &d, &in);
        PXM_ERR(dev->ctrl, "[%d] %ld ", (int)s, (long)psn);
    }
    PXM_ASSERT(!"unmapped sector in a cache namespace");
}

int gc_usb_unit_ious(struct btu_device *dev, u32 kind, struct nio *nio, struct dmadesc *buf, u32 first, u32 at,
                     u32 *iou, u32 max_iou)
{
    struct gc_state *g = gc_of(dev);
    const u32 ns = g->u.ns[at], spb = dev->d.secs_per_blk, ss = dev->sec_size, bs = dev->blk_size;
    const u64 lbn = g->u.lbn[at];
    u32 pbn = 0, seq = 0, ref = 0, l4 = 0, cls = 0, battr = DATTR_NONE;
    btu_trans_lock_lbn(dev, ns, lbn, nullptr);
    btu_trans_read_map_pbn(dev, ns, lbn, &pbn, &seq, &ref, &l4, &cls, &battr, 0, QTREE_LOOKUP_LOCKED);
    if (ref) {
        /* A host write holds the map sector: it goes back, the unit waits. */
        btu_trans_unlock_lbn(dev, ns, lbn, nullptr);
        g->ctr[GCC_USB_SKIP_REF]++;
        if (kind == GC_KIND_USB)
            btu_trans_add_back_to_ulist(dev, g->u.l4ref[at]);
        else
            skip_repeat(g, kind);
        g->u.l4ref[at] = GC_L4_HANDED_BACK;
        g->u.attr[at] = DATTR_NONE;
        return 0;
    }
    if (!seq) {
        btu_trans_unlock_lbn(dev, ns, lbn, nullptr);
        g->ctr[GCC_USB_SKIP_SEQ]++;
        skip_repeat(g, kind);
        g->u.l4ref[at] = 0;
        g->u.attr[at] = DATTR_NONE;
        return 0;
    }
    g->u.src_pbn[at] = pbn;
    g->u.src_ec[at] = pbn ? qftl_btu_get_ec(dev, pbn) : 0;
    g->u.seq[at] = seq;
    g->u.l4ref[at] = l4;
    u8 *cpu = (u8 *)buf->cpuaddr + (size_t)(at - first) * bs;
    const u64 dma = buf->dmaaddr + (u64)(at - first) * bs;
    bool mapped[8] = {}, own[8] = {};
    u32 own_attr[8] = {}, n_mapped = 0;
    PXM_ASSERT(spb <= 8);
    for (u32 s = 0; s < spb; s++) {
        u64 psn = 0;
        u32 sc = 0, sattr = 0, in = 0;
        btu_trans_read_map_sector(dev, ns, lbn, s, &psn, &sc, &sattr, &in);
        if (!psn) {
            if (btu_ns_qcache_enabled(dev, ns))
                cache_hole(dev, ns, lbn, pbn, seq, battr);
            memset(cpu + (size_t)s * ss, 0, ss);
            g->ctr[GCC_USB_SKIP_SECT]++;
            continue;
        }
        mapped[s] = true;
        own[s] = in != 0;
        own_attr[s] = sattr;
        n_mapped++;
        const u64 off = psn * ss;
        if (s && mapped[s - 1] && (off % bs) && *iou) {
            struct iounit *p = &nio->iou[*iou - 1];
            if (p->offset + (u64)p->len == off) {
                p->len += (s32)ss;
                p->iodesc->len += (s32)ss;
                g->ctr[GCC_USB_SECTS_MERGE]++;
                continue;
            }
        }
        PXM_ASSERT(*iou < max_iou);
        struct iounit *u = &nio->iou[*iou];
        btu_layout_reset_iou(u, &nio->iodesc[*iou]);
        u->offset = off;
        u->len = (s32)ss;
        u->flags |= GC_IOU_FLAG_BOUND;
        struct iodesc *d = &nio->iodesc[*iou];
        d->addr = dma + (u64)s * ss;
        d->len = (s32)ss;
        d->dmadesc_id = 0;
        g->u.iou_unit[(size_t)first * g->secs_per_blk + *iou] = (u16)(at - first);
        (*iou)++;
    }
    btu_trans_unlock_lbn(dev, ns, lbn, nullptr);
    if (!n_mapped) {
        /* Nothing of the block is left on flash: it moves as zeros, which
         * is what the host reads of it. */
        g->u.l4ref[at] = 0;
        g->u.attr[at] = DATTR_NONE;
        g->ctr[GCC_ZERO_IOU]++;
        return 1;
    }
    g->u.attr[at] = gc_usb_rebuild_attr(gc_attr_form(dev), battr, spb, mapped, own, own_attr);
    return 1;
}

void gc_usb_read_attrs(struct btu_device *dev, u32 first, u32 count, const u8 *buf)
{
    struct gc_state *g = gc_of(dev);
    const u32 form = gc_attr_form(dev);
    if (form == DATTR_TYPE_NONE)
        return;
    /* The map keeps no CRC of a sector-mapped block's data as a whole: the
     * copy's attribute is that of the data read. */
    for (u32 x = first, seen = 0; x < first + g->max_units && seen < count; x++) {
        if ((g->u.lbn[x] == GC_UNIT_EMPTY_LBN && !g->u.ns[x]) || g->u.carried[x])
            continue;
        seen++;
        if (gc_is_l4_ref(g->u.l4ref[x]) && g->u.l4ref[x] != GC_L4_HANDED_BACK)
            g->u.attr[x] = caculate_data_attr_for_block(buf + (size_t)(x - first) * dev->blk_size, dev->blk_size,
                                                        form);
    }
}

void gc_usb_forced_step(struct gc_state *g, u32 *cycles, bool stopping)
{
    struct btu_device *dev = g->dev;
    if (!(g->gc_request.load() & GC_RQ_USB_FORCED))
        return;
    ++*cycles;
    scan_for_free_usb_segments(dev);
    const u32 segs = dev->acct->usb_passive.load(), l4 = btu_trans_inuse_l4_count(dev);
    if (stopping && (segs || l4)) {
        g->gc_request.fetch_or(GC_RQ_USB);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        turn_on_rate_limit(g->usb_rl_id);
        /* Moved map sectors are freed when the log applies their updates. */
        qftl_btu_mtlog_barrier(dev);
    }
    if (*cycles < GC_FORCED_CYCLES)
        return;
    g->gc_request.fetch_and(~(GC_RQ_USB | GC_RQ_USB_FORCED));
    turn_off_rate_limit(g->usb_rl_id);
    /* A forced drain that long regular cycles carried along is no failed
     * unload: only what a stop leaves behind is reported. */
    if (!stopping || !(dev->acct->usb_passive.load() || btu_trans_inuse_l4_count(dev)))
        return;
    qftl_set_dump_flags(dev, 0);
    PXM_ERR(dev->ctrl, "SN %s: CRITICAL. GC Force USB GC on rmmode failed usbseg_cnt=%u inuse_l4_count=%u\n",
            dev->serial, dev->acct->usb_passive.load(), btu_trans_inuse_l4_count(dev));
}
