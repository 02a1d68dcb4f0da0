/* I/O contexts of bios. Every operation switches on the kind; the command
 * tracker has no branch yet, so a kind-10 context (or any stray kind)
 * stops at the same fatal check. */
#include "ftl/bdev/io/bdev_ioctx.h"

#include <cstring>

#include "ftl/bdev/io/bdev_io.h"
#include "kplat/vmk.h"

#define SECTOR_BYTES 512u

static bool kind_is_bio(u32 kind) { return kind == IOCTX_KIND_BIO || kind == IOCTX_KIND_BIO_NO_BARRIER; }

/* The bio of a context; anything else is a fatal check. */
static struct bio *ctx_bio(const struct ioctx *ctx)
{
    BUG_ON(!kind_is_bio(ctx->kind));
    return ctx->bio;
}

u32 ioctx_get_tracker_size(void) { return sizeof(struct ioctx); }

void ioctx_init_bio(struct ioctx *ctx, struct bio *bio, u32 kind)
{
    BUG_ON(!kind_is_bio(kind));
    ctx->bio = bio;
    ctx->sect_off = 0;
    ctx->kind = kind;
}

u32 ioctx_get_cbtype(const struct ioctx *ctx) { return ctx->kind; }
void *ioctx_get_cbdata(const struct ioctx *ctx) { return ctx_bio(ctx); }
bool ioctx_is_bio(const struct ioctx *ctx) { return kind_is_bio(ctx->kind); }
bool ioctx_is_write(const struct ioctx *ctx) { return ctx_bio(ctx)->bi_rw & BIO_RW_WRITE; }

bool ioctx_is_barrier_io(const struct ioctx *ctx)
{
    return ctx->kind == IOCTX_KIND_BIO && (ctx->bio->bi_rw & BIO_RW_BARRIER);
}

bool nemi_bio_is_bio_size_ok(const struct pxm_bdev *bd, const struct bio *bio)
{
    return bd->max_io_bytes >= 0 && bio->bi_size <= (u32)bd->max_io_bytes;
}

bool ioctx_is_bio_size_ok(const struct pxm_bdev *bd, const struct ioctx *ctx)
{
    return kind_is_bio(ctx->kind) && nemi_bio_is_bio_size_ok(bd, ctx->bio);
}

u64 nemi_bio_get_start_sector(const struct bio *bio) { return bio->bi_sector; }
u64 ioctx_get_start_sector(const struct ioctx *ctx) { return nemi_bio_get_start_sector(ctx_bio(ctx)); }
u32 ioctx_get_io_kcount(const struct ioctx *ctx) { return ctx_bio(ctx)->bi_size / SECTOR_BYTES; }
u32 ioctx_get_extent_start(const struct ioctx *ctx) { ctx_bio(ctx); return 0; }
u32 ioctx_get_io_attr(const struct ioctx *ctx) { ctx_bio(ctx); return 0; }
u32 ioctx_get_io_cond(const struct ioctx *ctx) { ctx_bio(ctx); return 0; }

bool nemi_is_bio_internal(const struct bio *bio) { return bio->bi_flags & BIO_FTL_INTERNAL; }

bool nemi_is_bio_internal_vmalloced(const struct bio *bio)
{
    return (bio->bi_flags & (BIO_FTL_INTERNAL | BIO_VMAPPED)) == (BIO_FTL_INTERNAL | BIO_VMAPPED);
}

bool is_ftl_internal_io(const struct ioctx *ctx) { return nemi_is_bio_internal(ctx_bio(ctx)); }

bool ftl_internal_io_vmalloced(const struct ioctx *ctx)
{
    return kind_is_bio(ctx->kind) && nemi_is_bio_internal_vmalloced(ctx->bio);
}

bool bio_needs_usb(const struct pxm_bdev *bd, const struct bio *bio)
{
    if (!(bio->bi_rw & BIO_RW_WRITE))
        return false;
    return ((bio->bi_sector | (bio->bi_size / SECTOR_BYTES)) & bd->block_sector_mask) != 0;
}

