/* Delayed writes ending on a model card's zone: a DW-Commit's completion
 * (parked DW-Writes, SRAM hand-over, alternate-location commits), the
 * decoding of an alternate-location scan, and the clear of a zone's
 * delayed-write state. */
#include <cstring>
#include <string>
#include <vector>

#include "ndm_issue_fixture.h"
#include "kplat/host.h"
#include "sch/comp/comp_int.h"
#include "ndm/lbn2pbn.h"
#include "ndm/ndm_alt.h"
#include "ndm/sch_issue.h"
#include "lib/sch_queue.h"

namespace {

// Runs the completion-side handlers directly on requests built by hand and checks the records they
// leave. A test sets up the DU's delayed-write records and SRAM blocks, passes a request from
// commit() to do_sch_updates_on_comp_for_dwcommit, then reads back states, counters and queues. A
// second fixture does the same with scan buffers and sch_process_alt_scan_info. The tests write
// into records that the base fixture provides, so the saved values go back before the base
// teardown runs.
size_t count_lines(const std::string &text)
{
    size_t n = 0;
    for (const std::string &l : plat_dmesg_lines())
        n += l.find(text) != std::string::npos;
    return n;
}

class DwcTest : public NdmIssueTest {
protected:
    void ready() override
    {
        hold_worker();
        md->dw_tbl[0].non_ewt = 0;
        md->saved_wow_tag = 0x28;       /* an early response stored it */
        plat_dmesg_clear();
    }
    void TearDown() override
    {
        for (auto &s : saved)
            *s.first = s.second;
        // Cleared here and not at the end of the test that sets it, because a failing ASSERT
        // leaves that test early.
        sch_in_uefi_mode = 0;
        NdmIssueTest::TearDown();
    }

    /* Column c's first write SRAM block, put back at teardown. */
    struct ndm_dev::wr_sram_blk *slot_of(u32 c, u32 j = 0)
    {
        // The table is indexed by the column's mslice and channel, then by the column's first
        // block plus j. slot_of(1, 2) is therefore the third block of column 1, the one that
        // ws_slot[1] = 2 stands for in the SRAM test.
        struct ndm_dev::wr_sram_blk *b =
            &dev->wr_sram_tbl[du->cols[c].mslice][du->cols[c].chan][du->wr_sram_blk[c] + j];
        // The copy is taken before the caller gets the pointer, so a test has to obtain a block
        // here before it writes to it.
        saved.push_back({b, *b});
        return b;
    }

    // Builds a DW-Commit on the fixture's DU for the given columns. They are appended at ncols,
    // which own_rq() must hand over as 0: commit({1}) gives cols[0] = 1 and ncols = 1.
    struct msc_req *commit(std::initializer_list<u32> cols)
    {
        struct msc_req *cm = own_rq();
        cm->op = cm->stat_kind = MSC_OP_DW_COMMIT;
        cm->zone = z;
        cm->du = du;
        cm->mscb = ms;
        cm->rflags = MSC_REQ_SI_FLAG_EARLY_DONE;
        for (u32 c : cols)
            cm->cols[cm->ncols++] = (u8)c;
        return cm;
    }

    std::vector<std::pair<struct ndm_dev::wr_sram_blk *, struct ndm_dev::wr_sram_blk>> saved;
};

/* Parked DW-Writes end with their commit's plane bytes; a one-plane write
 * under a two-plane commit keeps the worse code of the two. */
TEST_F(DwcTest, ParkedWritesTakeTheCommitsPlaneBytes)
{
    // c0 and c1 are the commit's plane bytes, w0 and w1 what a parked write must end with. In the
    // second row the commit ends with 0x26 and 0x03 and a one-plane write takes 0x26, code 6 being
    // worse than 3. A two-plane write takes over both bytes as they are.
    struct Case {
        bool commit_dp;
        u8 c0, c1;
        bool write_dp;
        u8 w0, w1;
    } cases[] = {
        {true, 0x00, 0x19, false, 0x19, 0},
        {true, 0x26, 0x03, false, 0x26, 0},
        {true, 0x01, 0x19, true, 0x01, 0x19},
        {false, 0x06, 0x00, false, 0x06, 0},
        {true, 0x00, 0x00, false, 0x00, 0},
    };
    sch_in_uefi_mode = 1;           /* the test is the completion side */
    struct comp_node *node = sds->comp.nodes[0];
    ASSERT_NE(node, nullptr);
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << (int)k.c0 << "/" << (int)k.c1 << " dp " << k.write_dp);
        struct msc_req *cm = commit({0});
        cm->rflags |= MSC_REQ_SI_FLAG_WAIT_COMMIT | MSC_REQ_SI_FLAG_DCQ_DONE;
        cm->uflags = k.commit_dp ? MSC_RQ_DOUBLE_PLANE : 0;
        struct iounit *cu = own_iou();
        cu->p0_status = k.c0;
        cu->p1_status = k.c1;
        cm->iou = cu;

