/* One staging buffer of entries onto the open stripe: the stripe committed
 * and the next one opened when it does not fit, bad erase blocks skipped,
 * new segments taken, then the written entries applied. */
#include "ftl/src/mtlog/stripe/mt_stripe.h"

#include <cstring>

#include "ftl/src/core/btu_dev.h"
#include "kplat/lock.h"
#include "ndm/submit.h"

// Puts a buffer of log entries on flash in duplicate, then walks the same entries to advance
// last_seq and to apply or fail their slots. mt_issue_dw_request calls write_once until the buffer
// lands or an error stays: -EAGAIN means try again at the repaired offset, -ENOSPC means take a
// new segment first. write_once settles which stripe is open and where the offset stands before
// place copies the data and write_data sends it. These steps share the context's write offset,
// current stripe and DRAM selector, so their order matters.
static inline bool fw_pending(const struct btu_mtlog_ctx *mc) { return mc->fw_pending.load() >= 1; }

static inline u64 entry_seq(const u8 *e)
{
    u64 q;
    memcpy(&q, e + 8, sizeof(q));
    return q;
}


/* Room left in the open stripe s for bytes on flash. */
static u64 stripe_room(const struct btu_mtlog_ctx *mc, const struct mt_metastripe *s)
{
    // Passing the last row makes used equal rows, hence the early zero. With 8 rows of 4096-byte
    // pieces and the offset at the start of row 2, the room is 5 * 4096 + 4096 = 24576 bytes,
    // enough for 12288 bytes of entries, as each is stored twice.
    const u64 used = (mc->mt_rw_offset - s->start) / mc->rb_size;
    if (used >= mc->rows)
        return 0;
    return (mc->rows - 1 - used) * mt_piece(mc) + (mt_piece(mc) - mc->mt_rw_offset % mt_piece(mc));
}

/* The duplication step: every 16-byte piece of the entries twice, row
 * piece after row piece of the stripe, one data unit per row piece. */
static u32 place(struct btu_device *dev, struct mt_metastripe *s, const u8 *buf, u32 len)
{
    struct btu_mtlog_ctx *mc = dev->mtlog;
    struct nio *io = s->req;
    u64 left = 2ull * len;
    u32 n = 0;
    while (left) {
        const u64 off = mc->mt_rw_offset;
        const u32 room = mt_piece(mc) - (u32)(off % mt_piece(mc));
        // take counts both copies, so only half of it is consumed from buf. For len 3072 at 1024
        // bytes into a 4096-byte piece, the 6144 bytes go out as two units of 3072, each fed by
        // 1536 source bytes.
        const u32 take = (u32)std::min<u64>(room, left);
        PXM_ASSERT(n < mc->rows);
        u8 *dst = s->dram + off % mc->wb_size;
        mt_scramble(mc, s->dram, off % mc->wb_size, buf, take / 2);
        buf += take / 2;
        mt_data_unit(io, n++, off, take, dst);
        left -= take;
        mc->mt_rw_offset += take;
        // A finished piece is followed by the other stripes' units of the same row; skipping them
        // lands on this stripe's piece in the next row.
        if (mc->mt_rw_offset % mt_piece(mc) == 0)
            mc->mt_rw_offset += (u64)(mc->ncols - 2) * mc->unit;
        PXM_ASSERT(!left || mc->mt_rw_offset % mt_piece(mc) == 0);
    }
    io->cnt = (s32)n;
    io->bytes = 2 * len;
    return n;
}

/* Submits the placed units: busy-waited after a low-latency request, else
 * asynchronously while earlier completions run. */
static int write_data(struct btu_device *dev, struct mt_metastripe *s)
{
    struct btu_mtlog_ctx *mc = dev->mtlog;
    struct nio *io = s->req;
    io->status = 0;
    if (fw_pending(mc)) {
        mc->spin_path++;
        return mt_submit_spin(dev, io);
    }
    mc->nospin_path++;
    io->end_io = mt_dw_write_callback;
    io->end_io_data = (u64)(uintptr_t)mc;
    // Raised before the submit: a completion that ran first would have its clearing overwritten,
    // and the wait below would never end.
    mc->data_in_flight.store(1u);
    int rc = ndm_submit_io(io, 0);
    if (rc) {
        mc->data_in_flight.store(0u);
        io->end_io = nullptr;
        return rc;
    }
    btu_do_upcalls_if_needed(dev, 2, 1);
    wait_event(mc->wr_thread.wq, !mc->data_in_flight.load());
    io->end_io = nullptr;
    // The submit's return code covers only the start of the request; the outcome of the write is
    // read here, after the wait.
    return __atomic_load_n(&mc->data_status, __ATOMIC_RELAXED);
}

