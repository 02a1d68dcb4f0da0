/* The node cache: node buffers from preallocated chunks so that the hot
 * paths never allocate, the write-side buffers and the dirty list's items.
 * Only the rebuild and the mount take buffers outside the pool. */
#include <cstring>

#include "ftl/src/rmap/qtf_internal.h"

#define BTU_SRC "drivers/ftl/qtree-flash"
#include "ftl/src/core/btu_assert.h"

// Builds one aggregation buffer, or returns null with nothing left allocated. The data area and
// the record array are tested together, so when one allocation fails, whatever the other one got
// is given back.
static struct qtf_aggr_buf *aggr_alloc(struct qtf_tree *t, u32 tag)
{
    struct qtf_aggr_buf *ab = (struct qtf_aggr_buf *)kzalloc(sizeof(*ab), GFP_KERNEL);
    if (!ab)
        return nullptr;
    // Data bytes divided by the node size: a 64 KiB write unit, one unit per aggregation and 4 KiB
    // nodes give 16 images, and as many records.
    ab->per_unit = t->p.wunit_size * t->p.wunits_per_aggr / t->p.node_size;
    ab->tag = tag;
    ab->data_size = t->p.wunit_size * t->p.wunits_per_aggr;
    ab->data = (u8 *)nemi_alloc_vmkp(ab->data_size);
    ab->recs = (struct qtf_node_rec *)kcalloc(ab->per_unit, sizeof(struct qtf_node_rec), GFP_KERNEL);
    if (!ab->data || !ab->recs) {
        if (ab->data)
            nemi_free_vmkp(ab->data, ab->data_size);
        kfree(ab->recs);
        kfree(ab);
        return nullptr;
    }
    memset(ab->data, 0, ab->data_size);
    return ab;
}

static void aggr_free(struct qtf_aggr_buf *ab)
{
    if (!ab)
        return;
    nemi_free_vmkp(ab->data, ab->data_size);
    kfree(ab->recs);
    kfree(ab);
}

// A failure returns at once and leaves what was already built hanging on the tree.
// qtf_cache_deinit can release that state because it tests or tolerates null pointers.
int qtf_cache_init(struct qtf_tree *t)
{
    spin_lock_init(&t->pool_lock);
    init_waitqueue_head(&t->pool_wq);
    t->dslab = nemi_cache_create_vmkslab(t->p.list_cache_name[0] ? t->p.list_cache_name : "qtf_dirty",
                                         sizeof(struct qtf_dirty_item), 8, nullptr, nullptr, (int)t->p.cache_size,
                                         VMK_SLAB_UNLIMITED, 0);
    if (!t->dslab)
        return -ENOMEM;
    t->dpool = nemi_mempool_create_vmkslab_pool((int)t->p.cache_size, t->dslab);
    if (!t->dpool)
        return -ENOMEM;
    t->aggr[0] = aggr_alloc(t, QTF_TAG_SYNC);
    t->aggr[1] = aggr_alloc(t, QTF_TAG_RELOC);
    if (!t->aggr[0] || !t->aggr[1])
        return -ENOMEM;
    for (int i = 0; i < 2; i++) {
        t->l1rec[i] = (struct rmap_l1_record *)kzalloc(t->p.l1rec_size, GFP_KERNEL);
        if (!t->l1rec[i])
            return -ENOMEM;
    }
    t->l1rec[0]->tag = QTF_TAG_SYNC;
    t->l1rec[1]->tag = QTF_TAG_RELOC;

    // Twice the cache size, so the count of buffers in use can reach the cache-full threshold long
    // before callers have to sleep for a slot.
    t->slots = 2 * t->p.cache_size;
    t->slots_per_chunk = QTF_CHUNK_BYTES / t->p.node_size;
    t->chunk_size = t->slots_per_chunk * t->p.node_size;
    // Rounds up, in 64 bits so that slots times node size does not wrap. 200 slots at 64 per chunk
    // make 4 chunks, the last with 8 slots.
    t->nchunks = (u32)(((u64)t->slots * t->p.node_size + t->chunk_size - 1) / t->chunk_size);
    t->chunks = (u8 **)kcalloc(t->nchunks, sizeof(u8 *), GFP_KERNEL);
    if (!t->chunks)
        return -ENOMEM;
    for (u32 c = 0; c < t->nchunks; c++) {
        /* The last chunk holds only the slots that are left. */
        const u32 n = min_t(u32, t->slots_per_chunk, t->slots - c * t->slots_per_chunk);
        t->chunks[c] = (u8 *)nemi_alloc_vmkp((size_t)n * t->p.node_size);
        if (!t->chunks[c])
            return -ENOMEM;
    }
    t->slot_map = (unsigned long *)kcalloc(t->slots / BITS_PER_LONG + 1, sizeof(unsigned long), GFP_KERNEL);
    return t->slot_map ? 0 : -ENOMEM;
}

