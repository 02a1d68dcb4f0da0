/* Flash-part tables and predicates, identification decoding, the default
 * DECC flag, and the CFI and die-ID passes on modelled controllers. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "diagnostic/pxmdebug.h"
#include "fc_fixture.h"
#include "frame/hw_card.h"
#include "kplat/host.h"
#include "kplat/mem.h"
#include "nand/hw_nand.h"
#include "nor/hw_nor.h"
#include "nor/hw_nor_chip.h"
#include "port/src/card/card_types.h"
#include "port/src/card/cardinfo.h"
#include "port/src/card/flashcfg.h"
#include "port/src/regs/nand_regs.h"

namespace {

/* ---- Tables ------------------------------------------------------------- */

struct part_case {
    // The DBID is the lookup key and is also expected back in the row itself.
    u32 dbid;
    const char *name;
    u8 maker, device;
    // The size column is in GiB and is compared with sc_capacity in bytes. A dieid_len of 0, in
    // the unknown part's row, means the part carries no die ID.
    u32 type, page, gib, dieid_len, copies, spdb, decker;
    // Only the ECC levels a part supports are listed. A level of -1 is a filler that can't match
    // the 0 to 4 loop in the test, so unlisted levels are checked for the "no microcode, zero
    // endurance" defaults.
    struct {
        int level;
        // The group counts blocks of four consecutive microcode indices, one for each k from 0 to
        // 3, so group 7 stands for indices 28 to 31.
        u32 group, pe;
    } levels[3];
};

/* The rows as the part list states them, row by row. */
const part_case parts[] = {
    {0xFF000000, "numonyx-gw3f2", 0x20, 0xD3, 1, 4096, 1, 16, 1, 2, 1, {{0, 2, 200000}, {-1, 0, 0}, {-1, 0, 0}}},
    {0xF0000000, "numonyx-gw3f2", 0x20, 0xD3, 1, 4096, 1, 16, 1, 2, 1, {{0, 2, 200000}, {-1, 0, 0}, {-1, 0, 0}}},
    {0x40000000, "samsungk-k9f8g", 0xEC, 0xD5, 1, 4096, 2, 32, 8, 1, 2, {{0, 3, 200000}, {-1, 0, 0}, {-1, 0, 0}}},
    {0x81000000, "micron-slc-64", 0x2C, 0x68, 1, 4096, 4, 32, 8, 1, 2, {{1, 0, 150000}, {-1, 0, 0}, {-1, 0, 0}}},
    {0x80000000, "micron-slc-32", 0x2C, 0x68, 1, 4096, 2, 32, 8, 1, 2, {{1, 6, 150000}, {-1, 0, 0}, {-1, 0, 0}}},
    {0x20000000, "intel", 0x89, 0x48, 1, 4096, 2, 32, 8, 1, 2, {{1, 1, 200000}, {-1, 0, 0}, {-1, 0, 0}}},
    {0x89000000, "micron-mlc-2tb", 0x2C, 0xA8, 2, 8192, 8, 32, 8, 1, 2, {{1, 4, 7000}, {-1, 0, 0}, {-1, 0, 0}}},
    {0x21000000, "intel-mlc-2tb", 0x89, 0x88, 2, 8192, 8, 32, 8, 1, 2, {{1, 5, 9000}, {-1, 0, 0}, {-1, 0, 0}}},
    {0x00000000, "unknown", 0x20, 0xD5, 0, 4096, 4, 0, 1, 0, 0, {{-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}}},
    {0x01000000, "intel-mlc-v2", 0x89, 0x88, 4, 8192, 8, 32, 8, 1, 2, {{1, 7, 15000}, {3, 8, 15000}, {4, 15, 15000}}},
    {0x02000000, "intel-mlc-odp-v2", 0x89, 0xA8, 4, 8192, 16, 32, 8, 1, 2, {{1, 7, 12500}, {3, 8, 12500}, {4, 15, 12500}}},
    {0x0A000000, "micron-emlc-odp-v2", 0x2C, 0xA8, 4, 8192, 16, 32, 8, 1, 1, {{1, 7, 12500}, {3, 8, 12500}, {4, 15, 12500}}},
    {0x09000000, "micron-emlc-qdp-v2", 0x2C, 0xA8, 4, 8192, 8, 32, 8, 1, 1, {{1, 7, 15000}, {3, 8, 15000}, {4, 15, 15000}}},
    {0x08000000, "micron-mlc-plus-odp-v2", 0x2C, 0xA8, 4, 8192, 16, 32, 8, 1, 1, {{1, 7, 12500}, {3, 8, 12500}, {4, 15, 12500}}},
    {0x0B000000, "micron-mlc-plus-qdp-v2", 0x2C, 0x88, 4, 8192, 8, 32, 8, 1, 1, {{1, 7, 15000}, {3, 8, 15000}, {4, 15, 15000}}},
    {0x04000000, "intel-mlc-20nm", 0x89, 0xA4, 5, 16384, 32, 32, 8, 1, 2, {{2, 17, 6000}, {4, 12, 10000}, {-1, 0, 0}}},
    {0x06000000, "samsung_21nm_v2_mlc_odp", 0xEC, 0x1A, 5, 8192, 16, 32, 8, 1, 2, {{4, 13, 10000}, {-1, 0, 0}, {-1, 0, 0}}},
    {0x07000000, "toshiba_21nm_v2_mlc_odp", 0x98, 0x3A, 5, 8192, 16, 32, 8, 1, 2, {{4, 14, 10000}, {-1, 0, 0}, {-1, 0, 0}}},
    {0x05000000, "intel-mlc-20nm-qdp", 0x89, 0x84, 5, 16384, 16, 32, 8, 1, 2, {{2, 17, 6000}, {4, 12, 10000}, {-1, 0, 0}}},
    {0x0C000000, "micron-mlc-20nm-odp", 0x2C, 0xA4, 5, 16384, 32, 32, 8, 1, 2, {{2, 17, 6000}, {4, 16, 10000}, {-1, 0, 0}}},
};

