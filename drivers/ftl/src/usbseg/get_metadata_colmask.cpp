/* The column pair that holds a slot's two copies: A in the even column, B
 * in the odd one. */
#include "ftl/src/usbseg/btu_usbseg.h"

static u16 pair_of(u32 c) { return (u16)((1u << (c & ~1u)) | (1u << (c | 1u))); }

void get_metadata_colmask(const struct usb_geom *g, u32 i, u16 *mask, u16 *mirror_mask)
{
    const u32 s = g->secs_per_row, c = i % s;
    *mask = pair_of(c);
    *mirror_mask = g->mirrored ? pair_of((c + s / 2) % s) : 0;
}
