/*
 * Writes an area of mirrored metadata, with its copies side by side in the rows of the same write
 * buffers. raid1_config checks the geometry and derives the sizes, raid1_get_write_nio builds a
 * reusable request from them, and raid1_write fills in offsets, descriptors and skip masks for one
 * area and submits it. The descriptors point into the caller's payload, or at staging buffers when
 * the configuration names a DMA pool; those buffers are held from raid1_write until a sync call
 * ends or raid1_write_done runs.
 */
#include "ftl/src/super/btu_raid1.h"

#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "kplat/mem.h"
#include "kplat/printk.h"

static u32 wb_data(const struct btu_device *dev) { return dev->wb_size - dev->meta_size; }

int raid1_config(struct btu_device *dev, struct raid1_cfg **out, u32 unit_size, u32 num_units, u32 copies,
                 raid1_read_done_fn read_done, raid1_write_done_fn write_done, u32 dma_pool_id)
{
    *out = nullptr;
    struct raid1_cfg *cfg = (struct raid1_cfg *)kzalloc(sizeof(*cfg), GFP_KERNEL);
    if (!cfg)
        return -ENOMEM;
    const u64 s = dev->slices, data = wb_data(dev);
    const u64 area = (u64)unit_size * num_units;
    // All copies together must fill whole write buffers, and one area must be a multiple or a
    // divisor of a buffer's data. With 65536 data bytes, 2 copies of 32768 pass; 4 copies of 49152
    // fill 3 buffers exactly but are refused, since neither 49152 nor 65536 divides the other.
    if (!copies || s < copies || s % copies || copies > 4 || ((u64)copies * area) % data ||
        (area % data && data % area)) {
        kfree(cfg);
        return -EINVAL;
    }
    cfg->dev = dev;
    cfg->read_done = read_done;
    cfg->write_done = write_done;
    cfg->unit_size = unit_size;
    cfg->num_units = num_units;
    cfg->copies = copies;
    cfg->copy_set_size = unit_size * copies;
    cfg->total_size = (u32)(area * copies);
    cfg->raid_stripe_sz = dev->rb_size / copies;
    cfg->dma_pool_id = dma_pool_id;
    *out = cfg;
    return 0;
}

void raid1_free_config(struct raid1_cfg *cfg) { kfree(cfg); }

static void raid1_set_priv(struct nio *nio, struct raid1_cfg *cfg)
{
    struct raid1_priv *p = (struct raid1_priv *)nio->priv;
    p->cfg = cfg;
    p->hold = 0;
}

int raid1_get_write_nio(struct nio **out, struct raid1_cfg *cfg, struct btu_device *dev, u32 extra)
{
    const u32 data = wb_data(dev);
    const bool staged = cfg->dma_pool_id != RAID1_NO_DMA_POOL;
    struct early_iorp rp = {};
    rp.op = NIO_OP_WRITE;
    rp.num_iounits = (s32)(cfg->total_size / data);
    // One descriptor per stripe: 131072 bytes in total, 65536 per unit and stripes of 16384 give 2
    // units with 4 descriptors each.
    rp.num_bufs = (s32)(cfg->total_size / cfg->raid_stripe_sz);
    rp.priv_sz = (s32)(extra + sizeof(struct raid1_priv));
    int rc = ndm_get_early_io(dev->zone, &rp, out);
    if (rc)
        return rc;
    struct nio *nio = *out;
    const u32 per_unit = data / cfg->raid_stripe_sz;
    for (s32 i = 0; i < rp.num_iounits; i++) {
        struct iounit *u = &nio->iou[i];
        u->len = (s32)data;
        u->offset = 0xdeadbeef;
        u->iodesc = &nio->iodesc[i * per_unit];
        u->flags = staged ? IOU_FLAG_PCI_MAPPED : 0;
    }
    nio->op = NIO_OP_WRITE;
    nio->cnt = rp.num_iounits;
    nio->flags = staged ? NIO_FLAG_IOU_DMABUF : NIO_FLAG_NO_DIRECT_DMA;
    raid1_set_priv(nio, cfg);
    return 0;
}

void raid1_put_write_nio(struct nio *nio) { ndm_put_early_io(nio); }

/* Gives back the staging buffers units 0 .. n - 1 hold. */
static void raid1_put_dma_bufs(struct raid1_cfg *cfg, struct nio *nio, s32 n)
{
    for (s32 i = 0; i < n; i++) {
        struct iounit *u = &nio->iou[i];
        if (!u->dmadesc)
            continue;
        ndm_free_dma_buffer(cfg->dev->zone, (struct dppbuf_desc *)u->dmadesc, (s32)cfg->dma_pool_id);
        // Cleared so that a second pass over the unit frees nothing.
        u->dmadesc = nullptr;
    }
}

