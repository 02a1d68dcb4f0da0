/* The port interface of an up 0x50 card: the parameter record, the error
 * packets the controller posts, the board power limit, the settings log
 * and the services carried from the second generation. */
#include <cstring>
#include <string>
#include <vector>

#include "frame/hw_card.h"
#include "gen2/hw_ctrl.h"
#include "gen2/hw_i2c.h"
#include "gen2/hw_rings.h"
#include "kplat/host.h"
#include "port/enor/enor.h"
#include "port/src/card/cardinfo.h"
#include "port/src/regs/chipregs.h"
#include "port/src/io/queues.h"
#include "port_v3/src/cardinfo_v3.h"
#include "port_v3/src/err_queue_v3.h"
#include "port_v3/src/port_if_v3.h"
#include "v3_up_card.h"

namespace {

// Exercises the port interface of a modelled 0x50 card: apart from the settings log test, each
// test brings the card up, changes card state or has the model post a packet, then calls the
// interface and checks the returned record, the model's registers, the NOR contents or the log.
// The steps of a test share the card state in st, and sram_per_ch and dp_mask are globals, so the
// tests that change those two put them back. The error packet tests need init_queue_config before
// anything is posted, and wait for the rings to go idle before reading a packet.
class PortIf : public V3Up {};

TEST_F(PortIf, ParametersOfOneAndTwoControllers)
{
    for (unsigned n : {1u, 2u}) {
        SCOPED_TRACE(n);
        // The first round leaves a one-controller card up, so the second has to start over before
        // up(2).
        if (n == 2)
            fresh();
        ASSERT_NE(up(n), nullptr);
        struct nemi_nand_params p;
        ASSERT_EQ(nemi_nand_get_params(st, &p, 0), 0);
        // A channel count that is not a multiple of four expects 186 sectors, a multiple of four
        // 180. The next test forces the count to 3 to reach the first case whatever the model's
        // own count is.
        EXPECT_EQ(p.sram_sectors_per_channel, st->fc[0].channels & 3 ? 186u : 180u);
        EXPECT_EQ(p.sram_sectors_reserved, 48u);
        EXPECT_EQ(p.sram_sector_size, 528u);
        EXPECT_EQ(p.columns, 8u);
        EXPECT_EQ(p.planes, 2u);
        EXPECT_EQ(p.sector_size, 512u);
        EXPECT_EQ(p.dma_rd_align, 128u);
        EXPECT_EQ(p.dma_wr_align, 64u);
        EXPECT_EQ(p.num_controllers, n);
        EXPECT_EQ(p.total_bytes, &st->total_bytes);
        EXPECT_EQ(p.slice_mask, 0xFFFu);
        // The scheduler gets the format buffer from byte 53 on, behind the port's own record.
        // Pointer and length skip the same 53 bytes, so the region still ends exactly where the
        // buffer does.
        EXPECT_EQ(p.sched_config, st->vformat_buf + 53);
        EXPECT_EQ(p.sched_config_len, st->vformat_len - 53);
        EXPECT_TRUE(p.flags & NEMI3_FLAG_ALWAYS);
        EXPECT_EQ(p.flags & NEMI3_FLAG_DIEID, (u64)NEMI3_FLAG_DIEID);
        EXPECT_EQ(p.controller_array, st->fc);
        /* The second controller's slices and meta-slices follow the first's. */
        u32 slices0 = st->fc[0].slices;
        // Absolute slice numbers run on across controllers. With 12 slices on the first, a second
        // controller's working mask of 0xFFF becomes 0xFFF000, while with one controller the shift
        // is 0.
        EXPECT_EQ(p.controllers[n - 1].abs_slice_mask, st->fc[n - 1].working_mask << (n == 2 ? slices0 : 0));
        EXPECT_EQ(p.meta_slices[0].first, st->fc[0].ms2sl[0].first);
        if (n == 2) {
            EXPECT_EQ(p.meta_slices[st->fc[0].meta_slices].first, st->fc[1].ms2sl[0].first + slices0);
            // The bits here are absolute slice numbers as well: both slices of the second
            // controller's first meta slice are moved up by slices0 before they become a mask.
            EXPECT_EQ(p.ms_slice_bits[3][0], (1u << (st->fc[1].ms2sl[0].first + slices0)) |
                                                 (1u << (st->fc[1].ms2sl[0].second + slices0)));
        }
        EXPECT_TRUE(nemi_nand_is_v2(&p));
    }
}

TEST_F(PortIf, SramCapChannelsAndRefusals)
{
    ASSERT_NE(up(), nullptr);
    struct nand_fc *fc = &st->fc[0];
    struct nemi_nand_params p;
    const u16 channels = fc->channels;
    fc->channels = 3;
    ASSERT_EQ(nemi_nand_get_params(st, &p, 0), 0);
    EXPECT_EQ(p.sram_sectors_per_channel, 186u);
    // With four channels the setting takes effect: sram_per_ch of 64 brings the result down to
    // 124, below the 180 or 186 of the default setting 0.
    fc->channels = 4;
    sram_per_ch = 64;
    ASSERT_EQ(nemi_nand_get_params(st, &p, 0), 0);
    EXPECT_EQ(p.sram_sectors_per_channel, 124u);
    sram_per_ch = 0;
    fc->channels = channels;

    // The two null arguments give different codes: a missing card is -ENODEV, a missing result
    // record -EINVAL.
    EXPECT_EQ(nemi_nand_get_params(nullptr, &p, 0), -ENODEV);
    EXPECT_EQ(nemi_nand_get_params(st, nullptr, 0), -EINVAL);
    // An empty controller mask is refused as well, and this is the case that logs. The mask goes
    // back before the fixture takes the card down.
    const u32 mask = st->fc_mask;
    st->fc_mask = 0;
    EXPECT_EQ(nemi_nand_get_params(st, &p, 0), -EINVAL);
    st->fc_mask = mask;
    EXPECT_EQ(port_dmesg_count("Failed to load SCH because none of the controllers are present"), 1);
}

/* The 0x50 parts are web parts without toggle: never dual plane. A toggle
 * part in the card's place shows the card's bit of dp_mask. */
TEST_F(PortIf, DualPlaneByCardIndex)
{
    ASSERT_NE(up(), nullptr);
    struct nand_fc *pfc = st->primary_fc;
    const struct cardinfo *own = pfc->part_row, *toggle = nullptr;
    // Takes the first toggle row of the V3 table. The ASSERT after the loop stops the test if the
    // table holds none, because the rows below would then store a null part_row.
    for (int i = 0; i < CARDINFO_V3_ROWS && !toggle; i++)
        if (is_v2toggle_dbid(cardinfo_v3_row(i)->dbid))
            toggle = cardinfo_v3_row(i);
    ASSERT_NE(toggle, nullptr);
    // The name selects the bit of dp_mask: "b" is bit 1, so mask 0x1 leaves it off and 0x2 turns
    // it on. Two letters count on after z, which makes "ab" 26 + 1 = 27, and "a?" is expected at
    // bit 63. The last row has every bit set but keeps the card's own part, so the part alone
    // decides it.
    const struct {
        const char *name;
        u64 mask;
        bool toggle_part, dual;
    } rows[] = {
        {"b", 0x1, true, false}, {"b", 0x2, true, true},        {"ab", 1ull << 27, true, true},
        {"ab", 0x2, true, false}, {"a?", 1ull << 63, true, true}, {"a", ~0ull, true, true},
        {"a", ~0ull, false, false},
    };
    // The loop overwrites the name, the part row and dp_mask of a running card, so all three are
    // kept or known here and put back at the end.
    char saved[sizeof(st->name)];
    memcpy(saved, st->name, sizeof(saved));
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.mask) + (r.toggle_part ? " toggle" : ""));
        snprintf(st->name, sizeof(st->name), "%s", r.name);
        dp_mask = r.mask;
        pfc->part_row = r.toggle_part ? toggle : own;
        struct nemi_nand_params p;
        ASSERT_EQ(nemi_nand_get_params(st, &p, 0), 0);
        EXPECT_EQ((p.flags & NEMI3_FLAG_DUAL_PLANE) != 0, r.dual);
    }
    pfc->part_row = own;
    dp_mask = ~0ull;
    memcpy(st->name, saved, sizeof(saved));
}

