/* The request entry without a card: its refusals in order, its routing and
 * the split of unaligned writes into head, middle and tail, the split pool's
 * wait and its parent's error, and the bio I/O contexts' cursor. The write
 * paths are not there yet, so every routed write ends with -EIO; a read
 * finds no nio pool on the card-less zone and ends with -EINVAL. The route
 * shows in the statistics words and in the split's pieces. */
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bdev_bios.h"
#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/io/bdev_io.h"
#include "ftl/src/core/btu_dev.h"
#include "ftl/src/core/btu_ns.h"
#include "ndm/ndm_api.h"
#include "kplat/host.h"
#include "test_util.h"
#include "kplat/mem.h"
#include "kplat/vmk.h"

namespace {

// Lets a failed fatal check be seen by EXPECT_THROW: the trap below throws it, so the test process
// goes on.
struct fatal_check : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Installed with plat_bug_set_trap. Throwing leaves the checked function at the failed check, so
// nothing after it runs. The "?" is there because a std::string must not be built from a null
// pointer.
void throw_bug(const char *, int, const char *func, const char *) { throw fatal_check(func ? func : "?"); }

constexpr u32 SECT = 512;
constexpr u32 B = 8;                     /* sectors per FTL block */
constexpr u32 DATA_PAGES = 64;

// Builds a device by hand with the fields the request entry needs, so a request can be sent with
// no card and no real start-up. Each test gets a fresh device, and TearDown checks that no request
// was left counted.
class Entry : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The pool outlives a single test, so whichever test comes first creates it and the later
        // ones find it there.
        if (!nemi_pool_created) {
            ASSERT_EQ(nemi_malloc_setup_vmkp(), 0);
        }
        init_bd();
        // The memory comes zeroed, so what is not set below starts as zero or null; the lock and
        // the wait queue need their own initialisation.
        bd = (struct pxm_bdev *)vzalloc(sizeof(*bd));
        nemi_ref_lock_init(bd);
        init_waitqueue_head(&bd->drain_wq);
        snprintf(bd->params.name, sizeof(bd->params.name), "a0");
        ASSERT_EQ(pxmdebug_register("ztcdrivea0", BDEV_FEATURE_ID, 7, 1, &bd->dbg, "SN0001"), 0);
        bd->dbg->severity = 7;      /* the barrier's line is information */
        bd->state.store(QFTL_STATE_READY);
        // These four must agree with B. With 8 sectors a block is 4096 bytes, the shift is 3 and
        // the mask 7: sector 27 lies in block 3 at offset 3.
        bd->ftl_block = B * SECT;
        bd->block_sector_shift = 3;
        bd->block_sector_mask = B - 1;
        bd->sector_shift = 0;
        // 64 blocks, that is 512 sectors or 262144 bytes; the refusal table goes one block above
        // it with 520 sectors.
        bd->max_io_bytes = 64 * B * SECT;
        bd->usbs_per_wb = 30;
        // Queue and device point at each other: the tests hand in the queue, and the entry has to
        // get back to the device from it.
        q.queuedata = bd;
        bd->queue = &q;
        bd->zone = &zone;
        ASSERT_EQ(bdev_split_init(bd), 0);
        // One run of memory with two addresses: bios carry the machine address ma, while the tests
        // read and write the same bytes through data.
        ASSERT_EQ(vmk_MemPoolAlloc(nemi_pool, DATA_PAGES, &ma), VMK_OK);
        vmk_VA va = 0;
        ASSERT_EQ(vmk_MA2VA(ma, DATA_PAGES * PAGE_SIZE, &va), VMK_OK);
        data = (u8 *)va;
        // Drops what the setup logged, so a later search of the log finds just the test's own
        // lines.
        plat_dmesg_clear();
    }
    void TearDown() override
    {
        // A fatal assertion can end a test before it removes its trap, and an exception must not
        // come out of the teardown below.
        plat_bug_set_trap(nullptr);
        // Every path that takes a count must give it back once; a lost or doubled completion shows
        // here as a value other than zero.
        EXPECT_EQ(bd->outstanding_io.load(), 0);
        vmk_MemPoolFree(nemi_pool, ma, DATA_PAGES);
        bdev_split_deinit(bd);
        pxmdebug_unregister(bd->dbg);
        // Set just in tests that called give_ftl(); the namespace table goes before the device
        // that holds it.
        if (dev) {
            btu_ns_deinit(dev);
            delete dev;
        }
        vfree(bd);
    }
    /* A bio over the data run: elements of the given sector counts, laid
     * end to end from byte offset first. */
    struct bio *make(bool write, u64 sector, std::vector<u32> elems, u64 first = 0)
    {
        return made.make(ma, write, sector, elems, first);
    }
    static struct ended *end_of(struct bio *b) { return test_bios::end_of(b); }
    u64 word(u32 w) { return bd->stats.w[w].load(); }
    /* An FTL instance with only the namespace table, for the sparse and
     * read-only checks. */
    void give_ftl()
    {
        // The parentheses zero a plain structure, so the state flags start clear and the tests set
        // just the bits they need.
        dev = new btu_device();
        ASSERT_EQ(btu_ns_early_init(dev), 0);
        bd->ftl = dev;
    }

    struct pxm_bdev *bd = nullptr;
    struct ndm_zone zone = {};
    struct btu_device *dev = nullptr;
    struct request_queue q = {};
    vmk_MA ma = 0;
    u8 *data = nullptr;
    test_bios made;
};

