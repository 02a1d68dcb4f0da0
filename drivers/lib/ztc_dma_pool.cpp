#include "lib/ztc_dma_pool.h"

#include <cstring>

#include "kplat/mem.h"
#include "kplat/seq.h"
#include "port_v3/mc_hal/db_hw_hal.h"
#include "sch_v3/src/sch3_assert.h"

#define UNIT "lib/ztc_dma_pool"

static u32 map_words(u32 count)
{
    return (count + 63) / 64;
}

static void release(struct nand_st *dev, struct ztc_dma_pool *p, u32 made)
{
    while (made--) {
        struct ztc_dma_pool_obj *o = &p->objs[made];
        dbh_free_pci_map(dev, p->size, (void *)(uintptr_t)o->host, o->dma, &o->align);
    }
    kfree(p->free_map);
    kfree(p->objs);
    kfree(p);
}

int ztc_dma_pool_create(struct nand_st *dev, u32 size, u32 align, u32 count, const char *name,
                        struct ztc_dma_pool **out)
{
    if (!out || !dev || !name)
        return -EINVAL;
    *out = nullptr;
    struct ztc_dma_pool *p = (struct ztc_dma_pool *)kzalloc(sizeof(*p), GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    p->size = size;
    p->objs = (struct ztc_dma_pool_obj *)kcalloc(count, sizeof(*p->objs), GFP_KERNEL);
    p->free_map = (u64 *)kcalloc(map_words(count), sizeof(u64), GFP_KERNEL);
    if ((count && !p->objs) || (count && !p->free_map)) {
        release(dev, p, 0);
        return -ENOMEM;
    }
    for (u32 i = 0; i < count; i++) {
        struct ztc_dma_pool_obj *o = &p->objs[i];
        void *host;
        dma_addr_t dma;
        if (dbh_alloc_pci_map(dev, size, align, &host, &dma, &o->align)) {
            release(dev, p, i);
            return -ENOMEM;
        }
        o->host = (u64)(uintptr_t)host;
        o->dma = dma;
        o->index = i;
    }
    for (u32 i = 0; i < count; i++)
        p->free_map[i / 64] |= 1ull << (i % 64);
    p->count = count;
    snprintf(p->name, sizeof(p->name), "%s", name);
    spin_lock_init(&p->lock);
    *out = p;
    return 0;
}

struct ztc_dma_pool_obj *ztc_dma_pool_get_obj(struct ztc_dma_pool *p)
{
    SCH3_ASSERT(p, UNIT);
    struct ztc_dma_pool_obj *o = nullptr;
    spin_lock(&p->lock);
    for (u32 w = 0; w < map_words(p->count); w++) {
        u64 bits = __atomic_load_n(&p->free_map[w], __ATOMIC_RELAXED);
        if (!bits)
            continue;
        u32 i = w * 64 + (u32)__builtin_ctzll(bits);
        if (i >= p->count)
            break;
        __atomic_fetch_and(&p->free_map[w], ~(1ull << (i % 64)), __ATOMIC_RELAXED);
        o = &p->objs[i];
        break;
    }
    spin_unlock(&p->lock);
    return o;
}

void ztc_dma_pool_put_obj(struct ztc_dma_pool *p, struct ztc_dma_pool_obj *o)
{
    SCH3_ASSERT(p && o && o->index < p->count, UNIT);
    spin_lock(&p->lock);
    u64 bit = 1ull << (o->index % 64);
    u64 old = __atomic_fetch_or(&p->free_map[o->index / 64], bit, __ATOMIC_RELAXED);
    spin_unlock(&p->lock);
    SCH3_ASSERT(!(old & bit), UNIT);
}

void ztc_dma_pool_destroy(struct nand_st *dev, struct ztc_dma_pool *p)
{
    SCH3_ASSERT(dev && p, UNIT);
    u32 free = 0;
    for (u32 w = 0; w < map_words(p->count); w++)
        free += (u32)__builtin_popcountll(p->free_map[w]);
    SCH3_ASSERT(free == p->count, UNIT);
    release(dev, p, p->count);
}

void ztc_dma_pool_get_stats(struct ztc_dma_pool *p, struct seq_file *m)
{
    if (!p || !m)
        return;
    seq_printf(m, "Pool Name      : %s\n", p->name);
    seq_printf(m, "   Object Size : %u\n", p->size);
    seq_printf(m, "   Num Objects : %u\n", p->count);
    seq_printf(m, "   Bitmap      :");
    for (u32 w = map_words(p->count); w-- > 0;)
        seq_printf(m, " %lx", (unsigned long)p->free_map[w]);
    seq_printf(m, "\n");
}
