/* Garbage collection as the tests of the layers below it need it: its two
 * rate limiters, which the allocator and the block device take credits
 * from, two threads that run until they are stopped and do no work, and
 * requests that are only counted. Programs that carry the GC itself link
 * drivers/ftl/src/gc instead. */
#include <new>

#include "diagnostic/pxmdebug.h"
#include "ftl/src/bg/btu_idle.h"
#include "ftl/src/init/btu_init.h"
#include "ftl/src/rl/rate_limit.h"
#include "kplat/lock.h"
#include "kplat/sched.h"
#include "kplat/time.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/doubles/ftl_doubles.h"
#include "kplat/printk.h"

#define GC_THREAD_NAME_LEN 16
#define GC_PRODUCER_WAIT 0x8000

struct btu_gc {
    struct task_struct *gc, *ret;
};

int btu_gc_init_ds(struct btu_device *dev, u32 *rl_id0, u32 *rl_id1, const struct ndm_zone_params *)
{
    PXM_ASSERT(!dev->gc);
    struct btu_gc *g = new (std::nothrow) btu_gc();
    if (!g)
        return -ENOMEM;
    const int reg = init_rate_limit(1);
    if (reg <= 0) {
        delete g;
        return reg < 0 ? reg : -ENOMEM;
    }
    const int usb = init_rate_limit(1);
    if (usb <= 0) {
        deinit_rate_limit(reg);
        delete g;
        return usb < 0 ? usb : -ENOMEM;
    }
    /* Sector-segment collection draws on the regular limiter's credits. */
    rate_limit_set_remote(usb, reg);
    rate_limit_set_producer_wait(reg, GC_PRODUCER_WAIT);
    rate_limit_set_producer_wait(usb, GC_PRODUCER_WAIT);
    dev->reg_rl_id = reg;
    dev->usb_rl_id = usb;
    dev->gc = g;
    *rl_id0 = (u32)reg;
    *rl_id1 = (u32)usb;
    return 0;
}

void btu_gc_deinit_ds(struct btu_device *dev)
{
    struct btu_gc *g = dev->gc;
    if (!g)
        return;
    PXM_ASSERT(!g->gc && !g->ret);
    deinit_rate_limit(dev->usb_rl_id);
    deinit_rate_limit(dev->reg_rl_id);
    dev->usb_rl_id = dev->reg_rl_id = 0;
    dev->gc = nullptr;
    delete g;
}

static int gc_start(struct btu_device *dev, bool ret, struct task_struct **out)
{
    char name[GC_THREAD_NAME_LEN];
    if (ret)
        snprintf(name, sizeof(name), "ztc_ret%.8s", dev->name);
    else
        snprintf(name, sizeof(name), "ztc_gc%.9s", dev->name);
    struct task_struct *t = kthread_create(btu_idle_until_stopped, dev->gc, "%s", name);
    if (IS_ERR(t)) {
        PXM_ERR(dev->ctrl, "Error creating thread\n");
        return (int)PTR_ERR(t);
    }
    *out = t;
    wake_up_process(t);
    if (ret)
        PXM_INFO(dev->ctrl, "Starting retention thread %llu\n", (unsigned long long)get_cycles());
    else
        PXM_INFO(dev->ctrl, "Starting gc thread time %llu\n", (unsigned long long)get_cycles());
    return 0;
}

int btu_gc_init_thread(struct btu_device *dev)
{
    struct btu_gc *g = dev->gc;
    PXM_ASSERT(g && !g->gc && !g->ret);
    int rc = gc_start(dev, false, &g->gc);
    if (!rc) {
        rc = gc_start(dev, true, &g->ret);
        if (rc) {
            kthread_stop(g->gc);
            g->gc = nullptr;
        }
    }
    return rc;
}

void btu_gc_deinit_thread(struct btu_device *dev)
{
    struct btu_gc *g = dev->gc;
    if (!g)
        return;
    for (struct task_struct **t : {&g->ret, &g->gc}) {
        if (*t)
            kthread_stop(*t);
        *t = nullptr;
    }
}

void gc_enque_rq(struct btu_device *, u32, u32, u32, u32 kind)
{
    __atomic_add_fetch(&ftl_dbl.gc_rqs, 1, __ATOMIC_RELAXED);
    ftl_dbl.gc_last_kind = kind;
    printk("ftlstub gc_enque_rq kind %u\n", kind);
}

/* Forced usb GC only counts its runs. */
void force_usb_gc(struct btu_device *dev) { dev->usb_gc_forced.fetch_add(1); }

/* Retention's age limit, as the test set it on the instance. */
u32 get_age_threshold(struct btu_device *dev, u32) { return dev->age_threshold; }
