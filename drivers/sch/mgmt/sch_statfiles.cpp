/* The scheduler's register files: the card-wide statistics and one
 * instance per MSCB of the per-MSCB ones. Every file is debugging output;
 * a write resets what the file shows, on every MSCB of the card. */
#include "sch/mgmt/sch_statfiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sch/comp/comp.h"
#include "diagnostic/pxmdebug.h"
#include "sch/svc/diags.h"
#include "kplat/mem.h"
#include "kplat/seq.h"
#include "port/src/module/port_api.h"
#include "ndm/sch_dev_state.h"
#include "ndm/sch_issue.h"
#include "sch/issue/sch_rules.h"
#include "sch/core/sch_stats.h"
#include "ndm/sch_tables.h"

// Shift that dump_tpool uses to turn a pool's first mtag into the value of its <st> column. Each
// mtag spans 1 << 3 = 8 of those values, so a first mtag of 0x20 prints as 100 in that column and
// as 020 in the next.
#define MTAG_TAG_SHIFT 3

/* Labels are cut to their buffers on purpose. */
#pragma GCC diagnostic ignored "-Wformat-truncation"

static struct sch_dev_state *sds_of(struct vreg *r) { return static_cast<struct sch_dev_state *>(r->priv); }
static unsigned long long ull(u64 v) { return (unsigned long long)v; }
// Counters are read relaxed: each value is whole, but two counters read one after the other need
// not belong to the same moment. Rows that compare a pair can therefore differ briefly while
// traffic runs.
static u64 ld(const std::atomic<u64> &a) { return a.load(std::memory_order_relaxed); }

/* Label cut to its buffer, then printed with the line's own width. */
#define LABEL(buf, ...) snprintf(buf, sizeof(buf), __VA_ARGS__)

// Maps a file's instance number to an MSCB. The sign is tested before the cast, since a negative
// pos would otherwise turn into a huge unsigned number. The slot itself may also be null, so
// callers treat null as "print nothing for this instance" whichever way it came about.
static struct mscb_sch *mscb_at(struct sch_dev_state *sds, s64 pos)
{
    return pos >= 0 && (u64)pos < sds->num_mscbs ? sds->mscbs[pos] : nullptr;
}

// A missing zone reads as 0, so in a label it can't be told from the zone whose phys_idx is 0.
static u32 zone_no(struct ndm_zone *z) { return z ? (u32)z->phys_idx : 0; }
// Number of the MSCB's first DU, used in labels of things that belong to the whole MSCB. Falls
// back to 0 when the MSCB, its DU list or the first slot is empty.
static u32 first_du(struct mscb_sch *ic)
{
    return ic->mscb && ic->mscb->ndus && ic->mscb->dus[0] ? ic->mscb->dus[0]->du_no : 0;
}

/* ---- "sch_stats" ---- */

static int sch_stats_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    (void)pos;
    struct sch_dev_state *sds = sds_of(r);
    struct sch_card_stats *cs = sds->cstats;
    // Holds 38 characters and the terminator. The line format pads to 39, so the colons stay in
    // one column even for a label that was cut.
    char l[39];
    // Bounded twice: by the controllers present and by the size of the statistics arrays.
    // Controllers past SCH_MAX_STAT_CTRLS get no rows.
    for (u32 c = 0; c < sds->num_ctrls && c < SCH_MAX_STAT_CTRLS; c++) {
        for (u32 k = 0; k < SCH_STAT_KINDS; k++) {
            LABEL(l, "ctrlr%d %s bytes done", (int)c, msc_req_stats_opstr[k]);
            seq_printf(s, "%-39s : %llu\n", l, ull(mp_ctr_grp_get_val(&cs->bytes_done[c], k)));
        }
        LABEL(l, "ctrlr%d FAILED_HIGH_PRIORITY_REQ", (int)c);
        seq_printf(s, "%-39s : %llu\n", l, ull(mp_ctr_get_val(&cs->failed_hp[c])));
    }
    static const char *const ev[] = {"RDQEvent Bit", "ERQEvent Bit", "WRQEvent Bit", "Force Issue Event Bit"};
    // Runs parallel to ev[]: entry i here is the index into sds->ev.b for the label at entry i
    // there. Add or reorder entries in both arrays together, and keep the loop bound of 4 in step.
    static const u32 evi[] = {SCH_EV_MSCB_ISSUE, SCH_EV_MSCB_ERASE, SCH_EV_WRGRP_ISSUE, SCH_EV_FORCE_ISSUE};
    for (u32 i = 0; i < 4; i++)
        seq_printf(s, "%-39s : %d\n", ev[i], (int)__atomic_load_n(&sds->ev.b[evi[i]], __ATOMIC_RELAXED));
    seq_printf(s, "%-39s : %d\n", "Force Issue Pending Flag", (int)sds->force_issue_pending.load());
    seq_printf(s, "%-39s : %d \n", "Per Node submitters in flight", (int)sds->submitters.load());
    seq_printf(s, "%-39s : %s\n", "Direct DMA", sds->dma_copy ? "enabled" : "disabled");
    // The 100 is only text for the label. The value printed under it is the stored cycle count as
    // it stands, not divided by the iterations.
    LABEL(l, "Direct DMA Calib ts(for %d iters)", 100);
    seq_printf(s, "%-39s : %llu\n", l, ull(sds->dma_calib_cycles));
    seq_printf(s, "%-39s : %ld\n", "DMA Map fails", (long)sds->dev->dma_map_fails.load());
    seq_printf(s, "%-39s : %ld\n", "DMA Map align fails", (long)sds->dev->dma_map_align_fails.load());
    seq_printf(s, "%-39s : %llu/%llu\n", "Polling Stats(rq/polled)",
               ull(mp_ctr_grp_get_val(&cs->grp, SCH_CARD_CTR_POLL_RQ)),
               ull(mp_ctr_grp_get_val(&cs->grp, SCH_CARD_CTR_POLLS)));
    seq_printf(s, "%-39s : %llu\n", "SCH Thread Yields after rdq drain", ull(sds->sch_yields_after_rdq));
    // The yields are counted in two places, a card counter group and an atomic in the device
    // state, and the row shows their sum. Looking at either one alone gives too low a figure.
    seq_printf(s, "%-39s : %llu\n", "RDQ MSC Req yields in drain",
               ull(mp_ctr_grp_get_val(&cs->grp, SCH_CARD_CTR_RDQ_YIELDS) + sds->rdq_yields.load()));
    return 0;
}

static int sch_stats_write(struct vreg *r, u64 val, const char *buf, size_t len)
{
    (void)val; (void)buf;
    struct sch_dev_state *sds = sds_of(r);
    // The worker's own statistics are touched only once it has been started. The device counters
    // below are reset in either case.
    if (sds->worker_started)
        gworker_reset_stat(&sds->worker);
    reset_sch_dev_stats(sds);
    return (int)len;
}

/* ---- "tpool" ---- */

static void dump_tpool(struct seq_file *s, struct mscb_sch *ic, const char *name, struct tagpool *tp)
{
    // The counts are fetched in one call and used for both the columns and the mark at the end of
    // the line, so the two agree with each other. The bitmap is read afterwards from the live pool
    // and may already be newer.
    struct tagpool_stat st = {};
    tagpool_get_stat(tp, &st);
    // Leaves 15 characters. With two-digit numbers the "z00du00_" prefix takes 8, so 7 remain for
    // the pool name: "sub_blk_be_wr" shows as "z00du00_sub_blk".
    char n[16];
    LABEL(n, "z%02ddu%02d_%s", (int)zone_no(ic->zone), (int)first_du(ic), name);
    seq_printf(s, "%-15s %5x %03x %03x %02d %16llu %16llu %16llu ", n, (unsigned)ic->ctrl_idx,
               (unsigned)(tp->first_mtag << MTAG_TAG_SHIFT), (unsigned)tp->first_mtag, (int)tp->count,
               ull(st.allocs), ull(st.frees), ull(st.alloc_fails));
    // One hex word for each word of the pool's free map, held to the size of the array in case
    // words is larger.
    for (u32 w = 0; w < tp->words && w < TAGPOOL_MAP_WORDS; w++)
        seq_printf(s, "0x%016llx ", ull(tp->free_map[w]));
    // The mark only says that the two counts differ. A pool with tags out at the moment of the
    // read can show it too, so look at whether it persists when the card is idle.
    if (st.allocs != st.frees)
        seq_puts(s, "(ATTN)");
    seq_puts(s, "\n");
}

