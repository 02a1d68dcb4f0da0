/* The log's stripes over the card model: staging buffers of entries placed
 * through delayed writes into the stripes of log segments, read back from
 * the card; commits the card fails and their repair. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "ftl/fixture/mtlog_fixture.h"
#include "ftl/src/mtlog/stripe/mt_stripe.h"
#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/core/btu_params.h"
#include "ftl/src/seg/btu_segh_io.h"

namespace {

class StripeTest : public MtlogTest {
protected:
    /* The log over a fresh zone with its first segment current. */
    void stripes_up()
    {
        log_up();
        if (HasFatalFailure())
            return;
        mc = ctx;
        es = mc->entry_size;
        populate_mtlog_dirty_list(dev, MT_CHAIN_NODES);
        /* A segment whose pool is busy (being erased, say) is installed
         * used up: the tests want one they write into. */
        do {
            ASSERT_EQ(mt_set_next_wr_seg(dev), 0);
        } while (mc->mt_rw_offset >= mc->seg_end);
    }
    /* n entries of one record each (pbn 0: applied as nothing), sequences
     * from seq on, lbns from the sequence. */
    std::vector<u8> entries(u32 n, u64 seq)
    {
        std::vector<u8> b((size_t)n * es);
        for (u32 i = 0; i < n; i++) {
            u8 *e = &b[(size_t)i * es];
            const u32 one = 1;
            memcpy(e + 4, &one, 4);
            const u64 q = seq + i;
            memcpy(e + 8, &q, 8);
            const u32 lbn = (u32)(q * 7 + 3);
            memcpy(e + 16, &lbn, 4);
            const u32 crc = mt_entry_crc(mc, e);
            memcpy(e, &crc, 4);
        }
        return b;
    }
    /* The card's column c of the DU that holds off, as its knobs name it. */
    std::vector<std::string> column_args(u64 off, u32 c)
    {
        struct ndm_pbn pa = {};
        EXPECT_EQ(lbn2pbn(zn, (s64)off, &pa), 0);
        const struct ndm_du *d = &zn->dus[pa.du];
        const struct mdb_col &m = d->sch->cols[c];
        return {std::to_string(d->mscb->ctrl_idx), std::to_string(m.lmslice & 7), std::to_string(m.chan),
                std::to_string(m.schan)};
    }
    void knob(const std::string &name, std::vector<std::string> args)
    {
        std::string err;
        ASSERT_EQ(hw_knob_set(card(), name, args, &err), 0) << name << ": " << err;
    }
    /* exec-alt-bad: the column's ALT1 (which 1) or ALT2 (2) unusable. */
    void alt_bad(std::vector<std::string> col, u32 which)
    {
        col.push_back(std::to_string(which));
        knob("exec-alt-bad", col);
    }
    /* Writes one buffer of n entries from seq on at ring index first. */
    void put(u32 n, u64 *seq, u32 *first, std::vector<u8> *want)
    {
        std::vector<u8> b = entries(n, *seq);
        ASSERT_EQ(mt_issue_dw_request(dev, b.data(), (u32)b.size(), *first), 0) << dev->ro_reason;
        want->insert(want->end(), b.begin(), b.end());
        *seq += n;
        *first += n;
    }
    u64 seg_start() const { return (u64)mc->cur_node->seg->wb_start * dev->wb_size; }
    /* The entries the stripes hold from off on, in write-block and stripe
     * order (zero fill skipped), for nwb write blocks: each stripe's piece of
     * each row read from the card on its own (a stripe never opened reads
     * erased); both copies of every piece must agree. */
    std::vector<u8> read_log(u64 off, u32 nwb)
    {
        std::vector<u8> out;
        const u32 R = mc->rb_size, P = 2 * mc->unit;
        static const std::vector<u8> zero(64, 0);
        for (u32 w = 0; w < nwb; w++, off += dev->wb_size)
            for (u32 j = 0; j < mc->nstripes; j++) {
                std::vector<u8> a, b, piece(P);
                for (u32 r = 0; r < mc->rows; r++) {
                    const int rc = raw_io(NIO_OP_READ, off + (u64)r * R + j * P, piece.data(), P);
                    if (rc == -ENODATA)
                        break;
                    EXPECT_EQ(rc, 0) << "stripe " << j << " row " << r << " of the write block at " << off;
                    for (u32 k = 0; k < P; k += 32) {
                        a.insert(a.end(), &piece[k], &piece[k] + 16);
                        b.insert(b.end(), &piece[k + 16], &piece[k] + 32);
                    }
                }
                EXPECT_EQ(a, b) << "copies of stripe " << j << " of the write block at " << off;
                for (size_t o = 0; o + es <= a.size(); o += es)
                    if (memcmp(&a[o], zero.data(), es))
                        out.insert(out.end(), a.begin() + (long)o, a.begin() + (long)(o + es));
            }
        return out;
    }

    struct btu_mtlog_ctx *mc = nullptr;
    u32 es = 0;
};

