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
 *                    instance with write flag 0
 *   crash()          the instance dropped as a power cut would leave flash:
 *                    nothing more is written, then the driver goes down
 *   restart()        the driver down and up over what flash and NOR kept */
#pragma once

#include <string>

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
        return ftl_steps_prepare(zn->ctrl, zn, req ? req : &fp);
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
    }
    /* A read-only instance writes nothing at its stop: flash stays as the
     * cut left it. */
    void crash()
    {
        btu_set_ro(dev, "power cut\n");
        basic_down(0);
    }
    void restart()
    {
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
};

} // namespace
