#include "sch3_freeze.h"

#include <cstdarg>
#include <cstdio>

#include "ndm/ndm_api3.h"
#include "port/src/io/nand.h"
#include "port/src/module/port_freeze.h"
#include "sch3_assert.h"

void sch3_freeze_card(struct ndm_dev *dev, const char *fmt, ...)
{
    char detail[256];
    va_list ap;

    va_start(ap, fmt);
    vsnprintf(detail, sizeof(detail), fmt, ap);
    va_end(ap);

    /* The scheduler runs only on a card its port brought up. */
    SCH3_ASSERT(dev->port, "sch3_freeze");
    struct nand_fc *fc = dev->port->primary_fc ? dev->port->primary_fc : &dev->port->fc[0];
    /* Never parked here: the threads and pollers of the card decide how
     * they stop, so that stopping them still works. */
    port_freeze(fc, &dev->frozen, 1, "%s", detail);
}

bool sch3_card_frozen(const struct ndm_dev *dev)
{
    return __atomic_load_n(&dev->frozen, __ATOMIC_ACQUIRE) != 0;
}
