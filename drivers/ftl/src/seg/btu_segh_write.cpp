/*
 * Collects changed segment headers in memory and writes them to flash in batches. btu_seg_write
 * puts a segment number on the pending list under plock; a sync or refresh request, or a list that
 * has become full, makes the caller drain it under wsem. The drain copies the records into wbuf
 * and sends each payload through write_segh_unit, which first has segh_enter_eb and write_ebh put
 * a header at the start of a new erase block. These steps share the write offset woff and the mask
 * cur_eb_mask. plock is taken before a segment's own lock.
 */
#include <cstring>

#include "ftl/src/super/btu_raid1.h"
#include "ftl/src/pool/btu_rdwl.h"
#include "ftl/src/seg/btu_seg.h"
#include "ftl/src/seg/btu_segh_io.h"
#include "ftl/src/super/btu_super.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/mem.h"
#include "kplat/printk.h"
#include "kplat/sched.h"

int segh_power_down_sim = 0;

// A multiple of units_per_copy, so a batch rounded up to whole payloads still fits in a wbuf of
// this many slots.
static u32 pending_cap(const struct segh_ctx *c) { return c->units_per_copy * SEGH_PENDING_WBS; }

static void segh_check_pad(struct btu_device *dev, struct btu_segh *s)
{
    struct segh_ctx *c = &dev->segh;
    if (!segh_unit_bad_pad(s, dev->feature_word))
        return;
    PXM_INFO(dev->ctrl, "Non-zero padding [%08X %08X] found in seg %u, type %x\n", s->sqnum_flash, s->pad, s->sf_no,
             s->sf_seg_type);
    if (!c->inval_pads_run) {
        PXM_IMP(dev->ctrl,
                "SEGH info: No: %u Type: 0x%08x Seqno: %u ErsCnt: %u GcCnt: %u BadEBCnt: %u ErsTime: %u InvalCnt: %u "
                "RDCnt: %u BBRef: %u AllocRef: %u aflag: %x ufdata: %x %x %x %x state: %x\n",
                s->sf_no, s->sf_seg_type, s->sf_seq_no, s->sf_erase_count, s->gc_count, s->bad_eb_count,
                s->sf_erase_time, (u32)s->inval_cnt, s->rd_cnt, s->bb_ref, s->alloc_ref, s->aflag, s->uf_data0,
                s->uf_data1, s->uf_data2, s->uf_data3, s->state);
        dump_stack();
    }
    c->inval_pads_run++;
}

/* Under the pending lock: the payloads, each slot copied from its record
 * under the record's lock so the newest fields go out. The segment numbers
 * in slot order go to order. */
static u32 segh_build_payloads(struct btu_device *dev, u32 *order)
{
    struct segh_ctx *c = &dev->segh;
    const u32 n = c->pending_cnt, u = c->units_per_copy;
    if (!n)
        return 0;
    // Rounded up to whole payloads: with 4 units per copy, 6 pending segments give 2 payloads, and
    // slots 6 and 7 repeat slot 5.
    const u32 p = (n + u - 1) / u;
    for (u32 i = 0; i < n; i++) {
        struct btu_segh *s = &c->segs[c->pending[i]];
        u8 *slot = c->wbuf + (u64)i * SEGH_UNIT_SIZE;
        btu_segh_rdwl_refresh(dev, s);
        spin_lock(&s->lock);
        memcpy(slot, (const void *)s, SEGH_UNIT_SIZE);
        // Cleared in the same critical section as the copy: a request made after this point finds
        // the flag down and queues the segment again, so its change is not lost behind the older
        // copy being written.
        s->state &= ~SEG_ST_QUEUED;
        spin_unlock(&s->lock);
        const u32 crc = bs_crc32(slot);
        memcpy(slot + 60, &crc, 4);
        order[i] = c->pending[i];
    }
    for (u32 i = n; i < p * u; i++)
        memcpy(c->wbuf + (u64)i * SEGH_UNIT_SIZE, c->wbuf + (u64)(n - 1) * SEGH_UNIT_SIZE, SEGH_UNIT_SIZE);
    c->paddings += p * u - n;
    c->pending_cnt = 0;
    return p;
}

