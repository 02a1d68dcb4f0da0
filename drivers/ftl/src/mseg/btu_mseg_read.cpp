/* Map reads: a node proved by CRC against its copies in order, repaired
 * column by column when every copy failed, and the L1 log read back at
 * mount record by record. */
#define BTU_SRC "drivers/ftl/btu_mseg"
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/src/core/btu_assert.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/seg/btu_segh.h"
#include "ftl/src/super/btu_raid1.h"
#include "kplat/sched.h"
#include "ndm/ndm_bb.h"
#include "port/src/module/nemi_util.h"

// Reads the reverse map back from flash and accepts only data whose CRC matches. An L0 read takes
// an I/O context from a fixed pool, goes through raid1_read and ends in process_read, which takes
// the first good copy or tries to mend one; async reads get there from node_read_done. The L1 side
// walks the log segments in sequence order with a cursor (rd_node, rd_pos) kept in the set and
// hands out one record per call. Read errors on either side also mark the segment for collection.
// The two low bits of dflags switch on the capture of failed nodes and the card freeze.
u64 dflags;

// The tracking record lives in the caller area of the nio itself, so a context and its record are
// claimed and released as one and need no allocation.
static struct rmap_read_track *track_of(struct nio *nio) { return (struct rmap_read_track *)raid1_caller_area(nio); }

/* Under the rmap I/O lock; running out is a sizing fault. */
static struct nio *get_rmap_iot(struct btu_mseg_ctx *m, bool async)
{
    struct nio *got = nullptr;
    spin_lock(&m->iot_lock);
    // Async and synchronous reads draw from separate arrays, so a burst of async lookups cannot
    // use up the contexts that a synchronous read needs.
    const u32 n = async ? m->iot_cnt : MSEG_SYNC_CTXS;
    for (u32 i = 0; i < n && !got; i++) {
        struct nio *io = async ? m->async_iot[i] : m->sync_iot[i];
        if (!(track_of(io)->flags & RMAP_IOT_INUSE)) {
            // Assigned, not or-ed: the ASYNC bit starts clear and is added by mseg_read only once
            // the read is counted in async_inflight.
            track_of(io)->flags = RMAP_IOT_INUSE;
            got = io;
        }
    }
    spin_unlock(&m->iot_lock);
    BTU_ASSERT(got);
    return got;
}

// Frees a context by zeroing its whole track, INUSE bit included. After this another reader may
// claim it at once, so callers must first copy out whatever they still need from the track.
static void put_rmap_iot(struct btu_mseg_ctx *m, struct nio *io)
{
    spin_lock(&m->iot_lock);
    // Has to come before the memset, which wipes the flag that tells whether this context was
    // counted.
    if (track_of(io)->flags & RMAP_IOT_ASYNC)
        m->async_inflight--;
    memset(track_of(io), 0, sizeof(struct rmap_read_track));
    spin_unlock(&m->iot_lock);
}

// A write block without a segment record is counted as L1, because only a record that says RMAPL0
// selects the L0 set.
static struct mseg_set *set_of_wb(struct btu_device *dev, u32 wb)
{
    struct btu_segh *s = mseg_seg_rec(dev, wb);
    return s && (s->sf_seg_type & SEG_TYPE_RMAPL0) ? &dev->mseg->l0 : &dev->mseg->l1;
}

// Books a read error on the level that owns the write block and asks for its segment to be
// collected. A kind outside the switch adds to no counter but still marks the segment.
static void upd_estats(struct btu_device *dev, u32 kind, u32 wb)
{
    struct mseg_set *set = set_of_wb(dev, wb);
    switch (kind) {
    case 1: set->errs[MSEG_E_CE].fetch_add(1); break;
    case 6: set->errs[MSEG_E_UE].fetch_add(1); break;
    case 5: set->errs[MSEG_E_PERASED].fetch_add(1); break;
    case 13: set->errs[MSEG_E_IO].fetch_add(1); break;
    default: break;
    }
    struct btu_segh *s = mseg_seg_rec(dev, wb);
    if (!s)
        return;
    spin_lock(&dev->mseg->iot_lock);
    // gc_due is raised only by the error that first sets the flag; further errors in the same
    // segment just count.
    if (!(s->aflag & MSEG_MF_MOVE)) {
        s->aflag |= MSEG_MF_MOVE;
        set->gc_due = 1;
    }
    spin_unlock(&dev->mseg->iot_lock);
}

