/* The write-through write on a RAID zone of the default card, called as
 * the delayed-write entry calls it: one nio with one two-plane unit at
 * the allocated write buffer, the map pointing at both planes' blocks, the
 * data and their RAID-55 parity on flash, the data attributes in the map;
 * requests it cannot write whole come back untouched; and its completion's
 * answers to a failed program. */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "bdev_disk_fixture.h"
#include "common/ndm_submit_rec.h"
#include "ftl/bdev/attr/data_attr.h"
#include "ftl/bdev/attr/raid_parity.h"
#include "ftl/bdev/dw/dw_aggr.h"
#include "ftl/bdev/io/bdev_io.h"
#include "ftl/bdev/wr/bdev_wr.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/bbh/btu_bbh.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ndm/iocheck.h"
#include "ndm/wlc.h"

namespace {

#define WTHRU_POOL 2
#define WTHRU_NIO_FLAGS 0xa40u
#define IOC_FTL_OPS 0xC018A60Bu

/* The FTL lookup of the device node. */
struct ftl_op_rec {
    u32 op, nsid;
    u64 lbn;
    u32 pbn, pad;
};
static_assert(sizeof(ftl_op_rec) == 24);

bool until(const std::function<bool()> &pred)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/* What a test does to a write-through nio on its way to the card. */
std::function<void(struct nio *)> on_submit;
void submit_hook(const struct nio *io, u32, u32, u32, u8, u8)
{
    if (on_submit && (io->flags & WTHRU_NIO_FLAGS) == WTHRU_NIO_FLAGS)
        on_submit(const_cast<struct nio *>(io));
}

class WriteThrough : public BdevDisk {
protected:
    void TearDown() override
    {
        ndm_submit_rec_hook.store(nullptr);
        on_submit = nullptr;
        if (bd && bd->ftl && bd->ftl->aseg)
            bd->ftl->aseg->src = {};
        if (own_pool) {
            pump_start();
            EXPECT_TRUE(until([&] { return idle(); }));
            /* The word-line cache keeps buffers of recent writes until the
             * write side stops, and the FTL's stop wants the pool gone. */
            if (qftl_wl_caching_enabled(bd->ftl))
                ndm_freeall_wlc_cache(zn);
            EXPECT_TRUE(parity_bufs_back());
            ndm_free_dppbuf_pool(zn, WTHRU_POOL);
        }
        BdevDisk::TearDown();
    }
    /* A RAID zone of the default card with the write-through's parity pool.
     * The pool and max_io_sectors come with the delayed writes' set-up;
     * until it exists they are made here the same way. */
    void up(u32 attr_type = 0, u32 pool_wait = 1, bool one_plane = false)
    {
        struct qftl_format_param fp = {};
        fp.raid = 1;
        fp.data_attr_type = attr_type ? attr_type : 3;   /* 3: none */
        fp.gc_spare_pct = fixture_spare_pct;
        /* A small default card: the map, allocated whole, stays small. */
        ASSERT_NO_FATAL_FAILURE(attach(one_plane, 256));
        ASSERT_EQ(prepare(&fp), 0);
        ASSERT_EQ(bd->state.load(), QFTL_STATE_READY);
        ASSERT_EQ(bd->num_planes, one_plane ? 1u : 2u);
        ASSERT_EQ(bd->dw_planes, 1u);
        ASSERT_GT(bd->raid, 0u);
        ASSERT_EQ(bd->data_attr_type, attr_type);
        if (!bd->max_io_sectors)
            bd->max_io_sectors = (u32)bd->max_io_bytes >> 9;
        bd->wthru_dppbuf_pool = WTHRU_POOL;
        if (!zn->dpp_pools[WTHRU_POOL]) {
            const u32 wlc = qftl_wl_caching_enabled(bd->ftl) ? ndm_get_num_bufs_for_wlc(zn) : 0;
            ASSERT_EQ(ndm_allocate_dppbuf_pool(zn, "WTHRU", (s32)(bd->params.num_dus * bd->num_planes * 4 + wlc),
                                               WTHRU_POOL, pool_wait),
                      0);
            own_pool = true;
        }
        P = bd->num_planes;
        D = (u32)bd->wb_data_blocks;
        bs = (u32)bd->ftl_block;
        L = bd->wb_bytes - bd->ecc_reserved_bytes;
        stride = (u32)(bd->params.erase_block_size / bs);
        row = bd->max_io_sectors * 512;
        ASSERT_EQ(row, P * D * bs) << "a full row is the largest request";
    }
    bool idle() { return word(BST_NIO_ALLOC) == word(BST_NIO_FREED); }
    static bool bio_done(struct bio *b)
    {
        return ztc_wait_for([&] { return end_of(b)->calls.load() != 0; }, 30000);
    }
    static constexpr size_t run_bytes() { return (size_t)DATA_PAGES * PAGE_SIZE; }
    /* Bytes of flash at a zone offset, read by the scheduler directly one
     * read block at a time. */
    std::vector<u8> raw_read(u64 off, u32 len)
    {
        const u32 rb = (u32)bd->params.read_block_size;
        std::vector<u8> out((len + rb - 1) / rb * rb);
        for (u32 o = 0; o < len; o += rb)
            EXPECT_EQ(raw_io(NIO_OP_READ, off + o, out.data() + o, rb), 0) << "read at " << off + o;
        out.resize(len);
        return out;
    }
    /* The map's pbn of lbn (0 when unmapped) and its data attribute. */
    u32 lookup(u64 lbn, u32 *attr = nullptr)
    {
        u32 pbn = 0, a = 0;
        qftl_lock_lbn(bd->ftl, 0, lbn, nullptr);
        qftl_btu_read_map_pbn(bd->ftl, 0, lbn, &pbn, &a);
        qftl_unlock_lbn(bd->ftl, 0, lbn, nullptr);
        if (attr)
            *attr = a;
        return pbn;
    }
    bool parity_bufs_back()
    {
        const struct ndm_dpp_pool *p = zn->dpp_pools[WTHRU_POOL];
        return p && p->allocs == p->frees;
    }
    u32 node_lookup(u64 lbn)
    {
        ftl_op_rec r = {1, 0, lbn, 0, 0};
        EXPECT_EQ(plat_dev_ioctl(node, IOC_FTL_OPS, (unsigned long)(uintptr_t)&r), 0) << "lbn " << lbn;
        return r.pbn;
    }

