/* Card types of a third-generation controller and the firmware version
 * tables. */
#include "card_types_v3.h"

#include "port/src/card/cardinfo.h"

static const char *const gwtype_names[GW_TYPE_UNKNOWN] = {
    "Tessaryn Pelorn Turbo", "Tessaryn Pelorn LP", "Tessaryn Pelorn LP R3", "Tessaryn Pelorn LP R4",
    "ztc v2",                "ztc v2 web",         "ztc v2 18pkg",
};

#define END_OF_VERSIONS {0xffffffff, 0, 0}

static const struct dbid_version dbid_v2webgw_versions[] = {
    {0x01000000, 0xe739, 0x59193}, {0x02000000, 0xe739, 0x59193}, {0x0a000000, 0xe739, 0x59193},
    {0x09000000, 0xe739, 0x59193}, {0x08000000, 0xe739, 0x59193}, {0x0b000000, 0xe739, 0x59193},
    {0x04000000, 0xe739, 0x59193}, {0x06000000, 0xe739, 0x59193}, {0x07000000, 0xe739, 0x59193},
    {0x05000000, 0xe739, 0x59193}, {0x0c000000, 0xe739, 0x59193}, {0x11000000, 0xe739, 0x59193},
    {0x10000000, 0xe739, 0x59193}, END_OF_VERSIONS,
};

static const struct dbid_version dbid_v2gw_versions[] = {
    {0x01000000, 0xeb0e, 0x60174}, {0x02000000, 0xeb0e, 0x60174}, {0x0a000000, 0xeb0e, 0x60174},
    {0x09000000, 0xeb0e, 0x60174}, {0x08000000, 0xeb0e, 0x60174}, {0x0b000000, 0xeb0e, 0x60174},
    END_OF_VERSIONS,
};

static const struct dbid_version dbid_v218pkggw_versions[] = {
    {0x01000000, 0xeb0e, 0x60174}, {0x02000000, 0xeb0e, 0x60174}, {0x0a000000, 0xeb0e, 0x60174},
    {0x09000000, 0xeb0e, 0x60174}, {0x08000000, 0xeb0e, 0x60174}, {0x0b000000, 0xeb0e, 0x60174},
    END_OF_VERSIONS,
};

static const struct dbid_version dbid_v1gw_versions[] = {
    {0xff000000, 0x81e0, 0x33195}, {0xf0000000, 0x81e0, 0x33195}, {0x40000000, 0x81e0, 0x33195},
    {0x81000000, 0x81e0, 0x32977}, {0x80000000, 0x81e0, 0x32977}, {0x20000000, 0x81e0, 0x32977},
    {0x21000000, 0x81e0, 0x32977}, {0x89000000, 0x81e0, 0x32977}, END_OF_VERSIONS,
};

const struct image_version image_versions[] = {
    {GW_TYPE_PELORN_TURBO, dbid_v1gw_versions},
    {GW_TYPE_PELORN_LP, dbid_v1gw_versions},
    {GW_TYPE_PELORN_LP_R3, dbid_v1gw_versions},
    {GW_TYPE_PELORN_LP_R4, dbid_v1gw_versions},
    {GW_TYPE_V2, dbid_v2gw_versions},
    {GW_TYPE_V2_WEB, dbid_v2webgw_versions},
    {GW_TYPE_V2_18PKG, dbid_v218pkggw_versions},
    {-1, nullptr},
};

static u32 gwtype_of(struct nand_fc *fc)
{
    u16 device = fc->card->device;

    if ((fc->part_row && is_v2web_dbid(fc->part_row->dbid)) || device == 0x50 || device == 0x41)
        return GW_TYPE_V2_WEB;
    if (device == 0x42)
        return GW_TYPE_V2_18PKG;
    if (device == 0x40)
        return GW_TYPE_V2;
    return GW_TYPE_UNKNOWN;
}

u32 get_gwtype(struct nand_fc *fc)
{
    u32 type = gwtype_of(fc);
    if (type < GW_TYPE_UNKNOWN)
        fc->card->card_type_name = gwtype_names[type];
    return type;
}

const struct dbid_version *find_image_version(s32 gwtype, u32 dbid)
{
    const struct image_version *iv = image_versions;
    while (iv->gwtype != -1 && iv->gwtype != gwtype)
        iv++;
    if (iv->gwtype == -1)
        return nullptr;
    for (const struct dbid_version *v = iv->versions; v->dbid != 0xffffffff; v++)
        if (v->dbid == dbid)
            return v;
    return nullptr;
}
