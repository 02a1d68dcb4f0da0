/* The third generation's ECC and flash configuration arithmetic, on the
 * flash table's parts and on parts of other ECC levels. */
#include <gtest/gtest.h>

#include <memory>

#include "port_v3/src/cardinfo_v3.h"
#include "port_v3/src/geometry_v3.h"

namespace {

// Holds just what the arithmetic reads: the card's capability mask and a part row, with everything
// else zero. The object owns the card record, while fc points into that record and part_row points
// at the object's own row. It therefore has to stay in place and outlive each use of fc; a
// temporary lasts to the end of its full expression, which is enough for a single call.
struct one_fc {
    std::unique_ptr<nand_st> st = std::make_unique<nand_st>();
    struct cardinfo row {};
    struct nand_fc *fc = &st->fc[0];

    one_fc(u32 cap, u32 level, u32 page, u32 bch = 0)
    {
        st->cap_mask = cap;
        fc->card = st.get();
        row.ecc_level = (u16)level;
        row.page_size = page;
        row.bch_threshold = bch;
        fc->part_row = &row;
    }
};

TEST(FlashCfgV3, EccLevelBitsAndRows)
{
    struct ecc_case {
        u32 cap, level, page;
        u32 bits;
        u8 row_size, rows;      /* 0xFF 0xFF: left as they were */
    };
    // For capability 0 the nonzero results equal level * 13 / 8 rounded up: level 7 gives 91 / 8 =
    // 11.4, so 12, and level 24 gives exactly 39. Levels 22 and 0 yield 0 bits instead and leave
    // the row fields untouched. Under 0x700, levels 8 and 16 both come out at 52.
    const ecc_case cases[] = {
        {0x700, 8, 16384, 52, 52, 30},  {0x700, 16, 8192, 52, 52, 15},  {0x0, 7, 4096, 12, 0xFF, 0xFF},
        {0x0, 8, 4096, 13, 13, 8},      {0x0, 14, 4096, 23, 0xFF, 0xFF}, {0x0, 15, 4096, 25, 0xFF, 0xFF},
        {0x0, 16, 8192, 26, 26, 16},    {0x0, 17, 4096, 28, 0xFF, 0xFF}, {0x0, 18, 4096, 30, 0xFF, 0xFF},
        {0x0, 24, 16384, 39, 40, 30},   {0x0, 24, 8192, 39, 40, 15},     {0x0, 32, 4096, 52, 52, 15},
        {0x0, 22, 8192, 0, 0xFF, 0xFF}, {0x0, 0, 8192, 0, 0xFF, 0xFF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "cap " << c.cap << " level " << c.level << " page " << c.page);
        one_fc f(c.cap, c.level, c.page);
        // Preset to a value that no case expects to be computed, so a skipped write can be told
        // from a written zero.
        f.fc->ecc_row_size = 0xFF, f.fc->ecc_rows = 0xFF;
        EXPECT_EQ(init_compute_ecc_bits(f.fc), c.bits);
        init_compute_ecc_rows(f.fc);
        EXPECT_EQ(f.fc->ecc_row_size, c.row_size);
        EXPECT_EQ(f.fc->ecc_rows, c.rows);
    }
}

TEST(FlashCfgV3, BchThresholdIs32UnderCapability10)
{
    // The two masks differ only in bit 10 (0x400): with it set the row's threshold of 13 is
    // ignored, without it the 13 comes back.
    EXPECT_EQ(init_get_bch_threshold(one_fc(0x700, 16, 8192, 13).fc), 32u);
    EXPECT_EQ(init_get_bch_threshold(one_fc(0x300, 16, 8192, 13).fc), 13u);
}

TEST(FlashCfgV3, ConfigurationWord)
{
    struct word_case {
        u32 dbid, page;
        u64 gbits;
        u32 planes, ecc_bits, sector;
        u32 word;
    };
    // The first two rows differ only in sector size and expect the same word.
    const word_case cases[] = {
        {0x11000000, 16384, 1024, 4, 52, 512, 0x21021a53},
        {0x11000000, 16384, 1024, 4, 52, 4096, 0x21021a53},
        {0x10000000, 4096, 512, 1, 13, 512, 0x2101069d},
        {0x07000000, 8192, 256, 2, 52, 512, 0x23001a3a},
        {0x04000000, 2048, 128, 1, 26, 512, 0x21000d14},
        {0x04000000, 16384, 2048, 4, 0, 512, 0x2100005f},
        {0x01000000, 8192, 1024, 2, 0xFF, 512, 0x21001fb2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.dbid << " " << std::dec << c.page << " " << c.gbits);
        one_fc f(0x700, 32, c.page);
        f.row.dbid = c.dbid;
        EXPECT_EQ(init_compute_flash_config(f.fc, c.page, c.gbits, c.planes, c.ecc_bits, c.sector), c.word);
    }
}

/* The card's own part on this module's cards: the word the controller is
 * programmed with, from the table's values. */
TEST(FlashCfgV3, TheCardsPartGivesItsWord)
{
    // Level and page are zero because the built-in row is replaced by the table's row below.
    one_fc f(0x700, 0, 0);
    const struct cardinfo *p = get_card_info_table_entry(0x11000000, 0);
    ASSERT_NE(p, nullptr);
    f.fc->part_row = p;
    // Bytes to gigabits. The cast comes first so that the whole product is computed in 64 bits:
    // 1024 Gbit, as in the cases above, is already 2^37 bytes.
    u64 gbits = (u64)p->subchannels * p->sc_capacity * 8 >> 30;
    EXPECT_EQ(init_compute_flash_config(f.fc, p->page_size, gbits, p->planes, init_compute_ecc_bits(f.fc), 512),
              0x21021a53u);
}

} // namespace
