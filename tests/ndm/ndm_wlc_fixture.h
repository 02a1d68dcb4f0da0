/* A flash-type-5 model card (device 0x41) brought up by the per-card
 * initialisation, with the test acting as the FTL's word-line start-up:
 *   start_wlc()   card up, the 13 context types registered with the FTL's
 *                 flags and a filler template each (tmpl_byte(t)),
 *                 ndm_alloc_wl_ctx, then one DPP pool (kPool) enlarged by
 *                 ndm_get_num_bufs_for_wlc;
 *   write_wb()    one WB of context type T at a zone offset as a Non-DW-WR
 *                 whose data is a DPP buffer (nio dmadesc[0]), so that the
 *                 cache can hold it; the FTL's own reference is returned
 *                 after end_io;
 *   read_range()  reads of whole read blocks (nio flags given: the cache
 *                 lookup takes part unless NIO_FLAG_NO_WLC_STATE);
 *   ctx(du, t)    a DU's context;
 *   stop_wlc()    the FTL's shutdown order: ndm_freeall_wlc_cache, the pool
 *                 freed, ndm_stabilize_wl_ctx, ndm_free_wl_ctx,
 *                 ndm_free_wl_ctx_types; TearDown runs it when a test did not.
 * Knobs before start_wlc: wlc_opts (device, planes, base pool size, whether
 * to register contexts at all) and the module setting wl_cache. */
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ndm_wflow_fixture.h"
#include "gen2/hw_rings.h"
#include "kplat/dma.h"
#include "kplat/host.h"
#include "diagnostic/pxmdebug.h"
#include "sch/src/iocheck.h"
#include "sch/src/lbn2pbn.h"
#include "sch/src/wlc.h"

/* Absent until its file is built: the fixture's shutdown skips it then. */
extern void ndm_stabilize_wl_ctx(struct ndm_zone *zone) __attribute__((weak));

namespace {

/* The FTL's flags per type (dp of types 0-2 follows the plane count). */
struct wlc_type_flags {
    u32 scanner, cache_rt, erase, dp;
};
constexpr wlc_type_flags kWlcFlags[WLC_NUM_CTX_TYPES] = {
    {0, 1, 0, 2}, {1, 1, 0, 2}, {0, 1, 0, 2}, {1, 0, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0},
    {1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 1}, {0, 0, 1, 0}, {0, 0, 1, 0},
};

/* A log line as a pattern that matches only itself. */
inline std::string re_escape(const std::string &s)
{
    std::string o;
    for (char c : s) {
        if (strchr("()[].*+?^$|\\", c))
            o += '\\';
        o += c;
    }
    return o;
}

/* Runs fn on a thread that is expected to freeze and stay parked; true once
 * the frozen-state line carrying text is out. */
template <typename F> bool wlc_freezes_with(F fn, const std::string &text)
{
    plat_dmesg_clear();
    std::thread(fn).detach();
    return plat_dmesg_wait("frozen state.*" + text, 5000);
}

struct wlc_opts {
    u16 device = 0x41;
    unsigned controllers = 1;       /* 2: the zone writes both planes (plane_mult 2) */
    u32 planes = 1;                 /* the card-type value the port does not hand over */
    s32 pool_base = 8;              /* the FTL's own buffers before the cache's */
    bool contexts = true;           /* false: the card only, as on other flash types */
    u64 eb_per_schan = 16;
    bool format = true;             /* false: a restart over the card as it is */
};

class WlcTest : public WCardTest {
protected:
    static constexpr s32 kPool = 0;
    static u8 tmpl_byte(u32 t) { return (u8)(0xC0 + t); }

    void SetUp() override
    {
        WCardTest::SetUp();
        saved_wl_cache = wl_cache;
    }

    void TearDown() override
    {
        if (cd) {
            if (card()) {
                EXPECT_TRUE(hw_rings_wait_idle(card(), 10000));
            }
            for (auto &io : ios)
                if (io->z.msc_submitted) {
                    EXPECT_NE(wcomp::wait_end(&io->ended), -1000) << "every request submitted ends";
                }
            stop_wlc();
            cd->recon_pending_smask = 0;
            EXPECT_EQ(ndm_shutdown(st->gw_id), 0);
            cd = nullptr;
        }
        ndm_unregister_init_callback(ftl_zone_init);
        ndm_unregister_init_comp_callback(ftl_init_comp);
        ndm_registry_reset();
        ios.clear();
        dma_mode = saved_dma;
        wl_cache = saved_wl_cache;
        NdmTest::TearDown();
    }

