/* The layout table and the lookup of an erase block's layout. */
#include "ftl/src/alloc/btu_layout.h"

#include "ftl/src/seg/btu_segh.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/mem.h"
#include "ndm/ndm_bb.h"

int layout_show(struct seq_file *s, struct vreg *r, s64 *pos);

static int layout_write(struct vreg *r, u64 val, const char *buf, size_t len)
{
    (void)r;
    (void)val;
    (void)buf;
    return (int)len;
}

static void no_ops(struct btu_layout_object *o, u32 type, u32 flag)
{
    o->type = type;
    o->flag = flag;
}

bool btu_layout_bbr_supported(const struct btu_device *dev) { return dev->slices == 8 && dev->slice_row_size == 512; }

int btu_layout_init(struct btu_device *dev)
{
    struct btu_layout_table *t = (struct btu_layout_table *)kzalloc(sizeof(*t), GFP_KERNEL);
    if (!t)
        return -ENOMEM;
    dev->layout = t;
    no_ops(&t->obj[BTU_LAYOUT_NONE], BTU_LAYOUT_NONE, 1);
    btu_layout_fill_default(&t->obj[BTU_LAYOUT_DEFAULT], dev->feature_word & BTU_FEAT_RAID55_DW);
    btu_layout_fill_bb(&t->obj[BTU_LAYOUT_BBR], btu_layout_bbr_supported(dev));
    no_ops(&t->obj[BTU_LAYOUT_UNUSABLE], BTU_LAYOUT_UNUSABLE, 0xFFFFFFFFu);
    int rc = init_reg_single2(0, &t->reg, "layout", 0, VREG_READABLE | VREG_WRITABLE | VREG_MULTIPART, dev->ctrl, dev);
    if (rc)
        return rc;
    t->reg.item_count = 2;
    t->reg.seq_show = layout_show;
    t->reg.write = layout_write;
    return 0;
}

void btu_layout_deinit(struct btu_device *dev)
{
    if (!dev->layout)
        return;
    cleanup_some_registers2(&dev->layout->reg, 1);
    kfree(dev->layout);
    dev->layout = nullptr;
}

struct btu_layout_object *btu_layout_get_object_from_type(struct btu_device *dev, u32 type)
{
    PXM_ASSERT(type < BTU_LAYOUT_TYPES);
    return &dev->layout->obj[type];
}

u32 btu_segh_get_layout(struct btu_device *dev, u32 pbn)
{
    struct btu_segh *seg = &dev->segh.segs[pbn / dev->d.blks_per_seg];
    const u32 e = (pbn / dev->d.blks_per_eb) % dev->d.ebs_per_seg;
    if (!(seg->sf_seg_type & 0x10003u) || e >= dev->d.ebs_per_seg)
        PXM_ERR(dev->ctrl, "Something invalid seg_no=%d seg_type=0x%x eb_index=%d\n", seg->sf_no, seg->sf_seg_type,
                e);
    u32 nib = 0;
    if (e < 32) {
        spin_lock(&seg->lock);
        const u32 w[4] = {seg->uf_data0, seg->uf_data1, seg->uf_data2, seg->uf_data3};
        spin_unlock(&seg->lock);
        const u8 byte = (u8)(w[e / 8] >> (8 * ((e / 2) % 4)));
        nib = (e & 1) ? byte & 0xF : byte >> 4;
    }
    /* An alternate segment keeps its locations in these words: anything
     * beyond the layouts is no layout and goes to the bad-block manager. */
    if (nib > BTU_LAYOUT_UNUSABLE)
        nib = 0;
    if (nib && dev->slices == 8)
        return nib;
    struct ndm_bb_result res = {};
    const int rc = ndm_block_is_bad(dev->zone, (s64)((u64)e * dev->eb_size + (u64)seg->sf_no * dev->seg_size),
                                    dev->eb_size, &res);
    PXM_ASSERT(rc >= 0);
    return rc ? BTU_LAYOUT_UNUSABLE : BTU_LAYOUT_DEFAULT;
}

struct btu_layout_object *btu_layout_get_object(struct btu_device *dev, u32 pbn)
{
    return btu_layout_get_object_from_type(dev, btu_segh_get_layout(dev, pbn));
}
