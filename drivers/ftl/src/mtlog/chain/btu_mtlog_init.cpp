/* The log's start-up and shutdown: every request, buffer, list, the ring,
 * the credit limiter and "meta_stats" made in a fixed order and undone in
 * reverse; the chain rebuilt from the segment records; the end markers read
 * at start and written at a clean stop. */
#define BTU_SRC "btu_mtlog_init.cpp"
#include <cstdio>

#include "ftl/src/core/btu_assert.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/mtlog/chain/btu_mtseg_chain.h"
#include "ftl/src/rl/rate_limit.h"
#include "ftl/src/rmap/qtree_flash.h"
#include "ftl/src/seg/btu_seg.h"
#include "diagnostic/pxmdebug.h"
#include "ndm/early_io.h"
#include "ndm/zone_svc.h"
#include "kplat/mem.h"
#include "kplat/time.h"

#define MT_WLC_TYPE 3
#define MT_THREAD_NAME_LEN 21

static struct btu_device *D(struct btu_mtlog_ctx *c) { return c->dev; }

// Makes one request of the given number of IO units with as many buffers. The caller's pointer is
// written only on success, so after a failed call the slot stays null in the zeroed context and
// mt_put_io passes over it.
static int mt_early_io(struct btu_mtlog_ctx *c, u32 op, u32 units, u32 flags, bool per_unit_desc,
                       struct nio **out)
{
    struct early_iorp rp = {};
    rp.op = op;
    rp.num_iounits = (s32)units;
    rp.num_bufs = (s32)units;
    struct nio *io = nullptr;
    const int rc = ndm_get_early_io(D(c)->zone, &rp, &io);
    if (rc)
        return rc;
    io->op = op;
    io->cnt = (s32)units;
    io->flags = flags;
    // Unit 0 takes the request's first descriptor. Further units get one each only on demand: with
    // 4 units, units 1 to 3 then point at iodesc[1] to iodesc[3].
    io->iou[0].iodesc = io->iodesc;
    if (per_unit_desc)
        for (u32 k = 1; k < units; k++)
            io->iou[k].iodesc = &io->iodesc[k];
    if (D(c)->flash_type == BTU_FLASH_TYPE_WLC)
        io->wlc_type = MT_WLC_TYPE;
    *out = io;
    return 0;
}

static void mt_put_io(struct nio **io)
{
    if (*io)
        ndm_put_early_io(*io);
    *io = nullptr;
}

static int mt_sync_req_init(struct btu_mtlog_ctx *c)
{
    return mt_early_io(c, NIO_OP_WRITE, c->ncols, 0x10, false, &c->sync_req);
}
static void mt_sync_req_undo(struct btu_mtlog_ctx *c) { mt_put_io(&c->sync_req); }

// Covers every stripe even after a partial start, since requests not yet made are null and
// mt_put_io skips them.
static void mt_stripe_req_undo(struct btu_mtlog_ctx *c)
{
    for (u32 j = c->nstripes; j-- > 0;)
        mt_put_io(&c->stripe[j].req);
}
static int mt_stripe_req_init(struct btu_mtlog_ctx *c)
{
    // Tested before the first request, because this loop and the undo both index stripe[] up to
    // nstripes.
    if (c->nstripes > MT_MAX_STRIPES)
        return -EINVAL;
    for (u32 j = 0; j < c->nstripes; j++) {
        const int rc = mt_early_io(c, NIO_OP_DW, c->rows, 0x410, false, &c->stripe[j].req);
        if (rc) {
            // The table's unwinding begins at the step before the failed one, so the requests made
            // so far must be put back here.
            mt_stripe_req_undo(c);
            return rc;
        }
    }
    return 0;
}

static int mt_read_req_init(struct btu_mtlog_ctx *c)
{
    return mt_early_io(c, NIO_OP_READ, c->rows, 0x10, true, &c->rd_req);
}
static void mt_read_req_undo(struct btu_mtlog_ctx *c) { mt_put_io(&c->rd_req); }

