/* PCIe DMA calibration of a controller, the data-path-protection checksum
 * and the interrupt handler that only flags a controller. */
#pragma once

#include "port/src/io/nand.h"

#define CALIB_MS_BYTES 8192u        /* moved per working meta slice */
#define CALIB_GROUP_ENTRIES 4u
#define CALIB_OPBUF_BYTES 128u      /* eight 16-byte entries */
#define CALIB_POLL_READS 100000u
#define CALIB_PHASE_USECS 9000000ll

/* 0, -ENOMEM, -ETIME (no complete set of responses within 9 s, also for
 * the interrupt flag afterwards) or -EINVAL (unexpected group, or on V2
 * with DPP a checksum mismatch). */
int pcie_calib(struct nand_fc *fc);

/* Folds whole 512-byte sectors of buf into *val: v = v - CRC-16/MODBUS of
 * each sector. The CRC tables must be built (dpp_utils_init). */
void calculate_checksum(const u32 *buf, u16 len, u16 *val);

/* arg: the nand_fc. Sets its interrupt flag. */
void my_handler(void *arg);

/* ---- Shared with the SRAM clearing ------------------------------------- */

/* Word 0 of a DMA entry for entry i (from 0) of a batch: meta slice ms,
 * operation byte op, SRAM address in bits 47-32, the group length on a
 * group's first entry, metatag in the low bits. */
u64 calib_entry_cmd(u32 ms, u32 op, u32 sram_addr, u32 i, u32 n);
/* Word 1: bus address with the length in 64-byte units in bits 63-48. */
u64 calib_entry_addr(dma_addr_t bus, u32 len);
/* One entry per working meta slice, lowest first, entry i at bus + i x len,
 * into ops (room for eight); returns the count. */
u32 calib_build_entries(struct nand_fc *fc, u64 *ops, u32 op, u32 sram_addr, dma_addr_t bus, u32 len);
/* One bit per group of four, (1 << groups) - 1; 1 for no entries. */
u32 calib_resp_mask(u32 n);

/* Texts of one kind of batch in the poll's messages. */
struct calib_texts {
    const char *timeout;        /* "did not get a response in ..." */
    const char *unexpected;
    const char *err;            /* per error entry */
};

/* Issues n entries of ops without fail, waits for every group's completion
 * and for the interrupt flag, drains error entries, writes the removal
 * registers and acknowledges. dpp_expect, when given, is compared with each
 * completion's checksum word (*mismatch set on a difference). *err_seen is
 * set when an error response came; *cycles gets the cycles from issuing
 * to the last completion. 0, -ETIME or -EINVAL. */
int calib_run_batch(struct nand_fc *fc, const void *ops, u32 n, const struct calib_texts *t, const u16 *dpp_expect,
                    int *mismatch, int *err_seen, u64 *cycles);
