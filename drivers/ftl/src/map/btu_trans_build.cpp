/* The forward map rebuilt at mount: the reverse map's log first, then what
 * an interrupted write left at the alternate locations, then the metadata
 * log replayed over both so its records win; the counters are derived from
 * the finished map afterwards and the data/GC kinds of the segments set. */
#define BTU_SRC "drivers/ftl/btu_trans"
#include "ftl/src/core/btu_assert.h"
#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/pool/btu_fseg.h"
#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/lock.h"
#include "kplat/sched.h"
#include "ndm/ndm_alt.h"
#include "ndm/ndm_bb.h"

/* Map-dump state bits the rebuild reads. */
#define BUILD_DUMP_DATA_READ 0x8u
#define BUILD_DUMP_SKIP 0x10u

/* lbns of namespace-0 records that change nothing here. */
#define MT_LBN_BARRIER (-7ll)
#define MT_LBN_UNUSED (-2ll)
#define MT_LBN_USB (-3ll)
#define MT_LBN_RAID15 (-4ll)
#define MT_LBN_RAID55 (-5ll)
#define MT_LBN_GC_SEG (-8ll)
#define MT_LBN_DATA_SEG (-9ll)

static void keep_dump_skip(struct btu_device *dev)
{
    btu_trans_map_dump_set_state(dev, btu_trans_map_dump_read_state(dev) & BUILD_DUMP_SKIP);
}

/* ---- Alternate write locations ------------------------------------------- */

/* Bad columns of the erase block at off, each spread to its pair. */
static u32 alt_pair_badcols(struct btu_device *dev, u64 off)
{
    struct ndm_bb_result res = {};
    const int r = ndm_block_is_bad(dev->zone, (s64)(off / dev->eb_size * dev->eb_size), dev->eb_size, &res);
    BTU_ASSERT(r >= 0);
    const u32 m = r ? res.lane_mask & 0xFF : 0;
    return ((m >> 1) & 0x55) | ((m << 1) & 0xAA) | m;
}

struct alt_scan_loc {
    u64 o1, o2;
    u32 mask;
};

/* What the card finds at each pool's programmed locations, on the planes
 * they were set up with, is recorded for the write side's recovery; the
 * replay reads the log write blocks named here at their alternate. */
static int scan_alt_locations(struct btu_device *dev)
{
    struct btu_alt *A = dev->alt;
    if (!(dev->cap_alt & 1) || !A)
        return 0;
    /* The card keeps one scan's answer per controller, and the replay's
     * reads at the alternates go by it: the scans that found something are
     * issued once more at the end, so a later scan that found nothing does
     * not hide them. */
    struct alt_scan_loc found[2 * BTU_MAX_POOLS];
    u32 nfound = 0;
    bool found_last = false;
    u64 offs[ALT_SCAN_MAX_OFFSETS];
    u32 count = 0;
    u8 status = 0;
    for (u32 p = 0; p < A->npools; p++) {
        u32 a1 = 0, a2 = 0;
        if (btu_get_current_alt_wb(dev, p, 0, &a1) || btu_get_current_alt_wb(dev, p, 1, &a2))
            continue;
        const u32 np = btu_get_numplanes_before(dev, p);
        for (u32 k = 0; k < np; k++) {
            const struct alt_scan_loc l = {(u64)k * dev->eb_size + (u64)a1 * dev->wb_size,
                                           (u64)k * dev->eb_size + (u64)a2 * dev->wb_size, 0};
            u32 mask = 0;
            if (dev->du[p].flags & 1)
                mask = alt_pair_badcols(dev, l.o1) & alt_pair_badcols(dev, l.o2);
            const int rc =
                ndm_scan_alternate_write_locations(dev->zone, (s64)l.o1, (s64)l.o2, mask, offs, &count, &status);
            if (rc) {
                PXM_ERR(dev->ctrl, "Error: scan alternate failed: pool %d ret %d", (int)p, rc);
                return rc;
            }
            found_last = false;
            for (u32 i = 0; i < count && i < ALT_SCAN_MAX_OFFSETS && i < dev->ncols; i++) {
                if (offs[i] == ~0ull)
                    continue;
                const u32 pwbn = (u32)(offs[i] / dev->wb_size);
                PXM_INFO(dev->ctrl, "scan_alt %u %llu (%u, %d,  0x%x)", pwbn, (unsigned long long)offs[i], p, (int)i,
                         status & 0xF);
                btu_set_need_ewt_recovery(dev, p, i, k, pwbn, status);
                found_last = true;
            }
            if (found_last && nfound < 2 * BTU_MAX_POOLS)
                found[nfound++] = {l.o1, l.o2, mask};
        }
    }
    /* Nothing to do when the only find was the last scan; otherwise all of
     * them again in their order, so the later of two on one controller
     * still wins. */
    if (nfound == 1 && found_last)
        return 0;
    for (u32 i = 0; i < nfound; i++) {
        const int rc = ndm_scan_alternate_write_locations(dev->zone, (s64)found[i].o1, (s64)found[i].o2,
                                                          found[i].mask, offs, &count, &status);
        if (rc) {
            PXM_ERR(dev->ctrl, "Error: scan alternate failed: offset %llu ret %d", (unsigned long long)found[i].o1,
                    rc);
            return rc;
        }
    }
    return 0;
}

