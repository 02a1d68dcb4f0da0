/* Quiescence of a card's workers. A worker that is queued on its wait queue
 * with its wait condition false has finished its last round and does
 * nothing more until a new event: the point to check that something did
 * not happen, instead of a guessed sleep. The worker is the only waiter on
 * its queue, and a wake-up takes it off before it runs. A worker never
 * started is idle too. The completion worker's time-out pass may still
 * follow; it finds nothing that an interrupt has not already announced. */
#pragma once

#include "test_util.h"
#include "gen2/hw_rings.h"
#include "kplat/lock.h"
#include "sch/src/comp.h"
#include "sch/src/sch_dev_state.h"

inline bool sch_worker_idle(struct sch_dev_state *sds)
{
    return !sds->worker_started || (waitqueue_active(&sds->worker.wq) && !sch_wait_cond_fn(sds));
}

inline bool comp_worker_idle(struct comp_state *cs)
{
    return !cs->worker_started || (waitqueue_active(&cs->worker.wq) && !comp_wait_cond_fn(cs));
}

/* A waiter queued on wq (a thread parked in a wait_event on it). */
inline bool wait_wq_waiter(wait_queue_head_t *wq, int ms = 5000)
{
    return ztc_wait_for([wq] { return waitqueue_active(wq); }, ms);
}

inline bool wait_sch_worker_idle(struct sch_dev_state *sds, int ms = 5000)
{
    return ztc_wait_for([sds] { return sch_worker_idle(sds); }, ms);
}

inline bool wait_comp_worker_idle(struct comp_state *cs, int ms = 5000)
{
    return ztc_wait_for([cs] { return comp_worker_idle(cs); }, ms);
}

/* The card has posted all it was given and both workers have handled it:
 * nothing more follows from what was submitted before. Rings first, as
 * their interrupt wakes completion, whose passes may wake the scheduler. */
inline bool wait_card_quiet(hw_card *card, struct sch_dev_state *sds, int ms = 5000)
{
    return hw_rings_wait_idle(card, ms) && wait_comp_worker_idle(&sds->comp, ms) && wait_sch_worker_idle(sds, ms) &&
           hw_rings_wait_idle(card, ms);
}
