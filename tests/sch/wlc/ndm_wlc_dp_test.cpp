/* The word-line cache on a two-plane zone: a double-plane write records
 * page p of EB e on plane 0 and of EB e + 1 on plane 1; when such a context
 * moves on, each page the two planes lack on their even/odd EB pair is one
 * double-plane template write, while planes on EBs that do not pair (or
 * pages only one plane lacks) get writes of their own; the shutdown
 * stabilisation writes both planes. The model's per-page program counts and
 * page states show what reached the flash. */
#include <string>
#include <vector>

#include "ndm_wlc_fixture.h"
#include "gen2/hw_exec.h"

namespace {

class WlcDp : public WlcTest {
protected:
    void up()
    {
        wlc_opts o;
        o.controllers = 2;
        up_logged(o);
        ASSERT_EQ(md->plane_mult, 2u) << "a two-plane zone";
        ASSERT_TRUE(zn->cap_mask & ZONE_CAP_DOUBLE_PLANE);
        ASSERT_EQ(zn->wl_ctx_types[WLC_CTX_USER_DATA].dp, 1u);
    }

    /* EB k of the zone (k even: the plane-0 EB of a pair) as the DU's EB. */
    u32 eb_k(u32 k)
    {
        struct ndm_pbn pa;
        EXPECT_EQ(lbn2pbn(zn, (s64)pg_off(k, 0), &pa), 0);
        EXPECT_EQ(pa.du, 0u) << "EB " << k << " lies in DU 0";
        return pa.blk >> zn->eb_shift;
    }

    /* Page p of the pair (k, k + 1) in one double-plane write of type T,
     * not submitted: the host's bytes are plane 0's (f0) then plane 1's (f1),
     * or a pattern; each plane's half is also in a DPP buffer of its own
     * (the nio's descriptor of that plane) so the cache can hold it. */
    wio *make_dp(u32 type, u32 k, u32 p, u8 f0, u8 f1, u32 nio_flags = 0, bool patterned = false)
    {
        const u32 len = (u32)zn->wr_data_sz;
        ios.push_back(std::make_unique<wio>(zn, NIO_OP_WRITE, pg_off(k, p), 2 * len, nio_flags, IOU_FLAG_DOUBLE_PLANE));
        wio *io = ios.back().get();
        memset(io->buf, f0, len);
        memset(io->buf + len, f1, len);
        if (patterned)      /* every 512 bytes their own: a shifted plane shows */
            for (u32 i = 0; i < 2 * len; i++)
                io->buf[i] = (u8)(i / 512 * 7 + p);
        io->z.nio.wlc_type = (s32)type;
        for (u32 pl = 0; pl < 2; pl++) {
            struct dppbuf_desc *b = nullptr;
            EXPECT_EQ(ndm_get_dma_buffer(zn, &b, kPool), 0);
            if (!b)
                return nullptr;
            memcpy(b->d.cpuaddr, io->buf + pl * len, len);
            io->z.nio.dmadesc[pl] = &b->d;
        }
        return io;
    }
    /* The FTL's references back once the write has ended. */
    int end_dp(wio *io)
    {
        int st = wcomp::wait_end(&io->ended);
        for (u32 pl = 0; pl < 2; pl++)
            ndm_free_dma_buffer(zn, reinterpret_cast<struct dppbuf_desc *>(io->z.nio.dmadesc[pl]), kPool);
        return st;
    }
    int write_dp(u32 type, u32 k, u32 p, u8 f0, u8 f1, u32 nio_flags = 0)
    {
        wio *io = make_dp(type, k, p, f0, f1, nio_flags);
        if (!io)
            return -1000;
        int rc = ndm_submit_io(&io->z.nio, 0);
        return rc ? rc : end_dp(io);
    }
    /* Pages [first, last] of the pair, both planes, the cache kept out. */
    void dp_plain(u32 k, u32 first, u32 last)
    {
        for (u32 p = first; p <= last; p++)
            ASSERT_EQ(write_dp(WLC_CTX_RMAPL0, k, p, (u8)p, (u8)(p | 0x80), NIO_FLAG_NO_WLC_STATE), 0) << "page " << p;
    }
    /* Pages [first, last] of EB k alone (its plane by k's parity). */
    void sp_plain(u32 k, u32 first, u32 last)
    {
        for (u32 p = first; p <= last; p++)
            ASSERT_EQ(write_wb(WLC_CTX_RMAPL0, pg_off(k, p), (u8)p, 0, NIO_FLAG_NO_WLC_STATE), 0) << "page " << p;
    }

