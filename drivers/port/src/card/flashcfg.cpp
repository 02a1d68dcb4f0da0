/* Flash configuration computed from a controller's part and ECC level. */
#include "port/src/card/flashcfg.h"

#include "port/src/card/card_types.h"
#include "port/src/card/cardinfo.h"
#include "port/src/regs/chipregs.h"
#include "diagnostic/pxmdebug.h"
#include "port/src/card/geometry.h"
#include "kplat/sched.h"
#include "port/src/regs/nand_regs.h"


// Computes configuration values from the PCI device, the part row and the selected ECC row. The
// ECC helpers read fc->ecc_row without a check, so a level must be selected before they are
// called, and init_compute_ecc_rows needs the part row as well.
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

u32 init_compute_flash_config(struct nand_fc *fc, u32 page_size, u64 chan_gbits, u32 cfg_count, u32 parity,
                              u32 rps)
{
    // Page sizes 4096, 8192 and 16384 give 21, 22 and 23 trailing zeros, so the field becomes 1, 2
    // and 3.
    u32 w = ctz32((page_size / 2) * 1024) & 3;
    switch (chan_gbits) {
    case 128:
        w |= 0x14;
        break;
    case 256:
        w |= 0x18;
        break;
    case 1024:
        w |= 0x10;
        break;
    default:
        w |= 0x1C;
        break;
    }
    w |= (ctz32(cfg_count) & 3) << 5;
    if (fc->card->is_v2) {
        w |= (parity & 0x3F) << 7;
        if (fc->part_row && fc->part_row->dbid == 0x07000000)
            w |= 1u << 25;
    } else {
        w |= (parity & 0x1F) << 7;
        // An rps of 1024 gives 1, or 0x1000 in the word; an rps of 0 wraps and fills the field
        // with 0x1F.
        w |= ((rps / 512 - 1) & 0x1F) << 12;
    }
    return w;
}

void init_compute_ecc_rows(struct nand_fc *fc)
{
    u32 page = fc->part_row->page_size;
    // Pages under 8 KB count as one 8 KB unit.
    u32 k = page / 8192;
    if (!k)
        k = 1;
    /* The controller holds the count in a byte; keep its wrap-around. */
    fc->ecc_rows = (u8)((u8)(page / 512) - (u8)(k * fc->ecc_row->extra_rows_per_8k));
}

u32 init_compute_ecc_bits(struct nand_fc *fc)
{
    return fc->ecc_row->parity_bytes;
}

u32 init_get_bch_threshold(struct nand_fc *fc)
{
    return fc->ecc_row->bch_threshold;
}


