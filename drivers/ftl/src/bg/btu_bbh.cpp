/* The bad-block handler's work queue. */
#include "ftl/src/bg/btu_bbh.h"

#include <cstring>
#include <new>

#include "diagnostic/pxmdebug.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/rl/rate_limit.h"

// Queues bad-block work in a normal and an urgent list and hands it out one item at a time, urgent
// first. Items enter through the add functions, leave through bbh_next_work and must then be
// passed to bbh_work_done, which releases their segment references and bookkeeping; bbh_serve_one
// performs this cycle with the installed server function. The handler's lock guards both lists and
// the set of erase blocks with queued work. A separate rate limiter hands out credit for urgent
// slots.
static struct btu_bbh *H(void *h) { return (struct btu_bbh *)h; }

// The product is taken in 64 bits: block 2000000 of 4096 bytes lies beyond what 32 bits can hold.
static u32 eb_of(const struct btu_bbh *h, u32 pbn) { return (u32)((u64)pbn * h->dev->blk_size / h->dev->eb_size); }

/* References the item holds on its segment. */
static u32 item_refs(const struct bbh_work *w)
{
    // A realign item holds one reference per mask bit, so mask 0b1011 stands for three.
    return w->kind == BBH_KIND_REALIGN ? (u32)__builtin_popcount(w->mask) : 1;
}

int badblock_handler_init_ds(struct btu_device *dev)
{
    PXM_ASSERT(!dev->bbh_ctx);
    struct btu_bbh *h = new (std::nothrow) btu_bbh();
    if (!h)
        return -ENOMEM;
    h->dev = dev;
    spin_lock_init(&h->lock);
    init_waitqueue_head(&h->wq);
    /* One slot of the urgent queue stays empty and each DU may hold one
     * item of its own beyond what the host requests were given. */
    PXM_ASSERT(dev->num_dus + 1 <= BBH_URGENT_SLOTS);
    h->limiter = init_rate_limit(1);
    if (h->limiter < 0) {
        delete h;
        return -ENOMEM;
    }
    turn_on_rate_limit(h->limiter);
    rate_limit_set_ratio(h->limiter, calc_add_ratio(1, 1));
    // The assertion above keeps this from wrapping; at num_dus + 1 equal to BBH_URGENT_SLOTS the
    // credit is 0.
    rate_limit_add_credit(h->limiter, BBH_URGENT_SLOTS - 1 - dev->num_dus);
    dev->bbh_ctx = h;
    return 0;
}

int get_badblock_credit(void *handler, u32 n)
{
    return handler ? rate_limit_get_credit(H(handler)->limiter, n) : -ENODEV;
}

void put_badblock_credit(void *handler, u32 n)
{
    if (handler)
        rate_limit_add_credit(H(handler)->limiter, n);
}

void badblock_handler_deinit_ds(struct btu_device *dev)
{
    if (!dev->bbh_ctx)
        return;
    // The lists are walked without the lock and the handler is freed below, so posting and serving
    // must have ended before this call.
    struct btu_bbh *h = H(dev->bbh_ctx);
    /* Work nobody took still holds its segment's references. */
    for (auto &q : h->q)
        for (const auto &w : q)
            btu_put_seg_bb_reference(dev, w.pbn, item_refs(&w));
    dev->bbh_ctx = nullptr;
    turn_off_rate_limit(h->limiter);
    deinit_rate_limit(h->limiter);
    delete h;
}

static struct bbh_work work(u32 kind, u32 pbn, u32 a, u32 b, u32 urgent)
{
    struct bbh_work w = {};
    w.kind = kind;
    w.pbn = pbn;
    w.a = a;
    w.b = b;
    w.urgent = urgent;
    return w;
}

// Call with the lock held. The count raised here is lowered in bbh_work_done, so both must name
// the same kinds.
static void post(struct btu_bbh *h, const struct bbh_work &w)
{
    h->q[w.urgent ? 1 : 0].push_back(w);
    if (w.kind == BBH_KIND_RELOC || w.kind == BBH_KIND_RELOC_EB)
        h->pending_reloc.fetch_add(1);
}

static bool queued(struct btu_bbh *h)
{
    // Takes the lock itself, so it must not be called with the lock held.
    spin_lock(&h->lock);
    const bool any = !h->q[0].empty() || !h->q[1].empty();
    spin_unlock(&h->lock);
    return any;
}

