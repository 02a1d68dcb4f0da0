/* Host I/O jobs in process, against the memory-backed test target: verified
 * loads and their commands, failed commands, bad sectors found, and the
 * verify log's check rule. */
#include "plat_test.h"

#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "scsitgt.h"

namespace {

// Runs whole I/O jobs through plat_io_run and judges each one by its result counters, its list of
// bad sectors, the target's statistics and the log file. A test first calls make(), because the
// path that job() fills in names that target; it then adjusts the job and passes it to run().
// Sectors can also be planted behind a job's back: sector_of() builds one in memory and
// write_sectors() sends it as a plain SCSI command. The fixture keeps the target and the log path,
// so teardown can release held commands, destroy the target and remove the log.
constexpr u32 SECTOR = 512;

class IoJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat_clock_set_speed(1);
        plat_dmesg_clear();
    }
    void TearDown() override
    {
        // Still null if a test never made a target. Inline completion is set before the release,
        // so a command arriving in between is not held again, and destroy is expected to find
        // nothing outstanding.
        if (t) {
            scsitgt_set_completion(t, SCSITGT_INLINE);
            scsitgt_release(t, ~0u);
            EXPECT_TRUE(scsitgt_destroy(t));
        }
        if (!log.empty())
            unlink(log.c_str());
    }
    void make(u64 blocks, u64 xfer = 16384, int depth = 64)
    {
        scsitgt_config cfg = {"iot", 1, blocks, depth, xfer, 0, nullptr};
        t = scsitgt_create(&cfg);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(scsitgt_claim(t, 0, 1), VMK_OK);
        scsitgt_set_completion(t, SCSITGT_INLINE);
    }
    plat_io_job job(plat_io_rw rw, u64 bs, u64 offset, u64 size)
    {
        // Threads, iodepth, ios and seed keep the defaults of plat_io_job unless the test sets
        // them.
        plat_io_job j;
        j.path = "iot:C0:T0:L0";
        j.rw = rw;
        j.bs = bs;
        j.offset = offset;
        j.size = size;
        return j;
    }
    plat_io_result run(const plat_io_job &j)
    {
        plat_io_result r;
        std::string what;
        // A return of 0 means that the job ran, not that its commands succeeded: failed commands
        // show up in the result's error counters.
        EXPECT_EQ(plat_io_run(j, &r, &what), 0) << what;
        return r;
    }
    void write_sectors(u64 lba, const std::vector<u8> &data)
    {
        plat_scsi_request rq;
        // A WRITE(10): the block address is big-endian in bytes 2 to 5, so lba must be below 2^32.
        // Only the low length byte is filled, which limits data to 255 whole sectors.
        rq.cdb = {0x2a, 0, (u8)(lba >> 24), (u8)(lba >> 16), (u8)(lba >> 8), (u8)lba, 0, 0,
                  (u8)(data.size() / SECTOR), 0};
        rq.out = data;
        plat_scsi_result r;
        ASSERT_EQ(plat_scsi_command("iot:C0:T0:L0", rq, &r), 0);
        ASSERT_EQ(r.device_status, 0u);
    }
    std::vector<u8> sector_of(u64 lba, u64 gen, u64 seed)
    {
        std::vector<u8> s(SECTOR);
        plat_io_fill_sector(s.data(), lba, gen, seed);
        return s;
    }
    std::string tmp_log()
    {
        // The process id keeps test processes running side by side off each other's log. The path
        // is stored in the fixture because teardown unlinks it.
        log = ztc_temp_home() + "/scsi_io_test." + std::to_string(getpid()) + ".log";
        return log;
    }
    scsitgt *t = nullptr;
    std::string log;
};

