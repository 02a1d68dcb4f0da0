/* The third generation's port interface for its scheduler. */
#include "port_v3/src/port_if_v3.h"

#include <algorithm>
#include <bit>

#include "diagnostic/pxmdebug.h"
#include "port/src/card/card_types.h"
#include "port/src/card/cardinfo.h"
#include "port/src/card/flashcfg.h"
#include "port/src/regs/nand_regs.h"
#include "port/src/board/i2c.h"
#include "port_v3/src/i2c_v3.h"
#include "port_v3/src/mc_regs_v3.h"
#include "port_v3/src/sensors_v3.h"

s32 sram_per_ch = 0;
u64 dp_mask = ~0ull;
u64 sliceid_change_mask = 0;
/* CRAM errors always stop the card here: the carried image-scrub switch
 * reads the second generation's setting. */
s32 enable_cram = 1;

#define POWER_LIMIT_REG 16

namespace {

struct port_setting {
    const char *name;
    const void *value;
    bool wide;                  /* u64, else s32 */
    u64 def;
};

const struct port_setting port_settings[] = {
    {"sram_per_ch", &sram_per_ch, false, 0},
    {"dp_mask", &dp_mask, true, ~0ull},
    {"sliceid_change_mask", &sliceid_change_mask, true, 0},
    {"dieid_check", &dieid_check, false, 1},
    {"enable_wow", &enable_wow, false, 1},
    {"pcie_pkt_size", &pcie_pkt_size, false, 128},
};

u64 setting_value(const struct port_setting &s)
{
    return s.wide ? *(const u64 *)s.value : (u64)(s64) * (const s32 *)s.value;
}

bool present(const struct nand_st *st, u32 i)
{
    return i < st->num_fc && (st->fc_mask & (1u << i));
}

/* Dual plane by the card's bit of dp_mask (bit 63 for a name without an
 * index). */
bool dual_plane_allowed(const struct nand_st *st)
{
    if (dp_mask == ~0ull)
        return true;
    int idx = card_index_of(st->name);
    u32 bit = idx < 0 || idx > 63 ? 63 : (u32)idx;
    return dp_mask & (1ull << bit);
}

u64 capability_flags(const struct nand_st *st, const struct nand_fc *pfc, u32 *mode)
{
    const struct cardinfo *part = pfc->part_row;
    const u32 dbid = part->dbid;
    u64 f = NEMI3_FLAG_ALWAYS;

    if (dieid_check && part->dieid_len)
        f |= NEMI3_FLAG_DIEID;
    /* Bit 3: delayed writes, as the controller's power-good check found
     * them. */
    if (pfc->dw_supported)
        f |= NEMI3_FLAG_DW;
    if (!st->gen3_flash_config)
        return f;
    if (dual_plane_allowed(st) && !(is_v2web_dbid(dbid) && !is_v2toggle_dbid(dbid)))
        f |= NEMI3_FLAG_DUAL_PLANE;
    /* Bit 6: data-path protection, as complete init turned it on. */
    if (pfc->dpp_enabled)
        f |= NEMI3_FLAG_DPP;
    if (part->cfg_flags & CARDINFO_F_CAP8)
        f |= NEMI3_FLAG_CAP8;
    if (enable_wow && (part->cfg_flags & CARDINFO_F_WOW) && is_v2web_odp(dbid)) {
        f |= NEMI3_FLAG_WOW;
        *mode = 2;
    }
    return f;
}

} // namespace

int card_index_of(const char *name)
{
    auto letter = [](char c) { return c >= 'a' && c <= 'z'; };
    if (!name || !letter(name[0]))
        return -1;
    if (!name[1])
        return name[0] - 'a';
    if (letter(name[1]) && !name[2])
        return (name[0] - 'a' + 1) * 26 + (name[1] - 'a');
    return -1;
}

