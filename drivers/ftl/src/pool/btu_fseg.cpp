/*
 * Builds the segment accounting of a device from its segment headers, which must be in memory
 * first, and takes it down again. btu_fseg_init_ds hangs the accounting on dev->acct, sets up one
 * pool per DU with its trees and erase request, registers the statistics files, then sorts every
 * usable segment into its pool and counts it. A failure on the way goes through fseg_free, which
 * copes with a half-built state. The small helpers answer questions about single segments or add
 * up the pools' counters.
 */
#include "ftl/src/pool/btu_fseg.h"

#include <cstring>

#include "ftl/src/core/btu_params.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/mem.h"
#include "kplat/printk.h"
#include "kplat/sched.h"

#define FSEG_WLC_ERASE 10

/* The same capacities the mount scan gives a record. */
u32 btu_seg_data_cap(const struct btu_device *dev) { return dev->d.blks_per_seg; }
// An inval_cnt at this value means nothing valid is left in the segment: 4 per write buffer and
// 128 write buffers give 512.
u32 btu_seg_usb_cap(const struct btu_device *dev) { return dev->d.usbs_per_wb * dev->d.wbs_per_seg; }

// Two erase blocks share a byte, the even one in the high half: eb 5 is the low half of byte 2.
// The bytes start at uf_data0, in the words where the map dump keeps its own marks, and eb is not
// range-checked.
u32 fseg_get_nibble(const struct btu_segh *seg, u32 eb)
{
    const u8 b = ((const u8 *)&seg->uf_data0)[eb / 2];
    return eb & 1 ? b & 0xF : b >> 4;
}

void fseg_set_nibble(struct btu_segh *seg, u32 eb, u32 v)
{
    // The other half of the byte is kept: on 0x21, storing 3 gives 0x31 for an even eb and 0x23
    // for an odd one. This is a plain read and write back, so the two erase blocks of a byte must
    // not be set at the same time.
    u8 *b = &((u8 *)&seg->uf_data0)[eb / 2];
    *b = eb & 1 ? (u8)((*b & 0xF0) | (v & 0xF)) : (u8)((*b & 0x0F) | (v << 4));
}

// Pools of blocked DUs are left out, as their free segments are not to be counted on. The pools
// are read one after another without a lock, so the sum is only a snapshot.
u32 get_total_free_segs(struct btu_device *dev)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    u32 n = 0;
    for (u32 p = 0; p < a->npools; p++)
        if (!btu_m128_test(dev->du_mask[BTU_DUM_BLOCKED], p))
            n += __atomic_load_n(&a->pools[p].free, __ATOMIC_RELAXED);
    return n;
}

// Unlike the free total, this one includes the pools of blocked DUs.
u32 get_total_dirty_segs(struct btu_device *dev)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    u32 n = 0;
    for (u32 p = 0; p < a->npools; p++)
        n += __atomic_load_n(&a->pools[p].dirty, __ATOMIC_RELAXED);
    return n;
}

bool btu_seg_has_valid_user_data(struct btu_device *dev, struct btu_segh *seg)
{
    // The lock keeps type and count from the same moment. A type with neither the USB bit nor a
    // data bit gives false, whatever its count.
    spin_lock(&seg->lock);
    const u32 t = seg->sf_seg_type;
    bool v = false;
    if (t & SEG_TYPE_USB)
        v = seg->inval_cnt < (s32)btu_seg_usb_cap(dev);
    else if (t & SEG_TYPE_DATA_MASK)
        v = seg->inval_cnt < (s32)btu_seg_data_cap(dev);
    spin_unlock(&seg->lock);
    return v;
}

void log_invalid_seg_target_info(struct btu_device *dev, struct btu_segh *seg, u32 l1_state, u32 err_pbn,
                                 int status)
{
    PXM_ERR(dev->ctrl,
            "Invalid segment flags: l1_seg_state(0x%x) err_pbn(0x%x) seg %u, type %x, flags %x, sqnum %u, "
            "sqnum_flash %u, inval_cnt %d, status %d",
            l1_state, err_pbn, seg->sf_no, seg->sf_seg_type, seg->aflag, seg->aseq, seg->sqnum_flash, seg->inval_cnt,
            status);
}

void btu_fseg_wake_eth(struct btu_device *dev) { wake_up(&fseg_acct(dev)->eth_wq); }

/* Replaces an entry with seg when seg's sequence is the higher. */
static void wlfix_take(struct btu_device *dev, u32 *entry, struct btu_segh *seg)
{
    // Entries hold segment numbers and start at 0 from kzalloc, so the sequence of segment 0 is
    // the first to beat. On equal sequences the earlier entry stays.
    if (seg->aseq > fseg_seg(dev, *entry)->aseq)
        *entry = seg->sf_no;
}

