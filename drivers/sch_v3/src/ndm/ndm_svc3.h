/* What the core calls of the scheduler services: the bad-block manager and
 * the write-buffer cache. */
#pragma once

#include "kplat/kernel.h"

struct ndm_zone;
struct ndm_scb;
struct superbuf;
struct pbn_read_req;

/* Non-zero unless the block's mark is the good value; the mark through mark. */
int b2mu_isbad(void *bbm, u32 slice, u32 channel, u32 subchannel, u32 eb, u32 shift, u8 *mark);
/* Non-zero when the cache held the whole range and copied it to host. */
int wbcache_lookup_copy(struct ndm_zone *z, struct ndm_scb *du, u64 split, u64 off, u32 len, void *host,
                        u32 eu_ctx_type, u32 flags);
int wbcache_lookup_copy_pbn(struct ndm_zone *z, struct ndm_scb *du, u64 split, struct pbn_read_req *req,
                            u32 eu_ctx_type);
int wbcache_lookup_copy_pbn2(struct ndm_zone *z, struct ndm_scb *du, u64 split, u64 off, u32 len, void *host,
                             u32 flags, u32 eu_ctx_type);
/* Drops the cache's write-buffer objects of the erase block at off. */
void wbcache_eb_wbobjs_purge(struct ndm_zone *z, u64 off, u32 flags, u32 eu_ctx_type);
/* Checks that the write buffers of an erase block are written in order per
 * SCB, context type and plane; a write out of order freezes the card. */
void wbcache_validate_wb_alloc_order(struct ndm_zone *z, struct ndm_scb *du, struct superbuf *sb, u64 split,
                                     u32 used_cols, int flag);
/* Notes the write commands just built for a cacheable write buffer; rec is
 * the submission plan, or the DU's per-SCB record of a non-EWT write. */
void wbcache_note_wrdesc(struct ndm_zone *z, struct superbuf *sb, void *rec, u64 split, u32 eu_ctx_type, u64 off,
                         u32 len, void *host, int noewt);
