/* Map writes: one copy set at a time, landing past bad erase blocks and
 * written again at the next erase block when the card refuses it. */
#define BTU_SRC "drivers/ftl/btu_mseg"
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/src/core/btu_assert.h"
#include "ftl/src/core/btu_wg.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/seg/btu_segh.h"
#include "ftl/src/super/btu_raid1.h"
#include "ndm/ndm_bb.h"

// Writes map data for both levels through one routine, m_write1, which finds a place in the active
// segment, submits the copy set and retries further on until it succeeds or no new segment can be
// had. mseg_write feeds it L0 nodes after squeezing out the reserved entries, mseg_write_hdr L1
// records as they are. The write position, status and I/O context belong to the set, so a level
// can have just one writer at a time. A begin/end pair brackets the L1 writes.
static bool eb_is_bad(struct btu_device *dev, u32 wb)
{
    struct ndm_bb_result res = {};
    return ndm_block_is_bad(dev->zone, (s64)wb * dev->wb_size, dev->eb_size, &res) > 0;
}

// priv is the nio's caller area, where m_write1 stored the set pointer. The first error is kept,
// and it is stored before the count drops so that whoever is woken finds it.
void node_write_done(struct nio *nio, int error, void *priv)
{
    struct mseg_set *set = *(struct mseg_set **)priv;
    if (error && !set->wstatus)
        set->wstatus = error;
    (void)nio;
    if (set->pending.fetch_sub(1) == 1)
        wake_up_all(&set->wq);
}

static bool set_is_l0(const struct mseg_set *set) { return set->type == SEG_TYPE_RMAPL0; }

// Returns an error only when replace_map_seg fails; a failed write leads to another try. out[0] is
// set on success alone.
int m_write1(struct btu_device *dev, const void *data, u32 *out, struct mseg_set *set)
{
    struct btu_mseg_ctx *m = dev->mseg;
    set->wsrc = data;
    *(struct mseg_set **)raid1_caller_area(set->wnio) = set;
    /* A copy set that failed is written again at the next erase block of
     * the same segment: the flag this failure set asks for collection, not
     * for leaving the segment before it is full. */
    bool retry = false;
    for (;;) {
        for (;;) {
            struct mseg_node *a = set->active;
            // A segment is left when there is none, when it is full, or when it is flagged for
            // collection outside a retry. The tests run again after the replacement, as the new
            // segment may start on a bad block.
            if (!a || set->wpos >= a->seg->wb_start + dev->wbs_per_seg ||
                (!retry && (a->seg->aflag & MSEG_MF_MOVE))) {
                const int rc = replace_map_seg(dev, set);
                if (rc)
                    return rc;
                continue;
            }
            if (set->wpos % dev->wbs_per_eb == 0 && eb_is_bad(dev, set->wpos)) {
                set->wpos += dev->wbs_per_eb;
                continue;
            }
            break;
        }
        const u32 pos = set->wpos;
        set->wpos += mseg_wbs_per_set(dev);
        /* The writer sleeps in the submission until its copy set is on
         * flash: one copy set of a level in flight, never from atomic
         * context. */
        set->pending.fetch_add(1);
        u32 st = 0;
        set->wstatus = raid1_write(set->rcfg, dev, set->wnio, (u64)pos * dev->wb_size, data, m->l1rec_size, 1, &st, 0);
        set->pending.fetch_sub(1);
        if (!set->wstatus) {
            // The location is taken from the first unit of the finished I/O, and the write block
            // is turned into the map's own address form.
            out[0] = mseg_wb_to_loc(dev, (u32)(set->wnio->iou[0].offset / dev->wb_size));
            return 0;
        }
        PXM_INFO(dev->ctrl, "%s map write at pwbn %u failed (%d), writing at the next erase block\n",
                 set_is_l0(set) ? "L0" : "L1", pos, set->wstatus);
        set->errs[MSEG_E_WE].fetch_add(1);
        // wpos has already moved past the failed set, so wpos - 1 is its last write block and
        // still finds the right segment.
        const u32 last = set->wpos - 1;
        struct btu_segh *ls = mseg_seg_rec(dev, last);
        if (ls) {
            spin_lock(&ls->lock);
            ls->aflag |= MSEG_MF_MOVE;
            spin_unlock(&ls->lock);
        }
        struct mseg_node *a = set->active;
        const u32 eb = (pos / dev->wbs_per_eb) % dev->ebs_per_seg;
        // With 64 write blocks per erase block, a failure at 70 sets bit 1 in pending_bad (given
        // more than one erase block per segment) and moves on to 128. If that is past the
        // segment's end, the next round replaces the segment. The bit is kept until mseg_mark_bad
        // handles it.
        set->wpos = (pos / dev->wbs_per_eb + 1) * dev->wbs_per_eb;
        if (a)
            a->pending_bad.fetch_or(1ull << eb);
        set->gc_due = 1;
        retry = true;
    }
}

