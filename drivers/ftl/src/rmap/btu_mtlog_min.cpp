/* The metadata log's answers to the reverse map until its parts exist:
 * no delayed write was skipped, no deleted
 * segment needs a log record, and collapse requests are only counted. */
#include "ftl/src/core/btu_dev.h"
#include "ftl/src/rmap/qtree_flash.h"

int btu_mt_dw_skipped(struct btu_device *) { return 0; }
int btu_write_del_seg_log(struct btu_device *, u32) { return 0; }
void btu_meta_collapse(struct btu_device *dev) { dev->meta_collapse_reqs.fetch_add(1); }
u32 btu_meta_collapse_requests(struct btu_device *dev) { return dev->meta_collapse_reqs.load(); }
