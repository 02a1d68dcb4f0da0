/* One card's scheduler state in process, built by a test stage by stage the
 * way the per-card initialisation builds it: a card folder made as the
 * host's mkcard makes it, the card brought up through the bus and the port
 * with the test as the port's higher layer, then
 *   prepare()    card record and its checks, setting records, P/E count
 *                manager with its persist callback, stored configuration,
 *                package mapping, DU map;
 *   zones()      zones, bad-block manager;
 *   dev_state()  per-device state with its workers;
 * and teardown() undoing whatever ran, in the initialisation's undo order.
 * Stages are optional: a test stops after any and looks. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "svc_fixture.h"
#include "sch/src/ndm_dev.h"
#include "sch/src/vformat_cfg.h"

struct ndm_zone;
struct hw_card;
struct dumap;
struct plat_heap;

/* One zone of a configuration request. */
struct ndm_zone_req {
    u32 bi = 0;
    u32 num_slices = 0;
    u32 rps = 0;
};

struct ndm_card_opts : svc_card_opts {
    ndm_card_opts()
    {
        serial = "NDMTEST00001";
        eb_per_schan = 64;          /* small: the NOR records of the managers stay quick to write */
    }
    /* The format request: 0s as a port report of the card hands over. */
    u32 fmt_num_zones = 0;
    u32 fmt_bi = 0;
    u32 fmt_init_config = 0;
    /* A configuration request (the management library's): none unless
     * cfg_req; then one entry per zone. */
    bool cfg_req = false;
    std::vector<ndm_zone_req> cfg_zones;
    u32 cfg_init_config = 0;
};

/* Stages that ran, in the initialisation's order (for teardown). */
#define NDM_ST_DEV 0x001            /* card record (steps up to the debug control) */
#define NDM_ST_SVC 0x002            /* setting records, P/E count manager and callback (SvcTest's started) */
#define NDM_ST_VFORMAT 0x004        /* stored configuration validated, mapping looked up */
#define NDM_ST_DUMAP 0x008
#define NDM_ST_ZONES 0x010
#define NDM_ST_B2MU 0x020
#define NDM_ST_DEVSTATE 0x040

class NdmTest : public SvcTest {
protected:
    void SetUp() override;
    void TearDown() override;

    /* Makes the card folder (first plug of the test only), opens it as a
     * host does and brings the port up. No card record yet. */
    int plug(const ndm_card_opts &o = {});
    /* Each stage returns 0 or the first error, leaving what it started for
     * teardown; a stage needs the one before. */
    int prepare();
    int zones();
    int dev_state();
    /* prepare, zones and dev_state; the first error. */
    int up();
    /* Undoes the stages that ran; safe at any point. */
    void teardown();
    /* teardown, unplug, plug again over the same folder with the same options. */
    int reload();
    /* teardown and unplug; the folder stays. */
    void unplug_card();

    struct ndm_zone *zone(unsigned i);
    unsigned zone_count();
    hw_card *card() { return pc.card; }
    const std::string &folder() { return card_dir; }

    /* The model's registers: per controller and slice, and the gateway's. */
    u32 ctrl_reg(unsigned ctrl, unsigned slice, u32 off);
    u64 gw_reg(unsigned ctrl, u32 off);

    /* The debug controls registered, one name a line. */
    std::string controls();

    /* Heap bytes, pool pages, the module's threads and the debug controls,
     * for a nothing-left check against a mark taken after plug. */
    void mark_resources();
    void expect_nothing_left();

    ndm_card_opts nopts;
    unsigned stages = 0;
    struct dumap *dumap = nullptr;  /* the DU map, kept from prepare to teardown */
    std::string base_dir;           /* the test's temporary folder holding card_dir */
    struct plat_heap *saved_heap = nullptr;
    size_t heap_mark = 0;
    u64 pages_mark = 0;
    int threads_mark = 0;
    std::string controls_mark;
    bool marked = false;

    /* The requests as the stages hand them over: fmt is filled in place by
     * the stored configuration's check; cfg is null without cfg_req. */
    struct ndm_fmt_req fmt = {};
    struct ndm_cfg_req cfg_buf = {};
    const struct ndm_cfg_req *cfg = nullptr;

    int fill_dev() override;
};
