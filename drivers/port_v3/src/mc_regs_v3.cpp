/* Module-controller programming of a third-generation card. */
#include "mc_regs_v3.h"

#include "cardinfo_v3.h"
#include "port/src/card/cardinfo.h"
#include "port/src/regs/imem.h"

// Builds the command and setup words of the module controllers and sends them through the
// direct-access window. Words that differ between controllers travel in an array with one entry
// per slice, and a shared word goes out in a single call with a slice mask. The card-type byte
// selects between two register layouts in many of the routines. The subchannel status routines
// work as a pair: one resets the status, the other polls it until the controllers have succeeded,
// failed or run out of tries.
s32 enable_wow = 1;
// 0 means the level from the part's row. Another value overrides it and is cut to 4 bits, so 17
// acts as 1.
s32 read_retry_level = 0;

#define MC_SINK 0xFFC0
#define MC_FLASH_ERASE_CFG 0x8000
#define MC_V1_CHAN_MISC 0x700
#define COL_ENTRIES 32
#define CAP_DYN_DECC (1u << 2)
#define WOW_SLICES 0x9249ull        /* 0, 3, 6, 9, 12, 15 */
#define WOW_RTL_OLD 62900

static inline bool v3_board(struct nand_fc *fc)
{
    return fc->card->card_type != 0;
}

static inline u64 bit(u32 s)
{
    return 1ull << s;
}

/* Boards without module-controller sensors take the target controllers in
 * the address word of a table register. */
static inline u32 bcast(struct nand_fc *fc, u32 addr, u64 mask)
{
    return v3_board(fc) ? addr : addr | (u32)(mask << MC_SLICEMASK_SHIFT);
}

static inline u32 code_off(struct nand_fc *fc, u32 n)
{
    return imem_get_instr_offset(fc, n);
}

// Bounds the loops over the per-slice arrays, which hold NAND_MAX_SLICES entries.
static inline u32 controllers(struct nand_fc *fc)
{
    return fc->slices < NAND_MAX_SLICES ? fc->slices : NAND_MAX_SLICES;
}

// Off a V3 board the word carries bits 25 and 26 of the block address in bits 28 and 29.
// write_dma_descriptor clears those bits in its array, so a caller that passes the same array to
// both must call this one first.
void write_dma_control(struct nand_fc *fc, u32 unit, u64 mask, u32 opcode, u32 flags, u32 count,
                       const u32 *lba, const u32 *bytes)
{
    u32 vals[NAND_MAX_SLICES] = {};

    for (u32 s = 0; s < controllers(fc); s++) {
        if (!(mask & bit(s)))
            continue;
        if (v3_board(fc))
            vals[s] = (bytes[s] & 0xFF) | ((opcode << 16) & 0xFF0000) | flags;
        else
            vals[s] = ((lba[s] << 3) & 0x30000000) | ((opcode << 24) & 0xF000000) | flags | (count & 0xFFFFFF);
    }
    direct_write_all(fc, corvel_chan_reg(unit, MC_DMA_CONTROL), mask, vals);
}

// The V3 word holds 30 address bits. The other form holds 25, with the low 6 bits of words above
// them, and bit 31 is set in both.
void write_dma_descriptor(struct nand_fc *fc, const u32 *words, u32 unit, u64 mask, u32 *lba)
{
    u32 vals[NAND_MAX_SLICES] = {};

    for (u32 s = 0; s < controllers(fc); s++) {
        if (!(mask & bit(s)))
            continue;
        if (v3_board(fc)) {
            vals[s] = (lba[s] & 0x3FFFFFFF) | 0x80000000;
        } else {
            // Changes the caller's array: 0x6000010 comes back as 0x10.
            lba[s] &= 0x1FFFFFF;
            vals[s] = ((words[s] << 25) & 0x7E000000) | lba[s] | 0x80000000;
        }
    }
    direct_write_all(fc, corvel_chan_reg(unit, MC_DMA_DESCRIPTOR), mask, vals);
}

void corvel_write_flashconfig(struct nand_fc *fc, void *ignored, const u32 *words)
{
    (void)ignored;
    direct_write_all(fc, MC_FLASHCONFIG, fc->working_mask, words);
}