/* Buffers of these sizes (entries) one after another, then everything
 * committed: what the card holds is every entry once, in order. */
struct place_case {
    const char *name;
    std::vector<u32> sizes;     /* 0: exactly the room the open stripe has left */
    bool spin = false;          /* a host write asked for low latency: busy-waited data */
};

class StripeReadBack : public StripeTest, public testing::WithParamInterface<place_case> {};

TEST_P(StripeReadBack, EveryEntryReadsBackInOrderFromTheCard)
{
    stripes_up();
    ASSERT_FALSE(HasFatalFailure());
    const u64 start = seg_start();
    const u32 max = mc->rows * mc->unit / es;
    std::vector<u8> want;
    u64 seq = 100;
    u32 first = 0;
    if (GetParam().spin)
        mc->fw_pending.store(1);
    for (u32 n : GetParam().sizes) {
        if (n == 0) {
            const struct mt_metastripe *s = &mc->stripe[mc->cur_stripe];
            const u64 used = (mc->mt_rw_offset - s->start) / mc->rb_size;
            const u64 room = (mc->rows - 1 - used) * 2 * mc->unit + (2 * mc->unit - mc->mt_rw_offset % (2 * mc->unit));
            n = (u32)(room / 2 / es);
        }
        n = std::min(n, max);
        std::vector<u8> b = entries(n, seq);
        ASSERT_EQ(mt_issue_dw_request(dev, b.data(), (u32)b.size(), first), 0);
        EXPECT_EQ(mc->last_seq, seq + n - 1);
        want.insert(want.end(), b.begin(), b.end());
        seq += n;
        first += n;
    }
    ASSERT_EQ(mt_commit_pending_and_handle_failure(dev, 0), 0);
    EXPECT_EQ(mc->cur_node->first_seq, 100u);
    const u32 nwb = (u32)((mc->mt_rw_offset - start + dev->wb_size - 1) / dev->wb_size) + 1;
    EXPECT_EQ(read_log(start, nwb), want);
    EXPECT_EQ(mc->commit_failures.load(), 0u);
    EXPECT_EQ(mc->spin_path, GetParam().spin ? GetParam().sizes.size() : 0u);
    EXPECT_EQ(mc->nospin_path, GetParam().spin ? 0u : GetParam().sizes.size());
}

const u32 kMax = 240; /* rows x U / entry size on the model card */
INSTANTIATE_TEST_SUITE_P(
    Sizes, StripeReadBack,
    testing::Values(place_case{"one_entry", {1}},
                    place_case{"odd_sizes_within_a_stripe", {1, 3, 7, 2, 31}},
                    place_case{"exact_fit_then_one_more", {5, 0, 1}},
                    place_case{"one_more_than_the_room", {5, 0, 1, 236, 5}},
                    place_case{"full_buffers_across_write_blocks", {kMax, kMax, kMax, kMax, kMax, 17}},
                    place_case{"half_rows_fill_stripes_and_wrap", {120, 121, 119, 120, 1, 240, 3}},
                    place_case{"busy_waited_across_write_blocks", {200, 100, 240, 240, 240, 7}, true}),
    [](const testing::TestParamInfo<place_case> &i) { return std::string(i.param.name); });

