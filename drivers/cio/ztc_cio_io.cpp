/* Command-I/O requests: the header, the split of a block request into an
 * unaligned head, an aligned middle and an unaligned tail, the scatter
 * entries of each from the host's array, and the pools requests live in. */
#include "cio/ztc_cio.h"

#include "diagnostic/pxmdebug.h"
#include "lib/ndm_mempool.h"

void ztc_cio_init(struct ztc_cio_io *io, u32 word0, u32 word1)
{
    io->magic = ZTC_CIO_IO_MAGIC;
    io->version = ZTC_CIO_IO_VERSION;
    io->word0 = word0;
    io->word1 = word1;
    io->rsvd20 = 0;
    memset(io->zone, 0, sizeof(io->zone));
    io->rsvd120 = 0;
    memset(io->rsvd128, 0, sizeof(io->rsvd128));
    io->rsvd144 = 0;
    io->rsvd152 = 0;
    io->rsvd160 = 0;
    memset(io->rsvd336, 0, sizeof(io->rsvd336));
    io->rsvd1048 = 0;
    io->rsvd1056 = 0;
    io->rsvd1064 = 0;
    io->rsvd1072 = 0;
    io->rsvd1076 = 0;
}

int unaligned_extents(const struct ztc_cio_extent *ext, struct ztc_cio_extent *head, struct ztc_cio_extent *tail,
                      int whole_block, u32 shift)
{
    const u64 b = 1ULL << shift;
    const u64 start = ext->start, end = ext->start + ext->len;
    const u64 start_down = start & ~(b - 1), end_down = end & ~(b - 1);
    u64 head_len, tail_len;

    if (b >= ext->len && start >> shift == end >> shift) {
        head_len = ext->len;
        tail_len = 0;
    } else {
        head_len = ((start + b - 1) & ~(b - 1)) - start;
        tail_len = end - end_down;
    }

    *head = {0, 0};
    *tail = {0, 0};
    if (head_len)
        *head = whole_block ? ztc_cio_extent{start_down, b} : ztc_cio_extent{start, head_len};
    if (tail_len)
        *tail = whole_block ? ztc_cio_extent{end_down, b} : ztc_cio_extent{end_down, tail_len};
    return whole_block;
}

int cio_add_unit(struct ztc_cio_io *io, struct ztc_cio_unit *unit, const struct ztc_cio_host_sg *sg, u32 elem,
                 u32 off, u32 bytes, const u64 *addr_tbl, struct ztc_cio_sg_pos *out)
{
    int added = 0;

    while (bytes && elem < sg->count) {
        const struct ztc_cio_host_elem *e = &sg->elem[elem];
        vmk_VA va;
        if (vmk_MA2VA(e->ma, e->len, &va) != VMK_OK)
            return -EFAULT;
        /* An outside consumer's request, not a broken invariant: refused. */
        if ((unit->sg - io->sg) + unit->nsg >= ZTC_CIO_MAX_SG)
            return -EINVAL;

        struct ztc_cio_sg *ent = &unit->sg[unit->nsg];
        u32 idx = (u32)(addr_tbl[0] - (u64)va);
        /* The offset counts too: a unit that starts inside an element must
         * not cover the bytes the one before it took. */
        ent->addr = addr_tbl[idx] + off;
        ent->flags = 0;
        u32 rest = e->len - off;
        if (rest > bytes) {
            ent->len = bytes;
            off += bytes;
        } else {
            ent->len = rest;
            off = 0;
            elem++;
        }
        unit->nsg++;
        bytes -= ent->len;
        added += (int)ent->len;
    }
    out->elem = elem;
    out->off = off;
    return added;
}

int cio_init_bio_extents(struct ztc_cio_io *io, const struct ztc_cio_host_sg *cmd, u64 start, u32 len, u32 elem,
                         u32 off, int split, const u64 *addr_tbl, u32 shift, struct ztc_cio_sg_pos *out)
{
    const u64 sectors = len / ZTC_CIO_SECTOR;
    /* An outside consumer's request, not a broken invariant: refused. */
    if (sectors > ZTC_CIO_MAX_SECTORS)
        return -EINVAL;

    struct ztc_cio_extent parts[ZTC_CIO_MAX_UNITS] = {};
    if (split) {
        struct ztc_cio_extent whole = {start, sectors};
        unaligned_extents(&whole, &parts[0], &parts[2], 0, shift);
        parts[1] = {start + parts[0].len, sectors - parts[0].len - parts[2].len};
    } else {
        parts[1] = {start, sectors};
    }

    struct ztc_cio_sg_pos pos = {elem, off};
    u32 nunits = 0, used = 0;
    u64 added = 0;
    for (const struct ztc_cio_extent &p : parts) {
        if (!p.len)
            continue;
        PXM_ASSERT(nunits < ZTC_CIO_MAX_UNITS);
        struct ztc_cio_unit *u = &io->units[nunits++];
        memset(u, 0, sizeof(*u));
        u->kind = ZTC_CIO_UNIT_KIND;
        u->sg = &io->sg[used];
        int rc = cio_add_unit(io, u, cmd, pos.elem, pos.off, (u32)(p.len * ZTC_CIO_SECTOR), addr_tbl, &pos);
        if (rc < 0)
            return rc;
        added += (u64)rc;
        used += (u32)u->nsg;
        u->start = p.start;
        u->len = p.len;
    }
    if (added % ZTC_CIO_SECTOR)
        return -EINVAL;
    if (added != len)
        return -E2BIG;
    io->nunits = nunits;
    *out = pos;
    return 0;
}

/* ---- Pools ------------------------------------------------------------------ */

int ztc_cio_create_pool(struct pxmdebug_ctrl *ctrl, struct ndm_mempool **out, const char *name, u32 obj_size,
                        u32 align, int min, int *freeze)
{
    return ndm_mempool_create(ctrl, name, obj_size, align, min, NDM_MEMPOOL_NO_MAX, out, freeze);
}

void ztc_cio_destroy_pool(struct ndm_mempool *pool)
{
    ndm_mempool_destroy(pool);
}

struct ztc_cio_io *ztc_cio_get_io(struct ndm_mempool *pool, int may_wait)
{
    return (struct ztc_cio_io *)ndm_mempool_alloc(pool, may_wait ? 0 : 1);
}

void ztc_cio_put_io(struct ndm_mempool *pool, struct ztc_cio_io *io)
{
    ndm_mempool_free(pool, io);
}

int ztc_cio_get_multi_io(struct ndm_mempool *pool, u32 count, struct ztc_cio_io **ios, int may_wait)
{
    return ndm_mempool_multi_alloc(pool, count, may_wait ? 0 : 1, (void **)ios);
}

void ztc_cio_put_multi_io(struct ndm_mempool *pool, u32 count, struct ztc_cio_io **ios)
{
    ndm_mempool_multi_free(pool, count, (void **)ios);
}
