#include "sch/card/vformat_cfg.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "diagnostic/pxmdebug.h"
#include "kplat/lock.h"
#include "kplat/printk.h"
#include "kplat/time.h"
#include "ndm/ndm_api.h"
#include "sch/card/ndm_dev.h"
#include "sch/card/ndm_persist.h"
#include "port/src/io/nand.h"
#include "port/src/module/nemi_util.h"
#include "port/src/module/port_api.h"
#include "port/src/card/vformat.h"
#include "sch/core/sch_freeze.h"

static u64 get_le(const u8 *b, unsigned n)
{
    u64 v = 0;
    for (unsigned i = 0; i < n; i++)
        v |= (u64)b[i] << (8 * i);
    return v;
}

static void put_le(u8 *b, u64 v, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        b[i] = (u8)(v >> (8 * i));
}

static_assert(NAND_DIEID_BYTES == VF_SLICEID_LEN);

static u32 popcount(u64 v) { return (u32)__builtin_popcountll(v); }

/* The whole record must fit; the setting store follows it. */
static bool area_ok(const struct ndm_dev *dev)
{
    return dev->vformat_buf && dev->vformat_len >= VF_SETTINGS_OFF;
}

static u32 hdr_crc(const u8 *vf) { return nemi_crc32_le(0, vf, VF_HDR_CRC_OFF); }
static u32 data_crc(const u8 *vf) { return nemi_crc32_le(0, vf + VF_NZONES_OFF, VF_DATA_LEN); }

static void set_data_crc(u8 *vf) { put_le(vf + VF_DATA_CRC_OFF, data_crc(vf), 4); }

/* The port writes the same image; it must never see an edit half done. */
static int image_lock(struct ndm_dev *dev)
{
    return dev->port ? nemi_nand_vformat_lock(dev->port->gw_id) : 0;
}

static void image_unlock(struct ndm_dev *dev)
{
    if (dev->port)
        nemi_nand_vformat_unlock(dev->port->gw_id);
}

static void byte_dump(struct ndm_dev *dev, const char *what, const u8 *b, u32 len)
{
    PXM_ERR(dev->ctrl, "Byte Dump for %s(len: %ld).\n", what, (long)len);
    std::string line;
    char one[8];
    for (u32 i = 0; i < len; i++) {
        snprintf(one, sizeof(one), "0x%x ", (unsigned)b[i]);
        line += one;
        if (line.size() > 900 || i + 1 == len) {
            PXM_ERR(dev->ctrl, "%s\n", line.c_str());
            line.clear();
        }
    }
}

static void settings_defaults(struct ndm_dev *dev, struct ndm_fmt_req *opts, bool *zones_requested)
{
    *zones_requested = opts->num_zones != 0;
    if (!opts->num_zones)
        opts->num_zones = num_zones ? num_zones : 1;
    if (!opts->bi) {
        u32 ss = dev->params ? dev->params->sector_size : 0;
        if (!ss || 4096 / ss >= 8)
            ss = 512;
        opts->sector_size = ss;
        u32 b = 4096 / ss;
        opts->bi = bi ? bi : (b > 8 ? 8 : b);
    }
    if (!opts->init_config)
        opts->init_config = init_config;
}

