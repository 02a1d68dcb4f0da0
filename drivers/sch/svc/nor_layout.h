/* NOR record layouts of pin-remapped boards: the channel remap between
 * neighbouring slices, the statistics record's version 5 <-> 6 conversion,
 * the chunk permutation of the bad-block and P/E count records (v0 <-> v1)
 * and the management request that takes a card back to the plain layouts. */
#pragma once

#include <cstddef>

#include "kplat/kernel.h"
#include "kplat/types.h"

struct ndm_dev;
struct enor_part;
struct enor_params;

#define NOR_STATS_PART 8
#define NOR_STATS_LEN 213692u
#define NOR_STATS_BLOCKS 16
#define NOR_STATS_ARRAYS 52
#define NOR_STATS_POS 32
#define NOR_STATS_TAIL_LEN 668
#define NOR_STATS_ZONE_ENT 176
/* Zones whose three totals fit in the tail. */
#define NOR_STATS_MAX_ZONES ((NOR_STATS_TAIL_LEN - 3 * 8) / NOR_STATS_ZONE_ENT + 1)

#define NOR_STATS_TYPE_V5 5000ull
#define NOR_STATS_TYPE_V6 6000ull
#define NOR_STATS_VERSION_V5 5ull
#define NOR_STATS_VERSION_V6 6ull
#define NOR_STATS_MAGIC_V5 "SADA5v\0\0"
#define NOR_STATS_MAGIC_V6 "SADA6v\0\0"
#define NOR_STATS_MAGIC_V5_U64 0x763541444153ull
#define NOR_STATS_MAGIC_V6_U64 0x763641444153ull

/* Arrays that hold the per-operation totals of a zone (read, write, erase). */
#define NOR_STATS_ARR_OP0 41
#define NOR_STATS_ARR_OP1 42
#define NOR_STATS_ARR_OP2 43

/* The statistics record at offset 0 of partition 8; little-endian. */
struct __attribute__((packed)) nor_stats_rec {
    u64 type;
    u64 length;
    u64 version;
    u8 magic[8];
    /* per DB block: 52 arrays of 32 counters, position = slice-in-DB * 16 + chan * 4 + schan */
    u64 blk[NOR_STATS_BLOCKS][NOR_STATS_ARRAYS][NOR_STATS_POS];
    u8 tail[NOR_STATS_TAIL_LEN];    /* card-wide; entry k of 176 bytes: zone k, totals first */
};
static_assert(sizeof(struct nor_stats_rec) == NOR_STATS_LEN);
static_assert(offsetof(struct nor_stats_rec, magic) == 24);
static_assert(offsetof(struct nor_stats_rec, blk) == 32);
static_assert(offsetof(struct nor_stats_rec, tail) == 213024);

/* What the stored configuration says about the card's zones. */
#define NDM_DIAGS_MAX_ZONES 16
struct ndm_diags_zone {
    u64 col_mask;                   /* bit b: slice b is one of the zone's columns */
};
struct ndm_diags_info {
    u32 nzones;
    struct ndm_diags_zone zone[NDM_DIAGS_MAX_ZONES];
};

/* The channel a (slice, channel) pair reads from on the other wiring;
 * applying it twice gives back the input. */
void nor_pin_remap(u32 slice, u32 chan, u32 *src_slice, u32 *src_chan);

/* Builds the remapped arrays of dst from src (n slices per DB), rebuilds the
 * zone totals, then writes dst through the zeroed staging buffer (length
 * bytes) to the partition. A failed write is logged and its error given. */
int convert_diags_for_pin_remap(struct ndm_dev *dev, struct nor_stats_rec *dst, const struct nor_stats_rec *src,
                                u32 n, u8 *staging, struct enor_part *partition, u64 length);
/* 0, -ENOMEM without a staging buffer (nothing written, persist-skip set),
 * -EINVAL when the partition cannot hold the record; a failed write is
 * logged and still gives 0. */
int convert_norv5_to_norv6(struct ndm_dev *dev, struct nor_stats_rec *dst, const struct nor_stats_rec *src,
                           struct enor_part *partition, u64 length);
/* As above; also gives the NOR write's error. */
int convert_norv6_to_norv5(struct ndm_dev *dev, struct nor_stats_rec *dst, const struct nor_stats_rec *src,
                           struct enor_part *partition, u64 length);
int downgrade_diags_v6_v5(struct ndm_dev *dev);
/* Management request: bad-block, P/E count and statistics records of the
 * card back to the plain layouts. */
int downgrade_v6_to_v5(u32 card, const char *name);

/* Swaps chunks 8m+1 <-> 8m+4 and 8m+3 <-> 8m+6 of a whole-partition image
 * (64 chunks of `chunk` bytes) and writes it at offset 0. */
int migrate_b2mu_pemu_stats_v0v1(struct enor_part *partition, const struct enor_params *params, u8 *buffer,
                                 u64 length, u64 chunk);
