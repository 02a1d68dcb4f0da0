/* One level's set of map segments, built from the segment table at mount:
 * every segment of the level listed, closed, counted fully invalid until
 * the mount finds its live units, and the level's mirrored I/O. */
#define BTU_SRC "drivers/ftl/btu_mseg"
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/src/core/btu_assert.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/seg/btu_segh_io.h"
#include "ftl/src/super/btu_raid1.h"
#include "kplat/mem.h"
#include "ndm/iocheck.h"
#include "ndm/wlc.h"

// Builds one map level at mount, in an order the steps depend on. btu_map_init fills the free list
// with preallocated nodes, scan_segments moves one node to the set's list for each matching table
// entry, and then come the sequence counters, the mirrored I/O and, for L0, a buffer pool. The
// sequence in the segment headers decides both the L0 list order and the number the next new
// segment gets. A failure after the nodes exist goes through btu_map_deinit, which leaves the set
// empty.
#define MSEG_WLC_L0 4
#define MSEG_WLC_L1 5

// Walks up from the lowest sequence: with 3 and 7 listed, 5 goes in front of 7, and an equal
// sequence goes behind the one already there. l0_low_seq is read from the head, so the order must
// hold.
static void insert_by_seq(struct mseg_set *set, struct mseg_node *n)
{
    for (struct list_head *e = set->segs.next; e != &set->segs; e = e->next) {
        struct mseg_node *o = container_of(e, struct mseg_node, link);
        if (mseg_seq(o->seg) > mseg_seq(n->seg)) {
            __list_add(&n->link, e->prev, e);
            return;
        }
    }
    list_add_tail(&n->link, &set->segs);
}

static int scan_segments(struct btu_device *dev, struct mseg_set *set, u32 *last_seg)
{
    const bool l0 = set->type == SEG_TYPE_RMAPL0;
    const bool remember = (dev->btu_state_flags & BTU_ST_DIRTY) && qftl_wl_caching_enabled(dev);
    u32 best_seq = 0;
    *last_seg = 0;
    for (u32 i = 0; i < dev->total_segs; i++) {
        struct btu_segh *s = &dev->segh.segs[i];
        if (!(s->sf_seg_type & set->type) || (s->sf_seg_type & (SEG_TYPE_RESERVED | SEG_TYPE_BAD)))
            continue;
        // The preallocated nodes are the ceiling: with a limit of 8, the ninth matching segment
        // ends the scan with -ENOMEM.
        if (list_empty(&set->free)) {
            PXM_ERR(dev->ctrl, "Too many %x segment %u\n", set->type, set->nsegs);
            return -ENOMEM;
        }
        struct mseg_node *n = container_of(set->free.next, struct mseg_node, link);
        list_del(&n->link);
        n->seg = s;
        n->pending_bad = 0;
        if (l0)
            insert_by_seq(set, n);
        else
            list_add(&n->link, &set->segs);
        set->nsegs++;
        // A segment still open is closed in its header on flash as well, so writing resumes in a
        // newly allocated one. -EROFS is let through so that a read-only device can still be
        // scanned.
        if (!(s->sf_seg_type & SEG_TYPE_PASSIVE)) {
            s->sf_seg_type |= SEG_TYPE_PASSIVE;
            const int rc = btu_seg_write(dev, s, SEGH_W_SYNC);
            if (rc && rc != -EROFS)
                return rc;
        }
        s->inval_cnt = (s32)mseg_full_count(dev, set);
        PXM_INFO(dev->ctrl, "Adding %x segment %u, seq %u\n", set->type, s->sf_no, mseg_seq(s));
        if (mseg_seq(s) > set->next_seq)
            set->next_seq = mseg_seq(s);
        if (remember && mseg_seq(s) >= best_seq) {
            best_seq = mseg_seq(s);
            *last_seg = s->sf_no;
        }
        if ((dev->btu_state_flags & BTU_ST_REBUILD) && btu_rebuild_get_failing_slice(dev, s->pool) != 255) {
            s->aflag |= MSEG_MF_MOVE;
            set->gc_due = 1;
        }
    }
    return 0;
}

// The set must come in zeroed: next_seq is only raised from its old value, and a failure frees
// whatever wnio, rcfg and dpp_made say exists.
int btu_map_init(struct btu_device *dev, struct mseg_set *set, u32 limit, u32 type)
{
    struct btu_mseg_ctx *m = dev->mseg;
    const bool l0 = type == SEG_TYPE_RMAPL0;
    set->type = type;
    spin_lock_init(&set->lock);
    init_waitqueue_head(&set->wq);
    INIT_LIST_HEAD(&set->segs);
    INIT_LIST_HEAD(&set->free);
    set->dpp_pool = RAID1_NO_DMA_POOL;
    set->limit = limit;
    set->nodes = limit ? (struct mseg_node *)vzalloc(sizeof(struct mseg_node) * limit) : nullptr;
    if (limit && !set->nodes)
        return -ENOMEM;
    for (u32 i = 0; i < limit; i++) {
        new (&set->nodes[i]) mseg_node();
        list_add_tail(&set->nodes[i].link, &set->free);
    }
    u32 last = 0;
    int rc = scan_segments(dev, set, &last);
    if (!rc) {
        if (l0 && !list_empty(&set->segs))
            m->l0_low_seq = mseg_seq(container_of(set->segs.next, struct mseg_node, link)->seg);
        if (last) {
            m->wlfix_seg[l0 ? 0 : 1] = last;
            PXM_IMP(dev->ctrl, "SN %s: INFO. WL-Fixup: Last %s map segment picked for fixup: %u\n", dev->serial,
                    l0 ? "L0" : "L1", last);
        }
        check_map_gc(dev, set);
        // The scan left the highest sequence found, so 41 becomes 42 for the next segment
        // allocated.
        set->next_seq++;
        if (!l0)
            rc = map_fix_l1rec(dev);
    }
    if (!rc) {
        rc = l0 ? raid1_config(dev, &set->rcfg, m->cnode_size, m->l1rec_size / m->cnode_size, dev->map_copies,
                               node_read_done, node_write_done, MSEG_DPP_POOL_ID)
                : raid1_config(dev, &set->rcfg, m->l1rec_size, 1, dev->map_copies, nullptr, node_write_done,
                               RAID1_NO_DMA_POOL);
    }
    if (!rc) {
        rc = raid1_get_write_nio(&set->wnio, set->rcfg, dev, 8);
        if (!rc && qftl_wl_caching_enabled(dev))
            set->wnio->wlc_type = l0 ? MSEG_WLC_L0 : MSEG_WLC_L1;
    }
    if (!rc && l0) {
        // Room for one copy set comes on top of the pool's base count: 2 copies of a 32 KiB node
        // over 16 KiB WBs add 4 buffers.
        const s32 bufs = (s32)(ndm_get_num_bufs_for_wlc(dev->zone) +
                               (u64)dev->map_copies * m->node_size / dev->wb_size);
        rc = ndm_allocate_dppbuf_pool(dev->zone, "L0 MAP", bufs, MSEG_DPP_POOL_ID, 1);
        if (!rc) {
            set->dpp_pool = MSEG_DPP_POOL_ID;
            set->dpp_made = 1;
        }
    }
    if (rc)
        btu_map_deinit(dev, set);
    return rc;
}
