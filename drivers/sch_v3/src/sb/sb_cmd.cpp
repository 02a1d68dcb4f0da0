/*
 * Packs scheduler commands into two 64-bit words, q1 and q2, and decodes them again into flash
 * offsets and readable text. The sbe_ builders share q1_of for the first word and put a row, a
 * host address, an immediate value or a second SRAM location in the other. The decoding half
 * relies on the same bit positions, so a layout change must be made on both sides. The dump
 * functions append at a caller-supplied position and return the characters stored, which lets
 * calls be chained over one buffer.
 */
#include "sb/sb_cmd.h"

#include <cstdarg>
#include <cstdio>

#include "kplat/printk.h"
#include "ndm/ndm_api3.h"
#include "sch3_assert.h"

// From the top, q1 holds the op byte (56-63), flag byte (48-55), SRAM address (24-47), subchannel
// number (16-23) and a 16-bit count. Op 0x84, flags 0, SRAM 0x1234, abs_sch 5 and count 8 give
// 0x8400001234050008. Masking keeps an oversized field from spilling into its neighbour.
static inline u64 q1_of(u32 op_byte, u32 flag_byte, u32 sram, u32 abs_sch, u32 low16)
{
    return (u64)op_byte << 56 | (u64)(flag_byte & 0xFF) << 48 | (u64)(sram & 0xFFFFFF) << 24 |
           (u64)(abs_sch & 0xFF) << 16 | (low16 & 0xFFFF);
}

// The credit shares the 16-bit count field, in its upper byte: count 8 with credit 2 gives 0x0208.
static inline u32 credit_count(u32 count, u32 credit)
{
    return (count & 0xFF) | (credit & 0xFF) << 8;
}

struct superbuf_cmd sbe_flash_read(u32 abs_sch, u32 channel, u32 credit, u32 row_word, u32 lo, int bit7)
{
    // bit7 turns the count byte from 0x08 into 0x88. Bit 63 of q2, set for each read, lies above
    // the row bits that get_flash_block_from_pelorn_cmd keeps, so it does not disturb decoding.
    u32 count = 8 | (bit7 ? 0x80 : 0);
    return {q1_of(0x84, 0, sb_sram_chan_reg(channel, 0, 0), abs_sch, credit_count(count, credit)),
            (u64)row_word << 32 | lo | 1ull << 63};
}

struct superbuf_cmd sbe_flash_erase(u32 abs_sch, u32 channel, u32 credit, u32 row_word, u32 code)
{
    return {q1_of(0x84, 0, sb_sram_chan_reg(channel, 0, 0), abs_sch, credit_count(8, credit)),
            (u64)row_word << 32 | code};
}

struct superbuf_cmd sbe_flash_scan(u32 abs_sch, u32 channel, u32 credit, u32 row_word, u32 lo)
{
    return {q1_of(0x84, 0, sb_sram_chan_reg(channel, 0, 0), abs_sch, credit_count(8, credit)),
            (u64)row_word << 32 | lo};
}

struct superbuf_cmd sbe_prog_commit(u32 abs_sch, u32 channel, u32 subchannel, u32 credit, u32 row_word, u32 lo)
{
    return {q1_of(0x84, 0, sb_sram_chan_reg(channel, 1, subchannel), abs_sch, credit_count(4, credit)),
            (u64)row_word << 32 | lo};
}

struct superbuf_cmd sbe_rd_data(u32 abs_sch, u32 sram, u32 flags, u32 bytes, u64 host)
{
    // The field holds the length less one: 512 bytes become 0x1FF and 65536 still fits as 0xFFFF.
    // A length of 0 would encode the same as 65536, so callers must pass at least 1.
    return {q1_of(0x34, flags, sram, abs_sch, bytes - 1), host};
}

struct superbuf_cmd sbe_wr_data(u32 abs_sch, u32 sram, u32 flags, u32 bytes, u64 host)
{
    return {q1_of(0x20, flags, sram, abs_sch, bytes - 1), host};
}

