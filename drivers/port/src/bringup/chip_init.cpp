/*
 * Brings a card from a bare PCI function to an entry in the gateway list, and takes it down again.
 * chip_init maps BAR0, tells V1 from V2, checks power, opens the NOR and reads the identity, then
 * sets up each controller and publishes the card last. Each stage sets a bit in init_marks once it
 * has succeeded, and the release path undoes just the marked stages, so a failure at any point can
 * use the same cleanup. Failed geometry discovery is special: the card then stays in name_to_fc
 * with its NOR side alone, until the next bring-up or chip_release_nor_only frees it. The steps
 * depend on each other's results, so their order matters.
 */
#include "port/src/bringup/chip_init.h"

#include <bit>
#include <cctype>
#include <cstring>

#include "busif/htgw.h"
#include "port/src/card/card_types.h"
#include "port/src/card/cardinfo.h"
#include "port/src/regs/chipregs.h"
#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "diagnostic/vreg.h"
#include "port/src/card/flashcfg.h"
#include "port/src/card/geometry.h"
#include "port/src/io/gw_list.h"
#include "port/src/io/gwtimers.h"
#include "port/src/board/i2c.h"
#include "port/src/regs/imem.h"
#include "kplat/io.h"
#include "port/src/io/misc_intr.h"
#include "kplat/lock.h"
#include "kplat/pci.h"
#include "kplat/sched.h"
#include "kplat/time.h"
#include "port/src/regs/nand_regs.h"
#include "port/src/card/oem_otp.h"
#include "port/enor/enor.h"
#include "port/src/card/vformat.h"

