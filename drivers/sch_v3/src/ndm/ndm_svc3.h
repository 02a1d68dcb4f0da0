/* What the core calls of the scheduler services: the bad-block manager and
 * the write-buffer cache. */
#pragma once

#include "kplat/kernel.h"

struct ndm_dev;
struct ndm_zone;
struct ndm_scb;
struct superbuf;
struct pbn_read_req;
struct nio;

/* Records a pending mark with its reason: 0 or a negative error for a
 * reason the manager rejects. */
int b2mu_mark_tobe_bad(void *bbm, u32 slice, u32 channel, u32 subchannel, u32 eb, u32 reason, u32 shift);
void b2mu_mark_bad(void *bbm, u32 slice, u32 channel, u32 subchannel, u32 eb, u32 shift);
/* Counts one program/erase on each block a completed erase superbuffer erased. */
void pemu_update_pe_count(struct ndm_zone *z, struct superbuf *sb);
/* 1 when the write-buffer index within its erase block is an erase-unit-log page. */
int wb_is_eul_page(u32 wb_idx);
/* Copies a submitted superbuffer into the superbuffer log when it is on. */
void add_sbuf_to_sb_log(struct ndm_dev *dev, struct superbuf *sb);
/* Non-zero when the block's mark is not the good value; the mark through mark. */
int b2mu_isbad(void *bbm, u32 slice, u32 channel, u32 subchannel, u32 eb, u32 shift, u8 *mark);
/* Non-zero when the cache held the whole range and copied it to host. */
int wbcache_lookup_copy(struct ndm_zone *z, struct ndm_scb *du, u64 split, u64 off, u32 len, void *host,
                        u32 eu_ctx_type, u32 flags);
int wbcache_lookup_copy_pbn(struct ndm_zone *z, struct ndm_scb *du, u64 split, struct pbn_read_req *req,
                            u32 eu_ctx_type);
int wbcache_lookup_copy_pbn2(struct ndm_zone *z, struct ndm_scb *du, u64 split, u64 off, u32 len, void *host,
                             u32 flags, u32 eu_ctx_type);
/* The write-buffer cache's share of a write's submission and completion. */
void wbcache_setup_cacheable(struct ndm_zone *z, struct ndm_scb *du, struct superbuf *sb);
void wbcache_cache_data(struct ndm_zone *z, struct superbuf *sb, void *wrdesc, u32 flag, void *out);
void wbcache_check_evict(struct ndm_zone *z, struct superbuf *sb);
/* 0 when the erase may go; non-zero when an erase unit the cache needs is
 * not stable yet. */
int wbcache_check_erase_unstable(struct ndm_zone *z, struct ndm_scb *du, u32 eb, u32 skip_mask);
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

/* The block's program/erase count. */
u32 pemu_get_pe_count(void *pemu, u32 slice, u32 channel, u32 subchannel, u32 eb, u32 shift);
#define NDM3_DBS 16
struct ndm_pe_stats {
    u64 total_ec;
    u32 max_ec, min_ec;
    u32 avg_ec[NDM3_DBS];
    u32 life[NDM3_DBS];             /* fixed point, 100 = 1 */
};
void pemu_get_stats(void *pemu, struct ndm_pe_stats *out);
/* Per slice (16): the bad blocks and the blocks grown bad. */
void b2mu_rollup_by_slice(void *bbm, u32 *bad, u32 *grown);
/* Six words: temperature and power throttle counts, their states (2: the
 * monitor is off), the performance ratio, the warning threshold in K. */
void device_monitor_get_diags(void *dm, u32 *out);
u32 diags_get_power_on_mins(struct ndm_dev *dev);
/* Stores the card's diagnostics counters: 0 or a negative errno. */
int ndm_process_persist_request(struct ndm_dev *dev);
/* The write-buffer cache completes the erase units an nio touches before
 * its own commands. */
int do_eu_fixup(struct nio *nio);
