/* The host's own interfaces: statuses, machine memory, memory pools, slab
 * caches, names, module ids and named read-write semaphores. */
#include "internal.h"

#include <sys/mman.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#else
// Without ASan the arguments are still evaluated and then dropped, so the call sites compile the
// same in both builds and no variable goes unused.
#define ASAN_POISON_MEMORY_REGION(a, n) ((void)(a), (void)(n))
#define ASAN_UNPOISON_MEMORY_REGION(a, n) ((void)(a), (void)(n))
#endif

#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_set>
#include <vector>

#include "kplat/host.h"
#include "kplat/printk.h"
#include "kplat/vmk.h"
#include "kplat/scsi.h"

/* ---- statuses ---- */

const char *vmk_StatusToString(VMK_ReturnStatus status)
{
    static const struct {
        VMK_ReturnStatus status;
        const char *text;
    } names[] = {
        {VMK_OK, "Success"},
        {VMK_FAILURE, "Failure"},
        {VMK_WOULD_BLOCK, "Would block"},
        {VMK_NOT_FOUND, "Not found"},
        {VMK_BUSY, "Busy"},
        {VMK_EXISTS, "Already exists"},
        {VMK_LIMIT_EXCEEDED, "Limit exceeded"},
        {VMK_BAD_PARAM, "Bad parameter"},
        {VMK_NO_MEMORY, "Out of memory"},
        {VMK_NO_RESOURCES, "Out of resources"},
        {VMK_TIMEOUT, "Timeout"},
        {VMK_NOT_SUPPORTED, "Not supported"},
        {VMK_INVALID_ADDRESS, "Invalid address"},
        {VMK_NAME_TOO_LONG, "Name too long"},
        {VMK_DEATH_PENDING, "Has been requested to die"},
        {VMK_WAIT_INTERRUPTED, "Wait interrupted"},
        {VMK_READ_ERROR, "Read error"},
        {VMK_WRITE_ERROR, "Write error"},
        {VMK_IO_ERROR, "I/O error"},
        {VMK_NOT_INITIALIZED, "Not initialized"},
    };
    for (const auto &n : names)
        if (n.status == status)
            return n.text;
    // An unlisted status reads the same as VMK_FAILURE; the result is never null, so it can go
    // straight into a format string.
    return "Failure";
}

/* ---- machine memory and pools ---- */

struct plat_mempool {
    char name[64];
    // Guarded by the mutex of ma_space, not by a lock of the pool; while it is above zero
    // vmk_MemPoolDestroy answers VMK_BUSY.
    u64 pages_in_use;
    u64 runs;                   /* page runs ever handed out */
};

