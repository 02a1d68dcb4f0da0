/* Word-line cache: page and context types, the contexts of a zone's DUs,
 * their release, the "wl_cache" register file and the diagnostic dumps. */
#include "ndm/wlc.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "diagnostic/vreg.h"
#include "ndm/early_io.h"
#include "kplat/dma.h"
#include "kplat/pci.h"
#include "kplat/seq.h"
#include "ndm/pci_map.h"
#include "port/src/module/port_api.h"
#include "ndm/sch_helper.h"
#include "ndm/sch_issue.h"

/* ---- tables and rules ---- */

int wlc_page_type(u32 p)
{
    // Pages 2 and 3 fit neither the four-page pattern below nor any slot, so they get -1 like
    // pages past the end. Callers must test for a negative result before using it as an index.
    if (p > WLC_LAST_PAGE || p == 2 || p == 3)
        return -1;
    // The first two page kinds repeat every 12 pages and the third every 8: page 16 gives (16 %
    // 12) / 4 = 1, page 9 gives 3 + 9 / 4 = 5, page 14 gives 6 because 14 % 8 is 6, and page 10
    // gives 7.
    switch (p % 4) {
    case 0:
        return (int)((p % 12) / 4);             /* EL0, EL1, EL2 */
    case 1:
        return 3 + (int)((p % 12) / 4);         /* OL0, OL1, OL2 */
    case 2:
        return p % 8 == 6 ? 6 : 7;              /* EU0, EU1 */
    default:
        return 8;                               /* OU */
    }
}

// Last page that must be written before page p counts as stable. The four pages of a group share
// one end: pages 4 to 7 all give 4 + 11 = 15.
u32 wlc_stab_end(u32 p)
{
    // Near the end of the EB the sum runs past it, so it is clamped: page 504 would give 515 and
    // gets WLC_LAST_PAGE.
    u32 e = 4 * (p / 4) + 11;
    return e < WLC_LAST_PAGE ? e : WLC_LAST_PAGE;
}

// As wlc_stab_end, but for a context whose type may still be null, as it is between
// init_cached_wb_ctx and the end of alloc_mdb_ctxs.
u32 wlc_ctx_stab_end(const struct wl_ctx *ctx, u32 p)
{
    // A scanner type counts from the page after p. That changes the result only for the last page
    // of a group: page 7 gives 19 instead of 15, while page 6 still gives 15.
    if (ctx->type && ctx->type->scanner)
        return wlc_stab_end(p + 1);
    return wlc_stab_end(p);
}

// Pages without a type give -1 from wlc_page_type and therefore 0 here.
int ndm_is_eu_page(struct ndm_zone *zone, u32 page)
{
    (void)zone;
    int t = wlc_page_type(page);
    return t == 6 || t == 7;
}

// Formats the message into a local buffer and cuts one trailing newline, so callers may pass a
// format with or without it. Text beyond the buffer is truncated by vsnprintf.
void wlc_freeze_notail(struct ndm_zone *zone, const char *fmt, ...)
{
    char detail[1024];             /* the base module's line size */
    va_list ap;

    va_start(ap, fmt);
    vsnprintf(detail, sizeof(detail), fmt, ap);
    va_end(ap);
    /* the freeze line ends the line itself */
    size_t n = strlen(detail);
    if (n && detail[n - 1] == '\n')
        detail[n - 1] = '\0';
    if (!zone)
        pxmdebug_freeze(nullptr, 0, "%s", detail);
    // The flag is raised before the freeze is reported, and the release order makes earlier writes
    // visible to a thread that reads it with acquire.
    __atomic_store_n(&zone->dev->frozen, 1, __ATOMIC_RELEASE);
    pxmdebug_freeze(zone->ctrl, 0, "%s", detail);
}

/* ---- context types ---- */

