/*
 * Owns the memory and the I/O requests of the segment-header context and keeps its record of bad
 * erase blocks. init_seg_header_ctx either completes or hands the half-built context to
 * segh_ctx_free, which is also the normal way down. Bad blocks take two steps: segh_list_bad
 * collects their offsets per half, and segh_mark_listed later passes them on to be marked. Two
 * helpers condense the status of a finished request for the code that reads headers.
 */
#include <cstring>

#include "ftl/src/super/btu_raid1.h"
#include "ftl/src/seg/btu_seg.h"
#include "ftl/src/seg/btu_segh_io.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/mem.h"

// The memset drops the pointers of an earlier context, so that one must have been freed first.
int init_seg_header_ctx(struct btu_device *dev)
{
    struct segh_ctx *c = &dev->segh;
    // The end positions outlive the context: they are saved across the memset and put back into
    // sem and the rd_ fields below.
    const u64 rmap[2] = {c->sem.rmap_start, c->sem.rmap_end}, meta[2] = {c->sem.meta_start, c->sem.meta_end};
    const u64 rd_rmap[2] = {c->rd_rmap[0], c->rd_rmap[1]}, rd_meta[2] = {c->rd_meta[0], c->rd_meta[1]};
    const u32 sem_valid = c->sem_valid;
    memset((void *)c, 0, sizeof(*c));
    c->erase_idle = 1;
    c->erase_countdown = SEGH_ERASE_FIRST;
    sema_init(&c->wsem, 1);
    spin_lock_init(&c->plock);
    c->units_per_copy = dev->segh_units_per_loc;
    c->copies = dev->segh_locs;
    c->bytes_per_copy = dev->segh_loc_bytes;
    c->last_du = (u32)(dev->segh1_end / dev->du_size);
    {
        /* The placement's area size, halved. */
        const u64 u = dev->eb_size - (u64)dev->wbs_per_eb * dev->meta_size;
        // A change to the sizing in btu_seg_init_segh_locations has to be made here too. The floor
        // of 32 means at least 16 erase blocks per half.
        const u32 p1 = c->copies * dev->total_segs * 64, p2 = 5 * dev->wb_size;
        const u64 n = (((u64)p1 + p2) * 16 + u) / u;
        u64 a = 2 * n + 8 < 32 ? 32 : 2 * n + 8;
        const u64 k = dev->seg_size / dev->eb_size;
        a = (a + k - 1) & ~(k - 1);
        c->min_ebs_per_blk = (u32)(a / 2);
    }
    // An area without a place is no error here: both halves are flagged, and their erase-block
    // counts are then taken as 0 without working on the ~0 offsets.
    if (dev->segh0_start == ~0ull || dev->segh0_end == ~0ull || dev->segh1_start == ~0ull ||
        dev->segh1_end == ~0ull)
        c->blk_flags[0] = c->blk_flags[1] = SEGH_BLK_UNUSABLE;

    int rc = -ENOMEM;
    c->segs_size = (u64)dev->total_segs * sizeof(struct btu_segh);
    c->segs = (struct btu_segh *)vzalloc(c->segs_size);
    c->pending = (u32 *)kzalloc((size_t)c->units_per_copy * SEGH_PENDING_WBS * sizeof(u32), GFP_KERNEL);
    c->wbuf_size = (u64)c->bytes_per_copy * SEGH_PENDING_WBS;
    c->wbuf = (u8 *)vzalloc(c->wbuf_size);
    c->one_wb = (u8 *)kzalloc(c->bytes_per_copy, GFP_KERNEL);
    if (!c->segs || !c->pending || !c->wbuf || !c->one_wb)
        goto fail;
    for (u32 i = 0; i < dev->total_segs; i++)
        spin_lock_init(&c->segs[i].lock);
    {
        struct early_iorp rp = {};
        rp.op = NIO_OP_ERASE;
        rp.num_iounits = 1;
        rp.priv_sz = 16;
        rc = ndm_get_early_io(dev->zone, &rp, &c->erase_nio);
        if (rc) {
            PXM_ERR(dev->ctrl, "IOT allocation failure in segh %d\n", rc);
            // Cleared so that segh_ctx_free does not put back a request that was never obtained.
            c->erase_nio = nullptr;
            goto fail;
        }
        struct nio *e = c->erase_nio;
        e->op = NIO_OP_ERASE;
        e->cnt = 1;
        e->end_io = nullptr;
        e->iou[0].len = (s32)dev->eb_size;
        ((u64 *)e->priv)[1] = (u64)(uintptr_t)dev;
        if (qftl_wl_caching_enabled(dev))
            e->wlc_type = BTU_WLC_SEGH_ERASE;
    }
    rc = raid1_config(dev, &c->rcfg, c->bytes_per_copy, 1, c->copies, nullptr, nullptr, RAID1_NO_DMA_POOL);
    if (rc)
        goto fail;
    rc = raid1_get_write_nio(&c->wnio, c->rcfg, dev, 0);
    if (rc) {
        c->wnio = nullptr;
        goto fail;
    }
    if (qftl_wl_caching_enabled(dev))
        c->wnio->wlc_type = BTU_WLC_SEGH;
    {
        // The calls above left rc at 0, which a failed allocation below would otherwise return.
        rc = -ENOMEM;
        const bool placed = !(c->blk_flags[0] & SEGH_BLK_UNUSABLE);
        const u32 b0 = placed ? segh_half_ebs(dev, 0) : 0, b1 = placed ? segh_half_ebs(dev, 1) : 0;
        c->ebs_per_blk = b0 > b1 ? b0 : b1;
        PXM_INFO(dev->ctrl, "Total eb, b0 %u b1 %u %u\n", b0, b1, c->ebs_per_blk);
        // The larger half sizes the arrays of both, so one bound serves either; an unplaced area
        // still gets arrays of one entry.
        const u32 n = c->ebs_per_blk ? c->ebs_per_blk : 1;
        for (u32 h = 0; h < 2; h++) {
            c->bad_ebs[h] = (u64 *)kzalloc((size_t)n * sizeof(u64), GFP_KERNEL);
            if (!c->bad_ebs[h])
                goto fail;
        }
        c->active_blk = 0;
        c->woff = dev->segh0_start;
        c->ebh.index = 0xFFFFFFFF;
        c->sem.signature = SEGH_SEM_SIG;
        c->sem.active_blk = 0;
        c->sem.generation = dev->gen_num;
        c->sem.rmap_start = rmap[0];
        c->sem.rmap_end = rmap[1];
        c->sem.meta_start = meta[0];
        c->sem.meta_end = meta[1];
        c->rd_rmap[0] = rd_rmap[0];
        c->rd_rmap[1] = rd_rmap[1];
        c->rd_meta[0] = rd_meta[0];
        c->rd_meta[1] = rd_meta[1];
        c->sem_valid = sem_valid;
        for (u32 h = 0; h < 2; h++) {
            c->eb_masks[h] = (u16 *)kzalloc((size_t)n * sizeof(u16), GFP_KERNEL);
            if (!c->eb_masks[h])
                goto fail;
        }
    }
    return 0;
fail:
    segh_ctx_free(dev);
    return rc;
}

