/*
 * Brings a model card up step by step for a test and takes it down again. plug makes the card's
 * folder at first use; prepare builds the device record and its format, zones and dev_state build
 * on that, and up runs the three in order. Finished steps set bits in stages, which let the next
 * step run and tell teardown what to undo, in reverse, so a bring-up that failed halfway is undone
 * too. Each test has a module heap of its own, and mark_resources with expect_nothing_left
 * compares what is in use at two moments.
 */
#include "ndm_fixture.h"
#include "gen2/hw_rings.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "frame/hw_folder.h"
#include "gen2/hw_ctrl.h"
#include "kplat/host.h"
#include "kplat/mem.h"
#include "kplat/sched.h"
#include "sch/b2mu/b2mu_main.h"
#include "sch/src/diags.h"
#include "sch/src/dumap.h"
#include "sch/src/ndm_stats.h"
#include "sch/src/sch_dev_state.h"
#include "sch/src/sch_tables.h"
#include "sch/src/zone_state.h"

namespace {

// Installed as persist_fn; arg must point to the ndm_dev itself, as it is cast without a check.
int persist_request(void *arg) { return ndm_process_persist_request((struct ndm_dev *)arg); }

} // namespace

void NdmTest::SetUp()
{
    /* A heap of the test's own, so what a card leaves behind shows. */
    saved_heap = THIS_MODULE->heap;
    // Swapped in before SvcTest::SetUp and destroyed only after SvcTest::TearDown, so that what
    // the base takes from the module's heap goes back to the same one.
    THIS_MODULE->heap = plat_heap_create("ndm_test", 1 << 20, 1ull << 32);
    SvcTest::SetUp();
    /* What the module start fills before any card comes up. */
    sch_module_init();
    diags_module_init();
    char tmpl[] = "/tmp/ndm_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_dir = tmpl;
    stages = 0;
    marked = false;
    persist_fn = persist_request;
}

void NdmTest::TearDown()
{
    teardown();
    SvcTest::TearDown();
    /* Whatever the card model kept in its folder (EWT, page states) goes
     * with the test's own temporary folder. */
    card_dir.clear();
    if (!base_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(base_dir, ec);
        EXPECT_FALSE(ec) << base_dir << ": " << ec.message();
    }
    base_dir.clear();
    plat_heap_destroy(THIS_MODULE->heap);
    THIS_MODULE->heap = saved_heap;
}

int NdmTest::plug(const ndm_card_opts &o)
{
    nopts = o;
    // A folder already made is used again, so a card plugged after unplug_card keeps what was
    // stored in it; the options for mkcard then have no effect.
    if (card_dir.empty()) {
        /* mkcard names the card after its folder. */
        card_dir = base_dir + "/" + (o.serial ? o.serial : "NDMTEST00001");
        hw_mkcard_args a;
        a.device = o.device;
        if (o.controllers)
            a.controllers = o.controllers;
        if (o.part)
            a.part = std::string(o.part);
        if (o.eb_per_schan)
            a.eb_per_schan = o.eb_per_schan;
        std::string err;
        int rc = hw_mkcard(card_dir, a, &err);
        if (rc) {
            ADD_FAILURE() << "mkcard " << card_dir << ": " << err;
            // Cleared so that the next plug runs mkcard again and does not take the failed folder
            // for a card.
            card_dir.clear();
            return rc;
        }
    }
    return SvcTest::plug(o);
}

/* The card record is prepare's to build. */
int NdmTest::fill_dev() { return 0; }

int NdmTest::prepare()
{
    if (!st || dev)
        return st ? -EBUSY : -ENODEV;
    fmt = {};
    fmt.num_zones = nopts.fmt_num_zones;
    fmt.bi = nopts.fmt_bi;
    fmt.init_config = nopts.fmt_init_config;
    cfg = nullptr;
    if (nopts.cfg_req) {
        cfg_buf = {};
        cfg_buf.num_zones = (u32)nopts.cfg_zones.size();
        for (size_t i = 0; i < nopts.cfg_zones.size() && i < 16; i++)
            cfg_buf.zones[i] = {(s32)nopts.cfg_zones[i].bi, (s32)nopts.cfg_zones[i].num_slices,
                                (s32)nopts.cfg_zones[i].rps};
        cfg_buf.init_config = (s32)nopts.cfg_init_config;
        cfg = &cfg_buf;
    }

    int rc = ndm_dev_prepare(st, cfg, &dev);
    if (rc)
        return rc;
    // Set at once, so that teardown undoes the record even when a later step of prepare fails.
    stages |= NDM_ST_DEV;
    params = *dev->params;
    stages |= NDM_ST_SVC;
    rc = start_stages(SVC_SDF | SVC_PEMU);
    if (rc)
        return rc;

    rc = validate_get_dev_format(dev, &fmt, &dev->fmt_check_pass, &dev->cfg_valid, &dev->pe_conv_pending);
    if (rc)
        return rc;
    ndm_dev_set_v2x(dev, fmt.num_zones);
    stages |= NDM_ST_VFORMAT;

    ndm_dev_find_mapping(dev, fmt.num_zones, fmt.bi / 2);
    ndm_dev_apply_fmt_req(dev, &fmt);
    dumap = ndm_dev_alloc_dumap(dev);
    if (!dumap)
        return -ENOMEM;
    stages |= NDM_ST_DUMAP;
    return 0;
}

