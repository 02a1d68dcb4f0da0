/* The FTL object of one zone (btu_device): identity, state, geometry, the
 * values taken from the superblock and the counters of the space layer.
 * Created from the zone parameters for a mount or for a format. */
#pragma once

#include <atomic>

#include "ftl/src/seg/btu_segh_ctx.h"
#include "diagnostic/vreg.h"
#include "ftl/src/core/ftl_ndm.h"
#include "ftl/src/reloc/btu_reloc_counts.h"
#include "kplat/kernel.h"
#include "kplat/lock.h"
#include "kplat/types.h"

struct ftl_sb;
struct pxmdebug_ctrl;
struct btu_seg_acct;
struct btu_rdwl;
struct btu_layout_table;
struct btu_aseg;
struct btu_alt;
struct btu_mseg_ctx;
struct btu_badsch;
struct btu_paging_ctx;
struct usb_scan_state;
struct btu_mtlog_ctx;
struct bbh_reloc_ctx;

typedef int (*qftl_force_commit_fn)(void *arg, u32 du, u32 flags, u32 wait);

/* The DU masks of the instance. */
enum {
    BTU_DUM_INUSE,
    BTU_DUM_RELDU_INUSE,
    BTU_DUM_SKIPPED,
    BTU_DUM_SAMPLED,
    BTU_DUM_ERASE,
    BTU_DUM_META,
    BTU_DUM_SEGH,
    BTU_DUM_NS,
    BTU_DUM_SB,
    BTU_DUM_RMAPL0,
    BTU_DUM_RMAPL1,
    BTU_DUM_WRWL,
    BTU_DUM_BLOCKED,
    BTU_DUM_MB,
    BTU_DUM_COUNT
};

static inline bool btu_m128_test(const u64 *m, u32 bit) { return bit < 128 && (m[bit >> 6] >> (bit & 63)) & 1; }
static inline void btu_m128_set(u64 *m, u32 bit)
{
    if (bit < 128)
        m[bit >> 6] |= 1ull << (bit & 63);
}

#define BTU_NAME_LEN 20
#define BTU_SERIAL_LEN 17
#define BTU_RO_REASON_LEN 2048
#define BTU_MAX_POOLS NDM_ZONE_MAX_DUS
#define BTU_ERR_KINDS 5
#define BTU_ERR_STATUSES 14

/* btu_state_flags */
#define BTU_ST_RO 0x1
#define BTU_ST_DIRTY 0x2
#define BTU_ST_REBUILD 0x4
#define BTU_ST_REBUILD_INIT 0x10
#define BTU_ST_ADMIN_OFFLINE 0x20

/* btu_feature_word */
#define BTU_FEAT_SPARSE 0x4
#define BTU_FEAT_DATTR8 0x40
#define BTU_FEAT_DATTR16 0x80
#define BTU_FEAT_RAID55_DW 0x200
#define BTU_FEAT_TORNPAGE 0x400
#define BTU_FEAT_NEWMAGIC_ONLY 0x2000
#define BTU_FEAT_ALWAYS 0x8000
#define BTU_FEAT_NOT_SPARSE 0x10000
#define BTU_FEAT_ACCEPTABLE 0x1FFFFull

#define BTU_FLASH_TYPE_WLC 5
#define BTU_DEF_META_COPIES 1

/* The parity position tables of the RAID-5+5 layouts. */
struct __attribute__((packed)) gp_precomputes {
    u8 slices;
    u8 half_slices;
    u8 blocks;
    u8 groups;
    u8 group_fill[4];
    u32 row_size;
    u32 sector_shift;
    u32 row_shift;
    u32 col_shift;
    u32 col_size;
    u32 col_log2;
    u32 slice_log2;
    u32 parity_off[32];
    struct __attribute__((packed)) {
        u32 parity_pos;
        u32 row_base;
    } blk[32];
};

