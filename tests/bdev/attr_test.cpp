/* Data attributes and RAID parity in process: the attribute words against a
 * plain bitwise CRC, the merge of partial units, the read-side tag and
 * check, the damaged-pair search, the RAID-15 and RAID-55 generators against
 * a plain XOR of the slices, the rebuild of one slice, and the per-CPU work
 * buffers under threads that share CPU ids. */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ftl/bdev/attr/data_attr.h"
#include "ftl/bdev/attr/raid_parity.h"
#include "ftl/src/alloc/btu_layout.h"
#include "ftl/src/core/btu_params.h"
#include "ftl/src/init/btu_init.h"
#include "kplat/host.h"
#include "kplat/sched.h"
#include "port/src/io/gw_list.h"

namespace {

// Checks the attribute and parity routines against slow reference versions written here, working
// on plain buffers inside the test process. A fixture installs a trap that turns a failed
// assertion into a C++ exception, and bug_of gives back its text, so broken preconditions are
// tested like return values. The second fixture builds on the first and adds the work-buffer
// context that the parity generators take. A typical test fills a buffer from a fixed seed,
// describes it with iodescs and an iounit, runs the routine and compares the result with the
// reference.
struct attr_bug {
    std::string what;
};

// The trap leaves by throwing, so control never goes back into the routine whose assertion failed.
// The rest of that routine is skipped, including any release it still had to do.
[[noreturn]] void throw_attr_bug(const char *, int, const char *, const char *what) { throw attr_bug{what}; }

/* What the call asserted, or "" when it returned. */
std::string bug_of(const std::function<void()> &f)
{
    // Only attr_bug is caught; any other exception passes through to the test framework. The
    // assertion text is the result, so tests comparing with an exact string depend on the wording
    // of the condition in the tested code.
    try {
        f();
    } catch (const attr_bug &b) {
        return b.what;
    }
    return "";
}

/* CRC-16/MODBUS one bit at a time: the reference for the table-driven form. */
u16 crc16_bitwise(const u8 *p, size_t n)
{
    // The start value is 0xFFFF and there is no final inversion. This is the reflected form: each
    // byte enters at the low end and the register shifts right, with 0xA001 as the bit-reversed
    // polynomial.
    u16 c = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int b = 0; b < 8; b++)
            c = (c & 1) ? (u16)((c >> 1) ^ 0xA001) : (u16)(c >> 1);
    }
    return c;
}

/* The attribute as its definition reads: per-sector fields high, the
 * inverted sum of the CRCs low. */
u32 attr_ref(const u8 *p, u32 nsec, u32 type)
{
    // Starting from all ones and subtracting each CRC leaves the bitwise inverse of their total.
    // Eight sectors of CRC 0xBB41 total 0x5DA08, which leaves 0xFFFA25F7; the low part is then
    // 0xF7 for 8_8 and 0x25F7 for 16_16.
    u32 sum = 0xFFFFFFFFu, bits = 0;
    for (u32 i = 0; i < nsec; i++) {
        const u32 c = crc16_bitwise(p + 512 * i, 512);
        // The per-sector fields hold the inverted low bits of the CRC, sector 0 highest. For CRC
        // 0xBB41 the 8_8 field is 1 - 1 = 0 and the 16_16 field is 3 - 1 = 2.
        sum -= c;
        if (type == DATTR_TYPE_8_8)
            bits |= (1 - (c & 1)) << (15 - i);
        else
            bits |= (3 - (c & 3)) << (30 - 2 * i);
    }
    // At most eight sectors fit one word. Sector 7 has its field at bit 8 in the 8_8 form and at
    // bits 16 and 17 in the 16_16 form, just above the sum.
    return type == DATTR_TYPE_8_8 ? bits | (sum & 0xFF) : bits | (sum & 0xFFFF);
}

/* What the controller returns for the sectors it moved. */
u32 ctrl_csum(const u8 *p, u32 nsec)
{
    // The same inverted sum as in attr_ref, but wrapping at 16 bits and without the per-sector
    // fields. With no sectors it stays 0xFFFF.
    u16 v = 0xFFFF;
    for (u32 i = 0; i < nsec; i++)
        v = (u16)(v - crc16_bitwise(p + 512 * i, 512));
    return v;
}

// A buffer whose p() is aligned to 16 bytes, as the parity words need. Rounding up skips at most
// 15 bytes, so the 16 spare ones always leave n usable bytes behind p().
struct abuf {
    explicit abuf(size_t n, u8 fill = 0) : raw(n + 16, fill) {}
    u8 *p() { return reinterpret_cast<u8 *>(((uintptr_t)raw.data() + 15) & ~(uintptr_t)15); }
    std::vector<u8> raw;
};

void fill_random(u8 *p, size_t n, u32 seed)
{
    // The generator's sequence is fixed by the C++ standard, so one seed gives the same bytes on
    // every run and a failing seed can be replayed.
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; i++)
        p[i] = (u8)rng();
}

// The base fixture. The assertion trap is in place only between SetUp and TearDown, so bug_of
// works only inside a test of this fixture or one derived from it.
class AttrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dpp_utils_init();
        plat_bug_set_trap(throw_attr_bug);
    }
    void TearDown() override { plat_bug_set_trap(nullptr); }
};

TEST_F(AttrTest, WordsOfABlockMatchTheirDefinition)
{
    abuf zero(4096);
    // Pins the reference itself to a literal before it serves as the measure for everything else.
    // It is an ASSERT because the constants below are worked out from this CRC.
    ASSERT_EQ(crc16_bitwise(zero.p(), 512), 0xBB41);
    EXPECT_EQ(dpp_crc16(0xFFFF, zero.p(), 512), 0xBB41);
    /* Eight equal odd CRCs: all per-sector fields 0 (8_8) or 2 (16_16). */
    EXPECT_EQ(caculate_data_attr_for_block(zero.p(), 4096, DATTR_TYPE_8_8), 0x000000F7u);
    // Each of the eight fields is binary 10, giving 0xAAAA in the upper half; the lower half is
    // the inverted sum 0x25F7.
    EXPECT_EQ(caculate_data_attr_for_block(zero.p(), 4096, DATTR_TYPE_16_16), 0xAAAA25F7u);

    abuf data(4096);
    for (u32 seed = 1; seed <= 8; seed++) {
        SCOPED_TRACE(seed);
        fill_random(data.p(), 4096, seed);
        for (u32 type : {DATTR_TYPE_8_8, DATTR_TYPE_16_16}) {
            const u32 want = attr_ref(data.p(), 8, type);
            EXPECT_EQ(caculate_data_attr_for_block(data.p(), 4096, type), want);
            /* Any type but 1 is the 16_16 form. */
            if (type == DATTR_TYPE_16_16) {
                EXPECT_EQ(caculate_data_attr_for_block(data.p(), 4096, 3), want);
            }
        }
    }
    // The trap reports the text of the failed condition, so this also proves that the intended
    // check fired and not some other one.
    EXPECT_EQ(bug_of([&] { caculate_data_attr_for_block(data.p(), 4096, DATTR_TYPE_NONE); }),
              "type != DATTR_TYPE_NONE");
}

