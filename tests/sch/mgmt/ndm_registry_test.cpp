/* The FTL's callback registry: registration rules, zone announcements on
 * hand-built card records, offline calls, and on a model card the
 * subchannel lookup and the notifications that persist or store. */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "kplat/host.h"
#include "ndm_fixture.h"
#include "port_test_util.h"
#include "ndm/ndm_api.h"
#include "sch/mgmt/ndm_mgmt.h"
#include "ndm/ndm_registry.h"
#include "sch/card/ndm_stats.h"
#include "ndm/sch_svc.h"

using namespace ndm_cb;

namespace {

/* What the FTL stand-in saw, and what it answers. */
struct ftl_rec {
    // Init callbacks arrive on the announcement threads, so every callback that records takes this
    // lock. The tests read the fields without it, after the registry call has returned.
    std::mutex lock;
    /* card, physical index, data, changed */
    std::vector<std::tuple<u32, u32, void *, u32>> inits;
    std::vector<std::pair<u32, u32>> init_comps;    /* card, position */
    std::vector<std::pair<u32, u32>> offlines;      /* card, position */
    std::vector<std::array<u32, 4>> marks;          /* card, position, DU, lane */
    std::vector<int> offline_rc;                    /* by position; missing: 0 */
    // The thread that ran each init call, kept to show that no two zones shared one.
    std::vector<struct task_struct *> init_threads;
    int mark_rc = 0;
};
// The callbacks are plain functions and reach the running test's record through this pointer. It
// is valid from SetUp until TearDown, which empties the registry before clearing it.
ftl_rec *rec;

int ftl_init(struct ndm_zone *zone, u32 gwid, u32 pidx, void *data, u32 changed)
{
    std::lock_guard<std::mutex> g(rec->lock);
    EXPECT_EQ(zone->dev->card_no, gwid);
    rec->inits.emplace_back(gwid, pidx, data, changed);
    rec->init_threads.push_back(current);
    return 0;
}
int ftl_init_comp(u32 gwid, u32 pos, struct ndm_dev *dev)
{
    std::lock_guard<std::mutex> g(rec->lock);
    EXPECT_EQ(dev->card_no, gwid);
    rec->init_comps.emplace_back(gwid, pos);
    return 0;
}
int ftl_cleanup(struct ndm_zone *, u32, u32) { return 0; }
int ftl_status(u32, u32) { return 0; }
// Answers with the code set for the position; positions past the end of offline_rc succeed, so an
// empty vector means that every zone goes offline cleanly.
int ftl_offline(u32 gwid, u32 pos)
{
    std::lock_guard<std::mutex> g(rec->lock);
    rec->offlines.emplace_back(gwid, pos);
    return pos < rec->offline_rc.size() ? rec->offline_rc[pos] : 0;
}
// loc[0] is the DU and loc[1] the lane. The call is recorded even when mark_rc makes it fail.
int ftl_mark(u32 gwid, u32 pos, u32 *loc)
{
    std::lock_guard<std::mutex> g(rec->lock);
    rec->marks.push_back({gwid, pos, loc[0], loc[1]});
    return rec->mark_rc;
}
// These two are never registered. They differ from the registered functions only by address, which
// is what the unregister checks compare.
int ftl_init_other(struct ndm_zone *, u32, u32, void *, u32) { return 0; }
int ftl_init_comp_other(u32, u32, struct ndm_dev *) { return 0; }

int dmesg_count(const std::string &text) { return port_dmesg_count(text); }

/* A card record with zones that only carry what the registry reads. */
struct HandCard {
    // HandCard owns the card and its zones, while dev->zones holds plain pointers to them. The
    // object must therefore outlive any registry call that can reach the card.
    std::unique_ptr<ndm_dev> dev{new ndm_dev()};
    std::unique_ptr<ndm_zone> z[NDM_MAX_ZONES];

