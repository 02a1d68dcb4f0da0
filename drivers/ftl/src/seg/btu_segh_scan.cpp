/*
 * Rebuilds the segment records from flash at mount and moves them to a fresh copy. The header area
 * has two halves; bs_flash_read collects the erase-block headers of both, picks the half with the
 * higher switch count, and scans it write block by write block into the records. If the records do
 * not validate, the other half gets one try. After a good scan the in-memory fields are set and,
 * unless init_drive is 2, the other half is erased and written in full before the scanned one is
 * erased, so one complete copy stays on flash throughout. Read errors only list erase blocks; they
 * are marked bad during that rewrite.
 */
#include <cstring>

#include "ftl/src/super/btu_raid1.h"
#include "ftl/src/seg/btu_seg.h"
#include "ftl/src/seg/btu_segh_io.h"
#include "ftl/src/super/btu_super.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/mem.h"
#include "kplat/module.h"

// Mode 0444 makes it readable but not writable through sysfs, so it is chosen at load time. The
// scan here tests for the value 2 only.
int init_drive = 1;
module_param(init_drive, int, 0444);
MODULE_PARM_DESC(init_drive, "Internal Use Only");

// Nonzero leaves the scanned half flagged as erasing after the mount rewrite, and the next
// switch_copy erases it before use.
int seg_init_delayed_erase = 0;

