/* I/O requests of the FTL: an nio names an operation, its I/O units and
 * completion hooks; the scheduler turns it into a superbuffer chain, runs
 * the chain in passes through a bounce buffer of the HAL's pool and reports
 * one errno. Where a field or op means what the second generation's does it
 * has that name (with this generation's value), so one FTL source compiles
 * against either. */
#pragma once

#include "kplat/kernel.h"
#include "kplat/lock.h"

struct ndm_dev;
struct ndm_zone;
struct superbuf;

/* Opcodes. 4 and 7 have no builder. */
#define NIO_OP_READ 0
#define NIO_OP_DW_DOUBLE 1      /* delayed write, each command at off and off + S */
#define NIO_OP_DW 2             /* delayed write */
#define NIO_OP_WRITE 3          /* without early write termination */
#define NIO_OP_ERASE 5
#define NIO_OP_ALT_SET 6
#define NIO_OP_MAX 8

/* nio flags: command variants (what each adds is in the builders), the
 * completion's poll, the pre-allocated chain, and the erase-unit fix-up. */
#define NIO_FLAG_SKIP_BB 0x2            /* reads 0x100; erase mode 0x100 */
#define NIO_FLAG_ERASE_MODE2 0x20       /* erase mode 0x200 */
#define NIO_FLAG_POLL 0x1000            /* submitted for an immediate poll */
#define NIO_FLAG_PREALLOC 0x2000        /* a pre-allocated chain is held */
#define NIO_FLAG_NO_PAIR_SKIP 0x4000    /* reads without 0x2000 */
#define NIO_FLAG_VAR15 0x8000           /* 0x200000 */
#define NIO_FLAG_WLC_FIXUP 0x40000      /* the erase-unit fix-up first */
#define NIO_FLAG_WLC_ONLY 0x80000       /* the fix-up and nothing else */
#define NIO_FLAG_META_SLOT 0x100000     /* writes 0x8000000 */
#define NIO_FLAG_FLASH_ONLY 0x200000    /* reads 0x40000000 */
#define NIO_FLAG_VAR22 0x400000         /* reads 0x40 */
#define NIO_FLAG_MULTI_ERASE 0x800000   /* erase 0x80000000 */

/* iou flags. */
#define IOU_FLAG_ONESCH 0x1
#define IOU_FLAG_DW_START 0x8
#define IOU_FLAG_DW_WRITE 0x10
#define IOU_FLAG_DW_COMMIT 0x20
#define IOU_FLAG_PCI_MAPPED 0x80        /* the nio's pre-mapped pair, no bounce */
/* iou flags2. */
#define IOU_FLAG2_SKIP_MASK 0x1

/* iorp flags. */
#define IORP_FLAG_PREALLOC 0x100

/* Plane status: block status, the DU column that reported it, and whether
 * the plane held a status before. */
#define IOU_PST_STATUS 0xFFFu
#define IOU_PST_COL_SHIFT 12
#define IOU_PST_SEEN 0x8000u

#define NIO_UNIT_STATUS_BYTES 16
#define NIO_SECT_SZ 512

struct nio;
typedef void (*nio_end_io_t)(struct nio *nio, int status);
typedef void (*nio_early_end_io_t)(struct nio *nio);

struct iorp {
    u32 op;
    u64 io_sz;
    s32 num_iounits;
    s32 num_bufs;
    s32 priv_sz;
    u32 sect_sz;
    u32 flags;
};

struct iodesc {
    u64 addr;
    u64 len;
    u64 ftl_busaddr;                /* the FTL's own; never read here */
};

struct iounit {
    u8 status[NIO_UNIT_STATUS_BYTES]; /* column + 8 x plane: the block status */
    struct iodesc *iodesc;
    u64 offset;
    u32 len;
    u8 flags;
    u8 flags2;
    u32 sb_no;                      /* the superbuffer of the unit's last command */
    u16 skip_mask;                  /* two bits per column, one per plane */
    u16 pstatus[2];
};

/* A buffer the caller mapped for the whole request. */
struct nio_dmapair {
    u64 host;
    u64 dma;
};

struct nio {
    u32 op;
    u32 flags;
    s32 cnt;
    nio_early_end_io_t early_end_io;
    nio_end_io_t end_io;
    u32 status;                     /* the highest block status of the request */
    struct iounit *iou;
    struct iodesc *iodesc;
    void *priv;
    struct nio_dmapair *dmabuf;
    u32 wlc_type;                   /* erase-unit-context type */
    struct ndm_dev *dev;
    struct ndm_zone *zone;
    wait_queue_head_t wq;
    u64 bytes;                      /* of every unit, set at submission */
    u32 done, inflight, busy, sect_sz;
    s32 next_iou, first_iou;
    u32 prealloc;
    void *bounce;
    struct superbuf *sb;
    u32 alloc_sz;
};

int ndm_get_io(struct ndm_zone *z, struct iorp *rp, struct nio **out);
int ndm_get_early_io(struct ndm_zone *z, struct iorp *rp, struct nio **out);
void ndm_put_io(struct nio *nio);
void ndm_put_early_io(struct nio *nio);
/* 0 for an asynchronous nio, the completion's errno for a synchronous one
 * (neither hook), or the submission's error. */
int ndm_submit_io(struct nio *nio, int ignored);
int nio_submit_sb(struct nio *nio);
/* The chain head's completion callback. */
void nio_complete_io(struct superbuf *head, int nerrors);
/* 1 when the completion recorded a block status. */
int ndm_is_blkstatus_scan_needed(struct nio *nio);

/* The most bytes one pass of a read or a non-EWT write carries. */
u64 nio_bounce_limit(const struct ndm_zone *z);
/* The chain flags of an op. */
u32 nio_chain_flags(u32 op);
