/* Creating and removing the forward map of an instance, and loading a
 * dense L0 node through the registered map reader. */
#include <new>

#define BTU_SRC "drivers/ftl/btu_trans"
#include "ftl/src/core/btu_assert.h"
#include "ftl/src/map/btu_trans.h"
#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"

// Has to lie in 1 to 8: btu_trans_init checks it first and returns -EINVAL before anything is
// allocated.
int num_init_thrs = 8;

// One bit per dense lbn, rounded up to whole bytes: 8 lbns give (7 >> 3) + 1 = 1 byte, 9 give 2.
// Zero is split off because lbns - 1 would wrap round.
static u64 bitmap_bytes(struct btu_device *dev)
{
    const u64 lbns = dev->dense_cap / dev->blk_size;
    return lbns ? ((lbns - 1) >> 3) + 1 : 0;
}

// Copes with a pool_init that stopped halfway or returned early, hence a test per array. l4_where
// holds one byte per record, so its size is l4_total.
static void pool_free(struct btu_trans_ctx *c)
{
    if (c->l4_array)
        nemi_free_vmkp(c->l4_array, c->l4_array_size);
    if (c->l4_where)
        nemi_free_vmkp(c->l4_where, c->l4_total);
    c->l4_array = nullptr;
    c->l4_where = nullptr;
}

static int pool_init(struct btu_device *dev, struct btu_trans_ctx *c)
{
    spin_lock_init(&c->l4_lock);
    if (dev->sec_size >= dev->blk_size)
        return 0;
    c->l4_total = FMAP_L4_POOL;
    // Marks on the in-use count: btu_trans_init_map_sector asks for GC from the start mark up, and
    // btu_trans_get_l4nodes, unless forced, hands out nothing at or below the stop mark.
    if (dev->ns0_param3) {
        c->l4_gc_start = 0x6AAAA;
        c->l4_gc_stop = 0x15555;
    } else {
        c->l4_gc_start = 0x70000;
        c->l4_gc_stop = 0x10000;
    }
    // The highest psn is the sector count minus one, so 4-byte slots do while the count fits in 32
    // bits.
    c->l4_loc_width = dev->raw_cap / dev->sec_size > 0xFFFFFFFFull ? 8 : 4;
    c->l4_dattr_type = (dev->feature_word & BTU_FEAT_DATTR16) ? 2 : (dev->feature_word & BTU_FEAT_DATTR8) ? 1 : 0;
    c->l4_dattr_width = c->l4_dattr_type;
    c->l4_secs = dev->blk_size / dev->sec_size;
    // A record is its header, then all locations, then all attributes. With 4096-byte blocks,
    // 512-byte sectors, 4-byte locations and 2-byte attributes, (4 + 2) * 8 = 48 bytes follow the
    // header.
    c->l4_size = (c->l4_loc_width + c->l4_dattr_width) * c->l4_secs + FMAP_L4_HDR;
    c->l4_array_size = (u64)c->l4_total * c->l4_size;
    c->l4_array = (u8 *)nemi_alloc_vmkp(c->l4_array_size);
    if (!c->l4_array)
        return -ENOMEM;
    c->l4_where = (u8 *)nemi_alloc_vmkp(c->l4_total);
    // l4_array stays allocated on this failure; btu_trans_init unwinds through ctx_free, which
    // reaches pool_free.
    if (!c->l4_where)
        return -ENOMEM;
    /* All free, highest index first; never-used records stay unlinked so
     * that the array costs nothing until sector writes come. */
    c->l4_fresh = c->l4_total;
    c->trlist = c->flist = c->l4_total;
    return 0;
}

static void ctx_free(struct btu_device *dev)
{
    struct btu_trans_ctx *c = dev->trans;
    if (!c)
        return;
    kfree(c->ns_mode);
    pool_free(c);
    // The context was built by placement new in kzalloc memory, so its destructor is run by hand
    // before the kfree.
    c->~btu_trans_ctx();
    kfree(c);
    dev->trans = nullptr;
}

