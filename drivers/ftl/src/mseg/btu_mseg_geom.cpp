/* Where map units lie: node numbers, write-unit locations and WBs. */
#include "ftl/src/mseg/btu_mseg.h"

#include <cstring>

#include "ftl/src/seg/btu_segh.h"

// Derives the map's unit sizes from the device geometry and converts between node numbers,
// write-unit locations and WBs. mseg_geometry has to fill the context first, since the conversions
// divide by its node_size and write_unit. They pick the direction of the ratio by which size is
// larger, and are exact only if one divides the other.
void mseg_geometry(const struct btu_device *dev, struct btu_mseg_ctx *m)
{
    const u32 copies = dev->map_copies ? dev->map_copies : 1;
    m->entry_size = btu_l0_entry_size(dev->feature_word);
    m->node_size = (dev->seg_size / dev->blk_size) * m->entry_size;
    /* The reserved tail of every WB (ECC read blocks and the scheduler's
     * metadata rows) holds no data, so no node keeps entries for its
     * blocks and no map unit is written there. */
    const u32 reserve = mseg_wb_reserve(dev);
    m->ecc_fb_per_wb = reserve ? dev->d.rsvd_fb_per_wb : 0;
    m->cnode_size = m->node_size - dev->wbs_per_seg * m->ecc_fb_per_wb * m->entry_size;
    // With 64 KiB WBs and 2 copies, a 16 KiB node is below 32 KiB, so the write unit is 32 KiB and
    // both copies fill one WB. A 32 KiB node is its own write unit.
    if (m->node_size < dev->wb_size / copies) {
        m->write_unit = dev->wb_size / copies;
        m->l1rec_size = (dev->wb_size - reserve) / copies;
    } else {
        m->write_unit = m->node_size;
        m->l1rec_size = m->cnode_size;
    }
    // One 32-byte slot per record is not counted: a 32 KiB record holds 1023 entries.
    m->l1_entries_per_seg = ((m->l1rec_size / 32) - 1) * (dev->seg_size / (copies * m->write_unit));
}

u32 mseg_wb_reserve(const struct btu_device *dev) { return dev->ecc_rbs * dev->rb_size + dev->meta_size; }

// With 64 KiB WBs, node 10 of 16 KiB lies in WB 2 at position 2; at 128 KiB it starts at WB 20.
u32 mseg_node_to_wb(const struct btu_device *dev, u32 node)
{
    const u32 ns = dev->mseg->node_size;
    return dev->wb_size >= ns ? node / (dev->wb_size / ns) : node * (ns / dev->wb_size);
}

u32 mseg_node_pos(const struct btu_device *dev, u32 node)
{
    const u32 ns = dev->mseg->node_size;
    return dev->wb_size >= ns ? node % (dev->wb_size / ns) : 0;
}

u32 mseg_loc_to_wb(const struct btu_device *dev, u32 loc)
{
    const u32 wu = dev->mseg->write_unit;
    return dev->wb_size >= wu ? loc / (dev->wb_size / wu) : loc * (wu / dev->wb_size);
}

// Rounds down to the unit containing the WB: with two WBs per unit, WB 5 gives location 2, which
// mseg_loc_to_wb turns into WB 4.
u32 mseg_wb_to_loc(const struct btu_device *dev, u32 wb)
{
    const u32 wu = dev->mseg->write_unit;
    return dev->wb_size >= wu ? wb * (dev->wb_size / wu) : wb / (wu / dev->wb_size);
}

u32 mseg_wbs_per_set(const struct btu_device *dev)
{
    const u32 wu = dev->mseg->write_unit;
    return wu >= dev->wb_size ? (wu / dev->wb_size) * dev->map_copies : 1;
}

u32 mseg_nodes_per_seg(const struct btu_device *dev)
{
    return dev->seg_size / (dev->map_copies * dev->mseg->node_size);
}

struct btu_segh *mseg_seg_rec(struct btu_device *dev, u32 wb)
{
    const u32 s = mseg_seg_of_wb(dev, wb);
    return s < dev->total_segs && dev->segh.segs ? &dev->segh.segs[s] : nullptr;
}

bool mseg_entry_is_empty(const struct btu_mseg_ctx *m, const u8 *e)
{
    // The buffer holds one entry of at most 16 bytes, the largest entry_size this can take.
    u8 want[16] = {};
    mseg_entry_fill_empty(m, want, 1);
    return !memcmp(e, want, m->entry_size);
}

// A 16-byte entry carries the mark in its first 8 bytes, any other size in its last 4, with the
// rest zero.
void mseg_entry_fill_empty(const struct btu_mseg_ctx *m, u8 *e, u32 count)
{
    const u64 v = 0xFFFFFFFFFFFFFFFEull;
    for (u32 i = 0; i < count; i++, e += m->entry_size) {
        memset(e, 0, m->entry_size);
        if (m->entry_size == 16)
            memcpy(e, &v, 8);
        else
            memcpy(e + m->entry_size - 4, &v, 4);
    }
}
