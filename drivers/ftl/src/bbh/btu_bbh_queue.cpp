/* The handler's queues: producers, the thread's take, credits and the
 * block device's callbacks. */
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/src/bbh/btu_bbh.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/rl/rate_limit.h"

static struct bbh_state *B(void *h) { return (struct bbh_state *)h; }

// Gives the bytes add_work_to_queue copies for a kind, so each figure has to keep pace with the
// argument struct its producer fills. A kind not listed copies nothing, and the slot keeps the
// payload of its last use.
static u32 payload_bytes(u32 kind)
{
    switch (kind) {
    case BBH_KIND_RD_RESUBMIT:
    case BBH_KIND_REALIGN:
        return 24;
    case BBH_KIND_WR_RESUBMIT:
        return 40;
    case BBH_KIND_RELOC:
    case BBH_KIND_RELOC_EB:
        return 16;
    case BBH_KIND_RDWL:
    case BBH_KIND_WRWL:
        return 4;
    default:
        return 0;
    }
}

// The product is taken in 64 bits because block number times block size can pass 32: with
// 4096-byte blocks, pbn 1048576 already gives 2^32. With 4 MiB erase blocks, pbn 3000 lands in
// erase block 2.
u32 bbh_eb_of(const struct btu_device *dev, u32 pbn) { return (u32)((u64)pbn * dev->blk_size / dev->eb_size); }

// Segment references the item holds until it ends: a realign holds one per plane in its mask, so
// mask 0x3 gives 2, and resubmissions hold none.
u32 bbh_item_refs(const struct bbh_work_item *w)
{
    switch (w->kind) {
    case BBH_KIND_REALIGN:
        return (u32)__builtin_popcount(w->u.ra.mask);
    case BBH_KIND_RELOC:
    case BBH_KIND_RELOC_EB:
    case BBH_KIND_RDWL:
    case BBH_KIND_WRWL:
        return 1;
    default:
        return 0;
    }
}

// The block whose segment holds those references. For a resubmission the default branch reads
// bytes with another meaning, so the result counts only when bbh_item_refs is not zero.
u32 bbh_item_ref_pbn(const struct btu_device *dev, const struct bbh_work_item *w)
{
    switch (w->kind) {
    case BBH_KIND_REALIGN:
        return w->u.ra.pbn;
    case BBH_KIND_RDWL:
    case BBH_KIND_WRWL:
        return w->u.wl.eb * dev->d.blks_per_eb;
    default:
        return w->u.rl.pbn;
    }
}

// Returns true when the erase block already has a relocation queued. Erase block 130 is bit 2 of
// word 2; the atomic OR lets only one of two racing producers see the bit clear.
bool bbh_test_and_set_queued(struct bbh_state *bbh, u32 pbn)
{
    const u32 eb = bbh_eb_of(bbh->dev, pbn);
    PXM_ASSERT(eb / 64 < bbh->map_words);
    const u64 bit = 1ull << (eb % 64);
    return __atomic_fetch_or(&bbh->reloc_queued_map[eb / 64], bit, __ATOMIC_ACQ_REL) & bit;
}

void bbh_clear_queued(struct bbh_state *bbh, u32 pbn)
{
    const u32 eb = bbh_eb_of(bbh->dev, pbn);
    if (eb / 64 < bbh->map_words)
        __atomic_and_fetch(&bbh->reloc_queued_map[eb / 64], ~(1ull << (eb % 64)), __ATOMIC_ACQ_REL);
}

int add_work_to_queue(struct bbh_state *bbh, u32 qi, u32 kind, u32 opcode, const void *payload)
{
    struct bbh_work_queue *q = &bbh->q[qi];
    int rc = 0;
    spin_lock(&q->lock);
    PXM_ASSERT(q->head <= q->num_slots);
    // One slot stays empty so that head equal to tail can only mean an empty ring: with 8 slots,
    // tail 0 and head 7, (7 + 1) % 8 meets the tail and an eighth item is refused.
    if ((q->head + 1) % q->num_slots == q->tail) {
        q->add_fail++;
        rc = -ENOSPC;
    } else {
        struct bbh_work_item *s = &q->slots[q->head];
        s->kind = kind;
        s->opcode = opcode;
        memcpy(s->u.raw, payload, payload_bytes(kind));
        q->head = (q->head + 1) % q->num_slots;
        // Raised under the lock, after the slot is filled, because get_work looks at this count
        // before it takes the lock.
        q->pending.fetch_add(1);
    }
    spin_unlock(&q->lock);
    if (!rc) {
        // The thread's sleep condition reads this total, so it goes up before the wake-up; the
        // other way round the thread could look, see nothing and sleep on.
        bbh->outstanding.fetch_add(1);
        wake_up(&bbh->wq);
    }
    return rc;
}

