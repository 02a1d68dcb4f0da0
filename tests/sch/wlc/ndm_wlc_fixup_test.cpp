/* Template writes outside the write path on a flash-type-5 card: the FTL's
 * shutdown stabilises every open EB of the contexts, and a restart's fix-up
 * read completes the word lines a stop left half programmed, writing only
 * erased slices. The model's per-page program counts show what reached the
 * flash; pages are written with the cache kept out (as after a restart,
 * when the contexts know nothing of them) and context state is seeded where
 * a case needs it. */
#include <algorithm>
#include <string>
#include <vector>

#include "ndm_wlc_fixture.h"
#include "frame/hw_card.h"
#include "ndm/ndm_bb.h"
#include "ndm/ndm_lifecycle.h"
#include "ndm/early_io.h"
#include "ndm/submit.h"

namespace {

class WlcFixup : public WlcTest {
protected:
    void up() { up_logged(); }

    /* Programs of the WB at off, per slice (slice 2c + h). */
    std::vector<u64> programs(u64 off)
    {
        std::vector<u64> out;
        for (const hw_exec_page_count &n : slice_counts(off))
            out.push_back(n.programs);
        return out;
    }
    /* Every slice of the WB at off programmed `want` times, except those of
     * mask `other`, programmed `want_other` times. */
    void expect_programs(u64 off, u64 want, u32 other = 0, u64 want_other = 0)
    {
        auto got = programs(off);
        for (u32 s = 0; s < got.size(); s++)
            EXPECT_EQ(got[s], (other >> s) & 1 ? want_other : want)
                << "slice " << s << " of page " << (off % zn->er_blk_sz) / zn->wr_blk_sz;
    }

    /* Pages [first, last] of EB k written with type's data, the cache kept
     * out; page `partial` (if in range) with skip mask `skip`. */
    void write_pages(u32 k, u32 first, u32 last, u32 type = WLC_CTX_RMAPL0, u32 partial = ~0u, u8 skip = 0)
    {
        for (u32 p = first; p <= last; p++) {
            wlc_wr w = make_wb(type, pg_off(k, p), (u8)p, 0, NIO_FLAG_NO_WLC_STATE);
            ASSERT_NE(w.io, nullptr);
            if (p == partial) {
                w.io->iou.flags |= IOU_FLAG_SKIP_SLICE;
                w.io->iou.skip_slice_mask[0] = skip;
                w.io->iou.len = w.io->iod.len = (s32)(__builtin_popcount(zn->lane_mask & ~skip) * per_slice);
            }
            ASSERT_EQ(submit_wb(w), 0) << "page " << p;
        }
    }

    /* A plane whose last write was page w of EB k, as the issue path leaves it. */
    void seed_plane(u32 type, u32 k, u32 w, u32 col = 0, u32 rq_flags = 0)
    {
        struct wl_plane_ctx *pc = &ctx(0, type)->planes[0];
        pc->wb = w;
        pc->eb = eb_of(pg_off(k, 0));
        pc->offset = pg_off(k, w) + ((u64)col << zn->col_shift);
        pc->rq_flags = rq_flags;
    }

    /* A read of one read block at off with nio flags, wlc type; the
     * submission's result, then (with want_end) its end status. */
    int fixup_read(u64 off, u32 type, u32 flags, int *end = nullptr)
    {
        ios.push_back(std::make_unique<wio>(zn, NIO_OP_READ, off, (u32)zn->rd_blk_sz, flags, 0));
        wio *r = ios.back().get();
        r->z.nio.wlc_type = (s32)type;
        ndm_wlfixup_start(zn);
        int rc = ndm_submit_io(&r->z.nio, 0);
        if (!rc && end)
            *end = wcomp::wait_end(&r->ended);
        ndm_wlfixup_end(zn);
        last_read = r;
        return rc;
    }

    static std::string hex(u64 v)
    {
        char b[32];
        snprintf(b, sizeof(b), "%llx", (unsigned long long)v);
        return b;
    }