// Notes a data or USB segment in its pool's fix-up entries if it has the highest sequence so far.
// Other kinds are passed over silently, while one that no longer counts is logged and dropped.
static void wlfix_record(struct btu_device *dev, struct btu_segh *seg)
{
    const u32 t = seg_type_kind(seg->sf_seg_type);
    const bool data = t == SEG_TYPE_PASSIVE || t == SEG_TYPE_ACTIVE, usb = t & SEG_TYPE_USB;
    if (!data && !usb)
        return;
    struct fseg_wlfix *f = &fseg_acct(dev)->wlfix[seg->sf_no / fseg_acct(dev)->segs_per_pool];
    const bool counts = usb ? get_segment_special_lbn(dev, seg->sf_no) == -3
                            : seg->inval_cnt < (s32)btu_seg_data_cap(dev);
    if (!counts) {
        PXM_INFO(dev->ctrl, "SN %s: WARNING. Dropping an empty segment num %u, seq %u, type %x, flags %x", dev->serial,
                 seg->sf_no, seg->aseq, seg->sf_seg_type, seg->aflag);
        return;
    }
    if (usb) {
        wlfix_take(dev, &f->u, seg);
        return;
    }
    u32 *e;
    // For data segments aflag picks the entry: 2 is D and 4 is G. Any other value is reported and
    // ends in the assertion.
    if (seg->aflag == 2) {
        e = f->d;
    } else if (seg->aflag == 4) {
        e = f->g;
    } else {
        PXM_ERR(dev->ctrl,
                "BUG: %s: invalid segment flags: seg %u, type %x, flags %x, sqnum %u, sqnum_flash %u, inval_cnt %d",
                "update_max_sequence_number_segment", seg->sf_no, seg->sf_seg_type, seg->aflag, seg->aseq,
                seg->sqnum_flash, seg->inval_cnt);
        ssleep(1);
        PXM_ASSERT(0);
        return;
    }
    // A segment valid on both planes competes for both entries, and may win one and lose the
    // other.
    for (u32 pl = 0; pl < 2; pl++)
        if (seg->pln_valid[pl])
            wlfix_take(dev, &e[pl], seg);
}

static void fseg_unregister(struct btu_seg_acct *a)
{
    cleanup_some_registers2(&a->reg_alloc, 1);
    cleanup_some_registers2(&a->reg_pools, 1);
    cleanup_some_registers2(&a->reg_wrwl, 1);
}

// built is the number of pools whose setup was begun; with 0 the pool array is not touched and may
// be null. The register files go before the memory they show.
static void fseg_free(struct btu_device *dev, u32 built)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    fseg_unregister(a);
    // The last pool may have failed before it got its request, hence the null check.
    for (u32 p = built; p-- > 0;)
        if (a->pools[p].erase_rq)
            ndm_put_early_io(a->pools[p].erase_rq);
    kfree(a->wlfix);
    vfree(a->pools);
    kfree(a->delayed);
    kfree(a);
    dev->acct = nullptr;
}