int validate_get_dev_format(struct ndm_dev *dev, struct ndm_fmt_req *opts, u32 *fmt_check_pass,
                            u32 *cfg_info_avail, u32 *pe_conv_pending)
{
    bool zones_requested;
    settings_defaults(dev, opts, &zones_requested);
    if (no_vformat) {
        *fmt_check_pass = 1;
        *cfg_info_avail = 0;
        *pe_conv_pending = 0;
        opts->num_zones = 1;
        opts->bi = 2;
        dev->ignore_err_mask = 1;
        PXM_INFO(dev->ctrl, "NDM_FORMAT: Loaded ztcsch with no format\n");
        return 0;
    }

    opts->replaced_smask = dev->slice_mask;
    *fmt_check_pass = 1;
    *cfg_info_avail = 0;
    *pe_conv_pending = 0;
    if (!area_ok(dev)) {
        *fmt_check_pass = 0;
        return 0;
    }
    const u8 *vf = dev->vformat_buf;

    if (hdr_crc(vf) != (u32)get_le(vf + VF_HDR_CRC_OFF, 4)) {
        PXM_ERR(dev->ctrl, " %s Software configuration Header CRC check failed.\n", "ztcsch");
        byte_dump(dev, "VFORMAT-HDR", vf, VF_HDR_LEN);
        *fmt_check_pass = 0;
        return 0;
    }
    u32 magic = (u32)get_le(vf + VF_MAGIC_OFF, 2);
    if (magic != VF_MAGIC) {
        PXM_ERR(dev->ctrl, "Configuration check failed.  Magic ID mismatch -- expected %d, found %d.\n", VF_MAGIC,
                (int)magic);
        *fmt_check_pass = 0;
        return 0;
    }
    u32 version = (u32)get_le(vf + VF_VERSION_OFF, 2);
    if (version != VF_VERSION) {
        if (version < VF_VERSION)
            *pe_conv_pending = 1;
        PXM_ERR(dev->ctrl,
                "Configuration check failed. Version mismatch -- expected %d, found %d.  Please run ztc-config on "
                "ztc%c to re-configure the device.\n",
                VF_VERSION, (int)version, dev->ident.drive_name[0]);
        *fmt_check_pass = 0;
        return 0;
    }
    if (data_crc(vf) != (u32)get_le(vf + VF_DATA_CRC_OFF, 4)) {
        PXM_ERR(dev->ctrl, "Software configuration data CRC check failed.\n");
        byte_dump(dev, "VFORMAT-DATA", vf + VF_NZONES_OFF, VF_SETTINGS_OFF - VF_NZONES_OFF);
        *fmt_check_pass = 0;
        return 0;
    }
    *cfg_info_avail = 1;

    if (dev->hw_cap_mask & NDM_CAP_SLICEID) {
        u8 id[VF_SLICEID_LEN];
        for (u32 s = 0; s < VF_MAX_SLICES; s++) {
            if (!(opts->replaced_smask & (1ull << s)))
                continue;
            memset(id, 0, sizeof(id));
            int rc = nemi_nand_get_id_for_slice(dev->port, s, id);
            if (rc)
                return rc;
            if (!memcmp(id, vf + VF_SLICEID_OFF + VF_SLICEID_LEN * s, VF_SLICEID_LEN))
                opts->replaced_smask &= ~(1ull << s);
        }
    } else {
        opts->replaced_smask = 0;
    }

    if (opts->init_config) {
        PXM_INFO(dev->ctrl, "WARNING: The stored software configuration information is ignored in accordance with "
                            "'init_config' option.\n");
        *fmt_check_pass = 0;
        return 0;
    }
    u32 stored_zones = (u32)get_le(vf + VF_NZONES_OFF, 2);
    if (zones_requested) {
        if (opts->num_zones != stored_zones) {
            PXM_INFO(dev->ctrl, "Software Configuration Check failed.  Number of Zones mismatch -- expected %d, found %d\n",
                     (int)opts->num_zones, (int)stored_zones);
            *fmt_check_pass = 0;
        }
    } else {
        opts->num_zones = stored_zones;
    }
    opts->bi = (u32)get_le(vf + VF_DEV_BI_OFF, 2);
    return 0;
}

static void read_zone_rec(const struct ndm_dev *dev, u32 idx, u32 *zbi, u32 *rps, u64 *mask)
{
    const u8 *r = dev->vformat_buf + VF_ZONE_OFF + VF_ZONE_LEN * idx;
    *zbi = (u32)get_le(r, 2);
    *rps = (u32)get_le(r + 4, 4);
    *mask = get_le(r + 8, 4);
}

