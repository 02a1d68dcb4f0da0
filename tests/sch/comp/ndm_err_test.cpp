/* Error packets of the second-generation card: status tables, the packet's
 * way from the error ring (or a saved copy) into the request, and the flash
 * error reports. */
#include <cstring>
#include <string>
#include <vector>

#include "ndm_issue_fixture.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/host.h"
#include "port/src/io/nand.h"
#include "port/src/module/port_api.h"
#include "sch/comp/comp_int.h"
#include "ndm/ndm_alt.h"
#include "sch/comp/sch_err.h"
#include "ndm/sch_issue.h"
#include "ndm/sch_tables.h"

namespace {

// Hands error packets to the response path and checks what they leave in the request. req() makes
// a request, bind() ties it to a meta-tag, and process_err_resp finds the tag's packet in its
// saved copy or on the ring; the outcome shows in slice_status, attempts and the log. Tests that
// call process_einfo directly need no tag. The ring, the tag table and the log levels are shared
// with the rest of the fixture, so TearDown() puts them back, and ready() must silence the other
// readers of the ring first.
constexpr u32 BE = 0x600000;

class ErrPkt : public NdmIssueTest {
protected:
    /* The test alone takes packets off the rings. */
    void ready() override
    {
        stop_comp_worker();
        // The port is handed the address of this empty handler, so it is a member and lasts as
        // long as the test.
        quiet.handler = [](void *) {};
        nemi_nand_register_interrupt_handlers(dev->port, &quiet);
        fc = dev->params->controllers[ms->ctrl_idx].ctrl;
        ctrl = ms->ctrl_idx;
        saved_cap = dev->hw_cap_mask;
        // The zone may have no log control. Where it has one, the levels are raised so that the
        // reports reach the log the tests search.
        if (z->ctrl) {
            saved_sev = z->ctrl->severity;
            saved_cats = z->ctrl->catmask;
            z->ctrl->severity = 7;
            z->ctrl->catmask = 0xff;
        }
        plat_dmesg_clear();
    }

    void TearDown() override
    {
        for (u32 mt : bound) {
            sds->ctrls[ctrl].mtags[mt].rq = nullptr;
            // bind() left allocs one above frees; making them equal ends the outstanding response
            // that will not come.
            sds->ctrls[ctrl].mtags[mt].allocs = sds->ctrls[ctrl].mtags[mt].frees;
            sds->ctrls[ctrl].mtags[mt].early_pkt_mask = 0;
            sds->ctrls[ctrl].mtags[mt].forced_pkt_mask = 0;
        }
        // Only a test that called put_ring() has a copy to put back. cur_err is rebuilt from the
        // old offset, so that it and err_off agree again.
        if (ring_saved) {
            memcpy(fc->err_ring, ring_copy, sizeof(ring_copy));
            fc->err_off = off0;
            fc->cur_err = fc->err_ring + off0;
        }
        dev->hw_cap_mask = saved_cap;
        z->raid_flags = 0;
        if (z->ctrl) {
            z->ctrl->severity = saved_sev;
            z->ctrl->catmask = saved_cats;
        }
        NdmIssueTest::TearDown();
    }

    struct msc_req *req(u32 op, struct ndm_du *d)
    {
        struct msc_req *rq = own_rq();
        rq->op = op;
        rq->zone = z;
        rq->du = d;
        rq->mscb = d->mscb;
        rq->pa.du_in_mscb = d->idx_in_mscb;
        rq->pa.blk = 9;
        rq->zio = own_zio();
        rq->iou = own_iou();
        rq->nplanes = 1;
        rq->ncols = 1;
        return rq;
    }