        struct msc_req *w[2];
        for (auto &r : w) {
            r = own_rq();
            r->op = r->stat_kind = MSC_OP_DW_WRITE;
            r->zone = z;
            r->du = du;
            r->mscb = ms;
            r->zio = own_zio();
            r->uflags = k.write_dp ? MSC_RQ_DOUBLE_PLANE : 0;
            stq_push(&md->dwc_wait[0], msc_req_hold_node(r));
        }
        // The counters run on from case to case, so the check below uses the difference.
        u64 before[16];
        for (u32 s = 0; s < 16; s++)
            before[s] = md->kind_status[MSC_OP_DW_WRITE][s].load();

        // Set again for this pass, since the completion in the previous case left 0xFFFF here.
        md->saved_wow_tag = 0x28;
        do_sch_updates_on_comp_for_dwcommit(cm);
        EXPECT_EQ(md->dwc_wait[0].head, nullptr);
        EXPECT_EQ(md->dw_info[0].st, (u32)MSCB_DW_IDLE);
        EXPECT_EQ(md->saved_wow_tag, 0xFFFF);
        for (struct msc_req *r : w) {
            EXPECT_EQ(r->nplanes, k.write_dp ? 2 : 1);
            EXPECT_EQ(r->plane_bytes[0], k.w0);
            if (k.write_dp) {
                EXPECT_EQ(r->plane_bytes[1], k.w1);
            }
        }
        // Expected rise per status code, the code being the low four bits of a plane byte. Two
        // writes end alike, hence the 2: bytes 0x01 and 0x19 raise codes 1 and 9 by 2 each. Code 0
        // is neither expected nor checked.
        u64 want[16] = {};
        for (u8 b : {k.w0, k.write_dp ? k.w1 : (u8)0})
            if (b & 0xF)
                want[b & 0xF] += 2;
        for (u32 s = 1; s < 16; s++)
            EXPECT_EQ(md->kind_status[MSC_OP_DW_WRITE][s].load() - before[s], want[s]) << "code " << s;
        /* both went on to completion processing, in order */
        std::vector<struct msc_req *> got;
        // The queue links requests through their comp_next member, so that member's offset is
        // subtracted from the popped node to get back to the request.
        while (struct mpscq_node *n = mpscq_pop(&node->queues[0].q))
            got.push_back(reinterpret_cast<struct msc_req *>(reinterpret_cast<char *>(n) -
                                                            offsetof(struct msc_req, comp_next)));
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], w[0]);
        EXPECT_EQ(got[1], w[1]);
        // The test emptied the queue in the worker's place, so the node's pending marks are wiped
        // by hand before the next case.
        memset(node->pending, 0, sizeof(node->pending));
    }
}

/* A commit that went to an alternate location: a column without a plane
 * has nothing to read back and gives its SRAM up; one with a plane waits
 * for its recovery read. Both columns need an Alt-Set next. */
