/* The scheduler's register files over a card brought up in process. */
#include <string>
#include <vector>

#include "kplat/seq.h"
#include "ndm_issue_fixture.h"
#include "ndm/lbn2pbn.h"
#include "ndm/ndm_bb.h"
#include "sch/svc/pemu.h"
#include "sch/svc/diags.h"
#include "sch/core/sch_stats.h"
#include "sch/core/tagpool.h"

namespace {

// Gives each test access to the register files as text: reg() looks a file up, show() renders it,
// write() pokes it and line_of() cuts out one line. The files are called directly through their
// seq_show and write hooks, so a test can change a counter and see the effect in the next show().
class StatFiles : public NdmIssueTest {
protected:
    // The ordinary files are searched before the per-controller mtags files, and the name must
    // match exactly. An unknown name gives nullptr, which show() and write() both check.
    struct vreg *reg(const char *name)
    {
        struct sch_card_stats *cs = sds->cstats;
        for (u32 i = 0; i < cs->nregs; i++)
            if (!strcmp(cs->regs[i].name, name))
                return &cs->regs[i];
        for (u32 i = 0; i < cs->nmtag_regs; i++)
            if (!strcmp(cs->mtag_regs[i].name, name))
                return &cs->mtag_regs[i];
        return nullptr;
    }
    std::string show(const char *name)
    {
        struct vreg *r = reg(name);
        if (!r)
            return "<missing>";
        // 4 MiB (1 << 22) for the whole file, because the items are appended to one buffer. Text
        // that did not fit would be lost and make later searches misleading, hence the check of
        // sf.full below.
        std::vector<char> buf(1 << 22);
        struct seq_file sf;
        plat_seq_init(&sf, buf.data(), buf.size());
        for (s64 i = 0; i < r->item_count; i++) {
            // The callback gets the address of a copy, so whatever it does to the position cannot
            // disturb the loop over the items.
            s64 p = i;
            r->seq_show(&sf, r, &p);
        }
        EXPECT_FALSE(sf.full);
        return std::string(buf.data(), sf.count);
    }
    // A failed assertion here leaves write() but not the test that called it.
    void write(const char *name) { struct vreg *r = reg(name); ASSERT_NE(r, nullptr); r->write(r, 0, "1", 1); }
    // Returns the text from the first occurrence of label up to the end of that line, so anything
    // before the label is dropped. An absent label gives an empty string. On a last line without a
    // newline, find() yields npos and substr() stops at the end of the text.
    std::string line_of(const std::string &text, const std::string &label)
    {
        size_t at = text.find(label);
        if (at == std::string::npos)
            return "";
        return text.substr(at, text.find('\n', at) - at);
    }
};

TEST_F(StatFiles, FilesInOrderWithTheirFlagsAndMtagsLast)
{
    struct sch_card_stats *cs = sds->cstats;
    ASSERT_NE(cs, nullptr);
    static const struct { const char *n; u64 f; } want[] = {
        {"sch_stats", 0x183}, {"tpool", 0x183}, {"dmawrbufs", 0x183}, {"dustats", 0x183}, {"dumisc", 0x180},
        {"duoptimes", 0x183}, {"dumap", 0x180}, {"qstats", 0x183}, {"cqstats", 0x183}, {"diags", 0x1a0},
        {"corvstats", 0x1a0}, {"credits", 0x183}};
    // This has to be an assertion that stops the test: the loop below indexes both the table of 12
    // entries and cs->regs.
    ASSERT_EQ(cs->nregs, 12u);
    for (u32 i = 0; i < 12; i++) {
        EXPECT_STREQ(cs->regs[i].name, want[i].n);
        // The mask keeps the low nine bits, so higher flag bits may differ without failing the
        // test.
        EXPECT_EQ(cs->regs[i].flags & 0x1ff, want[i].f) << want[i].n;
    }
    EXPECT_EQ(cs->regs[1].item_count, (s64)sds->num_mscbs);
    EXPECT_EQ(cs->regs[10].item_count, 16);
    ASSERT_EQ(cs->nmtag_regs, sds->num_ctrls);
    EXPECT_STREQ(cs->mtag_regs[0].name, "mtags0");
    EXPECT_EQ(cs->mtag_regs[0].item_count, (s64)sds->ctrls[0].nmtags);
}

TEST_F(StatFiles, SchStatsLinesAndWriteResetsAllButFailedHighPriority)
{
    struct sch_card_stats *cs = sds->cstats;
    std::string t = show("sch_stats");
    size_t ev = t.find("RDQEvent Bit");
    ASSERT_NE(ev, std::string::npos);
    u32 ctrl_lines = 0;
    // Each round steps past one newline until the position reaches the "RDQEvent Bit" text, which
    // counts the lines in front of it. Two controllers would have to give 30.
    for (size_t p = 0; p < ev; p = t.find('\n', p) + 1)
        ctrl_lines++;
    EXPECT_EQ(ctrl_lines, 15u * sds->num_ctrls);
    std::string dd = line_of(t, "Direct DMA ");
    // The label is padded to a fixed column: 10 characters of "Direct DMA" and 29 blanks make 39,
    // and the value starts right after.
    EXPECT_EQ(dd.substr(0, 39), std::string("Direct DMA") + std::string(29, ' '));
    EXPECT_EQ(dd.substr(39), sds->dma_copy ? " : enabled" : " : disabled");

    // Three figures are made nonzero before the write, so the zeros seen afterwards come from the
    // reset and not from counters that were never touched. The third one, failed_hp, must survive
    // as 3.
    mp_ctr_grp_add(&cs->bytes_done[0], 2, 4096);
    mp_ctr_add(&cs->failed_hp[0], 3);
    sds->sch_yields_after_rdq = 7;
    t = show("sch_stats");
    EXPECT_NE(line_of(t, "ctrlr0 DW-Write bytes done").find(": 4096"), std::string::npos);
    write("sch_stats");
    t = show("sch_stats");
    EXPECT_NE(line_of(t, "ctrlr0 DW-Write bytes done").find(": 0"), std::string::npos);
    EXPECT_NE(line_of(t, "SCH Thread Yields after rdq drain").find(": 0"), std::string::npos);
    EXPECT_NE(line_of(t, "ctrlr0 FAILED_HIGH_PRIORITY_REQ").find(": 3"), std::string::npos);
}

TEST_F(StatFiles, MtagsHeaderAttnAndCorvstatsSliceTitles)
{
    std::string t = show("mtags0");
    // rfind() with position 0 can match only at the very start, so this is a test for a prefix.
    EXPECT_EQ(t.rfind(" <mtag>       <ctr0_exp>       <ctr0_got>", 0), 0u);
    EXPECT_EQ(t.find(" (ATTN) "), std::string::npos);
    // Raising allocs alone is enough to get tag 2 flagged. The count is put back below so that the
    // tag ends as it began.
    sds->ctrls[0].mtags[2].allocs++;
    t = show("mtags0");
    // The blank after 0x00002 keeps the label from matching a longer number that begins with the
    // same digits.
    EXPECT_NE(line_of(t, "0x00002 ").find(" (ATTN) "), std::string::npos) << t.substr(0, 400);
    sds->ctrls[0].mtags[2].allocs--;

    std::string c = show("corvstats");
    EXPECT_EQ(c.rfind("Corvel MHz = ", 0), 0u);
    // Slice titles use hexadecimal digits: the file has 16 items, and number 10 must appear as
    // "slicea", not as "slice10".
    EXPECT_NE(c.find("\nslicea:\n"), std::string::npos);
    EXPECT_EQ(c.find("slice10"), std::string::npos);
}

/* "diags" shows what the managers hold: a P/E count and a bad block
 * changed on the card are seen in their lines. */
TEST_F(StatFiles, DiagsShowsTheManagersFigures)
{
    ASSERT_NE(dev->pemu, nullptr);
    const std::string before = show("diags");
    // Each label is searched with a newline in front, so it must begin a line. "Active DB0 = " is
    // checked apart because it opens the text and has no newline before it.
    for (const char *label : {"Num bad blocks in DB0 = ", "Total erase count = ",
                              "Global max erase count = ", "PE Count avg for DB0 = ", "PE life pct for DB0 = ",
                              "Number of partitions = ", "Summary of partitions = ", "power_on_mins = ",
                              "power cycle count = ", "reboot count = ", "num unrecov errors_raid = ",
                              "num recov error_raid    = ", "num_config_runs = ", "num_secure_erases = ",
                              "num_temp_throttle_at_init = ", "num_pwr_throttle_at_init = ",
                              "z0 num_flash_er_bytes = ", "z0 num_recov_errors_dpp    = "})
        EXPECT_NE(before.find(std::string("\n") + label), std::string::npos) << label << "\n" << before;
    EXPECT_EQ(before.find("Active DB0 = "), 0u);
    // Reads the number right behind a label. A missing label yields all ones instead of an
    // exception from stoull(), so the comparisons below fail with the text printed.
    auto value = [&](const std::string &text, const std::string &label) {
        std::string l = line_of(text, label);
        return l.empty() ? ~0ull : std::stoull(l.substr(label.size()));
    };

    /* Erase block 3 of the zone: erased twice on every lane, then one lane
     * marked bad. */
    const s64 off = (s64)z->er_blk_sz * 3;
    ndm_pbn pa;
    ASSERT_EQ(lbn2pbn(z, off, &pa), 0);
    eb_col_list all{};
    ndm_build_lane_list(&z->dus[pa.du], 0xffff, &all);
    for (int i = 0; i < 2; i++)
        pemu_update_pe_count(dev->pemu, &all, &pa, z->eb_shift);
    ASSERT_EQ(ndm_block_mark_bad_noerr_check(z, off, (s64)z->er_blk_sz, 0x1), 0);
    u32 total_bad = 0;
    // A card that reports 0 slices per DB is treated as having one, which keeps the division in
    // the loop valid.
    const u32 spd = dev->slices_per_db ? dev->slices_per_db : 1;
    const std::string after = show("diags");
    // The growth is summed over the DBs, so the test need not know which DB the marked lane
    // belongs to. One lane marked bad must give a total of exactly 1.
    for (u32 b = 0; b < DIAGS_NUM_DBS / spd; b++) {
        const std::string l = "Num bad blocks in DB" + std::to_string(b) + " = ";
        total_bad += (u32)(value(after, l) - value(before, l));
    }
    EXPECT_EQ(total_bad, 1u) << after;
    // Two erases on each listed lane add twice the list's count: 64 lanes would add 128. The
    // maximum is per block and so is just 2.
    EXPECT_EQ(value(after, "Total erase count = "), value(before, "Total erase count = ") + 2 * (u64)all.count) << after;
    EXPECT_EQ(value(after, "Global max erase count = "), 2u) << after;
}

TEST_F(StatFiles, TpoolWriteRestartsEveryPoolButUrd)
{
    ASSERT_GE(sds->num_mscbs, 1u);
    /* The issue paths count allocations in the pool's record. */
    ASSERT_NE(ic->rd_dtp[1].tp.stat, nullptr);
    // One allocation is added to each of two pools with nothing to balance it, which makes both
    // show (ATTN). The write must then clear the mark of er and leave that of urd.
    ic->rd_dtp[1].tp.stat->allocs++;           /* urd */
    ic->er_tp.stat->allocs++;
    std::string t = show("tpool");
    EXPECT_EQ(t.rfind("<tpool name>", 0), 0u);
    EXPECT_NE(line_of(t, "du00_urd").find("(ATTN)"), std::string::npos) << t;
    EXPECT_NE(line_of(t, "du00_er ").find("(ATTN)"), std::string::npos) << t;
    write("tpool");
    t = show("tpool");
    EXPECT_NE(line_of(t, "du00_urd").find("(ATTN)"), std::string::npos) << t;
    EXPECT_EQ(line_of(t, "du00_er ").find("(ATTN)"), std::string::npos) << t;
    // Only urd is put back by hand, since its count outlives the write.
    ic->rd_dtp[1].tp.stat->allocs--;
}

}  // namespace
