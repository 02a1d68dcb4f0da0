/* NOT YET BUILT: the read path and the whole-block write path. Until
 * each is written, every request routed to it ends here, with -EIO, and
 * nowhere else. */
#include "ftl/bdev/io/bdev_io.h"
#include "ftl/bdev/wr/bdev_wr.h"

static void path_not_built(struct pxm_bdev *bd, struct ioctx *ctx)
{
    ioctx_endio(bd, ctx, -EIO);
}

void do_read(struct pxm_bdev *bd, u32, struct bdev_stats *, struct ioctx *ctx, u64, int, u64, u32)
{
    path_not_built(bd, ctx);
}

void dw_aggr_write(struct pxm_bdev *bd, u32, struct bdev_stats *, struct ioctx *ctx, u64, u32, u32)
{
    path_not_built(bd, ctx);
}

/* The delayed-write nio's map iterator comes with the delayed-write path;
 * no delayed-write nio exists before it, so reaching this is a fault. */
int mapit_next_dw(void *, u32 *, u64 *, u32 *, u32 *, u32 *, u16 *)
{
    BUG();
    return -1;
}
