/* DMA write-buffer pools of an MSCB. */
#include "sch/core/dma_wrbuf.h"

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/pci.h"
#include "lib/sch_queue.h"

// A failure cleans up the counters already set up, newest first, so after a non-zero return the
// caller has no counter to release.
int dma_wrbuf_init_stat(struct dma_wrbuf *pool)
{
    int rc = mp_ctr_init_ctrs(&pool->allocs);
    if (rc)
        return rc;
    rc = mp_ctr_init_ctrs(&pool->frees);
    if (rc) {
        mp_ctr_cleanup_ctrs(&pool->allocs);
        return rc;
    }
    rc = mp_ctr_init_ctrs(&pool->alloc_fails);
    if (rc) {
        mp_ctr_cleanup_ctrs(&pool->frees);
        mp_ctr_cleanup_ctrs(&pool->allocs);
        return rc;
    }
    dma_wrbuf_reset_stat(pool);
    return 0;
}

void dma_wrbuf_reset_stat(struct dma_wrbuf *pool)
{
    mp_ctr_reset_ctrs(&pool->allocs);
    mp_ctr_reset_ctrs(&pool->frees);
    mp_ctr_reset_ctrs(&pool->alloc_fails);
}

void dma_wrbuf_cleanup_stat(struct dma_wrbuf *pool)
{
    mp_ctr_cleanup_ctrs(&pool->alloc_fails);
    mp_ctr_cleanup_ctrs(&pool->frees);
    mp_ctr_cleanup_ctrs(&pool->allocs);
}

// Map and unmap need the same start and length, and vaddr and dma_addr were both moved up by
// offset. So offset is taken off again and extra is added to the length before either release.
static void dma_wrbuf_free_buf(struct dma_wrbuf *pool, struct dma_wrbuf_buf *b)
{
    size_t len = (size_t)pool->buf_size + b->extra;
    dma_unmap_single(&pool->pdev->dev, b->dma_addr - b->offset, len, DMA_TO_DEVICE);
    nemi_free_vmkp((char *)b->vaddr - b->offset, len);
}

/* Page runs start page-aligned, so only an alignment above the page, or a
 * mapping the platform placed otherwise, takes the second allocation. */
static int dma_wrbuf_make_buf(struct dma_wrbuf *pool, struct dma_wrbuf_buf *b, u32 align)
{
    struct device *dev = &pool->pdev->dev;
    size_t len = pool->buf_size;
    void *va = nemi_alloc_vmkp(len);
    if (!va)
        return -ENOMEM;
    dma_addr_t da = dma_map_single(dev, va, len, DMA_TO_DEVICE);
    if (dma_mapping_error(dev, da)) {
        nemi_free_vmkp(va, len);
        return -ENOMEM;
    }
    b->extra = 0;
    b->offset = 0;
    // The align > 1 test comes first because it also keeps an align of 0 out of the modulo.
    if (align > 1 && da % align) {
        dma_unmap_single(dev, da, len, DMA_TO_DEVICE);
        nemi_free_vmkp(va, len);
        // A whole extra align of bytes leaves room to move the start up by as much as align - 1
        // and still have buf_size bytes behind it.
        len += align;
        va = nemi_alloc_vmkp(len);
        if (!va)
            return -ENOMEM;
        da = dma_map_single(dev, va, len, DMA_TO_DEVICE);
        if (dma_mapping_error(dev, da)) {
            nemi_free_vmkp(va, len);
            return -ENOMEM;
        }
        b->extra = align;
        // With align 0x4000 and da 0x1001000 the remainder is 0x1000, so offset becomes 0x3000 and
        // the buffer starts at 0x1004000. A new mapping that happens to be aligned gets offset 0
        // but keeps extra, since the longer length still has to be freed.
        b->offset = da % align ? (u32)(align - da % align) : 0;
    }
    b->vaddr = (char *)va + b->offset;
    b->dma_addr = da + b->offset;
    return 0;
}

int dma_wrbuf_init(struct dma_wrbuf *pool, struct pci_dev *pdev, u32 buf_size, u32 count, u32 align,
                   struct pxmdebug_ctrl *dbg)
{
    pool->dbg = dbg;
    if (count > DMA_WRBUF_MAX_BUFS) {
        PXM_ERR(dbg, "SCH Init fail(inval dmawrbufs=%d, err=%d).", (int)count, -EINVAL);
        return -EINVAL;
    }
    int rc = dma_wrbuf_init_stat(pool);
    if (rc) {
        PXM_ERR(dbg, "SCH Init fail(init sequence=dmabuf_stat_init, err=%d).", rc);
        return rc;
    }
    pool->count = count;
    pool->pdev = pdev;
    pool->buf_size = buf_size;
    // A count of 0 is a valid empty pool: bufs stays null, and the loops and the kfree in cleanup
    // have nothing to do.
    pool->bufs = nullptr;
    if (count) {
        pool->bufs = (struct dma_wrbuf_buf *)kcalloc(count, sizeof(*pool->bufs), GFP_KERNEL);
        if (!pool->bufs)
            goto fail;
    }
    for (u32 i = 0; i < count; i++) {
        struct dma_wrbuf_buf *b = &pool->bufs[i];
        // A buffer that fails has released its own memory, so the undo starts at the one before it
        // and runs down to index 0.
        if (dma_wrbuf_make_buf(pool, b, align)) {
            while (i--)
                dma_wrbuf_free_buf(pool, &pool->bufs[i]);
            kfree(pool->bufs);
            pool->bufs = nullptr;
            goto fail;
        }
        b->pool = pool;
        b->index = i;
    }
    // A count of 12 gives 2 words: bytes 0 to 11 are set to 1 and bytes 12 to 15 stay 0, so a
    // search by whole words finds no buffer past the end.
    pool->words = (count + 7) / 8;
    memset(pool->free_map, 0, sizeof(pool->free_map));
    memset(pool->free_map, 1, count);
    return 0;

fail:
    pool->count = 0;
    dma_wrbuf_cleanup_stat(pool);
    return -ENOMEM;
}

// Buffers are released without a look at free_map, so the caller must first have them all returned
// and their transfers finished.
void dma_wrbuf_cleanup(struct dma_wrbuf *pool)
{
    for (u32 i = 0; i < pool->count; i++)
        dma_wrbuf_free_buf(pool, &pool->bufs[i]);
    kfree(pool->bufs);
    pool->bufs = nullptr;
    pool->count = 0;
    dma_wrbuf_cleanup_stat(pool);
}

// No lock is taken, so under load the counters and the bitmap may belong to slightly different
// moments.
void dma_wrbuf_get_stat(struct dma_wrbuf *pool, struct dma_wrbuf_stat *st)
{
    st->allocs = mp_ctr_get_val(&pool->allocs);
    st->frees = mp_ctr_get_val(&pool->frees);
    st->alloc_fails = mp_ctr_get_val(&pool->alloc_fails);
    st->buf_size = pool->buf_size;
    st->count = pool->count;
    st->bitmap_words = (pool->count + 63) / 64;
    bmap_bytemap2bitmap(st->free_bitmap, DMA_WRBUF_BITMAP_WORDS, pool->free_map, (int)pool->words);
}
