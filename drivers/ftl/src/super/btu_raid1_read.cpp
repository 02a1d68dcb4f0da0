/*
 * Reads mirrored metadata into one buffer where the copies lie one after another, and zeroes rows
 * lost to a failing slice. raid1_get_read_nio sizes the request and its buffer, raid1_read checks
 * the erase block for bad slices, aims the descriptors and submits, and raid1_process_read turns
 * the units' status bytes into one highest code. A sync caller gets buffer and status back
 * directly, an async one through raid1_read_done. The buffer belongs to the request, so the next
 * read with it overwrites the last result.
 */
#include <cstring>

#include "ftl/src/super/btu_raid1.h"
#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"

static u32 wb_data(const struct btu_device *dev) { return dev->wb_size - dev->meta_size; }

/* A whole-area read fetches every row of every write buffer at once. */
static bool whole_area(const struct raid1_cfg *cfg) { return cfg->dev->meta_rows && cfg->num_units >= 2; }

static u32 div_up(u64 a, u64 b) { return (u32)((a + b - 1) / b); }

int raid1_get_read_nio(struct nio **out, struct raid1_cfg *cfg, struct btu_device *dev, u32 extra)
{
    const u32 x = whole_area(cfg) ? cfg->total_size : cfg->copy_set_size;
    struct early_iorp rp = {};
    rp.op = NIO_OP_READ;
    rp.num_iounits = (s32)div_up(x, dev->rb_size);
    rp.num_bufs = (s32)div_up(x, cfg->raid_stripe_sz);
    rp.priv_sz = (s32)(extra + sizeof(struct raid1_priv));
    int rc = ndm_get_early_io(dev->zone, &rp, out);
    if (rc)
        return rc;
    struct nio *nio = *out;

    // Room for metadata rows is added in the last case: a copy set of 61440 bytes, with 61440 data
    // and 4096 metadata bytes per write buffer, gets 65536.
    u64 size;
    if (!dev->meta_rows)
        size = cfg->copy_set_size;
    else if (cfg->num_units >= 2)
        size = cfg->total_size;
    else
        size = cfg->copy_set_size + (u64)(cfg->copy_set_size / wb_data(dev)) * dev->meta_size;
    u8 *buf = (u8 *)nemi_alloc_vmkp(size);
    if (!buf) {
        ndm_put_early_io(nio);
        *out = nullptr;
        return -ENOMEM;
    }
    const u32 per_unit = dev->rb_size / cfg->raid_stripe_sz;
    for (s32 i = 0; i < rp.num_iounits; i++) {
        struct iounit *u = &nio->iou[i];
        u->len = (s32)(x < dev->rb_size ? x : dev->rb_size);
        u->offset = 0xdeadbeef;
        u->iodesc = &nio->iodesc[i * per_unit];
    }
    nio->op = NIO_OP_READ;
    nio->flags = NIO_FLAG_RD_CONSOLIDATE | NIO_FLAG_NO_DIRECT_DMA;
    struct raid1_priv *p = (struct raid1_priv *)nio->priv;
    p->cfg = cfg;
    p->buffer = buf;
    p->buf_size = size;
    p->rebuild_check = 0;
    p->tolerant = 0;
    p->hold = 0;
    return 0;
}

void raid1_put_read_nio(struct nio *nio)
{
    // priv lies in the request, so the buffer must be freed before the request is given back.
    struct raid1_priv *p = (struct raid1_priv *)nio->priv;
    if (p->buffer)
        nemi_free_vmkp(p->buffer, p->buf_size);
    p->buffer = nullptr;
    ndm_put_early_io(nio);
}

// Loads the state anew, since a rebuild may begin or end between submission and completion.
static bool rebuild_checked(const struct btu_device *dev, const struct raid1_priv *p)
{
    return (__atomic_load_n(&dev->btu_state_flags, __ATOMIC_RELAXED) & BTU_ST_REBUILD) && p->rebuild_check;
}

