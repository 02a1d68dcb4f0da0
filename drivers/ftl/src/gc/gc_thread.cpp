/* The GC and retention threads and the request word that wakes GC. Posters
 * run on many threads (the erase thread, the write paths, the map, the
 * idle timer): the word changes only by atomic or / and. */
#include "diagnostic/pxmdebug.h"
#include "ftl/src/gc/btu_gc.h"
#include "ftl/src/gc/gc_idle.h"
#include "ftl/src/gc/gc_pass.h"
#include "ftl/src/gc/gc_retention.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/rl/rate_limit.h"
#include "kplat/sched.h"
#include "kplat/time.h"

// Runs garbage collection on a kernel thread per instance and carries requests to it. A poster
// sets bits in gc_request, turns on the matching rate limiter, raises gc_wakeup and wakes gc_wq;
// the thread clears the flag and calls gc_process_request. Start-up brings up the GC thread, the
// retention thread and the idle timer in that order, and shutdown goes the other way. The state
// from btu_gc_init_ds must exist before the threads start.
#define GC_THREAD_NAME_LEN 16

// A bit that is already set ends the call early, leaving limiter and mode alone.
static void rq_on(struct gc_state *g, u32 bit, int rl)
{
    if (g->gc_request.load() & bit)
        return;
    g->gc_request.fetch_or(bit);
    /* The bit must be seen before a consumer can wait on the limiter. */
    std::atomic_thread_fence(std::memory_order_seq_cst);
    turn_on_rate_limit(rl);
    g->gc_mode = GC_MODE_REGULAR;
}

// Only kind decides what happens; a, b and c just appear in the error message.
void gc_enque_rq(struct btu_device *dev, u32 a, u32 b, u32 c, u32 kind)
{
    struct gc_state *g = dev ? gc_of(dev) : nullptr;
    if (!(kind & GC_RQ_VALID) || !g) {
        PXM_ERR(dev ? dev->ctrl : nullptr, "Invalid gc req, fd %p, %u %u %u %u \n", (void *)dev, a, b, c, kind);
        return;
    }
    if (kind & GC_RQ_SOS)
        g->gc_request.fetch_or(GC_RQ_SOS);
    if (kind & GC_RQ_REGULAR)
        rq_on(g, GC_RQ_REGULAR, g->reg_rl_id);
    if (kind & GC_RQ_USB)
        rq_on(g, GC_RQ_USB, g->usb_rl_id);
    u32 idle = GC_MODE_IDLE;
    if (g->gc_mode.load() == GC_MODE_IDLE) {
        turn_on_rate_limit(g->reg_rl_id);
        // Changes the mode only if it is still idle, so a mode set by another thread in the
        // meantime is kept.
        g->gc_mode.compare_exchange_strong(idle, GC_MODE_REGULAR);
    }
    if (g->gc_thread) {
        // Raised before the wake-up, because the woken thread checks this flag and would go back
        // to sleep without it.
        g->gc_wakeup = 1;
        wake_up(&g->gc_wq);
    } else {
        PXM_WARN(dev->ctrl, "No thread to process \n");
    }
}

void force_usb_gc(struct btu_device *dev)
{
    struct gc_state *g = gc_of(dev);
    if (g) {
        g->gc_request.fetch_or(GC_RQ_USB | GC_RQ_USB_FORCED);
        // The limiter is turned on here because the request bit is already set, so rq_on will
        // return before doing it.
        turn_on_rate_limit(g->usb_rl_id);
    }
    gc_enque_rq(dev, 1, 0, 0, GC_RQ_USB);
}

void btu_wakeup_gc_and_retention_threads(struct btu_device *dev)
{
    struct gc_state *g = gc_of(dev);
    if (!g)
        return;
    // gc_wakeup is not raised, so the GC thread only checks its condition again. A request posted
    // while the device was administratively offline is picked up this way.
    wake_up(&g->gc_wq);
    wake_up(&g->ret_wq);
}

static bool ro(struct btu_device *dev) { return qftl_is_ro(dev); }
static bool admin_offline(struct btu_device *dev)
{
    return __atomic_load_n(&dev->btu_state_flags, __ATOMIC_RELAXED) & BTU_ST_ADMIN_OFFLINE;
}

static void gc_fatal(struct gc_state *g, int err)
{
    btu_set_ro(g->dev, "GC thread exiting: fatal error %d\n", err);
}