// Returns 0 with the units in out and *wb advanced by one. On -ENODATA, *more tells the caller how
// to go on: 0 means the end marker was met and the half is finished, 1 means only this erase block
// has no more to give.
int bs_read_segh_wb(struct btu_device *dev, struct btu_ebh *arr, u32 half, u8 *out, u32 i, u32 *wb, u32 *more)
{
    struct segh_ctx *c = &dev->segh;
    // reserved0 holds the erase block's number on the media, not its place in arr. Number 5 with 1
    // MiB erase blocks, write block 3 and 64 KiB write blocks gives 5242880 + 196608 = 5439488.
    const u64 eb = arr[i].reserved0, off = eb * dev->eb_size + (u64)*wb * dev->wb_size;
    struct raid1_cfg *cfg = nullptr;
    struct nio *nio = nullptr;
    int rc = raid1_config(dev, &cfg, c->bytes_per_copy, 1, c->copies, nullptr, nullptr, RAID1_NO_DMA_POOL);
    if (!rc)
        rc = raid1_get_read_nio(&nio, cfg, dev, 0);
    if (rc) {
        raid1_free_config(cfg);
        return rc;
    }
    const bool wlc = qftl_wl_caching_enabled(dev);
    if (wlc)
        nio->wlc_type = BTU_WLC_SEGH;
    u32 sparse = 0, version = 0;
    btu_super_get_cur_version(dev, &sparse, &version);
    // Set only when caching is on, the instance is still dirty and this erase block is the half's
    // wlfix target.
    const bool skip = wlc && (dev->btu_state_flags & BTU_ST_DIRTY) && dev->wlfix_target[half] == eb;
    u8 *buf = nullptr;
    u32 status = 0;
    int r = raid1_read(cfg, dev, nio, off, 0, 1, &buf, &status, 1, version >= SEGH_TOLERANT_VERSION, skip);
    // The erase block is only listed here. Marking it now could cost headers that are still to be
    // read; bs_rewrite does it once the records are held elsewhere.
    if ((r || status) && segh_nio_lists_bad(nio)) {
        segh_list_bad(dev, half, eb * dev->eb_size);
        PXM_INFO(dev->ctrl, "Read segh mark bad off %llu blk %u cnt %u total %u\n",
                 (unsigned long long)(eb * dev->eb_size), half, c->bad_eb_cnt[half], c->ebs_per_blk);
    }
    if (r || status)
        btu_scan_nio_and_update_err_stats(dev, nio, 2);
    int ret;
    if (r) {
        *more = 1;
        ret = r == -ENODATA ? -ENODATA : r;
        goto out;
    }
    {
        const u8 *got = nullptr;
        for (u32 cp = 0; cp < c->copies && !got; cp++) {
            const u8 *copy = buf + (u64)cp * c->bytes_per_copy;
            u32 sig;
            memcpy(&sig, copy, 4);
            // An end marker takes the place of header units, so the signature is tested before any
            // unit CRC. A marker with a wrong CRC is passed over and the next copy is tried.
            if (sig == SEGH_SEM_SIG) {
                const struct seg_end_marker *m = (const struct seg_end_marker *)copy;
                if (segh_sem_crc(m) != m->crc32)
                    continue;
                memcpy(out, copy, c->bytes_per_copy);
                // The marker is kept whole, and its ranges are also stored apart for the
                // read_end_marker calls, so later changes to c->sem leave them alone.
                c->sem = *m;
                c->sem_valid = 1;
                c->rd_rmap[0] = m->rmap_start;
                c->rd_rmap[1] = m->rmap_end;
                c->rd_meta[0] = m->meta_start;
                c->rd_meta[1] = m->meta_end;
                // A valid marker is what takes the instance out of the dirty state. The flag word
                // is shared, hence the lock around the read-modify-write.
                spin_lock(&dev->state_lock);
                dev->btu_state_flags &= ~BTU_ST_DIRTY;
                spin_unlock(&dev->state_lock);
                *more = 0;
                // The marker is no header data, so the result is -ENODATA although the read
                // worked; *more = 0 ends the walk over the half.
                ret = -ENODATA;
                goto out;
            }
            u32 templ = 0, bad = 0;
            for (u32 k = 0; k < c->units_per_copy; k++) {
                const u8 *unit = copy + (u64)k * SEGH_UNIT_SIZE;
                if (wlc && is_wl_template_record_segh(dev, unit))
                    templ++;
                u32 crc;
                memcpy(&crc, unit + 60, 4);
                if (bs_crc32(unit) != crc)
                    bad++;
            }
            // A copy counts only as a whole: one bad CRC rejects it, and so does a mix of
            // templates and real units. With 64 units per copy, 0 or 64 templates pass, 10 do not.
            if (bad || (templ && templ != c->units_per_copy))
                continue;
            got = copy;
        }
        // No copy passed, so the rest of this erase block is given up and the scan goes on with
        // the next one.
        if (!got) {
            *more = 1;
            ret = -ENODATA;
            goto out;
        }
        memcpy(out, got, c->bytes_per_copy);
        // An accepted copy holds templates in all its units or in none, so testing the first is
        // enough. A template page carries no headers and ends this erase block.
        if (wlc && is_wl_template_record_segh(dev, out)) {
            *more = 1;
            ret = -ENODATA;
            goto out;
        }
        *wb += 1;
        *more = 1;
        ret = 0;
    }
out:
    raid1_put_read_nio(nio);
    raid1_free_config(cfg);
    return ret;
}

static void segh_log_unit(struct btu_device *dev, const char *what, const struct btu_segh_unit *u)
{
    PXM_INFO(dev->ctrl,
             "%s: seg_no: %u wb_start: %u seg_type: 0x%x seq_no: %u erase_count: %u switch_count: %u gen_num: %u\n",
             what, u->sf_no, u->wb_start, u->sf_seg_type, u->sf_seq_no, u->sf_erase_count, u->switch_count,
             u->gen_num);
}

/* Reads every header WB of a half into the records, keeping the newest
 * copy of each segment. 0, -74, or the error of the last read. */
