/* The reverse map of an instance brought up and down: the two sets of map
 * segments, an L1 collection a crash interrupted, the tree with its
 * parameters and callbacks, the read contexts and the register files; and
 * the FTL's entry points into the reverse map. */
#define BTU_SRC "drivers/ftl/btu_mseg"
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/src/core/btu_assert.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/seg/btu_seg.h"
#include "ftl/src/seg/btu_segh_io.h"
#include "ftl/src/super/btu_raid1.h"
#include "kplat/mem.h"

// The two cache types are stamped on the preallocated L0 and L1 read contexts, and only while
// qftl_wl_caching_enabled holds for the device.
#define MSEG_WLC_L0 4
#define MSEG_WLC_L1 5
#define MSEG_L1_NIO_FLAG 0x40000u

// btu_rmap_init adds this to dev->rmap_ioctx to get iot_cnt, so a device with 16 dus gets 48 read
// contexts on top of the configured ones.
u32 num_gc_rmap_async_read(struct btu_device *dev) { return 3 * dev->num_dus; }

u32 btu_mtseg_segmaps(struct btu_device *dev)
{
    // An entry takes 64 bytes sparse or 32 dense, and the log stores each 16-byte piece twice,
    // hence 2 * es. With 64512 usable bytes in a write block, that gives 504 sparse or 1008 dense
    // entries, times the write blocks per segment.
    const u32 es = (dev->feature_word & BTU_FEAT_SPARSE) ? 64 : 32;
    return (dev->wb_size - mseg_wb_reserve(dev)) / (2 * es) * dev->wbs_per_seg;
}

u32 btu_trans_l0_nodes_per_seg(struct btu_device *dev)
{
    // The geometry goes into a scratch context, so this works without dev->mseg. A map_copies of 0
    // counts as one copy; 64 MiB segments, two copies and 16 KiB nodes give 2048 nodes.
    struct btu_mseg_ctx m = {};
    mseg_geometry(dev, &m);
    return dev->seg_size / ((dev->map_copies ? dev->map_copies : 1) * m.node_size);
}

/* ---- The L1 generations at mount ------------------------------------------ */

static int map_remove_l1seg(struct btu_device *dev, u32 keep)
{
    struct mseg_set *set = &dev->mseg->l1;
    struct btu_segh *last = nullptr;
    struct list_head *e = set->segs.next;
    while (e != &set->segs) {
        struct mseg_node *n = container_of(e, struct mseg_node, link);
        // Step on before the node is touched: list_add below relinks it into the free list, and
        // following its link afterwards would walk that list instead.
        e = e->next;
        struct btu_segh *s = n->seg;
        if (mseg_l1_gen(s) == keep)
            continue;
        PXM_INFO(dev->ctrl,
                 "Removing L1 Seg %u: Seq no %u hdr_gen no %u End marker %u (Considered hdr_gen no: %u)\n",
                 s->sf_no, mseg_seq(s), mseg_l1_gen(s), mseg_l1_end(s), keep);
        // Type and invalid count change together under the segment lock, so a holder of the lock
        // never sees a dirty segment with a stale count. The count covers every block of the
        // segment.
        spin_lock(&s->lock);
        s->sf_seg_type = SEG_TYPE_DIRTY;
        s->inval_cnt = (s32)dev->d.blks_per_seg;
        spin_unlock(&s->lock);
        // The node leaves the set only after its header write was accepted; on an error it stays
        // listed and counted in nsegs.
        const int rc = btu_seg_write(dev, s, SEGH_W_QUEUE);
        if (rc)
            return rc;
        last = s;
        list_del(&n->link);
        n->seg = nullptr;
        n->pending_bad = 0;
        list_add(&n->link, &set->free);
        set->nsegs--;
    }
    // Removed headers were written with SEGH_W_QUEUE; the last of them is written once more with
    // SEGH_W_SYNC and its result returned. If nothing was removed, nothing is written.
    return last ? btu_seg_write(dev, last, SEGH_W_SYNC) : 0;
}

/* Two generations on flash mean a collection was cut short: the new one
 * counts only once its last segment carries the end marker. Damaged but
 * CRC-valid headers fail the start (-5) rather than stop the host. */
