/* Hooks and building blocks of the pseudo-register files every generation
 * carries. */
#include "port/src/regs/pseudo_hooks.h"

#include <cstdio>

#include "port/src/regs/nand_regs.h"
#include "port/src/module/port_info.h"
#include "port/src/regs/pseudo_regs.h"
#include "port/src/io/queues.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/io.h"
#include "kplat/mem.h"

/* Raw access reaches the first 1 MB of the window. It must also stay inside
 * this controller's window (which may be smaller, and on controller 1 ends
 * the mapping) and be one aligned 8-byte word: the bus refuses anything
 * else. */
#define RAW_OFFSET_MAX 0xFFFFFull

static bool raw_offset_ok(const struct fc_chip_regs *ctx, u64 off)
{
    const struct nand_fc *fc = (const struct nand_fc *)ctx->owner;

    return off <= RAW_OFFSET_MAX && !(off % 8) && fc->window_len >= 8 && off <= fc->window_len - 8;
}

int rhook_gread(struct vreg *r, char *buf, size_t len)
{
    struct fc_chip_regs *ctx = (struct fc_chip_regs *)r->priv;
    u64 off = r->value;

    if (!raw_offset_ok(ctx, off))
        return pxm_scnprintf(buf, len, "Invalid register offset: 0x%llx\n", (unsigned long long)off);
    u64 v = readq((u8 __iomem *)ctx->base + off);
    PXM_DBG(ctx->ctrl, "generic_read[%llx] -> 0x%016llx", (unsigned long long)off, (unsigned long long)v);
    return pxm_scnprintf(buf, len, "%llx", (unsigned long long)v);
}

int whook_gwrite(struct vreg *r, u64 val, const char *buf, size_t len)
{
    struct fc_chip_regs *ctx = (struct fc_chip_regs *)r->priv;
    unsigned long long off, v;

    (void)val;
    if (sscanf(buf, "%llx%llx", &off, &v) != 2 || !raw_offset_ok(ctx, off))
        return -EINVAL;
    writeq(v, (u8 __iomem *)ctx->base + off);
    PXM_DBG(ctx->ctrl, "genericwrite[%llx] <- 0x%016llx", off, v);
    return (int)len;
}

/* The sensor code averages this many samples in a 16-bit count: 0 would
 * divide by zero. */
int i2c_sampling_factor_write(struct vreg *r, u64 val, const char *buf, size_t len)
{
    (void)buf;
    if (val < 1 || val > 65535)
        return -EINVAL;
    WRITE_ONCE(*(u64 *)(uintptr_t)r->value, val);
    return (int)len;
}

/* Any write rewrites the record; the text itself is not looked at. */
int whook_dieid_persist(struct vreg *r, u64 val, const char *buf, size_t len)
{
    struct fc_chip_regs *ctx = (struct fc_chip_regs *)r->priv;

    (void)val;
    (void)buf;
    int rc = erase_write_dieid((struct nand_st *)ctx->owner);
    return rc < 0 ? rc : (int)len;
}

int pseudo_show_file(struct vreg *storage, int slot, const char *name, vreg_show_t show, struct fc_chip_regs *ctx)
{
    struct vreg *e = &storage[slot];
    int rc = init_reg_wrapper(0, e, name, 0, VREG_READABLE, ctx);
    if (rc)
        return rc;
    e->show = show;
    return 0;
}

/* A multi-part file of items entries; bufsize > 0 attaches a private
 * buffer of that size. */
int pseudo_seq_file(struct vreg *storage, int slot, const char *name, vreg_seq_show_t show, s64 items,
                          u64 bufsize, struct fc_chip_regs *ctx)
{
    struct vreg *e = &storage[slot];
    u64 flags = VREG_READABLE | VREG_MULTIPART | (bufsize ? VREG_PRIVBUF : 0);
    int rc = init_reg_wrapper(bufsize, e, name, 0, flags, ctx);
    if (rc)
        return rc;
    e->item_count = items;
    e->seq_show = show;
    return 0;
}

struct fc_chip_regs *pseudo_new_set(void *owner, void __iomem *base, struct pxmdebug_ctrl *ctrl, struct vreg *storage,
                                    int count, int is_v2)
{
    struct fc_chip_regs *ctx = (struct fc_chip_regs *)kzalloc(sizeof(*ctx), GFP_KERNEL);

    if (!ctx)
        return nullptr;
    ctx->owner = owner;
    ctx->base = base;
    ctx->ctrl = ctrl;
    ctx->storage = storage;
    ctx->count = count;
    ctx->is_v2 = is_v2;
    /* Entries not created stay without a control, which removal skips. */
    for (int i = 0; i < count; i++) {
        storage[i].ctrl = nullptr;
        storage[i].flags = 0;
        storage[i].value = 0;
    }
    return ctx;
}

int pseudo_fc_set(struct vreg *storage, struct fc_chip_regs *ctx, u64 info_mode)
{
    struct nand_fc *fc = (struct nand_fc *)ctx->owner;
    int rc = pseudo_show_file(storage, FCP_info, "info", show_info, ctx);
    if (rc)
        return rc;
    storage[FCP_info].flags |= info_mode;
    rc = pseudo_seq_file(storage, FCP_gwqueue_req, "gwqueue_req", init_req_queue_dump, OPQ_SLOTS, QUEUE_RING_BYTES,
                        ctx);
    if (rc)
        return rc;
    rc = pseudo_seq_file(storage, FCP_gwqueue_resp, "gwqueue_resp", init_resp_queue_dump, resp_queue_items(fc),
                        QUEUE_RING_BYTES, ctx);
    if (rc)
        return rc;
    rc = pseudo_seq_file(storage, FCP_gwqueue_err, "gwqueue_err", init_err_queue_dump, ERR_ENTRIES, QUEUE_RING_BYTES,
                        ctx);
    if (rc)
        return rc;

    struct vreg *e = &storage[FCP_genericread];
    rc = init_reg_wrapper(0, e, "genericread", 0, VREG_READABLE | VREG_WRITABLE, ctx);
    if (rc)
        return rc;
    e->show = rhook_gread;

    e = &storage[FCP_genericwrite];
    rc = init_reg_wrapper(0, e, "genericwrite", 0, VREG_WRITABLE, ctx);
    if (rc)
        return rc;
    e->write = whook_gwrite;
    return 0;
}