/* The pools "tpool" shows, in its order; urd is pools[1]. */
static u32 mscb_pools(struct mscb_sch *ic, const char **names, struct tagpool **pools)
{
    // Fills names[] and pools[] at the same index and returns how many entries are valid. At most
    // 4 fixed pools, WRGRP_MAX_DUS write group pools and 2 closing ones are added, 6 +
    // WRGRP_MAX_DUS in all, which fits the callers' arrays of 8 + WRGRP_MAX_DUS. Raise that size
    // when adding more than two pools.
    u32 n = 0;
    auto add = [&](const char *nm, struct tagpool *tp) {
        names[n] = nm;
        pools[n++] = tp;
    };
    // The first two entries must stay in this order and be added unconditionally: tpool_write
    // picks out "urd" by its index 1, not by its name.
    add("rd", &ic->rd_dtp[0].tp);
    add("urd", &ic->rd_dtp[1].tp);
    add("er", &ic->er_tp);
    // From here on entries are optional, so the index of a later pool varies between MSCBs. Only
    // the entries above have fixed positions.
    if (ic->wr_dtp)
        add("fewr", &ic->wr_dtp->tp);
    struct wrgrp *wg = ic->wg;
    // One entry for each DU of the write group that has scheduler state. They all share the name
    // "be_wr", and dump_tpool labels them with the MSCB's first DU, so the rows are told apart by
    // their tag numbers and order. A null wg ends the loop at once.
    for (u32 d = 0; wg && d < wg->num_dus && d < WRGRP_MAX_DUS; d++)
        if (wg->dus[d] && wg->dus[d]->sch)
            add("be_wr", &wg->dus[d]->sch->bewr_tp);
    if (wg && wg->has_dwc)
        add("sub_blk_be_wr", &ic->dwc_tp);
    add("dwst", &ic->dwst_tp);
    return n;
}

// Called once for each instance, with *pos as the MSCB number. The header is tied to instance 0
// and not to an MSCB being there, so it appears even if slot 0 is empty.
static int tpool_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct mscb_sch *ic = mscb_at(sds_of(r), *pos);
    if (*pos == 0)
        seq_puts(s, "<tpool name>             <ctrlr><st><stm><nm> <allocs>   <frees> <allocfails>  <n_allocs>   "
                    "<n_frees>  <n_allocfails>  <free_bitmap>\n");
    if (!ic)
        return 0;
    // Pointers only: the pools stay where they are in the MSCB and the write group, and these
    // arrays live just for the call.
    const char *names[8 + WRGRP_MAX_DUS];
    struct tagpool *pools[8 + WRGRP_MAX_DUS];
    u32 n = mscb_pools(ic, names, pools);
    for (u32 i = 0; i < n; i++)
        dump_tpool(s, ic, names[i], pools[i]);
    return 0;
}

static int tpool_write(struct vreg *r, u64 val, const char *buf, size_t len)
{
    (void)val; (void)buf;
    struct sch_dev_state *sds = sds_of(r);
    // Walks all MSCBs of the card, since a write carries no instance number. The value written is
    // ignored; any write resets.
    for (u32 m = 0; m < sds->num_mscbs; m++) {
        struct mscb_sch *ic = sds->mscbs[m];
        if (!ic)
            continue;
        const char *names[8 + WRGRP_MAX_DUS];
        struct tagpool *pools[8 + WRGRP_MAX_DUS];
        u32 n = mscb_pools(ic, names, pools);
        for (u32 i = 0; i < n; i++)
            if (i != 1)                 /* "urd" keeps its counts */
                tagpool_reset_stat(pools[i]);
    }
    // Reporting the full length tells the writer that all its bytes were taken, so it doesn't
    // retry with the rest.
    return (int)len;
}

/* ---- "dmawrbufs" ---- */

static int dmawr_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct mscb_sch *ic = mscb_at(sds_of(r), *pos);
    if (*pos == 0)
        seq_puts(s, "<name>          <nbufs>   <allocs>          <frees>          <fails>         <free_bitmap>\n");
    if (!ic)
        return 0;
    // One row for each buffer pool of the MSCB. The pools have no names, so the buffer size ends
    // the label: a pool of 8192-byte buffers on zone 0, DU 0 shows as "z00du00_8192".
    for (u32 p = 0; p < ic->nwrbufs; p++) {
        struct dma_wrbuf *pool = &ic->wrbufs[p];
        struct dma_wrbuf_stat st = {};
        dma_wrbuf_get_stat(pool, &st);
        char n[16];
        LABEL(n, "z%02ddu%02d_%ld", (int)zone_no(ic->zone), (int)first_du(ic), (long)pool->buf_size);
        seq_printf(s, "%-15s %6d %16llu %16llu %16llu ", n, (int)pool->count, ull(st.allocs), ull(st.frees),
                   ull(st.alloc_fails));
        for (u32 w = 0; w < pool->words && w < DMA_WRBUF_MAP_WORDS; w++)
            seq_printf(s, "0x%016llx ", ull(pool->free_map[w]));
        // Same rule as in dump_tpool: the mark shows that the two counts differ at this read,
        // which buffers in use can also cause.
        if (st.allocs != st.frees)
            seq_puts(s, "(ATTN)");
        seq_puts(s, "\n");
    }
    return 0;
}

static int dmawr_write(struct vreg *r, u64 val, const char *buf, size_t len)
{
    (void)val; (void)buf;
    struct sch_dev_state *sds = sds_of(r);
    // The null test on the MSCB sits in the inner loop's condition, ahead of the read of nwrbufs,
    // so an empty slot runs the inner loop zero times. Keep the two tests in that order.
    for (u32 m = 0; m < sds->num_mscbs; m++)
        for (u32 p = 0; sds->mscbs[m] && p < sds->mscbs[m]->nwrbufs; p++)
            dma_wrbuf_reset_stat(&sds->mscbs[m]->wrbufs[p]);
    return (int)len;
}

/* ---- "dustats" ---- */

