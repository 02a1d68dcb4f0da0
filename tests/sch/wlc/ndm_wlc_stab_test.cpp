/* Stabilisation writes on a flash-type-5 card: a context that moves on to
 * another EB gets the rest of its old EB's word lines written with its
 * template ahead of the write, an erase of an EB whose first word lines are
 * not all written gets them written first, the stable-EB query probes an EB
 * a lost run left behind with dummy reads. The model's per-page program
 * counts show what reached the flash. */
#include <string>
#include <vector>

#include "ndm_wlc_fixture.h"
#include "gen2/hw_exec.h"
#include "sch/comp/comp_int.h"
#include "ndm/sch_issue.h"
#include "sch/issue/sch_rules.h"

namespace {

class WlcStab : public WlcTest {
protected:
    void up() { up_logged(); }

    /* Every slice of the WB at off programmed `want` times. */
    void expect_programs(u64 off, u64 want)
    {
        auto got = slice_counts(off);
        for (u32 s = 0; s < got.size(); s++)
            EXPECT_EQ(got[s].programs, want)
                << "slice " << s << " of page " << (off % zn->er_blk_sz) / zn->wr_blk_sz;
    }
    u64 reads_of(u64 off)
    {
        u64 n = 0;
        for (auto &c : slice_counts(off))
            n += c.reads;
        return n;
    }
    hw_page_state state_of(u64 off)
    {
        std::vector<uint8_t> d;
        hw_page_state s = HW_PAGE_TORN;
        EXPECT_EQ(hw_exec_read_page(card(), slice_page(0, 0, off), &d, &s), 0);
        return s;
    }

    /* Pages [first, last] of EB k, the cache kept out (as after a restart:
     * the contexts know nothing of them). */
    void write_plain(u32 k, u32 first, u32 last)
    {
        for (u32 p = first; p <= last; p++)
            ASSERT_EQ(write_wb(WLC_CTX_RMAPL0, pg_off(k, p), (u8)p, 0, NIO_FLAG_NO_WLC_STATE), 0) << "page " << p;
    }
    /* Pages 0..last of EB k, the last one through the context of type. */
    void write_to(u32 type, u32 k, u32 last)
    {
        if (last)
            write_plain(k, 0, last - 1);
        ASSERT_EQ(write_wb(type, pg_off(k, last), (u8)last), 0);
    }


    /* An erase of EB k as the FTL sends it (wlc: the data erase context). */
    wio *make_erase(u32 k)
    {
        ios.push_back(std::make_unique<wio>(zn, NIO_OP_ERASE, pg_off(k, 0), (u32)zn->er_blk_sz, 0, 0));
        wio *e = ios.back().get();
        e->z.nio.wlc_type = WLC_CTX_DATA_ERASE;
        return e;
    }
    int erase(wio *e)
    {
        int rc = ndm_submit_io(&e->z.nio, 0);
        return rc ? rc : wcomp::wait_end(&e->ended);
    }
    /* The contexts and the last-written tables forget EB k, as a restart
     * leaves them (the flash keeps the pages). */
    void forget(u32 k)
    {
        const u32 e = eb_of(pg_off(k, 0));
        for (u32 c = 0; c < zn->ncols; c++)
            ic->cols[c].eb_last_wr[e] = -1;
        ic->eb_last_blk[e] = WLC_FFP_NONE;
    }

};

/* ---- EB switch ----------------------------------------------------------------- */

struct switch_case {
    u32 type;
    u32 last;
    u32 first_stab, last_stab;      /* first_stab > last_stab: nothing written */
};

/* A context leaving EB 1 for EB 2: the rest of the old EB's word lines get
 * the template before the new write reaches the card; the scanner type one
 * page further; a complete or nearly complete EB only what it lacks. */
TEST_F(WlcStab, EbSwitchWritesTheOldEbsWordLinesFirst)
{
    const switch_case cases[] = {
        {WLC_CTX_RMAPL0, 100, 101, 111},
        {WLC_CTX_MTLOG, 103, 104, 115},
        {WLC_CTX_GC_FTL, 510, 511, 511},
        {WLC_CTX_USER_DATA, 511, 1, 0},
    };
    up();
    u32 k = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " last page " + std::to_string(c.last));
        const u32 ko = k, kn = k + 1;
        k += 2;
        const u32 e1 = eb_of(pg_off(ko, 0)), e2 = eb_of(pg_off(kn, 0));
        write_to(c.type, ko, c.last);
        plat_dmesg_clear();
        ASSERT_EQ(write_wb(c.type, pg_off(kn, 0), 0xE2), 0);
        /* The write is in: whatever it waited for is on flash already. */
        for (u32 p = c.first_stab; p <= c.last_stab; p++)
            expect_programs(pg_off(ko, p), 1);
        if (c.first_stab <= c.last_stab && c.last_stab < WLC_LAST_PAGE)
            expect_programs(pg_off(ko, c.last_stab + 1), 0);
        expect_programs(pg_off(kn, 0), 1);
        ASSERT_TRUE(batch_ended(c.type));