int ndm_alloc_wl_ctx_types(struct ndm_zone *zone, struct wl_ctx_type **out, int count)
{
    // The upper limit matters to the "wl_cache" file too: it gives each DU WLC_NUM_CTX_TYPES
    // positions, so more types than that would run into the positions of the next DU.
    if (count < 1 || count > WLC_NUM_CTX_TYPES) {
        WLC_ERR(zone, "WL context types failed with invalid cnt %d\n", count);
        return -EINVAL;
    }
    long sz = (long)(sizeof(struct wl_ctx_type) * (size_t)count);
    struct wl_ctx_type *types = (struct wl_ctx_type *)kzalloc((size_t)sz, GFP_KERNEL);
    if (!types) {
        WLC_ERR(zone, "WL context types memory allocation fail(alloc_sz=%ld)\n", sz);
        return -ENOMEM;
    }
    // The zone fields are set only after this loop, so a failure leaves the zone without a half
    // built table. Templates start zeroed, one WB of data each.
    for (int i = 0; i < count; i++) {
        types[i].id = (u32)i;
        types[i].template_size = zone->wr_data_sz;
        types[i].template_buf = kzalloc(zone->wr_data_sz, GFP_KERNEL);
        if (!types[i].template_buf) {
            WLC_ERR(zone, "WL context types memory allocation fail(alloc_sz=%ld)\n", (long)zone->wr_data_sz);
            // Entry i has no buffer, so the pre-decrement starts the release at i - 1: a failure
            // at i = 2 frees entries 1 and 0.
            while (--i >= 0)
                kfree(types[i].template_buf);
            kfree(types);
            return -ENOMEM;
        }
    }
    zone->wl_ctx_types = types;
    zone->nwl_ctx_types = (u32)count;
    if (out)
        *out = types;
    return 0;
}

// Free the contexts first. They point into this array, and their release takes its count from
// nwl_ctx_types, which becomes 0 here: free_mdb_ctxs would then clean up no context and still free
// the array.
void ndm_free_wl_ctx_types(struct ndm_zone *zone)
{
    struct wl_ctx_type *types = zone->wl_ctx_types;
    if (!types)
        return;
    for (u32 i = 0; i < zone->nwl_ctx_types; i++)
        kfree(types[i].template_buf);
    zone->wl_ctx_types = nullptr;
    zone->nwl_ctx_types = 0;
    kfree(types);
}

/* ---- contexts ---- */

static u32 wlc_dma_align(const struct ndm_dev *dev)
{
    // The larger of the two, used for the message when a stabilize buffer cannot be had.
    return dev->pcie_pkt_size > NDM_CARD_DMA_ALIGN ? dev->pcie_pkt_size : NDM_CARD_DMA_ALIGN;
}

/* One WB of the DU's planes, mapped and aligned as every card buffer is. */
static int alloc_stab_dma_buf(struct mdb_sch *md, struct wl_stab_dma_buf *b)
{
    struct ndm_zone *zone = md->zone;
    const u32 sz = (u32)(zone->wr_data_sz * md->plane_mult);

    // Cleared before the mapping is tried, so after a failure alloc_vaddr is null and
    // free_stab_dma_buf has nothing to do.
    memset(b, 0, sizeof(*b));
    if (ndm_alloc_pci_map(zone, sz, &b->desc))
        return -ENOMEM;
    b->added = b->desc.extra;
    b->shift = b->desc.align_off;
    b->vaddr = b->desc.cpuaddr;
    b->busaddr = b->desc.dmaaddr;
    // vaddr and busaddr are the aligned addresses; taking off the shift gives the start of the
    // allocation. With a shift of 0x200, an aligned 0x1200 belongs to an allocation at 0x1000.
    b->alloc_vaddr = (char *)b->vaddr - b->shift;
    b->alloc_busaddr = b->busaddr - b->shift;
    b->alloc_size = sz + b->added;
    return 0;
}

