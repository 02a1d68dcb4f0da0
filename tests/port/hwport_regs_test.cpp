/* A controller's register table and files, and the indirect module-
 * controller access built on it, over modelled cards. */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <sstream>
#include <thread>

#include "fc_fixture.h"
#include "gen2/hw_ctrl.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/host.h"
#include "port/src/card/cardinfo.h"
#include "port/src/regs/nand_regs.h"
#include "port/src/regs/imem.h"
#include "port/enor/enor.h"
#include "pxm_ioctl.h"

namespace {


// The match is exact and case-sensitive, so the upper-case hex suffix of a multiple counts:
// "manyF" is found where "manyf" would not be.
bool listed(const std::vector<std::string> &l, const std::string &name)
{
    return std::find(l.begin(), l.end(), name) != l.end();
}


// The cast to a byte pointer makes off a byte offset whatever type csr has. The result is a plain
// integer, so it can be compared with vreg.value without touching the mapped window.
u64 window_addr(struct nand_fc *fc, u64 off)
{
    return (u64)(uintptr_t)((u8 __iomem *)fc->csr + off);
}

} // namespace

class RegTable : public FcTest {};

// The number of entries depends on the device alone, while the number of listed files also depends
// on the debug lock. With the lock open there is one file fewer than entries (118 and 117, 85 and
// 84), because gatewayrtlrev is never linked. With it closed there are no files, yet the entries
// still exist.
TEST_F(RegTable, SizeAndListingFollowGenerationAndDebugLock)
{
    struct table_case {
        u16 device;
        bool lock_open;
        int entries;
        size_t listed;
        u32 fpga;       /* gatewayrtlrev */
    };
    const table_case cases[] = {
        {0x40, true, 118, 117, 67445},
        {0x40, false, 118, 0, 67445},
        {0x31, true, 85, 84, 33248},
        {0x31, false, 85, 0, 33248},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "device 0x" << std::hex << c.device << " lock " << c.lock_open);
        // This has to be set before card(), which returns with the table and its files already
        // made.
        advanced = c.lock_open ? debug_lock_value : 0;
        fc_fixture *f = card({.device = c.device});
        ASSERT_NE(f, nullptr);
        struct nand_fc *fc = &f->st->fc[0];
        ASSERT_NE(fc->chipregs, nullptr);
        EXPECT_EQ(fc->chipregs->count, c.entries);
        // Counts the slots that belong to this controller's debug directory. The scan runs over
        // the full array because a 0x31 card fills only 85 slots and leaves the others unused, so
        // the count must agree with chipregs->count.
        int made = 0;
        for (int i = 0; i < FC_CHIP_REGS_MAX; i++)
            made += f->regs[0][i].ctrl == fc->dbg;
        EXPECT_EQ(made, c.entries);

        auto l = fc_listing(fc->dbg);
        EXPECT_EQ(l.size(), c.listed);
        EXPECT_FALSE(listed(l, "gatewayrtlrev"));
        if (c.lock_open) {
            EXPECT_TRUE(listed(l, "gwfrequency"));
            EXPECT_TRUE(listed(l, "slicedirectreaddataF"));
            // These two registers have no entry on 0x31, so they must be missing there even with
            // the lock open.
            EXPECT_EQ(listed(l, "SrcTagAlloc"), c.device != 0x31);
            EXPECT_EQ(listed(l, "_DeviceId"), c.device != 0x31);
        }

        /* Listed or not, the entries reach the registers. */
        EXPECT_EQ(fc_reg_read(fc, FCR_gwfrequency) & 0xFF, 250u);
        EXPECT_EQ(fc_reg_read(fc, FCR_gatewayrtlrev), c.fpga);
        // Writing all ones must not disturb the revision: the upper half still reads as zero, and
        // the modelled card's own copy still holds the value from the table above.
        fc_reg_write(fc, FCR_gatewayrtlrev, ~0ULL);
        EXPECT_EQ(fc_reg_read(fc, FCR_gatewayrtlrev) >> 32, 0u);
        EXPECT_EQ(hw_ctrl_gw_reg(f->pc.card, 0, 0x70900), c.fpga);

        // Cleanup must remove the files, drop every reference the entries held on the directory
        // and clear chipregs. The fixture teardown that follows therefore runs with the table
        // already gone.
        cleanup_fc_chip_regs(fc);
        EXPECT_EQ(fc->chipregs, nullptr);
        EXPECT_TRUE(fc_listing(fc->dbg).empty());
        EXPECT_EQ(atomic_read(&fc->dbg->refcount), 0);
        EXPECT_TRUE(port_hard_errors().empty());
        fc_fixture_teardown(f);
    }
}