int map_fix_l1rec(struct btu_device *dev)
{
    struct btu_mseg_ctx *m = dev->mseg;
    struct mseg_set *set = &m->l1;
    // Without L1 segments, l1_hdr_gen keeps the 1 that btu_rmap_init gave it.
    if (list_empty(&set->segs))
        return 0;
    // The first listed segment's generation is the reference that the others are measured against.
    // Zero is never valid, which is why numbering starts at 1.
    const u32 g0 = mseg_l1_gen(container_of(set->segs.next, struct mseg_node, link)->seg);
    if (!g0) {
        PXM_ERR(dev->ctrl, "SN %s: CRITICAL. L1 segment with header generation 0\n", dev->serial);
        return -EIO;
    }
    u32 lo = g0, hi = g0, cand_gen = 0;
    bool cand = false;
    for (struct list_head *e = set->segs.next; e != &set->segs; e = e->next) {
        const struct btu_segh *s = container_of(e, struct mseg_node, link)->seg;
        const u32 g = mseg_l1_gen(s);
        PXM_INFO(dev->ctrl, "Found L1 Seg %u: Seq no %u hdr_gen no %u End marker %u\n", s->sf_no, mseg_seq(s), g,
                 mseg_l1_end(s));
        // Only g0 - 1, g0 and g0 + 1 pass. The separate zero test matters when g0 is 1, since 0
        // would otherwise count as a neighbour.
        if (g + 1 < g0 || g > g0 + 1 || !g) {
            PXM_ERR(dev->ctrl, "SN %s: CRITICAL. L1 segment %u generation %u too far from %u\n", dev->serial,
                    s->sf_no, g, g0);
            return -EIO;
        }
        lo = g < lo ? g : lo;
        hi = g > hi ? g : hi;
        if (mseg_l1_end(s) == 1) {
            // One end marker per generation is allowed. Two marked segments are fine if their
            // generations differ; cand_gen then holds the newer one.
            if (cand && g == cand_gen) {
                PXM_ERR(dev->ctrl, "SN %s: CRITICAL. Two end-marked L1 segments of generation %u\n",
                        dev->serial, g);
                return -EIO;
            }
            if (!cand || g > cand_gen)
                cand_gen = g;
            cand = true;
        }
    }
    // The neighbour test alone is not enough: with g0 = 5, generations 4 and 6 both pass it yet
    // lie two apart.
    if (hi - lo > 1) {
        PXM_ERR(dev->ctrl, "SN %s: CRITICAL. L1 generations %u and %u on flash\n", dev->serial, lo, hi);
        return -EIO;
    }
    m->l1_hdr_gen = hi;
    if (lo == hi)
        return 0;
    // With generations 7 and 8 on flash, an end marker on 8 keeps 8 and drops 7. A marker only on
    // 7, or none at all, keeps 7 and drops the unfinished 8. l1_hdr_gen follows the survivor.
    const u32 keep = cand ? cand_gen : lo;
    m->l1_hdr_gen = keep;
    return map_remove_l1seg(dev, keep);
}

/* ---- Start-up ------------------------------------------------------------ */

static u32 rmap_cache_size(struct btu_device *dev, u32 E)
{
    const u64 M = btu_mtseg_segmaps(dev);
    const u64 dpw = (u64)dev->wbs_per_seg * (dev->d.data_fb_per_wb ? dev->d.data_fb_per_wb : 1);
    // The cache is four times the largest of three needs: a, twice a log segment's entries
    // expressed in nodes; b, the same entries over the data blocks of a segment's write-block row;
    // c, eight nodes per du. With M = 100000, E = 512, dpw = 1024 and 16 dus these are 391, 195
    // and 128, so the cache is 1564. E and wbs_per_seg must not be zero.
    const u64 a = 2 * M / E + 1, b = 2 * M / dpw, c = 8ull * dev->num_dus;
    u64 mx = a > b ? a : b;
    mx = mx > c ? mx : c;
    const u64 cache = 4 * mx;
    // Too large a result is logged and capped, not treated as an error.
    if (cache > MSEG_CACHE_MAX) {
        PXM_ERR(dev->ctrl, "Re-sizing cache %u %u %u\n", (u32)a, (u32)b, (u32)cache);
        return MSEG_CACHE_MAX;
    }
    return (u32)cache;
}

