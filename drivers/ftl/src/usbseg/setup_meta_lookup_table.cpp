/* Where each sector's record slot lies in a write buffer: in the column of
 * the sector's data, rows filled column by column. The sector writer reads
 * the same table. */
#include "ftl/src/usbseg/btu_usbseg.h"

void setup_meta_lookup_table(struct btu_device *dev, const struct usb_geom *g, u32 *table)
{
    const u32 S = dev->sec_size, s = g->secs_per_row, M = g->slot_size, w = S / M;
    for (u32 i = 0; i < g->usbs; i++) {
        const u32 q = i / s, r = i % s;
        table[i] = g->meta_start + r * S + (q % w) * M + (q / w) * g->row_size;
        if (!g->mirrored)
            continue;
        /* The mirror slots fill the area from its last row backwards. */
        const u32 q2 = g->payload / g->row_size - 1 - g->meta_rows - q;
        table[g->usbs + i] = g->meta_start + ((r + s / 2) % s) * S + (q2 % w) * M + (q2 / w) * g->row_size;
    }
}
