/* The word-line cache of flash type 5: a written page is stable only once
 * certain later pages of its erase block are written. Per DU, context type
 * and plane the cache records the last page written, keeps the DMA buffer of
 * every unstable page of the caching types so that reads are served from
 * memory, writes template pages to make an EB stable before a context leaves
 * it, before it is erased and at shutdown, probes EBs with dummy reads and
 * completes half-programmed word lines after a restart.
 *
 * Contexts live in mdb_sch.wl_ctx (one array per DU, indexed by type); the
 * type descriptors and the dummy-read buffer in the zone. A zone without
 * contexts (wl_ctx_alloced 0) passes every issue-path entry at once. */
#pragma once

#include <atomic>

#include "diagnostic/pxmdebug.h"
#include "kplat/kernel.h"
#include "kplat/module.h"
#include "ndm/ndm_api.h"
#include "ndm/sch_dev_state.h"
#include "ndm/sch_tables.h"

struct seq_file;
struct vreg;

#define WLC_NUM_CTX_TYPES 13
#define WLC_NUM_PG_TYPES 9
#define WLC_PAGES_PER_EB 512
#define WLC_LAST_PAGE 511
#define WLC_STAB_RQS 26             /* 13 pages per plane */
#define WLC_SEG_EB_INFOS 4
#define WLC_NONE 0xFFFFFFFFu        /* wb, eb, cwb, ceb: none */
#define WLC_OFF_NONE (~0ull)
#define WLC_FFP_NONE 0xFFFF         /* first filler page table (mscb_sch.eb_last_blk): none */

/* The cache's log lines: the zone's log (and its "dbuf" ring) and the
 * zone's "dbuf_wl_cache" ring when it has one. */
#define WLC_LOG(zone, sev, letter, fmt, ...)                                                            \
    do {                                                                                                \
        struct ndm_zone *__wz = (zone);                                                                 \
        PXM_LOG(__wz->ctrl, sev, letter, 0, "", fmt __VA_OPT__(, ) __VA_ARGS__);                        \
        if (__wz->dbuf_wl_cache > 0)                                                                    \
            pxmdebug_dbuf_printf(__wz->ctrl, __wz->dbuf_wl_cache, fmt __VA_OPT__(, ) __VA_ARGS__);      \
    } while (0)
#define WLC_ERR(zone, fmt, ...) WLC_LOG(zone, 3, 'E', fmt __VA_OPT__(, ) __VA_ARGS__)
#define WLC_INFO(zone, fmt, ...) WLC_LOG(zone, 6, 'I', fmt __VA_OPT__(, ) __VA_ARGS__)

/* Context types the FTL registers, in this order. */
enum {
    WLC_CTX_USER_DATA = 0,
    WLC_CTX_USB_DATA = 1,
    WLC_CTX_GC_FTL = 2,
    WLC_CTX_MTLOG = 3,
    WLC_CTX_RMAPL0 = 4,
    WLC_CTX_RMAPL1 = 5,
    WLC_CTX_SEGH = 6,
    WLC_CTX_SB = 7,
    WLC_CTX_MTLOG_USB = 8,
    WLC_CTX_NS = 9,
    WLC_CTX_DATA_ERASE = 10,
    WLC_CTX_SEGH_ERASE = 11,
    WLC_CTX_SB_ERASE = 12,
};

/* Request flags of the Part's rq_flags word, kept in msc_req.uflags and in
 * wl_plane_ctx.rq_flags. */
#define WLC_RQF_PARTIAL_WB 0x1      /* the write ended inside its WB, at a column */
#define WLC_RQF_SKIP IOU_FLAG_SKIP_SLICE        /* 0x100: a skip mask was given */
#define WLC_RQF_DP IOU_FLAG_DOUBLE_PLANE        /* 0x2000: both planes */

