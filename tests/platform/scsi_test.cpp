/* The SCSI midlayer in process, against the memory-backed test target:
 * CDB decoding, SG copies, claims, queue depth and transfer limits, retries,
 * path removal, and the disk node's reads and writes. */
#include "plat_test.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <vector>

#include "scsitgt.h"

namespace {

// Drives the midlayer by three routes, plat_scsi_command, the vmk_Scsi calls and the disk node,
// and compares the answers with what the test target counted. The small builders make requests,
// and the Scsi fixture creates targets, claims their paths and destroys them after the test. It
// sits on ManualClock, so kernel time moves only when a test advances it, and a test must first
// wait until the other thread is asleep on that clock. With SCSITGT_HOLD a command stays in the
// target until released, so its sender cannot be joined before that. The last tests use
// ManualClock alone, for timers and world calls.
plat_scsi_request cdb_only(std::vector<u8> cdb)
{
    plat_scsi_request rq;
    rq.cdb = std::move(cdb);
    return rq;
}

// Builds a request that reads n bytes to the host. n has to agree with the block count in the CDB,
// as nothing here derives one from the other.
plat_scsi_request data_in(std::vector<u8> cdb, u32 n)
{
    plat_scsi_request rq;
    rq.cdb = std::move(cdb);
    rq.read = true;
    rq.in_len = n;
    return rq;
}

// READ(10) with big-endian fields: the address in bytes 2 to 5, the count in bytes 7 and 8. A
// count of 0x0102 is stored as 1, 2.
std::vector<u8> read10(u32 lba, u16 n)
{
    return {0x28, 0, (u8)(lba >> 24), (u8)(lba >> 16), (u8)(lba >> 8), (u8)lba, 0, (u8)(n >> 8), (u8)n, 0};
}

class Scsi : public ManualClock {
protected:
    void SetUp() override
    {
        ManualClock::SetUp();
        // The busy count is not tied to a target, so one left over from an earlier test would make
        // the claims in make() fail.
        plat_scsi_set_claim_busy(0);
    }
    void TearDown() override
    {
        // Inline completion first, then the release: a command that arrives between the two
        // completes at once, and destroy finds none outstanding.
        for (scsitgt *t : tgts) {
            scsitgt_set_completion(t, SCSITGT_INLINE);
            scsitgt_release(t, ~0u);
            EXPECT_TRUE(scsitgt_destroy(t));
        }
        // Checked once every target is destroyed, when no path may be left to show up in the next
        // test's list.
        EXPECT_TRUE(plat_scsi_paths().empty());
        ManualClock::TearDown();
    }
    scsitgt *make(const char *name, u64 blocks, int depth = 8, u64 xfer = 0, u32 targets = 1)
    {
        scsitgt_config cfg = {name, targets, blocks, depth, xfer, 0, nullptr};
        scsitgt *t = scsitgt_create(&cfg);
        EXPECT_NE(t, nullptr);
        if (!t)
            return nullptr;
        // Recorded before the claims, so that teardown destroys the target even if a claim fails.
        tgts.push_back(t);
        for (u32 i = 0; i < targets; i++)
            EXPECT_EQ(scsitgt_claim(t, i, 1), VMK_OK);
        return t;
    }
    std::vector<scsitgt *> tgts;
};

TEST(ScsiCdb, DecodesStartAndCountOfEveryReadAndWriteForm)
{
    struct lba_case {
        const char *what;
        std::vector<u8> cdb;
        VMK_ReturnStatus rc;
        u64 lba;
        u32 lbc;
    };
    // The six-byte forms have a 21-bit address, so the top three bits of byte 1 are dropped: e0 00
    // 01 is block 1. Their length 0 means 256 blocks, whereas in the ten-byte form 0 means none.
    // The short READ(10) has 9 of its 10 bytes and is refused.
    const lba_case cases[] = {
        {"READ(6)", {0x08, 0x1f, 0xff, 0xfe, 8, 0}, VMK_OK, 0x1ffffe, 8},
        {"WRITE(6) length 0 is 256", {0x0a, 0, 0, 9, 0, 0}, VMK_OK, 9, 256},
        {"READ(6) drops the LUN bits", {0x08, 0xe0, 0x00, 0x01, 1, 0}, VMK_OK, 1, 1},
        {"READ(10)", {0x28, 0, 0xde, 0xad, 0xbe, 0xef, 0, 0x12, 0x34, 0}, VMK_OK, 0xdeadbeef, 0x1234},
        {"WRITE(10) length 0", {0x2a, 0, 0, 0, 0, 5, 0, 0, 0, 0}, VMK_OK, 5, 0},
        {"READ(16)", {0x88, 0, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0, 0, 0x01, 0x00, 0, 0},
         VMK_OK, 0x100000002ULL, 0x100},
        {"WRITE(16) full count", {0x8a, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0, 0},
         VMK_OK, 0xfffffffffffffffeULL, 0xffffffffu},
        {"READ(10) cut short", {0x28, 0, 0, 0, 0, 1, 0, 0, 1}, VMK_BAD_PARAM, 0, 0},
        {"INQUIRY is no read", {0x12, 0, 0, 0, 96, 0}, VMK_BAD_PARAM, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct vmk_ScsiCommand cmd = {};
        memcpy(cmd.cdb, c.cdb.data(), c.cdb.size());
        // The length is what marks a command as cut short; the rest of the cdb array is zero
        // either way.
        cmd.cdbLen = (u32)c.cdb.size();
        u64 lba = 0;
        u32 lbc = 0;
        ASSERT_EQ(vmk_ScsiGetLbaLbc(&cmd, &lba, &lbc), c.rc);
        // The outputs are compared on success only; what a refused call leaves in them is not part
        // of the check.
        if (c.rc == VMK_OK) {
            EXPECT_EQ(lba, c.lba);
            EXPECT_EQ(lbc, c.lbc);
        }
    }
}

TEST(ScsiSg, CopiesAcrossElementsAndNeverPastTheData)
{
    vmk_MemPool pool;
    ASSERT_EQ(vmk_MemPoolCreate("sgtest", &pool), VMK_OK);
    vmk_MA ma;
    ASSERT_EQ(vmk_MemPoolAlloc(pool, 2, &ma), VMK_OK);
    vmk_VA va;
    ASSERT_EQ(vmk_MA2VA(ma, 8192, &va), VMK_OK);
    memset((void *)va, 0xee, 8192);

    /* Three elements of 100, 4000 and 700 bytes: 4800 in all. */
    alignas(8) u8 raw[sizeof(vmk_SgArray) + 3 * sizeof(vmk_SgElem)] = {};
    // The elements trail the header, so the raw buffer is sized for the header and three of them
    // and aligned for both.
    auto *sg = reinterpret_cast<vmk_SgArray *>(raw);
    sg->maxElems = sg->numElems = 3;
    // The elements lie out of order with gaps between them: bytes 5000 to 5099, then 0 to 3999,
    // then 6000 to 6699. A copy that ran straight on through memory would show.
    sg->elem[0] = {ma + 5000, 100, 0};
    sg->elem[1] = {ma, 4000, 0};
    sg->elem[2] = {ma + 6000, 700, 0};
    EXPECT_EQ(vmk_SgGetDataLen(sg), 4800u);

    // One byte more than the elements hold, so the refused length of 4801 still names real source
    // bytes.
    std::vector<u8> src(4801);
    std::iota(src.begin(), src.end(), 0);
    struct copy_case {
        u64 len;
        VMK_ReturnStatus rc;
    };
    // 50 ends inside the first element, 4100 exactly at the end of the second (100 + 4000), 4800
    // fills all three and 4801 is one too many.
    const copy_case cases[] = {{0, VMK_OK}, {50, VMK_OK}, {4100, VMK_OK}, {4800, VMK_OK}, {4801, VMK_BAD_PARAM}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        // Refilled for each length, or bytes left by the previous copy could pass for this one's.
        memset((void *)va, 0xee, 8192);
        EXPECT_EQ(vmk_SgCopyTo(sg, src.data(), c.len), c.rc);
        // The expected contents: the first len bytes come from the source and the rest keep the
        // 0xee fill, so a copy that runs too far fails.
        std::vector<u8> back(4800, 0xee);
        if (c.rc == VMK_OK)
            std::copy(src.begin(), src.begin() + (long)c.len, back.begin());
        /* Read through the elements: a refused copy wrote nothing. */
        std::vector<u8> seen(4800);
        // Gathers the three ranges in element order, without using the SG calls under test.
        memcpy(seen.data(), (const u8 *)va + 5000, 100);
        memcpy(seen.data() + 100, (const u8 *)va, 4000);
        memcpy(seen.data() + 4100, (const u8 *)va + 6000, 700);
        EXPECT_EQ(seen, back);
        std::vector<u8> out(4800, 0);
        if (c.rc == VMK_OK) {
            EXPECT_EQ(vmk_SgCopyFrom(out.data(), sg, c.len), VMK_OK);
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + (long)c.len, src.begin()));
        } else {
            EXPECT_EQ(vmk_SgCopyFrom(out.data(), sg, c.len), VMK_BAD_PARAM);
        }
    }
    /* An element outside machine memory: refused before a byte moves. */
    sg->elem[2].addr = 0x1000;
    EXPECT_EQ(vmk_SgCopyTo(sg, src.data(), 4800), VMK_INVALID_ADDRESS);
    // The pages go back before their pool is destroyed.
    ASSERT_EQ(vmk_MemPoolFree(pool, ma, 2), VMK_OK);
    ASSERT_EQ(vmk_MemPoolDestroy(pool), VMK_OK);
}

