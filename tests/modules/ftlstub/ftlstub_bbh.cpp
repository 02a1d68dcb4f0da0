/* The stand-in's bad-block handler, until the real one takes over its
 * queue: for a kind-7 item every block of the erase block that the forward
 * map still points at is copied to fresh blocks through the data words'
 * block path and remapped with a conditional update (a copy the host
 * overwrote meanwhile is voided and its block given back), then the erase
 * block is marked bad in the pool's bad lanes. A block it cannot move
 * leaves its segment given up, so the recovery still completes.
 *
 * The bad sub-channel words:
 *   schan POS DU COL    lane COL of DU reported bad on the mounted
 *                       instance; answers "ftlstub schan rc %d"
 *   schan POS pending   adds " pending N": relocations not yet done
 * and the scheduler's report through the stand-in's callback. */
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/badsch/btu_badsch.h"
#include "ftl/src/bbh/btu_bbh.h"
#include "ftl/src/core/btu_params.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftlstub.h"
#include "kplat/mem.h"
#include "ndm/ndm_api.h"

namespace {

/* A block the forward map pointed at when the erase block was read. */
struct live_blk {
    u32 ns;
    u64 lbn;
    u32 pbn, ec, seq, dattr;
};

struct eb_bufs {
    u32 *ns, *attrs;
    u64 *lbn;
    struct live_blk *live;
    u8 *data;
};

void bufs_free(struct eb_bufs *b)
{
    vfree(b->ns);
    vfree(b->attrs);
    vfree(b->lbn);
    vfree(b->live);
    vfree(b->data);
}

bool bufs_alloc(struct btu_device *dev, u32 n, u32 run, struct eb_bufs *b)
{
    b->ns = (u32 *)vmalloc(n * sizeof(u32));
    b->attrs = (u32 *)vmalloc(n * sizeof(u32));
    b->lbn = (u64 *)vmalloc(n * sizeof(u64));
    b->live = (struct live_blk *)vmalloc(n * sizeof(struct live_blk));
    b->data = (u8 *)vmalloc((u64)run * dev->blk_size);
    return b->ns && b->attrs && b->lbn && b->live && b->data;
}

/* The blocks of [first, first + n) the forward map still points at. */
u32 find_live(struct btu_device *dev, u32 first, u32 n, struct eb_bufs *b)
{
    u32 k = 0;
    for (u32 i = 0; i < n; i++) {
        /* Blocks of no user data carry an lbn of the special range. */
        const s64 l = (s64)b->lbn[i];
        if (l < 0 && l >= -9)
            continue;
        u32 cls = 0, pbn = 0, seq = 0, refs = 0, dattr = 0;
        if (qftl_btu_get_map(dev, b->ns[i], b->lbn[i], 0, &cls, &pbn, &seq, &refs, 0, &dattr) || pbn != first + i)
            continue;
        b->live[k++] = {b->ns[i], b->lbn[i], pbn, qftl_btu_get_ec(dev, pbn), seq, dattr};
    }
    return k;
}

/* One allocation's worth of live blocks, from at: copied and remapped.
 * *done: how many were taken (moved or voided). */
int move_run(struct btu_device *dev, struct eb_bufs *b, u32 at, u32 left, u32 *done, u32 *voided)
{
    const u32 run = ftlstub_io_run_blocks(dev), want = left < run ? left : run;
    u8 *blks[64];
    u32 pbns[64];
    if (want > 64)
        return -EINVAL;
    for (u32 i = 0; i < want; i++) {
        blks[i] = b->data + (u64)i * dev->blk_size;
        const int rc = ftlstub_io_read_block(dev, b->live[at + i].pbn, blks[i]);
        if (rc)
            return rc;
    }
    int rc = btu_mtlog_reserve_entries(dev, want + 1, MT_KIND_RELOC);
    if (rc)
        return rc;
    u32 got = 0, nrec = 0;
    rc = ftlstub_io_write_copies(dev, blks, want, pbns, &got, &nrec);
    btu_mtlog_return_entries(dev, rc ? want + 1 : want - got + 1 - nrec);
    if (rc)
        return rc;
    for (u32 i = 0; i < got; i++) {
        const struct live_blk *l = &b->live[at + i];
        const struct qftl_map_rec r = {l->ns, l->lbn, pbns[i], l->dattr, MTLOG_ATTR_BB_RELOC};
        u32 v = 0;
        rc = qftl_btu_update_map(dev, &r, l->pbn, l->ec, l->seq, &v, MT_KIND_RELOC);
        *voided += v;
        if (rc) {
            /* The rest of the copies hold nothing the map will point to. */
            if (got > i + 1)
                for (u32 j = i + 1; j < got; j++)
                    qftl_btu_put_blocks(dev, 1, pbns[j]);
            btu_mtlog_return_entries(dev, got - i - 1);
            return rc;
        }
    }
    *done = got;
    return 0;
}

void give_up(struct btu_device *dev, u32 pbn)
{
    struct btu_segh *seg = fseg_seg(dev, pbn / dev->d.blks_per_seg);
    spin_lock(&seg->lock);
    seg->aflag |= SEG_AFLAG_UNRECOVERABLE;
    spin_unlock(&seg->lock);
}

void relocate_eb(struct btu_device *dev, const struct bbh_work_item *w)
{
    const u32 n = dev->d.blks_per_eb, first = w->u.rl.pbn - w->u.rl.pbn % n;
    struct eb_bufs b = {};
    int rc = bufs_alloc(dev, n, ftlstub_io_run_blocks(dev), &b) ? 0 : -ENOMEM;
    if (!rc)
        rc = btu_rmap_read(dev, first, n, b.ns, b.lbn, b.attrs, nullptr);
    u32 live = 0, moved = 0, voided = 0;
    if (!rc)
        live = find_live(dev, first, n, &b);
    while (!rc && moved < live) {
        u32 done = 0;
        rc = move_run(dev, &b, moved, live - moved, &done, &voided);
        if (!rc && !done)
            rc = -ENOSPC;
        moved += done;
    }
    bufs_free(&b);
    if (!rc) {
        const u32 pool = first / dev->d.blks_per_seg / fseg_acct(dev)->segs_per_pool;
        rc = ftl_mark_bad(dev, (u64)first * dev->blk_size, dev->du[pool].missing_mask, 1);
    }
    if (rc)
        give_up(dev, first);
    PXM_INFO(dev->ctrl, "ftlstub bbh eb pbn %u moved %u voided %u rc %d\n", first, moved - voided, voided, rc);
}

void serve(struct btu_device *dev, const struct bbh_work_item *w)
{
    if (w->kind == BBH_KIND_RELOC_EB)
        relocate_eb(dev, w);
    else
        PXM_INFO(dev->ctrl, "ftlstub bbh kind %u pbn %u not served\n", w->kind, w->u.rl.pbn);
}

} // namespace

