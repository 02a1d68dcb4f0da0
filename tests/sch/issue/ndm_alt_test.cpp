/* Alternate write locations on a zone of a model card: the checks on the
 * FTL's locations and skip masks, the Set- and Scan-Alternate requests as
 * the scheduler entry receives them (a recorder stands in for it and
 * answers chosen statuses and scan buffers), the scan's offsets, status
 * byte and pending bad marks, and the clear of a zone's delayed-write
 * state. */
#include "ndm_fixture.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kplat/host.h"
#include "kplat/lock.h"
#include "sch/svc/b2mu_main.h"
#include "ndm/lbn2pbn.h"
#include "ndm/ndm_alt.h"
#include "ndm/ndm_bb.h"
#include "ndm/sch_dev_state.h"
#include "ndm/submit.h"
#include "sch/card/zone_state.h"

namespace {

/* What one submission handed to the scheduler entry. */
struct rec_call {
    u32 op;
    s32 cnt;
    u32 flags;
    s32 wlc_type;
    // Units are copied by value, so expectations can read them after the submission has returned.
    std::vector<iounit> ious;
    // A unit without a descriptor is recorded as -1, which no real length can be confused with.
    std::vector<s32> iodesc_len;
    std::vector<u32> msc_ops;
    std::vector<u16> msc_uflags;
};

// With no answer set, every submission succeeds with status 0 and leaves the buffers as they were.
struct alt_recorder {
    std::vector<rec_call> calls;
    /* Plays the card: may fill statuses and buffers; returns the status. */
    std::function<int(struct zio *)> answer;
};
alt_recorder rec;

// Completes the request before returning: it records, asks the answer for a status, stores that
// status, marks the zio unused and calls end_io. Callers that wait for completion therefore find
// it already done.
void rec_submit_zio(struct zio *z, u32 first, u32 nreqs, u16, u8, u8, u8)
{
    struct nio *io = &z->nio;
    rec_call c{io->op, io->cnt, io->flags, io->wlc_type, {}, {}, {}, {}};
    for (s32 i = 0; i < io->cnt; i++) {
        c.ious.push_back(io->iou[i]);
        c.iodesc_len.push_back(io->iou[i].iodesc ? io->iou[i].iodesc->len : -1);
    }
    for (u32 k = 0; k < nreqs; k++) {
        c.msc_ops.push_back(zio_msc_req(z, first + k)->op);
        c.msc_uflags.push_back(zio_msc_req(z, first + k)->uflags);
    }
    // Stored before the answer runs, so the record shows the request as submitted, without
    // statuses or bits the answer adds.
    rec.calls.push_back(c);
    int st = rec.answer ? rec.answer(z) : 0;
    // Status and in_use are settled before the callback, and the zio is not touched after it.
    z->sync_status = st;
    z->in_use = 0;
    if (io->end_io)
        io->end_io(io, st);
}

// Accepts no aggregated run, so requests are left to the ordinary submission, where they are
// recorded.
void rec_aggr(struct zio *, u32, u32, u32, u8, u8, u32, u32 *accepted) { *accepted = 0; }
int rec_wlc(struct nio *) { return 0; }

/* A scan buffer as the card writes it: per lane three copies of the row it
 * found, or an unwritten record. */
void put_rows(struct iounit *u, u32 ncols, const std::vector<u32> &rows)
{
    u8 *b = static_cast<u8 *>(u->dmadesc->cpuaddr);
    // All ones marks every record as unwritten, so an empty row list describes a scan that found
    // nothing.
    memset(b, 0xff, (size_t)ncols * ALT_SCAN_BYTES_PER_COL);
    // Two lanes share a column: lane 5 goes to column 2, second record. Lanes beyond the vector
    // stay unwritten.
    for (u32 l = 0; l < rows.size() && l < 2 * ncols; l++) {
        if (rows[l] == ~0u)
            continue;
        u32 copies[3] = {rows[l], rows[l], rows[l]};
        memcpy(b + (l / 2) * ALT_SCAN_BYTES_PER_COL + (l % 2) * ALT_SCAN_REC_BYTES, copies, sizeof(copies));
    }
}

class NdmAltTest : public NdmTest {
protected:
    struct ndm_zone *z = nullptr;
    u64 wb = 0;                     /* write block */
    // Keeps the scheduler entry as it stood after bring-up, for TearDown() to put back.
    sch_entry_ops saved_entry{};

