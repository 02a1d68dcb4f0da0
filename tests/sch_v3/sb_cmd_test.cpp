/* The command words: every form's exact encoding and its fields read back,
 * the address helpers, the printers' exact texts, and the mapping of flash
 * commands back to zone offsets on the fixture's DUs. */
#include <cstring>
#include <memory>
#include <string>

#include "kplat/host.h"
#include "port_v3/src/flash_codes.h"
#include "sb/sb_cmd.h"
#include "sch3_fixture.h"

namespace {

// Pins the two 64-bit words of a command bit for bit, then reads the same words back through the
// field readers and the printers. The plain tests need no device, as the builders and readers work
// on values alone. The SbCmdZone tests go the other way, from a flash command's address and row to
// a zone offset, and so need the fixture's zone and a superbuffer joined to its host context.
struct Form {
    const char *name;
    superbuf_cmd cmd;
    u64 q1, q2;
    // What the readers should return, as raw field values. The count of a transfer is stored less
    // one, so 512 bytes read back as 511.
    u32 op, flags, abs_sch, sram, count;
};

TEST(SbCmd, EveryFormEncodesExactlyAndReadsBack)
{
    // Slice, channel and subchannel pack as slice * 16 + channel * 4 + subchannel: (1, 2, 3) is
    // 0x1B and (0, 1, 1) is 0x05.
    const u32 a123 = sb_abs_sch(1, 2, 3), a011 = sb_abs_sch(0, 1, 1);
    // In Q1 the opcode is the top four bits, the SRAM address starts at bit 24, the column address
    // at bit 16 and the count at bit 0. For the first row, 0x34280306301B01FF splits into opcode
    // 3, flags 0x28, SRAM 0x030630, column 0x1B and count 0x1FF. A flash command also keeps its
    // credit in the low 16 bits, so credit 5 with 8 bytes reads back as 0x508.
    const Form forms[] = {
        {"read data", sbe_rd_data(a123, sb_sram_data(0x630, 2), SB_FLAG_PI_TAG, 512, 0xABC000),
         0x34280306301B01FFull, 0xABC000, SB_OP_DMA_S_H, 0x28, 0x1B, 0x30630, 511},
        {"flash read", sbe_flash_read(a123, 2, 5, sb_row_word(28, 3, 0x1234), NAND3_CODE_READ, 0),
         0x84000001001B0508ull, 0x8C00123401000000ull, SB_OP_MVI_S, 0, 0x1B, 0x100, 0x508},
        {"flash read, bit 7", sbe_flash_read(a123, 2, 5, sb_row_word(28, 3, 0x1234), NAND3_CODE_READ, 1),
         0x84000001001B0588ull, 0x8C00123401000000ull, SB_OP_MVI_S, 0, 0x1B, 0x100, 0x588},
        {"program commit", sbe_prog_commit(a123, 2, 3, 7, sb_row_word(28, 3, 0x1234), 0),
         0x84000001051B0704ull, 0x8C00123400000000ull, SB_OP_MVI_S, 0, 0x1B, 0x105, 0x704},
        {"erase", sbe_flash_erase(0, 0, 9, sb_row_word(28, 0, 8192), NAND3_CODE_ERASE),
         0x8400000000000908ull, 0x8000200002000000ull, SB_OP_MVI_S, 0, 0, 0, 0x908},
        {"scan", sbe_flash_scan(sb_abs_sch(11, 1, 3), 1, 0, sb_row_word(28, 3, 0x10), NAND3_CODE_SCAN | 5),
         0x8400000080B70008ull, 0x8C00001003000005ull, SB_OP_MVI_S, 0, 0xB7, 0x80, 8},
        {"write data", sbe_wr_data(a123, sb_sram_data(0x10, 2), 0, 1000, 0x1000),
         0x20000300101B03E7ull, 0x1000, SB_OP_DMA_H_S, 0, 0x1B, 0x30010, 999},
        {"read tag", sbe_ref_tag(1, a123, 0x11223344), 0xB4000200001B0000ull, 0x4433221100000000ull,
         SB_OP_MVI_RPI, 0, 0x1B, 0x20000, 0},
        {"write tag", sbe_ref_tag(0, a123, 0x11223344), 0xA0000200001B0000ull, 0x4433221100000000ull,
         SB_OP_MVI_WPI, 0, 0x1B, 0x20000, 0},
        {"metadata", sbe_meta_imm(a011, sb_sram_data(0x200, 1), 0x0123456789ABCDEFull), 0x8000028200050007ull,
         0x0123456789ABCDEFull, SB_OP_MVI_S, 0, 0x05, 0x28200, 7},
        {"sector copy", sbe_sector_copy(a011, 0x28200, 528, a123, 0x30010), 0x700002820005020Full,
         0x00000300101B0000ull, SB_OP_DMA_S_S, 0, 0x05, 0x28200, 527},
    };
    for (const Form &f : forms) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.cmd.q1, f.q1) << std::hex << f.cmd.q1;
        EXPECT_EQ(f.cmd.q2, f.q2) << std::hex << f.cmd.q2;
        EXPECT_EQ(sbc_op(&f.cmd), f.op);
        EXPECT_EQ(sbc_flags(&f.cmd), f.flags);
        EXPECT_EQ(sbc_abs_sch(&f.cmd), f.abs_sch);
        EXPECT_EQ(sbc_sram(&f.cmd), f.sram);
        EXPECT_EQ(sbc_count(&f.cmd), f.count);
        // The top 16 bits decide, not the opcode alone: metadata is MVI-S too, but starts with
        // 0x8000 and must not count as a flash command.
        EXPECT_EQ(sbc_is_flash_op(&f.cmd), f.q1 >> 48 == 0x8400);
    }
    const superbuf_cmd tag = sbe_ref_tag(1, a123, 0x11223344);
    // The tag is stored byte-swapped in the upper half of Q2, as 0x44332211, and the reader swaps
    // it back.
    EXPECT_EQ(sbc_ref_tag(&tag), 0x11223344u);
    // Picked by position: form 10 is the sector copy and form 1, below, the flash read. A row
    // added above them would shift both. The copy's destination sits in Q2 at the same bit
    // positions as the source in Q1.
    const superbuf_cmd copy = forms[10].cmd;
    EXPECT_EQ(sbc_dst_abs_sch(&copy), 0x1Bu);
    EXPECT_EQ(sbc_dst_sram(&copy), 0x30010u);
    const superbuf_cmd rd = forms[1].cmd;
    EXPECT_EQ(sbc_credit(&rd), 5u);
    EXPECT_EQ(sbc_row_word(&rd), 0x8C001234u);
    EXPECT_EQ(sbc_lo_word(&rd), NAND3_CODE_READ);
}