int mseg_write(void *ctx, void *data, u32 *out, u32 tag)
{
    struct btu_device *dev = (struct btu_device *)ctx;
    struct btu_mseg_ctx *m = dev->mseg;
    (void)tag;
    // Undone on reading by expand_copies. The chunks move down, so they are handled from the first
    // up; with bpw 8 and keep 7, chunk 1 goes from entry 8 to entry 7. The caller's buffer is
    // changed in place.
    if (m->ecc_fb_per_wb) {
        const u32 bpw = dev->d.fb_per_wb, keep = bpw - m->ecc_fb_per_wb, es = m->entry_size;
        u8 *b = (u8 *)data;
        bool dirty = false;
        for (u32 i = 0; i < dev->wbs_per_seg; i++) {
            const u8 *drop = b + ((u64)i * bpw + keep) * es;
            for (u32 k = 0; k < m->ecc_fb_per_wb * es && !dirty; k++)
                dirty = !mseg_entry_is_empty(m, drop + (k / es) * es);
            memmove(b + (u64)i * keep * es, b + (u64)i * bpw * es, (size_t)keep * es);
        }
        // Dropped entries that were not empty mean lost mappings, so the device goes read-only;
        // the write itself still goes ahead.
        if (dirty)
            btu_set_ro(dev, "Trying to compact entry with non default values\n");
    }
    const int rc = m_write1(dev, data, out, &m->l0);
    if (rc)
        PXM_ERR(dev->ctrl, "Error writing L0 node ret %d\n", rc);
    return rc;
}

int mseg_write_hdr(void *ctx, void *rec, u32 *out, u32 tag)
{
    struct btu_device *dev = (struct btu_device *)ctx;
    (void)tag;
    const int rc = m_write1(dev, rec, out, &dev->mseg->l1);
    if (rc)
        PXM_ERR(dev->ctrl, "SN %s: CRITICAL. Error writing L1 record ret %d\n", dev->serial, rc);
    return rc;
}

// Opens a round of L1 writes. The flag and the copy of the L1 pool mask are taken under one lock,
// so they belong to the same moment.
int begin_mseg_write_hdr(void *ctx)
{
    struct btu_device *dev = (struct btu_device *)ctx;
    u64 pools[2];
    spin_lock(&dev->aseg_lock);
    dev->mseg->l1_wip = 1;
    pools[0] = dev->du_mask[BTU_DUM_RMAPL1][0];
    pools[1] = dev->du_mask[BTU_DUM_RMAPL1][1];
    spin_unlock(&dev->aseg_lock);
    // The forced commits run from the local copy of the mask, after the spin lock is dropped.
    for (u32 p = 0; p < dev->num_dus && p < BTU_MAX_POOLS; p++)
        if (btu_m128_test(pools, p))
            btu_wg_force_commit(dev, p, dev->wg_mask[p]);
    return 0;
}

// Must follow each begin_mseg_write_hdr, as nothing else here clears l1_wip.
int end_mseg_write_hdr(void *ctx)
{
    ((struct btu_device *)ctx)->mseg->l1_wip = 0;
    return 0;
}
