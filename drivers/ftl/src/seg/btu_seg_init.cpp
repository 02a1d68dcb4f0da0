/*
 * Takes the segment table through its life: read from flash at mount, laid out afresh when a
 * device is prepared, and closed with an end marker at shutdown. btu_seg_init and btu_seg_prepare
 * both start from init_seg_header_ctx, but only the first leaves the context in place; the second
 * writes its table out and frees it again. btu_seg_deinit and btu_seg_release take down what
 * btu_seg_init set up, the former with a last write to flash if the device state allows one.
 */
#include <cstring>

#include "ftl/src/super/btu_raid1.h"
#include "ftl/src/seg/btu_seg.h"
#include "ftl/src/seg/btu_segh_io.h"
#include "diagnostic/pxmdebug.h"
#include "diagnostic/vreg.h"

// ctrl doubles as the mark of a registered entry, so this can run after a partial setup or a
// second time.
static void segh_regs_remove(struct btu_device *dev)
{
    struct vreg *r[3] = {&dev->segh.reg_headers, &dev->segh.reg_qcache, &dev->segh.reg_stats};
    for (struct vreg *v : r) {
        if (v->ctrl)
            cleanup_some_registers2(v, 1);
        v->ctrl = nullptr;
    }
}

static int segh_regs_make(struct btu_device *dev)
{
    struct segh_ctx *c = &dev->segh;
    const struct {
        struct vreg *r;
        const char *name;
        void *priv;
        s64 items;
        vreg_seq_show_t show;
    } regs[] = {
        {&c->reg_headers, "headers", c->segs, dev->total_segs, show_headers},
        {&c->reg_qcache, "qcache_headers", c->segs, dev->total_segs, show_qcache_headers},
        {&c->reg_stats, "header_stats", dev, 1, show_header_stats},
    };
    for (const auto &e : regs) {
        int rc = init_reg_single2(0, e.r, e.name, 0, VREG_READABLE | VREG_MULTIPART, dev->ctrl, e.priv);
        if (rc) {
            e.r->ctrl = nullptr;
            PXM_ERR(dev->ctrl, "Failed to create segh proc entry (Error %d)\n", rc);
            segh_regs_remove(dev);
            return rc;
        }
        e.r->seq_show = e.show;
        e.r->item_count = e.items;
        e.r->value = (u64)(uintptr_t)dev;
    }
    return 0;
}

int btu_seg_init(struct btu_device *dev)
{
    int rc = init_seg_header_ctx(dev);
    if (rc)
        return rc;
    rc = bs_flash_read(dev);
    if (rc) {
        PXM_ERR(dev->ctrl,
                "FTL partition is corrupt(rc %d). Please run ztc-config on ztc%s to re-configure the device.\n", rc,
                dev->name);
        segh_ctx_free(dev);
        return rc;
    }
    struct segh_ctx *c = &dev->segh;
    const u32 per_pool = (u32)(dev->du_size / dev->seg_size);
    for (u32 i = 0; i < dev->total_segs; i++) {
        struct btu_segh *s = &c->segs[i];
        // With 8 segments per DU, segment 19 falls into pool 2.
        s->pool = per_pool ? s->sf_no / per_pool : 0;
        s->aseq = (dev->feature_word & BTU_FEAT_FLASH_SEQ) ? s->sqnum_flash : 0;
        if (seg_type_kind(s->sf_seg_type) == SEG_TYPE_ZOMBIE) {
            PXM_INFO(dev->ctrl, "Zombie seg found: %d\n", (int)s->sf_no);
            // The uncorrectable-read flag is kept, so 0x20000100 becomes 0x20000020. The rebuild
            // pass below accepts dirty segments but not zombies, so this has to come first.
            s->sf_seg_type = SEG_TYPE_DIRTY | (s->sf_seg_type & SEG_TYPE_UE);
        }
        btu_seg_count_bad_ebs(dev, s);
    }
    for (u32 i = 0; i < dev->total_segs; i++) {
        struct btu_segh *s = &c->segs[i];
        if (btu_rebuild_get_failing_slice(dev, s->pool) == 255)
            continue;
        const u32 t = seg_type_kind(s->sf_seg_type);
        if (t != SEG_TYPE_FREE && t != SEG_TYPE_ACTIVE && t != SEG_TYPE_BAD && t != SEG_TYPE_DIRTY &&
            t != SEG_TYPE_PASSIVE)
            continue;
        spin_lock(&s->lock);
        s->state |= SEG_ST_REBUILD;
        spin_unlock(&s->lock);
        dev->rebuild_pending_segs++;
    }
    rc = segh_regs_make(dev);
    if (rc) {
        // segh_regs_make has already taken its own entries down, so only the context is left to
        // free.
        segh_ctx_free(dev);
        return rc;
    }
    return 0;
}