TEST(SbCmd, AddressHelpersKeepTheirBitsInPlace)
{
    // The channel goes in from bit 15 on top of 0x20000: 0x630 on channel 2 is 0x20000 + 0x10000 +
    // 0x630 = 0x30630. The result is cut to 18 bits, so the oversized 0xFFFFFF ends as 0x3FFFF.
    struct {
        u32 word, chan, want;
    } srams[] = {{0x630, 2, 0x30630}, {0x7FFF, 3, 0x3FFFF}, {0xFFFFFF, 0, 0x3FFFF}, {0, 0, 0x20000}};
    for (auto &c : srams)
        EXPECT_EQ(sb_sram_data(c.word, c.chan), c.want) << std::hex << c.word << " " << c.chan;
    // Each channel has 0x80 addresses. A program adds 2 plus the subchannel, so channel 3,
    // subchannel 3 is 0x180 + 5 = 0x185, while a read ignores the subchannel. Channels from 4 up
    // give 0x3FF instead of an address.
    struct {
        u32 chan;
        int prog;
        u32 sch, want;
    } regs[] = {{0, 0, 3, 0}, {3, 0, 0, 0x180}, {3, 1, 3, 0x185}, {1, 1, 0, 0x82}, {4, 0, 0, 0x3FF}, {9, 1, 1, 0x3FF}};
    for (auto &c : regs)
        EXPECT_EQ(sb_sram_chan_reg(c.chan, c.prog, c.sch), c.want) << c.chan << " " << c.prog;
    // With 28 row bits the subchannel takes the top two of them and the row the 26 below. Row
    // 0x4000001 needs 27 bits, so its top bit is dropped and row 1 remains. With 27 row bits the
    // subchannel moves down to bit 25: 2 << 25 is 0x04000000.
    EXPECT_EQ(sb_row_word(28, 3, 0x3FFFFFF), 0x8FFFFFFFu);
    EXPECT_EQ(sb_row_word(28, 1, 0x4000001), 0x84000001u) << "rows do not spill into the subchannel";
    EXPECT_EQ(sb_row_word(27, 2, 5), 0x84000005u);
}

