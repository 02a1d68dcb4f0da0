/* Write amplification of GC under uniform random 4 KiB writes through the
 * host's midlayer (the in-process job of `vmhost io`) to a RAID zone of a
 * default model card, prepared with a chosen gc_spare_pct, with the real GC
 * linked in (the GC tests' disk, driven here without a test runner). The
 * measured figures are set beside the greedy policy's for the zone's
 * over-provisioning.
 *
 *   gc_wa [--seconds S] [--full] [--gc-spare-pct N] [--threads N] [--qd N] [--eb-per-schan N]
 *
 * GC's own thresholds are reached only after tens of GiB programmed (the
 * default zone's: hundreds): the bench lowers the instance's to one segment,
 * as the GC tests do. That threshold does not bound the space the data
 * takes (GC paces the host to what it frees, wherever the used segments
 * stand, and has open segments of its own), so the greedy figure is for
 * the over-provisioning the data segments actually left, their mean over
 * the measured writes.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "bench_report.h"
#include "ftl/src/core/btu_files.h"
#include "ftl/src/core/btu_params.h"
#include "ftl/gc/gc_fixture.h"
#include "kplat/host.h"
#include "kplat/sched.h"

namespace {

constexpr u64 req_bytes = 4096;

/* The principal branch of Lambert's W on [-1/e, 0], by Halley's method from
 * the branch-point series. */
double lambert_w0(double x)
{
    const double p = std::sqrt(std::max(0.0, 2.0 * (std::exp(1.0) * x + 1.0)));
    double w = -1.0 + p - p * p / 3.0 + 11.0 / 72.0 * p * p * p;
    for (int i = 0; i < 64; i++) {
        const double e = std::exp(w), f = w * e - x;
        if (f == 0 || w == -1.0)
            break;
        const double d = e * (w + 1.0) - (w + 2.0) * f / (2.0 * w + 2.0);
        const double n = w - f / d;
        if (std::fabs(n - w) <= 1e-15 * std::max(1.0, std::fabs(n))) {
            w = n;
            break;
        }
        w = n;
    }
    return w;
}

/* Greedy victim choice under uniform random writes at over-provisioning rho. */
double greedy_wa(double rho)
{
    const double a = 1.0 + rho;
    return a / (a + lambert_w0(-a * std::exp(-a)));
}

/* The number after a label's ':' or '=' in a register file's text; 0 when
 * the label is missing. */
u64 text_value(const std::string &text, const std::string &label)
{
    const size_t at = text.find(label);
    if (at == std::string::npos)
        return 0;
    const size_t c = text.find_first_of(":=", at + label.size());
    return c == std::string::npos ? 0 : std::stoull(text.substr(c + 1));
}

/* What the figures are made of, at one moment. */
struct counts {
    u64 host = 0, gc_moved = 0, gc_usb_moved = 0, card_wr = 0, card_dw = 0, gc_success = 0;
    u64 seg_sum = 0, seg_n = 0;     /* data segments summed over their samples */

    counts minus(const counts &o) const
    {
        return {host - o.host,           gc_moved - o.gc_moved,         gc_usb_moved - o.gc_usb_moved,
                card_wr - o.card_wr,     card_dw - o.card_dw,           gc_success - o.gc_success,
                seg_sum - o.seg_sum,     seg_n - o.seg_n};
    }
    double data_segs() const { return seg_n ? (double)seg_sum / (double)seg_n : 0; }
    double wa() const { return host ? (double)(host + gc_moved + gc_usb_moved) / (double)host : 0; }
    double card_wa() const { return host ? (double)(card_wr + card_dw) / (double)host : 0; }
};

class GcWaBench : public GcDisk {
public:
    void TestBody() override {}
    using GcDisk::dev;
    using GcDisk::lower_thresholds;
    using GcDisk::zn;

