/* The P/E count manager on a modelled card: counts, the NOR record and its
 * reload, the persist thread, forcing, reboot, layout versions and the
 * downgrade, statistics. */
#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "diagnostic/pxmdebug.h"
#include "kplat/host.h"
#include "kplat/reboot.h"
#include "sch/svc/pemu.h"
#include "sch/svc/sdf.h"
#include "svc_fixture.h"

namespace {

constexpr u32 kPart = PEMU_NOR_PART;

// Each test drives the manager through its lookup and update calls and then compares the 16-bit
// counts on NOR with those in memory.
class Pemu : public SvcTest {
protected:
    // Read from the device on each call, because a stop or reload makes an earlier pointer stale.
    struct pemu_state *pm() { return dev->pemu; }

    /* Plugs and starts the setting store and the manager. */
    void up(const svc_card_opts &o = {})
    {
        ASSERT_EQ(plug(o), 0);
        ASSERT_EQ(start(SVC_SDF | SVC_PEMU), 0);
    }
    void restart()
    {
        // The reload drops the state in memory, so counts seen after the start come from the
        // record on NOR.
        ASSERT_EQ(reload(), 0);
        ASSERT_EQ(start(SVC_SDF | SVC_PEMU), 0);
    }

    // A column list with a single entry; all fields not set here are zero.
    static struct eb_col_list one_col(u32 slice, u32 chan, u32 schan)
    {
        struct eb_col_list l = {};
        l.ent[0] = {slice, chan, schan, 0};
        l.count = 1;
        return l;
    }
    // Only counts: the manager is told n times that the block was erased, and no flash operation
    // is made.
    void erase(const struct eb_col_list &l, u32 eb, int n)
    {
        struct ndm_pbn a = {};
        a.blk = eb;
        for (int i = 0; i < n; i++)
            pemu_update_pe_count(pm(), &l, &a, 0);
    }
    u32 count(const struct eb_col_list &l, u32 eb)
    {
        struct ndm_pbn a = {};
        a.blk = eb;
        return pemu_get_pe_count(pm(), &l, &a, 0);
    }
    /* The segment of an EB of slice 0, channel 0, subchannel 0. */
    u32 seg_of(u32 eb) { return (u32)(((u64)eb << pm()->eb_size_shift) >> pm()->seg_size_shift); }

