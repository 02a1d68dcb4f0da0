/* The card record on a model card: what its preparation takes from the
 * port and gives back, the package mapping choice, and the stored software
 * configuration written to and read back from NOR partition 7. */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kplat/host.h"
#include "kplat/lock.h"
#include "kplat/sched.h"
#include "ndm_fixture.h"
#include "port/src/module/nemi_util.h"
#include "port/src/module/port_api.h"
#include "sch/card/ndm_dev.h"
#include "sch/card/vformat_cfg.h"

namespace {

constexpr u32 kNorReadLen = 2048;   /* covers the port's record and the configuration */

class CardRecord : public NdmTest {
protected:
    std::vector<u8> read_part7()
    {
        std::vector<u8> b(kNorReadLen, 0xAA);
        EXPECT_EQ(nor_read(7, 0, b.data(), kNorReadLen), 0);
        return b;
    }
    static u32 le(const std::vector<u8> &b, u32 off, unsigned n)
    {
        u32 v = 0;
        for (unsigned i = 0; i < n; i++)
            v |= (u32)b[off + i] << (8 * i);
        return v;
    }
    /* Runs the device check again on the card's image. */
    struct ndm_fmt_req check(u32 *pass, u32 *info)
    {
        struct ndm_fmt_req r = {};
        u32 conv = 0;
        EXPECT_EQ(validate_get_dev_format(dev, &r, pass, info, &conv), 0);
        return r;
    }
};

TEST_F(CardRecord, PreparationTakesTheCardsParametersAndGivesEverythingBack)
{
    ASSERT_EQ(plug(), 0);
    mark_resources();
    ASSERT_EQ(ndm_dev_prepare(st, nullptr, &dev), 0);
    stages |= NDM_ST_DEV;
    const struct nemi_nand_params *p = dev->params;
    ASSERT_NE(p, nullptr);

    EXPECT_EQ(dev->port, st);
    EXPECT_EQ(dev->card_no, p->gateway_index);
    EXPECT_EQ(dev->slice_mask, p->working_slice_mask);
    EXPECT_EQ(1u << dev->eb_shift, p->eb_per_subchannel);
    EXPECT_EQ(1u << (dev->schan_shift - dev->eb_shift), p->subchannels_per_channel);
    EXPECT_EQ(dev->ebs_per_slice, p->channels_per_slice * p->subchannels_per_channel * p->eb_per_subchannel);
    EXPECT_EQ(dev->slice_bytes, (u64)dev->ebs_per_slice * p->erase_block_size);
    EXPECT_EQ(dev->dma_rd_mask, p->dma_rd_align - 1);
    EXPECT_EQ(dev->plane_shift, 1u);
    EXPECT_EQ(dev->buf_granule, 1u << dev->buf_granule_shift);
    EXPECT_EQ(dev->buf_granule, 1u);
    EXPECT_EQ((dev->hw_cap_mask & NDM_CAP_SLICEID) != 0, (p->flags & NEMI_FLAG_DIEID) != 0);

    /* The port's image: the configuration starts after its record. */
    EXPECT_EQ(dev->vformat_buf, p->sched_config);
    EXPECT_EQ(dev->vformat_len, p->sched_config_len);
    EXPECT_EQ(dev->vformat_buf, st->vformat_buf + VF_IMAGE_OFF);

    /* The NOR layout code writes through nor_stats: the image area. */
    EXPECT_EQ(dev->nor_stats, dev->nor_stats_buf + 0x30000);
    EXPECT_EQ(dev->diags_stats[1], dev->nor_stats_buf + 0x18000);
    EXPECT_EQ(dev->ncpu_scratch, (u32)num_possible_cpus());

    /* Populated meta slices: both slices present, on their own controller. */
    u64 all = 0;
    for (u32 c = 0; c < p->num_controllers; c++) {
        EXPECT_EQ(dev->free_meta_mask[c] & ~p->controllers[c].abs_meta_mask, 0u);
        for (u32 m = 0; m < 64; m++)
            if (dev->free_meta_mask[c] & (1ull << m)) {
                EXPECT_TRUE(dev->slice_mask & (1ull << p->meta_slices[m].first));
                EXPECT_TRUE(dev->slice_mask & (1ull << p->meta_slices[m].second));
            }
        all |= dev->free_meta_mask[c];
    }
    EXPECT_NE(all, 0u);
    EXPECT_EQ(dev->free_meta_all, all);

    EXPECT_NE(controls().find("ztcscha"), std::string::npos);
    EXPECT_GE(dev->dbuf_idx, 0);

    ndm_dev_unprepare(dev);
    dev = nullptr;
    stages = 0;
    expect_nothing_left();
}

TEST_F(CardRecord, RefusedSlicemapUndoesTheEarlierSteps)
{
    ASSERT_EQ(plug(), 0);
    mark_resources();
    slicemap = 0x10000;
    int rc = ndm_dev_prepare(st, nullptr, &dev);
    slicemap = 0;
    EXPECT_EQ(rc, -EINVAL);
    EXPECT_EQ(dev, nullptr);
    EXPECT_EQ(log_count("Invalid Slicemask 0x10000 specified. The specified slicemask must be a subset of the "
                        "slicemask 0x"),
              1);
    expect_nothing_left();
}

TEST_F(CardRecord, FreshCardIsRebuiltPersistedAndItsSliceIdsStored)
{
    ASSERT_EQ(plug(), 0);
    ASSERT_EQ(prepare(), 0);
    ASSERT_NE(dev->hw_cap_mask & NDM_CAP_SLICEID, 0u) << "the model card reports die ids";
    EXPECT_EQ(log_count("Configuration check failed.  Magic ID mismatch -- expected 1, found 0."), 1);
    EXPECT_EQ(dev->fmt_check_pass, 0u);
    EXPECT_EQ(dev->cfg_valid, 0u);
    EXPECT_EQ(dev->recon_pending_smask, dev->slice_mask);
    EXPECT_EQ(dev->num_zones, 1u);
    EXPECT_EQ(dev->mbi, 4u);

    update_dev_vformat(dev);
    std::vector<u8> nor = read_part7();
    EXPECT_EQ(le(nor, 53, 4), 0x00090001u);     /* 01 00 09 00 */
    EXPECT_EQ(le(nor, 53 + 40, 4), nemi_crc32_le(0, &nor[53], 40));
    EXPECT_EQ(le(nor, 53 + 1685, 4), nemi_crc32_le(0, &nor[53 + 44], 1641));
    EXPECT_EQ(le(nor, 53 + 44, 2), 1u);
    EXPECT_EQ(le(nor, 53 + 46, 2), 8u);
    /* The port's own record went out as it stands in memory. */
    EXPECT_EQ(memcmp(nor.data(), st->vformat_buf, 53), 0);

    u32 pass = 0, info = 0;
    struct ndm_fmt_req r = check(&pass, &info);
    EXPECT_EQ(pass, 1u);
    EXPECT_EQ(info, 1u);
    /* No ids stored yet: every present slice is left over. */
    EXPECT_EQ(r.replaced_smask, dev->slice_mask);

    down(&dev->cfg_area_sem);
    int rc = ndm_vformat_update_sliceids(dev, dev->slice_mask);
    ::up(&dev->cfg_area_sem);
    ASSERT_EQ(rc, 0);
    r = check(&pass, &info);
    EXPECT_EQ(r.replaced_smask, 0u);

    sliceid_change_mask = 0x8;
    r = check(&pass, &info);
    sliceid_change_mask = 0;
    EXPECT_EQ(r.replaced_smask, 0x8u);

    /* What was written is what the next load finds. */
    ASSERT_EQ(reload(), 0);
    ASSERT_EQ(prepare(), 0);
    EXPECT_EQ(dev->fmt_check_pass, 1u);
    EXPECT_EQ(dev->cfg_valid, 1u);
    EXPECT_EQ(dev->recon_pending_smask, 0u);
}

TEST_F(CardRecord, MetaAreaWriteLandsInNor)
{
    ASSERT_EQ(plug(), 0);
    ASSERT_EQ(prepare(), 0);
    update_dev_vformat(dev);
    struct ndm_zone z = {};
    z.dev = dev;
    z.phys_idx = 1;
    u8 buf[28];
    for (u32 i = 0; i < sizeof(buf); i++)
        buf[i] = (u8)(0xC0 + i);
    down(&dev->cfg_area_sem);
    EXPECT_EQ(ndm_vformat_write_meta_area(&z, buf, 100, 29), -EINVAL);
    EXPECT_EQ(ndm_vformat_write_meta_area(&z, buf, 100, 28), 0);
    ::up(&dev->cfg_area_sem);
    EXPECT_EQ(log_count("Write MetaArea failed with invalid parameters.  Offset=100 Length=29 Valid Range(0-128)."),
              1);

    std::vector<u8> nor = read_part7();
    EXPECT_EQ(memcmp(&nor[53 + 661 + 128 * 1 + 100], buf, sizeof(buf)), 0);
    EXPECT_EQ(le(nor, 53 + 1685, 4), nemi_crc32_le(0, &nor[53 + 44], 1641));
    u8 back[28] = {};
    EXPECT_EQ(ndm_vformat_read_meta_area(&z, back, 100, 28), 0);
    EXPECT_EQ(memcmp(back, buf, sizeof(buf)), 0);
}

/* The package mapping and the 0x20 rule on synthetic parameters. */
TEST(PackageMapping, ChoiceFollowsTheCardAndTheRequest)
{
    struct map_case {
        const char *name;
        u64 flags;
        u32 flash_type, chans, zones, mbi;
        bool cap20;
        const char *mapping;        /* null: none */
    };
    const map_case cases[] = {
        {"18pkg double plane", NEMI_FLAG_V2X, 4, 3, 1, 4, true, "18pkg_sl12_bi8"},
        {"18pkg type 5", 0, 5, 3, 1, 4, false, "18pkg_sl12_bi8_2y"},
        {"type 5 one zone keeps 0x20", NEMI_FLAG_V2X, 5, 3, 1, 4, true, nullptr},
        {"type 5 two zones drops 0x20", NEMI_FLAG_V2X, 5, 3, 2, 4, false, nullptr},
        {"type 4 two zones keeps 0x20", NEMI_FLAG_V2X, 4, 4, 2, 4, true, nullptr},
        {"4 channels", NEMI_FLAG_V2X, 4, 4, 1, 4, true, nullptr},
        {"mbi 2", NEMI_FLAG_V2X, 4, 3, 1, 2, true, nullptr},
        {"wow", NEMI_FLAG_V2X, 4, 3, 1, 4, true, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct ndm_dev *dev = ndm_dev_alloc();
        ASSERT_NE(dev, nullptr);
        struct nemi_nand_params p = {};
        p.flags = c.flags;
        p.flash_type = c.flash_type;
        p.channels_per_slice = c.chans;
        dev->params = &p;
        if (!strcmp(c.name, "wow"))
            dev->hw_cap_mask = NDM_CAP_WOW;
        ndm_dev_set_v2x(dev, c.zones);
        EXPECT_EQ((dev->hw_cap_mask & NDM_CAP_V2X) != 0, c.cap20);
        EXPECT_EQ(dev->v2x_flag, c.cap20 ? 1u : 0u);
        const struct dumap_mapping *m = ndm_dev_find_mapping(dev, c.zones, c.mbi);
        EXPECT_EQ(m, dev->mapping);
        if (c.mapping) {
            ASSERT_NE(m, nullptr);
            EXPECT_STREQ(m->name, c.mapping);
        } else {
            EXPECT_EQ(m, nullptr);
        }
        dev->params = nullptr;
        ndm_dev_free(dev);
    }
}

} // namespace

namespace {

class ZoneIdentity : public NdmTest {};

TEST_F(ZoneIdentity, ReplacedDiesFailTheCheckAsTheCardKindSays)
{
    struct id_case {
        const char *name;
        unsigned dies;              /* replaced dies of slice 2, from (0, 0) on */
        bool v2;
        u32 result;
        std::vector<std::string> lines;
    };
    const id_case cases[] = {
        {"v2, one die", 1, true, 1, {}},
        {"v2, every die of the controller's zone slices", 16, true, 0,
         {"Flash ID mismatch for controller number 0.", "Physical configuration check failed on partition a0."}},
        {"v1, one die", 1, false, 0,
         {"Flash ID mismatch for slice: 2 channel: 0 subchannel: 0.",
          "Physical configuration check failed on partition a0."}},
        {"v1, every die of the slice", 16, false, 0,
         {"Flash ID mismatch for slice: 2 channel: 3 subchannel: 3.", "Slice 2 in Flash Module "}},
        {"none replaced", 0, false, 1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ndm_card_opts o;
        for (unsigned d = 0; d < c.dies; d++)
            o.knobs.push_back({"die-replaced", "0", "2", std::to_string(d / 4), std::to_string(d % 4)});
        unplug_card();
        ASSERT_EQ(plug(o), 0);
        ASSERT_EQ(ndm_dev_prepare(st, nullptr, &dev), 0);
        stages |= NDM_ST_DEV;
        ASSERT_NE(dev->hw_cap_mask & NDM_CAP_SLICEID, 0u);
        if (!c.v2)
            dev->params->flash_type = 2;    /* a card without a device monitor */
        struct ndm_zone z = {};
        z.dev = dev;
        snprintf(z.name, sizeof(z.name), "a0");
        z.slice_mask = 0x4;
        u32 result = 9;
        ndm_validate_zone_phys_config(&z, &result);
        EXPECT_EQ(result, c.result);
        for (const auto &l : c.lines)
            EXPECT_EQ(log_count(l), 1) << l;
        if (c.result) {
            EXPECT_EQ(log_count("Physical configuration check failed on partition a0."), 0);
        }
        ndm_dev_unprepare(dev);
        dev = nullptr;
        stages = 0;
        plat_dmesg_clear();
    }
}

} // namespace

namespace {

TEST_F(CardRecord, FailedMetaAreaWriteIsReturnedAndMemoryKeepsTheNewBytes)
{
    ASSERT_EQ(plug(), 0);
    ASSERT_EQ(prepare(), 0);
    update_dev_vformat(dev);
    struct ndm_zone z = {};
    z.dev = dev;
    z.phys_idx = 0;
    const u8 data[4] = {1, 2, 3, 4};
    ASSERT_EQ(knob({"nor-fail", "program", "0", "0x8000000"}), 0);
    down(&dev->cfg_area_sem);
    int rc = ndm_vformat_write_meta_area(&z, data, 0, 4);
    ::up(&dev->cfg_area_sem);
    ASSERT_EQ(knob({"nor-fail", "off"}), 0);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(log_count("Persisting of software configuration failed with error: " + std::to_string(rc) + "."), 1);
    u8 back[4] = {};
    EXPECT_EQ(ndm_vformat_read_meta_area(&z, back, 0, 4), 0);
    EXPECT_EQ(memcmp(back, data, 4), 0);
    EXPECT_NE(memcmp(&read_part7()[53 + 661], data, 4), 0);

    /* The next write takes the kept bytes along. */
    down(&dev->cfg_area_sem);
    EXPECT_EQ(ndm_vformat_write_meta_area(&z, data + 2, 8, 2), 0);
    ::up(&dev->cfg_area_sem);
    std::vector<u8> nor = read_part7();
    EXPECT_EQ(memcmp(&nor[53 + 661], data, 4), 0);
    EXPECT_EQ(le(nor, 53 + 1685, 4), nemi_crc32_le(0, &nor[53 + 44], 1641));
}

} // namespace

namespace {

/* Heap and controls only: the preparation starts no thread. */
TEST_F(CardRecord, AllocationFailuresUndoTheEarlierSteps)
{
    ASSERT_EQ(plug(), 0);
    struct fail_case {
        const char *name;
        plat_fail_site site;
        size_t size;
        unsigned long nth;
        const char *line;
    };
    const fail_case cases[] = {
        {"card record", PLAT_FAIL_KMALLOC, sizeof(struct ndm_dev), 1, "Memory Allocation failure during initialization."},
        {"statistics record", PLAT_FAIL_KMALLOC, sizeof(struct ndm_stats_rec), 1,
         "Memory Allocation failure during initialization."},
        {"NOR statistics buffer", PLAT_FAIL_VMALLOC, 0x642bc, 1, "Memory Allocation failure during initialization."},
        {"second scratch area", PLAT_FAIL_KMALLOC, 144, 2, "Memory Allocation failure during initialization."},
        {"parameters", PLAT_FAIL_KMALLOC, sizeof(struct nemi_nand_params), 1,
         "Memory Allocation failure during initialization."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        size_t heap = plat_heap_in_use(THIS_MODULE->heap);
        std::string ctl = controls();
        plat_dmesg_clear();
        plat_fail_add({c.site, c.nth, c.size, "", 1});
        int rc = ndm_dev_prepare(st, nullptr, &dev);
        plat_fail_clear();
        EXPECT_EQ(rc, -ENOMEM);
        EXPECT_EQ(dev, nullptr);
        EXPECT_EQ(log_count(c.line), 1);
        EXPECT_EQ(plat_heap_in_use(THIS_MODULE->heap), heap);
        EXPECT_EQ(controls(), ctl);
        if (dev) {
            ndm_dev_unprepare(dev);
            dev = nullptr;
        }
    }
}

} // namespace
