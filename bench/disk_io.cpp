/* 4 KiB random reads and writes of a disk of the block front end, through
 * the host's midlayer (the in-process job of `vmhost io`, unverified),
 * beside the card model's own cost of moving the same 4 KiB in its NAND
 * image and a plain memcpy of them. The card, its scheduler and a RAID zone
 * prepared through the device's management node are brought up in process
 * as the block front end's tests bring them up (their fixture, driven here
 * without a test runner). The span the phases address is written once,
 * sequentially, before them.
 *
 *   disk_io [--seconds S] [--span BYTES] [--threads LIST] [--qd LIST] [--eb-per-schan N]
 *
 * Every row of the report is a phase: rate, bandwidth, the job's own
 * latency percentiles (submit to completion of a command), and process CPU
 * time per request. The model's rows are measured once the device is
 * detached: seeding pages overwrites what the disk holds.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bdev/bdev_disk_fixture.h"
#include "bench_model.h"
#include "bench_report.h"
#include "kplat/host.h"
#include "kplat/sched.h"

namespace {

constexpr u64 req_bytes = 4096;
constexpr u64 fill_bs = 128 * 1024;
constexpr u32 fill_threads = 8, fill_qd = 8;

class DiskBench : public BdevDisk {
public:
    void TestBody() override {}
    using BdevDisk::detach_all;

    /* The card, the zone prepared with RAID on, the disk's path claimed. */
    int bring_up(u32 ebs)
    {
        SetUp();
        if (HasFatalFailure())
            return fail("the front end's modules", -EIO);
        attach(false, ebs);
        if (HasFatalFailure())
            return fail("attach", -EIO);
        struct qftl_format_param fp = {};
        fp.raid = 1;
        if (long rc = prepare(&fp))
            return fail("prepare", (int)rc);
        if (long rc = init_done())
            return fail("init done", (int)rc);
        for (const std::string &p : plat_scsi_paths())
            if (p.rfind(std::string("ztc") + bd->params.name[0] + ":", 0) == 0)
                path = p;
        if (path.empty())
            return fail("the disk's path", -ENOENT);
        return 0;
    }

    void take_down() { TearDown(); }

    void describe(FILE *o, u64 span)
    {
        fprintf(o, "card: flash type %u, zone %s: %u DUs, %u columns, read block %llu bytes, write block %llu data "
                   "bytes; disk %s: RAID %s, block %llu bytes, %llu MiB of %llu addressed\n",
                (unsigned)card_opts.card_type, zn->name, zn->num_dus, zn->ncols, (unsigned long long)zn->rd_blk_sz,
                (unsigned long long)zn->wr_data_sz, path.c_str(), bd->ftl && bd->ftl->raid5 ? "on" : "off",
                (unsigned long long)bd->ftl_block, (unsigned long long)(span >> 20),
                (unsigned long long)(disk_bytes >> 20));
    }

    /* One job of the midlayer; its direction's figures as a row. */
    phase_result job(plat_io_rw rw, u64 bs, u64 span, u32 threads, u32 qd, unsigned secs, const char *what)
    {
        plat_io_job j;
        j.path = path;
        j.rw = rw;
        j.bs = bs;
        j.size = span;
        j.threads = threads;
        j.iodepth = qd;
        j.time_sec = secs;
        plat_io_result res;
        phase_result r;
        if (!io_job_phase(j, ("disk_io: " + std::string(what) + ": the").c_str(), &r, &res))
            return r;
        const plat_io_dir_stats &d = rw == PLAT_IO_READ || rw == PLAT_IO_RANDREAD ? res.read : res.write;
        if (d.errors) {
            fprintf(stderr, "disk_io: %s: %llu of %llu commands failed\n", what, (unsigned long long)d.errors,
                    (unsigned long long)d.ios);
            /* The last error lines of the kernel log say why. */
            std::vector<std::string> errs;
            for (const std::string &l : plat_dmesg_lines())
                if (l.find(":E] ") != std::string::npos)
                    errs.push_back(l);
            for (size_t i = errs.size() > 10 ? errs.size() - 10 : 0; i < errs.size(); i++)
                fprintf(stderr, "  %s\n", errs[i].c_str());
        }
        return r;
    }

    /* The disk's size as prepare set it. */
    int capacity()
    {
        disk_bytes = bd->disk ? bd->disk->capacity.load() * 512 : 0;
        return disk_bytes ? 0 : fail("the disk's capacity", -ENOSPC);
    }

    /* The model's copy of 4 KiB requests over the read blocks of the zone's
     * first span bytes; the seeding first, so that the reads read written
     * pages. */
    void model(u64 span, double secs, phase_result *rd, phase_result *wr)
    {
        std::vector<model_block> blocks;
        for (u64 off = 0; off < span && blocks.size() < 65536; off += zn->rd_blk_sz)
            model_block_at(zn, off, &blocks);
        const u64 per_req = std::max<u64>(1, req_bytes / zn->rd_blk_sz);
        *wr = model_copy(NdmTest::card(), cd, zn, blocks, per_req, true, secs);
        *rd = model_copy(NdmTest::card(), cd, zn, blocks, per_req, false, secs);
    }

    int fail(const char *what, int rc)
    {
        fprintf(stderr, "disk_io: bring-up failed at %s: %d\n", what, rc);
        return rc ? rc : -EIO;
    }

    std::string path;
    u64 disk_bytes = 0;
};