TEST_F(DwcTest, EwtAlternateCommitFreesOrRecoversByColumnType)
{
    const u16 saved_type = du->plane_type;
    for (u32 type : {0u, 1u}) {
        SCOPED_TRACE(type);
        struct ndm_dev::wr_sram_blk *b = slot_of(0);
        // Block states as these tests see them: 1 is in use by the write, 2 is left to a reader, 0
        // is free.
        b->state = 1;
        md->ws_slot[0] = 0;
        md->ws_nslots[0] = 1;
        // The low two bits hold column 0's type; the other bits stay as they were.
        du->plane_type = (u16)((du->plane_type & ~3u) | type);
        md->rdb_dw_info[0].dw_col_flags = 0;
        md->rdb_pending = 0;
        md->rdb_submitted = 1;          /* a set in flight: the new column only waits */
        md->dw_info[0].st = MSCB_DW_COMMITTING;
        md->saved_wow_tag = 0x28;

        struct msc_req *cm = commit({0});
        cm->cflags = MSC_REQ_CF_ALT_USED;
        do_sch_updates_on_comp_for_dwcommit(cm);
        EXPECT_EQ(md->dw_info[0].st, (u32)MSCB_DW_NOT_READY);
        EXPECT_EQ(md->saved_wow_tag, 0xFFFF);
        // Without a plane the block is free at once. With one it stays in use, and the column is
        // marked pending and gets flag 0x2 until the recovery read is done.
        EXPECT_EQ(b->state, type ? 1u : 0u);
        EXPECT_EQ(md->rdb_pending, type ? 1u : 0u);
        EXPECT_EQ(md->rdb_dw_info[0].dw_col_flags & 0x2, type ? 0x2u : 0u);
    }
    // No set was really in flight, so the mark that held the recovery read back is removed again.
    md->rdb_submitted = 0;
    md->rdb_pending = 0;
    du->plane_type = saved_type;
}

/* A clean commit hands the blocks a read still uses to that read, whose
 * completion frees them; without a reader they are free at once. */
TEST_F(DwcTest, CleanCommitHandsSramToItsLastReader)
{
    for (u32 readers : {1u, 0u}) {
        SCOPED_TRACE(readers);
        // Blocks 2 and 3 of column 1, the pair that ws_slot 2 and ws_nslots 2 describe below.
        struct ndm_dev::wr_sram_blk *b[2] = {slot_of(1, 2), slot_of(1, 3)};
        b[0]->state = b[1]->state = 1;
        struct rdb_dw_info *ws = &md->rdb_dw_info[1];
        md->ws_slot[1] = 2;
        md->ws_nslots[1] = 2;
        ws->dw_open_blk = 5;
        ws->sram_ref[0] = readers;
        md->saved_wow_tag = 0x28;

        do_sch_updates_on_comp_for_dwcommit(commit({1}));
        EXPECT_EQ(b[0]->state, readers ? 2u : 0u);
        EXPECT_EQ(b[1]->state, readers ? 2u : 0u);
        EXPECT_EQ(ws->dw_open_blk, ~0u);
        EXPECT_EQ(md->dw_info[1].st, (u32)MSCB_DW_IDLE);
        EXPECT_EQ(md->saved_wow_tag, 0xFFFF);
        if (!readers)
            continue;

        struct msc_req *rd = own_rq();
        rd->op = MSC_OP_READ;
        rd->zone = z;
        rd->du = du;
        rd->mscb = ms;
        rd->cols[0] = 1;
        rd->ncols = 1;
        // Bit 1 stands for column 1. sram_slot and sram_nslots are indexed by the same column and
        // name blocks 2 and 3 again.
        rd->sram_mask = 1u << 1;
        rd->sram_slot[1] = md->ws_slot[1];  /* as the read issue copies them */
        rd->sram_nslots[1] = 2;
        // The reference count goes from 1 to 0 here, and with it the blocks go from state 2 to 0.
        do_sch_updates_on_comp_for_rd_slow(rd);
        EXPECT_EQ(ws->sram_ref[0], 0u);
        EXPECT_EQ(b[0]->state, 0u);
        EXPECT_EQ(b[1]->state, 0u);
    }
}