static int mt_wside_init(struct btu_mtlog_ctx *c)
{
    c->fail_status = 0;
    c->mt_rw_offset = c->seg_end = MT_SEQ_NONE;
    c->last_failed_pool = -1;
    c->cur_stripe = 0;
    // The stripes' requests were made by an earlier step and must be left alone; only the state,
    // start and buffer pointer are set.
    for (auto &s : c->stripe) {
        s.state.store(MT_STRIPE_COMMITTED);
        s.start = MT_SEQ_NONE;
        s.dram = nullptr;
    }
    return 0;
}

static int mt_buf(u8 **b, u64 n)
{
    *b = (u8 *)vzalloc(n);
    return *b ? 0 : -ENOMEM;
}
static void mt_unbuf(u8 **b)
{
    vfree(*b);
    *b = nullptr;
}

// The DRAM buffers hold a write block less its ECC bytes: 262144 bytes with 8192 of ECC leave
// 253952.
static u32 mt_data_bytes(const struct btu_mtlog_ctx *c) { return c->wb_size - c->ecc_bytes; }

static void mt_dram_undo(struct btu_mtlog_ctx *c)
{
    mt_unbuf(&c->dram_wb[1]);
    mt_unbuf(&c->dram_wb[0]);
}
static int mt_dram_init(struct btu_mtlog_ctx *c)
{
    int rc = mt_buf(&c->dram_wb[0], mt_data_bytes(c));
    if (!rc)
        rc = mt_buf(&c->dram_wb[1], mt_data_bytes(c));
    // Both buffers or none: a failed step gets no undo call, so the first one is freed here when
    // the second cannot be had.
    if (rc)
        mt_dram_undo(c);
    c->dram_sel = 1;
    return rc;
}

static int mt_fill_init(struct btu_mtlog_ctx *c) { return mt_buf(&c->fill_buf, 2ull * c->unit); }
static void mt_fill_undo(struct btu_mtlog_ctx *c) { mt_unbuf(&c->fill_buf); }

// Room for one unit per row, with stg_end just past it: 8 rows of 32768 bytes make 262144. When
// the allocation fails all the cursors are null, not offsets from null.
static int mt_stage_init(struct btu_mtlog_ctx *c)
{
    const int rc = mt_buf(&c->stg_base, (u64)c->unit * c->rows);
    c->stg_unissued = c->stg_wpos = c->stg_base;
    c->stg_end = c->stg_base ? c->stg_base + (u64)c->unit * c->rows : nullptr;
    c->stg_first = (u32)-1;
    return rc;
}
static void mt_stage_undo(struct btu_mtlog_ctx *c)
{
    mt_unbuf(&c->stg_base);
    c->stg_unissued = c->stg_wpos = c->stg_end = nullptr;
}

static int mt_split_init(struct btu_mtlog_ctx *c) { return mt_buf(&c->split_buf, 2ull * c->unit); }
static void mt_split_undo(struct btu_mtlog_ctx *c) { mt_unbuf(&c->split_buf); }

// All nodes go on the spare list in array order and without a segment. mt_chain_init counts
// positions on this list, so it must run after this step and before anything takes a node.
static int mt_lists_init(struct btu_mtlog_ctx *c)
{
    INIT_LIST_HEAD(&c->spare_list);
    INIT_LIST_HEAD(&c->seg_list);
    INIT_LIST_HEAD(&c->free_list);
    spin_lock_init(&c->spare_lock);
    spin_lock_init(&c->seg_lock);
    spin_lock_init(&c->free_lock);
    for (auto &n : c->nodes) {
        n.seg = nullptr;
        n.collapse_mark = 0;
        n.first_seq = MT_SEQ_NONE;
        n.bad_eb.store(0);
        list_add_tail(&n.link, &c->spare_list);
    }
    return 0;
}

