/* What the NOR chip drivers of both generations share: the module's card
 * records and partition-id table, the lock and range checks around every
 * command sequence, and the hooks through which each generation's module
 * gives its own partition tables and chip operations. */
#pragma once

#include "port/enor/ynor.h"

/* A generation's partition tables (rows up to the first of size 0), its
 * partition names by NOR partition id and its chip operations. */
struct ynor_gen_tables {
    const struct ynor_flash_partition *hw, *sw;
    const char *const *names;
    const struct ynor_chip_ops *ops;
};
/* Defined by each generation's chip driver: null for a device it does not drive. */
const struct ynor_gen_tables *ynor_gen_tables(u32 device);

/* The card's frozen mark, set by a busy-wait timeout; a new load of the
 * module clears it. */
void ynor_set_frozen(u32 gwid);

/* Takes the card's NOR lock unless the card is frozen (-EIO); a thread that
 * waited for the lock while the holder froze the card gets -EIO too. */
int ynor_lock(struct nor_per_gw *g);
void ynor_unlock(struct nor_per_gw *g);
u64 ynor_cycles_to_us(u64 cycles);
/* Gives the processor away once 150 us passed since *last. */
void ynor_maybe_yield(u64 *last);
/* False, with the log line naming op, for a range beyond the partition. */
bool ynor_range_ok(struct ynor_flash_partition *p, u64 off, u64 len, const char *op);

/* What every operation checks first: -EIO on a frozen card, -ENOSPC for a
 * range beyond the partition (logged), else 0. */
int ynor_check_op(struct ynor_flash_partition *p, u64 off, u64 len, const char *op);

/* False, logged, unless [off, off + len) is exactly one erase block. */
bool ynor_one_block(struct ynor_flash_partition *p, u64 off, u64 len);

/* The card's tables from its generation's rows; the partition-id table. */
void ynor_fill_hw_geo(struct nor_per_gw *g);
void ynor_fill_sw_geo(struct nor_per_gw *g);
void ynor_init_part_id_to_part_table(struct nor_per_gw *g);
void ynor_clear_part_ids(u32 gwid);
/* The card's record made fresh for a new ynor_init: ids, name, window,
 * semaphore, empty tables, no partition ids. */
struct nor_per_gw *ynor_card_start(u32 gwid, void __iomem *bar0, struct pci_dev *pdev);
/* One unlock flag per erase block for each partition of the table: 0, or
 * -ENOMEM (logged, nothing left). */
int ynor_alloc_lock_flags(struct ynor_flash_table *t);
void ynor_free_lock_flags(struct ynor_flash_table *t);
