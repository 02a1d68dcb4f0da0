/* The emulated adapter in process: card identifiers from serials, a claim
 * that stays busy, and READ/WRITE whose data is shorter than the CDB asks. */
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "diagnostic/nemi_malloc.h"
#include "ftl/bdev/scsi/bdev_scsi.h"
#include "kplat/host.h"
#include "kplat/mem.h"
#include "port/src/card/card_ident.h"
#include "port/src/module/nemi_util.h"

namespace {

// The tests build a block device over a fake card, register it as a SCSI adapter, and check what
// the host side would see. The fixture makes a READY device with its disk and major.
// vmklnx_block_init_done then turns the major's disks into paths, and the tests read the outcome
// from plat_scsi_paths and from the major's record in blockDevices. Timing runs on the platform's
// clock, which some tests stop and move by hand while a second thread registers. The clock, the
// busy-claim count and the processor count are shared by the process, so TearDown resets them.
u32 crc_form(const char *serial)
{
    // The hash covers a fixed 16 bytes: a shorter serial is padded with zeros, and a longer one is
    // cut, with no terminator kept. That is why "SJT0123456789ABCDEF" is expected to hash as its
    // first 16 characters, "SJT0123456789ABC".
    char b[16] = {};
    memcpy(b, serial, strnlen(serial, 16));
    return nemi_crc32_le(0x13F2FDE0u, b, 16) & 0x7FFFFFFFu;
}

TEST(AdapterAddresses, SerialsNumberOrHashTheCard)
{
    // An SJT or SMT serial followed by digits gives its number shifted left by 7, with trailing
    // spaces ignored; the other forms here are hashed. The number is kept to 24 bits, so 99999999
    // becomes 16113919 before the shift and the identifier stays within 31 bits, as a hashed one
    // does.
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
    // The low 36 bits hold the 31-bit identifier above five low bits, so it cannot spill into the
    // base. For 1234 the identifier is 157952, and 157952 * 32 + 1 gives 5054465.
    EXPECT_EQ(a & ((1ull << 36) - 1), (u64)(1234u << 7) << 5 | 1);
    EXPECT_EQ(a & ~((1ull << 36) - 1), BDEV_SAS_ADDRESS_BASE);
    // A target's address differs from its adapter's in the low five bits alone: 4, 8 and 12 for
    // targets 0 to 2, and 0 for target 3. None of them equals the adapter's 1.
    const u64 low[] = {1u << 2, 2u << 2, 3u << 2, 0};
    for (u32 i = 0; i < 4; i++)
        EXPECT_EQ(bdev_sas_target_address(a, i), (a & ~0x1Full) | low[i]) << i;
}

class AdapterPaths : public ::testing::Test {
protected:
    // The major is registered before the disk is made, because make_disk puts major_ into the disk
    // and its device number. The disk is added but no path exists yet; each test starts the
    // registration itself.
    void SetUp() override
    {
        init_bd();
        bdev_blk_init();
        // The pool outlives a single test, while SetUp runs once per test and again inside the
        // busy-claim test, so it is created the first time only.
        if (!nemi_pool_created) {
            ASSERT_EQ(nemi_malloc_setup_vmkp(), 0);
        }
        plat_clock_set_speed(100);
        // The real count is saved first for TearDown. The 12 set next is what the expected queue
        // depth is worked out from.
        cpus_ = num_online_cpus();
        plat_set_cpu_count(12);
        snprintf(ident_.serial, sizeof(ident_.serial), "SJT1234");
        bd_ = make_dev("a0");
        major_ = ztclnx_register_blkdev(0, "ztca", bd_);
        ASSERT_EQ(major_, 254);
        disk_ = make_disk(bd_, 0);
        ASSERT_EQ(add_disk(disk_), 0);
    }
    /* A READY device of the card and its disk at target first_minor / 256. */
    struct pxm_bdev *make_dev(const char *name)
    {
        struct pxm_bdev *bd = (struct pxm_bdev *)vzalloc(sizeof(*bd));
        nemi_ref_lock_init(bd);
        snprintf(bd->params.name, sizeof(bd->params.name), "%s", name);
        // The device points into the fixture's ident_ and holds no copy here, so ident_ has to
        // outlive it.
        bd->params.serial_number = ident_.serial;
        bd->max_io_bytes = 128 * 1024;
        bd->ftl_sector = 512;
        bd->state.store(QFTL_STATE_READY);
        return bd;
    }
    struct gendisk *make_disk(struct pxm_bdev *bd, u32 first_minor)
    {
        struct gendisk *d = alloc_disk(256);
        d->first_minor = first_minor;
        bd->disk = d;
        // Device and gendisk share one queue, and queuedata leads from the queue back to the
        // device. It is therefore cleaned up once, through the disk.
        bd->queue = d->queue = blk_alloc_queue(GFP_KERNEL);
        d->queue->queuedata = bd;
        d->queue->make_request = pxm_bdev_make_request_wrapper;
        bd->make_request_no_inc = pxm_bdev_make_request_no_inc;
        os_queue_ops(bd);
        d->major = (u32)major_;
        d->fops = &pxm_bdev_ops;
        d->private_data = bd;
        set_capacity(d, 2048);
        // The device number has the minor in its low 20 bits: major 254 with first minor 256 gives
        // 0xFE00100. The reference taken here is returned by bdput in drop_disk or TearDown.
        bd->bdev_handle = bdget((dev_t)major_ << 20 | first_minor);
        bd->bdev_handle->bd_disk = d;
        return d;
    }
    // Frees what make_dev and make_disk built, for a disk the fixture does not hold. The disk must
    // already be deleted with esx_del_gendisk, and the device goes last because the other steps
    // reach their objects through it.
    static void drop_disk(struct pxm_bdev *bd)
    {
        bdput(bd->bdev_handle);
        blk_cleanup_queue(bd->disk->queue);
        put_disk(bd->disk);
        vfree(bd);
    }
    // Copes with a SetUp that stopped early by testing what was made. The disk is deleted and the
    // major given back before the path check, and memory is freed after it.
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
    // Looked up at each call, since the busy-claim test registers the major anew for every case.
    struct bdev_major_rec *rec() { return blockDevices[major_]; }

