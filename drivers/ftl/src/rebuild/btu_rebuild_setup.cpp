/* The rebuild's life in the instance: set-up from the zone's failing-slice
 * masks at the basic start-up, the threads started by the full one, the
 * queries of the read path and the management interface, and the stop. */
#include <cstring>
#include <new>

#include "diagnostic/pxmdebug.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/rebuild/btu_rebuild_int.h"
#include "kplat/mem.h"
#include "kplat/seq.h"
#include "kplat/time.h"

// Builds the rebuild record from the zone's masks, runs one worker thread per failing pool and
// reports their progress. The record hangs on dev->rebuild only when some pool needs a rebuild, so
// the queries treat a null pointer as nothing to do. Init has to come before the trigger, which
// gives each worker its relocation context, skip map and thread. Workers and queries share atomic
// counters, and stopping joins the threads before their state is released.
#define REBUILD_THREAD_NAME_LEN 16

// Takes a null or half-built record, so init can call it on every failure. It does not release
// relocation contexts; reset_rebuilder_state has to do that first.
static void free_state(struct btu_rebuild *rb)
{
    if (!rb)
        return;
    if (rb->w) {
        for (u32 p = 0; p < rb->npools; p++)
            kfree(rb->w[p].skipped);
        delete[] rb->w;
    }
    delete rb;
}

int btu_rebuild_init(struct btu_device *dev, const struct ndm_zone_params *zp)
{
    const u32 n = dev->num_dus < BTU_MAX_POOLS ? dev->num_dus : BTU_MAX_POOLS;
    struct btu_rebuild *rb = new (std::nothrow) btu_rebuild();
    if (rb)
        rb->w = new (std::nothrow) rb_worker[n ? n : 1]();
    if (!rb || !rb->w) {
        free_state(rb);
        return -ENOMEM;
    }
    rb->npools = n;
    dev->rebuild_pending_segs = 0;
    rb->rebuilt_segs = 0;
    // Allows one completion per init: rebuild_done trades this 1 for 0.
    rb->init_count = 1;
    init_waitqueue_head(&rb->wq);
    dev->rebuild_multi = 0;
    // Entries past npools are filled too, because btu_rebuild_get_failing_slice bounds its index
    // by BTU_MAX_POOLS and not by npools.
    for (u32 p = 0; p < BTU_MAX_POOLS; p++)
        rb->failing[p] = REBUILD_NO_SLICE;
    for (u32 p = 0; p < n; p++) {
        rb->w[p].pool = -1;
        const u16 m = zp->du[p].recon_mask;
        if (!m)
            continue;
        // Only the lowest failing slice is kept. Mask 0x0c gives slice 2, and 0x0c & 0x0b leaves
        // 0x08, so rebuild_multi is set and the trigger's assertion would refuse to start. Mask
        // 0x04 leaves 0 and is a single failure.
        rb->failing[p] = (u32)__builtin_ctz(m);
        if (m & (m - 1))
            dev->rebuild_multi = 1;
        rb->count++;
    }
    rb->zone = dev->zone;
    if (!rb->count) {
        free_state(rb);
        return 0;
    }
    const int rc = init_reg_single2(0, &rb->reg, "rebuild", 0, VREG_READABLE | VREG_MULTIPART, dev->ctrl, dev);
    if (rc) {
        dev->rebuild_multi = 0;
        free_state(rb);
        return rc;
    }
    rb->reg.seq_show = rb_stats_show;
    rb->reg_up = true;
    // Published last, so no failure path above leaves the device pointing at a freed record. Until
    // then the register prints nothing.
    dev->rebuild = rb;
    return (int)rb->count;
}

void btu_rebuild_deinit(struct btu_device *dev)
{
    struct btu_rebuild *rb = rebuild_of(dev);
    dev->rebuild_multi = 0;
    dev->rebuild_pools = 0;
    if (!rb)
        return;
    // The workers use both the record and their contexts, so they are joined before the register
    // goes away and the memory is freed.
    btu_rebuilders_exit(dev);
    if (rb->reg_up)
        cleanup_some_registers2(&rb->reg, 1);
    dev->rebuild = nullptr;
    free_state(rb);
}

u32 btu_rebuild_get_failing_slice(struct btu_device *dev, u32 du)
{
    const struct btu_rebuild *rb = rebuild_of(dev);
    if (!rb || !rb->count || du >= BTU_MAX_POOLS)
        return REBUILD_NO_SLICE;
    return rb->failing[du];
}