// Covers the full node, reserved tail entries included, so expand_copies must have put those
// entries back before the sum can match.
static u32 node_crc(struct btu_device *dev, const u8 *node)
{
    return nemi_crc32_le(qftl_get_seed(dev), node, dev->mseg->node_size);
}

/* When a copy set holds several nodes the read returns every unit of the
 * WB copy after copy: the node's two copies go first. */
static void fix_rd_buf(u8 *buf, u32 pos, u32 unit, u32 per_copy)
{
    // The first move must come first. With per_copy 4 and pos 1, unit 1 goes to slot 0 and then
    // unit 5 to slot 1; the other way round, slot 1 would be overwritten while it still held the
    // first copy.
    if (pos)
        memmove(buf, buf + (u64)pos * unit, unit);
    memmove(buf + unit, buf + (u64)(pos + per_copy) * unit, unit);
}

static void maybe_fix_rd_buf(struct btu_device *dev, u8 *buf, u32 node)
{
    struct btu_mseg_ctx *m = dev->mseg;
    // Without ECC blocks, or with one node per record, the copies already lie one after the other
    // and nothing is moved.
    if (m->ecc_fb_per_wb && m->l1rec_size / m->cnode_size > 1)
        fix_rd_buf(buf, mseg_node_pos(dev, node), m->cnode_size, m->l1rec_size / m->cnode_size);
}

/* With ECC blocks in the WBs each copy comes without their entries: put
 * them back as empty ones, last chunk first. */
static void expand_copies(struct btu_device *dev, u8 *buf)
{
    struct btu_mseg_ctx *m = dev->mseg;
    if (!m->ecc_fb_per_wb)
        return;
    // With bpw 8 and keep 7, chunk 2 moves from entry 14 to entry 16 and entry 23 is filled as
    // empty. Destinations lie at or above their sources, so going upwards would overwrite chunks
    // not yet moved.
    const u32 es = m->entry_size, bpw = dev->d.fb_per_wb, keep = bpw - m->ecc_fb_per_wb;
    const u32 chunks = dev->wbs_per_seg * dev->map_copies;
    for (u32 i = chunks; i-- > 0;) {
        memmove(buf + (u64)i * bpw * es, buf + (u64)i * keep * es, (size_t)keep * es);
        mseg_entry_fill_empty(m, buf + ((u64)i * bpw + keep) * es, m->ecc_fb_per_wb);
    }
}

static void capture(struct btu_device *dev, const u8 *rbuf, u32 node)
{
    struct btu_mseg_ctx *m = dev->mseg;
    // Needs bit 0 of dflags and a buffer. All copies are stored in expanded form, and a later
    // failure replaces the earlier one.
    if (!(dflags & 1) || !m->cap_buf)
        return;
    spin_lock(&m->cap_lock);
    memcpy(m->cap_buf, rbuf, (size_t)dev->map_copies * m->node_size);
    m->cap_node = node;
    spin_unlock(&m->cap_lock);
}

static void freeze_card(struct btu_device *dev)
{
    // Release order: a thread that sees the flag through an acquire load also sees what this one
    // wrote before it.
    __atomic_store_n(&dev->zone->dev->frozen, 1, __ATOMIC_RELEASE);
    PXM_ERR(dev->ctrl,
            "CRITICAL. The card is in frozen state (detail:%d). Capture diagnostic information using ztc-diags "
            "utility. Then, replace this card.\n",
            (int)current->pid);
}

/* The entries of column group k taken from copy b. Groups alternate by
 * column chunk in the copy as the card holds it, that is without the
 * reserved-tail entries that the expansion put back. */
