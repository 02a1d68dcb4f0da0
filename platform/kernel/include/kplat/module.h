/* The module frame: every kernel module is a shared object with init_module,
 * cleanup_module, a table of parameters and the modules it requires. */
#pragma once

#include <atomic>
#include "kplat/types.h"

struct plat_heap;

enum kparam_type { KPARAM_charp, KPARAM_int, KPARAM_uint, KPARAM_long, KPARAM_ulong, KPARAM_bool };

struct kernel_param {
    const char *name;
    enum kparam_type type;
    void *arg;                  /* the module's variable */
    const char *desc;
    struct kernel_param *next;
};

enum module_state { MODULE_STATE_UNFORMED, MODULE_STATE_COMING, MODULE_STATE_LIVE, MODULE_STATE_GOING };

/* One per module, defined by the frame compiled into it. Zero is its initial
 * state; parameters link themselves in before the loader reads the table. */
struct module {
    char name[64];
    struct kernel_param *params;
    std::atomic<int> state;
    std::atomic<int> refcnt;
    struct plat_heap *heap;
    int id;                     /* the host's module id */
    void *loader;               /* the loader's own record */
};

extern "C" struct module __this_module __attribute__((visibility("hidden")));
#define THIS_MODULE (&__this_module)

/* Use counts: a module cannot be unloaded while one is held. A get fails
 * while the module is going away. */
bool try_module_get(struct module *m);
void module_put(struct module *m);
int module_refcount(struct module *m);

struct plat_param_link {
    plat_param_link(struct kernel_param *p) { p->next = __this_module.params; __this_module.params = p; }
};
struct plat_param_desc {
    plat_param_desc(struct kernel_param *p, const char *d) { p->desc = d; }
};

#define __kparam_type_charp KPARAM_charp
#define __kparam_type_int KPARAM_int
#define __kparam_type_uint KPARAM_uint
#define __kparam_type_long KPARAM_long
#define __kparam_type_ulong KPARAM_ulong
#define __kparam_type_bool KPARAM_bool

/* module_param(var, type, perm): var is charp (char *), int, uint, long,
 * ulong or bool. A charp left unset at load stays NULL. */
#define module_param(var, type, perm)                                             \
    static struct kernel_param __param_##var = {#var, __kparam_type_##type, (void *)&var, nullptr, nullptr}; \
    static plat_param_link __param_link_##var(&__param_##var)
#define MODULE_PARM_DESC(var, text) static plat_param_desc __param_desc_##var(&__param_##var, text)

/* Static facts of a module that the loader reads from the file before it
 * opens it: "requires=NAME", and "exports=global" for the base module, whose
 * exported symbols later modules bind to. */
#define __MODINFO_CAT2(a, b) a##b
#define __MODINFO_CAT(a, b) __MODINFO_CAT2(a, b)
#define MODULE_INFO(tag, text) \
    static const char __MODINFO_CAT(__modinfo_, __COUNTER__)[] __attribute__((section(".modinfo"), used, aligned(1))) = #tag "=" text
#define MODULE_REQUIRES(name) MODULE_INFO(requires, name)
#define MODULE_EXPORTS_GLOBAL() MODULE_INFO(exports, "global")
#define MODULE_LICENSE(text) MODULE_INFO(license, text)
#define MODULE_DESCRIPTION(text) MODULE_INFO(description, text)

/* Marks a function or variable that the base module exports to later
 * modules; everything else in a module stays hidden. */
#define ZTC_EXPORT __attribute__((visibility("default")))
