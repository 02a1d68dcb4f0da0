/* The one call through which the space layer brings a segment's header to
 * flash. The segment-header writer sets the queued mark (state 0x80) while
 * a header waits in its pending list. */
#include "btu_fseg.h"

btu_fseg_hdr_writer_fn btu_fseg_hdr_writer;

int btu_fseg_write_header(struct btu_device *dev, struct btu_segh *seg, u32 mode)
{
    if (qftl_is_ro(dev))
        return -EROFS;
    return btu_fseg_hdr_writer ? btu_fseg_hdr_writer(dev, seg, mode) : -EOPNOTSUPP;
}
