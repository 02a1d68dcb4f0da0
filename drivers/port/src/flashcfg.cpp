/* Flash configuration computed from a controller's part and ECC level. */
#include "flashcfg.h"

#include "card_types.h"
#include "diagnostic/pxmdebug.h"

int get_default_decc_flag(struct nand_st *st, u8 *out)
{
    switch (st->device) {
    case 0x31:
    case 0x43:
        *out = 0;
        return 0;
    case 0x41:
        *out = 1;
        return 0;
    case 0x40:
    case 0x42:
        *out = (u8)bch_24;
        return 0;
    }
    PXM_ERR(st->dbg, "Invalid PCI device %d\n", st->device);
    return -22;
}
