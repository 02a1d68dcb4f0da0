/* Error responses of the model card recorded slice by slice, and one
 * plane's status decided from its slices. */
#include <cstring>
#include <unistd.h>
#include <memory>
#include <vector>

#include "ndm_issue_fixture.h"
#include "gen2/hw_exec.h"
#include "kplat/dma.h"
#include "port/src/io/nand.h"
#include "port/src/module/port_api.h"
#include "sch/svc/b2mu_main.h"
#include "sch/comp/comp_int.h"
#include "ndm/lbn2pbn.h"
#include "ndm/sch_issue.h"
#include "ndm/sch_tables.h"

namespace {

// Holds one read request and all it points to: rq refers to zz and iou, and iou to iod and through
// it to buf. They are members because the request is still used in TearDown().
class ErrResp : public NdmIssueTest {
protected:
    /* This test takes the rings' entries itself: no completion worker, and
     * an interrupt handler that leaves the rings alone. */
    void ready() override
    {
        stop_comp_worker();
        quiet.handler = [](void *) {};
        nemi_nand_register_interrupt_handlers(dev->port, &quiet);
    }

    void TearDown() override
    {
        // buf is set first in make_read(), so a null pointer means that no request was built and
        // there is nothing to undo.
        if (buf) {
            // The mapping is undone while the buffer still exists, and only if the request was
            // really mapped.
            if (rq.rflags & RQF_MAPPED)
                dma_unmap_single(&dev->pdev->dev, rq.dmadesc.dmaaddr, rq.len, DMA_FROM_DEVICE);
            // Tags may be given back only under the issue lock, which is tried only if the request
            // holds some.
            if (rq.nmtags && mscb_issue_trylock(ic)) {
                sch_put_mtags(ic, &rq);
                mscb_issue_unlock(ic);
            }
            free(buf);
        }
        // The base teardown comes last, because the steps above still use dev and ic.
        NdmIssueTest::TearDown();
    }

    /* Column 0 of a WB of DU 0, one back-end op on its mtag. */
    void make_read(u32 wb)
    {
        const u32 bpc = (u32)(z->rd_blk_sz / z->ncols);
        // The size is rounded up to a multiple of the alignment, as aligned_alloc() expects: 5000
        // bytes would become 8192.
        buf = static_cast<u8 *>(aligned_alloc(4096, (bpc + 4095) & ~4095u));
        zz.zone = z;
        zz.nio.op = NIO_OP_READ;
        iod.addr = (u64)(uintptr_t)buf;
        iod.len = (s32)bpc;
        iou.iodesc = &iod;
        iou.len = (s32)bpc;
        // A whole number of read blocks, so the read starts at column 0.
        iou.offset = (u64)wb * z->rd_blk_sz;
        iou.comp_word = 0xFFFF;
        // The physical address must be known first: the DU, and through it the mscb, are looked up
        // from it.
        ASSERT_EQ(lbn2pbn(z, (s64)iou.offset, &rq.pa), 0);
        rq.op = MSC_OP_READ;
        rq.du = &z->dus[rq.pa.du];
        rq.mscb = rq.du->mscb;
        rq.zone = z;
        rq.zio = &zz;
        rq.iou = &iou;
        rq.len = bpc;
        // Runs last, once the fields of the request are filled in.
        op_static_info[MSC_OP_READ].prep_nolock(&rq);
    }

    // Looks in the model's log of responses and takes nothing off the rings. It gives up after
    // 3000 rounds of 1 ms. The log must be cleared before the issue, or an older equal word would
    // match.
    bool wait_resp(u16 word)
    {
        for (int i = 0; i < 3000; i++) {
            for (const auto &e : hw_exec_log_of(card(), HW_EXEC_RESP))
                if (e.resp == word)
                    return true;
            usleep(1000);
        }
        return false;
    }