    // nzones must not exceed NDM_MAX_ZONES. Zones are named by card letter and position, so
    // position 1 of card 4 is "e1", and the physical index starts out equal to the position.
    HandCard(u32 gwid, u32 fmt_pass, u32 nzones)
    {
        dev->card_no = gwid;
        dev->fmt_check_pass = fmt_pass;
        dev->num_zones = nzones;
        for (u32 p = 0; p < nzones; p++) {
            z[p].reset(new ndm_zone());
            z[p]->dev = dev.get();
            z[p]->pos = p;
            z[p]->phys_idx = (s32)p;
            snprintf(z[p]->name, sizeof(z[p]->name), "%c%u", 'a' + gwid, p);
            dev->zones[p] = z[p].get();
        }
    }
    /* Format check, physical configuration check, configuration changed. */
    HandCard &zone(u32 p, u32 fmt, u32 phys, u32 changed, s32 pidx = -1)
    {
        z[p]->fmt_check = fmt;
        z[p]->phys_cfg_check = phys;
        z[p]->cfg_changed = changed;
        // The default of -1 keeps the index set by the constructor. Returning the card lets the
        // settings of several zones be chained.
        if (pidx >= 0)
            z[p]->phys_idx = pidx;
        return *this;
    }
    // Registration announces only cards found in this table, so publishing is what makes a
    // hand-built card count as started.
    void publish() { initialised_dev_instances[dev->card_no] = dev.get(); }
    ~HandCard()
    {
        // Clears the slot only if it holds this card, so a card that was never published leaves
        // the table as it is.
        if (initialised_dev_instances[dev->card_no] == dev.get())
            initialised_dev_instances[dev->card_no] = nullptr;
    }
};

class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        rec = &r;
        // The registry is global state; a callback left from another test would make the next
        // registration fail with -EEXIST.
        ndm_registry_reset();
        plat_dmesg_clear();
        plat_clock_set_speed(100);      /* the 1000 ms polls for the announcement threads */
    }
    void TearDown() override
    {
        // The reset comes before rec is cleared, so no registered callback can run with a null
        // record.
        ndm_registry_reset();
        plat_clock_set_speed(1);
        rec = nullptr;
    }
    // Zones are announced on separate threads, so their order of arrival is not fixed. Sorts a
    // copy by card, then physical index, and leaves r.inits untouched.
    std::vector<std::tuple<u32, u32, void *, u32>> sorted_inits()
    {
        auto v = r.inits;
        std::sort(v.begin(), v.end());
        return v;
    }
    ftl_rec r;
};

TEST_F(Registry, NullAndTakenSlotsAreRefusedWithTheirMessagesAndLeaveTheSlot)
{
    // reg registers either null or the real function, and slot reads the registry's global at the
    // time of the call. One loop can thus test callbacks of different types.
    struct row {
        const char *what;
        int (*reg)(bool null_fn);
        const void *(*slot)();
        const char *null_msg, *taken_msg;
    };
    // The slots are not freed between rows, so the order counts: init stands last because init
    // complete is refused once init is registered.
    static const row rows[] = {
        {"cleanup", [](bool n) { return ndm_register_cleanup_callback(n ? nullptr : ftl_cleanup); },
         [] { return (const void *)cleanup_callback; },
         "Device notify callback registration failed due to invalid callback.",
         "Device notify callback registration failed due to an existing callback."},
        {"status", [](bool n) { return ndm_register_ftl_zone_status_callback(n ? nullptr : ftl_status); },
         [] { return (const void *)ftl_zone_status_callback; },
         "Device notify callback registration failed due to invalid callback.",
         "Device notify callback registration failed due to an existing callback."},
        {"init_comp", [](bool n) { return ndm_register_init_comp_callback(n ? nullptr : ftl_init_comp); },
         [] { return (const void *)init_comp_callback; },
         "Device initialization complete callback registration failed due to invalid callback.",
         "Device initialization complete callback registration failed due to an existing callback."},
        {"offline", [](bool n) { return ndm_register_offline_callback(n ? nullptr : ftl_offline); },
         [] { return (const void *)ndm_offline_callback; },
         "Offline callback registration failed due to invalid callback.",
         "Offline callback registration failed due to an existing callback."},
        {"mark", [](bool n) { return ndm_register_mark_schan_bad_callback(n ? nullptr : ftl_mark); },
         [] { return (const void *)ndm_mark_schan_bad_callback; },
         "Mark subchannel bad in a partition callback registration failed because of invalid callback.",
         "Mark subchannel bad in a partition callback registration failed due to an existing callback."},
        {"init", [](bool n) { return ndm_register_init_callback(n ? nullptr : ftl_init, nullptr); },
         [] { return (const void *)init_callback; },
         "Device notify callback registration failed due to invalid callback.",
         "Device notify callback registration failed due to an existing callback."},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        plat_dmesg_clear();
        EXPECT_EQ(-EINVAL, w.reg(true));
        // A refused null must leave the slot empty, or the valid registration that follows would
        // fail.
        EXPECT_EQ(nullptr, w.slot());
        EXPECT_EQ(1, dmesg_count(w.null_msg));
        EXPECT_EQ(0, w.reg(false));
        const void *held = w.slot();
        EXPECT_NE(nullptr, held);
        EXPECT_EQ(-EEXIST, w.reg(false));
        // The second attempt offers the same function, so it is refused because the slot is taken,
        // whoever holds it.
        EXPECT_EQ(held, w.slot());
        EXPECT_EQ(1, dmesg_count(w.taken_msg));
    }
}

