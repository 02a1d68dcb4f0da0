/* The "gc" register file. Counters are read without a lock: a momentary
 * view is enough. */
#include "ftl/src/gc/btu_gc.h"
#include "ftl/src/gc/gc_pass.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/rl/rate_limit.h"
#include "kplat/seq.h"

// Prints the GC counters, the per-kind slot figures and the idle-GC settings as one text listing,
// a label and a value per line. Small helpers fix the column width, 24 for the general rows and 30
// for the idle ones, and choose between unsigned and signed output. The show function reads the
// live state and resets nothing, so rows printed in one call can differ slightly in age.
static void u(struct seq_file *s, const char *label, u32 v) { seq_printf(s, "%-24s : %u\n", label, v); }
// For totals that can outgrow 32 bits, such as byte counts and the dropped-record counters.
static void u64l(struct seq_file *s, const char *label, u64 v)
{
    seq_printf(s, "%-24s : %llu\n", label, (unsigned long long)v);
}
// Looks the counter up by its index; the value passes through a u32 on its way to the output.
static void c(struct seq_file *s, struct gc_state *g, const char *label, enum gc_ctr i) { u(s, label, g->ctr[i].load()); }
static void iu(struct seq_file *s, const char *label, u64 v)
{
    seq_printf(s, "%-30s : %llu\n", label, (unsigned long long)v);
}
// Signed, for limits and differences that may be negative.
static void id(struct seq_file *s, const char *label, s64 v) { seq_printf(s, "%-30s : %lld\n", label, (long long)v); }