    void SetUp() override
    {
        NdmTest::SetUp();
        ASSERT_EQ(plug(), 0);
        ASSERT_EQ(up(), 0);
        ASSERT_GE(zone_count(), 1u);
        z = zone(0);
        ASSERT_NE(z, nullptr);
        // Four columns mean eight lanes, which the 8-bit skip masks and the eight-entry row lists
        // below rely on.
        ASSERT_EQ(z->ncols, 4u) << "the skip-mask cases need four columns";
        ASSERT_GE(z->num_dus, 2u);
        wb = z->wr_blk_sz;
        ASSERT_GE(z->du_size / wb, 4u);
        /* The card's bring-up makes these after the stages the harness runs. */
        for (auto &q : dev->sync_waitq)
            init_waitqueue_head(&q);
        z->cap_mask |= ZONE_CAP_EWT;
        // Both alternates are offered, while double plane and per-unit scan statuses start off;
        // the tests that need those switch them on themselves.
        dev->hw_cap_mask = (dev->hw_cap_mask & ~(u64)(HW_CAP_DOUBLE_PLANE | HW_CAP_ALT_SCAN_STATUS)) | HW_CAP_ALT1 |
                           HW_CAP_ALT2;
        rec = alt_recorder();
        saved_entry = sch_entry;
        sch_entry = {rec_submit_zio, rec_aggr, rec_wlc, nullptr, nullptr, nullptr};
        // Bring-up may have logged lines of its own; the message checks should see only what the
        // test causes.
        plat_dmesg_clear();
    }
    void TearDown() override
    {
        // The original entry is put back before the base class takes the card down, so teardown
        // does not run through the recorder.
        sch_entry = saved_entry;
        // Answers may capture locals of a finished test by reference, so they are dropped here.
        rec = alt_recorder();
        NdmTest::TearDown();
    }

    /* Write block k of DU d. */
    s64 at(u32 d, u64 k) { return (s64)(d * z->du_size + k * wb); }
    // A failed translation is reported but still returns a zeroed address, as the caller needs a
    // value.
    ndm_pbn pbn(s64 off)
    {
        ndm_pbn pa{};
        EXPECT_EQ(lbn2pbn(z, off, &pa), 0);
        return pa;
    }
    mscb_sch_state *mscb_of(s64 off) { return z->dus[pbn(off).du].mscb; }

