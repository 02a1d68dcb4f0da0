/* Device objects without a card: the reference lock and the table's
 * lookups, the teardown threads of the module's exit with a device that
 * stays held, the forced-error switch and request count, the statistics
 * file's clearing, and the block shims' limits and majors. */
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ftl/bdev/blk/bdev_blk.h"
#include "kplat/host.h"
#include "kplat/mem.h"
#include "kplat/seq.h"
#include "diagnostic/pxm_mgmt.h"
#include "ndm/ndm_registry.h"

namespace {

// Calls f about once a millisecond for up to ms tries, then one last time. The sleep is a real
// one, so plat_clock_set_speed does not shorten it, and the total wait can exceed ms because f's
// own time comes on top.
bool eventually(const std::function<bool()> &f, int ms = 20000)
{
    for (int i = 0; i < ms; i++) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Catches a condition that became true during the last sleep; with ms 0 it is the one check
    // made.
    return f();
}

/* Names of this process's threads. */
std::set<std::string> thread_names()
{
    std::set<std::string> names;
    DIR *d = opendir("/proc/self/task");
    // If the directory can't be opened, d is null, the loop ends at once and the result is an
    // empty set.
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        // A thread that ends between readdir and this read leaves n empty, so the set may hold an
        // empty name; lookups of full names are not affected.
        std::getline(f, n);
        names.insert(n);
    }
    if (d)
        closedir(d);
    return names;
}

// Fixture for tests that share the global table ftl_gs. Tests put devices in with place() and need
// not free them: what is still in a slot at the end is freed by TearDown.
class BdevObjects : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Slots are emptied without freeing, since a pointer found here does not belong to this
        // test.
        for (auto &d : ftl_gs.devices)
            d = nullptr;
        spin_lock_init(&ftl_gs.lock);
        init_bd();
        bdev_blk_init();
        // Retry sleeps measured on the platform clock pass faster in real time; a test that must
        // observe the retries sets the speed back to 1.
        plat_clock_set_speed(100);
    }
    void TearDown() override
    {
        plat_clock_set_speed(1);
        for (auto &d : ftl_gs.devices)
            if (d) {
                // A device that remove_all_devices took out has left its slot null, so it is not
                // freed a second time here.
                vfree(d);
                d = nullptr;
            }
    }
    /* A device in its slot, NOT_READY, with no disk and no FTL. */
    static struct pxm_bdev *place(u32 card, u32 zone)
    {
        struct pxm_bdev *bd = (struct pxm_bdev *)vzalloc(sizeof(*bd));
        nemi_ref_lock_init(bd);
        // Card and zone make the name: (1, 0) gives b0 and (23, 1) gives x1. The teardown's thread
        // names and messages contain it, and the tests search for them.
        snprintf(bd->params.name, sizeof(bd->params.name), "%c%u", 'a' + card, zone);
        bd->params.gateway_id = card;
        bd->params.zone_position = zone;
        bd->state.store(QFTL_STATE_NOT_READY);
        init_waitqueue_head(&bd->drain_wq);
        // The slot must be empty before the call: a device already there would be overwritten and
        // TearDown would no longer find it. Two zones per card put (23, 1) in slot 47.
        ftl_gs.devices[bdev_slot(card, zone)] = bd;
        return bd;
    }
    // Reads the count under its own lock: 0 is free, a positive value is the number of readers, -1
    // is one exclusive holder.
    static s32 count(struct pxm_bdev *bd)
    {
        spin_lock(&bd->ref_lock.lock);
        const s32 c = bd->ref_count;
        spin_unlock(&bd->ref_lock.lock);
        return c;
    }
};

