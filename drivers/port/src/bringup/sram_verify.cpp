/* The direct-access check of a controller's SRAM. */
#include "port/src/bringup/sram.h"

#include "port/src/regs/nand_regs.h"
#include "diagnostic/pxmdebug.h"

// Writes repeated-byte patterns to the SRAM of each channel on the working slices and reads each
// one back before the next. sram_verify picks the range, sram_addr turns channel and word into an
// address, and the matches are gathered as one bit per slice to be held against the working mask.
#define SRAM_UNREAD 0xBBBBBBBBu

static const u8 sram_patterns[SRAM_VERIFY_PATTERNS] = {0x00, 0x11, 0x22, 0x44, 0x88, 0x55, 0x96,
                                                       0xF0, 0x0F, 0xFF, 0xAA, 0x69, 0x00};

static u32 sram_addr(struct nand_fc *fc, u32 channel, u32 word)
{
    // V2 keeps 14 word bits and places the channel at bit 20, V1 keeps 13 and places it at bit 19.
    // Channel 2, word 5 gives 0x600140 on V2 and 0xD00140 on V1.
    if (fc->card->is_v2)
        return 0x400000u | ((channel & 3) << 20) | ((word & 0x3FFF) << 6);
    return 0xC00000u | ((channel & 3) << 19) | ((word & 0x1FFF) << 6);
}

int sram_verify(struct nand_fc *fc, u32 count, u32 first)
{
    struct nand_st *st = fc->card;
    struct pci_dev *pdev = st->pdev;
    u64 wm = fc->working_mask;
    u32 size = sram_size(fc);
    int rc = 0;

    if (count > SRAM_VERIFY_PATTERNS)
        count = SRAM_VERIFY_PATTERNS;
    // The sum is 64 bits wide so that a large `first` cannot wrap past the check. With 24576 units
    // and 13 patterns, 24524 is the last start kept; 24525 falls back to 0.
    if ((u64)first + 4ull * count > size)
        first = 0;

    for (u32 c = 0; c < fc->channels; c++) {
        for (u32 k = 0; k < count; k++) {
            u32 off = first + k;
            u32 addr = sram_addr(fc, c, off);
            u32 pat = sram_patterns[k] * 0x01010101u;
            u32 got[NAND_MAX_SLICES];
            u32 ok = 0;

            directwrite_common(fc, nullptr, addr, pat, wm);
            /* Slices not read keep a value no pattern has. */
            for (u32 &g : got)
                g = SRAM_UNREAD;
            direct_read_all(fc, addr, wm, got);
            for (u32 s = 0; s < NAND_MAX_SLICES; s++)
                if (got[s] == pat)
                    ok |= 1u << s;
            /* These boards answer for a group of three slices on its first. */
            if (st->cap_mask & 0x2000)
                ok |= ok << 1 | ok << 2;
            if ((ok & wm) == wm)
                continue;
            // Reached once a working slice has missed; the test then goes on, so one run logs all
            // mismatches.
            for (u32 s = 0; s < fc->slices && s < NAND_MAX_SLICES; s++) {
                if (ok & (1u << s))
                    continue;
                PXM_ERR(fc->dbg,
                        "Drive '%s'(PCI %04x:%02x:%02x.%x) Controller '%d', SRAM Data mismatch found in slice: %d "
                        "channel:%d offset:%d Expected:%04x Got:%04x\n",
                        st->name, pci_domain_nr(pdev->bus), pdev->bus->number, PCI_SLOT(pdev->devfn),
                        PCI_FUNC(pdev->devfn), fc->index, s, c, off, pat, got[s]);
                rc = -EINVAL;
            }
        }
    }
    return rc;
}
