/* A small character-device registry: each entry its own dynamic major and
 * name, served through bounce buffers, listed in the register file "info"
 * of the control "ztcmgmt". */
#pragma once

#include "kplat/kernel.h"
#include "kplat/fs.h"

#define NN_MAX_DEVS 362
#define NN_MINORS_PER_GW 15
#define NN_NAME_LEN 128
#define NN_CHUNK (128 * 1024)

struct pxmdebug_ctrl;

#define NN_STATE_FREE 1
#define NN_STATE_REGISTERED 2
#define NN_STATE_CLOSING 3

struct nn_dev_record;

struct nn_dev_ops {
    int (*read)(struct nn_dev_record *r, u64 off, u64 len, u64 *done, void *buf);
    int (*write)(struct nn_dev_record *r, u64 off, u64 len, u64 *done, const void *buf);
    int (*ioctl)(struct nn_dev_record *r, unsigned int cmd, void __user *arg);
};

struct nn_dev_record {
    u32 type, gwid, part_id, reserved0;
    u32 read_size, write_size, reserved1, erase_size, oob_size;
    u64 size;
    struct nn_dev_ops ops;
    void *priv;
    struct module *owner;
    char name[NN_NAME_LEN];
};

struct nn_dev_entry {
    u32 free;
    u32 minor;
    u32 use_count;
    u32 state;
    struct semaphore sem;
    struct nn_dev_record rec;
    int major;
};

/* The debug control's name, the generation's (qsim/nn_gen2.cpp, qsim_v3). */
extern const char nn_ctrl_name[];
extern int ztcmgmt_serialize_ioctl;
/* The control "ztcmgmt", which the NOR glue logs through too. */
extern struct pxmdebug_ctrl *nn_debugctrl;

int nn_register(struct nn_dev_record *rec, int *minor);
int nn_unregister(int minor);
int __nn_unregister(int minor);
int nn_cleanup(u32 gwid);
int nn_get(int minor);
void nn_put(int minor);
int nn_init_module(void);
void nn_exit_module(void);
