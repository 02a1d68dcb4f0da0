/* A RAID zone of a small default card attached and prepared in process
 * with the real GC linked in, and what the GC tests read of it. */
#pragma once

#include <string>

#include "bdev/bdev_disk_fixture.h"
#include "ftl/src/gc/btu_gc.h"
#include "ftl/src/gc/gc_pass.h"
#include "ftl/src/pool/btu_fseg.h"

namespace {

class GcDisk : public BdevDisk {
protected:
    void up(u32 spare = fixture_spare_pct)
    {
        struct qftl_format_param fp = {};
        fp.raid = 1;
        fp.data_attr_type = 3;      /* none */
        fp.gc_spare_pct = spare;
        ASSERT_NO_FATAL_FAILURE(attach(false, 256));
        ASSERT_EQ(prepare(&fp), 0);
        ASSERT_EQ(bd->state.load(), QFTL_STATE_READY);
        dev = bd->ftl;
        g = gc_of(dev);
        ASSERT_NE(g, nullptr);
    }
    std::string gc_text() { return reg_text(dev->ctrl->name, "gc"); }

    struct btu_device *dev = nullptr;
    struct gc_state *g = nullptr;
};

} // namespace
