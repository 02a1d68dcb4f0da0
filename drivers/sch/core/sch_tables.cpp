/* The scheduler's static tables and settings. */
#include "ndm/sch_tables.h"

#include <cstdio>

#include "kplat/module.h"
#include "diagnostic/pxmdebug.h"
#include "sch/core/sch_stats.h"
#include "ndm/sch_issue.h"
#include "sch/comp/comp_int.h"
#include "ndm/wlc.h"

/* Hooks are set by the files that implement each kind. */
int prep_nolock_for_rd(struct msc_req *rq);
const struct msc_op_static_info rd_op_static_info = {prep_nolock_for_rd, do_rd_dcq_processing, 2};
const struct msc_op_static_info dw_start_op_static_info = {prep_nolock_for_dwstart, do_dwsc_dcq_processing, 1};
const struct msc_op_static_info dw_wr_op_static_info = {prep_nolock_for_dwwrite, do_dwwrite_dcq_processing, 1};
const struct msc_op_static_info dw_commit_op_static_info = {prep_nolock_for_dwcommit, do_dwsc_dcq_processing, 1};
const struct msc_op_static_info nonewt_wr_op_static_info = {prep_nolock_for_nonewt_wr, do_nonewt_wr_dcq_processing, 1};
int prep_nolock_for_er(struct msc_req *rq);
const struct msc_op_static_info er_op_static_info = {prep_nolock_for_er, do_er_dcq_processing, 1};
const struct msc_op_static_info alt_set_op_static_info = {prep_nolock_for_alt_set, do_common_dcq_processing, 1};
const struct msc_op_static_info alt_scan_op_static_info = {prep_nolock_for_alt_scan, do_alt_scan_dcq_processing, 2};
int prep_nolock_for_sub_bi_rd(struct msc_req *rq);
const struct msc_op_static_info sub_bi_rd_op_static_info = {prep_nolock_for_sub_bi_rd, do_sub_bi_rd_dcq_processing, 2};

// These tables hold zeros until sch_module_init fills them, and a zero status cell reads as
// BS_SUCCESS, so nothing may consult them earlier. The first index of op_static_info and of both
// status tables is the op kind. The status tables then take a status bit number and give a block
// status, which blk_status_to_zio_status turns into 0 or a negative errno.
struct msc_op_static_info op_static_info[SCH_NUM_OP_KINDS];
u8 be_status[SCH_NUM_OP_KINDS][SCH_BE_STATUS_BITS];
u8 fe_status[SCH_NUM_OP_KINDS][SCH_FE_STATUS_BITS];
s32 blk_status_to_zio_status[SCH_NUM_BLK_STATUS];

char msc_req_stats_opstr[SCH_NUM_STATS_KINDS][SCH_NAME_LEN];
char cache_type_str[SCH_NUM_CACHE_TYPES][SCH_NAME_LEN];
char pg_type_name[SCH_NUM_PG_TYPES][SCH_PG_TYPE_NAME_LEN];
char errstr[SCH_NUM_BLK_STATUS][SCH_NAME_LEN];

// The initial values are repeated as deflt in settings below. Change both together, or
// sch_module_init will report an untouched setting as altered. pwr_alert_clear_wait_us is not in
// that list, so a different value there goes unreported.
int enable_esr = 1;
int parallel_sp_wr = 1;
int dma_mode = 2;
int enable_rate_limit = 1;
int enable_noewt_dw = 1;
int sim_hw_noewt_dw_err = 0;
int init_dmawr_buf = 0;
int enable_wr_qos = 1;
int enable_rd_qos = 1;
int sch_in_uefi_mode = 0;
int wl_cache = 1;
int enable_wow = 1;
u32 pwr_alert_clear_wait_us = 50000;

module_param(dma_mode, int, 0444);
MODULE_PARM_DESC(dma_mode, "Internal use only.");

