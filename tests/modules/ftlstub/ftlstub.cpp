/* The FTL stand-in: it registers the scheduler's FTL callbacks, logs every
 * call, answers with results a test sets, and sends the FTL's zone
 * notifications on request through its register file "ctl" (control
 * "ftlstub"). "ctl" also runs raw reads, writes, delayed writes and erases of
 * zone offsets as an FTL submits them, and the alternate-location calls;
 * reading "ctl" returns the last command's result line (and a read-back's
 * data, or a location's pages). Every write whose end_io reported 0 logs an
 * "ftlstub ack" line: the kernel log outlives a power cut, so it is the
 * record of what the flash must still hold after a restart. */
#include "ftlstub.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <new>

#include "diagnostic/pxmdebug.h"
#include "diagnostic/vreg.h"
#include "kplat/lock.h"
#include "kplat/mem.h"
#include "kplat/sched.h"
#include "port/src/module/port_api.h"
#include "ndm/early_io.h"
#include "ndm/iocheck.h"
#include "ndm/lbn2pbn.h"
#include "ndm/ndm_alt.h"
#include "ndm/ndm_api.h"
#include "ndm/ndm_lifecycle.h"
#include "ndm/ndm_registry.h"
#include "ndm/pci_map.h"
#include "ndm/sch_dev_state.h"
#include "ndm/submit.h"
#include "ndm/wlc.h"
#include "ndm/zone_svc.h"
#include "ftl/src/rl/rate_limit.h"

#define FTLSTUB_FEATURE_ID 30

static struct pxmdebug_ctrl *ftlstub_ctrl;
static struct vreg ftlstub_ctl_reg;

/* What the callbacks answer; set through "ret". */
static std::atomic<int> ret_status, ret_cleanup, ret_offline, ret_mark;

/* Zones announced to the stand-in and not yet cleaned up, by gateway id and
 * position. */
static DEFINE_MUTEX(ftlstub_zone_mutex);
/* One command at a time; the zone's FTL words change under it too. */
static DEFINE_MUTEX(ftlstub_io_mutex);
static struct ndm_zone *ftlstub_zones[NDM_MAX_DEVS][NDM_MAX_ZONES];

static int ftlstub_zone_pos(struct ndm_zone *zone)
{
    struct ndm_dev *dev = zone->dev;
    for (u32 i = 0; dev && i < NDM_MAX_ZONES; i++)
        if (dev->zones[i] == zone)
            return (int)i;
    return -1;
}

/* Word-line start-up and shutdown of a zone (below). */
static int ftlstub_wl_start(struct ndm_zone *zone, u32 gwid, u32 pos);
static void ftlstub_wl_stop(struct ndm_zone *zone, u32 gwid, u32 pos);

static int ftlstub_init(struct ndm_zone *zone, u32 gwid, u32 phys_idx, void *data, u32 cfg_changed)
{
    (void)data;
    PXM_IMP(ftlstub_ctrl, "ftlstub init gw %u pidx %u changed %u", gwid, phys_idx, cfg_changed);
    int pos = ftlstub_zone_pos(zone);
    if (gwid < NDM_MAX_DEVS && pos >= 0) {
        int rc = ftlstub_wl_start(zone, gwid, (u32)pos);
        if (rc)
            return rc;
        mutex_lock(&ftlstub_io_mutex);
        rc = ftlstub_ftl_zone_up(zone, gwid, (u32)pos);
        mutex_unlock(&ftlstub_io_mutex);
        if (rc) {
            ftlstub_wl_stop(zone, gwid, (u32)pos);
            return rc;
        }
        mutex_lock(&ftlstub_zone_mutex);
        ftlstub_zones[gwid][pos] = zone;
        mutex_unlock(&ftlstub_zone_mutex);
    }
    return 0;
}

static int ftlstub_init_comp(u32 gwid, u32 pos, struct ndm_dev *dev)
{
    (void)dev;
    PXM_IMP(ftlstub_ctrl, "ftlstub init_comp gw %u pos %u", gwid, pos);
    return 0;
}

static int ftlstub_cleanup(struct ndm_zone *zone, u32 gwid, u32 pos)
{
    (void)zone;
    PXM_IMP(ftlstub_ctrl, "ftlstub cleanup gw %u pos %u", gwid, pos);
    int rc = ret_cleanup.load();
    /* The scheduler goes on with the shutdown on these two; it runs this
     * before it stops anything, so the zone still does I/O. */
    if ((rc == 0 || rc == -ENODEV) && gwid < NDM_MAX_DEVS && pos < NDM_MAX_ZONES) {
        mutex_lock(&ftlstub_io_mutex);
        ftlstub_ftl_zone_down(zone, gwid, pos);
        mutex_unlock(&ftlstub_io_mutex);
        ftlstub_wl_stop(zone, gwid, pos);
        mutex_lock(&ftlstub_zone_mutex);
        ftlstub_zones[gwid][pos] = nullptr;
        mutex_unlock(&ftlstub_zone_mutex);
    }
    return rc;
}

static int ftlstub_status(u32 gwid, u32 pos)
{
    PXM_IMP(ftlstub_ctrl, "ftlstub status gw %u pos %u", gwid, pos);
    return ret_status.load();
}

static int ftlstub_offline(u32 gwid, u32 pos)
{
    PXM_IMP(ftlstub_ctrl, "ftlstub offline gw %u pos %u", gwid, pos);
    return ret_offline.load();
}


/* The scheduler's bad-lane report for the zone's mounted instance (-19
 * with none; "ret mark" answers instead). It comes from the scheduler's
 * timer under the scheduler's callback lock, so it never waits for the
 * stand-in's commands for long: still busy after a second, -16, and the
 * timer asks again. */
#define FTLSTUB_MARK_TRIES 100
static int ftlstub_mark(u32 gwid, u32 pos, u32 *loc)
{
    PXM_IMP(ftlstub_ctrl, "ftlstub mark gw %u pos %u du %u lane %u", gwid, pos, loc[0], loc[1]);
    if (const int rc = ret_mark.load())
        return rc;
    if (gwid >= NDM_MAX_DEVS || pos >= NDM_MAX_ZONES)
        return -ENODEV;
    for (int i = 0; !mutex_trylock(&ftlstub_io_mutex); i++) {
        if (i == FTLSTUB_MARK_TRIES)
            return -EBUSY;
        msleep(10);
    }
    mutex_lock(&ftlstub_zone_mutex);
    struct ndm_zone *zone = ftlstub_zones[gwid][pos];
    mutex_unlock(&ftlstub_zone_mutex);
    const int rc = ftlstub_schan_report(ftlstub_ftl_dev(zone, pos), loc[0], loc[1]);
    mutex_unlock(&ftlstub_io_mutex);
    return rc;
}

/* The announced zone at position pos of gateway 0, or null. */
static struct ndm_zone *ftlstub_find_zone(long long pos)
{
    if (pos < 0 || pos >= NDM_MAX_ZONES)
        return nullptr;
    mutex_lock(&ftlstub_zone_mutex);
    struct ndm_zone *zone = ftlstub_zones[0][pos];
    mutex_unlock(&ftlstub_zone_mutex);
    return zone;
}

/* ---- I/O through "ctl" ------------------------------------------------------ */

/* nio flags a command may carry: inline completion, the user read queue, a
 * forced completion wake. */
#define FTLSTUB_IO_FLAGS (NIO_FLAG_HIGH_PRIO | NIO_FLAG_USER_IO | NIO_FLAG_FORCE_COMP_WAKE)
#define FTLSTUB_MAX_LEN (1u << 20)      /* of a read */
#define FTLSTUB_MAX_READBACK 16384u
/* An asynchronous request is drained for this long (1 ms steps) before the
 * command gives up on it. */
#define FTLSTUB_WAIT_MS 10000

/* One command runs at a time; the result text is what reading "ctl" shows. */
static char *ftlstub_result;
static size_t ftlstub_result_len;
#define FTLSTUB_RESULT_SIZE (2 * FTLSTUB_MAX_READBACK + 4096)

/* Every end_io the stand-in received: shown in the result lines only. Each
 * request waits on its own record, so a late end_io of a request that timed
 * out ends that request and no other, and acknowledges nothing. */
static std::atomic<u64> ftlstub_end_ios;

#define FTLSTUB_DPP_POOL 0

/* A write's host buffer as the FTL maps it: one per plane, laid out as the
 * WB it goes to (a write longer than that: from the write's start). On
 * zones with word-line contexts the planes are DPP buffers, elsewhere the
 * stand-in's own mappings. */
struct ftlstub_hbuf {
    struct dmadesc map[2];
    u64 map_size;
    struct dppbuf_desc *dpp[2];
    u32 n;                          /* planes; 0: none */
    bool is_dpp;
};

/* A delayed write the FTL keeps open: from its first stage on, every stage
 * of it passes the one WB buffer, and the card may read the buffer (its
 * host copy) until the commit ends. */
struct ftlstub_open_dw {
    struct ndm_zone *zone;          /* null: a free entry */
    u64 wb;                         /* zone offset of the WB */
    struct ftlstub_hbuf hb;
    u32 users;                      /* requests on it not yet ended */
    bool held;                      /* a stage ended well: the scheduler may hold the buffer */
    bool drop;                      /* its commit ended */
};
#define FTLSTUB_OPEN_DWS 16
static struct ftlstub_open_dw ftlstub_odws[FTLSTUB_OPEN_DWS];

/* One asynchronous request and, once it timed out, what it holds until its
 * late end_io. */
struct ftlstub_req {
    std::atomic<int> done;
    std::atomic<int> status;
    std::atomic<u64> early;
    struct ndm_zone *zone;
    struct nio *io;
    u64 offset;
    u8 *buf;                        /* kmalloc'd */
    struct ftlstub_hbuf *hb;        /* kmalloc'd, its planes with it */
    struct ftlstub_open_dw *odw;
    bool commit;
    struct ftlstub_req *next;
};
/* Requests that timed out, under ftlstub_io_mutex. */
static struct ftlstub_req *ftlstub_stuck;

static void ftlstub_end_io(struct nio *io, int status)
{
    struct ftlstub_req *rq = (struct ftlstub_req *)(uintptr_t)io->end_io_data;
    ftlstub_end_ios.fetch_add(1, std::memory_order_relaxed);
    if (!rq)
        return;
    rq->status.store(status, std::memory_order_relaxed);
    /* The waiter may free rq from here on. */
    rq->done.store(1, std::memory_order_release);
}

/* Early callbacks of delayed writes: counted, never taken as an acknowledgement. */
static void ftlstub_early_end_io(struct nio *io)
{
    struct ftlstub_req *rq = (struct ftlstub_req *)(uintptr_t)io->end_io_data;
    if (rq)
        rq->early.fetch_add(1, std::memory_order_relaxed);
}

static struct dmadesc *ftlstub_hbuf_desc(struct ftlstub_hbuf *hb, u32 i)
{
    return hb->is_dpp ? &hb->dpp[i]->d : &hb->map[i];
}

