/* The port's API for the scheduler. */
#include "port/src/module/port_api.h"

#include <algorithm>
#include <bit>

#include "kplat/atomic.h"
#include "kplat/time.h"

#include "diagnostic/pxmdebug.h"
#include "port/enor/enor.h"
#include "port/src/card/card_types.h"
#include "port/src/card/cardinfo.h"
#include "port/src/regs/chipregs.h"
#include "port/src/bringup/complete_init.h"
#include "port/src/card/flashcfg.h"
#include "port/src/card/geometry.h"
#include "port/src/io/gw_list.h"
#include "port/src/board/i2c.h"
#include "port/src/regs/imem.h"
#include "port/src/regs/nand_regs.h"
#include "port/src/io/queues.h"
#include "port/src/card/vformat.h"

u32 sram_per_ch;
u64 sliceid_change_mask;
s32 port_enable_wow;

static bool fc_present(const struct nand_st *st, u32 i) { return st->fc_mask & (1u << i); }

static u32 popcount64(u64 v) { return (u32)std::popcount(v); }

static_assert(NEMI_CMD_WORDS == IMEM_MAX_INSTRUCTIONS);

/* Controller form, row widths and the microcode entry words the scheduler
 * puts into its operations; every controller runs the same images, so the
 * primary one's offsets stand for all. */
static void fill_issue_params(struct nand_st *st, struct nemi_nand_params *p, const u32 *first_ms)
{
    static const u32 instr_4x[] = {0, 0x11, 2, 8, 5, 0x10};
    static const u32 instr_31[] = {0, 1, 0xB, 2, 8, 5};
    struct nand_fc *pfc = st->primary_fc;

    p->ctrl_4x = (st->device >= 0x40 && st->device <= 0x43) || st->device == 0x50;
    for (u32 i = 0; i < st->num_fc && i < NAND_MAX_FC; i++) {
        if (!fc_present(st, i))
            continue;
        for (u32 m = 0; m < st->fc[i].meta_slices && m < NAND_MAX_META_SLICES; m++) {
            u32 abs = first_ms[i] + m;
            if (abs < NAND_MAX_FC * NAND_MAX_META_SLICES)
                p->ms_row_bits[abs] = st->fc[i].ms_lba_bits[m];
        }
    }
    const u32 *instr = p->ctrl_4x ? instr_4x : instr_31;
    for (u32 k = 0; k < 6; k++) {
        u32 off = imem_get_instr_offset(pfc, instr[k]);
        if (off == 0xFFFFFFFF)
            continue;
        p->cmd_words[instr[k]] = p->ctrl_4x ? 0x80000000u | ((off & 0xFF) << 16)
                                            : 0x80000000u | 0xFFFFFu | ((off & 0xF) << 24);
    }
}

