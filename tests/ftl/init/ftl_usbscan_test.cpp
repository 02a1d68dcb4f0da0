/* The start-up scan of sector segments on the card model: write buffers of
 * sector data with their two record copies are written to flash as the
 * sector writer lays them out, the scan rebuilds the map sectors, and each
 * acknowledged sector reads back from where the map sends it. */
#include <map>
#include <set>
#include <tuple>

#include "ftl/fixture/ftl_fseg_fixture.h"

#include "ftl/src/core/btu_ns.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/super/btu_super.h"
#include "ftl/src/super/ftl_sb.h"
#include "ftl/src/usbseg/btu_usbseg.h"

namespace {

/* One sector record as the writer would put it: lbn and sector in the
 * block, its place in the write buffer, its sequence. */
struct sec_rec {
    u64 lbn;
    u32 sector;
    u32 wb;                 /* in the sector segment */
    u32 slot;               /* sector index in the WB */
    u32 sq;
    s32 ec_delta = 0;       /* recorded erase count minus the true one */
    bool no_base = false;   /* the record names pbn 0 */
    u16 hi = 0;             /* high halves of lsec and psec */
    u32 seg = 0;            /* 0: the test's sector segment */
};

class UsbScan : public FsegTest {
protected:
    void SetUp() override
    {
        FsegTest::SetUp();
        mounted();
        if (HasFatalFailure())
            return;
        dev->dense_cap = dev->lsize;
        dev->raw_cap = dev->zone_size;
        ASSERT_EQ(btu_ns_early_init(dev), 0);
        ASSERT_EQ(btu_trans_init(dev), 0);
        usb_geom_of(dev, &g);
        table.assign(g.payload / dev->sec_size, 0);
        setup_meta_lookup_table(dev, &g, table.data());
        useg = first_pool_seg + 5;
        dseg = first_pool_seg + 9;
        seg(useg)->sf_seg_type = SEG_TYPE_USB_PASSIVE;
        seg(dseg)->sf_seg_type = SEG_TYPE_PASSIVE;
        for (u32 e = 0; e < ebs; e++)
            ASSERT_EQ(super_eb_erase(dev, (u64)useg * dev->seg_size + (u64)e * dev->eb_size), 0);
    }
    void TearDown() override
    {
        if (dev) {
            hw_exec_clear_faults(card());
            btu_usb_deinit_scan(dev);
            btu_trans_deinit(dev);
            btu_ns_deinit(dev);
        }
        FsegTest::TearDown();
    }
    u32 spb() const { return dev->blk_size / dev->sec_size; }
    u32 base_pbn(u64 lbn) const { return dseg * dev->d.blks_per_seg + (u32)lbn; }
    u64 wb_off(u32 wb, u32 sg = 0) const { return (u64)(sg ? sg : useg) * dev->seg_size + (u64)wb * dev->wb_size; }
    u64 psec_of(u32 wb, u32 slot, u32 sg = 0) const { return wb_off(wb, sg) / dev->sec_size + slot; }
    /* Every lbn of the records maps to its base block, as the rebuilt map
     * leaves it before the scan. */
    void map_bases(const std::vector<sec_rec> &recs)
    {
        for (const auto &r : recs) {
            if (r.no_base)
                continue;
            btu_trans_lock_lbn(dev, 0, r.lbn, nullptr);
            ASSERT_EQ(btu_trans_write_map_pbn(dev, 0, r.lbn, base_pbn(r.lbn), 0, 0, 0, 0), 0);
            btu_trans_unlock_lbn(dev, 0, r.lbn, nullptr);
        }
    }
    std::vector<u8> sector_data(u64 lbn, u32 sector, u32 sq)
    {
        return pattern(dev->sec_size, (u32)(lbn * 131 + sector * 7 + sq));
    }
    void put_record(std::vector<u8> &wb, const sec_rec &r)
    {
        struct usb_meta m = {};
        const u64 lsec = r.lbn * spb() + r.sector, psec = psec_of(r.wb, r.slot, r.seg);
        m.lsec_lo = (u32)lsec;
        m.lsec_hi = (u16)((lsec >> 32) | r.hi);
        m.psec_lo = (u32)psec;
        m.psec_hi = (u16)((psec >> 32) | r.hi);
        m.sq = r.sq;
        m.pbn = r.no_base ? 0 : base_pbn(r.lbn);
        m.ec = (u32)((s32)seg(dseg)->sf_erase_count + r.ec_delta);
        if (r.no_base)
            m.ec = 1;
        m.dattr = 0x11;
        m.crc = usb_meta_crc(dev, &m, offsetof(struct usb_meta, crc));
        usb_interleave(&m, sizeof(m), wb.data() + table[r.slot]);
        const auto d = sector_data(r.lbn, r.sector, r.sq);
        memcpy(wb.data() + (u64)r.slot * dev->sec_size, d.data(), d.size());
    }
    /* The write buffers named, in order; tmpl_wbs hold only templates. The
     * slots no record takes stay zero, so they fail their CRC. */
    void write_wbs(const std::vector<sec_rec> &recs, const std::set<u32> &tmpl_wbs = {})
    {
        std::set<std::pair<u32, u32>> wbs;
        for (u32 w : tmpl_wbs)
            wbs.insert({0, w});
        for (const auto &r : recs)
            wbs.insert({r.seg, r.wb});
        for (const auto &[sg, w] : wbs) {
            std::vector<u8> wb(g.payload, 0);
            if (!sg && tmpl_wbs.count(w))
                wl_ctx_fill_template_usb(dev, wb.data(), g.payload, 0);
            for (const auto &r : recs)
                if (r.seg == sg && r.wb == w)
                    put_record(wb, r);
            ASSERT_EQ(raw_io(NIO_OP_WRITE, wb_off(w, sg), wb.data(), g.payload), 0) << w;
        }
    }
    /* Where the map sends the sector, and whether it holds the data. */
    u64 mapped_psn(u64 lbn, u32 sector)
    {
        u64 psn = 0;
        u32 cls = 0, dattr = 0, in_l4 = 0;
        EXPECT_EQ(btu_trans_read_map_sector(dev, 0, lbn, sector, &psn, &cls, &dattr, &in_l4), 0);
        return in_l4 ? psn : 0;
    }
    std::vector<u8> read_sector(u64 psn)
    {
        const u64 off = psn * dev->sec_size;
        std::vector<u8> rb(dev->rb_size);
        EXPECT_EQ(raw_io(NIO_OP_READ, off - off % dev->rb_size, rb.data(), dev->rb_size), 0);
        const u64 in = off % dev->rb_size;
        return std::vector<u8>(rb.begin() + (long)in, rb.begin() + (long)(in + dev->sec_size));
    }
    std::string stats() { return reg("usb_scan_stats"); }
    /* The sector segment erased and an empty map for the next case. */
    void next_case()
    {
        btu_usb_deinit_scan(dev);
        for (u32 e = 0; e < ebs; e++)
            ASSERT_EQ(super_eb_erase(dev, wb_off(0) + (u64)e * dev->eb_size), 0);
        btu_trans_deinit(dev);
        ASSERT_EQ(btu_trans_init(dev), 0);
    }

