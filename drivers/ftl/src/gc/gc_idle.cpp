/* Idle GC. The sampler runs in the base module's timer thread and only
 * claims the GC thread (gc_mode 0 -> 2) and wakes it; the stop test runs on
 * the GC thread between the cycles of the pass. */
#include "diagnostic/pxm_timer.h"
#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/core/pxm_bdev.h"
#include "ftl/src/gc/gc_idle.h"
#include "ftl/src/gc/gc_pass.h"
#include "ftl/src/rl/rate_limit.h"
#include "kplat/sched.h"

#define IGC_NAME_LEN 10

bool gc_idle_enabled(struct btu_device *dev) { return (dev->dyn_feature_word & 1) || idle_gc_enable; }

int gc_idle_timer_start(struct btu_device *dev)
{
    struct gc_state *g = gc_of(dev);
    if (!gc_idle_enabled(dev))
        return 0;
    struct pxm_timer_desc d = {};
    char name[IGC_NAME_LEN];
    snprintf(name, sizeof(name), "igc%.6s", dev->name);
    memcpy(d.name, name, sizeof(name));
    d.callback = monitor_idle_gc;
    d.arg = dev;
    d.period = idle_gc_sample_freq_sec;
    d.flags = 0;
    g->igc_timer = pxm_timer_register(&d);
    return g->igc_timer ? 0 : -ENOMEM;
}

void gc_idle_timer_stop(struct btu_device *dev)
{
    struct gc_state *g = gc_of(dev);
    if (!g->igc_timer)
        return;
    pxm_timer_unregister((struct pxm_timer *)g->igc_timer);
    g->igc_timer = nullptr;
}

static void user_bytes(struct gc_state *g, s64 *rd, s64 *wr)
{
    u64 r = 0, w = 0;
    if (g->bdev)
        bdev_get_usr_stats(g->bdev, &r, &w);
    *rd = (s64)r;
    *wr = (s64)w;
}

int monitor_idle_gc(void *arg, u32 *period)
{
    struct btu_device *dev = (struct btu_device *)arg;
    struct gc_state *g = gc_of(dev);
    *period = g->monitor_frequency_sec;
    const u32 st = __atomic_load_n(&dev->btu_state_flags, __ATOMIC_RELAXED);
    if (kthread_should_stop() || (st & (BTU_ST_ADMIN_OFFLINE | BTU_ST_RO)))
        return (int)*period;
    s64 rd, wr;
    user_bytes(g, &rd, &wr);
    u32 none = GC_MODE_NONE;
    if (g->gc_mode.load() == GC_MODE_NONE && gc_used_segs(g) >= gc_idle_threshold(g, g->igc_thresh) &&
        rd - g->sample_last_read_bytes < g->max_read_allowed_bytes &&
        wr - g->sample_last_write_bytes < g->max_write_allowed_bytes &&
        g->gc_mode.compare_exchange_strong(none, GC_MODE_IDLE)) {
        /* The REG limiter stays off: an idle pass does not pace users. */
        g->gc_request.fetch_or(GC_RQ_REGULAR);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        g->gc_wakeup = 1;
        wake_up(&g->gc_wq);
    }
    g->idle_gc_total_samples++;
    g->sample_last_read_bytes = rd;
    g->sample_last_write_bytes = wr;
    return (int)*period;
}

int vd_gc_should_stop_igc(struct btu_device *dev, s64 rd, s64 wr)
{
    struct gc_state *g = gc_of(dev);
    const u32 U = gc_used_segs(g);
    if (U <= gc_threshold(g)) {
        g->completed_runs++;
        return 1;
    }
    if (rd - g->gc_last_usr_read_bytes > g->max_rd_alwed_bytes_idle_gc ||
        wr - g->gc_last_usr_write_bytes > g->max_wr_alwed_bytes_idle_gc) {
        g->user_interrupted_runs++;
        return 1;
    }
    if (U < gc_idle_threshold(g, g->lspace_thresh) && g->cur_vi_ratio < g->max_vi_ratio_threshold) {
        g->stop_vi_ratio++;
        return 1;
    }
    g->successful_runs++;
    g->total_user_reads_bytes += rd - g->gc_last_usr_read_bytes;
    g->total_user_write_bytes += wr - g->gc_last_usr_write_bytes;
    g->gc_last_usr_read_bytes = rd;
    g->gc_last_usr_write_bytes = wr;
    return 0;
}

bool gc_idle_cycle(struct gc_state *g, s64 gain, s64 cost)
{
    s64 rd, wr;
    user_bytes(g, &rd, &wr);
    if (vd_gc_should_stop_igc(g->dev, rd, wr)) {
        /* A poster that turned the pass regular meanwhile keeps it. */
        u32 idle = GC_MODE_IDLE;
        if (g->gc_mode.compare_exchange_strong(idle, GC_MODE_NONE)) {
            g->gc_request.fetch_and(~GC_RQ_REGULAR);
            return true;
        }
    }
    g->avg_vi_ratio = g->avg_vi_ratio ? (g->avg_vi_ratio + g->cur_vi_ratio) / 2 : g->cur_vi_ratio;
    g->cur_vi_ratio = calc_add_ratio(cost, gain > 0 ? (u64)gain : 0);
    return false;
}

void gc_idle_forced_stop(struct gc_state *g, bool draining)
{
    turn_on_rate_limit(g->reg_rl_id);
    rate_limit_set_ratio(g->reg_rl_id, g->cur_vi_ratio);
    if (!draining)
        g->io[GC_KIND_REG].free_slots.fetch_add(g->num_io_slots_regular_gc - g->num_io_slots_idle_gc);
    g->ctr[GCC_IGC_FORCED_STOP]++;
}
