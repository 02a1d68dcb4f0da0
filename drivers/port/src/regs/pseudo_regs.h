/* The card's and each controller's pseudo-register files: register files
 * whose behaviour is the port's own rather than one hardware register. */
#pragma once

#include "port/src/io/nand.h"
#include "port/src/regs/chipregs.h"
#include "diagnostic/vreg.h"

#define GW_PSEUDO_REGS 12
#define FC_PSEUDO_REGS 12

/* Entries of the card set, in creation order. */
enum gw_pseudo_slot {
    GWP_info,
    GWP_dieid_persist,
    GWP_diags,
    GWP_ms2slinfo,
    GWP_i2c_sampling_factor,
};

/* Entries of a controller set, in creation order. */
enum fc_pseudo_slot {
    FCP_info,
    FCP_gwqueue_req,
    FCP_gwqueue_resp,
    FCP_gwqueue_err,
    FCP_genericread,
    FCP_genericwrite,
};

/* Card set into storage (GW_PSEUDO_REGS entries); the caller stores the
 * result in st->gw_pseudo_regs. NULL on failure, nothing left registered. */
struct fc_chip_regs *init_gw_pseudo_regs(struct nand_st *st, struct pxmdebug_ctrl *ctrl, struct vreg *storage,
                                         int is_v2);
/* Controller set at window base into storage (FC_PSEUDO_REGS entries); the
 * caller stores the result in fc->pseudo_regs. */
struct fc_chip_regs *init_fc_pseudo_regs(struct nand_fc *fc, void __iomem *base, struct pxmdebug_ctrl *ctrl,
                                         struct vreg *storage, int is_v2);
/* fc_index: controller number + 1, or 0 for the card set. 0 or -ENOMEM,
 * with the set's files removed on failure. */
int setup_pseudo_registers(struct vreg *storage, struct fc_chip_regs *ctx, int is_v2, int fc_index);
/* Remove the set's files, then free the context and clear the pointer. */
void cleanup_gw_pseudo_regs(struct nand_st *st);
void cleanup_fc_pseudo_regs(struct nand_fc *fc);
