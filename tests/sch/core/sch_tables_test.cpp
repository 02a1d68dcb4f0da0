/* The scheduler's operation, status and name tables, and the report of its
 * settings at module start. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostic/pxmdebug.h"
#include "kplat/host.h"
#include "kplat/module.h"
#include "sch/core/sch_stats.h"
#include "ndm/sch_issue.h"
#include "sch/comp/comp_int.h"
#include "ndm/sch_tables.h"

namespace {

// Runs sch_module_init() and compares what it leaves behind, the global tables and the lines in
// the log, with expectations written out by hand. Each test sets up its inputs first, then calls
// the init, then reads results. The status lookups return a code that in turn indexes the errno
// and name tables, so those are checked together. Tables and settings are globals shared by the
// tests, so the fixture restores the settings, and two tests overwrite the tables beforehand to
// prove that the init itself writes them.
std::vector<std::string> log_lines()
{
    std::vector<std::string> out = plat_dmesg_lines();
    // One trailing newline is cut from each line, since the suffix checks would otherwise compare
    // against "0x0\n" and fail.
    for (std::string &l : out)
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
    return out;
}

bool ends_with(const std::string &s, const std::string &tail)
{
    // The size test has to come first: with a tail longer than s the unsigned subtraction would
    // wrap, and compare() throws for a start beyond the end.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class SchTables : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Lines logged before the test would otherwise be counted by the checks on the number of
        // lines.
        plat_dmesg_clear();
        default_severity = 3;
    }
    // Puts back the values at which the init reports nothing. DefaultsLogNothing relies on them,
    // whichever test ran before it.
    void TearDown() override
    {
        dma_mode = 2;
        enable_esr = 1;
        wl_cache = 1;
        sim_hw_noewt_dw_err = 0;
    }
};

TEST_F(SchTables, DefaultsLogNothing)
{
    sch_module_init();
    EXPECT_TRUE(log_lines().empty());
}

/* dma_mode set as the loader sets a parameter: through the module's table. */
TEST_F(SchTables, DmaModeParameterReportedOnce)
{
    struct kernel_param *p = THIS_MODULE->params;
    while (p && strcmp(p->name, "dma_mode"))
        p = p->next;
    // The walk ends with a null p if no entry has the name, so this must stop the test before p is
    // dereferenced.
    ASSERT_NE(p, nullptr);
    // The write through p->arg below casts to int, which is right only for this type.
    EXPECT_EQ(p->type, KPARAM_int);
    EXPECT_STREQ(p->desc, "Internal use only.");
    *(int *)p->arg = 0;

    sch_module_init();
    std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(ends_with(lines[0], "Module param dma_mode set to 0x0")) << lines[0];
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(lines[0].rfind("<3>ZTC: [", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(":I] "), std::string::npos) << lines[0];
}

TEST_F(SchTables, DifferingSettingsReportedInOrder)
{
    // Assigned in another order than the one expected below, so the order of the report has to
    // come from the init.
    wl_cache = 5;
    dma_mode = -1;
    sim_hw_noewt_dw_err = 1;
    enable_esr = 0;

    sch_module_init();
    std::vector<std::string> lines = log_lines();
    // The -1 in dma_mode is expected with sixteen hex digits: the int is sign-extended to 64 bits
    // before it is printed, not shown as 0xffffffff.
    const char *want[] = {
        "Module param enable_esr set to 0x0",
        "Module param dma_mode set to 0xffffffffffffffff",
        "Module param sim_hw_noewt_dw_err set to 0x1",
        "Module param wl_cache set to 0x5",
    };
    // Fatal, because the loop indexes lines by the length of want.
    ASSERT_EQ(lines.size(), ARRAY_SIZE(want));
    for (size_t i = 0; i < ARRAY_SIZE(want); i++)
        EXPECT_TRUE(ends_with(lines[i], want[i])) << lines[i];
}

enum { FE, BE };

TEST_F(SchTables, StatusLookupByLowestSetBit)
{
    // Each case gives the status bits and the expected code, errno and name. For example 3u << 13
    // sets bits 13 and 14; bit 13 is the lower, so the DW-Commit row gives code 12, and that entry
    // holds -EIO and "Alt2_Fail".
    struct lookup_case {
        const char *what;
        int side;
        u32 kind, status;
        u8 code;
        s32 err;
        const char *name;
    } cases[] = {
        {"DW-Commit bit 11", BE, 3, 1u << 11, 10, 0, "Alt1_Used"},
        {"DW-Commit bit 12 under bit 31", BE, 3, 1u << 12 | 1u << 31, 11, 0, "Alt2_Used"},
        {"DW-Commit bit 13 under bit 14", BE, 3, 3u << 13, 12, -EIO, "Alt2_Fail"},
        {"DW-Commit 0 is bit 0", BE, 3, 0, 9, -ETIMEDOUT, "Bad_Block"},
        {"Erase bit 9", BE, 5, 1u << 9, 9, -ETIMEDOUT, "Bad_Block"},
        {"Erase bit 9 under 10", BE, 5, 3u << 9, 9, -ETIMEDOUT, "Bad_Block"},
        {"Erase bit 11 not listed", BE, 5, 1u << 11, 15, -EIO, "Unexpected"},
        {"Read 0 is bit 0", BE, 0, 0, 13, -EIO, "IO"},
        {"Read bit 10", BE, 0, 1u << 10 | 1u << 30, 3, -ENODATA, "EraseDB"},
        {"Alt-Scan bit 5", BE, 7, 1u << 5, 1, 0, "CE"},
        {"Non-DW-WR bit 14", BE, 4, 1u << 14, 9, -ETIMEDOUT, "Bad_Block"},
        {"Read front end bit 8", FE, 0, 1u << 8, 6, -EIO, "UE"},
        {"Sub-Bi-Read front end bit 8", FE, 8, 1u << 8 | 1u << 20, 0, 0, "Success"},
        {"Read front end 0 is bit 0", FE, 0, 0, 15, -EIO, "Unexpected"},
        {"front end beyond its row", FE, 0, 1u << 9, 15, -EIO, "Unexpected"},
    };
    sch_module_init();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        u8 code = c.side == BE ? sch_be_status(c.kind, c.status) : sch_fe_status(c.kind, c.status);
        // Fatal, because the code is used as an index into both tables right after.
        ASSERT_EQ(code, c.code);
        EXPECT_EQ(blk_status_to_zio_status[code], c.err);
        EXPECT_STREQ(errstr[code], c.name);
    }

    /* Kind 9 on either side, and a DW-Start's front end, whatever the bits. */
    for (u32 bit = 0; bit <= 32; bit++) {
        // The 33rd round stands for a status of 0. Shifting a 32-bit value by 32 is undefined, so
        // it can't come from the shift.
        u32 status = bit < 32 ? 1u << bit : 0;
        SCOPED_TRACE(status);
        EXPECT_EQ(sch_be_status(9, status), 15);
        EXPECT_EQ(sch_fe_status(9, status), 15);
        EXPECT_EQ(sch_fe_status(1, status), 15);
        EXPECT_EQ(blk_status_to_zio_status[sch_fe_status(1, status)], -EIO);
    }
}

