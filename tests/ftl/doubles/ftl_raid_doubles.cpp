/*
 * Replaces the parity, attribute and check routines with ones that log their arguments in
 * raid_dbl.calls and produce fixed, recognisable output. The public routines funnel into parity()
 * or attr(), which hold raid_dbl.mu while recording and filling, so calls from several threads do
 * not mix.
 */
#include "ftl/doubles/ftl_raid_doubles.h"

#include <cstring>

#include "ftl/src/init/btu_init.h"
#include "kplat/mem.h"


struct raid_doubles raid_dbl;

// Drops the recorded calls only; stacks and mark keep whatever a test has set.
void raid_doubles_reset()
{
    std::lock_guard<std::mutex> lk(raid_dbl.mu);
    raid_dbl.calls.clear();
}

static void parity(const char *fn, const struct raid_geom *g, struct iounit *iou, u32 count, void *stacks, void *dest,
                   int dma, u32 bytes)
{
    std::lock_guard<std::mutex> lk(raid_dbl.mu);
    // The geometry is copied, but iou, stacks and dest are kept as bare pointers, so a test may
    // follow them only while the caller's objects live.
    raid_call c{fn, *g, iou, count, stacks, dest, dma, {}, {}, 0, 0};
    raid_dbl.calls.push_back(c);
    memset(dest, raid_dbl.mark, bytes);
}

void raid_15_gen_parity_from_iou(const struct raid_geom *g, struct iounit *iou, void *stacks, void *dest, int dma)
{
    // Two slices are marked here and one in the raid_55 routine: with slice_bytes 4096, that is
    // 8192 against 4096 bytes at dest.
    parity("raid_15_gen_parity_from_iou", g, iou, 1, stacks, dest, dma, 2 * g->slice_bytes);
}

void raid_55_gen_parity_from_iou(const struct raid_geom *g, struct iounit *iou, void *stacks, void *dest, int dma)
{
    parity("raid_55_gen_parity_from_iou", g, iou, 1, stacks, dest, dma, g->slice_bytes);
}

void raid_15_gen_parity_bb(const struct raid_geom *g, struct iounit *ious, u32 count, void *stacks, void *dest,
                           int dma)
{
    parity("raid_15_gen_parity_bb", g, ious, count, stacks, dest, dma, 2 * g->slice_bytes);
}

static void attr(const char *fn, u32 nbufs, void *const *bufs, const u32 *lens, u32 *out, u32 nattr, u32 secs)
{
    std::lock_guard<std::mutex> lk(raid_dbl.mu);
    // The pointer and length lists are copied, so they outlast the caller's arrays; the buffers'
    // contents are not.
    raid_call c{fn, {}, nullptr, nbufs, nullptr, out, 0, {bufs, bufs + nbufs}, {lens, lens + nbufs}, nattr, secs};
    raid_dbl.calls.push_back(c);
    for (u32 k = 0; k < nattr; k++)
        out[k] = 0xA77Au;
}

void generic_raw_compute_data_attr_8_8(u32 nbufs, void *const *bufs, const u32 *lens, u32 *out, u32 nattr,
                                       u32 secs_per_attr)
{
    attr("generic_raw_compute_data_attr_8_8", nbufs, bufs, lens, out, nattr, secs_per_attr);
}

void generic_raw_compute_data_attr_16_16(u32 nbufs, void *const *bufs, const u32 *lens, u32 *out, u32 nattr,
                                         u32 secs_per_attr)
{
    attr("generic_raw_compute_data_attr_16_16", nbufs, bufs, lens, out, nattr, secs_per_attr);
}

void *qftl_get_raid_stacks(struct btu_device *) { return raid_dbl.stacks; }

/* The start-up keeps what it got; the recorded calls never read it. */
void *raid_5_init(struct btu_device *) { return kzalloc(16, GFP_KERNEL); }
void raid_5_fini(void *ctx) { kfree(ctx); }

/* The check is recorded; its answer is a plain compare of the low 16 bits. */
int check_iounit_for_dpp_errors(const struct iounit *iou, u32 type, u32 expected, u32 csum)
{
    std::lock_guard<std::mutex> lk(raid_dbl.mu);
    // The type is stored in the nattr field; expected and csum are not recorded.
    raid_call c{"check_iounit_for_dpp_errors", {}, const_cast<struct iounit *>(iou), 1, nullptr, nullptr, 0, {}, {},
                type, 0};
    raid_dbl.calls.push_back(c);
    // 0x11234 against 0x21234 passes with 0, as only the upper bits differ; 0x1234 against 0x1235
    // gives 1.
    return ((expected ^ csum) & 0xFFFF) != 0;
}
