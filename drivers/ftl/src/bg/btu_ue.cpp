/* Whether a read unit saw uncorrectable errors in more than one column. */
#include "ftl/src/core/btu_dev.h"
#include "ndm/ndm_api.h"
#include "diagnostic/pxmdebug.h"

#define BTU_DET_UE 6

int ue_is_multi_ue(struct btu_device *dev, struct iounit *iou)
{
    /* The eight status bytes describe one block's columns. */
    PXM_ASSERT((u32)iou->len <= dev->blk_size);
    u32 ues = 0;
    for (u32 b = 0; b < 8; b++)
        ues += ((iou->p0_det_status >> (8 * b)) & 0xFF) == BTU_DET_UE;
    return ues > 1;
}