TEST_F(SchTables, OperationTable)
{
    const u32 counts[SCH_NUM_OP_KINDS] = {2, 1, 1, 1, 1, 1, 1, 2, 2, 0};
    // Holds nine records for ten kinds: kind 9 has none, which is why the loop below checks k < 9
    // before indexing it.
    const struct msc_op_static_info *records[] = {
        &rd_op_static_info, &dw_start_op_static_info, &dw_wr_op_static_info, &dw_commit_op_static_info,
        &nonewt_wr_op_static_info, &er_op_static_info, &alt_set_op_static_info, &alt_scan_op_static_info,
        &sub_bi_rd_op_static_info,
    };
    int (*const hooks[SCH_NUM_OP_KINDS])(struct msc_req *) = {
        prep_nolock_for_rd,       prep_nolock_for_dwstart, prep_nolock_for_dwwrite,   prep_nolock_for_dwcommit,
        prep_nolock_for_nonewt_wr, prep_nolock_for_er,     prep_nolock_for_alt_set,   prep_nolock_for_alt_scan,
        prep_nolock_for_sub_bi_rd, nullptr,
    };
    // DW-Start and DW-Commit share one routine, so the same pointer is expected at 1 and 3.
    int (*const dcqs[SCH_NUM_OP_KINDS])(struct msc_req *) = {
        do_rd_dcq_processing,        do_dwsc_dcq_processing,    do_dwwrite_dcq_processing,
        do_dwsc_dcq_processing,      do_nonewt_wr_dcq_processing, do_er_dcq_processing,
        do_common_dcq_processing,    do_alt_scan_dcq_processing, do_sub_bi_rd_dcq_processing,
        nullptr,
    };
    sch_module_init();
    for (int k = 0; k < SCH_NUM_OP_KINDS; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(op_static_info[k].count, counts[k]);
        EXPECT_EQ(op_static_info[k].prep_nolock, hooks[k]);
        EXPECT_EQ(op_static_info[k].dcq, dcqs[k]);
        if (k < 9) {
            EXPECT_EQ(records[k]->count, counts[k]);
        }
    }
}

