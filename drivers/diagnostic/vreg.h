/* A register file: a named text entry a component publishes under one of its
 * debug controls. The record belongs to its creator and is often embedded in
 * a larger structure. */
#pragma once

#include "kplat/kernel.h"
#include "kplat/uaccess.h"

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

/* Room of an answer, and the fallback answer buffer used under buf_mutex
 * when no memory is free. */
#define PXM_PROC_BUF_SIZE 65536
/* Write text at or above this size is refused. */
#define PXM_PROC_MAX_INPUT 4096

struct pxm_proc_s;

/* Fills rec and links it under ctrl. value is a number, or with
 * VREG_PRIVBUF the size of the file's private buffer. suffix 0: none. */
ZTC_EXPORT int init_reg_single2(u64 value, struct vreg *rec, const char *name, char suffix, u64 flags,
                                struct pxmdebug_ctrl *ctrl, void *priv);
/* Removes count records laid end to end; a request still using one finishes
 * first. Records without a control are skipped. */
ZTC_EXPORT void cleanup_some_registers2(struct vreg *first, int count);
ZTC_EXPORT int pxmdebug_seq_default_show(struct seq_file *s, struct vreg *r, s64 *pos);
ZTC_EXPORT int pxmdebug_seq_default_write(struct vreg *r, u64 val, const char *buf, size_t len);

/* Inside the base module only. */
int pxm_process_proc_request(struct pxm_proc_s *req);
int ztcproc_ls(struct pxmdebug_ctrl *ctrl, const char *filename, char *buf, size_t *len);
int ztcproc_do_write(const char __user *buf, size_t len, struct vreg *r, s64 *pos);
int proc_init(void);
extern char read_ops_buffer[PXM_PROC_BUF_SIZE];
extern struct semaphore buf_mutex;