    struct usb_geom g;
    std::vector<u32> table;
    u32 useg = 0, dseg = 0;
};

/* The slots lie in their sector's column and the area fits the WB. */
TEST_F(UsbScan, SlotsLieInTheMetadataAreaOfTheirColumn)
{
    ASSERT_GT(g.usbs, 0u);
    EXPECT_EQ(g.meta_start, g.usbs * dev->sec_size);
    EXPECT_LE(g.meta_start + g.meta_rows * g.row_size, g.payload);
    std::set<u32> seen;
    for (u32 i = 0; i < g.usbs; i++) {
        const u32 o = table[i];
        EXPECT_GE(o, g.meta_start);
        EXPECT_LE(o + g.slot_size, g.meta_start + g.meta_rows * g.row_size) << i;
        EXPECT_EQ((o % g.row_size) / dev->sec_size, i % g.secs_per_row) << i;
        EXPECT_TRUE(seen.insert(o).second) << "slot " << i << " shared";
    }
}

/* Sectors of many lbns at many places, in ones and runs, read back from
 * where the rebuilt map sends them; the rest of each block still reads
 * from its base block. */
TEST_F(UsbScan, ScannedSectorsReadBackAcrossSizesAndOffsets)
{
    struct run {
        u64 lbn;
        u32 first, count;
        u32 wb, slot;
    } runs[] = {
        {3, 0, 1, 0, 0},                    /* first slot of the first WB */
        {4, 7, 1, 0, 7},                    /* last sector of a block */
        {5, 2, 3, 0, 30},                   /* a run across rows of slots */
        {6, 0, 8, 1, 60},                   /* a whole block in sectors */
        {7, 5, 2, 2, g.usbs - 2},           /* the WB's last slots */
        {9, 1, 4, dev->wbs_per_eb, 11},     /* the next erase block */
        {10, 3, 1, dev->wbs_per_eb + 1, 64},
    };
    std::vector<sec_rec> recs;
    for (const auto &r : runs)
        for (u32 k = 0; k < r.count; k++)
            recs.push_back({r.lbn, r.first + k, r.wb, r.slot + k, 1});
    map_bases(recs);
    write_wbs(recs);
    ASSERT_EQ(btu_usb_init_scan(dev), 0);
    for (const auto &r : recs) {
        SCOPED_TRACE(::testing::Message() << "lbn " << r.lbn << " sector " << r.sector);
        const u64 psn = mapped_psn(r.lbn, r.sector);
        ASSERT_EQ(psn, psec_of(r.wb, r.slot));
        EXPECT_TRUE(read_sector(psn) == sector_data(r.lbn, r.sector, r.sq));
    }
    for (const auto &r : runs) {
        for (u32 k = 0; k < spb(); k++) {
            if (k < r.first || k >= r.first + r.count) {
                EXPECT_EQ(mapped_psn(r.lbn, k), 0u) << r.lbn << " " << k;
            }
        }
    }
    const std::string s = stats();
    EXPECT_NE(s.find("Total segments to scan  : 1\n"), std::string::npos) << s;
    EXPECT_NE(s.find("Num valid sectors\t: " + std::to_string(recs.size()) + "\n"), std::string::npos) << s;
    const u32 wbs = 5;
    EXPECT_NE(s.find("Num crc failed\t\t: " + std::to_string(wbs * g.usbs - recs.size()) + "\n"), std::string::npos)
        << s;
    EXPECT_NE(s.find("         sectors per WB : " + std::to_string(g.usbs) + "\n"), std::string::npos) << s;
    EXPECT_NE(s.find("0 " + std::to_string(table[0]) + " 0\n"), std::string::npos) << s;
}

/* A failed column rules out the copy it holds: the other copy of the pair
 * gives the record. Both columns of one pair lost fail the load. */
TEST_F(UsbScan, FailedColumnsOfTheCopies)
{
    struct Case {
        const char *what;
        std::vector<u32> lanes;
        int rc;
    } cases[] = {
        {"copy A's column failed", {2}, 0},
        {"copy B's column failed", {5}, 0},
        {"both columns of one pair", {2, 3}, -EIO},
    };
    const u32 slot = 2 + 8;             /* column pair 2/3, second slot row */
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<sec_rec> recs = {{20, 1, 0, slot, 1}, {21, 4, 0, slot + 3, 1}};
        map_bases(recs);
        write_wbs(recs);
        for (u32 l : c.lanes)
            lane_fault(HW_EXEC_UE, wb_off(0), l);
        const int crit = ring_count("CRITICAL. Got a multiple UE/PE at offset");
        EXPECT_EQ(btu_usb_init_scan(dev), c.rc);
        hw_exec_clear_faults(card());
        EXPECT_EQ(ring_count("CRITICAL. Got a multiple UE/PE at offset") > crit, c.rc != 0);
        if (!c.rc) {
            for (const auto &r : recs)
                EXPECT_EQ(mapped_psn(r.lbn, r.sector), psec_of(r.wb, r.slot)) << r.slot;
            EXPECT_NE(stats().find("Num crc failed\t\t: " + std::to_string(g.usbs - 2) + "\n"), std::string::npos);
        }
        ASSERT_NO_FATAL_FAILURE(next_case());
    }
}

