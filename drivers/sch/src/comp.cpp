/* Completion state of a card: its interrupt, the workers' wait conditions
 * and the completion pass. The pass acts on the miscellaneous interrupts
 * that response entries carry (gateway timers); an entry that completes a
 * command has no request to finish yet, so it is logged and dropped. */
#include "comp.h"
#include "sch_issue.h"

#include <bit>
#include <cstdio>

#include "diagnostic/pxmdebug.h"
#include "port/src/gwtimers.h"
#include "kplat/io.h"
#include "kplat/sched.h"
#include "kplat/time.h"
#include "port/src/misc_intr.h"
#include "port/src/chipregs.h"
#include "port/src/port_api.h"
#include "port/src/queues.h"
#include "sch_stats.h"

// The first number names the init step that failed: 11 counters or node memory, 14 one queue, 12 a
// whole node, 13 the worker. A failed queue logs twice, 14 in comp_init_node and then 12 in
// comp_state_init.
#define COMP_INIT_FAIL "SCH Init fail(init sequence=%d, err=%d)."

static inline struct pxmdebug_ctrl *cs_dbg(struct comp_state *cs) { return cs->sds->dev->ctrl; }

/* ---- state ---- */

void comp_cleanup_one_node_state(struct comp_node *node)
{
    // nqueues_done counts only queues whose init succeeded, so a half-built node is undone
    // exactly. Zeroing it makes a second call harmless, which happens when comp_init_node fails
    // and comp_cleanup_nodes follows.
    for (u32 q = 0; q < node->nqueues_done; q++)
        mpscq_cleanup(&node->queues[q].q);
    node->nqueues_done = 0;
}

static void comp_cleanup_nodes(struct comp_state *cs)
{
    // Goes by COMP_MAX_NODES and not num_nodes, which is still unset when a node allocation fails
    // partway.
    for (u32 n = 0; n < COMP_MAX_NODES; n++) {
        if (!cs->nodes[n])
            continue;
        comp_cleanup_one_node_state(cs->nodes[n]);
        kfree(cs->nodes[n]);
        cs->nodes[n] = nullptr;
    }
    cs->num_nodes = 0;
}

// *gidx runs on from node to node, giving each queue one card-wide index. If node 0 has 3 queues,
// queue 0 of node 1 gets index 3: gidx[COMP_QUEUES] holds 3 and gidx_inv[3] holds node 1, queue 0.
static int comp_init_node(struct comp_state *cs, struct comp_node *node, u32 n, u32 nqueues, u32 *gidx)
{
    struct sch_dev_state *sds = cs->sds;
    node->id = n;
    node->nqueues = nqueues;
    node->cs = cs;
    node->sds = sds;
    for (u32 q = 0; q < nqueues; q++) {
        struct comp_queue *cq = &node->queues[q];
        int rc = mpscq_init(&cq->q, (int *)&sds->dev->pool_frozen, sds->dev->ctrl);
        if (rc) {
            comp_cleanup_one_node_state(node);
            PXM_ERR(cs_dbg(cs), COMP_INIT_FAIL, 14, rc);
            return rc;
        }
        // Raised only after mpscq_init succeeded; from here on cleanup covers this queue.
        node->nqueues_done = q + 1;
        spin_lock_init(&cq->lock);
        sch_stats_reset_cq_perq_stats(&cq->stat);
        cs->gidx[n * COMP_QUEUES + q] = (u8)*gidx;
        cs->gidx_inv[*gidx].node = (u8)n;
        cs->gidx_inv[*gidx].queue = (u8)q;
        (*gidx)++;
    }
    memset(node->pending, 0, sizeof(node->pending));
    return 0;
}

