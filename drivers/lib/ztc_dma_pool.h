/* A fixed set of equal DMA-mapped buffers, handed out one at a time
 * without sleeping. */
#pragma once

#include "kplat/kernel.h"
#include "kplat/lock.h"
#include "port_v3/mc_hal/dbh_state.h"

struct nand_st;
struct seq_file;

struct ztc_dma_pool_obj {
    u64 host;
    u64 dma;
    u32 index;
    struct dbh_align align;
};

struct ztc_dma_pool {
    struct ztc_dma_pool_obj *objs;
    u64 *free_map;                  /* 1 = free; bits beyond the count 0 */
    spinlock_t lock;
    u32 count;
    u32 size;
    char name[16];
};

/* 0, -EINVAL without out, device or name, -ENOMEM with nothing left made. */
int ztc_dma_pool_create(struct nand_st *dev, u32 size, u32 align, u32 count, const char *name,
                        struct ztc_dma_pool **out);
/* The free object of the lowest index, or NULL. */
struct ztc_dma_pool_obj *ztc_dma_pool_get_obj(struct ztc_dma_pool *p);
void ztc_dma_pool_put_obj(struct ztc_dma_pool *p, struct ztc_dma_pool_obj *o);
void ztc_dma_pool_destroy(struct nand_st *dev, struct ztc_dma_pool *p);
void ztc_dma_pool_get_stats(struct ztc_dma_pool *p, struct seq_file *m);
