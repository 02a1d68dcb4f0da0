/* The handler's set-up in the basic start-up and its tear-down; each step
 * is undone in reverse when a later one fails. */
#include <cstring>
#include <new>

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "ftl/src/bbh/btu_bbh.h"
#include "ftl/src/rl/rate_limit.h"
#include "kplat/mem.h"
#include "ndm/iocheck.h"
#include "ndm/wlc.h"

// Indexed by queue number; each ring can hold one item fewer than its slots.
static const u32 queue_slots[BBH_QUEUES] = {BBH_URGENT_SLOTS, BBH_NORMAL_SLOTS, BBH_WL_SLOTS};

// The cleared pointer lets this run a second time, and the null test lets it pass over queues
// whose allocation was never reached.
static void free_queues(struct bbh_state *bbh)
{
    for (auto &q : bbh->q) {
        if (q.slots)
            nemi_free_vmkp(q.slots, q.bytes);
        q.slots = nullptr;
    }
}

static int alloc_queues(struct bbh_state *bbh)
{
    for (u32 i = 0; i < BBH_QUEUES; i++) {
        struct bbh_work_queue *q = &bbh->q[i];
        q->bytes = (u64)queue_slots[i] * sizeof(struct bbh_work_item);
        q->slots = (struct bbh_work_item *)nemi_alloc_vmkp(q->bytes);
        if (!q->slots) {
            free_queues(bbh);
            return -ENOMEM;
        }
        memset(q->slots, 0, q->bytes);
        q->num_slots = queue_slots[i];
        spin_lock_init(&q->lock);
    }
    return 0;
}

static int make_limiter(struct btu_device *dev, struct bbh_state *bbh)
{
    /* One urgent slot stays empty, and each DU may need one of its own
     * beyond what host requests hold. */
    PXM_ASSERT(dev->num_dus + 1 <= BBH_URGENT_SLOTS);
    bbh->limiter = init_rate_limit(1);
    if (bbh->limiter < 0)
        return -ENOMEM;
    turn_on_rate_limit(bbh->limiter);
    rate_limit_set_ratio(bbh->limiter, calc_add_ratio(1, 1));
    // Credits, one slot per DU and the empty slot together make up the urgent ring: were there 64
    // slots and 4 DUs, 64 - 1 - 4 would give 59 credits. The assertion above keeps the subtraction
    // from going below zero.
    rate_limit_add_credit(bbh->limiter, BBH_URGENT_SLOTS - 1 - dev->num_dus);
    return 0;
}

void badblock_cleanup_rate_limit(struct bbh_state *bbh)
{
    turn_off_rate_limit(bbh->limiter);
    deinit_rate_limit(bbh->limiter);
}

// On return either both files and the log ring exist or none of them does, so
// badblock_handler_init_ds has no files to clean up when this fails.
static int make_files(struct btu_device *dev, struct bbh_state *bbh)
{
    int rc = btu_reg_file(dev, &bbh->reg_credits, "bb_credits", VREG_READABLE | VREG_WRITABLE | VREG_MULTIPART,
                          BBH_LIST_POSITIONS, bbh_credits_show, bbh);
    if (rc)
        return rc;
    // Writes to this file are accepted whole and change nothing.
    bbh->reg_credits.write = [](struct vreg *, u64, const char *, size_t len) { return (int)len; };
    rc = btu_reg_file(dev, &bbh->reg_stats, "bb_stats", VREG_READABLE | VREG_MULTIPART, 1, bb_stats_rhook, bbh);
    if (!rc)
        rc = pxmdebug_init_dbuf_with_line_sz(bbh->ctrl, BBH_RING_BYTES, BBH_RING_LINE, "dbuf_bbh", &bbh->ring);
    if (rc) {
        bbh->ring = -1;
        cleanup_some_registers2(&bbh->reg_stats, 1);
        cleanup_some_registers2(&bbh->reg_credits, 1);
    }
    return rc;
}

// The state was built by placement new in kzalloc memory, so the destructor is called by hand and
// kfree returns the memory.
static void free_state(struct bbh_state *bbh)
{
    bbh->~bbh_state();
    kfree(bbh);
}

