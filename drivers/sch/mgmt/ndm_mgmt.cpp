/* Module 1 requests: the record is copied in whole, checked, and one
 * operation runs on the named card. Reads hold the card's sch_config_sem
 * while they look at the device, and copy back only after releasing it. */
#include "sch/mgmt/ndm_mgmt.h"

#include <cstddef>
#include <cstring>

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/lock.h"
#include "port/src/module/port_api.h"
#include "sch/svc/device_monitor.h"
#include "sch/card/ndm_dev.h"
#include "ndm/ndm_lifecycle.h"
#include "sch/svc/nor_layout.h"
#include "sch/svc/pemu.h"
#include "ndm/sch_svc.h"

// Ties the request union's size to the statistics record, its largest member. A change that breaks
// this stops the build instead of shifting the layout callers rely on.
static_assert(sizeof(struct ndm_diags_req_s) == sizeof(((struct ndm_mgmt_options_s *)nullptr)->u));

// One letter counts from 0 and two letters carry on after "z": "b" gives 1, "z" 25, "aa" (0 + 1) *
// 26 + 0 = 26, "ab" 27. Results at or above NDM_MAX_DEVS are refused, so a returned number can
// index the per-card arrays.
int ndm_gwname_to_card(const char *gwname, u32 size)
{
    u32 len = 0;

    // The scan stops at size, so a name without a terminating NUL ends with len == size and is
    // refused rather than read past its field.
    while (len < size && gwname[len])
        len++;
    if (len == size || len < 1 || len > 2)
        return -EINVAL;
    for (u32 i = 0; i < len; i++)
        if (gwname[i] < 'a' || gwname[i] > 'z')
            return -EINVAL;
    int card = len == 1 ? gwname[0] - 'a' : (gwname[0] - 'a' + 1) * 26 + (gwname[1] - 'a');
    return card < NDM_MAX_DEVS ? card : -EINVAL;
}

int ndm_get_mgmt_op(const void *buf, unsigned long len)
{
    u32 op;

    if (len != ZTCSCH_MGMT_LEN)
        return 0;
    // Copied bytewise because buf has no promised alignment. This is a plain memcpy, so buf must
    // already be in kernel memory, unlike the buffer ndm_mgmt_fn receives.
    memcpy(&op, static_cast<const u8 *>(buf) + offsetof(struct ndm_mgmt_options_s, mgmt_op), sizeof(op));
    return op == ZTCSCH_OP_CONFIG;
}

/* Takes the card's semaphore for a read; -EINTR when interrupted, -ENODEV
 * (semaphore released) without scheduler state. */
static int mgmt_get_dev(u32 card, struct ndm_dev **out)
{
    // On success the semaphore stays held, which keeps the device from being shut down during the
    // read; mgmt_locked_op releases it.
    if (down_interruptible(&sch_config_sem[card]))
        return -EINTR;
    *out = initialised_dev_instances[card];
    if (!*out) {
        up(&sch_config_sem[card]);
        return -ENODEV;
    }
    return 0;
}

static int mgmt_get_config(struct ndm_dev *dev, struct ndm_config_req_s *cfg)
{
    // The full zone count is reported even when it exceeds ZTCSCH_MAX_CFG_ZONES; only the first
    // ZTCSCH_MAX_CFG_ZONES entries are then filled in.
    cfg->num_zones = dev->num_zones;
    for (u32 i = 0; i < dev->num_zones && i < ZTCSCH_MAX_CFG_ZONES; i++) {
        const struct ndm_zone *z = dev->zones[i];
        cfg->zones[i].rps = (s32)z->rd_page_sz;
        // Each column has two lanes, so 8 columns are reported as 16. The slice count is the
        // number of set bits: mask 0xF0 gives 4.
        cfg->zones[i].bi = (s32)(2 * z->ncols);
        cfg->zones[i].num_slices = __builtin_popcountll(z->slice_mask);
    }
    return 0;
}