static void dustats_du(struct seq_file *s, struct sch_dev_state *sds, struct ndm_du *du)
{
    // A DU without scheduler state has nothing to show and gets no rows at all.
    struct mdb_sch *md = du->sch;
    if (!md)
        return;
    // May be null. Up to the check further down, each use of x falls back to 0, so the rows fed
    // from md still come out; after it, x is used directly.
    struct sch_du_xstats *x = sch_du_xstats_of(sds, md->dev_idx);
    u32 z = zone_no(du->zone), d = du->du_no;
    char l[40];
    for (u32 k = 0; k < SCH_STAT_KINDS; k++) {
        const char *kn = msc_req_stats_opstr[k];
        // The submit counts lie in one flat table with SDS_DU_OP_STATS entries reserved for each
        // DU: kind 1 of the DU with dev_idx 2 is entry 2 * SDS_DU_OP_STATS + 1. The multiplication
        // is done in 64 bits, and an index past the table, or no table, reads as 0.
        u64 i = (u64)md->dev_idx * SDS_DU_OP_STATS + k;
        u64 sub = sds->du_op_stats && i < sds->num_du_op_stats ? sds->du_op_stats[i].count : 0;
        u64 com = x ? ld(x->complete[k]) : 0;
        LABEL(l, "z%02ddu%02d_%s(submit/complete)", (int)z, (int)d, kn);
        seq_printf(s, "%-40s : %016llu/%016llu ", l, ull(sub), ull(com));
        // The counts are unsigned, so the smaller is taken from the larger: 10 submitted and 7
        // completed gives 3, and so does 7 and 10. Subtracting one way only would wrap in the
        // second case. Requests still under way also make the two differ.
        if (sub != com)
            seq_printf(s, "(ATTN)(DIFF=%016llu)", ull(sub > com ? sub - com : com - sub));
        seq_puts(s, "\n");
        // Status 0 is left out, and statuses 1 to 14 get a row only when their count isn't zero.
        // The bound must stay within both errstr and the second dimension of kind_status.
        for (u32 st = 1; st < 15; st++) {
            u64 v = md->kind_status[k][st].load();
            if (!v)
                continue;
            LABEL(l, "z%02ddu%02d_%s-%s", (int)z, (int)d, kn, errstr[st]);
            seq_printf(s, "%-40s : %016llu (ATTN)\n", l, ull(v));
        }
        // Gathers five counters from md and x into one array so that a single loop can print them.
        // sfx[] names them by position, so both lists must change together. Zero counts are left
        // out.
        const s64 counts[5] = {md->kind_not_issued[k].load(), x ? x->skip_op[k].load() : 0, md->kind_skip[k][0].load(),
                               md->kind_skip[k][1].load(), md->kind_skip[k][2].load()};
        static const char *const sfx[5] = {"notissued", "skip_op", "skip_bb", "skip_factory_bb", "skip_degraded"};
        for (u32 j = 0; j < 5; j++) {
            if (!counts[j])
                continue;
            LABEL(l, "z%02ddu%02d_%s_%s", (int)z, (int)d, kn, sfx[j]);
            seq_printf(s, "%-40s : %016ld\n", l, (long)counts[j]);
        }
    }
    // The 16 retry buckets of a column are split over two rows of 8: h = 0 prints buckets 0 to 7
    // and h = 1 prints 8 to 15. The label bounds are typed in separately from the loop bounds, so
    // change both if the split changes.
    for (u32 c = 0; c < SCH_STAT_COLS; c++)
        for (u32 h = 0; h < 2; h++) {
            if (h)
                LABEL(l, "z%02ddu%02dcol%d-read_retries[%u-%u]", (int)z, (int)d, (int)c, 8u, 15u);
            else
                LABEL(l, "z%02ddu%02dcol%d-read_retries[0-%u]", (int)z, (int)d, (int)c, 7u);
            seq_printf(s, "%-40s : ", l);
            for (u32 b = h * 8; b < h * 8 + 8; b++)
                seq_printf(s, "%10llu ", ull(x ? ld(x->rd_retries[c][b]) : 0));
            seq_puts(s, "\n");
        }
    // Same layout as the retry rows but with 32 buckets, 16 to a row: h = 1 starts at bucket 1 *
    // 16 = 16 and ends at 31.
    for (u32 c = 0; c < SCH_STAT_COLS; c++)
        for (u32 h = 0; h < 2; h++) {
            if (h)
                LABEL(l, "z%02ddu%02dcol%d-bch_count[%u-%u]", (int)z, (int)d, (int)c, 16u, 31u);
            else
                LABEL(l, "z%02ddu%02dcol%d-bch_count[0-%u]", (int)z, (int)d, (int)c, 15u);
            seq_printf(s, "%-40s : ", l);
            for (u32 b = h * 16; b < h * 16 + 16; b++)
                seq_printf(s, "%5llu ", ull(x ? ld(x->bch[c][b]) : 0));
            seq_puts(s, "\n");
        }
    if (md->skip_recon_rds.load()) {
        LABEL(l, "z%02ddu%02d-skip reconstruct rds", (int)z, (int)d);
        seq_printf(s, "%-40s : %016ld\n", l, (long)md->skip_recon_rds.load());
    }
    // The rows below read x without a test, so a DU that has no extended counters ends its block
    // here. That includes the two ER rows at the very end, although their values come from md.
    if (!x)
        return;
    // Holds pointers to the counters, not their values, so each is loaded when its row is printed.
    // The address also identifies the entry: the loop compares it with &x->noewt_dw_fail to add
    // the (ATTN) mark to that row alone, and only when its count isn't zero.
    const struct { const char *n; const std::atomic<u64> *v; } wr[] = {
        {"auto-NonDW", &x->auto_nondw}, {"overlap-auto-NonDW", &x->ovl_auto_nondw},
        {"auto-NonDW-with-ESR", &x->auto_nondw_esr}, {"noewt-dw", &x->noewt_dw},
        {"noewt-dw-with-ESR", &x->noewt_dw_esr}, {"noewt-dw-fail", &x->noewt_dw_fail},
        {"hiprio-dwwr", &x->hiprio_dwwr}};
    for (auto &e : wr) {
        LABEL(l, "z%02ddu%02d-%s", (int)z, (int)d, e.n);
        seq_printf(s, "%-40s : %016llu%s\n", l, ull(ld(*e.v)),
                   e.v == &x->noewt_dw_fail && ld(*e.v) ? " (ATTN)" : "");
    }
    // Each entry brings its own separator, a blank or a dash, because the label format puts
    // nothing between the DU number and the text. The position selects the counter in dw_wait[],
    // except for the last entry, which is taken from wow_issued.
    static const char *const waits[SCH_DW_WAITS] = {
        " DW-Start_wait_wr_drain", " DW-Start_wait_wlc_ctx_busy", "-DW-Start_wait_for_commit_pend(auto-nonDW)",
        "-DW-Start_wait_for_commit_pend", "-DW-Start_No_SRAM", "-DW-Write_wait_for_dwst",
        "-DW-Commit_wait_for_dwwr", "-DW-Commit_wait_for_commit_pend", "-NonEWT-WR_wait_for_wlc_ctx",
        "-NonEWT-WR_NO_SRAM", "-AltSet-Wait_for_dw_recov", "-WOW-issued"};
    for (u32 j = 0; j < SCH_DW_WAITS; j++) {
        char wl[51];
        LABEL(wl, "z%02ddu%02d%s", (int)z, (int)d, waits[j]);
        u64 v = j == SCH_DW_WAITS - 1 ? ld(x->wow_issued) : ld(x->dw_wait[j]);
        // The first two rows use a field of 50. The others are cut to 39 characters and padded to
        // 40, so on zone 0, DU 0 the entry ending in "(auto-nonDW)" prints as
        // "z00du00-DW-Start_wait_for_commit_pend(a". The leftover "(a" is what still sets it apart
        // from the entry after it.
        if (j < 2)
            seq_printf(s, "%-50s : %016llu\n", wl, ull(v));
        else
            seq_printf(s, "%-40.39s : %016llu\n", wl, ull(v));
    }
    for (u32 c = 0; c < md->ncols && c < SCH_STAT_COLS; c++) {
        // Loaded once into locals, so the printed pair, the comparison and the difference all use
        // the same two numbers even while the counters move.
        u64 a = ld(x->rdbdw_s_submit[c]), b = ld(x->rdbdw_s_complete[c]);
        LABEL(l, "z%02ddu%02dcol%01d_%s(submit/complete)", (int)z, (int)d, (int)c, "RDBDW-S");
        seq_printf(s, "%-40s : %016llu/%016llu ", l, ull(a), ull(b));
        if (a != b)
            seq_printf(s, "(ATTN)(DIFF=%016llu)", ull(a > b ? a - b : b - a));
        seq_puts(s, "\n");
        const struct { const char *n; u64 v; } rb[] = {
            {"RDBDW-D", ld(x->rdbdw_d[c])}, {"RDBDW-D-PCI", ld(x->rdbdw_d_pci[c])}, {"RDBDW-UD", ld(x->rdbdw_ud[c])}};
        for (auto &e : rb) {
            LABEL(l, "z%02ddu%02dcol%01d_%s", (int)z, (int)d, (int)c, e.n);
            seq_printf(s, "%-40s : %016llu\n", l, ull(e.v));
        }
    }
    LABEL(l, "z%02ddu%02d ER blocked due to RD", (int)z, (int)d);
    seq_printf(s, "%-40s : %llu\n", l, ull(md->er_blocked_rd_cnt));
    LABEL(l, "z%02ddu%02d ER blocked due to WR", (int)z, (int)d);
    seq_printf(s, "%-40s : %llu\n", l, ull(md->er_blocked_wr_cnt));
}

static int dustats_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct sch_dev_state *sds = sds_of(r);
    struct mscb_sch *ic = mscb_at(sds, *pos);
    // An instance covers one MSCB and prints a block for each DU in it. The checks in the loop
    // condition make a missing MSCB an empty instance rather than an error.
    for (u32 d = 0; ic && ic->mscb && d < ic->mscb->ndus; d++)
        if (ic->mscb->dus[d])
            dustats_du(s, sds, ic->mscb->dus[d]);
    return 0;
}

static int dustats_write(struct vreg *r, u64 val, const char *buf, size_t len)
{
    (void)val; (void)buf;
    struct sch_dev_state *sds = sds_of(r);
    // Goes through the card's own list of DU states and not through the MSCBs, so one write to any
    // instance clears the counters of every DU in that list.
    for (u32 i = 0; i < sds->num_mdbs; i++)
        if (sds->mdbs[i])
            reset_mdb_ctrs(sds->mdbs[i]);
    return (int)len;
}

/* ---- "dumisc" ---- */

static void dumisc_line(struct seq_file *s, u32 z, u32 d, const char *text)
{
    // Prints the label and the colon but no newline: the caller must follow with the value and end
    // the line itself. The text is cut to 49 characters, the field is 50 wide.
    char l[50];
    LABEL(l, "z%02ddu%02d %s", (int)z, (int)d, text);
    seq_printf(s, "%-50s : ", l);
}