TEST_F(Registry, InitCompleteAfterInitIsRefusedAndUnregisteringFreesTheSlots)
{
    ASSERT_EQ(0, ndm_register_init_callback(ftl_init, &r));
    // The init complete slot is empty here, yet the call fails as if it were taken: a registered
    // init callback alone blocks it. Init complete therefore has to be registered first.
    EXPECT_EQ(-EEXIST, ndm_register_init_comp_callback(ftl_init_comp));
    EXPECT_EQ(nullptr, init_comp_callback);
    EXPECT_EQ(1, dmesg_count("Device initialization complete callback registration failed due to an existing callback."));

    ndm_unregister_init_callback(ftl_init);
    EXPECT_EQ(nullptr, init_callback);
    // The data pointer goes with the callback, so a later registration does not inherit it.
    EXPECT_EQ(nullptr, init_callback_data);
    EXPECT_EQ(0, ndm_register_init_comp_callback(ftl_init_comp));
    EXPECT_EQ(0, ndm_register_init_callback(ftl_init, nullptr));
    /* Nothing is announced without cards. */
    EXPECT_TRUE(r.inits.empty());
    EXPECT_TRUE(r.init_comps.empty());

    ndm_unregister_init_comp_callback(ftl_init_comp);
    ASSERT_EQ(0, ndm_register_offline_callback(ftl_offline));
    ndm_unregister_offline_callback(ftl_offline);
    EXPECT_EQ(nullptr, ndm_offline_callback);
    EXPECT_EQ(0, ndm_register_offline_callback(ftl_offline));
}

TEST_F(Registry, UnregisteringAnotherFunctionIsABrokenInvariant)
{
    ASSERT_EQ(0, ndm_register_init_callback(ftl_init, nullptr));
    ASSERT_EQ(0, ndm_register_cleanup_callback(ftl_cleanup));
    // EXPECT_DEATH runs its statement in a child process, so this process keeps its registry and
    // can check the slot afterwards. The second call dies although no init complete callback was
    // ever registered: an empty slot does not match either.
    EXPECT_DEATH(ndm_unregister_init_callback(ftl_init_other), "");
    EXPECT_DEATH(ndm_unregister_init_comp_callback(ftl_init_comp_other), "");
    EXPECT_EQ((void *)ftl_init, (void *)init_callback);
}

/* Registering init announces the zones of every started card whose two
 * checks passed, with the physical index, and init complete follows once
 * per card with a position. */
