/* Submission of requests into the recording scheduler entry: the split into
 * MSC requests, the refusals, parts, and synchronous submission. */
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "sch_fixture.h"
#include "sch_standins.h"
#include "ndm/early_io.h"
#include "ndm/lbn2pbn.h"
#include "ndm/submit.h"
#include "ndm_submit_rec.h"

namespace {

// These size the arrays in test_io and are also the limits that its zio reports, so arrays and
// limits stay equal.
#define T_UNITS 8
#define T_REQS 16

/* A pooled request with inline MSC storage, as a pool object would hold it. */
struct test_io {
    struct iopool pool {};
    struct zio z {};
    struct iounit iou[T_UNITS] {};
    struct iodesc iod[T_UNITS] {};
    struct msc_req rq[T_REQS] {};

    // z points into pool, rq, iou and iod of the same object, so a test_io must not be copied or
    // moved. The tests therefore create it on the heap and hand over its address.
    explicit test_io(struct ndm_zone *zone)
    {
        snprintf(pool.name, sizeof(pool.name), "ztcsch_a0_t");
        pool.store = MSC_STORE_INLINE;
        z.zone = zone;
        z.pool = &pool;
        z.msc_storage.a.arr = rq;
        // a.cnt takes the size of one request in bytes; the number of requests goes into
        // max_msc_reqs below.
        z.msc_storage.a.cnt = sizeof(struct msc_req);
        z.max_iounits = T_UNITS;
        z.max_iodescs = T_UNITS;
        z.max_msc_reqs = T_REQS;
        z.sync_io_waitq_idx = NDM_SYNC_WAITQS;
        z.nio.iou = iou;
        z.nio.iodesc = iod;
        z.nio.wlc_type = -1;
        // A set end_io makes the submission asynchronous. Tests that want the synchronous path put
        // null here.
        z.nio.end_io = async_end;
    }
    struct nio *io() { return &z.nio; }
    /* Unit i with one buffer piece covering it. */
    void unit(int i, u64 offset, s32 len, u32 flags)
    {
        iou[i].offset = offset;
        iou[i].len = len;
        iou[i].flags = flags;
        iou[i].iodesc = &iod[i];
        // Buffers are spaced 0x100000 apart, so unit 1 gets 0x110000 and a wrong piece would show
        // in its address.
        iod[i].addr = 0x10000 + (u64)i * 0x100000;
        iod[i].len = len;
        // cnt follows the highest unit filled in. A test_io on which unit() was never called keeps
        // cnt 0, which some tests use as an invalid request.
        if (i + 1 > z.nio.cnt)
            z.nio.cnt = i + 1;
    }
    // Shared by all requests, so SetUp sets it back to 0. It is atomic because a completion may
    // run on another thread.
    static std::atomic<int> async_ends;
    static void async_end(struct nio *, int) { async_ends++; }
};
std::atomic<int> test_io::async_ends;

#define DW_ALL (IOU_FLAG_DW_START | IOU_FLAG_DW_WRITE | IOU_FLAG_DW_COMMIT)
// IOU_FLAG_DEPENDENT sits on the owner, the first unit of a pair, and says that the next unit
// depends on it. The dependent itself carries DW_DEP without that flag.
#define DW_DEP_OWNER (IOU_FLAG_ONESCH | IOU_FLAG_DW_WRITE | IOU_FLAG_DEPENDENT)
#define DW_DEP (IOU_FLAG_ONESCH | IOU_FLAG_DW_WRITE)

/* The frozen-state line ending in tail. */
bool has_freeze_tail(const std::string &tail)
{
    // Compares the end of the line, so text after the expected detail is a mismatch too. The size
    // check comes first because the unsigned subtraction would wrap for a line shorter than tail.
    for (const std::string &l : log_lines())
        if (l.find("CRITICAL. The card is in frozen state") != std::string::npos && l.size() >= tail.size() &&
            l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    return false;
}

class Submit : public SchZoneTest {
protected:
    void SetUp() override
    {
        SchZoneTest::SetUp();
        ASSERT_EQ(mp_ctr_grp_init_ctrs(&dev->usage_ctrs, NDM_USAGE_N), 0);
        ASSERT_EQ(submit_init(zone), 0);
        // With 1 << 30 bytes per DU, an offset of 1 << 30 is the start of the second DU, which the
        // dependents test relies on.
        struct lbn2pbn_geom g = {SCH_FIX_DUS, 1ull << 30, 32768, 0};
        ASSERT_EQ(lbn2pbn_init(&g, &zone->l2p, zone->ctrl), 0);
        standins_install();
        test_io::async_ends = 0;
    }
    void TearDown() override
    {
        standins_remove();
        // Without a zone, reading zone->l2p would follow a null pointer.
        if (zone) {
            lbn2pbn_cleanup(zone->l2p);
            submit_cleanup(zone);
            mp_ctr_grp_cleanup_ctrs(&dev->usage_ctrs);
        }
        SchZoneTest::TearDown();
    }
    u64 usage(u32 i) { return mp_ctr_grp_get_val(&dev->usage_ctrs, i); }
};

TEST_F(Submit, DelayedWriteStagesLinkFromTheHead)
{
    struct stage_case {
        const char *what;
        u32 flags;
        u32 kinds[3];
        u32 nreqs;
        u16 early;
    };
    // Each stage flag makes one request, in the order start, write, commit. Two planes raise the
    // kinds 1, 2, 3 by 9 to 10, 11, 12, except for a write without its edges, which keeps 2. A
    // unit without the write stage asks for no early completion.
    const stage_case cases[] = {
        {"start, write, commit", DW_ALL, {1, 2, 3}, 3, 1},
        {"double plane", DW_ALL | IOU_FLAG_DOUBLE_PLANE, {10, 11, 12}, 3, 1},
        {"double-plane lone write keeps 2", IOU_FLAG_DW_WRITE | IOU_FLAG_DOUBLE_PLANE, {2}, 1, 1},
        {"start and commit: no early completion", IOU_FLAG_DW_START | IOU_FLAG_DW_COMMIT, {1, 3}, 2, 0},
    };
    for (const stage_case &c : cases) {
        SCOPED_TRACE(c.what);
        sch_standin.calls.clear();
        auto t = std::make_unique<test_io>(zone);
        t->io()->op = NIO_OP_DW;
        t->unit(0, 0, 4096, c.flags);
        ASSERT_EQ(ndm_submit_io(t->io(), 0), 0);
        ASSERT_EQ(sch_standin.calls.size(), 1u);
        const submit_call &k = sch_standin.calls[0];
        EXPECT_EQ(k.z, &t->z);
        EXPECT_EQ(k.first, 0u);
        EXPECT_EQ(k.nreqs, c.nreqs);
        EXPECT_EQ(k.count2, c.early);
        EXPECT_EQ(k.is_first, 1);
        EXPECT_EQ(k.is_last, 1);
        EXPECT_EQ(k.do_comp_work, 1);
        // The head counts the requests that follow it, so three stages give 2 and a lone write
        // gives 0.
        EXPECT_EQ(t->rq[0].grp_cnt, c.nreqs - 1);
        bool dp = c.flags & IOU_FLAG_DOUBLE_PLANE;
        for (u32 i = 0; i < c.nreqs; i++) {
            const struct msc_req &q = t->rq[i];
            EXPECT_EQ(q.stat_kind, c.kinds[i]) << i;
            EXPECT_EQ(q.zio, &t->z);
            EXPECT_EQ(q.iou, &t->iou[0]);
            /* edges cover the write block of every column, twice for two planes */
            EXPECT_EQ(q.len, q.op == MSC_OP_DW_WRITE ? 4096u : (dp ? 2u : 1u) * 131072u) << i;
            // A link holds the address of the next request's link field, not of the request
            // itself, hence the cast. The last one is null.
            EXPECT_EQ(q.link, i + 1 < c.nreqs ? reinterpret_cast<struct msc_req **>(&t->rq[i + 1].link) : nullptr);
        }
        // The recording entry completes nothing, so the request is still out.
        EXPECT_EQ(t->z.in_use, 1u);
    }
    EXPECT_EQ(usage(NDM_USAGE_IO_SUBMITTED), 4u);
    // Three requests each from the first two cases, one from the lone write and two from start
    // with commit, 9 in all. Early completions come from the first three cases only.
    EXPECT_EQ(usage(NDM_USAGE_MSC_SUBMITTED), 3u + 3 + 1 + 2);
    EXPECT_EQ(usage(NDM_USAGE_EARLY_MSC_SUBMITTED), 3u);
}

TEST_F(Submit, DependentsFillThePartFromItsEnd)
{
    auto t = std::make_unique<test_io>(zone);
    t->io()->op = NIO_OP_DW;
    t->unit(0, 0, 4096, DW_DEP_OWNER);
    t->unit(1, 1ull << 30, 4096, DW_DEP);     /* on the other DU */
    t->unit(2, 4096, 4096, DW_DEP_OWNER);
    t->unit(3, (1ull << 30) + 4096, 4096, DW_DEP);
    // Preset to a value that differs from the reset one, so that the check at the end proves a
    // write to the dependent as well.
    t->iou[1].comp_word = 0;
    ASSERT_EQ(ndm_submit_io(t->io(), 1), 0);
    ASSERT_EQ(sch_standin.calls.size(), 1u);
    // nreqs counts only the two owners; the two dependents are reported through count2.
    EXPECT_EQ(sch_standin.calls[0].nreqs, 2u);
    EXPECT_EQ(sch_standin.calls[0].count2, 2);
    EXPECT_EQ(sch_standin.calls[0].do_comp_work, 0);
    // Owners fill the array from the front and dependents from the back of the four slots: unit 0
    // goes to 0, unit 1 to 3, unit 2 to 1 and unit 3 to 2. A -1 marks the role that the unit does
    // not have.
    const int owner_at[] = {0, -1, 1, -1}, dep_at[] = {-1, 3, -1, 2};
    for (int u = 0; u < 4; u++) {
        int at = owner_at[u] >= 0 ? owner_at[u] : dep_at[u];
        EXPECT_EQ(t->rq[at].iou, &t->iou[u]) << u;
        EXPECT_EQ(t->rq[at].op, (u32)MSC_OP_DW_WRITE);
        // Units 1 and 3 start at 1 << 30 or above and so belong to the second DU, which matches
        // the lowest bit of the unit number.
        EXPECT_EQ(t->rq[at].du, &fx->dus[u & 1]);
    }
    // The owner points at its dependent, so the first owner pairs with the last slot and the
    // second with the one before it.
    EXPECT_EQ(t->rq[0].paired, &t->rq[3]);
    EXPECT_EQ(t->rq[1].paired, &t->rq[2]);
    EXPECT_EQ(t->iou[1].comp_word, 0xFFFF);    /* the dependent's fields reset too */
}

TEST_F(Submit, SubBlockReadMakesTwoPairedHalves)
{
    auto t = std::make_unique<test_io>(zone);
    t->io()->op = NIO_OP_SUB_BI_READ;
    t->unit(0, 32768, 32768, 0);
    ASSERT_EQ(ndm_submit_io(t->io(), 0), 0);
    ASSERT_EQ(sch_standin.calls.size(), 1u);
    EXPECT_EQ(sch_standin.calls[0].nreqs, 2u);
    EXPECT_EQ(sch_standin.calls[0].count2, 0);
    EXPECT_EQ(t->rq[0].uflags, 0x800);
    EXPECT_EQ(t->rq[1].uflags, 0x1000);
    EXPECT_EQ(t->rq[0].stat_kind, 8u);
    // Here the second half points back at the first and the first points nowhere, the reverse of
    // the owner and dependent pairs above.
    EXPECT_EQ(t->rq[1].paired, &t->rq[0]);
    EXPECT_EQ(t->rq[0].paired, nullptr);
}

TEST_F(Submit, RefusesBadRequestsBeforeTheEntry)
{
    struct refuse_case {
        const char *what;
        u32 op, io_flags;
        int units;
        u64 offset;
        s32 len;
        u32 flags[2];
        u32 first, count;       /* count 0: the whole request */
        bool no_dp_zone;
        const char *msg;
        const char *dump;
    };
    // Data ends at 98304, so a read there lies wholly on the ECC area, while 97792 + 1024 = 98816
    // runs 512 bytes into it. 4u << 20 is the 4194304 of the message, the start of an odd erase
    // block. The flag words 0x59 and 0x51 differ just by the start flag. With count 1 the
    // dependent falls outside the part, and first 1 plus count 2 reaches 3 with a cnt of 2.
    const refuse_case cases[] = {
        {"count 0", NIO_OP_READ, 0, 0, 0, 512, {0}, 0, 0, false, "IO submission failed due to invalid count 0.",
         "INVAL-CNT: iot "},
        {"pci scattered read", NIO_OP_READ, NIO_FLAG_PCI_SCATTERED, 1, 0, 512, {0}, 0, 0, false,
         "IO submission failed due to invalid pci scattered flag. io-flags 0x40, opcode=0.", nullptr},
        {"read on ECC area", NIO_OP_READ, 0, 1, 98304, 512, {0}, 0, 0, false,
         "IOunit with offset 98304, length 512 is on ECC area.", nullptr},
        {"delayed write into the ECC area", NIO_OP_DW, 0, 1, 97792, 1024, {IOU_FLAG_DW_WRITE}, 0, 0, false,
         "IOunit with offset 97792, length 1024 is on ECC area.", nullptr},
        {"double-plane read without capability", NIO_OP_READ, 0, 1, 0, 512, {IOU_FLAG_DOUBLE_PLANE}, 0, 0, true,
         "IOUnit flags has double plane flag set, but zone a0 has no double plane support.", nullptr},
        {"double plane in an odd erase block", NIO_OP_DW, 0, 1, 4u << 20, 4096,
         {DW_ALL | IOU_FLAG_DOUBLE_PLANE}, 0, 0, false, "IOUnit offset 4194304 is not in the first plane.", nullptr},
        {"dependent with start and write", NIO_OP_DW, 0, 2, 0, 4096,
         {DW_DEP_OWNER | IOU_FLAG_DW_START, DW_DEP}, 0, 0, false,
         "Invalid iounit with dependency(op=1 iou_flags=0x59 io_flags=0x0).", nullptr},
        {"dependent past the part", NIO_OP_DW, 0, 2, 0, 4096, {DW_DEP_OWNER, DW_DEP}, 0, 1, false,
         "Invalid iounit with dependency(op=1 iou_flags=0x51 io_flags=0x0).", nullptr},
        {"range past cnt", NIO_OP_READ, 0, 2, 0, 512, {0, 0}, 1, 2, false,
         "Invalid partial IO range(first=1 count=2 cnt=2).", "IOUNIT_VALIDATION_FAIL: iot "},
    };
    for (const refuse_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Log and recorded calls are cleared for each case, because the checks below expect
        // exactly one message and no call.
        plat_dmesg_clear();
        sch_standin.calls.clear();
        zone->cap_mask = c.no_dp_zone ? 0 : ZONE_CAP_DOUBLE_PLANE;
        auto t = std::make_unique<test_io>(zone);
        t->io()->op = c.op;
        t->io()->flags = c.io_flags;
        t->io()->end_io = nullptr;     /* a refused synchronous part is not left armed */
        for (int i = 0; i < c.units; i++)
            t->unit(i, c.offset + (u64)i * 4096, c.len, c.flags[i]);
        // A count of 0 in the table stands for the whole request. In the first case cnt is 0 as
        // well, which is the value being refused.
        u32 count = c.count ? c.count : (u32)t->io()->cnt;
        EXPECT_EQ(ndm_submit_partial_io(t->io(), 0, c.first, count, 1, 1), -EINVAL);
        EXPECT_EQ(count_lines_with(c.msg), 1);
        if (c.dump) {
            EXPECT_EQ(count_lines_with(c.dump), 1);
        }
        EXPECT_TRUE(sch_standin.calls.empty());
        // A refused request must not stay marked as in use, or its next submission would be taken
        // for a reuse.
        EXPECT_EQ(t->z.in_use, 0u);
        EXPECT_EQ(t->io()->end_io, nullptr);
    }
    EXPECT_EQ(usage(NDM_USAGE_IO_SUBMITTED), 0u);
}

TEST_F(Submit, TwoPlaneDelayedWriteIsWholeOrWithinItsFirstPlane)
{
    /* 98304 data bytes a plane in a 131072-byte write block: a partial
     * two-plane write is walked over the first plane's rows only. */
    struct dp_case {
        const char *what;
        u64 offset;
        s32 len;
        bool accepted;
    };
    // A partial write must end within the first 98304 bytes of its block: 94208 + 4096 just fits,
    // while 0 + 102400 and 94208 + 8192 both reach 102400. The full 196608 bytes are accepted only
    // from the start of the block, so the same length at 4096 is refused.
    const dp_case cases[] = {
        {"whole two-plane block", 0, 2 * 98304, true},
        {"first plane's last read block", 98304 - 4096, 4096, true},
        {"one plane's data", 131072, 98304, true},
        {"past one plane's data", 0, 98304 + 4096, false},
        {"across the first plane's end", 98304 - 4096, 8192, false},
        {"two planes' length off the block start", 4096, 2 * 98304, false},
    };
    zone->cap_mask = ZONE_CAP_DOUBLE_PLANE;
    for (const dp_case &c : cases) {
        SCOPED_TRACE(c.what);
        plat_dmesg_clear();
        sch_standin.calls.clear();
        auto t = std::make_unique<test_io>(zone);
        t->io()->op = NIO_OP_DW;
        t->unit(0, c.offset, c.len, IOU_FLAG_DW_WRITE | IOU_FLAG_DOUBLE_PLANE);
        char line[96];
        snprintf(line, sizeof(line), "IOunit with offset %llu, length %d is on ECC area.",
                 (unsigned long long)c.offset, (int)c.len);
        // Accepted writes keep the asynchronous callback, since nothing completes them here and a
        // synchronous call would wait for that.
        if (c.accepted) {
            EXPECT_EQ(ndm_submit_io(t->io(), 0), 0);
            EXPECT_EQ(sch_standin.calls.size(), 1u);
            EXPECT_EQ(count_lines_with(line), 0);
        } else {
            // With no callback this is a synchronous call, so the refusal must come back as the
            // return value without any wait.
            t->io()->end_io = nullptr;
            EXPECT_EQ(ndm_submit_io(t->io(), 0), -EINVAL);
            EXPECT_TRUE(sch_standin.calls.empty());
            EXPECT_EQ(count_lines_with(line), 1);
        }
    }
}

TEST_F(Submit, FailedLaterPartKeepsTheRequestInUse)
{
    auto t = std::make_unique<test_io>(zone);
    t->io()->op = NIO_OP_READ;
    t->unit(0, 0, 512, 0);
    t->unit(1, 98304, 512, 0);      /* on the ECC area */
    // The first part covers unit 0 and is marked first but not last, so the request stays open for
    // another part.
    ASSERT_EQ(ndm_submit_partial_io(t->io(), 0, 0, 1, 1, 0), 0);
    EXPECT_EQ(t->z.msc_used, 1u);
    EXPECT_EQ(ndm_submit_partial_io(t->io(), 0, 1, 1, 0, 1), -EINVAL);
    EXPECT_EQ(sch_standin.calls.size(), 1u);
    // The request of the first part is still outstanding, so refusing the second must not release
    // the whole zio.
    EXPECT_EQ(t->z.in_use, 1u);
    standin_complete(&t->z, 1, 0);
    EXPECT_EQ(test_io::async_ends, 0);  /* not for the failed part */
}

TEST_F(Submit, SynchronousSubmissionReturnsTheCompletionStatus)
{
    /* completion within the entry: the submitter returns at once */
    auto t = std::make_unique<test_io>(zone);
    t->io()->op = NIO_OP_ERASE;
    t->io()->end_io = nullptr;
    t->unit(0, 4u << 20, 4u << 20, 0);
    // Replaces the recording entry with one that completes the request before it returns.
    // msc_submitted and last_part are filled in first, so the completion already finds the final
    // count and the last-part mark.
    sch_entry.sch_submit_zio = [](struct zio *z, u32 first, u32 nreqs, u16 count2, u8 f, u8 l, u8 d) {
        sch_standin.calls.push_back({z, first, nreqs, count2, f, l, d});
        z->msc_submitted = (u16)nreqs;
        z->last_part = 1;
        standin_complete(z, nreqs, -5);
    };
    // The status handed to the completion, -5, becomes the return value of the submission.
    EXPECT_EQ(ndm_submit_io(t->io(), 0), -5);
    // end_io must be null again afterwards, so that the same request could be submitted
    // synchronously once more.
    EXPECT_EQ(t->io()->end_io, nullptr);
    EXPECT_EQ(t->z.in_use, 0u);

    /* completion after the submitter went to sleep */
    standins_install();
    auto u = std::make_unique<test_io>(zone);
    u->io()->op = NIO_OP_READ;
    u->io()->end_io = nullptr;
    u->unit(0, 0, 512, 0);
    // 1 is neither success nor a negative error, so as long as rc reads 1 the submitter has not
    // returned.
    std::atomic<int> rc{1};
    std::thread s([&] { rc = ndm_submit_io(u->io(), 0); });
    // Completing is allowed only after the part has been handed over, which last_part shows. The
    // pause after it gives the submitter time to reach its wait.
    ASSERT_TRUE(ztc_wait_for([&] { return u->z.last_part == 1; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rc, 1);
    standin_complete(&u->z, 1, 0);
    s.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(u->io()->end_io, nullptr);
}

TEST_F(Submit, ListWaitsForEveryCallbackOutsidePolledMode)
{
    std::unique_ptr<test_io> t[3];
    struct nio_list_ent ents[3] = {};
    for (int i = 0; i < 3; i++) {
        t[i] = std::make_unique<test_io>(zone);
        t[i]->io()->op = NIO_OP_READ;
        // Distinct values per request, so that the check at the end would notice data that was
        // lost or swapped between entries.
        t[i]->io()->end_io_data = 100 + i;
        if (i != 1)
            t[i]->unit(0, 0, 512, 0);   /* the second has cnt 0 */
        ents[i].nio = t[i]->io();
    }
    std::atomic<int> rc{1};
    std::thread s([&] { rc = ndm_submit_io_list(ents, 3); });
    // The third request getting through shows that the refusal of the second does not stop the
    // list.
    ASSERT_TRUE(ztc_wait_for([&] { return t[2]->z.last_part == 1; }, 5000));
    standin_complete(&t[0]->z, 1, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rc, 1);                   /* the third is still out */
    standin_complete(&t[2]->z, 1, 0);
    s.join();
    // One refused entry decides the overall result, although the other two succeeded; the status
    // of each entry tells them apart.
    EXPECT_EQ(rc, -EINVAL);
    const int want[] = {0, -EINVAL, 0};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(ents[i].status, want[i]) << i;
        // The caller's callback and data must be in place after the call, yet async_ends stays 0:
        // the list reports through status and never runs the callback.
        EXPECT_EQ(t[i]->io()->end_io, (nio_end_io_t)test_io::async_end) << i;
        EXPECT_EQ(t[i]->io()->end_io_data, 100u + i) << i;
    }
    EXPECT_EQ(test_io::async_ends, 0);
    EXPECT_EQ(ndm_submit_io_list(ents, 0), -EINVAL);
}

TEST_F(Submit, FirstPartOnARequestInUseFreezes)
{
    /* the parked thread keeps it */
    test_io *t = new test_io(zone);
    t->io()->op = NIO_OP_READ;
    t->unit(0, 0, 512, 0);
    // Marks the request as already submitted, so that a first part on it counts as reuse.
    t->z.in_use = 1;
    char ptr[32];
    // The message prints the zio's address, so the expected text has to be built at run time.
    snprintf(ptr, sizeof(ptr), "%p", (void *)&t->z);
    // Detached because the submission is not expected to return once the card is frozen.
    std::thread([t] { ndm_submit_io(t->io(), 0); }).detach();
    ASSERT_TRUE(plat_dmesg_wait("frozen state", 5000));
    EXPECT_TRUE(has_freeze_tail(std::string("ZIO already in use(zio=") + ptr + ") on device 0, Zone a0"));
    EXPECT_EQ(count_lines_with("IO structure reused.  IO structure address: 0x"), 1);
    EXPECT_EQ(dev->frozen, 1u);
    EXPECT_TRUE(sch_standin.calls.empty());
}

/* A request without a zone is never followed into it: a fresh one is
 * refused, one in use freezes with the zone-less detail and sets no card's
 * frozen flag. */
TEST_F(Submit, RequestWithoutAZoneIsRefusedOrFreezesWithoutOne)
{
    auto t = std::make_unique<test_io>(zone);
    t->io()->op = NIO_OP_READ;
    t->unit(0, 0, 512, 0);
    t->z.zone = nullptr;
    // Cleared so that the count of exactly one refusal line covers this submission only.
    plat_dmesg_clear();
    EXPECT_EQ(ndm_submit_io(t->io(), 0), -EINVAL);
    EXPECT_EQ(count_lines_with("IO submission failed due to invalid IO structure."), 1);
    EXPECT_EQ(t->z.in_use, 0u);
    EXPECT_TRUE(sch_standin.calls.empty());

    /* the parked thread keeps it */
    test_io *u = new test_io(zone);
    u->io()->op = NIO_OP_READ;
    u->unit(0, 0, 512, 0);
    // The same missing zone, but now with in_use set: the reuse check has to act before the zone
    // is looked at.
    u->z.zone = nullptr;
    u->z.in_use = 1;
    char ptr[32];
    snprintf(ptr, sizeof(ptr), "%p", (void *)&u->z);
    std::thread([u] { ndm_submit_io(u->io(), 0); }).detach();
    ASSERT_TRUE(plat_dmesg_wait("frozen state", 5000));
    // Without a zone the message can't name a device, and there is no card to mark, so dev->frozen
    // stays 0.
    EXPECT_TRUE(has_freeze_tail(std::string("ZIO already in use(zio=") + ptr + ");Invalid zone desc"));
    EXPECT_EQ(dev->frozen, 0u);
    EXPECT_TRUE(sch_standin.calls.empty());
}

} // namespace

namespace {

TEST_F(Submit, RecorderKeepsEveryPartWithItsUnitsBeforeAnyCheck)
{
    // Recording starts with construction and stops with destruction, which is why the recorder is
    // on the heap and can be ended in the middle of the test.
    auto rec = std::make_unique<ndm_submit_recorder>();
    auto a = std::make_unique<test_io>(zone);
    a->io()->op = NIO_OP_READ;
    a->unit(0, 0, 512, 0);
    a->unit(1, 4096, 1024, 0);
    // The second argument, 1, asks for no completion work and must appear in the recorded part as
    // no_comp_work.
    ASSERT_EQ(ndm_submit_io(a->io(), 1), 0);

    auto b = std::make_unique<test_io>(zone);
    b->io()->op = NIO_OP_READ;
    b->unit(0, 8192, 512, 0);
    b->unit(1, 12288, 2048, 0);
    // b is handed over in two parts of one unit each, which must be recorded as two entries for
    // the same io.
    ASSERT_EQ(ndm_submit_partial_io(b->io(), 0, 0, 1, 1, 0), 0);
    ASSERT_EQ(ndm_submit_partial_io(b->io(), 0, 1, 1, 0, 1), 0);

    /* Refused, but recorded as handed over. */
    auto c = std::make_unique<test_io>(zone);
    c->io()->op = NIO_OP_DW;
    c->io()->flags = NIO_FLAG_USB_IOUS;
    c->unit(0, 65536, 4096, DW_ALL | IOU_FLAG_SKIP_SLICE);
    // Two different mask words, so that a swapped or dropped word is noticed.
    c->iou[0].skip_slice_mask[0] = 0x5;
    c->iou[0].skip_slice_mask[1] = 0xa0;
    ndm_submit_io(c->io(), 0);

    std::vector<ndm_rec_part> parts = rec->parts();
    // Fatal on a mismatch, because the loop below indexes wants by the position of the part.
    ASSERT_EQ(parts.size(), 4u);
    struct want {
        const struct nio *io;
        u32 op, flags, no_comp_work, first, count;
        bool is_first, is_last;
        std::vector<ndm_rec_unit> units;
    };
    // Parts are listed in the order of the calls, and each holds its own units only: the second
    // part of b has first 1 and just the unit at 12288.
    const want wants[] = {
        {a->io(), NIO_OP_READ, 0, 1, 0, 2, true, true, {{0, 512, 0, {0, 0}}, {4096, 1024, 0, {0, 0}}}},
        {b->io(), NIO_OP_READ, 0, 0, 0, 1, true, false, {{8192, 512, 0, {0, 0}}}},
        {b->io(), NIO_OP_READ, 0, 0, 1, 1, false, true, {{12288, 2048, 0, {0, 0}}}},
        {c->io(), NIO_OP_DW, NIO_FLAG_USB_IOUS, 0, 0, 1, true, true,
         {{65536, 4096, DW_ALL | IOU_FLAG_SKIP_SLICE, {0x5, 0xa0}}}},
    };
    for (size_t i = 0; i < parts.size(); i++) {
        SCOPED_TRACE(i);
        const ndm_rec_part &p = parts[i];
        const want &w = wants[i];
        EXPECT_EQ(p.io, w.io);
        EXPECT_EQ(p.op, w.op);
        EXPECT_EQ(p.flags, w.flags);
        EXPECT_EQ(p.no_comp_work, w.no_comp_work);
        EXPECT_EQ(p.first, w.first);
        EXPECT_EQ(p.count, w.count);
        EXPECT_EQ(p.is_first_submit, w.is_first);
        EXPECT_EQ(p.is_last_submit, w.is_last);
        // Also fatal, as the inner loop reads both vectors up to the recorded size.
        ASSERT_EQ(p.units.size(), w.units.size());
        for (size_t k = 0; k < p.units.size(); k++) {
            EXPECT_EQ(p.units[k].offset, w.units[k].offset);
            EXPECT_EQ(p.units[k].len, w.units[k].len);
            EXPECT_EQ(p.units[k].flags, w.units[k].flags);
            EXPECT_EQ(p.units[k].skip_slice_mask[0], w.units[k].skip_slice_mask[0]);
            EXPECT_EQ(p.units[k].skip_slice_mask[1], w.units[k].skip_slice_mask[1]);
        }
    }
    EXPECT_EQ(rec->parts_of(NIO_OP_DW).size(), 1u);
    standin_complete(&a->z, 2, 0);
    // Both parts of b are completed together, one request from each.
    standin_complete(&b->z, 2, 0);
    rec.reset();
    EXPECT_EQ(ndm_submit_rec_hook.load(), nullptr) << "off once the recorder goes";

    /* A recorder sees only what comes in its life. */
    auto d = std::make_unique<test_io>(zone);
    d->io()->op = NIO_OP_READ;
    d->unit(0, 16384, 512, 0);
    // Submitted while no recorder exists, so the one created below must start out empty.
    ASSERT_EQ(ndm_submit_io(d->io(), 0), 0);
    standin_complete(&d->z, 1, 0);
    ndm_submit_recorder later;
    EXPECT_TRUE(later.parts().empty());
    // The old d is destroyed here, which is allowed because its one request was completed above.
    d = std::make_unique<test_io>(zone);
    d->io()->op = NIO_OP_READ;
    d->unit(0, 20480, 512, 0);
    ASSERT_EQ(ndm_submit_io(d->io(), 0), 0);
    ASSERT_EQ(later.parts().size(), 1u);
    EXPECT_EQ(later.parts()[0].units[0].offset, 20480u);
    standin_complete(&d->z, 1, 0);
}

} // namespace
