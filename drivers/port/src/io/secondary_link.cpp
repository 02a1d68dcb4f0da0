/* The secondary endpoint's configuration space, read through controller 0's
 * latch, and its PCI Express link. */
#include "port/src/card/card_types.h"

#include "port/src/regs/chipregs.h"
#include "diagnostic/pxmdebug.h"
#include "port/src/io/gw_list.h"
#include "kplat/irq.h"
#include "kplat/sched.h"
#include "kplat/time.h"

#define SEC_LATCH_CHECKS 101

int read_secondary_pcie_config_dword(struct nand_st *st, u32 off, u32 *val)
{
    struct nand_fc *fc0 = &st->fc[0];
    u64 latch = 0;

    // The dword offset goes into bits 8 to 19, so offset 0x34 writes 0x340D.
    fc_reg_write(fc0, FCR_SecondaryPCIeCtrl, ((u64)off << 8 & 0xFFF00) | 0xD);
    WARN_ON_ONCE(in_interrupt());
    // The first check comes at once and each later one after a 1 ms busy wait, so a dead link
    // costs about 100 ms. On failure *val is left unchanged.
    for (int i = 0; i < SEC_LATCH_CHECKS; i++) {
        if (i)
            udelay(1000);
        latch = fc_reg_read(fc0, FCR_LatchCompletion);
        if (latch & 1) {
            *val = (u32)fc_reg_read(fc0, FCR_SecondaryPciRdata);
            return 0;
        }
    }
    PXM_INFO(st->dbg, "Drive '%s' secondary config read failed. status=0x%llx", st->name,
             (unsigned long long)latch);
    return -2;
}

int read_secondary_pcie_config_word(struct nand_st *st, u32 off, u16 *val)
{
    // Reads the aligned dword and shifts the wanted half down: offset 0x06 reads dword 0x04 and
    // shifts by 16. A failed read stores 0.
    u32 dw = 0;
    int rc = read_secondary_pcie_config_dword(st, off & ~3u, &dw);
    *val = (u16)(dw >> ((off & 2) * 8));
    return rc;
}

int read_secondary_pcie_config_byte(struct nand_st *st, u32 off, u8 *val)
{
    u32 dw = 0;
    int rc = read_secondary_pcie_config_dword(st, off & ~3u, &dw);
    *val = (u8)(dw >> ((off & 3) * 8));
    return rc;
}

#define PCI_CAP_LIST_BIT 0x10
#define PCI_CAP_PTR 0x34
#define PCI_CAP_ID_EXP 0x10
#define PCI_CAP_MAX 48

int get_link_width_gen(struct nand_fc *fc, u16 *dev_status, u16 *link_status)
{
    struct nand_st *st = fc->card;
    u16 status = 0;
    u8 pos = 0, id = 0;
    int rc;

    *dev_status = 0;
    *link_status = 0;
    rc = read_secondary_pcie_config_word(st, 0x06, &status);
    if (rc)
        return rc;
    // A missing capability list is an error, but a list without the PCI Express capability returns
    // 0 with both outputs still 0.
    if (!(status & PCI_CAP_LIST_BIT))
        return -2;

    rc = read_secondary_pcie_config_byte(st, PCI_CAP_PTR, &pos);
    for (int n = 0;; n++) {
        if (rc)
            return rc;
        // Capabilities lie at 0x40 or above, so a lower pointer ends the list. The 48 limit, one
        // for each dword from 0x40 to 0xFF, stops a list that loops.
        if (pos < 0x40 || n == PCI_CAP_MAX)
            return 0;
        pos &= ~3;
        rc = read_secondary_pcie_config_byte(st, pos, &id);
        if (rc)
            return rc;
        if (id == PCI_CAP_ID_EXP)
            break;
        rc = read_secondary_pcie_config_byte(st, pos + 1, &pos);
    }

    // Device status and link status sit at 0x0A and 0x12 within the capability.
    rc = read_secondary_pcie_config_word(st, pos + 0x0A, dev_status);
    if (!rc)
        rc = read_secondary_pcie_config_word(st, pos + 0x12, link_status);
    return rc;
}
