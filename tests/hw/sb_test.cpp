/* The V3 card's superbuffer engine as a driver meets it: doorbells run in
 * order, command groups read by DMA, host transfers through the 528-byte
 * SRAM rows, flash reads and erases over the page store, delayed writes and
 * their failures, the attention ring and error queue with their stalls,
 * MSI, counters, hard errors and knobs. */
#include "sb_fixture.h"

#include "test_util.h"

namespace {

using namespace sbt;

/* Every byte a host transfer stores comes back, wherever it starts and
 * however long it is, and lands in SRAM by 512-byte sectors of the
 * 528-byte rows (or plainly, from inside a row's trailing bytes). */
TEST_F(Sb, HostTransfersStoreAndReadBackAcrossSizesAndOffsets)
{
    const uint32_t abs = abs_of(2, 1, 3);
    // The word column counts 32-bit SRAM words, so {127, 100} starts at byte 508: four bytes
    // finish row 0's data, the 16 trailing bytes are skipped and the other 96 go on from byte 528.
    // {0x82, 128} starts at byte 520, inside the trailing bytes, and runs straight through.
    const struct { uint32_t word, n; } cases[] = {
        {0, 1}, {0, 8}, {0, 512}, {0, 513}, {0, 1024}, {1, 511}, {1, 512}, {127, 4}, {127, 100},
        {132, 512}, {132, 1056}, {0x82, 8}, {0x82, 128}, {1000, 4000}, {5, 1536},
    };
    unsigned sb = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE("word " + std::to_string(c.word) + " bytes " + std::to_string(c.n));
        // Word and length both enter the pattern, so bytes an earlier case left at the same place
        // do not pass for this one's.
        for (uint32_t i = 0; i < c.n; i++)
            host[i] = (uint8_t)(i * 13 + c.word + c.n);
        // The 16 extra bytes are cleared so that back[c.n], just past the transfer, can show an
        // overrun.
        memset(back.data(), 0, c.n + 16);
        ring(sb, {to_sram(abs, c.word, c.n, host_bus), to_host(abs, c.word, c.n, back_bus)});
        idle();
        // A superbuffer number may be rung again only once it has been answered; the idle above
        // sees to that before the numbers wrap at 16.
        sb = (sb + 1) % 16;
        EXPECT_EQ(memcmp(host.data(), back.data(), c.n), 0);
        EXPECT_EQ(back[c.n], 0) << "nothing past the transfer";
        /* Where the bytes went: a transfer that starts in a row's data skips the trailing 16. */
        uint32_t at = c.word * 4;
        for (uint32_t i = 0; i < c.n; i++) {
            // Whether trailing bytes are skipped depends on where the transfer began, not on where
            // it is now, so the test looks at c.word and only then at the running position.
            if (c.word * 4 % 528 < 512 && at % 528 == 512)
                at += 16;
            // SRAM is addressed by slice 2 and channel 1 of the column, without its subchannel.
            // Byte 0 of the stream sits in the low eight bits of a word, hence the shift by 8 *
            // (at % 4).
            uint32_t w = hw_ctrl_sram(card.get(), 0, 2, 1, at / 4);
            ASSERT_EQ((uint8_t)(w >> (8 * (at % 4))), host[i]) << "byte " << i << " at SRAM " << at;
            at++;
        }
    }
}

// Each subchannel has a read block of 2112 bytes, four rows of 528, and the low bits of the read
// code choose the row position in it. A test that changes one must change the SRAM address it
// reads back from as well.
TEST_F(Sb, FlashReadLoadsTheRowIntoItsSubchannelsReadBlock)
{
    const uint32_t abs = abs_of(1, 2, 3), row = 7;
    // seed gives byte i of a row the value fill + row + i, and the 16 stored bytes after the data
    // 0xA0 + row, as the two loops below expect.
    seed(abs, row, 0x10);
    /* Position 1: 528 bytes at 3 x 2112 + 528; then the data and the stored bytes. */
    const uint32_t blk = (3 * 2112 + 528) / 4;
    // Two transfers are needed: one that starts in the data would jump over the trailing 16 bytes,
    // so these are fetched by a second one starting at word blk + 128. (6864 + 512) / 4 is word
    // 1844.
    ring(0, {flash(abs, row, NAND3_CODE_READ | 1), to_host(abs, blk, 512, back_bus),
             to_host(abs, blk + 128, 16, back_bus + 512)});
    idle();
    for (unsigned i = 0; i < 512; i++)
        ASSERT_EQ(back[i], (uint8_t)(0x10 + 7 + i)) << i;
    for (unsigned i = 0; i < 16; i++)
        EXPECT_EQ(back[512 + i], 0xA0 + 7) << i;
    // An attention entry has its phase in bit 0 and the superbuffer number from bit 4; the error
    // bits of groups 0, 1 and 2 are 24, 25 and 26.
    EXPECT_EQ(attn(0), 1u) << "sb 0, phase 1, no error";
    EXPECT_EQ(rd(hw_gen3_eq_tail), 0u);
}

/* Erased and torn rows read 0xFF and report; the rest of the superbuffer runs. */
TEST_F(Sb, FailingReadsWriteErrorEntriesAndExecutionGoesOn)
{
    const uint32_t abs = abs_of(0, 1, 2), row = 5;
    hw_page_die d{0, 0, 1, 2};
    // A page is 32 rows, so row 5 lies in page 0, which is torn here, while row 32 is the first
    // row of page 1, which nobody has programmed. The two reads thus meet the two different
    // failures.
    ASSERT_EQ(hw_pages_tear(card.get(), d, row / 32), 0);
    // 0x55 goes first into the read block of subchannel 2, the very place the failing reads fill.
    // Finding 0xFF there at the end shows that a failed read still overwrites its block.
    host[0] = 0x55;
    ring(3, {to_sram(abs, 2 * 2112 / 4, 4, host_bus), flash(abs, row, NAND3_CODE_READ),
             flash(abs, 32, NAND3_CODE_READ), to_host(abs, 2 * 2112 / 4, 4, back_bus)});
    idle();
    // idx is the command's place in its group, counted from 0: the store is 0, the torn read 1 and
    // the erased read 2.
    const struct { uint32_t status; unsigned idx; } want[] = {{0x40000000, 1}, {0x41000000, 2}};
    for (unsigned i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(eqe(i, 0), 3u << 21 | abs << 24);
        EXPECT_EQ(eqe(i, 1), want[i].status);
        // Word 7 of an error entry joins the command index, the superbuffer from bit 12, the group
        // from bit 22 and 0xFF in the top byte, which marks the entry valid.
        EXPECT_EQ(eqe(i, 7), want[i].idx | 3u << 12 | 1u << 22 | 0xFFu << 24);
    }
    EXPECT_EQ(rd(hw_gen3_eq_tail), 2u);
    EXPECT_EQ(attn(0), 1u | 3u << 4 | 1u << 25);
    EXPECT_EQ(back[0], 0xFF);
}

