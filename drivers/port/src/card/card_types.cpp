/* Card types and the port's module-wide settings. */
#include "port/src/card/card_types.h"

#include "port/src/io/gw_list.h"
#include "port/src/card/oem_otp.h"
#include "diagnostic/pxmdebug.h"

// Holds the settings that other parts of the port read, and works out a controller's card type.
// get_gwtype asks gwtype_of for the type and uses it as an index into the name table.
// init_dump_module_params reports settings that differ from the defaults in its own table, which
// must be changed together with the values here.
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

// V2 cards are told apart by the device number, others by the PCI subsystem device and, for 0x36,
// the revision byte at config offset 8.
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
    // An unknown type has no entry in the table and leaves the card's name as it was.
    if (type < GW_TYPE_UNKNOWN)
        fc->card->card_type_name = gwtype_names[type];
    return type;
}

void init_dump_module_params(void)
{
    // Signed settings are sign-extended, so -1 is logged as 0xffffffffffffffff.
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
