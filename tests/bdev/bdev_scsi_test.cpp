/* The emulated adapter in process: card identifiers from serials, a claim
 * that stays busy, and READ/WRITE whose data is shorter than the CDB asks. */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "diagnostic/nemi_malloc.h"
#include "ftl/bdev/scsi/bdev_scsi.h"
#include "kplat/host.h"
#include "kplat/mem.h"
#include "port/src/card_ident.h"
#include "port/src/nemi_util.h"

namespace {

u32 crc_form(const char *serial)
{
    char b[16] = {};
    memcpy(b, serial, strnlen(serial, 16));
    return nemi_crc32_le(0x13F2FDE0u, b, 16) & 0x7FFFFFFFu;
}

TEST(AdapterAddresses, SerialsNumberOrHashTheCard)
{
    struct idcase {
        const char *serial;
        u32 id;
    } const cases[] = {
        {"SJT1234", 1234u << 7},
        {"SMT0042", 42u << 7},
        {"SJT1234   ", 1234u << 7},
        {"SJT99999999", (99999999u & 0xFFFFFFu) << 7},
        {"SJT12A4", crc_form("SJT12A4")},
        {"SJX1234", crc_form("SJX1234")},
        {"ZZB0001", crc_form("ZZB0001")},
        {"SJT0123456789ABCDEF", crc_form("SJT0123456789ABC")},
    };
    for (const idcase &c : cases) {
        SCOPED_TRACE(c.serial);
        EXPECT_EQ(bdev_sas_card_id(c.serial), c.id);
    }
    EXPECT_NE(bdev_sas_card_id("SJT12A4"), bdev_sas_card_id("SJT12A5"));
    const u64 a = bdev_sas_adapter_address(1234u << 7);
    EXPECT_EQ(a >> 60, 5u);
    EXPECT_EQ(a & ((1ull << 36) - 1), (u64)(1234u << 7) << 5 | 1);
    EXPECT_EQ(a & ~((1ull << 36) - 1), BDEV_SAS_ADDRESS_BASE);
    const u64 low[] = {1u << 2, 2u << 2, 3u << 2, 0};
    for (u32 i = 0; i < 4; i++)
        EXPECT_EQ(bdev_sas_target_address(a, i), (a & ~0x1Full) | low[i]) << i;
}

class AdapterPaths : public ::testing::Test {
protected:
    void SetUp() override
    {
        init_bd();
        bdev_blk_init();
        if (!nemi_pool_created) {
            ASSERT_EQ(nemi_malloc_setup_vmkp(), 0);
        }
        plat_clock_set_speed(100);
        cpus_ = num_online_cpus();
        plat_set_cpu_count(12);
        snprintf(ident_.serial, sizeof(ident_.serial), "SJT1234");
        bd_ = (struct pxm_bdev *)vzalloc(sizeof(*bd_));
        nemi_ref_lock_init(bd_);
        snprintf(bd_->params.name, sizeof(bd_->params.name), "a0");
        bd_->params.serial_number = ident_.serial;
        bd_->max_io_bytes = 128 * 1024;
        bd_->ftl_sector = 512;
        bd_->state.store(QFTL_STATE_READY);
        major_ = ztclnx_register_blkdev(0, "ztca", bd_);
        ASSERT_EQ(major_, 254);
        disk_ = alloc_disk(256);
        bd_->disk = disk_;
        bd_->queue = disk_->queue = blk_alloc_queue(GFP_KERNEL);
        disk_->queue->queuedata = bd_;
        disk_->queue->make_request = pxm_bdev_make_request_wrapper;
        bd_->make_request_no_inc = pxm_bdev_make_request_no_inc;
        os_queue_ops(bd_);
        disk_->major = (u32)major_;
        disk_->fops = &pxm_bdev_ops;
        disk_->private_data = bd_;
        set_capacity(disk_, 2048);
        bd_->bdev_handle = bdget((dev_t)major_ << 20);
        bd_->bdev_handle->bd_disk = disk_;
        ASSERT_EQ(add_disk(disk_), 0);
    }
    void TearDown() override
    {
        plat_scsi_set_claim_busy(0);
        if (disk_)
            esx_del_gendisk(disk_);
        if (major_ > 0)
            unregister_blkdev(major_, "ztca");
        EXPECT_TRUE(plat_scsi_paths().empty());
        if (bd_ && bd_->bdev_handle)
            bdput(bd_->bdev_handle);
        if (disk_) {
            blk_cleanup_queue(disk_->queue);
            put_disk(disk_);
        }
        vfree(bd_);
        plat_clock_set_speed(1);
        plat_set_cpu_count(cpus_);
    }
    struct bdev_major_rec *rec() { return blockDevices[major_]; }

