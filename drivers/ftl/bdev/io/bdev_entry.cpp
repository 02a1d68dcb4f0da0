/* The request entry: every bio of a disk queue, and the FTL's own, is
 * counted, checked, and routed to the read path, the write path or the
 * sector-granular write path. An unaligned write too large for the
 * sector path is split into a head, a middle and a tail that complete
 * into the parent. */
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/io/bdev_io.h"
#include "ftl/bdev/wr/bdev_wr.h"
#include "ftl/src/core/btu_dev.h"
#include "ftl/src/core/qftl_btu.h"
#include "kplat/mem.h"

// Requests arrive as a bio wrapped in an I/O context, and ending one through
// nemi_bio_endio_wrapper or the split completion drops the I/O count taken on entry.
// pxm_bdev_make_request_internal refuses or routes the request, and split_write borrows a context
// from a fixed pool to issue separate pieces over the parent's data. The piece that finishes last
// returns the context and ends the parent, so a split holds one count however many pieces it has.
// The pool must exist before the first split, and a submitter sleeps while it is empty.
#define SECTOR_BYTES 512u

// Nanoseconds are truncated, not rounded: 2 s and 345678 ns give 2000345.
static u64 arrival_us(void)
{
    struct timespec64 ts;
    ktime_get_ts64(&ts);
    return (u64)ts.tv_sec * 1000000u + (u64)ts.tv_nsec / 1000u;
}

static void stat_inc(struct pxm_bdev *bd, u32 w) { bd->stats.w[w].fetch_add(1, std::memory_order_relaxed); }

/* ---- Completion ---------------------------------------------------------------- */

void nemi_bio_endio_wrapper(struct pxm_bdev *bd, struct bio *bio, u32 bytes, int err)
{
    // A success is turned into -EIO once the device is administratively offline; an error already
    // set is kept.
    if (!err && bd->state.load() == QFTL_STATE_ADMIN_OFFLINE)
        err = -EIO;
    // Pieces are recognised by their completion function and leave before the count is dropped,
    // because only their parent was counted.
    if (bio->bi_end_io == bdev_split_bio_endio) {
        bdev_split_bio_endio(bio, bytes, err);
        return;
    }
    /* Completed before it leaves the count, so a drained device has no
     * completion still running. */
    bio_endio(bio, bio->bi_size, err);
    bd_dec_io_count(bd);
}

/* ---- Split ----------------------------------------------------------------------- */

static u32 split_sectors(const struct pxm_bdev *bd) { return (u32)bd->max_io_bytes / SECTOR_BYTES; }

// Each context owns 2 * S vectors: the first S are shared out among head, middle and tail, the
// second S belong to the working copy in the fourth bio. With S = 2048 and B = 8 the pieces start
// at 0, 8 and 2040 with room for 8, 2032 and 8 vectors, and the copy starts at 2048.
void init_split_bio(struct pxm_bdev *bd, struct split_ctx *sc, u32 index)
{
    const u32 S = split_sectors(bd), B = 1u << bd->block_sector_shift;
    struct bio_vec *base = bd->split->split_buf + (size_t)index * 2 * S;
    const u32 first[4] = {0, B, S - B, S};
    const u32 room[4] = {B, S > 2 * B ? S - 2 * B : 0, B, S};
    sc->index = index;
    sc->bd = bd;
    sc->parent = nullptr;
    for (u32 i = 0; i < 4; i++) {
        struct bio *p = &sc->piece[i];
        bio_init(p);
        p->bi_io_vec = p->bi_cur_vec = base + first[i];
        p->bi_max_vecs = (u16)room[i];
        p->bi_private = sc;
        if (i < BDEV_SPLIT_PIECES)
            p->bi_end_io = bdev_split_bio_endio;
    }
}

int bdev_split_init(struct pxm_bdev *bd)
{
    struct split_pool *p = (struct split_pool *)vzalloc(sizeof(*p));
    if (!p)
        return -ENOMEM;
    // This has to cover 2 * S vectors for each of the BDEV_SPLIT_CTXS contexts, so it must change
    // together with that count or the vector size.
    p->split_buf_bytes = split_sectors(bd) * 2048u;
    p->split_buf = (struct bio_vec *)vzalloc(p->split_buf_bytes);
    if (!p->split_buf) {
        vfree(p);
        return -ENOMEM;
    }
    spin_lock_init(&p->lock);
    init_waitqueue_head(&p->wq);
    p->free_cnt.store(BDEV_SPLIT_CTXS);
    // Published before the loop because init_split_bio finds the vector buffer through bd->split.
    bd->split = p;
    for (u32 i = 0; i < BDEV_SPLIT_CTXS; i++)
        init_split_bio(bd, &p->ctx[i], i);
    return 0;
}