/* msc_req.rflags bits of the cache (comp_int.h names the completion side's). */
#define MSC_REQ_SI_FLAG_WLC_CHECK RQF_WL_STAB           /* 0x200000: stabilisation check wanted */
#define MSC_REQ_SI_FLAG_ER_STAB_CHECK RQF_STAB_FIRST    /* 0x1000000: erase checked first */
/* MSC_REQ_SI_FLAG_WLC_STAB (0x80000000) and MSC_REQ_SI_FLAG_WLC_STAB_LAST
 * (0x800000) are comp_int.h's; MSC_REQ_SI_FLAG_DIRECT is RQF_DIRECT_DMA. */

struct wl_ctx_type {
    u32 id;
    void *template_buf;             /* one WB of one plane; zeroed, filled by the FTL */
    u64 template_size;
    u32 scanner;
    u32 cache_rt;
    u32 erase;
    u32 dp;
};

/* One cached page. */
struct wl_pgctx {
    struct dmadesc *dma_desc;       /* a DPP buffer's (struct dppbuf_desc.d); null: empty */
    u32 cwb;
    u32 ceb;
};

struct wl_plane_ctx {
    u32 wb;                         /* last written page of the open EB; WLC_NONE */
    u32 eb;
    struct dmadesc *dma_desc;
    u64 offset;                     /* zone offset of that page; WLC_OFF_NONE */
    u8 skip_mask;
    u8 partial_mask;
    u32 rq_flags;                   /* WLC_RQF_* of the last write */
    struct wl_pgctx pgctx[WLC_NUM_PG_TYPES];
    std::atomic<u32> page_tobe_cached;
    u64 cache_counter;
};

struct wl_seg_eb_info {
    u32 eb;                         /* WLC_NONE: free */
    u32 wb;
    u64 offset;
    u8 skip_mask;
    u8 partial_mask;
};

/* DMA-mapped buffer of one WB of both planes; vaddr/busaddr are aligned. */
struct wl_stab_dma_buf {
    void *vaddr;
    dma_addr_t busaddr;
    u32 added;                      /* bytes added to the size for alignment */
    u32 shift;                      /* vaddr/busaddr past the allocation's start */
    void *alloc_vaddr;              /* what was allocated and mapped */
    dma_addr_t alloc_busaddr;
    u32 alloc_size;
    struct dmadesc desc;            /* the aligned buffer as a request's DMA buffer */
};

struct wl_ctx {
    u8 cache_id;                    /* 0xFF until set */
    struct wl_ctx_type *type;
    std::atomic<u64> caching_in_progress;
    u32 last_stab_planemask;
    struct wl_plane_ctx planes[2];
    u32 eb_switch_stab_inprogress;
    struct nio *stab_rq_io;         /* write, 26 IOUnits, no iodescs */
    struct wl_stab_dma_buf stab_dma_buf;
    struct nio *sync_wr_io;         /* write, 1 IOUnit, 1 iodesc */
    struct nio *dummy_rd_io;        /* read, 1 IOUnit, 1 iodesc */
    u64 num_wlfixup_writes;
    u64 stab_chk_er_race;
    u64 eb_stabs;
    struct wl_seg_eb_info seg_eb_info[WLC_SEG_EB_INFOS];
};

/* One page of a stabilisation batch; entry i rides msc_req i of stab_rq_io. */
struct wlc_stab_entry {
    u32 eb;
    s32 page;
    u8 pmask;
    u8 issued;
};

/* ---- tables and rules (wlc_ctx.cpp) ---- */

/* The names are sch_tables.h's pg_type_name and cache_type_str. */

/* The slot caching page p, or -1 for pages 2 and 3 (and p > 511). */
int wlc_page_type(u32 p);
/* min(4 * (p / 4) + 11, 511). */
u32 wlc_stab_end(u32 p);
/* The stabilisation end of last page p for a context: end(p + 1) for a
 * scanner. */
u32 wlc_ctx_stab_end(const struct wl_ctx *ctx, u32 p);
int ndm_is_eu_page(struct ndm_zone *zone, u32 page);

/* Freezes: sch_freeze_card adds the zone tail, wlc_freeze_notail ends the
 * line with the detail. */