/* A commit the card ends at an alternate location (or loses) comes back
 * with its status: the stripe's erase block is marked in the chain node, the
 * failure is reported and counted, the pool is blocked and given new
 * alternates where it has them, and the uncommitted images are rewritten on
 * a fresh segment, so every entry reads back in order from there while the
 * producers see no error. */
struct commit_fail_case {
    const char *name;
    u32 status;
    bool alt1_bad, alt2_bad, prog_fail;
    bool no_free = false;       /* the pool has no free segment for new alternates */
};

class StripeCommitFailure : public StripeTest, public testing::WithParamInterface<commit_fail_case> {};

/* The pool's allocation-failed flag at each header write while the repair
 * owns the pool. */
struct btu_device *flag_dev;
u32 flag_pool;
/* The erase thread writes headers too, beside the log's writer. */
std::mutex flags_mu;
std::vector<u32> flags_in_repair;
int flag_recording_hdr(struct btu_device *dev, struct btu_segh *s, u32 mode)
{
    if (dev == flag_dev && mt_repair_owns_pool(dev, flag_pool)) {
        const u32 f = btu_alt_alloc_failed(dev, flag_pool);
        std::lock_guard<std::mutex> lk(flags_mu);
        flags_in_repair.push_back(f);
    }
    return btu_seg_write(dev, s, mode);
}

