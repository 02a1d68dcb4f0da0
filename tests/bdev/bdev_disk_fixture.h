/* A zone of a model card attached by the block front end in process, as
 * the driver attaches it: the front end's modules up, the zone announced
 * to add_one_device as a format leaves it (the device NOT_READY, its
 * management node open), prepare through that node with the completions
 * pumped as the block device's own would be, and the disk's path claimed
 * in the host's midlayer. Teardown detaches every device.
 *   attach(type5)   the card up and the device made: a default card of
 *                   disk_ebs erase blocks per subchannel, or (type5) a
 *                   small one-plane card of flash type 5, as mkcard
 *                   --device 0x43 makes
 *   prepare(fp)     the prepare ioctl with fp (or a zeroed record with a
 *                   spare percentage): 0 or its error
 *   init_done()     the init-done ioctl: the disk's path "ztca:C0:T0:L0"
 *                   in the midlayer
 *   detach_all()    every device detached, the card left up
 * Driven by the tests and, without a test runner, by bench/disk_io. */
#pragma once

#include <fcntl.h>
#include <string>

#include "ftl/init_fixture.h"
#include "ftl/bdev/blk/bdev_blk.h"
#include "ftl/bdev/ns/qns.h"
#include "ftl/src/rl/rate_limit.h"

namespace {

#define IOC_PREPARE 0x4038A603u
#define IOC_INIT_DONE 0x0000A60Eu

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
    }
    void TearDown() override
    {
        detach_all();
        InitTest::TearDown();
    }
    /* Every device detached and the front end's modules down; the card and
     * its scheduler stay. */
    void detach_all()
    {
        close_node();
        if (front_up) {
            pump_start();
            remove_all_devices(&ftl_gs);
            pump_stop();
            EXPECT_EQ(bdev_devices_left(), 0u);
            qns_module_exit();
            rate_limit_module_exit();
            front_up = false;
        }
        bd = nullptr;
    }
    void attach(bool type5 = false)
    {
        if (type5) {
            card_opts = small_card();
            card_opts.eb_per_schan = 256;
            card_opts.device = 0x43;
            eb_per_schan = 256;
            ASSERT_NO_FATAL_FAILURE(start(true, card_opts));
            ASSERT_EQ(ndm_get_zone_params(zn, &zp), 0);
        } else {
            ASSERT_NO_FATAL_FAILURE(card_up(false, disk_ebs, disk_ebs));
        }
        card = zp.gateway_id;
        EXPECT_EQ(add_one_device(zn, card, 0, &ftl_gs, 1), -EINVAL);
        bd = ftl_gs.devices[bdev_slot(card, 0)];
        ASSERT_NE(bd, nullptr);
        ASSERT_EQ(bd->state.load(), QFTL_STATE_NOT_READY);
        ASSERT_EQ(plat_dev_open(std::string("ztc") + bd->params.name, O_RDWR, false, &node), 0);
    }
    long ioctl(unsigned cmd, void *arg) { return plat_dev_ioctl(node, cmd, (unsigned long)(uintptr_t)arg); }
    long prepare(struct qftl_format_param *fp)
    {
        pump_start();
        return ioctl(IOC_PREPARE, fp);
    }
    long prepare(u32 spare = 0)
    {
        struct qftl_format_param fp = {};
        fp.gc_spare_pct = spare;
        return prepare(&fp);
    }
    long init_done() { return ioctl(IOC_INIT_DONE, nullptr); }
    void close_node()
    {
        if (node)
            plat_dev_close(node);
        node = nullptr;
    }

    bool front_up = false;
    u32 disk_ebs = 1024;        /* erase blocks per subchannel of the default card and its zone */
    u32 card = 0;
    struct pxm_bdev *bd = nullptr;
    struct plat_dev_file *node = nullptr;
};

} // namespace
