/* The second generation's choice of IMEM images for a controller. */
#include "port/src/regs/imem.h"

#include "port/src/card/cardinfo.h"
#include "port/src/card/card_types.h"

int imem_set_indices(struct nand_fc *fc, u32 *idx, int init)
{
    u32 e = fc->ecc_row->level;
    for (int k = 0; k < 4; ++k) {
        idx[k] = fc->part_row->imem_idx[e][k];
        if (idx[k] == CARDINFO_NO_IMEM)
            return -EINVAL;
    }
    if (init && enable_randomiser && is_v2_mlc_scram_disable_dbid(fc->part_row->dbid)) {
        idx[IMEM_IDX_INIT] = 38;
        idx[IMEM_IDX_INIT_REMAP] = 39;
    }
    return 0;
}
