/* Module 0 requests of the management device: what the port knows about a
 * card, its locate beacon, the interface version, minimal information and
 * the boot/DECC configuration. One packed little-endian layout for 32- and
 * 64-bit callers. */
#ifndef ZTCPORT_MGMT_H
#define ZTCPORT_MGMT_H

#include <stddef.h>
#include <stdint.h>

#include "ztcinit_mgmt.h"

#define ZTCPORT_MGMT_MOD_ID 0
#define ZTCPORT_MGMT_VERSION 116
#define ZTCPORT_GWNAME_LEN 9
#define ZTCPORT_ERR_MSG_LEN 513
/* Must equal sizeof(struct corvel_monitor_s), the largest member of the union; the C++ check below
   enforces it. A field added to the monitor record therefore also moves err_msg. */
#define ZTCPORT_UNION_LEN 1242
#define ZTCPORT_BEACON_REG 0x500

enum corvel_mgmt_op_e {
    PORT_MGMT_OP_MONITOR = 0,
    PORT_MGMT_OP_BEACON = 1,
    PORT_MGMT_OP_VERSION = 2,
    PORT_MGMT_OP_MININFO = 3,
    PORT_MGMT_OP_CONFIG = 4,
};

/* MAX_FLASH_TYPE is one past the last real type, so valid values are those below it. */
enum flash_type_e {
    NEMI_UNKNOWN = 0,
    NEMI_SLC = 1,
    NEMI_MLC = 2,
    NEMI_SLC_V2 = 3,
    NEMI_MLC_V2 = 4,
    NEMI_MLC_V2_WEB = 5,
    MAX_FLASH_TYPE = 6,
};

/* Zero is the unspecified value here and in the DECC choice, so a zero-filled config request names
   neither setting. */
enum corvel_bootable_config_e {
    PORT_BOOTABLE_UNSPECIFIED = 0,
    PORT_BOOTABLE_ENABLE = 1,
    PORT_BOOTABLE_DISABLE = 2,
};

/* Not numbered like the bootable choice: 2 means enable here but disable there, so the two must
   not share conversion code. */
enum corvel_decc_config_e {
    PORT_DECC_UNSPECIFIED = 0,
    PORT_DECC_DEFAULT = 1,
    PORT_DECC_ENABLE = 2,
    PORT_DECC_DISABLE = 3,
};

/* Module 6's nemi_pci_id_s plus the revision the port reports with it
 * (module 6 keeps the revision outside; the bytes are the same). */
struct __attribute__((packed)) ztcport_pci_id_s {
    uint16_t vendor;
    uint16_t device;
    uint16_t subsystem_vendor;
    uint16_t subsystem_device;
    uint8_t revision;
    uint8_t alignment_dummy[3];
};

struct __attribute__((packed)) flash_info_s {
    uint32_t flash_type;        /* flash_type_e */
};

/* The field order is the interface. Odd-sized fields leave later ones unaligned: cfi takes 5
   bytes, which puts num_dbs at offset 1181 of the whole request. Access such fields through the
   packed struct, not through a plain uint32_t pointer. */
struct __attribute__((packed)) corvel_monitor_s {
    int32_t error_number;
    char serial_num[128];
    uint64_t version;
    char mfg_serial_num[128];
    char manufacturer[128];
    char board_type[128];
    char oem_serial_num[64];
    char t10_vendor_iden[64];
    char product_iden[64];
    char product_rev[64];
    char vendor_spec[64];
    char copyright[64];
    char marketing_name[64];
    unsigned char card_name[64];
    uint32_t morvath_controller_revision;
    uint32_t module_controller_revision;
    uint32_t module_ucode_revision;
    uint32_t morvath_controller_freq;
    struct nemi_pci_addr_s pci_addr;
    struct ztcport_pci_id_s pci_id;
    uint64_t raw_capacity;
    /* This is a character array; the enumerated value is in flash_info, the next field. */
    char flash_type[64];
    struct flash_info_s flash_info;
    uint32_t max_pe_count;
    uint8_t cfi[5];
    uint32_t num_dbs;
    uint32_t working_slicemask;
    uint32_t watermark_slicemask;
    uint64_t slice_size;
    uint64_t ebsz;
    uint32_t wps;
    uint32_t slices_per_db;
    uint32_t channels_per_slice;
    uint32_t subchannels_per_channel;
    uint32_t decker_type;
    uint32_t bch_threshold;
    uint32_t no_of_platters;
    uint8_t dyn_decc_cfg_supported;
    /* Kelvin, while the scheduler's ndm_temperature_s takes Celsius: 300 here is about 27 there. */
    int32_t temperature_in_k;
    int32_t temperature_threshold_in_k;
    int32_t low_temperature_threshold_in_k;
    uint32_t freeze;
    uint64_t fw_latest_version;
    uint32_t card_link_down;
};

