/* Per-device scheduler state of a card: built once at card init under the
 * card's sch_config_sem, torn down at its shutdown. */
#include "ndm/sch_dev_state.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "sch/comp/comp.h"
#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "sch/card/dumap.h"
#include "kplat/dma.h"
#include "kplat/pci.h"
#include "kplat/time.h"
#include "port/src/module/port_api.h"
#include "sch/core/sch_freeze.h"
#include "sch/core/sch_stats.h"

#define SDS_INIT_FAIL "SCH Init fail(init sequence=%d, err=%d)."

/* Minimum meta-tags per MSCB (per group for fewr) of one zone. */
struct zone_mins {
    // Counts are meta-tags, as computed by zone_minimums. usr_rd is the plain read need, while rd
    // is the largest of the three read-like operations, so rd is at least usr_rd.
    int usr_rd, rd, er, fewr, bewr, dwst;
    // Need of one DW commit per column set, before the multiplication by mode that gives bewr.
    // zone_ctrl_budget uses it to size the separate DW commit pool.
    int dwc_entry;                  /* DW-Commit's own entry */
    // Upper limits for the two read pools, r1 and r2 of struct wg_share.
    int cap1, cap2;
};

// Result of zone_ctrl_budget for one write group. r1 and r2 size the two read pools of each MSCB,
// dwc its DW commit pool, and t the write pool. With multi set, t is per MSCB, because each MSCB
// then owns a write pool; otherwise t is the one pool shared by the group.
struct wg_share {
    int r1, r2, t, dwc;
    // Device units in the group, taken as 1 when the map says 0 so it can serve as a divisor.
    u32 n;
    u8 multi;
};

/* Built once per card init, carried from zone to zone. */
struct mtag_budget {
    // Meta-tags the current zone may use per controller; recomputed for every zone.
    u32 avail[SDS_MAX_CTRLS];
    u32 served[SDS_MAX_CTRLS];      /* zones already given tags on the controller */
    // Per-pool sizes copied from the zone minimums for the controller that is being budgeted.
    int er[SDS_MAX_CTRLS], bewr[SDS_MAX_CTRLS], dwst[SDS_MAX_CTRLS];
    struct wg_share wg[ZONE_MAX_WRGRPS];
    // Next unassigned meta-tag per controller. It starts at 0 and only grows, across groups and
    // zones, so pools get adjacent ranges that don't overlap. A failed init does not rewind it,
    // since the whole device init is then abandoned.
    u32 next_tag[SDS_MAX_CTRLS];
    // Running device-wide indices. Each init takes one and gives it back on failure, and the final
    // values become num_wrgrps, num_mscbs and num_mdbs.
    u32 wg_idx, mscb_idx, du_idx;
    struct dumap_zone *zb;
    struct dumap *map;
    struct zone_mins mins;
};

static inline struct pxmdebug_ctrl *sds_dbg(struct sch_dev_state *sds) { return sds->dev->ctrl; }
static inline struct device *sds_dmadev(struct sch_dev_state *sds) { return &sds->dev->pdev->dev; }
// The queues are handed the address of one flag in the device, not a copy, so they all refer to
// the same freeze state.
static inline int *sds_freeze(struct sch_dev_state *sds) { return (int *)&sds->dev->pool_frozen; }
// 2 when v2x_flag is set, else 1.
static inline u32 plane_mult(struct ndm_dev *dev) { return 1u << (dev->v2x_flag ? 1 : 0); }

// Rounds up for non-negative a and positive b: ceil_div(10, 8) is 17 / 8 = 2.
static int ceil_div(int a, int b) { return (a + b - 1) / b; }

/* ---- DMA buffers with a fixed alignment ---- */

struct aligned_buf {
    // The start of the allocation is va - head, and the start of the mapping is da - head. Both
    // must be rebuilt before release, which is why head and alloc travel with the buffer.
    void *va;                       /* aligned */
    dma_addr_t da;
    u32 head;                       /* aligned minus allocation start */
    u32 alloc;                      /* bytes allocated and mapped */
};

// Allocates and maps in one step. A failed mapping also releases the memory, so on -ENOMEM the
// caller has nothing to undo and must not use *va.
static int map_buf(struct device *d, size_t len, enum dma_data_direction dir, void **va, dma_addr_t *da)
{
    *va = nemi_alloc_vmkp(len);
    if (!*va)
        return -ENOMEM;
    *da = dma_map_single(d, *va, len, dir);
    if (dma_mapping_error(d, *da)) {
        nemi_free_vmkp(*va, len);
        return -ENOMEM;
    }
    return 0;
}

/* A misaligned first mapping is replaced by one with room to move up to the
 * next aligned address; the page run's own slack counts as room. */
static int alloc_aligned(struct device *d, u32 size, u32 align, enum dma_data_direction dir, struct aligned_buf *b)
{
    void *va;
    dma_addr_t da;
    if (map_buf(d, size, dir, &va, &da))
        return -ENOMEM;
    b->head = 0;
    b->alloc = size;
    // Testing align > 1 first also keeps an alignment of 0 away from the modulo.
    if (align > 1 && da % align) {
        dma_unmap_single(d, da, size, dir);
        nemi_free_vmkp(va, size);
        // With size 6000 and align 512 the pages hold 8192 bytes, and the slack of 2192 is enough,
        // so len is 8192. With size 8192 and align 4096 there is no slack, so len is 12288. Either
        // way at least align spare bytes exist, more than head can ever use.
        u32 pages = (size + 4095) & ~4095u;
        u32 len = pages - size >= align ? pages : size + align;
        if (map_buf(d, len, dir, &va, &da))
            return -ENOMEM;
        b->alloc = len;
        // Distance to the next aligned bus address: align 4096 with da % align = 512 gives 3584.
        // The outer modulo yields 0 when the second mapping happens to be aligned already. The bus
        // address decides, not the virtual one.
        b->head = (u32)((align - da % align) % align);
    }
    b->va = (char *)va + b->head;
    b->da = da + b->head;
    return 0;
}

// Takes the aligned addresses and steps back by head, because unmap and free need the values the
// mapping was made with. alloc must be the mapped length, not the usable size, and dir must match
// the direction used for mapping.
static void free_aligned(struct device *d, void *va, dma_addr_t da, u32 head, u32 alloc,
                         enum dma_data_direction dir)
{
    dma_unmap_single(d, da - head, alloc, dir);
    nemi_free_vmkp((char *)va - head, alloc);
}

/* ---- tag pools ---- */

static void mark_tags(struct sch_ctrl *ctrl, struct tagpool *tp, u16 first, u32 count, u8 kind)
{
    for (u32 i = 0; i < count; i++) {
        struct mtag_rec *r = &ctrl->mtags[first + i];
        r->owner = tp;
        r->kind = kind;
    }
}

// A pool whose tags carry no data buffer. The tags are marked only once the pool exists, so a
// failure leaves their records untouched.
static int plain_tagpool_init(struct sch_ctrl *ctrl, struct tagpool *tp, u16 first, u32 count, u8 kind)
{
    // Added as u32 so a range that ends past 65535 is refused instead of wrapping in 16 bits.
    if ((u32)first + count > ctrl->nmtags)
        return -EINVAL;
    int rc = tagpool_init(tp, first, count);
    if (rc)
        return rc;
    mark_tags(ctrl, tp, first, count, kind);
    return 0;
}

// Releases the buffers of the first n tags of the pool. n is below count when init stopped
// halfway. The records are cleared so that no stale buffer or owner stays behind.
static void dbuf_free_tags(struct sch_ctrl *ctrl, struct dbuf_tagpool *pool, u32 n)
{
    struct device *d = sds_dmadev(ctrl->sds);
    // Read back from the pool, so init must set pool->write and first_mtag before its first
    // possible failure in the buffer loop.
    enum dma_data_direction dir = pool->write ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
    for (u32 i = 0; i < n; i++) {
        struct mtag_rec *r = &ctrl->mtags[pool->first_mtag + i];
        if (r->buf)
            free_aligned(d, r->buf, r->dma_addr, r->adj, r->alloc_len, dir);
        r->buf = nullptr;
        r->dma_addr = 0;
        r->adj = 0;
        r->alloc_len = 0;
        r->owner = nullptr;
    }
}

