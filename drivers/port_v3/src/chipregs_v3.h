/* The third generation's hardware-register table of a controller. */
#pragma once

#include "port/src/regs/chipregs.h"

#define FC_CHIP_REGS_V3 112

/* Builds the table into storage (FC_CHIP_REGS_V3 entries).
 * The caller stores the returned context in owner->chipregs; the carried
 * cleanup_fc_chip_regs removes it. NULL on any failure, with nothing of the
 * set left registered. */
struct fc_chip_regs *init_fc_chip_regs(struct nand_fc *owner, void __iomem *base, struct pxmdebug_ctrl *ctrl,
                                       struct vreg *storage);

/* A row of the table by slot: its window offset and name; null for a slot
 * the table does not have. */
const struct chip_reg_desc *fc_chip_reg_v3(enum fc_reg_id r);
