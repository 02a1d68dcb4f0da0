/* The subchannel status decoders: an error-queue entry's word into its
 * back-end status bit, and an error-response packet's slice status with
 * its details and the freezes an impossible combination brings, none of
 * which stops the host. */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "diagnostic/pxmdebug.h"
#include "kplat/host.h"
#include "port/src/io/nand.h"
#include "port_v3/src/port_sched.h"

namespace {

// Fills the other bytes with 0xA5, so a decoder that read outside the second word would pick up
// stray bits instead of convenient zeros.
sb_eqe entry(u32 status)
{
    sb_eqe e;
    memset(&e, 0xA5, sizeof(e));
    u8 *b = (u8 *)&e.w[1];
    // Lays the word out lowest byte first: 0x04004000 becomes 00 40 00 04 from w[1] on, whatever
    // the host's byte order.
    for (int i = 0; i < 4; i++)
        b[i] = (u8)(status >> (8 * i));
    return e;
}

TEST(BrelanStatus, EntryWordDecodesByTheFirstRuleThatMatches)
{
    // Several rows set more than one flag to pin the order of the rules: 0x60000000 has both the
    // timeout and the data error bit and must give 512, not the 4 of a data error alone. The index
    // or source sits in bits 14-15, so 0x0400C000 carries 3 and 0x20008000 carries 2.
    const struct { const char *what; u32 status, want; u32 plane; } cases[] = {
        {"not executed", 1u << 13, 2, 0},
        {"top byte 0x80", 0x80000000, 2, 0},
        {"top byte 0x81 (an erased page is no data error)", 0x81000000, 2, 0},
        {"error class, data error", 0xC0000000, 32, 0},
        {"error class alone", 0x82000000, 2, 0},
        {"alternate used, index 1", 0x04004000, 2048, 0},
        {"alternate used, index 3", 0x0400C000, 8192, 0},
        {"alternate flagged, index 0", 0x04000000, 0, 0},
        {"timeout and data error, source 0", 0x60000000, 512, 0},
        {"timeout source 1", 0x20004000, 1, 0},
        {"timeout source 2", 0x20008000, 128, 0},
        {"timeout source 3 is refused, not fatal", 0x2000C000, 256, 0},
        {"data error on an erased page", 0x41000000, 1024, 0},
        {"data error", 0x40000000, 4, 0},
        {"collision", 0x08000000, 16, 0},
        {"plane 0", 0x00010000, 8192, 1},
        {"plane 1", 0x00020000, 8192, 2},
        {"both planes", 0x00030000, 8192, 3},
        {"nothing known", 0x00000001, 4, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sb_eqe e = entry(c.status);
        // Reset for each row; an expected plane of 0 therefore also holds when the decoder leaves
        // the output alone.
        u32 plane = 0;
        EXPECT_EQ(nemi_nand_parse_subchn_status(&e, &plane), c.want);
        EXPECT_EQ(plane, c.plane);
    }
    /* Without an output a plane error still decodes, and nothing is stored. */
    sb_eqe e = entry(0x00010000);
    EXPECT_EQ(nemi_nand_parse_subchn_status(&e, nullptr), 8192u);
}

class SlowDecoder : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat_dmesg_clear();
        ASSERT_EQ(pxmdebug_init(), 0);
        ASSERT_EQ(pxmdebug_register("ztcporta", 7, (u32)-1, 0, &ctrl, nullptr), 0);
        fc.reset(new nand_fc());
        fc->dbg = ctrl;
        // The collision check further down relies on this width of 12: two bits less leaves the
        // mask 0x3FF.
        for (auto &si : fc->slice_info)
            for (auto &b : si.lba_bits)
                b = 12;
        memset(&info, 0, sizeof(info));
    }
    void TearDown() override
    {
        EXPECT_EQ(pxmdebug_unregister(ctrl), 0);
        pxmdebug_exit();
    }
    u32 decode(u32 order, u32 status, u32 *frozen)
    {
        return intr_resp_parse_subchannel_status_slow(fc.get(), order, 2, 1, 3, status, &info, frozen);
    }
    // Counts matching lines, not matches: a line holding the text twice adds one.
    static int count(const std::string &text)
    {
        int n = 0;
        for (const std::string &l : plat_dmesg_lines())
            n += l.find(text) != std::string::npos;
        return n;
    }

    struct pxmdebug_ctrl *ctrl = nullptr;
    std::unique_ptr<nand_fc> fc;
    err_queue_info info;
};