TEST_F(Sb, EraseLeavesTheBlockErased)
{
    // The row named is in the block's second page. Both pages are seeded, the first one first
    // because a block takes its pages in order, and the erase must clear the page before the named
    // one too.
    const uint32_t abs = abs_of(3, 0, 1), row = 8192 * 2 + 32;
    seed(abs, row - 32, 1);
    seed(abs, row, 2);
    // The read follows the erase in the same group, so its error entry, the status of an erased
    // row, also shows that the commands ran in this order.
    ring(1, {flash(abs, row, NAND3_CODE_ERASE), flash(abs, row, NAND3_CODE_READ)});
    idle();
    EXPECT_EQ(eqe(0, 1), 0x41000000u);
    hw_page_state st;
    uint8_t b;
    // row / 32 - 1 is page 512, the block's first page. It is read from the page store directly,
    // so the result does not lean on the engine's own read path.
    ASSERT_EQ(hw_pages_read(card.get(), hw_page_die{0, 3, 0, 1}, row / 32 - 1, 0, &b, 1, &st), 0);
    EXPECT_EQ(st, HW_PAGE_ERASED);
}

TEST_F(Sb, DoorbellsRunInOrderOnlyWhileFirmwareControlBit7IsClear)
{
    ASSERT_EQ(knob("sb-pause", {"1"}), 0);
    // The numbers are neither rising nor falling, so the entries 7, 2, 9 can only come from the
    // order of the doorbells.
    for (unsigned sb : {7u, 2u, 9u})
        ring(sb, {});
    idle();
    EXPECT_EQ(rd(hw_gen3_aq_tail), 0u) << "paused";
    ASSERT_EQ(knob("sb-pause", {"0"}), 0);
    idle();
    EXPECT_EQ(attn(0), 1u | 7u << 4);
    EXPECT_EQ(attn(1), 1u | 2u << 4);
    EXPECT_EQ(attn(2), 1u | 9u << 4);
    EXPECT_EQ(rd(0x60020), 3u | 3u << 16);
    EXPECT_EQ(rd(0x60070), 3u);
}

TEST_F(Sb, GroupsRunInOrderAndOnlyTheirCountedSlots)
{
    const uint32_t abs = abs_of(0, 0, 0);
    /* Each command stores its own byte at word 0; the last one wins. */
    std::vector<cmd> g0 = {{q1(0x80, 0, data_addr(0, 0), abs, 7), 0x11}};
    std::vector<cmd> g1 = {{q1(0x80, 0, data_addr(0, 0), abs, 7), 0x22}, {0, 0}};
    // Bit 57 of the first quadword makes the engine pass over a command; without it 0x44 would be
    // the last store and the final value.
    std::vector<cmd> g2 = {{q1(0x80, 0, data_addr(0, 0), abs, 7) | 1ULL << 57, 0x44}};
    // ring takes group 1 first, then group 0, then group 2, though the engine runs them 0, 1, 2.
    // Group 0 stores 0x11 and group 1 then covers it with 0x22; had they run in argument order,
    // 0x11 would remain.
    ring(4, g1, g0, g2);
    /* Slot 34 (uncounted) and group 3 would store something else. */
    idle();
    EXPECT_EQ(hw_ctrl_sram(card.get(), 0, 0, 0, 0), 0x22u) << "group 2's only command skipped by bit 57";
    // The all-zero command in group 1 and the skipped one in group 2 do not count, which leaves
    // one command from group 0 and one from group 1.
    EXPECT_EQ(rd(0x60030), 2u | 2u << 16) << "two commands taken and done";
}

// The ring has 2048 slots and holds at most 2047 unconsumed entries, so that a full ring, with
// tail just behind head, can be told from an empty one, where they are equal.
TEST_F(Sb, RingWrapsWithThePhaseAndStallsAt2047Unconsumed)
{
    for (unsigned i = 0; i < 2047; i++) {
        ring(i % 16, {});
        // Sixteen numbers are in use, so every sixteenth doorbell waits for the answers; ringing a
        // number that is still unanswered would be a hard error.
        if (i % 16 == 15)
            idle();
    }
    idle();
    EXPECT_EQ(rd(hw_gen3_aq_tail), 2047u);
    ring(0, {});
    idle();
    EXPECT_EQ(rd(hw_gen3_aq_tail), 2047u) << "stalled: 2047 entries unconsumed";
    // Moving the head to 10 frees ten slots, and the doorbell that was waiting completes without
    // being rung again. Its entry takes slot 2047 and the tail wraps to 0.
    wr(hw_gen3_aq_head, 10);
    idle();
    EXPECT_EQ(rd(hw_gen3_aq_tail), 0u);
    EXPECT_EQ(attn(2047), 1u) << "sb 0 in the last slot, phase 1";
    // The phase bit flips with each pass over the ring, which is how a driver tells a new entry in
    // slot 0 from the one left there by the pass before.
    ring(1, {});
    idle();
    EXPECT_EQ(attn(0), 1u << 4) << "phase 0 after the wrap";
}

// Writing 1 to the end-of-interrupt register arms one message. It is sent at once if entries are
// waiting, otherwise with the next entry, and then it must be armed again.
TEST_F(Sb, MsiIsArmedByEoiRaisedOncePerBatchAndEoi0ResetsTheRing)
{
    ring(0, {});
    idle();
    EXPECT_EQ(msis, 0) << "not armed";
    wr(hw_gen3_eoi, 1);
    EXPECT_EQ(msis, 1) << "armed while head != tail: at once";
    // The head catches up with the tail before arming, so this time nothing is waiting and the
    // message comes only with the next superbuffer.
    wr(hw_gen3_aq_head, 1);
    wr(hw_gen3_eoi, 1);
    ring(1, {});
    idle();
    EXPECT_EQ(msis, 2);
    ring(2, {});
    idle();
    EXPECT_EQ(msis, 2) << "disarmed by the last";
    wr(hw_gen3_eoi, 0);
    EXPECT_EQ(rd(hw_gen3_aq_tail), 0u);
    EXPECT_EQ(rd(hw_gen3_aq_head), 0u) << "head and tail both reset";
    ring(3, {});
    idle();
    EXPECT_EQ(attn(0), 1u | 3u << 4) << "index 0, phase 1 again";
}

TEST_F(Sb, ErrorQueueSlotStillValidStallsTheEngine)
{
    // Byte 31 is the top byte of word 7 of error slot 0, where 0xFF means the driver has not
    // consumed the entry yet. The read of an erased row needs that slot, so the superbuffer can
    // neither report nor be answered.
    eq[32 * 0 + 31] = 0xFF;
    ring(0, {flash(abs_of(0, 0, 0), 0, NAND3_CODE_READ)});
    idle();
    EXPECT_EQ(rd(hw_gen3_aq_tail), 0u);
    eq[31] = 0;
    // The head is written as 0 and not advanced: the cleared valid byte is what frees slot 0. The
    // stalled superbuffer then goes on, posting its error entry and its attention entry.
    wr(hw_gen3_eq_head, 0);
    idle();
    EXPECT_EQ(rd(hw_gen3_aq_tail), 1u);
    EXPECT_EQ(eqe(0, 1), 0x41000000u);
}

