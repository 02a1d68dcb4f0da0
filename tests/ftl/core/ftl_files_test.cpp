/* The instance's register files and management records over a formatted
 * and mounted zone with its maps: the mode line and its reason, the bad
 * erase-block list from the scheduler's answers, the identity and pool
 * files, and the device-information record at its fixed offsets. */
#include <cstring>

#include "ftl/fixture/mseg_fixture.h"

#include "ftl/src/core/btu_files.h"
#include "ftl/src/init/btu_init.h"
#include "ndm/ndm_bb.h"

namespace {

class FtlFiles : public MsegTest {
protected:
    void TearDown() override
    {
        files_down();
        MsegTest::TearDown();
    }
    /* As the start-ups name and register them: the UUID and "wlc_info"
     * (flash type 5) at the basic one, the rest at the full one. */
    void files_up(bool mapped = true)
    {
        if (mapped)
            rmap_up();
        if (HasFatalFailure())
            return;
        btu_gen_uuid(dev);
        if (qftl_wl_caching_enabled(dev)) {
            ASSERT_EQ(btu_wlc_info_init(dev), 0);
        }
        ASSERT_EQ(btu_ftl_files_init_full(dev), 0);
    }
    void files_down()
    {
        if (!dev)
            return;
        btu_ftl_files_deinit_full(dev);
        btu_wlc_info_deinit(dev);
    }
    static bool has(const std::string &text, const std::string &line) { return text.find(line) != std::string::npos; }
};

/* A writable instance shows W and no reason; a read-only one O and the
 * reason it went read-only for. */
TEST_F(FtlFiles, StatsShowTheModeAndTheReason)
{
    files_up();
    std::string s = reg("stats");
    EXPECT_TRUE(has(s, "                   FTL mode : RW\n")) << s;
    EXPECT_FALSE(has(s, "RO mode reason"));
    EXPECT_TRUE(has(s, "             FTL Block Size : 4096\n"));
    EXPECT_TRUE(has(s, "            FTL Sector Size : 512\n"));
    EXPECT_TRUE(has(s, "             Total segments : " + std::to_string(dev->total_segs) + " \n"));
    EXPECT_TRUE(has(s, "     WL Cache records read  : 0 0 0 0 0 0 0 0 0 0 0 0 0 \n"));

    btu_set_ro(dev, "map corrupted");
    s = reg("stats");
    EXPECT_TRUE(has(s, "                   FTL mode : RO\n             RO mode reason : map corrupted")) << s;
    EXPECT_FALSE(has(s, "FTL mode : RW"));
}

/* Good erase blocks print nothing; a bad one its mask and whether it is
 * unusable: two bad columns of one pair on eight read units still serve. */
TEST_F(FtlFiles, BadBlockListFlagsUnusableBlocks)
{
    files_up();
    ASSERT_EQ(dev->ncols * 2, 8u);
    struct Case {
        u32 mask;
        int unusable;
    } cases[] = {{0x0C, 0}, {0x03, 0}, {0x01, 0}, {0x05, 1}, {0x0F, 1}};
    const u64 first = (u64)(first_pool_seg + 40) * dev->seg_size / dev->eb_size;
    std::string want;
    for (u32 k = 0; k < sizeof(cases) / sizeof(cases[0]); k++) {
        const u64 e = first + 3 * k;
        ASSERT_EQ(ndm_block_mark_bad(zn, (s64)(e * dev->eb_size), dev->eb_size, cases[k].mask, 1), 0);
        char line[64];
        snprintf(line, sizeof(line), "%llu %X %d\n", (unsigned long long)e, cases[k].mask, cases[k].unusable);
        want += line;
    }
    EXPECT_EQ(reg("bb_list"), want);
}

/* The identity, version and pool files. */
TEST_F(FtlFiles, InfoAndPoolParameters)
{
    files_up();
    const std::string i = reg("info");
    EXPECT_TRUE(has(i, "\nFTL Version = 142\nFTL MIN Version Base = 137\nFTL MIN Version Sparse = 142\n")) << i;
    /* The third group is the version nibble and byte 7. */
    const size_t g = i.find('-', i.find('-') + 1);
    ASSERT_NE(g, std::string::npos);
    EXPECT_EQ(i[g + 1], '4') << i;
    EXPECT_EQ(dev->uuid[8] & 0xC0, 0x80);
    EXPECT_TRUE(has(i, "FTL Block Size = 4096\n"));
    EXPECT_TRUE(has(i, "Total correctible errors = 0\n"));

    const std::string d = reg("du_params");
    EXPECT_EQ(d.rfind("DU\tFLAG\tWRGRP\tRECONSTRUCT_COL_MASK\tDEGRADED_COL_MASK\tIS_FAST_DU\n", 0), 0u) << d;
    EXPECT_EQ((u32)std::count(d.begin(), d.end(), '\n'), dev->num_dus + 1);
    EXPECT_TRUE(has(reg("dpp_stats"), "      User Read recoverable   DPP Error                   : 0\n"));
}

/* The record the management path returns, read at its fixed offsets. */
TEST_F(FtlFiles, DeviceInfoAtItsOffsets)
{
    files_up();
    u8 raw[sizeof(struct qftl_device_info)];
    memset(raw, 0xA5, sizeof(raw));
    qftl_btu_get_info(dev, (struct qftl_device_info *)raw);
    auto u32_at = [&](u32 o) { u32 v; memcpy(&v, raw + o, 4); return v; };
    auto u64_at = [&](u32 o) { u64 v; memcpy(&v, raw + o, 8); return v; };
    EXPECT_EQ(u64_at(8), dev->zone_size);
    EXPECT_EQ(u64_at(16), dev->lsize);
    EXPECT_EQ(u64_at(24), (u64)dev->seg_size);
    EXPECT_EQ(u64_at(32), 4096u);
    EXPECT_EQ(u64_at(40), 512u);
    EXPECT_EQ(u64_at(52), 0xA5A5A5A5A5A5A5A5ull) << "the block device's field is left alone";
    EXPECT_EQ(u32_at(60), dev->total_segs);
    EXPECT_EQ(u32_at(64), 0u);
    EXPECT_EQ(u32_at(100), 0u) << "no bad sub-channels";
    EXPECT_EQ(u32_at(104), 0u);
    EXPECT_EQ(u32_at(120), 100u);

    struct qftl_zone_diags z = {};
    EXPECT_EQ(qftl_btu_get_stats(dev, &z), 0u);
    EXPECT_EQ(z.total_spare_blocks, (u32)(dev->bb_min_limit / dev->eb_size));
    EXPECT_EQ(z.remaining_spare_blocks, z.total_spare_blocks);
}

/* The word-line file exists on flash type 5 only and starts with the
 * fix-up flag; the module's debug switches are logged when set. */
TEST_F(FtlFiles, WordLineFileAndModuleParameters)
{
    files_up();
    EXPECT_EQ(dev->wlc_reg.ctrl, nullptr) << "no word-line cache on this card";
    EXPECT_EQ(reg("wlc_info"), "");
    files_down();
    const u32 type = dev->flash_type;
    dev->flash_type = BTU_FLASH_TYPE_WLC;
    ASSERT_NO_FATAL_FAILURE(files_up(false));
    dev->flash_type = type;
    std::string w = reg("wlc_info");
    EXPECT_EQ(w.rfind("\nInit-time EU-stabilization completed : 0\n\nEUC records read\n", 0), 0u) << w;
    ASSERT_EQ(wl_context_fixup_targets_init(dev), 0);
    dev->wlfix->stabilized = 1;
    dev->wlfix->t[1][0][0].seg = 77;
    w = reg("wlc_info");
    wl_context_fixup_targets_deinit(dev);
    EXPECT_EQ(w.rfind("\nInit-time EU-stabilization completed : 1\n\n", 0), 0u) << w;
    EXPECT_TRUE(has(w, "DU  1 pln 0: D 77 [0],\tG 0 [0],\tU 0 [0]\n")) << w;

    struct Case {
        u64 flags;
        int lines;
    } cases[] = {{0, 0}, {3, 1}};
    for (const auto &c : cases) {
        dflags = c.flags;
        const int before = dmesg_count("Module param dflags set to 0x3");
        btu_init_dump_module_params();
        EXPECT_EQ(dmesg_count("Module param dflags set to 0x3"), before + c.lines) << c.flags;
    }
    dflags = 0;
}

} // namespace
