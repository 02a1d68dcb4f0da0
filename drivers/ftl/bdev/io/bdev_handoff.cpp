/* The request handoff workers of a zone and their register file. */
#include "ftl/bdev/io/bdev_handoff.h"

#include <cstddef>
#include <cstring>

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/mem.h"
#include "kplat/module.h"
#include "kplat/scsi.h"
#include "kplat/seq.h"
#include "kplat/time.h"

// Bios move from submitting CPUs to worker threads through one queue per worker, with many
// producers and a single consumer. Queue items circulate in batches of Q: a CPU takes a batch from
// the full list, spends it item by item in do_handoff_enqueue, and the workers collect used items
// until they can return a batch. The handoff lock guards only the full and empty lists; a CPU's
// own batch is protected by staying on that CPU, and a worker's returns by being private to its
// thread. Submission never waits for an item but reports -EBUSY.
int hot_qd = 128;
int hot_blocking_qd = 256;

// Leaves W at 0, which makes do_handoff_enqueue refuse every bio.
static void handoff_zero(struct handoff *h)
{
    memset((void *)h, 0, sizeof(*h));
}

// Returns null when the list is empty. Once workers run, both fifo helpers need the handoff lock
// held.
static struct handoff_list *fifo_pop(struct handoff_fifo *f)
{
    struct handoff_list *r = f->head;
    if (r) {
        f->head = r->link;
        if (!f->head)
            f->tail = nullptr;
        r->link = nullptr;
    }
    return r;
}

static void fifo_push(struct handoff_fifo *f, struct handoff_list *r)
{
    r->link = nullptr;
    if (f->tail)
        f->tail->link = r;
    else
        f->head = r;
    f->tail = r;
}

/* Free lists chain their items through the same link the queues use. */
static void chain_append(struct handoff_item **head, struct handoff_item **tail, struct handoff_item *it)
{
    it->next.store(nullptr, std::memory_order_relaxed);
    // Relaxed stores are enough because a chain is private to its owner or guarded by a lock.
    if (*tail)
        (*tail)->next.store(it, std::memory_order_relaxed);
    else
        *head = it;
    *tail = it;
}

void worker_wakeup_handler(std::atomic<struct handoff_item *> *, struct handoff_worker *w)
{
    wake_up(&w->wq);
}

static bool queue_empty(const struct handoff_worker *w)
{
    // Tested on the tail, so an item counts as soon as a producer has swapped it in, even before
    // it is linked.
    return w->tail.load(std::memory_order_acquire) == &w->stub;
}

/* The single consumer's take: the stub always leads the queue, so the
 * first item is the stub's successor. An item taken as the last one puts
 * the stub back as the tail, so it may go back to a free list at once. */
static struct handoff_item *queue_take(struct handoff_worker *w)
{
    // The queue must not be empty and only the worker's own thread may call this, otherwise the
    // wait below has no producer to end it.
    struct handoff_item *stub = &w->stub;
    struct handoff_item *it;
    /* A producer that exchanged the tail but has not linked it yet. */
    while (!(it = stub->next.load(std::memory_order_acquire)))
        cpu_relax();
    struct handoff_item *nxt = it->next.load(std::memory_order_acquire);
    if (!nxt) {
        // Cleared before the tail is put back: after the exchange a producer may already link its
        // item to the stub, and a later clear would lose that item.
        stub->next.store(nullptr, std::memory_order_relaxed);
        struct handoff_item *expect = it;
        if (w->tail.compare_exchange_strong(expect, stub, std::memory_order_acq_rel))
            return it;
        // The exchange failed because a producer swapped the tail behind this item. With A taken
        // and B arriving, this waits for A's link to B, and B then becomes the stub's successor.
        while (!(nxt = it->next.load(std::memory_order_acquire)))
            cpu_relax();
    }
    stub->next.store(nxt, std::memory_order_release);
    return it;
}

