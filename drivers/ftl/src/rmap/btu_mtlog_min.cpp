/* The metadata log's answers to the reverse map until its parts exist:
 * no delayed write was skipped, no deleted
 * segment needs a log record, and collapse requests are only counted. */
#include "ftl/src/core/btu_dev.h"
#include "ftl/src/rmap/qtree_flash.h"

int btu_mt_dw_skipped(struct btu_device *) { return 0; }