TEST_F(PortIf, PowerLimitReachesTheMonitor)
{
    ASSERT_NE(up(), nullptr);
    ASSERT_TRUE(st->sensors_ok);
    EXPECT_EQ(nemi_nand_set_power_limit(st, 7680), 0);
    // The register holds a third of the limit as a 16-bit value: 7680 / 3 = 2560 = 0x0A00.
    EXPECT_EQ(hw_i2c_monitor_reg(pc.card, 16), 0x0A00);
    EXPECT_EQ(nemi_nand_set_power_limit(st, 25000), 0);
    // The same value built from its two bytes: 25000 / 768 = 32 (0x20) is the high byte and 8333 %
    // 256 = 141 (0x8D) the low one, giving 0x208D.
    EXPECT_EQ(hw_i2c_monitor_reg(pc.card, 16), (int)((25000 / 768) << 8 | (25000 / 3) % 256));
    // Without working sensors the call still returns 0 but writes nothing, so the register keeps
    // the value for 25000 rather than 15360.
    st->sensors_ok = 0;
    EXPECT_EQ(nemi_nand_set_power_limit(st, 7680 * 2), 0);
    st->sensors_ok = 1;
    EXPECT_EQ(hw_i2c_monitor_reg(pc.card, 16), (int)((25000 / 768) << 8 | (25000 / 3) % 256));
}