TEST_P(StripeCommitFailure, IsRepairedOnAFreshSegment)
{
    const commit_fail_case &k = GetParam();
    stripes_up();
    ASSERT_FALSE(HasFatalFailure());
    const u64 start = seg_start();
    struct btu_segh *seg0 = mc->cur_node->seg;
    struct mt_chain_node *node0 = mc->cur_node;
    const u32 pool = seg0->pool;
    ASSERT_NE(dev->alt, nullptr);
    ASSERT_NE(dev->alt->alt_seg[pool], nullptr) << "the log's pool has alternates";
    u32 alt1_before = BTU_ALT_NONE;
    ASSERT_EQ(btu_get_current_alt_wb(dev, pool, 0, &alt1_before), 0);

    std::vector<u8> want;
    u64 seq = 500;
    u32 first = 0;
    ASSERT_NO_FATAL_FAILURE(put(kMax, &seq, &first, &want));
    /* stripe 0 is full; the next buffer commits it */
    const std::vector<std::string> col = column_args(start, 0);
    if (k.prog_fail) {
        const hw_exec_page pg = page_of(start, 0, 0);
        knob("exec-prog-fail", {std::to_string(pg.ctrl), std::to_string(pg.slice), std::to_string(pg.chan),
                                std::to_string(pg.row)});
    } else {
        knob("exec-ewt", col);
    }
    if (k.alt1_bad)
        alt_bad(col, 1);
    if (k.alt2_bad)
        alt_bad(col, 2);
    std::vector<struct btu_segh *> held;
    if (k.no_free) {
        btu_fseg_deinit_thread(dev);
        while (struct btu_segh *g = btu_get_free_seg(dev, SEG_TYPE_ACTIVE, pool, 2, 0))
            held.push_back(g);
        ASSERT_FALSE(held.empty());
    }
    flag_dev = dev;
    flag_pool = pool;
    {
        std::lock_guard<std::mutex> lk(flags_mu);
        flags_in_repair.clear();
    }
    btu_fseg_hdr_writer = flag_recording_hdr;
    ASSERT_NO_FATAL_FAILURE(put(10, &seq, &first, &want));
    ASSERT_TRUE(wcomp::until([&] { return mc->commit_failures.load() == 1; })) << "the commit's status came back";
    ASSERT_NO_FATAL_FAILURE(put(5, &seq, &first, &want));
    ASSERT_EQ(mt_commit_pending_and_handle_failure(dev, 0), 0);

    EXPECT_EQ(mc->commit_failures.load(), 1u);
    EXPECT_EQ(node0->bad_eb.load(), 1ull) << "the stripe's erase block is marked in its chain node";
    char line[128];
    snprintf(line, sizeof(line), "DW Commit failure on the offset %llu pool %u seg %u status 0x%x",
             (unsigned long long)start, pool, seg0->sf_no, k.status);
    EXPECT_EQ(ring_count(line), 1) << line;
    EXPECT_FALSE(qftl_is_ro(dev)) << dev->ro_reason;
    EXPECT_EQ(mc->last_failed_pool, -1);
    EXPECT_EQ(mc->fail_status, 0u);
    ASSERT_NE(mc->cur_node->seg, seg0) << "the rewrite went to a fresh segment";
    const u64 fresh = seg_start();
    EXPECT_EQ(mc->cur_node->first_seq, 500u);
    EXPECT_EQ(read_log(fresh, 3), want) << "every entry, in order, from the fresh segment";
    for (u32 i = 0; i < first; i++)
        EXPECT_EQ(get_cb_buf_from_index(dev, i)->status, 0) << "slot " << i;
    btu_fseg_hdr_writer = nullptr;
    std::vector<u32> flags;
    {
        std::lock_guard<std::mutex> lk(flags_mu);
        flags = flags_in_repair;
    }
    ASSERT_FALSE(flags.empty());
    /* Set while the repair rewrites for 11 and 12, never for the others.
     * The renewal of the alternates clears it before the repair lets the
     * pool go, and a header the erase path writes in between sees it
     * cleared. */
    const size_t set = (size_t)std::count(flags.begin(), flags.end(), 1u);
    if (k.status == 11 || k.status == 12)
        EXPECT_GT(set, 0u) << "set while the pool is repaired for 11 and 12";
    else
        EXPECT_EQ(set, 0u) << "set for 11 and 12 only";
    if (k.no_free) {
        EXPECT_EQ(dev->alt->alt_seg[pool], nullptr);
        EXPECT_TRUE(btu_m128_test(dev->du_mask[BTU_DUM_BLOCKED], pool));
        EXPECT_EQ(btu_alt_alloc_failed(dev, pool), 1u) << "left set for the erase path";
        /* One of the pool's segments comes back dirty: once erased and free
         * the erase thread renews the pool. */
        btu_set_passive(dev, held.back());
        ASSERT_EQ(btu_mark_dirty(dev, held.back()), 0);
        ASSERT_EQ(btu_fseg_init_thread(dev), 0);
        /* The erase thread's pass comes first: over a minute under the
         * sanitizers on a loaded machine. */
        ASSERT_TRUE(wcomp::until([&] { return btu_alt_alloc_failed(dev, pool) == 0; }, 180000));
        ASSERT_NE(dev->alt->alt_seg[pool], nullptr);
        return;
    }
    EXPECT_FALSE(btu_m128_test(dev->du_mask[BTU_DUM_BLOCKED], pool)) << "unblocked once it had new alternates";
    EXPECT_EQ(btu_alt_alloc_failed(dev, pool), 0u);
    u32 alt1_after = BTU_ALT_NONE;
    ASSERT_EQ(btu_get_current_alt_wb(dev, pool, 0, &alt1_after), 0);
    EXPECT_NE(alt1_after / dev->wbs_per_eb, alt1_before / dev->wbs_per_eb)
        << "ALT1 moved to an erase block that can take the next termination";
}

/* exec-prog-fail and exec-ewt end the commit at ALT1 (10); with ALT1 unusable
 * (exec-alt-bad 1) it lands at ALT2 (11). With both unusable the termination
 * is lost, which a card without the ALT2 capability (the model's default)
 * also reports as 11: 12 never comes from it. */
