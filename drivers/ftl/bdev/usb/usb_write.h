/* Sector-granular writes: a write that starts or ends inside a block goes
 * sector by sector into an open sector write buffer, each sector with a
 * small metadata record, and the block's map sector lists it. A context
 * owns one open write buffer (DW-Start ... DW-Commit on service nios);
 * requests add DW-Write units to it. */
#pragma once

#include <atomic>

#include "diagnostic/vreg.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "kplat/lock.h"
#include "kplat/types.h"

struct pxm_bdev;
struct bdev_stats;
struct ioctx;
struct nio;
struct dppbuf_desc;
struct layout_offsets;

#define USB_CTX_OPEN 1u
#define USB_CTX_CLOSED 2u
#define USB_DMA_POOL 1
#define USB_MAX_PLANES 2
#define USB_MAX_SECTORS 16

/* Unit flags of the three stages. */
#define USB_IOU_DATA 0x51u          /* DW-Write, dependent, one sub-channel */
#define USB_IOU_META 0x11u          /* DW-Write, one sub-channel */
#define USB_IOU_START 0x08u
#define USB_IOU_COMMIT 0x20u
#define USB_IOU_TWO_PLANES 0x2000u

/* bd_nio_req.usb_flags */
#define USB_REQ_CREDIT 0x1u         /* holds a bad-block credit */
#define USB_REQ_EARLY 0x2u          /* the early completion ran */

struct usb_ctx {
    struct btu_used_dus alloc;      /* handed back to qftl_btu_commit_alloc */
    u32 planes;
    u64 open_off[USB_MAX_PLANES];   /* flash byte address of the plane's part */
    u64 cur_off[USB_MAX_PLANES];    /* where the plane's next sector goes */
    u8 sectors_allocated;
    std::atomic<u32> sectors_submitted;
    u32 state;
    struct semaphore sem;
    wait_queue_head_t submit_wq;    /* a commit waits for submitted == allocated */
    wait_queue_head_t wq;
    struct dppbuf_desc *dma[USB_MAX_PLANES];
    u32 index;
};

struct usb_dev {
    struct usb_ctx *ctx;
    u32 nctx;
    std::atomic<u32> next;
    u32 buf_bytes;                  /* sector area: usbs x copies x sector */
    s32 dma_pool;
    std::atomic<s64> sectors_allocated;
    std::atomic<s64> sectors_written;
    std::atomic<s64> forced_commits;
    std::atomic<u64> forced_commit_retries;
    std::atomic<u64> forced_commit_padding;
    std::atomic<u64> nofit_padding;
    std::atomic<s32> inflight;      /* sector nios before their final completion */
    wait_queue_head_t inflight_wq;
    struct vreg reg;                /* "dw_usb" */
};

int bio_usb_write(struct pxm_bdev *bd, u32 ns, struct ioctx *ctx, u64 start, u32 attr, u32 count, u64 arrival,
                  u32 resubmit);
int allocate_usb_and_write(struct pxm_bdev *bd, u32 ns, struct ioctx *ctx, u64 start, u32 attr, u32 count,
                           u64 arrival, u32 resubmit);
int alloc_usb_sectors_and_submit_dwwrites(struct pxm_bdev *bd, struct usb_ctx *ctx, u32 *force_commit,
                                          u32 *deactivated, u32 ns, u64 start, u32 attr, u32 count,
                                          struct ioctx *ioc, struct nio *nio);
/* Where the request's first sector goes (*offset) and in which plane. */
void usb_ctx_add_plane_offsets(struct pxm_bdev *bd, struct usb_ctx *ctx, u64 *offset, u32 *plane, u32 count);
/* Sleeps until a service nio is free. */
/* Where the mirrored copy of the sector at flash offset off lies. */
u64 usb_mirror_data_off(const struct pxm_bdev *bd, u64 off);
void usb_get_service_nio(struct pxm_bdev *bd, struct nio **out);
void usb_put_service_nio(struct pxm_bdev *bd, struct nio *nio);
/* Opens a write buffer on a closed context: blocks, staging buffers,
 * DW-Start; -EBUSY when the allocator has nothing yet. The caller holds
 * the context's semaphore. */
int usb_ctx_start(struct pxm_bdev *bd, struct usb_ctx *ctx, u32 *force_commit, u32 *deactivated);
/* Commits an open context; the caller holds its semaphore. */
void usb_commit_ctx(struct pxm_bdev *bd, struct usb_ctx *ctx, u32 forced);
void get_metadata_fields(struct pxm_bdev *bd, struct nio *nio, u32 sector, u32 *orig_pbn, u32 *ec, u32 *attr,
                         u32 *seq);
void usb_dwwrite_early_done(struct nio *nio);
void usb_dwwrite_final_done(struct nio *nio, int status);
void usb_header_map_update_done(struct nio *nio, int status);
void usb_start_commit_final_done(struct nio *nio, int status);
void usb_post_commit_cleanup(struct nio *nio);
/* The parity units a layout's parity record holds (the delayed-write
 * iterator skips them). */
u32 get_parity_num_ious(struct pxm_bdev *bd, const struct layout_offsets *record);
/* Gives back the map-sector references of the request's first n sectors,
 * read from their records. */
void usb_drop_map_refs(struct pxm_bdev *bd, struct nio *nio, u32 n);
/* The block that marks a write buffer as holding sector records. */
u32 usb_header_pbn(const struct pxm_bdev *bd, u64 offset);

/* Everything out: every context committed, every commit and sector nio
 * completed. */
void usb_force_commit_and_drain(struct pxm_bdev *bd);
int bdev_dw_usb_show(struct seq_file *s, struct vreg *r, s64 *pos);