    wio *last_read = nullptr;
};

/* ---- Shutdown ---------------------------------------------------------------- */

/* Last page 103 of a non-scanner context: pages 104-111 get the template,
 * the EB's bad column skipped; nothing else is programmed. */
TEST_F(WlcFixup, ShutdownStabilisesTheOpenEbSkippingItsBadColumn)
{
    up();
    write_pages(1, 0, 103);
    seed_plane(WLC_CTX_RMAPL0, 1, 103);
    /* Column 1 goes bad (its first slice) after the data was written. */
    ASSERT_EQ(ndm_block_mark_bad(zn, (s64)pg_off(1, 0), (s64)zn->er_blk_sz, 0x4, 1), 0);
    struct ndm_bb_result res;
    ASSERT_EQ(ndm_block_is_bad(zn, (s64)pg_off(1, 0), (s64)zn->er_blk_sz, &res), 1);
    const u32 skip = 0xC;

    plat_dmesg_clear();
    stop_wlc();
    EXPECT_EQ(count_lines("Shutdown stabilization Cache 4: LWB 103 LEB " + std::to_string(eb_of(pg_off(1, 0))) +
                          " Loff " + std::to_string(pg_off(1, 103)) + " DU 0 p 0 stabst 104 stabend 111 rqf 0x0"),
              1);
    for (u32 p = 104; p <= 111; p++)
        expect_programs(pg_off(1, p), 1, skip, 0);
    expect_programs(pg_off(1, 103), 1);
    expect_programs(pg_off(1, 112), 0);
    EXPECT_EQ(count_lines("WL stabilization write FAILED"), 0);
}

/* A complete EB (last page 511), a context without an open EB, and one whose
 * last write ended at column 1 of 4: only the last is written, its page
 * again on columns 2-3 (mask 0x0F), then up to end(20) = 31. */
TEST_F(WlcFixup, ShutdownWritesOnlyWhatIsUnstable)
{
    up();
    ASSERT_EQ(zn->ncols, 4u);
    write_pages(1, 0, 20, WLC_CTX_RMAPL0, 20, 0xF0);
    seed_plane(WLC_CTX_RMAPL0, 1, 20, 1, WLC_RQF_PARTIAL_WB);
    seed_plane(WLC_CTX_MTLOG, 2, 511);                      /* complete: no page 512 */
    ctx(0, WLC_CTX_SEGH)->planes[0].wb = WLC_NONE;          /* no open EB */

    plat_dmesg_clear();
    stop_wlc();
    EXPECT_EQ(count_lines("Shutdown stabilization Cache "), 1);
    EXPECT_EQ(count_lines("Shutdown stabilization Cache 4: LWB 20 "), 1);
    EXPECT_EQ(count_lines("stabst 20 stabend 31 rqf 0x1"), 1);
    expect_programs(pg_off(1, 20), 1);                      /* columns 0-1 once, 2-3 by the shutdown */
    for (u32 p = 21; p <= 31; p++)
        expect_programs(pg_off(1, p), 1);
    expect_programs(pg_off(1, 32), 0);
    expect_programs(pg_off(3, 0), 0);
    EXPECT_EQ(count_lines("FAILED"), 0);
}

/* ---- Restart fix-up ---------------------------------------------------------- */

/* Writing stopped after page 45: a fix-up read at page 40 finds page 51
 * erased and programs pages 46-51 with the template (not 40-45 again), then
 * the read itself returns the data. */
TEST_F(WlcFixup, FixupCompletesTheWordLinesAfterTheLastWrittenPage)
{
    up();
    write_pages(1, 0, 45);
    plat_dmesg_clear();
    int end = -1;
    ASSERT_EQ(fixup_read(pg_off(1, 40), WLC_CTX_RMAPL0, NIO_FLAG_WLC_FIXUP, &end), 0);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(last_read->buf[0], 40) << "the read ran after the fix-up";

    EXPECT_EQ(count_lines("WL-FIXUP : cid 4, base-off " + std::to_string(pg_off(1, 40))), 6);
    EXPECT_EQ(count_lines("num-pgs 12, wb-num 40, wb-num-in-eb 46, pg-type 1, offset " +
                          std::to_string(pg_off(1, 46)) + ", wm 00000000, sm 00000000 rc 0."),
              1);
    EXPECT_EQ(ctx(0, WLC_CTX_RMAPL0)->num_wlfixup_writes, 6u);
    for (u32 p = 40; p <= 51; p++)
        expect_programs(pg_off(1, p), 1);
    expect_programs(pg_off(1, 52), 0);
    EXPECT_EQ(read_range(pg_off(1, 48), (u32)zn->wr_data_sz, NIO_FLAG_NO_WLC_STATE), tmpl(WLC_CTX_RMAPL0));
    EXPECT_EQ(count_lines("FAILED"), 0);
}

/* A power loss after page 45, the FTL's shutdown knowing nothing of the EB:
 * after the restart the pages whose stabilising page was never programmed
 * read uncorrectable, the others their data. A fix-up at page 40 completes
 * the word lines up to page 51, a fix-up at 45 those up to 55; each page
 * reads back what was written once its own is complete. */
TEST_F(WlcFixup, PagesAPowerCutLeftUnstableReadAgainOnceAFixupCompletedThem)
{
    up();
    write_pages(1, 0, 45);
    ASSERT_TRUE(hw_rings_wait_idle(card(), 10000));
    stop_wlc();
    ASSERT_EQ(ndm_shutdown(st->gw_id), 0);
    cd = nullptr;
    ndm_unregister_init_callback(ftl_zone_init);
    ndm_unregister_init_comp_callback(ftl_init_comp);
    ios.clear();
    hw_card_set_power(card(), false);
    ASSERT_EQ(reload(), 0);
    wlc_opts again;
    again.format = false;
    ASSERT_NO_FATAL_FAILURE(up_logged(again));

    const u32 wb = (u32)zn->wr_data_sz;
    /* Each page's state after the restart and after each fix-up: true, it
     * reads back its data; false, it reads -EIO. */
    struct row {
        u32 page;
        bool restart, fix40, fix45;
    };
    const row rows[] = {
        {0, true, true, true},    {35, true, true, true},   {36, false, true, true},  {37, false, true, true},
        {38, true, true, true},   {39, true, true, true},   {40, false, true, true},  {41, false, true, true},
        {42, false, true, true},  {43, false, true, true},  {44, false, false, true}, {45, false, false, true},
    };
    auto check = [&](bool row::*when, const char *stage) {
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(stage) + ", page " + std::to_string(r.page));
            std::vector<u8> got = read_range(pg_off(1, r.page), wb, NIO_FLAG_NO_WLC_STATE, r.*when ? 0 : -EIO);
            if (r.*when) {
                EXPECT_EQ(got, std::vector<u8>(wb, (u8)r.page));
            }
        }
    };
    check(&row::restart, "after the restart");
    EXPECT_FALSE(cd->frozen);

    int end = -1;
    ASSERT_EQ(fixup_read(pg_off(1, 40), WLC_CTX_RMAPL0, NIO_FLAG_WLC_FIXUP, &end), 0);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(std::vector<u8>(last_read->buf, last_read->buf + zn->rd_blk_sz), std::vector<u8>(zn->rd_blk_sz, 40));
    for (u32 p = 46; p <= 51; p++)
        expect_programs(pg_off(1, p), 1);
    expect_programs(pg_off(1, 52), 0);
    check(&row::fix40, "after the fix-up at 40");

    ASSERT_EQ(fixup_read(pg_off(1, 45), WLC_CTX_RMAPL0, NIO_FLAG_WLC_FIXUP, &end), 0);
    EXPECT_EQ(end, 0);
    for (u32 p = 52; p <= 55; p++)
        expect_programs(pg_off(1, p), 1);
    expect_programs(pg_off(1, 56), 0);
    check(&row::fix45, "after the fix-up at 45");
    EXPECT_EQ(count_lines("FAILED"), 0);
    EXPECT_FALSE(cd->frozen);
}

