/* Module-controller access through the meta slices' direct-access
 * registers, the read-back checks built on it, and the programming steps
 * every generation's port carries unchanged. */
#include "port/src/regs/nand_regs.h"

#include "port/src/regs/chipregs.h"
#include "port/src/card/cardinfo.h"
#include "port/src/io/gw_list.h"
#include "port/src/regs/imem.h"
#include "diagnostic/pxmdebug.h"
#include "ztc_gen2_hw.h"

#define MC_WATERMARK0 0x8280
#define MC_WATERMARK1 0x82C0
#define ALL_SLICES 0xFFFFull

static inline u64 slice_bit(u32 s)
{
    return 1ull << s;
}

static inline bool ms_touches(struct nand_fc *fc, u32 m, u64 mask)
{
    return mask & (slice_bit(fc->ms2sl[m].first) | slice_bit(fc->ms2sl[m].second));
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

u32 corvel_chan_reg(u32 channel, u32 off)
{
    if (channel > 3)
        return 0xFFC0;
    return channel * 0x2000 + off;
}

void physmask_to_metamask(struct nand_fc *fc, u64 slice_mask, u64 *meta_mask)
{
    u64 mm = 0;

    for (u32 m = 0; m < fc->meta_slices; m++)
        if (ms_touches(fc, m, slice_mask))
            mm |= 1ull << m;
    *meta_mask = mm;
}

void direct_read_all(struct nand_fc *fc, u32 addr, u64 slice_mask, u32 *vals)
{
    for (u32 m = 0; m < fc->meta_slices; m++) {
        if (!ms_touches(fc, m, slice_mask))
            continue;
        fc_slicedirectreadaddr(fc, m, addr);
        /* Orders the address write before the data read. */
        (void)fc_reg_read(fc, FCR_gatewayrtlrev);
        u64 v = fc_slicedirectreaddata(fc, m);
        vals[fc->ms2sl[m].first] = (u32)v;
        vals[fc->ms2sl[m].second] = (u32)(v >> 32);
    }
}

void direct_write_all(struct nand_fc *fc, u32 addr, u64 slice_mask, const u32 *vals)
{
    for (u32 m = 0; m < fc->meta_slices; m++) {
        if (!ms_touches(fc, m, slice_mask))
            continue;
        u32 a = fc->ms2sl[m].first, b = fc->ms2sl[m].second;
        u32 data = vals[a];
        if (!(slice_mask & slice_bit(a)) && vals[a] != vals[b])
            data = vals[b];
        fc_slicedirectwrite(fc, m, (u64)data << 32 | addr);
    }
}

void directwrite_common(struct nand_fc *fc, void *ignored, u32 addr, u32 data, u64 slice_mask)
{
    (void)ignored;
    u64 v = (u64)data << 32 | addr;

    for (u32 m = 0; m < fc->meta_slices; m++) {
        if (!ms_touches(fc, m, slice_mask))
            continue;
        /* Through the slot map: a table need not hold every slot. */
        struct vreg *r = fc_reg_entry(fc, fc_reg_idx(FCR_slicedirectwrite, (int)m));
        if (r->flags & VREG_INDIRECT) {
            writeq(v, (void __iomem *)(uintptr_t)r->value);
            PXM_DBG(fc->dbg, "%s[%llx] <- 0x%016llx\n", r->name, (unsigned long long)r->value,
                    (unsigned long long)v);
        } else {
            r->value = v;
        }
    }
}

void directwrite_all_slices(struct nand_fc *fc, void *ignored, u32 regnum, u32 data)
{
    directwrite_common(fc, ignored, (regnum * 64) & 0xFFFF, data, 0xFFFF);
}

u32 corvel_read_reg(struct nand_fc *fc, u32 slice, u32 regnum)
{
    u32 m = fc->sl2ms[slice];
    u32 addr = (regnum * 64) & 0xFFFF;

    if (!fc->card->is_v2)
        addr |= 0xFF000000;
    fc_slicedirectreadaddr(fc, m, addr);
    u64 v = fc_slicedirectreaddata(fc, m);
    if (fc->ms2sl[m].first == slice)
        return (u32)v;
    if (fc->ms2sl[m].second == slice)
        return (u32)(v >> 32);
    PXM_ERR(fc->dbg, "Slice %d, meta-slice %d corvel_get_s2msi() is messed up !!!\n", slice, m);
    return 0xFFFFFFFF;
}

void direct_read_all_nostrict(struct nand_fc *fc, u32 addr, u64 set_mask, u64 *vals)
{
    for (u32 m = 0; m < fc->slices && m < NAND_MAX_SLICES; m++) {
        if (!(set_mask & (1ull << m)))
            continue;
        fc_slicedirectreadaddr(fc, m, addr);
        vals[m] = fc_slicedirectreaddata(fc, m);
    }
}

u32 get_subchan_regval_per_slice(struct nand_fc *fc, u32 ms, u32 regnum)
{
    fc_slicedirectreadaddr(fc, 0, (regnum * 64) & 0xFFFF);
    u64 v = fc_slicedirectreaddata(fc, ms);
    if ((u32)v == (u32)(v >> 32))
        return (u32)v;
    WRITE_ONCE(fc->freeze, 1u);
    pxmdebug_freeze(fc->dbg, 0, "Meta slice reg reads doesnt match for meta slice %d (val = 0x%llx)", ms,
                    (unsigned long long)v);
}

/* ---- Read-back checks ---------------------------------------------------- */

u32 verify_got_val(struct nand_fc *fc, u32 addr, u32 expected, int write_first, int exact, u32 slice_mask,
                   u32 *got)
{
    u32 words[NAND_MAX_SLICES] = {};
    u32 mask = 0;

    if (write_first) {
        u32 vals[NAND_MAX_SLICES];
        for (u32 &v : vals)
            v = expected;
        direct_write_all(fc, addr, slice_mask, vals);
    }
    direct_read_all(fc, addr, slice_mask, words);
    for (int i = 0; i < NAND_MAX_SLICES; i++)
        if (exact ? words[i] == expected : (words[i] & expected) == expected)
            mask |= 1u << i;
    if (got)
        memcpy(got, words, sizeof(words));
    /* These cards answer for a group of three slices on its first one. */
    if (fc->card->cap_mask & 0x2000)
        return mask | mask << 1 | mask << 2;
    return mask;
}

u64 init_check_watermark(struct nand_fc *fc)
{
    u32 a = verify_got_val(fc, v1_addr(fc, MC_WATERMARK0, ALL_SLICES), ZTC_WATERMARK_0, 0, 1, ALL_SLICES, nullptr);
    u32 b = verify_got_val(fc, v1_addr(fc, MC_WATERMARK1, ALL_SLICES), ZTC_WATERMARK_1, 0, 1, ALL_SLICES, nullptr);

    fc->watermark_mask = (u64)(a & b) & ALL_SLICES;
    return fc->watermark_mask;
}

/* ---- Programming ----------------------------------------------------------- */

void write_readretry_value_table_register(struct nand_fc *fc)
{
    const struct cardinfo *row = fc->part_row;

    for (u32 c = 0; c < 4; c++) {
        u32 addr = v1_addr(fc, corvel_chan_reg(c, MC_READRETRY_TABLE_A), fc->working_mask);
        for (int w = 0; w < 16; w++)
            directwrite_common(fc, nullptr, addr, row->readretry_a[w], fc->working_mask);
    }
    for (u32 c = 0; c < 4; c++) {
        u32 addr = v1_addr(fc, corvel_chan_reg(c, MC_READRETRY_TABLE_B), fc->working_mask);
        for (int w = 0; w < 16; w++)
            directwrite_common(fc, nullptr, addr, row->readretry_b[w], fc->working_mask);
    }
}

void corvel_init(struct nand_fc *fc)
{
    memset(fc->op_start_words, 0, sizeof(fc->op_start_words));
    if (fc->card->is_v2) {
        static const u8 map[][2] = {{0, 0}, {2, 2}, {3, 8}, {5, 5}, {6, 17}, {7, 16}};
        for (const auto &e : map)
            fc->op_start_words[e[0]] = ((routine_start(fc, e[1]) << 16) & 0xFF0000) | 0x80000000;
    } else {
        static const u8 map[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 8}, {4, 11}, {5, 5}};
        for (const auto &e : map)
            fc->op_start_words[e[0]] = ((routine_start(fc, e[1]) << 24) & 0x0F000000) | 0x800FFFFF;
    }
}

