/* Indirect module-controller access through the meta slices' direct-access
 * registers, and the routines that program the module controllers. */
#include "port/src/regs/nand_regs.h"

#include "port/src/card/cardinfo.h"
#include "port/src/regs/chipregs.h"
#include "port/src/io/gw_list.h"
#include "port/src/regs/imem.h"
#include "diagnostic/pxmdebug.h"
#include "port/enor/enor.h"

s32 read_retry_level = 0;

static inline u64 slice_bit(u32 s)
{
    return 1ull << s;
}

/* A V1 card names the target slices in the address word; V2 never does. */
static inline u32 v1_addr(struct nand_fc *fc, u32 off, u64 mask)
{
    return fc->card->is_v2 ? off : off | (u32)(mask << MC_SLICEMASK_SHIFT);
}

static inline u32 routine_start(struct nand_fc *fc, u32 routine)
{
    return imem_get_instr_offset(fc, routine);
}

/* ---- Access primitives -------------------------------------------------- */

/* ---- DMA control and descriptors ------------------------------------------ */

void write_dma_control(struct nand_fc *fc, u32 channel, u64 slice_mask, u32 routine, u32 b, u32 c,
                       const u32 *blocks, const u32 *words)
{
    u32 vals[NAND_MAX_SLICES] = {};

    for (u32 s = 0; s < fc->slices && s < NAND_MAX_SLICES; s++) {
        if (!(slice_mask & slice_bit(s)))
            continue;
        if (fc->card->is_v2)
            vals[s] = (words[s] & 0xFF) | ((routine << 16) & 0xFF0000) | b;
        else
            vals[s] = ((blocks[s] * 8) & 0x30000000) | ((routine << 24) & 0x0F000000) | b | (c & 0xFFFFFF);
    }
    direct_write_all(fc, corvel_chan_reg(channel, MC_DMA_CONTROL), slice_mask, vals);
}

void write_dma_descriptor(struct nand_fc *fc, const u32 *words, u32 channel, u64 slice_mask, u32 *blocks)
{
    u32 vals[NAND_MAX_SLICES] = {};

    for (u32 s = 0; s < fc->slices && s < NAND_MAX_SLICES; s++) {
        if (!(slice_mask & slice_bit(s)))
            continue;
        if (fc->card->is_v2) {
            vals[s] = (blocks[s] & 0x3FFFFFFF) | 0x80000000;
        } else {
            blocks[s] &= 0x1FFFFFF;
            vals[s] = ((words[s] << 25) & 0x7E000000) | blocks[s] | 0x80000000;
        }
    }
    direct_write_all(fc, corvel_chan_reg(channel, MC_DMA_DESCRIPTOR), slice_mask, vals);
}

/* ---- Configuration writes -------------------------------------------------- */

void corvel_write_flashconfig(struct nand_fc *fc, void *ignored, const u32 *words)
{
    (void)ignored;
    direct_write_all(fc, MC_FLASHCONFIG, fc->working_mask, words);
}

/* Codeword k of a page starts at k x (512 + parity bytes). */
static constexpr u32 col_parity[5] = {0, 26, 36, 40, 52};
#define COL_OFFSETS 32

struct col_offset_tables {
    u16 off[5][COL_OFFSETS];
};
static constexpr col_offset_tables col_offsets = [] {
    col_offset_tables t{};
    for (int l = 1; l < 5; l++)
        for (int k = 0; k < COL_OFFSETS; k++)
            t.off[l][k] = (u16)(k * (512 + col_parity[l]));
    return t;
}();

int write_flash_column_offset_register(struct nand_fc *fc)
{
    s32 level = fc->ecc_level;

    if (level < 1 || level > 4)
        return -EINVAL;
    u32 writes = fc->part_row->page_size / 1024;
    if (writes > COL_OFFSETS / 2)
        writes = COL_OFFSETS / 2;
    const u16 *off = col_offsets.off[level];
    for (u32 c = 0; c < fc->channels; c++) {
        u32 addr = v1_addr(fc, corvel_chan_reg(c, MC_COLUMN_OFFSET), fc->working_mask);
        for (u32 j = 0; j < writes; j++)
            directwrite_common(fc, nullptr, addr, (u32)off[2 * j] | (u32)off[2 * j + 1] << 16, fc->working_mask);
    }
    return 0;
}

