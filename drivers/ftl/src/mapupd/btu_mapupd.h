/* The journalled map changes of an instance: every change of the forward map
 * that must survive a crash is made here under the ring lock and the lbn
 * lock together, so that the order of the log's records is the order of the
 * map changes, and the lookups the read paths use. */
#pragma once

#include "ftl/src/alloc/btu_segmap.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "kplat/types.h"

/* The special records' lbns. */
#define MT_LBN_USB_SEGMAP ((u64)-3)
#define MT_LBN_RAID15_MAP ((u64)-4)
#define MT_LBN_RAID55_MARK ((u64)-5)
#define MT_LBN_BARRIER ((u64)-7)
#define MT_LBN_GC_SEGMAP ((u64)-8)
#define MT_LBN_DATA_SEGMAP ((u64)-9)

/* A caller's completion, run on the writer in ring order once the record is
 * durable: its argument and the status (the ring's slot and ring follow). */
typedef mt_cb_fn qftl_map_done_fn;

/* What a conditional update changes. */
struct qftl_map_rec {
    u32 ns;
    u64 lbn;
    u32 pbn;
    u32 dattr;
    u16 mattr;
};

/* The batch's iterator: the next entry (non-zero when there is none; it
 * writes the slot's metalog attribute), and whether an entry still belongs
 * to the write. Both run under the ring lock and must not sleep. */
typedef int (*qftl_map_next_fn)(void *iter, u32 *ns, u64 *lbn, u32 *pbn, u32 *cls, u32 *cond, u16 *mattr);
typedef int (*qftl_map_should_fn)(void *iter, u32 ns, u64 lbn);

/* Applies rec when (ns, lbn) still maps to old_pbn in a segment of erase
 * count old_ec with map-sector sequence old_seq and *voided is 0; otherwise
 * *voided becomes 1 and the new block is given back. 0, or the forward
 * map's refusal (-5, -12; the update is then voided too). */
int qftl_btu_update_map(struct btu_device *dev, const struct qftl_map_rec *rec, u32 old_pbn, u32 old_ec, u32 old_seq,
                        u32 *voided, u32 kind);
/* The blocks of one completed write; count slots, the completion on the
 * last. -30 read-only, else 0 (refusals reach done_cb as its status). */
int qftl_btu_update_map_iter(struct btu_device *dev, qftl_map_next_fn next, qftl_map_should_fn should_update,
                             void *iter, qftl_map_done_fn done_cb, void *done_arg, u32 count, const u32 *attrs,
                             u64 position, u32 internal, u32 kind);
/* 1 when deleted, 0 when the mapping had changed. */
int qftl_btu_delete_one_lbn(struct btu_device *dev, u32 ns, u64 lbn, u32 expected_pbn, u32 expected_seq);
int btu_delete_map_range(struct btu_device *dev, u32 ns, u64 first_lbn, u32 count, qftl_map_done_fn done_cb,
                         void *done_arg);
int qftl_btu_delete_map(struct btu_device *dev, u32 ns, u64 first_lbn, u32 count, qftl_map_done_fn done_cb,
                        void *done_arg);
int qftl_btu_delete_map_sync(struct btu_device *dev, u32 ns, u64 first_lbn, u32 count);
/* Returns once every record queued before it is durable and completed:
 * that completion's status. Never from the writer or under the ring lock. */
int qftl_btu_mtlog_barrier(struct btu_device *dev);

/* The special records; they take no credit (the caller's write did). */
int qftl_btu_update_usb_segment_map(struct btu_device *dev, u32 block, qftl_map_done_fn done_cb, void *done_arg,
                                    u32 kind);
int qftl_btu_mark_raid55_map(struct btu_device *dev, u32 block, u32 kind);
int qftl_btu_update_raid15_map(struct btu_device *dev, u32 block, u32 kind);

/* A read's lookup: 0 (pbn 0 when unmapped or of another class), -2 outside
 * the key ranges, -5 unreadable entry, or the reference's failure. refs
 * references are taken on a whole block's segment only, and only once the
 * map is built (fmap_read_state): an entry that names a map sector
 * (*sector_seq set) takes none. sector_refs and dattr may be
 * null. The sector lookup runs under the caller's lbn lock (qftl_lock_lbn)
 * and takes one reference on the segment of the sector it finds. */
int qftl_btu_get_map(struct btu_device *dev, u32 ns, u64 lbn, u32 want_class, u32 *cls, u32 *pbn, u32 *sector_seq,
                     u32 *sector_refs, u32 refs, u32 *dattr);
int qftl_read_map_sector(struct btu_device *dev, u32 ns, u64 lbn, u32 index, u64 *sector_addr, u32 want_class,
                         u32 *cls, u32 *sector_dattr, u32 *in_sector);
u32 qftl_btu_lbn_collison(struct btu_device *dev, u32 ns, u64 lbn);
void qftl_btu_put_map(struct btu_device *dev, u32 pbn, u32 n);

/* Forwarders of the FTL interface (the map sector's write takes the
 * original pbn after the class and data attribute). */
void qftl_lock_lbn(struct btu_device *dev, u32 ns, u64 lbn, void *cookie);
void qftl_unlock_lbn(struct btu_device *dev, u32 ns, u64 lbn, void *cookie);
void qftl_btu_update_err_stats(struct btu_device *dev, u32 status, u32 kind);
int qftl_btu_get_seg_reference(struct btu_device *dev, u32 pbn, u32 n);
int qftl_btu_put_seg_reference(struct btu_device *dev, u32 pbn, u32 n);
u32 qftl_btu_read_seg_reference(struct btu_device *dev, u32 pbn);
void qftl_btu_get_seg_bb_reference(struct btu_device *dev, u32 pbn, u32 n);
void qftl_btu_put_seg_bb_reference(struct btu_device *dev, u32 pbn, u32 n);
u32 qftl_btu_read_seg_bb_reference(struct btu_device *dev, u32 pbn);
void qftl_init_update_sect_seq(struct btu_device *dev, u64 lbn, u32 *arr, u32 seq, u32 sector);
void qftl_init_map_seq(struct btu_device *dev, u32 ns, u64 lbn, u32 seq);
int qftl_init_map_sector(struct btu_device *dev, u32 ns, u64 lbn, u32 cls, u32 *orig_pbn, u32 *seq, u32 *ec,
                         u32 *is_new, u32 skip_rollover);
void qftl_wait_for_l4_seq_rollover(struct btu_device *dev, u32 ns, u64 lbn);
int qftl_write_map_sector(struct btu_device *dev, u32 ns, u64 lbn, u32 cls, u32 dattr, u32 orig_pbn, u32 ec,
                          u32 sector, u64 psn, u8 *lbn_bit);
void qftl_map_sector_drop_ref(struct btu_device *dev, u32 ns, u64 lbn, u32 orig_pbn, u32 ec);

/* A test's turn between a lookup and its retry after the segment was
 * collected under it. */
extern void (*qftl_get_map_retry_hook)(struct btu_device *dev, u32 ns, u64 lbn);

/* The word-line templates of data and GC write blocks. */
void wl_ctx_fill_template_data(struct btu_device *dev, void *buf, u32 len, u32 whole);
void wl_ctx_fill_template_gc(struct btu_device *dev, void *buf, u32 len, u32 whole);