    int scan(s64 a1, s64 a2, u32 skip, std::vector<u64> *offs = nullptr, u32 *cnt = nullptr, u8 *st = nullptr)
    {
        u64 o[ALT_SCAN_MAX_OFFSETS];
        // 7 and 0x55 are marker values: a scan that claims success without writing its results
        // does not pass as 0 found, status 0.
        u32 c = 7;
        u8 s = 0x55;
        int rc = ndm_scan_alternate_write_locations(z, a1, a2, skip, o, &c, &s);
        if (offs)
            offs->assign(o, o + ALT_SCAN_MAX_OFFSETS);
        if (cnt)
            *cnt = c;
        if (st)
            *st = s;
        return rc;
    }
    /* The card's answer to a scan: per lane the rows found at each
     * alternate; reads of original locations succeed. */
    void answer_scan(std::vector<u32> rows1, std::vector<u32> rows2)
    {
        // Copied into a local so that the answer holds the number itself; the row lists are
        // captured by value as well and outlive this call.
        u32 ncols = z->ncols;
        rec.answer = [=](struct zio *zz) {
            struct nio *io = &zz->nio;
            if (io->op != NIO_OP_ALT_SCAN)
                return 0;
            // The unit's own flag picks the row list, not its position, so a swapped pair would
            // still get the rows meant for each alternate.
            for (s32 i = 0; i < io->cnt; i++)
                put_rows(&io->iou[i], ncols, (io->iou[i].flags & IOU_FLAG_ALT2) ? rows2 : rows1);
            return 0;
        };
    }
    // Asks whether a lane has a pending bad mark at row blk. The offset only supplies the DU and
    // the rest of the address; the lane list then gives slice, channel and subchannel.
    bool tobe_bad(u32 lane, s64 off_of_du, u32 blk)
    {
        ndm_pbn pa = pbn(off_of_du);
        eb_col_list l{};
        ndm_build_lane_list(&z->dus[pa.du], 0xffff, &l);
        pa.blk = blk;
        const eb_col_ent &e = l.ent[lane];
        return b2mu_is_tobe_bad_unlocked(dev->b2mu, e.slice, e.channel, e.subchannel, &pa, z->eb_shift);
    }
};

/* The checks run in order on both calls and change nothing; the translation
 * is narrowed where a real zone cannot fail it. */
TEST_F(NdmAltTest, ValidationsInOrderRefuseOnSetAndScan)
{
    // With a single DU in the translation, offsets in DU 1 are still inside the zone but cannot be
    // converted, which reaches the conversion errors behind the range check.
    lbn2pbn_ctx few_dus = *z->l2p;
    few_dus.num_dus = 1;
    lbn2pbn_ctx folded = *z->l2p;
    folded.blk_mask = (u32)(wb / z->rd_blk_sz) - 1;    /* every write block of a DU on one row */
    const s64 size = (s64)z->size;
    struct vcase {
        const char *name;
        s64 a1, a2;
        lbn2pbn_ctx *l2p;
        int rc;
        // msg must appear and not_msg must not. For a pair with two faults this proves the order,
        // since the later check would have logged its own line.
        const char *msg;
        const char *not_msg = nullptr;
    } cases[] = {
        {"equal", at(0, 1), at(0, 1), nullptr, -EINVAL,
         "Invalid Alternate locations specified.  Alternate location1: "},
        {"negative", -(s64)wb, at(0, 1), nullptr, -EINVAL, "Invalid Alternate locations specified."},
        {"at zone size", at(0, 1), size, nullptr, -EINVAL, "Invalid Alternate locations specified."},
        {"misaligned", at(0, 1), at(0, 2) + 512, nullptr, -EINVAL,
         "is not aligned write block size of "},
        {"alt1 unconvertible", at(1, 1), at(1, 2), &few_dus, -EINVAL,
         "Physical Block Number for alternate1 offset"},
        {"alt2 unconvertible", at(0, 1), at(1, 2), &few_dus, -EINVAL,
         "Physical Block Number for alternate2 offset"},
        {"different DUs", at(0, 1), at(1, 1), nullptr, -EINVAL, "do not belong to the same Device unit."},
        {"same row", at(0, 1), at(0, 2), &folded, -EINVAL, "fall in same block."},
        /* Two faults at once: the earlier check speaks. */
        {"beyond and misaligned", at(0, 1), size + 512, nullptr, -EINVAL, "Invalid Alternate locations specified.",
         "is not aligned"},
        {"misaligned and unconvertible", at(1, 1) + 512, at(1, 2), &few_dus, -EINVAL, "is not aligned",
         "Physical Block Number"},
        {"other DU on the same row", at(0, 1), at(1, 1), &folded, -EINVAL, "do not belong to the same Device unit.",
         "fall in same block."},
    };
    // The translation is swapped only for the duration of one call; the narrowed copies are locals
    // and must not stay behind in the zone.
    lbn2pbn_ctx *real = z->l2p;
    mscb_sch_state *m = mscb_of(0);
    const ndm_pbn before1 = m->alt1, before2 = m->alt2;
    for (int call = 0; call < 2; call++)
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(call ? "scan " : "set ") + c.name);
            // Set and scan share these messages, so a line left from the previous case would
            // satisfy the next one.
            plat_dmesg_clear();
            if (c.l2p)
                z->l2p = c.l2p;
            // 0x03 skips one whole column and is a valid mask, so a refusal here comes from the
            // locations.
            int rc = call ? scan(c.a1, c.a2, 0x03) : ndm_set_alternate_write_locations(z, c.a1, c.a2, 0x03);
            z->l2p = real;
            EXPECT_EQ(rc, c.rc);
            EXPECT_TRUE(plat_dmesg_has(c.msg));
            if (c.not_msg) {
                EXPECT_FALSE(plat_dmesg_has(c.not_msg));
            }
        }
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(memcmp(&m->alt1, &before1, sizeof(ndm_pbn)), 0);
    EXPECT_EQ(memcmp(&m->alt2, &before2, sizeof(ndm_pbn)), 0);
    /* Both semaphores were left free. */
    EXPECT_EQ(down_trylock(&m->set_sem), 0);
    ::up(&m->set_sem);
    EXPECT_EQ(down_trylock(&m->scan_sem), 0);
    ::up(&m->scan_sem);

    /* A card without the second alternate only range-checks it. */
    dev->hw_cap_mask &= ~(u64)HW_CAP_ALT2;
    // The two offsets lie in different DUs, which was refused above; without the second alternate
    // the pair is accepted.
    ASSERT_EQ(ndm_set_alternate_write_locations(z, at(0, 1), at(1, 1), 0), 0);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].cnt, 1);
    EXPECT_EQ(rec.calls[0].ious[0].flags, (u32)IOU_FLAG_ALT1);
    // All ones stands for no second alternate, even though an offset was passed.
    EXPECT_EQ(m->alt2.blk, ~0u);
    // The range check on the second offset remains, so the zone size itself is still refused.
    EXPECT_EQ(ndm_set_alternate_write_locations(z, at(0, 1), size, 0), -EINVAL);
}

