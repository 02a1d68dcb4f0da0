/* "alloc_stats", "pools" and "wrwl_stats": the pools as the management
 * tools see them. Counters are read without locks; the used-tree walk of
 * "wrwl_stats" holds the pool lock. */
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/pool/btu_fseg.h"
#include "kplat/seq.h"

// Returns the first 64-bit word of a pool mask, pools 0 to 63; bits of higher pools do not appear
// in the head lines.
static u64 m64(const struct btu_device *dev, u32 which) { return dev->du_mask[which][0]; }

// Prints the device-wide lines and the column titles that go above the first pool's row. The pool
// totals are summed afresh on each call; segments that turned bad have already left them, as the
// erase path lowers total when it retires one.
static void alloc_head(struct seq_file *s, struct btu_device *dev)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    u32 total = 0, used = 0;
    for (u32 p = 0; p < a->npools; p++) {
        total += a->pools[p].total.load();
        used += a->pools[p].used;
    }
    seq_printf(s,
               "Total: %d Total used: %d Free: %d Passive count: %d USB passive: %d Bad: %d Passive threshold: %d\n"
               "Free BBR EBs: %d Free Bad EBs: %d Effective used: %d\n",
               (int)total, (int)used, (int)a->free.load(), (int)a->passive.load(), (int)a->usb_passive.load(),
               (int)a->bad.load(), (int)btu_gc_passive_threshold(dev), (int)a->free_bbr_ebs.load(),
               (int)a->free_bad_ebs.load(), (int)btu_gc_effective_used(dev));
    // Outstanding is the number of erase slots taken: with 8 slots and 5 free it shows 3. A slot
    // stays taken until the erase thread has worked through the completion, so the figure can
    // exceed In-flight.
    seq_printf(s, "Total Dirty: %d Outstanding: %d (Max: %d) Completed: %d In-flight: %d EE Pools: %d Erased: %d\n",
               (int)a->total_dirty, (int)(a->max_slots - a->free_slots), (int)a->max_slots, (int)a->comp_cnt.load(),
               (int)a->inflight.load(), (int)a->ee_pools, (int)a->erased);
    seq_printf(s,
               "INUSE: %llx RELDU_INUSE: %llx SAMPLED: %llx ERASE: %llx META: %llx  RMAPL0: %llx RMAPL1: %llx SEGH: "
               "0x%llx SB: 0x%llx WRWL: 0x%llx BLOCKED: 0x%llx MB: 0x%llx SKIPPED: 0x%llx\n",
               (unsigned long long)m64(dev, BTU_DUM_INUSE), (unsigned long long)m64(dev, BTU_DUM_RELDU_INUSE),
               (unsigned long long)m64(dev, BTU_DUM_SAMPLED), (unsigned long long)m64(dev, BTU_DUM_ERASE),
               (unsigned long long)m64(dev, BTU_DUM_META), (unsigned long long)m64(dev, BTU_DUM_RMAPL0),
               (unsigned long long)m64(dev, BTU_DUM_RMAPL1), (unsigned long long)m64(dev, BTU_DUM_SEGH),
               (unsigned long long)m64(dev, BTU_DUM_SB), (unsigned long long)m64(dev, BTU_DUM_WRWL),
               (unsigned long long)m64(dev, BTU_DUM_BLOCKED), (unsigned long long)m64(dev, BTU_DUM_MB),
               (unsigned long long)m64(dev, BTU_DUM_SKIPPED));
    /* The block allocation's reserve flags live with the active segments. */
    const struct btu_aseg *as = dev->aseg;
    // Zeros are shown while the device has no active-segment structure.
    seq_printf(s, "Reserve (RMAPL0, RMAPL1, WRWL): %d %d %d\n", as ? (int)__atomic_load_n(&as->rsv_rmapl0, __ATOMIC_RELAXED) : 0,
               as ? (int)as->rsv_rmapl1 : 0, as ? (int)as->rsv_wrwl : 0);
    seq_printf(s, "Forced SOS GC Trigger: %d\n", (int)a->forced_sos.load());
    seq_printf(s, "id\tfree\tdirty\tused\ttotal\tmissing\tMeta(Alloc/Free) Map\tbad\tMASK\tBlkd-Seg(V/D/U)\tUnblkd-Seg("
                  "D/U)\tSOS-trg\tType\n");
}

