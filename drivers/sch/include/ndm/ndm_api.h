/* The scheduler's records as the FTL and the submission path see them:
 * card, zone, DU and MSCB state, the I/O request (nio inside its zio),
 * its units and buffer pieces, and the MSC requests a request is cut into. */
#pragma once

#include <cstddef>

#include "kplat/kernel.h"
#include "kplat/list.h"
#include "kplat/lock.h"
#include "kplat/types.h"
#include "kplat/reboot.h"
#include "lib/mp_ctr.h"
#include "diagnostic/vreg.h"
#include "ndm/zone_svc.h"

struct pxmdebug_ctrl;
struct nand_st;
struct b2mu_state;
struct pemu_state;
struct dm_state;
struct temp_monitor;
struct ndm_mempool;
struct ndm_zone;
struct ndm_dev;
struct ndm_du;
struct nio;
struct iopool;
struct msc_req_grp;
struct mscb_sch_state;
struct wrgrp;
struct tagpool;
struct submit_tbl_ent;
struct lbn2pbn_ctx;
struct ndm_dpp_pool;
struct wl_ctx_type;
struct vreg;
struct mm_struct;

#define NDM_MAX_DEVS 24
#define NDM_SYNC_WAITQS 256
#define NDM_MAX_COLUMNS 4
#define NDM_MAX_IOPOOLS 10
#define NDM_DPP_POOLS 6

/* Opcodes. */
#define NIO_OP_READ 0
#define NIO_OP_DW 1
#define NIO_OP_WRITE 2
#define NIO_OP_SUB_BI_READ 3
#define NIO_OP_ERASE 4
#define NIO_OP_ALT_SET 5
#define NIO_OP_ALT_SCAN 6
#define NIO_OP_MAX 7            /* also what a fresh request carries */

/* io flags. 0x2 also asks that only factory-bad slices be skipped. */
#define NIO_FLAG_RD_CONSOLIDATE 0x2
#define NIO_FLAG_RECON_PENDING 0x4
#define NIO_FLAG_NO_BB_CHECK 0x8
#define NIO_FLAG_NO_DIRECT_DMA 0x10
#define NIO_FLAG_SKIP_FACTORY_BB 0x20
#define NIO_FLAG_PCI_SCATTERED 0x40
#define NIO_FLAG_IOU_DMABUF 0x100
#define NIO_FLAG_IODESC_DMADESC 0x200
#define NIO_FLAG_HIGH_PRIO 0x400
#define NIO_FLAG_USER_IO 0x800
#define NIO_FLAG_USB_IOUS 0x1000
#define NIO_FLAG_FORCE_COMP_WAKE 0x2000
#define NIO_FLAG_USER_BUF 0x4000
#define NIO_FLAG_WLC_FIXUP 0x8000
#define NIO_FLAG_WLC_ONLY 0x10000
#define NIO_FLAG_NO_WLC_STATE 0x20000
#define NIO_FLAG_CHECK_WRITTEN 0x40000

/* iou flags. */
#define IOU_FLAG_ONESCH 0x1
#define IOU_FLAG_DW_START 0x8
#define IOU_FLAG_DW_WRITE 0x10
#define IOU_FLAG_DW_COMMIT 0x20
#define IOU_FLAG_DW_STAGES (IOU_FLAG_DW_START | IOU_FLAG_DW_WRITE | IOU_FLAG_DW_COMMIT)
#define IOU_FLAG_DEPENDENT 0x40
#define IOU_FLAG_PCI_MAPPED 0x80
#define IOU_FLAG_SKIP_SLICE 0x100
#define IOU_FLAG_ALT1 0x200
#define IOU_FLAG_ALT2 0x400
#define IOU_FLAG_DOUBLE_PLANE 0x2000
#define IOU_FLAG_WL_STAB 0x100000
#define IOU_FLAG_NO_HOST_DATA 0x200000
#define IOU_FLAG_NO_NONEWT 0x800000
#define IOU_FLAG_NO_WR_ORDER_CHECK 0x1000000
#define IOU_FLAG_STABILIZE_FIRST 0x2000000

/* Marks on an MSC request's unit flags for the halves of a sub-block read. */
#define MSC_UFLAG_SUBBI_FIRST 0x800
#define MSC_UFLAG_SUBBI_SECOND 0x1000

/* Card capability byte (ndm_dev.cap_byte). */
#define DEV_CAP_NONEWT 0x1              /* delayed writes without early termination */
#define DEV_CAP_WOW 0x8

