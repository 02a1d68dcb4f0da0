/* Delayed-write aggregation: the contexts and their groups, the writer's
 * fast and slow paths, the slow queue and its thread, and "dw_info". */
#include "ftl/bdev/dw/dw_aggr.h"

#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/core/pxm_bdev.h"
#include "ftl/bdev/io/bdev_io.h"
#include "ftl/bdev/wr/bdev_wr.h"
#include "ftl/src/badsch/btu_badsch.h"
#include "ftl/src/core/btu_dev.h"
#include "ftl/src/core/btu_raid_ops.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/rl/rate_limit.h"
#include "kplat/mem.h"
#include "kplat/seq.h"
#include "kplat/time.h"
#include "ndm/early_io.h"
#include "ndm/sch_helper.h"
#include "ndm/wlc.h"

// Packs writes into shared contexts, where a context is an allocated run of PBNs over one or more
// planes and writers take its next free positions. dw_aggr_write gathers the nio, credits and
// map-log entries, then do_dw_aggr_write tries a reservation by atomics alone. If that fails, the
// slow path takes the group's semaphore and installs new contexts through replace_active_ctx. A
// writer that finds no slow slot goes on its group's slow queue, which other writers and the
// thread drain. The paths meet in avail, inflight, in_use and free_count, so the order of their
// updates matters. dw_aggr_init must succeed before writes arrive, and dw_aggr_shutdown undoes it.
u32 num_pbns_per_ctx_grp_raid55 = 4;
// Zero keeps full-size requests on the aggregation path; otherwise dw_aggr_write offers them to
// do_write first.
u32 enable_wthru = 1;

// Has the same value as PG_ST_DUMPING in bd_dump.h.
#define DW_DUMP_RUNNING 0x20u

// The counters order no other memory, so relaxed additions are enough.
static void stat_add(struct pxm_bdev *bd, u32 w, u64 n) { bd->stats.w[w].fetch_add(n, std::memory_order_relaxed); }

// Exact only for powers of two, since it counts trailing zeros: 16 gives 4, but 24 gives 3. Zero
// is caught first because __builtin_ctz is undefined for it.
static u32 log2_of(u32 v) { return v ? (u32)__builtin_ctz(v) : 0; }

// Either of the two bits is enough. When it holds, a write reserves one more map-log entry per
// block and passes a gc counter down; otherwise the counter pointer is null.
static bool gc_maps(const struct pxm_bdev *bd) { return bd->ftl->feature_word & 0x802; }

static u32 blocks_per_wb(const struct pxm_bdev *bd) { return 1u << bd->blocks_per_wb_shift; }

// Distance in blocks between the same offset on neighbouring planes. An erase block of 4 MiB with
// a block_shift of 12 gives 1024, so plane 1 of a run at PBN 5000 starts at 6024.
static u32 plane_stride(const struct pxm_bdev *bd) { return (u32)(bd->params.erase_block_size >> bd->block_shift); }

static bool dump_running(const struct pxm_bdev *bd) { return qftl_get_dump_state(bd->ftl) & DW_DUMP_RUNNING; }

struct dw_aggr_ctx *dw_ctx_of(struct pxm_bdev *bd, u32 group, u32 idx)
{
    BUG_ON(group >= bd->dwa->dw_num_grps || idx >= DW_CTXS_PER_GRP);
    return &bd->dwa->dw_grps[group].ctxs[idx];
}

/* ---- Set-up and teardown ------------------------------------------------------- */

static u32 dw_ctx_id(u32 group, u32 idx) { return (group << 16) | idx; }

// Gets the two nios a context keeps for its whole life, one for the open and one for the commit.
// On failure it leaves neither behind, because dw_group_init rolls back only the contexts before
// the failing one.
static int dw_ctx_init(struct pxm_bdev *bd, u32 group, struct dw_aggr_ctx *ctx, u32 idx)
{
    ctx->state.store(DW_CTX_FREE);
    ctx->flags = 0;
    ctx->idx = idx;
    memset(&ctx->alloc, 0, sizeof(ctx->alloc));
    ctx->avail.store(0);
    const bool wlc = qftl_wl_caching_enabled(bd->ftl);
    struct early_iorp rp = {};
    rp.op = NIO_OP_DW;
    rp.num_iounits = 1;
    rp.num_bufs = 0;
    rp.priv_sz = (s32)sizeof(struct bd_nio_area);
    int rc = ndm_get_early_io(bd->zone, &rp, &ctx->open_nio);
    if (rc) {
        ctx->open_nio = nullptr;
        return rc;
    }
    // Only the commit nio grows here; the open nio was already taken with one iounit. The larger
    // of the two sizes wins: dw_unused_fb 10, ecc_reserved 2 and 2 planes give 17, while 3 groups
    // give 7, so 17 is used. Without raid55 the request stays as it was for the open nio.
    if (bd->raid55_dw) {
        const struct gp_precomputes *gp = qftl_get_gp_precomputes(bd->ftl);
        s32 n = (s32)((bd->dw_unused_fb - bd->ecc_reserved) * bd->num_planes + 1);
        const s32 need = (s32)(gp->groups * bd->num_planes + 1);
        rp.num_iounits = rp.num_bufs = n > need ? n : need;
    }
    rc = ndm_get_early_io(bd->zone, &rp, &ctx->commit_nio);
    if (rc) {
        ctx->commit_nio = nullptr;
        ndm_put_early_io(ctx->open_nio);
        ctx->open_nio = nullptr;
        return rc;
    }
    struct nio *ios[2] = {ctx->open_nio, ctx->commit_nio};
    for (struct nio *io : ios) {
        struct bd_nio_area *a = BD_NIO(io);
        a->bdev = bd;
        // Group in the upper half and index in the lower: group 1, index 5 gives 0x10005. This
        // lets a completion find its context from the nio alone.
        io->end_io_data = dw_ctx_id(group, idx);
        io->op = NIO_OP_DW;
        io->cnt = 1;
        io->early_end_io = nullptr;
        if (wlc)
            io->wlc_type = 0;
    }
    ctx->open_nio->flags |= NIO_FLAG_USER_IO;
    ctx->open_nio->end_io = dw_open_end_io;
    ctx->commit_nio->flags = NIO_FLAG_USER_IO | NIO_FLAG_IOU_DMABUF;
    ctx->commit_nio->end_io = dw_commit_end_io;
    return 0;
}

// Takes a context with either nio missing, and clears both pointers so that a second call does
// nothing.
void dw_aggr_ctx_deinit(struct dw_aggr_ctx *ctx)
{
    if (ctx->open_nio)
        ndm_put_early_io(ctx->open_nio);
    if (ctx->commit_nio)
        ndm_put_early_io(ctx->commit_nio);
    ctx->open_nio = ctx->commit_nio = nullptr;
}

// Must run only for a group that dw_group_init finished, since that stores the full free_count. A
// group that never opened a context passes the wait at once.
void dw_aggr_ctx_grp_deinit(struct pxm_bdev *bd, u32 group)
{
    struct dw_aggr_ctx_grp *g = &bd->dwa->dw_grps[group];
    /* Every context back first: their completions still use the nios. */
    wait_event(g->free_waitq, g->free_count.load() == DW_CTXS_PER_GRP);
    for (u32 i = 0; g->ctxs && i < DW_CTXS_PER_GRP; i++)
        dw_aggr_ctx_deinit(&g->ctxs[i]);
}

