/* The metadata log's records of which segments take data and GC writes
 * (kept when the FTL object runs with feature bits 0x802). Queued without
 * waking the log writer. */
#pragma once

#include "kplat/types.h"

struct btu_device;

void qftl_btu_set_data_segment_map(struct btu_device *dev, u32 first_pbn, u32 caller);
void qftl_btu_set_gc_segment_map(struct btu_device *dev, u32 first_pbn, u32 caller);
