/* The generation-3 module's submodule stack. Rows arrive with the
 * submodules they start. */
#include "diagnostic/mega_module.h"
#include "port/enor/enor.h"
#include "port/src/module/port_mod.h"
#include "qsim/qsim_nor.h"

MODULE_REQUIRES("ztccommon");

static struct mega_submodule ztcv3_rows[] = {
    {"ztcport", flash_module_init, flash_module_shutdown, 'p', 0},
    {"ztcmgmt", qsim_nor_init, qsim_nor_exit, 'm', 0},
    {"enor", enor_module_init, enor_module_shutdown, 'E', 0},
};

struct mega_submodule *const ztc_stack = ztcv3_rows;
const int ztc_stack_rows = ARRAY_SIZE(ztcv3_rows);
const char *const valid_mod_list[] = {"", "p", "pm", "pms", "pmsD", "E", "Em"};
const int valid_mod_list_count = ARRAY_SIZE(valid_mod_list);
const char mega_default_mod_list[] = "pmsD";
const int mega_mod_list_limit = 15;
const char mega_proc_name[] = "ztcv3";
static_assert(mega_mod_list_limit <= MEGA_MOD_LIST_MAX);
