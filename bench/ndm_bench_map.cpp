/* Journalled map updates per second: host-write batches through
 * qftl_btu_update_map_iter on a formatted and mounted zone with the
 * metadata log's writer running, producer thread t on lbns of its own with up
 * to qd batches in flight, each batch's latency from queueing to its
 * completion (the record written, applied to the reverse map and
 * completed). Beside it, the delayed-write data requests the log issued to
 * the lower stack in the same time. Every record takes a fresh block from
 * the allocator and nothing collects segments, so a row ends early once
 * half of the free segments are taken. */
#include "ndm_bench_map.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>


#include "bench_cpu.h"
#include "ftl/fixture/mtlog_fixture.h"
#include "ftl/fixture/mapupd_blocks.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/pool/btu_fseg.h"

namespace {

using bclk = std::chrono::steady_clock;

// Sizes the pbn and attrs arrays inside each batch, so map_bench_run refuses larger batches before
// any row runs.
constexpr u32 max_batch = 16;

struct producer;

// One batch in flight, serving as both the iterator bench_next walks and the argument bench_done
// receives. It lives on the heap because it outlasts the loop turn that queued it.
struct queued_batch {
    producer *p;
    bclk::time_point t0;
    u32 n, next;
    u64 lbn;
    u32 pbn[max_batch], attrs[max_batch];
};

// mu guards inflight, lat, records and errors, which completions change too; used and blocks are
// touched by the producer thread alone and need no lock.
struct producer {
    std::mutex mu;
    std::condition_variable cv;
    u32 inflight = 0;
    std::vector<double> lat;
    u64 records = 0;
    int errors = 0;
    struct btu_used_dus used = {};
    std::vector<u32> blocks;            /* of the last allocation, not yet taken */
};

int bench_next(void *it, u32 *ns, u64 *lbn, u32 *pbn, u32 *cls, u32 *cond, u16 *mattr)
{
    auto *b = static_cast<queued_batch *>(it);
    // Returning 1 ends the walk and 0 hands out a record, so a batch of 4 yields its lbn to lbn +
    // 3 and then stops.
    if (b->next == b->n)
        return 1;
    *ns = 0;
    *lbn = b->lbn + b->next;
    *pbn = b->pbn[b->next];
    *cls = 0;
    *cond = 0;
    *mattr = MTLOG_ATTR_DEFAULT;
    b->next++;
    return 0;
}

void bench_done(void *arg, int status, u32, struct mt_update_map_desc *)
{
    auto *b = static_cast<queued_batch *>(arg);
    producer *p = b->p;
    const double us = std::chrono::duration<double, std::micro>(bclk::now() - b->t0).count();
    {
        std::lock_guard<std::mutex> lk(p->mu);
        p->lat.push_back(us);
        p->records += b->n;
        if (status) {
            p->errors++;
            fprintf(stderr, "ndm_bench: map batch at lbn %llu completed with %d\n", (unsigned long long)b->lbn, status);
        }
        // Lowered under the lock, so a producer testing its predicate cannot miss the wake-up that
        // follows.
        p->inflight--;
    }
    p->cv.notify_one();
    // An accepted batch is freed here; the producer frees only one it could not queue.
    delete b;
}

class MapBench : public MtlogTest {
public:
    // The test base class leaves this pure virtual, and without a body MapBench could not be
    // instantiated.
    void TestBody() override {}

    // Does by hand what a test runner would do. The fixture reports through fatal failures rather
    // than return values, hence the conversion to -EIO.
    int up()
    {
        SetUp();
        log_up();
        if (HasFatalFailure())
            return -EIO;
        preallocate();
        writer_start();
        return HasFatalFailure() ? -EIO : 0;
    }
    void down()
    {
        log_down();
        TearDown();
    }

    /* A data block for producer p, from one allocation at a time. */
    int take(producer &p, u32 *pbn)
    {
        if (p.blocks.empty()) {
            const int rc = mapupd_data_blocks(dev, &p.used, &p.blocks);
            if (rc)
                return rc;
        }
        *pbn = p.blocks.back();
        p.blocks.pop_back();
        return 0;
    }

