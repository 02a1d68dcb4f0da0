/* The dirty start-up of a written zone: a card of the FTL's default zone
 * (type 4, 1024 erase blocks per subchannel), formatted with the defaults
 * (dense map), started, then host writes of mapped blocks on lbns from 0
 * up: blocks from qftl_btu_alloc_blocks, journalled by
 * qftl_btu_update_map_iter, every batch acknowledged. No data moves: the
 * start-up reads none of it. Then the power goes (read-only first, so that
 * the stop writes nothing) and the start-up is timed: qftl_init_basic_ftl,
 * whose dirty segment scan it includes, and qftl_init_full_ftl, whose
 * first step is the rebuild (the reverse map's log and nodes, the
 * alternate scan, the log's replay and the recount), then the rest of the
 * full stage (free segments, sector segments, the write side). The rows
 * share one written card: the first cuts the instance that wrote, each
 * later one the instance the row before started, which changed no map, so
 * every start finds the same log and nodes. */
#include "ndm_bench_start.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>


#include "bench_cpu.h"
#include "ftl/doubles/bd_least.h"
#include "ftl/fixture/init_fixture.h"
#include "ftl/bdev/dump/bd_dump.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/init/btu_init_full_knobs.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/paging/btu_paging.h"
#include "ftl/src/rl/rate_limit.h"

namespace {

using sclk = std::chrono::steady_clock;

struct stamp {
    sclk::time_point t;
    double cpu;
    static stamp now() { return {sclk::now(), bench_cpu_seconds()}; }
};

start_phase between(const char *op, const stamp &a, const stamp &b)
{
    return {op, std::chrono::duration<double>(b.t - a.t).count(), b.cpu - a.cpu};
}

/* The full stage's rebuild is its step 1; step 2 follows it. */
stamp rebuild_at[2];
int full_stamp(struct btu_device *, u32 step)
{
    if (step == 1 || step == 2)
        rebuild_at[step - 1] = stamp::now();
    return 0;
}

/* Acknowledged batches and their statuses. */
struct acks {
    std::mutex mu;
    std::condition_variable cv;
    u64 pending = 0;
    int failed = 0;
};

void on_ack(void *arg, int status, u32, struct mt_update_map_desc *)
{
    auto *a = static_cast<acks *>(arg);
    {
        std::lock_guard<std::mutex> lk(a->mu);
        a->pending--;
        if (status)
            a->failed++;
    }
    a->cv.notify_all();
}

struct run_iter {
    u64 lbn;
    const std::vector<u32> *pbns;
    size_t i;
};

int run_next(void *it, u32 *ns, u64 *lbn, u32 *pbn, u32 *cls, u32 *cond, u16 *mattr)
{
    auto *r = static_cast<run_iter *>(it);
    if (r->i >= r->pbns->size())
        return 1;
    *ns = 0;
    *lbn = r->lbn + r->i;
    *pbn = (*r->pbns)[r->i];
    *cls = 0;
    *cond = 0;
    *mattr = (u16)MTLOG_ATTR_DEFAULT;
    r->i++;
    return 0;
}

class StartBench : public InitTest {
public:
    void TestBody() override {}

    /* One card written once; a cut and a timed start per thread count. */
    int run(u64 mapped, const std::vector<u32> &threads, std::vector<start_bench_row> *out,
            std::vector<clean_bench_row> *clean)
    {
        SetUp();
        rate_limit_module_init();
        const int saved = num_init_thrs;
        const u32 saved_flags = dump_flags;
        double write_secs = 0;
        int rc = written(mapped, &write_secs);
        for (size_t i = 0; i < threads.size() && !rc; i++) {
            start_bench_row r;
            r.threads = threads[i];
            r.write_secs = write_secs;
            rc = measure(threads[i], &r);
            if (rc || HasFailure())
                r.errors++;
            out->push_back(r);
        }
        num_init_thrs = saved;
        if (!rc)
            rc = clean_rows(clean);
        dump_flags = saved_flags;
        btu_init_full_hook = nullptr;
        TearDown();
        rate_limit_module_exit();
        return rc ? rc : HasFailure() ? -EIO : 0;
    }

private:
    /* One host write: an allocation's data blocks (the blocks of each
     * write buffer that hold its metadata given back), journalled as one
     * batch from lbn on. The count of blocks mapped, or an error. */
    int batch(u64 lbn, u64 most, acks *a)
    {
        const u32 n = dev->planes * dev->d.fb_per_wb, keep = dev->d.fb_per_wb - dev->d.rsvd_fb_per_wb;
        const bool seg_maps = dev->feature_word & 0x802;
        /* A fresh segment queues a record of its own when segments are mapped. */
        const u32 want = n + (seg_maps ? 1 : 0);
        int rc = btu_mtlog_reserve_entries(dev, want, MT_KIND_HOST);
        if (rc)
            return rc;
        struct btu_used_dus used = {};
        u32 first = 0, forced = 0, flags = 0, credits = 0, nrec = 0;
        do {
            rc = qftl_btu_alloc_blocks(dev, n, &first, &used, ASEG_KIND_DATA, ALLOC_WTYPE_WRITE, 1, &forced, &flags,
                                       &credits, seg_maps ? &nrec : nullptr, 5);
            qftl_btu_commit_alloc(dev, &used);
        } while (rc == -EBUSY || rc == -EAGAIN);
        if (rc) {
            btu_mtlog_return_entries(dev, want);
            return rc;
        }
        std::vector<u32> pbns;
        const bool one = flags & ALLOC_SINGLE_PLANE;
        const u32 per = one ? n : n / dev->planes;
        for (u32 pl = 0; pl < (one ? 1 : dev->planes); pl++)
            for (u32 i = 0; i < per; i++) {
                const u32 b = first + pl * dev->d.blks_per_eb + i;
                if (b % dev->d.fb_per_wb < keep && pbns.size() < most)
                    pbns.push_back(b);
                else
                    qftl_btu_put_blocks(dev, 1, b);
            }
        btu_mtlog_return_entries(dev, want - (u32)pbns.size() - nrec);
        const std::vector<u32> dattrs(pbns.size(), 0);
        run_iter it = {lbn, &pbns, 0};
        {
            std::lock_guard<std::mutex> lk(a->mu);
            a->pending++;
        }
        rc = qftl_btu_update_map_iter(dev, run_next, nullptr, &it, on_ack, a, (u32)pbns.size(), dattrs.data(), 0, 0,
                                      MT_KIND_HOST);
        if (rc) {
            std::lock_guard<std::mutex> lk(a->mu);
            a->pending--;
            return rc;
        }
        return (int)pbns.size();
    }

