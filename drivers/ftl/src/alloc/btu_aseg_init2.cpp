/* The active-segment layer of the full start-up and its shutdown. */
#include <cstring>
#include <new>

#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/pool/btu_fseg.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/mem.h"

int show_active(struct seq_file *s, struct vreg *r, s64 *pos);
int show_psel_stats(struct seq_file *s, struct vreg *r, s64 *pos);

static void free_all(struct btu_device *dev)
{
    struct btu_aseg *a = dev->aseg;
    for (auto &sl : a->slots)
        kfree(sl);
    kfree(a->du_lock);
    delete a;
    dev->aseg = nullptr;
}

int btu_aseg_init2(struct btu_device *dev, const struct ndm_zone_params *zp)
{
    PXM_IMP(dev->ctrl, "Initializing the ACTIVE segments\n");
    const u32 n = zp->num_dus < BTU_MAX_POOLS ? zp->num_dus : BTU_MAX_POOLS;
    struct btu_aseg *a = new (std::nothrow) btu_aseg();
    if (!a)
        return -ENOMEM;
    dev->aseg = a;
    a->nslots = n;
    /* The header writer, the superblock rewrite and the erase thread read
     * these as the work groups too. */
    for (u32 d = 0; d < n; d++) {
        dev->wg_mask[d][0] = dev->wg_mask[d][1] = 0;
        for (u32 u = 0; u < n; u++)
            if (zp->du[u].user_wrg_idx == zp->du[d].user_wrg_idx)
                btu_m128_set(dev->wg_mask[d], u);
        a->du_lru[d] = d;
        a->st[d].atype = 0;
        a->st[d].wtype = 1;
    }
    for (u32 s = 0; s < dev->total_segs; s++) {
        struct btu_segh *g = &dev->segh.segs[s];
        const u32 t = g->sf_seg_type;
        if ((t & SEG_TYPE_ACTIVE) && ((t & ~SEG_TYPE_UE) == SEG_TYPE_ACTIVE || (t & SEG_TYPE_USB))) {
            PXM_IMP(dev->ctrl, "Found segment %u type %x active marking passive\n", g->sf_no, t);
            btu_clear_active_set_passive(dev, g);
        }
    }
    a->alloc_gen = 1;
    int rc = 0;
    for (auto &sl : a->slots) {
        sl = (struct btu_aseg_slot *)kzalloc(sizeof(*sl) * (n ? n : 1), GFP_KERNEL);
        rc = sl ? rc : -ENOMEM;
    }
    a->du_lock = (struct du_lock_rec *)kzalloc(sizeof(*a->du_lock) * (n ? n : 1), GFP_KERNEL);
    if (!a->du_lock || rc) {
        free_all(dev);
        return -ENOMEM;
    }
    for (u32 d = 0; d < n; d++)
        spin_lock_init(&a->du_lock[d].lock);
    rc = init_reg_single2(0, &a->reg_active, "active", 0, VREG_READABLE | VREG_MULTIPART, dev->ctrl, dev);
    if (rc) {
        free_all(dev);
        return rc;
    }
    a->reg_active.item_count = n;
    a->reg_active.seq_show = show_active;
    rc = init_reg_single2(0, &a->reg_psel, "psel_stats", 0, VREG_READABLE | VREG_MULTIPART, dev->ctrl, dev);
    if (rc) {
        cleanup_some_registers2(&a->reg_active, 1);
        free_all(dev);
        return rc;
    }
    a->reg_psel.item_count = n;
    a->reg_psel.seq_show = show_psel_stats;
    return 0;
}

void btu_aseg_deinit2(struct btu_device *dev)
{
    struct btu_aseg *a = dev->aseg;
    if (!a)
        return;
    cleanup_some_registers2(&a->reg_psel, 1);
    cleanup_some_registers2(&a->reg_active, 1);
    kfree(a->du_lock);
    a->du_lock = nullptr;
    for (u32 k = 0; k < ASEG_KINDS; k++) {
        spin_lock(&dev->aseg_lock);
        for (u32 d = 0; d < a->nslots; d++)
            if (btu_m128_test(dev->du_mask[BTU_DUM_INUSE], d))
                PXM_ERR(dev->ctrl, "Error: Slot %d still in use\n", d);
        spin_unlock(&dev->aseg_lock);
        kfree(a->slots[k]);
        a->slots[k] = nullptr;
    }
    free_all(dev);
}