static void show_dw_ctx(struct seq_file *s, u32 z, u32 d, const char *name, struct mdb_sch *md,
                        const struct dw_col_info *ci, u32 plane_bits)
{
    // The text is put together in two steps: the field list is appended to the name in t, then the
    // zone and DU prefix goes in front while l cuts the result to 49 characters.
    char l[50], t[64];
    snprintf(t, sizeof(t), "%s(st,wrissue,wrsdone,blkb)", name);
    LABEL(l, "z%02ddu%02d %s", (int)z, (int)d, t);
    seq_printf(s, "%-50s : ", l);
    // One group of four for each column, in the order the label gives. A column with st 1, wrissue
    // 4, wrsdone 3 and blkb 17 prints as "1,4,3,17 ".
    for (u32 c = 0; c < md->ncols && c < NDM_MAX_COLUMNS; c++)
        seq_printf(s, "%d,%u,%u,%d ", (int)ci[c].st, ci[c].wrissue, ci[c].wrsdone, (int)ci[c].blkb);
    seq_puts(s, "\n");
    snprintf(t, sizeof(t), "%s dw_plane_type colmask", name);
    LABEL(l, "z%02ddu%02d %s", (int)z, (int)d, t);
    seq_printf(s, "%-50s : 0x%x\n", l, plane_bits);
}

static void dumisc_du(struct seq_file *s, struct sch_dev_state *sds, struct mscb_sch *ic, struct ndm_du *du)
{
    struct mdb_sch *md = du->sch;
    if (!md)
        return;
    u32 z = zone_no(du->zone), d = du->du_no;
    struct wrgrp *wg = md->wg;
    struct sch_du_xstats *x = sch_du_xstats_of(sds, md->dev_idx);
    dumisc_line(s, z, d, "WR Group id");
    // -1 stands for no write group, as 0 could be the idx of a real one.
    seq_printf(s, "%d\n", wg ? (int)wg->idx : -1);
    dumisc_line(s, z, d, "WR Group sibling DUs");
    // Lists the other members of the group and leaves out the DU itself. With no group, or a group
    // of one, the row stays empty but still gets its newline.
    for (u32 i = 0; wg && i < wg->num_dus && i < WRGRP_MAX_DUS; i++)
        if (wg->dus[i] && wg->dus[i] != du)
            seq_printf(s, "%d ", (int)wg->dus[i]->du_no);
    seq_puts(s, "\n");
    dumisc_line(s, z, d, "Next rd SRAM index");
    for (u32 c = 0; c < ic->ncols && c < NDM_MAX_COLUMNS; c++)
        seq_printf(s, "%u ", (unsigned)ic->cols[c].rd_sel);
    seq_puts(s, "\n");
    // The context and its plane bits come from different arrays that must be paired by hand:
    // dw_info goes with dw_tbl[0], and overlap_dw_info below goes with dw_tbl[1].
    show_dw_ctx(s, z, d, "dw_info", md, md->dw_info, md->dw_tbl[0].plane_bits);
    dumisc_line(s, z, d, "overlap_dw_active");
    seq_printf(s, "%d\n", (int)md->overlap);
    show_dw_ctx(s, z, d, "overlap_dw_info", md, md->overlap_dw_info, md->dw_tbl[1].plane_bits);
    dumisc_line(s, z, d, "rdb_dw_info(blkb, flags)");
    for (u32 c = 0; c < md->ncols && c < NDM_MAX_COLUMNS; c++)
        seq_printf(s, "%d,0x%x ", (int)md->rdb_dw_info[c].dw_open_blk, md->rdb_dw_info[c].dw_col_flags);
    seq_puts(s, "\n");
    dumisc_line(s, z, d, "rdb_dw_info SRAM ref cnt");
    for (u32 c = 0; c < md->ncols && c < NDM_MAX_COLUMNS; c++)
        seq_printf(s, "%u,%u ", md->rdb_dw_info[c].sram_ref[0], md->rdb_dw_info[c].sram_ref[1]);
    seq_puts(s, "\n");
    // The pending map is read as plain bytes, with the MSCB's dev_idx as the byte offset. The cast
    // to u8 * has to come before the addition, or the offset would be scaled by the map's element
    // type. Without a map the row shows 0.
    const u8 rd_pend = sds->mscb_rd_pend ? *reinterpret_cast<u8 *>(
                                               reinterpret_cast<u8 *>(sds->mscb_rd_pend) + ic->dev_idx)
                                         : 0;
    // Also one byte for each entry, but indexed by the write group's dev_idx. DUs of the same
    // group therefore show the same value, and a DU without a group shows 0.
    const u8 wr_pend = sds->wrgrp_pend && wg ? *(reinterpret_cast<u8 *>(sds->wrgrp_pend) + wg->dev_idx) : 0;
    dumisc_line(s, z, d, "RD MopUp bit");
    seq_printf(s, "%d\n", (int)rd_pend);
    dumisc_line(s, z, d, "WR MopUp bit");
    seq_printf(s, "%d\n", (int)wr_pend);
    dumisc_line(s, z, d, "Wait for User DRAM ref");
    seq_printf(s, "%llu\n", ull(x ? ld(x->user_dram_waits) : 0));
    dumisc_line(s, z, d, "Erase blocked for rd");
    seq_printf(s, "%u\n", (unsigned)ic->er_blocked_rd);
    // The first two values belong to the MSCB and repeat for each of its DUs; only the third is
    // the DU's own. Don't add them up over the DUs of one MSCB.
    const struct { const char *n; u64 v; } rd[] = {
        {"RD bytes issued", ic->rd_bytes_issued},
        {"RD bytes issued for ER unblock", ic->rd_bytes_er_unblock},
        {"ER blocked due to RD", md->er_blocked_rd_cnt}};
    for (auto &e : rd) {
        dumisc_line(s, z, d, e.n);
        seq_printf(s, "%llu\n", ull(e.v));
    }
    dumisc_line(s, z, d, "Pending commit(SP/DP)");
    // The first index of prep_pending selects the sort, 0 for commit and 1 for NonEWT; the second
    // is 0 for SP and 1 for DP. The row below reads the same array with a first index of 1.
    seq_printf(s, "%d/%d\n", (int)md->prep_pending[0][0].load(), (int)md->prep_pending[0][1].load());
    dumisc_line(s, z, d, "Pending NonEWT(SP/DP)");
    seq_printf(s, "%d/%d\n", (int)md->prep_pending[1][0].load(), (int)md->prep_pending[1][1].load());
    dumisc_line(s, z, d, "Pending ER cnt");
    seq_printf(s, "%d\n", (int)md->er_pending.load());
    dumisc_line(s, z, d, "Erase blocked for WR");
    seq_printf(s, "%d\n", (int)ic->er_blocked_wr);
    dumisc_line(s, z, d, "Erase blocked for WLC stab");
    seq_printf(s, "%d\n", (int)ic->er_blocked_stab);
    dumisc_line(s, z, d, "WR count for Erase unblock");
    seq_printf(s, "%llu\n", ull(ic->wr_cnt_er_unblock));
    // Submit and drain counts are read separately while writes may be running, so a small gap
    // between them is not an error in itself. Without extended counters all four show 0.
    const struct { const char *n; u64 v; } wc[] = {
        {"All WR Submit count ", x ? ld(x->all_wr_submit) : 0}, {"All WR Drain count ", x ? ld(x->all_wr_drain) : 0},
        {"DP WR Submit count ", x ? ld(x->dp_wr_submit) : 0}, {"DP WR Drain count ", x ? ld(x->dp_wr_drain) : 0}};
    for (auto &e : wc) {
        dumisc_line(s, z, d, e.n);
        seq_printf(s, "%llu\n", ull(e.v));
    }
}

static int dumisc_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct sch_dev_state *sds = sds_of(r);
    struct mscb_sch *ic = mscb_at(sds, *pos);
    for (u32 d = 0; ic && ic->mscb && d < ic->mscb->ndus; d++)
        if (ic->mscb->dus[d])
            dumisc_du(s, sds, ic, ic->mscb->dus[d]);
    return 0;
}

/* ---- "duoptimes" ---- */