bool btu_alt_scan_for(struct btu_device *dev, u32 pwbn)
{
    struct btu_alt *A = dev->alt;
    if (!(dev->cap_alt & 1) || !A || !btu_alt_eb_terminated(dev, pwbn))
        return false;
    const u32 p = (u32)((u64)pwbn * dev->wb_size / dev->du_size);
    const u64 eb_off = (u64)pwbn * dev->wb_size / dev->eb_size * dev->eb_size;
    u32 a1 = 0, a2 = 0;
    if (btu_get_current_alt_wb(dev, p, 0, &a1) || btu_get_current_alt_wb(dev, p, 1, &a2))
        return false;
    const u32 np = btu_get_numplanes_before(dev, p);
    for (u32 k = 0; k < np; k++) {
        const u64 o1 = (u64)k * dev->eb_size + (u64)a1 * dev->wb_size, o2 = (u64)k * dev->eb_size + (u64)a2 * dev->wb_size;
        const u32 mask = (dev->du[p].flags & 1) ? alt_pair_badcols(dev, o1) & alt_pair_badcols(dev, o2) : 0;
        u64 offs[ALT_SCAN_MAX_OFFSETS];
        u32 count = 0;
        u8 status = 0;
        if (ndm_scan_alternate_write_locations(dev->zone, (s64)o1, (s64)o2, mask, offs, &count, &status))
            return false;
        for (u32 i = 0; i < count && i < ALT_SCAN_MAX_OFFSETS; i++)
            if (offs[i] == eb_off)
                return true;
    }
    return false;
}

/* ---- One batch of replayed records -------------------------------------- */

static bool special_lbn(const struct mt_map_buf_entry *r)
{
    const s64 l = (s64)r->lbn;
    return r->ns == 0 && l >= MT_LBN_SPECIAL_MIN && l <= MT_LBN_SPECIAL_MAX;
}

static bool lbn_in_map(struct btu_device *dev, u64 lbn)
{
    if (btu_trans_sparse(dev))
        return lbn <= qtree_sparse_max(trans_sparse(dev));
    /* Keys above the last lbn hold the dense tree's own map nodes. */
    return lbn < dev->trans->lbns;
}

/* A record whose CRC held but whose values lie outside the tables would
 * index past the segment or namespace records: it is not applied. */
static bool record_in_range(struct btu_device *dev, const struct mt_map_buf_entry *r)
{
    if (r->ns >= FMAP_NS_MODES)
        return false;
    if (special_lbn(r))
        return r->pbn >= 2 && r->pbn <= dev->trans->max_pbn;
    if (!lbn_in_map(dev, r->lbn))
        return false;
    return r->pbn <= 1 || r->pbn <= dev->trans->max_pbn;
}