// Each list is emptied under its own lock, one list at a time, so no two of these locks are held
// together. A second call finds the lists empty and just clears the counts again.
void cleanup_mtlog_lists(struct btu_mtlog_ctx *c)
{
    /* The nodes live in the context; the lists only let go of them. The
     * segments stay on flash with their headers. */
    c->cur_node = nullptr;
    for (const auto &l : {std::pair{&c->seg_list, &c->seg_lock}, std::pair{&c->free_list, &c->free_lock},
                    std::pair{&c->spare_list, &c->spare_lock}}) {
        spin_lock(l.second);
        while (!list_empty(l.first)) {
            struct mt_chain_node *n = list_first_entry(l.first, struct mt_chain_node, link);
            list_del_init(&n->link);
            n->seg = nullptr;
        }
        spin_unlock(l.second);
    }
    c->seg_cnt = c->free_cnt = 0;
}

// Sets the counters and marks to their start values, with MT_SEQ_NONE for sequences not yet known.
// It must come before the marker and chain steps, which overwrite last_seq, seg_seq, last_seg and
// replay_state with what they find.
static int mt_settings_init(struct btu_mtlog_ctx *c)
{
    c->collapse_trigger = meta_cmpct_tgr;
    c->free_waits[0] = c->free_waits[1] = 0;
    c->replay_state = MT_REPLAY_READING;
    c->last_seq = MT_SEQ_NONE;
    c->last_seg = (u32)-1;
    c->seg_seq = MT_SEQ_NONE;
    // The low-water mark starts at the highest value so that the first segment taken lowers it.
    c->free_lwm = (u32)-1;
    c->seg_hwm = 0;
    c->wbs_started = MT_SEQ_NONE;
    c->segs_skipped = 0;
    c->dws_skipped = 0;
    c->fw_cleared = c->fw_yield = 0;
    c->spin_path = c->nospin_path = c->spin_yields = 0;
    c->synced_mark = MT_SEQ_NONE;
    spin_lock_init(&c->dws_skipped_lock);
    spin_lock_init(&c->upcall_lock);
    return 0;
}

// In dirty mode both markers become MT_SEQ_NONE, which also turns off the comparison with the last
// replayed sequence in mt_get_next_rd_seg. Otherwise they are read back; a pair of 501 and 500 is
// an empty window and sets last_seq to 500.
static int mt_markers_init(struct btu_mtlog_ctx *c)
{
    struct btu_device *dev = D(c);
    if (dev->btu_state_flags & BTU_ST_DIRTY) {
        c->end_first = c->end_last = MT_SEQ_NONE;
        PXM_INFO(dev->ctrl, "Device in the dirty mode, skipping metalog marker reads\n");
        return 0;
    }
    meta_read_end_marker(dev, &c->end_first, &c->end_last);
    PXM_INFO(dev->ctrl, "Reading metalog end markers %llu and %llu\n", (unsigned long long)c->end_first,
             (unsigned long long)c->end_last);
    /* A clean stop after every segment was released leaves an empty window
     * (first = last + 1): nothing is left to replay, and the writer goes on
     * at last + 1. */
    if (c->end_last != MT_SEQ_NONE && c->end_first == c->end_last + 1)
        c->last_seq = c->end_last;
    return 0;
}

