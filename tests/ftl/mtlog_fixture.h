/* The metadata log in process: a formatted and mounted zone on the model
 * card with its pools, both maps and the log's data structures up, a pump
 * that delivers the scheduler's completions as the block device would, and
 * the writer thread to start and stop. A producer helper queues kind-5
 * batches the way the map-update entry points do (forward map changed with
 * the lbn bit set, blocks held until the record is applied). */
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "mseg_fixture.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/rl/rate_limit.h"
#include "kplat/mem.h"
#include "kplat/sched.h"

namespace {

/* One completion as a producer saw it. */
struct mt_ack {
    u64 order;
    u32 slot;
    int status;
    void *arg;
};

struct mt_ack_log {
    std::mutex mu;
    std::vector<mt_ack> acks;
    u64 next = 0;
};
mt_ack_log *the_acks;

void mt_fixture_ack(void *arg, int status, u32 slot, struct mt_update_map_desc *)
{
    std::lock_guard<std::mutex> lk(the_acks->mu);
    the_acks->acks.push_back({the_acks->next++, slot, status, arg});
}

class MtlogTest : public MsegTest {
protected:
    void SetUp() override
    {
        MsegTest::SetUp();
        rate_limit_module_init();
        the_acks = &acks;
    }
    void TearDown() override
    {
        log_down();
        MsegTest::TearDown();
        rate_limit_module_exit();
        the_acks = nullptr;
    }

    /* The zone, its maps, then the log; feat_or adds feature bits (layout,
     * atomic groups) before the log reads them. */
    void log_up(u64 feat_or = 0, u32 card_ebs = 1024)
    {
        rmap_up(card_ebs, card_ebs);
        if (HasFatalFailure())
            return;
        dev->feature_word |= feat_or;
        ds_up();
        if (HasFatalFailure())
            return;
        pump_start();
    }
    void log_down()
    {
        writer_stop();
        pump_stop();
        ds_down();
    }