TEST_F(Registry, RegisteringInitAnnouncesCheckedZonesOfStartedCardsOnce)
{
    // The arguments are card number, card format check and number of zones. Each card below breaks
    // a different condition for being announced.
    HandCard c0(0, 1, 2), c3(3, 1, 1), c5(5, 0, 1), c7(7, 1, 2), c9(9, 1, 1);
    c0.zone(0, 1, 1, 0).zone(1, 0, 1, 1);   /* zone 1 not formatted */
    c3.zone(0, 1, 1, 1, 1);                 /* physical zone 0 failed: position 0 is index 1 */
    c5.zone(0, 1, 1, 1);                    /* card format check failed */
    c7.zone(0, 1, 0, 1).zone(1, 1, 1, 1);   /* zone 0 on other flash */
    c9.zone(0, 1, 1, 1);                    /* never published */
    c0.publish();
    c3.publish();
    c5.publish();
    c7.publish();

    // Must precede the init registration, which both blocks this one and sets off the
    // announcements.
    ASSERT_EQ(0, ndm_register_init_comp_callback(ftl_init_comp));
    ASSERT_EQ(0, ndm_register_init_callback(ftl_init, &r));

    using I = std::tuple<u32, u32, void *, u32>;
    // Card 3 reports index 1 although its zone is at position 0: init gets the physical index,
    // init complete the position. Card 5 failed its format check and appears only in the init
    // complete list; card 9 appears in neither.
    EXPECT_EQ((std::vector<I>{I{0, 0, &r, 0}, I{3, 1, &r, 1}, I{7, 1, &r, 1}}), sorted_inits());
    /* In card order; the last zone a thread served, else 0. */
    EXPECT_EQ((std::vector<std::pair<u32, u32>>{{0, 0}, {3, 0}, {5, 0}, {7, 1}}), r.init_comps);
    EXPECT_EQ(0u, c3.z[0]->cfg_changed);
    EXPECT_EQ(1u, c0.z[1]->cfg_changed);    /* not announced: kept for its announcement */
    EXPECT_EQ(1u, c7.z[0]->cfg_changed);
    /* One thread per zone, none of them the registering one. */
    std::sort(r.init_threads.begin(), r.init_threads.end());
    // std::unique finds only neighbouring duplicates, which is why the threads are sorted first.
    // Getting end() back means that each init call had a thread of its own.
    EXPECT_EQ(r.init_threads.end(), std::unique(r.init_threads.begin(), r.init_threads.end()));
    EXPECT_EQ(r.init_threads.end(), std::find(r.init_threads.begin(), r.init_threads.end(), current));

    /* The FTL reloads: the changed flag reached it once. */
    r.inits.clear();
    r.init_comps.clear();
    ndm_unregister_init_callback(ftl_init);
    ASSERT_EQ(0, ndm_register_init_callback(ftl_init, nullptr));
    // The same zones are announced again, now with the new null data. Cards 3 and 7 report changed
    // as 0 because the first announcement used the flag up.
    EXPECT_EQ((std::vector<I>{I{0, 0, nullptr, 0}, I{3, 1, nullptr, 0}, I{7, 1, nullptr, 0}}), sorted_inits());
}

/* A card init's announcement: init complete also when no zone was announced
 * or no init callback is registered; a format announces a zone once. */
TEST_F(Registry, CardInitAndFormatAnnouncements)
{
    // Neither zone is formatted. Zone 0 has a changed configuration; zone 1 has not and carries
    // physical index 1.
    HandCard c(2, 1, 2);
    c.zone(0, 0, 1, 1).zone(1, 0, 1, 0, 1);
    c.publish();
    ASSERT_EQ(0, ndm_register_init_comp_callback(ftl_init_comp));

    // The _unlocked functions do not take callback_mutex themselves, so the caller holds it around
    // them.
    down(&callback_mutex);
    ndm_announce_card_unlocked(c.dev.get());
    up(&callback_mutex);
    EXPECT_TRUE(r.inits.empty());
    // No zone was served, so the position falls back to 0.
    EXPECT_EQ((std::vector<std::pair<u32, u32>>{{2, 0}}), r.init_comps);
    EXPECT_EQ(1u, c.z[0]->cfg_changed);

    ASSERT_EQ(0, ndm_register_init_callback(ftl_init, nullptr));
    EXPECT_TRUE(r.inits.empty());           /* nothing formatted */
    r.init_comps.clear();

    using I = std::tuple<u32, u32, void *, u32>;
    down(&callback_mutex);
    // The first call sets fmt_check and announces zone 0 with changed 1. The repeat finds
    // fmt_check already set and does nothing, so the flag cannot be reported twice.
    ndm_notify_zone_format_unlocked(c.dev.get(), 0);
    ndm_notify_zone_format_unlocked(c.dev.get(), 0);    /* already formatted: left alone */
    ndm_notify_zone_format_unlocked(c.dev.get(), 1);
    ndm_notify_zone_format_unlocked(c.dev.get(), 2);    /* no such zone */
    up(&callback_mutex);
    // The list is compared unsorted: each format call finishes its announcement before the next
    // one starts.
    EXPECT_EQ((std::vector<I>{I{2, 0, nullptr, 1}, I{2, 1, nullptr, 0}}), r.inits);
    EXPECT_EQ(1u, c.z[0]->fmt_check);
    EXPECT_EQ(0u, c.z[0]->cfg_changed);
    EXPECT_TRUE(r.init_comps.empty());      /* a format never completes an init */

    r.inits.clear();
    down(&callback_mutex);
    ndm_announce_card_unlocked(c.dev.get());
    up(&callback_mutex);
    EXPECT_EQ((std::vector<I>{I{2, 0, nullptr, 0}, I{2, 1, nullptr, 0}}), sorted_inits());
    // Both zones are formatted by now, so the position is that of the last one served, 1.
    EXPECT_EQ((std::vector<std::pair<u32, u32>>{{2, 1}}), r.init_comps);
}