static void mend_group(struct btu_device *dev, u8 *node, const u8 *from, u32 k, u32 chunk)
{
    struct btu_mseg_ctx *m = dev->mseg;
    // Example with bpw 4, keep 3, es 8 and chunk 24: entry 4 has w 1 and r 0, so p is 24 and 24 /
    // 24 = 1 puts it in group 1. Entry 3 is a reserved one and is left alone.
    const u32 es = m->entry_size, E = m->node_size / es;
    const u32 bpw = m->ecc_fb_per_wb ? dev->d.fb_per_wb : E, keep = bpw - m->ecc_fb_per_wb;
    for (u32 i = 0; i < E; i++) {
        const u32 w = i / bpw, r = i % bpw;
        if (r >= keep)
            continue;
        const u64 p = ((u64)w * keep + r) * es;
        if ((p / chunk) % 2 == k)
            memcpy(node + (u64)i * es, from + (u64)i * es, es);
    }
}

static int process_read(struct btu_device *dev, u8 *out, u8 *rbuf, u32 node, u32 crc, u32 first, u32 count,
                        u32 kind)
{
    // The caller passes the copies back to back in rbuf. The return value is 0 when out holds
    // CRC-proved entries and -EIO otherwise; kind feeds only the statistics and the messages,
    // never the verdict.
    struct btu_mseg_ctx *m = dev->mseg;
    const u32 ns = m->node_size, es = m->entry_size, copies = dev->map_copies;
    if (kind)
        upd_estats(dev, kind, mseg_node_to_wb(dev, node));
    expand_copies(dev, rbuf);
    u32 calc[4] = {};
    for (u32 c = 0; c < copies; c++) {
        const u8 *cp = rbuf + (u64)c * ns;
        // The mask keeps the index inside calc if there are more than four copies; the messages
        // further down use only the first two sums.
        calc[c & 3] = node_crc(dev, cp);
        if (calc[c & 3] == crc) {
            // The whole copy was summed, but only the requested entries are handed over, at the
            // same offset in out that they have in the node.
            memcpy(out + (u64)first * es, cp + (u64)first * es, (size_t)count * es);
            return 0;
        }
        PXM_INFO(dev->ctrl, "rmap node %u cp %d err %d crc stored %x calc %x\n", node, (int)c, (int)kind, crc,
                 calc[c & 3]);
        capture(dev, rbuf, node);
    }
    const int ret = -EIO;
    // In strict mode no repair is tried. Bit 1 of dflags further turns the failure into a
    // read-only device and a frozen card.
    if (m->strict) {
        PXM_INFO(dev->ctrl, "Error reading node %u from flash (err %d %x %x %x ret %d ret1 %d)\n", node, (int)kind,
                 crc, calc[0], calc[1], ret, ret);
        if (dflags & 2) {
            btu_set_ro(dev,
                       "setting RO because L0 node CRC mismatch on both copies node %u, err %u, ret %u, expected crc "
                       "0x%08x, found crc 0x%08x, 0x%08x\n",
                       node, kind, (u32)ret, crc, calc[0], calc[1]);
            freeze_card(dev);
        }
        return ret;
    }
    /* The repair needs two column groups per copy and the whole node; on
     * any other layout or a partial read it is skipped, not asserted, as
     * the flash may be damaged but CRC-valid elsewhere. Its units are the
     * slices: a column chunk is one scheduler column of a row. */
    const u32 chunk = 2 * dev->slice_row_size;
    // Stays -EIO unless a mended mix matches the stored CRC, and doubles as the stop condition of
    // the three loops.
    int ret1 = ret;
    if (copies >= 2 && dev->slices / 2 / copies == 2 && count == ns / es && chunk && ns % chunk == 0) {
        // The mixes are built straight in the caller's buffer, which is why the condition above
        // demands a request for the whole node.
        u8 *try_buf = out;
        // With two copies there are two tries: copy 0 with group 0 from copy 1, then copy 0 with
        // group 1 from copy 1. Each try starts again from a fresh copy a, so a failed mix does not
        // leak into the next.
        for (u32 a = 0; a < copies && ret1; a++)
            for (u32 b = a + 1; b < copies && ret1; b++)
                for (u32 k = 0; k < 2 && ret1; k++) {
                    PXM_INFO(dev->ctrl, "picking column %d from copy %d and trying the copy %d.\n", (int)k, (int)b,
                             (int)a);
                    memcpy(try_buf, rbuf + (u64)a * ns, ns);
                    mend_group(dev, try_buf, rbuf + (u64)b * ns, k, chunk);
                    const u32 c2 = node_crc(dev, try_buf);
                    if (c2 == crc) {
                        PXM_INFO(dev->ctrl, "crc check passed, rmap node %u cp %d err %d crc stored %x calc %x\n",
                                 node, (int)a, (int)kind, crc, c2);
                        // The data is good and the read succeeds, but the device takes no more
                        // writes from here on.
                        btu_set_ro(dev, "setting RO because rmap had issue, but recovered\n");
                        ret1 = 0;
                    } else {
                        PXM_INFO(dev->ctrl, "crc check failed, rmap node %u cp %d err %d crc stored %x calc %x\n",
                                 node, (int)a, (int)kind, crc, c2);
                    }
                }
        if (!ret1)
            return 0;
        /* A failed repair leaves no half-mended entries behind. */
        mseg_entry_fill_empty(m, out, ns / es);
    }
    PXM_INFO(dev->ctrl, "Error reading node %u from flash (err %d %x %x %x ret %d ret1 %d)\n", node, (int)kind, crc,
             calc[0], calc[1], ret, ret1);
    return ret;
}

