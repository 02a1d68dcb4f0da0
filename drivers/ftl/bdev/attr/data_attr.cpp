/* Data attributes: per-sector CRC-16 folded into one word per block, the
 * merge of partial units, and the checks a read runs against the
 * controller's checksum. */
#define BTU_SRC "data_attr.cpp"
#include "ftl/bdev/attr/data_attr.h"

#include <cstring>

#include "ftl/src/core/btu_assert.h"
#include "ndm/ndm_dmaaddr.h"
#include "port/src/io/gw_list.h"

/* Per-sector field width and the lower part's mask of each form. */
struct dattr_form {
    u32 bits;       /* 1 (8_8) or 2 (16_16) */
    u32 low_mask;   /* 0xFF or 0xFFFF */
    u32 low_shift;  /* where the per-sector bits start: 8 or 16 */
};

// In the 8_8 form bits 0-7 hold the sum and bits 8-15 one bit per sector; in the 16_16 form bits
// 0-15 hold the sum and bits 16-31 two bits per sector.
static const struct dattr_form form_8_8 = {1, 0xFF, 8};
static const struct dattr_form form_16_16 = {2, 0xFFFF, 16};

// Any type other than 8_8 gets the 16_16 form, DATTR_TYPE_NONE included, so callers have to sort
// that one out beforehand.
static const struct dattr_form *form_of(u32 type) { return type == DATTR_TYPE_8_8 ? &form_8_8 : &form_16_16; }

/* One attribute being summed up over its sectors. */
struct dattr_acc {
    const struct dattr_form *f;
    u32 sum, bits, n;
};

static void acc_reset(struct dattr_acc *a)
{
    // The sum starts at minus one, and merge_attr and check_iounit_for_dpp_errors both count on
    // that start value.
    a->sum = 0xFFFFFFFFu;
    a->bits = 0;
    a->n = 0;
}

// Subtracts the sector's CRC from the sum and keeps the complement of its lowest bits, sector 0 in
// the highest field. A first sector with CRC 0x1234 in the 8_8 form leaves 0xCB in the low byte
// and sets bit 7, so the word is 0x80CB. The accumulator must hold fewer than 8 sectors on entry,
// or the shift count would wrap.
static void acc_sector(struct dattr_acc *a, const void *sec)
{
    const u32 crc = dpp_crc16(0xFFFF, sec, DATTR_SECTOR);
    const u32 fmask = (1u << a->f->bits) - 1;
    a->sum -= crc;
    a->bits |= (~crc & fmask) << (a->f->bits * (7 - a->n));
    a->n++;
}

static u32 acc_word(const struct dattr_acc *a) { return (a->bits << a->f->low_shift) | (a->sum & a->f->low_mask); }

/* The CPU address of a unit's descriptor piece. */
static const u8 *piece_addr(const struct iounit *iou, u64 addr)
{
    // A mapped unit's descriptors hold DMA addresses, which have to be translated; otherwise the
    // address is already a CPU pointer.
    if (iou->flags & IOU_FLAG_PCI_MAPPED)
        return static_cast<const u8 *>(ndm_dma_to_cpuaddr(iou->dmadesc, addr));
    return reinterpret_cast<const u8 *>((uintptr_t)addr);
}

/* Sectors of the units in order; a null piece yields none. */
struct unit_walk {
    struct iounit *ious;
    u32 nious, u;       /* current unit */
    const struct iodesc *d;
    u32 left;           /* bytes of the unit not yet walked */
    const u8 *p;        /* sectors of the current piece */
    u32 plen;
};

static void walk_start_unit(struct unit_walk *w)
{
    w->d = w->ious[w->u].iodesc;
    w->left = (u32)w->ious[w->u].len;
    w->plen = 0;
}

// Serves sectors from the current piece, then loads the next descriptor, and moves to the next
// unit once the current one's length is used up. Asking for more sectors than the units hold stops
// the host.
static const u8 *walk_next_sector(struct unit_walk *w)
{
    for (;;) {
        if (w->plen) {
            const u8 *s = w->p;
            w->p += DATTR_SECTOR;
            w->plen -= DATTR_SECTOR;
            return s;
        }
        if (!w->left) {
            BTU_ASSERT(w->u + 1 < w->nious);
            w->u++;
            walk_start_unit(w);
            continue;
        }
        BTU_ASSERT(w->d->len > 0);
        // The unit's length wins over the descriptor's, so a last piece that is longer than the
        // unit is cut.
        const u32 take = (u32)w->d->len < w->left ? (u32)w->d->len : w->left;
        BTU_ASSERT(take % DATTR_SECTOR == 0);
        w->left -= take;
        // A piece without an address uses up unit length but supplies no sectors, so the data
        // behind it moves up in the sequence.
        if (w->d->addr) {
            w->p = piece_addr(&w->ious[w->u], w->d->addr);
            w->plen = take;
        }
        w->d++;
    }
}

