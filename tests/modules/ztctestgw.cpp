/* A stand-in generation module for the bus tests: it registers callbacks
 * for device 0x40, requests the card's line at complete init and logs each
 * interrupt with the isr_priv it got, so tests can count deliveries. */
#include "busif/htgw.h"

extern "C" {
__attribute__((visibility("default"))) int init_module(void);
__attribute__((visibility("default"))) void cleanup_module(void);
}

MODULE_REQUIRES("ztccommon");

static int fail_complete;
module_param(fail_complete, int, 0444);
MODULE_PARM_DESC(fail_complete, "Non-zero: complete init fails with -EIO.");

static int refuse_cleanup;
module_param(refuse_cleanup, int, 0444);
MODULE_PARM_DESC(refuse_cleanup, "Non-zero: cleanup refuses with -EBUSY.");

static int extra_device;
module_param(extra_device, int, 0444);
MODULE_PARM_DESC(extra_device, "A second device id to register the callbacks for (0: none).");

#define TESTGW_DEVICE 0x40

static int testgw_token, testgw_extra_token;
// Only the addresses matter: each gwid has its own element to pass as isr_priv, and the ints are
// neither read nor written.
static int testgw_priv[GW_MAX_ENTRIES];

static int testgw_init(u32 gwid)
{
    printk("<6>ztctestgw: init %u\n", gwid);
    return 0;
}

static int testgw_complete_init(u32 gwid)
{
    printk("<6>ztctestgw: complete init %u\n", gwid);
    // Failing here returns before the isr_priv is set for this gwid.
    if (fail_complete)
        return -EIO;
    /* Callbacks run under the registry's lock. */
    return gw_set_isr_priv(gwid, &testgw_priv[gwid], 0);
}

static int testgw_cleanup(u32 gwid)
{
    printk("<6>ztctestgw: cleanup %u\n", gwid);
    // A refusal returns before the isr_priv is cleared, so it stays as complete init left it.
    if (refuse_cleanup)
        return -EBUSY;
    return gw_set_isr_priv(gwid, nullptr, 0);
}

static irqreturn_t testgw_isr(void *isr_priv, int irq, void *dev_id)
{
    (void)dev_id;
    int *p = (int *)isr_priv;
    // The distance from the start of testgw_priv is the gwid that complete init used:
    // &testgw_priv[3] logs gw 3. A pointer outside the array, null too, is logged as foreign, and
    // the interrupt still counts as handled.
    if (p >= &testgw_priv[0] && p < &testgw_priv[GW_MAX_ENTRIES])
        printk("<6>ztctestgw: isr irq %d priv of gw %d\n", irq, (int)(p - testgw_priv));
    else
        printk("<6>ztctestgw: isr irq %d foreign priv %p\n", irq, isr_priv);
    return IRQ_HANDLED;
}

static const struct gw_callbacks testgw_cbs = {testgw_init, testgw_complete_init, testgw_cleanup, testgw_isr};

int init_module(void)
{
    int rc = gw_register_cb(TESTGW_DEVICE, &testgw_cbs, &testgw_token);
    printk("<6>ztctestgw: registered %d\n", rc);
    if (rc || !extra_device)
        return rc;
    rc = gw_register_cb((u32)extra_device, &testgw_cbs, &testgw_extra_token);
    printk("<6>ztctestgw: registered %x: %d\n", extra_device, rc);
    // A failed init_module gets no cleanup_module, so the first registration has to be taken back
    // here.
    if (rc)
        gw_unregister_cb(TESTGW_DEVICE, &testgw_token);
    return rc;
}

void cleanup_module(void)
{
    // Non-zero here means that both registrations succeeded, as the load fails otherwise. Each
    // call passes the same device and token as its registration did.
    if (extra_device)
        gw_unregister_cb((u32)extra_device, &testgw_extra_token);
    gw_unregister_cb(TESTGW_DEVICE, &testgw_token);
    printk("<6>ztctestgw: unregistered\n");
}
