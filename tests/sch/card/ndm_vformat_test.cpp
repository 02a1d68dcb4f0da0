/* The stored software configuration on an in-memory image: the device
 * check, the zone layout decision, slice allocation, the rebuild and the
 * meta-area bounds. The NOR write-back runs on a card in ndm_dev_test. */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fc_fixture.h"
#include "kplat/host.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/mem.h"
#include "port/src/module/nemi_util.h"
#include "sch/card/ndm_dev.h"
#include "sch/card/vformat_cfg.h"

namespace {

// Runs the stored-configuration code against a hand-made device record whose configuration buffer
// points into a plain byte vector. The fixture describes two controllers with four slices apiece
// and an all-zero image. The tests build a valid record through ndm_make_dev_vformat or patch
// bytes directly, call the function under check, and compare return codes, output values, image
// bytes and log lines. The log and a few settings are process-wide, so tests clear the log before
// counting in it and put changed settings back. The last test checks start-up parameters and needs
// no device.
constexpr u32 kImageLen = 4096;

class VformatImage : public ::testing::Test {
protected:
    // Builds the smallest device the configuration code accepts. The free masks mirror the
    // controllers' meta masks, so all four meta slices start out unallocated.
    void SetUp() override
    {
        ASSERT_EQ(fc_debug_init(), 0);
        dev = ndm_dev_alloc();
        ASSERT_NE(dev, nullptr);
        dev->params = static_cast<struct nemi_nand_params *>(kzalloc(sizeof(struct nemi_nand_params), GFP_KERNEL));
        ASSERT_NE(dev->params, nullptr);
        p = dev->params;
        p->sector_size = 512;
        p->channels_per_slice = 4;
        p->subchannels_per_channel = 4;
        p->eb_per_subchannel = 16;
        // Together with the three counts above this makes a slice of 4 * 4 * 16 * 1 MiB = 256 MiB,
        // the unit the zone start is measured in further down.
        p->erase_block_size = 1 << 20;
        /* two controllers, two meta slices each; meta slice m pairs 2m, 2m+1 */
        p->num_controllers = 2;
        p->controllers[0].abs_meta_mask = 0x3;
        p->controllers[1].abs_meta_mask = 0xC;
        for (u32 m = 0; m < 4; m++) {
            p->meta_slices[m].first = 2 * m;
            p->meta_slices[m].second = 2 * m + 1;
        }
        // Eight slices present, two for each of the four meta slices. Controller 0 thus owns
        // slices 0-3 and controller 1 slices 4-7.
        dev->slice_mask = 0xFF;
        dev->free_meta_mask[0] = 0x3;
        dev->free_meta_mask[1] = 0xC;
        dev->free_meta_all = 0xF;
        dev->mbi = 4;
        snprintf(dev->ident.drive_name, sizeof(dev->ident.drive_name), "a");
        snprintf(dev->ident.serial, sizeof(dev->ident.serial), "VFTEST0001");
        // vformat_buf points into this vector's storage, so later code may overwrite the bytes but
        // must not resize or reassign the vector to a larger size.
        image.assign(kImageLen, 0);
        dev->vformat_buf = image.data() + VF_IMAGE_OFF;
        dev->vformat_len = kImageLen - VF_IMAGE_OFF;
        sema_init(&dev->cfg_area_sem, 1);
        plat_dmesg_clear();
    }
    void TearDown() override
    {
        // The parameters were allocated by SetUp, so they are released here, and the pointer is
        // cleared before the device record itself is freed.
        kfree(dev->params);
        dev->params = nullptr;
        ndm_dev_free(dev);
        fc_debug_exit();
    }

