/* The FTL interface of an instance: mostly one-line accessors and
 * forwarders, the conditional attribute update and the waits of the write
 * paths. */
#include "ftl/src/pool/btu_fseg.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/sched.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/bbh/btu_bbh.h"

// Both bits live in a segment's aflag word. The rebuild bit is read under the segment's lock, the
// header bit through atomics without it, so a plain read-modify-write of aflag could lose a header
// bit set meanwhile.
#define FSEG_FLAG_REBUILD 0x40u
#define FSEG_FLAG_USB_HDR 0x200u

// The lock makes the read, change and write of the flag word one step, so callers changing
// different bits do not undo each other. Readers such as qftl_rebuild_enabled load the word
// without the lock, hence the atomic store. A bit passed in both set and clear ends up clear.
static void state_change(struct btu_device *dev, u32 set, u32 clear)
{
    spin_lock(&dev->state_lock);
    __atomic_store_n(&dev->btu_state_flags, (dev->btu_state_flags | set) & ~clear, __ATOMIC_RELEASE);
    spin_unlock(&dev->state_lock);
}

u32 qftl_rebuild_enabled(struct btu_device *dev)
{
    return (__atomic_load_n(&dev->btu_state_flags, __ATOMIC_RELAXED) & BTU_ST_REBUILD) ? 1 : 0;
}
void qftl_set_admin_offline(struct btu_device *dev) { state_change(dev, BTU_ST_ADMIN_OFFLINE, 0); }
/* The metadata-log writer, bad-block, GC and retention threads that it
 * wakes come with their layers. */
void qftl_unset_admin_offline(struct btu_device *dev) { state_change(dev, 0, BTU_ST_ADMIN_OFFLINE); }
u32 qftl_get_dump_flags(struct btu_device *dev) { return __atomic_load_n(&dev->dump_flags, __ATOMIC_RELAXED); }
void qftl_set_fmap_read_state(struct btu_device *dev, u8 v) { __atomic_store_n(&dev->fmap_read_state, v, __ATOMIC_RELAXED); }
u32 qftl_get_usb_seq_hit_state(struct btu_device *dev) { return dev->usb_max_seq_state.load(); }
// The flag is kept in write_side_up, so code that tests that field sees what is set here.
void qftl_set_uefi_writes_done(struct btu_device *dev, u8 v) { __atomic_store_n(&dev->write_side_up, v, __ATOMIC_RELAXED); }
u8 qftl_get_uefi_writes_done(struct btu_device *dev) { return __atomic_load_n(&dev->write_side_up, __ATOMIC_RELAXED); }

u32 qftl_get_pools(struct btu_device *dev) { return dev->num_dus; }
// The seed is gen_num, which init_ftl_params_from_sb takes from the superblock.
u32 qftl_get_seed(struct btu_device *dev) { return dev->gen_num; }
// Either of two bits, 0x800 or 0x2, is enough. 0x2 is also the qha bit below, so setting that one
// turns this on too.
u32 qftl_data_gc_map_enabled(struct btu_device *dev) { return (dev->feature_word & 0x802) ? 1 : 0; }
u32 qftl_vsan_qcache_enabled(struct btu_device *dev) { return (dev->feature_word & 0x1) ? 1 : 0; }
u32 qftl_vsan_qha_enabled(struct btu_device *dev) { return (dev->feature_word & 0x2) ? 1 : 0; }
u32 qftl_vsan_qshare_enabled(struct btu_device *dev) { return (dev->feature_word & 0x100) ? 1 : 0; }
u32 qftl_vsan_sparse_enabled(struct btu_device *dev) { return (dev->feature_word & BTU_FEAT_SPARSE) ? 1 : 0; }
u32 qftl_btu_usb_metadata_size(struct btu_device *dev) { return btu_trans_sparse(dev) ? 128 : 64; }
u32 qftl_btu_can_do_spl_dw_and_sync_wr(struct btu_device *dev) { return dev->cap6; }
// n is a divisor, not a number of pools: 64 DUs with n = 4 give 16. It must not be zero, and an n
// above num_dus gives 0.
void qftl_set_max_wr_pools(struct btu_device *dev, u32 n) { dev->max_wr_pools = dev->num_dus / n; }
// A configured count wins; otherwise it is one DU in 32, but at least one: 64 DUs give 2, 20 give
// 1.
u32 qftl_btu_num_erase_dus(struct btu_device *dev)
{
    if (dev->num_erase_dus)
        return dev->num_erase_dus;
    const u32 n = dev->num_dus / 32;
    return n ? n : 1;
}
struct gp_precomputes *qftl_get_gp_precomputes(struct btu_device *dev) { return &dev->gp; }
u64 qftl_btu_ns_get_obj_sz(struct btu_device *dev) { return 1ull << dev->ns_obj_shift; }
u32 qftl_btu_max_nsid_in_scan(struct btu_device *dev) { return dev->max_nsid_in_scan; }