[[noreturn]] void wlc_freeze_notail(struct ndm_zone *zone, const char *fmt, ...) __printf(2, 3);

/* Planes of a DU's contexts. */
static inline u32 wlc_du_planes(const struct mdb_sch *md) { return md->plane_mult > 1 ? 2 : 1; }
/* The plane a single-plane write of a context lands on: with `dp` on a
 * two-plane DU the plane bit of its zone offset (the EB-size bit), else 0. */
static inline u32 wlc_offset_plane(const struct ndm_zone *zone, const struct mdb_sch *md,
                                   const struct wl_ctx_type *t, u64 off)
{
    return t && t->dp && md->plane_mult > 1 && (off & zone->er_blk_sz) ? 1 : 0;
}

/* The context of a DU and type (no checks). */
static inline struct wl_ctx *wlc_ctx_of(struct mdb_sch *md, u32 type) { return &md->wl_ctx[type]; }

ZTC_EXPORT int ndm_alloc_wl_ctx_types(struct ndm_zone *zone, struct wl_ctx_type **out, int count);
ZTC_EXPORT void ndm_free_wl_ctx_types(struct ndm_zone *zone);
ZTC_EXPORT int ndm_alloc_wl_ctx(struct ndm_zone *zone);
ZTC_EXPORT void ndm_free_wl_ctx(struct ndm_zone *zone);
ZTC_EXPORT u32 ndm_get_num_bufs_for_wlc(struct ndm_zone *zone);
ZTC_EXPORT void ndm_freeall_wlc_cache(struct ndm_zone *zone);
int init_cached_wb_ctx(struct mdb_sch *md, struct wl_ctx *ctx);
void cleanup_cached_wb_ctx(struct mdb_sch *md, struct wl_ctx *ctx);
void free_wl_ctx_for_one_mdb(struct mdb_sch *md);
void dump_wlc_state(struct ndm_zone *zone, struct mdb_sch *md);
void dump_wlc_state_for_pgtype(struct mdb_sch *md, u32 type, u32 plane, u32 pgtype);
/* "wl_cache" handlers. */
int ndm_wlcache_dump(struct seq_file *s, struct vreg *r, s64 *pos);
int ndm_wlcache_write(struct vreg *r, u64 val, const char *buf, size_t len);

/* ---- caching on write issue (wlc_cache.cpp) ---- */

/* The request takes part: contexts exist, its IOUnit is not the cache's
 * own, its nio does not refuse caching. */
bool wlc_rq_takes_part(const struct msc_req *rq);
/* Plane of a single-plane request: 0, or with `dp` the offset's plane bit. */
u32 wlc_rq_plane(const struct msc_req *rq, const struct wl_ctx *ctx);
int wlc_chk_if_ctx_busy(struct msc_req *rq);
void save_wlc_state_for_cur_wb(struct msc_req *rq);
void save_per_plane_wlc_state_cur_wb(struct msc_req *rq, struct wl_ctx *ctx, u32 plane, u32 page, u32 eb,
                                     struct dmadesc *desc);
void update_wl_cache_state_on_flash_wr_issue(struct msc_req *rq);
int update_wl_cached_wb_for_plane(struct msc_req *rq, struct wl_ctx *ctx, u32 plane);
void release_cached_page(struct msc_req *rq, struct wl_plane_ctx *pc, u32 page);
void free_cached_dma_desc(struct ndm_zone *zone, struct wl_plane_ctx *pc, u32 slot);
/* Releases every slot of the plane whose ceb is eb. */
void wlc_release_eb_slots(struct ndm_zone *zone, struct wl_plane_ctx *pc, u32 eb);
/* The end of a stabilisation batch for its planes (last_stab_planemask):
 * their slots of the EB left behind released, the planes emptied. */