TEST_F(Registry, OfflineGoesToEveryPositionAndReturnsTheFirstRealFailure)
{
    struct row {
        std::vector<int> rcs;
        int want;
        int lines;
    };
    // -ENODEV does not count as a failure: it is neither returned nor logged. With -EIO and -EBUSY
    // both are logged but the first is returned; a failure at position 0 does not stop the call
    // for position 1.
    const row rows[] = {
        {{-ENODEV, -ENODEV}, 0, 0},
        {{-EIO, -EBUSY}, -EIO, 2},
        {{0, -EBUSY}, -EBUSY, 1},
        {{0, 0}, 0, 0},
    };
    HandCard c(4, 1, 2);
    c.zone(0, 1, 1, 0, 1);                  /* position 0 holds physical zone 1 */
    // Without a registered callback the call succeeds and does nothing.
    EXPECT_EQ(0, ndm_call_offline_callback(c.dev.get()));   /* no FTL */
    ASSERT_EQ(0, ndm_register_offline_callback(ftl_offline));
    /* The power limit's variant is the same call. */
    for (auto call : {ndm_call_offline_callback, ndm_call_offline_callback_for_pwr}) {
        for (const row &w : rows) {
            SCOPED_TRACE(testing::PrintToString(w.rcs));
            plat_dmesg_clear();
            r.offlines.clear();
            r.offline_rc = w.rcs;
            EXPECT_EQ(w.want, call(c.dev.get()));
            // The callback gets positions 0 and 1, although the zone at position 0 has physical
            // index 1.
            EXPECT_EQ((std::vector<std::pair<u32, u32>>{{4, 0}, {4, 1}}), r.offlines);
            EXPECT_EQ(w.lines, dmesg_count("Offline Mode for partition"));
        }
    }
    plat_dmesg_clear();
    r.offline_rc = {-EIO, -EBUSY};
    ndm_call_offline_callback(c.dev.get());
    // The zone names come from the card number: 'a' + 4 is 'e'. The codes -5 and -16 are -EIO and
    // -EBUSY.
    EXPECT_EQ(1, dmesg_count("Offline Mode for partition e0 due to high temperature failed with err -5"));
    EXPECT_EQ(1, dmesg_count("Offline Mode for partition e1 due to high temperature failed with err -16"));
}

/* ---- On a model card ---- */

class RegistryCard : public NdmTest {
protected:
    void SetUp() override
    {
        NdmTest::SetUp();
        rec = &r;
        ndm_registry_reset();
    }
    void TearDown() override
    {
        // The registry is emptied while the card still exists; the base class removes the card
        // afterwards.
        ndm_registry_reset();
        rec = nullptr;
        NdmTest::TearDown();
    }
    // Stops after the zones are built and does not run the fixture's up(). The card is therefore
    // not among the started ones, and registering init announces nothing for it.
    int bring_up()
    {
        ndm_card_opts o;
        o.eb_per_schan = 16;
        int rc = plug(o);
        if (!rc)
            rc = prepare();
        if (!rc)
            rc = zones();
        return rc;
    }
    ftl_rec r;
};

