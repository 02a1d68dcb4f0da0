/*
 * Builds the memory pools that IO requests come from and hands requests out and back. Reads,
 * writes and DW each have a family of pools by size, while other ops share one normal pool. Each
 * object is a single block holding the zio, its IO units, its descriptors, private space and, when
 * they fit, its MSC requests; otherwise those come from a shared group pool. A get picks the pool
 * by op and size, takes the objects, attaches groups if needed and then resets the fields. A put
 * does the reverse, guided by the pool and zone stored in the zio.
 */
#include "ndm/sch_helper.h"

#include "diagnostic/pxmdebug.h"
#include "lib/ndm_mempool.h"

namespace {

struct pool_row {
    u64 size;
    int mult;                       /* 0: the caller's default maximum */
};

// Sizes must double from row to row without gaps, because choose_pool computes a pool's index from
// the logarithm of the request size instead of searching.
const pool_row rd_rows[NDM_RD_POOLS] = {
    {4096, 0}, {8192, 24}, {16384, 20}, {32768, 16}, {65536, 8}, {131072, 2}, {262144, 2},
};
const pool_row wr_rows[NDM_WR_POOLS] = {
    {8192, 24}, {16384, 20}, {32768, 16}, {65536, 8}, {131072, 2}, {262144, 2},
};

/* What one pool is built from; the family names its messages. */
struct pool_spec {
    const char *what;               /* "Read", "Write", "DW" */
    const char *letter;
    u64 size;
    u32 units;
    u32 iodescs;
    u32 mscs;
    int max;
};

u64 div_up(u64 a, u64 b) { return (a + b - 1) / b; }

// Rounds up: 8192 gives 13 and 8193 gives 14. The early return keeps 0 and 1 away from clz, which
// is undefined for zero.
u32 ceil_log2(u64 v) { return v <= 1 ? 0 : 64 - __builtin_clzll(v - 1); }

// Rounds down and needs a nonzero v.
u32 log2_of(u64 v) { return 63 - __builtin_clzll(v); }

u32 mempool_max(int max) { return max < 0 ? NDM_MEMPOOL_NO_MAX : (u32)max; }

int *pool_freeze_flag(struct ndm_zone *zone) { return reinterpret_cast<int *>(&zone->dev->pool_frozen); }

/* Lays out the object and fixes the MSC storage form. Returns the object
 * size; the caller refuses it above the cap. */
s64 layout_pool(struct iopool *ip, const struct io_struct_params *p, u32 units, u32 iodescs, u32 mscs)
{
    ip->max_iounits = units;
    ip->max_iodescs = iodescs;
    ip->max_msc_reqs = mscs;
    ip->msc_size = sizeof(struct msc_req);
    ip->iou_off = sizeof(struct zio);
    // Each region starts where the one before it ends, so the order of these lines is the object's
    // memory layout, and prepare_zio turns the same offsets into pointers.
    ip->iodesc_off = ip->iou_off + units * sizeof(struct iounit);
    ip->priv_off = ip->iodesc_off + iodescs * sizeof(struct iodesc);
    u64 end = ip->priv_off + p->priv_sz;
    // Rounds up to 8 bytes so the MSC array starts aligned: 1001 becomes 1008, while 1008 stays.
    end = (end + 7) & ~7ull;
    ip->msc_off = (u32)end;
    // Small MSC arrays live at the end of the object. Larger ones add nothing to its size, and
    // get_ios must attach groups to each object instead.
    if ((u64)mscs * sizeof(struct msc_req) <= NDM_IOPOOL_MAX_INLINE_MSC) {
        ip->store = MSC_STORE_INLINE;
        end += (u64)mscs * sizeof(struct msc_req);
    } else {
        ip->store = MSC_STORE_GROUPS;
    }
    ip->obj_size = end;
    return (s64)end;
}

int build_family_pool(struct ndm_zone *zone, struct iopool *ip, const struct io_struct_params *p,
                      const pool_spec &s, u32 op)
{
    // -1 stands for no maximum and becomes NDM_MEMPOOL_NO_MAX below. Any other maximum must reach
    // the two objects that the pool is created with as its minimum.
    if (s.max != -1 && s.max < 2) {
        PXM_ERR(zone->ctrl, "%s IO pool creation failed due to invalid number of objects.  Min: %d Max: %d Size: %llu",
                s.what, 2, s.max, (unsigned long long)s.size);
        return -EINVAL;
    }
    s64 obj = layout_pool(ip, p, s.units, s.iodescs, s.mscs);
    if (obj > NDM_IOPOOL_MAX_OBJ) {
        PXM_ERR(zone->ctrl, "%s Pool (io-sz: %llu) IO object size calculated as %lld is unsupported.", s.what,
                (unsigned long long)s.size, (long long)obj);
        return -EINVAL;
    }
    // The size goes into the name in KiB, so the 65536-byte read pool ends in "r64".
    pxm_scnprintf(ip->name, sizeof(ip->name), "%s_%s_%s%llu", "ztcsch", zone->name, s.letter,
             (unsigned long long)(s.size / 1024));
    for (u64 &l : ip->limit)
        l = 0;
    // Only the family's own op gets a limit; choose_pool reads it from the first pool as the base
    // of its index calculation.
    ip->limit[op] = s.size;
    int rc = ndm_mempool_create(zone->ctrl, ip->name, (u32)obj, 8, 2, mempool_max(s.max), &ip->mp,
                                pool_freeze_flag(zone));
    if (rc) {
        ip->mp = nullptr;
        PXM_ERR(zone->ctrl, "%s IO pool creation failed with err: %d min_objs requested: %d max_objs requested: %d io-sz: %llu.",
                s.what, rc, 2, s.max, (unsigned long long)s.size);
        return rc;
    }
    return 0;
}

struct iopool_family *family_of(struct ndm_zone *zone, u32 kind)
{
    switch (kind) {
    case NIO_OP_READ:
        return &zone->rd_pools;
    case NIO_OP_DW:
        return &zone->dw_pools;
    default:
        return &zone->wr_pools;
    }
}

int build_rd_pools(struct ndm_zone *zone, const struct io_struct_params *p)
{
    // Doubling the maximum makes the last pool built the first power of two that holds it. A
    // maximum of 100000 gives 200000, so rows up to 131072 are built; with 65536 the loop stops
    // after the 65536 row.
    u64 l = 2 * p->max_rd_sz;
    if (l <= 4096)
        return 0;
    struct iopool_family *f = &zone->rd_pools;
    for (const pool_row &r : rd_rows) {
        if (r.size >= l)
            break;
        u32 units = (u32)(r.size / p->rd_iou_sz);
        // A row with a multiplier scales with the zone: 64 DUs and a multiplier of 24 allow 1536
        // objects. A multiplier of 0 takes the caller's default instead.
        pool_spec s = {"Read", "r", r.size, units, (u32)(r.size / p->buf_sz), units,
                       r.mult ? (int)zone->num_dus * r.mult : p->dflt_max_objs};
        int rc = build_family_pool(zone, &f->pools[f->n], p, s, NIO_OP_READ);
        if (rc)
            return rc;
        // Counted only once the pool exists, so cleanup_pools never destroys one whose creation
        // failed.
        f->n++;
    }
    return 0;
}

int build_wr_pools(struct ndm_zone *zone, const struct io_struct_params *p)
{
    u64 l = 2 * p->max_wr_sz;
    if (l <= 8192)
        return 0;
    struct iopool_family *f = &zone->wr_pools;
    for (const pool_row &r : wr_rows) {
        if (r.size >= l)
            break;
        u32 units = (u32)(r.size / p->wr_iou_sz);
        pool_spec s = {"Write", "w", r.size, units, (u32)(r.size / p->buf_sz), units,
                       (int)zone->num_dus * r.mult};
        int rc = build_family_pool(zone, &f->pools[f->n], p, s, NIO_OP_WRITE);
        if (rc)
            return rc;
        f->n++;
    }
    return 0;
}

int build_dw_pools(struct ndm_zone *zone, const struct io_struct_params *p)
{
    // The loop has to cover both the largest DW request and the largest one handled as dual, so
    // the bigger of the two sets the end.
    u64 l = 2 * (p->max_dw_sz > p->dw_dual_sz ? p->max_dw_sz : p->dw_dual_sz);
    if (l <= 4096)
        return 0;
    struct iopool_family *f = &zone->dw_pools;
    u64 w = zone->wr_data_sz << zone->dev->plane_shift;
    for (u64 sz = 4096; sz < l && f->n < NDM_DW_POOLS; sz *= 2) {
        u64 units = div_up(sz, p->dw_iou_sz);
        u64 span = sz;
        // Sizes up to dw_dual_sz get descriptors for twice their bytes, and units for whichever of
        // the single and dual layouts needs more.
        if (sz <= p->dw_dual_sz) {
            u64 dual = div_up(2 * sz, p->dw_dual_unit);
            if (dual > units)
                units = dual;
            span = 2 * sz;
        }
        int max = p->dflt_max_objs;
        if (sz > 16384) {
            // Larger pools are capped by how many requests fill two widths w, with a floor of 2.
            // For w of 98304, a size of 32768 gives 6 and so 12 objects per DU, while 131072 gives
            // 2 and so 4 per DU.
            u64 per = div_up(2 * w, sz);
            max = (int)(zone->num_dus * 2 * (per > 2 ? per : 2));
        }
        pool_spec s = {"DW", "d", sz, (u32)units, (u32)div_up(span, p->buf_sz),
                       (u32)(units + 2 * div_up(sz, zone->tp_page_sz)), max};
        int rc = build_family_pool(zone, &f->pools[f->n], p, s, NIO_OP_DW);
        if (rc)
            return rc;
        f->n++;
    }
    return 0;
}

void cleanup_normal_pool(struct ndm_zone *zone)
{
    if (zone->nrm_pool.mp) {
        ndm_mempool_destroy(zone->nrm_pool.mp);
        zone->nrm_pool.mp = nullptr;
    }
}

void cleanup_grp_pool(struct ndm_zone *zone)
{
    if (zone->grp_pool) {
        ndm_mempool_destroy(zone->grp_pool);
        zone->grp_pool = nullptr;
    }
}

int create_grp_pool(struct ndm_zone *zone)
{
    char name[20];
    pxm_scnprintf(name, sizeof(name), "%s_%s_%s", "ztcsch", zone->name, "grp");
    int rc = ndm_mempool_create(zone->ctrl, name, sizeof(struct msc_req_grp), 8, 4, NDM_MEMPOOL_NO_MAX,
                                &zone->grp_pool, pool_freeze_flag(zone));
    if (rc) {
        zone->grp_pool = nullptr;
        PXM_ERR(zone->ctrl, "msc_req_grp mempool %s creation failed with err %d", name, rc);
    }
    return rc;
}

// Works after a partial build as well as a full one: missing pools are skipped, and pointers and
// counts are cleared on the way, so a second call finds nothing to destroy.
void undo_all(struct ndm_zone *zone)
{
    cleanup_grp_pool(zone);
    cleanup_normal_pool(zone);
    cleanup_pools(zone, NIO_OP_DW);
    cleanup_pools(zone, NIO_OP_WRITE);
    cleanup_pools(zone, NIO_OP_READ);
}

// Returns null when no pool fits. Ops above NIO_OP_WRITE go to the normal pool; the others use
// their family, where anything up to the first pool's limit takes the first pool.
struct iopool *choose_pool(struct ndm_zone *zone, const struct iorp *rp)
{
    if (rp->op > NIO_OP_WRITE)
        return get_iopool_slow(zone, rp);
    struct iopool_family *f = family_of(zone, rp->op);
    if (f->n) {
        u64 b = f->pools[0].limit[rp->op];
        if (rp->io_sz <= b)
            return &f->pools[0];
        // With a first pool of 4096, a request of 12288 gives 14 - 12 = 2, the 16384 pool. An
        // index past the last pool means the request is too big.
        u32 idx = ceil_log2(rp->io_sz) - log2_of(b);
        if (idx < f->n)
            return &f->pools[idx];
    }
    return nullptr;
}

/* Steps 1-4 of the choice, with their messages. */
int pick_pool(struct ndm_zone *zone, const struct iorp *rp, struct iopool **out)
{
    if (rp->op >= NIO_OP_MAX) {
        PXM_ERR(zone->ctrl, "The IO allocation request has invalid optype: %d.", (int)rp->op);
        return -EINVAL;
    }
    struct iopool *ip = choose_pool(zone, rp);
    if (!ip) {
        PXM_ERR(zone->ctrl, "There is no pool to match requested object size. Requested object size is: %lld.",
                (long long)rp->io_sz);
        return -EINVAL;
    }
    // The pool was chosen by size alone, so a small request split into many units or buffers can
    // still exceed its arrays. It is refused here, not moved to a larger pool.
    if (rp->num_iounits > (s32)ip->max_iounits || rp->num_bufs > (s32)ip->max_iodescs) {
        PXM_ERR(zone->ctrl, "Invalid IO alloc req MAX/Req: IOunits (%d/%d) IOBuffs (%d/%d).", (int)ip->max_iounits,
                rp->num_iounits, (int)ip->max_iodescs, rp->num_bufs);
        return -EINVAL;
    }
    *out = ip;
    return 0;
}

void prepare_zio(struct ndm_zone *zone, struct iopool *ip, struct zio *z, const struct iorp *rp)
{
    char *base = reinterpret_cast<char *>(z);
    struct nio *n = &z->nio;

    z->zone = zone;
    z->pool = ip;
    z->in_use = 0;
    n->op = NIO_OP_MAX;
    n->end_io_data = 0;
    n->flags = 0;
    n->cnt = 0;
    n->end_io = nullptr;
    n->status = 0;
    n->wlc_type = -1;
    n->iou = reinterpret_cast<struct iounit *>(base + ip->iou_off);
    // A request without buffers gets a null descriptor pointer, although the object still has the
    // space.
    n->iodesc = rp->num_bufs ? reinterpret_cast<struct iodesc *>(base + ip->iodesc_off) : nullptr;
    n->priv = base + ip->priv_off;
    // For the group form, take_groups has already stored the group pointers in the zio, so the
    // storage fields must be left alone here.
    if (ip->store == MSC_STORE_INLINE) {
        z->msc_storage.a.arr = base + ip->msc_off;
        z->msc_storage.a.cnt = sizeof(struct msc_req);
    }
    z->msc_used = 0;
    z->sync_io_waitq_idx = NDM_SYNC_WAITQS;
    z->sync_status = 0;
    z->priv_word = 0;
    z->max_iounits = ip->max_iounits;
    z->max_iodescs = ip->max_iodescs;
    z->max_msc_reqs = ip->max_msc_reqs;
}

int take_groups(struct ndm_zone *zone, struct zio *z, int nowait)
{
    return ndm_mempool_multi_alloc(zone->grp_pool, MSC_REQ_GRPS, nowait, reinterpret_cast<void **>(z->msc_storage.grps));
}

void put_groups(struct zio *z)
{
    ndm_mempool_multi_free(z->zone->grp_pool, MSC_REQ_GRPS, reinterpret_cast<void **>(z->msc_storage.grps));
}

// Either all count objects are handed out or none: out is written only after everything has been
// obtained. The local array limits count to 2, which ndm_get_multiple_io enforces.
int get_ios(struct ndm_zone *zone, const struct iorp *rp, int count, struct nio **out, int nowait)
{
    struct iopool *ip;
    int rc = pick_pool(zone, rp, &ip);
    if (rc)
        return rc;

    void *objs[2];
    if (count == 1) {
        objs[0] = ndm_mempool_alloc(ip->mp, nowait);
        rc = objs[0] ? 0 : -ENOMEM;
    } else {
        rc = ndm_mempool_multi_alloc(ip->mp, (u32)count, nowait, objs);
    }
    if (rc) {
        mp_ctr_grp_add(zone->io_ctrs, NDM_IOCTR_FAIL, (u64)count);
        return rc;
    }

    if (ip->store == MSC_STORE_GROUPS) {
        for (int i = 0; i < count; i++) {
            struct zio *z = static_cast<struct zio *>(objs[i]);
            // put_groups finds the group pool through z->zone, so this must be set before the
            // unwind below can run; prepare_zio comes too late for that.
            z->zone = zone;
            rc = take_groups(zone, z, nowait);
            if (rc) {
                // Object i got no groups, so only the ones before it give theirs back; then all
                // objects return to the pool.
                while (i-- > 0)
                    put_groups(static_cast<struct zio *>(objs[i]));
                if (count == 1)
                    ndm_mempool_free(ip->mp, objs[0]);
                else
                    ndm_mempool_multi_free(ip->mp, (u32)count, objs);
                return rc;
            }
        }
    }

    for (int i = 0; i < count; i++) {
        struct zio *z = static_cast<struct zio *>(objs[i]);
        prepare_zio(zone, ip, z, rp);
        out[i] = &z->nio;
    }
    mp_ctr_grp_add(zone->io_ctrs, NDM_IOCTR_ALLOC, (u64)count);
    return 0;
}

bool refuse_unpooled(struct zio *z)
{
    if (z->pool)
        return false;
    PXM_ERR(z->zone ? z->zone->ctrl : nullptr,
            "IO request(zio=%p) returned through ndm_put_io() did not come from a IO pool.", (void *)z);
    return true;
}

} // namespace

