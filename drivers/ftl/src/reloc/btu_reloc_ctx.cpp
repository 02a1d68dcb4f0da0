/* The relocation context: every array, image and request one relocation
 * uses, made once per owner so that moving data never allocates. */
#define BTU_SRC "btu_reloc_ctx.cpp"
#include <algorithm>
#include <cstring>

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "ftl/src/alloc/btu_layout.h"
#include "ftl/src/core/btu_assert.h"
#include "ftl/src/reloc/btu_reloc.h"
#include "ftl/src/reloc/btu_reloc_int.h"
#include "ndm/early_io.h"

// Builds, resets and tears down the working memory of a relocation. One layout routine runs twice,
// with a null base to learn the size and then over the allocated area to set the pointers, so both
// passes must take the same pieces in the same order. Three early io requests are added for reads,
// writes and sub-block reads, and a failure on the way ends in the ordinary teardown, which copes
// with a half-built context. Before a list is filled, its l_ arrays are zeroed for the entries
// about to be used.
struct btu_reloc_counts *btu_reloc_counts_of(struct btu_device *dev) { return &dev->reloc_counts; }

static size_t align16(size_t n) { return (n + 15) & ~(size_t)15; }

/* A read unit per piece of a block: two in a replacement layout, one per
 * sector of a sector-mapped block. */
static u32 reloc_read_units(const struct btu_device *dev)
{
    // With 4 blocks per write buffer and 8 sectors per block this is 8 + 32 = 40 units; rd_unit
    // asserts that a read stays within it.
    return 2 * dev->d.fb_per_wb + dev->d.secs_per_blk * dev->d.fb_per_wb;
}

/* Lays the arrays and images out in one area: with base null only the
 * size is computed. */
static size_t reloc_layout(struct btu_device *dev, struct bbh_reloc_ctx *c, u8 *base)
{
    const u32 n = (u32)c->capacity, nc = c->cand_cap, blk = dev->blk_size;
    size_t at = 0;
    auto take = [&](size_t bytes) {
        u8 *p = base ? base + at : nullptr;
        at += align16(bytes);
        return (void *)p;
    };
    // c_ns has to stay the first piece: its address is the start of the area, and the teardown
    // frees the area through it.
    c->c_ns = (u32 *)take(nc * sizeof(u32));
    c->c_lbn = (u64 *)take(nc * sizeof(u64));
    c->c_pbn = (u32 *)take(nc * sizeof(u32));
    c->c_mword = (u32 *)take(nc * sizeof(u32));
    c->l_pbn = (u32 *)take(n * sizeof(u32));
    c->l_ec = (u32 *)take(n * sizeof(u32));
    c->l_seq = (u32 *)take(n * sizeof(u32));
    c->l_ns = (u32 *)take(n * sizeof(u32));
    c->l_lbn = (u64 *)take(n * sizeof(u64));
    c->l_mword = (u32 *)take(n * sizeof(u32));
    c->l_newpbn = (u32 *)take(n * sizeof(u32));
    c->l_attr = (u32 *)take(n * sizeof(u32));
    c->corrupt = (u8 *)take(n);
    c->alt_sectors = (struct reloc_alt_sector *)take(reloc_read_units(dev) * sizeof(struct reloc_alt_sector));
    c->image = (u8 *)take((size_t)dev->d.fb_per_wb * blk);
    c->stage = (u8 *)take((size_t)reloc_group_size(dev) * blk);
    /* Two planes' room also on one plane: the alternate read merges two
     * copies of a write buffer there. */
    c->wimage = (u8 *)take((size_t)2 * reloc_plane_bytes(dev));
    return at;
}

