/* Whole-page I/O rate through ndm_submit_io, the scheduler, the port and the
 * card model, beside the model's own cost of moving the same bytes in its
 * NAND image. A card is brought up in process as the in-process flow tests
 * bring it up (their fixture, driven here without a test runner); each
 * submitting thread owns one DU and waits for each request's end_io before
 * its next, so a request's latency is submit to end_io.
 *
 *   ndm_bench [--seconds S] [--eb-per-schan N] [--threads LIST]
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "ndm_fixture.h"
#include "ndm_flow_io.h"
#include "gen2/hw_exec.h"
#include "gen2/hw_rings.h"
#include "kplat/host.h"
#include "ndm/lbn2pbn.h"
#include "ndm/ndm_init.h"
#include "ndm/ndm_lifecycle.h"
#include "ndm/ndm_proc.h"
#include "ndm/ndm_registry.h"
#include "ndm/sch_dev_state.h"
#include "ndm/sch_svc.h"
#include "ndm/sch_tables.h"
#include "ndm/submit.h"

namespace {

using clk = std::chrono::steady_clock;

struct ndm_zone *announced;
int ftl_zone_init(struct ndm_zone *zone, u32, u32, void *, u32)
{
    announced = zone;
    return 0;
}
int ftl_init_comp(u32, u32, struct ndm_dev *) { return 0; }

/* One request in flight per submitter: end_io hands its status back here. */
struct waiter {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int status = 0;
};

void bench_end_io(struct nio *n, int status)
{
    waiter *w = reinterpret_cast<waiter *>((uintptr_t)n->end_io_data);
    std::lock_guard<std::mutex> g(w->m);
    w->status = status;
    w->done = true;
    w->cv.notify_one();
}

u8 pattern(u64 wb_off, u64 i) { return (u8)(i * 7 + (wb_off >> 12) * 13 + 1); }

struct phase_result {
    u64 ops = 0;
    u64 bytes = 0;
    double secs = 0;
    std::vector<double> lat_us;
    int errors = 0;
    bool space_bound = false;
};

struct model_result {
    u64 bytes = 0;
    double secs = 0;
};

double pct(std::vector<double> &v, double p)
{
    if (v.empty())
        return 0;
    size_t k = std::min(v.size() - 1, (size_t)(p / 100.0 * (double)v.size()));
    std::nth_element(v.begin(), v.begin() + (long)k, v.end());
    return v[k];
}

class Bench : public NdmTest {
public:
    void TestBody() override {}

    int bring_up(u64 eb_per_schan)
    {
        SetUp();
        ndm_registry_reset();
        saved_dma = dma_mode;
        dma_mode = 1;
        ndm_card_opts o;
        o.eb_per_schan = eb_per_schan;
        int rc = plug(o);
        if (rc)
            return fail("plug", rc);
        if ((rc = ndm_register_init_comp_callback(ftl_init_comp)) || (rc = ndm_register_init_callback(ftl_zone_init, nullptr)))
            return fail("register", rc);
        registered = true;
        struct ndm_fmt_req f = {};
        if ((rc = init(st->gw_id, st, nullptr, &f, nullptr)))
            return fail("init", rc);
        cd = initialised_dev_instances[st->gw_id];
        if (!cd)
            return fail("init", -ENODEV);
        if ((rc = flash_format(cd, "*")))
            return fail("format", rc);
        zn = announced;
        if (!zn)
            return fail("format (no zone announced)", -ENODEV);
        bpc = (u32)(zn->rd_blk_sz / zn->ncols);
        du_size = 1ull << zn->l2p->du_shift;
        /* The DU's address space is the full part's; the model card has only
         * eb_per_schan blocks, the zone's first ones below the zone. */
        const u64 rb_per_eb = zn->er_blk_sz / zn->rd_blk_sz;
        const u64 base = (zn->l2p->blk_base + zn->dus[0].blk_base) / rb_per_eb;
        du_blocks = eb_per_schan > base ? (u32)(eb_per_schan - base) : 0;
        return 0;
    }

    void take_down()
    {
        if (cd) {
            if (card())
                hw_rings_wait_idle(card(), 10000);
            if (int rc = ndm_shutdown(st->gw_id))
                fprintf(stderr, "ndm_bench: shutdown: %d\n", rc);
            cd = nullptr;
        }
        if (registered) {
            ndm_unregister_init_callback(ftl_zone_init);
            ndm_unregister_init_comp_callback(ftl_init_comp);
        }
        ndm_registry_reset();
        dma_mode = saved_dma;
        TearDown();
    }

