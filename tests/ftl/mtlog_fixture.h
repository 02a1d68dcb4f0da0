/* The metadata log in process: a formatted and mounted zone on the model
 * card with its pools, both maps and the log's data structures up, a pump
 * that delivers the scheduler's completions as the block device would, and
 * the writer thread to start and stop, and kind-5 batches queued through
 * the map-update entry point on blocks held until their record is applied. */
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "mseg_fixture.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mapupd/btu_mapupd.h"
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
/* A slow completion, to let a second completer overtake if it could. */
std::atomic<u32> ack_delay_us{0};

void mt_fixture_ack(void *arg, int status, u32 slot, struct mt_update_map_desc *)
{
    if (const u32 d = ack_delay_us.load())
        std::this_thread::sleep_for(std::chrono::microseconds(d));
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
        ack_delay_us = 0;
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
    /* The format's erase pass over: no erase in flight and nothing dirty,
     * so that no pool is being erased beside what a case sets up. */
    void wait_erase_pass()
    {
        for (int ms = 0; get_total_dirty_segs(dev) || dev->acct->inflight.load(); ms++) {
            ASSERT_LT(ms, 300000) << "the erase pass ends";
            usleep(1000);
        }
    }
    /* The segments the collapse thread's start pre-allocates, so that the
     * writer has somewhere to write without that thread. */
    void preallocate() { populate_mtlog_dirty_list(dev, MT_CHAIN_NODES); }
    void log_down()
    {
        collapse_stop();
        writer_stop();
        pump_stop();
        ds_down();
    }

    /* The log's structures as the basic start-up builds them. A read unit
     * of the log is one slice: stripe j is column j, copy A on its first
     * slice, copy B on its second. */
    void ds_up()
    {
        ASSERT_EQ(btu_mtlog_init_ds(dev, dev->slice_row_size), 0);
        ctx = dev->mtlog;
        ASSERT_NE(ctx, nullptr);
    }
    /* write_markers 1: the shutdown's end markers, 0: the undo path's. */
    void ds_down(int write_markers = 0)
    {
        if (!ctx)
            return;
        btu_mtlog_deinit_ds(ctx, write_markers);
        ctx = nullptr;
    }

    /* A new start of the driver over the card up to the log's start-up (in
     * dirty mode when asked), as the basic stage leaves it before the
     * rebuild: the alternates are not set again. */
    void restart_to_log(bool dirty_mode)
    {
        log_down();
        maps_down();
        unmount();
        restart();
        ASSERT_FALSE(HasFatalFailure());
        drop_dev();
        ASSERT_EQ(ftl_steps_mount(zn->ctrl, zn, &dev), 0);
        full();
        ASSERT_FALSE(HasFatalFailure());
        maps_up();
        ASSERT_FALSE(HasFatalFailure());
        if (dirty_mode)
            dev->btu_state_flags |= BTU_ST_DIRTY;
        else
            dev->btu_state_flags &= ~BTU_ST_DIRTY;
        ds_up();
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
        ASSERT_EQ(mt_create_worker_thread(dev, &ctx->wr_thread, mt_update_map_thread_fn, "ztc_mtw%s"), 0);
    }
    void writer_stop()
    {
        if (ctx)
            btu_mtlog_deinit_thread(ctx);
    }
    void collapse_start() { ASSERT_EQ(btu_mtlog_gc_init_thread(dev), 0); }
    void collapse_stop()
    {
        if (ctx)
            btu_mtlog_gc_deinit_thread(ctx);
    }

    /* One kind-5 batch of count consecutive lbns onto fresh blocks through
     * the batch entry point, the completion on its last slot (arg: the
     * batch's first lbn); the blocks in pbns. attrs, when given, are the
     * records' metalog attributes. */
    struct batch_iter {
        u32 ns;
        u64 lbn;
        const std::vector<u32> *pbns;
        const std::vector<u16> *attrs;
        u32 i;
    };
    static int batch_next(void *it, u32 *ns, u64 *lbn, u32 *pbn, u32 *cls, u32 *cond, u16 *mattr)
    {
        auto *b = (batch_iter *)it;
        if (b->i >= b->pbns->size())
            return 1;
        *ns = b->ns;
        *lbn = b->lbn + b->i;
        *pbn = (*b->pbns)[b->i];
        *cls = 0;
        *cond = 0;
        *mattr = b->attrs ? (*b->attrs)[b->i] : (u16)MTLOG_ATTR_DEFAULT;
        b->i++;
        return 0;
    }
    void map_batch(u32 ns, u64 lbn, u32 count, std::vector<u32> *pbns = nullptr, const std::vector<u16> *attrs = nullptr)
    {
        std::vector<u32> got(count);
        for (u32 i = 0; i < count; i++) {
            ASSERT_NO_FATAL_FAILURE(got[i] = block());
        }
        const std::vector<u32> dattrs(count, 0);
        batch_iter it = {ns, lbn, &got, attrs, 0};
        ASSERT_EQ(btu_mtlog_reserve_entries(dev, count, MT_KIND_HOST), 0);
        ASSERT_EQ(qftl_btu_update_map_iter(dev, batch_next, nullptr, &it, mt_fixture_ack, (void *)(uintptr_t)lbn,
                                           count, dattrs.data(), 0, 0, MT_KIND_HOST),
                  0);
        if (pbns)
            pbns->insert(pbns->end(), got.begin(), got.end());
    }

    /* A block held for a producer: the first plane's run of a write-buffer
     * allocation (a second plane's run is left held), without the write
     * buffer's reserved tail, which holds no data and no map entry. */
    u32 block()
    {
        u32 b = 0;
        EXPECT_EQ(take_block(&b), 0);
        return b;
    }
    /* As block(), the allocator's refusal handed back: a producer racing a
     * power cut sees the instance turn read-only. */
    int take_block(u32 *out)
    {
        if (spare_blocks.empty()) {
            const u32 n = dev->planes * dev->d.fb_per_wb;
            struct btu_used_dus used = {};
            u32 first = 0, forced = 0, flags = 0, credits = 0;
            const int rc = qftl_btu_alloc_blocks(dev, n, &first, &used, 0, 0, 0, &forced, &flags, &credits, nullptr, 5);
            qftl_btu_commit_alloc(dev, &used);
            if (rc)
                return rc;
            const u32 keep = dev->d.fb_per_wb - dev->d.rsvd_fb_per_wb;
            for (u32 i = dev->d.fb_per_wb; i-- > 0;)
                if ((first + i) % dev->d.fb_per_wb < keep)
                    spare_blocks.push_back(first + i);
        }
        *out = spare_blocks.back();
        spare_blocks.pop_back();
        return 0;
    }

    /* The log as the card holds it: the segments of the chain, oldest
     * first (segment list, then the current one), each write block read
     * back and split stripe by stripe, row by row, into its two copies.
     * Entries come in log order; zero fill is skipped; mismatched copies are
     * counted. A write block that does not read back ends its segment. */
    struct flash_log {
        std::vector<std::vector<u8>> entries;   /* copy A of each entry */
        u32 copy_mismatches = 0;
        u32 write_blocks = 0;
        std::vector<u32> segs;
    };
    flash_log read_log_from_flash()
    {
        flash_log out;
        std::vector<struct btu_segh *> segs;
        spin_lock(&ctx->seg_lock);
        struct mt_chain_node *n;
        list_for_each_entry(n, &ctx->seg_list, link) if (n->seg) segs.push_back(n->seg);
        spin_unlock(&ctx->seg_lock);
        if (ctx->cur_node && ctx->cur_node->seg)
            segs.push_back(ctx->cur_node->seg);
        const u32 U = ctx->unit, R = ctx->rb_size, es = ctx->entry_size;
        std::vector<u8> a(U), b(U), zero(es, 0), erased(es, 0xFF);
        for (struct btu_segh *sg : segs) {
            out.segs.push_back(sg->sf_no);
            for (u32 w = 0; w < dev->wbs_per_seg; w++) {
                int rc = 0;
                const std::vector<u8> wb = raw_read_wb((u64)(sg->wb_start + w) * dev->wb_size, &rc);
                if (rc || std::all_of(wb.begin(), wb.end(), [](u8 x) { return x == 0xFF; }))
                    break;
                out.write_blocks++;
                for (u32 j = 0; j < ctx->nstripes; j++) {
                    for (u32 r = 0; r < ctx->rows; r++) {
                        mt_unscramble(&wb[(u64)r * R + 2ull * j * U], U, a.data(), b.data());
                        out.copy_mismatches += a != b;
                        for (u32 o = 0; o < U; o += es) {
                            if (!memcmp(&a[o], zero.data(), es) || !memcmp(&a[o], erased.data(), es))
                                continue;
                            out.entries.emplace_back(a.begin() + o, a.begin() + o + es);
                        }
                    }
                }
            }
        }
        return out;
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
