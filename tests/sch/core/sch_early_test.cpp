/* Early requests, the freezes around them, and the synchronous wait. */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sch_fixture.h"
#include "ndm/early_io.h"
#include "sch/core/sch_freeze.h"

namespace {

u64 io_ctr(struct ndm_dev *d, u32 i) { return mp_ctr_grp_get_val(&d->io_ctrs, i); }

/* The frozen-state line of that thread, ending in tail. */
bool has_freeze_line(int pid, const std::string &tail)
{
    std::string want = "CRITICAL. The card is in frozen state (detail:" + std::to_string(pid) +
                       "). Capture diagnostic information using ztc-diags utility. Then, replace this card." + tail;
    for (const std::string &l : log_lines())
        if (l.rfind("<3>ZTC: [", 0) == 0 && l.size() >= want.size() &&
            l.compare(l.size() - want.size(), want.size(), want) == 0)
            return true;
    return false;
}

/* Long enough for a thread of a loaded machine to get to run: only a
 * failing case waits it out. */
constexpr int EVENT_WAIT_MS = 30000;

/* Runs fn on a thread that is expected to freeze and is left parked; returns
 * its pid once the line is out, or 0. */
template <typename F> int run_freezing(F fn)
{
    auto pid = std::make_shared<std::atomic<int>>(0);
    std::thread([fn, pid] {
        *pid = current->pid;
        fn();
        *pid = -1;      /* returned: the freeze did not park it */
    }).detach();
    if (!plat_dmesg_wait("frozen state", EVENT_WAIT_MS))
        return 0;
    return pid->load();
}

/* Cases that need only some early request take a one-unit read. */
class EarlyTest : public SchZoneTest {
protected:
    struct nio *take()
    {
        early_iorp rp = {NIO_OP_READ, 1, 0, 0, 0};
        struct nio *io = nullptr;
        EXPECT_EQ(ndm_get_early_io(zone, &rp, &io), 0);
        return io;
    }
};

class EarlyIo : public EarlyTest {};

TEST_F(EarlyIo, TakesSizedRequestsAndFreesThem)
{
    struct take_case {
        const char *what;
        early_iorp rp;
        u32 msc;
    };
    const take_case cases[] = {
        {"DW, mask 0 counts three stages", {NIO_OP_DW, 4, 2, 64, 0}, 12},
        {"DW, one stage bit", {NIO_OP_DW, 4, 2, 64, 0x2}, 4},
        {"DW, bits above 2 ignored", {NIO_OP_DW, 2, 1, 8, 0xf9}, 2},
        {"sub-block read, two halves", {NIO_OP_SUB_BI_READ, 4, 0, 0, 0x7}, 8},
        {"erase", {NIO_OP_ERASE, 1, 0, 0, 0}, 1},
        {"read with many units", {NIO_OP_READ, 300, 3, 4096, 0}, 300},
    };
    std::vector<struct nio *> taken;
    for (const take_case &c : cases) {
        SCOPED_TRACE(c.what);
        early_iorp rp = c.rp;
        struct nio *io = nullptr;
        ASSERT_EQ(ndm_get_early_io(zone, &rp, &io), 0);
        ASSERT_NE(io, nullptr);
        struct zio *z = nio_to_zio(io);
        EXPECT_EQ(z->zone, zone);
        EXPECT_EQ(z->pool, nullptr);
        EXPECT_EQ(io->op, (u32)NIO_OP_MAX);
        EXPECT_EQ(io->wlc_type, -1);
        EXPECT_EQ(io->end_io, nullptr);
        EXPECT_EQ(io->early_end_io, nullptr);
        EXPECT_EQ(z->sync_io_waitq_idx, (u32)NDM_SYNC_WAITQS);
        EXPECT_EQ(z->msc_storage.a.cnt, c.msc);
        EXPECT_EQ(z->max_msc_reqs, c.msc);
        EXPECT_EQ(z->max_iounits, (u32)c.rp.num_iounits);
        EXPECT_EQ(z->max_iodescs, (u32)c.rp.num_bufs);
        EXPECT_EQ(io->iodesc == nullptr, c.rp.num_bufs == 0);
        EXPECT_EQ(io->priv == nullptr, c.rp.priv_sz == 0);
        auto **reqs = static_cast<struct msc_req **>(z->msc_storage.a.arr);
        for (u32 k = 0; k < c.msc; k++)
            ASSERT_NE(reqs[k], nullptr) << k;
        /* Every piece is usable to its end, zeroed. */
        EXPECT_EQ(io->iou[c.rp.num_iounits - 1].flags, 0u);
        io->iou[c.rp.num_iounits - 1].len = 1;
        if (c.rp.num_bufs)
            io->iodesc[c.rp.num_bufs - 1].len = 1;
        if (c.rp.priv_sz)
            static_cast<char *>(io->priv)[c.rp.priv_sz - 1] = 1;
        reqs[c.msc - 1]->len = 1;
        taken.push_back(io);
    }
    EXPECT_EQ(io_ctr(dev, NDM_IOCTR_EARLY_ALLOC), std::size(cases));
    for (struct nio *io : taken)
        ndm_put_early_io(io);
    EXPECT_EQ(io_ctr(dev, NDM_IOCTR_EARLY_FREE), std::size(cases));
    EXPECT_EQ(io_ctr(dev, NDM_IOCTR_EARLY_FAIL), 0u);
    EXPECT_EQ(dev->frozen, 0u);
    expect_nothing_left();
}

TEST_F(EarlyIo, RefusesBadParameters)
{
    struct bad_case {
        early_iorp rp;
        const char *line;
    };
    const bad_case cases[] = {
        {{7, 1, 0, 0, 0}, "The Early-IO allocation request has invalid optype: 7."},
        {{NIO_OP_READ, 0, 1, 0, 0}, "Invalid Early-IO alloc req. IO units/IO buffers req(0/1), Private buffer size=0."},
        {{NIO_OP_READ, 1, -1, 0, 0}, "Invalid Early-IO alloc req. IO units/IO buffers req(1/-1), Private buffer size=0."},
        {{NIO_OP_WRITE, 2, 0, -8, 0}, "Invalid Early-IO alloc req. IO units/IO buffers req(2/0), Private buffer size=-8."},
    };
    u64 failed = 0;
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.line);
        plat_dmesg_clear();
        early_iorp rp = c.rp;
        struct nio *io = reinterpret_cast<struct nio *>(&rp);
        EXPECT_EQ(ndm_get_early_io(zone, &rp, &io), -EINVAL);
        EXPECT_EQ(io, nullptr);
        EXPECT_EQ(count_lines_with(c.line), 1);
        EXPECT_EQ(io_ctr(dev, NDM_IOCTR_EARLY_FAIL), ++failed);
    }
    EXPECT_EQ(io_ctr(dev, NDM_IOCTR_EARLY_ALLOC), 0u);
    expect_nothing_left();
}

