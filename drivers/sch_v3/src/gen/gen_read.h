/* Read builders: a zone range into flash reads and SRAM-to-host transfers
 * in command group 1 of a chain's current superbuffer. */
#pragma once

struct pbn_read_req;

#include "ndm/ndm_api3.h"
#include "sb/superbuf.h"

int ndm_gen_cmd_read(struct ndm_zone *z, void *host, dma_addr_t dma, struct superbuf *sb, u64 off, u32 ref_tag,
                     u32 len, u32 flags, int tag_sw, int more_sw);
void issue_rd_slow(struct superbuf *sb, struct ndm_scb *du, u64 split, dma_addr_t dma, void *host, u32 flags,
                   u64 off, u32 ref_tag, int tag_sw);
/* Sector entries addressed by physical block, one column each; runs of one
 * page share a transfer. */
int ndm_gen_cmd_read_pbn(struct ndm_zone *z, struct superbuf *sb, struct pbn_read_req *req);
/* len bytes (a multiple of 512) of one column from off; the pbn is the
 * reference tag and, in its low two bits, the first sector's position.
 * 1 when the cache served the read. */
int ndm_gen_cmd_read_pbn2(struct ndm_zone *z, struct superbuf *sb, u64 off, u32 len, u32 pbn, void *host,
                          dma_addr_t dma, u32 flags);
int ndm_gen_cmd_read_ftl_mdata(struct ndm_zone *z, void *host, dma_addr_t dma, struct superbuf *sb, u64 off,
                               u32 flags);
int ndm_check_for_wbcache_hit(struct superbuf *sb);
u16 get_skip_bb_mask(struct ndm_zone *z, u64 split, u32 flags);
