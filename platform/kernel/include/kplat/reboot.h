/* Notifier chains: reboot notifiers run when the host reboots. */
#pragma once

#include "kplat/types.h"

struct notifier_block;
typedef int (*notifier_fn_t)(struct notifier_block *nb, unsigned long action, void *data);

struct notifier_block {
    notifier_fn_t notifier_call;
    struct notifier_block *next;
    int priority;                   /* higher runs first */
};

#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000

#define SYS_DOWN 0x0001
#define SYS_RESTART SYS_DOWN
#define SYS_HALT 0x0002
#define SYS_POWER_OFF 0x0003

/* 0; registering a block twice is a BUG. */
int register_reboot_notifier(struct notifier_block *nb);
/* 0, or -ENOENT for a block not registered. */
int unregister_reboot_notifier(struct notifier_block *nb);
