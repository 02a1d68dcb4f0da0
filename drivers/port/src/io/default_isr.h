/* The port's interrupt handler while no scheduler is attached. */
#pragma once

#include "port/src/io/nand.h"

/* The default handler record's handler: card is the nand_st. Dumps every
 * present controller's state and pending entries, acknowledges what it
 * consumed, and never re-enables the interrupt itself. */
void default_isr(void *card);

/* As default_isr; 0, or -EIO when an error decoder froze the card (the
 * freeze flag is set instead of parking in interrupt context). */
int default_isr_run(struct nand_st *st);
