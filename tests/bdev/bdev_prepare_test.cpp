/* Prepare's record rules and the table of supported configurations: the
 * defaults, the rounding of the application's reserve and its bounds, the
 * derived RAID value and the refusals. */
#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ftl/bdev/mgmt/bdev_prepare.h"
#include "kplat/host.h"
#include "kplat/mem.h"

namespace {

// Read block size, rps and write block size as copied into the device's params. A geometry's bi is
// rb / rps: 4096 / 512 = 8.
struct geom {
    u64 rb, rps, wb;
};

// One call of process_format_params: geometry, logical size and record in, return code and changed
// fields out. The last four values are compared only when rc is 0.
struct pcase {
    const char *what;
    geom g;
    qftl_format_param in;
    u64 lsize;
    int rc;
    u64 block, sector;
    u32 app_reserved, raid;
};

TEST(BdevPrepare, FormatRecordRules)
{
    const geom bi2 = {4096, 2048, 65536}, bi8 = {4096, 512, 65536}, bi4_512 = {2048, 512, 65536},
               bi2_512 = {1024, 512, 65536};
    // The record's values are positional: block first, sector second, raid fourth, reserve sixth.
    // UINT_MAX rounded up to 4096 is 4294967296, one more than 32 bits hold. A reserve equal to
    // the logical size passes and 8192 over 4096 does not, while a logical size of 0 sets no
    // bound.
    const pcase cases[] = {
        {"zeros on bi 2 rps 2048 take row 12", bi2, {}, 0, 0, 4096, 512, 0, 0},
        {"zeros on the default card's zone (row 41)", bi8, {}, 0, 0, 4096, 512, 0, 0},
        {"reserve 1 rounds up to a block", bi8, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, 0, 0, 4096, 512, 4096, 0},
        {"raid 1 on row 41 becomes 65536 / (8 x 4096)", bi8, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 4096, 512, 0,
         2},
        {"sector 1024 on row 2 is refused", bi2_512, {1024, 1024, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, -EINVAL, 0, 0, 0,
         0},
        {"raid on a raid-0 row (bi 4, rps 512, block 1024)", bi4_512, {1024, 512, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 0,
         -EINVAL, 0, 0, 0, 0},
        {"no row for the block size", bi8, {8192, 512, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, -EINVAL, 0, 0, 0, 0},
        {"a reserve that rounds past 32 bits", bi8, {0, 0, 0, 0, 0, UINT_MAX, 0, 0, 0, 0, 0, 0}, 0, -EINVAL, 0, 0, 0,
         0},
        {"a reserve above the logical size", bi8, {0, 0, 0, 0, 0, 8192, 0, 0, 0, 0, 0, 0}, 4096, -EINVAL, 0, 0, 0, 0},
        {"a reserve of the whole logical size", bi8, {0, 0, 0, 0, 0, 4096, 0, 0, 0, 0, 0, 0}, 4096, 0, 4096, 512,
         4096, 0},
    };
    // One device serves all rows; each row sets the four fields it depends on, so none relies on
    // the row before.
    struct pxm_bdev *bd = (struct pxm_bdev *)vzalloc(sizeof(*bd));
    plat_dmesg_clear();
    for (const pcase &c : cases) {
        SCOPED_TRACE(c.what);
        bd->params.read_block_size = c.g.rb;
        bd->params.rps = c.g.rps;
        bd->params.write_block_size = c.g.wb;
        bd->logical_size = c.lsize;
        // The call writes defaults and rounded values into the record, so it works on a copy of
        // the constant row.
        qftl_format_param fp = c.in;
        EXPECT_EQ(process_format_params(bd, &fp), c.rc);
        if (c.rc)
            continue;
        EXPECT_EQ(fp.ftl_block, c.block);
        EXPECT_EQ(fp.ftl_sector, c.sector);
        EXPECT_EQ(fp.app_reserved_bytes, c.app_reserved);
        EXPECT_EQ(fp.raid, c.raid);
    }
    // The log is cleared only before the loop; this line comes from the row with sector 1024.
    EXPECT_TRUE(plat_dmesg_has("Bdev: Unsupported config sector_size 1024, block_size 1024, wb_size 65536, "
                               "rb_size 1024"));
    vfree(bd);
}

TEST(BdevPrepare, TableKeepsItsSixtyRowsAndTheirOrder)
{
    int n = 0;
    // A row with bi 0 ends the table and is not counted.
    while (sup_configs[n].bi)
        n++;
    EXPECT_EQ(n, 60);
    // Equal neighbours are deliberate entries: removing one would shift all later indexes.
    EXPECT_EQ(memcmp(&sup_configs[17], &sup_configs[18], sizeof(sup_configs[0])), 0);
    EXPECT_EQ(memcmp(&sup_configs[58], &sup_configs[59], sizeof(sup_configs[0])), 0);
    EXPECT_EQ(std::string(sup_configs[21].remarks), "$#");
    // Row 41 must allow RAID, or the raid 1 case above would be refused.
    EXPECT_EQ(sup_configs[41].raid, 1);
    EXPECT_EQ(std::string(sup_configs[47].remarks), "@");
}

}  // namespace
