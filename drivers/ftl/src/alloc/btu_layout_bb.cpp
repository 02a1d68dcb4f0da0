/* The bad-block-replacement layout: an erase block that lost one slice pair
 * keeps its blocks on the other three, in units of one column. */
#include <cstring>

#include "ftl/src/alloc/btu_layout.h"
#include "ftl/src/core/btu_raid_ops.h"
#include "diagnostic/pxmdebug.h"
#include "ndm/ndm_bb.h"
#include "ndm/ndm_dmaaddr.h"

namespace {

struct bbl_builder {
    bbl_table t = {};
    constexpr bbl_builder(bool raid)
    {
        for (u32 mc = 0; mc < 4; mc++) {
            u32 units[128] = {};
            u32 n = 0;
            for (u32 u = 0; u < 128; u++)
                if (u % 4 != mc)
                    units[n++] = u;
            if (raid) {
                /* Block i owns units 8i..8i+7: four data units as runs, then its two parity units. */
                for (u32 i = 0; i < 16; i++) {
                    const u32 *own = units + 6 * i;
                    runs(t[mc][i], own, 4);
                    t[mc][i][2][0] = (u8)own[4];
                    t[mc][i][2][1] = 1;
                    t[mc][i][3][0] = (u8)own[5];
                    t[mc][i][3][1] = 1;
                }
            } else {
                for (u32 i = 0; i < 24; i++)
                    runs(t[mc][i], units + 4 * i, 4);
            }
        }
    }
    static constexpr void runs(u8 (*row)[2], const u32 *u, u32 n)
    {
        u32 e = 0;
        row[0][0] = (u8)u[0];
        row[0][1] = 1;
        for (u32 k = 1; k < n; k++) {
            if (u[k] == u[k - 1] + 1) {
                row[e][1]++;
            } else {
                e++;
                row[e][0] = (u8)u[k];
                row[e][1] = 1;
            }
        }
    }
};

constexpr bbl_builder bbl_nr(false), bbl_r(true);

}   // namespace

const bbl_table bbl_non_raid = {
#define ROW(mc, i) {{bbl_nr.t[mc][i][0][0], bbl_nr.t[mc][i][0][1]}, {bbl_nr.t[mc][i][1][0], bbl_nr.t[mc][i][1][1]}, \
                    {bbl_nr.t[mc][i][2][0], bbl_nr.t[mc][i][2][1]}, {bbl_nr.t[mc][i][3][0], bbl_nr.t[mc][i][3][1]}}
#define COL(mc) {ROW(mc, 0), ROW(mc, 1), ROW(mc, 2), ROW(mc, 3), ROW(mc, 4), ROW(mc, 5), ROW(mc, 6), ROW(mc, 7), \
                 ROW(mc, 8), ROW(mc, 9), ROW(mc, 10), ROW(mc, 11), ROW(mc, 12), ROW(mc, 13), ROW(mc, 14), ROW(mc, 15), \
                 ROW(mc, 16), ROW(mc, 17), ROW(mc, 18), ROW(mc, 19), ROW(mc, 20), ROW(mc, 21), ROW(mc, 22), ROW(mc, 23), \
                 ROW(mc, 24), ROW(mc, 25), ROW(mc, 26), ROW(mc, 27), ROW(mc, 28), ROW(mc, 29), ROW(mc, 30), ROW(mc, 31)}
    COL(0), COL(1), COL(2), COL(3)};
#undef ROW
#define ROW(mc, i) {{bbl_r.t[mc][i][0][0], bbl_r.t[mc][i][0][1]}, {bbl_r.t[mc][i][1][0], bbl_r.t[mc][i][1][1]}, \
                    {bbl_r.t[mc][i][2][0], bbl_r.t[mc][i][2][1]}, {bbl_r.t[mc][i][3][0], bbl_r.t[mc][i][3][1]}}
