/* `vmhost io` end to end on the test module's memory-backed target: verified
 * loads, a verify log through a power cut and its check, bad arguments. */
#include "e2e/fixture/vmhost_fixture.h"

#include "test_util.h"

#include <regex>

namespace {

// The disk the test module offers. BadArgumentsSayWhatIsWrong uses target 7 beside it for a path
// that does not exist.
const std::string PATH = "tgt:C0:T0:L0";

// Each test starts the host and loads the module itself, because the disk's size and backing come
// from the module's parameters. io() runs a job to its end and field() picks numbers out of its
// report; io_args() is for the one job that has to run in the background.
class HostIo : public StoppedHostTest {
protected:
    void load(const std::vector<std::string> &params = {}) { load_module("ztctestscsi", params); }
    vm_result io(const std::vector<std::string> &opts)
    {
        std::vector<std::string> a{"io", PATH};
        a.insert(a.end(), opts.begin(), opts.end());
        return vm(a);
    }
    /* The count after "name=" in the line of the direction or of verify. */
    static long long field(const std::string &out, const std::string &line, const std::string &name)
    {
        // The space before the name makes it match a whole name, and [^\n]* keeps the search
        // within one report line. Group 1 is just the line start, so the number is group 2. A
        // missing line or name gives -1, which fails checks for 0 as well as those for more than
        // 0.
        std::smatch m;
        std::regex re("(^|\n)" + line + ":[^\n]* " + name + "=([0-9]+)");
        return std::regex_search(out, m, re) ? std::stoll(m[2]) : -1;
    }
    // The complete argument list, --dir included, since the job is spawned directly and not
    // through vm(). Its 60 seconds outlast the 30 the test waits at most before cutting the power.
    std::vector<std::string> io_args(const std::string &log)
    {
        return {"--dir", run_, "io", PATH, "--rw", "randwrite", "--bs", "4096", "--threads", "4", "--iodepth", "8",
                "--time", "60", "--verify-log", log};
    }
};

// Used with regex_match, so the whole line must have this form: whole numbers throughout, except
// mbps with one decimal.
const std::regex DIR_LINE("(read|write): ios=[0-9]+ bytes=[0-9]+ iops=[0-9]+ mbps=[0-9]+\\.[0-9] lat_us p50=[0-9]+ "
                          "p99=[0-9]+ max=[0-9]+ errors=[0-9]+");

// The loads run one after another on one disk, and the two reads after the loop depend on what
// they wrote. Reordering the cases or moving their spans can therefore change the ending.
TEST_F(HostIo, VerifiedLoadsPassSequentialAndRandom)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    // 16384 blocks of 512 bytes make an 8 MiB disk, and xfer_kb=64 puts the transfer limit at
    // 65536 bytes, the size the cases below work around.
    ASSERT_NO_FATAL_FAILURE(load({"blocks=16384", "xfer_kb=64"}));
    struct load_case {
        const char *what;
        std::vector<std::string> opts;
        // For sequential jobs write_ios is size / bs and verified is size / 512: 1048576 bytes at
        // 65536 give 16 writes and 2048 sectors.
        long long write_ios, verified;  /* -1: not checked */
    };
    // In the split case a write of 196608 bytes is three times the limit, yet ios counts the job's
    // own requests: 1179648 / 196608 = 6, not 18. Random writes may hit a place twice, so their
    // sector count is left open; in the mixed job the number of writes is open too.
    const load_case cases[] = {
        {"sequential 512-byte writes", {"--rw", "write", "--bs", "512", "--size", "131072", "--threads", "4"}, 256, 256},
        {"sequential at the transfer limit, unaligned",
         {"--rw", "write", "--bs", "65536", "--offset", "1536", "--size", "1048576", "--threads", "4", "--iodepth", "4"},
         16, 2048},
        {"sequential above the limit, split",
         {"--rw", "write", "--bs", "196608", "--offset", "4096", "--size", "1179648", "--threads", "4"}, 6, 2304},
        {"random 4 KiB writes, unaligned",
         {"--rw", "randwrite", "--bs", "4096", "--offset", "2560", "--size", "2097152", "--threads", "4", "--iodepth",
          "8", "--ios", "400"},
         400, -1},
        {"random mixed up to the limit",
         {"--rw", "randrw", "--rwmix", "40", "--bs", "65536", "--size", "4194304", "--threads", "4", "--iodepth", "4",
          "--ios", "200"},
         -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> opts = c.opts;
        opts.push_back("--verify");
        vm_result r = io(opts);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::vector<std::string> lines = split_lines(r.out);
        ASSERT_GE(lines.size(), 2u) << r.out;
        // The last line is the verify line, so the loop stops before it.
        for (size_t i = 0; i + 1 < lines.size(); i++)
            EXPECT_TRUE(std::regex_match(lines[i], DIR_LINE)) << lines[i];
        EXPECT_EQ(field(r.out, "write", "errors"), 0);
        EXPECT_EQ(field(r.out, "verify", "bad"), 0);
        EXPECT_GT(field(r.out, "verify", "sectors"), 0);
        if (c.write_ios >= 0) {
            EXPECT_EQ(field(r.out, "write", "ios"), c.write_ios);
        }
        if (c.verified >= 0) {
            EXPECT_EQ(field(r.out, "verify", "sectors"), c.verified);
        }
    }

    /* Read alone, the written span checks out; a span never written does not. */
    vm_result r = io({"--bs", "8192", "--offset", "1536", "--size", "1048576", "--threads", "4", "--verify"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The span is the one the second case wrote, 1048576 / 512 = 2048 sectors, read here in
    // another block size. Later cases wrote over parts of it, and those must check out as well.
    EXPECT_EQ(split_lines(r.out).back(), "verify: sectors=2048 bad=0");
    // Byte 7340032 is sector 14336, beyond the end of each load above, the furthest of which stops
    // at 4194304. 6144 bytes are 12 sectors.
    r = io({"--bs", "512", "--offset", "7340032", "--size", "6144", "--verify"});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = split_lines(r.out);
    // One read line, the verify line and ten bad sectors. That this equals the 12 bad sectors is
    // chance: sectors 14346 and 14347 are counted but not listed.
    ASSERT_EQ(lines.size(), 12u) << r.out;
    EXPECT_EQ(lines[1], "verify: sectors=12 bad=12");
    EXPECT_EQ(lines[2], "bad lba 14336: zeros");
    EXPECT_EQ(lines[11], "bad lba 14345: zeros") << "at most ten listed";
    EXPECT_NE(r.err.find("the job had 0 errors and 12 bad sectors: error -5 (EIO)"), std::string::npos) << r.err;
}

// A job logs its writes while the host dies under it. The log is then checked twice: against the
// disk file that survived, where nothing may be missing, and against an empty disk, where the
// check has to complain. The second half proves that the first could have failed.
TEST_F(HostIo, VerifyLogOutlivesAPowerCutAndItsCheckFindsLostWrites)
{
    const std::string disk = tmp_ + "/disk", log = tmp_ + "/log";
    ASSERT_NO_FATAL_FAILURE(start_host());
    // file= keeps the blocks outside the host, so they are still there when the next host loads
    // the module with the same file and size.
    ASSERT_NO_FATAL_FAILURE(load({"file=" + disk, "blocks=16384"}));
    // Spawned in the background, because the power has to be cut while the job is still writing.
    probe_proc job = spawn("vmhost", io_args(log));
    track(job);
    /* Cut once the job is well under way. */
    ASSERT_TRUE(ztc_wait_for([&] {
        // Counts the log's marks for acknowledged writes. Waiting for 200 of them ensures that the
        // check has something to look for.
        std::string text = read_file(log);
        return std::count(text.begin(), text.end(), 'A') >= 200;
    }, 30000));
    ASSERT_EQ(vm({"powercut"}).status, 0);
    std::string out;
    EXPECT_EQ(wait(job, &out), 1) << "the job's host is gone";

    ASSERT_NO_FATAL_FAILURE(start_host());
    ASSERT_NO_FATAL_FAILURE(load({"file=" + disk, "blocks=16384"}));
    // No span or direction is given: the log itself says which sectors to read and what they must
    // hold.
    vm_result r = io({"--check-log", log, "--threads", "2", "--iodepth", "4"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(field(r.out, "verify", "bad"), 0);
    // A write of 4096 bytes covers 8 sectors, so 200 writes set the floor at 1600.
    EXPECT_GE(field(r.out, "verify", "sectors"), 200 * 8);

    /* The same log against a disk that kept nothing. */
    ASSERT_EQ(vm({"unload", "ztctestscsi"}).status, 0);
    // Without file= the module starts with blank memory, so the acknowledged writes read back as
    // zeros.
    ASSERT_NO_FATAL_FAILURE(load({"blocks=16384"}));
    r = io({"--check-log", log});
    EXPECT_EQ(r.status, 1);
    EXPECT_GE(field(r.out, "verify", "bad"), 200 * 8);
    // With a log to go by, the report also names the generation that was acknowledged, which a
    // plain --verify has no way to know.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nbad lba [0-9]+: zeros, acknowledged generation [0-9]+\n")))
        << r.out;
}

TEST_F(HostIo, BadArgumentsSayWhatIsWrong)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    // 2048 blocks of 512 bytes are 1048576 bytes, the disk size that the two --offset messages
    // quote.
    ASSERT_NO_FATAL_FAILURE(load({"blocks=2048"}));
    // A log with a header and no records. It is well formed, so the --check-log cases that use it
    // are refused for their other options and not for the file.
    std::string log = write_tmp("log", "ztcio-log 1 seed=1 first_gen=5\n");
    struct bad_case {
        std::vector<std::string> opts;
        int err;
        const char *text;
    };
    // Several rows sit right at a limit: offset 1048576 is the first byte past the end, and 512 +
    // 1048576 runs over by one sector. The --threads text stops before the upper limit, so the
    // test does not tie itself to that number.
    const bad_case cases[] = {
        {{"--bs", "1000"}, -EINVAL, "--bs 1000 is not a multiple of the block length 512"},
        {{"--bs"}, -EINVAL, "--bs needs a value"},
        {{"--bs", "4k"}, -EINVAL, "--bs: bad number '4k'"},
        {{"--rw", "sideways"}, -EINVAL, "--rw: 'sideways' is none of read, write, randread, randwrite, randrw"},
        {{"--rwmix", "30"}, -EINVAL, "--rwmix applies to --rw randrw only"},
        {{"--rw", "randrw", "--rwmix", "101"}, -EINVAL, "--rwmix: bad number '101'"},
        {{"--threads", "0"}, -EINVAL, "--threads must be 1 to "},
        {{"--iodepth", "5000"}, -EINVAL, "--iodepth must be 1 to 1024"},
        {{"--ios", "5", "--time", "1"}, -EINVAL, "--ios and --time exclude each other"},
        {{"--offset", "1048576"}, -EINVAL, "--offset 1048576 is not below the disk's 1048576 bytes"},
        {{"--offset", "512", "--size", "1048576"}, -EINVAL, "--offset + --size pass the disk's 1048576 bytes"},
        {{"--verify-log", "x.log"}, -EINVAL, "--verify-log needs a job that writes"},
        {{"--check-log", log, "--rw", "write"}, -EINVAL,
         "--check-log takes no job options but --bs, --threads and --iodepth"},
        {{"--check-log", log, "--verify"}, -EINVAL,
         "--check-log takes no job options but --bs, --threads and --iodepth"},
        {{"--check-log", tmp_ + "/none"}, -ENOENT, "cannot open "},
        {{"--frobnicate", "1"}, -EINVAL, "unknown option '--frobnicate'"},
    };
    for (const auto &c : cases) {
        // The "--bs" row has no value, so the second word is added only where there is one.
        SCOPED_TRACE(c.opts[0] + (c.opts.size() > 1 ? " " + c.opts[1] : ""));
        vm_result r = io(c.opts);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.error(), c.err) << r.err;
        EXPECT_NE(r.err.find(std::string("vmhost: io ") + PATH + ": " + c.text), std::string::npos) << r.err;
        // A refused job prints no report line, not even one with zero counts.
        EXPECT_EQ(r.out, "");
    }
    // The path is well formed and only its target is absent, hence -ENOENT and not -EINVAL.
    vm_result r = vm({"io", "tgt:C0:T7:L0"});
    EXPECT_EQ(r.error(), -ENOENT);
    EXPECT_NE(r.err.find("no such path"), std::string::npos) << r.err;

    /* The empty log names no sector: nothing to check, nothing bad. */
    r = io({"--check-log", log});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "verify: sectors=0 bad=0\n");
}

} // namespace