static int bs_read_scan_segh(struct btu_device *dev, struct btu_ebh *arr, u32 n, u32 half, u8 *buf)
{
    struct segh_ctx *c = &dev->segh;
    const u32 zone_segs = (u32)(dev->zone_size / dev->seg_size);
    int last = 0;
    u32 more = 1;
    // An index of 0xFFFFFFFF ends the used entries of arr. The walk also stops once a read has
    // cleared more.
    for (u32 i = 0; i < n && arr[i].index != 0xFFFFFFFF && more; i++) {
        // Write block 0 holds the erase-block header, so units start at 1. The loop has no
        // increment of its own: bs_read_segh_wb advances wb on success, and a failure breaks out.
        for (u32 wb = 1; wb < dev->wbs_per_eb && more;) {
            last = bs_read_segh_wb(dev, arr, half, buf, i, &wb, &more);
            if (last)
                break;
            for (u32 k = 0; k < c->units_per_copy; k++) {
                const struct btu_segh_unit *u = (const struct btu_segh_unit *)(buf + (u64)k * SEGH_UNIT_SIZE);
                // A nonzero pad is counted and logged, but the unit is still used.
                if (segh_unit_bad_pad(u, dev->feature_word)) {
                    c->inval_pads_init++;
                    PXM_INFO(dev->ctrl, "Non-zero padding [%08X %08X] found in seg %u, type %x\n", u->sqnum_flash,
                             u->pad, u->sf_no, u->sf_seg_type);
                    segh_log_unit(dev, "SEGH flash info", u);
                }
                // The segment number is checked before it indexes the records; one out of range
                // ends the whole scan.
                if (u->sf_no >= zone_segs) {
                    PXM_INFO(dev->ctrl, "Segment contain invalid info\n");
                    return -EBADMSG;
                }
                struct btu_segh *s = &c->segs[u->sf_no];
                // The higher sequence number wins whatever the read order: with 7 held, 9 replaces
                // it and a later 8 is dropped. On equal numbers the copy read first stays.
                if (s->sf_no == SEGH_NOT_FOUND || s->sf_seq_no < u->sf_seq_no) {
                    // Copies just the on-flash part; segh_init_mem sets the in-memory fields
                    // behind it later.
                    memcpy((void *)s, u, SEGH_UNIT_SIZE);
                    PXM_DBG(dev->ctrl, "%s: Adding segment %d\n", "bs_add_seg", (int)u->sf_no);
                } else {
                    PXM_DBG(dev->ctrl, "%s: Discarding segment %u, old seq %u current %u\n", "bs_add_seg", u->sf_no,
                            s->sf_seq_no, u->sf_seq_no);
                }
            }
        }
    }
    // -ENODATA is the normal end of an erase block and counts as success. Segments missed on the
    // way are caught by bs_validate.
    return last == -ENODATA ? 0 : last;
}

// Tallies for the scan's log lines; the choice of half does not depend on them.
struct segh_counts {
    u32 fseg, aseg, altseg, mtsega, mtsegp, l0a, l0p, l1a, l1p, dseg, usba, usbp, pseg, bseg, rseg, notseg;
};

/* The uncorrectable-read flag may sit on any kind: types are counted
 * without it. False for a type no kind has. */
static bool segh_count_type(struct segh_counts *k, u32 type)
{
    switch (seg_type_kind(type)) {
    case SEG_TYPE_FREE: k->fseg++; break;
    case SEG_TYPE_ACTIVE: k->aseg++; break;
    case SEG_TYPE_ALT: k->altseg++; break;
    case SEG_TYPE_META_ACTIVE: k->mtsega++; break;
    case SEG_TYPE_META_PASSIVE: k->mtsegp++; break;
    case SEG_TYPE_RMAPL0: k->l0a++; break;
    case SEG_TYPE_RMAPL0_PASSIVE: k->l0p++; break;
    case SEG_TYPE_RMAPL1: k->l1a++; break;
    case SEG_TYPE_RMAPL1_PASSIVE: k->l1p++; break;
    case SEG_TYPE_DIRTY: k->dseg++; break;
    case SEG_TYPE_USB_ACTIVE: k->usba++; break;
    case SEG_TYPE_USB_PASSIVE: k->usbp++; break;
    case SEG_TYPE_PASSIVE: k->pseg++; break;
    case SEG_TYPE_BAD: k->bseg++; break;
    case SEG_TYPE_RESERVED: k->rseg++; break;
    case SEG_TYPE_ZOMBIE: k->notseg++; break;
    // Unknown types share the counter with zombies, and only the false result tells them apart.
    default: k->notseg++; return false;
    }
    return true;
}