TEST(SbCmd, AddressByteFieldsAndOpcodeNames)
{
    // Three different numbers, so that a mix-up of the fields shows. Entry 0 is the subchannel, 1
    // the channel and 2 the slice; a further index gives all ones.
    superbuf_cmd c = sbe_rd_data(sb_abs_sch(11, 3, 2), 0x20000, 0, 4, 0);
    EXPECT_EQ(ds_entry(&c, 0), 2u);
    EXPECT_EQ(ds_entry(&c, 1), 3u);
    EXPECT_EQ(ds_entry(&c, 2), 11u);
    EXPECT_EQ(ds_entry(&c, 3), 0xFFFFFFFFu);
    const char *names[] = {"NOP",       "DMA-S-BB", "DMA-H-S", "DMA-S-H", "DMA-E-S",  "DMA-S-E",  "DMA-H-WPI", "DMA-S-S",
                           "MVI-S",     "WRT-GLCRC", "MVI-WPI", "MVI-RPI", "RESERVED", "RESERVED", "RESERVED", "RESERVED"};
    // Covers all sixteen values the four opcode bits can hold, so the name lookup has an answer
    // for whatever a slot contains.
    for (u64 op = 0; op < 16; op++) {
        superbuf_cmd k = {op << 60, 0};
        EXPECT_STREQ(ds_opcode(&k), names[op]) << op;
    }
}