void bdev_split_deinit(struct pxm_bdev *bd)
{
    if (!bd->split)
        return;
    vfree(bd->split->split_buf);
    vfree(bd->split);
    bd->split = nullptr;
}

// May sleep, so the caller must not hold a spinlock. The lock is dropped around the wait, and the
// count is tested again under it since another submitter may have taken the freed context.
static struct split_ctx *split_get(struct split_pool *p)
{
    spin_lock(&p->lock);
    while (p->free_cnt.load() == 0) {
        spin_unlock(&p->lock);
        wait_event(p->wq, p->free_cnt.load() != 0);
        spin_lock(&p->lock);
    }
    // The lowest clear bit is the context taken: in_use 0b0111 gives index 3. A nonzero free_cnt
    // guarantees that a clear bit exists.
    const u32 i = (u32)__builtin_ctzll(~p->in_use.load());
    p->in_use.fetch_or(1ull << i);
    p->free_cnt.fetch_sub(1);
    spin_unlock(&p->lock);
    return &p->ctx[i];
}

static void split_put(struct split_ctx *sc)
{
    struct split_pool *p = sc->bd->split;
    sc->parent = nullptr;
    // The bit is cleared before the count rises; in the other order split_get could see a free
    // context and find no clear bit for it.
    p->in_use.fetch_and(~(1ull << sc->index));
    p->free_cnt.fetch_add(1);
    wake_up(&p->wq);
}

void bdev_split_bio_endio(struct bio *piece, u32, int err)
{
    struct split_ctx *sc = (struct split_ctx *)piece->bi_private;
    // The position in the array identifies the piece; the working copy, one past the pieces, is
    // never issued and would trip the check.
    const u32 idx = (u32)(piece - sc->piece);
    BUG_ON(idx >= BDEV_SPLIT_PIECES);
    sc->err[idx].store(err);
    // The error is stored before the decrement, so whoever brings the count to zero sees the
    // results of all pieces.
    if (sc->outstanding.fetch_sub(1) != 1)
        return;
    int e = 0;
    // The scan runs from the tail down and stops at the first error, so errors of -5, 0 and -28
    // end the parent with -28.
    for (int i = BDEV_SPLIT_PIECES - 1; i >= 0 && !e; i--)
        e = sc->err[i].load();
    // Read out now, because split_put clears the parent and lets another submitter reuse the
    // context.
    struct bio *parent = sc->parent;
    struct pxm_bdev *bd = sc->bd;
    /* The context goes back before the parent leaves the count: a drained
     * device has no split in use. */
    split_put(sc);
    bio_endio(parent, parent->bi_size, e);
    bd_dec_io_count(bd);
}

// Describes the next bytes of src in dst without copying data, and consumes src as it goes, so
// repeated calls on one source yield consecutive ranges. Running out of source vectors is a bug;
// running out of room in dst returns -EINVAL with src already partly consumed.
int do_copy_bio(struct bio *src, struct bio *dst, u64 sector, u32 bytes)
{
    dst->bi_sector = sector;
    dst->bi_size = 0;
    dst->bi_vcnt = 0;
    dst->bi_rw = BIO_RW_WRITE;
    dst->bi_cur_vec = dst->bi_io_vec;
    dst->bi_ma_vec = dst->bi_ma_cur_vec = nullptr;
    while (bytes) {
        BUG_ON(src->bi_cur_vec >= src->bi_io_vec + src->bi_vcnt);
        if (dst->bi_vcnt >= dst->bi_max_vecs)
            return -EINVAL;
        struct bio_vec *v = src->bi_cur_vec;
        struct bio_vec *tw = src->bi_ma_vec ? src->bi_ma_cur_vec : nullptr;
        const u32 len = tw ? tw->len : v->len;
        struct bio_vec *d = dst->bi_cur_vec++;
        /* One array: the data address, with the length the twin gives. */
        d->addr = v->addr;
        d->spare = 0;
        if (len <= bytes) {
            d->len = len;
            src->bi_cur_vec++;
            if (tw)
                src->bi_ma_cur_vec++;
        } else {
            // The element outlasts the request, so it is trimmed in place and the cursor stays on
            // it. Taking 1536 bytes of a 4096-byte element leaves 2560 bytes, starting 1536
            // further on, for the next call.
            d->len = bytes;
            v->addr += bytes;
            v->len -= bytes;
            if (tw) {
                tw->addr += bytes;
                tw->len -= bytes;
            }
        }
        dst->bi_size += d->len;
        dst->bi_vcnt++;
        bytes -= d->len;
    }
    dst->bi_cur_vec = dst->bi_io_vec;
    return 0;
}