// Completion of an async mseg_read. It proves the node, passes the result to the tree, frees the
// context and only then calls the reader's callback. A failed read takes the same path, with r
// telling the tree and the callback.
void node_read_done(struct nio *nio, void *buf, u32 status, void *priv)
{
    struct rmap_read_track *t = (struct rmap_read_track *)priv;
    BTU_ASSERT(t->flags & RMAP_IOT_ASYNC);
    struct btu_device *dev = t->dev;
    maybe_fix_rd_buf(dev, (u8 *)buf, t->node);
    const int r = process_read(dev, (u8 *)t->node_buf, (u8 *)buf, t->node, t->crc, t->first, t->count, status);
    qtf_complete_rmap_read(dev->mseg->tree, t->first, t->count, t->ns, t->values, t->attrs, t->node_buf, r);
    // Saved before the put, which zeroes the track they are stored in.
    rmap_read_done_fn done = t->done;
    void *arg = t->arg;
    put_rmap_iot(dev->mseg, nio);
    if (done)
        done(dev, r, arg);
}

// Non-zero only on a dirty device with caching enabled, while no fix-up is running, and only for
// the one segment recorded for that level.
static u32 fixup_flag(struct btu_device *dev, u32 seg, bool l0)
{
    const struct btu_mseg_ctx *m = dev->mseg;
    if (!(dev->btu_state_flags & BTU_ST_DIRTY) || !qftl_wl_caching_enabled(dev) || m->wlfix_running)
        return 0;
    // The last test keeps a recorded number of 0 from matching segment 0.
    return m->wlfix_seg[l0 ? 0 : 1] == seg && seg;
}

