/* How much of the map a dump must find room for: the dense tree's node
 * counts and node size, and the data the map-sector pool can cover. */
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/map/btu_trans.h"

const struct btu_trans_sizes *btu_trans_sizes_fixed;

/* A sparse map has no dense nodes; without a map there is nothing to dump. */
static struct qtree *dense_of(struct btu_device *dev)
{
    return dev->trans && !btu_trans_sparse(dev) ? trans_dense(dev) : nullptr;
}

void btu_trans_max_nodes(struct btu_device *dev, u32 *a, u32 *b)
{
    if (btu_trans_sizes_fixed) {
        *a = btu_trans_sizes_fixed->nodes_a;
        *b = btu_trans_sizes_fixed->nodes_b;
        return;
    }
    *a = *b = 0;
    if (struct qtree *t = dense_of(dev))
        qtree_max_nodes(t, a, b);
}

u32 btu_trans_node_size(struct btu_device *dev)
{
    if (btu_trans_sizes_fixed)
        return btu_trans_sizes_fixed->node_size;
    return qtree_l0_ndsz(dense_of(dev));
}

u64 btu_trans_get_l4size(struct btu_device *dev)
{
    if (btu_trans_sizes_fixed)
        return btu_trans_sizes_fixed->l4size;
    return dev->trans ? (u64)dev->blk_size * FMAP_L4_POOL : 0;
}