int raid1_read(struct raid1_cfg *cfg, struct btu_device *dev, struct nio *nio, u64 offset, u32 unit, int sync,
               u8 **out_buf, u32 *out_status, u32 rebuild_check, u32 tolerant, u32 skip_read)
{
    PXM_ASSERT(unit < cfg->num_units);
    struct raid1_priv *p = (struct raid1_priv *)nio->priv;
    struct ndm_bb_result res = {};
    int bad = ndm_block_is_bad(dev->zone, (s64)(offset - offset % dev->eb_size), dev->eb_size, &res);
    if (bad < 0)
        return bad;
    const u16 m = bad ? res.lane_mask : 0;
    const u8 mp = (u8)btu_pair_mask(m);

    const u32 data = wb_data(dev), rows_per_wb = data / dev->rb_size;
    const bool whole = whole_area(cfg);
    u32 nwb, first, nrows;
    if (whole) {
        nwb = cfg->total_size > data ? cfg->total_size / data : 1;
        first = 0;
        nrows = rows_per_wb;
    } else {
        // With 4 rows per write buffer and 4 units, a unit has 1 row, and unit 2 starts at row 2.
        nrows = rows_per_wb / cfg->num_units;
        first = unit * nrows;
        nwb = cfg->copy_set_size > data ? cfg->copy_set_size / data : 1;
    }

    const u32 state = __atomic_load_n(&dev->btu_state_flags, __ATOMIC_RELAXED);
    if (skip_read) {
        PXM_ASSERT((state & BTU_ST_DIRTY) && dev->flash_type == BTU_FLASH_TYPE_WLC);
        nio->flags |= NIO_FLAG_WLC_FIXUP;
    } else {
        // The request is reused, so a flag left by the previous read has to be cleared here, not
        // just set when needed.
        nio->flags &= ~NIO_FLAG_WLC_FIXUP;
    }

    const u32 per_unit = dev->rb_size / cfg->raid_stripe_sz;
    // Distance between copies in the buffer: the whole area for a whole-area read, otherwise one
    // unit. With units of 8192 bytes, copy 1 of a single-unit read starts at byte 8192.
    const u64 copy_step = whole ? (u64)cfg->unit_size * cfg->num_units : cfg->unit_size;
    u32 idx = 0;
    u64 per_copy = 0;
    for (u32 w = 0; w < nwb; w++) {
        for (u32 j = first; j < first + nrows; j++, idx++) {
            struct iounit *u = &nio->iou[idx];
            u->offset = whole ? offset + (u64)w * dev->wb_size + (u64)j * dev->rb_size
                              : offset + (u64)w * dev->wb_size + (u64)unit * cfg->copy_set_size +
                                    (u64)(j - first) * dev->rb_size;
            u->p0_status = u->p1_status = 0;
            u->p0_det_status = u->p1_det_status = 0;
            u->iodesc = &nio->iodesc[idx * per_unit];
            if (skip_read && mp) {
                u->flags |= IOU_FLAG_SKIP_SLICE;
                u->skip_slice_mask[0] = mp;
            } else {
                u->flags &= ~IOU_FLAG_SKIP_SLICE;
                u->skip_slice_mask[0] = 0;
            }
            u->skip_slice_mask[1] = 0;
            for (u32 c = 0; c < cfg->copies; c++) {
                struct iodesc *d = &u->iodesc[c];
                // A flash row holds one stripe of each copy; spreading them copy_step apart makes
                // each copy contiguous in the buffer, with its rows in order.
                d->addr = (u64)(uintptr_t)(p->buffer + (u64)w * (data / cfg->copies) +
                                           (u64)(j - first) * cfg->raid_stripe_sz + c * copy_step);
                d->len = (s32)cfg->raid_stripe_sz;
                d->dmadesc_id = 0;
            }
            per_copy += cfg->raid_stripe_sz;
        }
    }
    // Each copy must be filled exactly; a geometry whose rows do not add up to copy_step stops
    // here.
    PXM_ASSERT(per_copy == copy_step);
    nio->op = NIO_OP_READ;
    nio->cnt = (s32)idx;
    nio->bytes = idx * (u32)nio->iou[0].len;
    nio->status = 0;

    p->rebuild_check = rebuild_check;
    p->tolerant = tolerant;
    if ((state & BTU_ST_REBUILD) && rebuild_check)
        nio->flags |= NIO_FLAG_RECON_PENDING;
    else
        nio->flags &= ~NIO_FLAG_RECON_PENDING;

    // Outside a rebuild, a bad block is not read unless the caller is tolerant; the buffer is
    // zeroed instead. A sync call then returns 0 over an all-zero buffer, so the contents and not
    // the return code show that nothing was read.
    const bool skip = !(state & BTU_ST_REBUILD) && bad && !tolerant;
    if (skip) {
        memset(p->buffer, 0, p->buf_size);
        PXM_INFO(dev->ctrl, "Skipping Raid1 Read at offset %llu due to bad EB (logical col mask %x)\n",
                 (unsigned long long)offset, m);
    }

    if (sync) {
        nio->end_io = nullptr;
        int r = skip ? 0 : ndm_submit_io(nio, 1);
        u32 status = 0;
        if (rebuild_checked(dev, p) || (nio->status & NIO_STATUS_NEED_ESTATUS_SCAN) || r)
            status = raid1_process_read(cfg, nio, r, tolerant);
        *out_buf = p->buffer;
        *out_status = status;
        return r == -EIO ? 0 : r;
    }

    *out_buf = nullptr;
    *out_status = 0;
    nio->end_io = raid1_read_done;
    if (skip) {
        // read_done runs inside this call, so the caller must be ready for its callback before
        // raid1_read returns.
        raid1_read_done(nio, -EIO);
        return 0;
    }
    if (p->hold & 1)
        return 0;
    /* A refused request never completes; its caller learns it here. */
    return ndm_submit_io(nio, 1);
}