static int fseg_pool_setup(struct btu_device *dev, u32 pno)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    struct btu_pool *p = &a->pools[pno];
    p->number = pno;
    // With 100 segments per pool, pool 2 covers 200 to 299, both ends included.
    p->first_seg = pno * a->segs_per_pool;
    p->last_seg = p->first_seg + a->segs_per_pool - 1;
    p->max_ec_seg = p->first_seg;
    spin_lock_init(&p->lock);
    const bool seq = dev->feature_word & BTU_FEAT_FLASH_SEQ;
    // With sequences kept on flash, alloc_seq starts from the highest one found in the pool. The
    // two F trees are then sorted by sequence instead of erase count; the other three always go by
    // erase count.
    if (seq)
        for (u32 s = p->first_seg; s <= p->last_seg; s++)
            if (fseg_seg(dev, s)->aseq > p->alloc_seq)
                p->alloc_seq = fseg_seg(dev, s)->aseq;
    btu_wl_init_tree(&p->t[BTU_TREE_F0], seq ? get_key_as_seq_no : get_key_as_erase_cnt);
    btu_wl_init_tree(&p->t[BTU_TREE_F1], seq ? get_key_as_seq_no : get_key_as_erase_cnt);
    btu_wl_init_tree(&p->t[BTU_TREE_U], get_key_as_erase_cnt);
    btu_wl_init_tree(&p->t[BTU_TREE_D0], get_key_as_erase_cnt);
    btu_wl_init_tree(&p->t[BTU_TREE_D1], get_key_as_erase_cnt);

    struct early_iorp rp = {};
    rp.op = NIO_OP_ERASE;
    // One I/O unit for each erase block of a segment.
    rp.num_iounits = (s32)(dev->seg_size / dev->eb_size);
    rp.priv_sz = sizeof(struct fseg_erq);
    int rc = ndm_get_early_io(dev->zone, &rp, &p->erase_rq);
    if (rc)
        return rc;
    struct nio *io = p->erase_rq;
    io->op = NIO_OP_ERASE;
    io->end_io = seg_erase_callback;
    struct fseg_erq *q = (struct fseg_erq *)io->priv;
    q->dev = dev;
    q->pool = pno;
    if (dev->flash_type == BTU_FLASH_TYPE_WLC)
        io->wlc_type = FSEG_WLC_ERASE;

    /* Slices bad in every erase block of the pool's range. */
    u32 mask = 0xFFFF;
    const u64 start = (u64)p->first_seg * dev->seg_size, end = (u64)(p->last_seg + 1) * dev->seg_size;
    // The mask keeps only slices bad in every erase block seen so far: 0x0007 followed by 0x0003
    // leaves 0x0003. An erase block with no bad slice clears it, and the loop ends early.
    for (u64 off = start; off < end && mask; off += dev->eb_size) {
        struct ndm_bb_result res = {};
        const int r = ndm_block_is_bad(dev->zone, (s64)off, dev->eb_size, &res);
        PXM_ASSERT(r >= 0);
        mask &= r ? res.lane_mask : 0;
    }
    p->all_bad_mask = a->segs_per_pool ? mask : 0xFFFF;
    if (p->all_bad_mask) {
        a->dead_slice_pools++;
        PXM_INFO(dev->ctrl, "Pool %u, all EBs bad %x", pno, p->all_bad_mask);
    }
    return 0;
}

