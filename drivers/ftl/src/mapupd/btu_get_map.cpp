/* The read paths' lookups: the entry, the read counting for read-disturb
 * levelling, and the read references that keep the segment from being
 * collected under the read. */
#include "diagnostic/pxmdebug.h"
#include "ftl/src/core/btu_ns.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/pool/btu_rdwl.h"
#include "ftl/src/seg/btu_segh.h"

void (*qftl_get_map_retry_hook)(struct btu_device *dev, u32 ns, u64 lbn);

static void count_read(struct btu_device *dev, u32 pbn)
{
    struct btu_segh *s = btu_seg_of_pbn(dev, pbn);
    __atomic_add_fetch(&s->sf_rd_cnt, 1, __ATOMIC_RELAXED);
    /* What GC weighs a segment's read heat by against the device's. */
    __atomic_add_fetch(&s->qc[SEGH_QC_READ], 1, __ATOMIC_RELAXED);
    dev->read_count.fetch_add(1, std::memory_order_relaxed);
    if (!rdwl_disable && dev->rdwl)
        btu_rdwl_handle_read(dev, pbn / dev->d.blks_per_eb,
                             (__atomic_load_n(&s->aflag, __ATOMIC_RELAXED) >> 1) & 1);
}

int qftl_btu_get_map(struct btu_device *dev, u32 ns, u64 lbn, u32 want_class, u32 *cls, u32 *pbn, u32 *sector_seq,
                     u32 *sector_refs, u32 refs, u32 *dattr)
{
    if (btu_trans_sparse(dev)) {
        struct kr_table *t = btu_get_kr_handle_from_nsid(dev, ns);
        struct key_range *kr = nullptr;
        if (t && t->count && key_range_lookup(t, lbn, &kr))
            return -ENOENT;
    }
    for (;;) {
        u32 p = 0, seq = 0, ref = 0, l4 = 0, c = 0, a = 0;
        btu_get_map(dev, ns, lbn, &p, &seq, &ref, &l4, &c, &a);
        *cls = c;
        if (dattr)
            *dattr = a;
        *sector_seq = seq;
        if (sector_refs)
            *sector_refs = ref;
        *pbn = 0;
        if (p == FMAP_UNLOADABLE) {
            *sector_seq = 0;
            return -EIO;
        }
        if (want_class && c != want_class) {
            *sector_seq = 0;
            return 0;
        }
        /* A map sector's sectors are referenced one by one as each is
         * read (qftl_read_map_sector), never through its original block. */
        if (!p || l4) {
            *pbn = p;
            return 0;
        }
        *pbn = p;
        /* Before the map is built (and while the map dump reads its nodes
         * back) nothing is counted or referenced: those reads give no
         * references back. */
        if (!dev->fmap_read_state)
            return 0;
        count_read(dev, p);
        if (!refs)
            return 0;
        const int rc = btu_get_seg_reference(dev, p, refs);
        if (rc != -EAGAIN)
            return rc;
        /* Collected between the lookup and the reference: the entry has
         * moved, so look again. */
        if (qftl_get_map_retry_hook)
            qftl_get_map_retry_hook(dev, ns, lbn);
    }
}

/* The caller holds the lbn lock, so the sector found is still the lbn's
 * when its reference is taken. */
int qftl_read_map_sector(struct btu_device *dev, u32 ns, u64 lbn, u32 index, u64 *sector_addr, u32 want_class,
                         u32 *cls, u32 *sector_dattr, u32 *in_sector)
{
    for (;;) {
        u32 c = 0;
        *sector_addr = 0;
        btu_trans_read_map_sector(dev, ns, lbn, index, sector_addr, &c, sector_dattr, in_sector);
        if (!*sector_addr || (want_class && want_class != c)) {
            *sector_addr = 0;
            *in_sector = 0;
            return 0;
        }
        *cls = c;
        const u32 blk = (u32)(*sector_addr * dev->sec_size / dev->blk_size);
        if (!rdwl_disable && dev->rdwl)
            btu_rdwl_handle_read(dev, blk / dev->d.blks_per_eb, 0);
        const int rc = btu_get_seg_reference(dev, blk, 1);
        if (rc != -EAGAIN)
            return rc;
    }
}

u32 qftl_btu_lbn_collison(struct btu_device *dev, u32 ns, u64 lbn)
{
    btu_trans_lock_lbn(dev, ns, lbn, nullptr);
    const u32 bit = btu_trans_is_lbn_bit_set(dev, ns, lbn) ? 1 : 0;
    btu_trans_unlock_lbn(dev, ns, lbn, nullptr);
    return bit;
}

void qftl_btu_put_map(struct btu_device *dev, u32 pbn, u32 n) { btu_put_seg_reference(dev, pbn, n); }
