/* Map sectors: the pool of records that map an lbn sector by sector, their
 * lists, the sequence numbers with their roll-over, and GC's selection. */
#define BTU_SRC "drivers/ftl/btu_trans"
#include "ftl/src/core/btu_assert.h"
#include "ftl/src/alloc/btu_layout.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/map/btu_trans.h"
#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"

// The sector slots begin right behind the record's header.
static u8 *slot_base(struct map_sector *m) { return (u8 *)(m + 1); }

// Zero means that the sector has not been written since the record was set up, so its data is
// still in orig_pbn.
u64 trans_l4_slot(struct btu_device *dev, struct map_sector *m, u32 i)
{
    if (dev->trans->l4_loc_width == 8)
        return ((u64 *)slot_base(m))[i];
    return ((u32 *)slot_base(m))[i];
}

// Attributes lie behind the whole slot array: with 4-byte locations and 8 sectors, 32 bytes after
// slot_base.
static u8 *dattr_base(struct btu_device *dev, struct map_sector *m)
{
    return slot_base(m) + (u64)dev->trans->l4_loc_width * dev->trans->l4_secs;
}

u32 trans_l4_dattr(struct btu_device *dev, struct map_sector *m, u32 i)
{
    switch (dev->trans->l4_dattr_width) {
    case 1:
        return dattr_base(dev, m)[i];
    case 2:
        return ((u16 *)dattr_base(dev, m))[i];
    }
    return 0;
}

// Values are cut to the widths pool_init chose. The location width covers the device's highest
// psn, so no psn in range loses bits.
void trans_l4_set_slot(struct btu_device *dev, struct map_sector *m, u32 i, u64 psn, u32 dattr)
{
    if (dev->trans->l4_loc_width == 8)
        ((u64 *)slot_base(m))[i] = psn;
    else
        ((u32 *)slot_base(m))[i] = (u32)psn;
    if (dev->trans->l4_dattr_width == 1)
        dattr_base(dev, m)[i] = (u8)dattr;
    else if (dev->trans->l4_dattr_width == 2)
        ((u16 *)dattr_base(dev, m))[i] = (u16)dattr;
}

// Overwrites both links, so the record must already be off its former list. The lists have no
// locking of their own; the code here changes them under l4_lock.
void trans_l4_list_add_tail(struct l4_list *l, struct map_sector *m)
{
    m->next = nullptr;
    m->prev = l->tail;
    if (l->tail)
        l->tail->next = m;
    else
        l->head = m;
    l->tail = m;
}

// The list passed must be the one the record is on. A record with two null links would otherwise
// set the head and tail of a foreign list to null and lose its members.
void trans_l4_list_del(struct l4_list *l, struct map_sector *m)
{
    if (m->prev)
        m->prev->next = m->next;
    else
        l->head = m->next;
    if (m->next)
        m->next->prev = m->prev;
    else
        l->tail = m->prev;
    m->next = m->prev = nullptr;
}

enum { L4_FREE, L4_USED, L4_GC };
// The record's index is its byte offset divided by the record size: offset 240 with 80-byte
// records is index 3. The byte found there has to change together with the list, under l4_lock.
static u8 &where(struct btu_trans_ctx *c, struct map_sector *m)
{
    return c->l4_where[((u8 *)m - c->l4_array) / c->l4_size];
}

/* Back to the free list from wherever GC or the writer left it. */
void trans_l4_release(struct btu_device *dev, struct map_sector *m)
{
    struct btu_trans_ctx *c = dev->trans;
    spin_lock(&c->l4_lock);
    // The state byte picks the list to unlink from and the counter to lower. Anything but L4_GC is
    // taken as used, so a record that is already free must not be passed in.
    if (where(c, m) == L4_GC) {
        trans_l4_list_del(&c->l4_gc, m);
        c->gclist--;
    } else {
        trans_l4_list_del(&c->l4_used, m);
        c->ulist--;
    }
    where(c, m) = L4_FREE;
    // Freed records join at the tail while trans_l4_take_free takes the head, so the one freed
    // longest ago is reused first.
    trans_l4_list_add_tail(&c->l4_free, m);
    c->flist++;
    c->l4_inuse.fetch_sub(1);
    c->l4_stats.free++;
    spin_unlock(&c->l4_lock);
}

