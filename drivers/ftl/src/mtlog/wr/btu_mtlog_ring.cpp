/* The map-update ring: producers reserve credits, take consecutive slots
 * under the ring lock and fill them there, so slot order is map-change
 * order; the writer takes the published slots and retires them once their
 * entries are written. */
#define BTU_SRC "btu_mtlog_ring.cpp"

#include <cstring>

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "ftl/src/core/btu_assert.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/rl/rate_limit.h"
#include "kplat/mem.h"

// Keeps a ring of map changes as four parallel arrays that share one slot index. A producer
// reserves credits, takes slots with get_map_buffer, fills them with the ring lock still held, and
// lets go through one of the put calls. The writer reads the filled range with get_write_buffer,
// writes it out without the lock, and frees the slots with put_write_buffer. The credits come back
// separately, through btu_mtlog_return_entries, once the completions are done.
static struct mt_update_map_desc *mt_desc(struct btu_device *dev) { return mt_ctx(dev)->desc; }

// Must come before get_map_buffer, which does not wait for room but treats a full ring as an
// error. The kind is only checked; it does not change the number of credits.
int btu_mtlog_reserve_entries(struct btu_device *dev, u32 n, u32 kind)
{
    BTU_ASSERT(kind >= MT_KIND_RELOC && kind <= MT_KIND_DELETE);
    if (!n)
        return 0;
    return rate_limit_get_credit(mt_ctx(dev)->rl_id, (u64)n);
}

void btu_mtlog_return_entries(struct btu_device *dev, u32 n)
{
    if (n)
        rate_limit_add_credit(mt_ctx(dev)->rl_id, (s64)n);
}

// The range must not run past the end of the arrays; get_map_buffer splits one that wraps.
static void mt_zero_slots(struct mt_update_map_desc *d, u32 from, u32 n)
{
    memset(&d->maps[from], 0, (size_t)n * sizeof(d->maps[0]));
    memset(&d->cbs[from], 0, (size_t)n * sizeof(d->cbs[0]));
    memset(&d->old_pbn[from], 0, (size_t)n * sizeof(d->old_pbn[0]));
    memset(&d->caller[from], 0, (size_t)n * sizeof(d->caller[0]));
}

// Returns with the ring lock held, so the caller must finish with put_map_buffer or
// put_map_buffer_nowakeup. The result is 1 if the slots wrap round the end, else 0.
u32 get_map_buffer(struct btu_device *dev, u32 *first, u32 n)
{
    struct mt_update_map_desc *d = mt_desc(dev);
    BTU_ASSERT(n <= d->ring_size);
    spin_lock(&d->lock);
    if (d->total + n > d->ring_size) {
        PXM_ERR(dev->ctrl, "Trying to write logs beyond max possible total %u mcnt %u max %u rear %u front %u",
                d->total, n, d->ring_size, d->rear, d->front);
        spin_unlock(&d->lock);
        BTU_ASSERT(d->total + n <= d->ring_size);
    }
    // With 100 slots, rear at 95 and n of 8, head is 5: slots 95 to 99 and 0 to 2 are cleared,
    // rear becomes 3 and 1 is returned. If n is exactly 5, rear becomes 0 without counting as
    // wrapped.
    const u32 head = d->ring_size - d->rear;
    const u32 wrapped = n > head ? 1 : 0;
    if (wrapped) {
        mt_zero_slots(d, d->rear, head);
        mt_zero_slots(d, 0, n - head);
    } else {
        mt_zero_slots(d, d->rear, n);
    }
    *first = d->rear;
    d->valid += n;
    d->total += n;
    d->reserved_ever += n;
    d->rear = (d->rear + n) % d->ring_size;
    return wrapped;
}

// The index is reduced here and in the three getters below, so callers can pass first + i without
// handling the wrap.
struct mt_map_buf_entry *get_map_buf_from_index(struct btu_device *dev, u32 index)
{
    struct mt_update_map_desc *d = mt_desc(dev);
    return &d->maps[index % d->ring_size];
}

