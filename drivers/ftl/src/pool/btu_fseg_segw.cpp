/* The one call through which the space layer brings a segment's header to
 * flash: the segment-header writer, which keeps the queued mark (state
 * 0x80) while a header waits in its pending list. Tests of the erase
 * path's timing may put a writer of their own in its place. */
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/seg/btu_segh_io.h"

btu_fseg_hdr_writer_fn btu_fseg_hdr_writer;

int btu_fseg_write_header(struct btu_device *dev, struct btu_segh *seg, u32 mode)
{
    return btu_fseg_hdr_writer ? btu_fseg_hdr_writer(dev, seg, mode) : btu_seg_write(dev, seg, mode);
}
