/* The I/O context: one record that names a request and its kind, with a
 * cursor over its data, so the read and write paths serve every kind the
 * same way. Bios (kinds 7 and 8) are served here; the command tracker
 * (kind 10) comes with the command-I/O registry and is a fatal check
 * until then. A context is a plain value: the paths keep copies. */
#pragma once

#include "kplat/types.h"

struct bio;
struct pxm_bdev;

#define IOCTX_KIND_BIO 7u
#define IOCTX_KIND_BIO_NO_BARRIER 8u
#define IOCTX_KIND_CMD_TRACKER 10u

struct ioctx {
    union {
        struct bio *bio;
        void *cio;
    };
    u32 sect_off;               /* sectors consumed in the bio's current element */
    u32 kind;
};

u32 ioctx_get_tracker_size(void);
/* A context of a bio: kind 7 or 8, cursor at the start. */
void ioctx_init_bio(struct ioctx *ctx, struct bio *bio, u32 kind);

u32 ioctx_get_cbtype(const struct ioctx *ctx);
void *ioctx_get_cbdata(const struct ioctx *ctx);
bool ioctx_is_bio(const struct ioctx *ctx);
bool ioctx_is_write(const struct ioctx *ctx);
bool ioctx_is_barrier_io(const struct ioctx *ctx);
bool ioctx_is_bio_size_ok(const struct pxm_bdev *bd, const struct ioctx *ctx);
u64 ioctx_get_start_sector(const struct ioctx *ctx);
u32 ioctx_get_io_kcount(const struct ioctx *ctx);
u32 ioctx_get_extent_start(const struct ioctx *ctx);
u32 ioctx_get_io_attr(const struct ioctx *ctx);
u32 ioctx_get_io_cond(const struct ioctx *ctx);
bool is_ftl_internal_io(const struct ioctx *ctx);
bool ftl_internal_io_vmalloced(const struct ioctx *ctx);
bool ioctx_needs_usb(const struct pxm_bdev *bd, const struct ioctx *ctx);
bool ioctx_is_usb_or_discontig_or_multiple(const struct ioctx *ctx);
bool ioctx_map_split_needed(const struct ioctx *ctx);
void ioctx_tracker_init(struct ioctx *ctx);
void ioctx_hold_ref(struct ioctx *ctx);
void ioctx_drop_ref(struct pxm_bdev *bd, struct ioctx *ctx);
/* Ends the request: a bio with its whole size. */
void ioctx_endio(struct pxm_bdev *bd, struct ioctx *ctx, int err);
bool ioctx_should_update_map(const struct ioctx *ctx);
void ioctx_set_cookie(struct ioctx *ctx, u64 cookie);
void ioctx_mark_ksects_absent(struct ioctx *ctx, u32 first, u32 n);
void ioctx_mark_ksects_present(struct ioctx *ctx, u32 first, u32 n);
void ioctx_mark_ksects_inserted(struct ioctx *ctx, u32 first, u32 n);
void ioctx_mark_ksects_dirty(struct ioctx *ctx, u32 first, u32 n);
void ioctx_begin_parse(struct ioctx *ctx);
void ioctx_end_parse(struct ioctx *ctx);
/* Up to wanted sectors of the data at the cursor, within one element: the
 * address and the count, and the cursor moves past them. 0 or -EFAULT when
 * the element cannot be mapped. */
int ioctx_get_current_data(struct ioctx *ctx, u32 wanted, void **addr, u32 *count);
/* Zeroes the next n sectors across elements and moves past them. */
int ioctx_zero_and_skip(struct ioctx *ctx, s32 n);
void ioctx_skip(struct ioctx *ctx, s32 n);
u32 ioctx_got_bb_credit_for_read(const struct ioctx *ctx);
void ioctx_set_bb_credit_for_read(struct ioctx *ctx);
u32 ioctx_is_sglist_present(const struct ioctx *ctx);
void ioctx_check_sglist_present_put(struct ioctx *ctx);
u64 ioctx_data_dma_addr(const struct ioctx *ctx);
void ioctx_fill_from_cb(struct pxm_bdev *bd, struct ioctx *ctx, void *req, u32 kind, u32 pos, u64 start,
                        u32 count, u32 *attr);
/* A write the FTL gives back to be written again. */
void ioctx_resubmit_write(struct pxm_bdev *bd, u32 ns, void *req, u32 kind, u32 pos, u64 start, u32 count);

/* The bio branches, by the names the paths use. */
void nemi_bio_begin_parse(struct ioctx *ctx);
void nemi_bio_end_parse(struct ioctx *ctx);
bool nemi_bio_is_bio_size_ok(const struct pxm_bdev *bd, const struct bio *bio);
u64 nemi_bio_get_start_sector(const struct bio *bio);
bool nemi_is_bio_internal(const struct bio *bio);
bool nemi_is_bio_internal_vmalloced(const struct bio *bio);
int nemi_bio_get_current_data(struct ioctx *ctx, u32 wanted, void **addr, u32 *count);
int nemi_bio_zero_and_skip(struct ioctx *ctx, s32 n);
/* A write whose start or count is not a multiple of the block's sectors. */
bool bio_needs_usb(const struct pxm_bdev *bd, const struct bio *bio);
