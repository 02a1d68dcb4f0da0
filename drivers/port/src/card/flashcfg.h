/* Flash configuration computed from a controller's part and ECC level. */
#pragma once

#include "port/src/io/nand.h"
#include "port/src/card/cardinfo.h"

/* Trailing zeros of v; 32 for 0. */
inline u32 ctz32(u32 v)
{
    return v ? (u32)__builtin_ctz(v) : 32;
}

/* Subchannels per channel of the controller's part; 0 before it is known. */
inline u32 subchannels_of(const struct nand_fc *fc)
{
    return fc->part_row ? fc->part_row->subchannels : 0;
}

/* The card's default DECC flag by PCI device: 0, or -22 for a device that
 * is not a second-generation card (out left unset). */
int get_default_decc_flag(struct nand_st *st, u8 *out);

/* Bring-up's CFI-driven update: subchannel reset, CFI identification,
 * page and erase-block sizes, LBA widths, narrowed working mask. */
int update_info_from_cfi(struct nand_fc *fc);

/* Resets every channel and subchannel of the working slices; narrows
 * sch_slice_masks and ANDs *reset_mask with every success mask. */
void init_reset_all_subchannels(struct nand_fc *fc, u64 *reset_mask);

/* The flash configuration word of a slice without the erase-block bits
 * (30-31). chan_gbits is the channel size in gigabits. */
u32 init_compute_flash_config(struct nand_fc *fc, u32 page_size, u64 chan_gbits, u32 cfg_count, u32 parity,
                              u32 rps);

/* Sets fc->ecc_rows from the part's page size and the ECC row. */
void init_compute_ecc_rows(struct nand_fc *fc);
/* The selected ECC row's parity bytes. */
u32 init_compute_ecc_bits(struct nand_fc *fc);
/* The selected ECC row's BCH threshold. */
u32 init_get_bch_threshold(struct nand_fc *fc);
/* scsz / ebs, or 0 while no erase-block size is known. */
u64 get_eraseblocks_per_subchannel(struct nand_fc *fc);
/* log2(scsz * 4 / rps) by trailing zeros; 0xFF when rps or the quotient is 0. */
u32 compute_lba_bits(u32 rps, u64 scsz);

/* Switches the image-scrub (CRAM) error interrupt of every present
 * controller; -4 when a controller reports a CRAM error. */
int image_scrub_intr_control(struct nand_st *st, int enable);
/* Sets (set == 1) or clears bits in register 0x8640 of the masked slices. */
void init_modif_corvel_ctrl(struct nand_fc *fc, u64 mask, u32 bits, s32 set);
