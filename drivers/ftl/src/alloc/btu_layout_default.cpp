/* The default layout: blocks back to back, each with one attribute/parity
 * unit in the tail of its write buffer, or with RAID-5+5 parity at the
 * precomputed positions. */
#include <cstring>

#include "ftl/src/alloc/btu_layout.h"
#include "ftl/src/core/btu_raid_ops.h"
#include "diagnostic/pxmdebug.h"
#include "ndm/ndm_dmaaddr.h"

// Works out where a block and its parity lie on the media, and builds the parity and attributes of
// a write from those places. btu_layout_fill_default picks one of two method sets for a layout
// object: the first gives parity an I/O unit of its own behind the data unit, the second writes
// RAID-5+5 parity straight into the write buffer. Both place data the same way. The generate
// methods share a layout_wr_ctx whose pointers move as units are used up, so they must be called
// in the order of the units.
static u64 wb_start_of(struct btu_device *dev, u32 pbn) { return (u64)(pbn / dev->d.fb_per_wb) * dev->wb_size; }

static void one_piece(struct btu_device *dev, u32 pbn, struct layout_offsets *data)
{
    memset(data, 0, sizeof(*data));
    // The cast comes before the product: in 32 bits the byte offset would wrap past 4 GiB.
    data->offset[0] = (u64)pbn * dev->blk_size;
    data->len[0] = dev->blk_size;
    data->count = 1;
}

static void default_get_offsets(struct btu_device *dev, u32 pbn, struct layout_offsets *data,
                                struct layout_offsets *parity, u32 *pflags)
{
    one_piece(dev, pbn, data);
    if (!parity)
        return;
    const u32 col = 2 * dev->slice_row_size, unusable = qftl_get_unusable_fb_in_wb_layout(dev, 1, 1);
    memset(parity, 0, sizeof(*parity));
    // The unusable blocks at the end of the write buffer are cut into units of col bytes, one per
    // block index. With wb_size 131072, blk_size 8192, one unusable block and a row size of 256,
    // index 3 gets 131072 - 8192 + 3 * 512 = 124416 from the buffer's start.
    parity->offset[0] = wb_start_of(dev, pbn) + dev->wb_size - (u64)unusable * dev->blk_size +
                        (u64)(pbn % dev->d.fb_per_wb) * col;
    parity->len[0] = col;
    parity->count = 1;
    *pflags = 0;
}

static void default_get_offsets_raid55(struct btu_device *dev, u32 pbn, struct layout_offsets *data,
                                       struct layout_offsets *parity, u32 *pflags)
{
    one_piece(dev, pbn, data);
    if (!parity)
        return;
    memset(parity, 0, sizeof(*parity));
    // The mask keeps the table index within 0 to 31.
    parity->offset[0] = wb_start_of(dev, pbn) + dev->gp.blk[(pbn % dev->d.fb_per_wb) & 31].parity_pos;
    parity->len[0] = dev->slice_row_size;
    parity->count = 1;
    *pflags = 3;
}

// Undoes one_piece, for any offset inside the block. An offset in the parity tail gives the tail's
// own block number, not that of the block it protects.
static u32 default_offset_to_pbn(struct btu_device *dev, u64 off) { return (u32)(off / dev->blk_size); }

struct raid_geom btu_layout_raid_geom(struct btu_device *dev)
{
    return {dev->slice_row_size, dev->slices, dev->wb_size / dev->slices, dev->d.rsvd_fb_per_wb,
            qftl_get_unusable_fb_in_wb_layout(dev, 1, 1)};
}

void btu_layout_reset_iou(struct iounit *iou, struct iodesc *iod)
{
    iou->offset = 0xDEADBEEFull;
    iou->len = 0;
    iou->flags = 0;
    iou->iodesc = iod;
}

