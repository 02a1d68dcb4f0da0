/* The zone's request pools on zone "a0": which pools are built and named,
 * which pool a request lands in, what a taken request carries, refusals,
 * the maximum and the undoing of a failed build. */
#include "sch_fixture.h"

#include <algorithm>
#include <set>
#include <string>

#include "lib/ndm_mempool.h"
#include "ndm/sch_helper.h"

namespace {

// Sizes are in bytes, and the tests' expected pools and limits follow from them. Reads get pools
// of 4 to 128 KiB and writes of 8 to 128 KiB, each twice the one before. Fields not set here stay
// zero.
io_struct_params a0_params()
{
    io_struct_params p{};
    p.nrm_rd_sz = 32768;
    p.max_rd_sz = 131072;
    p.rd_iou_sz = 4096;
    p.nrm_wr_sz = 131072;
    p.max_wr_sz = 131072;
    p.wr_iou_sz = 8192;
    p.nrm_er_sz = 4u << 20;
    p.er_iou_sz = 4u << 20;
    p.dw_dual_sz = 16384;
    p.dw_dual_unit = 4096;
    p.max_dw_sz = 131072;
    p.dw_iou_sz = 512;              /* sector-granular: the largest DW pool stores groups */
    p.buf_sz = 4096;
    p.priv_sz = 64;
    // NowaitAtTheMaximumFailsAndCounts relies on this: its array holds exactly eight requests, so
    // change both together.
    p.dflt_max_objs = 8;
    return p;
}

// Only names that begin with "ztcsch_" are kept, so an empty result means no pool entry is left,
// not that the list itself is empty. The set makes the comparison independent of the order of
// registration.
std::set<std::string> reg_names(struct pxmdebug_ctrl *ctrl)
{
    std::set<std::string> out;
    struct vreg *r;
    list_for_each_entry(r, &ctrl->reg_list, link)
    {
        if (std::string(r->name).rfind("ztcsch_", 0) == 0)
            out.insert(r->name);
    }
    return out;
}

class IoPool : public SchZoneTest {
protected:
    // Tests compare these counters with absolute values, so they rely on them being zero when a
    // test starts.
    u64 ctr(u32 i) { return mp_ctr_grp_get_val(&dev->io_ctrs, i); }
};

TEST_F(IoPool, InitRegistersEveryPoolAndCleanupRemovesThem)
{
    io_struct_params p = a0_params();
    ASSERT_EQ(ndm_init_io_structures(zone, &p), 0);
    // The number in a name is the pool's largest size in KiB. The whole set is compared, so an
    // extra pool fails the test just as a missing one does.
    const std::set<std::string> want = {
        "ztcsch_a0_r4",  "ztcsch_a0_r8",  "ztcsch_a0_r16",  "ztcsch_a0_r32",  "ztcsch_a0_r64", "ztcsch_a0_r128",
        "ztcsch_a0_w8",  "ztcsch_a0_w16", "ztcsch_a0_w32",  "ztcsch_a0_w64",  "ztcsch_a0_w128",
        "ztcsch_a0_d4",  "ztcsch_a0_d8",  "ztcsch_a0_d16",  "ztcsch_a0_d32",  "ztcsch_a0_d64", "ztcsch_a0_d128",
        "ztcsch_io_a0_no", "ztcsch_a0_grp",
    };
    EXPECT_EQ(reg_names(zone->ctrl), want);
    EXPECT_EQ(zone->rd_pools.n, 6u);
    EXPECT_EQ(zone->wr_pools.n, 5u);
    EXPECT_EQ(zone->dw_pools.n, 6u);
    // Pools stand in ascending order of size, so index 5 is d128 and index 4 is d64. With 512-byte
    // units that is 131072 / 512 = 256 units stored in groups, against 128 still stored inline.
    EXPECT_EQ(zone->dw_pools.pools[5].store, (u32)MSC_STORE_GROUPS);
    EXPECT_EQ(zone->dw_pools.pools[4].store, (u32)MSC_STORE_INLINE);
    EXPECT_TRUE(log_lines().empty());

    ndm_cleanup_io_structures(zone);
    EXPECT_TRUE(reg_names(zone->ctrl).empty());
    EXPECT_EQ(zone->grp_pool, nullptr);
    expect_nothing_left();
}

TEST_F(IoPool, RequestsTakeTheSmallestFittingPoolAndComeReady)
{
    io_struct_params p = a0_params();
    ASSERT_EQ(ndm_init_io_structures(zone, &p), 0);
    struct take_case {
        u32 op;
        u64 io_sz;
        int bufs;
        const char *pool;
    };
    // Sizes sit on the edges: 16384 bytes still fit r16, one byte more moves to r32, and 65537 is
    // just past w64. Erase and alternate scan have no pools by size and share the normal pool.
    const take_case cases[] = {
        {NIO_OP_READ, 100, 1, "ztcsch_a0_r4"},
        {NIO_OP_READ, 16384, 4, "ztcsch_a0_r16"},
        {NIO_OP_READ, 16385, 0, "ztcsch_a0_r32"},
        {NIO_OP_READ, 131072, 32, "ztcsch_a0_r128"},
        {NIO_OP_WRITE, 65537, 1, "ztcsch_a0_w128"},
        {NIO_OP_DW, 131072, 1, "ztcsch_a0_d128"},
        {NIO_OP_ERASE, 4u << 20, 0, "ztcsch_io_a0_no"},
        {NIO_OP_ALT_SCAN, 131072, 0, "ztcsch_io_a0_no"},
    };
    for (const take_case &c : cases) {
        SCOPED_TRACE(c.pool);
        iorp rp = {c.op, c.io_sz, 1, c.bufs};
        struct nio *n = nullptr;
        ASSERT_EQ(ndm_get_io(zone, &rp, &n, 1), 0);
        struct zio *z = nio_to_zio(n);
        EXPECT_STREQ(z->pool->name, c.pool);
        EXPECT_EQ(z->zone, zone);
        // The operation and wlc_type start at values that are not valid, for the caller to fill
        // in. NIO_OP_MAX itself is refused as an optype. The queue index below is one past the
        // last queue, so an unarmed request names none.
        EXPECT_EQ(n->op, (u32)NIO_OP_MAX);
        EXPECT_EQ(n->wlc_type, -1);
        EXPECT_EQ(n->end_io, nullptr);
        EXPECT_EQ(z->sync_io_waitq_idx, (u32)NDM_SYNC_WAITQS);
        EXPECT_EQ(z->in_use, 0u);
        EXPECT_EQ(z->msc_used, 0u);
        EXPECT_EQ(z->max_msc_reqs, z->pool->max_msc_reqs);
        // A pooled request is one block: the zio at its start, then the units and the private area
        // at offsets fixed by the pool. The bounds lo and hi catch a part that runs past the
        // object.
        char *lo = reinterpret_cast<char *>(z), *hi = lo + z->pool->obj_size;
        EXPECT_EQ(reinterpret_cast<char *>(n->iou), lo + z->pool->iou_off);
        EXPECT_EQ(n->iodesc == nullptr, c.bufs == 0);
        EXPECT_EQ(reinterpret_cast<char *>(n->priv), lo + z->pool->priv_off);
        /* every MSC request is addressable and lies in the object or its groups */
        struct msc_req *last = zio_msc_req(z, z->max_msc_reqs - 1);
        last->len = 1;
        if (z->pool->store == MSC_STORE_INLINE) {
            // For inline storage a.cnt holds the size of one MSC request, not how many there are.
            // Early requests use the same field for their number of requests.
            EXPECT_EQ(z->msc_storage.a.cnt, (u32)sizeof(struct msc_req));
            EXPECT_LE(reinterpret_cast<char *>(last + 1), hi);
        } else {
            // The 131072-byte DW case comes here. Its MSC requests lie outside the object, so hi
            // does not bound them and each group pointer is checked instead.
            for (struct msc_req_grp *g : z->msc_storage.grps)
                EXPECT_NE(g, nullptr);
        }
        EXPECT_EQ(ndm_put_io(n), 0);
    }
    EXPECT_EQ(ctr(NDM_IOCTR_ALLOC), std::size(cases));
    EXPECT_EQ(ctr(NDM_IOCTR_FREE), std::size(cases));
    ndm_cleanup_io_structures(zone);
    expect_nothing_left();
}

TEST_F(IoPool, RefusesRequestsNoPoolServes)
{
    io_struct_params p = a0_params();
    ASSERT_EQ(ndm_init_io_structures(zone, &p), 0);
    struct refuse_case {
        iorp rp;
        const char *log;
    };
    // The unit and buffer limits come from the pool that was picked: 4096 bytes select r4, which
    // holds 4096 / 4096 = 1 unit, so asking for two is refused. The size cases are one byte over
    // the largest pool.
    const refuse_case cases[] = {
        {{NIO_OP_READ, 131073, 1, 1},
         "There is no pool to match requested object size. Requested object size is: 131073."},
        {{NIO_OP_MAX, 4096, 1, 1}, "The IO allocation request has invalid optype: 7."},
        {{NIO_OP_READ, 4096, 2, 1}, "Invalid IO alloc req MAX/Req: IOunits (1/2) IOBuffs (1/1)."},
        {{NIO_OP_READ, 4096, 1, 2}, "Invalid IO alloc req MAX/Req: IOunits (1/1) IOBuffs (1/2)."},
        /* the normal pool serves no sub-block read of any size */
        {{NIO_OP_SUB_BI_READ, 1, 1, 0},
         "There is no pool to match requested object size. Requested object size is: 1."},
        {{NIO_OP_ERASE, (4u << 20) + 1, 1, 0},
         "There is no pool to match requested object size. Requested object size is: 4194305."},
    };
    for (const refuse_case &c : cases) {
        SCOPED_TRACE(c.log);
        plat_dmesg_clear();
        struct nio *n = nullptr;
        EXPECT_EQ(ndm_get_io(zone, &c.rp, &n, 1), -EINVAL);
        EXPECT_EQ(n, nullptr);
        EXPECT_EQ(count_lines_with(c.log), 1);
    }
    plat_dmesg_clear();
    iorp rd = {NIO_OP_READ, 4096, 1, 1};
    struct nio *ns[3] = {};
    // Two requests per call are accepted elsewhere in these tests, three are not. A bad count is
    // refused without a log line, unlike the cases above.
    for (int count : {0, 3}) {
        EXPECT_EQ(ndm_get_multiple_io(zone, &rd, count, ns, 1), -EINVAL);
        EXPECT_EQ(ns[0], nullptr);
    }
    EXPECT_TRUE(log_lines().empty());
    EXPECT_EQ(ctr(NDM_IOCTR_ALLOC), 0u);
    ndm_cleanup_io_structures(zone);

    /* reads of 2048 bytes at most build no read pool */
    p.max_rd_sz = 2048;
    // The build succeeds with no read pool at all. The lack shows only when a read is asked for,
    // with the same message as an oversized one.
    ASSERT_EQ(ndm_init_io_structures(zone, &p), 0);
    EXPECT_EQ(zone->rd_pools.n, 0u);
    struct nio *n = nullptr;
    iorp tiny = {NIO_OP_READ, 1, 1, 1};
    EXPECT_EQ(ndm_get_io(zone, &tiny, &n, 1), -EINVAL);
    EXPECT_EQ(count_lines_with("Requested object size is: 1."), 1);
    ndm_cleanup_io_structures(zone);
    expect_nothing_left();
}

TEST_F(IoPool, NowaitAtTheMaximumFailsAndCounts)
{
    io_struct_params p = a0_params();
    ASSERT_EQ(ndm_init_io_structures(zone, &p), 0);
    iorp rp = {NIO_OP_READ, 4096, 1, 1};
    struct nio *held[8];
    // Four calls of two reach the maximum of eight. The counters count requests, not calls, hence
    // 8 allocations below.
    for (int i = 0; i < 8; i += 2)
        ASSERT_EQ(ndm_get_multiple_io(zone, &rp, 2, &held[i], 1), 0);
    struct nio *n = nullptr;
    EXPECT_EQ(ndm_get_io(zone, &rp, &n, 1), -ENOMEM);
    EXPECT_EQ(ctr(NDM_IOCTR_FAIL), 1u);
    EXPECT_EQ(ctr(NDM_IOCTR_ALLOC), 8u);

    ASSERT_EQ(ndm_put_io(held[7]), 0);
    struct nio *two[2] = {};
    // One object is free, so the pair can be served only by half and fails as a whole. Both
    // requests count as failures: 1 + 2 = 3. The single take that follows succeeds only if the
    // half was given back.
    EXPECT_NE(ndm_get_multiple_io(zone, &rp, 2, two, 1), 0);
    EXPECT_EQ(ctr(NDM_IOCTR_FAIL), 3u);
    EXPECT_EQ(ndm_get_io(zone, &rp, &held[7], 1), 0);

    EXPECT_EQ(ndm_put_multiple_io(8, held), 0);
    // One early put plus the eight here make 9. The object given back inside the failed pair is
    // not counted as a free.
    EXPECT_EQ(ctr(NDM_IOCTR_FREE), 9u);
    EXPECT_TRUE(log_lines().empty());
    ndm_cleanup_io_structures(zone);
    expect_nothing_left();
}

TEST_F(IoPool, GroupShortageGivesTheObjectBack)
{
    io_struct_params p = a0_params();
    ASSERT_EQ(ndm_init_io_structures(zone, &p), 0);
    struct iopool *d128 = &zone->dw_pools.pools[5];
    iorp rp = {NIO_OP_DW, 131072, 1, 1};
    struct nio *held[2] = {};
    for (struct nio *&n : held)
        ASSERT_EQ(ndm_get_io(zone, &rp, &n, 1), 0);     /* uses up the groups in reserve */
    EXPECT_EQ(atomic_read(&d128->mp->out), 2);

    // The rule names the group slab, so the shortage strikes the groups and not the d128 object.
    // The out count staying at 2 shows that the object did not remain taken.
    plat_fail_add({PLAT_FAIL_SLAB_ALLOC, 0, 0, "ztcsch_a0_grp", 0});
    struct nio *n = nullptr;
    EXPECT_EQ(ndm_get_io(zone, &rp, &n, 1), -ENOMEM);
    EXPECT_EQ(n, nullptr);
    EXPECT_EQ(atomic_read(&d128->mp->out), 2);
    plat_fail_clear();

    EXPECT_EQ(ndm_put_multiple_io(2, held), 0);
    EXPECT_EQ(atomic_read(&d128->mp->out), 0);
    ndm_cleanup_io_structures(zone);
    expect_nothing_left();
}

TEST_F(IoPool, PutOfARequestWithoutPoolIsLoggedAndLeft)
{
    io_struct_params p = a0_params();
    ASSERT_EQ(ndm_init_io_structures(zone, &p), 0);
    // This zio lives on the stack with a null pool, so a put must refuse it without trying to
    // release its memory.
    struct zio early = {};
    early.zone = zone;
    struct nio *n = &early.nio;
    EXPECT_EQ(ndm_put_io(n), -EINVAL);
    EXPECT_EQ(count_lines_with("did not come from a IO pool"), 1);

    /* a batch with one such request returns none of them */
    iorp rp = {NIO_OP_READ, 4096, 1, 1};
    struct nio *pair[2] = {};
    ASSERT_EQ(ndm_get_io(zone, &rp, &pair[0], 1), 0);
    // The bad request comes second, so the batch must be checked in full before anything is
    // returned. The free count of 0 and the later single put show that pair[0] was still held.
    pair[1] = n;
    EXPECT_EQ(ndm_put_multiple_io(2, pair), -EINVAL);
    EXPECT_EQ(ndm_put_multiple_io(0, pair), -EINVAL);
    EXPECT_EQ(ctr(NDM_IOCTR_FREE), 0u);
    EXPECT_EQ(ndm_put_io(pair[0]), 0);
    ndm_cleanup_io_structures(zone);
    expect_nothing_left();
}

TEST_F(IoPool, FailedBuildUndoesEverything)
{
    struct build_case {
        const char *name;
        // Each case bends a fresh copy of the parameters, so the failures do not add up.
        void (*bend)(io_struct_params &);
        const char *log;
    };
    // The DW case asks for 65536 / 16 = 4096 units in the 64 KiB pool. The normal case asks for
    // 2^40 / 64 = 2^34 units, a count that does not fit in 32 bits.
    const build_case cases[] = {
        {"default maximum 1", [](io_struct_params &p) { p.dflt_max_objs = 1; },
         "Read IO pool creation failed due to invalid number of objects.  Min: 2 Max: 1 Size: 4096"},
        {"read object too big", [](io_struct_params &p) { p.priv_sz = 140000; },
         "Read Pool (io-sz: 4096) IO object size calculated as"},
        {"DW object too big", [](io_struct_params &p) { p.dw_iou_sz = 16; },
         "DW Pool (io-sz: 65536) IO object size calculated as"},
        {"normal object too big", [](io_struct_params &p) { p.nrm_er_sz = 1ull << 40; p.er_iou_sz = 64; },
         "Normal IO object size calculated as"},
    };
    for (const build_case &c : cases) {
        SCOPED_TRACE(c.name);
        plat_dmesg_clear();
        io_struct_params p = a0_params();
        c.bend(p);
        EXPECT_EQ(ndm_init_io_structures(zone, &p), -EINVAL);
        EXPECT_EQ(count_lines_with(c.log), 1);
        // A failed build must leave the zone as if never built, without a cleanup call. The next
        // case builds on the same zone and depends on that.
        EXPECT_TRUE(reg_names(zone->ctrl).empty());
        EXPECT_EQ(zone->rd_pools.n + zone->wr_pools.n + zone->dw_pools.n, 0u);
        EXPECT_EQ(zone->nrm_pool.mp, nullptr);
        EXPECT_EQ(zone->grp_pool, nullptr);
    }
    expect_nothing_left();
}

} // namespace