    /* The card up and formatted, then the FTL's word-line start-up. */
    void start_wlc(const wlc_opts &w = {})
    {
        wo = w;
        ndm_card_opts o;
        o.device = w.device;
        o.controllers = w.controllers;
        o.planes = w.planes;
        o.eb_per_schan = w.eb_per_schan;
        ASSERT_NO_FATAL_FAILURE(start(w.format, o));
        if (!w.contexts)
            return;

        struct wl_ctx_type *types = nullptr;
        ASSERT_EQ(ndm_alloc_wl_ctx_types(zn, &types, WLC_NUM_CTX_TYPES), 0);
        types_up = true;
        const u32 d = md->plane_mult > 1 ? 1 : 0;
        for (u32 t = 0; t < WLC_NUM_CTX_TYPES; t++) {
            const wlc_type_flags &fl = kWlcFlags[t];
            types[t].scanner = fl.scanner;
            types[t].cache_rt = fl.cache_rt;
            types[t].erase = fl.erase;
            types[t].dp = fl.dp == 2 ? d : fl.dp;
            fill_template(&types[t]);
        }
        ASSERT_EQ(ndm_alloc_wl_ctx(zn), 0);
        ctx_up = true;
        ASSERT_EQ(ndm_allocate_dppbuf_pool(zn, "L0 MAP", w.pool_base + (s32)ndm_get_num_bufs_for_wlc(zn), kPool, 0),
                  0);
        pool_up = true;
    }

    /* A recognisable filler record per type: the type's byte, with the
     * type and the record index in the first bytes of every 512. */
    static void fill_template(struct wl_ctx_type *t)
    {
        u8 *b = (u8 *)t->template_buf;
        memset(b, tmpl_byte(t->id), t->template_size);
        for (u64 r = 0; r + 8 <= t->template_size; r += 512) {
            memcpy(b + r, "WLTM", 4);
            b[r + 4] = (u8)t->id;
            b[r + 5] = (u8)(r / 512);
        }
    }

    /* The FTL's shutdown of the word-line state; repeatable. */
    /* start_wlc with the cache's information lines reaching the log. */
    void up_logged(const wlc_opts &w = {})
    {
        start_wlc(w);
        ASSERT_TRUE(zn->wl_ctx_alloced);
        zn->ctrl->severity = 6;
        per_slice = (u32)(zn->wr_data_sz / (2 * zn->ncols));
    }

    /* Zone offset of page p of the k-th EB of DU 0 (EB 0 holds the card's
     * own records on some zones: tests use later ones). */
    u64 pg_off(u32 k, u32 p) { return (u64)k * zn->er_blk_sz + (u64)p * zn->wr_blk_sz; }
    u32 blk_of(u64 off)
    {
        struct ndm_pbn pa;
        EXPECT_EQ(lbn2pbn(zn, (s64)off, &pa), 0);
        return pa.blk;
    }
    u32 eb_of(u64 off) { return blk_of(off) >> zn->eb_shift; }

    /* Column c's slice half h of the WB at off, as the model names it. */
    hw_exec_page slice_page(u32 c, u32 h, u64 off)
    {
        const struct mdb_col &mc = md->cols[c];
        const auto &m = cd->params->meta_slices[mc.mslice];
        const unsigned sl = h ? m.second : m.first;
        return {hc, sl, mc.chan, hw_exec_row(card(), hc, sl, mc.schan, zn->blk_base[1] + blk_of(off))};
    }
    /* The model's program and read counts of the WB at off, per slice
     * (slice 2c + h). */
    std::vector<hw_exec_page_count> slice_counts(u64 off)
    {
        std::vector<hw_exec_page_count> out;
        for (u32 c = 0; c < zn->ncols; c++)
            for (u32 h = 0; h < 2; h++) {
                hw_exec_page_count n = {};
                EXPECT_EQ(hw_exec_page_counts(card(), slice_page(c, h, off), &n), 0);
                out.push_back(n);
            }
        return out;
    }
    u32 per_slice = 0;              /* bytes of one slice in a WB (up_logged) */

    /* Kernel log lines holding text. */
    static int count_lines(const std::string &text)
    {
        int n = 0;
        for (const auto &l : plat_dmesg_lines())
            n += l.find(text) != std::string::npos;
        return n;
    }
    /* A stabilisation batch of the type's context on DU 0 has ended and the
     * MSCB has none in flight. */
    bool batch_ended(u32 type)
    {
        struct wl_ctx *c = ctx(0, type);
        return wcomp::until([&] { return __atomic_load_n(&c->eb_switch_stab_inprogress, __ATOMIC_ACQUIRE) == 0; }) &&
               wcomp::until([&] { return __atomic_load_n(&ic->stab_inflight, __ATOMIC_ACQUIRE) == 0; });
    }
    /* The template of type as the data of one WB. */
    std::vector<u8> tmpl(u32 type)
    {
        const u8 *b = (const u8 *)zn->wl_ctx_types[type].template_buf;
        return std::vector<u8>(b, b + zn->wr_data_sz);
    }

