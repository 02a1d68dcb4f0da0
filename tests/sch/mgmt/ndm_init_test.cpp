/* A card's whole scheduler bring-up and shutdown on the card harness, with
 * the FTL's callbacks played by the test. */
#include <cstring>
#include <memory>

#include "ndm_fixture.h"
#include "port/enor/enor.h"
#include "ndm/ndm_init.h"
#include "ndm/ndm_lifecycle.h"
#include "ndm/ndm_registry.h"
#include "sch/card/ndm_stats.h"
#include "sch/svc/nor_layout.h"
#include "ndm/sch_dev_state.h"
#include "ndm/sch_issue.h"
#include "ndm/sch_svc.h"
#include "sch/card/zone_state.h"

namespace {

struct ftl_rec {
    int init_comp = 0;
    u32 init_comp_pos = ~0u;
    int status_calls = 0, cleanup_calls = 0;
    int status_rc = 0, cleanup_rc = 0;
} ftl;

int ftl_init_comp(u32, u32 pos, struct ndm_dev *)
{
    ftl.init_comp++;
    ftl.init_comp_pos = pos;
    return 0;
}
int ftl_status(u32, u32)
{
    ftl.status_calls++;
    return ftl.status_rc;
}
int ftl_cleanup(struct ndm_zone *, u32, u32)
{
    ftl.cleanup_calls++;
    return ftl.cleanup_rc;
}

class NdmInit : public NdmTest {
protected:
    void SetUp() override
    {
        NdmTest::SetUp();
        ndm_registry_reset();
        ftl = {};
    }
    void TearDown() override
    {
        for (u32 g = 0; g < NDM_MAX_DEVS; g++) {
            if (initialised_dev_instances[g]) {
                ftl.status_rc = ftl.cleanup_rc = 0;
                EXPECT_EQ(0, ndm_shutdown(g));
            }
            active_nand_st_list[g] = nullptr;
        }
        ndm_registry_reset();
        eb_per_schan = 0;
        NdmTest::TearDown();
    }

    int plug_dev(u16 device)
    {
        ndm_card_opts o;
        o.device = device;
        o.eb_per_schan = 16;
        return plug(o);
    }

    /* The port's report of the card: an all-zero format request, no configuration. */
    int run_init()
    {
        struct ndm_fmt_req f = {};
        return init(st->gw_id, st, nullptr, &f, nullptr);
    }

    /* Lines of the card's "dbuf" ring holding text (information lines go
     * there only). */
    int ring_count(const std::string &text)
    {
        std::string r = reg_text("ztcscha", "dbuf");
        int n = 0;
        for (size_t at = r.find(text); at != std::string::npos; at = r.find(text, at + 1))
            n++;
        return n;
    }

    struct ndm_dev *card_dev() { return st ? initialised_dev_instances[st->gw_id] : nullptr; }

    /* Partition 8 holds rec (len bytes) followed by zeros. */
    void put_nor_stats(const void *rec, size_t len)
    {
        struct enor_part *p = nullptr;
        ASSERT_EQ(0, enor_open(st->gw_id, NOR_STATS_PART, &p));
        struct enor_params ep = {};
        ASSERT_EQ(0, enor_getparams(p, &ep));
        enor_close(p);
        ASSERT_GE(ep.size, len);
        std::vector<u8> img(ep.size, 0);
        memcpy(img.data(), rec, len);
        ASSERT_EQ(0, nor_write(NOR_STATS_PART, 0, img.data(), (u32)img.size()));
    }

    struct nor_stats_rec nor_header()
    {
        struct nor_stats_rec h = {};
        EXPECT_EQ(0, nor_read(NOR_STATS_PART, 0, &h, 4096));
        return h;
    }
};

std::unique_ptr<nor_stats_rec> stats_rec(u64 version)
{
    auto r = std::make_unique<nor_stats_rec>();
    memset(r.get(), 0, sizeof(*r));
    r->type = version * 1000;
    r->length = NOR_STATS_LEN;
    r->version = version;
    memcpy(r->magic, version == 6 ? NOR_STATS_MAGIC_V6 : NOR_STATS_MAGIC_V5, 8);
    r->blk[1][NSA_RD_REQS][3] = 42;
    return r;
}

} // namespace

