/*
 * Queues bios in a ring and serves them in batches on one thread: writes are gathered into runs,
 * written out and then mapped, while reads are looked up in the map and filled.
 * pxm_bdev_make_request puts a bio in under the lock, least_thread takes it out and bd_end
 * finishes it, with pending counting it from entry to end. Requests are accepted only while
 * bd->task is set, so bd_least_up sets it last and bd_least_down clears it before draining the
 * ring and stopping the thread.
 */
#include "ftl/doubles/bd_least.h"

#include <cstring>
#include <new>

#include "ftl/fixture/ftl_blocks.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/core/btu_dev.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "kplat/lock.h"
#include "kplat/mem.h"
#include "kplat/sched.h"
#include "kplat/vmk.h"
#include "ndm/ndm_api.h"

#define BD_LEAST_QUEUE 4096u
#define BD_LEAST_BATCH 256u

struct request_queue {
    struct pxm_bdev *bd;
};

struct pxm_bdev {
    struct pxm_bdev_ftl ftl;
    struct request_queue q;
    struct bd_least_knobs knobs;
    spinlock_t lock;
    wait_queue_head_t wq;           /* the thread's: new requests, a release */
    wait_queue_head_t idle;         /* wait_for_pending's */
    struct bio *ring[BD_LEAST_QUEUE];
    u32 head, count;
    std::atomic<u32> pending;       /* queued or being served */
    struct task_struct *task;
    u8 *rb;
};

struct pxm_bdev_ftl *pxm_bdev_ftl_of(struct pxm_bdev *bd) { return &bd->ftl; }
struct bd_least_knobs *bd_least_knobs_of(struct pxm_bdev *bd) { return &bd->knobs; }

static void bd_end(struct pxm_bdev *bd, struct bio *bio, int status)
{
    // The bio ends before pending drops, so once wait_for_pending returns, the end of each counted
    // request has already run.
    bio_endio(bio, bio->bi_size, status);
    if (--bd->pending == 0)
        wake_up_all(&bd->idle);
}

int pxm_bdev_make_request(struct request_queue *q, struct bio *bio)
{
    struct pxm_bdev *bd = q->bd;
    const u64 lbn = bio->bi_sector * 512 / bd->ftl.blk_size;
    // Counted before the checks because a refused bio also goes through bd_end, which takes the
    // count down again.
    bd->pending++;
    /* Only the hidden map region is served here, in whole blocks. */
    bool ok = bio->bi_sector * 512 >= bd->ftl.map_offset && bio->bi_sector * 512 % bd->ftl.blk_size == 0 &&
              bio->bi_size == (u32)bio->bi_vcnt * bd->ftl.blk_size &&
              lbn + bio->bi_vcnt <= (u64)qftl_map_end(bd->ftl.dev) + 1;
    spin_lock(&bd->lock);
    // A full ring or an unset task refuses the bio like a bad range does. The caller still gets 0;
    // the -ENODEV travels in the bio's end.
    if (ok && bd->count < BD_LEAST_QUEUE && bd->task)
        bd->ring[(bd->head + bd->count++) % BD_LEAST_QUEUE] = bio;
    else
        ok = false;
    spin_unlock(&bd->lock);
    if (!ok) {
        bd_end(bd, bio, -ENODEV);
        return 0;
    }
    wake_up_all(&bd->wq);
    return 0;
}

/* No delayed writes: nothing is ever open. */
int dw_aggr_force_commit(struct pxm_bdev *, u32, u32, u32, u32) { return 0; }
int validate_dw_state_for_dump(struct pxm_bdev *) { return 0; }
void wait_for_pending(struct pxm_bdev *bd) { wait_event(bd->idle, bd->pending.load() == 0); }

