/* An FTL instance in process through its own entry points: a model card
 * (flash type 4, or type 5 with card_opts.device 0x41) brought up by the
 * scheduler's per-card initialisation, its zone formatted, and the
 * instance started by qftl_init_basic_ftl and stopped by
 * qftl_deinit_basic_ftl.
 *   card_up(type5)   the card, flash formatted, zp read from the zone
 *   format(fp)       the FTL format of the zone (block 4096, sector 512 by
 *                    default); 0 or its error
 *   basic_up()       qftl_init_basic_ftl with zp and 65 reverse-map
 *                    contexts: dev, or null with err; out holds what the
 *                    out-parameters gave
 *   basic_down(w)    qftl_deinit_basic_ftl(w); TearDown stops a live
 *                    instance (full_down first if it is full) with write
 *                    flag 0
 *   full_up()        qftl_init_full_ftl over the basic instance, with a
 *                    pump delivering the scheduler's completions as the
 *                    block device would (kept until basic_down): 0 or its
 *                    error
 *   full_down(sync)  the shutdown's calls before qftl_deinit_basic_ftl:
 *                    qftl_deinit_write, with sync the log's commit and sync
 *                    (kind 3) and the map dump, qftl_deinit_full_ftl
 *   crash()          the instance dropped as a power cut would leave flash:
 *                    read-only first, so that its stop writes no marker
 *   restart()        the driver down and up over what flash and NOR kept */
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ftl_doubles.h"
#include "ftl_fixture.h"
#include "ftl_steps.h"
#include "ftl/src/init/btu_init.h"
#include "ftl/src/init/btu_init_knobs.h"

namespace {

struct basic_out {
    u64 ftl_block = ~0ull, ftl_sector = ~0ull, lsize = ~0ull, app_block = ~0ull;
    u32 raid5 = ~0u, raid55_dw = ~0u, ecc_rbs = ~0u, dw_blocks = ~0u, app_reserved = ~0u, api_mode = ~0u;
    u32 data_attr_type = ~0u, ecc_blocks = ~0u, dw_unused = ~0u;
    s32 err = 1;
};

class InitTest : public FtlTest {
protected:
    void SetUp() override
    {
        FtlTest::SetUp();
        ftl_doubles_reset();
    }
    void TearDown() override
    {
        if (full)
            full_down(false);
        if (dev)
            basic_down(0);
        btu_init_basic_hook = nullptr;
        btu_rebuild_least = {};
        FtlTest::TearDown();
    }

    void card_up(bool type5 = false, u32 card_ebs = 1024, u32 zone_ebs = 1024)
    {
        card_opts = small_card();
        card_opts.eb_per_schan = card_ebs;
        if (type5)
            card_opts.device = 0x41;
        eb_per_schan = zone_ebs;
        ASSERT_NO_FATAL_FAILURE(start(true, card_opts));
        ASSERT_EQ(ndm_get_zone_params(zn, &zp), 0);
    }
    /* A small type-5 zone with a large spare, formatted: the map, and so
     * the recount, stay short. */
    void small_type5_up()
    {
        ASSERT_NO_FATAL_FAILURE(card_up(true, 256, 256));
        struct qftl_format_param fp = {};
        fp.ftl_block = 4096;
        fp.ftl_sector = 512;
        fp.gc_spare_pct = 80;
        ASSERT_EQ(format(&fp), 0);
    }
    int format(struct qftl_format_param *req = nullptr)
    {
        struct qftl_format_param fp = {};
        fp.ftl_block = 4096;
        fp.ftl_sector = 512;
        fp.gc_spare_pct = fixture_spare_pct;
        const int rc = ftl_steps_prepare(zn->ctrl, zn, req ? req : &fp);
        /* The prepare reported the new card's pending reconstruction done:
         * the start-ups take the zone as it is now, as an attach does. */
        EXPECT_EQ(ndm_get_zone_params(zn, &zp), 0);
        return rc;
    }
    struct btu_device *basic_up()
    {
        out = {};
        dev = qftl_init_basic_ftl(zn->ctrl, zn->ctrl, zn, &zp, &out.ftl_block, &out.ftl_sector, &out.lsize,
                                  &out.app_block, &out.raid5, &out.raid55_dw, &out.ecc_rbs, &out.dw_blocks, &out.err,
                                  &out.app_reserved, &out.api_mode, 65, &out.data_attr_type, &out.ecc_blocks,
                                  &out.dw_unused);
        return dev;
    }
    void basic_down(u32 write = 1)
    {
        qftl_deinit_basic_ftl(dev, &zp, write);
        dev = nullptr;
        pump_stop();
    }
    int full_up()
    {
        pump_start();
        const int rc = qftl_init_full_ftl(dev, &zp, &rl_id[0], &rl_id[1]);
        full = rc == 0;
        return rc;
    }
    void full_down(bool sync = true)
    {
        qftl_deinit_write(dev);
        if (sync) {
            EXPECT_EQ(qftl_trigger_metalog_commit_and_sync(dev, 1, 3), 0);
            qftl_map_dump(dev);
        }
        qftl_deinit_full_ftl(dev, &zp);
        full = false;
    }
    void pump_start()
    {
        if (pump.joinable())
            return;
        ndm_dfc_fn_t dfc = zp.dfc_fn;
        struct ndm_zone *z = zn;
        pump_run = true;
        pump = std::thread([this, dfc, z] {
            while (pump_run.load())
                if (!dfc(z, 16))
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
        });
    }
    void pump_stop()
    {
        pump_run = false;
        if (pump.joinable())
            pump.join();
    }
    /* A read-only instance writes nothing at its stop: flash stays as the
     * cut left it. */
    void crash()
    {
        btu_set_ro(dev, "power cut\n");
        if (full)
            full_down(false);
        basic_down(0);
    }
    void restart()
    {
        if (full)
            full_down();
        if (dev)
            basic_down(1);
        down();
        ASSERT_NO_FATAL_FAILURE(start(false, card_opts));
        ASSERT_EQ(ndm_get_zone_params(zn, &zp), 0);
    }
    bool dirty() const { return dev && (dev->btu_state_flags & BTU_ST_DIRTY); }
    std::string reg(const char *file) { return reg_text(zn->ctrl->name, file); }

    ndm_card_opts card_opts;
    struct ndm_zone_params zp = {};
    basic_out out;
    bool full = false;
    u32 rl_id[2] = {};
    std::atomic<bool> pump_run{false};
    std::thread pump;
};

} // namespace