TEST_F(PortIf, ChangedSettingsAreLoggedInOrder)
{
    // With both settings at their defaults the dump logs nothing, which also shows that earlier
    // tests left them restored.
    nemi_dump_module_params();
    EXPECT_EQ(port_dmesg_count("Module param"), 0);
    sram_per_ch = 64;
    dp_mask = 0x2;
    nemi_dump_module_params();
    // The defaults return before the log is examined, so a failing comparison below cannot leak
    // the settings into later tests.
    sram_per_ch = 0;
    dp_mask = ~0ull;
    std::vector<std::string> got;
    // Cuts off whatever the log puts in front of the message, so only text and order are compared.
    for (const std::string &l : plat_dmesg_lines())
        if (l.find("Module param") != std::string::npos)
            got.push_back(l.substr(l.find("Module param")));
    EXPECT_EQ(got, (std::vector<std::string>{"Module param sram_per_ch set to 0x40",
                                             "Module param dp_mask set to 0x2"}));
}

/* Packets the controller posts through its error ring. */
TEST_F(PortIf, ErrorPacketsByResponseType)
{
    ASSERT_NE(up(), nullptr);
    struct nand_fc *fc = &st->fc[0];
    ASSERT_EQ(init_queue_config(fc), 0);
    const u32 ms = 1;
    // Words 1 and 2 describe the first slice of the meta slice, words 4 and 5 the second; word 3
    // is posted as 0. A slice whose first word has bit 13 set brought no ESR: no_esr gets bit 0
    // for the first slice and bit 1 for the second, so 3 means neither. Such a slice reports
    // status 0 and position 0. The front-end types need no slice words, as word 0 alone decides
    // which side gets 256 and which 4.
    const struct {
        const char *what;
        u32 w0, w1, w2, w4, w5;
        int rc;
        u32 status0, status1;
        u8 no_esr;
        u64 pos0, pos1;
        const char *line;      /* logged once, or null: no "Unexpected ESR" */
    } rows[] = {
        {"both slices", 0x600000 | ms << 28 | 0x25, 0x80000000, 0x10, 0x40000000, 0, 0, 2, 4, 0, 0x7FFF7F, 0x7FFFFF,
         nullptr},
        {"neither slice", 0x600000 | ms << 28 | 0x26, 1u << 13, 0, 1u << 13, 0, 0, 0, 0, 3, 0, 0, nullptr},
        {"one slice", 0x600000 | ms << 28 | 0x27, 1u << 13, 0, 0x80000000, 0x1, 0, 0, 2, 1, 0, 0x7FFFF7,
         "Unexpected ESR on one slice of meta-slice(esr_info=0x1)"},
        {"front end, first", 0x400000 | 0x30, 0, 0, 0, 0, 0, 256, 4, 0, 0, 0, nullptr},
        {"front end, second", 0x800000 | 0x31, 0, 0, 0, 0, 0, 4, 256, 0, 0, 0, nullptr},
        {"front end, both", 0xC00000 | 0x32, 0, 0, 0, 0, 0, 256, 256, 0, 0, 0, nullptr},
        {"nothing to decode", 0x33, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        plat_dmesg_clear();
        // Taken before the packet is posted, because the model also adds a response at this
        // position and the end of the round has to clear it.
        const u64 rins = fc_reg_read(fc, FCR_responsequeueinsertionptr);
        knob("ring-error", {"0", "0x8000", std::to_string(r.w0), std::to_string(r.w1), std::to_string(r.w2), "0",
                            std::to_string(r.w4), std::to_string(r.w5)});
        ASSERT_TRUE(hw_rings_wait_idle(pc.card, 5000));
        const u16 off = fc->err_off;
        struct err_queue_info info = {};
        u32 frozen = 0;
        EXPECT_EQ(nemi_nand_err_queue_get_info(fc, &info, &frozen), r.rc);
        EXPECT_EQ(info.tag, r.w0 & 0xFFF);
        EXPECT_EQ(info.resp_type, r.w0 & 0xE00000);
        EXPECT_EQ(info.status[0], r.status0);
        EXPECT_EQ(info.status[1], r.status1);
        EXPECT_EQ(info.no_esr, r.no_esr);
        EXPECT_EQ(info.position[0], r.pos0);
        EXPECT_EQ(info.position[1], r.pos1);
        EXPECT_EQ(frozen, 0u);
        // A decoded packet is consumed: the offset moves on by one 32-byte slot and the slot's
        // last byte, its valid mark, is zeroed.
        EXPECT_EQ(fc->err_off, (u16)(off + 32));
        EXPECT_EQ(fc->err_ring[off + 31], 0);
        // The log was cleared at the start of the round, so the count belongs to this packet
        // alone.
        EXPECT_EQ(port_dmesg_count("Unexpected ESR"), r.line ? 1 : 0);
        if (r.line) {
            EXPECT_EQ(port_dmesg_count(r.line), 1);
        }
        /* The 0x8000 response that came with it is consumed. */
        memset(fc->resp_ring + rins, 0, 2);
        // Both removal pointers catch up with what was consumed, so the next round posts into
        // rings that look empty to the card.
        fc_reg_write(fc, FCR_errqueueremovalpointer, fc->err_off);
        fc_reg_write(fc, FCR_responsequeueremovalpointer, rins + 2);
    }
}

TEST_F(PortIf, ErrorPacketsLeftInPlace)
{
    ASSERT_NE(up(), nullptr);
    struct nand_fc *fc = &st->fc[0];
    ASSERT_EQ(init_queue_config(fc), 0);
    struct err_queue_info info = {};
    u32 frozen = 0;

    /* Nothing posted yet: the slot is not valid. */
    EXPECT_EQ(nemi_nand_err_queue_get_info(fc, &info, &frozen), -ENOENT);
    EXPECT_EQ(port_dmesg_count("ERRP : Offset     0 H 00000000"), 1);

    // Type 0x200000 is refused with -EINVAL, yet status[0] is filled in. The packet is not
    // consumed: the offset stays and the valid byte keeps its 0xFF.
    knob("ring-error", {"0", "0x8000", std::to_string(0x200000 | 0x41)});
    ASSERT_TRUE(hw_rings_wait_idle(pc.card, 5000));
    EXPECT_EQ(nemi_nand_err_queue_get_info(fc, &info, &frozen), -EINVAL);
    EXPECT_EQ(info.status[0], 32768u);
    EXPECT_EQ(fc->err_off, 0u);
    EXPECT_EQ(fc->err_ring[31], 0xFF);
    EXPECT_EQ(frozen, 0u);

    /* An unknown type in the next slot freezes the card without parking. */
    fc->err_off = 32;
    // The refused packet still occupies slot 0, so the test steps past it by hand. The offset and
    // the cur_err pointer have to move together, as both name the slot to read.
    fc->cur_err = fc->err_ring + 32;
    knob("ring-error", {"0", "0x8000", std::to_string(0xA00000 | 0x42)});
    ASSERT_TRUE(hw_rings_wait_idle(pc.card, 5000));
    EXPECT_EQ(nemi_nand_err_queue_get_info(fc, &info, &frozen), ERRQ_FROZEN);
    EXPECT_EQ(frozen, 1u);
    EXPECT_EQ(fc->err_off, 32u);
    EXPECT_EQ(fc->err_ring[32 + 31], 0xFF);
    // 10485760 is 0xA00000, the type bits of word 0 without the tag 0x42.
    EXPECT_EQ(port_dmesg_count("Unknown resp-type 10485760 in error packet"), 1);
    EXPECT_EQ(port_dmesg_count("The card is in frozen state"), 1);
}

TEST_F(PortIf, InterruptRecordExchange)
{
    ASSERT_NE(up(), nullptr);
    // Static, so that the lambda can use it without a capture; a capturing lambda would not
    // convert to the plain function pointer in the record.
    static std::atomic<int> calls{0};
    struct nemi_nand_intr_handler mine = {[](void *) { calls++; }, nullptr};
    nemi_nand_register_interrupt_handlers(st, &mine);
    EXPECT_EQ(st->intr_handler.load(), &mine);
    /* The legacy rings nobody configured read equal at once. */
    nemi_nand_unregister_interrupt_handlers(st);
    EXPECT_EQ(st->intr_handler.load(), &st->default_intr);
    EXPECT_EQ(port_dmesg_count("did not drain"), 0);
}

/* The whole format buffer goes to NOR as it stands, whatever part of it
 * the scheduler changed. */
TEST_F(PortIf, FlashFormatReadsBackWhatWasWritten)
{
    ASSERT_NE(up(), nullptr);
    const u32 len = st->vformat_len;
    // Keeps the fixed offsets in the table valid; the furthest of them, 4095, needs more than 4095
    // bytes.
    ASSERT_GT(len, 4096u);
    const struct {
        u32 off, n;
    } rows[] = {{53, 1}, {100, 3}, {511, 2}, {1000, 517}, {4095, 1}, {len - 7, 7}, {53, len - 53}};
    // Copies the whole buffer, including the 53 bytes no row touches, so the comparison also
    // catches a write that disturbs the record. The changes add up from row to row, just as they
    // do in vformat_buf.
    std::vector<u8> want(st->vformat_buf, st->vformat_buf + len);
    u8 seed = 1;
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.off) + "+" + std::to_string(r.n));
        for (u32 i = 0; i < r.n; i++)
            want[r.off + i] = st->vformat_buf[r.off + i] = (u8)(seed * 37 + i);
        // A new seed gives each row other bytes, so an overlapping row really changes the buffer.
        // Byte 53 is 37 after the first row and (u8)(7 * 37) = 3 after the last.
        seed++;
        ASSERT_EQ(nemi_nand_flash_format(st), 0);
        std::vector<u8> got(len);
        ASSERT_EQ(enor_read(st->nor_vformat, got.data(), 0, len), 0);
        EXPECT_EQ(got, want);
    }
}

} // namespace

