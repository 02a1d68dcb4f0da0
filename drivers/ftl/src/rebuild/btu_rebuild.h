/* Rebuild of failing slices: when the scheduler reports a slice of a pool
 * replaced or failing, one rebuilder thread per such pool moves every
 * segment flagged at mount off it (the relocation reads rebuild the slice
 * from parity where it must), and the last thread to end tells the
 * scheduler the reconstruction is done. */
#pragma once

#include "ftl/src/core/btu_dev.h"
#include "ndm/zone_svc.h"

#define REBUILD_NO_SLICE 255u

/* The progress record of the management ioctl and request. */
struct __attribute__((packed)) qftl_rebuild_status {
    u32 segments_rebuilt;
    u32 segments_total;
    u32 workers;
    u32 eb_failures;
    u32 misc_failures;
    u32 multi_slice_error;
    u32 metadata_rebuild_failed;
    u32 count;
};
static_assert(sizeof(struct qftl_rebuild_status) == 32);

/* Pools needing rebuild (their count), or a negative errno. */
int btu_rebuild_init(struct btu_device *dev, const struct ndm_zone_params *zp);
void btu_rebuild_deinit(struct btu_device *dev);
/* Starts the rebuilder threads: 0 or -12. */
int btu_rebuild_data_trigger(struct btu_device *dev);
/* Returns once the rebuild made its first progress or cannot make more. */
void btu_rebuild_wait_for_init(struct btu_device *dev);
/* Stops every rebuilder and waits for all of them; safe to call again. */
void btu_rebuilders_exit(struct btu_device *dev);
/* 0, or -22 when no rebuild runs (the record all zero then). */
int btu_rebuild_get_status(struct btu_device *dev, struct qftl_rebuild_status *st);
