/* Word-line caching on write issue and release: which pages a write's issue
 * caches and lets go, reads of cached pages served from memory with the
 * bytes flash returns later, a busy context, erase, and the references the
 * cache holds on DPP buffers. */
#include <set>

#include "ndm_wlc_fixture.h"
#include "gen2/hw_exec.h"
#include "sch/comp/comp_int.h"
#include "lib/mp_ctr.h"
#include "ndm/sch_issue.h"
#include "sch/issue/sch_rules.h"
#include "sch/core/sch_stats.h"

namespace {

constexpr u32 kEb = 3;              /* an EB of DU 0 no other test data uses */

/* The page whose issue makes page p stable (the flash's rule). */
u32 stable_at(u32 p)
{
    static const u32 d[4] = {11, 10, 5, 4};
    u32 s = p + d[p % 4];
    return s > 507 ? 511 : s;
}

bool is_be_read(const hw_exec_event &e)
{
    const u64 m = CTLOP_NAND | CTLOP_COMMIT | CTLOP_EOC | CTLOP_KIND_B;
    return (e.w0 & m) == (CTLOP_NAND | CTLOP_COMMIT | CTLOP_KIND_B);
}

class WlcCache : public WlcTest {
protected:
    /* A write request as the issue path hands it over, not submitted. */
    struct fake_wr {
        struct zio z {};
        struct iounit iou {};
        struct msc_req rq {};
        struct dppbuf_desc *b = nullptr;
    };

    u64 off_of(u32 du_no, u32 eb, u32 page)
    {
        const u64 off = du_wb_off(du_no, 0) + ((u64)eb * WLC_PAGES_PER_EB + page) * zn->wr_blk_sz;
        struct ndm_pbn pa;
        EXPECT_EQ(lbn2pbn(zn, (s64)off, &pa), 0);
        EXPECT_EQ(pa.du, du_no);
        EXPECT_EQ(pa.blk >> zn->eb_shift, eb);
        EXPECT_EQ(sch_page_in_eb(zn, pa.blk), page);
        return off;
    }

    /* type, EB, page of DU 0; with dpp the data is a fresh DPP buffer. */
    fake_wr *fake(u32 type, u32 eb, u32 page, u32 rflags = 0, bool dpp = true)
    {
        fakes.push_back(std::make_unique<fake_wr>());
        fake_wr *w = fakes.back().get();
        w->z.zone = zn;
        w->z.nio.op = NIO_OP_WRITE;
        w->z.nio.wlc_type = (s32)type;
        w->z.nio.iou = &w->iou;
        w->z.nio.cnt = 1;
        if (dpp) {
            EXPECT_EQ(ndm_get_dma_buffer(zn, &w->b, kPool), 0);
            w->z.nio.dmadesc[0] = w->b ? &w->b->d : nullptr;
        }
        w->iou.offset = off_of(0, eb, page);
        w->iou.len = (s32)zn->wr_data_sz;
        w->rq.op = MSC_OP_NONDW_WR;
        w->rq.zone = zn;
        w->rq.du = du;
        w->rq.mscb = du->mscb;
        w->rq.zio = &w->z;
        w->rq.iou = &w->iou;
        w->rq.rflags = rflags;
        EXPECT_EQ(lbn2pbn(zn, (s64)w->iou.offset, &w->rq.pa), 0);
        return w;
    }
    /* Save, program issue, then the FTL's end_io returns its reference. */
    void issue(fake_wr *w)
    {
        save_wlc_state_for_cur_wb(&w->rq);
        update_wl_cache_state_on_flash_wr_issue(&w->rq);
        if (w->b)
            ndm_free_dma_buffer(zn, w->b, kPool);
    }
    void issue(u32 type, u32 eb, u32 page, u32 rflags = 0) { issue(fake(type, eb, page, rflags)); }

