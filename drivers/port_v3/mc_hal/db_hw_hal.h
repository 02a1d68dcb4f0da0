/* The controller hardware abstraction: the DMA memory the controller reaches
 * (64 superbuffer chunks, the error and attention queues, a pool of 96
 * bounce buffers) and every register access of the scheduler. */
#pragma once

#include "kplat/dma.h"
#include "port/src/io/nand.h"

#define DBH_CHUNK_BYTES 131072
#define DBH_EQ_BYTES 16384
#define DBH_AQ_BYTES 8192
#define DBH_REG_FW_CONTROL 0x0
#define DBH_REG_EOI 0x48
#define DBH_REG_AQ_BASE 0x210
#define DBH_REG_EQ_BASE 0x218
#define DBH_REG_QUEUES 0x320
#define DBH_REG_CHUNK_BASE 0x2000
#define DBH_REG_DOORBELL 0x51000
#define DBH_REG_POWER_CREDIT 0x70500

extern const u32 mem_pool_sz, no_of_mem_pool, no_of_mem_pool_per_block;

/* 0 or -ENOMEM (nothing left made). Needs the card's window and PCI device only. */
int hal_init(struct nand_st *st);
/* Writes 0 to the end-of-interrupt register and releases what exists; a second call does nothing more. */
void hal_exit(struct nand_st *st);

void *dbh_init_superbufs(struct nand_st *st, u32 chunk);
void dbh_deinit_superbufs(void **p);
void *dbh_init_error_attnq(struct nand_st *st, u32 q);
void dbh_deinit_error_attnq(void **p);
void *dbh_init_pelorn_respq(struct nand_st *st, u32 q);
void dbh_init_errq_base(struct nand_st *st);
void dbh_init_respq_base(struct nand_st *st);

u32 dbh_read_firmware_control(struct nand_st *st);
void dbh_write_firmware_control(struct nand_st *st, u32 v);
void dbh_write_eoi(struct nand_st *st, u64 v);
u64 dbh_read_db_aq_head(struct nand_st *st, u32 q);
void dbh_write_db_aq_head(struct nand_st *st, u32 q, u64 v);
u32 dbh_get_db_aq_head_offset(u32 q);
u64 dbh_read_db_aq_tail(struct nand_st *st, u32 q);
u32 dbh_get_db_aq_tail_offset(u32 q);
u64 dbh_read_eq_head(struct nand_st *st, u32 q);
void dbh_write_eq_head(struct nand_st *st, u32 q, u64 v);
u32 dbh_get_db_eq_head_offset(u32 q);
u64 dbh_read_eq_tail(struct nand_st *st, u32 q);
void dbh_write_eq_tail(struct nand_st *st, u32 q, u64 v);
u32 dbh_get_db_eq_tail_offset(u32 q);
u64 dbh_read_pelorn_db(struct nand_st *st);
void dbh_write_pelorn_db(struct nand_st *st, u32 ignored, u64 v);
void dbh_write_power_credit(struct nand_st *st, u32 v);

/* A streaming mapping toward the card (write) or from it. A failed mapping
 * comes back as DMA_MAPPING_ERROR for the caller's dma_mapping_error and
 * is counted nowhere; a mapping off 128 bytes is a fatal assertion. */
dma_addr_t dbh_get_dma_addr(struct nand_st *st, void *host, u32 len, int write);
void dbh_put_dma_addr(struct nand_st *st, dma_addr_t dma, u32 len, int write);

int dbh_alloc_pci_map(struct nand_st *st, u32 size, u32 align, void **host, dma_addr_t *dma, struct dbh_align *rec);
void dbh_free_pci_map(struct nand_st *st, u32 size, void *host, dma_addr_t dma, const struct dbh_align *rec);

void *dbh_alloc_dma_mem(struct nand_st *st, u32 size);
void dbh_free_dma_mem(struct nand_st *st, void *addr);
dma_addr_t dbh_to_physical(struct nand_st *st, void *addr);

int dbh_sb_rd_dmabuf_init(struct nand_st *st, u32 size, void **host, dma_addr_t *dma);
void dbh_sb_rd_dmabuf_deinit(struct nand_st *st, u32 size, void *host, dma_addr_t dma);