    int bring_up(u32 spare, u32 ebs)
    {
        SetUp();
        if (HasFatalFailure())
            return fail("the front end's modules", -EIO);
        struct qftl_format_param fp = {};
        fp.raid = 1;
        fp.data_attr_type = 3;      /* none */
        fp.gc_spare_pct = spare;
        attach(false, ebs);
        if (HasFatalFailure())
            return fail("attach", -EIO);
        if (long rc = prepare(&fp))
            return fail("prepare", (int)rc);
        if (bd->state.load() != QFTL_STATE_READY)
            return fail("the disk's state", -EIO);
        dev = bd->ftl;
        g = gc_of(dev);
        if (!g)
            return fail("the GC state", -EIO);
        if (long rc = init_done())
            return fail("init done", (int)rc);
        for (const std::string &p : plat_scsi_paths())
            if (p.rfind(std::string("ztc") + bd->params.name[0] + ":", 0) == 0)
                path = p;
        if (path.empty())
            return fail("the disk's path", -ENOENT);
        qftl_btu_get_info(dev, &info);
        return 0;
    }
    void take_down() { TearDown(); }

    /* Host data bytes of a segment (its write buffers less their metadata
     * and parity rows), and the segments the FTL's metadata keeps
     * (metadata log, L1 and map segments, segment headers). */
    u64 seg_data() { return (u64)dev->d.data_fb_per_wb * dev->blk_size * dev->d.wbs_per_seg; }
    u32 meta_segs() { return dev->mtlog_rsrvd + dev->l1_rsrvd + dev->map_rsrvd + dev->segh_rsrvd; }
    double rho_of_segs(double segs) { return segs * (double)seg_data() / (double)info.logical_size - 1.0; }
    double rho() { return rho_of_segs((double)info.seg_count - meta_segs()); }