TEST_F(NdmAltTest, SetBuildsOneUnitPerAlternateAndRecordsThemOnSuccess)
{
    const s64 a1 = at(1, 1), a2 = at(1, 3);
    mscb_sch_state *m = mscb_of(a1);
    for (u32 skip : {0u, 0x03u}) {
        SCOPED_TRACE(skip);
        rec.calls.clear();
        ASSERT_EQ(ndm_set_alternate_write_locations(z, a1, a2, skip), 0);
        ASSERT_EQ(rec.calls.size(), 1u);
        const rec_call &c = rec.calls[0];
        EXPECT_EQ(c.op, (u32)NIO_OP_ALT_SET);
        ASSERT_EQ(c.cnt, 2);
        // The skip flag goes with a nonzero mask only; with mask 0 the units must carry just their
        // alternate flag.
        const u32 sk = skip ? IOU_FLAG_SKIP_SLICE : 0;
        EXPECT_EQ(c.ious[0].offset, (u64)a1);
        EXPECT_EQ(c.ious[1].offset, (u64)a2);
        EXPECT_EQ(c.ious[0].flags, IOU_FLAG_ALT1 | sk);
        EXPECT_EQ(c.ious[1].flags, IOU_FLAG_ALT2 | sk);
        for (const auto &u : c.ious) {
            EXPECT_EQ((u64)u.len, wb);
            EXPECT_EQ(u.skip_slice_mask[0], skip ? skip : 0u);
            EXPECT_EQ(u.skip_slice_mask[1], 0u);
        }
        // One request per unit, both with the same operation; the unit flags tell the alternates
        // apart.
        ASSERT_EQ(c.msc_ops.size(), 2u);
        EXPECT_EQ(c.msc_ops[0], (u32)MSC_OP_ALT_SET);
        EXPECT_EQ(c.msc_ops[1], (u32)MSC_OP_ALT_SET);
        const ndm_pbn p1 = pbn(a1), p2 = pbn(a2);
        EXPECT_EQ(memcmp(&m->alt1, &p1, sizeof(p1)), 0);
        EXPECT_EQ(memcmp(&m->alt2, &p2, sizeof(p2)), 0);
    }

    /* A refused submission leaves the recorded alternates and frees the set. */
    const ndm_pbn kept1 = m->alt1;
    // The recorder now plays a card that refuses the request.
    rec.answer = [](struct zio *) { return -EIO; };
    EXPECT_EQ(ndm_set_alternate_write_locations(z, at(1, 5), at(1, 6), 0), -EIO);
    EXPECT_EQ(memcmp(&m->alt1, &kept1, sizeof(kept1)), 0);
    rec.answer = nullptr;
    // Succeeds only if the failed attempt released the set semaphore; otherwise this would return
    // -EBUSY.
    EXPECT_EQ(ndm_set_alternate_write_locations(z, at(1, 5), at(1, 6), 0), 0);
    EXPECT_EQ(m->alt1.blk, pbn(at(1, 5)).blk);
}

TEST_F(NdmAltTest, SkipMasksMustSkipWholeColumnsAndLeaveALane)
{
    struct {
        u32 mask;
        // Two neighbouring bits make a column. 0x03 and 0xc0 skip one column, and 0x3f skips three
        // and leaves lanes 6 and 7. 0x01 is half a column, 0x06 takes halves of two columns, and
        // 0xff leaves no lane at all.
        bool ok;
    } cases[] = {{0x03, true}, {0xc0, true}, {0x3f, true}, {0x01, false}, {0x06, false}, {0xff, false}};
    // An empty scan finds no originals, so valid masks end with 0 and no reads follow.
    answer_scan({}, {});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mask);
        plat_dmesg_clear();
        char set_msg[64], scan_msg[96];
        snprintf(set_msg, sizeof(set_msg), "Set-Alt failed due to invalid skip mask 0x%x.", c.mask);
        snprintf(scan_msg, sizeof(scan_msg), "Scan-Alternate request failed with -22 because of invalid skip_mask 0x%x.",
                 c.mask);
        EXPECT_EQ(ndm_set_alternate_write_locations(z, at(0, 1), at(0, 2), c.mask), c.ok ? 0 : -EINVAL);
        EXPECT_EQ(scan(at(0, 1), at(0, 2), c.mask), c.ok ? 0 : -EINVAL);
        // Checked both ways: a refused mask must log its line and an accepted one must not.
        EXPECT_EQ(plat_dmesg_has(set_msg), !c.ok);
        EXPECT_EQ(plat_dmesg_has(scan_msg), !c.ok);
    }
}

