/*
 * Holds finished chains in per-node queues until some thread runs their callbacks.
 * free_sb_resource_without_submit pushes a chain without taking a lock, marks the queue in its
 * node's work map and updates the overload mask; drain_one_compq pops one chain at a time under a
 * try-lock and calls back after releasing it. The work map lets drainers skip idle queues, and
 * more than one overloaded queue brings in the scheduler thread. Nodes must exist before anything
 * is queued and may be destroyed only when no producer or drainer can still reach them. The
 * remaining functions keep read and subchannel statistics and map flash addresses back to DUs and
 * columns.
 */
#include "comp/sb_compq.h"

#include <new>

#include "kplat/mem.h"
#include "kplat/sched.h"
#include "kplat/time.h"
#include "ndm/ndm_api3.h"
#include "sb/sb_cmd.h"
#include "sb/superbuf.h"
#include "sch3_assert.h"
#include "submit/sb_common.h"

#define UNIT "sch_v3/src/sb_compq"

namespace {

void work_set(struct compq_node *n, u32 qi)
{
    // Each queue owns one byte of a 64-bit word: queue 10 uses byte 2 of word 1, so bit 16 is set.
    n->work[qi / 8].fetch_or(1ull << (8 * (qi % 8)), std::memory_order_release);
}

void work_clear(struct compq_node *n, u32 qi)
{
    n->work[qi / 8].fetch_and(~(0xFFull << (8 * (qi % 8))), std::memory_order_acq_rel);
}

bool work_test(const struct compq_node *n, u32 qi)
{
    return (n->work[qi / 8].load(std::memory_order_acquire) >> (8 * (qi % 8))) & 0xFF;
}

void compq_push(struct compq *q, struct compq_link *l)
{
    // Must be null before the exchange, because from then on another producer may link itself
    // behind l.
    l->next.store(nullptr, std::memory_order_relaxed);
    // The exchange alone decides the order of producers. Until the store below, the list has a gap
    // that wait_next bridges.
    struct compq_link *prev = q->tail.exchange(l, std::memory_order_acq_rel);
    prev->next.store(l, std::memory_order_release);
}

/* A producer that has exchanged the tail links its predecessor next. */
struct compq_link *wait_next(struct compq_link *l)
{
    struct compq_link *next;
    // Spins without a limit, so call it only when the tail has already moved past l and the link
    // is sure to come.
    while (!(next = l->next.load(std::memory_order_acquire)))
        cpu_relax();
    return next;
}

/* The drainer's pop, under the queue's try-lock; NULL when empty. */
struct compq_link *compq_pop(struct compq *q)
{
    struct compq_link *head = q->head;
    struct compq_link *next = head->next.load(std::memory_order_acquire);
    // The stub is a placeholder that is never returned. If it is at the head, the queue is empty
    // when the tail is there too; otherwise the real first link follows it.
    if (head == &q->stub) {
        if (!next) {
            if (q->tail.load(std::memory_order_acquire) == &q->stub)
                return nullptr;
            next = wait_next(head);
        }
        q->head = next;
        head = next;
        next = head->next.load(std::memory_order_acquire);
    }
    // A link can be handed out only once it has a successor, since the queue's head must keep
    // pointing at a link that stays in the queue.
    if (next) {
        q->head = next;
        return head;
    }
    /* The last element: the stub goes back behind it first. */
    if (q->tail.load(std::memory_order_acquire) == head)
        compq_push(q, &q->stub);
    // The successor is the stub just pushed, or the link of a producer that got in first.
    q->head = wait_next(head);
    return head;
}

struct superbuf *link_to_sb(struct compq_link *l)
{
    // Steps back from the embedded link to its host context, whose sb field was set before the
    // push.
    struct superbuf_host_ctx *h =
        (struct superbuf_host_ctx *)((u8 *)l - offsetof(struct superbuf_host_ctx, comp_link));
    return h->sb;
}

u32 overloaded_count(struct ndm_dev *d)
{
    return (u32)__builtin_popcountll(d->comp.overloaded.load(std::memory_order_acquire));
}

void wake_unless_running(wait_queue_head_t *wq, const std::atomic<u32> &running)
{
    // A running completion thread needs no wake-up, since it checks the work map again before it
    // sleeps.
    if (!running.load(std::memory_order_acquire))
        wake_up(wq);
}

} // namespace

