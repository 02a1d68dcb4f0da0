/* The error queue's entries as the completion side reads them: block
 * statuses, their errnos, the back-end status table and the parse of a
 * superbuffer's error list. */
#pragma once

#include "kplat/kernel.h"
#include "port_v3/src/port_sched.h"

struct ndm_dev;
struct superbuf;

enum blk_status {
    BLK_SUCCESS,
    BLK_CE,
    BLK_DPP,
    BLK_DIF_CRC_ERR,
    BLK_DIF_APPTAG_ERR,
    BLK_DIF_REFTAG_ERR,
    BLK_SUB_BI_RD_INVALID,
    BLK_ERASEDB,
    BLK_RETRY,
    BLK_PART_ERASEDB,
    BLK_STATUS_UE,
    BLK_EWT_BLOCKED,
    BLK_BB,
    BLK_EWT_ALT1_USED,
    BLK_EWT_ALT2_USED,
    BLK_EWT_WRITE_FAIL,
    BLK_IO,
    BLK_INVALID,
    BLK_UNEXPECTED,
    BLK_STATUS_COUNT
};

#define SB_KINDS 9
#define BE_STATUS_BITS 32

extern const char *const blk_status_str[BLK_STATUS_COUNT];
extern int blk_to_sio_status[BLK_STATUS_COUNT];
extern u8 be_status_to_blk_status[SB_KINDS][BE_STATUS_BITS];

/* Both tables are filled at each card's scheduler start; the caller passes
 * the module's burn-in switch as it reads then. */
void init_blk_to_sio_statuses(u32 burnin);
void init_be_to_blk_statuses(void);
/* The errno a completed request reports; a value past the table is
 * UNEXPECTED's. */
int blk_status_to_sio_status(u32 status);
/* The block status of a back-end status bit on the superbuffer's kind: the
 * lowest set bit, bit 0 for 0. */
void ndm_be_to_blk_status(const struct superbuf *sb, u32 be_status, u32 *blk_status);

/* The superbuffer's error list: its error area and entry count. */
struct sb_eqe *sb_err_list(struct superbuf *sb);

/* The block status of an entry of the given kind; a kind-3 entry may set
 * *plane_mask (given or not, the decoder always gets one). An invalid kind
 * logs the entry and gives INVALID. */
u32 get_block_status(struct superbuf *sb, u32 kind, const struct sb_eqe *e, u32 *plane_mask);
/* Parses entry e of the superbuffer's error list: 0, -EINVAL (the entry
 * does not fit its superbuffer; *off is -2) or -EAGAIN (a host transfer
 * found its flash run erased or uncorrectable). Any out but the offset,
 * address byte, slice nibble, status and index may be null. */
int sb_eqe_parse(struct superbuf *sb, u32 e, s64 *off, u32 *bytes_before, u32 *addr, u32 *slice, u32 *plane_mask,
                 u32 *blk_status, u32 *cmd_idx, u32 *col_mask);
/* The block status of the entry at or before e whose command lies in the
 * flash-side run that covers cmd_idx; 0 when none does. */
u32 check_read_be_status(struct superbuf *sb, u32 e, u32 cmd_idx, u32 addr, u32 *plane_mask);
void dump_eqe(struct ndm_dev *dev, const struct sb_eqe *e);
