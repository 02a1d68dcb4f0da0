/* The scheduler's stored record in the port's format buffer: the FTL's
 * meta area, the zone entry, and its write-back to NOR. Every edit holds
 * the port's vformat lock; the write-back takes it itself. */
#include <bit>
#include <cstring>

#include "kplat/printk.h"
#include "ndm/ndm_api3.h"
#include "port/src/module/nemi_util.h"
#include "port/src/module/port_services.h"
#include "support/sch_support.h"

namespace {

// Stores the low n bytes of v, lowest first, whatever the host's byte order or p's alignment:
// 0x1234 with n = 2 becomes 34 12. n must not exceed 8, the width of v.
void put_le(u8 *p, u64 v, u32 n)
{
    for (u32 i = 0; i < n; i++)
        p[i] = (u8)(v >> (8 * i));
}

bool meta_range_ok(s32 off, s32 len)
{
    // The sum is widened to 64 bits so that two large s32 values cannot wrap past the check. A
    // range ending exactly at NDM_VF_META_LEN passes, as does an empty one.
    return off >= 0 && len >= 0 && (s64)off + len <= NDM_VF_META_LEN;
}

u8 *record_of(struct ndm_dev *d)
{
    return d->params.sched_config;
}

bool record_ok(const struct ndm_dev *d)
{
    // The record must reach past the four CRC bytes.
    return d->params.sched_config && d->params.sched_config_len >= NDM_VF_CRC_OFF + 4;
}

} // namespace

int ndm_vformat_read_meta_area(struct ndm_zone *z, void *buf, s32 off, s32 len)
{
    struct ndm_dev *d = z->dev;
    if (!meta_range_ok(off, len) || !record_ok(d)) {
        printk(KERN_ERR "Error in reading meta area\n");
        return -EINVAL;
    }
    int rc = nemi_nand_vformat_lock(d->port->gw_id);
    if (rc)
        return rc;
    if (len)
        memcpy(buf, record_of(d) + NDM_VF_META_OFF + off, (size_t)len);
    nemi_nand_vformat_unlock(d->port->gw_id);
    return 0;
}

int ndm_vformat_write_meta_area(struct ndm_zone *z, const void *buf, s32 off, s32 len)
{
    struct ndm_dev *d = z->dev;
    if (!meta_range_ok(off, len) || !record_ok(d)) {
        printk(KERN_ERR "Error write meta area\n");
        return -EINVAL;
    }
    int rc = nemi_nand_vformat_lock(d->port->gw_id);
    if (rc)
        return rc;
    u8 *r = record_of(d);
    if (len)
        memcpy(r + NDM_VF_META_OFF + off, buf, (size_t)len);
    // The CRC is renewed under the same hold of the lock as the copy, so no other holder sees new
    // data with the old CRC.
    put_le(r + NDM_VF_CRC_OFF, nemi_crc32_le(0, r + NDM_VF_CRC_FROM, NDM_VF_CRC_LEN), 4);
    /* The write-back takes the lock itself. */
    nemi_nand_vformat_unlock(d->port->gw_id);
    // If the write-back fails, the caller gets the error but the buffer in memory keeps the edit.
    return ndm_persist_vformat(d);
}

int ndm_persist_vformat(struct ndm_dev *d)
{
    int rc = nemi_nand_flash_format(d->port);
    if (rc < 0)
        printk(KERN_ERR "Error writing meta area to NOR\n");
    // A positive result counts as success and is folded to 0.
    return rc < 0 ? rc : 0;
}

int ndm_get_diags_info(struct ndm_dev *d, struct ndm_diags_info *out)
{
    const struct ndm_zone *z = d->zone;
    const struct nemi_nand_params &p = d->params;
    // The leading cast makes the whole product 64-bit.
    const u64 slice_bytes =
        (u64)p.subchannels_per_channel * p.channels_per_slice * p.eb_per_subchannel * p.eb_bytes_per_column;
    const u64 mask = z->slice_mask;
    // Without a usable record only this update is skipped; the reply is still filled below.
    if (record_ok(d)) {
        int rc = nemi_nand_vformat_lock(d->port->gw_id);
        if (rc)
            return rc;
        u8 *r = record_of(d);
        put_le(r + NDM_VF_NZONES_OFF, 1, 2);
        put_le(r + NDM_VF_ZONE_OFF, z->cols, 2);
        put_le(r + NDM_VF_ZONE_OFF + 8, mask, 4);
        nemi_nand_vformat_unlock(d->port->gw_id);
    }
    out->nzones = 1;
    struct ndm_diags_zone &o = out->zone[0];
    // With mask 0b0110 the zone starts at one slice_bytes and is two long. An empty mask is
    // handled apart because countr_zero would return 64.
    o.start = mask ? (u64)std::countr_zero(mask) * slice_bytes : 0;
    o.size = (u64)std::popcount(mask) * slice_bytes;
    o.slice_mask = mask;
    o.cols = z->cols;
    return 0;
}
