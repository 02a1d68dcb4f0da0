/* The forward map's entries: lock, lookup, change and the accounting every
 * change does, lbn bits, namespace map modes and segment references. */
#define BTU_SRC "drivers/ftl/btu_trans"
#include "ftl/src/core/btu_assert.h"
#include "ftl/src/map/btu_trans.h"
#include "diagnostic/pxmdebug.h"

// A bit position, not a count: a sequence has rolled once any bit from this one up is set, so with
// 30 the first such value is 1073741824.
u32 usb_l4_max_seq = 30;

// Guards the per-class arrays: a class outside the range is stored in the map but must not index
// attr_valid, qc or writes.
static inline bool counted(u32 cls) { return cls < FMAP_CLASSES; }
// An entry of 0 is unmapped, and values from FMAP_L4_FLAG up are not block numbers, so neither may
// be used to find a segment.
static inline bool is_pbn(u32 t) { return t && t < FMAP_L4_FLAG; }
static inline struct ns_map_mode *mode_of(struct btu_device *dev, u32 ns)
{
    BTU_ASSERT(ns < FMAP_NS_MODES);
    return &dev->trans->ns_mode[ns];
}
// The segment fields are plain integers, so concurrent updates have to go through an atomic_ref
// such as these.
#define SEG_INVAL(dev, pbn) std::atomic_ref<s32>(btu_seg_of_pbn(dev, pbn)->inval_cnt)
#define SEG_QC(dev, pbn, c) std::atomic_ref<u32>(btu_seg_of_pbn(dev, pbn)->qc[c])

// In the dense tree an lbn beyond qtree_max takes no lock, and the unlock repeats the same test so
// the two stay paired. In the sparse tree both pass the namespace's hash mode, which therefore
// must not change while the lock is held.
void btu_trans_lock_lbn(struct btu_device *dev, u32 ns, u64 lbn, void *)
{
    if (btu_trans_sparse(dev)) {
        qtree_sparse_lock(trans_sparse(dev), ns, lbn, mode_of(dev, ns)->hash);
        return;
    }
    if (lbn <= qtree_max(trans_dense(dev)))
        qtree_lock(trans_dense(dev), (u32)lbn);
}

void btu_trans_unlock_lbn(struct btu_device *dev, u32 ns, u64 lbn, void *)
{
    if (btu_trans_sparse(dev)) {
        qtree_sparse_unlock(trans_sparse(dev), ns, lbn, mode_of(dev, ns)->hash);
        return;
    }
    if (lbn <= qtree_max(trans_dense(dev)))
        qtree_unlock(trans_dense(dev), (u32)lbn);
}

// Returns the entry as stored, which may be an L4 handle rather than a block. The dense tree
// reports class 0 and leaves hit unwritten, so a caller wanting hit must preset it; the sparse
// tree ignores load_mode.
static void raw_lookup(struct btu_device *dev, u32 ns, u64 lbn, u32 *target, u32 *cls, u32 *dattr, u32 *hit,
                       u32 hit_flag, u32 load_mode, u8 *lbn_bit)
{
    if (btu_trans_sparse(dev)) {
        struct ns_map_mode *m = mode_of(dev, ns);
        qtree_sparse_lookup_unlocked(trans_sparse(dev), ns, lbn, target, cls, dattr, hit, hit_flag, m->hash,
                                     m->search, lbn_bit);
        if (lbn_bit)
            *lbn_bit = *lbn_bit ? 1 : 0;
        return;
    }
    qtree_lookup_unlocked(trans_dense(dev), (u32)lbn, target, dattr, load_mode);
    if (cls)
        *cls = 0;
    if (lbn_bit)
        *lbn_bit = (u8)btu_trans_is_lbn_bit_set(dev, ns, lbn);
}

// Does not follow an L4 handle: the caller sees the raw entry and must test it with fmap_is_l4.
void btu_trans_get_entry(struct btu_device *dev, u32 ns, u64 lbn, u32 *target, u32 *cls, u32 *dattr)
{
    u32 t;
    raw_lookup(dev, ns, lbn, &t, cls, dattr, nullptr, 0, QTREE_LOOKUP_UNLOCKED, nullptr);
    if (target)
        *target = t;
}

