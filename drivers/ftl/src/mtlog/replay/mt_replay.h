/* The log reader's own pieces: one write block read (at home and, for an
 * erase block an early-terminated write left at an alternate location,
 * through a Sub-Bi-Read as well), its damaged pieces blanked, the two
 * copies split apart and the entries checked against the sequence.
 * btu_mtlog_read walks the chain around them. */
#pragma once

#include "ftl/src/mtlog/btu_mtseg.h"

/* What reading one write block gave. */
struct mt_rd_res {
    int rc;                                 /* home read result */
    bool multi_ue;                          /* a unit reported several UEs */
    bool have_alt;                          /* the Sub-Bi-Read found data */
    bool tmpl;                              /* copy A of a slot was a template */
    bool bad_end;                           /* ended on a bad slot (dirty mode) */
    u32 count;                              /* records stored */
};

/* Segment record flag word (aflag): a template entry ended a write block
 * of it; the next read goes on at the next erase block. */
#define MT_SEG_TEMPLATE_SEEN 0x1000u

/* Results of mt_rd_one_wb besides -74. */
#define MT_RD_PARSED 0
#define MT_RD_SKIP_EB 1                     /* nothing written: the erase block ends */

/* Reads the write block at off of node's segment through the context's read
 * request into its first DRAM write buffer (the Sub-Bi-Read into the
 * second), sets the node's bad erase-block bits and parses the entries into
 * out (room for max records). MT_RD_PARSED, MT_RD_SKIP_EB, or -74 for a bad
 * slot after multiple UEs in dirty mode. */
int mt_rd_one_wb(struct btu_device *dev, struct mt_chain_node *node, u64 off, struct mt_map_buf_entry *out, u32 max,
                 struct mt_rd_res *res);

/* Over a write block's data in place: each 2U chunk (one metastripe row)
 * becomes copy A's U bytes followed by copy B's. */
void unscramble_metalog(struct btu_mtlog_ctx *ctx, u8 *buf);

/* Zero the pieces of the copy that a unit's status byte names (bits 4-6:
 * stripe << 1 | copy) in that unit's row. */
void mt_rd_blank_piece(const struct btu_mtlog_ctx *ctx, u8 *row, u8 status);

/* The early-write-termination records of the pool of the write block at
 * off, both planes, that name its erase block are cleared; true when one
 * did. */
bool mt_rd_ewt_match(struct btu_device *dev, u64 off);

