/* The NOR character devices' ioctls ("/dev/ztcmgmt<card>-<partition>"), as
 * the management library's firmware loader speaks them. Packed, little-endian. */
#pragma once

#include <stdint.h>

#define ZTCMGMT_NAME_LEN 128

/* Packed, so the 64-bit size sits unaligned at offset 4: 4 + 8 + 8 * 4 + 128 = 172 bytes. */
struct __attribute__((packed)) nn_info_ioctl {
    uint32_t type;
    uint64_t size;
    uint32_t erasesize;
    uint32_t writesize;
    uint32_t readsize;
    uint32_t eccsize;
    uint32_t oobsize;
    uint32_t gwid;
    uint32_t part_id;
    uint32_t is_dp;
    char name[ZTCMGMT_NAME_LEN];
};

struct __attribute__((packed)) nn_erase_ioctl {
    uint64_t start;
    uint64_t length;
};

struct __attribute__((packed)) nn_getbadblock_ioctl {
    uint64_t offset;
    uint64_t slicemask;
    uint64_t columnmask;
    uint8_t reason_code[8];
};

struct __attribute__((packed)) nn_wrallow_ioctl {
    int32_t wr;
};

#ifdef __cplusplus
static_assert(sizeof(struct nn_info_ioctl) == 172);
static_assert(sizeof(struct nn_erase_ioctl) == 16);
static_assert(sizeof(struct nn_getbadblock_ioctl) == 32);
static_assert(sizeof(struct nn_wrallow_ioctl) == 4);
#endif

/* An ioctl number embeds its argument's size in bits 16 to 29: 0x80AC4E01 carries 0xAC = 172, the
   size of nn_info_ioctl, with type 0x4E ('N') and number 1. A record that changes size needs a new
   number too. */
#define NN_IOC_INFO 0x80AC4E01u
#define NN_IOC_ERASE 0x40104E02u
#define NN_IOC_GETBADBLOCK 0xC0204E03u
#define NN_IOC_4 0x40084E04u
#define NN_IOC_WRALLOW 0xC0044E07u