int raid1_write(struct raid1_cfg *cfg, struct btu_device *dev, struct nio *nio, u64 offset, const void *payload,
                u32 length, int sync, u32 *out_status, u16 skip_mask)
{
    // The payload is a single copy of the area; the mirroring happens below, by using the same
    // source bytes once for each copy.
    if (length != cfg->unit_size * cfg->num_units)
        return -EINVAL;
    const u32 data = wb_data(dev), stripe = cfg->raid_stripe_sz;
    const u32 col_size = dev->rb_size / (dev->slices / 2);
    const bool staged = cfg->dma_pool_id != RAID1_NO_DMA_POOL;
    s32 bad_copy = -1, bad_len = (s32)stripe;
    if (skip_mask) {
        // Example with 8 slices of 4096 bytes a row and 2 copies: the stripe is 16384 and a column
        // 8192. Mask 0x30 has lowest bit 4, so 4 x 4096 / 16384 names copy 1, which is cut to 8192
        // bytes.
        bad_copy = (s32)((u32)__builtin_ctz(skip_mask) * dev->slice_row_size / stripe);
        bad_len = (s32)stripe - (s32)col_size;
        if (bad_len < 0) {
            PXM_ERR(dev->ctrl, "Invalid bad-copy-len.  raid-stripe-sz %u, one-row-meta-col-sz %u\n", stripe,
                    col_size);
            dump_stack();
            return -EINVAL;
        }
    }

    const u8 *src0 = (const u8 *)payload;
    const u32 nwb = cfg->total_size / data, rows = data / dev->rb_size;
    // In that example a row carries 24576 of its 32768 bytes, so 4 rows give 98304 of 131072. One
    // pair is deducted whatever the mask holds, so the mask must stay within a single pair.
    const u32 want = skip_mask ? data - data / (dev->slices / 2) : data;
    u64 consumed = 0;
    for (u32 w = 0; w < nwb; w++) {
        struct iounit *u = &nio->iou[w];
        struct iodesc *d = u->iodesc;
        u8 *stage = nullptr;
        if (staged) {
            struct dppbuf_desc *b = nullptr;
            if (ndm_get_dma_buffer(dev->zone, &b, (s32)cfg->dma_pool_id) || !b) {
                PXM_ERR(dev->ctrl, "Could not allocate DMABUF for pool id 0x%x\n", cfg->dma_pool_id);
                // Unit w got no buffer, so just units 0 to w - 1 have one to give back.
                raid1_put_dma_bufs(cfg, nio, (s32)w);
                return -ENOMEM;
            }
            u->dmadesc = &b->d;
            stage = (u8 *)b->d.cpuaddr;
            d[0].addr = b->d.dmaaddr;
            d[0].len = 0;
        }
        u->offset = offset + (u64)w * dev->wb_size;
        u32 count = 0, filled = 0, nd = 0;
        for (u32 r = 0; r < rows; r++) {
            // A write buffer takes data / copies payload bytes, so w advances the source by that
            // much and r by one stripe.
            const u8 *src = src0 + (u64)w * (data / cfg->copies) + (u64)r * stripe;
            for (u32 c = 0; c < cfg->copies; c++) {
                const u32 n = (s32)c == bad_copy ? (u32)bad_len : stripe;
                count += n;
                /* The card packs what it writes onto the slices it does
                 * not skip, so the bad copy takes in the buffer only what
                 * lands on its good column, as in direct mode. */
                if (staged) {
                    memcpy(stage + filled, src, n);
                    filled += n;
                    d[0].len += (s32)n;
                } else if (n) {
                    // The descriptor holds an address in the caller's payload, not a copy of it,
                    // so the payload must stay valid while the request uses it.
                    d[nd].addr = (u64)(uintptr_t)src;
                    d[nd].len = (s32)n;
                    d[nd].dmadesc_id = 0;
                    nd++;
                }
            }
        }
        u->len = (s32)want;
        if (skip_mask)
            u->flags |= IOU_FLAG_SKIP_SLICE;
        else
            u->flags &= ~IOU_FLAG_SKIP_SLICE;
        if (count != want) {
            PXM_ERR(dev->ctrl, "Mismatch between written and iou length. written = %u, iou->len = %u, skip-mask 0x%04x\n",
                    count, want, skip_mask);
            dump_stack();
            if (staged)
                raid1_put_dma_bufs(cfg, nio, (s32)w + 1);
            return -EINVAL;
        }
        u->skip_slice_mask[0] = (u8)skip_mask;
        u->skip_slice_mask[1] = 0;
        u->p0_status = u->p1_status = 0;
        u->p0_det_status = u->p1_det_status = 0;
        consumed += data / cfg->copies;
    }
    PXM_ASSERT(consumed == length);
    nio->op = NIO_OP_WRITE;
    nio->cnt = (s32)nwb;
    nio->bytes = want * nwb;
    nio->status = 0;

    if (sync) {
        nio->end_io = nullptr;
        int r = ndm_submit_io(nio, 1);
        *out_status = (u32)r & 0xFF;
        if (staged)
            raid1_put_dma_bufs(cfg, nio, (s32)nwb);
        return r;
    }
    *out_status = 0;
    nio->end_io = raid1_write_done;
    int r = ndm_submit_io(nio, 1);
    /* A refused request never completes: what it took goes back here. */
    if (r && staged)
        raid1_put_dma_bufs(cfg, nio, (s32)nwb);
    return r;
}

void raid1_write_done(struct nio *nio, int error)
{
    struct raid1_priv *p = (struct raid1_priv *)nio->priv;
    struct raid1_cfg *cfg = p->cfg;
    // The buffers go back before the callback runs, because the callback may reuse or release the
    // request; cnt is still the unit count that raid1_write set.
    if (cfg->dma_pool_id != RAID1_NO_DMA_POOL)
        raid1_put_dma_bufs(cfg, nio, nio->cnt);
    if (cfg->write_done)
        cfg->write_done(nio, error, raid1_caller_area(nio));
}

int raid1_is_multi_slice_error(struct nio *nio)
{
    for (s32 i = 0; i < nio->cnt; i++)
        if (nio->iou[i].p0_status & 0x80)
            return 1;
    return 0;
}