    /* One request through do_write as the delayed-write entry hands it
     * over: counted in, its context a copy. */
    struct bio *request(u64 lbn, const std::vector<u32> &elems, u64 first, int *rc, int *ended)
    {
        std::vector<u32> sectors;
        for (u32 e : elems)
            sectors.push_back(e / 512);
        struct bio *b = disk_bio(true, lbn * (bs / 512), sectors, first);
        struct ioctx ctx;
        ioctx_init_bio(&ctx, b, IOCTX_KIND_BIO);
        EXPECT_EQ(bd_inc_io_count(bd, false), 0);
        *ended = 0;
        *rc = do_write(bd, 0, &bd->stats, &ctx, 0, 0, 0, ended);
        return b;
    }
    /* The same, when the request must be given back: ended here. */
    void expect_given_back(u64 lbn, const char *what)
    {
        SCOPED_TRACE(what);
        int rc = 0, ended = 0;
        struct bio *b = request(lbn, {row}, 0, &rc, &ended);
        EXPECT_NE(rc, 0);
        EXPECT_EQ(ended, 0);
        EXPECT_EQ(end_of(b)->calls.load(), 0) << "untouched";
        EXPECT_EQ(bd->outstanding_io.load(), 1);
        EXPECT_TRUE(until([&] { return idle(); }));
        struct ioctx ctx;
        ioctx_init_bio(&ctx, b, IOCTX_KIND_BIO);
        ioctx_endio(bd, &ctx, 0);
    }
    void fill(u32 seed)
    {
        std::mt19937 g(seed);
        for (size_t i = 0; i < run_bytes(); i++)
            data()[i] = (u8)g();
    }
    /* Each plane of the write buffer at pbn: its data blocks equal what was
     * written (unless want is null), and its parity blocks what the blocks
     * before them recompute to. */
    void expect_on_flash(u32 pbn, const u8 *want)
    {
        for (u32 p = 0; p < P; p++) {
            SCOPED_TRACE(p);
            std::vector<u8> got = raw_read((u64)(pbn + p * stride) << bd->block_shift, L);
            ASSERT_EQ(got.size(), L);
            if (want) {
                EXPECT_EQ(memcmp(got.data(), want + (size_t)p * D * bs, (size_t)D * bs), 0) << "data";
            }
            std::vector<u8> par(got.begin() + (long)D * bs, got.end());
            struct iodesc one = {(u64)(uintptr_t)got.data(), (s32)(D * bs), 0, 0};
            struct iounit u = {};
            u.iodesc = &one;
            u.len = (s32)(D * bs);
            raid_55_iodesc_gen_parity(qftl_get_gp_precomputes(bd->ftl), &u, qftl_get_raid_stacks(bd->ftl), par.data());
            EXPECT_TRUE(std::equal(par.begin(), par.end(), got.begin() + (long)D * bs)) << "parity";
        }
    }
    /* The map entry of block k of a row written at pbn. */
    u32 home(u32 pbn, u32 k) const { return k < D ? pbn + k : pbn + stride + (k - D); }

