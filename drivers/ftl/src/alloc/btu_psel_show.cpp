/* "psel_stats": how often and why each DU was chosen. */
#include "ftl/src/alloc/btu_aseg.h"
#include "kplat/seq.h"

// Prints one row of selection counters and the current allocation state for the DU slot given by
// *pos, with the heading ahead of slot 0. A position past the last slot prints nothing, and is
// rejected before the arrays are indexed.
int show_psel_stats(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct btu_device *dev = (struct btu_device *)r->priv;
    struct btu_aseg *a = dev->aseg;
    const u32 d = (u32)*pos;
    if (d >= a->nslots)
        return 0;
    if (!d)
        seq_printf(s,
                   "Pool    skip        slowdu       sel-f       sel-nf         msel1       msel2         msel3    "
                   "    msel4      data-w       data-d        usb          gc       avg(x%u)  atype wtype\n",
                   1000u);
    // Both structures are copied under the lock so that the row is consistent, and the printing is
    // done after it is released.
    spin_lock(&dev->aseg_lock);
    const struct psel_stats p = a->ps[d];
    const struct du_alloc_state st = a->st[d];
    spin_unlock(&dev->aseg_lock);
    using ull = unsigned long long;
    seq_printf(s,
               "%02u  %012llu %012llu %012llu %012llu %012llu %012llu %012llu %012llu %012llu %012llu %012llu %012llu "
               " %08llu   %d  %d\n",
               d, (ull)p.skip, (ull)p.slowdu, (ull)p.sel_f, (ull)p.sel_nf, (ull)p.msel[0], (ull)p.msel[1],
               (ull)p.msel[2], (ull)p.msel[3], (ull)p.sel[ASEG_KIND_DATA][ALLOC_WTYPE_WRITE],
               (ull)p.sel[ASEG_KIND_DATA][ALLOC_WTYPE_DW], (ull)p.sel[ASEG_KIND_USB][ALLOC_WTYPE_DW],
               (ull)p.sel[ASEG_KIND_GC][ALLOC_WTYPE_GC], (ull)p.avg, (int)st.atype, (int)st.wtype);
    return 0;
}