// Expects a zeroed p, since the gap fields are set only when write blocks carry ECC blocks.
// Geometry, cache size, names and log range must already be in dev->mseg. The caller frees p right
// after qtf_init, so nothing may keep a pointer to it.
static void fill_params(struct btu_device *dev, struct qtf_params *p)
{
    struct btu_mseg_ctx *m = dev->mseg;
    const bool sparse = dev->feature_word & BTU_FEAT_SPARSE;
    const u32 pbns = (u32)(dev->zone_size / dev->blk_size);
    p->node_size = m->node_size;
    p->wunit_size = m->write_unit;
    p->l1rec_size = m->l1rec_size;
    p->wunits_per_aggr = 1;
    p->first_key = 0;
    // Sparse instances get a second key range above the real blocks: with 1000 blocks,
    // last_real_key is 999 and last_key is 1998. Dense ones end at 999 for both.
    p->last_key = sparse ? (pbns - 1) + pbns - 1 : pbns - 1;
    p->last_real_key = pbns - 1;
    p->max_val = sparse ? ~0ull : dev->dense_cap / dev->blk_size - 1;
    p->loc_limit = (u32)(dev->zone_size / m->node_size);
    // The marks sit at a quarter and a half of the cache. As rmap_cache_size multiplies by four,
    // the low mark equals the largest single need unless the size was capped.
    p->cache_low = m->cache_size / 4;
    p->cache_high = m->cache_size / 2;
    p->cache_size = m->cache_size;
    p->log_start = m->log_start;
    p->log_end = m->log_end;
    memcpy(p->node_cache_name, m->names[0], QTF_NAME_LEN);
    memcpy(p->list_cache_name, m->names[1], QTF_NAME_LEN);
    memcpy(p->ioctx_cache_name, m->names[2], QTF_NAME_LEN);
    p->seed = qftl_get_seed(dev);
    p->ctx = dev;
    p->num_dus = dev->num_dus;
    p->du_bytes = dev->du_size;
    // Must match the number of contexts init_map_iot puts in async_iot.
    p->reads_in_flight = m->iot_cnt;
    p->sparse = sparse ? 1 : 0;
    p->wide = (u32)(dev->feature_word & 0xC0);
    p->ctrl = dev->ctrl;
    if (m->ecc_fb_per_wb) {
        p->vk_gaps = 1;
        p->gap_period = dev->wb_size / dev->blk_size;
        p->rsvd_entries = m->ecc_fb_per_wb;
    }
    struct qtf_callbacks &cb = p->cb;
    cb.mseg_read = mseg_read;
    cb.mseg_write = mseg_write;
    cb.mseg_write_hdr = mseg_write_hdr;
    cb.begin_mseg_write_hdr = begin_mseg_write_hdr;
    cb.end_mseg_write_hdr = end_mseg_write_hdr;
    cb.l1rec_read_node_log = l1rec_read_node_log;
    cb.seg_validate = seg_validate;
    cb.seg_invalidate = seg_invalidate;
    cb.l0_seg_check = l0_seg_check;
    cb.l0_seg_cache_full = l0_seg_cache_full;
    cb.process_lbn = process_lbn;
    cb.mseg_node_done = mseg_node_done;
    cb.mseg_get_dataseg_from_key = mseg_get_dataseg_from_key;
    cb.get_sgseq_from_ndnum = get_sgseq_from_ndnum;
    cb.mseg_get_bucket_id = mseg_get_bucket_id;
    cb.mseg_seg_type_data_update = mseg_seg_type_data_update;
    cb.mseg_seg_type_gc_update = mseg_seg_type_gc_update;
    cb.mseg_seg_type_usb_update = mseg_seg_type_usb_update;
    cb.check_rmap_entry_validity = check_rmap_entry_validity;
}