TEST_F(NdmAltTest, NoEwtBusyAndFirstPlaneRules)
{
    mscb_sch_state *m = mscb_of(0);
    answer_scan({}, {});

    z->cap_mask &= ~(u64)ZONE_CAP_EWT;
    EXPECT_EQ(ndm_set_alternate_write_locations(z, at(0, 1), at(0, 2), 0), -ENOSYS);
    EXPECT_EQ(scan(at(0, 1), at(0, 2), 0), -ENOSYS);
    EXPECT_TRUE(plat_dmesg_has("Early Write Termination is not supported."));
    z->cap_mask |= ZONE_CAP_EWT;
    EXPECT_EQ(scan(at(0, 1), at(0, 2), 0), 0) << "the refused scan kept its semaphore";

    /* Set and scan each try their own semaphore only. */
    char busy[96];
    // The test holds the set semaphore itself, playing a set in progress: a second set gets -EBUSY
    // (-16) while a scan still passes. The block after it does the reverse.
    ASSERT_EQ(down_trylock(&m->set_sem), 0);
    plat_dmesg_clear();
    EXPECT_EQ(ndm_set_alternate_write_locations(z, at(0, 1), at(0, 2), 0), -EBUSY);
    snprintf(busy, sizeof(busy), "Set-Alternate request failed with -16(zone=%s, DU=0).", z->name);
    EXPECT_TRUE(plat_dmesg_has(busy));
    EXPECT_EQ(scan(at(0, 1), at(0, 2), 0), 0);
    ::up(&m->set_sem);
    ASSERT_EQ(down_trylock(&m->scan_sem), 0);
    EXPECT_EQ(scan(at(0, 1), at(0, 2), 0), -EBUSY);
    EXPECT_EQ(ndm_set_alternate_write_locations(z, at(0, 1), at(0, 2), 0), 0);
    ::up(&m->scan_sem);

    /* Two planes written as one: the erase-block bit of an offset names the
     * second plane. */
    dev->hw_cap_mask |= HW_CAP_DOUBLE_PLANE;
    // The lowest offset with the erase-block bit set. One write block less has the bit clear and
    // is still first plane.
    const s64 second = (s64)(1ull << z->er_blk_shift);
    // Keeps the offset inside DU 0, so the plane rule and not the DU check causes the refusal.
    ASSERT_LT((u64)second + wb, z->du_size);
    EXPECT_EQ(if_double_plane_validate_alts(z, (u64)second), -EINVAL);
    EXPECT_EQ(if_double_plane_validate_alts(z, (u64)second - wb), 0);
    plat_dmesg_clear();
    rec.calls.clear();
    // The second-plane offset is tried in both positions, because each alternate has to pass the
    // rule.
    EXPECT_EQ(ndm_set_alternate_write_locations(z, at(0, 1), second, 0), -EINVAL);
    EXPECT_EQ(ndm_set_alternate_write_locations(z, second, at(0, 1), 0), -EINVAL);
    char plane[80];
    snprintf(plane, sizeof(plane), "IOUnit offset %llu is not in the first plane.", (unsigned long long)second);
    EXPECT_TRUE(plat_dmesg_has(plane));
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(ndm_set_alternate_write_locations(z, at(0, 1), second - (s64)wb, 0), 0);
}

/* Lane 2 found at the first alternate, lane 5 at the second, both pointing
 * at the same original write block: one offset, one read, status 0xdb and
 * the pending marks. */
TEST_F(NdmAltTest, ScanFindsOriginalsReadsThemAndReportsTheWorstLane)
{
    /* The original in another erase block than the alternates. */
    const s64 a1 = at(1, 2), a2 = at(1, 3), orig = at(1, 2) + 2 * (s64)z->er_blk_sz;
    ASSERT_LT((u64)orig, 2 * z->du_size);
    const u32 row = pbn(orig).blk, N = ~0u;
    answer_scan({N, N, row, N, N, N, N, N}, {N, N, N, N, N, row, N, N});
    std::vector<u64> offs;
    u32 cnt = 0;
    u8 st = 0;
    ASSERT_EQ(scan(a1, a2, 0x03, &offs, &cnt, &st), 0);
    // Agrees with the other scans' values: 0x50 is lane 5 shifted left by four, 11 appears where a
    // first-class lane gives 10, and 0x80 is missing when a single lane is found alone.
    EXPECT_EQ(st, 0xdb);
    // Both lanes name the same row, so two findings become one offset; the unused slots read all
    // ones.
    EXPECT_EQ(cnt, 1u);
    EXPECT_EQ(offs[0], (u64)orig);
    for (u32 i = 1; i < ALT_SCAN_MAX_OFFSETS; i++)
        EXPECT_EQ(offs[i], ~0ull);

    ASSERT_EQ(rec.calls.size(), 2u);
    const rec_call &s = rec.calls[0];
    EXPECT_EQ(s.op, (u32)NIO_OP_ALT_SCAN);
    ASSERT_EQ(s.cnt, 2);
    EXPECT_EQ(s.ious[0].offset, (u64)a1);
    EXPECT_EQ(s.ious[1].offset, (u64)a2);
    EXPECT_EQ(s.ious[0].flags, 0x280u | IOU_FLAG_SKIP_SLICE);
    EXPECT_EQ(s.ious[1].flags, 0x480u | IOU_FLAG_SKIP_SLICE);
    for (u32 i = 0; i < 2; i++) {
        EXPECT_EQ((u64)s.ious[i].len, wb);
        EXPECT_EQ(s.ious[i].skip_slice_mask[0], 0x03);
        EXPECT_EQ(s.ious[i].skip_slice_mask[1], 0);
        // The buffer covers all columns, including the one the mask skips, so a lane's record
        // stays at the same place whatever the mask.
        EXPECT_EQ(s.iodesc_len[i], (s32)(z->ncols * ALT_SCAN_BYTES_PER_COL));
        EXPECT_EQ(s.msc_ops[i], (u32)MSC_OP_ALT_SCAN);
    }

    const rec_call &r = rec.calls[1];
    EXPECT_EQ(r.op, (u32)NIO_OP_SUB_BI_READ);
    // The original write block is read back in drbpwb pieces of one read block each, at
    // consecutive offsets.
    ASSERT_EQ((u32)r.cnt, z->drbpwb);
    for (u32 i = 0; i < z->drbpwb; i++) {
        EXPECT_EQ(r.ious[i].offset, (u64)orig + i * z->rd_blk_sz);
        EXPECT_EQ((u64)r.ious[i].len, z->rd_blk_sz);
        EXPECT_EQ(r.ious[i].flags, 8u);
    }
    // Each unit of this read makes two requests.
    EXPECT_EQ(r.msc_ops.size(), 2u * z->drbpwb);
    // The expected cache type and flag follow the card's setting, so the check holds with the
    // cache on or off.
    EXPECT_EQ(r.wlc_type, dev->wl_cache_on ? 8 : -1);
    EXPECT_EQ(r.flags & NIO_FLAG_WLC_FIXUP, dev->wl_cache_on ? (u32)NIO_FLAG_WLC_FIXUP : 0u);

    /* Lane 2 (first class) at its row; lane 5 (second class) there and at
     * the first alternate's own row. */
    EXPECT_TRUE(tobe_bad(2, a1, row));
    EXPECT_TRUE(tobe_bad(5, a1, row));
    EXPECT_TRUE(tobe_bad(5, a1, pbn(a1).blk));
    // The counterparts: a first-class lane is not marked at the alternate's row, and lane 4 stays
    // unmarked although it shares a column with lane 5.
    EXPECT_FALSE(tobe_bad(2, a1, pbn(a1).blk));
    EXPECT_FALSE(tobe_bad(4, a1, row));
}

