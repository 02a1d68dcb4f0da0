/* The submodule ztcmgmt ('m'): every NOR partition of every ready card a
 * character device, through the NOR layer's user callbacks. */
#pragma once

#include "kplat/kernel.h"
#include "port/enor/enor.h"
#include "qsim/nn.h"

#define QSIM_NOR_SLOTS 360
#define QSIM_NOR_RO_MASK 0x49c

struct qsim_nor_slot {
    struct nn_dev_record rec;
    char name[NN_NAME_LEN];
    struct enor_part *part;
    struct enor_params params;
    u32 read_only;              /* all ones: read-only */
    s32 minor;                  /* -1: free */
};

int qsim_nor_init(void);
void qsim_nor_exit(void);
int qsim_nor_init_one(u32 gwid, s32 part_id, void *data);
int qsim_nor_cleanup(u32 gwid, s32 part_id, void *data);
int qsim_nor_read(struct nn_dev_record *r, u64 off, u64 len, u64 *done, void *buf);
int qsim_nor_write(struct nn_dev_record *r, u64 off, u64 len, u64 *done, const void *buf);
int qsim_nor_ioctl(struct nn_dev_record *r, unsigned int cmd, void __user *arg);
