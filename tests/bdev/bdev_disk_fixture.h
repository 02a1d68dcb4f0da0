/* A zone of a model card attached by the front end in process and
 * prepared through its management node, as the data-path tests need it:
 *   attach(type5)   the card up (type5: a small one-plane card of flash
 *                   type 5, as mkcard --device 0x43 makes), the device
 *                   NOT_READY, its node open; close_node() closes it
 *   prepare(fp)     a format and start-up through the node: 0 or its error
 *   ioctl(cmd, arg) on the node
 *   dev_ring_count  lines of the device's "dbuf" ring holding a text
 *   raw_read        a write block read back from flash (raw op 0x01) */
#pragma once

#include <fcntl.h>
#include <string>
#include <vector>

#include "ftl/init_fixture.h"
#include "ftl/bdev/blk/bdev_blk.h"
#include "ftl/bdev/ns/qns.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/rl/rate_limit.h"

namespace {

#define BDISK_IOC_PREPARE 0x4038A603u
#define BDISK_IOC_RAWOP 0xC038A606u

struct bdisk_raw_op {
    u32 op, plane_mask;
    u64 offset, buf;
    u32 length, nio_flags, iou_flags, reserved;
    u32 out[4];
};
static_assert(sizeof(bdisk_raw_op) == 56);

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
        close_node();
        if (front_up) {
            pump_start();
            remove_all_devices(&ftl_gs);
            pump_stop();
            EXPECT_EQ(bdev_devices_left(), 0u);
            qns_module_exit();
            rate_limit_module_exit();
        }
        InitTest::TearDown();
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
            ASSERT_NO_FATAL_FAILURE(card_up());
        }
        card = zp.gateway_id;
        EXPECT_EQ(add_one_device(zn, card, 0, &ftl_gs, 1), -EINVAL);
        bd = ftl_gs.devices[bdev_slot(card, 0)];
        ASSERT_NE(bd, nullptr);
        ASSERT_EQ(bd->state.load(), QFTL_STATE_NOT_READY);
        ASSERT_EQ(plat_dev_open(std::string("ztc") + bd->params.name, O_RDWR, false, &node), 0);
    }
    void close_node()
    {
        if (node)
            plat_dev_close(node);
        node = nullptr;
    }
    long ioctl(unsigned cmd, void *arg) { return plat_dev_ioctl(node, cmd, (unsigned long)(uintptr_t)arg); }
    long prepare(struct qftl_format_param fp)
    {
        pump_start();
        return ioctl(BDISK_IOC_PREPARE, &fp);
    }
    int dev_ring_count(const std::string &text)
    {
        const struct pxmdebug_dbuf *d = bd->dbuf >= 0 ? bd->dbg->dbufs[bd->dbuf] : nullptr;
        int n = 0;
        for (s32 p = 0; d && p < d->npages; p++)
            for (s32 o = 0; o + d->line_size <= PXMDEBUG_DBUF_PAGE_SIZE; o += d->line_size) {
                const char *l = d->pages[p].page + o;
                n += std::string(l, strnlen(l, (size_t)d->line_size)).find(text) != std::string::npos;
            }
        return n;
    }
    long raw_read(u64 offset, std::vector<u8> &out)
    {
        out.assign(bd->params.write_block_size, 0);
        bdisk_raw_op r = {};
        r.op = 0x01;
        r.offset = offset;
        r.buf = (u64)(uintptr_t)out.data();
        r.length = (u32)out.size();
        return ioctl(BDISK_IOC_RAWOP, &r);
    }

    bool front_up = false;
    u32 card = 0;
    struct pxm_bdev *bd = nullptr;
    struct plat_dev_file *node = nullptr;
};

} // namespace
