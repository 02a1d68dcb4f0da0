/* Module 0 of the management device on the third generation: monitor
 * information, the locate beacon, the interface version, minimal
 * information and the boot configuration of one card by drive letter. */
#pragma once

#include "kplat/uaccess.h"
#include "port/src/io/nand.h"
#include "ztcport_mgmt.h"

#define ZTCPORT_V3_BEACON_REG 0x1C40

/* The module-0 handler the port submodule registers: 0 or a negative errno
 * (-EFAULT for any failed copy from or to the caller). compat is ignored:
 * one layout for both widths. Takes the bus interface's global lock, then
 * the card's port_config_mutex. */
int corvel_mgmt_fn(void __user *buf, unsigned long len, int compat);

/* Boot flag and option-ROM revision, written to NOR under the card's
 * vformat lock before the card's copy changes; DECC options other than
 * "unspecified" and "default" need capability bit 11. The record keeps no
 * DECC flag, so nothing restarts. 0 or a negative errno; the caller holds
 * the card's port_config_mutex. */
int do_configure(corvel_mgmt_options_t *opt, struct nand_st *st);
