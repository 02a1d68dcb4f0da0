/* Card bring-up: from a bound PCI function to a card whose controllers run
 * their runtime microcode, or a failed card (all released), or a NOR-only
 * card (flash still reachable for new firmware). */
#pragma once

#include "kplat/io.h"
#include "kplat/pci.h"
#include "port/src/io/nand.h"

/* The card's own register block (flash loader, endpoint, debug mode),
 * which both generations' bring-up reach before any controller is up. */
inline u32 card_rd32(struct nand_st *st, u32 off) { return readl((u8 __iomem *)st->csr + off); }
inline void card_wr32(struct nand_st *st, u32 off, u32 v) { writel(v, (u8 __iomem *)st->csr + off); }

/* A function's address as the card lines print it; zeros off a bus. */
struct pci_addr {
    int domain, bus, slot, func;
};
inline pci_addr addr_of(struct pci_dev *pdev)
{
    return {pdev->bus ? pci_domain_nr(pdev->bus) : 0, pdev->bus ? pdev->bus->number : 0,
            (int)PCI_SLOT(pdev->devfn), (int)PCI_FUNC(pdev->devfn)};
}

/* 0 when every controller came up, a negative errno otherwise. The lock
 * flag goes to gw_get_params. The caller holds the card's
 * port_config_mutex. */
int chip_init(u32 gwid, u32 lock);

/* Stage 1 of a controller's teardown: gateway timers, the 0x31 mark, ring
 * buffer, register table, debug control, and the sensors on controller 0.
 * Safe on a partly built controller: only what is held is released. */
void cleanup_one_controller_stage1(struct nand_fc *fc);

/* enor_init, then partitions 7 (its size is the format buffer's), 4 and
 * 6; on a failure closes what it opened and undoes enor_init. */
int chip_open_nor(struct nand_st *st);

/* The controller's slices from its flash identification, then its die IDs
 * read and checked and its copy in NOR (controller i's share): -ENODEV
 * below two working slices. */
int chip_read_slices(struct nand_st *st, struct nand_fc *fc, int i);

/* Times 16384 reads, then 16384 writes of 0, of the lowest working
 * meta-slice's slicedirectwrite register and logs both counts. */
void chip_calibrate_registers(struct nand_fc *fc);

/* Closes the three NOR partitions and undoes enor_init; when that undo
 * refuses, reopens them so the card stays usable. 0 or a negative errno. */
int cleanup_nor_info(struct nand_st *st);

/* Takes an up card off the gateway list and releases everything it holds,
 * as a failure after the controllers came up would (stage 1 of every
 * controller, then the card). */
void chip_release_card(struct nand_st *st);

/* What a card's bring-up took, in order of taking (nand_st.init_marks). */
enum {
    CM_MAP = 1u << 0,
    CM_NOR = 1u << 1,
    CM_VFBUF = 1u << 2,
    CM_DBG = 1u << 3,
    CM_STATS = 1u << 4,
    CM_DBUF = 1u << 5,
    CM_CTRLS = 1u << 6,         /* every controller up: stage 1 joins the cleanup */
};

/* What a controller's bring-up took, in order of taking (nand_fc.init_marks). */
enum {
    FM_DBG = 1u << 0,
    FM_REGMEM = 1u << 1,
    FM_REGS = 1u << 2,
    FM_DBUF = 1u << 3,
    FM_LOADER31 = 1u << 4,
    FM_TIMERS = 1u << 5,
};

/* Releases the card's ring buffer, NOR statistics files, debug control and
 * configuration buffer as far as its marks say, clearing the marks. */
void chip_release_card_services(struct nand_st *st);

/* Releases a NOR-only card: the NOR information, the mapping, the record,
 * and its name_to_fc entry. */
void chip_release_nor_only(struct nand_st *st);

/* The card's highest controller temperature (kelvin); the card's
 * temp_hook. */
int nemi_nand_get_temperature(void *card, s32 *kelvin);
