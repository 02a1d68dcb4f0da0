/* The instance's register files: parameters and state ("stats"), identity
 * and geometry with the error totals ("info"), bad erase blocks, the
 * pools' parameters, the DPP error counts and the word-line fix-up state.
 * Unlocked snapshots of counters the other layers keep. */
#define BTU_SRC "drivers/ftl/btu_init"

#include "ftl/src/core/btu_assert.h"
#include "ftl/src/core/btu_files.h"
#include "ftl/src/core/btu_params.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/super/ftl_sb.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/mem.h"
#include "kplat/random.h"
#include "kplat/seq.h"
#include "ndm/ndm_bb.h"

// Turns the device's counters and geometry into text through show handlers that read-only tools
// can print, and registers those handlers as files. A handler finds its data through the priv
// pointer given at registration, which is the device except for dpp_stats, where it is the counter
// array. The bb_list and du_params handlers run per item, with the position as index; the others
// print their whole file as one item. Five files share a heap record at dev->files and come and go
// together, while wlc_info keeps its record inside the device with its own init and deinit pair.
// For both, a non-null ctrl marks a registered record at teardown.
#define FILE_FLAGS 0x101

// Valid only for files registered with the device as priv; show_dpp_stats must not use it.
static struct btu_device *dev_of(struct vreg *r) { return (struct btu_device *)r->priv; }

// Returns 2, 1 or 0 for the 16, 8 or no data-attribute feature bit. The 16 bit is tested first, so
// it wins if both are set.
u32 btu_data_attr_type(const struct btu_device *dev)
{
    if (dev->feature_word & BTU_FEAT_DATTR16)
        return 2;
    return (dev->feature_word & BTU_FEAT_DATTR8) ? 1 : 0;
}

// Bytes lost to bad erase blocks, leaving out the ECC share. A fully bad block costs its whole
// non-ECC part A; a block with one bad column costs only the share of data blocks that a
// replacement write buffer cannot hold. With F=32, E=4, D=24, Dr=21 and an erase block of 16777216
// bytes, A is 14680064 and a one-column block costs 3/24 of it, 1835008.
u64 btu_bad_space_lost(struct btu_device *dev)
{
    const u64 F = dev->d.fb_per_wb, E = (u64)dev->ecc_rbs * dev->rb_size / dev->blk_size;
    const u64 D = dev->d.data_fb_per_wb, Dr = dev->d.bbr_fb_per_wb;
    // F and D are divisors below; while the geometry is not derived yet the loss reads as 0.
    if (!F || !D)
        return 0;
    const u64 A = (u64)dev->eb_size * (F - E) / F;
    // Dr is capped at D so that the unsigned subtraction cannot wrap; a replacement buffer holding
    // as much as a normal one costs nothing. The division comes before the multiplication by the
    // count, so rounding happens per block.
    return A * dev->full_bad_ebs.load() + A * (D - (Dr < D ? Dr : D)) / D * dev->one_col_ebs.load();
}

// Writes the counts on the current line with a trailing space and no newline; both callers end the
// line themselves.
static void print_wlc_counts(struct btu_device *dev, struct seq_file *s)
{
    for (u32 i = 0; i < BTU_WLC_TYPES; i++)
        seq_printf(s, "%u ", dev->wlc_recs_read[i].load());
}

