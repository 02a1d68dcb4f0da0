/* The stand-in's journalled map words on a mounted instance, each printing
 * "ftlstub map <word> rc <result>":
 *   map POS update NS LBN COUNT   COUNT consecutive lbns from LBN onto blocks
 *                                 the allocator hands out (committed, no data
 *                                 written), as host-write batches
 *   map POS stream NS LBN COUNT   such batches again and again, each on the
 *                                 next COUNT lbns (back to LBN at the end of
 *                                 the map), until
 *   map POS stop
 *   map POS delete NS LBN COUNT   the range unmapped
 *   map POS barrier               back once everything queued is durable
 *   map POS sync                  the log committed and synced
 *   map POS read NS LBN COUNT     adds " LBN PBN BIT" for each mapped lbn of
 *                                 the range (BIT: its lbn bit), as reads
 *                                 look them up
 * A batch takes the data blocks of one allocation's write buffer at most,
 * so that its blocks are consecutive, and its completion logs "ftlstub ack
 * map ns %u lbn %llu count %u pbn %u rc %d" as an important line: the
 * kernel log outlives a power cut, so the acks say what the log must give
 * back after one.
 * Callers hold the stand-in's I/O mutex. */
#include <cstdlib>
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftlstub.h"
#include "kplat/mem.h"
#include "kplat/printk.h"
#include "kplat/sched.h"

#define MAP_POSITIONS 64
#define MAP_MAX_BATCH 256u

