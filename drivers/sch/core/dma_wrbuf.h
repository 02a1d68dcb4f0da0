/* DMA write-buffer pools: up to 256 host buffers of one size, mapped for
 * transfers to the card, into which write data is copied before the
 * controller fetches it. A byte per buffer (1 = free) is claimed with a
 * byte-wide compare-and-exchange, so several threads may take and return. */
#pragma once

#include "kplat/kernel.h"
#include "kplat/dma.h"
#include "lib/mp_ctr.h"

#define DMA_WRBUF_MAX_BUFS 256
#define DMA_WRBUF_MAP_WORDS (DMA_WRBUF_MAX_BUFS / 8)
#define DMA_WRBUF_BITMAP_WORDS (DMA_WRBUF_MAX_BUFS / 64)

struct pci_dev;
struct pxmdebug_ctrl;
struct dma_wrbuf;

struct dma_wrbuf_buf {
    struct dma_wrbuf *pool;
    void *vaddr;                    /* usable, aligned start */
    dma_addr_t dma_addr;
    u32 extra;                      /* bytes allocated beyond the size for alignment */
    u32 offset;                     /* vaddr and dma_addr minus the allocation's start */
    u32 index;
};

struct dma_wrbuf {
    u32 count;
    u32 buf_size;
    struct pci_dev *pdev;
    struct dma_wrbuf_buf *bufs;     /* count records */
    u32 words;                      /* (count + 7) / 8 */
    /* Byte i (little-endian within the words) is buffer i; bytes from count
     * on stay 0. */
    u64 free_map[DMA_WRBUF_MAP_WORDS];
    struct mp_ctr allocs;
    struct mp_ctr frees;
    struct mp_ctr alloc_fails;
    struct pxmdebug_ctrl *dbg;
};

struct dma_wrbuf_stat {
    u64 allocs;
    u64 frees;
    u64 alloc_fails;
    u32 buf_size;
    u32 count;
    u32 bitmap_words;
    u64 free_bitmap[DMA_WRBUF_BITMAP_WORDS];
};

/* align: every buffer's DMA address is a multiple of it (0 or 1: any).
 * 0, -EINVAL above DMA_WRBUF_MAX_BUFS, -ENOMEM, or the counters' error. */
int dma_wrbuf_init(struct dma_wrbuf *pool, struct pci_dev *pdev, u32 buf_size, u32 count, u32 align,
                   struct pxmdebug_ctrl *dbg);
void dma_wrbuf_cleanup(struct dma_wrbuf *pool);

int dma_wrbuf_init_stat(struct dma_wrbuf *pool);
void dma_wrbuf_reset_stat(struct dma_wrbuf *pool);
void dma_wrbuf_cleanup_stat(struct dma_wrbuf *pool);
void dma_wrbuf_get_stat(struct dma_wrbuf *pool, struct dma_wrbuf_stat *st);