TEST_F(SlowDecoder, StatusWordsAndTheirDetails)
{
    // The expectations differ from those for an error-queue entry: 0x81000000 gives 1024 here and
    // 2 there, so the two tables cannot be merged. The second detail comes from bits 16 up:
    // 0x202D0000 yields 0x2D, while 0x20ae8000 yields 0x2E because bit 23 is dropped. In
    // 0xC000003B the low byte 0x3B is cut to five bits, 0x1B.
    const struct {
        const char *what;
        u32 order, status, want;
        u8 detail0, detail1;
        u32 extra;
    } cases[] = {
        {"error class with data error keeps bits 0-4", 1, 0xC000003B, 32, 0, 0, 0x1B},
        {"error class, erased page", 0, 0x81000000, 1024, 0, 0, 0},
        {"error class, extended", 0, 0x90000000, 8, 0, 0, 0},
        {"error class alone", 0, 0x80000000, 0, 0, 0, 0},
        {"timeout source 0 with its details", 0, 0x202D0000, 512, 1, 0x2D, 0},
        {"timeout source 2", 1, 0x20ae8000, 128, 2, 0x2E, 0},
        {"data error", 0, 0x40000000, 4, 0, 0, 0},
        {"data error, erased", 0, 0x41000000, 1024, 0, 0, 0},
        {"nothing flagged", 0, 0x00000007, 0, 0, 0, 0},
        {"alternate index 1", 0, 0x04154000, 2048, 3, 0x15, 0},
        {"alternate index 1, extended", 1, 0x14004000, 0x8800, 3, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        memset(&info, 0, sizeof(info));
        u32 frozen = 0;
        EXPECT_EQ(decode(c.order, c.status, &frozen), c.want);
        EXPECT_EQ(frozen, 0u);
        // Each order has its own pair of detail bytes: order 1 is checked at plane_err[2] and [3].
        EXPECT_EQ(info.plane_err[c.order * 2], c.detail0);
        EXPECT_EQ(info.plane_err[c.order * 2 + 1], c.detail1);
        EXPECT_EQ(info.extra[c.order], c.extra);
    }
    // The loop does not clear freeze between rows, so one look here covers them all.
    EXPECT_EQ(fc->freeze, 0);
    EXPECT_EQ(count("frozen state"), 0);
}

TEST_F(SlowDecoder, ImpossibleCombinationsFreezeAndReturn)
{
    // The tabs belong to the logged text and must match exactly. 67108864 is 0x04000000 printed in
    // decimal.
    const struct { const char *what; u32 status, want; const char *detail; } cases[] = {
        {"timeout source 3", 0x2000C000, 256,
         "INTR_STATUS_TIMEOUT received; schannel_status \t\t\t\t\t\t\t0x2000c000"},
        {"collision", 0x08000000, 16, "INTR_STATUS_COLLISION received; schannel_status \t\t\t\t0x8000000"},
        {"alternate used without its index", 0x04000000, 0, "Conflicting schannel status 67108864 and alternate used 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The log and the freeze mark are cleared so that each row has to produce its own single
        // message and its own freeze.
        plat_dmesg_clear();
        fc->freeze = 0;
        memset(&info, 0, sizeof(info));
        info.raw[6] = 0x1C000ABC;   /* the second slice's discarded operation */
        u32 frozen = 0;
        EXPECT_EQ(decode(1, c.status, &frozen), c.want);
        EXPECT_EQ(frozen, 1u);
        EXPECT_EQ(fc->freeze, 1);
        EXPECT_EQ(count("CRITICAL. The card is in frozen state (detail:"), 1);
        // The detail must follow the fixed sentence on the same line with nothing between them.
        EXPECT_EQ(count("Then, replace this card." + std::string(c.detail)), 1);
    }
    /* The collision's discarded operation: LBA cut to the channel's width less two bits, and its op. */
    memset(&info, 0, sizeof(info));
    info.raw[6] = 0x1C000ABC;
    EXPECT_EQ(decode(1, 0x08000000, nullptr), 16u);
    // 0xABC cut to ten bits is 0x2BC; the 7 below is what 0x1C000000 leaves when shifted right by
    // 26.
    EXPECT_EQ(info.extra[2], 0xABCu & 0x3FF);
    EXPECT_EQ(info.extra[3], 0x7u);
    /* No freeze flag to set: the card still freezes. */
    fc->freeze = 0;
    EXPECT_EQ(decode(0, 0x2000C000, nullptr), 256u);
    EXPECT_EQ(fc->freeze, 1);
}

} // namespace