/* Zone capability: double-plane operations. */
#define ZONE_CAP_DOUBLE_PLANE 0x20

/* MSC storage forms. */
#define MSC_STORE_INLINE 0
#define MSC_STORE_PTRS 1
#define MSC_STORE_GROUPS 2
#define MSC_REQ_GRP_SIZE 396
#define MSC_REQ_GRPS 4

/* op kinds */
enum {
    MSC_OP_READ = 0,
    MSC_OP_DW_START = 1,
    MSC_OP_DW_WRITE = 2,
    MSC_OP_DW_COMMIT = 3,
    MSC_OP_NONDW_WR = 4,
    MSC_OP_ERASE = 5,
    MSC_OP_ALT_SET = 6,
    MSC_OP_ALT_SCAN = 7,
    MSC_OP_SUB_BI_READ = 8,
    MSC_OP_DW_RECOV_READ = 9,
    MSC_STAT_DP_DW_START = 10,
    MSC_STAT_DP_DW_WRITE = 11,
    MSC_STAT_DP_DW_COMMIT = 12,
    MSC_STAT_DP_NONDW_WR = 13,
};

struct dmadesc {
    void *cpuaddr;
    u64 dmaaddr;
    u64 len;
    u32 extra;                      /* mapped beyond len */
    u32 align_off;                  /* cpuaddr/dmaaddr past the mapping's start */
};

struct iodesc {
    u64 addr;
    s32 len;
    u8 dmadesc_id;
    u64 ftl_busaddr;                /* the FTL's own; never read here */
};

struct iounit {
    u64 p0_det_status;
    u64 p1_det_status;
    struct iodesc *iodesc;
    struct dmadesc *dmadesc;
    u64 offset;
    s32 len;
    u32 flags;
    u8 skip_slice_mask[2];
    u8 p0_status;
    u8 p1_status;
    u16 comp_word;
    u8 copied_cols;                 /* columns a read served by CPU copy */
};

typedef void (*nio_end_io_t)(struct nio *nio, int status);
typedef void (*nio_early_end_io_t)(struct nio *nio);

#define NIO_STATUS_NEED_ESTATUS_SCAN 0x1

struct nio {
    u32 op;
    u64 end_io_data;
    u32 flags;
    s32 cnt;
    nio_early_end_io_t early_end_io;
    nio_end_io_t end_io;
    u32 status;
    struct iounit *iou;
    struct iodesc *iodesc;
    void *priv;
    u32 bytes;
    s32 wlc_type;
    struct dmadesc *dmadesc[2];
};

struct iorp {
    u32 op;
    u64 io_sz;
    s32 num_iounits;
    s32 num_bufs;
};

/* Physical address of one MSC request. */
struct ndm_pbn {
    u32 mscb;
    u32 du_in_mscb;
    u32 du;
    u32 blk;
    u32 off;
};

struct msc_req {
    u32 op;
    struct mscb_sch_state *mscb;
    struct ndm_du *du;
    u64 rd_seq;
    u64 wr_order[4];
    u32 rflags;
    u32 cflags;                     /* completion flags beyond rflags (MSC_REQ_CF_*) */
    u32 nplanes;
    u8 plane_bytes[2];
    u16 plane_modes;                /* two bits per column: 1 first plane, 2 second, 3 both, 0 none */
    u8 ncols;
    u8 cols[NDM_MAX_COLUMNS];
    /* read layout */
    u8 wrap_mask;
    u8 wlc_mask;
    u32 first_col_off[NDM_MAX_COLUMNS];
    u32 last_col_len;
    u8 rd_col_mask[2];
    u8 sram_mask;                   /* columns still in the DU's write SRAM */
    u8 recov_mask;                  /* columns in delayed-write recovery */
    u8 hcopy_mask;                  /* columns in a delayed write's host buffer */
    u8 sp_mask;                     /* columns read from their second plane */
    u8 sram_nslots[NDM_MAX_COLUMNS];
    u16 first_col_off_ps;           /* first_col_off[0] per slice */
    s32 last_wr_page;
    void *wlc_ctx;
    /* issue */
    u16 mtags[8];
    u8 nmtags;
    u8 nwrbufs;
    void *wrbufs[NDM_MAX_COLUMNS];
    u8 sram_slot[NDM_MAX_COLUMNS];
    struct dmadesc dmadesc;
    u8 skip_mask[NDM_MAX_COLUMNS];
    u8 wr_again_mask;               /* columns the write-order check let take their page again */
    u8 report_mask[NDM_MAX_COLUMNS];
    u8 col_byte[NDM_MAX_COLUMNS];
    u8 slice_status[NDM_MAX_COLUMNS][5];
    u8 attempts;
    /* rate limit */
    u32 credit_grp[NDM_MAX_COLUMNS];
    u32 credit_wait;
    u32 stat_kind;
    struct ndm_pbn pa;
    struct ndm_zone *zone;
    struct zio *zio;
    struct iounit *iou;
    u32 len;
    u16 uflags;
    u16 grp_cnt;
    struct msc_req *paired;
    struct msc_req **link;          /* stage chain, then queue link */
    struct msc_req *next;
    void *rd_ctx;
    struct msc_req *comp_next;
};

