/* What the FTL core asks of the layers above it that the module does not
 * carry yet (GC, the rebuilder, the bad-block handler's work), in the form
 * a module without them needs: nothing is queued and no rebuild runs. */
#include "diagnostic/pxmdebug.h"
#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/core/btu_dev.h"
#include "ftl/src/pool/btu_fseg.h"

#define NO_FAILING_SLICE 255

u32 btu_rebuild_get_failing_slice(struct btu_device *, u32) { return NO_FAILING_SLICE; }
void btu_rebuild_seg_done(struct btu_device *, u32) {}

/* A sector segment is kept until the map says otherwise. */
int get_segment_special_lbn(struct btu_device *, u32) { return -3; }

void gc_enque_rq(struct btu_device *dev, u32, u32, u32, u32 kind)
{
    PXM_DBG(dev->ctrl, "GC request kind %u dropped: no GC in this module\n", kind);
}

int add_wl_work(void *, u32, u32) { return -ENODEV; }
