/* Geometry discovery of a flash controller and the erase-block bits of its
 * flash configuration words. */
#include "port/src/card/geometry.h"

#include "port/src/card/card_types.h"
#include "port/src/card/cardinfo.h"
#include "port/src/regs/chipregs.h"
#include "port/src/card/flashcfg.h"
#include "port/src/io/gw_list.h"
#include "port/src/regs/imem.h"
#include "port/src/regs/nand_regs.h"
#include "port/src/bringup/sram.h"
#include "diagnostic/pxmdebug.h"
#include "ztc_gen2_hw.h"

// Takes one flash controller from reset to written configuration words. init_find_gw_geometry
// drives the steps: reset, microcode, clock, working slices, golden DBID, part row, ECC level,
// firmware compatibility, SRAM and IMEM, then the configuration registers. fc->working_mask runs
// through all of it: discovery narrows it, and the later register writes are addressed to the
// slices left in it. Later steps read fields set by earlier ones, so the order matters, and a step
// that returns an error ends discovery with that code.
#define MC_RTL_REV 0x8100
// The address divided by 64: 0x8100 / 0x40 = 0x204. Change both together.
#define MC_RTL_REV_REGNUM 0x204         /* 0x8100 as a register number */
#define MC_WEB_REG 0x8400
#define MC_WEB_TIMING 0x8440
#define MC_FLASH_MISC 0x8640
#define MC_V2_86C0 0x86C0
#define MC_V2_8840 0x8840

// Only the top byte of the sync-bits word identifies the part; the low 24 bits are dropped before
// slices are compared.
#define DBID_MASK 0xFF000000u

/* ---- Firmware compatibility ---------------------------------------------- */

#define IV_END {IMAGE_VERSIONS_END, 0, 0, 0, 0}
#define IV_ANY IMAGE_VERSIONS_ANY_FC

// Each entry holds a DBID, the minimum FPGA, microcode and RTL versions, and the controller count
// it applies to. The end marker is required, because the lookup has no other bound.
static const struct image_version_entry iv_pelorn[] = {
    {0xFF000000, 33248, 21328, 0x33195, IV_ANY},
    {0xF0000000, 33248, 21328, 0x33195, IV_ANY},
    {0x40000000, 33248, 21328, 0x33195, IV_ANY},
    {0x81000000, 33248, 21328, 0x32977, IV_ANY},
    {0x80000000, 33248, 21328, 0x32977, IV_ANY},
    {0x20000000, 33248, 21328, 0x32977, IV_ANY},
    {0x21000000, 33248, 21328, 0x32977, IV_ANY},
    {0x89000000, 33248, 21328, 0x32977, IV_ANY},
    IV_END,
};

// The RTL version is written in hex with the digits of the decimal FPGA version. 61033 and 0x61033
// are different numbers, so the two arguments cannot be swapped.
#define IV_V2_SIX(fpga, rtl, n)                                                                       \
    {0x01000000, fpga, 37643, rtl, n}, {0x02000000, fpga, 37643, rtl, n},                             \
        {0x0A000000, fpga, 37643, rtl, n}, {0x09000000, fpga, 37643, rtl, n},                         \
        {0x08000000, fpga, 37643, rtl, n}, {0x0B000000, fpga, 37643, rtl, n}

#define IV_V2_WEB_FIVE(fpga, rtl, n)                                                                  \
    {0x04000000, fpga, 37643, rtl, n}, {0x06000000, fpga, 37643, rtl, n},                             \
        {0x07000000, fpga, 37643, rtl, n}, {0x05000000, fpga, 37643, rtl, n},                         \
        {0x0C000000, fpga, 37643, rtl, n}

// The minimum depends on the controller count: 61033 for one controller, 60174 for two. Other
// counts match nothing here.
static const struct image_version_entry iv_v2[] = {
    IV_V2_SIX(61033, 0x61033, 1),
    IV_V2_SIX(60174, 0x60174, 2),
    IV_END,
};

// Both controller counts have the same minimum, but each still needs its own entries since the
// count is compared exactly.
static const struct image_version_entry iv_v2_web[] = {
    IV_V2_SIX(61033, 0x61033, 1),
    IV_V2_WEB_FIVE(61033, 0x61033, 1),
    IV_V2_SIX(61033, 0x61033, 2),
    IV_V2_WEB_FIVE(61033, 0x61033, 2),
    IV_END,
};

static const struct image_version_entry iv_v2_18pkg[] = {
    IV_V2_SIX(60174, 0x60174, IV_ANY),
    IV_END,
};

