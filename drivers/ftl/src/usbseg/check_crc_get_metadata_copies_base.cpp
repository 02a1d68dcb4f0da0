/* The two base-mode copies of a slot and which of them may be used. */
#include "ftl/src/usbseg/btu_usbseg.h"

void check_crc_get_metadata_copies_base(struct btu_device *dev, const u8 *slot, u16 bad_mask, u16 slot_mask,
                                        u8 out[2][64], u32 *usable, bool *both_good_failed)
{
    usb_check_copies(dev, slot, bad_mask, slot_mask, sizeof(struct usb_meta), usb_meta_byteorder, out, usable,
                     both_good_failed);
}