TEST_F(NdmInit, FullBringUpAndShutdownLeaveNothingBehind)
{
    for (u16 device : {0x40, 0x43}) {
        SCOPED_TRACE(device);
        ASSERT_EQ(0, plug_dev(device));
        mark_resources();
        ftl = {};
        ASSERT_EQ(0, ndm_register_init_comp_callback(ftl_init_comp));

        ASSERT_EQ(0, run_init());
        struct ndm_dev *d = card_dev();
        ASSERT_NE(nullptr, d);
        EXPECT_EQ(1u, d->num_zones);
        EXPECT_NE(nullptr, d->sds);
        EXPECT_NE(nullptr, d->b2mu);
        EXPECT_NE(nullptr, d->pemu);
        EXPECT_NE(nullptr, d->dm);         /* a device monitor or the watchdog */
        EXPECT_EQ(1u, d->persist_pending);
        EXPECT_NE(std::string::npos, controls().find("ztcscha"));
        /* A fresh card: no zone announced, init complete still once. */
        EXPECT_EQ(1, ftl.init_comp);
        EXPECT_EQ(0u, ftl.init_comp_pos);
        EXPECT_EQ(1, ring_count("NOR stats is all zero for drive 'a'."));
        EXPECT_EQ(1, ring_count("Software configuration check failed on device with name a.  Consider running "
                               "ztcsave a."));

        ASSERT_EQ(0, ndm_shutdown(st->gw_id));
        EXPECT_EQ(nullptr, card_dev());
        /* Its persist on the way down wrote the card's current layout. */
        struct nor_stats_rec h = nor_header();
        EXPECT_EQ(device == 0x43 ? 6u : 5u, h.version);
        ndm_unregister_init_comp_callback(ftl_init_comp);
        expect_nothing_left();
        unplug_card();
        TearDown();
        SetUp();
    }
}

TEST_F(NdmInit, TheFtlMayRefuseAShutdownAndTheCardStaysWhole)
{
    ASSERT_EQ(0, plug_dev(0x40));
    EXPECT_EQ(-EINVAL, ndm_init_lock(NDM_MAX_DEVS, st, nullptr));
    EXPECT_EQ(-EINVAL, ndm_shutdown_lock(NDM_MAX_DEVS));

    mark_resources();
    ASSERT_EQ(0, ndm_init_lock(st->gw_id, st, nullptr));
    EXPECT_EQ(st, active_nand_st_list[st->gw_id]);
    struct ndm_dev *d = card_dev();
    ASSERT_NE(nullptr, d);
    ASSERT_EQ(0, ndm_register_ftl_zone_status_callback(ftl_status));
    ASSERT_EQ(0, ndm_register_cleanup_callback(ftl_cleanup));

    /* Zones the FTL never saw are not asked about. */
    ftl.status_rc = -EBUSY;
    EXPECT_EQ(0, ndm_shutdown(st->gw_id));
    EXPECT_EQ(0, ftl.status_calls);
    ASSERT_EQ(0, ndm_init_lock(st->gw_id, st, nullptr));
    d = card_dev();
    ASSERT_NE(nullptr, d);
    d->zones[0]->fmt_check = 1;
    d->zones[0]->phys_cfg_check = 1;

    EXPECT_EQ(-EBUSY, ndm_shutdown_lock(st->gw_id));
    EXPECT_EQ(1, ftl.status_calls);
    EXPECT_EQ(0, ftl.cleanup_calls);
    EXPECT_EQ(d, card_dev());
    EXPECT_EQ(st, active_nand_st_list[st->gw_id]);

    ftl.status_rc = 0;
    ftl.cleanup_rc = -EIO;
    EXPECT_EQ(-EIO, ndm_shutdown_lock(st->gw_id));
    EXPECT_EQ(1, log_count("Cleaning up of partition a0 failed with err=-5"));
    EXPECT_EQ(d, card_dev());
    EXPECT_EQ(st, active_nand_st_list[st->gw_id]);

    ftl.cleanup_rc = -ENODEV;
    EXPECT_EQ(0, ndm_shutdown_lock(st->gw_id));
    EXPECT_EQ(2, ftl.cleanup_calls);
    EXPECT_EQ(nullptr, card_dev());
    EXPECT_EQ(nullptr, active_nand_st_list[st->gw_id]);
    ndm_unregister_ftl_zone_status_callback(ftl_status);
    ndm_unregister_cleanup_callback(ftl_cleanup);
    expect_nothing_left();
}

TEST_F(NdmInit, ExitShutsCardsDownInThreads)
{
    ASSERT_EQ(0, plug_dev(0x40));
    mark_resources();
    ASSERT_EQ(0, ndm_init_lock(st->gw_id, st, nullptr));
    struct ndm_exit_slot slot = {st->gw_id, 0, nullptr};
    bool threads = true;
    struct task_struct *t = ndm_module_exit_threaded(&slot, &threads);
    ASSERT_NE(nullptr, t);
    EXPECT_TRUE(threads);
    EXPECT_STREQ("ndm_shutdown_th", t->comm) << "the name, cut as the OS shows it";
    while (!__atomic_load_n(&slot.done, __ATOMIC_ACQUIRE))
        msleep(10);
    EXPECT_EQ(0, kthread_stop(t));
    EXPECT_EQ(nullptr, card_dev());
    EXPECT_EQ(nullptr, active_nand_st_list[st->gw_id]);
    expect_nothing_left();
}

/* A frozen card's parked threads leave requests in its queues; its shutdown
 * still ends, so the module can unload, and says why they stayed. */