int create_io_normal_pool(struct ndm_zone *zone, const struct io_struct_params *p)
{
    struct iopool *ip = &zone->nrm_pool;
    // One object must serve a read, a write or an erase, so each count is the largest that any of
    // them needs. For example, reads needing 4 units, writes 2 and erases 8 give 8.
    u64 units = p->nrm_rd_sz / p->rd_iou_sz;
    if (p->nrm_wr_sz / p->wr_iou_sz > units)
        units = p->nrm_wr_sz / p->wr_iou_sz;
    if (p->nrm_er_sz / p->er_iou_sz > units)
        units = p->nrm_er_sz / p->er_iou_sz;
    u64 iodescs = (p->nrm_rd_sz > p->nrm_wr_sz ? p->nrm_rd_sz : p->nrm_wr_sz) / p->buf_sz;
    u64 mscs = p->nrm_rd_sz / zone->rd_blk_sz;
    if (p->nrm_wr_sz / zone->wr_blk_sz > mscs)
        mscs = p->nrm_wr_sz / zone->wr_blk_sz;
    if (p->nrm_er_sz / zone->er_blk_sz > mscs)
        mscs = p->nrm_er_sz / zone->er_blk_sz;
    int max = 24 * (int)zone->num_dus;

    if (max < 2) {
        PXM_ERR(zone->ctrl, "Normal sized IO pool creation failed due to invalid number of objects.  Min: %d Max: %d", 2,
                max);
        return -EINVAL;
    }
    s64 obj = layout_pool(ip, p, (u32)units, (u32)iodescs, (u32)mscs);
    /* the normal pool keeps its MSC requests inside the object whatever they take */
    if (ip->store != MSC_STORE_INLINE) {
        ip->store = MSC_STORE_INLINE;
        // layout_pool left the array out of the size when it chose groups, so it is added here;
        // msc_off already points to where it starts.
        obj += (s64)(mscs * sizeof(struct msc_req));
        ip->obj_size = (u64)obj;
    }
    if (obj > NDM_IOPOOL_MAX_OBJ) {
        PXM_ERR(zone->ctrl, "Normal IO object size calculated as %lld is unsupported.", (long long)obj);
        return -EINVAL;
    }
    pxm_scnprintf(ip->name, sizeof(ip->name), "%s_io_%s_%s", "ztcsch", zone->name, "no");
    for (u64 &l : ip->limit)
        l = 0;
    // Limits differ by op. An op whose limit stays 0 is turned away by get_iopool_slow for any
    // nonzero size.
    ip->limit[NIO_OP_ERASE] = p->nrm_er_sz;
    ip->limit[NIO_OP_ALT_SET] = p->nrm_wr_sz;
    ip->limit[NIO_OP_ALT_SCAN] = p->nrm_wr_sz;
    int rc = ndm_mempool_create(zone->ctrl, ip->name, (u32)obj, 8, 2, (u32)max, &ip->mp, pool_freeze_flag(zone));
    if (rc) {
        ip->mp = nullptr;
        PXM_ERR(zone->ctrl, "Normal sized IO pool creation failed with err: %d min_objs requested: %d max_objs requested: %d.",
                rc, 2, max);
    }
    return rc;
}

