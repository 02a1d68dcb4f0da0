/* The controller hardware abstraction. Every region is made once at start;
 * in service only caller buffers are mapped and pool buffers handed out. */
#include "port_v3/mc_hal/db_hw_hal.h"

#include <cstring>

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"

const u32 mem_pool_sz = 131072, no_of_mem_pool = 96, no_of_mem_pool_per_block = 32;

#define DBH_CHUNK_ALIGN 4096
#define DBH_EQ_ALIGN 65536
#define DBH_AQ_ALIGN 32768
#define DBH_POOL_ALIGN 4096
#define DBH_QUEUE_STRIDE 64

static struct device *dev_of(struct nand_st *st)
{
    return &st->pdev->dev;
}

static u64 align_up(u64 v, u64 a)
{
    return (v + a - 1) / a * a;
}

/* ---- Aligned regions ------------------------------------------------------------ */

int dbh_alloc_pci_map(struct nand_st *st, u32 size, u32 align, void **host, dma_addr_t *dma, struct dbh_align *rec)
{
    *rec = {0, 0};
    void *h = nemi_alloc_vmkp(size);
    if (!h)
        return -ENOMEM;
    dma_addr_t d = dma_map_single(dev_of(st), h, size, DMA_BIDIRECTIONAL);
    if (dma_mapping_error(dev_of(st), d)) {
        nemi_free_vmkp(h, size);
        return -ENOMEM;
    }
    if (d % align == 0) {
        *host = h;
        *dma = d;
        return 0;
    }
    dma_unmap_single(dev_of(st), d, size, DMA_BIDIRECTIONAL);
    nemi_free_vmkp(h, size);
    u32 total = size + align;
    h = nemi_alloc_vmkp(total);
    if (!h)
        return -ENOMEM;
    d = dma_map_single(dev_of(st), h, total, DMA_BIDIRECTIONAL);
    if (dma_mapping_error(dev_of(st), d)) {
        nemi_free_vmkp(h, total);
        return -ENOMEM;
    }
    u32 shift = (u32)(align_up(d, align) - d);
    *rec = {align, shift};
    *host = (u8 *)h + shift;
    *dma = d + shift;
    return 0;
}

void dbh_free_pci_map(struct nand_st *st, u32 size, void *host, dma_addr_t dma, const struct dbh_align *rec)
{
    dma_unmap_single(dev_of(st), dma - rec->shift, size + rec->pad, DMA_BIDIRECTIONAL);
    nemi_free_vmkp((u8 *)host - rec->shift, size + rec->pad);
}

/* ---- Start and release ------------------------------------------------------------- */

static void hal_deinit(struct nand_st *st)
{
    struct dbh_hal *h = &st->hal;
    for (int i = 0; i < DBH_CHUNKS && h->chunk_host[i]; i++) {
        dbh_free_pci_map(st, DBH_CHUNK_BYTES, h->chunk_host[i], h->chunk_dma[i], &h->chunk_align[i]);
        h->chunk_host[i] = nullptr;
    }
    if (h->eq_host) {
        dbh_free_pci_map(st, DBH_EQ_BYTES, h->eq_host, h->eq_dma, &h->eq_align);
        h->eq_host = nullptr;
    }
    if (h->aq_alloc) {
        dbh_free_pci_map(st, DBH_AQ_BYTES, h->aq_alloc, h->aq_dma, &h->aq_align);
        h->aq_alloc = h->aq_host = nullptr;
    }
    for (int b = 0; b < DBH_POOL_BLOCKS; b++)
        if (h->pool.host[b]) {
            dbh_free_pci_map(st, no_of_mem_pool_per_block * mem_pool_sz, h->pool.host[b], h->pool.dma[b],
                             &h->pool_align[b]);
            h->pool.host[b] = nullptr;
        }
    memset(h->pool.free_map, 0, sizeof(h->pool.free_map));
}

