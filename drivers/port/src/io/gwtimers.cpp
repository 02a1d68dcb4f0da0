/* Gateway timers: lent out from controller 0 of a card, run by the
 * controller, handed back through the misc interrupt's timer status. */
#include "port/src/io/gwtimers.h"

#include "port/src/regs/chipregs.h"
#include "kplat/atomic.h"
#include "kplat/printk.h"
#include "kplat/sched.h"
#include "kplat/mem.h"

/* Misuse is a caller bug: stop where it is found, under the timer's own
 * source name so the line points at this service. */
#define TIMER_ASSERT(cond)                                   \
    do {                                                     \
        if (unlikely(!(cond)))                               \
            plat_bug("nemi_timer", __LINE__, __func__);      \
    } while (0)

static inline enum fc_reg_id timer_val_reg(int timer)
{
    return fc_reg_idx(FCR_gwtimerval, timer);
}

static inline bool timer_allocated(struct gwtimers *t, int timer)
{
    return (unsigned)timer < GW_NUM_TIMERS && test_bit((unsigned)timer, &t->allocated);
}

int gwtimers_init(struct nand_fc *fc)
{
    struct gwtimers *t = (struct gwtimers *)kzalloc(sizeof(*t), GFP_KERNEL);

    if (!t)
        return -ENOMEM;
    t->allocated = 0;
    t->active = 0;
    fc_reg_write(fc, FCR_gwtimerstatus, 0xF);
    fc_reg_write(fc, FCR_gwtimermask, 0);
    spin_lock_init(&t->lock);
    for (int i = 0; i < GW_NUM_TIMERS; i++) {
        fc_reg_write(fc, timer_val_reg(i), 0);
        t->stats[i].requests = 0;
        t->stats[i].responses = 0;
        t->stats[i].last_value = (u64)-1;
    }
    fc->gwtimers = t;
    return 0;
}

void gwtimers_shutdown(struct nand_fc *fc, struct gwtimers *t)
{
    if (!t)
        return;
    TIMER_ASSERT(t->allocated == 0);
    spin_lock(&t->lock);
    fc_reg_write(fc, FCR_gwtimermask, 0);
    spin_unlock(&t->lock);
    if (fc->gwtimers == t)
        fc->gwtimers = nullptr;
    kfree(t);
}

int nemi_nand_alloc_timer(struct nand_st *st)
{
    struct nand_fc *fc = &st->fc[0];
    struct gwtimers *t = fc->gwtimers;
    int timer = -EBUSY;

    spin_lock(&t->lock);
    for (int i = 0; i < GW_NUM_TIMERS; i++) {
        if (!test_bit((unsigned)i, &t->allocated)) {
            set_bit((unsigned)i, &t->allocated);
            fc_reg_write(fc, FCR_gwtimermask, t->allocated);
            timer = i;
            break;
        }
    }
    spin_unlock(&t->lock);
    return timer;
}

void nemi_nand_start_timer(struct nand_st *st, int timer, u64 timeout, gw_timer_cb_t callback, void *argument)
{
    struct nand_fc *fc = &st->fc[0];
    struct gwtimers *t = fc->gwtimers;

    TIMER_ASSERT(timer_allocated(t, timer));
    /* A running timer keeps its callback: the handler clears the bit only
     * after that callback has run. */
    if (test_and_set_bit((unsigned)timer, &t->active))
        return;
    t->callback[timer] = callback;
    t->argument[timer] = argument;
    u64 val = timeout * fc->gw_frequency;
    fc_reg_write(fc, timer_val_reg(timer), val);
    t->stats[timer].requests++;
    t->stats[timer].last_value = val;
}

void nemi_nand_free_timer(struct nand_st *st, int timer)
{
    struct nand_fc *fc = &st->fc[0];
    struct gwtimers *t = fc->gwtimers;

    TIMER_ASSERT((unsigned)timer < GW_NUM_TIMERS);
    TIMER_ASSERT(test_bit((unsigned)timer, &t->allocated));
    TIMER_ASSERT(!test_bit((unsigned)timer, &t->active));
    spin_lock(&t->lock);
    clear_bit((unsigned)timer, &t->allocated);
    fc_reg_write(fc, FCR_gwtimermask, t->allocated);
    fc_reg_write(fc, timer_val_reg(timer), 0);
    spin_unlock(&t->lock);
    TIMER_ASSERT(!(fc_reg_read(fc, FCR_gwtimerstatus) & (1ull << timer)));
}

void nemi_nand_wait_for_timer(struct nand_st *st, int timer)
{
    struct gwtimers *t = st->fc[0].gwtimers;

    while (test_bit((unsigned)timer, &t->active))
        msleep(1);
}

void nemi_timer_process_response(struct nand_fc *fc, u64 bits)
{
    struct gwtimers *t = fc->gwtimers;

    for (int i = 0; i < 64; i++) {
        if (!(bits & (1ull << i)))
            continue;
        TIMER_ASSERT(timer_allocated(t, i));
        gw_timer_cb_t cb = t->callback[i];
        void *arg = t->argument[i];
        if (cb) {
            cb(arg);
            t->callback[i] = nullptr;
            t->argument[i] = nullptr;
        }
        fc_reg_write(fc, FCR_gwtimerstatus, 1ull << i);
        t->stats[i].responses++;
        /* Last: a start that races with this handler is ignored until the
         * callback above has run. */
        clear_bit((unsigned)i, &t->active);
    }
}