    /* rq owns a free meta-tag from the top of the table, expecting one response. */
    u16 bind(struct msc_req *rq)
    {
        // Tags are taken downward from the last one, one step per earlier bind(), so two requests
        // of a test get different records: with 512 tags the first gets 511 and the next 510.
        u32 mt = sds->ctrls[ctrl].nmtags - 1 - (u32)bound.size();
        struct mtag_rec *e = &sds->ctrls[ctrl].mtags[mt];
        EXPECT_EQ(e->rq, nullptr);
        e->rq = rq;
        e->allocs = e->frees + 1;
        bound.push_back(mt);
        // The low three bits of a tag are the sub-tag. Record 511 gives tag 0xFF8, that tag plus 1
        // is sub-tag 1 of the same record, and rec() shifts the sub-tag off again.
        return (u16)(mt << 3);
    }
    struct mtag_rec *rec(u16 tag) { return &sds->ctrls[ctrl].mtags[tag >> 3]; }

    // Makes an already decoded packet with one status word for each of two slices. raw[1] has a
    // recognisable value because the reports print it as subch_status=0x11111111.
    static struct err_queue_info pkt(u16 tag, u32 type, u32 s0, u32 s1)
    {
        struct err_queue_info ei = {};
        ei.tag = tag;
        ei.resp_type = type;
        ei.status[0] = s0;
        ei.status[1] = s1;
        ei.code[0] = ei.code[1] = ei.plane[0] = ei.plane[1] = -1;
        ei.raw[1] = 0x11111111;
        ei.raw[4] = 0x44444444;
        ei.raw[7] = 0xFF000077;
        return ei;
    }

    /* Raw entries written at the ring's read position, as the card would. */
    void put_ring(const std::vector<std::vector<u32>> &entries)
    {
        off0 = fc->err_off;
        fc->err_off = 0;
        fc->cur_err = fc->err_ring;
        memcpy(ring_copy, fc->err_ring, sizeof(ring_copy));
        // Set before the ASSERT, so that TearDown() still restores the ring when the size check
        // ends this function.
        ring_saved = true;
        // ring_copy holds 96 bytes, three entries of 32; a longer list would overwrite ring
        // contents that were not saved.
        ASSERT_LE(entries.size() * 32, sizeof(ring_copy));
        for (size_t i = 0; i < entries.size(); i++)
            for (u32 w = 0; w < 8; w++) {
                const u32 v = entries[i][w];
                memcpy(fc->err_ring + 32 * i + 4 * w, &v, 4);
            }
    }

    static bool logged(const std::string &s) { return plat_dmesg_has(s); }

