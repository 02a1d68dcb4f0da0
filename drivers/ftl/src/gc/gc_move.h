/* Moving the units of a slot: one read nio brings them into the slot's
 * buffer, one write nio puts them in new blocks, and the map follows only
 * where a block is unchanged. */
#pragma once

#include "ftl/src/gc/btu_gc.h"

void setup_iostate_for_start(struct btu_device *dev, u32 kind);
int gc_submit_read(struct btu_device *dev, u32 first_unit, u32 slot, u32 count, u32 kind);
void gc_read_done(struct nio *nio, int status);
/* 0, -11 when the allocation was a write buffer GC cannot fill (its units
 * stay where they are), or the reservation's or allocation's error. */
int gc_submit_write(struct btu_device *dev, u32 slot, u32 first_unit, u32 kind);
void gc_write_done(struct nio *nio, int status);
void gc_relocate_done(struct btu_device *dev, u32 kind, u32 count, u32 slot, u32 first_unit, u32 first_dst, int status,
                      u32 allocated);
void wait_for_all_ios(struct btu_device *dev, u32 kind);
/* A slot's carried units left at their sources and its carried count 0. */
void gc_drop_carried(struct gc_state *g, u32 kind, u32 slot);
/* A free slot of kind whose carried units wait for a write: made a
 * read-done slot with nothing new, so that the next write places them.
 * The slots so queued. */
u32 gc_queue_carried(struct gc_state *g, u32 kind, u32 nslots);
/* Parity blocks of one write buffer. */
u32 gc_parity_blocks(struct btu_device *dev);
/* Lowest clear bit of an n-bit map set atomically; n when none was clear. */
u32 gc_take_bit(unsigned long *map, u32 n);
void gc_clear_bit(unsigned long *map, u32 b);
