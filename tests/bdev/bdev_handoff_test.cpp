/* The request handoff without a card: its limits, the round-robin from the
 * submitting CPU, the inline fallback when every free item is out, and its
 * register file. */
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostic/nemi_malloc.h"
#include "ftl/bdev/blk/bdev_blk.h"
#include "kplat/host.h"
#include "test_util.h"
#include "kplat/seq.h"

namespace {

/* What the workers ran: each bio with the thread that ran it. */
struct ran_log {
    // Guards ran while workers append to it. The tests read ran without it, but only after count
    // has reached the number of requests sent.
    std::mutex mu;
    std::vector<std::pair<struct bio *, std::string>> ran;
    std::atomic<int> count{0};
    // While nonzero, workers stop at the start of record_run(), which keeps their items from
    // coming back.
    std::atomic<int> hold{0};
    wait_queue_head_t wq;
};
// A global because the run function gets just the queue and the bio; it must outlive the worker
// threads.
ran_log *g_log;

// Takes the place of the device's request function. The thread's name is recorded, as it tells
// which worker ran the bio.
int record_run(struct request_queue *, struct bio *bio)
{
    wait_event(g_log->wq, !g_log->hold.load());
    {
        std::lock_guard<std::mutex> lk(g_log->mu);
        g_log->ran.emplace_back(bio, current->name);
    }
    // Raised after the entry is in the list, so whoever sees the full count finds all the entries.
    g_log->count.fetch_add(1);
    return 0;
}

class Handoff : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!nemi_pool_created) {
            ASSERT_EQ(nemi_malloc_setup_vmkp(), 0);
        }
        // The tests change the CPU count for the whole process; it is put back in TearDown.
        cpus_ = num_online_cpus();
        g_log = new ran_log();
        init_waitqueue_head(&g_log->wq);
        // TearDown cleans up the handoff whatever the test did, so it needs known zeros even when
        // no start was made.
        memset((void *)&h_, 0, sizeof(h_));
    }
    void TearDown() override
    {
        // The order matters: a worker held in record_run() has to get out before cleanup can end
        // it, and the log may go only when no worker can touch it.
        release();
        handoff_cleanup(&h_);
        delete g_log;
        g_log = nullptr;
        plat_set_cpu_count(cpus_);
    }
    void release()
    {
        if (g_log) {
            g_log->hold.store(0);
            wake_up_all(&g_log->wq);
        }
    }
    std::string show()
    {
        std::vector<char> buf(16384);
        struct seq_file m;
        plat_seq_init(&m, buf.data(), buf.size());
        hm_stats_show(&m, &h_.stats_reg, nullptr);
        return std::string(buf.data(), m.count);
    }

    struct handoff h_;
    struct request_queue q_ = {};
    int cpus_ = 1;
};

TEST_F(Handoff, LimitsAndStart)
{
    struct lc {
        int W, Q, cpus;
        int rc;
        // The running rows follow W + 2Q - 2 + CPUs: 8 + 256 - 2 + 16 = 278, and 1 + 8 - 2 + 2 =
        // 9. With no worker the rest counts as zero too, and the unsigned -2 wraps round.
        u32 max_out;
        u32 up;
        const char *what;
    } const cases[] = {
        {8, 128, 16, 0, 278, 1, "8 workers, Q 128, 16 CPUs"},
        {1, 4, 2, 0, 1 + 8 - 2 + 2, 1, "one worker"},
        {9, 128, 16, -EINVAL, 0, 0, "more than 8 workers"},
        {0, 128, 16, 0, 0u - 2u, 0, "no worker: stopped, nothing started"},
    };
    for (const lc &c : cases) {
        SCOPED_TRACE(c.what);
        plat_set_cpu_count(c.cpus);
        EXPECT_EQ(handoff_init(&h_, "a0", c.W, c.Q, 256, record_run, &q_, nullptr), c.rc);
        EXPECT_EQ(h_.up, c.up);
        if (!c.rc) {
            EXPECT_EQ(handoff_max_outstanding(&h_), c.max_out);
            EXPECT_EQ(h_.started, c.W);
        }
        // Called after a refused start as well, so cleanup has to cope with a handoff that never
        // came up.
        handoff_cleanup(&h_);
        EXPECT_EQ(h_.up, 0u);
        EXPECT_EQ(h_.block, nullptr);
    }
    /* A stopped handoff takes nothing: the caller runs the request. */
    struct bio b = {};
    EXPECT_EQ(do_handoff_enqueue(&h_, &b, 0), -EBUSY);
}

