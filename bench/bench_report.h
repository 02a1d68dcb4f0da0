/* What the in-process benchmarks share: a measured phase and its report
 * row (rate, MB/s, ratio to a reference rate, latency percentiles, process
 * CPU time per request), the memcpy row that bounds them all, and the
 * parsing of their counts, lists and times. */
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "bench_cpu.h"
#include "kplat/types.h"

struct plat_io_job;
struct plat_io_result;

/* One measured phase: a row of the report. */
struct phase_result {
    u64 ops = 0;
    u64 bytes = 0;
    double secs = 0;
    double cpu = 0;
    std::vector<double> lat_us;
    /* Percentiles a phase measured itself; else they come from lat_us. */
    std::optional<double> p50_us, p99_us;
    u64 write_bytes = 0;        /* of bytes: the writes' */
    int errors = 0;
    bool space_bound = false;

    void add(const phase_result &o);
};

/* Times body over a phase: wall and process CPU time. */
template <typename F> void timed(phase_result *r, F body)
{
    const double c0 = bench_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    body();
    r->secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r->cpu = bench_cpu_seconds() - c0;
}

/* A job of the host's midlayer as a phase: its direction's requests,
 * bytes, time, latency percentiles and failed requests. A refused job is
 * one error, reported as "<who> job was refused: ...", and false. */
bool io_job_phase(const plat_io_job &j, const char *who, phase_result *r, plat_io_result *res);

double pct(std::vector<double> &v, double p);
double bps(const phase_result &r);

/* The same bytes through a plain memcpy on this thread, in requests of req
 * bytes, total in all: the physical limit. */
phase_result memcpy_row(bool write, u64 req, u64 total);

/* The report: one row per phase. ref_bps is the bytes per second a row is
 * set against (0: none). */
struct report {
    void header(FILE *o);
    void row(FILE *o, const char *op, u32 subs, u32 qd, phase_result &r, double ref_bps);
    /* The memcpy rows, then the model's against them. */
    void reference_rows(FILE *o, phase_result &copy_rd, phase_result &copy_wr, phase_result &model_rd,
                        phase_result &model_wr);
};

/* A whole decimal number from 1 up to max. */
bool parse_count(const char *s, u64 max, u64 *v);
/* Counts, comma separated. */
bool parse_list(const char *s, std::vector<u32> *out);
/* Seconds above 0. */
bool parse_seconds(const char *s, double *v);

/* An option of a bench: its name and what takes its value (false: a bad
 * value). A flag takes no value: take is called with nullptr. */
struct bench_opt {
    const char *name;
    std::function<bool(const char *)> take;
    bool flag = false;
};
/* Each argument an option of opts with its value: -1 to run; else the exit
 * code, 0 after --help, 2 on anything else, with usage() called. */
int parse_args(int argc, char **argv, const std::vector<bench_opt> &opts, void (*usage)());
