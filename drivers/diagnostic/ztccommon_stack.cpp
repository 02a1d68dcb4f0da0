/* The base module's submodule stack. Its exports are visible to the modules
 * loaded after it. */
#include "diagnostic/mega_module.h"
#include "diagnostic/pxmdebug.h"
#include "cio/ztc_cio.h"
#include "busif/htgw.h"

MODULE_EXPORTS_GLOBAL();

static struct mega_submodule ztccommon_rows[] = {
    {"ztcdebug", pxmdebug_init, pxmdebug_exit, 'd', 0},
    {"ztcinit", htgw_init, htgw_exit, 'i', 0},
    {"cio", ztc_cio_module_init, ztc_cio_module_deinit, 'c', 0},
};

struct mega_submodule *const ztc_stack = ztccommon_rows;
const int ztc_stack_rows = ARRAY_SIZE(ztccommon_rows);
const char *const valid_mod_list[] = {"", "d", "di", "dic"};
const int valid_mod_list_count = ARRAY_SIZE(valid_mod_list);
const char mega_default_mod_list[] = "dic";
const int mega_mod_list_limit = 5;
const char mega_proc_name[] = "ztccommon";
static_assert(mega_mod_list_limit <= MEGA_MOD_LIST_MAX);

extern "C" {
ZTC_EXPORT int common_multi_mega_module_init(void)
{
    return init_module();
}

ZTC_EXPORT void common_multi_mega_module_exit(void)
{
    cleanup_module();
}
}