static int duoptimes_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct sch_dev_state *sds = sds_of(r);
    struct mscb_sch *ic = mscb_at(sds, *pos);
    char l[40];
    for (u32 d = 0; ic && ic->mscb && d < ic->mscb->ndus; d++) {
        struct ndm_du *du = ic->mscb->dus[d];
        // Skipped without a row, unlike a DU whose extended counters are missing: that one keeps
        // its rows and shows zeros.
        if (!du || !du->sch)
            continue;
        struct sch_du_xstats *x = sch_du_xstats_of(sds, du->sch->dev_idx);
        for (u32 k = 0; k < SCH_STAT_KINDS; k++)
            for (u32 st = 0; st < SCH_NUM_LAT_STAGES; st++) {
                LABEL(l, "z%02ddu%02d_%s_%s", (int)zone_no(du->zone), (int)du->du_no, msc_req_stats_opstr[k],
                      duoptimes_str[st]);
                seq_printf(s, "%-40s : %llu\n", l, ull(x ? ld(x->lat[k][st]) : 0));
            }
    }
    return 0;
}

static int duoptimes_write(struct vreg *r, u64 val, const char *buf, size_t len)
{
    (void)val; (void)buf;
    struct sch_card_stats *cs = sds_of(r)->cstats;
    // Covers the DUs of the whole card whichever instance was written. With no statistics block
    // the loop doesn't run and the write still succeeds.
    for (u32 i = 0; cs && i < cs->ndus; i++)
        for (auto &k : cs->du[i].lat)
            for (auto &v : k)
                v.store(0);
    return (int)len;
}

/* ---- "dumap" ---- */

static int dumap_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    (void)pos;
    struct ndm_dev *dev = sds_of(r)->dev;
    // Used as a divisor below, so an unset value of 0 is replaced by 1. Each slice then counts as
    // a DB of its own.
    u32 spd = dev->slices_per_db ? dev->slices_per_db : 1;
    for (u32 zi = 0; zi < dev->num_zones && zi < NDM_MAX_ZONES; zi++) {
        struct ndm_zone *z = dev->zones[zi];
        // Here dus is an array of DU structures inside the zone, not an array of pointers as in an
        // MSCB, so the array is tested once and its elements need no null check.
        for (u32 d = 0; z && z->dus && d < z->num_dus; d++) {
            struct ndm_du *du = &z->dus[d];
            char l[31];
            LABEL(l, "z%02ddu%02d(DB-SL-MSL-CH-SCH-DIE)", (int)zone_no(z), (int)du->du_no);
            seq_printf(s, "%-30s : ", l);
            for (u32 c = 0; c < z->ncols && c < NDM_MAX_COLUMNS; c++) {
                const struct ndm_col_map *m = &du->cols[c];
                // An mslice beyond the table looks up entry 0 instead of reading past the end. The
                // row still prints the mslice as stored, so such a column shows the slices of
                // entry 0 next to its own out-of-range number.
                u32 ms = m->mslice < NAND_MAX_META_SLICES ? m->mslice : 0;
                const u32 sl[2] = {dev->params->meta_slices[ms].first, dev->params->meta_slices[ms].second};
                // Each column gives two groups, one for each slice of its meta slice, alike except
                // for the DB and SL fields. With 2 slices to a DB, slices 4 and 5 both give DB 2,
                // so the groups begin "02-04-" and "02-05-".
                for (u32 p = 0; p < 2; p++)
                    seq_printf(s, "%02d-%02d-%01d-%01d-%01d-%01d ", (int)(sl[p] / spd), (int)sl[p], (int)m->mslice,
                               (int)m->chan, (int)m->schan, (int)m->die);
            }
            seq_puts(s, "\n");
        }
    }
    return 0;
}

/* ---- "qstats" ---- */

/* The queue library keeps no push/pop counts: its records read as zeros. */
static void dump_qstat(struct seq_file *s, u32 z, u32 d, const char *name)
{
    // Keeps the file's row layout while both figures are fixed zeros, so a zero here says nothing
    // about whether the queue has been used.
    char l[50];
    LABEL(l, "z%02ddu%02d_%s(enq/deq)", (int)z, (int)d, name);
    seq_printf(s, "%-50s : %016llu/%016llu \n", l, 0ull, 0ull);
}

static int qstats_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct mscb_sch *ic = mscb_at(sds_of(r), *pos);
    if (!ic)
        return 0;
    u32 z = zone_no(ic->zone);
    // These three queues belong to the whole MSCB, so their rows carry the number of its first DU.
    // The rows after them carry each DU's own number.
    for (const char *q : {"rdq", "nonrd_beq", "erq"})
        dump_qstat(s, z, first_du(ic), q);
    for (u32 d = 0; ic->mscb && d < ic->mscb->ndus; d++) {
        struct ndm_du *du = ic->mscb->dus[d];
        if (!du)
            continue;
        dump_qstat(s, z, du->du_no, "wrq");
        // Each hold queue gets two rows, one for enq/deq and one for movein/moveout. The second is
        // printed here since dump_qstat has its suffix built in.
        for (const char *q : {"nondw_holdq", "overlap_nondw_holdq"}) {
            dump_qstat(s, z, du->du_no, q);
            char l[50];
            LABEL(l, "z%02ddu%02d_%s(movein/moveout)", (int)z, (int)du->du_no, q);
            seq_printf(s, "%-50s : %016llu/%016llu \n", l, 0ull, 0ull);
        }
    }
    return 0;
}

static int qstats_write(struct vreg *r, u64 val, const char *buf, size_t len)
{
    (void)r; (void)val; (void)buf;
    // There are no counts to clear, so the write is accepted and changes nothing.
    return (int)len;
}

/* ---- "cqstats" ---- */

static int cqstats_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    // The file is created with an instance for each completion node, but the whole report is
    // card-wide and comes out with instance 0. The later instances stay empty.
    if (*pos)
        return 0;
    // For this file priv is the completion state and not the device state, because its row in
    // files[] sets comp. Calling sds_of here would reinterpret the wrong structure.
    struct comp_state *cs = static_cast<struct comp_state *>(r->priv);
    struct sch_dev_state *sds = cs->sds;
    // Bound for the rows with one value per controller, held to SDS_MAX_CTRLS so that the loops
    // stay inside the fixed arrays.
    u32 nc = sds->num_ctrls < SDS_MAX_CTRLS ? sds->num_ctrls : SDS_MAX_CTRLS;
    /* The worker's counters are plain, stored atomically by their writer. */
    auto ld = [](const auto &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); };
    // Two small printers that differ only in sign: d for values that may be negative, u for
    // unsigned 64-bit ones. Both pad to 50, like the rows printed by hand below. The local ld
    // above hides the file-level one in this function, because it must take plain fields of
    // different widths.
    auto d = [&](const char *l, long long v) { seq_printf(s, "%-50s : %lld\n", l, v); };
    auto u = [&](const char *l, u64 v) { seq_printf(s, "%-50s : %llu\n", l, ull(v)); };
    d("Comp IntrPending Bit", cs->intr_pending.load());
    d("Comp Force Wake Pending Cnt", cs->force_wake_pending.load());
    u("Comp Force Wake ts", cs->force_wake_ts.load());
    seq_printf(s, "%-50s : ", "Comp Node List");
    for (u32 i = 0; i < cs->num_nodes; i++)
        seq_printf(s, "%d ", (int)cs->node_ids[i]);
    seq_puts(s, "\n");
    u("Comp Next RR node", cs->next_rr_node.load());
    u("Comp Next mopup node", ld(cs->next_mopup_node));
    d("Comp force issue pending", cs->force_issue_pending.load());
    d("Comp DCQ pending", cs->dcq_pending.load());
    d("Comp Timeout Kicks", ld(cs->timeout_kicks));
    u("Rearm 2 Intr cycles", cs->rearm2intr_cycles.load());
    seq_printf(s, "%-50s : %llu/%llu\n", "Intr Got/Processed", ull(cs->intr_got.load()), ull(ld(cs->intr_processed)));
    u("Intr Got while pending", cs->intr_got_while_pending.load());
    u("Intr Counter Inconsistencies", ld(cs->intr_inconsistencies));
    u("Event pending on timeouts", ld(cs->event_pending_on_timeouts));
    u("Force Wake Cleared", ld(cs->force_wake_cleared));
    u("Force Wake Yields", ld(cs->force_wake_yields));
    u("Comp Inline DCQ", ld(cs->inline_dcq));
    u("Comp Threshold reached", ld(cs->thr_reached));
    u("Comp No Pending Responses", ld(cs->no_pending_resp));
    u("Comp Thr Stuck ", ld(cs->thr_stuck));
    u("Comp Thr Intr Rearm", ld(cs->thr_intr_rearm));
    u("Comp Pending Responses", ld(cs->pending_resp));
    // Printed in hex because it is a bit map, unlike the counts around it.
    seq_printf(s, "%-50s : 0x%llx\n", "Comp Overloaded compq map", ull(cs->overloaded_map.load()));
    seq_printf(s, "%-50s : ", "Comp Old Resp Q Removal Ptr(per ctrlr)");
    for (u32 c = 0; c < nc; c++)
        seq_printf(s, "%llu ", ull(ld(cs->old_resp_rmptr[c])));
    seq_puts(s, "\n");
    seq_printf(s, "%-50s : %u\n", "Comp Num Consecutive Kicks", ld(cs->num_consec_kicks));
    seq_printf(s, "%-50s : %u\n", "Rate limit waitq drain needed", cs->rl_drain_needed.load());
    seq_printf(s, "%-50s : %u\n", "instant power throttle state", cs->pwr_throttle_state.load());
    u("Total resp processed with no pending interrupt", ld(cs->resp_no_pending_intr));
    seq_printf(s, "%-50s : ", "Resp processed pending h/w update(per ctrlr)");
    for (u32 c = 0; c < nc; c++)
        seq_printf(s, "%llu ", ull(ld(cs->resp_pending_hw[c])));
    seq_puts(s, "\n");
    seq_printf(s, "%-50s : ", "Resp removal ptr h/w update pending(per ctrlr)");
    for (u32 c = 0; c < nc; c++)
        seq_printf(s, "%u ", (unsigned)ld(cs->resp_rmptr_update_pending[c]));
    seq_puts(s, "\n");
    seq_printf(s, "%-50s : ", "Err removal ptr h/w update pending(per ctrlr)");
    for (u32 c = 0; c < nc; c++)
        seq_printf(s, "%u ", (unsigned)ld(cs->err_rmptr_update_pending[c]));
    seq_puts(s, "\n");
    u("Comp thread Yields after RDQ Drain", ld(cs->yields_after_rdq));
    return 0;
}

