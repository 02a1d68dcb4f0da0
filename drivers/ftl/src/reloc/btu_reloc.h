/* Relocation: moving the still-valid blocks of an erase block or a write
 * block to new write buffers and pointing the forward map at them, and
 * retiring a failing erase block with its spare accounting. A caller owns a
 * relocation context that holds every buffer and request one relocation
 * needs, so that a relocation allocates nothing. */
#pragma once

#include <atomic>

#include "ftl/src/core/btu_dev.h"
#include "ndm/ndm_api.h"

/* Relocation reasons. */
#define RELOC_REASON_REBUILD 0
#define RELOC_REASON_WE 1
#define RELOC_REASON_CE 2
#define RELOC_REASON_UE 3
#define RELOC_REASON_RDWL 4
#define RELOC_REASON_WRWL 5
#define RELOC_REASON_REALIGN 6
#define RELOC_REASON_ALT 7
#define RELOC_REASON_DPP 8

/* Mark-bad modes. */
#define RELOC_MB_NONE 0
#define RELOC_MB_MARK 1
#define RELOC_MB_FORCED 2
#define RELOC_MB_PENDING 3

/* Relocation modes of the engine. */
#define RELOC_MODE_PLAIN 0
#define RELOC_MODE_WRWL 1
#define RELOC_MODE_REALIGN 2
#define RELOC_MODE_ALT 3

/* Segment state bit of a segment one of whose erase blocks could not be
 * moved (the segment's aflag). */
#define RELOC_SEG_FAILED 0x800u

/* The reserved lbns a reverse-map entry may carry instead of a block's. */
#define RELOC_LBN_RSVD_LO ((u64)-9)
#define RELOC_LBN_RSVD_HI ((u64)-2)

struct btu_reloc_counts *btu_reloc_counts_of(struct btu_device *dev);

/* A sector of a read that is taken from its write buffer's merged image. */
struct reloc_alt_sector {
    u64 off;
    u8 *dst;
    bool done;
};

struct bbh_reloc_ctx {
    struct btu_device *dev;
    void *priv;
    s32 capacity;                   /* blocks of one erase block */
    u32 cand_cap;                   /* candidate entries */
    /* Candidates: what the reverse map (or the sector metadata) names. */
    u32 *c_ns;
    u64 *c_lbn;
    u32 *c_pbn;
    u32 *c_mword;
    /* The relocation list handed to the engine. */
    u32 *l_pbn;
    u32 *l_ec;
    u32 *l_seq;
    u32 *l_ns;
    u64 *l_lbn;
    u32 *l_mword;
    u32 *l_newpbn;
    u32 *l_attr;
    /* The engine's buffers: one write buffer's data blocks as read, the
     * blocks staged in list order, and per plane the write buffer as
     * written (data, parity, padding). */
    u8 *image;
    u8 *stage;
    u8 *wimage;
    u8 *corrupt;
    struct reloc_alt_sector *alt_sectors;  /* room for every unit of a read */
    size_t area_bytes;
    /* Prepared requests: a group's read and one write of every plane. */
    struct nio *rd;
    struct nio *wr;
    struct nio *subbi;              /* a write buffer where the alternate scan found it */
    u32 rd_units;
    u32 subbi_units;
};

/* 0 or -12; a failure leaves nothing allocated. */
int btu_bbh_reloc_alloc(struct btu_device *dev, struct bbh_reloc_ctx *ctx);
/* Frees what was allocated; any part may be missing. */
void btu_bbh_reloc_dealloc(struct btu_device *dev, struct bbh_reloc_ctx *ctx);
/* The context to use (the handler's own when ctx is null) with its first
 * count list entries cleared. */
struct bbh_reloc_ctx *relocate_get_init_ctx(struct btu_device *dev, struct bbh_reloc_ctx *ctx, u32 count);

/* 0, -11 (retry), -30 (read-only) or another negative errno. */
int btu_relocate_eb_and_markbad(struct btu_device *dev, struct bbh_reloc_ctx *ctx, u32 eb, u32 reason, u32 mode);
/* Relocates the write block that starts at pbn. */
int btu_relocate_wb(struct btu_device *dev, struct bbh_reloc_ctx *ctx, u32 pbn, u32 reason);
int do_relocate(struct btu_device *dev, struct bbh_reloc_ctx *ctx, u32 count, u32 reason, u32 usb, int *rd_err,
                int *wr_err);
u32 add_map_from_lbns(struct btu_device *dev, struct bbh_reloc_ctx *ctx, u32 count);
void handle_relocate_error_for_qcache(struct btu_device *dev, struct bbh_reloc_ctx *ctx, u32 count);
int eb_markbad(struct btu_device *dev, struct bbh_reloc_ctx *ctx, u32 eb, u32 mode, u32 reason);
void update_reloc_stats(struct btu_device *dev, u32 reason, u32 usb, u32 count);

/* Sector segments: the sectors of write buffers first .. first + nwb - 1
 * the maps still name, one candidate per lbn (its original pbn); the
 * count, or the read's error. */
int btu_usb_meta_read_parse(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 first, u32 nwb, u32 *ns, u64 *lbns,
                            u32 *pbns);
int btu_usb_vcmeta_read_parse(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 first, u32 nwb, u32 *ns,
                              u64 *lbns, u32 *pbns);
/* 1 when the sector is still mapped there and its lbn not yet listed. */
int usb_lbn_addp(struct btu_device *dev, u32 ns, u64 lsec, u64 psec, u64 *lbns, u32 *pbns, u32 n, u32 orig_pbn,
                 u32 ec);

/* The engine: moves count list entries from index first on. 0 when every
 * block was moved; else the error with the out values set (read status,
 * write status, failing index, blocks in the failing group or left). */
int relocate(struct btu_device *dev, struct bbh_reloc_ctx *ctx, u32 first, u32 count, u32 mode, int *rd_status,
             int *wr_status, u32 *out_index, u32 *out_count);
