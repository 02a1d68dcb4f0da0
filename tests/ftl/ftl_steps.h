/* A lighter mount than the FTL's start-up, for the in-process tests of the
 * layers below the maps: the superblock, layouts, active slots, headers and
 * alternates, without maps or threads. The format is the FTL's own. */
#pragma once

#include "ftl/src/core/btu_dev.h"

/* The format of the zone through the FTL's own entry point. 0 or the first
 * error. */
int ftl_steps_prepare(struct pxmdebug_ctrl *ctrl, struct ndm_zone *zone, struct qftl_format_param *fp);
/* The object, the region from the meta area, the superblock read back.
 * 0 with *out set, or the first error with nothing left. */
int ftl_steps_mount(struct pxmdebug_ctrl *ctrl, struct ndm_zone *zone, struct btu_device **out);
/* The shutdown: end positions stored for the marker, the headers written
 * once more (the marker only when clean or forced), the object gone. */
struct ftl_unmount_opts {
    int force;
    int positions;
    u64 rmap[2], meta[2];
};
void ftl_steps_unmount(struct btu_device *dev, const struct ftl_unmount_opts *o = nullptr);
