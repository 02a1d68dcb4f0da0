/* Character devices. A registered device is one node, named as registered;
 * user programs reach it through the host's device transport, in-process
 * tests through plat_dev_open (kplat/host.h). */
#pragma once

#include <linux/ioctl.h>
#include "kplat/types.h"

#ifndef __user
#define __user
#endif

struct module;

#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
#define MKDEV(ma, mi) (((dev_t)(ma) << MINORBITS) | (mi))

#define FMODE_READ 0x1u
#define FMODE_WRITE 0x2u

struct inode {
    dev_t i_rdev;
    void *i_private;
};
static inline unsigned int imajor(const struct inode *i) { return MAJOR(i->i_rdev); }
static inline unsigned int iminor(const struct inode *i) { return MINOR(i->i_rdev); }

struct file_operations;

struct file {
    unsigned int f_mode;        /* FMODE_READ / FMODE_WRITE from the open flags */
    unsigned int f_flags;       /* the open flags as given */
    loff_t f_pos;
    void *private_data;
    const struct file_operations *f_op;
    struct inode *f_inode;
    struct plat_file_impl *impl;
};

/* A missing read or write gives -EINVAL, a missing ioctl -ENOTTY, a missing
 * llseek -ESPIPE. 32-bit callers go to compat_ioctl where there is one. */
struct file_operations {
    struct module *owner;
    loff_t (*llseek)(struct file *, loff_t, int);
    ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
    ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
    long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
    long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
    int (*open)(struct inode *, struct file *);
    int (*release)(struct inode *, struct file *);
};

/* major 0 asks for a dynamic major, which is returned; -EBUSY for a name in
 * use. Opening takes a use reference on fops->owner. */
int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops);
/* Interrupts calls in progress and waits for them, releases every open file,
 * then removes the node; later calls on those files get -ENODEV. */
void unregister_chrdev(unsigned int major, const char *name);
