/* What the relocation files share: the geometry of one relocation write. */
#pragma once

#include "ftl/src/core/btu_dev.h"
#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/reloc/btu_reloc.h"

/* Blocks of a write buffer that carry data. */
static inline u32 reloc_data_blocks(const struct btu_device *dev) { return dev->d.data_fb_per_wb; }
/* Blocks one relocation write takes: a write buffer on every plane. */
static inline u32 reloc_group_size(const struct btu_device *dev) { return reloc_data_blocks(dev) * dev->planes; }
/* What a plane's write buffer is programmed with: data, parity, padding;
 * its ECC and metadata read blocks are the card's. */
static inline u32 reloc_plane_bytes(const struct btu_device *dev)
{
    return dev->wb_size - dev->meta_size - dev->ecc_rbs * dev->rb_size;
}

/* The context's read nio, empty and ready for a synchronous read. */
static inline struct nio *reloc_read_nio(struct btu_device *dev, struct bbh_reloc_ctx *c)
{
    struct nio *nio = c->rd;
    nio->cnt = 0;
    nio->op = NIO_OP_READ;
    nio->flags = NIO_FLAG_NO_DIRECT_DMA;
    nio->end_io = nullptr;
    nio->status = 0;
    nio->wlc_type = qftl_wl_caching_enabled(dev) ? 2 : -1;
    return nio;
}

/* The bytes of a column's two lanes alternate in a row, this many each. */
#define RELOC_LANE_PIECE BTU_ALT_LANE_PIECE

/* Rows read at home (h) and at the alternate (a): each lane erased at home
 * is taken from the alternate's read. -5 when a lane failed otherwise or
 * is not whole at the alternate either. */
int reloc_merge_alt_lanes(u8 *home, const u8 *alt, const struct iounit *h, const struct iounit *a, u32 rows,
                          u32 lanes, u32 lane_bytes);

/* The rows of the write buffer at wb_pbn read at home and, where lanes are
 * erased there, where the alternate scan found its columns, merged into
 * the context's wimage; the read request's units hold what each lane read
 * as. 0 or the read's error. */
int read_wb_merged(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 wb_pbn);
/* Whether bytes [at, at + len) of the merged image read well. */
bool reloc_merged_bytes_read(struct btu_device *dev, struct bbh_reloc_ctx *c, u64 at, u64 len);