TEST_F(BdevObjects, ReferenceLockCases)
{
    struct pxm_bdev *bd = place(0, 0);
    enum op { READ, UNLOCK, UPGRADE, DOWNGRADE, STATUS };
    struct step {
        op o;
        int rc;
        s32 count;
        const char *what;
    };
    // One device goes through the rows in order, and each row starts from the count the previous
    // one left. The upgrade fails at 2, works at 1 and turns the count into -1, so rows can't be
    // moved or dropped alone.
    const step steps[] = {
        {STATUS, 0, 0, "free: the zone may shut down"},
        {READ, 0, 1, "first reader"},
        {READ, 0, 2, "second reader"},
        {STATUS, -EBUSY, 2, "readers make the zone busy"},
        {UPGRADE, -EBUSY, 2, "upgrade with two readers fails, both keep theirs"},
        {UNLOCK, 0, 1, "one reader leaves"},
        {UPGRADE, 0, -1, "the sole reader upgrades"},
        {READ, -EBUSY, -1, "a reader during the exclusive hold fails at once"},
        {STATUS, -EBUSY, -1, "exclusive makes the zone busy"},
        {UPGRADE, -EBUSY, -1, "no second upgrade"},
        {DOWNGRADE, 0, 1, "downgrade back to one reader"},
        {UNLOCK, 0, 0, "free again"},
        {STATUS, 0, 0, "free: the zone may shut down"},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        // Unlock and downgrade give no result to check, so their rows expect this 0 and are judged
        // by the count.
        int rc = 0;
        switch (s.o) {
        case READ: rc = try_dev_read_lock(bd); break;
        case UNLOCK: dev_read_unlock(bd); break;
        case UPGRADE: rc = try_upgrade_to_dev_write_lock(bd); break;
        case DOWNGRADE: downgrade_to_dev_read_lock(bd); break;
        // Takes card and zone, not the device, so it depends on place(0, 0) having filled that
        // slot.
        case STATUS: rc = get_zone_status(0, 0); break;
        }
        EXPECT_EQ(rc, s.rc);
        EXPECT_EQ(count(bd), s.count);
    }
}

TEST_F(BdevObjects, LookupsBySlotAndMajor)
{
    struct pxm_bdev *b0 = place(1, 0);
    struct pxm_bdev *last = place(23, 1);
    // No disk is registered here, so the majors for the lookup by major are set by hand.
    b0->cdev_major = 300;
    last->cdev_major = 301;
    struct lookup {
        u32 card, zone;
        int rc;
        struct pxm_bdev *dev;
        const char *what;
    };
    // Zone 2 of card 0 would compute to slot 0 x 2 + 2 = 2, which is card 1 zone 0 and holds b0.
    // Without a check on the zone itself the lookup would return the wrong device. A valid but
    // empty slot gives -ENODEV, a place outside the table -EINVAL.
    const lookup cases[] = {
        {1, 0, 0, b0, "card b zone 0"},
        {23, 1, 0, last, "slot 47"},
        {24, 0, -EINVAL, nullptr, "card 24 (slot 48)"},
        {0, 2, -EINVAL, nullptr, "zone 2 does not fold into the next card"},
        {0, 0, -ENODEV, nullptr, "empty slot"},
    };
    for (const lookup &c : cases) {
        SCOPED_TRACE(c.what);
        struct pxm_bdev *got = nullptr;
        EXPECT_EQ(get_pxm_bdev(c.card, c.zone, &got), c.rc);
        EXPECT_EQ(got, c.dev);
        if (got) {
            // A successful lookup hands over a read reference that the caller must drop; one kept
            // here would spoil the zero counts checked below.
            EXPECT_EQ(count(got), 1);
            dev_read_unlock(got);
        }
    }
    EXPECT_EQ(get_bdev_instance(24, 0), nullptr);
    // This lookup takes no reference: after the next one, by major, the count of last is 1 and not
    // 2.
    EXPECT_EQ(get_bdev_instance(23, 1), last);
    EXPECT_EQ(os_major_to_locked_dev(301), last);
    EXPECT_EQ(count(last), 1);
    dev_read_unlock(last);
    EXPECT_EQ(os_major_to_locked_dev(302), nullptr);
    EXPECT_EQ(count(b0), 0);
    EXPECT_EQ(count(last), 0);
    /* A writer keeps the lookup out and takes nothing. */
    ASSERT_EQ(try_dev_write_lock(b0), 0);
    struct pxm_bdev *got = nullptr;
    EXPECT_EQ(get_pxm_bdev(1, 0, &got), -EBUSY);
    // Major 300 exists, but the result is null just as for the unknown 302: this lookup doesn't
    // tell a busy device from a missing one.
    EXPECT_EQ(os_major_to_locked_dev(300), nullptr);
    EXPECT_EQ(count(b0), -1);
    dev_write_unlock(b0);
}

