/* Per-column skip fields of MSC requests over a card's records: unit skip
 * masks, pending reconstruction, bad blocks, sub-block read halves and
 * degraded MSCBs, the counters they add to, and re-arming. */
#include "ndm_issue_fixture.h"

#include <memory>
#include <vector>

#include "port/src/io/nand.h"
#include "sch/svc/b2mu_main.h"
#include "ndm/lbn2pbn.h"
#include "ndm/ndm_alt.h"
#include "ndm/ndm_bb.h"
#include "ndm/sch_dev_state.h"
#include "ndm/sch_issue.h"
#include "sch/issue/sch_rules.h"

namespace {

// Each test prepares one request by hand, calls msc_req_init_si_fields on it directly and reads
// the fields back; no issue routine is involved. Conditions that belong to the MSCB, the DU or the
// device are set before the call and cleared afterwards, because that state outlives the request.
class Skip : public NdmIssueTest {
protected:
    void ready() override
    {
        // The table places requests by erase-block number and checks columns 0 and 1 separately,
        // hence the cached block size and the two-column minimum.
        eb = (s64)z->er_blk_sz;
        ASSERT_GE(z->ncols, 2u);
    }

    // The address is looked up from off, and the DU and MSCB follow from it, so off decides which
    // bad-block marks a request meets. Any op but an erase gets a zio marked as a read, non-DW
    // writes included. uflags takes only the low 16 bits of iou_flags; higher bits are found only
    // in the unit.
    struct msc_req *make_rq(u32 op, s64 off, u32 nio_flags, u32 iou_flags)
    {
        struct zio *zz = own_zio();
        zz->nio.op = op == MSC_OP_ERASE ? NIO_OP_ERASE : NIO_OP_READ;
        zz->nio.flags = nio_flags;
        struct iounit *iu = own_iou();
        iu->offset = (u64)off;
        iu->flags = iou_flags;
        struct msc_req *rq = own_rq();
        EXPECT_EQ(lbn2pbn(z, off, &rq->pa), 0);
        rq->op = rq->stat_kind = op;
        rq->du = &z->dus[rq->pa.du];
        rq->mscb = rq->du->mscb;
        rq->zone = z;
        rq->zio = zz;
        rq->iou = iu;
        rq->uflags = (u16)iou_flags;
        /* what an earlier use of the storage left */
        rq->rflags = 0xFFFFFFFF;
        // Computed masks use only bits 0 and 1, so a leftover 0xEE can never pass for an expected
        // value.
        memset(rq->skip_mask, 0xEE, sizeof(rq->skip_mask));
        memset(rq->slice_status, 0xEE, sizeof(rq->slice_status));
        memset(rq->credit_grp, 0xEE, sizeof(rq->credit_grp));
        return rq;
    }