static void split_write(struct pxm_bdev *bd, u32 ns, struct ioctx *ctx, u64 arrival, u32 attr)
{
    struct bio *parent = ctx->bio;
    struct split_ctx *sc = split_get(bd->split);
    const u64 B = 1ull << bd->block_sector_shift;
    const u64 start = parent->bi_sector, sectors = parent->bi_size / SECTOR_BYTES, end = start + sectors;
    // With B = 8, start 5 and 20 sectors, end is 25, astart 8 and aend 24, which gives lengths 3,
    // 16 and 1 at sectors 5, 8 and 24.
    const u64 astart = (start + B - 1) & ~(B - 1), aend = end & ~(B - 1);
    u64 len[BDEV_SPLIT_PIECES] = {sectors, 0, 0};
    // A write of at most one block stays whole as piece 0. It may contain no block boundary, and
    // then aend would lie below astart and the unsigned length would wrap.
    if (sectors > B) {
        len[0] = astart - start;
        len[1] = aend - astart;
        len[2] = end - aend;
    }
    const u64 at[BDEV_SPLIT_PIECES] = {start, start + len[0], start + len[0] + len[1]};

    struct bio *cur = &sc->piece[BDEV_SPLIT_PIECES];
    sc->parent = parent;
    // The pieces are cut from this copy because do_copy_bio trims its source; the parent's
    // cursors, moved by the copying, are rewound right after.
    int rc = do_copy_bio(parent, cur, start, parent->bi_size);
    parent->bi_cur_vec = parent->bi_io_vec;
    parent->bi_ma_cur_vec = parent->bi_ma_vec;
    u32 made = 0;
    for (u32 i = 0; i < BDEV_SPLIT_PIECES && !rc; i++) {
        // Cleared for empty pieces too, since the completion reads every slot and a context keeps
        // errors from its previous use.
        sc->err[i].store(0);
        if (!len[i])
            continue;
        struct bio *p = &sc->piece[i];
        rc = do_copy_bio(cur, p, at[i], (u32)(len[i] * SECTOR_BYTES));
        p->bi_bdev = parent->bi_bdev;
        p->bi_flags = BIO_UPTODATE | (parent->bi_flags & (BIO_FTL_INTERNAL | BIO_VMAPPED));
        made++;
    }
    if (rc) {
        /* Elements smaller than a sector, or more of them than the pieces
         * hold: nothing was issued. */
        split_put(sc);
        nemi_bio_endio_wrapper(bd, parent, parent->bi_size, rc);
        return;
    }
    // Set to the full number before anything is issued, as a piece may complete before the next
    // one is submitted.
    sc->outstanding.store(made);
    stat_inc(bd, BST_BIO_SPLIT);
    // Emptiness is judged by the local len array: once the last real piece is issued, the context
    // may already belong to another split.
    for (u32 i = 0; i < BDEV_SPLIT_PIECES; i++) {
        if (!len[i])
            continue;
        struct ioctx pc;
        ioctx_init_bio(&pc, &sc->piece[i], IOCTX_KIND_BIO);
        stat_inc(bd, BST_WR_RECEIVED);
        if (i == 1)
            dw_aggr_write(bd, ns, &bd->stats, &pc, arrival, 0, attr);
        else
            do_usb_write(bd, ns, &bd->stats, &pc, at[i], (int)len[i], arrival, 0, attr);
    }
}

/* ---- Common entry ---------------------------------------------------------------- */

static int entry_refusal(struct pxm_bdev *bd, struct ioctx *ctx, u32 ns, bool write)
{
    // The order decides which error is reported: offline or forced errors come first and hit
    // internal I/O as well, while a device that is merely not ready still admits the FTL's own
    // bios.
    const s32 st = bd->state.load();
    if (st == QFTL_STATE_ADMIN_OFFLINE || bd->force_io_error.load())
        return -EIO;
    if (st != QFTL_STATE_READY && !(ioctx_is_bio(ctx) && is_ftl_internal_io(ctx)))
        return -ENODEV;
    if (ioctx_is_bio(ctx) && bd->ftl && qftl_btu_ns_sparse_enabled(bd->ftl, ns))
        return -ENODEV;
    if (write && bd->ftl && qftl_is_ro(bd->ftl))
        return -EROFS;
    if (ioctx_is_barrier_io(ctx)) {
        PXM_INFO(bd->dbg, "Bdev: Got a barrier bio \n");
        return -EOPNOTSUPP;
    }
    if (ioctx_is_bio(ctx) && !ioctx_is_bio_size_ok(bd, ctx)) {
        PXM_ERR(bd->dbg, "Bdev: Invalid sector_size or block_size or wb/rb sizes or Bio size\n");
        return -EINVAL;
    }
    return 0;
}

