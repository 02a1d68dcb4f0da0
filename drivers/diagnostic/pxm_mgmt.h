/* The management device "ztc-pxm": the one door from user space into every
 * kernel module. Module requests go by id to the callbacks components
 * register; register-file requests and events are served here. */
#pragma once

#include "kplat/kernel.h"
#include "kplat/fs.h"
#include "kplat/uaccess.h"

struct pxm_mgmt_s;

#define PXM_MGMT_SLOTS 2

/* Handles a module request: 0 when handled, else an error. The callback
 * copies the module's record from and to buf itself; compat 1 means the
 * caller is a 32-bit program with its own layout of that record. */
typedef int (*pxm_mgmt_fn_t)(void __user *buf, unsigned long len, int compat);

ZTC_EXPORT int pxmdebug_register_mgmt_callback(u32 mod_id, pxm_mgmt_fn_t fn);
ZTC_EXPORT int pxmdebug_unregister_mgmt_callback(u32 mod_id, pxm_mgmt_fn_t fn);

/* Inside the base module only. */
int pxm_create_mgmt_device(void);
void pxm_cleanup_mgmt_device(void);
int pxm_process_mgmt_request(struct pxm_mgmt_s *req, int compat);
long pxm_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
long pxm_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int pxm_release(struct inode *inode, struct file *file);
