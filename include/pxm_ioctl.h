/* Records and ioctl numbers of the management device "ztc-pxm", shared by the
 * kernel and user programs. The layouts are the ones the caller's own build
 * produces (64-bit or 32-bit); the kernel reads a 32-bit caller's records
 * through the explicit *_s32 layouts below. Plain fixed-width types only:
 * this header compiles for 64-bit and -m32 user programs alike. */
#ifndef PXM_IOCTL_H
#define PXM_IOCTL_H

#include <stddef.h>
#include <stdint.h>

#define PXM_MGMT_VERSION 1
#define PXM_PROC_VERSION 1
#define ASYNC_EVENT_VERSION 1

#define PXM_MGMT_MAX_MODULES 20
#define PXM_PROC_FILENAME_LEN 256
#define PXM_PROC_MODNAME_LEN 32
#define PXM_PROC_MAX_BUF 65536

/* proc_flags */
enum proc_flags {
    PXM_PROC_READS = 'r',
    PXM_PROC_WRITES = 'w',
    PXM_PROC_LS = 'l',
    PXM_PROC_DIR = 'd',
};

/* Module request: routed by mod_id to a registered management callback, which
 * reads and answers the module's own record at buf. */
struct __attribute__((packed)) pxm_mgmt_s {
    uint32_t version;
    uint32_t mod_id;
    void *buf;
    unsigned long len;
};

/* Register-file request. */
struct __attribute__((packed)) pxm_proc_s {
    uint32_t version;
    int64_t iterator;       /* -1 once the file is complete */
    uint32_t flag;          /* proc_flags */
    char filename[PXM_PROC_FILENAME_LEN];
    char modname[PXM_PROC_MODNAME_LEN];
    char *buf;
    unsigned long len;      /* buffer length in, answer length out */
    uint8_t blocking;
};

/* Event between the processes holding the device open. */
struct __attribute__((packed)) async_event {
    uint32_t version;
    uint32_t type;
    uint32_t subtype;
    uint32_t pad;
    uint64_t length;        /* in an answer: the bytes delivered */
    uint64_t data;          /* caller's address of the data block */
};

/* A 32-bit caller's layouts, as the kernel reads them. */
struct __attribute__((packed)) pxm_mgmt_s32 {
    uint32_t version;
    uint32_t mod_id;
    uint32_t buf;
    uint32_t len;
};

struct __attribute__((packed)) pxm_proc_s32 {
    uint32_t version;
    int64_t iterator;
    uint32_t flag;
    char filename[PXM_PROC_FILENAME_LEN];
    char modname[PXM_PROC_MODNAME_LEN];
    uint32_t buf;
    uint32_t len;
    uint8_t blocking;
};

#ifdef __cplusplus
#define PXM_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define PXM_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#if UINTPTR_MAX == 0xffffffffffffffffULL
PXM_STATIC_ASSERT(sizeof(struct pxm_proc_s) == 321, "pxm_proc_s is 321 bytes in 64-bit");
PXM_STATIC_ASSERT(offsetof(struct pxm_proc_s, buf) == 304, "pxm_proc_s.buf at 304");
PXM_STATIC_ASSERT(offsetof(struct pxm_proc_s, blocking) == 320, "pxm_proc_s.blocking at 320");
PXM_STATIC_ASSERT(sizeof(struct pxm_mgmt_s) == 24, "pxm_mgmt_s is 24 bytes in 64-bit");
#elif UINTPTR_MAX == 0xffffffffU
PXM_STATIC_ASSERT(sizeof(struct pxm_proc_s) == 313, "pxm_proc_s is 313 bytes in 32-bit");
PXM_STATIC_ASSERT(offsetof(struct pxm_proc_s, blocking) == 312, "pxm_proc_s.blocking at 312");
PXM_STATIC_ASSERT(sizeof(struct pxm_mgmt_s) == 16, "pxm_mgmt_s is 16 bytes in 32-bit");
#else
#error "unsupported pointer size"
#endif
PXM_STATIC_ASSERT(sizeof(struct async_event) == 32, "async_event is 32 bytes");
PXM_STATIC_ASSERT(offsetof(struct async_event, length) == 16, "async_event.length at 16");
PXM_STATIC_ASSERT(sizeof(struct pxm_mgmt_s32) == 16, "pxm_mgmt_s32 is 16 bytes");
PXM_STATIC_ASSERT(sizeof(struct pxm_proc_s32) == 313, "pxm_proc_s32 is 313 bytes");
PXM_STATIC_ASSERT(offsetof(struct pxm_proc_s32, buf) == 304, "pxm_proc_s32.buf at 304");
PXM_STATIC_ASSERT(offsetof(struct pxm_proc_s32, blocking) == 312, "pxm_proc_s32.blocking at 312");

/* ioctl numbers, type 'V'. Written out rather than built with _IOWR so the
 * header needs no system header; the sizes in them are the caller's record. */
#define PXM_IOC_TYPE 'V'
#define PXM_IOC_ASYNC_REGISTER 0x5600u
#define PXM_IOC_ASYNC_UNREGISTER 0x5601u
#define PXM_IOC_ASYNC_PUT 0x40205601u          /* write, 32 bytes */
#define PXM_IOC_ASYNC_GET 0x80205600u          /* read, 32 bytes */
#define PXM_IOC_MGMT 0xC0185600u               /* read-write, 24 bytes */
#define PXM_IOC_PROC 0xC1415600u               /* read-write, 321 bytes */
#define PXM_IOC_MGMT32 0xC0105600u             /* 32-bit caller, 16 bytes */
#define PXM_IOC_PROC32 0xC1395600u             /* 32-bit caller, 313 bytes */

/* The numbers a program of this build uses. */
#if UINTPTR_MAX == 0xffffffffffffffffULL
#define PXM_IOC_MGMT_NATIVE PXM_IOC_MGMT
#define PXM_IOC_PROC_NATIVE PXM_IOC_PROC
#else
#define PXM_IOC_MGMT_NATIVE PXM_IOC_MGMT32
#define PXM_IOC_PROC_NATIVE PXM_IOC_PROC32
#endif

#define PXM_DEVICE_NAME "ztc-pxm"

#endif