u32 corvel_get_stagger_val(struct nand_fc *fc, u32 i, u32 slot, u32 n)
{
    u32 v;

    if (n == 1)
        v = slot * 5 + 1;
    else if (i == 0)
        v = 1;
    else
        v = (fc->stagger / (n - 1)) * i;
    return (v * fc->gw_frequency) << 16;
}

u32 corvel_misc_cfg_value(struct nand_fc *fc)
{
    return (routine_start(fc, 5) & 0xF) | 0x100 | ((routine_start(fc, 6) * 16) & 0xFF);
}

void corvel_write_misc_cfg(struct nand_fc *fc)
{
    directwrite_common(fc, nullptr, MC_MISC_CFG, corvel_misc_cfg_value(fc), 0xFFFF);
}

void nand_init_ic(struct nand_fc *fc)
{
    corvel_init(fc);
    fc->rt1_start = routine_start(fc, 1) & 0xF;
    u32 v = ((routine_start(fc, 3) << 4) | (routine_start(fc, 2) & 0xF)) << 24;
    directwrite_common(fc, nullptr, MC_SETUP, v, fc->working_mask);
}

void corvel_write_power_threshold(struct nand_fc *fc, u32 value)
{
    if (fc->card->is_v2) {
        directwrite_common(fc, nullptr, MC_POWER_THRESHOLD, value, fc->working_mask);
        return;
    }
    for (u32 c = 0; c < fc->channels; c++)
        directwrite_all_slices(fc, nullptr, corvel_chan_reg(c, MC_POWER_THRESHOLD_V1) / 64, value);
}