    struct card_ident ident_ = {};
    struct pxm_bdev *bd_ = nullptr;
    struct gendisk *disk_ = nullptr;
    int major_ = 0;
    int cpus_ = 1;
};

TEST_F(AdapterPaths, BusyClaimsAreRetriedEachSecondThenTheTargetIsFreed)
{
    // The claim is tried 60 times with a one-second sleep between tries. With 59 busy answers the
    // 60th try succeeds after 59 sleeps; with 60 the last try fails too, and no sleep follows it,
    // so the time is again 59000 ms.
    struct ccase {
        unsigned busy;
        bool claimed;
        u64 ms;         /* the retries' sleeps on the kernel clock */
    } const cases[] = {{0, true, 0}, {59, true, 59000}, {60, false, 59000}};
    for (const ccase &c : cases) {
        SCOPED_TRACE(c.busy);
        // The framework has already run SetUp once, so each case takes that state down and builds
        // a fresh one. The last one is left for the framework's own TearDown.
        TearDown();
        SetUp();
        plat_scsi_set_claim_busy(c.busy);
        /* A manual clock moved a second at a time, only while the claim
         * sleeps: the time taken is the sum of its sleeps, however long a
         * loaded machine keeps either thread from running. */
        plat_clock_set_manual();
        // Timed waiters that exist before the thread starts are the baseline; a count above it
        // means the claim is asleep.
        const int others = plat_clock_timed_waiters();
        const u64 t0 = plat_clock_now_ns();
        std::atomic<bool> done{false};
        std::thread init([&] {
            vmklnx_block_init_done(major_);
            done = true;
        });
        u64 steps = 0;
        while (!done) {
            if (plat_clock_timed_waiters() > others) {
                plat_clock_advance_ms(1000);
                steps++;
            } else {
                // This nap is in real time, because the kernel clock stands still until the loop
                // moves it.
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        init.join();
        EXPECT_EQ((plat_clock_now_ns() - t0) / 1000000, c.ms);
        EXPECT_EQ(steps, c.ms / 1000) << "one sleep of one second per busy answer";
        // The registration reaches its end state 2 even when the claim was given up; the failure
        // shows in the target, which stays unused with no path.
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
    // The CDB's block count is set against the bytes supplied. Two blocks ask for 1024 bytes, so
    // 512 are refused at the first try with a host error. One block matches its 512 bytes and
    // reaches the entry, whose failure is tried 5 times and ends as a timeout. Device status is
    // GOOD in both, so the host status carries the error.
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
        // WRITE(10) at block 0; the block count is big-endian in bytes 7 and 8, so a small count
        // sits in byte 8.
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

/* Prepare's disk arrives while its card's adapter is registering and the
 * registration has already passed its target: the disk waits for the
 * registration to end and then gets its path. */
TEST_F(AdapterPaths, ADiskAddedWhileTheAdapterRegistersGetsItsPath)
{
    // First minor 256 makes this disk target 1. TearDown knows nothing of it, so the test removes
    // it itself at the end.
    struct pxm_bdev *bd2 = make_dev("a1");
    struct gendisk *d2 = make_disk(bd2, 256);
    ASSERT_EQ(add_disk(d2), 0);

    /* Zone 0 is not ready yet: the registration passes it by and then
     * sleeps on zone 1's busy claim. */
    bd_->state.store(QFTL_STATE_NOT_READY);
    plat_clock_set_manual();
    const int base = plat_clock_timed_waiters();
    plat_scsi_set_claim_busy(1);
    std::thread reg([&] { vmklnx_block_init_done(major_); });
    // Waits up to about 20 seconds of real time until n timed waiters exist while reg_state is 1,
    // registration under way. The state check keeps unrelated sleepers from passing for the
    // registration after it has ended.
    const auto asleep = [&](int n) {
        const auto ok = [&] { return plat_clock_timed_waiters() >= n && rec()->reg_state.load() == 1; };
        for (int i = 0; i < 20000 && !ok(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return ok();
    };
    ASSERT_TRUE(asleep(base + 1)) << "the registration sleeps before its next claim";
    EXPECT_EQ(rec()->targets[0].in_use, 0) << "passed by";

    /* Prepare made zone 0 READY and adds its disk now. */
    bd_->state.store(QFTL_STATE_READY);
    // 1 is neither success nor a negative error, so reading it back means add_disk has not
    // returned.
    std::atomic<int> rc{1};
    std::thread add([&] { rc = add_disk(disk_); });
    ASSERT_TRUE(asleep(base + 2)) << "the disk waits for the registration";
    EXPECT_EQ(rc.load(), 1);
    plat_clock_advance_ms(1000);
    reg.join();
    // The waiting disk sleeps on the manual clock too, so time has to be moved on until it sees
    // the registration ended. The loop is bounded at 100 steps.
    for (int i = 0; i < 100 && rc.load() == 1; i++)
        plat_clock_advance_ms(BDEV_WAIT_TICKS * 10);
    add.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(rec()->reg_state.load(), 2u);
    EXPECT_EQ(plat_scsi_paths(), (std::vector<std::string>{"ztca:C0:T0:L0", "ztca:C0:T1:L0"}));

    // The clock runs by itself again before the removals, so a timed wait in them needs nobody to
    // advance it.
    plat_clock_set_speed(100);
    EXPECT_EQ(esx_del_gendisk(d2), 0);
    drop_disk(bd2);
}

// Counts completions, which may come from another thread. It is reset before each dump command, so
// a second completion would show as 2.
std::atomic<int> dumps_done{0};
void dump_done(struct vmk_ScsiCommand *) { dumps_done.fetch_add(1); }

/* The entry points the host calls besides commands: task management,
 * ioctl forwarding, crash-dump writes and their queue, and the SAS
 * attributes, called as the host would through the adapter's record. */
TEST_F(AdapterPaths, TheOtherEntryPointsAnswerAsTheHostExpects)
{
    snprintf(ident_.vendor, sizeof(ident_.vendor), "ZTC");
    snprintf(ident_.product, sizeof(ident_.product), "MODEL-0040");
    snprintf(ident_.revision, sizeof(ident_.revision), "R2");
    snprintf(ident_.marketing_name, sizeof(ident_.marketing_name), "Card of tests");
    vmklnx_block_init_done(major_);
    ASSERT_EQ(plat_scsi_paths().size(), 1u);
    struct vmk_ScsiAdapter *a = (struct vmk_ScsiAdapter *)rec()->adapter;
    // The entry points take two handles: the adapter's client data and the target's record.
    void *client = a->clientData;
    void *dev = &rec()->targets[0];

    for (u32 type = VMK_SCSI_TASKMGMT_ABORT; type <= VMK_SCSI_TASKMGMT_BUS_RESET; type++) {
        struct vmk_ScsiTaskMgmt tm = {type, 7};
        EXPECT_EQ(a->ops.taskMgmt(client, &tm, dev), VMK_OK) << type;
    }
    EXPECT_EQ(plat_scsi_paths().size(), 1u) << "task management does nothing";

    struct gendisk *bare = alloc_disk(256);
    struct bdev_target no_ops = {};
    no_ops.disk = bare;
    // err is primed with 99 before each call. A call refused before it reaches the disk leaves 99
    // there, while a forwarded one returns VMK_OK and puts the disk's own answer in err.
    struct icase {
        const char *what;
        void *client, *dev;
        u32 caller;
        VMK_ReturnStatus st;
        s32 drv_err;
    } const icases[] = {
        {"no record", nullptr, dev, 0, VMK_BAD_PARAM, 99},
        {"no device data", client, nullptr, 0, VMK_BAD_PARAM, 99},
        {"a disk without an ioctl", client, &no_ops, 0, VMK_NOT_SUPPORTED, 99},
        {"native: the disk's ioctl answers", client, dev, 0, VMK_OK, -ENOTTY},
        {"32-bit: no compat ioctl", client, dev, 1, VMK_OK, -515},
        {"another caller size", client, dev, 2, VMK_OK, -515},
    };
    for (const icase &c : icases) {
        SCOPED_TRACE(c.what);
        s32 err = 99;
        EXPECT_EQ(a->ops.ioctl(c.client, c.dev, 0, 0x1234, 0, c.caller, &err), c.st);
        EXPECT_EQ(err, c.drv_err);
    }
    put_disk(bare);

    /* Crash-dump writes: one element of SG; the minimal entry ends every
     * write with an error. */
    alignas(16) u8 sgmem[sizeof(struct vmk_SgArray) + sizeof(struct vmk_SgElem)] = {};
    struct vmk_SgArray *sg = (struct vmk_SgArray *)sgmem;
    sg->numElems = sg->maxElems = 1;
    std::vector<u8> data(1024, 0xA5);
    sg->elem[0].addr = (vmk_MA)(uintptr_t)data.data();
    // Zeroed, so its in_use is 0 and a dump to it is refused.
    struct bdev_target unused = {};
    struct dcase {
        const char *what;
        void *dev;
        u8 op;
        u32 sg_len;
        VMK_ReturnStatus st;
        u32 host;
        const char *log;
    } const dcases[] = {
        {"RELEASE(6) ends GOOD", dev, 0x17, 512, VMK_OK, VMK_SCSI_HOST_OK, nullptr},
        {"a target not in use", &unused, 0x2A, 512, VMK_NOT_FOUND, 0, nullptr},
        {"a write reaches the queue", dev, 0x2A, 512, VMK_OK, VMK_SCSI_HOST_ERROR, nullptr},
        {"an element longer than the count", dev, 0x2A, 1024, VMK_OK, VMK_SCSI_HOST_ERROR,
         "sg array has 2 sect, cmd has 1"},
    };
    plat_dmesg_clear();
    for (const dcase &c : dcases) {
        SCOPED_TRACE(c.what);
        // With a count of one block, 512 bytes match, while 1024 bytes are 2 sectors against 1 and
        // bring the logged message.
        sg->elem[0].length = c.sg_len;
        struct vmk_ScsiCommand cmd = {};
        cmd.done = dump_done;
        cmd.sgArray = cmd.sgIOArray = sg;
        cmd.cdb[0] = c.op;
        cmd.cdb[8] = c.op == 0x17 ? 0 : 1;
        cmd.cdbLen = c.op == 0x17 ? 6 : 10;
        // A value the cases do not expect, so a status left unwritten is noticed.
        cmd.hostStatus = 99;
        dumps_done = 0;
        ASSERT_EQ(a->ops.dumpCommand(client, &cmd, c.dev), c.st);
        // A refused command is not waited for; its host status in the table is not compared.
        if (c.st != VMK_OK)
            continue;
        // The write ends asynchronously and cmd lives on this iteration's stack, so the loop waits
        // for its completion before going on.
        for (int i = 0; i < 20000 && !dumps_done.load(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(dumps_done.load(), 1);
        EXPECT_EQ(cmd.hostStatus, c.host);
        EXPECT_EQ(cmd.deviceStatus, VMK_SCSI_DEVICE_GOOD);
        if (c.log) {
            EXPECT_TRUE(plat_dmesg_has(c.log));
        }
    }
    EXPECT_EQ(a->ops.dumpQueue(client), VMK_OK);

    EXPECT_EQ(a->sas.getInitiatorSasAddress(client), rec()->sas_address);
    u64 addr = 1;
    EXPECT_EQ(a->sas.getTargetSasAddress(client, &addr, 0, 0), 0);
    EXPECT_EQ(addr, rec()->targets[0].sas_address);
    addr = 1;
    // num_targets is the first index past the last target. The call still returns 0, so the
    // untouched 1 in addr is the sign that nothing was found.
    EXPECT_EQ(a->sas.getTargetSasAddress(client, &addr, 0, rec()->num_targets), 0);
    EXPECT_EQ(addr, 1u) << "no target there: nothing written";
    struct vmk_SasAdapterAttrs aa = {};
    EXPECT_EQ(a->sas.getAdapterAttributes(client, &aa), 0);
    EXPECT_STREQ(aa.manufacturer, "ZTC");
    EXPECT_STREQ(aa.serialNumber, "SJT1234");
    EXPECT_STREQ(aa.model, "MODEL-0040");
    EXPECT_STREQ(aa.modelDescription, "Card of tests");
    EXPECT_STREQ(aa.hardwareVersion, "R2");
    EXPECT_STREQ(aa.driverName, "ztcdrive");
    EXPECT_STREQ(aa.driverVersion, "ztc");
    EXPECT_EQ(aa.attrsValid, 1u);
    // For port attributes, unlike the target address call, the index num_targets is answered: it
    // gives the adapter's own address.
    struct pcase {
        u32 target;
        u64 addr;
    } const pcases[] = {{0, rec()->targets[0].sas_address}, {rec()->num_targets, rec()->sas_address}};
    for (const pcase &c : pcases) {
        SCOPED_TRACE(c.target);
        struct vmk_SasPortAttrs pa;
        // Filling with 0x77 first makes the zero checks on the reserved bytes prove that they were
        // written.
        memset((void *)&pa, 0x77, sizeof(pa));
        EXPECT_EQ(a->sas.getPortAttributes(client, c.target, &pa), 0);
        EXPECT_EQ(pa.portType, 30u);
        EXPECT_EQ(pa.portState, 2u);
        EXPECT_EQ(pa.numPhys, 1u);
        EXPECT_STREQ(pa.portName, "ztc");
        EXPECT_EQ(pa.sasAddress, c.addr);
        EXPECT_EQ(pa.linkCount, 1u);
        EXPECT_EQ(pa.phyCount, 1u);
        for (u8 b : pa.reserved)
            EXPECT_EQ(b, 0);
        EXPECT_EQ(pa.minLinkRate, 8u);
        EXPECT_EQ(pa.maxLinkRate, 8u);
        EXPECT_EQ(pa.negotiatedLinkRate, 8u);
    }
    bd_->stats.w[BST_WR_RECEIVED].store(7);
    bd_->stats.w[BST_RD_RECEIVED].store(9);
    struct vmk_SasPortStats ps;
    memset((void *)&ps, 0x77, sizeof(ps));
    EXPECT_EQ(a->sas.getPortStatistics(client, 0, &ps), 0);
    // The 7 writes appear in counters 1 and 4 and the 9 reads in counters 2 and 5; the rest must
    // have been cleared from the 0x77 fill.
    const u64 want[7] = {0, 7, 9, 0, 7, 9, 0};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(ps.counter[i], want[i]) << i;
    EXPECT_EQ(a->sas.resetPort(client, 0), 0);
}

} // namespace