// Classifies the segments in one pass over the records, then prints the totals beside the reserve
// limits from the superblock.
static int ftl_stats_show(struct seq_file *s, struct vreg *r, s64 *)
{
    struct btu_device *dev = dev_of(r);
    u32 nfree = 0, active = 0, meta = 0, map = 0, l1 = 0, passive = 0, dirty = 0, bad = 0;
    for (u32 i = 0; i < dev->total_segs; i++) {
        const u32 t = dev->segh.segs[i].sf_seg_type;
        // These five totals test single bits, so a type with several of them set counts in several
        // totals: 0x3 adds to both free and active. The passive, dirty and bad totals need the
        // exact type value, so the totals need not add up to total_segs.
        nfree += (t & 0x1) != 0;
        active += (t & 0x2) != 0;
        meta += (t & 0x8) != 0;
        map += (t & 0x10) != 0;
        l1 += (t & 0x80) != 0;
        passive += t == SEG_TYPE_PASSIVE;
        dirty += t == SEG_TYPE_DIRTY;
        bad += t == SEG_TYPE_BAD;
    }
    seq_printf(s,
               "                Device Name : %s\n                 Flash Size : %lld (%lld GB) \n"
               "               Logical Size : %lld (%lld GB) \n",
               dev->name, (long long)dev->zone_size, (long long)(dev->zone_size >> 30), (long long)dev->lsize,
               (long long)(dev->lsize >> 30));
    seq_printf(s,
               "                   FTL Time : %u\n         App Reserved Bytes : %u\n                   API Mode : "
               "%u\n             Data Attr Type : %u\n            FMAP Dump Flags : %d\n",
               btu_instance_time(dev), dev->app_rsvd, dev->api_mode, btu_data_attr_type(dev),
               (int)qftl_get_dump_flags(dev));
    seq_printf(s,
               "            FTL Sector Size : %u\n             FTL Block Size : %u\n         FTL App Block Size : "
               "%lld\n           Write Block Size : %u\n    ECC Size in Write Block : %u\n            Read Block "
               "Size : %u\n           Erase Block Size : %u (%u KB)\n               Segment Size : %u (%u MB)\n",
               dev->sec_size, dev->blk_size, (long long)dev->app_blk_size, dev->wb_size, dev->ecc_rbs * dev->rb_size,
               dev->rb_size, dev->eb_size, dev->eb_size >> 10, dev->seg_size, dev->seg_size >> 20);
    seq_printf(s,
               "             Total segments : %u \n    Active/Passive segments : %u %u\n    Free/Dirty/Bad segments "
               ": %u %u %u\n  META segments (total/max) : %u %u\n   MAP segments (total/max) : %u %u\n L1REC "
               "segments (total/max) : %u %u\nreserved segments(GC/SPARE) : %u %u\n   header reserved segments : "
               "%u\n     Device capability mask : %x\n          Generation number : %x\n",
               dev->total_segs, active, passive, nfree, dirty, bad, meta, dev->mtlog_rsrvd, map, dev->map_rsrvd, l1,
               dev->l1_rsrvd, dev->gc_rsrvd, dev->spare_rsrvd, dev->segh_rsrvd, (u32)dev->cap_mask, dev->gen_num);
    // Sampled once, so the mode letter and the decision to print a reason agree even if the device
    // turns read-only meanwhile.
    const bool ro = qftl_is_ro(dev);
    seq_printf(s, "                   FTL mode : R%c\n", ro ? 'O' : 'W');
    // The format adds no newline after the reason, so the line break has to come from the stored
    // text.
    if (ro)
        seq_printf(s, "             RO mode reason : %s", dev->ro_reason);
    seq_printf(s, "             Pages skipped  : %u\n", dev->pages_skipped.load());
    // The per-segment qc counters are summed only for a sparse map. Slots 1 to 5 follow the order
    // of the label printed below, and the read total is 64 bits wide because it adds up over all
    // segments.
    if (btu_trans_sparse(dev)) {
        u32 d = 0, rl = 0, rm = 0, rh = 0;
        u64 rd = 0;
        for (u32 i = 0; i < dev->total_segs; i++) {
            const struct btu_segh *g = &dev->segh.segs[i];
            d += g->qc[1];
            rl += g->qc[2];
            rm += g->qc[3];
            rh += g->qc[4];
            rd += g->qc[5];
        }
        seq_printf(s, "dirty/rec_l/rec_m/rec_h/read : %u %u %u %u %llu\n", d, rl, rm, rh, (unsigned long long)rd);
        // The two thresholds come from passive_thr and low_passive_thr of the device, not from
        // d.rec_thr_lo.
        seq_printf(s, "         rec_thr_hi/rec_thr_lo : %u %u\n", dev->passive_thr, dev->low_passive_thr);
    }
    seq_printf(s, "     WL Cache records read  : ");
    print_wlc_counts(dev, s);
    seq_printf(s, "\n");
    return 0;
}

// Groups the 16 bytes as 4-2-2-2-6. No newline is written; the caller's next format string begins
// with one.
static void print_uuid(struct seq_file *s, const u8 *u)
{
    seq_printf(s, "FTL Instance uuid = ");
    for (u32 i = 0; i < 4; i++)
        seq_printf(s, "%x", u[i]);
    seq_printf(s, "-%x%x", u[4], u[5]);
    seq_printf(s, "-%x%x", u[6], u[7]);
    seq_printf(s, "-%x%x-", u[8], u[9]);
    for (u32 i = 10; i < 16; i++)
        seq_printf(s, "%x", u[i]);
}