/* Both teardown threads start before either ends: with both devices
 * held, both threads are seen retrying; b0 released goes while a0 still
 * waits, and a0 released lets the pass end. */
TEST_F(BdevObjects, RemoveAllDevicesTearsDownInParallel)
{
    // At normal speed the eleven tries last long enough for the held threads to be seen; at the
    // fixture's 100 they could run out first.
    plat_clock_set_speed(1);
    struct pxm_bdev *a0 = place(0, 0), *b0 = place(1, 0);
    ASSERT_EQ(try_dev_read_lock(a0), 0);
    ASSERT_EQ(try_dev_read_lock(b0), 0);
    std::atomic<bool> done{false};
    // The thread uses locals by reference and must be joined before the test returns. Checks up to
    // the join are therefore EXPECT: an ASSERT would leave with a joinable std::thread, whose
    // destructor ends the process.
    std::thread t([&] {
        remove_all_devices(&ftl_gs);
        done = true;
    });
    // Both names must appear in one snapshot, which a pass handling the devices one after the
    // other would not give.
    EXPECT_TRUE(eventually([] {
        const std::set<std::string> n = thread_names();
        return n.count("ztcdrive_s_a0") && n.count("ztcdrive_s_b0");
    }));
    EXPECT_EQ(bd_thread_sync.load(), 2);
    dev_read_unlock(b0);
    // Counter and thread name are awaited together, so it doesn't matter which of them changes
    // first.
    EXPECT_TRUE(eventually([] { return bd_thread_sync.load() == 1 && !thread_names().count("ztcdrive_s_b0"); }));
    EXPECT_TRUE(thread_names().count("ztcdrive_s_a0"));
    EXPECT_FALSE(done.load());
    dev_read_unlock(a0);
    EXPECT_TRUE(eventually([&] { return done.load(); }));
    t.join();
    EXPECT_EQ(bd_thread_sync.load(), 0);
    EXPECT_EQ(bdev_devices_left(), 0u);
}

/* A device held past the eleven tries goes back into its slot, not left
 * to be freed under its holder; the next pass removes it. */
TEST_F(BdevObjects, HeldDeviceIsPutBackAndRemovedByTheNextPass)
{
    struct pxm_bdev *a0 = place(0, 0);
    ASSERT_EQ(try_dev_read_lock(a0), 0);
    plat_dmesg_clear();
    const u64 t0 = plat_clock_now_ns();
    remove_all_devices(&ftl_gs);
    // Eleven tries have ten sleeps between them. The time is taken from the platform clock, so the
    // bound holds at the fixture's speed too.
    EXPECT_GE(plat_clock_now_ns() - t0, 10ull * BDEV_TEARDOWN_SLEEP_MS * 1000000ull);
    EXPECT_TRUE(plat_dmesg_has("Couldn't acquire device a0 exclusive write lock, skipping module deinit"));
    EXPECT_EQ(ftl_gs.devices[0], a0);
    // The failed pass leaves the holder's reference as it was, so the unlock below brings the
    // count to 0 and the next pass can get the write lock.
    EXPECT_EQ(count(a0), 1);
    EXPECT_EQ(bdev_devices_left(), 1u);
    dev_read_unlock(a0);
    remove_all_devices(&ftl_gs);
    EXPECT_EQ(bdev_devices_left(), 0u);
}