    /* Every slice of page p of EB k programmed `want` times. */
    void expect_programs(u32 k, u32 p, u64 want)
    {
        auto got = slice_counts(pg_off(k, p));
        for (u32 s = 0; s < got.size(); s++)
            EXPECT_EQ(got[s].programs, want) << "slice " << s << " of page " << p << " of EB " << k;
    }
    hw_page_state state_of(u32 k, u32 p)
    {
        std::vector<uint8_t> d;
        hw_page_state s = HW_PAGE_TORN;
        EXPECT_EQ(hw_exec_read_page(card(), slice_page(0, 0, pg_off(k, p)), &d, &s), 0);
        return s;
    }
    /* Page p of EB k holds want (one plane's WB), as the flash returns it. */
    void expect_page(const std::vector<u8> &want, u32 k, u32 p, const char *what)
    {
        const auto got = read_range(pg_off(k, p), (u32)zn->wr_data_sz, NIO_FLAG_NO_WLC_STATE);
        size_t at = 0;
        while (at < got.size() && at < want.size() && got[at] == want[at])
            at++;
        EXPECT_TRUE(got == want) << what << " on page " << p << " of EB " << k << " (plane " << (k & 1)
                                 << "): first difference at byte " << at
                                 << ((k & 1) ? "; plane 1 of a double-plane write takes the host's bytes from "
                                               "wr_data_sz on"
                                             : "");
    }
    void expect_template(const std::vector<u8> &t, u32 k, u32 p) { expect_page(t, k, p, "the template"); }
    /* Each plane of a double-plane write holds its half of the host's bytes. */
    void expect_dp_data(const wio *w, u32 k, u32 p)
    {
        const u32 len = (u32)zn->wr_data_sz;
        for (u32 pl = 0; pl < 2; pl++)
            expect_page(std::vector<u8>(w->buf + pl * len, w->buf + (pl + 1) * len), k + pl, p,
                        pl ? "host bytes [wr_data_sz, 2 wr_data_sz) of a double-plane write"
                           : "host bytes [0, wr_data_sz) of a double-plane write");
    }