/* 1 when every record is a found header of this instance. */
static int bs_validate(struct btu_device *dev, u32 half)
{
    struct segh_ctx *c = &dev->segh;
    PXM_INFO(dev->ctrl, "%s: Reading BLOCK %d max segs %d\n", "bs_flash_read", (int)half, (int)dev->total_segs);
    struct segh_counts k = {};
    u32 i = 0;
    int bad = 0;
    for (; i < dev->total_segs; i++) {
        const struct btu_segh *s = &c->segs[i];
        // A segment that the scan never met still carries SEGH_NOT_FOUND and fails the range test
        // here.
        bool ok = s->sf_no < dev->total_segs && s->wb_start < dev->wbs_in_zone;
        if (ok && s->gen_num != dev->gen_num) {
            PXM_INFO(dev->ctrl, "Generation # of segment header found to be different. Old %x New %x.\n", s->gen_num,
                     dev->gen_num);
            ok = false;
        }
        if (!ok) {
            segh_log_unit(dev, "Incorrect seg values", (const struct btu_segh_unit *)(const void *)s);
            PXM_INFO(dev->ctrl, "Segment %d %d invalid\n", (int)s->sf_no, (int)i);
            bad = 1;
            // Stops at the first bad record, so the totals logged below then cover only the
            // records before it.
            break;
        }
        // An unknown type is logged but does not fail the half.
        if (!segh_count_type(&k, s->sf_seg_type))
            PXM_INFO(dev->ctrl, "Unknown seg no %u type 0x%x\n", s->sf_no, s->sf_seg_type);
    }
    PXM_INFO(dev->ctrl, "seg scan done active %d %d total seg %d\n", (int)half, bad, (int)i);
    PXM_INFO(dev->ctrl, "fseg %u aseg %u altseg %u mtsega %u mtsegp %u\n", k.fseg, k.aseg, k.altseg, k.mtsega,
             k.mtsegp);
    PXM_INFO(dev->ctrl, "rmapl0aseg %u rmapl0pseg %u rmapl1aseg %u rmapl1pseg %u\n", k.l0a, k.l0p, k.l1a, k.l1p);
    PXM_INFO(dev->ctrl, "dseg %u usbaseg %u usbpseg %u pseg %u \n", k.dseg, k.usba, k.usbp, k.pseg);
    PXM_INFO(dev->ctrl, "bseg %u rseg %u notseg %u\n", k.bseg, k.rseg, k.notseg);
    return !bad;
}

/* The in-memory part of every record, after a good scan. */
static void segh_init_mem(struct btu_device *dev)
{
    // The invalid count starts at the segment's full capacity. With 4 USBs per write block and 512
    // write blocks per segment, a segment with the USB type bit starts at 4 * 512 = 2048.
    const u32 data_cap = dev->d.blks_per_seg, usb_cap = dev->d.usbs_per_wb * dev->d.wbs_per_seg;
    for (u32 i = 0; i < dev->total_segs; i++) {
        struct btu_segh *s = &dev->segh.segs[i];
        // The locks become usable only here, which is why the scan fills the records without
        // taking them.
        spin_lock_init(&s->lock);
        s->inval_cnt = (s32)((s->sf_seg_type & SEG_TYPE_USB) ? usb_cap : data_cap);
        s->pln_valid[0] = s->pln_valid[1] = 0;
        s->state = s->rd_cnt = s->bb_ref = 0;
    }
}