    struct card_ident ident_ = {};
    struct pxm_bdev *bd_ = nullptr;
    struct gendisk *disk_ = nullptr;
    int major_ = 0;
    int cpus_ = 1;
};

TEST_F(AdapterPaths, BusyClaimsAreRetriedEachSecondThenTheTargetIsFreed)
{
    struct ccase {
        unsigned busy;
        bool claimed;
        u64 min_ms;     /* the retries' sleeps on the kernel clock */
    } const cases[] = {{0, true, 0}, {59, true, 59000}, {60, false, 59000}};
    for (const ccase &c : cases) {
        SCOPED_TRACE(c.busy);
        TearDown();
        SetUp();
        plat_scsi_set_claim_busy(c.busy);
        const u64 t0 = plat_clock_now_ns();
        vmklnx_block_init_done(major_);
        const u64 ms = (plat_clock_now_ns() - t0) / 1000000;
        EXPECT_GE(ms, c.min_ms);
        EXPECT_LT(ms, c.min_ms + 5000);
        EXPECT_EQ(rec()->reg_state.load(), 2u);
        EXPECT_EQ(rec()->targets[0].in_use, c.claimed ? 1 : 0);
        EXPECT_EQ(plat_scsi_paths(), c.claimed ? std::vector<std::string>{"ztca:C0:T0:L0"} : std::vector<std::string>{});
        /* 8 workers (12 clamped), two queues of 128, 12 completion objects. */
        EXPECT_EQ(rec()->targets[0].qdepth, c.claimed ? 8u + 254u + 12u : 0u);
        EXPECT_EQ(rec()->qdepth_sum, rec()->targets[0].qdepth);
        EXPECT_EQ(bd_->handoff.up, c.claimed ? 1u : 0u);
    }
}

TEST_F(AdapterPaths, DataShorterThanTheCdbIsAnError)
{
    vmklnx_block_init_done(major_);
    ASSERT_EQ(plat_scsi_paths().size(), 1u);
    struct dcase {
        const char *what;
        u8 count;
        size_t bytes;
        u32 host;
        unsigned tries;
    } const cases[] = {
        {"a block short", 2, 512, VMK_SCSI_HOST_ERROR, 1},
        {"as asked reaches the entry, which ends it", 1, 512, VMK_SCSI_HOST_TIMEOUT, 5},
    };
    for (const dcase &c : cases) {
        SCOPED_TRACE(c.what);
        plat_scsi_request rq;
        rq.cdb = {0x2A, 0, 0, 0, 0, 0, 0, 0, c.count, 0};
        rq.out.assign(c.bytes, 0x5A);
        plat_scsi_result res;
        ASSERT_EQ(plat_scsi_command("ztca:C0:T0:L0", rq, &res), 0);
        EXPECT_EQ(res.host_status, c.host);
        EXPECT_EQ(res.device_status, VMK_SCSI_DEVICE_GOOD);
        EXPECT_EQ(res.xfer, 0u);
        EXPECT_EQ(res.tries, c.tries);
    }
}

} // namespace