/* This version is separate from the 32-bit one that heads the request: a beacon request carries
   ZTCPORT_MGMT_VERSION there and 1 here. */
struct __attribute__((packed)) corvel_beacon_s {
    uint64_t version;           /* must be 1 */
    int32_t opcode;             /* 0 read, 1 write */
    uint32_t val;
};

struct __attribute__((packed)) corvel_mininfo_s {
    uint64_t version;           /* must be 1 */
    uint32_t no_of_platters;
    uint32_t rom_svnrev;
    /* A single byte, unlike the 32-bit, three-valued bootable of corvel_config_s. It also makes
       the record 8 + 4 + 4 + 1 = 17 bytes long. */
    uint8_t bootable;
};

/* Because 0 means keep for rom_svn_rev, a request cannot set that revision to 0. */
struct __attribute__((packed)) corvel_config_s {
    uint32_t rom_svn_rev;       /* 0 keeps the current value */
    uint32_t bootable;          /* corvel_bootable_config_e */
    uint32_t decc;              /* corvel_decc_config_e */
};

/* The pad after the 9-byte name brings mgmt_op to 4 + 9 + 3 = 16 and the union to 24. raw holds
   the union at 1242 bytes, so err_msg starts at 24 + 1242 = 1266 for each operation, and its 513
   bytes end the record at 1779. */
typedef struct __attribute__((packed)) corvel_mgmt_options_s {
    uint32_t version;
    char gwname[ZTCPORT_GWNAME_LEN];
    char pad[3];
    uint32_t mgmt_op;
    uint32_t rps;
    union __attribute__((packed)) {
        struct corvel_monitor_s moni;
        struct corvel_beacon_s beacon;
        struct corvel_mininfo_s info;
        struct corvel_config_s config;
        uint8_t raw[ZTCPORT_UNION_LEN];
    } u;
    char err_msg[ZTCPORT_ERR_MSG_LEN];
} corvel_mgmt_options_t;

#ifdef __cplusplus
/* The offsets are checked in C++ builds only; a C build checks just the total size, so there two
   swapped fields would go unnoticed. */
static_assert(sizeof(struct corvel_monitor_s) == ZTCPORT_UNION_LEN, "monitor record layout");
static_assert(sizeof(corvel_mgmt_options_t) == 1779, "ztcport mgmt record layout");
static_assert(offsetof(corvel_mgmt_options_t, mgmt_op) == 16, "ztcport mgmt record layout");
static_assert(offsetof(corvel_mgmt_options_t, u) == 24, "ztcport mgmt record layout");
static_assert(offsetof(corvel_mgmt_options_t, err_msg) == 1266, "ztcport mgmt record layout");
static_assert(offsetof(corvel_mgmt_options_t, u.moni.morvath_controller_revision) == 1060, "monitor layout");
static_assert(offsetof(corvel_mgmt_options_t, u.moni.pci_id) == 1084, "monitor layout");
static_assert(offsetof(corvel_mgmt_options_t, u.moni.raw_capacity) == 1096, "monitor layout");
static_assert(offsetof(corvel_mgmt_options_t, u.moni.num_dbs) == 1181, "monitor layout");
static_assert(offsetof(corvel_mgmt_options_t, u.moni.temperature_in_k) == 1238, "monitor layout");
static_assert(offsetof(corvel_mgmt_options_t, u.moni.card_link_down) == 1262, "monitor layout");
static_assert(sizeof(struct corvel_mininfo_s) == 17, "mininfo layout");
#else
_Static_assert(sizeof(corvel_mgmt_options_t) == 1779, "ztcport mgmt record layout");
#endif

#endif
