/* The filler of sector segments' word lines: template records in every
 * slot, so that the scan knows the rest of the erase block holds no data. */
#define BTU_SRC "drivers/ftl/btu_usbseg"
#include <cstring>

#include "ftl/src/core/btu_assert.h"
#include "ftl/src/usbseg/btu_usbseg.h"

void wl_ctx_fill_template_usb(struct btu_device *dev, u8 *buf, u32 len, u32 whole)
{
    struct usb_geom g;
    usb_geom_of(dev, &g);
    u8 rec[64];
    u8 slot[128];
    usb_make_template(dev, rec);
    usb_interleave(rec, g.rec_size, slot);
    /* One unit is a column's share of a row. */
    const u32 unit = g.row_size / (g.cols / 2);
    BTU_ASSERT(unit % g.slot_size == 0 && len % g.row_size == 0);
    u32 from = 0;
    if (whole) {
        memset(buf, 0, len);
    } else {
        BTU_ASSERT(len == g.payload && len >= g.meta_start);
        from = g.meta_start;
    }
    for (u32 o = from; o + g.slot_size <= len; o += g.slot_size)
        memcpy(buf + o, slot, g.slot_size);
}
