/* A formatted and mounted zone with its pools, the headers written by the
 * real writer, and the maps of the basic start-up up to the reverse map:
 * what the map-segment layer writes goes to the card model. */
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "ftl_fseg_fixture.h"
#include "ftl/src/core/btu_ns.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "port/src/module/nemi_util.h"

namespace {

class MsegTest : public FsegTest {
protected:
    void TearDown() override
    {
        if (dev)
            maps_down();
        dflags = 0;
        FsegTest::TearDown();
    }
    /* Format, mount, pools and the erase thread, then the maps. */
    void rmap_up(u32 card_ebs = 1024, u32 zone_ebs = 1024)
    {
        real_writer();
        mounted(card_ebs, zone_ebs);
        if (HasFatalFailure())
            return;
        full();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(ftl_steps_write_side(dev), 0) << "the erase thread, for segments to write into";
        maps_up();
    }
    /* dense_cap 0: the zone's own size. */
    void maps_up(u64 dense_cap = 0)
    {
        dev->dense_cap = dense_cap ? dense_cap : dev->lsize;
        dev->raw_cap = dev->zone_size;
        ASSERT_EQ(btu_ns_early_init(dev), 0);
        ASSERT_EQ(btu_trans_init(dev), 0);
        dev->rmap_ioctx = 65;
        ASSERT_EQ(btu_rmap_init(dev), 0);
        m = dev->mseg;
    }
    void maps_down()
    {
        if (!dev->mseg)
            return;
        btu_rmap_deinit(dev);
        btu_trans_deinit(dev);
        btu_ns_deinit(dev);
        m = nullptr;
    }
    /* The maps down, the pools and the headers down and up again over what
     * flash kept, then the maps. */
    void remount_maps()
    {
        maps_down();
        remount();
        if (HasFatalFailure())
            return;
        full();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(ftl_steps_write_side(dev), 0);
        maps_up();
    }
    u32 seed() const { return dev->gen_num; }
    u32 node_crc(const std::vector<u8> &n) const { return nemi_crc32_le(seed(), n.data(), m->node_size); }
    /* A node image of distinct values from v0 on (narrow entries). */
    std::vector<u8> node_image(u32 v0) const
    {
        std::vector<u8> b(m->l1rec_size);
        for (u32 i = 0; i < m->node_size / 4; i++) {
            const u32 v = v0 + i;
            memcpy(&b[i * 4], &v, 4);
        }
        return b;
    }

    struct btu_mseg_ctx *m = nullptr;
};

} // namespace