// Never-used records are handed out before freed ones: with a pool of 4 the first call returns
// index 3 and leaves l4_fresh at 3. Null means that both sources are empty. The caller holds
// l4_lock and does the used list, state byte and counters itself.
struct map_sector *trans_l4_take_free(struct btu_trans_ctx *c)
{
    if (c->l4_fresh) {
        c->l4_fresh--;
        return (struct map_sector *)(c->l4_array + (u64)c->l4_fresh * c->l4_size);
    }
    struct map_sector *m = c->l4_free.head;
    if (m)
        trans_l4_list_del(&c->l4_free, m);
    return m;
}

// A pbn of 0 stands for unmapped and has no segment to ask, so it counts as 0.
static u32 seg_ec(struct btu_device *dev, u32 pbn) { return pbn ? btu_seg_of_pbn(dev, pbn)->sf_erase_count : 0; }

// First half of a sector write: finds or makes the lbn's map sector and takes a reference on it.
// The returned orig_pbn and erase count go back in as p and q to btu_trans_write_map_sector, or to
// btu_trans_map_sector_drop_ref if the write is given up. ref and seq change outside l4_lock, so
// writers of one lbn must be serialised by the caller.
int btu_trans_init_map_sector(struct btu_device *dev, u32 ns, u64 lbn, u32 cls, u32 *orig_pbn, u32 *seq, u32 *ec,
                              u32 *is_new, u8 skip_rollover)
{
    struct btu_trans_ctx *c = dev->trans;
    const bool sparse = btu_trans_sparse(dev);
    const bool qc = sparse && btu_ns_qcache_enabled(dev, ns);
    struct ns_map_mode *mm = &c->ns_mode[ns];
    u32 t = 0, oc = 0, d = 0xFF00FF00u;

    if (sparse)
        qtree_sparse_lookup_unlocked(trans_sparse(dev), ns, lbn, &t, &oc, &d, nullptr, 0, mm->hash, mm->search,
                                     nullptr);
    else
        qtree_lookup_unlocked(trans_dense(dev), (u32)lbn, &t, &d, QTREE_LOOKUP_LOCKED);
    if (qc) {
        BTU_ASSERT(cls != 0);
        if (oc == 1 && cls != 1)
            PXM_ERR(dev->ctrl, "<1> %s:%d %d:%ld->%d unexpected attrbute situation %d->%d\n", __func__, __LINE__,
                    (int)ns, (long)lbn, (int)t, (int)oc, (int)cls);
        // An unmapped lbn of a qcache namespace gets no map sector. The call returns 0 with seq
        // 0xFFFF and orig_pbn 0, and no reference is taken.
        if (!t) {
            *orig_pbn = 0;
            *is_new = 0;
            *seq = 0xFFFF;
            *ec = 0;
            return 0;
        }
    }
    struct map_sector *m;
    u32 nt = t, base;
    if (fmap_is_l4(t)) {
        m = trans_l4(dev, t);
        base = m->orig_pbn;
        // The entry keeps its map sector and has just its class replaced, which is why the old
        // value t is stored again.
        if (qc && oc != cls) {
            if (!base) {
                PXM_ERR(dev->ctrl, "<1> %s:%d %d:%lld->%d unexpected orig pbn situation %d->%d\n", __func__,
                        __LINE__, (int)ns, (long long)lbn, (int)t, (int)oc, (int)cls);
                *is_new = 0;
                *seq = 0xFFFF;
                *ec = 0;
                *orig_pbn = 0;
                return 0;
            }
            if (qtree_sparse_modify_unlocked(trans_sparse(dev), ns, lbn, t, cls, d, 0, mm->hash, mm->search,
                                             mm->storage, 0)) {
                btu_set_ro(dev, "forward map out of nodes\n");
                return -ENOMEM;
            }
        }
        *is_new = 0;
        // usb_l4_max_seq is a shift, not a limit: if it were 10, seq 1023 would pass and 1024
        // would hit. The write goes on regardless; GC is pushed to retire the record, as a new one
        // starts again at seq 0.
        if (!skip_rollover && (m->seq >> usb_l4_max_seq)) {
            u32 z = 0;
            dev->usb_max_seq_state.compare_exchange_strong(z, 1);
            dev->usb_max_seq_hits.fetch_add(1);
            PXM_INFO(dev->ctrl, "USB max seq hit for ns %u lbn %llu seq %u", ns, (unsigned long long)lbn, m->seq);
            force_usb_gc(dev);
        }
    } else {
        // The value found becomes orig_pbn, the place unwritten sectors are read from, so a marker
        // for a node that failed to load must not get in.
        BTU_ASSERT(t != FMAP_UNLOADABLE);
        base = t;
        *is_new = 1;
        spin_lock(&c->l4_lock);
        m = trans_l4_take_free(c);
        if (!m) {
            /* Host sector writes can empty the pool: let GC give records
             * back and have the writer try again. */
            spin_unlock(&c->l4_lock);
            // Nothing has been changed at this point, so the writer can simply repeat the call
            // after -EAGAIN.
            force_usb_gc(dev);
            return -EAGAIN;
        }
        trans_l4_list_add_tail(&c->l4_used, m);
        where(c, m) = L4_USED;
        c->flist--;
        c->ulist++;
        c->l4_inuse.fetch_add(1);
        c->l4_stats.alloc++;
        spin_unlock(&c->l4_lock);
        nt = btu_l4_value(dev, m);
        // In sparse mode the tree may run out of nodes, and the record then has to go back. For a
        // dense tree rc stays 0 and the entry is written further down by qtree_modify.
        int rc = sparse ? qtree_sparse_modify_unlocked(trans_sparse(dev), ns, lbn, nt, cls, d, 1, mm->hash,
                                                       mm->search, mm->storage, 0)
                        : 0;
        if (rc) {
            spin_lock(&c->l4_lock);
            trans_l4_list_del(&c->l4_used, m);
            where(c, m) = L4_FREE;
            // If no other fresh record was taken since, l4_fresh still equals this index and is
            // just raised again: index 3 taken from 4 leaves 3, and goes back to 4. Had another
            // writer taken index 2 meanwhile, record 3 would go to the head of the free list
            // instead.
            if (m == (struct map_sector *)(c->l4_array + (u64)c->l4_fresh * c->l4_size)) {
                c->l4_fresh++;
            } else {
                m->prev = nullptr;
                m->next = c->l4_free.head;
                if (m->next)
                    m->next->prev = m;
                else
                    c->l4_free.tail = m;
                c->l4_free.head = m;
            }
            c->flist++;
            c->ulist--;
            c->l4_inuse.fetch_sub(1);
            c->l4_stats.alloc--;
            spin_unlock(&c->l4_lock);
            btu_set_ro(dev, "forward map out of nodes\n");
            return rc;
        }
        // Asked for on reaching the start mark, well before the pool is empty, and not until the
        // write side is up.
        if (dev->write_side_up && c->l4_inuse.load() >= c->l4_gc_start)
            gc_enque_rq(dev, 1, 0, 0, 2);
        m->ns = ns;
        m->lbn = lbn;
        // Seq 0 with no reference makes btu_trans_get_l4nodes pass the record over until the first
        // write has raised it.
        m->seq = 0;
        m->ref = 0;
        m->orig_pbn = base;
        // A reused record still holds the psns of its former lbn. Cleared slots send reads to
        // orig_pbn.
        memset(m + 1, 0, c->l4_size - FMAP_L4_HDR);
        if (!sparse)
            qtree_modify(trans_dense(dev), (u32)lbn, nt, d);
    }
    if (qc) {
        if (cls != oc)
            trans_update_kr_stats(dev, ns, lbn, t == 0, oc, cls);
        trans_count_kr_write(dev, ns, lbn, cls);
    }
    /* Count the class the entry now holds: an existing map sector keeps its
     * class unless its qcache namespace stored the new one above. */
    const u32 nc = !sparse ? 0 : (fmap_is_l4(t) && !qc) ? oc : cls;
    trans_update_pbn_stats(dev, ns, t, base, nt, oc, nc);
    // A set top bit in ref means that it was lowered below zero, as 0 - 1 gives 0xFFFFFFFF; that
    // is fatal. In seq it is merely logged.
    if ((m->seq | m->ref) & 0x80000000u) {
        PXM_ERR(dev->ctrl, "<1>seqno %d %x %d %x\n", (int)m->seq, m->seq, (int)m->ref, m->ref);
        BTU_ASSERT(!(m->ref & 0x80000000u));
    }
    // The reference keeps GC from selecting the record until the write has finished or been
    // dropped.
    m->ref++;
    m->seq++;
    *seq = m->seq;
    *orig_pbn = base;
    *ec = seg_ec(dev, base);
    return 0;
}