// With write_markers zero, or before the replay is done, the pair read at start is handed on
// unchanged. Otherwise last is last_seq and first is the lowest first_seq among the nodes found:
// 300 and 420 give 300.
void mt_persist_end_markers(struct btu_mtlog_ctx *c, int write_markers)
{
    struct btu_device *dev = D(c);
    u64 first = c->end_first, last = c->end_last;
    /* Markers computed from a chain the replay never walked would claim
     * an empty log: until the replay is done the read ones stay. A
     * read-only instance writes no end-marker record at all; its log may
     * miss entries the markers would claim. */
    if (write_markers && c->replay_state == MT_REPLAY_DONE && !qftl_is_ro(dev)) {
        last = c->last_seq;
        first = MT_SEQ_NONE;
        // A node whose first_seq is still MT_SEQ_NONE has no entry sequence to offer and does not
        // count.
        auto lower = [&](const struct mt_chain_node *n) {
            BTU_ASSERT(n->seg);
            if (n->first_seq != MT_SEQ_NONE && n->first_seq < first)
                first = n->first_seq;
        };
        spin_lock(&c->seg_lock);
        const struct mt_chain_node *n;
        list_for_each_entry(n, &c->seg_list, link)
            lower(n);
        spin_unlock(&c->seg_lock);
        // The current node is on no list, so the walk above does not meet it.
        if (c->cur_node && c->cur_node->seg)
            lower(c->cur_node);
        /* Everything written was released: an empty window just past the
         * last entry (both all ones when nothing was ever written). */
        if (first == MT_SEQ_NONE)
            first = last + 1 ? last + 1 : MT_SEQ_NONE;
        PXM_INFO(dev->ctrl, "Writing metalog end markers %llu and %llu\n", (unsigned long long)first,
                 (unsigned long long)last);
        // An empty window may have first one above last, 501 over 500; anything beyond that would
        // be a gap.
        BTU_ASSERT(last == MT_SEQ_NONE ? first == MT_SEQ_NONE : first <= last + 1);
    }
    meta_write_end_marker(dev, first, last);
}

static void mt_markers_undo(struct btu_mtlog_ctx *c) { mt_persist_end_markers(c, c->write_markers); }

// One pass over the segment headers counts the log's segments and finds the lowest sequence. With
// none found *min stays null, so the caller must test the count before using it.
static void mt_chain_found(struct btu_device *dev, u32 *count, struct btu_segh **min)
{
    *count = 0;
    *min = nullptr;
    for (u32 s = 0; s < dev->total_segs; s++) {
        struct btu_segh *seg = &dev->segh.segs[s];
        if (!(seg->sf_seg_type & SEG_TYPE_META))
            continue;
        ++*count;
        if (!*min || mt_seg_seq(seg) < mt_seg_seq(*min)) {
            *min = seg;
            PXM_INFO(dev->ctrl, "Found start metalog segment %u type 0x%x min_seq %llu\n", seg->sf_no,
                     seg->sf_seg_type, (unsigned long long)mt_seg_seq(seg));
        }
    }
}

// Finds the node at a given position by counting from the head of the spare list; null when pos is
// past the end. The caller holds spare_lock.
static struct mt_chain_node *mt_spare_at(struct btu_mtlog_ctx *c, u64 pos)
{
    struct mt_chain_node *n;
    u64 i = 0;
    list_for_each_entry(n, &c->spare_list, link)
        if (i++ == pos)
            return n;
    return nullptr;
}

// Rebuilds the chain's order on the spare list itself: the segment with sequence q goes into the
// node at position q - min_seq, so with a minimum of 40 sequence 42 takes the third node. The
// filled nodes end up at the head in chain order, where mt_get_next_rd_seg takes them off one by
// one.
static int mt_chain_init(struct btu_mtlog_ctx *c)
{
    struct btu_device *dev = D(c);
    u32 count = 0;
    struct btu_segh *min = nullptr;
    mt_chain_found(dev, &count, &min);
    if (count > MT_CHAIN_NODES) {
        PXM_ERR(dev->ctrl, "Metalog segment count(%d) out of range\n", (int)count);
        return -EINVAL;
    }
    if (!count) {
        c->replay_state = MT_REPLAY_EMPTY;
        return 0;
    }
    const u64 min_seq = mt_seg_seq(min);
    spin_lock(&c->spare_lock);
    int rc = 0;
    for (u32 s = 0; s < dev->total_segs && !rc; s++) {
        struct btu_segh *seg = &dev->segh.segs[s];
        if (!(seg->sf_seg_type & SEG_TYPE_META))
            continue;
        const u64 q = mt_seg_seq(seg);
        struct mt_chain_node *n = mt_spare_at(c, q - min_seq);
        /* A sequence met twice would leave one of the two segments out of
         * every list for good: refused like one beyond the nodes. */
        if (!n || n->seg) {
            PXM_ERR(dev->ctrl, "Could not add metalog segment %u into the dirtylist sequence %llu min_sequence %llu\n",
                    seg->sf_no, (unsigned long long)q, (unsigned long long)min_seq);
            rc = -EINVAL;
            break;
        }
        n->seg = seg;
        /* The newest segment, not the one met last by number, is the one
         * the next segment's header names as its predecessor. */
        if (c->seg_seq == MT_SEQ_NONE || q > c->seg_seq) {
            c->seg_seq = q;
            c->last_seg = seg->sf_no;
        }
        PXM_INFO(dev->ctrl, "Adding metalog segment %u at cur_seq %llu\n", seg->sf_no, (unsigned long long)q);
    }
    // Placing by position leaves a missing segment as an empty node, so gaps show only now: 40, 41
    // and 43 fill nodes 0, 1 and 3, and 43 is refused because 42 was due.
    u64 prev = MT_SEQ_NONE;
    struct mt_chain_node *n;
    list_for_each_entry(n, &c->spare_list, link) {
        if (rc || !n->seg)
            continue;
        const u64 q = mt_seg_seq(n->seg);
        if (prev != MT_SEQ_NONE && q != prev + 1) {
            PXM_ERR(dev->ctrl, "Metalog segment sequence not contiguous, last_sequnce %llu current %llu\n",
                    (unsigned long long)prev, (unsigned long long)q);
            rc = -EINVAL;
        }
        prev = q;
    }
    spin_unlock(&c->spare_lock);
    return rc;
}