const bbl_table bbl_raid = {COL(0), COL(1), COL(2), COL(3)};
#undef ROW
#undef COL

u32 get_bad_metacol(struct btu_device *dev, u16 mask)
{
    (void)dev;
    PXM_ASSERT(mask);
    return (u32)__builtin_ctz(mask) / 2;
}

void bb_offsets_for(struct btu_device *dev, u32 mc, u32 i, u64 wb_start, struct layout_offsets *data,
                    struct layout_offsets *parity, u32 *pflags)
{
    const u32 col = 2 * dev->slice_row_size;
    const u8(*row)[2] = (dev->raid_rows ? bbl_raid : bbl_non_raid)[mc & 3][i & 31];
    memset(data, 0, sizeof(*data));
    u32 got = 0;
    for (u32 k = 0; k < 4 && got < dev->blk_size && row[k][1]; k++) {
        data->offset[k] = wb_start + (u64)row[k][0] * col;
        data->len[k] = row[k][1] * col;
        data->count = k + 1;
        got += data->len[k];
    }
    if (!parity || !dev->raid_rows)
        return;
    memset(parity, 0, sizeof(*parity));
    for (u32 k = 0; k < 2; k++) {
        parity->offset[k] = wb_start + (u64)row[2 + k][0] * col;
        parity->len[k] = col;
    }
    parity->count = 2;
    *pflags = 0;
}

static void bb_get_offsets(struct btu_device *dev, u32 pbn, struct layout_offsets *data,
                           struct layout_offsets *parity, u32 *pflags)
{
    const u32 mc = get_bad_metacol(dev, qftl_get_bad_metaslice_mask(dev, pbn));
    bb_offsets_for(dev, mc, pbn % dev->d.fb_per_wb, (u64)(pbn / dev->d.fb_per_wb) * dev->wb_size, data, parity,
                   pflags);
}

static u32 bb_offset_to_pbn(struct btu_device *dev, u64 off)
{
    const u32 p = dev->d.fb_per_wb, q = (u32)(off / dev->blk_size);
    const u32 n = p - qftl_get_unusable_fb_in_wb(dev, q, 0);
    for (u32 k = 0; k < n; k++) {
        const u32 pbn = q - q % p + k;
        struct layout_offsets d;
        bb_get_offsets(dev, pbn, &d, nullptr, nullptr);
        const u32 last = d.count - 1;
        if (off >= d.offset[0] && off < d.offset[last] + d.len[last])
            return pbn;
    }
    PXM_ASSERT(0);
    return 0;
}

/* Parity unit u placed in the data's DMA buffer at piece k. */
static char *bb_place(struct btu_device *dev, struct iounit *u, struct dmadesc *buf,
                      const struct layout_offsets *parity, u32 k)
{
    u->offset = parity->offset[k];
    u->len = (s32)parity->len[k];
    u->dmadesc = buf;
    u->flags = IOU_FLAG_DW_WRITE | IOU_FLAG_PCI_MAPPED;
    u->iodesc->len = (s32)parity->len[k];
    return static_cast<char *>(buf->cpuaddr) + parity->offset[k] % dev->wb_size;
}

static void bb_generate_parity(struct btu_device *dev, struct layout_wr_ctx *c, struct layout_offsets *parity,
                               void *arg)
{
    struct iounit *p0 = c->iou, *prev = p0 - 1;
    if (c->fresh) {
        btu_layout_reset_iou(p0, c->iod);
        c->fresh = 0;
    }
    /* The duplicate is the tail of the finished data unit before it. */
    PXM_ASSERT((prev->flags & IOU_FLAG_PCI_MAPPED) && (u32)prev->len >= parity->len[0]);
    struct dmadesc *buf = prev->dmadesc;
    const char *src = static_cast<const char *>(ndm_dma_to_cpuaddr(buf, prev->iodesc->addr));
    char *d0 = bb_place(dev, p0, buf, parity, 0);
    memmove(d0, src + prev->len - parity->len[0], parity->len[0]);
    struct iounit *p1 = p0 + 1;
    btu_layout_reset_iou(p1, p0->iodesc + 1);
    char *d1 = bb_place(dev, p1, buf, parity, 1);
    const struct raid_geom g = {dev->slice_row_size, dev->slices, dev->wb_size / dev->slices, 0, 0};
    raid_15_gen_parity_bb(&g, p0 - 2, 2, arg, d1, 1);
    p0->iodesc->addr = ndm_cpu_to_dmaaddr(buf, d0);
    p1->iodesc->addr = ndm_cpu_to_dmaaddr(buf, d1);
    c->nio->cnt += 2;
    c->iou += 2;
    c->iod += 2;
    c->fresh = 1;
}

