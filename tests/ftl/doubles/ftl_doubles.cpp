/* The later layers the space layer calls, as the tests need them: the
 * rebuilder's failing slice, settable per DU. The rebuild's doubles are
 * weak: a program that links the rebuild (ftl/src/rebuild) runs the real
 * one. */
#include <cstring>

#include "ftl/src/core/btu_dev.h"
#include "ftl/src/rebuild/btu_rebuild.h"

#define WEAK __attribute__((weak))

u32 ftl_failing_slice[BTU_MAX_POOLS];

/* No rebuild runs until one is set. */
static const int failing_none = [] {
    for (auto &s : ftl_failing_slice)
        s = 255;
    return 0;
}();

WEAK u32 btu_rebuild_get_failing_slice(struct btu_device *, u32 du)
{
    return du < BTU_MAX_POOLS ? ftl_failing_slice[du] : 255;
}

#include "ftl/src/pool/btu_fseg.h"
#include "ftl/doubles/ftl_doubles.h"
#include "kplat/printk.h"

struct ftl_doubles ftl_dbl;
struct btu_rebuild_least btu_rebuild_least;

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

WEAK void btu_rebuild_seg_done(struct btu_device *, u32) { __atomic_add_fetch(&ftl_dbl.rebuilt, 1, __ATOMIC_RELAXED); }

WEAK int btu_rebuild_init(struct btu_device *dev, const struct ndm_zone_params *)
{
    dev->rebuild_multi = 0;
    const int rc = btu_rebuild_least.init_rc;
    if (rc > 0)
        dev->rebuild_multi = btu_rebuild_least.multi;
    return rc;
}

WEAK void btu_rebuild_deinit(struct btu_device *dev)
{
    dev->rebuild_multi = 0;
    dev->rebuild_pools = 0;
}

/* No thread takes a pool: the start-up goes on at once. */
WEAK int btu_rebuild_data_trigger(struct btu_device *) { return 0; }
WEAK void btu_rebuild_wait_for_init(struct btu_device *dev)
{
    __atomic_and_fetch(&dev->btu_state_flags, ~BTU_ST_REBUILD_INIT, __ATOMIC_RELEASE);
}
WEAK void btu_rebuilders_exit(struct btu_device *) {}
WEAK int btu_rebuild_get_status(struct btu_device *, struct qftl_rebuild_status *st)
{
    memset(st, 0, sizeof(*st));
    return -EINVAL;
}
