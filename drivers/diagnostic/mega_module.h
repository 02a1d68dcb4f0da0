/* The submodule stack loader, compiled into every kernel module. The module's
 * own table file defines the symbols below; the loader reads nothing else. */
#pragma once

#include "kplat/kernel.h"

/* Room of the active stack string: the longest limit of any module. */
#define MEGA_MOD_LIST_MAX 15

struct mega_submodule {
    const char *name;
    int (*init)(void);
    void (*exit)(void);
    int letter;
    int loaded;
};

/* Defined by the module's table file. */
extern struct mega_submodule *const ztc_stack;  /* NULL while a module has no rows */
extern const int ztc_stack_rows;
extern const char *const valid_mod_list[];
extern const int valid_mod_list_count;
extern const char mega_default_mod_list[];
extern const int mega_mod_list_limit;     /* at most MEGA_MOD_LIST_MAX */
extern const char mega_proc_name[];

extern "C" {
__attribute__((visibility("default"))) int init_module(void);
__attribute__((visibility("default"))) void cleanup_module(void);
}

void mega_module_exit_internal(void);
int megaproc_read(char *page, char **start, off_t off, int count, int *eof, void *data);
int megaproc_write(struct file *file, const char *buffer, unsigned long count, void *data);