// vfree and kfree accept null, so this also serves a group whose arrays were only partly
// allocated, or whose active array was not reached yet.
static void grp_free_arrays(struct dw_aggr_ctx_grp *g)
{
    vfree(g->ctxs);
    vfree(g->active);
    kfree(g->in_use);
    g->ctxs = nullptr;
    g->active = nullptr;
    g->in_use = nullptr;
}

// made is the number of groups that passed dw_group_init, while the arrays are freed for the whole
// set. A group beyond made still has the zero free_count of vzalloc and no wait queue, so waiting
// for its contexts would never end.
static void dw_groups_free(struct pxm_bdev *bd, u32 made)
{
    struct dw_aggr_dev *d = bd->dwa;
    for (u32 i = 0; i < made; i++)
        dw_aggr_ctx_grp_deinit(bd, i);
    for (u32 i = 0; i < d->dw_num_grps; i++)
        grp_free_arrays(&d->dw_grps[i]);
    vfree(d->dw_grps);
    d->dw_grps = nullptr;
}

// Producers work at slowq_head and the consumer at slowq_tail. The stub node keeps the list from
// ever having no node at all; an empty queue has both ends on the stub.
static void slowq_init(struct dw_aggr_ctx_grp *g)
{
    spin_lock_init(&g->slowq_lock);
    g->slowq_stub.next.store(nullptr);
    g->slowq_head.store(&g->slowq_stub);
    g->slowq_tail = &g->slowq_stub;
}

static int dw_group_init(struct pxm_bdev *bd, u32 group)
{
    struct dw_aggr_ctx_grp *g = &bd->dwa->dw_grps[group];
    sema_init(&g->sem, 1);
    init_waitqueue_head(&g->free_waitq);
    g->free_count.store(DW_CTXS_PER_GRP);
    g->num_active = bd->dw_planes ? bd->dw_planes : 1;
    g->slow_slots.store(DW_SLOW_SLOTS);
    slowq_init(g);
    for (u32 i = 0; i < DW_CTXS_PER_GRP; i++) {
        const int rc = dw_ctx_init(bd, group, &g->ctxs[i], i);
        if (rc) {
            for (u32 k = 0; k < i; k++)
                dw_aggr_ctx_deinit(&g->ctxs[k]);
            return rc;
        }
    }
    return 0;
}

// The wait queue must be ready before kthread_run, because the thread may sleep on it before this
// function returns. dw_thread is set only on success, which makes dw_thread_stop a no-op after a
// failed start.
static int dw_thread_start(struct pxm_bdev *bd)
{
    struct dw_aggr_dev *d = bd->dwa;
    init_waitqueue_head(&d->dw_waitq);
    /* A task name holds 15 characters. */
    char name[16];
    // Six characters of prefix, at most nine of the device name and the closing zero fill the 16
    // bytes exactly; a 12-character name loses its last three. strnlen also copes with a name
    // field that has no terminator.
    const size_t n = strnlen(bd->params.name, sizeof(bd->params.name));
    memcpy(name, "ztc_dw", 6);
    memcpy(name + 6, bd->params.name, n < 9 ? n : 9);
    name[6 + (n < 9 ? n : 9)] = 0;
    struct task_struct *t = kthread_run(dw_thread_function, bd, "%s", name);
    if (IS_ERR(t))
        return (int)PTR_ERR(t);
    d->dw_thread = t;
    return 0;
}

// kthread_stop returns only when the thread function has returned, so after this the groups can be
// freed without the thread scanning their queues.
static void dw_thread_stop(struct pxm_bdev *bd)
{
    struct dw_aggr_dev *d = bd->dwa;
    if (!d->dw_thread)
        return;
    kthread_stop(d->dw_thread);
    d->dw_thread = nullptr;
}

// Returns 0 or a negative error, and on error bd->dwa is null again with what was set up undone.
// The steps build on each other: the thread and dw_info both walk the groups, so the groups come
// before them.
int dw_aggr_init(struct pxm_bdev *bd, u32 groups)
{
    // The most PBNs one reservation may ask for. The single-group case with flash type 5 is tested
    // first and so wins over the raid55 setting.
    u32 ppg = 2;
    if (groups == 1 && bd->params.flash_type == 5)
        ppg = 16;
    else if (bd->raid55_dw)
        ppg = num_pbns_per_ctx_grp_raid55;
    // A power of two shares no bit with its predecessor: 4 & 3 is 0, while 6 & 5 is 4 and is
    // refused. Zero would pass that test, hence its own check. The shift below is right only for
    // such values, and nothing is allocated yet when this returns.
    if (!ppg || (ppg & (ppg - 1))) {
        PXM_ERR(bd->dbg, "PBNs per context group %d not power-of-2\n", (int)ppg);
        return -EINVAL;
    }
    struct dw_aggr_dev *d = (struct dw_aggr_dev *)vzalloc(sizeof(*d));
    if (!d)
        return -ENOMEM;
    bd->dwa = d;
    d->dw_pbns_per_grp = ppg;
    d->dw_pbns_per_grp_shift = log2_of(ppg);
    d->dw_num_grps = groups;
    bd->max_io_sectors = (u32)bd->max_io_bytes >> 9;
    d->dw_parity_bytes = (u32)(2 * bd->params.rps);
    d->dw_parity_shift = log2_of(d->dw_parity_bytes);
    d->raid_ctx = qftl_get_raid_stacks(bd->ftl);

    int rc = -ENOMEM;
    u32 made = 0;
    d->dw_grps = (struct dw_aggr_ctx_grp *)vzalloc(sizeof(*d->dw_grps) * groups);
    if (!d->dw_grps)
        goto fail_mem;
    for (u32 i = 0; i < groups; i++) {
        struct dw_aggr_ctx_grp *g = &d->dw_grps[i];
        g->ctxs = (struct dw_aggr_ctx *)vzalloc(sizeof(*g->ctxs) * DW_CTXS_PER_GRP);
        // Two 64-bit words with one bit per context, set while the context is in use; index 70 is
        // bit 6 of word 1.
        g->in_use = (std::atomic<u64> *)kzalloc(2 * sizeof(u64), GFP_KERNEL);
        if (!g->ctxs || !g->in_use)
            goto fail_mem;
    }
    for (; made < groups; made++) {
        rc = dw_group_init(bd, made);
        if (rc)
            goto fail_groups;
    }
    // The active arrays come after group set-up because their length, num_active, is decided
    // there. The contexts first put in the slots are free ones with avail 0, so the first writer
    // fails the fast path and has a real context installed.
    for (u32 i = 0; i < groups; i++) {
        struct dw_aggr_ctx_grp *g = &d->dw_grps[i];
        g->active = (struct dw_aggr_ctx **)vzalloc(sizeof(*g->active) * g->num_active);
        if (!g->active) {
            rc = -ENOMEM;
            goto fail_groups;
        }
        for (u32 s = 0; s < g->num_active; s++)
            g->active[s] = &g->ctxs[s];
    }
    {
        // Room for each context of each group to hold one buffer per plane at the same time.
        s32 n = (s32)(groups * DW_CTXS_PER_GRP * bd->num_planes);
        if (qftl_wl_caching_enabled(bd->ftl))
            n += (s32)ndm_get_num_bufs_for_wlc(bd->zone);
        rc = ndm_allocate_dppbuf_pool(bd->zone, "DW", n, DW_DPPBUF_POOL, 0);
        if (rc)
            goto fail_groups;
        bd->dw_dppbuf_pool = DW_DPPBUF_POOL;
        d->dw_pool_up = 1;
    }
    rc = init_reg_single2(0, &d->dw_info_reg, "dw_info", 0, VREG_READABLE | VREG_WRITABLE | VREG_MULTIPART, bd->dbg,
                          bd);
    if (rc)
        goto fail_pool;
    d->dw_info_reg.seq_show = bdev_dw_info_show;
    rc = dw_thread_start(bd);
    if (rc)
        goto fail_reg;
    {
        bd->wthru_dppbuf_pool = WTHRU_DPPBUF_POOL;
        s32 n = (s32)(bd->params.num_dus * bd->num_planes * 4);
        if (qftl_wl_caching_enabled(bd->ftl))
            n += (s32)ndm_get_num_bufs_for_wlc(bd->zone);
        rc = ndm_allocate_dppbuf_pool(bd->zone, "WTHRU", n, WTHRU_DPPBUF_POOL, 1);
        if (rc)
            goto fail_thread;
        d->wthru_pool_up = 1;
    }
    // Set last, so that a write cannot enter before the pools, groups and thread exist.
    bd->write_entry = dw_aggr_write;
    return 0;

// The labels run in the reverse order of set-up, and each falls through to those below it, so a
// failure undoes exactly the steps that came before it.
fail_thread:
    dw_thread_stop(bd);
fail_reg:
    cleanup_some_registers2(&d->dw_info_reg, 1);
fail_pool:
    ndm_free_dppbuf_pool(bd->zone, DW_DPPBUF_POOL);
    d->dw_pool_up = 0;
fail_groups:
    dw_groups_free(bd, made);
    vfree(d);
    bd->dwa = nullptr;
    return rc;
// No group has been through dw_group_init on this path, so 0 is passed and only the arrays are
// freed.
fail_mem:
    if (d->dw_grps)
        dw_groups_free(bd, 0);
    vfree(d);
    bd->dwa = nullptr;
    return rc;
}