/* Puts the segments of payloads from..p - 1 back on the pending list. */
static void segh_requeue(struct btu_device *dev, const u32 *order, u32 n, u32 from)
{
    struct segh_ctx *c = &dev->segh;
    spin_lock(&c->plock);
    for (u32 i = from * c->units_per_copy; i < n; i++) {
        struct btu_segh *s = &c->segs[order[i]];
        spin_lock(&s->lock);
        // A segment queued again while the batch was being written is already listed and must not
        // appear twice.
        if (!(s->state & SEG_ST_QUEUED) && c->pending_cnt < pending_cap(c)) {
            s->state |= SEG_ST_QUEUED;
            c->pending[c->pending_cnt++] = order[i];
        }
        spin_unlock(&s->lock);
    }
    spin_unlock(&c->plock);
}

int btu_seg_write(struct btu_device *dev, struct btu_segh *seg, u32 mode)
{
    struct segh_ctx *c = &dev->segh;
    /* The read-error handling asks for bit 8 with bit 2 and needs the
     * header on flash: it is a queued request. */
    if (mode & SEGH_W_UE)
        mode = (mode & ~SEGH_W_UE) | SEGH_W_QUEUE;
    if (qftl_is_ro(dev))
        return -EROFS;
    PXM_DBG(dev->ctrl, "Writing seg header type %x no %u sqno %u\n", seg->sf_seg_type, seg->sf_no, seg->sf_seq_no);

    spin_lock(&c->plock);
    // A full list waits for a drain by another caller, so this function may sleep and must not be
    // called with a spinlock held.
    while (c->pending_cnt == pending_cap(c)) {
        c->waits++;
        spin_unlock(&c->plock);
        msleep(1);
        spin_lock(&c->plock);
    }
    spin_lock(&seg->lock);
    if (!(seg->state & SEG_ST_QUEUED)) {
        // The sequence number moves once per queued header; further requests before the drain
        // share that number and slot.
        seg->sf_seq_no++;
        c->pending[c->pending_cnt++] = seg->sf_no;
        seg->state |= SEG_ST_QUEUED;
    } else {
        c->cache_hits++;
    }
    spin_unlock(&seg->lock);
    bool now;
    if (mode & (SEGH_W_SYNC | SEGH_W_REFRESH)) {
        c->sync_reqs++;
        now = true;
    } else {
        c->queued_reqs++;
        now = c->pending_cnt == pending_cap(c);
    }
    spin_unlock(&c->plock);
    segh_check_pad(dev, seg);
    if (!now)
        return 0;

    down(&c->wsem);
    u32 *order = (u32 *)kmalloc((size_t)pending_cap(c) * sizeof(u32), GFP_KERNEL);
    if (!order) {
        up(&c->wsem);
        return -ENOMEM;
    }
    spin_lock(&c->plock);
    // Another caller may have drained the list while this one waited for wsem; n and p are then 0,
    // nothing is written and the result is 0.
    const u32 n = c->pending_cnt;
    const u32 p = segh_build_payloads(dev, order);
    spin_unlock(&c->plock);

    btu_du_notify(dev, BTU_DUM_SEGH, 0, dev->segh.last_du, false);
    int r = 0;
    u32 k = 0;
    for (; k < p; k++) {
        c->wb_writes++;
        // write_segh_unit sends the start of wbuf, so each later payload is moved down over the
        // one before it.
        if (k)
            memmove(c->wbuf, c->wbuf + (u64)k * c->bytes_per_copy, c->bytes_per_copy);
        if (qftl_is_ro(dev)) {
            r = -EROFS;
            break;
        }
        r = write_segh_unit(dev);
        if (r == -ENOSPC || (mode & SEGH_W_REFRESH))
            r = switch_copy(dev, 0);
        if (c->erase_pending && !--c->erase_countdown) {
            c->erase_pending = 0;
            // At least 1: with 4 write buffers per erase block, 4 / 8 is 0, and the decrement
            // above would step past zero.
            c->erase_countdown = dev->wbs_per_eb / 8 ? dev->wbs_per_eb / 8 : 1;
            segh_erase_step(dev);
        }
        if (r)
            break;
    }
    btu_du_notify_clear(dev, BTU_DUM_SEGH, 0, dev->segh.last_du, false);
    /* Headers that did not reach flash stay queued, so no caller takes a
     * segment whose header was never written. */
    if (r && !qftl_is_ro(dev))
        segh_requeue(dev, order, n, k);
    kfree(order);
    up(&c->wsem);
    return r;
}

