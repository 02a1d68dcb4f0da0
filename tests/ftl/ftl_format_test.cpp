/* A zone of 1024 erase blocks per subchannel formatted and mounted with
 * the default request: the reserves it stores, the copies on flash, the
 * "sb" register file, and the copies surviving a restart of the driver. */
#include <gtest/gtest.h>

#include "ftl_fixture.h"
#include "ftl_steps.h"
#include "kplat/seq.h"
#include "port/src/nemi_util.h"

namespace {

class Format : public FtlTest {
protected:
    void SetUp() override
    {
        FtlTest::SetUp();
        up(1024, 1024);
    }
    int prepare(u32 block = 4096)
    {
        struct qftl_format_param fp = {};
        fp.ftl_block = block;
        fp.ftl_sector = 512;
        return ftl_steps_prepare(zn->ctrl, zn, &fp);
    }
    int mount()
    {
        drop_dev();
        return ftl_steps_mount(zn->ctrl, zn, &dev);
    }
    std::string sb_text()
    {
        std::vector<char> b(8192);
        struct seq_file s;
        plat_seq_init(&s, b.data(), b.size());
        s64 pos = 0;
        EXPECT_EQ(btu_super_show(&s, &dev->sb_reg, &pos), 0);
        return std::string(b.data(), s.count);
    }
    static std::string line(const char *label, const char *v)
    {
        char l[128];
        snprintf(l, sizeof(l), "               %-21s: %s\n", label, v);
        return l;
    }
};

TEST_F(Format, DefaultFormatMountsWithItsReserves)
{
    plat_random_fix(true, 0x5eed1234);
    ASSERT_EQ(prepare(), 0);
    ASSERT_EQ(mount(), 0);
    const std::string t = sb_text();
    const std::pair<const char *, const char *> want[] = {
        {"Magic", "0x4e54d6d6 (o 0x06fb9876)"},
        {"Version", "142"},
        {"Seg Size", "67108864"},
        {"WB Size", "65536"},
        {"EB Size", "16777216"},
        {"RB Size", "4096"},
        {"BLK Size", "4096"},
        {"SEC Size", "512"},
        {"Device Size", "412316860416"},
        {"Seg Hdr Size", "0"},
        {"Total Bad EB", "0"},
        {"GC Rsrvd", "360"},
        {"Spare Rsrvd", "488"},
        {"Segh Rsrvd", "13"},
        {"Max Map Seg", "26"},
        {"Max L1 Seg", "6"},
        {"Max Meta Seg", "16"},
        {"Lsize", "317492035584"},
        {"GC spare pct", "23"},
        {"Gen Num", "1592594996"},
        {"Reloc Count", "0"},
        {"SB", "0 251658240"},
        {"Segh 0", "268435456 536805376"},
        {"Segh 1", "536870912 805240832"},
        {"Feature Flag", "0x0000000000018000"},
    };
    for (const auto &w : want)
        EXPECT_NE(t.find(line(w.first, w.second)), std::string::npos) << w.first << " in\n" << t;
    EXPECT_EQ(t.find(line("Device Name", dev->name)), 0u);
    EXPECT_EQ(dev->logical_segs, 4731u);
    EXPECT_EQ(dev->total_segs, 6144u);
}

/* Each region erase block holds, from its first write buffer on, four
 * equal stripes a row: row 0 the record, the rows after it zero. */
TEST_F(Format, EveryRegionEraseBlockHoldsTheRecordInEachStripe)
{
    ASSERT_EQ(prepare(), 0);
    for (u32 k = 0; k < FTL_SB_REGION_EBS; k++) {
        SCOPED_TRACE("erase block " + std::to_string(k));
        int rc = 0;
        const auto raw = raw_read_wb(eb(k), &rc);
        ASSERT_EQ(rc, 0);
        const u8 head[8] = {0xD6, 0xD6, 0x54, 0x4E, 0x8E, 0, 0, 0};
        for (u32 c = 0; c < 4; c++) {
            const u8 *s = raw.data() + c * 1024;
            EXPECT_EQ(memcmp(s, head, 8), 0) << "stripe " << c;
            EXPECT_TRUE(std::all_of(s + 188, s + 1020, [](u8 b) { return b == 0; }));
            u32 crc;
            memcpy(&crc, s + 1020, 4);
            EXPECT_EQ(crc, nemi_crc32_le(0x1FFC, s, 1020));
            EXPECT_EQ(memcmp(s, raw.data(), 1024), 0) << "stripes are equal";
        }
        EXPECT_TRUE(std::all_of(raw.begin() + 4096, raw.end(), [](u8 b) { return b == 0; })) << "rows 1-14";
    }
}

/* The copies and the meta area outlast the driver: a new start mounts the
 * same record. */
TEST_F(Format, RecordSurvivesARestart)
{
    ASSERT_EQ(prepare(), 0);
    ASSERT_EQ(mount(), 0);
    const std::string before = sb_text();
    restart();
    ASSERT_EQ(mount(), 0);
    EXPECT_EQ(sb_text(), before);
}

/* A region of exactly 16 erase blocks with one unusable: the format erases
 * them and writes nothing. */
TEST_F(Format, SixteenEraseBlocksWithOneUnusableRefuseTheFormat)
{
    make_format_dev();
    ASSERT_EQ(btu_super_init_sb_locations(dev, 0, dev->zone_size - 1), 0);
    ASSERT_EQ(btu_seg_init_segh_locations(dev), 0);
    ASSERT_EQ(ndm_block_mark_bad(zn, (s64)eb(6), dev->eb_size, 0x11, 1), 0);
    EXPECT_EQ(btu_super_prepare(dev), -ENOSPC);
    for (u32 k = 0; k < FTL_SB_REGION_EBS; k++) {
        u8 rb[4096];
        EXPECT_EQ(raw_io(NIO_OP_READ, eb(k), rb, sizeof(rb)), -ENODATA) << "erase block " << k;
    }
}

/* Blocks so small that a WB holds more data blocks than the parity tables
 * do: the request is refused before anything is written. */
TEST_F(Format, BlocksBeyondTheParityTablesRefuseTheFormat)
{
    for (u32 block : {512u, 1024u}) {
        SCOPED_TRACE(block);
        const int before = ring_count("failed due to incorrect parameter");
        EXPECT_EQ(prepare(block), -EINVAL);
        EXPECT_EQ(ring_count("failed due to incorrect parameter"), before + 1);
    }
    u8 rb[4096];
    EXPECT_EQ(raw_io(NIO_OP_READ, eb(0), rb, sizeof(rb)), -ENODATA);
}

} // namespace
