/* The stand-in's data words on a mounted instance, as a host writer and
 * reader would use the FTL: the blocks really hold data, and a read checks
 * what the card gives back against the map.
 *   io POS write NS LBN COUNT SEED    COUNT lbns from LBN written, in runs
 *                                     of one allocation each
 *   io POS trim NS LBN COUNT          the range unmapped
 *   io POS read NS LBN COUNT          one line per lbn (COUNT <= 64):
 *     "ftlstub read ns %u lbn %llu pbn %u seed %u ok" (or "bad"), or
 *     "ftlstub read ns %u lbn %llu unmapped"
 *   io POS stream NS LBN COUNT SEED   runs of 1 to a write buffer's data
 *                                     blocks at random lbns of the range,
 *                                     seeds SEED, SEED + 1, ... until
 *   io POS stop                       (adds " batches N")
 *   io POS sync                       the log committed and synced
 * Each 4096-byte block holds 256 records {u64 lbn, u32 ns, u32 seed}.
 * On flash type 5 a write buffer goes out in a DPP buffer of the
 * instance's own pool, which the word-line cache may keep. A
 * run's completion logs "ftlstub ack write ns %u lbn %llu count %u seed %u
 * rc %d" (a trim's "ftlstub ack trim ns %u lbn %llu count %u rc %d") as an
 * important line: the kernel log outlives a power cut, so the acks say
 * what the FTL must give back after one.
 * Callers hold the stand-in's I/O mutex. */
#include <cstdlib>
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/alloc/btu_layout.h"
#include "ftl/src/init/btu_init.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftlstub.h"
#include "ftl/fixture/ftl_blocks.h"
#include "kplat/mem.h"
#include "kplat/printk.h"
#include "kplat/sched.h"
#include "ndm/ndm_api.h"

#define IO_POSITIONS 64
#define IO_MAX_READ 64u
#define IO_MAX_RUN FTL_BLOCKS_MAX_RUN
/* Writers of one instance at once: a word, a stream, the bad-block
 * handler's moves and the least block path. */
#define IO_WRITERS 4u

