/* Prepare and the table of supported configurations. */
#pragma once

#include "ftl/bdev/core/pxm_bdev.h"

struct sup_config {
    u8 bi;
    u32 rps;
    u32 fs;
    u32 fb;
    u8 raid;
    const char *remarks;
};

/* Ended by a row whose bi is 0. */
extern const struct sup_config sup_configs[];

int size_check(struct pxmdebug_ctrl *dbg, u64 sector, u64 block, u64 wb, u64 rb, u64 rps, u32 raid);
int process_format_params(struct pxm_bdev *bd, struct qftl_format_param *fp);
int pxm_bdev_do_prepare(struct pxm_bdev *bd, void __user *arg);
