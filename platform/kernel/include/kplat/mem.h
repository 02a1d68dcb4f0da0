/* Kernel memory: each module allocates from its own heap, bounded by its
 * heap_max. THIS_MODULE passes through the allocation macros. */
#pragma once

#include "kplat/types.h"

#define __GFP_WAIT 0x10u
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_ZERO 0x8000u
#define GFP_ATOMIC 0x20u
#define GFP_NOIO (__GFP_WAIT)
#define GFP_NOFS (__GFP_WAIT | __GFP_IO)
#define GFP_KERNEL (__GFP_WAIT | __GFP_IO | __GFP_FS)

struct module;
struct plat_heap;

void *plat_kmalloc(struct module *owner, size_t size, gfp_t flags);
void *plat_vmalloc(struct module *owner, size_t size, bool zero);
void plat_kfree(const void *p);
/* The bytes asked for at allocation of a live block. */
size_t plat_ksize(const void *p);

#define kmalloc(size, flags) plat_kmalloc(THIS_MODULE, (size), (flags))
#define kzalloc(size, flags) plat_kmalloc(THIS_MODULE, (size), (flags) | __GFP_ZERO)
#define kcalloc(n, size, flags) \
    ((size) != 0 && (n) > (size_t)-1 / (size) ? nullptr : plat_kmalloc(THIS_MODULE, (n) * (size), (flags) | __GFP_ZERO))
#define kfree(p) plat_kfree(p)
#define vmalloc(size) plat_vmalloc(THIS_MODULE, (size), false)
#define vzalloc(size) plat_vmalloc(THIS_MODULE, (size), true)
#define vfree(p) plat_kfree(p)

/* Heaps. The module frame makes one per module before init and destroys it
 * after cleanup; bytes still held then are logged. A module without a heap
 * (an in-process test) allocates from an unbounded default heap. */
struct plat_heap *plat_heap_create(const char *name, size_t initial, size_t max);
/* Returns the bytes still held; the heap record lives on until they are freed. */
size_t plat_heap_destroy(struct plat_heap *heap);
size_t plat_heap_in_use(const struct plat_heap *heap);
/* Blocks the heap has handed out since it was made, freed ones included:
 * a steady in-use level does not show an allocation made and freed. */
u64 plat_heap_allocs(const struct plat_heap *heap);