static void default_generate_parity(struct btu_device *dev, struct layout_wr_ctx *c, struct layout_offsets *parity,
                                    void *arg)
{
    // c->iou is the next free unit, so the data unit to protect must sit directly before it.
    struct iounit *iou = c->iou, *data = iou - 1;
    // A fresh unit has no iodesc tied to it yet; the reset does that, and the writes through
    // iou->iodesc below depend on it.
    if (c->fresh) {
        btu_layout_reset_iou(iou, c->iod);
        c->fresh = 0;
    }
    iou->flags = IOU_FLAG_DW_WRITE;
    iou->offset = parity->offset[0];
    iou->len = (s32)parity->len[0];
    char *dst = static_cast<char *>(data->dmadesc->cpuaddr) + parity->offset[0] % dev->wb_size;
    iou->iodesc->len = (s32)parity->len[0];
    iou->dmadesc = data->dmadesc;
    iou->flags |= IOU_FLAG_PCI_MAPPED;
    const struct raid_geom g = btu_layout_raid_geom(dev);
    raid_15_gen_parity_from_iou(&g, data, arg, dst, 1);
    iou->iodesc->addr = ndm_cpu_to_dmaaddr(data->dmadesc, dst);
    // Parity has used a unit and a descriptor, so both pointers and the count move on together,
    // and the next unit is marked as needing its reset.
    c->iou++;
    c->iod++;
    c->nio->cnt++;
    c->fresh = 1;
}

static void default_generate_parity_raid55(struct btu_device *dev, struct layout_wr_ctx *c,
                                           struct layout_offsets *parity, void *arg)
{
    struct iounit *data = c->iou - 1;
    char *dst = static_cast<char *>(data->dmadesc->cpuaddr) + parity->offset[0] % dev->wb_size;
    const struct raid_geom g = btu_layout_raid_geom(dev);
    // The parity lands in the data's own buffer and takes no unit, so the context stays where it
    // is.
    raid_55_gen_parity_from_iou(&g, data, arg, dst, 1);
}

/* The attribute of nbufs data units from u on, by the feature word. */
void btu_layout_data_attr(struct btu_device *dev, struct iounit *u, u32 nbufs, u32 *attr)
{
    // Room for two units: nbufs must not exceed 2. With neither attribute feature set, attr is
    // left unwritten.
    void *bufs[2];
    u32 lens[2];
    for (u32 k = 0; k < nbufs; k++) {
        bufs[k] = ndm_dma_to_cpuaddr(u[k].dmadesc, u[k].iodesc->addr);
        lens[k] = (u32)u[k].len;
    }
    const u32 secs = dev->blk_size / 512;
    if (dev->feature_word & BTU_FEAT_DATTR8)
        generic_raw_compute_data_attr_8_8(nbufs, bufs, lens, attr, 1, secs);
    else if (dev->feature_word & BTU_FEAT_DATTR16)
        generic_raw_compute_data_attr_16_16(nbufs, bufs, lens, attr, 1, secs);
}

static void default_generate_data_attr(struct btu_device *dev, struct layout_wr_ctx *c, u32 *attr)
{
    btu_layout_data_attr(dev, c->attr_iou, 1, attr);
    // Data and parity units alternate here, so the next data unit is two further on; the RAID-5+5
    // variant has no parity units and steps by one.
    c->attr_iou += 2;
}

static void default_generate_data_attr_raid55(struct btu_device *dev, struct layout_wr_ctx *c, u32 *attr)
{
    btu_layout_data_attr(dev, c->attr_iou, 1, attr);
    c->attr_iou += 1;
}

void btu_layout_fill_default(struct btu_layout_object *o, bool raid55)
{
    o->type = BTU_LAYOUT_DEFAULT;
    o->flag = raid55 ? 0 : 1;
    o->get_offsets = raid55 ? default_get_offsets_raid55 : default_get_offsets;
    o->generate_parity = raid55 ? default_generate_parity_raid55 : default_generate_parity;
    o->generate_data_attr = raid55 ? default_generate_data_attr_raid55 : default_generate_data_attr;
    o->offset_to_pbn = default_offset_to_pbn;
}