static void free_stab_dma_buf(struct mdb_sch *md, struct wl_stab_dma_buf *b)
{
    // alloc_vaddr marks a live buffer. The memset below clears it, so a second call returns here.
    if (!b->alloc_vaddr)
        return;
    ndm_free_pci_unmap(md->zone, b->desc.len, &b->desc);
    memset(b, 0, sizeof(*b));
}

// Forgets descriptor pointers without releasing them, so it is meant for a plane that holds none.
// A plane in use goes through free_cached_dma_desc first.
static void reset_plane_ctx(struct wl_plane_ctx *pc)
{
    pc->wb = WLC_NONE;
    pc->eb = WLC_NONE;
    pc->dma_desc = nullptr;
    pc->offset = WLC_OFF_NONE;
    pc->skip_mask = 0;
    pc->partial_mask = 0;
    pc->rq_flags = 0;
    for (u32 s = 0; s < WLC_NUM_PG_TYPES; s++) {
        pc->pgctx[s].dma_desc = nullptr;
        pc->pgctx[s].cwb = WLC_NONE;
        pc->pgctx[s].ceb = WLC_NONE;
    }
    pc->page_tobe_cached.store(0);
    pc->cache_counter = 0;
}

// Gets the three early I/Os and the DMA buffer of one context and puts its state at "nothing
// written". Any failure undoes what was obtained and gives -ENOMEM. The context must come in with
// a null stab_dma_buf.alloc_vaddr, because cleanup looks at the buffer even when an early I/O
// fails before it is set up.
int init_cached_wb_ctx(struct mdb_sch *md, struct wl_ctx *ctx)
{
    struct ndm_zone *zone = md->zone;
    struct early_iorp stab_rp = {NIO_OP_WRITE, WLC_STAB_RQS, 0, 0, 0};
    struct early_iorp wr_rp = {NIO_OP_WRITE, 1, 1, 0, 0};
    struct early_iorp rd_rp = {NIO_OP_READ, 1, 1, 0, 0};

    // Nulled first so that the cleanup at fail puts back only the I/Os that were really obtained.
    ctx->stab_rq_io = ctx->sync_wr_io = ctx->dummy_rd_io = nullptr;
    if (ndm_get_early_io(zone, &stab_rp, &ctx->stab_rq_io) || ndm_get_early_io(zone, &wr_rp, &ctx->sync_wr_io) ||
        ndm_get_early_io(zone, &rd_rp, &ctx->dummy_rd_io))
        goto fail;
    if (alloc_stab_dma_buf(md, &ctx->stab_dma_buf)) {
        WLC_ERR(zone, "WL stabilize DMA buf alloc fail(DU=%d sz=%u align=%u)\n", (int)md->du->du_no,
                (u32)(zone->wr_data_sz * md->plane_mult), wlc_dma_align(zone->dev));
        goto fail;
    }

    {
        struct zio *z = nio_to_zio(ctx->stab_rq_io);
        // What stays the same for every stabilize write, the DU address and the owner pointers, is
        // filled in once here for each request.
        for (u32 i = 0; i < WLC_STAB_RQS; i++) {
            struct msc_req *rq = zio_msc_req(z, i);
            rq->op = MSC_OP_NONDW_WR;
            rq->du = md->du;
            rq->mscb = md->du->mscb;
            rq->zone = zone;
            rq->zio = z;
            rq->iou = &ctx->stab_rq_io->iou[i];
            rq->pa.mscb = md->du->mscb->idx;
            rq->pa.du_in_mscb = md->du->idx_in_mscb;
            rq->pa.du = md->du->du_no;
            rq->uflags = 0;
            rq->rflags = 0;
            msc_req_init_si_fields(rq, 0);
            // Set after msc_req_init_si_fields and with an OR, so flags that call may have set are
            // kept.
            rq->rflags |= RQF_DIRECT_DMA;
        }
    }

    // Both planes are reset even when the DU uses one, since ndm_freeall_wlc_cache walks both
    // without looking at plane_mult.
    for (u32 p = 0; p < 2; p++)
        reset_plane_ctx(&ctx->planes[p]);
    for (u32 i = 0; i < WLC_SEG_EB_INFOS; i++) {
        ctx->seg_eb_info[i].eb = WLC_NONE;
        ctx->seg_eb_info[i].wb = WLC_NONE;
        ctx->seg_eb_info[i].offset = WLC_OFF_NONE;
        ctx->seg_eb_info[i].skip_mask = 0;
        ctx->seg_eb_info[i].partial_mask = 0;
    }
    // Placeholders: alloc_mdb_ctxs sets the real id and type once this function has succeeded.
    ctx->cache_id = 0xFF;
    ctx->type = nullptr;
    ctx->caching_in_progress.store(0);
    ctx->last_stab_planemask = 0;
    ctx->eb_switch_stab_inprogress = 0;
    ctx->num_wlfixup_writes = 0;
    ctx->stab_chk_er_race = 0;
    ctx->eb_stabs = 0;
    return 0;

fail:
    cleanup_cached_wb_ctx(md, ctx);
    return -ENOMEM;
}