// The knobs put entries into both rings with no superbuffer behind them. An error entry must be
// given as all eight words, and a shorter list is refused and adds nothing, so the tail ends at 1.
TEST_F(Sb, RawEntriesOfTheKnobs)
{
    ASSERT_EQ(knob("sb-attn", {"0x12345671"}), 0);
    ASSERT_EQ(knob("sb-eqe", {"1", "2", "3", "4", "5", "6", "7", "0xff000008"}), 0);
    EXPECT_NE(knob("sb-eqe", {"1"}), 0);
    idle();
    EXPECT_EQ(attn(0), 0x12345671u) << "as given, phase and all";
    for (unsigned w = 0; w < 7; w++)
        EXPECT_EQ(eqe(0, w), w + 1);
    EXPECT_EQ(eqe(0, 7), 0xff000008u);
    EXPECT_EQ(rd(hw_gen3_eq_tail), 1u);
}

TEST_F(Sb, HardErrorsRunNothingMoreAndAnswerNothing)
{
    const uint32_t abs = abs_of(1, 1, 1);
    // The column is slice 1, channel 1, subchannel 1, and most cases break one agreement with it:
    // the channel inside an SRAM or register address, or the subchannel inside the row word. A
    // flash command carries the row word in the upper half of its second quadword and the code in
    // the lower half.
    const struct { const char *what; cmd c; const char *says; } cases[] = {
        {"unknown op", {q1(0x50, 0, 0, abs, 0), 1}, "does not know"},
        {"data channel", {q1(0x20, 0, data_addr(0, 2), abs, 3), host_bus}, "channel disagrees"},
        {"register channel", {q1(0x84, 0, 0x80 * 2, abs, 8), (uint64_t)row_word(1, 0) << 32 | NAND3_CODE_READ},
         "channel disagrees"},
        {"row subchannel", {q1(0x84, 0, 0x80, abs, 8), (uint64_t)row_word(2, 0) << 32 | NAND3_CODE_READ},
         "subchannel disagrees"},
        {"no row word", {q1(0x84, 0, 0x80, abs, 8), NAND3_CODE_READ}, "not a row word"},
        {"SRAM past its end", {to_sram(abs, 0x7FFF, 65536, host_bus)}, "past the end of SRAM"},
        {"host outside a mapping", {to_sram(abs, 0, 16, 0x9000000)}, "host read"},
        {"host against its direction", {to_host(abs, 0, 16, host_bus)}, "host write"},
        {"slice past the card", {to_sram(abs_of(13, 1, 1), 0, 16, host_bus)}, "slice 13"},
        {"read code bits", {flash(abs, 0, NAND3_CODE_READ | 0x100)}, "code word"},
    };
    // Each case takes a new number, because a superbuffer that met a hard error is never answered
    // and its number could not be rung again.
    unsigned sb = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        host[0] = 0x77;
        // The second command is a canary: it is valid by itself and would store 0x99 at word 0 of
        // the same controller if the engine went on after the error.
        ring(sb, {c.c, {q1(0x80, 0, data_addr(0, 1), abs, 7), 0x99}});
        idle();
        sb++;
        // Taking the errors also empties the list, so the next case sees only its own.
        std::vector<std::string> h = log.take_hard_errors();
        bool found = false;
        for (const std::string &s : h)
            found |= s.find(c.says) != std::string::npos;
        EXPECT_TRUE(found) << (h.empty() ? "no hard error" : h[0]);
        EXPECT_EQ(rd(hw_gen3_aq_tail), 0u) << "nothing answered";
        EXPECT_NE(hw_ctrl_sram(card.get(), 0, 1, 1, 0), 0x99u) << "nothing after it ran";
    }
}

/* SRAM lives in the module controllers: held in reset, there is none, and
 * an end of interrupt means only 0 or 1. */
TEST_F(Sb, SramOfAControllerInResetAndAnEoiOfNoMeaning)
{
    wr(0x40200, 0);
    ring(0, {to_sram(abs_of(0, 0, 0), 0, 4, host_bus)});
    idle();
    std::vector<std::string> h = log.take_hard_errors();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_NE(h[0].find("held in reset"), std::string::npos) << h[0];
    wr(hw_gen3_eoi, 2);
    h = log.take_hard_errors();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_NE(h[0].find("only 0 and 1"), std::string::npos) << h[0];
    EXPECT_EQ(rd(hw_gen3_aq_tail), 0u);
}