    struct nand_fc *fc = nullptr;
    u32 ctrl = 0;
    u64 saved_cap = 0;
    int saved_sev = 0;
    u32 saved_cats = 0;
    std::vector<u32> bound;
    u8 ring_copy[96];
    bool ring_saved = false;
    u16 off0 = 0;
    struct nemi_nand_intr_handler quiet = {};
};

/* Every listed (operation, back-end bit) and every unlisted one (15); the
 * empty word goes through bit 0. */
TEST_F(ErrPkt, BackAndFrontEndTables)
{
    // be pairs a bit number with the code it must give. The loop below tries all 32 bits and
    // expects 15 for those without a pair.
    struct Row {
        u32 op;
        std::vector<std::pair<u32, u8>> be;
    };
    const std::vector<std::pair<u32, u8>> rd = {{0, 13}, {1, 0}, {2, 6}, {5, 1}, {7, 6}, {10, 3}};
    const Row rows[] = {
        {MSC_OP_READ, rd},
        {MSC_OP_ALT_SCAN, rd},
        {MSC_OP_SUB_BI_READ, rd},
        {MSC_OP_DW_START, {{1, 0}}},
        {MSC_OP_DW_WRITE, {{1, 0}}},
        {MSC_OP_DW_COMMIT, {{0, 9}, {1, 0}, {7, 9}, {9, 9}, {11, 10}, {12, 11}, {13, 12}, {14, 0}}},
        {MSC_OP_NONDW_WR, {{0, 9}, {1, 0}, {7, 9}, {9, 9}, {14, 9}}},
        {MSC_OP_ERASE, {{0, 9}, {1, 0}, {7, 9}, {9, 9}}},
        {MSC_OP_ALT_SET, {{0, 13}, {1, 0}}},
    };
    for (const Row &r : rows) {
        for (u32 bit = 0; bit < 32; bit++) {
            u8 want = 15;
            for (const auto &[b, c] : r.be)
                if (b == bit)
                    want = c;
            EXPECT_EQ(sch_be_status(r.op, 1u << bit), want) << "op " << r.op << " bit " << bit;
            /* a higher bit beside does not change the lowest one's code */
            if (bit < 31) {
                EXPECT_EQ(sch_be_status(r.op, (1u << bit) | 0x80000000u), want);
            }
        }
    }
    EXPECT_EQ(sch_be_status(MSC_OP_READ, 0), 13);
    EXPECT_EQ(sch_be_status(MSC_OP_ERASE, 0), 9);

    for (u32 op = 0; op < SCH_NUM_OP_KINDS; op++)
        for (u32 bit = 0; bit < SCH_FE_STATUS_BITS; bit++) {
            // 15 is the rule here too. The exceptions are bits 2 and 8 of a read and of a sub-BI
            // read, where bit 8 gives 6 for the first but 0 for the second.
            u8 want = 15;
            if (op == MSC_OP_READ && bit == 2)
                want = 0;
            if (op == MSC_OP_READ && bit == 8)
                want = 6;
            if (op == MSC_OP_SUB_BI_READ && (bit == 2 || bit == 8))
                want = 0;
            EXPECT_EQ(sch_fe_status(op, 1u << bit), want) << "op " << op << " fe bit " << bit;
        }
}

TEST_F(ErrPkt, BackEndStatusAdjustments)
{
    struct msc_req *rq = req(MSC_OP_DW_COMMIT, du);
    md->dw_tbl[0].non_ewt = 0;
    dev->hw_cap_mask = saved_cap | HW_CAP_ALT2;
    EXPECT_EQ(get_be_status(rq, 1u << 13), 12) << "second alternate present";
    // The table gives 12 for bit 13. Without the second alternate location the result becomes 11,
    // so the capability must be looked at on the call and cannot be built into the table.
    dev->hw_cap_mask = saved_cap & ~(u64)HW_CAP_ALT2;
    EXPECT_EQ(get_be_status(rq, 1u << 13), 11) << "no second alternate: Alt2_Used";
    EXPECT_EQ(get_be_status(rq, 1u << 9), 9);

    md->dw_tbl[0].non_ewt = 1;
    EXPECT_EQ(get_be_status(rq, 1u << 9), 9) << "no-EWT commit: no alternate holds it";
    EXPECT_EQ(get_be_status(rq, 0), 9);
    EXPECT_EQ(get_be_status(rq, 1u << 1), 0);
    md->dw_tbl[0].non_ewt = 0;
}

/* A packet read ahead for this tag is used; the ring is not touched. */
TEST_F(ErrPkt, SavedEarlyPacketIsUsedWithoutReadingTheRing)
{
    struct msc_req *rq = req(MSC_OP_READ, du);
    const u16 tag = bind(rq);
    struct mtag_rec *e = rec(tag);
    // Sub-tag 0 uses slot 0 and bit 0 of the masks. Bit 2 of the first status word is code 6 for a
    // read and bit 1 of the second is code 0, which the checks below find in slices 1 and 2 of
    // column 0.
    e->saved_einfo[0] = pkt(tag, BE, 1u << 2, 1u << 1);
    e->early_pkt_mask = 1;
    e->fep_pend_stag_mask = 1;
    const u16 off = fc->err_off;
    rq->slice_status[1][1] = 9;

    process_err_resp(sds, fc, ctrl, tag, RESP_CODE_ERR);
    EXPECT_EQ(fc->err_off, off);
    EXPECT_EQ(e->early_pkt_mask, 0u);
    EXPECT_EQ(e->fep_pend_stag_mask, 0u);
    EXPECT_EQ(rq->slice_status[0][1], 6);
    EXPECT_EQ(rq->slice_status[0][2], 0);
    EXPECT_EQ(rq->slice_status[1][1], 0) << "the first error starts from clean slices";
    EXPECT_EQ(rq->attempts, 0xFF);
}

/* Forced packets: remembered for their tag, or ending this tag's processing. */
TEST_F(ErrPkt, ForcedPacketsChangeNoStatus)
{
    struct msc_req *rq = req(MSC_OP_READ, du);
    struct msc_req *other = req(MSC_OP_READ, du);
    const u16 tag = bind(rq), otag = bind(other);
    const u32 noesr = 1u << 13;
    /* the other tag's real packet, the other tag's forced one on sub-tag 1,
     * then this tag's forced one */
    put_ring({{otag | 3u << 21, 0x40000000, 0, 0, 0x80000000, 0, 0, 0xFF000000},
              {(u32)(otag + 1) | 3u << 21, noesr, 0, 0, noesr, 0, 0, 0xFF000000},
              {tag | 3u << 21, noesr, 0, 0, noesr, 0, 0, 0xFF000000}});
    // A back-end error that counted would turn this 3 into 0xFF.
    rq->attempts = 3;
    process_err_resp(sds, fc, ctrl, tag, RESP_CODE_ERR);
    EXPECT_EQ(fc->err_off, 96) << "three entries taken";
    for (u32 c = 0; c < NDM_MAX_COLUMNS; c++)
        for (u32 b = 1; b < 5; b++)
            EXPECT_EQ(rq->slice_status[c][b], 0);
    EXPECT_EQ(rq->attempts, 3);
    // The masks have a bit per sub-tag: the real packet came on sub-tag 0, hence 1, and the forced
    // one on sub-tag 1, hence 2.
    EXPECT_EQ(rec(otag)->early_pkt_mask, 1u);
    EXPECT_EQ(rec(otag)->saved_einfo[0].status[0], 4u) << "UE kept for its response";
    EXPECT_EQ(rec(otag)->forced_pkt_mask, 2u);

    /* the other tag's responses use what was kept */
    process_err_resp(sds, fc, ctrl, otag, RESP_CODE_ERR);
    EXPECT_EQ(other->slice_status[0][1], 6);
    process_err_resp(sds, fc, ctrl, (u16)(otag + 1), RESP_CODE_ERR);
    EXPECT_EQ(rec(otag)->forced_pkt_mask, 0u);
    EXPECT_EQ(fc->err_off, 96);
}

/* One commit's packet also carries the other DU's commit of the MSCB. */
TEST_F(ErrPkt, WriteOnWriteCombinedCommit)
{
    ASSERT_TRUE(enable_wow);
    /* the default card has one DU per MSCB: lend another MSCB's DU as the
     * second slot */
    const u32 ndus0 = ms->ndus;
    // Slot 1 and the DU count are saved before they change, since a lent DU belongs to another
    // MSCB and must not stay in this one.
    struct ndm_du *slot1 = ms->dus[1];
    if (ndus0 < 2) {
        ASSERT_GT(z->num_mscbs, 1u);
        ms->dus[1] = z->mscbs[1].dus[0];
        ms->ndus = 2;
    }
    struct ndm_du *sib = ms->dus[1];
    struct msc_req *rq = req(MSC_OP_DW_COMMIT, du);
    struct msc_req *orq = req(MSC_OP_DW_COMMIT, sib);
    md->dw_tbl[0].non_ewt = 0;
    sib->sch->dw_tbl[0].non_ewt = 0;
    const u16 tag = bind(rq), otag = bind(orq);
    const u16 keep = sib->sch->saved_wow_tag;
    // The sibling's commit is found through the tag stored in its DU, which is why the tag from
    // bind() is planted here.
    sib->sch->saved_wow_tag = otag;

    struct mtag_rec *e = rec(tag);
    // The lowest set bit decides: 0x8002 has bit 1, code 0, and 0x8800 has bit 11, code 10. The
    // plane_err[2] set next is the value expected in slice_status[0][4].
    e->saved_einfo[0] = pkt(tag, BE, 0x8002, 0x8800);   /* first slice fine, second Alt1 used */
    e->saved_einfo[0].plane_err[2] = 1;
    e->early_pkt_mask = 1;
    process_err_resp(sds, fc, ctrl, tag, RESP_CODE_ERR_COMP);
    sib->sch->saved_wow_tag = keep;
    ms->dus[1] = slot1;
    ms->ndus = ndus0;

    for (struct msc_req *r : {rq, orq}) {
        EXPECT_EQ(r->slice_status[0][1], 0);
        EXPECT_EQ(r->slice_status[0][2], 10);
        EXPECT_EQ(r->slice_status[0][4], 1) << "the plane failure mask of a commit is kept";
        EXPECT_TRUE(r->cflags & MSC_REQ_CF_ALT_USED);
    }
    EXPECT_TRUE(orq->rflags & MSC_REQ_SI_FLAG_SLOW_STATUS) << "the sibling's statuses count at its completion";
    EXPECT_TRUE(logged("Alt1 Used: op=3("));
}

TEST_F(ErrPkt, FrontEndErrorRetriesABackEndErrorIsFinal)
{
    struct msc_req *rq = req(MSC_OP_READ, du);
    rq->attempts = 0xFF;
    // A front-end packet. For a read, bit 2 gives 0 and 0x100, bit 8, gives 6, so here slice 1 is
    // fine and slice 2 has failed, the reverse of the back-end packet below.
    struct err_queue_info fe = pkt(0, 0x400000, 1u << 2, 0x100);
    process_einfo(sds, &fe, rq);
    EXPECT_EQ(rq->attempts, 0) << "a transfer error may be re-issued";
    EXPECT_EQ(rq->slice_status[0][1], 0);
    EXPECT_EQ(rq->slice_status[0][2], 6);
    EXPECT_EQ(md->es_fe_xfer.load(), 1u);

    struct err_queue_info be = pkt(0, BE, 1u << 2, 1u << 1);
    process_einfo(sds, &be, rq);
    EXPECT_EQ(rq->attempts, 0xFF);

    /* a slice not issued keeps its status */
    rq->skip_mask[0] = 2;
    rq->slice_status[0][2] = 0;
    process_einfo(sds, &be, rq);
    EXPECT_EQ(rq->slice_status[0][2], 0);
}

TEST_F(ErrPkt, ReportTexts)
{
    // s0 reappears in the text as hwst and ecc as the corrected bit count: 1u << 5 prints
    // hwst=0x20 and 5 prints 0x5. The second slice is passed in as fine, so a case has one failure
    // to report.
    struct Case {
        const char *what;
        u8 raid;
        u32 iouf;
        u32 s0;
        u32 ecc;
        std::vector<std::string> want, not_want;
    };
    // Expected for an uncorrectable or IO error on a zone without RAID; unwanted with RAID, for a
    // corrected error and for a word-line-cache read.
    const std::string rec_line = "It is strongly recommended to turn on RAID to protect against flash errors.";
    const Case cases[] = {
        {"UE without RAID", 0, 0, 1u << 2, 0, {"Event R2: op=0(", " wlc=0 subch_status=0x11111111.", rec_line},
         {"s Event R2"}},
        {"UE with RAID", 1, 0, 1u << 2, 0, {"s Event R2: op=0(", "hwst=0x4 wlc=0"}, {rec_line}},
        {"UE of the word-line cache", 0, IOU_FLAG_WL_STAB, 1u << 2, 0, {}, {"Event R2", rec_line}},
        {"CE", 0, 0, 1u << 5, 5, {"Read CE Error: op=0(", "Corrected bch bits=0x5 hwst=0x20 wlc=0 subch_status=0x11111111."},
         {rec_line}},
        {"IO", 0, 0, 1u << 0, 0, {"IO Err: op=0(", " est=0x0 hwst=0x1 subch_status=0x11111111.", rec_line}, {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        plat_dmesg_clear();
        z->raid_flags = k.raid;
        struct msc_req *rq = req(MSC_OP_READ, du);
        rq->iou->flags = k.iouf;
        struct err_queue_info ei = pkt(0, BE, k.s0, 1u << 1);
        ei.extra[0] = k.ecc;
        process_einfo(sds, &ei, rq);
        // Flushed before the search, so that text still held back is not taken for absent.
        plat_dmesg_flush();
        for (const auto &s : k.want)
            EXPECT_TRUE(logged(s)) << s;
        for (const auto &s : k.not_want)
            EXPECT_FALSE(logged(s)) << s;
    }
}

} // namespace