static int skip_bad_record(struct btu_device *dev, const struct mt_map_buf_entry *r)
{
    PXM_ERR(dev->ctrl, "Bad metalog record: ns %u lbn %lld pbn %u", r->ns, (long long)r->lbn, r->pbn);
    btu_set_ro(dev, "metalog record out of range: ns %u lbn %lld pbn %u", r->ns, (long long)r->lbn, r->pbn);
    return (dev->btu_state_flags & BTU_ST_DIRTY) ? -EIO : 0;
}

/* After an unclean stop the headers may predate the log: the log says
 * which segments hold sector data and which do not. */
static void fix_dirty_seg_type(struct btu_device *dev, struct btu_segh *s, bool usb_rec)
{
    spin_lock(&s->lock);
    const u32 t = s->sf_seg_type;
    if (usb_rec && (t == SEG_TYPE_FREE || t == SEG_TYPE_PASSIVE)) {
        s->sf_seg_type = SEG_TYPE_USB_PASSIVE;
        s->inval_cnt = (s32)dev->d.secs_per_seg;
        spin_unlock(&s->lock);
        PXM_INFO(dev->ctrl, "setting seg %u to USB", s->sf_no);
        return;
    }
    if (!usb_rec && (t & SEG_TYPE_USB)) {
        s->sf_seg_type = SEG_TYPE_PASSIVE;
        s->inval_cnt = (s32)dev->d.blks_per_seg;
        spin_unlock(&s->lock);
        PXM_INFO(dev->ctrl, "incorrect USBSEG %u type %x", s->sf_no, t);
        return;
    }
    spin_unlock(&s->lock);
}

static void set_map_kind(struct btu_segh *s, u32 kind)
{
    spin_lock(&s->lock);
    s->aflag = kind;
    spin_unlock(&s->lock);
}

static int add_rmap(struct btu_device *dev, const struct mt_map_buf_entry *r, u32 cur)
{
    const int rc = btu_rmap_add(dev, r->pbn, r->ns, r->lbn, r->cls, r->dattr, 1, cur);
    if (rc)
        PXM_ERR(dev->ctrl, "Error updating reverse map %u %u %llu ret %d\n", r->pbn, r->ns,
                (unsigned long long)r->lbn, rc);
    return rc;
}

static int apply_special(struct btu_device *dev, const struct mt_map_buf_entry *r, struct btu_segh *s)
{
    const s64 l = (s64)r->lbn;
    const bool kinds = qftl_data_gc_map_enabled(dev);
    switch (l) {
    case MT_LBN_SEG_DELETE:
        return btu_rmap_del_node(dev, r->pbn);
    case MT_LBN_GC_SEG:
    case MT_LBN_DATA_SEG:
        /* The reverse map keeps these marks only with the kinds kept. */
        if (!kinds)
            return 0;
        set_map_kind(s, l == MT_LBN_GC_SEG ? MSEG_MF_GC : MSEG_MF_DATA);
        return add_rmap(dev, r, 0);
    case MT_LBN_USB:
    case MT_LBN_RAID15:
    case MT_LBN_RAID55:
        return add_rmap(dev, r, 0);
    default:
        return 0;
    }
}

static int apply_delete(struct btu_device *dev, const struct mt_map_buf_entry *r)
{
    u32 cur = 0, cls = 0;
    btu_trans_read_map_pbn(dev, r->ns, r->lbn, &cur, nullptr, nullptr, nullptr, &cls, nullptr, 0,
                           QTREE_LOOKUP_UNLOCKED);
    if (!cur || cur == FMAP_UNLOADABLE)
        return 0;
    if (!btu_trans_sparse(dev)) {
        /* The dense tree has no virtual keys: the entry and its bit go,
         * and so does the reverse map's entry of the block. */
        qtree_modify(trans_dense(dev), (u32)r->lbn, 0, 0);
        btu_trans_test_and_unset_lbn_bit(dev, r->ns, r->lbn, 0);
        return btu_virt_rmap_add(dev, cur, r->ns, r->lbn);
    }
    const struct ns_map_mode *m = &dev->trans->ns_mode[r->ns];
    int rc = qtree_sparse_modify_unlocked(trans_sparse(dev), r->ns, r->lbn, 0, cls, 0, 0, m->hash, m->search,
                                          m->storage, 0);
    if (rc)
        return rc;
    return btu_virt_rmap_add(dev, cur, r->ns, r->lbn);
}

