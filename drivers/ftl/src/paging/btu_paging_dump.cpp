/* The clean stop's side of the map dump. */
#include <cstring>

#include "ftl/src/paging/btu_paging.h"
#include "diagnostic/pxmdebug.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/seg/btu_segh.h"
#include "ftl/src/seg/btu_segh_ctx.h"
#include "ftl/src/seg/btu_segh_io.h"
#include "ftl/src/super/btu_raid1.h"
#include "port/src/module/nemi_util.h"

/* The buffer at the next write buffer, moving on to the next dump segment
 * (and giving it its sequence) when this one is full. */
static int pg_write_next(struct btu_device *dev, struct btu_paging_ctx *c)
{
    // The segment is full once wb equals the write buffers it holds. The step to the next segment
    // waits until another write is due, so a dump that ends exactly at a segment's end needs no
    // further segment.
    if (c->wb == dev->seg_size / dev->wb_size) {
        if (c->cur + 1 >= c->nseg)
            return -ENOSPC;
        c->seg = c->segs[++c->cur];
        c->seg->uf_data1 = c->cur;
        c->wb = 0;
    }
    // raid1_write reports in two ways, and a nonzero st with a return of 0 still counts as a
    // failed write. wb moves on only after success, so on an error it still names the write buffer
    // that failed.
    u32 st = 0;
    int rc = raid1_write(c->wcfg, dev, c->wnio, pg_wb_offset(dev, c->seg, c->wb), c->buf, c->buf_size, 1, &st, 0);
    if (!rc && st)
        rc = -EIO;
    if (!rc)
        c->wb++;
    return rc;
}

// Fills all nseg slots or returns -ENOSPC, leaving the slots already filled for the caller to
// release. For each slot the pools are tried from the highest down to 1: with 4 pools the order is
// 3, 2, 1. Pool 0 is left out, so a device with a single pool gets no dump.
static int pg_take_segs(struct btu_device *dev, struct btu_paging_ctx *c)
{
    const u32 pools = qftl_get_pools(dev);
    for (u32 i = 0; i < c->nseg; i++) {
        struct btu_segh *s = nullptr;
        for (u32 p = pools - 1; p >= 1 && p < pools && !s; p--)
            s = btu_get_free_seg(dev, SEG_TYPE_MAPDUMP, p, 2, 0);
        if (!s)
            return -ENOSPC;
        spin_lock(&s->lock);
        // Bit 0 of uf_data0 stays clear until the whole dump is written; the mount's scan takes a
        // segment without it as inconsistent.
        s->uf_data0 = s->uf_data1 = s->uf_data2 = s->uf_data3 = 0;
        spin_unlock(&s->lock);
        c->segs[i] = s;
    }
    c->cur = 0;
    c->wb = 0;
    c->seg = c->segs[0];
    return 0;
}

/* CRC buffer i: its part of the CRC array, zero-padded. */
static void pg_fill_crc_buf(struct btu_paging_ctx *c, u32 i)
{
    // A buffer of 32768 bytes holds 8192 CRCs. With ncrcs at 10000, buffer 0 takes CRCs 0 to 8191
    // and buffer 1 the other 1808, followed by zeros.
    const u32 per = c->buf_size / 4;
    const u64 from = (u64)i * per;
    memset(c->buf, 0, c->buf_size);
    if (from < c->ncrcs)
        memcpy(c->buf, c->crcs + from, 4 * (size_t)std::min<u64>(per, c->ncrcs - from));
}

// The header goes out first but holds the CRC of every CRC buffer, so each of those is built
// twice: once to be summed, once to be written. Both passes use c->buf, which is why the header is
// put there only after the first pass.
static int pg_write_header_and_crcs(struct btu_device *dev, struct btu_paging_ctx *c)
{
    const u32 seed = qftl_get_seed(dev);
    struct pg_header *h = &c->hdr;
    memset(h, 0, sizeof(*h));
    h->magic = PG_MAGIC;
    h->ncrc = c->ncrc_bufs;
    h->nwb = c->nwb;
    for (u32 i = 0; i < c->ncrc_bufs; i++) {
        pg_fill_crc_buf(c, i);
        h->chunk_crc[i] = nemi_crc32_le(seed, c->buf, c->buf_size);
    }
    h->hcrc = nemi_crc32_le(seed, (const u8 *)h + 4, sizeof(*h) - 4);
    memset(c->buf, 0, c->buf_size);
    memcpy(c->buf, h, sizeof(*h));
    int rc = pg_write_next(dev, c);
    for (u32 i = 0; !rc && i < c->ncrc_bufs; i++) {
        pg_fill_crc_buf(c, i);
        rc = pg_write_next(dev, c);
    }
    return rc;
}

