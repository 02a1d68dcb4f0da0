/* Kernel heaps and injected allocation failures.
 *
 * Every block carries a header naming its heap and size, so a free finds the
 * heap without a lookup and a heap knows the bytes its module still holds. */
#include "internal.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include "kplat/host.h"
#include "kplat/mem.h"
#include "kplat/printk.h"

// mu guards in_use and destroyed; allocs is atomic and is read without it.
struct plat_heap {
    char name[64];
    size_t initial;
    size_t max;
    mutable std::mutex mu;
    // Headers are not counted, so the limit in max applies to payload bytes.
    size_t in_use = 0;          /* bytes asked for by live blocks */
    std::atomic<u64> allocs{0}; /* blocks ever handed out */
    bool destroyed = false;     /* the record goes with the last block */
};

namespace {

// Live blocks carry BLK_MAGIC, the one value header_of accepts; plat_kfree puts BLK_FREED in its
// place before giving the memory back.
constexpr u64 BLK_MAGIC = 0x6b706c61746b6d61ULL;
constexpr u64 BLK_FREED = 0x6b706c6174667265ULL;

// Sits directly before the payload, so the two convert by stepping one header forward or back.
struct blk_hdr {
    struct plat_heap *heap;
    size_t size;
    u64 magic;
    u64 pad;                    /* keeps the payload 16-byte aligned */
};
static_assert(sizeof(blk_hdr) % 16 == 0);

struct plat_heap *default_heap()
{
    // Built on first use and never deleted, so it can still serve frees during program exit. Its
    // max of SIZE_MAX sets no practical limit.
    static struct plat_heap *h = [] {
        auto *x = new plat_heap;
        snprintf(x->name, sizeof(x->name), "default");
        x->initial = 0;
        x->max = SIZE_MAX;
        return x;
    }();
    return h;
}

void *heap_alloc(struct plat_heap *h, size_t size, bool zero)
{
    // Without this, adding the header could wrap and allocate a tiny block for a huge request.
    if (size > SIZE_MAX - sizeof(blk_hdr))
        return nullptr;
    {
        std::lock_guard<std::mutex> lk(h->mu);
        // in_use never exceeds max, so the subtraction cannot wrap. With max 100 and 60 in use, 40
        // bytes pass and 41 are refused.
        if (h->destroyed || size > h->max - h->in_use)
            return nullptr;
        // Charged before the allocation, so two threads cannot both claim the same room; malloc
        // then runs outside the lock and a failure takes the charge back.
        h->in_use += size;
    }
    void *raw = zero ? calloc(1, sizeof(blk_hdr) + size) : malloc(sizeof(blk_hdr) + size);
    if (!raw) {
        std::lock_guard<std::mutex> lk(h->mu);
        h->in_use -= size;
        return nullptr;
    }
    auto *b = static_cast<blk_hdr *>(raw);
    b->heap = h;
    b->size = size;
    b->magic = BLK_MAGIC;
    b->pad = 0;
    h->allocs.fetch_add(1, std::memory_order_relaxed);
    return b + 1;
}

// Code without a module, or whose module has no heap of its own, shares the default heap.
struct plat_heap *heap_of(struct module *owner)
{
    return owner && owner->heap ? owner->heap : default_heap();
}

// p must be the exact payload pointer and not null; callers filter null first.
blk_hdr *header_of(const void *p, const char *what)
{
    auto *b = const_cast<blk_hdr *>(static_cast<const blk_hdr *>(p) - 1);
    if (b->magic != BLK_MAGIC) {
        plat_dmesg_end_line();
        printk(KERN_ERR "%s: %p is not a live kernel heap block\n", what, p);
        BUG();
    }
    return b;
}

/* ---- injected failures ---- */

struct fail_rule_state {
    plat_fail_rule rule;
    unsigned long seen;
    unsigned failed;
};

std::mutex g_fail_mu;
// Copies the size of the rule list, so that plat_fail_check can leave without the mutex when there
// are no rules.
std::atomic<int> g_fail_rules{0};

std::vector<fail_rule_state> &fail_rules()
{
    static auto *v = new std::vector<fail_rule_state>;
    return *v;
}

} // namespace

struct plat_heap *plat_heap_create(const char *name, size_t initial, size_t max)
{
    auto *h = new (std::nothrow) plat_heap;
    if (!h)
        return nullptr;
    snprintf(h->name, sizeof(h->name), "%s", name ? name : "");
    h->initial = initial;
    h->max = max;
    return h;
}