    s64 eb = 0;
};

// Slice masks hold two bits per column, the lower one for the first slice: unit mask 0x6 is bit 1
// (column 0, second slice) and bit 2 (column 1, first slice), giving skip masks {2, 1}. A bad mark
// alone leaves nothing out: the plain read of block 0 expects empty masks, and the rows that do
// skip a bad slice carry flag 0x2 or 0x20.
TEST_F(Skip, RulesInOrder)
{
    /* Block 0: both slices of column 0 bad for a test reason. Block 1: the
     * first slice of column 1 factory-bad. */
    ASSERT_EQ(ndm_block_mark_bad_noerr_check(z, 0, eb, 0x3), 0);
    {
        struct ndm_pbn pa;
        ASSERT_EQ(lbn2pbn(z, eb, &pa), 0);
        struct eb_col_list l;
        // Mask 0x4 selects a single slice, so the list must have exactly one entry; it supplies
        // the slice, channel and subchannel that the factory type is recorded under.
        ndm_build_lane_list(&z->dus[pa.du], 0x4, &l);
        ASSERT_EQ(l.count, 1);
        ASSERT_EQ(b2mu_mark_tobe_bad(dev->b2mu, l.ent[0].slice, l.ent[0].channel, l.ent[0].subchannel, &pa,
                                     BT_FACTORY, z->eb_shift), 0);
        ASSERT_EQ(ndm_block_mark_bad(z, eb, eb, 0x4, 0), 0);
    }
    const u32 ncols = z->ncols;
    struct {
        const char *what;
        u32 op, nflags, iouf;
        u16 uflags;
        u8 unit_mask;
        s64 off_ebs;
        u32 missing;
        // Makes column 0's first slice pending and no other, which is why these rows report 1 for
        // column 0.
        bool recon;
        u32 alt0, alt1;             /* scan states of the MSCB's slices 0 and 1 */
        u32 rflags;
        // report is the part of skip that is reported. rest is a skip mask only, as report masks
        // past column 1 are expected to be 0.
        u8 skip[2], report[2], rest; /* columns 0, 1; the others */
        // Compared only when the request ends with RQF_SI_DONE; in the other rows these zeros
        // assert nothing.
        u8 st[2][2];
        // Increases, not totals. With the same missing slice 0x2, the plain read adds 1 to deg
        // while the second sub-block half adds nothing.
        s64 bb, fbb, deg, rec;
    } const cases[] = {
        {"a plain read on a full MSCB", MSC_OP_READ, 0, 0, 0, 0, 0, 0, false, 0, 0,
         0, {0, 0}, {0, 0}, 0, {{0, 0}, {0, 0}}, 0, 0, 0, 0},
        {"a non-DW write's unit mask is left to submission", MSC_OP_NONDW_WR, 0, IOU_FLAG_SKIP_SLICE, 0, 0x1, 0, 0,
         false, 0, 0, RQF_SI_DONE | RQF_WL_STAB, {0, 0}, {0, 0}, 0, {{0, 0}, {0, 0}}, 0, 0, 0, 0},
        {"an erase's unit mask always applies", MSC_OP_ERASE, 0, IOU_FLAG_SKIP_SLICE, 0, 0x6, 0, 0, false, 0, 0,
         RQF_SI_DONE, {2, 1}, {2, 1}, 0, {{0, 0}, {0, 0}}, 0, 0, 0, 0},
        {"a stabilisation write's unit mask applies", MSC_OP_NONDW_WR, 0, IOU_FLAG_SKIP_SLICE | IOU_FLAG_WL_STAB, 0,
         0x8, 0, 0, false, 0, 0, RQF_SI_DONE, {0, 2}, {0, 2}, 0, {{0, 0}, {0, 0}}, 0, 0, 0, 0},
        {"a degraded column: the missing-slice status, not reported", MSC_OP_READ, 0, 0, 0, 0, 0, 0x4, false, 0, 0,
         RQF_SI_DONE, {0, 1}, {0, 0}, 0, {{0, 0}, {6, 0}}, 0, 0, 1, 0},
        {"flag 0x20 reads a slice bad for another reason", MSC_OP_READ, NIO_FLAG_SKIP_FACTORY_BB, 0, 0, 0, 0, 0,
         false, 0, 0, RQF_SI_DONE, {0, 0}, {0, 0}, 0, {{0, 0}, {0, 0}}, 0, 0, 0, 0},
        {"flag 0x2 leaves both bad slices out, counted once", MSC_OP_READ, NIO_FLAG_RD_CONSOLIDATE, 0, 0, 0, 0, 0,
         false, 0, 0, RQF_SI_DONE | RQF_SKIP_BB, {3, 0}, {3, 0}, 0, {{6, 6}, {0, 0}}, 1, 0, 0, 0},
        {"flag 0x20 leaves a factory-bad slice out", MSC_OP_READ, NIO_FLAG_SKIP_FACTORY_BB, 0, 0, 0, 1, 0, false, 0,
         0, RQF_SI_DONE, {0, 1}, {0, 1}, 0, {{0, 0}, {6, 0}}, 0, 1, 0, 0},
        {"an erase over a bad block is left out with status 0", MSC_OP_ERASE, NIO_FLAG_RD_CONSOLIDATE, 0, 0, 0, 0, 0,
         false, 0, 0, RQF_SI_DONE | RQF_SKIP_BB, {3, 0}, {3, 0}, 0, {{0, 0}, {0, 0}}, 1, 0, 0, 0},
        {"first sub-block half over a slice the scan skipped", MSC_OP_SUB_BI_READ, 0, 0, MSC_UFLAG_SUBBI_FIRST, 0, 0,
         0, false, ALT_ST_SKIPPED, 0, RQF_SI_DONE, {3, 2}, {1, 0}, 2, {{6, 0}, {0, 0}}, 0, 0, 0, 0},
        {"second half: the masks are set outright, a missing slice not reported", MSC_OP_SUB_BI_READ,
         NIO_FLAG_RECON_PENDING, 0, MSC_UFLAG_SUBBI_SECOND, 0, 0, 0x2, true, 0, ALT_ST_SKIPPED, RQF_SI_DONE | RQF_SKIP_RECON,
         {3, 1}, {1, 0}, 1, {{0, 6}, {0, 0}}, 0, 0, 0, 1},
        {"marks add up: pending reconstruction and a missing slice", MSC_OP_READ, NIO_FLAG_RECON_PENDING, 0, 0, 0, 0,
         0x2, true, 0, 0, RQF_SI_DONE | RQF_SKIP_RECON, {3, 0}, {1, 0}, 0, {{0, 6}, {0, 0}}, 0, 0, 1, 1},
        {"a double-plane DW-Start stabilises its word lines first", MSC_OP_DW_START, 0, IOU_FLAG_DOUBLE_PLANE,
         (u16)IOU_FLAG_DOUBLE_PLANE, 0, 0, 0, false, 0, 0, RQF_WL_STAB, {0, 0}, {0, 0}, 0, {{0, 0}, {0, 0}}, 0, 0, 0, 0},
        {"a stabilisation write does not", MSC_OP_NONDW_WR, 0, IOU_FLAG_WL_STAB, 0, 0, 0, 0, false, 0, 0, 0, {0, 0},
         {0, 0}, 0, {{0, 0}, {0, 0}}, 0, 0, 0, 0},
        {"an erase of a unit that stabilises first", MSC_OP_ERASE, 0, IOU_FLAG_STABILIZE_FIRST, 0, 0, 0, 0, false, 0, 0,
         RQF_STAB_FIRST, {0, 0}, {0, 0}, 0, {{0, 0}, {0, 0}}, 0, 0, 0, 0},
    };
    const struct nand_st *port = dev->port;
    z->wl_ctx_alloced = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct msc_req *rq = make_rq(c.op, c.off_ebs * eb, c.nflags, c.iouf);
        // Adds the sub-block half, which the rows keep out of iouf. The double-plane row names its
        // flag in both places because the nplanes check looks at c.uflags.
        rq->uflags |= c.uflags;
        rq->iou->skip_slice_mask[0] = c.unit_mask;
        struct mscb_sch_state *ms = rq->mscb;
        struct mdb_sch *md = rq->du->sch;
        ms->missing_lmask = c.missing;
        ms->alt_scan[0].alt_state = c.alt0;
        ms->alt_scan[1].alt_state = c.alt1;
        // The pending mask is indexed by the card's slice number, so the column's mslice goes
        // through the port's map. In the "marks add up" row this yields bit 0 and the missing mask
        // 0x2 yields bit 1: skip 3, with only bit 0 reported.
        dev->recon_pending_smask = c.recon ? 1ull << port->ms_map[rq->du->cols[0].mslice].first : 0;
        // Rows share the DU's counters, so each row compares against values taken just before its
        // own init.
        const s64 bb0 = md->kind_skip[c.op][SCH_SKIP_BB].load(), fbb0 = md->kind_skip[c.op][SCH_SKIP_FACTORY_BB].load(),
                  deg0 = md->kind_skip[c.op][SCH_SKIP_DEGRADED].load(), rec0 = md->skip_recon_rds.load();

        msc_req_init_si_fields(rq, 0);

        EXPECT_EQ(rq->rflags, c.rflags);
        EXPECT_EQ(rq->attempts, 0xFF);
        EXPECT_EQ(rq->nplanes, c.uflags & IOU_FLAG_DOUBLE_PLANE ? 2u : 1u);
        for (u32 col = 0; col < NDM_MAX_COLUMNS; col++) {
            // The loop runs past the zone's ncols, where the poison must have been cleared to 0 as
            // well.
            const u8 want_skip = col < 2 ? c.skip[col] : col < ncols ? c.rest : 0;
            EXPECT_EQ(rq->skip_mask[col], want_skip) << "column " << col;
            EXPECT_EQ(rq->report_mask[col], col < 2 ? c.report[col] : 0) << "column " << col;
            EXPECT_EQ(rq->credit_grp[col], 0u);
            if (col < 2 && (rq->rflags & RQF_SI_DONE)) {
                EXPECT_EQ(rq->slice_status[col][1], c.st[col][0]) << "column " << col;
                EXPECT_EQ(rq->slice_status[col][2], c.st[col][1]) << "column " << col;
            }
        }
        EXPECT_EQ(md->kind_skip[c.op][SCH_SKIP_BB].load() - bb0, c.bb);
        EXPECT_EQ(md->kind_skip[c.op][SCH_SKIP_FACTORY_BB].load() - fbb0, c.fbb);
        EXPECT_EQ(md->kind_skip[c.op][SCH_SKIP_DEGRADED].load() - deg0, c.deg);
        EXPECT_EQ(md->skip_recon_rds.load() - rec0, c.rec);
        ms->missing_lmask = 0;
        ms->alt_scan[0].alt_state = ms->alt_scan[1].alt_state = 0;
    }
    dev->recon_pending_smask = 0;
    z->wl_ctx_alloced = 0;
}

