/* Queues and byte maps of the scheduler. */
#include "lib/sch_queue.h"

/* ---- mpscq --------------------------------------------------------------- */

int mpscq_init(struct mpscq *q, int *freeze, struct pxmdebug_ctrl *dbg)
{
    q->stub.next.store(nullptr, std::memory_order_relaxed);
    q->cons = &q->stub;
    q->freeze = freeze;
    q->dbg = dbg;
    q->prod.store(&q->stub, std::memory_order_release);
    return 0;
}

void mpscq_get_stat(struct mpscq *q, struct mpscq_stat *st)
{
    (void)q;
    *st = {};
}

void mpscq_reset_stat(struct mpscq *q)
{
    (void)q;
}

/* A producer publishes in two steps (swap prod, then link the previous
 * element); between them the chain is broken for a moment and the consumer
 * waits for the link rather than report the queue empty. */
static struct mpscq_node *mpscq_wait_next(struct mpscq_node *n)
{
    struct mpscq_node *next;
    while (!(next = n->next.load(std::memory_order_acquire)))
        cpu_relax();
    return next;
}

struct mpscq_node *mpscq_pop(struct mpscq *q)
{
    if (q->prod.load(std::memory_order_acquire) == &q->stub)
        return nullptr;

    struct mpscq_node *n = q->cons;
    if (n == &q->stub) {
        n = mpscq_wait_next(&q->stub);
        q->cons = n;
        q->stub.next.store(nullptr, std::memory_order_relaxed);
    }

    struct mpscq_node *last = n;
    if (q->prod.load(std::memory_order_acquire) == n &&
        q->prod.compare_exchange_strong(last, &q->stub, std::memory_order_acq_rel, std::memory_order_acquire)) {
        q->cons = &q->stub;
        return n;
    }
    q->cons = mpscq_wait_next(n);
    return n;
}

int mpscq_push_head(struct mpscq *q, struct mpscq_node *n)
{
    return mpscq_push_head_chain(q, n, n);
}

int mpscq_push_head_chain(struct mpscq *q, struct mpscq_node *first, struct mpscq_node *last)
{
    if (q->prod.load(std::memory_order_acquire) == &q->stub)
        return -EINVAL;
    struct mpscq_node *head = q->cons;
    if (head == &q->stub) {
        /* The first element's producer may not have linked it yet. */
        head = mpscq_wait_next(&q->stub);
        q->stub.next.store(nullptr, std::memory_order_relaxed);
    }
    /* Producers only touch prod and the newest link: the chain is never
     * either. */
    last->next.store(head, std::memory_order_relaxed);
    q->cons = first;
    return 0;
}

struct mpscq_node *mpscq_next(struct mpscq *q, struct mpscq_node *n)
{
    struct mpscq_node *next = n->next.load(std::memory_order_acquire);
    if (next || q->prod.load(std::memory_order_acquire) == n)
        return next;
    return mpscq_wait_next(n);
}

void mpscq_unlink(struct mpscq *q, struct mpscq_node *prev, struct mpscq_node *n)
{
    struct mpscq_node *next = n->next.load(std::memory_order_acquire);
    if (!next) {
        /* Possibly the newest: make prev the newest in its place. The
         * consumer alone reads prev's link, so it may be open meanwhile. */
        prev->next.store(nullptr, std::memory_order_relaxed);
        struct mpscq_node *exp = n;
        if (q->prod.compare_exchange_strong(exp, prev, std::memory_order_acq_rel, std::memory_order_acquire))
            return;
        /* A producer appended behind n: its link comes. */
        next = mpscq_wait_next(n);
    }
    prev->next.store(next, std::memory_order_release);
}

/* ---- stq ------------------------------------------------------------------ */

void stq_init(struct stq *q)
{
    q->head = nullptr;
    q->tail = nullptr;
}

int stq_move(struct stq *dst, struct stq *src)
{
    int rc = (dst->head ? 1 : 0) | (src->head ? 0 : 2);
    if (rc)
        return rc;
    *dst = *src;
    stq_init(src);
    return 0;
}

void stq_push(struct stq *q, struct stq_node *n)
{
    n->next = nullptr;
    if (q->tail)
        q->tail->next = n;
    else
        q->head = n;
    q->tail = n;
}

struct stq_node *stq_pop(struct stq *q)
{
    struct stq_node *n = q->head;
    if (!n)
        return nullptr;
    q->head = n->next;
    if (!q->head)
        q->tail = nullptr;
    n->next = nullptr;
    return n;
}

void stq_get_stat(struct stq *q, struct stq_stat *st)
{
    (void)q;
    *st = {};
}

void stq_reset_stat(struct stq *q)
{
    (void)q;
}

/* ---- spscq ---------------------------------------------------------------- */

int spscq_init(struct spscq *q, s32 cap)
{
    q->cons = 0;
    q->prod = 0;
    q->cap = cap;
    q->slots = (void **)kcalloc((size_t)cap, sizeof(void *), GFP_KERNEL);
    return q->slots ? 0 : -ENOMEM;
}

void spscq_cleanup(struct spscq *q)
{
    kfree(q->slots);
    q->slots = nullptr;
}

int spscq_put(struct spscq *q, void *p)
{
    if (q->prod - q->cons == (u64)q->cap)
        return -ENOSPC;
    q->slots[q->prod % (u64)q->cap] = p;
    q->prod++;
    return 0;
}

void *spscq_get(struct spscq *q)
{
    if (q->prod == q->cons)
        return nullptr;
    void *p = q->slots[q->cons % (u64)q->cap];
    q->cons++;
    return p;
}

/* ---- byte maps ------------------------------------------------------------ */

void bmap_bytemap2bitmap(u64 *bitmap, int bitmap_words, const u64 *bytemap, int bytemap_words)
{
    const u64 nbits = (u64)(bitmap_words > 0 ? bitmap_words : 0) * 64;

    for (int i = 0; i < bitmap_words; i++)
        bitmap[i] = 0;
    for (int w = 0; w < bytemap_words; w++) {
        u64 v = bytemap[w];
        if (!v)
            continue;
        for (int b = 0; b < 8; b++) {
            u64 bit = (u64)w * 8 + b;
            if (((v >> (8 * b)) & 0xff) && bit < nbits)
                bitmap[bit / 64] |= 1ull << (bit % 64);
        }
    }
}

void bmap_dump_bytemap(const char *name, const u64 *words, int count)
{
    printk("%s: ", name);
    for (int i = 0; i < count; i++)
        printk("0x%016llx ", (unsigned long long)words[i]);
    printk("\n");
}
