/* The FTL interface's thin forwarders to the forward map, its map sectors,
 * the segment reference counts and the error counts. */
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mapupd/btu_mapupd.h"

// Passes each call straight to the forward map or the reference and error counts, keeping no state
// of its own and handing back unchanged whatever result the lower call gives. The arguments differ
// in three places: the error status is cut to a byte, the rollover flag is narrowed to a u8, and
// the map sector write reorders its pbn. A lock taken through here stays held after the return, so
// the caller must pair it with the matching unlock on the same ns and lbn.
void qftl_lock_lbn(struct btu_device *dev, u32 ns, u64 lbn, void *cookie) { btu_trans_lock_lbn(dev, ns, lbn, cookie); }
void qftl_unlock_lbn(struct btu_device *dev, u32 ns, u64 lbn, void *cookie)
{
    btu_trans_unlock_lbn(dev, ns, lbn, cookie);
}

/* The error counts know statuses of one byte. */
void qftl_btu_update_err_stats(struct btu_device *dev, u32 status, u32 kind)
{
    // Keeps the low eight bits: 0x1C5 is counted as 0xC5, and 0x100 as 0.
    btu_update_err_stats(dev, status & 0xFF, kind);
}

int qftl_btu_get_seg_reference(struct btu_device *dev, u32 pbn, u32 n) { return btu_get_seg_reference(dev, pbn, n); }
int qftl_btu_put_seg_reference(struct btu_device *dev, u32 pbn, u32 n) { return btu_put_seg_reference(dev, pbn, n); }
u32 qftl_btu_read_seg_reference(struct btu_device *dev, u32 pbn) { return btu_read_seg_reference(dev, pbn); }
void qftl_btu_get_seg_bb_reference(struct btu_device *dev, u32 pbn, u32 n) { btu_get_seg_bb_reference(dev, pbn, n); }
void qftl_btu_put_seg_bb_reference(struct btu_device *dev, u32 pbn, u32 n) { btu_put_seg_bb_reference(dev, pbn, n); }
u32 qftl_btu_read_seg_bb_reference(struct btu_device *dev, u32 pbn) { return btu_read_seg_bb_reference(dev, pbn); }

void qftl_init_update_sect_seq(struct btu_device *dev, u64 lbn, u32 *arr, u32 seq, u32 sector)
{
    btu_init_update_sect_seq(dev, lbn, arr, seq, sector);
}
void qftl_init_map_seq(struct btu_device *dev, u32 ns, u64 lbn, u32 seq) { btu_init_map_seq(dev, ns, lbn, seq); }

int qftl_init_map_sector(struct btu_device *dev, u32 ns, u64 lbn, u32 cls, u32 *orig_pbn, u32 *seq, u32 *ec,
                         u32 *is_new, u32 skip_rollover)
{
    // The cast drops the upper bits, so 1 stays 1 but 0x100 would arrive as 0.
    return btu_trans_init_map_sector(dev, ns, lbn, cls, orig_pbn, seq, ec, is_new, (u8)skip_rollover);
}

void qftl_wait_for_l4_seq_rollover(struct btu_device *dev, u32 ns, u64 lbn)
{
    btu_trans_wait_for_l4_seq_rollover(dev, ns, lbn);
}

int qftl_write_map_sector(struct btu_device *dev, u32 ns, u64 lbn, u32 cls, u32 dattr, u32 orig_pbn, u32 ec,
                          u32 sector, u64 psn, u8 *lbn_bit)
{
    // orig_pbn moves ahead of cls and dattr here; all three are u32, so a wrong order would still
    // compile.
    return btu_trans_write_map_sector(dev, ns, lbn, orig_pbn, cls, dattr, ec, sector, psn, lbn_bit);
}

void qftl_map_sector_drop_ref(struct btu_device *dev, u32 ns, u64 lbn, u32 orig_pbn, u32 ec)
{
    btu_trans_map_sector_drop_ref(dev, ns, lbn, orig_pbn, ec);
}