/* Page 11 reads cleanly: the word lines of page 0 are complete. */
TEST_F(WlcFixup, FixupOfACompleteRangeWritesNothing)
{
    up();
    write_pages(1, 0, 11);
    plat_dmesg_clear();
    int end = -1;
    ASSERT_EQ(fixup_read(pg_off(1, 0), WLC_CTX_RMAPL0, NIO_FLAG_WLC_FIXUP, &end), 0);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(count_lines("WL-FIXUP"), 0);
    EXPECT_EQ(ctx(0, WLC_CTX_RMAPL0)->num_wlfixup_writes, 0u);
    expect_programs(pg_off(1, 12), 0);
}

/* A page programmed on columns 0-1 only (a torn word line): its erased
 * columns get the template, the written ones are left alone; fix-up only
 * (nothing else is read into the caller's buffer). */
TEST_F(WlcFixup, FixupWritesOnlyTheErasedSlicesOfAPartlyWrittenPage)
{
    up();
    ASSERT_EQ(zn->ncols, 4u);
    write_pages(1, 0, 20, WLC_CTX_RMAPL0, 20, 0xF0);
    plat_dmesg_clear();
    ASSERT_EQ(fixup_read(pg_off(1, 20), WLC_CTX_RMAPL0, NIO_FLAG_WLC_ONLY), 0);
    EXPECT_EQ(last_read->z.msc_submitted, 0) << "a fix-up-only read is not issued";
    EXPECT_EQ(last_read->buf[0], 0xA5) << "nothing reached the caller's buffer";

    EXPECT_EQ(count_lines("wb-num-in-eb 20, pg-type 2, offset " + std::to_string(pg_off(1, 20)) +
                          ", wm 0000000f, sm 00000000 rc 0."),
              1);
    expect_programs(pg_off(1, 20), 1);
    for (u32 p = 21; p <= 31; p++)
        expect_programs(pg_off(1, p), 1);
    EXPECT_EQ(ctx(0, WLC_CTX_RMAPL0)->num_wlfixup_writes, 12u);
    /* Columns 0-1 of every read block keep the data; 2-3 hold the first
     * half of the template. */
    auto got = read_range(pg_off(1, 20), (u32)zn->wr_data_sz, NIO_FLAG_NO_WLC_STATE);
    const u32 rb = (u32)zn->rd_blk_sz, half = rb / 2;
    std::vector<u8> written, rest;
    for (u32 b = 0; b < got.size(); b += rb) {
        written.insert(written.end(), got.begin() + b, got.begin() + b + half);
        rest.insert(rest.end(), got.begin() + b + half, got.begin() + b + rb);
    }
    EXPECT_EQ(written, std::vector<u8>(written.size(), 20));
    auto t = tmpl(WLC_CTX_RMAPL0);
    std::vector<u8> want(t.begin(), t.begin() + rest.size());
    std::sort(rest.begin(), rest.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rest, want) << "the template's bytes, packed onto the erased columns";
    EXPECT_EQ(count_lines("FAILED"), 0) << "no written slice was programmed again";
}