TEST_F(BdevObjects, ForcedErrorsAndRequestCount)
{
    struct pxm_bdev *bd = place(0, 0);
    struct sw {
        s32 state;
        int on;           /* 1 on, 0 off */
        int rc;
        s32 after;
        const char *what;
    };
    // The switch carries over from row to row. Turning it on outside READY gives -EINVAL when it
    // was off and -EEXIST when it was already on, while a second "on" in READY returns 0.
    const sw cases[] = {
        {QFTL_STATE_NOT_READY, 1, -EINVAL, 0, "on outside READY, off"},
        {QFTL_STATE_READY, 1, 0, 1, "on while READY"},
        {QFTL_STATE_READY, 1, 0, 1, "on twice while READY"},
        {QFTL_STATE_NOT_READY, 1, -EEXIST, 1, "on outside READY, left on"},
        {QFTL_STATE_NOT_READY, 0, 0, 0, "off in any state"},
        {QFTL_STATE_READY, 0, -EINVAL, 0, "off twice"},
    };
    for (const sw &c : cases) {
        SCOPED_TRACE(c.what);
        bd->state.store(c.state);
        EXPECT_EQ(c.on ? pxm_bdev_set_force_io_error_on(bd) : pxm_bdev_set_force_io_error_off(bd), c.rc);
        EXPECT_EQ(bd->force_io_error.load(), c.after);
    }
    bd->state.store(QFTL_STATE_FORCE_SHUTDOWN);
    EXPECT_EQ(bd_inc_io_count(bd, false), -ENODEV);
    EXPECT_EQ(bd_inc_io_count(bd, true), 0);
    // The refused call has counted as well: one refusal and one admission make 2. A caller must
    // therefore call bd_dec_io_count after -ENODEV too, as the two calls below do.
    EXPECT_EQ(bd->outstanding_io.load(), 2);
    bd_dec_io_count(bd);
    bd_dec_io_count(bd);
    EXPECT_EQ(bd->outstanding_io.load(), 0);
}

TEST_F(BdevObjects, StatisticsWriteClearsOnlyItsWords)
{
    struct pxm_bdev *bd = place(0, 0);
    bd->bdev_reg.priv = bd;
    // Each word gets its own nonzero value, so a cleared word reads 0 and a kept one shows that it
    // is still its own: word 46 stays 146.
    for (u32 w = 0; w < BDEV_STATS_WORDS; w++)
        bd->stats.w[w].store(100 + w);
    // This counter lies outside the device, yet the same write clears it.
    num_put_blocks.store(7);
    EXPECT_EQ(bdev_stats_write(&bd->bdev_reg, 0, "x", 1), 1);
    const std::set<u32> cleared = {0, 6, 7, 8, 10, 11, 12, 13, 14, 16, 19, 20, 21, 36, 37, 40, 41, 43, 44, 45, 47, 48};
    for (u32 w = 0; w < BDEV_STATS_WORDS; w++)
        EXPECT_EQ(bd->stats.w[w].load(), cleared.count(w) ? 0u : 100u + w) << "word " << w;
    EXPECT_EQ(num_put_blocks.load(), 0u);
    std::vector<char> buf(8192);
    struct seq_file m;
    plat_seq_init(&m, buf.data(), buf.size());
    bdev_stats_show(&m, &bd->bdev_reg, nullptr);
    const std::string text(buf.data(), m.count);
    EXPECT_NE(text.find("Read BIOs received            : 0\n"), std::string::npos);
    EXPECT_NE(text.find("Read BIOs processed           : 101\n"), std::string::npos);
    EXPECT_NE(text.find("Bytes Read                    : 103\n"), std::string::npos);
    EXPECT_NE(text.find("Admin offline force commits  : 146\n"), std::string::npos);
    EXPECT_EQ(text.find("Raid bytes recovered"), std::string::npos);
}

TEST_F(BdevObjects, QueueSectorLimits)
{
    struct lim {
        u32 n, max, hw;
    };
    // The hardware limit is raised to at least 8 and the soft limit is also capped at 1024: 4
    // gives 8 and 8, 2048 gives 1024 and 2048. The last two rows stand just below and on the cap.
    const lim cases[] = {{4, 8, 8}, {2048, 1024, 2048}, {512, 512, 512}, {1023, 1023, 1023}, {1024, 1024, 1024}};
    struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
    ASSERT_NE(q, nullptr);
    for (const lim &c : cases) {
        blk_queue_max_sectors(q, c.n);
        EXPECT_EQ(q->max_sectors, c.max) << c.n;
        EXPECT_EQ(q->max_hw_sectors, c.hw) << c.n;
    }
    blk_cleanup_queue(q);
}

