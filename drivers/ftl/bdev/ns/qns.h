/* The namespace manager as the front end calls it. */
#pragma once

#include "kplat/types.h"

struct pxm_bdev;
struct btu_device;

int qns_module_init(void);
void qns_module_exit(void);
/* The device's manager, or none. */
void *qns_add_one_ns0(struct pxm_bdev *bd, struct btu_device *ftl, const char *name, u64 lsize, u32 max_io,
                      u64 ftl_block);
int qns_remove_one_ns0(void *mgr);
int qns_do_cleanup(void *mgr, int flag);
void qns_do_io_not_ready_callbacks(void *mgr);
