/*
 * Saves the data nodes of the FTL's map to the block device, reads them back in bulk at start-up
 * and loads single nodes on demand. All three paths go through l0_node_send_io, which takes
 * request records from a fixed free stack, fills them and submits them to the device's own queue.
 * pg_endio gives each record back, keeps the first I/O error and wakes the waiters. Senders
 * therefore wait for the full stack before they use the data or the error words. bdev_dump_init
 * must run first, and bdev_dump_deinit waits for requests in flight before it frees the state.
 */
#include "ftl/bdev/dump/bd_dump.h"

#include <cstring>

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "ftl/src/core/btu_dev.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/init/btu_init.h"
#include "kplat/printk.h"
#include "kplat/sched.h"
#include "kplat/vmk.h"

#define BTU_SRC "drivers/ftl/bd_dump"
#include "ftl/src/core/btu_assert.h"

std::atomic<u32> pg_io_sent;

static u32 pg_err(struct pg_io_state *st) { return st->io_err.load() ? st->io_err.load() : st->commit_err.load(); }

static void pg_clear_errs(struct pg_io_state *st)
{
    st->io_err = 0;
    st->commit_err = 0;
}

// The free records form a stack with free_idx at its top and -1 for empty, in which case null is
// returned. The vacated slot is cleared so that the assertion in pg_put_io can catch a record put
// back twice.
static struct pg_io *pg_get_io(struct pg_io_state *st)
{
    struct pg_io *io = nullptr;
    spin_lock(&st->lock);
    if (st->free_idx >= 0) {
        io = st->free[st->free_idx];
        st->free[st->free_idx--] = nullptr;
    }
    spin_unlock(&st->lock);
    return io;
}

static void pg_put_io(struct pg_io_state *st, struct pg_io *io)
{
    spin_lock(&st->lock);
    BTU_ASSERT(st->free_idx + 1 < (s32)st->nbufs && !st->free[st->free_idx + 1]);
    st->free[++st->free_idx] = io;
    spin_unlock(&st->lock);
}

// With nbufs records the top index is nbufs - 1 only when every one is back, which means no
// request is in flight.
static bool pg_all_free(struct pg_io_state *st)
{
    spin_lock(&st->lock);
    const bool all = st->free_idx == (s32)st->nbufs - 1;
    spin_unlock(&st->lock);
    return all;
}

static bool pg_any_free(struct pg_io_state *st)
{
    spin_lock(&st->lock);
    const bool any = st->free_idx >= 0;
    spin_unlock(&st->lock);
    return any;
}

void pg_endio(struct bio *bio, u32, int status)
{
    struct pg_io *io = (struct pg_io *)bio->bi_private;
    struct pg_io_state *st = io->st;
    if (status) {
        u32 none = 0;
        // Swaps only from 0, so the first error stays and later ones are dropped. The negative
        // code is kept as u32 and becomes negative again when callers cast it to int.
        st->io_err.compare_exchange_strong(none, (u32)status);
    }
    // The error is stored before the record goes back, so a waiter that sees all records free also
    // sees the error. The wake-up follows, since the waiters test the stack.
    pg_put_io(st, io);
    wake_up_all(&st->wq);
}

// Has no timeout and does not stop on an error: failed requests also come back through pg_endio,
// and the buffers belong to the requests until then.
void l0_nodes_io_done(struct pg_io_state *st) { wait_event(st->wq, pg_all_free(st)); }

/* One element per 4096 bytes, each the machine address of its part; the
 * request is the FTL's own, so the block device lets it through a forced
 * shutdown and updates the map without journalling it. */
static void buf_to_io(struct pg_io *io, void *buf, u32 size, u64 off, u32 write)
{
    struct bio *bio = &io->bio;
    BTU_ASSERT(size % ZTC_BIO_SEG == 0 && size / ZTC_BIO_SEG <= ARRAY_SIZE(io->vec));
    bio_init(bio);
    bio->bi_flags |= BIO_FTL_INTERNAL;
    // Sectors are 512 bytes, so byte offset 8192 becomes sector 16.
    bio->bi_sector = off / 512;
    bio->bi_rw = write ? BIO_RW_WRITE : 0;
    bio->bi_size = size;
    bio->bi_vcnt = bio->bi_max_vecs = (u16)(size / ZTC_BIO_SEG);
    bio->bi_io_vec = bio->bi_cur_vec = io->vec;
    bio->bi_end_io = pg_endio;
    bio->bi_private = io;
    for (u32 i = 0; i < bio->bi_vcnt; i++) {
        vmk_MA ma = 0;
        // Translated per segment, because a buffer that is contiguous in virtual addresses need
        // not be so in machine memory.
        const VMK_ReturnStatus s = vmk_VA2MA((vmk_VA)buf + (vmk_VA)i * ZTC_BIO_SEG, ZTC_BIO_SEG, &ma);
        BTU_ASSERT(s == VMK_OK);
        io->vec[i] = {ma, ZTC_BIO_SEG, 0};
    }
}

