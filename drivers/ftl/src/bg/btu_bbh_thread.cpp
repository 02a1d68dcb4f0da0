/* The bad-block handler's thread, until the handler takes work from its
 * queue: it runs until it is stopped. */
#include "diagnostic/pxmdebug.h"
#include "ftl/src/bg/btu_idle.h"
#include "ftl/src/init/btu_init.h"
#include "kplat/sched.h"
#include "kplat/time.h"

#define BBH_THREAD_NAME_LEN 16

int badblock_handler_init_thread(struct btu_device *dev)
{
    PXM_ASSERT(!dev->bbh_thread);
    char name[BBH_THREAD_NAME_LEN];
    snprintf(name, sizeof(name), "ztc_bbh%.8s", dev->name);
    struct task_struct *t = kthread_create(btu_idle_until_stopped, dev, "%s", name);
    if (IS_ERR(t))
        return (int)PTR_ERR(t);
    dev->bbh_thread = t;
    wake_up_process(t);
    PXM_INFO(dev->ctrl, "starting bbh thread %llu\n", (unsigned long long)get_cycles());
    return 0;
}

void badblock_handler_deinit_thread(struct btu_device *dev)
{
    if (dev->bbh_thread)
        kthread_stop(dev->bbh_thread);
    dev->bbh_thread = nullptr;
}