// Each error return after the counters exist undoes the nodes and the counters. The worker comes
// last because its wait condition and pass use the state set up before it.
int comp_state_init(struct comp_state *cs, struct sch_dev_state *sds)
{
    struct ndm_dev *dev = sds->dev;
    int rc;

    cs->sds = sds;
    rc = mp_ctr_grp_init_ctrs(&cs->ctrs, COMP_NUM_CTRS);
    if (rc) {
        PXM_ERR(dev->ctrl, COMP_INIT_FAIL, 11, rc);
        return rc;
    }
    sch_stats_reset_cq_global_stats(&cs->gstat);

    u32 nnodes = COMP_MAX_NODES, gidx = 0;
    for (u32 n = 0; n < nnodes; n++) {
        cs->nodes[n] = (struct comp_node *)kzalloc(sizeof(struct comp_node), GFP_KERNEL);
        if (!cs->nodes[n]) {
            comp_cleanup_nodes(cs);
            mp_ctr_grp_cleanup_ctrs(&cs->ctrs);
            PXM_ERR(dev->ctrl, COMP_INIT_FAIL, 11, -ENOMEM);
            return -ENOMEM;
        }
        cs->node_ids[n] = n;
    }
    cs->num_nodes = nnodes;
    for (u32 n = 0; n < nnodes; n++) {
        // The remainder goes to the first nodes: 8 queues over 3 nodes would give 3, 3 and 2.
        u32 nq = COMP_QUEUES / nnodes + (n < COMP_QUEUES % nnodes ? 1 : 0);
        if (!nq)
            nq = 1;
        rc = comp_init_node(cs, cs->nodes[n], n, nq, &gidx);
        if (rc) {
            comp_cleanup_nodes(cs);
            mp_ctr_grp_cleanup_ctrs(&cs->ctrs);
            PXM_ERR(dev->ctrl, COMP_INIT_FAIL, 12, rc);
            return rc;
        }
    }

    cs->intr_got = 0;
    cs->intr_pending.store(0);
    cs->num_consec_kicks = 0;
    cs->last_check_intr_cnt = 0;
    for (u32 c = 0; c < SDS_MAX_CTRLS; c++) {
        cs->old_resp_rmptr[c] = ~0ull;
        cs->resp_pending_hw[c] = 0;
        cs->resp_rmptr_update_pending[c] = 0;
        cs->err_rmptr_update_pending[c] = 0;
    }
    cs->last_check_ts = cs->rearm_ts = cs->rearm2intr_cycles = 0;
    cs->timeout_kicks = 0;
    cs->intr_processed = cs->intr_got_while_pending = 0;
    cs->overloaded_map.store(0);
    cs->force_wake_pending.store(0);
    cs->rl_drain_needed.store(0);
    cs->pwr_throttle_state = 0;
    cs->next_rr_node = cs->next_mopup_node = 0;

    cs->worker_started = 0;
    if (!sch_in_uefi_mode) {
        char full[64], name[GWORKER_NAME_LEN];
        snprintf(full, sizeof(full), "%s_comp%s", "ztcsch", dev->ident.drive_name);
        // Cuts the name to 15 characters. The fixed part takes 11, so at most four characters of
        // the drive name remain.
        snprintf(name, sizeof(name), "%.15s", full);
        rc = gworker_init(&cs->worker, cs, comp_wait_cond_fn, comp_work_fn, nullptr, name, dev->ctrl,
                          COMP_WORKER_TIMEOUT);
        if (rc) {
            comp_cleanup_nodes(cs);
            mp_ctr_grp_cleanup_ctrs(&cs->ctrs);
            PXM_ERR(dev->ctrl, COMP_INIT_FAIL, 13, rc);
            return rc;
        }
        cs->worker_started = 1;
    }
    return 0;
}

void comp_state_cleanup(struct comp_state *cs)
{
    // The worker goes first, as its callbacks use this state. In UEFI mode none was started and
    // the flag skips this.
    if (cs->worker_started) {
        gworker_cleanup(&cs->worker);
        cs->worker_started = 0;
    }
    comp_cleanup_nodes(cs);
    mp_ctr_grp_cleanup_ctrs(&cs->ctrs);
}

/* ---- interrupt and wait conditions ---- */