// Sends count buffers of size bytes to consecutive offsets starting at off. A return of 0 does not
// mean the transfers are finished: callers wait with l0_nodes_io_done and then read the error
// words.
int l0_node_send_io(struct pxm_bdev *bd, void **bufs, u32 count, u32 size, u64 off, u32 write)
{
    struct pxm_bdev_ftl *f = pxm_bdev_ftl_of(bd);
    struct pg_io_state *st = f->pg;
    BTU_ASSERT(off >= f->map_offset);
    if (!count || pg_err(st))
        return 0;
    for (u32 i = 0; i < count; i++, off += size) {
        struct pg_io *io = pg_get_io(st);
        if (!io) {
            // The stack is empty, so wait for a completion to refill it. An error also ends the
            // wait, and a timeout with neither gives -ETIMEDOUT.
            wait_event_timeout(st->wq, pg_any_free(st) || pg_err(st), PG_IO_WAIT_TICKS);
            if (!pg_err(st))
                io = pg_get_io(st);
            if (!io && !pg_err(st)) {
                PXM_ERR(f->dev->ctrl, "paging: l0_node_send_io stuck !! io_idx=%d, io_cnt=%d\n", st->free_idx,
                        (int)pg_io_sent.load());
                return -ETIMEDOUT;
            }
        }
        if (pg_err(st)) {
            // A record taken before the error was noticed must go back, or l0_nodes_io_done would
            // wait for it forever.
            if (io)
                pg_put_io(st, io);
            return (int)pg_err(st);
        }
        buf_to_io(io, bufs[i], size, off, write);
        // The result is not tested because this entry always returns 0; a refused request ends
        // through pg_endio like any other.
        pxm_bdev_make_request(f->queue, &io->bio);
        pg_io_sent++;
    }
    return 0;
}

// A node takes one 4096-byte block for its values and, when the device keeps data attributes, a
// second one right behind it.
static u32 pg_per_node(struct pxm_bdev_ftl *f) { return f->data_attr ? 2 : 1; }

static u64 pg_node_off(struct pxm_bdev_ftl *f, u32 idx)
{
    // With attributes, node 3 starts 3 * 2 * 4096 = 24576 bytes after map_offset. Dump, bulk read
    // and single load must agree on this layout.
    return f->map_offset + (u64)idx * pg_per_node(f) * ZTC_BIO_SEG;
}

// Writes all data nodes and sets PG_ST_DUMPED only if every write and the final commit succeeded.
// Nothing is saved without the paging state, on a read-only device or with dump flag 0x2 clear.
void bdev_dump_data_nodes(struct pxm_bdev *bd)
{
    struct pxm_bdev_ftl *f = pxm_bdev_ftl_of(bd);
    struct btu_device *dev = f->dev;
    struct pg_io_state *st = f->pg;
    const u8 state = qftl_get_dump_state(dev);
    BTU_ASSERT(!(state & (PG_ST_DUMPED | PG_ST_SKIP | PG_ST_DUMPING)));
    if (!st || qftl_is_ro(dev) || !(qftl_get_dump_flags(dev) & 0x2))
        return;
    BTU_ASSERT(validate_dw_state_for_dump(bd) == 0);
    qftl_set_dump_state(dev, state | PG_ST_DUMPING);
    pg_clear_errs(st);
    u32 nodes = 0;
    u32 map_nodes = 0;
    qftl_max_nodes(dev, &nodes, &map_nodes);
    int rc = 0;
    for (u32 i = 0; i < nodes && !rc && !pg_err(st); i++) {
        u32 *v = nullptr, *a = nullptr;
        qftl_get_data_node(dev, i, &v, &a);
        /* A node that is not in memory cannot be saved: the next mount
         * must rebuild rather than take a map without it. */
        if (!v || (f->data_attr && !a)) {
            PXM_ERR(dev->ctrl, "paging: data node %u not in memory, data nodes not dumped\n", i);
            rc = -EIO;
            break;
        }
        void *b[2] = {v, a};
        rc = l0_node_send_io(bd, b, pg_per_node(f), ZTC_BIO_SEG, pg_node_off(f, i), 1);
        yield();
    }
    // Needed on the error path too, as requests already sent still read from the nodes' own
    // memory.
    l0_nodes_io_done(st);
    wait_for_pending(bd);
    // Collects errors that arrived after the loop's last check. The words are then cleared, so
    // that a commit_err seen further down comes from the forced commit.
    if (!rc)
        rc = (int)pg_err(st);
    pg_clear_errs(st);
    /* The last data nodes sit in open delayed writes until committed. */
    dw_aggr_force_commit(bd, 0, 1, 1, 1);
    wait_for_pending(bd);
    // The state is read again rather than taken from the saved copy, so bits that changed during
    // the dump are kept.
    qftl_set_dump_state(dev, qftl_get_dump_state(dev) & ~PG_ST_DUMPING);
    if (!rc && !st->commit_err.load())
        qftl_set_dump_state(dev, qftl_get_dump_state(dev) | PG_ST_DUMPED);
    PXM_INFO(dev->ctrl, "paging: dumped %u data nodes ret %d state %x\n", nodes, rc, qftl_get_dump_state(dev));
}

