/* Displays of a third-generation card's register files. */
#pragma once

#include "port/src/nand.h"
#include "kplat/seq.h"

struct vreg;

/* "dbghwregs": the controller's debug registers, printed from the card. */
void hw_regs_print(struct seq_file *s, struct nand_st *st);
/* Show hook of the file; r->priv is a register set whose owner is the card. */
int hw_regs_show(struct vreg *r, char *buf, size_t len);
