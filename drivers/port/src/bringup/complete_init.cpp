#include "port/src/bringup/complete_init.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "busif/htgw.h"
#include "port/src/bringup/calib.h"
#include "port/src/bringup/chip_init.h"
#include "port/src/regs/chipregs.h"
#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "diagnostic/vreg.h"
#include "port/src/io/gw_list.h"
#include "kplat/atomic.h"
#include "kplat/io.h"
#include "kplat/time.h"
#include "port/src/io/misc_intr.h"
#include "port/src/regs/nand_regs.h"
#include "port/enor/enor.h"
#include "port/src/module/port_api.h"
#include "port/src/module/port_mod.h"
#include "port/src/regs/pseudo_regs.h"
#include "port/src/io/queues.h"
#include "port/src/bringup/sram.h"

namespace {

constexpr u32 REG_QPROC_INTR = 0x10110;   /* queue-process interrupt status */
constexpr u64 DPP_BIT = 0x100;
constexpr u64 DPP_ENABLE = 0x101;

/* Room for the set's entries, never below the record's own size. */
size_t pseudo_table_bytes(size_t want, int entries)
{
    return std::max(want, (size_t)entries * sizeof(struct vreg));
}

u32 slices_per_fc(const struct nand_st *st)
{
    return st->max_fc ? st->slices / st->max_fc : st->slices;
}

u32 metas_per_fc(const struct nand_st *st)
{
    return st->max_fc ? st->meta_slices / st->max_fc : st->meta_slices;
}

void drop_pseudo_regs(struct nand_fc *fc)
{
    cleanup_fc_pseudo_regs(fc);
    kfree(fc->pseudo_regs_mem);
    fc->pseudo_regs_mem = nullptr;
}

void drop_queues(struct nand_fc *fc)
{
    if (fc->opq)
        cleanup_queue_config(fc);
    init_queue_free_pool(fc);
}

/* Step 3 of complete init for one controller. On failure everything it set
 * up is undone and stage 1 has run. */
int init_one_controller(struct nand_st *st, struct nand_fc *fc)
{
    int rc;

    if (!st->primary_fc)
        st->primary_fc = fc;

    rc = init_queue_alloc_pool(fc);
    if (rc) {
        PXM_ERR(fc->dbg, "FC: Controller queue data allocation failed. rc=%d\n", rc);
        goto fail;
    }
    rc = init_queue_config(fc);
    if (rc) {
        PXM_ERR(fc->dbg, "FC: Controller %u queue initialization failed. rc=%d\n", (unsigned)fc->index, rc);
        goto fail;
    }

    fc->dpp_enabled = 0;
    if (st->is_v2) {
        u64 dpp = fc_reg_read(fc, FCR_DmaReadParityDetection);
        u64 reqp = fc_reg_read(fc, FCR_operationqueueinsertionptr);
        if (!(dpp & DPP_BIT) && (reqp || fc->resp_off)) {
            PXM_ERR(fc->dbg,
                    "DPP cant be enabled in this HW state(Some IOs have happened without DPP) REQP %u, RESPQ %u, DPP "
                    "0x%x. Please Reboot the system to enable dpp\n",
                    (unsigned)reqp, (unsigned)fc->resp_off, (unsigned)dpp);
            rc = -ENOSYS;
            goto fail;
        }
        fc->dpp_enabled = 1;
        fc_reg_write(fc, FCR_DmaReadParityDetection, DPP_ENABLE);
    }
    fc->resp_entry_size = fc->dpp_enabled ? 4 : 2;

    st->default_intr.handler = default_isr;
    st->default_intr.arg = st;
    nemi_nand_register_interrupt_handlers(st, &st->default_intr);

    if (st->is_v2)
        fc_reg_write(fc, FCR_respqueueintrenable, 1);
    writel(1, (u8 __iomem *)st->csr + REG_QPROC_INTR);
    if (fc->index == 1)
        writel(1, (u8 __iomem *)fc->csr + REG_QPROC_INTR);

    {
        size_t bytes = pseudo_table_bytes(FC_PSEUDO_TABLE_BYTES, FC_PSEUDO_REGS);
        fc->pseudo_regs_mem = (struct vreg *)kzalloc(bytes, GFP_KERNEL);
        if (!fc->pseudo_regs_mem) {
            PXM_ERR(fc->dbg, "Memory allocation of %zu failed for %s\n", (size_t)FC_PSEUDO_TABLE_BYTES,
                    "fc->pseudo_regs");
            rc = -ENOMEM;
            goto fail;
        }
    }
    fc->pseudo_regs = init_fc_pseudo_regs(fc, fc->csr, fc->dbg, fc->pseudo_regs_mem, st->is_v2);
    if (!fc->pseudo_regs) {
        PXM_ERR(fc->dbg, "Initialization of FC %d Pseudo Regs failed\n", (int)fc->index);
        rc = -EINVAL;
        goto fail;
    }
    return 0;

fail:
    drop_pseudo_regs(fc);
    drop_queues(fc);
    st->fc_mask &= ~(1u << fc->index);
    cleanup_one_controller_stage1(fc);
    return rc;
}

void drop_controller(struct nand_st *st, struct nand_fc *fc)
{
    cleanup_one_controller_stage2(fc);
    st->fc_mask &= ~(1u << fc->index);
}

bool fc_present(const struct nand_st *st, int i)
{
    return st->fc_mask & (1u << i);
}

void sum_card(struct nand_st *st)
{
    u32 spf = slices_per_fc(st), mpf = metas_per_fc(st);

    st->total_bytes = 0;
    st->working_slice_mask = 0;
    st->working_meta_mask = 0;
    for (int c = 0; c < st->num_fc; c++) {
        if (!fc_present(st, c))
            continue;
        struct nand_fc *fc = &st->fc[c];
        st->total_bytes += fc->capacity;
        st->working_slice_mask |= fc->working_mask << (c * spf);
        st->working_meta_mask |= fc->working_meta_mask << (c * mpf);
        /* The tables keep 512 bytes per card-wide slice, whatever the
         * controller's channel and subchannel counts; a lone controller
         * carries every slice of the card. */
        size_t at = std::min((size_t)c * spf * NAND_DIEID_PER_SLICE, sizeof(st->dieid_current));
        size_t len = std::min((size_t)fc->slices * NAND_DIEID_PER_SLICE, sizeof(st->dieid_current) - at);
        memcpy(st->dieid_current + at, fc->dieid_current, len);
        memcpy(st->dieid_persist + at, fc->dieid_persist, len);
    }
}

u64 now_usecs()
{
    struct plat_timeval tv;
    do_gettimeofday(&tv);
    return (u64)tv.tv_sec * 1000000ull + (u64)tv.tv_usec;
}

} // namespace