TEST_F(BdevObjects, MajorsFrom254Down)
{
    struct pxm_bdev *bd = place(0, 0);
    plat_dmesg_clear();
    // Major 0 asks for the highest free number, counted down from 254.
    EXPECT_EQ(ztclnx_register_blkdev(0, "ztca", bd), 254);
    EXPECT_EQ(ztclnx_register_blkdev(0, "ztcb", bd), 253);
    EXPECT_EQ(ztclnx_register_blkdev(253, "ztcc", bd), -EBUSY);
    EXPECT_EQ(ztclnx_register_blkdev(255, "ztcc", bd), -EINVAL);
    EXPECT_EQ(ztclnx_register_blkdev(0, "ztcc", nullptr), -EINVAL);
    EXPECT_EQ(unregister_blkdev(254, "ztca"), 0);
    // The search starts from the top again: 254, just given back, is chosen although 253 is still
    // in use.
    EXPECT_EQ(ztclnx_register_blkdev(0, "ztcc", bd), 254);
    EXPECT_EQ(unregister_blkdev(254, "ztcc"), 0);
    EXPECT_EQ(unregister_blkdev(253, "ztcb"), 0);
    EXPECT_EQ(unregister_blkdev(253, "ztcb"), -ENODEV);
    // Works only if every number is free, hence the unregistering above. It takes 254 down to 1; 0
    // is the request for a free number and is not handed out.
    for (int m = BDEV_MAX_MAJOR; m > 0; m--)
        ASSERT_EQ(ztclnx_register_blkdev(0, "ztcx", bd), m);
    EXPECT_EQ(ztclnx_register_blkdev(0, "ztcy", bd), -EBUSY);
    EXPECT_TRUE(plat_dmesg_has("no major number avaialble for ztcy"));
    // The majors are global, so they are given back for whatever runs next in this process.
    for (int m = BDEV_MAX_MAJOR; m > 0; m--)
        unregister_blkdev(m, "ztcx");
}

}  // namespace