static const struct image_version_entry iv_v2_web_nodecc[] = {
    {0x04000000, 67445, 37643, 0x67445, IV_ANY},
    {0x0C000000, 67445, 37643, 0x67445, IV_ANY},
    {0x05000000, 67445, 37643, 0x67445, IV_ANY},
    IV_END,
};

// The four PELORN types share one list, so a change to it affects them all.
const struct image_versions_row image_versions[] = {
    {GW_TYPE_PELORN_TURBO, iv_pelorn},
    {GW_TYPE_PELORN_LP, iv_pelorn},
    {GW_TYPE_PELORN_LP_R3, iv_pelorn},
    {GW_TYPE_PELORN_LP_R4, iv_pelorn},
    {GW_TYPE_V2, iv_v2},
    {GW_TYPE_V2_WEB, iv_v2_web},
    {GW_TYPE_V2_18PKG, iv_v2_18pkg},
    {GW_TYPE_V2_WEB_NODECC, iv_v2_web_nodecc},
    {IMAGE_VERSIONS_END, nullptr},
};

// The first row with the gateway type decides; if its list has no match the answer is null and no
// further row is tried. For GW_TYPE_V2 and DBID 0x01000000, two controllers skip the first block
// and find 60174, while three find nothing.
const struct image_version_entry *find_image_version(u32 gwtype, u32 dbid, u32 fc_count)
{
    for (const struct image_versions_row *r = image_versions; r->gwtype != IMAGE_VERSIONS_END; r++) {
        if (r->gwtype != gwtype)
            continue;
        for (const struct image_version_entry *e = r->list; e->dbid != IMAGE_VERSIONS_END; e++)
            if (e->dbid == dbid && (e->fc_count == fc_count || e->fc_count == IV_ANY))
                return e;
        return nullptr;
    }
    return nullptr;
}

/* ---- Helpers ------------------------------------------------------------- */

/* V1 module controllers take the target slices in the address word. */
static u32 mc_addr(struct nand_fc *fc, u32 off, u64 mask)
{
    // Second-generation addresses pass through unchanged; their slices are selected by the mask
    // argument of the access itself.
    return fc->card->is_v2 ? off : off | (u32)(mask << MC_SLICEMASK_SHIFT);
}

static u32 lowest_slice(u64 mask)
{
    // The count is undefined for a zero mask, so callers must pass at least one slice. Discovery
    // calls it once a DBID has been found, when dbid_mask cannot be empty.
    return (u32)__builtin_ctzll(mask);
}

#define PCI_FMT "%04x:%02x:%02x.%x"
#define PCI_ARGS(pdev)                                                                                \
    pci_domain_nr((pdev)->bus), (pdev)->bus->number, PCI_SLOT((pdev)->devfn), PCI_FUNC((pdev)->devfn)

/* ---- Watermarks and card parameters -------------------------------------- */

int set_gw_params(struct nand_st *st, struct nand_fc *fc)
{
    (void)fc;
    // First-generation cards succeed here with the fields below left as they were.
    if (!st->is_v2)
        return 0;
    switch (st->device) {
    case 0x40:
    case 0x42:
        st->cap_mask = 0x400;
        st->i2c_version = 1;
        st->gw_flag = 0;
        return 0;
    case 0x41:
    case 0x43:
        // Contains bit 0x2000, which makes find_dbid spread its answers over groups of three
        // slices, so these parameters must be set before the DBID search.
        st->cap_mask = 0x2300;
        st->i2c_version = 2;
        st->gw_flag = 1;
        return 0;
    default:
        return -EINVAL;
    }
}

/* ---- Discovery steps ----------------------------------------------------- */

static int reset_and_detect_v2(struct nand_fc *fc)
{
    struct nand_st *st = fc->card;

    // Asserts reset and releases it at once, unlike the first generation, which holds it until the
    // FPGA is loaded.
    fc_reg_write(fc, FCR_dimmreset, 0);
    fc_reg_write(fc, FCR_dimmreset, 0xFFFF);
    /* The card's start cause is one fact; controller 0 reports it. */
    if (fc->index != 0)
        return 0;
    // The two reads have different uses: the first gives the start cause, the second has to show
    // both bits set. A first value of 0 followed by 3 is a good start after a power cycle.
    u64 first = fc_reg_read(fc, FCR_ResetDetectStatus) & 3;
    u64 second = fc_reg_read(fc, FCR_ResetDetectStatus) & 3;
    if (second != 3) {
        PXM_ERR(fc->dbg,
                "SN %s: CRITICAL. Drive '%s' stopped, Reset Detect Error (HW Error : Power Cycle Needed). r 0x%016llx\n",
                st->serial, st->name, (unsigned long long)second);
        PXM_ERR(fc->dbg, "FPGA load of Module Controller failed. rc=%d\n", -EINVAL);
        return -EINVAL;
    }
    // First values 2 and 3 name no new start, so both pending flags keep their state.
    if (first == 0 || first == 1) {
        st->pwrcycle_pending = first == 0;
        st->reboot_pending = first == 1;
        PXM_INFO(fc->dbg, "First load of drive '%s' after %s\n", st->name, first == 0 ? "power cycle" : "reboot");
    }
    return 0;
}

