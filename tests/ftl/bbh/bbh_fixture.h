/* A mounted zone with its metadata log and the bad-block handler built on
 * it, the relocation doubles under the handler. Segments the tests queue
 * work for are written and closed segments of a pool that holds only data. */
#pragma once

#include <string>
#include <vector>

#include "ftl/doubles/ftl_alt_doubles.h"
#include "ftl/fixture/mtlog_fixture.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/badsch/btu_badsch.h"
#include "ftl/src/bbh/btu_bbh.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/pool/btu_fseg.h"

namespace {

class BbhTest : public MtlogTest {
protected:
    struct bbh_state *bbh = nullptr;
    u32 pool = 0;

    void SetUp() override
    {
        MtlogTest::SetUp();
        log_up();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(wait_erase_pass());
        ftl_alt_doubles_reset();
        ASSERT_EQ(badblock_handler_init_ds(dev), 0);
        bbh = (struct bbh_state *)dev->bbh_ctx;
        pool = data_pool();
    }
    void TearDown() override
    {
        if (dev) {
            badblock_handler_deinit_thread(dev);
            badblock_handler_deinit_ds(dev);
            qftl_unregister_force_commit_callback(dev);
        }
        MtlogTest::TearDown();
    }
    u32 data_pool()
    {
        for (u32 p = dev->num_dus; p-- > 0;) {
            bool meta = false;
            for (u32 m : {BTU_DUM_META, BTU_DUM_SEGH, BTU_DUM_SB, BTU_DUM_NS, BTU_DUM_RMAPL0, BTU_DUM_RMAPL1})
                meta = meta || btu_m128_test(dev->du_mask[m], p);
            if (!meta)
                return p;
        }
        ADD_FAILURE() << "a pool of data only";
        return 0;
    }
    /* A segment of the data pool that was written and closed. */
    u32 written()
    {
        EXPECT_TRUE(drain_until([&] { return __atomic_load_n(&fseg_pool(dev, pool)->free, __ATOMIC_RELAXED) > 0; }));
        struct btu_segh *g = btu_get_free_seg(dev, SEG_TYPE_ACTIVE, pool, 2, 0);
        EXPECT_NE(g, nullptr);
        if (!g)
            return 0;
        g->inval_cnt = 0;
        btu_clear_active_set_passive(dev, g);
        return g->sf_no;
    }
    u32 eb_pbn(u32 s, u32 e) const
    {
        return (u32)(((u64)s * dev->seg_size + (u64)e * dev->eb_size) / dev->blk_size);
    }
    u32 eb_no(u32 s, u32 e) const { return (u32)(((u64)s * dev->seg_size + (u64)e * dev->eb_size) / dev->eb_size); }
    /* Every item queued now, queue by queue as the thread takes them. */
    struct taken {
        u32 q;
        struct bbh_work_item w;
    };
    std::vector<taken> take_all()
    {
        std::vector<taken> v;
        taken t;
        while (get_work(bbh, &t.q, &t.w) == 0)
            v.push_back(t);
        return v;
    }
    /* Runs every queued item once on the test's thread. */
    std::vector<int> run_all()
    {
        std::vector<int> rcs;
        for (auto &t : take_all())
            rcs.push_back(do_work(bbh, t.q, &t.w));
        return rcs;
    }
    u32 bb_ref(u32 s) { return __atomic_load_n(&seg(s)->bb_ref, __ATOMIC_RELAXED); }
    std::vector<std::string> lines(const std::string &text)
    {
        std::vector<std::string> v;
        size_t at = 0;
        while (at < text.size()) {
            const size_t nl = text.find('\n', at);
            v.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
            if (nl == std::string::npos)
                break;
            at = nl + 1;
        }
        return v;
    }
};

} // namespace
