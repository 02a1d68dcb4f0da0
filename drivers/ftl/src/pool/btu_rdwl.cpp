/*
 * Counts reads per erase block and hands a block to add_wl_work once its count passes the
 * threshold of its pool. Init picks a table set by flash type and leaves the thresholds at their
 * maximum until btu_rdwl_update_thr looks one up by erase count. Counts can be seeded from segment
 * headers and folded back into them, and a register shows the table and the non-zero counts.
 * Counters and thresholds are accessed with relaxed atomics, without a lock.
 */
#include "ftl/src/pool/btu_rdwl.h"

#include "ftl/src/pool/btu_fseg.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/mem.h"
#include "kplat/seq.h"

int rdwl_disable = 0;

// Rows of a set run in rising erase count and share their borders. The all-zero rows that fill up
// the last set would match only an erase count of 0, which its first row already takes.
static const struct rdwl_thr_row rdwl_thr_map[4][RDWL_ROWS] = {
    {{0, 2000000, 1280000},
     {0, 2000000, 1280000},
     {0, 2000000, 1280000},
     {0, 2000000, 1280000},
     {0, 2000000, 1280000},
     {0, 2000000, 1280000},
     {0, 2000000, 1280000},
     {0, 2000000, 1280000}},
    {{0, 2000, 2560000},
     {2000, 3000, 2048000},
     {3000, 4000, 1433600},
     {4000, 5000, 768000},
     {5000, 6000, 409600},
     {6000, 7000, 204800},
     {7000, 8000, 102400},
     {8000, 2000000, 51200}},
    {{0, 2500, 1920000},
     {2500, 5000, 1280000},
     {5000, 7500, 512000},
     {7500, 10000, 256000},
     {10000, 12500, 102400},
     {12500, 15000, 51200},
     {15000, 200000, 51200},
     {200000, 4000000, 51200}},
    {{0, 1500, 1536000},
     {1500, 3000, 1536000},
     {3000, 4500, 1024000},
     {4500, 6000, 768000},
     {6000, 2000000, 256000},
     {0, 0, 0},
     {0, 0, 0},
     {0, 0, 0}},
};

static u32 rdwl_set_of(struct btu_device *dev, u32 flash_type)
{
    switch (flash_type) {
    case 1:
    case 3:
        return 0;
    case 2:
        return 1;
    case 4:
        return 2;
    case 5:
        return 3;
    default:
        PXM_ERR(dev->ctrl, "Got bad Flash Type %d", (int)flash_type);
        return 0;
    }
}

/* The first row of the set that holds ec, or null. */
static const struct rdwl_thr_row *rdwl_row(u32 set, u32 ec)
{
    // Both ends are inclusive and the first match wins: in set 1, ec 2000 gets 2560000 from the
    // first row and ec 2001 gets 2048000 from the second.
    for (const auto &r : rdwl_thr_map[set])
        if (r.low_ec <= ec && ec <= r.high_ec)
            return &r;
    return nullptr;
}

int btu_rdwl_init(struct btu_device *dev, const struct ndm_zone_params *zp)
{
    struct btu_rdwl *r = (struct btu_rdwl *)kzalloc(sizeof(*r), GFP_KERNEL);
    if (!r)
        return -ENOMEM;
    r->table_set = rdwl_set_of(dev, zp->flash_type);
    r->units = (u32)(dev->zone_size / dev->eb_size);
    r->pools = dev->num_dus;
    r->units_per_pool = r->units / r->pools;
    // The shift equals the division only for a power of two: 256 units per pool give 8. unit_pool
    // checks for that before using it.
    r->pool_shift = r->units_per_pool ? (u32)__builtin_ctz(r->units_per_pool) : 0xFFFFFFFFu;
    r->counts_size = 4ull * r->units;
    r->counts = (std::atomic<u32> *)vzalloc(r->counts_size);
    r->thresholds = (u32 *)kzalloc(sizeof(u32) * r->pools, GFP_KERNEL);
    int rc = r->counts && r->thresholds ? 0 : -ENOMEM;
    if (!rc) {
        // No u32 count can be greater than this value, so a pool queues nothing until
        // btu_rdwl_update_thr gives it a real threshold.
        for (u32 p = 0; p < r->pools; p++)
            r->thresholds[p] = 0xFFFFFFFFu;
        rc = init_reg_single2(0, &r->reg, "rdwl_stats", 0, VREG_READABLE | VREG_WRITABLE | VREG_MULTIPART,
                              dev->ctrl, dev);
    }
    // One exit serves a failure of either allocation or of the register, since vfree and kfree
    // accept null. dev->rdwl is not set on this path.
    if (rc) {
        vfree(r->counts);
        kfree(r->thresholds);
        kfree(r);
        return rc;
    }
    r->reg.item_count = r->units;
    r->reg.seq_show = show_rdwl_stats;
    r->reg.write = write_rdwl_stats;
    dev->rdwl = r;
    return 0;
}

void btu_rdwl_deinit(struct btu_device *dev)
{
    struct btu_rdwl *r = dev->rdwl;
    if (!r)
        return;
    // The register goes first because its show callback reads the counts that are freed below.
    cleanup_some_registers2(&r->reg, 1);
    kfree(r->thresholds);
    vfree(r->counts);
    kfree(r);
    dev->rdwl = nullptr;
}