/* Counts one submitted part keeps while its units are split. */
struct msc_split_cnt {
    s32 made;                       /* from the front of the part's range */
    s32 early;                      /* early-completion requests made */
    s32 placed;                     /* dependents, from the back */
    s32 total;
    s32 iodescs;                    /* buffer pieces walked */
};

struct msc_req_grp {
    struct msc_req reqs[MSC_REQ_GRP_SIZE];
};

/* The scheduler's wrapper. The owner zone stands at a fixed distance before
 * the nio, so either is found from the other. */
struct zio {
    struct ndm_zone *zone;
    struct nio nio;
    u8 comp_node;
    u8 comp_q;
    u8 last_part;
    u32 comp_state;
    u16 msc_submitted;
    u16 msc_completed;
    u16 early_submitted;
    u16 early_completed;
    u8 aggr_tbl[16][4];
    u8 aggr_cnt[4];
    u32 aggr_len;
    u32 sync_io_waitq_idx;          /* NDM_SYNC_WAITQS: none */
    s32 sync_status;
    u64 priv_word;
    struct iopool *pool;            /* null for an early request */
    u32 in_use;
    union {
        struct msc_req_grp *grps[MSC_REQ_GRPS];
        struct {
            void *arr;              /* msc_req[] inline, msc_req *[] early */
            u32 cnt;                /* inline: sizeof(msc_req); early: allocated */
        } a;
    } msc_storage;
    u32 msc_used;
    u32 max_iounits;
    u32 max_iodescs;
    u32 max_msc_reqs;
    struct list_head poll_link;
    struct mm_struct *user_mm;      /* the submitter's address space for NIO_FLAG_USER_BUF copies */
};

static inline struct zio *nio_to_zio(struct nio *n)
{
    return reinterpret_cast<struct zio *>(reinterpret_cast<char *>(n) - offsetof(struct zio, nio));
}

static inline struct nio *zio_to_nio(struct zio *z) { return &z->nio; }

struct iopool {
    char name[20];
    struct ndm_mempool *mp;
    u64 obj_size;
    u64 limit[NIO_OP_MAX];
    u32 max_iounits;
    u32 max_iodescs;
    u32 iou_off;
    u32 iodesc_off;
    u32 priv_off;
    u32 msc_off;
    u32 max_msc_reqs;
    u32 msc_size;
    u32 store;                      /* MSC_STORE_INLINE or MSC_STORE_GROUPS */
};

struct iopool_family {
    struct iopool pools[NDM_MAX_IOPOOLS];
    u32 n;
};

/* Per-CPU I/O counters of the card. */
enum {
    NDM_IOCTR_ALLOC = 0,
    NDM_IOCTR_FREE,
    NDM_IOCTR_FAIL,
    NDM_IOCTR_EARLY_ALLOC,
    NDM_IOCTR_EARLY_FREE,
    NDM_IOCTR_EARLY_FAIL,
    NDM_IOCTR_N
};

/* Per-CPU usage counters of the card, shown by its "stats" entry. */
enum {
    NDM_USAGE_IO_SUBMITTED = 0,
    NDM_USAGE_IO_CALLEDBACK,
    NDM_USAGE_MSC_SUBMITTED,
    NDM_USAGE_MSC_COMPLETED,
    NDM_USAGE_EARLY_MSC_SUBMITTED,
    NDM_USAGE_EARLY_MSC_COMPLETED,
    NDM_USAGE_WLC_CACHED_WR,        /* writes whose page the word-line cache took */
    NDM_USAGE_N
};

