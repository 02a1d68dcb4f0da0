/* Completion state of a card: its interrupt, the forced wakes, the
 * workers' wait conditions and the completion pass over the controllers'
 * response rings. */
#include "sch/comp/comp.h"
#include "sch/comp/comp_int.h"
#include "sch/svc/device_monitor.h"
#include "sch/core/sch_freeze.h"
#include "ndm/sch_issue.h"
#include "ndm/sch_tables.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>

#include "diagnostic/pxmdebug.h"
#include "port/src/io/gwtimers.h"
#include "kplat/io.h"
#include "kplat/sched.h"
#include "kplat/time.h"
#include "port/src/io/misc_intr.h"
#include "port/src/regs/chipregs.h"
#include "port/src/module/port_api.h"
#include "port/src/io/queues.h"
#include "sch/core/sch_stats.h"

// The sequence number tells which step failed: 11 the counters or a node's memory, 12 a node's
// setup, 13 the worker, 14 a single queue. A queue failure is therefore logged twice, first as 14
// and then as 12.
#define COMP_INIT_FAIL "SCH Init fail(init sequence=%d, err=%d)."

static inline struct pxmdebug_ctrl *cs_dbg(struct comp_state *cs) { return cs->sds->dev->ctrl; }

/* ---- state ---- */

void comp_cleanup_one_node_state(struct comp_node *node)
{
    // nqueues_done counts the queues that were really initialised, so a half-built node can be
    // undone, and resetting it makes a second call do nothing.
    for (u32 q = 0; q < node->nqueues_done; q++)
        mpscq_cleanup(&node->queues[q].q);
    node->nqueues_done = 0;
}

/* The queues are cache-line aligned, which the allocator does not promise:
 * the block is over-allocated and its start kept just before the node. */
static struct comp_node *comp_node_alloc(void)
{
    const size_t a = alignof(struct comp_node);
    u8 *raw = (u8 *)kzalloc(sizeof(struct comp_node) + a + sizeof(void *), GFP_KERNEL);
    if (!raw)
        return nullptr;
    // Room for the saved pointer is added before rounding up. With an alignment of 64 and 8-byte
    // pointers, raw = 0x1010 gives 0x1057, rounded down to 0x1040, and the block's start is kept
    // at 0x1038. The extra a + sizeof(void *) bytes in the allocation cover the largest shift.
    uintptr_t at = ((uintptr_t)raw + sizeof(void *) + a - 1) & ~(uintptr_t)(a - 1);
    ((void **)at)[-1] = raw;
    return (struct comp_node *)at;
}

static void comp_node_free(struct comp_node *node)
{
    // The node's own address is not the allocator's, so the pointer saved in front of it is what
    // must be freed.
    kfree(((void **)node)[-1]);
}

static void comp_cleanup_nodes(struct comp_state *cs)
{
    // Goes over all slots rather than num_nodes, which is still unset when an allocation fails
    // part way. A node that was allocated but not initialised has nqueues_done 0 from the zeroed
    // memory and is simply freed.
    for (u32 n = 0; n < COMP_MAX_NODES; n++) {
        if (!cs->nodes[n])
            continue;
        comp_cleanup_one_node_state(cs->nodes[n]);
        comp_node_free(cs->nodes[n]);
        cs->nodes[n] = nullptr;
    }
    cs->num_nodes = 0;
}

