/* The command-I/O registry ("cio"): where the FTL offers its sparse-mode
 * devices to consumer modules outside the system, with the request header
 * those consumers build for a device's submit_io. */
#pragma once

#include "kplat/kernel.h"
#include "diagnostic/vreg.h"
#include "ztc_cio_ioctl.h"

struct pxmdebug_ctrl;
struct ndm_mempool;
struct ztc_cio_io;

#define ZTC_CIO_NAME_LEN 256
#define ZTC_CIO_FEATURE_ID 29
#define ZTC_CIO_DBUF_SIZE 131072

/* Consumer types: the owner of a namespace. */
enum ztc_cio_consumer {
    ZTC_CIO_UNKNOWN = 0,
    ZTC_CIO_QCACHE = 1,
    ZTC_CIO_QHA = 2,
    ZTC_CIO_QSHARE = 3,
    ZTC_CIO_QLVM = 4,
    ZTC_CIO_CONSUMERS
};

/* The FTL's operations; their contracts are the FTL's. */
struct ztc_cio_ops {
    int (*submit_io)(void *priv, struct ztc_cio_io *io);
    int (*ns_info)(void *priv, u32 qsid, void *info);
    int (*ns_open)(void *priv, u32 qsid);
    int (*ns_close)(void *priv, u32 qsid);
    int (*get_pvt_data)(void *priv, u32 qsid, void *buf, u32 len);
    int (*save_pvt_data)(void *priv, u32 qsid, const void *buf, u32 len);
    int (*save_ns_owner)(void *priv, u32 qsid, u32 owner);
    u32 (*get_marker_size)(void *priv);
    int (*get_init_marker)(void *priv, u32 qsid, void *marker);
    int (*get_current_marker)(void *priv, u32 qsid, void *marker);
    int (*get_lbn_count_between_markers)(void *priv, u32 qsid, const void *from, const void *to, u64 *count);
    int (*get_lbns_between_markers)(void *priv, u32 qsid, const void *from, const void *to, u64 *lbns, u32 n);
    u64 (*get_cio_base_size)(void *priv);
    u32 (*get_dev_features)(void *priv);
};

struct __attribute__((packed)) ztc_cio_dev_info {
    void *priv;                 /* the device's handle for the owner functions and operations */
    u32 features;
    u32 capability;
    u32 max_io_sect;            /* 512-byte sectors */
    u32 pad;
    u64 capacity;               /* 512-byte sectors */
    u32 ra_pages;
    u32 qsid;
    char name[ZTC_CIO_NAME_LEN];
};
static_assert(sizeof(struct ztc_cio_dev_info) == 296);
static_assert(offsetof(struct ztc_cio_dev_info, capacity) == 24);
static_assert(offsetof(struct ztc_cio_dev_info, qsid) == 36);
static_assert(offsetof(struct ztc_cio_dev_info, name) == 40);

struct ztc_cio_owner {
    int (*get_ref)(void *priv);
    int (*put_ref)(void *priv);
};

/* What a consumer gets for a device. */
struct ztc_cio_dev_desc {
    struct ztc_cio_ops ops;
    struct ztc_cio_dev_info info;
};

struct ztc_cio_entry {
    char name[ZTC_CIO_NAME_LEN];
    u32 refcount;               /* descriptions handed out and not returned */
    struct ztc_cio_ops ops;
    struct ztc_cio_dev_info info;
    struct ztc_cio_owner owner;
    struct list_head link;
};

struct ztc_cio_presence {
    char name[ZTC_CIO_NAME_LEN];
    u32 type;
    u32 qsid;
    struct list_head link;
};

typedef int (*ztc_cio_notify_fn)(const char *name, u32 qsid);

/* ---- Registrant side (the FTL) ------------------------------------------ */

ZTC_EXPORT int ztc_cio_register_block_device(const char *name, const struct ztc_cio_dev_info *info,
                                             const struct ztc_cio_ops *ops, const struct ztc_cio_owner *owner,
                                             int lock);