/* The lbn's map sector when it still is the one a write began on. */
static struct map_sector *same_l4(struct btu_device *dev, u32 t, u32 p, u32 q)
{
    if (!fmap_is_l4(t))
        return nullptr;
    struct map_sector *m = trans_l4(dev, t);
    // An equal pbn is not enough, since its segment may have been erased and refilled in between.
    // If p was taken at erase count 7 and the segment now shows 8, the record does not match.
    // Without an original pbn there is no count to compare.
    if (m->orig_pbn != p || (p && seg_ec(dev, p) != q))
        return nullptr;
    return m;
}

// Second half of a sector write: puts psn x in slot i and gives back the reference. Returns 1,
// with map and counts untouched, when the lbn no longer has the map sector the write began on.
int btu_trans_write_map_sector(struct btu_device *dev, u32 ns, u64 lbn, u32 p, u32 cls, u32 dattr, u32 q,
                               u32 i, u64 x, u8 *lbn_bit)
{
    struct btu_trans_ctx *c = dev->trans;
    BTU_ASSERT(x <= dev->raw_cap / dev->sec_size - 1 && i < c->l4_secs);
    u32 t, oc = 0;
    u8 bit = 0;
    if (btu_trans_sparse(dev)) {
        struct ns_map_mode *mm = &c->ns_mode[ns];
        qtree_sparse_lookup_unlocked(trans_sparse(dev), ns, lbn, &t, &oc, nullptr, nullptr, 0, mm->hash,
                                     mm->search, &bit);
    } else {
        qtree_lookup_unlocked(trans_dense(dev), (u32)lbn, &t, nullptr, QTREE_LOOKUP_LOCKED);
        bit = (u8)btu_trans_is_lbn_bit_set(dev, ns, lbn);
    }
    if (lbn_bit)
        *lbn_bit = bit;
    struct map_sector *m = same_l4(dev, t, p, q);
    if (!m)
        return 1;
    const u32 spsec = dev->d.secs_per_seg;
    const u64 prev = trans_l4_slot(dev, m, i);
    // The replaced sector turns invalid in its segment and the new one valid. With 1024 sectors
    // per segment, prev 5000 raises the count of segment 4 and x 10300 lowers that of segment 10.
    // An empty slot has no old sector to count. Writers of different lbns can meet on one segment,
    // hence the atomics.
    if (prev)
        std::atomic_ref<s32>(dev->segh.segs[prev / spsec].inval_cnt).fetch_add(1);
    std::atomic_ref<s32>(dev->segh.segs[x / spsec].inval_cnt).fetch_sub(1);
    trans_l4_set_slot(dev, m, i, x, dattr);
    if (btu_trans_sparse(dev) && oc == 1 && cls != 1) {
        PXM_ERR(dev->ctrl, "%s:%d %s on (%d,%ld,%d)->%d l4 %d; seq %d ref %d attr old/new %d %d\n", __func__,
                __LINE__, "invalid insert", (int)ns, (long)lbn, (int)i, (int)p, (int)t, (int)m->seq, (int)m->ref, 1,
                (int)cls);
        BTU_ASSERT(!"invalid insert");
    }
    BTU_ASSERT(m->ref != 0);
    // Together with the step in btu_trans_init_map_sector a finished write raises seq by 2.
    m->seq++;
    m->ref--;
    return 0;
}