    void describe(FILE *o)
    {
        fprintf(o, "card: flash type %u, %u controller(s), zone %s: %u DUs, %u columns, %u erase blocks of %llu bytes "
                   "per DU for the benchmark\n",
                (unsigned)nopts.card_type, (unsigned)cd->sds->num_ctrls, zn->name, zn->num_dus, zn->ncols,
                du_blocks, (unsigned long long)zn->er_blk_sz);
        fprintf(o, "read: whole read block of %llu bytes (NIO_OP_READ); write: whole write block of %llu bytes "
                   "(Non-DW-WR, NIO_OP_WRITE); direct DMA %s\n",
                (unsigned long long)zn->rd_blk_sz, (unsigned long long)zn->wr_data_sz,
                cd->sds->dma_copy ? "on" : "off");
    }

    /* Write block k of DU d. */
    u64 wb_off(u32 d, u64 k) { return (u64)d * du_size + k * zn->wr_blk_sz; }
    /* The DU's write blocks: its erase blocks' worth of address space. */
    u64 wbs_per_du() { return (u64)du_blocks * zn->er_blk_sz / zn->wr_blk_sz; }

    /* One request, submitted and waited for; its latency in microseconds or
     * a negative value on failure. */
    double one(flow_io *io, waiter *w)
    {
        io->z.nio.end_io = bench_end_io;
        io->z.nio.end_io_data = (u64)(uintptr_t)w;
        {
            std::lock_guard<std::mutex> g(w->m);
            w->done = false;
        }
        auto t0 = clk::now();
        int rc = ndm_submit_io(&io->z.nio, 0);
        if (rc) {
            fprintf(stderr, "ndm_bench: submit op %u at 0x%llx: %d\n", io->z.nio.op,
                    (unsigned long long)io->iou.offset, rc);
            return -1;
        }
        int st;
        {
            std::unique_lock<std::mutex> g(w->m);
            if (!w->cv.wait_for(g, std::chrono::seconds(20), [&] { return w->done; })) {
                /* a request the stack lost: its buffers cannot be freed safely */
                fprintf(stderr, "ndm_bench: op %u at 0x%llx never ended\n", io->z.nio.op,
                        (unsigned long long)io->iou.offset);
                std::vector<std::string> log = plat_dmesg_lines();
                for (size_t i = log.size() > 10 ? log.size() - 10 : 0; i < log.size(); i++)
                    fprintf(stderr, "  %s\n", log[i].c_str());
                fflush(stdout);
                _exit(3);
            }
            st = w->status;
        }
        double us = std::chrono::duration<double, std::micro>(clk::now() - t0).count();
        if (st) {
            fprintf(stderr, "ndm_bench: op %u at 0x%llx ended with %d\n", io->z.nio.op,
                    (unsigned long long)io->iou.offset, st);
            return -1;
        }
        return us;
    }

    /* Thread t writes DU first_du + t's write blocks in order from its
     * first, until the time is up or the DU is full. Every round takes DUs
     * never written: the scheduler keeps a block's write order across an
     * erase, so a rewrite from WB 0 would be refused. */
    phase_result writes(u32 first_du, u32 nthreads, double secs, std::vector<u64> *written)
    {
        phase_result r;
        std::vector<std::vector<double>> lat(nthreads);
        std::vector<u64> count(nthreads, 0);
        std::vector<int> errs(nthreads, 0);
        std::atomic<bool> go{false};
        const auto start = clk::now();
        const auto stop = start + std::chrono::duration<double>(secs);
        std::vector<std::thread> ts;
        for (u32 t = 0; t < nthreads; t++)
            ts.emplace_back([&, t] {
                waiter w;
                while (!go.load())
                    std::this_thread::yield();
                for (u64 k = 0; k < wbs_per_du() && clk::now() < stop; k++) {
                    const u64 off = wb_off(first_du + t, k);
                    flow_io io(zn, NIO_OP_WRITE, off, (u32)zn->wr_data_sz, (u32)NIO_FLAG_NO_WLC_STATE, 0);
                    for (u32 i = 0; i < io.len; i++)
                        io.buf[i] = pattern(off, i);
                    double us = one(&io, &w);
                    if (us < 0) {
                        errs[t]++;
                        break;
                    }
                    lat[t].push_back(us);
                    count[t]++;
                }
            });
        auto t0 = clk::now();
        go = true;
        for (auto &t : ts)
            t.join();
        r.secs = std::chrono::duration<double>(clk::now() - t0).count();
        for (u32 t = 0; t < nthreads; t++) {
            r.ops += count[t];
            r.errors += errs[t];
            r.lat_us.insert(r.lat_us.end(), lat[t].begin(), lat[t].end());
            r.space_bound |= count[t] == wbs_per_du();
            for (u64 k = 0; k < count[t]; k++)
                written->push_back(wb_off(first_du + t, k));
        }
        r.bytes = r.ops * zn->wr_data_sz;
        return r;
    }