// Also cleans up after a partly failed init_map_iot, so every slot may be null. Pointers are
// cleared, which makes a second call harmless. No context may still be marked in use.
static void deinit_map_iot(struct btu_device *dev)
{
    struct btu_mseg_ctx *m = dev->mseg;
    for (u32 i = 0; m->async_iot && i < m->iot_cnt; i++)
        if (m->async_iot[i]) {
            BTU_ASSERT(!(((struct rmap_read_track *)raid1_caller_area(m->async_iot[i]))->flags & RMAP_IOT_INUSE));
            raid1_put_read_nio(m->async_iot[i]);
        }
    for (u32 i = 0; i < MSEG_SYNC_CTXS; i++)
        if (m->sync_iot[i]) {
            BTU_ASSERT(!(((struct rmap_read_track *)raid1_caller_area(m->sync_iot[i]))->flags & RMAP_IOT_INUSE));
            raid1_put_read_nio(m->sync_iot[i]);
            m->sync_iot[i] = nullptr;
        }
    if (m->l1_iot)
        raid1_put_read_nio(m->l1_iot);
    m->l1_iot = nullptr;
    kfree(m->async_iot);
    m->async_iot = nullptr;
}

static int get_one_iot(struct btu_device *dev, struct nio **out)
{
    int rc = raid1_get_read_nio(out, dev->mseg->l0.rcfg, dev, sizeof(struct rmap_read_track));
    if (rc)
        return rc;
    // The tracking area must start zeroed, or a stale RMAP_IOT_INUSE bit would make the context
    // look busy and trip the assertions at teardown.
    memset(raid1_caller_area(*out), 0, sizeof(struct rmap_read_track));
    if (qftl_wl_caching_enabled(dev))
        (*out)->wlc_type = MSEG_WLC_L0;
    return 0;
}

static int init_map_iot(struct btu_device *dev)
{
    struct btu_mseg_ctx *m = dev->mseg;
    // A count of zero still allocates one pointer, so a null result means only a failed
    // allocation.
    m->async_iot = (struct nio **)kzalloc(sizeof(struct nio *) * (m->iot_cnt ? m->iot_cnt : 1), GFP_KERNEL);
    if (!m->async_iot)
        return -ENOMEM;
    int rc = 0;
    for (u32 i = 0; i < m->iot_cnt && !rc; i++)
        rc = get_one_iot(dev, &m->async_iot[i]);
    for (u32 i = 0; i < MSEG_SYNC_CTXS && !rc; i++)
        rc = get_one_iot(dev, &m->sync_iot[i]);
    if (!rc) {
        // The single L1 context has no caller area, so it carries no in-use flag and
        // deinit_map_iot releases it without checking one.
        rc = raid1_get_read_nio(&m->l1_iot, m->l1.rcfg, dev, 0);
        if (!rc && qftl_wl_caching_enabled(dev)) {
            m->l1_iot->wlc_type = MSEG_WLC_L1;
            m->l1_iot->flags |= MSEG_L1_NIO_FLAG;
        }
    }
    if (rc)
        deinit_map_iot(dev);
    return rc;
}

static void free_ctx(struct btu_device *dev)
{
    struct btu_mseg_ctx *m = dev->mseg;
    if (!m)
        return;
    if (m->cap_buf)
        vfree(m->cap_buf);
    if (m->dump)
        vfree(m->dump);
    if (m->stats_text)
        vfree(m->stats_text);
    // The context was built with placement new in vzalloc memory, so its destructor is called by
    // hand before vfree. The tree, segment sets and read contexts must already be gone, as only
    // plain buffers are released here.
    m->~btu_mseg_ctx();
    vfree(m);
    dev->mseg = nullptr;
}

