/* Sizes of GC and relocation writes, and their placement into a write
 * buffer: whole blocks in the default layout, pieces around the bad column
 * in a replacement write buffer. */
#include <cstring>

#include "ftl/src/alloc/btu_layout.h"
#include "ftl/src/core/btu_raid_ops.h"
#include "diagnostic/pxmdebug.h"
#include "ndm/ndm_dmaaddr.h"

// Gives the byte counts that GC and relocation writes are sized by, and fills the descriptors of
// such a write. In the default layout a block is one descriptor pointing at its source. In a
// replacement write buffer the block is copied piece by piece to the places its layout object
// names, followed by a copy of its last column and its parity when RAID is on, and the write is
// then topped up to btu_get_bbr_data_size.
u32 btu_get_regular_data_size(struct btu_device *dev)
{
    return dev->wb_size - dev->meta_size - dev->blk_size * dev->raid_rows;
}

u32 btu_get_bbr_data_size(struct btu_device *dev)
{
    // The bad column costs two slices of wb_size / slices bytes each, while the reserved blocks
    // give back two rows apiece.
    return dev->wb_size - dev->meta_size + dev->d.rsvd_fb_per_wb * 2 * dev->slice_row_size -
           2 * (dev->wb_size / dev->slices);
}

u32 btu_get_max_iobs_per_wb_write(struct btu_device *dev)
{
    const u32 per = dev->blk_size + (dev->raid_rows ? 4 * dev->slice_row_size : 0);
    // Four descriptors are allowed per block, two of which serve the column copy and the parity
    // under RAID, plus two spare. With 122880 data bytes, 8192-byte blocks and a row size of 256,
    // per is 9216, so 13 blocks fit and the result is 54.
    return btu_get_bbr_data_size(dev) / per * 4 + 2;
}

u32 btu_fill_iodesc_per_fb(struct btu_device *dev, struct btu_layout_object *o, struct nio *nio, void *src,
                           u32 *iod_count, u8 dmadesc_id)
{
    PXM_ASSERT(o->type != BTU_LAYOUT_BBR);
    struct iodesc *d = &nio->iodesc[(*iod_count)++];
    d->addr = (u64)(uintptr_t)src;
    d->len = (s32)dev->blk_size;
    d->dmadesc_id = dmadesc_id;
    return dev->blk_size;
}

static void add_iod(struct nio *nio, u32 *n, void *at, u32 len, u8 id)
{
    struct iodesc *d = &nio->iodesc[(*n)++];
    d->addr = (u64)(uintptr_t)at;
    d->len = (s32)len;
    d->dmadesc_id = id;
}

u32 btu_fill_dma_desc_per_iou(struct btu_device *dev, void *cpu, u8 dmadesc_id, u32 nblocks, u32 first_pbn,
                              void *src_base, u32 *out_pbn, const u8 *valid, const s64 *keys, struct nio *nio,
                              u32 *src_idx, u32 *iod_count, u32 first_iod)
{
    struct btu_layout_object *o = btu_layout_get_object(dev, first_pbn);
    char *wb = static_cast<char *>(cpu);
    const u32 col = 2 * dev->slice_row_size, limit = dev->d.data_fb_per_wb_mult;
    const struct raid_geom g = {dev->slice_row_size, dev->slices, dev->wb_size / dev->slices, 0, 0};
    u32 idx = *src_idx, placed = 0, bytes = 0;
    for (; placed < nblocks && idx < limit; idx++) {
        // A skipped entry uses up no PBN and its out_pbn stays unwritten. From first_pbn 100, with
        // entry 5 of 4, 5, 6 skipped, entry 4 gets 100 and entry 6 gets 101. An invalid entry with
        // another key still takes a place.
        if (!valid[idx] && keys[idx] == -2)
            continue;
        const u32 pbn = first_pbn + placed++;
        out_pbn[idx] = pbn;
        struct layout_offsets d, p;
        u32 pf = 0;
        o->get_offsets(dev, pbn, &d, &p, &pf);
        char *src = static_cast<char *>(src_base) + (u64)idx * dev->blk_size, *s = src;
        for (u32 k = 0; k < d.count; k++) {
            char *at = wb + d.offset[k] % dev->wb_size;
            memcpy(at, s, d.len[k]);
            s += d.len[k];
            add_iod(nio, iod_count, at, d.len[k], dmadesc_id);
            bytes += d.len[k];
        }
        if (!dev->raid_rows)
            continue;
        char *dup = wb + p.offset[0] % dev->wb_size, *par = wb + p.offset[1] % dev->wb_size;
        memcpy(dup, src + dev->blk_size - col, col);
        add_iod(nio, iod_count, dup, col, dmadesc_id);
        // Parity is computed from the source, where the block is still in one piece, through a
        // temporary unit on the stack.
        struct iodesc sd = {(u64)(uintptr_t)src, (s32)dev->blk_size, dmadesc_id, 0};
        struct iounit su = {};
        su.iodesc = &sd;
        su.len = (s32)dev->blk_size;
        raid_15_gen_parity_bb(&g, &su, 1, qftl_get_raid_stacks(dev), par, 0);
        add_iod(nio, iod_count, par, col, dmadesc_id);
        bytes += 2 * col;
    }
    *src_idx = idx;
    struct dmadesc *buf = nio->dmadesc[dmadesc_id];
    // If 119808 of 122880 bytes were placed, the filler is 3072 bytes read from the buffer's
    // start. It is not part of the returned count.
    const u32 want = btu_get_bbr_data_size(dev);
    /* The controller takes the whole write buffer: the rest is filler. */
    if (bytes < want)
        add_iod(nio, iod_count, buf->cpuaddr, want - bytes, dmadesc_id);
    // Up to here the new descriptors hold CPU addresses. Each must be translated exactly once, so
    // first_iod has to exclude those already converted.
    for (u32 k = first_iod; k < *iod_count; k++)
        nio->iodesc[k].addr = ndm_cpu_to_dmaaddr(buf, (const void *)(uintptr_t)nio->iodesc[k].addr);
    return bytes;
}