namespace {

/* Card-level registers, BAR0-relative (controller 0's window). */
constexpr u32 REG_BOARD_ID = 0x900;
constexpr u32 REG_GW_RTLREV = 0x70900;
constexpr u32 REG_FLASHLOADERADDR = 0xF0000;
constexpr u32 REG_FLASHLOADERCMD = 0xF0200;
constexpr u32 REG_FLASHLOADERSTATUS = 0xF0300;
/* The secondary controller's registers inside controller 0's window. */
constexpr u32 REG_ENDPOINT_BAR0 = 0xD0140;
constexpr u32 REG_SECONDARY_CTRL = 0xD0200;
constexpr u32 REG_LATCH_COMPLETION = 0xD0280;

// Bits 63 and 56 need the 64-bit register read; the board_id kept in the card is the low half and
// holds BOARD_TWO_FC.
constexpr u64 BOARD_PG = 1ull << 63;
constexpr u64 BOARD_CC = 1ull << 56;
constexpr u32 BOARD_TWO_FC = 1u << 16;
constexpr u32 CC_WAIT_TRIES = 30;
constexpr u32 CC_WAIT_MS = 2000;
constexpr u32 CARD_DBUF_BYTES = 16384;
constexpr u32 FC_DBUF_BYTES = 32768;
constexpr u16 OPTION_ROM_SIGNATURE = 0xAA55;
constexpr u32 OPTION_ROM_PART = 11;

// An empty mask gives 0, so the result can still be used as an array index; 0xC gives 2.
int lowest_bit(u64 mask)
{
    return mask ? std::countr_zero(mask) : 0;
}

/* ---- Card cleanup ----------------------------------------------------------- */

void release_card(struct nand_st *st, bool nor_only)
{
    // This mark is set after all controllers are up. A card that fails halfway through them is
    // torn down slot by slot in controllers_fail instead.
    if (st->init_marks & CM_CTRLS) {
        for (int i = 0; i < NAND_MAX_FC; i++)
            if (st->fc_mask & (1u << i))
                cleanup_one_controller_stage1(&st->fc[i]);
        st->init_marks &= ~CM_CTRLS;
    }
    chip_release_card_services(st);
    // The mapping, the NOR handles, the name_to_fc entry and st itself survive here, so a later
    // full release can finish the job.
    if (nor_only)
        return;
    if (st->init_marks & CM_NOR) {
        cleanup_nor_info(st);
        st->init_marks &= ~CM_NOR;
    }
    // The entry is cleared only while it still points to this card, so another card's entry is
    // left alone.
    if (st->gw_id < NAND_MAX_GWS && name_to_fc[st->gw_id] == st)
        name_to_fc[st->gw_id] = nullptr;
    // Unmapped late, because the controller teardown above still writes registers.
    if (st->init_marks & CM_MAP) {
        iounmap(st->csr);
        st->csr = nullptr;
        st->init_marks &= ~CM_MAP;
    }
    kfree(st);
}

// Frees st, so the caller must not touch it afterwards. An rc of 0 becomes -19, which keeps a
// failure from being reported as success.
int card_fail(struct nand_st *st, int rc)
{
    release_card(st, false);
    return rc ? rc : -19;
}

/* Every slot's own marks, then the card; NOR only keeps the NOR side. */
int controllers_fail(struct nand_st *st, int rc, bool nor_only)
{
    // CM_CTRLS is not set yet, so release_card would skip the controllers. Going over all slots
    // also covers the one that failed midway, through its own marks.
    for (int i = 0; i < st->num_fc; i++)
        cleanup_one_controller_stage1(&st->fc[i]);
    st->fc_mask = 0;
    st->primary_fc = nullptr;
    if (nor_only) {
        release_card(st, true);
        return rc ? rc : -19;
    }
    return card_fail(st, rc);
}

/* ---- Card steps ---------------------------------------------------------------- */

int configure_daughter_board(struct nand_st *st)
{
    u32 st_val = 0;

    // Each attempt clears bits 30 and 29, then sets bit 30, then both, with a second after each
    // write. Three attempts take about nine seconds.
    for (int attempt = 0; attempt < 3; attempt++) {
        card_wr32(st, REG_FLASHLOADERCMD, card_rd32(st, REG_FLASHLOADERCMD) & 0x9FFFFFFF);
        msleep(1000);
        // Read after the two bits were cleared, so both writes below keep the other command bits
        // as they are.
        u32 v = card_rd32(st, REG_FLASHLOADERCMD);
        card_wr32(st, REG_FLASHLOADERCMD, v | 0x40000000);
        msleep(1000);
        card_wr32(st, REG_FLASHLOADERCMD, v | 0x60000000);
        msleep(1000);
        st_val = card_rd32(st, REG_FLASHLOADERSTATUS);
        // Status bit 30 asks for another attempt. With it clear, bit 28 decides, and a missing
        // success bit ends the function without a retry.
        if (!(st_val & (1u << 30))) {
            if (st_val & (1u << 28)) {
                PXM_INFO(nullptr, "DB configured successfully\n");
                return 0;
            }
            PXM_ERR(nullptr, "DB Configure failed(Success bit not set). CMD:0x%x ST:0x%x\n",
                    card_rd32(st, REG_FLASHLOADERCMD), st_val);
            return -22;
        }
        PXM_INFO(nullptr, "DB Configure Retry Count %d ST:0x%x\n", attempt, st_val);
    }
    PXM_ERR(nullptr, "DB Configure failed (Error bit is set). CMD:0x%x ST:0x%x\n", card_rd32(st, REG_FLASHLOADERCMD),
            st_val);
    return -22;
}

// With check_pg_cc off, missing bits are logged but there is no wait and the result is 0. With it
// on, either missing bit gives -22.
int check_power(struct nand_st *st)
{
    int noted = 0;
    u64 r = readq((u8 __iomem *)st->csr + REG_BOARD_ID);

    if (!(r & BOARD_PG)) {
        PXM_ERR(nullptr, "PG bit not set. r 0x%016llx\n", (unsigned long long)r);
        noted = -22;
    }
    if (!(r & BOARD_CC)) {
        if (check_pg_cc) {
            PXM_INFO(nullptr, "Potential wait of max %u seconds for CC bit to be set\n",
                     CC_WAIT_TRIES * CC_WAIT_MS / 1000);
            // Up to 30 rounds of 2000 ms, 60 seconds in all, left as soon as CC appears. The PG
            // verdict stays that of the first read.
            for (u32 n = 0; n < CC_WAIT_TRIES && !(r & BOARD_CC); n++) {
                msleep(CC_WAIT_MS);
                r = readq((u8 __iomem *)st->csr + REG_BOARD_ID);
            }
        }
        if (!(r & BOARD_CC)) {
            PXM_ERR(nullptr, "CC bit not set. r 0x%016llx\n", (unsigned long long)r);
            noted = -22;
        }
    }
    return check_pg_cc ? noted : 0;
}


// Nothing here fails the bring-up: unreadable data leaves a valid flag at 0 and a message. Reads
// go through the NOR, so chip_open_nor must come first.
void read_identity(struct nand_st *st)
{
    pci_addr a = addr_of(st->pdev);
    int rc;

    if (st->is_v2) {
        rc = oem_read_from_nor(st->gw_id, st->oem_nor);
        st->oem_valid = rc == 0;
        if (rc)
            PXM_ERR(nullptr, "Could not get OEM info for drive '%s'. rc=%d\n", st->name, rc);
    }
    rc = otp_get(st->gw_id, st->otp);
    if (rc) {
        PXM_ERR(nullptr, "Could not get OTP info for drive '%s'. rc=%d\n", st->name, rc);
    } else {
        rc = check_otp_crc(nullptr, st->gw_id, st->otp);
        st->otp_valid = rc == 0;
        if (rc)
            PXM_INFO(nullptr, "Drive '%s'(PCI %04x:%02x:%02x.%x) NOR serial info CRC check failed.(ret = %d)\n",
                     st->name, a.domain, a.bus, a.slot, a.func, rc);
    }
    get_serial_number(st->otp, st->otp_serial, sizeof(st->otp_serial));
    st->pdev = st->gw_params.pci_dev;

    // Data that was read but cannot be converted is treated like missing data and replaced by the
    // defaults. V1 cards get the defaults too, as OEM data is read on V2 alone.
    if (st->oem_valid && oem_conv_nor_to_oem(&st->oem, st->oem_nor))
        st->oem_valid = 0;
    if (!st->oem_valid)
        oem_set_default(&st->oem);

    snprintf(st->label, sizeof(st->label), "%s", st->name);
    st->temp_hook.card = st;
    st->temp_hook.fn = nemi_nand_get_temperature;

    // A version 2 OEM record supplies the serial. Otherwise the OTP serial is used and copied into
    // the OEM record, so that both agree.
    if (st->oem.version == 2) {
        snprintf(st->serial, sizeof(st->serial), "%s", st->oem.oem_serial_num);
    } else {
        get_serial_number(st->otp, st->serial, sizeof(st->serial));
        oem_strcpy(st->oem.oem_serial_num, st->serial, 16);
    }
    // Strips trailing blanks. The cast matters because isspace is undefined for negative char
    // values.
    for (size_t n = strlen(st->serial); n > 0 && isspace((unsigned char)st->serial[n - 1]); n--)
        st->serial[n - 1] = '\0';

    if ((u16)(st->otp[0] | st->otp[1] << 8) == 5) {
        char tapn[18] = {};
        // Copies 17 bytes into a zeroed 18-byte buffer, which leaves the terminator in place.
        memcpy(tapn, st->otp + 67, 17);
        st->rev_e = is_revE_board(st, tapn);
    }
}

// The secondary controller gets the BAR0 value before it is started, then has about 100 ms to
// report completion. Must succeed before init_one_controller touches the second window.
int start_secondary(struct nand_st *st)
{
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
            "Could not init the secondary controller bar0_endpoint=0x%x state_addr=0x%x latch_completion=0x%x\n",
            card_rd32(st, REG_ENDPOINT_BAR0), card_rd32(st, REG_SECONDARY_CTRL), card_rd32(st, REG_LATCH_COMPLETION));
    return -22;
}

