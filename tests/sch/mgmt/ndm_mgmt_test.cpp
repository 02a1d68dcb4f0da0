/* Module 1 requests through the management device on a card of the
 * harness: the checks before any operation, the reads, the power and
 * temperature settings down to the setting store and the sensor, the
 * configuration refusals, and the device monitor's callbacks. */
#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ndm_fixture.h"
#include "diagnostic/pxm_mgmt.h"
#include "gen2/hw_i2c.h"
#include "kplat/host.h"
#include "pxm_ioctl.h"
#include "sch/svc/device_monitor.h"
#include "ndm/ndm_lifecycle.h"
#include "sch/mgmt/ndm_mgmt.h"
#include "ndm/ndm_registry.h"
#include "ndm/sch_dev_state.h"
#include "ndm/sch_svc.h"
#include "sch/svc/sdf.h"

namespace {

constexpr u32 KEEP = ZTCSCH_PWR_NOT_GIVEN;

class MgmtTest : public NdmTest {
protected:
    void SetUp() override
    {
        NdmTest::SetUp();
        ASSERT_EQ(plat_dev_open(PXM_DEVICE_NAME, O_RDWR, false, &f64), 0);
        ASSERT_EQ(pxmdebug_register_mgmt_callback(ZTCSCH_MGMT_MOD_ID, ndm_mgmt_fn), 0);
        registered_mgmt = true;
        rec.reset(new ndm_mgmt_options_s{});
    }
    void TearDown() override
    {
        if (registered_mgmt)
            pxmdebug_unregister_mgmt_callback(ZTCSCH_MGMT_MOD_ID, ndm_mgmt_fn);
        if (f64)
            plat_dev_close(f64);
        active_nand_st_list[0] = nullptr;
        if (dev && initialised_dev_instances[0] == dev)
            initialised_dev_instances[0] = nullptr;
        NdmTest::TearDown();
    }

    /* The 0x43 card of two controllers (12 slices), its port entered as the
     * lifecycle enters it. */
    void plug_card(u32 fmt_zones = 0)
    {
        ndm_card_opts o;
        o.device = 0x43;
        o.controllers = 2;
        o.fmt_num_zones = fmt_zones;
        ASSERT_EQ(plug(o), 0);
        active_nand_st_list[0] = st;
    }
    /* Scheduler state and device monitor, published as started. */
    void bring_up(u32 fmt_zones = 0)
    {
        plug_card(fmt_zones);
        ASSERT_EQ(up(), 0);
        ASSERT_EQ(start_stages(SVC_MON), 0);
        ASSERT_TRUE(mon_is_dm);
        initialised_dev_instances[0] = dev;
    }

    void set(u32 op, const char *name = "a", u32 version = ZTCSCH_MGMT_VERSION)
    {
        memset(rec.get(), 0, sizeof(*rec));
        rec->version = version;
        memcpy(rec->gwname, name, std::min(strlen(name) + 1, sizeof(rec->gwname)));
        rec->mgmt_op = op;
    }
    long req(unsigned long len = ZTCSCH_MGMT_LEN)
    {
        struct pxm_mgmt_s m = {PXM_MGMT_VERSION, ZTCSCH_MGMT_MOD_ID, rec.get(), len};
        return plat_dev_ioctl(f64, PXM_IOC_MGMT, (unsigned long)&m);
    }
    long set_temp(s32 throttle, s32 warning, s32 shutdown)
    {
        set(ZTCSCH_OP_SET_TEMP);
        rec->u.temperature = {shutdown, warning, throttle};
        return req();
    }
    long set_power(u32 mode, u32 limit)
    {
        set(ZTCSCH_OP_SET_POWER);
        rec->u.power = {mode, limit};
        return req();
    }
    std::vector<s32> get_temp()
    {
        set(ZTCSCH_OP_GET_TEMP);
        EXPECT_EQ(req(), 0);
        const auto &t = rec->u.temperature;
        return {t.throttle_temperature_in_c, t.warning_temperature_in_c, t.shutdown_temperature_in_c};
    }
    std::vector<u32> get_power()
    {
        set(ZTCSCH_OP_GET_POWER);
        EXPECT_EQ(req(), 0);
        return {rec->u.power.power_mode, rec->u.power.power_threshold_in_milli_watts};
    }
    /* The setting record's value, or -1000 + read_sdf's result. */
    s64 sdf_value(u16 field)
    {
        union sdf_value v = {};
        int r = read_sdf(dev, field, &v);
        return r == SDF_FOUND ? (s64)(s32)v.u32v : -1000 + r;
    }
    std::string sn(const std::string &rest) { return "SN NDMTEST00001: " + rest; }