struct mt_cb_buf_entry *get_cb_buf_from_index(struct btu_device *dev, u32 index)
{
    struct mt_update_map_desc *d = mt_desc(dev);
    return &d->cbs[index % d->ring_size];
}

u32 *get_old_parr_buf_from_index(struct btu_device *dev, u32 index)
{
    struct mt_update_map_desc *d = mt_desc(dev);
    return &d->old_pbn[index % d->ring_size];
}

u32 *get_caller_buf_from_index(struct btu_device *dev, u32 index)
{
    struct mt_update_map_desc *d = mt_desc(dev);
    return &d->caller[index % d->ring_size];
}

void put_map_buffer(struct btu_device *dev)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    // Published is copied from valid while the lock is held, so it matches the filled slots; the
    // wake follows the unlock so that the writer does not wake into a held lock.
    ctx->wr_thread.published.store(ctx->desc->valid);
    spin_unlock(&ctx->desc->lock);
    wake_up(&ctx->wr_thread.wq);
}

// Leaves published as it was. The new slots are already counted in valid, so get_write_buffer
// returns them and the next put_map_buffer publishes them.
void put_map_buffer_nowakeup(struct btu_device *dev) { spin_unlock(&mt_desc(dev)->lock); }

void btu_hold_mtdesc(struct btu_device *dev) { spin_lock(&mt_desc(dev)->lock); }
void btu_release_mtdesc(struct btu_device *dev) { spin_unlock(&mt_desc(dev)->lock); }

// Only looks: front and the counts do not move, so a second call before put_write_buffer returns
// the same slots again. An empty ring gives -ENOENT.
int get_write_buffer(struct btu_device *dev, u32 *first, u32 *count)
{
    struct mt_update_map_desc *d = mt_desc(dev);
    spin_lock(&d->lock);
    if (d->valid > d->ring_size) {
        PXM_ERR(dev->ctrl,
                "Ring buffer counts are not as expected valid %u total %u max %u front %u rear %u log_count %u\n",
                d->valid, d->total, d->ring_size, d->front, d->rear, d->valid);
        spin_unlock(&d->lock);
        BTU_ASSERT(d->valid <= d->ring_size);
    }
    *first = d->front;
    *count = d->valid;
    spin_unlock(&d->lock);
    return *count ? 0 : -ENOENT;
}

static bool mt_is_special(const struct mt_map_buf_entry *m)
{
    const s64 l = (s64)m->lbn;
    return m->ns == 0 && l >= MT_LBN_SPECIAL_MIN && l <= MT_LBN_SPECIAL_MAX;
}

void put_write_buffer(struct btu_device *dev, u32 first, u32 count, int result)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    struct mt_update_map_desc *d = ctx->desc;
    if (result == 0) {
        /* The old copies are garbage only once the change is on flash. */
        for (u32 i = 0; i < count; i++) {
            // Read without the lock, which works because the slots still count in total and
            // producers cannot be given them yet.
            const u32 s = (first + i) % d->ring_size;
            // Special records have no old copy to drop, and a delete's old block is passed to
            // btu_trans_delete_one_lbn when the record is applied.
            if (mt_is_special(&d->maps[s]) || d->maps[s].pbn == MT_PBN_DELETE)
                continue;
            btu_trans_invalidate_entry(dev, d->old_pbn[s], FMAP_UPD_ACCOUNT);
        }
    }
    spin_lock(&d->lock);
    // From here the slots can be handed out again, so this must come after the last use of their
    // old block numbers. It happens on failure too.
    d->total -= count;
    d->valid -= count;
    d->front = (d->front + count) % d->ring_size;
    ctx->wr_thread.published.store(d->valid);
    spin_unlock(&d->lock);
}