TEST_F(Scsi, ClaimAnswersBusyAsSetThenDiscoversAndMakesTheNode)
{
    // Not created through make(), which claims at once; here the busy answers have to come first.
    scsitgt_config cfg = {"tgta", 2, 1024, 4, 0, 0, nullptr};
    scsitgt *t = scsitgt_create(&cfg);
    ASSERT_NE(t, nullptr);
    tgts.push_back(t);

    plat_scsi_set_claim_busy(3);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(vmk_ScsiScanAndClaimPaths(scsitgt_name(t), 0, 0, 0), VMK_BUSY) << i;
    scsitgt_stats s;
    scsitgt_get_stats(t, &s);
    EXPECT_EQ(s.discovers[0], 0u);          /* busy answers before discovery */
    EXPECT_EQ(scsitgt_claim(t, 0, 1), VMK_OK);
    scsitgt_get_stats(t, &s);
    EXPECT_EQ(s.discovers[0], 1u);
    // One claim makes one discovery call for each of the indexes 0 and 1. Index 2 is counted on
    // removal, as the remove test shows.
    EXPECT_EQ(s.discovers[1], 1u);

    EXPECT_EQ(plat_scsi_paths(), std::vector<std::string>{"tgta:C0:T0:L0"});
    auto names = plat_dev_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "tgta:C0:T0:L0"), names.end());
    plat_scsi_path_info info;
    ASSERT_EQ(plat_scsi_path_get_info("tgta:C0:T0:L0", &info), 0);
    // The depth given in the target's config becomes the queue depth of the path.
    EXPECT_EQ(info.queue_depth, 4u);

    vmk_Name other;
    vmk_NameInitialize(&other, "nosuch");
    // Path 0:0:0 is claimed by now, so a second scan finds it existing. The adapter has targets 0
    // and 1, so target 2 is out of range.
    EXPECT_EQ(vmk_ScsiScanAndClaimPaths(scsitgt_name(t), 0, 0, 0), VMK_EXISTS);
    EXPECT_EQ(vmk_ScsiScanAndClaimPaths(&other, 0, 0, 0), VMK_NOT_FOUND);
    EXPECT_EQ(vmk_ScsiScanAndClaimPaths(scsitgt_name(t), 0, 2, 0), VMK_BAD_PARAM);
    // An adapter cannot be unregistered while a path of it is still claimed.
    EXPECT_EQ(vmk_ScsiUnregisterAdapter(scsitgt_adapter(t)), VMK_BUSY);
    /* A second target lists after the first. */
    EXPECT_EQ(scsitgt_claim(t, 1, 1), VMK_OK);
    EXPECT_EQ(plat_scsi_paths(), (std::vector<std::string>{"tgta:C0:T0:L0", "tgta:C0:T1:L0"}));
}

