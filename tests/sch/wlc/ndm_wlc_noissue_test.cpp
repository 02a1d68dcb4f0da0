/* Word-line cache requests that end without reaching the card: a
 * stabilisation batch whose writes have nothing left to program still ends
 * (the context and the MSCB's erases go on), and a DW-Commit refused after
 * its DW-Start's save frees the context with the record of what the flash
 * holds. */
#include <string>
#include <vector>

#include "ndm_wlc_fixture.h"
#include "ndm_wkidle.h"
#include "gen2/hw_exec.h"
#include "sch/comp/comp_int.h"
#include "ndm/early_io.h"
#include "lib/mp_ctr.h"
#include "ndm/sch_issue.h"
#include "sch/issue/sch_rules.h"

namespace {

class WlcNoIssue : public WlcTest {
protected:
    void up() { up_logged(); }

    std::vector<u64> programs_of(u64 off)
    {
        std::vector<u64> v;
        for (auto &c : slice_counts(off))
            v.push_back(c.programs);
        return v;
    }
    /* One WB of type at off writing only the slices outside skip. */
    int write_skipping(u32 type, u64 off, u8 fill, u8 skip)
    {
        wlc_wr w = make_wb(type, off, fill);
        if (!w.io)
            return -1000;
        w.io->iou.flags |= IOU_FLAG_SKIP_SLICE;
        w.io->iou.skip_slice_mask[0] = skip;
        w.io->iou.len = w.io->iod.len = (s32)((u32)__builtin_popcount(~skip & zn->lane_mask) * per_slice);
        return submit_wb(w);
    }
    bool slot_holds_eb(u32 type, u32 eb)
    {
        for (u32 p = 0; p < 2; p++)
            for (u32 s = 0; s < WLC_NUM_PG_TYPES; s++)
                if (ctx(0, type)->planes[p].pgctx[s].ceb == eb)
                    return true;
        return false;
    }
    u64 usage(u32 k) { return mp_ctr_grp_get_val(&cd->usage_ctrs, k); }
};

/* The context's last write in EB 1 programmed column 3 only (the FTL left
 * columns 0-2 out); column 3's subchannel is then lost. The stabilisation
 * writes of the switch to EB 2 have no column left: the batch ends where
 * they are refused, the EB given up unstable with its cached page let go;
 * the triggering write goes on, so do the context's later switches and
 * the MSCB's erases; the card's request counts stay paired. */
TEST_F(WlcNoIssue, EbSwitchWhoseStabilisationWritesSkipEveryColumnEnds)
{
    up();
    ASSERT_EQ(zn->ncols, 4u);
    const u32 T = WLC_CTX_RMAPL0;
    const u32 e1 = eb_of(pg_off(1, 0)), e2 = eb_of(pg_off(2, 0));
    for (u32 p = 0; p < 8; p++)
        ASSERT_EQ(write_wb(T, pg_off(1, p), (u8)p, 0, NIO_FLAG_NO_WLC_STATE), 0) << "page " << p;
    ASSERT_EQ(write_skipping(T, pg_off(1, 8), 8, 0x3F), 0);
    ASSERT_EQ(ctx(0, T)->planes[0].wb, 8u);
    ASSERT_TRUE(slot_holds_eb(T, e1)) << "page 8 is cached";

    const u64 sub0 = usage(NDM_USAGE_MSC_SUBMITTED), comp0 = usage(NDM_USAGE_MSC_COMPLETED);
    const u32 saved_missing = du->mscb->missing_lmask;
    du->mscb->missing_lmask = 0xC0;
    plat_dmesg_clear();
    /* EB 2 is written without column 3 from here on. */
    const int st = write_skipping(T, pg_off(2, 0), 0xE2, 0xC0);
    du->mscb->missing_lmask = saved_missing;
    ASSERT_NE(st, -1000) << "the triggering write ends";
    EXPECT_EQ(st, 0);
    ASSERT_TRUE(batch_ended(T));
    EXPECT_EQ(count_lines("EB Switch rq info: DU=0"), 11);
    EXPECT_EQ(count_lines("EB stabilization write not issued(DU=0, ctx=4, pmask 0x1, EB=" + std::to_string(e1) +
                          ", WB=19): EB left unstable"),
              1);
    for (u32 p = 9; p <= 19; p++)
        EXPECT_EQ(programs_of(pg_off(1, p)), std::vector<u64>(8, 0)) << "page " << p;
    EXPECT_EQ(programs_of(pg_off(2, 0)), (std::vector<u64>{1, 1, 1, 1, 1, 1, 0, 0}));
    EXPECT_EQ(ctx(0, T)->planes[0].eb, e2);
    EXPECT_EQ(ctx(0, T)->planes[0].wb, 0u);
    EXPECT_EQ(ctx(0, T)->caching_in_progress.load(), 0u);
    EXPECT_FALSE(slot_holds_eb(T, e1)) << "the EB's cached page was let go";
    EXPECT_EQ(cd->frozen, 0);

    /* The next switch stabilises EB 2 and writes EB 3. */
    ASSERT_EQ(write_skipping(T, pg_off(2, 1), 1, 0xC0), 0);
    plat_dmesg_clear();
    ASSERT_EQ(write_wb(T, pg_off(3, 0), 0xE3), 0);
    ASSERT_TRUE(batch_ended(T));
    EXPECT_EQ(count_lines("stabst 2 stabend 11"), 1);
    for (u32 p = 2; p <= 11; p++)
        EXPECT_EQ(programs_of(pg_off(2, p)), (std::vector<u64>{1, 1, 1, 1, 1, 1, 0, 0})) << "page " << p;
    EXPECT_EQ(ctx(0, T)->planes[0].eb, eb_of(pg_off(3, 0)));

    /* An erase of the MSCB (an EB nothing was written to) is not held back. */
    ios.push_back(std::make_unique<wio>(zn, NIO_OP_ERASE, pg_off(5, 0), (u32)zn->er_blk_sz, 0, 0));
    wio *er = ios.back().get();
    er->z.nio.wlc_type = WLC_CTX_DATA_ERASE;
    ASSERT_EQ(ndm_submit_io(&er->z.nio, 0), 0);
    EXPECT_EQ(wcomp::wait_end(&er->ended, 5000), 0);

    ASSERT_TRUE(hw_rings_wait_idle(card(), 10000));
    EXPECT_TRUE(wcomp::until([&] {
        return usage(NDM_USAGE_MSC_SUBMITTED) - sub0 == usage(NDM_USAGE_MSC_COMPLETED) - comp0;
    }, 3000)) << "submitted +" << usage(NDM_USAGE_MSC_SUBMITTED) - sub0 << ", completed +"
              << usage(NDM_USAGE_MSC_COMPLETED) - comp0;
    EXPECT_EQ(cd->frozen, 0);
}

/* A DW-Commit refused in an invalid delayed-write state after its
 * DW-Start's save: the context takes writes again, nothing is cached for
 * the page, and the record is the last page the flash holds (none for an
 * EB with nothing written), so the page can be written again in order. */
TEST_F(WlcNoIssue, DwCommitRefusedAfterTheSaveFreesTheContext)
{
    struct commit_case {
        u32 type, k, written;       /* pages 0..written-1 of EB k written before */
    };
    up();
    for (const commit_case cc : {commit_case{WLC_CTX_RMAPL0, 1, 5}, commit_case{WLC_CTX_USER_DATA, 3, 0}}) {
        SCOPED_TRACE("type " + std::to_string(cc.type) + " page " + std::to_string(cc.written));
        const u32 T = cc.type, P = cc.written, e = eb_of(pg_off(cc.k, 0));
        for (u32 p = 0; p < P; p++)
            ASSERT_EQ(write_wb(T, pg_off(cc.k, p), (u8)p), 0) << "page " << p;
        struct wl_ctx *c = ctx(0, T);
        struct wl_plane_ctx *pc = &c->planes[0];
        const u32 wb0 = pc->wb, eb0 = pc->eb;
        const u64 off0 = pc->offset;

        /* The commit of a delayed write of page P, its DW-Start's save done. */
        struct nio *io = nullptr;
        struct early_iorp rp = {NIO_OP_DW, 1, 1, 0, 0};
        ASSERT_EQ(ndm_get_early_io(zn, &rp, &io), 0);
        struct dppbuf_desc *b = nullptr;
        ASSERT_EQ(ndm_get_dma_buffer(zn, &b, kPool), 0);
        const u64 off = pg_off(cc.k, P);
        io->op = NIO_OP_DW;
        io->cnt = 1;
        io->wlc_type = (s32)T;
        io->dmadesc[0] = &b->d;
        io->iou[0].offset = off;
        io->iou[0].len = (s32)zn->wr_data_sz;
        io->iou[0].flags = IOU_FLAG_PCI_MAPPED;
        io->iou[0].iodesc = &io->iodesc[0];
        io->iodesc[0].addr = b->d.dmaaddr;
        io->iodesc[0].len = (s32)zn->wr_data_sz;
        struct zio *z = nio_to_zio(io);
        struct msc_req *rq = zio_msc_req(z, 2);
        rq->op = MSC_OP_DW_COMMIT;
        rq->stat_kind = MSC_OP_DW_COMMIT;
        rq->zone = zn;
        rq->du = du;
        rq->mscb = du->mscb;
        rq->zio = z;
        rq->iou = &io->iou[0];
        rq->len = (u32)zn->wr_data_sz;
        ASSERT_EQ(lbn2pbn(zn, (s64)off, &rq->pa), 0);
        rq->ncols = (u8)zn->ncols;
        for (u32 i = 0; i < zn->ncols; i++)
            rq->cols[i] = (u8)i;
        prep_nolock_for_dwcommit(rq);
        save_wlc_state_for_cur_wb(rq);
        ASSERT_EQ(c->caching_in_progress.load(), 1u);
        ASSERT_EQ(pc->wb, P);
        ASSERT_EQ(pc->page_tobe_cached.load(), 1u);
        const u32 refs = b->refcnt.load();

        /* Every column idle: no DW-Start opened them. */
        std::vector<u8> saved(sizeof(md->dw_info));
        memcpy(saved.data(), md->dw_info, sizeof(md->dw_info));
        for (u32 i = 0; i < zn->ncols; i++)
            md->dw_info[i].st = MSCB_DW_IDLE;
        ASSERT_TRUE(wcomp::until([&] { return wrgrp_drain_trylock(md->wg) != 0; }, 3000));
        plat_dmesg_clear();
        EXPECT_EQ(prep_and_issue_wrq_op(ic, rq, nullptr), 0);
        wrgrp_drain_unlock(md->wg);
        memcpy(md->dw_info, saved.data(), sizeof(md->dw_info));
        EXPECT_EQ(count_lines("DW-Commit req obtained in invalid state"), 1);
        EXPECT_EQ(rq->plane_bytes[0] & 15, 14);
        ASSERT_TRUE(wcomp::until([&] { return wcomp::completed(z) == 1; }, 3000)) << "its completion ran";
        /* The hook counts before its pass is done with the request. */
        ASSERT_TRUE(wait_comp_worker_idle(&sds->comp));

        EXPECT_EQ(c->caching_in_progress.load(), 0u);
        EXPECT_EQ(pc->page_tobe_cached.load(), 0u);
        EXPECT_EQ(pc->wb, wb0);
        EXPECT_EQ(pc->eb, eb0);
        EXPECT_EQ(pc->offset, off0);
        if (!P) {
            EXPECT_EQ(pc->wb, WLC_NONE) << "nothing written in the EB";
        }
        EXPECT_EQ(b->refcnt.load(), refs) << "no slot took the page";
        for (u32 s = 0; s < WLC_NUM_PG_TYPES; s++)
            EXPECT_NE(c->planes[0].pgctx[s].dma_desc, &b->d);
        ndm_free_dma_buffer(zn, b, kPool);
        ndm_put_early_io(io);

        /* The page goes to the card as the next write of the context. */
        ASSERT_EQ(write_wb(T, off, 0xD0), 0);
        EXPECT_EQ(pc->wb, P);
        EXPECT_EQ(pc->eb, e);
        EXPECT_EQ(programs_of(off), std::vector<u64>(8, 1));
        EXPECT_EQ(read_range(off, (u32)zn->rd_blk_sz)[0], 0xD0);
    }
    EXPECT_EQ(cd->frozen, 0);
}

} // namespace