TEST_F(NdmAltTest, ScanCountsEachOriginalOnceAndNothingFoundIsClean)
{
    const s64 a1 = at(0, 1), a2 = at(0, 2), o1 = at(0, 7), o2 = at(0, 9);
    const u32 r1 = pbn(o1).blk, r2 = pbn(o2).blk, N = ~0u;
    // Lanes 2, 3 and 5 point at the first original and lane 6 at the second: four findings, two
    // originals.
    answer_scan({N, N, r1, r1, N, r1, r2, N}, {});
    std::vector<u64> offs;
    u32 cnt = 0;
    u8 st = 0;
    ASSERT_EQ(scan(a1, a2, 0, &offs, &cnt, &st), 0);
    EXPECT_EQ(cnt, 2u);
    // Offsets come in the order in which the lanes first name them.
    EXPECT_EQ(offs[0], (u64)o1);
    EXPECT_EQ(offs[1], (u64)o2);
    EXPECT_EQ(offs[2], ~0ull);
    // Lane 2 is the first of four equal lanes: 0x80 for more than one finding, 2 << 4 = 0x20, and
    // 10 for the first class.
    EXPECT_EQ(st, 0x80 | 0x20 | 10) << "worst is the first lane of the highest state";
    EXPECT_EQ(rec.calls.size(), 3u) << "one read per distinct original";

    rec.calls.clear();
    answer_scan({}, {});
    ASSERT_EQ(scan(a1, a2, 0, &offs, &cnt, &st), 0);
    // The variables still hold the previous results, so the zeros show that an empty scan writes
    // them too.
    EXPECT_EQ(cnt, 0u);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(offs[0], ~0ull);
    EXPECT_EQ(rec.calls.size(), 1u);
}

/* With per-unit statuses an erased second alternate clears the error, and
 * its lanes are looked up at the first. */
TEST_F(NdmAltTest, ScanStatusCapabilityKeepsErasedAlternatesOut)
{
    dev->hw_cap_mask |= HW_CAP_ALT_SCAN_STATUS;
    const s64 a1 = at(0, 1), a2 = at(0, 2), o = at(0, 5);
    const u32 row = pbn(o).blk, N = ~0u;
    u32 ncols = z->ncols;
    rec.answer = [=](struct zio *zz) {
        struct nio *io = &zz->nio;
        if (io->op != NIO_OP_ALT_SCAN)
            return 0;
        // Both buffers name the same row for lane 0; only the statuses tell that the second
        // alternate is erased.
        put_rows(&io->iou[0], ncols, {row, N, N, N, N, N, N, N});
        put_rows(&io->iou[1], ncols, {row, N, N, N, N, N, N, N});
        /* Erased everywhere but lane 0 at the first alternate. */
        io->iou[1].p0_status = 3;
        // One byte per lane, lane 0 lowest. The first alternate's value ends in 00, which leaves
        // lane 0 as its only lane that is not erased.
        io->iou[1].p0_det_status = 0x0303030303030303ull;
        io->iou[0].p0_det_status = 0x0303030303030300ull;
        // The request as a whole fails, yet the scan must return 0 because the per-unit statuses
        // explain the error.
        return -EIO;
    };
    u32 cnt = 0;
    u8 st = 0;
    std::vector<u64> offs;
    ASSERT_EQ(scan(a1, a2, 0, &offs, &cnt, &st), 0);
    EXPECT_EQ(cnt, 1u);
    EXPECT_EQ(offs[0], (u64)o);
    // Lane 0 counts as found at the first alternate only, despite the matching row in the second
    // buffer.
    EXPECT_EQ(mscb_of(a1)->alt_scan[0].alt_state, (u32)ALT_ST_ALT1);
    EXPECT_EQ(st, 10) << "lane 0, first class, alone";
}

