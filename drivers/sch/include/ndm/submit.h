/* Submission of I/O requests: the checks on a request and its units, the
 * split of each unit into MSC requests inside the request's own storage,
 * and the hand-over of the run to the scheduler entry. */
#pragma once

#include <atomic>

#include "kplat/kernel.h"
#include "ndm/ndm_api.h"

typedef int (*msc_setup_fn)(struct ndm_zone *zone, struct zio *z, struct iounit *iou, int has_dep, int chk,
                            struct msc_split_cnt *cnt);

/* One row per opcode, filled by submit_init from the zone's sizes. */
struct submit_tbl_ent {
    u64 off_align;
    u64 len_align;
    u64 max_len;
    msc_setup_fn setup;
    int chk;                        /* walk the unit's iodescs */
    u32 op_kind;
};

/* The scheduler entry and the completion side live with the scheduler
 * proper; until it installs them here, submission refuses requests rather
 * than lose them. */
struct sch_entry_ops {
    void (*sch_submit_zio)(struct zio *z, u32 first, u32 nreqs, u16 count2, u8 is_first_submit,
                           u8 is_last_submit, u8 do_comp_work);
    void (*sch_aggr_submit_zio)(struct zio *z, u32 first, u32 nreqs, u32 count2, u8 is_first_submit,
                                u8 is_last_submit, u32 do_comp_work, u32 *accepted);
    int (*do_wlc_fixup)(struct nio *io);
    void (*sch_setup_force_wake_comp_thread)(struct ndm_zone *zone, u32 n);
    void (*sch_force_wake_comp_thread)(struct ndm_zone *zone);
    void (*poll_on_respq)(struct ndm_dev *dev, int count);
};
extern struct sch_entry_ops sch_entry;

/* One request of ndm_submit_io_list. */
struct nio_list_ent {
    struct nio *nio;
    nio_end_io_t end_io;
    u64 end_io_data;
    s32 no_comp_work;
    s32 status;
};

/* 0 or -ENOMEM. */
int submit_init(struct ndm_zone *zone);
void submit_cleanup(struct ndm_zone *zone);

int ndm_submit_partial_io(struct nio *io, u32 no_comp_work, u32 first, u32 count, u8 is_first_submit,
                          u8 is_last_submit);

/* For tests: when set, sees every part handed to ndm_submit_partial_io
 * (ndm_submit_io's whole requests too) on the submitter's thread, before
 * any check; the request may end as soon as the call returns, so it copies
 * what it keeps. Off it costs a submission one load. */
typedef void (*ndm_submit_rec_fn)(const struct nio *io, u32 no_comp_work, u32 first, u32 count,
                                  u8 is_first_submit, u8 is_last_submit);
extern std::atomic<ndm_submit_rec_fn> ndm_submit_rec_hook;
int ndm_submit_io(struct nio *io, u32 no_comp_work);
int ndm_submit_io_list(struct nio_list_ent *ents, int n);
/* Runs up to budget of the zone's pending completions on the caller's
 * thread: a writer that queued many pays for their completion. */
int sch_dfc_fn(struct ndm_zone *zone, int budget);
void def_list_end_io(struct nio *io, int status);
void uefi_poll_for_pending_ios(struct ndm_zone *zone);
void ndm_poll_for_pending_ios(struct ndm_zone *zone);

/* Does not return: the card is frozen. */
[[noreturn]] void num_msc_reqs_overflow(struct zio *z, u32 used);

/* What an entry counts of each part handed to it: the first part starts
 * the request's counts, later parts add to them. */
static inline void zio_count_part(struct zio *z, u32 nreqs, u16 count2, u8 is_first_submit)
{
    if (is_first_submit) {
        z->msc_submitted = (u16)nreqs;
        z->early_submitted = count2;
        z->msc_completed = 0;
        z->early_completed = 0;
        z->comp_state = 0;
    } else {
        z->msc_submitted = (u16)(z->msc_submitted + nreqs);
        z->early_submitted = (u16)(z->early_submitted + count2);
    }
}

/* MSC request k of a request, whatever its storage form. */
static inline struct msc_req *zio_msc_req(struct zio *z, u32 k)
{
    if (!z->pool)
        return static_cast<struct msc_req **>(z->msc_storage.a.arr)[k];
    if (z->pool->store == MSC_STORE_GROUPS)
        return &z->msc_storage.grps[k / MSC_REQ_GRP_SIZE]->reqs[k % MSC_REQ_GRP_SIZE];
    return reinterpret_cast<struct msc_req *>(static_cast<char *>(z->msc_storage.a.arr) +
                                              (size_t)k * z->msc_storage.a.cnt);
}