static void give_back(struct handoff_worker *w, struct handoff_item *it)
{
    struct handoff *h = w->h;
    if (it->kind == HANDOFF_ITEM_HOT) {
        // Hot items gather in the worker without a lock until there are Q of them, so up to Q - 1
        // stay out of reach of the submitters.
        chain_append(&w->ret_head, &w->ret_tail, it);
        if (++w->ret_count < w->q)
            return;
        spin_lock(&h->lock);
        /* Items in circulation are exactly L lists' worth: a record is free. */
        struct handoff_list *r = fifo_pop(&h->empty);
        BUG_ON(!r);
        r->head = w->ret_head;
        r->tail = w->ret_tail;
        fifo_push(&h->full, r);
        spin_unlock(&h->lock);
        w->ret_head = w->ret_tail = nullptr;
        w->ret_count = 0;
    } else if (it->kind == HANDOFF_ITEM_BLOCKING) {
        // Blocking items go back one at a time to a shared pool, and its waiters are woken after
        // the lock is dropped.
        spin_lock(&h->blk_lock);
        chain_append(&h->blk_head, &h->blk_tail, it);
        h->blk_avail.fetch_add(1, std::memory_order_relaxed);
        spin_unlock(&h->blk_lock);
        wake_up(&h->blk_wq);
        w->blocking.fetch_add(1, std::memory_order_relaxed);
    } else {
        BUG();
    }
}

int thr_fun(void *arg)
{
    struct handoff_worker *w = (struct handoff_worker *)arg;
    struct handoff *h = w->h;
    const u64 burst = vmk_TimerUSToTC(HANDOFF_BURST_US);
    for (;;) {
        // The stop request is looked at only when the queue is empty, so a stopping worker first
        // finishes everything already queued.
        if (queue_empty(w)) {
            if (kthread_should_stop())
                break;
            if (wait_event_interruptible(w->wq, !queue_empty(w) || kthread_should_stop())) {
                PXM_ERR(h->dbg, "KERNEL thread got interrupted\n");
                return -512;
            }
            continue;
        }
        // A busy worker yields the processor once a burst of HANDOFF_BURST_US has passed, then
        // starts a new one.
        u64 deadline = get_cycles() + burst;
        while (!queue_empty(w)) {
            struct handoff_item *it = queue_take(w);
            // Read before give_back, since a submitter may reuse the item from then on. Returning
            // it before the run keeps a slow request from tying up an item.
            struct bio *bio = it->bio;
            give_back(w, it);
            w->rqs.fetch_add(1, std::memory_order_relaxed);
            h->run(h->queue, bio);
            if (get_cycles() > deadline) {
                vmk_WorldYield();
                deadline = get_cycles() + burst;
            }
        }
    }
    return 0;
}

// Returns 0 when a worker has taken over the bio, or -EBUSY when it is still the caller's.
int do_handoff_enqueue(struct handoff *h, struct bio *bio, u64 arg)
{
    if (h->W <= 0)
        return -EBUSY;
    // Stays on this CPU until put_cpu, which is what keeps the CPU's batch and round-robin counter
    // free of locking.
    const int cpu = get_cpu();
    /* A CPU brought online after the start has no record of its own. */
    if (cpu > h->C) {
        put_cpu();
        return -EBUSY;
    }
    struct handoff_cpu *c = &h->cpus[cpu];
    // Successive requests of a CPU visit the workers in turn.
    struct handoff_worker *w = &h->workers[c->rr++ % (u32)h->W];
    if (!c->head) {
        spin_lock(&h->lock);
        // Only the items move to the CPU; the emptied record goes straight to the empty list,
        // where a worker needs it to return a batch.
        struct handoff_list *r = fifo_pop(&h->full);
        if (r) {
            c->head = r->head;
            c->tail = r->tail;
            r->head = r->tail = nullptr;
            fifo_push(&h->empty, r);
        }
        spin_unlock(&h->lock);
        if (!r) {
            put_cpu();
            return -EBUSY;
        }
    }
    struct handoff_item *it = c->head;
    c->head = it->next.load(std::memory_order_relaxed);
    if (!c->head)
        c->tail = nullptr;
    // The item must end the queue and carry its bio before the exchange makes it reachable.
    it->next.store(nullptr, std::memory_order_relaxed);
    it->bio = bio;
    it->arg = arg;
    std::atomic_thread_fence(std::memory_order_release);
    struct handoff_item *prev = w->tail.exchange(it, std::memory_order_acq_rel);
    // prev cannot be recycled before this store, because the worker does not release an item that
    // is no longer the tail until it sees the link.
    prev->next.store(it, std::memory_order_release);
    // Only the first item behind the stub needs a wakeup; later ones find the worker with work
    // still queued.
    if (prev == &w->stub)
        w->wakeup(&w->tail, w->wakeup_arg);
    put_cpu();
    return 0;
}