    void stop_wlc()
    {
        if (pool_up) {
            ndm_freeall_wlc_cache(zn);
            ndm_free_dppbuf_pool(zn, kPool);
            pool_up = false;
        }
        if (ctx_up) {
            if (ndm_stabilize_wl_ctx)
                ndm_stabilize_wl_ctx(zn);
            ndm_free_wl_ctx(zn);
            ctx_up = false;
        }
        if (types_up) {
            ndm_free_wl_ctx_types(zn);
            types_up = false;
        }
    }

    /* One WB request over a DPP buffer: data = fill, wlc_type T, IOUnit
     * flags iou_flags; not submitted. Keep the dpp pointer for release. */
    struct wlc_wr {
        wio *io;
        struct dppbuf_desc *dpp;
    };
    wlc_wr make_wb(u32 type, u64 offset, u8 fill, u32 iou_flags = 0, u32 nio_flags = 0)
    {
        struct dppbuf_desc *b = nullptr;
        EXPECT_EQ(ndm_get_dma_buffer(zn, &b, kPool), 0);
        if (!b)
            return {nullptr, nullptr};
        const u32 len = (u32)zn->wr_data_sz;
        memset(b->d.cpuaddr, fill, len);
        ios.push_back(std::make_unique<wio>(zn, NIO_OP_WRITE, offset, len, nio_flags, iou_flags | IOU_FLAG_PCI_MAPPED));
        wio *io = ios.back().get();
        memset(io->buf, fill, len);     /* what a read back expects */
        io->z.nio.wlc_type = (s32)type;
        io->z.nio.dmadesc[0] = &b->d;
        io->iod.addr = b->d.dmaaddr;
        return {io, b};
    }
    /* Submits w; with wait, waits for its end_io and returns the FTL's
     * reference (the cache keeps its own). The end status, or 0 unwaited. */
    int submit_wb(const wlc_wr &w, bool wait = true)
    {
        if (!w.io)
            return -1000;
        int rc = ndm_submit_io(&w.io->z.nio, 0);
        if (rc || !wait)
            return rc;
        int st = wcomp::wait_end(&w.io->ended);
        release(w);
        return st;
    }
    void release(const wlc_wr &w) { ndm_free_dma_buffer(zn, w.dpp, kPool); }
    /* One WB of type T at offset, synchronous: the end status. */
    int write_wb(u32 type, u64 offset, u8 fill, u32 iou_flags = 0, u32 nio_flags = 0)
    {
        return submit_wb(make_wb(type, offset, fill, iou_flags, nio_flags));
    }

    /* Reads of whole read blocks over [off, off + len); each must end with
     * want. nio_flags 0: the word-line cache lookup takes part. */
    std::vector<u8> read_range(u64 off, u32 len, u32 nio_flags = 0, int want = 0)
    {
        std::vector<u8> out;
        const u32 step = (u32)zn->rd_blk_sz;
        for (u32 done = 0; done < len; done += step) {
            ios.push_back(std::make_unique<wio>(zn, NIO_OP_READ, off + done, step, nio_flags, 0));
            wio *r = ios.back().get();
            memset(r->buf, 0, step);
            EXPECT_EQ(ndm_submit_io(&r->z.nio, 0), 0);
            EXPECT_EQ(wcomp::wait_end(&r->ended), want) << "read at " << off + done;
            out.insert(out.end(), r->buf, r->buf + step);
        }
        return out;
    }

    /* Zone offset of the k-th WB of DU du_no counted from the zone's start. */
    u64 du_wb_off(u32 du_no, u32 k)
    {
        struct ndm_pbn pa;
        for (u64 off = 0;; off += zn->wr_blk_sz) {
            EXPECT_EQ(lbn2pbn(zn, (s64)off, &pa), 0);
            if (pa.du == du_no && k-- == 0)
                return off;
        }
    }

    struct wl_ctx *ctx(u32 du_no, u32 type) { return &zn->dus[du_no].sch->wl_ctx[type]; }
    std::string zone_ctrl() { return zn->ctrl ? std::string(zn->ctrl->name) : std::string(); }
    /* The zone's "wl_cache" text. */
    std::string wl_cache_text() { return reg_text(zone_ctrl(), "wl_cache"); }

    wlc_opts wo;
    bool types_up = false, ctx_up = false, pool_up = false;
    int saved_wl_cache = 1;
};

} // namespace