// Resolves an L4 entry: the handle goes to l4, the sector's counters to seq and ref, and target
// becomes its base block. An entry whose sector has orig_pbn 500 thus yields target 500, or target
// 0 if the sector has no base. For a plain entry the three extras read 0. Unlike them, target must
// not be null.
void btu_trans_read_map_pbn_lbn_bit(struct btu_device *dev, u32 ns, u64 lbn, u32 *target, u32 *seq, u32 *ref,
                                    u32 *l4, u32 *cls, u32 *dattr, u32 hit_flag, u32 load_mode, u8 *lbn_bit)
{
    if (seq)
        *seq = 0;
    if (ref)
        *ref = 0;
    if (l4)
        *l4 = 0;
    raw_lookup(dev, ns, lbn, target, cls, dattr, nullptr, hit_flag, load_mode, lbn_bit);
    if (!fmap_is_l4(*target))
        return;
    struct map_sector *m = trans_l4(dev, *target);
    if (seq)
        *seq = m->seq;
    if (ref)
        *ref = m->ref;
    if (l4)
        *l4 = *target;
    *target = m->orig_pbn;
}

void btu_trans_read_map_pbn(struct btu_device *dev, u32 ns, u64 lbn, u32 *target, u32 *seq, u32 *ref, u32 *l4,
                            u32 *cls, u32 *dattr, u32 hit_flag, u32 load_mode)
{
    btu_trans_read_map_pbn_lbn_bit(dev, ns, lbn, target, seq, ref, l4, cls, dattr, hit_flag, load_mode, nullptr);
}

// Holds the lbn lock across the lookup and the reading of the L4 sector, so the block, seq and ref
// belong to the same entry.
void btu_get_map(struct btu_device *dev, u32 ns, u64 lbn, u32 *target, u32 *seq, u32 *ref, u32 *l4, u32 *cls,
                 u32 *dattr)
{
    btu_trans_lock_lbn(dev, ns, lbn, nullptr);
    btu_trans_read_map_pbn(dev, ns, lbn, target, seq, ref, l4, cls, dattr, 0, QTREE_LOOKUP_LOCKED);
    btu_trans_unlock_lbn(dev, ns, lbn, nullptr);
}

void btu_get_map_stats(struct btu_device *dev, u32 ns, u64 lbn, u32 *pbn, u32 *seq, u32 *ref, u32 *l4, u32 *cls,
                       u32 *dattr, u32 *hit)
{
    // Preset because the dense lookup does not write a hit count; callers then get 0.
    u32 h = 0;
    btu_trans_lock_lbn(dev, ns, lbn, nullptr);
    if (seq)
        *seq = 0;
    if (ref)
        *ref = 0;
    if (l4)
        *l4 = 0;
    raw_lookup(dev, ns, lbn, pbn, cls, dattr, &h, 0, QTREE_LOOKUP_LOCKED, nullptr);
    if (fmap_is_l4(*pbn)) {
        struct map_sector *m = trans_l4(dev, *pbn);
        if (seq)
            *seq = m->seq;
        if (ref)
            *ref = m->ref;
        if (l4)
            *l4 = *pbn;
        *pbn = m->orig_pbn;
    }
    btu_trans_unlock_lbn(dev, ns, lbn, nullptr);
    if (hit)
        *hit = h;
}

static bool l4_rolled(u32 seq) { return (seq >> usb_l4_max_seq) != 0; }

