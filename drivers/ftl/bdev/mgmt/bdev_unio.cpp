/* Requests a user program builds itself, run on one early request of the
 * zone: its units and descriptors are checked and copied in, its data
 * moves through kernel buffers, its results are copied back. Counts are
 * bounded by fixed caps and data by the largest request of the device. */
#include "ftl/bdev/mgmt/bdev_rawop.h"

#include <atomic>
#include <cstring>

#include "ftl/src/core/ftl_ndm.h"
#include "kplat/mem.h"
#include "kplat/sched.h"
#include "kplat/uaccess.h"

#define UNIO_MAX_UNITS 256
#define UNIO_MAX_DESCS 512
#define UNIO_MAX_PRIV 4096
#define UNIO_READ 0

/* The five submit arguments go to ndm_submit_partial_io in record order. */
struct __attribute__((packed)) user_nio_rec {
    u64 nio_addr;
    u64 req_addr;
    u32 arg1;
    u32 arg2;
    s32 status;
    u32 arg3;
    u8 arg4;
    u8 arg5;
};
static_assert(sizeof(struct user_nio_rec) == 34);

/* The caller's image of a request. */
struct user_nio_image {
    u32 op;
    u32 pad0[3];
    u32 flags;
    s32 cnt;
    u32 pad1[6];
    u64 iou_addr;
    u64 iodesc_addr;
    u64 pad2[4];
};
static_assert(sizeof(struct user_nio_image) == 96);
static_assert(offsetof(struct user_nio_image, flags) == 16);
static_assert(offsetof(struct user_nio_image, iou_addr) == 48);
static_assert(sizeof(struct iounit) == 56);
static_assert(sizeof(struct iodesc) == 24);

static bool carries_data(u32 flags)
{
    return !((flags & IOU_FLAG_ONESCH) && (flags & (IOU_FLAG_DW_START | IOU_FLAG_DW_COMMIT)));
}

/* The most a user request may move: the device's largest request, or two
 * write blocks (a raw write's most) before the device has one. */
static u64 unio_max_bytes(const struct pxm_bdev *bd)
{
    return bd->max_io_bytes > 0 ? (u64)bd->max_io_bytes : 2 * bd->params.write_block_size;
}

/* Units and descriptors as the caller gave them, checked: each data unit's
 * descriptors are the next unused ones and cover its length. */
static int unio_validate(const struct pxm_bdev *bd, const struct user_nio_image *img, const struct iounit *uiou,
                         const struct iodesc *udesc, s32 ndesc)
{
    if (img->cnt < 0 || ndesc < 0 || img->cnt > UNIO_MAX_UNITS || ndesc > UNIO_MAX_DESCS)
        return -EINVAL;
    if (ndesc && (!(img->flags & NIO_FLAG_NO_DIRECT_DMA) || (img->flags & NIO_FLAG_PCI_SCATTERED)))
        return -EINVAL;
    const struct iodesc *base = (const struct iodesc *)(uintptr_t)img->iodesc_addr;
    s32 next = 0;
    u64 total = 0;
    for (s32 i = 0; i < img->cnt; i++) {
        const struct iounit *u = &uiou[i];
        if (!carries_data(u->flags) || u->len <= 0)
            continue;
        if (u->iodesc != base + next)
            return -EINVAL;
        s64 left = u->len;
        while (left > 0) {
            if (next >= ndesc || udesc[next].len <= 0)
                return -EINVAL;
            total += (u64)udesc[next].len;
            left -= udesc[next].len;
            next++;
        }
    }
    return total > unio_max_bytes(bd) ? -EINVAL : 0;
}

static void unio_free_bufs(struct nio *io, s32 ndesc)
{
    for (s32 d = 0; d < ndesc; d++) {
        kfree((void *)(uintptr_t)io->iodesc[d].addr);
        io->iodesc[d].addr = 0;
    }
}

/* One caller request on its way: the caller's record and image, their
 * kernel copies, the early request and how many descriptors got buffers. */
struct unio_ctx {
    struct user_nio_rec rec;
    struct user_nio_image img;
    struct early_iorp rp;
    struct iounit *uiou;
    struct iodesc *udesc;
    struct nio *io;
    s32 d;
    std::atomic<bool> done;
    int status;
};