// Besides logging, this sets st->temp_calib, which init_one_controller copies, so it has to run
// before the controllers. Without valid OTP data the calibration stays 0 from the allocation.
void report_otp(struct nand_st *st)
{
    if (!st->otp_valid)
        return;
    u16 version = (u16)(st->otp[0] | st->otp[1] << 8);
    char buf[18];

    switch (version) {
    case 1:
    case 2:
    case 3:
    case 4:
        get_serial_number(st->otp, buf, sizeof(buf));
        PXM_INFO(st->dbg, "Drive '%s' serial no %s\n", st->name, buf);
        break;
    case 5:
        // The precision stops the copy after 17 characters, so the OTP field needs no terminator.
        snprintf(buf, sizeof(buf), "%.17s", (const char *)st->otp + 84);
        PXM_INFO(st->dbg, "Drive '%s' top assembly serial no %s\n", st->name, buf);
        snprintf(buf, sizeof(buf), "%.17s", (const char *)st->otp + 127);
        PXM_INFO(st->dbg, "Drive '%s' serial no %s\n", st->name, buf);
        snprintf(buf, sizeof(buf), "%.17s", (const char *)st->otp + 170);
        if (buf[0])
            PXM_INFO(st->dbg, "Drive '%s' daughter board serial no %s\n", st->name, buf);
        break;
    default:
        PXM_ERR(st->dbg, "Drive '%s' has an invalid OTP version of %d\n", st->name, version);
        break;
    }
    s16 calib = (s16)get_temp_calib(st->otp);
    // Accepts -30 to 30 from OTP versions 3 and up; the s16 cast restores the sign before the
    // comparison.
    if (version >= 3 && version <= OTP_MAX_VERSION && calib > -31 && calib < 31) {
        st->temp_calib = calib;
    } else {
        st->temp_calib = 0;
        PXM_ERR(st->dbg, "Read of Temperature Calibration is not available (v%d)\n", version);
    }
}

/* ---- Controller steps ---------------------------------------------------------- */

void fill_slice_maps(struct nand_st *st, struct nand_fc *fc, int i)
{
    // V2 pairs neighbours: meta slice 1 is slices 2 and 3. V1 interleaves: meta slices 0 to 3 are
    // slices 0+2, 1+3, 4+6 and 5+7.
    for (u32 m = 0; m < fc->meta_slices; m++) {
        u32 a, b;
        if (st->is_v2) {
            a = 2 * m;
            b = 2 * m + 1;
        } else if (m % 2 == 0) {
            a = 2 * m;
            b = 2 * m + 2;
        } else {
            a = 2 * m - 1;
            b = 2 * m + 1;
        }
        fc->ms2sl[m] = {a, b};
        // Card-wide numbers add the controller's offset. With 6 slices and 3 meta slices per
        // controller, meta slice 0 of controller 1 is entry 3 and holds slices 6 and 7.
        st->ms_map[m + fc->meta_slices * i] = {fc->slices * i + a, fc->slices * i + b};
    }
    // The exact inverse of the loop above; a change to one pairing must be made in both. On V1,
    // slice 6 gives h = 3, odd, so meta slice 2; slice 7 gives h = 4, even, so meta slice 3.
    for (u32 s = 0; s < fc->slices; s++) {
        u32 m;
        if (st->is_v2) {
            m = s / 2;
        } else if (s % 2 == 0) {
            u32 h = s / 2;
            m = h % 2 == 0 ? h : h - 1;
        } else {
            u32 h = (s + 1) / 2;
            m = h % 2 == 1 ? h : h - 1;
        }
        fc->sl2ms[s] = m;
        st->sl_map[s + fc->slices * i] = m + fc->meta_slices * i;
    }
}