namespace {

// The values are row numbers: they must follow the order of rows in sch_module_init and of the
// first nine names in opstr.
enum {
    OP_RD, OP_DW_START, OP_DW_WR, OP_DW_COMMIT, OP_NONEWT_WR, OP_ER, OP_ALT_SET, OP_ALT_SCAN, OP_SUB_BI_RD,
};

// A value is a position in zio_status and blk_status_names, so inserting one here means inserting
// an element in both.
enum {
    BS_SUCCESS, BS_CE, BS_2, BS_ERASEDB, BS_RETRY, BS_PART_ERASEDB, BS_UE, BS_SRAM_UE, BS_DW_BLOCKED,
    BS_BAD_BLOCK, BS_ALT1_USED, BS_ALT2_USED, BS_ALT2_FAIL, BS_IO, BS_INVALID, BS_UNEXPECTED,
};

// fill_status uses the header's constant as its default while the tables below use the enum, so
// the two must agree.
static_assert(BS_UNEXPECTED == SCH_BLK_STATUS_UNEXPECTED);

struct status_entry {
    u32 kinds;      /* bit per op kind */
    u8 bit;
    u8 code;
};

constexpr u32 K(int kind) { return 1u << kind; }
// Bits 0, 7 and 8, which makes 0x181.
constexpr u32 READS = K(OP_RD) | K(OP_ALT_SCAN) | K(OP_SUB_BI_RD);
constexpr u32 WRITES = K(OP_DW_COMMIT) | K(OP_NONEWT_WR) | K(OP_ER);

// A bit not listed for a kind stays BS_UNEXPECTED. The same bit can mean different things by kind:
// bit 14 is a success for OP_DW_COMMIT but a bad block for OP_NONEWT_WR.
const status_entry be_entries[] = {
    {READS, 0, BS_IO},
    {READS | K(OP_DW_START) | K(OP_DW_WR) | WRITES | K(OP_ALT_SET), 1, BS_SUCCESS},
    {READS, 2, BS_UE},
    {READS, 5, BS_CE},
    {READS, 7, BS_UE},
    {READS, 10, BS_ERASEDB},
    {WRITES, 0, BS_BAD_BLOCK},
    {WRITES, 7, BS_BAD_BLOCK},
    {WRITES, 9, BS_BAD_BLOCK},
    {K(OP_DW_COMMIT), 11, BS_ALT1_USED},
    {K(OP_DW_COMMIT), 12, BS_ALT2_USED},
    {K(OP_DW_COMMIT), 13, BS_ALT2_FAIL},
    {K(OP_DW_COMMIT), 14, BS_SUCCESS},
    {K(OP_NONEWT_WR), 14, BS_BAD_BLOCK},
    {K(OP_ALT_SET), 0, BS_IO},
};

// Bit 8 is an uncorrectable error for a plain read but a success for OP_SUB_BI_RD; the other kinds
// have no entry and stay BS_UNEXPECTED throughout.
const status_entry fe_entries[] = {
    {K(OP_RD), 2, BS_SUCCESS},
    {K(OP_RD), 8, BS_UE},
    {K(OP_SUB_BI_RD), 2, BS_SUCCESS},
    {K(OP_SUB_BI_RD), 8, BS_SUCCESS},
};

// BS_CE, BS_ALT1_USED and BS_ALT2_USED map to 0, so the requester sees a success. BS_BAD_BLOCK, at
// position 9, becomes -ETIMEDOUT.
const s32 zio_status[SCH_NUM_BLK_STATUS] = {
    0, 0, 0, -ENODATA, -EBUSY, -EIO, -EIO, -EIO, -EACCES, -ETIMEDOUT, 0, 0, -EIO, -EIO, -EINVAL, -EIO,
};

const char *const opstr[SCH_NUM_STATS_KINDS] = {
    "Read", "DW-Start", "DW-Write", "DW-Commit", "Non-DW-WR", "Erase", "Alt-Set", "Alt-Scan",
    "Sub-Bi-Read", "DW-Recov-Read", "DW-Start-DP", "DW-Write-DP", "DW-Commit-DP", "Non-DW-WR-DP", "Unknown",
};

// Positions without a name hold an empty string, not a null pointer, because copy_names passes
// each one to a %s conversion.
const char *const cache_types[SCH_NUM_CACHE_TYPES] = {
    "user_data", "usb_data", "gc_ftl", "mtlog", "rmapl0", "rmapl1", "segh", "sb", "mtlog_usb",
    "", "data erase", "segh erase", "sb erase", "",
};

const char *const pg_types[SCH_NUM_PG_TYPES] = {"EL0", "EL1", "EL2", "OL0", "OL1", "OL2", "EU0", "EU1", "OU"};

const char *const blk_status_names[SCH_NUM_BLK_STATUS] = {
    "Success", "CE", "", "EraseDB", "Retry", "Part_EraseDB", "UE", "SRAM-UE", "DW_blocked",
    "Bad_Block", "Alt1_Used", "Alt2_Used", "Alt2_Fail", "IO", "Invalid", "Unexpected",
};

/* The order in which differing settings are reported. */
const struct {
    const char *name;
    const int *value;
    int deflt;
} settings[] = {
    {"enable_esr", &enable_esr, 1},
    {"parallel_sp_wr", &parallel_sp_wr, 1},
    {"dma_mode", &dma_mode, 2},
    {"enable_rate_limit", &enable_rate_limit, 1},
    {"enable_noewt_dw", &enable_noewt_dw, 1},
    {"sim_hw_noewt_dw_err", &sim_hw_noewt_dw_err, 0},
    {"init_dmawr_buf", &init_dmawr_buf, 0},
    {"enable_wr_qos", &enable_wr_qos, 1},
    {"enable_rd_qos", &enable_rd_qos, 1},
    {"sch_in_uefi_mode", &sch_in_uefi_mode, 0},
    {"wl_cache", &wl_cache, 1},
    {"enable_wow", &enable_wow, 1},
};

// W is deduced from the destination, so a longer name is cut to W - 1 characters and still
// terminated. The destination must have at least n rows.
template <size_t W>
void copy_names(char (*dst)[W], const char *const *src, size_t n)
{
    for (size_t i = 0; i < n; i++)
        snprintf(dst[i], W, "%s", src[i]);
}

template <size_t W>
void fill_status(u8 (*table)[W], const status_entry *e, size_t n)
{
    // The size is spelled out because table is a pointer here and sizeof(table) would cover a few
    // bytes only. The default goes in first and the entries overwrite it: {READS, 5, BS_CE} sets
    // column 5 of rows 0, 7 and 8. If two entries name the same kind and bit, the later one wins.
    memset(table, SCH_BLK_STATUS_UNEXPECTED, sizeof(u8[W]) * SCH_NUM_OP_KINDS);
    for (size_t i = 0; i < n; i++)
        for (int k = 0; k < SCH_NUM_OP_KINDS; k++)
            if (e[i].kinds & K(k))
                table[k][e[i].bit] = e[i].code;
}

} // namespace