/* The alternate scan's read (operation 3, one IOUnit per read block of one
 * WB, type 8): the WB is fixed once. Range lengths: near the EB's end the
 * range stops at page 511 (page 508: n = 4); page 3 takes ten pages. */
TEST_F(WlcFixup, FixupRunsOncePerWbOfASubBlockReadAndStopsAtTheEbEnd)
{
    up();
    write_pages(1, 0, 45, WLC_CTX_MTLOG_USB);
    struct early_iorp rp = {NIO_OP_SUB_BI_READ, (s32)zn->drbpwb, (s32)zn->drbpwb, 0, 0};
    struct nio *io = nullptr;
    ASSERT_EQ(ndm_get_early_io(zn, &rp, &io), 0);
    io->op = NIO_OP_SUB_BI_READ;
    io->cnt = (s32)zn->drbpwb;
    io->flags = NIO_FLAG_WLC_ONLY;
    io->wlc_type = WLC_CTX_MTLOG_USB;
    for (u32 i = 0; i < zn->drbpwb; i++) {
        io->iou[i].offset = pg_off(1, 40) + (u64)i * zn->rd_blk_sz;
        io->iou[i].len = (s32)zn->rd_blk_sz;
        io->iou[i].flags = 0x8;
    }
    plat_dmesg_clear();
    ndm_wlfixup_start(zn);
    EXPECT_EQ(ndm_submit_io(io, 0), 0);
    ndm_wlfixup_end(zn);
    ndm_put_early_io(io);
    EXPECT_EQ(count_lines("WL-FIXUP : cid 8, base-off " + std::to_string(pg_off(1, 40)) + ", base-eb " +
                          std::to_string(eb_of(pg_off(1, 40))) + ", num-pgs 12,"),
              6);
    EXPECT_EQ(ctx(0, WLC_CTX_MTLOG_USB)->num_wlfixup_writes, 6u);
    for (u32 p = 40; p <= 51; p++)
        expect_programs(pg_off(1, p), 1);
    expect_programs(pg_off(1, 52), 0);

    /* Page 508 of an EB written through 509: 510 and 511 only. */
    write_pages(2, 0, 509);
    plat_dmesg_clear();
    ASSERT_EQ(fixup_read(pg_off(2, 508), WLC_CTX_RMAPL0, NIO_FLAG_WLC_ONLY), 0);
    EXPECT_EQ(count_lines("num-pgs 4, wb-num 508,"), 2);
    expect_programs(pg_off(2, 511), 1);
    expect_programs(pg_off(3, 0), 0);

    /* Page 3 has no page type: ten pages, through page 12. */
    write_pages(3, 0, 4);
    plat_dmesg_clear();
    ASSERT_EQ(fixup_read(pg_off(3, 3), WLC_CTX_RMAPL0, NIO_FLAG_WLC_ONLY), 0);
    EXPECT_EQ(count_lines("num-pgs 10, wb-num 3, wb-num-in-eb "), 8);
    EXPECT_EQ(count_lines("wb-num-in-eb 12, pg-type -1,"), 1);
    expect_programs(pg_off(3, 12), 1);
    expect_programs(pg_off(3, 13), 0);
}

