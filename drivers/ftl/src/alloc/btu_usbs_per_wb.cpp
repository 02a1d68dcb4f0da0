/* How many sectors, each with its out-of-band record, one write buffer
 * of a sector segment carries. */
#include "ftl/src/core/btu_dev.h"

u32 qftl_btu_usbs_per_wb(struct btu_device *dev)
{
    if (!dev->sec_size)
        return 0;
    u32 per = dev->sec_size + ((dev->feature_word & BTU_FEAT_SPARSE) ? 128 : 64);
    /* The reserved read blocks at the WB's end hold no sector and no record. */
    u32 n = (dev->wb_size - dev->ecc_rbs * dev->rb_size - dev->meta_size) / per;
    u32 spr = dev->rb_size / dev->sec_size;
    if (spr)
        n -= n % spr;
    return dev->raid5 ? n / 2 : n;
}
