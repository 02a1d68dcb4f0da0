/* The later layers the space layer calls, as the tests need them: the
 * rebuilder's failing slice, settable per DU. */
#include "ftl/src/core/btu_dev.h"

u32 ftl_failing_slice[BTU_MAX_POOLS];

/* No rebuild runs until one is set. */
static const int failing_none = [] {
    for (auto &s : ftl_failing_slice)
        s = 255;
    return 0;
}();

u32 btu_rebuild_get_failing_slice(struct btu_device *, u32 du)
{
    return du < BTU_MAX_POOLS ? ftl_failing_slice[du] : 255;
}

#include "ftl/src/pool/btu_fseg.h"
#include "ftl_doubles.h"
#include "kplat/printk.h"

struct ftl_doubles ftl_dbl;

void ftl_doubles_reset()
{
    ftl_dbl = {};
    ftl_dbl.special_lbn = -3;
    ftl_dbl.sizes.node_size = 4096;
    btu_trans_sizes_fixed = nullptr;
}

static const int doubles_set = [] {
    ftl_doubles_reset();
    return 0;
}();

int get_segment_special_lbn(struct btu_device *, u32) { return ftl_dbl.special_lbn; }

void ftl_doubles_fix_sizes() { btu_trans_sizes_fixed = &ftl_dbl.sizes; }

int add_wl_work(void *, u32 eb, u32 mode)
{
    __atomic_add_fetch(&ftl_dbl.wl_works, 1, __ATOMIC_RELAXED);
    ftl_dbl.wl_last_eb = eb;
    ftl_dbl.wl_last_mode = mode;
    printk("ftlstub add_wl_work eb %u mode %u\n", eb, mode);
    return ftl_dbl.wl_work_rc;
}

void btu_rebuild_seg_done(struct btu_device *, u32) { __atomic_add_fetch(&ftl_dbl.rebuilt, 1, __ATOMIC_RELAXED); }
