/*
 * Sizes, builds and tears down the per-device context for dumping the map tree to flash segments,
 * and checks map nodes held in a buffer. btu_paging_init works out the geometry from the tree,
 * allocates the buffers and I/O objects, hangs the context on dev->paging and settles whether
 * dumping is enabled. The node checks need the context's CRC array filled beforehand: they compare
 * checksums first, then the block addresses. The release helpers give dump segments back and
 * rewind the context's write position.
 */
#include "ftl/src/paging/btu_paging.h"

#include <cstring>

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "ftl/src/core/btu_assert.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/seg/btu_segh.h"
#include "ftl/src/seg/btu_segh_ctx.h"
#include "ftl/src/seg/btu_segh_io.h"
#include "ftl/src/super/btu_raid1.h"
#include "kplat/mem.h"
#include "kplat/printk.h"
#include "port/src/module/nemi_util.h"

// Shared by all devices: btu_paging_init narrows it in place, so a later init starts from what the
// previous one left.
u32 dump_flags = 3;

static u32 wb_payload(const struct btu_device *dev) { return dev->wb_size - dev->meta_size; }

// The casts keep the products in 64 bits, as offsets soon pass 4 GiB. Segment 3 of 1048576 bytes,
// buffer 2 of 65536 bytes, gives 3276800.
u64 pg_wb_offset(struct btu_device *dev, const struct btu_segh *seg, u32 wb)
{
    return (u64)seg->sf_no * dev->seg_size + (u64)wb * dev->wb_size;
}

// Copes with a half-built context, since init starts from zeroed memory and what was never
// obtained is still null. The I/O objects go back before the configurations they were obtained
// from. The context itself is freed, so the caller must clear dev->paging.
static void deinit_map_io(struct btu_paging_ctx *c)
{
    if (c->wnio)
        raid1_put_write_nio(c->wnio);
    if (c->rnio)
        raid1_put_read_nio(c->rnio);
    if (c->wcfg)
        raid1_free_config(c->wcfg);
    if (c->rcfg)
        raid1_free_config(c->rcfg);
    if (c->crcs)
        nemi_free_vmkp(c->crcs, c->crcs_size);
    kfree(c->buf);
    kfree(c);
}

/* The dump's size in write buffers and segments, from the tree. */
static void pg_geometry(struct btu_device *dev, struct btu_paging_ctx *c)
{
    u32 d = 0, m = 0;
    qftl_max_nodes(dev, &d, &m);
    c->data_nodes = d;
    c->map_nodes = m;
    // With attributes a node is two chunks, values then attributes, and each chunk has its own
    // CRC.
    c->node_bytes = dev->trans->dattr_type ? 2 * PG_CHUNK : PG_CHUNK;
    c->ncrcs = (u32)((u64)m * c->node_bytes / PG_CHUNK);
    c->crcs_size = 4ull * c->ncrcs;
    // Leaving here keeps buf_size at 0, which init takes as the sign to skip the buffers and end
    // with dumping disabled.
    if (!dev->wb_size || dev->seg_size < dev->wb_size || wb_payload(dev) < 2 * sizeof(struct pg_header))
        return;
    c->buf_size = wb_payload(dev) / 2;
    // Four bytes per CRC over half a payload gives the factor 8. The added 1 rounds up, at the
    // cost of a spare buffer on an exact fit: with a payload of 65536, 10000 CRCs need 2 buffers
    // and 8192 also get 2.
    c->ncrc_bufs = (u32)((u64)c->ncrcs * 8 / wb_payload(dev) + 1);
    c->nodes_per_buf = c->buf_size / c->node_bytes;
    // Rounds up: 9 nodes at 4 per buffer take 8 / 4 + 1 = 3 buffers. If not even one node fits,
    // nodes_per_buf is 0 and init disables the dump.
    c->nwb = c->nodes_per_buf ? (m ? (m - 1) / c->nodes_per_buf + 1 : 0) : ~0u;
    const u64 wbs = 1ull + c->ncrc_bufs + c->nwb, per = dev->seg_size / dev->wb_size;
    c->nseg = (u32)((wbs + per - 1) / per);
    if (!c->nseg)
        c->nseg = 1;
}

