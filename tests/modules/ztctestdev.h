/* The test device "ztctest" of the module ztctestdev: a 256 KB buffer that
 * reads, writes and seeks like a file, and an ioctl whose record points to a
 * second buffer in the caller. User programs include this as it is. */
#pragma once

#include <linux/ioctl.h>
#include <stddef.h>
#include <stdint.h>

#define ZTCTEST_NODE "ztctest"
#define ZTCTEST_SIZE (256u * 1024u)

/* What a record's op asks for. */
#define ZTCTEST_OP_GET 1u   /* the device buffer from offset 0 into the caller's buffer */
#define ZTCTEST_OP_PUT 2u   /* the caller's buffer into the device buffer at offset 0 */

/* The record of a 64-bit caller; a 32-bit caller may send it too, as its
 * layout is the same in both builds. len is the bytes asked for on the way
 * in (at most ZTCTEST_SIZE are moved) and the bytes moved on the way out;
 * the ioctl returns the bytes moved as well. */
struct ztctest_rec {
    uint64_t addr;
    uint32_t len;
    uint32_t op;
};
static_assert(sizeof(struct ztctest_rec) == 16, "ztctest_rec");
static_assert(offsetof(struct ztctest_rec, len) == 8, "ztctest_rec.len");
static_assert(offsetof(struct ztctest_rec, op) == 12, "ztctest_rec.op");

/* The same record with a 32-bit caller's pointer. */
struct ztctest_rec32 {
    uint32_t addr;
    uint32_t len;
    uint32_t op;
};
static_assert(sizeof(struct ztctest_rec32) == 12, "ztctest_rec32");
static_assert(offsetof(struct ztctest_rec32, len) == 4, "ztctest_rec32.len");
static_assert(offsetof(struct ztctest_rec32, op) == 8, "ztctest_rec32.op");

#define ZTCTEST_IOC_COPY _IOWR('t', 1, struct ztctest_rec)      /* 0xC0107401 */
#define ZTCTEST_IOC_COPY32 _IOWR('t', 1, struct ztctest_rec32)  /* 0xC00C7401, 32-bit callers only */
/* Sleeps until the caller is interrupted, then fails with EINTR. */
#define ZTCTEST_IOC_WAIT _IO('t', 2)                            /* 0x00007402 */

static_assert(ZTCTEST_IOC_COPY == 0xC0107401u, "ZTCTEST_IOC_COPY");
static_assert(ZTCTEST_IOC_COPY32 == 0xC00C7401u, "ZTCTEST_IOC_COPY32");
static_assert(ZTCTEST_IOC_WAIT == 0x7402u, "ZTCTEST_IOC_WAIT");
