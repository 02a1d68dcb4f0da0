/*
 * Passes 64-bit values from many producers to many consumers in ticket order. Each put and each
 * value fetched takes a ticket from its own counter, and equal tickets meet at the same slot. A
 * put hands its value to a waiter already there, stores it in the free slot, or parks it in a
 * spare record when the slot is still occupied. A get looks in the slot without the lock first,
 * then under the lock in the slot and among its parked records, and after that spins or sleeps.
 * Where both locks are needed, the slot's lock is taken before early_lock.
 */
#include "lib/mpmcq.h"

#include <new>

#include "kplat/mem.h"
#include "kplat/time.h"
#include "sch3_assert.h"

#define UNIT "sch_v3/src/mpmcq"
#define MPMCQ_NOWAIT_TRIES 100

namespace {

// Lives on the sleeping getter's stack, linked into its slot's waiters until the put with the same
// ticket fills it in.
struct mpmcq_waiter {
    struct list_head link;
    u64 ticket;
    u64 value;
    bool done;
};

inline void ev(struct mpmcq *q, enum mpmcq_ev e, u64 n = 1)
{
    mp_ctr_grp_add(&q->ctrs, e, n);
}

struct mpmcq_early *early_take(struct mpmcq *q)
{
    spin_lock(&q->early_lock);
    struct stq_node *n = stq_pop(&q->early_free);
    spin_unlock(&q->early_lock);
    return n ? container_of(n, struct mpmcq_early, link) : nullptr;
}

void early_give(struct mpmcq *q, struct mpmcq_early *e)
{
    e->ticket = MPMCQ_NO_TICKET;
    e->value = q->empty;
    spin_lock(&q->early_lock);
    stq_push(&q->early_free, &e->link);
    spin_unlock(&q->early_lock);
}

/* Under the slot's lock: the parked put of ticket t, unlinked. */
struct mpmcq_early *early_find(struct mpmcq_slot *s, u64 t)
{
    // While a record is parked, link.next holds the address of the next record itself, not of its
    // link, hence the casts instead of container_of.
    for (struct mpmcq_early **pp = &s->early; *pp; pp = (struct mpmcq_early **)&(*pp)->link.next) {
        struct mpmcq_early *e = *pp;
        if (e->ticket == t) {
            *pp = (struct mpmcq_early *)e->link.next;
            e->link.next = nullptr;
            return e;
        }
    }
    return nullptr;
}

/* The slot's ticket goes first, so a put that then sees the empty marker
 * never has its own ticket overwritten. */
inline u64 slot_take(struct mpmcq *q, struct mpmcq_slot *s)
{
    u64 v = s->value.load(std::memory_order_relaxed);
    s->ticket.store(MPMCQ_NO_TICKET, std::memory_order_relaxed);
    s->value.store(q->empty, std::memory_order_release);
    return v;
}

inline bool slot_ready(struct mpmcq_slot *s, u64 t)
{
    // The acquire pairs with the put's release store of the ticket, so a match also makes the
    // value visible to the relaxed load in slot_take.
    return s->ticket.load(std::memory_order_acquire) == t;
}

/* Under the slot's lock: the value of ticket t if it is there. */
bool take_locked(struct mpmcq *q, struct mpmcq_slot *s, u64 t, u64 *v)
{
    if (slot_ready(s, t)) {
        *v = slot_take(q, s);
        return true;
    }
    struct mpmcq_early *e = early_find(s, t);
    if (!e)
        return false;
    *v = e->value;
    early_give(q, e);
    ev(q, MPMCQ_GET_EARLY);
    return true;
}

u64 get_one(struct mpmcq *q, u64 t, int wait)
{
    struct mpmcq_slot *s = mpmcq_slot_of(q, t);
    // No lock is needed on a match: ticket t was reserved by this caller alone, and a put leaves
    // the slot alone while it holds a ticket.
    if (slot_ready(s, t)) {
        ev(q, MPMCQ_GET_FAST);
        return slot_take(q, s);
    }
    u64 v;
    ev(q, MPMCQ_GET_LOCKED);
    if (!wait) {
        /* Reserved tickets are below the put ticket: their put is under way. */
        for (;;) {
            spin_lock(&s->lock);
            bool got = take_locked(q, s, t, &v);
            spin_unlock(&s->lock);
            if (got)
                return v;
            ev(q, MPMCQ_GET_SPUN);
            cpu_relax();
        }
    }
    spin_lock(&s->lock);
    // The put may have arrived since the unlocked look. Checking and queueing the waiter under one
    // hold of the lock means the put either has left its value or will find the waiter.
    if (take_locked(q, s, t, &v)) {
        spin_unlock(&s->lock);
        return v;
    }
    struct mpmcq_waiter w{};
    w.ticket = t;
    list_add_tail(&w.link, &s->waiters);
    spin_unlock(&s->lock);
    ev(q, MPMCQ_GET_WAITED);
    // The wait has no time limit and ends only when the put of this ticket arrives. The acquire
    // makes w.value visible once done is seen.
    wait_event(s->wq, __atomic_load_n(&w.done, __ATOMIC_ACQUIRE));
    return w.value;
}

// Also used on a half-built queue, where pointers not yet set are null from kzalloc.
void free_all(struct mpmcq *q)
{
    if (q->ctrs.cpus)
        mp_ctr_grp_cleanup_ctrs(&q->ctrs);
    kfree(q->early_recs);
    kfree(q->slots);
    kfree(q);
}

} // namespace