TEST(CardInfo, EveryRowByDbid)
{
    // Collects the row pointers already returned, so that a lookup handing the same row to two
    // DBIDs fails even where the columns agree. The two numonyx parts differ here in nothing but
    // their DBID.
    std::vector<const struct cardinfo *> seen;
    for (const part_case &p : parts) {
        SCOPED_TRACE(testing::Message() << std::hex << p.dbid);
        // The second argument differs from the 0 passed by the other tests, while the same rows
        // are expected from both.
        const struct cardinfo *r = get_card_info_table_entry(p.dbid, 0x1234);
        ASSERT_NE(r, nullptr);
        for (const struct cardinfo *o : seen)
            EXPECT_NE(r, o) << "two DBIDs share a row";
        seen.push_back(r);
        EXPECT_EQ(r->dbid, p.dbid);
        EXPECT_STREQ(r->flash_type_name, p.name);
        EXPECT_STREQ(r->family_name, p.dbid == 0 ? "unknown" : "Mirtal");
        EXPECT_EQ(r->maker_code, p.maker);
        EXPECT_EQ(r->device_code, p.device);
        EXPECT_EQ(r->flash_type, p.type);
        EXPECT_EQ(r->page_size, p.page);
        // The cast has to come before the shift: 4 GiB is already 2^32 and would wrap to zero in
        // 32 bits.
        EXPECT_EQ(r->sc_capacity, (u64)p.gib << 30);
        EXPECT_EQ(r->dieid_len, p.dieid_len);
        EXPECT_EQ(r->dieid_copies, p.copies);
        EXPECT_EQ(r->slices_per_db, p.spdb);
        EXPECT_EQ(r->decker_type, p.decker);
        EXPECT_EQ(r->channels, 4);
        EXPECT_EQ(r->subchannels, p.dbid == 0 ? 1 : 4);
        EXPECT_EQ(r->config_count, p.dbid == 0 ? 1 : 4);
        EXPECT_EQ(r->flash_default1, 0x10357035u);
        EXPECT_EQ(r->flash_default2, 0x1037u);
        for (int lv = 0; lv < 5; lv++) {
            SCOPED_TRACE(lv);
            // These values stand unless the part lists the level. For intel-mlc-20nm, level 2
            // gives group 17, hence indices 68 to 71 and 6000 cycles, while level 3 keeps the
            // defaults.
            u32 group = CARDINFO_NO_IMEM, pe = 0;
            for (const auto &l : p.levels)
                if (l.level == lv)
                    group = l.group, pe = l.pe;
            EXPECT_EQ(r->max_pe[lv], pe);
            for (u32 k = 0; k < 4; k++)
                EXPECT_EQ(r->imem_idx[lv][k], group == CARDINFO_NO_IMEM ? CARDINFO_NO_IMEM : 4 * group + k);
        }
    }
    // 0x03000000 lies between two DBIDs that do have rows, so the match must be exact and not the
    // nearest entry. Zero is no miss: it has the row named unknown.
    EXPECT_EQ(get_card_info_table_entry(0x03000000, 0), nullptr);
    EXPECT_EQ(get_card_info_table_entry(0xFFFFFFFF, 0), nullptr);
}

