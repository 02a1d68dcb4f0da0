/* How the block device, GC, namespaces and the bad-block handler reach one
 * FTL instance: accessors, predicates, forwarders, waits and the callbacks
 * it keeps. */
#pragma once

#include "ftl/src/core/btu_dev.h"
#include "ftl/src/map/btu_trans.h"

/* Declares the calls through which other parts of the driver query and steer one FTL instance,
   each taking the instance as its first argument. A map entry can be read with
   qftl_btu_read_map_pbn and changed later with qftl_btu_cond_update, which takes the state the
   caller expects to find. Results that do not fit the return value come back through pointers.
   QFTL_COND_NONE is meant for the expected pbn of such an update. */
#define QFTL_COND_NONE 2u          /* expected pbn: no condition */

u32 qftl_rebuild_enabled(struct btu_device *dev);
/* Setting and clearing are separate calls without a result, so a caller does not learn from them
   whether the state was already set. */
void qftl_set_admin_offline(struct btu_device *dev);
void qftl_unset_admin_offline(struct btu_device *dev);
u32 qftl_get_dump_flags(struct btu_device *dev);
void qftl_set_fmap_read_state(struct btu_device *dev, u8 v);
u32 qftl_get_usb_seq_hit_state(struct btu_device *dev);
void qftl_set_uefi_writes_done(struct btu_device *dev, u8 v);
u8 qftl_get_uefi_writes_done(struct btu_device *dev);

u32 qftl_get_pools(struct btu_device *dev);
u32 qftl_get_seed(struct btu_device *dev);
u32 qftl_data_gc_map_enabled(struct btu_device *dev);
u32 qftl_vsan_qcache_enabled(struct btu_device *dev);
u32 qftl_vsan_qha_enabled(struct btu_device *dev);
u32 qftl_vsan_qshare_enabled(struct btu_device *dev);
u32 qftl_vsan_sparse_enabled(struct btu_device *dev);
u32 qftl_btu_usb_metadata_size(struct btu_device *dev);
u32 qftl_btu_can_do_spl_dw_and_sync_wr(struct btu_device *dev);
void qftl_set_max_wr_pools(struct btu_device *dev, u32 n);
/* DUs erased at a time: pools / 32, at least 1, until the free-segment
 * code sets its own. */
u32 qftl_btu_num_erase_dus(struct btu_device *dev);
struct gp_precomputes *qftl_get_gp_precomputes(struct btu_device *dev);
u64 qftl_btu_ns_get_obj_sz(struct btu_device *dev);
u32 qftl_btu_max_nsid_in_scan(struct btu_device *dev);
u32 qftl_btu_min_fb_per_reg_dpdu(struct btu_device *dev);
u32 qftl_btu_diff_wrthr_dw_dp_fbs(struct btu_device *dev);

u32 qftl_btu_pbn_to_pool(struct btu_device *dev, u32 pbn);
/* A pbn names a place that is used again after an erase, so the erase count is what tells its old
   contents from its new ones. */
u32 qftl_btu_get_ec(struct btu_device *dev, u32 pbn);
u32 qftl_btu_offset_is_usb(struct btu_device *dev, u64 offset);
void qftl_btu_set_usb_header(struct btu_device *dev, u32 pbn);
u32 qftl_btu_check_for_usb_header(struct btu_device *dev, u32 pbn);
u32 qftl_btu_pbn_needs_rebuild(struct btu_device *dev, u32 pbn);
u32 qftl_btu_pbn_rebuild_slice(struct btu_device *dev, u32 pbn);
/* The RAID type comes back through type; the signed return is separate from it and has to be
   looked at first. */
s32 qftl_btu_lbn_raid_type(struct btu_device *dev, u32 ns, u64 lbn, u32 *type);

s32 qftl_btu_read_map_pbn(struct btu_device *dev, u32 ns, u64 lbn, u32 *pbn, u32 *attr);
/* exp_pbn, exp_ec and exp_seq describe the entry as the caller last saw it. The garbage
   collector's gather step records the same three for each unit, as src_pbn, src_ec and seq. */
s32 qftl_btu_cond_update(struct btu_device *dev, u32 ns, u64 lbn, u32 exp_pbn, u32 exp_ec, u32 exp_seq, u32 attr);
/* ctx belongs to fn and must stay valid for as long as fn is registered. */
void qftl_register_map_read(struct btu_device *dev, btu_map_read_fn fn, void *ctx);
u8 qftl_get_dump_state(struct btu_device *dev);
int qftl_add_data_node(struct btu_device *dev, u32 index, const u32 *values, const u32 *attrs);
u32 qftl_map_start(struct btu_device *dev);
u32 qftl_map_end(struct btu_device *dev);
/* Hands out pointers to the two arrays, not copies into the caller's buffers, unlike
   qftl_add_data_node, which takes the caller's arrays as read-only input. */
void qftl_get_data_node(struct btu_device *dev, u32 index, u32 **values, u32 **attrs);
void qftl_max_nodes(struct btu_device *dev, u32 *data_nodes, u32 *map_nodes);
u32 qftl_node_size(struct btu_device *dev);

u32 qftl_btu_ns_qcache_enabled(struct btu_device *dev, u32 ns);
u32 qftl_btu_ns_sparse_enabled(struct btu_device *dev, u32 ns);
u32 qftl_vsan_skip_holes(struct btu_device *dev, u32 ns);
u32 qftl_btu_ns_get_valid_fb_count(struct btu_device *dev, u32 ns);
u64 qftl_btu_ns_get_dirty_capacity(struct btu_device *dev, u32 ns);
u32 qftl_btu_ns_is_dirty_cache(struct btu_device *dev, u32 ns);
u32 qftl_btu_ns_get_dirty_count(struct btu_device *dev, u32 ns);
u32 qftl_btu_ns_check_dirty_capacity(struct btu_device *dev, u32 ns, u64 bytes);

u32 btu_num_du_blocked(struct btu_device *dev);
int qftl_btu_wait_for_blocked_du(struct btu_device *dev);
int qftl_btu_wait_for_erase(struct btu_device *dev);

int qftl_add_badblock_work_read_resubmit(struct btu_device *dev, void *a, void *b, u64 c, u32 d, u32 e);
int qftl_add_badblock_work_write_resubmit(struct btu_device *dev, void *a, void *b, u64 c, u32 d, u32 e, u32 f,
                                          u32 g, u32 h, u32 i);
/* Getting credits has a result that must be checked, while putting them back has none; a put
   should return just what an earlier get obtained. */
int qftl_get_badblock_credit(struct btu_device *dev, u32 n);
void qftl_put_badblock_credit(struct btu_device *dev, u32 n);
