/* The host's own kernel interfaces: statuses, machine memory, memory pools,
 * slab caches, module ids and named read-write semaphores. */
#pragma once

#include "kplat/types.h"

typedef int VMK_ReturnStatus;
enum {
    VMK_OK = 0,
    VMK_FAILURE = 0x0bad0001,
    VMK_WOULD_BLOCK,
    VMK_NOT_FOUND,
    VMK_BUSY,
    VMK_EXISTS,
    VMK_LIMIT_EXCEEDED,
    VMK_BAD_PARAM,
    VMK_NO_MEMORY,
    VMK_NO_RESOURCES,
    VMK_TIMEOUT,
    VMK_NOT_SUPPORTED,
    VMK_INVALID_ADDRESS,
    VMK_NAME_TOO_LONG,
    VMK_DEATH_PENDING,
    VMK_WAIT_INTERRUPTED,
    VMK_READ_ERROR,
    VMK_WRITE_ERROR,
    VMK_IO_ERROR,
    VMK_NOT_INITIALIZED,
};
/* The status's name, e.g. "Out of memory"; unknown values give "Failure". */
const char *vmk_StatusToString(VMK_ReturnStatus status);

typedef u64 vmk_MA;
typedef uintptr_t vmk_VA;
typedef u64 vmk_ByteCount;
#define VMK_PAGE_SIZE 4096
#define PAGE_SIZE 4096UL
#define PAGE_SHIFT 12

/* Machine addresses come from a range of their own: never a virtual address,
 * and not reachable by a device until mapped for DMA. Translation works over
 * any part of one allocated run. */
VMK_ReturnStatus vmk_MA2VA(vmk_MA ma, vmk_ByteCount len, vmk_VA *va);
VMK_ReturnStatus vmk_VA2MA(vmk_VA va, vmk_ByteCount len, vmk_MA *ma);

/* Memory pools hand out zeroed page runs contiguous in machine address,
 * each one fresh pages that stay off the host's resident memory until
 * written. A free must name a whole run exactly as it was allocated. */
typedef struct plat_mempool *vmk_MemPool;
VMK_ReturnStatus vmk_MemPoolCreate(const char *name, vmk_MemPool *pool);
VMK_ReturnStatus vmk_MemPoolDestroy(vmk_MemPool pool);
VMK_ReturnStatus vmk_MemPoolAlloc(vmk_MemPool pool, u32 numPages, vmk_MA *ma);
VMK_ReturnStatus vmk_MemPoolFree(vmk_MemPool pool, vmk_MA ma, u32 numPages);
u64 vmk_MemPoolPagesInUse(vmk_MemPool pool);
/* Page runs the pool has handed out since it was made, freed ones included. */
u64 plat_mempool_allocs(vmk_MemPool pool);

/* Slab caches. Objects are aligned as asked (at least 8 bytes); minObj
 * objects are reserved at creation, zero-filled and, without a constructor,
 * not touched until taken (a reserve of a million nodes costs nothing until
 * used); with maxObj reached an allocation returns none, or waits for a free
 * when given a timeout. The constructor runs when an object is first made
 * (the whole reserve at creation), the destructor when its memory goes back
 * at destruction. */
typedef struct plat_slab *vmk_SlabID;
#define VMK_SLAB_UNLIMITED (-1)
#define VMK_TIMEOUT_UNLIMITED_MS 0xffffffffu
struct vmk_SlabProps {
    const char *name;
    u32 objSize;
    u32 alignment;
    s32 minObj;
    s32 maxObj;                 /* VMK_SLAB_UNLIMITED: no bound */
    vmk_MemPool memPool;        /* recorded; object memory is the host's */
    VMK_ReturnStatus (*ctor)(void *obj, u32 size, void *arg, int flags);
    void (*dtor)(void *obj, u32 size, void *arg);
    void *ctorArg;
};
VMK_ReturnStatus vmk_SlabCreate(const struct vmk_SlabProps *props, vmk_SlabID *slab);
VMK_ReturnStatus vmk_SlabDestroy(vmk_SlabID slab);
void *vmk_SlabAlloc(vmk_SlabID slab);
void *vmk_SlabAllocWithTimeout(vmk_SlabID slab, u32 timeoutMs);
void vmk_SlabFree(vmk_SlabID slab, void *obj);
const char *vmk_SlabName(vmk_SlabID slab);

/* Host names: fixed-size name objects. */
#define VMK_MISC_NAME_MAX 32
typedef struct { char string[VMK_MISC_NAME_MAX]; } vmk_Name;
VMK_ReturnStatus vmk_NameInitialize(vmk_Name *name, const char *string);
const char *vmk_NameToString(const vmk_Name *name);

/* Module ids: every loaded module has one; the calling thread has a current
 * one that callers can get and set (callbacks into a module run under it). */
typedef int vmk_ModuleID;
#define VMK_INVALID_MODULE_ID (-1)
vmk_ModuleID vmk_ModuleGetCurrentID(void);
void vmk_ModuleSetCurrentID(vmk_ModuleID id);

/* Named read-write semaphores with a creation status. */
typedef struct plat_rwsema *vmk_RWSemaphore;
VMK_ReturnStatus vmk_RWSemaCreate(vmk_RWSemaphore *sema, const char *name);
void vmk_RWSemaDestroy(vmk_RWSemaphore sema);
void vmk_RWSemaBeginRead(vmk_RWSemaphore sema);
void vmk_RWSemaEndRead(vmk_RWSemaphore sema);
void vmk_RWSemaBeginWrite(vmk_RWSemaphore sema);
void vmk_RWSemaEndWrite(vmk_RWSemaphore sema);