    /* The log's structures over a fresh zone (empty chain), as the start-up
     * builds them. */
    void ds_up()
    {
        ctx = (struct btu_mtlog_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL);
        ASSERT_NE(ctx, nullptr);
        /* A read unit of the log is one slice: stripe j is column j, copy A on
         * its first slice, copy B on its second. */
        mt_ctx_geometry(ctx, dev, dev->slice_row_size);
        ASSERT_GE(ctx->nstripes, 1u);
        init_waitqueue_head(&ctx->ack_wq);
        init_waitqueue_head(&ctx->wr_thread.wq);
        init_waitqueue_head(&ctx->gc_thread.wq);
        INIT_LIST_HEAD(&ctx->wr_thread.link);
        INIT_LIST_HEAD(&ctx->gc_thread.link);
        spin_lock_init(&ctx->wr_thread.lock);
        spin_lock_init(&ctx->gc_thread.lock);
        ctx->wr_thread.dev = ctx->gc_thread.dev = dev;
        spin_lock_init(&ctx->upcall_lock);
        spin_lock_init(&ctx->dws_skipped_lock);
        spin_lock_init(&ctx->spare_lock);
        spin_lock_init(&ctx->seg_lock);
        spin_lock_init(&ctx->free_lock);
        INIT_LIST_HEAD(&ctx->spare_list);
        INIT_LIST_HEAD(&ctx->seg_list);
        INIT_LIST_HEAD(&ctx->free_list);
        for (auto &n : ctx->nodes) {
            n.first_seq = MT_SEQ_NONE;
            list_add_tail(&n.link, &ctx->spare_list);
        }
        const u32 data = ctx->wb_size - ctx->ecc_bytes;
        struct early_iorp srp = {NIO_OP_WRITE, (s32)ctx->ncols, (s32)ctx->ncols, 0, 0};
        ASSERT_EQ(ndm_get_early_io(dev->zone, &srp, &ctx->sync_req), 0);
        ctx->sync_req->op = NIO_OP_WRITE;
        ctx->sync_req->flags = 0x10;
        ctx->sync_req->cnt = (s32)ctx->ncols;
        for (u32 j = 0; j < ctx->nstripes; j++) {
            struct early_iorp rp = {NIO_OP_DW, (s32)ctx->rows, (s32)ctx->rows, 0, 0};
            ASSERT_EQ(ndm_get_early_io(dev->zone, &rp, &ctx->stripe[j].req), 0);
            ctx->stripe[j].req->op = NIO_OP_DW;
            ctx->stripe[j].req->flags = 0x410;
            ctx->stripe[j].req->cnt = (s32)ctx->rows;
            ctx->stripe[j].state.store(MT_STRIPE_COMMITTED);
            ctx->stripe[j].start = ~0ull;
        }
        struct early_iorp rrp = {NIO_OP_READ, (s32)ctx->rows, (s32)ctx->rows, 0, 0};
        ASSERT_EQ(ndm_get_early_io(dev->zone, &rrp, &ctx->rd_req), 0);
        ctx->rd_req->op = NIO_OP_READ;
        ctx->rd_req->flags = 0x10;
        ctx->rd_req->cnt = (s32)ctx->rows;
        ctx->mt_rw_offset = ctx->seg_end = ~0ull;
        ctx->last_failed_pool = -1;
        ctx->cur_stripe = 0;
        ctx->dram_wb[0] = (u8 *)kzalloc(data, GFP_KERNEL);
        ctx->dram_wb[1] = (u8 *)kzalloc(data, GFP_KERNEL);
        ctx->dram_sel = 1;
        ctx->fill_buf = (u8 *)kzalloc(2 * ctx->unit, GFP_KERNEL);
        const u32 stg = ctx->unit * ctx->rows;
        ctx->stg_base = (u8 *)kzalloc(stg, GFP_KERNEL);
        ctx->stg_unissued = ctx->stg_wpos = ctx->stg_base;
        ctx->stg_end = ctx->stg_base + stg;
        ctx->stg_first = ~0u;
        ctx->split_buf = (u8 *)kzalloc(2 * ctx->unit, GFP_KERNEL);
        ASSERT_TRUE(ctx->dram_wb[0] && ctx->dram_wb[1] && ctx->fill_buf && ctx->stg_base && ctx->split_buf);
        ctx->collapse_trigger = 8;
        ctx->replay_state = MT_REPLAY_EMPTY;
        ctx->last_seq = MT_SEQ_NONE;
        ctx->last_seg = ~0u;
        ctx->seg_seq = MT_SEQ_NONE;
        ctx->free_lwm = ~0u;
        ctx->wbs_started = ~0ull;
        ctx->end_first = ctx->end_last = MT_SEQ_NONE;
        ctx->timer_id = ndm_alloc_timer(dev->zone);
        ASSERT_GE(ctx->timer_id, 0);
        ASSERT_EQ(mt_update_map_desc_init(ctx), 0);
        const u32 half = ctx->desc->ring_size / 2;
        ctx->rl_id = init_rate_limit(1);
        ASSERT_GT(ctx->rl_id, 0);
        turn_on_rate_limit(ctx->rl_id);
        rate_limit_set_ratio(ctx->rl_id, calc_add_ratio(1, 1));
        rate_limit_add_credit(ctx->rl_id, half);
        rate_limit_set_max_credits(ctx->rl_id, half);
        dev->mtlog = ctx;
    }
    void ds_down()
    {
        if (!ctx)
            return;
        dev->mtlog = nullptr;
        if (ctx->rl_id > 0) {
            turn_off_rate_limit(ctx->rl_id);
            deinit_rate_limit(ctx->rl_id);
        }
        mt_update_map_desc_deinit(ctx->desc);
        if (ctx->timer_id >= 0)
            ndm_free_timer(dev->zone, ctx->timer_id);
        kfree(ctx->split_buf);
        kfree(ctx->stg_base);
        kfree(ctx->fill_buf);
        kfree(ctx->dram_wb[1]);
        kfree(ctx->dram_wb[0]);
        for (u32 j = ctx->nstripes; j-- > 0;)
            if (ctx->stripe[j].req)
                ndm_put_early_io(ctx->stripe[j].req);
        if (ctx->rd_req)
            ndm_put_early_io(ctx->rd_req);
        if (ctx->sync_req)
            ndm_put_early_io(ctx->sync_req);
        kfree(ctx);
        ctx = nullptr;
    }

