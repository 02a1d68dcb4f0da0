/* Data attributes of FTL blocks: a word built from the CRC-16 of each
 * 512-byte sector that travels with a write, and the checks that compare it
 * with the checksum the controller returns on a read. Pure computations over
 * the caller's buffers; a broken precondition stops the host. */
#pragma once

#include "ftl/src/core/btu_raid_ops.h"

/* Attribute types of an instance. */
#define DATTR_TYPE_NONE 0
#define DATTR_TYPE_8_8 1
#define DATTR_TYPE_16_16 2

/* A missing attribute, and the start value of a merge. */
#define DATTR_NONE 0xFF00FF00u

/* How a read unit's checksum is verified (iou_flags). */
#define IOU_FLAG_DPP_WHOLE 0x10000      /* against the block attribute's lower part */
#define IOU_FLAG_DPP_SECTORS 0x20000    /* against the unit's per-sector bits */
#define IOU_FLAG_DPP_NONE 0x40000       /* nothing to verify against */

#define DATTR_SECTOR 512u

/* nattr words of secs_per_attr sectors each from the units' data, in order. */
void generic_compute_data_attr_8_8(struct iounit *ious, u32 nious, u32 *out, u32 nattr, u32 secs_per_attr);
void generic_compute_data_attr_16_16(struct iounit *ious, u32 nious, u32 *out, u32 nattr, u32 secs_per_attr);

/* The attribute of one contiguous block of len bytes; type 0 is refused. */
u32 caculate_data_attr_for_block(const void *addr, u32 len, u32 type);

/* The accumulated attribute of a block with a unit's attribute, computed as
 * if the unit began at sector 0, merged in at byte offset off of the block. */
u32 merge_bbr_iou_data_attr_8_8(u32 unit_attr, u32 acc, u32 off);
u32 merge_bbr_iou_data_attr_16_16(u32 unit_attr, u32 acc, u32 off);

/* Sets the unit's verification flag; returns what the controller's checksum
 * is compared with. off: the unit's byte offset in its block. */
u32 tag_iounit_for_dpp_verification(struct iounit *iou, u32 off, bool attr_complete, bool whole_check, u32 type,
                                    u32 blk_attr);
/* check_iounit_for_dpp_errors: with the routines the core calls. */

/* The even sector (first slice of the pair) where attributes a and b
 * differ, when exactly one pair does; else 0. */
u32 get_failed_meta_col(u32 a, u32 b, bool *found, bool *more_than_one, u32 type);

/* count bytes of the unit's data after its first skip bytes, into dst. */
void move_iou_to_dpp_buf(const struct iounit *iou, void *dst, u32 count, u32 skip);