INSTANTIATE_TEST_SUITE_P(
    Knobs, StripeCommitFailure,
    testing::Values(commit_fail_case{"prog_fail_alt1", 10, false, false, true},
                    commit_fail_case{"ewt_alt1", 10, false, false, false},
                    commit_fail_case{"ewt_alt1_bad_alt2", 11, true, false, false},
                    commit_fail_case{"ewt_both_unusable_lost", 11, true, true, false},
                    commit_fail_case{"ewt_alt1_bad_alt2_no_free_segment", 11, true, false, false, true}),
    [](const testing::TestParamInfo<commit_fail_case> &i) { return std::string(i.param.name); });

/* One EWT delayed write of a whole write block at off (start, data and
 * commit in one request); the commit's status. */
static u32 ewt_write(struct ndm_zone *zn, u64 off, u32 len)
{
    std::vector<u8> buf(len, 0x5A);
    struct early_iorp rp = {};
    rp.op = NIO_OP_DW;
    rp.num_iounits = 1;
    rp.num_bufs = 1;
    struct nio *io = nullptr;
    EXPECT_EQ(ndm_get_early_io(zn, &rp, &io), 0);
    if (!io)
        return 0xFF;
    io->op = NIO_OP_DW;
    io->cnt = 1;
    io->bytes = len;
    io->iou[0].offset = off;
    io->iou[0].len = (s32)len;
    io->iou[0].flags = IOU_FLAG_DW_START | IOU_FLAG_DW_WRITE | IOU_FLAG_DW_COMMIT | IOU_FLAG_NO_NONEWT;
    io->iodesc[0].addr = (u64)(uintptr_t)buf.data();
    io->iodesc[0].len = (s32)len;
    io->iou[0].iodesc = &io->iodesc[0];
    EXPECT_EQ(ndm_submit_io(io, 1), 0);
    const u32 st = io->iou[0].p0_status & 0xF;
    ndm_put_early_io(io);
    return st;
}

/* After a log commit ended at ALT1, the pool's next termination on that
 * column must find an erased erase block: the card takes one only there,
 * and moving ALT1 on inside the block that just took a termination would
 * leave it none. */
TEST_F(StripeTest, ASecondTerminationOnTheColumnLandsAtAFreshAlt1)
{
    stripes_up();
    ASSERT_FALSE(HasFatalFailure());
    const u64 start = seg_start();
    const u32 pool = mc->cur_node->seg->pool;
    std::vector<u8> want;
    u64 seq = 1;
    u32 first = 0;
    ASSERT_NO_FATAL_FAILURE(put(kMax, &seq, &first, &want));
    const std::vector<std::string> col = column_args(start, 0);
    knob("exec-ewt", col);
    ASSERT_NO_FATAL_FAILURE(put(3, &seq, &first, &want));
    ASSERT_TRUE(wcomp::until([&] { return mc->commit_failures.load() == 1; }));
    ASSERT_EQ(mt_commit_pending_and_handle_failure(dev, 0), 0);
    EXPECT_EQ(read_log(seg_start(), 2), want);

    /* the pool's next EWT write on that column, terminated too */
    struct btu_segh *other = nullptr;
    ASSERT_TRUE(wcomp::until([&] { return (other = btu_get_free_seg(dev, SEG_TYPE_ACTIVE, pool, 2, 0)) != nullptr; }))
        << "the erase thread gives the pool a free segment";
    const u64 off = (u64)other->wb_start * dev->wb_size;
    ASSERT_EQ(column_args(off, 0), col);
    knob("exec-ewt", col);
    EXPECT_EQ(ewt_write(zn, off, (u32)zn->wr_data_sz), 10u) << "terminated to ALT1 again, not lost";
}

/* Nothing is written while the instance is read-only: the skip is counted
 * (the reverse map reads that count) and every record gets -30. */