// The missing slice is taken back between the calls, so a mask still 1 and a status still 6 must
// be kept values, not recomputed ones. RQF_CREDITS and RQF_SI_DONE are dropped while RQF_SAMPLED
// survives. attempts starts at 0xFF, so the first re-arm wraps it to 0 and the second makes it 1.
TEST_F(Skip, RearmKeepsTheMasksAndCountsTheAttempt)
{
    struct msc_req *rq = make_rq(MSC_OP_READ, 0, 0, 0);
    rq->mscb->missing_lmask = 0x1;
    msc_req_init_si_fields(rq, 0);
    rq->mscb->missing_lmask = 0;
    rq->rflags |= RQF_CREDITS | RQF_SAMPLED;
    msc_req_init_si_fields(rq, 1);
    EXPECT_EQ(rq->attempts, 0);
    EXPECT_EQ(rq->rflags, (u32)RQF_SAMPLED);
    EXPECT_EQ(rq->skip_mask[0], 1);
    EXPECT_EQ(rq->slice_status[0][1], 6);
    msc_req_init_si_fields(rq, 1);
    EXPECT_EQ(rq->attempts, 1);
}

// With a zio, missing mask 0x3 would leave out both slices of column 0; without one the skip rules
// are not applied, yet the poison is still wiped.
TEST_F(Skip, InternalRequestGetsOnlyTheReset)
{
    struct msc_req *rq = make_rq(MSC_OP_READ, 0, 0, 0);
    rq->zio = nullptr;
    rq->mscb->missing_lmask = 0x3;
    msc_req_init_si_fields(rq, 0);
    rq->mscb->missing_lmask = 0;
    EXPECT_EQ(rq->rflags, 0u);
    EXPECT_EQ(rq->skip_mask[0], 0);
    EXPECT_EQ(rq->credit_grp[0], 0u);
}

} // namespace