TEST_F(Scsi, KeepsAtMostTheQueueDepthOutstanding)
{
    scsitgt *t = make("tgtq", 1024, 3);
    scsitgt_set_completion(t, SCSITGT_HOLD);
    constexpr int N = 8;
    std::atomic<int> finished{0};
    std::vector<std::thread> th;
    std::vector<plat_scsi_result> res(N);
    // Starts at 1, which is not the success value, so a thread that stored no result would fail
    // the check below.
    std::vector<int> rc(N, 1);
    for (int i = 0; i < N; i++)
        th.emplace_back([&, i] {
            rc[i] = plat_scsi_command("tgtq:C0:T0:L0", data_in(read10((u32)i, 1), 512), &res[i]);
            finished++;
        });
    /* Three reach the target; the rest wait for a slot. */
    ASSERT_TRUE(ztc_wait_for([&] { return scsitgt_held(t) == 3; }, 5000));
    // Time for a fourth command to arrive if the depth were not kept; the wait above is satisfied
    // as soon as three are held.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(scsitgt_held(t), 3u);
    EXPECT_EQ(finished.load(), 0);
    int released = 0;
    while (finished.load() < N) {
        // A freed slot takes a moment to fill, so a release may find nothing held and return 0.
        // Summing the returns shows that each of the 8 commands was released exactly once.
        released += (int)scsitgt_release(t, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto &x : th)
        x.join();
    EXPECT_EQ(released, N);
    for (int i = 0; i < N; i++) {
        EXPECT_EQ(rc[i], 0);
        EXPECT_EQ(res[i].xfer, 512u);
    }
    scsitgt_stats s;
    scsitgt_get_stats(t, &s);
    // The limit is checked on both sides: the most the target ever had at once, and the most the
    // path counted.
    EXPECT_EQ(s.max_outstanding, 3u);
    plat_scsi_path_info info;
    ASSERT_EQ(plat_scsi_path_get_info("tgtq:C0:T0:L0", &info), 0);
    EXPECT_EQ(info.max_outstanding, 3u);
    EXPECT_EQ(info.outstanding, 0u);
}

TEST_F(Scsi, BoundsCommandsByThePathsTransferLimit)
{
    struct limit_case {
        const char *what;
        u64 set;            /* by discovery */
        u32 sg_max;
        u64 limit;
    };
    // Without a limit from discovery the bound is 128 * 4096 = 524288 bytes. With 16 SG entries it
    // is 16 * 4096 = 65536, although discovery set 1 MiB: the smaller bound wins.
    const limit_case cases[] = {
        {"set by discovery", 64 * 1024, 0, 64 * 1024},
        {"none set: what 128 page elements hold", 0, 0, 128 * 4096},
        {"bounded by the adapter's SG entries", 1 << 20, 16, 16 * 4096},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Kept out of tgts, because each round destroys its own target and the next one reuses the
        // name.
        scsitgt_config cfg = {"tgtx", 1, 4096, 4, c.set, c.sg_max, nullptr};
        scsitgt *t = scsitgt_create(&cfg);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(scsitgt_claim(t, 0, 1), VMK_OK);
        plat_scsi_path_info info;
        ASSERT_EQ(plat_scsi_path_get_info("tgtx:C0:T0:L0", &info), 0);
        EXPECT_EQ(info.xfer_limit, c.limit);
        // 65536 / 512 is 128 blocks. A command of exactly that size has to pass, and one block
        // more is refused with -EINVAL.
        u16 blocks = (u16)(c.limit / 512);
        plat_scsi_result r;
        EXPECT_EQ(plat_scsi_command("tgtx:C0:T0:L0", data_in(read10(0, blocks), (u32)c.limit), &r), 0);
        EXPECT_EQ(r.xfer, c.limit);
        EXPECT_EQ(plat_scsi_command("tgtx:C0:T0:L0", data_in(read10(0, (u16)(blocks + 1)), (u32)c.limit + 512), &r),
                  -EINVAL);
        EXPECT_TRUE(scsitgt_destroy(t));
    }
}

TEST_F(Scsi, RetriesHostTimeoutsUpToFiveTimes)
{
    scsitgt *t = make("tgtr", 1024);
    struct retry_case {
        unsigned timeouts;
        unsigned tries;
        u32 host;
    };
    // Five tries in all, the first included: 4 timeouts still succeed on the fifth try, while 5
    // use up every try and leave host status 3 with no data.
    const retry_case cases[] = {{0, 1, 0}, {2, 3, 0}, {4, 5, 0}, {5, 5, 3}, {7, 5, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.timeouts);
        scsitgt_timeout_next(t, c.timeouts);
        plat_scsi_result r;
        // The call returns 0 even when every try timed out: the command was carried out as far as
        // it went, and the outcome is in host_status.
        ASSERT_EQ(plat_scsi_command("tgtr:C0:T0:L0", data_in(read10(1, 1), 512), &r), 0);
        EXPECT_EQ(r.tries, c.tries);
        EXPECT_EQ(r.host_status, c.host);
        EXPECT_EQ(r.xfer, c.host ? 0u : 512u);
        // With 7 timeouts set and 5 tries made, 2 are left over; clearing them keeps them out of
        // the commands that follow.
        scsitgt_timeout_next(t, 0);
    }
    /* Sent on the submitter's thread, which keeps its CPU id. */
    scsitgt_stats s;
    scsitgt_get_stats(t, &s);
    EXPECT_EQ(s.entry_cpu, current->cpu);
    EXPECT_EQ(s.cmd_cpu, current->cpu);
    /* CHECK CONDITION is the target's answer, reported at once with its sense. */
    scsitgt_check_next(t, 1);
    plat_scsi_result r;
    ASSERT_EQ(plat_scsi_command("tgtr:C0:T0:L0", data_in(read10(1, 1), 512), &r), 0);
    EXPECT_EQ(r.tries, 1u);
    EXPECT_EQ(r.device_status, VMK_SCSI_DEVICE_CHECK_CONDITION);
    // In fixed-format sense data, byte 2 holds the sense key, 3 being a medium error, and byte 12
    // the additional code, 0x11 being an unrecovered read error.
    EXPECT_EQ(r.sense[2], 3);
    EXPECT_EQ(r.sense[12], 0x11);
    /* A command the adapter does not take is not retried. */
    scsitgt_refuse_next(t, 1);
    EXPECT_EQ(plat_scsi_command("tgtr:C0:T0:L0", cdb_only({0, 0, 0, 0, 0, 0}), &r), -EIO);
    // entry_status tells a command the adapter turned away from one that was taken and then
    // failed.
    EXPECT_EQ(r.entry_status, VMK_BUSY);
    EXPECT_EQ(r.tries, 1u);
}

TEST_F(Scsi, RemovePathWaitsTenSecondsForOutstandingCommandsThenRefuses)
{
    scsitgt *t = make("tgtm", 1024);
    scsitgt_set_completion(t, SCSITGT_HOLD);
    plat_scsi_result held_res;
    int held_rc = 1;
    std::thread holder([&] { held_rc = plat_scsi_command("tgtm:C0:T0:L0", data_in(read10(0, 1), 512), &held_res); });
    // The command has to be in the target before removal starts, or removal would find nothing to
    // wait for.
    ASSERT_TRUE(ztc_wait_for([&] { return scsitgt_held(t) == 1; }, 5000));

    /* Removal waits out the clock with the command still held: refused. */
    std::atomic<int> removed{-1};
    std::thread remover([&] { removed = vmk_ScsiRemovePath(scsitgt_name(t), 0, 0, 0); });
    // The remover must be asleep on the clock before time is advanced, or its ten seconds would
    // start counting from the later time.
    ASSERT_TRUE(wait_timed_waiters(1));
    plat_scsi_result r;
    // While a removal is waiting, the path already refuses new commands.
    EXPECT_EQ(plat_scsi_command("tgtm:C0:T0:L0", cdb_only({0, 0, 0, 0, 0, 0}), &r), -ENODEV);
    // 9990 ms is just short of the limit, and the real sleep gives an early return time to show as
    // something other than -1. A further 20 ms brings the total to 10010 and passes the limit.
    plat_clock_advance_ms(9990);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(removed.load(), -1);
    plat_clock_advance_ms(20);
    remover.join();
    // 0 is the refusal; the path is still listed afterwards.
    EXPECT_EQ(removed.load(), 0);
    EXPECT_EQ(plat_scsi_paths().size(), 1u);

    /* The path takes commands again; a removal that sees the last one
     * complete goes through, and the node goes with the path. */
    scsitgt_set_completion(t, SCSITGT_INLINE);
    EXPECT_EQ(plat_scsi_command("tgtm:C0:T0:L0", cdb_only({0, 0, 0, 0, 0, 0}), &r), 0);
    std::thread remover2([&] { removed = vmk_ScsiRemovePath(scsitgt_name(t), 0, 0, 0); });
    ASSERT_TRUE(wait_timed_waiters(1));
    // Frees the one command still held from before. Its completion ends the second removal without
    // any advance of the clock.
    EXPECT_EQ(scsitgt_release(t, 1), 1u);
    remover2.join();
    holder.join();
    EXPECT_EQ(removed.load(), 1);
    // The removals did not cost the held command anything: it completes normally with its full 512
    // bytes.
    EXPECT_EQ(held_rc, 0);
    EXPECT_EQ(held_res.xfer, 512u);
    EXPECT_TRUE(plat_scsi_paths().empty());
    auto names = plat_dev_names();
    EXPECT_EQ(std::find(names.begin(), names.end(), "tgtm:C0:T0:L0"), names.end());
    scsitgt_stats s;
    scsitgt_get_stats(t, &s);
    // Counted once for two removals, so the refused one did not get as far as this call.
    EXPECT_EQ(s.discovers[2], 1u);
    EXPECT_FALSE(vmk_ScsiRemovePath(scsitgt_name(t), 0, 0, 0));
    EXPECT_EQ(scsitgt_claim(t, 0, 1), VMK_OK);      /* and can be claimed anew */
}

/* A pattern no two blocks share, so a misplaced block shows. */
std::vector<u8> pattern(u64 off, size_t n, u8 seed)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++) {
        u64 a = off + i;
        // a * 31 alone repeats every 256 bytes, so the block number is added in: with seed 0, byte
        // 0 of block 0 is 0 and byte 0 of block 1 is 7. The seed sets apart writes to the same
        // offset.
        v[i] = (u8)(a * 31 + (a >> 9) * 7 + seed);
    }
    return v;
}