static void unio_release(struct unio_ctx *c)
{
    if (c->io) {
        unio_free_bufs(c->io, c->d);
        ndm_put_early_io(c->io);
        c->io = nullptr;
    }
    kfree(c->uiou);
    kfree(c->udesc);
    c->uiou = nullptr;
    c->udesc = nullptr;
}

/* Copies the caller's request in and builds the early request. async:
 * unit flags stay as given and every unit takes descriptors. */
static int unio_prepare(struct pxm_bdev *bd, struct unio_ctx *c, bool async)
{
    if (copy_from_user(&c->img, (void __user *)c->rec.nio_addr, sizeof(c->img)) ||
        copy_from_user(&c->rp, (void __user *)c->rec.req_addr, sizeof(c->rp)))
        return -EFAULT;
    c->rec.status = 0;
    const struct user_nio_image &img = c->img;
    const s32 ndesc = c->rp.num_bufs;
    if (img.cnt < 0 || ndesc < 0 || img.cnt > UNIO_MAX_UNITS || ndesc > UNIO_MAX_DESCS ||
        c->rp.num_iounits < img.cnt || c->rp.num_iounits > UNIO_MAX_UNITS || c->rp.priv_sz < 0 ||
        c->rp.priv_sz > UNIO_MAX_PRIV)
        return -EINVAL;
    c->uiou = (struct iounit *)kzalloc(sizeof(*c->uiou) * (img.cnt ? img.cnt : 1), GFP_KERNEL);
    c->udesc = (struct iodesc *)kzalloc(sizeof(*c->udesc) * (ndesc ? ndesc : 1), GFP_KERNEL);
    if (!c->uiou || !c->udesc)
        return -ENOMEM;
    if (copy_from_user(c->uiou, (void __user *)img.iou_addr, sizeof(*c->uiou) * img.cnt) ||
        copy_from_user(c->udesc, (void __user *)img.iodesc_addr, sizeof(*c->udesc) * ndesc))
        return -EFAULT;
    int rc = unio_validate(bd, &img, c->uiou, c->udesc, ndesc);
    if (!rc)
        rc = ndm_get_early_io(bd->zone, &c->rp, &c->io);
    if (rc)
        return rc;
    struct nio *io = c->io;
    io->op = img.op;
    io->flags = img.flags;
    io->cnt = img.cnt;
    u32 bytes = 0;
    for (s32 i = 0; i < img.cnt && !rc; i++) {
        struct iounit *k = &io->iou[i];
        const struct iounit *u = &c->uiou[i];
        k->flags = async ? u->flags : u->flags & ~IOU_FLAG_PCI_MAPPED;
        k->len = u->len;
        k->offset = u->offset;
        k->skip_slice_mask[0] = u->skip_slice_mask[0];
        k->skip_slice_mask[1] = u->skip_slice_mask[1];
        k->comp_word = 0xFFFF;
        if ((!async && !carries_data(u->flags)) || (async && !ndesc) || u->len <= 0)
            continue;
        k->iodesc = &io->iodesc[c->d];
        bytes += (u32)u->len;
        for (s64 left = u->len; left > 0 && !rc && c->d < ndesc; left -= c->udesc[c->d].len, c->d++) {
            void *buf = kzalloc((size_t)c->udesc[c->d].len, GFP_KERNEL);
            io->iodesc[c->d].addr = (u64)(uintptr_t)buf;
            io->iodesc[c->d].len = c->udesc[c->d].len;
            if (!buf)
                rc = -ENOMEM;
            else if (img.op != UNIO_READ &&
                     copy_from_user(buf, (void __user *)c->udesc[c->d].addr, (size_t)c->udesc[c->d].len))
                rc = -EACCES;
        }
    }
    io->bytes = bytes;
    return rc;
}

/* Results per unit, and a read's data, back to the caller whatever the
 * request's status. */
static int unio_finish(struct unio_ctx *c)
{
    struct iounit __user *out = (struct iounit __user *)c->img.iou_addr;
    for (s32 i = 0; i < c->img.cnt; i++) {
        const struct iounit *k = &c->io->iou[i];
        if (copy_to_user(&out[i].p0_det_status, &k->p0_det_status, 16) ||
            copy_to_user(&out[i].p0_status, &k->p0_status, 2) ||
            (carries_data(c->uiou[i].flags) && copy_to_user(&out[i].comp_word, &k->comp_word, 2)))
            return -EFAULT;
    }
    for (s32 j = 0; j < c->d && c->img.op == UNIO_READ; j++)
        if (copy_to_user((void __user *)c->udesc[j].addr, (void *)(uintptr_t)c->io->iodesc[j].addr,
                         (size_t)c->udesc[j].len))
            return -EFAULT;
    return 0;
}