int ftl_gc_stats_show(struct seq_file *s, struct vreg *r, s64 *)
{
    struct btu_device *dev = (struct btu_device *)r->priv;
    struct gc_state *g = gc_of(dev);
    // Without GC state the file reads as empty and the call still succeeds.
    if (!g)
        return 0;
    // Held as u64 so that the products below are formed in 64 bits: 3,000,000 blocks of 4096 bytes
    // are 12,288,000,000 bytes, well past the 32-bit range.
    const u64 bs = dev->blk_size, ss = dev->sec_size;
    // This row and a few others carry their own tabs and spaces instead of using the helper, so
    // their text differs from the padded rows. Moving them to the helper would change the output
    // for whoever parses it.
    seq_printf(s, "GC Success\t\t : %u\n", g->ctr[GCC_SUCCESS].load());
    c(s, g, "GC failed", GCC_FAILED);
    c(s, g, "GC repeat", GCC_REPEAT);
    c(s, g, "GC collision", GCC_COLLISION);
    seq_printf(s, "GC LBNs skipped    \t : %u\n", g->ctr[GCC_LBN_SKIPPED].load());
    seq_printf(s, "GC hunt down case        : %u\n", g->ctr[GCC_HUNT_DOWN].load());
    c(s, g, "GC DU skipped", GCC_DU_SKIPPED);
    c(s, g, "GC SOS", GCC_SOS);
    c(s, g, "GC ret forced", GCC_RET_FORCED);
    c(s, g, "GC USB skip ref", GCC_USB_SKIP_REF);
    c(s, g, "GC USB skip seq", GCC_USB_SKIP_SEQ);
    c(s, g, "GC USB skip sect", GCC_USB_SKIP_SECT);
    c(s, g, "GC no valid blocks", GCC_NO_VALID);
    // The value is the pending wake-up flag. The GC thread clears it before it starts a pass, so
    // it can read 0 while a pass is running.
    u(s, "GC ON", g->gc_wakeup.load());
    c(s, g, "GC segs", GCC_SEGS);
    c(s, g, "GC times", GCC_TIMES);
    c(s, g, "GC REG Erase", GCC_REG_ERASE);
    c(s, g, "GC USB Erase", GCC_USB_ERASE);
    c(s, g, "GC BBR WBs alloc", GCC_BBR_WBS);
    c(s, g, "GC blocks moved", GCC_BLOCKS_MOVED);
    u64l(s, "GC bytes moved", g->ctr[GCC_BLOCKS_MOVED].load() * bs);
    c(s, g, "GC rblocks moved", GCC_RBLOCKS_MOVED);
    u64l(s, "GC rbytes moved", g->ctr[GCC_RBLOCKS_MOVED].load() * bs);
    c(s, g, "GC USB sects moved", GCC_USB_SECTS_MOVED);
    // Sector counts are scaled by the sector size, unlike the block counts above.
    u64l(s, "GC USB bytes moved", g->ctr[GCC_USB_SECTS_MOVED].load() * ss);
    c(s, g, "GC USB sects merge", GCC_USB_SECTS_MERGE);
    // The array index is the record class: 4, 3 and 2 are printed as H, M and L. Lower indexes are
    // not shown.
    u64l(s, "GC REC_H dropped", g->rec_dropped[4].load());
    u64l(s, "GC REC_M dropped", g->rec_dropped[3].load());
    u64l(s, "GC REC_L dropped", g->rec_dropped[2].load());
    u64l(s, "GC REC_H drop collision", g->rec_drop_coll[4].load());
    u64l(s, "GC REC_M drop collision", g->rec_drop_coll[3].load());
    u64l(s, "GC REC_L drop collision", g->rec_drop_coll[2].load());
    c(s, g, "GC REC_M hot", GCC_REC_M_HOT);
    c(s, g, "GC REC_M cold", GCC_REC_M_COLD);
    c(s, g, "GC REC cap drop", GCC_REC_CAP_DROP);
    c(s, g, "GC Delete Segments", GCC_DELETE_SEGS);
    c(s, g, "GC BBR pbn read", GCC_BBR_PBN_READ);
    c(s, g, "GC USB l4node got", GCC_L4_GOT);
    c(s, g, "GC USB l4node drop", GCC_L4_DROP);
    rate_limit_show_stats_seq(g->reg_rl_id, s, "REG");
    rate_limit_show_stats_seq(g->usb_rl_id, s, "USB");
    seq_printf(s, "GC rate half       \t : %u\n", g->ctr[GCC_RATE_HALF].load());
    c(s, g, "GC rate zero", GCC_RATE_ZERO);
    c(s, g, "GC rate inc", GCC_RATE_INC);
    // Indexed by the kind number, so the order of the strings has to follow the GC_KIND values. A
    // new kind needs a string here, or a null pointer reaches the format.
    static const char *const kinds[GC_KINDS] = {"reg", "usb", "ret"};
    for (u32 k = 0; k < GC_KINDS; k++) {
        // The longest label, "GC write fired usb", has 18 characters, so it fits with its
        // terminator.
        char l[32];
        snprintf(l, sizeof(l), "GC rdone pend %s", kinds[k]);
        u(s, l, g->io[k].rdone.load());
        snprintf(l, sizeof(l), "GC wdone pend %s", kinds[k]);
        // Despite the label, this is the number of free slots. Set-up starts it at the number of
        // pools, so with 8 pools a kind that has no slot in use shows 8, not 0.
        u(s, l, g->io[k].free_slots.load());
        snprintf(l, sizeof(l), "GC read fired %s", kinds[k]);
        u(s, l, g->io[k].read_fired.load());
        snprintf(l, sizeof(l), "GC write fired %s", kinds[k]);
        u(s, l, g->io[k].write_fired.load());
    }
    seq_printf(s, "GC rmap wait\t\t : %Lu\n", (unsigned long long)g->rmap_wait.load());
    c(s, g, "GC rmap outliers", GCC_RMAP_OUTLIERS);
    c(s, g, "GC rmap sync reads", GCC_RMAP_SYNC);
    // The raw request word in decimal, so several request bits may be added together in one
    // number.
    u(s, "GC type", g->gc_request.load());
    c(s, g, "GC metalog credits", GCC_METALOG_CREDITS);
    c(s, g, "GC zero iou blocks", GCC_ZERO_IOU);
    c(s, g, "GC victim data-seg", GCC_VICTIM_DATA);
    c(s, g, "GC victim gc-seg", GCC_VICTIM_GC);

    seq_printf(s, "IGC gc_mode                    : %d\n", (int)g->gc_mode.load());
    id(s, "IGC Burst capture percentage", idle_gc_burst_capture);
    iu(s, "IGC static igc_thresh", g->igc_thresh);
    // Computed once and used again for the segment difference below, so that both rows agree
    // within one listing.
    const u32 D = gc_idle_threshold(g, g->igc_thresh);
    iu(s, "IGC dynamic igc_thresh", D);
    iu(s, "IGC lspace_thresh", gc_idle_threshold(g, g->lspace_thresh));
    iu(s, "IGC monitor_frequency_sec", g->monitor_frequency_sec);
    iu(s, "IGC num_io_slots_idle_gc", g->num_io_slots_idle_gc);
    iu(s, "IGC num_io_slots_regular_gc", g->num_io_slots_regular_gc);
    id(s, "IGC max_read_allowed_bytes", g->max_read_allowed_bytes);
    id(s, "IGC max_write_allowed_bytes", g->max_write_allowed_bytes);
    id(s, "IGC max_rd_alwed_bytes_idle_gc", g->max_rd_alwed_bytes_idle_gc);
    id(s, "IGC max_wr_alwed_bytes_idle_gc", g->max_wr_alwed_bytes_idle_gc);
    // Both sides are widened to signed before the subtraction: a passive threshold of 100 against
    // a dynamic one of 120 prints -20 and not a huge unsigned number.
    id(s, "IGC igc_segments", (s64)dev->passive_thr - (s64)D);
    id(s, "IGC max_vi_ratio_threshold", g->max_vi_ratio_threshold);
    id(s, "IGC cur_vi_ratio", g->cur_vi_ratio);
    id(s, "IGC avg_vi_ratio", g->avg_vi_ratio);
    id(s, "IGC sample_last_read_bytes", g->sample_last_read_bytes);
    id(s, "IGC sample_last_write_bytes", g->sample_last_write_bytes);
    id(s, "IGC gc_last_usr_read_bytes", g->gc_last_usr_read_bytes);
    id(s, "IGC gc_last_usr_write_bytes", g->gc_last_usr_write_bytes);
    id(s, "IGC total_user_reads_bytes", g->total_user_reads_bytes);
    id(s, "IGC total_user_write_bytes", g->total_user_write_bytes);
    iu(s, "IGC stop_vi_ratio cnt", g->stop_vi_ratio);
    iu(s, "IGC blocks_moved", g->igc_blocks_moved);
    iu(s, "IGC successful_runs", g->successful_runs);
    iu(s, "IGC completed_runs", g->completed_runs);
    iu(s, "IGC user_interrupted_runs", g->user_interrupted_runs);
    // This one lives in the shared counter array, while the run counts around it are plain fields
    // that set-up zeroes.
    iu(s, "IGC idle_gc_forced_stop", g->ctr[GCC_IGC_FORCED_STOP].load());
    iu(s, "IGC idle_gc_total_samples", g->idle_gc_total_samples);
    return 0;
}