int nemi_nand_get_params(struct nand_st *st, struct nemi_nand_params *p)
{
    if (!st)
        return -ENODEV;
    if (!p)
        return -EINVAL;
    struct nand_fc *pfc = st->primary_fc;
    if (!st->fc_mask || !pfc) {
        PXM_ERR(st->dbg, "Failed to load SCH because none of the controllers are present\n");
        return -EINVAL;
    }
    const struct cardinfo *part = pfc->part_row;
    const u32 dbid = part->dbid;
    const bool v2 = st->is_v2;
    memset(p, 0, sizeof(*p));

    u32 first_slice[NAND_MAX_FC] = {}, first_ms[NAND_MAX_FC] = {};
    for (u32 i = 1; i < st->num_fc && i < NAND_MAX_FC; i++) {
        first_slice[i] = first_slice[i - 1] + st->fc[i - 1].slices;
        first_ms[i] = first_ms[i - 1] + st->fc[i - 1].meta_slices;
    }

    p->total_bytes = st->total_bytes;
    for (u32 i = 0; i < st->num_fc; i++)
        if (fc_present(st, i))
            p->watermark_slice_mask |= st->fc[i].watermark_mask << first_slice[i];
    p->write_page_size = pfc->wps;
    p->erase_block_size = pfc->ebs;
    p->sector_size = 512;
    p->eb_per_subchannel = (u32)get_eraseblocks_per_subchannel(pfc);
    if (!p->eb_per_subchannel) {
        PXM_ERR(st->dbg, "Erase blocks per subchannel reported as %d\n", (int)p->eb_per_subchannel);
        return -EINVAL;
    }
    p->subchannels_per_channel = part->subchannels;
    p->channels_per_slice = pfc->channels;
    if (sim_3ch_per_slice && st->num_fc == 2) {
        p->channels_per_slice = 3;
        PXM_INFO(st->dbg, "Simulating 3 channels per slice\n");
    }
    p->channels_per_slice_hw = pfc->channels;
    p->slices_per_db = part->slices_per_db;
    p->slices_per_meta_slice = 2;
    p->working_slice_mask = st->working_slice_mask;
    p->sram_blocks_per_channel = v2 ? 80 : 48;
    if (sram_per_ch)
        p->sram_blocks_per_channel = std::min(p->sram_blocks_per_channel, sram_per_ch * 1024 / 512);
    p->sram_blocks_second = v2 ? 48 : 16;
    p->sram_block_size = 512;
    p->pow2_count_8 = 8;
    if (st->vformat_buf && st->vformat_len > VFORMAT_REC_LEN) {
        p->sched_config = st->vformat_buf + VFORMAT_REC_LEN;
        p->sched_config_len = st->vformat_len - VFORMAT_REC_LEN;
    }
    for (u32 i = 0; i < st->num_fc; i++) {
        if (!fc_present(st, i))
            continue;
        const struct nand_fc *fc = &st->fc[i];
        for (u32 ch = 0; ch < fc->channels && ch < NAND_MAX_CHANNELS; ch++)
            for (u32 sc = 0; sc < part->subchannels && sc < NAND_MAX_SUBCHANNELS; sc++)
                p->die_slice_masks[ch][sc] |=
                    (u32)((u64)fc->sch_slice_masks[ch * part->subchannels + sc] << first_slice[i]);
    }
    p->gateway_index = st->gw_id;
    p->flash_type = part->flash_type;
    p->max_pe_count = pfc->ecc_level >= 0 && pfc->ecc_level < CARDINFO_ECC_LEVELS ? part->max_pe[pfc->ecc_level] : 0;
    p->working_meta_mask = st->working_meta_mask;
    p->clock_mhz = pfc->clock_mhz;
    p->dma_rd_align = (u32)pcie_pkt_size;
    p->dma_wr_align = 64;
    p->num_controllers = st->num_fc;
    p->max_meta_slices = v2 ? 6 : 8;
    p->power_read = part->sched_vals[0];
    p->power_write = part->sched_vals[1];
    p->power_erase = part->sched_vals[2];
    for (u32 m = 0; m < NAND_MAX_META_SLICES; m++) {
        p->meta_slices[m].first = st->ms_map[m].first;
        p->meta_slices[m].second = st->ms_map[m].second;
    }
    snprintf(st->ident.serial, sizeof(st->ident.serial), "%s", st->serial);
    snprintf(st->ident.vendor, sizeof(st->ident.vendor), "%.8s", st->oem.t10_vendor_iden);
    snprintf(st->ident.product, sizeof(st->ident.product), "%.16s", st->oem.product_iden);
    snprintf(st->ident.revision, sizeof(st->ident.revision), "%.8s", st->oem.product_rev);
    snprintf(st->ident.marketing_name, sizeof(st->ident.marketing_name), "%.32s", st->oem.marketing_name);
    p->serial_number = st->ident.serial;
    for (u32 i = 0; i < st->num_fc && i < NAND_MAX_FC; i++) {
        struct nand_fc *fc = &st->fc[i];
        struct nemi_nand_ctrl_params *c = &p->controllers[i];
        c->ctrl = fc;
        c->slice_mask = fc->working_mask;
        c->abs_slice_mask = fc->working_mask << first_slice[i];
        c->abs_meta_mask = fc->working_meta_mask << first_ms[i];
        c->num_meta_slices = fc->meta_slices;
        c->working_meta_slices = popcount64(fc->working_meta_mask);
        c->block_size = 512;
    }
    p->ecc_rows = pfc->ecc_rows;
    p->dma_addr_bits = st->gw_params.dma_bits;
    p->mode = 1;
    p->gw_params_set = v2 && (st->device == 0x41 || st->device == 0x43) ? 1 : 0;

    fill_issue_params(st, p, first_ms);

    u64 f = NEMI_FLAG_ALWAYS4 | NEMI_FLAG_ALWAYS800;
    if (dieid_check && part->dieid_len)
        f |= NEMI_FLAG_DIEID | NEMI_FLAG_DIEID2;
    if (pfc->dw_supported)
        f |= NEMI_FLAG_FC8;
    if (v2) {
        f |= NEMI_FLAG_V2;
        if (!(is_v2web_dbid(dbid) && !is_v2toggle_dbid(dbid) && st->num_fc != 2))
            f |= NEMI_FLAG_V2X;
        if (pfc->dpp_enabled)
            f |= NEMI_FLAG_DPP;
        if (st->cap_mask & 0x100)
            f |= NEMI_FLAG_CAP8;
        if ((st->cap_mask & 0x200) && port_enable_wow && is_v2web_odp(dbid) && st->num_fc == 1) {
            f |= NEMI_FLAG_WOW;
            p->mode = 2;
        }
        if (!((is_v2web_dbid(dbid) && pfc->fpga_version > 59192) || (is_v2_dbid(dbid) && pfc->fpga_version > 60173)))
            f |= NEMI_FLAG_1000;
    } else {
        f |= NEMI_FLAG_1000;
    }
    p->flags = f;
    return 0;
}