// Builds a pool in which each meta-tag has its own mapped buffer of buf_size bytes. Either all
// count buffers exist on return, or none do and the tag pool is cleaned up again. The mtags array
// of the controller must already be allocated.
int dbuf_tagpool_init(struct sch_ctrl *ctrl, struct dbuf_tagpool *pool, u16 first_mtag, u32 count,
                      u32 buf_size, int write, u8 kind)
{
    struct sch_dev_state *sds = ctrl->sds;
    const struct nemi_nand_params *p = sds->dev->params;
    u32 align = write ? p->dma_wr_align : p->dma_rd_align;
    enum dma_data_direction dir = write ? DMA_TO_DEVICE : DMA_FROM_DEVICE;

    // Cleared first and set last, so dbuf_tagpool_cleanup does nothing on a pool whose init
    // failed. The undo paths of the MSCB and the write group count on that.
    pool->inited = 0;
    if (count <= TAGPOOL_MAX_MTAGS && (u32)first_mtag + count > ctrl->nmtags)
        return -EINVAL;
    int rc = tagpool_init(&pool->tp, first_mtag, count);
    if (rc)
        return rc;
    pool->first_mtag = first_mtag;
    pool->count = (u16)count;
    pool->buf_size = buf_size;
    pool->write = write ? 1 : 0;
    pool->extra = 0;
    for (u32 i = 0; i < count; i++) {
        struct aligned_buf b;
        if (alloc_aligned(sds_dmadev(sds), buf_size, align, dir, &b)) {
            // Tag i got no buffer, so only the i tags before it are released.
            dbuf_free_tags(ctrl, pool, i);
            tagpool_cleanup(&pool->tp);
            return -ENOMEM;
        }
        struct mtag_rec *r = &ctrl->mtags[first_mtag + i];
        r->buf = b.va;
        r->dma_addr = b.da;
        r->adj = b.head;
        r->alloc_len = b.alloc;
        r->owner = &pool->tp;
        r->kind = kind;
        // Keeps the largest surplus that alignment cost any one buffer: size 8192 allocated as
        // 12288 gives 4096.
        if (b.alloc - buf_size > pool->extra)
            pool->extra = b.alloc - buf_size;
    }
    pool->inited = 1;
    return 0;
}

void dbuf_tagpool_cleanup(struct sch_ctrl *ctrl, struct dbuf_tagpool *pool)
{
    // Makes a second call, or a call after a failed init, harmless.
    if (!pool->inited)
        return;
    dbuf_free_tags(ctrl, pool, pool->count);
    tagpool_cleanup(&pool->tp);
    pool->inited = 0;
}

/* ---- request queues ---- */

int msc_req_queue_init(struct msc_req_queue *q, u32 kind, void *owner, int *freeze, struct pxmdebug_ctrl *dbg)
{
    q->kind = kind;
    q->owner = owner;
    q->ctr[0] = q->ctr[1] = 0;
    q->blocked = 0;
    q->wait_link.next.store(nullptr);
    return mpscq_init(&q->q, freeze, dbg);
}

void msc_req_queue_cleanup(struct msc_req_queue *q)
{
    mpscq_cleanup(&q->q);
}

/* ---- DU scheduler block ---- */

void mdb_reset_rdbdw_per_col_ctx(struct mdb_sch *md, struct rdb_dw_info *ctx, int forced)
{
    for (u32 c = 0; c < md->ncols; c++) {
        struct rdb_dw_info *x = &ctx[c];
        x->dw_open_blk = ~0u;
        x->dw_col_flags = 0;
        if (forced) {
            x->sram_ref[0] = x->sram_ref[1] = 0;
        } else {
            for (u32 s = 0; s < 2; s++)
                if (x->sram_ref[s])
                    sch_freeze_card(md->zone, "SRAM ref cnt is %u when expected to be 0(du=%d col=%d sram=%d)",
                                    x->sram_ref[s], (int)md->du->du_no, (int)c, (int)s);
        }
        x->rb_status[0] = x->rb_status[1] = 0;
    }
}

// Nulls both pointers after release, so it also works when only the buffer was set up and when it
// is called again.
void mdb_cleanup_rdbdw_ctx(struct mdb_sch *md)
{
    kfree(md->rdb_ctx);
    md->rdb_ctx = nullptr;
    if (md->rdb_buf)
        free_aligned(&md->zone->dev->pdev->dev, md->rdb_buf, md->rdb_dma, md->rdb_head, md->rdb_alloc,
                     DMA_FROM_DEVICE);
    md->rdb_buf = nullptr;
}

/* Steps done by mdb_sch_init, for a partial undo. */
enum { MDB_DONE_Q = 1, MDB_DONE_RDB, MDB_DONE_TP, MDB_DONE_STATS };

// Undoes every step up to and including done, last step first. done names the last step that
// succeeded, so the step that failed must have cleaned up after itself.
static void mdb_undo(struct mdb_sch *md, int done)
{
    if (done >= MDB_DONE_STATS)
        sch_stats_cleanup_mdb_stats(md);
    if (done >= MDB_DONE_TP)
        tagpool_cleanup(&md->bewr_tp);
    if (done >= MDB_DONE_RDB) {
        /* A parked DW-Write left behind would never end its zio. */
        for (u32 i = 0; i < 2; i++)
            if (md->dwc_wait[i].head)
                sch_freeze_card(md->zone, "DW commit wait list %u is not empty(du=%d)", i, (int)md->du->du_no);
        stq_cleanup(&md->stq[1]);
        stq_cleanup(&md->stq[0]);
        mdb_cleanup_rdbdw_ctx(md);
    }
    if (done >= MDB_DONE_Q)
        msc_req_queue_cleanup(&md->wrq);
}

// Releases what the block holds but not the block itself; the caller frees it and clears du->sch.
// It expects a fully initialised block.
void mdb_sch_cleanup(struct mdb_sch *md)
{
    mdb_undo(md, MDB_DONE_STATS);
}

// Sets up the scheduler block of one device unit. du->sch is set as the last act, so a unit whose
// init failed is never seen by the cleanup loops, which test that pointer. The MSCB's own pools
// must already have taken their tags from the budget.
static int mdb_sch_init(struct sch_dev_state *sds, struct mscb_sch *ms, struct ndm_du *du, u32 du_idx,
                        struct mtag_budget *bt)
{
    struct ndm_dev *dev = sds->dev;
    struct ndm_zone *zone = ms->zone;
    struct mdb_sch *md = (struct mdb_sch *)kzalloc(sizeof(*md), GFP_KERNEL);
    u32 c = ms->ctrl_idx;
    int rc;

    if (!md)
        return -ENOMEM;
    md->dev_idx = bt->du_idx++;
    md->du = du;
    md->zone = zone;
    md->mscb = ms;
    md->wg = ms->wg;
    md->ncols = zone->ncols;
    md->plane_mult = plane_mult(dev);
    // Column placement is copied out of the map, so the block does not depend on the budget or its
    // map pointer after init.
    const struct dumap_du *e = &bt->zb->dus[du_idx];
    for (u32 i = 0; i < md->ncols && i < NDM_MAX_COLUMNS; i++)
        md->cols[i] = {e->cols[i].abs_msl, e->cols[i].msl, e->cols[i].chan, e->cols[i].schan, e->cols[i].row};
    // ~0u marks an entry without a block, since 0 is a valid block number.
    for (u32 i = 0; i < NDM_MAX_COLUMNS; i++)
        md->dw_info[i].blkb = md->overlap_dw_info[i].blkb = ~0u;
    md->saved_wow_tag = 0xFFFF;

    rc = msc_req_queue_init(&md->wrq, MSCQ_OWNER_WRGRP, ms->wg, sds_freeze(sds), sds_dbg(sds));
    if (rc)
        goto fail;

    {
        struct aligned_buf b;
        /* Recovery reads and copies place each read block of the write at
         * its row in the write buffer, the reserved ones included. */
        md->rdb_len = (u32)(zone->wr_blk_sz << (dev->v2x_flag ? 1 : 0));
        if (alloc_aligned(&dev->pdev->dev, md->rdb_len, dev->params->dma_rd_align, DMA_FROM_DEVICE, &b)) {
            rc = -ENOMEM;
            mdb_undo(md, MDB_DONE_Q);
            goto fail;
        }
        md->rdb_buf = b.va;
        md->rdb_dma = b.da;
        md->rdb_head = b.head;
        md->rdb_alloc = b.alloc;
    }
    // One recovery read context per step of wr_mult, doubled under v2x_flag. A wr_mult of 0 leaves
    // rdb_ctx null.
    md->nrdb_ctx = zone->wr_mult << (dev->v2x_flag ? 1 : 0);
    if (md->nrdb_ctx) {
        md->rdb_ctx = (struct msc_req *)kcalloc(md->nrdb_ctx, sizeof(*md->rdb_ctx), GFP_KERNEL);
        if (!md->rdb_ctx) {
            rc = -ENOMEM;
            // The buffer exists but the RDB mark has not been reached, so it is released here by
            // hand and the undo starts one step lower. The wait lists and state queues are not
            // initialised yet and must not be torn down.
            mdb_cleanup_rdbdw_ctx(md);
            mdb_undo(md, MDB_DONE_Q);
            goto fail;
        }
        for (u32 i = 0; i < md->nrdb_ctx; i++) {
            md->rdb_ctx[i].op = MSC_OP_DW_RECOV_READ;
            md->rdb_ctx[i].du = du;
            md->rdb_ctx[i].zone = zone;
            md->rdb_ctx[i].mscb = du->mscb;
        }
    }
    // Forced, since this is the first time the columns get their starting values.
    mdb_reset_rdbdw_per_col_ctx(md, md->rdb_dw_info, 1);
    spin_lock_init(&md->lock);
    init_waitqueue_head(&md->wq);
    stq_init(&md->stq[0]);
    stq_init(&md->stq[1]);
    stq_init(&md->dwc_wait[0]);
    stq_init(&md->dwc_wait[1]);