    // The buffer starts as 0xEE so that a read which fills nothing is not taken for a count of 0.
    // The low byte is stored first.
    u16 nor_u16(u64 off)
    {
        u8 b[2] = {0xEE, 0xEE};
        EXPECT_EQ(nor_read(kPart, off, b, 2), 0);
        return (u16)(b[0] | (b[1] << 8));
    }
    std::vector<u16> nor_record(u32 nsegs)
    {
        std::vector<u16> v(nsegs);
        EXPECT_EQ(nor_read(kPart, 0, v.data(), nsegs * 2), 0);
        return v;
    }
    // Polls once per millisecond for about ms milliseconds, then checks one last time, so a
    // condition met during the final sleep still counts.
    static bool wait_until(const std::function<bool()> &f, int ms)
    {
        for (int i = 0; i < ms; i++) {
            if (f())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return f();
    }

    // The union is zeroed first, so the output is 0 and not garbage when the field is missing; the
    // return code tells the two apart.
    int read_field5(u16 *out)
    {
        union sdf_value v = {};
        int rc = read_sdf(dev, SDF_FIELD_PE_LAYOUT, &v);
        *out = v.u16v;
        return rc;
    }
    // Changing the field and committing it are separate steps, and both have to succeed before the
    // manager is started on it.
    void write_field5(u16 val)
    {
        union sdf_value v = {};
        v.u16v = val;
        ASSERT_EQ(add_modify_sdf(dev, SDF_FIELD_PE_LAYOUT, SDF_TYPE_U16, &v), 0);
        ASSERT_EQ(commit_sdf(dev), 0);
    }
};

/* 0 ignored bits: a pass persists the segment maximum at offset 2g, a reload
 * spreads it over the segment, a force persists the next 3 erases at once. */
TEST_F(Pemu, PersistsReloadsAndForces)
{
    up();
    const u32 eb = 37;
    auto col = one_col(0, 0, 0);
    const u32 g = seg_of(eb);
    // A later check reads the entry before this one at 2g - 2, which needs g to be at least 1.
    ASSERT_GT(g, 0u);

    erase(col, eb, 20);
    EXPECT_EQ(count(col, eb), 20u);
    /* one 20 s pass of the thread */
    plat_clock_set_speed(100);
    // At a hundredfold clock the 20 second pass comes after about 0.2 s of real time; five seconds
    // leaves room for a slow machine.
    EXPECT_TRUE(wait_until([&] { return nor_u16(2ull * g) == 20; }, 5000));
    plat_clock_set_speed(1);
    // The neighbouring segment saw no erase and must stay at 0.
    EXPECT_EQ(nor_u16(2ull * g - 2), 0);
    // A periodic pass alone has not called the registered callback; the forced passes further down
    // do.
    EXPECT_EQ(calls.persist, 0);

    restart();
    // Turns the segment number back into its range of erase blocks. All of them read 20 after the
    // restart, including blocks never erased, because only the segment's maximum was stored.
    u64 first = ((u64)g << pm()->seg_size_shift) >> pm()->eb_size_shift;
    u64 end = ((u64)(g + 1) << pm()->seg_size_shift) >> pm()->eb_size_shift;
    for (u64 e = first; e < end; e++)
        EXPECT_EQ(count(col, (u32)e), 20u) << "eb " << e;
    if (first > 0) {
        EXPECT_EQ(count(col, (u32)first - 1), 0u);
    }
    EXPECT_EQ((u32)atomic_read(&pm()->max_ec), 20u);

    // Three erases are fewer than the 16 a normal pass waits for, so the 23 on NOR must come from
    // the force.
    erase(col, eb, 3);
    int first_rc = 1;
    // The call blocks until the thread has done the pass, so it runs on a thread of its own while
    // this one tries a second force.
    std::thread t([&] { first_rc = pemu_force_persist_stats_ec(pm()); });
    // Waiting for the flag ensures that the first request is registered before the second is made;
    // without it either one could win.
    EXPECT_TRUE(wait_until([&] { return pm()->force.load() != 0; }, 5000));
    EXPECT_EQ(pemu_force_persist_stats_ec(pm()), -EBUSY);
    t.join();
    EXPECT_EQ(first_rc, 0);
    EXPECT_EQ(nor_u16(2ull * g), 23);
    EXPECT_EQ(calls.persist, 1);
    /* the force is over: a new one is taken */
    std::thread t2([&] { first_rc = pemu_force_persist_stats_ec(pm()); });
    t2.join();
    EXPECT_EQ(first_rc, 0);
    EXPECT_EQ(calls.persist, 2);
}

/* A normal pass waits for 16 erases; a forced one with 0 ignored bits takes 1. */
TEST_F(Pemu, NormalPassWaitsForSixteen)
{
    up();
    auto col = one_col(1, 2, 3);
    const u32 eb = 5;
    // One erase short of the threshold, so the normal pass that follows has to leave NOR alone.
    erase(col, eb, 15);
    scan_and_persist_ec_counts(pm(), 0);
    /* index of (1, 2, 3, 5) and its segment */
    u64 idx = (((u64)2 << pm()->chan_shift) | ((u64)3 << pm()->schan_shift) | eb) + pm()->ebs_per_slice;
    // Block index times block size gives a byte position, and the segment is that divided by the
    // segment size, both done with shifts.
    u64 g = (idx << pm()->eb_size_shift) >> pm()->seg_size_shift;
    EXPECT_EQ(nor_u16(2 * g), 0);
    erase(col, eb, 1);
    scan_and_persist_ec_counts(pm(), 0);
    EXPECT_EQ(nor_u16(2 * g), 16);
    erase(col, eb, 1);
    scan_and_persist_ec_counts(pm(), 0);
    // The threshold counts from the value last stored: 17 - 16 is 1, so this pass writes nothing.
    EXPECT_EQ(nor_u16(2 * g), 16);
    scan_and_persist_ec_counts(pm(), 1);
    EXPECT_EQ(nor_u16(2 * g), 17);
}

TEST_F(Pemu, RebootNotificationForcesAPass)
{
    up();
    auto col = one_col(0, 0, 0);
    // A single erase is far below the normal threshold, so only a forced pass can store it.
    erase(col, 0, 1);
    EXPECT_EQ(nor_u16(0), 0);
    plat_reboot_notify(SYS_RESTART);
    // Read straight after the notification returns, so the write must be finished inside it.
    EXPECT_EQ(nor_u16(0), 1);
}

/* Rated 65536 or more: counts are kept shifted right by 4. */
TEST_F(Pemu, HighEnduranceCardsStoreScaledCounts)
{
    svc_card_opts o;
    o.rated_pe = 65536;
    up(o);
    EXPECT_EQ(pm()->ignored_bits, 4u);
    auto col = one_col(0, 0, 0);
    erase(col, 0, 31);
    // 31 >> 4 is 1, and the low four bits are lost. The reload gives 1 << 4 = 16, not 31.
    scan_and_persist_ec_counts(pm(), 1);
    EXPECT_EQ(nor_u16(0), 1);
    restart();
    EXPECT_EQ(count(col, 0), 16u);
    /* already the current form: nothing written */
    EXPECT_EQ(pemu_conv_and_persist_ec_counts(pm()), 0);
    EXPECT_EQ(nor_u16(0), 1);
}

/* The older scaled form on a card that keeps full counts: values move up by 4. */
TEST_F(Pemu, ConvertsTheOlderScaledForm)
{
    svc_card_opts o;
    o.eb_per_schan = 16;
    ASSERT_EQ(plug(o), 0);
    const u8 v[2] = {3, 0};
    // Segment 1 lies at byte offset 2, low byte first, so its stored count is 3. It is seeded
    // before the start so that the manager loads it.
    ASSERT_EQ(nor_write(kPart, 2, v, 2), 0);
    ASSERT_EQ(start(SVC_SDF | SVC_PEMU), 0);
    EXPECT_EQ(pemu_conv_and_persist_ec_counts(pm()), 0);
    // The conversion shifts the old value left by four: 3 << 4 = 48.
    EXPECT_EQ(nor_u16(2), 48);
    EXPECT_EQ(log_count("PEMU layout conversion started on drive 'a'."), 1);
    EXPECT_EQ(log_count("PEMU layout conversion completed on drive 'a'."), 1);
    u64 first = ((u64)1 << pm()->seg_size_shift) >> pm()->eb_size_shift;
    // The table in memory has to follow the converted record, not just NOR.
    EXPECT_EQ(count(one_col(0, 0, 0), (u32)first), 48u);
}

/* A failed block write is logged and retried by the next pass. */
TEST_F(Pemu, FailedPersistIsRetried)
{
    up();
    auto col = one_col(0, 0, 0);
    erase(col, 0, 2);
    ASSERT_EQ(knob({"nor-fail", "program", "0x800000", "0x800000", "1"}), 0);
    // The single injected failure hits this pass. The count on NOR stays 0 and the segment has to
    // remain marked as unsaved.
    scan_and_persist_ec_counts(pm(), 1);
    EXPECT_EQ(log_count("ATTENTION: PE counts persist failed. rc="), 1);
    EXPECT_EQ(nor_u16(0), 0);
    // No erase happens in between, so the write can only come from the change the failed pass left
    // pending.
    scan_and_persist_ec_counts(pm(), 1);
    EXPECT_EQ(nor_u16(0), 2);
    EXPECT_EQ(log_count("ATTENTION: PE counts persist failed. rc="), 1);
}

TEST_F(Pemu, PersistRegistrationNeedsTenMinutes)
{
    up();
    EXPECT_EQ(pemu_persist_register(pm(), svc_cb_persist, dev, 599), -EINVAL);
    EXPECT_EQ(pemu_persist_register(pm(), svc_cb_persist, dev, 600), 0);
    // 600 seconds at one pass every 20 seconds makes 30 passes per callback.
    EXPECT_EQ(pm()->passes_per_cb, 30u);
}

/* Field 5 at start-up, with a recognisable record: chunk i holds i + 1. */
TEST_F(Pemu, LayoutVersionTable)
{
    struct vcase {
        const char *name;
        u16 device;
        int field;              /* -1 absent, -2 stored 0 then corrupted */
        int rc;
        int field_after;        /* -1: not checked */
        bool permuted;
        const char *log;
    };
    const vcase cases[] = {
        {"plain, no field", 0x40, -1, 0, 0, false, nullptr},
        {"remapped, field 0", 0x43, 0, 0, 1, true, "SN SVCTEST00001: INFO. Starting PEMU migration from v0 to v1(detail: a)."},
        {"plain, field 1", 0x40, 1, -EINVAL, -1, false, "SN SVCTEST00001: INFO. PEMU Version not compatible (Expected 0, Got 1)."},
        {"remapped, no field", 0x43, -1, 0, 1, false, nullptr},
        {"remapped, corrupt field", 0x43, -2, 0, 1, false, nullptr},
        {"plain, field 0", 0x40, 0, 0, 0, false, nullptr},
        {"remapped, field 1", 0x43, 1, 0, 1, false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        svc_card_opts o;
        o.device = c.device;
        o.eb_per_schan = 16;    /* a small record: NOR writes are slow */
        ASSERT_EQ(plug(o), 0);
        ASSERT_EQ(dev->pin_remap != 0, c.device == 0x43);
        ASSERT_EQ(start(SVC_SDF), 0);
        // Starts with an empty setting store, so that the field is there only if the case writes
        // it.
        ASSERT_EQ(erase_all_sdf(dev), 0);
        if (c.field >= 0 || c.field == -2)
            write_field5(c.field >= 0 ? (u16)c.field : 0);
        if (c.field == -2) {
            int found = 0;
            struct sdf *r = find_sdf(dev, SDF_FIELD_PE_LAYOUT, &found);
            ASSERT_EQ(found, 1);
            // Flips a bit of the stored value behind the store's back. The expected outcome is
            // that of a missing field: had the old 0 been believed, the record would have been
            // permuted.
            r->value[0] ^= 0x1;
        }
        /* the record's size follows the geometry: learn it from a first start */
        const u32 chans = dev->chans_per_slice;
        // Total bytes of all 16 slices divided by the segment size, rounded up so that a partial
        // segment gets a count too.
        const u32 nsegs = (u32)(((u64)dev->eb_size * chans * dev->schans_per_chan * 16 * dev->eb_per_schan +
                                 (u64)std::max<u32>(dev->eb_size, PEMU_MIN_SEG_SIZE) - 1) /
                                std::max<u32>(dev->eb_size, PEMU_MIN_SEG_SIZE));
        const u32 chunk = nsegs / (16 * chans);    /* in u16 */
        // A chunk of zero segments would make the fill loop divide by zero.
        ASSERT_GT(chunk, 0u);
        std::vector<u16> rec(nsegs, 0);
        for (u32 s = 0; s < nsegs; s++)
            rec[s] = (u16)(s / chunk + 1);
        ASSERT_EQ(nor_write(kPart, 0, rec.data(), nsegs * 2), 0);

        int before = c.log ? log_count(c.log) : 0;
        EXPECT_EQ(start(SVC_PEMU), c.rc);
        if (c.log) {
            EXPECT_EQ(log_count(c.log), before + 1);
        }
        u16 f = 0xFFFF;
        if (c.field_after >= 0) {
            EXPECT_EQ(read_field5(&f), SDF_FOUND);
            EXPECT_EQ(f, c.field_after);
        }
        std::vector<u16> want = rec;
        if (c.permuted) {
            // Eight groups of eight chunks cover the 64 chunks of four channels in 16 slices. In
            // group 0, chunk 1 trades with 4 and chunk 3 with 6.
            for (u32 m = 0; m < 8; m++) {
                std::swap_ranges(want.begin() + (8 * m + 1) * chunk, want.begin() + (8 * m + 2) * chunk,
                                 want.begin() + (8 * m + 4) * chunk);
                std::swap_ranges(want.begin() + (8 * m + 3) * chunk, want.begin() + (8 * m + 4) * chunk,
                                 want.begin() + (8 * m + 6) * chunk);
            }
            EXPECT_EQ(log_count("SN SVCTEST00001: INFO. PEMU migration completed successfully(detail: a)."), 1);
        }
        // Also checked for the refused case, where the record must be left just as it was seeded.
        EXPECT_TRUE(nor_record(nsegs) == want);
        if (!c.rc) {
            EXPECT_EQ(pm()->version, (u32)c.field_after);
            /* the counts come from the record as it stands now */
            EXPECT_EQ(count(one_col(0, 1, 0), 0), (u32)want[chunk * 1]);
        }
        unplug();
        // Clearing the flag makes the next plug start from fresh NOR, so one case's record and
        // fields do not leak into the next.
        nor_seeded = false;     /* next case on fresh NOR */
    }
}

/* A version write failing after the migration puts the v0 record back. */
TEST_F(Pemu, FailedVersionWriteRestoresTheRecord)
{
    svc_card_opts o;
    o.device = 0x43;
    o.eb_per_schan = 16;
    ASSERT_EQ(plug(o), 0);
    ASSERT_EQ(start(SVC_SDF), 0);
    // The old version is stored before the failures are armed, so the start finds a v0 record and
    // migrates it.
    write_field5(0);
    dev->ctrl->severity = 6;    /* the line is an Info one */
    dev->ctrl->catmask = 0xff;
    std::vector<u8> rec(4096);
    for (size_t i = 0; i < rec.size(); i++)
        rec[i] = (u8)(i * 7 + 1);
    // These bytes lie in another partition than the failing range, so the migration and the
    // restore can both write.
    ASSERT_EQ(nor_write(kPart, 0, rec.data(), (u32)rec.size()), 0);
    /* partition 7 of V2 cards is image [0, 0x10000) */
    ASSERT_EQ(knob({"nor-fail", "program", "0", "0x10000", "1000"}), 0);
    EXPECT_NE(start(SVC_PEMU), 0);
    EXPECT_EQ(log_count("PEMU: add_modify_sdf failed in setting pemu version."), 1);
    // The success line must not appear, because it belongs after the version has been stored.
    EXPECT_EQ(log_count("PEMU migration completed successfully"), 0);
    ASSERT_EQ(knob({"nor-fail", "off"}), 0);
    std::vector<u8> now(rec.size());
    ASSERT_EQ(nor_read(kPart, 0, now.data(), (u32)now.size()), 0);
    EXPECT_TRUE(now == rec);
}

/* The downgrade writes the v0 record from a copy and freezes the record. */
TEST_F(Pemu, DowngradeWritesV0AndFreezesTheRecord)
{
    svc_card_opts o;
    o.device = 0x43;
    o.eb_per_schan = 16;
    up(o);
    ASSERT_EQ(pm()->version, 1u);
    const u32 nsegs = pm()->num_segs;
    const u32 chunk = nsegs / (16 * dev->chans_per_slice);
    /* slice 0 channel 1 (chunk 1) is chunk 4 in v0 */
    auto col = one_col(0, 1, 0);
    erase(col, 0, 5);
    scan_and_persist_ec_counts(pm(), 1);
    std::vector<u16> v1 = nor_record(nsegs);
    // On a remapped card without a version field the record counts as v1, so channel 1 is found at
    // chunk 1.
    ASSERT_EQ(v1[chunk * 1], 5);

    ASSERT_EQ(downgrade_pemu_v1_v0(pm()), 0);
    std::vector<u16> v0 = nor_record(nsegs);
    EXPECT_EQ(v0[chunk * 4], 5);
    EXPECT_EQ(v0[chunk * 1], 0);
    u16 f = 0xFFFF;
    EXPECT_EQ(read_field5(&f), SDF_FOUND);
    EXPECT_EQ(f, 0);
    // The table in memory keeps its own order and must not be permuted along with the record.
    EXPECT_EQ(count(col, 0), 5u);

    erase(col, 0, 3);
    // Neither a forced pass nor the reboot pass may write now: counts in v1 order would spoil the
    // v0 record. Counting goes on in memory, 5 + 3 = 8.
    scan_and_persist_ec_counts(pm(), 1);
    plat_reboot_notify(SYS_RESTART);
    EXPECT_TRUE(nor_record(nsegs) == v0);
    EXPECT_EQ(count(col, 0), 8u);

    EXPECT_EQ(downgrade_pemu_v1_v0(pm()), -EINVAL);
    EXPECT_EQ(log_count("SN SVCTEST00001: CRITICAL. PEMU Downgrade failed - Version mismatch (Expected 1, Got 0)."), 1);
    stop();     /* the shutdown's pass writes nothing either */
    // Only the setting store is started. Starting the manager would find version 0 on a remapped
    // card and migrate the record to v1 again.
    ASSERT_EQ(start(SVC_SDF), 0);
    EXPECT_TRUE(nor_record(nsegs) == v0);
}

TEST_F(Pemu, RefusesBadGeometry)
{
    ASSERT_EQ(plug(), 0);
    const u32 eb = dev->eb_size;
    // 3 MiB is no power of two, and the manager works out its positions with shifts.
    dev->eb_size = 3u << 20;
    EXPECT_EQ(start(SVC_SDF | SVC_PEMU), -EINVAL);
    EXPECT_EQ(log_count("Invalid eb size and seg size in ztc_pe_mgr"), 1);
    stop();
    dev->eb_size = eb;

    /* a record whose NOR blocks exactly fill partition 2 */
    ASSERT_EQ(start(SVC_SDF | SVC_PEMU), 0);
    // Copied before the stop, since the manager's state is gone after it.
    const u64 blk = pm()->nor_params.erase_size, size = pm()->nor_params.size;
    const u64 per_eb_seg = pm()->seg_size / pm()->eb_size;     /* EBs per segment */
    const u64 ebs_per_unit = 16ull * dev->chans_per_slice * dev->schans_per_chan;
    stop();
    ASSERT_EQ(size % blk, 0u);
    // Two bytes per segment, so a NOR block holds blk / 2 counts. For example, 4 blocks of 64 KiB
    // hold 4 * 32768 = 131072.
    const u64 segs_full = (size / blk) * (blk / 2);
    dev->eb_per_schan = (u32)(segs_full * per_eb_seg / ebs_per_unit);
    // The division above rounds down. This makes sure that the record still reaches into the last
    // NOR block, which is what triggers the refusal.
    ASSERT_GT((u64)dev->eb_per_schan * ebs_per_unit / per_eb_seg, (size / blk - 1) * (blk / 2));
    EXPECT_EQ(start(SVC_SDF | SVC_PEMU), -ENOSPC);
    EXPECT_EQ(log_count("Insufficient EBs for ztc_pe_mgr, required"), 1);
}

/* Statistics: averages with bad blocks, life, the once-only low-life warning. */
TEST_F(Pemu, Statistics)
{
    svc_card_opts o;
    o.eb_per_schan = 4;
    ASSERT_EQ(plug(o), 0);
    ASSERT_EQ(start(SVC_SDF | SVC_PEMU), 0);
    const u32 E = pm()->ebs_per_db;
    const u32 R = pm()->rated_pe;
    auto col = one_col(0, 0, 0);
    erase(col, 1, 10);
    struct pemu_stats st = {};
    pemu_get_stats(pm(), &st);
    EXPECT_EQ(st.total_ec, 10u);
    EXPECT_EQ(st.max_ec, 10u);
    // The average is an integer division over all blocks of the DB, so ten erases give 0 once it
    // has more than ten blocks.
    EXPECT_EQ(st.avg_ec[0], 10u / E);
    // Life is in hundredths of a percent of the rated cycles: 10000 is an unused drive.
    EXPECT_EQ(st.life[0], (R - 10u / E) * 10000 / R);

    /* every block of DB 0 bad: each location has 4, all left out */
    struct ndm_pbn a = {};
    pemu_reset_bb_pe_count(pm());
    for (u32 i = 0; i < E; i++) {
        // Takes the table index apart again: slice by division, then channel, subchannel and block
        // from the bit fields of the remainder.
        u32 slice = i / pm()->ebs_per_slice, rem = i % pm()->ebs_per_slice;
        struct eb_col_list l = one_col(slice, rem >> pm()->chan_shift,
                                       (rem >> pm()->schan_shift) & ((1u << (pm()->chan_shift - pm()->schan_shift)) - 1));
        a.blk = rem & ((1u << pm()->schan_shift) - 1);
        pemu_update_bb_pe_count(pm(), &l, &a, 0);
    }
    st = {};
    // A marker: with no good block left there is nothing to average, so life has to stay untouched
    // while the average is set to the rated value.
    st.life[0] = 12345;
    pemu_get_stats(pm(), &st);
    EXPECT_EQ(st.avg_ec[0], R);
    EXPECT_EQ(st.life[0], 12345u);
    EXPECT_EQ(log_count("Invalid ignore bb count. DB=0 Total ebs in DB="), 1);

    /* outside the table: stops with the message */
    a.blk = 0;
    // Slices run from 0 to 15, so 16 points past the table. The update must be dropped and a
    // lookup must answer 0.
    auto bad = one_col(16, 0, 0);
    pemu_update_pe_count(pm(), &bad, &a, 0);
    EXPECT_EQ(log_count("Got a pe count update request on an invalid peb"), 1);
    EXPECT_EQ(count(bad, 0), 0u);
}

/* Life exactly 5.00 % is not low; below it the warning comes once. */
TEST_F(Pemu, LowLifeWarning)
{
    // Against 3000 rated cycles, 2850 leaves 150 * 10000 / 3000 = 500, which is 5.00 %. 2900
    // leaves 333, which is 3.33 %.
    const struct {
        u16 seeded;
        int warnings;
    } cases[] = {{2850, 0}, {2900, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seeded);
        svc_card_opts o;
        o.eb_per_schan = 16;
        ASSERT_EQ(plug(o), 0);
        // The first start is only there to learn the number of segments. The record is then seeded
        // while the manager is stopped, and the second start loads it.
        ASSERT_EQ(start(SVC_SDF | SVC_PEMU), 0);
        const u32 nsegs = pm()->num_segs;
        stop();
        std::vector<u16> rec(nsegs, c.seeded);
        ASSERT_EQ(nor_write(kPart, 0, rec.data(), nsegs * 2), 0);
        ASSERT_EQ(start(SVC_SDF | SVC_PEMU), 0);
        struct pemu_stats st = {};
        int before = log_count("WARNING. Low remaining life");
        // Asked twice on purpose, as the second query must not log the warning again.
        pemu_get_stats(pm(), &st);
        pemu_get_stats(pm(), &st);
        EXPECT_EQ(st.avg_ec[0], c.seeded);
        EXPECT_EQ(st.life[0], (3000u - c.seeded) * 10000 / 3000);
        EXPECT_EQ(log_count("WARNING. Low remaining life"), before + c.warnings);
        if (c.warnings) {
            EXPECT_EQ(log_count("SN SVCTEST00001: WARNING. Low remaining life (3.33%). Prepare to replace this drive soon."), 1);
        }
        unplug();
        nor_seeded = false;
    }
}

TEST_F(Pemu, RegisterFiles)
{
    svc_card_opts o;
    o.eb_per_schan = 4;
    up(o);
    erase(one_col(0, 0, 0), 2, 7);
    std::string info = reg_text("pemua", "info");
    EXPECT_NE(info.find("Number of NAND EBs = " + std::to_string(pm()->num_ebs) + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find("PEC bits ignored = 0\n"), std::string::npos);
    EXPECT_NE(info.find("BB Counts = "), std::string::npos);
    std::string pc = reg_text("pemua", "pe_counts");
    // The search is tied to position 0, so the text has to begin with this line. Counts are listed
    // by block, which puts the seven erases of block 2 third.
    EXPECT_EQ(pc.rfind("PE counts of DB0 = 0 0 7 0 ", 0), 0u) << pc.substr(0, 80);
    // One line for each DB and no other line breaks.
    EXPECT_EQ((u32)std::count(pc.begin(), pc.end(), '\n'), pm()->num_dbs);
}

} // namespace
