/* The third generation's tables over a modelled 0x50 card: the controller's
 * register table and its files, the flash-part table against the model's
 * parts, the DBID classes, and the card bytes the device id decides. */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "diagnostic/pxmdebug.h"
#include "gen3/hw_gen3.h"
#include "fc_card.h"
#include "kplat/host.h"
#include "nand/hw_nand.h"
#include "port_v3/src/card_types_v3.h"
#include "port_v3/src/cardinfo_v3.h"
#include "port_v3/src/chipregs_v3.h"
#include "port_v3/src/geometry_v3.h"

namespace {

// The base fixture supplies a controller with a debug control, and this class adds the register
// array. The two helpers examine that array directly instead of asking the driver.
class ChipRegsV3 : public FcCardTest {
protected:
    // A row counts as made when it is attached to this controller's control. Cleanup detaches
    // rows, so the same count has to fall to 0 afterwards.
    int made() const
    {
        int n = 0;
        for (const struct vreg &r : regs)
            n += r.ctrl == fc->dbg;
        return n;
    }
    // The ctrl test comes before strcmp() so that rows which were never filled, and so have no
    // name yet, are passed over.
    const struct vreg *named(const char *name) const
    {
        for (const struct vreg &r : regs)
            if (r.ctrl && strcmp(r.name, name) == 0)
                return &r;
        return nullptr;
    }

    struct vreg regs[FC_CHIP_REGS_V3] = {};
};

TEST_F(ChipRegsV3, RowsAtTheirOffsetsWithoutWhatTheCardLacks)
{
    fc->chipregs = init_fc_chip_regs(fc, fc->csr, fc->dbg, regs);
    ASSERT_NE(fc->chipregs, nullptr);
    EXPECT_EQ(fc->chipregs->count, FC_CHIP_REGS_V3);
    // Every place in the array must be taken, so the registers this card lacks have no empty rows
    // standing in for them.
    EXPECT_EQ(made(), FC_CHIP_REGS_V3);

    struct row_case {
        enum fc_reg_id slot;
        const char *name;
        u32 off;
    };
    // Indexed registers carry their index as one hex digit at the end of the name: 10 becomes
    // slicedirectwriteA and 15 becomes slicedirectreaddataF.
    const row_case present[] = {
        {FCR_gatewaycmd, "gatewaycmd", 0x70000},
        {FCR_flashloaderaddr, "flashloaderaddr", 0x80},
        {FCR_flashloaderdata, "flashloaderdata", 0x88},
        {FCR_flashloadercmd, "flashloadercmd", 0x90},
        {FCR_flashloaderstatus, "flashloaderstatus", 0x98},
        {fc_reg_idx(FCR_slicedirectwrite, 10), "slicedirectwriteA", 0x3A800},
        {fc_reg_idx(FCR_slicedirectreaddata, 15), "slicedirectreaddataF", 0x3F820},
        {fc_reg_idx(FCR_gwtimerval, 3), "gwtimerval3", 0x50030},
        {FCR_ResetDetectStatus, "ResetDetectStatus", 0xE0700},
        {FCR__DeviceId, "_DeviceId", 0xE3F00},
        {FCR_DbgModeCfgreg, "DbgModeCfgreg", 0x60000},
        {FCR_operationqueueptrbase, "operationqueueptrbase", 0x10000},
        {FCR_errqueueremovalpointer, "errqueueremovalpointer", 0x100A0},
    };
    for (const auto &c : present) {
        SCOPED_TRACE(c.name);
        const struct vreg *r = named(c.name);
        ASSERT_NE(r, nullptr);
        // value holds the mapped address of the register, the controller's csr plus the offset,
        // and not its contents.
        EXPECT_EQ(r->value, (u64)(uintptr_t)((u8 __iomem *)fc->csr + c.off));
        EXPECT_EQ(r->priv, fc->chipregs);
        ASSERT_NE(fc_chip_reg_v3(c.slot), nullptr);
    }
    // Only slot and name matter here; the offsets are fillers that nothing reads.
    const row_case absent[] = {
        {FCR_bar1inbar0, "bar1inbar0", 0},
        {FCR_TemperatureRead, "TemperatureRead", 0},
        {FCR_PreScaleReglo, "PreScaleReglo", 0},
        {FCR_PreScaleReghi, "PreScaleReghi", 0},
        {FCR_TempCTR, "TempCTR", 0},
        {FCR_TempTransmitReg, "TempTransmitReg", 0},
        {FCR_TempCommandReg, "TempCommandReg", 0},
    };
    // Both ways to a register must miss: the name among the files, and the slot in the table.
    for (const auto &c : absent) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(named(c.name), nullptr);
        EXPECT_EQ(fc_chip_reg_v3(c.slot), nullptr);
    }