    {
        // A mode of 0 counts as 1 to avoid dividing by zero.
        u32 mode = dev->params->mode ? dev->params->mode : 1;
        // bewr is the DW commit need times mode, so the division gives each unit one commit's
        // worth: a need of 1 with mode 2 makes bewr 2 and n 1.
        u32 n = (u32)bt->bewr[c] / mode;
        rc = plain_tagpool_init(&sds->ctrls[c], &md->bewr_tp, (u16)bt->next_tag[c], n, MTAG_KIND_PLAIN);
        if (rc) {
            mdb_undo(md, MDB_DONE_RDB);
            goto fail;
        }
        // Advanced only after success, so the next unit's pool starts right behind this one.
        bt->next_tag[c] += n;
    }
    rc = sch_stats_init_mdb_stats(md, sds, md->dev_idx);
    if (rc) {
        mdb_undo(md, MDB_DONE_TP);
        goto fail;
    }
    du->sch = md;
    return 0;

fail:
    kfree(md);
    // Gives the index back so the count of units matches the blocks that exist.
    bt->du_idx--;
    return rc;
}

/* ---- MSCB scheduler block ---- */

/* Pool counts of the DMA write-buffer pools for a write block of b bytes. */
u32 sch_wrbuf_pool_counts(u64 b, int init_dmawr, u32 *counts, u32 max)
{
    // One pool per power of two from 1 KiB up to the largest that fits in b. For 32 KiB, b / 1024
    // is 32, its highest bit is 5, and n is 6: 1, 2, 4, 8, 16 and 32 KiB. Below 1 KiB there is
    // still one pool, which also keeps zero away from the clz builtin.
    u32 n = b >= 1024 ? (u32)(63 - __builtin_clzll(b / 1024)) + 1 : 1;
    if (n > max)
        n = max;
    for (u32 i = 0; i < n; i++) {
        u64 size = 1024ull << i;
        // Enough buffers for two full write blocks. For 32 KiB that is 64, 32, 16, 8, 4 and 2
        // before the limits.
        u64 cnt = 2 * (b / size);
        if (cnt > DMA_WRBUF_MAX_BUFS)
            cnt = DMA_WRBUF_MAX_BUFS;
        // Without init_dmawr the counts of that example shrink to 4, 4, 4, 4, 4 and 2.
        if (!init_dmawr && cnt > 4)
            cnt = 4;
        // With init_dmawr the largest size gets at least 32 buffers, so the 2 of the example
        // becomes 32. This comes after the upper limit, so it has the last word.
        if (init_dmawr && i == n - 1 && cnt < 32)
            cnt = 32;
        counts[i] = (u32)cnt;
    }
    return n;
}

// nwrbufs counts the pools that were really initialised, so this also serves a pool init that
// stopped partway.
void mscb_cleanup_wrbuf_pools(struct mscb_sch *ms)
{
    if (!ms->wrbufs)
        return;
    for (u32 i = 0; i < ms->nwrbufs; i++)
        dma_wrbuf_cleanup(&ms->wrbufs[i]);
    kfree(ms->wrbufs);
    ms->wrbufs = nullptr;
    ms->nwrbufs = 0;
}

/* Pools in the order their tags are taken. */
enum { MTP_OWN_WR = 1, MTP_RD0, MTP_RD1, MTP_ER, MTP_DWC, MTP_DWST };

// Undoes the pools up to the mark done. The DWC and OWN_WR marks are set even when the group has
// no such pool, so has_dwc and multi are tested again here; both must keep the value they had at
// init.
static void mscb_undo_tagpools(struct mscb_sch *ms, int done)
{
    struct sch_ctrl *ctrl = &ms->sds->ctrls[ms->ctrl_idx];
    if (done >= MTP_ER)
        tagpool_cleanup(&ms->er_tp);
    if (done >= MTP_DWC && ms->wg->has_dwc)
        tagpool_cleanup(&ms->dwc_tp);
    if (done >= MTP_DWST)
        tagpool_cleanup(&ms->dwst_tp);
    if (done >= MTP_RD0)
        dbuf_tagpool_cleanup(ctrl, &ms->rd_dtp[0]);
    if (done >= MTP_RD1)
        dbuf_tagpool_cleanup(ctrl, &ms->rd_dtp[1]);
    if (done >= MTP_OWN_WR && ms->wg->multi)
        dbuf_tagpool_cleanup(ctrl, &ms->own_wr_dtp);
    // A repeated cleanup then finds nothing to do.
    ms->tp_done = 0;
}

void mscb_cleanup_tagpools(struct mscb_sch *ms)
{
    mscb_undo_tagpools(ms, ms->tp_done);
}

// Room for two write blocks when the zone has the double-plane capability, otherwise for one.
static u64 wr_pool_buf_size(struct ndm_zone *zone)
{
    return zone->cap_mask & ZONE_CAP_DOUBLE_PLANE ? 2 * zone->wr_blk_sz : zone->wr_blk_sz;
}

// Takes one tag range per pool from the controller's running index, in the order write, read 0,
// read 1, erase, DW commit, DW start. The index moves on after each success, and tp_done follows
// so that a failure undoes exactly the finished pools.
static int mscb_init_tagpools(struct mscb_sch *ms, struct mtag_budget *bt, const struct wg_share *sh)
{
    struct sch_ctrl *ctrl = &ms->sds->ctrls[ms->ctrl_idx];
    u32 *next = &bt->next_tag[ms->ctrl_idx];
    struct ndm_zone *zone = ms->zone;
    int rc = 0;

    ms->tp_done = 0;
    if (ms->wg->multi) {
        rc = dbuf_tagpool_init(ctrl, &ms->own_wr_dtp, (u16)*next, sh->t, (u32)wr_pool_buf_size(zone), 1,
                               MTAG_KIND_DBUF);
        if (rc)
            goto fail;
        *next += sh->t;
        ms->wr_dtp = &ms->own_wr_dtp;
    } else {
        // The group's shared pool is only borrowed here. wrgrp_sch_init has built it already, and
        // wrgrp_sch_cleanup must tear down the MSCBs before it.
        ms->wr_dtp = &ms->wg->wr_dtp;
    }
    // Set on both branches; the undo looks at multi to tell whether there is an own pool to clean.
    ms->tp_done = MTP_OWN_WR;
    rc = dbuf_tagpool_init(ctrl, &ms->rd_dtp[0], (u16)*next, sh->r1, (u32)zone->rd_blk_sz, 0, MTAG_KIND_DBUF);
    if (rc)
        goto fail;
    *next += sh->r1;
    ms->tp_done = MTP_RD0;
    rc = dbuf_tagpool_init(ctrl, &ms->rd_dtp[1], (u16)*next, sh->r2, (u32)zone->rd_blk_sz, 0, MTAG_KIND_DBUF);
    if (rc)
        goto fail;
    *next += sh->r2;
    ms->tp_done = MTP_RD1;
    rc = plain_tagpool_init(ctrl, &ms->er_tp, (u16)*next, bt->er[ms->ctrl_idx], MTAG_KIND_ERASE);
    if (rc)
        goto fail;
    *next += bt->er[ms->ctrl_idx];
    ms->tp_done = MTP_ER;
    if (ms->wg->has_dwc) {
        rc = plain_tagpool_init(ctrl, &ms->dwc_tp, (u16)*next, sh->dwc, MTAG_KIND_PLAIN);
        if (rc)
            goto fail;
        *next += sh->dwc;
    }
    ms->tp_done = MTP_DWC;
    rc = plain_tagpool_init(ctrl, &ms->dwst_tp, (u16)*next, bt->dwst[ms->ctrl_idx], MTAG_KIND_PLAIN);
    if (rc)
        goto fail;
    *next += bt->dwst[ms->ctrl_idx];
    ms->tp_done = MTP_DWST;
    return 0;

fail:
    mscb_undo_tagpools(ms, ms->tp_done);
    PXM_ERR(sds_dbg(ms->sds), SDS_INIT_FAIL, 10, rc);
    return rc;
}

static int mscb_init_wrbuf_pools(struct mscb_sch *ms)
{
    struct ndm_dev *dev = ms->dev;
    // Doubled under v2x_flag, so the largest pool size grows with it and one more size is added if
    // SDS_MAX_WRBUF_POOLS allows.
    u64 b = ms->zone->wr_blk_sz << (dev->v2x_flag ? 1 : 0);
    u32 counts[SDS_MAX_WRBUF_POOLS];
    u32 n = sch_wrbuf_pool_counts(b, init_dmawr_buf, counts, SDS_MAX_WRBUF_POOLS);

    ms->wrbufs = (struct dma_wrbuf *)kcalloc(n, sizeof(*ms->wrbufs), GFP_KERNEL);
    if (!ms->wrbufs) {
        PXM_ERR(sds_dbg(ms->sds), "SCH Init failed due to failure to allocate wrbuf pools.");
        return -ENOMEM;
    }
    for (u32 i = 0; i < n; i++) {
        // Pool i holds buffers of 1 KiB shifted by i, the same sizes that sch_wrbuf_pool_counts
        // assumed.
        int rc = dma_wrbuf_init(&ms->wrbufs[i], dev->pdev, 1024u << i, counts[i], dev->params->dma_wr_align,
                                sds_dbg(ms->sds));
        if (rc) {
            // Pool i itself failed, so only those below it are cleaned.
            ms->nwrbufs = i;
            mscb_cleanup_wrbuf_pools(ms);
            PXM_ERR(sds_dbg(ms->sds), SDS_INIT_FAIL, 15, rc);
            return rc;
        }
    }
    ms->nwrbufs = n;
    return 0;
}