int badblock_handler_init_ds(struct btu_device *dev)
{
    PXM_ASSERT(!dev->bbh_ctx);
    void *mem = kzalloc(sizeof(struct bbh_state), GFP_KERNEL);
    if (!mem)
        return -ENOMEM;
    struct bbh_state *bbh = new (mem) bbh_state();
    bbh->dev = dev;
    bbh->ctrl = dev->ctrl;
    // -1 stands for no log ring; log_failed and the tear-down test for it.
    bbh->ring = -1;
    int rc = alloc_queues(bbh);
    if (rc)
        goto out_state;
    rc = btu_bbh_reloc_alloc(dev, &bbh->reloc_ctx);
    if (rc)
        goto out_queues;
    /* Moves asked for without a context of their own run on the handler's. */
    dev->bbh_reloc = &bbh->reloc_ctx;
    if (dev->zone) {
        s32 bufs = (s32)dev->planes;
        if (dev->flash_type == BTU_FLASH_TYPE_WLC)
            bufs += (s32)ndm_get_num_bufs_for_wlc(dev->zone);
        /* Takers wait: the rebuild's workers relocate alongside the
         * handler, each a write at a time, from this one pool. */
        rc = ndm_allocate_dppbuf_pool(dev->zone, "BBH", bufs, BBH_DPP_POOL_ID, 1);
        if (rc)
            goto out_reloc;
        // Without a zone there is no pool; the flag tells both clean-up paths whether there is one
        // to free.
        bbh->dpp_pool = true;
    }
    rc = make_limiter(dev, bbh);
    if (rc)
        goto out_pool;
    rc = make_files(dev, bbh);
    if (rc)
        goto out_limiter;
    // One bit per erase block, with a word added for the remainder: 1000 erase blocks give 15 + 1
    // = 16 words, or 1024 bits, so the assertion in bbh_test_and_set_queued holds for blocks
    // inside the zone.
    bbh->map_words = (u32)(dev->zone_size / dev->eb_size / 64 + 1);
    bbh->reloc_queued_map = (u64 *)vzalloc((u64)bbh->map_words * sizeof(u64));
    if (!bbh->reloc_queued_map) {
        rc = -ENOMEM;
        goto out_files;
    }
    sema_init(&bbh->cb_sem, 1);
    init_waitqueue_head(&bbh->wq);
    // Set last: the adders and the register calls take a null context to mean no handler, so none
    // of them finds one half built.
    dev->bbh_ctx = bbh;
    return 0;

out_files:
    pxmdebug_deinit_dbuf(bbh->ctrl, bbh->ring);
    cleanup_some_registers2(&bbh->reg_stats, 1);
    cleanup_some_registers2(&bbh->reg_credits, 1);
out_limiter:
    badblock_cleanup_rate_limit(bbh);
out_pool:
    if (bbh->dpp_pool)
        ndm_free_dppbuf_pool(dev->zone, BBH_DPP_POOL_ID);
out_reloc:
    dev->bbh_reloc = nullptr;
    btu_bbh_reloc_dealloc(dev, &bbh->reloc_ctx);
out_queues:
    free_queues(bbh);
out_state:
    free_state(bbh);
    return rc;
}

// The thread must have ended first: this frees the queues and the state it works on, and get_work
// allows one taker only.
void badblock_handler_deinit_ds(struct btu_device *dev)
{
    struct bbh_state *bbh = (struct bbh_state *)dev->bbh_ctx;
    if (!bbh)
        return;
    /* Work nobody took still holds its segment's references. */
    struct bbh_work_item w;
    u32 q;
    // Done before the bitmap is freed, because bbh_work_done clears a relocation's bit in it.
    while (get_work(bbh, &q, &w) == 0)
        bbh_work_done(bbh, &w);
    dev->bbh_ctx = nullptr;
    vfree(bbh->reloc_queued_map);
    if (bbh->ring >= 0)
        pxmdebug_deinit_dbuf(bbh->ctrl, bbh->ring);
    cleanup_some_registers2(&bbh->reg_credits, 1);
    cleanup_some_registers2(&bbh->reg_stats, 1);
    badblock_cleanup_rate_limit(bbh);
    if (bbh->dpp_pool)
        ndm_free_dppbuf_pool(dev->zone, BBH_DPP_POOL_ID);
    dev->bbh_reloc = nullptr;
    btu_bbh_reloc_dealloc(dev, &bbh->reloc_ctx);
    free_queues(bbh);
    free_state(bbh);
}
