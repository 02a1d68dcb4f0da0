/* Uncorrectable and data-path-protection errors of a completed read: the
 * UE summary that says whether RAID can repair it, the per-erase-block
 * read-error record in the segment header, the user-read DPP counts and
 * the reports of reads that could not be recovered. */
#pragma once

#include "ftl/src/core/btu_dev.h"
#include "ftl/src/seg/btu_segh.h"

#define UE_NO_SLICE 255

struct ue_info {
    u8 ue_count;
    u8 erased_count;
    u8 slice_count;
    u8 failing_slice;
};
static_assert(sizeof(struct ue_info) == 4);

/* Non-zero: the unit is left out of the summary. */
typedef int (*ue_skip_fn)(void *ctx, struct iounit *iou, u32 idx);

/* kind must be 1; failing_slice a slice known to fail beforehand or 255.
 * Without a skip callback units of sector-granular segments are left out. */
void ue_get_errors(struct btu_device *dev, struct iounit *ious, u32 cnt, u32 kind, struct ue_info *ue,
                   u32 failing_slice, void *skip_ctx, ue_skip_fn skip);
/* 1 when the summary is consistent, else 0. */
int ue_validate(const struct ue_info *ue);
/* 1 one slice failed (RAID repairs it), 2 nothing failed, 0 more than one. */
int ue_recoverable(const struct ue_info *ue);

/* The 2-bit read-error code of erase block e of a data segment (0 none,
 * 1 DPP, 2 CE, 3 UE), kept in the header's last user-data word. */
#define SEG_EB_ERR_MAX 16u
u32 seg_get_eb_err(const struct btu_segh *seg, u32 e);
void seg_set_eb_err(struct btu_segh *seg, u32 e, u32 code);
/* Records the error kind of the block at a device byte offset in its
 * segment header and writes the header: its result, or 0 when nothing
 * changed. */
int u_handle_rd_err_for_eb(struct btu_device *dev, u64 offset, u32 kind);

void dpp_update_user_stats(struct btu_device *dev, u32 attr_coll, u32 multi_slice, u32 usb, u32 bbr);
void ue_dump_unrecoverable_nio(struct btu_device *dev, struct nio *nio, const char *tag, int err);
void dpp_err_log_iou_info_one(int code, struct pxmdebug_ctrl *ctrl, const char *tag, u32 type, u32 unit, u64 off,
                              s64 len, u64 err_off, u32 iou_cs, u32 lbn, u32 pbn, u32 saved, u32 expected, u32 got,
                              u32 dpp, s32 wlc_type);
