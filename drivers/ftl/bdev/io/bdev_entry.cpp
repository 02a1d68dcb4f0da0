/* The request entry while the data paths are not there: requests are
 * counted and refused as the entry refuses them; the rest end with -EIO.
 * The handoff keeps its limits and runs every request inline. */
#include "ftl/bdev/blk/bdev_blk.h"

#include "diagnostic/pxmdebug.h"

static int entry_refusal(struct pxm_bdev *bd, struct bio *bio)
{
    const bool internal = bio->bi_flags & BIO_FTL_INTERNAL;
    const s32 st = bd->state.load();
    if (st == QFTL_STATE_FORCE_SHUTDOWN && !internal)
        return -ENODEV;
    if (st == QFTL_STATE_ADMIN_OFFLINE || bd->force_io_error.load())
        return -EIO;
    if (st != QFTL_STATE_READY && !internal)
        return -ENODEV;
    if ((bio->bi_rw & BIO_RW_WRITE) && bd->disk && bd->disk->policy)
        return -EROFS;
    if (bio->bi_rw & BIO_RW_BARRIER)
        return -EOPNOTSUPP;
    if (bio->bi_size > (u32)bd->max_io_bytes)
        return -EINVAL;
    return -EIO;
}

int pxm_bdev_make_request(struct pxm_bdev *bd, struct bio *bio)
{
    const int rc = bd_inc_io_count(bd, bio->bi_flags & BIO_FTL_INTERNAL);
    const int err = rc ? rc : entry_refusal(bd, bio);
    bio_endio(bio, 0, err);
    bd_dec_io_count(bd);
    return 0;
}

int pxm_bdev_make_request_wrapper(struct request_queue *q, struct bio *bio)
{
    return pxm_bdev_make_request((struct pxm_bdev *)q->queuedata, bio);
}

int pxm_bdev_make_request_no_inc(struct request_queue *q, struct bio *bio)
{
    struct pxm_bdev *bd = (struct pxm_bdev *)q->queuedata;
    bio_endio(bio, 0, entry_refusal(bd, bio));
    return 0;
}

int bdev_force_commit(void *, u32, u32, u32) { return 0; }

int handoff_init(struct pxm_bdev *bd, u32 workers, u32 queue_depth, u32 comp_objs)
{
    if (!workers || !queue_depth)
        return -EINVAL;
    /* More completion objects than workers would ask for idle threads. */
    bd->handoff.workers = workers > HANDOFF_MAX_WORKERS ? HANDOFF_MAX_WORKERS : workers;
    bd->handoff.queue_depth = queue_depth;
    bd->handoff.comp_objs = comp_objs;
    bd->handoff.up = 1;
    return 0;
}

void handoff_cleanup(struct pxm_bdev *bd) { bd->handoff = {}; }

u32 handoff_max_outstanding(const struct pxm_bdev *bd)
{
    const struct bdev_handoff *h = &bd->handoff;
    return h->workers + 2 * h->queue_depth - 2 + h->comp_objs;
}