/* A clear warns once per column caught inside a delayed write, and clears it. */
TEST_F(DwcTest, ClearWarnsOnlyForColumnsInsideADelayedWrite)
{
    for (u32 stuck : {0u, 1u}) {
        SCOPED_TRACE(stuck);
        plat_dmesg_clear();
        // States 0 and 1 alternate over DUs and columns. Neither is inside a delayed write, so
        // they must be cleared without a warning.
        for (u32 d = 0; d < z->num_dus; d++)
            for (u32 c = 0; c < z->ncols; c++)
                z->dus[d].sch->dw_info[c].st = (c + d) & 1;
        if (stuck)
            md->dw_info[1].st = MSCB_DW_OPEN;
        sch_clear_dw_state(z);
        EXPECT_EQ(count_lines("Invalid Clear Alternate request("), stuck);
        EXPECT_EQ(count_lines("WARNING: at "), stuck);
        EXPECT_EQ(count_lines("inside vmklinux"), stuck);
        if (stuck) {
            char want[96];
            snprintf(want, sizeof(want), "Invalid Clear Alternate request(zone=%s DU=%d Column=1 DW_state=3)",
                     z->name, (int)du->du_no);
            EXPECT_TRUE(plat_dmesg_has(want));
        }
        for (u32 d = 0; d < z->num_dus; d++)
            for (u32 c = 0; c < z->ncols; c++)
                EXPECT_EQ(z->dus[d].sch->dw_info[c].st, 0u);
        EXPECT_EQ(dev->frozen, 0u);
    }
}

/* ---- alternate-location scan results ---- */

constexpr u32 N = ~0u;

// Gives the scan decoder one buffer per alternate location and reads the result for each lane from
// ms->alt_scan. Lane l is record l % 2 of column l / 2, so four columns make eight lanes.
class AltScanTest : public NdmIssueTest {
protected:
    void ready() override
    {
        ASSERT_EQ(z->ncols, 4u);
        saved_caps = dev->hw_cap_mask;
        saved_missing = ms->missing_lmask;
        /* The DU's blocks start above 0, so that a row can lie outside them. */
        saved_base = du->blk_base;
        du->blk_base = 0x100;
        bufs[0].assign(z->ncols * ALT_SCAN_BYTES_PER_COL, 0xff);
        bufs[1] = bufs[0];
        io.iou = units;
        io.cnt = 2;
        plat_dmesg_clear();
    }
    void TearDown() override
    {
        dev->hw_cap_mask = saved_caps;
        ms->missing_lmask = saved_missing;
        du->blk_base = saved_base;
        NdmIssueTest::TearDown();
    }

    s64 at(u32 d, u32 k) { return (s64)(d * z->du_size + k * z->wr_blk_sz); }
    u32 row(s64 off)
    {
        struct ndm_pbn pa = {};
        EXPECT_EQ(lbn2pbn(z, off, &pa), 0);
        return pa.blk;
    }
    // Lays out one location's scan buffer: rows[l] goes to lane l, so lane 5 lands in record 1 of
    // column 2. An N, or a lane past the end of the list, keeps the 0xff fill, which also removes
    // the rows of the previous case.
    void put(u32 loc, const std::vector<u32> &rows)
    {
        u8 *b = bufs[loc].data();
        memset(b, 0xff, bufs[loc].size());
        for (u32 l = 0; l < rows.size(); l++) {
            if (rows[l] == N)
                continue;
            u32 copies[3] = {rows[l], rows[l], rows[l]};
            memcpy(b + (l / 2) * ALT_SCAN_BYTES_PER_COL + (l % 2) * ALT_SCAN_REC_BYTES, copies, sizeof(copies));
        }
    }

    u64 saved_caps = 0;
    u32 saved_missing = 0;
    u32 saved_base = 0;
    std::vector<u8> bufs[2];
    struct iounit units[2] = {};
    struct nio io = {};
};

