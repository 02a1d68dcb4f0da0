/* Stand-ins for the scheduler services the core calls, each replaced by
 * the services themselves: a table of bad-block marks, and a write-buffer
 * cache that misses unless a test scripts a hit. */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "kplat/kernel.h"
#include "ndm/ndm_svc3.h"

/* (slice, channel, subchannel, erase block) -> mark; absent is good. */
void standin_mark_bad(u32 slice, u32 channel, u32 subchannel, u32 eb, u8 mark = 5);
/* The next lookups of exactly this zone offset and length copy bytes. */
void standin_cache_hit(u64 off, u32 len, std::vector<u8> bytes);
/* The purges asked of the cache, in order. */
struct standin_purge {
    u64 off;
    u32 flags, eu_ctx_type;
};
const std::vector<standin_purge> &standin_purges();
/* The write-order checks and the write descriptors noted, in order. */
struct standin_order {
    struct superbuf *sb;
    u32 du;
    u64 split;
    u32 used_cols;
};
const std::vector<standin_order> &standin_orders();
struct standin_wrdesc {
    struct superbuf *sb;
    const void *rec;
    u64 off;
    u32 len, eu_ctx_type;
    u64 host;
    int noewt;
};
const std::vector<standin_wrdesc> &standin_wrdescs();
void standin_reset_purges();
/* The to-be-bad marks asked for, in order, and the blocks marked bad; the
 * next to-be-bad marking fails with err when it is not 0. */
struct standin_tobe {
    u32 slice, channel, subchannel, eb, reason;
};
const std::vector<standin_tobe> &standin_tobe_marks();
void standin_fail_next_tobe(int err);
/* Erases counted on (abs_sch, erase block) by the P/E-count stand-in. */
u32 standin_pe_count(u32 abs_sch, u32 eb);
/* What the managers, the device monitor and the settings store report:
 * set by a test, cleared by standin_reset. */
struct standin_reports {
    u32 bad[16], grown[16];         /* the bad-block roll-up per slice */
    struct ndm_pe_stats pe;
    u32 dm[6];                      /* the device monitor's six words */
    u32 power_on_mins;
    int persist_rc;                 /* ndm_process_persist_request's result */
};
standin_reports &standin_report();
/* Calls of ndm_process_persist_request since the reset. */
u32 standin_persists();
/* Erase-unit fix-ups asked for; the stand-in builds nothing. */
u32 standin_eu_fixups();
void standin_reset();
