/* The neighbours of the forward map in the form it needs until their own
 * layers exist: usb GC only counts its forced runs and the map dump has no
 * context and finds no dump. */
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/pool/btu_fseg.h"

void force_usb_gc(struct btu_device *dev) { dev->usb_gc_forced.fetch_add(1); }

int btu_paging_init(struct btu_device *) { return 0; }
int btu_paging_read_map_nodes(struct btu_device *) { return -ENOENT; }
void btu_paging_deinit(struct btu_device *) {}