    struct plat_dev_file *f64 = nullptr;
    bool registered_mgmt = false;
    std::unique_ptr<ndm_mgmt_options_s> rec;
};

TEST_F(MgmtTest, VersionIsAnsweredBeforeAnyCheckForBothCallerKinds)
{
    /* no card at all, a bad version and a bad drive: only the first word changes */
    auto *raw = reinterpret_cast<u8 *>(rec.get());
    memset(raw, 0xA5, ZTCSCH_MGMT_LEN);
    rec->version = 0;
    memcpy(rec->gwname, "zz", 3);
    rec->mgmt_op = ZTCSCH_OP_VERSION;
    std::vector<u8> before(raw, raw + ZTCSCH_MGMT_LEN);
    ASSERT_EQ(req(), 0);
    EXPECT_EQ(std::vector<u8>(raw, raw + 4), (std::vector<u8>{0x79, 0, 0, 0}));
    EXPECT_EQ(memcmp(raw + 4, before.data() + 4, ZTCSCH_MGMT_LEN - 4), 0);

    /* a 32-bit caller sends the same record */
    struct plat_dev_file *f32 = nullptr;
    ASSERT_EQ(plat_dev_open(PXM_DEVICE_NAME, O_RDWR, true, &f32), 0);
    const size_t map_len = 1 << 17;
    char *low = (char *)mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(low, MAP_FAILED);
    auto *r32 = reinterpret_cast<ndm_mgmt_options_s *>(low + 4096);
    memcpy(r32, before.data(), ZTCSCH_MGMT_LEN);
    auto *m = reinterpret_cast<struct pxm_mgmt_s32 *>(low);
    *m = {PXM_MGMT_VERSION, ZTCSCH_MGMT_MOD_ID, (u32)(uintptr_t)r32, (u32)ZTCSCH_MGMT_LEN};
    EXPECT_EQ(plat_dev_ioctl(f32, PXM_IOC_MGMT32, (unsigned long)(uintptr_t)m), 0);
    EXPECT_EQ(r32->version, 121u);
    EXPECT_EQ(memcmp(low + 4096 + 4, before.data() + 4, ZTCSCH_MGMT_LEN - 4), 0);
    munmap(low, map_len);
    plat_dev_close(f32);
}

TEST_F(MgmtTest, RequestsAreCheckedInOrder)
{
    bring_up();
    struct row {
        const char *what;
        unsigned long len;
        const char *name;
        u32 version;
        u32 op;
        long rc;
        const char *msg;            /* logged once; null: nothing of these */
    };
    const row rows[] = {
        {"short", 99440, "a", 121, 2, -EINVAL,
         "Length mismatch in ztcsch configuration, expected: 99441, found: 99440."},
        {"long", 99442, "a", 121, 2, -EINVAL,
         "Length mismatch in ztcsch configuration, expected: 99441, found: 99442."},
        {"past x", ZTCSCH_MGMT_LEN, "y", 121, 2, -EINVAL, nullptr},
        {"upper case", ZTCSCH_MGMT_LEN, "A", 121, 2, -EINVAL, nullptr},
        {"two letters", ZTCSCH_MGMT_LEN, "aa", 121, 2, -EINVAL, nullptr},
        {"empty", ZTCSCH_MGMT_LEN, "", 121, 2, -EINVAL, nullptr},
        {"no port before version", ZTCSCH_MGMT_LEN, "b", 120, 2, -ENODEV, nullptr},
        {"version", ZTCSCH_MGMT_LEN, "a", 120, 2, -EINVAL,
         "Format version mismatch in ztcsch MGMT ioctl, expected: 121, found: 120."},
        {"op 13", ZTCSCH_MGMT_LEN, "a", 121, 13, -EINVAL, "Invalid op 13 provided as part of MGMT request."},
        {"error simulation", ZTCSCH_MGMT_LEN, "a", 121, 1, -EINVAL, nullptr},
    };
    const char *all[] = {"Length mismatch", "Format version mismatch", "Invalid op", "Invalid drive"};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<int> counts;
        for (const char *a : all)
            counts.push_back(log_count(a));
        int want = r.msg ? log_count(r.msg) + 1 : 0;
        set(r.op, r.name, r.version);
        EXPECT_EQ(req(r.len), r.rc);
        int grew = 0;
        for (size_t i = 0; i < counts.size(); i++)
            grew += log_count(all[i]) - counts[i];
        EXPECT_EQ(grew, r.msg ? 1 : 0);
        if (r.msg) {
            EXPECT_EQ(log_count(r.msg), want);
        }
    }
    EXPECT_EQ(initialised_dev_instances[0], dev);
}

