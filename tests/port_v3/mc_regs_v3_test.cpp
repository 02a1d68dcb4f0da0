/* Module-controller programming over a modelled 0x50 card after geometry
 * discovery: what each routine leaves in the module controllers, on a V3
 * board and, where the form differs, on a board without module-controller
 * sensors. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gen2/hw_ctrl.h"
#include "port/src/card/cardinfo.h"
#include "port/src/regs/imem.h"
#include "port_v3/src/cardinfo_v3.h"
#include "port_v3/src/geometry_v3.h"
#include "port_v3/src/mc_regs_v3.h"
#include "v3_card.h"

namespace {

constexpr u64 kWorking = 0xFFF;

class McRegsV3 : public V3CardTest {
protected:
    void SetUp() override
    {
        plug();
        ASSERT_EQ(init_find_gw_geometry(fc), 0);
    }
    /* The last word the port wrote into meta slice m's direct-write register. */
    u64 direct_word(unsigned m) const { return hw_ctrl_gw_reg(card.pc.card, 0, 0x30800 + 0x1000 * m); }
    void clear_on_working(u32 off) { directwrite_common(fc, nullptr, off, 0, kWorking); }
};

TEST_F(McRegsV3, DmaControlAddressesTheUnitsBlock)
{
    struct unit_case {
        u32 unit;
        u32 addr;
    };
    const u32 lba[NAND_MAX_SLICES] = {}, bytes[NAND_MAX_SLICES] = {0x12};
    for (const unit_case &c : {unit_case{0, 0x0000}, unit_case{3, 0x6000}, unit_case{5, 0xFFC0}}) {
        SCOPED_TRACE(c.unit);
        write_dma_control(fc, c.unit, 1, 8, 0x80000000, 0, lba, bytes);
        EXPECT_EQ(direct_word(0), (u64)(0x80080012u) << 32 | c.addr);
    }
}

TEST_F(McRegsV3, SubchannelStatusKeepsADieThatNeverFinishesPending)
{
    knob("die-reset", {"0", "3", "0", "0", "hang"});
    knob("die-reset", {"0", "6", "0", "0", "fail"});
    struct poll_case {
        u32 tries;
        u16 succeeded, failed, pending;
    };
    /* A routine's status reads busy for two polls and lands on the third. */
    const poll_case cases[] = {
        {0, 0, 0, (u16)kWorking},
        {2, 0, 0, (u16)kWorking},
        {3, (u16)(kWorking & ~0x48u), 0x40, 0x08},
    };
    const u32 none[NAND_MAX_SLICES] = {};
    for (const poll_case &c : cases) {
        SCOPED_TRACE(c.tries);
        u32 lba[NAND_MAX_SLICES] = {};
        reset_subchan_status(fc, 0, 0, kWorking);
        write_dma_control(fc, 0, kWorking, imem_get_instr_offset(fc, 8), 0x80000000, 0, none, none);
        write_dma_descriptor(fc, none, 0, kWorking, lba);
        struct subchan_status out;
        memset(&out, 0xFF, sizeof(out));
        check_subchan_status2(fc, 0, 0, &out, kWorking, c.tries, 0);
        EXPECT_EQ(out.succeeded, c.succeeded);
        EXPECT_EQ(out.failed, c.failed);
        EXPECT_EQ(out.pending, c.pending);
        EXPECT_EQ(out.rsvd[0] | out.rsvd[1] | out.rsvd[2], 0);
    }
}

TEST_F(McRegsV3, ColumnOffsetTableFollowsTheDynamicEccBit)
{
    for (u32 step : {580u, 552u}) {
        SCOPED_TRACE(step);
        st->cap_mask = step == 580 ? st->cap_mask | 4 : st->cap_mask & ~4u;
        ASSERT_EQ(write_flash_column_offset_register(fc), 0);
        std::vector<uint32_t> want;
        for (u32 k = 0; k < 16; k++)
            want.push_back(k * step);
        for (unsigned s = 0; s < 12; s++)
            for (unsigned u = 0; u < 4; u++)
                EXPECT_EQ(hw_ctrl_table(card.pc.card, 0, s, u, 0xB00), want) << s << "/" << u;
    }
}