/* Each controller's table addresses its own window. */
TEST_F(RegTable, SecondControllerUsesItsWindow)
{
    fc_fixture *f = card({.device = 0x43, .controllers = 2});
    ASSERT_NE(f, nullptr);
    struct nand_fc *fc1 = &f->st->fc[1];
    ASSERT_NE(fc1->chipregs, nullptr);
    // The entry stores an address and not data, so comparing it with the second window shows which
    // controller it would reach before any access is made.
    EXPECT_EQ(f->regs[1][FCR_gatewaycmd].value, window_addr(fc1, 0x70000));
    EXPECT_EQ((u8 __iomem *)fc1->csr - (u8 __iomem *)f->st->csr, (long)hw_gen2_window_bytes);
    // The second controller must be out of reset before the write below is taken as proof of
    // routing.
    EXPECT_FALSE(hw_ctrl_in_reset(f->pc.card, 1));
    fc_reg_write(fc1, FCR_gatewaycmd, 0x1234);
    EXPECT_EQ(hw_ctrl_gw_reg(f->pc.card, 1, 0x70000), 0x1234u);
    // The same offset in controller 0 must not show the value, or both tables would be sharing one
    // window.
    EXPECT_NE(hw_ctrl_gw_reg(f->pc.card, 0, 0x70000), 0x1234u);
    EXPECT_TRUE(port_hard_errors().empty());
}

// A multiple gets its index as one upper-case hex digit after the name, and its address is base
// plus index times step. For slicedirectwrite, entry 10 is 0x30800 + 10 * 0x1000 = 0x3A800 and is
// named slicedirectwriteA. Registers that occur once keep their bare name.
TEST_F(RegTable, NamesAndAddressesOfMultiples)
{
    fc_fixture *f = card({.device = 0x40});
    ASSERT_NE(f, nullptr);
    struct nand_fc *fc = &f->st->fc[0];
    struct name_case {
        enum fc_reg_id slot;
        const char *name;
        u64 off;
    };
    const name_case cases[] = {
        {fc_reg_idx(FCR_slicedirectwrite, 0), "slicedirectwrite0", 0x30800},
        {fc_reg_idx(FCR_slicedirectwrite, 10), "slicedirectwriteA", 0x3A800},
        {fc_reg_idx(FCR_slicedirectreadaddr, 15), "slicedirectreadaddrF", 0x3F810},
        {fc_reg_idx(FCR_slicedirectreaddata, 9), "slicedirectreaddata9", 0x39820},
        {fc_reg_idx(FCR_gwtimerval, 3), "gwtimerval3", 0x50030},
        {FCR_gatewayrtlrev, "gatewayrtlrev", 0x70900},
        {FCR__DeviceId, "_DeviceId", 0xE3F00},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const struct vreg &r = f->regs[0][c.slot];
        EXPECT_STREQ(r.name, c.name);
        EXPECT_EQ(r.value, window_addr(fc, c.off));
        EXPECT_EQ(fc_reg_offset(c.slot), c.off);
        EXPECT_TRUE(r.flags & VREG_INDIRECT);
        EXPECT_EQ(r.priv, fc->chipregs);
    }
    // Only the two flags of interest are kept by the mask: NOLINK must be set and ADVANCED clear.
    // This is why gatewayrtlrev stays out of the listing even when the debug lock is open.
    EXPECT_EQ(f->regs[0][FCR_gatewayrtlrev].flags & (VREG_NOLINK | VREG_ADVANCED), (u64)VREG_NOLINK);
    // The whole flag word is compared here, so a stray VREG_WRITABLE on the frequency register
    // would fail the test.
    EXPECT_EQ(f->regs[0][FCR_gwfrequency].flags, (u64)(VREG_READABLE | VREG_INDIRECT | VREG_ADVANCED));
    EXPECT_EQ(f->regs[0][FCR_dimmreset].flags,
              (u64)(VREG_READABLE | VREG_WRITABLE | VREG_INDIRECT | VREG_ADVANCED));
}

/* The files' default read and write go to the register, through the MMIO
 * accessors (a cookie cannot be dereferenced). */
