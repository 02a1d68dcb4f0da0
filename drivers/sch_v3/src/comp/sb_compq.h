/* Completion queues: finished chain heads wait on a node's intrusive
 * multi-producer queues until a drainer (the completion thread's mop-up,
 * the scheduler thread or a submitter) runs their callbacks. Also the
 * wait conditions of both scheduler threads, the overload test, the read
 * and per-subchannel statistics and the flash-address lookups. */
#pragma once

#include <atomic>
#include <cstddef>

#include "kplat/kernel.h"

struct ndm_dev;
struct ndm_zone;
struct superbuf;
struct ndm_rdq;
struct ndm_du_dyn_state;

#define COMPQ_NODES 8
#define COMPQ_QUEUES 16
#define COMPQ_OVERLOAD 3                /* entries more than drained */
#define COMPQ_LOCK_FREE 0xbadc0dedu

/* Drainer kinds. */
#define COMPQ_MOPUP 0
#define COMPQ_SCH 1
#define COMPQ_SUBMITTER 2

struct compq_link {
    std::atomic<struct compq_link *> next;
};

/* Producers meet only at the tail, the drainer owns the head: each part
 * has its line of its own. */
struct compq {
    alignas(64) std::atomic<struct compq_link *> tail;
    alignas(64) struct compq_link *head;
    alignas(64) struct compq_link stub;
    alignas(64) std::atomic<s32> lock;  /* 1 free */
    s32 owner_cpu;
    std::atomic<uintptr_t> owner;       /* the holder's caller; COMPQ_LOCK_FREE released */
    std::atomic<u64> enq, deq;
};
static_assert(sizeof(struct compq) == 256);
static_assert(offsetof(struct compq, head) == 64 && offsetof(struct compq, stub) == 128);
static_assert(offsetof(struct compq, lock) == 192);

struct compq_node {
    struct compq q[COMPQ_QUEUES];
    /* One work-present byte per queue, eight to a word so that a word is
     * tested at once. */
    std::atomic<u64> work[COMPQ_QUEUES / 8];
    u32 index, nq;
    u32 rr_submit;                      /* submission's next queue */
    void *mem;                          /* the allocation, before alignment */
};

struct ndm_comp {
    struct compq_node *node[COMPQ_NODES]; /* [0]: the fixed first node */
    u8 service[COMPQ_NODES];            /* node indices in service order */
    u32 nnodes;
    u32 rr;                             /* mop-up's next node */
    u32 rr_submit;                      /* submission's next node */
    u8 qbit[COMPQ_NODES][COMPQ_QUEUES]; /* a queue's bit in overloaded */
    std::atomic<u64> overloaded;
    std::atomic<u32> wake_comp;         /* wake the completion thread when the last submitter leaves */
    std::atomic<u32> imm_wait, imm_done;
    u64 idle;
};

/* Node index with nq queues, put in service; 0, -EINVAL or -ENOMEM. */
int compq_node_create(struct ndm_dev *d, u32 index, u32 nq);
void compq_nodes_destroy(struct ndm_dev *d);

int drain_one_compq(struct ndm_dev *d, struct compq_node *node, u32 qi, int budget, u32 kind);
void free_sb_resource_without_submit(struct ndm_zone *z, struct superbuf *sb);
int comp_is_work_present(struct ndm_dev *d);
int sch_is_work_present(struct ndm_dev *d);
int is_comp_thread_overloaded(struct ndm_dev *d);
void check_for_overloaded_comp(struct ndm_dev *d);
int do_mopup_comp_work_on_node(struct ndm_dev *d, struct compq_node *node, int budget, u32 mode, u32 start);

/* The errors of every member of a chain. */
u32 ndm_get_num_errors(struct superbuf *head);

void read_comp_processing(struct superbuf *sb, struct ndm_zone *z, int *flag);
void update_schannel_stats(struct superbuf *sb, struct ndm_zone *z, u32 kind);
void clear_rd_q(struct ndm_zone *z);
struct ndm_rdq *flush_du_rd_queue(struct ndm_zone *z, struct superbuf *sb);
int get_du_col_from_flash_params(struct ndm_zone *z, u32 abs_sch, u32 row, u32 *du, u32 *col);
int get_du_col_info_from_abs_sch(struct ndm_dev *d, u32 abs_sch, u32 *zone, u32 *du, u32 *col, int mode);
int ndm_get_du_dyn_state(struct ndm_dev *d, u32 du, struct ndm_du_dyn_state *st);