namespace {

struct io_rec {
    u64 lbn;
    u32 ns;
    u32 seed;
};
static_assert(sizeof(io_rec) == 16, "a block holds 256 records");

struct io_run {
    struct btu_device *dev;
    u32 ns, seed, count, next;
    u64 lbn;
    u32 pbn[IO_MAX_RUN];
    u32 attrs[IO_MAX_RUN];
};

struct io_trim {
    struct btu_device *dev;
    u32 ns, count;
    u64 lbn;
};

struct io_stream {
    struct task_struct *task;
    struct btu_device *dev;
    u32 ns, count, seed;
    u64 first;
    u64 rnd;
    int rc;
    u64 batches;
};

struct io_stream io_streams[IO_POSITIONS];

int run_next(void *it, u32 *ns, u64 *lbn, u32 *pbn, u32 *cls, u32 *cond, u16 *mattr)
{
    struct io_run *r = (struct io_run *)it;
    if (r->next == r->count)
        return 1;
    *ns = r->ns;
    *lbn = r->lbn + r->next;
    *pbn = r->pbn[r->next];
    *cls = 0;
    *cond = 0;
    *mattr = 1;
    r->next++;
    return 0;
}

void run_done(void *arg, int status, u32, struct mt_update_map_desc *)
{
    struct io_run *r = (struct io_run *)arg;
    PXM_IMP(r->dev->ctrl, "ftlstub ack write ns %u lbn %llu count %u seed %u rc %d", r->ns,
            (unsigned long long)r->lbn, r->count, r->seed, status);
    kfree(r);
}

void trim_done(void *arg, int status, u32, struct mt_update_map_desc *)
{
    struct io_trim *t = (struct io_trim *)arg;
    PXM_IMP(t->dev->ctrl, "ftlstub ack trim ns %u lbn %llu count %u rc %d", t->ns, (unsigned long long)t->lbn,
            t->count, status);
    kfree(t);
}

void fill_block(u8 *blk, u32 size, u64 lbn, u32 ns, u32 seed)
{
    struct io_rec *r = (struct io_rec *)blk;
    for (u32 i = 0; i < size / sizeof(*r); i++)
        r[i] = {lbn, ns, seed};
}

/* A run of one allocation (the shared writer), then the run's map change
 * queued. *got: the lbns it took. */
void run_fill(void *arg, u32 i, u8 *blk)
{
    struct io_run *r = (struct io_run *)arg;
    fill_block(blk, r->dev->blk_size, r->lbn + i, r->ns, r->seed);
}

int write_run(struct btu_device *dev, u32 ns, u64 lbn, u32 count, u32 seed, u32 *got)
{
    const u32 n = dev->planes * dev->d.fb_per_wb;
    if (n > IO_MAX_RUN || dev->blk_size != 4096)
        return -EINVAL;
    struct io_run *r = (struct io_run *)kzalloc(sizeof(*r), GFP_KERNEL);
    int rc = r ? 0 : -ENOMEM;
    const u32 want = count < n ? count : n;
    if (!rc)
        rc = btu_mtlog_reserve_entries(dev, want + 1, 5);
    const bool credits = !rc;
    u32 nrec = 0;
    if (!rc) {
        *r = {};
        r->dev = dev;
        r->ns = ns;
        r->lbn = lbn;
        r->seed = seed;
        rc = ftl_blocks_write_run(dev, ASEG_KIND_DATA, ALLOC_WTYPE_WRITE, want, run_fill, r, r->pbn, &r->count, &nrec);
    }
    if (credits)
        btu_mtlog_return_entries(dev, rc ? want + 1 : want - r->count + 1 - nrec);
    if (!rc) {
        *got = r->count;
        rc = qftl_btu_update_map_iter(dev, run_next, nullptr, r, run_done, r, r->count, r->attrs, 0, 0, 5);
        if (rc) {
            /* Refused before anything was queued: the blocks and credits go back. */
            qftl_btu_put_blocks(dev, r->count, r->pbn[0]);
            btu_mtlog_return_entries(dev, r->count);
        } else {
            r = nullptr;
        }
    }
    kfree(r);
    return rc;
}

int io_write(struct btu_device *dev, u32 ns, u64 lbn, u32 count, u32 seed)
{
    while (count) {
        u32 got = 0;
        const int rc = write_run(dev, ns, lbn, count, seed, &got);
        if (rc)
            return rc;
        lbn += got;
        count -= got;
    }
    return 0;
}

int io_trim(struct btu_device *dev, u32 ns, u64 lbn, u32 count)
{
    struct io_trim *t = (struct io_trim *)kzalloc(sizeof(*t), GFP_KERNEL);
    if (!t)
        return -ENOMEM;
    *t = {dev, ns, count, lbn};
    const int rc = qftl_btu_delete_map(dev, ns, lbn, count, trim_done, t);
    if (rc)
        kfree(t);
    return rc;
}

int io_read(struct btu_device *dev, u32 ns, u64 lbn, u32 count)
{
    u8 *blk = (u8 *)vmalloc(dev->blk_size), *rb = (u8 *)vmalloc(dev->rb_size);
    int rc = blk && rb ? 0 : -ENOMEM;
    for (u64 l = lbn; l < lbn + count && !rc; l++) {
        u32 cls = 0, pbn = 0, seq = 0, refs = 0, dattr = 0;
        rc = qftl_btu_get_map(dev, ns, l, 0, &cls, &pbn, &seq, &refs, 0, &dattr);
        if (rc)
            break;
        if (!pbn) {
            ftlstub_result_add("\nftlstub read ns %u lbn %llu unmapped", ns, (unsigned long long)l);
            continue;
        }
        rc = ftl_blocks_read(dev, pbn, blk, rb);
        if (rc)
            break;
        const struct io_rec *r = (const struct io_rec *)blk;
        bool ok = true;
        for (u32 i = 0; i < dev->blk_size / sizeof(*r) && ok; i++)
            ok = r[i].lbn == l && r[i].ns == ns && r[i].seed == r[0].seed;
        ftlstub_result_add("\nftlstub read ns %u lbn %llu pbn %u seed %u %s", ns, (unsigned long long)l, pbn,
                           r[0].seed, ok ? "ok" : "bad");
    }
    vfree(blk);
    vfree(rb);
    return rc;
}

u64 stream_rand(struct io_stream *s)
{
    s->rnd ^= s->rnd << 13;
    s->rnd ^= s->rnd >> 7;
    s->rnd ^= s->rnd << 17;
    return s->rnd;
}

int stream_fn(void *arg)
{
    struct io_stream *s = (struct io_stream *)arg;
    const u32 data = s->dev->d.data_fb_per_wb;
    while (!kthread_should_stop()) {
        const u32 k = 1 + (u32)(stream_rand(s) % (data < s->count ? data : s->count));
        const u64 at = s->first + stream_rand(s) % (s->count - k + 1);
        const int rc = io_write(s->dev, s->ns, at, k, s->seed + (u32)s->batches);
        if (rc) {
            s->rc = rc;
            break;
        }
        s->batches++;
    }
    while (!kthread_should_stop())
        msleep(1);
    return 0;
}

int io_word(struct btu_device *dev, unsigned pos, char **w, int n)
{
    const char *cmd = w[2];
    unsigned long long ns = 0, lbn = 0, count = 0, seed = 0;
    const u64 lbns = dev->dense_cap / dev->blk_size;
    const bool range = n >= 6 && ftlstub_num(w[3], &ns) && ftlstub_num(w[4], &lbn) && ftlstub_num(w[5], &count) && ns < 1025 &&
                       count && count <= 0xFFFFFFFFull && lbn < lbns && count <= lbns - lbn;
    const bool seeded = n == 7 && ftlstub_num(w[6], &seed) && seed <= 0xFFFFFFFFull;
    struct io_stream *s = &io_streams[pos];
    if (!strcmp(cmd, "write"))
        return range && seeded ? io_write(dev, (u32)ns, lbn, (u32)count, (u32)seed) : -EINVAL;
    if (!strcmp(cmd, "trim"))
        return range && n == 6 ? io_trim(dev, (u32)ns, lbn, (u32)count) : -EINVAL;
    if (!strcmp(cmd, "read"))
        return range && n == 6 && count <= IO_MAX_READ ? io_read(dev, (u32)ns, lbn, (u32)count) : -EINVAL;
    if (!strcmp(cmd, "stream")) {
        if (!range || !seeded)
            return -EINVAL;
        if (s->task)
            return -EBUSY;
        *s = {nullptr, dev, (u32)ns, (u32)count, (u32)seed, lbn, seed * 0x9E3779B97F4A7C15ull | 1, 0, 0};
        s->task = kthread_run(stream_fn, s, "ftlstub_io%u", pos);
        if (IS_ERR(s->task)) {
            const int rc = (int)PTR_ERR(s->task);
            s->task = nullptr;
            return rc;
        }
        return 0;
    }
    if (n != 3)
        return -EINVAL;
    if (!strcmp(cmd, "stop")) {
        if (!s->task)
            return -ENOENT;
        kthread_stop(s->task);
        s->task = nullptr;
        ftlstub_result_add(" batches %llu", (unsigned long long)s->batches);
        return s->rc;
    }
    if (!strcmp(cmd, "sync"))
        return qftl_trigger_metalog_commit_and_sync(dev, 1, 3);
    return -EINVAL;
}

} // namespace

