/* A third-generation card's register files and their displays. The
 * diagnostics tools parse these texts: labels and padding are an
 * interface. */
#include "regfiles_v3.h"

#include "sensors_v3.h"
#include "diagnostic/pxmdebug.h"
#include "diagnostic/vreg.h"
#include "kplat/atomic.h"
#include "kplat/io.h"
#include "port/src/board/board_sensors.h"
#include "port/src/card/cardinfo.h"
#include "port/src/module/port_info.h"
#include "port/src/regs/pseudo_hooks.h"
#include "port/src/bringup/sram.h"

#define MODE_0600 VREG_OWNER
#define DIAGS_POSITIONS 16

static u64 card_reg(struct nand_st *st, u32 off)
{
    return readq((u8 __iomem *)st->csr + off);
}

void hw_regs_print(struct seq_file *s, struct nand_st *st)
{
    static const struct {
        const char *label;
        u32 off;
    } counts[] = {
        {"Pending SBUF reg 0x60020", 0x60020}, {"Pending CMDS reg 0x60030", 0x60030},
        {"Op Stage Count reg 0x60040", 0x60040}, {"Depend Count reg 0x60050", 0x60050},
        {"Sema Count reg 0x60060", 0x60060}, {"Completion Count reg 0x60070", 0x60070},
    };

    seq_printf(s, "%-40s = 0x%08llx\n", "Debug mode reg 0x60000", (unsigned long long)card_reg(st, 0x60000));
    seq_printf(s, "%-40s = 0x%08llx\n", "Timeout mode reg 0x60010", (unsigned long long)card_reg(st, 0x60010));
    for (const auto &c : counts) {
        u64 v = card_reg(st, c.off);
        u16 done = (u16)(v >> 16), issued = (u16)v;
        seq_printf(s, "%-40s = 0x%08llx (%d / %d) - %d Pending\n", c.label, (unsigned long long)v, done, issued,
                   (int)issued - (int)done);
    }
    u64 wow = card_reg(st, 0x600F0);
    seq_printf(s, "%-40s = 0x%08llx\n", "WOW write Count reg 0x600f0", (unsigned long long)wow);
    seq_printf(s, "%-40s = %u \n", "WOW write issued", (u32)(wow >> 32));
    seq_printf(s, "%-40s = %u \n", "Normal write issued", (u32)wow);
    seq_printf(s, "%-40s = %d/%d \n", "dbh_pci_maps/unmaps", (int)atomic64_read(&st->hal.maps),
               (int)atomic64_read(&st->hal.unmaps));
}

int hw_regs_show(struct vreg *r, char *buf, size_t len)
{
    struct nand_st *st = (struct nand_st *)((struct fc_chip_regs *)r->priv)->owner;
    struct seq_file s;

    plat_seq_init(&s, buf, len);
    hw_regs_print(&s, st);
    return (int)s.count;
}

void print_driver_data(struct seq_file *s, struct nand_fc *fc)
{
    display_hw_info(s, fc, 0);
    display_geometry_info(s, fc, 0);
    /* No PCIe calibration runs on this generation: its timings stay 0. */
    display_calib_info(s, fc);
    display_timer_state(s, fc);
}

static void print_milli(struct seq_file *s, const char *label, s32 v, const char *unit)
{
    seq_printf(s, "%s = %d.%03d %s\n", label, v / 1000, v % 1000, unit);
}

static void print_sensors(struct seq_file *s, struct nand_st *st)
{
    gw_seq_printf_temperature(s, "v3 Fpga Temperature of base card", fc_fpgatemperature_read_v2(&st->fc[0]));
    gw_seq_printf_temperature(s, "v3 Pcb Temperature of base card", fc_pcbtemperature_read_v2(&st->fc[0]));
    /* The daughter card is the second controller's board. */
    if (st->num_fc == 2) {
        gw_seq_printf_temperature(s, "v3 Fpga Temperature of daughter card", fc_fpgatemperature_read_v2(&st->fc[1]));
        gw_seq_printf_temperature(s, "v3 Pcb Temperature of daughter card", fc_pcbtemperature_read_v2(&st->fc[1]));
    }
    seq_printf(s, "v3 Temperature readings = %u\n", st->temp_readings);
    seq_printf(s, "v3 Temperature DO flag set = %u\n", st->temp_do_flags);
    seq_printf(s, "v3 Temperature PVLD flag set = %u\n", st->temp_pvld_flags);
    seq_printf(s, "v3 Temperature out of range = %u\n", st->temp_out_of_range);
    seq_printf(s, "v3 Temperature median failures = %u\n", st->temp_median_failures);
    print_milli(s, "v3 Bus voltage of card", gw_read_voltage_mV(st), "V");
    print_milli(s, "v3 Power of card", (s32)gw_read_power_mW(st), "W");
    print_milli(s, "v3 Current of card", gw_read_current_mA(st), "A");
}