// Each pointer is cleared once released so that nothing is released twice, and btu_seg_deinit can
// tell from segs that no context is set up. The write request goes before the config it was made
// from.
void segh_ctx_free(struct btu_device *dev)
{
    struct segh_ctx *c = &dev->segh;
    for (u32 h = 0; h < 2; h++) {
        kfree(c->eb_masks[h]);
        c->eb_masks[h] = nullptr;
        kfree(c->bad_ebs[h]);
        c->bad_ebs[h] = nullptr;
    }
    if (c->wnio)
        raid1_put_write_nio(c->wnio);
    c->wnio = nullptr;
    raid1_free_config(c->rcfg);
    c->rcfg = nullptr;
    if (c->erase_nio)
        ndm_put_early_io(c->erase_nio);
    c->erase_nio = nullptr;
    kfree(c->one_wb);
    c->one_wb = nullptr;
    vfree(c->wbuf);
    c->wbuf = nullptr;
    kfree(c->pending);
    c->pending = nullptr;
    vfree(c->segs);
    c->segs = nullptr;
}

// eb is a byte offset. A duplicate is ignored, and a full list drops the new entry, so the count
// stays within the array.
void segh_list_bad(struct btu_device *dev, u32 half, u64 eb)
{
    struct segh_ctx *c = &dev->segh;
    for (u32 i = 0; i < c->bad_eb_cnt[half]; i++)
        if (c->bad_ebs[half][i] == eb)
            return;
    if (c->bad_eb_cnt[half] < c->ebs_per_blk)
        c->bad_ebs[half][c->bad_eb_cnt[half]++] = eb;
}

// Stops at the first block that cannot be marked and returns that code; the list is emptied in
// either case.
int segh_mark_listed(struct btu_device *dev, u32 half)
{
    struct segh_ctx *c = &dev->segh;
    int rc = 0;
    for (u32 i = 0; i < c->bad_eb_cnt[half] && !rc; i++) {
        rc = ndm_block_mark_bad(dev->zone, (s64)c->bad_ebs[half][i], dev->eb_size, 0xFF, 0);
        if (rc)
            PXM_ERR(dev->ctrl, "Markbad failed on offset %llu ret %d", (unsigned long long)c->bad_ebs[half][i], rc);
    }
    c->bad_eb_cnt[half] = 0;
    return rc;
}

// p0_det_status holds one byte per slice, and a value of 1 does not count as failed: 0x0201 gives
// the mask 0x2.
u16 segh_failed_slices(const struct nio *nio)
{
    u16 failed = 0;
    for (u32 i = 0; i < 8; i++)
        if (((nio->iou[0].p0_det_status >> (8 * i)) & 0xFF) > 1)
            failed |= (u16)(1u << i);
    return failed;
}

// Only the low four status bits count, so 0x16 is read as 6 and gives true.
bool segh_nio_lists_bad(const struct nio *nio)
{
    for (s32 i = 0; i < nio->cnt; i++) {
        const u32 code = nio->iou[i].p0_status & 0xF;
        if (code == 1 || code == 6)
            return true;
    }
    return false;
}

void segh_keep_eb_mask(struct btu_device *dev)
{
    struct segh_ctx *c = &dev->segh;
    if (!c->cur_eb_mask)
        return;
    // The slot is the erase block's position in its half: woff 9 MiB past the start with 4 MiB
    // erase blocks gives slot 2.
    const u64 i = (c->woff - segh_half_start(dev, c->active_blk)) / dev->eb_size;
    if (i < c->ebs_per_blk)
        c->eb_masks[c->active_blk][i] = c->cur_eb_mask;
}
