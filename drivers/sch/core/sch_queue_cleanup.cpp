/* This generation's clean-up of the scheduler's queues: a queue left with
 * elements freezes the card; the third generation has its own forms. */
#include "lib/sch_queue.h"

#include "diagnostic/pxmdebug.h"

void mpscq_cleanup(struct mpscq *q)
{
    if (q->prod.load(std::memory_order_acquire) == &q->stub)
        return;
    /* A frozen card's queues keep what its parked threads left in them;
     * freezing again would only park the shutdown that frees them. */
    if (q->freeze && READ_ONCE(*q->freeze))
        return;
    if (q->freeze)
        *q->freeze = 1;
    pxmdebug_freeze(q->dbg, 0, " mpscq is not empty");
}

void stq_cleanup(struct stq *q)
{
    (void)q;
}
