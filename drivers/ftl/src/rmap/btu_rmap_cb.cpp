/* The reverse-map tree's bookkeeping callbacks: invalid counts of map
 * segments, what the tree needs to know of data segments, the replay of
 * entries into the forward map at mount, and whether an entry is still
 * live by the forward map and the metadata log's buffer. */
#include <atomic>

#include "ftl/src/rmap/qtree_flash.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/seg/btu_segh.h"
#include "diagnostic/pxmdebug.h"

#define BTU_SRC "drivers/ftl/btu_mseg"
#include "ftl/src/core/btu_assert.h"

static struct btu_device *D(void *ctx) { return (struct btu_device *)ctx; }

static int do_seg_upd(struct btu_device *dev, u32 unit, int delta)
{
    struct btu_segh *s = mseg_seg_rec(dev, mseg_loc_to_wb(dev, unit));
    if (!s) {
        PXM_ERR(dev->ctrl, "Invalid pwbn %u seg %u count %d type 0x%x\n", unit, 0xFFFFFFFFu, 0, 0u);
        return 0;
    }
    const u32 type = s->sf_seg_type;
    if (!(type & (SEG_TYPE_RMAPL0 | SEG_TYPE_RMAPL1))) {
        PXM_ERR(dev->ctrl, "Invalid pwbn %u seg %u count %d type 0x%x\n", unit, s->sf_no, s->inval_cnt, type);
        return 0;
    }
    const s32 cnt = std::atomic_ref<s32>(s->inval_cnt).fetch_add(delta) + delta;
    if (delta > 0 && (type & SEG_TYPE_RMAPL0) && cnt > (s32)mseg_nodes_per_seg(dev)) {
        /* A count past the segment's size means the log named a unit
         * twice: the maps can no longer be trusted for writing. */
        btu_set_ro(dev, "Bad segment invalid count. curr cnt %d, expected %d, seg type %x\n", cnt,
                   (int)mseg_nodes_per_seg(dev), type);
    }
    if (cnt >= 0)
        return cnt;
    PXM_ERR(dev->ctrl, "Invalid pwbn %u seg %u count %d type 0x%x\n", unit, s->sf_no, cnt, type);
    return 0;
}

int seg_validate(void *ctx, u32 unit) { return do_seg_upd(D(ctx), unit, -1); }
int seg_invalidate(void *ctx, u32 unit) { return do_seg_upd(D(ctx), unit, 1); }

void l0_seg_cache_full(void *ctx) { btu_meta_collapse(D(ctx)); }

static u32 seg_of_key(struct btu_device *dev, u32 key) { return key >> dev->d.blks_per_seg_log2; }

static u32 key_type(struct btu_device *dev, u32 key)
{
    const u32 s = seg_of_key(dev, key);
    return s < dev->total_segs ? dev->segh.segs[s].sf_seg_type : 0;
}

static bool is_virt_key(struct btu_device *dev, u32 key) { return key > qtf_last_real_key(dev->mseg->tree); }

/* The forward map's pbn of (ns, lbn) and its lbn bit. */
static u32 fmap_pbn(struct btu_device *dev, u32 ns, u64 lbn, u8 *bit)
{
    u32 pbn = 0;
    *bit = 0;
    btu_trans_lock_lbn(dev, ns, lbn, nullptr);
    btu_trans_read_map_pbn_lbn_bit(dev, ns, lbn, &pbn, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                   QTREE_LOOKUP_LOCKED, bit);
    btu_trans_unlock_lbn(dev, ns, lbn, nullptr);
    return pbn;
}

/* A change of (ns, lbn) from old_pbn still waiting in the log's buffer. */
static bool pending_in_mtbuf(struct btu_device *dev, u32 ns, u64 lbn, u32 old_pbn)
{
    const bool hit = lookup_lbn_in_mtbuf(dev, ns, lbn, old_pbn) != 0;
    (hit ? dev->metalog_hit : dev->metalog_miss).fetch_add(1);
    return hit;
}