int diags_dynamic_info_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct nand_st *st = (struct nand_st *)((struct fc_chip_regs *)r->priv)->owner;
    struct nand_fc *fc0 = &st->fc[0];

    if (*pos == 0) {
        gw_seq_printf_temperature(s, "Temperature of card", gw_temperature_read(st));
        if (st->card_type)
            print_sensors(s, st);
        seq_printf(s, "Temperature interrupts = %d\n", fc0->temp_intr_count);
        seq_printf(s, "Temperature interrupt Status = %d\n", fc0->temp_intr_status);
        seq_printf(s, "PE = %u \n", fc0->part_row ? fc0->part_row->max_pe_count : 0);
    }
    return display_dieid_info((u32)*pos, s, fc0, st);
}

/* ---- The sets --------------------------------------------------------------- */

static int setup_gw_set(struct vreg *storage, struct fc_chip_regs *ctx, int i2c)
{
    struct nand_st *st = (struct nand_st *)ctx->owner;
    int rc = pseudo_show_file(storage, V3G_info, "info", show_gw_info, ctx);
    if (rc)
        return rc;
    storage[V3G_info].flags |= MODE_0600;

    struct vreg *e = &storage[V3G_dieid_persist];
    rc = init_reg_wrapper(0, e, "dieid_persist", 0, VREG_WRITABLE, ctx);
    if (rc)
        return rc;
    e->write = whook_dieid_persist;

    rc = pseudo_show_file(storage, V3G_dbghwregs, "dbghwregs", hw_regs_show, ctx);
    if (rc)
        return rc;
    storage[V3G_dbghwregs].flags |= MODE_0600;
    rc = pseudo_show_file(storage, V3G_ms2slinfo, "ms2slinfo", show_ms2slinfo, ctx);
    if (rc)
        return rc;
    storage[V3G_ms2slinfo].flags |= MODE_0600;

    if (i2c) {
        /* The file's value is the card's own field, which the power
         * reading averages over. */
        st->i2c_sampling_factor = 16;
        e = &storage[V3G_i2c_sampling_factor];
        rc = init_reg_single2((u64)(uintptr_t)&st->i2c_sampling_factor, e, "i2c_sampling_factor", 0,
                              VREG_READABLE | VREG_WRITABLE | VREG_INDIRECT, ctx->ctrl, ctx);
        if (rc)
            return rc;
        e->write = i2c_sampling_factor_write;
    }

    rc = pseudo_seq_file(storage, V3G_diags, "diags", diags_dynamic_info_show, DIAGS_POSITIONS, 0, ctx);
    if (rc)
        return rc;
    storage[V3G_diags].flags |= MODE_0600;
    return 0;
}

int setup_pseudo_registers(struct vreg *storage, struct fc_chip_regs *ctx, int i2c, int level)
{
    int rc = level ? pseudo_fc_set(storage, ctx, MODE_0600) : setup_gw_set(storage, ctx, i2c);

    if (rc) {
        cleanup_some_registers2(storage, V3_PSEUDO_REGS);
        PXM_ERR(ctx->ctrl, "Call to setup_pseudo_registers() failed\n");
        return -ENOMEM;
    }
    return 0;
}

struct fc_chip_regs *init_gw_pseudo_regs(struct nand_st *st, struct pxmdebug_ctrl *ctrl, struct vreg *storage)
{
    struct fc_chip_regs *ctx = pseudo_new_set(st, nullptr, ctrl, storage, V3_PSEUDO_REGS, 1);

    if (!ctx)
        return nullptr;
    if (setup_pseudo_registers(storage, ctx, st->i2c_version != 0, 0)) {
        kfree(ctx);
        return nullptr;
    }
    return ctx;
}

struct fc_chip_regs *init_fc_pseudo_regs(struct nand_fc *fc, void __iomem *base, struct pxmdebug_ctrl *ctrl,
                                         struct vreg *storage)
{
    struct nand_st *st = fc->card;
    u64 bar0_len = pci_resource_len(st->pdev, 0);
    struct fc_chip_regs *ctx;

    /* Raw access stays inside this controller's window. */
    fc->window_len = st->num_fc ? bar0_len / st->num_fc : bar0_len;
    ctx = pseudo_new_set(fc, base, ctrl, storage, V3_PSEUDO_REGS, 1);
    if (!ctx)
        return nullptr;
    if (setup_pseudo_registers(storage, ctx, 0, fc->index + 1)) {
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
