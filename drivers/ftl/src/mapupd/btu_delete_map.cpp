/* Unmapping: one lbn on condition (GC dropping an over-capacity namespace),
 * and ranges, every lbn of which is logged, mapped or not, so that the
 * replay unmaps what a crash may have left mapped on flash. */
#include "diagnostic/pxmdebug.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/mapupd_int.h"

int qftl_btu_delete_one_lbn(struct btu_device *dev, u32 ns, u64 lbn, u32 expected_pbn, u32 expected_seq)
{
    PXM_ASSERT(!btu_mtlog_reserve_entries(dev, 1, MT_KIND_DELETE));
    u32 idx = 0;
    get_map_buffer(dev, &idx, 1);
    btu_trans_lock_lbn(dev, ns, lbn, nullptr);
    u32 p = 0, s = 0;
    btu_trans_read_map_pbn(dev, ns, lbn, &p, &s, nullptr, nullptr, nullptr, nullptr, 0, QTREE_LOOKUP_LOCKED);
    int deleted = 0;
    if (p == expected_pbn && s == expected_seq &&
        !btu_trans_write_map_pbn(dev, ns, lbn, 0, FMAP_UPD_ACCOUNT, 0, 0, 1)) {
        mapupd_fill(dev, idx, ns, lbn, 1, 0, MTLOG_ATTR_SPECIAL, expected_pbn, MT_KIND_DELETE);
        deleted = 1;
    } else {
        mapupd_void(dev, idx, MT_KIND_DELETE);
    }
    btu_trans_unlock_lbn(dev, ns, lbn, nullptr);
    put_map_buffer(dev);
    return deleted;
}

int btu_delete_map_range(struct btu_device *dev, u32 ns, u64 first_lbn, u32 count, qftl_map_done_fn done_cb,
                         void *done_arg)
{
    if (!count) {
        /* Nothing to log: no slot is taken and nobody waits for one. */
        if (done_cb)
            done_cb(done_arg, 0, 0, mt_ctx(dev)->desc);
        return 0;
    }
    u32 first = 0;
    get_map_buffer(dev, &first, count);
    int failed = 0;
    for (u32 i = 0; i < count; i++) {
        const u64 lbn = first_lbn + i;
        btu_trans_lock_lbn(dev, ns, lbn, nullptr);
        u32 p = 0;
        btu_trans_read_map_pbn(dev, ns, lbn, &p, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                               QTREE_LOOKUP_LOCKED);
        const int rc = btu_trans_write_map_pbn(dev, ns, lbn, 0, FMAP_UPD_ACCOUNT, 0, 0, 1);
        if (rc) {
            /* The map kept the entry (and went read-only): logging its
             * deletion would unmap it at the next mount behind the host. */
            mapupd_void(dev, first + i, MT_KIND_DELETE);
            if (!failed)
                failed = rc;
        } else {
            mapupd_fill(dev, first + i, ns, lbn, 1, 0, MTLOG_ATTR_SPECIAL, p == FMAP_UNLOADABLE ? 0 : p,
                        MT_KIND_DELETE);
        }
        btu_trans_unlock_lbn(dev, ns, lbn, nullptr);
    }
    if (done_cb)
        mapupd_done(dev, first + count - 1, done_cb, done_arg, failed);
    put_map_buffer(dev);
    return 0;
}

int qftl_btu_delete_map(struct btu_device *dev, u32 ns, u64 first_lbn, u32 count, qftl_map_done_fn done_cb,
                        void *done_arg)
{
    if (qftl_is_ro(dev))
        return -EROFS;
    if (count)
        PXM_ASSERT(!btu_mtlog_reserve_entries(dev, count, MT_KIND_DELETE));
    return btu_delete_map_range(dev, ns, first_lbn, count, done_cb, done_arg);
}

static void delete_map_done(void *arg, int status, u32, struct mt_update_map_desc *)
{
    mapupd_waiter_done((struct mapupd_waiter *)arg, status);
}

int qftl_btu_delete_map_sync(struct btu_device *dev, u32 ns, u64 first_lbn, u32 count)
{
    struct mapupd_waiter w = {1, 0};
    const int rc = qftl_btu_delete_map(dev, ns, first_lbn, count, delete_map_done, &w);
    return rc ? rc : mapupd_waiter_wait(&w);
}