// Needs the instruction memory loaded and the slice masks filled. A nonzero turbo overrides the
// other rules: turbo 3 gives 0x80000013.
void set_power_threshold(struct nand_st *st, struct nand_fc *fc)
{
    u32 threshold;

    fc->stagger = 0;
    if (turbo) {
        threshold = (u32)turbo | 0x80000010;
    } else if (st->is_v2) {
        threshold = (st->num_fc == 1 || st->device == 0x42 || sim_3ch_per_slice) ? 0x80000014 : 0x80000013;
    } else if (std::popcount(fc->working_mask) <= 12 || fc->part_row->dbid == 0x89000000 ||
               fc->part_row->dbid == 0x80000000) {
        threshold = 0x80000013;
    } else {
        threshold = 0x80000012;
        fc->stagger = st->pci_revision == 4 ? 36 : 75;
        int m = lowest_bit(fc->working_meta_mask);
        u64 ms_mask = fc->ms_slice_mask[m];
        const u32 routines[2] = {1, 11};
        for (int k = 0; k < 2; k++) {
            // Offset 5 with base 0 gives a = 0x50, which lands in the address as 0x1400. With
            // slices 0 and 2 in the mask the full address is 0x5801400.
            u32 a = (imem_get_instr_offset(fc, routines[k]) & 15) * 16 + fc->part_row->imem_base;
            u32 addr = (u32)(ms_mask << 24) | 0x800000 | ((a & 0xFF) << 6);
            u32 vals[NAND_MAX_SLICES] = {};
            direct_read_all(fc, addr, ms_mask, vals);
            // Both slices of the pair are read, but the word of the first one is kept.
            fc->stagger_words[k] = vals[fc->ms2sl[m].first];
        }
    }
    fc->power_threshold = threshold;
    corvel_write_power_threshold(fc, threshold);
    fc->dw_supported = corvel_check_delayed_write_support(fc) == 0;
}