/* Each allocation of the take in turn fails: the call undoes the others. */
TEST_F(EarlyIo, MemoryFailureLeavesNothing)
{
    struct fail_case {
        const char *what;
        plat_fail_rule rule;
    };
    /* kmalloc order: zio, iodescs, private area, pointer array, MSC 0, MSC 1. */
    const fail_case cases[] = {
        {"zio", {PLAT_FAIL_KMALLOC, 1, 0, "", 1}},
        {"unit pages", {PLAT_FAIL_MEMPOOL, 1, 0, "", 1}},
        {"iodescs", {PLAT_FAIL_KMALLOC, 2, 0, "", 1}},
        {"private area", {PLAT_FAIL_KMALLOC, 3, 0, "", 1}},
        {"pointer array", {PLAT_FAIL_KMALLOC, 4, 0, "", 1}},
        {"last MSC request", {PLAT_FAIL_KMALLOC, 6, 0, "", 1}},
    };
    u64 failed = 0;
    for (const fail_case &c : cases) {
        SCOPED_TRACE(c.what);
        plat_dmesg_clear();
        plat_fail_clear();
        plat_fail_add(c.rule);
        early_iorp rp = {NIO_OP_DW, 2, 2, 16, 0x4};
        struct nio *io = nullptr;
        EXPECT_EQ(ndm_get_early_io(zone, &rp, &io), -ENOMEM);
        EXPECT_EQ(io, nullptr);
        EXPECT_EQ(count_lines_with("The Early-IO allocation request failed with memory allocation failure."), 1);
        EXPECT_EQ(io_ctr(dev, NDM_IOCTR_EARLY_FAIL), ++failed);
    }
    plat_fail_clear();
    EXPECT_EQ(io_ctr(dev, NDM_IOCTR_EARLY_ALLOC), 0u);
    expect_nothing_left();
}