// Ends a write that will not be completed. Slots and seq stay as they are, and a map sector that
// has been replaced meanwhile is left alone.
void btu_trans_map_sector_drop_ref(struct btu_device *dev, u32 ns, u64 lbn, u32 p, u32 q)
{
    u32 t;
    btu_trans_get_entry(dev, ns, lbn, &t, nullptr, nullptr);
    struct map_sector *m = same_l4(dev, t, p, q);
    if (!m)
        return;
    BTU_ASSERT(m->ref != 0);
    m->ref--;
}

// Moves up to n idle records from the used list to the GC list and returns how many, or -ENOENT
// for none. The three arrays need room for n entries. Records leave the GC list through
// trans_l4_release or btu_trans_add_back_to_ulist.
int btu_trans_get_l4nodes(struct btu_device *dev, u32 *values, u32 *nss, u64 *lbns, int n, u32 force)
{
    struct btu_trans_ctx *c = dev->trans;
    int got = 0;
    spin_lock(&c->l4_lock);
    const u32 inuse = c->l4_inuse.load();
    // Unforced, the in-use count must exceed both n and the stop mark: with a stop mark of 65536
    // and n = 64, 65536 in use gives -ENOENT and 65537 goes ahead.
    if ((!force && (inuse <= (u32)(n > 0 ? n : 0) || inuse <= c->l4_gc_stop)) || n <= 0 || !inuse ||
        !c->l4_used.head) {
        spin_unlock(&c->l4_lock);
        return -ENOENT;
    }
    // Passed-over records return to the tail, so the list may never run empty; the bound on k ends
    // the walk when all of them are busy.
    for (u32 k = 0; got < n && k < inuse && c->l4_used.head; k++) {
        struct map_sector *m = c->l4_used.head;
        trans_l4_list_del(&c->l4_used, m);
        if (m->ref || !m->seq) {
            trans_l4_list_add_tail(&c->l4_used, m);
            if (m->ref)
                c->l4_stats.gc_fail_ref++;
            if (!m->seq)
                c->l4_stats.gc_fail_seq++;
            continue;
        }
        trans_l4_list_add_tail(&c->l4_gc, m);
        where(c, m) = L4_GC;
        c->ulist--;
        c->gclist++;
        c->l4_stats.gc++;
        values[got] = btu_l4_value(dev, m);
        nss[got] = m->ns;
        lbns[got] = m->lbn;
        got++;
    }
    spin_unlock(&c->l4_lock);
    return got ? got : -ENOENT;
}

