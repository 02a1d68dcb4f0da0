/* The map dump: the dense tree's map nodes saved with their chunk CRCs into
 * fresh dump segments at a clean stop, checked and put back at the next
 * mount, after which the dump segments are released. */
#pragma once

#include "ftl/src/core/btu_dev.h"

struct raid1_cfg;
struct nio;
struct btu_segh;

#define PG_MAGIC 0xabcd1234u
#define PG_MAX_CRC_BUFS 8u
#define PG_MAX_SEGS 4u
#define PG_CHUNK 4096u

/* dump flags */
#define PG_FLAG_READ 0x1u
#define PG_FLAG_WRITE 0x2u
#define PG_FLAGS_KEPT 0x1Bu

/* map-dump states */
#define PG_STATE_MAP_LOADED 1u
#define PG_STATE_DATA_DUMPED 2u

/* The feature bit that allows a dump at all. */
#define BTU_FEAT_MAPDUMP BTU_FEAT_ALWAYS

struct __attribute__((packed)) pg_header {
    u32 hcrc;               /* over the bytes after it */
    u32 magic;
    u32 rsvd;
    u32 ncrc;
    u32 nwb;
    u32 chunk_crc[PG_MAX_CRC_BUFS];
};
static_assert(sizeof(struct pg_header) == 52, "the header's place on flash");

struct btu_paging_ctx {
    u32 wb;                 /* within the current dump segment */
    u32 nseg;
    u32 cur;
    u32 ncrcs;
    u32 buf_size;
    u32 ncrc_bufs;
    u8 *buf;
    u32 *crcs;
    u64 crcs_size;
    struct btu_segh *segs[PG_MAX_SEGS];
    struct btu_segh *seg;
    struct raid1_cfg *rcfg, *wcfg;
    struct nio *rnio, *wnio;
    struct pg_header hdr;
    /* derived */
    u32 map_nodes, data_nodes, node_bytes, nodes_per_buf, nwb;
};

/* Module-wide map-dump flags: bit 0 read at mount, bit 1 write at stop. */
extern u32 dump_flags;

int btu_paging_init(struct btu_device *dev);
void btu_paging_deinit(struct btu_device *dev);
/* The clean stop's entry, after the data nodes were dumped; the outcome is
 * logged, and 0 or the error returned. */
int btu_paging_dump_map_nodes(struct btu_device *dev);
/* The mount's entry: 0, -2 (no dump), -61 (inconsistent dump segments), -5
 * (damaged dump), -12 (no node to put it in), or a read error. */
int btu_paging_read_map_nodes(struct btu_device *dev);

int validate_map(struct btu_device *dev, u32 index, const u32 *values, const u32 *attrs, u32 node_size,
                 u32 data_nodes, u32 map_nodes, u32 calc_crc, u32 saved_crc);
int validate_map_nodes(struct btu_device *dev, struct btu_paging_ctx *c, const u8 *buf, u32 first, u32 node_size,
                       u32 per_buf, u32 data_nodes, u32 map_nodes);

/* Shared between the writer and the reader. */
u64 pg_wb_offset(struct btu_device *dev, const struct btu_segh *seg, u32 wb);
void pg_release_segs(struct btu_device *dev, struct btu_paging_ctx *c, u32 n);
/* One dump segment made dirty, before the pools are up too. */
int pg_release_seg(struct btu_device *dev, struct btu_segh *s);