TEST_F(RegistryCard, SubchannelsMapToPositionDuAndLane)
{
    ASSERT_EQ(0, bring_up());
    ASSERT_GE(zone_count(), 1u);
    struct ndm_zone *z = zone(0);
    ASSERT_GE(z->num_dus, 2u);
    ASSERT_GE(z->ncols, 2u);
    // Takes column 1 of the last DU and the second slice of its mslice. With two lanes per column
    // that is lane 2 * 1 + 1 = 3.
    const struct ndm_du *du = &z->dus[z->num_dus - 1];
    const struct ndm_col_map &cm = du->cols[1];
    u32 second = st->ms_map[cm.mslice].second;

    /* No FTL: found, nothing to call. */
    EXPECT_EQ(0, ndm_call_mark_schan_bad_callback(dev, second, cm.chan, cm.schan));
    ASSERT_EQ(0, ndm_register_mark_schan_bad_callback(ftl_mark));
    plat_dmesg_clear();
    EXPECT_EQ(0, ndm_call_mark_schan_bad_callback(dev, second, cm.chan, cm.schan));
    ASSERT_EQ(1u, r.marks.size());
    /* The first DU holding the subchannel: lane 3 is column 1's second slice. */
    u32 loc[2], pos;
    // Several DUs may use the same subchannel, so the DU found need not be the last one. The
    // checks below compare its column with the location asked for instead of expecting a fixed DU
    // number.
    ASSERT_EQ(0, ndm_schan_to_zone_map(dev, second, cm.chan, cm.schan, loc, &pos));
    EXPECT_EQ((std::array<u32, 4>{dev->card_no, pos, loc[0], loc[1]}), r.marks[0]);
    EXPECT_EQ(3u, loc[1]);
    EXPECT_EQ(z->dus[loc[0]].cols[1].mslice, cm.mslice);
    EXPECT_EQ(z->dus[loc[0]].cols[1].chan, cm.chan);
    EXPECT_EQ(z->dus[loc[0]].cols[1].schan, cm.schan);

    // Both codes reach the caller, but only a failure other than -ENODEV is logged.
    r.mark_rc = -ENODEV;
    EXPECT_EQ(-ENODEV, ndm_call_mark_schan_bad_callback(dev, second, cm.chan, cm.schan));
    EXPECT_EQ(0, dmesg_count("Mark subchannel bad callback failed"));
    r.mark_rc = -EIO;
    EXPECT_EQ(-EIO, ndm_call_mark_schan_bad_callback(dev, second, cm.chan, cm.schan));
    EXPECT_EQ(1, dmesg_count("Mark subchannel bad callback failed (err=-5)"));

    /* A subchannel no DU uses: silent, the FTL not called. */
    plat_dmesg_clear();
    r.marks.clear();
    // First a subchannel number that no DU has, then a slice that no zone uses. Both end with
    // -ENOENT before the callback is reached.
    EXPECT_EQ(-ENOENT, ndm_call_mark_schan_bad_callback(dev, second, cm.chan, 1000));
    EXPECT_EQ(-ENOENT, ndm_call_mark_schan_bad_callback(dev, 63, cm.chan, cm.schan));
    EXPECT_TRUE(r.marks.empty());
    EXPECT_TRUE(plat_dmesg_lines().empty());
}

TEST_F(RegistryCard, DuBadOrsTheLow16BitsAndRefusesIndicesOutOfRange)
{
    ASSERT_EQ(0, bring_up());
    struct ndm_zone *z = zone(0);
    ASSERT_GE(z->num_dus, 1u);
    struct mscb_sch_state *m = z->dus[0].mscb;
    u32 before = m->user_missing_lmask.load();

    plat_dmesg_clear();
    // num_dus is the first index out of range, since DUs count from 0.
    EXPECT_EQ(-EINVAL, ndm_notify_du_bad(z, z->num_dus, 1));
    EXPECT_EQ(1, dmesg_count("DU-bad notification on invalid DU " + std::to_string(z->num_dus) +
                             "(max=" + std::to_string(z->num_dus) + ")."));
    // The index is printed as a signed number, so the largest u32 appears as -1 in the log.
    EXPECT_EQ(-EINVAL, ndm_notify_du_bad(z, (u32)-1, 1));
    EXPECT_EQ(1, dmesg_count("DU-bad notification on invalid DU -1(max="));
    EXPECT_EQ(before, m->user_missing_lmask.load());

    /* Lanes are two per column: a bit beyond them is refused, nothing kept. */
    const u32 lanes = 2 * z->ncols;
    // With four columns the lanes are bits 0 to 7, and 1 << 8 is the first bit refused. The second
    // row mixes a valid bit with such a bit: the whole mask is turned down, not just the excess.
    const struct {
        u32 mask;
        int rc;
    } marks[] = {
        {1u << lanes, -EINVAL}, {0x4u | (1u << lanes), -EINVAL}, {0x80000000u, -EINVAL},
        {0x4, 0},               {1u << (lanes - 1), 0},         {0x1, 0},
    };
    for (const auto &c : marks) {
        SCOPED_TRACE(c.mask);
        plat_dmesg_clear();
        EXPECT_EQ(c.rc, ndm_notify_du_bad(z, 0, c.mask));
        EXPECT_EQ(c.rc ? 1 : 0, dmesg_count("DU-bad notification with invalid lane mask"));
    }
    // The accepted marks add up and none replaces another: 0x4 and 0x1 give 0x5, plus the highest
    // lane. Bits set beforehand stay.
    EXPECT_EQ(before | 0x5u | (1u << (lanes - 1)), m->user_missing_lmask.load());
}

