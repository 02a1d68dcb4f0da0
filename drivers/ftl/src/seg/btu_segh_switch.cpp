/*
 * Moves the header area from one half to the other and erases the half left behind. switch_copy
 * makes the other half active, write_all_segh writes each segment's record there, and only then is
 * the old half erased, either at once by bs_blk_erase or one erase block at a time by
 * segh_erase_step and its callback. Both erase paths share a single request, and erase_idle tells
 * whether it is free. A failed switch or erase submission sets the instance read-only.
 */
#include <cstring>

#include "ftl/src/super/btu_raid1.h"
#include "ftl/src/pool/btu_rdwl.h"
#include "ftl/src/seg/btu_seg.h"
#include "ftl/src/seg/btu_segh_io.h"
#include "ftl/src/super/btu_super.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/printk.h"
#include "kplat/sched.h"

int log_seg_blk_erase = 0;

int switch_copy(struct btu_device *dev, int sync_erase)
{
    struct segh_ctx *c = &dev->segh;
    // A switch needs both halves, since one must hold a full copy while the other is erased, so a
    // single unusable half is enough to refuse.
    if ((c->blk_flags[0] | c->blk_flags[1]) & SEGH_BLK_UNUSABLE) {
        if (!qftl_is_ro(dev))
            btu_set_ro(dev, "No good segment header copy left\n");
        return -ENOSPC;
    }
    const u32 old = c->active_blk, other = (old + 1) % 2;
    int r = 0;
    // The background erase of the target has not finished. The wait lets a request in flight
    // complete, because bs_blk_erase reuses the same one; after that the whole half is erased
    // here.
    if (c->blk_flags[other] & SEGH_BLK_ERASING) {
        while (!__atomic_load_n(&c->erase_idle, __ATOMIC_ACQUIRE))
            msleep(1);
        c->erase_pending = 0;
        r = bs_blk_erase(dev, other);
        if (r)
            goto erase_fail;
    }
    c->active_blk = other;
    c->woff = segh_half_start(dev, other);
    c->switch_copies++;
    c->ebh.index = 0xFFFFFFFF;
    r = write_all_segh(dev);
    if (r) {
        if (!qftl_is_ro(dev))
            btu_set_ro(dev, "Segment header write failed with error %d\n", r);
        return r;
    }
    // Marking waits until the new copy is complete, as the old half was the valid one until then.
    segh_mark_listed(dev, old);
    if (!sync_erase) {
        // Hands the old half to segh_erase_step. ERASING stays set until the last callback, so a
        // switch that comes back too early finishes the job itself.
        c->blk_flags[old] = (c->blk_flags[old] | SEGH_BLK_ERASING) & ~SEGH_BLK_ERASED_WHOLE;
        c->erase_pending = 1;
        c->next_erase_eb = segh_half_start(dev, old);
        c->erase_blk = old;
        return 0;
    }
    r = bs_blk_erase(dev, old);
    if (!r)
        return 0;
erase_fail:
    if (!qftl_is_ro(dev))
        btu_set_ro(dev, "Segment header other block erase failed %d\n", r);
    return r;
}

/* Slot i of the first payload: the record's unit under its lock, counted
 * into this full write when count is set. */
static void segh_fill_slot(struct btu_device *dev, u32 seg, u32 i, bool count)
{
    struct segh_ctx *c = &dev->segh;
    struct btu_segh *s = &c->segs[seg];
    u8 *slot = c->wbuf + (u64)i * SEGH_UNIT_SIZE;
    btu_segh_rdwl_refresh(dev, s);
    spin_lock(&s->lock);
    // Padding slots pass false, so that a segment repeated in them is counted once per full write.
    if (count) {
        s->switch_count++;
        if (s->sf_seg_type == SEG_TYPE_RESERVED && s->sf_seq_no) {
            s->sf_erase_count++;
            s->sf_erase_time = btu_instance_time(dev);
        }
    }
    // Copied under the lock so the slot holds one consistent state. The CRC is then taken from the
    // slot, not the live record, which may change again after the unlock.
    memcpy(slot, (const void *)s, SEGH_UNIT_SIZE);
    spin_unlock(&s->lock);
    const u32 crc = bs_crc32(slot);
    memcpy(slot + 60, &crc, 4);
}

