/* The port's card (`nand_st`) and flash controller (`nand_fc`) records.
 *
 * Each area of the port keeps its own fields in its own block below, so
 * that the areas can grow their records without stepping on each other. */
#pragma once

#include "kplat/kernel.h"
#include "kplat/io.h"
#include "kplat/pci.h"
#include "busif/htgw.h"
#include "port/src/card/card_ident.h"
#include "port_v3/mc_hal/dbh_state.h"

struct pxmdebug_ctrl;
struct enor_part;
struct fc_chip_regs;
struct cardinfo;
struct per_ecclvl_cardinfo;
struct gwtimers;

#define NAND_MAX_GWS 24
#define NAND_MAX_FC 2
#define NAND_MAX_SLICES 16
#define NAND_MAX_META_SLICES 8
#define NAND_MAX_CHANNELS 4
#define NAND_MAX_SUBCHANNELS 4
#define NAND_DIEID_BYTES 32
#define NAND_DIEID_PER_SLICE 512    /* 4 channels x 4 subchannels x 32 bytes */
#define NAND_OTP_MAX 1240          /* the largest record either port reads */
#define NAND_OEM_NOR_BYTES 174

/* OEM identity as the card shows it: fixed-width, space-filled, NUL-ended. */
struct oem_info {
    u16 version;
    char t10_vendor_iden[9];
    char product_iden[17];
    char product_rev[9];
    char vendor_spec[21];
    char copyright[65];
    char marketing_name[33];
    char oem_serial_num[17];
    u32 oui24;
    u32 crc;
};

struct nand_slice_info {
    u32 schans;                 /* subchannels per channel */
    u32 bit;                    /* the slice's bit */
    u8 lba_bits[NAND_MAX_CHANNELS];
    u64 scsz;
    u64 ebs;
    u32 enabled;
};

struct nand_st;

/* An interrupt handler and its argument; a card's current one is swapped
 * whole by atomic exchange, so the interrupt path never sees a mix. */
struct nemi_nand_intr_handler {
    void (*handler)(void *arg);
    void *arg;
};

struct nand_fc {
    void __iomem *csr;          /* the controller's register window */
    struct nand_st *card;
    struct pxmdebug_ctrl *dbg;
    u32 dbuf_id;
    s32 index;
    struct fc_chip_regs *chipregs;
    u32 sch_slice_masks[NAND_MAX_CHANNELS * NAND_MAX_SUBCHANNELS];
    u64 capacity;
    u8 dieid_persist[NAND_MAX_SLICES * NAND_DIEID_PER_SLICE];
    u64 reg_read_cycles, reg_write_cycles;
    u32 ms_slice_mask[NAND_MAX_META_SLICES];
    struct { u32 first, second; } ms2sl[NAND_MAX_META_SLICES];
    u32 sl2ms[NAND_MAX_SLICES];
    u32 slices;
    u32 meta_slices;
    s16 temp_calib;
    u8 dw_supported;
    u32 stagger;
    u32 power_threshold;
    u32 power_limit;
    u32 stagger_words[2];
    u32 schan_failures_seen;
    u16 sec_dev_status, sec_link_status;
    struct gwtimers *gwtimers;

    /* Geometry (discovery and flash configuration). */
    struct nand_slice_info slice_info[NAND_MAX_SLICES];
    struct nand_slice_info *first_slice_info;
    u16 rps[NAND_MAX_SLICES];
    u64 working_mask;
    u64 working_meta_mask;
    u64 watermark_mask;
    u64 dbid_mask;
    u32 fpga_version;
    u32 rtl_rev;
    const struct cardinfo *part_row;
    const struct per_ecclvl_cardinfo *ecc_row;
    s32 ecc_level;
    u16 channels;
    u64 fpga_version_boot;
    u64 recommended_fpga;
    u32 ucode_version;
    u32 clock_mhz;
    u32 gw_frequency;           /* low 8 bits of gwfrequency as discovery read them */
    u64 scsz;
    u32 maker_id, device_id;
    u32 ebs;
    u16 wps;
    u8 ecc_rows;
    u8 ms_lba_bits[NAND_MAX_META_SLICES];

    /* Flash configuration. */

    /* Gateway timers and pseudo registers. */
    struct fc_chip_regs *pseudo_regs;   /* the controller's pseudo-register set */
    u64 window_len;                     /* bounds raw register access */

    /* Bring-up. */
    u32 init_marks;             /* what bring-up holds for this controller */
    struct vreg *chipregs_mem;  /* the register table's entries */

    /* Rings and misc decoding. */
    u64 q_area_size;            /* the coherent area holding the three rings */
    u8 *q_area;
    dma_addr_t q_area_bus;
    u8 *req_ring, *resp_ring, *err_ring;
    dma_addr_t req_ring_bus, resp_ring_bus, err_ring_bus;
    u16 resp_off;               /* next response entry to process */
    u8 *cur_resp;
    u16 last_intr_resp_off;     /* resp_off as the interrupt entry latched it */
    u16 err_off;                /* next error entry */
    u8 *cur_err;
    u8 resp_entry_size;         /* 2, or 4 with DPP */
    u64 loop_around;            /* request batches (and response reads) that wrapped */
    struct opq *opq;
    u8 esr_src[2];              /* the two ESR source codes flash configuration sets */