// Sends one bio per row and checks its error, the counters and the log line. Each row writes the
// device state, the forced error, the namespace flags and the read-only flag afresh, so nothing
// carries over from the row before.
TEST_F(Entry, RefusalsInTheirOrder)
{
    give_ftl();
    enum setup { NONE, OFFLINE, FORCED, NOT_READY, SHUTDOWN, SPARSE, RO };
    struct rc {
        // The one device condition of the row; barrier and internal are properties of the bio and
        // are set apart from it.
        setup s;
        bool write, internal, barrier;
        u32 sectors;
        int err;
        // Tells a refusal from a routed request when both end in an error: a refused bio leaves
        // both counters alone, a routed one adds 1. The internal read on a device that is not
        // ready ends with -EINVAL but counts 1, so it got past the state check.
        u64 reads, writes;      /* words 0 and 10 */
        // Null means the log is not looked at, not that it must be empty.
        const char *log;
        const char *what;
    } const cases[] = {
        {OFFLINE, false, false, false, 8, -EIO, 0, 0, nullptr, "admin offline"},
        {FORCED, true, false, false, 8, -EIO, 0, 0, nullptr, "forced I/O errors"},
        {NOT_READY, false, false, false, 8, -ENODEV, 0, 0, nullptr, "not ready"},
        {NOT_READY, false, true, false, 8, -EINVAL, 1, 0, nullptr, "not ready, the FTL's own read goes on"},
        {SHUTDOWN, true, false, false, 8, -ENODEV, 0, 0, "Received a write I/O request during shutdown\n",
         "forced shutdown"},
        {SHUTDOWN, false, true, false, 8, -EINVAL, 1, 0, nullptr, "forced shutdown, the FTL's own read goes on"},
        {SPARSE, false, false, false, 8, -ENODEV, 0, 0, nullptr, "bio on a sparse namespace"},
        {RO, true, false, false, 8, -EROFS, 0, 0, nullptr, "write on a read-only FTL"},
        {RO, false, false, false, 8, -EINVAL, 1, 0, nullptr, "read on a read-only FTL goes on"},
        {NONE, true, false, true, 8, -EOPNOTSUPP, 0, 0, "Bdev: Got a barrier bio \n", "barrier"},
        {NONE, true, false, false, 64 * B + 8, -EINVAL, 0, 0,
         "Bdev: Invalid sector_size or block_size or wb/rb sizes or Bio size\n", "above max_io_bytes"},
        {NONE, false, false, false, 0, 0, 0, 0, nullptr, "nothing to read"},
        {NONE, false, false, false, 8, -EINVAL, 1, 0,
         "error getting nio op 0 iorp.num_iounits 8 iorp.io_sz 4096 iorp.num_bufs 8\n", "a read is routed"},
    };
    for (const rc &c : cases) {
        SCOPED_TRACE(c.what);
        plat_dmesg_clear();
        // The setups not named here need a READY device, or the state check would answer before
        // the condition under test is reached.
        bd->state.store(c.s == OFFLINE    ? QFTL_STATE_ADMIN_OFFLINE
                        : c.s == NOT_READY ? QFTL_STATE_NOT_READY
                        : c.s == SHUTDOWN  ? QFTL_STATE_FORCE_SHUTDOWN
                                           : QFTL_STATE_READY);
        bd->force_io_error.store(c.s == FORCED);
        // The word is stored whole, so the sparse bit of an earlier row goes away while the slot
        // stays valid.
        dev->ns->slot[0].flags = BTU_NS_VALID | (c.s == SPARSE ? BTU_NS_SPARSE : 0);
        dev->btu_state_flags = c.s == RO ? BTU_ST_RO : 0;
        // The counters run on over the rows, so each row compares differences.
        const u64 r0 = word(BST_RD_RECEIVED), w0 = word(BST_WR_RECEIVED);
        // Zero sectors means a bio with no elements, not one element of length zero.
        struct bio *b = c.sectors ? make(c.write, 0, {c.sectors}) : make(c.write, 0, {});
        if (c.internal)
            b->bi_flags |= BIO_FTL_INTERNAL;
        if (c.barrier)
            b->bi_rw |= BIO_RW_BARRIER;
        // The return value is 0 for refusals too; the outcome reaches the submitter through the
        // bio's completion.
        EXPECT_EQ(pxm_bdev_make_request_wrapper(&q, b), 0);
        EXPECT_EQ(end_of(b)->calls.load(), 1);
        EXPECT_EQ(end_of(b)->err.load(), c.err);
        // The full length is reported even with an error: a refused 8-sector bio ends with 4096
        // bytes.
        EXPECT_EQ(end_of(b)->bytes.load(), c.sectors * SECT);
        EXPECT_EQ(word(BST_RD_RECEIVED) - r0, c.reads);
        EXPECT_EQ(word(BST_WR_RECEIVED) - w0, c.writes);
        EXPECT_EQ(bd->outstanding_io.load(), 0);
        if (c.log) {
            // The last character, the newline, is cut off before the search.
            const std::string line(c.log);
            EXPECT_TRUE(plat_dmesg_has(line.substr(0, line.size() - 1))) << c.log;
        }
    }
    bd->state.store(QFTL_STATE_READY);
    bd->force_io_error.store(0);
    dev->btu_state_flags = 0;
    /* The FTL's own entry refuses a forced shutdown's host bio the same way. */
    bd->state.store(QFTL_STATE_FORCE_SHUTDOWN);
    struct bio *b = make(false, 0, {8});
    EXPECT_EQ(pxm_bdev_make_request(bd->queue, b), 0);
    EXPECT_EQ(end_of(b)->err.load(), -ENODEV);
    /* A success on an offline device is an error to its submitter. */
    bd->state.store(QFTL_STATE_ADMIN_OFFLINE);
    b = make(false, 0, {8});
    // The completion wrapper gives back one outstanding request. No entry took one for this bio,
    // so it is taken here; otherwise the count would end at -1.
    bd->outstanding_io.fetch_add(1);
    nemi_bio_endio_wrapper(bd, b, 0, 0);
    EXPECT_EQ(end_of(b)->err.load(), -EIO);
    EXPECT_EQ(end_of(b)->bytes.load(), 8 * SECT);
}

