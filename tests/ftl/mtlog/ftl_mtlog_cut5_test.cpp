/* A power cut under a running instance on flash type 5: map updates
 * acknowledged across several of the log's write blocks, the instance
 * made read-only so that its stop writes nothing of its own (the
 * scheduler's shutdown stabilisation still completes the word lines of
 * the log's delayed writes), then the power goes. The dirty start-up after
 * it replays the log with word-line reads (cache type 3, the dirty flags,
 * no slice skipped), finds no multiple UE, and every acknowledged record
 * is in the forward map. */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "ftl/fixture/init_fixture.h"
#include "ftl/fixture/init_full_steps.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/rl/rate_limit.h"
#include "ndm/submit.h"

namespace {

/* One read the scheduler was handed over the log's segments. */
struct log_read {
    u32 flags;
    s32 wlc_type;
    u32 skip0;                  /* first skip byte of every unit, or'ed */
};
struct read_watch {
    std::mutex mu;
    std::vector<std::pair<u64, u64>> ranges;    /* the log's segments */
    std::vector<log_read> reads;
    decltype(sch_entry.sch_submit_zio) next = nullptr;
};
read_watch *watch;

void watch_submit(struct zio *z, u32 first, u32 nreqs, u16 count2, u8 is_first, u8 is_last, u8 do_comp)
{
    const struct nio *io = &z->nio;
    if (io->op == NIO_OP_READ && io->cnt > 0) {
        std::lock_guard<std::mutex> lk(watch->mu);
        for (const auto &[lo, hi] : watch->ranges)
            if (io->iou[0].offset >= lo && io->iou[0].offset < hi) {
                u32 skip = 0;
                for (s32 i = 0; i < io->cnt; i++)
                    skip |= io->iou[i].skip_slice_mask[0];
                watch->reads.push_back({io->flags, io->wlc_type, skip});
                break;
            }
    }
    watch->next(z, first, nreqs, count2, is_first, is_last, do_comp);
}

/* Completions of the producers' batches: the batch's first lbn and its
 * status. */
struct ack_log {
    std::mutex mu;
    std::vector<std::pair<u64, int>> done;
};
ack_log *the_acks;
void on_ack(void *arg, int status, u32, struct mt_update_map_desc *)
{
    std::lock_guard<std::mutex> lk(the_acks->mu);
    the_acks->done.emplace_back((u64)(uintptr_t)arg, status);
}

struct rec_iter {
    const std::vector<std::pair<u64, u32>> *recs;
    size_t i;
};
int rec_next(void *it, u32 *ns, u64 *lbn, u32 *pbn, u32 *cls, u32 *cond, u16 *mattr)
{
    auto *r = (rec_iter *)it;
    if (r->i >= r->recs->size())
        return 1;
    *ns = 0;
    *lbn = (*r->recs)[r->i].first;
    *pbn = (*r->recs)[r->i].second;
    *cls = 0;
    *cond = 0;
    *mattr = (u16)MTLOG_ATTR_DEFAULT;
    r->i++;
    return 0;
}

class MtlogCut5 : public InitTest {
protected:
    void SetUp() override
    {
        InitTest::SetUp();
        rate_limit_module_init();
        the_acks = &acks;
        watch = &rw;
    }
    void TearDown() override
    {
        unwatch();
        if (stage.up)
            stage.stop(dev, &zp);
        pump.stop();
        InitTest::TearDown();
        rate_limit_module_exit();
        the_acks = nullptr;
        watch = nullptr;
    }
    void unwatch()
    {
        if (rw.next)
            sch_entry.sch_submit_zio = rw.next;
        rw.next = nullptr;
    }

    /* One batch as a host write makes it: the log's entries reserved (one
     * more for the segment-map record a fresh segment queues), one run of
     * data blocks of a write buffer, at most want of them, the rest given
     * back. The batch's length, or the first error. */
    int batch(u64 lbn, u32 want)
    {
        int rc = btu_mtlog_reserve_entries(dev, want + 1, MT_KIND_HOST);
        if (rc)
            return rc;
        const u32 n = dev->planes * dev->d.fb_per_wb, per_wb = dev->d.fb_per_wb;
        struct btu_used_dus used = {};
        u32 first = 0, forced = 0, flags = 0, credits = 0, nrec = 0;
        rc = qftl_btu_alloc_blocks(dev, n, &first, &used, ASEG_KIND_DATA, ALLOC_WTYPE_WRITE, 1, &forced, &flags,
                                   &credits, &nrec, 5);
        qftl_btu_commit_alloc(dev, &used);
        if (rc) {
            btu_mtlog_return_entries(dev, want + 1);
            return rc;
        }
        const u32 data = per_wb - dev->d.rsvd_fb_per_wb - first % per_wb;
        const u32 got = want < data ? want : data;
        qftl_btu_put_blocks(dev, n - got, first);
        btu_mtlog_return_entries(dev, want - got + 1 - nrec);
        std::vector<std::pair<u64, u32>> recs;
        for (u32 i = 0; i < got; i++)
            recs.emplace_back(lbn + i, first + i);
        const std::vector<u32> dattrs(got, 0);
        rec_iter it = {&recs, 0};
        rc = qftl_btu_update_map_iter(dev, rec_next, nullptr, &it, on_ack, (void *)(uintptr_t)lbn, got,
                                      dattrs.data(), 0, 0, MT_KIND_HOST);
        if (rc)
            return rc;
        for (const auto &[l, p] : recs)
            sent[l] = p;
        return (int)got;
    }
    /* (lbn, pbn) of every batch completed with status 0. */
    std::map<u64, u32> acknowledged(const std::map<u64, u32> &batch_len)
    {
        std::map<u64, u32> want;
        std::lock_guard<std::mutex> lk(acks.mu);
        for (const auto &[l, st] : acks.done)
            if (!st)
                for (u64 q = l; q < l + batch_len.at(l); q++)
                    want[q] = sent.at(q);
        return want;
    }
    size_t acked()
    {
        std::lock_guard<std::mutex> lk(acks.mu);
        return acks.done.size();
    }
    /* The log's segments, as zone byte ranges. */
    std::vector<std::pair<u64, u64>> log_ranges()
    {
        struct btu_mtlog_ctx *c = dev->mtlog;
        std::vector<std::pair<u64, u64>> v;
        auto add = [&](struct btu_segh *sg) {
            const u64 lo = (u64)sg->wb_start * dev->wb_size;
            v.emplace_back(lo, lo + dev->seg_size);
        };
        spin_lock(&c->seg_lock);
        struct mt_chain_node *n;
        list_for_each_entry(n, &c->seg_list, link) if (n->seg) add(n->seg);
        spin_unlock(&c->seg_lock);
        if (c->cur_node && c->cur_node->seg)
            add(c->cur_node->seg);
        return v;
    }
    init_full_stage stage;
    init_pump pump;
    ack_log acks;
    read_watch rw;
    std::map<u64, u32> sent;
};

} // namespace

