/*
 * Converts between a linear lbn and a physical position (DU, block, offset) in a zone using only
 * shifts and masks. lbn2pbn_init checks the geometry and derives those values once, and the two
 * converters only read them afterwards. lbn2pbn finds its context through zone->l2p, so that must
 * be set before the first call.
 */
#include "ndm/lbn2pbn.h"

#include "diagnostic/pxmdebug.h"
#include "kplat/mem.h"

static bool is_pow2(u64 v)
{
    // v & (v - 1) drops the lowest set bit, so only a single-bit value gives zero; zero itself is
    // refused because ctz has no result for it.
    return v && !(v & (v - 1));
}

int lbn2pbn_init(const struct lbn2pbn_geom *g, struct lbn2pbn_ctx **out, struct pxmdebug_ctrl *ctrl)
{
    struct lbn2pbn_ctx *c = (struct lbn2pbn_ctx *)kzalloc(sizeof(*c), GFP_KERNEL);
    if (!c)
        return -ENOMEM;
    c->ctrl = ctrl;
    if (!is_pow2(g->rd_blk_size)) {
        PXM_ERR(ctrl, "read block size of %u is not a power of 2.", g->rd_blk_size);
        kfree(c);
        return -EINVAL;
    }
    if (!is_pow2(g->du_size)) {
        PXM_ERR(ctrl, "DU size of %llu is not a power of 2.", (unsigned long long)g->du_size);
        kfree(c);
        return -EINVAL;
    }
    c->du_shift = (u32)__builtin_ctzll(g->du_size);
    c->num_dus = g->num_dus;
    c->off_mask = g->rd_blk_size - 1;
    c->blk_shift = (u32)__builtin_ctz(g->rd_blk_size);
    // With a DU of 1 MiB and read blocks of 4096 the shifts are 20 and 12, so the mask is 255; lbn
    // 0x123456 then splits into DU 1, block 0x23 and offset 0x456.
    c->blk_mask = (u32)((1ULL << (c->du_shift - c->blk_shift)) - 1);
    c->blk_base = g->blk_base;
    *out = c;
    return 0;
}

void lbn2pbn_cleanup(struct lbn2pbn_ctx *ctx)
{
    kfree(ctx);
}

int lbn2pbn(struct ndm_zone *zone, s64 lbn, struct ndm_pbn *pa)
{
    const struct lbn2pbn_ctx *c = zone->l2p;
    /* Tested on the full quotient: a 32-bit one would fold far offsets back
     * onto DU 0. */
    s64 du = lbn >> c->du_shift;
    // A negative lbn keeps its sign through the shift and is refused here, before zone->dus is
    // indexed and with pa untouched.
    if (du < 0 || du >= (s64)c->num_dus)
        return -EINVAL;
    const struct ndm_du *d = &zone->dus[du];
    pa->mscb = d->mscb->idx;
    pa->du_in_mscb = d->idx_in_mscb;
    pa->du = (u32)du;
    pa->blk = (u32)c->blk_base + d->blk_base + (u32)((lbn >> c->blk_shift) & c->blk_mask);
    pa->off = (u32)(lbn & c->off_mask);
    return 0;
}

int zone_pbn2lbn(const struct lbn2pbn_ctx *ctx, const struct ndm_pbn *pa, u64 *lbn)
{
    if (pa->du >= ctx->num_dus)
        return -EINVAL;
    *lbn = ((u64)pa->du << ctx->du_shift) | ((u64)pa->blk << ctx->blk_shift);
    return 0;
}