// Checks which path a bio takes and, for a split write, the pieces left behind in the split
// context. For 24 sectors from sector 3 the head runs to the next boundary, 8 - 3 = 5; 19 are
// left, of which 16 are whole blocks, and the last 3 are the tail.
TEST_F(Entry, RoutesAndSplitsUnalignedWrites)
{
    struct piece {
        u64 sector;
        u32 sectors;
    };
    struct route {
        bool write;
        u64 start;
        std::vector<u32> elems;
        // Each piece counts as a write of its own and the parent adds none: three pieces give 3
        // writes and 1 split.
        u64 reads, writes, splits;
        std::vector<piece> pieces;      /* head, middle, tail as made */
        const char *what;
    } const cases[] = {
        {false, 3, {5, 6}, 1, 0, 0, {}, "a read, aligned or not, goes whole to the read path"},
        {true, 8, {16}, 0, 1, 0, {}, "whole blocks go to the write path"},
        {true, 3, {7, 8}, 0, 1, 0, {}, "15 unaligned sectors go whole to the sector path"},
        {true, 3, {7, 10, 7}, 0, 3, 1, {{3, 5}, {8, 16}, {24, 3}}, "24 sectors from 3: 5 / 16 / 3"},
        {true, 8, {20, 6}, 0, 2, 1, {{8, 24}, {32, 2}}, "26 from a boundary: no head"},
        {true, 5, {27}, 0, 2, 1, {{5, 3}, {8, 24}}, "ends on a boundary: no tail"},
    };
    for (const route &c : cases) {
        SCOPED_TRACE(c.what);
        const u64 r0 = word(BST_RD_RECEIVED), w0 = word(BST_WR_RECEIVED), s0 = word(BST_BIO_SPLIT);
        struct bio *b = make(c.write, c.start, c.elems);
        // Copied before the call, to show that the split builds vectors of its own and does not
        // trim the parent's.
        const std::vector<struct bio_vec> before(b->bi_io_vec, b->bi_io_vec + b->bi_vcnt);
        EXPECT_EQ(pxm_bdev_make_request_wrapper(&q, b), 0);
        EXPECT_EQ(end_of(b)->calls.load(), 1);
        EXPECT_EQ(end_of(b)->err.load(), c.write ? -EIO : -EINVAL);
        EXPECT_EQ(end_of(b)->bytes.load(), b->bi_size);
        EXPECT_EQ(word(BST_RD_RECEIVED) - r0, c.reads);
        EXPECT_EQ(word(BST_WR_RECEIVED) - w0, c.writes);
        EXPECT_EQ(word(BST_BIO_SPLIT) - s0, c.splits);
        /* The parent's own vectors are left as they came. */
        for (size_t i = 0; i < before.size(); i++) {
            EXPECT_EQ(b->bi_io_vec[i].addr, before[i].addr);
            EXPECT_EQ(b->bi_io_vec[i].len, before[i].len);
        }
        // With no handoff started, the pieces have all ended by the time the call returns, so the
        // context is back in the pool.
        EXPECT_EQ(bd->split->free_cnt.load(), BDEV_SPLIT_CTXS);
        if (c.pieces.empty())
            continue;
        /* The lowest context served it; its pieces cover the parent's data
         * in order, copying none. */
        const struct split_ctx *sc = &bd->split->ctx[0];
        u64 at = 0;
        size_t k = 0;
        for (u32 i = 0; i < BDEV_SPLIT_PIECES; i++) {
            const struct bio *p = &sc->piece[i];
            // A missing head or tail is a piece of size zero in its fixed place. k counts the
            // pieces that exist, so with no head the middle at index 1 is compared with the first
            // expected piece.
            if (!p->bi_size)
                continue;
            ASSERT_LT(k, c.pieces.size());
            EXPECT_EQ(p->bi_sector, c.pieces[k].sector) << i;
            EXPECT_EQ(p->bi_size, c.pieces[k].sectors * SECT) << i;
            EXPECT_EQ(p->bi_rw, BIO_RW_WRITE);
            for (u32 e = 0; e < p->bi_vcnt; e++) {
                // Addresses must run on without a gap across vectors and pieces. With elements 7,
                // 10, 7 the head takes 5 sectors, so the middle starts inside the first element at
                // ma + 2560 and takes 2 + 10 + 4 sectors.
                EXPECT_EQ(p->bi_io_vec[e].addr, ma + at) << i << "/" << e;
                at += p->bi_io_vec[e].len;
            }
            k++;
        }
        EXPECT_EQ(k, c.pieces.size());
        EXPECT_EQ(at, b->bi_size);
        /* The next case starts from an empty context. */
        for (auto &p : bd->split->ctx[0].piece)
            p.bi_size = 0;
    }
}