namespace {

// Only its address matters: it occupies the offline slot as a foreign owner.
int other_offline(u32, u32) { return 0; }

/* The submodule's start binds everything and its exit unbinds it; a
 * binding that fails leaves none of the others behind. */
TEST(DriveSubmodule, StartBindsAndAFailedBindingUnwindsAll)
{
    ndm_registry_reset();
    // The management device comes first and is removed last, so it exists during both starts,
    // which bind module 2 to it.
    ASSERT_EQ(pxm_create_mgmt_device(), 0);
    ASSERT_EQ(pxm_module_init(), 0);
    EXPECT_EQ(ndm_cb::init_callback, add_one_device);
    EXPECT_EQ(ndm_cb::init_callback_data, &ftl_gs);
    EXPECT_EQ(ndm_cb::init_comp_callback, dev_init_complete);
    EXPECT_EQ(ndm_cb::cleanup_callback, remove_one_device);
    EXPECT_EQ(ndm_cb::ftl_zone_status_callback, get_zone_status);
    EXPECT_NE(ndm_cb::ndm_offline_callback, nullptr);
    EXPECT_NE(ndm_cb::ndm_mark_schan_bad_callback, nullptr);
    /* Module 2 is bound: taking it off and back on works. */
    EXPECT_EQ(pxmdebug_unregister_mgmt_callback(2, ftl_mgmt_fn), 0);
    EXPECT_EQ(pxmdebug_register_mgmt_callback(2, ftl_mgmt_fn), 0);
    // Success proves the notifier was registered, since one that is not gives -ENOENT, as seen
    // after the exit. It is put back for the exit to remove.
    EXPECT_EQ(unregister_reboot_notifier(&ftl_gs.reboot_nb), 0);
    EXPECT_EQ(register_reboot_notifier(&ftl_gs.reboot_nb), 0);
    /* The scheduler's calls on a device without an FTL. */
    struct pxm_bdev *bd = (struct pxm_bdev *)vzalloc(sizeof(*bd));
    nemi_ref_lock_init(bd);
    snprintf(bd->params.name, sizeof(bd->params.name), "a0");
    bd->state.store(QFTL_STATE_NOT_READY);
    u32 loc[2] = {0, 1};
    EXPECT_EQ(ndm_cb::ndm_mark_schan_bad_callback(0, 0, loc), -ENODEV) << "empty slot";
    EXPECT_EQ(ndm_cb::ndm_offline_callback(0, 0), -ENODEV) << "empty slot";
    ftl_gs.devices[0] = bd;
    EXPECT_EQ(ndm_cb::ndm_mark_schan_bad_callback(0, 0, loc), -ENODEV) << "NOT_READY";
    // The two calls refuse the same NOT_READY device with different errors, and the refused
    // offline leaves its state alone.
    EXPECT_EQ(ndm_cb::ndm_offline_callback(0, 0), -EINVAL) << "NOT_READY";
    EXPECT_EQ(bd->state.load(), QFTL_STATE_NOT_READY);
    ASSERT_EQ(try_dev_write_lock(bd), 0);
    // The device is still NOT_READY, but -EBUSY replaces -ENODEV: the lock is tried before the
    // state is looked at.
    EXPECT_EQ(ndm_cb::ndm_mark_schan_bad_callback(0, 0, loc), -EBUSY) << "held exclusively";
    EXPECT_EQ(ndm_cb::ftl_zone_status_callback(0, 0), -EBUSY);
    // Must come before the exit: a device still held would be put back into its slot by the
    // teardown.
    dev_write_unlock(bd);
    EXPECT_EQ(ndm_cb::ftl_zone_status_callback(0, 0), 0);
    /* The exit's teardown takes it away. */
    pxm_module_exit();
    EXPECT_EQ(ftl_gs.devices[0], nullptr);
    EXPECT_EQ(ndm_cb::init_callback, nullptr);
    EXPECT_EQ(ndm_cb::init_comp_callback, nullptr);
    EXPECT_EQ(ndm_cb::ndm_offline_callback, nullptr);
    EXPECT_EQ(unregister_reboot_notifier(&ftl_gs.reboot_nb), -ENOENT);
    EXPECT_NE(pxmdebug_unregister_mgmt_callback(2, ftl_mgmt_fn), 0);

    /* The offline slot is somebody else's: start fails at step 14. */
    plat_dmesg_clear();
    ASSERT_EQ(ndm_register_offline_callback(other_offline), 0);
    EXPECT_EQ(pxm_module_init(), -EINVAL);
    // The taken slot gives -17 (-EEXIST), which only the log shows; the caller of the start gets
    // -EINVAL.
    EXPECT_TRUE(plat_dmesg_has("CRITICAL. bdev: Init callback registration failed with error -17"));
    EXPECT_EQ(ndm_cb::init_callback, nullptr);
    EXPECT_EQ(ndm_cb::init_comp_callback, nullptr);
    EXPECT_EQ(ndm_cb::cleanup_callback, nullptr);
    EXPECT_EQ(ndm_cb::ftl_zone_status_callback, nullptr);
    EXPECT_EQ(ndm_cb::ndm_mark_schan_bad_callback, nullptr);
    // The unwinding removes only what this start bound and leaves the other owner's callback in
    // place.
    EXPECT_EQ(ndm_cb::ndm_offline_callback, other_offline);
    EXPECT_EQ(unregister_reboot_notifier(&ftl_gs.reboot_nb), -ENOENT);
    EXPECT_NE(pxmdebug_unregister_mgmt_callback(2, ftl_mgmt_fn), 0) << "module 2 was given back";
    ndm_unregister_offline_callback(other_offline);
    pxm_cleanup_mgmt_device();
}

}  // namespace