TEST_F(MgmtTest, ReadsConfigurationAndStatistics)
{
    bring_up();
    set(ZTCSCH_OP_GET_CONFIG);
    rec->u.config_opts.zones[1] = {7, 7, 7};
    rec->u.config_opts.init_config = 5;
    ASSERT_EQ(req(), 0);
    const auto &c = rec->u.config_opts;
    EXPECT_EQ(c.num_zones, 1u);
    EXPECT_EQ(c.zones[0].bi, 8);
    EXPECT_EQ(c.zones[0].num_slices, 12);
    EXPECT_EQ(c.zones[0].rps, 512);
    /* what the card does not have keeps what the caller sent */
    EXPECT_EQ(c.zones[1].bi, 7);
    EXPECT_EQ(c.init_config, 5);

    set(ZTCSCH_OP_GET_STATS);
    ASSERT_EQ(req(), 0);
    const u8 *raw = reinterpret_cast<const u8 *>(rec.get());
    u32 v;
    memcpy(&v, raw + 98817, 4);
    EXPECT_EQ(v, 100u);                 /* fixed_pt_scale */
    const auto &d = rec->u.diags;
    EXPECT_EQ(d.freeze, 0u);
    EXPECT_EQ(d.per_slice_wps, params.write_page_size);
    EXPECT_EQ(d.per_slice_ebs, params.erase_block_size);
    EXPECT_EQ(d.corvel_mhz, params.clock_mhz);
    EXPECT_EQ(d.slices_per_db, params.slices_per_db);
    EXPECT_NE(d.ndm_uuid, 0ull);
    for (u32 db = 0; db < 16; db++)
        EXPECT_EQ(d.per_db_num_missing_schan[db], 0u) << db;

    /* the P/E counts go to NOR now */
    set(ZTCSCH_OP_PERSIST_STATS_EC);
    EXPECT_EQ(req(), 0);

    /* a frozen card says so */
    dev->frozen = 1;
    set(ZTCSCH_OP_GET_STATS);
    ASSERT_EQ(req(), 0);
    EXPECT_EQ(rec->u.diags.freeze, 1u);
    dev->frozen = 0;
}

