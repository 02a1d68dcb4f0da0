/* A third-generation card's register files: the card's set (level 0) and
 * each controller's set (level = controller index + 1), and their displays. */
#pragma once

#include "port/src/regs/chipregs.h"
#include "port/src/io/nand.h"
#include "kplat/seq.h"

struct vreg;

#define V3_PSEUDO_REGS 13

/* Entries of the card's set, in creation order. */
enum v3_gw_pseudo_slot {
    V3G_info,
    V3G_dieid_persist,
    V3G_dbghwregs,
    V3G_ms2slinfo,
    V3G_i2c_sampling_factor,
    V3G_diags,
};

/* A controller's set is every generation's (port/src/regs/pseudo_regs.h:
 * enum fc_pseudo_slot). */

/* Creates the level's files into storage (V3_PSEUDO_REGS entries); the
 * "i2c_sampling_factor" file only with i2c. 0, or -ENOMEM with every file
 * of the set removed. */
int setup_pseudo_registers(struct vreg *storage, struct fc_chip_regs *ctx, int i2c, int level);
/* The card's set; the caller keeps it in st->gw_pseudo_regs. Null on any
 * failure, nothing left registered. */
struct fc_chip_regs *init_gw_pseudo_regs(struct nand_st *st, struct pxmdebug_ctrl *ctrl, struct vreg *storage);
/* A controller's set at its window; the caller keeps it in fc->pseudo_regs. */
struct fc_chip_regs *init_fc_pseudo_regs(struct nand_fc *fc, void __iomem *base, struct pxmdebug_ctrl *ctrl,
                                         struct vreg *storage);
void cleanup_gw_pseudo_regs(struct nand_st *st);
void cleanup_fc_pseudo_regs(struct nand_fc *fc);

/* "dbghwregs": the controller's debug registers, printed from the card. */
void hw_regs_print(struct seq_file *s, struct nand_st *st);
/* Show hook of the file; r->priv is a register set whose owner is the card. */
int hw_regs_show(struct vreg *r, char *buf, size_t len);
/* The module controller's "info" text. */
void print_driver_data(struct seq_file *s, struct nand_fc *fc);
/* One position of "diags"; r->priv is the card's set. */
int diags_dynamic_info_show(struct seq_file *s, struct vreg *r, s64 *pos);
