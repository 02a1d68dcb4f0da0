/* The host's "io" verb: options into a job record, the job's record into
 * its report lines. */
#include "storage.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "kplat/host.h"

namespace vmhost {
namespace {

// Base 0 lets strtoull pick the radix from the prefix: "4096", "0x1000" and "010000" all give
// 4096. *v is written on success only.
bool parse_u64(const std::string &s, u64 max, u64 *v)
{
    // strtoull would wrap "-1" to 2^64-1 and turn an empty string into 0 without an error, so both
    // are refused before it runs.
    if (s.empty() || s[0] == '-' || s[0] == '+')
        return false;
    char *end;
    // strtoull leaves errno alone on success, so an old value would pass for an overflow.
    errno = 0;
    unsigned long long n = strtoull(s.c_str(), &end, 0);
    if (errno || *end || n > max)
        return false;
    *v = n;
    return true;
}

std::string dir_line(const char *name, const plat_io_dir_stats &d)
{
    // With no measured time the divisor becomes 1 ns, which keeps the rates clear of a division by
    // zero. mbps counts units of 10^6 bytes: 1000 ios and 4096000 bytes in 2 s print iops=500 and
    // mbps=2.0.
    double secs = d.seconds > 0 ? d.seconds : 1e-9;
    char b[256];
    snprintf(b, sizeof(b), "%s: ios=%llu bytes=%llu iops=%.0f mbps=%.1f lat_us p50=%llu p99=%llu max=%llu errors=%llu\n",
             name, (unsigned long long)d.ios, (unsigned long long)d.bytes, (double)d.ios / secs,
             (double)d.bytes / 1e6 / secs, (unsigned long long)d.lat_p50_us, (unsigned long long)d.lat_p99_us,
             (unsigned long long)d.lat_max_us, (unsigned long long)d.errors);
    return b;
}

} // namespace

// Fills the job from the words after the path, checks how the options combine once all are read,
// then runs it. A bad option gives -EINVAL with *what set and *out untouched; a job that ran with
// errors gives -EIO and still leaves its report in *out.
int io_job(const std::vector<std::string> &args, std::string *out, std::string *what)
{
    if (args.empty() || args[0].empty() || args[0][0] == '-') {
        *what = "the path comes first";
        return -EINVAL;
    }
    plat_io_job job;
    job.path = args[0];
    // job_opts records that an option was given which --check-log excludes. --bs, --threads and
    // --iodepth leave it alone, since a log check accepts them; a new option has to choose its
    // side here.
    bool rwmix_set = false, job_opts = false;
    for (size_t i = 1; i < args.size(); i++) {
        const std::string &opt = args[i];
        // The one option without a value, so it must be taken before the test for a following
        // word; otherwise a trailing --verify would be refused.
        if (opt == "--verify") {
            job.verify = true;
            job_opts = true;
            continue;
        }
        if (i + 1 >= args.size()) {
            *what = opt.rfind("--", 0) == 0 ? opt + " needs a value" : "unknown option '" + opt + "'";
            return -EINVAL;
        }
        const std::string &val = args[++i];
        u64 v = 0;
        // Parses val into v, or puts the option's name and the bad text into *what.
        auto number = [&](u64 max) {
            if (parse_u64(val, max, &v))
                return true;
            *what = opt + ": bad number '" + val + "'";
            return false;
        };
        if (opt == "--rw") {
            static const std::pair<const char *, plat_io_rw> kinds[] = {
                {"read", PLAT_IO_READ},         {"write", PLAT_IO_WRITE},   {"randread", PLAT_IO_RANDREAD},
                {"randwrite", PLAT_IO_RANDWRITE}, {"randrw", PLAT_IO_RANDRW},
            };
            bool found = false;
            for (const auto &k : kinds)
                if (val == k.first) {
                    job.rw = k.second;
                    found = true;
                }
            if (!found) {
                *what = "--rw: '" + val + "' is none of read, write, randread, randwrite, randrw";
                return -EINVAL;
            }
            job_opts = true;
        } else if (opt == "--rwmix") {
            if (!number(100))
                return -EINVAL;
            job.rwmix = (unsigned)v;
            rwmix_set = true;
        } else if (opt == "--bs") {
            if (!number(UINT64_MAX))
                return -EINVAL;
            job.bs = v;
        } else if (opt == "--offset" || opt == "--size") {
            if (!number(UINT64_MAX))
                return -EINVAL;
            (opt == "--offset" ? job.offset : job.size) = v;
            job_opts = true;
        } else if (opt == "--threads" || opt == "--iodepth") {
            if (!number(UINT32_MAX))
                return -EINVAL;
            (opt == "--threads" ? job.threads : job.iodepth) = (unsigned)v;
        } else if (opt == "--ios") {
            // "--ios 0" parses well and leaves *what empty, so the message is written here for
            // both ways to fail.
            if (!number(UINT64_MAX) || !v) {
                *what = "--ios: bad number '" + val + "'";
                return -EINVAL;
            }
            job.ios = v;
            job_opts = true;
        } else if (opt == "--time") {
            if (!number(86400) || !v) {
                *what = "--time: bad number '" + val + "' (1 to 86400 seconds)";
                return -EINVAL;
            }
            job.time_sec = (unsigned)v;
            job_opts = true;
        } else if (opt == "--seed") {
            if (!number(UINT64_MAX))
                return -EINVAL;
            job.seed = v;
            job_opts = true;
        } else if (opt == "--verify-log") {
            job.verify_log = val;
            job_opts = true;
        } else if (opt == "--check-log") {
            job.check_log = val;
        } else {
            *what = "unknown option '" + opt + "'";
            return -EINVAL;
        }
    }
    // Tested after the loop, so --rwmix may come before or after the --rw it depends on.
    if (rwmix_set && job.rw != PLAT_IO_RANDRW) {
        *what = "--rwmix applies to --rw randrw only";
        return -EINVAL;
    }
    if (!job.check_log.empty() && (job_opts || rwmix_set)) {
        *what = "--check-log takes no job options but --bs, --threads and --iodepth";
        return -EINVAL;
    }
    // The host's working folder need not be the client's, so a relative path could name another
    // file. The client's cmd_io makes both paths absolute before it sends them.
    for (const std::string *f : {&job.verify_log, &job.check_log})
        if (!f->empty() && (*f)[0] != '/') {
            *what = "the log's path must be absolute";
            return -EINVAL;
        }

    plat_io_result res;
    int rc = plat_io_run(job, &res, what);
    if (rc)
        return rc;
    if (res.did_read)
        *out += dir_line("read", res.read);
    if (res.did_write)
        *out += dir_line("write", res.write);
    if (job.verify || !job.check_log.empty()) {
        *out += "verify: sectors=" + std::to_string(res.verified) + " bad=" + std::to_string(res.bad) + "\n";
        for (const plat_io_bad &b : res.bad_list)
            *out += "bad lba " + std::to_string(b.lba) + ": " + b.what + "\n";
    }
    // The report is already in *out at this point, so the caller gets the figures together with
    // the failure.
    if (res.read.errors || res.write.errors || res.bad) {
        *what = "the job had " + std::to_string(res.read.errors + res.write.errors) + " errors and " +
                std::to_string(res.bad) + " bad sectors";
        return -EIO;
    }
    return 0;
}

} // namespace vmhost