    /* The scheduler's completions, delivered as the block device's own
     * completion thread would. */
    void pump_start()
    {
        struct ndm_zone_params zp = {};
        ASSERT_EQ(ndm_get_zone_params(zn, &zp), 0);
        ndm_dfc_fn_t dfc = zp.dfc_fn;
        pump_run = true;
        pump = std::thread([this, dfc] {
            while (pump_run.load()) {
                if (!dfc(zn, 16))
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    void pump_stop()
    {
        pump_run = false;
        if (pump.joinable())
            pump.join();
    }

    void writer_start()
    {
        struct task_struct *t = kthread_run(mt_update_map_thread_fn, &ctx->wr_thread, "ztc_mtw%s", dev->name);
        ASSERT_TRUE(t && !IS_ERR(t));
        ctx->wr_thread.task = t;
    }
    void writer_stop()
    {
        if (!ctx || !ctx->wr_thread.task)
            return;
        kthread_stop(ctx->wr_thread.task);
        ctx->wr_thread.task = nullptr;
    }

    /* One kind-5 batch of count consecutive lbns onto fresh blocks, the
     * completion on its last slot (arg: the batch's first lbn); the blocks
     * in pbns. attrs, when given, are the records' metalog attributes. */
    void map_batch(u32 ns, u64 lbn, u32 count, std::vector<u32> *pbns = nullptr, const std::vector<u16> *attrs = nullptr)
    {
        std::vector<u32> got(count);
        for (u32 i = 0; i < count; i++) {
            ASSERT_NO_FATAL_FAILURE(got[i] = block());
        }
        ASSERT_EQ(btu_mtlog_reserve_entries(dev, count, MT_KIND_HOST), 0);
        u32 first = 0;
        get_map_buffer(dev, &first, count);
        for (u32 i = 0; i < count; i++) {
            u32 old = 0, cls = 0, dattr = 0;
            btu_trans_lock_lbn(dev, ns, lbn + i, nullptr);
            btu_trans_get_entry(dev, ns, lbn + i, &old, &cls, &dattr);
            const int rc = btu_trans_write_map_pbn(dev, ns, lbn + i, got[i], FMAP_UPD_ACCOUNT, 0, 0, 1);
            btu_trans_unlock_lbn(dev, ns, lbn + i, nullptr);
            struct mt_map_buf_entry *m = get_map_buf_from_index(dev, first + i);
            if (rc == 0) {
                m->lbn = lbn + i;
                m->pbn = got[i];
                m->ns = (u16)ns;
                m->mattr = attrs ? (*attrs)[i] : (u16)MTLOG_ATTR_DEFAULT;
                *get_old_parr_buf_from_index(dev, first + i) = old;
            }
            *get_caller_buf_from_index(dev, first + i) = MT_KIND_HOST;
        }
        struct mt_cb_buf_entry *cb = get_cb_buf_from_index(dev, first + count - 1);
        cb->fn = mt_fixture_ack;
        cb->arg = (void *)(uintptr_t)lbn;
        put_map_buffer(dev);
        if (pbns)
            pbns->insert(pbns->end(), got.begin(), got.end());
    }

    /* A block held for a producer, from whole write buffers of one plane. */
    u32 block()
    {
        if (spare_blocks.empty()) {
            const u32 n = dev->planes * dev->d.fb_per_wb;
            struct btu_used_dus used = {};
            u32 first = 0, forced = 0, flags = 0, credits = 0;
            const int rc = qftl_btu_alloc_blocks(dev, n, &first, &used, 0, 0, 1, &forced, &flags, &credits, nullptr, 5);
            qftl_btu_commit_alloc(dev, &used);
            EXPECT_EQ(rc, 0);
            if (rc)
                return 0;
            for (u32 i = n; i-- > 0;)
                spare_blocks.push_back(first + i);
        }
        const u32 b = spare_blocks.back();
        spare_blocks.pop_back();
        return b;
    }

    /* Waits until n completions ran (false after 15 s). */
    bool acks_reach(size_t n)
    {
        return wcomp::until([&] {
            std::lock_guard<std::mutex> lk(acks.mu);
            return acks.acks.size() >= n;
        });
    }
    /* Waits until the ring is empty and every slot recycled. */
    bool ring_idle()
    {
        return wcomp::until([&] {
            return ctx->desc->valid == 0 && ctx->pending_upcalls.load() == 0 && ctx->cb_done.load() == 0;
        });
    }

    struct btu_mtlog_ctx *ctx = nullptr;
    std::vector<u32> spare_blocks;
    mt_ack_log acks;
    std::thread pump;
    std::atomic<bool> pump_run{false};
};

} // namespace