// Sends the same kinds of request with a running handoff, so they end on worker threads and the
// results have to be waited for.
TEST_F(Entry, HandedOffRequestsEndInTheWorkers)
{
    // Set before handoff_init(), which is given this pointer as the function its workers run.
    bd->make_request_no_inc = pxm_bdev_make_request_no_inc;
    ASSERT_EQ(handoff_init(&bd->handoff, "a0", 2, 8, 256, bd->make_request_no_inc, &q, bd->dbg), 0);
    std::vector<struct bio *> sent;
    for (u32 i = 0; i < 20; i++) {
        // Reads and writes alternate. Every third request is a whole block; the others are 5
        // sectors from offset 1 or 2 and stay inside one block, so none is split and 20 bios stay
        // 20 requests.
        sent.push_back(make(i & 1, i * B + (i % 3), {i % 3 ? 5u : 8u}));
        EXPECT_EQ(pxm_bdev_make_request_wrapper(&q, sent.back()), 0);
    }
    ASSERT_TRUE(ztc_wait_for([&] {
        for (struct bio *b : sent)
            if (end_of(b)->calls.load() != 1)
                return false;
        return true;
    }, 20000));
    for (struct bio *b : sent)
        EXPECT_EQ(end_of(b)->err.load(), (b->bi_rw & BIO_RW_WRITE) ? -EIO : -EINVAL);
    // The sum proves that no request was run inline by the submitter; how the 20 fall to the two
    // workers is left open.
    EXPECT_EQ(bd->handoff.workers[0].rqs.load() + bd->handoff.workers[1].rqs.load(), 20u);
    // Waited for and not read once, since a worker may still be finishing its request after the
    // bio's end has been seen.
    EXPECT_TRUE(ztc_wait_for([&] { return bd->outstanding_io.load() == 0; }, 20000));
    // The workers use the device and the queue, so they must be gone before TearDown frees them;
    // TearDown does not stop them itself.
    handoff_cleanup(&bd->handoff);
}