/* Register and decoding columns, by row. */
TEST(CardInfo, RegisterColumns)
{
    struct {
        u32 dbid;
        // These are the bases that identification decoding scales up from: the plane and block
        // columns are powers of two, the page column is in bytes.
        u32 plane_exp, page_base, block_exp;
        u32 misc, imem_base;
        u8 cs0, cs1;
        u32 sched[3], web;
    } cases[] = {
        {0xFF000000, 26, 1024, 16, 0x45, 15, 0, 0, {0, 0, 0}, 0},
        {0x40000000, 23, 1024, 16, 0x45, 15, 0, 0, {0, 0, 0}, 0},
        {0x81000000, 30, 1024, 17, 0x55, 15, 0, 0, {0, 0, 0}, 0},
        {0x80000000, 29, 1024, 17, 0xF7, 14, 0, 0, {0, 0, 0}, 0},
        {0x20000000, 27, 1024, 17, 0x55, 15, 0, 0, {0, 0, 0}, 0},
        {0x89000000, 29, 1024, 21, 0xF7, 14, 0, 4, {0, 0, 0}, 0},
        {0x21000000, 29, 1024, 21, 0x51, 14, 0, 4, {0, 0, 0}, 0},
        {0x00000000, 26, 1024, 16, 0, 0, 0, 0, {0, 0, 0}, 0},
        {0x01000000, 29, 1024, 21, 0x41, 14, 0, 4, {54, 71, 45}, 0},
        {0x02000000, 29, 1024, 21, 0x41, 14, 0, 4, {59, 76, 50}, 0},
        {0x0A000000, 29, 1024, 21, 0x41, 14, 0, 4, {61, 77, 47}, 0},
        {0x08000000, 29, 1024, 21, 0x41, 14, 0, 4, {61, 78, 51}, 0},
        {0x0B000000, 29, 1024, 21, 0x41, 14, 0, 4, {61, 77, 47}, 0},
        {0x04000000, 29, 16384, 20, 0x41, 14, 11, 8, {64, 94, 73}, 0x50000},
        {0x06000000, 29, 2048, 17, 0x41, 14, 11, 8, {54, 71, 45}, 0x40000},
        {0x07000000, 29, 2048, 21, 0x41, 14, 11, 8, {54, 71, 45}, 0x50000},
        {0x0C000000, 29, 16384, 20, 0x41, 14, 11, 8, {64, 94, 73}, 0x50000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.dbid);
        const struct cardinfo *r = get_card_info_table_entry(c.dbid, 0);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->plane_size_exp, c.plane_exp);
        EXPECT_EQ(r->page_base_size, c.page_base);
        EXPECT_EQ(r->block_size_exp, c.block_exp);
        EXPECT_EQ(r->flash_misc_setup, c.misc);
        EXPECT_EQ(r->imem_base, c.imem_base);
        EXPECT_EQ(r->chan_setup[0], c.cs0);
        EXPECT_EQ(r->chan_setup[1], c.cs1);
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(r->sched_vals[k], c.sched[k]);
        EXPECT_EQ(r->web_reg_val, c.web);
    }
}

TEST(CardInfo, ReadRetryTables)
{
    // The entries left out are zero by aggregate initialization, so the unused tail of each retry
    // table is checked as well.
    const u32 a20[16] = {0, 0x05050500, 0x0A0A0A00, 1, 2, 3, 4, 5, 6, 7};
    const u32 b20[16] = {0, 5, 0xA};
    const u32 as[16] = {0x00000000, 0x050A0000, 0x2800ECD8, 0xEDF5EDE6, 0x0A0F0500, 0x0F0AFBEC,
                        0xE8EFE8DC, 0xF1FBFEF0, 0x0A00FBEC, 0xD0E2D0C2, 0x140FFBEC, 0xE8FBE8DC,
                        0x1E14FBEC, 0xFBFFFBF8, 0x070C0200, 0x070C0200};
    const u32 bs[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x070C0200};
    const u32 at[16] = {0, 0x02020202, 0x7A7A7A7A, 0x06060606, 0x76767676, 0x72727272};
    const u32 zero[16] = {};
    struct {
        u32 dbid;
        const u32 *a, *b;
    } cases[] = {
        {0x04000000, a20, b20}, {0x05000000, a20, b20}, {0x0C000000, a20, b20},
        {0x06000000, as, bs},   {0x07000000, at, zero}, {0x01000000, zero, zero},
        {0xFF000000, zero, zero},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.dbid);
        const struct cardinfo *r = get_card_info_table_entry(c.dbid, 0);
        ASSERT_NE(r, nullptr);
        // The length comes from the row's own field, so the expected arrays must never be shorter
        // than that field, or the comparison reads past their end.
        EXPECT_EQ(0, memcmp(r->readretry_a, c.a, sizeof(r->readretry_a)));
        EXPECT_EQ(0, memcmp(r->readretry_b, c.b, sizeof(r->readretry_b)));
    }
}

TEST(CardInfo, EccLevels)
{
    struct {
        s32 level;
        // A null name marks a level the lookup must refuse with a null pointer, both just above
        // the range and below zero.
        const char *name;
        // The column parity can't be derived from the two fields before it: ecc24 has 39 + 1 = 40,
        // but ecc32 has 52 with an extra row still set. All three are therefore stated.
        u32 parity, extra, col, bch;
    } cases[] = {
        {0, "ecc8", 13, 0, 13, 6},   {1, "ecc16", 26, 0, 26, 13}, {2, "ecc22", 36, 0, 36, 22},
        {3, "ecc24", 39, 1, 40, 21}, {4, "ecc32", 52, 1, 52, 26}, {5, nullptr, 0, 0, 0, 0},
        {-1, nullptr, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        const struct per_ecclvl_cardinfo *e = get_per_ecclvl_cardinfo(c.level);
        // Leaves before the field checks, which would dereference the null entry.
        if (!c.name) {
            EXPECT_EQ(e, nullptr);
            continue;
        }
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->level, (u32)c.level);
        EXPECT_STREQ(e->name, c.name);
        EXPECT_EQ(e->parity_bytes, c.parity);
        EXPECT_EQ(e->extra_rows_per_8k, c.extra);
        EXPECT_EQ(e->col_parity_bytes, c.col);
        EXPECT_EQ(e->bch_threshold, c.bch);
    }
}