void write_map_address_offset_register(struct nand_fc *fc)
{
    u32 v = (fc->ecc_rows * (fc->ecc_row->col_parity_bytes + 512)) & 0xFFFF;

    for (u32 c = 0; c < fc->channels; c++)
        directwrite_common(fc, nullptr, v1_addr(fc, corvel_chan_reg(c, MC_MAP_ADDR_OFFSET), fc->working_mask), v,
                           fc->working_mask);
}

void corvel_write_chan_misc_setup(struct nand_fc *fc, u32 value)
{
    struct nand_st *st = fc->card;
    u32 dbid = fc->part_row->dbid;
    u32 addr = v1_addr(fc, MC_CHAN_MISC_SETUP, fc->working_mask);

    switch (st->device) {
    case 0x31: {
        u32 v = ((routine_start(fc, 1) & 0xF) << 24) | 0xF0008000 | value;
        for (u32 c = 0; c < fc->channels; c++)
            directwrite_common(fc, nullptr, corvel_chan_reg(c, MC_CHAN_MISC_SETUP_V1), v, 0xFFFF);
        break;
    }
    case 0x41:
    case 0x43: {
        /* The row's first channel-setup byte is the field, the second the
         * default read-retry level. */
        u32 x = 0x8000;
        if (is_v2web_dbid(dbid)) {
            u32 level = read_retry_level ? (u32)read_retry_level : fc->part_row->chan_setup[1];
            x = (level << 16) & 0xF0000;
        }
        u32 v = (value & 0xFF) | (((u32)fc->part_row->chan_setup[0] << 8) & 0x7F00) | x;
        directwrite_common(fc, nullptr, addr, v, fc->working_mask);
        break;
    }
    case 0x40:
    case 0x42:
        if (is_v2web_dbid(dbid)) {
            WRITE_ONCE(fc->freeze, 1u);
            pxmdebug_freeze(fc->dbg, 0, "Not supported. 3.2 RTL and v2-web/2y DBID 0x%08x", dbid);
        }
        directwrite_common(fc, nullptr, addr, value | 0x8000, fc->working_mask);
        break;
    default:
        PXM_ERR(fc->dbg, "Invalid PCI device %d\n", st->device);
        break;
    }
}

void corvel_write_flash_defaults(struct nand_fc *fc, void *ignored)
{
    (void)ignored;
    directwrite_common(fc, nullptr, MC_SETUP, 0xFF000000, 0xFFFF);
    directwrite_common(fc, nullptr, MC_MISC_CFG, corvel_misc_cfg_value(fc), 0xFFFF);
    directwrite_common(fc, nullptr, MC_FLASH_DEFAULT0, fc->part_row->flash_default1, 0xFFFF);
    directwrite_common(fc, nullptr, MC_FLASH_DEFAULT1, fc->part_row->flash_default2, 0xFFFF);
}

void init_global_wow_config(struct nand_fc *fc)
{
    u64 mask = fc->working_mask & 0x9249;   /* slices 0, 3, 6, 9, 12, 15 */
    u32 v = ((routine_start(fc, 18) << 4) & 0xFF) | ((routine_start(fc, 17) & 0xF) << 8) | 1;

    directwrite_common(fc, nullptr, v1_addr(fc, MC_WOW_CFG, fc->working_mask), v, mask);
}

