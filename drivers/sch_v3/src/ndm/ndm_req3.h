/* The request records the FTL back end hands to the physical-block command
 * builders. Their bytes are shared with the FTL, so every offset is pinned.
 * The FTL calls the three read-entry flags starts-run, continues-run and
 * buffer-break: they are `prot`, `more` and `no_merge` here. */
#pragma once

#include <cstddef>

#include "kplat/kernel.h"

#define PBN_READ_MAX_LEN 4096
#define PBN_READ_MAX_ENT 8          /* 4096 bytes of one sector at most each */
#define PBN_WRITE_MAX_ENT 8
#define USB_WRITE_MAX_SECT 4
#define USB_WRITE_CG2 0x10000000    /* the commands go into group 2 */

struct __attribute__((packed)) pbn_read_ent {
    u64 off;                        /* zone offset */
    u64 ref_tag;
    u64 dma;
    u64 host;
    u16 len;                        /* one sector at most */
    u8 rsvd0;                       /* not read by the builder */
    u8 prot;
    u8 more;                        /* more of this page follows */
    u8 no_merge;
    u8 rsvd1[10];
};

struct __attribute__((packed)) pbn_read_req {
    u16 count;
    u16 len;                        /* at most PBN_READ_MAX_LEN */
    u32 flags;
    struct pbn_read_ent ent[PBN_READ_MAX_ENT];
};

struct __attribute__((packed)) pbn_write_ent {
    u64 off;
    u64 ref_tag;
    u64 dma;
    u64 host;
    u16 len;
    u8 mirror_col;
    u8 prot;
    u8 rsvd0;                       /* not read by the builder */
    u8 has_data;
};

struct __attribute__((packed)) pbn_write_req {
    u16 count;                      /* 1 to PBN_WRITE_MAX_ENT */
    u16 len;
    u64 flags;
    struct pbn_write_ent ent[PBN_WRITE_MAX_ENT];
};

struct __attribute__((packed)) usb_write_req {
    u64 off[USB_WRITE_MAX_SECT];
    u64 host;
    u64 dma[USB_WRITE_MAX_SECT];
    u64 ref_tag;
    u32 sect_len;
    u32 count;                      /* 1 to USB_WRITE_MAX_SECT */
    u32 flags;
};

static_assert(sizeof(struct pbn_read_ent) == 48);
static_assert(offsetof(struct pbn_read_ent, ref_tag) == 8 && offsetof(struct pbn_read_ent, dma) == 16);
static_assert(offsetof(struct pbn_read_ent, host) == 24 && offsetof(struct pbn_read_ent, len) == 32);
static_assert(offsetof(struct pbn_read_ent, prot) == 35 && offsetof(struct pbn_read_ent, more) == 36);
static_assert(offsetof(struct pbn_read_ent, no_merge) == 37);
static_assert(offsetof(struct pbn_read_req, len) == 2 && offsetof(struct pbn_read_req, flags) == 4);
static_assert(offsetof(struct pbn_read_req, ent) == 8 && sizeof(struct pbn_read_req) == 8 + 8 * 48);

static_assert(sizeof(struct pbn_write_ent) == 38);
static_assert(offsetof(struct pbn_write_ent, len) == 32 && offsetof(struct pbn_write_ent, mirror_col) == 34);
static_assert(offsetof(struct pbn_write_ent, prot) == 35 && offsetof(struct pbn_write_ent, has_data) == 37);
static_assert(offsetof(struct pbn_write_req, flags) == 4 && offsetof(struct pbn_write_req, ent) == 12);
static_assert(sizeof(struct pbn_write_req) == 12 + 8 * 38);

static_assert(offsetof(struct usb_write_req, host) == 32 && offsetof(struct usb_write_req, dma) == 40);
static_assert(offsetof(struct usb_write_req, ref_tag) == 72 && offsetof(struct usb_write_req, sect_len) == 80);
static_assert(offsetof(struct usb_write_req, count) == 84 && offsetof(struct usb_write_req, flags) == 88);
static_assert(sizeof(struct usb_write_req) == 92);
