/* The mount's side of the map dump: find the dump segments, check every
 * copy and chunk, put the map nodes back, release the segments. */
#include <cstring>

#include "ftl/src/paging/btu_paging.h"
#include "diagnostic/pxmdebug.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/seg/btu_segh.h"
#include "ftl/src/super/btu_raid1.h"
#include "port/src/module/nemi_util.h"

/* Every dump segment is kept for the release, the inconsistent ones
 * included: what is left typed as dump would be found again. */
static int pg_scan(struct btu_device *dev, struct btu_paging_ctx *c)
{
    // Puts each dump segment into the slot its sequence names. One bad segment makes the result
    // -ENODATA, but the scan goes on to the end so that all of them are found. With sequences 0, 1
    // and 1, the second 1 is released at once and the first two wait in their slots.
    bool any = false;
    int rc = 0;
    for (u32 s = 0; s < dev->total_segs; s++) {
        struct btu_segh *g = &dev->segh.segs[s];
        if (seg_type_kind(g->sf_seg_type) != SEG_TYPE_MAPDUMP)
            continue;
        const u32 seq = g->uf_data1;
        const bool slot = seq < PG_MAX_SEGS;
        if (!slot || !(g->uf_data0 & 1) || c->segs[seq]) {
            PXM_CRIT(dev->ctrl, "SN %s: CRITICAL. dump segment %u %u has invalid data %u %u\n", dev->serial, s,
                     slot && c->segs[seq] ? c->segs[seq]->sf_no : 0, g->uf_data0, seq);
            rc = -ENODATA;
            // A segment that fails only for its missing mark still fits its empty slot and is
            // released with the others at the end. One with no slot to go to has to be released
            // here.
            if (slot && !c->segs[seq])
                c->segs[seq] = g;
            else
                pg_release_seg(dev, g);
            continue;
        }
        PXM_INFO(dev->ctrl, "found dump seg %u seq %u\n", s, seq);
        c->segs[seq] = g;
        any = true;
    }
    return rc ? rc : any ? 0 : -ENOENT;
}

/* The next write buffer's two copies; null when the dump runs past the
 * segments found. */
static int pg_read_next(struct btu_device *dev, struct btu_paging_ctx *c, u8 **out)
{
    // The same stepping as in pg_write_next, so the reader meets the write buffers in the order
    // they were written. Here wb moves on even when the read fails.
    if (c->wb == dev->seg_size / dev->wb_size) {
        if (c->cur + 1 >= PG_MAX_SEGS || !c->segs[c->cur + 1]) {
            PXM_ERR(dev->ctrl, "paging: dump segment %u needed but not found\n", c->cur + 1);
            return -EIO;
        }
        c->seg = c->segs[++c->cur];
        c->wb = 0;
        PXM_INFO(dev->ctrl, "selecting new seg for MAP scan %u\n", c->seg->sf_no);
    }
    u32 st = 0;
    const int rc = raid1_read(c->rcfg, dev, c->rnio, pg_wb_offset(dev, c->seg, c->wb), 0, 1, out, &st, 0, 1, 0);
    c->wb++;
    return rc;
}

static bool pg_header_ok(struct btu_device *dev, const struct pg_header *h)
{
    // The CRC leaves out the first 4 bytes, which hold the CRC itself, and so covers 48 of the 52.
    return h->magic == PG_MAGIC && h->hcrc == nemi_crc32_le(qftl_get_seed(dev), (const u8 *)h + 4, sizeof(*h) - 4);
}

// Reads the CRC buffers back into c->crcs, taking the second copy of a buffer when the first does
// not match the header. The caller has already held hdr.ncrc to at most PG_MAX_CRC_BUFS, which
// keeps the index into chunk_crc in range.
static int read_crc_bufs(struct btu_device *dev, struct btu_paging_ctx *c)
{
    const u32 seed = qftl_get_seed(dev), per = c->buf_size / 4;
    for (u32 i = 0; i < c->hdr.ncrc; i++) {
        u8 *b = nullptr;
        const u32 wb = c->wb;
        int rc = pg_read_next(dev, c, &b);
        if (rc)
            return rc;
        const u8 *use = b;
        u32 calc = nemi_crc32_le(seed, b, c->buf_size);
        if (calc != c->hdr.chunk_crc[i]) {
            PXM_ERR(dev->ctrl, "CRC mismatch on first copy, seg %u wb %u index %d calc %x stored %x\n",
                    c->seg->sf_no, wb, (int)i, calc, c->hdr.chunk_crc[i]);
            // The second copy lies directly behind the first in the buffer that was read.
            use = b + c->buf_size;
            calc = nemi_crc32_le(seed, use, c->buf_size);
            if (calc != c->hdr.chunk_crc[i]) {
                PXM_ERR(dev->ctrl, "CRC mismatch on second copy, seg %u wb %u index %d calc %x stored %x\n",
                        c->seg->sf_no, wb, (int)i, calc, c->hdr.chunk_crc[i]);
                return -EIO;
            }
        }
        // The split used by pg_fill_crc_buf; the zeros behind the last CRC are not copied.
        const u64 from = (u64)i * per;
        if (from < c->ncrcs)
            memcpy(c->crcs + from, use, 4 * (size_t)std::min<u64>(per, c->ncrcs - from));
    }
    return 0;
}

