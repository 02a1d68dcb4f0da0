/* Zeros from the write offset to the end of the current stripe, so that
 * the stripe can be committed whole. */
#include "ftl/src/mtlog/stripe/mt_stripe.h"

#include <algorithm>
#include <cstdio>

#include "ftl/src/core/btu_dev.h"
#include "ndm/submit.h"

// Works out how much of the current stripe is still unwritten and submits that much synchronously
// from the one fill buffer, a data unit per row piece; a stripe whose last row is already passed
// returns 0 without a write.
int mt_flush_current_stripe(struct btu_device *dev)
{
    struct btu_mtlog_ctx *mc = dev->mtlog;
    const s32 j = mc->cur_stripe;
    struct mt_metastripe *s = &mc->stripe[j];
    u64 off = mc->mt_rw_offset;
    const u64 used_rows = (off - s->start) / mc->rb_size;
    if (used_rows >= mc->rows)
        return 0;
    PXM_ASSERT((u32)((off % mc->rb_size) / mt_piece(mc)) == (u32)j);
    // With a 16384-byte stripe of 4096-byte pieces, an offset 1024 bytes into row 1 leaves 16384 -
    // 4096 - 1024 = 11264 bytes, sent as 3072, 4096 and 4096.
    const u64 fill = (u64)mc->stripe_bytes - (u64)mt_piece(mc) * used_rows - off % mt_piece(mc);
    if (!fill)
        return 0;
    struct nio *io = s->req;
    u64 left = fill;
    while (left) {
        io->end_io = nullptr;
        io->end_io_data = 0;
        io->status = 0;
        u32 n = 0, bytes = 0;
        while (left && n < mc->rows) {
            const u32 len = (u32)std::min<u64>(left, mt_piece(mc) - off % mt_piece(mc));
            mt_data_unit(io, n++, off, len, mc->fill_buf);
            off += len + (u64)(mc->ncols - 2) * mc->unit;
            left -= len;
            bytes += len;
        }
        io->cnt = (s32)n;
        io->bytes = bytes;
        int rc = ndm_submit_io(io, 1);
        if (rc)
            return rc;
    }
    // Moved only after the last submit succeeded; an error return leaves it unchanged.
    mc->mt_rw_offset = off;
    return 0;
}
