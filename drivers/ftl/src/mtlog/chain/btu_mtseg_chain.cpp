/* The log's segments: taken fresh from the pools and numbered with a chain
 * sequence in their headers, handed to the writer one at a time, turned
 * passive when full, kept until a collapse makes them redundant, and walked
 * in chain order by the replay. */
#define BTU_SRC "btu_mtseg_chain.cpp"
#include "ftl/src/core/btu_assert.h"
#include "ftl/src/core/btu_wg.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/mtlog/chain/btu_mtseg_chain.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/rmap/qtree_flash.h"
#include "ftl/src/seg/btu_seg.h"
#include "ftl/src/seg/btu_segh_io.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/time.h"

// Copied into each context by mt_settings_init, so a later change does not reach a log already
// started.
u32 meta_cmpct_tgr = 8;
u32 use_fast_du_for_mlog = 0;

#define MT_INUSE_SPINS 2000000u
// One first attempt and up to 101 more, each after a sleep of 5 ms, so a node is given up after
// half a second at the earliest.
#define MT_POPULATE_TRIES 102u

// Low half in uf_data0, high half in uf_data1: 5 and 1 give 4294967301.
u64 mt_seg_seq(const struct btu_segh *seg) { return (u64)seg->uf_data0 | ((u64)seg->uf_data1 << 32); }

/* From the geometry: the replay marks segments passive at the start-up's
 * rebuild, before the pools' accounting exists. */
static u32 mt_seg_pool(struct btu_device *dev, const struct btu_segh *seg)
{
    // Segments are numbered pool by pool: with 1024 segments to a pool, segment 2050 belongs to
    // pool 2.
    return seg->sf_no / (u32)(dev->du_size / dev->seg_size);
}

static bool mt_mask_has(struct btu_device *dev, u32 which, u32 pool)
{
    const u64 w = __atomic_load_n(&dev->du_mask[which][pool >> 6], __ATOMIC_ACQUIRE);
    return pool < 128 && (w >> (pool & 63)) & 1;
}

void mt_request_collapse(struct btu_mtlog_ctx *c)
{
    // Stored before the wake, so the woken thread finds the request.
    c->gc_thread.req.store(1);
    wake_up(&c->gc_thread.wq);
}

// Takes one segment and makes it the newest link of the chain. The pools are tried in turn from
// the one after the last used, which spreads successive segments over them. A null return leaves
// seg_seq, last_seg and last_pool alone, so the numbering gets no gap and the caller may try
// again. These three change under no lock here, so calls must not overlap.
struct btu_segh *allocate_metalog_segment(struct btu_device *dev)
{
    struct btu_mtlog_ctx *c = mt_ctx(dev);
    const u32 pools = fseg_acct(dev)->npools;
    u32 pref = 1;
    bool fast = use_fast_du_for_mlog && c->fast_pool_mode;
    struct btu_segh *seg = nullptr;
    for (u32 i = 0; i < 10 * pools && !seg; i++) {
        const u32 p = (c->last_pool + 1 + i) % pools;
        if (fseg_pool(dev, p)->unusable)
            continue;
        // The later tries drop the preferences. With 8 pools, tries 0 to 40 keep them and 41 to 79
        // take any pool that passes the remaining tests.
        if (i > 5 * pools)
            fast = false, pref = 0;
        if (fast && !dev->du[p].flags)
            continue;
        /* The header area and the L1 map pools keep their write capacity
         * unless every pool is its own group. */
        if (!dev->du_grp_flag[0] && (btu_pool_is_segh_area(dev, p) || mt_mask_has(dev, BTU_DUM_RMAPL1, p)))
            continue;
        seg = btu_get_free_seg(dev, SEG_TYPE_META, p, 2, pref);
    }
    if (!seg)
        return nullptr;
    if (dev->feature_word & BTU_FEAT_SPARSE)
        BTU_ASSERT(btu_write_del_seg_log(dev, dev->d.blks_per_seg * seg->sf_no, 1) == 0);
    // The first segment ever gets 0, because MT_SEQ_NONE is all ones and wraps.
    c->seg_seq++;
    c->last_pool = mt_seg_pool(dev, seg);
    spin_lock(&seg->lock);
    seg->uf_data0 = seg->uf_data1 = seg->uf_data2 = seg->uf_data3 = 0;
    seg->sf_seg_type = SEG_TYPE_META;
    seg->uf_data0 = (u32)c->seg_seq;
    seg->uf_data1 = (u32)(c->seg_seq >> 32);
    // This names the predecessor, (u32)-1 for the first segment, so last_seg may move on only
    // afterwards.
    seg->uf_data3 = c->last_seg;
    spin_unlock(&seg->lock);
    c->last_seg = seg->sf_no;
    const int rc = btu_fseg_write_header(dev, seg, SEGH_W_SYNC);
    if (rc && !qftl_is_ro(dev))
        btu_set_ro(dev, "btu_seg_write failed with error %d\n", rc);
    return seg;
}