TEST_F(Scsi, DiskNodeReadsBackExactlyWhatWasWritten)
{
    /* 2048 blocks (1 MiB); 64 KiB per command, so larger requests split. */
    scsitgt *t = make("tgtd", 2048, 8, 64 * 1024);
    struct plat_dev_file *f;
    ASSERT_EQ(plat_dev_open("tgtd:C0:T0:L0", O_RDWR, false, &f), 0);
    constexpr u64 END = 2048 * 512;
    struct io_case {
        u64 off;
        size_t len;
    };
    const io_case cases[] = {
        {0, 512},                   /* first block */
        {512 * 7, 512 * 3},         /* inside one command */
        {4096 - 512, 1024},         /* across a page of the buffer */
        {65536 - 1024, 4096},       /* across a command boundary of the disk */
        {131072, 65536},            /* exactly one command */
        {200704, 65536 * 3 + 1536}, /* several commands and a tail */
        {END - 512, 512},           /* last block */
        {END - 8192, 8192},         /* up to the end */
    };
    for (size_t k = 0; k < ARRAY_SIZE(cases); k++) {
        const io_case &c = cases[k];
        SCOPED_TRACE(testing::Message() << "off " << c.off << " len " << c.len);
        // The case index serves as the seed, so where two cases overlap the data shows which of
        // them wrote last.
        std::vector<u8> w = pattern(c.off, c.len, (u8)k);
        ASSERT_EQ(plat_dev_lseek(f, (loff_t)c.off, SEEK_SET), (loff_t)c.off);
        ASSERT_EQ(plat_dev_write(f, w.data(), w.size()), (ssize_t)c.len);
        // The file position moves on by exactly the bytes written.
        EXPECT_EQ(plat_dev_lseek(f, 0, SEEK_CUR), (loff_t)(c.off + c.len));
        std::vector<u8> r(c.len);
        ASSERT_EQ(plat_dev_lseek(f, (loff_t)c.off, SEEK_SET), (loff_t)c.off);
        ASSERT_EQ(plat_dev_read(f, r.data(), r.size()), (ssize_t)c.len);
        EXPECT_EQ(r, w);
    }
    /* Every command stayed within the limit; the neighbours of each case's
     * range hold what the later cases wrote or zeros, never a stray byte. */
    scsitgt_stats s;
    scsitgt_get_stats(t, &s);
    // Equality, not just an upper bound: the larger requests must also have used commands of the
    // full 64 KiB.
    EXPECT_EQ(s.max_bytes, 64u * 1024);
    // Rebuilds the whole disk by replaying the cases in the order they were written. Order
    // matters: the third case rewrites bytes 3584 to 4607, which the second had written.
    std::vector<u8> expect(END, 0);
    for (size_t k = 0; k < ARRAY_SIZE(cases); k++) {
        std::vector<u8> w = pattern(cases[k].off, cases[k].len, (u8)k);
        std::copy(w.begin(), w.end(), expect.begin() + (long)cases[k].off);
    }
    std::vector<u8> all(END);
    ASSERT_EQ(plat_dev_lseek(f, 0, SEEK_SET), 0);
    ASSERT_EQ(plat_dev_read(f, all.data(), all.size()), (ssize_t)END);
    EXPECT_TRUE(all == expect);
    EXPECT_EQ(plat_dev_close(f), 0);
}