void comp_intr_handler(void *arg)
{
    struct ndm_dev *dev = (struct ndm_dev *)arg;
    struct sch_dev_state *sds = dev->sds;
    if (!sds)
        return;
    struct comp_state *cs = &sds->comp;

    cs->intr_got++;
    // The earlier interrupt has not been acknowledged by a pass yet; this one merges into the same
    // flag.
    if (cs->intr_pending.load())
        cs->intr_got_while_pending++;
    // Clearing the stamp lets only the first interrupt after it set the measured delay.
    if (cs->rearm_ts) {
        cs->rearm2intr_cycles = get_cycles() - cs->rearm_ts;
        cs->rearm_ts = 0;
    }
    // Without a worker the interrupt is only counted; intr_pending is left alone.
    if (sch_in_uefi_mode)
        return;
    // Set before the wake-up, so that the woken worker finds its wait condition true.
    cs->intr_pending.exchange(1);
    if (cs->worker_started && !cs->worker.running.load())
        wake_up(&cs->worker.wq);
}

int comp_wait_cond_fn(void *arg)
{
    struct comp_state *cs = (struct comp_state *)arg;
    if (cs->intr_pending.load())
        return 1;
    /* The pass does not consume the completion queues yet: their pending
     * bytes would only make it spin. */
    if (cs->force_wake_pending.load() > 0)
        return 1;
    if (cs->rl_drain_needed.load())
        return 1;
    // Throttling alone does not wake the worker; it wakes once the rate limit is under control
    // again.
    if (cs->pwr_throttle_state && is_rate_limit_under_control(cs->sds))
        return 1;
    return 0;
}

int sch_wait_cond_fn(void *arg)
{
    struct sch_dev_state *sds = (struct sch_dev_state *)arg;
    if (__atomic_load_n(&sds->ev.w, __ATOMIC_ACQUIRE))
        return 1;
    // One overloaded bit is not enough: a map of 0b0100 does not wake, 0b0101 does.
    return std::popcount(sds->comp.overloaded_map.load()) > 1;
}

/* ---- passes ---- */

int sch_dfc_fn(struct ndm_zone *zone, int budget)
{
    (void)zone;
    (void)budget;
    return 0;
}