// Adds one status column over the kinds whose bit is set in the mask: 0x1F takes all five kinds,
// 0x7 only data, metadata log and segment header. The status must be below BTU_ERR_STATUSES, as it
// indexes the table unchecked.
static u32 err_sum(struct btu_device *dev, u32 status, u32 kinds)
{
    u32 n = 0;
    for (u32 k = 0; k < BTU_ERR_KINDS; k++)
        if (kinds & (1u << k))
            n += dev->err_stats[k][status].load();
    return n;
}

static int ftl_info_show(struct seq_file *s, struct vreg *r, s64 *)
{
    struct btu_device *dev = dev_of(r);
    print_uuid(s, dev->uuid);
    const u32 F = dev->d.fb_per_wb, R = dev->raid5, E = dev->ecc_rbs * dev->rb_size / dev->blk_size;
    // m is the number of parity units counted per R: one with the double-wide RAID-5+5 feature,
    // two without it.
    const u32 m = (dev->feature_word & BTU_FEAT_RAID55_DW) ? 1 : 2;
    const u64 U = dev->read_unit_size, b = dev->blk_size;
    // Blocks per write page for the RAID15 figures: m read units for each of the F - m*R remaining
    // blocks, rounded up to whole blocks, and at least m*R. With F=32, R=4, m=2, U=512 and b=4096
    // this gives 2*512*24/4096 = 6, which is then raised to 8. The comparison keeps the unsigned
    // subtraction from wrapping.
    u64 r15 = F > m * R ? (m * U * (F - m * R) + b - 1) / b : 0;
    if (r15 < m * R)
        r15 = m * R;
    seq_printf(s, "\nFTL Version = %u\nFTL MIN Version Base = %u\nFTL MIN Version Sparse = %u\n", FTL_SB_VERSION,
               FTL_SB_MIN_VERSION, FTL_SB_MIN_VERSION_SPARSE);
    seq_printf(s, "Flash Size = %llu\n", (unsigned long long)dev->zone_size);
    seq_printf(s, "Logical Size = %llu\n", (unsigned long long)dev->lsize);
    seq_printf(s, "App Reserved Bytes = %u\n", dev->app_rsvd);
    seq_printf(s, "Api mode = %u\n", dev->api_mode);
    seq_printf(s, "Data Attr Type = %u\n", btu_data_attr_type(dev));
    seq_printf(s, "FMAP Dump Flags : %d\n", (int)qftl_get_dump_flags(dev));
    seq_printf(s, "FTL Sector Size = %u\n", dev->sec_size);
    seq_printf(s, "FTL App Block Size = %llu\n", (unsigned long long)dev->app_blk_size);
    seq_printf(s, "FTL Data Raid5 enabled = %u\n", R);
    seq_printf(s, "FTL Data Raid55-DW enabled = %u\n", (dev->feature_word & BTU_FEAT_RAID55_DW) ? 1 : 0);
    seq_printf(s, "FTL DW unused fb = %u\n", dev->d.dw_unused_fb);
    seq_printf(s, "Segment Size = %u\n", dev->seg_size);
    seq_printf(s, "Erase Block Size = %u\n", dev->eb_size);
    seq_printf(s, "Write Page Size = %u\n", dev->wb_size);
    seq_printf(s, "FTL Block Size = %u\n", dev->blk_size);
    seq_printf(s, "# of FTL blocks per write page = %u\n", F);
    seq_printf(s, "  # of data blocks per write page = %u\n", F - R - E);
    seq_printf(s, "  # of RAID55 blocks per write page = %u\n", R);
    seq_printf(s, "  # of ECC blocks per write page = %u\n", E);
    seq_printf(s, "\n");
    // Second layout, with r15 in place of R. The test yields 0 instead of a wrapped number when
    // parity and ECC fill the page; F=32, r15=8, E=4 gives 20.
    seq_printf(s, "  # of data blocks per write page = %u\n", F > r15 + E ? (u32)(F - r15 - E) : 0);
    seq_printf(s, "  # of RAID15 blocks per write page = %u\n", (u32)r15);
    seq_printf(s, "  # of ECC blocks per write page = %u\n", E);
    const u64 seg = dev->seg_size;
    // The segment count is widened before the multiplication, since a 32-bit product would
    // overflow at 4 GiB.
    seq_printf(s, "META Data Storage Space = %llu\n",
               (unsigned long long)((u64)(dev->map_rsrvd + dev->mtlog_rsrvd + dev->l1_rsrvd + dev->segh_rsrvd) * seg));
    // The map and the reverse map exist only during part of the device's life, so a null pointer
    // reports 0 bytes rather than calling into the layer.
    seq_printf(s, "FMAP META Data DRAM usage = %llu\n", (unsigned long long)(dev->trans ? btu_fmap_mem_usage(dev) : 0));
    seq_printf(s, "RMAP META Data DRAM usage = %llu\n", (unsigned long long)(dev->mseg ? btu_rmap_mem_usage(dev) : 0));
    seq_printf(s, "GC Spare Reserved Space = %llu\n", (unsigned long long)((u64)dev->gc_rsrvd * seg));
    seq_printf(s, "Factory Bad Blocks Space = %llu\n", (unsigned long long)dev->factory_bb_bytes);

    // Recovered errors are the uncorrectable data errors less the unrecoverable ones, 10 and 3
    // giving 7. The two counters are loaded separately and may be out of step, so the difference
    // is held at 0.
    const u32 ue = dev->err_stats[0][6].load(), unrec = dev->data_unrecoverable.load();
    seq_printf(s, "Total correctible errors = %u\n", err_sum(dev, 1, 0x1F));
    seq_printf(s, "Total uncorrectable errors (RAID RECOVERED) = %u\n", ue > unrec ? ue - unrec : 0);
    seq_printf(s, "Total uncorrectable errors (UNRECOVERABLE) = %u\n", unrec);
    seq_printf(s, "Total flash erase errors = %u\n", dev->erase_fails + dev->sb_erase_errs);
    // Status 10 alone is enough: a failure at an alternate location also counts at the original
    // one, so adding 11 and 12 would count it again. Superblock write errors come from their own
    // counter, which is why kind 4 is not in the mask.
    seq_printf(s, "Total number of flash write errors = %u\n", err_sum(dev, 10, 0x7) + dev->sb_write_errs);
    // A zero zone size becomes 1 to keep the divisions below defined.
    const u64 size = dev->zone_size ? dev->zone_size : 1;
    // Both values are hundredths of a percent in integers, split by / 100 and % 100 when printed.
    // A loss of 12345 bytes in 1000000 gives 123, shown as 1.23%.
    const u64 lost = btu_bad_space_lost(dev) * 10000 / size, limit = dev->bb_min_limit * 10000 / size;
    seq_printf(s, "Fraction of flash reserved space marked as BAD = %llu.%02llu%%\n", (unsigned long long)(lost / 100),
               (unsigned long long)(lost % 100));
    seq_printf(s, "Fraction of flash reserved space limit for card to go into RO mode = %llu.%02llu%%\n",
               (unsigned long long)(limit / 100), (unsigned long long)(limit % 100));
    return 0;
}

