/* A multi-producer multi-consumer queue of pointers over a ticketed slot
 * ring: the fast paths take no lock; a slot's lock is taken only when a put
 * meets a value of an earlier lap or a get finds its value not there yet. */
#pragma once

#include <atomic>
#include <cstddef>

#include "kplat/kernel.h"
#include "kplat/lock.h"
#include "lib/mp_ctr.h"
#include "lib/sch_queue.h"

enum mpmcq_ev {
    MPMCQ_PUT,                      /* values put */
    MPMCQ_PUT_FAST,                 /* stored in an empty slot */
    MPMCQ_PUT_HANDED,               /* handed directly to a waiting getter */
    MPMCQ_PUT_EARLY,                /* parked on an early-put record */
    MPMCQ_GET_REQ,                  /* values requested */
    MPMCQ_GET_FAST,                 /* taken without the slot's lock */
    MPMCQ_GET_EARLY,                /* taken from an early-put record */
    MPMCQ_GET_WAITED,               /* slept for a put */
    MPMCQ_GET_SPUN,                 /* a non-waiting get spun on a reserved slot */
    MPMCQ_GET_NA,                   /* requested but not available */
    MPMCQ_GET_RETRY,                /* reservation lost to a racing getter */
    MPMCQ_GET_WAIT_CALLS,
    MPMCQ_GET_NOWAIT_CALLS,
    MPMCQ_GET_NOWAIT_FAILS,
    MPMCQ_GET_LOCKED,               /* slow path under the slot's lock */
    MPMCQ_PUT_LOCKED,
    MPMCQ_EARLY_RECS,               /* early-put records taken */
    MPMCQ_NR_EV
};
static_assert(MPMCQ_NR_EV == 17);

#define MPMCQ_SLOT_BYTES 128
#define MPMCQ_NO_TICKET (~0ull)

struct mpmcq_early {
    struct stq_node link;
    u64 value;
    u64 ticket;                     /* MPMCQ_NO_TICKET when free */
    u64 marker;
};

struct mpmcq_slot {
    std::atomic<u64> value;
    std::atomic<u64> ticket;        /* MPMCQ_NO_TICKET while free */
    spinlock_t lock;
    wait_queue_head_t wq;
    struct mpmcq_early *early;      /* parked puts of later laps */
    struct list_head waiters;
};
static_assert(sizeof(struct mpmcq_slot) <= MPMCQ_SLOT_BYTES);

struct mpmcq_param {
    u64 empty;
    u32 entries;
};

struct mpmcq {
    u64 empty;
    u32 nslots;
    u32 mask;
    u64 slot_bytes;
    u8 *slots;                      /* nslots x MPMCQ_SLOT_BYTES */
    u8 pad0[64 - 32];
    std::atomic<u64> put_ticket;
    u8 pad1[64 - 8];
    std::atomic<u64> get_ticket;
    u8 pad2[64 - 8];
    u32 entries;
    struct mpmcq_early *early_recs;
    struct stq early_free;
    spinlock_t early_lock;
    struct mp_ctr_grp ctrs;
};
static_assert(offsetof(struct mpmcq, get_ticket) - offsetof(struct mpmcq, put_ticket) >= 64);
static_assert(offsetof(struct mpmcq, put_ticket) == 64);

struct mpmcq_stats {
    u64 nslots;
    u64 put_ticket;
    u64 get_ticket;
    u64 ev[MPMCQ_NR_EV];
    struct stq_stat early;
};

/* 0, -EINVAL when entries is not a power of two, -ENOMEM with nothing left. */
int mpmcq_init(const struct mpmcq_param *p, struct mpmcq **out);
void mpmcq_cleanup(struct mpmcq *q);
void mpmcq_cleanup_early_put_queue(struct mpmcq *q);
void mpmcq_put(struct mpmcq *q, u64 v);
/* n values into out in ticket order. Without wait: -ENOMEM, nothing taken,
 * unless more than n values are in the queue. */
int mpmcq_get(struct mpmcq *q, u64 *out, u32 n, int wait);
void mpmcq_get_stats(struct mpmcq *q, struct mpmcq_stats *out);
void mpmcq_reset_stats(struct mpmcq *q);

static inline struct mpmcq_slot *mpmcq_slot_of(struct mpmcq *q, u64 t)
{
    return (struct mpmcq_slot *)(q->slots + (t & q->mask) * MPMCQ_SLOT_BYTES);
}