int validate_get_zone_format(struct ndm_dev *dev, u32 phys_idx, struct ndm_zone_format *fmt, u32 *zone_fmt_check,
                             const struct ndm_cfg_req *req)
{
    fmt->missing_smask = 0;
    *zone_fmt_check = 0;
    const struct ndm_cfg_req_zone *rz = req && phys_idx < 16 ? &req->zones[phys_idx] : nullptr;

    if (!dev->fmt_check_pass || phys_idx >= VF_MAX_ZONES || !area_ok(dev)) {
        u32 n;
        if (rz) {
            fmt->bi = (u32)rz->bi;
            fmt->rps = (u32)rz->rps;
            n = (u32)rz->num_slices;
        } else {
            fmt->bi = 2 * dev->mbi;
            fmt->rps = dev->sector_size;
            n = dev->def_nslices;
        }
        fmt->slice_mask = ndm_gen_default_slicemask(dev, phys_idx, n);
        if (!fmt->slice_mask) {
            PXM_ERR(dev->ctrl, "Zero slices in the params, for zone %d.\n", (int)phys_idx);
            return -ENOMEM;
        }
        return 0;
    }

    u32 sbi, srps;
    u64 smask;
    read_zone_rec(dev, phys_idx, &sbi, &srps, &smask);
    if (!rz) {
        u64 missing = smask & ~dev->slice_mask;
        if (missing) {
            fmt->missing_smask = missing;
            PXM_ERR(dev->ctrl,
                    "SN %s: CRITICAL. Missing flash slices (detail: %s%d 0x%llx/0x%llx). Capture diagnostic "
                    "information using ztc-diags utility. Then, replace this card.\n",
                    dev->ident.serial, dev->ident.drive_name, (int)phys_idx, (unsigned long long)smask,
                    (unsigned long long)dev->slice_mask);
        }
        fmt->bi = sbi;
        fmt->rps = srps;
        fmt->slice_mask = smask;
        *zone_fmt_check = 1;
        return 0;
    }

    if ((u32)rz->bi != sbi)
        PXM_INFO(dev->ctrl, "Stored value of BI %d and the ztcparm value of BI %d does not match for pzone_id %d.\n",
                 (int)sbi, (int)rz->bi, (int)phys_idx);
    if ((u32)rz->rps != srps)
        PXM_INFO(dev->ctrl, "# stored rps %d does not match rps of %d for pzone_id %d.\n", (int)srps, (int)rz->rps,
                 (int)phys_idx);
    if ((u32)rz->num_slices != popcount(smask))
        PXM_ERR(dev->ctrl, "# of bits in stored slicemask 0x%04llx does not match num_slices of %d for pzone_id %d.\n",
                (unsigned long long)smask, (int)rz->num_slices, (int)phys_idx);
    /* Laid out anew even when all three match: the stored slices were never
     * taken out of the free masks, so keeping them could hand another zone
     * of this request the same slices. */
    fmt->bi = (u32)rz->bi;
    fmt->rps = (u32)rz->rps;
    fmt->slice_mask = ndm_gen_default_slicemask(dev, phys_idx, (u32)rz->num_slices);
    if (!fmt->slice_mask) {
        PXM_ERR(dev->ctrl, "Could not allocate %d slices for zone %d.\n", (int)rz->num_slices, (int)phys_idx);
        return -ENOMEM;
    }
    return 0;
}

u64 ndm_gen_default_slicemask(struct ndm_dev *dev, u32 phys_idx, u32 n)
{
    const struct nemi_nand_params *p = dev->params;
    u32 nctrl = p ? p->num_controllers : 0;
    if (nctrl > NAND_MAX_FC)
        nctrl = NAND_MAX_FC;
    if ((n & 1) || popcount(dev->free_meta_all) < n / 2 || !nctrl)
        return 0;

    u32 c = phys_idx % nctrl;
    u64 acc = 0;
    for (u32 visited = 1;; visited++) {
        if (popcount(dev->free_meta_mask[c]) * p->channels_per_slice < dev->mbi) {
            PXM_ERR(dev->ctrl, "Not enough meta-channels in a controller %d atleast for one mcb in zone %d.\n",
                    (int)c, (int)phys_idx);
            return 0;
        }
        acc |= dev->free_meta_mask[c];
        if (popcount(acc) >= n / 2 || visited >= nctrl)
            break;
        c = (c + 1) % nctrl;
    }

    u64 result = 0;
    for (u32 taken = 0; acc && 2 * taken < n; taken++) {
        u32 m = (u32)__builtin_ctzll(acc);
        acc &= acc - 1;
        if (m < NAND_MAX_META_SLICES)
            result |= (1ull << p->meta_slices[m].first) | (1ull << p->meta_slices[m].second);
        dev->free_meta_all &= ~(1ull << m);
        for (u32 i = 0; i < NAND_MAX_FC; i++)
            dev->free_meta_mask[i] &= ~(1ull << m);
    }
    return result;
}