int btu_fseg_init_ds(struct btu_device *dev)
{
    PXM_ASSERT(dev->segh.segs && !dev->acct);
    struct btu_seg_acct *a = (struct btu_seg_acct *)kzalloc(sizeof(*a), GFP_KERNEL);
    if (!a)
        return -ENOMEM;
    // Set before anything else is allocated, because fseg_free and the pool setup find the
    // accounting through dev.
    dev->acct = a;
    a->npools = dev->num_dus;
    a->segs_per_pool = (u32)(dev->du_size / dev->seg_size);
    a->nsegs = a->npools * a->segs_per_pool;
    a->ec_window = 1024;
    a->seq_window = 8192;
    a->delayed = (u32 *)kzalloc((size_t)a->npools * FSEG_DELAYED_PER_POOL * sizeof(u32), GFP_KERNEL);
    if (!a->delayed) {
        PXM_ERR(dev->ctrl, "fseg: Memory for delayed segments could not be allocated.");
        fseg_free(dev, 0);
        return -ENOMEM;
    }
    a->pools = (struct btu_pool *)vzalloc(sizeof(struct btu_pool) * a->npools);
    a->wlfix = (struct fseg_wlfix *)kzalloc(sizeof(struct fseg_wlfix) * a->npools, GFP_KERNEL);
    // Either allocation may have failed; kfree and vfree accept a null pointer, so one path cleans
    // up both cases.
    if (!a->pools || !a->wlfix) {
        PXM_ERR(dev->ctrl, "fseg: Memory for segment pools couldn't be allocated");
        fseg_free(dev, 0);
        return -ENOMEM;
    }
    u32 built = 0;
    int rc = 0;
    // built also goes up after a setup that failed, so fseg_free visits that pool too and returns
    // a request it may already hold.
    for (; built < a->npools && !rc; built++)
        rc = fseg_pool_setup(dev, built);
    if (!rc) {
        rc = btu_reg_file(dev, &a->reg_alloc, "alloc_stats", VREG_READABLE | VREG_MULTIPART, a->npools, nullptr, dev);
        if (rc)
            PXM_ERR(dev->ctrl, "Failed to make alloc stats entry");
        else
            a->reg_alloc.seq_show = show_alloc_stats;
    }
    // Each registration is tried only if all before it went through, and rc keeps the first error.
    if (!rc && !(rc = btu_reg_file(dev, &a->reg_pools, "pools", VREG_READABLE | VREG_MULTIPART, (s64)a->npools * 5, nullptr, a)))
        a->reg_pools.seq_show = show_pools;
    if (!rc && !(rc = btu_reg_file(dev, &a->reg_wrwl, "wrwl_stats", VREG_READABLE | VREG_WRITABLE | VREG_MULTIPART,
                               a->npools, nullptr, dev))) {
        a->reg_wrwl.seq_show = show_wrwl;
        a->reg_wrwl.write = write_wrwl_stats;
    }
    if (rc) {
        fseg_free(dev, built);
        return rc;
    }
    a->free = 0;
    a->free_bbr_ebs = 0;
    a->free_bad_ebs = 0;
    init_waitqueue_head(&a->free_wq);

    // Fix-up entries are gathered only on WLC flash whose state is still marked dirty.
    const bool fix = dev->flash_type == BTU_FLASH_TYPE_WLC && (dev->btu_state_flags & BTU_ST_DIRTY);
    u32 bad = 0;
    for (u32 s = 0; s < a->nsegs; s++) {
        struct btu_segh *seg = fseg_seg(dev, s);
        const u32 t = seg_type_kind(seg->sf_seg_type);
        if (t == SEG_TYPE_RESERVED)
            continue;
        // Bad segments are counted for the device but enter no tree and no pool total; reserved
        // ones are not counted at all.
        if (t == SEG_TYPE_BAD) {
            bad++;
            continue;
        }
        struct btu_pool *p = &a->pools[s / a->segs_per_pool];
        rc = btu_wl_populate_tree(dev, p, seg);
        if (rc) {
            // All pools are set up by now, so all their erase requests have to go back.
            fseg_free(dev, a->npools);
            return rc;
        }
        if (fix)
            wlfix_record(dev, seg);
        if (t == SEG_TYPE_FREE)
            a->free++;
        if (t == SEG_TYPE_DIRTY) {
            p->dirty++;
            a->total_dirty++;
        }
        p->total++;
        // These are bit tests, so a segment counted in total can also count as meta or map.
        if (t & SEG_TYPE_META)
            p->meta_alloc++;
        if (t & SEG_TYPE_RMAPL0)
            p->map++;
        // Among equal erase counts the lowest segment number stays. If all counts are 0,
        // max_ec_seg keeps the pool's first segment from the setup.
        if (seg->sf_erase_count > p->max_ec) {
            p->max_ec = seg->sf_erase_count;
            p->max_ec_seg = s;
        }
    }
    if (dev->flash_type == BTU_FLASH_TYPE_WLC && !fix) {
        PXM_INFO(dev->ctrl, "No WL fix ups required for data segments. Mode 0x%08x, FeatureFlags 0x%llx",
                 dev->btu_state_flags, (unsigned long long)dev->feature_word);
    } else if (fix) {
        for (u32 p = 0; p < a->npools; p++)
            for (u32 pl = 0; pl < 2; pl++) {
                const struct fseg_wlfix *f = &a->wlfix[p];
                // U exists on plane 0 only, so the line for plane 1 shows segment 0 in its place.
                const u32 u = pl ? 0 : f->u;
                PXM_INFO(dev->ctrl, "DU %2u pln %u : D %u [%u],\tG %u [%u],\tU %u [%u]", p, pl, f->d[pl],
                         fseg_seg(dev, f->d[pl])->aseq, f->g[pl], fseg_seg(dev, f->g[pl])->aseq, u,
                         fseg_seg(dev, u)->aseq);
            }
    }

    wake_up(&a->free_wq);
    a->bad = bad;
    a->ee_pools = 0;
    // Counts pools, not segments: dirty counts of 0, 3 and 1 give 2.
    for (u32 p = 0; p < a->npools; p++)
        a->ee_pools += a->pools[p].dirty != 0;
    a->erase_skip[0] = a->erase_skip[1] = 0;
    spin_lock_init(&a->lock);
    init_waitqueue_head(&a->eth_wq);
    a->inflight = 0;
    // One slot for every 32 pools and at least one: 128 pools give 4, and 20 pools give 1.
    a->max_slots = a->npools / 32 > 1 ? a->npools / 32 : 1;
    a->free_slots = a->max_slots;
    a->comp_cnt = 0;
    a->erased = 0;
    a->rdwl_ready = 0;
    a->delayed_cnt = 0;
    return 0;
}

// Needs a finished btu_fseg_init_ds. dev->acct is null afterwards, which the assertion at the
// start of a new init relies on.
void btu_fseg_deinit_ds(struct btu_device *dev)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    PXM_ASSERT(a && a->pools && a->delayed);
    fseg_free(dev, a->npools);
}
