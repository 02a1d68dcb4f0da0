/* What the doubles of the later layers answer and what they saw; each
 * call of a double that a test watches prints one "ftlstub ..." line. */
#pragma once

#include "ftl/src/pool/btu_fseg.h"
#include "kplat/types.h"

struct ftl_doubles {
    int special_lbn;            /* get_segment_special_lbn */
    struct btu_trans_sizes sizes; /* answered once fix_sizes() is called */
    int wl_work_rc;             /* add_wl_work */
    u32 gc_rqs, gc_last_kind;
    u32 wl_works, wl_last_eb, wl_last_mode;
    u32 rebuilt;
};
extern struct ftl_doubles ftl_dbl;

/* What the rebuild's double of btu_rebuild_init answers (0: no pool taken)
 * and, when positive, whether one of the pools has more than one replaced
 * slice. */
struct btu_rebuild_least {
    int init_rc;
    u32 multi;
};
extern struct btu_rebuild_least btu_rebuild_least;
void ftl_doubles_reset();
/* Make the map-size functions answer ftl_dbl.sizes. */
void ftl_doubles_fix_sizes();