namespace {

struct least_blk {
    u64 lbn;
    u8 *va;
    u32 bio;                        /* index in the batch */
};

struct least_run {
    struct least_blk *blks;
    u32 n, next;
    u32 pbn[FTL_BLOCKS_MAX_RUN];
    u32 attrs[FTL_BLOCKS_MAX_RUN];
};

void least_fill(void *arg, u32 i, u8 *blk)
{
    struct least_run *r = (struct least_run *)arg;
    memcpy(blk, r->blks[i].va, 4096);
}

int least_next(void *it, u32 *ns, u64 *lbn, u32 *pbn, u32 *cls, u32 *cond, u16 *mattr)
{
    struct least_run *r = (struct least_run *)it;
    // Iterator protocol for qftl_btu_update_map_iter: 1 means the run is used up, 0 means one
    // entry was filled in.
    if (r->next == r->n)
        return 1;
    *ns = 0;
    *lbn = r->blks[r->next].lbn;
    *pbn = r->pbn[r->next];
    *cls = 0;
    *cond = 0;
    *mattr = 0;
    r->next++;
    return 0;
}

u8 *least_va(const struct bio_vec *v)
{
    vmk_VA va = 0;
    return vmk_MA2VA(v->addr, v->len, &va) == VMK_OK ? (u8 *)va : nullptr;
}

/* The batch's writes in runs of one allocation each, mapped as they land. */
void least_writes(struct pxm_bdev *bd, struct bio **b, u32 n, int *st, struct least_blk *blks)
{
    struct btu_device *dev = bd->ftl.dev;
    u32 nb = 0;
    for (u32 i = 0; i < n; i++) {
        // A non-zero st[i] marks a bio that already failed; it adds no blocks and keeps its first
        // error.
        if (!(b[i]->bi_rw & BIO_RW_WRITE) || st[i])
            continue;
        if (bd->knobs.write_status.load()) {
            st[i] = bd->knobs.write_status.load();
            continue;
        }
        for (u32 v = 0; v < b[i]->bi_vcnt; v++) {
            u8 *va = least_va(&b[i]->bi_io_vec[v]);
            if (!va) {
                st[i] = -EFAULT;
                break;
            }
            // With 4096-byte blocks, bi_sector 24 is byte 12288, so block 3; its second vector (v
            // = 1) becomes lbn 4.
            blks[nb++] = {b[i]->bi_sector * 512 / dev->blk_size + v, va, i};
        }
    }
    for (u32 at = 0; at < nb;) {
        struct least_run r = {};
        r.blks = blks + at;
        const u32 want = nb - at;
        // Log entries are reserved for the largest run before anything is written. A failed write
        // returns them all, a good one returns all but the nrec it used.
        int rc = btu_mtlog_reserve_entries(dev, FTL_BLOCKS_MAX_RUN + 1, 5);
        u32 nrec = 0;
        /* A type-5 zone's map is four times the default's: its data nodes
         * through this path would cost every clean stop minutes and the host
         * gigabytes, so such a zone rebuilds its map at each start instead. */
        if (!rc && qftl_wl_caching_enabled(dev)) {
            btu_mtlog_return_entries(dev, FTL_BLOCKS_MAX_RUN + 1);
            rc = -EOPNOTSUPP;
        } else if (!rc) {
            rc = ftl_blocks_write_run(dev, ASEG_KIND_DATA, ALLOC_WTYPE_WRITE, want, least_fill, &r, r.pbn, &r.n, &nrec);
            btu_mtlog_return_entries(dev, rc ? FTL_BLOCKS_MAX_RUN + 1 : FTL_BLOCKS_MAX_RUN + 1 - nrec);
        }
        // A run of zero blocks would leave at unchanged and repeat this loop forever, so it counts
        // as out of space.
        if (!rc && !r.n)
            rc = -ENOSPC;
        if (!rc) {
            u64 lowest = r.blks[0].lbn;
            for (u32 k = 1; k < r.n; k++)
                lowest = r.blks[k].lbn < lowest ? r.blks[k].lbn : lowest;
            // Mapping comes after the data is written, so the map never points at blocks still to
            // be filled. If it fails, the run's r.n blocks are given back, starting from the
            // first.
            rc = qftl_btu_update_map_iter(dev, least_next, nullptr, &r, nullptr, nullptr, r.n, r.attrs,
                                          lowest * dev->blk_size / dev->sec_size, 1, 5);
            if (!rc)
                btu_mtlog_wake_mtw_thread_unconditional(dev);
            else
                qftl_btu_put_blocks(dev, r.n, r.pbn[0]);
        }
        if (rc) {
            /* The rest of the batch's writes fail with this run. */
            for (u32 k = at; k < nb; k++)
                if (!st[blks[k].bio])
                    st[blks[k].bio] = rc;
            break;
        }
        bd->knobs.writes += r.n;
        // A run may place fewer blocks than wanted: with nb = 10 and r.n = 6, the next pass starts
        // at block 6 and wants 4.
        at += r.n;
    }
}

void least_reads(struct pxm_bdev *bd, struct bio **b, u32 n, int *st)
{
    struct btu_device *dev = bd->ftl.dev;
    for (u32 i = 0; i < n; i++) {
        if (b[i]->bi_rw & BIO_RW_WRITE)
            continue;
        for (u32 v = 0; v < b[i]->bi_vcnt && !st[i]; v++) {
            u8 *va = least_va(&b[i]->bi_io_vec[v]);
            const u64 lbn = b[i]->bi_sector * 512 / dev->blk_size + v;
            u32 cls = 0, pbn = 0, seq = 0, refs = 0, dattr = 0;
            int rc = va ? qftl_btu_get_map(dev, 0, lbn, 0, &cls, &pbn, &seq, &refs, 0, &dattr) : -EFAULT;
            // A successful lookup with pbn 0 means nothing is mapped there, and the block reads as
            // zeros. Otherwise the read goes through bd->rb, a single buffer that relies on this
            // one thread being its only user.
            if (!rc && !pbn)
                memset(va, 0, dev->blk_size);
            else if (!rc)
                rc = ftl_blocks_read(dev, pbn, va, bd->rb);
            st[i] = rc;
            bd->knobs.reads++;
        }
    }
}

int least_thread(void *arg)
{
    struct pxm_bdev *bd = (struct pxm_bdev *)arg;
    struct bio *b[BD_LEAST_BATCH];
    int st[BD_LEAST_BATCH];
    struct least_blk *blks = (struct least_blk *)vmalloc(sizeof(struct least_blk) * BD_LEAST_BATCH * 2);
    for (;;) {
        // Count is read without the lock here and checked again under it below. The timeout lets
        // the thread notice a cleared hold within about HZ, as clearing the knob wakes nobody.
        wait_event_timeout(bd->wq, (bd->count && !bd->knobs.hold.load()) || kthread_should_stop(), HZ);
        spin_lock(&bd->lock);
        u32 n = 0;
        while (!bd->knobs.hold.load() && bd->count && n < BD_LEAST_BATCH) {
            b[n++] = bd->ring[bd->head];
            bd->head = (bd->head + 1) % BD_LEAST_QUEUE;
            bd->count--;
        }
        const bool empty = !bd->count;
        spin_unlock(&bd->lock);
        // Stopping needs an empty ring: with hold set and bios still queued, the thread stays
        // alive so that none is dropped without an end.
        if (!n && empty && kthread_should_stop())
            break;
        // blks has room for two blocks per bio of a full batch, so a bio with more vectors is
        // refused. If blks is null every bio gets -ENOMEM, and least_writes then never touches the
        // table.
        for (u32 i = 0; i < n; i++)
            st[i] = blks && b[i]->bi_vcnt <= 2 ? 0 : -ENOMEM;
        if (n) {
            // Writes go first, so a read sees the data of writes in its own batch, even those
            // queued behind it.
            least_writes(bd, b, n, st, blks);
            least_reads(bd, b, n, st);
            // Tested once per batch against the running total: with a threshold of 100 and batches
            // reading 60 blocks each, it fires at 120. The exchange makes it fire once per
            // setting; after_reads_arg is a plain pointer and must be set before after_reads.
            if (bd->knobs.after_reads.load() && bd->knobs.reads.load() >= bd->knobs.after_reads_at.load())
                if (void (*fn)(void *) = bd->knobs.after_reads.exchange(nullptr))
                    fn(bd->knobs.after_reads_arg);
        }
        for (u32 i = 0; i < n; i++)
            bd_end(bd, b[i], st[i]);
    }
    vfree(blks);
    return 0;
}

} // namespace

