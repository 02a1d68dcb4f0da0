/* The replayed records brought into the forward map at mount until the
 * rebuild from the reverse map takes this over: the newest pbn of each lbn
 * wins by log order, nothing is counted. */
#define BTU_SRC "drivers/ftl/btu_mtseg"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mtlog/replay/mt_replay.h"

u32 btu_mtlog_apply_least(struct btu_device *dev, const struct mt_map_buf_entry *recs, u32 count)
{
    const bool sparse = btu_trans_sparse(dev);
    const u64 lblks = dev->blk_size ? dev->lsize / dev->blk_size : 0;
    u32 n = 0;
    for (u32 i = 0; i < count; i++) {
        const struct mt_map_buf_entry *r = &recs[i];
        /* Special records (negative lbns) and voided slots change no map. */
        if ((s64)r->lbn < 0 || r->pbn == MT_PBN_VOID)
            continue;
        /* Only damage the CRCs missed could name an lbn past the dense map. */
        if (!sparse && r->lbn >= lblks)
            continue;
        const u32 target = r->pbn == MT_PBN_DELETE ? 0 : r->pbn;
        btu_trans_lock_lbn(dev, r->ns, r->lbn, nullptr);
        const int rc = btu_trans_write_map_pbn(dev, r->ns, r->lbn, target, 0, r->cls, r->dattr, 1);
        btu_trans_unlock_lbn(dev, r->ns, r->lbn, nullptr);
        if (rc)
            break;                          /* the map went read-only; the rest cannot land */
        n++;
    }
    return n;
}