    /* Segments that hold data: passive and open ones (the host's and GC's),
     * sector-mapped ones included. */
    u32 data_segs_now()
    {
        u32 n = 0;
        for (u32 i = 0; i < dev->acct->nsegs; i++) {
            const u32 t = __atomic_load_n(&fseg_seg(dev, i)->sf_seg_type, __ATOMIC_RELAXED);
            n += t == SEG_TYPE_PASSIVE || t == SEG_TYPE_ACTIVE || t == SEG_TYPE_USB_ACTIVE || t == SEG_TYPE_USB_PASSIVE;
        }
        return n;
    }
    /* The data segments counted every 10 ms while the writes run: their
     * mean over a phase is the space its data had. */
    void start_sampling()
    {
        sampling = true;
        sampler = std::thread([this] {
            while (sampling.load()) {
                seg_sum += data_segs_now();
                seg_n++;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    void stop_sampling()
    {
        sampling = false;
        if (sampler.joinable())
            sampler.join();
    }

    counts now()
    {
        counts c;
        c.seg_n = seg_n.load();
        c.seg_sum = seg_sum.load();
        const std::string b = reg_text(bd->dbg->name, "bdev"), t = gc_text(),
                          s = reg_text(zn->dev->ctrl->name, "stats");
        c.host = text_value(b, "Bytes Written");
        c.gc_moved = text_value(t, "GC bytes moved");
        c.gc_usb_moved = text_value(t, "GC USB bytes moved");
        c.gc_success = text_value(t, "GC Success");
        c.card_wr = text_value(s, "Total Bytes Write");
        c.card_dw = text_value(s, "Total Bytes DW");
        return c;
    }

    /* Random 4 KiB writes over the whole disk, for secs or ios requests. */
    phase_result write(u32 threads, u32 qd, unsigned secs, u64 ios)
    {
        plat_io_job j;
        j.path = path;
        j.rw = PLAT_IO_RANDWRITE;
        j.bs = req_bytes;
        j.threads = threads;
        j.iodepth = qd;
        j.time_sec = secs;
        j.ios = ios;
        plat_io_result res;
        phase_result r;
        if (!io_job_phase(j, "gc_wa: the write", &r, &res))
            return r;
        r.write_bytes = r.bytes;
        if (res.write.errors)
            fprintf(stderr, "gc_wa: %llu of %llu writes failed\n", (unsigned long long)res.write.errors,
                    (unsigned long long)res.write.ios);
        if (qftl_is_ro(dev)) {
            fprintf(stderr, "gc_wa: the disk went read-only\n");
            r.errors++;
        }
        return r;
    }

    int fail(const char *what, int rc)
    {
        fprintf(stderr, "gc_wa: bring-up failed at %s: %d\n", what, rc);
        return rc ? rc : -EIO;
    }

    std::string path;
    struct qftl_device_info info = {};
    std::atomic<bool> sampling{false};
    std::atomic<u64> seg_sum{0}, seg_n{0};
    std::thread sampler;
};

void usage()
{
    fprintf(stderr, "usage: gc_wa [--seconds S] [--full] [--gc-spare-pct N] [--threads N] [--qd N] [--eb-per-schan N]\n"
                    "  --seconds S        time of the measured writes, whole seconds, rounded up (default 10)\n"
                    "  --full             written until GC moves data and 2 x the logical size more, then 2 x measured\n"
                    "                     (no --seconds)\n"
                    "  --gc-spare-pct N   the zone's gc_spare_pct at prepare, 1 to 99 (default 99)\n"
                    "  --threads N        writing threads, up to the host's CPUs (default 4)\n"
                    "  --qd N             writes in flight per thread, up to 1024 (default 8)\n"
                    "  --eb-per-schan N   erase blocks per subchannel of the card and its zone (default 256)\n");
}

} // namespace

int main(int argc, char **argv)
{
    double secs = 10;
    bool full = false;
    u64 spare = 99, threads = 4, qd = 8, ebs = 256;
    const int prc = parse_args(
        argc, argv,
        {
            {"--seconds", [&](const char *v) { return parse_seconds(v, &secs); }},
            {"--full", [&](const char *) { return full = true; }, true},
            {"--gc-spare-pct", [&](const char *v) { return parse_count(v, 99, &spare); }},
            {"--threads", [&](const char *v) { return parse_count(v, (u64)num_online_cpus(), &threads); }},
            {"--qd", [&](const char *v) { return parse_count(v, 1024, &qd); }},
            {"--eb-per-schan", [&](const char *v) { return parse_count(v, UINT32_MAX, &ebs); }},
        },
        usage);
    if (prc >= 0)
        return prc;

    GcWaBench b;
    if (b.bring_up((u32)spare, (u32)ebs)) {
        b.take_down();
        return 1;
    }
    const double rho = b.rho(), greedy = greedy_wa(rho);
    /* One segment, as the GC tests lower it: GC is due whenever a victim
     * exists. */
    const u32 real_t = b.dev->passive_thr, t = 1;
    const u64 lblocks = b.info.logical_size / req_bytes;
    printf("zone %s: %u DUs, %llu erase blocks per subchannel; disk %s, RAID %s, gc_spare_pct %u: logical %llu MiB, "
           "%u segments of %llu data MiB, %u kept for metadata\n",
           b.zn->name, b.zn->num_dus, (unsigned long long)ebs, b.path.c_str(), b.info.raid ? "on" : "off",
           b.info.gc_spare_pct, (unsigned long long)(b.info.logical_size >> 20), b.info.seg_count,
           (unsigned long long)(b.seg_data() >> 20), b.meta_segs());
    printf("over-provisioning %.4f, greedy WA %.2f; GC thresholds lowered from %u to %u used segments\n", rho, greedy,
           real_t, t);
    printf("%s: %llu writers x qd %llu of %llu-byte writes at random over the disk\n",
           full ? "full run: written until GC moves data and 2 x the logical size more, then 2 x measured"
                : "timed run: written until GC moves data, then measured for --seconds",
           (unsigned long long)threads, (unsigned long long)qd, (unsigned long long)req_bytes);
    fflush(stdout);

    int errors = 0;
    phase_result warm, meas;
    /* Second by second, with its progress on stderr, until done(). */
    const counts s0 = b.now();
    auto warm_until = [&](const std::function<bool(const counts &)> &done) {
        for (counts c = s0; !errors && !done(c); c = b.now()) {
            phase_result w = b.write((u32)threads, (u32)qd, 1, 0);
            errors += w.errors;
            warm.secs += w.secs;
            warm.cpu += w.cpu;
            warm.ops += w.ops;
            warm.bytes += w.bytes;
            warm.p50_us = w.p50_us;
            warm.p99_us = std::max(warm.p99_us.value_or(0), w.p99_us.value_or(0));
            const counts d = b.now().minus(s0);
            fprintf(stderr, "gc_wa: %llu MiB written in %.0f s, GC moved %llu MiB in %llu passes, %u data segments\n",
                    (unsigned long long)(d.host >> 20), warm.secs,
                    (unsigned long long)((d.gc_moved + d.gc_usb_moved) >> 20), (unsigned long long)d.gc_success,
                    b.data_segs_now());
        }
    };
    b.lower_thresholds(t);
    b.start_sampling();
    counts c0;
    if (full) {
        /* No victim exists before every pool filled a segment: the steady
         * state's writes count from GC's first move. */
        u64 first_move = 0;
        warm_until([&](const counts &c) {
            if (!first_move && c.gc_moved != s0.gc_moved)
                first_move = c.host;
            return (first_move && c.host - first_move >= 2 * b.info.logical_size) ||
                   c.host - s0.host >= 6 * b.info.logical_size;
        });
        c0 = b.now();
        if (!errors)
            meas = b.write((u32)threads, (u32)qd, 0, 2 * lblocks);
    } else {
        /* Every pool fills a segment before GC has a victim: the timed
         * writes start once GC moves data. */
        warm_until([&](const counts &c) {
            return c.gc_moved != s0.gc_moved || c.host - s0.host >= 4 * b.info.logical_size;
        });
        c0 = b.now();
        if (c0.gc_moved == s0.gc_moved)
            fprintf(stderr, "gc_wa: GC moved nothing in %llu MiB of writes\n",
                    (unsigned long long)((c0.host - s0.host) >> 20));
        if (!errors)
            meas = b.write((u32)threads, (u32)qd, (unsigned)std::ceil(secs), 0);
    }
    errors += meas.errors;
    const counts d = b.now().minus(c0);
    b.stop_sampling();
    const double rho_d = b.rho_of_segs(d.data_segs()), greedy_d = greedy_wa(rho_d);
    b.take_down();

    report rep;
    rep.header(stdout);
    rep.row(stdout, full ? "warm write" : "until GC", (u32)threads, (u32)qd, warm, 0);
    rep.row(stdout, "rand write", (u32)threads, (u32)qd, meas, 0);

    const char *marks = full ? "(thresholds lowered)" : "(not steady) (thresholds lowered)";
    printf("host bytes %llu, GC bytes moved %llu + GC USB bytes moved %llu, card programmed %llu (%llu written + %llu "
           "delayed), GC passes %llu\n",
           (unsigned long long)d.host, (unsigned long long)d.gc_moved, (unsigned long long)d.gc_usb_moved,
           (unsigned long long)(d.card_wr + d.card_dw), (unsigned long long)d.card_wr, (unsigned long long)d.card_dw,
           (unsigned long long)d.gc_success);
    printf("WA (host + GC moved) / host:   %.3f %s\n", d.wa(), marks);
    printf("WA card programmed / host:     %.3f %s\n", d.card_wa(), marks);
    printf("data segments while measured:  %.1f on average (rho %.4f)\n", d.data_segs(), rho_d);
    printf("greedy WA at rho %.4f:        %.3f\n", rho_d, greedy_d);
    if (full) {
        const double off = (d.wa() - greedy_d) / greedy_d * 100;
        printf("measured against greedy: %+.1f %% (%s the 15 %% goal)\n", off,
               std::fabs(off) <= 15 ? "within" : "outside");
    }
    fflush(stdout);
    if (errors)
        fprintf(stderr, "gc_wa: %d error(s)\n", errors);
    return errors ? 1 : 0;
}
