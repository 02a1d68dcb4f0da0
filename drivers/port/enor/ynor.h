/* The NOR chip driver: the fixed partition tables of each card generation
 * and the chip's read, program and erase commands through the interface
 * registers in BAR0, with bounded busy waits and per-kind timing. */
#pragma once

#include "kplat/kernel.h"
#include "kplat/io.h"
#include "kplat/pci.h"

struct vreg;

#define YNOR_MAX_GWS 24
#define YNOR_MAX_PARTS 12
#define YNOR_TABLE_ROWS 16

#define YNOR_AR_OFF 0xF0000
#define YNOR_DA_OFF 0xF0100
#define YNOR_CTR_OFF 0xF0200
#define YNOR_ST_OFF 0xF0300

enum ynor_op { YNOR_OP_READ, YNOR_OP_WRITE, YNOR_OP_ERASE, YNOR_OP_UNLOCK, YNOR_OP_LOCK, YNOR_OPS };

struct ynor_flash_table;

struct ynor_flash_partition {
    u64 size;
    u64 offset;
    u64 erase_size;
    const char *name;
    u8 *lock_flags;             /* V2: one per erase block, 1 = unlocked this load */
    struct ynor_flash_table *table;
};

struct nor_per_gw;

struct ynor_flash_table {
    u32 initialised;
    u32 ar_off, da_off, st_off, ctr_off;
    u32 write_unit, read_unit, addr_unit;
    u32 index;                  /* 0 hardware, 1 software partitions */
    struct ynor_flash_partition parts[YNOR_TABLE_ROWS];
    struct nor_per_gw *gw;
};

struct ynor_op_stats {
    u64 reads_max, reads_min, reads_total, reads_last;
    u64 tsc_max, tsc_min, tsc_total, tsc_last;
};

#define YNOR_HIST_TICKS 800

struct nor_per_gw {
    u32 gwid;
    u32 device;
    char name[4];
    void __iomem *bar0;
    struct semaphore lock;
    struct ynor_flash_table tables[2];
    struct pci_dev *pdev;
    u64 hist[YNOR_OPS][YNOR_HIST_TICKS + 1];
    struct ynor_op_stats stats[YNOR_OPS];
};

struct ynor_chip_ops {
    int (*read)(struct ynor_flash_partition *p, void *buf, u64 off, u64 len);
    int (*program)(struct ynor_flash_partition *p, const void *buf, u64 off, u64 len);
    int (*erase)(struct ynor_flash_partition *p, u64 off, u64 len);
    /* Word program; null where the chip's driver has none. */
    int (*word_program)(struct ynor_flash_partition *p, const void *buf, u64 off, u64 len);
};

struct ynor_params {
    u32 size;
    u32 erase_size;
    u32 write_unit;
    u32 read_unit;
    char name[20];
    const struct ynor_chip_ops *ops;
};

int ynor_init(u32 gwid, void __iomem *bar0, struct pci_dev *pdev);
void ynor_shutdown(u32 gwid, struct pci_dev *pdev);
int ynor_open(u32 gwid, u32 part_id, struct ynor_flash_partition **out);
void ynor_close(struct ynor_flash_partition *p);
int ynor_get_params(struct ynor_flash_partition *p, struct ynor_params *out);
const char *ynor_get_name(u32 gwid);
/* "a".."z", then two letters ("aa" for 26); out holds at least 3 bytes. */
void ynor_card_name(u32 gwid, char *out);
const char *get_op_string(int op);
/* Show hook of "enor_optimes"; the file's priv is the card's nor_per_gw. */
int nor_optime_show(struct vreg *r, char *buf, size_t len);
/* The card record of a gateway id below 24 (for "enor_optimes"). */
struct nor_per_gw *ynor_card(u32 gwid);
/* Whether a busy-wait timeout froze the card's NOR. The mark is the
 * module's: it outlives ynor_shutdown and ynor_init. */
bool ynor_frozen(u32 gwid);

/* The chip operations (offsets relative to the partition, lengths in bytes). */
int ynor_read_v2(struct ynor_flash_partition *p, void *buf, u64 off, u64 len);
int ynor_buffered_program_v2(struct ynor_flash_partition *p, const void *buf, u64 off, u64 len);
int ynor_block_erase_v2(struct ynor_flash_partition *p, u64 off, u64 len);
int ynor_read(struct ynor_flash_partition *p, void *buf, u64 off, u64 len);
int ynor_program(struct ynor_flash_partition *p, const void *buf, u64 off, u64 len);
int ynor_block_erase(struct ynor_flash_partition *p, u64 off, u64 len);