// Called once per erase block, with the position as block number. A good block prints nothing, so
// the file lists only bad blocks and failed queries.
static int qftl_bb_list_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct btu_device *dev = dev_of(r);
    // Held in 64 bits so that the byte offset i * eb_size does not overflow on a large zone.
    const u64 i = (u64)*pos;
    struct ndm_bb_result res = {};
    const int rc = ndm_block_is_bad(dev->zone, (s64)(i * dev->eb_size), dev->eb_size, &res);
    /* A query that fails says nothing of the block; the list goes on. */
    if (rc < 0) {
        seq_printf(s, "%lld error %d\n", (long long)i, rc);
        return 0;
    }
    if (!rc)
        return 0;
    const u32 m = res.lane_mask;
    // Starts as unusable and is relaxed by the number of bad lanes. Fewer than two leave the block
    // usable; exactly two, with ncols equal to 4, are decided by btu_is_unusable_eb; the rest stay
    // 1. So mask 0x10 gives 0, 0x07 gives 1, and 0x03 is asked about when ncols is 4.
    u32 unusable = 1;
    if (__builtin_popcount(m) < 2)
        unusable = 0;
    else if (__builtin_popcount(m) == 2 && dev->ncols * 2 == 8)
        unusable = (u32)btu_is_unusable_eb((u16)m);
    seq_printf(s, "%lld %X %d\n", (long long)i, m, unusable);
    return 0;
}

static int ftl_duparams_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct btu_device *dev = dev_of(r);
    // The position is the DU number and indexes dev->du, so the item count given at registration,
    // num_dus, must not exceed BTU_MAX_POOLS.
    const u32 i = (u32)*pos;
    // The heading goes out with the first DU only, as the handler runs once per row.
    if (!i)
        seq_printf(s, "DU\tFLAG\tWRGRP\tRECONSTRUCT_COL_MASK\tDEGRADED_COL_MASK\tIS_FAST_DU\n");
    const struct ndm_du_params *p = &dev->du[i];
    /* The zone parameters name no fast pools: the column is 0. */
    seq_printf(s, "%d\t0x%x\t%d\t0x%x\t\t\t0x%x\t\t\t%d\n", (int)i, p->flags, (int)p->user_wrg_idx, p->recon_mask,
               p->missing_mask, 0);
    return 0;
}

