/* The GC's set-up: its text for a fresh instance, the idle thresholds and
 * the burst-capture mend, and how requests are posted. */
#include "gc_fixture.h"
#include "ftl/src/core/btu_params.h"
#include "ftl/src/rl/rate_limit.h"

namespace {

// Checks the GC's set-up against a live instance brought up by the GcDisk fixture: the statistics
// text is compared whole with a template, the idle threshold arithmetic is driven with hand-made
// numbers, and requests are posted first with the GC thread stopped and then with it running. The
// tests share the fixture's device and its GC state g, and read their results from g, from the
// text or from the kernel log. Log lines are mostly judged by how far their count grew, so the
// count has to be taken before the action. Tests that plant values in the request word or the mode
// stop the thread first, since a running one would consume them.
class GcSetup : public GcDisk {
protected:
    // Works on its own copy of the text, so golden stays intact and calls can be nested, one tag
    // per call.
    static std::string fill(std::string t, const std::string &tag, u64 v)
    {
        // Searches from the start again after each replacement and ends when the tag is gone. That
        // is certain to happen because the decimal digits put in hold no percent sign. The closing
        // percent sign also keeps %P% from matching inside %PI%.
        for (size_t p; (p = t.find(tag)) != std::string::npos;)
            t.replace(p, tag.size(), std::to_string(v));
        return t;
    }
};

/* Every label of the file in its order, for an instance that has not
 * collected yet: the idle thresholds from the superblock's reserves. */
static const char golden[] =
    "GC Success\t\t : 0\n"
    "GC failed                : 0\n"
    "GC repeat                : 0\n"
    "GC collision             : 0\n"
    "GC LBNs skipped    \t : 0\n"
    "GC hunt down case        : 0\n"
    "GC DU skipped            : 0\n"
    "GC SOS                   : 0\n"
    "GC ret forced            : 0\n"
    "GC USB skip ref          : 0\n"
    "GC USB skip seq          : 0\n"
    "GC USB skip sect         : 0\n"
    "GC no valid blocks       : 0\n"
    "GC ON                    : 0\n"
    "GC segs                  : 0\n"
    "GC times                 : 0\n"
    "GC REG Erase             : 0\n"
    "GC USB Erase             : 0\n"
    "GC BBR WBs alloc         : 0\n"
    "GC blocks moved          : 0\n"
    "GC bytes moved           : 0\n"
    "GC rblocks moved         : 0\n"
    "GC rbytes moved          : 0\n"
    "GC USB sects moved       : 0\n"
    "GC USB bytes moved       : 0\n"
    "GC USB sects merge       : 0\n"
    "GC REC_H dropped         : 0\n"
    "GC REC_M dropped         : 0\n"
    "GC REC_L dropped         : 0\n"
    "GC REC_H drop collision  : 0\n"
    "GC REC_M drop collision  : 0\n"
    "GC REC_L drop collision  : 0\n"
    "GC REC_M hot             : 0\n"
    "GC REC_M cold            : 0\n"
    "GC REC cap drop          : 0\n"
    "GC Delete Segments       : 0\n"
    "GC BBR pbn read          : 0\n"
    "GC USB l4node got        : 0\n"
    "GC USB l4node drop       : 0\n"
    "REG RL added units     : 0\n"
    "REG RL got units       : 0\n"
    "REG RL got count       : 0\n"
    "REG RL wait count      : 0\n"
    "REG RL rwait count     : 0\n"
    "REG RL cur waiters     : 0\n"
    "REG RL Cur credits     : 0\n"
    "REG RL Cur ratio       : 0\n"
    "REG RL wt credits      : 0\n"
    "REG RL rel wt credits  : 0\n"
    "REG RL nowait exit     : 0\n"
    "REG RL dispatch exit   : 0\n"
    "USB RL added units     : 0\n"
    "USB RL got units       : 0\n"
    "USB RL got count       : 0\n"
    "USB RL wait count      : 0\n"
    "USB RL rwait count     : 0\n"
    "USB RL cur waiters     : 0\n"
    "USB RL Cur credits     : 0\n"
    "USB RL Cur ratio       : 0\n"
    "USB RL wt credits      : 0\n"
    "USB RL rel wt credits  : 0\n"
    "USB RL nowait exit     : 0\n"
    "USB RL dispatch exit   : 0\n"
    "GC rate half       \t : 0\n"
    "GC rate zero             : 0\n"
    "GC rate inc              : 0\n"
    "GC rdone pend reg        : 0\n"
    "GC wdone pend reg        : %P%\n"
    "GC read fired reg        : 0\n"
    "GC write fired reg       : 0\n"
    "GC rdone pend usb        : 0\n"
    "GC wdone pend usb        : %P%\n"
    "GC read fired usb        : 0\n"
    "GC write fired usb       : 0\n"
    "GC rdone pend ret        : 0\n"
    "GC wdone pend ret        : %P%\n"
    "GC read fired ret        : 0\n"
    "GC write fired ret       : 0\n"
    "GC rmap wait\t\t : 0\n"
    "GC rmap outliers         : 0\n"
    "GC rmap sync reads       : 0\n"
    "GC type                  : 0\n"
    "GC metalog credits       : 0\n"
    "GC zero iou blocks       : 0\n"
    "GC victim data-seg       : 0\n"
    "GC victim gc-seg         : 0\n"
    "IGC gc_mode                    : 0\n"
    "IGC Burst capture percentage   : 90\n"
    "IGC static igc_thresh          : %IGC%\n"
    "IGC dynamic igc_thresh         : %D%\n"
    "IGC lspace_thresh              : %L%\n"
    "IGC monitor_frequency_sec      : 30\n"
    "IGC num_io_slots_idle_gc       : %PI%\n"
    "IGC num_io_slots_regular_gc    : %P%\n"
    "IGC max_read_allowed_bytes     : 104857600\n"
    "IGC max_write_allowed_bytes    : 10485760\n"
    "IGC max_rd_alwed_bytes_idle_gc : 1048576\n"
    "IGC max_wr_alwed_bytes_idle_gc : 131072\n"
    "IGC igc_segments               : %SEGS%\n"
    "IGC max_vi_ratio_threshold     : 5461\n"
    "IGC cur_vi_ratio               : 0\n"
    "IGC avg_vi_ratio               : 0\n"
    "IGC sample_last_read_bytes     : 0\n"
    "IGC sample_last_write_bytes    : 0\n"
    "IGC gc_last_usr_read_bytes     : 0\n"
    "IGC gc_last_usr_write_bytes    : 0\n"
    "IGC total_user_reads_bytes     : 0\n"
    "IGC total_user_write_bytes     : 0\n"
    "IGC stop_vi_ratio cnt          : 0\n"
    "IGC blocks_moved               : 0\n"
    "IGC successful_runs            : 0\n"
    "IGC completed_runs             : 0\n"
    "IGC user_interrupted_runs      : 0\n"
    "IGC idle_gc_forced_stop        : 0\n"
    "IGC idle_gc_total_samples      : 0\n"
;

TEST_F(GcSetup, FreshInstanceTextMatchesGolden)
{
    // up() reports trouble through fatal assertions, which would end only up() itself; the wrapper
    // ends the test as well, before dev or g is used.
    ASSERT_NO_FATAL_FAILURE(up());
    const u32 P = dev->num_dus;
    // The cast widens the product to 64 bits, and the division comes last so that rounding down
    // happens once.
    const u64 lspace = (100 - dev->gc_spare_pct) * (u64)dev->total_segs / 100 +
                       btu_super_get_total_ds_rsrvd_segs_idlegc(dev, dev->sb);
    // The 10 is what the default burst capture of 90 percent leaves of the spare reserve. With a
    // reserve of 200 and an lspace of 210 this gives 200 * 10 / 100 + 210 = 230.
    const u64 igc = dev->spare_rsrvd * 10ull / 100 + lspace;
    // The template is filled with one value for both the static and the dynamic igc_thresh, so the
    // instance must have no bad or reduced erase blocks before the two are compared.
    ASSERT_EQ(dev->acct->bad.load() + dev->full_bad_ebs.load() + dev->one_col_ebs.load(), 0u);
    std::string want = fill(fill(fill(golden, "%IGC%", igc), "%D%", igc), "%L%", lspace);
    // Idle GC gets 60 percent of the regular slots, rounded down: 8 pools would give 4.
    want = fill(fill(fill(want, "%PI%", P * 60 / 100), "%P%", P), "%SEGS%", dev->passive_thr - igc);
    // Compares the entire text, so a changed label, space, tab or line order fails here just as a
    // wrong value does.
    EXPECT_EQ(gc_text(), want);
}

/* The share idle GC may recover: a percentage outside 0 .. 100, or one whose
 * share reaches the logical-space threshold, becomes 90 with the warning. */
TEST_F(GcSetup, BurstCaptureOutsideItsRangeBecomesNinety)
{
    ASSERT_NO_FATAL_FAILURE(up());
    // The percentage is a global that outlives the instance. The loop uses only EXPECT checks,
    // which do not leave the test, so the restore after it is reached even when a row fails.
    const int saved = idle_gc_burst_capture;
    // The four inputs stand in the order of the call's arguments. In all rows lspace is (100 - 80)
    // * 1000 / 100 + 10 = 210, and igc is spare * (100 - pct) / 100 + 210 using the percentage
    // after the mend: 150 becomes 90, so 200 * 10 / 100 + 210 = 230.
    struct row {
        int pct;
        u32 spare, segs, spare_pct, ds;
        int want_pct;
        u32 want_lspace, want_igc;
    } rows[] = {
        {50, 200, 1000, 80, 10, 50, 210, 310},      /* kept: 200 x 50 % + 210 */
        {150, 200, 1000, 80, 10, 90, 210, 230},     /* above 100 */
        {-1, 200, 1000, 80, 10, 90, 210, 230},      /* negative */
        {100, 200, 1000, 80, 10, 100, 210, 210},    /* 200 < 210 is kept */
        {100, 220, 1000, 80, 10, 90, 210, 232},     /* share 220 reaches 210 */
        {0, 200, 1000, 80, 10, 0, 210, 410},
    };
    for (const auto &r : rows) {
        // Set anew for each row, because the call below may have replaced the previous row's value
        // with 90.
        idle_gc_burst_capture = r.pct;
        // The message is built from the row's percentage, not from the global, which may be 90 by
        // the time of the second count. Subtracting the earlier count matters for 100, which
        // appears in two rows: the first is kept without a warning, the second is mended with one.
        const int warned = dmesg_count("IGC - invalid burst capture percentage specified : " + std::to_string(r.pct) +
                                       ". Default percentage is set at 90");
        gc_idle_thresholds(g, r.spare, r.segs, r.spare_pct, r.ds);
        EXPECT_EQ(idle_gc_burst_capture, r.want_pct) << r.pct;
        EXPECT_EQ(g->lspace_thresh, r.want_lspace) << r.pct;
        EXPECT_EQ(g->igc_thresh, r.want_igc) << r.pct;
        EXPECT_EQ(dmesg_count("IGC - invalid burst capture percentage specified : " + std::to_string(r.pct) +
                              ". Default percentage is set at 90") - warned,
                  r.want_pct != r.pct ? 1 : 0)
            << r.pct;
    }
    idle_gc_burst_capture = saved;
}

/* With the threads stopped nothing consumes the word: what a post leaves
 * is what it set. */
TEST_F(GcSetup, RequestsSetTheirBitsAndWakeTheThread)
{
    ASSERT_NO_FATAL_FAILURE(up());
    btu_gc_deinit_thread(dev);
    // Kinds 4, 0 and 16 are refused and leave both the word and the mode untouched. Kind 8 sets
    // the SOS bit but no mode, while 9 adds the regular bit and with it the regular mode; a usb
    // request runs in regular mode too.
    struct row {
        u32 kind, want_rq, want_mode;
        const char *log;
    } rows[] = {
        {4, 0, GC_MODE_NONE, "Invalid gc req, fd "},
        {0, 0, GC_MODE_NONE, "Invalid gc req, fd "},
        {16, 0, GC_MODE_NONE, "Invalid gc req, fd "},
        {9, GC_RQ_SOS | GC_RQ_REGULAR, GC_MODE_REGULAR, "No thread to process"},
        {8, GC_RQ_SOS, GC_MODE_NONE, "No thread to process"},
        {2, GC_RQ_USB, GC_MODE_REGULAR, "No thread to process"},
    };
    for (const auto &r : rows) {
        // The previous row's bits and mode must go first, or they would show up in this row's
        // result.
        g->gc_request = 0;
        g->gc_mode = GC_MODE_NONE;
        // Several rows expect the same message, so only the growth of its count belongs to this
        // row.
        const int n = dmesg_count(r.log);
        gc_enque_rq(dev, 1, 0, 0, r.kind);
        EXPECT_EQ(g->gc_request.load(), r.want_rq) << r.kind;
        EXPECT_EQ(g->gc_mode.load(), r.want_mode) << r.kind;
        EXPECT_EQ(dmesg_count(r.log) - n, 1) << r.kind;
    }
    // The rows match the message only up to the descriptor; this also checks that a hexadecimal
    // value follows.
    EXPECT_GE(dmesg_count(std::string("Invalid gc req, fd ") + "0x"), 1);
    // The last row left GC_RQ_USB set, which would hide a force_usb_gc that failed to set it.
    g->gc_request = 0;
    force_usb_gc(dev);
    EXPECT_EQ(g->gc_request.load(), GC_RQ_USB | GC_RQ_USB_FORCED);
    /* A request during idle collection makes the pass regular. */
    g->gc_request = GC_RQ_REGULAR;
    // The regular bit is already in the word, so the mode has to change even though the post adds
    // no new bit.
    g->gc_mode = GC_MODE_IDLE;
    gc_enque_rq(dev, 1, 0, 0, GC_RQ_REGULAR);
    EXPECT_EQ(g->gc_mode.load(), GC_MODE_REGULAR);

    /* A running thread takes the request and ends its pass with the word
     * clear and no mode. */
    ASSERT_EQ(btu_gc_init_thread(dev), 0);
    // The idle step left GC_RQ_REGULAR in the word; it is dropped so that the usb request is the
    // one posted here.
    g->gc_request = 0;
    gc_enque_rq(dev, 1, 0, 0, GC_RQ_USB);
    // The wake-up flag and the word are waited for together, and the mode separately after them,
    // so the test does not depend on all three being cleared at one moment.
    EXPECT_TRUE(ztc_wait_for([&] { return !g->gc_wakeup.load() && !g->gc_request.load(); }, 30000));
    EXPECT_TRUE(ztc_wait_for([&] { return g->gc_mode.load() == GC_MODE_NONE; }, 30000));
}

/* An SOS pass on an instance with no passive segment finds no victim: the
 * cycle costs nothing, the pass says so and ends with its word clear. */
TEST_F(GcSetup, PassWithoutVictimsEndsAtItsFirstCycle)
{
    ASSERT_NO_FATAL_FAILURE(up());
    // The precondition of the whole test: with a passive segment present the pass could find a
    // victim.
    ASSERT_EQ(dev->acct->passive.load(), 0u);
    // Counted before the post, since the running thread may log the line at once.
    const int said = dmesg_count("gc_process_request: No segment found for GC");
    // SOS alone would set no mode, as the request table above shows; the regular bit makes this a
    // regular pass.
    gc_enque_rq(dev, 1, 0, 0, GC_RQ_SOS | GC_RQ_REGULAR);
    EXPECT_TRUE(ztc_wait_for([&] { return dmesg_count("gc_process_request: No segment found for GC") > said; }, 30000));
    // The counters below are read only after the pass has ended.
    EXPECT_TRUE(ztc_wait_for([&] { return !g->gc_request.load() && g->gc_mode.load() == GC_MODE_NONE; }, 30000));
    // One cycle is counted, so the pass did not try again, and finding no victim counts neither as
    // a success nor as a failure. Absolute values will do because a fresh instance starts these
    // counters at 0.
    EXPECT_EQ(g->ctr[GCC_TIMES].load(), 1u);
    EXPECT_EQ(g->ctr[GCC_SUCCESS].load(), 0u);
    EXPECT_EQ(g->ctr[GCC_SEGS].load(), 0u);
    EXPECT_EQ(g->ctr[GCC_FAILED].load(), 0u);
}

} // namespace