/* Everything after a good scan: the other half erased and written, the
 * scanned one erased. Failures leave the instance read-only. */
static void bs_rewrite(struct btu_device *dev, u32 scanned)
{
    struct segh_ctx *c = &dev->segh;
    // The half that was not scanned: 0 gives 1, 1 gives 0.
    const u32 target = (scanned + 1) % 2;
    // The order protects the only good copy: the target is marked, erased and written in full
    // first, and the scanned half is touched only after that write succeeded. Each step runs only
    // if the ones before it worked.
    int r = segh_mark_listed(dev, target);
    if (!r) {
        r = bs_blk_erase(dev, target);
        if (r)
            PXM_ERR(dev->ctrl, "SEGH : erase failed, block %u, ret %d\n", target, r);
    }
    if (!r) {
        c->active_blk = target;
        c->woff = segh_half_start(dev, target);
        c->ebh.index = 0xFFFFFFFF;
        r = write_all_segh(dev);
        if (r)
            PXM_ERR(dev->ctrl, "SEGH : all write failed, block %u, offset %llu, ret %d\n", c->active_blk,
                    (unsigned long long)c->woff, r);
    }
    if (!r)
        r = segh_mark_listed(dev, scanned);
    if (!r) {
        if (!seg_init_delayed_erase) {
            r = bs_blk_erase(dev, scanned);
            if (r)
                PXM_ERR(dev->ctrl, "SEGH : erase failed, block %u, ret %d\n", scanned, r);
        } else {
            // The flag alone is enough to defer the work: switch_copy sees it on its target half
            // and erases that half before writing.
            c->blk_flags[scanned] |= SEGH_BLK_ERASING;
            PXM_IMP(dev->ctrl, "Doing delayed erase for SEGH BLK(%d) start_eb_offset(0x%llx) end_eb_offset(%llx)\n",
                    (int)scanned, (unsigned long long)segh_half_start(dev, scanned),
                    (unsigned long long)segh_half_end(dev, scanned));
        }
    }
    if (r)
        btu_set_ro(dev, "Seg write failed at init time, active-block %d, rc = %d\n", (int)target, r);
}