TEST_F(StripeTest, ReadOnlySkipsTheWriteAndFailsEveryRecord)
{
    stripes_up();
    ASSERT_FALSE(HasFatalFailure());
    const u64 off = mc->mt_rw_offset;
    btu_set_ro(dev, "test\n");
    std::vector<u8> b = entries(3, 1);
    EXPECT_EQ(mt_issue_dw_request(dev, b.data(), (u32)b.size(), 40), -EROFS);
    EXPECT_EQ(btu_mt_dw_skipped(dev), 1);
    EXPECT_EQ(mc->mt_rw_offset, off);
    for (u32 i = 40; i < 43; i++)
        EXPECT_EQ(get_cb_buf_from_index(dev, i)->status, -EROFS) << "slot " << i;
    EXPECT_EQ(mc->stripe[0].state.load(), MT_STRIPE_COMMITTED) << "no stripe opened";
}

int fail_submission(struct btu_device *, int) { return -EIO; }

/* A commit whose submission fails leaves the stripe FAILED with no
 * completion to come: the instance goes read-only and the buffer that
 * needed the commit fails with the submission's error. */
TEST_F(StripeTest, AFailedCommitSubmissionGoesReadOnly)
{
    stripes_up();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<u8> want;
    u64 seq = 1;
    u32 first = 0;
    ASSERT_NO_FATAL_FAILURE(put(kMax, &seq, &first, &want));
    const u64 start = mc->stripe[0].start;
    mt_commit_submit_hook = fail_submission;
    std::vector<u8> b = entries(2, seq);
    const int rc = mt_issue_dw_request(dev, b.data(), (u32)b.size(), first);
    mt_commit_submit_hook = nullptr;
    EXPECT_EQ(rc, -EIO);
    EXPECT_EQ(mc->stripe[0].state.load(), MT_STRIPE_FAILED);
    EXPECT_TRUE(qftl_is_ro(dev));
    EXPECT_EQ(ring_count("Asynchronous delayed-write commit failed in ndm_submit_io() on offset " +
                         std::to_string(start) + ", returning -5"),
              1);
    for (u32 i = first; i < first + 2; i++)
        EXPECT_EQ(get_cb_buf_from_index(dev, i)->status, -EIO) << "slot " << i;
}

/* The writer's exit commits what is open. A commit the card fails there is
 * rewritten on a segment of the free list before the ring drains, so the
 * log it leaves is whole; with no free segment left (no collapse runs any
 * more to make one) the instance goes read-only instead of waiting. */
class StripeFinalCommit : public StripeTest, public testing::WithParamInterface<bool> {};

TEST_P(StripeFinalCommit, AFailedCommitIsRepairedOrTheInstanceGoesReadOnly)
{
    const bool free_seg = GetParam();
    stripes_up();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<u8> want;
    u64 seq = 7;
    u32 first = 0;
    ASSERT_NO_FATAL_FAILURE(put(kMax, &seq, &first, &want));
    ASSERT_NO_FATAL_FAILURE(put(9, &seq, &first, &want));
    ASSERT_TRUE(wcomp::until([&] { return mc->stripe[0].state.load() == MT_STRIPE_COMMITTED; }));
    const u64 start = mc->stripe[1].start;
    struct btu_segh *seg0 = mc->cur_node->seg;
    knob("exec-ewt", column_args(start, 1));
    struct list_head held;
    INIT_LIST_HEAD(&held);
    if (!free_seg) {
        /* the free list used up, as at a stop after the collapse thread ended */
        spin_lock(&mc->free_lock);
        list_splice_init(&mc->free_list, &held);
        spin_unlock(&mc->free_lock);
    }
    btu_mtlog_end_delayed_writes(dev);
    spin_lock(&mc->free_lock);
    list_splice_init(&held, &mc->free_list);
    spin_unlock(&mc->free_lock);
    EXPECT_EQ(mc->commit_failures.load(), 1u);
    if (!free_seg) {
        EXPECT_TRUE(qftl_is_ro(dev));
        EXPECT_NE(std::string(dev->ro_reason).find("no free segment for the rewrite"), std::string::npos)
            << dev->ro_reason;
        return;
    }
    EXPECT_FALSE(qftl_is_ro(dev)) << dev->ro_reason;
    ASSERT_NE(mc->cur_node->seg, seg0);
    EXPECT_EQ(read_log(seg_start(), 2), want) << "the rewrite holds every entry";
}