TEST_F(AttrTest, UnitAndBufferWalksCutSectorsAcrossPieces)
{
    // Three blocks of data: the units below cover the first two, the plain buffers all three.
    abuf data(3 * 4096);
    fill_random(data.p(), 3 * 4096, 77);
    u8 *p = data.p();
    /* Two blocks' worth split unevenly over pieces and units, with a hole
     * piece that yields no sectors and a unit of length 0 that is skipped. */
    struct iodesc d0[] = {{(u64)(uintptr_t)p, 1536, 0, 0}, {0, 1024, 0, 0}, {(u64)(uintptr_t)(p + 1536), 3584, 0, 0}};
    // This piece carries on where the last piece of d0 stops, at 1536 + 3584 = 5120. Block 1
    // starts at byte 4096, so its eight sectors come partly from the first unit and partly from
    // the third.
    struct iodesc d1[] = {{(u64)(uintptr_t)(p + 5120), 3072, 0, 0}};
    struct iounit u[3] = {};
    u[0].iodesc = d0;
    u[0].len = 1536 + 1024 + 3584;
    u[1].iodesc = d1;
    // The unit still points at d1. A walk that ignored the zero length would take the sectors at
    // 5120 twice and give a wrong second word.
    u[1].len = 0;
    u[2].iodesc = d1;
    u[2].len = 3072;
    for (u32 type : {DATTR_TYPE_8_8, DATTR_TYPE_16_16}) {
        SCOPED_TRACE(type);
        u32 out[3] = {DATTR_NONE, DATTR_NONE, DATTR_NONE};
        if (type == DATTR_TYPE_8_8)
            generic_compute_data_attr_8_8(u, 3, out, 2, 8);
        else
            generic_compute_data_attr_16_16(u, 3, out, 2, 8);
        // Only two words are asked for; out[2] is a guard that must keep its initial value.
        EXPECT_EQ(out[0], attr_ref(p, 8, type));
        EXPECT_EQ(out[1], attr_ref(p + 4096, 8, type));
        EXPECT_EQ(out[2], DATTR_NONE);

        /* Plain buffers, one of length 0; four-sector attributes. */
        void *bufs[] = {p, p + 2560, p + 2560, p + 8192};
        // The lengths add up to 12288 bytes, 24 sectors or exactly six attributes of four. The
        // first buffer holds five sectors, so the second attribute takes one sector from it and
        // three from the third buffer.
        const u32 lens[] = {2560, 0, 5632, 4096};
        u32 raw[6];
        if (type == DATTR_TYPE_8_8)
            generic_raw_compute_data_attr_8_8(4, bufs, lens, raw, 6, 4);
        else
            generic_raw_compute_data_attr_16_16(4, bufs, lens, raw, 6, 4);
        for (u32 k = 0; k < 6; k++)
            EXPECT_EQ(raw[k], attr_ref(p + 2048 * k, 4, type)) << k;
        /* No sectors: the inverted empty sum alone. */
        u32 none = 0;
        if (type == DATTR_TYPE_8_8)
            generic_raw_compute_data_attr_8_8(4, bufs, lens, &none, 1, 0);
        else
            generic_raw_compute_data_attr_16_16(4, bufs, lens, &none, 1, 0);
        EXPECT_EQ(none, type == DATTR_TYPE_8_8 ? 0xFFu : 0xFFFFu);
        /* More than the data holds is a broken precondition. */
        EXPECT_NE(bug_of([&] { generic_raw_compute_data_attr_8_8(4, bufs, lens, raw, 7, 4); }), "");
        EXPECT_NE(bug_of([&] { generic_compute_data_attr_8_8(u, 3, raw, 3, 8); }), "");
    }
}

// Each part of a block gets its own word, with its fields starting at the top bit as if it were
// sector 0. The merge has to move them to the part's place, given as a byte offset: a part at 2048
// starts with sector 4, so its first 8_8 field goes from bit 15 to bit 11.
TEST_F(AttrTest, MergedPartialUnitsGiveTheBlockWord)
{
    abuf data(4096);
    struct split {
        const char *name;
        std::vector<u32> offs;      /* unit starts in bytes, ascending */
    } splits[] = {
        {"two halves", {0, 2048}},
        {"halves, second first", {2048, 0}},
        {"quarters", {0, 1024, 2048, 3072}},
        {"uneven", {0, 512, 3584}},
    };
    for (u32 seed : {3u, 4u}) {
        fill_random(data.p(), 4096, seed);
        for (const auto &s : splits)
            for (u32 type : {DATTR_TYPE_8_8, DATTR_TYPE_16_16}) {
                SCOPED_TRACE(std::string(s.name) + " type " + std::to_string(type));
                // DATTR_NONE stands for nothing merged so far, so the first part needs no special
                // case in the loop.
                u32 acc = DATTR_NONE;
                for (size_t i = 0; i < s.offs.size(); i++) {
                    const u32 off = s.offs[i];
                    // A part ends at the nearest higher start, or at the block's end. This does
                    // not depend on the order of the list: with starts 2048 and 0, the first part
                    // is 2048 to 4096 and the second 0 to 2048.
                    u32 end = 4096;
                    for (u32 o : s.offs)
                        if (o > off && o < end)
                            end = o;
                    const u32 unit = attr_ref(data.p() + off, (end - off) / 512, type);
                    acc = type == DATTR_TYPE_8_8 ? merge_bbr_iou_data_attr_8_8(unit, acc, off)
                                                 : merge_bbr_iou_data_attr_16_16(unit, acc, off);
                }
                EXPECT_EQ(acc, attr_ref(data.p(), 8, type));
            }
    }
    /* A unit over sectors already merged. */
    const u32 all8 = 0xFF00u | 0x12;
    // The inner merge sets the bits of all eight sectors, so the outer one at offset 0 meets every
    // one of them again. Adding the same sectors twice would spoil the sum, hence the assertion.
    EXPECT_EQ(bug_of([&] { merge_bbr_iou_data_attr_8_8(all8, merge_bbr_iou_data_attr_8_8(all8, DATTR_NONE, 0), 0); }),
              "!(acc_bits & shifted)");
}

