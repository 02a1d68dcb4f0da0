/* The bad-block handler's thread: it serves the queue with whatever server
 * is set (none: the work waits) until it is stopped. */
#include "diagnostic/pxmdebug.h"
#include "ftl/src/bg/btu_bbh.h"
#include "ftl/src/init/btu_init.h"
#include "kplat/sched.h"
#include "kplat/time.h"

#define BBH_THREAD_NAME_LEN 16

static int bbh_wait_fn(void *arg)
{
    struct btu_device *dev = (struct btu_device *)arg;
    while (!kthread_should_stop())
        bbh_serve_one(dev, HZ);
    return 0;
}

int badblock_handler_init_thread(struct btu_device *dev)
{
    PXM_ASSERT(!dev->bbh_thread);
    char name[BBH_THREAD_NAME_LEN];
    snprintf(name, sizeof(name), "ztc_bbh%.8s", dev->name);
    struct task_struct *t = kthread_create(bbh_wait_fn, dev, "%s", name);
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