void ndm_validate_zone_phys_config(struct ndm_zone *zone, u32 *result)
{
    struct ndm_dev *dev = zone->dev;
    const struct nemi_nand_params *p = dev->params;
    *result = 1;
    if (!(dev->hw_cap_mask & NDM_CAP_SLICEID) || !p)
        return;

    bool v2 = nemi_nand_is_v2(p);
    u32 checks[NAND_MAX_FC] = {}, mism[NAND_MAX_FC] = {};
    u64 mask = zone->slice_mask & dev->slice_mask;
    for (u32 s = 0; s < VF_MAX_SLICES; s++) {
        if (!(mask & (1ull << s)))
            continue;
        int c = nemi_nand_abs_slice_to_controller(p, s);
        if (c < 0 || c >= NAND_MAX_FC)
            sch_freeze_card(zone, "Got a bad controller of %d for absolute slice %d, drive %d", c, (int)s,
                            (int)dev->card_no);
        u32 n = 0, diff = 0;
        for (u32 ch = 0; ch < p->channels_per_slice; ch++) {
            for (u32 sc = 0; sc < p->subchannels_per_channel; sc++) {
                checks[c]++;
                n++;
                u32 equal = 1;
                if (nemi_nand_cmp_id_for_schan(dev->port, s, ch, sc, &equal)) {
                    WARN_ON(1);
                    equal = 1;
                }
                if (equal)
                    continue;
                mism[c]++;
                diff++;
                if (!v2) {
                    PXM_ERR(dev->ctrl, "Flash ID mismatch for slice: %d channel: %d subchannel: %d.\n", (int)s,
                            (int)ch, (int)sc);
                    *result = 0;
                }
            }
        }
        if (!v2 && n && diff == n)
            PXM_ERR(dev->ctrl, "Slice %d in Flash Module %d has changed. Please contact Support for next steps\n",
                    (int)s, (int)(p->slices_per_db ? s / p->slices_per_db : s));
    }
    if (v2) {
        for (u32 c = 0; c < NAND_MAX_FC; c++) {
            if (checks[c] && checks[c] == mism[c]) {
                PXM_ERR(dev->ctrl, "Flash ID mismatch for controller number %d.\n", (int)c);
                *result = 0;
            }
        }
    }
    if (!*result)
        PXM_ERR(dev->ctrl, "Physical configuration check failed on partition %s.\n", zone->name);
}

void ndm_update_dev_vformat_hdr(struct ndm_dev *dev)
{
    if (!area_ok(dev))
        return;
    u8 *vf = dev->vformat_buf;
    struct plat_timeval tv;
    do_gettimeofday(&tv);
    put_le(vf + VF_MAGIC_OFF, VF_MAGIC, 2);
    put_le(vf + VF_VERSION_OFF, VF_VERSION, 2);
    put_le(vf + VF_TIME_OFF, (u32)tv.tv_sec, 4);
    vf[8] = 0;
    vf[9] = 1;
    vf[10] = 1;
    memset(vf + 11, 0xFF, 29);
    put_le(vf + VF_HDR_CRC_OFF, hdr_crc(vf), 4);
}

static void write_zone_rec(struct ndm_dev *dev, const struct ndm_zone *z)
{
    if (z->fmt_check || z->phys_idx < 0 || z->phys_idx >= VF_MAX_ZONES)
        return;
    u8 *r = dev->vformat_buf + VF_ZONE_OFF + VF_ZONE_LEN * (u32)z->phys_idx;
    put_le(r, 2 * z->ncols, 2);
    put_le(r + 4, (u32)z->rd_page_sz, 4);
    put_le(r + 8, (u32)z->slice_mask, 4);
}

int ndm_make_dev_vformat(struct ndm_dev *dev)
{
    if (!area_ok(dev))
        return 0;
    u8 *vf = dev->vformat_buf;
    if (!dev->fmt_check_pass) {
        ndm_update_dev_vformat_hdr(dev);
        put_le(vf + VF_NZONES_OFF, dev->num_zones, 2);
        put_le(vf + VF_DEV_BI_OFF, 2 * dev->mbi, 2);
        memcpy(vf + VF_TEXT_OFF, "10", 3);
    }
    for (u32 pos = 0; pos < dev->num_zones && pos < NDM_MAX_ZONES; pos++)
        if (dev->zones[pos])
            write_zone_rec(dev, dev->zones[pos]);
    set_data_crc(vf);
    return 0;
}

int ndm_make_zone_vformat(struct ndm_dev *dev, u32 pos)
{
    if (pos >= dev->num_zones || pos >= NDM_MAX_ZONES || !dev->zones[pos])
        return -EINVAL;
    if (area_ok(dev))
        write_zone_rec(dev, dev->zones[pos]);
    return 0;
}

