/* One sparse-mode sector: its record names the namespace and carries the
 * lbn's attribute class. */
#define BTU_SRC "drivers/ftl/btu_usbseg"
#include "ftl/src/core/btu_ns.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/usbseg/btu_usbseg.h"
#include "diagnostic/pxmdebug.h"

// Checks one sparse record against the place it was read from and the namespaces known to the
// device, then hands it to the shared map-sector step. A record that fails a check is counted or
// logged and skipped with 0, so only an error from that last step reaches the caller.
int btu_usb_scan_sector_sparse(struct usb_scan_ctx *x, struct btu_segh *seg, const u8 *buf, u32 i, u32 wbn,
                               u16 bad_mask)
{
    struct btu_device *dev = x->dev;
    struct usb_scan_stats *st = &dev->usb->st;
    struct usb_vcmeta r;
    if (usb_pick_record(x, buf, i, bad_mask, &r))
        return 0;
    // Must come before the range check: a template's psec is all ones and would be counted as a
    // misplaced record.
    if (is_wl_template_record_usb(dev, &r)) {
        __atomic_or_fetch(&seg->state, SEG_ST_USB_TMPL, __ATOMIC_RELAXED);
        return 0;
    }
    // With 4096-byte sectors and 1 MiB write buffers, psec 300 belongs to buffer 1.
    if ((u32)(r.psec * dev->sec_size / dev->wb_size) != wbn || r.psec >= dev->raw_cap / dev->sec_size) {
        PXM_INFO(dev->ctrl, "usb WB stored %u read %u lsec %llx psec %llx %u %u %u\n",
                 (u32)(r.psec * dev->sec_size / dev->wb_size), wbn, (unsigned long long)r.lsec,
                 (unsigned long long)r.psec, r.sq, r.pbn, r.ec);
        st->wb_failed++;
        return 0;
    }
    // Raised before the validity check, so deleted namespaces count too.
    if (r.ns > dev->max_nsid_in_scan)
        dev->max_nsid_in_scan = r.ns;
    /* A namespace past the table is as unknown as one never made. */
    if (r.ns >= FMAP_NS_MODES || !btu_ns_valid(dev, r.ns) || btu_ns_in_delete(dev, r.ns)) {
        PXM_INFO(dev->ctrl, "usb scan: NS %u is either in delete / already deleted state for lsector %llu psector %llu\n",
                 r.ns, (unsigned long long)r.lsec, (unsigned long long)r.psec);
        st->ns_failed++;
        return 0;
    }
    // With 4 sectors per block, lsec 10 becomes lbn 2, sector 2.
    const u32 spb = dev->blk_size / dev->sec_size;
    return usb_apply_record(x, r.ns, r.lsec / spb, (u32)(r.lsec % spb), r.psec, r.sq, r.pbn, r.ec, r.cls, r.dattr);
}