static void mt_chain_undo(struct btu_mtlog_ctx *c) { cleanup_mtlog_lists(c); }

static int mt_timer_init(struct btu_mtlog_ctx *c)
{
    c->timer_id = ndm_alloc_timer(D(c)->zone);
    return c->timer_id < 0 ? -ENOENT : 0;
}
static void mt_timer_undo(struct btu_mtlog_ctx *c)
{
    // An id of 0 counts as a real timer; only a negative one means there is none.
    if (c->timer_id >= 0)
        ndm_free_timer(D(c)->zone, c->timer_id);
    c->timer_id = -1;
}

static int mt_ring_init(struct btu_mtlog_ctx *c) { return mt_update_map_desc_init(c); }
static void mt_ring_undo(struct btu_mtlog_ctx *c)
{
    mt_update_map_desc_deinit(c->desc);
    c->desc = nullptr;
}

// Half the ring is the credit ceiling, and the start credit is that half less the reserve added up
// below. With a ring of 1024 and 100 reserved the ceiling is 512 and the start credit 412. The
// ring step must come first, because ring_size is read here.
static int mt_limiter_init(struct btu_mtlog_ctx *c)
{
    struct btu_device *dev = D(c);
    const s64 half = c->desc->ring_size / 2;
    s64 rsv = 0;
    if (dev->feature_word & BTU_FEAT_SPARSE)
        rsv = (s64)btu_rmap_reserved_sz(dev) + (s64)btu_l1rec_reserved_sz(dev) + c->meta_copies;
    if (dev->feature_word & 0x2)
        rsv += 2ll * dev->num_dus;
    // A reserve as large as the half would leave no credit to start with, so the start-up is
    // refused.
    if (half <= rsv)
        return -EPERM;
    const int id = init_rate_limit(1);
    if (id <= 0)
        return -ENOMEM;
    c->rl_id = id;
    turn_on_rate_limit(id);
    rate_limit_set_ratio(id, calc_add_ratio(1, 1));
    /* The ceiling first, so the start-up credits are checked against it. */
    rate_limit_set_max_credits(id, half);
    rate_limit_add_credit(id, half - rsv);
    return 0;
}

// An id of 0 or less stands for no limiter. mt_limiter_init stores only positive ids, and clearing
// the id here makes a repeated call do nothing.
void mtlog_cleanup_rate_limit(struct btu_mtlog_ctx *c)
{
    if (c->rl_id <= 0)
        return;
    turn_off_rate_limit(c->rl_id);
    deinit_rate_limit(c->rl_id);
    c->rl_id = 0;
}