/* Every freeze parks its thread; each case gets one of its own. */
TEST_F(EarlyIo, FreezesWithTheDetailAndTheZone)
{
    static struct iopool fake_pool;
    enum how { PUT_POOLED, END_IO_BAD_QUEUE, DIRECT };
    struct freeze_case {
        const char *what;
        how by;
        bool has_zone;
        const char *tail;   /* END_IO_BAD_QUEUE: completed with the zio's address */
        u32 frozen;
    };
    const freeze_case cases[] = {
        {"pooled request through ndm_put_early_io", PUT_POOLED, true,
         " the IO request freed through ndm_put_early_io() did not come from a IO pool on device 0, Zone a0", 1},
        {"the same without an owner zone: no card to flag", PUT_POOLED, false,
         " the IO request freed through ndm_put_early_io() did not come from a IO pool;Invalid zone desc", 0},
        {"default_end_io on queue 256", END_IO_BAD_QUEUE, true, "sync_io_waitq_idx 256 invalid. zio=0x", 1},
        {"a detail ending in a newline keeps the zone on its line", DIRECT, true,
         "ZIO already in use(zio=0x1) on device 0, Zone a0", 1},
    };
    for (const freeze_case &c : cases) {
        SCOPED_TRACE(c.what);
        plat_dmesg_clear();
        dev->frozen = 0;
        struct nio *io = take();
        ASSERT_NE(io, nullptr);
        struct zio *z = nio_to_zio(io);
        io->op = NIO_OP_READ;
        io->wlc_type = 2;
        if (!c.has_zone)
            z->zone = nullptr;
        std::string tail = c.tail;
        int pid = 0;
        if (c.by == PUT_POOLED) {
            z->pool = &fake_pool;
            pid = run_freezing([io] { ndm_put_early_io(io); });
        } else if (c.by == END_IO_BAD_QUEUE) {
            z->sync_io_waitq_idx = NDM_SYNC_WAITQS;
            io->end_io = default_end_io;
            char buf[64];
            snprintf(buf, sizeof(buf), "%p, op=0, wlc_type=2 on device 0, Zone a0", (void *)z);
            tail += buf;
            pid = run_freezing([io] { default_end_io(io, 0); });
        } else {
            struct ndm_zone *zn = zone;
            pid = run_freezing([zn] { sch_freeze_card(zn, "ZIO already in use(zio=%p)\n", (void *)1); });
        }
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(has_freeze_line(pid, tail)) << tail;
        EXPECT_EQ(dev->frozen, c.frozen);
        if (c.by == END_IO_BAD_QUEUE) {
            EXPECT_EQ(io->end_io, default_end_io);  /* nobody is woken on a queue that is not there */
        }
        /* The parked thread never touches the request again. */
        z->pool = nullptr;
        z->zone = zone;
        ndm_put_early_io(io);
    }
}

/* Submitter side of a synchronous request, run on its own thread. */
struct sleeper {
    struct nio *io = nullptr;
    std::atomic<bool> done{false};
    std::atomic<int> rc{1};
    std::thread t;

    void start(struct ndm_dev *dev, bool signalled)
    {
        t = std::thread([this, dev, signalled] {
            if (signalled)
                plat_task_set_signal(current, true);
            rc = sch_sync_io_wait(dev, nio_to_zio(io));
            plat_task_set_signal(current, false);
            done = true;
        });
    }
};

int queue_sleepers(wait_queue_head_t *q)
{
    int n = 0;
    struct list_head *e;
    spin_lock(&q->lock);
    list_for_each(e, &q->head)
        n++;
    spin_unlock(&q->lock);
    return n;
}

class SyncIo : public EarlyTest {
protected:
    /* A request for s, armed for a synchronous wait; the queue it sleeps
     * on, or nullptr. */
    wait_queue_head_t *arm(sleeper &s)
    {
        s.io = take();
        if (!s.io)
            return nullptr;
        struct zio *z = nio_to_zio(s.io);
        EXPECT_TRUE(sch_sync_io_arm(dev, z));
        return z->sync_io_waitq_idx < NDM_SYNC_WAITQS ? &dev->sync_waitq[z->sync_io_waitq_idx] : nullptr;
    }
    static bool sleepers_reach(wait_queue_head_t *q, int n)
    {
        return ztc_wait_for([q, n] { return queue_sleepers(q) == n; }, EVENT_WAIT_MS);
    }
    static bool ends(sleeper &s)
    {
        return ztc_wait_for([&s] { return s.done.load(); }, EVENT_WAIT_MS);
    }
    /* The completion side: status first, then the callback. */
    static void complete(struct nio *io, int status)
    {
        nio_to_zio(io)->sync_status = status;
        io->end_io(io, status);
    }
};

