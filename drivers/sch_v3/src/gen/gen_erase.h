/* Erase and alternate-location builders: the erase of one erase block on
 * every column of a DU, the alternate write locations and their scan. */
#pragma once

#include "ndm/ndm_api3.h"
#include "sb/superbuf.h"

/* Flags as for reads, and bit 31: one of up to two adjacent erases in the
 * same superbuffer. */
#define NDM_RQ_MULTI_ERASE 0x80000000u

void ndm_gen_cmd_for_erase(struct ndm_zone *z, struct superbuf *sb, u64 off, u32 flags);

/* Alternate location which (1 or 2) of every column: the write buffer at off. */
int ndm_gen_cmd_for_alt_set(struct ndm_zone *z, struct superbuf *sb, u64 off, u32 which);
/* 12 bytes of alternate-location state per column, in column order. */
void ndm_gen_cmd_scan_alt(struct ndm_zone *z, dma_addr_t dma, void *host, struct superbuf *sb, u64 off);
/* 0 when the pair may be set, -EINVAL (logged) otherwise. */
int validate_alt_locations(struct ndm_zone *z, s64 alt1, s64 alt2);