    int write(u64 mapped)
    {
        acks &a = acked;
        u64 lbn = 0;
        int rc = 0;
        while (lbn < mapped) {
            {
                /* Enough queued to keep the log's writer busy. */
                std::unique_lock<std::mutex> lk(a.mu);
                a.cv.wait(lk, [&] { return a.pending < 256; });
            }
            rc = batch(lbn, mapped - lbn, &a);
            if (rc < 0)
                break;
            lbn += (u64)rc;
            rc = 0;
        }
        std::unique_lock<std::mutex> lk(a.mu);
        if (!a.cv.wait_for(lk, std::chrono::seconds(60), [&] { return a.pending == 0; })) {
            fprintf(stderr, "ndm_bench: %llu map batches never completed\n", (unsigned long long)a.pending);
            return -ETIMEDOUT;
        }
        if (rc)
            fprintf(stderr, "ndm_bench: map batch at lbn %llu: %d\n", (unsigned long long)lbn, rc);
        if (a.failed)
            fprintf(stderr, "ndm_bench: %d map batches completed with an error\n", a.failed);
        return rc ? rc : a.failed ? -EIO : 0;
    }

    /* The zone formatted, started and written. */
    int written(u64 mapped, double *secs)
    {
        card_up();
        if (HasFatalFailure())
            return -EIO;
        int rc = format();
        if (rc) {
            fprintf(stderr, "ndm_bench: format: %d\n", rc);
            return rc;
        }
        if (!basic_up()) {
            fprintf(stderr, "ndm_bench: first start: %d\n", out.err);
            return out.err;
        }
        if ((rc = full_up())) {
            fprintf(stderr, "ndm_bench: first full start: %d\n", rc);
            return rc;
        }
        const auto w0 = sclk::now();
        rc = write(mapped);
        *secs = std::chrono::duration<double>(sclk::now() - w0).count();
        mapped_blocks = dev->valid_blks.load();
        return rc;
    }

    /* The cut of the running instance, then the start timed. */
    int measure(u32 threads, start_bench_row *r)
    {
        int rc;
        r->mapped = mapped_blocks;
        /* The cut, then the power. */
        crash();
        down();
        hw_card_set_power(card(), false);
        if ((rc = reload())) {
            fprintf(stderr, "ndm_bench: card reload: %d\n", rc);
            return rc;
        }
        start(false, card_opts);
        if (HasFatalFailure())
            return -EIO;
        if ((rc = ndm_get_zone_params(zn, &zp)))
            return rc;

        num_init_thrs = (int)threads;
        btu_init_full_hook = full_stamp;
        const stamp t0 = stamp::now();
        if (!basic_up()) {
            fprintf(stderr, "ndm_bench: dirty start: %d\n", out.err);
            return out.err;
        }
        const stamp t1 = stamp::now();
        rc = full_up();
        const stamp t2 = stamp::now();
        btu_init_full_hook = nullptr;
        if (rc) {
            fprintf(stderr, "ndm_bench: dirty full start: %d\n", rc);
            return rc;
        }
        r->phases.push_back(between("dirty start", t0, t2));
        r->phases.push_back(between("  basic", t0, t1));
        r->phases.push_back(between("  rebuild", rebuild_at[0], rebuild_at[1]));
        r->phases.push_back(between("  full rest", rebuild_at[1], t2));
        if (!dirty()) {
            fprintf(stderr, "ndm_bench: the start after the cut was not dirty\n");
            return -EIO;
        }
        if (qftl_is_ro(dev)) {
            fprintf(stderr, "ndm_bench: the instance went read-only: %s", dev->ro_reason);
            return -EIO;
        }
        if (dev->valid_blks.load() != r->mapped) {
            fprintf(stderr, "ndm_bench: %llu blocks valid after the start, %llu before the cut\n",
                    (unsigned long long)dev->valid_blks.load(), (unsigned long long)r->mapped);
            return -EIO;
        }
        return 0;
    }

