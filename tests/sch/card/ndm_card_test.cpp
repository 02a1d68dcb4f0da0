#include "ndm_fixture.h"

#include <set>

#include "kplat/host.h"
#include "ndm/sch_dev_state.h"

/* A fresh card through every stage and back: zone "a0" laid out over the
 * card's slices with its DUs and MSCBs linked both ways, the per-device
 * state's two workers running, and after teardown nothing of the card left.
 * The stored configuration written while up is what a reload over the same
 * folder finds. */
TEST_F(NdmTest, CardComesUpThroughEveryStageAndLeavesNothing)
{
    ASSERT_EQ(plug(), 0);
    mark_resources();

    ASSERT_EQ(prepare(), 0);
    ASSERT_NE(dev, nullptr);
    EXPECT_STREQ(dev->name, "a");
    EXPECT_EQ(dev->card_no, 0u);
    EXPECT_EQ(dev->slice_mask, (u64)params.working_slice_mask);
    EXPECT_NE(dev->pemu, nullptr);
    EXPECT_NE(controls().find("ztcscha\n"), std::string::npos);
    /* A folder fresh from mkcard has never had a configuration written. */
    EXPECT_EQ(dev->fmt_check_pass, 0u);
    EXPECT_EQ(log_count("Magic ID mismatch -- expected 1, found 0."), 1);

    ASSERT_EQ(zones(), 0);
    ASSERT_EQ(zone_count(), 1u);
    struct ndm_zone *z = zone(0);
    ASSERT_NE(z, nullptr);
    EXPECT_STREQ(z->name, "a0");
    EXPECT_EQ(z->dev, dev);
    EXPECT_NE(z->slice_mask, 0u);
    EXPECT_EQ(z->slice_mask & ~dev->slice_mask, 0u);
    EXPECT_NE(dev->b2mu, nullptr);
    ASSERT_GT(z->num_dus, 0u);
    ASSERT_GT(z->num_mscbs, 0u);
    u32 in_mscbs = 0;
    std::set<const struct ndm_du *> seen;
    for (u32 m = 0; m < z->num_mscbs; m++) {
        struct mscb_sch_state *ms = &z->mscbs[m];
        EXPECT_EQ(ms->zone, z);
        ASSERT_LE(ms->ndus, (u32)NDM_MAX_DUS_PER_MSCB);
        for (u32 d = 0; d < ms->ndus; d++) {
            struct ndm_du *du = ms->dus[d];
            ASSERT_NE(du, nullptr);
            EXPECT_GE(du, z->dus);
            EXPECT_LT(du, z->dus + z->num_dus);
            EXPECT_EQ(du->mscb, ms);
            EXPECT_EQ(du->zone, z);
            EXPECT_TRUE(seen.insert(du).second) << "DU " << du->du_no << " in two MSCBs";
        }
        in_mscbs += ms->ndus;
    }
    EXPECT_EQ(in_mscbs, z->num_dus);

    ASSERT_EQ(dev_state(), 0);
    ASSERT_NE(dev->sds, nullptr);
    EXPECT_STREQ(dev->sds->worker.name, "ztcsch_scha");
    EXPECT_STREQ(dev->sds->comp.worker.name, "ztcsch_compa");
    EXPECT_NE(dev->sds->worker.thread, nullptr);
    EXPECT_NE(dev->sds->comp.worker.thread, nullptr);
    EXPECT_GE(plat_module_threads_alive(THIS_MODULE), threads_mark + 2);
    for (u32 d = 0; d < z->num_dus; d++)
        EXPECT_NE(z->dus[d].sch, nullptr) << "DU " << d;

    /* What a format of the card writes: the layout the card came up with. */
    update_dev_vformat(dev);
    const u32 num_dus = z->num_dus;
    const u64 zone_slices = z->slice_mask;
    u32 fmt_logs = log_count("Configuration check failed.");

    teardown();
    expect_nothing_left();

    ASSERT_EQ(reload(), 0);
    ASSERT_EQ(prepare(), 0);
    EXPECT_EQ(dev->fmt_check_pass, 1u);
    EXPECT_EQ(dev->cfg_valid, 1u);
    EXPECT_EQ((u32)log_count("Configuration check failed."), fmt_logs);
    ASSERT_EQ(zones(), 0);
    ASSERT_EQ(zone_count(), 1u);
    EXPECT_STREQ(zone(0)->name, "a0");
    EXPECT_EQ(zone(0)->fmt_check, 1u);
    EXPECT_EQ(zone(0)->slice_mask, zone_slices);
    EXPECT_EQ(zone(0)->num_dus, num_dus);
}