// Works on half-built tables: the block comes from kzalloc, so unset pointers are null and kfree
// ignores them. It walks NDM_MAX_COLUMNS, not ncols, and nulls what it frees.
static void mscb_free_cols(struct mscb_sch *ms)
{
    for (u32 i = 0; i < NDM_MAX_COLUMNS; i++) {
        kfree(ms->cols[i].eb_blocked);
        kfree(ms->cols[i].eb_last_wr);
        kfree(ms->cols[i].eb_split);
        ms->cols[i].eb_blocked = nullptr;
        ms->cols[i].eb_last_wr = nullptr;
        ms->cols[i].eb_split = nullptr;
    }
    kfree(ms->eb_last_blk);
    ms->eb_last_blk = nullptr;
    for (u32 i = 0; i < NDM_MAX_COLUMNS; i++) {
        kfree(ms->cols[i].cg);
        ms->cols[i].cg = nullptr;
        kfree(ms->cols[i].cgs);
        ms->cols[i].cgs = nullptr;
    }
    kfree(ms->ops);
    ms->ops = nullptr;
}

static void mscb_free_queues(struct mscb_sch *ms)
{
    msc_req_queue_cleanup(&ms->erq);
    msc_req_queue_cleanup(&ms->hp_rdq);
    msc_req_queue_cleanup(&ms->rdq);
    mpscq_cleanup(&ms->q);
}

// Full teardown of a block that mscb_sch_init completed. The caller frees the block and clears
// mscb->sch. Only the first ndus_done device units are visited, and each one's block is freed
// here.
void mscb_sch_cleanup(struct mscb_sch *ms)
{
    mscb_free_cols(ms);
    sch_stats_cleanup_mscb_stats(ms);
    kfree(ms->rd_rqbuf);
    ms->rd_rqbuf = nullptr;
    mscb_cleanup_wrbuf_pools(ms);
    mscb_cleanup_tagpools(ms);
    mscb_free_queues(ms);
    for (u32 i = 0; i < ms->ndus_done; i++) {
        struct ndm_du *du = ms->mscb->dus[i];
        if (du->sch) {
            mdb_sch_cleanup(du->sch);
            kfree(du->sch);
            du->sch = nullptr;
        }
    }
    ms->ndus_done = 0;
}

// Gives each column one credit group per meta-tag that may be in use for reads, erases and DW
// commits. Tables left over from a failure are freed by the caller through mscb_free_cols.
static int mscb_init_cgs(struct mscb_sch *ms, const struct wg_share *sh, struct mtag_budget *bt)
{
    // For example r1 8, r2 16, one erase tag and dwc 3 give 28 groups.
    u32 max = (u32)(sh->r1 + sh->r2 + bt->er[ms->ctrl_idx] + (ms->wg->has_dwc ? sh->dwc : 0));
    ms->max_cgs_on_col = max;
    // Refused before anything is allocated, and reported as -ENOMEM like the allocation failures
    // below.
    if (max > SDS_MAX_CGS_PER_COL) {
        PXM_ERR(sds_dbg(ms->sds), "Rate-limit unexpected max_cgs_on_col %d for mscb %d", (int)max,
                (int)ms->mscb->idx);
        return -ENOMEM;
    }
    for (u32 i = 0; i < ms->ncols; i++) {
        struct mscb_col_state *col = &ms->cols[i];
        col->cg = (u8 *)kcalloc(max ? max : 1, 1, GFP_KERNEL);
        if (!col->cg) {
            PXM_ERR(sds_dbg(ms->sds), "Rate-limit credit groups allocation failed on mscb %d", (int)ms->mscb->idx);
            return -ENOMEM;
        }
        for (u32 g = 0; g < max; g++)
            col->cg[g] = (u8)g;
        // One set bit per free group: 28 groups give 0x0FFFFFFF. The case of 64 is split off
        // because shifting a 64-bit value by 64 is undefined in C++.
        col->cg_free = max >= 64 ? ~0ull : (1ull << max) - 1;
        col->cgs = (struct credit_grp *)kcalloc(max ? max : 1, sizeof(*col->cgs), GFP_KERNEL);
        if (!col->cgs) {
            PXM_ERR(sds_dbg(ms->sds), "Rate-limit credit groups allocation failed on mscb %d", (int)ms->mscb->idx);
            return -ENOMEM;
        }
        for (u32 g = 0; g < max; g++)
            col->cgs[g].idx = g;
        col->cur_cg = 0;
    }
    return 0;
}

// Per-column tables with one entry per erase block of a subchannel, and one table shared by all
// columns of the MSCB. At least one entry is allocated, so a null pointer always means failure.
// The caller frees a partial set.
static int mscb_init_eb_tables(struct mscb_sch *ms)
{
    u32 n = ms->dev->params->eb_per_subchannel;
    for (u32 i = 0; i < ms->ncols; i++) {
        struct mscb_col_state *col = &ms->cols[i];
        col->eb_blocked = (u16 *)kcalloc(n ? n : 1, sizeof(u16), GFP_KERNEL);
        col->eb_last_wr = (s32 *)kcalloc(n ? n : 1, sizeof(s32), GFP_KERNEL);
        col->eb_split = (u16 *)kcalloc(n ? n : 1, sizeof(u16), GFP_KERNEL);
        if (!col->eb_blocked || !col->eb_last_wr || !col->eb_split)
            return -ENOMEM;
        // All bytes 0xFF make every s32 entry -1, distinct from the 0 that kcalloc leaves.
        memset(col->eb_last_wr, 0xFF, n * sizeof(s32));
    }
    ms->eb_last_blk = (u16 *)kcalloc(n ? n : 1, sizeof(u16), GFP_KERNEL);
    if (!ms->eb_last_blk)
        return -ENOMEM;
    // Every u16 entry becomes 0xFFFF.
    memset(ms->eb_last_blk, 0xFF, n * sizeof(u16));
    return 0;
}

static int mscb_init_issue(struct mscb_sch *ms)
{
    ms->issue_lock.store(1);
    ms->issue_cpu = 0xbadc0ded;
    ms->rd_bytes_er_unblock = ~0ull;
    ms->wr_cnt_er_unblock = ~0ull;
    spin_lock_init(&ms->cg_lock);
    ms->cg_cpu = 0xbadc0ded;
    ms->nops_max = SDS_STAGE_OPS;
    ms->ops = (struct ctl_op *)kcalloc(SDS_STAGE_OPS, 16, GFP_KERNEL);
    return ms->ops ? 0 : -ENOMEM;
}

// Computes where each column's read data lands in SRAM. Page sizes up to 1 KiB get two slots per
// row, larger ones a single slot.
static void mscb_init_rd_sram(struct mscb_sch *ms, struct mtag_budget *bt)
{
    struct ndm_zone *zone = ms->zone;
    u32 rps = (u32)zone->rd_page_sz;
    u32 stride = rps <= 1024 ? 2 * rps : rps;
    // A block size of 0 counts as 1 so the divisions below are defined.
    u32 bsz = ms->dev->params->sram_block_size ? ms->dev->params->sram_block_size : 1;
    struct ndm_du *du0 = ms->mscb->ndus ? ms->mscb->dus[0] : nullptr;
    if (!du0)
        return;
    // The first device unit's row placement is used for the whole MSCB.
    const struct dumap_du *e = &bt->zb->dus[du0->du_no];
    for (u32 i = 0; i < ms->ncols; i++) {
        struct mscb_col_state *col = &ms->cols[i];
        // With 512 byte pages the stride is 1024, so row 3 starts at 3072 plus the zone's offset
        // and its second slot at 3584 plus that offset. With 2048 byte pages row 3 starts at 6144
        // and has one slot.
        col->rd_sram_slot[0] = e->cols[i].row * stride + bt->zb->rd_sram_off;
        col->rd_sram_blk[0] = col->rd_sram_slot[0] / bsz;
        col->two_slots = rps <= 1024;
        if (col->two_slots) {
            col->rd_sram_slot[1] = col->rd_sram_slot[0] + rps;
            col->rd_sram_blk[1] = col->rd_sram_slot[1] / bsz;
        }
    }
}

// Needs both the read and the write pool, so it must run after mscb_init_tagpools.
static void mscb_init_last_tag(struct mscb_sch *ms)
{
    PXM_ASSERT(ms->rd_dtp[0].count && ms->wr_dtp->count);
    u16 rd = tagpool_get_mtag(&ms->rd_dtp[0].tp);
    u16 wr = tagpool_get_mtag(&ms->wr_dtp->tp);
    for (u32 i = 0; i < ms->ncols; i++) {
        // A meta-tag spans eight tags, and the column picks one of them: meta-tag 5 and column 2
        // give 42.
        ms->cols[i].last_rd_tag = (u16)(i + rd * 8);
        ms->cols[i].last_wr_tag = (u16)(i + wr * 8);
    }
}

