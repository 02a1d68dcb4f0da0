/* Secure erase of a partition: CLEAR erases every erase block of the zone,
 * PURGE erases, writes a pattern over it and erases again; either can read
 * the zone back to check it is erased. */
#pragma once

#include "ftl/bdev/core/pxm_bdev.h"

struct qftl_secure_erase {
    u32 verbose;
    u32 verify;
    u32 num_erase_failure;
    u32 num_write_failure;
    u32 num_read_failure;
    u32 num_erase_skip_factorybb;
    u32 num_write_skip_factorybb;
    u32 num_read_skip_factorybb;
    u32 num_erase_skip_grownbb;
    u32 num_write_skip_grownbb;
    u32 num_read_skip_grownbb;
};
static_assert(sizeof(struct qftl_secure_erase) == 44);

#define SERASE_PATTERN 0xA5
#define SERASE_ERASED_STATUS 3
#define SERASE_FACTORY_BB_CODE 5
#define SERASE_GROWN_BB_STATUS 9
#define SERASE_MAX_PLANES 8

/* Factory-bad planes of the erase block at offset; their bits in *mask. */
int num_factory_bb(struct pxm_bdev *bd, u64 offset, u16 *mask);
int pxm_admin_erase_all(struct pxm_bdev *bd, const char *op, struct qftl_secure_erase *rec);
int pxm_admin_verify_erase_all(struct pxm_bdev *bd, struct qftl_secure_erase *rec);
/* Both need the exclusive hold. */
int pxm_admin_clear(struct pxm_bdev *bd, void __user *arg);
int pxm_admin_purge(struct pxm_bdev *bd, void __user *arg);