int hal_init(struct nand_st *st)
{
    struct dbh_hal *h = &st->hal;
    for (int i = 0; i < DBH_CHUNKS; i++) {
        if (dbh_alloc_pci_map(st, DBH_CHUNK_BYTES, DBH_CHUNK_ALIGN, &h->chunk_host[i], &h->chunk_dma[i],
                              &h->chunk_align[i])) {
            h->chunk_host[i] = nullptr;
            goto fail;
        }
        memset(h->chunk_host[i], 0, DBH_CHUNK_BYTES);
    }
    if (dbh_alloc_pci_map(st, DBH_EQ_BYTES, DBH_EQ_ALIGN, &h->eq_host, &h->eq_dma, &h->eq_align)) {
        h->eq_host = nullptr;
        goto fail;
    }
    memset(h->eq_host, 0, DBH_EQ_BYTES);
    if (dbh_alloc_pci_map(st, DBH_AQ_BYTES, DBH_AQ_ALIGN, &h->aq_alloc, &h->aq_dma, &h->aq_align)) {
        h->aq_alloc = nullptr;
        goto fail;
    }
    h->aq_host = h->aq_alloc;
    for (int b = 0; b < DBH_POOL_BLOCKS; b++)
        if (dbh_alloc_pci_map(st, no_of_mem_pool_per_block * mem_pool_sz, DBH_POOL_ALIGN, &h->pool.host[b],
                              &h->pool.dma[b], &h->pool_align[b])) {
            h->pool.host[b] = nullptr;
            goto fail;
        }
    h->pool.free_map[0] = ~0ULL;
    h->pool.free_map[1] = (1ULL << (no_of_mem_pool - 64)) - 1;
    spin_lock_init(&h->pool.lock);
    return 0;
fail:
    hal_deinit(st);
    return -ENOMEM;
}

void hal_exit(struct nand_st *st)
{
    writeq(0, (char __iomem *)st->csr + DBH_REG_EOI);
    hal_deinit(st);
}

/* ---- Queues and chunks ---------------------------------------------------------------- */

void *dbh_init_superbufs(struct nand_st *st, u32 chunk)
{
    dbh_write_eq_head(st, 0, 0);
    dbh_write_eq_tail(st, 0, 0);
    writeq(align_up(st->hal.chunk_dma[chunk], DBH_CHUNK_ALIGN),
           (char __iomem *)st->csr + DBH_REG_CHUNK_BASE + 8 * chunk);
    return st->hal.chunk_host[chunk];
}

void dbh_deinit_superbufs(void **p)
{
    *p = nullptr;
}

void *dbh_init_error_attnq(struct nand_st *st, u32)
{
    return st->hal.eq_host;
}

void dbh_deinit_error_attnq(void **p)
{
    *p = nullptr;
}

void *dbh_init_pelorn_respq(struct nand_st *st, u32)
{
    memset(st->hal.aq_host, 0, DBH_AQ_BYTES);
    return st->hal.aq_host;
}

void dbh_init_errq_base(struct nand_st *st)
{
    writeq(align_up(st->hal.eq_dma, DBH_EQ_ALIGN), (char __iomem *)st->csr + DBH_REG_EQ_BASE);
}

void dbh_init_respq_base(struct nand_st *st)
{
    writeq(align_up(st->hal.aq_dma, DBH_AQ_ALIGN), (char __iomem *)st->csr + DBH_REG_AQ_BASE);
}

/* ---- Registers ------------------------------------------------------------------------ */

static char __iomem *reg(struct nand_st *st, u32 off)
{
    return (char __iomem *)st->csr + off;
}

u32 dbh_read_firmware_control(struct nand_st *st) { return readl(reg(st, DBH_REG_FW_CONTROL)); }
void dbh_write_firmware_control(struct nand_st *st, u32 v) { writel(v, reg(st, DBH_REG_FW_CONTROL)); }
void dbh_write_eoi(struct nand_st *st, u64 v) { writeq(v, reg(st, DBH_REG_EOI)); }
u32 dbh_get_db_aq_head_offset(u32 q) { return DBH_REG_QUEUES + DBH_QUEUE_STRIDE * q; }
u32 dbh_get_db_aq_tail_offset(u32 q) { return DBH_REG_QUEUES + 0x8 + DBH_QUEUE_STRIDE * q; }
u32 dbh_get_db_eq_head_offset(u32 q) { return DBH_REG_QUEUES + 0x10 + DBH_QUEUE_STRIDE * q; }
u32 dbh_get_db_eq_tail_offset(u32 q) { return DBH_REG_QUEUES + 0x18 + DBH_QUEUE_STRIDE * q; }
u64 dbh_read_db_aq_head(struct nand_st *st, u32 q) { return readq(reg(st, dbh_get_db_aq_head_offset(q))); }
void dbh_write_db_aq_head(struct nand_st *st, u32 q, u64 v) { writeq(v, reg(st, dbh_get_db_aq_head_offset(q))); }
u64 dbh_read_db_aq_tail(struct nand_st *st, u32 q) { return readq(reg(st, dbh_get_db_aq_tail_offset(q))); }
u64 dbh_read_eq_head(struct nand_st *st, u32 q) { return readq(reg(st, dbh_get_db_eq_head_offset(q))); }
void dbh_write_eq_head(struct nand_st *st, u32 q, u64 v) { writeq(v, reg(st, dbh_get_db_eq_head_offset(q))); }
u64 dbh_read_eq_tail(struct nand_st *st, u32 q) { return readq(reg(st, dbh_get_db_eq_tail_offset(q))); }
void dbh_write_eq_tail(struct nand_st *st, u32 q, u64 v) { writeq(v, reg(st, dbh_get_db_eq_tail_offset(q))); }
u64 dbh_read_pelorn_db(struct nand_st *st) { return readq(reg(st, DBH_REG_DOORBELL)); }
void dbh_write_pelorn_db(struct nand_st *st, u32, u64 v) { writeq(v, reg(st, DBH_REG_DOORBELL)); }
void dbh_write_power_credit(struct nand_st *st, u32 v) { writel(v, reg(st, DBH_REG_POWER_CREDIT)); }