// Moves up to n spare nodes to the free list, each with a fresh segment. Adding at the tail keeps
// that list in sequence order, which mt_set_next_wr_seg checks. The node is on neither list during
// the allocation, because the retries sleep and no spin lock may be held across them.
void populate_mtlog_dirty_list(struct btu_device *dev, u32 n)
{
    struct btu_mtlog_ctx *c = mt_ctx(dev);
    for (u32 k = 0; k < n; k++) {
        spin_lock(&c->spare_lock);
        if (list_empty(&c->spare_list)) {
            spin_unlock(&c->spare_lock);
            return;
        }
        struct mt_chain_node *node = list_first_entry(&c->spare_list, struct mt_chain_node, link);
        list_del_init(&node->link);
        spin_unlock(&c->spare_lock);
        // Holds only once the replay has taken the rebuilt chain off the head of the spare list.
        BTU_ASSERT(!node->seg);
        struct btu_segh *seg = allocate_metalog_segment(dev);
        for (u32 t = 1; !seg && t < MT_POPULATE_TRIES; t++) {
            msleep(5);
            c->free_waits[1]++;
            seg = allocate_metalog_segment(dev);
        }
        if (seg) {
            node->seg = seg;
            spin_lock(&c->free_lock);
            list_add_tail(&node->link, &c->free_list);
            c->free_cnt++;
            spin_unlock(&c->free_lock);
        } else {
            spin_lock(&c->spare_lock);
            list_add_tail(&node->link, &c->spare_list);
            spin_unlock(&c->spare_lock);
        }
    }
}

int mt_mark_passive(struct btu_device *dev, struct btu_segh *seg)
{
    spin_lock(&seg->lock);
    seg->sf_seg_type = (seg->sf_seg_type & ~SEG_TYPE_ACTIVE) | SEG_TYPE_PASSIVE;
    spin_unlock(&seg->lock);
    // Gives up the pool's work group in the log's mask, the counterpart of the claim in
    // mt_reserve_wg: 0x0f with a group of 0x0c leaves 0x03.
    const u32 p = mt_seg_pool(dev, seg);
    for (u32 w = 0; w < 2; w++)
        __atomic_and_fetch(&dev->du_mask[BTU_DUM_META][w], ~dev->wg_mask[p][w], __ATOMIC_RELEASE);
    const int rc = btu_fseg_write_header(dev, seg, SEGH_W_QUEUE);
    // A read-only device cannot take the header write, so -EROFS passes as success and the mark in
    // memory has to do.
    if (rc && rc != -EROFS) {
        PXM_ERR(dev->ctrl, "Seg header write failed while marking segment %u as PASSIVE\n", seg->sf_no);
        return rc;
    }
    return 0;
}

/* The pool's work group becomes the log's: busy when map or wear-levelling
 * segments (or, grouped, namespace records) write there; otherwise the
 * group's open delayed writes are forced out and the pool's own ones waited
 * for, so the log's delayed writes never share a stage with the front end's. */
static bool mt_reserve_wg(struct btu_device *dev, u32 pool)
{
    // The test and the claim sit under one hold of aseg_lock, so no other holder can come in
    // between.
    spin_lock(&dev->aseg_lock);
    const bool busy = btu_m128_test(dev->du_mask[BTU_DUM_RMAPL0], pool) ||
                      btu_m128_test(dev->du_mask[BTU_DUM_RMAPL1], pool) ||
                      btu_m128_test(dev->du_mask[BTU_DUM_WRWL], pool) ||
                      (!dev->du_grp_flag[0] && btu_m128_test(dev->du_mask[BTU_DUM_NS], pool));
    if (!busy) {
        u64 m[2];
        btu_du_bits(dev, pool, false, m);
        dev->du_mask[BTU_DUM_META][0] |= m[0];
        dev->du_mask[BTU_DUM_META][1] |= m[1];
    }
    spin_unlock(&dev->aseg_lock);
    if (busy)
        return false;
    btu_wg_force_commit(dev, pool, dev->wg_mask[pool]);
    // A short wait is spun out; a longer one sleeps 1 ms at a time with no upper bound, which is
    // possible only with aseg_lock dropped.
    for (u32 i = 0; i < MT_INUSE_SPINS && mt_mask_has(dev, BTU_DUM_INUSE, pool); i++)
        cpu_relax();
    while (mt_mask_has(dev, BTU_DUM_INUSE, pool))
        msleep(1);
    return true;
}