TEST_F(NdmAltTest, FailedOriginalReadEndsTheScanWithItsError)
{
    const s64 a1 = at(0, 1), a2 = at(0, 2), o = at(0, 5);
    const u32 row = pbn(o).blk, N = ~0u;
    u32 ncols = z->ncols;
    // Captured by reference, so setting it later changes the answer that is already installed.
    bool flag = false;
    rec.answer = [&, ncols](struct zio *zz) {
        struct nio *io = &zz->nio;
        // The scan itself succeeds and names one original, so the error can only come from reading
        // that original.
        if (io->op == NIO_OP_ALT_SCAN) {
            for (s32 i = 0; i < io->cnt; i++)
                put_rows(&io->iou[i], ncols, {N, N, N, N, row, N, N, N});
            return 0;
        }
        // The bit is set on the request before the same -EIO is returned; it alone separates the
        // two outcomes.
        if (flag)
            io->status |= NIO_STATUS_NEED_ESTATUS_SCAN;
        return -EIO;
    };
    EXPECT_EQ(scan(a1, a2, 0), -EIO);
    EXPECT_TRUE(plat_dmesg_has("sub-bi-rd-fail(off="));
    /* An error the card flagged for a status scan is no read failure. */
    flag = true;
    u32 cnt = 0;
    EXPECT_EQ(scan(a1, a2, 0, nullptr, &cnt), 0) << "the failed scan released its semaphore";
    // The original is still reported although its read came back with an error.
    EXPECT_EQ(cnt, 1u);
}

TEST_F(NdmAltTest, SecondConcurrentScanOfTheSameMscbIsRefused)
{
    // inside tells that the first scan has reached the card, and release lets it go on. Between
    // the two, that scan is certain to be running.
    std::atomic<int> inside{0}, release{0};
    u32 ncols = z->ncols;
    rec.answer = [&, ncols](struct zio *zz) {
        for (s32 i = 0; i < zz->nio.cnt; i++)
            put_rows(&zz->nio.iou[i], ncols, {});
        inside = 1;
        while (!release)
            std::this_thread::yield();
        return 0;
    };
    // Written by the thread and read only after join(); 1 is not a result the scan is expected to
    // give.
    int first_rc = 1;
    std::thread t([&] { first_rc = scan(at(0, 1), at(0, 2), 0); });
    while (!inside)
        std::this_thread::yield();
    plat_dmesg_clear();
    // Other offsets but the same DU, so it is the DU's state that is busy and not the pair of
    // locations.
    EXPECT_EQ(scan(at(0, 3), at(0, 4), 0), -EBUSY);
    char busy[96];
    snprintf(busy, sizeof(busy), "Scan-Alternate request failed with -16(zone=%s, DU=0).", z->name);
    EXPECT_TRUE(plat_dmesg_has(busy));
    // Has to come before join(), since the first scan spins in the answer until it is set.
    release = 1;
    t.join();
    EXPECT_EQ(first_rc, 0);
}

/* Alternates set in this session are the card's to use until cleared: a
 * scan of them is refused with a line, whether the set came before the scan
 * or completed while it ran, and the card stays up; after a clear it scans. */
TEST_F(NdmAltTest, ScanOfAlternatesInUseIsRefusedWithoutAFreeze)
{
    const s64 a1 = at(0, 1), a2 = at(0, 2);
    struct mdb_sch *md = z->dus[pbn(a1).du].sch;
    u32 ncols = z->ncols;
    for (bool during : {false, true}) {
        SCOPED_TRACE(during ? "set while the scan ran" : "set before the scan");
        // Also removes the empty-scan answer the previous pass installed.
        rec = alt_recorder();
        rec.answer = [&, ncols](struct zio *) {
            /* The refusal of a DU whose columns left "not ready". */
            for (u32 c = 0; c < ncols; c++)
                md->dw_info[c].st = MSCB_DW_IDLE;
            // The card's -EINVAL must not reach the caller: with the columns no longer "not
            // ready", the scan reports -EBUSY.
            return -EINVAL;
        };
        if (!during)
            for (u32 c = 0; c < ncols; c++)
                md->dw_info[c].st = MSCB_DW_IDLE;
        plat_dmesg_clear();
        EXPECT_EQ(scan(a1, a2, 0), -EBUSY);
        // Alternates set beforehand are noticed without any submission. When set during the scan,
        // that one submission is recorded and no read follows.
        EXPECT_EQ(rec.calls.size(), during ? 1u : 0u);
        char line[128];
        snprintf(line, sizeof(line), "Scan-Alternate request failed with -16: the alternates of DU 0 are set (zone=%s).",
                 z->name);
        EXPECT_TRUE(plat_dmesg_has(line));
        EXPECT_FALSE(plat_dmesg_has("frozen state"));
        EXPECT_EQ(dev->frozen, 0u);

        // Resets the column states; without it the scan below would be refused again.
        ndm_clear_alternate_write_locations(z);
        rec = alt_recorder();
        answer_scan({}, {});
        u32 cnt = 7;
        EXPECT_EQ(scan(a1, a2, 0, nullptr, &cnt), 0) << "the refusal released its semaphore";
        EXPECT_EQ(cnt, 0u);
    }
}