static int cqstats_write(struct vreg *r, u64 val, const char *buf, size_t len)
{
    (void)val; (void)buf;
    struct comp_state *cs = static_cast<struct comp_state *>(r->priv);
    sch_stats_reset_cq_global_stats(&cs->gstat);
    // Clears the statistics of each queue on each node. A node slot may be null, and that is
    // tested before nqueues is read; COMP_QUEUES keeps the index within the queue array.
    for (u32 n = 0; n < cs->num_nodes; n++)
        for (u32 q = 0; cs->nodes[n] && q < cs->nodes[n]->nqueues && q < COMP_QUEUES; q++)
            sch_stats_reset_cq_perq_stats(&cs->nodes[n]->queues[q].stat);
    // As in sch_stats_write, the worker's statistics are reset only if the worker was started.
    if (cs->worker_started)
        gworker_reset_stat(&cs->worker);
    return (int)len;
}

/* ---- "diags" ---- */

static int ndm_diags_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    (void)pos;
    struct ndm_dev *dev = sds_of(r)->dev;
    /* The figures the management request returns, from the managers that
     * hold them. */
    struct ndm_diags_req_s *d = (struct ndm_diags_req_s *)vzalloc(sizeof(*d));
    // The request structure comes from the heap, zero-filled, and belongs to this function. Each
    // way out after this point has to free it.
    if (!d)
        return -ENOMEM;
    int rc = diags_get_stats(dev, d);
    if (rc) {
        // The figures are gathered before the first line is printed, so on failure the reader gets
        // the error code and no half-filled report.
        vfree(d);
        return rc;
    }
    const u32 spd = dev->slices_per_db ? dev->slices_per_db : 1;
    // The arrays have DIAGS_NUM_DBS entries for the case of one slice to a DB. With more slices in
    // each DB there are fewer DBs, so 2 slices halve the number of rows.
    const u32 ndb = DIAGS_NUM_DBS / spd;
    for (u32 b = 0; b < ndb; b++)
        seq_printf(s, "Active DB%d = %llu\n", (int)b, ull(d->db_active[b]));
    for (u32 b = 0; b < ndb; b++)
        seq_printf(s, "Num bad blocks in DB%d = %llu\n", (int)b, ull(d->num_bad_blocks[b]));
    seq_printf(s, "Total erase count = %llu\n", ull(d->total_erase_count));
    seq_printf(s, "Global max erase count = %u\n", (u32)d->max_erase_count);
    // The PE figures are printed only when the device has its pemu; otherwise the rows are left
    // out rather than shown as zeros.
    if (dev->pemu) {
        for (u32 b = 0; b < ndb; b++) {
            seq_printf(s, "PE Count avg for DB%d = %u\n", (int)b, (u32)d->pe_avg_counts[b]);
            seq_printf(s, "PE life pct for DB%d = %u\n", (int)b, (u32)d->pe_life_pct[b]);
        }
    }
    // Held to the size of zone_phy_info. The held value is also the one printed as the number of
    // partitions, so it matches the number of entries listed after it.
    const u32 nz = d->num_zones < DIAGS_MAX_PHY_ZONES ? (u32)d->num_zones : DIAGS_MAX_PHY_ZONES;
    seq_printf(s, "Number of partitions = %llu\n", ull(nz));
    seq_printf(s, "Summary of partitions = ");
    for (u32 z = 0; z < nz; z++) {
        const struct ndm_diags_zone_info zi = d->zone_phy_info[z];
        // A negative bi is widened with its sign before it is printed as unsigned, so -1 comes out
        // as 18446744073709551615.
        seq_printf(s, " %llu %llu %llu %llu", ull(zi.start), ull(zi.len), ull(zi.slicemask), ull((u64)(s64)zi.bi));
    }
    seq_printf(s, "\n");
    seq_printf(s, "power_on_mins = %u\n", (u32)d->power_on_mins);
    seq_printf(s, "power cycle count = %u\n", (u32)d->power_cycle_count);
    seq_printf(s, "reboot count = %u\n", (u32)d->reboot_count);
    seq_printf(s, "num unrecov errors_raid = %d\n", (int)d->num_unrecoverable_errors_raid);
    seq_printf(s, "num recov error_raid    = %d\n", (int)d->num_recovered_errors_raid);
    seq_printf(s, "num unrecov errors_dpp  = %d\n", (int)d->num_unrecoverable_errors_dpp);
    seq_printf(s, "num recov errors_dpp    = %d\n", (int)d->num_recovered_errors_dpp);
    seq_printf(s, "num_temperature_shutdowns = %u\n", (u32)d->num_temp_shutdowns);
    seq_printf(s, "num_config_runs = %d\n", (int)d->num_configs);
    seq_printf(s, "num_secure_erases = %d\n", (int)d->num_secure_erases);
    seq_printf(s, "num_user_rd_bytes = %llu\n", ull(d->user_read_bytes));
    seq_printf(s, "num_user_wr_bytes = %llu\n", ull(d->user_write_bytes));
    seq_printf(s, "num_temp_throttle_at_init = %u\n", (u32)dev->num_temp_throttle_init);
    seq_printf(s, "num_pwr_throttle_at_init = %u\n", (u32)dev->num_pwr_throttle_init);
    // At most two zones are shown. An empty zone slot is skipped without renumbering, so the z
    // prefix is the slot number and not the phys_idx used in the labels of the other files.
    for (u32 zi = 0; zi < dev->num_zones && zi < 2; zi++) {
        struct ndm_zone *z = dev->zones[zi];
        if (!z)
            continue;
        const struct ndm_diags_zone_stats zs = d->zone_stats[zi];
        // The user byte counts come live from the zone, while the flash figures below come from
        // the copy diags_get_stats filled. Traffic between the two can make them disagree
        // slightly.
        seq_printf(s, "z%d num_user_rd_bytes = %llu\n", (int)zi, ull(z->host_rd_bytes.load()));
        seq_printf(s, "z%d num_user_wr_bytes = %llu\n", (int)zi, ull(z->host_wr_bytes.load()));
        seq_printf(s, "z%d num_flash_rd_bytes = %llu\n", (int)zi, ull(zs.zone_flash_read_bytes));
        seq_printf(s, "z%d num_flash_wr_bytes = %llu\n", (int)zi, ull(zs.zone_flash_write_bytes));
        seq_printf(s, "z%d num_flash_er_bytes = %llu\n", (int)zi, ull(zs.zone_flash_erase_bytes));
        seq_printf(s, "z%d num_unrecov_errors_raid = %d\n", (int)zi, (int)zs.zone_num_unrecoverable_errors_raid);
        seq_printf(s, "z%d num_recov_errors_raid   = %u\n", (int)zi, (u32)zs.zone_num_recovered_errors_raid);
        seq_printf(s, "z%d num_unrecov_errors_dpp  = %u\n", (int)zi, (u32)zs.zone_num_unrecoverable_errors_dpp);
        seq_printf(s, "z%d num_recov_errors_dpp    = %u\n", (int)zi, (u32)zs.zone_num_recovered_errors_dpp);
    }
    vfree(d);
    return 0;
}

