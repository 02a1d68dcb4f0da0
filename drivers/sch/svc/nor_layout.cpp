#include "sch/svc/nor_layout.h"

#include <cstring>

#include "sch/svc/b2mu_main.h"
#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/lock.h"
#include "kplat/mem.h"
#include "ndm/ndm_api.h"
#include "sch/card/ndm_stats.h"
#include "sch/svc/pemu.h"
#include "port/enor/enor.h"
#include "ndm/sch_svc.h"
#include "sch/card/vformat_cfg.h"

/* The arrays a layout change moves: the per-subchannel operation counters. */
static const u8 carried_arrays[] = {0, 1, 2, 3, 4, 5, 6, 16, 17, 18, 19, 20, 29, 30, 31, 32, 41, 42, 43};

void nor_pin_remap(u32 slice, u32 chan, u32 *src_slice, u32 *src_chan)
{
    *src_slice = slice;
    *src_chan = chan;
    if (!(slice & 1)) {
        if (chan == 1 || chan == 3) {
            *src_slice = slice + 1;
            *src_chan = chan - 1;
        }
    } else if (chan == 0 || chan == 2) {
        *src_slice = slice - 1;
        *src_chan = chan + 1;
    }
}

/* Where counter j of block b of the remapped record comes from. */
static void remap_pos(u32 b, u32 j, u32 n, u32 *src_b, u32 *src_j)
{
    *src_b = b;
    *src_j = j;
    if (n == 1 && j >= 16)
        return;
    u32 s = j / 16, c = (j % 16) / 4, u = j % 4;
    u32 g = b * n + s, sg, sc;
    nor_pin_remap(g, c, &sg, &sc);
    u32 nb = sg / n, nj = (sg % n) * 16 + sc * 4 + u;
    if (nb < NOR_STATS_BLOCKS && nj < NOR_STATS_POS) {
        *src_b = nb;
        *src_j = nj;
    }
}

/* Zone k's three totals, from the source layout; they replace what the
 * tail held, so a record converted twice does not count twice. */
static void rebuild_zone_totals(struct ndm_dev *dev, struct nor_stats_rec *dst, const struct nor_stats_rec *src,
                                u32 n)
{
    if (!dev->cfg_valid)
        return;
    struct ndm_vf_summary *sum = (struct ndm_vf_summary *)kzalloc(sizeof(*sum), GFP_KERNEL);
    if (!sum)
        return;
    if (ndm_get_diags_info(dev, sum) == 0) {
        u64 nz = sum->nzones;
        if (nz > NOR_STATS_MAX_ZONES)
            nz = NOR_STATS_MAX_ZONES;
        if (nz > VF_MAX_ZONES)
            nz = VF_MAX_ZONES;
        for (u32 k = 0; k < nz; k++) {
            u64 tot[3] = {0, 0, 0};
            for (u32 b = 0; b < 16; b++) {
                if (!(sum->zone[k].slice_mask & (1ull << b)))
                    continue;
                u32 blk = b / n;
                if (blk >= NOR_STATS_BLOCKS)
                    continue;
                for (u32 p = 0; p < 16; p++) {
                    u32 pos = (b % n) * 16 + p;
                    tot[0] += src->blk[blk][NOR_STATS_ARR_OP0][pos];
                    tot[1] += src->blk[blk][NOR_STATS_ARR_OP1][pos];
                    tot[2] += src->blk[blk][NOR_STATS_ARR_OP2][pos];
                }
            }
            memcpy(dst->tail + k * NOR_STATS_ZONE_ENT, tot, sizeof(tot));
        }
    }
    kfree(sum);
}

static bool stats_part_fits(struct ndm_dev *dev, u64 length)
{
    if (length >= NOR_STATS_LEN)
        return true;
    PXM_ERR(dev->ctrl, "Stats partition of gwid %d holds %llu bytes, the record needs %u\n", dev->card_no,
            (unsigned long long)length, NOR_STATS_LEN);
    return false;
}

int convert_diags_for_pin_remap(struct ndm_dev *dev, struct nor_stats_rec *dst, const struct nor_stats_rec *src,
                                u32 n, u8 *staging, struct enor_part *partition, u64 length)
{
    if (n == 0)
        n = 1;
    for (u32 b = 0; b < NOR_STATS_BLOCKS; b++) {
        for (u32 j = 0; j < NOR_STATS_POS; j++) {
            u32 sb, sj;
            remap_pos(b, j, n, &sb, &sj);
            for (u8 a : carried_arrays)
                dst->blk[b][a][j] = src->blk[sb][a][sj];
        }
    }
    rebuild_zone_totals(dev, dst, src, n);

    if (!stats_part_fits(dev, length))
        return -EINVAL;
    memset(staging, 0, length);
    memcpy(staging, dst, NOR_STATS_LEN);
    int rc = enor_write(partition, staging, 0, length);
    if (rc)
        PXMDEBUG_LOG(dev->ctrl, 3, 'E', 0x8, 0x801BD, "", "Writing stats to enor failed for gwid %d with error %d\n",
                     dev->card_no, rc);
    return rc;
}

static void set_header(struct nor_stats_rec *r, bool v6)
{
    memcpy(r->magic, v6 ? NOR_STATS_MAGIC_V6 : NOR_STATS_MAGIC_V5, 8);
    r->type = v6 ? NOR_STATS_TYPE_V6 : NOR_STATS_TYPE_V5;
    r->version = v6 ? NOR_STATS_VERSION_V6 : NOR_STATS_VERSION_V5;
    r->length = NOR_STATS_LEN;
}

