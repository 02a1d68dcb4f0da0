/* Rebuild on a prepared RAID zone of the default card: data written through
 * the block device, then the scheduler reports a slice replaced and the
 * device is attached again. The rebuilders move every flagged segment
 * (fully valid ones included) off the slice with the relocation library
 * itself, report it done to the scheduler, and every block reads back as
 * acknowledged. Two replaced slices of one pool refuse the start. */
#include <cstring>
#include <map>
#include <set>

#include "bdev_disk_fixture.h"
#include "ftl/bdev/dw/dw_aggr.h"
#include "ftl/src/core/btu_dev.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/rebuild/btu_rebuild_int.h"
#include "ndm_fixture.h"

namespace {

// Both tests share one path: prepare a zone, write patterned blocks, then detach and attach again
// with a mask of replaced slices in place, and judge what the attach made of it. The fixture keeps
// a model of every acknowledged block, filled by the write helper and compared at the end of the
// rebuild test. Reattaching refreshes the device pointer, the node and the zone parameters, so
// values needed from the earlier attach must be copied out before it. The setup helper has to run
// first, because the block size the other helpers divide by comes from it.
#define IOC_REBUILD 0x8020A607u

class Rebuild : public BdevDisk {
protected:
    void up()
    {
        ASSERT_NO_FATAL_FAILURE(attach(false, 256));
        struct qftl_format_param fp = {};
        fp.ftl_block = 4096;
        fp.ftl_sector = 512;
        fp.raid = 1;
        fp.gc_spare_pct = fixture_spare_pct;
        fp.data_attr_type = 2;
        ASSERT_EQ(prepare(&fp), 0);
        ASSERT_EQ(bd->state.load(), QFTL_STATE_READY);
        bs = (u32)bd->ftl_block;
    }
    // Takes lbn and n in blocks and converts them to 512-byte sectors: with 4096-byte blocks, lbn
    // 7 and n 2 become sector 56 and 16 sectors. The model is updated only after the write is
    // acknowledged, and a rewritten block replaces its earlier bytes.
    void write(u64 lbn, u32 n, u32 seed)
    {
        const std::vector<u8> d = pattern((size_t)n * bs, seed);
        memcpy(data(), d.data(), d.size());
        ASSERT_EQ(run(disk_bio(true, lbn * (bs / 512), {n * bs / 512})), 0);
        for (u32 k = 0; k < n; k++)
            want[lbn + k].assign(d.begin() + (long)k * bs, d.begin() + (long)(k + 1) * bs);
    }
    u32 pbn_of(u64 lbn)
    {
        u32 cls = 0, pbn = 0, seq = 0, refs = 0, dattr = 0;
        EXPECT_EQ(qftl_btu_get_map(bd->ftl, 0, lbn, 0, &cls, &pbn, &seq, &refs, 0, &dattr), 0);
        return pbn;
    }
    u32 seg_of(u32 pbn) const { return pbn / bd->ftl->d.blks_per_seg; }
    void verify_all()
    {
        for (const auto &[lbn, bytes] : want) {
            SCOPED_TRACE("lbn " + std::to_string(lbn));
            // The buffer is overwritten before each read, so a read that completes without
            // delivering data cannot pass on bytes left from an earlier one.
            memset(data(), 0x5A, bs);
            ASSERT_EQ(run(disk_bio(false, lbn * (bs / 512), {bs / 512})), 0);
            EXPECT_EQ(memcmp(data(), bytes.data(), bs), 0);
        }
    }
    /* The device detached and attached again with the slices of smask
     * reported replaced, as a reload after a die change finds them; the
     * attach's result. */
    int reattach_with_replaced(u64 smask)
    {
        close_node();
        pump_start();
        EXPECT_EQ(remove_one_device(zn, card, 0), 0);
        // The mask is planted between detach and attach, so that the attach is what finds it.
        // need_recon is raised only if the mask touches a slice this zone uses.
        zn->dev->recon_pending_smask = smask;
        zn->need_recon.store((zn->slice_mask & smask) != 0);
        // failing_pools() reads recon_mask from zp, so the parameters must be fetched again after
        // the mask changes.
        EXPECT_EQ(ndm_get_zone_params(zn, &zp), 0);
        const int rc = add_one_device(zn, card, 0, &ftl_gs, 0);
        bd = ftl_gs.devices[bdev_slot(card, 0)];
        // The slot may be empty after a failed attach; the node is then left closed and the caller
        // checks bd itself.
        if (bd) {
            EXPECT_EQ(plat_dev_open(std::string("ztc") + bd->params.name, O_RDWR, false, &node), 0);
        }
        return rc;
    }
    /* Pools the zone now reports failing, and whether one has two slices. */
    u32 failing_pools(bool *multi)
    {
        u32 n = 0;
        *multi = false;
        for (u32 p = 0; p < zp.num_dus && p < NDM_ZP_MAX_DUS; p++) {
            const u16 m = zp.du[p].recon_mask;
            n += m != 0;
            *multi |= (m & (m - 1)) != 0;
        }
        return n;
    }