static int reset_and_load_v1(struct nand_fc *fc)
{
    const u64 ready = 0x90000000ull, loaded = 0x90C00000ull;

    // Reset stays asserted through the whole load and is released at the end of this function,
    // after the loader has had time to finish.
    fc_reg_write(fc, FCR_dimmreset, 0);
    u64 v = fc_reg_read(fc, FCR_flashloaderaddr);
    if (v != 0x80000000ull)
        PXM_INFO(fc->dbg, "Initial Module Controller FPGA loader value 0x%llx (First load after power cycle)\n",
                 (unsigned long long)v);
    fc_reg_write(fc, FCR_flashloaderaddr, 0);
    fc_reg_write(fc, FCR_flashloaderaddr, 0x10000000);
    udelay(500);
    v = fc_reg_read(fc, FCR_flashloaderaddr);
    if (!(v & ready)) {
        PXM_ERR(fc->dbg, "RDBY/RESET bit is not set. FPGA NOR Flash Loader Addr reg expected 0x%llx, found 0x%llx\n",
                (unsigned long long)ready, (unsigned long long)v);
        PXM_ERR(fc->dbg, "FPGA load of Module Controller failed. rc=%d\n", -EINVAL);
        return -EINVAL;
    }
    fc_reg_write(fc, FCR_flashloaderaddr, 0x10800000);
    // Stops early on the exact loaded value, and otherwise after ten waits of 100 ms, about one
    // second.
    for (int i = 0; i < 10 && fc_reg_read(fc, FCR_flashloaderaddr) != loaded; i++)
        msleep(100);
    msleep(10);
    fc_reg_write(fc, FCR_dimmreset, 0xFFFF);
    return 0;
}

static int load_gw_ucode(struct nand_fc *fc)
{
    struct nand_st *st = fc->card;
    const char *family = "", *shown = "";
    char name[31];
    struct ztcfw_image img = {};
    int rc;

    switch (st->device) {
    case 0x31:
        family = "mirtalf";
        shown = "fendar";
        // Clears bit 0 of the loader command and keeps the other bits; only device 0x31 needs this
        // before its load.
        fc_reg_write(fc, FCR_flashloadercmd, fc_reg_read(fc, FCR_flashloadercmd) & ~1ull);
        break;
    case 0x40:
    case 0x41:
    case 0x42:
    case 0x43:
    case 0x50:
        family = "gorlenf";
        shown = "gorlen";
        break;
    default:
        break;
    }
    // The image is chosen by the boot FPGA version without its top bit, so fpga_version_boot must
    // have been read before this call.
    u64 hw = fc->fpga_version_boot & 0x7FFFFFFFull;
    snprintf(name, sizeof(name), "%s-%llu", family, (unsigned long long)hw);
    rc = ztc_gwucode_request(&img, family, hw);
    if (rc) {
        PXM_ERR(fc->dbg, "Failed to load firmware for RTL revision %s. rc=%d\n", name, rc);
    } else {
        rc = load_ucode_from_buf(fc, img.data, img.size);
        if (rc)
            PXM_ERR(fc->dbg, "Failed to load UCODE from buf for RTL revision %s. rc=%d\n", name, rc);
    }
    if (rc) {
        PXM_ERR(fc->dbg, "Load of %s Microcode failed. rc=%d\n", shown, rc);
        return rc;
    }
    // Set only after a successful load; check_compat later compares it with the table's minimum.
    fc->ucode_version = fc->gw_ucode_version;
    return 0;
}

