/*
 * Writes the mounted record again with a higher reloc_count and the device's current feature word,
 * both set before the seal because the crc covers them. Segment 0 then counts as erased, and its
 * header is written again only if write_super succeeded.
 */
#include "ftl/src/seg/btu_segh_io.h"
#include "ftl/src/super/btu_super.h"

int btu_super_rewrite(struct btu_device *dev)
{
    struct ftl_sb *sb = dev->sb;
    if (!sb)
        return -EINVAL;
    sb->reloc_count++;
    sb->feature_flag = dev->feature_word;
    btu_super_seal(sb);
    const u32 first = (u32)(dev->sb_first / dev->du_size), last = (u32)(dev->sb_last / dev->du_size);
    btu_du_notify(dev, BTU_DUM_SB, first, last, true);
    const int r = write_super(dev, sb, dev->sb_first, dev->sb_last);
    btu_du_notify_clear(dev, BTU_DUM_SB, first, last, true);
    /* Nothing was erased or written: segment 0 keeps its header. */
    if (r == -ENOSPC)
        return r;
    update_seg_erased(dev, &dev->segh.segs[0], SEG_TYPE_RESERVED);
    if (r)
        return r;
    return btu_seg_write(dev, &dev->segh.segs[0], SEGH_W_QUEUE);
}