TEST_F(RegistryCard, SecureEraseAndReconfigRestartStatisticsAndPersistAgain)
{
    ASSERT_EQ(0, bring_up());
    struct ndm_zone *z = zone(0);
    struct ndm_dev::ndm_zone_stats *s = &dev->zone_stats[z->pos];
    // Brings the zone into a used state before each notification. Every error count gets a
    // non-zero value, so one that is not reset shows up.
    auto dirty = [&] {
        s->zone_flash_read_bytes.ctrs[0] += 4096;
        s->zone_user_write_bytes.ctrs[0] += 512;
        s->zone_num_unrecoverable_errors_raid = 1;
        s->zone_num_recovered_errors_raid = 2;
        s->zone_num_unrecoverable_errors_dpp = 3;
        s->zone_num_recovered_errors_dpp = 4;
        dev->persist_skip = 1;              /* a converted record suppressed persisting */
        dev->offline_for_temp = 1;
    };
    auto errors_clear = [&] {
        return !s->zone_num_unrecoverable_errors_raid && !s->zone_num_recovered_errors_raid &&
               !s->zone_num_unrecoverable_errors_dpp && !s->zone_num_recovered_errors_dpp;
    };
    // Read before dirty() adds to the counter, so the expected values below can be given relative
    // to it.
    u64 rd0 = mp_ctr_get_val(&s->zone_flash_read_bytes);
    u32 erases = dev->num_secure_erases, configs = dev->num_configs;

    dirty();
    plat_dmesg_clear();
    EXPECT_EQ(0, ndm_notify_zone_secure_erase(z));
    EXPECT_TRUE(errors_clear());
    // A secure erase clears the error counts but keeps the byte counters, so the 4096 added by
    // dirty() is still there. The reconfig further down sets those counters to 0 as well.
    EXPECT_EQ(rd0 + 4096, mp_ctr_get_val(&s->zone_flash_read_bytes));
    EXPECT_EQ(erases + 1, dev->num_secure_erases.load());
    EXPECT_EQ(0u, dev->persist_skip);
    EXPECT_EQ(0u, dev->offline_for_temp.load());
    // No skip message means that the store was not suppressed, although dirty() had set
    // persist_skip.
    EXPECT_EQ(0, log_count("NDM diags persist skipped"));

    dirty();
    EXPECT_EQ(0, ndm_notify_zone_reconfig(z));
    EXPECT_TRUE(errors_clear());
    EXPECT_EQ(0u, mp_ctr_get_val(&s->zone_flash_read_bytes));
    EXPECT_EQ(0u, mp_ctr_get_val(&s->zone_user_write_bytes));
    EXPECT_EQ(configs + 1, dev->num_configs.load());
    EXPECT_EQ(0u, dev->persist_skip);
    EXPECT_EQ(0u, dev->offline_for_temp.load());
    EXPECT_EQ(0, log_count("NDM diags persist skipped"));

    /* The statistics partition refuses writes: logged and returned, counts stay cleared. */
    ASSERT_EQ(0, knob({"nor-fail", "program", "0x100000", "0x100000", "1000"}));
    dirty();
    // The code is kept because the log line must carry the same number that the caller gets.
    int rc = ndm_notify_zone_secure_erase(z);
    EXPECT_LT(rc, 0);
    EXPECT_TRUE(errors_clear());
    EXPECT_EQ(1, log_count("Zone secure erase stat update fail(error: " + std::to_string(rc) + ")."));
    rc = ndm_notify_zone_reconfig(z);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(1, log_count("Zone reconfig stat update fail(error: " + std::to_string(rc) + ")."));
}

