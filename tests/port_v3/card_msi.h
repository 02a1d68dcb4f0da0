/* What the port's interrupt hook does with the card's MSI, for fixtures
 * that bring a third-generation card up without the port's services: the
 * current interrupt record's handler gets it. dev_id is the card's nand_st. */
#pragma once

#include "kplat/irq.h"
#include "port/src/io/nand.h"

inline irqreturn_t card_msi_to_intr_record(int, void *dev_id)
{
    struct nand_st *st = (struct nand_st *)dev_id;
    struct nemi_nand_intr_handler *h = st->intr_handler.load();
    if (h && h->handler)
        h->handler(h->arg);
    return IRQ_HANDLED;
}
