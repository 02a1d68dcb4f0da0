/* The bad-block manager of a second-generation card: one 4-bit reason code
 * per erase block, kept in NOR partition 3, plus the per-subchannel tallies
 * that decide when a subchannel is no longer worth using. */
#pragma once

#include <cstddef>

#include "kplat/kernel.h"
#include "kplat/types.h"
#include "ndm/ndm_api.h"

struct ndm_dev;
struct b2mu_state;

/* Codes. 15 is good; anything else is bad, or to be bad, for a reason. */
#define BT_OTHER        0
#define BT_WE_STATIC    1
#define BT_EE_STATIC    2
#define BT_UE           3
#define BT_FACTORY      5
#define BT_TEST         6
#define BT_POISON       8
#define BT_WE           9
#define BT_EE           10
#define BT_CE_STATIC    11
#define BT_CE           12
#define BT_UE_STATIC    13
#define BT_GOOD         15
#define BT_MAX_REASON   14

#define B2MU_SLICES     16
#define B2MU_CHANS      4
#define B2MU_SCHANS     4
#define B2MU_CODES      16
#define B2MU_TIMER_SECS 120

typedef int (*b2mu_schan_bad_cb_t)(struct ndm_dev *dev, u32 slice, u32 channel, u32 subchannel);

/* What the card start-up hands the manager. */
struct b2mu_init_params {
    u32 card_no;
    char drive_name[9];
    u64 slice_mask;
    u32 eb_per_schan;
    u32 schans_per_chan;
    u32 chans_per_slice;
    u32 num_dbs;                    /* 16 / slices per DB */
    u32 burnin;
    const struct ndm_ident *ident;
    struct ndm_dev *dev;
    b2mu_schan_bad_cb_t schan_bad_cb;
};

/* Request and callback counters, then per subchannel and plane one count
 * per code: the private buffer of the "stats" file. Natural alignment,
 * tail padding included, gives the file's 32856 bytes. */
struct b2mu_stats {
    u64 isbad_reqs;
    u64 tobe_bad_reqs;
    u64 tobe_bad_repeats;
    u64 tobe_bad_upgrades;
    u64 tobe_bad_errors;
    u64 mark_bad_skipped;
    u64 mark_bad_done;
    u64 mark_bad_repeats;
    u64 mark_bad_errors;
    s32 cb_enodev;
    s32 cb_enoent;
    s32 cb_ebusy;
    u32 counts[B2MU_SLICES][B2MU_CHANS][B2MU_SCHANS][2][B2MU_CODES];
};
static_assert(sizeof(struct b2mu_stats) == 32856);
static_assert(offsetof(struct b2mu_stats, cb_enodev) == 72);
static_assert(offsetof(struct b2mu_stats, counts) == 84);

ZTC_EXPORT int b2mu_module_init(void);
ZTC_EXPORT int b2mu_init(const struct b2mu_init_params *params, struct b2mu_state **out);
ZTC_EXPORT void b2mu_shutdown(struct b2mu_state *st);

ZTC_EXPORT int b2mu_isbad(struct b2mu_state *st, const struct eb_col_list *cols,
                          const struct ndm_pbn *pa, u16 *slice_mask_out, u16 *col_mask_out,
                          u8 *codes_out, u32 shift);
ZTC_EXPORT int b2mu_isbad_in_slice(struct b2mu_state *st, u32 slice, u32 channel, u32 subchannel,
                                   const struct ndm_pbn *pa, u32 shift, u8 *code_out);
ZTC_EXPORT int b2mu_is_tobe_bad_unlocked(struct b2mu_state *st, u32 slice, u32 channel,
                                         u32 subchannel, const struct ndm_pbn *pa, u32 shift);
ZTC_EXPORT int b2mu_mark_tobe_bad(struct b2mu_state *st, u32 slice, u32 channel, u32 subchannel,
                                  const struct ndm_pbn *pa, u32 reason, u32 shift);
ZTC_EXPORT int b2mu_mark_bad(struct b2mu_state *st, const struct eb_col_list *cols,
                             const struct ndm_pbn *pa, u32 shift, u16 col_mask);
ZTC_EXPORT int b2mu_is_schan_bad(struct b2mu_state *st, u32 slice, u32 channel, u32 subchannel);
ZTC_EXPORT void b2mu_rollup_by_slice(struct b2mu_state *st, u32 *bad, u32 *grown, u32 *good);
ZTC_EXPORT int b2mu_timer_handler(void *arg, u32 *period);

ZTC_EXPORT int check_and_migrate_b2mu(struct ndm_dev *dev, struct b2mu_state *st);
ZTC_EXPORT int downgrade_b2mu_v1_v0(struct b2mu_state *st);

/* Read-only views for tests and diagnostics. */
ZTC_EXPORT u32 b2mu_version(const struct b2mu_state *st);
ZTC_EXPORT const struct b2mu_stats *b2mu_get_stats(const struct b2mu_state *st);
ZTC_EXPORT u8 b2mu_code_at(struct b2mu_state *st, u32 eb_index);   /* bad-block map */