    /* Pages plane p of a context holds for eb. */
    std::set<u32> held(struct wl_ctx *c, u32 eb, u32 p = 0)
    {
        std::set<u32> s;
        for (u32 t = 0; t < WLC_NUM_PG_TYPES; t++) {
            const struct wl_pgctx &g = c->planes[p].pgctx[t];
            if (!g.dma_desc)
                continue;
            EXPECT_EQ(wlc_page_type(g.cwb), (int)t) << "page " << g.cwb << " in slot " << t;
            if (g.ceb == eb)
                s.insert(g.cwb);
        }
        return s;
    }
    s64 pool_free()
    {
        const struct ndm_dpp_pool *p = zn->dpp_pools[kPool];
        return (s64)(p->freeq.prod - p->freeq.cons);
    }
    s32 pool_count() { return zn->dpp_pools[kPool]->count; }
    u64 cached_writes() { return mp_ctr_grp_get_val(&cd->usage_ctrs, NDM_USAGE_WLC_CACHED_WR); }
    size_t be_reads()
    {
        size_t n = 0;
        for (auto &e : hw_exec_log_of(card(), HW_EXEC_OP))
            n += is_be_read(e);
        return n;
    }
    /* Patterned data for page `page` (what a read of it must return). */
    static void pattern(u8 *p, u32 len, u32 page)
    {
        for (u32 i = 0; i < len; i++)
            p[i] = (u8)(page * 37 + i * 7 + (i >> 9) * 13);
    }
    int write_pattern(u32 type, u32 eb, u32 page)
    {
        wlc_wr w = make_wb(type, off_of(0, eb, page), 0);
        if (!w.io)
            return -1000;
        pattern((u8 *)w.dpp->d.cpuaddr, (u32)zn->wr_data_sz, page);
        pattern(w.io->buf, (u32)zn->wr_data_sz, page);
        return submit_wb(w);
    }
    /* A single read of [off, off + len) (multiples of 512 within one read block). */
    std::vector<u8> read_one(u64 off, u32 len)
    {
        ios.push_back(std::make_unique<wio>(zn, NIO_OP_READ, off, len, 0, 0));
        wio *r = ios.back().get();
        memset(r->buf, 0, len);
        EXPECT_EQ(ndm_submit_io(&r->z.nio, 0), 0);
        EXPECT_EQ(wcomp::wait_end(&r->ended), 0) << "read at " << off;
        return std::vector<u8>(r->buf, r->buf + len);
    }

    /* Contexts left by requests that never reached the flash: forgotten, so
     * that the shutdown stabilises nothing of them. */
    void forget_fakes()
    {
        ndm_freeall_wlc_cache(zn);
        for (u32 t = 0; t < WLC_NUM_CTX_TYPES; t++)
            for (u32 p = 0; p < 2; p++) {
                ctx(0, t)->planes[p].wb = ctx(0, t)->planes[p].eb = WLC_NONE;
                ctx(0, t)->planes[p].rq_flags = 0;
            }
    }