TEST_F(McRegsV3, SyncBitAndXorOnlyOnAV3Board)
{
    struct board_case {
        u8 card_type;
        u32 dbid;
        u32 sync;
        u32 xor_on;
    };
    const board_case cases[] = {{1, 0x11000000, 2, 1}, {1, 0x07000000, 6, 1}, {0, 0x07000000, 0, 0}};
    for (const board_case &c : cases) {
        SCOPED_TRACE(c.dbid + c.card_type);
        clear_on_working(0x81C0);
        clear_on_working(MC_V3_XOR);
        st->card_type = c.card_type;
        fc->part_row = get_card_info_table_entry(c.dbid, 0);
        set_sync_bit(fc);
        corvel_enable_xor(fc);
        for (unsigned s = 0; s < 12; s++) {
            EXPECT_EQ(mc(0, s, 0x81C0), 0x11000000u | c.sync) << s;
            EXPECT_EQ(mc(0, s, MC_V3_XOR), c.xor_on) << s;
        }
    }
}

TEST_F(McRegsV3, WriteOnWriteConfigurationOnEveryThirdSlice)
{
    ASSERT_EQ(imem_init(fc, "rt"), 0);
    struct wow_case {
        u32 rtl;
        s32 wow;
        u32 value;
    };
    /* The runtime image holds routine 16 in slot 12 and 18 in slot 14. */
    const wow_case cases[] = {{74847, 1, 0x21D1}, {62900, 1, 0x5E1}, {74847, 0, 0xCE0}};
    for (const wow_case &c : cases) {
        SCOPED_TRACE(c.value);
        fc->rtl_rev = c.rtl;
        enable_wow = c.wow;
        init_global_wow_config(fc);
        for (unsigned s : {0, 3, 6, 9})
            EXPECT_EQ(mc(0, s, 0x8480), c.value) << s;
        /* A direct write reaches both controllers of a meta slice: those
         * without one of the four keep nothing. */
        for (unsigned s : {4, 5, 10, 11})
            EXPECT_EQ(mc(0, s, 0x8480), 0u) << s;
    }
    enable_wow = 1;
}

TEST_F(McRegsV3, StaggeringWritesOnlyTheListedMetaSlices)
{
    ASSERT_EQ(imem_init(fc, "rt"), 0);
    struct stagger_req req = {};
    u64 before[6];
    for (unsigned m = 0; m < 6; m++)
        before[m] = direct_word(m);
    corvel_enable_staggering(fc, &req);
    for (unsigned m = 0; m < 6; m++)
        EXPECT_EQ(direct_word(m), before[m]) << m;

    /* One entry: meta slice 1's two controllers take (1 x 5 + 1) x 250 MHz
     * << 16 in routine 1's staggering word (slot 1) and routine 11's (not in
     * the runtime image: its all-ones start leaves slot 15). */
    req.n = 1;
    req.e[0] = {1, 0};
    fc->stagger_words[0] = 3;
    fc->stagger_words[1] = 5;
    corvel_enable_staggering(fc, &req);
    u32 base = fc->part_row->imem_base;
    for (unsigned s = 0; s < 6; s++) {
        u32 r1 = hw_ctrl_imem(card.pc.card, 0, s, 0, 16 + base);
        u32 r11 = hw_ctrl_imem(card.pc.card, 0, s, 0, 15 * 16 + base);
        if (s == 2 || s == 3) {
            EXPECT_EQ(r1, (1500u << 16) + 3) << s;
            EXPECT_EQ(r11, (1500u << 16) + 5) << s;
        } else {
            EXPECT_NE(r1, (1500u << 16) + 3) << s;
        }
    }
}

TEST_F(McRegsV3, ChannelSetupByBoardAndFlashKind)
{
    const struct cardinfo *web = get_card_info_table_entry(0x11000000, 0);
    u32 field = ((u32)web->chan_setup[0] << 8) & 0x7F00;
    struct setup_case {
        u8 card_type;
        u32 dbid;
        s32 level;
        u32 value;
        u32 off;
        u32 want;
    };
    const setup_case cases[] = {
        {1, 0x11000000, 0, 0x1A5, 0x88C0, 0xA5 | field | (((u32)web->chan_setup[1] << 16) & 0xF0000)},
        {1, 0x11000000, 3, 0x1A5, 0x88C0, 0xA5 | field | 0x30000},
        {1, 0x01000000, 0, 0xAB1234, 0x88C0, 0xAB9234},
        /* Without module-controller sensors: one register per unit, with
         * routine 1's start (slot 1 of the init image: none, all ones). */
        {0, 0x11000000, 0, 0x12, 0x2700, 0x0F000000 | 0xF0008000 | 0x12},
    };
    for (const setup_case &c : cases) {
        SCOPED_TRACE(c.want);
        st->card_type = c.card_type;
        fc->part_row = get_card_info_table_entry(c.dbid, 0);
        read_retry_level = c.level;
        corvel_write_chan_misc_setup(fc, c.value);
        for (unsigned s = 0; s < 12; s++)
            EXPECT_EQ(mc(0, s, c.off), c.want) << s;
    }
    read_retry_level = 0;
}

} // namespace