/* ---- Streaming mappings --------------------------------------------------------------- */

dma_addr_t dbh_get_dma_addr(struct nand_st *st, void *host, u32 len, int write)
{
    dma_addr_t d = dma_map_single(dev_of(st), host, len, write ? DMA_TO_DEVICE : DMA_FROM_DEVICE);
    /* A failed mapping is the caller's to see, not an alignment fault. */
    if (dma_mapping_error(dev_of(st), d))
        return d;
    PXM_ASSERT((d & 0x7F) == 0);
    atomic64_inc(&st->hal.maps);
    return d;
}

void dbh_put_dma_addr(struct nand_st *st, dma_addr_t dma, u32 len, int write)
{
    dma_unmap_single(dev_of(st), dma, len, write ? DMA_TO_DEVICE : DMA_FROM_DEVICE);
    atomic64_inc(&st->hal.unmaps);
}

/* ---- The pool --------------------------------------------------------------------------- */

/* The pool buffer holding addr: its index, or -1. */
static int pool_index(const struct dbh_mempool *p, const void *addr)
{
    for (int b = 0; b < DBH_POOL_BLOCKS; b++) {
        const u8 *base = (const u8 *)p->host[b];
        if (base && (const u8 *)addr >= base && (const u8 *)addr < base + no_of_mem_pool_per_block * mem_pool_sz)
            return b * (int)no_of_mem_pool_per_block + (int)(((const u8 *)addr - base) / mem_pool_sz);
    }
    return -1;
}

void *dbh_alloc_dma_mem(struct nand_st *st, u32 size)
{
    struct dbh_mempool *p = &st->hal.pool;
    PXM_ASSERT(size <= mem_pool_sz);
    spin_lock(&p->lock);
    for (u32 w = 0; w < DBH_POOL_WORDS; w++) {
        if (!p->free_map[w])
            continue;
        u32 n = 64 * w + (u32)__builtin_ctzll(p->free_map[w]);
        p->free_map[w] &= ~(1ULL << (n % 64));
        u8 *buf = (u8 *)p->host[n / no_of_mem_pool_per_block] + (n % no_of_mem_pool_per_block) * mem_pool_sz;
        memset(buf, 0, mem_pool_sz);
        spin_unlock(&p->lock);
        return buf;
    }
    spin_unlock(&p->lock);
    return nullptr;
}

void dbh_free_dma_mem(struct nand_st *st, void *addr)
{
    struct dbh_mempool *p = &st->hal.pool;
    if (!addr)
        return;
    spin_lock(&p->lock);
    int n = pool_index(p, addr);
    if (n < 0) {
        spin_unlock(&p->lock);
        PXM_ERR(nullptr, "dbh_free_dma_mem : addr not valid %p idx %d\n", addr, n);
        PXM_ASSERT(n >= 0);
        return;
    }
    p->free_map[n / 64] |= 1ULL << (n % 64);
    spin_unlock(&p->lock);
}

dma_addr_t dbh_to_physical(struct nand_st *st, void *addr)
{
    struct dbh_mempool *p = &st->hal.pool;
    int n = pool_index(p, addr);
    if (n < 0) {
        PXM_ERR(nullptr, "addr %llu convert to physical failed, idx %d\n", (unsigned long long)(uintptr_t)addr, n);
        PXM_ASSERT(n >= 0);
        return DMA_MAPPING_ERROR;
    }
    int b = n / (int)no_of_mem_pool_per_block;
    return (dma_addr_t)((u8 *)addr - (u8 *)p->host[b]) + p->dma[b];
}

int dbh_sb_rd_dmabuf_init(struct nand_st *st, u32 size, void **host, dma_addr_t *dma)
{
    *host = dma_alloc_coherent(dev_of(st), size, dma, GFP_ATOMIC);
    if (!*host || !*dma) {
        if (*host)
            dma_free_coherent(dev_of(st), size, *host, *dma);
        *host = nullptr;
        *dma = 0;
        return -ENOMEM;
    }
    return 0;
}

void dbh_sb_rd_dmabuf_deinit(struct nand_st *st, u32 size, void *host, dma_addr_t dma)
{
    if (host || dma)
        dma_free_coherent(dev_of(st), size, host, dma);
}