void trans_register_map_read(struct btu_device *dev, btu_map_read_fn fn, void *ctx)
{
    dev->trans->map_read = fn;
    dev->trans->map_read_ctx = ctx;
}

// Callback given to qtree_init, with the device as ctx. One value above max_pbn rejects the whole
// node: both pointers are cleared, so that the tree sees the same answer as for a node the reader
// did not deliver.
void trans_get_l0(void *ctx, u32 **values, u32 **attrs, u32 l0_index, u32 size)
{
    struct btu_device *dev = (struct btu_device *)ctx;
    struct btu_trans_ctx *c = dev->trans;
    if (!c->map_read) {
        PXM_ERR(dev->ctrl, "No handler found");
        BTU_ASSERT(c->map_read);
    }
    c->map_read(c->map_read_ctx, values, attrs, l0_index, size);
    // Has to come before the log line, which reads the first two values.
    if (!*values)
        return;
    PXM_INFO(dev->ctrl, "loading map for %u %u %u %u", l0_index, (*values)[0], (*values)[1], *attrs ? (*attrs)[0] : 0);
    bool bad = false;
    for (u32 i = 0; i < QTREE_L0_KEYS; i++) {
        if ((*values)[i] > c->max_pbn) {
            PXM_ERR(dev->ctrl, "read some junk map pbn_index(%u) ndnum(%u) bad_pbn(0x%x)", i, l0_index, (*values)[i]);
            bad = true;
        }
    }
    if (bad) {
        *values = nullptr;
        *attrs = nullptr;
    }
}

static void tree_free(struct btu_device *dev)
{
    struct btu_trans_ctx *c = dev->trans;
    if (!c->tree)
        return;
    if (btu_trans_sparse(dev))
        qtree_sparse_deinit(trans_sparse(dev));
    else
        qtree_deinit(trans_dense(dev));
    c->tree = nullptr;
}

static int tree_init(struct btu_device *dev)
{
    struct btu_trans_ctx *c = dev->trans;
    const bool sparse = btu_trans_sparse(dev);
    const u64 n = sparse ? 0 : dev->dense_cap / dev->blk_size;
    const u64 m = sparse ? ~0ull : n - 1;
    // The keys behind the lbns belong to map nodes. With n = 1048576, m is 1048575 and g is
    // 1048574 >> 10 = 1023, so k = 1049599 and 1024 keys follow the lbns. With data attributes k =
    // 1050623, which makes 2048.
    const u64 g = sparse ? 0 : (n - 2) >> 10;
    c->dattr_type = (dev->feature_word & BTU_FEAT_DATTR16) ? 2 : (dev->feature_word & BTU_FEAT_DATTR8) ? 1 : 0;
    const u64 k = c->dattr_type ? m + 2 * g + 2 : m + g + 1;
    c->lbns = n;
    c->max_key = (u32)k;
    c->max_pbn = (u32)(dev->raw_cap / dev->blk_size - 1);
    int rc;
    if (sparse) {
        struct qtree_sparse *t = nullptr;
        rc = qtree_sparse_init(&t, m, c->max_pbn, 0, c->name);
        c->tree = t;
    } else {
        struct qtree *t = nullptr;
        rc = qtree_init(&t, (u32)k, c->max_pbn, 0, c->dattr_type != 0, (u32)n, trans_get_l0, dev);
        // Stored before rc is looked at, so that tree_free can take down whatever a failed init
        // left behind.
        c->tree = t;
    }
    if (rc) {
        PXM_ERR(dev->ctrl, "Unable to initialize the qtree %d", rc);
        return rc;
    }
    PXM_INFO(dev->ctrl, "lsize %llu map key start %llu end %u map node start %u total %u max l0 %u",
             (unsigned long long)((u64)dev->blk_size * (u32)k), (unsigned long long)n, (u32)k, (u32)(n >> 10),
             (u32)(((u32)k - (u32)m) >> 10), (u32)((u32)k >> 10));
    return 0;
}