TEST_F(SyncIo, ArmPicksQueuesInTurnAndDisarmUndoesIt)
{
    struct nio *io = take();
    struct zio *z = nio_to_zio(io);
    dev->sync_waitq_ctr = 255;
    ASSERT_TRUE(sch_sync_io_arm(dev, z));
    EXPECT_EQ(io->end_io, default_end_io);
    EXPECT_EQ(z->sync_io_waitq_idx, 255u);
    sch_sync_io_disarm(z);
    EXPECT_EQ(io->end_io, nullptr);
    ASSERT_TRUE(sch_sync_io_arm(dev, z));
    EXPECT_EQ(z->sync_io_waitq_idx, 0u);     /* counter 256 wraps */
    EXPECT_EQ(dev->sync_waitq_ctr, 257u);

    /* The caller's own callback: asynchronous, and a failure keeps it. */
    static auto own = [](struct nio *, int) {};
    io->end_io = own;
    EXPECT_FALSE(sch_sync_io_arm(dev, z));
    sch_sync_io_disarm(z);
    EXPECT_EQ(io->end_io, (nio_end_io_t)own);
    ndm_put_early_io(io);
}

TEST_F(SyncIo, WaitReturnsTheStatusOnceDefaultEndIoRan)
{
    struct wait_case {
        const char *what;
        bool complete_first;
        bool signalled;
        int status;
    };
    const wait_case cases[] = {
        {"completion after the sleep began", false, false, -5},
        {"completion before the wait", true, false, 0},
        {"a signal does not end the wait", false, true, -5},
    };
    for (const wait_case &c : cases) {
        SCOPED_TRACE(c.what);
        sleeper s;
        wait_queue_head_t *q = arm(s);
        ASSERT_NE(q, nullptr);
        if (c.complete_first)
            complete(s.io, c.status);
        s.start(dev, c.signalled);
        if (!c.complete_first) {
            ASSERT_TRUE(sleepers_reach(q, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_FALSE(s.done);
            complete(s.io, c.status);
        }
        s.t.join();
        EXPECT_EQ(s.rc, c.status);
        EXPECT_EQ(s.io->end_io, nullptr);
        EXPECT_EQ(queue_sleepers(q), 0);
        ndm_put_early_io(s.io);
    }
    expect_nothing_left();
}

/* A frozen card completes nothing more: a synchronous wait ends with -EIO
 * whether the card froze before the wait or during it, and whether the
 * freeze woke the queue or only set the card's flag (as the FTL's own
 * freezes do). */
TEST_F(SyncIo, AFrozenCardEndsTheWaitWithAnError)
{
    struct frozen_case {
        const char *what;
        bool before, pool;
    };
    const frozen_case cases[] = {
        {"frozen during the wait", false, false},
        {"frozen before the wait", true, false},
        {"the pools' freeze", false, true},
    };
    for (const frozen_case &c : cases) {
        SCOPED_TRACE(c.what);
        sleeper s;
        wait_queue_head_t *q = arm(s);
        ASSERT_NE(q, nullptr);
        u32 *flag = c.pool ? &dev->pool_frozen : &dev->frozen;
        if (c.before)
            __atomic_store_n(flag, 1u, __ATOMIC_RELEASE);
        s.start(dev, false);
        if (!c.before) {
            ASSERT_TRUE(sleepers_reach(q, 1));
            __atomic_store_n(flag, 1u, __ATOMIC_RELEASE);
        }
        const bool ended = ends(s);
        if (!ended)
            complete(s.io, 0);          /* lets the thread go */
        s.t.join();
        __atomic_store_n(flag, 0u, __ATOMIC_RELEASE);
        EXPECT_TRUE(ended) << "the wait ends on the freeze";
        EXPECT_EQ(s.rc, -EIO);
        EXPECT_EQ(queue_sleepers(q), 0);
        ndm_put_early_io(s.io);
    }
    expect_nothing_left();
}

/* Three submitters share one queue; the last to sleep completes first, so an
 * exclusive wait (which wakes the first sleeper only) would leave it asleep. */
TEST_F(SyncIo, SleepersOfASharedQueueEachRecheckTheirOwn)
{
    sleeper s[3];
    wait_queue_head_t *q = &dev->sync_waitq[7];
    for (int i = 0; i < 3; i++) {
        dev->sync_waitq_ctr = 7;
        ASSERT_EQ(arm(s[i]), q);
    }
    for (int i = 0; i < 3; i++) {
        s[i].start(dev, false);
        ASSERT_TRUE(sleepers_reach(q, i + 1));
    }
    const int order[3] = {2, 0, 1};
    for (int k = 0; k < 3; k++) {
        int i = order[k];
        complete(s[i].io, -100 - i);
        ASSERT_TRUE(ends(s[i])) << i;
        EXPECT_EQ(s[i].rc, -100 - i);
        /* The others woke too, found their own end_io set and slept again. */
        ASSERT_TRUE(sleepers_reach(q, 2 - k));
        for (int j = k + 1; j < 3; j++)
            EXPECT_FALSE(s[order[j]].done) << order[j];
    }
    for (sleeper &x : s) {
        x.t.join();
        ndm_put_early_io(x.io);
    }
    expect_nothing_left();
}

}  // namespace
