/* The generation-3 module's submodule stack. Rows arrive with the
 * submodules they start; until then only the empty stack loads. */
#include "diagnostic/mega_module.h"

MODULE_REQUIRES("ztccommon");

struct mega_submodule *const ztc_stack = nullptr;
const int ztc_stack_rows = 0;
const char *const valid_mod_list[] = {"", "p", "pm", "pms", "pmsD", "E", "Em"};
const int valid_mod_list_count = ARRAY_SIZE(valid_mod_list);
const char mega_default_mod_list[] = "pmsD";
const int mega_mod_list_limit = 15;
const char mega_proc_name[] = "ztcv3";
static_assert(mega_mod_list_limit <= MEGA_MOD_LIST_MAX);
