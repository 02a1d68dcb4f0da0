/* Card-type decisions of the board-sensor code: the instruction-memory
 * images by part, settings and pass. */
#include <gtest/gtest.h>

#include <memory>

#include "port_v3/src/cardinfo_v3.h"
#include "port_v3/src/geometry_v3.h"
#include "port_v3/src/sensors_v3.h"

namespace {

/* Restores the module's fixed settings a case changed. */
struct settings {
    s32 bch, rand;
    // The initialisers save both globals before the body overwrites them, so the destructor can
    // put the old values back.
    settings(s32 b, s32 r) : bch(bch_24), rand(enable_randomiser) { bch_24 = b, enable_randomiser = r; }
    ~settings() { bch_24 = bch, enable_randomiser = rand; }
};

TEST(ImemIndices, ByPartSettingsAndPass)
{
    struct idx_case {
        u32 dbid;
        s32 bch_24, randomiser;
        int second;
        /* -1: the part's default at that place */
        int want[4];
    };
    // A pair of rows shows what one setting changes: 0x02000000 in the first pass gets 28 and 29
    // with bch_24 off but its defaults with it on, while in the second pass it gets 38 and 39
    // either way.
    const idx_case cases[] = {
        {0x11000000, 1, 0, 0, {-1, -1, -1, -1}},
        {0x11000000, 0, 0, 0, {44, -1, -1, -1}},
        {0x04000000, 0, 0, 1, {44, -1, -1, -1}},
        {0x08000000, 1, 0, 0, {60, 61, -1, -1}},
        {0x08000000, 1, 0, 1, {-1, -1, 62, 63}},
        {0x09000000, 1, 0, 1, {-1, -1, -1, -1}},
        {0x01000000, 1, 0, 1, {-1, -1, -1, -1}},
        {0x01000000, 0, 0, 1, {-1, -1, 30, 31}},
        {0x02000000, 0, 1, 1, {-1, -1, 38, 39}},
        {0x02000000, 1, 1, 1, {-1, -1, 38, 39}},
        {0x02000000, 0, 1, 0, {28, 29, -1, -1}},
        {0x02000000, 1, 1, 0, {-1, -1, -1, -1}},
        {0xF0000000, 0, 1, 1, {-1, -1, -1, -1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.dbid << std::dec << " bch24 " << c.bch_24 << " rand "
                                        << c.randomiser << " second " << c.second);
        // Goes out of scope at the end of each round, also when an assertion leaves the test
        // early, so no row sees the settings of another.
        settings s(c.bch_24, c.randomiser);
        auto st = std::make_unique<nand_st>();
        struct nand_fc *fc = &st->fc[0];
        fc->card = st.get();
        fc->part_row = get_card_info_table_entry(c.dbid, 0);
        ASSERT_NE(fc->part_row, nullptr);
        u32 idx[4] = {};
        // A want of {44, -1, -1, -1} expects 44 in place 0 and the row's imem_default[1] to [3] in
        // the rest.
        imem_set_indices(fc, idx, c.second);
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(idx[k], c.want[k] < 0 ? fc->part_row->imem_default[k] : (u32)c.want[k]) << k;
    }
}

} // namespace