TEST(SbCmd, PrintersWriteTheirExactTexts)
{
    // A slot prints nothing when both words are zero; a zero Q1 with 0x55 in Q2 is still printed,
    // as a NOP. The count appears as stored, so 512 bytes show as 511, but for a flash read it is
    // shown without the credit, as 8 and not 0x508.
    struct Case {
        const char *name;
        sb_printer_t p;
        int n;
        superbuf_cmd c;
        u64 loff, ct;
        const char *want;
    } cases[] = {
        {"empty slot", dump_cmd, 1, {0, 0}, 7, 7, ""},
        {"empty slot, imm2pi", dump_imm2pi, 1, {0, 0}, 0, 0, ""},
        {"Q1 zero", dump_cmd, 7, {0, 0x55}, 4096, 99,
         "7 Q1 0x0000000000000000 : op: NOP Sl,Ch,Sch: 0 0 0 count 0 addr 0x0 loff 4096 comp_time 99\n"
         "7 Q2 0x0000000000000055\n"},
        {"opcode 15", dump_cmd, 3, {0xF000000000B70000ull, 1}, 0, 0,
         "3 Q1 0xf000000000b70000 : op: RESERVED Sl,Ch,Sch: 11 1 3 loff 0 comp_time 0\n3 Q2 0x0000000000000001\n"},
        {"read data", dump_cmd, 0, sbe_rd_data(0x1B, 0x30630, 0x28, 512, 0xABC000), 512, 5,
         "0 Q1 0x34280306301b01ff : op: DMA-S-H Sl,Ch,Sch: 1 2 3 count 511 addr 0x30630 loff 512 comp_time 5\n"
         "0 Q2 0x0000000000abc000\n"},
        {"sector copy", dump_cmd, 1, sbe_sector_copy(0x05, 0x28200, 528, 0x1B, 0x30010), 0, 0,
         "1 Q1 0x700002820005020f : op: DMA-S-S Sl,Ch,Sch: 0 1 1 count 527 src_addr 0x28200 loff 0 comp_time 0\n"
         "1 Q2 0x00000300101b0000 : Sl,Ch,Sch: 1 2 3 dst_addr 0x30010\n"},
        {"metadata", dump_cmd, 2, sbe_meta_imm(0x05, 0x28200, 0x0123456789ABCDEFull), 0, 0,
         "2 Q1 0x8000028200050007 : op: MVI-S Sl,Ch,Sch: 0 1 1 count 7 src_addr 0x28200 loff 0 comp_time 0\n"
         "2 Q2 0x0123456789abcdef \n"},
        {"flash read", dump_cmd, 9, sbe_flash_read(0x1B, 2, 5, 0x8C001234, NAND3_CODE_READ, 0), 1, 2,
         "9 Q1 0x84000001001b0508 : op: MVI-S Sl,Ch,Sch: 1 2 3 count 8 src_addr 0x100 loff 1 comp_time 2\n"
         "9 Q2 0x8c00123401000000 \n"},
        {"read tag", dump_cmd, 4, sbe_ref_tag(1, 0x1B, 0x11223344), 0, 0,
         "4 Q1 0xb4000200001b0000 : op: MVI-RPI Sl,Ch,Sch: 1 2 3 loff 0 comp_time 0\n4 Q2 0x4433221100000000\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[512];
        memset(buf, 0, sizeof(buf));
        int n = c.p(c.n, buf, sizeof(buf), 0, &c.c, c.loff, c.ct);
        EXPECT_EQ(std::string(buf), c.want);
        // The return value is the number of characters written, without the terminating zero, so a
        // caller can add it to its position.
        EXPECT_EQ(n, (int)strlen(c.want));
    }
    /* From a start position, and never past the buffer. */
    char buf[64];
    memset(buf, 'x', sizeof(buf));
    superbuf_cmd k = sbe_ref_tag(1, 0x1B, 0x11223344);
    int n = dump_cmd(4, buf, 40, 10, &k, 0, 0);
    // From position 10 in a buffer of 40 there is room for 30 bytes: 29 characters and the
    // terminating zero. The return value counts what was stored, not the full length of the text.
    EXPECT_EQ(n, 29);
    EXPECT_EQ(std::string(buf + 10), std::string("4 Q1 0xb4000200001b0000 : op:"));
    EXPECT_EQ(buf[40], 'x');
    // A start position at the very end leaves no room, and nothing is written.
    EXPECT_EQ(dump_cmd(4, buf, 40, 40, &k, 0, 0), 0);
    EXPECT_EQ(dump_sbuf(nullptr, buf, sizeof(buf)), 0);
}

TEST(SbCmd, CompanionRecordsTakeThePlaneOfLowContextTypes)
{
    auto h = std::make_unique<superbuf_host_ctx>();
    // For types 0 to 2 the plane is the low bit of the block number: 5 gives 1 and 4 gives 0. From
    // type 3 on it is 0 even for block 5. Type 12 is still accepted, and 13 stops the host.
    struct {
        u32 type, eb;
        u8 plane;
    } cases[] = {{0, 5, 1}, {1, 4, 0}, {2, 7, 1}, {3, 5, 0}, {12, 5, 0}};
    for (auto &c : cases) {
        sb_set_slot_host(h.get(), 40, 0x1234000, c.type, c.eb);
        EXPECT_EQ(h->slot[40].host, 0x1234000u);
        EXPECT_EQ(h->slot[40].plane, c.plane) << c.type << " " << c.eb;
    }
    EXPECT_DEATH(sb_set_slot_host(h.get(), 40, 0, 13, 0), "BUG: failure at .*sb_set_slot_host.*\\(sb_cmd\\)");
}

TEST(SbCmd, QueueLinksLeadBackToTheirRecords)
{
    auto sb = std::make_unique<superbuf>();
    EXPECT_EQ(qentry_to_sb(&sb->dq_link), sb.get());
    auto h = std::make_unique<superbuf_host_ctx>();
    // Element 3 rather than 0, so that a result pointing at the start of the array would fail.
    EXPECT_EQ(qentry_to_sbobj(&h->plans[3].link), &h->plans[3]);
}

class SbCmdZone : public Sch3Test {
protected:
    void SetUp() override
    {
        Sch3Test::SetUp();
        build_zone();
        sb = std::make_unique<superbuf>();
        hctx = std::make_unique<superbuf_host_ctx>();
        // Joined by hand, since no set-up code runs here. corrupt_sram is given the superbuffer
        // alone and reaches the host slots through this pointer.
        sb->hctx = hctx.get();
    }
    std::unique_ptr<superbuf> sb;
    std::unique_ptr<superbuf_host_ctx> hctx;
};

TEST_F(SbCmdZone, FlashCommandsMapBackToTheirZoneOffsets)
{
    // The row words below are built with a literal 28, so another part would make each expected
    // offset wrong.
    EXPECT_EQ(dev.row_bits, 28u) << "the default part";
    const u64 du = zone.du_size, wb_row = zone.wb_row;
    const u32 rows_per_du = (u32)(zone.du_size / zone.sector_row);
    // A write buffer spans 32 rows of 8 sectors, and successive write buffers of one DU lie wb_row
    // apart in the zone. Row 33 is therefore write buffer 1, row 1: one wb_row, plus the DU's own
    // start, plus 8 sectors for the row and 6 for the column.
    struct Case {
        const char *name;
        u32 d, c, row;
        int bit59;
        u64 off;
    } cases[] = {
        {"DU 0 column 0 row 0", 0, 0, 0, 0, 0},
        {"DU 1 column 6 row 0", 1, 6, 0, 0, du + 6 * 512},
        {"DU 1 column 6 row 33", 1, 6, 33, 0, wb_row + du + (8 + 6) * 512},
        {"DU 3 column 7, last row", 3, 7, rows_per_du - 1, 0,
         (u64)(rows_per_du / 32 - 1) * wb_row + 3 * du + (31 * 8 + 7) * 512},
        {"bit 59", 2, 1, 5, 1, 2 * du + (5 * 8 + 1) * 512},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ndm_scb_col &k = dus[c.d].col[c.c];
        sb->cmd[40] = sbe_flash_read(k.abs_sch, k.channel, 3, sb_row_word(28, k.subchannel, dus[c.d].base_row + c.row),
                                     NAND3_CODE_READ, 0);
        // Bit 59 turns the leading 0x8400 into 0x8C00. The command must still be taken as a flash
        // command and give the same offset.
        if (c.bit59)
            sb->cmd[40].q1 |= 1ull << 59;
        u32 mask = 0;
        plat_dmesg_clear();
        EXPECT_EQ(pelorn_cmd_to_off(sb.get(), 40, &mask, &zone), c.off);
        EXPECT_EQ(mask, 1u << c.c);
        EXPECT_FALSE(plat_dmesg_has("CRITICAL"));
        // The row comes from Q2 alone, with the subchannel removed, and counts from the start of
        // the device's rows, not of the DU.
        EXPECT_EQ(get_flash_block_from_pelorn_cmd(sb->cmd[40].q2, &dev), dus[c.d].base_row + c.row);
    }

    plat_dmesg_clear();
    sb->cmd[41] = sbe_rd_data(dus[0].col[0].abs_sch, 0x20000, 0, 512, 0x1000);
    EXPECT_EQ(pelorn_cmd_to_off(sb.get(), 41, nullptr, &zone), 0u);
    EXPECT_TRUE(plat_dmesg_lines().empty()) << "a DMA command is no flash command";

    const ndm_scb_col &k = dus[1].col[2];
    // One row past the end of DU 1, which matches no DU of this zone.
    sb->cmd[42] = sbe_flash_erase(k.abs_sch, k.channel, 3, sb_row_word(28, k.subchannel, dus[1].base_row + rows_per_du),
                                  NAND3_CODE_ERASE);
    u32 mask = 0xAA;
    // 0 is also the valid offset of the very first sector, so the return value cannot show the
    // failure by itself. The untouched mask and the two log lines do.
    EXPECT_EQ(pelorn_cmd_to_off(sb.get(), 42, &mask, &zone), 0u);
    EXPECT_EQ(mask, 0xAAu);
    auto lines = plat_dmesg_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("SN HALCARD: CRITICAL. not able to match command "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("SN HALCARD: CRITICAL. unable to decode command "), std::string::npos) << lines[1];
}

TEST_F(SbCmdZone, CorruptSramOverwritesTheColumnsWriteSram)
{
    // The offset lies 100 bytes into DU 2 and so selects the DU; the column is the separate last
    // argument.
    corrupt_sram(sb.get(), &zone, 2 * zone.du_size + 100, 33, 0x444, 5);
    const ndm_scb_col &k = dus[2].col[5];
    EXPECT_EQ(sb->cmd[33].q1, sbe_meta_imm(k.abs_sch, sb_sram_data(0x444, k.channel), 0).q1);
    // The data word becomes SB_NO_HOST and not zero, which is why the line above compares Q1
    // alone.
    EXPECT_EQ(sb->cmd[33].q2, SB_NO_HOST);
    EXPECT_EQ(hctx->slot[33].host, SB_NO_HOST);
}

} // namespace
