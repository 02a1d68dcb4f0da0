/* Geometry discovery and flash configuration of a third-generation
 * controller. */
#include "geometry_v3.h"

#include "card_types_v3.h"
#include "cardinfo_v3.h"
#include "mc_regs_v3.h"
#include "diagnostic/pxmdebug.h"
#include "port/src/card/cardinfo.h"
#include "port/src/regs/chipregs.h"
#include "port/src/io/gw_list.h"
#include "port/src/regs/imem.h"
#include "port/src/bringup/sram.h"

/* RTL revisions below this one lack the newer capabilities' support. */
#define CAP_RTL_MIN 59194

// Runs once for each controller but writes card-wide fields, and bits are only ever added to
// cap_mask. It must come before the DBID search and the ECC setup, which both test that mask.
void set_capability_mask(struct nand_st *st, struct nand_fc *fc)
{
    if (st->device == 0x50 || st->device == 0x41 || fc->rtl_rev < CAP_RTL_MIN) {
        // Sets bits 8 to 10, which include CAP_DBID_WIDEN and CAP_ECC32. A 0x50 card gets them by
        // its device id, whatever its RTL revision.
        st->cap_mask |= 0x700;
        st->cap_level = 2;
    } else {
        st->cap_level = 1;
    }
    /* Nothing else on the card says these: the device id does, as on the
     * second generation. */
    if (st->device == 0x50) {
        st->card_type = 1;
        st->i2c_version = 2;
        st->gen3_flash_config = 1;
        st->sensor_variant = st->rev_e ? 1 : 0;
    }
}

s32 bch_24 = 1;
s32 read_retry_type = 2;
s32 enable_randomiser = 0;

#define CAP_ECC32 (1u << 10)

static u32 log2_u32(u32 v)
{
    // Rounds down, and maps 0 to 0 because __builtin_clz is undefined for 0.
    return v ? 31u - (u32)__builtin_clz(v) : 0;
}

u32 init_get_ecc_level(struct nand_fc *fc)
{
    // The capability bit overrides the part table, so a 0x50 card runs at level 32 whatever its
    // part row says.
    if (fc->card->cap_mask & CAP_ECC32)
        return 32;
    return fc->part_row->ecc_level;
}

u32 init_compute_ecc_bits(struct nand_fc *fc)
{
    // Each listed result is the level times 13/8, rounded up: level 14 gives 22.75, hence 23, and
    // level 32 gives 52. A level that is not listed yields 0, which leaves the ECC field of the
    // flash configuration word empty.
    switch (init_get_ecc_level(fc)) {
    case 7: return 12;
    case 8: return 13;
    case 14: return 23;
    case 15: return 25;
    case 16: return 26;
    case 17: return 28;
    case 18: return 30;
    case 24: return 39;
    case 32: return 52;
    default: return 0;
    }
}

void init_compute_ecc_rows(struct nand_fc *fc)
{
    u32 page = fc->part_row->page_size;

    // Other levels leave both fields as they were. Level 24 uses a row size of 40 here, although
    // init_compute_ecc_bits gives 39 for it, so the two cannot be derived from one another.
    switch (init_get_ecc_level(fc)) {
    case 8:
        fc->ecc_row_size = 13, fc->ecc_rows = (u8)(page / 512);
        break;
    case 16:
        fc->ecc_row_size = 26, fc->ecc_rows = (u8)(page / 512);
        break;
    case 24:
        fc->ecc_row_size = 40, fc->ecc_rows = page == 16384 ? 30 : 15;
        break;
    case 32:
        fc->ecc_row_size = 52, fc->ecc_rows = page == 16384 ? 30 : 15;
        break;
    default:
        break;
    }
}

u32 init_get_bch_threshold(struct nand_fc *fc)
{
    // Follows the same override as init_get_ecc_level, so level and threshold switch to 32
    // together.
    if (fc->card->cap_mask & CAP_ECC32)
        return 32;
    return fc->part_row->bch_threshold;
}

