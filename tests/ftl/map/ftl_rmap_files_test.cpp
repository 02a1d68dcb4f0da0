/* The reverse map's register files read by several readers at once. */
#include <thread>

#include "ftl/fixture/mseg_fixture.h"

namespace {

class RmapFiles : public MsegTest {};

/* Each reader reads the statistics page in small requests, so the two
 * readers' requests interleave and each rebuilds the text at its first
 * slice: each must still get the page whole, as one reader alone does. */
TEST_F(RmapFiles, TwoStatsReadersAtOnceEachGetWholeText)
{
    rmap_up();
    if (HasFatalFailure())
        return;
    const u32 pbn = (u32)((first_pool_seg + 2) * (dev->seg_size / dev->blk_size) + 5);
    ASSERT_EQ(btu_rmap_add(dev, pbn, 0, 77, 0, 0, 0, 0), 0);
    ASSERT_EQ(btu_rmap_sync(dev), 0);
    const std::string ctrl = zn->ctrl->name;
    const std::string whole = reg_text(ctrl, "rmap_stats");
    ASSERT_GT(whole.size(), 2u * MSEG_STATS_SLICE) << "the page spans several slices";
    ASSERT_EQ(whole.rfind("          Total L0 map segments : 1 \n", 0), 0u) << whole;
    ASSERT_NE(whole.find("L1 bad segment skipped : "), std::string::npos) << whole;

    constexpr int ROUNDS = 30;
    std::vector<std::string> got[2];
    auto reader = [&](int r) {
        for (int i = 0; i < ROUNDS; i++)
            got[r].push_back(reg_text(ctrl, "rmap_stats", MSEG_STATS_SLICE + 1));
    };
    std::thread a(reader, 0), b(reader, 1);
    a.join();
    b.join();
    for (int r = 0; r < 2; r++)
        for (int i = 0; i < ROUNDS; i++)
            ASSERT_EQ(got[r][i], whole) << "reader " << r << " round " << i;
}

} // namespace
