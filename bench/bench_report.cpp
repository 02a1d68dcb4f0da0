#include "bench_report.h"

#include "kplat/host.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

void phase_result::add(const phase_result &o)
{
    ops += o.ops;
    bytes += o.bytes;
    write_bytes += o.write_bytes;
    errors += o.errors;
    space_bound |= o.space_bound;
    lat_us.insert(lat_us.end(), o.lat_us.begin(), o.lat_us.end());
}

bool io_job_phase(const plat_io_job &j, const char *who, phase_result *r, plat_io_result *res)
{
    std::string why;
    int rc = 0;
    timed(r, [&] { rc = plat_io_run(j, res, &why); });
    if (rc) {
        fprintf(stderr, "%s job was refused: %s (%d)\n", who, why.c_str(), rc);
        r->errors = 1;
        return false;
    }
    const plat_io_dir_stats &d = j.rw == PLAT_IO_READ || j.rw == PLAT_IO_RANDREAD ? res->read : res->write;
    r->ops = d.ios;
    r->bytes = d.bytes;
    r->secs = d.seconds;
    r->p50_us = (double)d.lat_p50_us;
    r->p99_us = (double)d.lat_p99_us;
    r->errors = (int)std::min<u64>(d.errors, INT32_MAX);
    return true;
}

double pct(std::vector<double> &v, double p)
{
    if (v.empty())
        return 0;
    size_t k = std::min(v.size() - 1, (size_t)(p / 100.0 * (double)v.size()));
    std::nth_element(v.begin(), v.begin() + (long)k, v.end());
    return v[k];
}

double bps(const phase_result &r) { return r.secs > 0 ? (double)r.bytes / r.secs : 0; }

/* Between a request buffer and an image as large as total (capped at
 * 256 MiB, at least the request). */
phase_result memcpy_row(bool write, u64 req, u64 total)
{
    using clk = std::chrono::steady_clock;
    phase_result r;
    if (!req || !total)
        return r;
    const u64 image_sz = std::max(req, std::min(total, (u64)256 << 20) / req * req);
    std::vector<u8> image(image_sz, 0x3C), buf(req, 0xC3);
    timed(&r, [&] {
        for (u64 off = 0; r.bytes < total; off = off + req >= image_sz ? 0 : off + req) {
            const auto t0 = clk::now();
            if (write)
                memcpy(image.data() + off, buf.data(), req);
            else
                memcpy(buf.data(), image.data() + off, req);
            r.lat_us.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
            r.bytes += req;
            r.ops++;
        }
    });
    /* keeps the copies */
    volatile u8 sink = image[image_sz / 2] ^ buf[req / 2];
    (void)sink;
    return r;
}

void report::header(FILE *o)
{
    fprintf(o, "%-12s %10s %4s %9s %10s %10s %7s %9s %9s %11s\n", "op", "submitters", "qd", "requests", "rate/s",
            "MB/s", "ratio", "p50 us", "p99 us", "CPU us/req");
}

void report::row(FILE *o, const char *op, u32 subs, u32 qd, phase_result &r, double ref_bps)
{
    const double mb = 1024.0 * 1024.0;
    const double rate = r.secs > 0 ? (double)r.ops / r.secs : 0;
    const double b = bps(r);
    char q[16] = "-", ratio[16] = "-";
    if (qd)
        snprintf(q, sizeof(q), "%u", qd);
    if (ref_bps > 0)
        snprintf(ratio, sizeof(ratio), "%.3f", b / ref_bps);
    /* Times below a microsecond (the map trees') keep three places. */
    auto us = [](double v) { return v < 1 ? 3 : 1; };
    const double p50 = r.p50_us ? *r.p50_us : pct(r.lat_us, 50);
    const double p99 = r.p99_us ? *r.p99_us : pct(r.lat_us, 99);
    const double cpu = r.ops ? r.cpu * 1e6 / (double)r.ops : 0.0;
    fprintf(o, "%-12s %10u %4s %9llu %10.0f %10.1f %7s %9.*f %9.*f %11.*f%s\n", op, subs, q, (unsigned long long)r.ops,
            rate, b / mb, ratio, us(p50), p50, us(p99), p99, us(cpu), cpu, r.space_bound ? "  (DU full)" : "");
}

void report::reference_rows(FILE *o, phase_result &copy_rd, phase_result &copy_wr, phase_result &model_rd,
                            phase_result &model_wr)
{
    row(o, "memcpy read", 1, 0, copy_rd, 0);
    row(o, "memcpy write", 1, 0, copy_wr, 0);
    row(o, "model read", 1, 0, model_rd, bps(copy_rd));
    row(o, "model write", 1, 0, model_wr, bps(copy_wr));
}

bool parse_count(const char *s, u64 max, u64 *v)
{
    if (*s < '0' || *s > '9')
        return false;
    char *e;
    errno = 0;
    unsigned long long x = strtoull(s, &e, 10);
    if (*e || errno || !x || x > max)
        return false;
    *v = x;
    return true;
}

bool parse_list(const char *s, std::vector<u32> *out)
{
    out->clear();
    std::string text = s;
    size_t pos = 0;
    for (;;) {
        size_t comma = text.find(',', pos);
        u64 v;
        if (!parse_count(text.substr(pos, comma - pos).c_str(), UINT32_MAX, &v))
            return false;
        out->push_back((u32)v);
        if (comma == std::string::npos)
            return true;
        pos = comma + 1;
    }
}

bool parse_seconds(const char *s, double *v)
{
    char *e;
    errno = 0;
    double x = strtod(s, &e);
    if (e == s || *e || errno || !std::isfinite(x) || x <= 0)
        return false;
    *v = x;
    return true;
}

int parse_args(int argc, char **argv, const std::vector<bench_opt> &opts, void (*usage)())
{
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage();
            return 0;
        }
        const bench_opt *o = nullptr;
        for (const bench_opt &c : opts)
            if (a == c.name)
                o = &c;
        if (o && o->flag) {
            o->take(nullptr);
            continue;
        }
        if (!o || i + 1 >= argc || !o->take(argv[i + 1])) {
            usage();
            return 2;
        }
        i++;
    }
    return -1;
}