struct superbuf_cmd sbe_alt_set(u32 abs_sch, u32 channel, u32 subchannel, u32 which, u32 row_word)
{
    // Here the op byte is 0 and the code sits in the flag byte, the reverse of the flash builders.
    return {q1_of(0, 0x34, sb_alt_reg(channel, subchannel, which), abs_sch, 4), row_word};
}

struct superbuf_cmd sbe_ref_tag(int read, u32 abs_sch, u32 tag)
{
    // The tag is byte-swapped into the upper half of q2: 0x11223344 becomes 0x4433221100000000,
    // which a little-endian host stores with the tag big-endian in bytes 4 to 7.
    return {q1_of(read ? 0xB4 : 0xA0, 0, sb_sram_data(0, 0), abs_sch, 0), (u64)__builtin_bswap32(tag) << 32};
}

struct superbuf_cmd sbe_meta_imm(u32 abs_sch, u32 sram, u64 value)
{
    return {q1_of(0x80, 0, sram, abs_sch, 7), value};
}

struct superbuf_cmd sbe_sector_copy(u32 abs_sch, u32 sram, u32 bytes, u32 dst_abs_sch, u32 dst_sram)
{
    // The destination uses the same bit positions in q2 as the source does in q1.
    return {q1_of(0x70, 0, sram, abs_sch, bytes - 1),
            (u64)(dst_sram & 0xFFFFFF) << 24 | (u64)(dst_abs_sch & 0xFF) << 16};
}

void sb_set_slot_host(struct superbuf_host_ctx *h, u32 slot, u64 host, u32 eu_ctx_type, u32 eb)
{
    SCH3_ASSERT(eu_ctx_type <= 12, "sb_cmd");
    h->slot[slot].host = host;
    // The plane is the parity of eb for context types 0 to 2, so eb 7 gives plane 1; higher types
    // record plane 0.
    h->slot[slot].plane = eu_ctx_type <= 2 ? (u8)(eb % 2) : 0;
}

// Splits abs_sch into subchannel (bits 0-1), channel (bits 2-3) and slice (the rest). For 0x5B,
// selectors 0, 1 and 2 return 3, 2 and 5; any other selector returns all ones.
u32 ds_entry(const struct superbuf_cmd *c, u32 selector)
{
    u32 a = sbc_abs_sch(c);
    switch (selector) {
    case 0:
        return a & 3;
    case 1:
        return (a >> 2) & 3;
    case 2:
        /* Twelve slices need the byte's whole high nibble. */
        return a >> 4;
    default:
        return 0xFFFFFFFF;
    }
}

// Indexed by sbc_op, so the order is fixed; dump_cmd also picks its printers by these positions.
static const char *const op_names[] = {"NOP",      "DMA-S-BB", "DMA-H-S",   "DMA-S-H", "DMA-E-S",   "DMA-S-E",
                                       "DMA-H-WPI", "DMA-S-S", "MVI-S",     "WRT-GLCRC", "MVI-WPI", "MVI-RPI"};

const char *ds_opcode(const struct superbuf_cmd *c)
{
    u32 op = sbc_op(c);
    return op < sizeof(op_names) / sizeof(op_names[0]) ? op_names[op] : "RESERVED";
}

u32 get_flash_block_from_pelorn_cmd(u64 q2, const struct ndm_dev *dev)
{
    // Keeps the low row_bits - 2 bits of q2's upper half; with row_bits 22 the mask is 0xFFFFF.
    return (u32)(q2 >> 32) & ((1u << (dev->row_bits - 2)) - 1);
}