    /* Read blocks of the write blocks written, round and round until the time
     * is up; the first pass checks the bytes. */
    phase_result reads(u32 nthreads, double secs, const std::vector<u64> &written)
    {
        phase_result r;
        std::vector<u64> blocks;
        for (u64 wb : written)
            for (u64 o = 0; o < zn->wr_data_sz; o += zn->rd_blk_sz)
                blocks.push_back(wb + o);
        if (blocks.empty())
            return r;
        std::vector<std::vector<double>> lat(nthreads);
        std::vector<int> errs(nthreads, 0);
        std::atomic<u64> next{0};
        std::atomic<bool> go{false};
        const auto stop = clk::now() + std::chrono::duration<double>(secs);
        std::vector<std::thread> ts;
        for (u32 t = 0; t < nthreads; t++)
            ts.emplace_back([&, t] {
                waiter w;
                while (!go.load())
                    std::this_thread::yield();
                for (;;) {
                    if (clk::now() >= stop)
                        break;
                    const u64 n = next.fetch_add(1);
                    const u64 off = blocks[n % blocks.size()];
                    flow_io io(zn, NIO_OP_READ, off, (u32)zn->rd_blk_sz, 0, 0);
                    double us = one(&io, &w);
                    if (us < 0) {
                        errs[t]++;
                        break;
                    }
                    lat[t].push_back(us);
                    if (n < blocks.size()) {
                        const u64 wb = off - (off % zn->wr_blk_sz);
                        for (u32 i = 0; i < io.len; i++)
                            if (io.buf[i] != pattern(wb, off - wb + i)) {
                                fprintf(stderr, "ndm_bench: read at 0x%llx differs at byte %u\n",
                                        (unsigned long long)off, i);
                                errs[t]++;
                                break;
                            }
                    }
                }
            });
        auto t0 = clk::now();
        go = true;
        for (auto &t : ts)
            t.join();
        r.secs = std::chrono::duration<double>(clk::now() - t0).count();
        for (u32 t = 0; t < nthreads; t++) {
            r.ops += lat[t].size();
            r.errors += errs[t];
            r.lat_us.insert(r.lat_us.end(), lat[t].begin(), lat[t].end());
        }
        r.bytes = r.ops * zn->rd_blk_sz;
        return r;
    }

    /* The model's own copy of the bytes the stack moved: each slice page of
     * each read block written, into (seed) or out of (read) its NAND image,
     * with nothing of the stack in between. `ops` read blocks' worth. */
    model_result model(bool write, const std::vector<u64> &written, u64 ops)
    {
        std::vector<std::pair<u32, u32>> blocks;  /* DU, read block */
        for (u64 wb : written)
            for (u64 o = 0; o < zn->wr_data_sz; o += zn->rd_blk_sz) {
                struct ndm_pbn pa;
                if (lbn2pbn(zn, (s64)(wb + o), &pa) == 0)
                    blocks.push_back({pa.du, pa.blk});
            }
        model_result m;
        if (blocks.empty())
            return m;
        std::vector<u8> data(bpc / 2, 0x5A), out;
        hw_page_state ps;
        auto t0 = clk::now();
        for (u64 n = 0; n < ops; n++) {
            const auto &b = blocks[n % blocks.size()];
            const struct ndm_du *du = &zn->dus[b.first];
            const unsigned hc = du->mscb->ctrl_idx;
            for (u32 c = 0; c < zn->ncols; c++) {
                const struct mdb_col *mc = &du->sch->cols[c];
                const auto &ms = cd->params->meta_slices[mc->mslice];
                for (u32 h = 0; h < 2; h++) {
                    const unsigned sl = h ? ms.second : ms.first;
                    hw_exec_page p{hc, sl, mc->chan, hw_exec_row(card(), hc, sl, mc->schan, b.second)};
                    int rc = write ? hw_exec_seed_page(card(), p, data.data(), data.size())
                                   : hw_exec_read_page(card(), p, &out, &ps);
                    if (rc) {
                        fprintf(stderr, "ndm_bench: model page: %d\n", rc);
                        return m;
                    }
                    m.bytes += data.size();
                }
            }
        }
        m.secs = std::chrono::duration<double>(clk::now() - t0).count();
        return m;
    }

