/* Active segments: one slot per DU and allocation kind, the allocation
 * state of the FTL object and the calls that hand out, commit and give
 * back blocks. */
#pragma once

#include <atomic>

#include "ftl/src/core/btu_dev.h"
#include "ftl/src/map/btu_trans.h"       /* btu_seg_of_pbn */
#include "ftl/src/mtlog/btu_mtseg.h"    /* MT_KIND_RELOC */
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

/* The caller's used-DU bitmap, zeroed before its first allocation, and
 * where the slow path's reuse of held DUs goes on from. */
struct btu_used_dus {
    u64 m[2];
    u16 cursor;
};

/* One allocation request as the DU choice sees it. */
struct btu_alloc_req {
    struct btu_used_dus *used;
    u32 count;
    u32 kind;
    u32 wtype;
    u32 sp_req;                 /* single-plane asked by the caller */
    u32 caller;
    u32 *forced;
    u32 *credits;
    u32 *nrec;                  /* none without data/GC segment maps */
};

/* Where an allocation gets its DU when a test steers it (unset: the DU
 * selection below): `grab` is the fast choice (it may ask for a
 * single-plane write), `slow` prepares a slot and returns it with the
 * request's count already in the segment's reference count; `du` is
 * in/out, the fast path's DU or -1. Both return the DU or -1. */
struct btu_slot_source {
    int (*grab)(struct btu_device *dev, struct btu_alloc_req *rq, u32 *single_plane, void *arg);
    int (*slow)(struct btu_device *dev, struct btu_alloc_req *rq, int *du, u32 *single_plane, void *arg);
    void *arg;
};

/* How often each DU was chosen and why ("psel_stats"). */
struct psel_stats {
    u64 skip, sel_f, slowdu, sel_nf;
    u64 msel[4];
    u64 last_gen;
    u64 avg;                            /* selection interval x 1000 */
    u64 sel[ASEG_KINDS][4];             /* by kind and write type */
};

/* The one segment write-type-3 allocations fill; one thread at a time. */
struct btu_wrwl_state {
    struct btu_segh *seg;
    u32 off;
    u32 du;
    u64 marked[2];                      /* what its DU put into WRWL */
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
    struct psel_stats ps[BTU_MAX_POOLS];
    u32 rsv_rmapl0, rsv_rmapl1, rsv_wrwl;   /* hold those DUs out of ordinary selection */
    u64 badsc_du[2];                        /* DUs with a bad sub-channel */
    struct btu_wrwl_state wrwl;
    struct vreg reg_active, reg_psel;
};

int btu_aseg_init2(struct btu_device *dev, const struct ndm_zone_params *zp);
void btu_aseg_deinit2(struct btu_device *dev);

int btu_alloc_blocks(struct btu_device *dev, u32 count, u32 *first_pbn, struct btu_used_dus *used, u32 kind, u32 wtype, u32 sp_req,
                     u32 *forced, u32 *flags, u32 *credits, u32 *nrec, u32 caller);
int btu_try_alloc_blocks(struct btu_device *dev, u32 count, u32 *first_pbn, struct btu_used_dus *used, u32 kind, u32 wtype,
                         u32 sp_req, u32 *forced, u32 *credits, u32 *nrec, u32 caller);
void btu_commit_alloc(struct btu_device *dev, struct btu_used_dus *used);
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

/* DU selection: the DU whose slot serves (kind, write type), -1 for none.
 * Takes the active-segment lock; never sleeps. `tried` and `excl` may be
 * null. */
int grab_empty_slot(struct btu_device *dev, const u64 *tried, u32 kind, u32 wtype, u32 accept_blocked, u32 *forced,
                    u32 *single_plane, u64 *excl);
/* The slow path: a prepared slot with the count in its segment's
 * reference, or -1. `slot` is in/out (the fast path's DU or -1). Sleeps. */
int get_slot_slow_path(struct btu_device *dev, struct btu_alloc_req *rq, int *slot, u32 *single_plane);
/* The planes of the slot's row a request must leave out: bad erase blocks,
 * and part-bad ones for single-plane requests and USB runs. GC and
 * relocation write part-bad erase blocks in the replacement layout. */
static inline u32 btu_slot_blocked_planes(const struct btu_alloc_req *rq, const struct btu_aseg_slot *sl)
{
    u32 b = sl->bad_planes;
    if (rq->sp_req || rq->kind == ASEG_KIND_USB)
        b |= (u32)sl->part_bad_planes;
    return b;
}
/* Which plane goes and with which flag (`check`: false when the row has
 * no room for the request). */
bool btu_slot_place(struct btu_device *dev, const struct btu_alloc_req *rq, struct btu_aseg_slot *sl, u32 per_plane,
                    u32 needed, bool sp, bool check, u32 *flag);
/* Write type 3: a run of count blocks from the wear-levelling segment. */
int alloc_wrwl_blocks(struct btu_device *dev, u32 count, u32 *first_pbn);
/* The scheduler's readiness of a DU (bytes: two-plane, one-plane); a test
 * may answer in its place. */
typedef int (*btu_du_dyn_state_fn)(struct btu_device *dev, u32 du, u8 res[2]);
extern btu_du_dyn_state_fn btu_du_dyn_state_hook;


int qftl_btu_alloc_blocks(struct btu_device *dev, u32 count, u32 *first_pbn, struct btu_used_dus *used, u32 kind, u32 wtype,
                          u32 sp_req, u32 *forced, u32 *flags, u32 *credits, u32 *nrec, u32 caller);
int qftl_btu_try_alloc_blocks(struct btu_device *dev, u32 count, u32 *first_pbn, struct btu_used_dus *used, u32 kind, u32 wtype,
                              u32 sp_req, u32 *forced, u32 *credits, u32 *nrec, u32 caller);
void qftl_btu_commit_alloc(struct btu_device *dev, struct btu_used_dus *used);
void qftl_btu_put_blocks(struct btu_device *dev, u32 count, u32 pbn);
void qftl_btu_get_gc_credits_for_deactivated_seg(struct btu_device *dev, u32 credits);
void qftl_notify_bad_blocks(struct btu_device *dev, u32 pbn);
u32 qftl_btu_set_usb_alloc_data(struct btu_device *dev, u32 pbn);