TEST(CardInfo, DbidPredicates)
{
    // One bit per predicate, so a single comparison checks every DBID against all six, including
    // those that must say no. For 0x04000000 the expected value is 4 + 8 + 16 = 28.
    enum { SLC16 = 1, SCRAM = 2, WEB = 4, V2 = 8, ODP = 16, TOGGLE = 32 };
    // DBID 0x03000000 has no row in the table, yet the predicates must still answer, with no for
    // each.
    struct {
        u32 dbid;
        int want;
    } cases[] = {
        {0x80000000, SLC16}, {0x81000000, SLC16}, {0x20000000, SLC16},
        {0x01000000, SCRAM | V2}, {0x02000000, SCRAM | V2},
        {0x08000000, V2}, {0x09000000, V2}, {0x0A000000, V2}, {0x0B000000, V2},
        {0x04000000, WEB | V2 | ODP}, {0x0C000000, WEB | V2 | ODP}, {0x05000000, WEB | V2},
        {0x06000000, WEB | V2 | TOGGLE}, {0x07000000, WEB | V2 | TOGGLE},
        {0x00000000, 0}, {0x03000000, 0}, {0x21000000, 0}, {0xFF000000, 0}, {0x89000000, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.dbid);
        int got = (is_slc_dbid_with_ecc16(c.dbid) ? SLC16 : 0) | (is_v2_mlc_scram_disable_dbid(c.dbid) ? SCRAM : 0) |
                  (is_v2web_dbid(c.dbid) ? WEB : 0) | (is_v2_dbid(c.dbid) ? V2 : 0) |
                  (is_v2web_odp(c.dbid) ? ODP : 0) | (is_v2toggle_dbid(c.dbid) ? TOGGLE : 0);
        EXPECT_EQ(got, c.want);
    }
}

/* ---- Decoding on a hand-filled controller ------------------------------ */

/* Debug services up (so lines reach the log), no card. */
class Logged : public FcTest {};

// A controller with no modelled card behind it, holding just what the decoding functions read. It
// must stay where it was built: fc refers into st and fc.card points back at it, so a copy would
// go on using the source object.
struct bare_fc {
    struct nand_st st{};
    struct nand_fc &fc = st.fc[0];
    // Three words for each slice, which is room for 16 slices.
    std::vector<u32> buf = std::vector<u32>(48, 0);
    bare_fc(int v2, u32 slices, u32 dbid)
    {
        st.is_v2 = (u8)v2;
        // V2 spreads the identification bytes out, so six of them reach offset 10 and need three
        // words. The packed form of the older generation fits five bytes in two.
        st.cfi_regs = v2 ? 3 : 2;
        strcpy(st.name, "a");
        fc.card = &st;
        fc.slices = slices;
        // The lookup returns null for a DBID without a row, so callers have to pass one that the
        // table knows.
        fc.part_row = get_card_info_table_entry(dbid, 0);
    }
    /* Identification bytes of slice i as the controller leaves them. */
    void put_id(u32 i, std::vector<u8> id)
    {
        // Twelve bytes are three register words. On V2, byte j lands at offset 2 * j with a zero
        // between neighbours, so an id may have at most six bytes there and twelve otherwise.
        u8 map[12] = {};
        for (size_t j = 0; j < id.size(); j++)
            map[st.is_v2 ? 2 * j : j] = id[j];
        // The buffer is ordered by register and then by slice. With six slices, the words of slice
        // 1 sit at indices 1, 7 and 13.
        for (u32 k = 0; k < 3; k++)
            memcpy(&buf[k * fc.slices + i], map + 4 * k, 4);
    }
};

TEST(CfiDecode, FieldsOfTheReference)
{
    // Both byte layouts carry the same identification and must decode to the same record.
    struct {
        int v2;
    } gens[] = {{1}, {0}};
    for (const auto &g : gens) {
        SCOPED_TRACE(g.v2);
        bare_fc b(g.v2, 4, 0xFF000000);     /* bases 26, 1024, 16 */
        b.put_id(0, {0x20, 0xD3, 0xC5, 0x95, 0x78});
        struct nand_cfi cfi;
        // Starts as junk, so the check on it also proves that the call overwrites the mask instead
        // of adding to it.
        u64 match = 0xdead;
        u8 raw[8] = {};
        nemi_nand_cfi_process_data(b.fc.part_row, b.buf.data(), &cfi, 0x1, &match, raw, 0, 0, &b.fc);
        EXPECT_EQ(match, 0x1u);
        EXPECT_EQ(cfi.maker, 0x20);
        EXPECT_EQ(cfi.device, 0xD3);
        EXPECT_EQ(cfi.chip_num, 2);
        EXPECT_EQ(cfi.cell_type, 4);
        EXPECT_EQ(cfi.pgm_pages, 1);
        EXPECT_EQ(cfi.interleave, 1);
        EXPECT_EQ(cfi.cache_pgm, 1);
        // Byte 3 is 0x95. Its low two bits are 1, and 1024 << 1 gives 2048. Bits 4 and 5 are also
        // 1, and 2^(16 + 1) gives the erase block size of 131072 below.
        EXPECT_EQ(cfi.wb_size, 2048);
        EXPECT_EQ(cfi.red_size, 16);
        EXPECT_EQ(cfi.serial, 0);
        EXPECT_EQ(cfi.chip_org, 8);
        EXPECT_EQ(cfi.eb_size, 131072u);
        EXPECT_EQ(cfi.plane_num, 1u << ((0x78 >> 2) & 3));             /* 4 */
        EXPECT_EQ(cfi.plane_size, 1ULL << (26 + ((0x78 >> 4) & 7)));   /* 2^33 */
        const u8 want[5] = {0x20, 0xD3, 0xC5, 0x95, 0x78};
        EXPECT_EQ(0, memcmp(raw, want, 5));
    }
}

