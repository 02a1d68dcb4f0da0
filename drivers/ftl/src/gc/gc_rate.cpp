/* When regular GC is due and how fast user writes may go while it runs.
 * All divisions are unsigned, as the segment counts are. */
#include "ftl/src/gc/gc_pass.h"
#include "ftl/src/pool/btu_fseg.h"

static u32 bad_share(struct btu_device *dev)
{
    const u32 e = dev->ebs_per_seg;
    return dev->acct->bad.load() + dev->full_bad_ebs.load() / e + (dev->one_col_ebs.load() / e) / 2;
}

u32 gc_idle_threshold(struct gc_state *g, u32 base)
{
    return g->dev->acct ? base + bad_share(g->dev) : base;
}

u32 gc_used_segs(struct gc_state *g) { return btu_gc_effective_used(g->dev); }

u32 gc_threshold(struct gc_state *g)
{
    struct btu_device *dev = g->dev;
    if (__atomic_load_n(&dev->btu_state_flags, __ATOMIC_RELAXED) & BTU_ST_REBUILD_INIT)
        return dev->passive_thr + 2 * g->pools;
    if (g->gc_mode.load() == GC_MODE_IDLE)
        return gc_idle_threshold(g, g->igc_thresh);
    return dev->passive_thr;
}

bool gc_regular_due(struct gc_state *g) { return gc_used_segs(g) >= gc_threshold(g); }

bool gc_usb_due(struct gc_state *g) { return g->dev->acct->usb_passive.load() >= g->dev->dirty_trigger; }

u32 gc_half_threshold(struct gc_state *g)
{
    /* The segment layer's passive threshold already carries the
     * alternative for a nearly full map and the rebuild margin. */
    return btu_gc_passive_threshold(g->dev);
}

struct gc_rate gc_decide_rate(u32 U, u32 T, u32 H, u32 P, u32 blocks_per_seg, s64 gain, bool sos)
{
    struct gc_rate r = {gain, false, false, false};
    if (!sos && U < T && T - U < 2 * P) {
        r.gain += (s64)(T - U) * blocks_per_seg;
        r.inc = true;
    }
    if (U > T + 5 * P) {
        r.zero = true;
        r.gain = 0;
    } else if (U > H + 3 * P) {
        r.half = true;
        r.gain /= 2;
    }
    return r;
}