// Builds one MSCB block and then its device units. The group must already have has_dwc, multi,
// ctrl_idx and, unless multi, its write pool. mscb->sch is set only after everything succeeded, so
// the group cleanup skips an MSCB that failed here and releases itself through the labels below.
static int mscb_sch_init(struct sch_dev_state *sds, struct wrgrp *wg, struct mscb_sch_state *mscb,
                         struct mtag_budget *bt, const struct wg_share *sh)
{
    struct ndm_zone *zone = wg->zone;
    struct mscb_sch *ms = (struct mscb_sch *)kzalloc(sizeof(*ms), GFP_KERNEL);
    int rc;

    if (!ms) {
        PXM_ERR(sds_dbg(sds), SDS_INIT_FAIL, 9, -ENOMEM);
        return -ENOMEM;
    }
    ms->mscb = mscb;
    ms->sds = sds;
    ms->zone = zone;
    ms->dev = sds->dev;
    ms->wg = wg;
    ms->ctrl_idx = wg->ctrl_idx;
    ms->ncols = zone->ncols < NDM_MAX_COLUMNS ? zone->ncols : NDM_MAX_COLUMNS;
    rc = mpscq_init(&ms->q, sds_freeze(sds), sds_dbg(sds));
    if (!rc)
        rc = msc_req_queue_init(&ms->rdq, MSCQ_OWNER_MSCB_RD, ms, sds_freeze(sds), sds_dbg(sds));
    if (!rc)
        rc = msc_req_queue_init(&ms->hp_rdq, MSCQ_OWNER_MSCB_RD, ms, sds_freeze(sds), sds_dbg(sds));
    if (!rc)
        rc = msc_req_queue_init(&ms->erq, MSCQ_OWNER_MSCB_ER, ms, sds_freeze(sds), sds_dbg(sds));
    if (rc)
        goto fail_free;

    rc = mscb_init_tagpools(ms, bt, sh);
    if (rc)
        goto fail_q;
    rc = mscb_init_wrbuf_pools(ms);
    if (rc)
        goto fail_tp;
    {
        int m = sh->r1;
        if (bt->bewr[ms->ctrl_idx] > m)
            m = bt->bewr[ms->ctrl_idx];
        if (bt->er[ms->ctrl_idx] > m)
            m = bt->er[ms->ctrl_idx];
        if (bt->dwst[ms->ctrl_idx] > m)
            m = bt->dwst[ms->ctrl_idx];
        // Sized for eight entries per meta-tag of the count found above.
        ms->rd_rqbuf_len = 8 * SDS_RQBUF_ENT * (u32)m;
        ms->rd_rqbuf = (u8 *)kzalloc(ms->rd_rqbuf_len ? ms->rd_rqbuf_len : 1, GFP_KERNEL);
        if (!ms->rd_rqbuf) {
            PXM_ERR(sds_dbg(sds), "SCH Init failed due to %s allocation failure.", "rd-rqbuf");
            rc = -ENOMEM;
            goto fail_wrbuf;
        }
    }
    rc = sch_stats_init_mscb_stats(ms, bt->map);
    if (rc)
        goto fail_rqbuf;
    // Credit groups exist only on v2 parts; elsewhere cg and cgs stay null.
    if (nemi_nand_is_v2(sds->dev->params)) {
        rc = mscb_init_cgs(ms, sh, bt);
        if (rc)
            goto fail_stats;
    }
    rc = mscb_init_eb_tables(ms);
    if (rc)
        goto fail_stats;
    rc = mscb_init_issue(ms);
    if (rc)
        goto fail_stats;
    ms->dev_idx = bt->mscb_idx++;
    mscb_init_rd_sram(ms, bt);
    mscb_init_last_tag(ms);

    // ndus_done doubles as the loop counter, so it tells the later cleanup how many units have a
    // block.
    for (ms->ndus_done = 0; ms->ndus_done < mscb->ndus; ms->ndus_done++) {
        struct ndm_du *du = mscb->dus[ms->ndus_done];
        rc = mdb_sch_init(sds, ms, du, du->du_no, bt);
        if (rc) {
            while (ms->ndus_done--) {
                struct ndm_du *d = mscb->dus[ms->ndus_done];
                mdb_sch_cleanup(d->sch);
                kfree(d->sch);
                d->sch = nullptr;
            }
            // The post-decrement in the loop condition has taken the counter past zero, so it is
            // set back.
            ms->ndus_done = 0;
            bt->mscb_idx--;
            goto fail_stats;
        }
    }
    mscb->sch = ms;
    return 0;

// Each label undoes one step and falls through to the ones before it, so a new init step needs its
// label at the matching place. mscb_free_cols is here because it also copes with tables that were
// never allocated.
fail_stats:
    mscb_free_cols(ms);
    sch_stats_cleanup_mscb_stats(ms);
fail_rqbuf:
    kfree(ms->rd_rqbuf);
fail_wrbuf:
    mscb_cleanup_wrbuf_pools(ms);
fail_tp:
    mscb_cleanup_tagpools(ms);
fail_q:
    mscb_free_queues(ms);
fail_free:
    kfree(ms);
    PXM_ERR(sds_dbg(sds), SDS_INIT_FAIL, 9, rc);
    return rc;
}

/* ---- write groups ---- */

void wrgrp_sch_cleanup(struct wrgrp *wg)
{
    if (!wg->inited)
        return;
    // The MSCBs go first, since without multi they point into the group's write pool that is
    // released below.
    for (u32 i = 0; i < wg->num_mscbs; i++) {
        struct mscb_sch_state *m = wg->mscbs[i];
        if (m->sch) {
            mscb_sch_cleanup(m->sch);
            kfree(m->sch);
            m->sch = nullptr;
        }
    }
    kfree(wg->wr_rqbuf);
    wg->wr_rqbuf = nullptr;
    if (!wg->multi)
        dbuf_tagpool_cleanup(&wg->sds->ctrls[wg->ctrl_idx], &wg->wr_dtp);
    for (u32 i = 0; i < wg->num_dus; i++)
        if (wg->dus[i]->wg == wg)
            wg->dus[i]->wg = nullptr;
    wg->inited = 0;
}

static void zone_wrgrps_cleanup(struct ndm_zone *zone)
{
    if (!zone->wrgrps)
        return;
    for (u32 w = 0; w < zone->num_wrgrps; w++)
        wrgrp_sch_cleanup(&zone->wrgrps[w]);
}

static void all_wrgrps_cleanup(struct ndm_dev *dev)
{
    for (u32 z = 0; z < dev->num_zones; z++)
        if (dev->zones[z])
            zone_wrgrps_cleanup(dev->zones[z]);
}

// Copies the group's layout from the map, builds the shared write pool if there is one, then the
// MSCBs. The shares in bt->wg must already be computed for this zone.
static int wrgrp_sch_init(struct sch_dev_state *sds, struct ndm_zone *zone, u32 w, struct mtag_budget *bt)
{
    struct ndm_dev *dev = sds->dev;
    const struct dumap_wrg *e = &bt->zb->wrgs[w];
    const struct wg_share *sh = &bt->wg[w];
    struct wrgrp *wg = &zone->wrgrps[w];
    int rc;

    // Checks the map's counts against the fixed arrays before anything is stored. wg_idx is not
    // taken yet, so this exit has no index to give back.
    if (w >= bt->zb->num_wrgs || e->nmscbs > WRGRP_MAX_MSCBS || e->ndus > WRGRP_MAX_DUS ||
        e->ctrl_idx >= sds->num_ctrls)
        return -EINVAL;
    wg->zone = zone;
    wg->idx = w;
    wg->dev_idx = bt->wg_idx++;
    wg->plane_mult = plane_mult(dev);
    // Must be set before the MSCBs are built, since their pool setup, credit groups and undo all
    // test it.
    wg->has_dwc = sh->dwc > 0;
    wg->multi = sh->multi;
    wg->ctrl_idx = e->ctrl_idx;
    wg->num_mscbs = e->nmscbs;
    for (u32 i = 0; i < e->nmscbs; i++)
        wg->mscbs[i] = &zone->mscbs[e->mscbs[i]];
    wg->num_dus = e->ndus;
    for (u32 i = 0; i < e->ndus; i++) {
        wg->dus[i] = &zone->dus[e->dus[i]];
        wg->dus[i]->wg = wg;
    }
    wg->sds = sds;
    // Set early on purpose of the fail path: from here on wrgrp_sch_cleanup has to release
    // whatever was built.
    wg->inited = 1;

    struct sch_ctrl *ctrl = &sds->ctrls[wg->ctrl_idx];
    u32 *next = &bt->next_tag[wg->ctrl_idx];
    if (!wg->multi) {
        rc = dbuf_tagpool_init(ctrl, &wg->wr_dtp, (u16)*next, (u32)sh->t, (u32)wr_pool_buf_size(zone), 1,
                               MTAG_KIND_DBUF);
        if (rc) {
            PXM_ERR(sds_dbg(sds), SDS_INIT_FAIL, 6, rc);
            goto fail;
        }
        *next += sh->t;
    }
    // Eight entries per write meta-tag; a share of 0 still gets a one-byte allocation, so null
    // always means failure.
    wg->wr_rqbuf_len = 8 * SDS_RQBUF_ENT * (u32)sh->t;
    wg->wr_rqbuf = (u8 *)kzalloc(wg->wr_rqbuf_len ? wg->wr_rqbuf_len : 1, GFP_KERNEL);
    if (!wg->wr_rqbuf) {
        PXM_ERR(sds_dbg(sds), "SCH Init failed due to %s allocation failure.", "wr-rqbuf");
        rc = -ENOMEM;
        PXM_ERR(sds_dbg(sds), SDS_INIT_FAIL, 7, rc);
        goto fail;
    }
    for (u32 i = 0; i < wg->num_mscbs; i++) {
        rc = mscb_sch_init(sds, wg, wg->mscbs[i], bt, sh);
        if (rc) {
            PXM_ERR(sds_dbg(sds), SDS_INIT_FAIL, 8, rc);
            goto fail;
        }
    }
    spin_lock_init(&wg->lock);
    wg->drain_token.store(1);
    wg->drain_cpu = 0xbadc0ded;
    wg->rr_start = 0;
    spin_lock_init(&wg->issue_lock);
    wg->lock_word = 0;
    wg->issue_word = 0;
    sch_init_mscb_wrgrp_stats(wg);
    return 0;

fail:
    wrgrp_sch_cleanup(wg);
    bt->wg_idx--;
    return rc;
}