void btu_trans_add_back_to_ulist(struct btu_device *dev, u32 value)
{
    struct btu_trans_ctx *c = dev->trans;
    struct map_sector *m = trans_l4(dev, value);
    spin_lock(&c->l4_lock);
    // State is checked again under the lock: a record released meanwhile is on another list, and
    // unlinking it from the GC list would damage both. Such calls are counted in abu_seq.
    if (m->seq && where(c, m) == L4_GC) {
        trans_l4_list_del(&c->l4_gc, m);
        trans_l4_list_add_tail(&c->l4_used, m);
        where(c, m) = L4_USED;
        c->gclist--;
        c->ulist++;
        c->l4_stats.abu++;
    } else {
        c->l4_stats.abu_seq++;
    }
    spin_unlock(&c->l4_lock);
}

// Records on the GC list are included, since the count falls on release and not on selection.
u32 btu_trans_inuse_l4_count(struct btu_device *dev) { return dev->trans->l4_inuse.load(); }

// Sleeps between polls and has no time limit, so it must be called where sleeping is allowed and
// GC can make progress.
void btu_trans_wait_for_l4_seq_rollover(struct btu_device *dev, u32 ns, u64 lbn)
{
    for (;;) {
        u32 t, seq = 0;
        btu_get_map(dev, ns, lbn, &t, &seq, nullptr, nullptr, nullptr, nullptr);
        if (!(seq >> usb_l4_max_seq))
            return;
        force_usb_gc(dev);
        msleep(10);
    }
}

int btu_trans_read_map_sector(struct btu_device *dev, u32 ns, u64 lbn, u32 i, u64 *psn, u32 *cls, u32 *dattr,
                              u32 *in_l4)
{
    u32 t = 0;
    *psn = 0;
    if (btu_trans_sparse(dev)) {
        struct ns_map_mode *mm = &dev->trans->ns_mode[ns];
        qtree_sparse_lookup_unlocked(trans_sparse(dev), ns, lbn, &t, cls, dattr, nullptr, 0, mm->hash, mm->search,
                                     nullptr);
    } else {
        qtree_lookup_unlocked(trans_dense(dev), (u32)lbn, &t, dattr, QTREE_LOOKUP_LOCKED);
        if (cls)
            *cls = 0;
    }
    if (fmap_is_l4(t)) {
        struct map_sector *m = trans_l4(dev, t);
        *psn = trans_l4_slot(dev, m, i);
        // A sector with its own slot also has its own attribute, which replaces the one looked up
        // for the whole lbn.
        if (*psn && dattr)
            *dattr = trans_l4_dattr(dev, m, i);
        t = m->orig_pbn;
    }
    *in_l4 = *psn != 0;
    /* An unmapped lbn, or a map node that could not be loaded, has no
     * sector to read: the caller gets psn 0. */
    if (*psn || !t || t == FMAP_UNLOADABLE)
        return 0;
    struct layout_offsets d, p;
    u32 pf = 0;
    btu_layout_get_object(dev, t)->get_offsets(dev, t, &d, &p, &pf);
    // The object's data may lie in several pieces, so the byte position is carried from piece to
    // piece. With 512-byte sectors, i = 5 is byte 2560; if the first piece holds 2048 bytes, 512
    // remain and count from offset[1]. The shift needs sec_size to be a power of two.
    const u32 shift = (u32)__builtin_ctz(dev->sec_size);
    u64 pos = (u64)i << shift;
    u32 k = 0;
    while (pos >= d.len[k]) {
        pos -= d.len[k];
        k++;
        BTU_ASSERT(k < 3 && k < d.count);
    }
    *psn = (d.offset[k] + pos) >> shift;
    return 0;
}

