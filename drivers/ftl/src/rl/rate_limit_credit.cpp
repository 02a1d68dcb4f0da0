/* Taking and adding credits, and the producers' pacing. The balance moves
 * only by atomic adds outside the lock; the queue under it. */
#include "ftl/src/rl/rl_tables.h"

#include "diagnostic/pxmdebug.h"
#include "kplat/printk.h"
#include "kplat/time.h"

/* Every eighth take that leaves the balance well below the producer's
 * level wakes the producer (the remote's, when set). */
static void producer_check(struct rate_controller *c, struct rl_counters *n)
{
    const s64 pw = rl_ld(c->producer_wait);
    if (!pw || rl_ld(n->credits) >= (pw - 200) * RATE_LIMIT_ONE)
        return;
    if ((rl_add(n->pw_count, 1) + 1) % 8)
        return;
    const int remote = rl_ld(c->remote);
    wake_up(remote >= 0 ? &rl_ctl[remote].producer_wq : &c->producer_wq);
}

static void got(struct rate_controller *c, struct rl_counters *n, u64 units)
{
    rl_count(n->got_units, (s64)units);
    rl_count(n->got_count, 1);
    producer_check(c, n);
}

int rate_limit_get_credit(int id, u64 units)
{
    rl_check_range(id);
    struct rate_controller *c = &rl_ctl[id];
    struct rl_counters *n = &rl_cnt[id];
    if (!rl_ld(c->in_use) || !rl_ld(c->enabled))
        return 0;
    const s64 want = (s64)units * RATE_LIMIT_ONE;
    const s64 now = rl_add(n->credits, -want) - want;
    if (now >= 0) {
        got(c, n, units);
        return 0;
    }
    if (!c->can_wait) {
        rl_count(n->nowait_exit, 1);
        rl_add(n->credits, want);
        return -EAGAIN;
    }
    const u64 gen = rl_ld(c->gen);
    const s64 short_by = -now < want ? -now : want;
    const u64 ticket = __atomic_fetch_add(&c->ticket, 1, __ATOMIC_RELAXED);
    struct rl_waiter w = {nullptr, short_by, &c->wqs[((u64)smp_processor_id() + ticket) % RATE_LIMIT_MAX_IDS]};

    spin_lock(&c->lock);
    rl_count(n->wait_count, 1);
    rl_count(n->wt_credits, short_by);
    if (!c->enabled) {
        rl_st(n->credits, (s64)0);
        spin_unlock(&c->lock);
        return 0;
    }
    /* Off and on again since our take: the turn-off wiped our debt with the
     * balance, and nobody would pay it if we queued now. */
    if (c->gen != gen) {
        spin_unlock(&c->lock);
        return 0;
    }
    /* What the balance did cover goes to those queued before us; we owe
     * it in their place. */
    s64 covered = want - short_by;
    while (covered > 0 && c->head) {
        struct rl_waiter *h = c->head;
        const s64 rem = rl_ld(h->remaining);
        if (rem > covered) {
            rl_st(h->remaining, rem - covered);
            w.remaining += covered;
            break;
        }
        w.remaining += rem;
        covered -= rl_release_head(c, n);
    }
    const s64 paid = c->parked < w.remaining ? c->parked : w.remaining;
    if (paid) {
        c->parked -= paid;
        w.remaining -= paid;
        rl_count(n->rel_wt_credits, paid);
    }
    const bool wait = w.remaining > 0;
    if (wait) {
        if (c->tail)
            c->tail->next = &w;
        else
            rl_st(c->head, &w);
        c->tail = &w;
        rl_count(n->cur_waiters, 1);
    }
    spin_unlock(&c->lock);

    if (wait && wait_event_interruptible(*w.wq, rl_ld(w.remaining) == 0))
        /* A signal does not end the wait: nobody leaves unserved. */
        wait_event(*w.wq, rl_ld(w.remaining) == 0);
    got(c, n, units);
    return 0;
}

enum add_kind { ADD_SCALED, ADD_DROPPED, ADD_RETURNED };