int mpmcq_init(const struct mpmcq_param *p, struct mpmcq **out)
{
    *out = nullptr;
    // Entries must be a nonzero power of two, which keeps nslots one as well and makes nslots - 1
    // usable as a mask.
    if (!p->entries || (p->entries & (p->entries - 1)))
        return -EINVAL;
    struct mpmcq *q = (struct mpmcq *)kzalloc(sizeof(*q), GFP_KERNEL);
    if (!q)
        return -ENOMEM;
    q->empty = p->empty;
    q->entries = p->entries;
    // At least 2048 slots: 64 entries would give 1024 and get 2048, while 256 entries get 4096.
    q->nslots = p->entries * 16 > 2048 ? p->entries * 16 : 2048;
    q->mask = q->nslots - 1;
    q->slot_bytes = (u64)q->nslots * MPMCQ_SLOT_BYTES;
    q->slots = (u8 *)kzalloc(q->slot_bytes, GFP_KERNEL);
    q->early_recs = (struct mpmcq_early *)kcalloc(p->entries, sizeof(struct mpmcq_early), GFP_KERNEL);
    if (!q->slots || !q->early_recs || mp_ctr_grp_init_ctrs(&q->ctrs, MPMCQ_NR_EV)) {
        free_all(q);
        return -ENOMEM;
    }
    // The early lists are not set here; they start empty because the slots were allocated zeroed.
    for (u32 i = 0; i < q->nslots; i++) {
        struct mpmcq_slot *s = mpmcq_slot_of(q, i);
        s->value.store(q->empty, std::memory_order_relaxed);
        s->ticket.store(MPMCQ_NO_TICKET, std::memory_order_relaxed);
        spin_lock_init(&s->lock);
        init_waitqueue_head(&s->wq);
        INIT_LIST_HEAD(&s->waiters);
    }
    stq_init(&q->early_free);
    spin_lock_init(&q->early_lock);
    for (u32 i = 0; i < p->entries; i++) {
        q->early_recs[i].marker = q->empty;
        q->early_recs[i].ticket = MPMCQ_NO_TICKET;
        q->early_recs[i].value = q->empty;
        stq_push(&q->early_free, &q->early_recs[i].link);
    }
    *out = q;
    return 0;
}

// Takes no slot locks, so puts and gets must have ended. It can run only once per queue, as it
// leaves the free list drained.
void mpmcq_cleanup_early_put_queue(struct mpmcq *q)
{
    for (u32 i = 0; i < q->nslots; i++) {
        struct mpmcq_slot *s = mpmcq_slot_of(q, i);
        while (struct mpmcq_early *e = s->early) {
            s->early = (struct mpmcq_early *)e->link.next;
            early_give(q, e);
        }
    }
    // With the parked records returned, all the entries must be on the free list; a missing one
    // trips the assertion.
    for (u32 i = 0; i < q->entries; i++) {
        struct mpmcq_early *e = early_take(q);
        SCH3_ASSERT(e, UNIT);
    }
    stq_cleanup(&q->early_free);
}

void mpmcq_cleanup(struct mpmcq *q)
{
    if (!q)
        return;
    mpmcq_cleanup_early_put_queue(q);
    free_all(q);
}