static void bb_generate_data_attr(struct btu_device *dev, struct layout_wr_ctx *c, u32 *attr)
{
    btu_layout_data_attr(dev, c->attr_iou, 2, attr);
    c->attr_iou += 4;
}

/* The layout is refused where the slices do not allow it: reaching one of
 * these is a programming error. */
static void bb_get_offsets_inval(struct btu_device *, u32, struct layout_offsets *, struct layout_offsets *, u32 *)
{
    PXM_ASSERT(0);
}
static void bb_generate_parity_inval(struct btu_device *, struct layout_wr_ctx *, struct layout_offsets *, void *)
{
    PXM_ASSERT(0);
}
static void bb_generate_data_attr_inval(struct btu_device *, struct layout_wr_ctx *, u32 *) { PXM_ASSERT(0); }
static u32 bb_offset_to_pbn_inval(struct btu_device *, u64)
{
    PXM_ASSERT(0);
    return 0;
}

void btu_layout_fill_bb(struct btu_layout_object *o, bool supported)
{
    o->type = BTU_LAYOUT_BBR;
    o->flag = supported ? 2 : 0xFFFFFFFFu;
    o->get_offsets = supported ? bb_get_offsets : bb_get_offsets_inval;
    o->generate_parity = supported ? bb_generate_parity : bb_generate_parity_inval;
    o->generate_data_attr = supported ? bb_generate_data_attr : bb_generate_data_attr_inval;
    o->offset_to_pbn = supported ? bb_offset_to_pbn : bb_offset_to_pbn_inval;
}

u16 qftl_get_bad_metaslice_mask(struct btu_device *dev, u32 pbn)
{
    const u64 off = (u64)(pbn / dev->d.blks_per_eb) * dev->eb_size;
    struct ndm_bb_result res = {};
    const int rc = ndm_block_is_bad(dev->zone, (s64)off, dev->eb_size, &res);
    if (rc != 1) {
        PXM_ERR(dev->ctrl, "Failure in getting bad meta slice for offset %llu, len %llu rc %d.\n",
                (unsigned long long)off, (unsigned long long)dev->eb_size, rc);
        PXM_ASSERT(0);
    }
    const u16 m = btu_pair_mask(res.lane_mask);
    const u32 layout = btu_segh_get_layout(dev, pbn);
    if ((layout != BTU_LAYOUT_DEFAULT && layout != BTU_LAYOUT_BBR) || __builtin_popcount(m) >= 3)
        PXM_ERR(dev->ctrl, "invalid eb, pbn %u seg %x layout %d mask %x\n", pbn,
                dev->segh.segs[pbn / dev->d.blks_per_seg].sf_seg_type, layout, m);
    return m;
}

u32 qftl_get_unusable_fb_in_wb(struct btu_device *dev, u32 pbn, u32 flag)
{
    const u32 layout = btu_segh_get_layout(dev, pbn);
    if (dev->slices == 8 && layout == BTU_LAYOUT_BBR)
        return qftl_get_unusable_fb_in_wb_layout(dev, 2, 0);
    return qftl_get_unusable_fb_in_wb_layout(dev, 1, flag);
}