TEST_F(Scsi, DiskNodeRefusesWhatABlockDeviceWould)
{
    scsitgt *t = make("tgte", 64);
    struct plat_dev_file *f;
    ASSERT_EQ(plat_dev_open("tgte:C0:T0:L0", O_RDWR, false, &f), 0);
    constexpr loff_t END = 64 * 512;
    std::vector<u8> buf(4096, 0x5a);
    EXPECT_EQ(plat_dev_lseek(f, 0, SEEK_END), END);
    EXPECT_EQ(plat_dev_lseek(f, -1, SEEK_SET), -EINVAL);
    // 7 is not a whence value, and like the negative offset it is refused.
    EXPECT_EQ(plat_dev_lseek(f, 0, 7), -EINVAL);

    struct edge_case {
        const char *what;
        bool write;
        loff_t off;
        size_t len;
        ssize_t rc;
        unsigned checks;    /* CHECK CONDITION answers set before */
        unsigned timeouts;  /* host timeouts set before */
    };
    // Requests across the end are cut to what fits: a read of 4096 bytes at END - 1024 returns
    // 1024. At or past the end a read returns 0, while a write at the end gives -ENOSPC. Five
    // timeouts use up all tries and become -EIO, and four leave the fifth try to succeed.
    const edge_case cases[] = {
        {"read at the end", false, END, 512, 0, 0, 0},
        {"read past the end", false, END + 4096, 512, 0, 0, 0},
        {"write at the end", true, END, 512, -ENOSPC, 0, 0},
        {"read across the end is cut", false, END - 1024, 4096, 1024, 0, 0},
        {"write across the end is cut", true, END - 512, 4096, 512, 0, 0},
        {"unaligned offset", false, 100, 512, -EINVAL, 0, 0},
        {"unaligned length", true, 0, 100, -EINVAL, 0, 0},
        {"CHECK CONDITION", false, 0, 512, -EIO, 1, 0},
        {"timed out five times", true, 0, 512, -EIO, 0, 5},
        {"timed out four times", true, 0, 512, 512, 0, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both counts are set in each round, zeros included, so nothing carries over from the case
        // before.
        scsitgt_check_next(t, c.checks);
        scsitgt_timeout_next(t, c.timeouts);
        // Seeking to an unaligned offset or past the end is allowed; it is the read or write that
        // refuses it.
        ASSERT_EQ(plat_dev_lseek(f, c.off, SEEK_SET), c.off);
        ssize_t rc = c.write ? plat_dev_write(f, buf.data(), c.len) : plat_dev_read(f, buf.data(), c.len);
        EXPECT_EQ(rc, c.rc);
        // The position moves by the bytes transferred alone: after a cut write of 512 it is at
        // END, and after an error it has not moved.
        EXPECT_EQ(plat_dev_lseek(f, 0, SEEK_CUR), c.off + (rc > 0 ? rc : 0));
    }
    scsitgt_check_next(t, 0);
    scsitgt_timeout_next(t, 0);
    EXPECT_EQ(plat_dev_close(f), 0);
}

TEST_F(Scsi, DiskNodeUsesSixteenByteCommandsAbove32BitBlocks)
{
    /* Sparse: 2^33 blocks cost only the blocks written. */
    constexpr u64 BLOCKS = 1ULL << 33;
    scsitgt *t = make("tgtb", BLOCKS);
    struct plat_dev_file *f;
    ASSERT_EQ(plat_dev_open("tgtb:C0:T0:L0", O_RDWR, false, &f), 0);
    // 2^33 blocks of 512 bytes are 2^42 bytes, so sizes and offsets here need 64 bits.
    EXPECT_EQ(plat_dev_lseek(f, 0, SEEK_END), (loff_t)(BLOCKS * 512));
    struct big_case {
        u64 lba;
        u32 blocks;
        u8 opcode;          /* of the last command */
    };
    // The end of the range decides, not its start: block 0xfffffffe still fits in 32 bits, but
    // four blocks from there reach 0x100000001, so the sixteen-byte form is used.
    const big_case cases[] = {
        {0xffffffffULL - 3, 2, 0x28},      /* ends below 2^32 */
        {0xffffffffULL - 1, 4, 0x88},      /* crosses 2^32 */
        {BLOCKS - 2, 2, 0x88},             /* the last blocks */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lba);
        loff_t off = (loff_t)(c.lba * 512);
        std::vector<u8> w = pattern((u64)off, c.blocks * 512, 3);
        ASSERT_EQ(plat_dev_lseek(f, off, SEEK_SET), off);
        ASSERT_EQ(plat_dev_write(f, w.data(), w.size()), (ssize_t)w.size());
        scsitgt_stats s;
        scsitgt_get_stats(t, &s);
        // Each WRITE opcode is the READ opcode plus 2: 0x28 and 0x2a, 0x88 and 0x8a. Checked
        // before the read below, which replaces last_cdb.
        EXPECT_EQ(s.last_cdb[0], c.opcode + 2);
        std::vector<u8> r(w.size());
        ASSERT_EQ(plat_dev_lseek(f, off, SEEK_SET), off);
        ASSERT_EQ(plat_dev_read(f, r.data(), r.size()), (ssize_t)r.size());
        scsitgt_get_stats(t, &s);
        EXPECT_EQ(s.last_cdb[0], c.opcode);
        EXPECT_EQ(r, w);
    }
    EXPECT_EQ(plat_dev_close(f), 0);
}