        const struct wl_plane_ctx *pc = &ctx(0, c.type)->planes[0];
        EXPECT_EQ(pc->eb, e2);
        EXPECT_EQ(pc->wb, 0u);
        if (c.first_stab <= c.last_stab) {
            EXPECT_EQ(count_lines("EB-switch stabilization Cache " + std::to_string(c.type) + ": LWB " +
                                  std::to_string(c.last) + " LEB " + std::to_string(e1) + " CWB 0 CEB " +
                                  std::to_string(e2) + " Loff " + std::to_string(pg_off(ko, c.last)) +
                                  " DU 0 p 0 stabst " + std::to_string(c.first_stab) + " stabend " +
                                  std::to_string(c.last_stab)),
                      1);
            EXPECT_EQ(count_lines("EB Switch rq info: DU=0"), (int)(c.last_stab - c.first_stab + 1));
            EXPECT_EQ(ic->eb_last_blk[e1], c.first_stab) << "first filler page";
            EXPECT_EQ(read_range(pg_off(ko, c.last_stab), (u32)zn->wr_data_sz, NIO_FLAG_NO_WLC_STATE), tmpl(c.type));
        } else {
            EXPECT_EQ(count_lines("EB-switch stabilization"), 0);
            EXPECT_EQ(ic->eb_last_blk[e1], WLC_FFP_NONE);
        }
        EXPECT_EQ(read_range(pg_off(ko, c.last), (u32)zn->rd_blk_sz, NIO_FLAG_NO_WLC_STATE)[0], (u8)c.last);
        EXPECT_EQ(read_range(pg_off(kn, 0), (u32)zn->rd_blk_sz, NIO_FLAG_NO_WLC_STATE)[0], 0xE2);

        if (c.last == 100) {
            /* A page the FTL never wrote reads as no data, without the card. */
            const u64 before = reads_of(pg_off(ko, 101));
            read_range(pg_off(ko, 101), (u32)zn->rd_blk_sz, NIO_FLAG_CHECK_WRITTEN | NIO_FLAG_NO_WLC_STATE, -61);
            EXPECT_EQ(reads_of(pg_off(ko, 101)), before);
            read_range(pg_off(ko, 100), (u32)zn->rd_blk_sz, NIO_FLAG_CHECK_WRITTEN | NIO_FLAG_NO_WLC_STATE, 0);
            /* After a restart nothing is known of the EB: the card answers
             * for its pages, written or not. */
            forget(ko);
            EXPECT_EQ(read_range(pg_off(ko, 100), (u32)zn->rd_blk_sz,
                                 NIO_FLAG_CHECK_WRITTEN | NIO_FLAG_NO_WLC_STATE)[0], (u8)100);
            const u64 filler = reads_of(pg_off(ko, 101));
            read_range(pg_off(ko, 101), (u32)zn->rd_blk_sz, NIO_FLAG_CHECK_WRITTEN | NIO_FLAG_NO_WLC_STATE);
            EXPECT_GT(reads_of(pg_off(ko, 101)), filler) << "read from the card";
        }
    }
}

/* A last write that ended inside its WB at column 1: the WB is written
 * again on columns 2-3 only (columns 0-1 keep their data), then up to
 * end(20) = 31. */