    std::vector<std::unique_ptr<fake_wr>> fakes;
};

/* Over a whole EB of "user_data": after each page's issue the cache holds
 * exactly the written pages the flash does not yet count as stable, one
 * reference each; pages 2 and 3 and page 511 are never held. */
TEST_F(WlcCache, HoldsExactlyTheUnstablePages)
{
    start_wlc();
    struct wl_ctx *c = ctx(0, WLC_CTX_USER_DATA);
    const u64 cached0 = cached_writes();
    const struct {
        u32 q;
        std::set<u32> held;
    } spots[] = {{3, {0, 1}}, {7, {0, 1, 4, 5, 6, 7}}, {11, {4, 5, 8, 9, 10, 11}}, {511, {}}};
    size_t k = 0;
    for (u32 q = 0; q < WLC_PAGES_PER_EB; q++) {
        issue(WLC_CTX_USER_DATA, kEb, q);
        std::set<u32> want;
        for (u32 p = 0; p <= q; p++)
            if (wlc_page_type(p) >= 0 && p != WLC_LAST_PAGE && q < stable_at(p))
                want.insert(p);
        ASSERT_EQ(held(c, kEb), want) << "after page " << q;
        ASSERT_EQ(pool_free(), pool_count() - (s64)want.size()) << "one reference per held page, after " << q;
        ASSERT_EQ(c->planes[0].wb, q);
        ASSERT_EQ(c->caching_in_progress.load(), 0u);
        if (k < std::size(spots) && spots[k].q == q) {
            EXPECT_EQ(held(c, kEb), spots[k].held) << "page " << q;
            k++;
        }
    }
    EXPECT_EQ(c->planes[0].pgctx[8].dma_desc, nullptr) << "511 releases the OU slot and caches nothing";
    EXPECT_EQ(c->planes[0].eb, kEb) << "a plane at 511 stays open on its EB";
    EXPECT_EQ(cached_writes() - cached0, 509u) << "every page but 2, 3 and 511";
    EXPECT_EQ(c->planes[0].cache_counter, 509u);
    forget_fakes();
}

/* What a single issue records and holds, by context type and page. */
TEST_F(WlcCache, TracksEveryTypeCachesOnlyCachingTypes)
{
    start_wlc();
    const struct {
        u32 type, page;
        bool cached;
    } cases[] = {
        {WLC_CTX_USER_DATA, 2, false}, {WLC_CTX_USER_DATA, 3, false}, {WLC_CTX_USER_DATA, 5, true},
        {WLC_CTX_MTLOG, 5, false},     {WLC_CTX_MTLOG, 7, false},     {WLC_CTX_RMAPL0, 7, true},
        {WLC_CTX_RMAPL0, 511, false},  {WLC_CTX_GC_FTL, 10, true},    {WLC_CTX_SEGH, 0, false},
    };
    u32 eb = 1;
    for (auto &cs : cases) {
        eb++;                        /* each case moves its context on to an EB of its own */
        fake_wr *w = fake(cs.type, eb, cs.page);
        save_wlc_state_for_cur_wb(&w->rq);
        update_wl_cache_state_on_flash_wr_issue(&w->rq);
        struct wl_ctx *c = ctx(0, cs.type);
        EXPECT_EQ(c->planes[0].wb, cs.page) << cs.type << "/" << cs.page;
        EXPECT_EQ(c->planes[0].eb, eb);
        EXPECT_EQ(c->planes[0].offset, w->iou.offset);
        EXPECT_EQ(held(c, eb).count(cs.page), cs.cached ? 1u : 0u) << cs.type << "/" << cs.page;
        EXPECT_EQ(w->b->refcnt.load(), cs.cached ? 2u : 1u) << "the FTL's and, cached, the cache's";
        EXPECT_EQ(c->planes[0].page_tobe_cached.load(), 0u);
        ndm_free_dma_buffer(zn, w->b, kPool);
    }
    /* every held reference goes back */
    ndm_freeall_wlc_cache(zn);
    EXPECT_EQ(pool_free(), pool_count());
    forget_fakes();
}

/* Data that is no DPP buffer's is tracked but never held; no data at all
 * for a page to be cached is a broken request. */
TEST_F(WlcCache, DescriptorKinds)
{
    start_wlc();
    static struct dmadesc plain = {};
    static u8 mem[64];
    plain.cpuaddr = mem;
    plain.len = sizeof(mem);
    fake_wr *w = fake(WLC_CTX_USER_DATA, kEb, 5, 0, false);
    w->z.nio.dmadesc[0] = &plain;
    issue(w);
    struct wl_ctx *c = ctx(0, WLC_CTX_USER_DATA);
    EXPECT_EQ(c->planes[0].wb, 5u);
    EXPECT_TRUE(held(c, kEb).empty());
    EXPECT_EQ(c->planes[0].cache_counter, 0u);

    fake_wr *n = fake(WLC_CTX_USER_DATA, kEb, 6, 0, false);
    char want[160];
    snprintf(want, sizeof(want),
             "WL cache state update requested with NULL DMA desc(DU=0, wl_ctx_id=0, plane=0) on device %d, Zone %s",
             (int)cd->card_no, zn->name);
    EXPECT_TRUE(wlc_freezes_with([this, n] { save_wlc_state_for_cur_wb(&n->rq); }, re_escape(want)));
    fakes.back().release();          /* the parked thread keeps it */
    __atomic_store_n(&cd->frozen, 0u, __ATOMIC_RELEASE);
    c->caching_in_progress = 0;
    forget_fakes();
}

/* Stabilisation writes leave the plane and its slots alone; the last one of
 * a batch empties the planes of the batch, releasing what they held. */
TEST_F(WlcCache, StabilisationWrites)
{
    start_wlc();
    struct wl_ctx *c = ctx(0, WLC_CTX_USER_DATA);
    for (u32 q = 0; q <= 5; q++)
        issue(WLC_CTX_USER_DATA, kEb, q);
    const std::set<u32> before = held(c, kEb);
    ASSERT_EQ(before, (std::set<u32>{0, 1, 4, 5}));
    c->planes[1].wb = 9;             /* a plane outside the batch */
    c->planes[1].eb = kEb + 1;

    for (u32 q = 6; q < 11; q++) {
        issue(WLC_CTX_USER_DATA, kEb, q, MSC_REQ_SI_FLAG_WLC_STAB);
        EXPECT_EQ(c->planes[0].wb, 5u) << "stab page " << q;
        EXPECT_EQ(c->planes[0].eb, kEb);
        EXPECT_EQ(held(c, kEb), before);
        EXPECT_EQ(c->caching_in_progress.load(), 0u);
    }
    c->last_stab_planemask = 1;
    issue(WLC_CTX_USER_DATA, kEb, 11, MSC_REQ_SI_FLAG_WLC_STAB | MSC_REQ_SI_FLAG_WLC_STAB_LAST);
    EXPECT_EQ(c->planes[0].wb, WLC_NONE);
    EXPECT_EQ(c->planes[0].eb, WLC_NONE);
    EXPECT_EQ(c->planes[0].rq_flags, 0u);
    EXPECT_TRUE(held(c, kEb).empty());
    EXPECT_EQ(pool_free(), pool_count());
    EXPECT_EQ(c->planes[1].wb, 9u);
    EXPECT_EQ(c->planes[1].eb, kEb + 1);
    forget_fakes();
}

/* A context moving on to an EB of which another context of the DU still
 * holds a page. */
TEST_F(WlcCache, MoveOntoHeldEbFreezes)
{
    start_wlc();
    issue(WLC_CTX_USER_DATA, kEb, 5);
    fake_wr *w = fake(WLC_CTX_RMAPL0, kEb, 6);
    char want[300];
    snprintf(want, sizeof(want),
             "DU 0: Potential Stale entry found in CtxType 0 Plane 0 EB %u WB 5 pgctx-CEB %u pgctx-CWB 5 PT 4. "
             "Current CtxId 4 EB -1 WB -1 (new: 0 6 %u) on device %d, Zone %s",
             kEb, kEb, kEb, (int)cd->card_no, zn->name);
    EXPECT_TRUE(wlc_freezes_with([this, w] { save_wlc_state_for_cur_wb(&w->rq); }, re_escape(want)));
    fakes.back().release();
    __atomic_store_n(&cd->frozen, 0u, __ATOMIC_RELEASE);
    ctx(0, WLC_CTX_RMAPL0)->caching_in_progress = 0;
    ndm_free_dma_buffer(zn, w->b, kPool);
    forget_fakes();
}

/* Two planes: a dual-plane write saves page p of EB e on plane 0 and of
 * EB e + 1 on plane 1 with plane 1's own data; a single-plane write of a
 * context with `dp` takes the plane of its offset; a read of the odd EB's
 * page finds plane 1's buffer. */
TEST_F(WlcCache, TwoPlanes)
{
    wlc_opts o;
    o.controllers = 2;
    start_wlc(o);
    ASSERT_EQ(md->plane_mult, 2u);
    const u32 e = 2 * kEb;           /* even: plane 0 */
    struct wl_ctx *c = ctx(0, WLC_CTX_USER_DATA);
    ASSERT_EQ(c->type->dp, 1u);

    fake_wr *w = fake(WLC_CTX_USER_DATA, e, 5);
    struct dppbuf_desc *b1 = nullptr;
    ASSERT_EQ(ndm_get_dma_buffer(zn, &b1, kPool), 0);
    w->z.nio.dmadesc[1] = &b1->d;
    w->rq.uflags = IOU_FLAG_DOUBLE_PLANE;
    issue(w);
    ndm_free_dma_buffer(zn, b1, kPool);
    EXPECT_EQ(c->planes[0].eb, e);
    EXPECT_EQ(c->planes[1].eb, e + 1);
    EXPECT_EQ(c->planes[1].wb, 5u);
    EXPECT_EQ(c->planes[1].offset, w->iou.offset + zn->er_blk_sz);
    EXPECT_EQ(c->planes[0].pgctx[4].dma_desc, &w->b->d);
    EXPECT_EQ(c->planes[1].pgctx[4].dma_desc, &b1->d);

    /* the lookup of the odd EB's page 5 */
    fake_wr *r = fake(WLC_CTX_USER_DATA, e + 1, 5, 0, false);
    r->rq.op = MSC_OP_READ;
    r->rq.ncols = (u8)zn->ncols;
    for (u32 i = 0; i < zn->ncols; i++)
        r->rq.cols[i] = (u8)i;
    wlc_lookup_cached_rd(&r->rq);
    EXPECT_EQ(r->rq.wlc_mask, (u8)((1u << zn->ncols) - 1)) << "every column of the read";
    EXPECT_EQ(r->rq.sp_mask, r->rq.wlc_mask);
    EXPECT_EQ(r->rq.wlc_ctx, c);
    EXPECT_EQ(wlc_cached_desc(&r->rq, 1), &b1->d);

    /* one plane at a time: the offset's plane bit picks the record */
    issue(WLC_CTX_USER_DATA, e + 1, 6);
    EXPECT_EQ(c->planes[1].wb, 6u);
    EXPECT_EQ(c->planes[0].wb, 5u);
    forget_fakes();
}

/* Reads of cached pages never reach the flash and return the bytes the
 * flash returns once the pages are stable; page 3 is always read from
 * flash. The references balance once the cache lets go. */
TEST_F(WlcCache, CachedReadsMatchFlash)
{
    start_wlc();
    const u64 cached0 = cached_writes();
    const u32 rb = (u32)zn->rd_blk_sz, bpc = rb / zn->ncols;
    for (u32 q = 0; q <= 11; q++)
        ASSERT_EQ(write_pattern(WLC_CTX_RMAPL0, kEb, q), 0) << "page " << q;
    EXPECT_EQ(cached_writes() - cached0, 10u);
    /* whole WBs, then parts of read blocks: one column, a span of columns */
    struct piece {
        u32 page;
        u64 rel;
        u32 len;
    };
    std::vector<piece> pieces;
    for (u32 page : {4u, 5u, 8u, 9u, 10u, 11u}) {
        pieces.push_back({page, 0, (u32)zn->wr_data_sz});
        pieces.push_back({page, 7ull * rb + bpc + 512, 512});
        pieces.push_back({page, 29ull * rb + 512, 2 * bpc});
    }
    auto read_all = [&](std::vector<std::vector<u8>> *out) {
        for (auto &p : pieces) {
            const u64 off = off_of(0, kEb, p.page) + p.rel;
            out->push_back(p.len == zn->wr_data_sz ? read_range(off, p.len) : read_one(off, p.len));
        }
    };

    hw_exec_log_clear(card());
    std::vector<std::vector<u8>> from_cache;
    read_all(&from_cache);
    EXPECT_EQ(be_reads(), 0u) << "cached pages are served from memory";
    for (size_t i = 0; i < pieces.size(); i++) {
        std::vector<u8> want(zn->wr_data_sz);
        pattern(want.data(), (u32)want.size(), pieces[i].page);
        ASSERT_EQ(from_cache[i], std::vector<u8>(want.begin() + (long)pieces[i].rel,
                                                 want.begin() + (long)(pieces[i].rel + pieces[i].len)))
            << "page " << pieces[i].page << " at " << pieces[i].rel;
    }
    hw_exec_log_clear(card());
    read_range(off_of(0, kEb, 3), rb);
    EXPECT_EQ(be_reads(), zn->ncols) << "page 3 is never cached";

    /* pages 12-23 make 4-11 stable: the same reads now come from flash */
    for (u32 q = 12; q <= 23; q++)
        ASSERT_EQ(write_pattern(WLC_CTX_RMAPL0, kEb, q), 0) << "page " << q;
    EXPECT_TRUE(held(ctx(0, WLC_CTX_RMAPL0), kEb).count(11) == 0);
    hw_exec_log_clear(card());
    std::vector<std::vector<u8>> from_flash;
    read_all(&from_flash);
    const size_t per_wb = (zn->wr_data_sz / rb) * zn->ncols;
    EXPECT_EQ(be_reads(), 6 * (per_wb + 1 + 3)) << "one back-end read per column read";
    for (size_t i = 0; i < pieces.size(); i++)
        EXPECT_EQ(from_flash[i], from_cache[i]) << "page " << pieces[i].page << " at " << pieces[i].rel;

    ndm_freeall_wlc_cache(zn);
    EXPECT_EQ(pool_free(), pool_count()) << "every reference the cache took came back";
}

/* A delayed write is saved at its start and cached at its commit: its page
 * then reads from memory. */
TEST_F(WlcCache, DelayedWriteCachedAtCommit)
{
    start_wlc();
    for (u32 c = 0; c < zn->ncols; c++)
        md->dw_info[c].st = MSCB_DW_IDLE;
    struct dppbuf_desc *b = nullptr;
    ASSERT_EQ(ndm_get_dma_buffer(zn, &b, kPool), 0);
    const u32 len = (u32)zn->wr_data_sz;
    pattern((u8 *)b->d.cpuaddr, len, 40);
    ios.push_back(std::make_unique<wio>(zn, NIO_OP_DW, off_of(0, kEb, 0), len, 0,
                                        IOU_FLAG_DW_START | IOU_FLAG_DW_WRITE | IOU_FLAG_DW_COMMIT));
    wio *io = ios.back().get();
    io->z.nio.wlc_type = WLC_CTX_USER_DATA;
    io->z.nio.dmadesc[0] = &b->d;
    io->iod.addr = (u64)(uintptr_t)b->d.cpuaddr;
    ASSERT_EQ(ndm_submit_io(&io->z.nio, 0), 0);
    ASSERT_EQ(wcomp::wait_end(&io->ended), 0);
    ndm_free_dma_buffer(zn, b, kPool);

    struct wl_ctx *c = ctx(0, WLC_CTX_USER_DATA);
    EXPECT_EQ(c->caching_in_progress.load(), 0u);
    EXPECT_EQ(held(c, kEb), (std::set<u32>{0}));
    hw_exec_log_clear(card());
    auto got = read_range(off_of(0, kEb, 0), len);
    EXPECT_EQ(be_reads(), 0u);
    std::vector<u8> want(len);
    pattern(want.data(), len, 40);
    EXPECT_EQ(got, want);
}

/* A flash read of a page not yet stable is logged after the cache's state. */
TEST_F(WlcCache, UnstableFlashReadDumpsState)
{
    start_wlc();
    for (u32 q = 0; q <= 6; q++)
        ASSERT_EQ(write_wb(WLC_CTX_MTLOG, off_of(0, kEb, q), (u8)q), 0);
    plat_dmesg_clear();
    const int sev = zn->ctrl->severity;
    zn->ctrl->severity = 6;          /* information lines printed too */
    read_range(off_of(0, kEb, 4), (u32)zn->rd_blk_sz);
    zn->ctrl->severity = sev;
    char dump[128];
    snprintf(dump, sizeof(dump), "ID: 3 p 0 WB 6 EB %u CWB -1 CEB -1 Off %llu DU 0 EL1", kEb,
             (unsigned long long)off_of(0, kEb, 6));
    const std::string crit = "CRITICAL: Read directed on unstable page.*WB=4, .*LWB=6, col=0, curingwb=15";
    ASSERT_TRUE(plat_dmesg_wait(crit, 2000));
    int at_dump = -1, at_crit = -1, i = 0;
    for (auto &l : plat_dmesg_lines()) {
        if (at_dump < 0 && l.find(dump) != std::string::npos)
            at_dump = i;
        if (at_crit < 0 && l.find("CRITICAL: Read directed") != std::string::npos)
            at_crit = i;
        i++;
    }
    EXPECT_GE(at_dump, 0) << "the cache's state is dumped";
    EXPECT_LT(at_dump, at_crit) << "before the line";
}

/* A second write of a context whose first is between save and program issue
 * waits (-EBUSY, counted) and goes out once the first is issued. */
TEST_F(WlcCache, BusyContextWriteWaits)
{
    start_wlc();
    struct wl_ctx *c = ctx(0, WLC_CTX_USER_DATA);
    struct sch_du_xstats *x = sch_du_xstats_of(sds, md->dev_idx);
    ASSERT_NE(x, nullptr);
    const u64 waits0 = x->dw_wait[8].load();

    /* the program of A waits for the issue lock the test holds */
    ASSERT_TRUE(mscb_issue_trylock(ic));
    wlc_wr a = make_wb(WLC_CTX_USER_DATA, off_of(0, kEb, 0), 0x11);
    ASSERT_EQ(submit_wb(a, false), 0);
    EXPECT_TRUE(wcomp::until([&] { return c->caching_in_progress.load() != 0; }, 5000));
    wlc_wr b = make_wb(WLC_CTX_USER_DATA, off_of(0, kEb, 1), 0x22);
    ASSERT_EQ(submit_wb(b, false), 0);
    EXPECT_TRUE(wcomp::until([&] { return x->dw_wait[8].load() > waits0; }, 5000)) << "B found the context busy";
    EXPECT_EQ(b.io->ended.load(), 0);
    EXPECT_EQ(c->planes[0].wb, 0u) << "only A is saved";

    drain_nonrd_beq(ic);
    mscb_issue_unlock(ic);
    EXPECT_EQ(wcomp::wait_end(&a.io->ended), 0);
    EXPECT_EQ(wcomp::wait_end(&b.io->ended), 0) << "B is issued later";
    release(a);
    release(b);
    EXPECT_EQ(c->planes[0].wb, 1u);
    EXPECT_EQ(held(c, kEb), (std::set<u32>{0, 1}));
    auto got = read_range(off_of(0, kEb, 1), (u32)zn->rd_blk_sz);
    EXPECT_EQ(got, std::vector<u8>(zn->rd_blk_sz, 0x22));
}

/* An erase empties every plane and slot of its EB in all 13 contexts and
 * leaves other EBs alone. */
TEST_F(WlcCache, EraseEmptiesEveryContext)
{
    start_wlc();
    const u32 other = kEb + 1;
    for (u32 q = 0; q <= 11; q++)
        ASSERT_EQ(write_wb(WLC_CTX_USER_DATA, off_of(0, kEb, q), (u8)q), 0);
    /* the other contexts as their writes would leave them: on the EB, the
     * caching ones holding a page of it; rmapl0 on another EB */
    for (u32 t = 1; t < WLC_NUM_CTX_TYPES; t++) {
        struct wl_plane_ctx *pc = &ctx(0, t)->planes[t == WLC_CTX_DATA_ERASE ? 1 : 0];
        pc->wb = 4;
        pc->eb = t == WLC_CTX_RMAPL0 ? other : kEb;
        pc->offset = off_of(0, pc->eb, 4);
        if (ctx(0, t)->type->cache_rt) {
            struct dppbuf_desc *b = nullptr;
            ASSERT_EQ(ndm_get_dma_buffer(zn, &b, kPool), 0);
            pc->pgctx[1] = {&b->d, 4, pc->eb};
        }
    }
    ASSERT_EQ(pool_free(), pool_count() - 6 - 3);

    ios.push_back(std::make_unique<wio>(zn, NIO_OP_ERASE, off_of(0, kEb, 0), 4096, 0, 0));
    wio *e = ios.back().get();
    e->iou.len = (s32)zn->er_blk_sz;     /* an erase moves no data */
    e->z.nio.iodesc = nullptr;
    e->iou.iodesc = nullptr;
    e->z.nio.wlc_type = WLC_CTX_DATA_ERASE;
    ASSERT_EQ(ndm_submit_io(&e->z.nio, 0), 0);
    ASSERT_EQ(wcomp::wait_end(&e->ended), 0);

    for (u32 t = 0; t < WLC_NUM_CTX_TYPES; t++)
        for (u32 p = 0; p < 2; p++) {
            const struct wl_plane_ctx *pc = &ctx(0, t)->planes[p];
            if (t == WLC_CTX_RMAPL0 && p == 0) {
                EXPECT_EQ(pc->eb, other);
                EXPECT_EQ(held(ctx(0, t), other), (std::set<u32>{4}));
                continue;
            }
            EXPECT_EQ(pc->eb, WLC_NONE) << "type " << t << " plane " << p;
            EXPECT_EQ(pc->wb, WLC_NONE);
            EXPECT_TRUE(held(ctx(0, t), kEb, p).empty()) << "type " << t;
        }
    EXPECT_EQ(pool_free(), pool_count() - 1) << "only rmapl0's page of the other EB is still held";
    forget_fakes();
}

} // namespace
