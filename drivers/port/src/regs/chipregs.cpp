/* The hardware-register files of a controller: the machinery every
 * generation's table is built with, and access by slot. */
#include "port/src/regs/chipregs.h"

#include "diagnostic/pxmdebug.h"

int init_reg_wrapper(u64 offset, struct vreg *entry, const char *name, char suffix, u64 flags,
                     struct fc_chip_regs *ctx)
{
    u64 value = offset;

    if (flags & VREG_INDIRECT) {
        value = (u64)(uintptr_t)((u8 __iomem *)ctx->base + offset);
        if (!(flags & VREG_NOLINK))
            flags |= VREG_ADVANCED;
    }
    return init_reg_single2(value, entry, name, suffix, flags, ctx->ctrl, ctx);
}

int init_reg_multiple(u64 offset, struct vreg *first, const char *name, int count, u64 stride, u64 flags,
                      struct fc_chip_regs *ctx)
{
    static const char digits[] = "0123456789ABCDEF";

    if (count > INIT_REG_MULTIPLE_MAX) {
        PXM_ERR(ctx->ctrl, "Too many (%d) entries in the call to init_reg_multiple(), max %d\n", count,
                INIT_REG_MULTIPLE_MAX);
        return -EINVAL;
    }
    for (int i = 0; i < count; i++) {
        int rc = init_reg_wrapper(offset + (u64)i * stride, &first[i], name, digits[i], flags, ctx);
        if (rc) {
            cleanup_some_registers2(first, i);
            return rc;
        }
    }
    return 0;
}

int setup_chip_registers(struct vreg *storage, struct fc_chip_regs *ctx, const struct chip_reg_desc *table, int rows)
{
    int slot = 0, failed = 0;

    for (int i = 0; i < rows; i++)
        slot += table[i].count;
    /* Entries that never got created must read as removed (no control). */
    memset((void *)storage, 0, sizeof(*storage) * slot);

    slot = 0;
    for (int i = 0; i < rows; i++) {
        const chip_reg_desc &d = table[i];
        int rc = d.count == 1 ? init_reg_wrapper(d.offset, &storage[slot], d.name, 0, d.flags, ctx)
                              : init_reg_multiple(d.offset, &storage[slot], d.name, d.count, d.stride, d.flags, ctx);
        if (rc)
            failed++;
        slot += d.count;
    }
    if (failed) {
        PXM_ERR(ctx->ctrl, "Call to setup_chip_registers() failed\n");
        cleanup_some_registers2(storage, slot);
        return -ENOMEM;
    }
    return 0;
}

struct fc_chip_regs *chip_regs_build(void *owner, void __iomem *base, struct pxmdebug_ctrl *ctrl, struct vreg *storage,
                                     int count, int is_v2, const s16 *slot_pos, const struct chip_reg_desc *table,
                                     int rows)
{
    struct fc_chip_regs *ctx = (struct fc_chip_regs *)kzalloc(sizeof(*ctx), GFP_KERNEL);

    if (!ctx)
        return nullptr;
    ctx->owner = owner;
    ctx->base = base;
    ctx->ctrl = ctrl;
    ctx->storage = storage;
    ctx->is_v2 = is_v2;
    ctx->count = count;
    ctx->slot_pos = slot_pos;
    if (setup_chip_registers(storage, ctx, table, rows)) {
        kfree(ctx);
        return nullptr;
    }
    return ctx;
}

void cleanup_fc_chip_regs(struct nand_fc *fc)
{
    fc_chip_regs_release(&fc->chipregs);
}

void fc_chip_regs_release(struct fc_chip_regs **set)
{
    struct fc_chip_regs *ctx = *set;

    if (!ctx)
        return;
    /* Files first: no hook may run on a freed context. */
    cleanup_some_registers2(ctx->storage, ctx->count);
    *set = nullptr;
    kfree(ctx);
}

struct vreg *fc_reg_entry(struct nand_fc *fc, enum fc_reg_id r)
{
    struct fc_chip_regs *ctx = fc->chipregs;

    PXM_ASSERT(ctx);
    int i = ctx->slot_pos ? ctx->slot_pos[r] : (int)r;
    PXM_ASSERT(i >= 0 && i < ctx->count);
    return &ctx->storage[i];
}

static inline void __iomem *fc_reg_addr(struct nand_fc *fc, enum fc_reg_id r)
{
    return (void __iomem *)(uintptr_t)fc_reg_entry(fc, r)->value;
}

u64 fc_reg_read(struct nand_fc *fc, enum fc_reg_id r)
{
    return readq(fc_reg_addr(fc, r));
}

void fc_reg_write(struct nand_fc *fc, enum fc_reg_id r, u64 v)
{
    writeq(v, fc_reg_addr(fc, r));
}