// v must differ from q->empty. Otherwise a put could take the slot for free between the two stores
// of slot_take, and its value would be overwritten.
void mpmcq_put(struct mpmcq *q, u64 v)
{
    u64 t = q->put_ticket.fetch_add(1, std::memory_order_acq_rel);
    struct mpmcq_slot *s = mpmcq_slot_of(q, t);
    spin_lock(&s->lock);
    struct mpmcq_waiter *w = nullptr, *it;
    list_for_each_entry(it, &s->waiters, link) {
        if (it->ticket == t) {
            w = it;
            break;
        }
    }
    if (w) {
        list_del(&w->link);
        w->value = v;
        // Nothing may touch w after this store, because the getter can return and its stack frame
        // disappear.
        __atomic_store_n(&w->done, true, __ATOMIC_RELEASE);
        // Getters with other tickets may sleep on the same slot, so all are woken and each
        // rechecks its own done flag.
        wake_up_all(&s->wq);
        ev(q, MPMCQ_PUT_HANDED);
    } else if (s->value.load(std::memory_order_acquire) == q->empty &&
               s->ticket.load(std::memory_order_relaxed) == MPMCQ_NO_TICKET) {
        s->value.store(v, std::memory_order_relaxed);
        s->ticket.store(t, std::memory_order_release);
        ev(q, MPMCQ_PUT_FAST);
    } else {
        struct mpmcq_early *e = early_take(q);
        // All slots share the one pool of records, so more than entries parked puts at once trips
        // the assertion.
        SCH3_ASSERT(e, UNIT);
        e->value = v;
        e->ticket = t;
        e->link.next = (struct stq_node *)s->early;
        s->early = e;
        ev(q, MPMCQ_PUT_EARLY);
        ev(q, MPMCQ_EARLY_RECS);
    }
    ev(q, MPMCQ_PUT_LOCKED);
    spin_unlock(&s->lock);
    ev(q, MPMCQ_PUT);
}

int mpmcq_get(struct mpmcq *q, u64 *out, u32 n, int wait)
{
    if (!n)
        return 0;
    ev(q, MPMCQ_GET_REQ, n);
    u64 first;
    if (wait) {
        ev(q, MPMCQ_GET_WAIT_CALLS);
        // Tickets are taken even if no put has been made for them yet, so the get ticket can run
        // ahead of the put ticket.
        first = q->get_ticket.fetch_add(n, std::memory_order_acq_rel);
    } else {
        ev(q, MPMCQ_GET_NOWAIT_CALLS);
        int tries = 0;
        for (;;) {
            first = q->get_ticket.load(std::memory_order_acquire);
            if (first + n >= q->put_ticket.load(std::memory_order_acquire) || ++tries > MPMCQ_NOWAIT_TRIES) {
                ev(q, MPMCQ_GET_NA, n);
                ev(q, MPMCQ_GET_NOWAIT_FAILS);
                return -ENOMEM;
            }
            // The put ticket only grows, so the check above still holds if the get ticket has not
            // moved. All n tickets are claimed together, and a failed call claims none.
            if (q->get_ticket.compare_exchange_weak(first, first + n, std::memory_order_acq_rel))
                break;
            ev(q, MPMCQ_GET_RETRY);
        }
    }
    for (u32 i = 0; i < n; i++)
        out[i] = get_one(q, first + i, wait);
    return 0;
}

void mpmcq_get_stats(struct mpmcq *q, struct mpmcq_stats *out)
{
    *out = {};
    out->nslots = q->nslots;
    // The loads are separate and relaxed, so under traffic the figures need not belong to the same
    // moment.
    out->put_ticket = q->put_ticket.load(std::memory_order_relaxed);
    out->get_ticket = q->get_ticket.load(std::memory_order_relaxed);
    for (u32 i = 0; i < MPMCQ_NR_EV; i++)
        out->ev[i] = mp_ctr_grp_get_val(&q->ctrs, i);
    stq_get_stat(&q->early_free, &out->early);
}

void mpmcq_reset_stats(struct mpmcq *q)
{
    // Clears the event counters only; the tickets must keep running, since values in the slots are
    // matched by them.
    mp_ctr_grp_reset_ctrs(&q->ctrs, MP_CTR_GRP_ALL);
}
