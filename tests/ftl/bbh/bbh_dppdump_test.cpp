/* The report of a read whose DPP check failed for good: per failing block,
 * the sectors whose saved per-sector field differs from the data's (401),
 * each unit when no attribute was saved (414), each unit when nothing
 * differs (432); a block that passes is not reported. The attributes of
 * the data come from the recording doubles (0xA77A: no per-sector bit). */
#include <cstring>
#include <gtest/gtest.h>

#include "bbh_fixture.h"
#include "ftl/doubles/ftl_raid_doubles.h"
#include "ftl/src/bbh/btu_dpp.h"

namespace {

constexpr u32 DOUBLE_ATTR = 0xA77Au;

struct dump_ctx {
    u16 expected[4];
    u32 saved;
};
dump_ctx *cur = nullptr;

u32 expected_of(void *ctx, u32 unit) { return static_cast<dump_ctx *>(ctx)->expected[unit]; }

u32 block_info(struct nio *, u32 first, u32 *first_sector, u32 *ns, u64 *lbn, u32 *pbn)
{
    if (first_sector)
        *first_sector = 0;
    if (ns)
        *ns = 0;
    if (lbn)
        *lbn = 0x77 + first;
    if (pbn)
        *pbn = 0x900 + first;
    return cur->saved;
}

std::string hex(u64 v)
{
    char b[24];
    snprintf(b, sizeof(b), "0x%llx", (unsigned long long)v);
    return b;
}

TEST_F(BbhTest, UnrecoverableDppReadReportsItsFailingBlocks)
{
    const u64 feat = dev->feature_word;
    dev->feature_word |= BTU_FEAT_DATTR16;
    /* Two blocks of two 4-sector units each; only the first fails. */
    static u8 data[4][2048];
    struct iodesc d[4] = {};
    struct iounit u[4] = {};
    struct nio nio = {};
    nio.iou = u;
    nio.cnt = 4;
    nio.wlc_type = 3;
    for (u32 i = 0; i < 4; i++) {
        d[i].addr = (u64)(uintptr_t)data[i];
        d[i].len = 2048;
        u[i].iodesc = &d[i];
        u[i].len = 2048;
        u[i].offset = 0x100000ull * (i / 2 + 1) + 2048ull * (i % 2);
        u[i].comp_word = 0x10;
    }
    u[0].flags = u[2].flags = 0x40000;
    u[1].flags = u[3].flags = 0x80000 | 0x10000;
    const u32 got = (DOUBLE_ATTR + DOUBLE_ATTR + 1) & 0xFFFF;
    struct offs {
        u32 unit;
        u64 err_off;
    };
    struct dcase {
        const char *what;
        u32 saved;
        int code;
        std::vector<offs> reports;
    } const cases[] = {
        /* Sector 1 holds field 1, sector 6 field 3; the data's are 0. */
        {"two sectors differ", 0x100C0000u, 401, {{0, u[0].offset + 512}, {1, u[1].offset + 1024}}},
        {"no saved attribute", DPP_ATTR_HOLE, 414, {{0, 0xDEADBEEFull}, {1, 0xDEADBEEFull}}},
        {"nothing differs", 0x00001234u, 432, {{0, u[0].offset}, {1, u[1].offset}}},
    };
    for (const dcase &c : cases) {
        SCOPED_TRACE(c.what);
        dump_ctx ctx = {{0, 0x1111, 0, (u16)(0x10 + 0x10 + 1)}, c.saved};
        cur = &ctx;
        const std::string tag = std::string("dump-") + std::to_string(c.code);
        const int before = dmesg_count(tag + ": DPP ERR ");
        dpp_dump_unrecoverable_nio(dev, &nio, tag.c_str(), 2, expected_of, &ctx, block_info);
        EXPECT_EQ(dmesg_count(tag + ": DPP ERR "), before + (int)c.reports.size()) << "the second block passes";
        EXPECT_EQ(dmesg_count(tag + ": DPP ERR " + std::to_string(c.code) + ": DPP MODE 2"),
                  before + (int)c.reports.size());
        for (const offs &o : c.reports) {
            EXPECT_EQ(dmesg_count("        IOU Data: iounit " + std::to_string(o.unit) + " offset " +
                                  hex(u[o.unit].offset) + " len 2048 err_offset " + hex(o.err_off) +
                                  " iou_chksum 0x10"),
                      1)
                << o.unit;
        }
        EXPECT_GE(dmesg_count("        FMAP Data: LBN 0x77 PBN 0x900 saved_data_attr " + hex(c.saved)), 1);
        EXPECT_GE(dmesg_count("        CheckSum: Expected 0x1111 Got " + hex(got) + " DPP " + hex(DOUBLE_ATTR) +
                              " WL cache type 3"),
                  (int)c.reports.size());
    }
    cur = nullptr;
    dev->feature_word = feat;
}

} // namespace