struct ndm_col_map {
    u32 mslice;
    u32 slice;
    u32 chan;
    u32 schan;
    u32 die;
};

struct ndm_du {
    u32 du_no;
    u32 idx_in_mscb;
    u32 blk_base;
    struct ndm_col_map cols[NDM_MAX_COLUMNS];
    struct mscb_sch_state *mscb;
    struct ndm_zone *zone;
    struct wrgrp *wg;
    struct tagpool *tp;
    u16 plane_type;
    spinlock_t lock;

    /* ---- Zone state ---- */

    /* ---- DU map ---- */
    u32 wrg_id;                     /* from the DU map */
    u32 wr_sram_blk[NDM_MAX_COLUMNS];

    /* ---- Per-device scheduler state ---- */
    struct mdb_sch *sch;
};

struct mscb_sch_state {
    u32 idx;
    struct ndm_dev *dev;
    u32 ctrl_idx;
    u32 ndus;
    struct ndm_du **dus;
    u64 wr_size;
    u32 missing_lmask;
    u32 degraded;

    /* ---- Zone state ---- */
#define NDM_MAX_DUS_PER_MSCB 4
    struct ndm_zone *zone;
    struct nand_fc *ctrl;
    struct nio *set_alt_io;         /* Set-Alternate early I/O */
    struct semaphore set_sem;
    struct semaphore scan_sem;
    std::atomic<u32> user_missing_lmask;
    struct ndm_du *du_list[NDM_MAX_DUS_PER_MSCB];   /* dus points here */

    /* ---- Per-device scheduler state ---- */
    struct mscb_sch *sch;

    /* ---- Alternate write locations (ndm_alt.h) ---- */
#define NDM_ALT_LANES 8
    struct alt_scan_slot {
        u32 orig_pbn;               /* row found; all ones none */
        u32 alt_state;              /* ALT_ST_*; valid under scan_sem */
    } alt_scan[NDM_ALT_LANES];
    struct ndm_pbn alt1;            /* current alternates; blk all ones: none */
    struct ndm_pbn alt2;
};

/* The columns of one erase block: every entry names the same EB number
 * (the address record's blkb shifted right by the caller's shift) on
 * another column. */
#define EB_COL_LIST_MAX 8
struct eb_col_ent {
    u32 slice;
    u32 channel;
    u32 subchannel;
    u32 reserved;
};
struct eb_col_list {
    struct eb_col_ent ent[EB_COL_LIST_MAX];
    u64 slice_mask;
    s32 count;
};

/* Who a card is in messages: serial number first. */
struct ndm_ident {
    char serial[32];
    char drive_name[9];
    char log_prefix[64];
};

struct ndm_dev {
    u32 card_no;
    struct pci_dev *pdev;
    u32 eb_size;
    u32 card_type;
    u32 planes_per_du;
    u32 frozen;
    u32 pool_frozen;
    u64 hw_cap_mask;
    u8 cap_byte;                    /* DEV_CAP_* */
    u32 plane_shift;
    u32 plane_grp_shift;
    u32 size_unit_shift;
    u32 dma_align_mask;
    u32 pcie_pkt_size;              /* the port's PCIe packet size */
    u32 chans_per_slice;
    u32 slot_chans[16][2];          /* per column slot, the channels of its two planes */
    std::atomic<u64> dma_map_fails;
    std::atomic<u64> dma_map_align_fails;
    u32 buf_granule;
    u32 buf_granule_shift;
    u64 recon_pending_smask;
    wait_queue_head_t sync_waitq[NDM_SYNC_WAITQS];
    u32 sync_waitq_ctr;
    spinlock_t poll_lock;
    struct mp_ctr_grp io_ctrs;
    struct mp_ctr_grp usage_ctrs;   /* NDM_USAGE_*; submitted/completed pairs */
    std::atomic<u64> host_rd_bytes;
    std::atomic<u64> host_wr_bytes;
    char name[32];
    struct pxmdebug_ctrl *ctrl;     /* the card's scheduler control */

    /* ---- Card services: port record, parameters, stored configuration ---- */
    struct nand_st *port;
    u64 slice_mask;
    u32 eb_per_schan;
    u32 schans_per_chan;
    u32 slices_per_db;
    u32 pin_remap;                  /* boards wiring neighbouring slices crosswise */
    u32 rated_pe;
    u32 power_rd, power_wr, power_er;   /* mW */
    u32 cost_rd, cost_wr, cost_er;
    struct ndm_ident ident;
    u32 cfg_valid;                  /* the stored configuration is valid */
    u8 *vformat_buf;                /* the port's image of NOR partition 7 */
    u32 vformat_len;
    struct semaphore cfg_area_sem;  /* writes of the configuration area */