// The copy is chosen for a whole write buffer, not node by node: one bad node in the first copy
// moves the entire buffer to the second.
static int read_data_bufs(struct btu_device *dev, struct btu_paging_ctx *c)
{
    const u32 b_sz = c->node_bytes;
    for (u32 w = 0; w < c->hdr.nwb; w++) {
        u8 *b = nullptr;
        const u32 wb = c->wb, first = w * c->nodes_per_buf;
        int rc = pg_read_next(dev, c, &b);
        if (rc)
            return rc;
        const u8 *use = b;
        if (validate_map_nodes(dev, c, b, first, b_sz, c->nodes_per_buf, c->data_nodes, c->map_nodes)) {
            use = b + c->buf_size;
            if (validate_map_nodes(dev, c, use, first, b_sz, c->nodes_per_buf, c->data_nodes, c->map_nodes)) {
                PXM_ERR(dev->ctrl, "crc validation failed on both copies, seg %u wb %u index %u\n", c->seg->sf_no,
                        wb, first);
                return -EIO;
            }
        }
        // The second condition stops at the zeros after the last node. With 4 nodes per buffer and
        // 10 map nodes, write buffer 2 starts at node 8 and gives only two nodes.
        for (u32 j = 0; j < c->nodes_per_buf && first + j < c->map_nodes; j++) {
            const u8 *n = use + (u64)j * b_sz;
            rc = btu_trans_add_map_node(dev, first + j, (const u32 *)n,
                                        b_sz > PG_CHUNK ? (const u32 *)(n + PG_CHUNK) : nullptr);
            if (rc) {
                PXM_ERR(dev->ctrl, "paging: no node for map node %u ret %d\n", first + j, rc);
                return rc;
            }
        }
    }
    return 0;
}

static int read_map_nodes(struct btu_device *dev, struct btu_paging_ctx *c)
{
    if (!c->rnio || !c->crcs)
        return -EIO;
    if (!c->segs[0]) {
        PXM_ERR(dev->ctrl, "paging: dump segment 0 not found\n");
        return -EIO;
    }
    c->seg = c->segs[0];
    c->cur = c->wb = 0;
    u8 *b = nullptr;
    int rc = pg_read_next(dev, c, &b);
    // After -EIO the header checks below still decide; another error ends the read here.
    if (rc && rc != -EIO)
        return rc;
    const struct pg_header *h1 = (const struct pg_header *)b, *h2 = (const struct pg_header *)(b + c->buf_size);
    // Both copies of the header have to pass, whereas one good copy is enough for the CRC and node
    // buffers.
    if (!pg_header_ok(dev, h1) || !pg_header_ok(dev, h2))
        return -EIO;
    memcpy(&c->hdr, h2, sizeof(c->hdr));
    PXM_INFO(dev->ctrl, "Reading PG header : magic %x ncrc %u nwb %u seg %u\n", c->hdr.magic, c->hdr.ncrc,
             c->hdr.nwb, c->seg->sf_no);
    /* The counts come from flash: only this map's own are taken, and none
     * the header's CRC array could not hold. */
    if (c->hdr.ncrc > PG_MAX_CRC_BUFS || c->hdr.ncrc != c->ncrc_bufs || c->hdr.nwb != c->nwb) {
        PXM_ERR(dev->ctrl, "paging: dump of ncrc %u nwb %u does not fit this map (ncrc %u nwb %u)\n", c->hdr.ncrc,
                c->hdr.nwb, c->ncrc_bufs, c->nwb);
        return -EIO;
    }
    // A gap in the sequence is found here, before any node is put into the tree.
    for (u32 i = 1; i < c->nseg; i++)
        if (!c->segs[i]) {
            PXM_ERR(dev->ctrl, "paging: dump segment %u needed but not found\n", i);
            return -EIO;
        }
    // The CRC buffers come first on flash, and they bring the saved CRCs that the nodes are
    // checked against.
    rc = read_crc_bufs(dev, c);
    if (!rc)
        rc = read_data_bufs(dev, c);
    PXM_INFO(dev->ctrl, "map node read done read wb %u ret %d doval %d\n", c->wb, rc, 0);
    // The write buffers passed should be the header, the CRC buffers and the node buffers. With 64
    // to a segment, cur 1 and wb 20 make 84, which fits 3 CRC and 80 node buffers. A difference is
    // only logged and leaves rc as it is.
    if (!rc && c->cur * (dev->seg_size / dev->wb_size) + c->wb != c->ncrc_bufs + c->nwb + 1)
        PXM_INFO(dev->ctrl, "read partial dump from flash %u %u %u \n", c->wb, c->ncrc_bufs, c->nwb);
    PXM_INFO(dev->ctrl, "read_map_nodes done ret %d\n", rc);
    return rc;
}

int btu_paging_read_map_nodes(struct btu_device *dev)
{
    struct btu_paging_ctx *c = dev->paging;
    if (!c)
        return -ENOENT;
    const u32 flags = qftl_get_dump_flags(dev);
    // The scan takes a filled slot as a duplicate sequence, so all slots must start empty.
    memset(c->segs, 0, sizeof(c->segs));
    int rc = pg_scan(dev, c);
    if (rc) {
        PXM_INFO(dev->ctrl, "some error in segment scan %d, no map-dump segment found\n", rc);
    } else if (!(__atomic_load_n(&dev->btu_state_flags, __ATOMIC_RELAXED) & BTU_ST_DIRTY) && (flags & PG_FLAG_READ)) {
        // Skipped when the device is marked dirty or reading is switched off, and the result is
        // then still 0. Whether the map was loaded shows in the state set here, not in the return
        // value.
        rc = read_map_nodes(dev, c);
        if (!rc)
            btu_trans_map_dump_set_state(dev, PG_STATE_MAP_LOADED);
    }
    qftl_set_dump_flags(dev, flags);
    // Runs on every path after the scan, and only once reading is over, because a released segment
    // turns dirty and may be erased. All slots are passed, as the scan fills them by sequence and
    // may leave gaps.
    pg_release_segs(dev, c, PG_MAX_SEGS);
    PXM_INFO(dev->ctrl, "paging: done reading the map dump. ret=%d\n", rc);
    return rc;
}
