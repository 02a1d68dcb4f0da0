/* Accessors of the controller record both generations' ports carry. */
#include "port/src/regs/nand_regs.h"

u8 nemi_nand_get_lba_bits(struct nand_fc *fc, u32 slice, u32 channel)
{
    return fc->slice_info[slice].lba_bits[channel];
}
