/* RAID parity across the slices of a write buffer: XOR of 16-byte words,
 * RAID-15 (one mirrored parity pair per block) and RAID-55 (one parity slice
 * per block, gathered in parity blocks with a parity of their own), and the
 * rebuild of one failed slice. Every address is 16-byte aligned; a broken
 * precondition stops the host. The generators use the per-CPU work buffer of
 * the CPU they start on, held with get_cpu for the whole call. */
#pragma once

#include "ftl/src/core/btu_dev.h"
#include "ftl/src/core/btu_raid_ops.h"

struct ndm_zone;

/* The per-CPU work buffer: room to save vector state, then the block and
 * pair pointers of one call. */
#define RAID_STACK_BYTES 2448
#define RAID_STACK_BLK_PTRS 256
#define RAID_STACK_PAIR_PTRS 32

#define RAID_FORM_15 0
#define RAID_FORM_55 1

#define RAID_TYPE_15 1
#define RAID_TYPE_55 2

/* raid_5_init and raid_5_fini: ftl/src/init/btu_init.h. */

/* The common body of the two per-unit generators. */
void raid_gen_parity_from_iou(const struct raid_geom *g, struct iounit *iou, void *stacks, void *dest, int dma,
                              u32 form);
/* Every data block's parity slot and every parity block's own slot, from a
 * unit holding the write buffer's data blocks in order; base: the first
 * parity block. */
void raid_55_iodesc_gen_parity(const struct gp_precomputes *gp, struct iounit *iou, void *stacks, void *base);
/* The same inside a write-buffer image; pop_only: the data blocks' slots
 * are there already, only the parity blocks' own slots are made. */
void raid_55_gen_parity(const struct gp_precomputes *gp, void *stacks, void *image, int pop_only);

/* Rebuilds failed slice f of one block in place from the other slices and
 * the parity pair's half (0 or 1); form 1: the row has one pair fewer. */
void fixup(void *data, const void *parity, u32 half, u32 f, const struct raid_geom *g, u32 form);
/* Rebuilds slice f of every data block of a write-buffer image. */
int raid_5_reconstruct(const struct raid_geom *g, struct ndm_zone *zone, void *image, u32 f, u32 type);
/* Rebuilds slice f of a bad-block-replacement unit's block; the unit's
 * buffer holds the block, a copy area and the row's parity pair. */
void raid_bbr_reconstruct(const struct raid_geom *g, struct iounit *iou, u32 f);