int write_all_segh(struct btu_device *dev)
{
    struct segh_ctx *c = &dev->segh;
    const u32 h = c->active_blk, n = dev->total_segs, u = c->units_per_copy;
    c->blk_flags[h] &= ~SEGH_BLK_ERASED;
    u32 s = 0;
    // Without this flag a retry after a write error would fill the chunk again and raise the
    // switch counts twice.
    bool filled = false;    /* the chunk at s already carries its counts */
    while (s < n) {
        const int e = segh_enter_eb(dev);
        if (e < 0)
            return e;
        if (!filled) {
            memset(c->wbuf, 0, c->bytes_per_copy);
            // The last chunk is padded with the last segment: with 100 segments and 64 units per
            // copy, the second chunk holds segments 64 to 99 in slots 0 to 35 and repeats 99 in
            // the other 28.
            for (u32 i = 0; i < u; i++)
                segh_fill_slot(dev, s + i < n ? s + i : n - 1, i, s + i < n);
            filled = true;
        }
        segh_keep_eb_mask(dev);
        u32 st = 0;
        int r = raid1_write(c->rcfg, dev, c->wnio, c->woff, c->wbuf, c->bytes_per_copy, 1, &st, c->cur_eb_mask);
        if (r == -ETIMEDOUT || r == -EIO)
            r = handle_segh_werr(dev, 0);
        // -EIO left by the handler means the same chunk is tried again, starting with
        // segh_enter_eb. Any other error ends the write.
        if (r == -EIO)
            continue;
        if (r)
            return r;
        c->woff += dev->wb_size;
        s += u;
        filled = false;
        // True for just one chunk, the one that crosses the middle: with 1000 segments and 64
        // units it fires at s = 512, as 448 is still below 500.
        if (segh_power_down_sim == 1 && s >= n / 2 && s - u < n / 2) {
            printk("SWITCH_COPY PWR FAILURE SIMULATION\n");
            printk("Segment headers written so far %d, total segment headers %d\n", (int)s, (int)n);
            panic("SWITCH_COPY PWR FAILURE SIMULATION\n");
        }
    }
    return 0;
}

/* The area's erase request for the erase block at off of a half. */
static void segh_erase_fill(struct btu_device *dev, struct nio *e, u64 off, u32 half, nio_end_io_t done)
{
    e->op = NIO_OP_ERASE;
    e->cnt = 1;
    e->flags = 0x2;
    e->end_io = done;
    ((u64 *)e->priv)[0] = half;
    // The request is reused for each erase, so masks and status words of the last one are cleared;
    // otherwise old failures would look like new ones.
    e->iou[0].offset = off;
    e->iou[0].len = (s32)dev->eb_size;
    e->iou[0].flags = 0;
    e->iou[0].skip_slice_mask[0] = e->iou[0].skip_slice_mask[1] = 0;
    e->iou[0].p0_status = e->iou[0].p1_status = 0;
    e->iou[0].p0_det_status = e->iou[0].p1_det_status = 0;
}

