/* Retiring a failing erase block: the mark in the scheduler's bad-block
 * map, with the bad erase-block counts and the spare-reserve warnings and
 * read-only limit that follow from it. */
#define BTU_SRC "btu_markbad.cpp"
#include "diagnostic/pxmdebug.h"
#include "ftl/src/core/btu_assert.h"
#include "ftl/src/core/btu_params.h"
#include "ftl/src/reloc/btu_reloc.h"

int eb_markbad(struct btu_device *dev, struct bbh_reloc_ctx *, u32 eb, u32 mode, u32 reason)
{
    dev->reloc_counts.eb_markbads.fetch_add(1, std::memory_order_relaxed);
    const u64 off = (u64)eb * dev->eb_size;
    const u32 pool = (u32)(off / dev->du_size);
    BTU_ASSERT(pool < BTU_MAX_POOLS);
    /* A forced mark names the DU's own slices; the others leave the lanes
     * to the bad-block manager. */
    const int rc = mode == RELOC_MB_FORCED ? ftl_mark_bad_caller_ro(dev, off, dev->du[pool].missing_mask, 1)
                                           : ftl_mark_bad_caller_ro(dev, off, 0xFF, 0);
    if (!rc)
        return 0;
    if (mode == RELOC_MB_PENDING)
        return 0;
    if (!qftl_is_ro(dev))
        btu_set_ro(dev, "Failed to mark a block bad with error %d\n", rc);
    PXM_ERR(dev->ctrl, "Markbad failed at %llu ret %d for relocation type %d\n", (unsigned long long)off, rc,
            (int)reason);
    return rc;
}