TEST_F(RegTable, FilesReadAndWriteTheRegister)
{
    // Both files used below carry VREG_ADVANCED behaviour, so without the open lock there would be
    // no file to read or write.
    advanced = debug_lock_value;
    fc_fixture *f = card({.device = 0x40});
    ASSERT_NE(f, nullptr);
    struct nand_fc *fc = &f->st->fc[0];
    std::string text;
    ASSERT_GE(fc_proc(PXM_PROC_READS, fc->dbg->name, "gwfrequency", &text), 0);
    char want[32];
    // The file gives exactly 16 lower-case hex digits, zero padded, without a 0x prefix or a
    // trailing newline.
    snprintf(want, sizeof(want), "%016llx", (unsigned long long)fc_reg_read(fc, FCR_gwfrequency));
    EXPECT_EQ(text, want);

    // The upper 32 bits are the data and the lower 32 the register's byte address: 0x700008200 is
    // 7 for address 0x8200. Entry 1 serves meta slice 1, which on this device is slices 2 and 3,
    // so slice 2 must read 7 at index 0x8200 / 64 = 520.
    text = "0x700008200";
    ASSERT_GE(fc_proc(PXM_PROC_WRITES, fc->dbg->name, "slicedirectwrite1", &text), 0);
    EXPECT_EQ(corvel_read_reg(fc, 2, 0x8200 / 64), 7u);
    EXPECT_TRUE(port_hard_errors().empty());
}

// One hex digit can number at most 16 entries. A request for 17 must be turned down before any
// file is made, while 16 is still accepted and ends with suffix F.
TEST_F(RegTable, InitRegMultipleRefusesMoreThanSixteen)
{
    advanced = debug_lock_value;
    fc_fixture *f = card({.device = 0x40});
    ASSERT_NE(f, nullptr);
    struct pxmdebug_ctrl *ctrl = nullptr;
    ASSERT_EQ(pxmdebug_register("regsextra", 0, 3, 0, &ctrl, nullptr), 0);
    // A context built by hand around a directory of its own keeps these files apart from the ones
    // card() made, so the listings below count only what this test creates.
    struct fc_chip_regs ctx = {&f->st->fc[0], f->st->fc[0].csr, ctrl, nullptr, 0, 1};
    struct vreg regs[17] = {};

    EXPECT_EQ(init_reg_multiple(0x30800, regs, "many", 17, 0x1000, VREG_READABLE | VREG_INDIRECT, &ctx), -EINVAL);
    EXPECT_TRUE(fc_log_has("Too many (17) entries in the call to init_reg_multiple(), max 16"));
    EXPECT_TRUE(fc_listing(ctrl).empty());

    EXPECT_EQ(init_reg_multiple(0x30800, regs, "many", 16, 0x1000, VREG_READABLE | VREG_INDIRECT, &ctx), 0);
    auto l = fc_listing(ctrl);
    EXPECT_EQ(l.size(), 16u);
    EXPECT_TRUE(listed(l, "manyF"));
    // The files go before their directory: the entries still refer to ctrl, and unregistering is
    // expected to return 0 only afterwards.
    cleanup_some_registers2(regs, 16);
    EXPECT_EQ(pxmdebug_unregister(ctrl), 0);
}

// The third description has a 62-character name that cannot be made into a file. By then 1 + 16
// entries have been created, and all of them must be undone, leaving no file, no reference and no
// slot that points to the directory.
TEST_F(RegTable, AFailingFileFailsTheWholeSet)
{
    advanced = debug_lock_value;
    fc_fixture *f = card({.device = 0x40});
    ASSERT_NE(f, nullptr);
    struct pxmdebug_ctrl *ctrl = nullptr;
    ASSERT_EQ(pxmdebug_register("regsextra", 0, 3, 0, &ctrl, nullptr), 0);
    struct fc_chip_regs ctx = {&f->st->fc[0], f->st->fc[0].csr, ctrl, nullptr, 0, 1};
    const std::string too_long(62, 'x');
    const struct chip_reg_desc table[] = {
        {"gatewaycmd", 0x70000, 1, 0, VREG_READABLE | VREG_WRITABLE | VREG_INDIRECT},
        {"slicedirectwrite", 0x30800, 16, 0x1000, VREG_READABLE | VREG_WRITABLE | VREG_INDIRECT},
        {too_long.c_str(), 0x300, 1, 0, VREG_READABLE | VREG_INDIRECT},
        {"gwfrequency", 0x300, 1, 0, VREG_READABLE | VREG_INDIRECT},
    };
    // One slot for each entry the table describes: 1 + 16 + 1 + 1 = 19. The array is not
    // initialised here, so the null ctrl checked in every slot, including the one after the
    // failing entry, depends on setup_chip_registers().
    struct vreg regs[19];

    EXPECT_EQ(setup_chip_registers(regs, &ctx, table, 4), -ENOMEM);
    EXPECT_TRUE(fc_log_has("Call to setup_chip_registers() failed"));
    EXPECT_TRUE(fc_listing(ctrl).empty());
    EXPECT_EQ(atomic_read(&ctrl->refcount), 0);
    for (const struct vreg &r : regs)
        EXPECT_EQ(r.ctrl, nullptr);
    EXPECT_EQ(pxmdebug_unregister(ctrl), 0);
}

