/* Sector segments at start-up: the per-sector records kept twice in the
 * metadata area at the end of each write buffer, where they lie, their
 * word-line templates, and the scan that rebuilds the map sectors from
 * them. */
#pragma once

#include <cstddef>

#include "ftl/src/core/btu_dev.h"
#include "diagnostic/vreg.h"
#include "kplat/types.h"

struct nio;

/* Base mode: 32 bytes. */
struct __attribute__((packed)) usb_meta {
    u32 lsec_lo;
    u32 psec_lo;
    u32 sq;
    u32 pbn;
    u32 ec;
    u16 lsec_hi;
    u16 psec_hi;
    u16 dattr;
    u16 zero;
    u32 crc;
};
static_assert(sizeof(struct usb_meta) == 32);
static_assert(offsetof(struct usb_meta, lsec_hi) == 20);
static_assert(offsetof(struct usb_meta, crc) == 28);

/* Sparse mode: 64 bytes. */
struct __attribute__((packed)) usb_vcmeta {
    u16 ns;
    u64 lsec;
    u64 psec;
    u32 sq;
    u32 pbn;
    u32 ec;
    u16 dattr;
    u8 cls;
    u8 zero[27];
    u32 crc;
};
static_assert(sizeof(struct usb_vcmeta) == 64);
static_assert(offsetof(struct usb_vcmeta, sq) == 18);
static_assert(offsetof(struct usb_vcmeta, dattr) == 30);
static_assert(offsetof(struct usb_vcmeta, cls) == 32);
static_assert(offsetof(struct usb_vcmeta, crc) == 60);

#define USB_PIECE 16u
#define USB_TEMPLATE_DATTR 0xF0F0u
#define USB_HIGH_HALF_VERSION 137u

/* Segment-record state bits of the scan. */
#define SEG_ST_USB_PICKED 0x100u
#define SEG_ST_USB_TMPL 0x1000u

/* The scan's counters; the highest namespace seen is the device's. */
struct usb_scan_stats {
    u32 total;
    u32 scanned;
    u32 valid;
    u32 crc_failed;
    u32 base_pbn_failed;
    u32 ec_failed;
    u32 seq_failed;
    u32 wb_failed;
    u32 ns_failed;
    u32 wb_erased;
    u32 wb_perased;
};

/* The metadata area of a write buffer and where each sector's slot lies. */
struct usb_geom {
    u32 usbs;               /* u: sectors per write buffer */
    u32 mirrored;
    u32 slot_size;          /* M: 64 or 128 */
    u32 rec_size;           /* 32 or 64 */
    u32 row_size;
    u32 secs_per_row;       /* s */
    u32 meta_start;
    u32 meta_size;
    u32 meta_rows;
    u32 spare;
    u32 payload;            /* write buffer minus its reserved tail */
    u32 cols;               /* column lanes of a row */
};

struct usb_batch_ent {
    struct btu_segh *seg;
    u32 wb;                 /* next write buffer index in the segment */
    u32 flag;               /* dirty mode on flash type 5 */
    s32 read_wb;            /* the WB read in this pass, -1 none */
    u32 first_unit;
    u32 nunits;
};

struct usb_scan_ctx {
    struct btu_device *dev;
    struct usb_geom g;
    u32 batch;
    struct usb_batch_ent *ents;
    u8 *rbuf;
    u64 rbuf_size;
    u8 copies[4][64];
    u32 *seq_arr;
    u64 seq_size;
    struct nio *nio;
    u32 nio_flags;
    /* A write buffer's metadata rows where the alternate scan found them,
     * for an erase block whose open write the card terminated there. */
    struct nio *subbi;
    u8 *abuf;
    u64 abuf_size;
};

/* Per instance: the offset table and the register file, from the scan to
 * the teardown. */
struct usb_scan_state {
    u32 *offsets;
    u64 offsets_size;
    u32 nentries;
    struct usb_geom g;
    struct usb_scan_stats st;
    struct vreg reg;
};

/* The geometry of the instance's sector write buffers. */
void usb_geom_of(struct btu_device *dev, struct usb_geom *g);
/* The byte offset of sector i's slot (mirror slot at u + i). */
void setup_meta_lookup_table(struct btu_device *dev, const struct usb_geom *g, u32 *table);
u32 qftl_usb_metadata_offset(struct btu_device *dev, u32 index);
/* The column pair of sector i's slot and of its mirror slot. */
void get_metadata_colmask(const struct usb_geom *g, u32 i, u16 *mask, u16 *mirror_mask);
/* 1 when the copy may be used: bit 0 copy A, bit 1 copy B. */
u32 check_for_ue(u16 bad_mask, u16 slot_mask);

u32 usb_meta_crc(struct btu_device *dev, const void *rec, u32 len);
void usb_meta_byteorder(void *rec, u32 len);
void usb_vcmeta_byteorder(void *rec, u32 len);
/* The two copies of a slot out of their 16-byte interleave, and back. */
void usb_deinterleave(const u8 *slot, u32 rec_size, u8 *a, u8 *b);
void usb_interleave(const void *rec, u32 rec_size, u8 *slot);
u64 btu_extract_usb_sector(struct btu_device *dev, u32 lo, u16 hi);
void usb_make_template(struct btu_device *dev, void *rec);
u32 is_wl_template_record_usb(struct btu_device *dev, const void *rec);

/* Copies A and B of a slot of records of len bytes: into out[0] and
 * out[1], each through the mode's byte-order hook. */
void usb_check_copies(struct btu_device *dev, const u8 *slot, u16 bad_mask, u16 slot_mask, u32 len,
                      void (*byteorder)(void *, u32), u8 out[2][64], u32 *usable, bool *both_good_failed);
/* Gathers copies A and B of one slot into out[0] and out[1]; *usable gets
 * bit 0 and 1 for the copies that pass their CRC in a usable column, and
 * *both_good_failed whether both copies lay in good columns yet failed. */
void check_crc_get_metadata_copies_base(struct btu_device *dev, const u8 *slot, u16 bad_mask, u16 slot_mask,
                                        u8 out[2][64], u32 *usable, bool *both_good_failed);
void check_crc_get_metadata_copies_sparse(struct btu_device *dev, const u8 *slot, u16 bad_mask, u16 slot_mask,
                                          u8 out[2][64], u32 *usable, bool *both_good_failed);

/* The usable copies of sector i of the WB image at buf, all equal: 0 with
 * the record in rec, 1 to skip the sector (counted as the copies decide). */
int usb_pick_record(struct usb_scan_ctx *x, const u8 *buf, u32 i, u16 bad_mask, void *rec);
/* The record's map-sector steps, shared by both modes: 0 or -74. */
int usb_apply_record(struct usb_scan_ctx *x, u32 ns, u64 lbn, u32 sector, u64 psec, u32 sq, u32 pbn, u32 ec,
                     u32 cls, u32 dattr);
int btu_usb_scan_sector_sparse(struct usb_scan_ctx *x, struct btu_segh *seg, const u8 *buf, u32 i, u32 wbn,
                               u16 bad_mask);
int do_usb_segment_scan(struct btu_device *dev, struct usb_scan_ctx *x, u32 n);

void wl_ctx_fill_template_usb(struct btu_device *dev, u8 *buf, u32 len, u32 whole);

int btu_usb_init_scan(struct btu_device *dev);
void btu_usb_deinit_scan(struct btu_device *dev);

extern int usb_scan_factor;