int chip_call_init_callback(struct nand_st *st)
{
    if (!init_callback || !st->ready)
        return 0;
    return init_callback(st->gw_id, st, init_callback_data);
}

int chip_complete_init(u64 bus_priv, u32 lock)
{
    struct nand_st *st = find_gateway_by_priv(bus_priv);
    int rc = 0;

    if (!st) {
        PXM_ERR(nullptr, "Shutdown failed. NULL ptr received as argument for gateway 0x%llx\n",
                (unsigned long long)bus_priv);
        return -ENOENT;
    }
    st->primary_fc = nullptr;
    if (!st->num_fc)
        return -ENODEV;

    for (int c = 0; c < st->num_fc; c++) {
        if (!fc_present(st, c))
            continue;
        int r = init_one_controller(st, &st->fc[c]);
        if (r)
            rc = r;
    }

    int hrc = gw_set_isr_priv(st->gw_id, st, (int)lock);
    if (hrc) {
        rc = hrc;
        for (int c = 0; c < st->num_fc; c++)
            if (fc_present(st, c))
                drop_controller(st, &st->fc[c]);
    } else {
        bool failed = false;
        for (int c = 0; c < st->num_fc; c++) {
            if (!fc_present(st, c))
                continue;
            struct nand_fc *fc = &st->fc[c];
            int r = pcie_calib(fc);
            if (r) {
                PXM_ERR(fc->dbg, "PCIe Calibration failed. Return val %d\n", r);
            } else if (st->is_v2) {
                r = sram_init(fc);
                if (r)
                    PXM_ERR(fc->dbg, "Zeroing of SRAM failed. rc=%d\n", r);
            }
            if (r) {
                rc = r;
                failed = true;
                drop_controller(st, fc);
            }
        }
        /* The card keeps its interrupt while any controller is left. */
        if (failed && !st->fc_mask)
            gw_set_isr_priv(st->gw_id, nullptr, (int)lock);
        else if (st->fc_mask)
            nemi_nand_register_interrupt_handlers(st, &st->default_intr);
    }

    if (!st->fc_mask)
        return rc ? rc : -ENODEV;

    /* The reference controller is the first one left. */
    st->primary_fc = &st->fc[std::countr_zero(st->fc_mask)];
    sum_card(st);

    size_t bytes = pseudo_table_bytes(GW_PSEUDO_TABLE_BYTES, GW_PSEUDO_REGS);
    st->gw_pseudoregs = (struct vreg *)kzalloc(bytes, GFP_KERNEL);
    if (!st->gw_pseudoregs) {
        PXM_ERR(st->dbg, "Memory allocation of %zu failed for %s\n", (size_t)GW_PSEUDO_TABLE_BYTES, "gw_pseudoregs");
        return -ENOMEM;
    }
    st->gw_pseudo_regs = init_gw_pseudo_regs(st, st->dbg, st->gw_pseudoregs, st->is_v2);
    if (!st->gw_pseudo_regs) {
        PXM_ERR(st->dbg, "Initilization of drive Pseudo Regs failed\n");
        kfree(st->gw_pseudoregs);
        st->gw_pseudoregs = nullptr;
        return -EINVAL;
    }

    if (!st->hw_error_state && std::popcount(st->fc_mask) == st->num_fc)
        st->ready = 1;
    chip_call_init_callback(st);

    st->complete_init_time = now_usecs();
    st->complete_init_done = 1;
    return 0;
}

