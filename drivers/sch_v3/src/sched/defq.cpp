/*
 * Keeps superbuffers in one list per kind and submission plans in one list per DU, each list
 * paired with atomic counters. An enqueue links the entry at the head or the tail and then raises
 * the counters; a dequeue takes the head entry and lowers them. The emptiness and threshold
 * queries read the counters alone and do not touch the lists. init_defq must run before the first
 * enqueue, because it makes the list heads valid.
 */
#include "sched/defq.h"

#include <cstdio>
#include <cstring>

#include "comp/sb_compq.h"
#include "sb/sb_cmd.h"
#include "kplat/printk.h"
#include "kplat/seq.h"
#include "sb/superbuf.h"
#include "sch3_assert.h"

#define UNIT "ztc_deferredq"

namespace {

struct defq_list *list_of(struct ztc_deferredq *q, u32 group, u32 kind)
{
    // Group 0 is the one group accepted; another group, or a kind of 4 and up, stops the host.
    SCH3_ASSERT(group == 0 && kind < DEFQ_KINDS, UNIT);
    return &q->kind[kind];
}

void enq_sb(struct ztc_deferredq *q, struct superbuf *sb, u32 group, u32 kind, bool front)
{
    struct defq_list *l = list_of(q, group, kind);
    if (front)
        list_add(&sb->dq_link, &l->list);
    else
        list_add_tail(&sb->dq_link, &l->list);
    q->total.fetch_add(1, std::memory_order_relaxed);
    l->count.fetch_add(1, std::memory_order_relaxed);
    // A dequeue does not lower enq, so it counts arrivals, while count gives the present length.
    l->enq.fetch_add(1, std::memory_order_relaxed);
}

struct defq_du *du_of(struct ztc_deferredq *q, u32 du)
{
    SCH3_ASSERT(du < SCH_PENDING_DUS, UNIT);
    return &q->du[du];
}

void enq_du(struct ztc_deferredq *q, struct sb_plan *p, u32 du, bool front)
{
    struct defq_du *d = du_of(q, du);
    if (front)
        list_add(&p->link, &d->list);
    else
        list_add_tail(&p->link, &d->list);
    q->du_count[du].fetch_add(1, std::memory_order_relaxed);
    q->du_enq[du].fetch_add(1, std::memory_order_relaxed);
    q->du_total.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

void init_defq(struct ztc_deferredq *q)
{
    for (struct defq_list &l : q->kind) {
        INIT_LIST_HEAD(&l.list);
        l.count.store(0);
        l.enq.store(0);
    }
    q->total.store(0);
    for (u32 i = 0; i < SCH_PENDING_DUS; i++) {
        INIT_LIST_HEAD(&q->du[i].list);
        q->du[i].lock = 1;
        q->du[i].owner = 0xbadc0ded;
        memset(q->du[i].rsvd, 0, sizeof(q->du[i].rsvd));
        q->du_count[i].store(0);
        q->du_enq[i].store(0);
    }
    q->du_total.store(0);
}

void deinit_defq(struct ztc_deferredq *q)
{
    for (struct defq_list &l : q->kind) {
        INIT_LIST_HEAD(&l.list);
        l.count.store(0);
    }
    for (u32 i = 0; i < SCH_PENDING_DUS; i++) {
        q->du_count[i].store(0);
        q->du_enq[i].store(0);
    }
    q->du_total.store(0);
}

void defq_enqueue_end(struct ztc_deferredq *q, struct superbuf *sb, u32 group, u32 kind)
{
    enq_sb(q, sb, group, kind, false);
}

void defq_enqueue_front(struct ztc_deferredq *q, struct superbuf *sb, u32 group, u32 kind)
{
    enq_sb(q, sb, group, kind, true);
}

struct superbuf *defq_dequeue(struct ztc_deferredq *q, u32 group, u32 kind)
{
    struct defq_list *l = list_of(q, group, kind);
    if (list_empty(&l->list))
        return nullptr;
    struct list_head *e = l->list.next;
    // list_del_init leaves the entry linked to itself, so it can be queued again.
    list_del_init(e);
    q->total.fetch_sub(1, std::memory_order_relaxed);
    l->count.fetch_sub(1, std::memory_order_relaxed);
    return qentry_to_sb(e);
}

int is_defq_empty(struct ztc_deferredq *q, u32 group, u32 kind)
{
    return list_of(q, group, kind)->count.load() == 0;
}

int defqs_empty(struct ztc_deferredq *q, u32 group)
{
    SCH3_ASSERT(group == 0, UNIT);
    return q->total.load() == 0;
}

int defq_threshold_hit(struct ztc_deferredq *q, u32 group, u32 kind)
{
    SCH3_ASSERT(group == 0, UNIT);
    // Hit from two entries on: a count of 1 gives 0, a count of 2 gives 1. A kind out of range
    // answers 0 here, where is_defq_empty would assert.
    return kind < DEFQ_KINDS && q->kind[kind].count.load() > 1;
}

void enqueue_du_tail(struct ztc_deferredq *q, struct sb_plan *p, u32 du)
{
    enq_du(q, p, du, false);
}

void enqueue_du_head(struct ztc_deferredq *q, struct sb_plan *p, u32 du)
{
    enq_du(q, p, du, true);
}

struct sb_plan *dequeue_du_queue(struct ztc_deferredq *q, u32 du)
{
    struct defq_du *d = du_of(q, du);
    if (list_empty(&d->list))
        return nullptr;
    struct list_head *e = d->list.next;
    list_del_init(e);
    q->du_count[du].fetch_sub(1, std::memory_order_relaxed);
    q->du_total.fetch_sub(1, std::memory_order_relaxed);
    struct sb_plan *p = qentry_to_sbobj(e);
    // A plan without a superbuffer is logged with a stack trace but still returned, so the caller
    // has to cope with a null p->sb.
    if (!p->sb) {
        printk(KERN_ERR "err in %s(): null sbobj \n", "dequeue_du_queue");
        dump_stack();
    }
    return p;
}

int is_du_queue_empty(struct ztc_deferredq *q, u32 du)
{
    // du_of checks the range; subtracting the array base turns its result back into the index du.
    return q->du_count[du_of(q, du) - q->du].load() == 0;
}

int is_du_queue_thresh(struct ztc_deferredq *q)
{
    return q->du_total.load() > 0;
}

void dump_duq(struct ztc_deferredq *q, u32 du, struct seq_file *m)
{
    int pos = 0;
    struct list_head *e;
    list_for_each(e, &du_of(q, du)->list) {
        struct sb_plan *p = qentry_to_sbobj(e);
        seq_printf(m, "du %d sbobj %d sb %d op %x \n", (int)du, pos++, p->sb ? (int)p->sb->sb_no : -1,
                   p->sb ? p->sb->sb_state : 0);
    }
}

void dump_du_list_sbobj(struct ztc_deferredq *q, u32 du)
{
    char line[1024];
    size_t at = 0;
    struct list_head *e;
    list_for_each(e, &du_of(q, du)->list) {
        struct sb_plan *p = qentry_to_sbobj(e);
        // snprintf returns the length it wanted, so at can pass the end of line. With at 1000 and
        // an entry of 40 characters, 23 characters and the terminator are stored and at becomes
        // 1040; the test then skips the remaining plans, and sizeof(line) - at cannot wrap.
        if (at < sizeof(line))
            at += (size_t)snprintf(line + at, sizeof(line) - at, "  sbobj %p type %d sb %p ", (void *)p,
                                   p->sb ? (int)p->sb->sb_type : 0, (void *)p->sb);
    }
    // With no plan queued line was never written, so an empty string is printed in its place.
    printk("%s\n", at ? line : "");
}