// Finds the DU whose row range holds the command's row, then the column with its abs_sch. A return
// of 0 can mean offset 0, a non-flash command or no match, and col_mask is written on a match
// alone.
u64 pelorn_cmd_to_off(struct superbuf *sb, u32 index, u32 *col_mask, struct ndm_zone *z)
{
    const struct superbuf_cmd *c = &sb->cmd[index];
    if (!sbc_is_flash_op(c))
        return 0;
    u32 row = get_flash_block_from_pelorn_cmd(c->q2, z->dev);
    u32 a = sbc_abs_sch(c);
    u64 rows_per_du = z->du_size / z->sector_row;
    for (u32 d = 0; d < z->num_du; d++) {
        const struct ndm_scb *du = &z->du[d];
        // The lower bound is tested first because the subtraction is unsigned and would wrap.
        if (row < du->base_row || row - du->base_row >= rows_per_du)
            continue;
        for (u32 col = 0; col < z->cols; col++) {
            if (du->col[col].abs_sch != a)
                continue;
            if (col_mask)
                *col_mask = 1u << col;
            // r is the number of rows a column contributes to one write buffer. With r = 4, 8
            // columns, rel = 6 and col = 3, q is 1 and two rows remain, so the offset is one
            // wb_row plus 2 x 8 + 3 = 19 sectors into the DU.
            u64 r = z->dev->wb_bytes_col / z->sector_size;
            u64 rel = row - du->base_row;
            u64 q = rel / r;
            return q * z->wb_row + d * z->du_size + ((rel - q * r) * z->cols + col) * z->sector_size;
        }
    }
    printk(KERN_ERR "SN %s: CRITICAL. not able to match command \n", ndm_sn(z->dev));
    printk(KERN_ERR "SN %s: CRITICAL. unable to decode command \n", ndm_sn(z->dev));
    return 0;
}

namespace {

__attribute__((format(printf, 4, 5))) int put(char *buf, size_t size, size_t pos, const char *fmt, ...)
{
    if (pos >= size)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + pos, size - pos, fmt, ap);
    va_end(ap);
    if (n < 0)
        return 0;
    // vsnprintf returns the untruncated length, so it is clipped to what was stored. With size 100
    // and pos 90, a 20-character text returns 9; the position then stays on the terminator at 99
    // and later calls add nothing.
    return (size_t)n < size - pos ? n : (int)(size - pos - 1);
}

struct coords {
    const char *name;
    u32 sl, ch, sch;
};

coords coords_of(const struct superbuf_cmd *c)
{
    if (!c->q1)
        return {"NOP", 0, 0, 0};
    return {ds_opcode(c), ds_entry(c, 2), ds_entry(c, 1), ds_entry(c, 0)};
}

int s2s_first(int n, char *buf, size_t size, size_t pos, const struct superbuf_cmd *c, u64 loff, u64 comp_time,
              u32 count)
{
    coords k = coords_of(c);
    return put(buf, size, pos, "%d Q1 0x%016llx : op: %s Sl,Ch,Sch: %d %d %d count %d src_addr 0x%x loff %llu comp_time %llu\n",
               n, (unsigned long long)c->q1, k.name, k.sl, k.ch, k.sch, count, sbc_sram(c), (unsigned long long)loff,
               (unsigned long long)comp_time);
}

} // namespace

int dump_s2p(int n, char *buf, size_t size, size_t pos, const struct superbuf_cmd *c, u64 loff, u64 comp_time)
{
    if (sbc_empty(c))
        return 0;
    coords k = coords_of(c);
    int w = put(buf, size, pos, "%d Q1 0x%016llx : op: %s Sl,Ch,Sch: %d %d %d count %d addr 0x%x loff %llu comp_time %llu\n",
                n, (unsigned long long)c->q1, k.name, k.sl, k.ch, k.sch, sbc_count(c), sbc_sram(c),
                (unsigned long long)loff, (unsigned long long)comp_time);
    return w + put(buf, size, pos + w, "%d Q2 0x%016llx\n", n, (unsigned long long)c->q2);
}