INSTANTIATE_TEST_SUITE_P(FreeSegment, StripeFinalCommit, testing::Bool());

/* A segment whose erase blocks after the first are bad: the write offset
 * skips them when it reaches the first one's end, finds the segment used
 * up, and the log goes on in the next segment, transparently to the
 * buffers; the entries read back in order across the erase-block and
 * segment boundaries. */
TEST_F(StripeTest, BadEraseBlocksAndTheSegmentEndAreCrossedTransparently)
{
    stripes_up();
    ASSERT_FALSE(HasFatalFailure());
    const u64 start = seg_start();
    struct btu_segh *seg0 = mc->cur_node->seg;
    for (u32 e = 1; e < dev->seg_size / dev->eb_size; e++)
        ASSERT_EQ(ftl_mark_bad(dev, start + (u64)e * dev->eb_size, 0xFF, 1), 0);
    const u32 per_wb = mc->nstripes;            /* full buffers a write block takes */
    std::vector<u8> want, tail_want;
    u64 seq = 1000;
    u32 first = 0;
    const u32 n = dev->wbs_per_eb * per_wb;
    for (u32 i = 0; i < n + 3; i++) {
        std::vector<u8> w;
        ASSERT_NO_FATAL_FAILURE(put(kMax, &seq, &first, &w));
        if (i >= n - per_wb)
            tail_want.insert(tail_want.end(), w.begin(), w.end());
    }
    ASSERT_EQ(mt_commit_pending_and_handle_failure(dev, 0), 0);
    ASSERT_NE(mc->cur_node->seg, seg0) << "the next segment took the rest";
    std::vector<u8> got = read_log(start + (u64)(dev->wbs_per_eb - 1) * dev->wb_size, 1);
    const std::vector<u8> next = read_log(seg_start(), 1);
    got.insert(got.end(), next.begin(), next.end());
    EXPECT_EQ(got, tail_want) << "the last write block of the first erase block, then the next segment";
    EXPECT_EQ(mc->commit_failures.load(), 0u);
}

/* Commit failures while the writer serves producers, each followed by a
 * new start over every segment written: the producers saw no error, the
 * failure was reported, and the replay gives back every acknowledged record
 * once, in order, although the repair rewrote entries that were already on
 * flash (exec-ewt: status 10 at ALT1; with exec-alt-bad 1 too: 11, the pool
 * blocked and given new alternates). */
class StripeCommitFailureRestart : public StripeTest, public testing::WithParamInterface<u32> {
protected:
    /* The writer stopped (its exit commits what is open), the log shut down
     * with its end markers, the driver down and up again over the card, the
     * log started: the records its replay gives back, in order. */
    /* The replay as a mount runs it: every record, in order. */
    std::vector<std::pair<u64, u32>> replay()
    {
        std::vector<std::pair<u64, u32>> got;
        std::vector<struct mt_map_buf_entry> recs(dev->eb_size / sizeof(struct mt_map_buf_entry));
        u32 n = 0;
        int r = 0;
        while ((r = btu_mtlog_read(dev, recs.data(), dev->eb_size, &n)) == 0)
            for (u32 i = 0; i < n; i++)
                if (recs[i].pbn)
                    got.push_back({(u64)recs[i].lbn, (u32)recs[i].pbn});
        EXPECT_EQ(r, -ENOENT);
        EXPECT_EQ(mc->replay_state, MT_REPLAY_DONE);
        EXPECT_FALSE(qftl_is_ro(dev)) << dev->ro_reason;
        return got;
    }
    /* The writer stopped (its exit commits what is open), then the driver
     * down and up again over the card without the stop's collapse, as after
     * a crash: the log's start and its replay over every segment written. */
    std::vector<std::pair<u64, u32>> restart_and_replay()
    {
        writer_stop();
        pump_stop();
        ds_down(0);
        maps_down();
        unmount();
        restart();
        if (HasFatalFailure())
            return {};
        drop_dev();
        EXPECT_EQ(ftl_steps_mount(zn->ctrl, zn, &dev), 0);
        full();
        maps_up();
        ds_up();
        if (HasFatalFailure())
            return {};
        mc = ctx;
        EXPECT_TRUE(dev->btu_state_flags & BTU_ST_DIRTY);
        return replay();
    }
};