// Does nothing when dw_aggr_init was not run or failed, as dwa is null then. The entry is cleared
// first so that new writes stop being sent here.
void dw_aggr_shutdown(struct pxm_bdev *bd)
{
    struct dw_aggr_dev *d = bd->dwa;
    if (!d)
        return;
    bd->write_entry = nullptr;
    if (d->wthru_pool_up)
        ndm_free_dppbuf_pool(bd->zone, WTHRU_DPPBUF_POOL);
    d->wthru_pool_up = 0;
    dw_thread_stop(bd);
    // The dw_info callback reads the groups and contexts, so it has to go before they are freed.
    cleanup_some_registers2(&d->dw_info_reg, 1);
    /* The groups go before the images' pool: a context still committing
     * holds its image until its completion. */
    dw_groups_free(bd, d->dw_num_grps);
    if (d->dw_pool_up)
        ndm_free_dppbuf_pool(bd->zone, DW_DPPBUF_POOL);
    d->dw_pool_up = 0;
    vfree(d);
    bd->dwa = nullptr;
}

/* ---- Reservations ------------------------------------------------------------------ */

static void dw_counts_broken(struct pxm_bdev *bd, struct dw_aggr_ctx *ctx, s32 inflight)
{
    PXM_ERR(bd->dbg, "ctx pbn counts inconsistent(pos=%d, submitted=%u, inflight=%d, total=%u)\n", (int)ctx->idx,
            ctx->submitted.load(), (int)inflight, ctx->total);
    msleep(1000);
    BUG();
}

/* Positions [first, first + n) of a context onto the nio's list. */
static void dw_set_positions(struct pxm_bdev *bd, struct bd_dw_nio *dn, u32 group, struct dw_aggr_ctx *ctx, u32 first,
                             u32 n)
{
    // Finds the plane whose range holds the position and turns it into a PBN. With two planes of
    // 100 positions, position 105 lies in plane 1 and becomes pl[1].base + 5. Group, context and
    // plane are stored as bytes beside the PBN so that the owner can be found again.
    for (u32 p = first; p < first + n; p++) {
        u32 i = 0;
        while (i < ctx->nplanes && !(p >= ctx->pl[i].first_pos && p <= ctx->pl[i].last_pos))
            i++;
        BUG_ON(i == ctx->nplanes);
        BUG_ON(dn->set >= BD_DW_PBNS);
        dn->pbn[dn->set] = ctx->pl[i].base + (p - ctx->pl[i].first_pos);
        dn->grp[dn->set] = (u8)group;
        dn->ctx[dn->set] = (u8)ctx->idx;
        dn->plane[dn->set] = (u8)i;
        dn->set++;
    }
    // dw_prepare_nio sets this bit for internal writes while a dump is running. It spreads to each
    // context the nio takes PBNs from, and the dump must still be running at that point.
    if (dn->flags & 1) {
        BUG_ON(!dump_running(bd));
        ctx->flags |= 1;
    }
}

// Round robin over the slots: with four slots, an rr of 5 gives slot 1. A caller without the
// semaphore may see the slot replaced right after this returns.
static struct dw_aggr_ctx *dw_pick_active(struct dw_aggr_ctx_grp *g, u32 *slot)
{
    *slot = g->num_active == 1 ? 0 : g->rr++ % g->num_active;
    return g->active[*slot];
}

/* The fast reservation: true when nblocks PBNs of the active context are
 * the nio's. precheck: give up at once when avail is short. */
static bool dw_fast_reserve(struct pxm_bdev *bd, struct bd_dw_nio *dn, u32 group, u32 nblocks, bool precheck)
{
    struct dw_aggr_ctx_grp *g = &bd->dwa->dw_grps[group];
    u32 slot;
    struct dw_aggr_ctx *ctx = dw_pick_active(g, &slot);
    /* A writer's first try at one block costs one atomic decrement and
     * nothing else: a failed one leaves avail below 0 and sends the writer
     * to the slow path, whose own tries look first. */
    if ((precheck || nblocks > 1) && (s32)nblocks > ctx->avail.load())
        return false;
    // Raised before avail is touched, so that a PBN taken here is already counted in flight. The
    // other order would leave a moment in which a taken PBN shows in neither count.
    ctx->inflight.fetch_add((s32)nblocks);
    s32 a;
    bool ok;
    if (nblocks == 1) {
        a = ctx->avail.fetch_sub(1);
        ok = a >= 1;
    } else {
        // Several blocks are taken together or not at all. There is one attempt only: if another
        // writer changes avail in between, the exchange fails and this writer goes the slow way.
        a = ctx->avail.load();
        ok = a >= (s32)nblocks && ctx->avail.compare_exchange_strong(a, a - (s32)nblocks);
    }
    if (!ok) {
        // fetch_sub returns the old value, so subtracting again gives the new one. A result below
        // zero means more was given back than was taken.
        const s32 inf = ctx->inflight.fetch_sub((s32)nblocks) - (s32)nblocks;
        if (inf < 0)
            dw_counts_broken(bd, ctx, inf);
        return false;
    }
    // avail counts down from total, so the distance from total is the next unused position. With
    // total 200 and a value of 195 before the take, three blocks get positions 5 to 7 and avail
    // drops to 192.
    dw_set_positions(bd, dn, group, ctx, ctx->total - (u32)a, nblocks);
    return true;
}