void raid1_read_done(struct nio *nio, int error)
{
    struct raid1_priv *p = (struct raid1_priv *)nio->priv;
    struct raid1_cfg *cfg = p->cfg;
    u32 status = 0;
    if (rebuild_checked(cfg->dev, p) || (nio->status & NIO_STATUS_NEED_ESTATUS_SCAN) || error)
        status = raid1_process_read(cfg, nio, error, p->tolerant);
    if (cfg->read_done)
        cfg->read_done(nio, p->buffer, status, raid1_caller_area(nio));
}

/* Zeroes the row of copy c that unit u carries. */
static void raid1_zero_copy(struct raid1_cfg *cfg, struct iounit *u, u32 c)
{
    if (c >= cfg->copies)
        return;
    struct iodesc *d = &u->iodesc[c];
    memset((void *)(uintptr_t)d->addr, 0, (size_t)d->len);
}

u32 raid1_process_read(struct raid1_cfg *cfg, struct nio *nio, int error, u32 tolerant)
{
    if (error == -ENODATA)
        return 0;
    struct btu_device *dev = cfg->dev;
    const u32 per_copy = dev->slices / cfg->copies;
    u32 highest = 0;
    for (s32 i = 0; i < nio->cnt; i++) {
        struct iounit *u = &nio->iou[i];
        const u8 b = u->p0_status;
        // Bits 4 to 6 hold the slice and bits 0 to 3 the code: 0x52 is slice 5 with code 2, and
        // with 8 slices in 2 copies, 5 / 4 picks copy 1.
        const u32 slice = (b >> 4) & 7, code = b & 0xF;
        if (!tolerant && (b & 0x80))
            PXM_ERR(dev->ctrl, "SN %s: CRITICAL. multiple slice failure at %llu %x %x\n", dev->serial,
                    (unsigned long long)u->offset, slice, code);
        // This runs before the code is looked at, so the copy on a failing slice is zeroed even
        // when the unit itself reports nothing.
        u32 fs = btu_rebuild_get_failing_slice(dev, (u32)(u->offset / dev->du_size));
        if (fs != 255)
            raid1_zero_copy(cfg, u, fs / per_copy);
        if (!code)
            continue;
        if (code > highest)
            highest = code;
        // Code 1 counts towards the result but leaves the data in place.
        if (code != 1)
            raid1_zero_copy(cfg, u, slice / per_copy);
    }
    return highest;
}