/* 0, a negative errno, or *nor_only set with geometry discovery's error. */
int init_one_controller(struct nand_st *st, int i, bool *nor_only)
{
    // Each mark is set directly after its stage succeeds, so the error returns below can leave the
    // undoing to controllers_fail.
    struct nand_fc *fc = &st->fc[i];
    pci_addr pa = addr_of(st->pdev);
    char name[19];
    int rc;

    fc->card = st;
    // BAR0 is split evenly: with two controllers and a 2 MB BAR, controller 1 starts at 1 MB.
    fc->csr = (u8 __iomem *)st->csr + (st->gw_params.bar0_len / st->num_fc) * (u64)i;
    fc->slices = st->slices / st->num_fc;
    fc->meta_slices = st->meta_slices / st->num_fc;
    fc->temp_calib = st->temp_calib;
    fc->index = i;
    fill_slice_maps(st, fc, i);

    snprintf(name, sizeof(name), "ztcport%s%d", st->name, i);
    // Each gateway has three debug numbers, the first being the card's own: gateway 2 uses 6 for
    // the card and 7 and 8 for its controllers.
    rc = pxmdebug_register(name, 0, default_severity, st->gw_id * 3 + i + 1, &fc->dbg, nullptr);
    if (rc) {
        PXM_ERR(st->dbg, "Drive '%s' has no debug control, working with defaults\n", st->name);
        fc->dbg = nullptr;
        return rc;
    }
    fc->init_marks |= FM_DBG;

    size_t regs_size = sizeof(struct vreg) * FC_CHIP_REGS_MAX;
    fc->chipregs_mem = (struct vreg *)kzalloc(regs_size, GFP_KERNEL);
    if (!fc->chipregs_mem) {
        PXM_ERR(fc->dbg, "Memory allocation of %zu failed for %s\n", regs_size, "fc_chipregs");
        return -12;
    }
    fc->init_marks |= FM_REGMEM;

    PXM_DBG(fc->dbg, "Creation of proc entries\n");
    fc->chipregs = init_fc_chip_regs(fc, fc->csr, fc->dbg, fc->chipregs_mem, st->is_v2);
    if (!fc->chipregs) {
        PXM_ERR(fc->dbg, "Initialization of FC %d Chip Regs failed\n", i);
        return -12;
    }
    fc->init_marks |= FM_REGS;

    if (st->is_v2) {
        // The top 16 bits equal to 0xBEEF mark an earlier error state that needs a power cycle.
        // The status in the message is bits 47-32.
        u64 misc = retrieve_misc_intr_state(fc);
        if ((misc >> 48) == 0xBEEF) {
            PXM_ERR(fc->dbg,
                    "HW(drive '%s', ctrlr %d) has not recovered successfully from the previous error state. "
                    "Please do a powercycle to recover from it.(Status 0x%x)\n",
                    st->name, i, (u32)((misc >> 32) & 0xFFFF));
            st->hw_error_state = 1;
            return -38;
        }
    }

    int idx = 0;
    rc = pxmdebug_init_dbuf(fc->dbg, FC_DBUF_BYTES, "dbuf", &idx);
    if (rc) {
        PXM_ERR(fc->dbg, "Memory allocation of %zu failed for %s\n", (size_t)FC_DBUF_BYTES, "fc_dbuf");
        return rc;
    }
    fc->dbuf_id = (u32)idx;
    fc->init_marks |= FM_DBUF;

    if (!st->is_v2) {
        fc_reg_write(fc, FCR_flashloaderaddr, 0);
        fc_reg_write(fc, FCR_flashloaderaddr, 0x20000000);
        fc_reg_write(fc, FCR_flashloaderaddr, 0);
    }

    // The one failure that keeps the NOR side, so the partitions stay reachable although the card
    // has no working controller.
    rc = init_find_gw_geometry(fc);
    if (rc) {
        *nor_only = true;
        return rc;
    }

    // Puts back the value chip_init wrote on V1, which the writes ahead of geometry discovery
    // replaced.
    if (!st->is_v2) {
        fc_reg_write(fc, FCR_flashloaderaddr, 0);
        fc_reg_write(fc, FCR_flashloaderaddr, 0x50000000);
    }
    // Stands for no resource: it tells the teardown to set bit 0 of the loader command on this
    // device.
    if (st->device == 0x31)
        fc->init_marks |= FM_LOADER31;

    rc = chip_read_slices(st, fc, i);
    if (rc)
        return rc;
    const u32 chans = fc->channels, schans = subchannels_of(fc);

    // On V1, meta slice 1 covers slices 1 and 3, so its mask is 0xA.
    for (u32 m = 0; m < NAND_MAX_META_SLICES; m++)
        fc->ms_slice_mask[m] = (1u << fc->ms2sl[m].first) | (1u << fc->ms2sl[m].second);

    if (st->is_v2 && i == 1)
        fc_reg_write(fc, FCR_SrcTagAlloc, 0x2020);
    if (!st->is_v2) {
        char otp_serial[17];
        get_serial_number(st->otp, otp_serial, sizeof(otp_serial));
        u64 wm = init_check_watermark(fc);
        // The value 17 needs both the full watermark and a serial without this prefix; other V1
        // cards get 1.
        fc_reg_write(fc, FCR_PerfReg, (wm == 0xFFF0 && strncmp(otp_serial, "KQ317", 5) != 0) ? 17 : 1);
    }

    // Shifting by 64 is undefined, hence the special case. Six slices give 0x3F, which keeps stray
    // bits beyond the slice count out of the capacity.
    u64 slice_bits = fc->slices >= 64 ? ~0ull : (1ull << fc->slices) - 1;
    fc->capacity = (u64)std::popcount(fc->working_mask & slice_bits) * chans * schans * fc->scsz;
    PXM_INFO(fc->dbg, "Total working slices are %d\n", std::popcount(fc->working_mask & slice_bits));
    PXM_INFO(fc->dbg, "Size is %llu GB\n", (unsigned long long)(fc->capacity >> 30));

    // On V2 controller 0 sets up the sensors for the whole card, and a failure there fails the
    // bring-up. V1 needs no setup call here.
    if (temp_enable) {
        if (!st->is_v2) {
            st->sensors_ok = 1;
        } else if (i == 0) {
            rc = nemi_i2c_setup(fc);
            st->sensors_ok = rc == 0;
            if (rc) {
                PXM_ERR(fc->dbg, "Read of temperature, power, current, voltage not possible(rc=%d) for ctrlr %d\n",
                        rc, i);
                return rc;
            }
        }
    }

    if (st->is_v2 && i == 0 && fc->fpga_version > 0xA82C) {
        u64 fls = fc_reg_read(fc, FCR_flashloaderstatus);
        st->cpld_flag = (fls >> 29) & 1;
        st->cpld_version = (fls >> 24) & 0xF;
    }

    // The fallback changes the global setting itself, so controllers brought up later use 128 as
    // well.
    if (pcie_pkt_size != 64 && pcie_pkt_size != 128 && pcie_pkt_size != 256)
        pcie_pkt_size = 128;
    // Encodes the power of two relative to 64: 64 gives 0x100, 128 gives 0x101 and 256 gives
    // 0x102.
    fc_reg_write(fc, FCR_pciepktsize, (u64)((std::countr_zero((u32)pcie_pkt_size) - 6) | 0x100));

    if (st->device != 0x31 && (st->device < 0x40 || st->device > 0x43)) {
        PXM_ERR(fc->dbg, "Invalid PCI device %d\n", st->device);
        return -22;
    }

    fc_reg_write(fc, FCR_gatewayhtdmawrite, fc_reg_read(fc, FCR_gatewayhtdmawrite) | 0x40000000);
    // The start of region 2 rounded down to 32 MB: 0xF3000000 becomes 0xF2000000.
    if (!st->is_v2)
        fc_reg_write(fc, FCR_bar1inbar0, st->gw_params.region2_start & ~((1ull << 25) - 1));

    // Has to precede set_power_threshold, which looks up instruction offsets.
    rc = imem_init(fc, "rt");
    if (rc)
        return rc;
    nand_init_ic(fc);
    corvel_write_misc_cfg(fc);
    corvel_write_chan_misc_setup(fc, fc->ecc_row->bch_threshold);

    set_power_threshold(st, fc);

    if (is_v2web_odp(fc->part_row->dbid))
        init_global_wow_config(fc);

    u16 devsta = 0, lnksta = 0;
    rc = busif_get_pci_props(st->pdev, &devsta, &lnksta);
    if (rc)
        return rc;
    (void)get_gwtype(fc);
    PXM_IMP(fc->dbg, "SN %s: INFO. Card Type %s\n", st->serial, st->card_type_name ? st->card_type_name : "");
    PXM_IMP(fc->dbg, "SN %s: INFO. PCI BUS Number %04x:%02x:%02x.%x \n", st->serial, pa.domain, pa.bus, pa.slot,
             pa.func);
    // In the link status, bits 9-4 are the width and bits 3-0 the speed: 0x0082 reads as x8 Gen2.
    PXM_IMP(fc->dbg, "SN %s: INFO. Negotiated Link Speed x%d Gen%d \n", st->serial, (lnksta >> 4) & 0x3F,
             lnksta & 0xF);

    // Informational: a failed read zeroes both values and is logged, and rc is overwritten by the
    // timer setup below. A width of x4 shows as 0x40.
    if (st->is_v2 && i == 1 && (st->fc_mask & 1)) {
        rc = get_link_width_gen(fc, &fc->sec_dev_status, &fc->sec_link_status);
        if (rc) {
            fc->sec_dev_status = 0;
            fc->sec_link_status = 0;
            PXM_INFO(fc->dbg, "Drive '%s'(PCI %04x:%02x:%02x.%x) secondary link status read failed. ret (%d) \n",
                     st->name, pa.domain, pa.bus, pa.slot, pa.func, rc);
        } else if (!(fc->sec_link_status & 0x40)) {
            PXM_INFO(fc->dbg,
                     "Drive '%s'(PCI %04x:%02x:%02x.%x) secondary pcie link width is not X4. Expected Value: 0x%x "
                     "Returned Value:0x%x\n",
                     st->name, pa.domain, pa.bus, pa.slot, pa.func, 0x40, fc->sec_link_status);
        }
    }

    // The last resource taken and the first one the teardown gives back. Whatever the error, the
    // caller sees -19.
    rc = gwtimers_init(fc);
    if (rc) {
        PXM_ERR(fc->dbg, "Failed to initialise GW timers(err: %lld).\n", (long long)rc);
        return -19;
    }
    fc->init_marks |= FM_TIMERS;

    chip_calibrate_registers(fc);

    st->lead = 0;
    // Set once the controller is fully up; release_card goes by this mask. The first controller to
    // get here becomes the primary one.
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

// A partition that cannot be opened counts as no option ROM and returns 0, while a read error
// fails the bring-up.
int read_option_rom(struct nand_st *st)
{
    struct enor_part *p = nullptr;
    st->option_rom_rev = 0;
    if (enor_open(st->gw_id, OPTION_ROM_PART, &p))
        return 0;
    u8 sig[2] = {};
    int rc = enor_read(p, sig, 0, sizeof(sig));
    // The bytes 0x55, 0xAA read as 0xAA55 in little-endian order. The revision comes from the
    // card's own record; the ROM is checked just for its signature.
    if (!rc && (u16)(sig[0] | sig[1] << 8) == OPTION_ROM_SIGNATURE)
        st->option_rom_rev = st->rom_svn_rev;
    enor_close(p);
    return rc;
}

/* A NOR-only card left from an earlier bring-up of this gateway. */
void release_stale_nor_only(u32 gwid)
{
    // A card in name_to_fc that is missing from the gateway list was left NOR-only. One that is in
    // the list is live and is not touched.
    struct nand_st *old = name_to_fc[gwid];
    if (old && find_gateway_by_id(gwid) != old)
        chip_release_nor_only(old);
}

} // namespace

