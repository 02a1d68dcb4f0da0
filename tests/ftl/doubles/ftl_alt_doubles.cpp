/*
 * Stands in for block relocation without moving any data: each function records its call in the
 * shared ftl_alt_dbl and returns the result a test has put there.
 */
#include "ftl/doubles/ftl_alt_doubles.h"

#include "ftl/src/alt/btu_alt.h"
#include "kplat/printk.h"

struct ftl_alt_doubles ftl_alt_dbl;

void ftl_alt_doubles_reset() { ftl_alt_dbl = {}; }

int btu_bbh_reloc_alloc(struct btu_device *dev, struct bbh_reloc_ctx *ctx)
{
    ctx->dev = dev;
    ftl_alt_dbl.reloc_allocs++;
    return ftl_alt_dbl.reloc_alloc_rc;
}

void btu_bbh_reloc_dealloc(struct btu_device *, struct bbh_reloc_ctx *) { ftl_alt_dbl.reloc_deallocs++; }

int btu_relocate_wb(struct btu_device *, struct bbh_reloc_ctx *, u32 fb, u32)
{
    ftl_alt_dbl.wbs.push_back(fb);
    printk("ftlstub relocate_wb fb %u\n", fb);
    // With relocate_wb_fails at 2, the next two calls return relocate_wb_rc and the third returns
    // 0; ~0u is never counted down.
    if (ftl_alt_dbl.relocate_wb_fails) {
        if (ftl_alt_dbl.relocate_wb_fails != ~0u)
            ftl_alt_dbl.relocate_wb_fails--;
        return ftl_alt_dbl.relocate_wb_rc;
    }
    return 0;
}

int btu_relocate_eb_and_markbad(struct btu_device *, struct bbh_reloc_ctx *, u32 eb, u32 reason, u32 mode)
{
    ftl_alt_dbl.ebs.push_back(eb);
    ftl_alt_dbl.eb_reasons.push_back(reason);
    ftl_alt_dbl.eb_modes.push_back(mode);
    printk("ftlstub relocate_eb eb %u\n", eb);
    // Scripted answers are used up front first: {-5, 0} gives -5, then 0, then relocate_eb_rc from
    // there on.
    if (!ftl_alt_dbl.eb_script.empty()) {
        const int rc = ftl_alt_dbl.eb_script.front();
        ftl_alt_dbl.eb_script.erase(ftl_alt_dbl.eb_script.begin());
        return rc;
    }
    return ftl_alt_dbl.relocate_eb_rc;
}