/* What init_ftl_params_derived computes from the geometry. */
struct btu_derived {
    u32 data_bytes_per_wb;
    u32 blks_per_seg, blks_per_seg_log2;
    u32 secs_per_seg;
    u32 secs_per_blk;
    u32 blks_per_eb, blks_per_eb_log2;
    u32 wbs_per_seg;
    u32 rows_per_seg;
    u32 fb_per_wb, fb_per_wb_mult;          /* P, P x WB multiplier */
    u32 data_fb_per_wb, data_fb_per_wb_mult;
    u32 wb_size_mult;
    u32 usbs_per_wb;
    u32 ebs_per_seg;
    u32 rsvd_fb_per_wb;                     /* R */
    u32 bbr_fb_per_wb;                      /* usable blocks of a replacement write buffer */
    u32 dw_unused_fb;
    u32 blk_log2, sec_log2;
    u64 blk_mask, sec_mask;
    u32 lblks;
    u32 lblks_110;
    u32 rec_thr_lo;
};

#define BTU_WLC_TYPES 13
#define BTU_DPP_STATS 12
#define BTU_WLFIX_WBS 16

/* The word-line fix-up record of a dirty start on flash type 5: per pool
 * and plane the data, GC and sector-segment targets with their write
 * sequences, and the last written write blocks of the data and GC targets
 * with their column masks. */
struct btu_wlfix_target {
    u32 seg, seq;
    u32 wb[BTU_WLFIX_WBS];
    u16 colmask[BTU_WLFIX_WBS];
};
struct btu_wlfix_info {
    u32 stabilized;
    u32 l1_seg, l0_seg, mtlog_seg;
    struct btu_wlfix_target (*t)[2][3];     /* per pool and plane: data, GC, sector */
};

struct btu_ftl_files;
struct btu_wlc_type_ent;
struct btu_gc;
struct task_struct;

struct btu_device {
    char name[BTU_NAME_LEN];
    char serial[BTU_SERIAL_LEN];
    u32 card_instance;
    u32 zone_idx;
    struct ndm_zone *zone;
    struct pxmdebug_ctrl *ctrl;
    struct pxmdebug_ctrl *dctrl;

    /* State */
    u32 btu_state_flags;
    spinlock_t state_lock;
    char ro_reason[BTU_RO_REASON_LEN];
    u32 dump_flags;

    /* Geometry */
    u32 flash_type;
    u32 wb_size;
    u32 rb_size;
    u32 eb_size;
    u32 seg_size;
    u32 blk_size;                           /* FTL block */
    u32 sec_size;                           /* FTL sector */
    u32 slices;                             /* S */
    u32 slice_row_size;
    u32 meta_rows;
    u32 meta_size;
    u32 ecc_rbs;                            /* ECC read blocks per write block */
    u32 raid_rows;
    u32 wbs_per_eb;
    u32 rbs_per_eb;
    u32 ebs_per_seg;
    u32 wbs_per_seg;
    u64 wbs_in_zone;
    u32 ncols;                              /* read units per read block */
    u32 read_unit_size;
    u64 zone_size;
    u64 du_size;
    u32 num_dus;
    u32 planes;
    u32 wb_mult;
    u64 lsize;
    u64 app_blk_size;
    u32 lsize_segs;
    u32 segh_locs;                          /* copies of the header area */
    u32 segh_loc_bytes;                     /* metadata unit size */
    u32 segh_units_per_loc;
    u32 meta_copies;
    u32 map_copies;

    /* Features and options */
    u64 feature_word;
    u64 dyn_feature_word;
    u64 cap_mask;
    u32 cap_alt;                            /* bit 0 */
    u32 cap5, cap6, cap7, cap9;
    u32 raid5;
    u32 gc_spare_pct;
    u32 app_rsvd;
    u32 api_mode;
    u32 idle_gc;
    u32 du_grp_flag[3];
    struct ndm_du_params du[BTU_MAX_POOLS];

    /* From the superblock */
    struct ftl_sb *sb;
    struct vreg sb_reg;
    u64 create_time;
    u32 gen_num;
    u64 sb_first, sb_last;
    u64 segh0_start, segh0_end, segh1_start, segh1_end;
    u32 total_segs;
    u32 logical_segs;
    u32 gc_rsrvd, spare_rsrvd, segh_rsrvd, map_rsrvd, l1_rsrvd, mtlog_rsrvd;
    u32 static_bad_eb;
    u64 factory_bb_bytes;
    u64 mfg_bb_bytes;
    u64 bb_min_limit;
    u64 bb_warn_limit;
    std::atomic<u32> grown_bad_ebs;
    std::atomic<u32> grown_pbad_ebs;
    u32 passive_thr;
    u32 low_passive_thr;
    u32 dirty_trigger;
    struct btu_derived d;
    struct gp_precomputes gp;