/* Of two records of one sector the higher sequence wins whichever is met
 * first; records that contradict the maps are skipped and counted. */
TEST_F(UsbScan, RecordsAgainstTheMaps)
{
    struct Case {
        const char *what;
        std::vector<sec_rec> recs;
        std::set<u32> tmpl;
        int rc;
        u64 want_lbn;
        u32 want_sector;
        u32 want_wb, want_slot;         /* want_wb ~0: unmapped */
        const char *stat;
        u32 version = FTL_SB_VERSION;
    } cases[] = {
        {"higher sq met second", {{30, 2, 0, 4, 5}, {30, 2, 1, 9, 9}}, {}, 0, 30, 2, 1, 9,
         "Num seq check failed\t: 0\n"},
        {"higher sq met first", {{30, 2, 0, 4, 9}, {30, 2, 1, 9, 5}}, {}, 0, 30, 2, 0, 4,
         "Num seq check failed\t: 1\n"},
        {"erase count changed since", {{31, 0, 0, 1, 1, 1}}, {}, 0, 31, 0, ~0u, 0, "Num ec check failed\t: 1\n"},
        {"a template ends its erase block", {{35, 0, 0, 3, 1}, {32, 0, 2, 3, 1}, {33, 0, dev->wbs_per_eb, 3, 1}},
         {1}, 0, 33, 0, dev->wbs_per_eb, 3, "Num valid sectors\t: 2\n"},
        {"an erase count on no block", {{34, 0, 0, 1, 1, 0, true}}, {}, -EBADMSG, 34, 0, ~0u, 0, nullptr},
        {"high halves count above version 137", {{36, 1, 0, 2, 1, 0, false, 1}}, {}, 0, 36, 1, ~0u, 0,
         "Num valid sectors\t: 0\n"},
        {"and not at 137", {{36, 1, 0, 2, 1, 0, false, 1}}, {}, 0, 36, 1, 0, 2, "Num valid sectors\t: 1\n", 137},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dev->sb->version = c.version;
        map_bases(c.recs);
        write_wbs(c.recs, c.tmpl);
        EXPECT_EQ(btu_usb_init_scan(dev), c.rc);
        dev->sb->version = FTL_SB_VERSION;
        if (!c.rc) {
            EXPECT_EQ(mapped_psn(c.want_lbn, c.want_sector),
                      c.want_wb == ~0u ? 0 : psec_of(c.want_wb, c.want_slot));
            const std::string s = stats();
            EXPECT_NE(s.find(c.stat), std::string::npos) << s;
        } else {
            EXPECT_GT(ring_count("Unexpected, found valid ec=1 on unexisting basepbn"), 0);
            EXPECT_GT(ring_count("usb buf scan failed off"), 0);
        }
        if (c.tmpl.size()) {
            EXPECT_EQ(mapped_psn(32, 0), 0u) << "read after the template";
        }
        ASSERT_NO_FATAL_FAILURE(next_case());
    }
}