int dump_s2s(int n, char *buf, size_t size, size_t pos, const struct superbuf_cmd *c, u64 loff, u64 comp_time)
{
    if (sbc_empty(c))
        return 0;
    int w = s2s_first(n, buf, size, pos, c, loff, comp_time, sbc_count(c));
    u32 d = sbc_dst_abs_sch(c);
    return w + put(buf, size, pos + w, "%d Q2 0x%016llx : Sl,Ch,Sch: %d %d %d dst_addr 0x%x\n", n,
                   (unsigned long long)c->q2, d >> 4, (d >> 2) & 3, d & 3, sbc_dst_sram(c));
}

int dump_imm2s(int n, char *buf, size_t size, size_t pos, const struct superbuf_cmd *c, u64 loff, u64 comp_time)
{
    if (sbc_empty(c))
        return 0;
    // Masking to four bits keeps a credit placed by credit_count out of the printed count.
    int w = s2s_first(n, buf, size, pos, c, loff, comp_time, sbc_count(c) & 0xF);
    return w + put(buf, size, pos + w, "%d Q2 0x%016llx \n", n, (unsigned long long)c->q2);
}

int dump_imm2pi(int n, char *buf, size_t size, size_t pos, const struct superbuf_cmd *c, u64 loff, u64 comp_time)
{
    if (sbc_empty(c))
        return 0;
    coords k = coords_of(c);
    int w = put(buf, size, pos, "%d Q1 0x%016llx : op: %s Sl,Ch,Sch: %d %d %d loff %llu comp_time %llu\n", n,
                (unsigned long long)c->q1, k.name, k.sl, k.ch, k.sch, (unsigned long long)loff,
                (unsigned long long)comp_time);
    return w + put(buf, size, pos + w, "%d Q2 0x%016llx\n", n, (unsigned long long)c->q2);
}

int dump_cmd(int n, char *buf, size_t size, size_t pos, const struct superbuf_cmd *c, u64 loff, u64 comp_time)
{
    u32 op = sbc_op(c);
    // Ops 0 to 6 share one printer, 7 and 8 have their own, and everything from 9 up, reserved
    // codes included, takes the last.
    sb_printer_t p = op <= 6 ? dump_s2p : op == 7 ? dump_s2s : op == 8 ? dump_imm2s : dump_imm2pi;
    return p(n, buf, size, pos, c, loff, comp_time);
}

int dump_sbuf(struct superbuf *sb, char *buf, size_t size)
{
    (void)sb;
    (void)buf;
    (void)size;
    return 0;
}

// Replaces the command in the slot with an immediate write of SB_NO_HOST to one SRAM word of the
// column. The slot's host is reset too, so it no longer names the replaced command's buffer. split
// must lie inside the zone, since it selects the DU.
void corrupt_sram(struct superbuf *sb, struct ndm_zone *z, u64 split, u32 slot, u32 word, u32 col)
{
    const struct ndm_scb_col *k = &z->du[split / z->du_size].col[col];
    sb->cmd[slot] = sbe_meta_imm(k->abs_sch, sb_sram_data(word, k->channel), SB_NO_HOST);
    sb->hctx->slot[slot].host = SB_NO_HOST;
}

struct superbuf_cmd sbe_dw_start(u32 abs_sch, u32 channel, u32 row_word, u32 lo)
{
    return {q1_of(0x80, 0, sb_sram_chan_reg(channel, 0, 0), abs_sch, credit_count(8, 0)), (u64)row_word << 32 | lo};
}

struct superbuf_cmd sbe_noewt_prog(u32 abs_sch, u32 channel, u32 credit, u32 row_word, u32 lo)
{
    // Encodes exactly as sbe_flash_scan does, so lo is what must tell the two operations apart.
    return {q1_of(0x84, 0, sb_sram_chan_reg(channel, 0, 0), abs_sch, credit_count(8, credit)),
            (u64)row_word << 32 | lo};
}