    /* The carried accessors reach the card's registers by slot. */
    EXPECT_EQ(fc_reg_read(fc, FCR_gatewayrtlrev), 74847u);
    // Only the low byte is compared, so the rest of the register may hold anything.
    EXPECT_EQ(fc_reg_read(fc, FCR_gwfrequency) & 0xFF, 250u);
    // Written through the driver's slot and read back from the card model, so a wrong offset could
    // not cancel itself out.
    fc_reg_write(fc, FCR_DbgModeCfgreg, 0x5);
    EXPECT_EQ(hw_gen3_reg(card.pc.card, hw_gen3_dbg_cfg), 0x5u);

    cleanup_fc_chip_regs(fc);
    EXPECT_EQ(fc->chipregs, nullptr);
    EXPECT_EQ(made(), 0);
    // Each file's hold on the control must be gone, or the control would still be in use when the
    // fixture removes it.
    EXPECT_EQ(atomic_read(&fc->dbg->refcount), 0);
}

/* The twenty parts of the second generation come first, in its order; the
 * card's own two agree with the parts the model builds. */
TEST(CardInfoV3, RowsAndLookup)
{
    const u32 order[CARDINFO_V3_ROWS] = {
        0xFF000000, 0xF0000000, 0x40000000, 0x81000000, 0x80000000, 0x20000000, 0x89000000, 0x21000000,
        0x00000000, 0x01000000, 0x02000000, 0x0A000000, 0x09000000, 0x08000000, 0x0B000000, 0x04000000,
        0x06000000, 0x07000000, 0x05000000, 0x0C000000, 0x10000000, 0x11000000};
    for (int i = 0; i < CARDINFO_V3_ROWS; i++) {
        SCOPED_TRACE(i);
        ASSERT_NE(cardinfo_v3_row(i), nullptr);
        EXPECT_EQ(cardinfo_v3_row(i)->dbid, order[i]);
        // Row 0 is left to the separate lookup below, which passes 0 as the second argument; the
        // others are looked up here with 'x'.
        if (i > 0) {
            EXPECT_EQ(get_card_info_table_entry(order[i], 'x'), cardinfo_v3_row(i));
        }
    }
    // An index just past the last row gives null and does not read beyond the table.
    EXPECT_EQ(cardinfo_v3_row(CARDINFO_V3_ROWS), nullptr);
    EXPECT_EQ(get_card_info_table_entry(0xFF000000, 0), cardinfo_v3_row(0));
    // Neither this DBID nor 0x12000000 is in the list above, so the lookup has to report null, not
    // a neighbouring row.
    EXPECT_EQ(get_card_info_table_entry(0x03000000, 0), nullptr);
    EXPECT_EQ(get_card_info_table_entry(0x12000000, 0), nullptr);

    // The model's part is found by name and the driver's row by that part's DBID, so the name
    // comparison also confirms that both sides mean the same part.
    for (const char *name : {"ztc-mlc-g3", "ztc-mlc-g3b"}) {
        SCOPED_TRACE(name);
        const hw_nand_part *p = hw_nand_find_part(name);
        ASSERT_NE(p, nullptr);
        const struct cardinfo *r = get_card_info_table_entry(p->dbid, 0);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->flash_type_name, name);
        EXPECT_EQ(r->maker_code, p->maker);
        EXPECT_EQ(r->device_code, p->device);
        EXPECT_EQ(r->page_size, p->page_size);
        EXPECT_EQ(r->sc_capacity, p->schan_bytes);
        EXPECT_EQ(r->dieid_len, p->die_id_len);
        EXPECT_EQ(r->page_base_size, p->page_base);
        EXPECT_EQ(r->block_size_exp, p->block_exp);
        EXPECT_EQ(r->subchannels, 4u);
        EXPECT_EQ(r->planes, 4u);
        EXPECT_EQ(r->ecc_level, 32u);
        // Both flags have to be set; the mask keeps any other flag from affecting the result.
        EXPECT_EQ(r->cfg_flags & (CARDINFO_F_CAP8 | CARDINFO_F_WOW), CARDINFO_F_CAP8 | CARDINFO_F_WOW);
        for (u32 k = 0; k < 4; k++)
            EXPECT_NE(r->imem_default[k], CARDINFO_NO_IMEM);
    }
}