/* ---- meta-tag budget ---- */

u32 sch_zone_mtags_avail(u32 m, u32 w, u32 z, u32 zs, u32 served)
{
    if (!w || !z || !zs)
        return 0;
    u32 q = m / w, r = m % w;
    return q * zs + r / z + (served < r % z ? 1 : 0);
}

// Tags the operation needs for all columns, packed eight to a meta-tag and rounded up. A count of
// 1, mult 2 and 5 columns need 10 tags, hence 2 meta-tags.
static int op_mtags(u32 kind, u32 mult, u32 mbi)
{
    return ceil_div((int)(op_static_info[kind].count * mult * mbi), 8);
}

// Smallest pool sizes with which one operation of each type can still be issued. Pools shared by
// several operations get the largest need among them, not the sum.
static void zone_minimums(struct sch_dev_state *sds, struct ndm_zone *zone, struct zone_mins *m)
{
    const struct nemi_nand_params *p = sds->dev->params;
    u32 mbi = zone->ncols, wm = zone->wr_mult ? zone->wr_mult : 1;
    bool dp = zone->cap_mask & ZONE_CAP_DOUBLE_PLANE;
    int rd = op_mtags(MSC_OP_READ, 1, mbi);
    int dwst = op_mtags(MSC_OP_DW_START, 1, mbi);
    int dww = op_mtags(MSC_OP_DW_WRITE, 1, mbi);
    int dww_m = op_mtags(MSC_OP_DW_WRITE, wm, mbi), dww_m2 = op_mtags(MSC_OP_DW_WRITE, 2 * wm, mbi);
    int dwc = op_mtags(MSC_OP_DW_COMMIT, 1, mbi);
    int nwr_m = op_mtags(MSC_OP_NONDW_WR, wm, mbi), nwr_m2 = op_mtags(MSC_OP_NONDW_WR, 2 * wm, mbi);
    int er = op_mtags(MSC_OP_ERASE, 1, mbi);
    int aset = op_mtags(MSC_OP_ALT_SET, 1, mbi);
    int ascan = op_mtags(MSC_OP_ALT_SCAN, 1, mbi);
    int sbr = op_mtags(MSC_OP_SUB_BI_READ, 1, mbi);

    m->usr_rd = rd;
    m->rd = std::max({rd, ascan, sbr});
    m->er = er;
    m->fewr = std::max({dww, dp ? dww_m2 : dww_m, dp ? nwr_m2 : nwr_m});
    // Scaled by mode here and divided by mode again in mdb_sch_init.
    m->bewr = dwc * (int)p->mode;
    m->dwst = std::max(dwst, aset);
    m->dwc_entry = dwc;
    bool v2 = nemi_nand_is_v2(p);
    m->cap1 = v2 ? 8 : 6;
    m->cap2 = v2 ? 16 : 2;
}

/* Shares of the zone's groups on controller c; -ENOMEM when its minimum does
 * not fit. */
static int zone_ctrl_budget(struct sch_dev_state *sds, struct ndm_zone *zone, u32 c, struct mtag_budget *bt)
{
    const struct nemi_nand_params *p = sds->dev->params;
    const struct zone_mins *m = &bt->mins;
    struct dumap_zone *zb = bt->zb;
    int a = (int)bt->avail[c];
    int d = 0, ngroups = 0, needed = 0;

    // d counts the device units the zone has on this controller; without any there is nothing to
    // share out.
    for (u32 i = 0; i < zb->num_mscbs; i++)
        if (zb->mscbs[i].ctrl_idx == c)
            d += (int)zb->mscbs[i].ndus;
    if (!d)
        return 0;
    for (u32 w = 0; w < zb->num_wrgs && w < ZONE_MAX_WRGRPS; w++) {
        if (zb->wrgs[w].ctrl_idx != c)
            continue;
        u32 n = zb->wrgs[w].ndus ? zb->wrgs[w].ndus : 1;
        bool multi = n > 2 && p->channels_per_slice == 3;
        // A group with own write pools per MSCB needs the write minimum n times, a shared pool
        // only once.
        needed += multi ? (int)n * m->fewr : m->fewr;
        ngroups++;
    }
    needed += (m->er + m->usr_rd + m->dwst + m->rd + m->bewr) * d;
    if (needed > a) {
        PXM_ERR(sds_dbg(sds),
                "SCH Init failed due to insuff meta-tags in controller %d (mtags_avail=%d min_needed=%d "
                "device_units=%d wrgs=%d min_rd_mtags_per_mscb=%d min_usr_rd_mtags_per_mscb=%d "
                "min_er_mtags_per_mscb=%d min_fewr_mtags_per_wrg=%d min_bewr_mtags_per_mscb=%d "
                "min_dwst_alt_set_mtags_per_mscb=%d).",
                (int)c, a, needed, d, ngroups, m->rd, m->usr_rd, m->er, m->fewr, m->bewr, m->dwst);
        return -ENOMEM;
    }

    bt->er[c] = m->er;
    bt->bewr[c] = m->bewr;
    bt->dwst[c] = m->dwst;
    // Even split per device unit. For instance 64 tags over 2 units give 32 each; a remainder of
    // the division stays unassigned.
    int pp = a / d;
    bool v2 = nemi_nand_is_v2(p);
    for (u32 w = 0; w < zb->num_wrgs && w < ZONE_MAX_WRGRPS; w++) {
        if (zb->wrgs[w].ctrl_idx != c)
            continue;
        struct wg_share *s = &bt->wg[w];
        int n = zb->wrgs[w].ndus ? (int)zb->wrgs[w].ndus : 1;
        s->n = (u32)n;
        s->multi = n > 2 && p->channels_per_slice == 3;
        int base = pp - m->er - m->dwst - m->bewr;
        // Sets the write minimum aside before reads take their part. With er, dwst and bewr 1
        // each, fewr 4, n 2 and no multi, base is 29 and x is 27.
        int x = s->multi ? base - m->fewr : base - ceil_div(m->fewr, n);
        /* A share the budget check let through cannot go negative; clamp
         * anyway so a pool is never asked for a negative count. */
        s->r1 = std::max(0, std::min(x - m->usr_rd, m->cap1));
        // The read pools fill up to their caps and writes get the rest. Continuing with usr_rd 1
        // and caps 6 and 2, r1 is 6, r2 is 2 and t is 21, doubled to 42 for the shared pool. That
        // adds up again: 42 + 2 * (6 + 2 + 3) = 64.
        x -= s->r1;
        s->r2 = std::max(0, std::min(x, m->cap2));
        s->t = pp - m->dwst - m->bewr - m->er - s->r1 - s->r2;
        if (!s->multi)
            s->t *= n;
        s->dwc = 0;
        // Tags for one commit entry per column beyond what bewr covers: dwc_entry 1 with 4 columns
        // and bewr 1 gives 3.
        int y = m->dwc_entry * (int)zone->ncols - m->bewr;
        if (v2 && y > 0) {
            int dec = s->multi ? y : n * y;
            // The commit pool is paid for out of the write share, and only if the write minimum
            // survives. With n 2 and a shared pool it costs 6, so a t of 42 drops to 36. Otherwise
            // dwc stays 0 and the group runs without that pool.
            if (s->t - dec >= m->fewr) {
                s->dwc = y;
                s->t -= dec;
            }
        }
        // A pool can hold no more than TAGPOOL_MAX_MTAGS; tags above that go to no pool.
        s->t = std::max(0, std::min(s->t, TAGPOOL_MAX_MTAGS));
    }
    return 0;
}

/* ---- credits ---- */

