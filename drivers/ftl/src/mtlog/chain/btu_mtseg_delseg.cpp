/* The segment-deletion record: a reused segment's first block goes into the
 * log, so a replay drops what older entries mapped into it. */
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/rmap/qtree_flash.h"

int btu_write_del_seg_log(struct btu_device *dev, u32 seg_first_pbn, u32 uncredited)
{
    /* Before the log's start-up nothing older can be replayed over it. */
    if (!mt_ctx(dev))
        return 0;
    if (!uncredited) {
        const int rc = btu_mtlog_reserve_entries(dev, 1, MT_KIND_DELETE);
        if (rc)
            return rc;
    }
    u32 first = 0;
    get_map_buffer(dev, &first, 1);
    struct mt_map_buf_entry *m = get_map_buf_from_index(dev, first);
    m->lbn = (u64)MT_LBN_SEG_DELETE;
    m->pbn = seg_first_pbn;
    m->ns = 0;
    m->mattr = MTLOG_ATTR_SPECIAL;
    *get_old_parr_buf_from_index(dev, first) = 0;
    *get_caller_buf_from_index(dev, first) = MT_KIND_DELETE;
    get_cb_buf_from_index(dev, first)->uncredited = uncredited ? 1 : 0;
    put_map_buffer(dev);
    return 0;
}
