/* Second bring-up stage of a 0x50 card: its interrupt hooked, each working
 * controller's queue area, interrupt enables and register files, the
 * card-wide values and files, ready, and the scheduler's init callback.
 * Shutdown takes the same things back before the card stage unwinds. */
#include "complete_init_v3.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "busif/htgw.h"
#include "chip_init_v3.h"
#include "diagnostic/pxmdebug.h"
#include "diagnostic/vreg.h"
#include "kplat/io.h"
#include "kplat/mem.h"
#include "kplat/time.h"
#include "mc_hal/db_hw_hal.h"
#include "port/src/regs/chipregs.h"
#include "port/src/io/default_isr.h"
#include "port/src/io/gw_list.h"
#include "port/src/module/port_api.h"
#include "port/src/module/port_mod.h"
#include "port/src/io/queues.h"
#include "regfiles_v3.h"

namespace {

constexpr u32 REG_QPROC_INTR = 0x10110;
/* Card-wide slice and meta-slice numbers per controller position. */
constexpr u32 SLICES_PER_POSITION = 6, METAS_PER_POSITION = 3;

bool fc_present(const struct nand_st *st, int i)
{
    return st->fc_mask & (1u << i);
}

size_t table_bytes()
{
    return std::max((size_t)V3_PSEUDO_TABLE_BYTES, (size_t)V3_PSEUDO_REGS * sizeof(struct vreg));
}

void drop_controller_files(struct nand_fc *fc)
{
    cleanup_fc_pseudo_regs(fc);
    kfree(fc->pseudo_regs_mem);
    fc->pseudo_regs_mem = nullptr;
    init_queue_free_pool(fc);
}

int complete_one_controller(struct nand_st *st, struct nand_fc *fc)
{
    int rc = init_queue_alloc_pool(fc);
    if (rc) {
        PXM_ERR(fc->dbg, "FC: Controller queue data allocation failed. rc=%d\n", rc);
        return rc;
    }
    fc->resp_entry_size = fc->dpp_enabled ? 4 : 2;

    /* Filled before any response interrupt is enabled below. */
    st->default_intr.handler = default_isr;
    st->default_intr.arg = st;
    nemi_nand_register_interrupt_handlers(st, &st->default_intr);

    fc_reg_write(fc, FCR_respqueueintrenable, 1);
    writel(1, (u8 __iomem *)st->csr + REG_QPROC_INTR);
    if (fc->index == 1)
        writel(1, (u8 __iomem *)fc->csr + REG_QPROC_INTR);

    fc->pseudo_regs_mem = (struct vreg *)kzalloc(table_bytes(), GFP_KERNEL);
    if (!fc->pseudo_regs_mem) {
        PXM_ERR(fc->dbg, "Memory allocation of %zu failed for %s\n", (size_t)V3_PSEUDO_TABLE_BYTES,
                "fc->pseudo_regs");
        return -ENOMEM;
    }
    fc->pseudo_regs = init_fc_pseudo_regs(fc, fc->csr, fc->dbg, fc->pseudo_regs_mem);
    if (!fc->pseudo_regs) {
        PXM_ERR(fc->dbg, "Initialization of FC %d Pseudo Regs failed\n", (int)fc->index);
        return -EINVAL;
    }
    return 0;
}

/* Die IDs sit at 512 bytes per card-wide slice, in NOR as in the arrays,
 * whatever the controller's channel count. */
void merge_controller(struct nand_st *st, struct nand_fc *fc)
{
    u32 i = (u32)fc->index;
    st->total_bytes += fc->capacity;
    st->working_slice_mask |= fc->working_mask << (SLICES_PER_POSITION * i);
    st->working_meta_mask |= fc->working_meta_mask << (METAS_PER_POSITION * i);
    size_t at = (size_t)i * fc->slices * NAND_DIEID_PER_SLICE;
    size_t len = (size_t)fc->slices * NAND_DIEID_PER_SLICE;
    if (at + len > sizeof(st->dieid_current))
        return;
    memcpy(st->dieid_current + at, fc->dieid_current, len);
    memcpy(st->dieid_persist + at, fc->dieid_persist, len);
}

u64 now_usecs()
{
    struct plat_timeval tv;
    do_gettimeofday(&tv);
    return (u64)tv.tv_sec * 1000000ull + (u64)tv.tv_usec;
}

} // namespace