    static int count_lines(const std::string &a, const std::string &b = "")
    {
        int n = 0;
        for (const auto &l : plat_dmesg_lines())
            n += l.find(a) != std::string::npos && l.find(b) != std::string::npos;
        return n;
    }
};

/* A "user_data" context written double-plane to page 100 of the pair
 * (E, E + 1) moves on to another pair: pages 101-111 of both EBs get the
 * template in one double-plane request per page, all on flash before the
 * triggering write programs anything, and both planes then record the new
 * pair. */
TEST_F(WlcDp, EbSwitchOfAPairWritesOneDoublePlaneRequestPerPage)
{
    up();
    const u32 T = WLC_CTX_USER_DATA, ko = 2, kn = 4;
    const u32 e = eb_k(ko), en = eb_k(kn);
    ASSERT_EQ(e % 2, 0u);
    ASSERT_EQ(eb_k(ko + 1), e + 1) << "the second plane lies one EB size further";
    ASSERT_EQ(eb_k(kn + 1), en + 1);
    dp_plain(ko, 0, 99);
    wio *last = make_dp(T, ko, 100, 0, 0, 0, true);
    ASSERT_NE(last, nullptr);
    ASSERT_EQ(ndm_submit_io(&last->z.nio, 0), 0);
    ASSERT_EQ(end_dp(last), 0);
    const struct wl_ctx *c = ctx(0, T);
    for (u32 pl = 0; pl < 2; pl++) {
        EXPECT_EQ(c->planes[pl].eb, e + pl);
        EXPECT_EQ(c->planes[pl].wb, 100u);
        EXPECT_EQ(c->planes[pl].offset, pg_off(ko + pl, 100));
    }

    /* Programs held: the first one to reach the card stands in flight. */
    plat_dmesg_clear();
    hw_exec_hold_programs(card(), hc, true);
    wio *w = make_dp(T, kn, 0, 0xA0, 0xA1);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(ndm_submit_io(&w->z.nio, 0), 0);
    const bool held = wcomp::until([&] { return state_of(ko, 101) != HW_PAGE_ERASED; });
    EXPECT_TRUE(held) << "page 101 is programmed first";
    EXPECT_EQ(state_of(ko + 1, 101), state_of(ko, 101)) << "in the same program as plane 0's";
    EXPECT_EQ(state_of(kn, 0), HW_PAGE_ERASED) << "the triggering write waits for the batch";
    EXPECT_EQ(state_of(kn + 1, 0), HW_PAGE_ERASED);
    hw_exec_hold_programs(card(), hc, false);
    ASSERT_EQ(end_dp(w), 0);
    ASSERT_TRUE(batch_ended(T));

    for (u32 k : {ko, ko + 1}) {
        for (u32 p = 101; p <= 111; p++)
            expect_programs(k, p, 1);
        expect_programs(k, 112, 0);
        expect_template(tmpl(T), k, 101);
        expect_template(tmpl(T), k, 111);
        EXPECT_EQ(ic->eb_last_blk[eb_k(k)], 101) << "first filler page of EB " << k;
    }
    expect_dp_data(last, ko, 100);
    EXPECT_EQ(count_lines("EB Switch rq info: DU=0"), 11) << "one request per page, not one per plane";
    EXPECT_EQ(count_lines("EB Switch rq info: DU=0", "rqf=0x2000,"), 11) << "each a double-plane write";
    EXPECT_EQ(count_lines("EB Switch rq info: DU=0", "EB=" + std::to_string(e) + ","), 11)
        << "addressed by the pair's plane-0 EB";
    EXPECT_EQ(count_lines("EB Switch rq col info: DU=0", "plane_type=3"), 11 * (int)zn->ncols);
    for (u32 pl = 0; pl < 2; pl++)
        EXPECT_EQ(count_lines("EB-switch stabilization Cache 0: LWB 100 LEB " + std::to_string(e + pl) + " CWB 0 CEB " +
                                  std::to_string(en + pl) + " ",
                              " p " + std::to_string(pl) + " stabst 101 stabend 111"),
                  1)
            << "plane " << pl;

    for (u32 pl = 0; pl < 2; pl++) {
        EXPECT_EQ(c->planes[pl].eb, en + pl) << "plane " << pl << " moved to the new pair";
        EXPECT_EQ(c->planes[pl].wb, 0u);
        EXPECT_EQ(c->planes[pl].offset, pg_off(kn + pl, 0));
    }
    for (u32 k : {kn, kn + 1})
        EXPECT_EQ(read_range(pg_off(k, 0), (u32)zn->rd_blk_sz, NIO_FLAG_NO_WLC_STATE)[0], k == kn ? 0xA0 : 0xA1);
}

/* Two planes unstable on EBs that do not form one pair, or on one pair at
 * different pages: a page is merged into one double-plane request only
 * where both planes lack it on the same pair; the rest are single-plane
 * requests of their own plane. */
TEST_F(WlcDp, EbSwitchMergesOnlyTheSamePageOfOnePair)
{
    struct plane_at {
        u32 k;                      /* EB index (even: plane 0, odd: plane 1) */
        u32 last;
        u32 first_stab, last_stab;
    };
    struct dp_case {
        const char *name;
        u32 type;
        plane_at p0, p1;
        u32 kn;                     /* the pair moved on to */
        int rqs, dp_rqs;
    };
    const dp_case cases[] = {
        {"EBs of two pairs", WLC_CTX_USER_DATA, {4, 7, 8, 15}, {7, 7, 8, 15}, 8, 16, 0},
        {"one pair, last pages 7 and 9", WLC_CTX_GC_FTL, {10, 7, 8, 15}, {11, 9, 10, 19}, 12, 12, 6},
    };
    up();
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        const u32 T = cs.type;
        ASSERT_EQ(zn->wl_ctx_types[T].dp, 1u);
        const plane_at pa[2] = {cs.p0, cs.p1};
        for (u32 pl = 0; pl < 2; pl++) {
            ASSERT_EQ(pa[pl].k % 2, pl);
            sp_plain(pa[pl].k, 0, pa[pl].last - 1);
            ASSERT_EQ(write_wb(T, pg_off(pa[pl].k, pa[pl].last), (u8)pa[pl].last), 0);
        }
        const struct wl_ctx *c = ctx(0, T);
        for (u32 pl = 0; pl < 2; pl++) {
            ASSERT_EQ(c->planes[pl].eb, eb_k(pa[pl].k)) << "a single-plane write takes its offset's plane";
            ASSERT_EQ(c->planes[pl].wb, pa[pl].last);
        }

        plat_dmesg_clear();
        ASSERT_EQ(write_dp(T, cs.kn, 0, 0xA0, 0xA1), 0);
        ASSERT_TRUE(batch_ended(T));
        EXPECT_EQ(count_lines("EB Switch rq info: DU=0"), cs.rqs);
        EXPECT_EQ(count_lines("EB Switch rq info: DU=0", "rqf=0x2000,"), cs.dp_rqs);
        EXPECT_EQ(count_lines("EB Switch rq col info: DU=0", "plane_type=3"), cs.dp_rqs * (int)zn->ncols);
        for (u32 pl = 0; pl < 2; pl++) {
            const plane_at &p = pa[pl];
            SCOPED_TRACE("plane " + std::to_string(pl));
            for (u32 q = p.first_stab; q <= p.last_stab; q++)
                expect_programs(p.k, q, 1);
            expect_programs(p.k, p.last_stab + 1, 0);
            expect_template(tmpl(T), p.k, p.last_stab);
            EXPECT_EQ(ic->eb_last_blk[eb_k(p.k)], p.first_stab);
            /* the other EB of the plane's pair was never written */
            const u32 partner = p.k ^ 1;
            if (partner != pa[pl ^ 1].k) {
                EXPECT_EQ(state_of(partner, p.first_stab), HW_PAGE_ERASED) << "EB " << partner;
            }
            EXPECT_EQ(c->planes[pl].eb, eb_k(cs.kn + pl));
            EXPECT_EQ(c->planes[pl].wb, 0u);
        }
    }
}