// Reads the register first and only adds bits, so the other settings in it survive. The value
// added is 2, or 6 for a v2 toggle part.
void set_sync_bit(struct nand_fc *fc)
{
    u32 vals[NAND_MAX_SLICES] = {};
    u32 bits = 2;

    if (!v3_board(fc))
        return;
    if (is_v2toggle_dbid(fc->part_row->dbid))
        bits |= 4;
    direct_read_all(fc, MC_SYNC_BITS, fc->working_mask, vals);
    for (u32 s = 0; s < controllers(fc); s++)
        if (fc->working_mask & bit(s))
            vals[s] |= bits;
    direct_write_all(fc, MC_SYNC_BITS, fc->working_mask, vals);
}

void init_global_wow_config(struct nand_fc *fc)
{
    u64 mask = fc->working_mask & WOW_SLICES;
    u32 v;

    // The old revision is tested first, so enable_wow has no effect there.
    if (fc->rtl_rev == WOW_RTL_OLD)
        v = ((code_off(fc, 18) * 16) & 0xFE) | 0x501;
    else if (!enable_wow)
        v = ((code_off(fc, 18) * 16) & 0xFF) | ((code_off(fc, 16) & 15) << 8);
    else
        v = 0x21D1;
    directwrite_common(fc, nullptr, bcast(fc, MC_WOW_CFG, mask), v, mask);
}

void corvel_enable_xor(struct nand_fc *fc)
{
    if (v3_board(fc))
        directwrite_common(fc, nullptr, MC_V3_XOR, 1, fc->working_mask);
}

void write_map_address_offset_register(struct nand_fc *fc)
{
    u64 wm = fc->working_mask;

    for (u32 u = 0; u < fc->channels; u++)
        directwrite_common(fc, nullptr, bcast(fc, corvel_chan_reg(u, MC_MAP_ADDR_OFFSET), wm),
                           MC_V3_MAP_ADDR_OFFSET_VAL, wm);
}

/* Codeword k of a page starts at k x (512 + parity bytes). */
struct col_tables {
    u32 step580[COL_ENTRIES], step552[COL_ENTRIES];
};
static constexpr col_tables col_offsets = [] {
    col_tables t{};
    for (u32 k = 0; k < COL_ENTRIES; k++) {
        t.step580[k] = k * 580;
        t.step552[k] = k * 552;
    }
    return t;
}();

// Fills each channel's table with one entry per 1024 bytes of page: a 16384-byte page gets 16
// entries, the last being 15 x 580 = 8700 or 15 x 552 = 8280.
int write_flash_column_offset_register(struct nand_fc *fc)
{
    const u32 *table = (fc->card->cap_mask & CAP_DYN_DECC) ? col_offsets.step580 : col_offsets.step552;
    u32 entries = fc->part_row->page_size / 1024;
    u64 wm = fc->working_mask;

    if (entries > COL_ENTRIES)
        entries = COL_ENTRIES;
    for (u32 u = 0; u < fc->channels; u++) {
        u32 addr = bcast(fc, corvel_chan_reg(u, MC_COLUMN_OFFSET), wm);
        // The entries all go to the same address, so their order is what tells one codeword from
        // the next.
        for (u32 k = 0; k < entries; k++)
            directwrite_common(fc, nullptr, addr, table[k], wm);
    }
    return 0;
}

/* Channel ch's status register in a unit's block; 0xFFC0 outside 0-3. */
static u32 status_reg(u32 ch, u32 unit)
{
    return ch > 3 ? MC_SINK : corvel_chan_reg(unit, MC_SUBCHAN_STATUS + ch * 0x400);
}

void reset_subchan_status(struct nand_fc *fc, u32 ch, u32 unit, u64 mask)
{
    u32 addr = status_reg(ch, unit);
    u32 vals[NAND_MAX_SLICES] = {};

    directwrite_common(fc, nullptr, addr, 0xF0000000, mask);
    direct_read_all(fc, addr, mask, vals);
}

// Waits before each read and stops early once no controller is pending. Top nibbles 8, 0 and 4
// from slices 0 to 2 give succeeded 1, pending 2 and failed 4; with tries at 0 the whole mask is
// pending.
void check_subchan_status2(struct nand_fc *fc, u32 ch, u32 unit, struct subchan_status *out, u64 mask, u32 tries,
                           u32 delay_us)
{
    u32 addr = status_reg(ch, unit);
    u64 done = 0, failed = 0;

    memset(out, 0, sizeof(*out));
    for (u32 t = 0; t < tries && (mask & ~(done | failed)); t++) {
        u32 vals[NAND_MAX_SLICES] = {};
        udelay(delay_us);
        // Reads the full mask in each round, including controllers already settled; bits are added
        // to done and failed but not taken back.
        direct_read_all(fc, addr, mask, vals);
        for (u32 s = 0; s < controllers(fc); s++) {
            if (!(mask & bit(s)))
                continue;
            u32 top = vals[s] >> 28;
            if (top == 8)
                done |= bit(s);
            else if (top)
                failed |= bit(s);
        }
    }
    out->succeeded = (u16)done;
    out->failed = (u16)failed;
    out->pending = (u16)(mask & ~(done | failed));
}

