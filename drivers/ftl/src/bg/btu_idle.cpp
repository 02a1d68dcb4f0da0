#include "ftl/src/bg/btu_idle.h"

#include "kplat/sched.h"
#include "kplat/time.h"

int btu_idle_until_stopped(void *)
{
    for (;;) {
        /* The state first, so that the stop's wake-up is not lost. */
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop())
            break;
        schedule_timeout(HZ);
    }
    set_current_state(TASK_RUNNING);
    return 0;
}
