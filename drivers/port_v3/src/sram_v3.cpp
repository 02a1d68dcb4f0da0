/* The SRAM size of a third-generation controller. */
#include "port_v3/src/sram_v3.h"

u32 sram_size(struct nand_fc *fc)
{
    if (!fc->card->card_type)
        return SRAM3_UNITS_PLAIN;
    return fc->channels & 3 ? SRAM3_UNITS_ODD : SRAM3_UNITS_EVEN;
}