// Puts split contexts into the taken state by hand, so the completion side and the full pool can
// be tested without sending the splits.
class SplitPool : public Entry {
protected:
    /* Context i taken by hand with a parent of its own, all its pieces out. */
    struct bio *hold(u32 i, u32 pieces)
    {
        struct split_ctx *sc = &bd->split->ctx[i];
        struct bio *parent = make(true, 3, {24});
        sc->parent = parent;
        // The number of pieces still to end; the one that brings it to zero ends the parent and
        // frees the context.
        sc->outstanding.store(pieces);
        for (auto &e : sc->err)
            e.store(0);
        // Bit i stands for context i, and the free count has to move with it, or the pool would
        // seem to have a context it cannot give.
        bd->split->in_use.fetch_or(1ull << i);
        bd->split->free_cnt.fetch_sub(1);
        // Stands for the count the parent would have taken at the entry; its completion gives it
        // back.
        bd->outstanding_io.fetch_add(1);
        return parent;
    }
    void end_piece(u32 i, u32 piece, int err)
    {
        nemi_bio_endio_wrapper(bd, &bd->split->ctx[i].piece[piece], 0, err);
    }
};

// The parent's error depends on a piece's place, not on when it ended. In the fourth row the tail
// ends first with -EAGAIN, and the later -EIO and -EINVAL do not replace it.
TEST_F(SplitPool, TheParentTakesTheHighestFailedPiecesError)
{
    struct ec {
        std::vector<int> errs;        /* head, middle, tail */
        // Indices into errs, in the order in which the pieces are ended.
        std::vector<u32> order;       /* completion order */
        int parent;
        const char *what;
    } const cases[] = {
        {{0, 0, -EIO}, {0, 1, 2}, -EIO, "only the tail fails"},
        {{-EIO, 0, 0}, {2, 1, 0}, -EIO, "only the head fails"},
        {{-EIO, -EINVAL, 0}, {1, 0, 2}, -EINVAL, "middle before head"},
        {{-EIO, -EINVAL, -EAGAIN}, {2, 0, 1}, -EAGAIN, "tail before middle before head"},
        {{0, 0, 0}, {1, 2, 0}, 0, "all succeed"},
    };
    for (const ec &c : cases) {
        SCOPED_TRACE(c.what);
        // Context 0 can be taken again in each row because the last piece of the row before freed
        // it; hold() also clears the old errors.
        struct bio *parent = hold(0, 3);
        for (size_t k = 0; k < c.order.size(); k++) {
            EXPECT_EQ(end_of(parent)->calls.load(), 0) << "before the last piece";
            end_piece(0, c.order[k], c.errs[c.order[k]]);
        }
        EXPECT_EQ(end_of(parent)->calls.load(), 1);
        EXPECT_EQ(end_of(parent)->err.load(), c.parent);
        EXPECT_EQ(end_of(parent)->bytes.load(), 24 * SECT);
        EXPECT_EQ(bd->split->in_use.load(), 0u);
        EXPECT_EQ(bd->split->free_cnt.load(), BDEV_SPLIT_CTXS);
        EXPECT_EQ(bd->outstanding_io.load(), 0);
    }
}

