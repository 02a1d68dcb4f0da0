/* The error statistics: relocations counted by reason and block kind, and
 * the "bb_stats" listing with its labels lined up. */
#include <gtest/gtest.h>

#include "bbh_fixture.h"

namespace {

std::string padded(const std::string &label) { return std::string(50 - label.size(), ' ') + label + " : "; }

} // namespace

/* Each relocation reason lands in its row (rebuild and alternate recovery
 * in none), regular and sector-granular blocks apart; the listing has its
 * 36 lines with every colon in column 51. */
TEST_F(BbhTest, StatisticsListing)
{
    const struct {
        u32 reason, usb, count;
    } adds[] = {{2, 0, 1}, {3, 0, 2}, {1, 0, 1}, {6, 0, 1}, {8, 0, 3}, {4, 0, 1}, {5, 0, 2},
                {3, 1, 1}, {8, 1, 2}, {4, 1, 1}, {0, 0, 5}, {7, 1, 5}, {9, 0, 5}};
    for (const auto &a : adds)
        update_reloc_stats(dev, a.reason, a.usb, a.count);
    btu_update_err_stats(dev, 12, 0);
    btu_update_err_stats(dev, 9, 0);
    btu_update_err_stats(dev, 6, 0);
    btu_update_err_stats(dev, 2, 0);
    dev->bb_retries[3].fetch_add(4);
    dev->reloc_counts.eb_markbads.fetch_add(1);

    const auto ls = lines(reg("bb_stats"));
    ASSERT_EQ(ls.size(), 36u);
    for (const auto &l : ls)
        EXPECT_EQ(l.find(" : "), 50u) << l;
    const std::pair<u32, std::string> want[] = {
        {3, padded("Data Write Errors (Orig, Alt1, Alt2, non-EWT)") + "1 1 1 1"},
        {5, padded("Data Read Errors (CE, UE, Erased, PErased, IO)") + "0 1 0 0 0"},
        {6, padded("DPP Read Errors") + "1"},
        {8, padded("DPP Retries") + "4"},
        {9, padded("BB Relocation (CE, UE, WE)") + "1 2 2"},
        {10, padded("DPP Relocation") + "3"},
        {11, padded("RDWL Relocation") + "1"},
        {12, padded("Write Wear Level Relocation") + "2"},
        {13, padded("USB BB Relocation (CE, UE, WE)") + "0 1 0"},
        {14, padded("USB DPP Relocation") + "2"},
        {15, padded("USB RDWL Relocation") + "1"},
        {16, padded("USB Write Wear Level Relocation") + "0"},
        {17, padded("EB markbads") + "1"},
    };
    for (const auto &w : want)
        EXPECT_EQ(ls[w.first], w.second);
    const u32 ebs = (u32)(dev->zone_size / dev->eb_size);
    EXPECT_EQ(ls[2], padded("(Regular, BB-Reclaimed, Unusable)") + std::to_string(ebs - dev->partly_bad_ebs.load() -
                                                                                     dev->unusable_ebs.load()) +
                         " " + std::to_string(dev->partly_bad_ebs.load()) + " " +
                         std::to_string(dev->unusable_ebs.load()));
    EXPECT_EQ(ls[0].substr(0, 53), padded("EB Space Lost, Limit"));
    EXPECT_EQ(ls[35].substr(0, 53), padded("EB relocations failed during DU recovery"));
}