int corvel_check_delayed_write_support(struct nand_fc *fc)
{
    u64 want = fc->working_mask;
    int rc = 0;

    if (fc->card->is_v2) {
        u64 got = verify_got_val(fc, MC_POWER_THRESHOLD, 0x80000000, 0, 0, (u32)want, nullptr);
        if ((got & want) != want) {
            PXM_ERR(fc->dbg,
                    "Power Good Signal not present for channel %d. Expected slicemask 0x%llx, Found slicemask "
                    "0x%llx. Delayed Write Support is disabled in Module Controller\n",
                    -1, (unsigned long long)want, (unsigned long long)got);
            rc = -EINVAL;
        }
        return rc;
    }
    for (u32 c = 0; c < fc->channels; c++) {
        u32 addr = corvel_chan_reg(c, MC_POWER_THRESHOLD_V1) | 0xFF000000;
        u64 got = verify_got_val(fc, addr, 0x80000000, 0, 0, (u32)want, nullptr);
        if ((got & want) != want) {
            PXM_ERR(fc->dbg,
                    "Power Good Signal not present for channel %d. Expected slicemask 0x%llx, Found slicemask "
                    "0x%llx. Delayed Write Support is disabled in Module Controller\n",
                    (int)c, (unsigned long long)want, (unsigned long long)got);
            rc = -EINVAL;
        }
    }
    return rc;
}

