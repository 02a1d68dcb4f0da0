/* A zone of 1024 erase blocks per subchannel formatted and mounted with
 * the default request: the reserves it stores, the copies on flash, the
 * "sb" register file, and the copies surviving a restart of the driver. */
#include <gtest/gtest.h>

#include "ftl/fixture/ftl_fixture.h"
#include "ftl/fixture/ftl_steps.h"
#include "ftl/fixture/init_fixture.h"
#include "ftl/src/init/btu_init.h"
#include "gen2/hw_exec.h"
#include "kplat/seq.h"
#include "ndm/lbn2pbn.h"
#include "port/src/module/nemi_util.h"

namespace {

class Format : public FtlTest {
protected:
    void SetUp() override
    {
        FtlTest::SetUp();
        up(1024, 1024);
    }
    int prepare(u32 block = 4096)
    {
        struct qftl_format_param fp = {};
        fp.ftl_block = block;
        fp.ftl_sector = 512;
        return ftl_steps_prepare(zn->ctrl, zn, &fp);
    }
    /* The format's own entry over the zone's parameters. */
    int prepare_req(struct qftl_format_param fp)
    {
        struct ndm_zone_params zp = {};
        EXPECT_EQ(ndm_get_zone_params(zn, &zp), 0);
        return qftl_btu_prepare(this, zn->ctrl, zn->ctrl, zn, &zp, &fp);
    }
    static struct qftl_format_param req()
    {
        struct qftl_format_param fp = {};
        fp.ftl_block = 4096;
        fp.ftl_sector = 512;
        return fp;
    }
    std::vector<u8> meta_bounds()
    {
        std::vector<u8> b(16);
        EXPECT_EQ(ndm_read_meta_area(zn, b.data(), 0, 16), 0);
        return b;
    }
    int mount()
    {
        drop_dev();
        return ftl_steps_mount(zn->ctrl, zn, &dev);
    }
    std::string sb_text()
    {
        std::vector<char> b(8192);
        struct seq_file s;
        plat_seq_init(&s, b.data(), b.size());
        s64 pos = 0;
        EXPECT_EQ(btu_super_show(&s, &dev->sb_reg, &pos), 0);
        return std::string(b.data(), s.count);
    }
    static std::string line(const char *label, const char *v)
    {
        char l[128];
        snprintf(l, sizeof(l), "               %-21s: %s\n", label, v);
        return l;
    }
};

TEST_F(Format, DefaultFormatMountsWithItsReserves)
{
    plat_random_fix(true, 0x5eed1234);
    ASSERT_EQ(prepare(), 0);
    ASSERT_EQ(mount(), 0);
    const std::string t = sb_text();
    const std::pair<const char *, const char *> want[] = {
        {"Magic", "0x4e54d6d6 (o 0x06fb9876)"},
        {"Version", "142"},
        {"Seg Size", "67108864"},
        {"WB Size", "65536"},
        {"EB Size", "16777216"},
        {"RB Size", "4096"},
        {"BLK Size", "4096"},
        {"SEC Size", "512"},
        {"Device Size", "412316860416"},
        {"Seg Hdr Size", "0"},
        {"Total Bad EB", "0"},
        {"GC Rsrvd", "360"},
        {"Spare Rsrvd", "488"},
        {"Segh Rsrvd", "13"},
        {"Max Map Seg", "26"},
        {"Max L1 Seg", "6"},
        {"Max Meta Seg", "16"},
        {"Lsize", "317492035584"},
        {"GC spare pct", "23"},
        {"Gen Num", "1592594996"},
        {"Reloc Count", "0"},
        {"SB", "0 251658240"},
        {"Segh 0", "268435456 536805376"},
        {"Segh 1", "536870912 805240832"},
        {"Feature Flag", "0x0000000000018000"},
    };
    for (const auto &w : want)
        EXPECT_NE(t.find(line(w.first, w.second)), std::string::npos) << w.first << " in\n" << t;
    EXPECT_EQ(t.find(line("Device Name", dev->name)), 0u);
    EXPECT_EQ(dev->logical_segs, 4731u);
    EXPECT_EQ(dev->total_segs, 6144u);
}

/* Each region erase block holds, from its first write buffer on, four
 * equal stripes a row: row 0 the record, the rows after it zero. */
TEST_F(Format, EveryRegionEraseBlockHoldsTheRecordInEachStripe)
{
    ASSERT_EQ(prepare(), 0);
    for (u32 k = 0; k < FTL_SB_REGION_EBS; k++) {
        SCOPED_TRACE("erase block " + std::to_string(k));
        int rc = 0;
        const auto raw = raw_read_wb(eb(k), &rc);
        ASSERT_EQ(rc, 0);
        const u8 head[8] = {0xD6, 0xD6, 0x54, 0x4E, 0x8E, 0, 0, 0};
        for (u32 c = 0; c < 4; c++) {
            const u8 *s = raw.data() + c * 1024;
            EXPECT_EQ(memcmp(s, head, 8), 0) << "stripe " << c;
            EXPECT_TRUE(std::all_of(s + 188, s + 1020, [](u8 b) { return b == 0; }));
            u32 crc;
            memcpy(&crc, s + 1020, 4);
            EXPECT_EQ(crc, nemi_crc32_le(0x1FFC, s, 1020));
            EXPECT_EQ(memcmp(s, raw.data(), 1024), 0) << "stripes are equal";
        }
        EXPECT_TRUE(std::all_of(raw.begin() + 4096, raw.end(), [](u8 b) { return b == 0; })) << "rows 1-14";
    }
}

/* The copies and the meta area outlast the driver: a new start mounts the
 * same record. */
TEST_F(Format, RecordSurvivesARestart)
{
    ASSERT_EQ(prepare(), 0);
    ASSERT_EQ(mount(), 0);
    const std::string before = sb_text();
    restart();
    ASSERT_EQ(mount(), 0);
    EXPECT_EQ(sb_text(), before);
}

/* A region of exactly 16 erase blocks with one unusable: the format erases
 * them and writes nothing. */
TEST_F(Format, SixteenEraseBlocksWithOneUnusableRefuseTheFormat)
{
    make_format_dev();
    ASSERT_EQ(btu_super_init_sb_locations(dev, 0, dev->zone_size - 1), 0);
    ASSERT_EQ(btu_seg_init_segh_locations(dev), 0);
    ASSERT_EQ(ndm_block_mark_bad(zn, (s64)eb(6), dev->eb_size, 0x11, 1), 0);
    EXPECT_EQ(btu_super_prepare(dev), -ENOSPC);
    for (u32 k = 0; k < FTL_SB_REGION_EBS; k++) {
        u8 rb[4096];
        EXPECT_EQ(raw_io(NIO_OP_READ, eb(k), rb, sizeof(rb)), -ENODATA) << "erase block " << k;
    }
}

/* Blocks so small that a WB holds more data blocks than the parity tables
 * do: the request is refused before anything is written. */
TEST_F(Format, BlocksBeyondTheParityTablesRefuseTheFormat)
{
    for (u32 block : {512u, 1024u}) {
        SCOPED_TRACE(block);
        const int before = ring_count("failed due to incorrect parameter");
        EXPECT_EQ(prepare(block), -EINVAL);
        EXPECT_EQ(ring_count("failed due to incorrect parameter"), before + 1);
    }
    u8 rb[4096];
    EXPECT_EQ(raw_io(NIO_OP_READ, eb(0), rb, sizeof(rb)), -ENODATA);
}

/* A refused request writes nothing: the old format mounts afterwards with
 * the same superblock and meta area bounds. Each refused request gives -22
 * and the parameter line (RAID without the capability its own line
 * first); a spare too small for the reserves -28 with its line. */
TEST_F(Format, RefusedRequestsLeaveTheOldFormat)
{
    ASSERT_EQ(prepare(), 0);
    ASSERT_EQ(mount(), 0);
    const std::string sb_before = sb_text();
    const u64 wb = dev->wb_size;
    drop_dev();
    const std::vector<u8> meta_before = meta_bounds();
    struct ndm_zone_params zp = {};
    ASSERT_EQ(ndm_get_zone_params(zn, &zp), 0);
    const std::string param_line =
        "FTL prepare on device " + std::string(zn->name) + " failed due to incorrect parameter";
    struct rcase {
        const char *what;
        void (*set)(struct qftl_format_param &, u64 wb);
        u64 cap_clear;                  /* zone capability bits taken away */
        int rc;
        const char *line;               /* before the parameter line */
    } cases[] = {
        {"raid without the capability", [](qftl_format_param &f, u64) { f.raid = 1; }, 0x4, -EINVAL,
         "Error: Raid specified (1), but device capabiltiy not present (0)"},
        {"block 3000", [](qftl_format_param &f, u64) { f.ftl_block = 3000; }, 0, -EINVAL, nullptr},
        {"block 256", [](qftl_format_param &f, u64) { f.ftl_block = 256; f.ftl_sector = 256; }, 0, -EINVAL, nullptr},
        {"block above the write block", [](qftl_format_param &f, u64 w) { f.ftl_block = 2 * w; }, 0, -EINVAL,
         nullptr},
        {"sector 1024", [](qftl_format_param &f, u64) { f.ftl_sector = 1024; }, 0, -EINVAL, nullptr},
        {"sector 256", [](qftl_format_param &f, u64) { f.ftl_sector = 256; }, 0, -EINVAL, nullptr},
        {"sector 768", [](qftl_format_param &f, u64) { f.ftl_sector = 768; }, 0, -EINVAL, nullptr},
        {"spare 100", [](qftl_format_param &f, u64) { f.gc_spare_pct = 100; }, 0, -EINVAL, nullptr},
        {"data attribute type 4", [](qftl_format_param &f, u64) { f.data_attr_type = 4; }, 0, -EINVAL, nullptr},
        {"spare below the reserves", [](qftl_format_param &f, u64) { f.gc_spare_pct = 10; }, 0, -ENOSPC,
         "CRITICAL. Not enough space"},
    };
    for (const rcase &k : cases) {
        SCOPED_TRACE(k.what);
        struct qftl_format_param fp = req();
        k.set(fp, wb);
        struct ndm_zone_params p = zp;
        p.capability_mask &= ~k.cap_clear;
        const int lines = ring_count(param_line);
        const int own = k.line ? ring_count(k.line) : 0;
        EXPECT_EQ(qftl_btu_prepare(this, zn->ctrl, zn->ctrl, zn, &p, &fp), k.rc);
        EXPECT_EQ(ring_count(param_line), lines + (k.rc == -EINVAL));
        if (k.line) {
            EXPECT_GE(ring_count(k.line), own + 1);
        }
    }
    EXPECT_EQ(meta_bounds(), meta_before);
    ASSERT_EQ(mount(), 0);
    EXPECT_EQ(sb_text(), sb_before);
}

/* The application's reserve must stay below the logical size the format
 * stores: at it the request is refused, just below it is taken. A spare
 * of 99 percent leaves a logical size that a u32 reaches. */
TEST_F(Format, ApplicationReserveStaysBelowTheLogicalSize)
{
    struct qftl_format_param fp = req();
    fp.gc_spare_pct = 99;
    ASSERT_EQ(prepare_req(fp), 0);
    ASSERT_EQ(mount(), 0);
    const u64 lsize = dev->lsize;
    drop_dev();
    ASSERT_LT(lsize, 1ull << 32);
    fp.app_reserved_bytes = (u32)lsize;
    EXPECT_EQ(prepare_req(fp), -EINVAL);
    fp.app_reserved_bytes = UINT32_MAX;
    EXPECT_EQ(prepare_req(fp), -EINVAL);
    fp.app_reserved_bytes = (u32)lsize - 1;
    ASSERT_EQ(prepare_req(fp), 0);
    ASSERT_EQ(mount(), 0);
    EXPECT_EQ(dev->app_rsvd, (u32)lsize - 1);
    EXPECT_EQ(dev->lsize, lsize);
}

/* Each accepted request is what the next mount finds: sizes, spare,
 * features, the application's reserve and API mode, and the meta area
 * bounds naming the superblock region the mount reads. */
TEST_F(Format, AcceptedRequestsReadBackAtTheMount)
{
    struct acase {
        u64 block;
        u32 spare, fmc, attr, app, api, uefi;
    } cases[] = {
        {4096, 0, 0, 0, 0, 0, 0},
        {8192, 30, 0, 3, 4096, 1, 0},
        {16384, 50, 1, 0, 1u << 30, 2, 0},
        {32768, 99, 0, 1, 4095, 0, 1},
    };
    for (const acase &k : cases) {
        SCOPED_TRACE("block " + std::to_string(k.block));
        struct qftl_format_param fp = req();
        fp.ftl_block = k.block;
        fp.gc_spare_pct = k.spare;
        fp.fmc = k.fmc;
        fp.data_attr_type = k.attr;
        fp.app_reserved_bytes = k.app;
        fp.api_mode = k.api;
        fp.uefi = k.uefi;
        ASSERT_EQ(prepare_req(fp), 0);
        ASSERT_EQ(mount(), 0);
        EXPECT_EQ(dev->blk_size, k.block);
        EXPECT_EQ(dev->sec_size, 512u);
        EXPECT_EQ(dev->gc_spare_pct, k.spare ? k.spare : 23u);
        ASSERT_NE(dev->sb, nullptr);
        EXPECT_EQ(dev->sb->feature_flag, btu_prepare_features(4, &fp));
        EXPECT_EQ(dev->app_rsvd, k.app);
        EXPECT_EQ(dev->api_mode, k.api);
        EXPECT_GT(dev->lsize, (u64)k.app);
        const std::vector<u8> b = meta_bounds();
        u64 first, last;
        memcpy(&first, b.data(), 8);
        memcpy(&last, b.data() + 8, 8);
        EXPECT_EQ(first, dev->sb_first);
        EXPECT_EQ(last, dev->sb_last);
    }
}

/* The feature word of a request, by flash type. */
TEST(FormatRequest, FeatureWordFollowsTheRequest)
{
    struct fcase {
        u32 type, raid, fmc, attr, dw, uefi;
        u64 want;
    } cases[] = {
        {4, 0, 0, 0, 0, 0, 0x18000},
        {4, 0, 0, 0, 0, 1, 0x08000},
        {4, 0, 1, 0, 0, 0, 0x1907 | 0x8000},            /* sparse: neither bit 10 nor 16 */
        {4, 1, 0, 1, 0, 0, 0x40 | 0x400 | 0x2000 | 0x18000},
        {4, 1, 0, 0, 1, 0, 0x80 | 0x200 | 0x400 | 0x2000 | 0x18000},
        {4, 1, 0, 2, 0, 0, 0x80 | 0x400 | 0x2000 | 0x18000},
        {4, 1, 0, 3, 0, 0, 0x2000 | 0x18000},           /* attribute type 3: no attribute bits */
        {4, 1, 1, 1, 0, 0, 0x1907 | 0x40 | 0x2000 | 0x8000},
        {5, 0, 0, 0, 0, 0, 0x4000 | 0x1800 | 0x18000},
        {5, 1, 0, 0, 1, 0, 0x4000 | 0x1800 | 0x80 | 0x200 | 0x400 | 0x2000 | 0x18000},
    };
    for (const fcase &k : cases) {
        struct qftl_format_param fp = {};
        fp.raid = k.raid;
        fp.fmc = k.fmc;
        fp.data_attr_type = k.attr;
        fp.raid55_dw = k.dw;
        fp.uefi = k.uefi;
        EXPECT_EQ(btu_prepare_features(k.type, &fp), k.want)
            << "type " << k.type << " raid " << k.raid << " fmc " << k.fmc << " attr " << k.attr;
    }
}

TEST(FormatRequest, DefaultSpareByFlashType)
{
    struct scase {
        u32 type, ecc_rbs, want;
    } cases[] = {{1, 0, 27}, {2, 0, 27}, {3, 0, 23}, {4, 0, 23}, {5, 0, 16}, {5, 2, 23}, {7, 0, 27}};
    for (const scase &k : cases)
        EXPECT_EQ(btu_prepare_default_spare(nullptr, k.type, k.ecc_rbs), k.want)
            << "type " << k.type << " ecc " << k.ecc_rbs;
}

/* A pool waiting for its rebuild: the format tells the scheduler that the
 * reconstruction is done, and a scheduler with none pending refuses it,
 * which fails the format before it writes. */
TEST_F(Format, PendingRebuildIsMarkedDoneByTheFormat)
{
    ASSERT_EQ(prepare(), 0);
    ASSERT_EQ(mount(), 0);
    const std::string sb_before = sb_text();
    drop_dev();
    struct ndm_zone_params zp = {};
    ASSERT_EQ(ndm_get_zone_params(zn, &zp), 0);
    struct bcase {
        const char *what;
        u16 recon;                      /* pool 1's failing-slice mask */
        u32 pending;                    /* the scheduler's reconstruction state */
        int rc;
        u32 pending_after;
    } cases[] = {
        {"scheduler has none pending", 0x4, 0, -EINVAL, 0},
        {"no pool waits", 0, 1, 0, 1},
        {"pool 1 waits", 0x4, 1, 0, 0},
    };
    for (const bcase &k : cases) {
        SCOPED_TRACE(k.what);
        struct ndm_zone_params p = zp;
        p.du[1].recon_mask = k.recon;
        zn->need_recon.store(k.pending);
        const int params = ring_count("failed due to incorrect parameter");
        struct qftl_format_param fp = req();
        EXPECT_EQ(qftl_btu_prepare(this, zn->ctrl, zn->ctrl, zn, &p, &fp), k.rc);
        EXPECT_EQ(zn->need_recon.load(), k.pending_after);
        EXPECT_EQ(ring_count("failed due to incorrect parameter"), params);
        if (k.rc) {
            ASSERT_EQ(mount(), 0);
            EXPECT_EQ(sb_text(), sb_before) << "nothing written";
            drop_dev();
        }
    }
    zn->need_recon.store(0);
}

/* Flash type 5: the format builds the word-line types and contexts for its
 * own writes and gives them back, so that the start-up can take them; a
 * failed type allocation gives its error and leaves the old superblock. */
class Prepare5 : public InitTest {
protected:
    void SetUp() override
    {
        InitTest::SetUp();
        card_up(true);
    }
    int prepare5()
    {
        struct qftl_format_param fp = {};
        fp.ftl_block = 4096;
        fp.ftl_sector = 512;
        /* The zone as it is now: an earlier prepare reported its pending
         * reconstruction done. */
        EXPECT_EQ(ndm_get_zone_params(zn, &zp), 0);
        return qftl_btu_prepare(this, zn->ctrl, zn->ctrl, zn, &zp, &fp);
    }
    bool zone_holds_no_wl() const { return !zn->wl_ctx_types && !zn->nwl_ctx_types && !zn->wl_ctx_alloced; }
};

TEST_F(Prepare5, FormatGivesItsWordLineContextsBack)
{
    ASSERT_EQ(zp.flash_type, 5u);
    ASSERT_EQ(prepare5(), 0);
    EXPECT_TRUE(zone_holds_no_wl());
    ASSERT_NE(basic_up(), nullptr) << out.err;
    ASSERT_NE(dev->sb, nullptr);
    EXPECT_TRUE(dev->sb->feature_flag & (1ull << 14));
    const u32 gen = dev->gen_num;
    basic_down(1);
    EXPECT_TRUE(zone_holds_no_wl());

    /* The type records fail: nothing of the word-line step is left, and the
     * superblock is still the one written before. */
    plat_fail_add({PLAT_FAIL_KMALLOC, 1, sizeof(struct wl_ctx_type) * WLC_NUM_CTX_TYPES, "", 1});
    EXPECT_EQ(prepare5(), -ENOMEM);
    plat_fail_clear();
    EXPECT_TRUE(zone_holds_no_wl());
    ASSERT_NE(basic_up(), nullptr) << out.err;
    EXPECT_EQ(dev->gen_num, gen);
    basic_down(1);

    ASSERT_EQ(prepare5(), 0) << "a format after a failed one";
    ASSERT_NE(basic_up(), nullptr) << out.err;
    EXPECT_NE(dev->gen_num, gen);
}

/* A format with no start after it leaves no word line of its own open: the
 * word line of the last region EB's copy (pages 1-11) is programmed, once. */
TEST_F(Prepare5, FormatAloneCompletesItsLastWordLine)
{
    ASSERT_EQ(prepare5(), 0);
    for (u32 pg = 1; pg <= 11; pg++) {
        const u64 off = 15 * zn->er_blk_sz + (u64)pg * zn->wr_blk_sz;
        struct ndm_pbn pa;
        ASSERT_EQ(lbn2pbn(zn, (s64)off, &pa), 0);
        ASSERT_EQ(pa.du, 0u);
        for (u32 c = 0; c < md->ncols; c++)
            for (u32 h = 0; h < 2; h++) {
                const struct mdb_col &mc = md->cols[c];
                const auto &m = cd->params->meta_slices[mc.mslice];
                const unsigned sl = h ? m.second : m.first;
                const u64 row = hw_exec_row(card(), hc, sl, mc.schan, zn->blk_base[1] + pa.blk);
                const hw_exec_page at = {hc, sl, mc.chan, row};
                std::vector<uint8_t> data;
                hw_page_state st = HW_PAGE_ERASED;
                hw_exec_page_count n = {};
                ASSERT_EQ(hw_exec_read_page(card(), at, &data, &st), 0);
                ASSERT_EQ(hw_exec_page_counts(card(), at, &n), 0);
                EXPECT_TRUE(st == HW_PAGE_PROGRAMMED && n.programs == 1)
                    << "page " << pg << " column " << c << " half " << h << ": state " << st << " programs "
                    << n.programs;
            }
    }
}

} // namespace