// A map that can't be dumped is no error: the context stays in place, the device's dump flags
// become 0 and the result is 0. Only a failed allocation or I/O setup returns an error, with
// everything undone.
int btu_paging_init(struct btu_device *dev)
{
    struct btu_paging_ctx *c = (struct btu_paging_ctx *)kzalloc(sizeof(*c), GFP_KERNEL);
    if (!c)
        return -ENOMEM;
    pg_geometry(dev, c);
    PXM_INFO(dev->ctrl, "dump init: max map node %u num crc %u WB %u num seg %u \n", c->map_nodes, c->ncrcs,
             c->ncrc_bufs, c->nseg);
    int rc = -ENOMEM;
    if (!c->buf_size)
        goto settle;
    c->buf = (u8 *)kzalloc(c->buf_size, GFP_KERNEL);
    if (!c->buf)
        goto fail;
    if ((rc = raid1_config(dev, &c->wcfg, c->buf_size, 1, 2, nullptr, nullptr, RAID1_NO_DMA_POOL)) ||
        (rc = raid1_get_write_nio(&c->wnio, c->wcfg, dev, 0)))
        goto fail;
    if (qftl_wl_caching_enabled(dev))
        c->wnio->flags |= NIO_FLAG_NO_WLC_STATE;
    if ((rc = raid1_config(dev, &c->rcfg, c->buf_size, 1, 2, nullptr, nullptr, RAID1_NO_DMA_POOL)) ||
        (rc = raid1_get_read_nio(&c->rnio, c->rcfg, dev, 0)))
        goto fail;
    // The successful calls above left rc at 0, so without this a failed CRC allocation would be
    // reported as success.
    rc = -ENOMEM;
    if (c->crcs_size && !(c->crcs = (u32 *)nemi_alloc_vmkp(c->crcs_size)))
        goto fail;
settle:
    dev->paging = c;

    if (dump_flags & PG_FLAG_WRITE)
        dump_flags &= PG_FLAGS_KEPT;
    else
        dump_flags = 0;
    if (dev->feature_word & BTU_FEAT_MAPDUMP) {
        qftl_set_dump_flags(dev, dump_flags);
    } else {
        PXM_INFO(dev->ctrl, "%s: map-dump feature flag not present, disabling map-dump (global dump_flags %x)\n",
                 dev->name, dump_flags);
        qftl_set_dump_flags(dev, 0);
    }
    /* The context and the header hold no more than this; a larger map is
     * not dumped rather than written past them. */
    if (c->ncrc_bufs > PG_MAX_CRC_BUFS || c->nseg > PG_MAX_SEGS || !c->nodes_per_buf || !c->crcs) {
        PXM_INFO(dev->ctrl, "paging: map of %u nodes needs %u crc buffers and %u segments, disabling map-dump\n",
                 c->map_nodes, c->ncrc_bufs, c->nseg);
        // Overrides whatever flags were set just above.
        qftl_set_dump_flags(dev, 0);
    }
    return 0;

fail:
    deinit_map_io(c);
    dev->paging = nullptr;
    return rc;
}

// Does nothing after a failed init or an earlier deinit, as both leave the pointer null. Segments
// still listed in the context are not released here; that is the work of pg_release_segs.
void btu_paging_deinit(struct btu_device *dev)
{
    if (!dev->paging)
        return;
    deinit_map_io(dev->paging);
    dev->paging = nullptr;
}