bool ioctx_needs_usb(const struct pxm_bdev *bd, const struct ioctx *ctx) { return bio_needs_usb(bd, ctx_bio(ctx)); }

bool ioctx_is_usb_or_discontig_or_multiple(const struct ioctx *ctx)
{
    BUG_ON(!kind_is_bio(ctx->kind));
    return false;
}

bool ioctx_map_split_needed(const struct ioctx *ctx)
{
    BUG_ON(!kind_is_bio(ctx->kind));
    return false;
}

/* A bio is one request: it has no references, cookies or marks to keep. */
void ioctx_tracker_init(struct ioctx *ctx) { BUG_ON(!kind_is_bio(ctx->kind)); }
void ioctx_hold_ref(struct ioctx *ctx) { BUG_ON(!kind_is_bio(ctx->kind)); }
void ioctx_drop_ref(struct pxm_bdev *, struct ioctx *ctx) { BUG_ON(!kind_is_bio(ctx->kind)); }
void ioctx_set_cookie(struct ioctx *ctx, u64) { BUG_ON(!kind_is_bio(ctx->kind)); }
void ioctx_mark_ksects_absent(struct ioctx *ctx, u32, u32) { BUG_ON(!kind_is_bio(ctx->kind)); }
void ioctx_mark_ksects_present(struct ioctx *ctx, u32, u32) { BUG_ON(!kind_is_bio(ctx->kind)); }
void ioctx_mark_ksects_inserted(struct ioctx *ctx, u32, u32) { BUG_ON(!kind_is_bio(ctx->kind)); }
void ioctx_mark_ksects_dirty(struct ioctx *ctx, u32, u32) { BUG_ON(!kind_is_bio(ctx->kind)); }

void ioctx_endio(struct pxm_bdev *bd, struct ioctx *ctx, int err)
{
    struct bio *bio = ctx_bio(ctx);
    nemi_bio_endio_wrapper(bd, bio, bio->bi_size, err);
}

bool ioctx_should_update_map(const struct ioctx *ctx) { return ctx_bio(ctx) != nullptr; }

void nemi_bio_begin_parse(struct ioctx *ctx) { ctx->sect_off = 0; }

void nemi_bio_end_parse(struct ioctx *ctx)
{
    struct bio *bio = ctx->bio;
    bio->bi_cur_vec = bio->bi_io_vec;
    bio->bi_ma_cur_vec = bio->bi_ma_vec;
}

void ioctx_begin_parse(struct ioctx *ctx)
{
    ctx_bio(ctx);
    nemi_bio_begin_parse(ctx);
}

void ioctx_end_parse(struct ioctx *ctx)
{
    ctx_bio(ctx);
    nemi_bio_end_parse(ctx);
}

/* ---- Element cursor ---------------------------------------------------------- */

static bool elem_left(const struct bio *bio) { return bio->bi_cur_vec < bio->bi_io_vec + bio->bi_vcnt; }

/* The length comes from the device-address twin when the bio has one. */
static u32 elem_sectors(const struct bio *bio)
{
    const struct bio_vec *v = bio->bi_ma_vec ? bio->bi_ma_cur_vec : bio->bi_cur_vec;
    return v->len / SECTOR_BYTES;
}

static void elem_next(struct ioctx *ctx)
{
    struct bio *bio = ctx->bio;
    bio->bi_cur_vec++;
    if (bio->bi_ma_vec)
        bio->bi_ma_cur_vec++;
    ctx->sect_off = 0;
}

/* The element's data as one mapping: an element that crosses a page is
 * mapped over its whole length, not just the page it starts in. */
static int elem_map(const struct bio *bio, u8 **va)
{
    const struct bio_vec *v = bio->bi_cur_vec;
    if (bio->bi_flags & BIO_VMAPPED) {
        *va = (u8 *)(uintptr_t)v->addr;
        return 0;
    }
    vmk_VA x = 0;
    if (vmk_MA2VA(v->addr, (u64)elem_sectors(bio) * SECTOR_BYTES, &x) != VMK_OK)
        return -EFAULT;
    *va = (u8 *)x;
    return 0;
}

