/* The FTL's format and mount steps as far as they exist, until the FTL's
 * own prepare and start-up take them over: shared by the stand-in FTL and
 * the in-process tests. */
#pragma once

#include "ftl/src/core/btu_dev.h"

/* Called once the object exists, before it does any I/O, and at a format
 * again once the superblock gave it a generation and a size (the stand-in
 * refills the word-line templates from it). */
typedef void (*ftl_steps_made_fn)(struct btu_device *dev, void *arg);

/* Region, meta area, header placement, superblock; the object is gone
 * after it. 0 or the first error. */
int ftl_steps_prepare(struct pxmdebug_ctrl *ctrl, struct ndm_zone *zone, struct qftl_format_param *fp,
                      ftl_steps_made_fn made = nullptr, void *arg = nullptr);
/* The object, the region from the meta area, the superblock read back.
 * 0 with *out set, or the first error with nothing left. */
int ftl_steps_mount(struct pxmdebug_ctrl *ctrl, struct ndm_zone *zone, struct btu_device **out,
                    ftl_steps_made_fn made = nullptr, void *arg = nullptr);
/* The shutdown: end positions stored for the marker, the headers written
 * once more (the marker only when clean or forced), the object gone. */
struct ftl_unmount_opts {
    int force;
    int positions;
    u64 rmap[2], meta[2];
};
void ftl_steps_unmount(struct btu_device *dev, const struct ftl_unmount_opts *o = nullptr);
