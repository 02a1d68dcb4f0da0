/* The word-line templates of data and GC write blocks: a pattern a read of
 * an unfinished word line shows instead of user data, one per kind so that a
 * dump tells them apart. */
#include <cstring>

#include "ftl/src/core/btu_dev.h"
#include "ftl/src/mapupd/btu_mapupd.h"

#define BTU_SRC "drivers/ftl/btu_mapupd_tmpl"
#include "ftl/src/core/btu_assert.h"

#define WL_TMPL_DATA 0x00ECAC4Eu
#define WL_TMPL_GC 0x6CECAC4Eu

static void fill_pattern(struct btu_device *dev, void *buf, u32 len, u32 pattern)
{
    const u32 half = (dev->slices >> 1) & 0xFF;
    const u32 unit = half ? dev->rb_size / half : 0;
    BTU_ASSERT(unit && unit % 4 == 0 && len % dev->rb_size == 0);
    memset(buf, 0, len);
    u8 *b = (u8 *)buf;
    const u8 le[4] = {(u8)pattern, (u8)(pattern >> 8), (u8)(pattern >> 16), (u8)(pattern >> 24)};
    for (u32 i = 0; i < unit; i += 4)
        memcpy(b + i, le, 4);
    for (u32 off = unit; off + unit <= len; off += unit)
        memcpy(b + off, b, unit);
}

void wl_ctx_fill_template_data(struct btu_device *dev, void *buf, u32 len, u32) { fill_pattern(dev, buf, len, WL_TMPL_DATA); }
void wl_ctx_fill_template_gc(struct btu_device *dev, void *buf, u32 len, u32) { fill_pattern(dev, buf, len, WL_TMPL_GC); }