/* The data at the cursor and the sectors left in its element. */
static int cursor_data(const struct ioctx *ctx, u8 **va, u32 *left)
{
    const struct bio *bio = ctx->bio;
    if (!elem_left(bio) || ctx->sect_off >= elem_sectors(bio))
        return -EINVAL;
    if (int rc = elem_map(bio, va))
        return rc;
    *va += (u64)ctx->sect_off * SECTOR_BYTES;
    *left = elem_sectors(bio) - ctx->sect_off;
    return 0;
}

int nemi_bio_get_current_data(struct ioctx *ctx, u32 wanted, void **addr, u32 *count)
{
    *addr = nullptr;
    *count = 0;
    u8 *va = nullptr;
    u32 left = 0;
    if (int rc = cursor_data(ctx, &va, &left))
        return rc;
    *addr = va;
    if (wanted >= left) {
        *count = left;
        elem_next(ctx);
    } else {
        *count = wanted;
        ctx->sect_off += wanted;
    }
    return 0;
}

int ioctx_get_current_data(struct ioctx *ctx, u32 wanted, void **addr, u32 *count)
{
    ctx_bio(ctx);
    return nemi_bio_get_current_data(ctx, wanted, addr, count);
}

int nemi_bio_zero_and_skip(struct ioctx *ctx, s32 n)
{
    while (n > 0) {
        u8 *va = nullptr;
        u32 left = 0;
        if (int rc = cursor_data(ctx, &va, &left))
            return rc;
        const u32 take = (u32)n < left ? (u32)n : left;
        memset(va, 0, (size_t)take * SECTOR_BYTES);
        n -= (s32)take;
        if (take == left)
            elem_next(ctx);
        else
            ctx->sect_off += take;
    }
    return 0;
}

int ioctx_zero_and_skip(struct ioctx *ctx, s32 n)
{
    ctx_bio(ctx);
    return nemi_bio_zero_and_skip(ctx, n);
}

/* Only a tracker can be skipped without writing its buffers. */
void ioctx_skip(struct ioctx *, s32) { BUG(); }

u32 ioctx_got_bb_credit_for_read(const struct ioctx *ctx) { ctx_bio(ctx); return 0; }
void ioctx_set_bb_credit_for_read(struct ioctx *ctx) { ctx_bio(ctx); }
u32 ioctx_is_sglist_present(const struct ioctx *ctx) { ctx_bio(ctx); return 0; }
void ioctx_check_sglist_present_put(struct ioctx *ctx) { ctx_bio(ctx); }
u64 ioctx_data_dma_addr(const struct ioctx *ctx) { ctx_bio(ctx); return 0; }

void ioctx_fill_from_cb(struct pxm_bdev *, struct ioctx *ctx, void *req, u32 kind, u32, u64, u32, u32 *attr)
{
    BUG_ON(!kind_is_bio(kind));
    ioctx_init_bio(ctx, (struct bio *)req, kind);
    *attr = 0;
}

void ioctx_resubmit_write(struct pxm_bdev *bd, u32 ns, void *req, u32 kind, u32 pos, u64 start, u32 count)
{
    struct ioctx ctx;
    u32 attr = 0;
    ioctx_fill_from_cb(bd, &ctx, req, kind, pos, start, count, &attr);
    /* The failed write's walk may have left the bio's cursor where it
     * stopped: the second write takes the data from their start. */
    ioctx_end_parse(&ctx);
    struct timespec64 ts;
    ktime_get_ts64(&ts);
    const u64 arrival = (u64)ts.tv_sec * 1000000u + (u64)ts.tv_nsec / 1000u;
    if (ioctx_needs_usb(bd, &ctx))
        do_usb_write(bd, ns, &bd->stats, &ctx, start, (int)count, arrival, 1, attr);
    else
        bdev_write_entry(bd, ns, &bd->stats, &ctx, arrival, 1, attr);
}
