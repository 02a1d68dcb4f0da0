/* A worker whose round freezes the card parks for good, as a frozen thread
 * must, yet its owner's cleanup still stops it. */
#include <gtest/gtest.h>

#include <atomic>

#include "diagnostic/pxmdebug.h"
#include "kplat/host.h"
#include "kplat/sched.h"
#include "sch/core/gworker.h"

namespace {

struct freeze_probe {
    std::atomic<int> rounds{0};
    std::atomic<bool> came_back{false};
};

int always_work(void *) { return 1; }

int freeze_in_round(void *arg, long)
{
    auto *p = static_cast<freeze_probe *>(arg);
    p->rounds++;
    pxmdebug_freeze(nullptr, 0, "worker round froze");
    p->came_back = true;           /* never: a freeze does not return */
    return 0;
}

TEST(GworkerFreeze, AFrozenWorkerIsStillStoppedByCleanup)
{
    plat_dmesg_clear();
    freeze_probe p;
    struct gworker gw;
    ASSERT_EQ(gworker_init(&gw, &p, always_work, freeze_in_round, nullptr, "frz", nullptr, 5), 0);
    ASSERT_TRUE(plat_dmesg_wait("worker round froze", 5000));
    /* Parked: no further round starts. */
    msleep(30);
    EXPECT_EQ(p.rounds.load(), 1);
    EXPECT_TRUE(plat_dmesg_has("CRITICAL. The card is in frozen state"));

    gworker_cleanup(&gw);
    EXPECT_EQ(gw.thread, nullptr);
    EXPECT_FALSE(p.came_back.load());
    EXPECT_EQ(p.rounds.load(), 1);
}

} // namespace