    /* Counters */
    u32 sb_erase_errs;
    u32 sb_write_errs;
    u32 sb_skip_writes;
    std::atomic<u32> partly_bad_ebs;
    std::atomic<u32> unusable_ebs;
    std::atomic<u32> low_rsv_warn_thr;

    /* Time base */
    s64 wall_start;
    s64 up_start;

    /* Per DU work-group masks, 128 bits each; empty until the active
     * segments build them. */
    u64 wg_mask[BTU_MAX_POOLS][2];

    /* The header area and the segment records. */
    struct segh_ctx segh;

    /* DU masks, one bit per DU, under the active-segment lock. */
    u64 du_mask[BTU_DUM_COUNT][2];
    u64 alt_mask[BTU_MAX_POOLS][2];
    u64 wrg_mask[BTU_MAX_POOLS][2][2];
    u32 du_grp_state[BTU_MAX_POOLS];
    spinlock_t aseg_lock;

    /* The block device's force-commit callback. */
    qftl_force_commit_fn force_commit;
    void *force_commit_arg;
    void *owner;                    /* the block device; never called from here */
    struct semaphore force_commit_sem;

    /* Header-area counters. */
    u32 segh_write_errs;
    u32 erase_fails;
    u32 segh_bbr_writes;
    u32 sb_bbr_writes;
    std::atomic<u32> full_bad_ebs;
    std::atomic<u32> one_col_ebs;
    u32 rsvd_bad_ebs;
    std::atomic<u32> rebuild_pending_segs;
    u32 wl_templates;
    u32 delayed_ec[5];          /* writes after erase, on flash, segs with them, forced syncs, segs by them */

    /* Last header EB of each half, for the word-line fix-up (dirty mode). */
    u64 wlfix_target[2];

    /* The pools' accounting and the read-disturb counters, while they exist. */
    struct btu_seg_acct *acct;
    struct btu_rdwl *rdwl;

    /* The forward map and what it counts. */
    struct btu_trans_ctx *trans;
    u8 *lbn_bitmap[4];
    u64 dense_cap;                          /* bytes the dense map covers */
    u64 raw_cap;                            /* bytes of the zone the map may point into */
    std::atomic<u32> attr_valid[5];         /* mapped lbns per attribute class */
    std::atomic<u32> valid_blks;            /* mapped lbns */
    std::atomic<u64> read_count;            /* user-data reads the lookups counted since start */
    std::atomic<u64> inval_blks;            /* invalid blocks of user segments, from the recount on */
    std::atomic<u32> metalog_collisions;
    std::atomic<u32> metalog_hit, metalog_miss;
    std::atomic<u32> meta_collapse_reqs;    /* asked of the metadata log */
    std::atomic<u32> usb_max_seq_state;
    std::atomic<u32> usb_max_seq_hits;
    std::atomic<u32> usb_gc_forced;
    u32 max_nsid_in_scan;
    u32 ns0_param3;                         /* third namespace-0 parameter word */
    struct btu_paging_ctx *paging;          /* the map dump's context */
    u8 map_nodes_read;
    u8 fmap_read_state;
    u8 write_side_up;
    u8 ftl_up;
    u32 num_erase_dus;
    u32 max_wr_pools;
    u32 ns_obj_shift;
    struct btu_ns_table *ns;

    /* The write-buffer layouts, from the basic start-up on. */
    struct btu_layout_table *layout;

    /* The active slots and the allocation state, from the full start-up on. */
    struct btu_aseg *aseg;

    /* The alternate write locations, from the basic start-up on (zones with
     * capability bit 0). */
    struct btu_alt *alt;

    /* The map segments and the reverse map, from the basic start-up on. */
    struct btu_mseg_ctx *mseg;
    u32 rmap_ioctx;                         /* read contexts the caller asks for */

    /* Bad sub-channel processing, from the write side on. */
    struct btu_badsch *badsch;
    /* The metadata log, from the basic start-up on. */
    struct btu_mtlog_ctx *mtlog;

