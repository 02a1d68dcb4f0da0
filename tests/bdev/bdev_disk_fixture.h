/* A disk of a model card in process: the zone attached by the front end
 * (the scheduler's init callback makes the device), prepared through its
 * management node so that the device is READY, with the scheduler's
 * completions pumped as the block device's own would be.
 *   disk_up(fp)       card, attach, prepare with fp (block 4096, sector 512,
 *                     spare 80 unless fp says otherwise): bd READY
 *   data(), ma_of()   a run of pool memory that bios point into
 *   make_bio(...)     a bio over the run, its end recorded
 *   wait_end(b)       its end, awaited (false after 15 s)
 *   raw_read(off, n)  what flash holds at a zone offset, read by the
 *                     scheduler directly, one read block at a time
 *   lookup(lbn)       the FTL's map: pbn (0 unmapped) and data attribute
 * TearDown detaches everything. */
#pragma once

#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ftl/init_fixture.h"
#include "diagnostic/nemi_malloc.h"
#include "ftl/bdev/blk/bdev_blk.h"
#include "ftl/bdev/core/pxm_bdev.h"
#include "ftl/bdev/ns/qns.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/rl/rate_limit.h"
#include "kplat/vmk.h"

namespace {

#define BDEV_IOC_PREPARE 0x4038A603u

/* A bio's end as its submitter sees it. */
struct disk_bio_end {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    int err = 1;
    u32 bytes = 0;
};

class BdevDisk : public InitTest {
protected:
    static constexpr u32 DATA_PAGES = 64;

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
        if (!nemi_pool_created) {
            ASSERT_EQ(nemi_malloc_setup_vmkp(), 0);
        }
        ASSERT_EQ(vmk_MemPoolAlloc(nemi_pool, DATA_PAGES, &ma), VMK_OK);
        vmk_VA va = 0;
        ASSERT_EQ(vmk_MA2VA(ma, DATA_PAGES * PAGE_SIZE, &va), VMK_OK);
        run = (u8 *)va;
    }
    void TearDown() override
    {
        if (node)
            plat_dev_close(node);
        node = nullptr;
        if (front_up) {
            pump_start();
            remove_all_devices(&ftl_gs);
            pump_stop();
            EXPECT_EQ(bdev_devices_left(), 0u);
            qns_module_exit();
            rate_limit_module_exit();
        }
        if (ma)
            vmk_MemPoolFree(nemi_pool, ma, DATA_PAGES);
        InitTest::TearDown();
    }

    /* The card up, its zone attached and prepared: the device READY. */
    void disk_up(struct qftl_format_param fp = {})
    {
        ASSERT_NO_FATAL_FAILURE(card_up());
        card_id = zp.gateway_id;
        EXPECT_EQ(add_one_device(zn, card_id, 0, &ftl_gs, 1), -EINVAL) << "an unformatted zone stays NOT_READY";
        bd = ftl_gs.devices[bdev_slot(card_id, 0)];
        ASSERT_NE(bd, nullptr);
        ASSERT_EQ(plat_dev_open(std::string("ztc") + bd->params.name, O_RDWR, false, &node), 0);
        if (!fp.gc_spare_pct)
            fp.gc_spare_pct = fixture_spare_pct;
        pump_start();
        ASSERT_EQ(plat_dev_ioctl(node, BDEV_IOC_PREPARE, (unsigned long)(uintptr_t)&fp), 0);
        ASSERT_EQ(bd->state.load(), QFTL_STATE_READY);
    }

    u8 *data() { return run; }
    static constexpr size_t data_bytes() { return (size_t)DATA_PAGES * PAGE_SIZE; }

    /* A bio over the run: elements of the given byte lengths laid end to
     * end from byte offset first of the run. */
    struct bio *make_bio(bool write, u64 sector, const std::vector<u32> &elems, u64 first = 0)
    {
        vecs.emplace_back(elems.size());
        std::vector<struct bio_vec> &v = vecs.back();
        u64 off = first;
        u32 size = 0;
        for (size_t i = 0; i < elems.size(); i++) {
            v[i] = {ma + off, elems[i], 0};
            off += elems[i];
            size += elems[i];
        }
        EXPECT_LE(off, data_bytes());
        bios.emplace_back(new struct bio);
        struct bio *b = bios.back().get();
        bio_init(b);
        ends.emplace_back(new disk_bio_end);
        b->bi_private = ends.back().get();
        b->bi_end_io = record_end;
        b->bi_rw = write ? BIO_RW_WRITE : 0;
        b->bi_sector = sector;
        b->bi_size = size;
        b->bi_vcnt = b->bi_max_vecs = (u16)elems.size();
        b->bi_io_vec = b->bi_cur_vec = v.data();
        return b;
    }
    static disk_bio_end *end_of(struct bio *b) { return (disk_bio_end *)b->bi_private; }
    static int end_calls(struct bio *b)
    {
        std::lock_guard<std::mutex> g(end_of(b)->m);
        return end_of(b)->calls;
    }
    static bool wait_end(struct bio *b)
    {
        disk_bio_end *e = end_of(b);
        std::unique_lock<std::mutex> g(e->m);
        return e->cv.wait_for(g, std::chrono::seconds(15), [e] { return e->calls > 0; });
    }

    /* Bytes of flash at a zone offset, whole read blocks. */
    std::vector<u8> raw_read(u64 off, u32 len)
    {
        const u32 rb = (u32)bd->params.read_block_size;
        std::vector<u8> out((len + rb - 1) / rb * rb);
        for (u32 o = 0; o < len; o += rb) {
            struct early_iorp rp = {};
            rp.op = NIO_OP_READ;
            rp.num_iounits = 1;
            rp.num_bufs = 1;
            struct nio *io = nullptr;
            EXPECT_EQ(ndm_get_early_io(zn, &rp, &io), 0);
            if (!io)
                break;
            io->op = NIO_OP_READ;
            io->cnt = 1;
            io->bytes = rb;
            io->iou[0].offset = off + o;
            io->iou[0].len = (s32)rb;
            io->iodesc[0].addr = (u64)(uintptr_t)(out.data() + o);
            io->iodesc[0].len = (s32)rb;
            io->iou[0].iodesc = &io->iodesc[0];
            EXPECT_EQ(ndm_submit_io(io, 1), 0) << "read at " << off + o;
            ndm_put_early_io(io);
        }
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

private:
    static void record_end(struct bio *bio, u32 done, int err)
    {
        disk_bio_end *e = (disk_bio_end *)bio->bi_private;
        std::lock_guard<std::mutex> g(e->m);
        e->err = err;
        e->bytes = done;
        e->calls++;
        e->cv.notify_all();
    }

    vmk_MA ma = 0;
    u8 *run = nullptr;
    std::vector<std::vector<struct bio_vec>> vecs;
    std::vector<std::unique_ptr<struct bio>> bios;
    std::vector<std::unique_ptr<disk_bio_end>> ends;
};

} // namespace
