/* Copies between the kernel and the caller a device call is served for. They
 * work only inside such a call, or on a thread using that caller's address
 * space (kplat/mm.h) while the call lasts; a bad caller address gives a
 * short copy. */
#pragma once

#include "kplat/types.h"
#include "kplat/mm.h"

#ifndef __user
#define __user
#endif

/* Both return the number of bytes NOT copied. */
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);

#define get_user(x, ptr) ({                                                    \
    __typeof__(*(ptr)) __gu_v{};                                               \
    int __gu_r = copy_from_user(&__gu_v, (ptr), sizeof(__gu_v)) ? -EFAULT : 0; \
    (x) = __gu_v;                                                              \
    __gu_r; })
#define put_user(x, ptr) ({                                                    \
    __typeof__(*(ptr)) __pu_v = (x);                                           \
    copy_to_user((ptr), &__pu_v, sizeof(__pu_v)) ? -EFAULT : 0; })

/* A 32-bit caller's pointer. */
static inline void __user *compat_ptr(u32 uptr) { return (void __user *)(uintptr_t)uptr; }
/* True while serving a 32-bit caller. */
bool is_compat_task(void);