// A meta_copies of zero counts as one copy. With 16 blocks per write buffer, 3 of them unused and
// 2 copies, the result is 26.
u32 qftl_btu_min_fb_per_reg_dpdu(struct btu_device *dev)
{
    return (dev->d.fb_per_wb - dev->d.dw_unused_fb) * (dev->meta_copies ? dev->meta_copies : 1);
}

// Worked out in signed 64 bits so that a shortfall becomes 0 instead of wrapping: 3 unused less 1
// and 1 leaves 1, times 2 copies is 2.
u32 qftl_btu_diff_wrthr_dw_dp_fbs(struct btu_device *dev)
{
    const s64 d = (s64)dev->d.dw_unused_fb - dev->ecc_rbs - dev->raid5;
    return d > 0 ? (u32)d * (dev->meta_copies ? dev->meta_copies : 1) : 0;
}

u32 qftl_btu_pbn_to_pool(struct btu_device *dev, u32 pbn) { return btu_seg_of_pbn(dev, pbn)->pool; }
u32 qftl_btu_get_ec(struct btu_device *dev, u32 pbn) { return btu_seg_of_pbn(dev, pbn)->sf_erase_count; }

// Returns the masked type bits, so a hit is nonzero but not necessarily 1. The byte offset is
// first cut down to a block number.
u32 qftl_btu_offset_is_usb(struct btu_device *dev, u64 offset)
{
    return btu_seg_of_pbn(dev, (u32)(offset / dev->blk_size))->sf_seg_type & SEG_TYPE_USB;
}

// The atomic OR keeps other aflag bits that change at the same moment. Being relaxed, it orders no
// other data for a thread that sees the bit.
void qftl_btu_set_usb_header(struct btu_device *dev, u32 pbn)
{
    __atomic_or_fetch(&btu_seg_of_pbn(dev, pbn)->aflag, FSEG_FLAG_USB_HDR, __ATOMIC_RELAXED);
}

u32 qftl_btu_check_for_usb_header(struct btu_device *dev, u32 pbn)
{
    return __atomic_load_n(&btu_seg_of_pbn(dev, pbn)->aflag, __ATOMIC_RELAXED) & FSEG_FLAG_USB_HDR;
}

u32 qftl_btu_pbn_needs_rebuild(struct btu_device *dev, u32 pbn)
{
    struct btu_segh *s = btu_seg_of_pbn(dev, pbn);
    spin_lock(&s->lock);
    const u32 v = s->aflag & FSEG_FLAG_REBUILD;
    spin_unlock(&s->lock);
    return v;
}

// The slice is looked up by pool, so the answer does not depend on which block of the pool was
// asked about.
u32 qftl_btu_pbn_rebuild_slice(struct btu_device *dev, u32 pbn)
{
    return btu_rebuild_get_failing_slice(dev, qftl_btu_pbn_to_pool(dev, pbn));
}

// Just two reserved lbns of namespace 0 have a raid type: the fourth from the top of the 64-bit
// range gives 1, the fifth gives 2. Anything else is logged and returns -1 with *type left as it
// was.
s32 qftl_btu_lbn_raid_type(struct btu_device *dev, u32 ns, u64 lbn, u32 *type)
{
    if (ns == 0 && lbn == (u64)-4) {
        *type = 1;
        return 0;
    }
    if (ns == 0 && lbn == (u64)-5) {
        *type = 2;
        return 0;
    }
    PXM_ERR(dev->ctrl, "inval lbn for raid type %u %llu\n", ns, (unsigned long long)lbn);
    return -1;
}

