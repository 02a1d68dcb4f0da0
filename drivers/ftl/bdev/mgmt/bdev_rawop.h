/* Raw operations on a zone below the FTL. */
#pragma once

#include "ftl/bdev/core/pxm_bdev.h"

int pxm_bdev_rawop(struct pxm_bdev *bd, void __user *arg);
/* A caller-built request, run synchronously; 0 once it was copied in, the
 * request's own result in the record's status. */
int bdev_execute_user_nio(struct pxm_bdev *bd, void __user *arg);
/* An array of such requests run together, their ends collected by polling
 * the zone; every entry's status comes back in the array. */
int bdev_execute_user_nio_batch(struct pxm_bdev *bd, void __user *arg);