void sch_set_credit_classes(struct sch_dev_state *sds, u32 power_rd, u32 power_wr, u32 power_er)
{
    struct { u32 cls, power; } v[3] = {{SDS_CLASS_READ, power_rd}, {SDS_CLASS_WRITE, power_wr},
                                       {SDS_CLASS_ERASE, power_er}};
    /* Stable: equal powers keep read, write, erase order. */
    for (int i = 1; i < 3; i++)
        for (int j = i; j > 0 && v[j - 1].power > v[j].power; j--)
            std::swap(v[j - 1], v[j]);
    memset(sds->classes, 0, sizeof(sds->classes));
    u32 prev = 0;
    for (int i = 0; i < 3; i++) {
        struct sch_credit_class *k = &sds->classes[v[i].cls];
        k->rank = (u8)(i + 1);
        k->cost = 2 * v[i].power;
        sds->cost_steps[i] = k->cost - prev;
        prev = k->cost;
    }
    sds->classes[SDS_CLASS_READ].pct = 50;
    sds->classes[SDS_CLASS_WRITE].pct = 5;
    sds->classes[SDS_CLASS_ERASE].pct = 2;
    // Copy has no power figure of its own and follows write, so this must come after the loop.
    sds->classes[SDS_CLASS_COPY].rank = sds->classes[SDS_CLASS_WRITE].rank;
    sds->classes[SDS_CLASS_COPY].cost = sds->classes[SDS_CLASS_WRITE].cost;
}

// Needs the costs from sch_set_credit_classes. The limit is the largest of the three class totals,
// with write counted at three quarters.
static void set_max_credits(struct sch_dev_state *sds)
{
    const struct nemi_nand_params *p = sds->dev->params;
    u64 s = (u64)std::popcount(p->working_slice_mask);
    // An odd slice count is rounded up to even before halving: 4 subchannels, 4 channels and 3
    // slices give 4 * 4 * 4 / 2 = 32.
    u64 n = ((u64)p->subchannels_per_channel * p->channels_per_slice * (s + (s & 1))) >> 1;
    u64 rd = n * sds->classes[SDS_CLASS_READ].cost;
    u64 wr = (3 * n * sds->classes[SDS_CLASS_WRITE].cost) >> 2;
    u64 er = n * sds->classes[SDS_CLASS_ERASE].cost;
    sds->max_credits = std::max({rd, wr, er});
    sds->threshold = sds->max_credits;
    sds->credit_words[0] = sds->credit_words[1] = 0;
}

/* ---- card-wide ---- */

u32 get_total_wrgrps(struct sch_dev_state *sds)
{
    struct ndm_dev *dev = sds->dev;
    u32 n = 0;
    for (u32 z = 0; z < dev->num_zones; z++)
        if (dev->zones[z])
            n += dev->zones[z]->num_wrgrps;
    return n;
}

// Times 100 map and unmap rounds of one 4 KiB buffer and lets dma_calib_favours_direct judge the
// cycles. If the allocation or a mapping fails the answer is 0 and dma_calib_cycles is not
// written.
int is_dma_better_than_memcpy(struct sch_dev_state *sds)
{
    struct device *d = sds_dmadev(sds);
    void *buf = kmalloc(4096, GFP_KERNEL);
    if (!buf)
        return 0;
    int ok = 1;
    u64 t0 = get_cycles();
    for (int i = 0; i < 100; i++) {
        dma_addr_t da = dma_map_single(d, buf, 4096, DMA_BIDIRECTIONAL);
        if (dma_mapping_error(d, da)) {
            ok = 0;
            break;
        }
        dma_unmap_single(d, da, 4096, DMA_BIDIRECTIONAL);
    }
    u64 el = get_cycles() - t0;
    kfree(buf);
    if (!ok)
        return 0;
    sds->dma_calib_cycles = el;
    return dma_calib_favours_direct(el);
}

static u32 total_dus(struct ndm_dev *dev)
{
    u32 n = 0;
    for (u32 z = 0; z < dev->num_zones; z++)
        if (dev->zones[z])
            n += dev->zones[z]->num_dus;
    return n;
}

// Must run after the pools are gone, because their cleanup reads the buffer addresses out of these
// records. Null arrays are skipped, so it also serves an allocation that stopped partway.
static void free_ctrl_mtags(struct sch_dev_state *sds)
{
    for (u32 c = 0; c < SDS_MAX_CTRLS; c++) {
        struct sch_ctrl *ctrl = &sds->ctrls[c];
        if (ctrl->mtags)
            nemi_free_vmkp(ctrl->mtags, (size_t)ctrl->nmtags * sizeof(*ctrl->mtags));
        ctrl->mtags = nullptr;
    }
}

// Nulls everything it frees; sds_undo may call it twice in one pass.
static void free_tables(struct sch_dev_state *sds)
{
    kfree(sds->word);
    sds->word = nullptr;
    kfree(sds->mscb_rd_pend);
    kfree(sds->mscb_er_pend);
    kfree(sds->wrgrp_pend);
    sds->mscb_rd_pend = sds->mscb_er_pend = sds->wrgrp_pend = nullptr;
}

// Runs after zones_init, which supplies the counts and the finished blocks. On -ENOMEM the tables
// already allocated stay in sds for sds_undo to free.
static int fill_lookup_tables(struct sch_dev_state *sds)
{
    struct ndm_dev *dev = sds->dev;
    u32 nmscb = sds->num_mscbs;
    // Eight entries share one 64-bit word: 9 MSCBs need 2 words.
    sds->mscb_pend_words = (nmscb + 7) / 8;
    sds->wrgrp_pend_words = (get_total_wrgrps(sds) + 7) / 8;
    sds->mscb_rd_pend = (u64 *)kcalloc(sds->mscb_pend_words ? sds->mscb_pend_words : 1, 8, GFP_KERNEL);
    sds->mscb_er_pend = (u64 *)kcalloc(sds->mscb_pend_words ? sds->mscb_pend_words : 1, 8, GFP_KERNEL);
    sds->wrgrp_pend = (u64 *)kcalloc(sds->wrgrp_pend_words ? sds->wrgrp_pend_words : 1, 8, GFP_KERNEL);
    if (!sds->mscb_rd_pend || !sds->mscb_er_pend || !sds->wrgrp_pend)
        return -ENOMEM;
    for (u32 z = 0; z < dev->num_zones; z++) {
        struct ndm_zone *zone = dev->zones[z];
        if (!zone || !zone->wrgrps)
            continue;
        for (u32 w = 0; w < zone->num_wrgrps; w++) {
            struct wrgrp *wg = &zone->wrgrps[w];
            if (!wg->inited)
                continue;
            // An index beyond the fixed table is left out of it rather than written past its end.
            if (wg->dev_idx < SDS_MAX_WRGRPS)
                sds->wrgrps[wg->dev_idx] = wg;
            for (u32 i = 0; i < wg->num_mscbs; i++) {
                struct mscb_sch *ms = wg->mscbs[i]->sch;
                if (ms->dev_idx < SDS_MAX_MSCBS)
                    sds->mscbs[ms->dev_idx] = ms;
                for (u32 j = 0; j < wg->mscbs[i]->ndus; j++) {
                    struct mdb_sch *md = wg->mscbs[i]->dus[j]->sch;
                    if (md && md->dev_idx < SDS_MAX_DUS)
                        sds->mdbs[md->dev_idx] = md;
                }
            }
        }
    }
    return 0;
}

/* Undo marks of sch_dev_state_init, in the order the steps run. */
enum {
    SDS_DONE_MTAGS = 1,
    SDS_DONE_DUSTATS,
    SDS_DONE_DEVQ,
    SDS_DONE_WRGRPS,
    SDS_DONE_WORD,
    SDS_DONE_COMP,
    SDS_DONE_WORKER,
    SDS_DONE_STATS,
};

// Runs the undo steps from done downwards. done is the last mark whose step may hold something,
// and the flags for the worker and the rate-limit queue cover steps that were skipped or failed
// under their mark.
static void sds_undo(struct sch_dev_state *sds, int done)
{
    if (done >= SDS_DONE_STATS)
        sch_stats_cleanup(sds);
    if (done >= SDS_DONE_WORKER && sds->worker_started) {
        gworker_cleanup(&sds->worker);
        sds->worker_started = 0;
    }
    if (done >= SDS_DONE_COMP)
        comp_state_cleanup(&sds->comp);
    if (done >= SDS_DONE_WORD) {
        if (sds->rl_waitq_inited)
            mpscq_cleanup(&sds->rl_waitq);
        sds->rl_waitq_inited = 0;
        free_tables(sds);
    }
    if (done >= SDS_DONE_WRGRPS) {
        // Repeats the call above for failures between the zones and the WORD mark, when some
        // tables may already exist; after a first call it does nothing.
        free_tables(sds);
        all_wrgrps_cleanup(sds->dev);
    }
    if (done >= SDS_DONE_DEVQ)
        mpscq_cleanup(&sds->devq);
    if (done >= SDS_DONE_DUSTATS) {
        kfree(sds->du_op_stats);
        sds->du_op_stats = nullptr;
    }
    if (done >= SDS_DONE_MTAGS)
        free_ctrl_mtags(sds);
}

// Logs, undoes and frees sds, then hands rc back so callers can return it directly. The log comes
// first because it reaches the debug handle through sds, which is gone afterwards.
static int sds_fail(struct sch_dev_state *sds, int seq, int rc, int done)
{
    PXM_ERR(sds_dbg(sds), SDS_INIT_FAIL, seq, rc);
    sds_undo(sds, done);
    sds->dev->sds = nullptr;
    kfree(sds);
    return rc;
}