// Works on a partly set up context, because each resource is tested before its release, and can be
// repeated, because the pointers are nulled. Descriptors cached in the planes are not released
// here; ndm_freeall_wlc_cache does that while the contexts still exist.
void cleanup_cached_wb_ctx(struct mdb_sch *md, struct wl_ctx *ctx)
{
    free_stab_dma_buf(md, &ctx->stab_dma_buf);
    if (ctx->dummy_rd_io)
        ndm_put_early_io(ctx->dummy_rd_io);
    if (ctx->sync_wr_io)
        ndm_put_early_io(ctx->sync_wr_io);
    if (ctx->stab_rq_io)
        ndm_put_early_io(ctx->stab_rq_io);
    ctx->stab_rq_io = ctx->sync_wr_io = ctx->dummy_rd_io = nullptr;
}

/* Cleans up the first n contexts of the DU and frees its array. */
static void free_mdb_ctxs(struct mdb_sch *md, u32 n)
{
    const u32 all = md->zone->nwl_ctx_types;
    for (u32 t = 0; t < n; t++)
        cleanup_cached_wb_ctx(md, &md->wl_ctx[t]);
    // The destructor runs on all contexts, not just the first n, because alloc_mdb_ctxs constructs
    // the whole array before it initializes any. nwl_ctx_types must therefore not change between
    // allocation and release.
    for (u32 t = 0; t < all; t++)
        md->wl_ctx[t].~wl_ctx();
    kfree(md->wl_ctx);
    md->wl_ctx = nullptr;
}

// Frees the DU's contexts if it has them, and clears the last-write tables in either case.
void free_wl_ctx_for_one_mdb(struct mdb_sch *md)
{
    struct ndm_zone *zone = md->zone;
    if (md->wl_ctx)
        free_mdb_ctxs(md, zone->nwl_ctx_types);

    /* no page recorded on any EB of the DU's columns */
    struct mscb_sch *ic = md->mscb;
    if (!ic)
        return;
    const u32 nebs = zone->dev->params->eb_per_subchannel;
    for (u32 c = 0; c < ic->ncols && c < NDM_MAX_COLUMNS; c++) {
        s32 *t = ic->cols[c].eb_last_wr;
        // A column may have no table; the others are still reset.
        if (!t)
            continue;
        for (u32 e = 0; e < nebs; e++)
            t[e] = -1;
    }
}

