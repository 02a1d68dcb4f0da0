/* The conditional update GC and relocation make once their copy is written:
 * the copy replaces the entry only when the entry is still what the caller
 * read, else the copy's block goes back and the slot stays void. */
#include "diagnostic/pxmdebug.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/mapupd_int.h"

int qftl_btu_update_map(struct btu_device *dev, const struct qftl_map_rec *rec, u32 old_pbn, u32 old_ec, u32 old_seq,
                        u32 *voided, u32 kind)
{
    PXM_DBG(dev->ctrl, "%s: Entering Update Map\n", __func__);
    u32 idx = 0;
    get_map_buffer(dev, &idx, 1);
    btu_trans_lock_lbn(dev, rec->ns, rec->lbn, nullptr);
    u32 p = 0, s = 0, l4 = 0;
    btu_trans_read_map_pbn(dev, rec->ns, rec->lbn, &p, &s, nullptr, &l4, nullptr, nullptr, 0, QTREE_LOOKUP_LOCKED);
    const u32 e = p && p != FMAP_UNLOADABLE ? qftl_btu_get_ec(dev, p) : 0;
    *get_caller_buf_from_index(dev, idx) = kind;
    int rc = 0;
    if (p == old_pbn && e == old_ec && s == old_seq && !*voided) {
        rc = btu_trans_write_map_pbn(dev, rec->ns, rec->lbn, rec->pbn, FMAP_UPD_ACCOUNT, 0, rec->dattr, 1);
        if (!rc) {
            mapupd_fill(dev, idx, rec->ns, rec->lbn, rec->pbn, rec->dattr, rec->mattr, l4 ? l4 : p, kind);
            btu_trans_unlock_lbn(dev, rec->ns, rec->lbn, nullptr);
            put_map_buffer(dev);
            return 0;
        }
        /* The map refused the change (and went read-only): nothing to log,
         * and the copy's block holds nothing the map points to. */
    }
    btu_trans_unlock_lbn(dev, rec->ns, rec->lbn, nullptr);
    *voided = 1;
    qftl_btu_put_blocks(dev, 1, rec->pbn);
    mapupd_void(dev, idx, kind);
    put_map_buffer(dev);
    return rc;
}
