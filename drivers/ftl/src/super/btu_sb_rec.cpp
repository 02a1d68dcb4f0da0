/*
 * Turns a superblock record into the form that goes to flash and computes the checksum that guards
 * it. A record has to be sealed before the copy, since crc is carried over like the other fields
 * and not computed again.
 */
#include <cstring>

#include "ftl/src/super/ftl_sb.h"
#include "port/src/module/nemi_util.h"

/* The host is little-endian like the record; a field copy is its
 * conversion. */
void ftl_sb_byteorder(const struct ftl_sb *src, struct ftl_sb *dst, int direction)
{
    if (direction != FTL_SB_TO_FLASH)
        return;
    // A field added to the record needs a line here too; otherwise flash gets zero for it while
    // the crc, computed on the source, still covers the value.
    dst->magic = src->magic;
    dst->version = src->version;
    dst->seg_size = src->seg_size;
    dst->wb_size = src->wb_size;
    dst->eb_size = src->eb_size;
    dst->rb_size = src->rb_size;
    dst->blk_size = src->blk_size;
    dst->sec_size = src->sec_size;
    dst->dev_size = src->dev_size;
    dst->segh_size = src->segh_size;
    dst->total_bad_eb = src->total_bad_eb;
    dst->gc_rsrvd = src->gc_rsrvd;
    dst->spare_rsrvd = src->spare_rsrvd;
    dst->segh_rsrvd = src->segh_rsrvd;
    dst->max_map_seg = src->max_map_seg;
    dst->max_l1_seg = src->max_l1_seg;
    dst->max_meta_seg = src->max_meta_seg;
    dst->lsize = src->lsize;
    dst->app_blk_size = src->app_blk_size;
    dst->gc_spare_pct = src->gc_spare_pct;
    dst->raid = src->raid;
    dst->gen_num = src->gen_num;
    dst->reloc_count = src->reloc_count;
    dst->sb_first = src->sb_first;
    dst->sb_second = src->sb_second;
    dst->segh0_first = src->segh0_first;
    dst->segh1_first = src->segh1_first;
    dst->segh0_second = src->segh0_second;
    dst->segh1_second = src->segh1_second;
    dst->create_time = src->create_time;
    dst->app_rsrvd = src->app_rsrvd;
    dst->api_mode = src->api_mode;
    dst->feature_flag = src->feature_flag;
    dst->dyn_feature_flag = src->dyn_feature_flag;
    dst->crc = src->crc;
}

// The reserved bytes count as well, so they must be zero in the source: the copy above leaves them
// out.
u32 ftl_sb_crc(const void *rec) { return nemi_crc32_le(FTL_SB_CRC_SEED, rec, FTL_SB_CRC_LEN); }
