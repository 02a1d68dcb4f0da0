/* "layout": the replacement tables as the write path uses them. */
#include "ftl/src/alloc/btu_layout.h"
#include "kplat/seq.h"

// Prints the replacement tables in two calls chosen by *pos: 0 gives the heading and the non-RAID
// table, 1 the RAID table, and higher positions nothing. At most 32 blocks are listed per bad
// column.
int layout_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct btu_device *dev = (struct btu_device *)r->priv;
    const u32 row = (u32)*pos, col = 2 * dev->slice_row_size, p = dev->d.fb_per_wb < 32 ? dev->d.fb_per_wb : 32;
    if (row > 1)
        return 0;
    if (!row) {
        seq_printf(s, "usable fb in BBR WB : %u\n", dev->d.bbr_fb_per_wb);
        seq_puts(s, "RAID\tBADCOL\tPBN\tOFF : len\n");
    }
    const bbl_table &t = row ? bbl_raid : bbl_non_raid;
    const u32 entries = row ? 4 : 2;
    for (u32 mc = 0; mc < 4; mc++) {
        for (u32 i = 0; i < p; i++) {
            seq_printf(s, "%d\t%d\t%d\t", row, mc, i);
            // Table entries count columns: with col 512, a 3 prints as 1536 bytes.
            for (u32 k = 0; k < entries; k++)
                seq_printf(s, "%d : %d\t", t[mc][i][k][0] * col, t[mc][i][k][1] * col);
            seq_puts(s, "\n");
        }
        seq_puts(s, "\n");
    }
    return 0;
}
