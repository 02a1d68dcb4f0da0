/* Third-generation I/O through ndm_submit_io: op-3 writes of whole write
 * buffers (the bounce limit B each), then op-0 reads of them, through the
 * builders, the scheduler core, the port's card and the card model, beside
 * the model's own cost of moving the same bytes through its page copy. The
 * card is one the port brought up, as the in-process tests bring it up
 * (their fixture, driven here without a test runner). Submitter t owns DU t
 * and keeps one request in flight; a request's latency is submit to end_io.
 * The first pass of the reads checks every byte.
 *
 *   nio3_bench [--seconds S]   (default 2; other benches' options are skipped)
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_opts.h"
#include "err/pelorn_err.h"
#include "nand/hw_pages.h"
#include "nio/nio.h"
#include "sch3_standins.h"
#include "sch3_up.h"

namespace {

using clk = std::chrono::steady_clock;

u8 pat(u64 off, u32 pass)
{
    return (u8)(off * 11 + (off >> 9) * 3 + pass * 29);
}

struct result {
    u64 ops = 0, bytes = 0, errors = 0;
    double secs = 0;
    std::vector<double> lat_us;
};

double pct(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)std::min<double>((double)v.size() - 1, p / 100.0 * (double)v.size());
    return v[i];
}

struct done_rec {
    std::atomic<int> state;
    int rc;
    clk::time_point end;
};

void on_end(struct nio *n, int rc)
{
    done_rec *d = (done_rec *)n->priv;
    d->end = clk::now();
    d->rc = rc;
    d->state.store(1, std::memory_order_release);
}

class Bench : public Sch3Up {
public:
    void TestBody() override {}

    int bring_up()
    {
        SetUp();
        if (HasFatalFailure())
            return fail("the card's bring-up");
        build_zone(8);
        start_drive(true);
        if (HasFatalFailure())
            return fail("the drive's start");
        B = nio_bounce_limit(&zone);
        wbs = (u32)(zone.du_size / zone.wb_row);
        return 0;
    }
    void take_down()
    {
        stop_drive();
        standin_reset();
        TearDown();
    }

    void geometry(FILE *o)
    {
        fprintf(o, "card: device 0x%x, part %s, %u-byte pages, %u pages an erase block; zone: %u DUs of %u columns, "
                   "write buffer %llu bytes, bounce limit B %llu bytes, %u write buffers a DU\n",
                dev.device, card.pc.conf.part.c_str(), part->page_size, part->pages_per_block, zone.num_du, zone.cols,
                (unsigned long long)zone.wb_row, (unsigned long long)B, wbs);
    }

    /* One request in flight on the calling thread: its errno, its latency. */
    int one(u32 op, u64 off, u32 len, u8 *buf, double *us)
    {
        iorp rp{op, len, 1, buf ? 1 : 0, (s32)sizeof(done_rec), 0, 0};
        struct nio *n = nullptr;
        if (ndm_get_io(&zone, &rp, &n))
            return -ENOMEM;
        n->iou[0].offset = off;
        n->iou[0].len = len;
        if (buf) {
            n->iou[0].iodesc = n->iodesc;
            n->iodesc[0] = {(u64)(uintptr_t)buf, len, 0};
        }
        done_rec *d = new (n->priv) done_rec{};
        n->end_io = on_end;
        auto t0 = clk::now();
        int rc = ndm_submit_io(n, 0);
        if (!rc) {
            while (!d->state.load(std::memory_order_acquire))
                std::this_thread::yield();
            rc = d->rc;
            *us = std::chrono::duration<double, std::micro>(d->end - t0).count();
        }
        ndm_put_io(n);
        return rc;
    }

    /* Each DU a submitter uses, erased before its writes. */
    int erase_dus(u32 threads)
    {
        for (u32 t = 0; t < threads; t++) {
            double us;
            if (int rc = one(NIO_OP_ERASE, t * zone.du_size, (u32)zone.eb_row, nullptr, &us)) {
                fprintf(stderr, "nio3_bench: erase of DU %u: %d\n", t, rc);
                return rc;
            }
        }
        return 0;
    }

    /* threads submitters for secs: writes fill their DU's write buffers in
     * order (at most all of them); reads go round what the writes left,
     * checking every byte on the first round. */
    result phase(bool write, u32 threads, double secs, std::vector<u32> *written)
    {
        std::vector<result> per(threads);
        std::atomic<bool> go{false};
        clk::time_point until;
        std::vector<std::thread> ts;
        written->resize(threads);
        for (u32 t = 0; t < threads; t++)
            ts.emplace_back([&, t] {
                std::vector<u8> buf(B);
                result &r = per[t];
                while (!go.load(std::memory_order_acquire))
                    std::this_thread::yield();
                u32 n = write ? wbs : (*written)[t];
                for (u32 i = 0; clk::now() < until && (write ? i < n : n > 0); i++) {
                    u32 w = write ? i : i % n;
                    u64 off = t * zone.du_size + w * zone.wb_row;
                    if (write)
                        for (u32 k = 0; k < B; k++)
                            buf[k] = pat(off + k, t);
                    double us = 0;
                    int rc = one(write ? NIO_OP_WRITE : NIO_OP_READ, off, (u32)B, buf.data(), &us);
                    if (rc) {
                        fprintf(stderr, "nio3_bench: %s at 0x%llx: %d\n", write ? "write" : "read",
                                (unsigned long long)off, rc);
                        r.errors++;
                        break;
                    }
                    if (!write && i < n) {
                        for (u32 k = 0; k < B; k++)
                            if (buf[k] != pat(off + k, t)) {
                                fprintf(stderr, "nio3_bench: read at 0x%llx differs at byte %u\n",
                                        (unsigned long long)off, k);
                                r.errors++;
                                break;
                            }
                        if (r.errors)
                            break;
                    }
                    r.ops++;
                    r.bytes += B;
                    r.lat_us.push_back(us);
                    if (write)
                        (*written)[t] = i + 1;
                }
            });
        auto t0 = clk::now();
        until = t0 + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(secs));
        go.store(true, std::memory_order_release);
        for (auto &th : ts)
            th.join();
        result all;
        all.secs = std::chrono::duration<double>(clk::now() - t0).count();
        for (result &r : per) {
            all.ops += r.ops;
            all.bytes += r.bytes;
            all.errors += r.errors;
            all.lat_us.insert(all.lat_us.end(), r.lat_us.begin(), r.lat_us.end());
        }
        return all;
    }

    /* The model's page copy alone for the same bytes: per request one page
     * of each column of DU 7 (B / columns bytes each), programmed in order
     * in a block erased first and whenever it is full, or read back. */
    double model_mbps(bool write, u64 bytes)
    {
        const ndm_scb &du = dus[7];
        const u32 per_col = (u32)(B / zone.cols);
        std::vector<u8> page(per_col, 0x5A);
        hw_page_state ps;
        const u32 ppb = hw_pages_per_block(card.pc.card);
        u64 moved = 0, p = 0;
        auto t0 = clk::now();
        while (moved < bytes) {
            for (u32 c = 0; c < zone.cols; c++) {
                hw_page_die d{0, du.col[c].slice, du.col[c].channel, du.col[c].subchannel};
                if (write && p % ppb == 0) {
                    hw_pages_erase_begin(card.pc.card, d, 0);
                    hw_pages_erase_end(card.pc.card, d, 0);
                }
                int rc = write ? hw_pages_program(card.pc.card, d, p % ppb, page.data(), per_col)
                               : hw_pages_read(card.pc.card, d, p % ppb, 0, page.data(), per_col, &ps);
                if (rc) {
                    fprintf(stderr, "nio3_bench: model page: %d\n", rc);
                    failures++;
                    return 0;
                }
                moved += per_col;
            }
            p++;
        }
        double s = std::chrono::duration<double>(clk::now() - t0).count();
        return s > 0 ? (double)moved / s / 1e6 : 0;
    }

    int failures = 0;
    u64 B = 0;
    u32 wbs = 0;