// Counts missing lanes per DB. For each MSCB it joins the two missing masks, maps every set lane
// bit to the physical slice behind it, and charges the DB holding that slice.
static void mgmt_count_missing_schan(struct ndm_dev *dev, struct ndm_diags_req_s *d)
{
    const struct nemi_nand_params *p = dev->params;

    // Cleared before the early return, so a card without parameters reports zeros and not what the
    // caller's record contained. The same return keeps slices_per_db = 0 out of the division
    // below.
    memset(d->per_db_num_missing_schan, 0, sizeof(d->per_db_num_missing_schan));
    if (!p || !p->slices_per_db)
        return;
    for (u32 zi = 0; zi < dev->num_zones && zi < NDM_MAX_ZONES; zi++) {
        const struct ndm_zone *z = dev->zones[zi];
        if (!z)
            continue;
        for (u32 mi = 0; mi < z->num_mscbs; mi++) {
            const struct mscb_sch_state *ms = &z->mscbs[mi];
            // The masks are ORed, so a lane missing in both is counted once.
            u32 m = ms->missing_lmask | ms->user_missing_lmask.load();
            if (!m || !ms->ndus)
                continue;
            // The first DU supplies the column layout for the whole MSCB; the ndus test above
            // makes sure it exists.
            const struct ndm_du *du0 = ms->dus[0];
            for (u32 c = 0; c < z->ncols && c < NDM_MAX_COLUMNS; c++) {
                u32 msl = du0->cols[c].mslice;
                if (msl >= NAND_MAX_META_SLICES)
                    continue;
                // A meta slice joins two physical slices, and lane l of column c is bit 2 * c + l.
                // Example: bit 7 is column 3, lane 1; if that column's meta slice pairs slices 4
                // and 5 and slices_per_db is 4, slice 5 is charged to DB 5 / 4 = 1.
                const u32 phys[2] = {p->meta_slices[msl].first, p->meta_slices[msl].second};
                for (u32 l = 0; l < 2; l++) {
                    if (!(m & (1u << (2 * c + l))))
                        continue;
                    u32 db = phys[l] / p->slices_per_db;
                    if (db < DIAGS_NUM_DBS)
                        d->per_db_num_missing_schan[db]++;
                }
            }
        }
    }
}

static int mgmt_get_stats(struct ndm_dev *dev, struct ndm_diags_req_s *d)
{
    // The result is kept to the end while the remaining fields are filled in. If it is an error,
    // mgmt_locked_op passes it on and the record is not copied back.
    int rc = diags_get_stats(dev, d);
    const struct nemi_nand_params *p = dev->params;

    if (p) {
        d->per_slice_wps = p->write_page_size;
        d->per_slice_ebs = p->erase_block_size;
        d->corvel_mhz = p->clock_mhz;
        d->slices_per_db = p->slices_per_db;
    }
    d->ndm_uuid = dev->stats_rec ? dev->stats_rec->uuid : 0;
    d->freeze = ndm_dev_frozen(dev) ? 1 : 0;
    mgmt_count_missing_schan(dev, d);
    return rc;
}

/* The five values of the device monitor, or -EINVAL on a card without one. */
static int mgmt_read_dm(struct ndm_dev *dev, u32 op, u32 out[5])
{
    // out is written only when 0 is returned, so callers must check the result before using the
    // values. By position they are power mode, power threshold, then the throttle, warning and
    // shutdown temperatures.
    if (!dev->params || !nemi_nand_is_v2(dev->params) || !dev->dm) {
        if (op == ZTCSCH_OP_GET_POWER)
            PXM_IMP(dev->ctrl,
                    "SN %s: CRITICAL. Drive '%s' set/get operation on power/temperature settings unsupported on this card. ",
                    dev->ident.serial, dev->ident.drive_name);
        else
            PXM_ERR(dev->ctrl,
                    "SN %s: CRITICAL. Drive '%s' set/get operation on power/temperature settings unsupported on this card. ",
                    dev->ident.serial, dev->ident.drive_name);
        return -EINVAL;
    }
    read_card_params_from_dm(dev->dm, out);
    return 0;
}

