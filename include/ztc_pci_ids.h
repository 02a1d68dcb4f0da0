/* The project's PCI vendor id: the cards carry it, the driver's id table
 * matches it and mkcard writes it into card.conf. */
#ifndef ZTC_PCI_IDS_H
#define ZTC_PCI_IDS_H

#define ZTC_PCI_VENDOR_ID 0x7a74

#endif
