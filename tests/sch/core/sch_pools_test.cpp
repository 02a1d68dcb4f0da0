/* Tag pools, DMA write-buffer pools mapped for a card, and generic workers
 * on the manual clock. */
#include "../diagnostic/diag_test.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "kplat/dma.h"
#include "kplat/pci.h"
#include "sch/core/dma_wrbuf.h"
#include "sch/core/gworker.h"
#include "sch/core/tagpool.h"
#include "sch_fixture.h"

namespace {

/* Kernel allocations of the test counted on a heap of its own; log and
 * injected failures as a fresh host has them. */
class HeapCounted : public ::testing::Test {
protected:
    // The module's heap pointer is swapped for a private heap, so the use read from it comes from
    // this test's allocations alone. The old pointer is kept for TearDown.
    void SetUp() override
    {
        plat_dmesg_clear();
        plat_fail_clear();
        saved_heap = THIS_MODULE->heap;
        THIS_MODULE->heap = plat_heap_create("sch_pools_test", 1 << 20, 1u << 30);
    }
    // Whatever was allocated from the private heap has to be freed by now, as the heap goes away
    // before the module's own one is put back.
    void TearDown() override
    {
        plat_fail_clear();
        plat_heap_destroy(THIS_MODULE->heap);
        THIS_MODULE->heap = saved_heap;
    }
    struct plat_heap *saved_heap = nullptr;
};

/* The base module's debug and page services on top. */
class Pools : public HeapCounted {
protected:
    // The baselines are read after the debug services have started, so memory those services hold
    // does not count as a leak.
    void SetUp() override
    {
        HeapCounted::SetUp();
        default_severity = 3;
        ASSERT_EQ(pxmdebug_init(), 0);
        heap_before = plat_heap_in_use(THIS_MODULE->heap);
        pages_before = vmk_MemPoolPagesInUse(nemi_pool);
    }
    // The debug services stop first, while the heap they were started on still exists.
    void TearDown() override
    {
        pxmdebug_exit();
        HeapCounted::TearDown();
    }
    // This compares against the baselines, so it belongs after a test's own cleanup and before
    // TearDown stops the services.
    void expect_nothing_left()
    {
        EXPECT_EQ(plat_heap_in_use(THIS_MODULE->heap), heap_before);
        EXPECT_EQ(vmk_MemPoolPagesInUse(nemi_pool), pages_before);
    }
    size_t heap_before = 0;
    u64 pages_before = 0;
};

/* ---- Tag pools ---- */

using TagPool = Pools;

// The free map has one byte per tag and eight bytes per word, rounded up: 56 tags need 7 words, 9
// need 2 and 1 needs 1.
TEST_F(TagPool, InitSetsOneBytePerMtagAndRefusesMoreThan56)
{
    struct init_case {
        u32 count;
        int rc;
        u32 words;
    };
    const init_case cases[] = {
        {56, 0, 7},
        {9, 0, 2},
        {1, 0, 1},
        {57, -EINVAL, 0},
    };
    for (const init_case &c : cases) {
        SCOPED_TRACE(c.count);
        plat_dmesg_clear();
        struct tagpool tp;
        // The garbage fill proves that init writes the whole map, including the zero bytes past
        // the count. `stat` alone is preset, because the refused case checks that it is still
        // null.
        memset(&tp, 0xa5, sizeof(tp));
        tp.stat = nullptr;
        ASSERT_EQ(tagpool_init(&tp, 0x40, c.count), c.rc);
        if (c.rc) {
            EXPECT_EQ(count_lines_with(":E] SCH Init fail(inval mtags=57, err=-22)."), 1);
            EXPECT_EQ(tp.stat, nullptr);
            continue;
        }
        EXPECT_EQ(tp.words, c.words);
        EXPECT_EQ(tp.count, c.count);
        EXPECT_EQ(tagpool_get_mtag(&tp), 0x40);
        const u8 *bytes = (const u8 *)tp.free_map;
        for (u32 i = 0; i < TAGPOOL_MAX_MTAGS; i++)
            EXPECT_EQ(bytes[i], i < c.count ? 1 : 0) << "byte " << i;
        tagpool_cleanup(&tp);
        EXPECT_EQ(tp.stat, nullptr);
    }
    expect_nothing_left();
}

// The first allocation is the statistics record and the second its per-CPU counter. When the
// second fails, the record already exists and must be freed, which the heap baseline shows.
TEST_F(TagPool, StatisticsStartUpFailuresFreeWhatWasMade)
{
    struct fail_case {
        unsigned long nth;          /* the kernel allocation of the init that fails */
        const char *line;
    };
    const fail_case cases[] = {
        {1, ":E] SCH Init fail(init sequence=tpool_stat_alloc, err=-12)."},
        {2, ":E] SCH Init fail(init sequence=tpool_stat_init, err=-12)."},
    };
    for (const fail_case &c : cases) {
        SCOPED_TRACE(c.line);
        plat_dmesg_clear();
        plat_fail_add({PLAT_FAIL_KMALLOC, c.nth, 0, "", 1});
        struct tagpool tp = {};
        EXPECT_EQ(tagpool_init(&tp, 0, 8), -ENOMEM);
        plat_fail_clear();
        EXPECT_EQ(count_lines_with(c.line), 1);
        EXPECT_EQ(tp.stat, nullptr);
        expect_nothing_left();
    }
}

TEST_F(TagPool, StatReportsFreeBitmapAndCounters)
{
    struct tagpool tp = {};
    ASSERT_EQ(tagpool_init(&tp, 0x21, 10), 0);
    u8 *bytes = (u8 *)tp.free_map;
    // Clearing bytes 0 and 9 marks those tags as taken. Of ten tags, bits 1 to 8 stay set in the
    // packed bitmap, which is 0x1FE.
    bytes[0] = 0;
    bytes[9] = 0;

    struct tagpool_stat st;
    // With every byte preset to 0xff, a field that the call left unwritten would fail its check
    // below.
    memset(&st, 0xff, sizeof(st));
    tagpool_get_stat(&tp, &st);
    EXPECT_EQ(st.free_bitmap[0], 0x1FEull);
    EXPECT_EQ(st.bitmap_words, 1u);
    EXPECT_EQ(st.first_mtag, 0x21);
    EXPECT_EQ(st.count, 10);
    EXPECT_EQ(st.allocs, 0u);
    EXPECT_EQ(st.frees, 0u);
    EXPECT_EQ(st.alloc_fails, 0u);

    /* The per-CPU counter is summed over every CPU's slot. */
    tp.stat->allocs = 7;
    tp.stat->alloc_fails = 2;
    // The first and last CPU slots get 3 and 4, which must be reported as 7. The additions also
    // hold on a single CPU, where both go to the same slot.
    tp.stat->frees.ctrs[0] += 3;
    tp.stat->frees.ctrs[num_possible_cpus() - 1] += 4;
    tagpool_get_stat(&tp, &st);
    EXPECT_EQ(st.allocs, 7u);
    EXPECT_EQ(st.frees, 7u);
    EXPECT_EQ(st.alloc_fails, 2u);
    tagpool_reset_stat(&tp);
    tagpool_get_stat(&tp, &st);
    EXPECT_EQ(st.allocs + st.frees + st.alloc_fails, 0u);

    tagpool_cleanup(&tp);
    expect_nothing_left();
}

/* ---- DMA write-buffer pools ---- */

/* A bare card in a slot: enough for the host's DMA map. */
class DmaWrbuf : public Pools {
protected:
    void SetUp() override
    {
        Pools::SetUp();
        ASSERT_EQ(sch_bare_card_plug(&slot, &pdev), 0);
    }
    void TearDown() override
    {
        // The card is unplugged while the debug services and the heap are still there.
        // `errors.front()` is evaluated only when the check fails, so it is not called on an empty
        // vector.
        std::vector<std::string> errors = sch_bare_card_unplug(slot);
        EXPECT_TRUE(errors.empty()) << errors.front();
        Pools::TearDown();
    }
    bool mapped(dma_addr_t bus, plat_dma_mapping *m)
    {
        return plat_pci_dma_find(slot, bus, m);
    }
    int slot = -1;
    struct pci_dev *pdev = nullptr;
};

// Cleanup after a refused init must also work and leave memory at the baseline.
TEST_F(DmaWrbuf, RefusesMoreThan256Buffers)
{
    struct dma_wrbuf pool = {};
    EXPECT_EQ(dma_wrbuf_init(&pool, pdev, 4096, 257, 64, pxm_st.debug), -EINVAL);
    EXPECT_EQ(count_lines_with(":E] SCH Init fail(inval dmawrbufs=257, err=-22)."), 1);
    dma_wrbuf_cleanup(&pool);
    expect_nothing_left();
}

// Each buffer is compared with the mapping the host recorded for it. Two alignments are used so
// that buffers that fit as allocated and buffers that had to be shifted are both covered.
TEST_F(DmaWrbuf, BuffersAreMappedToTheCardAlignedAndReleasedAtCleanup)
{
    struct align_case {
        u32 align;
        u32 count;
    };
    /* Page runs map page-aligned, so 64 never needs the second allocation;
     * 32 KiB is above what the host's bus layout gives every buffer. */
    const align_case cases[] = {{64, 3}, {32768, 8}};
    for (const align_case &c : cases) {
        SCOPED_TRACE(c.align);
        struct dma_wrbuf pool = {};
        ASSERT_EQ(dma_wrbuf_init(&pool, pdev, 4096, c.count, c.align, pxm_st.debug), 0);
        EXPECT_EQ(pool.words, (c.count + 7) / 8);
        if (c.count == 3) {
            // Three free buffers are three low bytes of 1 in the first word; the next word stays
            // zero.
            EXPECT_EQ(pool.free_map[0], 0x010101ull);
            EXPECT_EQ(pool.free_map[1], 0u);
        }
        // This counts shifted buffers, so that the 32 KiB case cannot pass without a single buffer
        // having needed realignment.
        int moved = 0;
        std::vector<dma_addr_t> buses;
        for (u32 i = 0; i < c.count; i++) {
            SCOPED_TRACE(i);
            struct dma_wrbuf_buf *b = &pool.bufs[i];
            EXPECT_EQ(b->pool, &pool);
            EXPECT_EQ(b->index, i);
            EXPECT_EQ(b->dma_addr % c.align, 0u);
            // A buffer that needs shifting gets one whole alignment of slack, enough for a shift
            // of up to align - 1. With 32 KiB alignment, an allocation at bus address 0x9000 would
            // be used from 0x10000, an offset of 0x7000.
            EXPECT_TRUE(b->extra == 0 || b->extra == c.align);
            if (!b->extra) {
                EXPECT_EQ(b->offset, 0u);
            }
            EXPECT_LT(b->offset, c.align);
            moved += b->offset != 0;
            /* The whole allocation is mapped to the card, the usable part at
             * the same distance on both sides. */
            plat_dma_mapping m;
            ASSERT_TRUE(mapped(b->dma_addr, &m));
            EXPECT_EQ(m.dir, DMA_TO_DEVICE);
            EXPECT_EQ(m.bus, b->dma_addr - b->offset);
            EXPECT_EQ(m.len, 4096u + b->extra);
            EXPECT_EQ(m.host, (char *)b->vaddr - b->offset);
            // Filling the full buffer size shows that the shifted address still has 4096 writable
            // bytes behind it.
            memset(b->vaddr, 0x5a, 4096);
            // The addresses are kept apart because cleanup comes before the check that none of
            // them is mapped any longer.
            buses.push_back(b->dma_addr);
        }
        if (c.align > 4096) {
            EXPECT_GT(moved, 0);
        }
        dma_wrbuf_cleanup(&pool);
        for (dma_addr_t bus : buses) {
            plat_dma_mapping m;
            EXPECT_FALSE(mapped(bus, &m));
        }
        expect_nothing_left();
    }
}

// Each case stops init one step further on, with more to undo: at the third counter two counters
// exist, at the realigned second buffer also the records and the first buffer.
TEST_F(DmaWrbuf, AFailedBufferUndoesEveryBufferAndTheCounters)
{
    struct fail_case {
        const char *what;
        plat_fail_site site;
        unsigned long nth;
        const char *line;
    };
    /* With 32 KiB alignment the first buffer maps aligned and the second
     * takes a second allocation (see the layout above). */
    const fail_case cases[] = {
        {"first counter", PLAT_FAIL_KMALLOC, 1, ":E] SCH Init fail(init sequence=dmabuf_stat_init, err=-12)."},
        {"third counter", PLAT_FAIL_KMALLOC, 3, ":E] SCH Init fail(init sequence=dmabuf_stat_init, err=-12)."},
        {"buffer records", PLAT_FAIL_KMALLOC, 4, nullptr},
        {"first buffer", PLAT_FAIL_MEMPOOL, 1, nullptr},
        {"second buffer", PLAT_FAIL_MEMPOOL, 2, nullptr},
        {"realigned second buffer", PLAT_FAIL_MEMPOOL, 3, nullptr},
    };
    for (const fail_case &c : cases) {
        SCOPED_TRACE(c.what);
        plat_dmesg_clear();
        plat_fail_add({c.site, c.nth, 0, "", 1});
        struct dma_wrbuf pool = {};
        EXPECT_EQ(dma_wrbuf_init(&pool, pdev, 4096, 4, 32768, pxm_st.debug), -ENOMEM);
        plat_fail_clear();
        // A null line means that this failure must log no init message at all.
        EXPECT_EQ(count_lines_with("SCH Init fail"), c.line ? 1 : 0);
        if (c.line) {
            EXPECT_EQ(count_lines_with(c.line), 1);
        }
        // Memory is checked before and after cleanup: init has to undo its own work, and the later
        // cleanup must find nothing to free twice.
        expect_nothing_left();
        dma_wrbuf_cleanup(&pool);      /* the caller's undo after a failure */
        expect_nothing_left();
    }
}

TEST_F(DmaWrbuf, RunningOutOfBusSpaceGivesEveryMappingBack)
{
    /* 15 MiB of bus space below a 24-bit mask holds 225 mapped 64 KiB
     * buffers: the 226th fails. */
    ASSERT_EQ(pci_set_dma_mask(pdev, DMA_BIT_MASK(24)), 0);
    struct dma_wrbuf pool = {};
    // 256 is an allowed count, so the error is -ENOMEM from the mapping and not -EINVAL. 15 MiB
    // would hold 240 bare buffers of 64 KiB; as only 225 fit, each mapping uses more bus space
    // than its buffer.
    EXPECT_EQ(dma_wrbuf_init(&pool, pdev, 65536, 256, 64, pxm_st.debug), -ENOMEM);
    expect_nothing_left();
    /* The space is whole again. */
    ASSERT_EQ(dma_wrbuf_init(&pool, pdev, 65536, 225, 64, pxm_st.debug), 0);
    dma_wrbuf_cleanup(&pool);
    expect_nothing_left();
}

// Seventy buffers cross a 64-bit word, so the packed bitmap needs two words. Buffer 1 clears bit 1
// of the first. Buffers 64 to 69 are bits 0 to 5 of the second, and taking 64 turns 0x3F into
// 0x3E.
TEST_F(DmaWrbuf, StatReportsFreeBitmapAndSummedCounters)
{
    struct dma_wrbuf pool = {};
    ASSERT_EQ(dma_wrbuf_init(&pool, pdev, 2048, 70, 64, pxm_st.debug), 0);
    u8 *bytes = (u8 *)pool.free_map;
    bytes[1] = 0;
    bytes[64] = 0;
    pool.allocs.ctrs[0] += 5;
    pool.allocs.ctrs[num_possible_cpus() - 1] += 1;
    pool.frees.ctrs[0] += 4;
    pool.alloc_fails.ctrs[0] += 2;

    struct dma_wrbuf_stat st;
    memset(&st, 0xff, sizeof(st));
    dma_wrbuf_get_stat(&pool, &st);
    EXPECT_EQ(st.buf_size, 2048u);
    EXPECT_EQ(st.count, 70u);
    EXPECT_EQ(st.bitmap_words, 2u);
    EXPECT_EQ(st.free_bitmap[0], ~0ull & ~2ull);
    EXPECT_EQ(st.free_bitmap[1], 0x3Eull);
    EXPECT_EQ(st.free_bitmap[2], 0u);
    EXPECT_EQ(st.allocs, 6u);
    EXPECT_EQ(st.frees, 4u);
    EXPECT_EQ(st.alloc_fails, 2u);

    dma_wrbuf_reset_stat(&pool);
    dma_wrbuf_get_stat(&pool, &st);
    EXPECT_EQ(st.allocs + st.frees + st.alloc_fails, 0u);
    dma_wrbuf_cleanup(&pool);
    expect_nothing_left();
}

/* ---- Generic workers ---- */

struct wround {
    u64 at_ns;
    // This is the value the worker passed to the round: the ticks left, 0 after a time-out, or a
    // negative error after a signal.
    long timeout;
    // The worker's `running` flag as seen from inside the round.
    u32 running;
};

/* A worker's context: an event flag as the scheduler's producers set it. */
struct wctx {
    struct gworker *gw;
    std::atomic<int> event{0};
    std::atomic<int> starts{0};
    // Rounds count from 1, so -1 matches none.
    std::atomic<int> raise_in_round{-1};    /* the round that raises the event itself */
    std::atomic<bool> clear_signal{false};
    // Guards `rounds`, which the worker appends to while the test thread reads it.
    std::mutex mu;
    std::vector<wround> rounds;

