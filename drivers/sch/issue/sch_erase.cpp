/* Erase issue: one erase per column of the DU, after reads and writes of the
 * same MSCB and DU had their turn. Runs under the MSCB's issue lock, which
 * covers the thresholds, flags, tag pool, column chains and staging buffer. */
#include "diagnostic/pxmdebug.h"
#include "lib/mp_ctr.h"
#include "port/src/module/port_api.h"
#include "sch/core/sch_freeze.h"
#include "ndm/sch_issue.h"
#include "ndm/sch_tables.h"

// An erase is prepared for all columns of the zone and counted as pending on its DU, then has to
// pass the read, write and stabilisation gates before it takes tags and credits. Only after that
// is it dequeued and turned into one op per column. A non-zero return means the erase was not sent
// and, if queued, is still the head, so a later call starts again from the gates or, once
// RQF_CREDITS is set, goes past them. The two unblock thresholds remember which yields were
// already made.
#define ER_TAG_SHIFT 3                      /* hardware tags per mtag: 8 */
#define ER_RD_YIELD_BLOCKS 128              /* read blocks reads get before a blocked erase */
#define ER_WR_YIELD 8                       /* writes issued before a blocked erase */
#define ER_SAMPLE_EVERY 2048
#define ER_SKIP_COL 3

static u32 er_mtags_needed(const struct ndm_zone *zone)
{
    u32 spt = 1u << ER_TAG_SHIFT;
    // Rounds up to whole mtags of 8 hardware tags: 4 erases need (7 + 4) / 8 = 1 mtag, 9 need 2.
    return (spt - 1 + op_static_info[MSC_OP_ERASE].count * zone->ncols) / spt;
}

static struct mdb_sch *er_du_of(struct mscb_sch *ic, struct msc_req *rq)
{
    (void)ic;
    return rq->du->sch;
}

int prep_nolock_for_er(struct msc_req *rq)
{
    struct ndm_zone *zone = rq->zone;

    rq->ncols = (u8)zone->ncols;
    for (u32 c = 0; c < zone->ncols; c++)
        rq->cols[c] = (u8)c;
    rq->nmtags = 0;
    er_du_of(rq->mscb->sch, rq)->er_pending.fetch_add(1);
    return 0;
}

static bool rd_queued(struct mscb_sch *ic)
{
    return msc_req_queue_peek(&ic->rdq) || msc_req_queue_peek(&ic->hp_rdq);
}