TEST_F(MgmtTest, MissingLanesAreCountedPerBoard)
{
    bring_up();
    struct ndm_zone *z = zone(0);
    ASSERT_NE(z, nullptr);
    ASSERT_GT(z->num_mscbs, 1u);
    /* lane 1 of column 0 on one DU, lanes 0 and 1 of the last column of another */
    struct mscb_sch_state *a = &z->mscbs[0], *b = &z->mscbs[1];
    const u32 last = z->ncols - 1;
    a->user_missing_lmask.store(0x2);
    b->missing_lmask = 0x3u << (2 * last);
    u32 want[16] = {};
    want[params.meta_slices[a->dus[0]->cols[0].mslice].second / params.slices_per_db]++;
    want[params.meta_slices[b->dus[0]->cols[last].mslice].first / params.slices_per_db]++;
    want[params.meta_slices[b->dus[0]->cols[last].mslice].second / params.slices_per_db]++;
    set(ZTCSCH_OP_GET_STATS);
    ASSERT_EQ(req(), 0);
    a->user_missing_lmask.store(0);
    b->missing_lmask = 0;
    for (u32 db = 0; db < 16; db++)
        EXPECT_EQ(rec->u.diags.per_db_num_missing_schan[db], want[db]) << db;
}

TEST_F(MgmtTest, CardWithoutSchedulerStateIsNotReady)
{
    plug_card();
    struct row {
        u32 op;
        long rc;
        const char *msg;
    };
    const row rows[] = {
        {ZTCSCH_OP_GET_CONFIG, -ENODEV, "Drive 'a' is not ready for ztcsch get-configuration."},
        {ZTCSCH_OP_GET_STATS, -ENOENT, nullptr},
        {ZTCSCH_OP_PERSIST_STATS_EC, -ENODEV, "Drive 'a' is not ready for ztcsch get-configuration."},
        {ZTCSCH_OP_GET_TEMP, -ENODEV, "Drive 'a' is not ready for ztcsch get-configuration."},
        {ZTCSCH_OP_RESET_DPP_CTRS, -ENODEV, "Drive 'a' is not ready to Reset DPP error counters"},
        {ZTCSCH_OP_SET_TEMP, -ENODEV, "Drive 'a' is not ready for ztcsch set-configuration."},
        {ZTCSCH_OP_ERASE_DPT, -ENODEV, "Drive 'a' is not ready for ztcsch set-configuration."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.op);
        int ready = log_count("is not ready");
        int before = r.msg ? log_count(r.msg) : 0;
        set(r.op);
        EXPECT_EQ(req(), r.rc);
        if (r.msg) {
            EXPECT_EQ(log_count(r.msg), before + 1);
        } else {
            EXPECT_EQ(log_count("is not ready"), ready);
        }
    }
}

TEST_F(MgmtTest, DppCountersReset)
{
    bring_up();
    dev->num_unrecoverable_errors_dpp = 4;
    dev->num_recovered_errors_dpp = 5;
    dev->num_recovered_errors_raid = 6;
    dev->zone_stats[0].zone_num_unrecoverable_errors_dpp = 7;
    dev->zone_stats[1].zone_num_recovered_errors_dpp = 8;
    set(ZTCSCH_OP_RESET_DPP_CTRS);
    ASSERT_EQ(req(), 0);
    EXPECT_EQ(dev->num_unrecoverable_errors_dpp.load(), 0u);
    EXPECT_EQ(dev->num_recovered_errors_dpp.load(), 0u);
    EXPECT_EQ(dev->num_recovered_errors_raid.load(), 6u);
    EXPECT_EQ(dev->zone_stats[0].zone_num_unrecoverable_errors_dpp, 0u);
    EXPECT_EQ(dev->zone_stats[1].zone_num_recovered_errors_dpp, 0u);
}