static int dense_fill(struct btu_device *dev)
{
    int rc = qtree_alloc_all_nodes(trans_dense(dev));
    if (rc)
        return rc;
    rc = btu_paging_init(dev);
    if (rc)
        return rc;
    dev->map_nodes_read = 0;
    rc = btu_paging_read_map_nodes(dev);
    if (!rc)
        dev->map_nodes_read = 1;
    PXM_INFO(dev->ctrl, "paging: read map nodes done: ret=%d map_nodes_read=%d", rc, dev->map_nodes_read);
    /* An inconsistent dump and one that found no node to go into are not
     * trusted either: the rebuild makes the map from the reverse map. */
    if (rc && rc != -ENOENT && rc != -EIO && rc != -ENODATA && rc != -ENOMEM) {
        // The caller leaves by out_tree, which skips btu_paging_deinit, so paging is undone here.
        // The tolerated errors return 0 with map_nodes_read still 0.
        btu_paging_deinit(dev);
        return rc;
    }
    return 0;
}

int btu_trans_init(struct btu_device *dev)
{
    if (num_init_thrs < 1 || num_init_thrs > 8) {
        PXM_ERR(dev->ctrl, "Requested number of threads = %d, to create during init time falls out of range.",
                num_init_thrs);
        return -EINVAL;
    }
    const bool sparse = btu_trans_sparse(dev);
    int rc = 0;
    if (!sparse && (rc = alloc_map(dev, dev->lbn_bitmap, bitmap_bytes(dev))))
        return rc;
    void *p = kzalloc(sizeof(struct btu_trans_ctx), GFP_KERNEL);
    if (!p) {
        rc = -ENOMEM;
        goto out_bitmap;
    }
    dev->trans = new (p) btu_trans_ctx();
    if ((rc = pool_init(dev, dev->trans)))
        goto out_ctx;
    dev->trans->ns_mode = (struct ns_map_mode *)kzalloc(FMAP_NS_MODES * sizeof(struct ns_map_mode), GFP_KERNEL);
    if (!dev->trans->ns_mode) {
        rc = -ENOMEM;
        goto out_ctx;
    }
    // A namespace that is neither valid nor in deletion keeps the zeros from kzalloc. Without init
    // data all of them get mode 1.
    for (u32 ns = 0; ns < FMAP_NS_MODES; ns++) {
        struct ns_map_mode *m = &dev->trans->ns_mode[ns];
        if (!btu_ns_init_data_found(dev))
            *m = {1, 1, 1};
        else if (btu_ns_valid(dev, ns) && !btu_ns_sparse_enabled(dev, ns) && !btu_ns_in_delete(dev, ns))
            *m = {2, 2, 2};
        else if (btu_ns_valid(dev, ns) || btu_ns_in_delete(dev, ns))
            *m = {1, 1, 1};
    }
    dev->usb_max_seq_state.store(0);
    dev->usb_max_seq_hits.store(0);
    snprintf(dev->trans->name, sizeof(dev->trans->name), "ztc_fnd%s", dev->name);
    // tree_free ignores a null tree, so this label also fits an init that made none.
    if ((rc = tree_init(dev)))
        goto out_tree;
    if (!sparse && (rc = dense_fill(dev)))
        goto out_tree;
    if ((rc = btu_trans_proc_init(dev)))
        goto out_paging;
    return 0;

// The labels fall through in reverse order of setup; the tree goes before the context because its
// pointer is kept there.
out_paging:
    if (!sparse)
        btu_paging_deinit(dev);
out_tree:
    tree_free(dev);
out_ctx:
    ctx_free(dev);
out_bitmap:
    if (!sparse)
        free_map(dev->lbn_bitmap, bitmap_bytes(dev));
    return rc ? rc : -EINVAL;
}

void btu_trans_deinit(struct btu_device *dev)
{
    if (!dev->trans)
        return;
    const bool sparse = btu_trans_sparse(dev);
    // The register files go first: their handlers read the tree and the pool.
    btu_trans_proc_deinit(dev);
    if (!sparse)
        btu_paging_deinit(dev);
    tree_free(dev);
    ctx_free(dev);
    if (!sparse)
        free_map(dev->lbn_bitmap, bitmap_bytes(dev));
}