// Returns 0 once the records are valid, even if the rewrite after them failed; that failure shows
// up as a read-only instance.
int bs_flash_read(struct btu_device *dev)
{
    struct segh_ctx *c = &dev->segh;
    struct btu_ebh *arr[2] = {nullptr, nullptr};
    u8 *buf[2] = {nullptr, nullptr};
    u32 n[2] = {0, 0}, found[2] = {0, 0};
    int r[2] = {0, 0};
    int rc = 0;
    u32 half = 0, attempts = 0;
    for (u32 h = 0; h < 2; h++) {
        // An unusable half gets no entries, yet one is still allocated so that arr[h] is never a
        // zero-sized buffer.
        n[h] = (c->blk_flags[h] & SEGH_BLK_UNUSABLE) ? 0 : segh_half_ebs(dev, h);
        arr[h] = (struct btu_ebh *)vzalloc((size_t)(n[h] ? n[h] : 1) * sizeof(struct btu_ebh));
        if (!arr[h]) {
            rc = -ENOMEM;
            goto out;
        }
        r[h] = bs_ebh_read(dev, h, arr[h], n[h], &found[h]);
        // An error is fatal at once only if the half gave no header. Otherwise it is kept in r and
        // matters only if this half is selected.
        if (r[h] && r[h] != -ENODATA && !found[h]) {
            rc = r[h];
            goto out;
        }
    }
    if (!found[0] && !found[1]) {
        rc = -EINVAL;
        goto out;
    }
    for (u32 h = 0; h < 2; h++) {
        buf[h] = (u8 *)kzalloc(c->bytes_per_copy, GFP_KERNEL);
        if (!buf[h]) {
            rc = -ENOMEM;
            goto out;
        }
    }
    // With headers in one half there is nothing to compare.
    if (!found[0] || !found[1]) {
        half = found[0] ? 0 : 1;
        PXM_INFO(dev->ctrl, "Selecting BLOCK %d headers ret0 %d ret1 %d %d %d \n", (int)half, 0, 0, 0, 0);
    } else {
        int w[2];
        u32 wb[2] = {1, 1};
        for (u32 h = 0; h < 2; h++) {
            u32 more = 1;
            w[h] = bs_read_segh_wb(dev, arr[h], h, buf[h], 0, &wb[h], &more);
            // -ENODATA only says that this half has no units in its first write block; other
            // errors end the mount.
            if (w[h] && w[h] != -ENODATA) {
                rc = w[h];
                goto out;
            }
        }
        if (w[0] && w[1]) {
            rc = -EINVAL;
            goto out;
        }
        if (w[0] || w[1]) {
            half = w[0] ? 1 : 0;
        } else {
            // Each successful read moved wb from 1 to 2, so a smaller value means that no units
            // were delivered.
            if (wb[0] < 2 || wb[1] < 2) {
                PXM_ERR(dev->ctrl, "Invalid values for counts %d %d\n", (int)wb[0], (int)wb[1]);
                rc = -EINVAL;
                goto out;
            }
            // A full write raises the switch count of each segment, so the first unit stands for
            // its half. Counts 12 and 13 select half 1; equal counts select half 0.
            const u32 g0 = ((const struct btu_segh_unit *)buf[0])->switch_count;
            const u32 g1 = ((const struct btu_segh_unit *)buf[1])->switch_count;
            PXM_INFO(dev->ctrl, "%s: BLOCK0/BLOCK1 contain headers b0gc %d, b1gc %d\n", "bs_flash_read", (int)g0,
                     (int)g1);
            half = g0 < g1 ? 1 : 0;
        }
        PXM_INFO(dev->ctrl, "Selecting BLOCK %d headers ret0 %d ret1 %d %d %d \n", (int)half, w[0], w[1],
                 (int)wb[0], (int)wb[1]);
    }
    if (r[half]) {
        rc = r[half];
        goto out;
    }
    // Clears only the on-flash part and marks each segment as not yet found, which lets the first
    // unit read for it win.
    for (u32 i = 0; i < dev->total_segs; i++) {
        memset((void *)&c->segs[i], 0, SEGH_UNIT_SIZE);
        c->segs[i].sf_no = SEGH_NOT_FOUND;
    }
    // At most two passes, the selected half and then the other. The records are not cleared in
    // between, so the second pass adds to what the first one left.
    for (;;) {
        if (n[half] && arr[half][0].index != 0xFFFFFFFF) {
            // buf[0] is plain scratch space from here on, whichever half is read.
            rc = bs_read_scan_segh(dev, arr[half], n[half], half, buf[0]);
            if (rc)
                goto out;
        }
        if (bs_validate(dev, half))
            break;
        if (++attempts == 2) {
            rc = -EIO;
            goto out;
        }
        half = (half + 1) % 2;
    }
    if (c->inval_pads_init)
        PXM_IMP(dev->ctrl, "Unexpected non-zero in-flash seq-num/pad detected, total count %u\n", c->inval_pads_init);
    segh_init_mem(dev);
    // In this mode neither half is erased or written, so flash stays as it was found.
    if (init_drive == 2)
        btu_set_ro(dev, "Segment header DU in degraded mode\n");
    else
        bs_rewrite(dev, half);
    rc = 0;
// The pointers start as null, and kfree and vfree accept null, so each early exit can come here.
out:
    if (rc && c->inval_pads_init)
        PXM_IMP(dev->ctrl, "Unexpected non-zero in-flash seq-num/pad detected, total count %u\n", c->inval_pads_init);
    for (u32 h = 0; h < 2; h++) {
        kfree(buf[h]);
        vfree(arr[h]);
    }
    return rc;
}