int ftlstub_io_cmd(char *text, struct ndm_zone *(*find)(long long))
{
    char *w[8];
    int n = 0;
    for (char *t = strtok(text, " \t\n"); t && n < 8; t = strtok(nullptr, " \t\n"))
        w[n++] = t;
    unsigned long long pos = 0;
    if (n < 3 || !ftlstub_num(w[1], &pos) || pos >= IO_POSITIONS)
        return -EINVAL;
    struct btu_device *dev = ftlstub_ftl_dev(find((long long)pos), (long long)pos);
    /* A stream belongs to the instance it was started on. */
    if (io_streams[pos].task && io_streams[pos].dev != dev)
        dev = nullptr;
    return dev && dev->mtlog && dev->aseg ? io_word(dev, (unsigned)pos, w, n) : -ENOENT;
}

void ftlstub_io_stop(struct btu_device *dev)
{
    for (struct io_stream &s : io_streams)
        if (s.task && s.dev == dev) {
            kthread_stop(s.task);
            s.task = nullptr;
        }
}

int ftlstub_io_read_block(struct btu_device *dev, u32 pbn, u8 *blk)
{
    u8 *rb = (u8 *)vmalloc(dev->rb_size);
    const int rc = rb ? ftl_blocks_read(dev, pbn, blk, rb) : -ENOMEM;
    vfree(rb);
    return rc;
}

u32 ftlstub_io_run_blocks(struct btu_device *dev) { return dev->planes * dev->d.fb_per_wb; }

int ftlstub_io_write_copies(struct btu_device *dev, u8 *const *blks, u32 n, u32 *pbns, u32 *got, u32 *nrec)
{
    return ftl_blocks_write_run(
        dev, ASEG_KIND_GC, ALLOC_WTYPE_GC, n,
        [](void *ctx, u32 i, u8 *blk) { memcpy(blk, ((u8 *const *)ctx)[i], 4096); }, (void *)blks, pbns, got, nrec);
}

int ftlstub_io_start(struct btu_device *dev) { return ftl_blocks_dpp_up(dev, IO_WRITERS); }

void ftlstub_io_end(struct btu_device *dev) { ftl_blocks_dpp_down(dev); }