u32 handoff_max_outstanding(const struct handoff *h)
{
    return (u32)(h->W + 2 * h->Q - 2 + h->C);
}

// Runs before any worker exists, so it takes no lock. With W = 2, C = 4 and Q = 128 there are 6
// batches, 768 items in all, and every batch starts out full.
static int make_items(struct handoff *h)
{
    for (; h->items_made < h->L; h->items_made++) {
        struct handoff_item *a = (struct handoff_item *)kzalloc(sizeof(*a) * (size_t)h->Q, GFP_KERNEL);
        if (!a)
            return -ENOMEM;
        struct handoff_list *l = &h->lists[h->items_made];
        h->items[h->items_made] = a;
        for (s32 i = 0; i < h->Q; i++) {
            a[i].kind = HANDOFF_ITEM_HOT;
            chain_append(&l->head, &l->tail, &a[i]);
        }
        fifo_push(&h->full, l);
    }
    return 0;
}

static int make_blocking_pool(struct handoff *h, int depth)
{
    // Initialised even when no blocking items are wanted.
    spin_lock_init(&h->blk_lock);
    init_waitqueue_head(&h->blk_wq);
    if (depth <= 0)
        return 0;
    h->blk_items = (struct handoff_item *)kzalloc(sizeof(struct handoff_item) * (size_t)depth, GFP_KERNEL);
    if (!h->blk_items)
        return -ENOMEM;
    h->blk_depth = depth;
    for (int i = 0; i < depth; i++) {
        h->blk_items[i].kind = HANDOFF_ITEM_BLOCKING;
        chain_append(&h->blk_head, &h->blk_tail, &h->blk_items[i]);
    }
    h->blk_avail.store((u32)depth);
    return 0;
}

static int make_cpus(struct handoff *h)
{
    // One record more than the CPUs online, matching the bound in do_handoff_enqueue, which
    // accepts an index equal to C.
    const size_t n = (size_t)h->C + 1;
    h->cpus_raw = kzalloc(n * sizeof(struct handoff_cpu) + 63, GFP_KERNEL);
    if (!h->cpus_raw)
        return -ENOMEM;
    // Rounded up to 64 bytes by hand: 0x1010 becomes 0x1040. The raw pointer is kept because that
    // is the one to free.
    h->cpus = (struct handoff_cpu *)(((uintptr_t)h->cpus_raw + 63) & ~(uintptr_t)63);
    // Different starting values spread the CPUs over the workers: with W = 4, CPU 1 begins at
    // worker 1 and continues with 2, 3 and 0.
    for (size_t i = 0; i < n; i++)
        h->cpus[i].rr = (u32)i;
    return 0;
}

static int start_workers(struct handoff *h, const char *name)
{
    for (; h->started < h->W; h->started++) {
        struct handoff_worker *w = &h->workers[h->started];
        w->q = h->Q;
        w->head = &w->stub;
        w->stub.next.store(nullptr);
        // The queue and its wait head must be ready before kthread_run, since the thread reads the
        // tail as soon as it starts.
        w->tail.store(&w->stub);
        w->wakeup = worker_wakeup_handler;
        w->wakeup_arg = w;
        w->h = h;
        init_waitqueue_head(&w->wq);
        struct task_struct *t = kthread_run(thr_fun, w, "ztc_hm%s_%d", name, h->started);
        if (IS_ERR(t))
            return (int)PTR_ERR(t);
        w->thread = t;
    }
    return 0;
}

