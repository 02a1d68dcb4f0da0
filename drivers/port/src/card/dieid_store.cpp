/* A card's die ids: their record in NOR and their display. */
#include "port/src/regs/nand_regs.h"

#include <algorithm>

#include "port/src/card/cardinfo.h"
#include "port/src/bringup/sram.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/seq.h"
#include "port/enor/enor.h"

// Writes a card's die ids to their NOR partition and prints them one DB at a time.
// erase_write_dieid gathers the controllers' tables in one zeroed buffer, 512 bytes per slice, and
// replaces the whole record with it. display_dieid_info prints from the card-wide copy and returns
// the number of DBs for any db, so its caller can learn where to stop.
#define DIEID_BYTES_V2 (32 * 1024)

int erase_write_dieid(struct nand_st *st)
{
    u32 len = st->is_v2 ? DIEID_BYTES_V2 : (u32)st->slices * 512;
    u8 *buf = (u8 *)kzalloc(len, GFP_KERNEL);

    if (!buf)
        return -ENOMEM;
    /* Controller i's table follows the ones before it, as bring-up reads
     * them back. */
    for (int i = 0; i < st->num_fc; i++) {
        struct nand_fc *fc = &st->fc[i];
        // With six slices per controller, controller 1 starts at byte 3072.
        u64 at = (u64)i * fc->slices * 512, n = (u64)fc->slices * 512;
        // A table that would run past the buffer is left out whole, and its place stays zero.
        if (at + n <= len)
            memcpy(buf + at, fc->dieid_current, n);
    }
    // NOR programming can only clear bits, so the erase must come first; if it fails, nothing is
    // written.
    int rc = enor_erase(st->nor_dieid, 0, len);
    if (rc) {
        PXM_ERR(st->dbg, "Configure: DIEID partition erase failed. rc=%d\n", rc);
        kfree(buf);
        return rc;
    }
    rc = enor_write(st->nor_dieid, buf, 0, len);
    if (rc)
        PXM_ERR(st->dbg, "Configure: DIEID partition write failed. rc=%d\n", rc);
    kfree(buf);
    return rc;
}

int display_dieid_info(u32 db, struct seq_file *s, struct nand_fc *fc, struct nand_st *st)
{
    const struct cardinfo *part = fc->part_row;
    u32 per_db = part ? part->slices_per_db : 0;
    u32 dbs = per_db ? st->slices / per_db : 0;

    // Also covers a missing part row: dbs is then 0, and part is not dereferenced below.
    if (db >= dbs)
        return (int)dbs;
    /* The store keeps 32 bytes per place; a longer ID would not fit. */
    u32 groups = std::min<u32>(part->dieid_len, NAND_DIEID_BYTES) / 8;
    u32 channels = std::min<u32>(fc->channels, NAND_MAX_CHANNELS);

    seq_printf(s, "Dieids of DB%d = ", (int)db);
    for (u32 j = 0; j < per_db; j++) {
        u32 slice = db * per_db + j;
        if (slice >= NAND_MAX_SLICES)
            break;
        for (u32 ch = 0; ch < channels; ch++) {
            for (u32 sc = 0; sc < NAND_MAX_SUBCHANNELS; sc++) {
                const u8 *id = st->dieid_current + slice * NAND_DIEID_PER_SLICE +
                               (ch * NAND_MAX_SUBCHANNELS + sc) * NAND_DIEID_BYTES;
                for (u32 g = 0; g < groups; g++) {
                    u64 v = 0;
                    // The first byte ends up highest, so the digits print in stored order: 2C 68
                    // starts as 2c68.
                    for (u32 b = 0; b < 8; b++)
                        v = v << 8 | id[g * 8 + b];
                    seq_printf(s, "%016llx", (unsigned long long)v);
                }
                seq_puts(s, "   ");
            }
        }
    }
    seq_puts(s, "\n");
    return (int)dbs;
}