// With lctx the read is async: 0 then means only that it was submitted, and the result arrives
// through node_read_done. Without lctx the call waits and returns the verdict of process_read
// itself.
int mseg_read(void *ctx, void *node_buf, u32 node, u32 crc, u32 first, u32 count, struct rmap_lookup_ctx *lctx)
{
    struct btu_device *dev = (struct btu_device *)ctx;
    struct btu_mseg_ctx *m = dev->mseg;
    const u32 wb = mseg_node_to_wb(dev, node);
    struct btu_segh *s = mseg_seg_rec(dev, wb);
    if (!s || !(s->sf_seg_type & SEG_TYPE_RMAPL0)) {
        PXM_ERR(dev->ctrl, "SN %s: CRITICAL. Seg no %u found to be of type 0x%x expected L0 MAP\n", dev->serial,
                mseg_seg_of_wb(dev, wb), s ? s->sf_seg_type : 0);
        return -EINVAL;
    }
    const u32 fix = fixup_flag(dev, s->sf_no, true);
    struct nio *io = get_rmap_iot(m, lctx != nullptr);
    memset(node_buf, 0, (size_t)count * m->entry_size);
    if (lctx) {
        // The track must be complete before raid1_read is called, since the completion may run
        // before that call returns.
        spin_lock(&m->iot_lock);
        struct rmap_read_track *t = track_of(io);
        t->flags |= RMAP_IOT_ASYNC;
        t->node = node;
        t->first = first;
        t->crc = crc;
        t->count = count;
        t->ns = lctx->ns;
        t->values = lctx->values;
        t->attrs = lctx->attrs;
        t->node_buf = node_buf;
        t->dev = dev;
        t->done = lctx->done;
        t->arg = lctx->arg;
        // Paired with the ASYNC flag set above: put_rmap_iot takes the count down again exactly
        // when it finds that flag.
        m->async_inflight++;
        m->async_total++;
        spin_unlock(&m->iot_lock);
    }
    u8 *rbuf = nullptr;
    u32 kind = 0;
    int st = raid1_read(m->l0.rcfg, dev, io, (u64)wb * dev->wb_size, mseg_node_pos(dev, node), !lctx, &rbuf, &kind,
                        0, 0, fix);
    if (lctx) {
        if (st) {
            /* Refused at once: it never completes, so the context goes
             * back here. */
            PXM_INFO(dev->ctrl, "SN %s: CRITICAL. Error reading node %u ret %d\n", dev->serial, node, st);
            put_rmap_iot(m, io);
        }
        return st;
    }
    // -EIO is let through on purpose: one copy may still be intact, and the CRC check decides.
    // Other errors end the read here.
    if (st && st != -EIO) {
        PXM_INFO(dev->ctrl, "SN %s: CRITICAL. Error reading node %u ret %d\n", dev->serial, node, st);
        put_rmap_iot(m, io);
        return st;
    }
    maybe_fix_rd_buf(dev, rbuf, node);
    st = process_read(dev, (u8 *)node_buf, rbuf, node, crc, first, count, kind);
    if (st)
        PXM_INFO(dev->ctrl, "SN %s: CRITICAL. Error reading node %u ret %d\n", dev->serial, node, st);
    put_rmap_iot(m, io);
    return st;
}

/* ---- The L1 log at mount ------------------------------------------------- */

static int l1rec_set_rd_ctx(struct btu_device *dev, struct mseg_set *set, struct mseg_node *prev)
{
    // Picks the segment with the lowest sequence number above that of prev, or the lowest of all
    // without prev. With 5, 7 and 9 in the list and prev at 5, the choice is 7.
    struct mseg_node *best = nullptr;
    spin_lock(&set->lock);
    struct list_head *e;
    for (e = set->segs.next; e != &set->segs; e = e->next) {
        struct mseg_node *n = container_of(e, struct mseg_node, link);
        const u32 q = mseg_seq(n->seg);
        if (prev && (q <= mseg_seq(prev->seg) || q > set->next_seq))
            continue;
        if (!best || q < mseg_seq(best->seg))
            best = n;
    }
    if (best)
        set->rd_node = best;
    // When nothing is found rd_node keeps its old value, so the cursor still names the last
    // segment read.
    spin_unlock(&set->lock);
    if (!best) {
        PXM_INFO(dev->ctrl, "No more L1 segments to read \n");
        return -ENOENT;
    }
    PXM_INFO(dev->ctrl, "Next L1 seg %u seq %u\n", best->seg->sf_no, mseg_seq(best->seg));
    set->rd_pos = best->seg->wb_start;
    set->fixup_rd = fixup_flag(dev, best->seg->sf_no, false);
    return 0;
}