// Runs under the lbn's lock, taken by the caller. It reads the old entry, stores the new one,
// retires a replaced L4 sector's counters and then does the accounting, in that order, so a failed
// store returns before any counter has moved. The old block or sector is not given back here; that
// is the job of btu_trans_invalidate_entry.
int btu_trans_write_map_pbn(struct btu_device *dev, u32 ns, u64 lbn, u32 target, u32 flags, u32 cls, u32 dattr,
                            u8 set_bit)
{
    struct btu_trans_ctx *c = dev->trans;
    struct ns_map_mode *m = mode_of(dev, ns);
    BTU_ASSERT(c->dump_state != FMAP_DUMP_STATE_DATA_DONE);

    u32 old = 0, oc = 0, base = 0;
    bool collision = false;
    // With exactly FMAP_UPD_NEW the lookup is skipped and the old entry is taken as unmapped, so
    // the accounting treats the store as a first mapping.
    if (flags != FMAP_UPD_NEW) {
        u8 bit = 0;
        raw_lookup(dev, ns, lbn, &old, &oc, nullptr, nullptr, 0, QTREE_LOOKUP_LOCKED, &bit);
        if (old == FMAP_UNLOADABLE) {
            /* Its node could not be read: nothing to account against, and a
             * store would hide what the dump holds for the other lbns. */
            btu_set_ro(dev, "forward map node %u of lbn %llu unreadable\n", (u32)(lbn >> QTREE_L0_SHIFT),
                       (unsigned long long)lbn);
            return -EIO;
        }
        // The lbn bit was already set before this store; it is counted below only once the store
        // has succeeded.
        collision = bit;
        base = old;
    }
    struct map_sector *l4 = fmap_is_l4(old) ? trans_l4(dev, old) : nullptr;
    /* The dense tree keeps no class: what it cannot give back is not counted. */
    const u32 nc = btu_trans_sparse(dev) ? (cls ? cls : oc) : 0;
    // A cls of 0 means keep the present class: over an old class 3, cls 0 stores 3 and cls 2
    // stores 2.
    if (btu_trans_sparse(dev)) {
        int rc = qtree_sparse_modify_unlocked(trans_sparse(dev), ns, lbn, target, nc, dattr, cls ? 1 : 0, m->hash,
                                              m->search, m->storage, set_bit);
        if (rc) {
            btu_set_ro(dev, "forward map out of nodes\n");
            return rc;
        }
    } else {
        qtree_modify(trans_dense(dev), (u32)lbn, target, dattr);
        if (set_bit)
            btu_trans_set_lbn_bit(dev, ns, lbn);
    }
    if (collision)
        dev->metalog_collisions.fetch_add(1);
    if (l4) {
        // When a rolled sector is replaced, the shared state is reset only if no other sector in
        // use has rolled too. The replaced one still carries its old seq during the scan, hence
        // the p != l4 test.
        if (l4_rolled(l4->seq)) {
            bool any = false;
            spin_lock(&c->l4_lock);
            for (struct map_sector *p = c->l4_used.head; p && !any; p = p->next)
                any = p != l4 && l4_rolled(p->seq);
            spin_unlock(&c->l4_lock);
            if (!any)
                dev->usb_max_seq_state.store(0);
        }
        // The base block must be picked up for the statistics below. Zeroing ref and seq meets the
        // assertion btu_trans_invalidate_entry makes before it frees the sector; orig_pbn stays
        // because that call still needs it.
        base = l4->orig_pbn;
        l4->ref = 0;
        l4->seq = 0;
    }
    // Without the flag the store and the sector reset above have taken effect, but no validity or
    // class counter moves.
    if (!(flags & FMAP_UPD_ACCOUNT))
        return 0;
    if (btu_trans_sparse(dev) && cls) {
        // The range's class counts move only on a real change, as trans_update_kr_stats asserts;
        // the write itself is counted even when the class stays the same.
        if (cls != oc)
            trans_update_kr_stats(dev, ns, lbn, old == 0, oc, cls);
        trans_count_kr_write(dev, ns, lbn, cls);
    }
    trans_update_pbn_stats(dev, ns, old, base, target, oc, nc);
    return 0;
}

// Takes back what trans_update_pbn_stats added for the old entry. The segment charged is that of
// the block, or of the base for an L4 entry; an L4 entry without a base was never charged to a
// segment.
static void drop_class(struct btu_device *dev, u32 ns, u32 o, u32 b, u32 oc)
{
    if (counted(oc))
        dev->attr_valid[oc].fetch_sub(1);
    btu_ns_attr_fb_dec(dev, ns, oc);
    if (!counted(oc))
        return;
    if (is_pbn(o))
        SEG_QC(dev, o, oc).fetch_sub(1);
    else if (fmap_is_l4(o) && b)
        SEG_QC(dev, b, oc).fetch_sub(1);
}