struct iopool *get_iopool_slow(struct ndm_zone *zone, const struct iorp *rp)
{
    struct iopool *ip = &zone->nrm_pool;
    // The pool pointer is tested first, so requests made before the normal pool is built, or after
    // it is destroyed, get null.
    if (!ip->mp || rp->op < NIO_OP_SUB_BI_READ || rp->op > NIO_OP_ALT_SCAN || rp->io_sz > ip->limit[rp->op])
        return nullptr;
    return ip;
}

void cleanup_pools(struct ndm_zone *zone, u32 kind)
{
    struct iopool_family *f = family_of(zone, kind);
    // The count drops before each destroy and ends at 0, which also makes choose_pool return null
    // for this family.
    while (f->n) {
        struct iopool *ip = &f->pools[--f->n];
        ndm_mempool_destroy(ip->mp);
        ip->mp = nullptr;
    }
}

// Builds in a fixed order and stops at the first failure, whose code is returned after everything
// built so far has been undone.
int ndm_init_io_structures(struct ndm_zone *zone, const struct io_struct_params *p)
{
    int rc = build_rd_pools(zone, p);
    if (!rc)
        rc = build_wr_pools(zone, p);
    if (!rc)
        rc = build_dw_pools(zone, p);
    if (!rc)
        rc = create_io_normal_pool(zone, p);
    if (!rc)
        rc = create_grp_pool(zone);
    if (rc)
        undo_all(zone);
    return rc;
}

