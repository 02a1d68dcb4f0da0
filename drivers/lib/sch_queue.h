/* The scheduler's small queues: an intrusive multi-producer single-consumer
 * queue, a singly linked tail queue for single-owner lists, a bounded
 * single-producer single-consumer ring, and the byte-map helpers used by the
 * statistics. */
#pragma once

#include <atomic>
#include <cstddef>

#include "kplat/kernel.h"

struct pxmdebug_ctrl;

/* ---- mpscq --------------------------------------------------------------- */

/* The link word an element embeds; the queue holds links, the owner gets
 * back to its element with container_of. */
struct mpscq_node {
    std::atomic<struct mpscq_node *> next;
};

/* Producers only touch prod, the consumer mostly cons: the two ends and the
 * stub lie 64 bytes apart, so no two share a cache line and the two sides do
 * not bounce one between them. Padding rather than alignas: the records that
 * embed a queue come from kmalloc, which promises only 16 bytes. */
struct mpscq {
    std::atomic<struct mpscq_node *> prod;   /* newest link, or &stub */
    char pad0[64 - sizeof(void *)];
    struct mpscq_node *cons;                 /* oldest link, or &stub */
    char pad1[64 - sizeof(void *)];
    struct mpscq_node stub;
    int *freeze;                    /* card's pool frozen flag */
    struct pxmdebug_ctrl *dbg;
};
static_assert(offsetof(struct mpscq, cons) - offsetof(struct mpscq, prod) >= 64);
static_assert(offsetof(struct mpscq, stub) - offsetof(struct mpscq, cons) >= 64);

/* No statistics are kept; the record reads as zeros. */
struct mpscq_stat {
    u64 nelems;
};

int mpscq_init(struct mpscq *q, int *freeze, struct pxmdebug_ctrl *dbg);
/* A queue that still holds elements freezes the card, unless the card's
 * freeze word is already set: then the elements are left where they are. */
void mpscq_cleanup(struct mpscq *q);
void mpscq_get_stat(struct mpscq *q, struct mpscq_stat *st);
void mpscq_reset_stat(struct mpscq *q);

/* Any thread. */
static inline void mpscq_push(struct mpscq *q, struct mpscq_node *n)
{
    n->next.store(nullptr, std::memory_order_relaxed);
    struct mpscq_node *prev = q->prod.exchange(n, std::memory_order_acq_rel);
    prev->next.store(n, std::memory_order_release);
}

/* The single consumer only. NULL when empty. */
struct mpscq_node *mpscq_pop(struct mpscq *q);
/* The single consumer only: n becomes the head, in front of the oldest
 * element. -EINVAL, and nothing done, when the queue is empty. */
int mpscq_push_head(struct mpscq *q, struct mpscq_node *n);
/* The single consumer only, for a walk behind the head: the element after
 * n, or NULL when n is the newest. A link a producer has swung the tail to
 * but not connected yet is waited for. */
struct mpscq_node *mpscq_next(struct mpscq *q, struct mpscq_node *n);
/* The single consumer only: n, the element after prev, leaves the queue;
 * prev is an element (never the stub). The newest element may be taken
 * too, while producers append. */
void mpscq_unlink(struct mpscq *q, struct mpscq_node *prev, struct mpscq_node *n);
/* The single consumer only: first .. last, linked through their links and
 * in no queue, become the head, in front of the oldest element, in their
 * order. -EINVAL, and nothing done, when the queue is empty. */
int mpscq_push_head_chain(struct mpscq *q, struct mpscq_node *first, struct mpscq_node *last);

/* ---- stq ------------------------------------------------------------------ */

struct stq_node {
    struct stq_node *next;
};

struct stq {
    struct stq_node *head;          /* NULL when empty */
    struct stq_node *tail;
};

struct stq_stat {
    u64 nelems;
};

void stq_init(struct stq *q);
/* 0 moved all of src into the empty dst; else 1 dst not empty, 2 src empty,
 * 3 both, and nothing moved. */
int stq_move(struct stq *dst, struct stq *src);
void stq_push(struct stq *q, struct stq_node *n);
/* NULL when empty. */
struct stq_node *stq_pop(struct stq *q);
void stq_get_stat(struct stq *q, struct stq_stat *st);
void stq_reset_stat(struct stq *q);
void stq_cleanup(struct stq *q);

/* ---- spscq ---------------------------------------------------------------- */

/* Element k lives in slot k mod cap; the count is prod - cons. The indices
 * lie 64 bytes apart, as the queue's ends above. */
struct spscq {
    void **slots;
    u64 cons;
    char pad0[64 - sizeof(u64)];
    u64 prod;
    s32 cap;
};
static_assert(offsetof(struct spscq, prod) - offsetof(struct spscq, cons) >= 64);

/* 0, or -ENOMEM with slots NULL. */
int spscq_init(struct spscq *q, s32 cap);
void spscq_cleanup(struct spscq *q);
/* 0, or -ENOSPC when the ring is full. */
int spscq_put(struct spscq *q, void *p);
/* NULL when empty. */
void *spscq_get(struct spscq *q);

/* ---- byte maps ------------------------------------------------------------ */

/* Bit 8w + b of bitmap is set for each non-zero byte b of bytemap word w.
 * Bits beyond bitmap_words are not written. */
void bmap_bytemap2bitmap(u64 *bitmap, int bitmap_words, const u64 *bytemap, int bytemap_words);
void bmap_dump_bytemap(const char *name, const u64 *words, int count);