// Builds one context per registered type for the DU, with the index in the array equal to the
// type's id. On failure the DU is left with a null wl_ctx.
static int alloc_mdb_ctxs(struct ndm_zone *zone, struct mdb_sch *md)
{
    const u32 n = zone->nwl_ctx_types;
    md->wl_ctx = (struct wl_ctx *)kcalloc(n, sizeof(struct wl_ctx), GFP_KERNEL);
    if (md->wl_ctx)
        for (u32 t = 0; t < n; t++)
            new (&md->wl_ctx[t]) wl_ctx();
    if (!md->wl_ctx) {
        WLC_ERR(zone, "WLC per MDB ctx mem alloc fail(DU=%d)\n", (int)md->du->du_no);
        return -ENOMEM;
    }
    for (u32 t = 0; t < n; t++) {
        int rc = init_cached_wb_ctx(md, &md->wl_ctx[t]);
        if (rc) {
            // Context t has already cleaned up after itself, so only the t before it are cleaned:
            // a failure at t = 2 covers 0 and 1.
            free_mdb_ctxs(md, t);
            return rc;
        }
        // Has to follow the init call, which resets both fields.
        md->wl_ctx[t].cache_id = (u8)t;
        md->wl_ctx[t].type = &zone->wl_ctx_types[t];
    }
    return 0;
}

static int wlc_register(struct ndm_zone *zone)
{
    struct vreg *r = (struct vreg *)kzalloc(sizeof(*r), GFP_KERNEL);
    if (!r)
        return -ENOMEM;
    int rc = init_reg_single2(0, r, "wl_cache", 0, VREG_MULTIPART | VREG_OWNER | VREG_WRITABLE | VREG_READABLE,
                              zone->ctrl, zone);
    if (rc) {
        kfree(r);
        return rc;
    }
    r->seq_show = ndm_wlcache_dump;
    r->write = ndm_wlcache_write;
    // One item per DU and possible type, matching how ndm_wlcache_dump splits the position. Types
    // that are not registered keep their positions and print nothing.
    r->item_count = (s64)zone->num_dus * WLC_NUM_CTX_TYPES;
    zone->wl_cache_reg = r;
    return 0;
}

static void wlc_unregister(struct ndm_zone *zone)
{
    struct vreg *r = zone->wl_cache_reg;
    if (!r)
        return;
    zone->wl_cache_reg = nullptr;
    // The register is taken down before its memory is freed; the zone no longer points to it by
    // then.
    cleanup_some_registers2(r, 1);
    kfree(r);
}

// Needs the types registered and every DU's sch in place. The read buffer, the contexts and the
// register are set up in that order, and wl_ctx_alloced is raised last, so a reader of the
// register before that prints nothing.
int ndm_alloc_wl_ctx(struct ndm_zone *zone)
{
    /* the contexts are per registered type */
    if (!zone->wl_ctx_types || !zone->nwl_ctx_types)
        return -EINVAL;
    int rc = ndm_alloc_pci_map(zone, zone->rd_blk_sz, &zone->wl_rd_buf);
    if (rc) {
        WLC_ERR(zone, "WL context read buf alloc fail\n");
        memset(&zone->wl_rd_buf, 0, sizeof(zone->wl_rd_buf));
        return rc;
    }

    u32 d = 0;
    for (; d < zone->num_dus; d++) {
        rc = alloc_mdb_ctxs(zone, zone->dus[d].sch);
        if (rc)
            break;
    }
    if (!rc && zone->wl_cache)
        rc = wlc_register(zone);
    if (rc) {
        // d is the DU that failed, which has freed its own contexts, so release starts at d - 1.
        // When the register was what failed, d equals num_dus and every DU is released.
        while (d-- > 0)
            free_mdb_ctxs(zone->dus[d].sch, zone->nwl_ctx_types);
        ndm_free_pci_unmap(zone, zone->rd_blk_sz, &zone->wl_rd_buf);
        memset(&zone->wl_rd_buf, 0, sizeof(zone->wl_rd_buf));
        // Callers get a negative code even if a helper failed with a positive one.
        return rc < 0 ? rc : -ENOMEM;
    }
    zone->wl_ctx_alloced = 1;
    return 0;
}

