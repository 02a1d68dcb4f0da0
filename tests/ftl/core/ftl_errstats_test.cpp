/* The instance's error counts and the multiple-UE test of a read unit. */
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ftl/src/core/btu_dev.h"
#include "kplat/host.h"
#include "ndm/ndm_api.h"

namespace {

struct err_bug {};
[[noreturn]] void throw_err_bug(const char *, int, const char *, const char *) { throw err_bug{}; }

struct unit_st {
    bool two_plane;
    u8 p0, p1;
};
struct count {
    u32 kind, status, n;
};

/* Counts of a request's units by kind: a two-plane unit counts each plane,
 * a write failed at an alternate counts at the locations before it too,
 * pairs without a counter and requests without the error flag count
 * nothing. */
TEST(ErrStats, RequestsCountTheirUnitsByKindAndStatus)
{
    struct tcase {
        const char *what;
        bool error_flag;
        u32 kind;
        std::vector<unit_st> units;
        std::vector<count> want;
    } cases[] = {
        {"two planes CE and UE", true, 0, {{true, 1, 6}}, {{0, 1, 1}, {0, 6, 1}}},
        {"one plane counts plane 0 only", true, 1, {{false, 13, 6}}, {{1, 13, 1}}},
        {"status 12 counts Orig, Alt1 and Alt2", true, 0, {{false, 12, 0}}, {{0, 10, 1}, {0, 11, 1}, {0, 12, 1}}},
        {"status 11 counts Orig and Alt1", true, 1, {{false, 0x5B, 0}}, {{1, 10, 1}, {1, 11, 1}}},
        {"superblock erased counts nothing", true, 4, {{false, 3, 0}}, {}},
        {"header write failure has no counter", true, 2, {{false, 10, 0}}, {}},
        {"error flag clear", false, 0, {{true, 6, 6}}, {}},
        {"several units, good ones skipped", true, 3, {{false, 0, 0}, {true, 5, 0}, {false, 6, 0}},
         {{3, 5, 1}, {3, 6, 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto dev = std::make_unique<btu_device>();
        dev->planes = 2;
        std::vector<struct iounit> ious(c.units.size());
        for (size_t k = 0; k < c.units.size(); k++) {
            ious[k].flags = c.units[k].two_plane ? IOU_FLAG_DOUBLE_PLANE : 0;
            ious[k].p0_status = c.units[k].p0;
            ious[k].p1_status = c.units[k].p1;
        }
        struct nio n = {};
        n.iou = ious.data();
        n.cnt = (s32)ious.size();
        n.status = c.error_flag ? NIO_STATUS_NEED_ESTATUS_SCAN : 0;
        btu_scan_nio_and_update_err_stats(dev.get(), &n, c.kind);
        u32 want[BTU_ERR_KINDS][BTU_ERR_STATUSES] = {};
        for (const auto &w : c.want)
            want[w.kind][w.status] = w.n;
        for (u32 k = 0; k < BTU_ERR_KINDS; k++)
            for (u32 s = 0; s < BTU_ERR_STATUSES; s++)
                EXPECT_EQ(dev->err_stats[k][s].load(), want[k][s]) << "kind " << k << " status " << s;
    }
    /* Statuses and kinds outside the table. */
    auto dev = std::make_unique<btu_device>();
    btu_update_err_stats(dev.get(), 14, 0);
    btu_update_err_stats(dev.get(), 6, 5);
    for (auto &k : dev->err_stats)
        for (auto &s : k)
            EXPECT_EQ(s.load(), 0u);
}

/* More than one column uncorrectable; a unit longer than a block is an
 * assertion. */
TEST(ErrStats, MultiUeNeedsTwoUncorrectableColumns)
{
    struct {
        u64 det;
        s32 len;
        int want; /* -1: asserts */
    } cases[] = {
        {0, 4096, 0},
        {0x0000000000000600ull, 4096, 0},
        {0x0600000000000006ull, 512, 1},
        {0x0606060606060606ull, 4096, 1},
        {0x0301050203010502ull, 4096, 0}, /* other statuses do not count */
        {0x0606ull, 4097, -1},
    };
    auto dev = std::make_unique<btu_device>();
    dev->blk_size = 4096;
    plat_bug_set_trap(throw_err_bug);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.det);
        struct iounit u = {};
        u.p0_det_status = c.det;
        u.p1_det_status = 0x0606060606060606ull; /* plane 1 is not looked at */
        u.len = c.len;
        int got = -1;
        try {
            got = ue_is_multi_ue(dev.get(), &u);
        } catch (const err_bug &) {
        }
        EXPECT_EQ(got, c.want);
    }
    plat_bug_set_trap(nullptr);
}

} // namespace
