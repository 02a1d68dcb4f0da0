#include "ftl/src/seg/btu_seg.h"
#include "ftl/src/seg/btu_segh_io.h"
#include "ftl/src/super/btu_super.h"
#include "diagnostic/pxmdebug.h"

int handle_segh_werr(struct btu_device *dev, int is_ebh)
{
    struct segh_ctx *c = &dev->segh;
    const u32 h = c->active_blk;
    dev->segh_write_errs++;
    const u64 e = c->woff - c->woff % dev->eb_size;
    const u16 failed = segh_failed_slices(c->wnio);
    PXM_INFO(dev->ctrl, "Write err off %llu mask %x smask %x\n", (unsigned long long)c->woff, failed, c->cur_eb_mask);
    const u16 pf = btu_pair_mask(failed);
    u32 sparse = 0, version = 0;
    btu_super_get_cur_version(dev, &sparse, &version);
    if (version < SEGH_TOLERANT_VERSION) {
        c->woff = e + dev->eb_size;
        if (is_ebh) {
            ndm_block_mark_bad(dev->zone, (s64)e, dev->eb_size, 0xFF, 0);
            return -EIO;
        }
    } else if (pf && __builtin_popcount((u32)(pf | c->cur_eb_mask)) <= 2) {
        /* The rest of the erase block is written past the failed column;
         * it is marked bad only once no header in it is needed, after the
         * next switch copy or mount. */
        c->cur_eb_mask |= pf;
        segh_list_bad(dev, h, e);
        return 0;
    } else {
        c->woff = e + dev->eb_size;
    }
    PXM_INFO(dev->ctrl, "Seg write mark bad off %llu blk %u cnt %u total %u\n", (unsigned long long)e, h,
             c->bad_eb_cnt[h], c->ebs_per_blk);
    segh_list_bad(dev, h, e);
    return -EIO;
}