// Moves the counters from old entry o, with base b, to new entry n. For o = b = 100, n = 200, oc 1
// and nc 2, class 2 gains one in the segment of 200, class 1 loses one in that of 100, inval_cnt
// of 200's segment drops by one and valid_blks stays. The old block's inval_cnt is raised by
// btu_trans_invalidate_entry, not here.
void trans_update_pbn_stats(struct btu_device *dev, u32 ns, u32 o, u32 b, u32 n, u32 oc, u32 nc)
{
    BTU_ASSERT(fmap_is_l4(o) || o == b);
    if (n) {
        // An L4 entry with no base has no block whose segment could carry the class, so only the
        // device-wide count grows. With a base, the base's segment carries it.
        if (fmap_is_l4(n) && !b) {
            if (counted(nc))
                dev->attr_valid[nc].fetch_add(1);
        } else if (counted(nc)) {
            SEG_QC(dev, fmap_is_l4(n) ? b : n, nc).fetch_add(1);
            dev->attr_valid[nc].fetch_add(1);
        }
        btu_ns_attr_fb_inc(dev, ns, nc);
    } else if (!o) {
        return;
    }
    // A first mapping is the one case that adds a valid block. An L4 target leaves inval_cnt
    // alone, because the entry names no block of its own.
    if (!o) {
        if (is_pbn(n))
            SEG_INVAL(dev, n).fetch_sub(1);
        dev->valid_blks.fetch_add(1);
        btu_ns_valid_fb_inc(dev, ns);
        return;
    }
    drop_class(dev, ns, o, b, oc);
    // The same target means only the class changed, so touching inval_cnt would count the block as
    // mapped twice.
    if (n == o)
        return;
    if (n) {
        if (is_pbn(n))
            SEG_INVAL(dev, n).fetch_sub(1);
        return;
    }
    // Reached only when a mapped lbn becomes unmapped; an L4 entry must have a base block at this
    // point.
    BTU_ASSERT(b != 0);
    dev->valid_blks.fetch_sub(1);
}

void btu_trans_update_pbn_stats(struct btu_device *dev, u32 ns, u32 o, u32 b, u32 n, u32 oc, u32 nc)
{
    trans_update_pbn_stats(dev, ns, o, b, n, oc, nc);
}

// Callers must filter out an unchanged class. An lbn outside any key range is skipped, and
// old_was_0 suppresses the decrement, since an unmapped lbn was never counted under a class.
void trans_update_kr_stats(struct btu_device *dev, u32 ns, u64 lbn, u32 old_was_0, u32 oc, u32 nc)
{
    BTU_ASSERT(oc != nc);
    struct key_range *kr;
    if (key_range_lookup(btu_get_kr_handle_from_nsid(dev, ns), lbn, &kr))
        return;
    key_range_attr_inc(dev, ns, kr->attr, nc);
    if (!old_was_0)
        key_range_attr_dec(dev, ns, kr->attr, oc);
}

void trans_count_kr_write(struct btu_device *dev, u32 ns, u64 lbn, u32 cls)
{
    struct key_range *kr;
    if (!key_range_lookup(btu_get_kr_handle_from_nsid(dev, ns), lbn, &kr) && counted(cls))
        kr->writes[cls].fetch_add(1);
}

// Passes target as both old and new entry, so trans_update_pbn_stats moves the class counts and
// returns before the validity ones.
static void class_change(struct btu_device *dev, u32 ns, u64 lbn, u32 target, u32 oc, u32 nc)
{
    const u32 b = fmap_is_l4(target) ? trans_l4(dev, target)->orig_pbn : target;
    trans_update_kr_stats(dev, ns, lbn, 0, oc, nc);
    trans_update_pbn_stats(dev, ns, target, b, target, oc, nc);
}