static void generic_compute(const struct dattr_form *f, struct iounit *ious, u32 nious, u32 *out, u32 nattr,
                            u32 secs)
{
    BTU_ASSERT(secs <= 8);
    if (!nattr)
        return;
    BTU_ASSERT(nious > 0);
    // One walker serves the whole run, so an attribute may begin in one unit and end in the next.
    struct unit_walk w = {ious, nious, 0, nullptr, 0, nullptr, 0};
    walk_start_unit(&w);
    struct dattr_acc a = {f, 0, 0, 0};
    for (u32 k = 0; k < nattr; k++) {
        acc_reset(&a);
        while (a.n < secs)
            acc_sector(&a, walk_next_sector(&w));
        out[k] = acc_word(&a);
    }
}

void generic_compute_data_attr_8_8(struct iounit *ious, u32 nious, u32 *out, u32 nattr, u32 secs_per_attr)
{
    generic_compute(&form_8_8, ious, nious, out, nattr, secs_per_attr);
}

void generic_compute_data_attr_16_16(struct iounit *ious, u32 nious, u32 *out, u32 nattr, u32 secs_per_attr)
{
    generic_compute(&form_16_16, ious, nious, out, nattr, secs_per_attr);
}

static void generic_raw_compute(const struct dattr_form *f, u32 nbufs, void *const *bufs, const u32 *lens, u32 *out,
                                u32 nattr, u32 secs)
{
    BTU_ASSERT(secs <= 8);
    u32 b = 0, off = 0;
    struct dattr_acc a = {f, 0, 0, 0};
    for (u32 k = 0; k < nattr; k++) {
        acc_reset(&a);
        while (a.n < secs) {
            // A loop rather than a single test, so that empty buffers are stepped over too.
            while (b < nbufs && off == lens[b]) {
                b++;
                off = 0;
            }
            BTU_ASSERT(b < nbufs);
            // A sector may not straddle two buffers: a buffer that is read to its end needs a
            // length that is a multiple of 512.
            BTU_ASSERT(lens[b] - off >= DATTR_SECTOR);
            acc_sector(&a, static_cast<const u8 *>(bufs[b]) + off);
            off += DATTR_SECTOR;
        }
        out[k] = acc_word(&a);
    }
}

void generic_raw_compute_data_attr_8_8(u32 nbufs, void *const *bufs, const u32 *lens, u32 *out, u32 nattr,
                                       u32 secs_per_attr)
{
    generic_raw_compute(&form_8_8, nbufs, bufs, lens, out, nattr, secs_per_attr);
}

void generic_raw_compute_data_attr_16_16(u32 nbufs, void *const *bufs, const u32 *lens, u32 *out, u32 nattr,
                                         u32 secs_per_attr)
{
    generic_raw_compute(&form_16_16, nbufs, bufs, lens, out, nattr, secs_per_attr);
}

u32 caculate_data_attr_for_block(const void *addr, u32 len, u32 type)
{
    BTU_ASSERT(type != DATTR_TYPE_NONE);
    // Wraps the block in a one-piece unit on the stack. Its flags stay zero, so the address is
    // used as a CPU pointer, and the limit of 8 sectors caps len at 4096 bytes plus a partial
    // sector that is ignored.
    struct iodesc d = {(u64)(uintptr_t)addr, (s32)len, 0, 0};
    struct iounit u = {};
    u.iodesc = &d;
    u.len = (s32)len;
    u32 attr = DATTR_NONE;
    if (type == DATTR_TYPE_8_8)
        generic_compute_data_attr_8_8(&u, 1, &attr, 1, len / DATTR_SECTOR);
    else
        generic_compute_data_attr_16_16(&u, 1, &attr, 1, len / DATTR_SECTOR);
    return attr;
}

static u32 merge_attr(const struct dattr_form *f, u32 unit_attr, u32 acc, u32 off)
{
    const u32 bits_mask = (1u << (8 * f->bits)) - 1;
    // Moves the unit's bits from sector 0 to its real place: at offset 1024 in the 8_8 form, bit 7
    // becomes bit 5.
    const u32 shifted = ((unit_attr >> f->low_shift) & bits_mask) >> (f->bits * (off / DATTR_SECTOR));
    if (acc == DATTR_NONE)
        return (shifted << f->low_shift) | (unit_attr & f->low_mask);
    const u32 acc_bits = (acc >> f->low_shift) & bits_mask;
    // A bit set on both sides means that two units claim the same sector.
    BTU_ASSERT(!(acc_bits & shifted));
    // Both sums began at minus one, and the added 1 cancels the second start. Sectors with CRC low
    // bytes 0x34 and 0x12 give 0xCB and 0xED, which merge to 0xB9, the same as 0xFF - 0x34 - 0x12.
    const u32 low = ((unit_attr & f->low_mask) + (acc & f->low_mask) + 1) & f->low_mask;
    return ((acc_bits | shifted) << f->low_shift) | low;
}

u32 merge_bbr_iou_data_attr_8_8(u32 unit_attr, u32 acc, u32 off)
{
    return merge_attr(&form_8_8, unit_attr, acc, off);
}

