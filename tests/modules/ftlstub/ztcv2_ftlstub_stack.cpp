/* ztcv2_ftlstub's submodule stack: ztcv2's rows with the FTL stand-in as
 * the drive submodule. Loaded instead of ztcv2, never shipped. */
#include "diagnostic/mega_module.h"
#include "port/enor/enor.h"
#include "port/src/module/port_mod.h"
#include "qsim/qsim_nor.h"
#include "ndm/ndm_lifecycle.h"
#include "ftlstub.h"

MODULE_REQUIRES("ztccommon");

static struct mega_submodule ftlstub_rows[] = {
    {"ztcport", flash_module_init, flash_module_shutdown, 'p', 0},
    {"ztcmgmt", qsim_nor_init, qsim_nor_exit, 'm', 0},
    {"enor", enor_module_init, enor_module_shutdown, 'E', 0},
    {"ztcsch", ndm_module_init, ndm_module_exit, 's', 0},
    {"ftlstub", pxm_module_init, pxm_module_exit, 'D', 0},
};

struct mega_submodule *const ztc_stack = ftlstub_rows;
const int ztc_stack_rows = ARRAY_SIZE(ftlstub_rows);
const char *const valid_mod_list[] = {"", "p", "pm", "pms", "pmsD", "E", "Em"};
const int valid_mod_list_count = ARRAY_SIZE(valid_mod_list);
const char mega_default_mod_list[] = "pmsD";
const int mega_mod_list_limit = 15;
/* It stands in for ztcv2, so it answers under ztcv2's name. */
const char mega_proc_name[] = "ztcv2";
static_assert(mega_mod_list_limit <= MEGA_MOD_LIST_MAX);