int compq_node_create(struct ndm_dev *d, u32 index, u32 nq)
{
    struct ndm_comp *c = &d->comp;
    if (index >= COMPQ_NODES || c->node[index] || !nq || nq > COMPQ_QUEUES || c->nnodes >= COMPQ_NODES)
        return -EINVAL;
    /* The heap promises 16 bytes of alignment; the lines need 64. */
    void *mem = kmalloc(sizeof(struct compq_node) + 64, GFP_KERNEL);
    if (!mem)
        return -ENOMEM;
    // Rounds up to the next multiple of 64: an address ending in 0x10 moves to 0x40. The 64 extra
    // bytes allocated above leave room for the shift.
    auto *n = new ((void *)(((uintptr_t)mem + 63) & ~(uintptr_t)63)) compq_node();
    // kfree needs the address as allocated, not the aligned one.
    n->mem = mem;
    n->index = index;
    n->nq = nq;
    for (u32 i = 0; i < nq; i++) {
        struct compq *q = &n->q[i];
        q->stub.next.store(nullptr, std::memory_order_relaxed);
        q->tail.store(&q->stub, std::memory_order_relaxed);
        q->head = &q->stub;
        // 1 means free and 0 held; drain_one_compq takes the lock by exchanging in a 0.
        q->lock.store(1, std::memory_order_relaxed);
        q->owner_cpu = -1;
        q->owner.store(COMPQ_LOCK_FREE, std::memory_order_relaxed);
        // The overload mask has 64 bits, so queues whose running numbers differ by 64 would share
        // one.
        c->qbit[index][i] = (u8)((index * COMPQ_QUEUES + i) % 64);
    }
    // The node becomes visible only after its queues are set up. service lists nodes in the order
    // of creation.
    c->node[index] = n;
    c->service[c->nnodes++] = (u8)index;
    return 0;
}

void compq_nodes_destroy(struct ndm_dev *d)
{
    struct ndm_comp *c = &d->comp;
    for (struct compq_node *&n : c->node) {
        if (!n)
            continue;
        void *mem = n->mem;
        // The node was built by placement new, so its destructor is called by hand and the raw
        // block is freed after it. Callbacks still queued are not run.
        n->~compq_node();
        kfree(mem);
        n = nullptr;
    }
    c->nnodes = 0;
    c->overloaded.store(0, std::memory_order_relaxed);
}

u32 ndm_get_num_errors(struct superbuf *head)
{
    struct superbuf_host_ctx *hh = head->hctx;
    // A zero chain_len means a single superbuffer, whose own count is the result.
    if (!hh->chain_len)
        return hh->nerr;
    u32 n = 0;
    for (u32 i = 0; i <= hh->last_member && i < hh->chain_len; i++)
        if (hh->member[i])
            n += hh->member[i]->hctx->nerr;
    return n;
}

