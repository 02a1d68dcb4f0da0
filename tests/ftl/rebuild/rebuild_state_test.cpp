/* The rebuild's state over a started instance, with the relocation doubles
 * under it: the failing slices the zone's masks give, the start-up refused
 * for a pool with two of them, the status without a running rebuild, and
 * an erase block's relocation retried until it moves or fails for good. */
#include <cstring>

#include "ftl/doubles/ftl_alt_doubles.h"
#include "ftl/fixture/init_fixture.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/pool/btu_wearlvl.h"
#include "ftl/src/rebuild/btu_rebuild_int.h"
#include "test_util.h"

namespace {

class RebuildState : public InitTest {
protected:
    void SetUp() override
    {
        InitTest::SetUp();
        ftl_alt_doubles_reset();
        ASSERT_NO_FATAL_FAILURE(card_up());
        struct qftl_format_param fp = {};
        fp.ftl_block = 4096;
        fp.ftl_sector = 512;
        fp.raid = 1;
        fp.data_attr_type = 2;
        fp.gc_spare_pct = fixture_spare_pct;
        ASSERT_EQ(format(&fp), 0);
        ASSERT_GE(zp.num_dus, 3u);
    }
    void TearDown() override
    {
        if (dev)
            btu_rebuild_deinit(dev);
        InitTest::TearDown();
    }
    struct ndm_zone_params with_masks(std::vector<u16> masks)
    {
        struct ndm_zone_params z = zp;
        for (u32 p = 0; p < z.num_dus && p < NDM_ZP_MAX_DUS; p++)
            z.du[p].recon_mask = p < masks.size() ? masks[p] : 0;
        return z;
    }
};

/* Each pool's failing slice is the lowest bit of its mask; a second bit
 * anywhere marks the multi-slice error; only pools with a mask count. */
TEST_F(RebuildState, MasksGiveFailingSlicesCountAndMultiSliceError)
{
    ASSERT_NE(basic_up(), nullptr) << out.err;
    ASSERT_EQ(dev->rebuild, nullptr) << "the zone asks for no rebuild";
    for (u32 p = 0; p < dev->num_dus; p++)
        EXPECT_EQ(btu_rebuild_get_failing_slice(dev, p), REBUILD_NO_SLICE) << p;
    struct mcase {
        const char *what;
        std::vector<u16> masks;
        std::vector<u32> slices;
        int count;
        u32 multi;
    } const cases[] = {
        {"none", {0, 0, 0}, {255, 255, 255}, 0, 0},
        {"one slice", {0, 0x10, 0}, {255, 4, 255}, 1, 0},
        {"two slices in one pool", {0, 0x10, 0x6}, {255, 4, 1}, 2, 1},
    };
    for (const mcase &c : cases) {
        SCOPED_TRACE(c.what);
        const struct ndm_zone_params z = with_masks(c.masks);
        EXPECT_EQ(btu_rebuild_init(dev, &z), c.count);
        EXPECT_EQ(dev->rebuild_multi, c.multi);
        for (u32 p = 0; p < c.slices.size(); p++)
            EXPECT_EQ(btu_rebuild_get_failing_slice(dev, p), c.slices[p]) << "pool " << p;
        for (u32 p = (u32)c.slices.size(); p < dev->num_dus; p++)
            EXPECT_EQ(btu_rebuild_get_failing_slice(dev, p), REBUILD_NO_SLICE) << "pool " << p;
        EXPECT_EQ(reg("rebuild").find("Rebuild needed on device-units:\t" + std::to_string(c.count)) !=
                      std::string::npos,
                  c.count > 0)
            << reg("rebuild");
        /* Set up but not running: nothing to report. */
        struct qftl_rebuild_status st;
        memset(&st, 0xEE, sizeof(st));
        EXPECT_EQ(btu_rebuild_get_status(dev, &st), -EINVAL);
        const struct qftl_rebuild_status zero = {};
        EXPECT_EQ(memcmp(&st, &zero, sizeof(st)), 0);
        btu_rebuild_deinit(dev);
        EXPECT_EQ(dev->rebuild, nullptr);
        EXPECT_EQ(btu_rebuild_get_failing_slice(dev, 1), REBUILD_NO_SLICE);
    }
}

/* A pool with two failing slices cannot be rebuilt: the basic start-up
 * fails with -5 and says why, and no rebuilder starts. */
TEST_F(RebuildState, TwoFailingSlicesInOnePoolRefuseTheStart)
{
    zp = with_masks({0, 0x10, 0x6});
    const int lines = dmesg_count("Data rebuild: multiple DBs replaced/bad. Unable to rebuild. Please run ztc-config");
    const int init_lines = dmesg_count("Rebuild: error initing; retval -5. Please run ztc-config");
    EXPECT_EQ(basic_up(), nullptr);
    EXPECT_EQ(out.err, -EIO);
    EXPECT_EQ(dmesg_count("Data rebuild: multiple DBs replaced/bad. Unable to rebuild. Please run ztc-config"),
              lines + 1);
    EXPECT_EQ(dmesg_count("Rebuild: error initing; retval -5. Please run ztc-config"), init_lines + 1);
    EXPECT_EQ(ring_count("Rebuild: thread starting"), 0);
    EXPECT_EQ(ring_count("Starting RAID rebuild"), 0);
}

/* An erase block's relocation: -11 is retried without using up an
 * attempt, any other failure uses one, and the third makes the partition
 * read-only with the erase block and the last error as the reason. */
TEST_F(RebuildState, EraseBlockRelocationRetries)
{
    zp = with_masks({0x10});
    ASSERT_NE(basic_up(), nullptr) << out.err;
    ASSERT_NE(dev->rebuild, nullptr);
    struct btu_rebuild *rb = dev->rebuild;
    struct rb_worker *w = &rb->w[0];
    w->dev = dev;
    w->rb = rb;
    w->pool = 0;
    struct btu_segh *seg = &dev->segh.segs[dev->segh1_end / dev->seg_size + 1];
    const u32 eb = 40;
    struct rcase {
        const char *what;
        std::vector<int> script;
        int rc;
        u32 failures, repeats;
        bool ro;
    } const cases[] = {
        {"moved at once", {0}, 0, 0, 0, false},
        {"five -11, then moved", {-EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN, 0}, 0, 5, 1, false},
        {"two failures, then moved", {-EIO, -EAGAIN, -EIO, 0}, 0, 3, 1, false},
        {"three failures", {-EIO, -EAGAIN, -ENOMEM, -EIO}, -EROFS, 4, 1, true},
    };
    for (const rcase &c : cases) {
        SCOPED_TRACE(c.what);
        w->eb_failures = 0;
        w->repeats = 0;
        ftl_alt_dbl.ebs.clear();
        ftl_alt_dbl.eb_script = c.script;
        ftl_alt_dbl.relocate_eb_rc = -EINVAL;
        EXPECT_EQ(relocate_eb_retry(dev, &w->ctx, seg, eb, w), c.rc);
        EXPECT_EQ(ftl_alt_dbl.ebs, std::vector<u32>(c.script.size(), eb)) << "one call per answer";
        EXPECT_EQ(ftl_alt_dbl.eb_reasons.back(), (u32)RELOC_REASON_REBUILD);
        EXPECT_EQ(w->eb_failures.load(), c.failures);
        EXPECT_EQ(w->repeats.load(), c.repeats);
        EXPECT_EQ(qftl_is_ro(dev), c.ro);
    }
    EXPECT_NE(std::string(dev->ro_reason).find("Rebuild on 40 persistently failed with -5"), std::string::npos)
        << dev->ro_reason;
}

} // namespace