// Reads one record at the cursor. 0 means a proved record in out, -EAGAIN a record to skip,
// -ENODATA the end of this segment's log; anything else is a read failure for the caller.
static int do_map_read(struct btu_device *dev, u8 *out, u32 *pos_out)
{
    struct btu_mseg_ctx *m = dev->mseg;
    struct mseg_set *set = &m->l1;
    struct btu_segh *s = set->rd_node->seg;
    const bool dirty = dev->btu_state_flags & BTU_ST_DIRTY;
    const u32 end = s->wb_start + dev->wbs_per_seg;
    for (;;) {
        if (set->rd_pos >= end)
            return -ENODATA;
        struct ndm_bb_result res = {};
        // Bad blocks are looked for only on a dirty device and only at the start of an erase
        // block. With 64 write blocks per erase block, a bad one at 128 moves the cursor to 192,
        // where the test is made again.
        if (dirty && set->rd_pos % dev->wbs_per_eb == 0 &&
            ndm_block_is_bad(dev->zone, (s64)set->rd_pos * dev->wb_size, dev->eb_size, &res) > 0) {
            set->rd_pos += dev->wbs_per_eb;
            continue;
        }
        break;
    }
    const u32 pos = set->rd_pos;
    u8 *rbuf = nullptr;
    u32 kind = 0;
    const int st = raid1_read(set->rcfg, dev, m->l1_iot, (u64)pos * dev->wb_size, 0, 1, &rbuf, &kind, 1, 0,
                              set->fixup_rd);
    if (kind)
        upd_estats(dev, kind, pos);
    // Moved on before any result is judged, so that the retry after -EAGAIN reads the next record
    // instead of the same one forever.
    set->rd_pos += mseg_wbs_per_set(dev);
    if (st && st != -EIO)
        return st;
    const u32 rs = m->l1rec_size, seed = qftl_get_seed(dev);
    for (u32 c = 0; c < dev->map_copies; c++) {
        const u8 *cp = rbuf + (u64)c * rs;
        u32 stored;
        memcpy(&stored, cp, 4);
        // The first four bytes hold the CRC of the rest, so they are left out of the sum. The
        // first copy that matches wins.
        if (nemi_crc32_le(seed, cp + 4, rs - 4) == stored) {
            *pos_out = mseg_wb_to_loc(dev, pos);
            memcpy(out, cp, rs);
            return 0;
        }
    }
    const u32 ubytes = (dev->wb_size - mseg_wb_reserve(dev)) / dev->map_copies;
    for (u32 c = 0; c < dev->map_copies; c++) {
        const u8 *cp = rbuf + (u64)c * rs;
        // A template unit in any copy ends the segment's log. A ubytes of 0 stops the loop before
        // the division.
        for (u32 u = 0; ubytes && u < rs / ubytes; u++)
            if (is_wl_template_record_rmap_l1(dev, cp + (u64)u * ubytes))
                return -ENODATA;
        u32 stored;
        memcpy(&stored, cp, 4);
        PXM_INFO(dev->ctrl, "Header crc mismatch off %llu err %d cp %d crc %x\n",
                 (unsigned long long)pos * dev->wb_size, (int)kind, (int)c, stored);
    }
    const u32 pool = (u32)(((u64)pos * dev->wb_size) / dev->du_size);
    // Chooses only how loudly the loss is logged; both branches skip the record. The range check
    // on pool must stay ahead of the du[] access.
    if (dirty && pool < BTU_MAX_POOLS && (dev->du[pool].flags & 1) && !raid1_is_multi_slice_error(m->l1_iot))
        PXM_INFO(dev->ctrl, "Ignoring missing slice for pwbn %u\n", pos);
    else
        PXM_ERR(dev->ctrl, "L1 CRC failed while reading for pwbn %u\n", pos);
    return -EAGAIN;
}

// Returns the next good record on each call, crossing from segment to segment. The first call
// finds rd_node null and starts at the oldest segment; -ENOENT tells the caller that the log is
// finished.
int l1rec_read_node_log(void *ctx, void *rec, u32 *out)
{
    struct btu_device *dev = (struct btu_device *)ctx;
    struct mseg_set *set = &dev->mseg->l1;
    if (!set->rd_node) {
        const int rc = l1rec_set_rd_ctx(dev, set, nullptr);
        if (rc)
            return rc;
    }
    for (;;) {
        const int rc = do_map_read(dev, (u8 *)rec, out);
        if (rc == -EAGAIN)
            continue;
        // Uses the finished segment as prev, so sequence numbers only go up and the loop has to
        // end.
        if (rc == -ENODATA) {
            const int r2 = l1rec_set_rd_ctx(dev, set, set->rd_node);
            if (r2)
                return r2;
            continue;
        }
        return rc;
    }
}