    size_t nrounds()
    {
        std::lock_guard<std::mutex> lk(mu);
        return rounds.size();
    }
    // Returns a copy, since a later round may move the vector's storage once the lock is released.
    wround at(size_t i)
    {
        std::lock_guard<std::mutex> lk(mu);
        return rounds.at(i);
    }
};

int wctx_cond(void *arg)
{
    return ((wctx *)arg)->event.load();
}

/* A producer: event, full fence, wake-up unless the worker is running. */
void wctx_raise(wctx *w)
{
    w->event.store(1);
    // The event must be visible before `running` is read. Without the fence, a worker that clears
    // `running` and then re-tests the event could miss the event while the producer still reads 1
    // and skips the wake-up; the worker would then sleep with work pending.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!w->gw->running.load())
        wake_up(&w->gw->wq);
}

int wctx_work(void *arg, long timeout)
{
    wctx *w = (wctx *)arg;
    // The event is cleared before anything else, so one raised later in the round survives and
    // leads to another round.
    w->event.store(0);
    // The exchange makes this a one-time request. A signal left pending would end the next
    // interruptible sleep at once.
    if (w->clear_signal.exchange(false))
        plat_task_set_signal(current, false);
    size_t n;
    {
        std::lock_guard<std::mutex> lk(w->mu);
        w->rounds.push_back({plat_clock_now_ns(), timeout, w->gw->running.load()});
        // The count is read under the same lock as the append, which makes it this round's own
        // number.
        n = w->rounds.size();
    }
    // The raise comes after the round is recorded and outside the lock, still on the worker's
    // thread with the round unfinished.
    if ((int)n == w->raise_in_round.load())
        wctx_raise(w);
    return 0;
}

// Counts calls of the start hook, so tests can tell that it ran once, or not at all when start-up
// failed.
void wctx_start(void *arg)
{
    ((wctx *)arg)->starts++;
}

/* Without the debug services, so that the worker is the only thread of
 * the test and the only sleeper on the manual clock. */
class Gworker : public HeapCounted {
protected:
    // The clock goes manual before a test starts its worker, so the worker's time-outs pass only
    // when the test advances the clock.
    void SetUp() override
    {
        HeapCounted::SetUp();
        heap_before = plat_heap_in_use(THIS_MODULE->heap);
        plat_clock_set_manual();
        ctx.gw = &gw;
    }
    // This cleanup also runs after tests that already stopped the worker or never got it started,
    // so it has to accept both. The clock gets its normal speed back only once the worker is gone.
    void TearDown() override
    {
        gworker_cleanup(&gw);
        EXPECT_EQ(plat_module_threads_alive(THIS_MODULE), 0);
        EXPECT_EQ(plat_heap_in_use(THIS_MODULE->heap), heap_before);
        plat_clock_set_speed(1);
        HeapCounted::TearDown();
    }
    /* The worker is asleep on its queue, on the clock when timed. */
    bool asleep(bool timed)
    {
        // Tests wait for this before they move the clock: a worker not yet asleep would start its
        // time-out from the later time. The comparison is exact, so any other timed sleeper would
        // make it fail.
        return ztc_wait_for([this, timed] {
            return plat_clock_timed_waiters() == (timed ? 1 : 0) && waitqueue_active(&gw.wq);
        }, 10000);
    }
    struct gworker gw = {};
    wctx ctx;
    size_t heap_before = 0;
};

// 100 ticks are one second here. At 990 ms nothing is due; 3010 ms more make 4000 ms, which gives
// four rounds.
TEST_F(Gworker, TimesOutEvery100TicksWithNothingLeft)
{
    ASSERT_EQ(gworker_init(&gw, &ctx, wctx_cond, wctx_work, wctx_start, "gw_timeout", nullptr, 100), 0);
    ASSERT_TRUE(asleep(true));
    EXPECT_EQ(ctx.starts.load(), 1);
    EXPECT_EQ(ctx.nrounds(), 0u);
    EXPECT_STREQ(gw.name, "gw_timeout");
    u64 t0 = plat_clock_now_ns();

    plat_clock_advance_ms(990);
    EXPECT_EQ(ctx.nrounds(), 0u);
    plat_clock_advance_ms(3010);
    ASSERT_TRUE(asleep(true));
    ASSERT_EQ(ctx.nrounds(), 4u);
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        wround r = ctx.at(i);
        EXPECT_EQ(r.timeout, 0);
        EXPECT_EQ(r.running, 1u);
        // The last advance was a single call, yet each round must see the clock at its own due
        // time of 1, 2, 3 or 4 seconds after the start.
        EXPECT_EQ(r.at_ns, t0 + (i + 1) * 1000000000ull);
    }
    EXPECT_EQ(ctx.starts.load(), 1);
}