int add_badblock_work_relocate(void *handler, u32 pbn, u32 kind, u32 a, u32 b, u32 urgent, u32 c)
{
    struct btu_bbh *h = H(handler);
    if (!h)
        return -ENODEV;
    struct bbh_work w = work(kind, pbn, a, b, urgent);
    w.c = c;
    spin_lock(&h->lock);
    // The insert is both test and claim: a second item for the same erase block gets -EEXIST.
    // BBH_KIND_RELOC_EB does not take part. The failing paths put no segment reference, so one
    // taken for the item stays with the caller.
    if (kind != BBH_KIND_RELOC_EB && !h->queued_ebs.insert(eb_of(h, pbn)).second) {
        spin_unlock(&h->lock);
        return -EEXIST;
    }
    post(h, w);
    spin_unlock(&h->lock);
    wake_up(&h->wq);
    return 0;
}

int add_badblock_work_realign(void *handler, void *dw_ctx, u32 pbn, u32 mask, u32 a, const u8 *attrs, u32 b,
                              u32 urgent)
{
    struct btu_bbh *h = H(handler);
    if (!h)
        return -ENODEV;
    struct bbh_work w = work(BBH_KIND_REALIGN, pbn, a, b, urgent);
    w.dw_ctx = dw_ctx;
    w.mask = mask;
    // Only entries whose mask bit is set are copied: mask 0b101 takes attrs[0] and attrs[2]. The
    // others, or all of them when attrs is null, stay zero.
    for (u32 i = 0; attrs && i < BBH_ATTR_UNITS; i++)
        if (mask & (1u << i))
            w.attrs[i] = attrs[i];
    spin_lock(&h->lock);
    post(h, w);
    spin_unlock(&h->lock);
    wake_up(&h->wq);
    return 0;
}

bool bbh_next_work(void *handler, struct bbh_work *out)
{
    struct btu_bbh *h = H(handler);
    if (!h)
        return false;
    spin_lock(&h->lock);
    for (int u = 1; u >= 0; u--) {
        if (h->q[u].empty())
            continue;
        *out = h->q[u].front();
        // The erase block stays in queued_ebs and the pending count stays raised until
        // bbh_work_done, so a duplicate is still refused while the item is being served.
        h->q[u].pop_front();
        spin_unlock(&h->lock);
        return true;
    }
    spin_unlock(&h->lock);
    return false;
}

void bbh_work_done(void *handler, const struct bbh_work *w)
{
    struct btu_bbh *h = H(handler);
    spin_lock(&h->lock);
    // The two exempt kinds never entered the set. Erasing for them could drop the claim of a
    // relocation queued for the same erase block.
    if (w->kind != BBH_KIND_RELOC_EB && w->kind != BBH_KIND_REALIGN)
        h->queued_ebs.erase(eb_of(h, w->pbn));
    if (w->kind == BBH_KIND_RELOC || w->kind == BBH_KIND_RELOC_EB)
        h->pending_reloc.fetch_sub(1);
    spin_unlock(&h->lock);
    btu_put_seg_bb_reference(h->dev, w->pbn, item_refs(w));
}

u32 bbh_get_pending_relocate_count(struct btu_device *dev)
{
    return dev->bbh_ctx ? H(dev->bbh_ctx)->pending_reloc.load() : 0;
}

void badblock_handler_set_server(struct btu_device *dev, bbh_serve_fn fn)
{
    struct btu_bbh *h = H(dev->bbh_ctx);
    PXM_ASSERT(h);
    h->serve.store(fn);
    // Work may have been queued before a server existed; the wake-up makes a waiter test its
    // condition again.
    wake_up(&h->wq);
}

int bbh_serve_one(struct btu_device *dev, long timeout)
{
    struct btu_bbh *h = H(dev->bbh_ctx);
    if (!h)
        return 0;
    wait_event_interruptible_timeout(h->wq, kthread_should_stop() || (h->serve.load() && queued(h)), timeout);
    const bbh_serve_fn fn = h->serve.load();
    struct bbh_work w;
    // The order matters: the stop and server tests come first, so no item is taken off the queue
    // that nobody would serve.
    if (kthread_should_stop() || !fn || !bbh_next_work(h, &w))
        return 0;
    // Runs without the handler's lock, so the server may queue further work.
    fn(dev, &w);
    bbh_work_done(h, &w);
    return 1;
}