    /* ---- Setting records ---- */
    u8 *sdf_start;
    u8 *sdf_end;
    struct pxmdebug_ctrl *sdf_ctrl;
    struct vreg sdf_reg;

    /* ---- NOR statistics record ---- */
    u32 nor_stats_v6;               /* the pin-remapped layout (version 6) */
    u8 *nor_stats;
    struct semaphore nor_stats_sem;
    u32 persist_skip;
    u32 pe_conv_pending;

    /* ---- Service instances ---- */
    struct b2mu_state *b2mu;
    struct pemu_state *pemu;
    union {                         /* device monitor on flash types 3-5, else the watchdog */
        struct dm_state *dm;
        struct temp_monitor *tm;
    };

    /* ---- Card record and stored configuration ---- */
    /* slice_mask is the present-slice mask; vformat_buf/vformat_len the
     * stored configuration (the port's sched_config, image byte 53);
     * cfg_valid "configuration info available", pe_conv_pending "P/E layout
     * conversion pending"; card_no the gateway id; num_zones (Zones) is
     * first the requested count. */
    struct nemi_nand_params *params;    /* the port's parameters, owned */
    u32 fmt_check_pass;
    u32 mbi;                        /* half the requested bi: the default zone mbi */
    u32 sector_size;                /* the default zone rps */
    u32 def_nslices;                /* default physical slices per zone (zone init) */
    u64 free_meta_mask[2];          /* per controller: populated meta slices no zone took yet */
    u64 free_meta_all;              /* their union */
    u64 esr_off_smask;
    u64 used_meta_smask;            /* union of the zones' meta slices */
    u32 eb_shift;                   /* log2 eb_per_subchannel */
    u32 schan_shift;                /* eb_shift + log2 subchannels_per_channel */
    u32 ebs_per_slice;              /* channels_per_slice << schan_shift */
    u32 slot_shift;                 /* log2 pow2_count_8 */
    u32 slot_mask;                  /* pow2_count_8 - 1 */
    u32 dma_rd_mask;                /* dma_rd_align - 1 */
    u32 dma_wr_mask;                /* dma_wr_align - 1 */
    u64 slice_bytes;
    u32 v2x_flag;                   /* capability 0x20 as 0/1 */
    u32 wl_cache_on;
    u32 ignore_err_mask;
    u32 init_frozen;                /* frozen by the zone init */
    const struct dumap_mapping *mapping;    /* null: no package table */
    u8 *nor_stats_buf;              /* two diags arrays, then the image (nor_stats) */
    u8 *diags_stats[2];
    u8 **cpu_scratch;               /* one area per CPU */
    u32 ncpu_scratch;
    s32 dbuf_idx;                   /* the card's "dbuf" ring; -1 none */
    struct ndm_stats_rec *stats_rec;
    u32 prep_done;                  /* preparation steps done, for the undo */

    /* ---- Zones ---- */
#define NDM_MAX_ZONES 2
#define NDM_MAX_MSCBS 128
#define NDM_MAX_WRGRPS 128
    u32 num_zones;                  /* created */
    struct ndm_zone *zones[NDM_MAX_ZONES];
    /* The management library reads this record in this order. */
    struct ndm_zone_stats {
        struct mp_ctr zone_flash_read_bytes;
        struct mp_ctr zone_flash_write_bytes;
        struct mp_ctr zone_flash_erase_bytes;
        struct mp_ctr zone_user_read_bytes;
        struct mp_ctr zone_user_write_bytes;
        u32 zone_num_unrecoverable_errors_raid;
        u32 zone_num_recovered_errors_raid;
        u32 zone_num_unrecoverable_errors_dpp;
        u32 zone_num_recovered_errors_dpp;
    } zone_stats[NDM_MAX_ZONES];    /* by zone position */
    struct mp_ctr user_rd_bytes;
    struct mp_ctr user_wr_bytes;
#define NDM_WR_SRAM_MSLS 8
#define NDM_WR_SRAM_CHANS 4
#define NDM_WR_SRAM_BLKS 6
    struct wr_sram_blk {
        u32 state;                  /* 0 free, 1 in use */
        u32 owner;                  /* DU number; all ones none */
        u32 op_kind;
        u32 addr;                   /* front-end SRAM byte offset */
        u32 blk;                    /* addr / SRAM block unit */
    } wr_sram_tbl[NDM_WR_SRAM_MSLS][NDM_WR_SRAM_CHANS][NDM_WR_SRAM_BLKS];