int chip_complete_init(u64 bus_priv, u32 lock)
{
    struct nand_st *st = find_gateway_by_priv(bus_priv);
    if (!st)
        return -ENOENT;
    gw_set_isr_priv(st->gw_id, st, (int)lock);

    st->primary_fc = nullptr;
    if (!st->num_fc) {
        st->fc_mask = 0;
        return -ENODEV;
    }
    u32 mask = 0;
    int rc = -ENODEV;
    for (int i = 0; i < st->num_fc; i++) {
        if (!fc_present(st, i))
            continue;
        struct nand_fc *fc = &st->fc[i];
        int r = complete_one_controller(st, fc);
        if (r) {
            rc = r;
            drop_controller_files(fc);
            st->fc_mask &= ~(1u << i);
            cleanup_one_controller_stage1(fc);
            continue;
        }
        mask |= 1u << i;
        /* The first controller that passed: one that failed is gone. */
        if (!st->primary_fc)
            st->primary_fc = fc;
    }
    st->fc_mask = mask;
    if (!mask)
        return rc;

    st->total_bytes = 0;
    st->working_slice_mask = 0;
    st->working_meta_mask = 0;
    for (int i = 0; i < st->num_fc; i++)
        if (fc_present(st, i))
            merge_controller(st, &st->fc[i]);

    st->gw_pseudoregs = (struct vreg *)kzalloc(table_bytes(), GFP_KERNEL);
    if (!st->gw_pseudoregs) {
        PXM_ERR(st->dbg, "Memory allocation of %zu failed for %s\n", (size_t)V3_PSEUDO_TABLE_BYTES, "gw_pseudoregs");
        return -ENOMEM;
    }
    st->gw_pseudo_regs = init_gw_pseudo_regs(st, st->dbg, st->gw_pseudoregs);
    if (!st->gw_pseudo_regs) {
        PXM_ERR(st->dbg, "Initilization of drive Pseudo Regs failed\n");
        kfree(st->gw_pseudoregs);
        st->gw_pseudoregs = nullptr;
        return -EINVAL;
    }

    if (!st->hw_error_state && std::popcount(mask) == st->num_fc)
        st->ready = 1;
    nemi_nand_init_cb_t cb = READ_ONCE(init_callback);
    if (cb && st->ready)
        cb(st->gw_id, st, init_callback_data);

    st->complete_init_time = now_usecs();
    st->complete_init_done = 1;
    return 0;
}

int chip_shutdown(struct nand_st *st, u32 lock)
{
    st->complete_init_done = 0;
    st->ready = 0;
    /* The card's files read the controllers: they go first. */
    cleanup_gw_pseudo_regs(st);
    kfree(st->gw_pseudoregs);
    st->gw_pseudoregs = nullptr;
    /* Unhooked before any queue memory goes: freeing the line waits for a
     * handler in flight, and none may start on a freed ring. */
    gw_set_isr_priv(st->gw_id, nullptr, (int)lock);
    for (int i = 0; i < st->num_fc; i++)
        if (fc_present(st, i))
            drop_controller_files(&st->fc[i]);

    if (st->init_marks & CM_V3_HAL) {
        hal_exit(st);
        st->init_marks &= ~CM_V3_HAL;
    }
    for (int i = 0; i < st->num_fc; i++) {
        if (!fc_present(st, i))
            continue;
        fc_reg_write(&st->fc[i], FCR_dimmreset, 0);
        cleanup_one_controller_stage1(&st->fc[i]);
    }
    st->fc_mask = 0;
    st->primary_fc = nullptr;
    st->init_marks &= ~CM_CTRLS;
    return chip_release_card_stage(st);
}
