/* GC pass control: when regular GC is due, how fast user writes may go
 * while it runs, and the pass itself. */
#pragma once

#include "ftl/src/gc/btu_gc.h"

/* base plus the segments bad blocks take: the idle thresholds D (base
 * igc_thresh) and L (base lspace_thresh). */
u32 gc_idle_threshold(struct gc_state *g, u32 base);
/* num_used_segs. */
u32 gc_used_segs(struct gc_state *g);
/* The GC threshold T of the current mode. */
u32 gc_threshold(struct gc_state *g);
bool gc_regular_due(struct gc_state *g);
bool gc_usb_due(struct gc_state *g);

/* One cycle's user-rate decision for used segments U, threshold T, half
 * threshold H and the cycle's gain; sos: bit 8 of the request word. */
struct gc_rate {
    s64 gain;
    bool inc, zero, half;
};
struct gc_rate gc_decide_rate(u32 U, u32 T, u32 H, u32 P, u32 blocks_per_seg, s64 gain, bool sos);
/* The half threshold H. */
u32 gc_half_threshold(struct gc_state *g);

/* One pass; 0 or the pass's fatal error. */
int gc_process_request(struct gc_state *g);