// Runs again when the slow path takes over or a queued request is retried, so it clears the
// progress of an earlier try. The dump bit is judged afresh, since a dump may have begun or ended
// meanwhile.
static void dw_prepare_nio(struct pxm_bdev *bd, struct nio *nio, u32 group)
{
    struct bd_nio_area *a = BD_NIO(nio);
    struct bd_dw_nio *dn = &a->dw;
    memset(dn->ctx_refs, 0, sizeof(dn->ctx_refs));
    dn->set = dn->submitted = dn->dpp_done = 0;
    dn->group = group;
    dn->flags = 0;
    if (is_ftl_internal_io(&a->ioc) && dump_running(bd))
        dn->flags |= 1;
    dn->nio = nio;
}

static void dw_writer_init(dw_writer *w, struct nio *nio)
{
    memset(w, 0, sizeof(*w));
    w->nio = nio;
    btu_layout_reset_iou(&nio->iou[0], nio->iodesc);
    nio->cnt = 0;
    w->iou = w->attr_iou = &nio->iou[0];
    w->iod = nio->iodesc;
    w->fresh = 0;
}

static int dw_submit_new(struct pxm_bdev *bd, dw_writer *w, struct ioctx *ctx, u32 nblocks)
{
    return bd->raid ? dw_submit_partial_nio_raid(bd, w, ctx, nblocks) : dw_submit_partial_nio_noraid(bd, w, ctx, nblocks);
}

// A return of 0 with *queued set means that nothing was reserved or submitted and the caller must
// put the nio on the slow queue. The upcalls and the scheduler call follow in either case.
int do_dw_aggr_write(struct pxm_bdev *bd, struct nio *nio, struct ioctx *ctx, u32 *parity_used, u32 *queued,
                     u32 *gc_used, u32 group)
{
    struct bd_nio_area *a = BD_NIO(nio);
    const u32 nblocks = a->req.count >> bd->block_sector_shift;
    *parity_used = 0;
    *queued = 0;
    dw_prepare_nio(bd, nio, group);
    int rc;
    // With several planes only one-block requests qualify. With one plane and a limit of 2 PBNs,
    // two blocks go fast and three go slow.
    const bool fast = nblocks == 1 || (bd->dw_planes == 1 && nblocks <= bd->dwa->dw_pbns_per_grp);
    if (fast && dw_fast_reserve(bd, &a->dw, group, nblocks, false)) {
        dw_writer w;
        ioctx_begin_parse(ctx);
        dw_writer_init(&w, nio);
        rc = dw_submit_new(bd, &w, ctx, nblocks);
        if (!rc)
            dw_chk_compute_dpp_and_free_ref(bd, nio, &w, nblocks);
    } else {
        rc = do_dw_aggr_write_slow(bd, nio, ctx, group, parity_used, queued, gc_used);
    }
    qftl_do_upcalls_if_needed(bd->ftl, 5);
    sch_dfc_fn(bd->zone, (int)nblocks);
    return rc;
}

/* Under the group's semaphore: want PBNs from the slot's contexts,
 * replacing exhausted ones; 0 or the replacement's error. */
static int dw_collect(struct pxm_bdev *bd, struct bd_dw_nio *dn, u32 group, u32 want, u32 *parity_used, u32 *force,
                      u32 *deact, u32 *gc_used)
{
    struct dw_aggr_ctx_grp *g = &bd->dwa->dw_grps[group];
    u32 got = 0;
    int rc = 0;
    do {
        // The semaphore is not held during this sleep, so other writers can go on. What was
        // already gathered stays on dn, and the next round picks a slot again and asks only for
        // the rest.
        if (rc == -EBUSY)
            msleep(1);
        rc = 0;
        u32 slot;
        dw_pick_active(g, &slot);
        down(&g->sem);
        struct dw_aggr_ctx *installed = nullptr;
        while (got < want) {
            struct dw_aggr_ctx *ctx = g->active[slot];
            const u32 need = want - got;
            const u32 st = ctx->state.load();
            u32 take = 0;
            s32 old = 0;
            // A context this writer has just installed is not open to others yet: its PBNs are in
            // fresh. The installer takes its share first and then publishes the rest, so it cannot
            // lose them to fast writers. With fresh 200 and need 3 it gets positions 0 to 2 and
            // avail becomes 197. The exchange also wipes out negative counts left by failed
            // one-block tries.
            if (st == DW_CTX_ACTIVE && ctx == installed) {
                old = (s32)ctx->fresh;
                take = ctx->fresh < need ? ctx->fresh : need;
                ctx->fresh -= take;
                if (ctx->fresh > 0)
                    ctx->avail.exchange((s32)ctx->fresh);
                installed = nullptr;
            } else if (st == DW_CTX_ACTIVE && ctx->avail.load() > 0) {
                // Unlike the fast path, this accepts a partial take. With avail 2 and need 4, old
                // is 2, two PBNs are taken and avail ends at -2; the other two come from the next
                // context.
                old = ctx->avail.fetch_sub((s32)need);
                if (old > 0)
                    take = (u32)old < need ? (u32)old : need;
            }
            if (take) {
                dw_set_positions(bd, dn, group, ctx, ctx->total - (u32)old, take);
                ctx->inflight.fetch_add((s32)take);
                g->fp.fetch_add(1, std::memory_order_relaxed);
                got += take;
                continue;
            }
            // Nothing could be taken, so the slot needs a new context; the state is counted for
            // dw_info. An active state here means that the context has run out.
            switch (st) {
            case DW_CTX_ACTIVE: g->sp.fetch_add(1, std::memory_order_relaxed); break;
            case DW_CTX_FREE: g->fr.fetch_add(1, std::memory_order_relaxed); break;
            case DW_CTX_NEEDS_COMMIT: g->nc.fetch_add(1, std::memory_order_relaxed); break;
            case DW_CTX_COMMIT_PENDING: g->cp.fetch_add(1, std::memory_order_relaxed); break;
            default:
                PXM_ERR(bd->dbg, "get_next_dw_pbn bad state:%d fp:%lld sp:%lld nc:%lld cp:%lld fr:%lld\n", (int)st,
                        (long long)g->fp.load(), (long long)g->sp.load(), (long long)g->nc.load(),
                        (long long)g->cp.load(), (long long)g->fr.load());
                BUG();
            }
            rc = replace_active_ctx(bd, group, slot, force, parity_used, deact, gc_used);
            if (rc == -EAGAIN) {
                rc = 0;
                continue;
            }
            if (rc)
                break;
            installed = g->active[slot];
        }
        up(&g->sem);
    } while (rc == -EBUSY);
    BUG_ON(got > want);
    return rc;
}