TEST_F(SplitPool, The65thSplitWaitsForAFreeContext)
{
    std::vector<struct bio *> held;
    // One piece each, so a single end_piece() is enough to free any of them.
    for (u32 i = 0; i < BDEV_SPLIT_CTXS; i++)
        held.push_back(hold(i, 1));
    struct bio *b = make(true, 3, {7, 10, 7});
    // The call blocks until a context is free, so it needs a thread of its own while this one
    // frees it.
    std::thread t([&] { pxm_bdev_make_request_wrapper(&q, b); });
    // Shows that the request really sleeps in the pool; without this the next check could pass
    // just because the thread had not got that far.
    ASSERT_TRUE(ztc_wait_for([&] { return waitqueue_active(&bd->split->wq); }, 20000));
    EXPECT_EQ(end_of(b)->calls.load(), 0);
    end_piece(5, 0, 0);
    t.join();
    EXPECT_EQ(end_of(held[5])->err.load(), 0);
    EXPECT_EQ(end_of(b)->calls.load(), 1);
    EXPECT_EQ(end_of(b)->err.load(), -EIO);
    /* It took the context that came free. */
    EXPECT_EQ(bd->split->ctx[5].piece[1].bi_sector, 8u);
    EXPECT_EQ(bd->split->ctx[5].piece[1].bi_size, 16 * SECT);
    for (u32 i = 0; i < BDEV_SPLIT_CTXS; i++) {
        // Context 5 was ended above and then used and freed by the waiting write, so ending it
        // again would take its counts down twice.
        if (i != 5)
            end_piece(i, 0, 0);
    }
    EXPECT_EQ(bd->split->free_cnt.load(), BDEV_SPLIT_CTXS);
}