// The tag step picks the flag and the expected value from the block's word; the check step
// compares that with the controller's sum. The flag follows the whole argument and not the length:
// the first and last cases both cover bytes 0 to 4096 but get different flags.
TEST_F(AttrTest, TaggedUnitsCheckTheBitsTheirFlagNames)
{
    abuf data(4096);
    fill_random(data.p(), 4096, 11);
    struct tcase {
        const char *name;
        u32 off, len;
        bool complete, whole;
        u32 flag;
    } cases[] = {
        {"whole block", 0, 4096, true, true, IOU_FLAG_DPP_WHOLE},
        {"whole, attribute incomplete", 0, 4096, false, true, IOU_FLAG_DPP_NONE},
        {"first half", 0, 2048, true, false, IOU_FLAG_DPP_SECTORS},
        {"middle two sectors", 1536, 1024, true, false, IOU_FLAG_DPP_SECTORS},
        {"last sector", 3584, 512, true, false, IOU_FLAG_DPP_SECTORS},
        {"every sector one by one", 0, 4096, true, false, IOU_FLAG_DPP_SECTORS},
    };
    for (const auto &c : cases)
        for (u32 type : {DATTR_TYPE_8_8, DATTR_TYPE_16_16}) {
            SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(type));
            const u32 blk = attr_ref(data.p(), 8, type);
            struct iounit u = {};
            u.len = (s32)c.len;
            const u32 exp = tag_iounit_for_dpp_verification(&u, c.off, c.complete, c.whole, type, blk);
            EXPECT_EQ(u.flags, c.flag);
            const u32 good = ctrl_csum(data.p() + c.off, c.len / 512);
            EXPECT_EQ(check_iounit_for_dpp_errors(&u, type, exp, good), 0);
            // Without a complete attribute there is nothing to compare with, so the check has to
            // accept any sum, even one with every bit flipped.
            if (c.flag == IOU_FLAG_DPP_NONE) {
                EXPECT_EQ(exp, 0u);
                EXPECT_EQ(check_iounit_for_dpp_errors(&u, type, exp, good ^ 0xFFFF), 0);
                continue;
            }
            // For part of a block only the per-sector fields are known, so the sum can be foretold
            // only modulo 2 or 4. Two zero sectors have CRCs ending in binary 01, so in the 16_16
            // form the controller's sum ends in 3 - 1 - 1 = 1.
            const u32 low = type == DATTR_TYPE_8_8 ? 1 : 3;
            if (c.flag == IOU_FLAG_DPP_SECTORS) {
                /* Only the low bit(s) count, whatever the others hold. */
                EXPECT_EQ(check_iounit_for_dpp_errors(&u, type, exp, good ^ (0xFFFF & ~low)), 0);
                EXPECT_EQ(check_iounit_for_dpp_errors(&u, type, exp, good ^ 1), 1);
                if (type == DATTR_TYPE_16_16) {
                    EXPECT_EQ(check_iounit_for_dpp_errors(&u, type, exp, good ^ 2), 1);
                }
            } else {
                /* 8 bits compared for 8_8, 16 for 16_16. */
                EXPECT_EQ(check_iounit_for_dpp_errors(&u, type, exp, good ^ 0x100), type == DATTR_TYPE_8_8 ? 0 : 1);
                // Bit 7 lies inside both compared widths, while bits 8 and 15 are seen only by the
                // 16_16 form.
                EXPECT_EQ(check_iounit_for_dpp_errors(&u, type, exp, good ^ 0x80), 1);
                EXPECT_EQ(check_iounit_for_dpp_errors(&u, type, exp, good ^ 0x8000), type == DATTR_TYPE_8_8 ? 0 : 1);
            }
        }
    /* Sector by sector: each one-sector unit of the block checks alone. */
    for (u32 type : {DATTR_TYPE_8_8, DATTR_TYPE_16_16})
        for (u32 s = 0; s < 8; s++) {
            struct iounit u = {};
            u.len = 512;
            const u32 exp = tag_iounit_for_dpp_verification(&u, 512 * s, true, false, type,
                                                            attr_ref(data.p(), 8, type));
            EXPECT_EQ(check_iounit_for_dpp_errors(&u, type, exp, ctrl_csum(data.p() + 512 * s, 1)), 0) << s;
        }
    /* No sectors: the expected low bits are all ones. */
    struct iounit empty = {};
    // The flag is set by hand since no tag call is made. With no CRC to subtract the sum keeps its
    // starting ones, so the low bits must be 1 for 8_8 and 3 for 16_16.
    empty.flags = IOU_FLAG_DPP_SECTORS;
    EXPECT_EQ(check_iounit_for_dpp_errors(&empty, DATTR_TYPE_8_8, 0, 1), 0);
    EXPECT_EQ(check_iounit_for_dpp_errors(&empty, DATTR_TYPE_8_8, 0, 0), 1);
    EXPECT_EQ(check_iounit_for_dpp_errors(&empty, DATTR_TYPE_16_16, 0, 3), 0);
    EXPECT_EQ(check_iounit_for_dpp_errors(&empty, DATTR_TYPE_16_16, 0, 2), 1);
}