/* The urgent queue is sized by the credits host requests hold: full is a
 * broken count, never a load to refuse. */
static int add(struct bbh_state *bbh, u32 urgent, u32 kind, u32 opcode, const void *payload)
{
    const int rc = add_work_to_queue(bbh, urgent ? BBH_Q_URGENT : BBH_Q_NORMAL, kind, opcode, payload);
    PXM_ASSERT(!urgent || rc == 0);
    return rc;
}

// Queues a relocation for the erase block holding pbn. Only BBH_KIND_RELOC is checked for
// duplicates and gets -EEXIST; BBH_KIND_RELOC_EB goes in each time. No segment reference is taken
// here, though the finished item gives one back, so the caller must bring it.
int add_badblock_work_relocate(void *h, u32 pbn, u32 kind, u32 opcode, u32 status, u32 urgent, u32 reserved)
{
    struct bbh_state *bbh = B(h);
    if (!bbh)
        return -ENODEV;
    struct btu_device *dev = bbh->dev;
    struct bbh_reloc_args a = {};
    a.reserved = reserved;
    a.pbn = pbn;
    a.status = (u8)status;
    a.try_mark_bad = (btu_seg_of_pbn(dev, pbn)->sf_seg_type & SEG_TYPE_UE) ? 1 : 0;
    if (kind == BBH_KIND_RELOC && bbh_test_and_set_queued(bbh, pbn))
        return -EEXIST;
    const int rc = add(bbh, urgent, kind, opcode, &a);
    /* A refused item must not keep its erase block from being queued again. */
    if (rc && kind == BBH_KIND_RELOC)
        bbh_clear_queued(bbh, pbn);
    return rc;
}

int add_badblock_work_realign(void *h, void *dw_ctx, u32 pbn, u32 mask, u32 opcode, const u8 *status, u32 atype,
                              u32 urgent)
{
    struct bbh_state *bbh = B(h);
    if (!bbh)
        return -ENODEV;
    struct bbh_realign_args a = {};
    a.dw_ctx = (u64)(uintptr_t)dw_ctx;
    a.pbn = pbn;
    a.mask = mask;
    a.atype = atype;
    // Planes past BBH_MAX_PLANES are not copied, and a null status leaves the zeros of the
    // initialiser.
    const u32 planes = bbh->dev->planes < BBH_MAX_PLANES ? bbh->dev->planes : BBH_MAX_PLANES;
    for (u32 p = 0; status && p < planes; p++)
        a.status[p] = status[p];
    return add(bbh, urgent, BBH_KIND_REALIGN, opcode, &a);
}

int add_badblock_work_read_resubmit(void *h, u32 opcode, void *nio, void *ioc, u32 urgent, u32 dpp)
{
    struct bbh_state *bbh = B(h);
    if (!bbh)
        return -ENODEV;
    struct bbh_rd_resubmit_args a = {};
    a.nio = (u64)(uintptr_t)nio;
    a.ioc = (u64)(uintptr_t)ioc;
    a.dpp = dpp;
    return add(bbh, urgent, BBH_KIND_RD_RESUBMIT, opcode, &a);
}

int add_badblock_work_write_resubmit(void *h, u32 opcode, void *bdev, void *cbdata, u32 cbtype, u32 urgent,
                                     u32 ctx_word, u32 ext_start, u64 start, u32 count)
{
    struct bbh_state *bbh = B(h);
    if (!bbh)
        return -ENODEV;
    struct bbh_wr_resubmit_args a = {};
    a.bdev = (u64)(uintptr_t)bdev;
    a.cbdata = (u64)(uintptr_t)cbdata;
    a.start = start;
    a.cbtype = cbtype;
    a.ext_start = ext_start;
    a.count = count;
    a.ctx_word = ctx_word;
    return add(bbh, urgent, BBH_KIND_WR_RESUBMIT, opcode, &a);
}

int bbh_add_wl_work(void *h, u32 eb, u32 mode)
{
    struct bbh_state *bbh = B(h);
    if (!bbh)
        return -ENODEV;
    struct btu_device *dev = bbh->dev;
    const u32 pbn = eb * dev->d.blks_per_eb;
    // Taken before the item is visible, as the thread may finish the item and put the reference
    // before this call returns. A refused item hands it back below.
    btu_get_seg_bb_reference(dev, pbn, 1);
    struct bbh_wl_args a = {eb};
    const int rc = add_work_to_queue(bbh, BBH_Q_WL, mode == 2 ? BBH_KIND_WRWL : BBH_KIND_RDWL, BBH_WL_OPCODE, &a);
    if (rc)
        btu_put_seg_bb_reference(dev, pbn, 1);
    return rc;
}