struct pxm_bdev *bd_least_up(struct btu_device *dev, u32 data_attr)
{
    void *mem = vzalloc(sizeof(struct pxm_bdev));
    if (!mem)
        return nullptr;
    // The atomics need construction, hence placement new on vzalloc memory; each release is
    // therefore an explicit destructor call followed by vfree, never delete.
    struct pxm_bdev *bd = new (mem) pxm_bdev();
    bd->ftl.dev = dev;
    bd->ftl.queue = &bd->q;
    bd->ftl.map_offset = dev->dense_cap;
    bd->ftl.data_attr = data_attr;
    bd->ftl.blk_size = dev->blk_size;
    bd->q.bd = bd;
    spin_lock_init(&bd->lock);
    init_waitqueue_head(&bd->wq);
    init_waitqueue_head(&bd->idle);
    bd->rb = (u8 *)vmalloc(dev->rb_size);
    struct task_struct *t = bd->rb ? kthread_run(least_thread, bd, "bd_least%s", dev->name) : nullptr;
    if (!t || IS_ERR(t)) {
        vfree(bd->rb);
        bd->~pxm_bdev();
        vfree(bd);
        return nullptr;
    }
    // The thread may already be running; it never reads task. Until this store, make_request
    // refuses requests.
    spin_lock(&bd->lock);
    bd->task = t;
    spin_unlock(&bd->lock);
    return bd;
}

void bd_least_down(struct pxm_bdev *bd)
{
    if (!bd)
        return;
    // Clearing hold lets the queued bios drain; left set, wait_for_pending below would never
    // return.
    bd->knobs.hold = false;
    spin_lock(&bd->lock);
    struct task_struct *t = bd->task;
    // From here new requests are refused, so pending can only run down. The thread must outlive
    // that wait because it ends the queued bios, and the memory is freed only after it has
    // stopped.
    bd->task = nullptr;
    spin_unlock(&bd->lock);
    wait_for_pending(bd);
    kthread_stop(t);
    vfree(bd->rb);
    bd->~pxm_bdev();
    vfree(bd);
}