// Changes the class alone: target and dattr are read first and stored back as they were. It takes
// no lbn lock itself, and the counters move only after the store succeeded.
void btu_trans_update_map_attr(struct btu_device *dev, u32 ns, u64 lbn, u32 cls)
{
    BTU_ASSERT(btu_trans_sparse(dev));
    u32 t, oc, d = 0;
    raw_lookup(dev, ns, lbn, &t, &oc, &d, nullptr, 0, 0, nullptr);
    BTU_ASSERT(!(btu_ns_qcache_enabled(dev, ns) && cls == 0));
    // An unchanged class is logged and dropped here, because class_change would run into the
    // assertion that the two differ.
    if (cls == oc) {
        PXM_ERR(dev->ctrl, "%s:%d %d:%ld->%d (%x) attr %d->%d\n", __func__, __LINE__, (int)ns, (long)lbn, (int)t,
                t, (int)oc, (int)cls);
        return;
    }
    struct ns_map_mode *m = mode_of(dev, ns);
    if (qtree_sparse_modify_unlocked(trans_sparse(dev), ns, lbn, t, cls, d, 0, m->hash, m->search, m->storage, 0)) {
        btu_set_ro(dev, "forward map out of nodes\n");
        return;
    }
    class_change(dev, ns, lbn, t, oc, cls);
}

// Counterpart of btu_trans_update_map_attr that adjusts only the counters: the map is neither read
// nor written, so target and both classes are taken as the caller gives them.
void btu_trans_update_attr_stats(struct btu_device *dev, u32 ns, u64 lbn, u32 target, u32 old_cls, u32 new_cls)
{
    BTU_ASSERT(btu_trans_sparse(dev));
    BTU_ASSERT(!(btu_ns_qcache_enabled(dev, ns) && new_cls == 0));
    const u32 b = fmap_is_l4(target) ? trans_l4(dev, target)->orig_pbn : target;
    // The base must be a block of the device: with 1 GiB of raw capacity and 4096-byte blocks the
    // highest one allowed is 262143.
    BTU_ASSERT(b <= dev->raw_cap / dev->blk_size - 1);
    if (old_cls == new_cls) {
        PXM_ERR(dev->ctrl, "%s:%d %d:%ld->%d (%x) attr %d->%d\n", __func__, __LINE__, (int)ns, (long)lbn,
                (int)target, target, (int)old_cls, (int)new_cls);
        return;
    }
    class_change(dev, ns, lbn, target, old_cls, new_cls);
}

// A segment can't have more invalid blocks than it holds; a higher count means some block was
// given back twice or never counted as mapped.
static void check_inval(struct btu_device *dev, u32 pbn)
{
    struct btu_segh *s = btu_seg_of_pbn(dev, pbn);
    const s32 v = std::atomic_ref<s32>(s->inval_cnt).load();
    if (v > (s32)dev->d.blks_per_seg) {
        PXM_ERR(dev->ctrl, "segment %d going beyond max inval %d > %d\n", (int)s->sf_no, (int)v,
                (int)dev->d.blks_per_seg);
        BTU_ASSERT(v <= (s32)dev->d.blks_per_seg);
    }
}

// Gives back what a replaced entry occupied, so it must follow the map change. A plain block adds
// one to its segment's inval_cnt. An L4 entry gives back each sector in use, then its base block,
// and finally the L4 sector itself.
void btu_trans_invalidate_entry(struct btu_device *dev, u32 t, u32 flags)
{
    if (!t)
        return;
    if (!fmap_is_l4(t)) {
        BTU_ASSERT(t != FMAP_UNLOADABLE);
        if (flags & FMAP_UPD_ACCOUNT)
            SEG_INVAL(dev, t).fetch_add(1);
        check_inval(dev, t);
        return;
    }
    struct btu_trans_ctx *c = dev->trans;
    struct map_sector *m = trans_l4(dev, t);
    // Holds because btu_trans_write_map_pbn zeroes both when it replaces the entry; a sector the
    // map still uses would trip it.
    BTU_ASSERT(m->seq == 0 && m->ref == 0);
    const u32 spsec = dev->d.secs_per_seg;
    for (u32 i = 0; i < c->l4_secs; i++) {
        // A slot of 0 is empty. Otherwise the segment is the sector number divided by the sectors
        // per segment: with 1000 of them, sector 2500 counts against segment 2. This happens
        // whatever the flags say; only the base depends on FMAP_UPD_ACCOUNT.
        const u64 psn = trans_l4_slot(dev, m, i);
        if (!psn)
            continue;
        std::atomic_ref<s32>(dev->segh.segs[psn / spsec].inval_cnt).fetch_add(1);
        trans_l4_set_slot(dev, m, i, 0, 0);
    }
    // Copied out because the sector is wiped and released before the final check needs the number.
    const u32 orig = m->orig_pbn;
    if (orig && (flags & FMAP_UPD_ACCOUNT))
        SEG_INVAL(dev, orig).fetch_add(1);
    m->orig_pbn = 0;
    m->lbn = 0;
    m->ns = 0xFFFFFFFFu;
    trans_l4_release(dev, m);
    if (orig)
        check_inval(dev, orig);
}