TEST_F(Logged, CfiDecodeMatchingAbsentAndWrongSlices)
{
    plat_dmesg_clear();
    bare_fc b(1, 6, 0x01000000);
    b.put_id(0, {});                                  /* absent: silently out */
    // With slice 0 absent, this is the lowest slice that answers as the part, and its remaining
    // bytes supply the geometry.
    b.put_id(1, {0x89, 0x88, 0x14, 0x03, 0x44, 0x00});
    b.put_id(2, {0x89, 0x88, 0x14, 0x03, 0x44, 0x00});
    b.put_id(3, {0x2C, 0x88, 0x14, 0x03, 0x44, 0x00});
    b.put_id(4, {0x89, 0x88});                        /* other bytes are the reference's alone */
    b.put_id(5, {0x89, 0x88});                        /* outside the mask */
    struct nand_cfi cfi;
    u64 match = 0;
    u8 raw[8] = {};
    nemi_nand_cfi_process_data(b.fc.part_row, b.buf.data(), &cfi, 0x1F, &match, raw, 2, 1, &b.fc);
    // 0x16 is slices 1, 2 and 4. Slice 0 is absent, slice 3 has another maker, and slice 5 has the
    // right codes but wasn't asked for.
    EXPECT_EQ(match, 0x16u);
    // The low bits of 0x03 are 3, so 1024 << 3 is 8192. Bits 4 and 5 are zero, which leaves the
    // erase block at its base of 2^21.
    EXPECT_EQ(cfi.wb_size, 8192);
    EXPECT_EQ(cfi.eb_size, 1u << 21);
    // The log prints the codes in decimal: 44 is 0x2C, 137 is 0x89 and 136 is 0x88.
    EXPECT_EQ(port_dmesg_count("CFI maker code mismatch at slice 3 channel 2 subch 1. Found 44, 136, expected 137, 136"), 1);
    // Counting the bare prefix shows that the absent slice and the one outside the mask left no
    // line of their own.
    EXPECT_EQ(port_dmesg_count("CFI maker code mismatch"), 1);

    /* No slice answers as the part: nothing matches, the record stays zero. */
    bare_fc n(1, 2, 0x01000000);
    // The two slices agree with each other but not with the part row. Agreement alone must not
    // make either of them the reference.
    n.put_id(0, {0x2C, 0xA8, 0x14});
    n.put_id(1, {0x2C, 0xA8, 0x14});
    // Filled with ones so that the zero record expected below has to come from the call. The match
    // mask likewise still holds 0x16 from the case above.
    memset(&cfi, 0xFF, sizeof(cfi));
    nemi_nand_cfi_process_data(n.fc.part_row, n.buf.data(), &cfi, 0x3, &match, raw, 0, 0, &n.fc);
    struct nand_cfi zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(match, 0u);
    EXPECT_EQ(0, memcmp(&cfi, &zero, sizeof(cfi)));
}

TEST_F(Logged, DieidComplementByCopy)
{
    default_severity = 7;
    plat_dmesg_clear();
    bare_fc b(1, 4, 0x01000000);                      /* 32-byte die IDs */
    u8 *d = &b.fc.dieid_current[dieid_offset(3, 2, 1)];
    // A die ID is 16 bytes followed by their bitwise complement: 0x30 is paired with 0xCF, and so
    // on up to 0x3F with 0xC0.
    for (int j = 0; j < 16; j++)
        d[j] = (u8)(0x30 + j), d[16 + j] = (u8)~d[j];
    EXPECT_EQ(dieid_check_dieid_and_complement_one(&b.fc, 3, 2, 1, 0), 0);
    // Flipping the lowest bit turns the last complement byte from 0xC0 into 0xC1, which is the
    // final c1 in the dump expected below.
    d[31] ^= 1;
    // The copy number changes between the calls while the bytes checked stay in the same place. It
    // shows up in the log lines.
    EXPECT_EQ(dieid_check_dieid_and_complement_one(&b.fc, 3, 2, 1, 5), 1);
    EXPECT_EQ(port_dmesg_count("DIEID copy 5 for drive 'a' slice 3 channel  2 subchannel  1  has a differing complement"), 1);
    EXPECT_EQ(port_dmesg_count("dieid-compl bytes 30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f "
                               "cf ce cd cc cb ca c9 c8 c7 c6 c5 c4 c3 c2 c1 c1  for copy 5"), 1);

    bare_fc u(1, 4, 0x00000000);                      /* no die ID: always passes */
    // Two equal halves are no complement of each other, so this fill would fail for a part with a
    // die ID. The row's length of 0 leaves nothing to compare.
    memset(u.fc.dieid_current, 0x5A, 64);
    EXPECT_EQ(dieid_check_dieid_and_complement_one(&u.fc, 0, 0, 0, 0), 0);
}