// A good doorbell is held back by the pause while bad ones are written around it. Each bad one
// must be refused by itself, with exactly one hard error, and must leave nothing queued.
TEST_F(Sb, DoorbellsTheEngineRefuses)
{
    ASSERT_EQ(knob("sb-pause", {"1"}), 0);
    ring(5, {});
    // A doorbell holds the superbuffer number from bit 4, the command count of group 0 from bit
    // 32, of group 1 from bit 40 and of group 2 from bit 49. 385 needs nine bits, 40 to 48, so it
    // still fits its field and is refused for its size, not for spilling into the next count.
    const struct { const char *what; uint64_t db; uint32_t fw; const char *says; } cases[] = {
        {"bit 7 set", 6 << 4, 0x80, "bit 7"},
        {"group 0 over 32", 33ULL << 32 | 6 << 4, 0, "past its group"},
        {"group 1 over 384", 385ULL << 40 | 6 << 4, 0, "past its group"},
        {"group 2 over 32", 33ULL << 49 | 6 << 4, 0, "past its group"},
        {"not answered yet", 5 << 4, 0, "not answered"},
        {"low bits", 6 << 4 | 1, 0, "must be 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The control word is written for every case, so the bit 7 of the first does not carry
        // over into the others and hide their own reasons.
        wr(hw_gen3_fw_control, c.fw, 4);
        wr(hw_gen3_doorbell, c.db);
        std::vector<std::string> h = log.take_hard_errors();
        ASSERT_EQ(h.size(), 1u);
        EXPECT_NE(h[0].find(c.says), std::string::npos) << h[0];
    }
    wr(hw_gen3_fw_control, 0, 4);
    ASSERT_EQ(knob("sb-pause", {"0"}), 0);
    idle();
    EXPECT_EQ(rd(hw_gen3_aq_tail), 1u) << "only the good one ran";
}

/* A delayed write stores exactly what reached write SRAM, wherever the
 * transfers fell in the rows: each case writes its bytes into a cleared
 * plane, commits it to the next page of one block and reads every row back
 * through a flash read. */
TEST_F(Sb, DelayedWritesReadBackExactlyAcrossSizesAndOffsets)
{
    // The write block number counts units of 528 bytes, so block 30 starts at byte 15840, word
    // 3960. Thirty such rows are one plane of data.
    const uint32_t abs = abs_of(4, 2, 1), be = 30, block_row = 8192 * 5;
    // Start bytes must be multiples of 4, since SRAM addresses count words. {2, 508, 8} puts four
    // bytes at the end of row 2 and four at the start of row 3; {7, 0, 512 * 23} fills rows 7 to
    // 29, right up to the plane's end.
    const struct { uint32_t row, byte, n; } cases[] = {
        {0, 0, 512}, {0, 0, 1}, {0, 4, 500}, {0, 100, 924}, {1, 0, 4096}, {2, 508, 8}, {7, 0, 512 * 23},
        {28, 256, 768},
    };
    unsigned page = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE("row " + std::to_string(c.row) + " byte " + std::to_string(c.byte) + " n " + std::to_string(c.n));
        // Each case needs the next page, 32 rows on, because pages of a block can only be
        // programmed in order. Dropping or failing a case in between would break the later ones.
        const uint32_t row = block_row + page * 32;
        /* Clear the plane (plain bytes from a row's trailing part cover it all). */
        memset(host.data(), 0, host_len);
        std::vector<uint8_t> want(30 * 528, 0);
        // The clearing transfer reads host bytes 15832 to 31679, so the data must lie beyond them:
        // placed lower, it would be copied into the plane as part of the clearing.
        const uint32_t src = 32768;
        for (uint32_t i = 0; i < c.n; i++)
            host[src + i] = (uint8_t)(i * 7 + page + 1);
        uint32_t at = c.row * 528 + c.byte;
        for (uint32_t i = 0; i < c.n; i++) {
            // want is laid out as the SRAM is, with the 16 trailing bytes of each row left at 0,
            // because the transfer jumps over them.
            if (at % 528 == 512)
                at += 16;
            want[at++] = host[src + i];
        }
        const uint32_t plane_word = be * 528 / 4;
        ring(0, {}, {dw_start(abs, row, be, 1)});
        // Starting two words before the plane puts the transfer at byte 520 of the row before it,
        // inside the trailing bytes, so it runs plainly. Its 8 + 15840 bytes then clear the
        // trailing part of each row too, which a transfer begun in a row's data would skip.
        ring(1, {{q1(0x20, 0, data_addr(plane_word - 2, 2), abs, 8 + 30 * 528 - 1), host_bus + 30 * 528 - 8},
                 to_sram(abs, plane_word + (c.row * 528 + c.byte) / 4, c.n, host_bus + src)});
        // The commit has to come after the superbuffer that carries the data. The three are rung
        // without waiting, which works because doorbells run in order.
        ring(2, {}, {commit(abs, row)});
        idle();
        std::vector<uint8_t> x(528, 0);
        // A page holds 30 data rows and two check rows, 30 and 31. The rows are visited upward so
        // that x has gathered all the data rows by the time it is compared.
        for (uint32_t r = 0; r < 32; r++) {
            hw_page_state st;
            std::vector<uint8_t> got = stored_row(abs, row + r, &st);
            ASSERT_EQ(st, HW_PAGE_PROGRAMMED);
            if (r < 30) {
                ASSERT_EQ(memcmp(got.data(), &want[r * 528], 528), 0) << "row " << r;
                for (unsigned i = 0; i < 528; i++)
                    x[i] ^= want[r * 528 + i];
            } else {
                ASSERT_EQ(got, x) << "check row " << r << ": the XOR of the data rows";
            }
        }
        /* And through the engine's own read of one written row. */
        const uint32_t r0 = c.row;
        memset(back.data(), 0, 528);
        // The row is loaded at position 0 of subchannel 1's read block, which starts at word 528.
        ring(3, {flash(abs, row + r0, NAND3_CODE_READ), to_host(abs, 1 * 2112 / 4, 512, back_bus)});
        idle();
        EXPECT_EQ(memcmp(back.data(), &want[r0 * 528], 512), 0);
        page++;
    }
    EXPECT_EQ(rd(0x600f0), (uint64_t)page);
    EXPECT_EQ(rd(hw_gen3_eq_tail), 0u);
}

TEST_F(Sb, CommitPostsEarlyThenFinalAndTwoPlanesFillBlocksBAndBPlus1)
{
    // Two planes take the same page of two neighbouring blocks, here rows 49152 and 57344, and lie
    // one behind the other in write SRAM.
    const uint32_t abs = abs_of(0, 3, 2), row = 8192 * 6;
    for (uint32_t i = 0; i < 2 * 30 * 528; i++)
        host[i] = (uint8_t)(i / 528 + 1);
    ring(0, {}, {dw_start(abs, row, 30, 2)});
    ring(1, {{q1(0x20, 0, data_addr(30 * 132 + 128, 3), abs, 2 * 30 * 528 - 1), host_bus}});
    idle();
    // The entries of the first two superbuffers are consumed here, so the commit's two entries
    // land in slots 2 and 3.
    wr(hw_gen3_aq_head, 2);
    ring(2, {}, {commit(abs, row)});
    idle();
    EXPECT_EQ(attn(2), 1u | 2u << 4 | 1u << 17) << "early";
    EXPECT_EQ(attn(3), 1u | 2u << 4) << "final";
    for (unsigned pl = 0; pl < 2; pl++) {
        hw_page_state st;
        std::vector<uint8_t> got = stored_row(abs, row + pl * 8192 + 1, &st);
        // For plane 1 that is host byte 15864, and 15864 / 528 + 1 gives 31.
        EXPECT_EQ(st, HW_PAGE_PROGRAMMED);
        /* Plain bytes from row 0's byte 512: row 1's byte 8 of plane pl is host byte pl x 15840 + 24. */
        EXPECT_EQ(got[8], (uint8_t)(pl * 30 + 1)) << pl;
    }
    ASSERT_EQ(knob("sb-no-early", {"1"}), 0);
    ring(0, {}, {dw_start(abs, row + 32, 30, 1)});
    ring(2, {}, {commit(abs, row + 32)});
    idle();
    // Four entries were there already; the new DW-Start adds one and the commit one instead of
    // two, which makes six.
    EXPECT_EQ(rd(hw_gen3_aq_tail), 6u);
    EXPECT_EQ(attn(5), 1u | 2u << 4) << "one final only";
}

/* The program rule, knob-made failures and early write termination, as
 * one table of what the card reports and leaves behind. */