// Segment 0 supplies a payload, since the drain reaches switch_copy after a payload write and not
// for an empty list.
int btu_segh_refresh(struct btu_device *dev) { return btu_seg_write(dev, &dev->segh.segs[0], SEGH_W_REFRESH); }

// Returns 1 after writing an erase block header, 0 when woff is inside a block already begun, or a
// negative error. After a 1, woff is at the write buffer behind the header.
int segh_enter_eb(struct btu_device *dev)
{
    struct segh_ctx *c = &dev->segh;
    if (c->woff % dev->eb_size)
        return 0;
    int r = write_ebh(dev);
    if (r) {
        PXM_INFO(dev->ctrl, "Write EBH failed at offset %llu with error %d\n", (unsigned long long)c->woff, r);
        return r;
    }
    c->woff += dev->wb_size;
    return 1;
}

int write_segh_unit(struct btu_device *dev)
{
    struct segh_ctx *c = &dev->segh;
    for (;;) {
        const int e = segh_enter_eb(dev);
        if (e < 0)
            return e;
        if (e && segh_power_down_sim == 2) {
            printk("SEGH WRITE PWR FAILURE SIMULATION\n");
            panic("SEGH WRITE PWR FAILURE SIMULATION\n");
        }
        segh_keep_eb_mask(dev);
        u32 st = 0;
        int r = raid1_write(c->rcfg, dev, c->wnio, c->woff, c->wbuf, c->bytes_per_copy, 1, &st, c->cur_eb_mask);
        if (r == -ETIMEDOUT || r == -EIO) {
            // Nonzero means woff has moved to the next erase block, so the loop writes a new
            // header there and sends the same payload again. Zero means the error is tolerated,
            // and woff steps past this write buffer as after a success.
            if (handle_segh_werr(dev, 0))
                continue;
        } else if (r) {
            return r;
        }
        c->woff += dev->wb_size;
        return 0;
    }
}

int write_ebh(struct btu_device *dev)
{
    struct segh_ctx *c = &dev->segh;
    const u32 h = c->active_blk;
    // index moves once per call, while seq moves with each header write tried in the loop.
    c->ebh.index++;
    c->ebh.signature = SEGH_EBH_SIG;
    c->ebh.gen_num = dev->gen_num;
    while (c->woff <= segh_half_end(dev, h)) {
        c->cur_eb_mask = 0;
        u16 mask = 0;
        if (!segh_eb_usable(dev, c->woff, 0, &mask)) {
            c->woff += dev->eb_size;
            continue;
        }
        c->cur_eb_mask = mask;
        if (mask)
            dev->segh_bbr_writes++;
        c->ebh.seq = ++c->ebh_seq;
        memcpy(c->one_wb, &c->ebh, sizeof(c->ebh));
        const u32 crc = segh_ebh_crc((const struct btu_ebh *)c->one_wb);
        memcpy(c->one_wb + 60, &crc, 4);
        segh_keep_eb_mask(dev);
        u32 st = 0;
        int r = raid1_write(c->rcfg, dev, c->wnio, c->woff, c->one_wb, c->bytes_per_copy, 1, &st, mask);
        if (r == -ETIMEDOUT || r == -EIO) {
            if (!handle_segh_werr(dev, 1))
                return 0;
            continue;
        }
        return r;
    }
    return -ENOSPC;
}