TEST_F(MgmtTest, TemperatureSettings)
{
    bring_up();
    EXPECT_EQ(get_temp(), (std::vector<s32>{78, 83, 85}));

    ASSERT_EQ(set_temp(80, -1, -1), 0);
    EXPECT_EQ(get_temp(), (std::vector<s32>{80, 83, 85}));
    EXPECT_EQ(sdf_value(SDF_FIELD_TEMP_THROTTLE), 80);
    int found = 0;
    struct sdf *r = find_sdf(dev, SDF_FIELD_TEMP_THROTTLE, &found);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, SDF_TYPE_U32);
    EXPECT_EQ(sdf_value(SDF_FIELD_TEMP_WARN), -1000 + SDF_ABSENT);
    EXPECT_EQ(sdf_value(SDF_FIELD_TEMP_OFFLINE), -1000 + SDF_ABSENT);

    struct row {
        s32 t, w, s;
    };
    const row bad[] = {{86, -1, -1}, {-1, 85, 85}, {-1, -1, -1}, {84, -1, -1}, {69, 70, 71}, {-1, -1, 86}};
    for (const row &b : bad) {
        SCOPED_TRACE(testing::Message() << b.t << "/" << b.w << "/" << b.s);
        char line[512];
        snprintf(line, sizeof(line),
                 "INFO. Drive 'a' Received (mgmt_op = 8) with invalid temperature parameters (detail: Received "
                 "(throttle = %d, warning = %d, shutdown = %d)  DM (throttle = 80, warning = 83, shutdown = 85)). ",
                 b.t, b.w, b.s);
        int before = log_count(sn(line));
        EXPECT_EQ(set_temp(b.t, b.w, b.s), -EINVAL);
        EXPECT_EQ(log_count(sn(line)), before + 1);
    }
    EXPECT_EQ(get_temp(), (std::vector<s32>{80, 83, 85}));
    EXPECT_EQ(sdf_value(SDF_FIELD_TEMP_THROTTLE), 80);

    /* all three at once, stored as three records */
    ASSERT_EQ(set_temp(76, 80, 84), 0);
    EXPECT_EQ(get_temp(), (std::vector<s32>{76, 80, 84}));
    EXPECT_EQ(sdf_value(SDF_FIELD_TEMP_WARN), 80);
    EXPECT_EQ(sdf_value(SDF_FIELD_TEMP_OFFLINE), 84);

    /* committed: the stored records come back after a reload */
    ASSERT_EQ(reload(), 0);
    ASSERT_EQ(prepare(), 0);
    EXPECT_EQ(sdf_value(SDF_FIELD_TEMP_THROTTLE), 76);
    EXPECT_EQ(sdf_value(SDF_FIELD_TEMP_OFFLINE), 84);
}

TEST_F(MgmtTest, PowerSettings)
{
    bring_up();
    struct row {
        u32 mode, limit;
        const char *msg;
    };
    auto refuse = [&](const row &b) {
        SCOPED_TRACE(testing::Message() << b.mode << "/" << b.limit);
        int before = log_count(b.msg);
        EXPECT_EQ(set_power(b.mode, b.limit), -EINVAL);
        EXPECT_EQ(log_count(b.msg), before + 1);
    };
    const row bad[] = {
        {KEEP, KEEP, "with invalid Power parameters (detail: Received (Mode = 65534, Power limit = 65534)  DM (Mode = "},
        {2, KEEP, "with invalid Power parameters (detail: Received (Mode = 2, Power limit = 65534)"},
        {0, 20000, "with invalid Power parameters (detail: Received (Mode = 0, Power limit = 20000)"},
        {1, KEEP, "cannot set Power mode as power limit is not inputted (detail: Received (Mode = 1, Power limit = 65534) DM (Mode = "},
        {1, 30000, "Power limit for drive should be in the range 12000 mW - 26000 mW for compliant mode."},
        {1, 11999, "Power limit for drive should be in the range 12000 mW - 26000 mW for compliant mode."},
    };
    for (const row &b : bad)
        refuse(b);
    EXPECT_EQ(sdf_value(SDF_FIELD_PWR_MODE), -1000 + SDF_ABSENT);
    EXPECT_EQ(sdf_value(SDF_FIELD_PWR_LIMIT), -1000 + SDF_ABSENT);

    /* turbo: a limit alone is judged by turbo's minimum, which admits none */
    ASSERT_EQ(set_power(0, KEEP), 0);
    EXPECT_EQ(get_power()[0], (u32)NDM_POWER_MODE_TURBO);
    EXPECT_EQ(sdf_value(SDF_FIELD_PWR_MODE), 0);
    const int reg_before = hw_i2c_monitor_reg(card(), 0x10);
    refuse({KEEP, 20000, "with invalid Power parameters (detail: Received (Mode = 65534, Power limit = 20000)  DM (Mode = 0, "});
    EXPECT_EQ(sdf_value(SDF_FIELD_PWR_LIMIT), -1000 + SDF_ABSENT);
    EXPECT_EQ(hw_i2c_monitor_reg(card(), 0x10), reg_before);

    ASSERT_EQ(set_power(1, 20000), 0);
    EXPECT_EQ(get_power(), (std::vector<u32>{1, 20000}));
    EXPECT_EQ(sdf_value(SDF_FIELD_PWR_MODE), 1);
    EXPECT_EQ(sdf_value(SDF_FIELD_PWR_LIMIT), 20000);
    auto sensor = [&](u32 limit) {
        u32 l = limit + dev->dm->p_margin;
        return (int)(u16)(st->rev_e ? l * 10 / 26 : l / 2);
    };
    EXPECT_EQ(hw_i2c_monitor_reg(card(), 0x10), sensor(20000));
    EXPECT_EQ(log_count(sn("INFO. Drive 'a' Power limit added/modified(detail: P(mode) = 1, P(limit) = 20000.) ")), 1);

    /* in compliant mode a limit alone is taken, judged by that mode's minimum */
    EXPECT_EQ(set_power(KEEP, 11000), -EINVAL);
    ASSERT_EQ(set_power(KEEP, 18000), 0);
    EXPECT_EQ(get_power(), (std::vector<u32>{1, 18000}));
    EXPECT_EQ(hw_i2c_monitor_reg(card(), 0x10), sensor(18000));
    EXPECT_EQ(log_count(sn("INFO. Drive 'a' Power limit added/modified(detail: P(mode) = -1, P(limit) = 18000.) ")), 1);
    EXPECT_EQ(sdf_value(SDF_FIELD_PWR_LIMIT), 18000);
}