TEST_F(Sb, ProgramFailuresAndEarlyWriteTermination)
{
    // DW is a delayed write, started, filled and committed by three superbuffers. NOEWT is a
    // single program command in group 2 that needs no start, and its failures are not redirected
    // even when an alternate is set.
    enum what { DW, NOEWT };
    const struct {
        const char *name;
        what kind;
        unsigned planes;
        std::vector<std::vector<std::string>> knobs;
        bool alt1, alt2, skip_page;
        uint32_t status;
        hw_page_state home;
        int alt;                /* where the data went: 0 none, 1 ALT1, 2 ALT2 */
    } cases[] = {
        {"rule broken, one plane", DW, 1, {}, false, false, true, 0x20004000, HW_PAGE_ERASED, 0},
        {"rule broken, two planes", DW, 2, {}, true, false, true, 0x20008000, HW_PAGE_ERASED, 0},
        {"non-EWT failed", NOEWT, 1, {{"page"}}, true, false, false, 0x20004000, HW_PAGE_TORN, 0},
        {"non-EWT, its block failing", NOEWT, 2, {{"block"}}, false, false, false, 0x20008000, HW_PAGE_TORN, 0},
        {"two planes failed, no alternate", DW, 2, {{"page"}}, false, false, false, 0x0400C000, HW_PAGE_TORN, 0},
        {"EWT to ALT1", DW, 1, {{"ewt"}}, true, true, false, 0x04004000, HW_PAGE_TORN, 1},
        {"EWT to ALT2, ALT1 bad", DW, 1, {{"ewt"}, {"bad1"}}, true, true, false, 0x04008000, HW_PAGE_TORN, 2},
        {"EWT, ALT1 unset", DW, 1, {{"page"}}, false, true, false, 0x04008000, HW_PAGE_TORN, 2},
        {"EWT, none usable", DW, 1, {{"ewt"}, {"bad1"}, {"bad2"}}, true, true, false, 0x0400C000, HW_PAGE_TORN, 0},
    };
    unsigned blk = 10, slice = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        /* A column of its own: alternates stay set until power off. */
        const std::string sl = std::to_string(slice);
        const uint32_t abs = abs_of(slice++, 0, 3);
        // Six blocks are set aside per case: home and the one after it for a second plane, then an
        // alternate at +2 and another at +4, so no target overlaps another.
        const uint32_t home = 8192 * blk, a1 = 8192 * (blk + 2), a2 = 8192 * (blk + 4);
        blk += 6;
        // Skipping 32 rows aims at the block's second page while the first is still erased, which
        // breaks the order of programming.
        const uint32_t row = home + (c.skip_page ? 32 : 0);
        for (const auto &k : c.knobs) {
            std::vector<std::string> args = {sl, "0", "3"};
            if (k[0] == "page")
                ASSERT_EQ(knob("sb-prog-fail", {"page", sl, "0", "3", std::to_string(row)}), 0);
            else if (k[0] == "block")
                ASSERT_EQ(knob("sb-prog-fail", {"block", sl, "0", "3", std::to_string(row + 5 * 32)}), 0);
            else if (k[0] == "ewt")
                ASSERT_EQ(knob("sb-ewt", args), 0);
            else
                ASSERT_EQ(knob("sb-alt-bad", {sl, "0", "3", k[0] == "bad1" ? "1" : "2"}), 0);
        }
        std::vector<cmd> alts;
        if (c.alt1)
            alts.push_back(alt_set(abs, 1, a1));
        if (c.alt2)
            alts.push_back(alt_set(abs, 2, a2));
        const unsigned e0 = (unsigned)rd(hw_gen3_eq_tail);
        host[0] = 0x5C;
        if (c.kind == DW) {
            // The alternates are passed as group 1 and so are set after the DW-Start in group 0,
            // but well before the commit two superbuffers later.
            ring(0, alts, {dw_start(abs, row, 30, c.planes)});
            ring(1, {to_sram(abs, 30 * 132, 1, host_bus)});
            ring(2, {}, {commit(abs, row)});
        } else {
            ring(1, {to_sram(abs, 30 * 132, 1, host_bus)});
            ring(2, {}, {}, {noewt(abs, row, 30, c.planes)});
        }
        idle();
        ASSERT_EQ(rd(hw_gen3_eq_tail), e0 + 1u);
        EXPECT_EQ(eqe(e0, 1), c.status);
        // The failure is charged to the command that programs: index 0 of group 0 for a commit,
        // index 0 of group 2 for the other form. The attention entry below follows with error bit
        // 24 or 26.
        EXPECT_EQ(eqe(e0, 7), (c.kind == DW ? 0u : 2u << 22) | 2u << 12 | 0xFFu << 24);
        hw_page_state st;
        for (unsigned pl = 0; pl < c.planes; pl++) {
            // Each plane is looked at in its own block, so a state that holds for only one of them
            // fails the case.
            stored_row(abs, row + pl * 8192, &st);
            EXPECT_EQ(st, c.home) << "home plane " << pl;
        }
        for (int a = 1; a <= 2; a++) {
            std::vector<uint8_t> got = stored_row(abs, a == 1 ? a1 : a2, &st);
            EXPECT_EQ(st, c.alt == a ? HW_PAGE_PROGRAMMED : HW_PAGE_ERASED) << "ALT" << a;
            if (c.alt == a) {
                EXPECT_EQ(got[0], 0x5C);
            }
        }
        EXPECT_EQ(attns().back(), (rd(hw_gen3_aq_tail) > 2047 ? 0u : 1u) | 2u << 4 | 1u << (24 + (c.kind == DW ? 0 : 2)));
        // The knobs stay set until switched off, and a fault left over would add to the next
        // case's.
        for (const char *k : {"sb-prog-fail", "sb-ewt", "sb-alt-bad"})
            ASSERT_EQ(knob(k, {"off"}), 0);
    }
}

TEST_F(Sb, AltSetAndScanReturnTheAlternateRowWords)
{
    const uint32_t abs = abs_of(2, 1, 0);
    // Both ways of setting an alternate are used: alt_set for ALT1, and for ALT2 an immediate
    // write of the row word to the channel's register, 0x24 into the 0x80-wide register range of
    // channel 1.
    ring(0, {alt_set(abs, 1, 0x4000), {q1(0x80, 0, 1 * 0x80 + 0x24, abs, 8), row_word(0, 0x8020)}});
    idle();
    // The scan leaves its answer at the start of the subchannel's read block, ALT1, ALT2 and a
    // zero word, and the transfer after it brings these 12 bytes to the host.
    ring(1, {flash(abs, 96, NAND3_CODE_SCAN), to_host(abs, 0, 12, back_bus)});
    idle();
    uint32_t w[3];
    memcpy(w, back.data(), 12);
    EXPECT_EQ(w[0], row_word(0, 0x4000));
    EXPECT_EQ(w[1], row_word(0, 0x8020)) << "the MVI-S form too";
    EXPECT_EQ(w[2], 0u);
    /* Gone with the power. */
    hw_card_set_power(card.get(), false);
    hw_card_set_power(card.get(), true);
    SetUpAgain();
    ring(1, {flash(abs, 96, NAND3_CODE_SCAN), to_host(abs, 0, 12, back_bus)});
    idle();
    memcpy(w, back.data(), 12);
    EXPECT_EQ(w[0], 0u);
    EXPECT_EQ(w[1], 0u);
}