    u8 *vf() { return dev->vformat_buf; }
    // Reads n bytes at off as a little-endian number, low byte first, whatever the host's byte
    // order or the field's alignment. n may be at most 4.
    u32 le(u32 off, unsigned n)
    {
        u32 v = 0;
        for (unsigned i = 0; i < n; i++)
            v |= (u32)vf()[off + i] << (8 * i);
        return v;
    }
    // Inverse of le(): stores the low n bytes of v, low byte first. It leaves the checksums alone,
    // so a caller has to renew them if the record must still pass.
    void put(u32 off, u32 v, unsigned n)
    {
        for (unsigned i = 0; i < n; i++)
            vf()[off + i] = (u8)(v >> (8 * i));
    }
    /* A valid record of one zone (bi 8, rps 512, slices mask). */
    void write_valid(u64 mask)
    {
        // With the check marked as failed the device record is built anew instead of being kept.
        dev->fmt_check_pass = 0;
        dev->num_zones = 1;
        // The zone fields go in before the build call because the build computes the checksums
        // over them. No live zone is attached here, so these bytes are what the record holds for
        // zone 0.
        put(VF_ZONE_OFF, 8, 2);
        put(VF_ZONE_OFF + 4, 512, 4);
        put(VF_ZONE_OFF + 8, (u32)mask, 4);
        ASSERT_EQ(ndm_make_dev_vformat(dev), 0);
    }
    // Counts log lines that contain text, not occurrences: a line holding it twice still adds one.
    int count(const std::string &text)
    {
        int n = 0;
        for (const std::string &l : fc_log_lines())
            n += l.find(text) != std::string::npos;
        return n;
    }
    /* "0x.." tokens on the lines after the first containing head. */
    int dump_bytes(const std::string &head)
    {
        std::vector<std::string> lines = fc_log_lines();
        size_t i = 0;
        while (i < lines.size() && lines[i].find(head) == std::string::npos)
            i++;
        // Skips the header line itself and stops at the first line without a hex token. If head
        // was not found, i is already at the end and the result is 0.
        int n = 0;
        for (i++; i < lines.size() && lines[i].find("0x") != std::string::npos; i++)
            for (size_t at = lines[i].find("0x"); at != std::string::npos; at = lines[i].find("0x", at + 2))
                n++;
        return n;
    }