// Sectors 2k and 2k+1 form a pair, and the answer is the even sector of the single pair that
// differs. Sectors 3 and 4 are neighbours but belong to pairs 1 and 2, so that case reports more
// than one and column 0.
TEST_F(AttrTest, FailedMetaColumnIsTheEvenSliceOfTheOnePairThatDiffers)
{
    struct mcase {
        const char *name;
        std::vector<u32> sectors;   /* sectors whose fields differ */
        u32 col;
        bool found, more;
    } cases[] = {
        {"none", {}, 0, false, false},
        {"sectors 2 and 3", {2, 3}, 2, true, false},
        {"sectors 3 and 4", {3, 4}, 0, false, true},
        {"sector 5 alone", {5}, 4, true, false},
        {"sector 0 alone", {0}, 0, true, false},
        {"sectors 6 and 7", {6, 7}, 6, true, false},
        {"pair 0 and sector 6", {0, 1, 6}, 0, false, true},
        {"sectors 1 and 7", {1, 7}, 0, false, true},
    };
    for (const auto &c : cases)
        for (u32 type : {DATTR_TYPE_8_8, DATTR_TYPE_16_16}) {
            SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(type));
            const u32 a = type == DATTR_TYPE_8_8 ? 0x5AF7u : 0x9C3625F7u;
            u32 b = a;
            // A 16_16 field has two bits, and the s & 1 term flips the lower one for even sectors
            // and the upper one for odd ones. Sector 3 flips bit 30 - 6 + 1 = 25. So a difference
            // in either bit has to count.
            for (u32 s : c.sectors)
                b ^= type == DATTR_TYPE_8_8 ? 1u << (15 - s) : 1u << (30 - 2 * s + (s & 1));
            /* A difference in the lower part is no pair's. */
            b ^= 0x5;
            // Both outputs start as the opposite of what is expected, so a call that leaves one
            // unwritten fails.
            bool found = !c.found, more = !c.more;
            EXPECT_EQ(get_failed_meta_col(a, b, &found, &more, type), c.col);
            EXPECT_EQ(found, c.found);
            EXPECT_EQ(more, c.more);
        }
    bool f = false;
    EXPECT_NE(bug_of([&] { get_failed_meta_col(1, 2, &f, nullptr, DATTR_TYPE_8_8); }), "");
}

TEST_F(AttrTest, UnitDataMovesIntoADppBufferAfterTheSkip)
{
    // The 512 bytes behind the hole hold random data too, although no iodesc refers to them, so
    // copying them by mistake would show.
    abuf src(2048);
    fill_random(src.p(), 2048, 5);
    u8 *p = src.p();
    struct iodesc d[] = {{(u64)(uintptr_t)p, 512, 0, 0}, {0, 512, 0, 0}, {(u64)(uintptr_t)(p + 1024), 1024, 0, 0}};
    struct iounit u = {};
    u.iodesc = d;
    // The pieces add up to 2048 bytes but the unit ends at 1792, so only 768 bytes of the last
    // piece count.
    u.len = 1536 + 256;     /* the last piece is cut by the unit */
    struct mcase {
        const char *name;
        u32 skip, count;
    } cases[] = {
        {"from the start", 0, 1792},
        {"into the middle of the first piece", 100, 600},
        {"over the hole", 300, 1000},
        {"inside the last piece", 1100, 692},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Bytes that fall in the hole, 512 to 1023 of the unit, must stay as the caller left them,
        // here 0xEE. Skip and count are measured on the unit with the hole included.
        std::vector<u8> out(c.count, 0xEE), want(c.count);
        for (u32 i = 0; i < c.count; i++) {
            const u32 at = c.skip + i;
            want[i] = at >= 512 && at < 1024 ? 0xEE : p[at];
        }
        move_iou_to_dpp_buf(&u, out.data(), c.count, c.skip);
        EXPECT_EQ(out, want);
    }
    std::vector<u8> big(2048);
    // 100 + 1700 = 1800 runs 8 bytes past the unit's 1792. The second call uses a unit with no
    // data at all.
    EXPECT_NE(bug_of([&] { move_iou_to_dpp_buf(&u, big.data(), 1700, 100); }), "");
    struct iounit none = {};
    EXPECT_NE(bug_of([&] { move_iou_to_dpp_buf(&none, big.data(), 16, 0); }), "");
}

/* ---- Parity ------------------------------------------------------------ */

struct geom {
    // U is the number of bytes one slice gives to a block and S the number of slices, so a block
    // is U * S bytes.
    u32 U, S;
};

/* The 16-byte word w of slice s of a block: pairs of 2U bytes, even words on
 * the even slice. */
u8 *slice_word(u8 *blk, u32 U, u32 s, u32 w) { return blk + 2 * U * (s / 2) + 32 * w + 16 * (s % 2); }

/* The RAID-5 parity of the first nslices slices: U/16 words. */
std::vector<u8> xor_slices(u8 *blk, u32 U, u32 nslices)
{
    std::vector<u8> par(U, 0);
    // The two slices of a pair are interleaved in 16-byte words, so a slice is not one run of
    // bytes. With U 512, word 2 of slice 3 starts at 1024 + 64 + 16 = 1104.
    for (u32 s = 0; s < nslices; s++)
        for (u32 w = 0; w < U / 16; w++)
            for (u32 i = 0; i < 16; i++)
                par[16 * w + i] ^= slice_word(blk, U, s, w)[i];
    return par;
}

/* One half of a parity pair (stride-32 words). */
std::vector<u8> pair_half(const u8 *pair, u32 U, u32 half)
{
    // Takes out every other 16-byte word, from the start for half 0 and from byte 16 for half 1.
    // The result is packed, so it compares directly with xor_slices.
    std::vector<u8> v(U);
    for (u32 w = 0; w < U / 16; w++)
        memcpy(&v[16 * w], pair + 32 * w + 16 * half, 16);
    return v;
}

// Adds the generators' work buffers. The base SetUp runs first and its TearDown last, so the
// assertion trap is also active while the buffers are made and freed.
class ParityTest : public AttrTest {
protected:
    void SetUp() override
    {
        AttrTest::SetUp();
        stacks = raid_5_init(nullptr);
        ASSERT_NE(stacks, nullptr);
    }
    void TearDown() override
    {
        // Every test has to end with no CPU held. A routine that took the CPU and left through the
        // throwing trap would be noticed here.
        EXPECT_EQ(plat_atomic_depth(), 0);
        raid_5_fini(stacks);
        AttrTest::TearDown();
    }
    /* A unit over blk in pieces of 'piece' bytes, with device addresses. */
    struct iounit dma_unit(u8 *blk, u32 len, u32 piece, std::vector<struct iodesc> &d, struct dmadesc &dd)
    {
        // The unit points into d and dd, which belong to the caller: both must outlive it and d
        // must not grow afterwards. The device address is made up and cannot be dereferenced, so a
        // routine has to go through cpuaddr: 0x7000000400 means blk + 1024. Every piece gets the
        // full length, so piece must divide len.
        dd = {};
        dd.cpuaddr = blk;
        dd.dmaaddr = 0x7000000000ull;
        dd.len = len;
        d.clear();
        for (u32 o = 0; o < len; o += piece)
            d.push_back({dd.dmaaddr + o, (s32)piece, 0, 0});
        struct iounit u = {};
        u.iodesc = d.data();
        u.dmadesc = &dd;
        u.len = (s32)len;
        u.flags = IOU_FLAG_PCI_MAPPED;
        return u;
    }
    void *stacks = nullptr;
};