void btu_rebuild_seg_done(struct btu_device *dev, u32 segno)
{
    struct btu_rebuild *rb = rebuild_of(dev);
    if (!rb || segno >= dev->total_segs)
        return;
    struct btu_segh *s = &dev->segh.segs[segno];
    spin_lock(&s->lock);
    // Testing and clearing under one hold of the lock makes a repeated report of the same segment
    // harmless: only the caller that saw the flag set moves the two counters.
    const bool was = s->state & SEG_ST_REBUILD;
    s->state &= ~SEG_ST_REBUILD;
    spin_unlock(&s->lock);
    if (!was)
        return;
    dev->rebuild_pending_segs.fetch_sub(1);
    rb->rebuilt_segs.fetch_add(1);
}

// Runs only when the worker has no running thread. The ctx_up test matters because a thread that
// ended has already released its context in rebuilder_exit.
static void reset_rebuilder_state(struct rb_worker *w)
{
    if (w->ctx_up)
        btu_bbh_reloc_dealloc(w->dev, &w->ctx);
    w->ctx_up = false;
    kfree(w->skipped);
    w->skipped = nullptr;
    w->thread = nullptr;
    w->pool = -1;
}

// A failure may leave the skip map allocated; the caller then cleans up with
// reset_rebuilder_state.
static int alloc_rebuilder_state(struct btu_device *dev, struct btu_rebuild *rb, u32 p)
{
    struct rb_worker *w = &rb->w[p];
    w->dev = dev;
    w->rb = rb;
    w->pool = (s32)p;
    // The thread adds up its flagged segments itself when it starts, so this must be zero before
    // it is woken.
    w->total = 0;
    w->rebuilt = 0;
    w->eb_failures = 0;
    w->repeats = 0;
    w->unexpected = 0;
    const u32 per_pool = (u32)(dev->du_size / dev->seg_size);
    // One zeroed byte per segment of the pool, indexed by the segment's number within the pool.
    w->skipped = (u8 *)kzalloc(per_pool ? per_pool : 1, GFP_KERNEL);
    if (!w->skipped || btu_bbh_reloc_alloc(dev, &w->ctx))
        return -ENOMEM;
    w->ctx_up = true;
    return 0;
}

static int start_thread(struct btu_device *dev, struct rb_worker *w)
{
    /* Thread names keep their first 15 characters. */
    char full[64], name[REBUILD_THREAD_NAME_LEN];
    // The prefix takes 9 of the 15 characters. Device abcd with pool 3 just fits as
    // ztc_raid_abcd_3; a longer name cuts off the pool number.
    snprintf(full, sizeof(full), "ztc_raid_%s_%d", dev->name, (int)w->pool);
    memcpy(name, full, sizeof(name) - 1);
    name[sizeof(name) - 1] = 0;
    struct task_struct *t = kthread_create(rebuilder, w, "%s", name);
    if (IS_ERR(t))
        return (int)PTR_ERR(t);
    // Recorded before the wake-up, since a created thread does not run until woken and the stop
    // path finds it only through this field.
    w->thread = t;
    wake_up_process(t);
    return 0;
}

int btu_rebuild_data_trigger(struct btu_device *dev)
{
    struct btu_rebuild *rb = rebuild_of(dev);
    PXM_ASSERT(rb && dev->raid5 && !dev->rebuild_multi && !rb->metadata_rebuild_failed);
    /* The count is whole before any thread runs: the last one to end
     * finishes the rebuild, whenever the others were started. */
    u32 n = 0;
    for (u32 p = 0; p < rb->npools; p++)
        n += rb->failing[p] != REBUILD_NO_SLICE;
    rb->workers = n;
    rb->stopped_workers = 0;
    rb->stopping = false;
    bool failed = false;
    for (u32 p = 0; p < rb->npools; p++) {
        struct rb_worker *w = &rb->w[p];
        if (rb->failing[p] == REBUILD_NO_SLICE) {
            w->dev = dev;
            reset_rebuilder_state(w);
            continue;
        }
        if (alloc_rebuilder_state(dev, rb, p) || start_thread(dev, w)) {
            reset_rebuilder_state(w);
            // This worker will never reach rebuilder_exit, so its share of the count is taken back
            // here. The loop still goes on to the other pools, and the stop below ends whatever
            // was started.
            rb->workers.fetch_sub(1);
            failed = true;
        }
    }
    if (failed) {
        btu_rebuilders_exit(dev);
        PXM_ERR(dev->ctrl, "Rebuild: error creating data rebuild thread; retval %d\n", -ENOMEM);
        return -ENOMEM;
    }
    PXM_IMP(dev->ctrl, "Starting RAID rebuild for device ztc%s\n", dev->name);
    return 0;
}