static int apply_map(struct btu_device *dev, const struct mt_map_buf_entry *r)
{
    if (r->ns > dev->max_nsid_in_scan)
        dev->max_nsid_in_scan = r->ns;
    /* The block the lbn leaves, read before the change frees any sector
     * map it names. */
    u32 prev = 0;
    btu_trans_get_entry(dev, r->ns, r->lbn, &prev, nullptr, nullptr);
    if (prev == FMAP_UNLOADABLE)
        prev = 0;
    btu_trans_get_orig_pbn(dev, prev, &prev);
    if (btu_trans_sparse(dev)) {
        const struct ns_map_mode *m = &dev->trans->ns_mode[r->ns];
        const int rc = qtree_sparse_modify_unlocked(trans_sparse(dev), r->ns, r->lbn, r->pbn, r->cls, r->dattr, 0,
                                                    m->hash, m->search, m->storage, 0);
        if (rc) {
            btu_set_ro(dev, "forward map out of nodes\n");
            return rc;
        }
    } else {
        qtree_modify(trans_dense(dev), (u32)r->lbn, r->pbn, r->dattr);
    }
    u32 cur = 0;
    btu_trans_get_entry(dev, r->ns, r->lbn, &cur, nullptr, nullptr);
    int rc = add_rmap(dev, r, cur);
    /* The old block's entry may be on flash still: left there, a later
     * trim of the lbn would bring that block back at the next mount. */
    if (!rc && prev && prev != r->pbn)
        rc = btu_rmap_drop_old(dev, prev, r->ns, r->lbn);
    return rc;
}

static int consume_one(struct btu_device *dev, const struct mt_map_buf_entry *r)
{
    const s64 l = (s64)r->lbn;
    if (r->ns == 0 && ((l == 0 && r->pbn == MT_PBN_VOID) || l == MT_LBN_BARRIER || l == MT_LBN_UNUSED))
        return 0;
    if (!record_in_range(dev, r))
        return skip_bad_record(dev, r);
    const bool special = special_lbn(r);
    if (!special && r->pbn == MT_PBN_VOID)
        return 0;
    if (!special && r->pbn == MT_PBN_DELETE)
        return apply_delete(dev, r);

    struct btu_segh *s = btu_seg_of_pbn(dev, r->pbn);
    const bool usb = special && l == MT_LBN_USB;
    if (usb)
        PXM_INFO(dev->ctrl, "found usblwbn seg %u type %x pbn %u", s->sf_no, s->sf_seg_type, r->pbn);
    if (dev->btu_state_flags & BTU_ST_DIRTY)
        fix_dirty_seg_type(dev, s, usb);
    return special ? apply_special(dev, r, s) : apply_map(dev, r);
}

int consume_next_set_of_mtlog_maps(struct btu_device *dev, const struct mt_map_buf_entry *recs, u32 count)
{
    for (u32 i = 0; i < count; i++) {
        const int rc = consume_one(dev, &recs[i]);
        if (rc)
            return rc;
    }
    return 0;
}

/* ---- Data/GC kinds of the segments --------------------------------------- */

static u32 seg_rmap_key(struct btu_device *dev, const struct btu_segh *s)
{
    if (dev->blk_size > dev->wb_size)
        return s->wb_start / (u32)(dev->blk_size / dev->wb_size);
    return s->wb_start * (u32)(dev->wb_size / dev->blk_size);
}