    map_bench_row row(u32 threads, u32 batch, u32 qd, double secs)
    {
        map_bench_row r;
        r.op = "map upd b" + std::to_string(batch);
        r.threads = threads;
        r.qd = qd;
        r.batch = batch;
        // Taken afresh for each row: if one starts with 800 free segments it stops below 400, and
        // a next row starting at 399 stops below 199.
        const u32 floor = get_total_free_segs(dev) / 2;
        // Rounded down to whole batches so that lbn wraps exactly to 0. With 1000 blocks, 3
        // threads and batches of 16, 333 becomes 320, and producer 2 starts at lbn 640.
        const u64 span = dev->dense_cap / dev->blk_size / threads / batch * batch;
        // Built at full size and never resized: batches keep pointers to their producer, and a
        // mutex cannot be moved.
        std::vector<producer> ps(threads);
        // Set by whichever producer first sees the floor crossed, and stops them all. It only says
        // stop and publishes no other data, so relaxed loads are enough.
        std::atomic<bool> full{false};
        const u64 dw0 = ctx->hist_cnt;
        const double c0 = bench_cpu_seconds();
        const auto t0 = bclk::now();
        const auto end = t0 + std::chrono::duration_cast<bclk::duration>(std::chrono::duration<double>(secs));
        std::vector<std::thread> th;
        for (u32 t = 0; t < threads; t++)
            th.emplace_back([&, t] {
                producer &p = ps[t];
                u64 lbn = 0;
                while (bclk::now() < end && !full.load(std::memory_order_relaxed)) {
                    {
                        std::unique_lock<std::mutex> lk(p.mu);
                        p.cv.wait(lk, [&] { return p.inflight < qd; });
                        // A failed completion ends this producer's loop at its next turn, before
                        // it takes more blocks.
                        if (p.errors)
                            break;
                    }
                    auto *b = new queued_batch{&p, {}, batch, 0, (u64)t * span + lbn, {}, {}};
                    int rc = 0;
                    for (u32 i = 0; i < batch && !rc; i++)
                        rc = take(p, &b->pbn[i]);
                    // One log entry per record is reserved before queueing; a refused update gives
                    // the whole reservation back below.
                    if (!rc)
                        rc = btu_mtlog_reserve_entries(dev, batch, MT_KIND_HOST);
                    if (!rc) {
                        std::lock_guard<std::mutex> lk(p.mu);
                        // Counted before the call because the completion may run before it
                        // returns; lowering an unsigned 0 would wrap and block the wait for a free
                        // slot.
                        p.inflight++;
                    }
                    // Stamped after allocation and reservation, so the latency leaves both out.
                    b->t0 = bclk::now();
                    // An rc left by an earlier step short-circuits the call and falls through to
                    // the common error path.
                    if (!rc && (rc = qftl_btu_update_map_iter(dev, bench_next, nullptr, b, bench_done, b, batch,
                                                               b->attrs, 0, 0, MT_KIND_HOST))) {
                        btu_mtlog_return_entries(dev, batch);
                        std::lock_guard<std::mutex> lk(p.mu);
                        p.inflight--;
                    }
                    if (rc) {
                        fprintf(stderr, "ndm_bench: map batch at lbn %llu: %d\n", (unsigned long long)b->lbn, rc);
                        delete b;
                        std::lock_guard<std::mutex> lk(p.mu);
                        p.errors++;
                        break;
                    }
                    lbn = (lbn + batch) % span;
                    if (get_total_free_segs(dev) < floor)
                        full = true;
                }
                std::unique_lock<std::mutex> lk(p.mu);
                // Waits for batches still in flight, since they point into ps. This drain falls
                // within the row's measured time.
                if (!p.cv.wait_for(lk, std::chrono::seconds(15), [&] { return p.inflight == 0; })) {
                    fprintf(stderr, "ndm_bench: %u map batches never completed\n", p.inflight);
                    p.errors++;
                }
            });
        for (auto &x : th)
            x.join();
        r.secs = std::chrono::duration<double>(bclk::now() - t0).count();
        r.cpu = bench_cpu_seconds() - c0;
        // The counter runs on across rows, so only its growth since the row began is reported.
        r.dw_reqs = ctx->hist_cnt - dw0;
        for (auto &p : ps) {
            r.records += p.records;
            r.errors += p.errors;
            r.lat_us.insert(r.lat_us.end(), p.lat.begin(), p.lat.end());
        }
        r.space_bound = full.load() && !r.errors;
        if (qftl_is_ro(dev))
            fprintf(stderr, "ndm_bench: the instance went read-only: %s", dev->ro_reason);
        return r;
    }
};

} // namespace

// The set-up's error is returned, while errors within a row stay in that row.
int map_bench_run(const std::vector<u32> &batches, const std::vector<u32> &threads, const std::vector<u32> &qds,
                  double secs, std::vector<map_bench_row> *out)
{
    for (u32 n : batches)
        if (!n || n > max_batch)
            return -EINVAL;
    MapBench b;
    int rc = b.up();
    for (u32 q : qds)
        for (u32 n : batches)
            for (u32 t : threads)
                if (!rc && (out->empty() || !out->back().errors))
                    out->push_back(b.row(t, n, q, secs));
    b.down();
    return rc;
}