// May sleep, so it must not be called under a spinlock. The retry ends on any result but -EAGAIN,
// or when the instance turns read-only, in which case the reverse entry may stay unadded.
void btu_trans_delete_one_lbn(struct btu_device *dev, u32 ns, u64 lbn, u32 pbn, u32 flags)
{
    if (flags & FMAP_UPD_ACCOUNT)
        btu_trans_invalidate_entry(dev, pbn, flags);
    /* No free virtual node: collection was asked for; try again shortly. */
    while (btu_virt_rmap_add(dev, pbn, ns, lbn) == -EAGAIN && !qftl_is_ro(dev))
        msleep(1);
}

static bool in_dense(struct btu_device *dev, u64 lbn) { return lbn < dev->dense_cap / dev->blk_size; }
// The bitmap is split into pieces of 2^29 bits, 64 MiB each. For lbn 536870922, which is 2^29 +
// 10, that gives piece 1, byte 1 and mask 4. Callers must check in_dense first, as no bound is
// tested here.
static u8 *bit_byte(struct btu_device *dev, u64 lbn, u8 *mask)
{
    *mask = (u8)(1u << (lbn & 7));
    return dev->lbn_bitmap[lbn >> 29] + ((lbn & 0x1FFFFFFFull) >> 3);
}

// Dense maps only, since the sparse tree takes the bit along with the entry. An lbn past the dense
// capacity is ignored, and reads back as 0.
void btu_trans_set_lbn_bit(struct btu_device *dev, u32, u64 lbn)
{
    BTU_ASSERT(!btu_trans_sparse(dev));
    if (!in_dense(dev, lbn))
        return;
    u8 m;
    *bit_byte(dev, lbn, &m) |= m;
}

u32 btu_trans_is_lbn_bit_set(struct btu_device *dev, u32 ns, u64 lbn)
{
    if (btu_trans_sparse(dev)) {
        u32 t;
        u8 bit = 0;
        raw_lookup(dev, ns, lbn, &t, nullptr, nullptr, nullptr, 0, 0, &bit);
        return bit ? 1 : 0;
    }
    if (!in_dense(dev, lbn))
        return 0;
    u8 m;
    return (*bit_byte(dev, lbn, &m) & m) ? 1 : 0;
}

// Clears the bit only while the lbn still refers to pbn, directly or as the base of its L4 sector,
// so a newer write's bit survives.
void btu_trans_test_and_unset_lbn_bit(struct btu_device *dev, u32 ns, u64 lbn, u32 pbn)
{
    if (btu_trans_sparse(dev)) {
        struct ns_map_mode *m = mode_of(dev, ns);
        u32 v = 0;
        u8 bit = 0;
        // The second call, with its last argument 1, is made only when the first returned nonzero,
        // the bit was set and the value handed back is an L4 sector based on pbn.
        if (qtree_sparse_unset_lbn_bit(trans_sparse(dev), ns, lbn, pbn, &v, m->hash, m->search, &bit, 0) &&
            bit && fmap_is_l4(v) && trans_l4(dev, v)->orig_pbn == pbn)
            qtree_sparse_unset_lbn_bit(trans_sparse(dev), ns, lbn, pbn, &v, m->hash, m->search, &bit, 1);
        return;
    }
    if (!in_dense(dev, lbn) || !btu_trans_is_lbn_bit_set(dev, ns, lbn))
        return;
    /* Its caller need not hold the lbn lock: an absent node is not loaded. */
    u32 t;
    qtree_lookup_unlocked(trans_dense(dev), (u32)lbn, &t, nullptr, QTREE_LOOKUP_NOLOAD);
    // An L4 entry counts as a match through its base: a sector with orig_pbn 500 matches pbn 500
    // although the stored value differs.
    if (t != pbn && !(fmap_is_l4(t) && trans_l4(dev, t)->orig_pbn == pbn))
        return;
    u8 mk;
    *bit_byte(dev, lbn, &mk) &= (u8)~mk;
}