    /* ---- Per-device scheduler state ---- */
    struct sch_dev_state *sds;

    /* ---- Zone services and bad blocks ---- */
    std::atomic<u16> bb_changed;    /* a block went bad since the last minimum-EC update */
    std::atomic<u64> bb_tobe_reqs;  /* pending marks requested */
    std::atomic<u64> bb_tobe_fails; /* pending marks refused */

    /* ---- Statistics ---- */
    /* Event counts: persisted in NOR, added to with locked increments. */
    std::atomic<u32> power_cycle_count;
    std::atomic<u32> reboot_count;
    std::atomic<u32> num_temp_shutdowns;
    std::atomic<u32> num_unrecoverable_errors_raid;
    std::atomic<u32> num_recovered_errors_raid;
    std::atomic<u32> num_unrecoverable_errors_dpp;
    std::atomic<u32> num_recovered_errors_dpp;
    std::atomic<u32> num_configs;
    std::atomic<u32> num_secure_erases;
    std::atomic<u32> num_fw_update;
    u32 num_temp_throttle_init;     /* loaded; the device monitor counts from 0 */
    u32 num_pwr_throttle_init;
    u32 power_on_mins;              /* as stored in NOR at load */
    u64 power_on_load_secs;         /* when they were loaded */
    u64 min_ec_update_secs;         /* last minimum erase count scan; 0 none */
    u32 persist_pending;            /* persist once on reboot or shutdown */
    u32 nor_stats_loaded;           /* a record was loaded into the counters */
    struct notifier_block reboot_nb;

    /* ---- Bring-up and shutdown (ndm_init.h) ---- */
    u32 init_done;                  /* NDM_INIT_*: what the bring-up took */
    struct nemi_nand_intr_handler *intr_rec;    /* registered with the port while NDM_INIT_INTR */

    /* ---- Registry entries (ndm_proc.h) ---- */
    struct vreg proc_regs[3];       /* "info", "format", "stats"; ctrl null: not made */

    /* ---- Power and temperature settings (ndm_mgmt.h) ---- */
    /* Zones were taken offline for temperature; cleared by a zone secure
     * erase or reconfiguration notification. */
    std::atomic<u32> offline_for_temp;
};

struct ndm_zone {
    char name[16];
    struct ndm_dev *dev;
    s32 phys_idx;
    u32 ctrl_idx;
    u64 cap_mask;
    u32 num_dus;
    struct ndm_du *dus;
    u32 ncols;
    u32 col_shift;
    u16 col_mask;
    u32 col_bytes;
    u64 rd_blk_sz;
    u64 wr_blk_sz;
    u64 wr_data_sz;
    u64 wr_data_sz2;
    u64 wr_blk_per_col;
    u64 er_blk_sz;
    u64 rd_page_sz;
    u64 tp_page_sz;                 /* two-plane page */
    u32 er_blk_shift;
    u32 du_slice_shift;
    u32 col_wr_shift;
    u64 wr_blk_mask;
    u32 blk_base[4];                /* per plane type; 0x7FFFFFFF none */
    u32 blk_mask;                   /* a read-block row to its write block's first */
    u8 esr_off;
    u8 esr_enabled;
    u8 raid_flags;                  /* bit 0: parity protection on */
    u32 wl_cache;                   /* the card's word-line-caching flag: ring and "wl_cache" */
    u32 wl_ctx_alloced;             /* word-line contexts exist (wlc.h) */
    struct wl_ctx_type *wl_ctx_types;
    u32 nwl_ctx_types;
    struct dmadesc wl_rd_buf;       /* dummy reads' buffer, one page read length; cpuaddr null: none */
    struct vreg *wl_cache_reg;      /* "wl_cache"; null: not registered */
    struct pxmdebug_ctrl *ctrl;
    struct iopool_family rd_pools;
    struct iopool_family wr_pools;
    struct iopool_family dw_pools;
    struct iopool nrm_pool;         /* mp null: not built */
    struct ndm_mempool *grp_pool;
    struct mp_ctr_grp *io_ctrs;     /* the card's */
    struct submit_tbl_ent *submit_tbl;
    struct lbn2pbn_ctx *l2p;
    struct ndm_dpp_pool *dpp_pools[NDM_DPP_POOLS];
    s32 polled_pending;
    void (*poll_cb)(void *arg);
    void *poll_arg;
    struct list_head polled;
    spinlock_t polled_lock;
    u32 polled_cnt;
    struct mp_ctr early_submitted;
    struct mp_ctr early_completed;
    std::atomic<u64> host_rd_bytes;
    std::atomic<u64> host_wr_bytes;