private:
    int fail(const char *what)
    {
        fprintf(stderr, "nio3_bench: %s failed\n", what);
        failures++;
        return -1;
    }
};

void print_row(const char *op, u32 threads, const result &r, double model)
{
    const double rate = r.secs > 0 ? (double)r.ops / r.secs : 0, mbps = r.secs > 0 ? (double)r.bytes / r.secs / 1e6 : 0;
    printf("%-8s %10u %9llu %10.0f %10.1f %10.1f %7.3f %9.0f %9.0f\n", op, threads, (unsigned long long)r.ops, rate,
           mbps, model, model > 0 ? mbps / model : 0.0, pct(r.lat_us, 50), pct(r.lat_us, 99));
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = 2;
    if (int rc = bench_seconds_opt(argc, argv, "nio3_bench", &seconds); rc >= 0)
        return rc;
    Bench b;
    if (b.bring_up()) {
        b.take_down();
        return 1;
    }
    b.geometry(stdout);
    printf("each phase up to %.1f s; submitter t keeps one request of B bytes in flight on DU t; rate = requests/s; "
           "model = the card model's page copy of the same bytes alone; ratio = stack / model; latency submit to "
           "end_io\n",
           seconds);
    printf("%-8s %10s %9s %10s %10s %10s %7s %9s %9s\n", "op", "submitters", "requests", "rate/s", "MB/s", "model MB/s",
           "ratio", "p50 us", "p99 us");
    u64 errors = 0;
    for (u32 threads : {1u, 4u}) {
        std::vector<u32> written;
        if (b.erase_dus(threads)) {
            errors++;
            break;
        }
        result w = b.phase(true, threads, seconds, &written);
        print_row("write", threads, w, b.model_mbps(true, w.bytes));
        result r = b.phase(false, threads, seconds, &written);
        print_row("read", threads, r, b.model_mbps(false, r.bytes));
        errors += w.errors + r.errors + (w.ops && r.ops ? 0 : 1);
    }
    int failures = b.failures;
    b.take_down();
    if (errors)
        fprintf(stderr, "nio3_bench: %llu failure(s) or mismatch(es)\n", (unsigned long long)errors);
    return errors || failures ? 1 : 0;
}