int nemi_nand_abs_slice_to_controller(const struct nemi_nand_params *p, u32 abs_slice)
{
    if (abs_slice >= 64)
        return -ENOENT;
    for (u32 i = 0; i < p->num_controllers && i < NAND_MAX_FC; i++)
        if (p->controllers[i].abs_slice_mask & (1ull << abs_slice))
            return (int)i;
    return -ENOENT;
}

bool nemi_nand_is_v2(const struct nemi_nand_params *p)
{
    return p->flash_type == FLASH_TYPE_SLC_V2 || p->flash_type == FLASH_TYPE_MLC_V2 ||
           p->flash_type == FLASH_TYPE_MLC_V2_WEB;
}


static u32 card_dieid_len(const struct nand_st *st)
{
    return st->primary_fc && st->primary_fc->part_row ? st->primary_fc->part_row->dieid_len : 0;
}

int nemi_nand_get_id_for_slice(struct nand_st *st, u32 slice, u8 *buf)
{
    if (!card_dieid_len(st) || slice >= NAND_MAX_SLICES)
        return -EINVAL;
    if (slice < 64 && (sliceid_change_mask & (1ull << slice))) {
        memset(buf, 0, NAND_DIEID_BYTES);
        snprintf((char *)buf, NAND_DIEID_BYTES, "%llx", (unsigned long long)(st->complete_init_time + slice));
        PXM_ERR(st->dbg, "Simulating slice ID change on slice %d\n", (int)slice);
        return 0;
    }
    memcpy(buf, &st->dieid_current[dieid_offset(slice, 0, 0)], NAND_DIEID_BYTES);
    return 0;
}

int nemi_nand_cmp_id_for_schan(struct nand_st *st, u32 slice, u32 channel, u32 subchannel, u32 *equal)
{
    u32 len = card_dieid_len(st);
    if (!len || slice >= NAND_MAX_SLICES || channel >= NAND_MAX_CHANNELS || subchannel >= NAND_MAX_SUBCHANNELS)
        return -EINVAL;
    u32 off = dieid_offset(slice, channel, subchannel);
    *equal = memcmp(&st->dieid_persist[off], &st->dieid_current[off], std::min(len, (u32)NAND_DIEID_BYTES)) == 0;
    return 0;
}

/* ---- Controller features ------------------------------------------------- */

void nemi_nand_enable_staggering(struct nand_fc *fc, const struct stagger_req *req)
{
    if (fc->stagger)
        corvel_enable_staggering(fc, req);
}

