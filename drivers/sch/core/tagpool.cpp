/* Tag pools of an MSCB and its DUs. Only the holder of the MSCB's issue
 * context changes a free map, so nothing here locks. */
#include "sch/core/tagpool.h"

#include "diagnostic/pxmdebug.h"
#include "lib/sch_queue.h"

// Sets up, reports on and tears down a pool of consecutive mtags. Setup allocates the counters
// first, then marks one byte per mtag free; the stat functions share those counters through
// pool->stat. Reset and get_stat dereference that pointer unchecked, so they need a successful
// init first.
int tagpool_init_stat(struct tagpool *pool)
{
    struct tagpool_stat_ctrs *s = (struct tagpool_stat_ctrs *)kzalloc(sizeof(*s), GFP_KERNEL);
    if (!s) {
        PXM_ERR(nullptr, "SCH Init fail(init sequence=tpool_stat_alloc, err=%d).", -ENOMEM);
        return -ENOMEM;
    }
    int rc = mp_ctr_init_ctrs(&s->frees);
    if (rc) {
        kfree(s);
        PXM_ERR(nullptr, "SCH Init fail(init sequence=tpool_stat_init, err=%d).", rc);
        return rc;
    }
    // Must precede the reset, which reaches the counters through pool->stat. The failure paths
    // above leave the pointer untouched, so cleanup relies on it having been null beforehand.
    pool->stat = s;
    tagpool_reset_stat(pool);
    return 0;
}

void tagpool_reset_stat(struct tagpool *pool)
{
    struct tagpool_stat_ctrs *s = pool->stat;
    mp_ctr_reset_ctrs(&s->frees);
    s->allocs = 0;
    s->alloc_fails = 0;
}

/* Also for a pool whose start-up failed: the MSCB's undo runs over all. */
void tagpool_cleanup_stat(struct tagpool *pool)
{
    struct tagpool_stat_ctrs *s = pool->stat;
    if (!s)
        return;
    mp_ctr_cleanup_ctrs(&s->frees);
    kfree(s);
    pool->stat = nullptr;
}

int tagpool_init(struct tagpool *pool, u16 first_mtag, u32 count)
{
    if (count > TAGPOOL_MAX_MTAGS) {
        PXM_ERR(nullptr, "SCH Init fail(inval mtags=%d, err=%d).", (int)count, -EINVAL);
        return -EINVAL;
    }
    int rc = tagpool_init_stat(pool);
    if (rc)
        return rc;
    pool->first_mtag = first_mtag;
    pool->count = (u16)count;
    // Rounds up to whole 64-bit words: 10 mtags give (10 + 7) / 8 = 2.
    pool->words = (count + 7) / 8;
    memset(pool->free_map, 0, sizeof(pool->free_map));
    // With count 10, bytes 0-9 become 1 and 10-55 keep the 0 just written.
    memset(pool->free_map, 1, count);
    return 0;
}

void tagpool_cleanup(struct tagpool *pool)
{
    tagpool_cleanup_stat(pool);
}

u16 tagpool_get_mtag(struct tagpool *pool)
{
    return pool->first_mtag;
}

void tagpool_get_stat(struct tagpool *pool, struct tagpool_stat *st)
{
    struct tagpool_stat_ctrs *s = pool->stat;

    st->allocs = s->allocs;
    st->frees = mp_ctr_get_val(&s->frees);
    st->alloc_fails = s->alloc_fails;
    // Counts bitmap words, one bit per mtag, unlike pool->words: 1 for 1-56 mtags, 0 for an empty
    // pool.
    st->bitmap_words = (pool->count + 63) / 64;
    bmap_bytemap2bitmap(st->free_bitmap, TAGPOOL_BITMAP_WORDS, pool->free_map, (int)pool->words);
    st->first_mtag = pool->first_mtag;
    st->count = pool->count;
}
