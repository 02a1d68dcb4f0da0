/* Module 0 of the management device: the port's requests about one card
 * by drive letter. */
#pragma once

#include "port/src/io/nand.h"
#include "kplat/lock.h"
#include "kplat/uaccess.h"
#include "ztcport_mgmt.h"

/* The module-0 callback: 0 or a negative errno (-EFAULT for a failed user
 * copy). compat is ignored: one layout for both widths. */
int corvel_mgmt_fn(void __user *buf, unsigned long len, int compat);

/* Reads (opcode 0) or writes (1) the locate beacon; st may be null, then
 * region 0 is mapped from the gateway parameters of id (the caller holds
 * global_lock), for this generation's devices only (else -ENODEV). 0 or a
 * negative errno. */
int beacon_set(corvel_mgmt_options_t *opt, struct nand_st *st, u32 id);

/* Boot flag, option-ROM revision and DECC flag: NOR first, then the card;
 * a DECC change restarts the card. 0 or a negative errno. The caller holds
 * the bus interface's global_lock and port_config_mutex of the card. */
int do_configure(corvel_mgmt_options_t *opt, struct nand_st *st);
