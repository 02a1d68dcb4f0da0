/* The error queue: its drain, the entries as the completion side reads
 * them (block statuses, their errnos, the back-end status table, the parse
 * of a superbuffer's error list) and the bad-block step they lead to. */
#pragma once

#include "kplat/kernel.h"
#include "port_v3/src/port_sched.h"

struct ndm_dev;
struct ndm_zone;
struct superbuf;
struct superbuf_ctl;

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

/* Drains error queue q of the card while its head entry is valid: each
 * entry is taken (head register written per entry), counted, recorded for
 * its subchannel and appended to its superbuffer's error list. attn is the
 * superbuffer whose attention entry the ring drain is handling: its entries
 * are expected although the drain already took it off the card. An entry
 * the card could not have written freezes the card; the drain then stops
 * and gives -EIO, and its caller stops consuming. 0 otherwise. */
int process_pelorn_errs(struct ndm_dev *dev, struct superbuf_ctl *ctl, u32 q, struct superbuf *attn);

/* The ring drain's check of an early attention entry (bit 17) before its
 * mode is taken: the superbuffer must be with the card, a DW-Commit or a
 * non-EWT back end, and have no early entry seen yet; then the entry is
 * marked seen and 0 returned. Anything else freezes the card: -EIO. */
int sb_check_early_entry(struct ndm_dev *dev, struct superbuf *sb);

/* Marks the block at off to-be-bad on every DU column of col_mask with the
 * reason of the superbuffer's kind and status: 0 (also when the status marks
 * nothing) or the first marking's error; -EINVAL for a kind that has no
 * reason. */
int ndm_block_mark_tobe_bad(struct ndm_zone *z, struct superbuf *sb, s64 off, u32 blk_status, u32 col_mask);
/* The bad-block step of a superbuffer's release over its error list: the
 * result of the last entry's parse or marking. */
int do_b2mu_processing(struct ndm_zone *z, struct superbuf *sb);
/* Counts card counter ctr when the failing command's write buffer is an
 * erase-unit-log page. */
void update_eul_err_stats(struct ndm_zone *z, struct superbuf *sb, const struct sb_eqe *e, u32 ctr);
/* For group 1 the command count of group 0; 0 for any other group. */
u32 supbuf_prev_cmd_grps_cmd_cnt(const struct superbuf *sb, u32 g);

/* Nothing to do on this hardware. */
int pelorn_err_handling_init(void);
void pelorn_err_handling_deinit(void);
int pelorn_err_simulate(void);