// The lookup runs unlocked, so the mapping may have moved by the time the caller uses it; code
// that must act on a stable mapping takes the lbn lock as qftl_btu_cond_update does. A pbn of 0
// means unmapped.
s32 qftl_btu_read_map_pbn(struct btu_device *dev, u32 ns, u64 lbn, u32 *pbn, u32 *attr)
{
    btu_trans_read_map_pbn(dev, ns, lbn, pbn, nullptr, nullptr, nullptr, nullptr, attr, 0, QTREE_LOOKUP_UNLOCKED);
    return *pbn ? 0 : -EINVAL;
}

// Changes the attribute of a mapping if it is still the one the caller saw. Returns 1 when
// updated, 0 when pbn, erase count or sequence differ, 2 when the block has a reference, -EINVAL
// when there is no usable mapping and -EROFS on a read-only device. An exp_pbn of QFTL_COND_NONE
// skips the comparison but not the reference test.
s32 qftl_btu_cond_update(struct btu_device *dev, u32 ns, u64 lbn, u32 exp_pbn, u32 exp_ec, u32 exp_seq, u32 attr)
{
    if (qftl_is_ro(dev))
        return -EROFS;
    s32 rc;
    u32 pbn = 0, seq = 0, ref = 0;
    // The lock is held from the lookup to the update, so the mapping that was compared is the one
    // that gets changed.
    btu_trans_lock_lbn(dev, ns, lbn, nullptr);
    btu_trans_read_map_pbn(dev, ns, lbn, &pbn, &seq, &ref, nullptr, nullptr, nullptr, 0, QTREE_LOOKUP_LOCKED);
    // This test must come first: the erase count below is found through the segment of pbn, which
    // these two values do not have. The erase count catches a reused block: same pbn, expected
    // count 7, now 8, returns 0.
    if (!pbn || pbn == FMAP_UNLOADABLE)
        rc = -EINVAL;
    else if (exp_pbn != QFTL_COND_NONE &&
             (qftl_btu_get_ec(dev, pbn) != exp_ec || pbn != exp_pbn || seq != exp_seq))
        rc = 0;
    else if (ref)
        rc = 2;
    else {
        btu_trans_update_map_attr(dev, ns, lbn, attr);
        rc = 1;
    }
    btu_trans_unlock_lbn(dev, ns, lbn, nullptr);
    return rc;
}

void qftl_register_map_read(struct btu_device *dev, btu_map_read_fn fn, void *ctx)
{
    trans_register_map_read(dev, fn, ctx);
}
u8 qftl_get_dump_state(struct btu_device *dev) { return btu_trans_map_dump_read_state(dev); }
int qftl_add_data_node(struct btu_device *dev, u32 index, const u32 *values, const u32 *attrs)
{
    return btu_trans_add_data_node(dev, index, values, attrs);
}
u32 qftl_map_start(struct btu_device *dev) { return btu_trans_map_start(dev); }
u32 qftl_map_end(struct btu_device *dev) { return btu_trans_map_end(dev); }
void qftl_get_data_node(struct btu_device *dev, u32 index, u32 **values, u32 **attrs)
{
    btu_trans_get_data_node(dev, index, values, attrs);
}
void qftl_max_nodes(struct btu_device *dev, u32 *data_nodes, u32 *map_nodes)
{
    btu_trans_max_nodes(dev, data_nodes, map_nodes);
}
u32 qftl_node_size(struct btu_device *dev) { return btu_trans_node_size(dev); }

u32 qftl_btu_ns_qcache_enabled(struct btu_device *dev, u32 ns) { return btu_ns_qcache_enabled(dev, ns); }
u32 qftl_btu_ns_sparse_enabled(struct btu_device *dev, u32 ns) { return btu_ns_sparse_enabled(dev, ns); }
u32 qftl_vsan_skip_holes(struct btu_device *dev, u32 ns) { return btu_ns_sparse_enabled(dev, ns); }
u32 qftl_btu_ns_get_valid_fb_count(struct btu_device *dev, u32 ns) { return btu_ns_valid_fb_count(dev, ns); }
u64 qftl_btu_ns_get_dirty_capacity(struct btu_device *dev, u32 ns) { return btu_ns_get_dirty_capacity(dev, ns); }
u32 qftl_btu_ns_is_dirty_cache(struct btu_device *dev, u32 ns) { return btu_ns_is_dirty_cache(dev, ns); }
u32 qftl_btu_ns_get_dirty_count(struct btu_device *dev, u32 ns) { return btu_ns_attr_fb_get(dev, ns, 1); }