namespace {

/* Machine addresses sit far from any user-space address, with an unmapped
 * page between runs so that a run overrun does not translate. */
constexpr vmk_MA MA_BASE = 0x100000000000ULL;
/* The top of the range: a run that would pass it is refused. */
constexpr vmk_MA MA_MAX = 0x000fffffffffffffULL;

// One run as handed out. The same record sits in both maps of ma_space from vmk_MemPoolAlloc to
// vmk_MemPoolFree, so the two must change together.
struct ma_run {
    vmk_MA ma;
    vmk_VA va;
    u32 pages;
    struct plat_mempool *pool;
    // Widened before the multiplication, since a page count near the top of u32 would overflow in
    // 32 bits.
    u64 bytes() const { return (u64)pages * VMK_PAGE_SIZE; }
};

/* Runs of a few pages are carved from large mappings and kept on a free list
 * of their length once freed: a map of tens of thousands of one-page nodes
 * would otherwise cost two system calls and a mapping per node. */
constexpr u32 SMALL_RUN_PAGES = 16;
constexpr size_t RUN_CHUNK_BYTES = 8u << 20;
#if defined(__SANITIZE_ADDRESS__)
/* A poisoned page after each carved run, so an overrun still reports. */
constexpr size_t RUN_GAP = VMK_PAGE_SIZE;
#else
constexpr size_t RUN_GAP = 0;
#endif

struct ma_space {
    std::mutex mu;
    // Only moves forward: a freed machine address is not given out again, so a stale one fails to
    // translate instead of hitting a newer run.
    vmk_MA next = MA_BASE;
    std::map<vmk_MA, ma_run *> by_ma;
    std::map<vmk_VA, ma_run *> by_va;
    // Indexed by exact page count; index 0 stays empty because runs of no pages are refused.
    std::vector<vmk_VA> free_runs[SMALL_RUN_PAGES + 1];
    char *chunk = nullptr;
    size_t chunk_left = 0;
};

/* Memory for a run of pages (pages <= SMALL_RUN_PAGES), s.mu held. */
void *small_run_take(ma_space &s, u32 pages)
{
    // Runs are neither split nor merged: a freed run of 3 pages serves only later requests for 3
    // pages.
    std::vector<vmk_VA> &fl = s.free_runs[pages];
    if (!fl.empty()) {
        void *va = (void *)fl.back();
        fl.pop_back();
        return va;
    }
    const size_t need = (size_t)pages * VMK_PAGE_SIZE + RUN_GAP;
    // A remainder too short for this request is left behind when a new chunk starts. Carved runs
    // are not unmapped one by one; they return through free_runs.
    if (s.chunk_left < need) {
        void *c = mmap(nullptr, RUN_CHUNK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
        if (c == MAP_FAILED)
            return nullptr;
        // The whole chunk starts poisoned and vmk_MemPoolAlloc unpoisons just the run's own bytes,
        // which leaves the gap after it poisoned.
        ASAN_POISON_MEMORY_REGION(c, RUN_CHUNK_BYTES);
        s.chunk = (char *)c;
        s.chunk_left = RUN_CHUNK_BYTES;
    }
    void *va = s.chunk;
    s.chunk += need;
    s.chunk_left -= need;
    return va;
}

ma_space &space()
{
    // Made on first use and never deleted, so threads still running during static destruction find
    // a live mutex and maps.
    static auto *s = new ma_space;
    return *s;
}

/* The run holding addr in a map keyed by run start, or NULL. */
template <typename K>
ma_run *run_at(const std::map<K, ma_run *> &m, K addr, K (*start)(const ma_run *))
{
    // upper_bound finds the first run that starts after addr, so the one before it is the only
    // candidate. With runs at 0x1000 and 0x5000, addr 0x5010 steps back to 0x5000, while 0x0800
    // gives begin() and no run.
    auto it = m.upper_bound(addr);
    if (it == m.begin())
        return nullptr;
    --it;
    ma_run *r = it->second;
    // The end is exclusive: an offset equal to the run's size is already outside.
    return addr - start(r) < r->bytes() ? r : nullptr;
}

/* Gives a run's memory back (to its free list when small) and deletes the
 * record; lk holds s.mu and is released. */
void release_run_memory(ma_space &s, std::unique_lock<std::mutex> &lk, ma_run *r)
{
    // The record must be in neither map by now, or a lookup could reach it after the delete. The
    // free list needs the lock; munmap touches no shared state, so it runs after the unlock.
    if (r->pages <= SMALL_RUN_PAGES) {
        ASAN_POISON_MEMORY_REGION((void *)r->va, r->bytes());
        s.free_runs[r->pages].push_back(r->va);
        lk.unlock();
    } else {
        lk.unlock();
        munmap((void *)r->va, r->bytes());
    }
    delete r;
}

vmk_MA run_ma(const ma_run *r) { return r->ma; }
vmk_VA run_va(const ma_run *r) { return r->va; }

} // namespace

// The range of len bytes must lie inside a single run, and ma may point into its middle. An
// address in no run gives VMK_INVALID_ADDRESS; a range that leaves its run gives VMK_BAD_PARAM.
VMK_ReturnStatus vmk_MA2VA(vmk_MA ma, vmk_ByteCount len, vmk_VA *va)
{
    if (!va)
        return VMK_BAD_PARAM;
    ma_space &s = space();
    std::lock_guard<std::mutex> lk(s.mu);
    ma_run *r = run_at<vmk_MA>(s.by_ma, ma, run_ma);
    if (!r)
        return VMK_INVALID_ADDRESS;
    // Compared with what is left of the run, so that ma + len is never formed and cannot wrap. In
    // a run of 8192 bytes, at offset 4096, a len of 4096 passes and 4097 does not.
    if (len > r->bytes() - (ma - r->ma))
        return VMK_BAD_PARAM;
    *va = r->va + (vmk_VA)(ma - r->ma);
    return VMK_OK;
}

// The mirror of vmk_MA2VA through by_va. Only memory from vmk_MemPoolAlloc translates; a stack or
// ordinary heap address gives VMK_INVALID_ADDRESS.
VMK_ReturnStatus vmk_VA2MA(vmk_VA va, vmk_ByteCount len, vmk_MA *ma)
{
    if (!ma)
        return VMK_BAD_PARAM;
    ma_space &s = space();
    std::lock_guard<std::mutex> lk(s.mu);
    ma_run *r = run_at<vmk_VA>(s.by_va, va, run_va);
    if (!r)
        return VMK_INVALID_ADDRESS;
    if (len > r->bytes() - (va - r->va))
        return VMK_BAD_PARAM;
    *ma = r->ma + (va - r->va);
    return VMK_OK;
}

VMK_ReturnStatus vmk_MemPoolCreate(const char *name, vmk_MemPool *pool)
{
    if (!name || !pool)
        return VMK_BAD_PARAM;
    if (plat_fail_check(PLAT_FAIL_MEMPOOL_CREATE, 0, name))
        return VMK_NO_MEMORY;
    auto *p = new (std::nothrow) plat_mempool;
    if (!p)
        return VMK_NO_MEMORY;
    // A name longer than 63 characters is cut, not refused.
    snprintf(p->name, sizeof(p->name), "%s", name);
    p->pages_in_use = 0;
    p->runs = 0;
    *pool = p;
    return VMK_OK;
}

VMK_ReturnStatus vmk_MemPoolDestroy(vmk_MemPool pool)
{
    if (!pool)
        return VMK_BAD_PARAM;
    {
        ma_space &s = space();
        std::lock_guard<std::mutex> lk(s.mu);
        // The count is read under the lock but the pool is deleted after it, so the caller must
        // have stopped all other use of the pool.
        if (pool->pages_in_use)
            return VMK_BUSY;
    }
    delete pool;
    return VMK_OK;
}

VMK_ReturnStatus vmk_MemPoolAlloc(vmk_MemPool pool, u32 numPages, vmk_MA *ma)
{
    if (!pool || !ma || !numPages)
        return VMK_BAD_PARAM;
    u64 bytes = (u64)numPages * VMK_PAGE_SIZE;
    if (plat_fail_check(PLAT_FAIL_MEMPOOL, (size_t)bytes, pool->name))
        return VMK_NO_MEMORY;
    ma_space &s = space();
    const bool small = numPages <= SMALL_RUN_PAGES;
    void *va;
    if (small) {
        // Held only to take the run. Once off the lists no other thread can reach it, so the
        // clearing below needs no lock.
        std::lock_guard<std::mutex> lk(s.mu);
        va = small_run_take(s, numPages);
        if (!va)
            return VMK_NO_MEMORY;
    } else {
        va = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (va == MAP_FAILED)
            return VMK_NO_MEMORY;
    }
    if (small) {
        /* Fresh as a new mapping would be. */
        ASAN_UNPOISON_MEMORY_REGION(va, bytes);
        // A recycled run still holds its last user's data. Large runs skip this because a new
        // anonymous mapping is zeroed by the host.
        memset(va, 0, bytes);
    }
    auto *r = new ma_run{0, (vmk_VA)va, numPages, pool};
    std::unique_lock<std::mutex> lk(s.mu);
    if (bytes > MA_MAX - s.next) {
        // The run is in no map and not yet counted in the pool, so giving back its memory undoes
        // everything.
        release_run_memory(s, lk, r);
        return VMK_NO_MEMORY;
    }
    r->ma = s.next;
    // The extra page is the unmapped gap: a run of 2 pages moves next by 3.
    s.next += bytes + VMK_PAGE_SIZE;
    s.by_ma[r->ma] = r;
    s.by_va[r->va] = r;
    pool->pages_in_use += numPages;
    pool->runs++;
    *ma = r->ma;
    return VMK_OK;
}

// Takes back only what vmk_MemPoolAlloc returned: the lookup is exact, so an address inside a run
// is refused, as is a wrong pool or page count.
VMK_ReturnStatus vmk_MemPoolFree(vmk_MemPool pool, vmk_MA ma, u32 numPages)
{
    if (!pool)
        return VMK_BAD_PARAM;
    ma_run *r;
    ma_space &s = space();
    {
        std::lock_guard<std::mutex> lk(s.mu);
        auto it = s.by_ma.find(ma);
        /* Only a whole run as it was handed out goes back. */
        if (it == s.by_ma.end() || it->second->pool != pool || it->second->pages != numPages)
            return VMK_BAD_PARAM;
        r = it->second;
        // Both map entries and the count go in one locked section; from here the run no longer
        // translates and a second free gets VMK_BAD_PARAM.
        s.by_ma.erase(it);
        s.by_va.erase(r->va);
        pool->pages_in_use -= numPages;
    }
    std::unique_lock<std::mutex> lk(s.mu);
    release_run_memory(s, lk, r);
    return VMK_OK;
}

u64 vmk_MemPoolPagesInUse(vmk_MemPool pool)
{
    ma_space &s = space();
    std::lock_guard<std::mutex> lk(s.mu);
    return pool ? pool->pages_in_use : 0;
}

// Counts successful allocations over the pool's life; frees do not lower it.
u64 plat_mempool_allocs(vmk_MemPool pool)
{
    ma_space &s = space();
    std::lock_guard<std::mutex> lk(s.mu);
    return pool ? pool->runs : 0;
}

/* ---- slab caches ---- */

#if defined(__SANITIZE_ADDRESS__)
static constexpr bool asan = true;
#else
static constexpr bool asan = false;
#endif

// Objects come from three places, tried in this order: the free list, the untaken part of the
// reserve, and the heap. A constructor runs once when an object is made and the destructor only at
// vmk_SlabDestroy, so an object keeps its constructed state across free and reuse.
struct plat_slab {
    struct vmk_SlabProps props;
    char name[64];
    size_t align;
    size_t obj_bytes;
    std::mutex mu;
    // Includes the whole reserve from creation on. Freeing an object does not lower it; only a
    // failed construction does.
    long made = 0;                      /* objects in being, out or free */
    std::vector<void *> free_objs;
    // Lets vmk_SlabFree catch a double free or a foreign pointer before it reaches the free list.
    std::unordered_set<void *> out;
    wait_queue_head_t freed;            /* waiters for an object at the bound */
    /* The reserved minimum: one mapping handed out front to back, so a large
     * reserve costs no memory until its objects are taken. */
    char *rsv = nullptr;
    size_t rsv_map_bytes = 0;
    void *rsv_map = nullptr;
    size_t stride = 0;                  /* object plus, under ASan, a poisoned gap */
    long rsv_n = 0;
    long rsv_next = 0;                  /* reserve objects not yet handed out start here */
};

namespace {

bool pow2(u64 v)
{
    // v & (v - 1) clears the lowest set bit: 8 & 7 is 0, but 12 & 11 leaves 8. Zero is refused on
    // its own.
    return v && !(v & (v - 1));
}

bool in_reserve(const struct plat_slab *s, const void *obj)
{
    return s->rsv && (const char *)obj >= s->rsv && (const char *)obj < s->rsv + s->rsv_n * s->stride;
}

/* Maps the reserve; with a constructor it runs on every reserve object now,
 * as the objects are then made. */
bool slab_map_reserve(struct plat_slab *s)
{
    // obj_bytes is a multiple of align, so adding a whole align as the gap keeps every object
    // aligned.
    s->stride = s->obj_bytes + (asan ? s->align : 0);
    s->rsv_n = s->props.minObj;
    // The extra align bytes leave room to round the start up. With align 8192 and a mapping at
    // 0x3000, rsv becomes 0x4000; rsv_map keeps the address that munmap needs.
    s->rsv_map_bytes = (size_t)s->rsv_n * s->stride + s->align;
    void *m = mmap(nullptr, s->rsv_map_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (m == MAP_FAILED)
        return false;
    s->rsv_map = m;
    s->rsv = (char *)(((uintptr_t)m + s->align - 1) & ~(uintptr_t)(s->align - 1));
    if (!s->props.ctor)
        return true;
    for (long i = 0; i < s->rsv_n; i++) {
        if (s->props.ctor(s->rsv + i * s->stride, s->props.objSize, s->props.ctorArg, 0) != VMK_OK) {
            // Undoes only the objects already constructed, last first: if object 2 fails, 1 and
            // then 0 are destroyed, and 2 itself is not.
            while (i-- > 0)
                if (s->props.dtor)
                    s->props.dtor(s->rsv + i * s->stride, s->props.objSize, s->props.ctorArg);
            munmap(s->rsv_map, s->rsv_map_bytes);
            return false;
        }
    }
    return true;
}

/* The next untaken reserve object; its gap is poisoned as it goes out. */
void *slab_take_reserve(struct plat_slab *s)
{
    // The caller holds s->mu and has checked that rsv_next is below rsv_n.
    char *obj = s->rsv + s->rsv_next++ * s->stride;
    if (asan)
        ASAN_POISON_MEMORY_REGION(obj + s->props.objSize, s->stride - s->props.objSize);
    return obj;
}

/* A new object with its constructor run; NULL when either fails. */
void *slab_make(struct plat_slab *s)
{
    // The size must be a multiple of the alignment for aligned_alloc, which is why obj_bytes is
    // passed and not objSize.
    void *obj = aligned_alloc(s->align, s->obj_bytes);
    if (!obj)
        return nullptr;
    // Gives the constructor zeroed memory, as a reserve object has from its mapping.
    memset(obj, 0, s->obj_bytes);
    if (s->props.ctor && s->props.ctor(obj, s->props.objSize, s->props.ctorArg, 0) != VMK_OK) {
        free(obj);
        return nullptr;
    }
    return obj;
}

// For heap objects only: a reserve object lies inside the mapping and must not reach free().
void slab_unmake(struct plat_slab *s, void *obj)
{
    if (s->props.dtor)
        s->props.dtor(obj, s->props.objSize, s->props.ctorArg);
    free(obj);
}

/* An object, or NULL; *at_bound says the cache was full. */
void *slab_take(struct plat_slab *s, bool *at_bound)
{
    *at_bound = false;
    {
        std::lock_guard<std::mutex> lk(s->mu);
        if (!s->free_objs.empty()) {
            void *obj = s->free_objs.back();
            s->free_objs.pop_back();
            if (in_reserve(s, obj))
                ASAN_UNPOISON_MEMORY_REGION(obj, s->props.objSize);
            s->out.insert(obj);
            return obj;
        }
        if (s->rsv_next < s->rsv_n) {
            void *obj = slab_take_reserve(s);
            s->out.insert(obj);
            return obj;
        }
        // The free list and the reserve are both empty here, so made covers just objects that are
        // out or being built. *at_bound is set only in this case, which tells a full cache from a
        // failed constructor.
        if (s->props.maxObj != VMK_SLAB_UNLIMITED && s->made >= s->props.maxObj) {
            *at_bound = true;
            return nullptr;
        }
        // Counted before the lock is dropped, so concurrent callers cannot pass the bound: with
        // maxObj 10 and made 9, the first takes the last place and the second is refused.
        s->made++;
    }
    /* The constructor runs without the cache's lock: it may allocate. */
    void *obj = slab_make(s);
    std::lock_guard<std::mutex> lk(s->mu);
    if (!obj) {
        // Gives back the place that was claimed before construction.
        s->made--;
        return nullptr;
    }
    s->out.insert(obj);
    return obj;
}

} // namespace

VMK_ReturnStatus vmk_SlabCreate(const struct vmk_SlabProps *props, vmk_SlabID *slab)
{
    if (!props || !slab || !props->name || !props->objSize || props->minObj < 0)
        return VMK_BAD_PARAM;
    // A bounded cache needs a positive maxObj that also covers the reserve.
    if (props->maxObj != VMK_SLAB_UNLIMITED && (props->maxObj <= 0 || props->maxObj < props->minObj))
        return VMK_BAD_PARAM;
    if (props->alignment && !pow2(props->alignment))
        return VMK_BAD_PARAM;
    if (plat_fail_check(PLAT_FAIL_SLAB_CREATE, props->objSize, props->name))
        return VMK_NO_MEMORY;
    auto *s = new (std::nothrow) plat_slab;
    if (!s)
        return VMK_NO_MEMORY;
    s->props = *props;
    snprintf(s->name, sizeof(s->name), "%s", props->name);
    // The copied props still point at the caller's string; aimed at the cache's own copy, the name
    // stays valid after the caller's is gone.
    s->props.name = s->name;
    // At least 8: an alignment of 0 or 4 becomes 8, and 64 stays 64.
    s->align = props->alignment > 8 ? props->alignment : 8;
    // Rounds up to a multiple of align: 20 bytes at align 8 take 24.
    s->obj_bytes = (props->objSize + s->align - 1) & ~(s->align - 1);
    init_waitqueue_head(&s->freed);
    if (props->minObj && !slab_map_reserve(s)) {
        delete s;
        return VMK_NO_MEMORY;
    }
    // The reserve counts against maxObj at once: minObj 4 with maxObj 10 leaves 6 objects to come
    // from the heap.
    s->made = props->minObj;
    *slab = s;
    return VMK_OK;
}

VMK_ReturnStatus vmk_SlabDestroy(vmk_SlabID slab)
{
    if (!slab)
        return VMK_BAD_PARAM;
    size_t out;
    {
        std::lock_guard<std::mutex> lk(slab->mu);
        out = slab->out.size();
    }
    // An object still out would be left with a dead cache, so this stops in BUG() instead of
    // returning a status.
    if (out) {
        plat_dmesg_end_line();
        printk(KERN_ERR "vmk_SlabDestroy: slab %s has %zu objects still allocated\n", slab->name, out);
        BUG();
    }
    for (void *o : slab->free_objs) {
        if (!in_reserve(slab, o)) {
            slab_unmake(slab, o);
        } else if (slab->props.dtor) {
            // vmk_SlabFree poisoned the object, and the destructor has to be able to read it.
            ASAN_UNPOISON_MEMORY_REGION(o, slab->props.objSize);
            slab->props.dtor(o, slab->props.objSize, slab->props.ctorArg);
        }
    }
    if (slab->rsv) {
        /* Reserve objects never taken were made too when a constructor ran. */
        if (slab->props.ctor && slab->props.dtor)
            for (long i = slab->rsv_next; i < slab->rsv_n; i++)
                slab->props.dtor(slab->rsv + i * slab->stride, slab->props.objSize, slab->props.ctorArg);
        // Poison goes by address and would outlive the mapping, hitting whatever is mapped there
        // next. Only objects below rsv_next ever had any set.
        ASAN_UNPOISON_MEMORY_REGION(slab->rsv, slab->rsv_next * slab->stride);
        munmap(slab->rsv_map, slab->rsv_map_bytes);
    }
    delete slab;
    return VMK_OK;
}

// Does not wait for a free object: a full cache gives null at once, the same answer as a failed
// constructor.
void *vmk_SlabAlloc(vmk_SlabID slab)
{
    if (plat_fail_check(PLAT_FAIL_SLAB_ALLOC, slab->props.objSize, slab->name))
        return nullptr;
    bool at_bound;
    return slab_take(slab, &at_bound);
}

void *vmk_SlabAllocWithTimeout(vmk_SlabID slab, u32 timeoutMs)
{
    if (plat_fail_check(PLAT_FAIL_SLAB_ALLOC, slab->props.objSize, slab->name))
        return nullptr;
    bool at_bound;
    void *obj = slab_take(slab, &at_bound);
    // Waiting helps only when the cache is full, as a free by another thread cures that; a failed
    // constructor returns null right away.
    if (obj || !at_bound || !timeoutMs)
        return obj;
    might_sleep();
    // Milliseconds become nanoseconds, widened first: 5 gives 5000000. The deadline is absolute,
    // so repeated wakeups do not stretch the wait.
    u64 deadline = timeoutMs == VMK_TIMEOUT_UNLIMITED_MS ? PLAT_NO_DEADLINE
                                                         : plat_clock_deadline_after((u64)timeoutMs * 1000000ULL);
    DEFINE_WAIT(w);
    for (;;) {
        /* Queued before the retry, so a free in between wakes the sleep. */
        prepare_to_wait(&slab->freed, &w, TASK_UNINTERRUPTIBLE);
        obj = slab_take(slab, &at_bound);
        if (obj || !at_bound)
            break;
        // A nonzero result ends the wait; otherwise the loop queues again and retries, since
        // another waiter may have taken the freed object first.
        if (plat_schedule_until(deadline))
            break;
    }
    // Needed on each way out of the loop, because w lives on this stack and must not stay queued.
    finish_wait(&slab->freed, &w);
    if (!obj && at_bound) {
        /* The deadline passed: one last look. */
        obj = slab_take(slab, &at_bound);
    }
    return obj;
}

// The destructor does not run here, so the caller must hand the object back in a state fit for
// reuse. Null is ignored.
void vmk_SlabFree(vmk_SlabID slab, void *obj)
{
    if (!obj)
        return;
    {
        std::lock_guard<std::mutex> lk(slab->mu);
        if (!slab->out.erase(obj)) {
            plat_dmesg_end_line();
            printk(KERN_ERR "vmk_SlabFree: %p is not an allocated object of slab %s\n", obj, slab->name);
            BUG();
        }
        // Listed and poisoned under one lock; poisoning after the unlock could hit an object
        // another thread had just taken.
        slab->free_objs.push_back(obj);
        if (in_reserve(slab, obj))
            ASAN_POISON_MEMORY_REGION(obj, slab->props.objSize);
    }
    // Wakes every waiter after the lock is dropped; each retries slab_take, and those that find
    // nothing sleep again.
    wake_up_all(&slab->freed);
}

// The text belongs to the cache and is valid until vmk_SlabDestroy.
const char *vmk_SlabName(vmk_SlabID slab)
{
    return slab->name;
}

/* ---- names and module ids ---- */

VMK_ReturnStatus vmk_NameInitialize(vmk_Name *name, const char *string)
{
    if (!name || !string)
        return VMK_BAD_PARAM;
    size_t len = strlen(string);
    // Leaves room for the terminator. A name that is too long is refused and *name is left as it
    // was.
    if (len >= VMK_MISC_NAME_MAX)
        return VMK_NAME_TOO_LONG;
    memcpy(name->string, string, len + 1);
    return VMK_OK;
}

const char *vmk_NameToString(const vmk_Name *name)
{
    return name->string;
}

// Unlike vmk_NameInitialize, text that is too long is stored cut and terminated, and
// VMK_NAME_TOO_LONG reports the cut.
VMK_ReturnStatus vmk_NameFormat(vmk_Name *name, const char *fmt, ...)
{
    if (!name || !fmt)
        return VMK_BAD_PARAM;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(name->string, sizeof(name->string), fmt, ap);
    va_end(ap);
    if (n < 0) {
        name->string[0] = 0;
        return VMK_BAD_PARAM;
    }
    // vsnprintf returns the length the full text would need, so a value equal to the buffer size
    // already means a lost character.
    return (size_t)n >= sizeof(name->string) ? VMK_NAME_TOO_LONG : VMK_OK;
}

/* ---- worlds, timer cycles, machine memory bound ---- */

VMK_ReturnStatus vmk_WorldSleep(u64 usecs)
{
    might_sleep();
    // Microseconds become nanoseconds; above 18446744073709551 the product would wrap to a short
    // sleep, so the largest value is used instead.
    u64 deadline = plat_clock_deadline_after(usecs > ~0ULL / 1000 ? ~0ULL : usecs * 1000);
    struct task_struct *t = current;
    // Signals are checked before each sleep, so one already pending returns at once. An early
    // wakeup without a signal sleeps again to the same deadline.
    while (!signal_pending(t)) {
        if (plat_sleep_until(deadline, TASK_INTERRUPTIBLE))
            return VMK_OK;
    }
    return VMK_WAIT_INTERRUPTED;
}

void vmk_WorldYield(void)
{
    cond_resched();
}

vmk_TimerCycles vmk_TimerUSToTC(u64 usecs)
{
    u64 rate = plat_cycles_per_sec();
    // Whole seconds and the remainder are scaled apart to keep the products small. At a rate of
    // 1000000000, 2500000 us gives 2000000000 + 500000000 cycles; multiplying usecs by the rate
    // directly would overflow after about five hours.
    return usecs / 1000000ULL * rate + usecs % 1000000ULL * rate / 1000000ULL;
}

// The same bound that vmk_MemPoolAlloc checks new runs against.
vmk_MA vmk_MachMemMaxAddr(void)
{
    return MA_MAX;
}

// Kept per thread: a new thread starts at 0 and does not inherit the id of the thread that created
// it.
static thread_local vmk_ModuleID t_module_id = 0;

vmk_ModuleID vmk_ModuleGetCurrentID(void)
{
    return t_module_id;
}

void vmk_ModuleSetCurrentID(vmk_ModuleID id)
{
    t_module_id = id;
}

/* ---- named read-write semaphores ---- */

struct plat_rwsema {
    char name[VMK_MISC_NAME_MAX];
    struct rw_semaphore sem;
};

VMK_ReturnStatus vmk_RWSemaCreate(vmk_RWSemaphore *sema, const char *name)
{
    if (!sema || !name)
        return VMK_BAD_PARAM;
    size_t len = strlen(name);
    if (len >= VMK_MISC_NAME_MAX)
        return VMK_NAME_TOO_LONG;
    if (plat_fail_check(PLAT_FAIL_KMALLOC, sizeof(plat_rwsema), name))
        return VMK_NO_MEMORY;
    auto *s = new (std::nothrow) plat_rwsema;
    if (!s)
        return VMK_NO_MEMORY;
    // The length check above leaves room for the terminator, which len + 1 copies along.
    memcpy(s->name, name, len + 1);
    init_rwsem(&s->sem);
    *sema = s;
    return VMK_OK;
}

// Does not look for holders or waiters, so the caller must make sure there are none. Null is
// accepted, as delete ignores it.
void vmk_RWSemaDestroy(vmk_RWSemaphore sema)
{
    delete sema;
}

void vmk_RWSemaBeginRead(vmk_RWSemaphore sema)
{
    down_read(&sema->sem);
}

void vmk_RWSemaEndRead(vmk_RWSemaphore sema)
{
    up_read(&sema->sem);
}

void vmk_RWSemaBeginWrite(vmk_RWSemaphore sema)
{
    down_write(&sema->sem);
}

void vmk_RWSemaEndWrite(vmk_RWSemaphore sema)
{
    up_write(&sema->sem);
}
