/* Idle GC: a timer that claims the GC thread for a pass while the disk is
 * quiet, and the per-cycle decisions of that pass. */
#pragma once

#include "ftl/src/gc/btu_gc.h"

/* Idle GC is on for the instance (feature bit or module parameter). */
bool gc_idle_enabled(struct btu_device *dev);
/* The "igc%s" timer of the instance, when idle GC is on: 0, or -12 when it
 * could not be registered. */
int gc_idle_timer_start(struct btu_device *dev);
void gc_idle_timer_stop(struct btu_device *dev);

/* The timer's callback: samples user traffic and may start an idle pass.
 * Stores the next period and returns it. */
int monitor_idle_gc(void *arg, u32 *period);
/* 1: stop idle GC now (the reason is counted), 0: go on. */
int vd_gc_should_stop_igc(struct btu_device *dev, s64 rd, s64 wr);

/* One idle cycle's decision, after the set's gain and cost are known: true
 * when idle GC stopped and the set is not to be moved. Otherwise the next
 * ratio is computed without applying it to the limiter. */
bool gc_idle_cycle(struct gc_state *g, s64 gain, s64 cost);
/* A regular request arrived while an idle set moves: the limiter comes on
 * and the regular kind gets its full slot budget, once. */
void gc_idle_forced_stop(struct gc_state *g, bool draining);