    /* ---- Zone state ---- */
    /* ncols is the mbi, rd_page_sz the rps, esr_off "ESR forbidden" and
     * esr_enabled "ESR on"; col_bytes is 2 x write_page_size. */
    u32 pos;                        /* in the card's list of created zones */
    u32 bi;                         /* stored bi: 2 x mbi */
    u64 start;                      /* byte offset on the card */
    u64 size;
    u32 reserved_read_blocks;
    u8 degraded;
    u32 user_cap_mask;              /* the FTL's */
    u64 sector_sz;
    u64 wr_data_per_col;            /* write block for data / mbi */
    u64 col_rd_sz;                  /* 2 x rps */
    u64 col_er_sz;                  /* 2 x erase_block_size */
    u64 slice_mask;
    u64 meta_mask;
    u64 missing_smask;              /* stored slices the card lacks */
    u32 fmt_check;
    u32 phys_cfg_check;
    u32 cfg_changed;
    std::atomic<u32> need_recon;
    u32 num_mscbs;
    struct mscb_sch_state *mscbs;   /* num_mscbs records */
    u32 num_wrgrps;
    struct wrgrp *wrgrps;           /* num_wrgrps zeroed records; filled by the per-device state */
    u32 wr_sram_blks;
    u32 wr_mult;                    /* read blocks per flash page: write_page_size / rps */
    u64 du_size;                    /* bytes ("MSCB size") */
    u32 du_shift;
    u32 rd_blk_shift;
    u32 rps_shift;
    u32 bi_shift;
    u32 wr_rd_shift;                /* log2(write block / read block) */
    u32 er_wr_shift;                /* log2(erase block / write block) */
    u32 eb_shift;                   /* log2 erase_block_size - log2 rps */
    u32 rbpwb;                      /* R: read blocks per write block */
    u32 drbpwb;                     /* D = R - reserved_read_blocks */
    u32 drbpwb2;                    /* 2 x D */
    u32 rbpwb_m1;                   /* R - 1 */
    u32 rbpwb_m1_comp;              /* ~(R - 1) */
    u32 neg_wr_mult;
    u32 wr_mult_mask;               /* (1 << wr_mult) - 1 */
    u32 rps2;
    u32 rps2_shift;
    u32 rps2_mask;
    u32 log64;
    u64 wr_data_rd_sz;              /* D x read block */
    u32 lane_mask;                  /* (1 << 2 x mbi) - 1 */
    u32 col_wr_shift1;              /* col_wr_shift + 1 */
    u64 early_wait;                 /* 1 ms sleeps waiting for early I/O */
    s32 dbuf;                       /* ring ids; -1 none */
    s32 dbuf_wl_cache;

    /* ---- DU map ---- */
    u32 num_mcbs;                   /* 0 with a static table */
    u32 rd_sram_off;                /* bytes into each channel's SRAM */
    u32 wr_sram_off;
    struct dumap_zone *dmz;         /* valid only while the card initialises */

    /* ---- Per-device scheduler state ---- */

    /* ---- Zone services ---- */
    struct ndm_recon_layout recon;
    struct ndm_du_op_stats hw_stats[NDM_ZONE_MAX_DUS][NDM_HW_STATUS_KINDS][NDM_MAX_COLUMNS];

    /* ---- Statistics ---- */
    struct diags_du_stats *du_stats; /* num_dus records (diags.h); null: none counted */
};

/* The zone's ESR mode. */
static inline bool ndm_zone_esr_on(const struct ndm_zone *z) { return !z->esr_off && z->esr_enabled; }

/* Any thread may freeze the card while others poll this. */
static inline bool ndm_dev_frozen(const struct ndm_dev *d)
{
    return __atomic_load_n(&d->frozen, __ATOMIC_ACQUIRE) || __atomic_load_n(&d->pool_frozen, __ATOMIC_ACQUIRE);
}