void pxm_bdev_make_request_internal(struct pxm_bdev *bd, struct ioctx *ctx, u32 ns, u32 attr)
{
    const bool write = ioctx_is_write(ctx);
    const u64 arrival = arrival_us();
    ioctx_hold_ref(ctx);
    if (int err = entry_refusal(bd, ctx, ns, write)) {
        ioctx_endio(bd, ctx, err);
        return;
    }
    // Requests are held back here by polling, so the entry needs a context that can sleep.
    while (bd->realign_busy.load())
        msleep(1);
    /* Several extents or sector-granular parts: only command trackers, which
     * the check above stops. */
    BUG_ON(ioctx_is_usb_or_discontig_or_multiple(ctx));

    const u64 start = ioctx_get_start_sector(ctx);
    const u32 count = ioctx_get_io_kcount(ctx);
    const bool unaligned = ioctx_needs_usb(bd, ctx);
    const u32 B = 1u << bd->block_sector_shift;
    if (!count) {
        ioctx_endio(bd, ctx, 0);
        return;
    }
    // An unaligned write takes the sector path only if it is shorter than two blocks and fits one
    // sector write buffer's limit. With B = 8, 12 sectors may go there whole, but 16 are split.
    if (!write) {
        stat_inc(bd, BST_RD_RECEIVED);
        do_read(bd, ns, &bd->stats, ctx, start, (int)count, arrival, attr);
    } else if (!unaligned) {
        stat_inc(bd, BST_WR_RECEIVED);
        dw_aggr_write(bd, ns, &bd->stats, ctx, arrival, 0, attr);
    } else if (count < 2 * B && count <= (bd->usbs_per_wb << bd->sector_shift)) {
        do_usb_write(bd, ns, &bd->stats, ctx, start, (int)count, arrival, 0, attr);
        stat_inc(bd, BST_WR_RECEIVED);
    } else {
        split_write(bd, ns, ctx, arrival, attr);
    }
    ioctx_drop_ref(bd, ctx);
}

/* ---- Entries ----------------------------------------------------------------------- */

int pxm_bdev_make_request_no_inc(struct request_queue *q, struct bio *bio)
{
    // The caller has already counted the request; taking a second count here would leave the
    // device undrainable.
    struct ioctx ctx;
    ioctx_init_bio(&ctx, bio, IOCTX_KIND_BIO);
    pxm_bdev_make_request_internal((struct pxm_bdev *)q->queuedata, &ctx, 0, 0);
    return 0;
}

int pxm_bdev_make_request_wrapper(struct request_queue *q, struct bio *bio)
{
    struct pxm_bdev *bd = (struct pxm_bdev *)q->queuedata;
    if (bd_inc_io_count(bd, bio->bi_flags & BIO_FTL_INTERNAL)) {
        if (bio->bi_rw & BIO_RW_WRITE)
            PXM_ERR(bd->dbg, "Received a write I/O request during shutdown\n");
        nemi_bio_endio_wrapper(bd, bio, bio->bi_size, -ENODEV);
        return 0;
    }
    // Zero means that a worker now owns the bio, which may already have completed. Otherwise the
    // request runs here in the submitter's thread.
    if (do_handoff_enqueue(&bd->handoff, bio, 0))
        pxm_bdev_make_request_no_inc(q, bio);
    return 0;
}

// Counts the request and runs it in the calling thread, bypassing the handoff workers.
int pxm_bdev_make_request(struct request_queue *q, struct bio *bio)
{
    BUG_ON(!q || !q->queuedata);
    struct pxm_bdev *bd = (struct pxm_bdev *)q->queuedata;
    struct ioctx ctx;
    ioctx_init_bio(&ctx, bio, IOCTX_KIND_BIO);
    if (bd_inc_io_count(bd, bio->bi_flags & BIO_FTL_INTERNAL)) {
        ioctx_endio(bd, &ctx, -ENODEV);
        return 0;
    }
    pxm_bdev_make_request_internal(bd, &ctx, 0, 0);
    return 0;
}

int os_issue_bio(struct pxm_bdev *bd, struct bio *bio) { return pxm_bdev_make_request(bd->queue, bio); }

struct pxm_bdev_ftl *pxm_bdev_ftl_of(struct pxm_bdev *bd) { return &bd->dump; }

/* The FTL's force-commit callback: before it writes a pool's headers or
 * metadata it has the pool's open delayed writes (bit 1) and sector write
 * buffers (bit 0) committed. */
int bdev_force_commit(void *arg, u32 pool, u32 what, u32 force)
{
    struct pxm_bdev *bd = (struct pxm_bdev *)arg;
    // If this step fails, the sector write buffers are not attempted, even when both bits are set.
    if (what & 2) {
        const int rc = dw_aggr_force_commit(bd, pool, 0, force, 0);
        if (rc)
            return rc;
    }
    if (what & 1)
        return usb_force_commit(bd, pool, 0, force);
    return 0;
}