// Indexed in step with dev->dpp_stats: seven relocation counters, then five for user reads. Each
// entry is used as a format string and must hold exactly one %llu. A new counter needs its label
// at the same index, because a missing one would be a null format.
static const char *const dpp_labels[BTU_DPP_STATS] = {
    "Relocation Read unrecoverable DPP Error        (ATTR Coll): %llu\n",
    "Relocation Read unrecoverable DPP Error (REG: Multi Slice): %llu\n",
    "Relocation Read unrecoverable DPP Error (BBR: Multi Slice): %llu\n",
    "Relocation Read unrecoverable DPP Error (USB: Multi Slice): %llu\n",
    "Relocation Read unrecoverable DPP Error   (FMAP Corrupted): %llu\n",
    "Relocation Read unrecoverable DPP Err  (FMAP Corrupted AC): %llu\n",
    "Relocation Read recoverable   DPP Error                   : %llu\n",
    "      User Read unrecoverable DPP Error        (ATTR Coll): %llu\n",
    "      User Read unrecoverable DPP Error (REG: Multi Slice): %llu\n",
    "      User Read unrecoverable DPP Error (BBR: Multi Slice): %llu\n",
    "      User Read unrecoverable DPP Error (USB: Multi Slice): %llu\n",
    "      User Read recoverable   DPP Error                   : %llu\n",
};

static int show_dpp_stats(struct seq_file *s, struct vreg *r, s64 *)
{
    // priv is the counter array itself here, matching what files_register passes for this file.
    const std::atomic<u64> *c = (const std::atomic<u64> *)r->priv;
    for (u32 i = 0; i < BTU_DPP_STATS; i++)
        seq_printf(s, dpp_labels[i], (unsigned long long)c[i].load());
    return 0;
}

static int ftl_wlc_info_show(struct seq_file *s, struct vreg *r, s64 *)
{
    struct btu_device *dev = dev_of(r);
    /* Until the fix-up record exists every target reads as none. */
    static const struct btu_wlfix_info none_info = {};
    static const struct btu_wlfix_target none_t[2][3] = {};
    const struct btu_wlfix_info *w = dev->wlfix ? dev->wlfix : &none_info;
    seq_printf(s, "\nInit-time EU-stabilization completed : %d\n\n", (int)w->stabilized);
    seq_printf(s, "EUC records read\n[DATA, USB, GC, MTLOG, L0, L1, SEGH, MTLOG-USB] : ");
    print_wlc_counts(dev, s);
    seq_printf(s, "\n\n");
    seq_printf(s, "SEGH EBs                             : %u %u\n", (u32)dev->wlfix_target[0],
               (u32)dev->wlfix_target[1]);
    seq_printf(s, "L1 segment                           : %u\n", w->l1_seg);
    seq_printf(s, "L0 segment                           : %u\n", w->l0_seg);
    seq_printf(s, "Metalog segment                      : %u\n\n", w->mtlog_seg);
    seq_printf(s, "Data segments                        :\n\n");
    for (u32 p = 0; p < dev->num_dus; p++)
        for (u32 pl = 0; pl < 2; pl++) {
            // Picks the three targets of one pool and plane, in the order data, GC, sector. The
            // table must have num_dus entries when it is present.
            const struct btu_wlfix_target *t = w->t ? w->t[p][pl] : none_t[pl];
            seq_printf(s, "DU %2u pln %u: D %u [%u],\tG %u [%u],\tU %u [%u]\n", p, pl, t[0].seg, t[0].seq, t[1].seg,
                       t[1].seq, t[2].seg, t[2].seq);
        }
    seq_printf(s, "\nDATA/GC WBs                          :\n\n");
    for (u32 p = 0; p < dev->num_dus; p++)
        for (u32 pl = 0; pl < 2; pl++)
            for (u32 k = 0; k < 2; k++) {
                // Only k = 0 (data) and 1 (GC) are walked, since write blocks are recorded for
                // those two and not for the sector target. The first four of the BTU_WLFIX_WBS
                // slots are shown.
                const struct btu_wlfix_target *t = w->t ? &w->t[p][pl][k] : &none_t[pl][k];
                seq_printf(s, "DU %2u pln %u: %s : %10u [%02x] %10u [%02x] %10u [%02x] %10u [%02x]\n", p, pl,
                           k ? "  GC" : "DATA", t->wb[0], t->colmask[0], t->wb[1], t->colmask[1], t->wb[2],
                           t->colmask[2], t->wb[3], t->colmask[3]);
            }
    seq_printf(s, "\n");
    return 0;
}

