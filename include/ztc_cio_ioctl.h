/* The command-I/O control device "ztc-cio-ctrl": its one request, shared by
 * the kernel and user programs. No pointers and fixed-width fields only, so
 * 64-bit and 32-bit callers use the same bytes and the device needs no
 * compat entry. */
#ifndef ZTC_CIO_IOCTL_H
#define ZTC_CIO_IOCTL_H

#include <stddef.h>
#include <stdint.h>
#include <linux/ioctl.h>

#define ZTC_CIO_CTRL_NAME "ztc-cio-ctrl"
#define ZTC_CIO_INFO_NAME_OFF 37

/* A device's description by name: the caller fills name, the kernel the
 * rest. */
struct __attribute__((packed)) ztc_cio_info_req {
    uint32_t features;
    uint32_t capability;
    uint32_t max_io_sect;
    uint32_t rsvd0;
    uint64_t capacity;          /* 512-byte sectors */
    uint32_t ra_pages;
    uint32_t qsid;
    uint8_t rsvd1[5];
    char name[251];             /* zero-terminated; byte 287 is forced to 0 */
};

#ifdef __cplusplus
static_assert(sizeof(struct ztc_cio_info_req) == 288, "ztc_cio_info_req");
static_assert(offsetof(struct ztc_cio_info_req, capacity) == 16, "capacity");
static_assert(offsetof(struct ztc_cio_info_req, ra_pages) == 24, "ra_pages");
static_assert(offsetof(struct ztc_cio_info_req, qsid) == 28, "qsid");
static_assert(offsetof(struct ztc_cio_info_req, name) == ZTC_CIO_INFO_NAME_OFF, "name");
#else
_Static_assert(sizeof(struct ztc_cio_info_req) == 288, "ztc_cio_info_req");
_Static_assert(offsetof(struct ztc_cio_info_req, name) == ZTC_CIO_INFO_NAME_OFF, "name");
#endif

#define ZTC_CIO_IOC_GET_INFO _IOWR('B', 1, struct ztc_cio_info_req)

#ifdef __cplusplus
static_assert(ZTC_CIO_IOC_GET_INFO == 0xC1204201u, "ioctl number");
#endif

#endif