// Budgets and builds the zones one after another. The budget of a zone depends on how many zones
// came before it on each controller, so the order fixes which tags a zone gets.
static int zones_init(struct sch_dev_state *sds, struct dumap *map, struct mtag_budget *bt)
{
    struct ndm_dev *dev = sds->dev;
    const struct nemi_nand_params *p = dev->params;
    u32 m[SDS_MAX_CTRLS], w[SDS_MAX_CTRLS], zc[SDS_MAX_CTRLS];

    for (u32 c = 0; c < sds->num_ctrls; c++) {
        m[c] = p->controllers[c].block_size;
        w[c] = (u32)std::popcount(p->controllers[c].abs_meta_mask);
        zc[c] = 0;
        // Counts the zones that use this controller; this is the divisor for the leftover tags in
        // sch_zone_mtags_avail.
        for (u32 z = 0; z < dev->num_zones; z++)
            if (dev->zones[z] && (dev->zones[z]->meta_mask & p->controllers[c].abs_meta_mask))
                zc[c]++;
    }
    bt->map = map;
    for (u32 z = 0; z < dev->num_zones; z++) {
        struct ndm_zone *zone = dev->zones[z];
        if (!zone)
            continue;
        bt->zb = &map->zones[zone->phys_idx];
        if (!zone->wrgrps && zone->num_wrgrps)
            return -EINVAL;
        for (u32 c = 0; c < sds->num_ctrls; c++) {
            u32 zs = (u32)std::popcount(zone->meta_mask & p->controllers[c].abs_meta_mask);
            // served is read before it is raised, so the first zone on a controller sees 0.
            bt->avail[c] = zs ? sch_zone_mtags_avail(m[c], w[c], zc[c], zs, bt->served[c]) : 0;
            if (zs)
                bt->served[c]++;
        }
        zone_minimums(sds, zone, &bt->mins);
        // The shares are per zone and start empty, while next_tag, served and the indices carry
        // over.
        memset(bt->wg, 0, sizeof(bt->wg));
        for (u32 c = 0; c < sds->num_ctrls; c++) {
            if (!bt->avail[c])
                continue;
            int rc = zone_ctrl_budget(sds, zone, c, bt);
            if (rc) {
                PXM_ERR(sds_dbg(sds), SDS_INIT_FAIL, 2, rc);
                return rc;
            }
        }
        u32 nw = std::min(zone->num_wrgrps, (u32)ZONE_MAX_WRGRPS);
        for (u32 wi = 0; wi < nw; wi++) {
            int rc = wrgrp_sch_init(sds, zone, wi, bt);
            if (rc) {
                // The failed group has cleaned itself; this covers the groups before it in the
                // zone. Earlier zones are left to sds_undo.
                zone_wrgrps_cleanup(zone);
                PXM_ERR(sds_dbg(sds), SDS_INIT_FAIL, 3, rc);
                return rc;
            }
        }
        if (sch_in_uefi_mode) {
            INIT_LIST_HEAD(&zone->polled);
            spin_lock_init(&zone->polled_lock);
            zone->poll_cb = nullptr;
            zone->poll_arg = nullptr;
        }
    }
    sds->num_wrgrps = bt->wg_idx;
    sds->num_mscbs = bt->mscb_idx;
    sds->num_mdbs = bt->du_idx;
    return 0;
}

// Builds the whole scheduler state in dependency order and leaves dev->sds set on success, null on
// failure. Each error exit passes the mark of the last step that needs undoing.
int sch_dev_state_init(struct ndm_dev *dev, struct dumap *map)
{
    const struct nemi_nand_params *p = dev->params;
    struct sch_dev_state *sds = (struct sch_dev_state *)kzalloc(sizeof(*sds), GFP_KERNEL);
    int rc;

    if (!sds) {
        PXM_ERR(dev->ctrl, SDS_INIT_FAIL, 0, -ENOMEM);
        return -ENOMEM;
    }
    sds->dev = dev;
    sds->params = p;
    dev->sds = sds;
    // Limited to the size of the ctrls array.
    sds->num_ctrls = std::min(p->num_controllers, (u32)SDS_MAX_CTRLS);

    sch_set_credit_classes(sds, p->power_read, p->power_write, p->power_erase);

    for (u32 c = 0; c < sds->num_ctrls; c++) {
        struct sch_ctrl *ctrl = &sds->ctrls[c];
        ctrl->idx = c;
        ctrl->sds = sds;
        ctrl->nmtags = p->controllers[c].block_size;
        if (!ctrl->nmtags)
            continue;
        ctrl->mtags = (struct mtag_rec *)nemi_alloc_vmkp((size_t)ctrl->nmtags * sizeof(*ctrl->mtags));
        // The mark of the failing step itself is passed, since arrays of earlier controllers may
        // exist and empty ones are skipped.
        if (!ctrl->mtags)
            return sds_fail(sds, 1, -ENOMEM, SDS_DONE_MTAGS);
        for (u32 t = 0; t < ctrl->nmtags; t++)
            sch_stats_mtag_stats_reset(&ctrl->mtags[t].stat);
    }

    sds->num_du_op_stats = total_dus(dev) * SDS_DU_OP_STATS;
    sds->du_op_stats = (struct du_op_stat *)kcalloc(sds->num_du_op_stats ? sds->num_du_op_stats : 1,
                                                    sizeof(*sds->du_op_stats), GFP_KERNEL);
    if (!sds->du_op_stats)
        return sds_fail(sds, 0, -ENOMEM, SDS_DONE_MTAGS);

    set_max_credits(sds);
    rc = mpscq_init(&sds->devq, sds_freeze(sds), dev->ctrl);
    if (rc)
        return sds_fail(sds, 4, rc, SDS_DONE_DUSTATS);

    struct mtag_budget *bt = (struct mtag_budget *)kzalloc(sizeof(*bt), GFP_KERNEL);
    if (!bt)
        return sds_fail(sds, 5, -ENOMEM, SDS_DONE_DEVQ);
    rc = zones_init(sds, map, bt);
    kfree(bt);
    if (rc) {
        /* zones_init logged its step. */
        sds_undo(sds, SDS_DONE_WRGRPS);
        dev->sds = nullptr;
        kfree(sds);
        return rc;
    }

    rc = fill_lookup_tables(sds);
    if (rc)
        return sds_fail(sds, 5, rc, SDS_DONE_WRGRPS);
    sds->word = (u32 *)kzalloc(sizeof(u32), GFP_KERNEL);
    if (!sds->word)
        return sds_fail(sds, 5, -ENOMEM, SDS_DONE_WRGRPS);
    for (u32 c = 0; c < SDS_MAX_CTRLS; c++) {
        struct sch_issue_state *is = &sds->issue[c];
        spin_lock_init(&is->lock);
        memset(is->s16, 0, sizeof(is->s16));
        memset(is->s8, 0, sizeof(is->s8));
        is->word = 0;
    }

    spin_lock_init(&sds->poll_lock);
    sds->poll_cpu = 0xbadc0ded;
    rc = mpscq_init(&sds->rl_waitq, sds_freeze(sds), dev->ctrl);
    if (rc)
        return sds_fail(sds, 5, rc, SDS_DONE_WORD);
    sds->rl_waitq_inited = 1;

    rc = comp_state_init(&sds->comp, sds);
    if (rc) {
        /* comp_state_init logged its step. */
        sds_undo(sds, SDS_DONE_WORD);
        dev->sds = nullptr;
        kfree(sds);
        return rc;
    }

    if (!sch_in_uefi_mode) {
        char full[64], name[GWORKER_NAME_LEN];
        // The fixed part takes 10 characters and the second snprintf keeps 15, so at most 5
        // characters of the drive name survive.
        snprintf(full, sizeof(full), "%s_sch%s", "ztcsch", dev->ident.drive_name);
        snprintf(name, sizeof(name), "%.15s", full);
        rc = gworker_init(&sds->worker, sds, sch_wait_cond_fn, sch_work_fn, nullptr, name, dev->ctrl,
                          GWORKER_NO_TIMEOUT);
        if (rc)
            return sds_fail(sds, 5, rc, SDS_DONE_COMP);
        // Without this flag sds_undo leaves the worker alone, as it must in UEFI mode, where none
        // is started.
        sds->worker_started = 1;
    }

    rc = sch_stats_init(sds, dev->ctrl);
    if (rc)
        return sds_fail(sds, 5, rc, SDS_DONE_WORKER);
    sds->stats_inited = 1;

    sds->frozen = 0;
    sds->dma_copy = 0;
    sds->dma_copy_rd = 0;
    // Mode 1 turns direct copy on unasked, mode 2 only if the measurement favours it, and other
    // values leave it off. The measurement runs for mode 2 alone.
    if (dma_mode == 1 || (dma_mode == 2 && is_dma_better_than_memcpy(sds)))
        sds->dma_copy = 1;
    return 0;
}

// Does nothing if init never succeeded, because every failure path leaves dev->sds null.
void sch_dev_state_cleanup(struct ndm_dev *dev)
{
    struct sch_dev_state *sds = dev->sds;
    if (!sds)
        return;
    sds_undo(sds, SDS_DONE_STATS);
    dev->sds = nullptr;
    kfree(sds);
}