// Tells whether a change for this block, replacing exactly old_pbn, is still in the ring. It scans
// from front under the lock, so its cost grows with the number of waiting slots.
int lookup_lbn_in_mtbuf(struct btu_device *dev, u32 ns, u64 lbn, u32 old_pbn)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    if (!ctx || !ctx->desc)
        return 0;
    struct mt_update_map_desc *d = ctx->desc;
    int hit = 0;
    spin_lock(&d->lock);
    for (u32 i = 0; i < d->valid && !hit; i++) {
        const u32 s = (d->front + i) % d->ring_size;
        hit = d->maps[s].ns == ns && d->maps[s].lbn == lbn && d->old_pbn[s] == old_pbn;
    }
    spin_unlock(&d->lock);
    return hit;
}

/* ---- Allocation ------------------------------------------------------------ */

void mt_update_map_desc_deinit(struct mt_update_map_desc *d)
{
    if (!d)
        return;
    kfree(d->rd_buf[1]);
    kfree(d->rd_buf[0]);
    if (d->caller)
        nemi_free_vmkp(d->caller, d->caller_sz);
    if (d->old_pbn)
        nemi_free_vmkp(d->old_pbn, d->old_pbn_sz);
    if (d->cbs)
        nemi_free_vmkp(d->cbs, d->cbs_sz);
    if (d->maps)
        nemi_free_vmkp(d->maps, d->maps_sz);
    kfree(d);
}

static void *mt_vmkp_zalloc(u64 sz)
{
    void *p = nemi_alloc_vmkp(sz);
    if (p)
        memset(p, 0, sz);
    return p;
}

int mt_update_map_desc_init(struct btu_mtlog_ctx *ctx)
{
    struct mt_update_map_desc *d = (struct mt_update_map_desc *)kzalloc(sizeof(*d), GFP_KERNEL);
    if (!d) {
        PXM_ERR(ctx->ctrl, "Could not allocate the update map descriptor\n");
        return -ENOMEM;
    }
    ctx->desc = d;
    d->half_payload = (ctx->wb_size - ctx->ecc_bytes) / 2;
    // Sizes the ring for sixteen half payloads of records. If the half payload were 30720 bytes
    // and a record 24, that would be 20480 slots.
    d->ring_size = 16 * d->half_payload / (u32)sizeof(struct mt_map_buf_entry);
    spin_lock_init(&d->lock);
    d->maps_sz = (u64)d->ring_size * sizeof(d->maps[0]);
    d->maps = (struct mt_map_buf_entry *)mt_vmkp_zalloc(d->maps_sz);
    if (!d->maps) {
        PXM_ERR(ctx->ctrl, "Could not allocate buffer descriptors\n");
        goto fail;
    }
    d->cbs_sz = (u64)d->ring_size * sizeof(d->cbs[0]);
    d->cbs = (struct mt_cb_buf_entry *)mt_vmkp_zalloc(d->cbs_sz);
    d->old_pbn_sz = (u64)d->ring_size * sizeof(u32);
    // Each allocation is tried only if the one before it worked, so testing the last pointer
    // covers the whole chain.
    d->old_pbn = d->cbs ? (u32 *)mt_vmkp_zalloc(d->old_pbn_sz) : nullptr;
    d->caller_sz = d->old_pbn_sz;
    d->caller = d->old_pbn ? (u32 *)mt_vmkp_zalloc(d->caller_sz) : nullptr;
    if (!d->caller)
        goto fail;
    d->rd_buf[0] = (u8 *)kzalloc(d->half_payload, GFP_KERNEL);
    d->rd_buf[1] = d->rd_buf[0] ? (u8 *)kzalloc(d->half_payload, GFP_KERNEL) : nullptr;
    if (!d->rd_buf[1])
        goto fail;
    return 0;
fail:
    mt_update_map_desc_deinit(d);
    // Cleared after the free, so that lookup_lbn_in_mtbuf, which tests this pointer, does not
    // follow it into freed memory.
    ctx->desc = nullptr;
    return -ENOMEM;
}