int prep_and_issue_er(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q)
{
    struct sch_dev_state *sds = ic->sds;
    struct ndm_zone *zone = rq->zone;
    struct ndm_dev *dev = ic->dev;
    struct mdb_sch *md = rq->du->sch;
    struct mdb_sch *dc = er_du_of(ic, rq);
    u32 extra = 0;
    u32 nskip = 0, anyset = 0;

    for (u32 i = 0; i < rq->ncols; i++) {
        u8 st = rq->skip_mask[rq->cols[i]];
        // Status 3 drops the whole column; 1 or 2 drops one half of it and still needs an op. Only
        // when each column has status 3 is there nothing to send.
        anyset |= st;
        nskip += st == ER_SKIP_COL;
    }
    if (anyset && nskip == rq->ncols) {
        fail_op_noissue(sds, rq, q);
        return 0;
    }

    if (rq->rflags & RQF_CREDITS) {
        /* Blocked on credits before: the yields and tags are behind it. */
        extra = update_cg_and_get_extra_credits_on_rq(rq);
    } else {
        if (ic->er_blocked_rd)
            return -EBUSY;
        // The threshold being ~0 means this erase has not yielded to reads yet. With 4096-byte
        // read blocks it then waits for 128 * 4096 = 524288 more bytes of reads, or until
        // er_unblock_check finds the read queue done. On the retry the threshold is no longer ~0,
        // so reads cannot hold the erase back this way twice.
        if (rd_queued(ic) && enable_rd_qos && ic->rd_bytes_er_unblock == ~0ull) {
            ic->er_blocked_rd = 1;
            ic->rd_bytes_er_unblock = ic->rd_bytes_issued + ER_RD_YIELD_BLOCKS * zone->rd_blk_sz;
            dc->er_blocked_rd_cnt++;
            return -EBUSY;
        }
        if (ic->er_blocked_wr || ic->er_blocked_stab || __atomic_load_n(&ic->stab_inflight, __ATOMIC_ACQUIRE))
            return -EBUSY;
        u64 prepared = __atomic_load_n(&dc->dwc_prepared, __ATOMIC_RELAXED) +
                       __atomic_load_n(&dc->nonewt_prepared, __ATOMIC_RELAXED);
        u64 issued = __atomic_load_n(&dc->dwc_issued, __ATOMIC_RELAXED) +
                     __atomic_load_n(&dc->nonewt_issued, __ATOMIC_RELAXED);
        // Prepared and issued counts differ while writes of the DU are still on their way. The
        // same once-only scheme applies: at 100 issued writes the threshold becomes 108.
        if (prepared != issued && enable_wr_qos && ic->wr_cnt_er_unblock == ~0ull) {
            ic->er_blocked_wr = 1;
            ic->wr_cnt_er_unblock = issued + ER_WR_YIELD;
            dc->er_blocked_wr_cnt++;
            return -EBUSY;
        }
        if (rq->rflags & RQF_STAB_FIRST) {
            /* The stabilisation writes go to the DU's write queue; the
             * batch in flight then holds this erase back (above). */
            int rc = stabilize_mdb(rq, md, &md->wrq);
            rq->rflags &= ~(u32)RQF_STAB_FIRST;
            if (rc)
                return rc;
        }

        int rc = sch_take_mtags(ic, &ic->er_tp, rq, er_mtags_needed(zone), 0);
        if (rc)
            return rc;

        if (sch_rq_needs_credits(rq)) {
            rc = get_rate_limit_credits_for_rq(rq, &ic->erq, q ? 0 : 1);
            if (rc) {
                /* Queued: the head keeps its tags until its credits come. */
                if (!q)
                    sch_put_mtags(ic, rq);
                return rc;
            }
        }
    }

    // The erase is now certain to go out, so both thresholds return to ~0 and the next erase gets
    // yields of its own.
    ic->rd_bytes_er_unblock = ~0ull;
    ic->wr_cnt_er_unblock = ~0ull;

    if (q) {
        // Dequeued only now, because the returns above must leave the request at the head. A
        // different head means the queue order was broken, and the card is frozen.
        struct msc_req *head = msc_req_queue_pop(q);
        if (head != rq)
            sch_freeze_card(zone, "rq != currq\n");
    }

    u32 active = rq->ncols - nskip;
    // Hardware ids are built from the last mtag plus the column: tag 5 gives base 40, so column 2
    // uses id 42. This needs at least one tag in nmtags.
    u16 last_tag = rq->mtags[rq->nmtags - 1];
    u32 id_base = (u32)last_tag << ER_TAG_SHIFT;
    u64 sample = 0;
    // Requests with a skipped half or column are neither sampled nor counted, so sampling picks
    // one in 2048 of the full erases.
    if (!anyset) {
        if (ic->issue_ctr[MSC_OP_ERASE] % ER_SAMPLE_EVERY == 0) {
            rq->rflags |= RQF_SAMPLED;
            sample = CTLOP_SAMPLE;
        }
        ic->issue_ctr[MSC_OP_ERASE]++;
    }

    u32 eb = rq->pa.blk >> zone->eb_shift;
    PXM_ASSERT(eb < dev->params->eb_per_subchannel);
    if (zone->wl_ctx_alloced) {
        reset_wlctx_on_erase(eb, rq->iou->offset, md, zone);
        if (ic->er_blocked_stab)
            sch_freeze_card(zone, "%s: ER blocked for stab wr  EB %d DU %d\n", "issue_erase", (int)eb,
                            (int)rq->du->du_no);
    }
    ic->eb_last_blk[eb] = 0xffff;

    u32 cmd = ctlop_cmd_word(dev, UCODE_INSTR_ERASE);
    bool chk_wlc = zone->wl_cache && !(rq->zio->nio.flags & NIO_FLAG_NO_WLC_STATE);
    struct ctl_op *ops = ic->ops;
    u32 nops = 0;
    u8 issued_mask = 0;
    u64 bytes = 0;
    int cpu = smp_processor_id();

    for (u32 i = 0; i < rq->ncols; i++) {
        u32 c = rq->cols[i];
        u8 st = rq->skip_mask[c];
        if (st == ER_SKIP_COL)
            continue;
        u64 plane = (st & 1) ? CTLOP_SKIP0 : (st & 2) ? CTLOP_SKIP1 : 0;
        struct mscb_col_state *cs = &ic->cols[c];
        if (chk_wlc) {
            // A last-write state of 0 to 10 at erase time is treated as fatal; -1, the value
            // stored below after an erase, passes.
            s32 state = cs->eb_last_wr[eb];
            if (state >= 0 && state <= 10)
                sch_freeze_card(zone, "%s: Col %d Bad EB state during erase EB %d LWB %d DU %d\n", "issue_erase",
                                (int)c, (int)eb, (int)state, (int)rq->du->du_no);
        }
        u16 id = (u16)(id_base + c);
        const struct mdb_col *mc = &md->cols[c];
        // Each op names the column's previous tag as its predecessor, and its own id then becomes
        // chain_tag, so later ops on the column line up behind the erase. That is why ids must be
        // stored in the order the ops are built.
        u64 w0 = ((u64)mc->lmslice << 60) | ((u64)mc->chan << 58) | ((u64)mc->schan << 56) | CTLOP_ERASE |
                 CTLOP_EOC | plane | ctlop_chan_code(mc->chan) | ((u64)cs->chain_tag << CTLOP_PREV_SHIFT) |
                 ctlop_chain(zone, id, cs->chain_tag, cs->dep_kind) | sample | id;
        // Only the first op carries the number of ops in the request, which is the columns not
        // skipped entirely.
        if (!nops)
            w0 |= (u64)active << CTLOP_COUNT_SHIFT;
        PXM_ASSERT(nops < ic->nops_max);
        ops[nops].w0 = w0;
        ops[nops].w1 = ctlop_page_word1(dev, mc, rq->pa.blk, 0, cmd, 0, 0);
        nops++;

        issued_mask |= (u8)(1u << c);
        cs->chain_tag = id;
        cs->dep_kind = 1;
        ic->last_op_kind = MSC_OP_ERASE;
        dc->er_cnt[c][cpu]++;
        bytes += zone->col_er_sz;
        /* An erased block is written again from its first page, cache or not. */
        cs->eb_last_wr[eb] = -1;
        if (cs->eb_split)
            cs->eb_split[eb] = 0;
    }

    mp_ctr_add(&dev->zone_stats[zone->pos].zone_flash_erase_bytes, bytes);
    // Recorded before the ops are handed to the hardware, so the mask is in place by the time a
    // sampled column completes.
    if (sample)
        sds->ctrls[ic->ctrl_idx].mtags[last_tag].sampled_cols = issued_mask;

    issue_op_to_hw(rq->mscb->ctrl, sds, ops, nops * (u32)sizeof(*ops));
    aggr_free_credits_and_wakeup_comp(sds, extra);
    return 0;
}