// A valid dense namespace gets mode 2 throughout, and a sparse one or one being deleted gets 1. A
// namespace that is neither valid nor in deletion keeps what it had.
void btu_trans_set_ns_attr(struct btu_device *dev, u32 ns)
{
    BTU_ASSERT(ns >= 1 && ns <= 1024);
    struct ns_map_mode *m = mode_of(dev, ns);
    if (btu_ns_valid(dev, ns) && !btu_ns_sparse_enabled(dev, ns) && !btu_ns_in_delete(dev, ns))
        *m = {2, 2, 2};
    else if (btu_ns_valid(dev, ns) || btu_ns_in_delete(dev, ns))
        *m = {1, 1, 1};
}

void btu_trans_set_ns_in_delete(struct btu_device *dev, u32 ns)
{
    BTU_ASSERT(ns >= 1 && ns <= 1024);
    struct ns_map_mode *m = mode_of(dev, ns);
    if (m->storage != 2)
        return;
    // Both modes are switched before the conversion starts, so lookups and stores that run during
    // it already pass the new ones. The hash mode is left as it was, and a repeated call returns
    // above because storage is no longer 2.
    m->search = 3;
    m->storage = 1;
    if (btu_trans_sparse(dev))
        qtree_sparse_convert_dense_to_sparse(trans_sparse(dev), ns);
}

// The dense tree has no buckets, so the lbn itself serves as the id.
u32 btu_trans_get_bucket_id(struct btu_device *dev, u32 ns, u64 lbn)
{
    if (btu_trans_sparse(dev))
        return qtree_sparse_get_bucket_id(trans_sparse(dev), ns, lbn, mode_of(dev, ns)->hash);
    return (u32)lbn;
}

// Takes n read references, or refuses with -EAGAIN when a passive segment has nothing valid left.
// Full means blocks for SEG_TYPE_PASSIVE and sectors for SEG_TYPE_USB_PASSIVE: with 1024 blocks
// per segment, 1023 invalid still admits a reader and 1024 does not. Other segment types are never
// refused.
int btu_get_seg_reference(struct btu_device *dev, u32 pbn, u32 n)
{
    struct btu_segh *s = btu_seg_of_pbn(dev, pbn);
    const u32 type = seg_type_kind(s->sf_seg_type);
    const s32 inval = std::atomic_ref<s32>(s->inval_cnt).load();
    if ((type == SEG_TYPE_PASSIVE && inval == (s32)dev->d.blks_per_seg) ||
        (type == SEG_TYPE_USB_PASSIVE && inval == (s32)dev->d.secs_per_seg))
        return -EAGAIN;
    std::atomic_ref<u32>(s->rd_cnt).fetch_add(n);
    return 0;
}

int btu_put_seg_reference(struct btu_device *dev, u32 pbn, u32 n)
{
    struct btu_segh *s = btu_seg_of_pbn(dev, pbn);
    // fetch_sub returns the value before the change, so n is taken off once more to get the new
    // one. Dropping 3 from a count of 2 wraps and reads as -1 once signed; that is logged, and the
    // call still returns 0.
    const s32 v = (s32)(std::atomic_ref<u32>(s->rd_cnt).fetch_sub(n) - n);
    if (v < 0)
        PXM_ERR(dev->ctrl, "Segment Read count is negative: rd_cnt %d, count %d", (int)v, (int)n);
    return 0;
}