/* Steps 3 to 11 for one placement; -28 asks for the next segment. */
static int write_once(struct btu_device *dev, const u8 *buf, u32 len)
{
    struct btu_mtlog_ctx *mc = dev->mtlog;
    s32 cur = mc->cur_stripe;
    struct mt_metastripe *s = &mc->stripe[cur];
    if (s->state.load() == MT_STRIPE_OPEN && 2ull * len > stripe_room(mc, s)) {
        int rc = mt_commit_open_async(dev, cur);
        if (rc)
            return rc;
        mt_advance_stripe(mc, cur);
        cur = mc->cur_stripe;
        s = &mc->stripe[cur];
    }
    // An erase block begins with stripe 0 of a write block. This comes before the segment end
    // check because skipping bad erase blocks can move the offset.
    if (mc->mt_rw_offset % dev->eb_size == 0 && mc->mt_rw_offset < mc->seg_end) {
        if (cur != 0) {
            PXM_ERR(dev->ctrl, "BUG: current index %d is not zero when mt_rw_offset=%llu is EB aligned\n", (int)cur,
                    (unsigned long long)mc->mt_rw_offset);
            PXM_ASSERT(0);
        }
        mt_set_next_good_eb(dev);
    }
    // Outstanding commits are settled before the segment is left, and their error takes precedence
    // over the request for a new one.
    if (mc->mt_rw_offset >= mc->seg_end) {
        int rc = mt_commit_pending_and_handle_failure(dev, 0);
        return rc ? rc : -ENOSPC;
    }
    // Stripe slots are reused by each write block, so the slot's previous commit must finish
    // before its state can be judged.
    wait_event(mc->wr_thread.wq, s->state.load() != MT_STRIPE_ISSUED);
    if (s->state.load() == MT_STRIPE_FAILED) {
        int rc = mt_commit_pending_and_handle_failure(dev, 0);
        if (rc)
            return rc;
        /* Repaired: the write goes on from the new offset. */
        return -EAGAIN;
    }
    // A committed slot is free to be opened, but only at its own piece in the first row: with
    // 4096-byte pieces, stripe 2 starts 8192 bytes into the write block. A slot still open skips
    // all this and is appended to.
    if (s->state.load() == MT_STRIPE_COMMITTED) {
        const u64 wb_start = mc->mt_rw_offset - mc->mt_rw_offset % mc->wb_size;
        if (mc->mt_rw_offset != wb_start + (u64)mt_piece(mc) * cur) {
            PXM_ERR(dev->ctrl, "BUG: dw_offset %llu is not at expected position: WB start: %llu, index = %d\n",
                    (unsigned long long)mc->mt_rw_offset, (unsigned long long)wb_start, (int)cur);
            PXM_ASSERT(0);
        }
        if (mc->last_failed_pool != -1) {
            PXM_ERR(dev->ctrl, "last_failed_pool (%d) != -1\n", (int)mc->last_failed_pool);
            PXM_ASSERT(0);
        }
        // Stripe 0 starts a new write block in the other DRAM image. That image must have no
        // commit pending, since a repair would rewrite flash from it and the memset below erases
        // it.
        if (cur == 0) {
            mc->dram_sel ^= 1;
            const u32 dirty = mc->pending_commit[mc->dram_sel].load();
            if (dirty) {
                PXM_ERR(dev->ctrl, "BUG: DRAM WB %d shouldn't be dirty (%llu)\n", (int)mc->dram_sel,
                        (unsigned long long)dirty);
                PXM_ASSERT(0);
            }
            memset(mc->dram_wb[mc->dram_sel], 0, mt_data_bytes(mc));
            mc->wbs_started++;
        }
        int rc = mt_open_stripe(dev, cur, fw_pending(mc));
        if (rc) {
            rc = mt_commit_pending_and_handle_failure(dev, 0);
            if (rc)
                return rc;
            // The rest of the segment is given up: with the offset at its end, the caller goes on
            // in a new segment.
            mc->cur_stripe = 0;
            mc->mt_rw_offset = mc->seg_end;
            return -ENOSPC;
        }
    }
    place(dev, s, buf, len);
    int rc = write_data(dev, s);
    // The offset has already moved past the data, and a failed data write is not retried; the
    // device goes read-only instead.
    if (rc) {
        if (!qftl_is_ro(dev))
            btu_set_ro(dev, "dw_Write failed with error %d open_offset=%llu  flag=%u\n", rc,
                       (unsigned long long)s->start, s->state.load());
        PXM_ERR(dev->ctrl, "ndm_delayed_write failed with %d for eb_offset %llu len %u\n", rc,
                (unsigned long long)mc->mt_rw_offset, 2 * len);
    }
    return rc;
}