// The register goes first because its dump walks the contexts freed below. The types must still be
// there, as their count drives the release.
void ndm_free_wl_ctx(struct ndm_zone *zone)
{
    wlc_unregister(zone);
    // A pool that still exists at this point is treated as fatal.
    for (u32 i = 0; i < NDM_DPP_POOLS; i++)
        if (zone->dpp_pools[i])
            wlc_freeze_notail(zone, "WL ctx freeing when DPP buf pool %d not freed\n", (int)i);
    for (u32 d = 0; d < zone->num_dus; d++)
        free_wl_ctx_for_one_mdb(zone->dus[d].sch);
    // Tells a zone that has a read buffer from one that never got it or was already freed.
    if (zone->wl_rd_buf.cpuaddr) {
        ndm_free_pci_unmap(zone, zone->rd_blk_sz, &zone->wl_rd_buf);
        memset(&zone->wl_rd_buf, 0, sizeof(zone->wl_rd_buf));
    }
    zone->wl_ctx_alloced = 0;
}

// Buffers for one cached page per page type on each plane of each DU, not multiplied by the
// context types. DU 0 stands for the plane count of all: 16 DUs of two planes need 32 *
// WLC_NUM_PG_TYPES.
u32 ndm_get_num_bufs_for_wlc(struct ndm_zone *zone)
{
    u32 planes = zone->num_dus && zone->dus[0].sch ? zone->dus[0].sch->plane_mult : 1;
    return zone->num_dus * WLC_NUM_PG_TYPES * planes;
}

// Releases the cached descriptors but keeps the contexts, so it has to run before ndm_free_wl_ctx.
void ndm_freeall_wlc_cache(struct ndm_zone *zone)
{
    for (u32 d = 0; d < zone->num_dus; d++) {
        struct mdb_sch *md = zone->dus[d].sch;
        if (!md || !md->wl_ctx)
            continue;
        for (u32 t = 0; t < zone->nwl_ctx_types; t++)
            for (u32 p = 0; p < 2; p++)
                for (u32 s = 0; s < WLC_NUM_PG_TYPES; s++)
                    free_cached_dma_desc(zone, &md->wl_ctx[t].planes[p], s);
    }
}

/* ---- dumps ---- */

void dump_wlc_state_for_pgtype(struct mdb_sch *md, u32 type, u32 plane, u32 pgtype)
{
    // The indexes are not checked here: type must be below nwl_ctx_types, plane below 2 and pgtype
    // below WLC_NUM_PG_TYPES.
    const struct wl_plane_ctx *pc = &md->wl_ctx[type].planes[plane];
    const struct wl_pgctx *s = &pc->pgctx[pgtype];
    WLC_INFO(md->zone, "ID: %d p %d WB %d EB %d CWB %d CEB %d Off %llu DU %d %s\n", (int)type, (int)plane,
             (int)pc->wb, (int)pc->eb, (int)s->cwb, (int)s->ceb, (unsigned long long)pc->offset,
             (int)md->du->du_no, pg_type_name[pgtype]);
}

void dump_wlc_state(struct ndm_zone *zone, struct mdb_sch *md)
{
    if (!md->wl_ctx)
        return;
    // The limit of 2 is the size of the planes array, whatever plane_mult says.
    for (u32 t = 0; t < zone->nwl_ctx_types; t++)
        for (u32 p = 0; p < md->plane_mult && p < 2; p++)
            for (u32 s = 0; s < WLC_NUM_PG_TYPES; s++)
                dump_wlc_state_for_pgtype(md, t, p, s);
}

/* ---- "wl_cache" ---- */

#define WLC_LABEL_LEN 80

