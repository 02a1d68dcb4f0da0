/*
 * Record-level helpers for the segment header area: checksums, erase-template units, the marker
 * ranges, and small locked updates of device and segment state. Template units are built and
 * recognised from the same three fields, so the fill and the check must change together. Marker
 * ranges travel two ways: the write calls store into the marker held in memory, while the read
 * calls return what the mount scan copied from flash.
 */
#include <cstring>

#include "ftl/src/seg/btu_seg.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/time.h"
#include "port/src/module/nemi_util.h"

// The unit, erase-block header and end marker checksums cover the same length but take their seeds
// from separate constants, so a sum must be checked with the function that made it.
u32 bs_crc32(const void *unit) { return nemi_crc32_le(SEGH_UNIT_SEED, unit, SEGH_CRC_LEN); }
u32 segh_ebh_crc(const struct btu_ebh *e) { return nemi_crc32_le(SEGH_EBH_SEED, e, SEGH_CRC_LEN); }
u32 segh_sem_crc(const struct seg_end_marker *m) { return nemi_crc32_le(SEGH_SEM_SEED, m, SEGH_CRC_LEN); }

// Has to run before the first mask update, since both mask functions take this lock.
int btu_aseg_init1(struct btu_device *dev)
{
    spin_lock_init(&dev->aseg_lock);
    return 0;
}

void btu_aseg_deinit1(struct btu_device *dev) { (void)dev; }

// Both words change under one lock hold, so another holder never sees half an update. The mask
// keeps bits, not counts: adding a bit twice still needs only one clear.
void btu_du_mask_add(struct btu_device *dev, u32 which, const u64 *m)
{
    spin_lock(&dev->aseg_lock);
    dev->du_mask[which][0] |= m[0];
    dev->du_mask[which][1] |= m[1];
    spin_unlock(&dev->aseg_lock);
}

void btu_du_mask_clear(struct btu_device *dev, u32 which, const u64 *m)
{
    spin_lock(&dev->aseg_lock);
    dev->du_mask[which][0] &= ~m[0];
    dev->du_mask[which][1] &= ~m[1];
    spin_unlock(&dev->aseg_lock);
}

/* Seconds since the instance's epoch: uptime now less uptime at start, plus
 * the wall clock at start, less the create time the superblock gave. */
u32 btu_instance_time(const struct btu_device *dev)
{
    // With jiffies 50000, up_start 100, wall_start 1000000 and create_time 999000 this gives 500 -
    // 100 + 1000000 - 999000 = 1400 seconds. The sum is signed 64-bit and is cut to 32 bits only
    // at the end.
    return (u32)((s64)(jiffies / 100) - dev->up_start + dev->wall_start - (s64)dev->create_time);
}

void update_seg_erased(struct btu_device *dev, struct btu_segh *seg, u32 type)
{
    spin_lock(&seg->lock);
    seg->sf_erase_count++;
    seg->sf_seg_type = type;
    seg->sf_erase_time = btu_instance_time(dev);
    /* A flag for retention belongs to the data the erase removed. */
    seg->ret_flags = 0;
    spin_unlock(&seg->lock);
}

// Function and argument change under one semaphore hold, so a caller holding it never pairs one
// function with another's argument. A second registration replaces the first. down() may sleep, so
// atomic context is ruled out.
void qftl_register_force_commit_callback(struct btu_device *dev, qftl_force_commit_fn fn, void *arg)
{
    down(&dev->force_commit_sem);
    dev->force_commit = fn;
    dev->force_commit_arg = arg;
    up(&dev->force_commit_sem);
}

void qftl_unregister_force_commit_callback(struct btu_device *dev)
{
    down(&dev->force_commit_sem);
    dev->force_commit = nullptr;
    dev->force_commit_arg = nullptr;
    up(&dev->force_commit_sem);
}

static u32 segh_template_no(const struct btu_device *dev)
{
    return (u32)(2 * (dev->lsize / dev->seg_size));
}

void segh_template_unit(struct btu_device *dev, struct btu_segh_unit *u)
{
    memset(u, 0, sizeof(*u));
    u->sf_no = segh_template_no(dev);
    u->sf_seq_no = SEGH_TEMPLATE_SEQ;
    u->gen_num = dev->gen_num;
    // The checksum comes last because it covers the fields set above.
    u->crc32 = bs_crc32(u);
}