TEST_F(AltScanTest, SlotStatesFollowLocationsCapabilitiesAndTheDusBlocks)
{
    /* a row below the DU's first block */
    const u32 r1 = row(at(0, 5)), r2 = row(at(0, 7)), far = row(at(0, 0)) - 3;
    const u64 both = HW_CAP_ALT1 | HW_CAP_ALT2;
    // In state, 1 and 2 name the location where the block was found, 0 is nothing found or
    // skipped, 3 a missing lane and 4 an erased one. In the first row skip 0x03 leaves lanes 0 and
    // 1 at 0, although missing 0x11 names lane 0 too; lane 2 is found at the first location and
    // lane 4 becomes 3.
    struct Case {
        const char *what;
        u64 caps;
        u32 skip;
        u32 missing;
        std::vector<u32> alt1, alt2;
        u64 det1, det2;             /* per-lane detailed status of each unit */
        std::vector<u32> state;
        std::vector<u32> orig;
        bool logged;
    } cases[] = {
        {"a skipped column is not marked and not looked up", both, 0x03, 0x11, {r1, r1, r1}, {}, 0, 0,
         {0, 0, 1, 0, 3, 0, 0, 0}, {N, N, r1, N, N, N, N, N}, false},
        {"the second location wins", both, 0, 0, {r1, r1}, {r2}, 0, 0, {2, 1, 0, 0, 0, 0, 0, 0},
         {r2, r1, N, N, N, N, N, N}, false},
        {"erased second location, found at the first", both | HW_CAP_ALT_SCAN_STATUS, 0, 0, {r1}, {r2, r2}, 0,
         0x0303, {1, 4, 4, 4, 4, 4, 4, 4}, {r1, N, N, N, N, N, N, N}, false},
        {"erased first location is nothing found", both | HW_CAP_ALT_SCAN_STATUS, 0, 0, {r1}, {}, 0x03, 0,
         {0, 4, 4, 4, 4, 4, 4, 4}, {N, N, N, N, N, N, N, N}, false},
        {"no location at all", 0, 0, 0, {r1}, {r2}, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}, {N, N, N, N, N, N, N, N},
         false},
        {"a block of another DU is nothing found", both, 0, 0, {}, {far}, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0},
         {N, N, N, N, N, N, N, N}, true},
        {"... and the first location is still searched", both, 0, 0, {r1}, {far}, 0, 0, {1, 0, 0, 0, 0, 0, 0, 0},
         {r1, N, N, N, N, N, N, N}, true},
        {"... also with the erased-status rule", HW_CAP_ALT1 | HW_CAP_ALT_SCAN_STATUS, 0, 0, {far}, {}, 0, 0,
         {0, 4, 4, 4, 4, 4, 4, 4}, {N, N, N, N, N, N, N, N}, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        plat_dmesg_clear();
        // The fixture's other capabilities stay, but the location, erased-status and double-plane
        // bits are cleared first, so a case runs with just those it names.
        dev->hw_cap_mask = (saved_caps & ~(u64)(both | HW_CAP_ALT_SCAN_STATUS | HW_CAP_DOUBLE_PLANE)) | k.caps;
        ms->missing_lmask = k.missing;
        // Lanes start as unscanned with no block, so a lane that the decoder leaves out cannot
        // pass on the previous case's result.
        for (auto &s : ms->alt_scan)
            s = {N, ALT_ST_UNSCANNED};
        const bool has1 = k.caps & HW_CAP_ALT1;
        put(0, k.alt1);
        put(1, k.alt2);
        units[0].p0_det_status = k.det1;
        units[has1 ? 1 : 0].p0_det_status = k.det2;
        if (!has1)
            units[0].p0_det_status = k.det2;
        ASSERT_EQ(sch_process_alt_scan_info(z, at(0, 1), at(0, 2), k.skip, bufs[0].data(), bufs[1].data(), &io),
                  0);
        for (u32 l = 0; l < 8; l++) {
            EXPECT_EQ(ms->alt_scan[l].alt_state, k.state[l]) << "lane " << l;
            EXPECT_EQ(ms->alt_scan[l].orig_pbn, k.orig[l]) << "lane " << l;
        }
        // The log line must appear in just the cases that put far into a buffer; the call returns
        // 0 there too.
        EXPECT_EQ(plat_dmesg_has("outside DU"), k.logged);
    }

    /* what the scan found goes back to a zone offset from the DU's first block */
    for (u32 d : {0u, 1u}) {
        struct ndm_pbn pa = {};
        ASSERT_EQ(lbn2pbn(z, at(d, 3), &pa), 0);
        u64 lbn = 0;
        ASSERT_EQ(pbn2lbn(z, &pa, &lbn), 0);
        EXPECT_EQ(lbn, (u64)at(d, 3));
    }
}

} // namespace