/* ---- Direct access ------------------------------------------------------- */

class DirectAccess : public FcTest {};

// The two slices of a meta slice share one direct write, so they cannot receive different data.
// The value comes from the first slice of the pair that is in the mask, and both slices end up
// holding it. With values 5 and 7, a mask of only the second slice gives 7 in both; a mask of both
// gives 5.
TEST_F(DirectAccess, WriteAllTakesTheDataOfAMaskedSlice)
{
    struct write_case {
        const char *what;
        u16 device;
        u64 mask;
        u32 a, b;           /* slice numbers of one meta slice */
        u32 va, vb;
        u32 want;           /* what both slices then hold */
    };
    const write_case cases[] = {
        {"second slice alone, values differ", 0x40, 1u << 3, 2, 3, 5, 7, 7},
        {"first slice alone", 0x40, 1u << 2, 2, 3, 5, 7, 5},
        {"both slices", 0x40, 3u << 2, 2, 3, 5, 7, 5},
        {"second alone, values equal", 0x40, 1u << 3, 2, 3, 9, 9, 9},
        {"V1 pairs slices 0 and 2", 0x31, 1u << 2, 0, 2, 5, 7, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fc_fixture *f = card({.device = c.device});
        ASSERT_NE(f, nullptr);
        struct nand_fc *fc = &f->st->fc[0];
        // Indexed by slice number and not by position in the mask; slices outside the pair stay at
        // 0.
        u32 vals[NAND_MAX_SLICES] = {};
        vals[c.a] = c.va;
        vals[c.b] = c.vb;
        direct_write_all(fc, MC_FLASH_DEFAULT0, c.mask, vals);

        u32 got[NAND_MAX_SLICES] = {};
        direct_read_all(fc, MC_FLASH_DEFAULT0, fc->working_mask, got);
        // All slices are checked, so a write that spilled into another meta slice would show up as
        // a nonzero value.
        for (u32 s = 0; s < fc->slices; s++)
            EXPECT_EQ(got[s], s == c.a || s == c.b ? c.want : 0u) << "slice " << s;
        EXPECT_EQ(corvel_read_reg(fc, c.b, MC_FLASH_DEFAULT0 / 64), c.want);
        EXPECT_TRUE(port_hard_errors().empty());
        fc_fixture_teardown(f);
    }
}

// With several entries the setting is spread evenly: i * setting / (n - 1), times the frequency,
// in the upper 16 bits. For setting 90, i 2 and n 4 that is 60. The first entry would come to 0
// and uses 1 instead. A single entry takes its delay from the slot: 3 * 5 + 1 = 16, times
// frequency 2, gives 32.
TEST_F(DirectAccess, StaggerValue)
{
    struct stagger_case {
        u32 setting, freq, i, slot, n;
        u32 want;
    };
    const stagger_case cases[] = {
        {90, 1, 2, 0, 4, 60u << 16},
        {90, 250, 3, 0, 4, (90u * 250) << 16},
        {90, 250, 0, 5, 4, 250u << 16},         /* first entry: 1 */
        {90, 2, 0, 3, 1, 32u << 16},            /* one entry: slot x 5 + 1 */
    };
    // The calculation needs only the setting and the frequency, so a zeroed structure does without
    // a card.
    struct nand_fc fc = {};
    for (const auto &c : cases) {
        fc.stagger = c.setting;
        fc.gw_frequency = c.freq;
        EXPECT_EQ(corvel_get_stagger_val(&fc, c.i, c.slot, c.n), c.want)
            << c.setting << " " << c.freq << " " << c.i << " " << c.slot << " " << c.n;
    }
}

TEST_F(DirectAccess, ResetThenStatusPollsAccumulate)
{
    for (u16 device : {0x40, 0x31}) {
        SCOPED_TRACE(testing::Message() << "device 0x" << std::hex << device);
        fc_fixture *f = card({.device = device});
        ASSERT_NE(f, nullptr);
        // The reset runs as a routine from instruction memory, so the images must be loaded before
        // nand_reset() is called.
        ASSERT_EQ(fc_fixture_load_init_imem(f), 0);
        struct nand_fc *fc = &f->st->fc[0];
        const u64 mask = fc->working_mask;
        u32 subch[NAND_MAX_SLICES] = {};
        // Left uninitialised, so the zero check on the reserved fields further down shows that the
        // status call fills them in itself.
        struct subchan_status st;

        /* Status cleared by the reset write: busy, so still pending. */
        reset_subchan_status(fc, 0, 1, mask);
        check_subchan_status2(fc, 0, 1, &st, mask, 2, 10);
        EXPECT_EQ(st.succeeded, 0);
        EXPECT_EQ(st.failed, 0);
        EXPECT_EQ(st.pending, (u16)mask);

        /* No polls: nothing read, all pending. */
        check_subchan_status2(fc, 0, 1, &st, mask, 0, 10);
        EXPECT_EQ(st.pending, (u16)mask);

        /* The reset takes two polls of the card's time: still pending after
         * them, done at the next. */
        std::string err;
        ASSERT_EQ(hw_knob_set(f->pc.card, "routine-polls", {"2"}, &err), 0) << err;
        // Empties the record of routine runs, so that the count below covers only those started by
        // nand_reset().
        hw_ctrl_runs_clear(f->pc.card);
        ASSERT_EQ(nand_reset(fc, mask, 1, subch), 0);
        check_subchan_status2(fc, 0, 1, &st, mask, 2, 10);
        EXPECT_EQ(st.succeeded, 0);
        EXPECT_EQ(st.pending, (u16)mask);
        // One more poll is enough because the card keeps counting between calls: the two polls of
        // the previous call have already used up the delay. If each call started afresh, this one
        // would still report pending.
        check_subchan_status2(fc, 0, 1, &st, mask, 1, 10);
        EXPECT_EQ(st.succeeded, (u16)mask);
        EXPECT_EQ(st.failed, 0);
        EXPECT_EQ(st.pending, 0);
        EXPECT_EQ(st.rsvd[0] | st.rsvd[1] | st.rsvd[2], 0);
        auto runs = hw_ctrl_runs(f->pc.card);
        // One run per slice is expected, each of routine 8 on channel 1, so a reset that skipped
        // or repeated a slice is caught.
        EXPECT_EQ(runs.size(), (size_t)fc->slices);
        for (const auto &r : runs) {
            EXPECT_EQ(r.routine, 8);
            EXPECT_EQ(r.chan, 1u);
        }
        EXPECT_TRUE(port_hard_errors().empty());
        fc_fixture_teardown(f);
    }
}

// Each word packs two column offsets, the odd one in the upper half: word k holds (2k + 1) * size
// and 2k * size. For ecc22 the size is 548, so word 0 is 548 << 16 and word 7 pairs 15 * 548 with
// 14 * 548. A 16 KB page needs twice as many words. A level without a table returns -EINVAL and
// writes nothing.
TEST_F(DirectAccess, ColumnOffsetsPerEccLevelAndPage)
{
    struct col_case {
        const char *what;
        u32 dbid;           /* part row */
        s32 level;
        int rc;
        size_t words;       /* per channel */
        u32 first, last;
    };
    const col_case cases[] = {
        {"ecc22, 8 KB page", 0x01000000, 2, 0, 8, 548u << 16, (15 * 548u) << 16 | 14 * 548u},
        {"ecc32, 16 KB page", 0x04000000, 4, 0, 16, 564u << 16, (31 * 564u) << 16 | 30 * 564u},
        {"ecc16, 8 KB page", 0x01000000, 1, 0, 8, 538u << 16, (15 * 538u) << 16 | 14 * 538u},
        {"ecc8 has no table", 0x01000000, 0, -EINVAL, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fc_fixture *f = card({.device = 0x40});
        ASSERT_NE(f, nullptr);
        struct nand_fc *fc = &f->st->fc[0];
        // Replaces the card's own part row, since page size comes from the row and the level is
        // set separately; both must be in place before the write.
        fc->part_row = get_card_info_table_entry(c.dbid, 0);
        ASSERT_NE(fc->part_row, nullptr);
        fc->ecc_level = c.level;
        EXPECT_EQ(write_flash_column_offset_register(fc), c.rc);
        for (u32 s = 0; s < fc->slices; s++)
            for (u32 ch = 0; ch < 4; ch++) {
                auto t = hw_ctrl_table(f->pc.card, 0, s, ch, 0xB00);
                ASSERT_EQ(t.size(), c.words) << "slice " << s << " channel " << ch;
                if (c.words) {
                    EXPECT_EQ(t.front(), c.first);
                    EXPECT_EQ(t.back(), c.last);
                }
            }
        fc_fixture_teardown(f);
    }
}

/* The row's first channel-setup byte is the field, its second the default
 * read-retry level; web DBIDs carry the level, others 0x8000. */
TEST_F(DirectAccess, ChannelMiscSetupByDevice)
{
    struct misc_case {
        const char *what;
        u16 device;
        s32 retry_level;
        u32 want;
    };
    // All cases pass 0x112. On 0x40 it only gains 0x8000. On the web devices the retry level sits
    // from bit 16 up: 0x80B12 is level 8 over 0x0B12, and a setting of 3 changes just the level,
    // giving 0x30B12. A setting of 0 selects the row's default.
    const misc_case cases[] = {
        {"0x40: value | 0x8000", 0x40, 0, 0x8112},
        {"0x43, row default level 8", 0x43, 0, 0x80B12},
        {"0x43, level setting 3", 0x43, 3, 0x30B12},
        {"0x41 like 0x43", 0x41, 0, 0x80B12},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fc_fixture *f = card({.device = c.device});
        ASSERT_NE(f, nullptr);
        struct nand_fc *fc = &f->st->fc[0];
        read_retry_level = c.retry_level;
        corvel_write_chan_misc_setup(fc, 0x112);
        // The level is a global, so it is put back before the next case plugs its card.
        read_retry_level = 0;
        for (u32 s = 0; s < fc->slices; s++)
            EXPECT_EQ(hw_ctrl_reg(f->pc.card, 0, s, MC_CHAN_MISC_SETUP), c.want) << "slice " << s;
        fc_fixture_teardown(f);
    }
}

TEST_F(DirectAccess, TablesAndMapOffsetOfThePart)
{
    fc_fixture *f = card({.device = 0x43});
    ASSERT_NE(f, nullptr);
    struct nand_fc *fc = &f->st->fc[0];
    // The map offset is derived from this count, so it has to be set first: 2 * (36 + 512) = 1096,
    // repeated for each channel at a distance of 0x2000.
    fc->ecc_rows = 2;
    write_map_address_offset_register(fc);
    write_readretry_value_table_register(fc);
    const std::vector<u32> a = {0x00000000, 0x05050500, 0x0A0A0A00, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0};
    const std::vector<u32> b = {0, 5, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (u32 s = 0; s < fc->slices; s++)
        for (u32 ch = 0; ch < 4; ch++) {
            SCOPED_TRACE(testing::Message() << "slice " << s << " channel " << ch);
            EXPECT_EQ(hw_ctrl_reg(f->pc.card, 0, s, ch * 0x2000 + MC_MAP_ADDR_OFFSET), 2u * (36 + 512));
            EXPECT_EQ(hw_ctrl_table(f->pc.card, 0, s, ch, MC_READRETRY_TABLE_A), a);
            EXPECT_EQ(hw_ctrl_table(f->pc.card, 0, s, ch, MC_READRETRY_TABLE_B), b);
        }
    EXPECT_TRUE(port_hard_errors().empty());
}

/* ---- Freezes: the call parks its thread, which the test abandons --------- */

TEST_F(DirectAccess, FreezesEndWithTheCause)
{
    // A case may alter its card in prepare, which can be null, and run then makes the call that
    // must freeze. The cause is the log text that tells one freeze from another.
    struct freeze_case {
        const char *what;
        u16 device;
        void (*prepare)(fc_fixture *f);
        void (*run)(struct nand_fc *fc);
        const char *cause;
    };
    const freeze_case cases[] = {
        {"unequal halves of meta slice 1", 0x40,
         [](fc_fixture *f) {
             // Changes the DBID of slice 3 only. Meta slice 1 then reads 0x05000000 in the upper
             // half, from slice 3, and 0x01000000 in the lower half, from slice 2, which is the
             // 64-bit value in the expected line.
             std::string err;
             ASSERT_EQ(hw_knob_set(f->pc.card, "ctrl-dbid", {"0", "3", "0x05000000"}, &err), 0) << err;
         },
         [](struct nand_fc *fc) { get_subchan_regval_per_slice(fc, 1, MC_SYNC_BITS / 64); },
         "Then, replace this card.Meta slice reg reads doesnt match for meta slice 1 (val = 0x500000001000000)"},
        {"single-page write kind", 0x40, nullptr,
         [](struct nand_fc *fc) {
             u32 z[NAND_MAX_SLICES] = {};
             updateBSDma(fc, z, z, fc->working_mask, 0, z, 1, 0);
         },
         "Then, replace this card.Received VK_OT_WRITE_SINGLE"},
        {"web DBID on a 0x40 card", 0x40,
         [](fc_fixture *f) { f->st->fc[0].part_row = get_card_info_table_entry(0x04000000, 0); },
         [](struct nand_fc *fc) { corvel_write_chan_misc_setup(fc, 0); },
         "Then, replace this card.Not supported. 3.2 RTL and v2-web/2y DBID 0x04000000"},
    };
    int slot = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        /* The parked thread keeps its card: each case plugs its own. */
        fc_fixture *f = card({.device = c.device, .slot = slot++});
        ASSERT_NE(f, nullptr);
        struct nand_fc *fc = &f->st->fc[0];
        if (c.prepare)
            c.prepare(f);
        // The call does not return, so joining would hang the test. The thread is detached and
        // takes copies of both pointers, as it outlives this loop and the cases array.
        std::thread([fc, run = c.run] { run(fc); }).detach();
        // The freeze happens on the other thread, so its message has to be waited for before the
        // flag is checked.
        EXPECT_TRUE(fc_log_wait(c.cause));
        if (HasFailure())
            for (const auto &l : fc_log_lines())
                printf("%s\n", l.c_str());
        EXPECT_EQ(fc->freeze, 1u);
    }
}

// The counterpart of the first freeze case: when both slices agree, the call returns the common
// 32-bit half and leaves the controller running.
TEST_F(DirectAccess, EqualHalvesGiveTheValue)
{
    fc_fixture *f = card({.device = 0x40});
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(get_subchan_regval_per_slice(&f->st->fc[0], 1, MC_SYNC_BITS / 64), 0x01000000u);
    EXPECT_EQ(f->st->fc[0].freeze, 0u);
}

/* Each controller's current table lands where bring-up reads it back. */
TEST_F(DirectAccess, DieIdTablesPersistPerController)
{
    fc_fixture *f = card({.device = 0x43, .controllers = 2});
    ASSERT_NE(f, nullptr);
    struct nand_st *st = f->st;
    ASSERT_EQ(enor_init(st->gw_id, st->csr, st->pdev), 0);
    ASSERT_EQ(enor_open(st->gw_id, 4, &st->nor_dieid), 0);
    // Each slice has 512 bytes, and the controllers' tables follow each other without a gap, so
    // controller 1 starts at slices * 512.
    const u32 per_fc = st->fc[0].slices * 512;
    for (int i = 0; i < 2; i++)
        for (u32 k = 0; k < per_fc; k++)
            st->fc[i].dieid_current[k] = (u8)(k * 7 + i + 1);

    EXPECT_EQ(erase_write_dieid(st), 0);
    std::vector<u8> back(32 * 1024);
    ASSERT_EQ(enor_read(st->nor_dieid, back.data(), 0, back.size()), 0);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(memcmp(back.data() + i * per_fc, st->fc[i].dieid_current, per_fc), 0) << "controller " << i;
    // Everything behind the second table must read back as zero, which rules out leftovers in the
    // rest of the 32 KB area.
    EXPECT_EQ(std::vector<u8>(back.begin() + 2 * per_fc, back.end()), std::vector<u8>(back.size() - 2 * per_fc, 0));

    enor_close(st->nor_dieid);
    // Cleared so that the state does not keep a handle that has just been closed.
    st->nor_dieid = nullptr;
    EXPECT_EQ(enor_cleanup(st->gw_id, st->pdev), 0);
}

// A single working slice without power good is enough to refuse delayed write. The found mask is
// the expected one with that slice's bit cleared: slice 5 turns 0xfff into 0xfdf, and slice 0
// turns 0xffff into 0xfffe. V2 reports channel -1, V1 the channel concerned.
TEST_F(DirectAccess, DelayedWriteNeedsPowerGoodOnEveryWorkingSlice)
{
    struct pg_case {
        const char *what;
        u16 device;
        const char *slice;      /* power good off there; null: none */
        int rc;
        const char *line;
    };
    const pg_case cases[] = {
        {"V2, all good", 0x40, nullptr, 0, nullptr},
        {"V2, slice 5 without", 0x40, "5", -EINVAL,
         "Power Good Signal not present for channel -1. Expected slicemask 0xfff, Found slicemask 0xfdf. "
         "Delayed Write Support is disabled in Module Controller"},
        {"V1, all good", 0x31, nullptr, 0, nullptr},
        {"V1, slice 0 without", 0x31, "0", -EINVAL,
         "Power Good Signal not present for channel 0. Expected slicemask 0xffff, Found slicemask 0xfffe."},
    };
    int slot = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case with an empty log; otherwise the line from a failing case would still
        // be found when the next one expects none.
        plat_dmesg_clear();
        // Cards are not torn down inside this loop, so each case takes a slot of its own.
        fc_fixture *f = card({.device = c.device, .slot = slot++});
        ASSERT_NE(f, nullptr);
        if (c.slice) {
            std::string err;
            ASSERT_EQ(hw_knob_set(f->pc.card, "ctrl-power-good", {"0", c.slice, "0"}, &err), 0) << err;
        }
        EXPECT_EQ(corvel_check_delayed_write_support(&f->st->fc[0]), c.rc);
        if (c.line)
            EXPECT_TRUE(fc_log_has(c.line));
        else
            EXPECT_FALSE(fc_log_has("Power Good Signal"));
    }
}

/* Each entry's delay lands in routine 1's and routine 11's stagger words of
 * its meta slice's two slices, on the channel its slot names. */
TEST_F(DirectAccess, StaggeringWritesBothSlicesOfEachEntry)
{
    fc_fixture *f = card({.device = 0x40});
    ASSERT_NE(f, nullptr);
    struct nand_fc *fc = &f->st->fc[0];
    // The instruction offsets used further down, and the images that staggering patches, come from
    // this step.
    ASSERT_EQ(imem_init(fc, "rt"), 0);
    fc->stagger = 90;
    fc->gw_frequency = 1;
    fc->stagger_words[0] = 0x100;
    fc->stagger_words[1] = 0x200;
    struct stagger_req req = {};
    // An entry is a meta slice and a slot. {1, 2} means slices 2 and 3 on channel 2, and being
    // first it gets a delay of 1. {4, 0} means slices 8 and 9 on channel 0 and, as the last of
    // two, gets the full 90. The order of the entries therefore decides the delays.
    req.e[0] = {1, 2};
    req.e[1] = {4, 0};
    req.n = 2;
    corvel_enable_staggering(fc, &req);

    const u32 base = fc->part_row->imem_base;
    // Only the low four bits of the instruction offset pick the word, in steps of 16 from the
    // part's base.
    const u32 w1 = (imem_get_instr_offset(fc, 1) & 0xF) * 16 + base;
    const u32 w11 = (imem_get_instr_offset(fc, 11) & 0xF) * 16 + base;
    struct want {
        u32 slice, chan, word, value;
    };
    // Each value is the delay in the upper half plus the routine's base word: 0x100 for routine 1
    // and 0x200 for routine 11.
    const want wants[] = {
        {2, 2, w1, (1u << 16) + 0x100}, {3, 2, w1, (1u << 16) + 0x100},
        {2, 2, w11, (1u << 16) + 0x200}, {3, 2, w11, (1u << 16) + 0x200},
        {8, 0, w1, (90u << 16) + 0x100}, {9, 0, w1, (90u << 16) + 0x100},
        {8, 0, w11, (90u << 16) + 0x200}, {9, 0, w11, (90u << 16) + 0x200},
    };
    for (const auto &w : wants)
        EXPECT_EQ(hw_ctrl_imem(f->pc.card, 0, w.slice, w.chan, w.word), w.value)
            << "slice " << w.slice << " channel " << w.chan << " word " << w.word;
    /* Other slices keep their images. */
    EXPECT_NE(hw_ctrl_imem(f->pc.card, 0, 4, 2, w1), (1u << 16) + 0x100);
    EXPECT_TRUE(port_hard_errors().empty());
}