TEST_F(Scsi, TheNodeGoesWithItsPathEvenWhileOpen)
{
    scsitgt *t = make("tgtn", 64);
    struct plat_dev_file *f;
    ASSERT_EQ(plat_dev_open("tgtn:C0:T0:L0", O_RDWR, false, &f), 0);
    // An open file does not hold the path back, since only outstanding commands do. The file
    // outlives its node: I/O on it gives -ENODEV, and it still has to be closed.
    ASSERT_TRUE(vmk_ScsiRemovePath(scsitgt_name(t), 0, 0, 0));
    std::vector<u8> buf(512);
    EXPECT_EQ(plat_dev_read(f, buf.data(), buf.size()), -ENODEV);
    EXPECT_EQ(plat_dev_close(f), 0);
    struct plat_dev_file *g;
    // The name is gone as well, so a new open fails and leaves nothing in g to close.
    EXPECT_EQ(plat_dev_open("tgtn:C0:T0:L0", O_RDWR, false, &g), -ENOENT);
    /* Claimed again for the teardown. */
    EXPECT_EQ(scsitgt_claim(t, 0, 1), VMK_OK);
}

/* ---- Timers and world calls ---- */

struct fired {
    std::atomic<int> n{0};
    std::atomic<bool> on_caller{false};
    // Not atomic, so it must be set before a timer using this record is armed.
    std::thread::id caller;
};

