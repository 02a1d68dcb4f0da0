/* Word-line cache entry points the issue paths call. The cache is always
 * off, so nothing ever needs stabilising, is busy or has a context to
 * reset. */
#include "sch_issue.h"
#include "comp.h"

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
