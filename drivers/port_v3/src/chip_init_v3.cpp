/* First bring-up stage of a 0x50 card: the card's mapping, NOR and identity,
 * then each controller up to its runtime microcode and timers, then the HAL
 * and the card list. Every step the card takes is a row undone in exact
 * reverse. */
#include "chip_init_v3.h"

#include <bit>
#include <cctype>
#include <cstring>

#include "busif/htgw.h"
#include "cardinfo_v3.h"
#include "chipregs_v3.h"
#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "geometry_v3.h"
#include "i2c_v3.h"
#include "identity.h"
#include "kplat/io.h"
#include "kplat/lock.h"
#include "kplat/pci.h"
#include "kplat/sched.h"
#include "kplat/time.h"
#include "mc_hal/db_hw_hal.h"
#include "mc_regs_v3.h"
#include "port/enor/enor.h"
#include "port/src/card/card_types.h"
#include "port/src/card/cardinfo.h"
#include "port/src/bringup/chip_init.h"
#include "port/src/card/flashcfg.h"
#include "port/src/io/gw_list.h"
#include "port/src/io/gwtimers.h"
#include "port/src/regs/imem.h"
#include "port/src/io/misc_intr.h"
#include "port/src/card/oem_otp.h"
#include "vformat_v3.h"

/* Fixed for this module: nothing sets them. */
s32 turbo = 0;
s32 pcie_pkt_size = 128;
s32 temp_enable = 1;
s32 dieid_check = 1;

