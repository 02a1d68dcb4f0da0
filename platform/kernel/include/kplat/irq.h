/* Interrupts: MSI and the handlers on a line. Handlers run with
 * in_interrupt() true, one pass at a time, on the thread that delivered the
 * message or on the line's own thread (see plat_irq_deliver_here); the
 * card's messages reach it through the host side. */
#pragma once

#include "kplat/types.h"

struct pci_dev;

typedef int irqreturn_t;
#define IRQ_NONE 0
#define IRQ_HANDLED 1
#define IRQ_RETVAL(x) ((x) ? IRQ_HANDLED : IRQ_NONE)

typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

#define IRQF_SHARED 0x00000080UL

/* Gives the card its MSI line in pdev->irq and sets msi_enabled; -EINVAL
 * when the card has no MSI capability, -EBUSY when it is on already. */
int pci_enable_msi(struct pci_dev *pdev);
/* The line must have no handler left. */
void pci_disable_msi(struct pci_dev *pdev);

/* -EINVAL for an unknown line or a null handler, -EBUSY when the line has a
 * handler and either side is not shared. */
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev_id);
/* Returns once the handler is not running; the dev_id the handler was
 * requested with. Freeing what was not requested is a BUG. */
const void *free_irq(unsigned int irq, void *dev_id);
/* Waits for the pass of the line's handlers in flight, if any, to end. */
void synchronize_irq(unsigned int irq);

/* True while this thread runs a line's handlers. */
bool in_interrupt(void);
bool in_irq(void);