// Prints one row per call, with *pos as the pool number, and nothing past the last pool. It leaves
// *pos as it is, so moving on is the caller's part.
int show_alloc_stats(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct btu_device *dev = (struct btu_device *)r->priv;
    struct btu_seg_acct *a = fseg_acct(dev);
    const u32 i = (u32)*pos;
    if (i >= a->npools)
        return 0;
    if (!i)
        alloc_head(s, dev);
    const struct btu_pool *p = &a->pools[i];
    const u32 total = p->total.load();
    u32 bad = 0;
    // Visits each segment of the pool, last_seg included, so a row costs time in proportion to the
    // pool's size.
    for (u32 g = p->first_seg; g <= p->last_seg; g++)
        bad += fseg_seg(dev, g)->bad_eb_count;
    // The missing column is what no other count covers: a total of 100 with 60 used, 10 dirty and
    // 28 free gives 2. Segments under erase, or erased and waiting for their header, fall here,
    // since they have left the dirty count and are not yet in a free tree.
    seq_printf(s, "%02d\t%04u\t%04u\t%04u\t%04u\t%04u\t%04u/%04u\t%04u\t%04u\t0x%04x\t%04u/%04u/%04u\t%04u/%04u\t%5u\t",
               (int)i, p->free, p->dirty, p->used, total, total - p->used - p->dirty - p->free, p->meta_alloc,
               p->meta_freed, p->map, bad, p->all_bad_mask, p->blk_v, p->blk_d, p->blk_u, p->unblk_d, p->unblk_u,
               p->sos.load());
    const auto in = [&](u32 m) { return btu_m128_test(dev->du_mask[m], i); };
    seq_puts(s, in(BTU_DUM_META) ? "META  " : "ACTIVE");
    if (in(BTU_DUM_INUSE))
        seq_puts(s, " INUSE");
    if (in(BTU_DUM_BLOCKED))
        seq_puts(s, " BLOCKED");
    if (in(BTU_DUM_MB))
        seq_puts(s, p->unusable ? " UNUSABLE" : " BAD");
    const struct {
        u32 m;
        const char *w;
    } words[] = {{BTU_DUM_SEGH, " SEGH"},     {BTU_DUM_SB, " SB"},         {BTU_DUM_NS, " NS"},
                 {BTU_DUM_RMAPL0, " RMAP0"}, {BTU_DUM_RMAPL1, " RMAP1"}, {BTU_DUM_WRWL, " WRWL"}};
    for (const auto &w : words)
        if (in(w.m))
            seq_puts(s, w.w);
    seq_puts(s, in(BTU_DUM_ERASE) ? " ERASE\n" : "\n");
    return 0;
}

// Each pool takes five positions, one per tree: position 13 is pool 2 and index 3, BTU_TREE_D1.
// Here priv holds the accounting itself, not the device as in the other two views.
int show_pools(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct btu_seg_acct *a = (struct btu_seg_acct *)r->priv;
    const u32 pool = (u32)(*pos / 5), k = (u32)(*pos % 5);
    if (pool >= a->npools)
        return 0;
    // The two tables run in parallel, so a tree and its letter must keep the same index.
    static const u32 tree[5] = {BTU_TREE_F0, BTU_TREE_F1, BTU_TREE_D0, BTU_TREE_D1, BTU_TREE_U};
    static const char tag[5] = {'F', 'F', 'D', 'D', 'U'};
    struct btu_pool *p = &a->pools[pool];
    btu_wl_lock_pool(p);
    btu_wl_dump_tree(&p->t[tree[k]], s, pool, tag[k]);
    btu_wl_unlock_pool(p);
    return 0;
}

int show_wrwl(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct btu_device *dev = (struct btu_device *)r->priv;
    struct btu_seg_acct *a = fseg_acct(dev);
    const u32 i = (u32)*pos;
    if (i >= a->npools)
        return 0;
    if (!i) {
        seq_printf(s, "ec_window : %u seq_window : %u \n", a->ec_window, a->seq_window);
        seq_puts(s, "pool\talloc_seq\tmin_ec(seg:ec)\tmax_ec(seg:ec)\tlast_seg\twl (hit, miss)\n");
    }
    struct btu_pool *p = &a->pools[i];
    u32 mseg = 0, mec = 0;
    btu_wl_lock_pool(p);
    // The used tree is walked from its lowest erase count, so the first passive segment found is
    // the minimum; a pool without one shows 0:0.
    for (struct btu_segh *g = btu_wl_next_used_seg(p, nullptr); g; g = btu_wl_next_used_seg(p, g))
        if (g->sf_seg_type == SEG_TYPE_PASSIVE) {
            mseg = g->sf_no;
            mec = g->sf_erase_count;
            break;
        }
    btu_wl_unlock_pool(p);
    // mseg and mec are copies taken under the lock, so no segment is touched after it is dropped.
    seq_printf(s, "%u\t%u\t\t%6u:%u\t%6u:%u\t%u\t\t%u %u\n", i, p->alloc_seq, mseg, mec, p->max_ec_seg, p->max_ec,
               p->wl_last, p->wl_hits, p->wl_misses);
    return 0;
}

/* Input is accepted and changes nothing. */
int write_wrwl_stats(struct vreg *r, u64 val, const char *buf, size_t len)
{
    return pxmdebug_seq_default_write(r, val, buf, len);
}