static void ftlstub_hbuf_put(struct ndm_zone *zone, struct ftlstub_hbuf *hb)
{
    if (hb->is_dpp && hb->n)
        ndm_free_multiple_dma_buffer(zone, hb->dpp, FTLSTUB_DPP_POOL, (s32)hb->n);
    else
        for (u32 i = 0; i < hb->n; i++)
            ndm_free_pci_unmap(zone, hb->map_size, &hb->map[i]);
    hb->n = 0;
}

/* n zeroed planes of size bytes each; DPP buffers (of one WB) when dpp. */
static int ftlstub_hbuf_get(struct ndm_zone *zone, struct ftlstub_hbuf *hb, u32 n, u64 size, bool dpp)
{
    *hb = {};
    hb->is_dpp = dpp;
    hb->map_size = size;
    if (dpp) {
        int rc = ndm_get_multiple_dma_buffer(zone, hb->dpp, FTLSTUB_DPP_POOL, (s32)n);
        if (rc)
            return rc;
        hb->n = n;
    } else {
        for (; hb->n < n; hb->n++)
            if (ndm_alloc_pci_map(zone, size, &hb->map[hb->n])) {
                ftlstub_hbuf_put(zone, hb);
                return -ENOMEM;
            }
    }
    for (u32 i = 0; i < n; i++)
        memset(ftlstub_hbuf_desc(hb, i)->cpuaddr, 0, size);
    return 0;
}

/* The open delayed write of the WB at wb, made when there is none. */
static struct ftlstub_open_dw *ftlstub_odw_get(struct ndm_zone *zone, u64 wb, u32 n, bool dpp, int *rc)
{
    struct ftlstub_open_dw *free_slot = nullptr;
    for (struct ftlstub_open_dw &o : ftlstub_odws) {
        if (o.zone == zone && o.wb == wb) {
            if (o.hb.n < n) {
                *rc = -EINVAL;      /* opened on one plane, now written on two */
                return nullptr;
            }
            o.users++;
            return &o;
        }
        if (!o.zone && !free_slot)
            free_slot = &o;
    }
    if (!free_slot) {
        *rc = -ENOSPC;
        return nullptr;
    }
    *rc = ftlstub_hbuf_get(zone, &free_slot->hb, n, zone->wr_data_sz, dpp);
    if (*rc)
        return nullptr;
    free_slot->zone = zone;
    free_slot->wb = wb;
    free_slot->users = 1;
    free_slot->held = free_slot->drop = false;
    return free_slot;
}

/* A request on o ended with rc. The buffer goes once no request uses it
 * and either the commit ended or no stage of it ever ended well. */
static void ftlstub_odw_end(struct ftlstub_open_dw *o, bool commit, int rc)
{
    o->users--;
    if (!rc)
        o->held = true;
    if (commit)
        o->drop = true;
    if (!o->users && (o->drop || !o->held)) {
        ftlstub_hbuf_put(o->zone, &o->hb);
        o->zone = nullptr;
    }
}

