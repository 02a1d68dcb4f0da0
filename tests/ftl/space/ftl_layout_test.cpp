/* Write-buffer layouts: placement of data, parity and attributes in the
 * default, RAID-5+5 and replacement layouts, the lookup of an erase block's
 * layout, GC placement into a replacement write buffer and "layout". */
#include <gtest/gtest.h>

#include <memory>

#include "ftl/fixture/ftl_fseg_fixture.h"
#include "ftl/doubles/ftl_raid_doubles.h"
#include "ftl/src/alloc/btu_layout.h"
#include "ftl/src/core/btu_ns.h"
#include "ftl/src/map/btu_trans.h"

namespace {

// One contiguous run of a layout: a byte offset and a length. Two adjacent units make one piece,
// so {1024, 3072} stands for units 1 to 3 of 1024 bytes each.
struct piece {
    u64 off;
    u32 len;
};
using pieces = std::vector<piece>;

// Copies the first o.count entries into a vector, so a whole layout compares in one EXPECT_EQ.
// Entries past count are not looked at, and a count of 0 gives an empty list, which is how "no
// parity" is expressed in the tables below.
pieces of(const struct layout_offsets &o)
{
    pieces v;
    for (u32 k = 0; k < o.count; k++)
        v.push_back({o.offset[k], o.len[k]});
    return v;
}
// EXPECT_EQ on two vectors of pieces needs this operator, and the stream operator below makes a
// mismatch print as offsets and lengths. Both must stay in the namespace of piece, since they are
// found through the argument type.
bool operator==(const piece &a, const piece &b) { return a.off == b.off && a.len == b.len; }
std::ostream &operator<<(std::ostream &os, const piece &p) { return os << "{" << p.off << ", " << p.len << "}"; }

/* The object of the worked examples: WB 131072 of 8 slices of 512-byte rows,
 * 32 blocks of 4096, 9 unusable blocks in the delayed-write layout. */
std::unique_ptr<btu_device> example_dev(u32 raid_rows)
{
    std::unique_ptr<btu_device> d(new btu_device());
    d->wb_size = 131072;
    d->blk_size = 4096;
    d->slices = 8;
    d->slice_row_size = 512;
    d->rb_size = 4096;
    d->raid_rows = raid_rows;
    d->meta_size = 4096;
    d->d.fb_per_wb = 32;
    // One reserved block plus eight for parity make the 9 unusable ones, so data blocks fill
    // indices 0 to 22 and the parity tail starts at 23 * 4096 = 94208.
    d->d.rsvd_fb_per_wb = 1;
    d->d.dw_unused_fb = 9;
    // Comes after the geometry is set, because the precomputed parity tables depend on it. The
    // RAID-5+5 checks read the result through dev->gp.
    gen_parity_precomputes_init(d.get());
    return d;
}

// The expected offsets are absolute. Default layout: pbn 37 is block 5 of write buffer 1, so its
// data is at 37 * 4096 = 151552 and its parity at 131072 + 94208 + 5 * 1024 = 230400. Replacement
// layout: four 1024-byte columns per row, one of them bad. With column 0 bad, block 0 takes units
// 1, 2, 3 and 5, which gives the pieces {1024, 3072} and {5120, 1024}.
TEST(LayoutPlacement, DefaultRaid55AndReplacementPieces)
{
    const u64 wb = 131072;
    struct pcase {
        const char *name;
        int kind;                   /* 0 default, 1 RAID-5+5, 2 BBR */
        // mc is the bad column, 0 to 3. It is used by the replacement cases alone, while the
        // default cases leave it 0.
        u32 raid_rows, mc, pbn;
        pieces data, parity;
        // The flags variable starts at 7 in each case, so an expected 7 means the call left it
        // alone and an expected 0 means it was written. A replacement layout without RAID has no
        // parity and leaves the flags as they were.
        u32 pflags;
    } cases[] = {
        {"default pbn 37", 0, 0, 0, 37, {{151552, 4096}}, {{230400, 1024}}, 0},
        {"default, first of a WB", 0, 2, 0, 64, {{262144, 4096}}, {{262144 + wb - 9 * 4096, 1024}}, 0},
        {"bbr mc 0 block 0", 2, 0, 0, 0, {{1024, 3072}, {5120, 1024}}, {}, 7},
        {"bbr mc 0 block 1", 2, 0, 0, 1, {{6144, 2048}, {9216, 2048}}, {}, 7},
        {"bbr mc 0 block 2", 2, 0, 0, 2, {{11264, 1024}, {13312, 3072}}, {}, 7},
        {"bbr mc 1 block 0", 2, 0, 1, 0, {{0, 1024}, {2048, 3072}}, {}, 7},
        {"bbr mc 1 block 23", 2, 0, 1, 23, {{123 * 1024, 2048}, {126 * 1024, 2048}}, {}, 7},
        {"bbr mc 1 block 23 of WB 1", 2, 0, 1, 55, {{wb + 123 * 1024, 2048}, {wb + 126 * 1024, 2048}}, {}, 7},
        {"bbr raid mc 0 block 0", 2, 2, 0, 0, {{1024, 3072}, {5120, 1024}}, {{6144, 1024}, {7168, 1024}}, 0},
        {"bbr raid mc 2 block 0", 2, 2, 2, 0, {{0, 2048}, {3072, 2048}}, {{5120, 1024}, {7168, 1024}}, 0},
        {"bbr raid mc 3 block 1", 2, 2, 3, 1, {{8192, 3072}, {12288, 1024}}, {{13312, 1024}, {14336, 1024}}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto dev = example_dev(c.raid_rows);
        struct btu_layout_object o = {};
        btu_layout_fill_default(&o, c.kind == 1);
        // p is zeroed because a replacement layout without RAID is expected to show a count of 0.
        struct layout_offsets d, p = {};
        u32 pf = 7;
        if (c.kind == 2)
            bb_offsets_for(dev.get(), c.mc, c.pbn % 32, (u64)(c.pbn / 32) * wb, &d, &p, &pf);
        else
            o.get_offsets(dev.get(), c.pbn, &d, &p, &pf);
        EXPECT_EQ(of(d), c.data);
        EXPECT_EQ(of(p), c.parity);
        EXPECT_EQ(pf, c.pflags);
    }
    /* RAID-5+5: the block's slot of the parity tables, a slice row long. */
    auto dev = example_dev(2);
    struct btu_layout_object o = {};
    btu_layout_fill_default(&o, true);
    EXPECT_EQ(o.flag, 0u);
    struct layout_offsets d, p;
    u32 pf = 0;
    o.get_offsets(dev.get(), 37, &d, &p, &pf);
    EXPECT_EQ(of(d), (pieces{{151552, 4096}}));
    // Block 37 is index 5 of its write buffer, hence blk[5] of the precomputed table. The parity
    // is 512 bytes here, against 1024 in the default layout.
    EXPECT_EQ(of(p), (pieces{{wb + dev->gp.blk[5].parity_pos, 512}}));
    EXPECT_EQ(pf, 3u);
    /* No parity record: the flags stay as they were. */
    pf = 9;
    o.get_offsets(dev.get(), 37, &d, nullptr, &pf);
    EXPECT_EQ(pf, 9u);
}

/* Every replacement row keeps off the bad column, covers one block and
 * shares no unit with another block of its write buffer. */
TEST(LayoutPlacement, ReplacementTablesAvoidTheBadColumn)
{
    for (u32 raid = 0; raid <= 2; raid += 2) {
        auto dev = example_dev(raid);
        // Of the 128 units in a write buffer 96 lie off the bad column. Without RAID a block takes
        // 4 units, so 96 / 4 = 24 blocks fit. With RAID it takes 4 data units, a duplicate and a
        // parity unit, so 96 / 6 = 16 fit.
        const u32 blocks = raid ? 16 : 24;
        for (u32 mc = 0; mc < 4; mc++) {
            // Holds the block that claimed each unit, or -1 while the unit is free. It is reset
            // for each bad column, as each column has its own table.
            std::vector<int> owner(128, -1);
            for (u32 i = 0; i < 32; i++) {
                SCOPED_TRACE(testing::Message() << "raid " << raid << " mc " << mc << " block " << i);
                // A row is four {first unit, unit count} pairs. An unused pair has count 0, so the
                // inner loop skips it without a special case.
                const u8(*row)[2] = (raid ? bbl_raid : bbl_non_raid)[mc][i];
                u32 units = 0;
                for (u32 k = 0; k < 4; k++)
                    for (u32 u = row[k][0]; u < (u32)row[k][0] + row[k][1]; u++) {
                        // Units run across the columns, so u % 4 is the column. With mc 1, units
                        // 1, 5, 9 and so on must not appear in any row.
                        EXPECT_NE(u % 4, mc);
                        EXPECT_EQ(owner[u], -1) << "unit " << u;
                        owner[u] = (int)i;
                        units++;
                    }
                // Rows past the last usable block have to be empty: 24 to 31 without RAID, 16 to
                // 31 with it.
                EXPECT_EQ(units, i < blocks ? (raid ? 6u : 4u) : 0u);
            }
        }
    }
}

/* A data unit over a device-mapped write buffer and the units after it. */
struct wr_fixture {
    std::vector<u8> buf;
    struct dmadesc dd = {};
    struct iounit iou[6] = {};
    struct iodesc iod[6] = {};
    struct nio nio = {};
    struct layout_wr_ctx c = {};
    explicit wr_fixture(u32 wb)
        : buf(wb)
    {
        dd.cpuaddr = buf.data();
        dd.dmaaddr = 0x10000000;
        dd.len = wb;
        nio.iou = iou;
        nio.iodesc = iod;
        for (u32 k = 0; k < 6; k++)
            buf[k] = (u8)k;
        c.nio = &nio;
        // attr_iou stays at unit 0 while data() moves iou and iod forward. The attribute routines
        // therefore start at the first data unit, although the write cursor is already past it.
        c.attr_iou = iou;
    }
    /* Data unit k over bytes [at, at + len) of the buffer. */
    void data(u32 k, u32 at, u32 len)
    {
        // The value depends on the unit as well as the position: unit 0 starts at 0 and unit 1 at
        // 16. Bytes taken from the wrong unit therefore show up in a comparison.
        for (u32 b = 0; b < len; b++)
            buf[at + b] = (u8)(k * 16 + b % 7);
        iou[k].iodesc = &iod[k];
        iou[k].dmadesc = &dd;
        iou[k].len = (s32)len;
        iou[k].flags = IOU_FLAG_DW_WRITE | IOU_FLAG_PCI_MAPPED;
        iod[k].addr = dd.dmaaddr + at;
        iod[k].len = (s32)len;
        nio.cnt = (s32)k + 1;
        c.iou = &iou[k + 1];
        c.iod = &iod[k + 1];
        c.fresh = 1;
    }
};

/* Block 37's data unit (block 5 of its write buffer), then its parity. */
void parity_of_block_37(struct btu_device *dev, bool raid55, wr_fixture &f)
{
    struct btu_layout_object o = {};
    btu_layout_fill_default(&o, raid55);
    // The data unit has to exist before generate_parity runs, because the parity is computed over
    // the unit just before the cursor. The write buffer starts at block 32, so block 37 sits at 5
    // * 4096 within it.
    f.data(0, 5 * 4096, 4096);
    struct layout_offsets d, p;
    u32 pf = 0;
    o.get_offsets(dev, 37, &d, &p, &pf);
    o.generate_parity(dev, &f.c, &p, raid_dbl.stacks);
}

TEST(LayoutGenerate, ParityUnitsAndTheirRoutines)
{
    const u32 wb = 131072;
    raid_doubles_reset();
    /* Default: one more DW-Write in the tail, RAID-15 over the data unit. */
    {
        auto dev = example_dev(2);
        wr_fixture f(wb);
        parity_of_block_37(dev.get(), false, f);
        // The unit's offset is absolute, while its DMA address and the parity destination are
        // relative to the buffer: 230400 % 131072 = 99328.
        EXPECT_EQ(f.iou[1].offset, 230400u);
        EXPECT_EQ(f.iou[1].len, 1024);
        EXPECT_EQ(f.iou[1].flags, (u32)(IOU_FLAG_DW_WRITE | IOU_FLAG_PCI_MAPPED));
        EXPECT_EQ(f.iou[1].dmadesc, &f.dd);
        EXPECT_EQ(f.iou[1].iodesc, &f.iod[1]);
        EXPECT_EQ(f.iod[1].addr, f.dd.dmaaddr + 230400 % wb);
        EXPECT_EQ(f.iod[1].len, 1024);
        EXPECT_EQ(f.nio.cnt, 2);
        // The cursors have to move past the added parity unit, or the next data unit would
        // overwrite it.
        EXPECT_EQ(f.c.iou, &f.iou[2]);
        EXPECT_EQ(f.c.iod, &f.iod[2]);
        EXPECT_EQ(f.c.fresh, 1);
        ASSERT_EQ(raid_dbl.calls.size(), 1u);
        const raid_call &r = raid_dbl.calls[0];
        EXPECT_STREQ(r.fn, "raid_15_gen_parity_from_iou");
        EXPECT_EQ(r.iou, &f.iou[0]);
        EXPECT_EQ(r.dest, f.buf.data() + 230400 % wb);
        EXPECT_EQ(r.stacks, raid_dbl.stacks);
        EXPECT_EQ(r.dma, 1);
        // The geometry follows from example_dev: 8 slices share the write buffer, so each holds
        // 131072 / 8 = 16384 bytes of it.
        EXPECT_EQ(r.g.slice_bytes, 512u);
        EXPECT_EQ(r.g.num_slices, 8u);
        EXPECT_EQ(r.g.slice_wb_bytes, wb / 8);
        EXPECT_EQ(r.g.aux_blocks, 1u);
        EXPECT_EQ(r.g.parity_blocks, 9u);
    }
    /* RAID-5+5: no unit added, the parity into the data unit's own buffer. */
    {
        raid_doubles_reset();
        auto dev = example_dev(2);
        wr_fixture f(wb);
        parity_of_block_37(dev.get(), true, f);
        // The parity lands in the write buffer that the data unit already maps, so the count and
        // the cursor stay where data() left them.
        EXPECT_EQ(f.nio.cnt, 1);
        EXPECT_EQ(f.c.iou, &f.iou[1]);
        ASSERT_EQ(raid_dbl.calls.size(), 1u);
        EXPECT_STREQ(raid_dbl.calls[0].fn, "raid_55_gen_parity_from_iou");
        EXPECT_EQ(raid_dbl.calls[0].iou, &f.iou[0]);
        EXPECT_EQ(raid_dbl.calls[0].dest, f.buf.data() + dev->gp.blk[5].parity_pos);
    }
    /* Replacement: the duplicate of the block's last column, then RAID-15 over its two data units. */
    {
        raid_doubles_reset();
        auto dev = example_dev(2);
        wr_fixture f(wb);
        struct layout_offsets d, p;
        u32 pf = 0;
        // Bad column 3, block 1: data in units 8 to 10 and 12, duplicate in unit 13, parity in
        // unit 14. Both data pieces have to be filled before the parity call, as the duplicate is
        // copied from the second one.
        bb_offsets_for(dev.get(), 3, 1, 0, &d, &p, &pf);
        f.data(0, (u32)d.offset[0], d.len[0]);
        f.data(1, (u32)d.offset[1], d.len[1]);
        struct btu_layout_object o = {};
        btu_layout_fill_bb(&o, true);
        o.generate_parity(dev.get(), &f.c, &p, raid_dbl.stacks);
        for (u32 k = 2; k < 4; k++) {
            SCOPED_TRACE(k);
            EXPECT_EQ(f.iou[k].offset, p.offset[k - 2]);
            EXPECT_EQ(f.iou[k].len, 1024);
            EXPECT_EQ(f.iou[k].flags, 0x90u);
            EXPECT_EQ(f.iou[k].iodesc, &f.iod[k]);
            EXPECT_EQ(f.iod[k].addr, f.dd.dmaaddr + p.offset[k - 2]);
        }
        // Unit 12, the block's last data column, is copied byte for byte to unit 13.
        EXPECT_EQ(std::vector<u8>(f.buf.begin() + 13312, f.buf.begin() + 14336),
                  std::vector<u8>(f.buf.begin() + 12288, f.buf.begin() + 13312));
        EXPECT_EQ(f.nio.cnt, 4);
        EXPECT_EQ(f.c.iou, &f.iou[4]);
        EXPECT_EQ(f.c.iod, &f.iod[4]);
        ASSERT_EQ(raid_dbl.calls.size(), 1u);
        EXPECT_STREQ(raid_dbl.calls[0].fn, "raid_15_gen_parity_bb");
        EXPECT_EQ(raid_dbl.calls[0].iou, &f.iou[0]);
        EXPECT_EQ(raid_dbl.calls[0].count, 2u);
        EXPECT_EQ(raid_dbl.calls[0].dest, f.buf.data() + 14336);
        // The RAID double leaves its mark at the destination, which shows that the parity went to
        // unit 14 of the real buffer.
        EXPECT_EQ(f.buf[14336], raid_dbl.mark);
    }
}

TEST(LayoutGenerate, DataAttributeRoutineAndCursor)
{
    struct acase {
        const char *name;
        int kind;                   /* 0 default, 1 RAID-5+5, 2 BBR */
        u64 features;
        const char *fn;             /* null: no attribute */
        // bufs is the number of data pieces handed to the attribute routine, and step is how many
        // units the attribute cursor moves. The step covers everything written for one block: data
        // and parity (2) by default, data alone (1) for RAID-5+5, two data pieces, duplicate and
        // parity (4) for the replacement layout.
        u32 bufs, step;
    } cases[] = {
        {"default 8_8", 0, BTU_FEAT_DATTR8, "generic_raw_compute_data_attr_8_8", 1, 2},
        {"default 16_16", 0, BTU_FEAT_DATTR16, "generic_raw_compute_data_attr_16_16", 1, 2},
        {"both bits: 8_8", 0, BTU_FEAT_DATTR8 | BTU_FEAT_DATTR16, "generic_raw_compute_data_attr_8_8", 1, 2},
        {"none", 0, 0, nullptr, 0, 2},
        {"raid55", 1, BTU_FEAT_DATTR16, "generic_raw_compute_data_attr_16_16", 1, 1},
        {"bbr", 2, BTU_FEAT_DATTR8, "generic_raw_compute_data_attr_8_8", 2, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        raid_doubles_reset();
        auto dev = example_dev(2);
        dev->feature_word = c.features;
        struct btu_layout_object o = {};
        if (c.kind == 2)
            btu_layout_fill_bb(&o, true);
        else
            btu_layout_fill_default(&o, c.kind == 1);
        wr_fixture f(131072);
        f.data(0, 8192, 3072);
        f.data(1, 12288, 1024);
        u32 attr = 0;
        o.generate_data_attr(dev.get(), &f.c, &attr);
        // Checked before the early exit on purpose: the cursor moves by the full step even when no
        // attribute is enabled, so it keeps pace with the units of the following blocks.
        EXPECT_EQ(f.c.attr_iou, &f.iou[c.step]);
        if (!c.fn) {
            EXPECT_TRUE(raid_dbl.calls.empty());
            continue;
        }
        ASSERT_EQ(raid_dbl.calls.size(), 1u);
        const raid_call &r = raid_dbl.calls[0];
        EXPECT_STREQ(r.fn, c.fn);
        const std::vector<void *> two{f.buf.data() + 8192, f.buf.data() + 12288};
        EXPECT_EQ(r.bufs, std::vector<void *>(two.begin(), two.begin() + c.bufs));
        EXPECT_EQ(r.lens, c.bufs == 2 ? (std::vector<u32>{3072, 1024}) : (std::vector<u32>{3072}));
        EXPECT_EQ(r.nattr, 1u);
        // 8 sectors are passed in every case that computes an attribute, even where the one unit
        // handed over is just 3072 bytes long. The sector count thus does not come from the unit's
        // length.
        EXPECT_EQ(r.secs, 8u);
        EXPECT_EQ(attr, 0xA77Au);
    }
}

class Layout : public FsegTest {
protected:
    void SetUp() override
    {
        FsegTest::SetUp();
        raid_doubles_reset();
        /* Two parity rows per write buffer, as the drive prepares the default card. */
        up(1024, 1024);
        // A failed ASSERT inside up() ends only that function, so the failure has to be checked
        // here before the device is used.
        ASSERT_FALSE(HasFatalFailure());
        struct qftl_format_param fp = {};
        fp.ftl_block = 4096;
        fp.ftl_sector = 512;
        fp.raid = 2;
        ASSERT_EQ(ftl_steps_prepare(zn->ctrl, zn, &fp), 0);
        // The RAID setting is written by the prepare step and picked up at mount, so the old
        // device is dropped and a new one mounted. The raid_rows check below confirms it.
        drop_dev();
        ASSERT_EQ(ftl_steps_mount(zn->ctrl, zn, &dev), 0);
        first_pool_seg = (u32)(dev->segh1_end / dev->seg_size) + 1;
        ASSERT_EQ(dev->raid_rows, 2u);
        ASSERT_NE(dev->layout, nullptr);
        s = first_pool_seg;
        // The layout lookup logs a message for a segment marked dirty, so the test segment is made
        // active first.
        seg(s)->sf_seg_type = SEG_TYPE_ACTIVE;
    }
    // Stores the layout nibble of erase block e, two per byte: even blocks in the high half, odd
    // ones in the low half. For e = 3 this is the low half of byte 1, and block 2 in the high half
    // is kept. v must be below 16, or an odd block's value would spill into its neighbour.
    void set_nibble(u32 e, u32 v)
    {
        u8 *b = reinterpret_cast<u8 *>(&seg(s)->uf_data0) + e / 2;
        *b = (e & 1) ? (u8)((*b & 0xF0) | v) : (u8)((*b & 0x0F) | (v << 4));
    }
    // Marks the given lanes of erase block e bad in the bad-block manager. The recorded nibble is
    // not touched, so a test can make the two disagree. The mark outlasts the table case that made
    // it.
    void mark(u32 e, u32 lanes)
    {
        const u64 off = (u64)s * dev->seg_size + (u64)e * dev->eb_size;
        ASSERT_EQ(ndm_block_mark_bad_common(zn, (s64)off, dev->eb_size, lanes, 1, 0), 0);
    }
    u32 pbn(u32 e, u32 k = 0) const { return s * dev->d.blks_per_seg + e * dev->d.blks_per_eb + k; }
    u32 s = 0;
};

/* The recorded nibble, or the bad-block manager where none is usable. */
TEST_F(Layout, LookupByNibbleOrQuery)
{
    struct lcase {
        const char *name;
        u32 e, nibble, lanes;       /* lanes marked bad on the erase block */
        u32 slices;
        u32 type;
    } cases[] = {
        {"nibble 0, good", 0, 0, 0, 8, 1},
        {"nibble 0, bad", 1, 0, 0xC, 8, 3},
        {"nibble 2 without a query", 2, 2, 0, 8, 2},
        {"nibble 1", 3, 1, 0xC, 8, 1},
        {"nibble 3", 0, 3, 0, 8, 3},
        {"nibble 9 of an alternate: the query", 1, 9, 0xC, 8, 3},
        {"16 slices: the query even with nibble 2", 2, 2, 0, 16, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The nibbles of the earlier case are cleared, as neighbouring erase blocks share a byte.
        seg(s)->uf_data0 = seg(s)->uf_data1 = 0;
        if (c.lanes)
            mark(c.e, c.lanes);
        set_nibble(c.e, c.nibble);
        const u32 saved = dev->slices;
        dev->slices = c.slices;
        const struct btu_layout_object *o = btu_layout_get_object(dev, pbn(c.e, 3));
        // The slice count is changed for the lookup alone, since the rest of the fixture works
        // with the mounted value.
        dev->slices = saved;
        EXPECT_EQ(o->type, c.type);
        EXPECT_EQ(o, &dev->layout->obj[c.type]);
    }
    EXPECT_EQ(dmesg_count("Something invalid"), 0);
    // A dirty segment does not change the answer: type 1 still comes back, and one message is
    // logged.
    seg(s)->sf_seg_type = SEG_TYPE_DIRTY;
    set_nibble(3, 1);
    EXPECT_EQ(btu_layout_get_object(dev, pbn(3))->type, 1u);
    EXPECT_EQ(dmesg_count("Something invalid seg_no=" + std::to_string(s) + " seg_type=0x20 eb_index=3"), 1);
}

TEST_F(Layout, TableByFeatureAndSlices)
{
    const struct btu_layout_object *t = dev->layout->obj;
    EXPECT_EQ(t[0].flag, 1u);
    // Entries 0 and 3 have no get_offsets, so a caller must check the type before calling through
    // the object.
    EXPECT_EQ(t[0].get_offsets, nullptr);
    EXPECT_EQ(t[1].flag, (dev->feature_word & BTU_FEAT_RAID55_DW) ? 0u : 1u);
    EXPECT_EQ(t[2].flag, 2u);
    EXPECT_EQ(t[3].flag, 0xFFFFFFFFu);
    EXPECT_EQ(t[3].get_offsets, nullptr);
    // A copy by value, because btu_layout_deinit tears down the table that t points into.
    struct btu_layout_object bb = t[2];
    btu_layout_deinit(dev);
    dev->slices = 16;
    ASSERT_EQ(btu_layout_init(dev), 0);
    // The callbacks are chosen during init, so the slice count can go back to 8 and the 16-slice
    // table remains in place for the checks.
    dev->slices = 8;
    const struct btu_layout_object &inv = dev->layout->obj[2];
    EXPECT_EQ(inv.flag, 0xFFFFFFFFu);
    EXPECT_NE(inv.get_offsets, bb.get_offsets);
    EXPECT_NE(inv.generate_parity, bb.generate_parity);
    EXPECT_NE(inv.generate_data_attr, bb.generate_data_attr);
    EXPECT_NE(inv.offset_to_pbn, bb.offset_to_pbn);
    EXPECT_NE(inv.get_offsets, nullptr);
}

/* A replacement erase block on the card: the bad column comes from the
 * bad-block manager, an offset between a block's pieces maps to it. */
TEST_F(Layout, ReplacementBlockOnTheCard)
{
    mark(1, 0xC);
    set_nibble(1, 2);
    const u32 p = dev->d.fb_per_wb, first = pbn(1);
    // Lanes 2 and 3 make up column 1, as a column is two slices wide. Hence block 0 skips unit 1
    // and has the pieces {0, 1024} and {2048, 3072} from its base.
    ASSERT_EQ(qftl_get_bad_metaslice_mask(dev, first), 0xC);
    EXPECT_EQ(qftl_get_unusable_fb_in_wb(dev, first, 1), p - dev->d.bbr_fb_per_wb);
    EXPECT_EQ(qftl_get_unusable_fb_in_wb(dev, pbn(0), 1), dev->d.dw_unused_fb);
    struct btu_layout_object *o = btu_layout_get_object(dev, first);
    ASSERT_EQ(o->type, 2u);
    struct layout_offsets d, par;
    u32 pf = 5;
    const u64 base = (u64)first * dev->blk_size;
    o->get_offsets(dev, first, &d, &par, &pf);
    EXPECT_EQ(of(d), (pieces{{base, 1024}, {base + 2048, 3072}}));
    struct ocase {
        u64 off;
        u32 pbn;
    } cases[] = {
        {base, first},
        {base + 1024 + 100, first},             /* unit 1, between the pieces of block 0 */
        {base + 5119, first},
        {base + 8 * 1024, first + 1},
        {base + (u64)dev->wb_size + 8 * 1024, first + p + 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(o->offset_to_pbn(dev, c.off), c.pbn) << c.off;
}

/* GC into a replacement write buffer: skipped sources take no block, each
 * placed block's bytes sit at its pieces, its duplicate and parity follow,
 * the rest of the write buffer is one filler. */
TEST_F(Layout, GcPlacementSkipsDeletedSources)
{
    mark(1, 0xC);
    set_nibble(1, 2);
    const u32 blk = dev->blk_size, col = 2 * dev->slice_row_size, first = pbn(1);
    std::vector<u8> src(10 * blk), wb(dev->wb_size);
    for (size_t k = 0; k < src.size(); k++)
        src[k] = (u8)(k * 131 / 7);
    u8 valid[10];
    s64 keys[10];
    for (u32 k = 0; k < 10; k++) {
        // Sources 1 and 4 are invalid with key -2 and are skipped. Source 5 is invalid too, but
        // its key is 7, so it still takes a block.
        valid[k] = k != 1 && k != 4 && k != 5;
        keys[k] = valid[k] ? (s64)k : -2;
    }
    keys[5] = 7;                                /* invalid but not deleted: still placed */
    valid[5] = 0;
    struct dmadesc dd = {wb.data(), 0x20000000, wb.size(), 0, 0};
    struct iodesc iod[64] = {};
    struct nio nio = {};
    nio.iodesc = iod;
    nio.dmadesc[0] = &dd;
    u32 out[10];
    // The preset value tells a skipped source from a placed one.
    std::fill(out, out + 10, 0xFFFFFFFFu);
    u32 idx = 0, n = 0;
    const u32 placed = btu_fill_dma_desc_per_iou(dev, wb.data(), 0, 7, first, src.data(), out, valid, keys, &nio,
                                                 &idx, &n, 0);
    // Each block takes its data plus two columns, one for the duplicate and one for the parity.
    // With 4096-byte blocks and 1024-byte columns, that is 7 * 6144 = 43008 bytes.
    EXPECT_EQ(placed, 7 * (blk + 2 * col));
    // The index ends one past the last source used: seven placed (0, 2, 3, 5, 6, 7, 8) and two
    // skipped leave 9 as the next one, so source 9 is not reached.
    EXPECT_EQ(idx, 9u);
    const u32 want[10] = {first, 0xFFFFFFFFu, first + 1, first + 2, 0xFFFFFFFFu, first + 3, first + 4, first + 5,
                          first + 6, 0xFFFFFFFFu};
    EXPECT_EQ(std::vector<u32>(out, out + 10), std::vector<u32>(want, want + 10));
    /* Four iodescs per block, then the filler at the buffer's start. */
    ASSERT_EQ(n, 7u * 4 + 1);
    EXPECT_EQ(iod[28].addr, dd.dmaaddr);
    // The filler brings the descriptor lengths up to the full data size of a replacement write
    // buffer.
    EXPECT_EQ((u32)iod[28].len, btu_get_bbr_data_size(dev) - placed);
    u32 k = 0;
    for (u32 sidx = 0; sidx < 9; sidx++) {
        if (out[sidx] == 0xFFFFFFFFu)
            continue;
        SCOPED_TRACE(sidx);
        struct layout_offsets d, p;
        u32 pf;
        btu_layout_get_object(dev, out[sidx])->get_offsets(dev, out[sidx], &d, &p, &pf);
        std::vector<u8> got;
        // k runs on through the whole descriptor list and is not reset per source, so this also
        // proves the order: data pieces, duplicate, parity, then the next placed block.
        for (u32 j = 0; j < d.count; j++, k++) {
            EXPECT_EQ(iod[k].addr, dd.dmaaddr + d.offset[j] % dev->wb_size);
            got.insert(got.end(), wb.begin() + d.offset[j] % dev->wb_size,
                       wb.begin() + d.offset[j] % dev->wb_size + d.len[j]);
        }
        const u8 *s0 = src.data() + (u64)sidx * blk;
        EXPECT_EQ(got, std::vector<u8>(s0, s0 + blk));
        EXPECT_EQ(iod[k++].addr, dd.dmaaddr + p.offset[0] % dev->wb_size);
        // The duplicate holds the last column of the source block.
        EXPECT_EQ(0, memcmp(wb.data() + p.offset[0] % dev->wb_size, s0 + blk - col, col));
        EXPECT_EQ(iod[k++].addr, dd.dmaaddr + p.offset[1] % dev->wb_size);
        EXPECT_EQ(wb[p.offset[1] % dev->wb_size], raid_dbl.mark);
    }
    ASSERT_EQ(raid_dbl.calls.size(), 7u);
    EXPECT_STREQ(raid_dbl.calls[0].fn, "raid_15_gen_parity_bb");
    EXPECT_EQ(raid_dbl.calls[0].count, 1u);
    EXPECT_EQ(raid_dbl.calls[0].dma, 0);
    EXPECT_EQ(raid_dbl.calls[0].stacks, raid_dbl.stacks);
}

TEST_F(Layout, RegisterFile)
{
    const std::string t = reg("layout");
    const u32 p = dev->d.fb_per_wb;
    const std::string head =
        "usable fb in BBR WB : " + std::to_string(dev->d.bbr_fb_per_wb) + "\nRAID\tBADCOL\tPBN\tOFF : len\n";
    EXPECT_EQ(t.substr(0, head.size()), head);
    // The leading newline ties the match to the start of a line. The row is the same as "bbr mc 0
    // block 0" in the placement table.
    EXPECT_NE(t.find("\n0\t0\t0\t1024 : 3072\t5120 : 1024\t\n"), std::string::npos);
    EXPECT_NE(t.find("\n0\t1\t0\t0 : 1024\t2048 : 3072\t\n"), std::string::npos);
    EXPECT_NE(t.find("\n1\t3\t1\t8192 : 3072\t12288 : 1024\t13312 : 1024\t14336 : 1024\t\n"), std::string::npos);
    // Two header lines, then for each of the 2 RAID modes and 4 bad columns p rows and a blank
    // line. Blocks past the usable count still get their row, so the total does not depend on how
    // many fit.
    EXPECT_EQ((u32)std::count(t.begin(), t.end(), '\n'), 2 + 2 * 4 * (p + 1));
    EXPECT_EQ(t.substr(t.size() - 3), "\t\n\n");
}

} // namespace

/* A host sector read goes where the writer put it: whole blocks in a default
 * and a replacement write buffer on the card, and a map sector whose
 * rewritten sectors lie elsewhere. Every sector of every block reads back
 * what was written. */
TEST_F(Layout, SectorReadsFindTheWrittenBytes)
{
    ASSERT_EQ(btu_ns_early_init(dev), 0);
    /* A small logical size: the dense map makes every node at init. */
    const u64 cap = dev->dense_cap;
    // The saved capacity is put back at the end of the test.
    dev->dense_cap = 8192ull * dev->blk_size;
    ASSERT_EQ(btu_trans_init(dev), 0);
    const u32 blk = dev->blk_size, sec = dev->sec_size, spb = blk / sec, rb = dev->rb_size;
    mark(1, 0xC);
    // Nibble 1 selects the default layout for erase block 0 and nibble 2 the replacement layout
    // for erase block 1. Both have to be set before the fill and the reads, which look the layout
    // up by pbn.
    set_nibble(0, 1);
    set_nibble(1, 2);
    std::vector<u8> src = pattern(10 * (size_t)blk, 41);
    /* Erase block 0: blocks back to back. */
    std::vector<u8> wb0(dev->wb_size, 0);
    for (u32 k = 0; k < 10; k++)
        memcpy(wb0.data() + (u64)pbn(0, k) * blk % dev->wb_size, src.data() + (u64)k * blk, blk);
    /* Erase block 1: the replacement pieces around the bad column. */
    std::vector<u8> wb1(dev->wb_size, 0);
    struct dmadesc dd = {wb1.data(), 0x20000000, wb1.size(), 0, 0};
    struct iodesc iod[128] = {};
    struct nio nio = {};
    nio.iodesc = iod;
    nio.dmadesc[0] = &dd;
    u8 valid[10];
    s64 keys[10];
    u32 out[10], idx = 0, n = 0;
    for (u32 k = 0; k < 10; k++) {
        valid[k] = 1;
        keys[k] = k;
    }
    btu_fill_dma_desc_per_iou(dev, wb1.data(), 0, 7, pbn(1), src.data(), out, valid, keys, &nio, &idx, &n, 0);
    const u64 wb_off[2] = {(u64)pbn(0) * blk, (u64)pbn(1) * blk};
    ASSERT_EQ(raw_io(NIO_OP_WRITE, wb_off[0], wb0.data(), wb_data()), 0);
    ASSERT_EQ(raw_io(NIO_OP_WRITE, wb_off[1], wb1.data(), wb_data()), 0);

    struct want {
        u64 lbn;
        u32 pbn;
        u32 src_blk;
    };
    std::vector<want> lbns;
    for (u32 k = 0; k < 4; k++)
        lbns.push_back({100 + k, pbn(0, k), k});
    // out[k] is the pbn that GC placement gave source k, so the map follows the placement and does
    // not assume it.
    for (u32 k = 0; k < 7; k++)
        lbns.push_back({200 + k, out[k], k});
    for (const auto &w : lbns) {
        // The map is written with the lock for that lbn held.
        btu_trans_lock_lbn(dev, 0, w.lbn, nullptr);
        ASSERT_EQ(btu_trans_write_map_pbn(dev, 0, w.lbn, w.pbn, FMAP_UPD_NEW, 0, 0, 0), 0);
        btu_trans_unlock_lbn(dev, 0, w.lbn, nullptr);
    }
    /* lbn 300: the replacement block 1, with sectors 2 and 5 rewritten into
     * sectors of the default block 9. */
    const u32 orig = out[1];
    btu_trans_lock_lbn(dev, 0, 300, nullptr);
    ASSERT_EQ(btu_trans_write_map_pbn(dev, 0, 300, orig, FMAP_UPD_NEW, 0, 0, 0), 0);
    u32 op, seq, ec, is_new;
    // Supplies the old pbn and the ec value that the following sector write takes. It is called
    // again before the second rewrite, so that write uses values read after the first one.
    ASSERT_EQ(btu_trans_init_map_sector(dev, 0, 300, 0, &op, &seq, &ec, &is_new, 0), 0);
    ASSERT_EQ(op, orig);
    // Sectors 6 and 1 of default block 9 are used, numbers that differ from the rewritten sectors
    // 2 and 5. A read that kept the original sector index would return other bytes.
    const u64 moved[2] = {(u64)pbn(0, 9) * spb + 6, (u64)pbn(0, 9) * spb + 1};
    ASSERT_EQ(btu_trans_write_map_sector(dev, 0, 300, op, 0, 0x5A, ec, 2, moved[0], nullptr), 0);
    ASSERT_EQ(btu_trans_init_map_sector(dev, 0, 300, 0, &op, &seq, &ec, &is_new, 0), 0);
    ASSERT_EQ(btu_trans_write_map_sector(dev, 0, 300, op, 0, 0x5B, ec, 5, moved[1], nullptr), 0);
    btu_trans_unlock_lbn(dev, 0, 300, nullptr);

    // Reads one sector through an aligned rb_size read and cuts it out. With 512-byte sectors and
    // a 4096-byte read, psn 13 is byte 6656: the read starts at 4096 and the sector at 2560 within
    // it. EXPECT is used because ASSERT cannot stand in a function that returns a value.
    auto sector_on_card = [&](u64 psn) {
        std::vector<u8> b(rb);
        const u64 at = psn * sec;
        EXPECT_EQ(raw_io(NIO_OP_READ, at - at % rb, b.data(), rb), 0);
        return std::vector<u8>(b.begin() + (long)(at % rb), b.begin() + (long)(at % rb + sec));
    };
    auto src_sector = [&](u32 b, u32 i) {
        const u8 *p = src.data() + (u64)b * blk + (u64)i * sec;
        return std::vector<u8>(p, p + sec);
    };
    for (const auto &w : lbns)
        for (u32 i = 0; i < spb; i++) {
            SCOPED_TRACE(testing::Message() << "lbn " << w.lbn << " sector " << i);
            // The outputs start at values that differ from the expected ones, so a call that
            // leaves them unset fails the checks.
            u64 psn = 7;
            u32 cls = 9, dattr = 0, in = 9;
            ASSERT_EQ(btu_trans_read_map_sector(dev, 0, w.lbn, i, &psn, &cls, &dattr, &in), 0);
            EXPECT_EQ(in, 0u);
            EXPECT_EQ(cls, 0u);
            // In the first replacement block, sectors 0 and 1 are in unit 0 and sectors 2 to 7 in
            // units 2 to 4. Sector 2 is therefore 2048 bytes from the block's base, not 1024.
            EXPECT_EQ(sector_on_card(psn), src_sector(w.src_blk, i));
        }
    for (u32 i = 0; i < spb; i++) {
        SCOPED_TRACE(testing::Message() << "map sector, sector " << i);
        u64 psn = 0;
        u32 dattr = 0, in = 9;
        ASSERT_EQ(btu_trans_read_map_sector(dev, 0, 300, i, &psn, nullptr, &dattr, &in), 0);
        const bool mv = i == 2 || i == 5;
        EXPECT_EQ(in, mv ? 1u : 0u);
        if (mv) {
            // The comparison serves as the index: sector 2 gives moved[0] and sector 5 gives
            // moved[1].
            EXPECT_EQ(psn, moved[i == 5]);
            EXPECT_EQ(dattr, i == 2 ? 0x5Au : 0x5Bu);
            EXPECT_EQ(sector_on_card(psn), src_sector(9, i == 2 ? 6 : 1));
        } else {
            // The sectors not rewritten still come from the replacement block, through its pieces.
            EXPECT_EQ(sector_on_card(psn), src_sector(1, i));
        }
    }
    u64 psn = 7;
    u32 in = 9;
    // An lbn that was not written is no error: the call returns 0 with psn 0, and null is accepted
    // for the class and attribute outputs.
    EXPECT_EQ(btu_trans_read_map_sector(dev, 0, 400, 3, &psn, nullptr, nullptr, &in), 0);
    EXPECT_EQ(psn, 0u);
    EXPECT_EQ(in, 0u);
    btu_trans_deinit(dev);
    btu_ns_deinit(dev);
    dev->dense_cap = cap;
}