void btu_rebuild_wait_for_init(struct btu_device *dev)
{
    struct btu_rebuild *rb = rebuild_of(dev);
    if (!rb)
        return;
    /* Fewer segments than asked may be left to rebuild, and a rebuild may
     * end or be stopped early: each of those ends the wait too. */
    const u32 want = REBUILD_INIT_SEGS_PER_POOL * dev->num_dus;
    while (rb->rebuilt_segs.load() < want && rb->workers.load() &&
           (__atomic_load_n(&dev->btu_state_flags, __ATOMIC_ACQUIRE) & BTU_ST_REBUILD) && !qftl_is_ro(dev) &&
           !rb->stopping.load() && !kthread_should_stop())
        msleep(1);
    // Cleared however the wait ended, so a stopped or read-only rebuild does not leave the initial
    // phase flagged.
    spin_lock(&dev->state_lock);
    __atomic_and_fetch(&dev->btu_state_flags, ~BTU_ST_REBUILD_INIT, __ATOMIC_RELEASE);
    spin_unlock(&dev->state_lock);
}

void btu_rebuilders_exit(struct btu_device *dev)
{
    struct btu_rebuild *rb = rebuild_of(dev);
    if (!rb || !rb->count)
        return;
    // Set before the joins so that a start-up still in btu_rebuild_wait_for_init stops waiting.
    rb->stopping = true;
    for (u32 p = 0; p < rb->npools; p++) {
        struct rb_worker *w = &rb->w[p];
        struct task_struct *t = w->thread;
        // Forgetting the thread first keeps a second call from stopping the same task again.
        w->thread = nullptr;
        /* A thread that ended by itself still has its record: the stop
         * frees it. */
        if (t)
            kthread_stop(t);
    }
    /* Every thread has been stopped and joined: a count left over is a
     * thread that never ran, and waiting for it would hang the stop. */
    if (rb->workers.load())
        PXM_ERR(dev->ctrl, "Rebuild: %d workers counted after their threads ended\n", (int)rb->workers.load());
    rb->workers = 0;
    // Contexts and skip maps go only after every join. The reset sets pool to -1, so a repeated
    // call passes these workers over.
    for (u32 p = 0; p < rb->npools; p++)
        if (rb->w[p].pool >= 0)
            reset_rebuilder_state(&rb->w[p]);
}

int btu_rebuild_get_status(struct btu_device *dev, struct qftl_rebuild_status *st)
{
    memset(st, 0, sizeof(*st));
    const struct btu_rebuild *rb = rebuild_of(dev);
    // A finished rebuild has cleared BTU_ST_REBUILD and is reported as not running, even though
    // its record still exists.
    if (!rb || !(__atomic_load_n(&dev->btu_state_flags, __ATOMIC_ACQUIRE) & BTU_ST_REBUILD))
        return -EINVAL;
    st->count = rb->count;
    st->workers = rb->workers.load();
    st->multi_slice_error = dev->rebuild_multi;
    st->metadata_rebuild_failed = rb->metadata_rebuild_failed;
    for (u32 p = 0; p < rb->npools; p++) {
        if (rb->failing[p] == REBUILD_NO_SLICE)
            continue;
        const struct rb_worker *w = &rb->w[p];
        // These are the workers' own counts, each loaded separately while threads may be running,
        // so the sums are not one consistent snapshot.
        st->segments_rebuilt += w->rebuilt.load();
        st->segments_total += w->total;
        st->eb_failures += w->eb_failures.load();
        st->misc_failures += w->unexpected.load();
    }
    return 0;
}

// Does not test BTU_ST_REBUILD, so the figures stay readable after the rebuild ended, until
// deinit.
int rb_stats_show(struct seq_file *s, struct vreg *r, s64 *)
{
    const struct btu_device *dev = (const struct btu_device *)r->priv;
    const struct btu_rebuild *rb = rebuild_of(dev);
    if (!rb)
        return 0;
    seq_printf(s, "Rebuild needed on device-units:\t%u\n", rb->count);
    seq_printf(s, "Segments with pending rebuild:\t%u\n", dev->rebuild_pending_segs.load());
    seq_printf(s, "Number of worker threads:\t%u\n", rb->workers.load());
    seq_printf(s, "Remaining rebuild work\n");
    for (u32 p = 0; p < rb->npools; p++) {
        if (rb->failing[p] == REBUILD_NO_SLICE)
            continue;
        const struct rb_worker *w = &rb->w[p];
        seq_printf(s, "Pool [%d], Failing slice %x, %d/%d; EB failures %d (repeats %d), Unexpected failures %d\n",
                   (int)p, rb->failing[p], (int)w->rebuilt.load(), (int)w->total, (int)w->eb_failures.load(),
                   (int)w->repeats.load(), (int)w->unexpected.load());
    }
    return 0;
}