TEST_F(MgmtTest, EraseRemovesEveryRecordAndKeepsTheMonitor)
{
    bring_up();
    ASSERT_EQ(set_temp(80, -1, -1), 0);
    ASSERT_EQ(set_power(1, 20000), 0);
    ASSERT_GE(sdf_value(SDF_FIELD_PE_LAYOUT) + 1000, -1000);    /* whatever the managers stored */
    set(ZTCSCH_OP_ERASE_DPT);
    ASSERT_EQ(req(), 0);
    for (u16 f = 0; f <= SDF_FIELD_WRG_MINOR; f++)
        EXPECT_EQ(sdf_value(f), -1000 + SDF_ABSENT) << f;
    EXPECT_EQ(get_temp(), (std::vector<s32>{80, 83, 85}));
    EXPECT_EQ(get_power(), (std::vector<u32>{1, 20000}));

    ASSERT_EQ(reload(), 0);
    ASSERT_EQ(prepare(), 0);
    EXPECT_EQ(sdf_value(SDF_FIELD_TEMP_THROTTLE), -1000 + SDF_ABSENT);
}

TEST_F(MgmtTest, ConfigurationRefusalsLeaveTheCardRunning)
{
    bring_up();
    struct row {
        const char *what;
        std::vector<std::array<s32, 3>> zones;  /* bi, slices, rps */
        u32 num_zones;                          /* 0: zones.size() */
        const char *msg;
    };
    const std::vector<row> rows = {
        {"nine zones", {{2, 2, 512}}, 9, "ztcsch configure request failed for drive 'a'. Invalid num_zones 9"},
        {"no zones", {}, 0, "ztcsch configure request failed for drive 'a'. Invalid num_zones 0"},
        {"bi 6", {{6, 0, 512}}, 0, "ztcsch configure request failed for drive 'a'. BI 6 for zone 0 not a power of 2"},
        {"bi 16", {{4, 0, 512}, {16, 0, 512}}, 0,
         "ztcsch configure request failed for drive 'a'.  Invalid bi of 16 for zone 1"},
        {"bi 1", {{1, 0, 512}}, 0, "ztcsch configure request failed for drive 'a'.  Invalid bi of 1 for zone 0"},
        {"rps", {{4, 0, 600}}, 0, "ztcsch configure request failed for drive 'a'.  Invalid rps of 600 for zone 0"},
        {"three slices", {{4, 3, 512}}, 0,
         "ztcsch configure request failed for drive 'a'. Number of slices(3) in zone 0 is not a multiple of 2"},
        {"eighteen slices", {{4, 10, 512}, {4, 8, 512}}, 0,
         "ztcsch configure request failed for drive 'a'. Invalid total number of slices 18"},
        {"negative total", {{4, -2, 512}}, 0,
         "ztcsch configure request failed for drive 'a'. Invalid total number of slices -2"},
        {"mixed bi, no slices", {{2, 0, 512}, {4, 0, 512}}, 0,
         "ztcsch configure request failed for drive 'a'. All the zones num_slices is zero, but all bi's are not same"},
        {"odd share", {{4, 0, 512}, {4, 0, 512}, {4, 0, 512}, {4, 0, 512}}, 0,
         "ztcsch configuration with 4 zones failed because slices_per_zone is not a multiple of 2 for drive 'a', "
         "slices_per_zone=3."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        set(ZTCSCH_OP_CONFIG);
        auto &c = rec->u.config_opts;
        c.num_zones = r.num_zones ? r.num_zones : (u32)r.zones.size();
        for (size_t i = 0; i < r.zones.size(); i++)
            c.zones[i] = {r.zones[i][0], r.zones[i][1], r.zones[i][2]};
        int before = log_count(r.msg);
        EXPECT_EQ(req(), -EINVAL);
        EXPECT_EQ(log_count(r.msg), before + 1);
        EXPECT_EQ(initialised_dev_instances[0], dev);
    }
    /* still served as before */
    set(ZTCSCH_OP_GET_CONFIG);
    ASSERT_EQ(req(), 0);
    EXPECT_EQ(rec->u.config_opts.num_zones, 1u);
    EXPECT_EQ(rec->u.config_opts.zones[0].num_slices, 12);
}

TEST(MgmtPerf, ThresholdIsAShareOfTheMaximumCredits)
{
    struct row {
        u32 pct;
        u64 max;
        u64 want;
    };
    const row rows[] = {
        {80, 1000, 800}, {33, 10, 3}, {100, 400000, 400000}, {0, 1000, 0},
        /* the product is taken in 32 bits */
        {50, 100000000, 7050327},
    };
    auto sds = std::make_unique<sch_dev_state>();
    for (const row &r : rows) {
        sds->max_credits = r.max;
        sds->threshold = 12345;
        sch_set_perf_threshold(sds.get(), r.pct);
        EXPECT_EQ(sds->threshold, r.want) << r.pct << "% of " << r.max;
    }
}

TEST_F(MgmtTest, MonitorCallbacks)
{
    bring_up(2);
    ASSERT_EQ(zone_count(), 2u);

    ndm_rate_limit_set_perf_threshold(dev, 80);
    EXPECT_EQ(dev->sds->threshold, dev->sds->max_credits * 80 / 100);

    static int results[2];
    static int calls;
    auto offline = [](u32 gwid, u32 pos) -> int {
        EXPECT_EQ(gwid, 0u);
        calls++;
        return pos < 2 ? results[pos] : -EINVAL;
    };
    ASSERT_EQ(ndm_register_offline_callback(offline), 0);
    const std::string line = "Offline Mode for partition";

    results[0] = results[1] = -ENODEV;
    calls = 0;
    int lines = log_count(line);
    EXPECT_EQ(ndm_call_offline_callback_for_pwr(dev), 0);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(log_count(line), lines);
    EXPECT_EQ(dev->num_temp_shutdowns.load(), 0u);

    /* one temperature episode counts once */
    u32 shutdowns = dev->num_temp_shutdowns.load();
    EXPECT_EQ(ndm_call_offline_callback_for_temp(dev), 0);
    EXPECT_EQ(dev->num_temp_shutdowns.load(), shutdowns + 1);
    EXPECT_EQ(dev->offline_for_temp.load(), 1u);
    EXPECT_EQ(ndm_call_offline_callback_for_temp(dev), 0);
    EXPECT_EQ(dev->num_temp_shutdowns.load(), shutdowns + 1);

    results[0] = -EIO;
    results[1] = -EBUSY;
    lines = log_count(line);
    EXPECT_EQ(ndm_call_offline_callback_for_pwr(dev), -EIO);
    EXPECT_EQ(log_count(line), lines + 2);
    /* a failed offline does not count */
    dev->offline_for_temp.store(0);
    EXPECT_EQ(ndm_call_offline_callback_for_temp(dev), -EIO);
    EXPECT_EQ(dev->num_temp_shutdowns.load(), shutdowns + 1);
    EXPECT_EQ(dev->offline_for_temp.load(), 0u);

    ndm_unregister_offline_callback(offline);
}

}  // namespace