TEST_F(Logged, DefaultDeccByDevice)
{
    // bch_24 is a global shared with other tests. The loop uses only non-fatal checks, so the
    // restore at the end is reached even when a case fails.
    const s32 saved = bch_24;
    // Devices 0x40 and 0x42 follow bch_24. Device 0x41 gets the flag with bch_24 off, and 0x31 and
    // 0x43 don't get it with bch_24 on. An unknown device returns -22 (EINVAL).
    struct {
        u16 device;
        s32 bch24;
        int rc;
        u8 flag;
    } cases[] = {
        {0x31, 1, 0, 0}, {0x43, 1, 0, 0}, {0x41, 0, 0, 1}, {0x40, 1, 0, 1}, {0x40, 0, 0, 0},
        {0x42, 1, 0, 1}, {0x42, 0, 0, 0}, {0x50, 1, -22, 0xEE}, {0x30, 1, -22, 0xEE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.device << " bch_24 " << c.bch24);
        plat_dmesg_clear();
        struct nand_st st{};
        st.device = c.device;
        bch_24 = c.bch24;
        // A value that is neither 0 nor 1, so the error cases can show that the flag is left
        // unwritten.
        u8 flag = 0xEE;
        EXPECT_EQ(get_default_decc_flag(&st, &flag), c.rc);
        EXPECT_EQ(flag, c.flag);
        // The device number is printed in decimal, so 0x50 is looked for as 80.
        std::string line = "Invalid PCI device " + std::to_string(c.device);
        EXPECT_EQ(port_dmesg_count(line), c.rc ? 1 : 0);
    }
    bch_24 = saved;
}

/* ---- The passes on a modelled card -------------------------------------- */

class Passes : public FcTest {
protected:
    struct nand_fc *fc = nullptr;
    fc_fixture *f = nullptr;
    // One slice mask per subchannel, at index channel * 4 + subchannel. The passes narrow these
    // masks.
    u32 sch[NAND_MAX_CHANNELS * NAND_MAX_SUBCHANNELS];

    void up(const fc_fixture_opts &o = {})
    {
        // A fatal assertion here returns from this helper alone, not from the test that called it.
        // A caller that goes on to use fc should look at HasFatalFailure first.
        f = card(o);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fc_fixture_load_init_imem(f), 0);
        fc = &f->st->fc[0];
        if (fc->dbg)
            fc->dbg->severity = 7;      /* the passes report at info level */
        default_severity = 7;
        // All ones, so that an entry a pass has narrowed can be told from one it never touched.
        for (u32 &m : sch)
            m = 0xFFFFFFFF;
        // Comes last so that lines logged while the card was brought up don't enter the counts
        // made by the tests.
        plat_dmesg_clear();
    }
    void knob(const std::string &name, const std::vector<std::string> &args)
    {
        std::string err;
        ASSERT_EQ(hw_knob_set(f->pc.card, name, args, &err), 0) << err;
    }
    /* sch entries that differ from `want` but for the listed exceptions. */
    void expect_sch(u32 want, std::initializer_list<std::pair<u32, u32>> except = {})
    {
        for (u32 i = 0; i < 16; i++) {
            u32 w = want;
            for (const auto &e : except)
                if (e.first == i)
                    w = e.second;
            EXPECT_EQ(sch[i], w) << "channel " << i / 4 << " subchannel " << i % 4;
        }
    }
};

/* Every controller of V2 and V1 profiles: all slices kept, the part's
 * codes and geometry, die IDs as the factory recorded them. */