/* Skipped and refused requests: an IOUnit with every column skipped is
 * passed over with its line; a template write with every slice skipped is
 * refused; a fix-up of an unknown type is refused before anything is read;
 * a zone without contexts reads as usual. */
TEST_F(WlcFixup, SkippedAndRefusedRequests)
{
    up();
    write_pages(1, 0, 3);
    plat_dmesg_clear();
    ios.push_back(std::make_unique<wio>(zn, NIO_OP_READ, pg_off(1, 1), (u32)zn->rd_blk_sz, NIO_FLAG_WLC_ONLY, 0));
    wio *r = ios.back().get();
    r->z.nio.wlc_type = WLC_CTX_RMAPL0;
    r->iou.flags = IOU_FLAG_SKIP_SLICE;
    r->iou.skip_slice_mask[0] = (u8)zn->lane_mask;
    EXPECT_EQ(ndm_submit_io(&r->z.nio, 0), 0);
    EXPECT_EQ(count_lines("WL stabilization: request with all columns to be skipped. Ctx 4, offset 0x" + hex(pg_off(1, 1)) +
                          ", skip slice mask 0x000000ff"),
              1);
    EXPECT_EQ(count_lines("WL-FIXUP"), 0);
    expect_programs(pg_off(1, 4), 0);

    char want[160];
    snprintf(want, sizeof(want),
             "WL stabilization write: Zero length iounit. Ctx 4, offset 0x%llx, skip slice mask 0x000000ff, "
             "parent_rq_skip_mask 0x000000ff, skip_mask_passed 1.",
             (unsigned long long)pg_off(1, 4));
    EXPECT_EQ(submit_wlc_dummy_write(zn, &zn->wl_ctx_types[WLC_CTX_RMAPL0], pg_off(1, 4), 0xFF, 1, 0, WLC_CTX_RMAPL0),
              -EINVAL);
    EXPECT_EQ(count_lines(want), 1);
    expect_programs(pg_off(1, 4), 0);

    EXPECT_EQ(fixup_read(pg_off(1, 0), 13, NIO_FLAG_WLC_FIXUP), -EINVAL);
    EXPECT_EQ(last_read->z.in_use, 0u) << "a refused fix-up leaves the request free";

    stop_wlc();
    int end = -1;
    ASSERT_EQ(fixup_read(pg_off(1, 2), WLC_CTX_MTLOG_USB, NIO_FLAG_WLC_FIXUP, &end), 0);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(last_read->buf[0], 2);
}

} // namespace