/* A double-plane write that skipped column 0 of plane 1 (a bad column
 * there): the batch's double-plane requests keep that mask for plane 1
 * only, so plane 0 gets every slice and plane 1 all but column 0's. */
TEST_F(WlcDp, EbSwitchKeepsEachPlanesSkipMask)
{
    up();
    const u32 T = WLC_CTX_USER_DATA, ko = 6, kn = 8;
    dp_plain(ko, 0, 6);
    wio *w = make_dp(T, ko, 7, 0x07, 0x87);
    ASSERT_NE(w, nullptr);
    w->iou.flags |= IOU_FLAG_SKIP_SLICE;
    w->iou.skip_slice_mask[0] = 0;
    w->iou.skip_slice_mask[1] = 0x03;
    w->iou.len = w->iod.len = (s32)(2 * zn->wr_data_sz - 2 * per_slice);
    ASSERT_EQ(ndm_submit_io(&w->z.nio, 0), 0);
    ASSERT_EQ(end_dp(w), 0);
    ASSERT_EQ(ctx(0, T)->planes[1].skip_mask, 0x03);
    ASSERT_EQ(ctx(0, T)->planes[0].skip_mask, 0);

    plat_dmesg_clear();
    ASSERT_EQ(write_dp(T, kn, 0, 0xA0, 0xA1), 0);
    ASSERT_TRUE(batch_ended(T));
    EXPECT_EQ(count_lines("EB Switch rq info: DU=0", "rqf=0x2100,"), 8) << "pages 8-15, both planes, a mask given";
    for (u32 p = 8; p <= 15; p++) {
        auto p0 = slice_counts(pg_off(ko, p)), p1 = slice_counts(pg_off(ko + 1, p));
        for (u32 sl = 0; sl < p0.size(); sl++) {
            EXPECT_EQ(p0[sl].programs, 1u) << "plane 0 slice " << sl << " of page " << p;
            EXPECT_EQ(p1[sl].programs, sl < 2 ? 0u : 1u) << "plane 1 slice " << sl << " of page " << p;
        }
    }
}

/* The shutdown stabilisation of a context written double-plane to page 7:
 * pages 8-15 get the template on both EBs of the pair. */
TEST_F(WlcDp, ShutdownStabilisesBothPlanes)
{
    up();
    const u32 T = WLC_CTX_USER_DATA, k = 2;
    const u32 e = eb_k(k);
    const auto t = tmpl(T);
    dp_plain(k, 0, 6);
    ASSERT_EQ(write_dp(T, k, 7, 0x07, 0x87), 0);
    plat_dmesg_clear();
    stop_wlc();
    for (u32 pl = 0; pl < 2; pl++)
        EXPECT_EQ(count_lines("Shutdown stabilization Cache 0: LWB 7 LEB " + std::to_string(e + pl) + " Loff " +
                                  std::to_string(pg_off(k + pl, 7)),
                              " p " + std::to_string(pl) + " stabst 8 stabend 15"),
                  1)
            << "plane " << pl;
    for (u32 kk : {k, k + 1}) {
        for (u32 p = 8; p <= 15; p++)
            expect_programs(kk, p, 1);
        expect_programs(kk, 16, 0);
        expect_template(t, kk, 8);
        expect_template(t, kk, 15);
        EXPECT_EQ(read_range(pg_off(kk, 7), (u32)zn->rd_blk_sz, NIO_FLAG_NO_WLC_STATE)[0], kk == k ? 0x07 : 0x87);
    }
}

} // namespace