int NdmTest::zones()
{
    if (!(stages & NDM_ST_DUMAP) || stages & NDM_ST_ZONES)
        return -ENODEV;
    int rc = init_zone_state(dev, cfg, dumap);
    if (rc)
        return rc;
    stages |= NDM_ST_ZONES;
    // If this fails, NDM_ST_ZONES stays set without NDM_ST_B2MU: dev_state then refuses to run,
    // and teardown still cleans up the zone state.
    rc = start_stages(SVC_B2MU);
    if (rc)
        return rc;
    stages |= NDM_ST_B2MU;
    return 0;
}

int NdmTest::dev_state()
{
    if (!(stages & NDM_ST_B2MU) || stages & NDM_ST_DEVSTATE)
        return -ENODEV;
    int rc = sch_dev_state_init(dev, dumap);
    if (rc)
        return rc;
    stages |= NDM_ST_DEVSTATE;
    return 0;
}

int NdmTest::up()
{
    int rc = prepare();
    if (!rc)
        rc = zones();
    if (!rc)
        rc = dev_state();
    return rc;
}

void NdmTest::teardown()
{
    /* Ops a test issued finish before the buffers they move are unmapped,
     * as the card is quiet before a shutdown frees them. */
    if (card()) {
        // EXPECT and not ASSERT, which would return here and leave everything below standing.
        EXPECT_TRUE(hw_rings_wait_idle(card(), 10000));
    }
    if (stages & NDM_ST_DEVSTATE)
        sch_dev_state_cleanup(dev);
    if (started & SVC_B2MU) {
        // Shut down ahead of the zones, the reverse of the order in zones(). The cleared bit tells
        // the later stop() that this service is no longer started.
        b2mu_shutdown(dev->b2mu);
        dev->b2mu = nullptr;
        started &= ~SVC_B2MU;
    }
    if (stages & NDM_ST_ZONES)
        cleanup_zone_state(dev);
    if (stages & NDM_ST_DUMAP) {
        ndm_dev_free_dumap(dumap);
        dumap = nullptr;
    }
    /* The P/E persist callback, the P/E count manager, the setting records. */
    stop();
    if (stages & NDM_ST_DEV) {
        ndm_dev_unprepare(dev);
        dev = nullptr;
    }
    // With no bits left a second call undoes nothing more, which TearDown relies on after a test
    // has called unplug_card itself.
    stages = 0;
}

void NdmTest::unplug_card()
{
    teardown();
    unplug();
}

// Plugs the same card again from its kept folder but builds no device; a test that needs one calls
// up() afterwards.
int NdmTest::reload()
{
    ndm_card_opts o = nopts;
    unplug_card();
    return plug(o);
}

struct ndm_zone *NdmTest::zone(unsigned i)
{
    return dev && i < dev->num_zones && i < NDM_MAX_ZONES ? dev->zones[i] : nullptr;
}

unsigned NdmTest::zone_count() { return dev ? dev->num_zones : 0; }

u32 NdmTest::ctrl_reg(unsigned ctrl, unsigned slice, u32 off)
{
    // Without a card the result is all ones, as a read from an absent PCI device gives.
    return pc.card ? hw_ctrl_reg(pc.card, ctrl, slice, off) : ~0u;
}

u64 NdmTest::gw_reg(unsigned ctrl, u32 off)
{
    return pc.card ? hw_ctrl_gw_reg(pc.card, ctrl, off) : ~0ull;
}

std::string NdmTest::controls()
{
    std::vector<char> buf(1 << 16);
    int n = pxmdebug_dir(buf.data(), buf.size());
    return std::string(buf.data(), n > 0 ? (size_t)n : 0);
}

// Call it after SetUp, which clears marked and makes a new heap, and before the work whose
// leftovers are to be found.
void NdmTest::mark_resources()
{
    heap_mark = plat_heap_in_use(THIS_MODULE->heap);
    pages_mark = vmk_MemPoolPagesInUse(nemi_pool);
    threads_mark = plat_module_threads_alive(THIS_MODULE);
    controls_mark = controls();
    marked = true;
}

void NdmTest::expect_nothing_left()
{
    ASSERT_TRUE(marked);
    // Equality and not an upper bound, so use below the mark fails too. The controls are compared
    // as text, so one replaced by another shows even when their number is the same.
    EXPECT_EQ(plat_heap_in_use(THIS_MODULE->heap), heap_mark);
    EXPECT_EQ(vmk_MemPoolPagesInUse(nemi_pool), pages_mark);
    EXPECT_EQ(plat_module_threads_alive(THIS_MODULE), threads_mark);
    EXPECT_EQ(controls(), controls_mark);
}
