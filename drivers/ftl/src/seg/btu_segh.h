/* The segment-header records: the 64-byte header unit every segment keeps on
 * flash, the erase-block header and the end marker of the header area, and
 * the in-memory segment record that starts with the unit. */
#pragma once

#include <cstddef>

#include "kplat/lock.h"
#include "kplat/types.h"

#define SEGH_UNIT_SIZE 64
#define SEGH_CRC_LEN 60
#define SEGH_UNIT_SEED 0x4c544651u
#define SEGH_EBH_SIG 0x00484245u
#define SEGH_EBH_SEED 0x454842u
#define SEGH_SEM_SIG 0x004d4553u
#define SEGH_SEM_SEED 0x534d45u
#define SEGH_TEMPLATE_SEQ 0xF0000000u
#define SEGH_NOT_FOUND 0xFFFFFFF6u

/* Feature bits that put the allocation sequence into the unit. */
#define BTU_FEAT_FLASH_SEQ 0x1002ull

/* sf_seg_type: a kind combined with a state; comparisons mask the
 * uncorrectable-read flag off. */
#define SEG_TYPE_FREE 0x1u
#define SEG_TYPE_ACTIVE 0x2u
#define SEG_TYPE_USB_ACTIVE 0x42u
#define SEG_TYPE_ALT 0x4u
#define SEG_TYPE_META 0x8u
#define SEG_TYPE_META_ACTIVE 0xAu
#define SEG_TYPE_META_PASSIVE 0x10008u
#define SEG_TYPE_RMAPL0 0x10u
#define SEG_TYPE_RMAPL0_PASSIVE 0x10010u
#define SEG_TYPE_DIRTY 0x20u
#define SEG_TYPE_USB 0x40u
#define SEG_TYPE_RMAPL1 0x80u
#define SEG_TYPE_RMAPL1_PASSIVE 0x10080u
#define SEG_TYPE_ZOMBIE 0x100u
#define SEG_TYPE_MAPDUMP 0x200u
#define SEG_TYPE_NSREC 0x400u
#define SEG_TYPE_PASSIVE 0x10000u
#define SEG_TYPE_USB_PASSIVE 0x10040u
#define SEG_TYPE_BAD 0x10000000u
#define SEG_TYPE_UE 0x20000000u
#define SEG_TYPE_RESERVED 0x80000000u
#define SEG_TYPE_DATA_MASK 0x10002u

static inline u32 seg_type_kind(u32 t) { return t & ~SEG_TYPE_UE; }

/* btu_segh.state */
#define SEG_ST_SUBCH_HELD 0x4u
#define SEG_ST_ERASING 0x8u
#define SEG_ST_GC1 0x10u
#define SEG_ST_GC2 0x20u
#define SEG_ST_REBUILD 0x40u
#define SEG_ST_QUEUED 0x80u
#define SEG_ST_CLR_FREE1 0x800u
#define SEG_ST_CLR_FREE2 0x4000u

/* The header unit, byte for byte as on flash. */
struct __attribute__((packed)) btu_segh_unit {
    u32 sf_no;
    u32 wb_start;
    u32 sf_seg_type;
    u32 sf_seq_no;
    u32 sf_erase_count;
    u32 sf_erase_time;
    u32 switch_count;
    u32 gen_num;
    u32 uf_data0;
    u32 uf_data1;
    u32 uf_data2;
    u32 uf_data3;
    u32 sf_rd_cnt;
    u32 sqnum_flash;
    u32 pad;
    u32 crc32;
};
static_assert(sizeof(struct btu_segh_unit) == SEGH_UNIT_SIZE);
static_assert(offsetof(struct btu_segh_unit, uf_data0) == 32);
static_assert(offsetof(struct btu_segh_unit, sf_rd_cnt) == 48);
static_assert(offsetof(struct btu_segh_unit, crc32) == 60);

