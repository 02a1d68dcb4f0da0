/* The neighbours of the forward map in the form it needs until their own
 * layers exist: usb GC only counts its forced runs. */
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/pool/btu_fseg.h"

void force_usb_gc(struct btu_device *dev) { dev->usb_gc_forced.fetch_add(1); }