// Taken off the gateway list first, so that no new lookup finds a card that is being freed.
void chip_release_card(struct nand_st *st)
{
    fc_remove_gateway(st);
    release_card(st, false);
}

// Such a card did not get as far as the gateway list, so there is nothing to remove from it; the
// rest is a full release that frees st.
void chip_release_nor_only(struct nand_st *st)
{
    release_card(st, false);
}

// On success the gateway list has the card. After the allocation, failures go through card_fail or
// controllers_fail, so st must not be used once either has been called.
int chip_init(u32 gwid, u32 lock)
{
    struct gw_params params;
    struct nand_st *st;
    char name[8];
    int rc;

    rc = gw_get_params(gwid, &params, (int)lock);
    if (rc) {
        PXM_ERR(nullptr, "Could not get the drive %p's parameters. rc=%d\n", (void *)(uintptr_t)gwid, rc);
        return rc;
    }
    // Must come before gwid is used as an index into name_to_fc and to form the drive letter,
    // where 0 gives "a".
    if (gwid >= NAND_MAX_GWS) {
        PXM_ERR(nullptr, "Drive id %d is unsupported. Max supported drive is %d\n", gwid, NAND_MAX_GWS);
        return -22;
    }
    snprintf(name, sizeof(name), "%c", 'a' + gwid);
    if (!params.pci_dev) {
        PXM_CRIT(nullptr, "Could not find device for drive '%s'\n", name);
        return -22;
    }
    // Done before the new card takes over the name_to_fc entry, which would otherwise drop the
    // pointer to the old one.
    release_stale_nor_only(gwid);

    // Zeroed memory means no marks are set, so card_fail works from here on.
    st = (struct nand_st *)kzalloc(sizeof(*st), GFP_KERNEL);
    if (!st) {
        PXM_ERR(nullptr, "Memory allocation failed for drive '%s'\n", name);
        return -12;
    }
    memcpy(st->name, name, sizeof(st->name));
    st->gw_id = gwid;
    st->gw_params = params;
    st->params = &st->gw_params;
    st->pdev = params.pci_dev;
    mutex_init(&st->vformat_mutex);
    sema_init(&st->i2c_sem, 1);

    st->csr = ioremap_nocache(params.bar0_start, params.bar0_len);
    if (!st->csr) {
        PXM_ERR(nullptr, "ioremap_nocache() failed for CSR space. csr-physbase 0x%llx, csr-len %lld\n",
                (unsigned long long)params.bar0_start, (long long)params.bar0_len);
        return card_fail(st, -19);
    }
    st->init_marks |= CM_MAP;

    struct pci_dev *pdev = params.pci_dev;
    pci_addr pa = addr_of(pdev);
    u16 cmd = 0;
    // With memory decoding off the card does not answer at its BARs, so this is checked ahead of
    // the first register read.
    pci_read_config_word(pdev, PCI_COMMAND, &cmd);
    if (!(cmd & PCI_COMMAND_MEMORY)) {
        PXM_ERR(nullptr, "PCIe Command MEMORY bit is not set. command=0x%02x\n", cmd & 0xFF);
        return card_fail(st, -22);
    }

    u16 device = 0;
    u8 revision = 0;
    pci_read_config_word(pdev, PCI_DEVICE_ID, &device);
    pci_read_config_byte(pdev, 0x08, &revision);
    st->device = device;
    st->pci_revision = revision;
    st->is_v2 = device == 0x40 || device == 0x41 || device == 0x42 || device == 0x43 || device == 0x50;
    if (st->is_v2) {
        st->board_id = (u32)readq((u8 __iomem *)st->csr + REG_BOARD_ID);
        // Totals for the card, shared out by init_one_controller: 12 and 6 on a single controller,
        // 6 and 3 on each of two.
        st->slices = 12;
        st->meta_slices = 6;
        st->num_fc = (st->board_id & BOARD_TWO_FC) ? 2 : 1;
        st->max_fc = 2;
        st->cfi_regs = 3;
    } else {
        if (enable_V1 != 1) {
            PXM_ERR(nullptr,
                    "Drive '%s' (PCIe %04x:%02x:%02x.%x) is a V1 card. V1 cards are not supported with this driver "
                    "version\n",
                    st->name, pa.domain, pa.bus, pa.slot, pa.func);
            return card_fail(st, -38);
        }
        st->slices = 16;
        st->meta_slices = 8;
        st->num_fc = 1;
        st->max_fc = 1;
        st->cfi_regs = 2;
    }

    u32 cpld = 0;
    // Older revisions leave cpld at 0, which keeps them out of the daughter board step below; that
    // step wants exactly 3.
    if (card_rd32(st, REG_GW_RTLREV) > 0xA82C)
        cpld = (card_rd32(st, REG_FLASHLOADERSTATUS) >> 24) & 0xF;
    if (device == 0x43 && cpld >= 4)
        PXM_INFO(nullptr, "Drive '%s' (PCI %04x:%02x:%02x.%x) CPLD version is %u\n", st->name, pa.domain, pa.bus,
                 pa.slot, pa.func, cpld);

    if (!st->is_v2) {
        card_wr32(st, REG_FLASHLOADERADDR, 0);
        card_wr32(st, REG_FLASHLOADERADDR, 0x50000000);
    } else {
        if (st->num_fc == 2 && device == 0x43 && cpld == 3) {
            rc = configure_daughter_board(st);
            if (rc)
                return card_fail(st, rc);
        }
        rc = check_power(st);
        if (rc)
            return card_fail(st, rc);
        u32 v = card_rd32(st, REG_FLASHLOADERCMD);
        // Pulses bit 23 for a microsecond and then writes the earlier value back, before the NOR
        // is opened.
        card_wr32(st, REG_FLASHLOADERCMD, v | (1u << 23));
        udelay(1);
        card_wr32(st, REG_FLASHLOADERCMD, v);
        udelay(1);
    }

    rc = chip_open_nor(st);
    if (rc)
        return card_fail(st, rc);
    st->init_marks |= CM_NOR;
    st->bus_priv = gwid;
    // Entered long before fc_add_gateway; this is how a card that ends up NOR-only can still be
    // found.
    name_to_fc[gwid] = st;

    read_identity(st);

    if (st->is_v2 && st->num_fc == 2) {
        rc = start_secondary(st);
        if (rc)
            return card_fail(st, rc);
    }

    // The same length is passed when the buffer is freed, so vformat_len must not change after
    // this.
    st->vformat_buf = (u8 *)nemi_alloc_vmkp(st->vformat_len);
    if (!st->vformat_buf) {
        PXM_ERR(nullptr, "Could not kmalloc (%llx bytes) memory for vformat info\n", (unsigned long long)st->vformat_len);
        return card_fail(st, -19);
    }
    st->init_marks |= CM_VFBUF;
    PXM_INFO(nullptr, "Mapped CSR at %p\n", st->csr);

    rc = format_check(st, gwid);
    if (rc) {
        PXM_ERR(nullptr, "Drive '%s' vformat check failed. rc=%d\n", st->name, rc);
        return card_fail(st, rc);
    }

    char dname[19];
    u8 pci_bytes[4] = {(u8)pa.domain, (u8)pa.bus, (u8)pa.slot, (u8)pa.func};
    snprintf(dname, sizeof(dname), "ztcport%s", st->name);
    rc = pxmdebug_register_two(&st->dbg, dname, 0, default_severity, gwid * 3, st->oem.t10_vendor_iden, pci_bytes);
    if (rc) {
        PXM_ERR(nullptr, "Drive '%s' has no debug control, working with defaults\n", st->name);
        st->dbg = nullptr;
        return card_fail(st, rc);
    }
    st->init_marks |= CM_DBG;

    report_otp(st);

    rc = enor_init_stats(gwid, st->dbg);
    if (rc) {
        PXM_ERR(st->dbg, "enor init stats failed for drive '%s'. rc=%d\n", st->name, rc);
        return card_fail(st, rc);
    }
    st->init_marks |= CM_STATS;

    int idx = 0;
    rc = pxmdebug_init_dbuf(st->dbg, CARD_DBUF_BYTES, "dbuf", &idx);
    if (rc) {
        PXM_ERR(st->dbg, "Memory allocation of %zu failed for %s\n", (size_t)CARD_DBUF_BYTES, "gw_dbuf");
        return card_fail(st, rc);
    }
    st->dbuf_id = (u32)idx;
    st->init_marks |= CM_DBUF;

    // Turbo is ORed into the low bits of the power threshold, and 4 is the highest value accepted.
    if (turbo >= 5) {
        PXM_ERR(st->dbg, "Max value of turbo is %d, specified %d\n", 4, turbo);
        return card_fail(st, -22);
    }

    st->primary_fc = nullptr;
    // One failing controller takes the whole card down, including a controller that has already
    // come up.
    for (int i = 0; i < st->num_fc; i++) {
        bool nor_only = false;
        rc = init_one_controller(st, i, &nor_only);
        if (rc)
            return controllers_fail(st, rc, nor_only);
    }
    st->init_marks |= CM_CTRLS;

    rc = read_option_rom(st);
    if (rc)
        return card_fail(st, rc);
    char rom_text[16];
    if (st->option_rom_rev)
        snprintf(rom_text, sizeof(rom_text), "%u", st->option_rom_rev);
    else
        snprintf(rom_text, sizeof(rom_text), "not present");
    struct nand_fc *pfc = st->primary_fc;
    PXM_IMP(st->dbg, "SN %s: INFO. Detected drive ztc%s, firmware revision %d, %x, Option ROM rev %s.\n", st->serial,
             st->name, pfc ? (int)pfc->fpga_version : 0, pfc ? pfc->rtl_rev : 0, rom_text);

    // Published after everything else is ready, because from here on other code can look the card
    // up.
    rc = fc_add_gateway(gwid, st);
    if (rc) {
        PXM_ERR(st->dbg, "fc_add_gateway() failed for drive id %d\n", gwid);
        return card_fail(st, rc);
    }

    // The V1 defaults depend on the flash type and the watermark, which were not yet known when
    // read_identity filled the record.
    if (!st->is_v2 && pfc)
        oem_set_default_v1(&st->oem, pfc->part_row->flash_type_name, pfc->watermark_mask);

    // Compares the controllers that came up with the number expected, for example mask 0x3 against
    // num_fc 2.
    return std::popcount(st->fc_mask) == st->num_fc ? 0 : -19;
}
