/* Pseudo-register files of a card and of its controllers. */
#include "port/src/regs/pseudo_regs.h"

#include "port/src/regs/pseudo_hooks.h"

#include <cstdio>

#include "diagnostic/pxmdebug.h"
#include "kplat/io.h"
#include "port/src/regs/nand_regs.h"
#include "port/src/module/port_info.h"
#include "port/src/io/queues.h"
#include "port/src/bringup/sram.h"

#define PR_RW (VREG_READABLE | VREG_WRITABLE)

static int setup_gw_set(struct vreg *storage, struct fc_chip_regs *ctx, int is_v2)
{
    struct nand_st *st = (struct nand_st *)ctx->owner;
    int rc = pseudo_show_file(storage, GWP_info, "info", show_gw_info, ctx);
    if (rc)
        return rc;

    struct vreg *w = &storage[GWP_dieid_persist];
    rc = init_reg_wrapper(0, w, "dieid_persist", 0, VREG_WRITABLE, ctx);
    if (rc)
        return rc;
    w->write = whook_dieid_persist;

    rc = pseudo_seq_file(storage, GWP_diags, "diags", diags_dynamic_info_show, 16, 0, ctx);
    if (rc)
        return rc;
    rc = pseudo_show_file(storage, GWP_ms2slinfo, "ms2slinfo", show_ms2slinfo, ctx);
    if (rc)
        return rc;

    if (is_v2) {
        /* The file's value is the card's own field, which the sensor code
         * reads. */
        st->i2c_sampling_factor = 16;
        struct vreg *e = &storage[GWP_i2c_sampling_factor];
        rc = init_reg_single2((u64)(uintptr_t)&st->i2c_sampling_factor, e, "i2c_sampling_factor", 0,
                              PR_RW | VREG_INDIRECT, ctx->ctrl, ctx);
        if (rc)
            return rc;
        e->write = i2c_sampling_factor_write;
    }
    return 0;
}

int setup_pseudo_registers(struct vreg *storage, struct fc_chip_regs *ctx, int is_v2, int fc_index)
{
    int rc = fc_index ? pseudo_fc_set(storage, ctx, 0) : setup_gw_set(storage, ctx, is_v2);

    if (rc) {
        cleanup_some_registers2(storage, ctx->count);
        PXM_ERR(ctx->ctrl, "Call to setup_pseudo_registers() failed\n");
        return -ENOMEM;
    }
    return 0;
}

struct fc_chip_regs *init_gw_pseudo_regs(struct nand_st *st, struct pxmdebug_ctrl *ctrl, struct vreg *storage,
                                         int is_v2)
{
    struct fc_chip_regs *ctx = pseudo_new_set(st, nullptr, ctrl, storage, GW_PSEUDO_REGS, is_v2);

    if (!ctx)
        return nullptr;
    if (setup_pseudo_registers(storage, ctx, is_v2, 0)) {
        kfree(ctx);
        return nullptr;
    }
    return ctx;
}

struct fc_chip_regs *init_fc_pseudo_regs(struct nand_fc *fc, void __iomem *base, struct pxmdebug_ctrl *ctrl,
                                         struct vreg *storage, int is_v2)
{
    struct nand_st *st = fc->card;
    u64 bar0_len = pci_resource_len(st->pdev, 0);
    struct fc_chip_regs *ctx;

    fc->window_len = st->num_fc ? bar0_len / st->num_fc : bar0_len;
    ctx = pseudo_new_set(fc, base, ctrl, storage, FC_PSEUDO_REGS, is_v2);
    if (!ctx)
        return nullptr;
    if (setup_pseudo_registers(storage, ctx, is_v2, fc->index + 1)) {
        kfree(ctx);
        return nullptr;
    }
    return ctx;
}

void cleanup_gw_pseudo_regs(struct nand_st *st)
{
    fc_chip_regs_release(&st->gw_pseudo_regs);
}

void cleanup_fc_pseudo_regs(struct nand_fc *fc)
{
    fc_chip_regs_release(&fc->pseudo_regs);
}
