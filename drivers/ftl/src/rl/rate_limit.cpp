/* Limiter slots: the module's tables, allocation, on/off, settings and the
 * statistics. */
#include "ftl/src/rl/rl_tables.h"

#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "kplat/mem.h"
#include "kplat/seq.h"

// Hands out limiter ids from a fixed table, switches limiters on and off and sets their
// parameters; a second table under the same index holds the balance and statistics. A new slot
// starts off, with ratio 0. Turn it on before setting the ratio, and set the ratio before the
// ceiling, which is computed from it. Turning off clears ratio and balance and releases the
// sleepers, so the ratio must be set again after the next turn-on.
struct rate_controller rl_ctl[RATE_LIMIT_MAX_IDS];
struct rl_counters rl_cnt[RATE_LIMIT_MAX_IDS];
/* Slot allocation and module exit. Usable before the module init too. */
static DEFINE_SEMAPHORE(rate_ctlr_lock);

void rl_check_range(int id)
{
    PXM_ASSERT(id > 0 && id < RATE_LIMIT_MAX_IDS);
}

void rl_check(int id)
{
    rl_check_range(id);
    PXM_ASSERT(rl_ld(rl_ctl[id].in_use));
}

// The queue must not be empty: the head is dereferenced unchecked.
s64 rl_release_head(struct rate_controller *c, struct rl_counters *n)
{
    struct rl_waiter *w = c->head;
    // Fetched now because w is off limits after the exchange. The queue head itself belongs to the
    // slot and outlives the waiter.
    wait_queue_head_t *wq = w->wq;
    rl_st(c->head, w->next);
    if (!c->head)
        c->tail = nullptr;
    /* After the exchange the waiter may return and its record go. */
    const s64 owed = __atomic_exchange_n(&w->remaining, 0, __ATOMIC_SEQ_CST);
    wake_up(wq);
    rl_count(n->cur_waiters, -1);
    return owed;
}

int rate_limit_module_init(void)
{
    memset((void *)rl_ctl, 0, sizeof(rl_ctl));
    memset((void *)rl_cnt, 0, sizeof(rl_cnt));
    sema_init(&rate_ctlr_lock, 1);
    return 0;
}

void rate_limit_module_exit(void)
{
    down(&rate_ctlr_lock);
    for (int id = 1; id < RATE_LIMIT_MAX_IDS; id++) {
        if (!rl_ctl[id].in_use)
            continue;
        // No draining here, unlike deinit_rate_limit: consumers must be gone by now.
        kfree(rl_ctl[id].wqs);
        memset((void *)&rl_ctl[id], 0, sizeof(rl_ctl[id]));
        memset((void *)&rl_cnt[id], 0, sizeof(rl_cnt[id]));
    }
    up(&rate_ctlr_lock);
}

int init_rate_limit(int can_wait)
{
    // Consumers spread over these queues by CPU plus ticket, modulo 256: CPU 3 with ticket 254
    // sleeps on queue 1.
    auto *wqs = (wait_queue_head_t *)kmalloc(sizeof(wait_queue_head_t) * RATE_LIMIT_MAX_IDS, GFP_KERNEL);
    if (!wqs)
        return -ENOMEM;
    for (int k = 0; k < RATE_LIMIT_MAX_IDS; k++)
        init_waitqueue_head(&wqs[k]);
    down(&rate_ctlr_lock);
    int id = 1;
    // Lowest free id wins; reaching 256 means that 1 to 255 are all taken.
    while (id < RATE_LIMIT_MAX_IDS && rl_ctl[id].in_use)
        id++;
    if (id == RATE_LIMIT_MAX_IDS) {
        up(&rate_ctlr_lock);
        kfree(wqs);
        return -1;
    }
    struct rate_controller *c = &rl_ctl[id];
    memset((void *)c, 0, sizeof(*c));
    memset((void *)&rl_cnt[id], 0, sizeof(rl_cnt[id]));
    c->can_wait = (u32)can_wait;
    spin_lock_init(&c->lock);
    init_waitqueue_head(&c->producer_wq);
    c->wqs = wqs;
    // The zero left by memset would pass the remote >= 0 test in producer_check and send wake-ups
    // to slot 0.
    c->remote = -1;
    // Stored last, since rate_limit_get_credit reads it without a lock and must find the slot set
    // up.
    rl_st(c->in_use, 1u);
    up(&rate_ctlr_lock);
    return id;
}

void deinit_rate_limit(int id)
{
    rl_check(id);
    struct rate_controller *c = &rl_ctl[id];
    if (c->can_wait) {
        for (;;) {
            /* Under the lock: a wake-up of the last waiter is then over too. */
            spin_lock(&c->lock);
            const bool empty = !c->head;
            spin_unlock(&c->lock);
            if (empty)
                break;
            // Polls once a tick until the queue drains. Turning the limiter off first empties it;
            // otherwise producers have to pay the sleepers.
            schedule_timeout_uninterruptible(1);
        }
    }
    down(&rate_ctlr_lock);
    kfree(c->wqs);
    c->wqs = nullptr;
    c->remote = -1;
    rl_st(c->in_use, 0u);
    up(&rate_ctlr_lock);
}

static void wake_producer(int id)
{
    wake_up(&rl_ctl[id].producer_wq);
}

