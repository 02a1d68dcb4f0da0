/* Misc-interrupt classification, error-queue decoding, triple-copy block
 * numbers and the card's frozen state as the port enters it. */
#pragma once

#include "port/src/io/nand.h"
#include "port/src/module/port_freeze.h"

#define MISC_INTR_CRAM 0x04
#define MISC_INTR_DPARITY 0x08
#define MISC_INTR_GWTIMER 0x20
#define MISC_INTR_ALERT 0x40

#define MISC_STATUS_CRAM 0x1ull
#define MISC_STATUS_DPARITY 0x10ull
#define MISC_STATUS_SPARITY 0x1000ull

/* Error-entry response types, as word 0 carries them (bits 21-23). */
#define ERRQ_RESP_TYPE_MASK 0xE00000u
#define ERRQ_RESP_TYPE_SHIFT 21

struct err_queue_info {
    u16 tag;
    u8 no_esr;                  /* bit 0: first slice sent no report; bit 1: second */
    u32 resp_type;              /* word 0 & 0xE00000, in place */
    s32 plane[2];
    s32 code[2];
    u32 status[2];
    u8 plane_err[4];            /* {mask, error bits} per slice order */
    u32 extra[4];
    u64 position[2];
    u32 raw[8];
};

/* Decoder results when a freeze was reached by the non-parking form. */
#define ERRQ_FROZEN (-EIO)

/* Bit mask of MISC_INTR_*; *timer_status gets gwtimerstatus. A fatal bit
 * freezes the card and does not return. frozen (optional) is set to 1
 * before a freeze. */
u32 nemi_nand_get_misc_intr_type(struct nand_fc *fc, u64 *timer_status, int check_alerts, u32 *frozen);

/* Decodes and consumes the entry at the error ring's read position: 0,
 * -ENOENT (slot not valid, nothing consumed), -EINVAL (type 1, entry left).
 * Types 5/7 and the subchannel parse's W/T/C freeze the card and do not
 * return. */
int nemi_nand_err_queue_get_info(struct nand_fc *fc, struct err_queue_info *info, u32 *frozen);
/* The same for interrupt context (default_isr): where the other freezes,
 * this one sets the freeze flags, logs the frozen-state line and returns
 * ERRQ_FROZEN with the entry left in place. */
int nemi_nand_err_queue_get_info_nopark(struct nand_fc *fc, struct err_queue_info *info, u32 *frozen);

/* The block number from three stored copies, or 0xFFFFFFFF. */
u32 nemi_nand_get_orig_pbn(struct nand_fc *fc, u32 rps, const u32 *copies);

/* 0xBEEF0000 | low 16 bits of status into slice 0's 0x8100 (direct write). */
void store_miscintr_state(struct nand_fc *fc, u64 status);
/* The 64-bit value of slice 0's direct-write register. */
u64 retrieve_misc_intr_state(struct nand_fc *fc);


