/* Typed setting records of a card, kept in the tail of its stored
 * configuration image: one 64-byte record per setting, changed in memory
 * and written back with the whole image by commit_sdf. */
#pragma once

#include <cstddef>

#include "kplat/kernel.h"
#include "kplat/types.h"

struct ndm_dev;
struct seq_file;
struct vreg;

#define SDF_MAGIC 0x7896EDCBu
#define SDF_REC_LEN 64
#define SDF_VALUE_LEN 40
/* The area starts here in the scheduler's part of the image. */
#define SDF_AREA_OFF 1689
/* Images shorter than this have no room for the store. */
#define SDF_MIN_CFG_LEN 4658

/* Value types. */
#define SDF_TYPE_U8 0
#define SDF_TYPE_U16 1
#define SDF_TYPE_U32 2
#define SDF_TYPE_U64 3
#define SDF_TYPE_STR 4

/* Field ids. */
#define SDF_FIELD_PWR_LIMIT 0       /* u32, mW */
#define SDF_FIELD_PWR_MODE 1        /* u32: 1 "Compliant", else "Turbo" */
#define SDF_FIELD_TEMP_THROTTLE 2   /* u32, degrees C */
#define SDF_FIELD_TEMP_WARN 3       /* u32, degrees C */
#define SDF_FIELD_TEMP_OFFLINE 4    /* u32, degrees C */
#define SDF_FIELD_PE_LAYOUT 5       /* u16: P/E count record layout 0 or 1 */
#define SDF_FIELD_BB_LAYOUT 6       /* u16: bad-block record layout 0 or 1 */
#define SDF_FIELD_WRG_MAJOR 7       /* u64, first byte only */
#define SDF_FIELD_WRG_MINOR 8       /* u64, first byte only */

/* read_sdf results. */
#define SDF_FOUND 2
#define SDF_ABSENT (-1)
#define SDF_CORRUPT (-2)

union sdf_value {
    u8 u8v;
    u16 u16v;
    u32 u32v;
    u64 u64v;
    char str[SDF_VALUE_LEN];
};
static_assert(sizeof(union sdf_value) == SDF_VALUE_LEN);

struct __attribute__((packed)) sdf {
    u32 magic;
    u16 field_id;
    u8 type;
    u8 reserved[9];             /* never written: kept as the slot held them */
    u32 hdr_crc;                /* bytes 0-15, seed 1 */
    u8 value[SDF_VALUE_LEN];    /* scalars little-endian at the start */
    u32 crc;                    /* bytes 0-59, seed 2 */
};
static_assert(sizeof(struct sdf) == SDF_REC_LEN);
static_assert(offsetof(struct sdf, hdr_crc) == 16);
static_assert(offsetof(struct sdf, value) == 20);
static_assert(offsetof(struct sdf, crc) == 60);

/* Sets the area bounds from dev->vformat_buf/len and dev->ctrl and creates
 * the "sdf" register file. -ENOMEM below SDF_MIN_CFG_LEN, nothing created. */
int init_sdf(struct ndm_dev *dev);
void cleanup_sdf(struct ndm_dev *dev);
/* The slot of field_id (*found 1), else the first free slot (*found -1),
 * else null when the area is full. */
struct sdf *find_sdf(struct ndm_dev *dev, u16 field_id, int *found);
/* SDF_FOUND when both CRCs match, else SDF_CORRUPT. */
int validate_one_sdf(const struct sdf *rec);
/* Creates (with type) or changes the record; 0 or -ENOSPC. Takes
 * cfg_area_sem, then the port's vformat lock, for the edit. */
int add_modify_sdf(struct ndm_dev *dev, u16 field_id, u8 type, const union sdf_value *value);
/* SDF_FOUND with *value filled, SDF_ABSENT or SDF_CORRUPT. */
int read_sdf(struct ndm_dev *dev, u16 field_id, union sdf_value *value);
/* Writes the whole image to NOR under cfg_area_sem; 0 or the write's errno. */
int commit_sdf(struct ndm_dev *dev);
/* Erases every record and writes the image; 0 or the write's errno. */
int erase_all_sdf(struct ndm_dev *dev);
void cpu_to_le_conv_sdf_data(struct sdf *rec, const union sdf_value *value);
void le_to_cpu_conv_sdf_data(const struct sdf *rec, union sdf_value *value);
int sdf_show(struct seq_file *s, struct vreg *r, s64 *pos);