TEST_F(Gworker, EventRaisedWhileWorkingGivesAnotherRoundWithoutSleeping)
{
    ASSERT_EQ(gworker_init(&gw, &ctx, wctx_cond, wctx_work, nullptr, "gw_event", nullptr, 100), 0);
    ASSERT_TRUE(asleep(true));
    /* The first round raises the event while running is 1, so nobody wakes
     * the worker: only its own re-test can start the second round, and the
     * clock does not move meanwhile. */
    ctx.raise_in_round = 1;
    plat_clock_advance_ms(1000);
    ASSERT_TRUE(ztc_wait_for([this] { return ctx.nrounds() == 2; }, 10000));
    // Waiting for the worker to sleep again makes the next check final: a third round would have
    // happened before that.
    ASSERT_TRUE(asleep(true));
    EXPECT_EQ(ctx.nrounds(), 2u);
    EXPECT_EQ(ctx.at(0).timeout, 0);
    EXPECT_EQ(ctx.at(1).timeout, 100);      /* it did not sleep */
    EXPECT_EQ(ctx.at(1).at_ns, ctx.at(0).at_ns);

    /* Asleep, a producer sees running 0 and wakes it; the round gets the
     * time left. */
    EXPECT_EQ(gw.running.load(), 0u);
    // 300 ms are 30 of the 100 ticks, so the woken round is handed the remaining 70.
    plat_clock_advance_ms(300);
    wctx_raise(&ctx);
    ASSERT_TRUE(ztc_wait_for([this] { return ctx.nrounds() == 3; }, 10000));
    EXPECT_EQ(ctx.at(2).timeout, 70);
}