int bs_blk_erase(struct btu_device *dev, u32 half)
{
    struct segh_ctx *c = &dev->segh;
    if (c->blk_flags[half] & SEGH_BLK_UNUSABLE)
        return -ENOSPC;
    const u64 start = segh_half_start(dev, half), end = segh_half_end(dev, half);
    if (log_seg_blk_erase)
        PXM_IMP(dev->ctrl, "Erasing seg block(%d) start_off(0x%llx) end_off(0x%llx)\n", (int)half,
                (unsigned long long)start, (unsigned long long)end);
    // Claims the shared erase request until the loop is done.
    __atomic_store_n(&c->erase_idle, 0, __ATOMIC_RELEASE);
    struct nio *e = c->erase_nio;
    ((u64 *)e->priv)[0] = half;
    c->blk_flags[half] = (c->blk_flags[half] & ~SEGH_BLK_ERASED_WHOLE) | SEGH_BLK_ERASING;
    int res = 0;
    u32 erased = 0;
    u32 sparse = 0, version = 0;
    btu_super_get_cur_version(dev, &sparse, &version);
    // Starts at the erase-block boundary at or below start. The end offset is inclusive, hence the
    // <=.
    for (u64 off = start - start % dev->eb_size; off <= end; off += dev->eb_size) {
        u16 mask = 0;
        if (!segh_eb_usable(dev, off, 1, &mask)) {
            PXM_INFO(dev->ctrl, "Offset %llu is bad, ret %d\n", (unsigned long long)off, res);
            res = 0;
            continue;
        }
        segh_erase_fill(dev, e, off, half, nullptr);
        const u64 i = (off - start) / dev->eb_size;
        // The saved mask names slices to leave out of this erase. It is used once and then
        // cleared, as it belonged to the data being removed.
        if (i < c->ebs_per_blk && c->eb_masks[half][i]) {
            e->iou[0].skip_slice_mask[0] = (u8)c->eb_masks[half][i];
            e->iou[0].flags |= IOU_FLAG_SKIP_SLICE;
            c->eb_masks[half][i] = 0;
        }
        if (qftl_wl_caching_enabled(dev))
            ndm_is_eb_stable(dev->zone, e, (dev->btu_state_flags & BTU_ST_DIRTY) ? 1 : 0);
        int r = ndm_submit_io(e, 1);
        if (r) {
            // A failed erase block is marked bad and the loop goes on with the rest.
            dev->erase_fails++;
            ndm_block_mark_bad(dev->zone, (s64)off, dev->eb_size, 0xFF, 0);
            // From the tolerant version on, a failure confined to one column still counts as
            // erased: its pair gives two bits. A second column, failed now or already in the mask,
            // makes four and does not count.
            const u16 failed = segh_failed_slices(e);
            /* Paired, as the area counts columns: two failing slices of
             * two columns leave no copy room. */
            if (version >= SEGH_TOLERANT_VERSION && __builtin_popcount((u32)(btu_pair_mask(failed) | mask)) <= 2)
                erased++;
            res = r;
        } else {
            erased++;
        }
    }
    c->blk_flags[half] &= ~(SEGH_BLK_ERASED | SEGH_BLK_ERASING | SEGH_BLK_ERASED_WHOLE);
    c->blk_flags[half] |= SEGH_BLK_ERASED | SEGH_BLK_ERASED_WHOLE;
    __atomic_store_n(&c->erase_idle, 1, __ATOMIC_RELEASE);
    // One erased block is enough for success; the last error is returned only when there was none.
    return erased ? 0 : res;
}

// Submits at most one erase block per call, skipping unusable ones; the callback asks for the next
// call through erase_pending.
void segh_erase_step(struct btu_device *dev)
{
    struct segh_ctx *c = &dev->segh;
    const u32 h = c->erase_blk;
    const u64 end = segh_half_end(dev, h);
    while (c->next_erase_eb <= end) {
        const u64 off = c->next_erase_eb;
        // Advanced before the submit, because the callback compares it with the end to see whether
        // this was the last erase block.
        c->next_erase_eb += dev->eb_size;
        if (!segh_eb_usable(dev, off, 1, nullptr))
            continue;
        struct nio *e = c->erase_nio;
        // Cleared before the submit, since the callback may set it again before ndm_submit_io
        // returns.
        __atomic_store_n(&c->erase_idle, 0, __ATOMIC_RELEASE);
        segh_erase_fill(dev, e, off, h, segh_erase_one_callback);
        int r = ndm_submit_io(e, 1);
        if (r) {
            // A waiter in switch_copy polls this flag, so it has to be released on the failure
            // path too.
            __atomic_store_n(&c->erase_idle, 1, __ATOMIC_RELEASE);
            c->blk_flags[h] &= ~SEGH_BLK_ERASING;
            if (!qftl_is_ro(dev))
                btu_set_ro(dev, "Segment header other block erase submit failed %d\n", r);
        }
        return;
    }
}

void segh_erase_one_callback(struct nio *nio, int error)
{
    // The request carries the half in priv[0], set for each erase, and the device in priv[1].
    struct btu_device *dev = (struct btu_device *)(uintptr_t)((u64 *)nio->priv)[1];
    struct segh_ctx *c = &dev->segh;
    const u32 h = (u32)((u64 *)nio->priv)[0];
    if (error) {
        dev->erase_fails++;
        ndm_block_mark_bad(dev->zone, (s64)nio->iou[0].offset, dev->eb_size, 0xFF, 0);
    }
    // More blocks to go: ask for another step. Otherwise the half is done and gets ERASED, but not
    // ERASED_WHOLE, which only bs_blk_erase sets.
    if (c->next_erase_eb <= segh_half_end(dev, h))
        c->erase_pending = 1;
    else
        c->blk_flags[h] = (c->blk_flags[h] | SEGH_BLK_ERASED) & ~SEGH_BLK_ERASING;
    // Stored last and with release order, so a waiter that sees the request idle also sees the
    // flags above.
    __atomic_store_n(&c->erase_idle, 1, __ATOMIC_RELEASE);
}
