/* The superblock through the card model: a format that writes a copy into
 * every erase block of its region, a mount that keeps the newest valid
 * copy and refuses what it must, and write_super's counting of bad copies. */
#include <gtest/gtest.h>

#include "ftl/fixture/ftl_fixture.h"
#include "ftl/fixture/ftl_steps.h"
#include "port/src/module/nemi_util.h"

namespace {

// Builds superblock copies on the model card and checks what btu_super_init makes of them, then
// checks write_super's own copies the same way. A test brings the card up, seals a record that
// fits the zone, puts one copy at the start of each erase block of the region, and mounts. The
// mount helper replaces dev but leaves flash alone, so what it finds comes from the copies and not
// from an earlier mount. Records take their sizes from dev, so dev must exist before one is made.
// A changed record must be sealed again, or its CRC no longer matches.
class Super : public FtlTest {
protected:
    /* A record of this zone's geometry, sealed. */
    struct ftl_sb record(u64 ctime, u32 gen = 7)
    {
        struct ftl_sb r = {};
        r.magic = FTL_SB_MAGIC;
        r.version = FTL_SB_VERSION;
        r.seg_size = 4 * dev->eb_size;
        r.wb_size = dev->wb_size;
        r.eb_size = dev->eb_size;
        r.rb_size = dev->rb_size;
        r.blk_size = 4096;
        r.sec_size = 512;
        r.dev_size = dev->zone_size;
        r.lsize = 8ull * r.seg_size;
        r.gc_spare_pct = 23;
        r.gen_num = gen;
        r.create_time = ctime;
        r.feature_flag = 0x18000;
        // The four header places fill the four erase blocks right behind the region. With 16 MiB
        // erase blocks and 64 KiB write buffers, segh0 has the first and last write buffer of
        // erase block 16, while segh1 runs from the first of 17 to the last of 19. The header
        // place cases move one of these out of bounds.
        r.segh0_first = eb(FTL_SB_REGION_EBS);
        r.segh0_second = eb(FTL_SB_REGION_EBS + 1) - dev->wb_size;
        r.segh1_first = eb(FTL_SB_REGION_EBS + 1);
        r.segh1_second = eb(FTL_SB_REGION_EBS + 4) - dev->wb_size;
        // Sealing comes last because it covers the fields set above; a field changed later makes
        // the copy count as a CRC mismatch.
        btu_super_seal(&r);
        return r;
    }
    /* One copy into the erase block at off with the FTL's own writer. */
    void write_copy(u64 off, const struct ftl_sb &r)
    {
        // Flash has to be erased before it is programmed again, and the region still holds the
        // copies of the previous case.
        ASSERT_EQ(super_eb_erase(dev, off), 0);
        // The record sits at the start of a zero-filled unit of segh_loc_bytes, which must be at
        // least as large as the record for the memcpy to fit.
        std::vector<u8> unit(dev->segh_loc_bytes, 0);
        memcpy(unit.data(), &r, sizeof(r));
        struct raid1_cfg *cfg = nullptr;
        struct nio *nio = nullptr;
        ASSERT_EQ(raid1_config(dev, &cfg, (u32)unit.size(), 1, 4, nullptr, nullptr, RAID1_NO_DMA_POOL), 0);
        ASSERT_EQ(raid1_get_write_nio(&nio, cfg, dev, 0), 0);
        u32 st = 0;
        // A failed write is reported with EXPECT and not ASSERT, so the nio and then the config
        // are still released below.
        EXPECT_EQ(raid1_write(cfg, dev, nio, off, unit.data(), (u32)unit.size(), 1, &st, 0), 0);
        raid1_put_write_nio(nio);
        raid1_free_config(cfg);
    }
    /* The region the mount reads: erase blocks 0 .. 15, in the meta area. */
    /* A fresh mount object over the region; the mount's result. */
    int mount()
    {
        // A new dev starts without a loaded superblock, which lets the refusal cases check that sb
        // is still null afterwards.
        drop_dev();
        make_dev();
        dev->sb_first = 0;
        // sb_last is the start of the last erase block to read, not the end of the region: eb(15)
        // is itself read, as the equal create time test shows by expecting the copy in block 15.
        dev->sb_last = eb(FTL_SB_REGION_EBS - 1);
        return btu_super_init(dev);
    }
};

/* Mount outcomes of one region: copies written with the FTL's writer, some
 * erase blocks holding something else. */
TEST_F(Super, MountKeepsTheNewestValidCopyAndRefusesWhatItMust)
{
    up();
    struct mount_case {
        const char *what;
        /* what erase block k holds: 'v' valid (ctime 100 + k), 'c' bad CRC,
         * 't' template copies, or a record changed by mod */
        const char *layout;
        // Null where the layout has no 'm', since it is called for those blocks alone.
        void (*mod)(struct ftl_sb *r, struct btu_device *d);
        // Refusals come back either as small positive codes (2 for the version, 3 for the erase
        // block size) or as negative errno values, so a caller has to test for nonzero and not for
        // below zero.
        int rc;
        const char *line;                   /* in the zone's ring */
        u64 ctime;                          /* the loaded record's */
    } cases[] = {
        {"one erase block with a broken CRC", "vvvvvvvvvvvvvvvc", nullptr, 0, "SB CRC mismatch, offset", 114},
        {"template copies", "vvvvvtvvvvvvvvvv", nullptr, 0,
         "Template buffer(magic d4d547d7) seen in SB at offset 83886080, move to next good EB", 115},
        {"only templates and bad CRCs", "tctctctctctctctc", nullptr, -EAGAIN, nullptr, 0},
        {"version 140 without the sparse bit", "mmmmmmmmmmmmmmmm", [](struct ftl_sb *r, struct btu_device *) {
             r->version = 140;
         }, 0, nullptr, 100},
        {"version 140 with the sparse bit", "mmmmmmmmmmmmmmmm", [](struct ftl_sb *r, struct btu_device *) {
             r->version = 140;
             r->feature_flag |= BTU_FEAT_SPARSE;
         }, 2, "SB version mismatch, on ztca0", 0},
        {"another EB size", "mmmmmmmmmmmmmmmm", [](struct ftl_sb *r, struct btu_device *d) {
             r->eb_size = 2 * d->eb_size;
         }, 3, "SB Phys prop changed. EB sz expected 0x1000000 fnd 0x2000000", 0},
        {"an unknown feature", "mmmmmmmmmmmmmmmm", [](struct ftl_sb *r, struct btu_device *) {
             // 0x20000 is the first bit above the accepted mask 0x1ffff, so the whole value is
             // reported as unknown.
             r->feature_flag = 0x20000;
         }, -EOPNOTSUPP, "Features detected 20000, acceptable 1ffff, unknown 20000", 0},
        {"more static bad EBs recorded than found", "mmmmmmmmmmmmmmmm", [](struct ftl_sb *r, struct btu_device *) {
             r->total_bad_eb = 5;
         }, -EIO, "Badblock information is inconsistent (Current Bad EB count=0, Persisted (Minimum expected) Bad EB count=5)",
         0},
        /* Sealed records whose sizes or places do not fit the zone. */
        {"no segment size", "mmmmmmmmmmmmmmmm", [](struct ftl_sb *r, struct btu_device *) { r->seg_size = 0; },
         -EIO, "SB Seg Size 0 does not fit this device", 0},
        {"a segment size of no whole EBs", "mmmmmmmmmmmmmmmm", [](struct ftl_sb *r, struct btu_device *d) {
             // One 4096-byte block more than four erase blocks: 67108864 + 4096 = 67112960, the
             // size in the expected line.
             r->seg_size = 4 * d->eb_size + 4096;
         }, -EIO, "SB Seg Size 67112960 does not fit", 0},
        {"a segment size not dividing the pool", "mmmmmmmmmmmmmmmm", [](struct ftl_sb *r, struct btu_device *d) {
             r->seg_size = 3 * d->eb_size;
         }, -EIO, "SB Seg Size 50331648 does not fit", 0},
        {"a sector below 512", "mmmmmmmmmmmmmmmm", [](struct ftl_sb *r, struct btu_device *) { r->sec_size = 256; },
         -EIO, "SB Sector Size 256 does not fit", 0},
        {"a block of no power of two", "mmmmmmmmmmmmmmmm", [](struct ftl_sb *r, struct btu_device *) {
             r->blk_size = 3072;
         }, -EIO, "SB Block Size 3072 does not fit", 0},
        {"a block below the sector", "mmmmmmmmmmmmmmmm", [](struct ftl_sb *r, struct btu_device *) {
             r->sec_size = 8192;
         }, -EIO, "SB Block Size 4096 does not fit", 0},
        {"a block above the WB", "mmmmmmmmmmmmmmmm", [](struct ftl_sb *r, struct btu_device *d) {
             r->blk_size = 2 * d->wb_size;
         }, -EIO, "SB Block Size 131072 does not fit", 0},
        {"a block of the whole WB: no data block left", "mmmmmmmmmmmmmmmm",
         [](struct ftl_sb *r, struct btu_device *d) { r->blk_size = d->wb_size; }, -EIO,
         "SB Block Size 65536 does not fit", 0},
        {"a header place inside the region", "mmmmmmmmmmmmmmmm", [](struct ftl_sb *r, struct btu_device *d) {
             // Erase block 15 is the last one of the region, 15 * 16777216 = 251658240; the lowest
             // place a good record uses is block 16.
             r->segh0_first = 15 * (u64)d->eb_size;
         }, -EIO, "SB Segh0 First 251658240 does not fit", 0},
        {"a header place past the zone", "mmmmmmmmmmmmmmmm", [](struct ftl_sb *r, struct btu_device *d) {
             // The zone's size is the first offset past its end, so this is the smallest value
             // that is out of range at the top.
             r->segh1_second = d->zone_size;
         }, -EIO, "SB Segh1 Second ", 0},
        {"torn-page bit under the old magic", "mmmmmmmmmmmmmmmm", [](struct ftl_sb *r, struct btu_device *) {
             r->magic = FTL_SB_MAGIC_OLD;
             // The bit is 0x400: 0x18000 | 0x400 gives 0x18400. It lies inside the printed mask
             // 0x1ffff and is still refused, because the old magic narrows what is accepted.
             r->feature_flag |= BTU_FEAT_TORNPAGE;
         }, -EOPNOTSUPP, "Features detected 18400, acceptable 1ffff, unknown 400", 0},
        {"new-magic-only bit under the old magic", "mmmmmmmmmmmmmmmm", [](struct ftl_sb *r, struct btu_device *) {
             r->magic = FTL_SB_MAGIC_OLD;
             r->feature_flag |= BTU_FEAT_NEWMAGIC_ONLY;
         }, -EOPNOTSUPP, "Features detected 1a000, acceptable 1ffff, unknown 2000", 0},
        {"the old magic without them", "mmmmmmmmmmmmmmmm", [](struct ftl_sb *r, struct btu_device *) {
             r->magic = FTL_SB_MAGIC_OLD;
         }, 0, nullptr, 100},
        {"more data blocks per WB than the parity tables hold", "mmmmmmmmmmmmmmmm",
         [](struct ftl_sb *r, struct btu_device *) { r->blk_size = 1024; }, -EOPNOTSUPP,
         "Parity tables do not hold 64 blocks per WB of 8 slices", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> tmpl(dev->wb_size, 0);
        wl_ctx_fill_template_super(dev, tmpl.data());
        for (u32 k = 0; k < FTL_SB_REGION_EBS; k++) {
            // Create times rise with the block number, so the newest valid copy is the last valid
            // one: with block 15 broken the mount must load 114. Blocks marked 'm' all get 100,
            // which makes the expected time independent of which copy is taken.
            struct ftl_sb r = record(c.layout[k] == 'm' ? 100 : 100 + k);
            if (c.layout[k] == 'm') {
                c.mod(&r, dev);
                // Without a new seal the mount would reject the copy for its CRC and never reach
                // the check this case is about.
                btu_super_seal(&r);
            }
            // Flipped after sealing, so that the stored CRC is wrong while the rest of the record
            // stays good.
            if (c.layout[k] == 'c')
                r.crc ^= 1;
            if (c.layout[k] == 't') {
                ASSERT_EQ(super_eb_erase(dev, eb(k)), 0);
                ASSERT_EQ(raw_io(NIO_OP_WRITE, eb(k), tmpl.data(), wb_data()), 0);
            } else {
                write_copy(eb(k), r);
            }
        }
        // The ring keeps lines from earlier cases, so the count is taken before the mount and has
        // to grow; finding the line at all would prove nothing.
        const int before = c.line ? ring_count(c.line) : 0;
        EXPECT_EQ(mount(), c.rc);
        if (c.line) {
            EXPECT_GT(ring_count(c.line), before) << c.line;
        }
        if (!c.rc) {
            ASSERT_NE(dev->sb, nullptr);
            EXPECT_EQ(dev->sb->create_time, c.ctime);
            EXPECT_EQ(dev->create_time, c.ctime);
        } else {
            EXPECT_EQ(dev->sb, nullptr) << "nothing is kept";
        }
    }
}

/* Equal create times: the copy read later wins. */
TEST_F(Super, EqualCreateTimesKeepTheLaterCopy)
{
    up();
    for (u32 k = 0; k < FTL_SB_REGION_EBS; k++)
        write_copy(eb(k), record(500, 1000 + k));
    ASSERT_EQ(mount(), 0);
    // The generation numbers 1000 to 1015 tell the otherwise equal copies apart, and 1015 is the
    // one in erase block 15.
    EXPECT_EQ(dev->sb->gen_num, 1015u);
    EXPECT_EQ(dev->gen_num, 1015u);
}

/* write_super's pass: unusable erase blocks are skipped, a failed copy
 * marks its erase block bad, and fewer than 8 good copies end the pass. */
TEST_F(Super, WriteSuperCountsGoodAndBadCopies)
{
    up();
    const std::string sn = "SN " + std::string(dev->serial) + ": ";
    /* Erase blocks bad in two columns: not usable for a copy. */
    for (u32 k : {3u, 11u, 15u})
        ASSERT_EQ(ndm_block_mark_bad(zn, (s64)eb(k), dev->eb_size, 0x05, 1), 0);
    struct ftl_sb r = record(42);
    EXPECT_EQ(write_super(dev, &r, 0, eb(15)), 0) << "14 good of 15 counted";
    drop_dev();
    make_dev();
    dev->sb_first = 0;
    dev->sb_last = eb(15);
    // The mount succeeds although three erase blocks of the region hold no copy.
    ASSERT_EQ(btu_super_init(dev), 0);
    for (u32 k = 0; k < 16; k++) {
        u32 st = 0;
        u8 rb[4096];
        const int rc = raw_io(NIO_OP_READ, eb(k), rb, sizeof(rb), &st);
        if (k == 3 || k == 11 || k == 15) {
            EXPECT_EQ(rc, -ENODATA) << "erase block " << k << " is not written";
        } else {
            EXPECT_EQ(rc, 0) << "erase block " << k;
            EXPECT_EQ(memcmp(rb, &r, 1020), 0) << "erase block " << k;
        }
    }

    /* 20 erase blocks, 2 unusable: programs fail in the first 10 good
     * ones. */
    std::vector<u32> failing;
    // Collects blocks 4 to 10 and 12 to 14. Blocks 11 and 15 are left out because they are already
    // unusable and would never see a program to fail.
    for (u32 k = 4; failing.size() < 10; k++)
        if (k != 11 && k != 15)
            failing.push_back(k);
    for (u32 k : failing)
        ASSERT_EQ(hw_exec_set_program_fault(card(), HW_EXEC_PROG_BLOCK, page_of(eb(k), 0, 0)), 0);
    EXPECT_EQ(write_super(dev, &r, eb(4), eb(23)), -EIO);
    // The faults are removed before the checks, so later card accesses run without them.
    hw_exec_clear_faults(card());
    // The 12 bad are the 10 failed programs plus the unusable blocks 11 and 15. The total of 19 is
    // the distance from eb(4) to eb(23) in erase blocks, and 19 - 12 leaves 7, one below the 8
    // that are needed.
    EXPECT_EQ(ring_count(sn + "WARNING. some Bad EBs in SB region. 7 SB copies written, 16 recommended. Bad 12. Total 19"),
              1);
    for (u32 k : failing) {
        struct ndm_bb_result res = {};
        EXPECT_EQ(ndm_block_is_bad(zn, (s64)eb(k), dev->eb_size, &res), 1) << "erase block " << k << " marked bad";
    }
    // Only failed writes are counted here; the two blocks skipped as unusable add nothing, hence
    // 10 and not 12.
    EXPECT_EQ(dev->sb_write_errs, 10u);
}

} // namespace