static void mt_thread_rec_init(struct btu_mtlog_ctx *c, struct mt_thread_rec *r)
{
    INIT_LIST_HEAD(&r->link);
    // The null task makes btu_mtlog_deinit_thread return at once for a writer that was never
    // started.
    r->task = nullptr;
    r->err = 0;
    r->dev = D(c);
    init_waitqueue_head(&r->wq);
    r->req.store(0);
    r->flag2 = 0;
    r->stop = 0;
    spin_lock_init(&r->lock);
}
static int mt_threads_init(struct btu_mtlog_ctx *c)
{
    mt_thread_rec_init(c, &c->wr_thread);
    mt_thread_rec_init(c, &c->gc_thread);
    return 0;
}

// From here the device points at the context. Later steps can still fail; the unwinding then
// clears the pointer before the context is freed.
static int mt_publish(struct btu_mtlog_ctx *c)
{
    D(c)->mtlog = c;
    return 0;
}
static void mt_unpublish(struct btu_mtlog_ctx *c) { D(c)->mtlog = nullptr; }

static int mt_sync_limit_init(struct btu_mtlog_ctx *c)
{
    struct btu_device *dev = D(c);
    // The limit is computed from the segment map's tree, so that tree must be in place before the
    // log starts.
    if (!dev->mseg || !dev->mseg->tree)
        return -EINVAL;
    c->sync_limit = get_max_qtf_sync(dev->mseg->tree);
    if (c->sync_limit == 1)
        PXM_WARN(dev->ctrl, "Computed max_qtf_sync threshold set to %u.\n", c->sync_limit);
    return 0;
}

// As the last step, it registers the file once the other parts of the context exist, and its undo
// runs before theirs. If the registration fails the block is freed here, because no undo follows.
static int mt_stats_init(struct btu_mtlog_ctx *c)
{
    c->stats_reg = (struct vreg *)kzalloc(sizeof(*c->stats_reg), GFP_KERNEL);
    if (!c->stats_reg)
        return -ENOMEM;
    const int rc = btu_reg_file(D(c), c->stats_reg, "meta_stats", VREG_READABLE | VREG_MULTIPART, 1, btu_meta_stats, c);
    if (rc) {
        kfree(c->stats_reg);
        c->stats_reg = nullptr;
    }
    return rc;
}
static void mt_stats_undo(struct btu_mtlog_ctx *c)
{
    // The entry is unregistered before its memory goes; a set ctrl is taken as the sign that it
    // was registered.
    if (c->stats_reg && c->stats_reg->ctrl)
        cleanup_some_registers2(c->stats_reg, 1);
    kfree(c->stats_reg);
    c->stats_reg = nullptr;
}

// One start-up step and its reverse. An init that fails must clean up after itself, as its own
// undo is not called. A null undo marks a step that only sets fields of the context.
struct mt_init_step {
    const char *name;
    int (*init)(struct btu_mtlog_ctx *c);
    void (*undo)(struct btu_mtlog_ctx *c);
};

/* Resource 1, the context, is made before the table and freed after it. */
static const struct mt_init_step mt_steps[] = {
    {"synchronous request", mt_sync_req_init, mt_sync_req_undo},
    {"stripe requests", mt_stripe_req_init, mt_stripe_req_undo},
    {"read request", mt_read_req_init, mt_read_req_undo},
    {"write-side fields", mt_wside_init, nullptr},
    {"DRAM write buffers", mt_dram_init, mt_dram_undo},
    {"fill buffer", mt_fill_init, mt_fill_undo},
    {"staging buffer", mt_stage_init, mt_stage_undo},
    {"split buffer", mt_split_init, mt_split_undo},
    {"lists and chain nodes", mt_lists_init, nullptr},
    {"settings and counters", mt_settings_init, nullptr},
    {"end markers", mt_markers_init, mt_markers_undo},
    {"the chain", mt_chain_init, mt_chain_undo},
    {"wake-up timer", mt_timer_init, mt_timer_undo},
    {"map-update ring", mt_ring_init, mt_ring_undo},
    {"credit limiter", mt_limiter_init, mtlog_cleanup_rate_limit},
    {"thread records", mt_threads_init, nullptr},
    {"publication", mt_publish, mt_unpublish},
    {"reverse-map sync limit", mt_sync_limit_init, nullptr},
    {"meta_stats", mt_stats_init, mt_stats_undo},
};
#define MT_NSTEPS (sizeof(mt_steps) / sizeof(mt_steps[0]))