TEST_F(Passes, HealthyControllersKeepEverySlice)
{
    // nor_dieid is the offset in the NOR image where the die IDs of the card's first controller
    // begin.
    struct {
        u16 device;
        u64 nor_dieid;
    } cases[] = {{0x40, 0x10000}, {0x43, 0x10000}, {0x31, (8ULL << 20) + 0x7F4000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.device);
        fc_fixture_opts o;
        o.device = c.device;
        up(o);
        if (HasFatalFailure())
            return;
        ASSERT_GE(f->st->num_fc, 1);
        // The NOR holds the records of all controllers back to back, 512 bytes per slice (16
        // subchannels of 32 bytes), so each controller starts after the slices of those before it.
        u32 base_slice = 0;
        for (int i = 0; i < f->st->num_fc; i++) {
            SCOPED_TRACE(i);
            fc = &f->st->fc[i];
            const struct cardinfo *row = fc->part_row;
            ASSERT_NE(row, nullptr);
            // wm is narrowed in place by the CFI pass, while probe keeps the mask that was asked
            // for, to compare with.
            u64 probe = fc->working_mask, wm = probe;
            ASSERT_NE(probe, 0u);
            if (c.device == 0x40) {
                EXPECT_EQ(probe, 0xFFFu);
            }
            // up() filled the masks once, but each controller needs a fresh set, since the die-ID
            // pass narrows them.
            for (u32 &m : sch)
                m = 0xFFFFFFFF;
            struct nand_cfi master;
            EXPECT_EQ(cfi_read_all_chans_subchans(fc, &master, probe, &wm, 4, 4, sch), 0);
            EXPECT_EQ(wm, probe);
            // The CFI pass leaves the entry of a healthy subchannel alone, so the upper bits are
            // still set.
            expect_sch(0xFFFFFFFF);
            EXPECT_EQ(fc->master_cfi[0], row->maker_code);
            EXPECT_EQ(fc->master_cfi[1], row->device_code);
            EXPECT_EQ(master.maker, row->maker_code);
            EXPECT_EQ(master.device, row->device_code);
            EXPECT_EQ(master.wb_size, row->page_size);
            /* 256 pages per erase block, 512 on the 16 KiB parts of flash type 5 */
            const u32 pages = c.device == 0x43 ? 512u : 256u;
            // On device 0x40 this is 256 * 8192, or 2 MiB. With 512 pages of 16 KiB it is 8 MiB.
            EXPECT_EQ(master.eb_size, pages * row->page_size);

            EXPECT_EQ(dieid_read_all_chans_subchans(fc, probe, 4, 4, sch), 0);
            // The die-ID pass, unlike the CFI pass, narrows every entry to the slices it read.
            // With the capability bit, 0xFFF widens to 0x3FFF, so bits beyond the real slices may
            // stay set.
            u32 succ = (u32)probe;
            if (f->st->cap_mask & 0x200)
                succ = (succ | succ << 1 | succ << 2) & 0xFFFF;
            expect_sch(succ);
            std::vector<u8> nor(fc->slices * 512);
            ASSERT_EQ(hw_nor_read(hw_nor_chip_img(f->pc.chip), c.nor_dieid + base_slice * 512, nor.data(), nor.size()), 0);
            EXPECT_EQ(0, memcmp(fc->dieid_current, nor.data(), nor.size()));
            // Guards against a match between two blank areas, which would prove nothing.
            EXPECT_NE(nor[0] | nor[1] | nor[2], 0);
            base_slice += fc->slices;
        }
        EXPECT_FALSE(fc_log_has("CFI maker code mismatch"));
        EXPECT_FALSE(fc_log_has("does not match the master CFI"));
        EXPECT_FALSE(fc_log_has("cfi rd :"));
        EXPECT_FALSE(fc_log_has("has a differing complement"));
        EXPECT_EQ(port_dmesg_count("dieid rd : "), 16 * f->st->num_fc);
        if (c.device == 0x40) {
            EXPECT_EQ(f->st->num_fc, 1);
        }
        // Takes the card down before the next case builds its own. Clearing the list afterwards
        // keeps the deleted pointers from being used again.
        for (fc_fixture *m : made) {
            fc_fixture_teardown(m);
            delete m;
        }
        made.clear();
    }
}

TEST_F(Passes, CfiDropsAWrongMakerAndAnAbsentDieWhereTheyAre)
{
    up();
    // After the leading 0 come slice, channel and subchannel, then the maker and device codes the
    // die should report.
    knob("die-codes", {"0", "4", "0", "0", "0x2c", "0x88"});
    knob("die-absent", {"0", "5", "2", "1"});
    u64 wm = 0xFFF;
    struct nand_cfi master;
    EXPECT_EQ(cfi_read_all_chans_subchans(fc, &master, 0xFFF, &wm, 4, 4, sch), 0);
    // Only the two affected subchannels change: 0xFFF without bit 4 is 0xFEF, and without bit 5 it
    // is 0xFDF.
    expect_sch(0xFFFFFFFF, {{0, 0xFEF}, {2 * 4 + 1, 0xFDF}});
    // A slice must answer on every subchannel to stay in the working mask, so one bad die costs
    // the whole slice: 0xFCF is left.
    EXPECT_EQ(wm, 0xFFFu & ~0x30u);
    EXPECT_EQ(port_dmesg_count("CFI maker code mismatch at slice 4 channel 0 subch 0. Found 44, 136, expected 137, 136"), 1);
    EXPECT_EQ(port_dmesg_count("CFI maker code mismatch"), 1);     /* the absent die is silent */
    EXPECT_EQ(port_dmesg_count("CFI slicemask of 0xfef for channel 0 subch 0 differs from master-slicemask of 0xfff"), 1);
    EXPECT_EQ(port_dmesg_count("CFI slicemask of 0xfdf for channel 2 subch 1 differs from master-slicemask of 0xfff"), 1);
    // The remaining slices on those two subchannels still decode to the same record as the master,
    // so only the masks are reported.
    EXPECT_FALSE(fc_log_has("does not match the master CFI"));
    EXPECT_EQ(fc->master_cfi[0], 0x89);
}

/* Nothing on (0, 0) answers as the part: a zero master, so every other
 * subchannel is reported against it, the master printed once. */
TEST_F(Passes, CfiWithoutAMasterReportsEverySubchannel)
{
    up();
    for (int i = 0; i < 12; i++)
        knob("die-absent", {"0", std::to_string(i), "0", "0"});
    u64 wm = 0xFFF;
    struct nand_cfi master;
    EXPECT_EQ(cfi_read_all_chans_subchans(fc, &master, 0xFFF, &wm, 4, 4, sch), 0);
    struct nand_cfi zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(0, memcmp(&master, &zero, sizeof(zero)));
    // The other 15 subchannels are healthy, but no slice answers on (0, 0), so none survives on
    // all of them.
    EXPECT_EQ(wm, 0u);
    // Entries are narrowed even where every slice answered, because 0xFFF differs from the empty
    // master mask.
    expect_sch(0xFFF, {{0, 0}});
    EXPECT_EQ(port_dmesg_count("does not match the master CFI"), 15);
    EXPECT_EQ(port_dmesg_count("CFI for channel 3, subchannel 3 does not match the master CFI"), 1);
    EXPECT_EQ(port_dmesg_count("Master CFI (channel = 0, subchannel = 0)"), 1);
    EXPECT_EQ(port_dmesg_count("CFI (channel = 1, subchannel = 2)"), 1);
    // The master's own dump is all zero, so just the 15 subchannel dumps carry the real maker
    // code.
    EXPECT_EQ(port_dmesg_count("    cfi.maker        0x89"), 15);
    EXPECT_EQ(port_dmesg_count("    cfi.eb size      0x00200000"), 15);
}