    /* Background work, as far as it is in: the GC's REG limiter (0 until a
     * GC sets one up), I/O errors by kind and status label, and the
     * retention age limit in seconds (0: no row applies). */
    s32 reg_rl_id;
    s32 usb_rl_id;
    struct btu_gc *gc;                      /* the GC's threads */
    struct task_struct *bbh_thread;
    std::atomic<u32> err_stats[BTU_ERR_KINDS][BTU_ERR_STATUSES];
    /* The bad-block handler's counts: retries (CE, UE, WE, DPP) and the
     * counts of the bad-DU paths that "bb_stats" shows beside the
     * relocation counters below. */
    std::atomic<u32> bb_retries[4];
    std::atomic<u32> segh_erase_errs;
    std::atomic<u32> bad_du_segs[4];        /* Free, Erase, GC, TBR */
    std::atomic<u32> bad_ebs_allocated;
    std::atomic<u32> die_fail_data_segs;
    u32 age_threshold;                      /* the age limit the GC doubles give */

    /* What the FTL's own register files show that no layer below keeps:
     * the instance UUID, pages skipped, word-line template records read
     * back per context type, the DPP error counts, unrecoverable data
     * reads and the relocations the bad-block handler has pending. */
    u8 uuid[16];
    std::atomic<u32> pages_skipped;
    std::atomic<u32> wlc_recs_read[BTU_WLC_TYPES];
    std::atomic<u64> dpp_stats[BTU_DPP_STATS];
    std::atomic<u32> data_unrecoverable;
    std::atomic<u32> pending_reloc;
    struct btu_wlfix_info *wlfix;           /* flash type 5, from the basic start-up on */
    struct btu_ftl_files *files;

    /* The sector segments' offset table and scan statistics, from the
     * full start-up's scan to the teardown. */
    struct usb_scan_state *usb;

    /* What the basic start-up keeps: the word-line context types (flash
     * type 5), the parity context, the rebuild's answer (pools to rebuild,
     * one of them with more than one replaced slice), the reverse map's
     * entry bytes per segment (all, and less the ECC blocks'), the
     * "wlc_info" file and the bad-block handler's work context. */
    struct btu_wlc_type_ent *wlc_types;
    void *raid_ctx;
    u32 rebuild_pools;
    u32 rebuild_multi;
    struct btu_rebuild *rebuild;            /* from btu_rebuild_init while a pool needs it */
    u32 rmap_seg_bytes, rmap_seg_data_bytes;
    struct vreg wlc_reg;
    void *bbh_ctx;

    /* The relocation counters, and the handler's relocation context (the
     * one a relocation without a context of its own uses; its owner sets
     * it). */
    struct btu_reloc_counts reloc_counts;
    struct bbh_reloc_ctx *bbh_reloc;
};

/* Mount: the object for one zone (dirty mode set). 0, -22 for a write block
 * size that is not a power of two, -12, or the zone-parameter error. */
int btu_device_create(struct pxmdebug_ctrl *ctrl, struct pxmdebug_ctrl *dctrl, struct ndm_zone *zone,
                      struct btu_device **out);
/* The same from parameters the caller already holds. */
int btu_device_from_params(struct pxmdebug_ctrl *ctrl, struct pxmdebug_ctrl *dctrl, const struct ndm_zone_params *zp,
                           struct btu_device **out);

/* The format request. */
struct qftl_format_param {
    u64 ftl_block;
    u64 ftl_sector;
    u32 gc_spare_pct;
    u32 raid;
    u32 fmc;
    u32 app_reserved_bytes;
    u32 api_mode;
    u32 data_attr_type;
    u32 raid55_dw;
    u32 enable_igc;
    u32 reserved;
    u32 uefi;
};
static_assert(sizeof(struct qftl_format_param) == 56);

/* Map copies of a read block of ncols read units, at format and start. */
u32 btu_map_copies(u32 ncols);
void btu_device_free(struct btu_device *dev);

