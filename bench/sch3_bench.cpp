/* The third-generation scheduler core's hot paths on a modelled 0x50 card:
 * superbuffer take+return pairs per second from the user pool (get_early_sb
 * without waiting, partial reuse, then put_early_sb) on 1 and 4 threads, and
 * completion-queue push+drain pairs per second with 4 producers pushing
 * finished superbuffers onto one queue and one drainer running their
 * callbacks. Then, with the drive started (both threads, the card's
 * engine answering), superbuffer round trips per second: one-command
 * SRAM-clear superbuffers with immediate callbacks, from ring to callback,
 * on 1 and 4 submitters, beside the engine's own rate for a batch rung at
 * once. The card, the HAL and the zone come from the core's test fixture,
 * driven here without a test runner.
 *
 * Neither path may allocate: each row prints the heap blocks of the module's
 * heap and the page runs of the driver's memory pool handed out while it was
 * timed, as the platform counts them (freed ones included).
 *
 *   sch3_bench [--seconds S]   (default 2; other benches' options are skipped)
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "comp/sb_comp.h"
#include "comp/sb_compq.h"
#include "gen3/hw_sb.h"
#include "gen/gen_common.h"
#include "port_v3/mc_hal/db_hw_hal.h"
#include "sb/sb_cmd.h"
#include "submit/sb_submit.h"
#include "diagnostic/nemi_malloc.h"
#include "kplat/mem.h"
#include "kplat/module.h"
#include "kplat/vmk.h"
#include "lib/mp_ctr3.h"
#include "sb/sb_mgmt.h"
#include "bench_opts.h"
#include "sch3_fixture.h"

namespace {

using clk = std::chrono::steady_clock;

constexpr u32 kProducers = 4;
constexpr u32 kPerProducer = 16; /* superbuffers each producer keeps in flight */

/* A superbuffer is the producer's again once its callback has run. */
std::atomic<u32> home[SB_COUNT];

void back_home(struct superbuf *sb, int)
{
    home[sb->sb_no].store(1, std::memory_order_release);
}

struct allocs {
    u64 heap = 0, pages = 0;
};

allocs allocs_now()
{
    return {plat_heap_allocs(THIS_MODULE->heap), plat_mempool_allocs(nemi_pool)};
}

/* Each taker's counts on a line of their own, read while it runs. */
struct per_thread {
    alignas(64) std::atomic<u64> pairs{0};
    std::atomic<u64> refused{0};
};

struct row {
    double rate = 0;
    allocs made;
    u64 refused = 0;
};

class Bench : public Sch3Test {
public:
    void TestBody() override {}

    int bring_up()
    {
        SetUp();
        if (HasFatalFailure())
            return fail("the fixture's card");
        build_zone();
        if (!(ctl = init_common_sb(&dev)))
            return fail("init_common_sb");
        if (init_card_ctrs(&dev))
            return fail("init_card_ctrs");
        ctrs = true;
        if (compq_node_create(&dev, 0, COMPQ_QUEUES))
            return fail("compq_node_create");
        nodes = true;
        return 0;
    }

    void take_down()
    {
        if (nodes)
            compq_nodes_destroy(&dev);
        if (ctrs)
            cleanup_card_ctrs(&dev);
        if (ctl)
            deinit_common_sb(&dev, ctl);
        TearDown();
    }