TEST_F(RegistryCard, ReconstructDoneClearsThePendingSlicesOnce)
{
    ASSERT_EQ(0, bring_up());
    struct ndm_zone *z = zone(0);
    ASSERT_EQ(1u, z->need_recon.load());    /* a fresh card */
    ASSERT_NE(0u, dev->recon_pending_smask & z->slice_mask);
    // Pending slices outside this zone, which the report must not touch.
    u64 others = dev->recon_pending_smask & ~z->slice_mask;

    u64 pending = dev->recon_pending_smask;

    /* The slice ids cannot be stored: still pending, so the FTL may report again. */
    ASSERT_EQ(0, knob({"nor-fail", "program", "0", "0x8000000"}));
    // A failed store changes neither the zone's flag nor the card's mask. Were either cleared, the
    // report could not be repeated as it is below.
    EXPECT_LT(ndm_notify_reconstruct_done(z), 0);
    EXPECT_EQ(1u, z->need_recon.load());
    EXPECT_EQ(pending, dev->recon_pending_smask);
    ASSERT_EQ(0, knob({"nor-fail", "off"}));

    EXPECT_EQ(0, ndm_notify_reconstruct_done(z));
    EXPECT_EQ(0u, z->need_recon.load());
    EXPECT_EQ(others, dev->recon_pending_smask);

    // need_recon is already 0, so a second report is refused and logged and the mask stays as it
    // was.
    EXPECT_EQ(-EINVAL, ndm_notify_reconstruct_done(z));
    EXPECT_EQ(1, log_count("Reconstruct done notification received on zone 0 which does not have pending "
                           "reconstruct."));
    EXPECT_EQ(others, dev->recon_pending_smask);
}

/* A temperature offline episode counts once until a zone's statistics
 * restart; a failing FTL counts nothing. */
TEST_F(RegistryCard, SecureEraseEndsTheTemperatureOfflineEpisode)
{
    ASSERT_EQ(0, bring_up());
    ASSERT_EQ(0, ndm_register_offline_callback(ftl_offline));
    u32 n = dev->num_temp_shutdowns;
    // -ENODEV counts as success here, so the first call starts an episode and adds one. The second
    // falls into the same episode and adds nothing.
    r.offline_rc = {-ENODEV, -ENODEV};
    EXPECT_EQ(0, ndm_call_offline_callback_for_temp(dev));
    EXPECT_EQ(0, ndm_call_offline_callback_for_temp(dev));
    EXPECT_EQ(n + 1, dev->num_temp_shutdowns.load());
    // The erase clears offline_for_temp, which ends the episode and lets the next successful call
    // count again.
    EXPECT_EQ(0, ndm_notify_zone_secure_erase(zone(0)));
    r.offline_rc = {-EIO, -EIO};
    // The failed call neither counts nor starts an episode; otherwise the successful call after it
    // would not bring the total to n + 2.
    EXPECT_EQ(-EIO, ndm_call_offline_callback_for_temp(dev));
    EXPECT_EQ(n + 1, dev->num_temp_shutdowns.load());
    r.offline_rc = {};
    EXPECT_EQ(0, ndm_call_offline_callback_for_temp(dev));
    EXPECT_EQ(n + 2, dev->num_temp_shutdowns.load());
}

/* A format announces a zone whose physical configuration was not checked
 * yet once the check passes on the card's own flash. */
TEST_F(RegistryCard, FormatChecksThePhysicalConfigurationBeforeAnnouncing)
{
    ASSERT_EQ(0, bring_up());
    struct ndm_zone *z = zone(0);
    ASSERT_EQ(0, ndm_register_init_callback(ftl_init, nullptr));
    ASSERT_TRUE(r.inits.empty());           /* not in initialised_dev_instances */
    // Puts the zone back to unformatted and unchecked, with a change still to be reported. The
    // format call has to run the physical check itself before it may announce the zone.
    z->fmt_check = 0;
    z->phys_cfg_check = 0;
    z->cfg_changed = 1;
    down(&callback_mutex);
    ndm_notify_zone_format_unlocked(dev, z->pos);
    ::up(&callback_mutex);
    EXPECT_EQ(1u, z->phys_cfg_check);
    using I = std::tuple<u32, u32, void *, u32>;
    EXPECT_EQ((std::vector<I>{I{dev->card_no, (u32)z->phys_idx, nullptr, 1}}), r.inits);
}

}  // namespace