/* Host-to-SRAM with 0x28 stores guard, application and reference tags per
 * row; the way back checks them and reports a kind-2 entry. */
TEST_F(Sb, ProtectionInformationIsStoredAndChecked)
{
    const uint32_t abs = abs_of(0, 2, 0), word = 200 * 132;
    for (uint32_t i = 0; i < 1024; i++)
        host[i] = (uint8_t)(i * 3);
    // The first tag command sets the reference tag for transfers into SRAM; tag(true, ...) below
    // does it for the way out. It must run before the transfer that uses it.
    ring(0, {tag(false, abs, 0x1000), {q1(0x20, 0x28, data_addr(word, 2), abs, 1023), host_bus}});
    idle();
    const uint16_t guard = hw_exec_crc16(host.data(), 512);
    // The guard is stored high byte first in the first two trailing bytes. Read as a little-endian
    // word its halves look swapped, and the application tag above it is 0.
    EXPECT_EQ(hw_ctrl_sram(card.get(), 0, 0, 2, word + 128), (uint32_t)(guard >> 8 | (guard & 0xFF) << 8));
    EXPECT_EQ(hw_ctrl_sram(card.get(), 0, 0, 2, word + 129), 0x00100000u) << "ref 0x1000, big-endian";
    EXPECT_EQ(hw_ctrl_sram(card.get(), 0, 0, 2, word + 132 + 129), 0x01100000u) << "the next row's tag is 0x1001";
    // The last column is word 5 of the error entry: bit 31 for the guard, 30 for the application
    // tag, 29 for the reference tag. The forced faults are armed for one time only, so the next
    // case shows its own bit alone.
    const struct { const char *name; std::vector<std::string> knob; uint32_t flags, t; uint32_t dif; } cases[] = {
        {"good, tagged", {}, 0x28, 0x1000, 0},
        {"good, guard only", {}, 0x20, 0, 0},
        {"wrong reference tag", {}, 0x28, 0x2000, 1u << 29},
        {"forced guard", {"crc", "1"}, 0x20, 0, 1u << 31},
        {"forced app", {"app", "1"}, 0x28, 0x1000, 1u << 30},
        {"forced ref", {"ref", "1"}, 0x28, 0x1000, 1u << 29},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.knob.empty()) {
            ASSERT_EQ(knob("sb-dif", c.knob), 0);
        }
        const unsigned e0 = (unsigned)rd(hw_gen3_eq_tail);
        std::vector<cmd> g;
        // The tag command comes before the transfer and so moves it from index 0 to index 1;
        // g.size() - 1 below follows that.
        if (c.flags == 0x28)
            g.push_back(tag(true, abs, c.t));
        g.push_back({q1(0x34, c.flags, data_addr(word, 2), abs, 1023), back_bus});
        ring(1, g);
        idle();
        EXPECT_EQ(memcmp(back.data(), host.data(), 1024), 0) << "the data moves anyway";
        if (!c.dif) {
            EXPECT_EQ(rd(hw_gen3_eq_tail), e0);
            continue;
        }
        // The transfer covers two rows, and with tag 0x2000 neither matches, but there is still
        // only one entry for the whole command.
        ASSERT_EQ(rd(hw_gen3_eq_tail), e0 + 1u);
        EXPECT_EQ(eqe(e0, 0), 2u << 21 | abs << 24);
        EXPECT_EQ(eqe(e0, 5), c.dif);
        EXPECT_EQ(eqe(e0, 7), (unsigned)(g.size() - 1) | 1u << 12 | 1u << 22 | 0xFFu << 24);
    }
}

TEST_F(Sb, SectorCopyMovesWholeRowsIntoAMirrorColumn)
{
    const uint32_t a = abs_of(1, 1, 0), m = abs_of(5, 3, 2);
    for (uint32_t i = 0; i < 528; i++)
        host[i] = (uint8_t)(i + 9);
    // Source and destination both start at word 128 of a row, in its trailing bytes, so 16 bytes
    // and then the next row's 512 move without a gap. The copy's second quadword carries the
    // destination address from bit 24 and the destination column from bit 16.
    ring(0, {{q1(0x20, 0, data_addr(128, 1), a, 527), host_bus},
             {q1(0x70, 0, data_addr(128, 1), a, 527), (uint64_t)data_addr(40 * 132 + 128, 3) << 24 | (uint64_t)m << 16}});
    idle();
    for (uint32_t i = 0; i < 528; i += 4) {
        uint32_t want;
        memcpy(&want, &host[i], 4);
        ASSERT_EQ(hw_ctrl_sram(card.get(), 0, 5, 3, 40 * 132 + 128 + i / 4), want) << i;
    }
}

TEST_F(Sb, ReadFaultKnobsGiveTheirStatusWords)
{
    const uint32_t abs = abs_of(6, 0, 1);
    seed(abs, 0, 0x30);
    // The number given with bits= comes back in the low bits of the status. It is also the only
    // one of the three faults that lets the data through; the other two leave 0xFF in SRAM.
    const struct { const char *knob; std::vector<std::string> extra; uint32_t status; bool intact; } cases[] = {
        {"sb-ue", {}, 0x40000000, false},
        {"sb-ce", {"bits=5"}, 0xC0000005, true},
        {"sb-io", {}, 0x20004000, false},
    };
    unsigned sb = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.knob);
        // The fault covers rows 3 to 4 of slice 6, channel 0, subchannel 1, so of the two reads
        // below only the second, of row 4, meets it.
        std::vector<std::string> args = {"6", "0", "1", "3", "4"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ASSERT_EQ(knob(c.knob, args), 0);
        const unsigned e0 = (unsigned)rd(hw_gen3_eq_tail);
        // Both reads load position 0 of the same block, so the transfer shows what the second one
        // left: 0x30 + 4 where the data is intact.
        ring(sb++, {flash(abs, 2, NAND3_CODE_READ), flash(abs, 4, NAND3_CODE_READ), to_host(abs, 2112 / 4, 512, back_bus)});
        idle();
        ASSERT_EQ(rd(hw_gen3_eq_tail), e0 + 1u) << "row 2 reads well";
        EXPECT_EQ(eqe(e0, 1), c.status);
        EXPECT_EQ(eqe(e0, 7) & 0xFFF, 1u);
        EXPECT_EQ(back[0], c.intact ? (uint8_t)(0x30 + 4) : 0xFF);
        ASSERT_EQ(knob(c.knob, {"off"}), 0);
    }
}