    struct ndm_dev *dev = nullptr;
    struct nemi_nand_params *p = nullptr;
    std::vector<u8> image;
};

// Spoils the image in a different way per case and checks which log line, flags and request
// defaults come back. A failed check is still a return code of 0; the verdict travels in pass,
// info and conv.
TEST_F(VformatImage, DeviceCheckTellsWhichCheckFailed)
{
    struct check_case {
        const char *name;
        std::function<void()> make;
        std::vector<std::string> lines;
        u32 pass, info, conv;
        const char *dump;           /* the dump's header line, whose bytes are counted */
        int dump_len;
    };
    const check_case cases[] = {
        {"zeros", [] {}, {"Configuration check failed.  Magic ID mismatch -- expected 1, found 0."}, 0, 0, 0,
         nullptr, 0},
        {"erased",
         [&] { memset(vf(), 0xFF, dev->vformat_len); },
         {" ztcsch Software configuration Header CRC check failed.", "Byte Dump for VFORMAT-HDR(len: 44)."}, 0, 0, 0,
         "Byte Dump for VFORMAT-HDR(len: 44).", 44},
        {"version 8",
         [&] {
             // Starts from a valid record, lowers the version and then renews the header checksum.
             // Without that last step the header would fail its checksum and the version case
             // would not be what is tested.
             write_valid(0x0F);
             put(VF_VERSION_OFF, 8, 2);
             put(VF_HDR_CRC_OFF, nemi_crc32_le(0, vf(), VF_HDR_CRC_OFF), 4);
         },
         {"Configuration check failed. Version mismatch -- expected 9, found 8.  Please run ztc-config on ztca to "
          "re-configure the device."},
         0, 0, 1, nullptr, 0},
        {"flipped data byte",
         [&] {
             // One flipped bit in the meta area breaks the data checksum while the header, which
             // has its own, stays intact. The dump of 1645 bytes is the 1641 covered bytes plus
             // the 4-byte checksum.
             write_valid(0x0F);
             vf()[VF_META_OFF + 5] ^= 0x10;
         },
         {"Software configuration data CRC check failed.", "Byte Dump for VFORMAT-DATA(len: 1645)."}, 0, 0, 0,
         "Byte Dump for VFORMAT-DATA(len: 1645).", 1645},
        {"valid", [&] { write_valid(0x0F); }, {}, 1, 1, 0, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Overwrites in place, so vformat_buf stays valid, and removes what the previous case left
        // behind.
        std::fill(image.begin(), image.end(), 0);
        c.make();
        // Clearing after make() keeps lines logged while the record was built out of the counts
        // below.
        plat_dmesg_clear();
        struct ndm_fmt_req req = {};
        // 9 is a value none of the cases expects, so an output the function forgot to set shows
        // up.
        u32 pass = 9, info = 9, conv = 9;
        ASSERT_EQ(validate_get_dev_format(dev, &req, &pass, &info, &conv), 0);
        EXPECT_EQ(pass, c.pass);
        EXPECT_EQ(info, c.info);
        EXPECT_EQ(conv, c.conv);
        for (const auto &l : c.lines) {
            EXPECT_EQ(count(l), 1) << l;
        }
        if (c.dump) {
            EXPECT_EQ(dump_bytes(c.dump), c.dump_len);
        }
        // The request came in with zero zones; one zone is the default, both for a good record and
        // for a bad one.
        EXPECT_EQ(req.num_zones, 1u);
        if (c.pass) {
            EXPECT_EQ(req.bi, 8u);              /* the stored device bi */
            EXPECT_EQ(req.replaced_smask, 0u);  /* no slice-id capability: none */
        } else {
            EXPECT_EQ(req.bi, 8u);              /* 4096 / 512 */
            EXPECT_EQ(req.sector_size, 512u);
            /* every present slice waits for a rebuild */
            EXPECT_EQ(req.replaced_smask, dev->slice_mask);
        }
    }
}

// A sound record that disagrees with the request fails the check but still reports info as 1,
// unlike the damaged images, which report 0.
TEST_F(VformatImage, RequestedZoneCountMustMatchTheStoredOne)
{
    write_valid(0x0F);
    struct ndm_fmt_req req = {};
    req.num_zones = 2;
    u32 pass, info, conv;
    // The severity threshold is a global, so the old value is kept and put back right after the
    // call.
    int saved = default_severity;
    default_severity = 6;           /* the line is an info line */
    ASSERT_EQ(validate_get_dev_format(dev, &req, &pass, &info, &conv), 0);
    default_severity = saved;
    EXPECT_EQ(pass, 0u);
    EXPECT_EQ(info, 1u);
    EXPECT_EQ(count("Software Configuration Check failed.  Number of Zones mismatch -- expected 2, found 1"), 1);
}

// The stored mask 0x0F survives although slice 2 is gone: missing is 0x0F & ~0x0B = 0x04. The log
// line shows the same pair as 0xf/0xb.
TEST_F(VformatImage, StoredZoneKeepsItsMissingSlices)
{
    write_valid(0x0F);
    // Marks the device check as passed, which lets the zone check consider the stored layout at
    // all.
    dev->fmt_check_pass = 1;
    dev->slice_mask = 0x0B;
    plat_dmesg_clear();
    struct ndm_zone_format f = {};
    u32 check = 0;
    ASSERT_EQ(validate_get_zone_format(dev, 0, &f, &check, nullptr), 0);
    EXPECT_EQ(f.slice_mask, 0x0Fu);
    EXPECT_EQ(f.missing_smask, 0x04u);
    EXPECT_EQ(f.bi, 8u);
    EXPECT_EQ(f.rps, 512u);
    EXPECT_EQ(check, 1u);
    EXPECT_EQ(count("SN VFTEST0001: CRITICAL. Missing flash slices (detail: a0 0xf/0xb). Capture diagnostic "
                    "information using ztc-diags utility. Then, replace this card."),
              1);
    EXPECT_EQ(dev->free_meta_all, 0xFu);    /* a kept layout takes nothing */
}

// With an explicit request both zones go through the allocator, even though zone 0 asks for just
// what is stored. Zone 0 takes meta slices 0 and 1, and zone 1 gets 2 and 3, hence 0x0F and 0xF0.
TEST_F(VformatImage, RequestMatchingTheStoredZoneIsLaidOutAnew)
{
    write_valid(0x0F);
    dev->fmt_check_pass = 1;
    struct ndm_cfg_req req = {};
    req.num_zones = 2;
    // Block interleave 8, four slices, read page size 512.
    req.zones[0] = {8, 4, 512};
    req.zones[1] = {8, 4, 512};
    struct ndm_zone_format f0 = {}, f1 = {};
    u32 c0 = 9, c1 = 9;
    ASSERT_EQ(validate_get_zone_format(dev, 0, &f0, &c0, &req), 0);
    ASSERT_EQ(validate_get_zone_format(dev, 1, &f1, &c1, &req), 0);
    EXPECT_EQ(c0, 0u);
    EXPECT_EQ(c1, 0u);
    EXPECT_EQ(f0.slice_mask, 0x0Fu);
    EXPECT_EQ(f1.slice_mask, 0xF0u);        /* not the stored 0x0F a second time */
    EXPECT_EQ(f0.slice_mask & f1.slice_mask, 0u);
}

// Slices are handed out in pairs, as whole meta slices, and a zone's index picks the controller to
// start on. Refused requests must return 0 and leave the free masks as they were.
TEST_F(VformatImage, SliceAllocation)
{
    struct alloc_case {
        const char *name;
        u32 idx, n, mbi;
        u64 mask, free_left;
        const char *line;
    };
    // Six slices are three meta slices, more than the two on one controller, so the result spans
    // both: meta slices 0-2 give 0x3F and leave 0x8. Ten slices would need five of the four there
    // are. For the last case, two meta slices of four channels make 8 meta-channels, short of an
    // mbi of 9.
    const alloc_case cases[] = {
        {"zone 1 starts on controller 1", 1, 4, 4, 0xF0, 0x3, nullptr},
        {"zone 0 starts on controller 0", 0, 4, 4, 0x0F, 0xC, nullptr},
        {"more than one controller holds", 1, 6, 4, 0x3F, 0x8, nullptr},
        {"odd count", 0, 3, 4, 0, 0xF, nullptr},
        {"more than free", 0, 10, 4, 0, 0xF, nullptr},
        {"controller too small for one mcb", 0, 4, 9, 0, 0xF,
         "Not enough meta-channels in a controller 0 atleast for one mcb in zone 0."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A successful allocation consumes free bits, so the masks are restored before each case.
        dev->free_meta_mask[0] = 0x3;
        dev->free_meta_mask[1] = 0xC;
        dev->free_meta_all = 0xF;
        dev->mbi = c.mbi;
        plat_dmesg_clear();
        EXPECT_EQ(ndm_gen_default_slicemask(dev, c.idx, c.n), c.mask);
        EXPECT_EQ(dev->free_meta_all, c.free_left);
        // The per-controller masks and the card-wide mask describe the same free meta slices and
        // must stay in step.
        EXPECT_EQ(dev->free_meta_mask[0] | dev->free_meta_mask[1], c.free_left);
        if (c.line) {
            EXPECT_EQ(count(c.line), 1);
        }
    }
}

// A default of zero slices gives -ENOMEM. The second call, with four slices, shows the refusal
// took nothing: zone 1 still gets controller 1's whole 0xF0.
TEST_F(VformatImage, FreshZoneWithoutSlicesIsRefused)
{
    dev->fmt_check_pass = 0;
    dev->def_nslices = 0;
    struct ndm_zone_format f = {};
    u32 check = 9;
    EXPECT_EQ(validate_get_zone_format(dev, 0, &f, &check, nullptr), -ENOMEM);
    EXPECT_EQ(count("Zero slices in the params, for zone 0."), 1);
    dev->def_nslices = 4;
    dev->sector_size = 512;
    ASSERT_EQ(validate_get_zone_format(dev, 1, &f, &check, nullptr), 0);
    EXPECT_EQ(f.slice_mask, 0xF0u);
    EXPECT_EQ(f.bi, 8u);
    EXPECT_EQ(f.rps, 512u);
    EXPECT_EQ(check, 0u);
}

// Builds a record from a zero image and one live zone, then checks single bytes and recomputes
// both checksums with literal lengths, so a wrong offset constant cannot hide itself.
TEST_F(VformatImage, RebuildOfZeroImagePassesBothChecks)
{
    struct ndm_zone z = {};
    z.dev = dev;
    // List position 0 and physical index 1 differ on purpose of the check below: the zone's fields
    // must land in record 1, which starts 12 bytes after record 0.
    z.phys_idx = 1;
    z.ncols = 4;
    z.rd_page_sz = 4096;
    z.slice_mask = 0xF0;
    dev->zones[0] = &z;
    dev->num_zones = 1;
    dev->fmt_check_pass = 0;
    ASSERT_EQ(ndm_make_dev_vformat(dev), 0);
    EXPECT_EQ(le(0, 4), 0x00090001u);       /* 01 00 09 00 */
    EXPECT_EQ(vf()[8], 0);
    EXPECT_EQ(vf()[9], 1);
    EXPECT_EQ(vf()[10], 1);
    EXPECT_EQ(vf()[11], 0xFF);
    EXPECT_EQ(vf()[39], 0xFF);
    EXPECT_EQ(le(VF_NZONES_OFF, 2), 1u);
    EXPECT_EQ(le(VF_DEV_BI_OFF, 2), 8u);
    EXPECT_STREQ(reinterpret_cast<const char *>(vf() + VF_TEXT_OFF), "10");
    // The interleave stored is twice the column count: 2 * 4 = 8.
    EXPECT_EQ(le(VF_ZONE_OFF + 12, 2), 8u);
    EXPECT_EQ(le(VF_ZONE_OFF + 16, 4), 4096u);
    EXPECT_EQ(le(VF_ZONE_OFF + 20, 4), 0xF0u);
    // The header checksum covers the 40 bytes in front of it. The data checksum starts after the
    // 44-byte header and covers 1641 bytes.
    EXPECT_EQ(le(VF_HDR_CRC_OFF, 4), nemi_crc32_le(0, vf(), 40));
    EXPECT_EQ(le(VF_DATA_CRC_OFF, 4), nemi_crc32_le(0, vf() + 44, 1641));

    struct ndm_vf_summary s;
    ASSERT_EQ(ndm_get_diags_info(dev, &s), 0);
    EXPECT_EQ(s.nzones, 1u);
    // An empty slice mask has no lowest slice, which yields -1 times 256 MiB in wrapping 64-bit
    // arithmetic.
    EXPECT_EQ(s.zone[0].start, ~0ull * (256ull << 20)); /* zone record 0 is empty: start -1 slices */
    EXPECT_EQ(s.zone[0].length, 0u);

    /* A zone keeping its stored layout keeps its record. */
    z.fmt_check = 1;
    // A different live mask makes the outcome visible: the record must still read 0xF0 after the
    // call.
    z.slice_mask = 0x0F;
    ASSERT_EQ(ndm_make_zone_vformat(dev, 0), 0);
    EXPECT_EQ(le(VF_ZONE_OFF + 20, 4), 0xF0u);
    // The argument is a position in the zone list, not a physical index. Position 1 holds no zone,
    // even though the zone at position 0 has physical index 1.
    EXPECT_EQ(ndm_make_zone_vformat(dev, 1), -EINVAL);
    // The zone lives on this test's stack and is gone before TearDown runs, so the device must not
    // keep pointing at it.
    dev->zones[0] = nullptr;
}

// A zone has 128 bytes, and offset plus length may reach but not pass that: 100 + 28 is accepted,
// 100 + 29 is refused. Negative values are refused as well.
TEST_F(VformatImage, MetaAreaBounds)
{
    struct ndm_zone z = {};
    z.dev = dev;
    z.phys_idx = 2;
    u8 buf[128];
    struct range_case {
        s32 off, len;
        int rc;
    };
    const range_case cases[] = {{100, 29, -EINVAL}, {-1, 4, -EINVAL}, {0, -1, -EINVAL}, {100, 28, 0}, {0, 128, 0}};
    for (const auto &c : cases) {
        // Packs both numbers into one label, for example 100029 for offset 100 and length 29.
        SCOPED_TRACE(c.off * 1000 + c.len);
        plat_dmesg_clear();
        EXPECT_EQ(ndm_vformat_read_meta_area(&z, buf, c.off, c.len), c.rc);
        if (c.rc) {
            EXPECT_EQ(count("Read MetaArea failed with invalid parameters.  Offset=" + std::to_string(c.off) +
                            " Length=" + std::to_string(c.len) + " Valid Range(0-128)."),
                      1);
        }
    }
    EXPECT_EQ(ndm_vformat_write_meta_area(&z, buf, 100, 29), -EINVAL);
    EXPECT_EQ(count("Write MetaArea failed with invalid parameters.  Offset=100 Length=29 Valid Range(0-128)."), 1);

    // Fills the bytes directly through the raw image, at index 53 + 661 + 256 + 100 = 1070 for the
    // first one, so the read is checked against a location worked out without the code's own
    // constants.
    for (u32 i = 0; i < 28; i++)
        image[53 + 661 + 128 * 2 + 100 + i] = (u8)(i + 1);
    memset(buf, 0, sizeof(buf));
    ASSERT_EQ(ndm_vformat_read_meta_area(&z, buf, 100, 28), 0);
    for (u32 i = 0; i < 28; i++) {
        EXPECT_EQ(buf[i], i + 1);
    }
}

// The zero image would fail the magic check, yet with the setting on the check passes. The outputs
// start at the opposite of what is expected, so they must really be written.
TEST_F(VformatImage, NoVformatSettingSkipsTheRecord)
{
    no_vformat = 1;
    struct ndm_fmt_req req = {};
    u32 pass = 0, info = 1, conv = 1;
    EXPECT_EQ(validate_get_dev_format(dev, &req, &pass, &info, &conv), 0);
    // Restored ahead of the remaining checks because the setting is global to the process.
    no_vformat = 0;
    EXPECT_EQ(pass, 1u);
    EXPECT_EQ(info, 0u);
    EXPECT_EQ(conv, 0u);
    EXPECT_EQ(req.num_zones, 1u);
    EXPECT_EQ(req.bi, 2u);
    EXPECT_EQ(dev->ignore_err_mask, 1u);
}

// Zero for zones or interleave is accepted as unset. Otherwise zones must be 1-8, the interleave a
// power of two from 2 to 8, and the larger alignment a multiple of the smaller: 512 over 64
// passes, 96 over 64 does not.
TEST(CardParams, StartUpChecks)
{
    struct param_case {
        const char *name;
        u32 rd, wr, zones, bi, chans, req_zones;
        int rc;
        const char *line;
    };
    const param_case cases[] = {
        {"aligned", 64, 64, 0, 0, 4, 0, 0, nullptr},
        {"larger a multiple", 64, 512, 8, 8, 4, 0, 0, nullptr},
        {"alignments", 96, 64, 0, 0, 4, 0, -EINVAL, "DMA Read Write alignments are invalid. Readalign 96, Write align 64."},
        {"zones", 64, 64, 9, 0, 4, 0, -EINVAL, "Number of zones specified as 9 is invalid.  Valid values are 1-8."},
        {"bi not a power of two", 64, 64, 0, 6, 4, 0, -EINVAL,
         "Block interleave(bi) specified as 6 is invalid. 6 is not power of two."},
        {"bi range", 64, 64, 0, 16, 4, 0, -EINVAL,
         "Block interleave(bi) specified as 16 is invalid.  Valid values are 2-8."},
        {"18pkg zones", 64, 64, 0, 0, 3, 2, -EINVAL, "Invalid no. of zones 2 requested for 18pkg card "},
        {"18pkg one zone", 64, 64, 0, 0, 3, 1, 0, nullptr},
    };
    ASSERT_EQ(fc_debug_init(), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        plat_dmesg_clear();
        struct nemi_nand_params p = {};
        p.dma_rd_align = c.rd;
        p.dma_wr_align = c.wr;
        p.channels_per_slice = c.chans;
        struct ndm_cfg_req req = {};
        req.num_zones = c.req_zones;
        // A request is passed only when the case names a zone count; the other cases run the path
        // with a null request.
        EXPECT_EQ(ndm_check_params(nullptr, &p, c.zones, c.bi, c.req_zones ? &req : nullptr), c.rc);
        if (c.line) {
            EXPECT_TRUE(fc_log_has(c.line));
        }
    }
    fc_debug_exit();
}

} // namespace