int btu_bbh_reloc_alloc(struct btu_device *dev, struct bbh_reloc_ctx *ctx)
{
    // Cleared first, so that the teardown on the failure path sees null for each request not yet
    // obtained.
    memset(ctx, 0, sizeof(*ctx));
    ctx->dev = dev;
    ctx->capacity = (s32)dev->d.blks_per_eb;
    // Blocks of 4096 bytes and 256 write buffers per erase block give 4096 * 256 / 32 = 32768
    // candidates; the product is taken in 64 bits, and the result is raised to at least one per
    // block.
    ctx->cand_cap = (u32)((u64)dev->blk_size * dev->wbs_per_eb / 32);
    if (ctx->cand_cap < (u32)ctx->capacity)
        ctx->cand_cap = (u32)ctx->capacity;
    const size_t bytes = reloc_layout(dev, ctx, nullptr);
    u8 *area = (u8 *)nemi_alloc_vmkp(bytes);
    if (!area)
        goto fail;
    memset(area, 0, bytes);
    // A nonzero area_bytes marks the area as held; the teardown and relocate_get_init_ctx both
    // test it.
    ctx->area_bytes = bytes;
    BTU_ASSERT(reloc_layout(dev, ctx, area) == bytes);
    {
        ctx->rd_units = reloc_read_units(dev);
        struct early_iorp rp = {NIO_OP_READ, (s32)ctx->rd_units, (s32)ctx->rd_units, 0, 0};
        if (ndm_get_early_io(dev->zone, &rp, &ctx->rd))
            goto fail;
        /* A replacement write buffer takes descriptors per piece. */
        const u32 wr_bufs = std::max(2u, dev->planes * btu_get_max_iobs_per_wb_write(dev));
        struct early_iorp wp = {NIO_OP_WRITE, 2, (s32)wr_bufs, 0, 0};
        if (ndm_get_early_io(dev->zone, &wp, &ctx->wr))
            goto fail;
        ctx->subbi_units = dev->wb_size / dev->rb_size;
        struct early_iorp sp = {NIO_OP_SUB_BI_READ, (s32)ctx->subbi_units, (s32)ctx->subbi_units, 0, 0};
        if (ndm_get_early_io(dev->zone, &sp, &ctx->subbi))
            goto fail;
    }
    return 0;
fail:
    PXM_ERR(dev->ctrl, "Memory allocation failed for reloc ctx. Requested memory=%zu, err(%d)\n", bytes, -ENOMEM);
    btu_bbh_reloc_dealloc(dev, ctx);
    return -ENOMEM;
}

void btu_bbh_reloc_dealloc(struct btu_device *, struct bbh_reloc_ctx *ctx)
{
    if (ctx->rd)
        ndm_put_early_io(ctx->rd);
    if (ctx->wr)
        ndm_put_early_io(ctx->wr);
    if (ctx->subbi)
        ndm_put_early_io(ctx->subbi);
    if (ctx->area_bytes)
        nemi_free_vmkp(ctx->c_ns, ctx->area_bytes);
    // The device pointer survives the clearing, and with the rest null a second teardown does
    // nothing.
    struct btu_device *dev = ctx->dev;
    memset(ctx, 0, sizeof(*ctx));
    ctx->dev = dev;
}

struct bbh_reloc_ctx *relocate_get_init_ctx(struct btu_device *dev, struct bbh_reloc_ctx *ctx, u32 count)
{
    if (!ctx)
        ctx = dev->bbh_reloc;
    BTU_ASSERT(ctx && ctx->area_bytes && count <= (u32)ctx->capacity);
    // The c_ arrays are not touched: relocate_usb_eb calls this for each chunk while its parsed
    // candidates still wait there.
    memset(ctx->l_pbn, 0, count * sizeof(u32));
    memset(ctx->l_ec, 0, count * sizeof(u32));
    memset(ctx->l_seq, 0, count * sizeof(u32));
    memset(ctx->l_ns, 0, count * sizeof(u32));
    memset(ctx->l_lbn, 0, count * sizeof(u64));
    memset(ctx->l_mword, 0, count * sizeof(u32));
    memset(ctx->l_newpbn, 0, count * sizeof(u32));
    memset(ctx->l_attr, 0, count * sizeof(u32));
    memset(ctx->corrupt, 0, count);
    return ctx;
}
