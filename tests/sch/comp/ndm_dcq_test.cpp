/* Completion hooks over hand-built requests on a model card's first MSCB:
 * the status merge, delayed-write results, the read copy, its check value
 * and re-issue, Sub-Bi-Read's read-back information and the erase count. */
#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "ndm_issue_fixture.h"
#include "port/src/io/gw_list.h"
#include "sch/comp/comp_int.h"
#include "ndm/lbn2pbn.h"
#include "sch/issue/sch_entry.h"
#include "sch/issue/sch_read.h"
#include "ndm/sch_tables.h"
#include "ndm/zone_svc.h"

namespace {

class Dcq : public NdmIssueTest {
protected:
    void ready() override { hold_worker(); }
    void TearDown() override
    {
        sch_entry_calls_reset();
        NdmIssueTest::TearDown();
    }

    /* A request of one unit whose zio is finished by this completion. */
    struct msc_req *req(u32 op, u32 len = 1024)
    {
        struct msc_req *rq = own_rq();
        struct zio *zz = own_zio();
        rq->op = op;
        rq->zone = z;
        rq->mscb = ms;
        rq->du = du;
        rq->zio = zz;
        rq->iou = own_iou();
        rq->len = len;
        rq->nplanes = 1;
        rq->attempts = 0xFF;
        rq->iou->comp_word = 0xFFFF;
        zz->last_part = 1;
        zz->msc_submitted = 1;
        return rq;
    }

    u64 stat(u32 idx) { return dev->stats_rec ? mp_ctr_grp_get_val(&dev->stats_rec->ctrs, idx) : 0; }

    struct mtag_rec *rec(u16 t) { return &sds->ctrls[ic->ctrl_idx].mtags[t]; }

    /* Tags as the read issue takes them, and the response the tag
     * completion counted; the read's data in the bounce buffer. */
    void take_tags(struct msc_req *rq, const std::vector<u8> &data)
    {
        while (!mscb_issue_trylock(ic)) {
        }
        ASSERT_EQ(sch_take_mtags(ic, &ic->rd_dtp[0].tp, rq, 1, MTAG_OWN_LAST), 0);
        mscb_issue_unlock(ic);
        struct mtag_rec *r = rd_first_mtag(ic, rq);
        r->frees++;
        ASSERT_NE(r->buf, nullptr);
        ASSERT_LE(data.size(), r->alloc_len);
        memcpy(r->buf, data.data(), data.size());
    }

    static std::vector<u8> pattern(u32 n, u8 seed)
    {
        std::vector<u8> v(n);
        for (u32 i = 0; i < n; i++)
            v[i] = (u8)(i * 7 + seed + (i >> 8));
        return v;
    }

    /* Descriptors kept to the end of the test. */
    struct iodesc *descs(std::initializer_list<std::pair<void *, s32>> l)
    {
        auto &d = desc_store.emplace_back(l.size() + 1);
        size_t i = 0;
        for (auto &p : l)
            d[i++] = {reinterpret_cast<u64>(p.first), p.second, 0, 0};
        return d.data();
    }
    std::vector<std::vector<struct iodesc>> desc_store;