// Walks elements of 3, 5 and 2 sectors. One call gives at most the rest of the current element, so
// a caller that wants more has to loop: after 2 sectors, asking for 8 gives 1.
TEST_F(Entry, BioCursorMovesAcrossElements)
{
    struct bio *b = make(true, 0, {3, 5, 2});
    struct ioctx ctx;
    ioctx_init_bio(&ctx, b, IOCTX_KIND_BIO);
    struct step {
        u32 wanted;
        u32 count;
        u64 offset;     /* sectors into the data */
        u32 elem_after, off_after;
        const char *what;
    } const steps[] = {
        {2, 2, 0, 0, 2, "2 of an element's 3: the offset grows by 2"},
        {8, 1, 2, 1, 0, "more than is left: the rest, then the next element"},
        {5, 5, 3, 2, 0, "exactly what is left moves on too"},
        {1, 1, 8, 2, 1, "one of the last element"},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        void *addr = nullptr;
        u32 n = 0;
        ASSERT_EQ(ioctx_get_current_data(&ctx, s.wanted, &addr, &n), 0);
        EXPECT_EQ(n, s.count);
        EXPECT_EQ(addr, data + s.offset * SECT);
        // The cursor is kept in two places, the element in the bio and the sector offset in the
        // context, so two contexts on one bio would disturb each other.
        EXPECT_EQ(b->bi_cur_vec - b->bi_io_vec, s.elem_after);
        EXPECT_EQ(ctx.sect_off, s.off_after);
    }
    /* Back to the start. */
    ioctx_end_parse(&ctx);
    ioctx_begin_parse(&ctx);
    void *addr = nullptr;
    u32 n = 0;
    ASSERT_EQ(ioctx_get_current_data(&ctx, 8, &addr, &n), 0);
    EXPECT_EQ(addr, data);
    EXPECT_EQ(n, 3u);

    /* Zeroing runs across elements and leaves the cursor after it. */
    memset(data, 0xAB, 10 * SECT);
    ioctx_end_parse(&ctx);
    ioctx_begin_parse(&ctx);
    // Moves to sector 1, so the zeroing starts inside an element: 2 sectors finish the first, 4 go
    // into the second, and the cursor stops at its offset 4.
    ASSERT_EQ(ioctx_get_current_data(&ctx, 1, &addr, &n), 0);
    ASSERT_EQ(ioctx_zero_and_skip(&ctx, 6), 0);
    EXPECT_EQ(b->bi_cur_vec - b->bi_io_vec, 1);
    EXPECT_EQ(ctx.sect_off, 4u);
    // Looks at one byte in each sector: sectors 1 to 6 must be zero, while sector 0 and the last
    // three keep the fill.
    for (u32 s = 0; s < 10; s++)
        EXPECT_EQ(data[s * SECT + 17], s >= 1 && s <= 6 ? 0 : 0xAB) << "sector " << s;
    EXPECT_EQ(ioctx_zero_and_skip(&ctx, 0), 0);
    EXPECT_EQ(ctx.sect_off, 4u);
}

TEST_F(Entry, ElementsCrossingAPageAreMappedWhole)
{
    /* Three sectors from 512 bytes before a page's end; a bio whose
     * vectors are virtual addresses takes them as they are. */
    struct bio *b = make(false, 0, {3}, PAGE_SIZE - SECT);
    struct ioctx ctx;
    ioctx_init_bio(&ctx, b, IOCTX_KIND_BIO);
    for (u32 i = 0; i < 3 * SECT; i++)
        data[PAGE_SIZE - SECT + i] = (u8)(i * 7);
    void *addr = nullptr;
    u32 n = 0;
    ASSERT_EQ(ioctx_get_current_data(&ctx, 3, &addr, &n), 0);
    // One call gives all three sectors, although the first lies in one page and the other two in
    // the next.
    ASSERT_EQ(n, 3u);
    for (u32 i = 0; i < 3 * SECT; i++)
        ASSERT_EQ(((u8 *)addr)[i], (u8)(i * 7)) << i;

    std::vector<u8> buf(2 * SECT, 0x11);
    // With BIO_VMAPPED set below, the address field holds a pointer of this process and not a
    // machine address.
    struct bio_vec v = {(u64)(uintptr_t)buf.data(), 2 * SECT, 0};
    struct bio vb;
    bio_init(&vb);
    vb.bi_flags |= BIO_VMAPPED;
    vb.bi_size = 2 * SECT;
    vb.bi_vcnt = 1;
    vb.bi_io_vec = vb.bi_cur_vec = &v;
    ioctx_init_bio(&ctx, &vb, IOCTX_KIND_BIO);
    ASSERT_EQ(ioctx_zero_and_skip(&ctx, 2), 0);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[2 * SECT - 1], 0);
    /* An element the host never mapped is refused, not followed. */
    struct bio_vec bad = {~0ull - PAGE_SIZE, SECT, 0};
    struct bio bb;
    bio_init(&bb);
    bb.bi_size = SECT;
    bb.bi_vcnt = 1;
    bb.bi_io_vec = bb.bi_cur_vec = &bad;
    ioctx_init_bio(&ctx, &bb, IOCTX_KIND_BIO);
    EXPECT_EQ(ioctx_get_current_data(&ctx, 1, &addr, &n), -EFAULT);
}

