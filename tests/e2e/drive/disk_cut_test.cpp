/* Acknowledged host writes outlive a power cut: three jobs at once on a RAID
 * zone, each on its own span with its own verify log, and the power goes
 * mid-stream, inside a program, or during write-through rows. The next
 * start validates, and every acknowledged sector holds its last
 * acknowledged generation or a later one; a clean restart agrees. */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include "e2e/fixture/disk_host.h"

namespace {

enum cut_point { MID_STREAM, IN_PROGRAM, WRITE_THROUGH };

struct cut_case {
    const char *name;
    cut_point point;
    std::vector<std::string> card;
};

const cut_case cut_cases[] = {
    {"mid_stream", MID_STREAM, {}},
    {"inside_a_program", IN_PROGRAM, {}},
    {"write_through_rows", WRITE_THROUGH, {}},
};

/* The one-plane card's flash settles its word lines late: the start after
 * the cut fixes them up beside what the card terminated to alternates. */
const cut_case late_settling_cases[] = {
    {"mid_stream_late_settling_flash", MID_STREAM, {"--device", "0x43"}},
    {"write_through_rows_late_settling_flash", WRITE_THROUGH, {"--device", "0x43"}},
};

void PrintTo(const cut_case &c, std::ostream *os) { *os << c.name; }

} // namespace

class DiskCut : public DiskHost, public ::testing::WithParamInterface<cut_case> {
protected:
    struct job {
        const char *name;
        std::vector<std::string> opts;
        probe_proc proc;
    };
    std::string log_of(const job &j) { return tmp_ + "/" + j.name + ".log"; }
    size_t records(const job &j)
    {
        const std::string t = read_file(log_of(j));
        return (size_t)std::count(t.begin(), t.end(), '\n');
    }
    void start_job(job &j)
    {
        std::vector<std::string> a{"--dir", run_, "io", PATH};
        a.insert(a.end(), j.opts.begin(), j.opts.end());
        a.insert(a.end(), {"--threads", "2", "--time", "30", "--verify-log", log_of(j)});
        j.proc = spawn("vmhost", a);
        track(j.proc);
    }
    /* The largest request, from the Block Limits page. */
    long long max_io_bytes()
    {
        scsi_out o = scsi("1201b0003c00", {"--in", "60"});
        if (o.status || o.data.size() < 24)
            return -1;
        return std::stoll(o.data.substr(16, 8), nullptr, 16) * 512;
    }
};

TEST_P(DiskCut, AcknowledgedSectorsSurvive)
{
    const cut_case &c = GetParam();
    card_opts = c.card;
    ASSERT_NO_FATAL_FAILURE(start_drive());
    ASSERT_NO_FATAL_FAILURE(format_and_prepare({"raid", 1, 0}));
    const long long rows = max_io_bytes();
    ASSERT_GT(rows, 0);
    job jobs[] = {
        {"rand4k", {"--rw", "randwrite", "--bs", "4096", "--offset", "0", "--size", "8388608", "--iodepth", "8"}, {}},
        {"unaligned", {"--rw", "randwrite", "--bs", "512", "--offset", "8389120", "--size", "2097152", "--iodepth",
                       "8"}, {}},
        {"rows", {"--rw", "write", "--bs", std::to_string(rows), "--offset", "16777216", "--size",
                  std::to_string(rows * 128), "--iodepth", "2"}, {}},
    };
    /* Write-through rows come as a burst into the other two jobs' stream. */
    const size_t first = c.point == WRITE_THROUGH ? 2 : 3;
    for (size_t i = 0; i < first; i++)
        start_job(jobs[i]);
    auto under_way = [&](size_t n) {
        for (size_t i = 0; i < n; i++)
            if (records(jobs[i]) < 100)
                return false;
        return true;
    };
    ASSERT_TRUE(ztc_wait_for([&] { return under_way(first); }, 30000)) << "each job under way";
    switch (c.point) {
    case MID_STREAM:
        ASSERT_EQ(vm({"powercut"}).status, 0);
        break;
    case IN_PROGRAM: {
        /* Opened before the cut: the host removes its pid file as the power
         * goes, but holds its card folder until the process is gone, which
         * the file's lock tells. */
        const int pid_fd = open((run_ + "/pid").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(pid_fd, 0);
        ASSERT_EQ(vm({"fault", "0", "cut-after", "1"}).status, 0);
        const bool gone = ztc_wait_for([&] { return flock(pid_fd, LOCK_SH | LOCK_NB) == 0; }, 30000);
        close(pid_fd);
        ASSERT_TRUE(gone) << "the armed fault cut the power";
        break;
    }
    case WRITE_THROUGH:
        /* Requests of the largest size on a RAID zone are written through
         * as whole rows. */
        start_job(jobs[2]);
        ASSERT_TRUE(ztc_wait_for([&] { return records(jobs[2]) >= 16; }, 30000))
            << "write-through rows under way: " << records(jobs[2]) << " rows logged";
        ASSERT_EQ(vm({"powercut"}).status, 0);
        break;
    }
    for (job &j : jobs)
        EXPECT_EQ(wait(j.proc), 1) << j.name << ": the job's host is gone";

    keep_logs("cut");
    ASSERT_NO_FATAL_FAILURE(restart());
    write_tmp("restart.dbuf", regfile_all("ztcdrivea0", "dbuf"));
    EXPECT_TRUE(any_line_has(dmesg(), "System validation in progress"));
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round ? "after a clean restart" : "after the cut");
        for (const job &j : jobs) {
            SCOPED_TRACE(j.name);
            vm_result r = io({"--check-log", log_of(j), "--threads", "4", "--iodepth", "8"});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(field(r.out, "verify", "bad"), 0) << r.out;
            EXPECT_GT(field(r.out, "verify", "sectors"), 0) << r.out;
        }
        if (!round) {
            keep_logs("restart");
            ASSERT_EQ(vm({"stop"}).status, 0);
            ASSERT_NO_FATAL_FAILURE(restart());
            EXPECT_FALSE(start_terminated_writes()) << "the clean stop left a delayed write open";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Points, DiskCut, ::testing::ValuesIn(cut_cases),
                         [](const ::testing::TestParamInfo<cut_case> &i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(LateSettling, DiskCut, ::testing::ValuesIn(late_settling_cases),
                         [](const ::testing::TestParamInfo<cut_case> &i) { return std::string(i.param.name); });