    /* threads workers, each repeating step (false: a refused take). */
    template <typename Step> row per_thread_rate(u32 threads, double seconds, Step step)
    {
        std::atomic<bool> go{false}, stop{false};
        std::vector<per_thread> counts(threads);
        std::vector<std::thread> ts;
        for (u32 t = 0; t < threads; t++)
            ts.emplace_back([&, t] {
                while (!go.load(std::memory_order_acquire))
                    std::this_thread::yield();
                per_thread &c = counts[t];
                u64 n = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    if (!step()) {
                        c.refused.fetch_add(1, std::memory_order_relaxed);
                        continue;
                    }
                    c.pairs.store(++n, std::memory_order_relaxed);
                }
            });
        auto sum = [&] {
            u64 n = 0;
            for (per_thread &c : counts)
                n += c.pairs.load(std::memory_order_relaxed);
            return n;
        };
        row r;
        r.rate = timed(go, stop, ts, seconds, sum, &r.made);
        for (per_thread &c : counts)
            r.refused += c.refused.load();
        return r;
    }

    row take_return(u32 threads, double seconds)
    {
        return per_thread_rate(threads, seconds, [&] {
            struct superbuf *sb;
            if (get_early_sb(ctl, 1, 1, &sb, 0, 0))
                return false;
            put_early_sb(ctl, sb);
            return true;
        });
    }

    row push_drain(double seconds)
    {
        const u32 qi = 0;
        std::vector<struct superbuf *> own(kProducers * kPerProducer);
        if (get_early_sb(ctl, 0, (u32)own.size(), own.data(), 0, 1)) {
            fail("taking the producers' superbuffers");
            return {};
        }
        for (struct superbuf *sb : own) {
            sb->cb = back_home;
            sb->hctx->comp_node = 0;
            sb->hctx->comp_q = (u8)qi;
            home[sb->sb_no].store(1, std::memory_order_relaxed);
        }
        /* The drainer stands in for the completion thread, which is running:
         * a push wakes nobody. */
        ctl->compq_running.store(1, std::memory_order_release);

        std::atomic<bool> go{false}, stop{false};
        std::atomic<u64> drained{0};
        std::vector<std::thread> ts;
        for (u32 p = 0; p < kProducers; p++)
            ts.emplace_back([&, p] {
                while (!go.load(std::memory_order_acquire))
                    std::this_thread::yield();
                struct superbuf **mine = own.data() + p * kPerProducer;
                for (u32 i = 0; !stop.load(std::memory_order_relaxed); i = (i + 1) % kPerProducer) {
                    struct superbuf *sb = mine[i];
                    if (!home[sb->sb_no].load(std::memory_order_acquire)) {
                        cpu_relax();
                        continue;
                    }
                    home[sb->sb_no].store(0, std::memory_order_relaxed);
                    free_sb_resource_without_submit(&zone, sb);
                }
            });
        std::atomic<bool> producers_done{false};
        std::thread drainer([&] {
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            while (!producers_done.load(std::memory_order_acquire) || comp_is_work_present(&dev))
                drained.fetch_add((u64)drain_one_compq(&dev, dev.comp.node[0], qi, 64, COMPQ_MOPUP),
                                  std::memory_order_relaxed);
        });
        row r;
        r.rate = timed(go, stop, ts, seconds, [&] { return drained.load(); }, &r.made);
        producers_done.store(true, std::memory_order_release);
        drainer.join();
        ctl->compq_running.store(0, std::memory_order_release);
        for (struct superbuf *sb : own) {
            if (!home[sb->sb_no].load(std::memory_order_acquire))
                fail("a pushed superbuffer that never completed");
            put_early_sb(ctl, sb);
        }
        return r;
    }

    /* The bench's own completion set-up gives way to the drive's. */
    int start()
    {
        compq_nodes_destroy(&dev);
        nodes = false;
        cleanup_card_ctrs(&dev);
        ctrs = false;
        start_drive(true);
        if (HasFatalFailure())
            return fail("start_drive");
        src = (u8 *)(((uintptr_t)buf.data() + 127) & ~(uintptr_t)127);
        src_dma = dbh_get_dma_addr(st, src, 512, 1);
        return 0;
    }

    void stop()
    {
        stop_drive();
        if (src)
            dbh_put_dma_addr(st, src_dma, 512, 1);
        src = nullptr;
    }

    /* A one-transfer SRAM clear with an immediate callback. */
    void sram_clear(struct superbuf *sb)
    {
        const ndm_scb_col &k = dus[0].col[0];
        sb->cmd[SB_CG1_FIRST] = sbe_wr_data(k.abs_sch, sb_sram_data(wrsram[0].fe_word, k.channel), 0, 512, src_dma);
        sb->cmd_cnt[SB_CG1] = 1;
        sb->sb_type = SB_TYPE_SRAM_CLEAR;
        sb->cb = back_home;
    }

    row round_trips(u32 threads, double seconds)
    {
        return per_thread_rate(threads, seconds, [&] {
            struct superbuf *sb;
            if (get_early_sb(ctl, 1, 1, &sb, 0, 1))
                return false;
            sram_clear(sb);
            home[sb->sb_no].store(0, std::memory_order_relaxed);
            ndm_submit_sb(sb, &zone, SB_SUBMIT_IMMEDIATE);
            /* Yield, not spin: the completion thread and the card's engine
             * need the processors the submitters wait on. */
            while (!home[sb->sb_no].load(std::memory_order_acquire))
                std::this_thread::yield();
            put_early_sb(ctl, sb);
            return true;
        });
    }

    /* The card alone: a batch rung while the engine is held, then timed
     * from its release until it is idle. */
    row engine_rate()
    {
        const u32 n = 1000;
        std::vector<struct superbuf *> sbs(n);
        if (get_early_sb(ctl, 1, 500, sbs.data(), 0, 1) || get_early_sb(ctl, 0, n - 500, sbs.data() + 500, 0, 1)) {
            fail("taking the batch");
            return {};
        }
        hw_sb_pause(card.pc.card, true);
        for (struct superbuf *sb : sbs) {
            sram_clear(sb);
            home[sb->sb_no].store(0, std::memory_order_relaxed);
            ndm_submit_sb(sb, &zone, 0);
        }
        row r;
        allocs before = allocs_now();
        auto t0 = clk::now();
        hw_sb_pause(card.pc.card, false);
        if (!hw_sb_wait_idle(card.pc.card, 60000))
            fail("the engine's batch");
        double took = std::chrono::duration<double>(clk::now() - t0).count();
        allocs after = allocs_now();
        r.rate = n / took;
        r.made.heap = after.heap - before.heap;
        r.made.pages = after.pages - before.pages;
        for (struct superbuf *sb : sbs) {
            while (!home[sb->sb_no].load(std::memory_order_acquire))
                std::this_thread::yield();
            put_early_sb(ctl, sb);
        }
        return r;
    }

    int failures = 0;