TEST_F(Gworker, WithoutTimeOutSleepsUntilWokenOrSignalled)
{
    ASSERT_EQ(gworker_init(&gw, &ctx, wctx_cond, wctx_work, nullptr, "gw_nolimit", nullptr,
                           GWORKER_NO_TIMEOUT), 0);
    ASSERT_TRUE(asleep(false));
    // A whole minute passes without a round, as the worker has no timer on the clock.
    plat_clock_advance_ms(60000);
    EXPECT_EQ(ctx.nrounds(), 0u);

    wctx_raise(&ctx);
    ASSERT_TRUE(ztc_wait_for([this] { return ctx.nrounds() == 1; }, 10000));
    EXPECT_EQ(ctx.at(0).timeout, GWORKER_NO_TIMEOUT);

    ASSERT_TRUE(asleep(false));
    // Set before the signal is sent, because the round it causes may run at once and has to clear
    // it.
    ctx.clear_signal = true;
    plat_task_set_signal(gw.thread, true);
    ASSERT_TRUE(ztc_wait_for([this] { return ctx.nrounds() == 2; }, 10000));
    EXPECT_EQ(ctx.at(1).timeout, -ERESTARTSYS);
    // Being asleep again shows that the signal was consumed; while pending it would keep starting
    // rounds.
    ASSERT_TRUE(asleep(false));
    EXPECT_EQ(ctx.nrounds(), 2u);
}