static u64 ftlstub_fnv1a(const u8 *p, size_t n)
{
    u64 h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

/* The bytes a write of (base, seed) carries: every byte of the zone differs
 * from its neighbours and from the same byte under another seed, and a test
 * recomputes them from the two numbers alone. */
static void ftlstub_pattern(u8 *p, size_t n, u64 base, u32 seed)
{
    for (size_t i = 0; i < n; i++) {
        u32 v = (u32)(base + i) * 2654435761u ^ seed * 0x9E3779B9u;
        p[i] = (u8)((v >> 24) ^ (v >> 11));
    }
}

static u64 ftlstub_fnv1a_more(u64 h, const u8 *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

/* ---- Word-line contexts (flash type 5) ------------------------------------ */

/* The 13 context types the FTL registers, in this order; dp 2: 1 when the
 * zone writes both planes. */
static const struct {
    u8 scanner, cache_rt, erase, dp;
} ftlstub_wl_flags[WLC_NUM_CTX_TYPES] = {
    {0, 1, 0, 2}, {1, 1, 0, 2}, {0, 1, 0, 2}, {1, 0, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0},
    {1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 1}, {0, 0, 1, 0}, {0, 0, 1, 0},
};

/* Buffers the stand-in's own writes need at once: one command runs at a
 * time and takes at most two; the rest is slack for writes that never
 * completed and keep theirs. */
#define FTLSTUB_OWN_BUFS 8
#define FTLSTUB_DATA_ERASE_WLC 10

/* Byte i of type t's filler record of n bytes (see the command list). */
static u8 ftlstub_tmpl_byte(u32 t, u64 i, u64 n)
{
    static const char magic[8] = {'W', 'L', 'F', 'I', 'L', 'L', 'E', 'R'};
    if (i < 8)
        return (u8)magic[i];
    if (i < 12)
        return (u8)(t >> (8 * (i - 8)));
    if (i < 16)
        return (u8)((u32)n >> (8 * (i - 12)));
    return (u8)(13 * i + 53 * t + 0x5A);
}

static void ftlstub_tmpl_fill(struct wl_ctx_type *t)
{
    u8 *p = (u8 *)t->template_buf;
    for (u64 i = 0; i < t->template_size; i++)
        p[i] = ftlstub_tmpl_byte(t->id, i, t->template_size);
}

/* What the stand-in keeps per zone for the word-line cache. */
struct ftlstub_wl {
    struct ndm_zone *zone;          /* the zone the rest belongs to */
    struct wl_ctx_type *types;      /* null: none registered */
    bool ctx;                       /* ndm_alloc_wl_ctx done */
    bool pool;                      /* the DPP pool exists */
    bool handed;                    /* a mounted FTL instance owns the contexts */
    s32 pool_count;
    u32 planes;
    u32 stuck_bufs;                 /* held by requests that never completed */
};
static struct ftlstub_wl ftlstub_wls[NDM_MAX_DEVS][NDM_MAX_ZONES];
/* The context type of writes without wlc=, and the dirty flag erases pass. */
static std::atomic<u32> ftlstub_wlc_default[NDM_MAX_DEVS][NDM_MAX_ZONES];
static std::atomic<int> ftlstub_dirty[NDM_MAX_DEVS][NDM_MAX_ZONES];

static struct ftlstub_wl *ftlstub_wl_of(struct ndm_zone *zone, u32 *gw_out = nullptr, u32 *pos_out = nullptr)
{
    int pos = ftlstub_zone_pos(zone);
    u32 gw = zone->dev ? zone->dev->card_no : NDM_MAX_DEVS;
    if (pos < 0 || gw >= NDM_MAX_DEVS)
        return nullptr;
    if (gw_out)
        *gw_out = gw;
    if (pos_out)
        *pos_out = (u32)pos;
    struct ftlstub_wl *wl = &ftlstub_wls[gw][pos];
    return wl->zone == zone ? wl : nullptr;
}

/* The zone's state when its writes take DPP buffers. */
static struct ftlstub_wl *ftlstub_wl_ready(struct ndm_zone *zone)
{
    struct ftlstub_wl *wl = ftlstub_wl_of(zone);
    return wl && wl->ctx && wl->pool ? wl : nullptr;
}

static u32 ftlstub_odw_release_zone(struct ndm_zone *zone);

/* Frees what the timed-out requests that ended since held. */
static void ftlstub_reap(void)
{
    for (struct ftlstub_req **pp = &ftlstub_stuck; *pp;) {
        struct ftlstub_req *rq = *pp;
        if (!rq->done.load(std::memory_order_acquire)) {
            pp = &rq->next;
            continue;
        }
        *pp = rq->next;
        const int status = rq->status.load(std::memory_order_relaxed);
        PXM_IMP(ftlstub_ctrl, "ftlstub late end_io off 0x%llx status %d", (unsigned long long)rq->offset, status);
        ndm_put_early_io(rq->io);
        kfree(rq->buf);
        if (rq->hb) {
            struct ftlstub_wl *wl = rq->hb->is_dpp ? ftlstub_wl_of(rq->zone) : nullptr;
            if (wl)
                wl->stuck_bufs -= std::min(wl->stuck_bufs, rq->hb->n);
            ftlstub_hbuf_put(rq->zone, rq->hb);
            kfree(rq->hb);
        }
        if (rq->odw)
            ftlstub_odw_end(rq->odw, rq->commit, status);
        kfree(rq);
    }
}

/* Lets go of the zone's open delayed writes that no request uses; the DPP
 * buffers still held by requests that never ended. */
static u32 ftlstub_odw_release_zone(struct ndm_zone *zone)
{
    u32 held = 0;
    for (struct ftlstub_open_dw &o : ftlstub_odws) {
        if (o.zone != zone)
            continue;
        if (o.users) {
            held += o.hb.is_dpp ? o.hb.n : 0;
            continue;
        }
        ftlstub_hbuf_put(zone, &o.hb);
        o.zone = nullptr;
    }
    return held;
}

/* Shutdown order of the word-line layer; each step only if its start-up
 * step was taken. The cache lets go of its buffers before the pool goes;
 * the stabilising writes use the templates only. */
static void ftlstub_wl_stop_locked(struct ndm_zone *zone, struct ftlstub_wl *wl)
{
    if (wl->ctx)
        ndm_freeall_wlc_cache(zone);
    const u32 held = ftlstub_odw_release_zone(zone);
    if (wl->pool) {
        if (wl->stuck_bufs + held) {
            /* Freeing a pool with buffers out freezes the card, and so
             * does freeing the contexts before the pool: keep both. */
            PXM_ERR(ftlstub_ctrl, "ftlstub zone %s: %u DPP buffers never came back, pool and contexts kept",
                    zone->name, wl->stuck_bufs + held);
            return;
        }
        ndm_free_dppbuf_pool(zone, FTLSTUB_DPP_POOL);
        wl->pool = false;
    }
    if (wl->ctx) {
        ndm_stabilize_wl_ctx(zone);
        ndm_free_wl_ctx(zone);
        wl->ctx = false;
    }
    if (wl->types) {
        ndm_free_wl_ctx_types(zone);
        wl->types = nullptr;
    }
    PXM_IMP(ftlstub_ctrl, "ftlstub wl stop zone %s", zone->name);
}

static int ftlstub_wl_make(struct ndm_zone *zone, struct ftlstub_wl *wl);

static int ftlstub_wl_start(struct ndm_zone *zone, u32 gwid, u32 pos)
{
    ftlstub_wlc_default[gwid][pos] = 0;
    ftlstub_dirty[gwid][pos] = 0;
    struct ftlstub_wl *wl = &ftlstub_wls[gwid][pos];
    if ((wl->types || wl->handed) && wl->zone == zone)
        return 0;                   /* announced again: it has its contexts */
    *wl = {};
    wl->zone = zone;
    return ftlstub_wl_make(zone, wl);
}

int ftlstub_wl_hand_over(struct ndm_zone *zone)
{
    struct ftlstub_wl *wl = ftlstub_wl_of(zone);
    if (!wl || wl->handed || !wl->types)
        return 0;
    ftlstub_reap();
    ftlstub_wl_stop_locked(zone, wl);
    if (wl->types)
        return -EBUSY;              /* buffers still out: the contexts stay ours */
    wl->handed = true;
    return 0;
}

int ftlstub_wl_take_back(struct ndm_zone *zone)
{
    struct ftlstub_wl *wl = ftlstub_wl_of(zone);
    if (!wl || !wl->handed)
        return 0;
    wl->handed = false;
    return ftlstub_wl_make(zone, wl);
}

/* The zone's own word-line contexts on flash type 5, with the DPP pool of
 * the stand-in's writes. */
static int ftlstub_wl_make(struct ndm_zone *zone, struct ftlstub_wl *wl)
{
    struct ndm_zone_params *zp = (struct ndm_zone_params *)kzalloc(sizeof(*zp), GFP_KERNEL);
    if (!zp)
        return -ENOMEM;
    int rc = ndm_get_zone_params(zone, zp);
    const u32 flash_type = zp->flash_type;
    wl->planes = (zp->capability_mask & ZONE_CAP_DOUBLE_PLANE) ? 2 : 1;
    kfree(zp);
    if (rc) {
        PXM_ERR(ftlstub_ctrl, "ftlstub zone %s: zone parameters failed with error %d", zone->name, rc);
        return rc;
    }
    if (flash_type != 5)
        return 0;

    struct wl_ctx_type *types = nullptr;
    rc = ndm_alloc_wl_ctx_types(zone, &types, WLC_NUM_CTX_TYPES);
    if (rc)
        goto fail;
    wl->types = types;
    for (u32 i = 0; i < WLC_NUM_CTX_TYPES; i++) {
        types[i].id = i;
        types[i].scanner = ftlstub_wl_flags[i].scanner;
        types[i].cache_rt = ftlstub_wl_flags[i].cache_rt;
        types[i].erase = ftlstub_wl_flags[i].erase;
        types[i].dp = ftlstub_wl_flags[i].dp == 2 ? (wl->planes > 1) : ftlstub_wl_flags[i].dp;
    }
    rc = ndm_alloc_wl_ctx(zone);
    if (rc)
        goto fail;
    wl->ctx = true;
    /* The superblock's template first, the others once it would be read. */
    ftlstub_tmpl_fill(&types[WLC_CTX_SB]);
    for (u32 i = 0; i < WLC_NUM_CTX_TYPES; i++)
        if (i != WLC_CTX_SB)
            ftlstub_tmpl_fill(&types[i]);

    /* What the cache may hold, on top of the stand-in's own. */
    wl->pool_count = (s32)(FTLSTUB_OWN_BUFS + ndm_get_num_bufs_for_wlc(zone));
    rc = ndm_allocate_dppbuf_pool(zone, "ftlstub", wl->pool_count, FTLSTUB_DPP_POOL, 0);
    if (rc)
        goto fail;
    wl->pool = true;
    PXM_IMP(ftlstub_ctrl, "ftlstub wl start zone %s types %u planes %u dpp %d", zone->name, WLC_NUM_CTX_TYPES,
            wl->planes, wl->pool_count);
    return 0;

fail:
    PXM_ERR(ftlstub_ctrl, "ftlstub zone %s: word-line start-up failed with error %d", zone->name, rc);
    ftlstub_wl_stop_locked(zone, wl);
    if (!wl->pool)
        *wl = {};
    return rc;
}

/* No command runs meanwhile: one could hold a buffer of the pool. */
static void ftlstub_wl_stop(struct ndm_zone *zone, u32 gwid, u32 pos)
{
    mutex_lock(&ftlstub_io_mutex);
    struct ftlstub_wl *wl = &ftlstub_wls[gwid][pos];
    ftlstub_reap();                 /* what ended late gives its buffers back first */
    if (zone && wl->zone == zone && wl->types)
        ftlstub_wl_stop_locked(zone, wl);
    mutex_unlock(&ftlstub_io_mutex);
}

void ftlstub_result_add(const char *fmt, ...)
{
    if (!ftlstub_result || ftlstub_result_len >= FTLSTUB_RESULT_SIZE)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(ftlstub_result + ftlstub_result_len, FTLSTUB_RESULT_SIZE - ftlstub_result_len, fmt, ap);
    va_end(ap);
    if (n > 0)
        ftlstub_result_len = std::min(ftlstub_result_len + (size_t)n, (size_t)FTLSTUB_RESULT_SIZE - 1);
}

bool ftlstub_num(const char *w, unsigned long long *v)
{
    if (!w || !*w || *w == '-')
        return false;
    char *end;
    *v = strtoull(w, &end, 0);
    return *end == '\0';
}

/* Splits text into at most max words; the count, or -1 when there are more. */
static int ftlstub_words(char *text, char **w, int max)
{
    int n = 0;
    for (char *p = text; *p;) {
        while (*p == ' ' || *p == '\t' || *p == '\n')
            *p++ = '\0';
        if (!*p)
            break;
        if (n == max)
            return -1;
        w[n++] = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n')
            p++;
    }
    return n;
}

/* What the card's completion queues took in and gave out so far. */
static void ftlstub_compq_counts(struct ndm_zone *zone, u64 *enq, u64 *deq)
{
    *enq = *deq = 0;
    struct sch_dev_state *sds = zone->dev->sds;
    if (!sds)
        return;
    struct comp_state *cs = &sds->comp;
    for (u32 i = 0; i < cs->num_nodes && i < COMP_MAX_NODES; i++) {
        struct comp_node *node = cs->nodes[i];
        for (u32 q = 0; node && q < node->nqueues && q < COMP_QUEUES; q++) {
            *enq += node->queues[q].enq.load(std::memory_order_acquire);
            *deq += node->queues[q].deq.load(std::memory_order_acquire);
        }
    }
}

/* One unit as a command describes it. */
struct ftlstub_unit {
    u32 op;
    u64 offset;
    u32 len;
    bool async;
    u32 nio_flags;
    u32 iou_flags;                  /* a delayed write's stages among them */
    u32 skip;                       /* column skip mask, 2 bits a column; 0: none */
    u8 *buf;
    s32 wlc = -1;                   /* the nio's word-line context type */
    /* A write's data in its host buffer, the first plane from woff on. */
    struct ftlstub_hbuf *hb;
    u32 woff;
    /* Handed to the request when it times out: it keeps them until its
     * late end_io. */
    u8 *own_buf;
    struct ftlstub_hbuf *own_hb;
    struct ftlstub_open_dw *odw;
    int stab_check = -1;            /* erase: ndm_is_eb_stable's check flag; -1: no call */
};

struct ftlstub_io_res {
    int rc;
    u32 iou_status;
    u32 dpp_csum;
    u64 hash;
    u64 early;                      /* early callbacks the request had */
    bool stuck;                     /* end_io never came: the request keeps its buffer */
    u32 mtag;                       /* the first request's meta-tag; 0xFFFF: none */
    int stable;                     /* ndm_is_eb_stable's answer; -1: not asked */
    u32 iouf;                       /* the first IOUnit's flags after it */
    u32 ndpp;                       /* DPP buffers a write's data came from */
};

/* The early request of one unit, its buffers described as the FTL passes them. */
static int ftlstub_build_io(struct ndm_zone *zone, const struct ftlstub_unit *u, struct nio **out)
{
    const bool dw = u->op == NIO_OP_DW;
    struct early_iorp rp = {};
    rp.op = u->op;
    rp.num_iounits = 1;
    rp.num_bufs = u->hb ? (s32)u->hb->n : u->buf ? 1 : 0;
    if (dw)
        rp.dw_stage_mask = (u->iou_flags & IOU_FLAG_DW_START ? 1u : 0) | (u->iou_flags & IOU_FLAG_DW_WRITE ? 2u : 0) |
                           (u->iou_flags & IOU_FLAG_DW_COMMIT ? 4u : 0);
    struct nio *io = nullptr;
    int rc = ndm_get_early_io(zone, &rp, &io);
    if (rc)
        return rc;
    io->op = u->op;
    io->flags = u->nio_flags;
    io->cnt = 1;
    io->bytes = u->len;
    io->wlc_type = u->wlc;
    struct iounit *iou = &io->iou[0];
    iou->offset = u->offset;
    iou->len = (s32)u->len;
    iou->flags = u->iou_flags;
    iou->comp_word = 0xFFFF;
    if (u->skip) {
        iou->flags |= IOU_FLAG_SKIP_SLICE;
        iou->skip_slice_mask[0] = (u8)u->skip;
        iou->skip_slice_mask[1] = (u8)(u->skip >> 8);
    }
    if (u->hb) {
        /* The FTL passes the descriptor of each plane's buffer: the cache
         * keeps them, and a delayed write's host copy is read through them. */
        struct dmadesc *d0 = ftlstub_hbuf_desc(u->hb, 0);
        io->dmadesc[0] = d0;
        io->dmadesc[1] = u->hb->n > 1 ? ftlstub_hbuf_desc(u->hb, 1) : nullptr;
        if (u->hb->n == 1 && u->op == NIO_OP_WRITE) {
            /* Premapped: the card takes the bytes from the buffer itself. */
            iou->flags |= IOU_FLAG_PCI_MAPPED;
            io->iodesc[0].addr = d0->dmaaddr + u->woff;
            io->iodesc[0].len = (s32)u->len;
        } else {
            /* A delayed write keeps the unit's CPU view for its host copy,
             * and a double-plane write spans two buffers: both by CPU
             * address, so the scheduler copies from the buffers. */
            const u32 first = std::min<u32>(u->len, (u32)u->hb->map_size - u->woff);
            io->iodesc[0].addr = (u64)(uintptr_t)((u8 *)d0->cpuaddr + u->woff);
            io->iodesc[0].len = (s32)first;
            io->iodesc[0].dmadesc_id = 0;
            if (u->hb->n > 1) {
                io->iodesc[1].addr = (u64)(uintptr_t)io->dmadesc[1]->cpuaddr;
                io->iodesc[1].len = (s32)(u->len - first);
                io->iodesc[1].dmadesc_id = 1;
            }
        }
        iou->iodesc = &io->iodesc[0];
    } else if (u->buf) {
        io->iodesc[0].addr = (u64)(uintptr_t)u->buf;
        io->iodesc[0].len = (s32)u->len;
        iou->iodesc = &io->iodesc[0];
    }
    *out = io;
    return 0;
}

/* One unit, synchronous or drained through the zone's deferred-completion
 * call until end_io ran. A read's bytes land in buf, a write's come from it. */
static int ftlstub_do_io(struct ndm_zone *zone, const struct ftlstub_unit *u, struct ftlstub_io_res *res)
{
    const bool dw = u->op == NIO_OP_DW;
    res->stable = -1;
    struct nio *io = nullptr;
    int rc = ftlstub_build_io(zone, u, &io);
    if (rc)
        return rc;
    struct iounit *iou = &io->iou[0];
    if (u->stab_check >= 0) {
        res->stable = ndm_is_eb_stable(zone, io, u->stab_check);
        if (res->stable < 0) {
            res->iouf = iou->flags;
            ndm_put_early_io(io);
            return res->stable;
        }
    }
    res->iouf = iou->flags;

    ndm_dfc_fn_t dfc = nullptr;
    struct ftlstub_req *rq = nullptr;
    if (u->async) {
        struct ndm_zone_params *zp = (struct ndm_zone_params *)kzalloc(sizeof(*zp), GFP_KERNEL);
        rq = (struct ftlstub_req *)kzalloc(sizeof(*rq), GFP_KERNEL);
        if (!zp || !rq) {
            kfree(zp);
            kfree(rq);
            ndm_put_early_io(io);
            return -ENOMEM;
        }
        rc = ndm_get_zone_params(zone, zp);
        dfc = zp->dfc_fn;
        kfree(zp);
        if (rc || !dfc) {
            kfree(rq);
            ndm_put_early_io(io);
            return rc ? rc : -EOPNOTSUPP;
        }
        new (rq) ftlstub_req();
        rq->zone = zone;
        rq->io = io;
        rq->offset = u->offset;
        io->end_io_data = (u64)(uintptr_t)rq;
        io->end_io = ftlstub_end_io;
        if (dw)
            io->early_end_io = ftlstub_early_end_io;
    }
    rc = ndm_submit_io(io, 0);
    if (!rc && rq) {
        for (int waited = 0; !rq->done.load(std::memory_order_acquire) && waited < FTLSTUB_WAIT_MS; waited++) {
            dfc(zone, 16);
            if (rq->done.load(std::memory_order_acquire))
                break;
            msleep(1);
        }
        if (!rq->done.load(std::memory_order_acquire)) {
            /* The card may still move data through the buffers: they stay
             * with the request until its end_io. */
            PXM_ERR(ftlstub_ctrl, "ftlstub request at 0x%llx never completed", (unsigned long long)u->offset);
            rq->buf = u->own_buf;
            rq->hb = u->own_hb;
            rq->odw = u->odw;
            rq->commit = dw && (u->iou_flags & IOU_FLAG_DW_COMMIT);
            rq->next = ftlstub_stuck;
            ftlstub_stuck = rq;
            res->stuck = true;
            return -ETIMEDOUT;
        }
        rc = rq->status.load(std::memory_order_relaxed);
    }
    res->rc = rc;
    res->iou_status = iou->p0_status;
    res->dpp_csum = iou->comp_word;
    res->hash = u->buf && !rc ? ftlstub_fnv1a(u->buf, u->len) : 0;
    res->early = rq ? rq->early.load(std::memory_order_relaxed) : 0;
    struct msc_req *mrq = zio_msc_req(nio_to_zio(io), 0);
    res->mtag = mrq && mrq->nmtags ? (u32)mrq->mtags[0] : 0xFFFF;
    ndm_put_early_io(io);
    kfree(rq);
    return rc;
}

/* Where the read block at offset lies: per column its controller, the meta
 * slice's two slices, channel and row, so that a test can seed the pages. */
static int ftlstub_where(struct ndm_zone *zone, u64 offset)
{
    struct ndm_pbn pa;
    int rc = lbn2pbn(zone, (s64)offset, &pa);
    if (rc)
        return rc;
    if (pa.du >= zone->num_dus)
        return -EINVAL;
    struct ndm_du *du = &zone->dus[pa.du];
    const struct nemi_nand_params *p = zone->dev->params;
    ftlstub_result_add(" du %u blk %u rd_blk %llu er_blk %llu wr_blk %llu wr_data %llu du_size %llu ncols %u dw_st ",
                       pa.du, pa.blk, (unsigned long long)zone->rd_blk_sz, (unsigned long long)zone->er_blk_sz,
                       (unsigned long long)zone->wr_blk_sz, (unsigned long long)zone->wr_data_sz,
                       (unsigned long long)zone->du_size, du->sch->ncols);
    /* The columns' delayed-write states, as the FTL's clear leaves them. */
    for (u32 c = 0; c < du->sch->ncols && c < NDM_MAX_COLUMNS; c++)
        ftlstub_result_add("%s%u", c ? "," : "", __atomic_load_n(&du->sch->dw_info[c].st, __ATOMIC_ACQUIRE));
    for (u32 c = 0; c < du->sch->ncols; c++) {
        const struct mdb_col *mc = &du->sch->cols[c];
        if (mc->lmslice >= NAND_MAX_META_SLICES || mc->mslice >= NAND_MAX_FC * NAND_MAX_META_SLICES)
            return -EINVAL;
        u32 l = p->ms_row_bits[mc->mslice];
        u64 row = l < 2 || l > 33 ? pa.blk : ((u64)mc->schan << (l - 2)) | pa.blk;
        ftlstub_result_add("\ncol %u ctrl %u slices %u %u chan %u row %llu meta %u sc %u", c, du->mscb->ctrl_idx,
                           p->meta_slices[mc->lmslice].first, p->meta_slices[mc->lmslice].second, mc->chan,
                           (unsigned long long)row, mc->lmslice & 7, mc->schan);
    }
    return 0;
}

/* read|readback|erase POS OFFSET LEN sync|async [FLAGS] (erase: [wlc=T]),
 * ec POS OFFSET, where POS OFFSET. The result line goes to the log and to
 * "ctl". */
static int ftlstub_io_cmd(const char *text, const char *cmd)
{
    char copy[128];
    if (strlen(text) >= sizeof(copy))
        return -EINVAL;
    strcpy(copy, text);
    char *w[7];
    int n = ftlstub_words(copy, w, 7);
    bool rd = !strcmp(cmd, "read") || !strcmp(cmd, "readback"), er = !strcmp(cmd, "erase");
    unsigned long long pos, off, len = 0, flags = 0;
    if (n < 3 || !ftlstub_num(w[1], &pos) || !ftlstub_num(w[2], &off))
        return -EINVAL;
    struct ndm_zone *zone = ftlstub_find_zone((long long)std::min(pos, 1ull << 20));
    if (!strcmp(cmd, "ec") || !strcmp(cmd, "where")) {
        if (n != 3)
            return -EINVAL;
        if (!zone)
            return -ENOENT;
        if (!strcmp(cmd, "where"))
            return ftlstub_where(zone, off);
        int ec = ndm_get_ec_count(zone, (s64)off);
        if (ec < 0)
            return ec;
        ftlstub_result_add(" count %d", ec);
        return 0;
    }
    /* An erase's context type comes last. */
    unsigned long long wlc = FTLSTUB_DATA_ERASE_WLC;
    if (er && n >= 6 && !strncmp(w[n - 1], "wlc=", 4)) {
        if (!ftlstub_num(w[n - 1] + 4, &wlc) || wlc >= WLC_NUM_CTX_TYPES)
            return -EINVAL;
        n--;
    }
    /* An erase moves no data: the scheduler checks its length. */
    if (!(rd || er) || (n != 5 && n != 6) || !ftlstub_num(w[3], &len) || len == 0 || len > INT32_MAX ||
        (rd && len > FTLSTUB_MAX_LEN))
        return -EINVAL;
    if (strcmp(w[4], "sync") && strcmp(w[4], "async"))
        return -EINVAL;
    const unsigned long long allowed = FTLSTUB_IO_FLAGS | (rd ? NIO_FLAG_CHECK_WRITTEN : 0);
    if (n == 6 && (!ftlstub_num(w[5], &flags) || (flags & ~allowed)))
        return -EINVAL;
    if (!strcmp(cmd, "readback") && len > FTLSTUB_MAX_READBACK)
        return -EINVAL;
    if (!zone)
        return -ENOENT;

    u64 enq0, deq0, enq1, deq1;
    ftlstub_compq_counts(zone, &enq0, &deq0);
    u8 *buf = nullptr;
    if (rd) {
        buf = (u8 *)kmalloc(len, GFP_KERNEL);
        if (!buf)
            return -ENOMEM;
        memset(buf, 0xA5, len);
    }
    struct ftlstub_io_res res = {};
    struct ftlstub_unit u = {};
    u.op = rd ? NIO_OP_READ : NIO_OP_ERASE;
    u.offset = off;
    u.len = (u32)len;
    u.async = !strcmp(w[4], "async");
    u.nio_flags = (u32)flags;
    u.buf = buf;
    u.own_buf = buf;
    if (er) {
        u.wlc = (s32)wlc;
        /* The FTL asks before every erase of a zone with contexts. */
        u32 gw, p;
        struct ftlstub_wl *wl = ftlstub_wl_of(zone, &gw, &p);
        if (wl && wl->ctx) {
            /* Once an instance exists its dirty mode is the one. */
            const int d = ftlstub_ftl_dirty(zone);
            u.stab_check = d >= 0 ? d : ftlstub_dirty[gw][p].load();
        }
    }
    int rc = ftlstub_do_io(zone, &u, &res);
    if (res.stuck)
        return rc;                  /* buf stays with the request */
    if (er && res.stable < 0 && u.stab_check >= 0) {
        ftlstub_result_add(" stable %d iouf 0x%x wlc %d", res.stable, res.iouf, u.wlc);
        return rc;
    }
    if (!rc || res.rc) {
        ftlstub_compq_counts(zone, &enq1, &deq1);
        ftlstub_result_add(" iou_status %u dpp_csum 0x%04x hash 0x%016llx end_io %llu mtag 0x%x compq_enq %llu "
                           "compq_deq %llu",
                           res.iou_status, res.dpp_csum, (unsigned long long)res.hash,
                           (unsigned long long)ftlstub_end_ios.load(std::memory_order_acquire), res.mtag,
                           (unsigned long long)(enq1 - enq0), (unsigned long long)(deq1 - deq0));
    }
    if (er)
        ftlstub_result_add(" stable %d iouf 0x%x wlc %d", res.stable, res.iouf, u.wlc);
    if (!rc && !strcmp(cmd, "readback")) {
        ftlstub_result_add("\n");
        for (unsigned long long i = 0; i < len; i++)
            ftlstub_result_add("%02x", buf[i]);
    }
    kfree(buf);
    return rc;
}

/* ---- Writes and alternate locations through "ctl" ---------------------------- */

/* Unit flags a write command may add: the EWT form of a delayed write, both
 * planes, one subchannel, no write-order check. */
#define FTLSTUB_IOU_FLAGS (IOU_FLAG_NO_NONEWT | IOU_FLAG_DOUBLE_PLANE | IOU_FLAG_ONESCH | IOU_FLAG_NO_WR_ORDER_CHECK)

/* "s", "w", "c" in this order, each at most once: the stages of a delayed
 * write; 0 for anything else. */
static u32 ftlstub_stages(const char *w)
{
    static const struct {
        char letter;
        u32 flag;
    } order[] = {{'s', IOU_FLAG_DW_START}, {'w', IOU_FLAG_DW_WRITE}, {'c', IOU_FLAG_DW_COMMIT}};
    u32 flags = 0;
    size_t k = 0;
    for (const char *p = w; *p; p++) {
        while (k < 3 && order[k].letter != *p)
            k++;
        if (k == 3)
            return 0;
        flags |= order[k++].flag;
    }
    return flags;
}

/* NAME=NUMBER options after the fixed words; each name at most once. */
struct ftlstub_opts {
    unsigned long long flags = 0, iou = 0, skip = 0, base = 0, wlc = 0, tmpl = 0;
    bool has_base = false, has_wlc = false, has_tmpl = false;
};
static bool ftlstub_parse_opts(char **w, int n, const char *allowed, unsigned long long flag_mask,
                               struct ftlstub_opts *o)
{
    u32 seen = 0;
    for (int i = 0; i < n; i++) {
        static const char *const names[] = {"flags", "iou", "skip", "base", "wlc", "tmpl"};
        unsigned long long *slots[] = {&o->flags, &o->iou, &o->skip, &o->base, &o->wlc, &o->tmpl};
        const char *eq = strchr(w[i], '=');
        if (!eq)
            return false;
        int k = -1;
        for (int j = 0; j < 6; j++)
            if ((size_t)(eq - w[i]) == strlen(names[j]) && !strncmp(w[i], names[j], strlen(names[j])))
                k = j;
        if (k < 0 || !strstr(allowed, names[k]) || (seen & (1u << k)) || !ftlstub_num(eq + 1, slots[k]))
            return false;
        seen |= 1u << k;
    }
    o->has_base = seen & 8;
    o->has_wlc = seen & 16;
    o->has_tmpl = seen & 32;
    return !(o->flags & ~flag_mask) && !(o->iou & ~(unsigned long long)FTLSTUB_IOU_FLAGS) && o->skip <= 0xFFFF &&
           o->wlc < WLC_NUM_CTX_TYPES && o->tmpl < WLC_NUM_CTX_TYPES;
}

/* One write: its data from (offset, seed), submitted asynchronously so that
 * end_io says whether the card holds it. A write that commits and ends with
 * 0 is acknowledged in the kernel log. */
static int ftlstub_write_one(struct ndm_zone *zone, u32 op, u64 off, u32 len, u32 seed, u32 stages,
                             const struct ftlstub_opts *o, struct ftlstub_io_res *res)
{
    struct ftlstub_unit u = {};
    u.op = op;
    u.offset = off;
    u.len = len;
    u.async = true;
    u.nio_flags = (u32)o->flags;
    u.iou_flags = (u32)o->iou | stages;
    u.skip = (u32)o->skip;
    u.wlc = (s32)o->wlc;
    /* The data lie in the host buffer as in the WB they go to, so that the
     * cache (DPP buffers of a zone with contexts) and a delayed write's host
     * copy can be read at the WB's offsets. */
    struct ftlstub_wl *wl = ftlstub_wl_ready(zone);
    const u64 plane = zone->wr_data_sz;
    const bool two = (u.iou_flags & IOU_FLAG_DOUBLE_PLANE) && len > plane;
    const bool wb_layout = len <= (two ? 2 : 1) * plane;
    u64 woff = two || !wb_layout ? 0 : off & zone->wr_blk_mask;
    if (woff + len > plane)
        woff = 0;
    u.woff = (u32)woff;
    const u32 n = two ? 2 : 1;
    struct ftlstub_open_dw *odw = nullptr;
    struct ftlstub_hbuf *hb = nullptr;
    int rc;
    if (op == NIO_OP_DW && wb_layout) {
        odw = ftlstub_odw_get(zone, off - (off & zone->wr_blk_mask), n, wl != nullptr, &rc);
        if (!odw)
            return rc;
        hb = &odw->hb;
    } else {
        hb = (struct ftlstub_hbuf *)kzalloc(sizeof(*hb), GFP_KERNEL);
        if (!hb)
            return -ENOMEM;
        rc = ftlstub_hbuf_get(zone, hb, n, wb_layout ? plane : len, wl && wb_layout);
        if (rc) {
            kfree(hb);
            return rc;
        }
    }
    const u32 first = (u32)std::min<u64>(len, hb->map_size - woff);
    u8 *b0 = (u8 *)ftlstub_hbuf_desc(hb, 0)->cpuaddr;
    ftlstub_pattern(b0 + woff, first, off, seed);
    u64 h = ftlstub_fnv1a(b0 + woff, first);
    if (two) {
        u8 *b1 = (u8 *)ftlstub_hbuf_desc(hb, 1)->cpuaddr;
        ftlstub_pattern(b1, len - first, off + first, seed);
        h = ftlstub_fnv1a_more(h, b1, len - first);
    }
    u.hb = hb;
    u.odw = odw;
    u.own_hb = odw ? nullptr : hb;
    rc = ftlstub_do_io(zone, &u, res);
    if (res->stuck) {
        if (wl && u.own_hb && hb->is_dpp)
            wl->stuck_bufs += hb->n;
        return rc;
    }
    res->ndpp = hb->is_dpp ? hb->n : 0;
    if (odw) {
        ftlstub_odw_end(odw, stages & IOU_FLAG_DW_COMMIT, rc);
    } else {
        /* The FTL's own reference; a cached page holds another. */
        ftlstub_hbuf_put(zone, hb);
        kfree(hb);
    }
    res->hash = h;
    if (!rc && (op == NIO_OP_WRITE || (stages & IOU_FLAG_DW_COMMIT)))
        PXM_IMP(ftlstub_ctrl, "ftlstub ack %s off 0x%llx len %u seed %u hash 0x%016llx",
                op == NIO_OP_WRITE ? "write" : "dw", (unsigned long long)off, len, seed, (unsigned long long)res->hash);
    return rc;
}

static void ftlstub_res_line(const struct ftlstub_io_res *res)
{
    ftlstub_result_add(" iou_status %u hash 0x%016llx end_io %llu early %llu mtag 0x%x", res->iou_status,
                       (unsigned long long)res->hash,
                       (unsigned long long)ftlstub_end_ios.load(std::memory_order_acquire),
                       (unsigned long long)res->early, res->mtag);
}

/* write POS OFFSET LEN SEED [flags=] [iou=] [skip=],
 * dw POS OFFSET LEN SEED STAGES [flags=] [iou=] [skip=],
 * check POS OFFSET LEN SEED [base=] [flags=],
 * stream POS OFFSET COUNT SEED [iou=],
 * setalt|scan POS ALT1 ALT2 [SKIP], clear POS. */
static int ftlstub_wr_cmd(const char *text, const char *cmd)
{
    char copy[128];
    if (strlen(text) >= sizeof(copy))
        return -EINVAL;
    strcpy(copy, text);
    char *w[10];
    int n = ftlstub_words(copy, w, 10);
    unsigned long long pos, a = 0, b = 0, c = 0, d = 0;
    if (n < 2 || !ftlstub_num(w[1], &pos))
        return -EINVAL;
    struct ndm_zone *zone = ftlstub_find_zone((long long)std::min(pos, 1ull << 20));

    if (!strcmp(cmd, "clear")) {
        if (n != 2)
            return -EINVAL;
        if (!zone)
            return -ENOENT;
        ndm_clear_alternate_write_locations(zone);
        return 0;
    }
    if (!strcmp(cmd, "setalt") || !strcmp(cmd, "scan")) {
        if ((n != 4 && n != 5) || !ftlstub_num(w[2], &a) || !ftlstub_num(w[3], &b) || a > INT64_MAX ||
            b > INT64_MAX || (n == 5 && (!ftlstub_num(w[4], &c) || c > 0xFFFFFFFFull)))
            return -EINVAL;
        if (!zone)
            return -ENOENT;
        if (!strcmp(cmd, "setalt"))
            return ndm_set_alternate_write_locations(zone, (s64)a, (s64)b, (u32)c);
        u64 offsets[ALT_SCAN_MAX_OFFSETS];
        u32 count = 0;
        u8 status = 0;
        int rc = ndm_scan_alternate_write_locations(zone, (s64)a, (s64)b, (u32)c, offsets, &count, &status);
        if (rc)
            return rc;
        ftlstub_result_add(" count %u status 0x%02x offsets ", count, status);
        for (u32 i = 0; i < count && i < ALT_SCAN_MAX_OFFSETS; i++)
            ftlstub_result_add("%s0x%llx", i ? "," : "", (unsigned long long)offsets[i]);
        if (!count)
            ftlstub_result_add("-");
        return 0;
    }

    /* The fixed words, then options. */
    const bool dw = !strcmp(cmd, "dw"), chk = !strcmp(cmd, "check"), stream = !strcmp(cmd, "stream");
    const int fixed = dw ? 6 : 5;
    if (n < fixed || !ftlstub_num(w[2], &a) || !ftlstub_num(w[3], &b) || !ftlstub_num(w[4], &d) ||
        d > 0xFFFFFFFFull || a > INT64_MAX)
        return -EINVAL;
    u32 stages = dw ? ftlstub_stages(w[5]) : 0;
    if (dw && !stages)
        return -EINVAL;
    struct ftlstub_opts o;
    const unsigned long long flag_mask = FTLSTUB_IO_FLAGS | (chk ? NIO_FLAG_CHECK_WRITTEN : NIO_FLAG_NO_WLC_STATE);
    if (!ftlstub_parse_opts(w + fixed, n - fixed, chk ? "flags base tmpl" : stream ? "iou wlc" : "flags iou skip wlc",
                            flag_mask, &o))
        return -EINVAL;
    if (stream ? (b == 0 || b > 65536) : (b == 0 || b > FTLSTUB_MAX_LEN))
        return -EINVAL;
    if (!zone)
        return -ENOENT;
    if (!o.has_wlc)
        o.wlc = ftlstub_wlc_default[0][pos].load();
    struct ftlstub_io_res res = {};

    if (chk) {
        u8 *buf = (u8 *)kmalloc(b, GFP_KERNEL), *want = (u8 *)kmalloc(b, GFP_KERNEL);
        if (!buf || !want) {
            kfree(buf);
            kfree(want);
            return -ENOMEM;
        }
        memset(buf, 0xA5, b);
        if (o.has_tmpl) {
            struct ftlstub_wl *wl = ftlstub_wl_of(zone);
            if (!wl || !wl->types) {
                kfree(buf);
                kfree(want);
                return -ENOENT;
            }
            /* A template page holds the record at every WB's start. */
            const struct wl_ctx_type *t = &wl->types[o.tmpl];
            for (u64 i = 0; i < b; i++) {
                u64 in_wb = (a + i) & zone->wr_blk_mask;
                want[i] = in_wb < t->template_size ? ((const u8 *)t->template_buf)[in_wb] : 0;
            }
        } else {
            ftlstub_pattern(want, b, o.has_base ? o.base : a, (u32)d);
        }
        /* A read unit spans one read block at most: one request each, the
         * first failure ends the check, the worst unit status shows. */
        int rc = 0;
        u32 worst = 0;
        for (u64 at = 0; at < b && !rc;) {
            u64 step = std::min<u64>(b - at, zone->rd_blk_sz - (a + at) % zone->rd_blk_sz);
            struct ftlstub_unit u = {};
            u.op = NIO_OP_READ;
            u.offset = a + at;
            u.len = (u32)step;
            u.async = true;
            u.nio_flags = (u32)o.flags;
            u.buf = buf + at;
            u.own_buf = buf;
            rc = ftlstub_do_io(zone, &u, &res);
            if (res.stuck) {
                kfree(want);
                return rc;          /* buf stays with the request */
            }
            worst = std::max(worst, res.iou_status);
            at += step;
        }
        res.iou_status = worst;
        res.hash = rc ? 0 : ftlstub_fnv1a(buf, b);
        u64 bad = 0;
        long long first = -1;
        for (u64 i = 0; i < b; i++)
            if (buf[i] != want[i] && bad++ == 0)
                first = (long long)i;
        kfree(want);
        kfree(buf);
        if (!rc || res.rc) {
            ftlstub_res_line(&res);
            ftlstub_result_add(" mismatches %llu first %lld", (unsigned long long)bad, first);
        }
        return rc;
    }

    if (!stream) {
        int rc = ftlstub_write_one(zone, dw ? NIO_OP_DW : NIO_OP_WRITE, a, (u32)b, (u32)d, stages, &o, &res);
        if (res.stuck)
            return rc;
        ftlstub_res_line(&res);
        ftlstub_result_add(" wlc %llu dpp %u", o.wlc, res.ndpp);
        return rc;
    }

    /* A stream: count write blocks from the offset on, Non-DW-WR and full
     * delayed writes by turns, each acknowledged as it ends; it stops at the
     * first failure. */
    if (a % zone->wr_blk_sz)
        return -EINVAL;
    struct ftlstub_opts wo;
    wo.wlc = o.wlc;
    u64 done = 0;
    int rc = 0;
    for (u64 i = 0; i < b; i++) {
        const bool odd = i & 1;
        wo.iou = odd ? o.iou : 0;
        rc = ftlstub_write_one(zone, odd ? NIO_OP_DW : NIO_OP_WRITE, a + i * zone->wr_blk_sz, (u32)zone->wr_data_sz,
                               (u32)(d + i), odd ? IOU_FLAG_DW_STAGES : 0, &wo, &res);
        if (rc)
            break;
        done++;
    }
    ftlstub_result_add(" written %llu wlc %llu dpp %u", (unsigned long long)done, o.wlc, res.ndpp);
    return rc;
}

/* ---- Many writes in flight --------------------------------------------------- */

#define FTLSTUB_BURST_THREADS 8
#define FTLSTUB_BURST_DEPTH 64

/* One write of a burst: acknowledged from its end_io, as an FTL learns of it. */
struct ftlstub_burst_slot {
    struct nio *io;
    struct ftlstub_hbuf hb;
    u64 off;
    u32 seed;
    u64 hash;
    bool busy;
    std::atomic<int> done;
    std::atomic<int> status;
};

struct ftlstub_burst {
    struct ndm_zone *zone;
    ndm_dfc_fn_t dfc;
    u64 first;                      /* zone offset of submitter 0's first WB */
    u64 count;                      /* WBs per submitter */
    u32 seed;
    u32 depth;
    u32 idx;                        /* this submitter: its DU is the first's + idx */
    u32 wlc;
    u64 written;
    int rc;
    struct ftlstub_burst_slot slots[FTLSTUB_BURST_DEPTH];
};

static void ftlstub_burst_end_io(struct nio *io, int status)
{
    struct ftlstub_burst_slot *s = (struct ftlstub_burst_slot *)(uintptr_t)io->end_io_data;
    ftlstub_end_ios.fetch_add(1, std::memory_order_relaxed);
    if (!status)
        PXM_IMP(ftlstub_ctrl, "ftlstub ack write off 0x%llx len %u seed %u hash 0x%016llx",
                (unsigned long long)s->off, (u32)s->io->bytes, s->seed, (unsigned long long)s->hash);
    s->status.store(status, std::memory_order_relaxed);
    s->done.store(1, std::memory_order_release);
}

static int ftlstub_burst_submit(struct ftlstub_burst *b, struct ftlstub_burst_slot *s, u64 k)
{
    struct ndm_zone *zone = b->zone;
    const u64 du_size = 1ull << zone->l2p->du_shift;
    const u32 len = (u32)zone->wr_data_sz;
    s->off = b->first + b->idx * du_size + k * zone->wr_blk_sz;
    s->seed = b->seed + b->idx * (u32)b->count + (u32)k;
    int rc = ftlstub_hbuf_get(zone, &s->hb, 1, len, false);
    if (rc)
        return rc;
    u8 *p = (u8 *)s->hb.map[0].cpuaddr;
    ftlstub_pattern(p, len, s->off, s->seed);
    s->hash = ftlstub_fnv1a(p, len);
    struct ftlstub_unit u = {};
    u.op = NIO_OP_WRITE;
    u.offset = s->off;
    u.len = len;
    u.nio_flags = NIO_FLAG_NO_WLC_STATE;
    u.wlc = (s32)b->wlc;
    u.hb = &s->hb;
    if ((rc = ftlstub_build_io(zone, &u, &s->io))) {
        ftlstub_hbuf_put(zone, &s->hb);
        return rc;
    }
    s->done.store(0, std::memory_order_relaxed);
    s->io->end_io_data = (u64)(uintptr_t)s;
    s->io->end_io = ftlstub_burst_end_io;
    if ((rc = ndm_submit_io(s->io, 0))) {
        ndm_put_early_io(s->io);
        ftlstub_hbuf_put(zone, &s->hb);
        return rc;
    }
    s->busy = true;
    return 0;
}

/* One submitter: its DU's WBs in order, depth of them in flight, until
 * count are written or one fails. */
static int ftlstub_burst_fn(void *arg)
{
    struct ftlstub_burst *b = (struct ftlstub_burst *)arg;
    u64 next = 0;
    u32 inflight = 0;
    int idle_ms = 0;
    while ((next < b->count && !b->rc) || inflight) {
        for (u32 i = 0; i < b->depth && next < b->count && !b->rc; i++)
            if (!b->slots[i].busy) {
                if ((b->rc = ftlstub_burst_submit(b, &b->slots[i], next))) {
                    PXM_ERR(ftlstub_ctrl, "ftlstub burst %u: write %llu not submitted: %d", b->idx,
                            (unsigned long long)next, b->rc);
                    break;
                }
                next++;
                inflight++;
            }
        b->dfc(b->zone, (int)b->depth);
        u32 reaped = 0;
        for (u32 i = 0; i < b->depth; i++) {
            struct ftlstub_burst_slot *s = &b->slots[i];
            if (!s->busy || !s->done.load(std::memory_order_acquire))
                continue;
            const int st = s->status.load(std::memory_order_relaxed);
            if (st && !b->rc)
                b->rc = st;
            if (!st)
                b->written++;
            ndm_put_early_io(s->io);
            ftlstub_hbuf_put(b->zone, &s->hb);
            s->busy = false;
            inflight--;
            reaped++;
        }
        if (reaped) {
            idle_ms = 0;
        } else if (++idle_ms > FTLSTUB_WAIT_MS) {
            /* The card may still move data through the buffers of the
             * requests left: they stay where they are. */
            PXM_ERR(ftlstub_ctrl, "ftlstub burst %u: %u requests never completed", b->idx, inflight);
            return -ETIMEDOUT;
        } else {
            msleep(1);
        }
    }
    return b->rc;
}

/* burst POS OFFSET COUNT SEED THREADS DEPTH: THREADS submitters, the t-th
 * on the DU t after OFFSET's, each writing COUNT whole WBs (Non-DW-WR) from
 * OFFSET's place in its DU on, DEPTH of them in flight. */
static int ftlstub_burst_cmd(const char *text)
{
    unsigned long long pos, off, count, seed, threads, depth;
    char extra;
    if (sscanf(text, "%*s %lli %lli %lli %lli %lli %lli %c", &pos, &off, &count, &seed, &threads, &depth, &extra) != 6 ||
        !threads || threads > FTLSTUB_BURST_THREADS || !depth || depth > FTLSTUB_BURST_DEPTH || !count ||
        count > 65536 || seed > 0xFFFFFFFFull)
        return -EINVAL;
    struct ndm_zone *zone = ftlstub_find_zone((long long)std::min(pos, 1ull << 20));
    if (!zone)
        return -ENOENT;
    const u64 du_size = 1ull << zone->l2p->du_shift;
    if (off % zone->wr_blk_sz || off / du_size + threads > zone->num_dus ||
        off % du_size + count * zone->wr_blk_sz > du_size)
        return -EINVAL;
    struct ndm_zone_params zp = {};
    int rc = ndm_get_zone_params(zone, &zp);
    if (rc || !zp.dfc_fn)
        return rc ? rc : -EOPNOTSUPP;
    struct ftlstub_burst *bs = (struct ftlstub_burst *)kcalloc(threads, sizeof(*bs), GFP_KERNEL);
    struct task_struct **ts = (struct task_struct **)kcalloc(threads, sizeof(*ts), GFP_KERNEL);
    if (!bs || !ts) {
        kfree(bs);
        kfree(ts);
        return -ENOMEM;
    }
    u32 started = 0;
    for (u32 t = 0; t < threads; t++) {
        struct ftlstub_burst *b = new (&bs[t]) ftlstub_burst();
        b->zone = zone;
        b->dfc = zp.dfc_fn;
        b->first = off;
        b->count = count;
        b->seed = (u32)seed;
        b->depth = (u32)depth;
        b->idx = t;
        b->wlc = ftlstub_wlc_default[0][pos].load();
        ts[t] = kthread_run(ftlstub_burst_fn, b, "ftlstub_burst%u", t);
        if (IS_ERR(ts[t])) {
            rc = (int)PTR_ERR(ts[t]);
            break;
        }
        started++;
    }
    u64 written = 0;
    bool stuck = false;
    for (u32 t = 0; t < started; t++) {
        int r = kthread_stop(ts[t]);
        if (r && !rc)
            rc = r;
        stuck |= r == -ETIMEDOUT;
        written += bs[t].written;
    }
    kfree(ts);
    /* A late end_io still writes into its slot. */
    if (!stuck)
        kfree(bs);
    ftlstub_result_add(" written %llu", (unsigned long long)written);
    return rc;
}

/* ---- Word-line commands through "ctl" ------------------------------------- */

/* Set by a command whose rc is a count, not an error. */
static bool ftlstub_rc_is_value;

/* wlctype POS T, dirty POS 0|1, fixup POS OFFSET WLC [only],
 * stable POS OFFSET CHECK [wlc=T], wlstat POS. */
static int ftlstub_wl_cmd(const char *text, const char *cmd)
{
    char copy[128];
    if (strlen(text) >= sizeof(copy))
        return -EINVAL;
    strcpy(copy, text);
    char *w[6];
    int n = ftlstub_words(copy, w, 6);
    unsigned long long pos, a = 0, b = 0;
    if (n < 2 || !ftlstub_num(w[1], &pos))
        return -EINVAL;
    struct ndm_zone *zone = ftlstub_find_zone((long long)std::min(pos, 1ull << 20));

    if (!strcmp(cmd, "wlctype") || !strcmp(cmd, "dirty")) {
        const bool ty = !strcmp(cmd, "wlctype");
        if (n != 3 || !ftlstub_num(w[2], &a) || a >= (ty ? WLC_NUM_CTX_TYPES : 2))
            return -EINVAL;
        if (!zone)
            return -ENOENT;
        if (ty)
            ftlstub_wlc_default[0][pos] = (u32)a;
        else
            ftlstub_dirty[0][pos] = (int)a;
        ftlstub_result_add(ty ? " wlc %llu" : " dirty %llu", a);
        return 0;
    }

    if (!strcmp(cmd, "wlstat")) {
        if (n != 2)
            return -EINVAL;
        if (!zone)
            return -ENOENT;
        struct ftlstub_wl *wl = ftlstub_wl_of(zone);
        const bool ctx = wl && wl->ctx && zone->wl_ctx_alloced;
        s64 avail = 0;
        if (wl && wl->pool && zone->dpp_pools[FTLSTUB_DPP_POOL]) {
            struct ndm_dpp_pool *p = zone->dpp_pools[FTLSTUB_DPP_POOL];
            spin_lock(&p->lock);
            avail = (s64)(p->freeq.prod - p->freeq.cons);
            spin_unlock(&p->lock);
        }
        ftlstub_result_add(" ctx %d types %u planes %u pool_bufs %d pool_free %lld wlc_bufs %u wlc %u dirty %d", ctx,
                           wl && wl->types ? zone->nwl_ctx_types : 0, wl ? wl->planes : 0,
                           wl && wl->pool ? wl->pool_count : 0, (long long)avail,
                           ctx ? ndm_get_num_bufs_for_wlc(zone) : 0, ftlstub_wlc_default[0][pos].load(),
                           ftlstub_dirty[0][pos].load());
        for (u32 i = 0; wl && wl->types && i < zone->nwl_ctx_types; i++) {
            const struct wl_ctx_type *t = &wl->types[i];
            ftlstub_result_add("\ntype %u scanner %u cache_rt %u erase %u dp %u size %llu hash 0x%016llx", t->id,
                               t->scanner, t->cache_rt, t->erase, t->dp, (unsigned long long)t->template_size,
                               (unsigned long long)ftlstub_fnv1a((const u8 *)t->template_buf, t->template_size));
        }
        return 0;
    }

    if (!strcmp(cmd, "fixup")) {
        const bool only = n == 5 && !strcmp(w[4], "only");
        if ((n != 4 && !only) || !ftlstub_num(w[2], &a) || a > INT64_MAX || !ftlstub_num(w[3], &b) ||
            b >= WLC_NUM_CTX_TYPES)
            return -EINVAL;
        if (!zone)
            return -ENOENT;
        if (a % zone->rd_blk_sz)
            return -EINVAL;
        u8 *buf = (u8 *)kmalloc(zone->rd_blk_sz, GFP_KERNEL);
        if (!buf)
            return -ENOMEM;
        memset(buf, 0xA5, zone->rd_blk_sz);
        struct ftlstub_unit u = {};
        u.op = NIO_OP_READ;
        u.offset = a;
        u.len = (u32)zone->rd_blk_sz;
        u.nio_flags = only ? NIO_FLAG_WLC_ONLY : NIO_FLAG_WLC_FIXUP;
        u.wlc = (s32)b;
        u.buf = buf;
        struct ftlstub_io_res res = {};
        /* Synchronous: with "only" the request never reaches the card and
         * no end_io comes. */
        ndm_wlfixup_start(zone);
        int rc = ftlstub_do_io(zone, &u, &res);
        ndm_wlfixup_end(zone);
        ftlstub_result_add(" iou_status %u hash 0x%016llx wlc %llu flags 0x%x", res.iou_status,
                           (unsigned long long)(only ? 0 : res.hash), b, u.nio_flags);
        kfree(buf);
        return rc;
    }

    if (!strcmp(cmd, "stable")) {
        unsigned long long wlc = FTLSTUB_DATA_ERASE_WLC;
        if (n == 5 && (strncmp(w[4], "wlc=", 4) || !ftlstub_num(w[4] + 4, &wlc) || wlc >= WLC_NUM_CTX_TYPES))
            return -EINVAL;
        if ((n != 4 && n != 5) || !ftlstub_num(w[2], &a) || a > INT64_MAX || !ftlstub_num(w[3], &b) || b > 1)
            return -EINVAL;
        if (!zone)
            return -ENOENT;
        struct early_iorp rp = {};
        rp.op = NIO_OP_ERASE;
        rp.num_iounits = 1;
        struct nio *io = nullptr;
        int rc = ndm_get_early_io(zone, &rp, &io);
        if (rc)
            return rc;
        io->op = NIO_OP_ERASE;
        io->cnt = 1;
        io->wlc_type = (s32)wlc;
        io->iou[0].offset = a;
        io->iou[0].len = (s32)zone->er_blk_sz;
        io->iou[0].flags = 0;
        rc = ndm_is_eb_stable(zone, io, (int)b);
        ftlstub_result_add(" iouf 0x%x wlc %llu", io->iou[0].flags, wlc);
        ndm_put_early_io(io);
        ftlstub_rc_is_value = rc >= 0;
        return rc;
    }
    return -EINVAL;
}

static int ftlstub_ctl_show(struct vreg *r, char *buf, size_t len)
{
    (void)r;
    mutex_lock(&ftlstub_io_mutex);
    size_t n = std::min(ftlstub_result_len, len);
    if (ftlstub_result)
        memcpy(buf, ftlstub_result, n);
    mutex_unlock(&ftlstub_io_mutex);
    return (int)n;
}

/* The "ctl" commands. Reading "ctl" gives the result: its first line is
 * "ftlstub CMD rc N" followed by " KEY VALUE" pairs; later lines are data.
 * POS is the zone's position on gateway 0; numbers take 0x; rc -22 for bad
 * syntax, -2 for a zone not announced.
 *
 * Unchanged: ret status|cleanup|offline|mark N; secure_erase|reconfig|
 * reconstruct_done POS; du_bad POS DU LANE; ec POS OFFSET; where POS OFFSET;
 * setalt|scan POS ALT1 ALT2 [SKIP]; clear POS;
 * read|readback POS OFFSET LEN sync|async [FLAGS]  (FLAGS among 0x400 0x800
 *   0x2000 0x40000; 0x40000 is NIO_FLAG_CHECK_WRITTEN);
 * check POS OFFSET LEN SEED [base=B] [flags=F] [tmpl=T]  (tmpl=T compares
 *   with type T's template instead of the (base, SEED) pattern).
 *
 * Writes (result line as before, then " wlc T dpp N"):
 *   write POS OFFSET LEN SEED [flags=F] [iou=I] [skip=S] [wlc=T]
 *   dw POS OFFSET LEN SEED STAGES [flags=F] [iou=I] [skip=S] [wlc=T]
 *   stream POS OFFSET COUNT SEED [iou=I] [wlc=T]   (" written K wlc T dpp N")
 *   -> "ftlstub write rc N iou_status U hash 0x%016llx end_io E early X
 *       mtag 0x%x wlc T dpp N"
 *   T (0-12) is the nio's word-line context type; without wlc= the zone's
 *   default (wlctype). Write flags= may add 0x20000 (NIO_FLAG_NO_WLC_STATE).
 *   The data lie in a host buffer per plane at their offset in the WB,
 *   passed by DMA descriptor: on a zone with word-line contexts DPP buffers
 *   (dpp N: 1, or 2 for a double-plane write longer than one plane; the
 *   stand-in returns its reference after end_io, the cache keeps its own),
 *   elsewhere mappings of the stand-in's own (dpp 0); a Non-DW-WR of one
 *   plane is premapped. rc -12 when the pool has no buffer left. Every
 *   stage of a delayed write of one WB, split over several commands or not,
 *   uses one buffer, kept until a commit stage of it ends: the card reads
 *   its host copy through it (at most 16 open at once, else rc -28). A
 *   delayed write needs its columns made ready first (setalt), else rc -13.
 *   A request that never ends within 10 s answers -110 and keeps its
 *   buffers; its late end_io logs "ftlstub late end_io off 0x.. status S"
 *   (never an ack) and frees them at the next command.
 * wlctype POS T        -> "ftlstub wlctype rc 0 wlc T"     (initially 0)
 * dirty POS 0|1        -> "ftlstub dirty rc 0 dirty D"     (initially 0; a mounted
 *   instance's own dirty mode takes its place)
 * erase POS OFFSET LEN sync|async [FLAGS] [wlc=T]
 *   -> as before, then " stable S iouf 0x%x wlc T": on a zone with contexts
 *   ndm_is_eb_stable(zone, nio, dirty) runs first (S its result, iouf the
 *   first IOUnit's flags after it); T defaults to 10 ("data erase").
 *   S -1 and no call on zones without contexts. A negative S fails the
 *   erase with S before it is submitted.
 * stable POS OFFSET CHECK [wlc=T]
 *   -> "ftlstub stable rc N iouf 0x%x wlc T": ndm_is_eb_stable on an erase
 *   nio of one IOUnit (OFFSET, one EB) with check flag CHECK (0|1), not
 *   submitted; N is its result (count 0-4, or a negative errno); iouf has
 *   0x2000000 when the EB needs stabilising. A probe that finds the EB
 *   unstable fills the erase context's seg_eb_info record 0 of the DU,
 *   which only an erase of that EB empties: a second such probe before
 *   it freezes the card ("Bad state of seg_eb_info").
 * fixup POS OFFSET WLC [only]
 *   -> "ftlstub fixup rc N iou_status U hash 0x%016llx wlc T flags 0x%x":
 *   one read of one read block at OFFSET (read-block aligned), nio flag
 *   0x8000 (0x10000 with "only": the fix-up without the read; hash 0),
 *   wlc_type WLC, synchronous, between ndm_wlfixup_start and _end.
 * wlstat POS
 *   -> "ftlstub wlstat rc 0 ctx C types N planes P pool_bufs B pool_free F
 *       wlc_bufs W wlc T dirty D" (C 1 while the zone has contexts; B the DPP
 *   pool's size, F its free buffers, W ndm_get_num_bufs_for_wlc; 0 without
 *   contexts), then per type one line
 *   "type I scanner S cache_rt C erase E dp D size N hash 0x%016llx"
 *   (hash: FNV-1a 64 of the whole template, as the write lines' hash).
 *
 * Word-line start-up runs when a zone of flash type 5 is announced (log
 * "ftlstub wl start zone NAME types 13 planes P dpp B"); the shutdown at
 * the zone's cleanup or when the stand-in unloads (vmhost stop), before the
 * scheduler stops: "ftlstub wl stop zone NAME".
 *
 * The template of type T (ftlstub_tmpl_byte): one plane's WB of N bytes
 * (N = the zone's WB data size); bytes 0-7 "WLFILLER", 8-11 T and 12-15 N
 * (little endian), byte i >= 16 = (u8)(13 * i + 53 * T + 0x5A). A page
 * written with it holds template byte (zone offset mod WB stride). */
static int ftlstub_run(const char *text, char *cmd)
{
    char what[16];
    long long a = 0, b = 0, c = 0;
    int n = sscanf(text, "%31s", cmd);
    if (n != 1)
        return -EINVAL;

    if (!strcmp(cmd, "ret")) {
        if (sscanf(text, "%*s %15s %lli", what, &a) != 2 || a < -4095 || a > 0)
            return -EINVAL;
        std::atomic<int> *slot = !strcmp(what, "status")    ? &ret_status
                                 : !strcmp(what, "cleanup") ? &ret_cleanup
                                 : !strcmp(what, "offline") ? &ret_offline
                                 : !strcmp(what, "mark")    ? &ret_mark
                                                            : nullptr;
        if (!slot)
            return -EINVAL;
        slot->store((int)a);
        return 0;
    }

    int (*notify)(struct ndm_zone *) = !strcmp(cmd, "secure_erase")       ? ndm_notify_zone_secure_erase
                                       : !strcmp(cmd, "reconfig")         ? ndm_notify_zone_reconfig
                                       : !strcmp(cmd, "reconstruct_done") ? ndm_notify_reconstruct_done
                                                                          : nullptr;
    if (notify) {
        if (sscanf(text, "%*s %lli", &a) != 1)
            return -EINVAL;
        struct ndm_zone *zone = ftlstub_find_zone(a);
        return zone ? notify(zone) : -ENOENT;
    }
    if (!strcmp(cmd, "read") || !strcmp(cmd, "readback") || !strcmp(cmd, "erase") || !strcmp(cmd, "ec") ||
        !strcmp(cmd, "where"))
        return ftlstub_io_cmd(text, cmd);
    if (!strcmp(cmd, "write") || !strcmp(cmd, "dw") || !strcmp(cmd, "check") || !strcmp(cmd, "stream") ||
        !strcmp(cmd, "setalt") || !strcmp(cmd, "scan") || !strcmp(cmd, "clear"))
        return ftlstub_wr_cmd(text, cmd);
    if (!strcmp(cmd, "burst"))
        return ftlstub_burst_cmd(text);
    if (!strcmp(cmd, "wlctype") || !strcmp(cmd, "dirty") || !strcmp(cmd, "fixup") || !strcmp(cmd, "stable") ||
        !strcmp(cmd, "wlstat"))
        return ftlstub_wl_cmd(text, cmd);
    if (!strcmp(cmd, "ftl")) {
        char copy[128];
        snprintf(copy, sizeof(copy), "%s", text);
        return ftlstub_ftl_cmd(copy, ftlstub_find_zone);
    }
    if (!strcmp(cmd, "seg") || !strcmp(cmd, "refresh") || !strcmp(cmd, "sbrewrite") || !strcmp(cmd, "segh")) {
        char copy[128];
        snprintf(copy, sizeof(copy), "%s", text);
        return ftlstub_seg_cmd(copy, ftlstub_find_zone);
    }
    if (!strcmp(cmd, "getseg") || !strcmp(cmd, "passive") || !strcmp(cmd, "markdirty") || !strcmp(cmd, "zombie") ||
        !strcmp(cmd, "baddu") || !strcmp(cmd, "rdwl") || !strcmp(cmd, "ftlstub")) {
        char copy[128];
        snprintf(copy, sizeof(copy), "%s", text);
        return ftlstub_fseg_cmd(copy, ftlstub_find_zone);
    }
    if (!strcmp(cmd, "alloc") || !strcmp(cmd, "commit") || !strcmp(cmd, "put") || !strcmp(cmd, "deact")) {
        char copy[128];
        snprintf(copy, sizeof(copy), "%s", text);
        return ftlstub_alloc_cmd(copy, ftlstub_find_zone);
    }
    if (!strcmp(cmd, "alt")) {
        char copy[128];
        snprintf(copy, sizeof(copy), "%s", text);
        return ftlstub_alt_cmd(copy, ftlstub_find_zone);
    }
    if (!strcmp(cmd, "rmap")) {
        char copy[128];
        snprintf(copy, sizeof(copy), "%s", text);
        return ftlstub_rmap_cmd(copy, ftlstub_find_zone);
    }
    if (!strcmp(cmd, "map")) {
        char copy[128];
        snprintf(copy, sizeof(copy), "%s", text);
        return ftlstub_map_cmd(copy, ftlstub_find_zone);
    }
    if (!strcmp(cmd, "io")) {
        char copy[128];
        snprintf(copy, sizeof(copy), "%s", text);
        return ftlstub_io_cmd(copy, ftlstub_find_zone);
    }
    if (!strcmp(cmd, "schan")) {
        char copy[128];
        snprintf(copy, sizeof(copy), "%s", text);
        return ftlstub_schan_cmd(copy, ftlstub_find_zone);
    }
    if (!strcmp(cmd, "du_bad")) {
        if (sscanf(text, "%*s %lli %lli %lli", &a, &b, &c) != 3)
            return -EINVAL;
        struct ndm_zone *zone = ftlstub_find_zone(a);
        /* A negative DU index reaches the scheduler as the FTL would pass it. */
        return zone ? ndm_notify_du_bad(zone, (u32)b, (u32)c) : -ENOENT;
    }
    return -EINVAL;
}

static int ftlstub_ctl_write(struct vreg *r, u64 val, const char *buf, size_t len)
{
    (void)r;
    (void)val;
    char cmd[32] = "";
    /* The text is not terminated, and a command stops at its first line. */
    char text[128];
    size_t n = std::min(len, sizeof(text) - 1);
    memcpy(text, buf, n);
    text[n] = '\0';
    mutex_lock(&ftlstub_io_mutex);
    ftlstub_result_len = 0;
    if (ftlstub_result)
        ftlstub_result[0] = '\0';
    ftlstub_rc_is_value = false;
    ftlstub_reap();
    int rc = len < sizeof(text) ? ftlstub_run(text, cmd) : -EINVAL;
    const bool value = ftlstub_rc_is_value;
    /* The first line of the result is the log's line. */
    char line[256];
    snprintf(line, sizeof(line), "ftlstub %s rc %d", cmd, rc);
    size_t head = strlen(line);
    if (ftlstub_result && ftlstub_result_len + head + 1 < FTLSTUB_RESULT_SIZE) {
        memmove(ftlstub_result + head, ftlstub_result, ftlstub_result_len + 1);
        memcpy(ftlstub_result, line, head);
        ftlstub_result_len += head;
    }
    const char *rest = ftlstub_result ? ftlstub_result + head : "";
    const char *nl = strchr(rest, '\n');
    PXM_IMP(ftlstub_ctrl, "%s%.*s", line, nl ? (int)(nl - rest) : (int)strlen(rest), rest);
    mutex_unlock(&ftlstub_io_mutex);
    return rc && !value ? rc : (int)len;
}

static void ftlstub_unregister(int taken)
{
    /* Reverse order of pxm_module_init's registrations. */
    if (taken > 5)
        ndm_unregister_init_callback(ftlstub_init);
    if (taken > 4)
        ndm_unregister_mark_schan_bad_callback(ftlstub_mark);
    if (taken > 3)
        ndm_unregister_offline_callback(ftlstub_offline);
    if (taken > 2)
        ndm_unregister_ftl_zone_status_callback(ftlstub_status);
    if (taken > 1)
        ndm_unregister_cleanup_callback(ftlstub_cleanup);
    if (taken > 0)
        ndm_unregister_init_comp_callback(ftlstub_init_comp);
}

static void ftlstub_remove_ctrl(void)
{
    cleanup_some_registers2(&ftlstub_ctl_reg, 1);
    pxmdebug_unregister(ftlstub_ctrl);
    ftlstub_ctrl = nullptr;
    kfree(ftlstub_result);
    ftlstub_result = nullptr;
    ftlstub_result_len = 0;
}

int pxm_module_init(void)
{
    /* Module-wide services first, as the drive submodule starts them. */
    rate_limit_module_init();
    ret_status = ret_cleanup = ret_offline = ret_mark = 0;
    ftlstub_end_ios = 0;
    ftlstub_stuck = nullptr;
    memset((void *)ftlstub_odws, 0, sizeof(ftlstub_odws));
    memset(ftlstub_zones, 0, sizeof(ftlstub_zones));
    memset(ftlstub_wls, 0, sizeof(ftlstub_wls));
    for (u32 g = 0; g < NDM_MAX_DEVS; g++)
        for (u32 p = 0; p < NDM_MAX_ZONES; p++) {
            ftlstub_wlc_default[g][p] = 0;
            ftlstub_dirty[g][p] = 0;
        }

    ftlstub_result = (char *)kzalloc(FTLSTUB_RESULT_SIZE, GFP_KERNEL);
    ftlstub_result_len = 0;
    if (!ftlstub_result)
        return -ENOMEM;
    int rc = pxmdebug_register("ftlstub", FTLSTUB_FEATURE_ID, (u32)-1, 0, &ftlstub_ctrl, "");
    if (rc) {
        kfree(ftlstub_result);
        ftlstub_result = nullptr;
        return rc;
    }
    rc = init_reg_single2(0, &ftlstub_ctl_reg, "ctl", 0, VREG_OWNER | VREG_WRITABLE | VREG_READABLE, ftlstub_ctrl,
                          nullptr);
    if (rc) {
        pxmdebug_unregister(ftlstub_ctrl);
        ftlstub_ctrl = nullptr;
        kfree(ftlstub_result);
        ftlstub_result = nullptr;
        return rc;
    }
    ftlstub_ctl_reg.write = ftlstub_ctl_write;
    ftlstub_ctl_reg.show = ftlstub_ctl_show;

    /* Init complete must be in place before init announces the cards. */
    int taken = 0;
    rc = ndm_register_init_comp_callback(ftlstub_init_comp);
    if (!rc && ++taken)
        rc = ndm_register_cleanup_callback(ftlstub_cleanup);
    if (!rc && ++taken)
        rc = ndm_register_ftl_zone_status_callback(ftlstub_status);
    if (!rc && ++taken)
        rc = ndm_register_offline_callback(ftlstub_offline);
    if (!rc && ++taken)
        rc = ndm_register_mark_schan_bad_callback(ftlstub_mark);
    if (!rc && ++taken)
        rc = ndm_register_init_callback(ftlstub_init, nullptr);
    if (rc) {
        PXM_ERR(ftlstub_ctrl, "ftlstub registration %d failed with error %d", taken, rc);
        ftlstub_unregister(taken);
        ftlstub_remove_ctrl();
        return rc;
    }
    return 0;
}

void pxm_module_exit(void)
{
    ftlstub_unregister(6);
    /* The FTL goes before the scheduler unloads: its zones still do I/O,
     * and no cleanup callback will come for them. */
    for (u32 g = 0; g < NDM_MAX_DEVS; g++)
        for (u32 p = 0; p < NDM_MAX_ZONES; p++)
            if (ftlstub_zones[g][p]) {
                mutex_lock(&ftlstub_io_mutex);
                ftlstub_ftl_zone_down(ftlstub_zones[g][p], g, p);
                mutex_unlock(&ftlstub_io_mutex);
                ftlstub_wl_stop(ftlstub_zones[g][p], g, p);
            }
    /* What the card still holds of a request that never ended stays: the
     * card may yet move data through it. */
    mutex_lock(&ftlstub_io_mutex);
    ftlstub_reap();
    for (struct ftlstub_open_dw &o : ftlstub_odws)
        if (o.zone && !o.users)
            ftlstub_odw_release_zone(o.zone);
    mutex_unlock(&ftlstub_io_mutex);
    ftlstub_remove_ctrl();
    memset(ftlstub_zones, 0, sizeof(ftlstub_zones));
    memset(ftlstub_wls, 0, sizeof(ftlstub_wls));
    rate_limit_module_exit();
}