TEST(CardInfoV3, DbidClasses)
{
    struct dbid_case {
        u32 dbid;
        bool v2, web, odp, toggle;
    };
    // The classes nest: every odp or toggle DBID here is also web, every web one is also v2, and
    // none is both odp and toggle. The last three rows belong to no class. 0x03000000 lies between
    // members, so a plain range check would fail, and 0xF0000000 is outside although the part
    // table has a row for it.
    const dbid_case cases[] = {
        {0x01000000, true, false, false, false}, {0x02000000, true, false, false, false},
        {0x08000000, true, false, false, false}, {0x0B000000, true, false, false, false},
        {0x04000000, true, true, true, false},   {0x05000000, true, true, false, false},
        {0x06000000, true, true, false, true},   {0x07000000, true, true, false, true},
        {0x0C000000, true, true, true, false},   {0x10000000, true, true, true, false},
        {0x11000000, true, true, true, false},   {0x03000000, false, false, false, false},
        {0xF0000000, false, false, false, false}, {0x12000000, false, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.dbid);
        // The double negation turns whatever non-zero value the check returns into true before the
        // comparison with a bool.
        EXPECT_EQ(!!is_v2_dbid(c.dbid), c.v2);
        EXPECT_EQ(!!is_v2web_dbid(c.dbid), c.web);
        EXPECT_EQ(!!is_v2web_odp(c.dbid), c.odp);
        EXPECT_EQ(!!is_v2toggle_dbid(c.dbid), c.toggle);
    }
}

TEST(CardBytesV3, DeviceIdDecidesCapabilitiesAndCardBytes)
{
    struct cap_case {
        u16 device;
        u32 rtl;
        u32 rev_e;
        u32 cap;
        u8 level, card_type, i2c, gen3, variant;
    };
    // For device 0x40 the border lies between RTL 59193, which still gets mask 0x700 and level 2,
    // and 59194, which gets 0 and level 1. The two 0x50 rows differ only in rev_e, which must turn
    // up in sensor_variant and nowhere else.
    const cap_case cases[] = {
        {0x50, 74847, 0, 0x700, 2, 1, 2, 1, 0},
        {0x50, 74847, 1, 0x700, 2, 1, 2, 1, 1},
        {0x41, 70000, 0, 0x700, 2, 0, 0, 0, 0},
        {0x40, 59193, 0, 0x700, 2, 0, 0, 0, 0},
        {0x40, 59194, 0, 0, 1, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.device << " " << std::dec << c.rtl);
        // A new zeroed card for each row, so that bytes set for device 0x50 cannot linger into the
        // rows that expect 0.
        auto st = std::make_unique<nand_st>();
        st->device = c.device;
        st->rev_e = c.rev_e;
        // The RTL revision belongs to the controller while the device id and rev_e belong to the
        // card, which is why the call takes both.
        st->fc[0].rtl_rev = c.rtl;
        set_capability_mask(st.get(), &st->fc[0]);
        EXPECT_EQ(st->cap_mask, c.cap);
        EXPECT_EQ(st->cap_level, c.level);
        EXPECT_EQ(st->card_type, c.card_type);
        EXPECT_EQ(st->i2c_version, c.i2c);
        EXPECT_EQ(st->gen3_flash_config, c.gen3);
        EXPECT_EQ(st->sensor_variant, c.variant);
    }
}