// Asks the same bio through both bio kinds. The barrier bit stays set on the bio, yet the second
// kind answers that it is no barrier; the other answers come from the bio itself.
TEST_F(Entry, KindsAndTheirAnswers)
{
    struct bio *b = make(true, 3, {5});
    b->bi_rw |= BIO_RW_BARRIER;
    b->bi_flags |= BIO_FTL_INTERNAL | BIO_VMAPPED;
    struct ioctx c7, c8;
    ioctx_init_bio(&c7, b, IOCTX_KIND_BIO);
    ioctx_init_bio(&c8, b, IOCTX_KIND_BIO_NO_BARRIER);
    EXPECT_TRUE(ioctx_is_barrier_io(&c7));
    EXPECT_FALSE(ioctx_is_barrier_io(&c8));
    EXPECT_TRUE(ioctx_is_write(&c8));
    EXPECT_TRUE(is_ftl_internal_io(&c8));
    EXPECT_TRUE(ftl_internal_io_vmalloced(&c8));
    EXPECT_EQ(ioctx_get_start_sector(&c8), 3u);
    EXPECT_EQ(ioctx_get_io_kcount(&c8), 5u);
    EXPECT_EQ(ioctx_get_cbdata(&c8), b);
    EXPECT_EQ(ioctx_get_tracker_size(), sizeof(struct ioctx));

    struct uc {
        bool write;
        u64 sector;
        u32 sectors;
        // Expected to be true for a write whose start or length is not a multiple of 8: 3+8 fails
        // on its start, 8+5 on its length. A read is false even when unaligned.
        bool usb;
    } const usb[] = {{true, 0, 8, false}, {true, 3, 8, true}, {true, 8, 5, true}, {false, 3, 5, false},
                     {true, 16, 24, false}};
    for (const uc &u : usb) {
        struct bio *x = make(u.write, u.sector, {u.sectors});
        EXPECT_EQ(bio_needs_usb(bd, x), u.usb) << u.sector << "+" << u.sectors;
    }

    /* A kind-8 barrier is not refused: it reaches its path. */
    b->bi_flags &= ~(BIO_FTL_INTERNAL | BIO_VMAPPED);
    struct bio *nb = make(true, 8, {8});
    nb->bi_rw |= BIO_RW_BARRIER;
    struct ioctx c8b;
    ioctx_init_bio(&c8b, nb, IOCTX_KIND_BIO_NO_BARRIER);
    // The internal entry is called past the point where a request is counted, so the count its
    // completion gives back is taken here.
    bd->outstanding_io.fetch_add(1);
    pxm_bdev_make_request_internal(bd, &c8b, 0, 0);
    // -EIO comes from the write path; a refused barrier would have ended with -EOPNOTSUPP.
    EXPECT_EQ(end_of(nb)->err.load(), -EIO);

    /* Skipping without zeroing is a tracker's; kind 10 has no branch yet. */
    plat_bug_set_trap(throw_bug);
    EXPECT_THROW(ioctx_skip(&c7, 1), fatal_check);
    // Everything but the kind is zero, so these calls must decide by the kind before they follow a
    // pointer.
    struct ioctx c10 = {};
    c10.kind = IOCTX_KIND_CMD_TRACKER;
    EXPECT_THROW(ioctx_is_write(&c10), fatal_check);
    EXPECT_THROW(ioctx_get_start_sector(&c10), fatal_check);
    EXPECT_THROW(ioctx_endio(bd, &c10, 0), fatal_check);
    // These two questions have an answer for every kind, so they return false where the calls
    // above stop at a fatal check.
    EXPECT_FALSE(ioctx_is_bio(&c10));
    EXPECT_FALSE(ioctx_is_barrier_io(&c10));
    plat_bug_set_trap(nullptr);
}

} // namespace