// Prints the one context that *pos selects. Positions outside the DUs or the registered types, and
// DUs without contexts, give 0 and no output.
int ndm_wlcache_dump(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct ndm_zone *zone = (struct ndm_zone *)r->priv;
    char l[WLC_LABEL_LEN];

    if (!zone->wl_ctx_alloced || *pos < 0)
        return 0;
    // Inverse of du * WLC_NUM_CTX_TYPES + type: position 2 * WLC_NUM_CTX_TYPES + 1 is type 1 of DU
    // 2.
    const u32 du = (u32)(*pos / WLC_NUM_CTX_TYPES);
    const u32 t = (u32)(*pos % WLC_NUM_CTX_TYPES);
    if (du >= zone->num_dus || t >= zone->nwl_ctx_types)
        return 0;
    struct mdb_sch *md = zone->dus[du].sch;
    if (!md || !md->wl_ctx)
        return 0;
    const struct wl_ctx *ctx = &md->wl_ctx[t];
    const struct wl_ctx_type *ty = ctx->type;
    const char *name = cache_type_str[t];
    const int dn = (int)du;

    // Each label is built first and then padded to 80 characters, which lines up the values; a
    // longer label would be cut by snprintf.
    snprintf(l, sizeof(l), "\n==== ====\n\tdu%02d %s flags(scanner, cache_rt, erase, dp)", dn, name);
    seq_printf(s, "%-80s : %d, %d, %d, %d\n", l, ty ? (int)ty->scanner : 0, ty ? (int)ty->cache_rt : 0,
               ty ? (int)ty->erase : 0, ty ? (int)ty->dp : 0);
    snprintf(l, sizeof(l), "\tdu%02d %s num wlfixup writes", dn, name);
    seq_printf(s, "%-80s : %016llu\n", l, (unsigned long long)ctx->num_wlfixup_writes);
    snprintf(l, sizeof(l), "\tdu%02d %s stab chk er race", dn, name);
    seq_printf(s, "%-80s : %016llu\n", l, (unsigned long long)ctx->stab_chk_er_race);
    snprintf(l, sizeof(l), "\tdu%02d %s eb_switch_stab_inprogress", dn, name);
    seq_printf(s, "%-80s : %u\n", l, ctx->eb_switch_stab_inprogress);
    snprintf(l, sizeof(l), "\tdu%02d %s last_stab planemask", dn, name);
    seq_printf(s, "%-80s : 0x%x\n", l, ctx->last_stab_planemask);
    snprintf(l, sizeof(l), "\tdu%02d %s eb stabs", dn, name);
    seq_printf(s, "%-80s : 0x%016llu\n", l, (unsigned long long)ctx->eb_stabs);

    for (u32 p = 0; p < md->plane_mult && p < 2; p++) {
        const struct wl_plane_ctx *pc = &ctx->planes[p];
        const int pn = (int)p;
        snprintf(l, sizeof(l), "\tdu%02d %s cache id", dn, name);
        seq_printf(s, "%-80s : %u\n", l, (u32)ctx->cache_id);
        snprintf(l, sizeof(l), "\tdu%02dp%d %s cache latest active wb scanned(eb, wb_in_eb)", dn, pn, name);
        seq_printf(s, "%-80s : %02d, %02d\n", l, (int)pc->eb, (int)pc->wb);
        snprintf(l, sizeof(l), "\tdu%02dp%d %s cache counter", dn, pn, name);
        seq_printf(s, "%-80s : %016llu\n\n", l, (unsigned long long)pc->cache_counter);
        snprintf(l, sizeof(l), "\tdu%02dp%d %s page tobe cached", dn, pn, name);
        // An atomic, as it can change during the dump. The function takes no lock itself, so the
        // printed values need not belong to one moment.
        seq_printf(s, "%-80s : %02d\n", l, (int)pc->page_tobe_cached.load());
        for (u32 g = 0; g < WLC_NUM_PG_TYPES; g++) {
            snprintf(l, sizeof(l), "\tdu%02dp%d PG index %d %s cached wb num(eb, wb_in_eb)", dn, pn, (int)g, name);
            seq_printf(s, "%-80s : %02d, %02d\n", l, (int)pc->pgctx[g].ceb, (int)pc->pgctx[g].cwb);
        }
    }
    return 0;
}

// Ignores its arguments and returns 1, so writing to the register changes nothing.
int ndm_wlcache_write(struct vreg *r, u64 val, const char *buf, size_t len)
{
    (void)r;
    (void)val;
    (void)buf;
    (void)len;
    return 1;
}