TEST_F(WlcStab, EbSwitchRewritesAPartlyWrittenWbOnItsUnwrittenColumns)
{
    up();
    ASSERT_EQ(zn->ncols, 4u);
    write_plain(1, 0, 19);
    wlc_wr w = make_wb(WLC_CTX_RMAPL0, pg_off(1, 20), 20);
    ASSERT_NE(w.io, nullptr);
    w.io->iou.flags |= IOU_FLAG_SKIP_SLICE;
    w.io->iou.skip_slice_mask[0] = 0xF0;
    w.io->iou.len = w.io->iod.len = (s32)(4 * per_slice);
    ASSERT_EQ(submit_wb(w), 0);
    /* The write as the FTL's that ended at column 1 (no bad column). */
    struct wl_plane_ctx *pc = &ctx(0, WLC_CTX_RMAPL0)->planes[0];
    ASSERT_EQ(pc->wb, 20u);
    pc->rq_flags = WLC_RQF_PARTIAL_WB;
    pc->skip_mask = 0;
    pc->offset = pg_off(1, 20) + (1ull << zn->col_shift);

    plat_dmesg_clear();
    ASSERT_EQ(write_wb(WLC_CTX_RMAPL0, pg_off(2, 0), 0xE2), 0);
    ASSERT_TRUE(batch_ended(WLC_CTX_RMAPL0));
    EXPECT_EQ(count_lines("stabst 20 stabend 31"), 1);
    for (u32 p = 20; p <= 31; p++)
        expect_programs(pg_off(1, p), 1);
    expect_programs(pg_off(1, 32), 0);
    /* A read block holds a piece of every column: columns 0-1 keep the
     * data, 2-3 take the template in the order the write streams it. */
    auto got = read_range(pg_off(1, 20), (u32)zn->wr_data_sz, NIO_FLAG_NO_WLC_STATE);
    const u32 rb = (u32)zn->rd_blk_sz, half = rb / 2;
    auto t = tmpl(WLC_CTX_RMAPL0);
    std::vector<u8> want;
    for (u32 r = 0; r < (u32)zn->wr_data_sz / rb; r++) {
        want.insert(want.end(), half, 20);
        want.insert(want.end(), t.begin() + r * half, t.begin() + (r + 1) * half);
    }
    EXPECT_TRUE(got == want);
}

/* While a batch of the context is queued, another check of it waits and
 * keeps its flag; with nothing left to do the flag goes and the write may
 * issue. */
TEST_F(WlcStab, SecondCheckDuringABatchIsBusyAndKeepsItsFlag)
{
    up();
    struct wl_ctx *c = ctx(0, WLC_CTX_RMAPL0);
    struct wl_plane_ctx *pc = &c->planes[0];
    pc->wb = 100;
    pc->eb = eb_of(pg_off(1, 0));
    pc->offset = pg_off(1, 100);
    c->eb_switch_stab_inprogress = 1;

    ios.push_back(std::make_unique<wio>(zn, NIO_OP_WRITE, pg_off(2, 0), (u32)zn->wr_data_sz, 0, 0));
    wio *io = ios.back().get();
    io->z.nio.wlc_type = WLC_CTX_RMAPL0;
    struct msc_req rq = {};
    rq.op = MSC_OP_NONDW_WR;
    rq.zone = zn;
    rq.du = du;
    rq.mscb = du->mscb;
    rq.zio = &io->z;
    rq.iou = &io->iou;
    ASSERT_EQ(lbn2pbn(zn, (s64)pg_off(2, 0), &rq.pa), 0);
    rq.rflags = MSC_REQ_SI_FLAG_WLC_CHECK;

    static_assert(-EBUSY == -16);
    EXPECT_EQ(stabilize_mdb(&rq, md, &md->wrq), -EBUSY);
    EXPECT_TRUE(rq.rflags & MSC_REQ_SI_FLAG_WLC_CHECK);
    EXPECT_EQ(msc_req_queue_peek(&md->wrq), nullptr) << "nothing queued";

    /* The same EB: nothing to stabilise. */
    ASSERT_EQ(lbn2pbn(zn, (s64)pg_off(1, 101), &rq.pa), 0);
    EXPECT_EQ(stabilize_mdb(&rq, md, &md->wrq), 0);
    EXPECT_FALSE(rq.rflags & MSC_REQ_SI_FLAG_WLC_CHECK);
    c->eb_switch_stab_inprogress = 0;
    pc->wb = pc->eb = WLC_NONE;
    pc->offset = WLC_OFF_NONE;
}