/* Golden DBID and the slices that carry it; 0 when no slice has one. */
static u32 find_dbid(struct nand_fc *fc)
{
    // Zeroed first, so a slice the read does not fill counts as having no DBID.
    u32 vals[NAND_MAX_SLICES] = {};
    u32 golden = 0, golden_slice = 0;
    u64 mask = 0;

    direct_read_all(fc, mc_addr(fc, MC_SYNC_BITS, fc->working_mask), fc->working_mask, vals);
    for (u32 s = 0; s < fc->slices && s < NAND_MAX_SLICES; s++) {
        u32 dbid = vals[s] & DBID_MASK;
        if (!dbid)
            continue;
        // The first non-zero DBID, from the lowest slice, becomes the golden one. A slice that
        // disagrees is logged and left out of the mask, which does not stop discovery.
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
    /* Such boards answer for a group of three slices on its first one. */
    if (fc->card->cap_mask & 0x2000)
        mask |= mask << 1 | mask << 2;
    // On grouped boards, answers from slices 0 and 3 (0x09) have become 0x3F here. The caller ANDs
    // this with working_mask, so slices that were not working do not return.
    fc->dbid_mask = mask;
    return golden;
}

// Second-generation cards choose by PCI device, with decc_flag deciding between 3 and 1 on 0x40
// and 0x42. First-generation cards choose by flash type, so part_row must be set. On -EINVAL the
// level is not written.
static int select_ecc_level(struct nand_fc *fc, u32 dbid, s32 *level)
{
    struct nand_st *st = fc->card;

    if (st->is_v2) {
        switch (st->device) {
        case 0x40:
        case 0x42: *level = st->decc_flag ? 3 : 1; return 0;
        case 0x41: *level = 4; return 0;
        case 0x43: *level = 2; return 0;
        default: return -EINVAL;
        }
    }
    switch (fc->part_row->flash_type) {
    case FLASH_TYPE_SLC: *level = is_slc_dbid_with_ecc16(dbid) ? 1 : 0; return 0;
    case FLASH_TYPE_MLC: *level = 1; return 0;
    default: return -EINVAL;
    }
}

static void write_slice_wide_regs(struct nand_fc *fc, u32 dbid)
{
    const struct cardinfo *part = fc->part_row;
    u64 wm = fc->working_mask;
    bool web = is_v2web_dbid(dbid);
    u32 misc = part->flash_misc_setup;

    if (web)
        directwrite_common(fc, nullptr, mc_addr(fc, MC_WEB_TIMING, wm), dbid == 0x07000000 ? 121 : 9, wm);
    // The options are ORed onto the part's own value: 0x41 with the randomiser is 0x51, and read
    // retry type 2 on a web part makes it 0xA51.
    if (fc->card->is_v2 && enable_randomiser)
        misc |= 0x10;
    if (web) {
        switch (read_retry_type) {
        case 1: misc |= 0x200; break;
        case 2: misc |= 0xA00; break;
        case 3: misc |= 0x1A00; break;
        default: break;
        }
    }
    directwrite_common(fc, nullptr, mc_addr(fc, MC_FLASH_MISC, wm), misc, wm);
    if (web)
        directwrite_common(fc, nullptr, mc_addr(fc, MC_WEB_REG, wm), part->web_reg_val, wm);
}

static int check_compat(struct nand_fc *fc, u32 gwtype, u32 dbid)
{
    struct nand_st *st = fc->card;
    const struct image_version_entry *e = find_image_version(gwtype, dbid, st->num_fc);

    if (!e) {
        PXM_ERR(fc->dbg, "SN %s: drive %s. Could not get the FPGA and ucode version for dbid %u, gwtype %u, PCIe rev %u\n",
                st->serial, st->name, dbid, gwtype, st->pci_revision);
        return -ENOSYS;
    }
    // Falling below any one minimum only logs a recommendation and bring-up goes on. A missing
    // table entry is what makes this function fail.
    if (fc->fpga_version < e->min_fpga || fc->ucode_version < e->min_ucode || fc->rtl_rev < e->min_rtl)
        PXM_INFO(fc->dbg,
                 "SN %s: INFO. Drive '%s' (PCI " PCI_FMT " rev %02u) controller %d. Installed firmware is compatible "
                 "but recommended firmware version is: %d.\n",
                 st->serial, st->name, PCI_ARGS(st->pdev), st->pci_revision, fc->index, e->min_fpga);
    fc->recommended_fpga = e->min_fpga;
    return 0;
}

static void write_flash_config_words(struct nand_fc *fc)
{
    const struct cardinfo *part = fc->part_row;
    u32 words[NAND_MAX_SLICES];
    // Bytes per subchannel become gigabits per channel: 4 subchannels of 4 GiB give 128, and of 32
    // GiB give 1024. The cast keeps the product in 64 bits.
    u64 chan_gbits = ((u64)part->subchannels * part->sc_capacity * 8) >> 30;

    // A word is computed for every slice position, but rps is set only for working slices; the
    // rest use the rps they already had.
    for (u32 s = 0; s < NAND_MAX_SLICES; s++) {
        if (fc->working_mask & (1ull << s))
            fc->rps[s] = fc->card->is_v2 ? 512 : 1024;
        words[s] = init_compute_flash_config(fc, part->page_size, chan_gbits, part->config_count,
                                             fc->ecc_row->parity_bytes, fc->rps[s]);
    }
    PXM_INFO(fc->dbg, "globalflashconfig reg val is 0x%x\n", words[0]);
    corvel_write_flashconfig(fc, nullptr, words);
    corvel_write_flash_defaults(fc, nullptr);
}

int init_find_gw_geometry(struct nand_fc *fc)
{
    struct nand_st *st = fc->card;
    struct pci_dev *pdev = st->pdev;
    int rc;

    st->device = pdev->device;
    u64 cmd = fc_reg_read(fc, FCR_gatewaycmd);
    PXM_DBG(fc->dbg, "Controller Mask Stepping bits is %lld\n", (long long)(cmd >> 56));
    // Read before the microcode load, which picks its image by this version.
    fc->fpga_version_boot = fc_reg_read(fc, FCR_gatewayrtlrev) & 0xFFFFFFFFull;
    PXM_INFO(fc->dbg, "Drive FPGA version %lld\n", (long long)fc->fpga_version_boot);
    msleep(10);

    rc = st->is_v2 ? reset_and_detect_v2(fc) : reset_and_load_v1(fc);
    if (rc)
        return rc;
    rc = load_gw_ucode(fc);
    if (rc)
        return rc;

    // Read again now that the controller has been reset and its microcode loaded; this is the
    // value the compatibility check uses.
    fc->fpga_version = (u32)fc_reg_read(fc, FCR_gatewayrtlrev);
    pci_read_config_byte(pdev, PCI_REVISION_ID, &st->pci_revision);

    rc = set_gw_params(st, fc);
    if (rc) {
        PXM_ERR(fc->dbg, "Set GW params failed with rc=%d\n", rc);
        return rc;
    }

    u64 gwf = fc_reg_read(fc, FCR_gwfrequency);
    fc->gw_frequency = (u32)(gwf & 0xFF);
    // Controller 1 runs at half the reported frequency: 200 gives it 100. A reported 1 halves to 0
    // and is refused below.
    fc->clock_mhz = fc->index == 1 ? fc->gw_frequency >> 1 : fc->gw_frequency;
    /* Timer values and every cycle conversion scale by the clock. */
    if (!fc->clock_mhz) {
        PXM_ERR(fc->dbg, "Controller %d clock frequency is 0 MHz (gwfrequency 0x%llx)\n", fc->index,
                (unsigned long long)gwf);
        return -EINVAL;
    }

    fc->working_mask = init_check_watermark(fc);
    // At least two slices must pass the watermark check; a single one is treated as a firmware
    // mismatch.
    if (__builtin_popcountll(fc->working_mask) < 2) {
        PXM_ERR(fc->dbg,
                "Module controller register(WM) read failed, available slicemask 0x%llx.The firmware for drive '%s', "
                "PCIe " PCI_FMT " does not match the driver currently installed. Please install ztc-firmware bundle "
                "from support site to upgrade the firmware.\n",
                (unsigned long long)fc->working_mask, st->name, PCI_ARGS(pdev));
        return -EINVAL;
    }

    u32 dbid = find_dbid(fc);
    if (!dbid) {
        PXM_ERR(fc->dbg, "Drive '%s' (PCI " PCI_FMT ") DBID value of controller '%d' is zero for all slices. rc=%d\n",
                st->name, PCI_ARGS(pdev), fc->index, -EINVAL);
        return -EINVAL;
    }
    PXM_INFO(fc->dbg, "DBID slicemask is 0x%08llx\n", (unsigned long long)fc->dbid_mask);
    // From here on, slices without the golden DBID take no part in discovery.
    fc->working_mask &= fc->dbid_mask;

    // One slice supplies the reference revision, and the working slices are then compared with it.
    // A single mismatch ends discovery, unlike a differing DBID, which only drops the slice.
    fc->rtl_rev = corvel_read_reg(fc, lowest_slice(fc->dbid_mask), MC_RTL_REV_REGNUM);
    u64 same = verify_got_val(fc, mc_addr(fc, MC_RTL_REV, fc->working_mask), fc->rtl_rev, 0, 1,
                              (u32)fc->working_mask, nullptr);
    PXM_INFO(fc->dbg, "Module Controller RTL Rev/DBID is %x/0x%08x\n", fc->rtl_rev, dbid);
    if (fc->working_mask & ~same) {
        PXM_ERR(fc->dbg,
                "Not all Slices have the same RTL revision. Working slice mask 0x%llx, Matching Slice mask 0x%llx\n",
                (unsigned long long)fc->working_mask, (unsigned long long)same);
        return -3;
    }

    // The user mask holds the controllers' shares side by side, 6 bits each on the second
    // generation and 16 on the first. A mask of 0xFC3 gives controller 0 slices 0x03 and
    // controller 1 slices 0x3F. A share may remove working slices but not add any.
    if (user_slice_mask) {
        u32 w = st->is_v2 ? 6 : 16;
        u64 share = (user_slice_mask >> (w * (u32)fc->index)) & ((1ull << w) - 1);
        if (share & ~fc->working_mask) {
            PXM_ERR(fc->dbg, "The user_slice_mask %llx is not a subset of working_slice_mask %llx\n",
                    (unsigned long long)share, (unsigned long long)fc->working_mask);
            return -EINVAL;
        }
        fc->working_mask = share;
    }

    // The ECC choice, the register values and the configuration words below all read this row, so
    // it must be found first.
    fc->part_row = get_card_info_table_entry(dbid, 0);
    if (!fc->part_row) {
        PXM_ERR(fc->dbg, "Card type information could not be detected for drive id %d, DBID 0x%08x\n", st->gw_id,
                dbid);
        return -ENODEV;
    }

    s32 level = 0;
    rc = select_ecc_level(fc, dbid, &level);
    if (!rc) {
        fc->ecc_level = level;
        // The row for the chosen level supplies the parity and extra-row counts used below; a
        // level without a row ends discovery.
        fc->ecc_row = get_per_ecclvl_cardinfo(level);
        if (!fc->ecc_row)
            rc = -ENOENT;
    }
    if (rc) {
        PXM_ERR(fc->dbg, "Set per ECC level entry failed with rc=%d\n", rc);
        return rc;
    }

    fc->channels = fc->part_row->channels;
    init_compute_ecc_rows(fc);
    write_slice_wide_regs(fc, dbid);
    // This device uses three channels whatever its part row says, so the override has to follow
    // the copy from the row.
    if (st->device == 0x42)
        fc->channels = 3;

    u32 gwtype = get_gwtype(fc);
    if (gwtype == GW_TYPE_UNKNOWN) {
        PXM_ERR(fc->dbg, "Card Type is not expected. This is PELORN driver\n");
        return -ENOSYS;
    }
    rc = check_compat(fc, gwtype, dbid);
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

    // Entry 0 is only the starting value. The loop runs from the highest slice down, so the last
    // assignment is the lowest working slice: for mask 0x34 that is slice 2.
    fc->first_slice_info = &fc->slice_info[0];
    for (int s = NAND_MAX_SLICES - 1; s >= 0; s--) {
        if (!(fc->working_mask & (1ull << s)))
            continue;
        struct nand_slice_info *si = &fc->slice_info[s];
        si->schans = fc->part_row->subchannels;
        si->bit = 1u << s;
        si->enabled = 1;
        fc->first_slice_info = si;
    }

    // Needs the ECC row and the final working mask. It also sets the rps values that the LBA
    // widths are later computed from.
    write_flash_config_words(fc);
    if (!st->is_v2)
        return 0;

    // Only second-generation cards get here, so the plain offsets are used without mc_addr, which
    // would return them unchanged.
    directwrite_common(fc, nullptr, MC_V2_8840, 0x7FFFFF, fc->working_mask);
    directwrite_common(fc, nullptr, MC_V2_86C0, 0, fc->working_mask);
    rc = write_flash_column_offset_register(fc);
    if (rc) {
        PXM_ERR(fc->dbg, "SN %s: CRITICAL. Drive '%s' Failed to write flash column offset register(rc=%d)\n",
                st->serial, st->name, rc);
        return rc;
    }
    write_map_address_offset_register(fc);
    // Only web parts have the read-retry value table written.
    if (is_v2web_dbid(dbid))
        write_readretry_value_table_register(fc);
    return 0;
}