u32 merge_bbr_iou_data_attr_16_16(u32 unit_attr, u32 acc, u32 off)
{
    return merge_attr(&form_16_16, unit_attr, acc, off);
}

u32 tag_iounit_for_dpp_verification(struct iounit *iou, u32 off, bool attr_complete, bool whole_check, u32 type,
                                    u32 blk_attr)
{
    const struct dattr_form *f = form_of(type);
    if (whole_check && attr_complete) {
        iou->flags |= IOU_FLAG_DPP_WHOLE;
        return type == DATTR_TYPE_8_8 ? blk_attr & 0xFF : blk_attr;
    }
    // A whole-block comparison needs the complete attribute; without it the unit is marked so that
    // the check passes it.
    if (whole_check) {
        iou->flags |= IOU_FLAG_DPP_NONE;
        return 0;
    }
    iou->flags |= IOU_FLAG_DPP_SECTORS;
    const u32 n = (u32)iou->len / DATTR_SECTOR, s = off / DATTR_SECTOR;
    BTU_ASSERT(n + s <= 8);
    const u32 bits = (blk_attr >> f->low_shift) & ((1u << (8 * f->bits)) - 1);
    // Brings the unit's last sector down to the lowest field. Two sectors at offset 1024 in the
    // 8_8 form occupy bits 5 and 4, and the shift by 4 leaves them in bits 1 and 0.
    return bits >> (f->bits * (8 - n - s));
}

// Returns nonzero on a mismatch. The flag must have been set by tag_iounit_for_dpp_verification,
// and expected must be the value it returned.
int check_iounit_for_dpp_errors(const struct iounit *iou, u32 type, u32 expected, u32 csum)
{
    if (iou->flags & IOU_FLAG_DPP_WHOLE) {
        const u32 m = type == DATTR_TYPE_8_8 ? 0xFF : 0xFFFF;
        return (expected & m) != (csum & m);
    }
    /* Tagged as having nothing to compare with. */
    if (iou->flags & IOU_FLAG_DPP_NONE)
        return 0;
    const struct dattr_form *f = form_of(type);
    const u32 n = (u32)iou->len / DATTR_SECTOR, fmask = (1u << f->bits) - 1;
    u32 acc = type == DATTR_TYPE_8_8 ? 0xFFu : 0xFFFFFFFFu;
    // A stored field is the complement of the CRC's low bits, so adding it plus 1 subtracts those
    // bits. The result equals the low one or two bits of a checksum over just these sectors,
    // whatever their order.
    for (u32 i = 0; i < n; i++)
        acc += ((expected >> (f->bits * i)) & fmask) + 1;
    return (acc & fmask) != (csum & fmask);
}

// Sectors are judged in pairs: differences at 2 and 3, or at 3 alone, give column 2 with found
// set, while 2 and 5 set more_than_one and clear found. A return of 0 is also a valid column, so
// the caller has to look at found.
u32 get_failed_meta_col(u32 a, u32 b, bool *found, bool *more_than_one, u32 type)
{
    BTU_ASSERT(found && more_than_one);
    const struct dattr_form *f = form_of(type);
    const u32 fmask = (1u << f->bits) - 1;
    *found = false;
    *more_than_one = false;
    u32 first = 8;
    for (u32 i = 0; i < 8; i++) {
        const u32 sh = f->low_shift + f->bits * (7 - i);
        if (((a >> sh) & fmask) == ((b >> sh) & fmask))
            continue;
        if (first == 8) {
            first = i;
            *found = true;
        } else if (i != (first & ~1u) + 1) {
            *more_than_one = true;
            *found = false;
        }
    }
    BTU_ASSERT(!(*more_than_one && *found));
    if (!*found)
        return 0;
    BTU_ASSERT(first <= 7);
    return first & ~1u;
}

// The unit must hold at least skip + count bytes, or the assertion in the loop stops the host.
// With pieces of 512 and 1024 bytes, skip 768 and count 512, the first piece is passed over and
// 512 bytes are copied from offset 256 of the second.
void move_iou_to_dpp_buf(const struct iounit *iou, void *dst, u32 count, u32 skip)
{
    if (!count)
        return;
    BTU_ASSERT(iou->len > 0);
    u8 *out = static_cast<u8 *>(dst);
    u32 left = (u32)iou->len;
    for (const struct iodesc *d = iou->iodesc; count; d++) {
        BTU_ASSERT(left > 0 && d->len > 0);
        u32 take = (u32)d->len < left ? (u32)d->len : left;
        left -= take;
        if (skip >= take) {
            skip -= take;
            continue;
        }
        take -= skip;
        const u32 n = take < count ? take : count;
        /* A hole keeps what the destination held. */
        if (d->addr)
            memcpy(out, piece_addr(iou, d->addr) + skip, n);
        // The skip applies only to the first piece that is used; later ones are read from their
        // start.
        skip = 0;
        out += n;
        count -= n;
    }
}