void wlc_leave_batch_planes(struct ndm_zone *zone, struct wl_ctx *ctx);
void reset_wlctx_on_erase(u32 eb, u64 offset, struct mdb_sch *md, struct ndm_zone *zone);
/* A DW-Commit failed without issue whose DW-Start's save is pending: the
 * context is free again, nothing is cached and the planes' records go back
 * to the last page the order table knows written. */
void wlc_dwcommit_end_noissue(struct msc_req *rq);
/* A program the card did not take at home (failed, or terminated to an
 * alternate) takes its page back from the order table at completion, while
 * the plane's record, saved at issue, still names it: before the record
 * decides what to stabilise, it goes back to the last page the table knows
 * written, and slots of later pages of its EB are let go. MSCB issue
 * context (or a quiet zone). */
void wlc_plane_follow_order(struct ndm_zone *zone, const struct mscb_sch *ic, struct wl_plane_ctx *pc);
/* Read path: looks the read's page up in the caching contexts of its DU;
 * a hit sets wlc_mask (every column), sp_mask on plane 1 and wlc_ctx. */
void wlc_lookup_cached_rd(struct msc_req *rq);
/* The cached descriptor of a hit for the read's page (plane 1 with
 * second_plane), or null. */
struct dmadesc *wlc_cached_desc(struct msc_req *rq, int second_plane);

/* ---- stabilisation (wlc_stab.cpp) ---- */

int stabilize_mdb(struct msc_req *rq, struct mdb_sch *md, struct msc_req_queue *q);
u32 is_stab_wr_needed(struct wl_ctx *ctx, struct msc_req *rq);
int is_stab_wr_needed_on_plane(struct wl_ctx *ctx, struct msc_req *rq, u32 plane);
void get_stab_start_end_wb(struct ndm_zone *zone, struct wl_ctx *ctx, struct wl_plane_ctx *pc, u32 *first,
                           u32 *last, u64 *offset, int limit);
int prep_and_enqueue_wlc_stabilization_rqs(struct msc_req *rq, struct wl_ctx *ctx, u32 pmask,
                                           struct msc_req_queue *q, u32 type, u32 *nents, int erase);
void prep_wlc_stabilization_rq(struct ndm_zone *zone, struct wl_ctx *ctx, struct msc_req *r,
                               struct wlc_stab_entry *list, u32 idx, int last);
void dump_wlc_stabilization_rq(struct msc_req *r, u32 idx);
void set_erase_ctx(struct ndm_zone *zone, struct mdb_sch *md, u32 plane, u64 offset, u32 wb, u32 eb, u32 du_no,
                   struct wl_plane_ctx *src, u32 type, u8 partial_mask, u8 skip_mask);
void chk_do_updates_for_last_eb_switch_stab_rq_comp(struct msc_req *rq);
/* A stabilisation write failed without issue ends here (no completion
 * hand-off); the batch's last one gives its EB up unstable and ends the
 * batch. Called by the exits, under the write group's drain token. */
void wlc_stab_rq_end_noissue(struct msc_req *rq);
ZTC_EXPORT int ndm_is_eb_stable(struct ndm_zone *zone, struct nio *erase_io, int check);
int submit_wlc_dummy_read(struct ndm_zone *zone, u64 offset, u8 skip_mask, u32 *status, u32 page, u32 type,
                          u8 *written_mask, u32 *erased_mask, int use_ctx_io);
/* Consumer-side insert at the head of a DU's write queue (the issue path
 * holds the queue). */
void msc_req_queue_push_head(struct ndm_zone *zone, struct msc_req_queue *q, struct msc_req *rq);

/* ---- shutdown and restart (wlc_fixup.cpp) ---- */

int submit_wlc_dummy_write(struct ndm_zone *zone, struct wl_ctx_type *t, u64 offset, u8 skip_mask, int skip_given,
                           int out_of_order, u32 type);
ZTC_EXPORT void ndm_stabilize_wl_ctx(struct ndm_zone *zone);
int do_wlc_fixup(struct nio *io);
/* Installs do_wlc_fixup as submission's fix-up entry. */
void wlc_install(void);
