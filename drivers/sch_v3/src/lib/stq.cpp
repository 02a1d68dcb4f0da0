/* This generation's clean-up of the shared queues: a tail queue still
 * holding an element is a broken rule, an mpscq needs nothing. */
#include "lib/sch_queue.h"
#include "sch3_assert.h"

void stq_cleanup(struct stq *q)
{
    SCH3_ASSERT(!q->head, "sch_v3/src/stq");
}

void mpscq_cleanup(struct mpscq *q)
{
    (void)q;
}