int l0_seg_check(void *ctx, u32 key, u32 ns, s64 lbn, u32 *out, u64 seq, int quiet)
{
    struct btu_device *dev = D(ctx);
    *out = 0;
    const bool virt = is_virt_key(dev, key);
    const u32 type = virt ? 0 : key_type(dev, key);
    if (ns == 0 && lbn >= -9 && lbn <= -3) {
        if (lbn == -3)
            return (type & SEG_TYPE_USB) ? 0 : 1;
        if (lbn == -5 || lbn == -4)
            return (type == SEG_TYPE_ACTIVE || type == SEG_TYPE_PASSIVE) ? 0 : 1;
        return 0;
    }
    u8 bit;
    const u32 pbn = fmap_pbn(dev, ns, (u64)lbn, &bit);
    if (virt) {
        struct btu_mseg_ctx *m = dev->mseg;
        if ((u64)m->l0_low_seq > seq) {
            m->virt_inval_seq.fetch_add(1);
            if (!quiet)
                PXM_ERR(dev->ctrl, "seq gone bad in qtf_sync path, min_seq %d, curr_seq %d, lbn %lld, ns %d, pbn %d\n",
                        (int)m->l0_low_seq, (int)seq, (long long)lbn, (int)ns, (int)pbn);
            return 1;
        }
        if (!pbn)
            return 0;
        if (bit && pending_in_mtbuf(dev, ns, (u64)lbn, 0))
            return 0;
        m->virt_inval_fmap.fetch_add(1);
        return 1;
    }
    if (pbn == key)
        return 0;
    return (bit && pending_in_mtbuf(dev, ns, (u64)lbn, key)) ? 0 : 1;
}

int check_rmap_entry_validity(void *ctx, u32 pbn, u32 ns, u64 lbn)
{
    struct btu_device *dev = D(ctx);
    u8 bit;
    if (fmap_pbn(dev, ns, lbn, &bit) == pbn)
        return 0;
    if (!bit)
        return 1;
    return pending_in_mtbuf(dev, ns, lbn, pbn) ? 0 : 1;
}

/* The callback's slots are (key, ns, value, attribute byte, attribute word,
 * data attribute, aux): the class goes to the map's class and the data
 * attribute to its data attribute. */
int process_lbn(void *ctx, u32 key, u32 ns, u64 lbn, u8 cls, u32, u32 dattr, u16)
{
    struct btu_device *dev = D(ctx);
    const s64 sl = (s64)lbn;
    if (ns == 0 && sl >= -9 && sl <= -3) {
        if (sl == -3)
            mseg_seg_type_usb_update(ctx, seg_of_key(dev, key), 0);
        return 0;
    }
    int rc = 0;
    btu_trans_lock_lbn(dev, ns, lbn, nullptr);
    if (is_virt_key(dev, key)) {
        u32 pbn = 0;
        btu_trans_read_map_pbn(dev, ns, lbn, &pbn, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                               QTREE_LOOKUP_LOCKED);
        if (pbn) {
            rc = btu_trans_write_map_pbn(dev, ns, lbn, 0, FMAP_UPD_NEW, 0, 0, 0);
            if (!rc)
                dev->mseg->del_lbn_resolved.fetch_add(1);
        }
    } else {
        u32 cur = dev->mseg->max_nsid;
        while (ns > cur && !__atomic_compare_exchange_n(&dev->mseg->max_nsid, &cur, ns, false, __ATOMIC_RELAXED,
                                                        __ATOMIC_RELAXED)) {
        }
        rc = btu_trans_write_map_pbn(dev, ns, lbn, key, FMAP_UPD_NEW, cls, dattr, 0);
    }
    btu_trans_unlock_lbn(dev, ns, lbn, nullptr);
    return rc;
}