namespace {

/* A configuration runs the card's initialisation with the request: first on
 * a card without scheduler state, then over a running one. */
TEST_F(MgmtTest, ConfigurationReinitialisesTheCard)
{
    plug_card();
    ASSERT_EQ(initialised_dev_instances[0], nullptr);
    auto configure = [&](u32 nz, s32 bi, s32 slices) {
        set(ZTCSCH_OP_CONFIG);
        rec->u.config_opts.num_zones = nz;
        for (u32 i = 0; i < nz; i++)
            rec->u.config_opts.zones[i] = {bi, slices, 512};
        rec->u.config_opts.init_config = -1;
        return req();
    };
    auto read_config = [&]() {
        set(ZTCSCH_OP_GET_CONFIG);
        EXPECT_EQ(req(), 0);
        return rec->u.config_opts;
    };

    ASSERT_EQ(configure(2, 4, 0), 0);
    struct ndm_dev *first = initialised_dev_instances[0];
    ASSERT_NE(first, nullptr);
    auto c = read_config();
    EXPECT_EQ(c.num_zones, 2u);
    for (u32 i = 0; i < 2; i++) {
        EXPECT_EQ(c.zones[i].bi, 4) << i;
        EXPECT_EQ(c.zones[i].num_slices, 6) << i;   /* the share of 12 slices */
        EXPECT_EQ(c.zones[i].rps, 512) << i;
    }
    ASSERT_NE(first->zones[0], nullptr);
    ASSERT_NE(first->zones[1], nullptr);
    EXPECT_EQ(first->zones[0]->slice_mask & first->zones[1]->slice_mask, 0ull);

    /* over the running instance: the old one goes, the new one has one zone */
    ASSERT_EQ(configure(1, 8, 0), 0);
    ASSERT_NE(initialised_dev_instances[0], nullptr);
    c = read_config();
    EXPECT_EQ(c.num_zones, 1u);
    EXPECT_EQ(c.zones[0].bi, 8);
    EXPECT_EQ(c.zones[0].num_slices, 12);

    /* an FTL that will not let its zone go keeps the card as it runs */
    struct ndm_dev *running = initialised_dev_instances[0];
    running->zones[0]->fmt_check = 1;
    running->zones[0]->phys_cfg_check = 1;
    auto busy = [](u32, u32) -> int { return -EBUSY; };
    ASSERT_EQ(ndm_register_ftl_zone_status_callback(busy), 0);
    const std::string refused = sn("CRITICAL. Couldn't stop device ztca. Device is busy. If a VM is running or "
                                   "hostcache is configured on the device, please stop it first.");
    EXPECT_EQ(configure(2, 4, 0), -EBUSY);
    EXPECT_EQ(log_count(refused), 1);
    EXPECT_EQ(initialised_dev_instances[0], running);
    EXPECT_EQ(read_config().num_zones, 1u);
    ndm_unregister_ftl_zone_status_callback(busy);

    down(&sch_config_sem[0]);
    EXPECT_EQ(ndm_shutdown(0), 0);
    ::up(&sch_config_sem[0]);
    EXPECT_EQ(initialised_dev_instances[0], nullptr);
}

}  // namespace