/* ---- Shutdown -------------------------------------------------------------- */

void cleanup_one_controller_stage2(struct nand_fc *fc)
{
    drop_pseudo_regs(fc);
    drop_queues(fc);
    fc_reg_write(fc, FCR_dimmreset, 0);
    cleanup_one_controller_stage1(fc);
}

int chip_shutdown(struct nand_st *st, u32 lock)
{
    /* Unhooked before the rings go: free_irq waits for a handler in flight,
     * and none may start on freed rings. */
    gw_set_isr_priv(st->gw_id, nullptr, (int)lock);
    st->complete_init_done = 0;
    cleanup_gw_pseudo_regs(st);
    kfree(st->gw_pseudoregs);
    st->gw_pseudoregs = nullptr;

    for (int c = 0; c < st->num_fc; c++)
        if (fc_present(st, c))
            drop_controller(st, &st->fc[c]);
    st->init_marks &= ~CM_CTRLS;
    st->ready = 0;
    st->primary_fc = nullptr;

    chip_release_card_services(st);

    int rc = cleanup_nor_info(st);
    if (rc)
        return rc;

    if (!st->is_v2) {
        writel(0, (u8 __iomem *)st->csr + 0xF0000);
        writel(0x20000000, (u8 __iomem *)st->csr + 0xF0000);
        writel(0, (u8 __iomem *)st->csr + 0xF0000);
    }
    if (st->gw_id < NAND_MAX_GWS && name_to_fc[st->gw_id] == st)
        name_to_fc[st->gw_id] = nullptr;
    iounmap(st->csr);
    st->csr = nullptr;
    fc_remove_gateway(st);
    PXM_IMP(nullptr, "SN %s: INFO. Device ztc%s has been shutdown.\n", st->serial, st->name);
    kfree(st);
    return 0;
}