void corvel_write_flash_defaults(struct nand_fc *fc, void *ignored)
{
    (void)ignored;
    const struct cardinfo *part = fc->part_row;

    // These defaults go to all 16 slice positions, not just to the working mask.
    directwrite_common(fc, nullptr, MC_FLASH_ERASE_CFG, is_v2web_dbid(part->dbid) ? 0x87000000 : 0xBA01FFFF, 0xFFFF);
    corvel_write_misc_cfg(fc);
    directwrite_common(fc, nullptr, MC_FLASH_DEFAULT0, part->flash_default1, 0xFFFF);
    directwrite_common(fc, nullptr, MC_FLASH_DEFAULT1, part->flash_default2, 0xFFFF);
}

void corvel_write_chan_misc_setup(struct nand_fc *fc, u32 value)
{
    const struct cardinfo *part = fc->part_row;
    u64 wm = fc->working_mask;

    if (!v3_board(fc)) {
        // The value is merged without a mask, so its bits add to the fixed ones and to the routine
        // offset in bits 24 to 27.
        u32 v = ((code_off(fc, 1) & 15) << 24) | 0xF0008000 | value;
        for (u32 u = 0; u < 4; u++)
            directwrite_common(fc, nullptr, corvel_chan_reg(u, MC_V1_CHAN_MISC), v, wm);
        return;
    }
    u32 v;
    if (is_v2web_dbid(part->dbid)) {
        /* The row's first channel-setup byte is the read-retry field, the
         * second the default read-retry level. */
        u32 level = read_retry_level ? (u32)read_retry_level : part->chan_setup[1];
        // With value 0x1234, row bytes 5 and 3 and no override this gives 0x34 | 0x500 | 0x30000 =
        // 0x30534.
        v = (value & 0xFF) | (((u32)part->chan_setup[0] << 8) & 0x7F00) | ((level << 16) & 0xF0000);
    } else {
        // Amounts to setting bit 15 and keeping the rest: 0x1234 becomes 0x9234.
        v = (value & ~0xFF00u) | ((((value >> 8) | 0x80) & 0xFF) << 8);
    }
    directwrite_common(fc, nullptr, MC_CHAN_MISC_SETUP, v, wm);
}

// Patches two microcode words, in routines 1 and 11, for each request entry. The entry's position
// and the request's length go into the stagger value, so reordering the entries can change what is
// written.
void corvel_enable_staggering(struct nand_fc *fc, const struct stagger_req *req)
{
    static const u32 routines[2] = {1, 11};

    for (u32 i = 0; i < req->n; i++) {
        u32 ms = req->e[i].ms, bank = req->e[i].slot;
        u64 mask = fc->ms_slice_mask[ms];
        for (int k = 0; k < 2; k++) {
            u32 word = (code_off(fc, routines[k]) & 15) * 16 + fc->part_row->imem_base;
            // The bank lands in bits 14 and 15 and the low 8 bits of the word number in bits 6 to
            // 13: bank 1 and word 48 give 0x4000 | 0xC00 = 0x4C00.
            u32 addr = ((bank << 14) & 0xFFFF) | ((word << 6) & 0x3FC0);
            addr |= v3_board(fc) ? 0x200000 : (u32)(mask << MC_SLICEMASK_SHIFT) | 0x800000;
            u32 vals[NAND_MAX_SLICES] = {};
            // The two slices of the pair are overwritten below; another slice in the mask would
            // get back the value read here.
            direct_read_all(fc, addr, mask, vals);
            u32 v = corvel_get_stagger_val(fc, i, ms, req->n) + fc->stagger_words[k];
            vals[fc->ms2sl[ms].first] = v;
            vals[fc->ms2sl[ms].second] = v;
            direct_write_all(fc, addr, mask, vals);
        }
    }
}