/* One controller's turn of a sweep; the count of entries consumed. */
static u32 comp_read_ring(struct comp_state *cs, u32 c, struct nand_fc *fc)
{
    struct ndm_dev *dev = cs->sds->dev;
    // Sampled once, so an interrupt arriving during the sweep changes neither the limit nor the
    // pointer handling of this turn.
    u32 p = cs->intr_pending.load();
    // Starts from what earlier sweeps left unreported, so the removal pointer is written even if
    // this sweep finds nothing new.
    u8 consumed = cs->resp_rmptr_update_pending[c];
    u32 size = fc->resp_entry_size ? fc->resp_entry_size : 2;
    u32 n = 0;

    if (!fc->resp_ring || !fc->cur_resp)
        return 0;
    while (n < COMP_MAX_RESP_PER_SWEEP) {
        // Without an interrupt the card is not told of consumed entries, so their number is
        // capped. With a cap of 8 and 5 already held back, this turn takes at most 3.
        if (!p && cs->resp_pending_hw[c] + n >= COMP_MAX_RESP_NO_INTR)
            break;
        u16 *w0p = (u16 *)fc->cur_resp;
        u16 w0 = std::atomic_ref<u16>(*w0p).load();
        if (!w0)
            break;
        // A zero word means an empty slot. Clearing it keeps the entry from being read again after
        // the ring wraps.
        std::atomic_ref<u16>(*w0p).store(0);
        u16 w1 = size >= 4 ? std::atomic_ref<u16>(*(w0p + 1)).load() : 0;
        u32 next = (u32)fc->resp_off + size;
        // An entry ending exactly at QUEUE_RING_BYTES wraps the offset to 0.
        if (next >= QUEUE_RING_BYTES) {
            next = 0;
            fc->loop_around++;
        }
        fc->resp_off = (u16)next;
        fc->cur_resp = fc->resp_ring + next;

        if (w0 & RESP_MISC_INTR) {
            u64 tmask = 0;
            u32 kind = nemi_nand_get_misc_intr_type(fc, &tmask, cs->pwr_throttle_state == 0, &dev->frozen);
            /* Only the gateway timers are served here; a power alert
             * stays in the controller's status for the full pass. */
            if (kind && tmask)
                nemi_timer_process_response(fc, tmask);
        }
        if (w0 & 0x8000) {
            /* The error entry that comes before the response goes with it,
             * so the error ring never fills behind the dropped answers. */
            struct err_queue_info info;
            if (!nemi_nand_err_queue_get_info(fc, &info, &dev->frozen))
                fc_reg_write(fc, FCR_errqueueremovalpointer, fc->err_off);
        }
        // An entry with the miscellaneous flag and no code bits is fully served above; anything
        // else also answers a command.
        if ((w0 & RESP_CODE_MASK) || !(w0 & RESP_MISC_INTR)) {
            cs->dropped++;
            PXM_ERR(dev->ctrl, "Response 0x%04x (check 0x%04x) on tag 0x%x(ctrlr=%d) dropped: no request to complete.",
                    (unsigned)w0, (unsigned)w1, (unsigned)(w0 & RESP_TAG_MASK), (int)c);
        }
        consumed = 1;
        n++;
    }
    if (p) {
        if (consumed)
            fc_reg_write(fc, FCR_responsequeueremovalpointer, fc->resp_off);
        cs->resp_pending_hw[c] = 0;
        cs->resp_rmptr_update_pending[c] = 0;
        cs->err_rmptr_update_pending[c] = 0;
    } else if (n) {
        // Sweeps of 3 and 2 entries leave 5 here and the update flag set; the next sweep with an
        // interrupt pending writes the pointer once for all of them.
        cs->resp_pending_hw[c] += n;
        cs->resp_no_pending_intr += n;
        cs->resp_rmptr_update_pending[c] |= consumed;
    }
    return n;
}

int comp_work_fn(void *arg, long timeout)
{
    struct comp_state *cs = (struct comp_state *)arg;
    struct sch_dev_state *sds = cs->sds;
    struct ndm_dev *dev = sds->dev;
    const struct nemi_nand_params *prm = dev->params;
    (void)timeout;

    // A frozen card keeps its entries and its pending interrupt untouched.
    if (ndm_dev_frozen(dev))
        return 0;
    // Sweeps repeat until no controller yields an entry. The limit per sweep gives the other
    // controllers their turn beside a busy ring.
    for (;;) {
        u32 n = 0;
        for (u32 c = 0; c < sds->num_ctrls; c++) {
            struct nand_fc *fc = prm->controllers[c].ctrl;
            if (fc)
                n += comp_read_ring(cs, c, fc);
        }
        if (!n)
            break;
        /* A polled round runs under the card's poll lock. */
        if (!sch_in_uefi_mode)
            cond_resched();
    }
    if (cs->rl_drain_needed.load())
        process_rate_limit_waitq_drain_needed(cs);
    if (cs->intr_pending.load()) {
        // Exactly one unprocessed interrupt is expected: 7 received against 5 processed counts as
        // an inconsistency.
        if (cs->intr_got - cs->intr_processed != 1)
            cs->intr_inconsistencies++;
        // Cleared before the re-arm write; the other way round, an interrupt raised right after
        // re-arming could be wiped out.
        cs->intr_pending.exchange(0);
        cs->intr_processed++;
        writeq(1, (u8 __iomem *)dev->port->csr + COMP_REARM_REG);
        cs->num_consec_kicks = 0;
        cs->last_check_intr_cnt = 0;
        for (u32 c = 0; c < SDS_MAX_CTRLS; c++)
            cs->old_resp_rmptr[c] = ~0ull;
    }
    return 0;
}