// Passing states such as a pending erase count too: the caller then skips the segment and does not
// wait for the pool.
static bool mt_pool_unwritable(struct btu_device *dev, u32 pool)
{
    if (mt_mask_has(dev, BTU_DUM_BLOCKED, pool) || fseg_pool(dev, pool)->unusable ||
        mt_mask_has(dev, BTU_DUM_ERASE, pool))
        return true;
    spin_lock(&dev->aseg_lock);
    const bool erasing = btu_m128_test(fseg_acct(dev)->erase_pending, pool);
    spin_unlock(&dev->aseg_lock);
    return erasing;
}

static bool mt_collapse_may_start(struct btu_mtlog_ctx *c)
{
    return !c->collapse_in_progress.load() && c->collapse_running.load();
}

// Retires the current segment and opens the next free one. It may sleep for as long as the free
// list is empty, and ends with -EROFS once the device is read-only.
int mt_set_next_wr_seg(struct btu_device *dev)
{
    struct btu_mtlog_ctx *c = mt_ctx(dev);
    // Read before the loop, because the first pass gives up cur_node and the check against the
    // next segment's number comes later, perhaps after many waits.
    const u64 prev = c->cur_node && c->cur_node->seg ? mt_seg_seq(c->cur_node->seg) : MT_SEQ_NONE;
    for (;;) {
        if (qftl_is_ro(dev)) {
            PXM_ERR(dev->ctrl, "Failed to get a free Meta Segment\n");
            return -EROFS;
        }
        if (c->cur_node) {
            BTU_ASSERT(mt_mark_passive(dev, c->cur_node->seg) == 0);
            spin_lock(&c->seg_lock);
            list_add_tail(&c->cur_node->link, &c->seg_list);
            if (++c->seg_cnt > c->seg_hwm)
                c->seg_hwm = c->seg_cnt;
            spin_unlock(&c->seg_lock);
            // A pass repeated for want of a free segment must not retire the same node twice.
            c->cur_node = nullptr;
        }
        struct mt_chain_node *node = nullptr;
        spin_lock(&c->free_lock);
        if (list_empty(&c->free_list)) {
            c->free_lwm = 0;
        } else {
            node = list_first_entry(&c->free_list, struct mt_chain_node, link);
            list_del_init(&node->link);
            if (--c->free_cnt < c->free_lwm)
                c->free_lwm = c->free_cnt;
        }
        spin_unlock(&c->free_lock);
        if (!node) {
            msleep(1);
            if (mt_collapse_may_start(c))
                mt_request_collapse(c);
            c->free_waits[0]++;
            continue;
        }
        struct btu_segh *seg = node->seg;
        BTU_ASSERT(seg);
        if (prev != MT_SEQ_NONE && mt_seg_seq(seg) != prev + 1) {
            PXM_ERR(dev->ctrl, "Previous metalog sequence number %llu is not contiguous to current %llu\n",
                    (unsigned long long)prev, (unsigned long long)mt_seg_seq(seg));
            BTU_ASSERT(0);
        }
        node->collapse_mark = 0;
        node->first_seq = MT_SEQ_NONE;
        node->bad_eb.store(0);
        const u32 pool = mt_seg_pool(dev, seg);
        const u64 start = (u64)seg->wb_start * dev->wb_size;
        if (mt_pool_unwritable(dev, pool) || !mt_reserve_wg(dev, pool)) {
            /* Retired unwritten at the next switch, released by a collapse. */
            c->mt_rw_offset = c->seg_end = start + dev->seg_size;
            c->segs_skipped++;
        } else {
            c->mt_rw_offset = start;
            c->seg_end = start + dev->seg_size;
        }
        c->cur_node = node;
        spin_lock(&seg->lock);
        seg->sf_erase_time = btu_instance_time(dev);
        seg->sf_seg_type |= SEG_TYPE_ACTIVE;
        spin_unlock(&seg->lock);
        c->sync_cnt = 0;
        // With a trigger of 8, the request goes out once 8 passive segments are on seg_list.
        if (mt_collapse_may_start(c) && c->seg_cnt >= c->collapse_trigger)
            mt_request_collapse(c);
        return 0;
    }
}