// Returns the bytes still held. With blocks of 16 and 48 bytes live it returns 64 and keeps the
// record; the plat_kfree that brings in_use to 0 deletes it.
size_t plat_heap_destroy(struct plat_heap *heap)
{
    if (!heap)
        return 0;
    size_t held;
    {
        std::lock_guard<std::mutex> lk(heap->mu);
        // Set under the same lock as the read of in_use, so either this call or a later free sees
        // the heap empty, and not both. New allocations are refused from here on.
        heap->destroyed = true;
        held = heap->in_use;
    }
    if (!held)
        delete heap;
    return held;
}

size_t plat_heap_in_use(const struct plat_heap *heap)
{
    std::lock_guard<std::mutex> lk(heap->mu);
    return heap->in_use;
}

u64 plat_heap_allocs(const struct plat_heap *heap)
{
    return heap->allocs.load(std::memory_order_relaxed);
}

void *plat_kmalloc(struct module *owner, size_t size, gfp_t flags)
{
    // Checked before the heap is touched, so an injected failure changes neither in_use nor
    // allocs.
    if (plat_fail_check(PLAT_FAIL_KMALLOC, size, owner ? owner->name : nullptr))
        return nullptr;
    return heap_alloc(heap_of(owner), size, flags & __GFP_ZERO);
}

// Draws on the same heap and header as plat_kmalloc, so plat_kfree takes these blocks too.
void *plat_vmalloc(struct module *owner, size_t size, bool zero)
{
    if (plat_fail_check(PLAT_FAIL_VMALLOC, size, owner ? owner->name : nullptr))
        return nullptr;
    return heap_alloc(heap_of(owner), size, zero);
}

void plat_kfree(const void *p)
{
    if (!p)
        return;
    blk_hdr *b = header_of(p, "kfree");
    // Heap and size are copied out first because the header is freed together with the payload.
    struct plat_heap *h = b->heap;
    size_t size = b->size;
    b->magic = BLK_FREED;
    free(b);
    bool gone;
    {
        std::lock_guard<std::mutex> lk(h->mu);
        h->in_use -= size;
        gone = h->destroyed && h->in_use == 0;
    }
    // Deleted only after the guard has let go, since the mutex is part of the record.
    if (gone)
        delete h;
}

size_t plat_ksize(const void *p)
{
    if (!p)
        return 0;
    // The size asked for, not what malloc rounded it up to.
    return header_of(p, "ksize")->size;
}

void plat_fail_add(const plat_fail_rule &rule)
{
    std::lock_guard<std::mutex> lk(g_fail_mu);
    fail_rules().push_back({rule, 0, 0});
    g_fail_rules = (int)fail_rules().size();
}

void plat_fail_clear(void)
{
    std::lock_guard<std::mutex> lk(g_fail_mu);
    fail_rules().clear();
    g_fail_rules = 0;
}

/* A rule with nth set fails that one matching call and is spent; a rule
 * without fails every matching call until it has failed times calls. */
bool plat_fail_check(enum plat_fail_site site, size_t size, const char *name)
{
    if (g_fail_rules.load(std::memory_order_relaxed) == 0)
        return false;
    std::lock_guard<std::mutex> lk(g_fail_mu);
    auto &rules = fail_rules();
    // Rules are tried in the order added and the first that fires ends the search, so rules after
    // it do not count this call.
    for (auto it = rules.begin(); it != rules.end(); ++it) {
        const plat_fail_rule &r = it->rule;
        if (r.site != site)
            continue;
        // A size of 0 or an empty name in the rule matches anything. A name matches as a
        // substring, and a caller without a name does not match a rule that has one.
        if (r.size && r.size != size)
            continue;
        if (!r.name.empty() && (!name || !strstr(name, r.name.c_str())))
            continue;
        // Counts matching calls alone: with nth 3, two matching calls go through and the third
        // fails.
        it->seen++;
        if (r.nth && it->seen != r.nth)
            continue;
        it->failed++;
        // With times 2 and no nth, the rule is removed on its second failure; with both 0 it stays
        // until plat_fail_clear. r refers into the vector, so it must not be used after the erase.
        if (r.nth || (r.times && it->failed >= r.times)) {
            rules.erase(it);
            g_fail_rules = (int)rules.size();
        }
        return true;
    }
    return false;
}