void update_dev_vformat(struct ndm_dev *dev)
{
    down(&dev->cfg_area_sem);
    int rc = image_lock(dev);
    if (!rc) {
        rc = ndm_make_dev_vformat(dev);
        image_unlock(dev);
        /* The port's write takes the image lock itself. */
        if (!rc)
            ndm_persist_vformat(dev);
    }
    up(&dev->cfg_area_sem);
}

int ndm_vformat_update_sliceids(struct ndm_dev *dev, u64 slice_mask)
{
    if (!(dev->hw_cap_mask & NDM_CAP_SLICEID))
        return 0;
    if (!area_ok(dev))
        return -EINVAL;
    int rc = image_lock(dev);
    if (rc)
        return rc;
    u8 *vf = dev->vformat_buf;
    for (u32 s = 0; s < VF_MAX_SLICES; s++) {
        if (!(slice_mask & (1ull << s)))
            continue;
        u8 id[VF_SLICEID_LEN] = {};
        rc = nemi_nand_get_id_for_slice(dev->port, s, id);
        if (rc)
            break;
        memcpy(vf + VF_SLICEID_OFF + VF_SLICEID_LEN * s, id, VF_SLICEID_LEN);
    }
    /* Earlier slots stay written; keep the record's CRC true to them. */
    set_data_crc(vf);
    image_unlock(dev);
    if (rc)
        return rc;
    return ndm_persist_vformat(dev);
}

static bool meta_range_ok(s32 offset, s32 len)
{
    return offset >= 0 && len >= 0 && (s64)offset + len <= VF_META_LEN;
}

static u8 *meta_area(struct ndm_zone *zone)
{
    struct ndm_dev *dev = zone->dev;
    if (!area_ok(dev) || zone->phys_idx < 0 || zone->phys_idx >= VF_MAX_ZONES)
        return nullptr;
    return dev->vformat_buf + VF_META_OFF + VF_META_LEN * (u32)zone->phys_idx;
}

int ndm_vformat_read_meta_area(struct ndm_zone *zone, void *buf, s32 offset, s32 len)
{
    if (!meta_range_ok(offset, len)) {
        PXM_ERR(zone->dev->ctrl, "Read MetaArea failed with invalid parameters.  Offset=%d Length=%d Valid Range(%d-%d).\n",
                (int)offset, (int)len, 0, VF_META_LEN);
        return -EINVAL;
    }
    u8 *m = meta_area(zone);
    if (!m)
        return -EINVAL;
    memcpy(buf, m + offset, (size_t)len);
    return 0;
}

int ndm_vformat_write_meta_area(struct ndm_zone *zone, const void *buf, s32 offset, s32 len)
{
    struct ndm_dev *dev = zone->dev;
    if (!meta_range_ok(offset, len)) {
        PXM_ERR(dev->ctrl, "Write MetaArea failed with invalid parameters.  Offset=%d Length=%d Valid Range(%d-%d).\n",
                (int)offset, (int)len, 0, VF_META_LEN);
        return -EINVAL;
    }
    u8 *m = meta_area(zone);
    if (!m)
        return -EINVAL;
    int rc = image_lock(dev);
    if (rc)
        return rc;
    memcpy(m + offset, buf, (size_t)len);
    set_data_crc(dev->vformat_buf);
    image_unlock(dev);
    return ndm_persist_vformat(dev);
}

int ndm_get_diags_info(struct ndm_dev *dev, struct ndm_vf_summary *out)
{
    memset(out, 0, sizeof(*out));
    if (!area_ok(dev))
        return -EINVAL;
    const struct nemi_nand_params *p = dev->params;
    u64 bytes = p ? (u64)p->erase_block_size * p->eb_per_subchannel * p->subchannels_per_channel *
                        p->channels_per_slice
                  : dev->slice_bytes;
    u32 n = (u32)get_le(dev->vformat_buf + VF_NZONES_OFF, 2);
    out->nzones = n;
    for (u32 i = 0; i < n && i < VF_MAX_ZONES; i++) {
        u32 zbi, rps;
        u64 mask;
        read_zone_rec(dev, i, &zbi, &rps, &mask);
        s64 first = mask ? (s64)__builtin_ctzll(mask) : -1;
        out->zone[i].start = (u64)(first * (s64)bytes);
        out->zone[i].length = popcount(mask) * bytes;
        out->zone[i].slice_mask = mask;
        out->zone[i].bi = zbi;
    }
    return 0;
}