static void mgmt_reset_dpp(struct ndm_dev *dev)
{
    dev->num_unrecoverable_errors_dpp.store(0, std::memory_order_relaxed);
    dev->num_recovered_errors_dpp.store(0, std::memory_order_relaxed);
    // Runs over every zone slot, not just the configured ones. Each counter is cleared atomically
    // by itself, so errors counted meanwhile may show in one counter and not in another.
    for (u32 i = 0; i < NDM_MAX_ZONES; i++) {
        __atomic_exchange_n(&dev->zone_stats[i].zone_num_unrecoverable_errors_dpp, 0u, __ATOMIC_SEQ_CST);
        __atomic_exchange_n(&dev->zone_stats[i].zone_num_recovered_errors_dpp, 0u, __ATOMIC_SEQ_CST);
    }
}

/* An operation that reads the device under its semaphore. rc > 0: copy back. */
static int mgmt_locked_op(u32 card, struct ndm_mgmt_options_s *rec)
{
    struct ndm_dev *dev;
    u32 op = rec->mgmt_op;
    u32 vals[5];
    int rc = mgmt_get_dev(card, &dev);

    // The semaphore is not held on this path. Statistics turn the missing instance into -ENOENT,
    // which sets it apart from the -ENODEV mgmt_run gives for an unattached card; other operations
    // log and keep -ENODEV.
    if (rc == -ENODEV) {
        if (op == ZTCSCH_OP_GET_STATS)
            return -ENOENT;
        if (op == ZTCSCH_OP_RESET_DPP_CTRS)
            PXM_ERR(nullptr, "Drive '%s' is not ready to Reset DPP error counters", rec->gwname);
        else
            PXM_ERR(nullptr, "Drive '%s' is not ready for ztcsch get-configuration.", rec->gwname);
    }
    if (rc)
        return rc;

    switch (op) {
    case ZTCSCH_OP_GET_CONFIG:
        rc = mgmt_get_config(dev, &rec->u.config_opts);
        break;
    case ZTCSCH_OP_GET_STATS:
        rc = mgmt_get_stats(dev, &rec->u.diags);
        break;
    case ZTCSCH_OP_PERSIST_STATS_EC:
        rc = pemu_force_persist_stats_ec(dev->pemu);
        break;
    case ZTCSCH_OP_GET_POWER:
        rc = mgmt_read_dm(dev, op, vals);
        if (!rc) {
            rec->u.power.power_mode = vals[0];
            rec->u.power.power_threshold_in_milli_watts = vals[1];
        }
        break;
    case ZTCSCH_OP_GET_TEMP:
        rc = mgmt_read_dm(dev, op, vals);
        if (!rc) {
            rec->u.temperature.throttle_temperature_in_c = (s32)vals[2];
            rec->u.temperature.warning_temperature_in_c = (s32)vals[3];
            rec->u.temperature.shutdown_temperature_in_c = (s32)vals[4];
        }
        break;
    case ZTCSCH_OP_RESET_DPP_CTRS:
        mgmt_reset_dpp(dev);
        PXM_INFO(dev->ctrl, "Reset DPP error counters on drive '%s' success", rec->gwname);
        break;
    }
    up(&sch_config_sem[card]);

    // These two operations have no output, so their 0 goes straight back to the caller. The
    // positive result below is what makes mgmt_run copy the record out.
    if (rc || op == ZTCSCH_OP_PERSIST_STATS_EC || op == ZTCSCH_OP_RESET_DPP_CTRS)
        return rc;
    return 1;
}