/* ---- erase --------------------------------------------------------------------- */

/* An erase of an EB a context left at page 5 waits for pages 6-11, then
 * goes; at page 20 the EB is stable for erase and nothing is written. */
TEST_F(WlcStab, EraseOfAnEbWithItsFirstWordLinesMissingWritesThemFirst)
{
    struct erase_case {
        u32 k, last;
        u32 stabs;
    };
    up();
    for (const erase_case ec : {erase_case{1, 5, 1}, erase_case{3, 20, 0}}) {
        SCOPED_TRACE("last page " + std::to_string(ec.last));
        const u32 e1 = eb_of(pg_off(ec.k, 0));
        write_to(WLC_CTX_RMAPL0, ec.k, ec.last);
        wio *e = make_erase(ec.k);
        plat_dmesg_clear();
        EXPECT_EQ(ndm_is_eb_stable(zn, &e->z.nio, 0), (int)ec.stabs);
        EXPECT_EQ((e->iou.flags & IOU_FLAG_STABILIZE_FIRST) != 0, ec.stabs != 0);
        ASSERT_EQ(erase(e), 0);
        ASSERT_TRUE(batch_ended(WLC_CTX_DATA_ERASE));

        if (ec.stabs) {
            /* One plane: the erase context's dp picks no other plane. */
            const std::string pl = "0";
            EXPECT_EQ(count_lines("EB_FIXUP: check_and_prep_for_stab_wrs_er_path DU=0 Plane=" + pl + ": EB " +
                                  std::to_string(e1) + " found in ctx 4, WB in ctx 5, lookup plane 0"),
                      1);
            EXPECT_EQ(count_lines("EB-FIXUP: DU 0 Plane  " + pl + " EB " + std::to_string(e1) + " WB 5 "), 1);
            EXPECT_EQ(count_lines("stabst 6 stabend 11"), 1);
        } else {
            EXPECT_EQ(count_lines("EB-FIXUP"), 0);
        }
        for (u32 p = ec.last + 1; p <= 11; p++)
            expect_programs(pg_off(ec.k, p), 1);
        expect_programs(pg_off(ec.k, ec.last < 11 ? 12 : ec.last + 1), 0);
        EXPECT_EQ(state_of(pg_off(ec.k, 0)), HW_PAGE_ERASED) << "then the erase";
        EXPECT_EQ(state_of(pg_off(ec.k, 8)), HW_PAGE_ERASED);
        EXPECT_EQ(ctx(0, WLC_CTX_DATA_ERASE)->eb_stabs, 1u) << "counted once, by the first case";
        EXPECT_EQ(ctx(0, WLC_CTX_RMAPL0)->planes[0].eb, WLC_NONE) << "the context left the erased EB";
        EXPECT_EQ(ctx(0, WLC_CTX_DATA_ERASE)->planes[0].eb, WLC_NONE);
        EXPECT_EQ(ic->eb_last_blk[e1], WLC_FFP_NONE);
    }
    /* The EB takes writes from page 0 again. */
    ASSERT_EQ(write_wb(WLC_CTX_RMAPL0, pg_off(1, 0), 0x11, 0, NIO_FLAG_NO_WLC_STATE), 0);
}

/* After a lost run an EB written to page 7 is unknown to the contexts: with
 * the check the probe finds page 7, marks the IOUnit and records it; the
 * erase then writes pages 8-11 and erases. Without the check nothing is
 * probed. */