// The first three give 4096-byte blocks cut differently; the last is a 1024-byte block of a single
// pair, the smallest case.
const geom geoms[] = {{512, 8}, {1024, 4}, {256, 16}, {512, 2}};

TEST_F(ParityTest, Raid15PairIsTheMirroredXorOfTheSlices)
{
    for (const auto &g : geoms) {
        SCOPED_TRACE("U " + std::to_string(g.U) + " S " + std::to_string(g.S));
        const u32 bs = g.U * g.S;
        const struct raid_geom rg = {g.U, g.S, 0, 0, 0};
        // The destination starts as 0xA5, so a word that the generator skips cannot pass for zero
        // parity.
        abuf blk(bs), par(2 * g.U, 0xA5);
        /* Every slice the same: the parity is zero. */
        std::vector<u8> pattern(g.U);
        fill_random(pattern.data(), g.U, 9);
        // The slice count is even in every geometry, so equal slices cancel completely.
        for (u32 s = 0; s < g.S; s++)
            for (u32 w = 0; w < g.U / 16; w++)
                memcpy(slice_word(blk.p(), g.U, s, w), &pattern[16 * w], 16);
        std::vector<struct iodesc> d;
        struct dmadesc dd;
        struct iounit u = dma_unit(blk.p(), bs, 1024 < bs ? 1024 : bs, d, dd);
        raid_15_gen_parity_from_iou(&rg, &u, stacks, par.p(), 1);
        EXPECT_EQ(std::vector<u8>(par.p(), par.p() + 2 * g.U), std::vector<u8>(2 * g.U, 0));
        // Two slices leave no slice 3 to change, so this geometry ends with the zero check.
        if (g.S < 4)
            continue;
        /* One changed word of slice 3 shows in both halves, at its place. */
        const u32 w = g.U / 16 - 3;
        slice_word(blk.p(), g.U, 3, w)[5] ^= 0x40;
        raid_15_gen_parity_from_iou(&rg, &u, stacks, par.p(), 1);
        for (u32 h = 0; h < 2; h++) {
            std::vector<u8> want(g.U, 0);
            // With U 512 the changed word is 29, so the flipped bit must appear at byte 16 * 29 +
            // 5 = 469 of each half and nowhere else.
            want[16 * w + 5] = 0x40;
            EXPECT_EQ(pair_half(par.p(), g.U, h), want) << h;
        }
        /* Random data, CPU addresses: both halves are the slices' XOR. */
        fill_random(blk.p(), bs, 21);
        struct iodesc one = {(u64)(uintptr_t)blk.p(), (s32)bs, 0, 0};
        struct iounit cu = {};
        cu.iodesc = &one;
        cu.len = (s32)bs;
        raid_15_gen_parity_from_iou(&rg, &cu, stacks, par.p(), 0);
        EXPECT_EQ(pair_half(par.p(), g.U, 0), xor_slices(blk.p(), g.U, g.S));
        EXPECT_EQ(pair_half(par.p(), g.U, 1), xor_slices(blk.p(), g.U, g.S));
        /* RAID-55 into an odd slot: the odd words only, the even untouched. */
        abuf slot(2 * g.U, 0xA5);
        raid_55_gen_parity_from_iou(&rg, &cu, stacks, slot.p() + 16, 0);
        EXPECT_EQ(pair_half(slot.p(), g.U, 1), xor_slices(blk.p(), g.U, g.S));
        EXPECT_EQ(pair_half(slot.p(), g.U, 0), std::vector<u8>(g.U, 0xA5));
    }
}

