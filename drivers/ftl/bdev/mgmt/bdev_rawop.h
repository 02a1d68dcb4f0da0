/* Raw operations on a zone below the FTL. */
#pragma once

#include "ftl/bdev/core/pxm_bdev.h"

int pxm_bdev_rawop(struct pxm_bdev *bd, void __user *arg);