    struct ndm_dev *cd = nullptr;
    struct ndm_zone *zn = nullptr;
    u32 bpc = 0;
    u64 du_size = 0;
    u32 du_blocks = 0;

private:
    int fail(const char *what, int rc)
    {
        fprintf(stderr, "ndm_bench: card bring-up failed at %s: %d\n", what, rc);
        return rc ? rc : -EIO;
    }
    bool registered = false;
    int saved_dma = 0;
};

void print_row(const char *kind, u32 threads, phase_result &r, const model_result &m)
{
    const double mb = 1024.0 * 1024.0;
    const double rate = r.secs > 0 ? (double)r.ops / r.secs : 0;
    const double stack_bps = r.secs > 0 ? (double)r.bytes / r.secs : 0;
    const double model_bps = m.secs > 0 ? (double)m.bytes / m.secs : 0;
    printf("%-5s %7u %9llu %10.0f %10.1f %10.1f %9.4f %10.0f %10.0f%s\n", kind, threads, (unsigned long long)r.ops,
           rate, stack_bps / mb, model_bps / mb, model_bps > 0 ? stack_bps / model_bps : 0.0, pct(r.lat_us, 50),
           pct(r.lat_us, 99), r.space_bound ? "  (DU full)" : "");
}

void usage()
{
    fprintf(stderr, "usage: ndm_bench [--seconds S] [--eb-per-schan N] [--threads LIST]\n"
                    "  --seconds S       time per measured phase (default 1)\n"
                    "  --eb-per-schan N  erase blocks per subchannel of the card (default 64; more room for writes)\n"
                    "  --threads LIST    submitting thread counts, comma separated (default 1,4)\n");
}

} // namespace

int main(int argc, char **argv)
{
    double secs = 1;
    u64 ebs = 64;
    std::vector<u32> counts{1, 4};
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            secs = atof(argv[++i]);
        } else if (a == "--eb-per-schan" && i + 1 < argc) {
            ebs = strtoull(argv[++i], nullptr, 0);
        } else if (a == "--threads" && i + 1 < argc) {
            counts.clear();
            for (char *s = strtok(argv[++i], ","); s; s = strtok(nullptr, ","))
                counts.push_back((u32)atoi(s));
        } else {
            usage();
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    if (secs <= 0 || !ebs || counts.empty()) {
        usage();
        return 2;
    }

    Bench b;
    if (b.bring_up(ebs)) {
        b.take_down();
        return 1;
    }
    b.describe(stdout);
    u32 dus = 0;
    for (u32 t : counts)
        dus += t;
    if (dus > b.zn->num_dus || std::find(counts.begin(), counts.end(), 0u) != counts.end()) {
        fprintf(stderr, "ndm_bench: each thread of each round takes a DU of its own: %u of %u\n", dus, b.zn->num_dus);
        b.take_down();
        return 2;
    }
    printf("each phase %.1f s; rate = requests/s through ndm_submit_io; model = the model's NAND image copy of the "
           "same bytes alone; ratio = stack/model bytes per second; latency submit to end_io\n", secs);
    printf("%-5s %7s %9s %10s %10s %10s %9s %10s %10s\n", "op", "threads", "requests", "rate/s", "stack MB/s",
           "model MB/s", "ratio", "p50 us", "p99 us");
    int errors = 0;
    u32 first_du = 0;
    for (u32 t : counts) {
        std::vector<u64> written;
        phase_result w = b.writes(first_du, t, secs, &written);
        first_du += t;
        /* the model copies out before it copies in: its seeding overwrites the pages */
        phase_result r = b.reads(t, secs, written);
        model_result mr = b.model(false, written, r.ops);
        model_result mw = b.model(true, written, w.ops * (b.zn->wr_data_sz / b.zn->rd_blk_sz));
        print_row("write", t, w, mw);
        print_row("read", t, r, mr);
        fflush(stdout);
        errors += w.errors + r.errors;
        if (errors)
            break;
    }
    b.take_down();
    if (errors)
        fprintf(stderr, "ndm_bench: %d request(s) failed\n", errors);
    return errors ? 1 : 0;
}
