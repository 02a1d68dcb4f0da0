/* The superblock: its region of 16 usable erase blocks at the zone's
 * start, the format that writes a copy into each, the mount that keeps the
 * newest valid copy, and the "sb" register file. */
#pragma once

#include "ftl/src/core/btu_dev.h"
#include "ftl/src/super/ftl_sb.h"

struct seq_file;
struct vreg;

/* Word-line context types of the superblock's writes and erases. */
#define BTU_WLC_SB 7
#define BTU_WLC_SB_ERASE 12

int btu_super_init_sb_locations(struct btu_device *dev, u64 first, u64 last);
int super_eb_usable(struct btu_device *dev, u64 offset, int mark, u16 *out_mask);
void btu_super_get_cur_version(struct btu_device *dev, u32 *sparse, u32 *version);
int btu_super_show(struct seq_file *s, struct vreg *r, s64 *pos);

int btu_super_prepare(struct btu_device *dev);
/* The logical size a format of the object would give, from the placed
 * regions and the bad blocks known now; nothing is written. 0 or -28. */
int btu_super_logical_size(struct btu_device *dev, u64 *lsize);
int write_super(struct btu_device *dev, struct ftl_sb *rec, u64 first, u64 last);
int super_eb_erase(struct btu_device *dev, u64 offset);
int btu_super_init(struct btu_device *dev);
void btu_super_deinit(struct btu_device *dev);
/* Fills one write buffer's template: `copies` template records, one at
 * the start of each stripe of row 0. */
void wl_ctx_fill_template_super(struct btu_device *dev, void *buf);
/* Seals a record: CRC of its first 1020 bytes into its last word. */
void btu_super_seal(struct ftl_sb *rec);