TEST_P(StripeCommitFailureRestart, EveryAcknowledgedRecordIsReplayedInOrder)
{
    const u32 status = GetParam();
    log_up();
    ASSERT_FALSE(HasFatalFailure());
    mc = ctx;
    EXPECT_TRUE(replay().empty()) << "a fresh zone";
    preallocate();
    ASSERT_EQ(mt_set_next_wr_seg(dev), 0);
    while (mc->mt_rw_offset >= mc->seg_end)
        ASSERT_EQ(mt_set_next_wr_seg(dev), 0);
    const u64 start = mc->mt_rw_offset;
    const u32 pool = mc->cur_node->seg->pool;
    u32 alt1_before = BTU_ALT_NONE;
    ASSERT_EQ(btu_get_current_alt_wb(dev, pool, 0, &alt1_before), 0);
    const std::vector<std::string> col = column_args(start, 1);
    knob("exec-ewt", col);
    if (status == 11)
        alt_bad(col, 1);
    ASSERT_NO_FATAL_FAILURE(writer_start());
    std::vector<std::pair<u64, u32>> want;
    u64 lbn = 10;
    const u32 sizes[] = {200, 256, 3, 256, 256, 100, 256, 256, 17};
    for (u32 n : sizes) {
        std::vector<u32> pbns;
        ASSERT_NO_FATAL_FAILURE(map_batch(0, lbn, n, &pbns));
        for (u32 i = 0; i < n; i++)
            want.push_back({lbn + i, pbns[i]});
        lbn += n;
    }
    ASSERT_TRUE(acks_reach(sizeof(sizes) / sizeof(sizes[0])));
    {
        std::lock_guard<std::mutex> lk(acks.mu);
        for (const auto &a : acks.acks)
            EXPECT_EQ(a.status, 0) << "no producer sees the failed commit";
    }
    ASSERT_TRUE(wcomp::until([&] { return mc->commit_failures.load() >= 1; }));
    char line[96];
    snprintf(line, sizeof(line), "DW Commit failure on the offset %llu pool %u", (unsigned long long)(start + 2 * mc->unit),
             pool);
    ASSERT_TRUE(wcomp::until([&] { return ring_count(line) == 1; })) << line;
    EXPECT_EQ(ring_count("status 0x" + std::string(status == 10 ? "a" : "b")), 1);
    ASSERT_TRUE(wcomp::until([&] { return mc->last_failed_pool == -1; })) << "the repair is over";
    EXPECT_FALSE(btu_m128_test(dev->du_mask[BTU_DUM_BLOCKED], pool));
    u32 alt1_after = BTU_ALT_NONE;
    ASSERT_EQ(btu_get_current_alt_wb(dev, pool, 0, &alt1_after), 0);
    EXPECT_NE(alt1_after / dev->wbs_per_eb, alt1_before / dev->wbs_per_eb) << "new alternates";

    const std::vector<std::pair<u64, u32>> got = restart_and_replay();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Status, StripeCommitFailureRestart, testing::Values(10u, 11u));

} // namespace