    /* Calibration and SRAM. */
    std::atomic<u8> intr_flag;  /* set by my_handler, polled afresh */
    u64 calib_write_cycles;
    u64 calib_read_cycles;
    s32 temp_intr_count;        /* temperature interrupts seen */
    s32 temp_intr_status;       /* the last one's status */

    /* Complete init and interrupts. */
    u8 dpp_enabled;
    struct vreg *pseudo_regs_mem;       /* the register-file table (2304 bytes) */

    /* Flash identification. */
    u8 master_cfi[8];
    u8 dieid_current[NAND_MAX_SLICES * NAND_DIEID_PER_SLICE];

    /* Register programming. */
    u32 freeze;                 /* set before the card is frozen */
    u32 op_start_words[8];
    u32 rt1_start;              /* routine 1's slot, kept by nand_init_ic */

    /* Microcode: routine starts of the last remap image loaded (0xFFFFFFFF
     * where it names none), the last main image's version, and the last
     * gateway record's header version and name. */
    u32 imem_offsets[20];
    u32 imem_version;
    u32 gw_ucode_version;
    char gw_ucode_name[48];

    /* Third generation: geometry. */
    u8 ecc_row_size;
    u32 mc_rtl_rev;             /* module-controller register 0x8100 of the lowest working slice */
};

struct nand_st {
    u64 lead;
    struct gw_params gw_params;
    struct gw_params *params;
    void __iomem *csr;
    struct pxmdebug_ctrl *dbg;
    u32 dbuf_id;
    u64 bus_priv;
    char name[8];
    u32 gw_id;
    u8 *vformat_buf;
    u32 vformat_len;
    struct enor_part *nor_vformat, *nor_dieid, *nor_serial;
    u8 oem_valid;
    u8 otp_valid;
    u8 otp[NAND_OTP_MAX];
    u8 oem_nor[NAND_OEM_NOR_BYTES];
    char serial[17];
    char otp_serial[17];
    /* What the zones' parameters point at: the serial, then the OEM strings. */
    struct card_ident ident;
    char label[8];
    struct pci_dev *pdev;
    struct oem_info oem;
    struct {
        void *card;
        int (*fn)(void *card, s32 *kelvin);
    } temp_hook;
    struct nand_fc fc[NAND_MAX_FC];
    struct nand_fc *primary_fc;
    s16 temp_calib;
    u8 num_fc;
    u8 max_fc;
    u32 fc_mask;
    u8 slices;
    u8 meta_slices;
    u8 is_v2;
    u8 cfi_regs;
    struct { u32 first, second; } ms_map[NAND_MAX_META_SLICES];
    u32 sl_map[NAND_MAX_SLICES];
    u8 sensors_ok;
    u8 clock_mhz;
    u32 board_id;
    u8 cpld_version, cpld_flag;
    u8 hw_error_state;
    u32 rev_e;
    u32 option_rom_rev;

    /* Geometry discovery. */
    u32 cap_mask;
    u8 i2c_version;
    u8 gw_flag;
    u8 pwrcycle_pending, reboot_pending;
    u8 pci_revision;
    u16 device;                 /* PCI device id */

    /* Bring-up (card). */
    u32 init_marks;             /* what bring-up holds for the card */

    /* Pseudo registers (card). */
    struct fc_chip_regs *gw_pseudo_regs;    /* the card's pseudo-register set */

    /* Complete init and interrupts (card). */
    u64 total_bytes;
    u64 working_slice_mask;     /* card-wide slice numbers */
    u64 working_meta_mask;      /* card-wide meta-slice numbers */
    u8 dieid_current[NAND_MAX_SLICES * NAND_DIEID_PER_SLICE];
    u8 dieid_persist[NAND_MAX_SLICES * NAND_DIEID_PER_SLICE];
    struct vreg *gw_pseudoregs; /* the card's register-file table (2304 bytes) */
    u64 complete_init_time;     /* microseconds since the epoch */
    u32 complete_init_done;

    /* Port submodule and API (card). */
    std::atomic<struct nemi_nand_intr_handler *> intr_handler;  /* current record */
    struct nemi_nand_intr_handler default_intr; /* {default_isr, card} */
    struct nemi_nand_intr_handler calib_intr;   /* {my_handler, controller} */

    /* Management requests (card). */

    /* Identity records. */

    /* Card types and settings. */
    const char *card_type_name; /* constant text of get_gwtype's type */

    /* Port configuration record. */
    u8 decc_flag;
    u8 boot_flag;
    u32 rom_svn_rev;            /* option-ROM revision */
    struct mutex vformat_mutex; /* every edit and write of vformat_buf */

    /* I2C and sensors. */
    struct semaphore i2c_sem;
    u64 i2c_sampling_factor;    /* the "i2c_sampling_factor" file's value */
    u32 ready;
    u32 temp_readings;
    u32 temp_read_failures;
    u32 temp_do_flags;
    u32 temp_pvld_flags;
    u32 temp_out_of_range;
    u32 temp_median_failures;
    u16 temp_last_raw[5];

    /* Third generation: card bytes the controller toolbox reads. */
    u8 card_type;               /* 1: a V3 board, with module-controller sensors */
    u8 gen3_flash_config;       /* carries a third-generation flash configuration */
    u8 sensor_variant;          /* the sensors take the revision-E limit values */
    u8 cap_level;               /* capability level of set_capability_mask */

    /* Third generation: the controller hardware abstraction. */
    struct dbh_hal hal;
};

/* The cards by gateway id while up or NOR only. */
extern struct nand_st *name_to_fc[NAND_MAX_GWS];
