/* The namespace manager before namespaces exist: no device runs in sparse
 * mode, so no device has a manager. */
#include "ftl/bdev/ns/qns.h"

int qns_module_init(void) { return 0; }
void qns_module_exit(void) {}
void *qns_add_one_ns0(struct pxm_bdev *, struct btu_device *, const char *, u64, u32, u64) { return nullptr; }
int qns_remove_one_ns0(void *) { return 0; }
int qns_do_cleanup(void *, int) { return 0; }
void qns_do_io_not_ready_callbacks(void *) {}
