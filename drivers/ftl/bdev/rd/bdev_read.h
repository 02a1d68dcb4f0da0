/* The read path: one nio per extent, each wanted piece of a block (or each
 * present sector of a sector-mapped block) one unit, holes zero-filled, and
 * the completion that gives the lookups' references back, checks the data
 * attributes and ends the request. do_read is declared with the other
 * paths (io/bdev_io.h). */
#pragma once

#include "ftl/bdev/io/bd_nio.h"
#include "kplat/types.h"

struct pxm_bdev;
struct ioctx;
struct nio;

/* nio flags of a read. */
#define BD_RD_FLAG_REBUILD 0x4u     /* touches a segment that needs RAID rebuild */
#define BD_RD_FLAG_DPP 0x80u        /* verify the data attributes at completion */
#define BD_RD_FLAG_HOST 0x800u

/* One logical block of an extent, for read-error recovery. */
struct bd_rd_blk {
    u32 ns;
    u64 lbn;
    u32 pbn;
    u32 attr;                       /* DATTR_NONE: not set yet */
};
#define BD_RD_BLKS 512

/* Fills nio for the extent (inside the context's parse pass): 0, or the
 * last lookup's status (-2 when that was 0) once a hole was skipped, or the
 * context's error when its data could not be reached. blks and unit_map
 * (the record index of each unit) are recovery's, with attributes on; both
 * may be null. */
int bio_to_nio_for_read_usb(struct pxm_bdev *bd, struct ioctx *ctx, u32 attr, struct nio *nio, u64 start, u32 count,
                            u64 arrival, struct bd_rd_blk *blks, u16 *unit_map);
/* The read nio's end_io. */
void read_done(struct nio *nio, int status);
/* Gives back the segment references of the nio's units, one call per run
 * of units in the same block. */
void put_map_for_read_nio(struct pxm_bdev *bd, struct nio *nio);
/* A read request's end in the disk's counters: processed or failed, and its bytes. */
void count_read(struct pxm_bdev *bd, const struct bd_nio_area *a, int status);
