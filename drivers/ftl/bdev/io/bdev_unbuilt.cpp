/* NOT YET BUILT: the whole-block write path. Until it is written, every
 * request routed to it ends here, with -EIO, and nowhere else. */
#include "ftl/bdev/io/bdev_io.h"
#include "ftl/bdev/wr/bdev_wr.h"
#include "ftl/bdev/bd_path.h"

static void path_not_built(struct pxm_bdev *bd, struct ioctx *ctx)
{
    ioctx_endio(bd, ctx, -EIO);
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

/* Until the delayed-write path exists none of its write buffers is ever
 * open, so a forced commit has nothing to do and the dump finds every
 * context free. */
int dw_aggr_force_commit(struct pxm_bdev *, u32, u32, u32, u32) { return 0; }
int validate_dw_state_for_dump(struct pxm_bdev *) { return 0; }
