/* Atomics and bit operations over std::atomic. */
#pragma once

#include <atomic>
#include "kplat/types.h"

typedef struct { std::atomic<int> counter; } atomic_t;
typedef struct { std::atomic<long long> counter; } atomic64_t;

#define ATOMIC_INIT(i) { (i) }

static inline int atomic_read(const atomic_t *v) { return v->counter.load(); }
static inline void atomic_set(atomic_t *v, int i) { v->counter.store(i); }
static inline void atomic_add(int i, atomic_t *v) { v->counter.fetch_add(i); }
static inline void atomic_sub(int i, atomic_t *v) { v->counter.fetch_sub(i); }
static inline void atomic_inc(atomic_t *v) { v->counter.fetch_add(1); }
static inline void atomic_dec(atomic_t *v) { v->counter.fetch_sub(1); }
static inline int atomic_add_return(int i, atomic_t *v) { return v->counter.fetch_add(i) + i; }
static inline int atomic_sub_return(int i, atomic_t *v) { return v->counter.fetch_sub(i) - i; }
static inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
static inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return(1, v); }
static inline bool atomic_dec_and_test(atomic_t *v) { return atomic_dec_return(v) == 0; }
static inline bool atomic_inc_and_test(atomic_t *v) { return atomic_inc_return(v) == 0; }
static inline int atomic_xchg(atomic_t *v, int n) { return v->counter.exchange(n); }
static inline int atomic_cmpxchg(atomic_t *v, int old, int n)
{
    v->counter.compare_exchange_strong(old, n);
    return old;
}

static inline long long atomic64_read(const atomic64_t *v) { return v->counter.load(); }
static inline void atomic64_set(atomic64_t *v, long long i) { v->counter.store(i); }
static inline void atomic64_add(long long i, atomic64_t *v) { v->counter.fetch_add(i); }
static inline void atomic64_sub(long long i, atomic64_t *v) { v->counter.fetch_sub(i); }
static inline void atomic64_inc(atomic64_t *v) { v->counter.fetch_add(1); }
static inline void atomic64_dec(atomic64_t *v) { v->counter.fetch_sub(1); }
static inline long long atomic64_add_return(long long i, atomic64_t *v) { return v->counter.fetch_add(i) + i; }
static inline long long atomic64_inc_return(atomic64_t *v) { return atomic64_add_return(1, v); }
static inline long long atomic64_xchg(atomic64_t *v, long long n) { return v->counter.exchange(n); }
static inline long long atomic64_cmpxchg(atomic64_t *v, long long old, long long n)
{
    v->counter.compare_exchange_strong(old, n);
    return old;
}

/* Exchange of a plain variable (a pointer, say) as one atomic step. */
template <typename T> static inline T xchg(T *p, T v) { return std::atomic_ref<T>(*p).exchange(v); }
template <typename T> static inline T cmpxchg(T *p, T old, T v)
{
    std::atomic_ref<T>(*p).compare_exchange_strong(old, v);
    return old;
}

#define BITS_PER_LONG 64
#define BIT(n) (1UL << (n))
#define BITS_TO_LONGS(n) (((n) + BITS_PER_LONG - 1) / BITS_PER_LONG)

static inline std::atomic_ref<unsigned long> __bit_word(volatile unsigned long *addr, unsigned nr)
{
    return std::atomic_ref<unsigned long>(const_cast<unsigned long *>(addr)[nr / BITS_PER_LONG]);
}
static inline void set_bit(unsigned nr, volatile unsigned long *addr) { __bit_word(addr, nr).fetch_or(BIT(nr % BITS_PER_LONG)); }
static inline void clear_bit(unsigned nr, volatile unsigned long *addr) { __bit_word(addr, nr).fetch_and(~BIT(nr % BITS_PER_LONG)); }
static inline bool test_bit(unsigned nr, const volatile unsigned long *addr)
{
    return (__bit_word(const_cast<volatile unsigned long *>(addr), nr).load() >> (nr % BITS_PER_LONG)) & 1;
}
static inline bool test_and_set_bit(unsigned nr, volatile unsigned long *addr)
{
    return (__bit_word(addr, nr).fetch_or(BIT(nr % BITS_PER_LONG)) >> (nr % BITS_PER_LONG)) & 1;
}
static inline bool test_and_clear_bit(unsigned nr, volatile unsigned long *addr)
{
    return (__bit_word(addr, nr).fetch_and(~BIT(nr % BITS_PER_LONG)) >> (nr % BITS_PER_LONG)) & 1;
}

#define smp_mb() std::atomic_thread_fence(std::memory_order_seq_cst)
#define smp_rmb() std::atomic_thread_fence(std::memory_order_acquire)
#define smp_wmb() std::atomic_thread_fence(std::memory_order_release)
#define barrier() std::atomic_signal_fence(std::memory_order_seq_cst)
/* One access another thread may race with, as an atomic one: acquire and
 * release (plain moves on x86), so what was written before a flag is seen
 * by whoever reads the flag. */
template <typename T> static inline T plat_read_once(const T *p)
{
    T v;
    __atomic_load(p, &v, __ATOMIC_ACQUIRE);
    return v;
}
template <typename T, typename V> static inline void plat_write_once(T *p, V v)
{
    T t = (T)v;
    __atomic_store(p, &t, __ATOMIC_RELEASE);
}
#define READ_ONCE(x) plat_read_once(&(x))
#define WRITE_ONCE(x, v) plat_write_once(&(x), (v))
