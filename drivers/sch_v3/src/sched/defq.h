/* Deferred queues: superbuffers by kind and submission plans by DU, kept
 * aside for a later pass. The lists are not locked; callers serialise. */
#pragma once

#include <atomic>

#include "kplat/kernel.h"
#include "kplat/list.h"
#include "comp/sch_state.h"

struct seq_file;
struct superbuf;
struct sb_plan;

#define DEFQ_KINDS 4

struct defq_list {
    struct list_head list;
    std::atomic<u32> count;
    std::atomic<u64> enq;
};

struct defq_du {
    struct list_head list;
    u32 lock;                       /* 1 free */
    u32 owner;                      /* 0xbadc0ded free */
    u8 rsvd[16];
};

struct ztc_deferredq {
    struct defq_list kind[DEFQ_KINDS];
    std::atomic<u32> total;         /* group 0's */
    struct defq_du du[SCH_PENDING_DUS];
    std::atomic<u32> du_count[SCH_PENDING_DUS];
    std::atomic<u32> du_enq[SCH_PENDING_DUS];
    std::atomic<u32> du_total;
};

void init_defq(struct ztc_deferredq *q);
void deinit_defq(struct ztc_deferredq *q);
void defq_enqueue_end(struct ztc_deferredq *q, struct superbuf *sb, u32 group, u32 kind);
void defq_enqueue_front(struct ztc_deferredq *q, struct superbuf *sb, u32 group, u32 kind);
struct superbuf *defq_dequeue(struct ztc_deferredq *q, u32 group, u32 kind);
int is_defq_empty(struct ztc_deferredq *q, u32 group, u32 kind);
int defqs_empty(struct ztc_deferredq *q, u32 group);
int defq_threshold_hit(struct ztc_deferredq *q, u32 group, u32 kind);
void enqueue_du_tail(struct ztc_deferredq *q, struct sb_plan *p, u32 du);
void enqueue_du_head(struct ztc_deferredq *q, struct sb_plan *p, u32 du);
struct sb_plan *dequeue_du_queue(struct ztc_deferredq *q, u32 du);
int is_du_queue_empty(struct ztc_deferredq *q, u32 du);
int is_du_queue_thresh(struct ztc_deferredq *q);
void dump_duq(struct ztc_deferredq *q, u32 du, struct seq_file *m);
/* The plans waiting on a DU's list, on the log. */
void dump_du_list_sbobj(struct ztc_deferredq *q, u32 du);