/* Only the keys of whole data nodes are read: the node holding the map
 * start key is saved with the map nodes, and its own map key was never
 * written. */
static int read_data_nodes(struct pxm_bdev *bd)
{
    struct pxm_bdev_ftl *f = pxm_bdev_ftl_of(bd);
    struct btu_device *dev = f->dev;
    struct pg_io_state *st = f->pg;
    const u32 start = qftl_map_start(dev), end = qftl_map_end(dev), per = pg_per_node(f);
    PXM_INFO(dev->ctrl, "paging: read_data_nodes: start_lbn=%u, end_lbn=%u\n", start, end);
    if (start > end)
        return 0;
    u32 nodes = 0;
    u32 map_nodes = 0;
    qftl_max_nodes(dev, &nodes, &map_nodes);
    // Stops at the last whole data node, computed in 64 bits so that the sum cannot wrap. With
    // start 1000, 10 nodes and 2 blocks each, the last key is 1019 unless end is lower.
    const u64 last = std::min<u64>(end, (u64)start + (u64)nodes * per - 1);
    int rc = 0;
    for (u64 key = start; key <= last && !rc;) {
        const u32 cnt = (u32)std::min<u64>(PG_IO_NBUF, last - key + 1);
        // A node's values and attributes must arrive in the same batch, as the loop below takes
        // them from neighbouring buffers.
        BTU_ASSERT(cnt % per == 0);
        const u64 off = f->map_offset + (key - start) * ZTC_BIO_SEG;
        if (off > (u64)end * f->blk_size) {
            PXM_ERR(dev->ctrl, "paging: read_data_nodes: wrong offset! loff=%llu, lbn=%u, count=%d\n",
                    (unsigned long long)off, (u32)key, (int)cnt);
            BTU_ASSERT(off <= (u64)end * f->blk_size);
        }
        rc = l0_node_send_io(bd, st->bufs, cnt, ZTC_BIO_SEG, off, 0);
        // The buffers hold valid data only once all requests of the batch are back, and the next
        // batch overwrites them.
        l0_nodes_io_done(st);
        if (!rc)
            rc = (int)st->io_err.load();
        for (u32 j = 0; j < cnt && !rc; j += per) {
            // With 2 blocks per node, a batch starting 16 keys after start and j at 4 gives node
            // (16 + 4) / 2 = 10.
            const u32 idx = (u32)((key - start + j) / per);
            rc = qftl_add_data_node(dev, idx, (const u32 *)st->bufs[j],
                                    per > 1 ? (const u32 *)st->bufs[j + 1] : nullptr);
            if (rc)
                PXM_ERR(dev->ctrl, "paging: no node for data node %u ret %d\n", idx, rc);
        }
        key += cnt;
        yield();
    }
    const int io = (int)st->io_err.load();
    pg_clear_errs(st);
    wait_for_pending(bd);
    return rc ? rc : io;
}

int bdev_read_data_nodes(struct pxm_bdev *bd, u32 arg)
{
    (void)arg;
    struct pxm_bdev_ftl *f = pxm_bdev_ftl_of(bd);
    struct btu_device *dev = f->dev;
    qftl_set_fmap_read_state(dev, 0);
    const u8 state = qftl_get_dump_state(dev);
    const u32 flags = qftl_get_dump_flags(dev);
    int rc = 0;
    // The state must be exactly PG_ST_LOADED; any further bit skips the read. A skipped read still
    // returns 0, so success alone does not mean the nodes were loaded.
    if (state == PG_ST_LOADED) {
        if (flags & 0x1) {
            rc = f->pg ? read_data_nodes(bd) : -EINVAL;
            /* Half the data nodes are not a map: without the state the
             * rebuild makes them from the reverse map. */
            qftl_set_dump_state(dev, rc ? 0 : PG_ST_LOADED | PG_ST_DATA_READ);
        } else {
            PXM_INFO(dev->ctrl, "skipping dump read on user request %x %x \n", 1u, flags);
        }
    } else {
        PXM_INFO(dev->ctrl, "can not read data map %x %x \n", state, flags);
    }
    PXM_INFO(dev->ctrl, "paging: read data nodes done: rmap_read_l0=%d %x %x\n", rc, qftl_get_dump_state(dev),
             flags);
    return rc;
}