TEST_F(NdmInit, AFrozenCardWithQueuedRequestsStillShutsDown)
{
    ASSERT_EQ(0, plug_dev(0x40));
    ASSERT_EQ(0, ndm_init_lock(st->gw_id, st, nullptr));
    struct ndm_dev *d = card_dev();
    ASSERT_NE(nullptr, d);
    ASSERT_NE(nullptr, d->sds->mscbs[0]);
    /* Outlives the test: a shutdown parked by the fault would still hold it. */
    static struct msc_req queued;
    memset(&queued, 0, sizeof(queued));
    msc_req_queue_push(&d->sds->mscbs[0]->rdq, &queued);
    WRITE_ONCE(d->frozen, 1);

    struct ndm_exit_slot slot = {st->gw_id, 0, nullptr};
    bool threads = true;
    struct task_struct *t = ndm_module_exit_threaded(&slot, &threads);
    ASSERT_NE(nullptr, t);
    for (int i = 0; i < 1000 && !__atomic_load_n(&slot.done, __ATOMIC_ACQUIRE); i++)
        msleep(10);
    EXPECT_TRUE(__atomic_load_n(&slot.done, __ATOMIC_ACQUIRE)) << "the shutdown parked";
    kthread_stop(t);        /* ends a freeze's park too */
    EXPECT_EQ(0, log_count("mpscq is not empty"));
    EXPECT_EQ(1, log_count("Card 0 is frozen: shutting down without serving its queued requests"));
    EXPECT_EQ(nullptr, card_dev());
    EXPECT_EQ(nullptr, active_nand_st_list[st->gw_id]);
}

/* A late failure takes everything back; the card is not published. */
TEST_F(NdmInit, AFailedBringUpLeavesNothing)
{
    struct {
        const char *what;
        u16 device;
        u64 ebs_param;
        u64 nor_version;            /* 0: an empty partition */
        int rc;
        std::vector<std::string> logs;
    } cases[] = {
        {"v6 on a plain card", 0x40, 0, 6, -EINVAL,
         {"Validation of NOR stats failed for drive 'a'. Found version 6, type 6000 length 213692 magic "
          "0x0000763641444153. Expected version 5, type 5000, length 213692, magic 0x0000763541444153."}},
        {"eb_per_schan 3", 0x40, 3, 0, -EINVAL,
         {"eb_per_schan 3 is not a power of 2", "No partitions could be initialised."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, plug_dev(c.device));
        if (c.nor_version)
            put_nor_stats(stats_rec(c.nor_version).get(), NOR_STATS_LEN);
        mark_resources();
        int failed_before = log_count("Drive Initialization failed with error " + std::to_string(c.rc) + ".");
        eb_per_schan = c.ebs_param;
        EXPECT_EQ(c.rc, run_init());
        eb_per_schan = 0;
        for (const auto &l : c.logs)
            EXPECT_EQ(1, log_count(l)) << l;
        EXPECT_EQ(failed_before + 1,
                  log_count("Drive Initialization failed with error " + std::to_string(c.rc) + "."));
        for (u32 g = 0; g < NDM_MAX_DEVS; g++)
            EXPECT_EQ(nullptr, initialised_dev_instances[g]);
        expect_nothing_left();
        unplug_card();
        TearDown();
        SetUp();
    }
}

TEST_F(NdmInit, OlderNorStatisticsAreMigratedOneStepALoad)
{
    /* v5 on a pin-remapped card: converted, and this load persists nothing. */
    ASSERT_EQ(0, plug_dev(0x43));
    put_nor_stats(stats_rec(5).get(), NOR_STATS_LEN);
    ASSERT_EQ(0, run_init());
    struct ndm_dev *d = card_dev();
    ASSERT_NE(nullptr, d);
    ASSERT_NE(0u, d->params->gw_params_set);
    EXPECT_EQ(1, ring_count("Starting stats migration from v5 to v6 (detail: a)."));
    EXPECT_EQ(1, ring_count("stats migration completed successfully(detail: a)."));
    EXPECT_EQ(6u, ((struct nor_stats_rec *)d->nor_stats)->version);
    EXPECT_EQ(6u, nor_header().version);
    EXPECT_EQ(0, ndm_process_persist_request(d));
    EXPECT_EQ(1, ring_count("NDM diags persist skipped"));
    ASSERT_EQ(0, ndm_shutdown(st->gw_id));
    unplug_card();
    TearDown();
    SetUp();

    /* v4 there: the first step only, then a reload is asked for. */
    ASSERT_EQ(0, plug_dev(0x43));
    auto v4 = std::make_unique<nor_stats_rec_v4>();
    memset(v4.get(), 0, sizeof(*v4));
    v4->type = NOR_STATS_TYPE_V4;
    v4->length = NOR_STATS_V4_LEN;
    v4->version = NOR_STATS_VERSION_V4;
    put_nor_stats(v4.get(), sizeof(*v4));
    mark_resources();
    EXPECT_EQ(-EAGAIN, run_init());
    EXPECT_EQ(1, log_count("ERR: Reload the drivers for second migration"));
    EXPECT_EQ(1, log_count("Drive Initialization failed with error -11."));
    EXPECT_EQ(nullptr, card_dev());
    EXPECT_EQ(5u, nor_header().version);
    expect_nothing_left();

    /* The next load takes the second step. */
    ASSERT_EQ(0, run_init());
    EXPECT_EQ(1, ring_count("Starting stats migration from v5 to v6 (detail: a)."));
    EXPECT_EQ(6u, nor_header().version);
}
