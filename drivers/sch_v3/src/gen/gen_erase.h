/* Erase builder: the erase of one erase block on every column of a DU. */
#pragma once

#include "ndm/ndm_api3.h"
#include "sb/superbuf.h"

/* Flags as for reads, and bit 31: one of up to two adjacent erases in the
 * same superbuffer. */
#define NDM_RQ_MULTI_ERASE 0x80000000u

void ndm_gen_cmd_for_erase(struct ndm_zone *z, struct superbuf *sb, u64 off, u32 flags);