// Loads one node into the caller's memory. Failure is reported by setting both of the caller's
// pointers to null, so they must be checked afterwards.
void get_node(struct pxm_bdev *bd, u32 **values, u32 **attrs, u32 idx, u32 size)
{
    struct pxm_bdev_ftl *f = pxm_bdev_ftl_of(bd);
    struct pg_io_state *st = f->pg;
    BTU_ASSERT(*values && size <= st->buf_size && (!f->data_attr || *attrs));
    // Loads share the first two buffers and the error words, so one runs at a time. The errors are
    // cleared before the semaphore is released, so the next load does not inherit them.
    down(&st->sem);
    int rc = l0_node_send_io(bd, st->bufs, pg_per_node(f), ZTC_BIO_SEG, pg_node_off(f, idx), 0);
    l0_nodes_io_done(st);
    if (!rc)
        rc = (int)st->io_err.load();
    /* Copied before the next load may reuse the buffers. */
    if (!rc) {
        memcpy(*values, st->bufs[0], size);
        if (f->data_attr)
            memcpy(*attrs, st->bufs[1], size);
    }
    pg_clear_errs(st);
    up(&st->sem);
    if (rc) {
        *values = nullptr;
        *attrs = nullptr;
    }
}

static void get_node_fn(void *ctx, u32 **values, u32 **attrs, u32 idx, u32 size)
{
    get_node((struct pxm_bdev *)ctx, values, attrs, idx, size);
}

void pg_notify_commit_error(struct pxm_bdev *bd, u32 err)
{
    struct pg_io_state *st = pxm_bdev_ftl_of(bd)->pg;
    if (!st)
        return;
    // Overwrites an earlier commit error, unlike io_err, which keeps the first. The wake-up lets a
    // sender waiting for a free record see it and give up.
    st->commit_err = err;
    wake_up_all(&st->wq);
}

// Empty buffer slots are skipped, so this also cleans up after an init that ran out of memory
// halfway. The state was built by placement new, hence the explicit destructor call before kfree.
static void pg_api_deinit(struct pg_io_state *st)
{
    for (u32 i = 0; i < PG_IO_NBUF; i++)
        if (st->bufs[i])
            nemi_free_vmkp(st->bufs[i], st->buf_size);
    st->~pg_io_state();
    kfree(st);
}

int bdev_dump_init(struct pxm_bdev *bd, u32 buf_size)
{
    struct pxm_bdev_ftl *f = pxm_bdev_ftl_of(bd);
    void *mem = kzalloc(sizeof(struct pg_io_state), GFP_KERNEL);
    if (!mem)
        return -ENOMEM;
    struct pg_io_state *st = new (mem) pg_io_state();
    sema_init(&st->sem, 1);
    init_waitqueue_head(&st->wq);
    spin_lock_init(&st->lock);
    st->buf_size = buf_size;
    st->nbufs = PG_IO_NBUF;
    st->free_idx = -1;
    for (u32 i = 0; i < PG_IO_NBUF; i++)
        if (!(st->bufs[i] = nemi_alloc_vmkp(buf_size)))
            goto fail;
    for (u32 i = 0; i < PG_IO_NBUF; i++) {
        st->ios[i].st = st;
        st->free[i] = &st->ios[i];
    }
    // The stack is opened only after every record has its back pointer, which pg_endio needs to
    // find the state.
    st->free_idx = PG_IO_NBUF - 1;
    qftl_register_map_read(f->dev, get_node_fn, bd);
    f->pg = st;
    return 0;
fail:
    pg_api_deinit(st);
    return -ENOMEM;
}

void bdev_dump_deinit(struct pxm_bdev *bd)
{
    struct pxm_bdev_ftl *f = pxm_bdev_ftl_of(bd);
    if (!f->pg)
        return;
    // Completions still use the state's lock and wait queue, so it may be freed only after the
    // last record is back.
    l0_nodes_io_done(f->pg);
    pg_api_deinit(f->pg);
    f->pg = nullptr;
}