TEST_F(NdmAltTest, ClearForgetsEveryColumnsDelayedWriteState)
{
    ASSERT_NE(z->dus[1].sch, nullptr);
    for (u32 d = 0; d < 2; d++) {
        mdb_sch *md = z->dus[d].sch;
        for (u32 c = 0; c < z->ncols; c++) {
            // Every field gets a value other than its cleared one, so a field the clear skips
            // shows up below.
            md->dw_info[c] = {1, 5, 6, 7};
            md->rdb_dw_info[c].dw_open_blk = 3;
            md->rdb_dw_info[c].dw_col_flags = 5;
            md->rdb_dw_info[c].rb_status[0] = 9;
        }
        md->dw_word = 0x1234;
        md->dw_bytes[3] = 1;
        md->saved_wow_tag = 12;
    }
    // The one column given state 3: it must be named in the log with its DU and column, while DU 0
    // must log nothing.
    z->dus[1].sch->dw_info[2].st = 3;
    ndm_clear_alternate_write_locations(z);
    char bad[96];
    snprintf(bad, sizeof(bad), "Invalid Clear Alternate request(zone=%s DU=1 Column=2 DW_state=3)", z->name);
    EXPECT_TRUE(plat_dmesg_has(bad));
    EXPECT_TRUE(plat_dmesg_has("inside vmklinux"));
    EXPECT_FALSE(plat_dmesg_has("DU=0 Column="));
    for (u32 d = 0; d < 2; d++) {
        mdb_sch *md = z->dus[d].sch;
        for (u32 c = 0; c < z->ncols; c++) {
            // Holds for the reported column as well, so an invalid state is logged and then
            // cleared like the others.
            EXPECT_EQ(md->dw_info[c].st, 0u);
            EXPECT_EQ(md->dw_info[c].wrissue, 0u);
            EXPECT_EQ(md->dw_info[c].wrsdone, 0u);
            // Block numbers are cleared to all ones and not to 0, because 0 could be a real block.
            EXPECT_EQ(md->dw_info[c].blkb, ~0u);
            EXPECT_EQ(md->rdb_dw_info[c].dw_open_blk, ~0u);
            EXPECT_EQ(md->rdb_dw_info[c].dw_col_flags, 0u);
            EXPECT_EQ(md->rdb_dw_info[c].rb_status[0], 0u);
        }
        EXPECT_EQ(md->dw_word, 0u);
        EXPECT_EQ(md->dw_bytes[3], 0u);
        EXPECT_EQ(md->saved_wow_tag, 0xFFFF);
    }
}

TEST_F(NdmAltTest, Pbn2lbnUndoesTheTranslation)
{
    // Covers the very start of the zone and its last DU, where an offset error would show first.
    for (s64 off : {at(0, 0), at(0, 3), at(1, 5), at(z->num_dus - 1, 1)}) {
        ndm_pbn pa = pbn(off);
        u64 back = 0;
        ASSERT_EQ(pbn2lbn(z, &pa, &back), 0);
        EXPECT_EQ(back, (u64)off);
    }
    ndm_pbn bad = pbn(0);
    // The first DU number past the end, as valid ones stop at num_dus - 1.
    bad.du = z->num_dus;
    u64 back;
    EXPECT_EQ(pbn2lbn(z, &bad, &back), -EINVAL);
    /* A row outside its DU, as a broken scan answer may carry. */
    ndm_pbn outside = pbn(at(1, 0));
    // The address was the first row of DU 1, so one less lies before its DU.
    outside.blk -= 1;
    EXPECT_EQ(pbn2lbn(z, &outside, &back), -EINVAL);
    // The first 1 undoes the step back; blk_mask + 1 then moves a full DU of rows on. With a mask
    // of 255 and a first row of 1000, it goes from 999 to 1256, the first row past the end.
    outside.blk += 1 + z->l2p->blk_mask + 1;
    EXPECT_EQ(pbn2lbn(z, &outside, &back), -EINVAL);
}

} // namespace