int handoff_init(struct handoff *h, const char *name, int W, int Q, int blocking, handoff_run_fn run,
                 struct request_queue *q, struct pxmdebug_ctrl *dbg)
{
    // Refused before h is touched. A W of zero or less, in contrast, succeeds with the handoff
    // disabled.
    if (W > HANDOFF_MAX_WORKERS)
        return -EINVAL;
    handoff_zero(h);
    if (W <= 0)
        return 0;
    if (Q <= 0 || !run)
        return -EINVAL;
    h->W = W;
    h->Q = Q;
    h->run = run;
    h->queue = q;
    h->dbg = dbg;
    h->C = num_online_cpus();
    h->L = h->W + h->C;
    spin_lock_init(&h->lock);
    // One block holds the list records, the item array pointers and the workers; 32 bytes per
    // batch pay for the first two and the extra 63 for aligning the workers. The list heads are
    // appended to without being set first, so the block has to arrive zeroed.
    h->block_bytes = (u32)h->L * 32 + (u32)h->W * HANDOFF_WORKER_BYTES + 63;
    h->block = nemi_alloc_vmkp(h->block_bytes);
    if (!h->block) {
        handoff_zero(h);
        return -ENOMEM;
    }
    h->lists = (struct handoff_list *)h->block;
    h->items = (struct handoff_item **)(h->lists + h->L);
    h->workers = (struct handoff_worker *)(((uintptr_t)(h->items + h->L) + 63) & ~(uintptr_t)63);
    // Threads start last of these steps because they rely on all the others, and the first failure
    // skips the rest.
    int rc = make_items(h);
    if (!rc)
        rc = make_blocking_pool(h, blocking);
    if (!rc)
        rc = make_cpus(h);
    if (!rc)
        rc = start_workers(h, name);
    if (!rc && dbg) {
        char fname[VREG_NAME_LEN];
        snprintf(fname, sizeof(fname), "hm_%s_stats", name);
        rc = init_reg_single2(0, &h->stats_reg, fname, 0, VREG_READABLE | VREG_WRITABLE | VREG_MULTIPART, dbg, h);
        if (!rc) {
            h->stats_reg.seq_show = hm_stats_show;
            h->stats_reg.write = hm_stats_write;
            h->reg_up = 1;
        }
    }
    if (rc) {
        // Works on a half-built handoff, since started and items_made count only what succeeded.
        handoff_cleanup(h);
        return rc ? rc : -EINVAL;
    }
    h->up = 1;
    return 0;
}

// Submitters must have stopped before this is called. The register goes first so that no reader
// walks freed workers, then the threads drain and exit, and only then is their memory released.
void handoff_cleanup(struct handoff *h)
{
    if (h->reg_up)
        cleanup_some_registers2(&h->stats_reg, 1);
    while (h->started > 0) {
        struct handoff_worker *w = &h->workers[--h->started];
        kthread_stop(w->thread);
    }
    if (h->cpus_raw)
        kfree(h->cpus_raw);
    kfree(h->blk_items);
    // The item pointers live inside the block, so the arrays are freed before it.
    while (h->items_made > 0)
        kfree(h->items[--h->items_made]);
    if (h->block)
        nemi_free_vmkp(h->block, h->block_bytes);
    handoff_zero(h);
}

int hm_stats_show(struct seq_file *s, struct vreg *r, s64 *)
{
    const struct handoff *h = (const struct handoff *)r->priv;
    // Counters are read without a lock while workers run, so the figures need not match one
    // another.
    for (s32 w = 0; w < h->W; w++) {
        seq_printf(s, "Worker%d rqs processed                 = %llu\n", w,
                   (unsigned long long)h->workers[w].rqs.load(std::memory_order_relaxed));
        seq_printf(s, "Worker%d global entries processed      = %llu\n", w,
                   (unsigned long long)h->workers[w].blocking.load(std::memory_order_relaxed));
    }
    seq_printf(s, "Global entries currently available    = %u\n", h->blk_avail.load(std::memory_order_relaxed));
    seq_printf(s, "Handoff count (stack overflow)        = %llu\n",
               (unsigned long long)h->stack_overflow.load(std::memory_order_relaxed));
    seq_printf(s, "Handoff count (force_handoff set)     = %llu\n",
               (unsigned long long)h->force_handoff.load(std::memory_order_relaxed));
    seq_printf(s, "Per-CPU blocking-mode requests stats:\n");
    for (s32 c = 0; c < h->C; c++)
        seq_printf(s, "CPU #%-4d total-requests                            = %llu\n", c,
                   (unsigned long long)h->cpus[c].blocking_rqs);
    return 0;
}

// Any write, whatever its content, resets the two per-worker counters and leaves the others alone.
// Returning len marks the whole input as consumed.
int hm_stats_write(struct vreg *r, u64, const char *, size_t len)
{
    struct handoff *h = (struct handoff *)r->priv;
    for (s32 w = 0; w < h->W; w++) {
        h->workers[w].rqs.store(0, std::memory_order_relaxed);
        h->workers[w].blocking.store(0, std::memory_order_relaxed);
    }
    return (int)len;
}