namespace {

/* The next segment: the flagged one with the most invalid blocks beyond
 * those of its bad erase blocks, the first on a tie; a segment with
 * nothing invalid, or fewer invalid blocks than its bad erase blocks
 * hold, is still taken; one of a type no rebuild moves is passed over and
 * counted. */
TEST_F(RebuildState, SelectionTakesAnyFlaggedSegmentBestFirst)
{
    ASSERT_NE(basic_up(), nullptr) << out.err;
    const u32 per_eb = dev->d.blks_per_eb;
    const u32 first = 2 * (u32)(dev->du_size / dev->seg_size);
    struct seg_set {
        bool flag;
        s32 inval;
        u32 bad;
        bool skipped;
    };
    struct scase {
        const char *what;
        std::vector<seg_set> segs;
        int chosen;         /* index, -1 for none */
        u32 skipped_left;
    } const cases[] = {
        {"nothing flagged", {{false, 9, 0, false}}, -1, 0},
        {"fully valid", {{true, 0, 0, false}}, 0, 0},
        {"below its bad erase blocks", {{false, 50, 0, false}, {true, 3, 1, false}}, 1, 0},
        {"most invalid wins", {{true, 5, 0, false}, {true, 9, 0, false}, {true, 7, 0, false}}, 1, 0},
        {"bad erase blocks weigh", {{true, (s32)per_eb + 2, 1, false}, {true, 4, 0, false}}, 1, 0},
        {"first on a tie", {{true, 4, 0, false}, {true, 4, 0, false}}, 0, 0},
        {"skipped ones pass", {{true, 90, 0, true}, {true, 0, 0, false}}, 1, 1},
        {"only skipped ones", {{true, 90, 0, true}, {true, 1, 0, true}}, -1, 2},
    };
    struct rb_worker w = {};
    std::vector<u8> skipped(8);
    w.skipped = skipped.data();
    for (const scase &c : cases) {
        SCOPED_TRACE(c.what);
        std::fill(skipped.begin(), skipped.end(), 0);
        for (u32 i = 0; i < c.segs.size(); i++) {
            struct btu_segh *s = &dev->segh.segs[first + i];
            s->state = c.segs[i].flag ? SEG_ST_REBUILD : 0;
            s->inval_cnt = c.segs[i].inval;
            s->bad_eb_count = c.segs[i].bad;
            skipped[i] = c.segs[i].skipped;
        }
        u32 left = 99;
        struct btu_segh *got = rebuild_select_seg(dev, &w, first, (u32)c.segs.size(), &left);
        EXPECT_EQ(got, c.chosen < 0 ? nullptr : &dev->segh.segs[first + c.chosen]);
        EXPECT_EQ(left, c.skipped_left);
        for (u32 i = 0; i < c.segs.size(); i++)
            dev->segh.segs[first + i].state = 0;
    }
}

} // namespace