// Takes the oldest item of the lowest-numbered queue that has one, so urgent work goes before
// normal and normal before wear levelling. It expects one taker at a time: pending is tested
// without the lock, and a second taker could empty the ring before the assertion. With nothing
// waiting, *qi is BBH_QUEUES, which is no valid index.
int get_work(struct bbh_state *bbh, u32 *qi, struct bbh_work_item *out)
{
    u32 i = 0;
    while (i < BBH_QUEUES && !bbh->q[i].pending.load())
        i++;
    *qi = i;
    if (i == BBH_QUEUES)
        return -ENOENT;
    struct bbh_work_queue *q = &bbh->q[i];
    spin_lock(&q->lock);
    PXM_ASSERT(q->head != q->tail);
    *out = q->slots[q->tail];
    q->tail = (q->tail + 1) % q->num_slots;
    q->pending.fetch_sub(1);
    spin_unlock(&q->lock);
    bbh->outstanding.fetch_sub(1);
    return 0;
}

bool bbh_next_work(void *h, struct bbh_work_item *out)
{
    u32 q;
    return h && get_work(B(h), &q, out) == 0;
}

void bbh_work_done(void *h, const struct bbh_work_item *w)
{
    struct bbh_state *bbh = B(h);
    if (w->kind == BBH_KIND_RELOC)
        bbh_clear_queued(bbh, w->u.rl.pbn);
    const u32 n = bbh_item_refs(w);
    if (n)
        btu_put_seg_bb_reference(bbh->dev, bbh_item_ref_pbn(bbh->dev, w), n);
}

u32 bbh_get_pending_relocate_count(struct btu_device *dev)
{
    return dev->bbh_ctx ? B(dev->bbh_ctx)->q[BBH_Q_NORMAL].pending.load() : 0;
}

int get_badblock_credit(void *h, u32 n) { return h ? rate_limit_get_credit(B(h)->limiter, n) : -ENODEV; }

void put_badblock_credit(void *h, u32 n)
{
    if (h)
        rate_limit_add_credit(B(h)->limiter, n);
}

// handle_we makes the write callback under cb_sem, so this waits for a call in progress, and no
// call to the old function starts after it returns.
void badblock_register_resubmit_callback(struct bbh_state *bbh, bbh_read_resubmit_fn rd, bbh_write_resubmit_fn wr)
{
    down(&bbh->cb_sem);
    bbh->read_resubmit_cb = rd;
    bbh->write_resubmit_cb = wr;
    up(&bbh->cb_sem);
}

void badblock_unregister_resubmit_callback(struct bbh_state *bbh) { badblock_register_resubmit_callback(bbh, nullptr, nullptr); }

void badblock_register_realign_callback(struct bbh_state *bbh, bbh_realign_fn fn)
{
    down(&bbh->cb_sem);
    bbh->realign_cb = fn;
    up(&bbh->cb_sem);
}

void badblock_unregister_realign_callback(struct bbh_state *bbh) { badblock_register_realign_callback(bbh, nullptr); }

void badblock_register_drop_callback(struct bbh_state *bbh, bbh_drop_fn fn)
{
    down(&bbh->cb_sem);
    bbh->drop_cb = fn;
    up(&bbh->cb_sem);
}

void qftl_register_resubmit_callback(struct btu_device *dev, bbh_read_resubmit_fn rd, bbh_write_resubmit_fn wr)
{
    if (dev->bbh_ctx)
        badblock_register_resubmit_callback(B(dev->bbh_ctx), rd, wr);
}

void qftl_unregister_resubmit_callback(struct btu_device *dev)
{
    if (dev->bbh_ctx)
        badblock_unregister_resubmit_callback(B(dev->bbh_ctx));
}

void qftl_register_realign_callback(struct btu_device *dev, bbh_realign_fn fn)
{
    if (dev->bbh_ctx)
        badblock_register_realign_callback(B(dev->bbh_ctx), fn);
}

void qftl_unregister_realign_callback(struct btu_device *dev)
{
    if (dev->bbh_ctx)
        badblock_unregister_realign_callback(B(dev->bbh_ctx));
}

void qftl_register_resubmit_drop_callback(struct btu_device *dev, bbh_drop_fn fn)
{
    if (dev->bbh_ctx)
        badblock_register_drop_callback(B(dev->bbh_ctx), fn);
}

void bbh_wakeup_thread(struct bbh_state *bbh)
{
    if (bbh)
        wake_up(&bbh->wq);
}

// A served item bypasses do_work, and a null fn gives the work back to it. The context must exist
// already.
void badblock_handler_set_server(struct btu_device *dev, bbh_serve_fn fn)
{
    struct bbh_state *bbh = B(dev->bbh_ctx);
    PXM_ASSERT(bbh);
    bbh->serve.store(fn);
    wake_up(&bbh->wq);
}