// Undoes the first done steps, newest first: 3 runs the undos of steps 2, 1 and 0.
static void mt_undo_steps(struct btu_mtlog_ctx *c, u32 done)
{
    while (done-- > 0)
        if (mt_steps[done].undo)
            mt_steps[done].undo(c);
}

int btu_mtlog_init_ds(struct btu_device *dev, u32 unit)
{
    // A zero eb_size counts as 0 blocks and passes the limit; a 64 MiB segment with 4 MiB blocks
    // gives 16.
    const u32 ebs = dev->eb_size ? dev->seg_size / dev->eb_size : 0;
    if (ebs > MT_MAX_EBS_PER_SEG) {
        PXM_ERR(dev->ctrl, "Metalog can't operate in a configuration where EB per segment is greater than %d\n",
                (int)MT_MAX_EBS_PER_SEG);
        return -EINVAL;
    }
    struct btu_mtlog_ctx *c = (struct btu_mtlog_ctx *)kzalloc(sizeof(*c), GFP_KERNEL);
    if (!c)
        return -ENOMEM;
    init_waitqueue_head(&c->ack_wq);
    mt_ctx_geometry(c, dev, unit);
    // Zeroed memory would read as timer 0, which mt_timer_undo and btu_mtlog_deinit_thread take
    // for a real timer.
    c->timer_id = -1;
    // The column count must be even and a unit must hold whole entries: with 16-byte entries a
    // unit of 4096 passes and 4100 does not.
    if (!unit || !c->ncols || c->ncols % 2 || unit % c->entry_size) {
        kfree(c);
        return -EINVAL;
    }
    for (u32 i = 0; i < MT_NSTEPS; i++) {
        int rc = mt_steps[i].init(c);
        if (rc) {
            // Zero keeps mt_persist_end_markers from computing markers out of a context that is
            // only partly built.
            c->write_markers = 0;
            mt_undo_steps(c, i);
            kfree(c);
            return rc < 0 ? rc : -EINVAL;
        }
    }
    c->resources = MT_NSTEPS;
    return 0;
}

// Accepts null. The thread records lie inside the context and are the threads' argument, so the
// threads must have ended before this frees it.
void btu_mtlog_deinit_ds(struct btu_mtlog_ctx *c, int write_markers)
{
    if (!c)
        return;
    c->write_markers = write_markers ? 1 : 0;
    mt_undo_steps(c, c->resources);
    kfree(c);
}

// Creates the thread asleep, fills in rec and only then lets it run with rec as its argument. The
// pattern must hold one %s for the device name. On failure task is null and the negative code is
// both returned and kept in rec->err.
int mt_create_worker_thread(struct btu_device *dev, struct mt_thread_rec *rec, int (*fn)(void *), const char *pattern)
{
    char name[MT_THREAD_NAME_LEN];
    // At most 20 characters fit and a longer name is cut: the prefix ztc_mtw leaves 13 for the
    // device name.
    snprintf(name, sizeof(name), pattern, dev->name);
    // The finished name goes through its own %s, so a percent sign in it is not read as a format.
    struct task_struct *t = kthread_create(fn, rec, "%s", name);
    if (IS_ERR(t)) {
        rec->err = (int)PTR_ERR(t);
        rec->task = nullptr;
        PXM_ERR(dev->ctrl, "%s creation failed\n", name);
        return rec->err;
    }
    /* Stored before the wake, so the thread's own stop test finds it. */
    rec->task = t;
    rec->err = 0;
    wake_up_process(t);
    PXM_INFO(dev->ctrl, "Starting thread %s time %llu\n", name, (unsigned long long)get_cycles());
    return 0;
}