TEST_F(WlcStab, StableQueryProbesAnEbALostRunLeft)
{
    up();
    const u32 e1 = eb_of(pg_off(1, 0));
    write_plain(1, 0, 7);
    forget(1);
    wio *e = make_erase(1);
    EXPECT_EQ(ndm_is_eb_stable(zn, &e->z.nio, 0), 0);
    EXPECT_EQ(e->iou.flags & IOU_FLAG_STABILIZE_FIRST, 0u);

    EXPECT_EQ(ndm_is_eb_stable(zn, &e->z.nio, 1), 1);
    EXPECT_EQ(e->iou.flags & IOU_FLAG_STABILIZE_FIRST, (u32)IOU_FLAG_STABILIZE_FIRST);
    const struct wl_seg_eb_info &si = ctx(0, WLC_CTX_DATA_ERASE)->seg_eb_info[0];
    EXPECT_EQ(si.eb, e1);
    EXPECT_EQ(si.wb, 7u);
    EXPECT_EQ(si.offset, pg_off(1, 7));
    EXPECT_EQ(si.partial_mask, 0);

    plat_dmesg_clear();
    ASSERT_EQ(erase(e), 0);
    ASSERT_TRUE(batch_ended(WLC_CTX_DATA_ERASE));
    /* The data erase context has dp: its plane is the offset's EB bit. */
    EXPECT_EQ(count_lines("EB-FIXUP: DU 0 Plane  0 EB " + std::to_string(e1) + " WB 7 "),
              1);
    EXPECT_EQ(count_lines("stabst 8 stabend 11"), 1);

    for (u32 p = 0; p <= 11; p++)
        expect_programs(pg_off(1, p), 1);
    expect_programs(pg_off(1, 12), 0);
    EXPECT_EQ(state_of(pg_off(1, 3)), HW_PAGE_ERASED);
    EXPECT_EQ(ctx(0, WLC_CTX_DATA_ERASE)->seg_eb_info[0].eb, WLC_NONE) << "the record was used";

    /* An empty EB and one written through page 11 need nothing. */
    write_plain(2, 0, 11);
    forget(2);
    for (u32 k : {2u, 3u}) {
        wio *x = make_erase(k);
        EXPECT_EQ(ndm_is_eb_stable(zn, &x->z.nio, 1), 0) << "EB " << k;
        EXPECT_EQ(x->iou.flags & IOU_FLAG_STABILIZE_FIRST, 0u);
    }
}

/* Dummy reads tell written and erased slices apart; a read that would skip
 * every slice is refused. */
TEST_F(WlcStab, DummyReadMasks)
{
    up();
    write_plain(1, 0, 0);
    wlc_wr w = make_wb(WLC_CTX_RMAPL0, pg_off(1, 1), 1, 0, NIO_FLAG_NO_WLC_STATE);
    ASSERT_NE(w.io, nullptr);
    w.io->iou.flags |= IOU_FLAG_SKIP_SLICE;
    w.io->iou.skip_slice_mask[0] = 0xF0;
    w.io->iou.len = w.io->iod.len = (s32)(4 * per_slice);
    ASSERT_EQ(submit_wb(w), 0);

    struct dr_case {
        u32 page;
        u8 skip;
        u32 status;
        u8 written;
        u32 erased;
    };
    const dr_case cases[] = {
        {0, 0, 0, 0xFF, 0},          /* written */
        {1, 0, 5, 0x0F, 0xF0},       /* columns 0-1 only: part erased */
        {1, 0xF0, 0, 0xFF, 0},       /* the same with the erased slices skipped */
        {2, 0, 3, 0, 0xFF},          /* erased */
    };
    for (const auto &c : cases) {
        for (int use_ctx : {0, 1}) {
            SCOPED_TRACE("page " + std::to_string(c.page) + " skip " + std::to_string(c.skip) + " ctx io " +
                         std::to_string(use_ctx));
            u32 st = 99, em = 99;
            u8 wm = 99;
            ASSERT_EQ(submit_wlc_dummy_read(zn, pg_off(1, c.page), c.skip, &st, c.page, WLC_CTX_DATA_ERASE, &wm, &em,
                                            use_ctx),
                      0);
            EXPECT_EQ(st, c.status);
            EXPECT_EQ(wm, c.written);
            EXPECT_EQ(em, c.erased);
        }
    }

    plat_dmesg_clear();
    const u64 reads = reads_of(pg_off(1, 0));
    u32 st = 0;
    EXPECT_EQ(submit_wlc_dummy_read(zn, pg_off(1, 0), 0xFF, &st, 3, WLC_CTX_RMAPL0, nullptr, nullptr, 0), -EINVAL);
    EXPECT_EQ(count_lines("WL stabilization read: Zero length iounit. Ctx 4, offset 0x" +
                          [&] {
                              char b[32];
                              snprintf(b, sizeof(b), "%llx", (unsigned long long)pg_off(1, 0));
                              return std::string(b);
                          }() +
                          ", skip slice mask 0x000000ff, wp_num 3."),
              1);
    EXPECT_EQ(reads_of(pg_off(1, 0)), reads) << "nothing was read";
}

