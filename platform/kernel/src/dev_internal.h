/* Between the character devices (open files, dispatch, user copies) and the
 * transport that serves them to other processes. Driver code never sees this. */
#pragma once

#include <string>

#include "kplat/fs.h"
#include "kplat/host.h"

/* The caller a device call is served for: copy_from_user and copy_to_user on
 * the calling thread go to it while a plat_user_scope is active. Both return
 * the bytes NOT copied; a bad address is a short copy, never a crash. */
struct plat_user_ctx {
    virtual ~plat_user_ctx() = default;
    virtual unsigned long read(void *to, u64 from, unsigned long n) = 0;
    virtual unsigned long write(u64 to, const void *from, unsigned long n) = 0;
    bool compat32 = false;
};

/* Makes ctx the current caller of this thread for the scope's life. An
 * address space taken from it (get_task_mm) is marked gone when the scope
 * ends, after any copy through it in progress; only then may ctx go. */
struct plat_user_scope {
    explicit plat_user_scope(plat_user_ctx *ctx);
    ~plat_user_scope();
    plat_user_scope(const plat_user_scope &) = delete;
    plat_user_scope &operator=(const plat_user_scope &) = delete;
    plat_user_ctx *prev;
    struct mm_struct *prev_mm;
};

/* A caller in this process: addresses are the program's own, read and written
 * safely (a fault gives a short copy). */
plat_user_ctx *plat_user_ctx_self(bool compat32);

/* Open files as the transport and the in-process calls hold them. The call
 * runs on the calling thread, whose task stands for the caller; ctx serves
 * its user copies. Results are the kernel's (negative errno). */
int plat_dev_file_open(const std::string &name, int flags, bool compat32, struct plat_dev_file **out);
long plat_dev_file_ioctl(struct plat_dev_file *f, unsigned int cmd, unsigned long arg, plat_user_ctx *ctx);
ssize_t plat_dev_file_read(struct plat_dev_file *f, u64 ubuf, size_t count, plat_user_ctx *ctx);
ssize_t plat_dev_file_write(struct plat_dev_file *f, u64 ubuf, size_t count, plat_user_ctx *ctx);
loff_t plat_dev_file_lseek(struct plat_dev_file *f, loff_t offset, int whence);
/* Release runs once no call on the file is in progress. */
int plat_dev_file_close(struct plat_dev_file *f);
/* Ends the waits of the calls in progress on the file with a pending signal
 * (their task's signal_pending turns true and they are woken). */
void plat_dev_file_interrupt(struct plat_dev_file *f);

/* The transport learns of nodes as they come and go. */
struct plat_dev_listener {
    void (*added)(const std::string &name);
    void (*removed)(const std::string &name);
};
void plat_dev_set_listener(const struct plat_dev_listener *l);
