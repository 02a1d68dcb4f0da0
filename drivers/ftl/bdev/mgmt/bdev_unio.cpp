/* Requests a user program builds itself, run on one early request of the
 * zone: its units and descriptors are checked and copied in, its data
 * moves through kernel buffers, its results are copied back. Counts are
 * bounded by fixed caps and data by the largest request of the device. */
#include "ftl/bdev/mgmt/bdev_rawop.h"

#include <cstring>

#include "ftl/src/core/ftl_ndm.h"
#include "kplat/mem.h"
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

int bdev_execute_user_nio(struct pxm_bdev *bd, void __user *arg)
{
    struct user_nio_rec rec;
    struct user_nio_image img;
    struct early_iorp rp;
    if (copy_from_user(&rec, arg, sizeof(rec)))
        return -EFAULT;
    if (copy_from_user(&img, (void __user *)rec.nio_addr, sizeof(img)) ||
        copy_from_user(&rp, (void __user *)rec.req_addr, sizeof(rp)))
        return -EFAULT;
    rec.status = 0;
    const s32 ndesc = rp.num_bufs;
    if (img.cnt < 0 || ndesc < 0 || img.cnt > UNIO_MAX_UNITS || ndesc > UNIO_MAX_DESCS || rp.num_iounits < img.cnt ||
        rp.num_iounits > UNIO_MAX_UNITS || rp.priv_sz < 0 || rp.priv_sz > UNIO_MAX_PRIV)
        return -EINVAL;
    struct iounit *uiou = (struct iounit *)kzalloc(sizeof(*uiou) * (img.cnt ? img.cnt : 1), GFP_KERNEL);
    struct iodesc *udesc = (struct iodesc *)kzalloc(sizeof(*udesc) * (ndesc ? ndesc : 1), GFP_KERNEL);
    struct nio *io = nullptr;
    int rc = uiou && udesc ? 0 : -ENOMEM;
    if (!rc && (copy_from_user(uiou, (void __user *)img.iou_addr, sizeof(*uiou) * img.cnt) ||
                copy_from_user(udesc, (void __user *)img.iodesc_addr, sizeof(*udesc) * ndesc)))
        rc = -EFAULT;
    if (!rc)
        rc = unio_validate(bd, &img, uiou, udesc, ndesc);
    if (!rc)
        rc = ndm_get_early_io(bd->zone, &rp, &io);
    s32 d = 0;
    if (!rc) {
        io->op = img.op;
        io->flags = img.flags;
        io->cnt = img.cnt;
        u32 bytes = 0;
        for (s32 i = 0; i < img.cnt && !rc; i++) {
            struct iounit *k = &io->iou[i];
            const struct iounit *u = &uiou[i];
            k->flags = u->flags & ~IOU_FLAG_PCI_MAPPED;
            k->len = u->len;
            k->offset = u->offset;
            k->skip_slice_mask[0] = u->skip_slice_mask[0];
            k->skip_slice_mask[1] = u->skip_slice_mask[1];
            k->comp_word = 0xFFFF;
            if (!carries_data(u->flags) || u->len <= 0)
                continue;
            k->iodesc = &io->iodesc[d];
            bytes += (u32)u->len;
            for (s64 left = u->len; left > 0 && !rc; left -= udesc[d].len, d++) {
                void *buf = kzalloc((size_t)udesc[d].len, GFP_KERNEL);
                io->iodesc[d].addr = (u64)(uintptr_t)buf;
                io->iodesc[d].len = udesc[d].len;
                if (!buf)
                    rc = -ENOMEM;
                else if (img.op != UNIO_READ &&
                         copy_from_user(buf, (void __user *)udesc[d].addr, (size_t)udesc[d].len))
                    rc = -EACCES;
            }
        }
        io->bytes = bytes;
    }
    if (!rc) {
        rec.status = ndm_submit_partial_io(io, rec.arg1, rec.arg2, rec.arg3, rec.arg4, rec.arg5);
        /* Results per unit, and a read's data, go back whatever the status. */
        struct iounit __user *out = (struct iounit __user *)img.iou_addr;
        for (s32 i = 0; i < img.cnt && !rc; i++) {
            const struct iounit *k = &io->iou[i];
            if (copy_to_user(&out[i].p0_det_status, &k->p0_det_status, 16) ||
                copy_to_user(&out[i].p0_status, &k->p0_status, 2) ||
                (carries_data(uiou[i].flags) && copy_to_user(&out[i].comp_word, &k->comp_word, 2)))
                rc = -EFAULT;
        }
        for (s32 j = 0; j < d && !rc && img.op == UNIO_READ; j++)
            if (copy_to_user((void __user *)udesc[j].addr, (void *)(uintptr_t)io->iodesc[j].addr,
                             (size_t)udesc[j].len))
                rc = -EFAULT;
    }
    if (io) {
        unio_free_bufs(io, d);
        ndm_put_early_io(io);
    }
    kfree(uiou);
    kfree(udesc);
    if (!rc && rec.status && copy_to_user(arg, &rec, sizeof(rec)))
        rc = -EFAULT;
    return rc;
}
