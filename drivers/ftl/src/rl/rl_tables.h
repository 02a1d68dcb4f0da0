/* The limiters' two tables, shared by the slot and the credit code. */
#pragma once

#include "kplat/lock.h"
#include "ftl/src/rl/rate_limit.h"

/* Lives on the sleeping consumer's stack while it is queued. */
struct rl_waiter {
    struct rl_waiter *next;
    s64 remaining;                  /* still owed; 0 once served */
    wait_queue_head_t *wq;
};

struct rate_controller {
    spinlock_t lock;                /* queue, ratio, on/off */
    u32 in_use;
    u32 can_wait;
    struct rl_waiter *tail, *head;
    wait_queue_head_t producer_wq;
    wait_queue_head_t *wqs;         /* RATE_LIMIT_MAX_IDS consumer queues */
    u64 ticket;
    s32 remote;                     /* -1: none */
    u32 enabled;
    s64 ratio;
    s64 producer_wait;              /* whole units; 0: no pacing */
    /* Turn-offs so far: a consumer or producer that a turn-off (and maybe
     * a turn-on) overtook knows its debt was forgiven. */
    u64 gen;
    /* Paid by a producer for a consumer that took the balance negative but
     * had not queued yet; that consumer collects it when it queues. */
    s64 parked;
};

/* Updated lock-free by every consumer and producer: cache lines of its own. */
struct alignas(64) rl_counters {
    s64 credits;
    s64 max_credits;
    s64 pw_count;
    s64 added_units;
    s64 got_units;
    s64 got_count;
    s64 wait_count;
    s64 rwait_count;
    s64 cur_waiters;
    s64 wt_credits;
    s64 rel_wt_credits;
    s64 nowait_exit;
    s64 dispatch_exit;
};

extern struct rate_controller rl_ctl[RATE_LIMIT_MAX_IDS];
extern struct rl_counters rl_cnt[RATE_LIMIT_MAX_IDS];

template <typename T> static inline T rl_ld(const T &v) { return __atomic_load_n(&v, __ATOMIC_SEQ_CST); }
template <typename T> static inline void rl_st(T &v, T x) { __atomic_store_n(&v, x, __ATOMIC_SEQ_CST); }
static inline s64 rl_add(s64 &v, s64 x) { return __atomic_fetch_add(&v, x, __ATOMIC_SEQ_CST); }
static inline void rl_count(s64 &v, s64 x) { __atomic_fetch_add(&v, x, __ATOMIC_RELAXED); }

/* Asserts the id is in range and allocated. */
void rl_check(int id);
void rl_check_range(int id);
/* Takes the head waiter off (lock held), sets its debt to 0 and wakes it;
 * returns what it was owed. The record may be gone once this returns. */
s64 rl_release_head(struct rate_controller *c, struct rl_counters *n);