/* Powers of two keep the shift; any other pool size would take readers
 * past the thresholds with it, so the pool is found by division. */
static u32 unit_pool(const struct btu_rdwl *r, u32 unit)
{
    return (r->units_per_pool & (r->units_per_pool - 1)) ? unit / r->units_per_pool : unit >> r->pool_shift;
}

void btu_rdwl_handle_read(struct btu_device *dev, u32 unit, int dbl)
{
    struct btu_rdwl *r = dev->rdwl;
    PXM_ASSERT(unit < r->units);
    // fetch_add returns the old value, so the step is added again to get the count including this
    // read; a dbl read weighs two.
    const u32 c = r->counts[unit].fetch_add(dbl ? 2 : 1, std::memory_order_relaxed) + (dbl ? 2 : 1);
    const u32 thr = __atomic_load_n(&r->thresholds[unit_pool(r, unit)], __ATOMIC_RELAXED);
    // The count restarts only when add_wl_work returns 0. Otherwise it stays above the threshold
    // and the next read of the unit tries again.
    if (c > thr && !add_wl_work(dev->bbh_ctx, unit, 1))
        r->counts[unit].store(0, std::memory_order_relaxed);
}

void btu_rdwl_update_thr(struct btu_device *dev, u32 pool, u32 ec)
{
    struct btu_rdwl *r = dev->rdwl;
    const struct rdwl_thr_row *row = rdwl_row(r->table_set, ec);
    // An erase count outside the table leaves the pool's previous threshold in force, whereas
    // btu_rdwl_get_thr reports 0 for it.
    if (row)
        __atomic_store_n(&r->thresholds[pool], row->thr, __ATOMIC_RELAXED);
}

u32 btu_rdwl_get_thr(struct btu_device *dev, const struct ndm_zone_params *zp, u32 ec)
{
    const struct rdwl_thr_row *row = rdwl_row(rdwl_set_of(dev, zp->flash_type), ec);
    return row ? row->thr : 0;
}

// Returns the highest count in the range, not the sum: counts 3, 9 and 4 give 9. An empty range
// gives 0.
u32 btu_rdwl_get_cnt(struct btu_device *dev, u32 first, u32 n)
{
    struct btu_rdwl *r = dev->rdwl;
    u32 m = 0;
    for (u32 u = first; u < first + n; u++) {
        PXM_ASSERT(u < r->units);
        const u32 c = r->counts[u].load(std::memory_order_relaxed);
        m = c > m ? c : m;
    }
    return m;
}

void btu_rdwl_set_cnt(struct btu_device *dev, u32 first, u32 n, u32 v)
{
    struct btu_rdwl *r = dev->rdwl;
    for (u32 u = first; u < first + n; u++) {
        PXM_ASSERT(u < r->units);
        r->counts[u].store(v, std::memory_order_relaxed);
    }
}

int show_rdwl_stats(struct seq_file *s, struct vreg *reg, s64 *pos)
{
    struct btu_device *dev = (struct btu_device *)reg->priv;
    struct btu_rdwl *r = dev->rdwl;
    if (rdwl_disable) {
        if (*pos == 0)
            seq_puts(s, "RDWL is disabled\n");
        *pos = -1;
        return 0;
    }
    // Position 0 prints the table and heading and then falls through to unit 0; each position
    // stands for one unit, and units with a zero count print nothing.
    if (*pos == 0) {
        seq_puts(s, "RDWL Threshold Table\n");
        seq_puts(s, "LOW_EC\tHIGH_EC\tRDWL_THR\n");
        for (const auto &row : rdwl_thr_map[r->table_set])
            seq_printf(s, "%6u\t%6u\t%6u\n", row.low_ec, row.high_ec, row.thr);
        seq_puts(s, "\nRDWL Unit#\tRDWL Count\n");
    }
    const u32 u = (u32)*pos;
    const u32 c = u < r->units ? r->counts[u].load(std::memory_order_relaxed) : 0;
    if (c)
        seq_printf(s, "%u\t%u\n", u, c);
    return 0;
}

/* Input is accepted and changes nothing. */
int write_rdwl_stats(struct vreg *r, u64 val, const char *buf, size_t len)
{
    return pxmdebug_seq_default_write(r, val, buf, len);
}

void btu_segh_rdwl_update_cnt(struct btu_device *dev)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    const u32 e = dev->seg_size / dev->eb_size;
    for (u32 s = 0; s < a->nsegs; s++)
        btu_rdwl_set_cnt(dev, s * e, e, fseg_seg(dev, s)->sf_rd_cnt);
    dev->segh.rd_refresh = 1;
}

void btu_segh_rdwl_refresh(struct btu_device *dev, struct btu_segh *seg)
{
    // Before seeding, the counts do not include what the header recorded, so copying them would
    // lose its stored value.
    if (!dev->segh.rd_refresh || !dev->rdwl)
        return;
    const u32 e = dev->seg_size / dev->eb_size;
    seg->sf_rd_cnt = btu_rdwl_get_cnt(dev, seg->sf_no * e, e);
}