private:
    /* Lets the waiting threads run for the given time. The pairs are read
     * when the time is up, the platform's allocation counts once the threads
     * have stopped. */
    template <typename Count>
    double timed(std::atomic<bool> &go, std::atomic<bool> &stop, std::vector<std::thread> &ts, double seconds,
                 Count count, allocs *made)
    {
        allocs before = allocs_now();
        u64 first = count();
        auto t0 = clk::now();
        go.store(true, std::memory_order_release);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        u64 last = count();
        double took = std::chrono::duration<double>(clk::now() - t0).count();
        stop.store(true, std::memory_order_release);
        for (auto &t : ts)
            t.join();
        allocs after = allocs_now();
        made->heap = after.heap - before.heap;
        made->pages = after.pages - before.pages;
        return (double)(last - first) / took;
    }

    int fail(const char *what)
    {
        fprintf(stderr, "sch3_bench: %s failed\n", what);
        failures++;
        return -1;
    }

    superbuf_ctl *ctl = nullptr;
    bool ctrs = false, nodes = false;
    std::vector<u8> buf = std::vector<u8>(4096);
    u8 *src = nullptr;
    dma_addr_t src_dma = 0;
};

bool print_row(const char *what, const row &r)
{
    printf("%-52s %12.0f %10llu %10llu\n", what, r.rate, (unsigned long long)r.made.heap,
           (unsigned long long)r.made.pages);
    if (r.refused)
        printf("  %llu take(s) refused\n", (unsigned long long)r.refused);
    return r.rate > 0 && !r.made.heap && !r.made.pages && !r.refused;
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = 2;
    if (int rc = bench_seconds_opt(argc, argv, "sch3_bench", &seconds); rc >= 0)
        return rc;
    Bench b;
    if (b.bring_up()) {
        b.take_down();
        return 1;
    }
    printf("each row %.1f s; heap = module heap blocks, pages = memory-pool page runs handed out while timed "
           "(both must be 0)\n", seconds);
    printf("%-52s %12s %10s %10s\n", "path", "pairs/s", "heap", "pages");
    bool clean = true;
    for (u32 threads : {1u, 4u}) {
        char what[96];
        snprintf(what, sizeof(what), "superbuffer take+return, user pool, %u thread%s", threads,
                 threads == 1 ? "" : "s");
        clean &= print_row(what, b.take_return(threads, seconds));
        fflush(stdout);
    }
    clean &= print_row("completion push+drain, 4 producers, 1 drainer, 1 queue", b.push_drain(seconds));
    fflush(stdout);
    if (!b.start()) {
        for (u32 threads : {1u, 4u}) {
            char what[96];
            snprintf(what, sizeof(what), "superbuffer round trip, SRAM clear, %u submitter%s", threads,
                     threads == 1 ? "" : "s");
            clean &= print_row(what, b.round_trips(threads, seconds));
            fflush(stdout);
        }
        clean &= print_row("the card's engine alone, 1000 SRAM clears rung at once", b.engine_rate());
    }
    b.stop();
    int failures = b.failures;
    b.take_down();
    if (!clean)
        fprintf(stderr, "sch3_bench: a timed path made no pairs, allocated or refused a take\n");
    return clean && !failures ? 0 : 1;
}
