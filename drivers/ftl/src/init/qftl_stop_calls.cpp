/* What the block device calls on an instance between the shutdown stages:
 * the log's commit and sync, the map dump, the dump state and the wait for
 * the scheduler's early I/O. */
#include "ftl/src/init/btu_init.h"

#include "ftl/src/map/btu_trans.h"
#include "ftl/src/paging/btu_paging.h"
#include "ftl/src/pool/btu_fseg.h"

int qftl_trigger_metalog_commit_and_sync(struct btu_device *dev, u32 sync, u32 kind)
{
    return btu_initiate_metalog_collapse(dev, sync, kind);
}

/* The dump holds the dense tree's nodes: a sparse map has none to write. */
int qftl_map_dump(struct btu_device *dev)
{
    if (btu_trans_sparse(dev))
        return 0;
    return btu_paging_dump_map_nodes(dev);
}

void qftl_set_dump_state(struct btu_device *dev, u8 state) { btu_trans_map_dump_set_state(dev, state); }

void qftl_wait_for_early_io(struct btu_device *dev) { ndm_wait_for_early_io(dev->zone); }