static int unio_submit(struct unio_ctx *c)
{
    return ndm_submit_partial_io(c->io, c->rec.arg1, c->rec.arg2, c->rec.arg3, c->rec.arg4, c->rec.arg5);
}

int bdev_execute_user_nio(struct pxm_bdev *bd, void __user *arg)
{
    struct unio_ctx *c = (struct unio_ctx *)kzalloc(sizeof(*c), GFP_KERNEL);
    if (!c)
        return -ENOMEM;
    int rc = copy_from_user(&c->rec, arg, sizeof(c->rec)) ? -EFAULT : 0;
    if (!rc)
        rc = unio_prepare(bd, c, false);
    if (!rc) {
        c->rec.status = unio_submit(c);
        rc = unio_finish(c);
    }
    unio_release(c);
    if (!rc && c->rec.status && copy_to_user(arg, &c->rec, sizeof(c->rec)))
        rc = -EFAULT;
    kfree(c);
    return rc;
}

/* Only notes the end: the caller's thread copies the results back. */
static void usr_end_io(struct nio *io, int status)
{
    struct unio_ctx *c = (struct unio_ctx *)(uintptr_t)io->end_io_data;
    c->status = status;
    c->done.store(true, std::memory_order_release);
}

struct __attribute__((packed)) user_nio_batch {
    u64 array;
    s32 count;
};
static_assert(sizeof(struct user_nio_batch) == 12);

#define UNIO_MAX_BATCH 64
#define UNIO_BATCH_WAIT_MS 60000

int bdev_execute_user_nio_batch(struct pxm_bdev *bd, void __user *arg)
{
    struct user_nio_batch b;
    if (copy_from_user(&b, arg, sizeof(b)))
        return -EFAULT;
    if (b.count <= 0 || b.count > UNIO_MAX_BATCH)
        return -EINVAL;
    struct user_nio_rec *recs = (struct user_nio_rec *)kzalloc(sizeof(*recs) * b.count, GFP_KERNEL);
    struct unio_ctx *ctx = (struct unio_ctx *)kzalloc(sizeof(*ctx) * b.count, GFP_KERNEL);
    int rc = recs && ctx ? 0 : -ENOMEM;
    if (!rc && copy_from_user(recs, (void __user *)b.array, sizeof(*recs) * b.count))
        rc = -EFAULT;
    for (s32 i = 0; i < b.count && !rc; i++) {
        struct unio_ctx *c = &ctx[i];
        if (recs[i].status)
            continue;
        c->rec = recs[i];
        int r = unio_prepare(bd, c, true);
        if (!r) {
            c->io->end_io = usr_end_io;
            c->io->end_io_data = (u64)(uintptr_t)c;
            r = unio_submit(c);
        }
        if (r) {
            unio_release(c);
            recs[i].status = r;
        }
    }
    /* The completions run as the zone is polled; a request that never ends
     * keeps its buffers, which the card may still use. */
    bool all = false;
    for (int waited = 0; !rc && !all && waited < UNIO_BATCH_WAIT_MS; waited++) {
        ndm_poll_for_pending_ios(bd->zone);
        all = true;
        for (s32 i = 0; i < b.count; i++)
            if (ctx[i].io && !ctx[i].done.load(std::memory_order_acquire))
                all = false;
        if (!all)
            msleep(1);
    }
    for (s32 i = 0; i < b.count && ctx; i++) {
        struct unio_ctx *c = &ctx[i];
        if (!c->io)
            continue;
        if (!c->done.load(std::memory_order_acquire)) {
            recs[i].status = -ETIMEDOUT;
            continue;
        }
        recs[i].status = c->status;
        if (!rc)
            rc = unio_finish(c);
        unio_release(c);
    }
    if (!rc && copy_to_user((void __user *)b.array, recs, sizeof(*recs) * b.count))
        rc = -EFAULT;
    bool stuck = false;
    for (s32 i = 0; i < b.count && ctx; i++)
        stuck = stuck || ctx[i].io;
    if (!stuck)
        kfree(ctx);
    kfree(recs);
    return rc;
}