namespace {

/* Card registers of controller 0's window, read before any controller
 * record exists. */
constexpr u32 REG_FLASHLOADERCMD = 0x90;
constexpr u32 REG_BOARD_ID = 0x900;
constexpr u32 REG_DBG_MODE_CFG = 0x60000;
constexpr u32 REG_ENDPOINT_BAR0 = 0xD0140;
constexpr u32 REG_SECONDARY_CTRL = 0xD0200;
constexpr u32 REG_LATCH_COMPLETION = 0xD0280;

constexpr u32 BOARD_TWO_FC = 1u << 16;
constexpr u32 DBG_MODE_VALUE = 0x1000020;
constexpr u32 CARD_DBUF_BYTES = 16384;
constexpr u32 FC_DBUF_BYTES = 32768;
constexpr u16 OPTION_ROM_SIGNATURE = 0xAA55;
constexpr u32 OPTION_ROM_PART = 11;
constexpr int TURBO_MAX = 4;

/* What one run of the card stage carries between its rows. */
struct bringup {
    struct nand_st *st;
    bool nor_kept;      /* a controller failed in geometry */
};

/* ---- Card rows ------------------------------------------------------------- */

int map_csr(bringup *b)
{
    struct nand_st *st = b->st;
    st->csr = ioremap_nocache(st->gw_params.bar0_start, st->gw_params.bar0_len);
    if (!st->csr) {
        PXM_ERR(nullptr, "ioremap_nocache() failed for CSR space. csr-physbase 0x%llx, csr-len %lld\n",
                (unsigned long long)st->gw_params.bar0_start, (long long)st->gw_params.bar0_len);
        return -ENODEV;
    }
    return 0;
}

void unmap_csr(bringup *b)
{
    iounmap(b->st->csr);
    b->st->csr = nullptr;
}

int check_function(bringup *b)
{
    struct nand_st *st = b->st;
    u16 cmd = 0, device = 0;
    u8 revision = 0;

    pci_read_config_word(st->pdev, PCI_COMMAND, &cmd);
    if (!(cmd & PCI_COMMAND_MEMORY)) {
        PXM_ERR(nullptr, "PCIe Command MEMORY bit is not set. command=0x%02x\n", cmd & 0xFF);
        return -EINVAL;
    }
    pci_read_config_word(st->pdev, PCI_DEVICE_ID, &device);
    pci_read_config_byte(st->pdev, 0x08, &revision);
    st->device = device;
    st->pci_revision = revision;
    /* The module binds 0x50 only, a second-version gateway. */
    st->is_v2 = 1;
    u32 board = card_rd32(st, REG_BOARD_ID);
    st->board_id = board & 0xF;
    st->slices = 12;
    st->meta_slices = 6;
    st->max_fc = 2;
    st->cfi_regs = 3;
    st->num_fc = (board & BOARD_TWO_FC) ? 2 : 1;

    u32 v = card_rd32(st, REG_FLASHLOADERCMD);
    card_wr32(st, REG_FLASHLOADERCMD, v | (1u << 23));
    udelay(1);
    card_wr32(st, REG_FLASHLOADERCMD, v);
    udelay(1);
    return 0;
}

int open_nor(bringup *b)
{
    struct nand_st *st = b->st;
    int rc = chip_open_nor(st);
    if (rc)
        return rc;
    st->bus_priv = st->gw_id;
    name_to_fc[st->gw_id] = st;
    return 0;
}

void close_nor(bringup *b)
{
    cleanup_nor_info(b->st);
    if (name_to_fc[b->st->gw_id] == b->st)
        name_to_fc[b->st->gw_id] = nullptr;
}

int read_identity(bringup *b)
{
    struct nand_st *st = b->st;
    pci_addr a = addr_of(st->pdev);

    int rc = oem_read_from_nor(st->gw_id, st->oem_nor);
    st->oem_valid = rc == 0;
    if (rc)
        PXM_ERR(nullptr, "INFO. Could not get OEM info for drive '%s'. rc=%d\n", st->name, rc);
    rc = otp_get(st->gw_id, st->otp);
    if (rc) {
        PXM_ERR(nullptr, "INFO. Could not get OTP info for drive '%s'. rc=%d\n", st->name, rc);
    } else {
        rc = check_otp_crc(nullptr, st->gw_id, st->otp);
        st->otp_valid = rc == 0;
        if (rc)
            PXM_INFO(nullptr, "Drive '%s'(PCI %04x:%02x:%02x.%x) NOR serial info CRC check failed.(ret = %d)\n",
                     st->name, a.domain, a.bus, a.slot, a.func, rc);
    }
    if (st->oem_valid && oem_conv_nor_to_oem(&st->oem, st->oem_nor))
        st->oem_valid = 0;
    if (!st->oem_valid)
        oem_set_default(&st->oem);

    snprintf(st->label, sizeof(st->label), "%s", st->name);
    st->temp_hook.card = st;
    st->temp_hook.fn = nemi_nand_get_temperature;
    if (st->oem.version == 2) {
        snprintf(st->serial, sizeof(st->serial), "%s", st->oem.oem_serial_num);
    } else {
        get_serial_number(st->otp, st->serial, sizeof(st->serial));
        oem_strcpy(st->oem.oem_serial_num, st->serial, 16);
    }
    for (size_t n = strlen(st->serial); n > 0 && isspace((unsigned char)st->serial[n - 1]); n--)
        st->serial[n - 1] = '\0';

    if ((u16)(st->otp[0] | st->otp[1] << 8) == 5) {
        char tapn[18] = {};
        memcpy(tapn, st->otp + 67, 17);
        st->rev_e = is_revE_board(st, tapn);
    }
    return 0;
}

int start_secondary(bringup *b)
{
    struct nand_st *st = b->st;
    if (st->num_fc != 2)
        return 0;
    u32 bar0 = 0;
    pci_read_config_dword(st->pdev, 0x10, &bar0);
    card_wr32(st, REG_ENDPOINT_BAR0, bar0);
    card_wr32(st, REG_SECONDARY_CTRL, 1);
    for (int n = 0; n < 100; n++) {
        if (card_rd32(st, REG_LATCH_COMPLETION) & 1)
            return 0;
        mdelay(1);
    }
    PXM_ERR(nullptr,
            "Could not init the secondary controller bar0_endpoint=0x%x state_addr=0x%x latch_completion=0x%x",
            card_rd32(st, REG_ENDPOINT_BAR0), card_rd32(st, REG_SECONDARY_CTRL), card_rd32(st, REG_LATCH_COMPLETION));
    return -EINVAL;
}

int alloc_vformat(bringup *b)
{
    struct nand_st *st = b->st;
    st->vformat_buf = (u8 *)nemi_alloc_vmkp(st->vformat_len);
    if (!st->vformat_buf) {
        PXM_ERR(nullptr, "Could not kmalloc (%llx bytes) memory for vformat info\n",
                (unsigned long long)st->vformat_len);
        return -ENOMEM;
    }
    PXM_INFO(nullptr, "Mapped CSR at %p\n", st->csr);
    return 0;
}

void free_vformat(bringup *b)
{
    nemi_free_vmkp(b->st->vformat_buf, b->st->vformat_len);
    b->st->vformat_buf = nullptr;
}

int check_format(bringup *b)
{
    return format_check(b->st, b->st->gw_id);
}

void report_otp(struct nand_st *st)
{
    u16 ver = (u16)(st->otp[0] | st->otp[1] << 8);
    auto text = [st](u32 off) { return (const char *)st->otp + off; };

    switch (ver) {
    case 1:
        PXM_INFO(st->dbg, "Drive '%s' serial no %s\n", st->name, text(38));
        break;
    case 2:
    case 3:
    case 4:
        PXM_INFO(st->dbg, "Drive '%s' serial no %s\n", st->name, text(82));
        break;
    case 5:
    case 6:
        PXM_INFO(st->dbg, "Drive '%s' top assembly serial no %s\n", st->name, text(84));
        PXM_INFO(st->dbg, "Drive '%s' serial no %s\n", st->name, text(127));
        if (*text(170))
            PXM_INFO(st->dbg, "Drive '%s' daughter board serial no %s\n", st->name, text(170));
        break;
    default:
        PXM_ERR(st->dbg, "Drive '%s' has an invalid OTP version of %d\n", st->name, ver);
        break;
    }
}

int register_card_debug(bringup *b)
{
    struct nand_st *st = b->st;
    pci_addr pa = addr_of(st->pdev);
    char dname[19];
    u8 pci_bytes[4] = {(u8)pa.domain, (u8)pa.bus, (u8)pa.slot, (u8)pa.func};

    snprintf(dname, sizeof(dname), "ztcport%s", st->name);
    int rc = pxmdebug_register_two(&st->dbg, dname, 0, default_severity, st->gw_id * 3, st->oem.t10_vendor_iden,
                                   pci_bytes);
    if (rc) {
        PXM_ERR(nullptr, "Drive '%s' has no debug control, working with defaults\n", st->name);
        st->dbg = nullptr;
        return rc;
    }
    if (st->otp_valid)
        report_otp(st);
    u16 ver = (u16)(st->otp[0] | st->otp[1] << 8);
    s16 calib = st->otp_valid ? get_temp_calib(st->otp) : 0;
    if (st->otp_valid && ver > 2 && calib > -31 && calib < 31) {
        st->temp_calib = calib;
    } else {
        st->temp_calib = 0;
        PXM_ERR(st->dbg, "Read of Temperature Calibration is not available (v%d)\n", ver);
    }
    return 0;
}

void unregister_card_debug(bringup *b)
{
    pxmdebug_unregister(b->st->dbg);
    b->st->dbg = nullptr;
}

int init_stats(bringup *b)
{
    return enor_init_stats(b->st->gw_id, b->st->dbg);
}

void cleanup_stats(bringup *b)
{
    enor_cleanup_stats(b->st->gw_id);
}

int init_card_dbuf(bringup *b)
{
    struct nand_st *st = b->st;
    int idx = 0;
    int rc = pxmdebug_init_dbuf(st->dbg, CARD_DBUF_BYTES, "gw_dbuf", &idx);
    if (rc) {
        PXM_ERR(st->dbg, "Memory allocation of %zu failed for %s\n", (size_t)CARD_DBUF_BYTES, "gw_dbuf");
        return rc;
    }
    st->dbuf_id = (u32)idx;
    return 0;
}

void deinit_card_dbuf(bringup *b)
{
    pxmdebug_deinit_dbuf(b->st->dbg, (int)b->st->dbuf_id);
    b->st->dbuf_id = 0;
}

int check_turbo(bringup *b)
{
    if (turbo > TURBO_MAX) {
        PXM_ERR(b->st->dbg, "Max value of turbo is %d, specified %d\n", TURBO_MAX, turbo);
        return -EINVAL;
    }
    return 0;
}

/* ---- Controller stage ---------------------------------------------------------- */

void set_slice_maps(struct nand_st *st, struct nand_fc *fc, int i)
{
    for (u32 m = 0; m < fc->meta_slices; m++) {
        fc->ms2sl[m] = {2 * m, 2 * m + 1};
        st->ms_map[m + fc->meta_slices * i] = {fc->slices * i + 2 * m, fc->slices * i + 2 * m + 1};
        fc->ms_slice_mask[m] = 3u << (2 * m);
    }
    for (u32 s = 0; s < fc->slices; s++) {
        fc->sl2ms[s] = s / 2;
        st->sl_map[s + fc->slices * i] = s / 2 + fc->meta_slices * i;
    }
}

void report_link(struct nand_st *st, struct nand_fc *fc, u16 lnksta)
{
    pci_addr pa = addr_of(st->pdev);
    PXM_IMP(fc->dbg, "SN %s: INFO. Card Type %s\n", st->serial, st->oem.marketing_name);
    PXM_IMP(fc->dbg, "SN %s: INFO. PCI BUS Number %04x:%02x:%02x.%x \n", st->serial, pa.domain, pa.bus, pa.slot,
            pa.func);
    PXM_IMP(fc->dbg, "SN %s: INFO. Negotiated Link Speed x%d Gen%d \n", st->serial, (lnksta >> 4) & 0x3F,
            lnksta & 0xF);
    /* The secondary endpoint's configuration is read through controller
     * 0's latch, which a failed controller 0 no longer maps. */
    if (fc->index != 1 || !(st->fc_mask & 1))
        return;
    int rc = get_link_width_gen(fc, &fc->sec_dev_status, &fc->sec_link_status);
    if (rc) {
        fc->sec_dev_status = 0;
        fc->sec_link_status = 0;
        PXM_INFO(fc->dbg, "Drive '%s'(PCI %04x:%02x:%02x.%x) secondary link status read failed. ret (%d) \n", st->name,
                 pa.domain, pa.bus, pa.slot, pa.func, rc);
    } else if (!(fc->sec_link_status & 0x40)) {
        PXM_INFO(fc->dbg,
                 "Drive '%s'(PCI %04x:%02x:%02x.%x) secondary pcie link width is not X4. Expected Value: %x Returned "
                 "Value:%x\n",
                 st->name, pa.domain, pa.bus, pa.slot, pa.func, 0x40, fc->sec_link_status);
    }
}

/* 0 or a negative errno; a geometry failure sets b->nor_kept. What the
 * controller took is in its marks, for cleanup_one_controller_stage1. */
int init_one_controller(bringup *b, int i)
{
    struct nand_st *st = b->st;
    struct nand_fc *fc = &st->fc[i];
    char name[19];
    int rc;

    fc->card = st;
    fc->csr = (u8 __iomem *)st->csr + (st->gw_params.bar0_len / st->num_fc) * (u64)i;
    fc->slices = st->slices / st->num_fc;
    fc->meta_slices = st->meta_slices / st->num_fc;
    fc->temp_calib = st->temp_calib;
    fc->index = i;
    set_slice_maps(st, fc, i);

    snprintf(name, sizeof(name), "%s%s%d", "ztcport", st->name, i);
    rc = pxmdebug_register(name, 0, default_severity, st->gw_id * 3 + 1 + i, &fc->dbg, nullptr);
    if (rc) {
        PXM_ERR(st->dbg, "Drive '%s' has no debug control, working with defaults\n", st->name);
        fc->dbg = nullptr;
        return rc;
    }
    fc->init_marks |= FM_DBG;

    size_t regs_size = sizeof(struct vreg) * FC_CHIP_REGS_V3;
    fc->chipregs_mem = (struct vreg *)kzalloc(regs_size, GFP_KERNEL);
    if (!fc->chipregs_mem) {
        PXM_ERR(fc->dbg, "Memory allocation of %zu failed for %s\n", regs_size, "fc_chipregs");
        return -ENOMEM;
    }
    fc->init_marks |= FM_REGMEM;
    PXM_DBG(fc->dbg, "Creation of proc entries\n");
    fc->chipregs = init_fc_chip_regs(fc, fc->csr, fc->dbg, fc->chipregs_mem);
    if (!fc->chipregs) {
        PXM_ERR(fc->dbg, "Initialization of FC %d Chip Regs failed\n", i);
        return -ENOMEM;
    }
    fc->init_marks |= FM_REGS;

    u64 misc = retrieve_misc_intr_state(fc);
    if ((misc >> 48) == 0xBEEF) {
        PXM_ERR(fc->dbg,
                "HW(drive '%s', ctrlr %d) has not recovered successfully from the previous error state. "
                "Please do a powercycle to recover from it.(Status 0x%x)\n",
                st->name, i, (u32)((misc >> 32) & 0xFFFF));
        st->hw_error_state = 1;
        return -ENOSYS;
    }

    int idx = 0;
    rc = pxmdebug_init_dbuf(fc->dbg, FC_DBUF_BYTES, "dbuf", &idx);
    if (rc) {
        PXM_ERR(fc->dbg, "Memory allocation of %zu failed for %s\n", (size_t)FC_DBUF_BYTES, "fc_dbuf");
        return rc;
    }
    fc->dbuf_id = (u32)idx;
    fc->init_marks |= FM_DBUF;

    rc = init_find_gw_geometry(fc);
    if (rc) {
        b->nor_kept = true;
        return rc;
    }

    memset(fc->master_cfi, 0xFF, sizeof(fc->master_cfi));
    rc = chip_read_slices(st, fc, i);
    if (rc)
        return rc;
    const u32 chans = fc->channels, schans = subchannels_of(fc);

    if (i == 1)
        fc_reg_write(fc, FCR_SrcTagAlloc, 0x2020);

    u64 slice_bits = (1ull << fc->slices) - 1;
    int working = std::popcount(fc->working_mask & slice_bits);
    fc->capacity = (u64)working * chans * schans * fc->scsz;
    PXM_INFO(fc->dbg, "Total working slices are %d\n", working);
    PXM_INFO(fc->dbg, "Size is %llu GB\n", (unsigned long long)(fc->capacity >> 30));

    if (temp_enable && i == 0) {
        rc = nemi_i2c_setup(fc);
        st->sensors_ok = rc == 0;
        if (rc) {
            PXM_ERR(fc->dbg, "Read of temperature, power, current, voltage not possible(rc=%d) for ctrlr %d\n", rc,
                    i);
            return rc;
        }
    }
    if (i == 0 && fc->fpga_version > 0xA82C) {
        u64 fls = fc_reg_read(fc, FCR_flashloaderstatus);
        st->cpld_flag = (fls >> 29) & 1;
        st->cpld_version = (fls >> 24) & 0xF;
    }

    if (pcie_pkt_size != 64 && pcie_pkt_size != 128 && pcie_pkt_size != 256)
        pcie_pkt_size = 128;
    fc_reg_write(fc, FCR_pciepktsize, (u64)((std::countr_zero((u32)pcie_pkt_size) - 6) | 0x100));

    if (st->device != 0x50 && (st->device < 0x40 || st->device > 0x42)) {
        PXM_ERR(fc->dbg, "Invalid PCI device %d\n", st->device);
        return -EINVAL;
    }
    fc_reg_write(fc, FCR_gatewayhtdmawrite, fc_reg_read(fc, FCR_gatewayhtdmawrite) | 0x40000000);

    rc = imem_init(fc, "rt");
    if (rc)
        return rc;
    nand_init_ic(fc);
    corvel_write_misc_cfg(fc);
    corvel_write_chan_misc_setup(fc, init_get_bch_threshold(fc));

    u32 threshold = turbo ? ((u32)turbo | 0x80000010) : (st->num_fc == 1 ? 0x80000004 : 0x80000013);
    fc->power_threshold = threshold;
    fc->power_limit = 0;
    corvel_write_power_threshold(fc, threshold);
    corvel_enable_xor(fc);
    fc->dw_supported = corvel_check_delayed_write_support(fc) == 0;

    u16 devsta = 0, lnksta = 0;
    rc = busif_get_pci_props(st->pdev, &devsta, &lnksta);
    if (rc)
        return rc;
    report_link(st, fc, lnksta);

    rc = gwtimers_init(fc);
    if (rc < 0) {
        PXM_ERR(fc->dbg, "Failed to initialise GW timers(err: %lld).\n", (long long)rc);
        return rc;
    }
    fc->init_marks |= FM_TIMERS;

    chip_calibrate_registers(fc);

    st->fc_mask |= 1u << i;
    if (!st->primary_fc) {
        st->primary_fc = fc;
        st->clock_mhz = (u8)fc->clock_mhz;
    }
    for (u32 c = 0; c < chans; c++)
        for (u32 s = 0; s < schans; s++)
            reset_subchan_status(fc, s, c, fc->working_mask);
    return 0;
}

void cleanup_controllers(bringup *b);

int init_controllers(bringup *b)
{
    struct nand_st *st = b->st;
    int rc = 0;
    st->primary_fc = nullptr;
    for (int i = 0; i < st->num_fc; i++) {
        rc = init_one_controller(b, i);
        if (rc)
            cleanup_one_controller_stage1(&st->fc[i]);
    }
    /* Only the last controller's result decides the card stage; failing,
     * the row is not counted as done, so it unwinds its own. */
    if (rc)
        cleanup_controllers(b);
    return rc;
}

void cleanup_controllers(bringup *b)
{
    for (int i = 0; i < b->st->num_fc; i++)
        if (b->st->fc_mask & (1u << i))
            cleanup_one_controller_stage1(&b->st->fc[i]);
    b->st->fc_mask = 0;
    b->st->primary_fc = nullptr;
}

int report_drive(bringup *b)
{
    struct nand_st *st = b->st;
    struct enor_part *p = nullptr;

    st->option_rom_rev = 0;
    if (!enor_open(st->gw_id, OPTION_ROM_PART, &p)) {
        u8 sig[2] = {};
        int rc = enor_read(p, sig, 0, sizeof(sig));
        enor_close(p);
        if (rc)
            return rc;
        if ((u16)(sig[0] | sig[1] << 8) == OPTION_ROM_SIGNATURE)
            st->option_rom_rev = st->rom_svn_rev;
    }
    char rom_text[16];
    if (st->option_rom_rev)
        snprintf(rom_text, sizeof(rom_text), "%u", st->option_rom_rev);
    else
        snprintf(rom_text, sizeof(rom_text), "not present");
    struct nand_fc *pfc = st->primary_fc;
    if (!pfc)
        return 0;
    PXM_IMP(st->dbg, "SN %s: INFO. Detected drive ztc%s, firmware revision %d, %x, Option ROM rev %s.\n", st->serial,
            st->name, (int)pfc->rtl_rev, pfc->mc_rtl_rev, rom_text);
    if (is_v2web_dbid(pfc->part_row->dbid) && is_v2web_odp(pfc->part_row->dbid))
        init_global_wow_config(pfc);
    return 0;
}

int start_hal(bringup *b)
{
    return hal_init(b->st);
}

void stop_hal(bringup *b)
{
    hal_exit(b->st);
}

int add_gateway(bringup *b)
{
    int rc = fc_add_gateway(b->st->gw_id, b->st);
    if (rc)
        PXM_ERR(b->st->dbg, "fc_add_gateway() failed for drive id %d\n", b->st->gw_id);
    return rc;
}

void remove_gateway(bringup *b)
{
    fc_remove_gateway(b->st);
}

int set_debug_mode(bringup *b)
{
    writeq(DBG_MODE_VALUE, (u8 __iomem *)b->st->csr + REG_DBG_MODE_CFG);
    return 0;
}

struct card_step {
    const char *name;
    int (*init)(bringup *b);
    void (*undo)(bringup *b);
    u32 mark;              /* in st->init_marks while the row is held */
    bool kept_for_nor;     /* stays when a controller failed in geometry */
};

const card_step card_steps[] = {
    {"map registers", map_csr, unmap_csr, CM_MAP, true},
    {"check function", check_function, nullptr, 0, false},
    {"open partitions", open_nor, close_nor, CM_NOR, true},
    {"read identity", read_identity, nullptr, 0, false},
    {"start secondary", start_secondary, nullptr, 0, false},
    {"format buffer", alloc_vformat, free_vformat, CM_VFBUF, false},
    {"check format", check_format, nullptr, 0, false},
    {"debug control", register_card_debug, unregister_card_debug, CM_DBG, false},
    {"NOR statistics", init_stats, cleanup_stats, CM_STATS, false},
    {"ring buffer", init_card_dbuf, deinit_card_dbuf, CM_DBUF, false},
    {"check turbo", check_turbo, nullptr, 0, false},
    {"controllers", init_controllers, cleanup_controllers, CM_CTRLS, false},
    {"report drive", report_drive, nullptr, 0, false},
    {"start HAL", start_hal, stop_hal, CM_V3_HAL, false},
    {"card list", add_gateway, remove_gateway, CM_V3_LISTED, false},
    {"debug mode", set_debug_mode, nullptr, 0, false},
};
constexpr int N_CARD_STEPS = (int)ARRAY_SIZE(card_steps);

void undo_row(bringup *b, const card_step &s)
{
    if (!(b->st->init_marks & s.mark))
        return;
    s.undo(b);
    b->st->init_marks &= ~s.mark;
}

/* Undoes the held rows of [0, done) in reverse; a kept NOR state keeps its
 * rows. */
void undo_card_steps(bringup *b, int done)
{
    while (done-- > 0) {
        const card_step &s = card_steps[done];
        if (s.mark && !(b->nor_kept && s.kept_for_nor))
            undo_row(b, s);
    }
}

const card_step &row_of(u32 mark)
{
    for (const card_step &s : card_steps)
        if (s.mark == mark)
            return s;
    BUG();
}

/* The card record without the controls its released rows owned. */
void strip_kept_record(struct nand_st *st)
{
    st->dbg = nullptr;
    st->dbuf_id = 0;
    st->vformat_buf = nullptr;
    for (struct nand_fc &fc : st->fc) {
        fc.dbg = nullptr;
        fc.chipregs = nullptr;
        fc.chipregs_mem = nullptr;
        fc.gwtimers = nullptr;
    }
}

/* A card kept for NOR access by an earlier bring-up of this gateway. */
void release_kept(u32 gwid)
{
    struct nand_st *old = name_to_fc[gwid];
    if (!old || find_gateway_by_id(gwid) == old)
        return;
    cleanup_nor_info(old);
    name_to_fc[gwid] = nullptr;
    iounmap(old->csr);
    kfree(old);
}

} // namespace