static void add_credit(int id, s64 units, enum add_kind kind, const char *fn)
{
    rl_check(id);
    PXM_ASSERT(units >= 0);
    struct rate_controller *c = &rl_ctl[id];
    struct rl_counters *n = &rl_cnt[id];
    const s64 ratio = rl_ld(c->ratio);
    const s64 a = kind == ADD_SCALED    ? units * ratio
                  : kind == ADD_DROPPED ? units * (ratio + RATE_LIMIT_ONE)
                                        : units * RATE_LIMIT_ONE;
    rl_count(n->added_units, units);
    const s64 old = rl_add(n->credits, a);
    const u64 gen = rl_ld(c->gen);
    const s64 max = rl_ld(n->max_credits);
    if (kind == ADD_SCALED && max && old + a > max) {
        printk("BUG: %s: id: %d, curr_credits: %lld (old: %lld, added: %lld), max_credits: %lld\n", fn, id,
               (long long)(old + a), (long long)old, (long long)a, (long long)max);
        msleep(3000);
        PXM_ASSERT(0);
    }
    if (old >= 0 || !c->can_wait)
        return;
    s64 debt = -old < a ? -old : a;
    while (debt > 0) {
        /* A consumer that took the balance negative may not have queued
         * yet. A turn-off (maybe on again) forgives every debt; once the
         * balance is no longer negative the rest is left for the consumer
         * still to queue, so neither case spins for a waiter that may never
         * come. */
        while (!rl_ld(c->head) && rl_ld(c->enabled) && rl_ld(c->gen) == gen && rl_ld(n->credits) < 0)
            cpu_relax();
        spin_lock(&c->lock);
        if (!c->enabled || c->gen != gen) {
            debt = 0;
        } else if (c->head) {
            struct rl_waiter *h = c->head;
            const s64 rem = rl_ld(h->remaining);
            if (rem > debt) {
                rl_st(h->remaining, rem - debt);
                rl_count(n->rel_wt_credits, debt);
                debt = 0;
            } else {
                rl_count(n->rel_wt_credits, rem);
                debt -= rl_release_head(c, n);
            }
        } else if (rl_ld(n->credits) >= 0) {
            c->parked += debt;
            debt = 0;
        }
        spin_unlock(&c->lock);
    }
}

void rate_limit_add_credit(int id, s64 units) { add_credit(id, units, ADD_SCALED, __func__); }
void rate_limit_add_credit_dropped(int id, s64 units) { add_credit(id, units, ADD_DROPPED, __func__); }
void rate_limit_return_credit(int id, s64 units) { add_credit(id, units, ADD_RETURNED, __func__); }

static bool on(int id) { return rl_ld(rl_ctl[id].enabled); }

static bool below(int id, s64 margin)
{
    return on(id) && rl_ld(rl_cnt[id].credits) <= (rl_ld(rl_ctl[id].producer_wait) - margin) * RATE_LIMIT_ONE;
}

static bool low(int id) { return below(id, 100); }

long rate_limit_producer_wait(int a, int b, void *, u32 *flags)
{
    rl_check(a);
    rl_check(b);
    long rc;
    if (kthread_should_stop() || low(a) || low(b)) {
        rc = 1;
    } else {
        if (on(a))
            rl_count(rl_cnt[a].rwait_count, 1);
        if (on(b))
            rl_count(rl_cnt[b].rwait_count, 1);
        if (kthread_should_stop() || low(a) || low(b))
            rc = 1000;
        else
            rc = wait_event_interruptible_timeout(rl_ctl[a].producer_wq,
                                                  kthread_should_stop() || low(a) || low(b), 1000);
    }
    if (flags) {
        if (below(a, 0))
            *flags |= RATE_LIMIT_PW_A_LOW;
        if (below(b, 0))
            *flags |= RATE_LIMIT_PW_B_LOW;
        if (kthread_should_stop())
            *flags |= RATE_LIMIT_PW_A_LOW | RATE_LIMIT_PW_B_LOW;
    }
    return rc;
}
