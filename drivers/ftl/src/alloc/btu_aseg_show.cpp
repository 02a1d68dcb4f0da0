/* "active": the slots of each DU with what they handed out. */
#include "ftl/src/alloc/btu_aseg.h"
#include "kplat/seq.h"

static const char *const kind_label[ASEG_KINDS] = {"DATA", "GC  ", "USB "};

int show_active(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct btu_device *dev = (struct btu_device *)r->priv;
    struct btu_aseg *a = dev->aseg;
    const u32 d = (u32)*pos;
    if (d >= a->nslots)
        return 0;
    if (!d) {
        seq_printf(s,
                   "Alloc retry: %ld inuse:%lx meta:%lx erase:%lx total allocs: %lld blocked allocs: %lld forced "
                   "commits: %lld forced SP write %lld Try alloc failures %llu badtag_resets %u\n",
                   (long)a->alloc_retry.load(), (unsigned long)dev->du_mask[BTU_DUM_INUSE][0],
                   (unsigned long)dev->du_mask[BTU_DUM_META][0], (unsigned long)dev->du_mask[BTU_DUM_ERASE][0],
                   (long long)a->total_allocs, (long long)a->blocked_allocs, (long long)a->forced_commits,
                   (long long)a->forced_sp, (unsigned long long)a->try_fails, a->badtag_resets);
        seq_puts(s, "S No.\tType\tSeg No\tOffset (seg:eb)\tRef\tallocs (total:last)\tSlot (selected:reused)\tsel_stats\n");
    }
    for (u32 k = 0; k < ASEG_KINDS; k++) {
        const struct btu_aseg_slot *sl = &a->slots[k][d];
        const struct btu_segh *g = sl->seg;
        if (!g)
            continue;
        seq_printf(s, "%02d:%02d\t%s\t%04u\t%04u:%04u\t%04d\t%08u:%02u\t\t%08llu:%08llu\n", d, g->pool, kind_label[k],
                   g->sf_no, sl->plane[0].next_pbn, sl->row_left, __atomic_load_n(&g->alloc_ref, __ATOMIC_RELAXED),
                   sl->allocs, sl->last_count, (unsigned long long)sl->selected, (unsigned long long)sl->reused);
    }
    return 0;
}