namespace {

/* While a rebuild runs, the record sums the counters of the pools with a
 * failing slice only, beside the instance's own fields. */
TEST_F(RebuildState, StatusSumsThePoolsWithAFailingSlice)
{
    zp = with_masks({0x10, 0, 0x2});
    ASSERT_NE(basic_up(), nullptr) << out.err;
    struct btu_rebuild *rb = dev->rebuild;
    ASSERT_NE(rb, nullptr);
    ASSERT_TRUE(dev->btu_state_flags & BTU_ST_REBUILD);
    struct counts {
        u32 rebuilt, total, eb_failures, unexpected;
    } const per_pool[] = {{3, 7, 2, 1}, {100, 100, 100, 100}, {4, 9, 5, 0}};
    for (u32 p = 0; p < 3; p++) {
        rb->w[p].rebuilt = per_pool[p].rebuilt;
        rb->w[p].total = per_pool[p].total;
        rb->w[p].eb_failures = per_pool[p].eb_failures;
        rb->w[p].unexpected = per_pool[p].unexpected;
    }
    rb->workers = 2;
    struct qftl_rebuild_status st;
    ASSERT_EQ(btu_rebuild_get_status(dev, &st), 0);
    const u32 want[8] = {7, 16, 2, 7, 1, 0, 0, 2};
    EXPECT_EQ(memcmp(&st, want, sizeof(want)), 0)
        << st.segments_rebuilt << " " << st.segments_total << " " << st.workers << " " << st.eb_failures << " "
        << st.misc_failures << " " << st.multi_slice_error << " " << st.metadata_rebuild_failed << " " << st.count;
    const std::string text = reg("rebuild");
    EXPECT_NE(text.find("Pool [0], Failing slice 4, 3/7; EB failures 2 (repeats 0), Unexpected failures 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Pool [2], Failing slice 1, 4/9; EB failures 5 (repeats 0), Unexpected failures 0\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Pool [1]"), std::string::npos) << text;
    rb->workers = 0;
}

} // namespace