void turn_on_rate_limit(int id)
{
    rl_check(id);
    struct rate_controller *c = &rl_ctl[id];
    spin_lock(&c->lock);
    rl_st(c->enabled, 1u);
    const int remote = c->remote;
    spin_unlock(&c->lock);
    // Sleeping producers must recheck, because a limiter counts as low only while enabled.
    wake_producer(id);
    if (remote > 0)
        wake_producer(remote);
}

void turn_off_rate_limit(int id)
{
    rl_check(id);
    struct rate_controller *c = &rl_ctl[id];
    struct rl_counters *n = &rl_cnt[id];
    spin_lock(&c->lock);
    /* Before the balance goes: whoever then still sees the old count made
     * its change before the reset wiped it. */
    rl_st(c->gen, c->gen + 1);
    rl_st(c->ratio, (s64)0);
    rl_st(c->enabled, 0u);
    rl_st(n->credits, (s64)0);
    // Left in place, an old payment would go to a consumer that queues after the next turn-on.
    c->parked = 0;
    if (c->can_wait)
        while (c->head) {
            const s64 owed = rl_release_head(c, n);
            rl_count(n->rel_wt_credits, owed);
        }
    spin_unlock(&c->lock);
}

s64 calc_add_ratio(s64 a, u64 b)
{
    PXM_ASSERT(a != 0);
    // Multiplying first keeps the fraction: a = 4, b = 3 gives 196608 / 4 = 49152, or 0.75. The
    // cast precedes the division so that a negative a divides as signed; b must stay below 2^47 to
    // fit.
    return (s64)(b * 65536u) / a;
}

void rate_limit_set_ratio(int id, s64 ratio)
{
    rl_check(id);
    struct rate_controller *c = &rl_ctl[id];
    spin_lock(&c->lock);
    // Tested and stored under one lock, so a concurrent turn-off cannot be followed by a stale
    // nonzero ratio.
    const bool on = c->enabled;
    if (on)
        rl_st(c->ratio, ratio);
    spin_unlock(&c->lock);
    PXM_ASSERT(on);
}

void rate_limit_set_max_credits(int id, s64 units)
{
    /* Allocation is not checked here, but an id outside the table would
     * write past it. */
    rl_check_range(id);
    // Uses the ratio of this moment; later ratio changes do not rescale it. 100 units at ratio
    // 32768 give 3276800, which is 50 credits. A result of 0 disables the ceiling check.
    rl_st(rl_cnt[id].max_credits, units * rl_ld(rl_ctl[id].ratio));
}

void rate_limit_set_remote(int id, int remote_id)
{
    rl_check(id);
    rl_check(remote_id);
    // From now on takes on id wake the remote's producers instead of its own.
    rl_st(rl_ctl[id].remote, (s32)remote_id);
}

void rate_limit_set_producer_wait(int id, int units)
{
    rl_check(id);
    // With 1000 units, takes start waking producers below 800 credits, and a waiting producer sees
    // the limiter as low at 900 or less.
    rl_st(rl_ctl[id].producer_wait, (s64)units);
}

u64 rate_limit_stats(int id, int index)
{
    rl_check(id);
    const struct rl_counters *n = &rl_cnt[id];
    switch (index) {
    case 0: return (u64)rl_ld(n->added_units);
    case 1: return (u64)rl_ld(n->got_units);
    case 2: return (u64)rl_ld(n->got_count);
    case 3: return (u64)rl_ld(n->wait_count);
    case 4: return (u64)rl_ld(n->rwait_count);
    case 5: return (u64)rl_ld(n->cur_waiters);
    // Can be negative while consumers are in debt, so callers must cast it back to signed.
    case 6: return (u64)rl_ld(n->credits);
    case 7: return (u64)rl_ld(rl_ctl[id].ratio);
    default: return ~0ull;
    }
}

void rate_limit_show_stats_seq(int id, struct seq_file *m, const char *prefix)
{
    // Range only: a freed slot still prints the values it was left with.
    rl_check_range(id);
    const struct rl_counters *n = &rl_cnt[id];
    // Each value is loaded separately, so under load the lines need not agree with one another.
    const struct {
        const char *fmt;
        s64 v;
    } lines[] = {
        {"%s RL added units     : %lld\n", rl_ld(n->added_units)},
        {"%s RL got units       : %lld\n", rl_ld(n->got_units)},
        {"%s RL got count       : %lld\n", rl_ld(n->got_count)},
        {"%s RL wait count      : %lld\n", rl_ld(n->wait_count)},
        {"%s RL rwait count     : %lld\n", rl_ld(n->rwait_count)},
        {"%s RL cur waiters     : %lld\n", rl_ld(n->cur_waiters)},
        {"%s RL Cur credits     : %lld\n", rl_ld(n->credits)},
        {"%s RL Cur ratio       : %lld\n", rl_ld(rl_ctl[id].ratio)},
        {"%s RL wt credits      : %lld\n", rl_ld(n->wt_credits)},
        {"%s RL rel wt credits  : %lld\n", rl_ld(n->rel_wt_credits)},
        {"%s RL nowait exit     : %lld\n", rl_ld(n->nowait_exit)},
        {"%s RL dispatch exit   : %lld\n", rl_ld(n->dispatch_exit)},
    };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    for (const auto &l : lines)
        seq_printf(m, l.fmt, prefix, (long long)l.v);
#pragma GCC diagnostic pop
}