// One step of the replay: the segment just read joins seg_list, the next node comes off the head
// of the rebuilt chain, and the read window is set to its segment. -ENOENT is the end of the chain
// and sets replay_state to MT_REPLAY_DONE, which mt_persist_end_markers waits for before it
// computes new markers.
int mt_get_next_rd_seg(struct btu_device *dev)
{
    struct btu_mtlog_ctx *c = mt_ctx(dev);
    u64 prev = MT_SEQ_NONE;
    if (c->cur_node && c->cur_node->seg) {
        struct btu_segh *seg = c->cur_node->seg;
        if (!(seg->sf_seg_type & SEG_TYPE_PASSIVE))
            BTU_ASSERT(mt_mark_passive(dev, seg) == 0);
        prev = mt_seg_seq(seg);
        spin_lock(&c->seg_lock);
        list_add_tail(&c->cur_node->link, &c->seg_list);
        c->seg_cnt++;
        spin_unlock(&c->seg_lock);
        c->cur_node = nullptr;
    }
    if (!(dev->btu_state_flags & BTU_ST_DIRTY) && c->last_seq == c->end_last) {
        /* The rest of the chain was pre-allocated and never written. */
        spin_lock(&c->spare_lock);
        spin_lock(&c->seg_lock);
        while (!list_empty(&c->spare_list)) {
            struct mt_chain_node *n = list_first_entry(&c->spare_list, struct mt_chain_node, link);
            if (!n->seg)
                break;
            n->bad_eb.store(0);
            list_move_tail(&n->link, &c->seg_list);
            c->seg_cnt++;
        }
        spin_unlock(&c->seg_lock);
        spin_unlock(&c->spare_lock);
    }
    struct mt_chain_node *node = nullptr;
    spin_lock(&c->spare_lock);
    if (!list_empty(&c->spare_list)) {
        node = list_first_entry(&c->spare_list, struct mt_chain_node, link);
        // A node without a segment marks the end of the chain, as the rebuild fills nodes from the
        // head. It stays on the list for populate_mtlog_dirty_list.
        if (node->seg)
            list_del_init(&node->link);
        else
            node = nullptr;
    }
    spin_unlock(&c->spare_lock);
    if (!node) {
        c->replay_state = MT_REPLAY_DONE;
        // After a clean stop the replay must end on the recorded entry: 498 against 500 turns the
        // device read-only. In dirty mode end_last is MT_SEQ_NONE and the test is off.
        if (c->end_last != MT_SEQ_NONE && c->end_last != c->last_seq && !qftl_is_ro(dev))
            btu_set_ro(dev, "metalog sequence %llu is not same as persisted last sequence %llu\n",
                       (unsigned long long)c->last_seq, (unsigned long long)c->end_last);
        return -ENOENT;
    }
    struct btu_segh *seg = node->seg;
    if (prev != MT_SEQ_NONE && mt_seg_seq(seg) != prev + 1) {
        PXM_ERR(dev->ctrl, "Previous metalog sequence number %llu is not contiguous to current %llu\n",
                (unsigned long long)prev, (unsigned long long)mt_seg_seq(seg));
        BTU_ASSERT(0);
    }
    PXM_INFO(dev->ctrl, "mtseg picking seg %u sq %llu csq %llu for scan\n", seg->sf_no,
             (unsigned long long)mt_seg_seq(seg), (unsigned long long)c->last_seq);
    node->collapse_mark = 0;
    node->bad_eb.store(0);
    node->first_seq = MT_SEQ_NONE;
    c->cur_node = node;
    // wb_start counts write blocks and the window is in bytes: block 64 of 262144 bytes opens it
    // at 16777216.
    c->mt_rw_offset = (u64)seg->wb_start * dev->wb_size;
    c->seg_end = c->mt_rw_offset + dev->seg_size;
    return 0;
}