TEST_F(Handoff, WorkersTakeTurnsFromTheCpusNumber)
{
    plat_set_cpu_count(4);
    ASSERT_EQ(handoff_init(&h_, "a0", 3, 8, 256, record_run, &q_, nullptr), 0);
    // The first worker follows from the submitting CPU: from CPU 1 with three workers the bios go
    // to 1, 2, 0, 1 and so on.
    const int cpu = smp_processor_id();
    std::vector<struct bio> bios(7);
    for (auto &b : bios)
        ASSERT_EQ(do_handoff_enqueue(&h_, &b, 0), 0);
    ASSERT_TRUE(ztc_wait_for([&] { return g_log->count.load() == 7; }, 20000));
    std::map<struct bio *, std::string> by;
    // Workers finish in any order among themselves, so the names are looked up by bio and not by
    // place in the list.
    for (auto &r : g_log->ran)
        by[r.first] = r.second;
    for (size_t i = 0; i < bios.size(); i++)
        EXPECT_EQ(by[&bios[i]], "ztc_hma0_" + std::to_string((cpu + i) % 3)) << i;
}

TEST_F(Handoff, NoFreeItemSendsTheCallerInlineAndCountsSum)
{
    /* One worker held in its first request; L = 1 + 2 lists of 4 items. */
    plat_set_cpu_count(2);
    ASSERT_EQ(handoff_init(&h_, "a0", 1, 4, 256, record_run, &q_, nullptr), 0);
    // Set before the first request, so no item returns while the 3 lists of 4 are used up; the
    // 13th request finds none.
    g_log->hold.store(1);
    std::vector<struct bio> bios(13);
    for (int i = 0; i < 12; i++)
        ASSERT_EQ(do_handoff_enqueue(&h_, &bios[i], 0), 0) << i;
    EXPECT_EQ(do_handoff_enqueue(&h_, &bios[12], 0), -EBUSY);
    release();
    ASSERT_TRUE(ztc_wait_for([&] { return g_log->count.load() == 12; }, 20000));
    /* Every item came back: a full round goes through again. */
    for (int i = 0; i < 12; i++)
        ASSERT_EQ(do_handoff_enqueue(&h_, &bios[i], 0), 0) << i;
    ASSERT_TRUE(ztc_wait_for([&] { return g_log->count.load() == 24; }, 20000));
    // Two rounds of 12; the refused request was not counted.
    EXPECT_EQ(h_.workers[0].rqs.load(), 24u);
}

TEST_F(Handoff, RegisterFileShowsAndAWriteZeroesTheWorkers)
{
    plat_set_cpu_count(2);
    ASSERT_EQ(handoff_init(&h_, "a0", 2, 8, 256, record_run, &q_, nullptr), 0);
    std::vector<struct bio> bios(5);
    for (auto &b : bios)
        ASSERT_EQ(do_handoff_enqueue(&h_, &b, 0), 0);
    ASSERT_TRUE(ztc_wait_for([&] { return g_log->count.load() == 5; }, 20000));
    // The show and write functions are handed just the register file, so it must lead them back to
    // the handoff.
    h_.stats_reg.priv = &h_;
    // Five requests fall 3 and 2, but which worker gets 3 depends on the submitting CPU, so the
    // expected text is built from the counts read.
    const u64 w0 = h_.workers[0].rqs.load(), w1 = h_.workers[1].rqs.load();
    EXPECT_EQ(w0 + w1, 5u);
    char expect[4096];
    snprintf(expect, sizeof(expect),
             "Worker0 rqs processed                 = %llu\n"
             "Worker0 global entries processed      = 0\n"
             "Worker1 rqs processed                 = %llu\n"
             "Worker1 global entries processed      = 0\n"
             "Global entries currently available    = 256\n"
             "Handoff count (stack overflow)        = 0\n"
             "Handoff count (force_handoff set)     = 0\n"
             "Per-CPU blocking-mode requests stats:\n"
             "CPU #0    total-requests                            = 0\n"
             "CPU #1    total-requests                            = 0\n",
             (unsigned long long)w0, (unsigned long long)w1);
    EXPECT_EQ(show(), expect);
    // A write returns the number of bytes taken, here 1.
    EXPECT_EQ(hm_stats_write(&h_.stats_reg, 0, "0", 1), 1);
    EXPECT_EQ(h_.workers[0].rqs.load() + h_.workers[1].rqs.load(), 0u);
    // The write clears the workers' counts, not the number of free entries, which is a live value.
    EXPECT_NE(show().find("Global entries currently available    = 256\n"), std::string::npos);
}

} // namespace