namespace {

/* The switches carried from the second generation act on registers the
 * 0x50 model keeps. */
TEST_F(PortIf, CarriedSwitchesReachTheCard)
{
    ASSERT_NE(up(), nullptr);
    struct nand_fc *fc = &st->fc[0];
    const u32 mask = (u32)fc->working_mask;
    auto misc_setup = [&](unsigned s) { return hw_ctrl_reg(pc.card, 0, s, 0x8640); };

    nemi_nand_enable_esr(fc, mask);
    for (unsigned s = 0; s < fc->slices; s++)
        EXPECT_TRUE(misc_setup(s) & 0x100) << s;
    /* A direct write reaches both slices of a meta slice: keep the first. */
    const unsigned a = fc->ms2sl[0].first, b = fc->ms2sl[0].second, c = fc->ms2sl[1].first;
    // Leaves out both slices of the first meta slice, not just one, since a write meant for the
    // other would clear the bit in both.
    nemi_nand_disable_esr(fc, mask & ~(1u << a | 1u << b));
    EXPECT_TRUE(misc_setup(a) & 0x100);
    EXPECT_TRUE(misc_setup(b) & 0x100);
    EXPECT_FALSE(misc_setup(c) & 0x100);

    EXPECT_EQ(nemi_nand_enable_image_scrub_intr(st), 0);
    // Only bit 0x10 is tested, so the check does not depend on the register's other bits. The
    // alert register below is compared as a whole.
    EXPECT_TRUE(fc_reg_read(fc, FCR_DmaReadParityDetection) & 0x10);
    EXPECT_EQ(nemi_nand_disable_image_scrub_intr(st), 0);
    EXPECT_FALSE(fc_reg_read(fc, FCR_DmaReadParityDetection) & 0x10);

    EXPECT_EQ(nemi_nand_enable_power_alert_intr(st), 0);
    EXPECT_EQ(fc_reg_read(fc, FCR_AlertIntEnable), 1u);
    EXPECT_EQ(nemi_nand_disable_power_alert_intr(st), 0);
    EXPECT_EQ(fc_reg_read(fc, FCR_AlertIntEnable), 0u);
}

} // namespace
