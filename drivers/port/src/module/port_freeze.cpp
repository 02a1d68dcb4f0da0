/* The card's frozen state as the port enters it. */
#include "port/src/module/port_freeze.h"

#include <cstdarg>
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "kplat/irq.h"

static void port_vfreeze(struct nand_fc *fc, u32 *frozen, int nopark, int power_cycle, const char *fmt, va_list ap)
{
    char cause[256];

    vsnprintf(cause, sizeof(cause), fmt, ap);
    WRITE_ONCE(fc->freeze, 1u);
    if (frozen)
        __atomic_store_n(frozen, 1u, __ATOMIC_RELEASE);
    /* Parking an interrupt thread would stop the card's interrupts and
     * free_irq for good: there the caller gets an error instead. */
    if (!nopark && !in_interrupt())
        pxmdebug_freeze(fc->dbg, power_cycle, "%s", cause);
    size_t len = strlen(cause);
    dump_stack();
    printk("<3>%s: [%016llx:%s] CRITICAL. The card is in frozen state (detail:%d). Capture diagnostic "
           "information using ztc-diags utility. Then, %s%s%s",
           "ZTC", (unsigned long long)pxmdebug_msg_id(fc->dbg, 3, 0, PXMDEBUG_FREEZE_MSGNO), "E", (int)current->pid,
           power_cycle ? "power cycle the machine." : "replace this card.", cause,
           len && cause[len - 1] == '\n' ? "" : "\n");
}

void port_freeze(struct nand_fc *fc, u32 *frozen, int nopark, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    port_vfreeze(fc, frozen, nopark, 0, fmt, ap);
    va_end(ap);
}

void port_freeze_pc(struct nand_fc *fc, u32 *frozen, int nopark, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    port_vfreeze(fc, frozen, nopark, 1, fmt, ap);
    va_end(ap);
}
