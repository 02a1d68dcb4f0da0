/* The PCI core: devices on the bus, drivers with id tables, config space,
 * resources and regions. Cards come and go through the host side
 * (kplat/host.h); a driver sees them only through these calls. */
#pragma once

#include "kplat/types.h"
#include "kplat/device.h"

typedef u64 resource_size_t;

#define IORESOURCE_IO       0x00000100UL
#define IORESOURCE_MEM      0x00000200UL
#define IORESOURCE_PREFETCH 0x00002000UL

struct resource {
    resource_size_t start;          /* 0: not assigned */
    resource_size_t end;
    const char *name;
    unsigned long flags;            /* 0: no such BAR */
};

#define PCI_ANY_ID (~0U)

/* Defaults let a table entry name only what it matches on. */
struct pci_device_id {
    u32 vendor = 0, device = 0;
    u32 subvendor = 0, subdevice = 0;
    u32 class_id = 0, class_mask = 0;   /* class_mask 0: any class */
    unsigned long driver_data = 0;
};

#define PCI_DEVICE(vend, dev) \
    .vendor = (vend), .device = (dev), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID

#define PCI_DEVFN(slot, func) ((((slot) & 0x1f) << 3) | ((func) & 0x07))
#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn) ((devfn) & 0x07)

#define PCI_NUM_RESOURCES 6

struct pci_bus {
    int domain_nr;
    unsigned char number;
};

struct pci_driver;

struct pci_dev {
    struct pci_bus *bus;
    unsigned int devfn;
    unsigned short vendor, device;
    unsigned short subsystem_vendor, subsystem_device;
    unsigned int class_code;        /* 24 bits */
    u8 revision;
    unsigned int irq;               /* the card's line; the MSI line while MSI is on */
    unsigned int msi_enabled;
    struct device dev;
    struct resource resource[PCI_NUM_RESOURCES];
    struct pci_driver *driver;      /* bound driver, else null */
    struct plat_pci_impl *impl;
};

struct pci_driver {
    const char *name;
    const struct pci_device_id *id_table;   /* ends with an all-zero entry */
    int (*probe)(struct pci_dev *pdev, const struct pci_device_id *id);
    void (*remove)(struct pci_dev *pdev);
};

/* Probes every unbound card the table matches, on the caller's thread,
 * before it returns; a failed probe leaves the card unbound. Returns 0
 * (or -EBUSY for a driver already registered). Later plugs are probed too. */
int pci_register_driver(struct pci_driver *drv);
/* Calls remove for each card bound to the driver, then forgets it. */
void pci_unregister_driver(struct pci_driver *drv);

/* The next card after `from` (null: the first) with these ids (PCI_ANY_ID
 * matches any), with a reference held; the reference on `from` is dropped. */
struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from);
struct pci_dev *pci_dev_get(struct pci_dev *pdev);
void pci_dev_put(struct pci_dev *pdev);

/* Sets memory space (and I/O space for an I/O BAR) in the command word. */
int pci_enable_device(struct pci_dev *pdev);
void pci_disable_device(struct pci_dev *pdev);
void pci_set_master(struct pci_dev *pdev);
void pci_clear_master(struct pci_dev *pdev);

static inline resource_size_t pci_resource_start(const struct pci_dev *pdev, int bar)
{
    return pdev->resource[bar].start;
}
static inline resource_size_t pci_resource_end(const struct pci_dev *pdev, int bar)
{
    return pdev->resource[bar].end;
}
static inline unsigned long pci_resource_flags(const struct pci_dev *pdev, int bar)
{
    return pdev->resource[bar].flags;
}
static inline resource_size_t pci_resource_len(const struct pci_dev *pdev, int bar)
{
    const struct resource *r = &pdev->resource[bar];
    return r->flags ? r->end - r->start + 1 : 0;
}

/* -EBUSY when the BAR is claimed already, -EINVAL for no such BAR or one
 * not assigned. */
int pci_request_region(struct pci_dev *pdev, int bar, const char *name);
void pci_release_region(struct pci_dev *pdev, int bar);
int pci_request_regions(struct pci_dev *pdev, const char *name);
void pci_release_regions(struct pci_dev *pdev);

/* Config space; 0 or -EINVAL for an access beyond it or misaligned. */
int pci_read_config_byte(struct pci_dev *pdev, int where, u8 *val);
int pci_read_config_word(struct pci_dev *pdev, int where, u16 *val);
int pci_read_config_dword(struct pci_dev *pdev, int where, u32 *val);
int pci_write_config_byte(struct pci_dev *pdev, int where, u8 val);
int pci_write_config_word(struct pci_dev *pdev, int where, u16 val);
int pci_write_config_dword(struct pci_dev *pdev, int where, u32 val);

static inline void pci_set_drvdata(struct pci_dev *pdev, void *data) { pdev->dev.driver_data = data; }
static inline void *pci_get_drvdata(struct pci_dev *pdev) { return pdev->dev.driver_data; }

/* "0000:03:00.0" */
const char *pci_name(const struct pci_dev *pdev);
static inline int pci_domain_nr(const struct pci_bus *bus) { return bus->domain_nr; }

/* Config-space layout the drivers read. */
#define PCI_VENDOR_ID           0x00
#define PCI_DEVICE_ID           0x02
#define PCI_COMMAND             0x04
#define  PCI_COMMAND_IO         0x1
#define  PCI_COMMAND_MEMORY     0x2
#define  PCI_COMMAND_MASTER     0x4
#define PCI_STATUS              0x06
#define  PCI_STATUS_CAP_LIST    0x10
#define PCI_REVISION_ID         0x08
#define PCI_BASE_ADDRESS_0      0x10
#define PCI_BASE_ADDRESS_2      0x18
#define PCI_SUBSYSTEM_VENDOR_ID 0x2c
#define PCI_SUBSYSTEM_ID        0x2e
#define PCI_CAPABILITY_LIST     0x34
#define PCI_CAP_LIST_ID         0
#define PCI_CAP_LIST_NEXT       1
#define PCI_CAP_ID_PM           0x01
#define PCI_CAP_ID_MSI          0x05
#define PCI_CAP_ID_EXP          0x10
#define PCI_EXP_DEVSTA          0x0a
#define  PCI_EXP_DEVSTA_CED     0x1
#define  PCI_EXP_DEVSTA_NFED    0x2
#define  PCI_EXP_DEVSTA_FED     0x4
#define  PCI_EXP_DEVSTA_URD     0x8
#define PCI_EXP_LNKSTA          0x12
#define  PCI_EXP_LNKSTA_CLS     0x000f
#define  PCI_EXP_LNKSTA_NLW     0x03f0
