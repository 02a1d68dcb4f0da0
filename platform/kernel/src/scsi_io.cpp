/* Host I/O jobs on a claimed path (kplat/host.h): the submitting threads,
 * the sector pattern and its checks, the verify log and its check. */
#include "internal.h"
#include "scsi_internal.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kplat/host.h"
#include "kplat/sched.h"
#include "kplat/scsi.h"

namespace {

// Positions and counts in this code are in sectors of 512 bytes whatever the disk's block length;
// only send_piece turns them into blocks for the CDB. The lba in a sector's header is such a
// sector number too.
constexpr u32 SECTOR = 512;
constexpr u32 IO_MAGIC = 0x4f49545a;            /* "ZTIO" */
// Real generations count up from the nanoseconds since the epoch at the job's start, so they stay
// far below this value.
constexpr u64 GEN_UNKNOWN = ~0ULL;              /* a failed write: anything goes */
constexpr u32 CDB10_MAX_BLOCKS = 0xffff;
constexpr size_t BAD_LIST_MAX = 10;
constexpr unsigned IODEPTH_MAX = 1024;
constexpr int REPICKS = 8;
const char LOG_MAGIC[] = "ztcio-log 1";

// This is the layout on the disk, with the fields in the host's byte order. Sectors of earlier
// runs are read through it as well, so a changed layout makes them unreadable to a check.
struct __attribute__((packed)) io_hdr {
    u32 magic;
    u64 lba;
    u64 gen;
    u64 seed;
    u32 crc;                /* CRC-32 of bytes 0..27 and 32..511 */
};
static_assert(sizeof(io_hdr) == 32);
static_assert(offsetof(io_hdr, crc) == 28);

// The register is inverted on the way in and on the way out, so calls chain: passing the CRC of
// one stretch as crc goes on as if both stretches were one. A first call passes 0.
u32 crc32_update(u32 crc, const u8 *p, size_t n)
{
    static const auto table = [] {
        std::array<u32, 256> t{};
        for (u32 i = 0; i < 256; i++) {
            u32 c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (size_t i = 0; i < n; i++)
        crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

// The CRC field itself, bytes 28 to 31, is left out, so the result is the same before and after
// the CRC is stored in the sector.
u32 sector_crc(const u8 *s)
{
    return crc32_update(crc32_update(0, s, offsetof(io_hdr, crc)), s + sizeof(io_hdr), SECTOR - sizeof(io_hdr));
}

u64 mix64(u64 x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Fills bytes 32 to 511 with 60 words, each mixed from the one before. The body follows wholly
// from lba, gen and seed, so a check can make it again from the header alone and needs no copy of
// what was written.
void fill_body(u8 *s, u64 lba, u64 gen, u64 seed)
{
    u64 x = mix64(lba ^ mix64(gen ^ mix64(seed)));
    for (u32 i = sizeof(io_hdr); i < SECTOR; i += 8) {
        x = mix64(x);
        memcpy(s + i, &x, 8);
    }
}

// The callers treat these differently: zeros and foreign sectors can be normal where the job has
// no acknowledged write, while a corrupt one carries this seed's header but contradicts itself or
// its place.
enum sector_kind { SK_ZERO, SK_FOREIGN, SK_VALID, SK_CORRUPT };

struct sector_view {
    sector_kind kind;
    u64 gen = 0;
    std::string why;
};

/* What a sector read back holds, seen from a job of this seed. */
sector_view classify(const u8 *s, u64 lba, u64 seed)
{
    // Zeros are told apart before the header is looked at, since a zero sector would otherwise
    // count as foreign.
    if (std::all_of(s, s + SECTOR, [](u8 b) { return b == 0; }))
        return {SK_ZERO, 0, ""};
    io_hdr h;
    memcpy(&h, s, sizeof(h));
    // Without this magic and seed the other fields mean nothing to this job, so no further test is
    // made on them.
    if (h.magic != IO_MAGIC || h.seed != seed)
        return {SK_FOREIGN, 0, ""};
    char b[96];
    // Tested ahead of the CRC: a sector that landed at the wrong address is whole in itself and
    // would pass both later tests.
    if (h.lba != lba) {
        snprintf(b, sizeof(b), "holds the sector of lba %llu", (unsigned long long)h.lba);
        return {SK_CORRUPT, 0, b};
    }
    if (sector_crc(s) != h.crc)
        return {SK_CORRUPT, 0, "CRC mismatch"};
    u8 want[SECTOR];
    // The CRC shows only that the sector agrees with itself; this compares the body with the one
    // its lba, generation and seed call for.
    fill_body(want, h.lba, h.gen, h.seed);
    if (memcmp(want + sizeof(io_hdr), s + sizeof(io_hdr), SECTOR - sizeof(io_hdr)))
        return {SK_CORRUPT, 0, "fill mismatch"};
    return {SK_VALID, h.gen, ""};
}

std::string describe(const sector_view &v)
{
    switch (v.kind) {
    case SK_ZERO: return "zeros";
    case SK_FOREIGN: return "no header of this seed";
    case SK_VALID: return "generation " + std::to_string(v.gen);
    default: return v.why;
    }
}

/* Latencies in microseconds, to within 1/128 above 256 us. */
struct lat_hist {
    // Values below 256 have a bucket each. Above that, each power of two is cut into 128 buckets,
    // and the 56 powers from 2^8 to 2^63 give the size of b, so a u64 of any size has a bucket.
    static constexpr int LINEAR = 256, SUB = 128;
    std::vector<u64> b = std::vector<u64>(LINEAR + (64 - 8) * SUB, 0);
    u64 n = 0, max = 0;

    static size_t index(u64 v)
    {
        if (v < LINEAR)
            return (size_t)v;
        // For v = 1000, e is 9 and the bucket is 256 + 128 + ((1000 >> 2) & 127) = 506. The values
        // 1000 to 1003 share it.
        int e = 63 - __builtin_clzll(v);
        return LINEAR + (size_t)(e - 8) * SUB + (size_t)((v >> (e - 7)) & (SUB - 1));
    }
    // The inverse of index, giving the lowest value of the bucket: 506 gives e = 9 and m = 122, so
    // 512 + 122 * 4 = 1000.
    static u64 value(size_t i)
    {
        if (i < LINEAR)
            return i;
        size_t e = (i - LINEAR) / SUB + 8, m = (i - LINEAR) % SUB;
        return (1ULL << e) + ((u64)m << (e - 7));
    }
    void add(u64 v)
    {
        b[index(v)]++;
        n++;
        max = std::max(max, v);
    }
    void merge(const lat_hist &o)
    {
        for (size_t i = 0; i < b.size(); i++)
            b[i] += o.b[i];
        n += o.n;
        max = std::max(max, o.max);
    }
    // Walks the buckets until the running count reaches the rank, and gives that bucket's lowest
    // value, so a percentile may lie slightly under the true latency. It is 0 when nothing was
    // added.
    u64 pct(double p) const
    {
        if (!n)
            return 0;
        // Rounds the rank up: with n = 10, p = 99 gives 9.9 + 0.999999 and so rank 10, while p =
        // 50 gives rank 5.
        u64 want = (u64)((double)n * p / 100.0 + 0.999999);
        want = std::max<u64>(want, 1);
        u64 seen = 0;
        for (size_t i = 0; i < b.size(); i++) {
            seen += b[i];
            if (seen >= want)
                return std::min(value(i), max);
        }
        return max;
    }
};

// Each thread fills its own pair of these without a lock; run_phase merges them once the threads
// are joined.
struct dir_acc {
    lat_hist lat;
    u64 ios = 0, bytes = 0, errors = 0;
};

/* What a logged sector was sent and acknowledged as. */
struct logged_sector {
    u64 acked = 0;                  /* 0: none */
    std::vector<u64> sent;
};

// Only the main phase makes up its I/Os from the job's options. The other two read the extents of
// job_ctx::list, and a job runs at most one of them.
enum phase_kind { PH_MAIN, PH_READBACK, PH_CHECK };

struct extent {
    u64 sector;
    u32 n;
};

struct io_thread;

/* One job I/O: one or more commands over a locked range. */
struct io_req {
    bool write = false;
    u64 sector = 0;
    u32 n = 0;
    u64 gen = 0;
    u32 sent_sectors = 0;           /* of the range, handed to commands */
    u32 open_pieces = 0;
    bool failed = false;
    std::chrono::steady_clock::time_point t0;
};

// One command of an io_req. send_piece makes it, the completion callback gets it as its argument,
// and piece_end frees it.
struct piece {
    io_thread *t;
    io_req *io;
    u64 sector;
    u32 n;
    struct plat_scsi_cmd_state *c = nullptr;
};

// Shared by the job's threads. The options and the derived sizes are set before a phase starts and
// only read while it runs; what changes meanwhile is atomic or under one of the three mutexes.
struct job_ctx {
    plat_io_job job;
    u64 block_len = 0;
    u64 start = 0, end = 0;         /* sectors of the range */
    u32 bs = 0;                     /* sectors */
    u32 max_cmd = 0;                /* sectors of one command */
    bool writes = false, reads_only = false;
    phase_kind phase = PH_MAIN;
    // Once set, no new I/O is made, but those already made are still sent and reaped, so that each
    // range is unlocked and each record freed.
    std::atomic<bool> abort{false};

    /* I/O budget of the main phase. */
    u64 budget = 0;                 /* 0: per thread, one pass or time */
    std::atomic<u64> issued{0};
    std::chrono::steady_clock::time_point deadline;
    bool timed = false;

    std::atomic<u64> next_gen{0};
    u64 first_gen = 0;

    /* Ranges in flight: reads share, a write excludes. */
    std::mutex range_mu;
    std::condition_variable range_cv;
    // One entry for each lock held, true for a write. Equal ranges may stand here more than once
    // when reads share them.
    std::vector<std::pair<extent, bool>> inflight;

    /* What each written sector holds (the main and read-back phases). */
    std::mutex expect_mu;
    // Keyed by sector, and filled by writes whether or not the job verifies. GEN_UNKNOWN marks a
    // sector whose last write failed.
    std::unordered_map<u64, u64> expect;

    /* The list phases: extents taken in turn. */
    std::vector<extent> list;
    std::atomic<size_t> list_next{0};
    // Filled by parse_log before the threads start and not changed after, which is why
    // check_sector reads it without a lock.
    std::unordered_map<u64, logged_sector> logged;

    int log_fd = -1;

    lat_hist rd_all, wr_all;        /* over the phases */

    std::mutex res_mu;
    u64 verified = 0, bad = 0;
    std::vector<plat_io_bad> bad_list;
};

// State of one submitting thread. Other threads reach only mu, cv and done, through piece_done_cb;
// the rest belongs to the thread itself until it is joined.
struct io_thread {
    job_ctx *ctx;
    unsigned idx;
    std::mt19937_64 rng;
    u64 part_s = 0, part_e = 0, pos = 0;
    u64 pass_left = 0;              /* I/Os of the one pass, when that is the budget */
    std::mutex mu;
    std::condition_variable cv;
    std::deque<piece *> done;
    unsigned inflight = 0;
    dir_acc rd, wr;
};

// Ranges are half open, so neighbours do not overlap: sectors 0 to 7 and 8 to 15 can be written at
// the same time.
bool overlaps(const extent &a, const extent &b)
{
    return a.sector < b.sector + b.n && b.sector < a.sector + a.n;
}

// The caller holds range_mu and must add its entry before letting go of it, or two threads could
// both find the range free.
bool range_free_locked(job_ctx *x, const extent &e, bool write)
{
    for (const auto &f : x->inflight)
        if ((write || f.second) && overlaps(e, f.first))
            return false;
    return true;
}

bool range_try_lock(job_ctx *x, const extent &e, bool write)
{
    std::lock_guard<std::mutex> g(x->range_mu);
    if (!range_free_locked(x, e, write))
        return false;
    x->inflight.push_back({e, write});
    return true;
}

// Blocks until others unlock. A thread must hold no range when it calls this: it could not reap
// its own commands while waiting, and two such threads could wait for each other.
void range_lock_wait(job_ctx *x, const extent &e, bool write)
{
    std::unique_lock<std::mutex> g(x->range_mu);
    x->range_cv.wait(g, [&] { return range_free_locked(x, e, write); });
    x->inflight.push_back({e, write});
}

void range_unlock(job_ctx *x, const extent &e, bool write)
{
    {
        std::lock_guard<std::mutex> g(x->range_mu);
        // Takes out a single matching entry. When two reads hold the same range, the other's entry
        // stays and still keeps writers out.
        for (auto it = x->inflight.begin(); it != x->inflight.end(); ++it)
            if (it->first.sector == e.sector && it->first.n == e.n && it->second == write) {
                x->inflight.erase(it);
                break;
            }
    }
    x->range_cv.notify_all();
}

// Kinds are W for a write about to be sent, A for one acknowledged and E for one that failed.
// Without a verify log this does nothing.
void log_line(job_ctx *x, char kind, u64 sector, u32 n, u64 gen)
{
    if (x->log_fd < 0)
        return;
    char b[96];
    int len = snprintf(b, sizeof(b), "%c %llu %u %llu\n", kind, (unsigned long long)sector, n,
                       (unsigned long long)gen);
    /* One call per record: appended whole, and kept by the OS whatever
     * becomes of this process. */
    if (write(x->log_fd, b, (size_t)len) != len)
        x->abort = true;
}

// The count covers all bad sectors, while only the first few are kept with their text. It takes
// res_mu itself, so the caller must not hold it.
void note_bad(job_ctx *x, u64 lba, const std::string &what)
{
    std::lock_guard<std::mutex> g(x->res_mu);
    x->bad++;
    if (x->bad_list.size() < BAD_LIST_MAX)
        x->bad_list.push_back({lba, what});
}

/* The check of one sector read back; false when it was not checked. */
bool check_sector(job_ctx *x, u64 lba, const u8 *s, std::string *bad)
{
    sector_view v = classify(s, lba, x->job.seed);
    if (x->phase == PH_CHECK) {
        auto it = x->logged.find(lba);
        if (it == x->logged.end())
            return false;
        const logged_sector &l = it->second;
        // Whether the generation found was logged as sent to this very sector; the list holds one
        // entry for each W record that covers it.
        bool sent = v.kind == SK_VALID && std::find(l.sent.begin(), l.sent.end(), v.gen) != l.sent.end();
        // An acknowledged write must have lasted, though a later one may have replaced it. With 5
        // acknowledged and 7 sent without an answer, 5 and 7 both pass, while 4, 6, zeros or a
        // foreign sector are bad.
        if (l.acked) {
            if (v.kind == SK_VALID && (v.gen == l.acked || (v.gen > l.acked && sent)))
                return true;
            *bad = describe(v) + ", acknowledged generation " + std::to_string(l.acked);
            return true;
        }
        // With nothing acknowledged, the old content may still be there: zeros, foreign data and
        // generations from before the log's first are accepted. A generation of the logged run
        // that was never sent to this sector is not.
        if (v.kind == SK_CORRUPT || (v.kind == SK_VALID && v.gen >= x->first_gen && !sent))
            *bad = describe(v) + ", never written there";
        return true;
    }
    u64 want = 0;
    bool known;
    {
        std::lock_guard<std::mutex> g(x->expect_mu);
        auto it = x->expect.find(lba);
        known = it != x->expect.end();
        if (known)
            want = it->second;
    }
    if (known) {
        // After a failed write the sector may hold the old data, the new or a mix, so there is
        // nothing to compare with.
        if (want == GEN_UNKNOWN)
            return false;
        if (v.kind != SK_VALID || v.gen != want)
            *bad = describe(v) + ", expected generation " + std::to_string(want);
        return true;
    }
    // A job that only reads expects the whole range to hold this seed's pattern, of whatever
    // generation, so zeros and foreign sectors count as bad.
    if (x->reads_only) {
        if (v.kind != SK_VALID)
            *bad = describe(v);
        return true;
    }
    // A writing job also reads sectors it has not written yet. Corrupt ones are bad and valid ones
    // from an earlier run count as checked; zeros and foreign data are passed over.
    if (v.kind == SK_CORRUPT) {
        *bad = v.why;
        return true;
    }
    return v.kind == SK_VALID;
}

void verify_data(job_ctx *x, u64 sector, u32 n, const std::vector<u8> &data)
{
    u64 checked = 0;
    for (u32 i = 0; i < n; i++) {
        std::string bad;
        if (!check_sector(x, sector + i, &data[(size_t)i * SECTOR], &bad))
            continue;
        checked++;
        if (!bad.empty())
            note_bad(x, sector + i, bad);
    }
    // Taken only after the loop, since note_bad locks the same mutex, which is not recursive.
    std::lock_guard<std::mutex> g(x->res_mu);
    x->verified += checked;
}

// Only queues the piece and wakes its thread. The outcome is collected on the submitting thread,
// so the io_req, its counters and the statistics need no lock.
void piece_done_cb(void *arg)
{
    auto *pc = static_cast<piece *>(arg);
    io_thread *t = pc->t;
    {
        std::lock_guard<std::mutex> g(t->mu);
        t->done.push_back(pc);
    }
    t->cv.notify_one();
}

// The latency runs from io_start to the end of the last command, so it covers an I/O that was
// split into several. Failed I/Os count in ios, bytes and latency too. The io_req is gone on
// return.
void io_finish(io_thread *t, io_req *io)
{
    job_ctx *x = t->ctx;
    dir_acc &d = io->write ? t->wr : t->rd;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - io->t0);
    d.lat.add((u64)us.count());
    d.ios++;
    d.bytes += (u64)io->n * SECTOR;
    if (io->failed)
        d.errors++;
    range_unlock(x, {io->sector, io->n}, io->write);
    delete io;
}

/* A command's outcome, once it has one. */
void piece_end(io_thread *t, piece *pc, bool ok, const std::vector<u8> *in)
{
    job_ctx *x = t->ctx;
    io_req *io = pc->io;
    if (io->write) {
        // The outcome is logged and noted in expect while the range is still locked. A later I/O
        // on these sectors therefore finds both up to date.
        log_line(x, ok ? 'A' : 'E', pc->sector, pc->n, io->gen);
        std::lock_guard<std::mutex> g(x->expect_mu);
        for (u32 i = 0; i < pc->n; i++)
            x->expect[pc->sector + i] = ok ? io->gen : GEN_UNKNOWN;
    } else if (ok && (x->job.verify || x->phase == PH_CHECK)) {
        verify_data(x, pc->sector, pc->n, *in);
    }
    if (!ok)
        io->failed = true;
    delete pc;
    // Both conditions are needed. With an I/O of 2048 sectors and commands of 1024, the first may
    // end before the second is sent; open_pieces is then 0, but sent_sectors is 1024 and the I/O
    // must live on.
    if (--io->open_pieces == 0 && io->sent_sectors == io->n)
        io_finish(t, io);
}

bool reap_one(io_thread *t, piece *pc)
{
    plat_scsi_result r;
    int rc = plat_scsi_reap(pc->c, &r);
    // The piece stays in flight and comes back through the queue, so neither it nor the in-flight
    // count may be touched here.
    if (rc == 1)
        return false;               /* sent again */
    t->inflight--;
    // A good status is not enough: a transfer shorter than the piece counts as a failure, so
    // verify_data never looks at data that did not arrive.
    bool ok = rc == 0 && r.host_status == VMK_SCSI_HOST_OK && r.device_status == VMK_SCSI_DEVICE_GOOD &&
              r.xfer == (u64)pc->n * SECTOR;
    if (rc == -ENOENT || rc == -ENODEV || rc == -EINTR)
        t->ctx->abort = true;
    piece_end(t, pc, ok, &r.in);
    return true;
}

/* Sends the I/O's next command. */
void send_piece(io_thread *t, io_req *io)
{
    job_ctx *x = t->ctx;
    auto *pc = new piece{t, io, io->sector + io->sent_sectors, std::min(io->n - io->sent_sectors, x->max_cmd)};
    // Counted before the command goes out, because a failed send ends the piece at once through
    // piece_end, which reads both counters.
    io->sent_sectors += pc->n;
    io->open_pieces++;
    u64 per_block = x->block_len / SECTOR;
    plat_scsi_request rq;
    // The divisions leave no remainder, since offset, I/O size and command limit are multiples of
    // the block length. With blocks of 4096 bytes, sector 24 and 16 sectors become block 3 and 2
    // blocks.
    rq.cdb = plat_scsi_rw_cdb(io->write, pc->sector / per_block, (u32)(pc->n / per_block));
    if (io->write) {
        rq.out.resize((size_t)pc->n * SECTOR);
        for (u32 i = 0; i < pc->n; i++)
            plat_io_fill_sector(&rq.out[(size_t)i * SECTOR], pc->sector + i, io->gen, x->job.seed);
        // The W record must be in the log before the command is sent. Otherwise a power cut could
        // leave a generation on the disk that the log does not know, and the check would call it
        // bad.
        log_line(x, 'W', pc->sector, pc->n, io->gen);
    } else {
        rq.read = true;
        rq.in_len = pc->n * SECTOR;
    }
    u32 est = 0;
    int rc = plat_scsi_send(x->job.path, rq, piece_done_cb, pc, &pc->c, &est);
    if (rc) {
        if (rc == -ENOENT || rc == -ENODEV || rc == -EINTR)
            x->abort = true;
        // No completion follows a failed send, so the piece is ended here. This may free the I/O,
        // and the caller must not use it after send_piece.
        piece_end(t, pc, false, nullptr);
        return;
    }
    // The count may rise after the callback has already run: the same thread does the reaping, and
    // only after this returns.
    t->inflight++;
}

// Decides whether one more I/O may be made. A time limit stops only new I/Os, and those in flight
// at the deadline still finish and count.
bool budget_take(io_thread *t)
{
    job_ctx *x = t->ctx;
    if (x->abort)
        return false;
    if (x->timed)
        return std::chrono::steady_clock::now() < x->deadline;
    // The counter is shared by the threads and runs past the budget as each learns that it is used
    // up; only those who drew a number below it go on.
    if (x->budget)
        return x->issued.fetch_add(1) < x->budget;
    if (!t->pass_left)
        return false;
    t->pass_left--;
    return true;
}

bool is_random(plat_io_rw rw)
{
    return rw == PLAT_IO_RANDREAD || rw == PLAT_IO_RANDWRITE || rw == PLAT_IO_RANDRW;
}

void pick_random(io_thread *t, io_req *io)
{
    job_ctx *x = t->ctx;
    // Rounded up, so a short tail is picked as well: 1000 sectors in blocks of 64 make 16 slots,
    // the last at 960 with 40 sectors.
    u64 slots = (x->end - x->start + x->bs - 1) / x->bs;
    io->sector = x->start + (t->rng() % slots) * x->bs;
    io->n = (u32)std::min<u64>(x->bs, x->end - io->sector);
}

/* The next I/O of the thread, its range not yet locked; false when done. */
bool next_io(io_thread *t, io_req *io)
{
    job_ctx *x = t->ctx;
    if (x->phase != PH_MAIN) {
        if (x->abort)
            return false;
        size_t i = x->list_next.fetch_add(1);
        if (i >= x->list.size())
            return false;
        io->write = false;
        io->sector = x->list[i].sector;
        io->n = x->list[i].n;
        return true;
    }
    if (t->part_s == t->part_e || !budget_take(t))
        return false;
    plat_io_rw rw = x->job.rw;
    // rwmix is the share of reads in percent: at 70, draws of 0 to 69 read and 70 to 99 write. At
    // 100 nothing is written, as plat_io_run assumes when it sets writes.
    io->write = rw == PLAT_IO_WRITE || rw == PLAT_IO_RANDWRITE ||
                (rw == PLAT_IO_RANDRW && t->rng() % 100 >= x->job.rwmix);
    if (is_random(rw)) {
        pick_random(t, io);
    } else {
        io->sector = t->pos;
        io->n = (u32)std::min<u64>(x->bs, t->part_e - t->pos);
        t->pos += io->n;
        // Back to the start of the thread's own part, so a budget or time limit beyond one pass
        // goes over the same sectors again.
        if (t->pos >= t->part_e)
            t->pos = t->part_s;
    }
    return true;
}

// Must run after the range is locked. Overlapping writes follow one another, so a number taken
// under the lock makes the later write the higher generation, which the check of a log relies on.
// The wait for the lock is also kept out of the latency.
void io_start(io_thread *t, io_req *io)
{
    io->t0 = std::chrono::steady_clock::now();
    if (io->write)
        io->gen = t->ctx->next_gen.fetch_add(1);
}

// Keeps up to iodepth commands, not I/Os, in flight. It sends until the depth is reached or
// nothing can go, then waits for completions, reaps them and starts over. It ends once no new I/O
// is to come and everything sent is reaped.
void thread_run(io_thread *t)
{
    job_ctx *x = t->ctx;
    io_req *cur = nullptr;          /* locked, commands still to send */
    io_req *cand = nullptr;         /* made, not yet locked */
    bool gen_done = false;
    for (;;) {
        while (t->inflight < x->job.iodepth) {
            if (!cur) {
                if (!cand && !gen_done) {
                    cand = new io_req;
                    if (!next_io(t, cand)) {
                        delete cand;
                        cand = nullptr;
                        gen_done = true;
                    }
                }
                if (!cand)
                    break;
                bool locked = range_try_lock(x, {cand->sector, cand->n}, cand->write);
                // A random I/O that meets a busy range draws another place, keeping its direction
                // and its share of the budget. Sequential I/Os and listed extents must be done
                // where they are, so they are not moved.
                for (int k = 0; !locked && k < REPICKS && x->phase == PH_MAIN && is_random(x->job.rw); k++) {
                    pick_random(t, cand);
                    locked = range_try_lock(x, {cand->sector, cand->n}, cand->write);
                }
                if (!locked) {
                    if (t->inflight)
                        break;      /* our own completions may free it */
                    // Here the thread has nothing in flight and no I/O half sent, so it holds no
                    // range and can wait for the other threads.
                    range_lock_wait(x, {cand->sector, cand->n}, cand->write);
                }
                cur = cand;
                cand = nullptr;
                io_start(t, cur);
            }
            io_req *io = cur;
            // Forgotten before the send, as the I/O may be freed inside send_piece when its last
            // command fails at once. An I/O with more to send stays in cur and goes on when there
            // is depth for it.
            if (io->sent_sectors + std::min(io->n - io->sent_sectors, x->max_cmd) >= io->n)
                cur = nullptr;      /* its last command: it may end in there */
            send_piece(t, io);
        }
        if (!t->inflight && !cur && !cand && gen_done)
            break;
        if (!t->inflight)
            continue;
        std::deque<piece *> got;
        {
            std::unique_lock<std::mutex> g(t->mu);
            t->cv.wait(g, [t] { return !t->done.empty(); });
            // Takes the whole queue at once, so the reaping below runs without the lock and
            // further completions can be queued meanwhile.
            got.swap(t->done);
        }
        for (piece *pc : got)
            reap_one(t, pc);
    }
}

/* Runs the phase on the job's threads and adds what they did to *res. */
void run_phase(job_ctx *x, plat_io_result *res)
{
    unsigned n = x->job.threads;
    std::vector<std::unique_ptr<io_thread>> ts;
    u64 range = x->end - x->start;
    for (unsigned i = 0; i < n; i++) {
        auto t = std::make_unique<io_thread>();
        t->ctx = x;
        t->idx = i;
        // Each thread draws from a stream of its own, and the same job seed gives the same streams
        // again.
        t->rng.seed(mix64(x->job.seed * 1000003 + i));
        /* Sequential threads each walk a part of the range of their own. */
        u64 per = range / x->bs / n * x->bs;
        // With 1000 sectors, blocks of 8 and 3 threads, per is 125 / 3 * 8 = 328. The parts are 0
        // to 328, 328 to 656 and 656 to 1000, the last thread taking the remainder.
        t->part_s = is_random(x->job.rw) ? x->start : x->start + per * i;
        t->part_e = is_random(x->job.rw) ? x->end : (i + 1 == n ? x->end : t->part_s + per);
        if (!is_random(x->job.rw) && per == 0) {
            /* Less than a block per thread: the first takes it all. */
            t->part_s = i == 0 ? x->start : x->end;
            t->part_e = x->end;
        }
        t->pos = t->part_s;
        u64 part = t->part_e - t->part_s;
        // One random pass is as many I/Os as the range has slots, shared out with the remainder
        // going to the first threads: 16 slots over 3 threads make 6, 5 and 5. Slots are drawn
        // independently, so some may repeat and others stay untouched.
        if (is_random(x->job.rw))
            t->pass_left = (range + x->bs - 1) / x->bs / n + (i < (range + x->bs - 1) / x->bs % n ? 1 : 0);
        else
            t->pass_left = (part + x->bs - 1) / x->bs;
        ts.push_back(std::move(t));
    }
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> th;
    for (auto &t : ts)
        th.emplace_back([p = t.get()] {
            /* A task of its own, on a CPU of its own. */
            plat_current()->cpu = (int)p->idx;
            thread_run(p);
        });
    // The threads use x and their io_thread by plain pointer, so all must be joined before the
    // statistics are read and ts goes away.
    for (auto &h : th)
        h.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    dir_acc rd, wr;
    for (auto &t : ts) {
        rd.lat.merge(t->rd.lat);
        wr.lat.merge(t->wr.lat);
        rd.ios += t->rd.ios, rd.bytes += t->rd.bytes, rd.errors += t->rd.errors;
        wr.ios += t->wr.ios, wr.bytes += t->wr.bytes, wr.errors += t->wr.errors;
    }
    // Counts and seconds add up over the phases, but percentiles cannot be added, so they are
    // worked out anew from the histogram of all phases. In a mixed phase each direction is charged
    // the full time.
    auto add = [secs](plat_io_dir_stats *s, const dir_acc &a, lat_hist *all) {
        s->ios += a.ios;
        s->bytes += a.bytes;
        s->errors += a.errors;
        s->seconds += secs;
        all->merge(a.lat);
        s->lat_p50_us = all->pct(50);
        s->lat_p99_us = all->pct(99);
        s->lat_max_us = all->max;
    };
    if (rd.ios) {
        res->did_read = true;
        add(&res->read, rd, &x->rd_all);
    }
    if (wr.ios) {
        res->did_write = true;
        add(&res->write, wr, &x->wr_all);
    }
}

/* Reads a verify log into the sectors it names. */
int parse_log(job_ctx *x, std::string *what)
{
    FILE *f = fopen(x->job.check_log.c_str(), "r");
    if (!f) {
        int err = errno;
        *what = "cannot open " + x->job.check_log;
        return -err;
    }
    char line[256];
    unsigned no = 0;
    int rc = 0;
    unsigned long long seed = 0, first = 0;
    while (fgets(line, sizeof(line), f)) {
        no++;
        size_t len = strlen(line);
        // The rest of the file is dropped and rc stays 0, so the records before the cut one are
        // still used.
        if (!len || line[len - 1] != '\n')
            break;                  /* the record a power cut interrupted */
        if (no == 1) {
            // The header text must match LOG_MAGIC and the format plat_io_run writes, so a change
            // to one needs the other.
            if (sscanf(line, "ztcio-log 1 seed=%llu first_gen=%llu", &seed, &first) != 2) {
                *what = x->job.check_log + " is no verify log";
                rc = -EINVAL;
                break;
            }
            continue;
        }
        char kind;
        unsigned long long sector, gen;
        unsigned n;
        if (sscanf(line, "%c %llu %u %llu", &kind, &sector, &n, &gen) != 4 || (kind != 'W' && kind != 'A' && kind != 'E') ||
            n == 0 || gen < first) {
            *what = x->job.check_log + ": line " + std::to_string(no) + " is no record";
            rc = -EINVAL;
            break;
        }
        for (u32 i = 0; i < n; i++) {
            logged_sector &l = x->logged[sector + i];
            if (kind == 'W')
                l.sent.push_back(gen);
            else if (kind == 'A')
                l.acked = std::max<u64>(l.acked, gen);
        }
    }
    fclose(f);
    if (!rc && no == 0) {
        *what = x->job.check_log + " is empty";
        rc = -EINVAL;
    }
    // The log's seed replaces the one given with the job, since classify would take the logged
    // sectors for foreign under any other.
    x->job.seed = seed;
    x->first_gen = first;
    return rc;
}

/* Sorted sectors as extents of at most max sectors. */
std::vector<extent> extents_of(std::vector<u64> sectors, u32 max)
{
    std::sort(sectors.begin(), sectors.end());
    std::vector<extent> out;
    for (u64 s : sectors) {
        if (!out.empty() && out.back().sector + out.back().n == s && out.back().n < max)
            out.back().n++;
        else
            out.push_back({s, 1});
    }
    return out;
}

} // namespace

void plat_io_fill_sector(u8 *sector, u64 lba, u64 gen, u64 seed)
{
    io_hdr h = {IO_MAGIC, lba, gen, seed, 0};
    // The header goes in first because the CRC covers its leading 28 bytes; it is copied again
    // once the CRC is known.
    memcpy(sector, &h, sizeof(h));
    fill_body(sector, lba, gen, seed);
    h.crc = sector_crc(sector);
    memcpy(sector, &h, sizeof(h));
}

int plat_io_run(const plat_io_job &job, plat_io_result *res, std::string *what)
{
    *res = plat_io_result{};
    auto x = std::make_unique<job_ctx>();
    // A copy, because parse_log puts the log's seed in it.
    x->job = job;
    auto inval = [what](const std::string &w) {
        *what = w;
        return -EINVAL;
    };
    // Each thread takes the CPU of its index, so there cannot be more threads than CPUs.
    if (job.threads < 1 || (int)job.threads > num_online_cpus())
        return inval("--threads must be 1 to " + std::to_string(num_online_cpus()) + ", the host's CPUs");
    if (job.iodepth < 1 || job.iodepth > IODEPTH_MAX)
        return inval("--iodepth must be 1 to " + std::to_string(IODEPTH_MAX));
    if (job.rwmix > 100)
        return inval("--rwmix must be 0 to 100");
    if (job.ios && job.time_sec)
        return inval("--ios and --time exclude each other");
    bool check = !job.check_log.empty();
    // A mixed job with 100 percent reads counts as one that only reads: it cannot have a verify
    // log, and every sector it verifies must hold the pattern.
    x->writes = !check && job.rw != PLAT_IO_READ && job.rw != PLAT_IO_RANDREAD &&
                !(job.rw == PLAT_IO_RANDRW && job.rwmix == 100);
    x->reads_only = !check && !x->writes;
    if (!job.verify_log.empty() && !x->writes)
        return inval("--verify-log needs a job that writes");
    if (check && (job.verify || !job.verify_log.empty()))
        return inval("--check-log is a job of its own");

    plat_scsi_path_info info;
    if (plat_scsi_path_get_info(job.path, &info)) {
        *what = "no such path";
        return -ENOENT;
    }
    u64 blocks;
    u32 block_len;
    int rc = plat_scsi_read_capacity(job.path, &blocks, &block_len);
    if (rc) {
        *what = "READ CAPACITY(16) failed";
        return rc;
    }
    x->block_len = block_len;
    u64 bl = x->block_len, disk = blocks * bl;
    res->block_len = bl;
    res->xfer_limit = info.xfer_limit;
    auto not_multiple = [&](const char *opt, u64 v) {
        return inval(std::string(opt) + " " + std::to_string(v) + " is not a multiple of the block length " +
                     std::to_string(bl));
    };
    if (!job.bs || job.bs % bl)
        return not_multiple("--bs", job.bs);
    if (job.bs / SECTOR > 0xffffffffULL)
        return inval("--bs " + std::to_string(job.bs) + " is too large");
    if (job.offset % bl)
        return not_multiple("--offset", job.offset);
    if (job.size % bl)
        return not_multiple("--size", job.size);
    if (job.offset >= disk)
        return inval("--offset " + std::to_string(job.offset) + " is not below the disk's " + std::to_string(disk) +
                     " bytes");
    u64 size = job.size ? job.size : disk - job.offset;
    // Compared this way round because offset + size could overflow, while disk - offset cannot go
    // below zero after the test above.
    if (size > disk - job.offset)
        return inval("--offset + --size pass the disk's " + std::to_string(disk) + " bytes");
    /* Commands below 2^32 blocks are of the (10) form, whose count is 16 bits. */
    u64 cmd_max = std::min<u64>(info.xfer_limit / bl * bl, (u64)CDB10_MAX_BLOCKS * bl);
    if (!cmd_max)
        return inval("the path's transfer limit " + std::to_string(info.xfer_limit) + " is below a block");
    x->max_cmd = (u32)(cmd_max / SECTOR);
    x->bs = (u32)(job.bs / SECTOR);
    x->start = job.offset / SECTOR;
    x->end = x->start + size / SECTOR;

    if (check) {
        if ((rc = parse_log(x.get(), what)))
            return rc;
        /* Blocks are read whole; a sector outside the log is not checked. */
        u64 per_block = bl / SECTOR;
        std::vector<u64> sectors;
        for (const auto &l : x->logged) {
            if (l.first >= disk / SECTOR)
                return inval(job.check_log + " names lba " + std::to_string(l.first) + ", past the disk");
            // With blocks of 4096 bytes, a logged sector 13 brings in sectors 8 to 15. Other
            // sectors of the same block add them again, so duplicates are taken out below before
            // the extents are made.
            u64 b = l.first / per_block * per_block;
            for (u64 i = 0; i < per_block; i++)
                sectors.push_back(b + i);
        }
        std::sort(sectors.begin(), sectors.end());
        sectors.erase(std::unique(sectors.begin(), sectors.end()), sectors.end());
        x->list = extents_of(std::move(sectors), x->bs);
        x->phase = PH_CHECK;
        run_phase(x.get(), res);
    } else {
        // Starting at the clock's time puts a run's generations above those of earlier runs as
        // long as the clock has not gone back. The check uses this to tell old content from that
        // of the logged run.
        x->first_gen = (u64)std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        x->next_gen = x->first_gen;
        if (!job.verify_log.empty()) {
            // An existing log is emptied here, after the options and the disk have been checked,
            // so a job refused by those checks leaves it as it was.
            x->log_fd = open(job.verify_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
            if (x->log_fd < 0) {
                int err = errno;
                *what = "cannot create " + job.verify_log;
                return -err;
            }
            char head[128];
            int n = snprintf(head, sizeof(head), "%s seed=%llu first_gen=%llu\n", LOG_MAGIC,
                             (unsigned long long)job.seed, (unsigned long long)x->first_gen);
            if (write(x->log_fd, head, (size_t)n) != n) {
                int err = errno;
                close(x->log_fd);
                *what = "cannot write " + job.verify_log;
                return -err;
            }
        }
        if (job.time_sec) {
            x->timed = true;
            x->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(job.time_sec);
        }
        x->budget = job.ios;
        run_phase(x.get(), res);
        if (x->log_fd >= 0)
            close(x->log_fd);
        if (job.verify && x->writes && !x->abort) {
            std::vector<u64> sectors;
            // The threads are joined, so expect is read without its lock. Sectors whose last write
            // failed are left out, as no content can be expected of them.
            for (const auto &e : x->expect)
                if (e.second != GEN_UNKNOWN)
                    sectors.push_back(e.first);
            x->list = extents_of(sectors, x->bs);
            x->phase = PH_READBACK;
            run_phase(x.get(), res);
        }
    }
    res->verified = x->verified;
    res->bad = x->bad;
    res->bad_list = x->bad_list;
    if (x->abort && !res->read.errors && !res->write.errors) {
        /* Stopped by a failed log write: the job is not sound. */
        res->write.errors++;
    }
    // 0 means only that the job ran. Failed I/Os and bad sectors are told through the counters in
    // *res, which the caller has to look at.
    return 0;
}