/* ---- "corvstats" ---- */

static int ndm_sstats_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct sch_dev_state *sds = sds_of(r);
    struct ndm_dev *dev = sds->dev;
    // The collated figures live in the buffer at r->value and stay there between calls. Instance 0
    // fills it, and the other instances only read their slice from it.
    auto *area = reinterpret_cast<struct diags_corv_area *>(r->value);
    // Collating happens once for a pass over the file, at instance 0. The buffer is cleared first,
    // or the figures of the last pass would still be in it. A later instance shown without
    // instance 0 prints what the last collation left.
    if (*pos == 0) {
        memset(area, 0, sizeof(*area));
        // Counts the DUs over all zones, as diags_one_du_collate is called with a running index
        // from 0 to n - 1 that covers the whole card and not with a zone and DU pair.
        u32 n = 0;
        for (u32 zi = 0; zi < dev->num_zones && zi < NDM_MAX_ZONES; zi++)
            if (dev->zones[zi])
                n += dev->zones[zi]->num_dus;
        for (u32 i = 0; i < n; i++)
            diags_one_du_collate(dev, i, area);
        seq_printf(s, "Corvel MHz = %u\n", dev->params ? dev->params->clock_mhz : 0);
    }
    // The instance number is the slice number; the mask keeps it within 0 to 15 for both the digit
    // string and the record array. Instance 10 prints "slicea:".
    u32 sl = (u32)*pos & 0xf;
    seq_printf(s, "slice%c:\n", "0123456789abcdef"[sl]);
    // Describes one output row: its label, the request category that selects the record (0 read, 1
    // write, 2 erase) and the byte offset of the field in that record. An offset of -1 marks a row
    // with no field behind it.
    struct fld { const char *n; u32 cat; s32 off; };
#define F(n, c, m) {n, c, (s32)offsetof(struct diags_corv_rec, m)}
    /* The forced-error figures are not collated: -1 prints zeros. */
    static const struct fld f[] = {
        F("num_read_requests", 0, requests), F("read_bytes", 0, total_bytes),
        F("read_normal_timeout", 0, num_normal_timeout), F("read_busy_timeout", 0, num_busy_timeout),
        F("num_ues", 0, num_bch_ue), F("num_init_ues", 0, num_init_ue),
        F("num_ues_on_template_buff", 0, num_ue_template), F("num_sram_fe_ues", 0, num_sram_fe_ue),
        F("num_ces", 0, num_bch_ce), F("num_ffcheck", 0, num_ffcheck), {"read_forced_err_corvel_cycles", 0, -1},
        {"num_read_forced_err", 0, -1}, F("num_write_requests", 1, requests), F("write_bytes", 1, total_bytes),
        F("write_normal_timeout", 1, num_normal_timeout), F("write_busy_timeout", 1, num_busy_timeout),
        {"write_forced_err_corvel_cycles", 1, -1}, {"num_write_forced_err", 1, -1},
        F("num_erase_requests", 2, requests), F("erase_bytes", 2, total_bytes),
        F("erase_normal_timeout", 2, num_normal_timeout), F("erase_busy_timeout", 2, num_busy_timeout),
        {"erase_forced_err_corvel_cycles", 2, -1}, {"erase_num_forced_err", 2, -1}};
#undef F
    for (const auto &e : f) {
        seq_printf(s, "%35s : ", e.n);
        for (u32 ch = 0; ch < DIAGS_CHANS; ch++)
            for (u32 sc = 0; sc < DIAGS_SCHANS; sc++) {
                const struct diags_corv_rec *rec = &area->rec[sl][ch][sc][e.cat];
                // Reads the field through its byte offset, so each member named in the table must
                // be a u64. The negative offset is tested first and never added to the record's
                // address.
                u64 v = e.off < 0 ? 0 : *reinterpret_cast<const u64 *>(reinterpret_cast<const char *>(rec) + e.off);
                seq_printf(s, " %llu", ull(v));
            }
        seq_puts(s, "\n");
    }
    seq_puts(s, "\n");
    return 0;
}

/* ---- "credits" ---- */

static int rl_credits_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct sch_dev_state *sds = sds_of(r);
    // The card-wide credit figures are printed once, ahead of the first MSCB, and appear even if
    // MSCB 0 is missing.
    if (*pos == 0) {
        seq_printf(s, "Max credits = %u\n", (unsigned)sds->max_credits);
        seq_printf(s, "credits allocated = %u\n", (unsigned)__atomic_load_n(&sds->credit_words[0], __ATOMIC_RELAXED));
        seq_printf(s, "credits limit = %u\n", (unsigned)__atomic_load_n(&sds->threshold, __ATOMIC_RELAXED));
        seq_printf(s, "to be freed aggr credits = %u\n\n\n", (unsigned)sds->deferred_credits.load());
    }
    struct mscb_sch *ic = mscb_at(sds, *pos);
    if (!ic)
        return 0;
    u32 z = zone_no(ic->zone), m = ic->mscb ? ic->mscb->idx : 0;
    char l[40];
    // Prints a queue only if it is blocked, so a listing without queue rows means that none was
    // blocked when read. The label is taken from l by reference: LABEL must run before each call,
    // or the row carries the previous queue's name. The blocked flag is loaded with acquire before
    // the two counters are read.
    auto q = [&](struct msc_req_queue *mq) {
        if (const u8 b = __atomic_load_n(&mq->blocked, __ATOMIC_ACQUIRE))
            seq_printf(s, "%-40s : %u %u %u\n", l, (unsigned)b, mq->ctr[0], mq->ctr[1]);
    };
    LABEL(l, "z%02dmscb%02d-rd_req_q", (int)z, (int)m);
    q(&ic->rdq);
    LABEL(l, "z%02dmscb%02d-usr_rd_req_q", (int)z, (int)m);
    q(&ic->hp_rdq);
    for (u32 d = 0; ic->mscb && d < ic->mscb->ndus; d++)
        if (ic->mscb->dus[d] && ic->mscb->dus[d]->sch) {
            LABEL(l, "z%02dmscb%02ddie%2d-wr_req_q", (int)z, (int)m, (int)ic->mscb->dus[d]->du_no);
            q(&ic->mscb->dus[d]->sch->wrq);
        }
    LABEL(l, "z%02dmscb%02d-er_req_q", (int)z, (int)m);
    q(&ic->erq);
    LABEL(l, "z%02dmscb%02d-cur-cg-ids", (int)z, (int)m);
    seq_printf(s, "%-40s :", l);
    for (u32 c = 0; c < ic->ncols && c < NDM_MAX_COLUMNS; c++)
        seq_printf(s, "%04d ", (int)ic->cols[c].cur_cg);
    seq_puts(s, "\n");
    bool any = false;
    // Bit map with one bit for each group of a column, all set when every group is free: 8 groups
    // give 0xff. 64 or more needs its own case, since shifting a 64-bit value by 64 is undefined.
    u64 full = ic->max_cgs_on_col >= 64 ? ~0ull : ((1ull << ic->max_cgs_on_col) - 1);
    // Only columns with at least one group not free are listed. The any flag then ends the line,
    // so no blank line appears when all columns are free.
    for (u32 c = 0; c < ic->ncols && c < NDM_MAX_COLUMNS; c++)
        if (ic->cols[c].cg_free != full) {
            seq_printf(s, "m-%02d: free_cg_bmap %016llx, ", (int)c, ull(ic->cols[c].cg_free));
            any = true;
        }
    if (any)
        seq_puts(s, "\n");
    any = false;
    for (u32 c = 0; c < ic->ncols && c < NDM_MAX_COLUMNS; c++)
        for (u32 g = 0; ic->cols[c].cgs && g < ic->max_cgs_on_col; g++) {
            // The counters are stored as read, write, erase, but the row prints them as e, r, w,
            // hence the order 2, 0, 1 in the call. Groups with all three at zero are skipped. The
            // scnt part is constant zeros.
            const u32 *k = ic->cols[c].cgs[g].kind_ctr;
            if (!k[0] && !k[1] && !k[2])
                continue;
            seq_printf(s, "m-%02d: cg-%02d rcnt-e%04d-r%04d-w%04d scnt-e%04d-r%04d-w%04d, ", (int)c, (int)g,
                       (int)k[2], (int)k[0], (int)k[1], 0, 0, 0);
            any = true;
        }
    if (any)
        seq_puts(s, "\n");
    return 0;
}