/* Every entry of both status tables, against the listed exceptions, after
 * the tables were filled with garbage. */
TEST_F(SchTables, StatusTablesWholly)
{
    // Every pair of bit and code applies to every kind in the row: {10, 3} in the first back-end
    // row sets bit 10 to code 3 for kinds 0, 7 and 8.
    struct row { std::vector<int> kinds; std::vector<std::pair<int, int>> bits; };
    const row be_rows[] = {
        {{0, 7, 8}, {{0, 13}, {1, 0}, {2, 6}, {5, 1}, {7, 6}, {10, 3}}},
        {{1, 2}, {{1, 0}}},
        {{3}, {{0, 9}, {1, 0}, {7, 9}, {9, 9}, {11, 10}, {12, 11}, {13, 12}, {14, 0}}},
        {{4}, {{0, 9}, {1, 0}, {7, 9}, {9, 9}, {14, 9}}},
        {{5}, {{0, 9}, {1, 0}, {7, 9}, {9, 9}}},
        {{6}, {{0, 13}, {1, 0}}},
    };
    const row fe_rows[] = {
        {{0}, {{2, 0}, {8, 6}}},
        {{8}, {{2, 0}, {8, 0}}},
    };
    u8 be_want[SCH_NUM_OP_KINDS][SCH_BE_STATUS_BITS];
    u8 fe_want[SCH_NUM_OP_KINDS][SCH_FE_STATUS_BITS];
    // Code 15 is the expectation for whatever the rows don't list, including the whole of kind 9.
    // A bytewise fill works because the entries are u8.
    memset(be_want, 15, sizeof(be_want));
    memset(fe_want, 15, sizeof(fe_want));
    for (const auto &r : be_rows)
        for (int k : r.kinds)
            for (auto [bit, code] : r.bits)
                be_want[k][bit] = (u8)code;
    for (const auto &r : fe_rows)
        for (int k : r.kinds)
            for (auto [bit, code] : r.bits)
                fe_want[k][bit] = (u8)code;

    // 0xAA is no expected code, so an entry the init skipped shows up as 170 instead of passing on
    // a leftover value.
    memset(be_status, 0xAA, sizeof(be_status));
    memset(fe_status, 0xAA, sizeof(fe_status));
    memset(blk_status_to_zio_status, 0xAA, sizeof(blk_status_to_zio_status));
    sch_module_init();
    for (int k = 0; k < SCH_NUM_OP_KINDS; k++) {
        for (int b = 0; b < SCH_BE_STATUS_BITS; b++)
            EXPECT_EQ(be_status[k][b], be_want[k][b]) << "be kind " << k << " bit " << b;
        for (int b = 0; b < SCH_FE_STATUS_BITS; b++)
            EXPECT_EQ(fe_status[k][b], fe_want[k][b]) << "fe kind " << k << " bit " << b;
    }
    // Indexed by status code, with Linux errno numbers written out: code 3 gives -61 (ENODATA),
    // code 9 gives -110 (ETIMEDOUT).
    const s32 errnos[SCH_NUM_BLK_STATUS] = {0, 0, 0, -61, -16, -5, -5, -5, -13, -110, 0, 0, -5, -5, -22, -5};
    for (int c = 0; c < SCH_NUM_BLK_STATUS; c++)
        EXPECT_EQ(blk_status_to_zio_status[c], errnos[c]) << "code " << c;
}

