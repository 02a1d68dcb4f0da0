/* Displays of a third-generation card's register files. The diagnostics
 * tools parse these texts: labels and padding are an interface. */
#include "regfiles_v3.h"

#include "diagnostic/vreg.h"
#include "kplat/atomic.h"
#include "kplat/io.h"
#include "port/src/chipregs.h"

static u64 card_reg(struct nand_st *st, u32 off)
{
    return readq((u8 __iomem *)st->csr + off);
}

void hw_regs_print(struct seq_file *s, struct nand_st *st)
{
    static const struct {
        const char *label;
        u32 off;
    } counts[] = {
        {"Pending SBUF reg 0x60020", 0x60020}, {"Pending CMDS reg 0x60030", 0x60030},
        {"Op Stage Count reg 0x60040", 0x60040}, {"Depend Count reg 0x60050", 0x60050},
        {"Sema Count reg 0x60060", 0x60060}, {"Completion Count reg 0x60070", 0x60070},
    };

    seq_printf(s, "%-40s = 0x%08llx\n", "Debug mode reg 0x60000", (unsigned long long)card_reg(st, 0x60000));
    seq_printf(s, "%-40s = 0x%08llx\n", "Timeout mode reg 0x60010", (unsigned long long)card_reg(st, 0x60010));
    for (const auto &c : counts) {
        u64 v = card_reg(st, c.off);
        u16 done = (u16)(v >> 16), issued = (u16)v;
        seq_printf(s, "%-40s = 0x%08llx (%d / %d) - %d Pending\n", c.label, (unsigned long long)v, done, issued,
                   (int)issued - (int)done);
    }
    u64 wow = card_reg(st, 0x600F0);
    seq_printf(s, "%-40s = 0x%08llx\n", "WOW write Count reg 0x600f0", (unsigned long long)wow);
    seq_printf(s, "%-40s = %u \n", "WOW write issued", (u32)(wow >> 32));
    seq_printf(s, "%-40s = %u \n", "Normal write issued", (u32)wow);
    seq_printf(s, "%-40s = %d/%d \n", "dbh_pci_maps/unmaps", (int)atomic64_read(&st->hal.maps),
               (int)atomic64_read(&st->hal.unmaps));
}

int hw_regs_show(struct vreg *r, char *buf, size_t len)
{
    struct nand_st *st = (struct nand_st *)((struct fc_chip_regs *)r->priv)->owner;
    struct seq_file s;

    plat_seq_init(&s, buf, len);
    hw_regs_print(&s, st);
    return (int)s.count;
}