int nemi_nand_get_params(struct nand_st *st, struct nemi_nand_params *p, u32)
{
    if (!st)
        return -ENODEV;
    if (!p)
        return -EINVAL;
    struct nand_fc *pfc = st->primary_fc;
    if (!st->fc_mask || !pfc || !pfc->part_row) {
        PXM_ERR(st->dbg, "Failed to load SCH because none of the controllers are present\n");
        return -EINVAL;
    }
    const struct cardinfo *part = pfc->part_row;
    const bool gen3 = st->gen3_flash_config;
    memset(p, 0, sizeof(*p));

    u32 first_slice[NAND_MAX_FC] = {}, first_ms[NAND_MAX_FC] = {};
    for (u32 i = 1; i < st->num_fc && i < NAND_MAX_FC; i++) {
        first_slice[i] = first_slice[i - 1] + st->fc[i - 1].slices;
        first_ms[i] = first_ms[i - 1] + st->fc[i - 1].meta_slices;
    }

    p->mode = 1;
    p->flags = capability_flags(st, pfc, &p->mode);
    p->total_bytes = &st->total_bytes;
    for (u32 i = 0; i < st->num_fc && i < NAND_MAX_FC; i++)
        if (present(st, i))
            p->slice_mask |= st->fc[i].working_mask << first_slice[i];
    p->wb_bytes_per_column = pfc->wps;
    p->eb_bytes_per_column = pfc->ebs;
    p->sector_size = 512;
    p->eb_per_subchannel = (u32)get_eraseblocks_per_subchannel(pfc);
    if (!p->eb_per_subchannel) {
        PXM_ERR(st->dbg, "Erase blocks per subchannel reported as %d\n", (int)p->eb_per_subchannel);
        return -EINVAL;
    }
    p->subchannels_per_channel = part->subchannels;
    p->channels_per_slice = pfc->channels;
    p->slices_per_db = part->slices_per_db;
    p->planes = 2;
    p->working_slice_mask = &st->working_slice_mask;

    p->sram_sectors_per_channel = gen3 ? (pfc->channels & 3 ? 186 : 180) : 48;
    if (sram_per_ch)
        p->sram_sectors_per_channel =
            std::min(p->sram_sectors_per_channel, (u32)((u64)(u32)sram_per_ch * 1024 / NEMI3_SRAM_SECTOR));
    p->sram_sectors_reserved = gen3 ? 48 : 16;
    p->sram_sector_size = NEMI3_SRAM_SECTOR;
    p->columns = 8;
    if (st->vformat_buf && st->vformat_len > 53) {
        p->sched_config = st->vformat_buf + 53;
        p->sched_config_len = st->vformat_len - 53;
    }

    /* The card's meta-slices in controller order, the first four. */
    u32 ms_card = 0;
    for (u32 i = 0; i < st->num_fc && i < NAND_MAX_FC; i++) {
        const struct nand_fc *fc = &st->fc[i];
        for (u32 m = 0; m < fc->meta_slices && m < NAND_MAX_META_SLICES; m++, ms_card++) {
            u32 bits = 0;
            for (u32 sl : {fc->ms2sl[m].first, fc->ms2sl[m].second})
                if (sl + first_slice[i] < 32)
                    bits |= 1u << (sl + first_slice[i]);
            if (ms_card < 4)
                for (u32 &w : p->ms_slice_bits[ms_card])
                    w = present(st, i) ? bits : 0;
            if (ms_card < NAND_MAX_META_SLICES) {
                p->meta_slices[ms_card].first = fc->ms2sl[m].first + first_slice[i];
                p->meta_slices[ms_card].second = fc->ms2sl[m].second + first_slice[i];
            }
        }
    }

    p->flash_type = part->flash_type;
    p->working_meta_mask = &st->working_meta_mask;
    p->gateway_index = st->gw_id;
    p->max_pe_count = pfc->ecc_level >= 0 && pfc->ecc_level < CARDINFO_ECC_LEVELS ? part->max_pe[pfc->ecc_level] : 0;
    p->clock_mhz = st->clock_mhz;
    p->dma_rd_align = (u32)pcie_pkt_size;
    p->dma_wr_align = 64;
    p->num_controllers = st->num_fc;
    p->max_meta_slices = NAND_MAX_META_SLICES;
    p->power_read = part->sched_vals[0];
    p->power_write = part->sched_vals[1];
    p->power_erase = part->sched_vals[2];

    p->controller_array = st->fc;
    for (u32 i = 0; i < st->num_fc && i < NAND_MAX_FC; i++) {
        struct nand_fc *fc = &st->fc[i];
        struct nemi3_ctrl_params *c = &p->controllers[i];
        c->ctrl = fc;
        c->slice_mask = fc->working_mask;
        c->abs_slice_mask = fc->working_mask << first_slice[i];
        c->abs_meta_mask = fc->working_meta_mask << first_ms[i];
        c->meta_slices = fc->meta_slices;
        c->working_meta_slices = (u32)std::popcount(fc->working_meta_mask);
        c->block_size = 512;
    }
    p->ecc_rows = pfc->ecc_rows;
    p->dma_addr_bits = st->gw_params.dma_bits;
    return 0;
}

bool nemi_nand_is_v2(const struct nemi_nand_params *p)
{
    return p->flash_type == FLASH_TYPE_SLC_V2 || p->flash_type == FLASH_TYPE_MLC_V2 ||
           p->flash_type == FLASH_TYPE_MLC_V2_WEB;
}

int nemi_nand_set_power_limit(struct nand_st *st, u32 limit)
{
    if (!st->sensors_ok)
        return 0;
    struct nand_fc *fc = &st->fc[0];
    if (st->i2c_version == 2)
        disable_i2c_polling(fc);
    int rc = nemi_i2c_reg_write(fc, POWER_LIMIT_REG, (limit / 768) % 256, (limit / 3) % 256);
    if (st->i2c_version == 2)
        enable_i2c_polling(fc);
    return rc;
}

void nemi_nand_enable_staggering(struct nand_fc *fc, const struct stagger_req *req)
{
    if (fc->stagger)
        corvel_enable_staggering(fc, req);
}

s32 nemi_nand_get_power(struct nand_st *st) { return (s32)gw_read_power_mW(st); }

void nemi_dump_module_params(void)
{
    for (const struct port_setting &s : port_settings)
        if (setting_value(s) != s.def)
            PXM_INFO(nullptr, "Module param %s set to 0x%llx\n", s.name, (unsigned long long)setting_value(s));
}