    u32 bs = 0;
    std::map<u64, std::vector<u8>> want;
};

TEST_F(Rebuild, EveryFlaggedSegmentLeavesTheReplacedSliceAndTheDataReadsBack)
{
    ASSERT_NO_FATAL_FAILURE(up());
    const u32 maxb = (u32)bd->max_io_bytes / bs;
    struct wcase {
        u64 lbn;
        u32 n;
    } const cases[] = {{0, 1}, {1, 3}, {7, 2}, {64, maxb}, {200, maxb - 1}, {333, 5}, {1001, 1}, {4000, maxb}};
    u32 seed = 3;
    for (const wcase &w : cases)
        ASSERT_NO_FATAL_FAILURE(write(w.lbn, w.n, seed++));
    // Delayed writes are committed and the log is flushed before the segments are noted, so
    // old_seg records where the data lies ahead of the detach.
    ASSERT_EQ(dw_aggr_force_commit(bd, 0, 1, 1, 1), 0);
    ASSERT_EQ(qftl_btu_mtlog_barrier(bd->ftl), 0);
    std::map<u64, u32> old_seg;
    for (const auto &[lbn, bytes] : want)
        old_seg[lbn] = seg_of(pbn_of(lbn));

    const std::string name = std::string("ztc") + bd->params.name;
    ASSERT_EQ(reattach_with_replaced(1ull << 4), 0);
    bool multi = false;
    const u32 n = failing_pools(&multi);
    ASSERT_GT(n, 0u) << "slice 4 holds lanes of the zone";
    ASSERT_FALSE(multi);
    ASSERT_NE(bd, nullptr);
    ASSERT_EQ(bd->state.load(), QFTL_STATE_READY);
    struct btu_device *dev = bd->ftl;
    ASSERT_NE(dev->rebuild, nullptr);
    // The counters and messages checked below are final only once the rebuild flag drops, so this
    // wait has to come first.
    EXPECT_TRUE(ztc_wait_for([&] { return !(dev->btu_state_flags & BTU_ST_REBUILD); }, 300000));
    ASSERT_FALSE(qftl_is_ro(dev)) << dev->ro_reason;

    EXPECT_EQ(dmesg_count("Starting RAID rebuild for device " + name), 1);
    EXPECT_EQ(dmesg_count("RAID rebuild ended for for device " + name), 1);
    const struct btu_rebuild *rb = dev->rebuild;
    u32 rebuilt = 0;
    for (u32 p = 0; p < zp.num_dus; p++) {
        SCOPED_TRACE("pool " + std::to_string(p));
        if (!zp.du[p].recon_mask) {
            EXPECT_EQ(btu_rebuild_get_failing_slice(dev, p), REBUILD_NO_SLICE);
            continue;
        }
        EXPECT_EQ(rb->w[p].rebuilt.load(), rb->w[p].total);
        EXPECT_EQ(rb->w[p].unexpected.load(), 0u);
        rebuilt += rb->w[p].rebuilt.load();
    }
    EXPECT_GT(rebuilt, 0u);
    EXPECT_EQ(dev_ring_count("Rebuild: thread starting for pool "), (int)n);
    EXPECT_EQ(dev_ring_count("Rebuild: thread done for pool "), (int)n);
    EXPECT_EQ(dev->rebuild_pending_segs.load(), 0u);
    const std::string text = reg_text(dev->ctrl->name, "rebuild");
    EXPECT_NE(text.find("Rebuild needed on device-units:\t" + std::to_string(n) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Segments with pending rebuild:\t0\n"), std::string::npos) << text;

    EXPECT_EQ(zn->dev->recon_pending_smask, 0u) << "the scheduler was told";
    EXPECT_EQ(zn->need_recon.load(), 0u);
    struct qftl_rebuild_status st;
    EXPECT_EQ(ioctl(IOC_REBUILD, &st), -EINVAL) << "no rebuild runs any more";
    /* What the node gives while the rebuild runs, with the ended rebuild's
     * counts. */
    __atomic_or_fetch(&dev->btu_state_flags, BTU_ST_REBUILD, __ATOMIC_RELEASE);
    // The nonzero fill shows up any checked field the ioctl leaves unset, including those expected
    // to be zero.
    memset(&st, 0xEE, sizeof(st));
    EXPECT_EQ(ioctl(IOC_REBUILD, &st), 0);
    __atomic_and_fetch(&dev->btu_state_flags, ~BTU_ST_REBUILD, __ATOMIC_RELEASE);
    EXPECT_EQ(st.count, n);
    EXPECT_EQ(st.segments_rebuilt, rebuilt);
    // Each flagged pool was seen above to have rebuilt equal to total, so the two sums are the
    // same number.
    EXPECT_EQ(st.segments_total, rebuilt);
    EXPECT_EQ(st.workers, 0u);
    EXPECT_EQ(st.misc_failures, 0u);
    EXPECT_EQ(st.multi_slice_error, 0u);

    u32 moved = 0;
    for (const auto &[lbn, seg] : old_seg) {
        // Only blocks that lay in a flagged pool had to move; the others may stay where they were.
        if (!zp.du[bd->ftl->segh.segs[seg].pool].recon_mask)
            continue;
        EXPECT_NE(seg_of(pbn_of(lbn)), seg) << "lbn " << lbn << " moved off its flagged segment";
        moved++;
    }
    EXPECT_GT(moved, 0u) << "some data lay on the replaced slice's pools";
    ASSERT_NO_FATAL_FAILURE(verify_all());
}

TEST_F(Rebuild, TwoReplacedSlicesOfOnePoolLeaveTheDeviceNotReady)
{
    ASSERT_NO_FATAL_FAILURE(up());
    ASSERT_NO_FATAL_FAILURE(write(10, 4, 1));
    const std::string line = "Data rebuild: multiple DBs replaced/bad. Unable to rebuild. Please run ztc-config on ztc" +
                             std::string(bd->params.name);
    // Counted beforehand, so that the later check measures just the line this reattach adds.
    const int before = dmesg_count(line);
    // Bits 4 and 5 are set. The return value is not checked; the device state and the log carry
    // the verdict.
    reattach_with_replaced(0x30);
    bool multi = false;
    failing_pools(&multi);
    ASSERT_TRUE(multi) << "slices 4 and 5 share a pool";
    ASSERT_NE(bd, nullptr);
    EXPECT_EQ(bd->state.load(), QFTL_STATE_NOT_READY);
    EXPECT_EQ(dmesg_count(line), before + 1);
    // The refusal covers the whole device: no rebuild starts, not even for a pool with a single
    // replaced slice.
    EXPECT_EQ(dmesg_count("Starting RAID rebuild"), 0);
}

} // namespace