int drain_one_compq(struct ndm_dev *d, struct compq_node *node, u32 qi, int budget, u32 kind)
{
    SCH3_ASSERT(qi < node->nq && kind <= COMPQ_SUBMITTER, UNIT);
    struct compq *q = &node->q[qi];
    int done = 0;
    while (done < budget) {
        // A held lock ends the loop instead of being waited for; its holder is already popping
        // this queue.
        if (q->lock.exchange(0, std::memory_order_acquire) <= 0)
            break;
        q->owner_cpu = smp_processor_id();
        q->owner.store((uintptr_t)__builtin_return_address(0), std::memory_order_relaxed);
        // Cleared before the pop, so a producer that pushes meanwhile sets the mark again.
        // Clearing it afterwards could wipe out the mark of a new link.
        work_clear(node, qi);
        struct compq_link *l = compq_pop(q);
        if (l)
            q->deq.fetch_add(1, std::memory_order_relaxed);
        q->owner.store(COMPQ_LOCK_FREE, std::memory_order_relaxed);
        q->lock.store(1, std::memory_order_release);
        if (!l)
            break;
        // The clear above also removed the mark for links still queued, so it is set again. If
        // another drainer empties the queue first, the stale mark costs only an empty pop.
        if (q->tail.load(std::memory_order_acquire) != &q->stub)
            work_set(node, qi);
        done++;
        /* The callback runs with the queue free for other drainers. */
        struct superbuf *sb = link_to_sb(l);
        // Read statistics are added here, once for the whole chain, and not when each member
        // finishes.
        if (sb->sb_type == SB_TYPE_READ)
            read_comp_processing(sb, d->zone, nullptr);
        if (sb->cb) {
            sb->cb(sb, (int)ndm_get_num_errors(sb));
            mp_ctr_add(card_ctr(d, CARD_CTR_COMPS + kind), 1);
        }
    }
    return done;
}

void free_sb_resource_without_submit(struct ndm_zone *z, struct superbuf *sb)
{
    struct ndm_dev *d = z->dev;
    struct superbuf_host_ctx *h = sb->hctx;
    SCH3_ASSERT(h->comp_node < COMPQ_NODES && d->comp.node[h->comp_node], UNIT);
    struct compq_node *n = d->comp.node[h->comp_node];
    SCH3_ASSERT(h->comp_q < n->nq, UNIT);
    struct compq *q = &n->q[h->comp_q];
    // Has to be set before the push, as a drainer can pop the link right away and find the
    // superbuffer through this field.
    h->sb = sb;
    compq_push(q, &h->comp_link);
    // Marked after the push, so a drainer that sees the mark finds the link.
    work_set(n, h->comp_q);
    u64 enq = q->enq.fetch_add(1, std::memory_order_acq_rel) + 1;
    u64 bit = 1ull << d->comp.qbit[h->comp_node][h->comp_q];
    // The difference of the two counters is the backlog. The mask is brought up to date on enqueue
    // and not by the drainer, so a bit stays set until a later enqueue finds the backlog small
    // again.
    if (enq - q->deq.load(std::memory_order_acquire) > COMPQ_OVERLOAD)
        d->comp.overloaded.fetch_or(bit, std::memory_order_acq_rel);
    else
        d->comp.overloaded.fetch_and(~bit, std::memory_order_acq_rel);
    wake_unless_running(&d->sb_ctl->compq_wq, d->sb_ctl->compq_running);
}

int comp_is_work_present(struct ndm_dev *d)
{
    struct ndm_comp *c = &d->comp;
    for (u32 i = 0; i < c->nnodes; i++) {
        struct compq_node *n = c->node[c->service[i]];
        // The answer can be out of date at once; it serves as a wait condition, not as a promise
        // that a pop will succeed.
        for (auto &w : n->work)
            if (w.load(std::memory_order_acquire))
                return 1;
    }
    return 0;
}

int sch_is_work_present(struct ndm_dev *d)
{
    return d->sch && d->sch->work.load(std::memory_order_acquire) ? 1 : 0;
}

int is_comp_thread_overloaded(struct ndm_dev *d)
{
    // One overloaded queue is still left to the completion thread; two or more count as overload.
    if (overloaded_count(d) <= 1)
        return 0;
    mp_ctr_add(card_ctr(d, CARD_CTR_OVERLOADS), 1);
    return 1;
}

