/* A register file: a named text entry a component publishes under one of its
 * debug controls. The record belongs to its creator and is often embedded in
 * a larger structure. */
#pragma once

#include "kplat/kernel.h"

struct vreg;
struct pxmdebug_ctrl;

/* Single-part read: writes at most len bytes, returns the bytes written. */
typedef int (*vreg_show_t)(struct vreg *r, char *buf, size_t len);
/* Multi-part read: appends item *pos to the sequence; an append that does not
 * fit marks it full. */
typedef int (*vreg_seq_show_t)(struct seq_file *s, struct vreg *r, s64 *pos);
/* Returns the bytes consumed or a negative errno. */
typedef int (*vreg_write_t)(struct vreg *r, u64 val, const char *buf, size_t len);

#define VREG_NAME_LEN 64

/* Flag bits. */
#define VREG_READABLE 0x1
#define VREG_WRITABLE 0x2
#define VREG_INDIRECT 0x4   /* value is the address of a 64-bit word */
#define VREG_ADVANCED 0x8   /* linked only while the debug lock is open */
#define VREG_PRIVBUF 0x20   /* value is a private buffer of the file */
#define VREG_NOLINK 0x40
#define VREG_OWNER 0x80
#define VREG_MULTIPART 0x100

struct vreg {
    char name[VREG_NAME_LEN];
    u64 value;
    /* Which member is live follows VREG_MULTIPART. */
    union {
        vreg_show_t show;
        vreg_seq_show_t seq_show;
    };
    vreg_write_t write;
    s64 item_count;
    u64 flags;
    void *priv;
    struct pxmdebug_ctrl *ctrl;
    struct semaphore sem;
    struct list_head link;
};