void ndm_cleanup_io_structures(struct ndm_zone *zone)
{
    undo_all(zone);
}

int ndm_get_io(struct ndm_zone *zone, const struct iorp *rp, struct nio **out, int nowait)
{
    return get_ios(zone, rp, 1, out, nowait);
}

int ndm_get_multiple_io(struct ndm_zone *zone, const struct iorp *rp, int count, struct nio **out, int nowait)
{
    if (count < 1 || count > 2)
        return -EINVAL;
    return get_ios(zone, rp, count, out, nowait);
}

int ndm_put_io(struct nio *nio)
{
    return ndm_put_multiple_io(1, &nio);
}

// All requests must come from the same pool and zone, because those of the first one are used for
// the whole batch.
int ndm_put_multiple_io(int count, struct nio **nios)
{
    if (count < 1)
        return -EINVAL;
    // Every entry is checked before anything is released, so a refused batch leaves all its
    // requests with the caller.
    for (int i = 0; i < count; i++)
        if (refuse_unpooled(nio_to_zio(nios[i])))
            return -EINVAL;

    struct zio *first = nio_to_zio(nios[0]);
    struct iopool *ip = first->pool;
    struct ndm_zone *zone = first->zone;
    // Groups go back first, while the objects that hold the pointers to them still belong to the
    // caller.
    for (int i = 0; i < count; i++)
        if (ip->store == MSC_STORE_GROUPS)
            put_groups(nio_to_zio(nios[i]));
    if (count == 1) {
        ndm_mempool_free(ip->mp, first);
    } else {
        void *objs[16];
        for (int done = 0; done < count;) {
            // Frees in batches of at most 16 to keep the pointer array on the stack; 40 requests
            // go as 16, 16 and 8.
            int k = count - done < 16 ? count - done : 16;
            for (int i = 0; i < k; i++)
                objs[i] = nio_to_zio(nios[done + i]);
            ndm_mempool_multi_free(ip->mp, (u32)k, objs);
            done += k;
        }
    }
    mp_ctr_grp_add(zone->io_ctrs, NDM_IOCTR_FREE, (u64)count);
    return 0;
}