void check_for_overloaded_comp(struct ndm_dev *d)
{
    if (overloaded_count(d) <= 1 || !d->sch)
        return;
    // The request is posted before the running flag is read, so a thread that is already running
    // can find it without a wake-up.
    d->sch->work.fetch_or(SCH_WORK_COMP, std::memory_order_acq_rel);
    if (d->sb_ctl->sch_running.load(std::memory_order_acquire))
        return;
    mp_ctr_add(card_ctr(d, CARD_CTR_SCH_WAKES), 1);
    wake_up(&d->sb_ctl->sch_wq);
}

int do_mopup_comp_work_on_node(struct ndm_dev *d, struct compq_node *node, int budget, u32 mode, u32 start)
{
    int done = 0;
    while (done < budget) {
        int pass = 0;
        // i starts at 1, so the starting queue comes last: start = 2 with 4 queues gives the order
        // 3, 0, 1, 2.
        for (u32 i = 1; i <= node->nq && done < budget; i++) {
            u32 qi = (start + i) % node->nq;
            if (!work_test(node, qi))
                continue;
            int n = drain_one_compq(d, node, qi, budget - done, mode);
            done += n;
            pass += n;
        }
        // A marked queue that another drainer holds yields 0, so a full round without a completion
        // ends the loop instead of spinning on it.
        if (!pass)
            break;
    }
    return done;
}

void read_comp_processing(struct superbuf *sb, struct ndm_zone *z, int *flag)
{
    struct superbuf *head = sb->hctx->head ? sb->hctx->head : sb;
    struct superbuf_host_ctx *hh = head->hctx;
    // Two uses: with a flag the call only counts one finished member, without one it adds the
    // whole chain to the read statistics.
    if (flag) {
        u32 done = hh->members_done.fetch_add(1, std::memory_order_acq_rel) + 1;
        // With 3 members submitted, the first two calls clear the flag and the third leaves it as
        // the caller set it.
        if (done < hh->members_submitted)
            *flag = 0;
        return;
    }
    struct ndm_dev *d = z->dev;
    // A single superbuffer is treated as a chain of one.
    u32 last = hh->chain_len ? hh->last_member : 0;
    for (u32 i = 0; i <= last; i++) {
        struct superbuf *m = hh->chain_len ? hh->member[i] : head;
        if (!m)
            break;
        struct superbuf_host_ctx *mh = m->hctx;
        mp_ctr_add(card_ctr(d, CARD_CTR_RD_BYTES), mh->bytes_total);
        mp_ctr_add(pc_ctr(z, PC_CTR_READ), mh->bytes_total);
        for (u32 du = 0; du < z->num_du && du < NDM3_DUS; du++)
            if (mh->du_bitmap[du / 64] & (1ull << (du % 64)))
                mp_ctr_add(du_ctr(d, z->du[du].du_no, DU_CTR_RD_DONE), 1);
    }
}

/* The statistics block of a column is the counter families' (subchannel,
 * channel and slice, the die-1 blocks after all die-0 blocks), not
 * abs_sch x 2 + die: the diagnostics and the error counters sum the first
 * 16 x slices blocks, and both must see the same ones. */