/* Read-only entry; reason is printed and kept. */
void btu_set_ro(struct btu_device *dev, const char *fmt, ...) __printf(2, 3);
static inline bool qftl_is_ro(const struct btu_device *dev)
{
    return __atomic_load_n(&dev->btu_state_flags, __ATOMIC_RELAXED) & BTU_ST_RO;
}
void qftl_set_dump_flags(struct btu_device *dev, u32 v);
u32 qftl_get_unusable_fb_in_wb_layout(struct btu_device *dev, u8 kind, u32 flag);
static inline bool qftl_wl_caching_enabled(const struct btu_device *dev)
{
    return dev->flash_type == BTU_FLASH_TYPE_WLC;
}
u32 qftl_btu_usbs_per_wb(struct btu_device *dev);

/* Paired slice mask: a slice marks its whole column. */
static inline u16 btu_pair_mask(u32 m)
{
    return (u16)((m | ((m >> 1) & 0x5555) | ((m << 1) & 0xAAAA)) & 0xFFFF);
}

/* What is missing or bad in the erase block at offset: the DU's
 * missing-slice mask d and the block's own bad-slice mask b (0 when it has
 * no record). False, without asking the bad-block manager, when the paired
 * DU mask alone spans more than one column. */
bool btu_eb_slice_masks(struct btu_device *dev, u64 offset, u16 *d, u16 *b);

/* Reserve sizes in segments. */
u32 btu_rmap_reserved_sz(struct btu_device *dev);
u64 btu_l1rec_reserved_sz(struct btu_device *dev);
u32 btu_gc_reserved_sz(struct btu_device *dev);
s32 btu_min_spare_reserved_sz(struct btu_device *dev);
s32 btu_warning_spare_reserved_sz(struct btu_device *dev);
s32 btu_spare_reserved_sz(struct btu_device *dev, u32 other_reserved);
u32 btu_mtlog_reserved_sz(struct btu_device *dev);
u32 btu_alt_reserved_sz(struct btu_device *dev);
u32 btu_active_reserved_sz(struct btu_device *dev);

/* The rebuild's failing slice of a DU (255: none), and the read-error
 * counting of a finished request: the rebuilder and the error statistics
 * provide them (the FTL's background work); the layer only calls them. */
u32 btu_rebuild_get_failing_slice(struct btu_device *dev, u32 du);
void btu_scan_nio_and_update_err_stats(struct btu_device *dev, struct nio *nio, u32 reason);

/* Error kinds: 0 data, 1 metadata log, 2 segment header, 3 sector metadata,
 * 4 superblock. One failed unit of a status (low 4 bits); a failure at an
 * alternate also counts at the locations before it (10 Orig, 11 Alt1,
 * 12 Alt2). Pairs that mean nothing for a kind count nothing. */
void btu_update_err_stats(struct btu_device *dev, u32 status, u32 kind);
/* More than one of the unit's eight column status bytes uncorrectable. */
int ue_is_multi_ue(struct btu_device *dev, struct iounit *iou);
/* Seconds after which a segment of that erase count is relocated; 0 when
 * no row applies. */
u32 get_age_threshold(struct btu_device *dev, u32 erase_count);

/* Module parameters and switches read by the mount. */
extern int idle_gc_enable;
extern int force_enable_tornpage;

/* Active-segment lock and the DU masks it guards. */
int btu_aseg_init1(struct btu_device *dev);
void btu_aseg_deinit1(struct btu_device *dev);
/* Adds a 128-bit mask to the SEGH or SB mask, under the lock. */
void btu_du_mask_add(struct btu_device *dev, u32 which, const u64 *m);
void btu_du_mask_clear(struct btu_device *dev, u32 which, const u64 *m);

/* Instance time in seconds, 32 bits. */
u32 btu_instance_time(const struct btu_device *dev);
/* Under the segment lock: erase count + 1, the new type, stamped now. */
void update_seg_erased(struct btu_device *dev, struct btu_segh *seg, u32 type);

/* The block device's force-commit pair. */
void qftl_register_force_commit_callback(struct btu_device *dev, qftl_force_commit_fn fn, void *arg);
void qftl_unregister_force_commit_callback(struct btu_device *dev);

/* One of the instance's register files under its control; on failure the
 * record is left unregistered (ctrl null) so teardown can skip it. show may
 * be null where the file sets its own handlers. */
int btu_reg_file(struct btu_device *dev, struct vreg *r, const char *name, u64 flags, s64 items,
                 vreg_seq_show_t show, void *priv);
/* Bytes of one reverse-map entry for a feature word. */
u32 btu_l0_entry_size(u64 feat);