void btu_trans_get_orig_pbn(struct btu_device *dev, u32 target, u32 *pbn)
{
    *pbn = fmap_is_l4(target) ? trans_l4(dev, target)->orig_pbn : target;
}

// Returns 1 if the sector is still read from the original block, which is also the case for an
// entry without a map sector.
u32 btu_trans_is_sector_from_orig_pbn(struct btu_device *dev, u32 ns, u64 lbn, u32 sector)
{
    u32 t;
    btu_trans_get_entry(dev, ns, lbn, &t, nullptr, nullptr);
    if (!fmap_is_l4(t))
        return 1;
    return trans_l4_slot(dev, trans_l4(dev, t), sector) == 0;
}

int btu_trans_get_valid_psn(struct btu_device *dev, u32 target, u64 *psn, u32 sector)
{
    if (!fmap_is_l4(target))
        return -EINVAL;
    struct map_sector *m = trans_l4(dev, target);
    // An empty slot falls back to the sector's place in the original block: orig_pbn 10 with 8
    // sectors per block and sector 3 gives psn 83.
    const u64 v = trans_l4_slot(dev, m, sector);
    *psn = v ? v : (u64)m->orig_pbn * dev->trans->l4_secs + sector;
    return 0;
}

// One u32 for each sector of each pool record. Without a pool the size is 0 and the result null,
// so null means a failed allocation just when *size is not 0.
u32 *alloc_seq_arr(struct btu_device *dev, u64 *size)
{
    *size = (u64)dev->trans->l4_total * dev->trans->l4_secs * sizeof(u32);
    return *size ? (u32 *)nemi_alloc_vmkp(*size) : nullptr;
}

/* Mount time: no lbn lock is held, so a lookup may load unlocked. */
static struct map_sector *mount_l4(struct btu_device *dev, u32 t)
{
    BTU_ASSERT(fmap_is_l4(t) && !dev->write_side_up);
    return trans_l4(dev, t);
}

void btu_trans_read_sect_seq(struct btu_device *dev, u64 lbn, u32 *arr, u32 sector, u32 *seq)
{
    u32 t;
    qtree_lookup_unlocked(trans_dense(dev), (u32)lbn, &t, nullptr, QTREE_LOOKUP_UNLOCKED);
    // Called for its assertions alone: the index below has no meaning unless t names a map sector.
    // Record 3 with 8 sectors and sector 5 uses arr[29].
    mount_l4(dev, t);
    *seq = arr[(u64)fmap_l4_index(t) * dev->trans->l4_secs + sector];
}

void btu_init_update_sect_seq(struct btu_device *dev, u64 lbn, u32 *arr, u32 seq, u32 sector)
{
    u32 t;
    qtree_lookup_unlocked(trans_dense(dev), (u32)lbn, &t, nullptr, QTREE_LOOKUP_UNLOCKED);
    mount_l4(dev, t);
    arr[(u64)fmap_l4_index(t) * dev->trans->l4_secs + sector] = seq;
}

// Unlike the two per-sector helpers above, this sets the seq of the record itself and looks the
// lbn up through btu_trans_get_entry, not straight in the dense tree.
void btu_init_map_seq(struct btu_device *dev, u32 ns, u64 lbn, u32 seq)
{
    u32 t;
    btu_trans_get_entry(dev, ns, lbn, &t, nullptr, nullptr);
    mount_l4(dev, t)->seq = seq;
}