    /* The block front end's attach in least form: the basic stage, the
     * dump's block side with the dense map's data nodes read back, then the
     * full stage. Its parts into r when given. */
    int attach(clean_bench_row *r)
    {
        const stamp t0 = stamp::now();
        if (!basic_up()) {
            fprintf(stderr, "ndm_bench: clean start: %d\n", out.err);
            return out.err;
        }
        const stamp t1 = stamp::now();
        bd = bd_least_up(dev, out.data_attr_type);
        int rc = bd ? bdev_dump_init(bd, 4096) : -ENOMEM;
        if (!rc)
            rc = bdev_read_data_nodes(bd, 0);
        const stamp t2 = stamp::now();
        const bool loaded = ring_count("paging: done reading the map dump. ret=0") > read_lines;
        read_lines = ring_count("paging: done reading the map dump. ret=0");
        if (!rc)
            rc = full_up();
        const stamp t3 = stamp::now();
        if (rc) {
            fprintf(stderr, "ndm_bench: clean start: %d\n", rc);
            return rc;
        }
        if (dirty() || qftl_is_ro(dev) || dev->valid_blks.load() != mapped_blocks) {
            fprintf(stderr, "ndm_bench: clean start: dirty %d, read-only %d, %llu blocks valid of %llu\n", dirty(),
                    qftl_is_ro(dev), (unsigned long long)dev->valid_blks.load(), (unsigned long long)mapped_blocks);
            return -EIO;
        }
        if (r) {
            if (loaded != (r->flags != 0)) {
                fprintf(stderr, "ndm_bench: clean start with dump flags %u: the dump %s\n", r->flags,
                        loaded ? "was read" : "was not read");
                return -EIO;
            }
            u32 map_nodes = 0;
            qftl_max_nodes(dev, &r->data_nodes, &map_nodes);
            r->start.push_back(between("clean start", t0, t3));
            r->start.push_back(between("  basic", t0, t1));
            r->start.push_back(between("  map read", t1, t2));
            r->start.push_back(between("  full", t2, t3));
        }
        return 0;
    }
    /* Its detach: the write side stopped, the data nodes dumped, the log
     * committed and synced, the map dump, the full and basic stages down. */
    void detach(clean_bench_row *r)
    {
        const stamp t0 = stamp::now();
        qftl_deinit_write(dev);
        if (bd)
            bdev_dump_data_nodes(bd);
        const int rc = qftl_trigger_metalog_commit_and_sync(dev, 1, 3);
        if (rc)
            fprintf(stderr, "ndm_bench: clean stop: log commit %d\n", rc);
        qftl_map_dump(dev);
        const stamp t1 = stamp::now();
        qftl_deinit_full_ftl(dev, &zp);
        full = false;
        if (bd) {
            bdev_dump_deinit(bd);
            bd_least_down(bd);
            bd = nullptr;
        }
        basic_down(1);
        const stamp t2 = stamp::now();
        if (r) {
            r->errors += rc ? 1 : 0;
            r->stop.push_back(between("clean stop", t0, t2));
            r->stop.push_back(between("  dump+sync", t0, t1));
            r->stop.push_back(between("  stages", t1, t2));
        }
    }

    /* The written zone's clean stop and start, with the dump and with dump
     * flags 0: each timed stop is of an instance that started with those
     * flags, each timed start follows its stop. */
    int clean_rows(std::vector<clean_bench_row> *rows)
    {
        /* The last dirty start had no block side: a stop and an attach give
         * it one. */
        detach(nullptr);
        int rc = 0;
        for (const u32 flags : {dump_flags, 0u}) {
            clean_bench_row r;
            r.flags = flags;
            r.mapped = mapped_blocks;
            dump_flags = flags;
            restart();
            if (HasFatalFailure() || (rc = attach(nullptr)))
                return rc ? rc : -EIO;
            detach(&r);
            restart();
            if (HasFatalFailure())
                return -EIO;
            rc = attach(&r);
            if (rc)
                r.errors++;
            rows->push_back(r);
            if (rc)
                return rc;
            /* Untimed: no dump to write, none for the next attach. */
            qftl_set_dump_flags(dev, 0);
            detach(nullptr);
        }
        return 0;
    }

    struct pxm_bdev *bd = nullptr;
    int read_lines = 0;
    u64 mapped_blocks = 0;
    acks acked;                 /* outlives a write that gave up waiting */
};

} // namespace

int start_bench_run(u64 mapped, const std::vector<u32> &threads, std::vector<start_bench_row> *out,
                    std::vector<clean_bench_row> *clean)
{
    StartBench b;
    return b.run(mapped, threads, out, clean);
}