    struct zio zz = {};
    struct iounit iou = {};
    struct iodesc iod = {};
    struct msc_req rq = {};
    u8 *buf = nullptr;
    struct nemi_nand_intr_handler quiet = {};
};

/* A UE on the first slice of the column: the card answers the failed op with
 * an error entry and 0x8000 | tag before the request's completion. */
TEST_F(ErrResp, ErrorEntryBeforeCompletionRecordsTheSlicesAndIsConsumed)
{
    make_read(9);
    const u32 ctrl = rq.mscb->ctrl_idx;
    // Where column 0 lies on the card. The fault must name the same controller, slice, row and
    // channel that the read will use.
    const struct mdb_col *mc = &rq.du->sch->cols[0];
    const auto &msl = dev->params->meta_slices[mc->mslice];
    const u64 row = hw_exec_row(card(), ctrl, msl.first, mc->schan, rq.pa.blk);
    // First and last row are the same, so the fault covers one row of the first slice only; the
    // second slice answers with its own status.
    hw_exec_set_fault(card(), HW_EXEC_UE, ctrl, msl.first, row, row, (int)mc->chan);

    ASSERT_TRUE(mscb_issue_trylock(ic));
    // Cleared before the issue, so that the words found below belong to this request.
    hw_exec_log_clear(card());
    ASSERT_EQ(prep_and_issue_rd(ic, &rq, nullptr, 0), 0);
    mscb_issue_unlock(ic);
    ASSERT_GT(rq.nmtags, 0);
    // The tag sits above three low bits, which stay zero here: mtag 5 gives 0x28, the error word
    // 0x8028 and the completion 0x4028. The checks below therefore look at stag 0.
    const u16 tag = (u16)(rq.mtags[0] << 3);
    ASSERT_TRUE(wait_resp((u16)(0x4000 | tag)));
    hw_exec_clear_faults(card());
    ASSERT_TRUE(wait_resp((u16)(0x8000 | tag))) << "no error response for the back-end op";

    struct nand_fc *fc = dev->params->controllers[ctrl].ctrl;
    const u16 off0 = fc->err_off;
    struct mtag_rec *e = &sds->ctrls[ctrl].mtags[rq.mtags[0]];
    const u64 errs0 = e->err_resp_per_stag[0];
    // Marks stag 0 as pending by hand; taking the error response must clear the bit again.
    e->fep_pend_stag_mask = 1;
    rq.slice_status[1][1] = 9;     /* an earlier attempt's leftovers */
    // Called directly, in place of the completion worker that ready() stopped.
    process_err_resp(sds, fc, ctrl, tag, RESP_CODE_ERR);

    EXPECT_TRUE(rq.rflags & MSC_REQ_SI_FLAG_SLOW_STATUS);
    // The first index is the column. Slice codes start at second index 1, so [0][1] is the first
    // slice and [0][2] the second.
    EXPECT_EQ(rq.slice_status[0][1], 6) << "UE";
    EXPECT_EQ(rq.slice_status[0][2], 3) << "the other slice's page was never written";
    EXPECT_EQ(rq.slice_status[1][1], 0) << "the first error starts from clean slices";
    EXPECT_EQ(rq.attempts, 0xFF) << "a flash error is final";
    EXPECT_EQ(e->err_resp_per_stag[0], errs0 + 1);
    EXPECT_EQ(e->fep_pend_stag_mask, 0u);
    // The difference is cut to 16 bits, so it is also right when the offset wraps: from 0xFFF0 to
    // 0x0010 is 32.
    EXPECT_EQ((u16)(fc->err_off - off0), 32) << "the entry was taken off the error ring";

    const u64 tobe0 = b2mu_get_stats(dev->b2mu)->tobe_bad_reqs;
    consolidate_per_slice_status_slow_for_plane(&rq, 0);
    EXPECT_EQ(b2mu_get_stats(dev->b2mu)->tobe_bad_reqs, tobe0 + 1) << "the UE slice's block, reason 3";
    // Code 6 with slice index 0 and no multi bit, since the second slice's code 3 is below the 4
    // that counts towards it.
    EXPECT_EQ(rq.plane_bytes[0], 6) << "UE beside an erased slice, first slice";
    EXPECT_EQ(iou.p0_status, 6);
    // One byte per slice, the first slice lowest: 06 and then 03 read as 0x0306.
    EXPECT_EQ(iou.p0_det_status & 0xFFFF, 0x0306u);
    EXPECT_EQ(zz.sync_status, blk_status_to_zio_status[6]);

    /* the re-arm of a re-issue drops the recorded statuses' flag */
    msc_req_init_si_fields(&rq, 1);
    EXPECT_FALSE(rq.rflags & MSC_REQ_SI_FLAG_SLOW_STATUS);
}

class Consolidate : public NdmIssueTest {};

TEST_F(Consolidate, PlaneStatusFromSlices)
{
    // The slice index in want runs over both columns, as column times 2 plus slice: code 6 in
    // column 1, slice 1 gives 6 | 3 << 4, or 0x36. In skip, bit 0 is the first slice and bit 1 the
    // second.
    struct Case {
        const char *what;
        u8 s[2][2];         /* codes of columns 0 and 1, slices 0 and 1 */
        u8 skip[2];         /* slices not issued */
        u8 start;           /* the request's plane byte before */
        u32 nio_flags;
        u8 want;            /* code | slice index << 4 | multi << 7 */
    };
    // Codes 3 beside a good slice become 5, but a UE outranks them. With NIO_FLAG_RD_CONSOLIDATE
    // the counts decide: one 3 against one 6 stays 6, two against one gives 3. The index remains
    // that of the UE slice, and two UEs in one column switch the rule off.
    const Case cases[] = {
        {"worst code wins", {{1, 0}, {0, 6}}, {0, 0}, 0, 0, 6 | 3 << 4},
        {"an equal code keeps the earlier slice", {{0, 6}, {0, 0}}, {0, 0}, 6 | 2 << 4, 0, 6 | 2 << 4},
        {"two slices at 4 or more", {{6, 0}, {13, 0}}, {0, 0}, 0, 0, 13 | 2 << 4 | 0x80},
        {"multi bit kept from the request", {{1, 0}, {0, 0}}, {0, 0}, 0x80, 0, 1 | 0x80},
        {"every issued slice erased", {{3, 3}, {3, 0}}, {0, 2}, 0, 0, 3 | 0 << 4},
        {"partial erase", {{3, 0}, {0, 0}}, {0, 0}, 0, 0, 5 | 0 << 4},
        {"partial erase of two slices", {{3, 1}, {3, 0}}, {0, 0}, 0, 0, 5 | 0 << 4 | 0x80},
        {"erased beside a UE stays UE", {{3, 6}, {0, 0}}, {0, 0}, 0, 0, 6 | 1 << 4},
        {"mixed rule: equal counts go to UE", {{3, 6}, {0, 0}}, {0, 3}, 0, NIO_FLAG_RD_CONSOLIDATE, 6 | 1 << 4},
        {"mixed rule: more erased", {{3, 6}, {3, 0}}, {0, 2}, 0, NIO_FLAG_RD_CONSOLIDATE, 3 | 1 << 4},
        {"mixed rule not with a column UE twice", {{6, 6}, {3, 0}}, {0, 2}, 0, NIO_FLAG_RD_CONSOLIDATE,
         6 | 0 << 4 | 0x80},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        struct msc_req *rq = plane_rq(MSC_OP_READ, 2);
        struct zio *zz = rq->zio;
        struct iounit *u = rq->iou;
        zz->nio.flags = k.nio_flags;
        // What the request already holds takes part in the comparison: an equal code does not
        // replace it, and its multi bit survives.
        rq->plane_bytes[0] = k.start;
        for (u32 c = 0; c < 2; c++) {
            rq->skip_mask[c] = k.skip[c];
            rq->slice_status[c][1] = k.s[c][0];
            rq->slice_status[c][2] = k.s[c][1];
        }
        rq->rflags = MSC_REQ_SI_FLAG_SLOW_STATUS;
        consolidate_per_slice_status_slow_for_plane(rq, 0);
        EXPECT_EQ(rq->plane_bytes[0], k.want);
        EXPECT_EQ(u->p0_status, k.want);
        // The low four bits are the code alone; slice index and multi bit do not decide whether
        // the unit counts as raised.
        EXPECT_EQ(!!(zz->nio.status & NIO_STATUS_IOU_RAISED), (k.want & 15) != 0);
        EXPECT_EQ(zz->sync_status, blk_status_to_zio_status[k.want & 15]);
        const u8 *det = reinterpret_cast<const u8 *>(&u->p0_det_status);
        EXPECT_EQ(det[3], k.s[1][1]) << "column 1, second slice";
    }
}

/* A plane raised by an earlier request of the zio is not lowered. */
TEST_F(Consolidate, UnitStatusOnlyRises)
{
    struct msc_req *rq = own_rq();
    struct zio *zz = own_zio();
    struct iounit *u = own_iou();
    // Code 13 from slice 1 is already recorded, worse than the 6 that follows.
    u->p0_status = 13 | 1 << 4;
    zz->sync_status = blk_status_to_zio_status[13];
    rq->op = MSC_OP_READ;
    rq->zone = z;
    rq->du = du;
    rq->zio = zz;
    rq->iou = u;
    rq->nplanes = 1;
    rq->ncols = 1;
    rq->slice_status[0][1] = 6;
    consolidate_per_slice_status_slow_for_plane(rq, 0);
    // The request's own byte takes the 6. The unit and the zio keep 13, and the raised flag stays
    // off because nothing went up.
    EXPECT_EQ(rq->plane_bytes[0], 6);
    EXPECT_EQ(u->p0_status, 13 | 1 << 4);
    EXPECT_FALSE(zz->nio.status & NIO_STATUS_IOU_RAISED);
    EXPECT_EQ(zz->sync_status, blk_status_to_zio_status[13]);
}

} // namespace