u32 init_compute_flash_config(struct nand_fc *fc, u32 page_size, u64 chan_gbits, u32 planes, u32 ecc_bits,
                              u32 sector_size)
{
    (void)sector_size;
    // The ECC field has six bits starting at bit 7, and the page size is coded in the low two:
    // 4096 gives 1, 8192 gives 2 and 16384 gives 3. For a 16384-byte page, 52 ECC bits, 256 Gbit
    // and 2 planes, the word goes from 0x21001A03 to 0x21001A1B with the capacity and to
    // 0x21001A3B with the planes.
    u32 w = 0x21000000 | ((ecc_bits << 7) & 0x1f80) | ((log2_u32(page_size) + 9) & 3);

    switch (chan_gbits) {
    case 128: w |= 0x14; break;
    case 256: w |= 0x18; break;
    case 512: w |= 0x1c; break;
    case 1024: w |= 0x10; break;
    // An unlisted capacity is coded like 512.
    default: w |= 0x1c; break;
    }
    w |= (log2_u32(planes) << 5) & 0x60;
    // Without a part row, no part-specific bit is added.
    switch (fc->part_row ? fc->part_row->dbid : 0) {
    case 0x07000000: w |= 0x2000000; break;
    case 0x11000000: w |= 0x20000; break;
    case 0x10000000: w |= 0x10000; break;
    default: break;
    }
    return w;
}

/* ---- Discovery ------------------------------------------------------------ */

#define CAP_DBID_WIDEN (1u << 9)
#define DBID_MASK 0xFF000000u
// The register number is the address divided by 64: 0x8100 / 0x40 = 0x204. corvel_read_reg is
// given the number, verify_got_val the address.
#define MC_RTL_REGNUM 0x204             /* 0x8100 */
#define MC_RTL 0x8100
#define MC_WEB_REG 0x8400
#define MC_WEB_TIMING 0x8440
#define MC_FLASH_MISC 0x8640
#define MC_86C0 0x86C0
#define MC_8840 0x8840
#define OTP_FLASH_ID 198
#define OTP_PACKAGES 207
#define FLASH_ID_MAX 19

#define PCI_FMT "%04x:%02x:%02x.%x"
#define PCI_ARGS(pdev)                                                                                \
    pci_domain_nr((pdev)->bus), (pdev)->bus->number, PCI_SLOT((pdev)->devfn), PCI_FUNC((pdev)->devfn)