int btu_rmap_init(struct btu_device *dev)
{
    if (dev->ebs_per_seg > 8) {
        PXM_ERR(dev->ctrl, "rmap: %u erase blocks per segment not supported\n", dev->ebs_per_seg);
        return -EINVAL;
    }
    void *mem = vzalloc(sizeof(struct btu_mseg_ctx));
    if (!mem)
        return -ENOMEM;
    // dev->mseg is published at once because the helpers below reach the context through dev.
    struct btu_mseg_ctx *m = new (mem) btu_mseg_ctx();
    dev->mseg = m;
    m->iot_cnt = dev->rmap_ioctx + num_gc_rmap_async_read(dev);
    spin_lock_init(&m->iot_lock);
    spin_lock_init(&m->cap_lock);
    mutex_init(&m->dump_lock);
    mutex_init(&m->stats_lock);
    // After an unclean stop no end markers are read; all ones in both fields stand for an unknown
    // log range.
    if (dev->btu_state_flags & BTU_ST_DIRTY) {
        m->log_start = m->log_end = ~0ull;
    } else {
        rmap_read_end_marker(dev, &m->log_start, &m->log_end);
    }
    // Must precede everything that uses node_size or entry_size: the capture buffer, E and the
    // cache size.
    mseg_geometry(dev, m);
    if (dflags & 1) {
        m->cap_buf = (u8 *)vzalloc((size_t)dev->map_copies * m->node_size);
    }
    m->l1_hdr_gen = 1;
    m->l0_low_seq = 0;
    // Collection thresholds are three quarters of the reserve, rounded down: a reserve of 10 gives
    // 7.
    m->l0.gc_thres = (dev->map_rsrvd * 3) >> 2;
    m->l1.gc_thres = (dev->l1_rsrvd * 3) >> 2;
    const u32 E = m->node_size / m->entry_size;
    m->cache_size = rmap_cache_size(dev, E);
    snprintf(m->names[0], MSEG_NAME_LEN, "ztc_rnd%s", dev->name);
    snprintf(m->names[1], MSEG_NAME_LEN, "ztc_rnc%s", dev->name);
    snprintf(m->names[2], MSEG_NAME_LEN, "ztc_rioctx%s", dev->name);

    struct qtf_params *p = (struct qtf_params *)kzalloc(sizeof(*p), GFP_KERNEL);
    if (!p) {
        PXM_ERR(dev->ctrl, "Failed allocating memory during rmap init for zone %s\n", dev->name);
        free_ctx(dev);
        return -ENOMEM;
    }
    fill_params(dev, p);
    int rc = qtf_init(&dev->mseg->tree, p);
    kfree(p);
    if (rc) {
        PXM_ERR(dev->ctrl, "Unable to init the tree %d\n", rc);
        free_ctx(dev);
        return rc;
    }
    rc = btu_map_init(dev, &m->l0, dev->map_rsrvd, SEG_TYPE_RMAPL0);
    if (!rc) {
        // The L1 set is given twice l1_rsrvd, while its threshold above is based on l1_rsrvd
        // alone.
        rc = btu_map_init(dev, &m->l1, 2 * dev->l1_rsrvd, SEG_TYPE_RMAPL1);
        if (rc)
            btu_map_deinit(dev, &m->l0);
    }
    if (!rc) {
        rc = init_map_iot(dev);
        if (!rc) {
            m->dump = (u8 *)vzalloc(16ull * E);
            m->stats_text = (char *)vzalloc(MSEG_STATS_LEN);
            rc = m->dump && m->stats_text ? 0 : -ENOMEM;
            if (!rc)
                rc = btu_rmap_proc_init(dev);
            // Each failing step undoes what succeeded before it, newest first. The dump and
            // statistics buffers are left to free_ctx, and init_map_iot has already cleaned up if
            // it failed itself.
            if (rc)
                deinit_map_iot(dev);
        }
        if (rc) {
            btu_map_deinit(dev, &m->l1);
            btu_map_deinit(dev, &m->l0);
        }
    }
    if (rc) {
        qtf_deinit(dev->mseg->tree);
        free_ctx(dev);
    }
    return rc;
}

int btu_rmap_deinit(struct btu_device *dev)
{
    struct btu_mseg_ctx *m = dev->mseg;
    if (!m)
        return 0;
    // An end marker is written only once btu_rmap_read_log has run. It needs the tree's sequences,
    // so it comes before the teardown, which then runs in reverse order of btu_rmap_init.
    if (m->log_read) {
        u64 start = 0, last = 0;
        qtf_get_seqs(dev->mseg->tree, &start, &last);
        rmap_write_end_marker(dev, start, last);
    }
    btu_rmap_proc_deinit(dev);
    deinit_map_iot(dev);
    btu_map_deinit(dev, &m->l1);
    btu_map_deinit(dev, &m->l0);
    qtf_deinit(dev->mseg->tree);
    dev->mseg->tree = nullptr;
    free_ctx(dev);
    return 0;
}