static int mgmt_run(void __user *buf, struct ndm_mgmt_options_s *rec)
{
    int card = ndm_gwname_to_card(rec->gwname, sizeof(rec->gwname));
    u32 op = rec->mgmt_op;
    int rc;

    if (card < 0)
        return -EINVAL;

    // Held only for the lookup. mgmt_get_dev takes the same semaphore again further down, so
    // keeping it here would block the request on itself.
    down(&sch_config_sem[card]);
    struct nand_st *port = active_nand_st_list[card];
    up(&sch_config_sem[card]);
    // Tests attachment, not initialisation: a card whose init failed passes and can still be
    // configured. Being ahead of the version check, an absent card gives -ENODEV whatever version
    // the record carries.
    if (!port)
        return -ENODEV;

    if (rec->version != ZTCSCH_MGMT_VERSION) {
        PXM_ERR(nullptr, "Format version mismatch in ztcsch MGMT ioctl, expected: %d, found: %d.",
                ZTCSCH_MGMT_VERSION, (int)rec->version);
        return -EINVAL;
    }
    if (ndm_gwname_to_card(rec->gwname, sizeof(rec->gwname)) < 0) {
        PXM_ERR(nullptr, "Invalid drive '%.*s' provided for ztcsch configuration.", (int)sizeof(rec->gwname),
                rec->gwname);
        return -EINVAL;
    }
    if (op > ZTCSCH_OP_MAX) {
        PXM_ERR(nullptr, "Invalid op %d provided as part of MGMT request.", (int)op);
        return -EINVAL;
    }

    // Operations handled in this switch return directly, so nothing in the record is copied back
    // for them. The rest go to mgmt_locked_op.
    switch (op) {
    case ZTCSCH_OP_CONFIG:
        return ndm_process_config_request((u32)card, rec->zone_id, &rec->u.config_opts);
    case ZTCSCH_OP_ERRSIM:
        return -EINVAL;
    case ZTCSCH_OP_SET_POWER:
        return ndm_process_set_power((u32)card, rec->gwname, rec->zone_id, &rec->u.power);
    case ZTCSCH_OP_SET_TEMP:
        return ndm_process_set_temperature((u32)card, rec->gwname, rec->zone_id, &rec->u.temperature);
    case ZTCSCH_OP_ERASE_DPT:
        return ndm_process_erase_dpt_settings((u32)card, rec->gwname);
    case ZTCSCH_OP_DOWNGRADE_NOR:
        return downgrade_v6_to_v5((u32)card, rec->gwname);
    default:
        break;
    }

    rc = mgmt_locked_op((u32)card, rec);
    // Zero means done with no output and a negative value is an error; only a positive result
    // continues to the copy.
    if (rc <= 0)
        return rc;
    if (copy_to_user(buf, rec, ZTCSCH_MGMT_LEN)) {
        PXM_ERR(nullptr, "Management function failed to copy output to user buffer(mgmt_op=%d).", (int)op);
        return -EFAULT;
    }
    return 0;
}

int ndm_mgmt_fn(void __user *buf, unsigned long len, int compat)
{
    (void)compat;                   /* one layout for both kinds of caller */
    u32 op;

    if (len != ZTCSCH_MGMT_LEN) {
        PXM_ERR(nullptr, "Length mismatch in ztcsch configuration, expected: %llu, found: %llu.",
                (unsigned long long)ZTCSCH_MGMT_LEN, (unsigned long long)len);
        return -EINVAL;
    }
    // Only the operation field is fetched at first, so a version query is answered without
    // allocating or copying the whole record.
    if (copy_from_user(&op, static_cast<u8 __user *>(buf) + offsetof(struct ndm_mgmt_options_s, mgmt_op),
                       sizeof(op)))
        return -EFAULT;
    // Answered ahead of the version check in mgmt_run, so a caller built for another version can
    // still learn this one. The number overwrites the first four bytes of the buffer, which must
    // still have the full record length.
    if (op == ZTCSCH_OP_VERSION) {
        u32 version = ZTCSCH_MGMT_VERSION;
        return copy_to_user(buf, &version, sizeof(version)) ? -EFAULT : 0;
    }

    // The handlers work on this kernel copy, and the user buffer is touched again only to return
    // results.
    auto *rec = static_cast<struct ndm_mgmt_options_s *>(nemi_alloc_vmkp(ZTCSCH_MGMT_LEN));
    if (!rec)
        return -ENOMEM;
    int rc;
    if (copy_from_user(rec, buf, ZTCSCH_MGMT_LEN)) {
        PXM_ERR(nullptr, "Invalid user buffer provided for ztcsch configuration.");
        rc = -EFAULT;
    } else {
        rc = mgmt_run(buf, rec);
    }
    // Reached after both a failed copy and a completed request, so the record is freed on either
    // path.
    nemi_free_vmkp(rec, ZTCSCH_MGMT_LEN);
    return rc;
}
