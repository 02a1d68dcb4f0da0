/* A zone of a model card attached by the block front end in process, as
 * the scheduler's init callback makes the device (NOT_READY, its
 * management node open), brought up by prepare through that node with the
 * scheduler's completions pumped as the block device's own would be; and
 * bios over the module's page pool that go through the request entry.
 *   attach(type5)    the card up and the device made
 *   prepare(fp)      the format and start-up through the node: 0 or errno
 *   write_bio(...)   a write through pxm_bdev_make_request, waited for
 * TearDown detaches every device and gives the front end's modules back. */
#pragma once

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "diagnostic/nemi_malloc.h"
#include "ftl/init_fixture.h"
#include "ftl/bdev/blk/bdev_blk.h"
#include "ftl/bdev/io/bd_nio.h"
#include "ftl/bdev/ns/qns.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/rl/rate_limit.h"
#include "kplat/vmk.h"

namespace {

#define IOC_PREPARE 0x4038A603u
#define IOC_RAWOP 0xC038A606u

/* The raw-operation record of the management node. */
struct raw_op {
    u32 op, plane_mask;
    u64 offset, buf;
    u32 length, nio_flags, iou_flags, reserved;
    u32 out[4];
};
static_assert(sizeof(raw_op) == 56);

/* A bio's end as its submitter sees it. */
struct disk_bio_end {
    std::atomic<int> calls{0};
    std::atomic<int> err{1};
};

class BdevDisk : public InitTest {
protected:
    void SetUp() override
    {
        InitTest::SetUp();
        if (!nemi_pool_created) {
            ASSERT_EQ(nemi_malloc_setup_vmkp(), 0);
        }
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
        if (data_ma)
            vmk_MemPoolFree(nemi_pool, data_ma, data_pages);
        InitTest::TearDown();
    }
    /* The card up and its zone announced as a format leaves it. */
    void attach(bool type5 = false)
    {
        if (type5) {
            /* A small one-plane card of flash type 5, as mkcard --device 0x43 makes. */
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
    long ioctl(unsigned cmd, void *arg) { return plat_dev_ioctl(node, cmd, (unsigned long)(uintptr_t)arg); }
    long prepare(struct qftl_format_param fp)
    {
        pump_start();
        return ioctl(IOC_PREPARE, &fp);
    }
    long prepare(u32 spare = 0)
    {
        struct qftl_format_param fp = {};
        fp.gc_spare_pct = spare;
        return prepare(fp);
    }
    void close_node()
    {
        if (node)
            plat_dev_close(node);
        node = nullptr;
    }
    /* Bytes of the page pool that bios carry, by machine address. */
    u8 *data_buf(u32 pages)
    {
        if (!data_ma) {
            data_pages = pages;
            EXPECT_EQ(vmk_MemPoolAlloc(nemi_pool, pages, &data_ma), VMK_OK);
            vmk_VA va = 0;
            EXPECT_EQ(vmk_MA2VA(data_ma, (u64)pages * PAGE_SIZE, &va), VMK_OK);
            data_va = (u8 *)va;
        }
        return data_va;
    }
    static void bio_ended(struct bio *bio, u32, int err)
    {
        struct disk_bio_end *e = (struct disk_bio_end *)bio->bi_private;
        e->err.store(err);
        e->calls.fetch_add(1);
    }
    /* count 512-byte sectors at sector from byte off of the data buffer,
     * one element; the request's error once it ended (1: it did not). */
    int write_bio(u64 sector, u32 count, u64 off = 0)
    {
        struct bio_vec v = {data_ma + off, count * 512u, 0};
        struct bio b;
        bio_init(&b);
        disk_bio_end e;
        b.bi_private = &e;
        b.bi_end_io = bio_ended;
        b.bi_rw = BIO_RW_WRITE;
        b.bi_sector = sector;
        b.bi_size = count * 512u;
        b.bi_vcnt = b.bi_max_vecs = 1;
        b.bi_io_vec = b.bi_cur_vec = &v;
        pxm_bdev_make_request(bd, &b);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!e.calls.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        EXPECT_EQ(e.calls.load(), 1) << "a request ends exactly once";
        return e.calls.load() ? e.err.load() : 1;
    }

    bool front_up = false;
    u32 card = 0;
    struct pxm_bdev *bd = nullptr;
    struct plat_dev_file *node = nullptr;
    vmk_MA data_ma = 0;
    u8 *data_va = nullptr;
    u32 data_pages = 0;
};

}  // namespace