/* Both directions. copy_src: dst starts as a copy of src taken under the
 * statistics semaphore (the downgrade's work record). Every exit leaves
 * persist-skip set: the record in NOR no longer matches what a persist of
 * this load would write. */
static int convert_nor(struct ndm_dev *dev, struct nor_stats_rec *dst, const struct nor_stats_rec *src,
                       struct enor_part *partition, u64 length, bool v6, bool copy_src)
{
    if (!stats_part_fits(dev, length)) {
        dev->persist_skip = 1;
        return -EINVAL;
    }
    u8 *staging = (u8 *)nemi_alloc_vmkp(length);
    if (!staging) {
        PXMDEBUG_LOG(dev->ctrl, 3, 'E', 0x10, 0x100002, "", "Memory Allocation failure during initialization.\n");
        dev->persist_skip = 1;
        return -ENOMEM;
    }
    memset(staging, 0, length);
    down(&dev->nor_stats_sem);
    if (copy_src)
        memcpy(dst, src, NOR_STATS_LEN);
    set_header(dst, v6);
    int rc = convert_diags_for_pin_remap(dev, dst, src, dev->slices_per_db, staging, partition, length);
    dev->persist_skip = 1;
    up(&dev->nor_stats_sem);
    nemi_free_vmkp(staging, length);
    return rc;
}

int convert_norv5_to_norv6(struct ndm_dev *dev, struct nor_stats_rec *dst, const struct nor_stats_rec *src,
                           struct enor_part *partition, u64 length)
{
    int rc = convert_nor(dev, dst, src, partition, length, true, false);
    /* A failed write is in the log; the start-up goes on with the converted record. */
    return rc == -ENOMEM || rc == -EINVAL ? rc : 0;
}

int convert_norv6_to_norv5(struct ndm_dev *dev, struct nor_stats_rec *dst, const struct nor_stats_rec *src,
                           struct enor_part *partition, u64 length)
{
    return convert_nor(dev, dst, src, partition, length, false, false);
}

int downgrade_diags_v6_v5(struct ndm_dev *dev)
{
    if (!dev->nor_stats)
        return -EINVAL;
    struct nor_stats_rec *work = (struct nor_stats_rec *)kmalloc(NOR_STATS_LEN, GFP_KERNEL);
    if (!work) {
        PXMDEBUG_LOG(dev->ctrl, 3, 'E', 0x10, 0x100002, "", "Memory Allocation failure during initialization.\n");
        return -ENOMEM;
    }
    struct enor_part *part = nullptr;
    int rc = enor_open(dev->card_no, NOR_STATS_PART, &part);
    if (rc) {
        PXMDEBUG_LOG(dev->ctrl, 3, 'E', 0x8, 0x801BB, "", "Enor open of diags failed for gateway %d\n",
                     dev->card_no);
        kfree(work);
        return rc;
    }
    struct enor_params params;
    rc = enor_getparams(part, &params);
    if (rc) {
        PXMDEBUG_LOG(dev->ctrl, 3, 'E', 0x10, 0x1001D2, "",
                     "Get Params from enor failed for drive '%s', partition %d with error %d\n",
                     dev->ident.drive_name, NOR_STATS_PART, rc);
    } else {
        rc = convert_nor(dev, work, (const struct nor_stats_rec *)dev->nor_stats, part, params.size, false, true);
        if (!rc)
            convert_nor_ndm(dev, work, nullptr);
    }
    enor_close(part);
    kfree(work);
    return rc;
}

int downgrade_v6_to_v5(u32 card, const char *name)
{
    if (card >= NDM_MAX_DEVS)
        return -EINVAL;
    if (down_interruptible(&sch_config_sem[card]))
        return -EINTR;
    struct ndm_dev *dev = initialised_dev_instances[card];
    if (!dev) {
        PXMDEBUG_LOG(nullptr, 3, 'E', 0, 0x400B0, "", "Drive '%s' is not ready for ztcsch set-configuration.\n",
                     name ? name : "");
        up(&sch_config_sem[card]);
        return -ENODEV;
    }
    int rc = downgrade_b2mu_v1_v0(dev->b2mu);
    if (!rc)
        rc = downgrade_pemu_v1_v0(dev->pemu);
    if (!rc)
        rc = downgrade_diags_v6_v5(dev);
    up(&sch_config_sem[card]);
    return rc;
}

int migrate_b2mu_pemu_stats_v0v1(struct enor_part *partition, const struct enor_params *params, u8 *buffer,
                                 u64 length, u64 chunk)
{
    bool plain = !(params->cap & ENOR_CAP_ENHANCED);
    if (!params->write_size || length % params->write_size || chunk * 64 > length ||
        (plain && !params->erase_size))
        return -EINVAL;
    u8 *tmp = nullptr;
    if (chunk) {
        tmp = (u8 *)kmalloc(chunk, GFP_KERNEL);
        if (!tmp)
            return -ENOMEM;
    }
    for (u64 m = 0; chunk && m < 8; m++) {
        static const u32 pairs[2][2] = {{1, 4}, {3, 6}};
        for (const auto &pr : pairs) {
            u8 *a = buffer + (8 * m + pr[0]) * chunk;
            u8 *b = buffer + (8 * m + pr[1]) * chunk;
            memcpy(tmp, a, chunk);
            memcpy(a, b, chunk);
            memcpy(b, tmp, chunk);
        }
    }
    int rc = 0;
    if (plain) {
        /* Programming only clears bits: every block the image covers is erased first. */
        for (u64 off = 0; off < length && !rc; off += params->erase_size)
            rc = enor_erase(partition, off, params->erase_size);
    }
    if (!rc)
        rc = enor_write(partition, buffer, 0, length);
    kfree(tmp);
    return rc;
}
