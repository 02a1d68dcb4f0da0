/* What both modes do with one sector's slot: choose the record from the
 * usable copies, and enter it in the lbn's map sector when the maps agree
 * that it is the newest copy of the sector. */
#define BTU_SRC "drivers/ftl/btu_usbseg"
#include <cstring>

#include "ftl/src/core/btu_assert.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/usbseg/btu_usbseg.h"
#include "diagnostic/pxmdebug.h"

// Reduces up to four copies of a sector's record to one, then decides under the lbn's lock whether
// that record still describes the map. The base pbn and erase count must match the current ones,
// and a sector already entered from another record yields only to a higher sequence. The winner's
// sequence goes into the context's array, which later records of the same sector are compared
// with.
static void gather(struct usb_scan_ctx *x, const u8 *slot, u16 bad_mask, u16 slot_mask, u8 out[2][64],
                   u32 *usable, bool *both_failed)
{
    if (btu_trans_sparse(x->dev))
        check_crc_get_metadata_copies_sparse(x->dev, slot, bad_mask, slot_mask, out, usable, both_failed);
    else
        check_crc_get_metadata_copies_base(x->dev, slot, bad_mask, slot_mask, out, usable, both_failed);
}

int usb_pick_record(struct usb_scan_ctx *x, const u8 *buf, u32 i, u16 bad_mask, void *rec)
{
    struct btu_device *dev = x->dev;
    const struct usb_geom *g = &x->g;
    const u32 *tab = dev->usb->offsets;
    u16 m, mm;
    get_metadata_colmask(g, i, &m, &mm);

    u32 usable = 0, musable = 0;
    bool failed = false, mfailed = false;
    // The buffer starts at the metadata area, while table offsets count from the start of the
    // write buffer.
    gather(x, buf + (tab[i] - g->meta_start), bad_mask, m, x->copies, &usable, &failed);
    /* A mirror slot the area cannot hold is not there to be read. */
    if (g->mirrored && tab[g->usbs + i] >= g->meta_start && tab[g->usbs + i] + g->slot_size <= g->payload)
        gather(x, buf + (tab[g->usbs + i] - g->meta_start), bad_mask, mm, x->copies + 2, &musable, &mfailed);
    // Bits 0 and 1 are the home copies, bits 2 and 3 the mirror's. A slot whose two copies both
    // fail in good columns rejects the sector, even if the other slot is usable.
    const u32 all = usable | (musable << 2);
    if (failed || mfailed || !all) {
        dev->usb->st.crc_failed++;
        return 1;
    }
    const u8 *first = nullptr;
    for (u32 k = 0; k < 4; k++) {
        if (!(all & (1u << k)))
            continue;
        // Usable copies that disagree skip the sector without touching a counter.
        if (!first)
            first = x->copies[k];
        else if (memcmp(first, x->copies[k], g->rec_size))
            return 1;
    }
    memcpy(rec, first, g->rec_size);
    return 0;
}

/* The sequence of one sector of a map sector, as the scan keeps it. */
static u32 *seq_of(struct usb_scan_ctx *x, u32 ns, u64 lbn, u32 sector)
{
    u32 t = 0;
    btu_trans_get_entry(x->dev, ns, lbn, &t, nullptr, nullptr);
    // The sector must already have a map sector. With index 3 and 4 sectors each, sector 2 uses
    // element 14.
    BTU_ASSERT(fmap_is_l4(t));
    return &x->seq_arr[(u64)fmap_l4_index(t) * x->dev->trans->l4_secs + sector];
}

static int apply_locked(struct usb_scan_ctx *x, u32 ns, u64 lbn, u32 sector, u64 psec, u32 sq, u32 pbn, u32 ec,
                        u32 cls, u32 dattr)
{
    struct btu_device *dev = x->dev;
    struct usb_scan_stats *st = &dev->usb->st;
    u32 p = 0, l4 = 0;
    btu_trans_read_map_pbn(dev, ns, lbn, &p, nullptr, nullptr, &l4, nullptr, nullptr, 0, 0);
    // The record names a base the lbn no longer has, so it is skipped uncounted.
    if (pbn != p)
        return 0;
    // Here pbn is 0 as well, so a nonzero erase count contradicts the map and ends the scan.
    if (!p) {
        if (ec) {
            PXM_ERR(dev->ctrl, "Unexpected, found valid ec=%d on unexisting basepbn\n", ec);
            return -EBADMSG;
        }
    } else {
        const u32 cur = btu_seg_of_pbn(dev, p)->sf_erase_count;
        if (cur != ec) {
            PXM_INFO(dev->ctrl, "usb EC mismatch stored %u current %u %u\n", ec, cur, p);
            st->ec_failed++;
            return 0;
        }
    }
    // The sector was already entered. This counter rises even when the new record wins; an equal
    // sequence loses.
    if (l4 && !btu_trans_is_sector_from_orig_pbn(dev, ns, lbn, sector)) {
        st->base_pbn_failed++;
        if (sq <= *seq_of(x, ns, lbn, sector)) {
            st->seq_failed++;
            return 0;
        }
    }
    u32 orig = 0, mseq = 0, mec = 0, is_new = 0;
    // Has to precede the sequence store below, which asserts that the map sector exists.
    int rc = btu_trans_init_map_sector(dev, ns, lbn, cls, &orig, &mseq, &mec, &is_new, 1);
    if (rc) {
        PXM_ERR(dev->ctrl, "usb scan: no map sector for ns %u lbn %llu (%d)\n", ns, (unsigned long long)lbn, rc);
        return rc;
    }
    // The map sector keeps its highest sequence: with mseq 7, sq 9 raises it, while sq 5 is
    // recorded for its sector alone.
    if (sq > mseq)
        btu_init_map_seq(dev, ns, lbn, sq);
    *seq_of(x, ns, lbn, sector) = sq;
    rc = btu_trans_write_map_sector(dev, ns, lbn, pbn, cls, dattr, ec, sector, psec, nullptr);
    BTU_ASSERT(rc == 0);
    st->valid++;
    return 0;
}

int usb_apply_record(struct usb_scan_ctx *x, u32 ns, u64 lbn, u32 sector, u64 psec, u32 sq, u32 pbn, u32 ec,
                     u32 cls, u32 dattr)
{
    // The comparison and the update share one lock hold, and the wrapper releases it whichever way
    // the inner function returns.
    btu_trans_lock_lbn(x->dev, ns, lbn, nullptr);
    const int rc = apply_locked(x, ns, lbn, sector, psec, sq, pbn, ec, cls, dattr);
    btu_trans_unlock_lbn(x->dev, ns, lbn, nullptr);
    return rc;
}
