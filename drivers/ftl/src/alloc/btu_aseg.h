/* Active segments: one slot per DU and allocation kind, the allocation
 * state of the FTL object and the calls that hand out, commit and give
 * back blocks. */
#pragma once

#include <atomic>

#include "ftl/src/core/btu_dev.h"
#include "ftl/src/seg/btu_segh.h"
#include "ndm/zone_svc.h"

enum { ASEG_KIND_DATA, ASEG_KIND_GC, ASEG_KIND_USB, ASEG_KINDS };
enum { ALLOC_WTYPE_WRITE, ALLOC_WTYPE_DW, ALLOC_WTYPE_GC, ALLOC_WTYPE_WRWL };

#define ALLOC_FULL 0x1
#define ALLOC_SINGLE_PLANE 0x2
#define ALLOC_BBR_PLANE0 0x4
#define ALLOC_BBR_PLANE1 0x8
#define ALLOC_BBR_BOTH 0x10

/* segh.aflag */
#define SEG_AFLAG_DEACTIVATED 0x1

struct btu_aseg_plane {
    u32 row_avail;
    u32 plane_left;
    u32 next_pbn;
};

struct btu_aseg_slot {
    struct btu_segh *seg;
    u32 blocks_left;
    u32 row_left;
    struct btu_aseg_plane plane[2];
    u32 cur_plane;
    u32 bad_planes;
    u64 part_bad_planes;
    u32 allocs;
    u64 selected;
    u64 reused;
    u32 last_count;
    u32 last_flags;
};

struct du_lock_rec {
    spinlock_t lock;
    u32 aseq;
    u32 pbn;
};

struct du_alloc_state {
    u32 atype;
    u32 wtype;
    u64 wait_gen;
    u64 inuse_gen;
    u64 commit_gen;
};

/* One allocation request as the DU choice sees it. */
struct btu_alloc_req {
    u64 *used;                  /* the caller's used-DU bitmap */
    u32 count;
    u32 kind;
    u32 wtype;
    u32 sp_req;                 /* single-plane asked by the caller */
    u32 caller;
    u32 *forced;
    u32 *credits;
    u32 *nrec;                  /* none without data/GC segment maps */
};

/* Where an allocation gets its DU: `grab` is the fast choice (it may ask
 * for a single-plane write), `slow` prepares a slot and returns it with
 * the request's count already in the segment's reference count; `du` is
 * in/out, the fast path's DU or -1. Both return the DU or -1. */
struct btu_slot_source {
    int (*grab)(struct btu_device *dev, struct btu_alloc_req *rq, u32 *single_plane, void *arg);
    int (*slow)(struct btu_device *dev, struct btu_alloc_req *rq, int *du, u32 *single_plane, void *arg);
    void *arg;
};

struct btu_aseg {
    u32 nslots;
    struct btu_slot_source src;
    std::atomic<s64> alloc_retry;
    struct btu_aseg_slot *slots[ASEG_KINDS];
    struct du_lock_rec *du_lock;
    s32 wrg_active[3];
    u32 wrg_option;
    u32 du_lru[BTU_MAX_POOLS];          /* least recently selected first */
    u64 alloc_gen;
    u64 total_allocs, forced_commits, blocked_allocs, forced_sp, try_fails;
    u32 badtag_resets, bad_layout_allocs;
    struct du_alloc_state st[BTU_MAX_POOLS];
    struct vreg reg_active;
};

int btu_aseg_init2(struct btu_device *dev, const struct ndm_zone_params *zp);
void btu_aseg_deinit2(struct btu_device *dev);

int btu_alloc_blocks(struct btu_device *dev, u32 count, u32 *first_pbn, u64 *used, u32 kind, u32 wtype, u32 sp_req,
                     u32 *forced, u32 *flags, u32 *credits, u32 *nrec, u32 caller);
int btu_try_alloc_blocks(struct btu_device *dev, u32 count, u32 *first_pbn, u64 *used, u32 kind, u32 wtype,
                         u32 sp_req, u32 *forced, u32 *credits, u32 *nrec, u32 caller);
void btu_commit_alloc(struct btu_device *dev, u64 *used);
/* Under the active-segment lock: DU d stops being in use, as a commit does. */
void btu_release_du(struct btu_device *dev, u32 d);
void btu_put_blocks(struct btu_device *dev, u32 count, u32 pbn);
u32 btu_set_usb_alloc_data(struct btu_device *dev, u32 pbn);
void seg_set_deactivated(struct btu_segh *seg);
bool seg_check_deactivated(const struct btu_segh *seg);
void btu_notify_bad_blocks(struct btu_device *dev, u32 pbn);
/* which: 0 or 2 data and USB, 1 GC, 3 all. */
void pool_deactivate_and_mark_passive(struct btu_device *dev, u32 du, u32 which);
/* credits: blocks, a multiple of blocks per write buffer. */
void btu_get_gc_credits_for_deactivated_seg(struct btu_device *dev, u32 credits);
u32 qftl_btu_num_du_inuse(struct btu_device *dev);

struct btu_segh *btu_seg_of_pbn(struct btu_device *dev, u32 pbn);

int qftl_btu_alloc_blocks(struct btu_device *dev, u32 count, u32 *first_pbn, u64 *used, u32 kind, u32 wtype,
                          u32 sp_req, u32 *forced, u32 *flags, u32 *credits, u32 *nrec, u32 caller);
int qftl_btu_try_alloc_blocks(struct btu_device *dev, u32 count, u32 *first_pbn, u64 *used, u32 kind, u32 wtype,
                              u32 sp_req, u32 *forced, u32 *credits, u32 *nrec, u32 caller);
void qftl_btu_commit_alloc(struct btu_device *dev, u64 *used);
void qftl_btu_put_blocks(struct btu_device *dev, u32 count, u32 pbn);
void qftl_btu_get_gc_credits_for_deactivated_seg(struct btu_device *dev, u32 credits);
void qftl_notify_bad_blocks(struct btu_device *dev, u32 pbn);
u32 qftl_btu_set_usb_alloc_data(struct btu_device *dev, u32 pbn);