int validate_map(struct btu_device *dev, u32 index, const u32 *values, const u32 *attrs, u32 node_size,
                 u32 data_nodes, u32 map_nodes, u32 calc_crc, u32 saved_crc)
{
    (void)map_nodes;
    const u32 per = node_size > PG_CHUNK ? 2 : 1, align = btu_trans_get_l2_map_key_start_allign(dev);
    const u32 max_pbn = (u32)(dev->raw_cap / dev->blk_size);
    /* The keys that locate data nodes, relative to map node 0's first key. */
    const u64 lo = align, hi = align + (u64)data_nodes * per;
    const u64 base = (u64)index * QTREE_L0_KEYS;
    // Clips the key range to this node. With 1024 keys per node, align 4 and 2000 single-chunk
    // data nodes, keys 4 to 2003 count: node 0 checks entries 4 to 1023, node 1 checks 0 to 979,
    // and node 2 checks none.
    const u32 first = lo > base ? (u32)(lo - base) : 0;
    const u32 last = hi < base + QTREE_L0_KEYS ? (hi > base ? (u32)(hi - base) : 0) : QTREE_L0_KEYS;
    for (u32 i = first; i < last; i++) {
        if (values[i] && values[i] < max_pbn)
            continue;
        PXM_ERR(dev->ctrl, "invalid map index %u i %u map %u dpp %u max_pbn %u calc_crc 0x%x saved_src 0x%x\n", index,
                i, values[i], attrs ? attrs[i] : 0, max_pbn, calc_crc, saved_crc);
        return -EIO;
    }
    return 0;
}

// Stops at map_nodes, so stale space in a partly filled last buffer is not checked: with 9 nodes,
// 4 per buffer and first 8, only one is. A node's addresses are looked at only after its chunks
// match their CRCs.
int validate_map_nodes(struct btu_device *dev, struct btu_paging_ctx *c, const u8 *buf, u32 first, u32 node_size,
                       u32 per_buf, u32 data_nodes, u32 map_nodes)
{
    const u32 chunks = node_size / PG_CHUNK, seed = qftl_get_seed(dev);
    for (u32 j = 0; j < per_buf && first + j < map_nodes; j++) {
        const u8 *n = buf + (u64)j * node_size;
        u32 calc = 0, stored = 0;
        for (u32 h = 0; h < chunks; h++) {
            const u32 idx = (first + j) * chunks + h;
            calc = nemi_crc32_le(seed, n + (u64)h * PG_CHUNK, PG_CHUNK);
            stored = c->crcs[idx];
            if (calc != stored) {
                PXM_ERR(dev->ctrl, "crc validation failure index %u nd %u calc %x stored %x\n", idx, first + j, calc,
                        stored);
                return -EIO;
            }
        }
        int rc = validate_map(dev, first + j, (const u32 *)n, chunks > 1 ? (const u32 *)(n + PG_CHUNK) : nullptr,
                              node_size, data_nodes, map_nodes, calc, stored);
        if (rc)
            return rc;
    }
    return 0;
}

int pg_release_seg(struct btu_device *dev, struct btu_segh *s)
{
    /* At a mount the pools are not counted yet: they take the segment as
     * dirty from its type when they are. */
    if (!dev->acct) {
        spin_lock(&s->lock);
        s->sf_seg_type = SEG_TYPE_DIRTY;
        spin_unlock(&s->lock);
        return 0;
    }
    return btu_mark_dirty(dev, s);
}

// A failed release is logged and its slot cleared all the same, so it is not tried again from
// here. Null slots are skipped, and n is capped at the array size.
void pg_release_segs(struct btu_device *dev, struct btu_paging_ctx *c, u32 n)
{
    for (u32 i = 0; i < n && i < PG_MAX_SEGS; i++) {
        struct btu_segh *s = c->segs[i];
        if (!s)
            continue;
        const int rc = pg_release_seg(dev, s);
        if (rc)
            PXM_ERR(dev->ctrl, "paging: releasing dump seg %u failed %d\n", s->sf_no, rc);
        c->segs[i] = nullptr;
    }
    c->seg = nullptr;
    c->cur = c->wb = 0;
}