namespace {

/* The thread body over a pool's segments: a data segment is moved erase
 * block by erase block and counted; one collected since the mount holds
 * nothing to move and is done at once; one of a type no rebuild moves is
 * passed over, and when only it is left the thread ends and the rebuild
 * ends read-only with what remains. */
TEST_F(RebuildState, TheThreadMovesDataSegmentsAndEndsWhenOnlyOthersRemain)
{
    zp = with_masks({0x10});
    ASSERT_NE(basic_up(), nullptr) << out.err;
    ASSERT_EQ(full_up(), 0);
    struct btu_rebuild *rb = dev->rebuild;
    /* The last thread counts down, then ends the rebuild. */
    ASSERT_TRUE(ztc_wait_for(
        [&] {
            return rb->workers.load() == 0 &&
                   !(__atomic_load_n(&dev->btu_state_flags, __ATOMIC_ACQUIRE) & BTU_ST_REBUILD);
        },
        60000));
    ASSERT_FALSE(qftl_is_ro(dev)) << dev->ro_reason;

    /* Three segments of pool 0 flagged again, the rebuild running again.
     * They are taken from the pool's free tree, out of the allocator's
     * reach: a free-typed segment the erase path has yet to hand back
     * must stay free until it does. */
    const u32 per_pool = (u32)(dev->du_size / dev->seg_size);
    struct btu_pool *pool0 = fseg_pool(dev, 0);
    std::vector<u32> segs;
    for (u32 k = 0; k < 3; k++) {
        struct btu_segh *s = nullptr;
        /* The moved segments come back through the erase path. */
        ASSERT_TRUE(ztc_wait_for([&] { return btu_wl_get_free_seg(dev, pool0, &s) == 0; }, 60000));
        fseg_acct(dev)->free.fetch_sub(1);
        segs.push_back(s->sf_no);
    }
    const u32 types[3] = {SEG_TYPE_PASSIVE, SEG_TYPE_DIRTY, SEG_TYPE_ALT};
    u32 saved[3];
    for (u32 k = 0; k < 3; k++) {
        struct btu_segh *s = &dev->segh.segs[segs[k]];
        saved[k] = s->sf_seg_type;
        s->sf_seg_type = types[k];
        s->state |= SEG_ST_REBUILD;
        dev->rebuild_pending_segs++;
    }
    dev->btu_state_flags |= BTU_ST_REBUILD;
    rb->init_count = 1;
    rb->workers = 1;
    rb->stopped_workers = 0;
    std::vector<u8> skipped(per_pool);
    struct rb_worker w = {};
    w.dev = dev;
    w.rb = rb;
    w.pool = 0;
    w.skipped = skipped.data();
    ftl_alt_dbl.ebs.clear();
    ftl_alt_dbl.eb_script.clear();
    ftl_alt_dbl.relocate_eb_rc = 0;

    EXPECT_EQ(rebuilder(&w), 0);
    const u32 E = dev->seg_size / dev->eb_size;
    std::vector<u32> want;
    for (u32 e = 0; e < E; e++)
        want.push_back(dev->segh.segs[segs[0]].wb_start * dev->d.fb_per_wb / dev->d.blks_per_eb + e);
    EXPECT_EQ(ftl_alt_dbl.ebs, want) << "the data segment's erase blocks, in order";
    EXPECT_EQ(w.total, 3u);
    EXPECT_EQ(w.rebuilt.load(), 2u);
    EXPECT_EQ(w.unexpected.load(), 1u);
    EXPECT_FALSE(dev->segh.segs[segs[0]].state & SEG_ST_REBUILD);
    EXPECT_FALSE(dev->segh.segs[segs[1]].state & SEG_ST_REBUILD);
    EXPECT_TRUE(dev->segh.segs[segs[2]].state & SEG_ST_REBUILD);
    EXPECT_EQ(rb->workers.load(), 0u);
    EXPECT_EQ(rb->init_count.load(), 0u);
    EXPECT_TRUE(qftl_is_ro(dev));
    EXPECT_NE(std::string(dev->ro_reason).find("Unable to Rebuild (segments remaining 1)."), std::string::npos)
        << dev->ro_reason;
    for (u32 k = 0; k < 3; k++) {
        struct btu_segh *s = &dev->segh.segs[segs[k]];
        s->sf_seg_type = saved[k];
        ASSERT_EQ(btu_wl_mark_free(dev, pool0, s), 0);
        fseg_acct(dev)->free.fetch_add(1);
    }
}

} // namespace