int gc_thread_fun(struct gc_state *g)
{
    struct btu_device *dev = g->dev;
    while (!kthread_should_stop()) {
        // Leaves the loop but not the function: the thread parks below, so that the task still
        // exists when gc_stop calls kthread_stop on it.
        if (ro(dev))
            break;
        if ((admin_offline(dev) || !g->gc_wakeup.load()) && !kthread_should_stop())
            wait_event_interruptible(g->gc_wq, (!admin_offline(dev) && g->gc_wakeup.load()) ||
                                                   kthread_should_stop());
        // A stop does not skip the work: one more pass runs, with a forced sector drain if
        // do_usb_gc_on_rmmod is set.
        const bool stopping = kthread_should_stop();
        if (!do_usb_gc_on_rmmod) {
            qftl_set_dump_flags(dev, 0);
        } else if (stopping) {
            g->gc_request.fetch_or(GC_RQ_USB | GC_RQ_USB_FORCED);
            turn_on_rate_limit(g->usb_rl_id);
        }
        // Cleared before the pass, so a request posted during it raises the flag again and gets
        // another pass.
        g->gc_wakeup = 0;
        const int rc = gc_process_request(g);
        // Asked again because the stop may have arrived during the pass.
        if (kthread_should_stop()) {
            PXM_INFO(dev->ctrl, "%s: Exiting the garbage collector \n", __func__);
            if (rc)
                gc_fatal(g, rc);
            break;
        }
        if (rc) {
            gc_fatal(g, rc);
            break;
        }
    }
    /* Parked until stopped. */
    wait_event_interruptible(g->gc_wq, kthread_should_stop());
    return 0;
}

static int gc_thread_entry(void *arg) { return gc_thread_fun((struct gc_state *)arg); }

static int ret_thread_entry(void *arg) { return retention_thread_fun((struct gc_state *)arg); }

static int gc_start(struct btu_device *dev, bool ret, struct task_struct **out)
{
    // Both names just fit: "ztc_ret" plus 8 characters, or "ztc_gc" plus 9, make 15 and the
    // terminator.
    char name[GC_THREAD_NAME_LEN];
    if (ret)
        snprintf(name, sizeof(name), "ztc_ret%.8s", dev->name);
    else
        snprintf(name, sizeof(name), "ztc_gc%.9s", dev->name);
    struct task_struct *t = kthread_create(ret ? ret_thread_entry : gc_thread_entry, gc_of(dev), "%s", name);
    if (IS_ERR(t)) {
        PXM_ERR(dev->ctrl, "Error creating thread\n");
        return (int)PTR_ERR(t);
    }
    *out = t;
    // A created kthread sleeps until woken, so the caller's pointer is already stored when the
    // thread first runs.
    wake_up_process(t);
    if (ret)
        PXM_INFO(dev->ctrl, "Starting retention thread %llu\n", (unsigned long long)get_cycles());
    else
        PXM_INFO(dev->ctrl, "Starting gc thread time %llu\n", (unsigned long long)get_cycles());
    return 0;
}

// kthread_stop returns once the thread has exited. Clearing the pointer makes a second call
// harmless and satisfies the assertion in btu_gc_deinit_ds.
static void gc_stop(struct task_struct **t)
{
    if (*t)
        kthread_stop(*t);
    *t = nullptr;
}

int btu_gc_init_thread(struct btu_device *dev)
{
    struct gc_state *g = gc_of(dev);
    PXM_ASSERT(g && !g->gc_thread && !g->ret_thread);
    int rc = gc_start(dev, false, &g->gc_thread);
    if (!rc) {
        rc = gc_start(dev, true, &g->ret_thread);
        if (rc)
            gc_stop(&g->gc_thread);
    }
    // Any timer failure is reported as -ENOMEM, after both threads are stopped.
    if (!rc && gc_idle_timer_start(dev)) {
        gc_stop(&g->ret_thread);
        gc_stop(&g->gc_thread);
        rc = -ENOMEM;
    }
    /* From now on the segment layer posts its triggers. */
    if (!rc && dev->acct)
        dev->acct->gc_started = 1;
    return rc;
}

void btu_gc_deinit_thread(struct btu_device *dev)
{
    struct gc_state *g = gc_of(dev);
    if (!g)
        return;
    // Cleared first, ahead of the timer and the threads, reversing the order of start-up.
    if (dev->acct)
        dev->acct->gc_started = 0;
    gc_idle_timer_stop(dev);
    gc_stop(&g->ret_thread);
    gc_stop(&g->gc_thread);
}