void qtf_cache_deinit(struct qtf_tree *t)
{
    kfree(t->slot_map);
    if (t->chunks) {
        for (u32 c = 0; c < t->nchunks; c++) {
            // Has to match the count used at allocation, because the free call is given the size.
            const u32 n = min_t(u32, t->slots_per_chunk, t->slots - c * t->slots_per_chunk);
            if (t->chunks[c])
                nemi_free_vmkp(t->chunks[c], (size_t)n * t->p.node_size);
        }
        kfree(t->chunks);
    }
    /* Items still on the dirty list go back before the pool does. */
    struct qtf_dirty_item *it, *nx;
    list_for_each_entry_safe(it, nx, &t->dirty, link) {
        list_del(&it->link);
        qtf_item_put(t, it);
    }
    if (t->dpool)
        nemi_mempool_destroy(t->dpool);
    if (t->dslab)
        nemi_cache_destroy_vmkslab(t->dslab, 0);
    for (int i = 0; i < 2; i++) {
        kfree(t->l1rec[i]);
        aggr_free(t->aggr[i]);
    }
}

/* The updates come from completion paths that must not sleep: an item that
 * cannot be had at once is the caller's -12. */
struct qtf_dirty_item *qtf_item_get(struct qtf_tree *t)
{
    struct qtf_dirty_item *it = (struct qtf_dirty_item *)nemi_mempool_alloc(t->dpool, GFP_ATOMIC);
    if (it)
        INIT_LIST_HEAD(&it->link);
    return it;
}

void qtf_item_put(struct qtf_tree *t, struct qtf_dirty_item *it) { nemi_mempool_free(it, t->dpool); }

// The caller holds pool_lock. Bits past the last slot stay clear: with 100 slots, all taken, the
// second 64-bit word yields slot 100, which is out of range and gives -1.
static s64 find_free_slot(struct qtf_tree *t)
{
    for (u32 w = 0; w <= t->slots / BITS_PER_LONG; w++) {
        const unsigned long v = t->slot_map[w];
        if (v == ~0ul)
            continue;
        const u32 s = w * BITS_PER_LONG + (u32)__builtin_ctzl(~v);
        return s < t->slots ? (s64)s : -1;
    }
    return -1;
}

int qtf_alloc_l0_node(struct qtf_tree *t, void **buf, int outside)
{
    *buf = nullptr;
    // Counted before the buffer is had, for pool and outside buffers alike.
    const u32 in_use = t->cur_l0.fetch_add(1) + 1;
    u32 one = 1;
    // With a cache size of 1000 and a low mark of 100, the 901st buffer gets here. Swapping arm
    // from 1 to 0 lets one caller through, and the callback stays quiet until arm is 1 again.
    if (in_use > t->p.cache_size - t->p.cache_low && t->arm.compare_exchange_strong(one, 0)) {
        t->cache_full_cnt.fetch_add(1);
        if (t->p.cb.l0_seg_cache_full)
            t->p.cb.l0_seg_cache_full(t->p.ctx);
    }
    // When the outside allocation fails, the request falls through to the pool instead of failing.
    if (outside) {
        void *b = nemi_alloc_vmkp(t->p.node_size);
        if (b) {
            t->outside_alloc.fetch_add(1);
            *buf = b;
            return 0;
        }
    }
    spin_lock(&t->pool_lock);
    s64 s;
    // The lock is dropped to sleep, and another caller may take the freed slot first, so the map
    // is searched again after each wake-up.
    while ((s = find_free_slot(t)) < 0) {
        t->waits++;
        spin_unlock(&t->pool_lock);
        wait_event_interruptible(t->pool_wq, READ_ONCE(t->used_slots) < t->slots);
        spin_lock(&t->pool_lock);
    }
    *buf = t->chunks[s / t->slots_per_chunk] + (size_t)(s % t->slots_per_chunk) * t->p.node_size;
    // The bit and used_slots change together under the lock; the wait above relies on the count
    // agreeing with the map.
    t->slot_map[s / BITS_PER_LONG] |= 1ul << (s % BITS_PER_LONG);
    t->used_slots++;
    t->peak_slots = max_t(u32, t->peak_slots, t->used_slots);
    spin_unlock(&t->pool_lock);
    return 0;
}

void qtf_free_l0_node(struct qtf_tree *t, void *buf)
{
    t->cur_l0.fetch_sub(1);
    const u8 *b = (const u8 *)buf;
    // A buffer carries no mark of its origin, so its address decides. The chunks stay put between
    // init and deinit, which lets this scan run without the lock.
    for (u32 c = 0; c < t->nchunks; c++) {
        const u8 *base = t->chunks[c];
        const u32 n = min_t(u32, t->slots_per_chunk, t->slots - c * t->slots_per_chunk);
        if (b < base || b >= base + (size_t)n * t->p.node_size)
            continue;
        // With 64 slots per chunk, the fourth node of chunk 2 is slot 131: word 2, bit 3 of a
        // 64-bit map.
        const u32 s = c * t->slots_per_chunk + (u32)((b - base) / t->p.node_size);
        spin_lock(&t->pool_lock);
        // A clear bit here means the slot was already given back.
        BTU_ASSERT(t->slot_map[s / BITS_PER_LONG] & (1ul << (s % BITS_PER_LONG)));
        t->slot_map[s / BITS_PER_LONG] &= ~(1ul << (s % BITS_PER_LONG));
        t->used_slots--;
        spin_unlock(&t->pool_lock);
        // Comes after used_slots has dropped, since that count is what the sleepers test.
        wake_up(&t->pool_wq);
        return;
    }
    nemi_free_vmkp(buf, t->p.node_size);
    t->outside_free.fetch_add(1);
}