/* The full stage's five, in their order. */
static int files_register(struct btu_device *dev, struct btu_ftl_files *f)
{
    // Each later step runs only while rc is 0, so the first error is the one returned. Files
    // registered before it stay registered, and the caller has to undo them.
    int rc = btu_reg_file(dev, &f->stats, "stats", FILE_FLAGS, 1, ftl_stats_show, dev);
    // One item per erase block of the zone; the handler turns the item number back into an offset.
    if (!rc)
        rc = btu_reg_file(dev, &f->bb_list, "bb_list", FILE_FLAGS, (s64)(dev->zone_size / dev->eb_size),
                          qftl_bb_list_show, dev);
    if (!rc)
        rc = btu_reg_file(dev, &f->info, "info", FILE_FLAGS, 1, ftl_info_show, dev);
    if (!rc)
        rc = btu_reg_file(dev, &f->du_params, "du_params", FILE_FLAGS, dev->num_dus, ftl_duparams_show, dev);
    if (!rc)
        rc = btu_reg_file(dev, &f->dpp_stats, "dpp_stats", FILE_FLAGS, 1, show_dpp_stats, dev->dpp_stats);
    return rc;
}

// Undoes a full or a partial registration, in the reverse of the registration order. With no
// record it returns at once, so a repeated call does nothing.
void btu_ftl_files_deinit_full(struct btu_device *dev)
{
    struct btu_ftl_files *f = dev->files;
    if (!f)
        return;
    struct vreg *regs[] = {&f->dpp_stats, &f->du_params, &f->info, &f->bb_list, &f->stats};
    // A null ctrl means the file was never reached or failed to register. The records lie inside
    // f, so they must be unregistered before f is freed.
    for (struct vreg *r : regs)
        if (r->ctrl)
            cleanup_some_registers2(r, 1);
    kfree(f);
    dev->files = nullptr;
}

// Allocates the record if needed and registers the five files. On failure nothing is left behind:
// the files already registered are removed, the record is freed and dev->files is null again.
int btu_ftl_files_init_full(struct btu_device *dev)
{
    if (!dev->files) {
        // Zeroed memory matters here: the teardown relies on a null ctrl in records that
        // registration never got to.
        dev->files = (struct btu_ftl_files *)kzalloc(sizeof(*dev->files), GFP_KERNEL);
        if (!dev->files)
            return -ENOMEM;
    }
    const int rc = files_register(dev, dev->files);
    if (rc)
        btu_ftl_files_deinit_full(dev);
    return rc;
}

// Independent of the five files above: the record is part of the device, so nothing is allocated
// and the file can exist without dev->files.
int btu_wlc_info_init(struct btu_device *dev)
{
    return btu_reg_file(dev, &dev->wlc_reg, "wlc_info", FILE_FLAGS, 1, ftl_wlc_info_show, dev);
}

void btu_wlc_info_deinit(struct btu_device *dev)
{
    if (dev->wlc_reg.ctrl)
        cleanup_some_registers2(&dev->wlc_reg, 1);
    // Marks the record as unregistered, so another call skips the cleanup.
    dev->wlc_reg.ctrl = nullptr;
}

// Makes a random (version 4) UUID. The random fill must come first, as the two fixed fields are
// then written over it.
void btu_gen_uuid(struct btu_device *dev)
{
    get_random_bytes(dev->uuid, sizeof(dev->uuid));
    // The high four bits become the version, 4, and the low four stay random: 0xA7 turns into
    // 0x47.
    dev->uuid[6] = (u8)((dev->uuid[6] & 0x0F) | 0x40);
    // The top two bits become the variant, binary 10, and six stay random: 0xFF turns into 0xBF.
    dev->uuid[8] = (u8)((dev->uuid[8] & 0x3F) | 0x80);
}

// Logs dflags only when it is non-zero and default_severity is above 2; the message is passed
// without a device control, so it does not depend on a mounted instance.
void btu_init_dump_module_params(void)
{
    if (dflags && default_severity > 2)
        PXM_LOG(nullptr, 3, 'I', 0, "", "Module param %s set to 0x%llx\n", "dflags", (unsigned long long)dflags);
}