/* ---- "mtags%d" ---- */

static int mtags_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    // These files are created with a controller as priv, one file for each, so the device state is
    // reached through the controller.
    struct sch_ctrl *ctrl = static_cast<struct sch_ctrl *>(r->priv);
    struct sch_card_stats *cs = ctrl->sds->cstats;
    if (*pos == 0)
        seq_puts(s, " <mtag>       <ctr0_exp>       <ctr0_got>          <fep_pend_stag_mask> <err_resp_per_stag>     "
                    "<forced_err_resp_per_stag>\n");
    if (*pos < 0 || (u64)*pos >= ctrl->nmtags)
        return 0;
    const struct mtag_rec *t = &ctrl->mtags[*pos];
    seq_printf(s, "0x%05llx %16llu %16llu ", ull((u64)*pos), ull(t->allocs), ull(t->frees));
    // Both strings are 8 characters long, which keeps the columns after them in line whether or
    // not the mark is shown.
    seq_puts(s, t->allocs == t->frees ? "        " : " (ATTN) ");
    seq_printf(s, " 0x%02x                 ", (unsigned)t->sampled_cols);
    // Stays null if there is no statistics block, the controller is past the tables, its table was
    // not set up or the tag lies beyond it. The row is still printed, with zeros in the error
    // columns. The bounds are tested before the index is used, so keep the order of the
    // conditions.
    const struct sch_mtag_errs *e =
        cs && ctrl->idx < SCH_MAX_STAT_CTRLS && cs->mtag_errs[ctrl->idx] && (u64)*pos < cs->nmtags[ctrl->idx]
            ? &cs->mtag_errs[ctrl->idx][*pos]
            : nullptr;
    // Joins the slots with colons and ends the last one with blanks instead: three slots holding
    // 1, 0 and 2 would print as "1:0:2". The loop after it does the same for the forced errors.
    for (u32 i = 0; i < SCH_MTAG_SLOTS; i++)
        seq_printf(s, i + 1 < SCH_MTAG_SLOTS ? "%llu:" : "%llu             ", ull(e ? ld(e->err[i]) : 0));
    for (u32 i = 0; i < SCH_MTAG_SLOTS; i++)
        seq_printf(s, i + 1 < SCH_MTAG_SLOTS ? "%llu:" : "%llu ", ull(e ? ld(e->forced[i]) : 0));
    seq_puts(s, "\n");
    return 0;
}

/* ---- creation ---- */

struct statfile {
    // One row describes one register file, and sch_statfiles_init turns it into a vreg. A new file
    // needs a row, its show function and a matching SCH_NUM_FILES; the init loop needs no change
    // unless the file has an unusual number of instances.
    const char *name;
    u64 flags;
    vreg_seq_show_t show;
    // Null for files that have nothing to reset.
    vreg_write_t write;
    // Set when the file has an instance for each MSCB; the show function then gets the MSCB number
    // in *pos.
    int per_mscb;
    // Size handed to init_reg_single2 for the file, 0 for those that need no buffer of their own.
    u32 privsz;
    // Places the file in the device's debug directory, if there is one, instead of the directory
    // given to init.
    int debug_dir;
    // Makes priv the completion state instead of the device state. The show and write functions of
    // the row must cast priv to match.
    int comp;
};

// The position of a row is also its index in cs->regs. SCH_NUM_FILES must equal the number of
// rows: spare entries would be zero-filled, and the init loop would pass on their null name.
static const struct statfile files[SCH_NUM_FILES] = {
    {"sch_stats", 0x183, sch_stats_show, sch_stats_write, 0, 0, 0, 0},
    {"tpool", 0x183, tpool_show, tpool_write, 1, 0, 0, 0},
    {"dmawrbufs", 0x183, dmawr_show, dmawr_write, 1, 0, 0, 0},
    {"dustats", 0x183, dustats_show, dustats_write, 1, 0, 0, 0},
    {"dumisc", 0x180, dumisc_show, nullptr, 1, 0, 0, 0},
    {"duoptimes", 0x183, duoptimes_show, duoptimes_write, 1, 0, 0, 0},
    {"dumap", 0x180, dumap_show, nullptr, 0, 0, 0, 0},
    {"qstats", 0x183, qstats_show, qstats_write, 1, 0, 0, 0},
    {"cqstats", 0x183, cqstats_show, cqstats_write, 0, 0, 0, 1},
    {"diags", 0x1a0, ndm_diags_show, nullptr, 0, 328, 0, 0},
    {"corvstats", 0x1a0, ndm_sstats_show, nullptr, 0, 98304, 0, 0},
    {"credits", 0x183, rl_credits_show, nullptr, 1, 0, 1, 0},
};

// Creates the files of the table and then one mtags file for each controller. It is all or
// nothing: on the first failure, what was created is removed again and the error returned.
// sds->cstats must exist beforehand, with both register counts at zero, because cleanup relies on
// them.
int sch_statfiles_init(struct sch_dev_state *sds, struct pxmdebug_ctrl *dir)
{
    struct sch_card_stats *cs = sds->cstats;
    if (!cs || !dir)
        return -EINVAL;
    // Directory for the rows with debug_dir set. Without a device or a device directory it falls
    // back to dir, so those files are still created.
    struct pxmdebug_ctrl *dbg = sds->dev && sds->dev->ctrl ? sds->dev->ctrl : dir;
    int rc = 0;
    for (u32 i = 0; i < SCH_NUM_FILES && !rc; i++) {
        const struct statfile *f = &files[i];
        struct vreg *r = &cs->regs[i];
        void *priv = f->comp ? static_cast<void *>(&sds->comp) : static_cast<void *>(sds);
        rc = init_reg_single2(f->privsz, r, f->name, 0, f->flags, f->debug_dir ? dbg : dir, priv);
        if (rc)
            break;
        // Raised only after the register exists, so cleanup covers the files made so far and
        // leaves out the one that failed. If the fourth file fails, nregs is 3 and entries 2 to 0
        // are removed.
        cs->nregs = i + 1;
        r->seq_show = f->show;
        r->write = f->write;
        // Number of times the show function runs in a pass: once for each MSCB, once for each
        // completion node but at least once, or once in total. The test for 'o' as second letter
        // picks "corvstats", which has 16 slices. A new card-wide file with an 'o' there would
        // also get 16 instances.
        r->item_count = f->per_mscb ? sds->num_mscbs : f->comp ? (sds->comp.num_nodes ? sds->comp.num_nodes : 1)
                                    : f->name[1] == 'o' ? 16 : 1;
    }
    for (u32 c = 0; !rc && c < sds->num_ctrls && c < SCH_MAX_STAT_CTRLS; c++) {
        char name[16];
        snprintf(name, sizeof(name), "mtags%d", (int)c);
        struct vreg *r = &cs->mtag_regs[c];
        // Each file is bound to its own controller through priv, which is what mtags_show expects,
        // and has one instance for each mtag.
        rc = init_reg_single2(0, r, name, 0, 0x180, dir, &sds->ctrls[c]);
        if (rc)
            break;
        cs->nmtag_regs = c + 1;
        r->seq_show = mtags_show;
        r->item_count = sds->ctrls[c].nmtags;
    }
    // Also reached when a file of the first loop failed: the second loop then doesn't run, as its
    // condition tests rc.
    if (rc)
        sch_statfiles_cleanup(sds);
    return rc;
}

void sch_statfiles_cleanup(struct sch_dev_state *sds)
{
    struct sch_card_stats *cs = sds->cstats;
    if (!cs)
        return;
    // Removes the registers in the reverse order of their creation. The test comes before the
    // decrement, so the unsigned index runs from nmtag_regs - 1 down to 0, and a count of 0 skips
    // the loop.
    for (u32 c = cs->nmtag_regs; c-- > 0;)
        cleanup_some_registers2(&cs->mtag_regs[c], 1);
    cs->nmtag_regs = 0;
    for (u32 i = cs->nregs; i-- > 0;)
        cleanup_some_registers2(&cs->regs[i], 1);
    // With both counts back at zero a second call finds nothing to remove, so cleanup may follow
    // an init that failed and already cleaned up.
    cs->nregs = 0;
}
