/* Module 6 requests of the management device: the bus interface's list of
 * cards, lookup by PCI address, and start or stop of one card by drive name.
 * One layout for 32- and 64-bit callers: fixed-width fields, packed. */
#ifndef ZTCINIT_MGMT_H
#define ZTCINIT_MGMT_H

#include <stddef.h>
#include <stdint.h>

#define ZTCINIT_MGMT_MOD_ID 6
#define ZTCINIT_MGMT_VERSION 2
/* Sets the size of the list and, through it, of the whole request: 4 + 24 * 36 = 868 bytes for the
   list, plus 8 for version and op, gives the 876 checked below. Another limit would change the
   layout callers use. */
#define ZTCINIT_MAX_DEVICES 24
#define ZTCINIT_GWNAME_LEN 9

/* The numbers are part of the interface and have gaps, so a new operation needs an explicit value. */
enum ztcinit_mgmt_op {
    ZTCINIT_OP_LIST = 37,
    ZTCINIT_OP_DEVINFO = 41,
    ZTCINIT_OP_START_ONE = 45,
    ZTCINIT_OP_STOP_ONE = 50,
    ZTCINIT_OP_VERSION = 51,
};

/* Packing stops the compiler from padding, so the spare bytes are spelled out: 2 + 1 + 1 + 1 + 3 =
   8. */
struct __attribute__((packed)) nemi_pci_addr_s {
    uint16_t domain;
    uint8_t bus;
    uint8_t slot;
    uint8_t func;
    uint8_t alignment_dummy[3];
};

struct __attribute__((packed)) nemi_pci_id_s {
    uint16_t vendor;
    uint16_t device;
    uint16_t subsystem_vendor;
    uint16_t subsystem_device;
};

struct __attribute__((packed)) nemi_pci_status_s {
    uint8_t irq;
    uint8_t link_width;
    uint8_t link_speed;
    uint8_t ce;
    uint8_t nfe;
    uint8_t fe;
    uint8_t unsup;
    uint8_t alignment_dummy;
};

struct __attribute__((packed)) nemi_pci_info_s {
    struct nemi_pci_addr_s pci_addr;
    struct nemi_pci_id_s pci_id;
    uint8_t revision;
    uint8_t alignment_dummy[3];
    struct nemi_pci_status_s pcie_status;
    int32_t error_number;
    uint32_t id;
};

/* The array has its full size whatever num_entries says, so the record's length does not vary with
   the number of cards. */
struct __attribute__((packed)) ztcinit_device_list_t {
    int32_t num_entries;
    struct nemi_pci_info_s devices[ZTCINIT_MAX_DEVICES];
};

struct __attribute__((packed)) ztcinit_devinfo_t {
    struct nemi_pci_addr_s wanted;
    struct nemi_pci_info_s output;
};

struct __attribute__((packed)) ztcinit_start_one_t {
    int32_t old_status;
    char gwname[ZTCINIT_GWNAME_LEN];
};
/* Stop uses start's record, so a field added for one operation shows up in both. */
typedef struct ztcinit_start_one_t ztcinit_stop_one_t;

/* version and op lie ahead of the union, at 0 and 4, so they can be read before a member is
   chosen. The list is the largest member; a start request, which needs 13 bytes of the union,
   still occupies all 876. */
struct __attribute__((packed)) ztcinit_mgmt_options_t {
    uint32_t version;
    uint32_t op;
    union __attribute__((packed)) {
        struct ztcinit_device_list_t devlist;
        struct ztcinit_devinfo_t devinfo;
        struct ztcinit_start_one_t start_one;
        ztcinit_stop_one_t stop_one;
    } u;
};

#ifdef __cplusplus
#define ZTCINIT_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define ZTCINIT_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

ZTCINIT_STATIC_ASSERT(sizeof(struct nemi_pci_addr_s) == 8, "nemi_pci_addr_s is 8 bytes");
ZTCINIT_STATIC_ASSERT(sizeof(struct nemi_pci_info_s) == 36, "nemi_pci_info_s is 36 bytes");
ZTCINIT_STATIC_ASSERT(offsetof(struct nemi_pci_info_s, revision) == 16, "revision at 16");
ZTCINIT_STATIC_ASSERT(offsetof(struct nemi_pci_info_s, pcie_status) == 20, "pcie_status at 20");
ZTCINIT_STATIC_ASSERT(offsetof(struct nemi_pci_info_s, error_number) == 28, "error_number at 28");
ZTCINIT_STATIC_ASSERT(offsetof(struct nemi_pci_info_s, id) == 32, "id at 32");
ZTCINIT_STATIC_ASSERT(sizeof(struct ztcinit_mgmt_options_t) == 876, "ztcinit_mgmt_options_t is 876 bytes");
ZTCINIT_STATIC_ASSERT(offsetof(struct ztcinit_mgmt_options_t, u.devlist.devices) == 12, "devices at 12");
ZTCINIT_STATIC_ASSERT(offsetof(struct ztcinit_mgmt_options_t, u.devinfo.output) == 16, "output at 16");
ZTCINIT_STATIC_ASSERT(offsetof(struct ztcinit_mgmt_options_t, u.start_one.gwname) == 12, "gwname at 12");

#endif