TEST_F(Passes, DieidFallsBackToALaterCopyAndDropsASliceWithNone)
{
    up();
    // The arguments after the leading 0 are slice, channel, subchannel and copy. Spoiling copy 0
    // alone leaves copy 1 to be found.
    knob("die-dieid-corrupt", {"0", "7", "1", "3", "0"});
    // Eight is the number of copies this part keeps, so no good one is left for slice 2 on (0, 1).
    for (int k = 0; k < 8; k++)
        knob("die-dieid-corrupt", {"0", "2", "0", "1", std::to_string(k)});
    EXPECT_EQ(dieid_read_all_chans_subchans(fc, 0xFFF, 4, 4, sch), 0);
    expect_sch(0xFFF, {{1, 0xFFF & ~0x4u}});

    std::vector<u8> nor(12 * 512);
    ASSERT_EQ(hw_nor_read(hw_nor_chip_img(f->pc.chip), 0x10000, nor.data(), nor.size()), 0);
    u32 kept = dieid_offset(7, 1, 3), dropped = dieid_offset(2, 0, 1);
    EXPECT_EQ(0, memcmp(&fc->dieid_current[kept], &nor[kept], 32)) << "copy 1 stored";
    EXPECT_EQ(port_dmesg_count("DIEID copy 0 for drive '" + std::string(f->st->name) +
                               "' slice 7 channel  1 subchannel  3  has a differing complement"), 1);
    // A single line for this die shows that the search stopped at copy 1, the first good one.
    EXPECT_EQ(port_dmesg_count("slice 7 channel  1 subchannel  3"), 1);
    /* Every copy reported, two lines each; the store keeps the last tried. */
    for (int k = 0; k < 8; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(port_dmesg_count("DIEID copy " + std::to_string(k) + " for drive '" + std::string(f->st->name) +
                                   "' slice 2 channel  0 subchannel  1  has a differing complement"), 1);
    }
    // One failed copy for slice 7 and eight for slice 2.
    EXPECT_EQ(port_dmesg_count("has a differing complement"), 9);
    EXPECT_EQ(port_dmesg_count("dieid-compl bytes "), 9);
    EXPECT_EQ(port_dmesg_count(" for copy 7"), 1);
    EXPECT_NE(0, memcmp(&fc->dieid_current[dropped], &nor[dropped], 32));
    // This call logs a mismatch of its own, so it has to come after the counts above.
    EXPECT_EQ(dieid_check_dieid_and_complement_one(fc, 2, 0, 1, 7), 1);
}

TEST_F(Passes, OutOfMemoryLeavesTheMasks)
{
    up();
    u64 wm = 0xFFF;
    struct nand_cfi master;
    // 192 bytes is 48 words, three for each of 16 slices. The expected -12 is ENOMEM.
    plat_fail_add({PLAT_FAIL_KMALLOC, 1, 192, "", 1});
    EXPECT_EQ(cfi_read_all_chans_subchans(fc, &master, 0xFFF, &wm, 4, 4, sch), -12);
    plat_fail_add({PLAT_FAIL_KMALLOC, 1, 8 * 512, "", 1});
    EXPECT_EQ(dieid_read_all_chans_subchans(fc, 0xFFF, 4, 4, sch), -12);
    // Removes the planned failures so that later allocations, those of the teardown included,
    // don't run into them.
    plat_fail_clear();
    EXPECT_EQ(wm, 0xFFFu);
    expect_sch(0xFFFFFFFF);
    EXPECT_TRUE(fc_log_has("CFI flash read failed. rc=-12"));
    EXPECT_TRUE(fc_log_has("Memory allocation of 4096 failed for dieid DMA Buffer"));
}

/* Capability bit 9 widens the routine's success mask over groups of three
 * before it narrows the subchannel masks. */
TEST_F(Passes, DieidWidensTheSuccessMaskOnCapabilityBit9)
{
    up();
    // Takes the bit away to get the unwidened mask as a baseline, with one slice on one
    // subchannel.
    f->st->cap_mask &= ~0x200u;
    EXPECT_EQ(dieid_read_all_chans_subchans(fc, 0x1, 1, 1, sch), 0);
    u32 plain = sch[0];
    ASSERT_NE(plain, 0u);
    // If the low 16 bits were already full, widening couldn't change them and the comparison below
    // would pass without it.
    ASSERT_NE(plain & 0xFFFF, 0xFFFFu);
    // The pass only takes bits away, so the entry must be refilled. Left at a baseline of 0x1, it
    // would stay 0x1 even with a widened mask of 0x7.
    sch[0] = 0xFFFFFFFF;
    f->st->cap_mask |= 0x200;
    EXPECT_EQ(dieid_read_all_chans_subchans(fc, 0x1, 1, 1, sch), 0);
    EXPECT_EQ(sch[0], (plain | plain << 1 | plain << 2) & 0xFFFF);
}

} // namespace