void fill_eb_config_in_flash_config(struct nand_fc *fc)
{
    u32 words[NAND_MAX_SLICES] = {};
    u32 pages = fc->wps ? fc->ebs / fc->wps : 0;
    u32 enc;

    switch (pages) {
    case 256: enc = 0; break;
    case 128: enc = 0x80000000u; break;
    case 512: enc = 0x40000000u; break;
    default: enc = 0xC0000000u; break;
    }
    direct_read_all(fc, v1_addr(fc, MC_FLASHCONFIG, fc->working_mask), fc->working_mask, words);
    if (fc->card->cap_mask & 0x2000)
        for (u32 i = 0; i < NAND_MAX_SLICES; i++)
            words[i] |= words[3 * (i / 3)];
    for (u32 &w : words)
        w |= enc;
    corvel_write_flashconfig(fc, nullptr, words);
}

void get_channel_lba_values(struct nand_fc *fc, u32 channel, const u32 *subch, const u32 *blocks, u32 *out)
{
    u32 n = fc->card->slices;

    for (u32 s = 0; s < n && s < NAND_MAX_SLICES; s++) {
        u32 w = nemi_nand_get_lba_bits(fc, s, channel);
        /* A slice without geometry has no width; a shift by w - 2 would be
         * undefined. */
        if (w < 2 || w > 33) {
            out[s] = 0;
            continue;
        }
        u32 low = (u32)((1ull << (w - 2)) - 1);
        out[s] = (u32)((u64)(subch[s] & 3) << (w - 2)) | (blocks[s] & low);
    }
}

int updateBSDma(struct nand_fc *fc, const u32 *words, const u32 *blocks, u64 slice_mask, u32 channel,
                const u32 *subch, int kind, u32 b)
{
    u32 lba[NAND_MAX_SLICES] = {};
    int routine = -1;

    get_channel_lba_values(fc, channel, subch, blocks, lba);
    switch (kind) {
    case 0: routine = 0; break;
    case 2: routine = 2; break;
    case 3: routine = 8; break;
    case 1:
        WRITE_ONCE(fc->freeze, 1u);
        pxmdebug_freeze(fc->dbg, 0, "Received VK_OT_WRITE_SINGLE");
    default: break;
    }
    if (routine >= 0)
        write_dma_control(fc, channel, slice_mask, routine_start(fc, routine), b, 0xFFFFF, lba, words);
    write_dma_descriptor(fc, words, channel, slice_mask, lba);
    return 0;
}

int do_corvel_op(struct nand_fc *fc, const u32 *words, const u32 *blocks, u64 slice_mask, u32 channel, u32 subch,
                 u32 c, u32 routine)
{
    u32 sub[NAND_MAX_SLICES] = {}, lba[NAND_MAX_SLICES] = {};

    for (u32 s = 0; s < fc->slices && s < NAND_MAX_SLICES; s++)
        sub[s] = (slice_mask & slice_bit(s)) ? subch : 0;
    get_channel_lba_values(fc, channel, sub, blocks, lba);
    write_dma_control(fc, channel, slice_mask, routine, 0x80000000, c, lba, words);
    write_dma_descriptor(fc, words, channel, slice_mask, lba);
    return 0;
}

int nand_reset(struct nand_fc *fc, u64 slice_mask, u32 channel, const u32 *subch)
{
    u32 words[NAND_MAX_SLICES] = {}, blocks[NAND_MAX_SLICES] = {};

    return updateBSDma(fc, words, blocks, slice_mask, channel, subch, 3, 0);
}

void store_miscintr_state(struct nand_fc *fc, u64 status)
{
    u32 data = 0xBEEF0000u | (u32)(status & 0xFFFF);

    /* Set 0 is the one retrieve_misc_intr_state reads back. */
    fc_slicedirectwrite(fc, 0, (u64)data << 32 | MC_MISC_INTR_STATE);
}

u64 retrieve_misc_intr_state(struct nand_fc *fc)
{
    return fc_reg_read(fc, fc_reg_idx(FCR_slicedirectwrite, 0));
}