void wl_ctx_fill_template_segh(struct btu_device *dev, void *buf, u32 length)
{
    memset(buf, 0, length);
    // One chunk is a row's share for half the slices: an rb_size of 32768 with 8 slices gives
    // 32768 / 4 = 8192 bytes. The first chunk is filled unit by unit and then copied whole; a tail
    // shorter than a chunk stays zero.
    const u32 chunk = dev->rb_size / ((dev->slices / 2) & 0xFF);
    if (!chunk || chunk > length)
        return;
    struct btu_segh_unit t;
    segh_template_unit(dev, &t);
    u8 *b = (u8 *)buf;
    for (u32 i = 0; i + SEGH_UNIT_SIZE <= chunk; i += SEGH_UNIT_SIZE)
        memcpy(b + i, &t, sizeof(t));
    for (u32 off = chunk; off + chunk <= length; off += chunk)
        memcpy(b + off, b, chunk);
}

// Compares identity fields only, so a caller that needs an intact unit must check the CRC itself.
// Each match also raises wl_templates.
int is_wl_template_record_segh(struct btu_device *dev, const void *unit)
{
    const struct btu_segh_unit *u = (const struct btu_segh_unit *)unit;
    if (!qftl_wl_caching_enabled(dev) || u->sf_no != segh_template_no(dev) || u->sf_seq_no != SEGH_TEMPLATE_SEQ ||
        u->gen_num != dev->gen_num)
        return 0;
    dev->wl_templates++;
    return 1;
}

void meta_write_end_marker(struct btu_device *dev, u64 start, u64 end)
{
    dev->segh.sem.meta_start = start;
    dev->segh.sem.meta_end = end;
}

void rmap_write_end_marker(struct btu_device *dev, u64 start, u64 end)
{
    dev->segh.sem.rmap_start = start;
    dev->segh.sem.rmap_end = end;
}

// Returns the range loaded by the scan from a valid end marker; a later meta_write_end_marker does
// not change it.
void meta_read_end_marker(struct btu_device *dev, u64 *start, u64 *end)
{
    *start = dev->segh.rd_meta[0];
    *end = dev->segh.rd_meta[1];
}

void rmap_read_end_marker(struct btu_device *dev, u64 *start, u64 *end)
{
    *start = dev->segh.rd_rmap[0];
    *end = dev->segh.rd_rmap[1];
}

// Reads the record without its lock, so the values may stem from different moments.
void print_segh(struct btu_device *dev, const struct btu_segh *s)
{
    PXM_INFO(dev->ctrl, "sf_no %u\n", s->sf_no);
    PXM_INFO(dev->ctrl, "sf_seg_type 0x%08x\n", s->sf_seg_type);
    PXM_INFO(dev->ctrl, "sf_seq_no %u\n", s->sf_seq_no);
    PXM_INFO(dev->ctrl, "sf_erase_count %u\n", s->sf_erase_count);
    PXM_INFO(dev->ctrl, "gc_count %u\n", s->gc_count);
    PXM_INFO(dev->ctrl, "bad_eb_count %u\n", s->bad_eb_count);
    PXM_INFO(dev->ctrl, "sf_erase_time %u\n", s->sf_erase_time);
    PXM_INFO(dev->ctrl, "inval cnt%u\n", (u32)s->inval_cnt);
    PXM_INFO(dev->ctrl, "rd cnt %u\n", s->rd_cnt);
    PXM_INFO(dev->ctrl, "bb ref %u\n", s->bb_ref);
    PXM_INFO(dev->ctrl, "alloc ref %d\n", s->alloc_ref);
    PXM_INFO(dev->ctrl, "AFLAG 0x%x\n", s->aflag);
    PXM_INFO(dev->ctrl, "uf_data0_3 %x %x %x %x state %x\n", s->uf_data0, s->uf_data1, s->uf_data2, s->uf_data3,
             s->state);
}

void print_seg_end_marker(struct btu_device *dev, const struct seg_end_marker *m)
{
    PXM_INFO(dev->ctrl, "Signature = 0x%x\n", m->signature);
    PXM_INFO(dev->ctrl, "Seg Active Blk = %d\n", (int)m->active_blk);
    PXM_INFO(dev->ctrl, "Generation = 0x%x\n", m->generation);
    PXM_INFO(dev->ctrl, "RMAP Start = 0x%llx\n", (unsigned long long)m->rmap_start);
    PXM_INFO(dev->ctrl, "RMAP End = 0x%llx\n", (unsigned long long)m->rmap_end);
    PXM_INFO(dev->ctrl, "META Start = 0x%llx\n", (unsigned long long)m->meta_start);
    PXM_INFO(dev->ctrl, "META End = 0x%llx\n", (unsigned long long)m->meta_end);
    PXM_INFO(dev->ctrl, "CRC32 = 0x%x\n", m->crc32);
}
