/* The word-line template of log segments: template entries, each 16-byte
 * piece twice as the stripes hold them, over whole read blocks. */
#include "ftl/src/mtlog/stripe/mt_stripe.h"

#include <algorithm>
#include <cstring>

#include "ftl/src/core/btu_dev.h"

void wl_ctx_fill_template_mtlog(struct btu_device *dev, void *buf, u32 len)
{
    struct btu_mtlog_ctx *mc = dev->mtlog;
    u8 *b = (u8 *)buf;
    memset(b, 0, len);
    const u32 es = mc->entry_size, unit2 = mt_piece(mc);
    PXM_ASSERT(unit2 % (2 * es) == 0);
    PXM_ASSERT(len % mc->rb_size == 0);
    u8 e[64] = {};
    mt_template_entry(mc, e);
    mt_scramble(mc, b, 0, e, es);
    for (u32 o = 2 * es; o < unit2; o += 2 * es)
        memcpy(b + o, b, 2 * es);
    for (u32 o = unit2; o < len; o += unit2)
        memcpy(b + o, b, std::min<u32>(unit2, len - o));
}