    /* One Sub-Bi-Read of a block into unit: its copy half and the
     * information half paired with it. */
    std::pair<struct msc_req *, struct msc_req *> subbi_halves(std::vector<u8> &unit)
    {
        const u32 len = (u32)unit.size();
        struct msc_req *q1 = req(MSC_OP_SUB_BI_READ, len);
        q1->uflags = MSC_RQ_SUBBI_COPY;
        q1->iou->iodesc = descs({{unit.data(), (s32)len}});
        q1->zio->msc_submitted = 2;
        struct msc_req *q2 = req(MSC_OP_SUB_BI_READ, len);
        q2->zio = q1->zio;
        q2->iou = q1->iou;
        q2->uflags = MSC_RQ_SUBBI_INFO;
        q2->paired = q1;
        q1->pa.blk = q2->pa.blk = 8 * rd_wbs_per_page(z);
        return {q1, q2};
    }
};

/* ---- status merge ---- */

TEST_F(Dcq, MergeRaisesTheUnitAndSetsTheZioStatusOnce)
{
    struct Case {
        const char *what;
        u16 uflags;
        u32 nplanes;
        u8 rq0, rq1;        /* request plane status bytes */
        u8 iou0, iou1;      /* unit status bytes before */
        u32 extra;          /* rflags */
        u8 want0, want1;
        s32 want_status;
        u32 want_raised;
    } cases[] = {
        {"plane-1 UE of a two-plane request", MSC_RQ_DOUBLE_PLANE, 2, 0, 0x16, 0, 0, 0, 0, 0x16, -5, 1},
        {"clean request, unit raised to EraseDB earlier", 0, 1, 0, 0, 3, 0, 0, 3, 0, -61, 0},
        {"equal code keeps slice index and multi bit", 0, 1, 0x26, 0, 0x96, 0, 0, 0x96, 0, -5, 0},
        {"worse code replaces the whole byte", 0, 1, 0xA6, 0, 0x13, 0, 0, 0xA6, 0, -5, 1},
        {"alternate location used is no error", 0, 1, 0x0A, 0, 0, 0, 0, 0x0A, 0, 0, 1},
        {"merged already: only counted", 0, 1, 0x06, 0, 0, 0, MSC_REQ_SI_FLAG_DCQ_DONE, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct msc_req *rq = req(MSC_OP_ALT_SET);
        rq->uflags = c.uflags;
        rq->nplanes = c.nplanes;
        rq->plane_bytes[0] = c.rq0;
        rq->plane_bytes[1] = c.rq1;
        rq->iou->p0_status = c.iou0;
        rq->iou->p1_status = c.iou1;
        rq->rflags = c.extra;
        EXPECT_EQ(do_common_dcq_processing(rq), SCH_ENDIO_DONE);
        EXPECT_EQ(rq->iou->p0_status, c.want0);
        EXPECT_EQ(rq->iou->p1_status, c.want1);
        EXPECT_EQ(rq->zio->sync_status, c.want_status);
        EXPECT_EQ(rq->zio->nio.status & NIO_STATUS_IOU_RAISED, c.want_raised);
        EXPECT_EQ(rq->zio->msc_completed, 1);
        EXPECT_TRUE(rq->rflags & MSC_REQ_SI_FLAG_DCQ_DONE);
        /* A second pass through the merge changes nothing. */
        rq->plane_bytes[0] = 0x0E;
        sch_status_merge(rq);
        EXPECT_EQ(rq->iou->p0_status, c.want0);
    }
}

TEST_F(Dcq, ZioFinishesOnlyWhenEverythingIsSubmittedAndCompleted)
{
    struct msc_req *rq = req(MSC_OP_DW_START);
    rq->zio->msc_submitted = 2;
    EXPECT_EQ(do_dwsc_dcq_processing(rq), SCH_ENDIO_NONE);
    rq->rflags = 0;
    rq->zio->last_part = 0;
    EXPECT_EQ(do_dwsc_dcq_processing(rq), SCH_ENDIO_NONE);    /* 2 of 2, but more may come */
    rq->zio->last_part = 1;
    EXPECT_TRUE(sch_zio_finished(rq->zio));
}

/* ---- delayed writes ---- */

TEST_F(Dcq, DwWriteResults)
{
    struct Case {
        const char *what;
        u8 last_part;
        u16 submitted, completed, required, succeeded;
        u8 code;
        int want;
        u16 want_succeeded;
    } cases[] = {
        {"finished, one write failed", 1, 1, 0, 1, 0, 6, SCH_ENDIO_DONE_AFTER_EARLY, 0},
        {"finished, all writes safe", 1, 1, 0, 1, 0, 0, SCH_ENDIO_EARLY_DONE, 1},
        {"all safe, commit outstanding", 1, 2, 0, 1, 0, 0, SCH_ENDIO_EARLY, 1},
        {"failed, commit outstanding", 1, 3, 0, 2, 0, 9, SCH_ENDIO_NONE, 0},
        {"before the last part", 0, 2, 0, 1, 0, 0, SCH_ENDIO_NONE, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct msc_req *rq = req(MSC_OP_DW_WRITE, 4096);
        rq->rflags = MSC_REQ_SI_FLAG_DIRECT;
        rq->plane_bytes[0] = c.code;
        struct zio *zz = rq->zio;
        zz->last_part = c.last_part;
        zz->msc_submitted = c.submitted;
        zz->msc_completed = c.completed;
        zz->early_submitted = c.required;
        zz->early_completed = c.succeeded;
        u64 early0 = mp_ctr_grp_get_val(&dev->usage_ctrs, NDM_USAGE_EARLY_MSC_COMPLETED);
        u64 dw0 = stat(NDM_STAT_BYTES_DW);
        EXPECT_EQ(do_dwwrite_dcq_processing(rq), c.want);
        EXPECT_EQ(zz->early_completed, c.want_succeeded);
        EXPECT_EQ(zz->msc_completed, c.completed + 1);
        EXPECT_EQ(mp_ctr_grp_get_val(&dev->usage_ctrs, NDM_USAGE_EARLY_MSC_COMPLETED), early0 + 1);
        if (dev->stats_rec) {
            EXPECT_EQ(stat(NDM_STAT_BYTES_DW), dw0 + 4096);
        }
    }

    /* An aggregated write counts the zio's delayed-write bytes. */
    struct msc_req *rq = req(MSC_OP_DW_WRITE, 4096);
    rq->rflags = MSC_REQ_SI_FLAG_DIRECT | MSC_REQ_SI_FLAG_AGGR;
    rq->zio->aggr_len = 12345;
    u64 dw0 = stat(NDM_STAT_BYTES_DW);
    do_dwwrite_dcq_processing(rq);
    if (dev->stats_rec) {
        EXPECT_EQ(stat(NDM_STAT_BYTES_DW), dw0 + 12345);
    }
}

/* ---- check value ---- */

TEST(DcqCsum, SectorCrcsSubtractFromAllOnes)
{
    dpp_utils_init();               /* the port module's load fills the tables */
    std::vector<u8> zero(512, 0);
    EXPECT_EQ(sch_dpp_csum(zero.data(), 512), 0x44BE);

    /* A sector whose CRC is 0x1234: the CRC is affine in the last two bytes. */
    std::vector<u8> s(512);
    for (u32 i = 0; i < 510; i++)
        s[i] = (u8)(i * 13);
    bool found = false;
    for (u32 v = 0; v < 0x10000 && !found; v++) {
        s[510] = (u8)v;
        s[511] = (u8)(v >> 8);
        found = dpp_crc16(0xFFFF, s.data(), 512) == 0x1234;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(sch_dpp_csum(s.data(), 512), 0xEDCB);

    /* Two sectors: both CRCs come off; a short tail is its own sector. */
    std::vector<u8> two(s);
    two.insert(two.end(), zero.begin(), zero.begin() + 100);
    u16 tail = dpp_crc16(0xFFFF, zero.data(), 100);
    EXPECT_EQ(sch_dpp_csum(two.data(), two.size()), (u16)(0xFFFF - 0x1234 - tail));
}

/* ---- reads ---- */

TEST_F(Dcq, ReadCopiesAroundSkippedPiecesAndGivesTheTagBack)
{
    auto data = pattern(1024, 3);
    std::vector<u8> a(512, 0xEE), b(256, 0xEE);
    struct msc_req *rq = req(MSC_OP_READ);
    rq->iou->iodesc = descs({{a.data(), 512}, {nullptr, 256}, {b.data(), 256}});
    rq->rflags = MSC_REQ_SI_FLAG_DPP_CSUM;
    take_tags(rq, data);
    u16 t = rq->mtags[0];
    u64 rd0 = stat(NDM_STAT_BYTES_READ);

    EXPECT_EQ(do_rd_dcq_processing(rq), SCH_ENDIO_DONE);
    EXPECT_EQ(0, memcmp(a.data(), data.data(), 512));
    EXPECT_EQ(0, memcmp(b.data(), data.data() + 768, 256));
    EXPECT_EQ(rq->iou->comp_word, sch_dpp_csum(data.data(), 1024));
    EXPECT_EQ(rq->zio->sync_status, 0);
    if (dev->stats_rec) {
        EXPECT_EQ(stat(NDM_STAT_BYTES_READ), rd0 + 1024);
    }
    /* Back in the pool with its response balanced: it can be taken again. */
    EXPECT_EQ(rq->nmtags, 0);
    EXPECT_EQ(rec(t)->rq, nullptr);
    EXPECT_EQ(rec(t)->allocs, rec(t)->frees);
    struct msc_req *again = req(MSC_OP_READ);
    take_tags(again, data);
    EXPECT_EQ(again->mtags[0], t);
    EXPECT_EQ(do_rd_dcq_processing(again), SCH_ENDIO_DONE);
}

TEST_F(Dcq, ReadCheckValueAccumulatesWhenAsked)
{
    auto data = pattern(1024, 9);
    std::vector<u8> a(1024);
    struct msc_req *rq = req(MSC_OP_READ);
    rq->iou->iodesc = descs({{a.data(), 1024}});
    rq->rflags = MSC_REQ_SI_FLAG_DPP_CSUM | MSC_REQ_SI_FLAG_CSUM_ACCUM;
    rq->iou->comp_word = 0x8000;
    take_tags(rq, data);
    u16 v = sch_dpp_csum(data.data(), 1024);
    EXPECT_EQ(do_rd_dcq_processing(rq), SCH_ENDIO_DONE);
    EXPECT_EQ(rq->iou->comp_word, (u16)(0x8000 - (0xFFFF - v)));
}

TEST_F(Dcq, FailedUserCopyEndsTheRequestWithEfault)
{
    auto data = pattern(1024, 5);
    struct msc_req *rq = req(MSC_OP_READ);
    rq->iou->iodesc = descs({{reinterpret_cast<void *>(0x1000), 1024}});
    rq->zio->nio.flags = NIO_FLAG_USER_BUF;
    rq->zio->user_mm = nullptr;       /* the caller is gone */
    take_tags(rq, data);
    u16 t = rq->mtags[0];
    EXPECT_EQ(do_rd_dcq_processing(rq), SCH_ENDIO_DONE);
    EXPECT_EQ(rq->zio->sync_status, -EFAULT);
    EXPECT_EQ(rec(t)->rq, nullptr);
}

struct reissue_log {
    static inline struct mscb_sch *ic;
    static inline std::vector<u8> *data;
    static inline std::vector<u8> attempts;
};

TEST_F(Dcq, FrontEndErrorsReissueThreeTimesThenComplete)
{
    auto data = pattern(1024, 1);
    std::vector<u8> a(1024);
    reissue_log::data = &data;
    reissue_log::attempts.clear();
    /* The issue stands in: it takes tags as the read issue does. */
    reissue_log::ic = ic;
    sch_entry_calls.issue_rd = [](struct mscb_sch *, struct msc_req *rq, struct msc_req_queue *q, u32) -> int {
        if (q)
            msc_req_queue_pop(q);
        reissue_log::attempts.push_back(rq->attempts);
        EXPECT_FALSE(rq->rflags & MSC_REQ_SI_FLAG_SLOW_STATUS);
        EXPECT_EQ(rq->nmtags, 0);
        if (sch_take_mtags(reissue_log::ic, &reissue_log::ic->rd_dtp[0].tp, rq, 1, MTAG_OWN_LAST))
            return -ENOMEM;
        rd_first_mtag(reissue_log::ic, rq)->frees++;
        memcpy(rd_first_mtag(reissue_log::ic, rq)->buf, reissue_log::data->data(), 1024);
        return 0;
    };

    struct msc_req *rq = req(MSC_OP_READ);
    rq->iou->iodesc = descs({{a.data(), 1024}});
    take_tags(rq, data);
    rq->attempts = 0;                 /* a front-end error: may be issued again */
    for (int i = 0; i < 3; i++) {
        rq->rflags |= MSC_REQ_SI_FLAG_SLOW_STATUS;
        EXPECT_EQ(do_rd_dcq_processing(rq), SCH_ENDIO_NONE);
        EXPECT_EQ(rq->zio->msc_completed, 0);
    }
    EXPECT_EQ(reissue_log::attempts, (std::vector<u8>{1, 2, 3}));
    rq->rflags |= MSC_REQ_SI_FLAG_SLOW_STATUS;
    EXPECT_EQ(do_rd_dcq_processing(rq), SCH_ENDIO_DONE);
    EXPECT_EQ(reissue_log::attempts.size(), 3u);
    EXPECT_EQ(rq->zio->msc_completed, 1);
    EXPECT_EQ(0, memcmp(a.data(), data.data(), 1024));

    /* A request the error response marked never to retry completes at once. */
    struct msc_req *once = req(MSC_OP_READ);
    once->iou->iodesc = descs({{a.data(), 1024}});
    take_tags(once, data);
    once->rflags |= MSC_REQ_SI_FLAG_SLOW_STATUS;
    EXPECT_EQ(do_rd_dcq_processing(once), SCH_ENDIO_DONE);
    EXPECT_EQ(reissue_log::attempts.size(), 3u);
}

/* ---- Sub-Bi-Read ---- */

TEST_F(Dcq, SubBiReadKeepsTheSecondSliceAndFillsOnlyMatchingColumns)
{
    u32 len = (u32)z->rd_blk_sz;
    u32 bpc = rd_col_bytes(z);
    auto first = pattern(len, 11), second = pattern(len, 77);
    std::vector<u8> unit(len);
    ASSERT_NE(md->rdb_buf, nullptr);
    std::vector<u8> rdb_before(static_cast<u8 *>(md->rdb_buf), static_cast<u8 *>(md->rdb_buf) + md->rdb_len);

    for (u32 c = 0; c < NDM_MAX_COLUMNS; c++) {
        md->rdb_dw_info[c].dw_open_blk = ~0u;
        md->rdb_dw_info[c].dw_col_flags = 0;
    }
    /* Each half's bounce buffer holds the other slice's bytes of an earlier
     * read: the unit is the first slice of the one and the second of the
     * other, whichever completes first. */
    struct msc_req *q1 = nullptr, *q2 = nullptr;
    for (bool copy_first : {true, false}) {
        SCOPED_TRACE(copy_first ? "copy half first" : "information half first");
        std::fill(unit.begin(), unit.end(), 0);
        std::tie(q1, q2) = subbi_halves(unit);
        take_tags(q1, first);
        take_tags(q2, second);
        EXPECT_EQ(do_sub_bi_rd_dcq_processing(copy_first ? q1 : q2), SCH_ENDIO_NONE);
        EXPECT_EQ(do_sub_bi_rd_dcq_processing(copy_first ? q2 : q1), SCH_ENDIO_DONE);
        for (u32 o = 0; o < len; o += 32) {
            ASSERT_EQ(0, memcmp(&unit[o], &first[o], 16)) << o;
            ASSERT_EQ(0, memcmp(&unit[o + 16], &second[o + 16], 16)) << o;
        }
    }
    /* No column's open delayed write is this block. */
    for (u32 c = 0; c < NDM_MAX_COLUMNS; c++)
        EXPECT_EQ(md->rdb_dw_info[c].dw_col_flags, 0u);
    EXPECT_EQ(0, memcmp(md->rdb_buf, rdb_before.data(), md->rdb_len));

    /* Column 1's open delayed write is: its part of the unit lands there. */
    if (z->ncols < 2)
        return;
    md->rdb_dw_info[1].dw_open_blk = q2->pa.blk;
    q2->rflags = 0;
    q2->zio->msc_completed = 1;
    take_tags(q2, second);
    EXPECT_EQ(do_sub_bi_rd_dcq_processing(q2), SCH_ENDIO_DONE);
    EXPECT_EQ(md->rdb_dw_info[1].dw_col_flags, 1u);
    EXPECT_EQ(md->rdb_dw_info[0].dw_col_flags, 0u);
    EXPECT_EQ(0, memcmp(static_cast<u8 *>(md->rdb_buf) + bpc, &unit[bpc], bpc));
    md->rdb_dw_info[1].dw_open_blk = ~0u;
    md->rdb_dw_info[1].dw_col_flags = 0;
}

/* A half whose columns were all left out ends at its issue, without a card
 * read: its bounce buffer holds what an earlier read left there. It reaches
 * completion ahead of its partner's card read, or after it when the partner
 * completes inline. Either way the unit ends as the half that read made it
 * (the caller's bytes where nothing was read), and the read-back copy of
 * the open block's column is the finished unit. */
TEST_F(Dcq, SubBiHalfThatReadNothingLeavesTheUnitToItsPartner)
{
    const u32 len = (u32)z->rd_blk_sz, bpc = rd_col_bytes(z);
    ASSERT_NE(md->rdb_buf, nullptr);
    ASSERT_GE(md->rdb_len, (u64)len);
    const auto stale = pattern(len, 201), read = pattern(len, 33);
    const std::vector<u8> prefill(len, 0);          /* the FTL's callers clear their buffers */
    struct Case {
        const char *what;
        bool copy_read;     /* the copy half read; else the information half */
        bool reader_first;  /* the half that read completes first */
    } const cases[] = {
        {"information half read, completes after the copy half", false, false},
        {"information half read, completes first (inline)", false, true},
        {"copy half read, the information half completes first", true, false},
        {"copy half read, completes first", true, true},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        std::vector<u8> unit = prefill;
        auto [q1, q2] = subbi_halves(unit);
        for (u32 c = 0; c < NDM_MAX_COLUMNS; c++) {
            md->rdb_dw_info[c].dw_open_blk = ~0u;
            md->rdb_dw_info[c].dw_col_flags = 0;
        }
        /* Column 0's open block is this one, as the copy half's issue set it. */
        md->rdb_dw_info[0].dw_open_blk = q1->pa.blk;
        memset(md->rdb_buf, 0x77, len);

        struct msc_req *reader = t.copy_read ? q1 : q2, *idle = t.copy_read ? q2 : q1;
        take_tags(reader, read);
        take_tags(idle, stale);
        idle->rflags |= RQF_NO_ISSUE;
        struct msc_req *order[2] = {t.reader_first ? reader : idle, t.reader_first ? idle : reader};
        EXPECT_EQ(do_sub_bi_rd_dcq_processing(order[0]), SCH_ENDIO_NONE);
        EXPECT_EQ(do_sub_bi_rd_dcq_processing(order[1]), SCH_ENDIO_DONE);

        /* The copy half gives the first slice's 16 bytes of every 32, the
         * information half the second's. */
        u32 bad = 0;
        for (u32 o = 0; o < len; o++) {
            const bool second = (o / 16) % 2;
            const u8 want = second != t.copy_read ? read[o] : prefill[o];
            bad += unit[o] != want;
        }
        EXPECT_EQ(bad, 0u) << "bytes of the unit not as the half that read left them";
        EXPECT_EQ(md->rdb_dw_info[0].dw_col_flags, 1u);
        EXPECT_EQ(0, memcmp(md->rdb_buf, unit.data(), bpc)) << "read-back copy is not the finished unit";
    }
    for (u32 c = 0; c < NDM_MAX_COLUMNS; c++) {
        md->rdb_dw_info[c].dw_open_blk = ~0u;
        md->rdb_dw_info[c].dw_col_flags = 0;
    }
}

/* ---- erase ---- */

TEST_F(Dcq, EraseCountsOneProgramEraseCycleAndItsBytes)
{
    s64 off = 0;
    struct msc_req *rq = req(MSC_OP_ERASE, (u32)z->er_blk_sz);
    ASSERT_EQ(lbn2pbn(z, off, &rq->pa), 0);
    rq->du = &z->dus[rq->pa.du];
    rq->plane_bytes[0] = 9;           /* counted whatever its status */
    int ec0 = ndm_get_ec_count(z, off);
    u64 er0 = stat(NDM_STAT_BYTES_ERASE);
    EXPECT_EQ(do_er_dcq_processing(rq), SCH_ENDIO_DONE);
    EXPECT_EQ(ndm_get_ec_count(z, off), ec0 + 1);
    EXPECT_EQ(rq->zio->sync_status, -110);
    if (dev->stats_rec) {
        EXPECT_EQ(stat(NDM_STAT_BYTES_ERASE), er0 + z->er_blk_sz);
    }
}

} // namespace