/* With a scan factor the segments of several pools share one batch and
 * one request per pass; each entry's rows land in its own part of the
 * read buffer. */
TEST_F(UsbScan, SegmentsOfSeveralPoolsInOneBatch)
{
    const u32 others[] = {useg + spp, useg + 3 * spp};
    for (u32 sg : others) {
        seg(sg)->sf_seg_type = SEG_TYPE_USB_PASSIVE;
        for (u32 e = 0; e < ebs; e++)
            ASSERT_EQ(super_eb_erase(dev, (u64)sg * dev->seg_size + (u64)e * dev->eb_size), 0);
    }
    std::vector<sec_rec> recs = {{40, 0, 0, 1, 1}, {41, 3, 1, 50, 1}};
    recs.push_back({42, 6, 0, 9, 1});
    recs.back().seg = others[0];
    recs.push_back({43, 7, 0, g.usbs - 1, 1});
    recs.back().seg = others[1];
    map_bases(recs);
    write_wbs(recs);
    usb_scan_factor = (int)(dev->num_dus / 2);
    const int rc = btu_usb_init_scan(dev);
    usb_scan_factor = 0;
    ASSERT_EQ(rc, 0);
    for (const auto &r : recs) {
        const u64 psn = mapped_psn(r.lbn, r.sector);
        ASSERT_EQ(psn, psec_of(r.wb, r.slot, r.seg)) << r.lbn;
        EXPECT_TRUE(read_sector(psn) == sector_data(r.lbn, r.sector, r.sq)) << r.lbn;
    }
    const std::string s = stats();
    EXPECT_NE(s.find("Total segments to scan  : 3\nNum segments scanned\t: 3\nNum valid sectors\t: 4\n"),
              std::string::npos)
        << s;
}

} // namespace
