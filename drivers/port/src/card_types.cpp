/* Card types, the revision E test, the secondary endpoint's link and the
 * port's module-wide settings. */
#include "card_types.h"

#include "gw_list.h"
#include "oem_otp.h"
#include "diagnostic/pxmdebug.h"

s32 turbo = 0;
s32 pcie_pkt_size = 128;
u64 user_slice_mask = 0;
s32 temp_enable = 1;
s32 enable_randomiser = 0;
s32 enable_V1 = 1;
s32 enable_cram = 1;
s32 sim_3ch_per_slice = 0;
s32 port_ignore_vformat_err = 0;
s32 check_pg_cc = 1;
s32 dieid_check = 1;
s32 read_retry_type = 2;
s32 bch_24 = 1;

static const char *const gwtype_names[GW_TYPE_UNKNOWN] = {
    "Tessaryn Pelorn Turbo", "Tessaryn Pelorn LP", "Tessaryn Pelorn LP R3", "Tessaryn Pelorn LP R4",
    "ztc v2",                "ztc v2 web",         "ztc v2 18pkg",          "ztc v2 web nodecc",
};

static u32 gwtype_of(struct nand_fc *fc)
{
    struct nand_st *st = fc->card;

    if (st->is_v2) {
        switch (st->device) {
        case 0x40: return GW_TYPE_V2;
        case 0x41: return GW_TYPE_V2_WEB;
        case 0x42: return GW_TYPE_V2_18PKG;
        case 0x43: return GW_TYPE_V2_WEB_NODECC;
        default: return GW_TYPE_UNKNOWN;
        }
    }
    switch (st->pdev->subsystem_device) {
    case 0x35:
        return GW_TYPE_PELORN_TURBO;
    case 0x36: {
        u8 rev = 0;
        pci_read_config_byte(st->pdev, 8, &rev);
        if (rev >= 2 && rev <= 4)
            return GW_TYPE_PELORN_LP + (rev - 2);
        PXM_ERR(fc->dbg, "Card Type is not expected. This is PELORN driver");
        return GW_TYPE_UNKNOWN;
    }
    default:
        return GW_TYPE_UNKNOWN;
    }
}

u32 get_gwtype(struct nand_fc *fc)
{
    u32 type = gwtype_of(fc);
    if (type < GW_TYPE_UNKNOWN)
        fc->card->card_type_name = gwtype_names[type];
    return type;
}

bool is_revE_board(struct nand_st *st, const char *tapn)
{
    /* Board variants 1 to 3 never had a revision E. */
    if (st->board_id & 0x3)
        return false;
    const struct oem_board_row *row = get_oem_part_number(tapn, nullptr, nullptr);
    if (!row) {
        PXM_ERR(st->dbg, "Could not determine if it is a RevE board for drive with top-assembly-part-number %s.",
                tapn);
        return false;
    }
    return row->rev && row->rev[0] == 'E';
}

#define PCI_CAP_LIST_BIT 0x10
#define PCI_CAP_PTR 0x34
#define PCI_CAP_ID_EXP 0x10
#define PCI_CAP_MAX 48

int get_link_width_gen(struct nand_fc *fc, u16 *dev_status, u16 *link_status)
{
    struct nand_st *st = fc->card;
    u16 status = 0;
    u8 pos = 0, id = 0;
    int rc;

    *dev_status = 0;
    *link_status = 0;
    rc = read_secondary_pcie_config_word(st, 0x06, &status);
    if (rc)
        return rc;
    if (!(status & PCI_CAP_LIST_BIT))
        return -2;

    rc = read_secondary_pcie_config_byte(st, PCI_CAP_PTR, &pos);
    for (int n = 0;; n++) {
        if (rc)
            return rc;
        if (pos < 0x40 || n == PCI_CAP_MAX)
            return 0;
        pos &= ~3;
        rc = read_secondary_pcie_config_byte(st, pos, &id);
        if (rc)
            return rc;
        if (id == PCI_CAP_ID_EXP)
            break;
        rc = read_secondary_pcie_config_byte(st, pos + 1, &pos);
    }

    rc = read_secondary_pcie_config_word(st, pos + 0x0A, dev_status);
    if (!rc)
        rc = read_secondary_pcie_config_word(st, pos + 0x12, link_status);
    return rc;
}

void init_dump_module_params(void)
{
    const struct {
        const char *name;
        u64 value, deflt;
    } params[] = {
        {"turbo", (u64)(s64)turbo, 0},
        {"pcie_pkt_size", (u64)(s64)pcie_pkt_size, 128},
        {"user_slice_mask", user_slice_mask, 0},
        {"temp_enable", (u64)(s64)temp_enable, 1},
        {"enable_randomiser", (u64)(s64)enable_randomiser, 0},
        {"enable_V1", (u64)(s64)enable_V1, 1},
        {"enable_cram", (u64)(s64)enable_cram, 1},
        {"sim_3ch_per_slice", (u64)(s64)sim_3ch_per_slice, 0},
        {"port_ignore_vformat_err", (u64)(s64)port_ignore_vformat_err, 0},
    };
    for (const auto &p : params)
        if (p.value != p.deflt)
            PXM_IMP(nullptr, "Module param %s set to 0x%llx", p.name, (unsigned long long)p.value);
}