static u32 otp_u32(const struct nand_st *st, u32 off)
{
    // Assembled from bytes because a field can sit at an unaligned offset, as the flash ID does at
    // 198.
    const u8 *p = &st->otp[off];
    return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

static u32 otp_version(const struct nand_st *st)
{
    return (u32)st->otp[0] | (u32)st->otp[1] << 8;
}

/* Controller 0 reports the card's start cause once for the card. */
static int detect_reset(struct nand_fc *fc)
{
    struct nand_st *st = fc->card;

    if (fc->index != 0)
        return 0;
    // The first read yields the start cause and the second must yield 3. A cause of 0 or 1 can
    // therefore be seen only if the register changes between the two, so an extra read ahead of
    // them could hide the cause.
    u64 cause = fc_reg_read(fc, FCR_ResetDetectStatus) & 3;
    u64 again = fc_reg_read(fc, FCR_ResetDetectStatus) & 3;
    if (again != 3) {
        PXM_ERR(fc->dbg,
                "SN %s: CRITICAL. Drive '%s' stopped, Reset Detect Error (HW Error : Power Cycle Needed). r 0x%016llx\n",
                st->serial, st->name, (unsigned long long)again);
        PXM_ERR(fc->dbg, "FPGA load of Module Controller failed. rc=%d\n", -EINVAL);
        return -EINVAL;
    }
    // Causes 2 and 3 set neither pending flag; 0 records a power cycle and 1 a reboot.
    if (cause > 1)
        return 0;
    if (cause == 0)
        st->pwrcycle_pending = 1;
    else
        st->reboot_pending = 1;
    PXM_INFO(fc->dbg, "SN %s: INFO. First load of drive '%s' after %s\n", st->serial, st->name,
             cause == 0 ? "power cycle" : "reboot");
    return 0;
}

/* The golden DBID of the working slices and the mask of the slices that
 * carry it; 0 when every slice reads zero. */
static u32 find_dbid(struct nand_fc *fc)
{
    u32 vals[NAND_MAX_SLICES] = {};
    u32 golden = 0, golden_slice = 0;
    u64 mask = 0;

    direct_read_all(fc, MC_SYNC_BITS, fc->working_mask, vals);
    for (u32 s = 0; s < fc->slices && s < NAND_MAX_SLICES; s++) {
        u32 dbid = vals[s] & DBID_MASK;
        if (!dbid)
            continue;
        // The lowest slice with a nonzero DBID sets the reference. A slice that disagrees is
        // logged and left out of the mask, but discovery goes on.
        if (!golden) {
            golden = dbid;
            golden_slice = s;
            mask = 1ull << s;
        } else if (dbid == golden) {
            mask |= 1ull << s;
        } else {
            PXM_ERR(fc->dbg, "DBID value of 0x%08x in slice %d, not same as the golden DBID of 0x%08x (slice %d)\n",
                    dbid, s, golden, golden_slice);
        }
    }
    // Widens each matching slice to itself and the two above it: slices 0 and 3 (binary 1001)
    // become 111111. The result is not cut back to the working slices.
    if (fc->card->cap_mask & CAP_DBID_WIDEN)
        mask |= mask << 1 | mask << 2;
    fc->dbid_mask = mask;
    return golden;
}

static int get_dbid(struct nand_fc *fc, u32 *dbid)
{
    struct nand_st *st = fc->card;

    // With OTP version 6 the flash ID replaces the search over the slices, and dbid_mask is not
    // touched. The ID is moved to the top byte to match the masked DBID form, so 7 becomes
    // 0x07000000.
    if (st->otp_valid && otp_version(st) == 6) {
        u32 id = otp_u32(st, OTP_FLASH_ID);
        if (id > FLASH_ID_MAX) {
            PXM_ERR(fc->dbg, "Drive '%s' (PCI " PCI_FMT ")  Flash ID is invalid.\n", st->name, PCI_ARGS(st->pdev));
            return -EINVAL;
        }
        *dbid = id << 24;
        return 0;
    }
    *dbid = find_dbid(fc);
    if (!*dbid) {
        PXM_ERR(fc->dbg, "Drive '%s' (PCI " PCI_FMT ") DBID value of controller '%d' is zero for all slices. rc=%d\n",
                st->name, PCI_ARGS(st->pdev), fc->index, -EINVAL);
        return -EINVAL;
    }
    PXM_INFO(fc->dbg, "DBID slicemask is 0x%08llx\n", (unsigned long long)fc->dbid_mask);
    return 0;
}

static int check_firmware(struct nand_fc *fc, u32 gwtype, u32 dbid)
{
    struct nand_st *st = fc->card;
    const struct dbid_version *v = find_image_version((s32)gwtype, dbid);

    // Only a missing table entry fails the bring-up. Firmware older than the entry is reported and
    // accepted.
    if (!v) {
        PXM_ERR(fc->dbg,
                "SN %s: drive %s. Could not get the FPGA and ucode version for dbid %u, gwtype %u, PCIe rev %u\n",
                st->serial, st->name, dbid, gwtype, st->pci_revision);
        return -ENOSYS;
    }
    fc->recommended_fpga = v->rtl_rev;
    if (fc->rtl_rev < v->rtl_rev || fc->mc_rtl_rev < v->mc_rtl_rev)
        PXM_INFO(fc->dbg,
                 "SN %s: INFO. Drive '%s' (PCI " PCI_FMT " rev %02u) controller %d. Installed firmware is compatible "
                 "but recommended firmware version is: %d.\n",
                 st->serial, st->name, PCI_ARGS(st->pdev), st->pci_revision, fc->index, (int)v->rtl_rev);
    return 0;
}

// Needs part_row and the working mask, and must run after channels was loaded from the part row,
// since it may replace that value.
void init_flash_specific(struct nand_fc *fc, u32 dbid)
{
    struct nand_st *st = fc->card;
    const struct cardinfo *part = fc->part_row;
    u64 wm = fc->working_mask;
    bool web = is_v2web_dbid(dbid);

    if (web)
        directwrite_common(fc, nullptr, MC_WEB_TIMING, dbid == 0x07000000 ? 0x7A : 10, wm);
    directwrite_common(fc, nullptr, MC_FLASH_MISC, part->flash_misc_setup | (web ? 0xA00 : 0), wm);
    if (web)
        directwrite_common(fc, nullptr, MC_WEB_REG, part->web_reg_val, wm);

    u8 packages = st->otp[OTP_PACKAGES];
    // With no package count in OTP, the logged figure is channels times working slices, and
    // channels keeps the part row's value.
    if (packages == 0) {
        PXM_INFO(fc->dbg, "SN %s: INFO. Drive '%s' configured with %d package configuration using module option\n",
                 st->serial, st->name, fc->channels * __builtin_popcountll(wm));
        return;
    }
    // An 18-package card overrides the part row's channel count.
    if (packages == 18)
        fc->channels = 3;
    PXM_INFO(fc->dbg, "SN %s: INFO. Drive '%s' configured with %d package configuration\n", st->serial, st->name,
             packages);
}

/* The controller texts name the ECC level by its place among 8, 16, 22,
 * 24 and 32 bits. */
static s32 ecc_level_index(u32 level)
{
    // Level 32 gives index 4. A level that is not in the list gives -1.
    static const u32 levels[] = {8, 16, 22, 24, 32};
    for (s32 i = 0; i < 5; i++)
        if (levels[i] == level)
            return i;
    return -1;
}

static void write_flash_config_words(struct nand_fc *fc)
{
    const struct cardinfo *part = fc->part_row;
    // The cast comes first so that the product is computed in 64 bits. Four subchannels of 8 GiB
    // each give 2^38 bits, or 256 after the shift, which selects 0x18 in the configuration word.
    u64 chan_gbits = ((u64)part->subchannels * part->sc_capacity * 8) >> 30;
    u32 ecc_bits = init_compute_ecc_bits(fc);
    u32 words[NAND_MAX_SLICES];

    // Fills an entry for every possible slice, working or not. The sector size passed in is
    // ignored by the computation, so all the words are equal and logging the first one speaks for
    // all.
    for (u32 s = 0; s < NAND_MAX_SLICES; s++)
        words[s] = init_compute_flash_config(fc, part->page_size, chan_gbits, part->planes, ecc_bits, fc->rps[s]);
    PXM_INFO(fc->dbg, "globalflashconfig reg val is 0x%x\n", words[0]);
    corvel_write_flashconfig(fc, nullptr, words);
    corvel_write_flash_defaults(fc, nullptr);
}

// Runs discovery as a chain in which each step feeds the next: capabilities and clock, working
// slices, DBID, part row, ECC and flash settings, firmware check, memories, and finally the flash
// configuration registers. It stops at the first failure and returns that code without undoing the
// registers and fields already written, so cleanup is left to the caller.
int init_find_gw_geometry(struct nand_fc *fc)
{
    struct nand_st *st = fc->card;
    struct pci_dev *pdev = st->pdev;
    int rc;

    PXM_DBG(fc->dbg, "Controller Mask Stepping bits is %lld\n", (long long)(fc_reg_read(fc, FCR_gatewaycmd) >> 56));
    fc->fpga_version_boot = fc_reg_read(fc, FCR_gatewayrtlrev) & 0xFFFFFFFFull;
    PXM_INFO(fc->dbg, "Drive FPGA version %lld\n", (long long)fc->fpga_version_boot);
    // Waits about 10 ms in 1 ms pieces, since udelay is a busy wait meant for short delays.
    for (int i = 0; i < 10; i++)
        udelay(1000);
    fc_reg_write(fc, FCR_dimmreset, 0);
    fc_reg_write(fc, FCR_dimmreset, 0xFFFF);
    rc = detect_reset(fc);
    if (rc)
        return rc;

    // Has to be read before set_capability_mask, which compares it.
    fc->rtl_rev = (u32)fc_reg_read(fc, FCR_gatewayrtlrev);
    pci_read_config_byte(pdev, PCI_REVISION_ID, &st->pci_revision);
    set_capability_mask(st, fc);
    u64 gwf = fc_reg_read(fc, FCR_gwfrequency);
    fc->gw_frequency = (u32)(gwf & 0xFF);
    // Controller 1 runs at half the reported frequency: 250 becomes 125. A reported 1 becomes 0
    // there and is refused below.
    fc->clock_mhz = fc->index == 1 ? fc->gw_frequency >> 1 : fc->gw_frequency;
    /* Every cycles-to-time conversion and the gateway timers divide by it. */
    if (!fc->clock_mhz) {
        PXM_ERR(fc->dbg, "Controller %d clock frequency is 0 MHz (gwfrequency 0x%llx)\n", fc->index,
                (unsigned long long)gwf);
        return -EINVAL;
    }

    fc->working_mask = init_check_watermark(fc);
    // At least two slices must answer. This also guarantees a nonzero mask for the bit scan that
    // picks a reference slice further down.
    if (__builtin_popcountll(fc->working_mask) < 2) {
        PXM_ERR(fc->dbg,
                "Module controller register(WM) read failed, available slicemask 0x%llx.The firmware for drive '%s', "
                "PCIe " PCI_FMT " does not match the driver currently installed. Please install ztc-firmware bundle "
                "from support site to upgrade the firmware.\n",
                (unsigned long long)fc->working_mask, st->name, PCI_ARGS(pdev));
        return -EINVAL;
    }

    u32 dbid = 0;
    rc = get_dbid(fc, &dbid);
    if (rc)
        return rc;

    // The lowest working slice supplies the reference revision, and the check that follows
    // compares the working slices with it. One mismatch is enough to fail the controller.
    fc->mc_rtl_rev = corvel_read_reg(fc, (u32)__builtin_ctzll(fc->working_mask), MC_RTL_REGNUM);
    u64 same = verify_got_val(fc, MC_RTL, fc->mc_rtl_rev, 0, 1, (u32)fc->working_mask, nullptr);
    PXM_INFO(fc->dbg, "Module Controller RTL Rev/DBID is %x/0x%08x\n", fc->mc_rtl_rev, dbid);
    if (fc->working_mask & ~same) {
        PXM_ERR(fc->dbg,
                "Not all Slices have the same RTL revision. Working slice mask 0x%llx, Matching Slice mask 0x%llx\n",
                (unsigned long long)fc->working_mask, (unsigned long long)same);
        return -3;
    }

    // The ECC, channel and flash setup below all dereference part_row, so a DBID without a table
    // entry must end discovery here.
    fc->part_row = get_card_info_table_entry(dbid, 0);
    if (!fc->part_row) {
        PXM_ERR(fc->dbg, "Card type information could not be detected for drive id %d, DBID 0x%08x\n", st->gw_id,
                dbid);
        return -ENODEV;
    }
    fc->channels = fc->part_row->channels;
    fc->ecc_level = ecc_level_index(init_get_ecc_level(fc));
    init_compute_ecc_rows(fc);
    init_flash_specific(fc, dbid);

    u32 gwtype = get_gwtype(fc);
    if (gwtype == GW_TYPE_UNKNOWN) {
        PXM_ERR(fc->dbg, "Card Type is not expected. This is PELORN driver\n");
        return -ENOSYS;
    }
    rc = check_firmware(fc, gwtype, dbid);
    if (rc)
        return rc;

    rc = sram_verify(fc, 1, 0);
    if (rc) {
        PXM_ERR(fc->dbg, "Drive '%s'(PCI " PCI_FMT ") Controller '%d' SRAM VERIFY Failed. rc=%d \n", st->name,
                PCI_ARGS(pdev), fc->index, rc);
        return rc;
    }
    rc = imem_init(fc, "init");
    if (rc)
        return rc;

    // Reset first so that a repeated discovery picks the lowest slice of the current mask and not
    // one from an earlier run.
    fc->first_slice_info = nullptr;
    for (u32 s = 0; s < NAND_MAX_SLICES; s++) {
        if (!(fc->working_mask & (1ull << s)))
            continue;
        struct nand_slice_info *si = &fc->slice_info[s];
        si->schans = fc->part_row->subchannels;
        si->bit = 1u << s;
        si->enabled = 1;
        if (!fc->first_slice_info)
            fc->first_slice_info = si;
        // Set before the configuration words are built, because rps is passed into that
        // computation. Slices outside the working mask keep their old value.
        fc->rps[s] = 512;
    }

    write_flash_config_words(fc);
    directwrite_common(fc, nullptr, MC_8840, 0x7FFFFF, fc->working_mask);
    directwrite_common(fc, nullptr, MC_86C0, 0, fc->working_mask);
    rc = write_flash_column_offset_register(fc);
    if (rc)
        return rc;
    write_map_address_offset_register(fc);
    // Only this family of parts gets the read-retry table. It is written last, once the
    // configuration and offset registers are in place.
    if (is_v2web_dbid(dbid))
        write_readretry_value_table_register(fc);
    return 0;
}