TEST(CardTypesV3, TypeByDbidThenDevice)
{
    struct type_case {
        u16 device;
        u32 dbid;
        u32 type;
        const char *name;
    };
    // With device 0x42 the DBID decides first: 0x10000000 is a web part and gives type 5, while
    // 0x01000000 is not and falls to the device's own type 6. Device 0x50 gives 5 for either DBID.
    // Device 0x43 ends at type 7, which has no name.
    const type_case cases[] = {
        {0x50, 0x11000000, 5, "ztc v2 web"}, {0x50, 0xF0000000, 5, "ztc v2 web"},
        {0x42, 0x10000000, 5, "ztc v2 web"}, {0x42, 0x01000000, 6, "ztc v2 18pkg"},
        {0x41, 0x01000000, 5, "ztc v2 web"}, {0x40, 0x01000000, 4, "ztc v2"},
        {0x43, 0x01000000, 7, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.device << " " << c.dbid);
        auto st = std::make_unique<nand_st>();
        st->device = c.device;
        // get_gwtype() is handed only the controller, so it needs this link to reach the device id
        // and to leave the name on the card.
        st->fc[0].card = st.get();
        st->fc[0].part_row = get_card_info_table_entry(c.dbid, 0);
        ASSERT_NE(st->fc[0].part_row, nullptr);
        EXPECT_EQ(get_gwtype(&st->fc[0]), c.type);
        if (c.name) {
            EXPECT_STREQ(st->card_type_name, c.name);
        } else {
            EXPECT_EQ(st->card_type_name, nullptr);
        }
    }
}

TEST(CardTypesV3, VersionLookup)
{
    struct version_case {
        s32 type;
        u32 dbid;
        bool found;
        u32 rtl, mc_rtl;
    };
    // Type and DBID must both fit: 0x11000000 is found under type 5 but not under 7. Type -1 is
    // the end mark of the table of tables and must not match as an entry. In the rows of types 4
    // to 6, mc_rtl repeats the decimal digits of rtl as hex, 59193 and 0x59193; types 0 and 3 do
    // not follow that pattern.
    const version_case cases[] = {
        {5, 0x11000000, true, 59193, 0x59193}, {5, 0x10000000, true, 59193, 0x59193},
        {5, 0x01000000, true, 59193, 0x59193}, {5, 0xF0000000, false, 0, 0},
        {4, 0x0B000000, true, 60174, 0x60174}, {4, 0x04000000, false, 0, 0},
        {6, 0x02000000, true, 60174, 0x60174}, {0, 0xFF000000, true, 0x81e0, 0x33195},
        {3, 0x89000000, true, 0x81e0, 0x32977}, {7, 0x11000000, false, 0, 0},
        {-1, 0x11000000, false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << std::hex << c.dbid);
        const struct dbid_version *v = find_image_version(c.type, c.dbid);
        // Stops the test when the lookup disagrees with the row, and the check of v below then
        // skips the rows that rightly find nothing.
        ASSERT_EQ(v != nullptr, c.found);
        if (v) {
            EXPECT_EQ(v->rtl_rev, c.rtl);
            EXPECT_EQ(v->mc_rtl_rev, c.mc_rtl);
        }
    }
    /* Every table ends, and the table of tables stops at type -1 after 0-6. */
    int types = 0;
    for (const struct image_version *iv = image_versions; iv->gwtype != -1; iv++, types++) {
        // The position in the table must equal the type it holds, with no gap or repeat.
        EXPECT_EQ(iv->gwtype, types);
        int n = 0;
        // Nothing but the end mark 0xffffffff stops this loop, so every version list needs one,
        // also after new rows are added.
        while (iv->versions[n].dbid != 0xffffffff)
            n++;
        // Counts without the end mark: 8 for types 0 to 3, 13 for type 5, and 6 for types 4 and 6.
        // A new row in a list means a new number here.
        EXPECT_EQ(n, iv->gwtype <= 3 ? 8 : iv->gwtype == 5 ? 13 : 6);
    }
    EXPECT_EQ(types, 7);
}

} // namespace