// Taking the table by reference keeps its dimensions, so N and W are the real row count and row
// width. A failed ASSERT returns from this helper only; the caller goes on to its next table.
template <size_t N, size_t W>
void expect_names(const char (&table)[N][W], const std::vector<const char *> &want, const char *what)
{
    ASSERT_EQ(N, want.size()) << what;
    for (size_t i = 0; i < N; i++) {
        // strnlen() returns W when a row has no terminator. The string comparison would then run
        // on into the next row, so this has to stop first.
        ASSERT_LT(strnlen(table[i], W), W) << what << " " << i << " unterminated";
        EXPECT_STREQ(table[i], want[i]) << what << " " << i;
    }
}

TEST_F(SchTables, NameTablesBoundedAndTerminated)
{
    // With every byte set to 'x' no terminator is left over, so the init must write them all, even
    // for the empty names such as cache types 9 and 13.
    memset(msc_req_stats_opstr, 'x', sizeof(msc_req_stats_opstr));
    memset(cache_type_str, 'x', sizeof(cache_type_str));
    memset(pg_type_name, 'x', sizeof(pg_type_name));
    memset(errstr, 'x', sizeof(errstr));
    memset(duoptimes_str, 'x', sizeof(duoptimes_str));
    sch_module_init();

    expect_names(msc_req_stats_opstr,
                 {"Read", "DW-Start", "DW-Write", "DW-Commit", "Non-DW-WR", "Erase", "Alt-Set", "Alt-Scan",
                  "Sub-Bi-Read", "DW-Recov-Read", "DW-Start-DP", "DW-Write-DP", "DW-Commit-DP", "Non-DW-WR-DP",
                  "Unknown"},
                 "op kind");
    EXPECT_EQ(sizeof(msc_req_stats_opstr[0]), 15u);
    expect_names(cache_type_str,
                 {"user_data", "usb_data", "gc_ftl", "mtlog", "rmapl0", "rmapl1", "segh", "sb", "mtlog_usb", "",
                  "data erase", "segh erase", "sb erase", ""},
                 "cache type");
    EXPECT_EQ(sizeof(cache_type_str[0]), 15u);
    expect_names(pg_type_name, {"EL0", "EL1", "EL2", "OL0", "OL1", "OL2", "EU0", "EU1", "OU"}, "page type");
    // Three characters and the terminator fill the row exactly; a longer page type name would not
    // fit.
    EXPECT_EQ(sizeof(pg_type_name[0]), 4u);
    expect_names(errstr,
                 {"Success", "CE", "", "EraseDB", "Retry", "Part_EraseDB", "UE", "SRAM-UE", "DW_blocked",
                  "Bad_Block", "Alt1_Used", "Alt2_Used", "Alt2_Fail", "IO", "Invalid", "Unexpected"},
                 "block status");
    EXPECT_EQ(sizeof(errstr[0]), 15u);
    expect_names(duoptimes_str,
                 {"prep_nolk", "req_queue", "prep", "fillrqpkt", "hw", "resp_process", "comp_queue", "dcq_fn",
                  "time_samples"},
                 "latency stage");
    EXPECT_EQ(sizeof(duoptimes_str[0]), 20u);
}

} // namespace
