/* An instance's life: the format, the two start-up stages, the write side
 * and the shutdown, with the word-line context types of flash type 5 and
 * the least forms of the background layers that the start-up brings up
 * before those layers exist. The block front end calls these in its attach,
 * prepare and detach order. */
#pragma once

#include "ftl/src/core/btu_dev.h"
#include "ftl/src/rebuild/btu_rebuild.h"

struct ndm_zone_params;
struct ndm_zone;
struct pxmdebug_ctrl;

/* ---- Format ---------------------------------------------------------- */

/* Formats the zone on a temporary instance: superblock copies, meta area
 * bounds, header areas, fresh superblock and headers. 0, -22 for a refused
 * request (with the parameter line), -12, or the failing writer's error.
 * bdev is kept as the owner and never called. */
int qftl_btu_prepare(void *bdev, struct pxmdebug_ctrl *ctrl, struct pxmdebug_ctrl *dctrl, struct ndm_zone *zone,
                     const struct ndm_zone_params *zp, struct qftl_format_param *fp);

/* ---- Word-line context types (flash type 5) ---------------------------- */

typedef void (*wl_ctx_fill_fn)(struct btu_device *dev, void *buf, u32 len, u32 whole);

struct wl_ctx_type;
/* One row of the instance's table: the scheduler's record and its filler
 * (none for the log of sector segments, whose template is two fillers'). */
struct btu_wlc_type_ent {
    struct wl_ctx_type *type;
    wl_ctx_fill_fn fill;
};

int wl_context_types_init(struct btu_device *dev);
void wlc_ctx_template_init(struct btu_device *dev, u32 id);
/* What a start or a format needs before it reads or writes the superblock:
 * the types, the scheduler's contexts (*ctx set once they exist) and the
 * superblock's template. 0 or the error; the types are dev->wlc_types. */
int wl_context_types_up(struct btu_device *dev, bool *ctx);
void wl_context_types_deinit(struct btu_device *dev);
/* The word-line fix-up record with one target entry per pool: 0 or -12. */
int wl_context_fixup_targets_init(struct btu_device *dev);
void wl_context_fixup_targets_deinit(struct btu_device *dev);

/* ---- Basic start-up ---------------------------------------------------- */

/* The first stage: everything flash gives without a scan; no thread. The
 * new instance, or null with *err set. The out-parameters other than err
 * are written on success only. */
struct btu_device *qftl_init_basic_ftl(struct pxmdebug_ctrl *ctrl, struct pxmdebug_ctrl *dctrl,
                                       struct ndm_zone *zone, const struct ndm_zone_params *zp, u64 *ftl_block,
                                       u64 *ftl_sector, u64 *lsize, u64 *app_block, u32 *raid5, u32 *raid55_dw,
                                       u32 *ecc_rbs, u32 *dw_blocks, s32 *err, u32 *app_reserved, u32 *api_mode,
                                       u32 rmap_ioctx, u32 *data_attr_type, u32 *ecc_blocks, u32 *dw_unused);

/* ---- Full start-up and write side -------------------------------------- */

/* The second stage: maps rebuilt, pools up, sector segments scanned, word
 * lines fixed after an unclean stop, the write side and the register files.
 * 0, or the error with everything of this stage undone. */
int qftl_init_full_ftl(struct btu_device *dev, const struct ndm_zone_params *zp, u32 *rl_id0, u32 *rl_id1);
int qftl_init_ftl_write(struct btu_device *dev, const struct ndm_zone_params *zp, u32 *rl_id0, u32 *rl_id1,
                        u32 unused);
void btu_init_wait_for_free_segments(struct btu_device *dev);

/* ---- Shutdown ----------------------------------------------------------- */

void qftl_deinit_write(struct btu_device *dev);
void qftl_deinit_full_ftl(struct btu_device *dev, const struct ndm_zone_params *zp);
void qftl_deinit_full_ftl_write(struct btu_device *dev);
void qftl_deinit_ftl_write(struct btu_device *dev);
/* Undoes the basic stage, writes the end markers (write 1, or a clean
 * instance) and frees the object. */
void qftl_deinit_basic_ftl(struct btu_device *dev, const struct ndm_zone_params *zp, u32 write);
int qftl_trigger_metalog_commit_and_sync(struct btu_device *dev, u32 sync, u32 kind);
int qftl_map_dump(struct btu_device *dev);
void qftl_set_dump_state(struct btu_device *dev, u8 state);
void qftl_wait_for_early_io(struct btu_device *dev);

/* The parity routines' per-CPU work buffers (ftl/bdev/attr), or null when
 * memory is short. */
void *raid_5_init(struct btu_device *dev);
void raid_5_fini(void *ctx);

/* ---- Background layers in least form ------------------------------------ */

/* Pools waiting for a rebuild (their failing-slice mask is not 0), or a
 * negative error. The rebuild itself: ftl/src/rebuild/btu_rebuild.h. */
int btu_rebuild_needed(struct btu_device *dev, const struct ndm_zone_params *zp);

/* The GC's two limiters, and its threads that only wait for their stop. */
int btu_gc_init_ds(struct btu_device *dev, u32 *rl_id0, u32 *rl_id1, const struct ndm_zone_params *zp);
void btu_gc_deinit_ds(struct btu_device *dev);
int btu_gc_init_thread(struct btu_device *dev);
void btu_gc_deinit_thread(struct btu_device *dev);

/* The bad-block handler's thread, waiting for its stop. */
int badblock_handler_init_thread(struct btu_device *dev);
void badblock_handler_deinit_thread(struct btu_device *dev);
