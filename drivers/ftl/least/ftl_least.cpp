/* What the FTL core asks of the layers above it that the module does not
 * carry yet, in the form a module without them needs. Wear-level work goes
 * to the bad-block handler. */
#include "diagnostic/pxmdebug.h"
#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/bbh/btu_bbh.h"
#include "ftl/src/core/btu_dev.h"
#include "ftl/src/pool/btu_fseg.h"

/* A sector segment is kept until the map says otherwise. */
int get_segment_special_lbn(struct btu_device *, u32) { return -3; }

int add_wl_work(void *bbh, u32 eb, u32 mode) { return bbh_add_wl_work(bbh, eb, mode); }