int do_dw_aggr_write_slow(struct pxm_bdev *bd, struct nio *nio, struct ioctx *ctx, u32 group, u32 *parity_used,
                          u32 *queued, u32 *gc_used)
{
    struct dw_aggr_dev *d = bd->dwa;
    struct bd_nio_area *a = BD_NIO(nio);
    struct bd_dw_nio *dn = &a->dw;
    const u32 nblocks = a->req.count >> bd->block_sector_shift;
    bool ticket = false;
    // Only a caller that can queue its request needs a slow slot. The drain passes null, so a
    // request taken off the queue is never sent back to it. A failed compare_exchange_weak reloads
    // s, so the zero test is repeated on the current count.
    if (queued) {
        *queued = 0;
        struct dw_aggr_ctx_grp *g = &d->dw_grps[group];
        u32 s = g->slow_slots.load();
        do {
            if (!s) {
                *queued = 1;
                return 0;
            }
        } while (!g->slow_slots.compare_exchange_weak(s, s - 1));
        ticket = true;
    }
    const u32 ticket_grp = group;
    dw_prepare_nio(bd, nio, group);
    dw_writer w;
    dw_writer_init(&w, nio);
    *parity_used = 0;
    ioctx_begin_parse(ctx);
    u32 force = 0, deact = 0;
    int rc = 0;
    // Gathers and submits in portions. Five blocks with a limit of 2 go as 2, 2 and 1, and with
    // two groups the portions alternate between them, starting with the one the writer came for.
    while (dn->set < nblocks) {
        const u32 left = nblocks - dn->set;
        const u32 want = left < d->dw_pbns_per_grp ? left : d->dw_pbns_per_grp;
        const bool fast = want == 1 || (bd->dw_planes == 1 && want <= d->dw_pbns_per_grp);
        if (!(fast && dw_fast_reserve(bd, dn, dn->group, want, true)))
            rc = dw_collect(bd, dn, dn->group, want, parity_used, &force, &deact, gc_used);
        // No context was free, and with data attributes waiting for one is not allowed. The writer
        // settles what it has so far and tries again after a pause. PBNs already reserved remain
        // counted in dn->set, so the next portion is worked out from there.
        if (rc == -EDEADLK) {
            rc = dw_chk_compute_dpp_and_free_ref(bd, nio, &w, nblocks);
            if (rc)
                break;
            msleep(1);
            continue;
        }
        if (rc) {
            dw_drop_ctx_refs(bd, dn);
            if (bd->data_attr_type)
                dw_release_ctx_free_ref(bd, dn);
            break;
        }
        // Once the last PBN is reserved the slot has done its work, so it is given back before the
        // submission and another writer can start sooner. Exits before this point return it after
        // the loop.
        if (dn->set == nblocks && ticket) {
            d->dw_grps[ticket_grp].slow_slots.fetch_add(1);
            ticket = false;
        }
        rc = dw_submit_new(bd, &w, ctx, nblocks);
        if (d->dw_num_grps == 2)
            dn->group = (dn->group + 1) % d->dw_num_grps;
        if (rc)
            break;
    }
    // set counts reserved PBNs and submitted those sent; a successful write must have sent all it
    // reserved.
    BUG_ON(!rc && dn->set != dn->submitted);
    if (ticket)
        d->dw_grps[ticket_grp].slow_slots.fetch_add(1);
    ioctx_end_parse(ctx);
    if (!rc)
        dw_chk_compute_dpp_and_free_ref(bd, nio, &w, nblocks);
    // force and deact are gathered over the whole loop and acted on here, where neither the
    // group's semaphore nor a slow slot is held any more.
    if (force)
        usb_force_commit(bd, 0, 1, 1);
    if (deact)
        qftl_btu_get_gc_credits_for_deactivated_seg(bd->ftl, deact);
    return rc;
}

/* ---- Replacing an active context ---------------------------------------------------- */

static u32 dw_first_free(struct dw_aggr_ctx_grp *g)
{
    // The lowest clear bit is the answer: w0 of 0x7 gives index 3. Full words give
    // DW_CTXS_PER_GRP. The caller needs the group's semaphore, as dw_collect has, because the bit
    // is set only later; a bit cleared in the meantime is merely missed this time.
    const u64 w0 = g->in_use[0].load(), w1 = g->in_use[1].load();
    if (~w0)
        return (u32)__builtin_ctzll(~w0);
    if (~w1)
        return 64 + (u32)__builtin_ctzll(~w1);
    return DW_CTXS_PER_GRP;
}

// Goes over the full plane array instead of nplanes, so a buffer is found whatever the current
// run's width.
static void dw_put_planes(struct pxm_bdev *bd, struct dw_aggr_ctx *ctx)
{
    for (u32 i = 0; i < DW_MAX_PLANES; i++) {
        if (ctx->pl[i].dbuf)
            ndm_free_dma_buffer(bd->zone, ctx->pl[i].dbuf, bd->dw_dppbuf_pool);
        ctx->pl[i].dbuf = nullptr;
        ctx->pl[i].layout = nullptr;
    }
}

