/* Zone offsets to the physical address an MSC request carries, and back. */
#pragma once

#include "ndm/ndm_api.h"

struct lbn2pbn_geom {
    u32 num_dus;
    u64 du_size;
    u32 rd_blk_size;
    u64 blk_base;
};

struct lbn2pbn_ctx {
    u32 du_shift;
    u32 blk_mask;
    u32 num_dus;
    u32 off_mask;
    u32 blk_shift;
    u64 blk_base;
    struct pxmdebug_ctrl *ctrl;
};

/* 0, -ENOMEM, or -EINVAL when a size is not a power of two. */
int lbn2pbn_init(const struct lbn2pbn_geom *g, struct lbn2pbn_ctx **out, struct pxmdebug_ctrl *ctrl);
void lbn2pbn_cleanup(struct lbn2pbn_ctx *ctx);
/* 0, or -EINVAL for an offset outside the zone's DUs. */
int lbn2pbn(struct ndm_zone *zone, s64 lbn, struct ndm_pbn *pa);
/* Uses pa's du and blk (counted from the DU's block base); the result is the
 * block's first byte. 0 or -EINVAL. */
int zone_pbn2lbn(const struct lbn2pbn_ctx *ctx, const struct ndm_pbn *pa, u64 *lbn);
