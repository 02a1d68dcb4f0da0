/* proc entries at the proc root. A read handler is called once per read with
 * offset 0 and one page; a write handler gets the text in kernel memory. */
#pragma once

#include "kplat/types.h"

struct file;
struct module;

typedef int(read_proc_t)(char *page, char **start, off_t off, int count, int *eof, void *data);
typedef int(write_proc_t)(struct file *file, const char *buffer, unsigned long count, void *data);

struct proc_dir_entry {
    char name[64];
    mode_t mode;
    read_proc_t *read_proc;
    write_proc_t *write_proc;
    void *data;
    struct module *owner;
    struct plat_proc_impl *impl;
};

/* NULL when the name is taken, too long, or memory runs out. */
struct proc_dir_entry *plat_create_proc_entry(struct module *owner, const char *name, mode_t mode,
                                              struct proc_dir_entry *parent);
#define create_proc_entry(name, mode, parent) plat_create_proc_entry(THIS_MODULE, name, mode, parent)
/* Waits for handlers still running on the entry, then removes it. */
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