int btu_seg_prepare(struct btu_device *dev)
{
    int rc = init_seg_header_ctx(dev);
    if (rc)
        return rc;
    struct segh_ctx *c = &dev->segh;
    rc = bs_blk_erase(dev, 0);
    if (!rc)
        rc = bs_blk_erase(dev, 1);
    if (!rc) {
        // segh1_end is the start of the area's last WB, so the quotient is the last reserved
        // segment itself and the test below is inclusive: an area ending in segment 4 reserves 0
        // to 4.
        const u32 reserved_last = (u32)(dev->segh1_end / dev->seg_size);
        const u32 now = btu_instance_time(dev);
        for (u32 i = 0; i < dev->total_segs; i++) {
            struct btu_segh *s = &c->segs[i];
            // Stops short of the lock, which init_seg_header_ctx has already initialised.
            memset((void *)s, 0, offsetof(struct btu_segh, lock));
            s->sf_no = i;
            s->wb_start = i * (dev->seg_size / dev->wb_size);
            s->sf_seg_type = i <= reserved_last ? SEG_TYPE_RESERVED : SEG_TYPE_DIRTY;
            s->sf_seq_no = 1;
            const int ec = ndm_get_ec_count(dev->zone, (s64)i * dev->seg_size);
            s->sf_erase_count = ec > 0 ? (u32)ec : 0;
            s->gen_num = dev->gen_num;
            s->sf_erase_time = now;
            s->inval_cnt = (s32)dev->d.blks_per_seg;
        }
        c->active_blk = 0;
        c->woff = dev->segh0_start;
        c->ebh.index = 0xFFFFFFFF;
        rc = write_all_segh(dev);
    }
    segh_ctx_free(dev);
    return rc;
}

void btu_seg_deinit(struct btu_device *dev, int force)
{
    struct segh_ctx *c = &dev->segh;
    if (!c->segs)
        return;
    if (!(dev->btu_state_flags & (BTU_ST_RO | BTU_ST_ADMIN_OFFLINE))) {
        const int r = switch_copy(dev, 1);
        // The marker needs a successful switch_copy first, and on a dirty device it is written
        // only if force is set.
        if (!r && (!(dev->btu_state_flags & BTU_ST_DIRTY) || force)) {
            c->sem.signature = SEGH_SEM_SIG;
            c->sem.active_blk = c->active_blk;
            c->sem.generation = dev->gen_num;
            // The CRC comes last because it covers the fields above; the rmap and meta positions
            // are taken as they already stand in sem.
            c->sem.crc32 = segh_sem_crc(&c->sem);
            memset(c->wbuf, 0, c->bytes_per_copy);
            memcpy(c->wbuf, &c->sem, sizeof(c->sem));
            (void)write_segh_unit(dev);
        }
    }
    btu_seg_release(dev);
}

void btu_seg_release(struct btu_device *dev)
{
    // Two of the register entries point into the segment table, so they go before it is freed.
    segh_regs_remove(dev);
    segh_ctx_free(dev);
}