struct __attribute__((packed)) btu_ebh {
    u32 signature;
    u32 index;
    u32 gen_num;
    u32 reserved0;          /* 0 on flash; the mount keeps the EB number here */
    u64 seq;
    u8 reserved[36];
    u32 crc32;
};
static_assert(sizeof(struct btu_ebh) == 64);
static_assert(offsetof(struct btu_ebh, seq) == 16);
static_assert(offsetof(struct btu_ebh, crc32) == 60);

struct __attribute__((packed)) seg_end_marker {
    u32 signature;
    u32 active_blk;
    u32 generation;
    u64 rmap_start;
    u64 rmap_end;
    u64 meta_start;
    u64 meta_end;
    u8 reserved[16];
    u32 crc32;
};
static_assert(sizeof(struct seg_end_marker) == 64);
static_assert(offsetof(struct seg_end_marker, rmap_start) == 12);
static_assert(offsetof(struct seg_end_marker, meta_end) == 36);
static_assert(offsetof(struct seg_end_marker, crc32) == 60);

/* A link of the trees that hold segments. */
struct seg_tree_link {
    struct seg_tree_link *left, *right, *parent;
    u32 red;
};

/* btu_segh.qc: the valid blocks of each attribute class, then the reads
 * counted since the segment was allocated. */
enum { SEGH_QC_REC_L = 2, SEGH_QC_REC_M = 3, SEGH_QC_REC_H = 4, SEGH_QC_READ = 5 };

/* The segment record: the unit's fields first, at the unit's offsets, then
 * what lives only in memory. */
struct btu_segh {
    u32 sf_no;
    u32 wb_start;
    u32 sf_seg_type;
    u32 sf_seq_no;
    u32 sf_erase_count;
    u32 sf_erase_time;
    u32 switch_count;
    u32 gen_num;
    u32 uf_data0;
    u32 uf_data1;
    u32 uf_data2;
    u32 uf_data3;
    u32 sf_rd_cnt;
    u32 sqnum_flash;
    u32 pad;
    u32 crc32;

    s32 inval_cnt;
    u32 pln_valid[2];
    u32 qc[6];              /* IGNORE, DIRTY, REC_L, REC_M, REC_H, READ (SEGH_QC_) */
    u32 aflag;
    u32 rd_cnt;
    u32 bb_ref;
    u32 pool;
    u32 state;
    u32 gc_count;
    u32 bad_eb_count;
    spinlock_t lock;
    struct seg_tree_link link;
    s32 alloc_ref;
    u32 aseq;
    u32 ret_flags;          /* bit 0: flagged for retention relocation */
};
#define SEGH_OFF_CHECK(f) static_assert(offsetof(struct btu_segh, f) == offsetof(struct btu_segh_unit, f))
SEGH_OFF_CHECK(sf_no);
SEGH_OFF_CHECK(wb_start);
SEGH_OFF_CHECK(sf_seg_type);
SEGH_OFF_CHECK(sf_seq_no);
SEGH_OFF_CHECK(sf_erase_count);
SEGH_OFF_CHECK(sf_erase_time);
SEGH_OFF_CHECK(switch_count);
SEGH_OFF_CHECK(gen_num);
SEGH_OFF_CHECK(uf_data0);
SEGH_OFF_CHECK(uf_data3);
SEGH_OFF_CHECK(sf_rd_cnt);
SEGH_OFF_CHECK(sqnum_flash);
SEGH_OFF_CHECK(pad);
SEGH_OFF_CHECK(crc32);
#undef SEGH_OFF_CHECK
static_assert(offsetof(struct btu_segh, inval_cnt) == SEGH_UNIT_SIZE);

/* CRCs over bytes 0..59 with each record's seed. */
u32 bs_crc32(const void *unit);
u32 segh_ebh_crc(const struct btu_ebh *e);
u32 segh_sem_crc(const struct seg_end_marker *m);

/* The records are stored as the host holds them. */
#define BS_TO_FLASH 1
#define BS_FROM_FLASH 2
static inline void bs_byteorder(void *rec, int direction)
{
    (void)rec;
    (void)direction;
}

/* A pad word that is not 0, or a flash sequence without the feature. */
bool segh_unit_bad_pad(const void *unit, u64 feature_word);