// Called with the group's semaphore held. On success the slot has an open context whose PBNs are
// still all in fresh, for dw_collect to share out. On error the context has been released, but the
// slot still points at it with nothing to take.
int replace_active_ctx(struct pxm_bdev *bd, u32 group, u32 slot, u32 *force_commit, u32 *parity_used,
                       u32 *deactivated, u32 *gc_used)
{
    struct dw_aggr_ctx_grp *g = &bd->dwa->dw_grps[group];
    struct btu_device *ftl = bd->ftl;
    if (bd->data_attr_type && g->free_count.load() == 0)
        return -EDEADLK;
    // The semaphore stays held during this wait, so the group's other slow writers wait behind
    // this one until a context is released.
    wait_event(g->free_waitq, g->free_count.load() != 0);
    const u32 idx = dw_first_free(g);
    BUG_ON(idx >= DW_CTXS_PER_GRP);
    struct dw_aggr_ctx *ctx = &g->ctxs[idx];
    /* What its last life left there must not look like free PBNs. */
    ctx->avail.store(0);
    // Fast writers can see the context from here on, before it is open. They find avail at 0, fail
    // and take the slow path.
    g->active[slot] = ctx;
    g->free_count.fetch_sub(1);
    g->in_use[idx / 64].fetch_or(1ull << (idx % 64));

    const u32 P = bd->num_planes, bpw = blocks_per_wb(bd);
    int rc;
    for (;;) {
        memset(&ctx->alloc, 0, sizeof(ctx->alloc));
        u32 pbn = 0, aflags = 0;
        rc = qftl_btu_alloc_blocks(ftl, P * bpw, &pbn, &ctx->alloc, 0, 1, 0, force_commit, &aflags, deactivated,
                                   gc_maps(bd) ? gc_used : nullptr, BD_MT_KIND_DW);
        if (rc == -EBUSY) {
            if (*force_commit)
                usb_force_commit(bd, 0, 1, 1);
            break;
        }
        if (rc == -EAGAIN)
            continue;
        if (rc)
            break;
        ctx->nplanes = (aflags & 2) ? 1 : P;
        ctx->total = 0;
        /* A plane a single-plane run leaves out keeps no layout of the
         * context's last life: "dw_info" lists a plane by its layout. */
        for (u32 i = ctx->nplanes; i < DW_MAX_PLANES; i++)
            ctx->pl[i].layout = nullptr;
        u32 unusable[DW_MAX_PLANES] = {};
        // Lays the planes end to end in one range of positions. With 8 blocks per plane, base 1000
        // and one unusable block, plane 0 ends at PBN 1006 and has positions 0 to 6; a like plane
        // 1 has 7 to 13, and total is 14.
        for (u32 i = 0; i < ctx->nplanes; i++) {
            struct dw_ctx_plane *pl = &ctx->pl[i];
            pl->base = pbn + i * plane_stride(bd);
            pl->layout = btu_layout_get_object(ftl, pl->base);
            unusable[i] = qftl_get_unusable_fb_in_wb(ftl, pl->base, 1);
            pl->last = pl->base + bpw - 1 - unusable[i];
            const u32 n = pl->last - pl->base + 1;
            pl->first_pos = ctx->total;
            pl->last_pos = ctx->total + n - 1;
            ctx->total += n;
            pl->end_addr = (u64)(pl->last + 1) << bd->block_shift;
            pl->bad_mask = pl->layout->type == BTU_LAYOUT_BBR ? qftl_get_bad_metaslice_mask(ftl, pl->base) : 0;
        }
        ctx->free_refs.store(2);
        ctx->submitted.store(0);
        /* inflight is not reset: a writer whose fast reservation failed on
         * this context's last use may still give its count back. */
        ctx->fresh = ctx->total;

        rc = ctx_submit_open(bd, ctx);
        if (!rc) {
            for (u32 i = 0; i < ctx->nplanes; i++) {
                struct dw_ctx_plane *pl = &ctx->pl[i];
                // Each such plane uses one of the map-log entries the write reserved for parity,
                // which is why the caller's count goes up.
                if (bd->raid && pl->layout->type != BTU_LAYOUT_BBR) {
                    (*parity_used)++;
                    // last already leaves out the unusable blocks, so adding them back measures
                    // from the full end of the plane. With base 1000, 16 blocks, 3 unusable and 1
                    // ecc block, last is 1012 and p is 1014.
                    const u32 p = pl->last - bd->ecc_blocks_per_wp + unusable[i];
                    if (bd->raid55_dw) {
                        qftl_btu_mark_raid55_map(ftl, p, BD_MT_KIND_DW);
                    } else {
                        qftl_btu_update_raid15_map(ftl, p, BD_MT_KIND_DW);
                        stat_add(bd, BST_RAID15_BLOCKS, 1);
                    }
                }
                // The unusable blocks were allocated with the run but will hold no position. They
                // are returned only after a successful open, because the failure path below
                // returns the run whole.
                if (unusable[i])
                    qftl_btu_put_blocks(ftl, unusable[i], pl->base);
            }
            return 0;
        }
        // The run is given back and the loop allocates another, so a failed open is retried here
        // and not reported to the caller.
        ctx->state.store(DW_CTX_FREE);
        qftl_btu_commit_alloc(ftl, &ctx->alloc);
        qftl_btu_put_blocks(ftl, ctx->nplanes * bpw, pbn);
        dw_put_planes(bd, ctx);
    }
    ctx->free_refs.store(0);
    // The bit is cleared before the count goes up, just as the count went down before the bit was
    // set. free_count therefore never exceeds the number of clear bits, and a waiter that sees it
    // above zero will find a context.
    g->in_use[idx / 64].fetch_and(~(1ull << (idx % 64)));
    g->free_count.fetch_add(1);
    wake_up(&g->free_waitq);
    return rc;
}

/* ---- The write entry -------------------------------------------------------------- */

static u32 dw_entries(const struct pxm_bdev *bd, bool internal, u32 nblocks)
{
    // Worst case, with each block opening a context of its own and each plane of it needing a
    // parity entry. Four user blocks on raid with 2 planes and gc maps reserve 4 + 8 + 4 = 16; an
    // internal write reserves 12. What is not used goes back afterwards.
    return (internal ? 0 : nblocks) + (bd->raid ? nblocks * bd->num_planes : 0) + (gc_maps(bd) ? nblocks : 0);
}

static void dw_spare_credits(struct pxm_bdev *bd, u32 parity_used)
{
    // Charges the spare blocks that go with the parity, in sectors: 2 spare blocks, 2 parities,
    // 4096-byte blocks and 512-byte sectors make 32. The leading cast keeps the product in 64
    // bits.
    const u64 c = (u64)bd->dw_spare_blocks * parity_used * bd->ftl_block / bd->ftl_sector;
    if (c)
        BUG_ON(rate_limit_get_credit(bd->ftl->reg_rl_id, c));
}

// Can report a node that dw_slowq_pop cannot reach yet, because a producer moves the head before
// it links its node.
static bool dw_slowq_empty(struct dw_aggr_ctx_grp *g) { return g->slowq_head.load() == &g->slowq_stub; }