static int pg_write_nodes(struct btu_device *dev, struct btu_paging_ctx *c)
{
    int rc = 0;
    u32 in_buf = 0;
    memset(c->buf, 0, c->buf_size);
    for (u32 n = 0; n < c->map_nodes && !rc; n++) {
        u32 *v = nullptr, *a = nullptr;
        btu_trans_get_map_node(dev, n, &v, &a);
        u8 *dst = c->buf + (u64)in_buf * c->node_bytes;
        memcpy(dst, v, PG_CHUNK);
        if (c->node_bytes > PG_CHUNK)
            memcpy(dst + PG_CHUNK, a, PG_CHUNK);
        // A buffer is written when it is full or holds the last node. With 4 nodes per buffer and
        // 10 map nodes, the writes come after nodes 3, 7 and 9, the last with two nodes and zeros.
        if (++in_buf == c->nodes_per_buf || n + 1 == c->map_nodes) {
            rc = pg_write_next(dev, c);
            memset(c->buf, 0, c->buf_size);
            in_buf = 0;
        }
    }
    // With caching enabled, zeroed write buffers follow until wb is a multiple of wb_mult: at wb 5
    // and wb_mult 4, three more are written.
    if (!rc && qftl_wl_caching_enabled(dev) && dev->wb_mult > 1)
        while (!rc && c->wb % dev->wb_mult)
            rc = pg_write_next(dev, c);
    return rc;
}

/* The CRC of every chunk, and every node's data-node locations checked;
 * 0 or -5 (or -12 for a node the tree does not hold). */
static int pg_crc_and_check(struct btu_device *dev, struct btu_paging_ctx *c)
{
    const u32 seed = qftl_get_seed(dev), chunks = c->node_bytes / PG_CHUNK;
    for (u32 n = 0; n < c->map_nodes; n++) {
        u32 *v = nullptr, *a = nullptr;
        btu_trans_get_map_node(dev, n, &v, &a);
        if (!v || (chunks > 1 && !a))
            return -ENOMEM;
        // CRCs lie in node order, the value chunk before the attribute chunk: with two chunks per
        // node, node 3 owns entries 6 and 7.
        c->crcs[n * chunks] = nemi_crc32_le(seed, v, PG_CHUNK);
        if (chunks > 1)
            c->crcs[n * chunks + 1] = nemi_crc32_le(seed, a, PG_CHUNK);
        // The same CRC is passed as calculated and saved, since there is no stored one to compare
        // with yet.
        const int rc = validate_map(dev, n, v, chunks > 1 ? a : nullptr, c->node_bytes, c->data_nodes, c->map_nodes,
                                    c->crcs[n * chunks], c->crcs[n * chunks]);
        if (rc)
            return rc;
    }
    return 0;
}

int btu_paging_dump_map_nodes(struct btu_device *dev)
{
    struct btu_paging_ctx *c = dev->paging;
    if (qftl_is_ro(dev) || !c || !c->crcs || !c->wnio)
        return 0;
    if (btu_trans_map_dump_read_state(dev) != PG_STATE_DATA_DUMPED) {
        PXM_INFO(dev->ctrl, "Data nodes haven't been dumped. Not dumping map nodes.\n");
        return 0;
    }
    if (!(qftl_get_dump_flags(dev) & PG_FLAG_WRITE))
        return 0;
    /* Flags set again after the init cannot make room the header and the
     * segment slots do not have. */
    if (c->ncrc_bufs > PG_MAX_CRC_BUFS || c->nseg > PG_MAX_SEGS || !c->nodes_per_buf)
        return -EINVAL;
    bool taken = false;
    // The check runs before any segment is taken, so a map that fails it costs none, and it fills
    // c->crcs, which the header and the CRC buffers are made from.
    int rc = pg_crc_and_check(dev, c);
    if (!rc) {
        rc = pg_take_segs(dev, c);
        taken = true;
    }
    if (!rc)
        rc = pg_write_header_and_crcs(dev, c);
    if (!rc)
        rc = pg_write_nodes(dev, c);
    PXM_INFO(dev->ctrl, "wrote map node seg %u wb %u ret %d\n", c->seg ? c->seg->sf_no : 0, c->wb, rc);
    for (u32 i = 0; !rc && i < c->nseg; i++) {
        struct btu_segh *s = c->segs[i];
        spin_lock(&s->lock);
        s->uf_data0 = 1;
        // pg_write_next numbers only the segments it moves on to. Setting the number here covers
        // those the data did not reach, which would otherwise all claim sequence 0.
        s->uf_data1 = i;
        spin_unlock(&s->lock);
        rc = btu_seg_write(dev, s, SEGH_W_SYNC);
    }
    /* A dump that did not become whole leaves no segment typed as dump
     * behind for a later header write to make visible. */
    if (rc && taken)
        pg_release_segs(dev, c, c->nseg);
    return rc;
}