void usage()
{
    fprintf(stderr, "usage: disk_io [--seconds S] [--span BYTES] [--threads LIST] [--qd LIST] [--eb-per-schan N]\n"
                    "  --seconds S      time per measured phase, whole seconds, rounded up (default 1)\n"
                    "  --span BYTES     bytes from the disk's start the phases address, written once first;\n"
                    "                   a multiple of 4096, K, M or G for binary units (default 256M)\n"
                    "  --threads LIST   submitting threads, comma separated, each up to the host's CPUs "
                    "(default 1,8)\n"
                    "  --qd LIST        commands in flight per thread, comma separated, up to 1024 (default 8)\n"
                    "  --eb-per-schan N erase blocks per subchannel of the card and its zone (default 1024)\n");
}

/* A byte count with an optional binary unit; a whole number of requests. */
bool parse_span(const char *s, u64 *v)
{
    std::string t = s;
    u32 shift = 0;
    if (!t.empty()) {
        switch (t.back()) {
        case 'K': shift = 10; break;
        case 'M': shift = 20; break;
        case 'G': shift = 30; break;
        }
        if (shift)
            t.pop_back();
    }
    u64 x;
    if (!parse_count(t.c_str(), UINT64_MAX >> shift, &x))
        return false;
    x <<= shift;
    if (x % req_bytes)
        return false;
    *v = x;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    double secs = 1;
    u64 span = 256ull << 20;
    std::vector<u32> counts{1, 8}, qds{8};
    u64 ebs = 1024;
    /* Each within what the midlayer's job takes. */
    auto threads = [&](const char *v) {
        bool ok = parse_list(v, &counts);
        for (u32 t : counts)
            ok = ok && (int)t <= num_online_cpus();
        return ok;
    };
    auto depths = [&](const char *v) {
        bool ok = parse_list(v, &qds);
        for (u32 q : qds)
            ok = ok && q <= 1024;
        return ok;
    };
    const int prc = parse_args(argc, argv,
                               {
                                   {"--seconds", [&](const char *v) { return parse_seconds(v, &secs); }},
                                   {"--span", [&](const char *v) { return parse_span(v, &span); }},
                                   {"--threads", threads},
                                   {"--qd", depths},
                                   {"--eb-per-schan", [&](const char *v) { return parse_count(v, UINT32_MAX, &ebs); }},
                               },
                               usage);
    if (prc >= 0)
        return prc;
    const unsigned job_secs = (unsigned)std::ceil(secs);
    const u32 fill_t = std::min<u32>(fill_threads, (u32)num_online_cpus());

    DiskBench b;
    if (b.bring_up((u32)ebs) || b.capacity()) {
        b.take_down();
        return 1;
    }
    if (span > b.disk_bytes) {
        fprintf(stderr, "disk_io: --span %llu passes the disk's %llu bytes\n", (unsigned long long)span,
                (unsigned long long)b.disk_bytes);
        usage();
        b.take_down();
        return 2;
    }
    b.describe(stdout, span);
    printf("span write: the span once, in order, %llu-byte commands, %u threads x qd %u; then per row %u s of "
           "%llu-byte commands at random over the span; rate = commands/s, latency submit to completion; CPU = "
           "process user + system time per command; ratio = model / memcpy, disk / model\n",
           (unsigned long long)fill_bs, fill_t, fill_qd, job_secs, (unsigned long long)req_bytes);
    fflush(stdout);

    struct disk_row {
        const char *op;
        bool write;
        u32 threads, qd;
        phase_result r;
    };
    std::vector<disk_row> rows;
    int errors = 0;
    rows.push_back({"span write", true, fill_t, fill_qd,
                    b.job(PLAT_IO_WRITE, fill_bs, span, fill_t, fill_qd, 0, "writing the span")});
    errors += rows.back().r.errors;
    if (errors) {
        fprintf(stderr, "disk_io: the span could not be written; the random phases need it and are skipped\n");
    } else {
        for (u32 q : qds)
            for (u32 t : counts)
                for (bool w : {false, true}) {
                    char what[64];
                    snprintf(what, sizeof(what), "%s, %u threads x qd %u", w ? "random writes" : "random reads", t,
                             q);
                    rows.push_back({w ? "rand write" : "rand read", w, t, q,
                                    b.job(w ? PLAT_IO_RANDWRITE : PLAT_IO_RANDREAD, req_bytes, span, t, q, job_secs,
                                          what)});
                    errors += rows.back().r.errors;
                }
    }

    b.detach_all();     /* the card stays for the model */
    phase_result model_rd, model_wr;
    b.model(span, secs, &model_rd, &model_wr);
    errors += model_rd.errors + model_wr.errors;
    phase_result copy_rd = memcpy_row(false, req_bytes, model_rd.bytes);
    phase_result copy_wr = memcpy_row(true, req_bytes, model_wr.bytes);
    b.take_down();

    report rep;
    rep.header(stdout);
    rep.reference_rows(stdout, copy_rd, copy_wr, model_rd, model_wr);
    for (auto &r : rows)
        rep.row(stdout, r.op, r.threads, r.qd, r.r, bps(r.write ? model_wr : model_rd));
    fflush(stdout);
    if (errors)
        fprintf(stderr, "disk_io: %d error(s)\n", errors);
    return errors ? 1 : 0;
}