static void dw_slowq_push(struct dw_aggr_ctx_grp *g, struct bd_dw_nio *dn)
{
    // next must be null before the exchange makes the node visible. Any number of producers may
    // push at once, as the exchange gives each a different predecessor to link from. After the
    // push the nio belongs to whoever drains the queue.
    dn->next.store(nullptr, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    struct bd_dw_nio *prev = g->slowq_head.exchange(dn);
    prev->next.store(dn, std::memory_order_release);
}

/* Single consumer, under slowq_lock. */
static struct bd_dw_nio *dw_slowq_pop(struct dw_aggr_ctx_grp *g)
{
    struct bd_dw_nio *stub = &g->slowq_stub, *tail = g->slowq_tail;
    struct bd_dw_nio *next = tail->next.load(std::memory_order_acquire);
    // The stub carries no request, so it is stepped over. If nothing is linked behind it, the
    // queue is empty or a push is half done, and null covers both.
    if (tail == stub) {
        if (!next)
            return nullptr;
        g->slowq_tail = tail = next;
        next = tail->next.load(std::memory_order_acquire);
    }
    if (next) {
        g->slowq_tail = next;
        return tail;
    }
    // tail looks like the last node, and it can be handed out only if something takes its place.
    // The stub's link is cleared before the exchange, since a producer may link to the stub right
    // after it. For a lone node A, head and tail both end on the stub and A is returned.
    stub->next.store(nullptr, std::memory_order_relaxed);
    struct bd_dw_nio *expect = tail;
    if (g->slowq_head.compare_exchange_strong(expect, stub)) {
        g->slowq_tail = stub;
        return tail;
    }
    /* A producer took the head after us and is about to link its node. */
    while (!(next = tail->next.load(std::memory_order_acquire)))
        cpu_relax();
    g->slowq_tail = next;
    return tail;
}

// The request context and the sector count live in the nio, so they are copied out before the nio
// is put. The request is ended last, from the copy.
static void dw_fail_request(struct pxm_bdev *bd, struct nio *nio, u32 entries, bool credit, int rc)
{
    struct bd_nio_area *a = BD_NIO(nio);
    struct ioctx ctx = a->ioc;
    const u32 count = a->req.count;
    ndm_put_io(nio);
    stat_add(bd, BST_NIO_FREED, 1);
    if (entries)
        btu_mtlog_return_entries(bd->ftl, entries);
    if (credit)
        qftl_put_badblock_credit(bd->ftl, 1);
    stat_add(bd, BST_BYTES_WR_FAILED, (u64)count * 512);
    stat_add(bd, BST_WR_FAILED, 1);
    ioctx_endio(bd, &ctx, rc);
}

void drain_dw_aggr_ctx_slowq(struct pxm_bdev *bd, u32 group, u32 from_thread)
{
    struct dw_aggr_ctx_grp *g = &bd->dwa->dw_grps[group];
    // The thread and the writers have separate budgets. A writer only tries the lock, so it is not
    // held up when someone else is popping, while the thread waits for it. The lock covers the pop
    // alone, because the write that follows can sleep.
    for (u32 budget = from_thread ? DW_DRAIN_THREAD : DW_DRAIN_WRITER; budget && !dw_slowq_empty(g); budget--) {
        if (from_thread)
            spin_lock(&g->slowq_lock);
        else if (!spin_trylock(&g->slowq_lock))
            return;
        struct bd_dw_nio *dn = dw_slowq_pop(g);
        spin_unlock(&g->slowq_lock);
        if (!dn)
            return;
        struct nio *nio = dn->nio;
        struct bd_nio_area *a = BD_NIO(nio);
        const bool internal = is_ftl_internal_io(&a->ioc);
        const u32 nblocks = a->req.count >> bd->block_sector_shift;
        const u32 e = dw_entries(bd, internal, nblocks);
        u32 parity = 0, gc = 0;
        int rc = btu_mtlog_reserve_entries(bd->ftl, e, BD_MT_KIND_DW);
        if (!rc)
            rc = do_dw_aggr_write_slow(bd, nio, &a->ioc, group, &parity, nullptr, gc_maps(bd) ? &gc : nullptr);
        if (!rc) {
            dw_spare_credits(bd, parity);
            // User blocks, parity and gc maps use up entries, and the rest is returned. With 16
            // reserved for 4 user blocks, 2 parities and 1 gc map, 9 go back.
            const s64 u = (s64)e - (internal ? 0 : nblocks) - parity - gc;
            BUG_ON(u < 0);
            if (u)
                btu_mtlog_return_entries(bd->ftl, (u32)u);
            continue;
        }
        const s64 back = (s64)e - parity - gc;
        BUG_ON(back < 0);
        dw_fail_request(bd, nio, (u32)back, !internal, rc);
    }
}

static bool dw_any_queued(struct pxm_bdev *bd)
{
    for (u32 i = 0; i < bd->dwa->dw_num_grps; i++)
        if (!dw_slowq_empty(&bd->dwa->dw_grps[i]))
            return true;
    return false;
}

int dw_thread_function(void *arg)
{
    struct pxm_bdev *bd = (struct pxm_bdev *)arg;
    struct dw_aggr_dev *d = bd->dwa;
    for (;;) {
        // Busy is cleared before the queues are looked at, and a producer pushes before it reads
        // busy. So either the thread sees the new node or the producer sees the thread idle and
        // wakes it; swapping either pair could lose a wakeup.
        d->dw_thread_busy.exchange(0);
        if (!dw_any_queued(bd) && !kthread_should_stop())
            wait_event_interruptible(d->dw_waitq, dw_any_queued(bd) || kthread_should_stop());
        d->dw_thread_busy.store(1);
        if (kthread_should_stop())
            return 0;
        for (u32 i = 0; i < d->dw_num_grps; i++)
            if (!dw_slowq_empty(&d->dw_grps[i]))
                drain_dw_aggr_ctx_slowq(bd, i, 1);
    }
}

void dw_aggr_write(struct pxm_bdev *bd, u32 ns, struct bdev_stats *stats, struct ioctx *ctx, u64 arrival,
                   u32 credit_held, u32 attr)
{
    struct dw_aggr_dev *d = bd->dwa;
    struct btu_device *ftl = bd->ftl;
    const u32 count = ioctx_get_io_kcount(ctx);
    const u32 group = d->dw_locus % d->dw_num_grps;
    d->dw_locus++;
    // A full-size request is offered to do_write. It falls through to aggregation only when
    // do_write fails without having ended it; in the other cases it must not be touched again.
    if (count >= bd->max_io_sectors && bd->raid && !qftl_btu_num_bad_pools(ftl) && enable_wthru) {
        int ended = 0;
        if (!do_write(bd, ns, stats, ctx, arrival, credit_held, attr, &ended) || ended)
            return;
    }
    const bool internal = is_ftl_internal_io(ctx);
    const u32 nblocks = count >> bd->block_sector_shift;
    const u32 bs = (u32)bd->ftl_block, ss = (u32)bd->ftl_sector;
    struct iorp rp = {};
    rp.op = NIO_OP_DW;
    // Four blocks of 4096 bytes with 512-byte sectors ask for 8 iounits and 32 buffers. On raid
    // that becomes 16 iounits and 40 buffers, with dw_parity_bytes more per block.
    rp.num_iounits = (s32)(2 * nblocks);
    rp.num_bufs = (s32)(nblocks * (bs / ss));
    rp.io_sz = (u64)nblocks * bs;
    if (bd->raid) {
        rp.num_iounits = (s32)(4 * nblocks);
        rp.num_bufs += (s32)(2 * nblocks);
        rp.io_sz += (u64)nblocks * d->dw_parity_bytes;
    }
    struct nio *nio = nullptr;
    // Tells the failure path whether a bad-block credit has to go back, whether the caller brought
    // it or it is taken below.
    bool held = credit_held;
    u32 e = 0, parity = 0, gc = 0, queued = 0;
    int rc = ndm_get_io(bd->zone, &rp, &nio, internal);
    if (rc) {
        PXM_ERR(bd->dbg, "error getting nio op %d iorp.num_iounits %d iorp.io_sz %d iorp.num_bufs %u\n", (int)rp.op,
                (int)rp.num_iounits, (int)rp.io_sz, (unsigned)rp.num_bufs);
        nio = nullptr;
        goto fail;
    }
    {
        struct bd_nio_area *a = BD_NIO(nio);
        a->bdev = bd;
        a->ns = ns;
        stat_add(bd, BST_NIO_ALLOC, 1);
        nio->cnt = rp.num_iounits;
        a->user_ref.store(3);
        a->map_ref.store(2);
        a->dma_ref.store(0);
        a->rebuild = 0;
        a->dw.nio = nio;
        a->ended.store(0);
        a->nblocks = count >> bd->block_sector_shift;
        nio->flags = 0;
        a->req.arrival = arrival;
        a->req.start = ioctx_get_start_sector(ctx);
        a->req.count = count;
        // The write works from this copy from now on, so a queued request does not depend on the
        // caller's ctx.
        a->ioc = *ctx;
        nio->flags |= NIO_FLAG_USER_IO;
        nio->early_end_io = dw_early_write_done;
        nio->end_io = dw_final_write_done;
        nio->bytes = count * 512;
        BUG_ON(bd->raid && (nio->cnt & 1));
        nio->op = NIO_OP_DW;
    }
    rc = qftl_btu_wait_for_erase(ftl);
    // A caller that already holds the credit skips the wait for blocked units as well. Internal
    // writes wait but take no credit.
    if (!rc && !credit_held) {
        rc = qftl_btu_wait_for_blocked_du(ftl);
        if (!rc && !internal) {
            rc = qftl_get_badblock_credit(ftl, 1);
            held = !rc;
        }
    }
    if (!rc)
        rc = rate_limit_get_credit(ftl->reg_rl_id, (u64)nblocks * bs / ss);
    if (rc)
        goto fail;
    e = dw_entries(bd, internal, nblocks);
    rc = btu_mtlog_reserve_entries(ftl, e, BD_MT_KIND_DW);
    if (rc) {
        // Nothing was reserved, so the failure path must find nothing to return.
        e = 0;
        goto fail;
    }
    rc = do_dw_aggr_write(bd, nio, &BD_NIO(nio)->ioc, &parity, &queued, gc_maps(bd) ? &gc : nullptr, group);
    if (!rc && !queued) {
        const s64 u = (s64)e - (internal ? 0 : nblocks) - parity - gc;
        BUG_ON(u < 0);
        if (u)
            btu_mtlog_return_entries(ftl, (u32)u);
        dw_spare_credits(bd, parity);
        // A writer that got through helps with requests that had to queue, within its budget.
        if (!dw_slowq_empty(&d->dw_grps[group]))
            drain_dw_aggr_ctx_slowq(bd, group, 0);
        return;
    }
    if (!rc) {
        // The entries go back before the push, because the drain reserves its own and may pick up
        // the nio at once. After the push this function leaves the nio alone.
        btu_mtlog_return_entries(ftl, e);
        struct dw_aggr_ctx_grp *g = &d->dw_grps[group];
        dw_slowq_push(g, &BD_NIO(nio)->dw);
        if (!d->dw_thread_busy.load())
            wake_up(&d->dw_waitq);
        return;
    }
fail:
    {
        // Unlike on success, the entries for the data blocks go back too: of 16 reserved with 2
        // parities and 1 gc map used, 13 are returned.
        const s64 back = (s64)e - parity - gc;
        BUG_ON(back < 0);
        if (nio) {
            dw_fail_request(bd, nio, (u32)back, held && !internal, rc);
            return;
        }
        // Without an nio there is no copy of the request, so the accounting is done here and the
        // caller's own ctx is ended.
        if (held && !internal)
            qftl_put_badblock_credit(ftl, 1);
        stat_add(bd, BST_BYTES_WR_FAILED, (u64)count * 512);
        stat_add(bd, BST_WR_FAILED, 1);
        ioctx_endio(bd, ctx, rc);
    }
}

/* ---- "dw_info" --------------------------------------------------------------------- */

static const char *const dw_state_text[] = {" FREE", " ACTIVE", " NEEDS COMMIT", " COMMIT PENDING"};

static void dw_ctx_line(struct seq_file *s, struct pxm_bdev *bd, const struct dw_aggr_ctx *c)
{
    // The second column is the base divided by size / (num_dus * ftl_block). A size of 1 GiB, 16
    // units and 4096-byte blocks give 16384, so base 40000 prints 2. Zero parameters print 0
    // instead of dividing by zero. Only plane 0 is shown, and avail can be negative.
    const u64 per = bd->params.num_dus * bd->ftl_block;
    const u64 div = per ? (bd->params.size ? bd->params.size / per : 0) : 0;
    seq_printf(s, "%3d %3d %10d %10d %10d %d %d %d", (int)c->idx, (int)(div ? c->pl[0].base / div : 0),
               (int)c->pl[0].base, (int)c->avail.load(), (int)c->pl[0].last, (int)c->free_refs.load(),
               (int)c->inflight.load(), (int)c->submitted.load());
}

// Reads the groups without the semaphore or a lock, so on a busy device the figures are a passing
// picture and need not agree with each other.
int bdev_dw_info_show(struct seq_file *s, struct vreg *r, s64 *)
{
    struct pxm_bdev *bd = (struct pxm_bdev *)r->priv;
    struct dw_aggr_dev *d = bd->dwa;
    seq_printf(s, "Num DW CTX GROUP : %u MAX DW CTX : %u  MAX WB CTX : %u\n", d->dw_num_grps, DW_CTXS_PER_GRP,
               d->dw_grps[0].num_active);
    seq_printf(s, "Num pbns per ctx grp : %d\n", (int)d->dw_pbns_per_grp);
    for (u32 gi = 0; gi < d->dw_num_grps; gi++) {
        struct dw_aggr_ctx_grp *g = &d->dw_grps[gi];
        int nc = 0, cp = 0;
        for (u32 i = 0; i < DW_CTXS_PER_GRP; i++) {
            const u32 st = g->ctxs[i].state.load();
            nc += st == DW_CTX_NEEDS_COMMIT;
            cp += st == DW_CTX_COMMIT_PENDING;
        }
        // Word 1 is printed before word 0, so the highest context indexes stand on the left.
        seq_printf(s, "Locus:%d free_bitmap:%lx,%lx free_cnt:%d needs_commit:%d commit_pending: %d\n", (int)g->rr,
                   (unsigned long)g->in_use[1].load(), (unsigned long)g->in_use[0].load(), (int)g->free_count.load(),
                   nc, cp);
        seq_printf(s, "fc wait stats: pbn_submit: %llu commit_submit: %llu\n",
                   (unsigned long long)g->pbn_submit.load(), (unsigned long long)g->commit_submit.load());
        seq_printf(s, "stated seen Active sp:%lld fp:%lld nc:%lld cp:%lld free:%lld\n", (long long)g->sp.load(),
                   (long long)g->fp.load(), (long long)g->nc.load(), (long long)g->cp.load(),
                   (long long)g->fr.load());
        seq_printf(s, "Active Contexts ::\n");
        for (u32 a = 0; a < g->num_active; a++) {
            const struct dw_aggr_ctx *c = g->active[a];
            dw_ctx_line(s, bd, c);
            const u32 st = c->state.load();
            // The text is looked up by state value, so dw_state_text must keep the order of the
            // DW_CTX_ constants. A value outside its four entries prints no text.
            if (st < 4)
                seq_printf(s, "%s", dw_state_text[st]);
            for (u32 p = 0; p < DW_MAX_PLANES; p++)
                if (c->pl[p].layout)
                    seq_printf(s, "%s", c->pl[p].layout->type == BTU_LAYOUT_BBR ? " BBR" : " REGULAR");
            seq_printf(s, "\n");
        }
        seq_printf(s, "All Contexts ::\n");
        for (u32 i = 0; i < DW_CTXS_PER_GRP; i++) {
            const struct dw_aggr_ctx *c = &g->ctxs[i];
            // A context that has not been used yet still has these fields at zero, so it is left
            // out of the list.
            if (!c->pl[0].base && !c->avail.load() && !c->pl[0].last)
                continue;
            dw_ctx_line(s, bd, c);
            const u32 st = c->state.load();
            if (st < 4)
                seq_printf(s, "%s\n", dw_state_text[st]);
        }
    }
    return 0;
}