namespace {

struct map_batch {
    struct btu_device *dev;
    u32 ns, count, pbn, next;
    u64 lbn;
    u32 attrs[MAP_MAX_BATCH];
};

struct map_stream {
    struct task_struct *task;
    struct btu_device *dev;
    u32 ns, count;
    u64 first, lbn;
    int rc;
    u64 batches;
};

struct map_stream map_streams[MAP_POSITIONS];

int batch_next(void *it, u32 *ns, u64 *lbn, u32 *pbn, u32 *cls, u32 *cond, u16 *mattr)
{
    struct map_batch *b = (struct map_batch *)it;
    if (b->next == b->count)
        return 1;
    *ns = b->ns;
    *lbn = b->lbn + b->next;
    *pbn = b->pbn + b->next;
    *cls = 0;
    *cond = 0;
    *mattr = 1;
    b->next++;
    return 0;
}

void batch_done(void *arg, int status, u32, struct mt_update_map_desc *)
{
    struct map_batch *b = (struct map_batch *)arg;
    PXM_IMP(b->dev->ctrl, "ftlstub ack map ns %u lbn %llu count %u pbn %u rc %d", b->ns,
            (unsigned long long)b->lbn, b->count, b->pbn, status);
    kfree(b);
}

/* The data blocks of one allocation's run that a batch can take: from the
 * run's first block up to the end of its write buffer's data blocks (the
 * last blocks of a write buffer hold its metadata) and at most want of
 * them; the rest of the run is given back. *nrec: the segment-map records
 * the allocation queued. 0 or the allocator's error. */
int take_run(struct btu_device *dev, u32 want, u32 *pbn, u32 *got, u32 *nrec)
{
    struct btu_used_dus used = {};
    const u32 n = dev->planes * dev->d.fb_per_wb, per_wb = dev->d.fb_per_wb;
    u32 forced = 0, flags = 0, credits = 0;
    *nrec = 0;
    u32 *nrecp = (dev->feature_word & 0x802) ? nrec : nullptr;
    int rc;
    /* -16: no slot ready yet (its segment still being prepared). */
    for (u32 tries = 0;; tries++) {
        rc = qftl_btu_alloc_blocks(dev, n, pbn, &used, ASEG_KIND_DATA, ALLOC_WTYPE_WRITE, 1, &forced, &flags,
                                   &credits, nrecp, 5);
        /* The DU the selection took is held even when no slot came of it. */
        qftl_btu_commit_alloc(dev, &used);
        if (rc != -EBUSY || tries == 5000)
            break;
        msleep(1);
    }
    if (rc)
        return rc;
    const u32 data = per_wb - dev->d.rsvd_fb_per_wb - *pbn % per_wb;
    *got = want < data ? want : data;
    qftl_btu_put_blocks(dev, n - *got, *pbn);
    return 0;
}

/* COUNT lbns from lbn in batches of one run each. The credits are taken
 * first, one more for the segment-map record a fresh segment queues. */
int map_update(struct btu_device *dev, u32 ns, u64 lbn, u32 count)
{
    while (count) {
        struct map_batch *b = (struct map_batch *)kzalloc(sizeof(*b), GFP_KERNEL);
        if (!b)
            return -ENOMEM;
        const u32 want = count < MAP_MAX_BATCH ? count : MAP_MAX_BATCH;
        int rc = btu_mtlog_reserve_entries(dev, want + 1, 5);
        if (rc) {
            kfree(b);
            return rc;
        }
        u32 got = 0, nrec = 0;
        rc = take_run(dev, want, &b->pbn, &got, &nrec);
        if (!rc)
            ftlstub_no_dump = dev;
        btu_mtlog_return_entries(dev, rc ? want + 1 : want - got + 1 - nrec);
        if (rc) {
            kfree(b);
            return rc;
        }
        b->dev = dev;
        b->ns = ns;
        b->lbn = lbn;
        b->count = got;
        rc = qftl_btu_update_map_iter(dev, batch_next, nullptr, b, batch_done, b, got, b->attrs, 0, 0, 5);
        if (rc) {
            /* Refused before anything was queued: the blocks and credits go back. */
            qftl_btu_put_blocks(dev, got, b->pbn);
            btu_mtlog_return_entries(dev, got);
            kfree(b);
            return rc;
        }
        lbn += got;
        count -= got;
    }
    return 0;
}

int stream_fn(void *arg)
{
    struct map_stream *s = (struct map_stream *)arg;
    const u64 end = s->dev->dense_cap / s->dev->blk_size;
    while (!kthread_should_stop()) {
        if (s->lbn + s->count > end)
            s->lbn = s->first;
        const int rc = map_update(s->dev, s->ns, s->lbn, s->count);
        if (rc) {
            s->rc = rc;
            break;
        }
        s->lbn += s->count;
        s->batches++;
    }
    while (!kthread_should_stop())
        msleep(1);
    return 0;
}

int map_word(struct btu_device *dev, unsigned pos, char **w, int n)
{
    const char *cmd = w[2];
    unsigned long long ns = 0, lbn = 0, count = 0;
    const bool range = n == 6 && ftlstub_num(w[3], &ns) && ftlstub_num(w[4], &lbn) && ftlstub_num(w[5], &count) &&
                       ns < 1025 && count <= 0xFFFFFFFFull;
    struct map_stream *s = &map_streams[pos];
    if (!strcmp(cmd, "update"))
        return range ? map_update(dev, (u32)ns, lbn, (u32)count) : -EINVAL;
    if (!strcmp(cmd, "read")) {
        if (!range || !count || count > 4096)
            return -EINVAL;
        for (u64 l = lbn; l < lbn + count; l++) {
            u32 cls = 0, pbn = 0, seq = 0, refs = 0, dattr = 0;
            const int rc = qftl_btu_get_map(dev, (u32)ns, l, 0, &cls, &pbn, &seq, &refs, 0, &dattr);
            if (rc)
                return rc;
            if (pbn)
                ftlstub_result_add(" %llu %u %u", (unsigned long long)l, pbn, qftl_btu_lbn_collison(dev, (u32)ns, l));
        }
        return 0;
    }
    if (!strcmp(cmd, "delete"))
        return range ? qftl_btu_delete_map_sync(dev, (u32)ns, lbn, (u32)count) : -EINVAL;
    if (!strcmp(cmd, "stream")) {
        if (!range || !count || count > MAP_MAX_BATCH)
            return -EINVAL;
        if (s->task)
            return -EBUSY;
        *s = {nullptr, dev, (u32)ns, (u32)count, lbn, lbn, 0, 0};
        s->task = kthread_run(stream_fn, s, "ftlstub_map%u", pos);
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
    if (!strcmp(cmd, "barrier"))
        return qftl_btu_mtlog_barrier(dev);
    if (!strcmp(cmd, "sync"))
        return btu_initiate_metalog_collapse(dev, 1, 3);
    return -EINVAL;
}

} // namespace

int ftlstub_map_cmd(char *text, struct ndm_zone *(*find)(long long))
{
    char *w[8];
    int n = 0;
    for (char *t = strtok(text, " \t\n"); t && n < 8; t = strtok(nullptr, " \t\n"))
        w[n++] = t;
    unsigned long long pos = 0;
    if (n < 3 || !ftlstub_num(w[1], &pos) || pos >= MAP_POSITIONS)
        return -EINVAL;
    struct btu_device *dev = ftlstub_ftl_dev(find((long long)pos), (long long)pos);
    /* A stream belongs to the instance it was started on. */
    if (map_streams[pos].task && map_streams[pos].dev != dev)
        dev = nullptr;
    const int rc = dev && dev->mtlog ? map_word(dev, (unsigned)pos, w, n) : -ENOENT;
    printk("ftlstub map %s rc %d\n", w[2], rc);
    return rc;
}

void ftlstub_map_stop(struct btu_device *dev)
{
    for (struct map_stream &s : map_streams)
        if (s.task && s.dev == dev) {
            kthread_stop(s.task);
            s.task = nullptr;
        }
}