// Sets up one node's queues and gives each the next card-wide index from *gidx, recorded both
// ways: node and queue to index in gidx, index to node and queue in gidx_inv. On failure the node
// undoes its own queues; the caller's cleanup of all nodes then finds nothing left to do on this
// one.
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
        // Raised only after the queue's init succeeded, so cleanup does not touch the one that
        // failed.
        node->nqueues_done = q + 1;
        cq->lock.store(1);
        cq->lock_cpu = 0xbadc0ded;
        cq->lock_caller = nullptr;
        cq->enq.store(0);
        cq->deq.store(0);
        sch_stats_reset_cq_perq_stats(&cq->stat);
        cs->gidx[n * COMP_QUEUES + q] = (u8)*gidx;
        cs->gidx_inv[*gidx].node = (u8)n;
        cs->gidx_inv[*gidx].queue = (u8)q;
        (*gidx)++;
    }
    memset(node->pending, 0, sizeof(node->pending));
    return 0;
}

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
        cs->nodes[n] = comp_node_alloc();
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
        // The first nodes take the remainder: 10 queues over 4 nodes would be split 3, 3, 2, 2.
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
    cs->passes_past_kicks = 0;
    cs->last_check_intr_cnt = 0;
    for (u32 c = 0; c < SDS_MAX_CTRLS; c++) {
        // All ones means no earlier sample, so the first timeout that finds responses waiting
        // records the pointers instead of taking them for stuck ones.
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
    // In UEFI mode no worker exists, so passes run only when something else calls comp_work_fn.
    if (!sch_in_uefi_mode) {
        char full[64], name[GWORKER_NAME_LEN];
        snprintf(full, sizeof(full), "%s_comp%s", "ztcsch", dev->ident.drive_name);
        // The cut to 14 characters leaves three for the drive name, as the prefix takes 11: a
        // drive called abcd gives ztcsch_compabc.
        snprintf(name, sizeof(name), "%.14s", full);
        // The worker comes last because its wait condition and pass read the nodes, counters and
        // flags set above.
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
    // The worker goes first, as its callbacks use the nodes and counters released below.
    if (cs->worker_started) {
        gworker_cleanup(&cs->worker);
        cs->worker_started = 0;
    }
    comp_cleanup_nodes(cs);
    mp_ctr_grp_cleanup_ctrs(&cs->ctrs);
}

/* ---- counters ---- */

/* The worker is the only writer of its counters; the statistics read them
 * from another thread, hence the relaxed atomic store. */
template <typename T> static inline void cs_add(T &v, T n = 1)
{
    // A plain read followed by a store, not an atomic add: a second writer would lose updates.
    __atomic_store_n(&v, (T)(v + n), __ATOMIC_RELAXED);
}

template <typename T> static inline void cs_set(T &v, T n)
{
    __atomic_store_n(&v, n, __ATOMIC_RELAXED);
}

static inline u64 cycles_to_us(u64 cycles)
{
    u64 hz = plat_cycles_per_sec();
    // The 128-bit product is needed because cycles * 1000000 passes 64 bits at about 1.8e13
    // cycles, under two hours at 3 GHz. A zero clock rate gives 0 instead of a division fault.
    return hz ? (u64)((unsigned __int128)cycles * 1000000u / hz) : 0;
}

static inline u64 us_to_cycles(u64 us)
{
    return (u64)((unsigned __int128)plat_cycles_per_sec() * us / 1000000u);
}

static inline u64 wall_us(void)
{
    struct plat_timeval tv;
    do_gettimeofday(&tv);
    return (u64)tv.tv_sec * 1000000u + (u64)tv.tv_usec;
}

static inline void comp_wake_worker(struct comp_state *cs)
{
    // A running worker is not woken, since it tests its wait condition again after clearing
    // running. The caller must publish its reason first, with a full fence before this load;
    // otherwise the caller could see the worker running while the worker misses the reason, and
    // the wake would be lost.
    if (cs->worker_started && !cs->worker.running.load())
        wake_up(&cs->worker.wq);
}

/* ---- interrupt, forced wakes and wait conditions ---- */

void comp_intr_handler(void *arg)
{
    struct ndm_dev *dev = (struct ndm_dev *)arg;
    struct sch_dev_state *sds = dev->sds;
    if (!sds)
        return;
    struct comp_state *cs = &sds->comp;

    cs->intr_got.fetch_add(1, std::memory_order_relaxed);
    // The flag still being set means the pass for an earlier interrupt has not yet reached its
    // re-arm.
    if (cs->intr_pending.load(std::memory_order_acquire))
        cs->intr_got_while_pending.fetch_add(1, std::memory_order_relaxed);
    u64 ts = cs->rearm_ts.load(std::memory_order_relaxed);
    // rearm_ts is set only by a re-arm from the timeout path, so this measures how long such a
    // re-arm took to bring an interrupt. Zeroing it keeps later interrupts from overwriting the
    // figure.
    if (ts) {
        cs->rearm2intr_cycles.store(get_cycles() - ts, std::memory_order_relaxed);
        cs->rearm_ts.store(0, std::memory_order_relaxed);
    }
    // Without a worker the interrupt is only counted; intr_pending stays clear and passes treat
    // the rings as read without an interrupt.
    if (sch_in_uefi_mode)
        return;
    /* Full fence: the worker clears running before it tests the flag. */
    cs->intr_pending.exchange(1);
    comp_wake_worker(cs);
}

// Announces n forced completions but wakes nobody; sch_force_wake_comp_thread does that. The count
// makes the wait condition true until a pass pays it off or it expires.
void sch_setup_force_wake_comp_thread(struct ndm_zone *zone, s32 n)
{
    struct comp_state *cs = &zone->dev->sds->comp;
    mp_ctr_grp_add(&cs->ctrs, COMP_CTR_FORCE_WAKE_REQS, (u64)(s64)n);
    cs->force_wake_pending.fetch_add(n);
}

void sch_force_wake_comp_thread(struct ndm_zone *zone)
{
    struct comp_state *cs = &zone->dev->sds->comp;
    // Restarts the expiry period that comp_work_fn applies to unpaid requests.
    cs->force_wake_ts.store(get_cycles(), std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    comp_wake_worker(cs);
}

static int comp_queues_pending(struct comp_state *cs)
{
    for (u32 n = 0; n < cs->num_nodes; n++) {
        struct comp_node *node = cs->nodes[n];
        if (!node)
            continue;
        // Each pending word stands for eight queues, so 10 queues need (10 + 7) / 8 = 2 words.
        const u32 words = (node->nqueues + 7) / 8;
        for (u32 w = 0; w < words && w < ARRAY_SIZE(node->pending); w++)
            if (__atomic_load_n(&node->pending[w], __ATOMIC_ACQUIRE))
                return 1;
    }
    return 0;
}

/* The reasons to run a pass, in the order the wait condition tests them. */
static int comp_work_pending(struct comp_state *cs)
{
    if (cs->intr_pending.load())
        return 1;
    if (comp_queues_pending(cs))
        return 1;
    if (cs->force_wake_pending.load() > 0)
        return 1;
    if (cs->rl_drain_needed.load())
        return 1;
    // An alert counts as work only while the rate limit is under control, because
    // check_and_clear_power_alert can't move on before that. The condition then stays true until
    // the clear wait is over, so the worker keeps making passes meanwhile.
    if (cs->pwr_throttle_state.load() && is_rate_limit_under_control(cs->sds))
        return 1;
    return 0;
}

int comp_wait_cond_fn(void *arg)
{
    return comp_work_pending((struct comp_state *)arg);
}

int sch_wait_cond_fn(void *arg)
{
    struct sch_dev_state *sds = (struct sch_dev_state *)arg;
    if (__atomic_load_n(&sds->ev.w, __ATOMIC_ACQUIRE))
        return 1;
    // One overloaded bit is not enough to run the scheduler; two or more are. comp_work_fn uses
    // the same threshold before it wakes it.
    return std::popcount(sds->comp.overloaded_map.load()) > 1;
}

void comp_wake_sch(struct comp_state *cs, u32 ev)
{
    sch_set_event_and_wake(cs->sds, ev);
}

/* ---- power alerts ---- */

static void comp_take_power_alert(struct comp_state *cs)
{
    struct ndm_dev *dev = cs->sds->dev;
    struct plat_timeval tv;
    do_gettimeofday(&tv);
    cs_set(cs->pwr_alert_sec, (u64)tv.tv_sec);
    cs_set(cs->pwr_alert_usec, (u64)tv.tv_usec);
    // The state goes from 0 to 1 after the time is stored, since check_and_clear_power_alert
    // measures from that time once the state is nonzero.
    cs->pwr_throttle_state.store(1);
    ndm_dev_ctr_add(dev, NDM_STAT_PWR_ALERT_INTRS, 1);
    if (dev->dm)
        device_monitor_notify_power_alert(dev->dm);
    PXM_INFO(dev->ctrl, "Power alert interrupt received at %llu usecs.",
             (unsigned long long)((u64)tv.tv_sec * 1000000u + (u64)tv.tv_usec));
}

// Moves an alert from state 1 (received) to 2 (processed) and then to 0 (cleared). Nothing moves
// while the rate limit is not under control.
void check_and_clear_power_alert(struct comp_state *cs)
{
    struct sch_dev_state *sds = cs->sds;
    struct ndm_dev *dev = sds->dev;
    u32 st = cs->pwr_throttle_state.load();
    if (!st || !is_rate_limit_under_control(sds))
        return;
    const u64 at = cs->pwr_alert_sec * 1000000u + cs->pwr_alert_usec;
    // Wall time can step back; the elapsed time is then taken as 0 instead of wrapping to a huge
    // value that would end the wait at once.
    u64 now = wall_us();
    u64 since = now > at ? now - at : 0;
    // State 2 keeps the done count and the elapsed time from being added again on later calls.
    if (st == 1) {
        cs->pwr_throttle_state.store(2);
        ndm_dev_ctr_add(dev, NDM_STAT_PWR_ALERTS_DONE, 1);
        ndm_dev_ctr_add(dev, NDM_STAT_PWR_ALERT_USECS, since);
        PXM_INFO(dev->ctrl, "Power alert processed in %llu usecs after alert received.", (unsigned long long)since);
    }
    // Not an else branch: if the wait is already over when the alert is first processed, one call
    // goes from 1 straight to 0. The status is cleared through controller 0 only.
    if (since >= pwr_alert_clear_wait_us) {
        struct nand_fc *fc = sds->params->controllers[0].ctrl;
        if (fc)
            nemi_nand_clear_alert_status(fc);
        cs->pwr_throttle_state.store(0);
        PXM_INFO(dev->ctrl, "Power alert cleared in %llu usecs after alert received.", (unsigned long long)since);
    }
}

/* ---- the pass ---- */

static void comp_dispatch(struct comp_state *cs, struct nand_fc *fc, u32 c, u16 w0, u16 w1)
{
    struct sch_dev_state *sds = cs->sds;
    const u16 tag = w0 & RESP_TAG_MASK;
    switch (w0 & RESP_CODE_MASK) {
    case 0:
        // A pure miscellaneous interrupt carries no tag to complete, and comp_read_ring has
        // already served it.
        if (w0 & RESP_MISC_INTR)
            return;
        break;
    case RESP_CODE_EARLY:
        process_early_completion_resp(cs, c, tag, w1);
        return;
    case RESP_CODE_COMP:
        comp_complete_tag(cs, c, tag, w1);
        return;
    case RESP_CODE_UNDEF:
        break;
    case RESP_CODE_ERR:
        process_err_resp(sds, fc, c, tag, RESP_CODE_ERR);
        return;
    case RESP_CODE_ERR_EARLY:
        process_err_resp(sds, fc, c, tag, RESP_CODE_ERR_EARLY);
        process_early_completion_resp(cs, c, tag, w1);
        return;
    case RESP_CODE_ERR_COMP:
        // The error is processed before the tag is completed, so the completion comes after the
        // error has been taken in.
        process_err_resp(sds, fc, c, tag, RESP_CODE_ERR_COMP);
        comp_complete_tag(cs, c, tag, w1);
        return;
    case RESP_CODE_FORCED_ZERO:
        comp_forced_err_zero(cs, c, tag);
        comp_complete_tag(cs, c, tag, w1);
        return;
    }
    sch_freeze_dev(sds->dev, "Invalid ecode %d recieved on tag 0x%x(ctrlr=%d)", (int)(w0 & RESP_CODE_MASK),
                   (unsigned)tag, (int)c);
}

/* One controller's turn of a sweep; the count of entries consumed. */
static u32 comp_read_ring(struct comp_state *cs, u32 c, struct nand_fc *fc)
{
    struct ndm_dev *dev = cs->sds->dev;
    // Sampled once, so the whole turn follows one rule. An interrupt arriving during the turn is
    // honoured in the next sweep.
    const u32 p = cs->intr_pending.load();
    // Starts from what earlier turns without an interrupt left owing, so the removal pointers get
    // written even if this turn finds no new entry.
    u8 consumed = cs->resp_rmptr_update_pending[c];
    u8 err = cs->err_rmptr_update_pending[c];
    const u32 size = fc->resp_entry_size ? fc->resp_entry_size : 2;
    u32 n = 0;

    if (!fc->resp_ring || !fc->cur_resp)
        return 0;
    // The cap gives the other controllers their turn when one ring keeps filling.
    while (n < COMP_MAX_RESP_PER_SWEEP) {
        /* Without an interrupt the removal register is not written, so
         * the controller's view of free slots is bounded. */
        if (!p && cs->resp_pending_hw[c] + n >= COMP_MAX_RESP_NO_INTR)
            break;
        u16 *w0p = (u16 *)fc->cur_resp;
        // A nonzero first word marks a filled slot. The acquire keeps the read of w1 from moving
        // ahead of it.
        const u16 w0 = std::atomic_ref<u16>(*w0p).load(std::memory_order_acquire);
        if (!w0)
            break;
        // The slot is emptied at once; otherwise the old entry would look new when the ring comes
        // round again.
        std::atomic_ref<u16>(*w0p).store(0, std::memory_order_release);
        const u16 w1 = size >= 4 ? std::atomic_ref<u16>(*(w0p + 1)).load(std::memory_order_relaxed) : 0;
        // The offset wraps at the end of the ring: with 4-byte entries, QUEUE_RING_BYTES - 4 is
        // followed by 0.
        u32 next = (u32)fc->resp_off + size;
        if (next >= QUEUE_RING_BYTES) {
            next = 0;
            fc->loop_around++;
        }
        fc->resp_off = (u16)next;
        fc->cur_resp = fc->resp_ring + next;

        // The flag may come together with a response code, so the entry still goes to
        // comp_dispatch afterwards.
        if (w0 & RESP_MISC_INTR) {
            u64 tmask = 0;
            u32 kind = nemi_nand_get_misc_intr_type(fc, &tmask, cs->pwr_throttle_state.load() == 0, &dev->frozen);
            if (kind) {
                if (tmask)
                    nemi_timer_process_response(fc, tmask);
                if (kind & MISC_INTR_ALERT)
                    comp_take_power_alert(cs);
            }
        }
        comp_dispatch(cs, fc, c, w0, w1);
        consumed = 1;
        // A numeric comparison, so it depends on the order of the RESP_CODE values: any code from
        // RESP_CODE_ERR up makes the error queue's removal pointer due.
        if ((w0 & RESP_CODE_MASK) >= RESP_CODE_ERR)
            err = 1;
        n++;
    }
    if (p) {
        // One write releases everything consumed so far, since the register takes the current
        // offset and not a count.
        if (consumed)
            fc_reg_write(fc, FCR_responsequeueremovalpointer, fc->resp_off);
        if (err)
            fc_reg_write(fc, FCR_errqueueremovalpointer, fc->err_off);
        cs_set(cs->resp_pending_hw[c], (u64)0);
        cs_set(cs->resp_rmptr_update_pending[c], (u8)0);
        cs_set(cs->err_rmptr_update_pending[c], (u8)0);
    } else if (n) {
        // Without an interrupt the debt is carried over. Taking 5 entries in one turn and 3 in the
        // next leaves resp_pending_hw at 8; a later turn with an interrupt writes the pointer past
        // all 8 and resets it.
        cs_add(cs->resp_pending_hw[c], (u64)n);
        cs_add(cs->resp_no_pending_intr, (u64)n);
        cs_set(cs->resp_rmptr_update_pending[c], (u8)(cs->resp_rmptr_update_pending[c] | consumed));
        cs_set(cs->err_rmptr_update_pending[c], (u8)(cs->err_rmptr_update_pending[c] | err));
    }
    return n;
}

/* One request from the completion queues, trying the nodes in turn. */
static u32 comp_mopup(struct comp_state *cs)
{
    const u32 nn = cs->num_nodes;
    for (u32 i = 0; i < nn; i++) {
        // Starts after the node that last gave work, so a busy node can't hold back the rest. With
        // 4 nodes and next_mopup_node 3 the order is 3, 0, 1, 2; a hit on node 0 makes 1 the next
        // start. The cycle counter varies the queue to start from.
        const u32 idx = (cs->next_mopup_node + i) % nn;
        struct comp_node *node = cs->nodes[idx];
        if (!node || !node->nqueues)
            continue;
        u32 got = do_mopup_comp_work_on_node(node, 1, (u32)(get_cycles() % node->nqueues));
        if (got) {
            cs_set(cs->next_mopup_node, (idx + 1) % nn);
            return got;
        }
    }
    return 0;
}

static void comp_rearm(struct ndm_dev *dev)
{
    writeq(1, (u8 __iomem *)dev->port->csr + COMP_REARM_REG);
}

/* Timeout pass: 1 when the pass goes on, 0 when it ends here. */
static void comp_timeout_rearm(struct comp_state *cs)
{
    cs_add(cs->thr_intr_rearm);
    // Stored before the register write, so that an interrupt following at once already finds the
    // time.
    cs->rearm_ts.store(get_cycles());
    comp_rearm(cs->sds->dev);
}

// Decides what a timed-out wait does: 1 runs a full pass, 0 ends it. Detecting a lost interrupt
// takes two timeouts: the first records the interrupt count and removal pointers, and a second
// with the same values re-arms. After COMP_MAX_CONSEC_KICKS re-arms without an interrupt, timeouts
// read the rings directly.
static int comp_stuck_check(struct comp_state *cs)
{
    struct sch_dev_state *sds = cs->sds;
    struct ndm_dev *dev = sds->dev;
    const struct nemi_nand_params *prm = sds->params;
    u64 ins[SDS_MAX_CTRLS] = {}, rem[SDS_MAX_CTRLS] = {};

    if (comp_work_pending(cs)) {
        cs_add(cs->event_pending_on_timeouts);
        return 1;
    }
    if (cs->num_consec_kicks >= COMP_MAX_CONSEC_KICKS) {
        cs_add(cs->thr_reached);
        /* The interrupt and its re-arms were all lost: the callers still
         * get their completions from this pass, and a re-arm goes out now
         * and then, so that interrupts resume once they get through. */
        if (++cs->passes_past_kicks >= COMP_SLOW_REARM_PASSES) {
            cs_set(cs->passes_past_kicks, 0u);
            comp_timeout_rearm(cs);
        }
        return 1;
    }
    int differ = 0;
    for (u32 c = 0; c < sds->num_ctrls && c < SDS_MAX_CTRLS; c++) {
        struct nand_fc *fc = prm->controllers[c].ctrl;
        if (!fc)
            continue;
        ins[c] = fc_reg_read(fc, FCR_responsequeueinsertionptr);
        rem[c] = fc_reg_read(fc, FCR_responsequeueremovalpointer);
        // Entries consumed without an interrupt also show up here, because their removal pointer
        // has not been written yet.
        if (ins[c] != rem[c])
            differ = 1;
    }
    if (!differ) {
        cs_add(cs->no_pending_resp);
        return 0;
    }
    const u64 got = cs->intr_got.load();
    // Any new interrupt, or a removal pointer that moved on any controller, counts as progress and
    // only refreshes the sample.
    int same = got == cs->last_check_intr_cnt;
    for (u32 c = 0; same && c < sds->num_ctrls && c < SDS_MAX_CTRLS; c++)
        if (prm->controllers[c].ctrl && rem[c] != cs->old_resp_rmptr[c])
            same = 0;
    if (same) {
        /* No interrupt and no progress since the last check: lost. */
        cs_add(cs->timeout_kicks);
        cs_add(cs->num_consec_kicks);
        cs_add(cs->thr_stuck);
        const int verbose = pxmdebug_filter(dev->ctrl, 6, 0x08);
        for (u32 c = 0; verbose && c < sds->num_ctrls && c < SDS_MAX_CTRLS; c++) {
            struct nand_fc *fc = prm->controllers[c].ctrl;
            if (!fc)
                continue;
            PXM_LOG(dev->ctrl, 6, 'I', 0x08, "", "Rearm info for drive '%s' controller %d. 0x%016llx, 0x%llx, 0x%llx, 0x%llx",
                    dev->ident.drive_name, (int)c, (unsigned long long)fc_reg_read(fc, FCR_queueprocessintrstatus),
                    (unsigned long long)rem[c], (unsigned long long)ins[c],
                    (unsigned long long)fc_reg_read(fc, FCR_gatewaydiagread));
        }
        if (verbose)
            PXM_LOG(dev->ctrl, 6, 'I', 0x08, "", "Rearming the interrupt for drive '%s'. %d, %llu, %llu",
                    dev->ident.drive_name, (int)cs->intr_pending.load(), (unsigned long long)got,
                    (unsigned long long)cs->intr_processed);
        comp_timeout_rearm(cs);
        return 0;
    }
    // num_consec_kicks is left alone here; only a pass that handles an interrupt resets it.
    cs_set(cs->last_check_intr_cnt, got);
    for (u32 c = 0; c < sds->num_ctrls && c < SDS_MAX_CTRLS; c++)
        cs_set(cs->old_resp_rmptr[c], rem[c]);
    cs_add(cs->pending_resp);
    cs_set(cs->last_check_ts, get_cycles());
    return 0;
}

// One completion pass. A timeout of 0 means the wait ran out rather than being woken, and
// comp_stuck_check may then end the pass early. Otherwise it sweeps the rings and queues until
// both are empty, then settles the interrupt, the pending issue request and the forced wakes.
int comp_work_fn(void *arg, long timeout)
{
    struct comp_state *cs = (struct comp_state *)arg;
    struct sch_dev_state *sds = cs->sds;
    struct ndm_dev *dev = sds->dev;
    const struct nemi_nand_params *prm = sds->params;

    if (ndm_dev_frozen(dev))
        sch_freeze_dev(dev, "Unexpected error on device %d", (int)dev->card_no);
    // Zeroed before any completion runs, as the end of the pass takes it as the number of forced
    // completions this pass made.
    cs->pass_forced = 0;
    // Called before the timeout test, so an alert can still advance when comp_stuck_check ends the
    // pass.
    check_and_clear_power_alert(cs);
    if (!timeout && !comp_stuck_check(cs))
        return 0;

    const u64 budget = us_to_cycles(COMP_PASS_BUDGET_US);
    u64 deadline = get_cycles() + budget;
    for (;;) {
        if (cs->rl_drain_needed.load())
            process_rate_limit_waitq_drain_needed(cs);
        check_and_clear_power_alert(cs);
        u32 n = 0;
        for (u32 c = 0; c < sds->num_ctrls && c < SDS_MAX_CTRLS; c++) {
            struct nand_fc *fc = prm->controllers[c].ctrl;
            if (fc)
                n += comp_read_ring(cs, c, fc);
        }
        if (std::popcount(cs->overloaded_map.load()) > 1)
            comp_wake_sch(cs, SCH_EV_COMP_WORK);
        // The queues are tried only when the rings gave nothing, and one request at a time, so
        // fresh responses are picked up between requests.
        if (!n)
            n = comp_mopup(cs);
        if (get_cycles() >= deadline) {
            /* Not a sleep: the polled caller may hold the poll lock. */
            yield();
            deadline = get_cycles() + budget;
        }
        if (!n)
            break;
    }

    if (cs->intr_pending.load()) {
        // One interrupt per pass is expected: 8 got with 7 processed is consistent, 9 with 7 is
        // counted. Since intr_processed rises by only 1, the surplus stays and later passes are
        // counted too.
        if (cs->intr_got.load() - cs->intr_processed != 1)
            cs_add(cs->intr_inconsistencies);
        // The flag is cleared before the re-arm. The other way round, an interrupt brought by the
        // re-arm could set the flag just before it is wiped, and would be lost.
        cs->intr_pending.exchange(0);
        cs_add(cs->intr_processed);
        comp_rearm(dev);
        // An interrupt got through, so lost-interrupt detection starts afresh, with its samples
        // back at their initial values.
        cs_set(cs->num_consec_kicks, 0u);
        cs_set(cs->passes_past_kicks, 0u);
        cs_set(cs->last_check_intr_cnt, (u64)0);
        for (u32 c = 0; c < SDS_MAX_CTRLS; c++)
            cs_set(cs->old_resp_rmptr[c], (u64)~0ull);
    }

    // Taken and cleared in one step, so a request made after this point stays for the next pass.
    if (cs->force_issue_pending.exchange(0))
        comp_wake_sch(cs, SCH_EV_FORCE_ISSUE);

    const u32 f = cs->pass_forced;
    s32 pend = cs->force_wake_pending.load();
    if (pend > 0) {
        if (f) {
            // Subtracts no more than was seen pending: 3 pending with 5 completions takes off 3
            // and ends at 0. Subtracting instead of storing 0 keeps requests added since the load.
            cs->force_wake_pending.fetch_sub((s32)std::min<u32>(f, (u32)pend));
        } else if (cycles_to_us(get_cycles() - cs->force_wake_ts.load()) > COMP_FORCE_WAKE_EXPIRY_US - 1) {
            // Nothing forced completed in this pass and the last forced wake is at least
            // COMP_FORCE_WAKE_EXPIRY_US old. Dropping the count stops it from holding the wait
            // condition true and the worker spinning for completions that did not come.
            cs_add(cs->force_wake_cleared);
            cs->force_wake_pending.store(0);
        }
    }
    if (f)
        mp_ctr_grp_add(&cs->ctrs, COMP_CTR_FORCED_COMPS, f);
    return 0;
}
