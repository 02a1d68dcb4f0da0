/* The block device's request entry in least form, for the FTL-internal
 * requests of the map dump: a write takes blocks, writes them and maps them
 * in internal mode; a read looks each block up and reads its pieces. A
 * completion thread serves the queue and ends each request. No delayed
 * writes: their commit finds nothing open. Test code, shared by the
 * stand-in module and the in-process tests. */
#pragma once

#include <atomic>

#include "ftl/bdev/bd_path.h"

struct bd_least_knobs {
    std::atomic<int> write_status;  /* non-zero: writes end with it, unwritten */
    std::atomic<bool> hold;         /* requests wait in the queue until cleared */
    std::atomic<u64> writes, reads; /* blocks served */
    /* Once, when after_reads_at blocks have been read, before those reads
     * end. */
    std::atomic<void (*)(void *)> after_reads;
    std::atomic<u64> after_reads_at;
    void *after_reads_arg;
};

/* The block device of instance dev (its map region at the dense capacity),
 * with its completion thread; null without memory or thread. */
struct pxm_bdev *bd_least_up(struct btu_device *dev, u32 data_attr);
/* Serves what is queued, then stops the thread and frees the device. */
void bd_least_down(struct pxm_bdev *bd);
struct bd_least_knobs *bd_least_knobs_of(struct pxm_bdev *bd);
