/* The two base-mode copies of a slot and which of them may be used. */
#include <cstring>

#include "ftl/src/usbseg/btu_usbseg.h"

void check_crc_get_metadata_copies_base(struct btu_device *dev, const u8 *slot, u16 bad_mask, u16 slot_mask,
                                        u8 out[2][64], u32 *usable, bool *both_good_failed)
{
    const u32 len = sizeof(struct usb_meta);
    usb_deinterleave(slot, len, out[0], out[1]);
    const u32 cols = check_for_ue(bad_mask, slot_mask);
    u32 ok = 0;
    for (u32 k = 0; k < 2; k++) {
        usb_meta_byteorder(out[k], len);
        if (!usb_meta_crc(dev, out[k], len))
            ok |= 1u << k;
    }
    *usable = ok & cols;
    *both_good_failed = cols == 3 && !ok;
}