TEST_F(MtlogCut5, ADirtyStartAfterACutReplaysEveryAcknowledgedRecord)
{
    ASSERT_NO_FATAL_FAILURE(small_type5_up());
    pump.start(zn, zp.dfc_fn);
    ASSERT_NE(basic_up(), nullptr) << out.err;
    ASSERT_EQ(dev->flash_type, (u32)BTU_FLASH_TYPE_WLC);
    ASSERT_EQ(stage.start(dev, &zp), 0);
    struct btu_mtlog_ctx *c = dev->mtlog;
    const u64 wb_start = c->mt_rw_offset / dev->wb_size * dev->wb_size;

    /* Batches of many sizes until the log has filled a write block and
     * moved into the next. */
    const u32 sizes[] = {1, 16, 7, 64, 3, 128, 40, 255};
    const u32 per_wb = (c->wb_size - c->ecc_bytes) / 2 / c->entry_size;
    std::map<u64, u32> batch_len;
    u64 lbn = 0;
    for (u32 b = 0; lbn < 2ull * per_wb + 100; b++) {
        const int n = batch(lbn, sizes[b % 8]);
        ASSERT_GT(n, 0) << "batch " << b;
        batch_len[lbn] = (u32)n;
        lbn += (u32)n;
    }
    ASSERT_TRUE(wcomp::until([&] { return acked() == batch_len.size(); }));
    ASSERT_TRUE(wcomp::until([&] { return c->desc->valid == 0 && c->pending_upcalls.load() == 0; }));
    const std::map<u64, u32> want = acknowledged(batch_len);
    ASSERT_EQ(want.size(), sent.size()) << "every batch acknowledged with status 0";
    const u64 wb_end = (c->mt_rw_offset + dev->wb_size - 1) / dev->wb_size * dev->wb_size;
    ASSERT_GE(wb_end - wb_start, 2ull * dev->wb_size) << "the records span two of the log's write blocks";
    {
        std::lock_guard<std::mutex> lk(rw.mu);
        rw.ranges = log_ranges();
    }

    /* The cut: read-only, so that the instance's stop writes nothing, then
     * the power. */
    btu_set_ro(dev, "power cut\n");
    stage.stop(dev, &zp);
    basic_down(0);
    pump.stop();
    down();
    hw_card_set_power(card(), false);
    ASSERT_EQ(reload(), 0);
    ASSERT_NO_FATAL_FAILURE(start(false, card_opts));
    ASSERT_EQ(ndm_get_zone_params(zn, &zp), 0);

    rw.next = sch_entry.sch_submit_zio;
    sch_entry.sch_submit_zio = watch_submit;
    pump.start(zn, zp.dfc_fn);
    ASSERT_NE(basic_up(), nullptr) << out.err;
    EXPECT_TRUE(dirty());
    ASSERT_EQ(stage.start(dev, &zp), 0) << dev->ro_reason;
    unwatch();
    EXPECT_FALSE(qftl_is_ro(dev)) << dev->ro_reason;
    EXPECT_EQ(dmesg_count("Encountered multiple UE in dirty mode"), 0);

    {
        std::lock_guard<std::mutex> lk(rw.mu);
        /* The replay's reads carry 2; the start-up's fix-up reads of the
         * same blocks do not. */
        u32 replay_reads = 0;
        for (const log_read &r : rw.reads) {
            if (!(r.flags & 0x2u))
                continue;
            replay_reads++;
            EXPECT_EQ(r.flags, 0x2u | 0x8u | 0x8008u) << std::hex << r.flags;
            EXPECT_EQ(r.wlc_type, 3);
            EXPECT_EQ(r.skip0, 0u);
        }
        EXPECT_GE(replay_reads, 2u) << "the replay read the log's write blocks";
    }
    for (const auto &[l, p] : want) {
        u32 t = 0, seq = 0, ref = 0, l4 = 0, cls = 0, dattr = 0;
        btu_get_map(dev, 0, l, &t, &seq, &ref, &l4, &cls, &dattr);
        ASSERT_EQ(t, p) << "lbn " << l;
    }
}