void set_sync_bit(struct nand_fc *fc)
{
    u32 vals[NAND_MAX_SLICES] = {};
    u32 bits = 2;

    if (!fc->card->is_v2)
        return;
    if (is_v2toggle_dbid(fc->part_row->dbid))
        bits |= 4;
    direct_read_all(fc, MC_SYNC_BITS, fc->working_mask, vals);
    for (u32 s = 0; s < fc->slices && s < NAND_MAX_SLICES; s++)
        if (fc->working_mask & slice_bit(s))
            vals[s] |= bits;
    direct_write_all(fc, MC_SYNC_BITS, fc->working_mask, vals);
}

void corvel_enable_staggering(struct nand_fc *fc, const struct stagger_req *req)
{
    static const u32 routines[2] = {1, 11};

    for (u32 i = 0; i < req->n; i++) {
        u32 ms = req->e[i].ms, slot = req->e[i].slot;
        u64 mask = fc->ms_slice_mask[ms];
        for (int k = 0; k < 2; k++) {
            u32 word = (routine_start(fc, routines[k]) & 0xF) * 16 + fc->part_row->imem_base;
            u32 addr = ((word * 64) & 0x3FC0) | ((slot * 16384) & 0xFFFF);
            if (fc->card->is_v2)
                addr += 0x200000;
            else
                addr += 0x800000 | (u32)(mask << MC_SLICEMASK_SHIFT);
            u32 vals[NAND_MAX_SLICES] = {};
            direct_read_all(fc, addr, mask, vals);
            u32 v = corvel_get_stagger_val(fc, i, slot, req->n) + fc->stagger_words[k];
            vals[fc->ms2sl[ms].first] = v;
            vals[fc->ms2sl[ms].second] = v;
            direct_write_all(fc, addr, mask, vals);
        }
    }
}

/* ---- Checks, status and persistence ------------------------------------------ */

static inline u32 subchan_status_reg(u32 subch, u32 channel)
{
    return corvel_chan_reg(channel, MC_SUBCHAN_STATUS + subch * 0x400);
}

void reset_subchan_status(struct nand_fc *fc, u32 subch, u32 channel, u64 slice_mask)
{
    u32 addr = v1_addr(fc, subchan_status_reg(subch, channel), slice_mask);
    u32 vals[NAND_MAX_SLICES] = {};

    directwrite_common(fc, nullptr, addr, 0xF0000000, slice_mask);
    direct_read_all(fc, addr, slice_mask, vals);
}

void check_subchan_status2(struct nand_fc *fc, u32 subch, u32 channel, struct subchan_status *out, u64 slice_mask,
                           u32 max_polls, u32 delay_us)
{
    struct nand_st *st = fc->card;
    u32 addr = subchan_status_reg(subch, channel);
    u64 done = 0, ok = 0, bad = 0;

    memset(out, 0, sizeof(*out));
    for (u32 poll = 0; poll < max_polls; poll++) {
        u32 vals[NAND_MAX_SLICES] = {};
        udelay(delay_us);
        direct_read_all(fc, addr, slice_mask, vals);
        for (u32 s = 0; s < fc->slices && s < NAND_MAX_SLICES; s++) {
            u32 top = vals[s] >> 28;
            if (top == 0)
                continue;
            if (top == 8) {
                ok |= slice_bit(s);
            } else {
                bad |= slice_bit(s);
                PXM_INFO(fc->dbg,
                         "SN %s: INFO. Drive '%s' controller %d RESET Failed slice %d, channel %d, subchannel %d, "
                         "status 0x%x\n",
                         st->serial, st->name, fc->index, s, channel, subch, vals[s]);
            }
        }
        done = ok | bad;
        if (!(slice_mask & ~done))
            break;
    }
    out->succeeded = (u16)ok;
    out->failed = (u16)bad;
    out->pending = (u16)(slice_mask & ~(ok | bad));
}

int write_vformat(struct nand_st *st)
{
    int rc = enor_write(st->nor_vformat, st->vformat_buf, 0, st->vformat_len);

    if (rc)
        PXM_ERR(st->dbg, "Configure: Write failed. rc=%d\n", rc);
    return rc;
}

