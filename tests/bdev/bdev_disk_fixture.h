/* A disk of a model card in process: the zone attached by the front end
 * (the scheduler's init callback makes the device), prepared through its
 * management node so that the device is READY, with the scheduler's
 * completions pumped as the block device's own would be.
 *   attach()          the zone of a card already up attached: bd
 *                     NOT_READY, its node open
 *   prepare(fp)       prepare through the node; its result
 *   disk_up(fp, one)  the default card (or a one-plane card of flash type 5)
 *                     up, attached and prepared (spare 80 unless fp says
 *                     otherwise): READY
 *   bios              bios over pool memory (bdev_bios.h)
 *   raw_read(off, n)  what flash holds at a zone offset, read by the
 *                     scheduler directly, one read block at a time
 *   lookup(lbn)       the FTL's map: pbn (0 unmapped) and data attribute
 * TearDown detaches everything. */
#pragma once

#include <fcntl.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bdev_bios.h"
#include "ftl/init_fixture.h"
#include "ftl/bdev/core/pxm_bdev.h"
#include "ftl/bdev/ns/qns.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/rl/rate_limit.h"

namespace {

#define BDEV_IOC_PREPARE 0x4038A603u

class BdevDisk : public InitTest {
protected:
    void SetUp() override
    {
        InitTest::SetUp();
        for (auto &d : ftl_gs.devices)
            d = nullptr;
        spin_lock_init(&ftl_gs.lock);
        init_bd();
        bdev_blk_init();
        ASSERT_EQ(rate_limit_module_init(), 0);
        ASSERT_EQ(qns_module_init(), 0);
        front_up = true;
        ASSERT_EQ(bios.setup(), 0);
    }
    void TearDown() override
    {
        close_node();
        if (front_up) {
            pump_start();
            remove_all_devices(&ftl_gs);
            pump_stop();
            EXPECT_EQ(bdev_devices_left(), 0u);
            qns_module_exit();
            rate_limit_module_exit();
        }
        bios.teardown();
        InitTest::TearDown();
    }

    /* The zone of the card that is up attached as a format leaves it. */
    void attach()
    {
        card_id = zp.gateway_id;
        EXPECT_EQ(add_one_device(zn, card_id, 0, &ftl_gs, 1), -EINVAL) << "an unformatted zone stays NOT_READY";
        bd = ftl_gs.devices[bdev_slot(card_id, 0)];
        ASSERT_NE(bd, nullptr);
        ASSERT_EQ(bd->state.load(), QFTL_STATE_NOT_READY);
        ASSERT_EQ(plat_dev_open(std::string("ztc") + bd->params.name, O_RDWR, false, &node), 0);
    }
    long ioctl(unsigned cmd, void *arg) { return plat_dev_ioctl(node, cmd, (unsigned long)(uintptr_t)arg); }
    /* Prepare through the node, with the completions pumped as the block
     * device's own would be. */
    long prepare(struct qftl_format_param fp = {})
    {
        pump_start();
        return ioctl(BDEV_IOC_PREPARE, &fp);
    }
    /* A small card of one-plane zones of flash type 5, as mkcard --device
     * 0x43 makes. */
    void one_plane_card_up()
    {
        card_opts = small_card();
        card_opts.eb_per_schan = 256;
        card_opts.device = 0x43;
        eb_per_schan = 256;
        ASSERT_NO_FATAL_FAILURE(start(true, card_opts));
        ASSERT_EQ(ndm_get_zone_params(zn, &zp), 0);
    }
    void disk_up(struct qftl_format_param fp = {}, bool one_plane = false)
    {
        if (one_plane) {
            ASSERT_NO_FATAL_FAILURE(one_plane_card_up());
        } else {
            ASSERT_NO_FATAL_FAILURE(card_up());
        }
        ASSERT_NO_FATAL_FAILURE(attach());
        if (!fp.gc_spare_pct)
            fp.gc_spare_pct = fixture_spare_pct;
        ASSERT_EQ(prepare(fp), 0);
        ASSERT_EQ(bd->state.load(), QFTL_STATE_READY);
    }
    void close_node()
    {
        if (node)
            plat_dev_close(node);
        node = nullptr;
    }

    /* Bytes of flash at a zone offset, whole read blocks. */
    std::vector<u8> raw_read(u64 off, u32 len)
    {
        const u32 rb = (u32)bd->params.read_block_size;
        std::vector<u8> out((len + rb - 1) / rb * rb);
        for (u32 o = 0; o < len; o += rb)
            EXPECT_EQ(raw_io(NIO_OP_READ, off + o, out.data() + o, rb), 0) << "read at " << off + o;
        out.resize(len);
        return out;
    }

    /* The map's pbn of lbn (0 when unmapped) and its data attribute. */
    u32 lookup(u64 lbn, u32 *attr = nullptr, u32 ns = 0)
    {
        u32 pbn = 0, a = 0;
        qftl_lock_lbn(bd->ftl, ns, lbn, nullptr);
        qftl_btu_read_map_pbn(bd->ftl, ns, lbn, &pbn, &a);
        qftl_unlock_lbn(bd->ftl, ns, lbn, nullptr);
        if (attr)
            *attr = a;
        return pbn;
    }

    bool front_up = false;
    u32 card_id = 0;
    struct pxm_bdev *bd = nullptr;
    struct plat_dev_file *node = nullptr;
    test_bios bios;
};

} // namespace
