/*
 * Scans one half of the segment-header area and fills a table with its erase-block headers, each
 * stored in the slot its own index names. The usable erase blocks are taken in address order, and
 * the mirror config and request made for one are released before the next is read. A block without
 * a usable header is passed over, a good header is kept, and an error ends the scan. The last pass
 * refuses gaps, so a caller that gets 0 can rely on entries 0 to found - 1 being there.
 */
#include <cstring>

#include "ftl/src/super/btu_raid1.h"
#include "ftl/src/seg/btu_seg.h"
#include "ftl/src/seg/btu_segh_io.h"
#include "ftl/src/super/btu_super.h"
#include "diagnostic/pxmdebug.h"

/* The first WB of the erase block at off read through the mirror layer
 * with a fresh request; the request stays with the caller. */
static int ebh_read_wb(struct btu_device *dev, u64 off, struct raid1_cfg **cfg, struct nio **nio, u8 **buf,
                       u32 *status)
{
    const struct segh_ctx *c = &dev->segh;
    *nio = nullptr;
    int rc = raid1_config(dev, cfg, c->bytes_per_copy, 1, c->copies, nullptr, nullptr, RAID1_NO_DMA_POOL);
    if (rc)
        return rc;
    rc = raid1_get_read_nio(nio, *cfg, dev, 0);
    // A null request tells bs_ebh_read that the setup failed, as opposed to a read that ran and
    // returned an error with its request still held.
    if (rc) {
        *nio = nullptr;
        return rc;
    }
    if (qftl_wl_caching_enabled(dev))
        (*nio)->wlc_type = BTU_WLC_SEGH;
    u32 sparse = 0, version = 0;
    btu_super_get_cur_version(dev, &sparse, &version);
    const bool skip = qftl_wl_caching_enabled(dev) && (dev->btu_state_flags & BTU_ST_DIRTY);
    return raid1_read(*cfg, dev, *nio, off, 0, 1, buf, status, 1, version >= SEGH_TOLERANT_VERSION, skip);
}

int bs_ebh_read(struct btu_device *dev, u32 half, struct btu_ebh *arr, u32 n, u32 *found)
{
    struct segh_ctx *c = &dev->segh;
    *found = 0;
    if (n < 1)
        return 0;
    for (u32 i = 0; i < n; i++) {
        memset(&arr[i], 0, sizeof(arr[i]));
        // Index 0 is a real position, so an empty slot is marked with 0xFFFFFFFF; its seq of 0
        // loses to any header with a higher one.
        arr[i].index = 0xFFFFFFFF;
    }
    int res = 0;
    const u64 start = segh_half_start(dev, half);
    for (u32 k = 0; k < n && !res; k++) {
        const u64 off = start + (u64)k * dev->eb_size;
        u16 mask = 0;
        if (!segh_eb_usable(dev, off, 0, &mask))
            continue;
        struct raid1_cfg *cfg = nullptr;
        struct nio *nio = nullptr;
        u8 *buf = nullptr;
        u32 status = 0;
        int r = ebh_read_wb(dev, off, &cfg, &nio, &buf, &status);
        if (!nio) {
            raid1_free_config(cfg);
            res = r;
            break;
        }
        if (r || status) {
            PXM_INFO(dev->ctrl, "ebh rd err off %llu err %x ret %d\n", (unsigned long long)off,
                     nio->iou[0].p0_status & 0xF, r);
            if (segh_nio_lists_bad(nio)) {
                segh_list_bad(dev, half, off);
                PXM_INFO(dev->ctrl, "Read ebh mark bad off %llu blk %u cnt %u total %u\n", (unsigned long long)off,
                         half, c->bad_eb_cnt[half], c->ebs_per_blk);
            }
            btu_scan_nio_and_update_err_stats(dev, nio, 2);
        }
        // -ENODATA leaves res at 0: the erase block adds no header and the scan goes on.
        if (r == -ENODATA) {
            raid1_put_read_nio(nio);
            raid1_free_config(cfg);
            continue;
        }
        const u16 failed = segh_failed_slices(nio);
        const u16 bad = (u16)(btu_pair_mask(failed) | mask);
        if (r || (u32)__builtin_popcount(bad) >= dev->slices) {
            res = r ? r : -EIO;
        } else {
            const struct btu_ebh *got = nullptr;
            u32 good = 0, templ = 0;
            // Copy cp is tested by bit 2 * cp, so copy 1 is skipped when bit 2 is set in bad. The
            // first copy whose CRC holds is used and the rest are not looked at.
            for (u32 cp = 0; cp < c->copies && !got; cp++) {
                if (bad & (1u << (2 * cp)))
                    continue;
                const struct btu_ebh *e = (const struct btu_ebh *)(buf + (u64)cp * c->bytes_per_copy);
                good++;
                if (segh_ebh_crc(e) == e->crc32) {
                    got = e;
                    break;
                }
                PXM_INFO(dev->ctrl, "CRC mismatch off %llu index %u stored %x cal %x\n", (unsigned long long)off,
                         e->index, e->crc32, segh_ebh_crc(e));
                templ += is_wl_template_record_segh(dev, e) ? 1 : 0;
            }
            if (!got) {
                // If every readable copy holds the word-line template, the erase block counts as
                // having no header. With two readable copies and one template, templ is 1 against
                // good 2 and the result is -EINVAL.
                if (!(qftl_wl_caching_enabled(dev) && good && templ == good))
                    res = -EINVAL;
            } else if (got->gen_num != dev->gen_num) {
                // A header of another generation is logged but is no error: res stays 0 and the
                // table is left alone.
                PXM_INFO(dev->ctrl, "Bad gen %u exp %u off %llu\n", got->gen_num, dev->gen_num,
                         (unsigned long long)off);
            } else if (got->index >= n) {
                res = -EINVAL;
            } else if (arr[got->index].seq < got->seq) {
                /* A header beyond the next index is kept too: the gap it
                 * leaves is what the index check below refuses. */
                arr[got->index] = *got;
                // This changes a field that the CRC covers, so crc32 in the table no longer
                // vouches for the entry.
                arr[got->index].reserved0 = (u32)(off / dev->eb_size);
                *found = got->index + 1;
                c->ebh_seq = got->seq;
                if ((dev->btu_state_flags & BTU_ST_DIRTY) && qftl_wl_caching_enabled(dev)) {
                    dev->wlfix_target[half] = off / dev->eb_size;
                    PXM_INFO(dev->ctrl, "SN %s: INFO. WL-Fixup: Found last segh eb %u in block %d at index %u\n",
                             dev->serial, (u32)(off / dev->eb_size), (int)half, got->index);
                }
            }
        }
        raid1_put_read_nio(nio);
        raid1_free_config(cfg);
    }
    // With headers 0 and 2 kept and 1 absent, found is 3 and slot 1 still holds 0xFFFFFFFF, so the
    // half is refused.
    for (u32 i = 0; i < *found; i++)
        if (arr[i].index != i) {
            PXM_INFO(dev->ctrl, "ebh index missing %d %d %d\n", (int)i, (int)arr[i].index, (int)*found);
            return -EINVAL;
        }
    return res;
}