/* ---- Entry points -------------------------------------------------------- */

int btu_rmap_read(struct btu_device *dev, u32 pbn, u32 count, u32 *ns, u64 *values, u32 *attrs,
                  struct rmap_lookup_ctx *lctx)
{
    const u32 bps = dev->d.blks_per_seg;
    // A lookup must stay within one segment. With 1024 blocks per segment, pbn 2040 has offset
    // 1016, so a count of 8 is accepted and 16 is refused.
    if (pbn % bps + count > bps)
        return -EINVAL;
    struct qtf_tree *t = dev->mseg->tree;
    int rc;
    if (lctx) {
        BTU_ASSERT(lctx->done);
        rc = qtf_lookup(t, pbn, count, ns, values, attrs, QTF_LOOKUP_CACHE, lctx);
        // On a cache hit done runs inside this call, before it returns, so the caller must be
        // ready for that and hold no lock the callback takes. Only a miss (-ENOENT) goes on to the
        // asynchronous lookup; on an error done is not called here.
        if (!rc) {
            lctx->done(dev, 0, lctx->arg);
            return 0;
        }
        if (rc == -ENOENT)
            rc = qtf_lookup(t, pbn, count, ns, values, attrs, QTF_LOOKUP_ASYNC, lctx);
    } else {
        // Without a lookup context the call tries the cache first and goes to flash only on a
        // miss.
        rc = qtf_lookup(t, pbn, count, ns, values, attrs, QTF_LOOKUP_CACHE, nullptr);
        if (rc == -ENOENT)
            rc = qtf_lookup(t, pbn, count, ns, values, attrs, QTF_LOOKUP_FLASH, nullptr);
    }
    if (rc)
        PXM_ERR(dev->ctrl, "Error in lookup pwbn %u count %u map ptr %p \n", pbn, count, (void *)values);
    return rc;
}

int btu_rmap_read_log(struct btu_device *dev, void *arg)
{
    // The pointer argument carries a plain integer, not an address.
    const int rc = qtf_read_log(dev->mseg->tree, (int)(uintptr_t)arg);
    dev->mseg->log_read = 1;
    return rc;
}

// This and the wrappers below use dev->mseg unchecked, so they are valid only between a successful
// btu_rmap_init and btu_rmap_deinit, which clears it.
int btu_rmap_sync(struct btu_device *dev) { return qtf_sync(dev->mseg->tree); }

int btu_rmap_add(struct btu_device *dev, u32 key, u32 ns, u64 lbn, u8 attr, u32 dattr, u32 rebuild, u32 old)
{
    // old_key starts out as old, so the tree gets a defined key even where the translation stores
    // nothing.
    u32 old_key = old;
    btu_trans_get_orig_pbn(dev, old, &old_key);
    return qtf_modify(dev->mseg->tree, key, old_key, ns, lbn, attr, dattr, (int)rebuild);
}

int btu_rmap_drop_old(struct btu_device *dev, u32 old, u32 ns, u64 lbn)
{
    // Unlike in btu_rmap_add, the old key reaches the tree untranslated.
    return qtf_drop_key_at(dev->mseg->tree, old, ns, lbn, 1);
}

int btu_rmap_del_node(struct btu_device *dev, u32 key) { return qtf_del_node(dev->mseg->tree, key); }
int btu_rmap_is_node_deleted(struct btu_device *dev, u32 key) { return qtf_is_node_deleted(dev->mseg->tree, key); }
u32 btu_get_dataseg_target(struct btu_device *dev, u32 key) { return (u32)qtf_get_dataseg_flags(dev->mseg->tree, key); }
int btu_rmap_cache_verify(struct btu_device *dev) { return qtf_validate_cache(dev->mseg->tree); }
u64 btu_rmap_mem_usage(struct btu_device *dev) { return qtf_mem_usage(dev->mseg->tree); }