TEST_F(Sb, EraseFailureAndAHeldEraseCutByPower)
{
    const uint32_t abs = abs_of(0, 0, 0);
    seed(abs, 8192, 1);
    // Row 8200 is only a row inside the block that starts at 8192; the erase fails although it
    // names another row.
    ASSERT_EQ(knob("sb-erase-fail", {"0", "0", "0", "8200"}), 0);
    ring(0, {flash(abs, 8192, NAND3_CODE_ERASE)});
    idle();
    EXPECT_EQ(eqe(0, 1), 0x20004000u);
    hw_page_state st;
    stored_row(abs, 8192, &st);
    EXPECT_EQ(st, HW_PAGE_TORN) << "a failed erase leaves its block torn";

    seed(abs, 3 * 8192, 1);
    ASSERT_EQ(knob("sb-erase-hold", {"1"}), 0);
    ring(1, {flash(abs, 3 * 8192, NAND3_CODE_ERASE)});
    idle();
    // A held erase already counts as begun: the seeded page no longer reads as programmed, and its
    // last row is torn like the rest.
    stored_row(abs, 3 * 8192 + 31, &st);
    EXPECT_EQ(st, HW_PAGE_TORN) << "in flight";
    hw_card_set_power(card.get(), false);
    hw_card_set_power(card.get(), true);
    SetUpAgain();
    ASSERT_EQ(knob("sb-erase-hold", {"0"}), 0);
    stored_row(abs, 3 * 8192, &st);
    EXPECT_EQ(st, HW_PAGE_TORN) << "until erased again";
    // Superbuffer 1 can be rung again although it was never answered, because the power cycle
    // dropped the old one.
    ring(1, {flash(abs, 3 * 8192, NAND3_CODE_ERASE)});
    idle();
    stored_row(abs, 3 * 8192, &st);
    EXPECT_EQ(st, HW_PAGE_ERASED);
    EXPECT_EQ(rd(hw_gen3_aq_tail), 1u) << "only the erase after power returned is answered";
}

/* The power goes while the second of three columns programs: the first is
 * programmed, the second torn, the third erased, nothing answered. */
TEST_F(Sb, CutAfterTearsTheColumnItNamesAndAnswersNothing)
{
    const uint32_t cols[3] = {abs_of(0, 0, 0), abs_of(0, 1, 0), abs_of(1, 0, 0)}, row = 8192 * 7;
    std::vector<cmd> starts, data, commits;
    host[0] = 0x42;
    for (uint32_t a : cols) {
        starts.push_back(dw_start(a, row, 30, 1));
        data.push_back(to_sram(a, 30 * 132, 1, host_bus));
        commits.push_back(commit(a, row));
    }
    ring(0, {}, starts);
    ring(1, data);
    // Starts and data must be through before the knob is set, so that the power is cut among the
    // commits and nowhere earlier.
    idle();
    const uint64_t tail = rd(hw_gen3_aq_tail);
    // The number says how many columns still finish: with 1 the first is programmed and the cut
    // falls in the second.
    ASSERT_EQ(knob("sb-cut-after", {"1"}), 0);
    ring(2, {}, commits);
    idle();
    EXPECT_FALSE(hw_card_powered(card.get()));
    const hw_page_state want[3] = {HW_PAGE_PROGRAMMED, HW_PAGE_TORN, HW_PAGE_ERASED};
    for (unsigned i = 0; i < 3; i++) {
        hw_page_state st;
        std::vector<uint8_t> got = stored_row(cols[i], row, &st);
        EXPECT_EQ(st, want[i]) << "column " << i;
    }
    EXPECT_EQ(attn((unsigned)tail), 0u) << "no attention entry, not even the early one";
    EXPECT_EQ(attn((unsigned)tail + 1), 0u);
    /* The open DW-Starts went with the power: a commit now is a driver fault. */
    hw_card_set_power(card.get(), true);
    SetUpAgain();
    // The third column is used because its page is still erased: the refusal can then only come
    // from the lost DW-Start, not from the state of the page.
    ring(2, {}, {commit(cols[2], row)});
    idle();
    std::vector<std::string> h = log.take_hard_errors();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_NE(h[0].find("no delayed write open"), std::string::npos) << h[0];
}

TEST_F(Sb, HeldProgramPostsTheEarlyEntryAndFinalOnlyOnceReleased)
{
    const uint32_t abs = abs_of(3, 3, 3), row = 8192 * 2;
    ring(0, {}, {dw_start(abs, row, 30, 1)});
    idle();
    ASSERT_EQ(knob("sb-prog-hold", {"1"}), 0);
    ring(2, {}, {commit(abs, row)});
    idle();
    // The first entry answers the DW-Start of superbuffer 0, the second is the commit's early one
    // with bit 17. The page is not finished yet, so a driver must keep its data until the final
    // entry.
    EXPECT_EQ(attns(), (std::vector<uint32_t>{1u, 1u | 2u << 4 | 1u << 17}));
    ASSERT_EQ(knob("sb-prog-hold", {"0"}), 0);
    idle();
    EXPECT_EQ(attns().back(), 1u | 2u << 4);
    hw_page_state st;
    stored_row(abs, row, &st);
    EXPECT_EQ(st, HW_PAGE_PROGRAMMED);
}

TEST_F(Sb, DelayedWriteHardErrors)
{
    const uint32_t abs = abs_of(0, 1, 1);
    // One delayed write stays open on this column for all the cases, since none of the refused
    // commands closes it. The cases depend on that: the commit for row 96 must find one open for
    // row 64.
    ring(0, {}, {dw_start(abs, 64, 30, 1)});
    idle();
    const struct { const char *what; cmd c; const char *says; } cases[] = {
        {"second DW-Start", dw_start(abs, 96, 30, 1), "second DW-Start"},
        {"commit for another row", commit(abs, 96), "another row"},
        {"commit where none is open", commit(abs_of(0, 1, 2), 64), "no delayed write open"},
        {"DW-Start without its mark", {dw_start(abs, 64, 30, 1).q1, dw_start(abs, 64, 30, 1).q2 & ~(uint64_t)NAND3_DWSTART_MARK},
         "not a DW-Start"},
        {"alternate of another subchannel", alt_set(abs, 1, 0) /* fixed below */, "subchannel"},
    };
    unsigned sb = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cmd x = c.c;
        // A correct command is replaced by one for the ALT1 register of subchannel 2, 0x20 + 2,
        // while the column it names is subchannel 1.
        if (std::string(c.what).find("alternate") != std::string::npos)
            x.q1 = q1(0, 0x34, 1 * 0x80 + 0x20 + 2, abs, 4);
        ring(sb++, {}, {x});
        idle();
        std::vector<std::string> h = log.take_hard_errors();
        ASSERT_EQ(h.size(), 1u);
        EXPECT_NE(h[0].find(c.says), std::string::npos) << h[0];
    }
}