/* Removes the device whatever descriptions are still held: the FTL's
 * teardown relies on it. */
ZTC_EXPORT int ztc_cio_unregister_block_device(const char *name, int lock);
ZTC_EXPORT int ztc_do_notify_add(const char *name, u32 qsid, u32 type, int lock, int announce);
ZTC_EXPORT int ztc_do_notify_rem(const char *name, u32 qsid);
ZTC_EXPORT int ztc_cio_call_cleanup(const char *name, u32 qsid, u32 type, int lock);
ZTC_EXPORT int ztc_cio_call_io_ready(const char *name, u32 qsid, u32 type, int lock);
ZTC_EXPORT int ztc_cio_call_io_not_ready(const char *name, u32 qsid, u32 type, int lock);

/* ---- Consumer side -------------------------------------------------------- */

ZTC_EXPORT int ztc_register_notify_add_callback(ztc_cio_notify_fn fn, u32 type);
ZTC_EXPORT int ztc_unregister_notify_add_callback(u32 type);
ZTC_EXPORT int ztc_register_notify_cleanup_callback(ztc_cio_notify_fn fn, u32 type);
ZTC_EXPORT int ztc_unregister_notify_cleanup_callback(u32 type);
ZTC_EXPORT int ztc_register_notify_io_ready_callback(ztc_cio_notify_fn fn, u32 type);
ZTC_EXPORT int ztc_unregister_notify_io_ready_callback(u32 type);
ZTC_EXPORT int ztc_register_notify_io_not_ready_callback(ztc_cio_notify_fn fn, u32 type);
ZTC_EXPORT int ztc_unregister_notify_io_not_ready_callback(u32 type);
/* Takes a reference on the device. */
ZTC_EXPORT int ztc_cio_get_dev_info(const char *name, struct ztc_cio_dev_desc *out);
ZTC_EXPORT int ztc_cio_put_dev_info(const char *name, int lock);

/* ---- Control device, register file, submodule ------------------------------ */

int ztc_cio_register_chrdev(void);
void ztc_cio_unregister_chrdev(void);
long cio_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
long ztc_cio_handle_ioctl(unsigned int cmd, unsigned long arg);
int cio_info_show(struct seq_file *s, struct vreg *r, s64 *pos);
int ztc_cio_module_init(void);
void ztc_cio_module_deinit(void);

/* ---- Requests ---------------------------------------------------------------- */

#define ZTC_CIO_IO_MAGIC 0xc3c3c3c3a5a5a5a5ULL
#define ZTC_CIO_IO_VERSION 2
#define ZTC_CIO_UNIT_KIND 43
#define ZTC_CIO_MAX_UNITS 3
#define ZTC_CIO_MAX_SG 33
#define ZTC_CIO_MAX_SECTORS 256
#define ZTC_CIO_SECTOR 512

struct __attribute__((packed)) ztc_cio_sg {
    u64 addr;
    u32 flags;
    u32 len;                    /* bytes */
};
static_assert(sizeof(struct ztc_cio_sg) == 16);

struct __attribute__((packed)) ztc_cio_unit {
    s32 kind;
    s32 nsg;
    struct ztc_cio_sg *sg;      /* its first scatter entry */
    u64 start;                  /* sectors */
    u64 len;
    u8 rsvd[24];
};
static_assert(sizeof(struct ztc_cio_unit) == 56);