void ftlstub_bbh_attach(struct btu_device *dev) { badblock_handler_set_server(dev, serve); }

int ftlstub_schan_report(struct btu_device *dev, unsigned du, unsigned lane)
{
    if (!dev)
        return -ENODEV;
    if (lane >= 16)
        return -EINVAL;
    return qftl_btu_mark_subchannel_bad(dev, du, 1u << lane);
}

int ftlstub_schan_cmd(char *text, struct ndm_zone *(*find)(long long))
{
    char *w[5];
    int n = 0;
    for (char *t = strtok(text, " \t\n"); t && n < 5; t = strtok(nullptr, " \t\n"))
        w[n++] = t;
    unsigned long long pos = 0, du = 0, col = 0;
    if (n == 3 && !strcmp(w[2], "pending") && ftlstub_num(w[1], &pos) && pos <= 63) {
        struct btu_device *dev = ftlstub_ftl_dev(find((long long)pos), (long long)pos);
        if (!dev)
            return -ENOENT;
        ftlstub_result_add(" pending %u", bbh_get_pending_relocate_count(dev));
        return 0;
    }
    if (n != 4 || !ftlstub_num(w[1], &pos) || !ftlstub_num(w[2], &du) || !ftlstub_num(w[3], &col) || pos > 63 ||
        du > 0xFFFFFFFFull || col >= 16)
        return -EINVAL;
    struct btu_device *dev = ftlstub_ftl_dev(find((long long)pos), (long long)pos);
    return dev ? ftlstub_schan_report(dev, (unsigned)du, (unsigned)col) : -ENOENT;
}