void fire(unsigned long data)
{
    auto *x = reinterpret_cast<fired *>(data);
    if (std::this_thread::get_id() == x->caller)
        x->on_caller = true;
    // Counted last, so that whoever sees the new count also sees on_caller as this run left it.
    x->n++;
}

TEST_F(ManualClock, TimersFireWhenDueAndNeverInsideAdd)
{
    fired x;
    x.caller = std::this_thread::get_id();
    struct timer_list now_t, later, gone;
    setup_timer(&now_t, fire, (unsigned long)&x);
    setup_timer(&later, fire, (unsigned long)&x);
    setup_timer(&gone, fire, (unsigned long)&x);
    // Due at once, so it fires without any advance of the clock, yet on another thread and not
    // inside add_timer.
    now_t.expires = jiffies;
    add_timer(&now_t);
    ASSERT_TRUE(ztc_wait_for([&] { return x.n.load() == 1; }, 5000));
    EXPECT_FALSE(x.on_caller.load());
    EXPECT_FALSE(timer_pending(&now_t));

    // 0 means that the timer was not pending before. 100 jiffies are 1000 ms, reached below in
    // steps of 990 and 10.
    EXPECT_EQ(mod_timer(&later, jiffies + 100), 0);
    gone.expires = jiffies + 50;
    add_timer(&gone);
    // del_timer returns 1 when it took a pending timer off and 0 when there was none.
    EXPECT_EQ(del_timer(&gone), 1);
    EXPECT_EQ(del_timer(&gone), 0);
    ASSERT_TRUE(wait_timed_waiters(1));
    // Also passes the time of the deleted timer, 50 jiffies or 500 ms, so a count still at 1 shows
    // that it stayed deleted.
    plat_clock_advance_ms(990);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(x.n.load(), 1);
    EXPECT_TRUE(timer_pending(&later));
    plat_clock_advance_ms(10);
    ASSERT_TRUE(ztc_wait_for([&] { return x.n.load() == 2; }, 5000));
    // 0, as the timer has already fired. The sleep after it leaves time for a second firing, which
    // must not come.
    EXPECT_EQ(del_timer_sync(&later), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(x.n.load(), 2);
}

TEST_F(ManualClock, WorldCallsFollowTheKernelClock)
{
    std::atomic<int> rc{-1};
    // The argument is in microseconds: 1500000 is 1500 ms, advanced below as 1490 and then 10.
    std::thread sleeper([&] { rc = vmk_WorldSleep(1500000); });
    ASSERT_TRUE(wait_timed_waiters(1));
    plat_clock_advance_ms(1490);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rc.load(), -1);
    plat_clock_advance_ms(10);
    sleeper.join();
    EXPECT_EQ(rc.load(), VMK_OK);

    EXPECT_EQ(vmk_TimerUSToTC(1000000), plat_cycles_per_sec());
    EXPECT_EQ(vmk_TimerUSToTC(150), plat_cycles_per_sec() * 150 / 1000000);
    vmk_Name n;
    EXPECT_EQ(vmk_NameFormat(&n, "ztc%s", "a"), VMK_OK);
    EXPECT_STREQ(vmk_NameToString(&n), "ztca");
    // Forty digits do not fit. The call reports it, but still leaves a terminated name cut to the
    // longest length allowed.
    EXPECT_EQ(vmk_NameFormat(&n, "%040d", 1), VMK_NAME_TOO_LONG);
    EXPECT_EQ(strlen(vmk_NameToString(&n)), (size_t)VMK_MISC_NAME_MAX - 1);
    EXPECT_EQ(vmk_ModuleIncUseCount(0), VMK_OK);
    EXPECT_EQ(vmk_ModuleDecUseCount(0), VMK_OK);
    EXPECT_EQ(vmk_ModuleIncUseCount(9999), VMK_NOT_FOUND);
    // The CPU count is shared by the whole process, so it is saved here and put back after the
    // check.
    int cpus = num_online_cpus();
    plat_set_cpu_count(12);
    EXPECT_EQ(vmk_ScsiGetNumCompObjects(), 12u);
    plat_set_cpu_count(cpus);

    vmk_MemPool pool;
    ASSERT_EQ(vmk_MemPoolCreate("maxaddr", &pool), VMK_OK);
    vmk_MA ma;
    ASSERT_EQ(vmk_MemPoolAlloc(pool, 1, &ma), VMK_OK);
    // The highest machine address has to lie above the last byte of a page that was really
    // allocated.
    EXPECT_GT(vmk_MachMemMaxAddr(), ma + VMK_PAGE_SIZE - 1);
    ASSERT_EQ(vmk_MemPoolFree(pool, ma, 1), VMK_OK);
    ASSERT_EQ(vmk_MemPoolDestroy(pool), VMK_OK);
}

} // namespace