TEST_F(Sb, SeedReadAndTheKnobList)
{
    ASSERT_EQ(knob("sb-seed", {"2", "1", "0", "0", "0x3c"}), 0);
    // Row 5 shares page 0 with row 0, just seeded, and row 64 starts page 2 while page 1 is still
    // the next one to program.
    EXPECT_NE(knob("sb-seed", {"2", "1", "0", "5", "1"}), 0) << "its page is programmed";
    EXPECT_NE(knob("sb-seed", {"2", "1", "0", "64", "1"}), 0) << "not the block's next page";
    ASSERT_EQ(knob("sb-read", {"2", "1", "0", "0x41"}), 0);
    EXPECT_NE(knob("sb-read", {"2", "1", "0", "0x41", "pages"}), 0);
    // A read knob only returns whether it was accepted; what it read stands in the knob list. The
    // list is a copy, so the later page read needs a new call.
    std::vector<std::string> list = hw_knob_list(card.get());
    bool read_shown = false;
    for (const std::string &l : list)
        if (l.rfind("sb-read", 0) == 0) {
            read_shown = true;
            EXPECT_NE(l.find("2 1 0 0x41: erased, 512 bytes"), std::string::npos) << l;
            EXPECT_NE(l.find("first 0xff"), std::string::npos) << l;
        }
    ASSERT_EQ(knob("sb-read", {"2", "1", "0", "1", "page"}), 0);
    for (const std::string &l : hw_knob_list(card.get()))
        if (l.rfind("sb-read", 0) == 0) {
            // 16384 bytes are 32 rows of 512: the whole page is read, although row 1 was named,
            // without the bytes stored beside each row's data.
            EXPECT_NE(l.find("2 1 0 0x1 page: programmed, 16384 bytes"), std::string::npos) << l;
            EXPECT_NE(l.find("first 0x3c"), std::string::npos) << l;
        }
    EXPECT_TRUE(read_shown);
    for (const char *k : {"sb-pause", "sb-seed", "sb-read", "sb-ue", "sb-ce", "sb-io", "sb-prog-fail", "sb-erase-fail",
                          "sb-prog-hold", "sb-erase-hold", "sb-dif", "sb-no-early", "sb-ewt", "sb-alt-bad",
                          "sb-attn", "sb-eqe", "sb-cut-after", "sb-trace"}) {
        bool found = false;
        // The space after the name keeps a knob from being found through a longer one that begins
        // the same way.
        for (const std::string &l : list)
            found |= l.rfind(std::string(k) + " ", 0) == 0;
        EXPECT_TRUE(found) << k;
    }
}

TEST_F(Sb, TheRecorderKeepsDoorbellsCommandsAndEntries)
{
    // The log is emptied first so that the count of four below covers this superbuffer alone.
    hw_sb_log_clear(card.get());
    ASSERT_EQ(knob("sb-trace", {"on"}), 0);
    ring(6, {flash(abs_of(0, 0, 0), 0, NAND3_CODE_READ)});
    idle();
    std::vector<hw_sb_event> ev = hw_sb_log(card.get());
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].kind, HW_SB_DOORBELL);
    EXPECT_EQ(ev[0].word, 1ULL << 40 | 6 << 4);
    // The error entry comes before the command that caused it, because a command is recorded when
    // it is done, together with its result.
    EXPECT_EQ(ev[1].kind, HW_SB_EQE);
    EXPECT_EQ(ev[2].kind, HW_SB_CMD);
    // Slots are numbered through the groups: group 0 has slots 0 to 31, so the first command of
    // group 1 is slot 32.
    EXPECT_EQ(ev[2].slot, 32u);
    EXPECT_EQ(ev[2].result, 0x41000000u);
    EXPECT_EQ(ev[3].kind, HW_SB_ATTN);
    EXPECT_EQ(ev[3].word, 1u | 6u << 4 | 1u << 25);
    /* The trace puts the same in the model's log. */
    std::string all;
    for (const std::string &l : log.lines())
        all += l + "\n";
    for (const char *want : {"sb: doorbell 0x10000000060", "sb: error entry 00600000 41000000", "sb: 6 group 1 slot 32",
                             "-> 0x41000000", "sb: attention 0x2000061"})
        EXPECT_NE(all.find(want), std::string::npos) << want << " in\n" << all;
}

/* The same store in a card folder: what a commit programmed is in nand.img
 * and nand.state, and reads back after the folder is closed as a power cut
 * leaves it and opened again. */
TEST_F(Sb, ProgrammedPagesOutliveAPowerCutInTheCardFolder)
{
    const std::string dir = ztc_make_temp_dir("sb") + "/card";
    std::string err;
    // The fixture's own card is dropped first; the test then works on a card opened from the
    // folder.
    card.reset();
    ASSERT_EQ(hw_mkcard(dir, {0x50, 1u, {}, {}}, &err), 0) << err;
    const uint32_t cols[2] = {abs_of(1, 2, 3), abs_of(11, 0, 1)}, row = 8192 * 3;
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass);
        hw_card *c;
        ASSERT_EQ(hw_card_open(dir, &c, &err), 0) << err;
        card.reset(c);
        // Each opening gives a new card object, so it must be set up and given its DMA map again
        // before a superbuffer can run.
        SetUpAgain();
        hw_card_set_dma_map(card.get(), {fake_find, &map});
        if (pass == 0) {
            for (uint32_t a : cols) {
                for (uint32_t i = 0; i < 2 * 528; i++)
                    host[i] = (uint8_t)(i * 5 + a);
                ring(0, {}, {dw_start(a, row, 30, 1)});
                ring(1, {to_sram(a, 30 * 132, 1024, host_bus)});
                ring(2, {}, {commit(a, row)});
                idle();
            }
            EXPECT_EQ(rd(hw_gen3_eq_tail), 0u) << "programmed";
            // release gives up the pointer before the close, so that the fixture does not free the
            // card a second time.
            ASSERT_EQ(hw_card_close(card.release(), HW_END_RUNNING, &err), 0) << err;
            continue;
        }
        for (uint32_t a : cols) {
            // The same pattern is computed again as the expected data; it depends on the column,
            // so data mixed up between the two columns would show.
            for (uint32_t i = 0; i < 2 * 528; i++)
                host[i] = (uint8_t)(i * 5 + a);
            memset(back.data(), 0, 1024);
            // The two rows go to positions 0 and 1 of the read block, and one transfer of 1024
            // bytes joins their data, skipping the first row's trailing bytes.
            ring(3, {flash(a, row, NAND3_CODE_READ), flash(a, row + 1, NAND3_CODE_READ | 1),
                     to_host(a, (a & 3) * 2112 / 4, 1024, back_bus)});
            idle();
            std::vector<uint8_t> want(host.begin(), host.begin() + 512);
            want.insert(want.end(), host.begin() + 512, host.begin() + 1024);
            EXPECT_EQ(memcmp(back.data(), want.data(), 1024), 0) << "column 0x" << std::hex << a;
        }
        EXPECT_EQ(rd(hw_gen3_eq_tail), 0u);
        ASSERT_EQ(hw_card_close(card.release(), HW_END_STOP, &err), 0) << err;
    }
    // The last five characters, \"/card\", are cut off so that the temporary directory around the
    // card is removed too.
    ztc_remove_tree(dir.substr(0, dir.size() - 5));
}

} // namespace