/* The header of a request; the device's own fields follow it. */
struct __attribute__((packed)) ztc_cio_io {
    u64 magic;
    u32 version;
    u32 word0;                  /* the caller's two words, for submit_io */
    u32 word1;
    u32 rsvd20;
    u8 zone[3][32];
    u64 rsvd120;
    u8 rsvd128[16];
    u64 rsvd144;
    u64 rsvd152;
    u32 rsvd160;
    u32 nunits;
    struct ztc_cio_unit units[ZTC_CIO_MAX_UNITS];
    u8 rsvd336[184];
    struct ztc_cio_sg sg[ZTC_CIO_MAX_SG];
    u64 rsvd1048;
    u64 rsvd1056;
    u64 rsvd1064;
    u32 rsvd1072;
    u32 rsvd1076;
};
static_assert(sizeof(struct ztc_cio_io) == 1080);
static_assert(offsetof(struct ztc_cio_io, zone) == 24);
static_assert(offsetof(struct ztc_cio_io, rsvd120) == 120);
static_assert(offsetof(struct ztc_cio_io, rsvd128) == 128);
static_assert(offsetof(struct ztc_cio_io, rsvd160) == 160);
static_assert(offsetof(struct ztc_cio_io, nunits) == 164);
static_assert(offsetof(struct ztc_cio_io, units) == 168);
static_assert(offsetof(struct ztc_cio_io, rsvd336) == 336);
static_assert(offsetof(struct ztc_cio_io, sg) == 520);
static_assert(offsetof(struct ztc_cio_io, rsvd1048) == 1048);
static_assert(offsetof(struct ztc_cio_io, rsvd1076) == 1076);

/* The host's scatter-gather array. */
struct __attribute__((packed)) ztc_cio_host_elem {
    u64 ma;                     /* machine address */
    u32 len;
    u32 rsvd;
};
struct __attribute__((packed)) ztc_cio_host_sg {
    u32 rsvd0;
    u32 count;
    u8 rsvd8[16];
    struct ztc_cio_host_elem elem[];
};
static_assert(sizeof(struct ztc_cio_host_elem) == 16);
static_assert(offsetof(struct ztc_cio_host_sg, count) == 4);
static_assert(offsetof(struct ztc_cio_host_sg, elem) == 24);

struct ztc_cio_extent {
    u64 start;                  /* sectors */
    u64 len;
};

/* Where the data of a host array stands: an element and a byte offset in it. */
struct ztc_cio_sg_pos {
    u32 elem;
    u32 off;
};

ZTC_EXPORT void ztc_cio_init(struct ztc_cio_io *io, u32 word0, u32 word1);
/* Returns the whole-block flag as given. */
ZTC_EXPORT int unaligned_extents(const struct ztc_cio_extent *ext, struct ztc_cio_extent *head,
                                 struct ztc_cio_extent *tail, int whole_block, u32 shift);
/* cmd is the host array the request's data lies in. */
ZTC_EXPORT int cio_init_bio_extents(struct ztc_cio_io *io, const struct ztc_cio_host_sg *cmd, u64 start, u32 len,
                                    u32 elem, u32 off, int split, const u64 *addr_tbl, u32 shift,
                                    struct ztc_cio_sg_pos *out);
/* Returns the bytes added, or a negative errno. */
ZTC_EXPORT int cio_add_unit(struct ztc_cio_io *io, struct ztc_cio_unit *unit, const struct ztc_cio_host_sg *sg,
                            u32 elem, u32 off, u32 bytes, const u64 *addr_tbl, struct ztc_cio_sg_pos *out);

ZTC_EXPORT int ztc_cio_create_pool(struct pxmdebug_ctrl *ctrl, struct ndm_mempool **out, const char *name,
                                   u32 obj_size, u32 align, int min, int *freeze);
ZTC_EXPORT void ztc_cio_destroy_pool(struct ndm_mempool *pool);
ZTC_EXPORT struct ztc_cio_io *ztc_cio_get_io(struct ndm_mempool *pool, int may_wait);
ZTC_EXPORT void ztc_cio_put_io(struct ndm_mempool *pool, struct ztc_cio_io *io);
ZTC_EXPORT int ztc_cio_get_multi_io(struct ndm_mempool *pool, u32 count, struct ztc_cio_io **ios, int may_wait);
ZTC_EXPORT void ztc_cio_put_multi_io(struct ndm_mempool *pool, u32 count, struct ztc_cio_io **ios);
