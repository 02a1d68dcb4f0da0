/* The journalled map updates' rows of ndm_bench, measured on a zone of their
 * own with the metadata log running (a translation unit of its own: the
 * log's in-process fixture and the bench's card fixture cannot share one). */
#pragma once

#include <string>
#include <vector>

#include "kplat/types.h"

struct map_bench_row {
    std::string op;
    u32 threads, qd, batch;
    u64 records = 0;                /* map records completed */
    u64 dw_reqs = 0;                /* the log's delayed-write data requests meanwhile */
    double secs = 0, cpu = 0;
    std::vector<double> lat_us;     /* per batch: queued to completed */
    int errors = 0;
    bool space_bound = false;       /* ended early: half the free segments taken */
};

/* One row per (queue depth, batch size, producer threads), each secs long;
 * 0 or the set-up's error. */
int map_bench_run(const std::vector<u32> &batches, const std::vector<u32> &threads, const std::vector<u32> &qds,
                  double secs, std::vector<map_bench_row> *out);