int mseg_node_done(void *ctx, u32 node)
{
    struct btu_device *dev = D(ctx);
    const u32 E = qtf_entries_per_node(dev->mseg->tree);
    BTU_ASSERT((u64)E * dev->blk_size <= dev->seg_size);
    const u32 per_seg = dev->d.blks_per_seg / E;
    const u32 seg = node / per_seg;
    if (seg >= dev->total_segs)
        return 1;
    const u32 type = dev->segh.segs[seg].sf_seg_type;
    if (type & SEG_TYPE_USB)
        return 1;
    /* Nothing else keeps nodes pending yet: an open data segment is still
     * being filled, any other is done. */
    return type == SEG_TYPE_ACTIVE ? 0 : 1;
}

u32 mseg_get_dataseg_from_key(void *ctx, u32 key) { return seg_of_key(D(ctx), key); }

int get_sgseq_from_ndnum(void *ctx, u32 loc, u32 *seq)
{
    struct btu_device *dev = D(ctx);
    if (loc == QTF_LOC_NEVER) {
        *seq = dev->mseg->l0.next_seq;
        return 0;
    }
    struct btu_segh *s = mseg_seg_rec(dev, mseg_node_to_wb(dev, loc));
    if (!s || !(s->sf_seg_type & SEG_TYPE_RMAPL0)) {
        *seq = 0;
        return -EINVAL;
    }
    *seq = mseg_seq(s);
    return 0;
}

u32 mseg_get_bucket_id(void *ctx, u32 ns, u64 lbn) { return btu_trans_get_bucket_id(D(ctx), ns, lbn); }

int mseg_seg_type_usb_update(void *ctx, u32 seg, u16)
{
    struct btu_device *dev = D(ctx);
    if (!(dev->btu_state_flags & BTU_ST_DIRTY) || seg >= dev->total_segs)
        return 0;
    struct btu_segh *s = &dev->segh.segs[seg];
    spin_lock(&s->lock);
    const u32 type = s->sf_seg_type;
    PXM_INFO(dev->ctrl, "rmap found usb entry seg %u type %x\n", seg, type);
    if (type == 1) {
        PXM_INFO(dev->ctrl, "rmap setting usb seg %u type %x\n", seg, type);
        s->sf_seg_type = SEG_TYPE_USB_PASSIVE;
        std::atomic_ref<s32>(s->inval_cnt).store((s32)btu_seg_usb_cap(dev));
    }
    spin_unlock(&s->lock);
    return 0;
}

/* Deletions in sparse mode: the entry moves to a virtual key. With no
 * virtual node free the deletion waits for L0 collection (-11). A dense
 * tree has no virtual keys: the deleted block's entry itself goes, or the
 * mount would map the lbn to it again once the log that held the deletion
 * is released. */
int btu_virt_rmap_add(struct btu_device *dev, u32 key, u32 ns, u64 lbn)
{
    struct btu_mseg_ctx *m = dev->mseg;
    if (!qftl_vsan_sparse_enabled(dev))
        return key ? qtf_drop_key(m->tree, key, ns, lbn) : 0;
    int rc = qtf_add_virt_key(m->tree, key, ns, lbn);
    if (rc == -EAGAIN) {
        m->l0.gc_due.store(1);
        btu_meta_collapse(dev);
        return rc;
    }
    check_map_gc(dev, &m->l0);
    return rc;
}

/* Data and GC segment maps: the segment's map flags name its kind. */
static int set_kind(struct btu_device *dev, u32 seg, u32 kind)
{
    if (!qftl_data_gc_map_enabled(dev) || seg >= dev->total_segs)
        return 0;
    struct btu_segh *s = &dev->segh.segs[seg];
    spin_lock(&s->lock);
    s->aflag = kind;
    spin_unlock(&s->lock);
    return 0;
}

int mseg_seg_type_data_update(void *ctx, u32 seg, u16) { return set_kind(D(ctx), seg, MSEG_MF_DATA); }
int mseg_seg_type_gc_update(void *ctx, u32 seg, u16) { return set_kind(D(ctx), seg, MSEG_MF_GC); }