TEST_F(IoJob, VerifiedLoadsReadBackWhatTheyWrote)
{
    make(8192);
    struct load_case {
        const char *what;
        plat_io_rw rw;
        u64 bs, offset, size;
        unsigned threads, iodepth;
        u64 ios;
        u64 write_ios;          /* of one pass; 0: not checked */
    };
    // Expected writes are size / bs rounded up: 200 KiB / 16 KiB gives 12 full writes and one of 8
    // KiB, so 13. In the split case each 40960-byte I/O needs several commands under the
    // 16384-byte limit but still counts once, so 400 KiB makes 10.
    const load_case cases[] = {
        {"sequential 512-byte writes, 4 threads", PLAT_IO_WRITE, 512, 0, 64 * 1024, 4, 2, 0, 128},
        {"sequential at the transfer limit, unaligned start", PLAT_IO_WRITE, 16384, 1536, 200 * 1024, 4, 4, 0, 13},
        {"sequential above the limit: split", PLAT_IO_WRITE, 40960, 4096, 400 * 1024, 1, 3, 0, 10},
        {"random 4 KiB writes", PLAT_IO_RANDWRITE, 4096, 512, 1024 * 1024, 4, 8, 300, 0},
        {"random mixed, split", PLAT_IO_RANDRW, 20480, 2560, 2 * 1024 * 1024, 4, 4, 200, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plat_io_job j = job(c.rw, c.bs, c.offset, c.size);
        j.threads = c.threads;
        j.iodepth = c.iodepth;
        j.ios = c.ios;
        j.verify = true;
        j.seed = 7;
        plat_io_result r = run(j);
        EXPECT_TRUE(r.did_write);
        EXPECT_EQ(r.write.errors + r.read.errors, 0u);
        EXPECT_EQ(r.bad, 0u);
        EXPECT_GT(r.verified, 0u);
        // Exact counts hold for the sequential cases alone. A random job may hit the same sector
        // twice, so its number of verified sectors is not predicted.
        if (c.write_ios) {
            EXPECT_EQ(r.write.ios, c.write_ios);
            EXPECT_EQ(r.write.bytes, c.size);
            EXPECT_EQ(r.verified, c.size / SECTOR) << "the read-back covers what was written";
        }
        if (c.rw == PLAT_IO_RANDWRITE) {
            EXPECT_EQ(r.write.ios, c.ios);
        } else if (c.rw == PLAT_IO_RANDRW) {
            EXPECT_LT(r.write.ios, c.ios) << "some of its I/Os read";
        }
        scsitgt_stats st;
        scsitgt_get_stats(t, &st);
        EXPECT_LE(st.max_bytes, 16384u) << "a command beyond the transfer limit";
    }

    /* A read job over the sequentially written span finds every sector. */
    plat_io_job rd = job(PLAT_IO_READ, 8192, 1536, 200 * 1024);
    rd.verify = true;
    // Has to equal the seed of the jobs above. Later cases rewrote parts of this span, but under
    // the same seed, so all 400 sectors (lba 3 to 402) still verify whichever job wrote them last.
    rd.seed = 7;
    rd.threads = 2;
    plat_io_result r = run(rd);
    EXPECT_EQ(r.verified, 400u);
    EXPECT_EQ(r.bad, 0u);
    EXPECT_FALSE(r.did_write);
}

TEST_F(IoJob, EachThreadHasItsOwnCpuAndItsDepthOfCommands)
{
    // The queue depth is left at 64, above the 4 * 8 = 32 commands the job may have in flight, so
    // the job's own iodepth sets the bound and not the path.
    make(4096);
    scsitgt_set_completion(t, SCSITGT_HOLD);
    plat_io_job j = job(PLAT_IO_RANDREAD, 4096, 0, 0);
    j.threads = 4;
    j.iodepth = 8;
    j.ios = 200;
    plat_io_result r;
    std::atomic<bool> finished{false};
    std::thread th([&] {
        std::string what;
        EXPECT_EQ(plat_io_run(j, &r, &what), 0) << what;
        finished = true;
    });
    /* The job's READ CAPACITY comes alone. */
    ASSERT_TRUE(ztc_wait_for([this] { return scsitgt_held(t) == 1; }, 10000));
    // The threads' commands show up only after this one is answered, so exactly one is released
    // here.
    EXPECT_EQ(scsitgt_release(t, 1), 1u);
    EXPECT_TRUE(ztc_wait_for([this] { return scsitgt_held(t) == 32; }, 10000));
    scsitgt_stats st;
    scsitgt_get_stats(t, &st);
    // Bit n of cmd_cpus stands for CPU id n. The READ CAPACITY may come from any CPU, even one of
    // 0 to 3, so at most one further bit is allowed, not exactly one.
    EXPECT_EQ(st.cmd_cpus & 0xf, 0xfu) << "threads 0-3 on CPU ids 0-3";
    EXPECT_LE(__builtin_popcountll(st.cmd_cpus & ~0xfULL), 1) << "only the caller's READ CAPACITY besides";
    EXPECT_EQ(st.outstanding, 32u);
    scsitgt_set_completion(t, SCSITGT_INLINE);
    /* A command that entered before the switch may still be held. */
    while (!finished) {
        scsitgt_release(t, ~0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The result r is filled on the other thread, so it is read only after the join.
    th.join();
    scsitgt_get_stats(t, &st);
    EXPECT_LE(st.max_outstanding, 32u);
    EXPECT_EQ(r.read.ios, 200u);
    EXPECT_EQ(r.read.errors, 0u);
}

TEST_F(IoJob, CommandsPastTwoToTheThirtyTwoBlocksAreOfTheSixteenByteForm)
{
    const u64 edge = 1ULL << 32;
    make(edge + 1024);
    // The span is 64 blocks on each side of 2^32, written in four I/Os of 32 blocks. The last
    // starts at 2^32 + 32, an address that needs READ(16), opcode 0x88.
    plat_io_job j = job(PLAT_IO_WRITE, 16384, (edge - 64) * SECTOR, 128 * SECTOR);
    j.verify = true;
    plat_io_result r = run(j);
    EXPECT_EQ(r.write.errors + r.read.errors, 0u);
    EXPECT_EQ(r.verified, 128u);
    EXPECT_EQ(r.bad, 0u);
    scsitgt_stats st;
    scsitgt_get_stats(t, &st);
    EXPECT_EQ(st.last_cdb[0], 0x88) << "the last read-back lies past 2^32";

    // These 32 blocks end at 2^32 - 32, so the ten-byte READ(10), opcode 0x28, can still address
    // them.
    j = job(PLAT_IO_READ, 16384, (edge - 64) * SECTOR, 32 * SECTOR);
    j.verify = true;
    r = run(j);
    EXPECT_EQ(r.verified, 32u);
    scsitgt_get_stats(t, &st);
    EXPECT_EQ(st.last_cdb[0], 0x28);
}

TEST_F(IoJob, FailedCommandsAndBadSectorsAreCounted)
{
    make(4096);
    plat_io_job j = job(PLAT_IO_WRITE, 4096, 0, 40 * 1024);
    j.verify = true;
    // Set before the run, since it applies to the next writes the target sees. Of the 10 writes
    // (40 KiB / 4 KiB) 3 fail, which leaves 7 * 8 = 56 sectors to verify.
    scsitgt_check_writes_next(t, 3);
    plat_io_result r = run(j);
    EXPECT_EQ(r.write.ios, 10u);
    EXPECT_EQ(r.write.errors, 3u);
    EXPECT_EQ(r.verified, 7u * 8) << "what a failed write left is not checked";
    EXPECT_EQ(r.bad, 0u);

    /* Rewritten whole, then three sectors spoilt: garbage, another sector's
     * copy and a flipped fill byte. */
    r = run(j);
    ASSERT_EQ(r.write.errors, 0u);
    write_sectors(5, std::vector<u8>(SECTOR, 0x5a));
    // The sector is valid in itself and carries the seed the jobs use, so only the lba recorded in
    // it gives it away. Another seed here would be reported as a missing header instead.
    write_sectors(9, sector_of(10, 1, 1));
    std::vector<u8> s = sector_of(20, 1, 1);
    plat_scsi_request rq;
    rq.cdb = {0x28, 0, 0, 0, 0, 20, 0, 0, 1, 0};
    rq.read = true;
    rq.in_len = SECTOR;
    plat_scsi_result got;
    ASSERT_EQ(plat_scsi_command("iot:C0:T0:L0", rq, &got), 0);
    // One flipped bit past the header: the sector is still recognised as this seed's, and the CRC
    // alone catches it.
    got.in[300] ^= 1;
    write_sectors(20, got.in);

    plat_io_job rd = job(PLAT_IO_READ, 4096, 0, 40 * 1024);
    rd.verify = true;
    rd.threads = 3;
    rd.iodepth = 2;
    r = run(rd);
    EXPECT_EQ(r.verified, 80u);
    EXPECT_EQ(r.bad, 3u);
    // Three threads may report in any order, so the list is sorted by lba before it is compared.
    std::map<u64, std::string> bad;
    for (const auto &b : r.bad_list)
        bad[b.lba] = b.what;
    EXPECT_EQ(bad, (std::map<u64, std::string>{{5, "no header of this seed"},
                                                {9, "holds the sector of lba 10"},
                                                {20, "CRC mismatch"}}));

    /* A read job of another seed finds none of its own. */
    rd.seed = 2;
    // 4096 bytes are 8 sectors, and each counts as bad: a sector of another seed is an error, not
    // something to skip.
    rd.size = 4096;
    r = run(rd);
    EXPECT_EQ(r.bad, 8u);
}

TEST_F(IoJob, CheckLogHoldsEverySectorToItsLastAcknowledgedWrite)
{
    make(4096);
    const u64 seed = 9, first = 1000;
    struct log_case {
        const char *what;
        std::vector<std::string> records;   /* of this sector */
        int holds;                          /* generation; 0 zeros, -1 a spoilt copy of 1000 */
        bool bad;
    };
    // The last acknowledged generation is the floor: after A 1001 a sector holding 1000 is bad,
    // but after E 1001 it is good, since a failed write does not raise the floor. A newer
    // generation passes only if a W record shows it was sent.
    const log_case cases[] = {
        {"its acknowledged generation", {"W 1000", "A 1000"}, 1000, false},
        {"a later one sent", {"W 1000", "A 1000", "W 1001"}, 1001, false},
        {"an older one than acknowledged", {"W 1000", "A 1000", "W 1001", "A 1001"}, 1000, true},
        {"zeros where a write was acknowledged", {"W 1000", "A 1000"}, 0, true},
        {"zeros, none acknowledged", {"W 1000"}, 0, false},
        {"the one sent, none acknowledged", {"W 1000"}, 1000, false},
        {"one never sent", {"W 1000"}, 1002, true},
        {"a generation of an earlier job", {"W 1000"}, 500, false},
        {"a spoilt copy of the acknowledged one", {"W 1000", "A 1000"}, -1, true},
        {"a failed write then an older one", {"W 1000", "A 1000", "W 1001", "E 1001"}, 1000, false},
    };
    std::ofstream f(tmp_log());
    // Generations below first_gen belong to an earlier job, which is why 500 passes in a sector
    // with no acknowledged write.
    f << "ztcio-log 1 seed=" << seed << " first_gen=" << first << "\n";
    for (size_t k = 0; k < std::size(cases); k++) {
        // One sector for each case, eight apart: 3, 11, 19 and so on, so the records of one case
        // never touch another's sector.
        u64 lba = 8 * k + 3;
        for (const std::string &rec : cases[k].records)
            f << rec[0] << " " << lba << " 1 " << rec.substr(2) << "\n";
        const log_case &c = cases[k];
        std::vector<u8> s(SECTOR, 0);
        if (c.holds > 0)
            s = sector_of(lba, (u64)c.holds, seed);
        if (c.holds < 0) {
            s = sector_of(lba, 1000, seed);
            s[511] ^= 0x80;
        }
        write_sectors(lba, s);
    }
    /* Cut short by the power cut: no record. */
    f << "A 3 1 99";
    // Closed before the job runs, so that everything buffered is in the file when the log is read.
    f.close();

    plat_io_job j;
    j.path = "iot:C0:T0:L0";
    j.check_log = log;
    j.threads = 2;
    plat_io_result r = run(j);
    // The log decides what is read: one check for each sector named in it, however many records
    // that sector has.
    EXPECT_EQ(r.verified, std::size(cases));
    std::set<u64> bad;
    for (const auto &b : r.bad_list)
        bad.insert(b.lba);
    for (size_t k = 0; k < std::size(cases); k++) {
        SCOPED_TRACE(cases[k].what);
        EXPECT_EQ(bad.count(8 * k + 3), cases[k].bad ? 1u : 0u);
    }
    EXPECT_EQ(r.bad, bad.size());
}

TEST_F(IoJob, AJobThatWritesLogsEachWriteBeforeAndAfter)
{
    make(4096);
    plat_io_job j = job(PLAT_IO_RANDWRITE, 8192, 0, 256 * 1024);
    j.ios = 20;
    j.threads = 2;
    j.verify_log = tmp_log();
    j.seed = 3;
    scsitgt_check_writes_next(t, 1);
    plat_io_result r = run(j);
    EXPECT_EQ(r.write.errors, 1u);
    std::ifstream f(log);
    std::string head, line;
    std::getline(f, head);
    // A starts-with test; the first generation is left open because the job picks it.
    EXPECT_EQ(head.rfind("ztcio-log 1 seed=3 first_gen=", 0), 0u) << head;
    std::map<char, int> kinds;
    while (std::getline(f, line))
        kinds[line[0]]++;
    // Each of the 20 writes leaves a W and then either an A or an E, so one failure gives 19 and
    // 1. Comparing the whole map also rejects a line of any other kind.
    EXPECT_EQ(kinds, (std::map<char, int>{{'W', 20}, {'A', 19}, {'E', 1}}));

    /* The target kept every write: the log checks out. */
    plat_io_job c;
    c.path = j.path;
    c.check_log = log;
    r = run(c);
    EXPECT_EQ(r.bad, 0u);
    EXPECT_GT(r.verified, 0u);
}

TEST_F(IoJob, RefusesJobsItCannotRunAndSaysWhy)
{
    make(4096);
    struct bad_case {
        const char *what;
        std::function<void(plat_io_job *)> set;
        int rc;
        const char *text;
    };
    // Each case changes a read job that is otherwise accepted. The disk has 4096 * 512 = 2097152
    // bytes, the figure in the messages. Texts are compared as prefixes, so the upper thread limit
    // need not be repeated here.
    const bad_case cases[] = {
        {"no such path", [](plat_io_job *j) { j->path = "iot:C0:T5:L0"; }, -ENOENT, "no such path"},
        {"bs not of blocks", [](plat_io_job *j) { j->bs = 1000; }, -EINVAL,
         "--bs 1000 is not a multiple of the block length 512"},
        {"offset past the end", [](plat_io_job *j) { j->offset = 4096 * 512; }, -EINVAL,
         "--offset 2097152 is not below the disk's 2097152 bytes"},
        {"size past the end", [](plat_io_job *j) { j->offset = 512, j->size = 4096 * 512; }, -EINVAL,
         "--offset + --size pass the disk's 2097152 bytes"},
        {"no threads", [](plat_io_job *j) { j->threads = 0; }, -EINVAL, "--threads must be 1 to"},
        {"both budgets", [](plat_io_job *j) { j->ios = 1, j->time_sec = 1; }, -EINVAL,
         "--ios and --time exclude each other"},
        {"a log of a job that only reads", [](plat_io_job *j) { j->verify_log = "/tmp/x"; }, -EINVAL,
         "--verify-log needs a job that writes"},
        {"a log that is not there", [](plat_io_job *j) { j->check_log = "/nonexistent/log"; }, -ENOENT,
         "cannot open /nonexistent/log"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plat_io_job j = job(PLAT_IO_READ, 4096, 0, 0);
        c.set(&j);
        plat_io_result r;
        std::string what;
        EXPECT_EQ(plat_io_run(j, &r, &what), c.rc);
        EXPECT_EQ(what.rfind(c.text, 0), 0u) << what;
    }
    scsitgt_stats st;
    scsitgt_get_stats(t, &st);
    // 0x9e is the opcode of READ CAPACITY(16), so asking for the disk's size was the last thing
    // the target saw.
    EXPECT_EQ(st.last_cdb[0], 0x9e) << "a refused job sent no READ or WRITE";
}

} // namespace
