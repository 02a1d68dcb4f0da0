/* Completion-side entry points the issue paths call. Completion proper
 * (draining the completion queues, ending requests) is not built yet: the
 * passes below finish nothing, and the word-line cache is always off, so
 * nothing ever needs stabilising, is busy or has a context to reset. */
#include "sch_issue.h"

int do_submitter_comp_work(struct comp_state *cs, u32 nreqs)
{
    (void)cs;
    (void)nreqs;
    return 0;
}

int do_sch_comp_work(struct comp_state *cs, int budget)
{
    (void)cs;
    (void)budget;
    return 0;
}

int stabilize_mdb(struct msc_req *rq, struct mdb_sch *md, struct msc_req_queue *q)
{
    (void)md;
    (void)q;
    rq->rflags &= ~(u32)RQF_WL_STAB;
    return 0;
}

int wlc_chk_if_ctx_busy(struct msc_req *rq)
{
    (void)rq;
    return 0;
}

void reset_wlctx_on_erase(u32 eb, u32 type, struct mdb_sch *md, struct ndm_zone *zone)
{
    (void)eb;
    (void)type;
    (void)md;
    (void)zone;
}