// The stop wakes the worker from its sleep, but that wake-up must not be taken for work, so the
// round count stays 0.
TEST_F(Gworker, CleanupStopsASleepingWorkerWithoutAnotherRound)
{
    ASSERT_EQ(gworker_init(&gw, &ctx, wctx_cond, wctx_work, wctx_start, "gw_stop", nullptr, 100), 0);
    ASSERT_TRUE(asleep(true));
    ASSERT_NE(gw.thread, nullptr);
    gworker_cleanup(&gw);
    EXPECT_EQ(gw.thread, nullptr);
    EXPECT_EQ(plat_module_threads_alive(THIS_MODULE), 0);
    EXPECT_EQ(ctx.nrounds(), 0u);
    EXPECT_EQ(ctx.starts.load(), 1);

    struct gworker_stat st;
    memset(&st, 0xff, sizeof(st));
    // Statistics may still be asked for after cleanup and must then read zero, which the 0xff fill
    // makes visible.
    gworker_get_stat(&gw, &st);
    for (u64 v : st.vals)
        EXPECT_EQ(v, 0u);
}

// Both failures come after something was made: the first counter in one case, the counters in the
// other. The same `gw` is used again without a cleanup between, so a failed init must leave it fit
// for another init.
TEST_F(Gworker, FailedStartUpLeavesNothing)
{
    struct fail_case {
        const char *what;
        plat_fail_site site;
        unsigned long nth;
        const char *line;
    };
    const fail_case cases[] = {
        {"second counter", PLAT_FAIL_KMALLOC, 2, ":E] SCH Init fail(init sequence=gworker_stat_init, err=-12)."},
        {"thread", PLAT_FAIL_KTHREAD, 1, nullptr},
    };
    for (const fail_case &c : cases) {
        SCOPED_TRACE(c.what);
        plat_dmesg_clear();
        plat_fail_add({c.site, c.nth, 0, "", 1});
        EXPECT_EQ(gworker_init(&gw, &ctx, wctx_cond, wctx_work, wctx_start, "gw_fail", nullptr, 100),
                  -ENOMEM);
        plat_fail_clear();
        if (c.line) {
            EXPECT_EQ(count_lines_with(c.line), 1);
        }
        EXPECT_EQ(gw.thread, nullptr);
        EXPECT_EQ(plat_module_threads_alive(THIS_MODULE), 0);
        // The start hook runs on behalf of a worker that started, so a failed start-up must not
        // have called it.
        EXPECT_EQ(ctx.starts.load(), 0);
        EXPECT_EQ(plat_heap_in_use(THIS_MODULE->heap), heap_before);
    }
}

} // namespace
