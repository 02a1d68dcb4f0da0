/* The NOR partition layer every other part of the system stores NOR data
 * through: normal partitions pass requests to the chip driver, enhanced
 * ones rewrite logical erase blocks power-safely through a spare PEB. Also
 * the NOR-only submodule ('E') that brings up just a card's NOR. */
#pragma once

#include "kplat/kernel.h"
#include "port/enor/ynor.h"
#include "diagnostic/vreg.h"

struct pxmdebug_ctrl;

#define ENOR_MAX_GWS 24
#define ENOR_MAX_PARTS 12
#define ENOR_CAP_ENHANCED 0x1ull
#define ENOR_TRAILER_VERSION 3
#define ENOR_TRAILER_MAGIC 0x12345abcu
#define ENOR_IOCTL_SET_WRITE_ALLOWED 1
#define ENOR_IOCTL_FORMAT 1

struct __attribute__((packed)) enor_peb_trailer {
    u32 version;
    u32 data_crc;
    u32 leb;
    u32 seq;
    u8 zero[16];
    u32 trailer_crc;
    u32 magic;
};
static_assert(sizeof(struct enor_peb_trailer) == 40);

struct enor_part;

struct enor_part_ops {
    int (*read)(struct enor_part *p, void *buf, u64 off, u64 len);
    int (*write)(struct enor_part *p, const void *buf, u64 off, u64 len);
    int (*erase)(struct enor_part *p, u64 off, u64 len);
    /* Word by word, without the program buffer; null where the partition has none. */
    int (*nonbuf_write)(struct enor_part *p, const void *buf, u64 off, u64 len);
};

struct enor_l2p {
    s32 peb;                    /* -1: unmapped */
    u32 seq;                    /* all ones: none */
};

#define ENOR_PEB_USED 0
#define ENOR_PEB_SPARE 1

struct enor_stats {
    u32 reads, writes, erases;
    u64 bytes_read, bytes_written, bytes_erased;
    u32 read_errors, write_errors, erase_errors;
    u32 peb_erases;
    u32 rmw;
};

struct enor_device;

struct enor_part {
    struct enor_device *dev;
    u32 id;
    u32 valid;
    u64 write_allowed;
    u64 cap;
    struct ynor_flash_partition *chip;
    char name[20];
    struct semaphore lock;
    const struct enor_part_ops *ops;
    const struct ynor_chip_ops *chip_ops;
    u64 size;                   /* usable */
    u64 peb_size, leb_size, read_size, write_size;
    u32 peb_count, leb_count;
    struct enor_l2p *l2p;
    u32 *peb_info;
    s32 next_spare;
    u8 *tmp_buf;
    struct enor_stats stats;
};

struct enor_device {
    u32 id;
    u32 ready;
    char name[8];
    struct enor_part parts[ENOR_MAX_PARTS];
    struct vreg info_reg, stats_reg, map_reg, optimes_reg;
    u32 stats_ready;            /* the register files exist */
};

struct enor_params {
    u64 cap;
    u64 erase_size;             /* the LEB size */
    u64 read_size;
    u64 write_size;
    u64 size;                   /* usable */
    char name[30];              /* card name "-" partition name */
};

struct enor_ioctl_req {
    u32 op;
    u32 format;
    u64 value;
};

typedef int (*enor_cb_t)(u32 gwid, s32 part_id, void *data);

/* A row of enor_part_info: what each partition id is at load. */
struct enor_part_row {
    u32 id;
    u64 cap;
    u64 write_allowed;
};

/* A card brought up by the NOR-only submodule. */
struct enor_mod_gw {
    u32 gwid;
    void __iomem *bar0;
    struct pxmdebug_ctrl *ctrl;
    struct pci_dev *pdev;
    u32 device;
};

extern const struct enor_part_row enor_part_info[ENOR_MAX_PARTS];
extern struct enor_device enor_devices[ENOR_MAX_GWS];
extern struct enor_mod_gw enor_mod_gws[ENOR_MAX_GWS];
/* The devices the NOR-only submodule binds (each generation's module gives its own). */
extern const u32 enor_mod_devices[];
extern const int enor_mod_ndevices;

int enor_init(u32 gwid, void __iomem *bar0, struct pci_dev *pdev);
int enor_cleanup(u32 gwid, struct pci_dev *pdev);
/* enor_cleanup in two halves, for callers that tear down more in between:
 * the users' cleanup callback (a refusal keeps the card ready), then the
 * partitions and the chip driver. */
int enor_cleanup_users(u32 gwid);
void enor_cleanup_parts(u32 gwid, struct pci_dev *pdev);
int enor_open(u32 gwid, u32 part_id, struct enor_part **out);
void enor_close(struct enor_part *p);
int enor_read(struct enor_part *p, void *buf, u64 off, u64 len);
int enor_write(struct enor_part *p, const void *buf, u64 off, u64 len);
/* A write through the chip's word program: -1 for an unopened partition or
 * a range beyond it, -EINVAL off the write unit, else the chip's result. */
int enor_nonbuf_write(struct enor_part *p, const void *buf, u64 off, u64 len);
int enor_normal_part_nonbuf_write(struct enor_part *p, const void *buf, u64 off, u64 len);
int enor_erase(struct enor_part *p, u64 off, u64 len);
int enor_getparams(struct enor_part *p, struct enor_params *out);
int enor_ioctl(struct enor_part *p, const struct enor_ioctl_req *req);
int enor_register_cb(enor_cb_t init, enor_cb_t cleanup, void *data);
int enor_unregister_cb(enor_cb_t init, enor_cb_t cleanup);
int enor_init_stats(u32 gwid, struct pxmdebug_ctrl *ctrl);
/* The generation's own register files beside the three every card has
 * (defined by each generation's module); 0 or an error. enor_cleanup_stats
 * removes them. */
int enor_gen_init_stats(struct enor_device *dev, struct pxmdebug_ctrl *ctrl);
void enor_cleanup_stats(u32 gwid);
void enor_module_global_init(void);
void enor_module_global_cleanup(void);

/* The enhanced partition operations. */
int enor_enh_part_read(struct enor_part *p, void *buf, u64 off, u64 len);
int enor_enh_part_write(struct enor_part *p, const void *buf, u64 off, u64 len);
int enor_enh_part_erase(struct enor_part *p, u64 off, u64 len);

/* NOR-only submodule ('E'). */
int enor_module_init(void);
void enor_module_shutdown(void);
int enor_init_cb(u32 gwid);
int enor_always_succeed(u32 gwid);
int enor_cleanup_cb(u32 gwid);