// Returns 1 while the dirty blocks, counted in class 1, fit in bytes rounded up to whole blocks.
// With 4096-byte blocks, 10000 bytes allow 3, so a count of 3 passes and 4 does not. Zero bytes
// pass only with no dirty block.
u32 qftl_btu_ns_check_dirty_capacity(struct btu_device *dev, u32 ns, u64 bytes)
{
    const u32 shift = dev->d.blk_log2;
    return btu_ns_attr_fb_get(dev, ns, 1) <= ((bytes + (1ull << shift) - 1) >> shift);
}

// Tests the mask bit by bit without a lock here, so the count may be out of date when it is used.
u32 btu_num_du_blocked(struct btu_device *dev)
{
    u32 n = 0;
    for (u32 p = 0; p < dev->num_dus; p++)
        n += btu_m128_test(dev->du_mask[BTU_DUM_BLOCKED], p);
    return n;
}

// Waits until at most 3 DUs are blocked. It sleeps, so it must not be called with a spinlock held.
// The blocked count is tested before read-only, so a call that need not wait succeeds on a
// read-only device too.
int qftl_btu_wait_for_blocked_du(struct btu_device *dev)
{
    for (u32 sleeps = 0;; sleeps++) {
        const u32 blocked = btu_num_du_blocked(dev);
        if (blocked <= 3)
            return 0;
        if (qftl_is_ro(dev))
            return -EROFS;
        // After 2002 sleeps of a millisecond or more the device is set read-only, which also ends
        // the other waits, as they test that state in each round.
        if (sleeps == 2002) {
            btu_set_ro(dev, "Too many errors %d\n", (int)blocked);
            return -EROFS;
        }
        msleep(1);
        yield();
    }
}

// Waits for four free segments per DU, 64 for 16 DUs, with the same sleeping rule as above. The
// limit is 300002 sleeps, five minutes or more, before the device goes read-only.
int qftl_btu_wait_for_erase(struct btu_device *dev)
{
    for (u32 sleeps = 0;; sleeps++) {
        const u32 free = get_total_free_segs(dev);
        if (free >= 4 * dev->num_dus)
            return 0;
        if (qftl_is_ro(dev))
            return -EROFS;
        if (sleeps == 300002) {
            btu_set_ro(dev, "Not enough free segments for too long %d\n", (int)free);
            return -EROFS;
        }
        // Until ftl_up is set the loop merely waits for segments to be freed elsewhere; afterwards
        // it runs the GC trigger check in each round as well.
        if (__atomic_load_n(&dev->ftl_up, __ATOMIC_RELAXED))
            check_gc_sos_triggers(dev, 0, 1);
        msleep(1);
        yield();
    }
}

/* A resubmission hands the host request to the handler, which can end it
 * only through the block device's callback: without one registered the
 * request stays the caller's (-19), so that it is never left unended. */
int qftl_add_badblock_work_read_resubmit(struct btu_device *dev, void *nio, void *ioc, u64 opcode, u32 urgent,
                                         u32 dpp)
{
    struct bbh_state *bbh = (struct bbh_state *)dev->bbh_ctx;
    if (!bbh || !bbh->read_resubmit_cb)
        return -ENODEV;
    return add_badblock_work_read_resubmit(bbh, (u32)opcode, nio, ioc, urgent, dpp);
}

int qftl_add_badblock_work_write_resubmit(struct btu_device *dev, void *bdev, void *cbdata, u64 start, u32 opcode,
                                          u32 cbtype, u32 urgent, u32 ctx_word, u32 ext_start, u32 count)
{
    // Read-only is tested before the handler, so such a device answers -EROFS even when no
    // callback is registered. The read path has no such test.
    if (qftl_is_ro(dev))
        return -EROFS;
    struct bbh_state *bbh = (struct bbh_state *)dev->bbh_ctx;
    if (!bbh || !bbh->write_resubmit_cb)
        return -ENODEV;
    // The handler takes its arguments in another order: opcode moves to the front and start goes
    // behind ext_start. Both are plain integers, so the compiler would not notice a swap.
    return add_badblock_work_write_resubmit(bbh, opcode, bdev, cbdata, cbtype, urgent, ctx_word, ext_start, start,
                                            count);
}

int qftl_get_badblock_credit(struct btu_device *dev, u32 n) { return get_badblock_credit(dev->bbh_ctx, n); }
void qftl_put_badblock_credit(struct btu_device *dev, u32 n) { put_badblock_credit(dev->bbh_ctx, n); }
