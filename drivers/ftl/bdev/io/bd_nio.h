/* The block device's layout of an nio's private area. Service nios use
 * only the owner; the host data paths add the reference counts, the
 * request record and the I/O-context copy through which the request is
 * ended. One layout serves every path, so completions shared by the paths
 * (map update, freeing, resubmission) read it without knowing the path. */
#pragma once

#include <atomic>

#include "ftl/bdev/io/bdev_ioctx.h"
#include "kplat/types.h"

struct pxm_bdev;
struct nio;
struct usb_ctx;

#define BD_NIO_READ_UNITS 512       /* a read's units: one per 512-byte sector at most */
#define BD_NIO_ATTRS 64             /* data attributes of the blocks one write carries */
#define BD_NIO_USB_SECTORS 16       /* sectors of one sector-granular write */
#define BD_NIO_USB_MD 128           /* one sector's metadata record, halves doubled (sparse form) */
#define BD_DW_PBNS 64               /* blocks of one delayed-write nio */
#define BD_DW_GRPS 2

/* The request an nio carries (a block-device nio carries one). */
struct bd_nio_req {
    u64 start;                      /* 512-byte units */
    u32 count;                      /* 512-byte units */
    u64 arrival;                    /* microseconds, taken at entry */
    void *wthru_dma[2];             /* write-through: parity DMA buffer per plane */
    u32 attr[BD_NIO_ATTRS];         /* writes: data attribute of each block */
    u16 exp_attr[BD_NIO_READ_UNITS]; /* reads: expected DPP attribute of each unit */
    struct usb_ctx *usb;            /* sector write: its context */
    u8 md[BD_NIO_USB_SECTORS][BD_NIO_USB_MD]; /* sector write: built records */
    u32 usb_flags;                  /* sector write: USB_REQ_* */
};

/* A delayed-write nio's share of the aggregation: the blocks it took from
 * the contexts, and which contexts it holds a reference on. */
struct bd_dw_nio {
    struct nio *nio;
    u32 pbn[BD_DW_PBNS];
    u8 grp[BD_DW_PBNS];
    u8 ctx[BD_DW_PBNS];
    u8 plane[BD_DW_PBNS];
    u32 set;
    u32 submitted;
    u32 dpp_done;
    u32 group;
    u32 flags;                      /* bit 0: a map-dump write */
    u64 ctx_refs[BD_DW_GRPS][2];
    std::atomic<struct bd_dw_nio *> next; /* slow-queue link */
};

struct bd_nio_area {
    struct pxm_bdev *bdev;
    std::atomic<u32> user_ref;
    std::atomic<u32> map_ref;
    std::atomic<u32> dma_ref;
    std::atomic<u32> ended;         /* the request was ended (free_bio): never twice */
    u32 rebuild;                    /* reads: touches a segment under RAID rebuild */
    u32 nblocks;                    /* writes: blocks of host data */
    u32 ns;
    struct bd_dw_nio dw;
    struct bd_nio_req req;
    struct ioctx ioc;               /* the request's context, by which it ends */
};

#define BD_NIO(io) ((struct bd_nio_area *)(io)->priv)
