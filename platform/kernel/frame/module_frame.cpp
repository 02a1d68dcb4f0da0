/* Compiled into every kernel module: the module's own record. The loader
 * finds it through the one entry below, looked up in this object alone. */
#include "kplat/module.h"

extern "C" {
struct module __this_module;

__attribute__((visibility("default"))) struct module *plat_module_record(void)
{
    return &__this_module;
}
}
