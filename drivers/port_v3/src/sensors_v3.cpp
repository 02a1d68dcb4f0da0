/* Board sensors and card-type decisions of a third-generation controller. */
#include "sensors_v3.h"

#include "geometry_v3.h"
#include "port/src/cardinfo.h"

void imem_set_indices(struct nand_fc *fc, u32 idx[4], int second)
{
    const struct cardinfo *part = fc->part_row;
    u32 dbid = part->dbid;

    for (int k = 0; k < 4; k++)
        idx[k] = part->imem_default[k];
    if (!is_v2_dbid(dbid))
        return;
    if (is_v2web_dbid(dbid)) {
        if (!bch_24)
            idx[0] = 44;
        return;
    }
    if (part->cfg_flags & CARDINFO_F_IMEM_ALT) {
        if (second)
            idx[2] = 62, idx[3] = 63;
        else
            idx[0] = 60, idx[1] = 61;
    }
    if (dbid == 0x01000000 || dbid == 0x02000000) {
        if (second) {
            if (!bch_24)
                idx[2] = 30, idx[3] = 31;
            if (enable_randomiser)
                idx[2] = 38, idx[3] = 39;
        } else if (!bch_24) {
            idx[0] = 28, idx[1] = 29;
        }
    }
}
