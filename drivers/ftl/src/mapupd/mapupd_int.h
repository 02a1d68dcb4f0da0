/* What the map-update entry points share: filling and voiding ring slots.
 * Callers hold the ring lock (get_map_buffer). */
#pragma once

#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "kplat/atomic.h"
#include "kplat/sched.h"

static inline void mapupd_fill(struct btu_device *dev, u32 idx, u32 ns, u64 lbn, u32 pbn, u32 dattr, u16 mattr,
                               u32 old, u32 kind)
{
    struct mt_map_buf_entry *e = get_map_buf_from_index(dev, idx);
    e->lbn = lbn;
    e->pbn = pbn;
    e->dattr = dattr;
    e->ns = (u16)ns;
    e->mattr = mattr;
    *get_old_parr_buf_from_index(dev, idx) = old;
    *get_caller_buf_from_index(dev, idx) = kind;
}

/* A void slot keeps its place in the ring order and changes nothing. */
static inline void mapupd_void(struct btu_device *dev, u32 idx, u32 kind)
{
    mapupd_fill(dev, idx, 0, 0, 0, 0, MTLOG_ATTR_DEFAULT, 0, kind);
    get_map_buf_from_index(dev, idx)->cls = 0;
}

static inline void mapupd_done(struct btu_device *dev, u32 idx, qftl_map_done_fn fn, void *arg, int status)
{
    struct mt_cb_buf_entry *c = get_cb_buf_from_index(dev, idx);
    c->fn = fn;
    c->arg = arg;
    c->status = status;
}

/* A caller that sleeps until its record's completion ran (never on the
 * writer, never under the ring lock). */
struct mapupd_waiter {
    int pending;
    int status;
};

static inline void mapupd_waiter_done(struct mapupd_waiter *w, int status)
{
    w->status = status;
    smp_mb();
    WRITE_ONCE(w->pending, 0);
}

static inline int mapupd_waiter_wait(struct mapupd_waiter *w)
{
    for (;;) {
        smp_mb();
        if (!READ_ONCE(w->pending))
            return w->status;
        msleep(1);
    }
}
