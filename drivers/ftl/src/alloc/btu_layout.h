/* Write-buffer layouts: where a block's bytes, its parity and its data
 * attribute lie inside its write buffer, per erase-block layout. */
#pragma once

#include "ftl/src/core/btu_dev.h"

#define BTU_LAYOUT_NONE 0
#define BTU_LAYOUT_DEFAULT 1
#define BTU_LAYOUT_BBR 2
#define BTU_LAYOUT_UNUSABLE 3
#define BTU_LAYOUT_TYPES 4

struct layout_offsets {
    u64 offset[8];
    u32 len[8];
    u32 count;
};

struct layout_wr_ctx {
    struct nio *nio;
    struct iounit *iou;         /* next to fill */
    struct iounit *attr_iou;    /* next whose data attribute is due */
    struct iodesc *iod;         /* next to fill */
    u64 unused;
    u8 fresh;                   /* reset iou before use */
};

struct btu_layout_object {
    u32 type;
    u32 flag;
    void (*get_offsets)(struct btu_device *dev, u32 pbn, struct layout_offsets *data, struct layout_offsets *parity,
                        u32 *pflags);
    void (*generate_parity)(struct btu_device *dev, struct layout_wr_ctx *c, struct layout_offsets *parity,
                            void *arg);
    void (*generate_data_attr)(struct btu_device *dev, struct layout_wr_ctx *c, u32 *attr);
    u32 (*offset_to_pbn)(struct btu_device *dev, u64 off);
};

struct btu_layout_table {
    struct btu_layout_object obj[BTU_LAYOUT_TYPES];
    struct vreg reg;
};

/* One BBR table row: {first unit, unit count} x 4, for 4 bad columns x 32 blocks. */
typedef u8 bbl_table[4][32][4][2];
extern const bbl_table bbl_non_raid;
extern const bbl_table bbl_raid;

int btu_layout_init(struct btu_device *dev);
void btu_layout_deinit(struct btu_device *dev);
bool btu_layout_bbr_supported(const struct btu_device *dev);
struct btu_layout_object *btu_layout_get_object_from_type(struct btu_device *dev, u32 type);
struct btu_layout_object *btu_layout_get_object(struct btu_device *dev, u32 pbn);
/* The layout type of pbn's erase block: the recorded nibble, or the
 * bad-block manager's answer (1 or 3) where nothing usable is recorded. */
u32 btu_segh_get_layout(struct btu_device *dev, u32 pbn);

void btu_layout_fill_default(struct btu_layout_object *o, bool raid55);
void btu_layout_fill_bb(struct btu_layout_object *o, bool supported);

u32 get_bad_metacol(struct btu_device *dev, u16 mask);
/* The BBR pieces of block i of a write buffer at wb_start with bad column mc. */
void bb_offsets_for(struct btu_device *dev, u32 mc, u32 i, u64 wb_start, struct layout_offsets *data,
                    struct layout_offsets *parity, u32 *pflags);

u32 btu_get_regular_data_size(struct btu_device *dev);
u32 btu_get_bbr_data_size(struct btu_device *dev);
u32 btu_get_max_iobs_per_wb_write(struct btu_device *dev);
u32 btu_fill_iodesc_per_fb(struct btu_device *dev, struct btu_layout_object *o, struct nio *nio, void *src,
                           u32 *iod_count, u8 dmadesc_id);
u32 btu_fill_dma_desc_per_iou(struct btu_device *dev, void *cpu, u8 dmadesc_id, u32 nblocks, u32 first_pbn,
                              void *src_base, u32 *out_pbn, const u8 *valid, const s64 *keys, struct nio *nio,
                              u32 *src_idx, u32 *iod_count, u32 first_iod);

/* The widened bad-column mask of pbn's erase block, and the unusable
 * blocks of its write buffer. */
u16 qftl_get_bad_metaslice_mask(struct btu_device *dev, u32 pbn);
u32 qftl_get_unusable_fb_in_wb(struct btu_device *dev, u32 pbn, u32 flag);

/* The parameters the parity routines get for this device. */
struct raid_geom btu_layout_raid_geom(struct btu_device *dev);
/* The data attribute over nbufs data units from u on. */
void btu_layout_data_attr(struct btu_device *dev, struct iounit *u, u32 nbufs, u32 *attr);
/* A unit about to be filled: zone offset 0xDEADBEEF, nothing else. */
void btu_layout_reset_iou(struct iounit *iou, struct iodesc *iod);