TEST_F(ParityTest, GeneratorsRefuseBrokenUnitsBeforeTouchingAnything)
{
    const struct raid_geom rg = {512, 8, 0, 0, 0};
    abuf blk(4096), par(1024, 0xA5);
    std::vector<struct iodesc> d;
    struct dmadesc dd;
    struct iounit u = dma_unit(blk.p(), 4096, 4096, d, dd);
    // Each case breaks one precondition on its own copy of the unit, so cases do not affect each
    // other. Slice 6 of 8 is out of range for RAID_FORM_55, while the RAID_FORM_15 tests below
    // repair slices up to 7.
    struct bcase {
        const char *name;
        std::function<void()> call;
        const char *what;
    } cases[] = {
        {"short unit", [&] { struct iounit s = u; s.len = 2048; raid_15_gen_parity_from_iou(&rg, &s, stacks, par.p(), 1); },
         "(u32)iou->len == U * S"},
        {"device addresses without the mapped flag",
         [&] { struct iounit s = u; s.flags = 0; raid_15_gen_parity_from_iou(&rg, &s, stacks, par.p(), 1); },
         "!dma || (iou->flags & IOU_FLAG_PCI_MAPPED)"},
        {"form 2", [&] { raid_gen_parity_from_iou(&rg, &u, stacks, par.p(), 1, 2); },
         "form == RAID_FORM_15 || form == RAID_FORM_55"},
        {"unaligned destination", [&] { raid_15_gen_parity_from_iou(&rg, &u, stacks, par.p() + 8, 1); },
         "aligned16(dest)"},
        {"row unit without the mapped flag",
         [&] { struct iounit r[2] = {u, u}; r[1].flags = 0; raid_15_gen_parity_bb(&rg, r, 2, stacks, par.p(), 1); },
         "ious[i].flags & IOU_FLAG_PCI_MAPPED"},
        {"RAID type 3", [&] { raid_5_reconstruct(&rg, nullptr, blk.p(), 0, 3); }, "type == RAID_TYPE_15"},
        {"failed slice outside the row", [&] { fixup(blk.p(), par.p(), 0, 6, &rg, RAID_FORM_55); },
         "f < 2 * m && half <= 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The assertion must come before the first byte of parity is written and before a CPU is
        // taken; otherwise par would change or the depth check in TearDown would fail.
        EXPECT_EQ(bug_of(c.call), c.what);
        EXPECT_EQ(std::vector<u8>(par.p(), par.p() + 1024), std::vector<u8>(1024, 0xA5));
    }
}

TEST_F(ParityTest, FixupRestoresAnyOneSliceFromEitherHalf)
{
    for (const auto &g : geoms) {
        const u32 bs = g.U * g.S;
        const struct raid_geom rg = {g.U, g.S, 0, 0, 0};
        abuf blk(bs), par(2 * g.U);
        fill_random(blk.p(), bs, g.U + g.S);
        std::vector<u8> orig(blk.p(), blk.p() + bs);
        struct iodesc one = {(u64)(uintptr_t)blk.p(), (s32)bs, 0, 0};
        struct iounit u = {};
        u.iodesc = &one;
        u.len = (s32)bs;
        raid_15_gen_parity_from_iou(&rg, &u, stacks, par.p(), 0);
        for (u32 f = 0; f < g.S; f++)
            for (u32 half = 0; half < 2; half++) {
                SCOPED_TRACE("U " + std::to_string(g.U) + " S " + std::to_string(g.S) + " slice " +
                             std::to_string(f) + " half " + std::to_string(half));
                // Only the failed slice is overwritten. A correct fixup puts the block back to its
                // original state, which the next round then starts from, so one failure can also
                // make the following rounds fail.
                for (u32 w = 0; w < g.U / 16; w++)
                    memset(slice_word(blk.p(), g.U, f, w), 0xCC, 16);
                fixup(blk.p(), par.p(), half, f, &rg, RAID_FORM_15);
                EXPECT_EQ(std::vector<u8>(blk.p(), blk.p() + bs), orig);
            }
    }
}

TEST_F(ParityTest, Raid15BadBlockRowFoldsAllButTwoSlices)
{
    /* Two slices: no data slice, zero parity. */
    {
        // With no slice to fold, a null unit list and a count of 0 are valid input. The pair must
        // still be written, since it starts as 0xA5.
        const struct raid_geom rg = {512, 2, 0, 0, 0};
        abuf par(1024, 0xA5);
        raid_15_gen_parity_bb(&rg, nullptr, 0, stacks, par.p(), 0);
        EXPECT_EQ(std::vector<u8>(par.p(), par.p() + 1024), std::vector<u8>(1024, 0));
    }
    /* Eight slices, the row's data in two units of device addresses. */
    const struct raid_geom rg = {512, 8, 0, 0, 0};
    abuf blk(4096), par(1024, 0xA5);
    fill_random(blk.p(), 4096, 31);
    std::vector<struct iodesc> d0, d1;
    struct dmadesc dd0, dd1;
    // Both units use the same made-up device address but have their own dmadesc, so each must be
    // translated through its own. They cover the full 4096 bytes, yet only the first six slices,
    // 3072 bytes, may enter the parity.
    struct iounit u[2] = {dma_unit(blk.p(), 1024, 512, d0, dd0), dma_unit(blk.p() + 1024, 3072, 1024, d1, dd1)};
    raid_15_gen_parity_bb(&rg, u, 2, stacks, par.p(), 1);
    EXPECT_EQ(pair_half(par.p(), 512, 0), xor_slices(blk.p(), 512, 6));
    EXPECT_EQ(pair_half(par.p(), 512, 1), xor_slices(blk.p(), 512, 6));
    /* A unit of length 0 inside the row. */
    struct iounit z[3] = {u[0], u[1], u[1]};
    // The unit before it supplies only 1024 of the 3072 bytes needed, so the walk must reach the
    // empty one. By then the generator holds the CPU, which is why the handler below releases it.
    z[1].len = 0;
    EXPECT_EQ(bug_of([&] {
                  try {
                      raid_15_gen_parity_bb(&rg, z, 3, stacks, par.p(), 1);
                  } catch (...) {
                      put_cpu();  /* the assertion left the CPU held */
                      throw;
                  }
              }),
              "i < count && ious[i].len > 0");
}

/* A write buffer of the tables the FTL builds for a RAID-55 zone. */
struct raid55_wb {
    explicit raid55_wb(u32 wb_size)
    {
        // The sizes must be set before the precompute call, which derives the slot tables from the
        // device. For 65536 bytes there are 16 blocks. The tables live inside the device, so a
        // reference from gp() is valid only as long as this object.
        dev.reset(new btu_device());
        dev->wb_size = wb_size;
        dev->blk_size = 4096;
        dev->slices = 8;
        dev->slice_row_size = 512;
        dev->rb_size = 4096;
        dev->meta_size = 4096;
        dev->d.fb_per_wb = wb_size / 4096;
        dev->d.rsvd_fb_per_wb = 1;
        gen_parity_precomputes_init(dev.get());
    }
    const struct gp_precomputes &gp() const { return dev->gp; }
    // The block count covers data and parity, with one parity block per group, so the difference
    // is the number of data blocks.
    u32 D() const { return gp().blocks - gp().groups; }
    std::unique_ptr<btu_device> dev;
};

/* Every parity block's used slots (its data blocks' and its own) XOR to 0. */
void expect_slots_cancel(const struct gp_precomputes &gp, const u8 *base)
{
    // Offsets in parity_off count from the first parity block, which is what base must point at.
    // Data slots come first, up to S - 1 per group, then each parity block's own slot at D + q.
    // With 8 slices, entry 2 of group 1 is data block 9. Only group_fill entries count, as a group
    // may be partly filled.
    const u32 D = gp.blocks - gp.groups, S = gp.slices, U = gp.col_size / 2;
    for (u32 q = 0; q < gp.groups; q++) {
        std::vector<u8> acc(U, 0);
        std::vector<u32> slots;
        for (u32 i = 0; i < gp.group_fill[q]; i++)
            slots.push_back(gp.parity_off[q * (S - 1) + i]);
        slots.push_back(gp.parity_off[D + q]);
        for (u32 s : slots)
            for (u32 w = 0; w < U / 16; w++)
                for (u32 i = 0; i < 16; i++)
                    acc[16 * w + i] ^= base[s + 32 * w + i];
        EXPECT_EQ(acc, std::vector<u8>(U, 0)) << "parity block " << q;
    }
}

TEST_F(ParityTest, Raid55SlotsOfAWriteBufferCancelAndRebuildASlice)
{
    for (u32 wb : {65536u, 131072u}) {
        SCOPED_TRACE(wb);
        raid55_wb w(wb);
        const struct gp_precomputes &gp = w.gp();
        const u32 D = w.D(), U = 512, bs = 4096;
        // Without a parity block the loops below would check nothing, so the test stops here.
        ASSERT_GT(gp.groups, 0u);
        /* In an image: data blocks first, then the parity blocks. */
        abuf img(wb);
        fill_random(img.p(), (size_t)gp.blocks * bs, wb);
        raid_55_gen_parity(&gp, stacks, img.p(), 0);
        u8 *base = img.p() + (size_t)D * bs;
        expect_slots_cancel(gp, base);
        // parity_pos counts from the start of the image, unlike parity_off. If it is 16 past a
        // multiple of 32 the slot is the odd half of its pair, and the pair starts 16 bytes
        // earlier.
        for (u32 k = 0; k < D; k++)
            EXPECT_EQ(pair_half(img.p() + gp.blk[k].parity_pos - 16 * ((gp.blk[k].parity_pos / 16) % 2), U,
                                (gp.blk[k].parity_pos / 16) % 2),
                      xor_slices(img.p() + (size_t)k * bs, U, 8))
                << "block " << k;

        /* From a unit over the data blocks: the same parity area. */
        abuf area((size_t)gp.groups * bs);
        memcpy(area.p(), base, (size_t)gp.groups * bs);
        abuf par((size_t)gp.groups * bs, 0);
        // The whole area is copied first because bytes outside the used slots hold random fill
        // that no generator writes, and the comparison below covers every byte.
        memcpy(par.p(), base, (size_t)gp.groups * bs);
        for (u32 k = 0; k < gp.blocks; k++)
            memset(par.p() + gp.parity_off[k], 0, 16);  /* spoil one word of every slot */
        struct iodesc one = {(u64)(uintptr_t)img.p(), (s32)(D * bs), 0, 0};
        struct iounit u = {};
        u.iodesc = &one;
        u.len = (s32)(D * bs);
        raid_55_iodesc_gen_parity(&gp, &u, stacks, par.p());
        EXPECT_EQ(memcmp(par.p(), area.p(), (size_t)gp.groups * bs), 0);

        /* Parity of parity only: the data slots stay as they are. */
        for (u32 k = 0; k < D; k++)
            memset(img.p() + gp.blk[k].parity_pos, (int)k + 1, 16);
        raid_55_gen_parity(&gp, stacks, img.p(), 1);
        // Block 0's slot was overwritten with the value 1 and must still hold it. The slots cancel
        // again only if the parity blocks' own slots were recomputed from the changed data slots.
        EXPECT_EQ(img.p()[gp.blk[0].parity_pos], 1);
        expect_slots_cancel(gp, base);
        // Recomputes the data slots overwritten above; fixup would otherwise rebuild slices from
        // the marker bytes.
        raid_55_gen_parity(&gp, stacks, img.p(), 0);

        /* fixup with the pair chunk that holds a block's slot and the slot's
         * half restores any one slice of that block. */
        const struct raid_geom rg = {U, 8, 0, 0, 0};
        // The first two blocks and the last one. A RAID-55 slot covers all eight slices of its own
        // block, so the repair uses RAID_FORM_15 with the slot's half.
        for (u32 k : {0u, 1u, D - 1}) {
            u8 *blk = img.p() + (size_t)k * bs;
            const std::vector<u8> orig(blk, blk + bs);
            const u32 half = (gp.blk[k].parity_pos / 16) % 2;
            const u8 *chunk = img.p() + gp.blk[k].parity_pos - 16 * half;
            for (u32 f = 0; f < 8; f++) {
                for (u32 x = 0; x < U / 16; x++)
                    memset(slice_word(blk, U, f, x), 0x77, 16);
                fixup(blk, chunk, half, f, &rg, RAID_FORM_15);
                EXPECT_EQ(std::vector<u8>(blk, blk + bs), orig) << "block " << k << " slice " << f;
            }
        }
    }
}

TEST_F(ParityTest, Raid15WriteBufferRebuildsAFailedSliceThroughEveryRow)
{
    /* 64 KiB of 8 slices of 512 bytes: 16 rows, 12 data blocks, their
     * parity pairs from row 12 on, the pair of block b on slices 2b mod 8
     * and the next. */
    const u32 U = 512, S = 8, bs = U * S, B = 16;
    const struct raid_geom rg = {U, S, B * U, 1, 4};
    abuf img(B * bs);
    fill_random(img.p(), (size_t)B * bs, 41);
    // Twelve pairs of 1024 bytes fill three of the four last rows. Block 5 has its pair at 5120,
    // which is row 13, slices 2 and 3.
    u8 *parity_area = img.p() + (size_t)(B - 4) * bs;
    for (u32 b = 0; b < 12; b++) {
        struct iodesc one = {(u64)(uintptr_t)(img.p() + (size_t)b * bs), (s32)bs, 0, 0};
        struct iounit u = {};
        u.iodesc = &one;
        u.len = (s32)bs;
        raid_15_gen_parity_from_iou(&rg, &u, stacks, parity_area + (size_t)b * 2 * U, 0);
    }
    const std::vector<u8> orig(img.p(), img.p() + (size_t)B * bs);
    for (u32 f = 0; f < S; f++) {
        SCOPED_TRACE(f);
        // Starts each round from intact parity as well, since only the data blocks are compared
        // after a rebuild.
        memcpy(img.p(), orig.data(), orig.size());
        /* The slice dies in every row, parity rows included. */
        for (u32 r = 0; r < B; r++)
            for (u32 w = 0; w < U / 16; w++)
                memset(slice_word(img.p() + (size_t)r * bs, U, f, w), 0xDB, 16);
        // A dead slice also takes one half of some parity pairs, so the rebuild must use the
        // other. With slice 2 gone, block 5 loses half 0 and can be restored only from half 1 on
        // slice 3.
        EXPECT_EQ(raid_5_reconstruct(&rg, nullptr, img.p(), f, RAID_TYPE_15), 0);
        EXPECT_EQ(memcmp(img.p(), orig.data(), (size_t)12 * bs), 0);
    }
}

TEST_F(ParityTest, BadBlockRowUnitRebuildsItsSlice)
{
    /* Buffer: the block (six data slices, then a last pair), a copy area and
     * the row's parity pair over the data slices. */
    const u32 U = 512, S = 8, bs = U * S, pair = 2 * U;
    const struct raid_geom rg = {U, S, 0, 0, 0};
    // In bytes, the data slices are 0 to 3071, the last pair 3072 to 4095, the copy area 4096 to
    // 5119 and the parity pair 5120 to 6143.
    abuf buf(bs + 2 * pair);
    fill_random(buf.p(), bs + pair, 51);
    struct iodesc whole = {(u64)(uintptr_t)buf.p(), (s32)bs, 0, 0};
    struct iounit row = {};
    row.iodesc = &whole;
    row.len = (s32)bs;
    raid_15_gen_parity_bb(&rg, &row, 1, stacks, buf.p() + bs + pair, 0);
    const std::vector<u8> orig(buf.p(), buf.p() + bs + 2 * pair);
    struct iounit u = {};
    u.iodesc = &whole;
    u.offset = 7ull * bs;           /* the block's start */
    // Six slices of 512 bytes from a block boundary, so the unit ends at 3072, where the skipped
    // pair begins.
    u.len = (s32)((S - 2) * U);     /* skip pair = the last one */
    for (u32 f = 0; f < S; f++) {
        SCOPED_TRACE(f);
        memcpy(buf.p(), orig.data(), orig.size());
        for (u32 w = 0; w < U / 16; w++)
            memset(slice_word(buf.p(), U, f, w), 0x99, 16);
        // Three outcomes are expected. Slices 6 and 7 stay spoiled, slices 2 to 5 are rebuilt with
        // nothing else changed, and for slices 0 and 1 the slice is rebuilt and bytes 4096 to 5119
        // also replace 3072 to 4095.
        std::vector<u8> want = orig;
        if (f / 2 == S / 2 - 1) {
            /* The skipped pair: nothing on the failed slice is rebuilt. */
            memcpy(want.data(), buf.p(), bs);
        } else if (f / 2 == 0) {
            /* The start pair: the copy area replaces the block's tail. */
            memcpy(want.data() + bs - pair, orig.data() + bs, pair);
        }
        raid_bbr_reconstruct(&rg, &u, f);
        EXPECT_EQ(std::vector<u8>(buf.p(), buf.p() + bs + 2 * pair), want);
    }
}

/* The default layouts' parity and attribute calls, through their objects,
 * over a device-mapped write buffer. */
TEST_F(ParityTest, DefaultLayoutsWriteTheRealParityAndAttribute)
{
    // The buffer holds 32 blocks, so block 37 is the sixth one in it, at 5 * 4096 = 20480.
    const u32 wb = 131072, pbn = 37, at = (pbn % 32) * 4096;
    for (bool raid55 : {false, true})
        for (u32 feat : {BTU_FEAT_DATTR8, BTU_FEAT_DATTR16}) {
            SCOPED_TRACE(std::string(raid55 ? "RAID-55" : "RAID-15") + (feat == BTU_FEAT_DATTR8 ? " 8_8" : " 16_16"));
            raid55_wb w(wb);
            btu_device *dev = w.dev.get();
            dev->raid_rows = 2;
            dev->d.dw_unused_fb = 9;
            dev->feature_word = feat;
            dev->raid_ctx = stacks;
            abuf img(wb);
            fill_random(img.p() + at, 4096, pbn);
            struct dmadesc dd = {};
            dd.cpuaddr = img.p();
            dd.dmaaddr = 0x10000000;
            dd.len = wb;
            struct iounit iou[3] = {};
            struct iodesc iod[3] = {};
            struct nio nio = {};
            nio.iou = iou;
            nio.iodesc = iod;
            iou[0].iodesc = &iod[0];
            iou[0].dmadesc = &dd;
            iou[0].len = 4096;
            iou[0].flags = IOU_FLAG_DW_WRITE | IOU_FLAG_PCI_MAPPED;
            // The unit carries a device address, so both layout calls have to find the data
            // through the dmadesc that spans the whole buffer.
            iod[0] = {dd.dmaaddr + at, 4096, 0, 0};
            nio.cnt = 1;
            struct layout_wr_ctx c = {&nio, &iou[1], &iou[0], &iod[1], 0, 1};
            struct btu_layout_object o = {};
            btu_layout_fill_default(&o, raid55);
            struct layout_offsets d, p;
            u32 pf = 0;
            // The offsets must be known first: generate_parity takes p to decide where to write.
            o.get_offsets(dev, pbn, &d, &p, &pf);
            o.generate_parity(dev, &c, &p, qftl_get_raid_stacks(dev));
            // The offset can lie beyond one write buffer; the remainder is the position inside
            // this one. A RAID-55 slot may be the odd half of its pair, while a RAID-15 pair
            // starts at its even half and is checked in both.
            const u8 *par = img.p() + p.offset[0] % wb;
            const u32 half = raid55 ? (u32)(p.offset[0] / 16) % 2 : 0;
            EXPECT_EQ(pair_half(par - 16 * half, 512, half), xor_slices(img.p() + at, 512, 8));
            if (!raid55) {
                EXPECT_EQ(pair_half(par, 512, 1), xor_slices(img.p() + at, 512, 8));
            }
            u32 attr = 0;
            o.generate_data_attr(dev, &c, &attr);
            EXPECT_EQ(attr, attr_ref(img.p() + at, 8, feat == BTU_FEAT_DATTR8 ? DATTR_TYPE_8_8 : DATTR_TYPE_16_16));
        }
}

TEST_F(ParityTest, ThreadsSharingCpuIdsNeverShareAWorkBuffer)
{
    // Remembered so that the count can be put back at the end; later tests must not run with the
    // two CPUs set here.
    const int cpus = num_online_cpus();
    plat_set_cpu_count(2);
    const struct raid_geom rg = {512, 8, 0, 0, 0};
    std::atomic<int> bad{0};
    std::vector<std::thread> th;
    for (int t = 0; t < 8; t++)
        th.emplace_back([&, t] {
            // Each thread has its own data and parity, so the generator's work buffers in stacks
            // are the only memory written in common. Eight threads on two CPU ids must therefore
            // take turns.
            abuf blk(4096), par(1024);
            /* Pieces of 512 bytes: every call fills all eight pointers. */
            std::vector<struct iodesc> d;
            for (u32 o = 0; o < 4096; o += 512)
                d.push_back({(u64)(uintptr_t)(blk.p() + o), 512, 0, 0});
            struct iounit u = {};
            u.iodesc = d.data();
            u.len = 4096;
            for (int i = 0; i < 300; i++) {
                // Each of the 8 * 300 calls has its own seed, so block pointers mixed up between
                // threads give a wrong parity instead of one that matches by chance.
                fill_random(blk.p(), 4096, (u32)(t * 1000 + i));
                raid_15_gen_parity_from_iou(&rg, &u, stacks, par.p(), 0);
                if (pair_half(par.p(), 512, 0) != xor_slices(blk.p(), 512, 8) || plat_atomic_depth() != 0)
                    bad++;
            }
        });
    // All threads must be done before the CPU count changes back and before TearDown frees the
    // work buffers they use.
    for (auto &x : th)
        x.join();
    plat_set_cpu_count(cpus);
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