int chip_init(u32 gwid, u32 lock)
{
    struct gw_params params;
    char name[8];

    int rc = gw_get_params(gwid, &params, (int)lock);
    if (rc) {
        PXM_ERR(nullptr, "Could not get the drive %p's parameters. rc=%d\n", (void *)(uintptr_t)gwid, rc);
        return rc;
    }
    if (gwid >= NAND_MAX_GWS) {
        PXM_ERR(nullptr, "Drive id %d is unsupported. Max supported drive is %d\n", gwid, NAND_MAX_GWS);
        return -EINVAL;
    }
    snprintf(name, sizeof(name), "%c", 'a' + gwid);
    if (!params.pci_dev) {
        PXM_CRIT(nullptr, "Could not find device for drive '%s'\n", name);
        return -EINVAL;
    }
    release_kept(gwid);

    struct nand_st *st = (struct nand_st *)kzalloc(sizeof(*st), GFP_KERNEL);
    if (!st) {
        PXM_ERR(nullptr, "Memory allocation failed for drive '%s'\n", name);
        return -ENOMEM;
    }
    memcpy(st->name, name, sizeof(st->name));
    st->gw_id = gwid;
    st->gw_params = params;
    st->params = &st->gw_params;
    st->pdev = params.pci_dev;
    mutex_init(&st->vformat_mutex);
    sema_init(&st->i2c_sem, 1);

    bringup b = {st, false};
    for (int done = 0; done < N_CARD_STEPS; done++) {
        rc = card_steps[done].init(&b);
        if (!rc) {
            st->init_marks |= card_steps[done].mark;
            continue;
        }
        undo_card_steps(&b, done);
        if (b.nor_kept) {
            strip_kept_record(st);
            return rc;
        }
        kfree(st);
        return rc;
    }
    return std::popcount(st->fc_mask) < st->num_fc ? -ENODEV : 0;
}

void chip_release_card(struct nand_st *st)
{
    bringup b = {st, false};
    undo_card_steps(&b, N_CARD_STEPS);
    kfree(st);
}

void chip_release_kept(u32 gwid)
{
    release_kept(gwid);
}

int chip_release_card_stage(struct nand_st *st)
{
    bringup b = {st, false};
    for (u32 m : {(u32)CM_V3_HAL, (u32)CM_CTRLS, (u32)CM_DBUF, (u32)CM_STATS, (u32)CM_DBG, (u32)CM_VFBUF})
        undo_row(&b, row_of(m));
    if (st->init_marks & CM_NOR) {
        int rc = cleanup_nor_info(st);
        if (rc)
            return rc;
        st->init_marks &= ~CM_NOR;
    }
    undo_row(&b, row_of(CM_V3_LISTED));
    if (name_to_fc[st->gw_id] == st)
        name_to_fc[st->gw_id] = nullptr;
    undo_row(&b, row_of(CM_MAP));
    PXM_IMP(nullptr, "SN %s: INFO. Device ztc%s has been shutdown.\n", st->serial, st->name);
    kfree(st);
    return 0;
}
