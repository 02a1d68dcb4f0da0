/* The FTL's format and mount steps as far as they exist, until the FTL's
 * own prepare and start-up take them over: shared by the stand-in FTL and
 * the in-process tests. */
#pragma once

#include "ftl/src/btu_dev.h"

/* Called once the object exists, before it does any I/O (the stand-in
 * refills the superblock's word-line templates from it). */
typedef void (*ftl_steps_made_fn)(struct btu_device *dev, void *arg);

/* Region, meta area, header placement, superblock; the object is gone
 * after it. 0 or the first error. */
int ftl_steps_prepare(struct pxmdebug_ctrl *ctrl, struct ndm_zone *zone, struct qftl_format_param *fp,
                      ftl_steps_made_fn made = nullptr, void *arg = nullptr);
/* The object, the region from the meta area, the superblock read back.
 * 0 with *out set, or the first error with nothing left. */
int ftl_steps_mount(struct pxmdebug_ctrl *ctrl, struct ndm_zone *zone, struct btu_device **out,
                    ftl_steps_made_fn made = nullptr, void *arg = nullptr);
void ftl_steps_unmount(struct btu_device *dev);