namespace {

/* A write SRAM block handed over to its readers is freed by the completion
 * of the last of them only; the write group is then told. */
TEST_F(Consolidate, HandedOverSramFreedByLastReader)
{
    // With the worker held, the event flag stays as the completions leave it and can be checked.
    hold_worker();
    struct ndm_dev::wr_sram_blk *slot =
        &dev->wr_sram_tbl[du->cols[0].mslice][du->cols[0].chan][du->wr_sram_blk[0]];
    // The table belongs to the device, so the slot is put back at the end.
    const auto saved = *slot;
    struct rdb_dw_info *ws = &md->rdb_dw_info[0];
    md->ws_slot[0] = 0;
    md->ws_nslots[0] = 1;        /* set by the DW-Start */
    slot->state = 2;
    // Two readers share the block, so the count goes 2, 1, 0, and only the step to 0 sets the
    // state to 0 and raises the event.
    ws->sram_ref[0] = 2;
    sds->ev.b[SCH_EV_WRGRP_ISSUE] = 0;

    struct msc_req *rd[2];
    for (auto &r : rd) {
        r = du_rq(MSC_OP_READ);
        r->ncols = 1;
        // Bit 0 stands for column 0, the only column of this read.
        r->sram_mask = 1;
        r->sram_nslots[0] = 1;
    }
    do_sch_updates_on_comp_for_rd_slow(rd[0]);
    EXPECT_EQ(ws->sram_ref[0], 1u);
    EXPECT_EQ(slot->state, 2u) << "another reader still copies from it";
    EXPECT_FALSE(sds->ev.b[SCH_EV_WRGRP_ISSUE]);
    do_sch_updates_on_comp_for_rd_slow(rd[1]);
    EXPECT_EQ(ws->sram_ref[0], 0u);
    EXPECT_EQ(slot->state, 0u);
    EXPECT_TRUE(sds->ev.b[SCH_EV_WRGRP_ISSUE]) << "the write group may use the slot";
    *slot = saved;
}

/* A delayed write in the column's second slot: its reader holds and frees
 * that slot, never the first. */
TEST_F(Consolidate, ReaderOfTheSecondSlotFreesThatSlot)
{
    hold_worker();
    struct ndm_dev::wr_sram_blk *tbl = dev->wr_sram_tbl[du->cols[0].mslice][du->cols[0].chan];
    // The DU's block number names the column's first slot; the second is the next table entry.
    const u32 first = du->wr_sram_blk[0];
    const auto saved0 = tbl[first], saved1 = tbl[first + 1];
    struct rdb_dw_info *ws = &md->rdb_dw_info[0];
    md->ws_slot[0] = 1;
    md->ws_nslots[0] = 1;
    // Both slots start in state 2, so freeing the wrong one would show.
    tbl[first].state = 2;
    tbl[first + 1].state = 2;
    // Only the second slot has a reader, and a single one, so one completion is enough to free it.
    ws->sram_ref[0] = 0;
    ws->sram_ref[1] = 1;

    struct msc_req *r = du_rq(MSC_OP_READ);
    r->ncols = 1;
    r->sram_mask = 1;
    // Selects the reference count and the table entry together: sram_ref[1] and first + 1.
    r->sram_slot[0] = 1;
    r->sram_nslots[0] = 1;
    do_sch_updates_on_comp_for_rd_slow(r);
    EXPECT_EQ(ws->sram_ref[1], 0u);
    EXPECT_EQ(tbl[first + 1].state, 0u);
    EXPECT_EQ(tbl[first].state, 2u) << "the first slot is not this read's";
    tbl[first] = saved0;
    tbl[first + 1] = saved1;
    md->ws_slot[0] = 0;
}

} // namespace