void update_schannel_stats(struct superbuf *sb, struct ndm_zone *z, u32 kind)
{
    struct ndm_dev *d = z->dev;
    struct superbuf_host_ctx *h = sb->hctx;
    for (u32 g = 0; g < SB_GROUPS; g++) {
        // Each group has its own range of command slots, starting at a fixed offset and filled up
        // to cmd_cnt.
        u32 first = superbuf_cnt_reg_cmd_starting_offset[g], n = sb->cmd_cnt[g];
        SCH3_ASSERT(n <= superbuf_cnt_reg_max_cmds[g], UNIT);
        u64 flash = 0, hostb = 0;
        switch (sb->sb_type) {
        case SB_TYPE_READ:
            flash = 528;
            hostb = 512;
            break;
        case SB_TYPE_ERASE:
        case SB_TYPE_DWCOMMIT:
            // The total is spread evenly over the group's commands: 2112 bytes over 4 commands
            // count 528 each. The test on n avoids dividing by zero.
            flash = hostb = n ? h->bytes_total / n : 0;
            break;
        case SB_TYPE_NOEWT:
            flash = n ? h->bytes_total / n : 0;
            break;
        }
        for (u32 i = first; i < first + n; i++) {
            const struct superbuf_cmd *c = &sb->cmd[i];
            if (sbc_top16(c) != 0x8400)
                continue;
            u32 du, col;
            // Commands whose address matches no column of this zone are left out of the
            // statistics.
            if (get_du_col_from_flash_params(z, sbc_abs_sch(c), get_flash_block_from_pelorn_cmd(c->q2, d), &du,
                                             &col))
                continue;
            const struct ndm_scb_col *k = &z->du[du].col[col];
            u32 block = sch_ctr_block(d, k->slice, k->channel, k->subchannel, k->die);
            mp_ctr_add(subchannel_ctr(d, block, SCH_CTR_CMDS + kind), 1);
            mp_ctr_add(subchannel_ctr(d, block, SCH_CTR_FLASH_BYTES + kind), flash);
            if (h->req_flags & 0x80)
                mp_ctr_add(subchannel_ctr(d, block, SCH_CTR_HOST_BYTES + kind), hostb);
        }
    }
}

void clear_rd_q(struct ndm_zone *z)
{
    for (struct ndm_rdq &q : z->rdq) {
        q.sch_mask[0] = q.sch_mask[1] = 0;
        q.shown[0] = q.shown[1] = 0;
        q.outstanding.store(0, std::memory_order_release);
    }
}

struct ndm_rdq *flush_du_rd_queue(struct ndm_zone *z, struct superbuf *sb)
{
    struct ndm_rdq *q = sb_du_rdq(z, sb->rd_du);
    // Gives back the one outstanding count this read held in its DU's queue; it does not wait for
    // other reads.
    q->outstanding.fetch_sub(1, std::memory_order_acq_rel);
    return q;
}

int get_du_col_from_flash_params(struct ndm_zone *z, u32 abs_sch, u32 row, u32 *du, u32 *col)
{
    // Rows per DU. With a DU size of 2,097,152 and a sector_row of 16,384 that is 128, so a base
    // row of 256 covers rows 256 to 383.
    u32 rows = (u32)(z->du_size / z->sector_row);
    for (u32 i = 0; i < z->num_du; i++) {
        const struct ndm_scb *s = &z->du[i];
        for (u32 c = 0; c < z->cols; c++) {
            *du = i;
            *col = c;
            // du and col are written before this test, so they are meaningful only when 0 is
            // returned; after a miss they hold the last pair tried.
            if (s->col[c].abs_sch == abs_sch && row >= s->base_row && row < s->base_row + rows)
                return 0;
        }
    }
    return -1;
}

int get_du_col_info_from_abs_sch(struct ndm_dev *d, u32 abs_sch, u32 *zone, u32 *du, u32 *col, int mode)
{
    for (u32 zi = 0; zi < d->nzones; zi++) {
        const struct ndm_zone *z = d->zones[zi];
        for (u32 i = 0; i < z->num_du; i++)
            for (u32 c = 0; c < z->cols; c++) {
                const struct ndm_scb_col *k = &z->du[i].col[c];
                // A non-zero mode matches on abs_sch, zero on id2. The first match wins and
                // returns 1, unlike get_du_col_from_flash_params, where 0 means found; on a miss
                // the outputs stay untouched.
                if ((mode ? k->abs_sch : k->id2) != abs_sch)
                    continue;
                *zone = zi;
                *du = i;
                *col = c;
                return 1;
            }
    }
    return 0;
}

int ndm_get_du_dyn_state(struct ndm_dev *, u32, struct ndm_du_dyn_state *st)
{
    // The answer is the same for every DU; neither the card nor the number is looked at.
    st->usable = 1;
    st->writable = 1;
    return 0;
}
