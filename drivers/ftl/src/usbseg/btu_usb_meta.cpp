/* The sector records: their CRC, the 16-byte interleave of the two copies,
 * the geometry of the metadata area, the copy rules of failed columns and
 * the word-line template records. */
#define BTU_SRC "drivers/ftl/btu_usbseg"
#include <cstring>

#include "ftl/src/core/btu_assert.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/super/ftl_sb.h"
#include "ftl/src/usbseg/btu_usbseg.h"
#include "port/src/module/nemi_util.h"

// Derives the layout of a write buffer's metadata area from the device's dimensions, and packs,
// unpacks and checks the records kept there. A slot is split into copies A and B, and a copy is
// usable when it passes its CRC and its column is good. Template records are built and recognised
// from the same field values, so those two functions must change together.
void usb_geom_of(struct btu_device *dev, struct usb_geom *g)
{
    memset(g, 0, sizeof(*g));
    g->usbs = qftl_btu_usbs_per_wb(dev);
    g->mirrored = dev->raid5 ? 1 : 0;
    g->slot_size = qftl_btu_usb_metadata_size(dev);
    g->rec_size = g->slot_size / 2;
    g->row_size = dev->rb_size;
    g->secs_per_row = dev->rb_size / dev->sec_size;
    g->spare = dev->ecc_rbs * dev->rb_size + dev->meta_size;
    g->payload = dev->wb_size - g->spare;
    g->meta_start = g->usbs << (dev->d.sec_log2 + g->mirrored);
    // Held at 0 when the sector data fills the payload, as the unsigned subtraction would wrap to
    // a huge size.
    g->meta_size = g->payload > g->meta_start ? g->payload - g->meta_start : 0;
    g->meta_rows = g->meta_size / g->row_size;
    g->cols = 2 * dev->ncols;
}

u32 check_for_ue(u16 bad_mask, u16 slot_mask)
{
    // Bad columns outside the slot do not count. With bad_mask 0x2 and slot_mask 0x3, bit 1 is
    // left: copy B is lost and the result is 1, copy A alone.
    const u16 both = bad_mask & slot_mask;
    switch (__builtin_popcount(both)) {
    case 0:
        return 3;
    case 1:
        /* The odd column holds copy B, the even one copy A. */
        return (__builtin_ctz(both) & 1) ? 1 : 2;
    }
    return 0;
}

u32 usb_meta_crc(struct btu_device *dev, const void *rec, u32 len)
{
    return nemi_crc32_le(qftl_get_seed(dev), rec, len);
}

void usb_meta_byteorder(void *rec, u32 len)
{
    BTU_ASSERT(len >= sizeof(struct usb_meta));
    (void)rec;
}

void usb_vcmeta_byteorder(void *rec, u32 len)
{
    BTU_ASSERT(len >= sizeof(struct usb_vcmeta));
    (void)rec;
}

void usb_deinterleave(const u8 *slot, u32 rec_size, u8 *a, u8 *b)
{
    for (u32 k = 0; k < rec_size / USB_PIECE; k++) {
        // For a 32-byte record, A gets slot bytes 0-15 and 32-47, and B gets 16-31 and 48-63.
        memcpy(a + k * USB_PIECE, slot + 2 * k * USB_PIECE, USB_PIECE);
        memcpy(b + k * USB_PIECE, slot + 2 * k * USB_PIECE + USB_PIECE, USB_PIECE);
    }
}

void usb_interleave(const void *rec, u32 rec_size, u8 *slot)
{
    const u8 *r = (const u8 *)rec;
    for (u32 k = 0; k < rec_size / USB_PIECE; k++) {
        memcpy(slot + 2 * k * USB_PIECE, r + k * USB_PIECE, USB_PIECE);
        memcpy(slot + 2 * k * USB_PIECE + USB_PIECE, r + k * USB_PIECE, USB_PIECE);
    }
}

void usb_check_copies(struct btu_device *dev, const u8 *slot, u16 bad_mask, u16 slot_mask, u32 len,
                      void (*byteorder)(void *, u32), u8 out[2][64], u32 *usable, bool *both_good_failed)
{
    usb_deinterleave(slot, len, out[0], out[1]);
    const u32 cols = check_for_ue(bad_mask, slot_mask);
    u32 ok = 0;
    for (u32 k = 0; k < 2; k++) {
        byteorder(out[k], len);
        // The CRC runs over the whole record including its stored crc, the last field, so an
        // intact copy yields 0.
        if (!usb_meta_crc(dev, out[k], len))
            ok |= 1u << k;
    }
    *usable = ok & cols;
    *both_good_failed = cols == 3 && !ok;
}

u64 btu_extract_usb_sector(struct btu_device *dev, u32 lo, u16 hi)
{
    // Up to this version the high half is ignored; otherwise hi 1 and lo 5 give 4294967301.
    if (dev->sb && dev->sb->version <= USB_HIGH_HALF_VERSION)
        return lo;
    return ((u64)hi << 32) | lo;
}

void usb_make_template(struct btu_device *dev, void *rec)
{
    if (btu_trans_sparse(dev)) {
        struct usb_vcmeta *v = (struct usb_vcmeta *)rec;
        memset(v, 0, sizeof(*v));
        v->lsec = ~0ull;
        v->psec = ~0ull;
        v->dattr = USB_TEMPLATE_DATTR;
        // Computed last, because it covers the fields set above.
        v->crc = usb_meta_crc(dev, v, offsetof(struct usb_vcmeta, crc));
        return;
    }
    struct usb_meta *m = (struct usb_meta *)rec;
    memset(m, 0, sizeof(*m));
    // Twice the dense capacity in sectors, cut to 32 bits; the recogniser repeats the same
    // expression and cast.
    m->lsec_lo = (u32)(2 * (dev->dense_cap / dev->sec_size));
    m->psec_lo = ~0u;
    m->dattr = USB_TEMPLATE_DATTR;
    m->crc = usb_meta_crc(dev, m, offsetof(struct usb_meta, crc));
}

u32 is_wl_template_record_usb(struct btu_device *dev, const void *rec)
{
    bool hit;
    if (btu_trans_sparse(dev)) {
        const struct usb_vcmeta *v = (const struct usb_vcmeta *)rec;
        hit = v->lsec == ~0ull && v->psec == ~0ull && v->ns == 0 && v->dattr == USB_TEMPLATE_DATTR;
    } else {
        const struct usb_meta *m = (const struct usb_meta *)rec;
        hit = m->lsec_lo == (u32)(2 * (dev->dense_cap / dev->sec_size)) && m->psec_lo == ~0u &&
              m->dattr == USB_TEMPLATE_DATTR;
    }
    // A hit also bumps a device counter, so a second call on the same record counts it twice.
    if (hit)
        dev->wl_templates++;
    return hit;
}

u32 qftl_usb_metadata_offset(struct btu_device *dev, u32 index)
{
    const struct usb_scan_state *s = dev->usb;
    // Valid only while the scan state and its table exist.
    BTU_ASSERT(s && s->offsets && index < s->nentries);
    return s->offsets[index];
}