void sch_module_init(void)
{
    // The position in this list is the op kind the row is copied to.
    static const struct msc_op_static_info *const rows[] = {
        &rd_op_static_info, &dw_start_op_static_info, &dw_wr_op_static_info, &dw_commit_op_static_info,
        &nonewt_wr_op_static_info, &er_op_static_info, &alt_set_op_static_info, &alt_scan_op_static_info,
        &sub_bi_rd_op_static_info,
    };
    /* Kind 9 keeps an empty row: the recovery path never consults it. */
    for (size_t i = 0; i < ARRAY_SIZE(rows); i++)
        op_static_info[i] = *rows[i];

    fill_status(fe_status, fe_entries, ARRAY_SIZE(fe_entries));
    fill_status(be_status, be_entries, ARRAY_SIZE(be_entries));

    memcpy(blk_status_to_zio_status, zio_status, sizeof(zio_status));

    copy_names(msc_req_stats_opstr, opstr, ARRAY_SIZE(opstr));
    copy_names(cache_type_str, cache_types, ARRAY_SIZE(cache_types));
    copy_names(pg_type_name, pg_types, ARRAY_SIZE(pg_types));
    copy_names(errstr, blk_status_names, ARRAY_SIZE(blk_status_names));

    sch_stats_module_init();
    sch_issue_install();
    wlc_install();

    // The value is sign-extended before printing, so a setting of -1 appears as
    // 0xffffffffffffffff.
    for (const auto &s : settings)
        if (*s.value != s.deflt)
            PXM_IMP(nullptr, "Module param %s set to 0x%llx\n", s.name, (unsigned long long)(s64)*s.value);
}