int nemi_nand_config_rps(struct nand_fc *fc, const u32 *rps, u32 meta_mask)
{
    const bool v2 = fc->card->is_v2;
    u32 nms = std::min(fc->meta_slices, (u32)NAND_MAX_META_SLICES);
    for (u32 m = 0; m < NAND_MAX_META_SLICES; m++) {
        if (!(meta_mask & (1u << m)))
            continue;
        if (v2 && rps[m] != 512 && rps[m] != 1024) {
            PXM_ERR(fc->dbg, "Invalid read page size: %u\n", rps[m]);
            return -EINVAL;
        }
    }
    const struct cardinfo *part = fc->part_row;
    u64 chan_gbits = ((u64)part->subchannels * part->sc_capacity * 8) >> 30;
    u32 parity = init_compute_ecc_bits(fc);
    u64 slices = 0;
    for (u32 m = 0; m < nms; m++) {
        if (!(meta_mask & (1u << m)))
            continue;
        for (u32 sl : {fc->ms2sl[m].first, fc->ms2sl[m].second}) {
            if (sl >= NAND_MAX_SLICES)
                continue;
            fc->rps[sl] = (u16)rps[m];
            slices |= 1ull << sl;
        }
    }
    u32 words[NAND_MAX_SLICES] = {};
    for (u32 s = 0; s < NAND_MAX_SLICES; s++)
        if (slices & (1ull << s))
            words[s] = init_compute_flash_config(fc, part->page_size, chan_gbits, part->config_count, parity,
                                                 fc->rps[s]);
    direct_write_all(fc, MC_FLASHCONFIG, slices, words);
    fill_eb_config_in_flash_config(fc);
    for (u32 s = 0; s < NAND_MAX_SLICES; s++) {
        if (!(slices & (1ull << s)))
            continue;
        u8 w = (u8)compute_lba_bits(fc->rps[s], fc->scsz);
        for (u32 c = 0; c < fc->channels && c < NAND_MAX_CHANNELS; c++)
            fc->slice_info[s].lba_bits[c] = w;
        fc->ms_lba_bits[fc->sl2ms[s]] = w;
    }
    return 0;
}

u64 nemi_nand_conv_corvel_cycles_to_ns(struct nand_fc *fc, u64 cycles)
{
    if (!fc->clock_mhz)
        return 0;
    return cycles * 1000 / fc->clock_mhz;
}

/* ---- Sensors and thresholds ---------------------------------------------- */

s32 nemi_nand_get_power(struct nand_st *st) { return gw_read_power_mW(st); }

s32 nemi_nand_get_bus_voltage(struct nand_st *st) { return gw_read_voltage_mV(st); }

int nemi_nand_get_alerts(struct nand_st *st, u16 *status) { return gw_read_tmp51x_status_reg(st, status); }

bool nemi_nand_is_bus_voltage_alert(u16 status) { return status & 0x2000; }

bool nemi_nand_is_bus_under_voltage_alert(void) { return false; }

u32 nemi_nand_get_low_temperature_threshold(void) { return 223; }

u32 nemi_nand_get_bus_voltage_threshold(void) { return 13500; }

u32 nemi_nand_get_bus_under_voltage_threshold(void) { return 10500; }

int nemi_nand_get_temperature_thresholds(struct nand_st *st, u32 *high, u32 *higher, u32 *low, u32 *lower,
                                         u32 *t60, u32 *t10, u32 *t1800)
{
    *high = st->is_v2 ? 356 : 358;
    *higher = st->is_v2 ? 358 : 363;
    *low = 223;
    *lower = 213;
    *t60 = 60;
    *t10 = 10;
    *t1800 = 1800;
    return 0;
}

int nemi_nand_set_power_limit(struct nand_st *st, u32 limit)
{
    if (!st->sensors_ok)
        return 0;
    u16 v = (u16)(st->rev_e ? limit * 10 / 26 : limit / 2);
    return nemi_i2c_reg_write(&st->fc[0], 0x10, v);
}

void nemi_dump_module_params(void)
{
    if (sram_per_ch)
        PXM_IMP(nullptr, "Module param %s set to 0x%llx\n", "sram_per_ch",
                (unsigned long long)sram_per_ch);
    if (sliceid_change_mask)
        PXM_IMP(nullptr, "Module param %s set to 0x%llx\n", "sliceid_change_mask",
                (unsigned long long)sliceid_change_mask);
}