static int update_dataseg_target_flag(struct btu_device *dev, bool counted)
{
    const u32 bps = dev->d.blks_per_seg;
    const bool wl_check = qftl_wl_caching_enabled(dev) && (dev->btu_state_flags & BTU_ST_DIRTY) && counted;
    int err = 0;
    for (u32 i = 0; i < dev->total_segs; i++) {
        struct btu_segh *s = &dev->segh.segs[i];
        const u32 t = s->sf_seg_type & ~SEG_TYPE_UE;
        if ((t != SEG_TYPE_PASSIVE && t != SEG_TYPE_ACTIVE) || s->inval_cnt >= (s32)bps)
            continue;
        const u32 kind = btu_get_dataseg_target(dev, seg_rmap_key(dev, s));
        if (kind == MSEG_MF_DATA || kind == MSEG_MF_GC) {
            set_map_kind(s, kind);
        } else {
            log_invalid_seg_target_info(dev, s, kind, seg_rmap_key(dev, s), -EINVAL);
            err = -EINVAL;
        }
        if (!wl_check || err)
            continue;
        const u32 valid = bps - (u32)s->inval_cnt;
        if (valid != s->pln_valid[0] + s->pln_valid[1]) {
            PXM_ERR(dev->ctrl,
                    "WL-Fixup: Inconsistent per plane valid counts(seg=%u, segtype=%u, seg_val_cnt=%u, "
                    "p0_val_cnt=%u, p1_val_cnt=%u\n)",
                    s->sf_no, s->sf_seg_type, valid, s->pln_valid[0], s->pln_valid[1]);
            ssleep(1);
            BTU_ASSERT(valid == s->pln_valid[0] + s->pln_valid[1]);
        }
    }
    return err;
}

/* ---- The rebuild ----------------------------------------------------------- */

static int replay_mtlog(struct btu_device *dev, struct mt_map_buf_entry *buf)
{
    int rc;
    for (;;) {
        u32 n = 0;
        rc = btu_mtlog_read(dev, buf, dev->eb_size, &n);
        if (rc) {
            if (rc != -ENOENT)
                PXM_ERR(dev->ctrl, "Error reading MTLOG %d", rc);
            break;
        }
        rc = consume_next_set_of_mtlog_maps(dev, buf, n);
        if (rc)
            break;
    }
    PXM_INFO(dev->ctrl, "metalog scan done ret %d", rc);
    return rc;
}

int btu_trans_build_fmap(struct btu_device *dev, const struct ndm_zone_params *zp)
{
    const u64 bytes = dev->eb_size;
    auto *buf = (struct mt_map_buf_entry *)nemi_alloc_vmkp(bytes);
    if (!buf) {
        PXM_ERR(dev->ctrl, "Unable to allocate memory for reading META log");
        keep_dump_skip(dev);
        return -ENOMEM;
    }
    const u8 st = btu_trans_map_dump_read_state(dev);
    int rc = btu_rmap_read_log(dev, (void *)(uintptr_t)((st & (BUILD_DUMP_DATA_READ | BUILD_DUMP_SKIP)) ? 0 : 1));
    keep_dump_skip(dev);
    if (rc) {
        PXM_ERR(dev->ctrl, "SN %s: CRITICAL. Error reading reverse map %d", dev->serial, rc);
        nemi_free_vmkp(buf, bytes);
        return rc;
    }
    rc = scan_alt_locations(dev);
    if (!rc)
        rc = replay_mtlog(dev, buf);
    bool counted = false;
    if (rc == -ENOENT) {
        rc = 0;
        if (!(btu_trans_map_dump_read_state(dev) & BUILD_DUMP_SKIP)) {
            rc = update_inval_counts(dev, zp);
            counted = true;
        }
        if (!rc)
            rc = btu_rmap_cache_verify(dev);
    }
    if (!rc && qftl_data_gc_map_enabled(dev))
        rc = update_dataseg_target_flag(dev, counted);
    nemi_free_vmkp(buf, bytes);
    return rc;
}