    bool own_pool = false;
    u32 P = 0, D = 0, bs = 0, L = 0, stride = 0, row = 0;
};

/* Rows at block-aligned places, their data in pieces of every shape the
 * host sends: each is one nio with one two-plane unit at the start of a
 * write buffer, the map points at both planes' blocks, and flash holds the
 * data with parity that recomputes equal. */
TEST_F(WriteThrough, RowsLandWhereTheMapSays)
{
    ASSERT_NO_FATAL_FAILURE(up());
    struct wcase {
        u64 lbn;
        std::vector<u32> elems;     /* bytes; 0 stands for the rest of the row */
        const char *what;
    } const cases[] = {
        {0, {0}, "lbn 0, one element"},
        {37, {512, 3584, 0}, "an element per block boundary"},
        {1000, {1536, 6656, 512, 0}, "elements across block boundaries"},
        {37, {0}, "the same lbns again"},
        {5, {4096, 4096, 4096, 0}, "overlapping the earlier row"},
    };
    ndm_submit_recorder rec;
    for (size_t n = 0; n < sizeof(cases) / sizeof(cases[0]); n++) {
        const wcase &c = cases[n];
        SCOPED_TRACE(c.what);
        fill((u32)n + 7);
        std::vector<u32> elems;
        u32 sum = 0;
        for (u32 e : c.elems) {
            elems.push_back(e ? e : row - sum);
            sum += elems.back();
        }
        ASSERT_EQ(sum, row);
        const u64 first = 512 * (n + 1);      /* the data need not start a page */
        const std::vector<u8> want(data() + first, data() + first + row);
        rec.clear();
        const u64 done = word(BST_WR_PROCESSED), bytes = word(BST_BYTES_WRITTEN);
        int rc = 0, ended = 0;
        struct bio *b = request(c.lbn, elems, first, &rc, &ended);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(ended, 0);
        ASSERT_TRUE(bio_done(b));
        EXPECT_EQ(end_of(b)->err.load(), 0);
        EXPECT_EQ(word(BST_WR_PROCESSED) - done, 1u);
        EXPECT_EQ(word(BST_BYTES_WRITTEN) - bytes, row);

        std::vector<ndm_rec_part> parts;
        for (ndm_rec_part &p : rec.parts_of(NIO_OP_DW))
            if ((p.flags & WTHRU_NIO_FLAGS) == WTHRU_NIO_FLAGS)
                parts.push_back(p);
        ASSERT_EQ(parts.size(), 1u) << "one nio";
        ASSERT_EQ(parts[0].units.size(), 1u) << "one unit";
        const ndm_rec_unit &u = parts[0].units[0];
        EXPECT_EQ(u.flags, 0x20b8u);
        EXPECT_EQ((u32)u.len, P * L);
        const u32 pbn = (u32)(u.offset >> bd->block_shift);
        EXPECT_EQ((u64)pbn << bd->block_shift, u.offset);
        EXPECT_EQ(pbn % (1u << bd->blocks_per_wb_shift), 0u) << "a write buffer's first block";
        for (u32 k = 0; k < P * D; k++)
            EXPECT_EQ(lookup(c.lbn + k), home(pbn, k)) << "block " << k;
        EXPECT_EQ(node_lookup(c.lbn), pbn) << "through the node";
        EXPECT_EQ(node_lookup(c.lbn + P * D - 1), pbn + stride + D - 1) << "through the node";
        expect_on_flash(pbn, want.data());
        EXPECT_TRUE(until([&] { return idle() && parity_bufs_back(); })) << "NIO allocated = NIO freed";
    }
    EXPECT_EQ(word(BST_BYTES_PADDED), 0u) << "full rows need no padding";
}

/* On a one-plane card (word lines cached) the row is one unit of one
 * plane; a row cut short by the largest request is padded to the whole
 * write buffer, the padding counted, and only its data mapped. */
TEST_F(WriteThrough, OnePlaneRowIsOneUnitOfOnePlane)
{
    ASSERT_NO_FATAL_FAILURE(up(0, 1, true));
    struct ocase {
        u64 lbn;
        u32 blocks;
        const char *what;
    } const cases[] = {
        {8, D, "a full row"},
        {100, D - 3, "a row cut short"},
    };
    ndm_submit_recorder rec;
    for (const ocase &c : cases) {
        SCOPED_TRACE(c.what);
        bd->max_io_sectors = c.blocks * (bs / 512);
        rec.clear();
        fill(c.blocks);
        const std::vector<u8> want(data(), data() + (size_t)c.blocks * bs);
        const u64 padded = word(BST_BYTES_PADDED);
        int rc = 0, ended = 0;
        struct bio *b = request(c.lbn, {c.blocks * bs}, 0, &rc, &ended);
        ASSERT_EQ(rc, 0);
        ASSERT_TRUE(bio_done(b));
        EXPECT_EQ(end_of(b)->err.load(), 0);
        EXPECT_EQ(word(BST_BYTES_PADDED) - padded, (u64)(D - c.blocks) * bs);
        std::vector<ndm_rec_part> parts;
        for (ndm_rec_part &p : rec.parts_of(NIO_OP_DW))
            if ((p.flags & WTHRU_NIO_FLAGS) == WTHRU_NIO_FLAGS)
                parts.push_back(p);
        ASSERT_EQ(parts.size(), 1u);
        ASSERT_EQ(parts[0].units.size(), 1u);
        EXPECT_EQ(parts[0].units[0].flags, 0xb8u);
        EXPECT_EQ((u32)parts[0].units[0].len, L);
        const u32 pbn = (u32)(parts[0].units[0].offset >> bd->block_shift);
        for (u32 k = 0; k < D; k++)
            EXPECT_EQ(lookup(c.lbn + k), k < c.blocks ? pbn + k : 0u) << "block " << k;
        std::vector<u8> got = raw_read((u64)pbn << bd->block_shift, L);
        EXPECT_EQ(memcmp(got.data(), want.data(), want.size()), 0) << "data";
        expect_on_flash(pbn, nullptr);
        EXPECT_TRUE(until([&] { return idle(); }));
    }
}

/* With attributes on, the map holds each block's attribute as computed
 * over its data. */
class WriteThroughAttr : public WriteThrough, public ::testing::WithParamInterface<u32> {};

TEST_P(WriteThroughAttr, MapHoldsEachBlocksDataAttribute)
{
    const u32 type = GetParam();
    ASSERT_NO_FATAL_FAILURE(up(type));
    fill(type);
    /* A zero block and a repeated one among random ones. */
    memset(data() + 3 * bs, 0, bs);
    memcpy(data() + 4 * bs, data() + 1 * bs, bs);
    int rc = 0, ended = 0;
    struct bio *b = request(64, {row}, 0, &rc, &ended);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(bio_done(b));
    EXPECT_EQ(end_of(b)->err.load(), 0);
    for (u32 k = 0; k < P * D; k++) {
        u32 attr = 0;
        EXPECT_NE(lookup(64 + k, &attr), 0u);
        EXPECT_EQ(attr, caculate_data_attr_for_block(data() + (size_t)k * bs, bs, type)) << "block " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Types, WriteThroughAttr, ::testing::Values(1u, 2u));

/* Requests the path cannot write whole, and a try allocation that finds
 * nothing free, come back untouched for the delayed path; a later write of
 * the same request goes through. */
TEST_F(WriteThrough, RequestsItCannotWriteComeBackUntouched)
{
    ASSERT_NO_FATAL_FAILURE(up());
    ndm_submit_recorder rec;
    const u64 tries = word(BST_TRY_ALLOC_FAILED);
    {
        /* Half a row on two planes would leave plane 1 no parity slot. */
        SCOPED_TRACE("a partial row on two planes");
        int rc = 0, ended = 0;
        struct bio *b = request(0, {row / 2}, 0, &rc, &ended);
        EXPECT_NE(rc, 0);
        EXPECT_EQ(ended, 0);
        EXPECT_EQ(end_of(b)->calls.load(), 0);
        struct ioctx ctx;
        ioctx_init_bio(&ctx, b, IOCTX_KIND_BIO);
        ioctx_endio(bd, &ctx, 0);
    }
    bd->dw_planes = 2;
    expect_given_back(0, "two write buffers side by side");
    bd->dw_planes = 1;
    const u32 raid = bd->raid;
    bd->raid = 0;
    expect_given_back(0, "RAID off");
    bd->raid = raid;
    EXPECT_EQ(word(BST_NIO_ALLOC), 0u) << "none of these took an nio";

    struct no_slot {
        static int grab(struct btu_device *, struct btu_alloc_req *, u32 *, void *) { return -1; }
        static int slow(struct btu_device *, struct btu_alloc_req *, int *, u32 *, void *) { return -1; }
    };
    bd->ftl->aseg->src = {no_slot::grab, no_slot::slow, nullptr};
    fill(3);
    expect_given_back(128, "no free blocks at once");
    EXPECT_EQ(word(BST_TRY_ALLOC_FAILED) - tries, 1u);
    EXPECT_TRUE(parity_bufs_back());
    bd->ftl->aseg->src = {};
    for (const ndm_rec_part &p : rec.parts_of(NIO_OP_DW))
        EXPECT_NE(p.flags & WTHRU_NIO_FLAGS, WTHRU_NIO_FLAGS) << "nothing was submitted";
    EXPECT_EQ(lookup(128), 0u);

    const std::vector<u8> want(data(), data() + row);
    int rc = 0, ended = 0;
    struct bio *b = request(128, {row}, 0, &rc, &ended);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(bio_done(b));
    EXPECT_EQ(end_of(b)->err.load(), 0);
    const u32 pbn = lookup(128);
    ASSERT_NE(pbn, 0u);
    expect_on_flash(pbn, want.data());
}

/* An empty parity pool never lets a row go without parity: logged, and the
 * request goes to the delayed path. */
TEST_F(WriteThrough, EmptyParityPoolGivesTheRequestBack)
{
    ASSERT_NO_FATAL_FAILURE(up(0, 0));
    /* The attach's pool waits for a buffer; one that does not is where the
     * write-through meets an empty pool. */
    const u32 wait = zn->dpp_pools[WTHRU_POOL]->wait;
    zn->dpp_pools[WTHRU_POOL]->wait = 0;
    const s32 count = zn->dpp_pools[WTHRU_POOL]->count;
    std::vector<struct dppbuf_desc *> all((size_t)count);
    ASSERT_EQ(ndm_get_multiple_dma_buffer(zn, all.data(), WTHRU_POOL, count), 0);
    plat_dmesg_clear();
    ndm_submit_recorder rec;
    expect_given_back(0, "no parity buffer");
    EXPECT_TRUE(plat_dmesg_has("Could not allocate DMABUF for pool id 0x2"));
    for (const ndm_rec_part &p : rec.parts_of(NIO_OP_DW))
        EXPECT_NE(p.flags & WTHRU_NIO_FLAGS, WTHRU_NIO_FLAGS);
    ndm_free_multiple_dma_buffer(zn, all.data(), WTHRU_POOL, count);
    zn->dpp_pools[WTHRU_POOL]->wait = wait;
    EXPECT_EQ(lookup(0), 0u);
}

/* A full row whose write-through finds no slot at once goes the delayed
 * way through the disk's own entry: DW-Start, a DW-Write per block and a
 * DW-Commit, never a write-through nio, and it reads back as written. */
TEST_F(WriteThrough, FailedTryAllocRowGoesThroughDelayedWrites)
{
    ASSERT_NO_FATAL_FAILURE(up());
    ASSERT_NE(bd->dwa, nullptr);
    /* Only the write-through's allocations fail; every other writer's go
     * the usual way. */
    struct wthru_fails {
        static int grab(struct btu_device *dev, struct btu_alloc_req *rq, u32 *sp, void *)
        {
            if (rq->wtype == ALLOC_WTYPE_WRITE)
                return -1;
            return grab_empty_slot(dev, nullptr, rq->kind, rq->wtype, 0, rq->forced, sp, nullptr);
        }
        static int slow(struct btu_device *dev, struct btu_alloc_req *rq, int *du, u32 *sp, void *)
        {
            if (rq->wtype == ALLOC_WTYPE_WRITE)
                return -1;
            return get_slot_slow_path(dev, rq, du, sp);
        }
    };
    const u64 lbn = 512, tries = word(BST_TRY_ALLOC_FAILED);
    const u32 spb = bs / 512;
    fill(17);
    const std::vector<u8> want(data(), data() + row);
    ndm_submit_recorder rec;
    bd->ftl->aseg->src = {wthru_fails::grab, wthru_fails::slow, nullptr};
    EXPECT_EQ(run(disk_bio(true, lbn * spb, {row / 512}, 0)), 0);
    EXPECT_EQ(dw_aggr_force_commit(bd, 0, 1, 1, 1), 0);
    bd->ftl->aseg->src = {};
    EXPECT_EQ(word(BST_TRY_ALLOC_FAILED) - tries, 1u);

    std::set<u64> wbs;
    for (u32 k = 0; k < P * D; k++) {
        const u32 pbn = lookup(lbn + k);
        ASSERT_NE(pbn, 0u) << "block " << k;
        wbs.insert((u64)pbn * bs / bd->params.write_block_size);
    }
    u32 writes = 0, starts = 0, commits = 0;
    for (const ndm_rec_part &p : rec.parts_of(NIO_OP_DW)) {
        EXPECT_NE(p.flags & WTHRU_NIO_FLAGS, WTHRU_NIO_FLAGS) << "no write-through nio";
        for (const ndm_rec_unit &u : p.units) {
            if (!wbs.count(u.offset / bd->params.write_block_size))
                continue;
            starts += (u.flags & IOU_FLAG_DW_START) != 0;
            commits += (u.flags & IOU_FLAG_DW_COMMIT) != 0;
            writes += (u.flags & IOU_FLAG_DW_WRITE) && u.len == (s32)bs;
        }
    }
    EXPECT_GE(starts, 1u);
    EXPECT_GE(writes, P * D) << "a DW-Write per block";
    EXPECT_GE(commits, 1u);

    std::memset(data(row), 0, row);
    EXPECT_EQ(run(disk_bio(false, lbn * spb, {row / 512}, row)), 0);
    EXPECT_EQ(memcmp(data(row), want.data(), row), 0) << "reads back as written";
}

/* A program that fails with Bad_Block (status 9) on plane 1 of a row: the
 * write was never acknowledged, so it is handed to the bad-block handler,
 * which writes it again elsewhere; the host sees it succeed once, the map
 * names the new blocks, their data are on flash, and the failed block is
 * queued for relocation. */
TEST_F(WriteThrough, FailedProgramIsResubmittedAndSucceeds)
{
    ASSERT_NO_FATAL_FAILURE(up());
    u32 pbn = 0;
    bool armed = false;
    on_submit = [&](struct nio *io) {
        if (armed)
            return;
        armed = true;
        pbn = (u32)(io->iou[0].offset >> bd->block_shift);
        const hw_exec_page pg = page_of((u64)(pbn + stride) << bd->block_shift, 0, 0);
        EXPECT_EQ(hw_exec_set_program_fault(NdmTest::card(), HW_EXEC_PROG_BLOCK, pg), 0);
    };
    ndm_submit_rec_hook.store(submit_hook);
    plat_dmesg_clear();
    fill(9);
    const std::vector<u8> want(data(), data() + row);
    const u64 resub = word(BST_WR_RESUBMITTED), failed = word(BST_WR_FAILED), done0 = word(BST_WR_PROCESSED);
    int rc = 0, ended = 0;
    struct bio *b = request(256, {row}, 0, &rc, &ended);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(bio_done(b));
    ndm_submit_rec_hook.store(nullptr);
    EXPECT_TRUE(until([&] { return idle() && parity_bufs_back(); }));
    EXPECT_EQ(end_of(b)->err.load(), 0) << "written again and acknowledged";
    EXPECT_EQ(end_of(b)->calls.load(), 1) << "ended once";
    EXPECT_EQ(word(BST_WR_RESUBMITTED) - resub, 1u);
    EXPECT_EQ(word(BST_WR_FAILED), failed);
    EXPECT_GE(word(BST_WR_PROCESSED) - done0, 1u);
    EXPECT_FALSE(plat_dmesg_has("add work to resubmit failed"));
    /* The data where the map now says, none of it on the failed row. */
    for (u32 k = 0; k < P * D; k++) {
        SCOPED_TRACE(k);
        const u32 now = lookup(256 + k);
        ASSERT_NE(now, 0u);
        EXPECT_NE(now, home(pbn, k));
        std::vector<u8> got = raw_read((u64)now << bd->block_shift, bs);
        EXPECT_EQ(memcmp(got.data(), want.data() + (size_t)k * bs, bs), 0) << "data";
    }
    /* The failed block's relocation went through the normal queue (its
     * slot keeps the item after it was taken). */
    const struct bbh_state *bbh = (const struct bbh_state *)bd->ftl->bbh_ctx;
    bool relocated = false;
    for (u32 i = 0; i < bbh->q[BBH_Q_NORMAL].num_slots && !relocated; i++)
        relocated = bbh->q[BBH_Q_NORMAL].slots[i].kind == BBH_KIND_RELOC &&
                    bbh->q[BBH_Q_NORMAL].slots[i].u.rl.pbn == pbn + stride;
    EXPECT_TRUE(relocated) << "plane 1's block is queued for relocation";
    hw_exec_clear_faults(NdmTest::card());
}

/* Statuses the card model's write-through cannot produce, set on the real
 * nio at its completion: a failing block (10, 11) blocks its pool from that
 * block, queues realign work for the write buffer and still ends the
 * request through the map update; any other failure ends it with -5 and
 * maps nothing; an invalid command also makes the partition read-only. */
TEST_F(WriteThrough, CompletionAnswersEachStatus)
{
    ASSERT_NO_FATAL_FAILURE(up());
    /* The handler's thread would run the queued work; the case reads the
     * queue itself. */
    badblock_handler_deinit_thread(bd->ftl);
    struct scase {
        u8 p0, p1;
        int err;
        u32 mask;                   /* realign work queued; 0 none */
        bool ro;
        const char *what;
    } const cases[] = {
        {0, 10, 0, 2, false, "10 on plane 1"},
        {11, 0, 0, 1, false, "11 on plane 0"},
        {13, 0, -EIO, 0, false, "13: not written"},
        {14, 0, -EIO, 0, true, "14: an invalid command"},
    };
    static u8 st[2];
    for (size_t n = 0; n < sizeof(cases) / sizeof(cases[0]); n++) {
        const scase &c = cases[n];
        SCOPED_TRACE(c.what);
        st[0] = c.p0;
        st[1] = c.p1;
        u32 pbn = 0;
        on_submit = [&](struct nio *io) {
            pbn = (u32)(io->iou[0].offset >> bd->block_shift);
            io->end_io = [](struct nio *nio, int status) {
                nio->iou[0].p0_status = st[0];
                nio->iou[0].p1_status = st[1];
                nio->status |= NIO_STATUS_NEED_ESTATUS_SCAN;
                final_write_done(nio, status);
            };
        };
        ndm_submit_rec_hook.store(submit_hook);
        const u64 lbn = 512 + 64 * n;
        fill((u32)n);
        int rc = 0, ended = 0;
        struct bio *b = request(lbn, {row}, 0, &rc, &ended);
        ASSERT_EQ(rc, 0);
        ASSERT_TRUE(bio_done(b));
        ndm_submit_rec_hook.store(nullptr);
        EXPECT_EQ(end_of(b)->err.load(), c.err);
        for (u32 k = 0; k < P * D; k++)
            EXPECT_EQ(lookup(lbn + k), c.err ? 0u : home(pbn, k)) << "block " << k;
        EXPECT_TRUE(until([&] { return idle() && parity_bufs_back(); }));
        for (u32 p = 0; p < P; p++) {
            const u32 blk = pbn + p * stride;
            const u32 pool = qftl_btu_pbn_to_pool(bd->ftl, blk);
            if (c.mask & (1u << p)) {
                EXPECT_TRUE(btu_m128_test(bd->ftl->du_mask[BTU_DUM_BLOCKED], pool)) << "plane " << p;
            }
        }
        u32 realigned = 0;
        struct bbh_work_item w;
        while (bbh_next_work(bd->ftl->bbh_ctx, &w)) {
            if (w.kind == BBH_KIND_REALIGN) {
                EXPECT_EQ(w.u.ra.pbn, pbn);
                realigned = w.u.ra.mask;
            }
            bbh_work_done(bd->ftl->bbh_ctx, &w);
        }
        EXPECT_EQ(realigned, c.mask);
        EXPECT_EQ(qftl_is_ro(bd->ftl), c.ro);
    }
}

/* Padding: without RAID a unit stays as it is; with it, a unit whose last
 * plane holds its data gets that plane's parity slot once. */
TEST_F(WriteThrough, PaddingAddsEachPlanesSlotOnce)
{
    ASSERT_NO_FATAL_FAILURE(up());
    std::vector<struct iounit> ious(2);
    std::vector<struct iodesc> descs(64);
    struct nio io = {};
    io.iou = ious.data();
    io.iodesc = descs.data();
    io.cnt = 2;
    struct nio_writer w = {};
    w.nio = &io;
    w.desc_limit = (u32)descs.size();
    w.next_desc[1] = 32;
    struct pcase {
        u32 raid;
        s32 len0, len1;
        s32 want0, want1;
        const char *what;
    } const cases[] = {
        {0, (s32)(D * bs), 0, (s32)(D * bs), 0, "RAID off"},
        {1, (s32)(D * bs), (s32)(L + D * bs), (s32)L, (s32)(2 * L), "plane 0 done, both planes done"},
        {1, (s32)L, (s32)(2 * L), (s32)L, (s32)(2 * L), "slots already there"},
        {1, (s32)bs, 0, (s32)bs, 0, "a plane not yet full"},
    };
    const u32 wbd = bd->wb_data_bytes;
    for (const pcase &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.raid)
            bd->wb_data_bytes = L;
        ious[0].len = c.len0;
        ious[1].len = c.len1;
        w.next_desc[0] = 0;
        w.next_desc[1] = 32;
        nio_writer_pad_raid_iobs(bd, &w);
        bd->wb_data_bytes = wbd;
        EXPECT_EQ(ious[0].len, c.want0);
        EXPECT_EQ(ious[1].len, c.want1);
        EXPECT_EQ(w.next_desc[0], (u16)((c.want0 - c.len0) / (s32)bs));
        for (u32 i = 0; i < w.next_desc[0]; i++) {
            EXPECT_EQ(descs[i].addr, 0u);
            EXPECT_EQ(descs[i].len, (s32)bs);
        }
    }
}

} // namespace