u32 btu_read_seg_reference(struct btu_device *dev, u32 pbn)
{
    return std::atomic_ref<u32>(btu_seg_of_pbn(dev, pbn)->rd_cnt).load();
}

// Counted apart from rd_cnt and, unlike btu_get_seg_reference, without a refusal, so it succeeds
// on a fully invalid segment too.
void btu_get_seg_bb_reference(struct btu_device *dev, u32 pbn, u32 n)
{
    std::atomic_ref<u32>(btu_seg_of_pbn(dev, pbn)->bb_ref).fetch_add(n);
}

void btu_put_seg_bb_reference(struct btu_device *dev, u32 pbn, u32 n)
{
    std::atomic_ref<u32>(btu_seg_of_pbn(dev, pbn)->bb_ref).fetch_sub(n);
}

u32 btu_read_seg_bb_reference(struct btu_device *dev, u32 pbn)
{
    return std::atomic_ref<u32>(btu_seg_of_pbn(dev, pbn)->bb_ref).load();
}

// Sparse tree only. The walk starts at bucket 0 holding none, and these fields must be set before
// the tree's own init sees them. Each walk ends with btu_trans_lbn_iterator_fini.
void btu_trans_lbn_iterator_init(struct btu_device *dev, struct qtree_sparse_iter *it, u32 locked, void *)
{
    it->bucket = 0;
    it->held = QTS_NO_BUCKET;
    it->node = nullptr;
    it->slot = 0;
    it->locked = locked;
    qtree_sparse_iterator_init(trans_sparse(dev), it);
}

int btu_trans_lbn_next_range_operation(struct btu_device *dev, struct qtree_sparse_iter *it,
                                       const struct qtree_sparse_filter *filter, qtree_sparse_range_fn fn,
                                       void *ctx, const struct qtree_sparse_op *op)
{
    return qtree_sparse_next_range_operation(trans_sparse(dev), it, filter, fn, ctx, op);
}

void btu_trans_lbn_iterator_fini(struct btu_device *dev, struct qtree_sparse_iter *it)
{
    qtree_sparse_iterator_fini(trans_sparse(dev), it);
}

// Once this is FMAP_DUMP_STATE_DATA_DONE, btu_trans_write_map_pbn asserts on any further change;
// qftl_deinit_write puts it back to 0.
void btu_trans_map_dump_set_state(struct btu_device *dev, u8 state) { dev->trans->dump_state = state; }
u8 btu_trans_map_dump_read_state(struct btu_device *dev) { return dev->trans->dump_state; }

u64 btu_fmap_mem_usage(struct btu_device *dev)
{
    return btu_trans_sparse(dev) ? qtree_sparse_mem_usage(trans_sparse(dev)) : qtree_mem_usage(trans_dense(dev));
}

// From here down the node calls go straight to the dense tree without testing the mode, so callers
// must rule out a sparse map first, as qftl_map_dump does.
u32 btu_trans_map_start(struct btu_device *dev) { return qtree_map_start(trans_dense(dev)); }
u32 btu_trans_map_end(struct btu_device *dev) { return qtree_map_end(trans_dense(dev)); }
int btu_trans_add_data_node(struct btu_device *dev, u32 index, const u32 *values, const u32 *attrs)
{
    return qtree_add_data_node(trans_dense(dev), index, values, attrs);
}
int btu_trans_add_map_node(struct btu_device *dev, u32 index, const u32 *values, const u32 *attrs)
{
    return qtree_add_map_node(trans_dense(dev), index, values, attrs);
}
void btu_trans_get_data_node(struct btu_device *dev, u32 index, u32 **values, u32 **attrs)
{
    qtree_get_data_node(trans_dense(dev), index, values, attrs);
}
void btu_trans_get_map_node(struct btu_device *dev, u32 index, u32 **values, u32 **attrs)
{
    qtree_get_map_node(trans_dense(dev), index, values, attrs);
}
u32 btu_trans_get_l2_map_key_start_allign(struct btu_device *dev)
{
    return qtree_get_l2_map_key_start_allign(trans_dense(dev));
}
