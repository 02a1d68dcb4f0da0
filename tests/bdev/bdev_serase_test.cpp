/* Secure erase through the management node on a zone of the card model:
 * the counters of CLEAR and PURGE over factory-bad planes and an erase
 * block whose erase fails, the last erase block of an odd count, and a
 * set-up whose downgrade fails. The zone is cut to a few erase blocks so
 * that each pass stays short. */
#include "bdev_disk_fixture.h"

#include "ftl/bdev/mgmt/bdev_serase.h"
#include "gen2/hw_exec.h"
#include "kplat/host.h"

namespace {

#define IOC_CLEAR 0xC02CA60Cu
#define IOC_PURGE 0xC02CA60Du

class BdevSerase : public BdevDisk {
protected:
    /* A card of ebs erase blocks per sub-channel, its zone attached. */
    void up(u32 ebs = 16)
    {
        ASSERT_NO_FATAL_FAILURE(attach(false, ebs));
        E = bd->params.erase_block_size;
        W = bd->params.write_block_size;
        R = bd->params.read_block_size;
        units_per_wb = (W - bd->params.reserved_read_blocks * R) / R;
        pump_start();
    }
    /* The zone as the secure erase sees it: n erase blocks. */
    void cut_zone(u64 n) { bd->params.size = n * E; }
    long raw(u32 op, u64 offset, std::vector<u8> &buf, u32 plane_mask = 0)
    {
        raw_op r = {};
        r.op = op;
        r.plane_mask = plane_mask;
        r.offset = offset;
        r.buf = (u64)(uintptr_t)buf.data();
        r.length = op == 0x04 ? (u32)E : (u32)W;
        return ioctl(IOC_RAWOP, &r);
    }
    /* One write block of data at offset, read back as written. */
    void put_data(u64 offset)
    {
        std::vector<u8> b(W);
        for (size_t i = 0; i < b.size(); i++)
            b[i] = (u8)(i * 13 + offset / E);
        ASSERT_EQ(raw(0x02, offset, b), 0);
        std::vector<u8> back(W);
        ASSERT_EQ(raw(0x01, offset, back), 0);
    }
    bool reads_erased(u64 offset)
    {
        std::vector<u8> b(W);
        return raw(0x01, offset, b) == -ENODATA;
    }
    /* An erase of lane 0 of the erase block at offset fails from now on. */
    void erase_fault(u64 offset)
    {
        const hw_exec_page pg = page_of(offset, 0, 0);
        std::string err;
        ASSERT_EQ(hw_knob_set(InitTest::card(), "exec-erase-fail",
                              {std::to_string(pg.ctrl), std::to_string(pg.slice), std::to_string(pg.chan),
                               std::to_string(pg.row)},
                              &err),
                  0)
            << err;
    }
    void erase_fault_off()
    {
        std::string err;
        EXPECT_EQ(hw_knob_set(InitTest::card(), "exec-erase-fail", {"off"}, &err), 0) << err;
    }
    u64 E = 0, W = 0, R = 0, units_per_wb = 0;
};

/* CLEAR and PURGE with verify over a zone of one erase block per DU:
 * planes 0 and 1 of one block are factory-bad, another block's lane 0
 * fails its erases and is recorded grown-bad (as an earlier erase failure
 * and its mark leave it). Every other block holds data before. */
TEST_F(BdevSerase, CountersOverFactoryAndGrownBadBlocks)
{
    struct scase {
        const char *what;
        unsigned cmd;
    };
    const scase cases[] = {{"CLEAR", IOC_CLEAR}, {"PURGE", IOC_PURGE}};
    ASSERT_NO_FATAL_FAILURE(up());
    const u64 n = bd->params.num_dus;
    ASSERT_GE(n, 4u);
    cut_zone(n);
    const u64 fbad = 1 * E, gbad = 2 * E, wbs = E / W;
    ASSERT_EQ(ndm_block_mark_bad_common(zn, (s64)fbad, (s64)E, 0x3, 1, SERASE_FACTORY_BB_CODE), 0);
    ASSERT_NO_FATAL_FAILURE(erase_fault(gbad));
    std::vector<u8> scratch(W);
    EXPECT_NE(raw(0x04, gbad, scratch), 0) << "the erase failure";
    ASSERT_EQ(raw(0x10, gbad, scratch, 0x1), 0) << "and its mark";
    for (const scase &c : cases) {
        SCOPED_TRACE(c.what);
        for (u64 k = 0; k < n; k++) {
            if (k * E != fbad && k * E != gbad) {
                ASSERT_NO_FATAL_FAILURE(put_data(k * E));
            }
        }
        plat_dmesg_clear();
        const u32 told = zn->dev->num_secure_erases.load();
        struct qftl_secure_erase rec = {};
        rec.verify = 1;
        rec.verbose = 1;
        ASSERT_EQ(ioctl(c.cmd, &rec), 0);
        EXPECT_EQ(rec.num_erase_skip_factorybb, 2u) << "counted anew by the last erase pass";
        EXPECT_EQ(rec.num_erase_skip_grownbb, 1u);
        EXPECT_EQ(rec.num_erase_failure, 0u);
        EXPECT_EQ(rec.num_read_failure, 0u);
        EXPECT_EQ(rec.num_read_skip_factorybb, 2 * wbs * units_per_wb) << "two planes in every unit of the block";
        EXPECT_EQ(rec.num_read_skip_grownbb, wbs * units_per_wb);
        const bool purge = c.cmd == IOC_PURGE;
        EXPECT_EQ(rec.num_write_skip_factorybb, purge ? 2 * wbs : 0u) << "two planes per write block";
        if (purge) {
            EXPECT_EQ(rec.num_write_skip_grownbb + rec.num_write_failure, wbs) << "the torn block refuses writes";
        }
        EXPECT_EQ(zn->dev->num_secure_erases.load(), told + (purge ? 2u : 1u)) << "once per erase pass";
        EXPECT_EQ(bd->state.load(), QFTL_STATE_NOT_READY);
        for (u64 k = 0; k < n; k++) {
            if (k * E != fbad && k * E != gbad) {
                EXPECT_TRUE(reads_erased(k * E)) << "erase block " << k;
            }
        }
        const std::string sn = bd->params.serial_number ? bd->params.serial_number : "";
        EXPECT_TRUE(plat_dmesg_has("SN " + sn + ": INFO. Admin " + c.what + " for device ztca0 started"));
        EXPECT_TRUE(plat_dmesg_has(std::string("Admin ") + c.what + " for device ztca0 ended. Read  skipped"));
        EXPECT_TRUE(plat_dmesg_has(std::string("Admin ") + c.what + " for device ztca0 failed (ERASE) at offset " +
                                   std::to_string(gbad)))
            << "verbose names the grown-bad block";
    }
    erase_fault_off();
}

/* An odd count of erase blocks: the halves pair blocks 0-2 and 1-3, and
 * the fifth is erased on its own and read back. */
TEST_F(BdevSerase, OddCountErasesAndVerifiesTheLastBlock)
{
    ASSERT_NO_FATAL_FAILURE(up());
    cut_zone(5);
    const u64 last = 4 * E;
    ASSERT_NO_FATAL_FAILURE(put_data(last));
    ASSERT_NO_FATAL_FAILURE(put_data(2 * E));
    struct qftl_secure_erase rec = {};
    rec.verify = 1;
    ASSERT_EQ(ioctl(IOC_CLEAR, &rec), 0);
    EXPECT_TRUE(reads_erased(last));
    EXPECT_TRUE(reads_erased(2 * E));
    EXPECT_EQ(rec.num_read_failure, 0u);
    EXPECT_EQ(rec.num_erase_skip_grownbb + rec.num_erase_failure, 0u);

    /* Factory-bad planes there are met by the erase and by the verify
     * once each, and by nothing else. */
    ASSERT_EQ(ndm_block_mark_bad_common(zn, (s64)last, (s64)E, 0x3, 1, SERASE_FACTORY_BB_CODE), 0);
    ASSERT_NO_FATAL_FAILURE(put_data(2 * E));
    rec = {};
    rec.verify = 1;
    ASSERT_EQ(ioctl(IOC_CLEAR, &rec), 0);
    EXPECT_EQ(rec.num_erase_skip_factorybb, 2u);
    EXPECT_EQ(rec.num_read_skip_factorybb, 2 * (E / W) * units_per_wb) << "every unit of the last block";
    EXPECT_EQ(rec.num_read_failure, 0u);
    EXPECT_TRUE(reads_erased(2 * E));
}

/* A CLEAR whose downgrade fails: its error comes back with the record,
 * whose caller counters are kept and erase counters zeroed; nothing was
 * erased and the scheduler was not told. */
TEST_F(BdevSerase, FailedDowngradeReturnsItsError)
{
    ASSERT_NO_FATAL_FAILURE(up(1024));
    ASSERT_EQ(prepare(), 0);
    ASSERT_EQ(bd->state.load(), QFTL_STATE_READY);
    cut_zone(4);
    const u32 told = zn->dev->num_secure_erases.load();
    /* A disk whose geometry its major cannot take: its removal fails. */
    const s32 minors = bd->disk->minors;
    bd->disk->minors = 0;
    plat_dmesg_clear();
    struct qftl_secure_erase rec = {};
    rec.verify = 1;
    rec.num_read_failure = 7;
    rec.num_erase_failure = 5;
    rec.num_erase_skip_grownbb = 3;
    EXPECT_EQ(ioctl(IOC_CLEAR, &rec), -EINVAL);
    bd->disk->minors = minors;
    EXPECT_EQ(rec.num_read_failure, 7u) << "the caller's count, added to";
    EXPECT_EQ(rec.num_erase_skip_grownbb, 3u);
    EXPECT_EQ(rec.num_erase_failure, 0u);
    EXPECT_EQ(rec.verify, 1u);
    EXPECT_EQ(zn->dev->num_secure_erases.load(), told);
    EXPECT_EQ(bd->state.load(), QFTL_STATE_READY);
    EXPECT_TRUE(plat_dmesg_has("Admin CLEAR for device ztca0 ended."));

    /* The same through PURGE, and then a CLEAR that can take the disk. */
    bd->disk->minors = 0;
    rec = {};
    EXPECT_EQ(ioctl(IOC_PURGE, &rec), -EINVAL);
    bd->disk->minors = minors;
    EXPECT_EQ(ioctl(IOC_CLEAR, &rec), 0);
    EXPECT_EQ(bd->state.load(), QFTL_STATE_NOT_READY);
    EXPECT_EQ(bd->ftl, nullptr);
}

} // namespace