/* The probe keeps one record per IOUnit index, four of them: an IOUnit of
 * index 4 that needs one is refused with the freeze, naming its index, and
 * nothing is written past the records. */
TEST_F(WlcStab, StableQueryRefusesARecordPastTheFourth)
{
    up();
    const u32 e5 = eb_of(pg_off(5, 0));
    write_plain(5, 0, 3);
    forget(5);
    auto *ious = new struct iounit[5]();    /* the parked thread keeps them */
    for (u32 i = 0; i < 5; i++) {
        ious[i].offset = pg_off(i < 4 ? 6 + i : 5, 0);     /* four empty EBs, then the written one */
        ious[i].len = (s32)zn->er_blk_sz;
    }
    struct nio io = {};
    io.op = NIO_OP_ERASE;
    io.cnt = 5;
    io.iou = ious;
    io.wlc_type = WLC_CTX_DATA_ERASE;
    struct wl_seg_eb_info saved[WLC_SEG_EB_INFOS];
    memcpy(saved, ctx(0, WLC_CTX_DATA_ERASE)->seg_eb_info, sizeof(saved));

    const std::string want = re_escape("set_unstable_eb_info() : Bad state of seg_eb_info for index " +
                                       std::to_string(e5) + " ofset " + std::to_string(pg_off(5, 3)));
    auto *iop = new struct nio(io);
    EXPECT_TRUE(wlc_freezes_with([this, iop] { ndm_is_eb_stable(zn, iop, 1); }, want));
    EXPECT_TRUE(plat_dmesg_has("IOUnit index 4"));
    EXPECT_EQ(memcmp(saved, ctx(0, WLC_CTX_DATA_ERASE)->seg_eb_info, sizeof(saved)), 0)
        << "the four records untouched";
    __atomic_store_n(&cd->frozen, 0u, __ATOMIC_RELEASE);
}

/* The consumer's head insert: in front of the oldest element whether the
 * consumer stands on the stub or past it; refused on an empty queue. */
TEST(WlcQueue, PushHeadGoesInFrontOfTheOldest)
{
    struct mpscq q;
    int frozen = 0;
    ASSERT_EQ(mpscq_init(&q, &frozen, nullptr), 0);
    struct mpscq_node n[5];
    EXPECT_EQ(mpscq_push_head(&q, &n[0]), -EINVAL);
    EXPECT_EQ(mpscq_pop(&q), nullptr);

    mpscq_push(&q, &n[0]);                  /* consumer on the stub */
    ASSERT_EQ(mpscq_push_head(&q, &n[1]), 0);
    mpscq_push(&q, &n[2]);
    EXPECT_EQ(mpscq_pop(&q), &n[1]);        /* consumer now past the stub, on n[0] */
    ASSERT_EQ(mpscq_push_head(&q, &n[3]), 0);
    ASSERT_EQ(mpscq_push_head(&q, &n[4]), 0);
    for (struct mpscq_node *want : {&n[4], &n[3], &n[0], &n[2]})
        EXPECT_EQ(mpscq_pop(&q), want);
    EXPECT_EQ(mpscq_pop(&q), nullptr);
    mpscq_push(&q, &n[0]);                  /* usable again after it ran empty */
    EXPECT_EQ(mpscq_pop(&q), &n[0]);
    mpscq_cleanup(&q);
    EXPECT_EQ(frozen, 0);
}

} // namespace
