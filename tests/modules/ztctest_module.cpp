/* A module for the loader's tests: three rows that log their init and exit,
 * and a parameter that makes one of them fail. Built twice, as ztctesta and
 * ztctestb, to show that modules of one source keep separate state. */
#include "diagnostic/mega_module.h"
#include "diagnostic/pxmdebug.h"

#ifndef ZTC_TEST_MODULE
#error "ZTC_TEST_MODULE names the module"
#endif

MODULE_REQUIRES("ztccommon");

static char *fail;
module_param(fail, charp, 0444);
MODULE_PARM_DESC(fail, "Letter of the row whose init fails with -EIO.");

static char drive[2];

static int ztctest_init(char letter)
{
    printk("<6>%s: init %c\n", ZTC_TEST_MODULE, letter);
    if (fail && fail[0] == letter && !fail[1])
        return -EIO;
    return 0;
}

static void ztctest_exit(char letter)
{
    printk("<6>%s: exit %c\n", ZTC_TEST_MODULE, letter);
}

/* Row a holds a drive letter of the base module while it is loaded. */
static int ztctest_init_a(void)
{
    int rc = ztctest_init('a');
    if (rc)
        return rc;
    rc = pxmdebug_get_boot_drive_name("a", drive);
    if (rc)
        return rc;
    printk("<6>%s: drive %s\n", ZTC_TEST_MODULE, drive);
    return 0;
}

static void ztctest_exit_a(void)
{
    pxmdebug_put_boot_drive_name(drive);
    ztctest_exit('a');
}

static int ztctest_init_b(void) { return ztctest_init('b'); }
static void ztctest_exit_b(void) { ztctest_exit('b'); }
static int ztctest_init_c(void) { return ztctest_init('c'); }
static void ztctest_exit_c(void) { ztctest_exit('c'); }

static struct mega_submodule ztctest_rows[] = {
    {"a", ztctest_init_a, ztctest_exit_a, 'a', 0},
    {"b", ztctest_init_b, ztctest_exit_b, 'b', 0},
    {"c", ztctest_init_c, ztctest_exit_c, 'c', 0},
};

struct mega_submodule *const ztc_stack = ztctest_rows;
const int ztc_stack_rows = ARRAY_SIZE(ztctest_rows);
const char *const valid_mod_list[] = {"", "a", "ab", "abc"};
const int valid_mod_list_count = ARRAY_SIZE(valid_mod_list);
const char mega_default_mod_list[] = "a";
const int mega_mod_list_limit = 15;
const char mega_proc_name[] = ZTC_TEST_MODULE;
static_assert(mega_mod_list_limit <= MEGA_MOD_LIST_MAX);
