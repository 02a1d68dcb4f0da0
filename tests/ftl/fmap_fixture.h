/* An FTL instance with only what its forward map needs: geometry, segment
 * records and the minimal namespaces, the map made through btu_trans_init,
 * assertions trapped, and the management device for its register files. */
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../diagnostic/pxm_dev_test.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl_doubles.h"

namespace {

struct fmap_bug {
    std::string func;
};

// Throwing leaves the asserting function at once, so nothing after the failed check runs, and
// bug_in turns the exception into that function's name. The unit is compared as well, so an
// assertion raised in another unit fails the test even if the name matches.
[[noreturn]] inline void throw_fmap_bug(const char *unit, int, const char *func, const char *)
{
    EXPECT_STREQ(unit, "drivers/ftl/btu_trans") << func;
    throw fmap_bug{func};
}

/* The function that asserted, or "". */
template <typename F> std::string bug_in(F f)
{
    try {
        f();
    } catch (const fmap_bug &b) {
        return b.func;
    }
    return "";
}

// One segment is 256 blocks of 4096 bytes, each 8 sectors of 512, and the 64 segments give 16384
// blocks. blks_per_seg_log2 is set by hand to 8 and must follow any change of BPS.
constexpr u32 SEGS = 64, BPS = 256, SPB = 8;

class FmapTest : public PxmDevice {
protected:
    void SetUp() override
    {
        PxmDevice::SetUp();
        ftl_doubles_reset();
        // Counted before the map or the namespaces exist, so TearDown can demand the same figure
        // once both are gone.
        pages0 = vmk_MemPoolPagesInUse(nemi_pool);
        plat_bug_set_trap(throw_fmap_bug);
        dev = new btu_device();
        strcpy(dev->name, "a0");
        strcpy(dev->serial, "SN0001");
        ASSERT_EQ(pxmdebug_register("ztcfmap", 9, 7, 0, &dev->ctrl, ""), 0);
        dev->ctrl->severity = 7;
        dev->blk_size = 4096;
        dev->sec_size = 512;
        dev->d.blks_per_seg = BPS;
        dev->d.blks_per_seg_log2 = 8;
        dev->d.secs_per_seg = BPS * SPB;
        dev->total_segs = SEGS;
        dev->raw_cap = (u64)SEGS * BPS * 4096;
        // 8192 blocks, half of the 16384 raw ones.
        dev->dense_cap = 8192ull * 4096;
        segs.reset(new btu_segh[SEGS]());
        for (u32 s = 0; s < SEGS; s++) {
            segs[s].sf_no = s;
            segs[s].sf_seg_type = SEG_TYPE_ACTIVE;
            // No block is mapped yet, so each segment starts with its full 256 blocks invalid.
            segs[s].inval_cnt = BPS;
        }
        dev->segh.segs = segs.get();
        ASSERT_EQ(btu_ns_early_init(dev), 0);
    }
    void TearDown() override
    {
        btu_trans_deinit(dev);
        btu_ns_deinit(dev);
        pxmdebug_unregister(dev->ctrl);
        delete dev;
        plat_bug_set_trap(nullptr);
        EXPECT_EQ(vmk_MemPoolPagesInUse(nemi_pool), pages0) << "page runs left behind";
        PxmDevice::TearDown();
    }
    void make(bool sparse, u64 feat = 0)
    {
        dev->feature_word = (sparse ? BTU_FEAT_SPARSE : 0) | feat;
        ASSERT_EQ(btu_trans_init(dev), 0);
    }
    /* A text register file read whole, request by request. */
    std::string read_file(const std::string &file, u64 len = PXM_PROC_BUF_SIZE)
    {
        std::string out;
        s64 it = 0;
        // Each reply's iterator starts the next request and -1 ends the file; a failed reply
        // breaks out, since its iterator might never reach -1.
        while (it != -1) {
            proc_reply r = proc(false, {'r', "ztcfmap", file, len, it});
            EXPECT_EQ(r.rc, 0) << file;
            if (r.rc)
                break;
            out += r.answer;
            it = r.iterator;
        }
        return out;
    }
    int change(u32 ns, u64 lbn, u32 t, u32 flags, u32 cls = 0, u8 bit = 0)
    {
        // The entry is written under its lbn's lock, and rc is held over the unlock so that a
        // refused change still releases it.
        btu_trans_lock_lbn(dev, ns, lbn, nullptr);
        int rc = btu_trans_write_map_pbn(dev, ns, lbn, t, flags, cls, 0, bit);
        btu_trans_unlock_lbn(dev, ns, lbn, nullptr);
        return rc;
    }
    u32 lookup(u32 ns, u64 lbn)
    {
        u32 t;
        btu_trans_read_map_pbn(dev, ns, lbn, &t, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0);
        return t;
    }

    btu_device *dev = nullptr;
    std::unique_ptr<btu_segh[]> segs;
    u64 pages0 = 0;
};

} // namespace
