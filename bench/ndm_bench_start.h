/* The FTL start-up's rows of ndm_bench, on a card of their own (the
 * start-up tests' fixture, which the bench's card fixture cannot share a
 * translation unit with). */
#pragma once

#include <string>
#include <vector>

#include "kplat/types.h"

/* One phase of a start-up: wall and process CPU seconds. */
struct start_phase {
    std::string op;
    double secs = 0, cpu = 0;
};

struct start_bench_row {
    u32 threads = 0;                /* num_init_thrs */
    u64 mapped = 0;                 /* blocks mapped when the power went */
    double write_secs = 0;          /* of the writes before it, not measured */
    std::vector<start_phase> phases;  /* the whole start first, then its parts */
    int errors = 0;
};

/* The clean stop and start-up of that zone with dump flags flags. */
struct clean_bench_row {
    u32 flags = 0;
    u64 mapped = 0;
    u32 data_nodes = 0;             /* of the dense map, each dumped whole */
    std::vector<start_phase> stop, start;   /* each whole first, then its parts */
    int errors = 0;
};

/* The dirty start-up of a written default zone: mapped blocks written
 * through the allocator and journalled map updates, the power cut, then
 * qftl_init_basic_ftl and qftl_init_full_ftl timed, once per count of
 * recount threads; then on the same zone a clean stop and start with the
 * map dump through the block path, and the same with dump flags 0. 0 or
 * the first set-up error. */
int start_bench_run(u64 mapped, const std::vector<u32> &threads, std::vector<start_bench_row> *out,
                    std::vector<clean_bench_row> *clean);