int mt_issue_dw_request(struct btu_device *dev, u8 *buf, u32 len, u32 first)
{
    struct btu_mtlog_ctx *mc = dev->mtlog;
    PXM_ASSERT(first != ~0u);
    // Doubled, rows * unit bytes fill one empty stripe exactly; a longer buffer could not fit even
    // after a new stripe is opened.
    PXM_ASSERT(len != 0 && len <= mc->rows * mc->unit);
    int result = 0;
    if (__atomic_load_n(&dev->btu_state_flags, __ATOMIC_RELAXED) & (BTU_ST_RO | BTU_ST_ADMIN_OFFLINE)) {
        mt_count_dw_skipped(mc);
        result = -EROFS;
    } else if (!mc->cur_node) {
        result = mt_set_next_wr_seg(dev);
    }
    // A failure to get a segment, here or above, ends the loop with that error.
    while (!result) {
        result = write_once(dev, buf, len);
        if (result == -EAGAIN) {
            result = 0;
            continue;
        }
        if (result == -ENOSPC) {
            result = mt_set_next_wr_seg(dev);
            continue;
        }
        break;
    }
    if (result && result != -EROFS) {
        struct btu_segh *seg = mc->cur_node ? mc->cur_node->seg : nullptr;
        PXM_ERR(dev->ctrl, "mtlog_write failed seg %u ret %d)\n", seg ? seg->sf_no : ~0u, result);
    }
    if (!result && mc->cur_node && mc->cur_node->first_seq == ~0ull)
        mc->cur_node->first_seq = entry_seq(buf);
    const u32 es = mc->entry_size;
    u32 idx = first;
    bool shut = false;
    // Runs after a failed write too, so that each slot gets its error status. With first 10 and
    // entries of 2, 0 and 3 slots, the indexes are 10-11, none, and 12-14.
    for (u32 o = 0; o + es <= len; o += es) {
        const u8 *e = buf + o;
        const u32 cnt = mt_entry_slots(mc, e);
        if (!cnt) {
            /* A filler takes no slot but a sequence all the same. */
            if (!result)
                mc->last_seq = entry_seq(e);
            continue;
        }
        int r = result;
        if (!r) {
            mc->last_seq = entry_seq(e);
            /* From a shutdown refusal on nothing is applied, but every
             * slot still gets a status for its completion. */
            r = shut ? -ESHUTDOWN : mt_post_write_update(dev, e, idx, cnt);
            shut = r == -ESHUTDOWN;
        }
        if (r)
            for (u32 i = 0; i < cnt; i++)
                get_cb_buf_from_index(dev, idx + i)->status = r;
        idx += cnt;
    }
    if (shut)
        return -ESHUTDOWN;
    // Asynchronous commits may have failed in the meantime; they are repaired now instead of when
    // a later write meets the stripe.
    if (!result) {
        bool failed = false;
        for (u32 j = 0; j < mc->nstripes; j++)
            failed |= mc->stripe[j].state.load() == MT_STRIPE_FAILED;
        if (failed && !mt_commit_pending_and_handle_failure(dev, 0))
            mc->stg_wpos = mc->stg_base;
    }
    return result;
}
