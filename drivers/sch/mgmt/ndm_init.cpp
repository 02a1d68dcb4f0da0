/*
 * Brings a card up from its NAND port to a published device instance, and takes a partly or fully
 * built one down again. init runs the start steps in order of dependency and records finished ones
 * as bits in dev->init_done; on an error ndm_init_undo walks those bits in reverse. The stored
 * format, layout version and NOR statistics are checked or converted on the way, and the instance
 * goes into initialised_dev_instances last, under callback_mutex. ndm_shutdown_ftl_zones takes the
 * same mutex to ask the FTL to let go of the zones.
 */
#include "ndm/ndm_init.h"

#include <algorithm>
#include <cstring>

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/mem.h"
#include "kplat/sched.h"
#include "port/enor/enor.h"
#include "port/src/io/nand.h"
#include "port/src/module/port_api.h"
#include "sch/svc/b2mu_main.h"
#include "sch/comp/comp.h"
#include "sch/svc/device_monitor.h"
#include "sch/card/dumap.h"
#include "sch/card/ndm_dev.h"
#include "sch/mgmt/ndm_mgmt.h"
#include "ndm/ndm_proc.h"
#include "ndm/ndm_registry.h"
#include "sch/card/ndm_stats.h"
#include "sch/svc/nor_layout.h"
#include "sch/svc/pemu.h"
#include "ndm/sch_dev_state.h"
#include "ndm/sch_svc.h"
#include "sch/svc/sdf.h"
#include "sch/svc/temp_monitor.h"
#include "sch/card/vformat_cfg.h"
#include "sch/card/zone_state.h"

// Default mode for the device monitor; start_monitor uses it when the card has no stored power
// mode.
u32 dm_mode = 0;

namespace {

#define NDM_PERSIST_INTERVAL 14400

// A null dev is allowed and logs without a controller. init passes null because on its failure
// path ndm_init_undo has already taken the device apart.
void drive_init_failed(struct ndm_dev *dev, int rc)
{
    PXM_ERR(dev ? dev->ctrl : nullptr, "Drive Initialization failed with error %d.\n", rc);
}

// Sets two bits, one per finished step. If registering the persist callback fails, only
// NDM_INIT_PEMU is set, so the undo shuts the module down without unregistering a callback that
// was not registered.
int start_pemu(struct ndm_dev *dev)
{
    const struct nemi_nand_params *p = dev->params;
    struct pemu_params pp = {};
    pp.dev = dev;
    pp.card_no = dev->card_no;
    snprintf(pp.drive_name, sizeof(pp.drive_name), "%s", dev->ident.drive_name);
    pp.eb_size = p->erase_block_size;
    pp.num_slices = 16;
    // A zero slices_per_db gives 0 instead of a division by zero; 4 gives 16 / 4 = 4.
    pp.num_dbs = p->slices_per_db ? 16 / p->slices_per_db : 0;
    // Counts erase blocks for all 16 slice positions, not just the working ones.
    pp.num_ebs = p->eb_per_subchannel * p->subchannels_per_channel * 16 * p->channels_per_slice;
    pp.rated_pe = (u32)p->max_pe_count;
    pp.schan_shift = dev->eb_shift;
    pp.chan_shift = dev->schan_shift;
    pp.ebs_per_slice = dev->ebs_per_slice;
    pp.ident = &dev->ident;
    int rc = pemu_init(&pp, &dev->pemu);
    if (rc) {
        PXM_ERR(dev->ctrl, "ztc_pe_mgr initialization failed with error %d\n", rc);
        return rc;
    }
    dev->init_done |= NDM_INIT_PEMU;
    rc = pemu_persist_register(dev->pemu, ndm_persist_cb, dev, NDM_PERSIST_INTERVAL);
    if (rc)
        return rc;
    dev->init_done |= NDM_INIT_PERSIST_CB;
    return 0;
}

/* The stored layout version of the package mapping, and a pending P/E
 * count layout conversion, once the stored configuration checked out. */
int check_stored_layout(struct ndm_dev *dev)
{
    // With a failed format check there is no stored layout to compare or convert, and the card
    // still comes up.
    if (!dev->fmt_check_pass)
        return 0;
    if (dev->mapping) {
        union sdf_value v = {};
        // Three outcomes: a corrupt field fails the initialization, a different version only
        // clears fmt_check_pass, and an absent field is written now from the current mapping. Only
        // the low 8 bits of du_map_ver are compared.
        int r = read_sdf(dev, SDF_FIELD_WRG_MAJOR, &v);
        if (r == SDF_CORRUPT)
            return -EINVAL;
        if (r == SDF_FOUND && v.u8v != (u8)dev->mapping->du_map_ver) {
            // Returning here also skips the P/E count conversion below. init carries on, and later
            // logs the advice to run ztcsave because the flag is clear.
            dev->fmt_check_pass = 0;
            return 0;
        }
        if (r == SDF_ABSENT) {
            int rc = persist_dev_du_wrg_sdf_info(dev);
            if (rc)
                return rc;
        }
    }
    // The flag is cleared only once the converted counts are persisted, and before
    // update_dev_vformat runs. If the conversion fails, it stays set.
    if (dev->pe_conv_pending) {
        int rc = pemu_conv_and_persist_ec_counts(dev->pemu);
        if (rc) {
            PXM_ERR(dev->ctrl, "PE count layout migration failed with error %d.\n", rc);
            return rc;
        }
        dev->pe_conv_pending = 0;
        update_dev_vformat(dev);
    }
    return 0;
}

int start_b2mu(struct ndm_dev *dev)
{
    const struct nemi_nand_params *p = dev->params;
    struct b2mu_init_params bp = {};
    bp.card_no = dev->card_no;
    snprintf(bp.drive_name, sizeof(bp.drive_name), "%s", dev->ident.drive_name);
    bp.slice_mask = p->working_slice_mask;
    bp.eb_per_schan = p->eb_per_subchannel;
    bp.schans_per_chan = p->subchannels_per_channel;
    bp.chans_per_slice = p->channels_per_slice;
    bp.num_dbs = p->slices_per_db ? 16 / p->slices_per_db : 0;
    bp.burnin = burnin;
    bp.ident = &dev->ident;
    bp.dev = dev;
    bp.schan_bad_cb = ndm_call_mark_schan_bad_callback;
    int rc = b2mu_init(&bp, &dev->b2mu);
    if (rc) {
        PXM_ERR(dev->ctrl, "b2mu_init initialization failed with error %d\n", rc);
        return rc;
    }
    dev->init_done |= NDM_INIT_B2MU;
    return 0;
}

// Starts exactly one monitor: the temperature monitor on cards that are not v2, the device monitor
// on v2 cards. Hence at most one of NDM_INIT_TM and NDM_INIT_DM is set.
int start_monitor(struct ndm_dev *dev)
{
    const struct nemi_nand_params *p = dev->params;
    if (!nemi_nand_is_v2(p)) {
        struct temp_monitor_params tp = {};
        tp.card_no = dev->card_no;
        tp.port = dev->port;
        tp.offline_cb = ndm_call_offline_callback_for_temp;
        tp.offline_arg = dev;
        tp.ident = &dev->ident;
        int rc = temp_monitor_init(&tp, &dev->tm);
        if (rc) {
            PXM_ERR(dev->ctrl, "Temperature monitor module initialization failed with error %d\n", rc);
            return rc;
        }
        dev->init_done |= NDM_INIT_TM;
        return 0;
    }

    // The SDF field ids index both arrays directly, so the ids from SDF_FIELD_PWR_LIMIT to
    // SDF_FIELD_TEMP_OFFLINE must stay within 0 to 4. A new id beyond that needs larger arrays.
    union sdf_value v[5] = {};
    bool have[5] = {};
    for (u16 f = SDF_FIELD_PWR_LIMIT; f <= SDF_FIELD_TEMP_OFFLINE; f++) {
        int r = read_sdf(dev, f, &v[f]);
        // Only a corrupt offline temperature stops the bring-up. The other fields, when corrupt,
        // count as not stored and take their defaults below.
        if (r == SDF_CORRUPT && f == SDF_FIELD_TEMP_OFFLINE)
            return -EINVAL;
        have[f] = r == SDF_FOUND;
    }
    struct dm_params dp = {};
    dp.port = dev->port;
    dp.offline_temp_cb = ndm_call_offline_callback_for_temp;
    dp.offline_pwr_cb = ndm_call_offline_callback_for_pwr;
    dp.perf_cb = ndm_rate_limit_set_perf_threshold;
    dp.offline_arg = dev;
    dp.perf_arg = dev;
    dp.mode = have[SDF_FIELD_PWR_MODE] ? v[SDF_FIELD_PWR_MODE].u32v : dm_mode;
    u64 pmax = std::max(p->power_read, std::max(p->power_write, p->power_erase));
    // A missing sds counts as zero credits and is refused, since credits is the divisor below.
    // Past this check dev->sds is known to be non-null, which the threshold call at the end relies
    // on.
    u64 credits = dev->sds ? dev->sds->max_credits : 0;
    if (!credits) {
        PXM_ERR(dev->ctrl, "Device monitor init needs the maximum credits, but found 0.");
        return -EINVAL;
    }
    // Adding credits - 1 rounds the quotient up. With pmax 30 and credits 7, 800 * 30 = 24000 and
    // 24006 / 7 gives 3429, where plain division would give 3428.
    dp.lowest_min_perf = (u32)((800 * pmax + credits - 1) / credits);
    dp.ctrl = dev->ctrl;
    dp.card_type = p->flash_type;
    dp.planes = p->num_controllers;
    dp.ident = &dev->ident;
    dp.power_limit = have[SDF_FIELD_PWR_LIMIT] ? v[SDF_FIELD_PWR_LIMIT].u32v : 0;
    dp.throttle_temp = have[SDF_FIELD_TEMP_THROTTLE] ? v[SDF_FIELD_TEMP_THROTTLE].u32v : 0;
    dp.warn_temp = have[SDF_FIELD_TEMP_WARN] ? v[SDF_FIELD_TEMP_WARN].u32v : 0;
    dp.offline_temp = have[SDF_FIELD_TEMP_OFFLINE] ? v[SDF_FIELD_TEMP_OFFLINE].u32v : 0;
    // This default applies only when neither the power limit nor the mode is stored; one stored
    // value is enough to keep it out. It replaces the dm_mode chosen above.
    if (!have[SDF_FIELD_PWR_LIMIT] && !have[SDF_FIELD_PWR_MODE] && p->num_controllers == 2 && p->flash_type == 5) {
        dp.mode = DM_MODE_COMPLIANT;
        dp.power_limit = 26000;
        dp.power_margin = 2000;
    }
    u32 initial = 0;
    int rc = device_monitor_init(&dp, &dev->dm, &initial);
    if (rc)
        return rc;
    dev->init_done |= NDM_INIT_DM;
    // The monitor returns its starting threshold instead of applying it, so it is handed to the
    // scheduler state here.
    sch_set_perf_threshold(dev->sds, initial);
    return 0;
}

int start_interrupts(struct ndm_dev *dev)
{
    // The wait queues and the handler record are completed before registration, because
    // comp_intr_handler can run as soon as it is registered.
    for (u32 i = 0; i < NDM_SYNC_WAITQS; i++)
        init_waitqueue_head(&dev->sync_waitq[i]);
    // Stays allocated for as long as the handlers are registered. It has no bit of its own in
    // init_done: ndm_init_undo frees it whether or not registration was reached.
    dev->intr_rec = (struct nemi_nand_intr_handler *)kzalloc(sizeof(*dev->intr_rec), GFP_KERNEL);
    if (!dev->intr_rec) {
        PXM_ERR(dev->ctrl, "Memory Allocation failure during initialization.\n");
        return -ENOMEM;
    }
    dev->intr_rec->handler = comp_intr_handler;
    dev->intr_rec->arg = dev;
    nemi_nand_register_interrupt_handlers(dev->port, dev->intr_rec);
    dev->init_done |= NDM_INIT_INTR;
    int rc = nemi_nand_enable_image_scrub_intr(dev->port);
    if (rc)
        return rc;
    // The two interrupt sources have separate bits, so when enabling the power alert fails, the
    // scrub interrupt is still disabled by the undo.
    dev->init_done |= NDM_INIT_SCRUB_INTR;
    if (nemi_nand_is_v2(dev->params)) {
        rc = nemi_nand_enable_power_alert_intr(dev->port);
        if (rc)
            return rc;
        dev->init_done |= NDM_INIT_ALERT_INTR;
    }
    return 0;
}

bool all_zero(const u8 *b, u64 n)
{
    // A length of 0 gives true without reading b.
    for (u64 i = 0; i < n; i++)
        if (b[i])
            return false;
    return true;
}

u64 magic_of(const struct nor_stats_rec *r)
{
    // Copied byte by byte into an integer, which puts no alignment demand on the magic field; the
    // result is used for the error message.
    u64 m = 0;
    memcpy(&m, r->magic, sizeof(m));
    return m;
}

/* The header check and conversions of a non-empty partition image into the
 * card's statistics image. */
int load_nor_image(struct ndm_dev *dev, struct enor_part *part, const u8 *buf, u64 size)
{
    struct nor_stats_rec *img = (struct nor_stats_rec *)dev->nor_stats;
    const struct nor_stats_rec *hdr = (const struct nor_stats_rec *)buf;
    // gw_params_set decides which record format counts as current for this card: V6 when set, V5
    // otherwise.
    const bool v6 = dev->params->gw_params_set;
    const u64 cur_version = v6 ? NOR_STATS_VERSION_V6 : NOR_STATS_VERSION_V5;
    const u64 cur_type = v6 ? NOR_STATS_TYPE_V6 : NOR_STATS_TYPE_V5;
    const u64 cur_magic = v6 ? NOR_STATS_MAGIC_V6_U64 : NOR_STATS_MAGIC_V5_U64;
    u64 type = 0, length = 0, version = 0, magic = 0;
    // A partition too short for the header fields leaves them all zero, so the image fails the
    // checks below instead of being read past its end.
    if (size >= 32) {
        type = hdr->type;
        length = hdr->length;
        version = hdr->version;
        magic = magic_of(hdr);
    }

    int from = 0;
    // A V4 record is converted on both kinds of card, a V5 record only where V6 is current. On a
    // V5 card a V5 record is the current format and is copied as it is. Length and partition size
    // must both match before a conversion is chosen.
    if (version == NOR_STATS_VERSION_V4 && type == NOR_STATS_TYPE_V4 && length == NOR_STATS_V4_LEN &&
        size >= NOR_STATS_V4_LEN)
        from = 4;
    else if (v6 && version == NOR_STATS_VERSION_V5 && type == NOR_STATS_TYPE_V5 && length == NOR_STATS_LEN &&
             size >= NOR_STATS_LEN)
        from = 5;

    if (!from) {
        if (version != cur_version || type != cur_type || length != NOR_STATS_LEN || size < NOR_STATS_LEN) {
            PXM_ERR(dev->ctrl,
                    "Validation of NOR stats failed for drive '%s'. Found version %llu, type %llu length %llu magic "
                    "0x%016llx. Expected version %llu, type %llu, length %zu, magic 0x%016llx.\n",
                    dev->ident.drive_name, (unsigned long long)version, (unsigned long long)type,
                    (unsigned long long)length, (unsigned long long)magic, (unsigned long long)cur_version,
                    (unsigned long long)cur_type, (size_t)NOR_STATS_LEN, (unsigned long long)cur_magic);
            return -EINVAL;
        }
        memcpy(img, buf, NOR_STATS_LEN);
        return 0;
    }

    PXM_INFO(dev->ctrl, "SN %s: INFO. Starting stats migration from v%llu to v%llu (detail: %s).\n",
             dev->ident.serial, (unsigned long long)from, (unsigned long long)from + 1, dev->ident.drive_name);
    // Each load moves the record one version. A V4 record on a V6 card therefore becomes V5 here,
    // and ndm_init_read_nor_stats then asks for another load to reach V6.
    int rc = from == 4 ? convert_norv4_to_norv5(dev, img, (const struct nor_stats_rec_v4 *)buf, part, size)
                       : convert_norv5_to_norv6(dev, img, hdr, part, size);
    /* NOR now holds the converted record: a persist of this load would
     * write counters gathered against the old one. */
    dev->persist_skip = 1;
    // Looked at only after persist_skip is set, so a conversion that failed partway also keeps
    // this load from persisting its counters.
    if (rc) {
        PXM_ERR(dev->ctrl, "SN %s: CRITICAL. stats migration failed(detail: %s, %d).\n", dev->ident.serial,
                dev->ident.drive_name, rc);
        return rc;
    }
    PXM_INFO(dev->ctrl, "SN %s: INFO. stats migration completed successfully(detail: %s).\n", dev->ident.serial,
             dev->ident.drive_name);
    return 0;
}

/* Tells the FTL of the card's zones; the caller holds callback_mutex. */
void announce(struct ndm_dev *dev)
{
    ndm_announce_card_unlocked(dev);
}

} // namespace

int ndm_init_read_nor_stats(struct ndm_dev *dev, const struct ndm_cfg_req *req)
{
    // The image buffer must already hang off dev; this function fills it but does not allocate it.
    if (!dev->nor_stats)
        return -ENOENT;
    // Cleared first, so a blank partition leaves an all-zero image instead of old contents.
    memset(dev->nor_stats, 0, NDM_NOR_IMAGE_LEN);

    struct enor_part *part = nullptr;
    // A failed open returns at once, as there is nothing to close. Later errors leave through out,
    // which frees the buffer and closes the partition.
    int rc = enor_open(dev->card_no, NOR_STATS_PART, &part);
    if (rc) {
        PXM_ERR(dev->ctrl, "Enor open of diags failed for gateway %d\n", dev->card_no);
        return rc;
    }
    // Declared ahead of the first goto: C++ does not let a jump skip initialised variables, and
    // out tests buf.
    struct enor_params ep = {};
    u8 *buf = nullptr;
    u64 size = 0;
    rc = enor_getparams(part, &ep);
    if (rc) {
        PXM_ERR(dev->ctrl, "Get Params from enor failed for drive '%s', partition %d with error %d\n",
                dev->ident.drive_name, NOR_STATS_PART, rc);
        goto out;
    }
    size = ep.size;
    if (size) {
        buf = (u8 *)nemi_alloc_vmkp(size);
        if (!buf) {
            PXM_ERR(dev->ctrl, "Memory Allocation failure during initialisation for size %llu at %s.\n",
                    (unsigned long long)size, "NOR stats");
            rc = -ENOMEM;
            goto out;
        }
        rc = enor_read(part, buf, 0, size);
        if (rc) {
            PXM_ERR(dev->ctrl, "Reading stats from enor failed for gwid %d with error %d\n", dev->card_no, rc);
            goto out;
        }
    }
    // An empty or blank partition is not an error. The size test comes first because buf is still
    // null when size is 0.
    if (!size || all_zero(buf, size)) {
        PXM_INFO(dev->ctrl, "NOR stats is all zero for drive '%s'.\n", dev->ident.drive_name);
    } else {
        rc = load_nor_image(dev, part, buf, size);
        if (rc)
            goto out;
    }
    // Reached when a V4 record was just converted on a V6 card. The load fails with -EAGAIN, init
    // undoes everything, and the next load finds the V5 record and takes it to V6.
    if (dev->params->gw_params_set && ((struct nor_stats_rec *)dev->nor_stats)->type == NOR_STATS_TYPE_V5) {
        PXM_ERR(dev->ctrl, "ERR: Reload the drivers for second migration\n");
        rc = -EAGAIN;
        goto out;
    }
    // Also runs for a blank partition, then working from the zeroed image.
    convert_nor_ndm(dev, (const struct nor_stats_rec *)dev->nor_stats, req);
out:
    if (buf)
        nemi_free_vmkp(buf, size);
    enor_close(part);
    return rc;
}

void ndm_init_module_state(void) { ndm_registry_reset(); }

// Works in two passes so that a refusal comes before anything is torn down: the first asks for the
// status of each zone, the second cleans up. If zone 2 reports busy, zones 0 and 1 have not been
// cleaned up. A cleanup error in the second pass does leave earlier zones already released. Both
// callbacks run with callback_mutex held and must not take it again.
int ndm_shutdown_ftl_zones(struct ndm_dev *dev)
{
    int rc = 0;
    down(&callback_mutex);
    for (u32 pass = 0; pass < 2 && !rc; pass++) {
        for (u32 pos = 0; pos < dev->num_zones && pos < NDM_MAX_ZONES; pos++) {
            struct ndm_zone *z = dev->zones[pos];
            // Zones that failed the format or the physical configuration check are passed over in
            // both passes.
            if (!z || !z->fmt_check || !z->phys_cfg_check)
                continue;
            if (pass == 0) {
                // A callback that is not registered ends this pass with rc still 0, so a missing
                // status callback does not prevent the cleanup pass.
                if (!ndm_cb::ftl_zone_status_callback)
                    break;
                rc = ndm_cb::ftl_zone_status_callback(dev->card_no, pos);
                if (rc)
                    break;
            } else {
                if (!ndm_cb::cleanup_callback)
                    break;
                int r = ndm_cb::cleanup_callback(z, dev->card_no, pos);
                // -ENODEV counts as success: the loop goes on to the next zone.
                if (r && r != -ENODEV) {
                    PXM_ERR(dev->ctrl, "Cleaning up of partition %s failed with err=%d\n", z->name, r);
                    rc = r;
                    break;
                }
            }
        }
    }
    up(&callback_mutex);
    return rc;
}

// Undoes the steps whose bits are set, in the reverse of the order init took them. It accepts null
// and a device at whatever stage init reached. A step added to init needs its bit and a matching
// branch at the mirrored place here.
void ndm_init_undo(struct ndm_dev *dev)
{
    if (!dev)
        return;
    u32 d = dev->init_done;
    if (d & NDM_INIT_REBOOT_NB)
        unregister_reboot_notifier(&dev->reboot_nb);
    // The interrupt sources are switched off before the handlers are unregistered, so they do not
    // fire with no handler in place.
    if (d & NDM_INIT_ALERT_INTR)
        nemi_nand_disable_power_alert_intr(dev->port);
    if (d & NDM_INIT_SCRUB_INTR)
        nemi_nand_disable_image_scrub_intr(dev->port);
    if (d & NDM_INIT_INTR)
        nemi_nand_unregister_interrupt_handlers(dev->port);
    // Must follow the unregistering, since the port was given this record. Without the bit the
    // pointer is either null, which kfree accepts, or a record that was never registered.
    kfree(dev->intr_rec);
    dev->intr_rec = nullptr;
    /* The monitors' callbacks reach the per-device state: stop them first. */
    if (d & NDM_INIT_TM) {
        temp_monitor_cleanup(dev->tm);
        dev->tm = nullptr;
    }
    if (d & NDM_INIT_DM) {
        device_monitor_shutdown(dev->dm);
        dev->dm = nullptr;
    }
    if (d & NDM_INIT_DEVSTATE)
        sch_dev_state_cleanup(dev);
    if (d & NDM_INIT_PROC)
        proc_cleanup_proc_entries(dev);
    if (d & NDM_INIT_B2MU) {
        b2mu_shutdown(dev->b2mu);
        dev->b2mu = nullptr;
    }
    if (d & NDM_INIT_ZONES)
        cleanup_zone_state(dev);
    // The persist callback goes first, as unregistering needs the dev->pemu handle that the
    // shutdown below ends.
    if (d & NDM_INIT_PERSIST_CB)
        pemu_persist_unregister(dev->pemu);
    if (d & NDM_INIT_PEMU) {
        pemu_shutdown(dev->pemu);
        dev->pemu = nullptr;
    }
    if (d & NDM_INIT_SDF)
        cleanup_sdf(dev);
    dev->init_done = 0;
    ndm_dev_unprepare(dev);
}

// fmt must not be null, whereas req may be, in which case no zone is marked as changed. A step
// sets its bit only after it succeeds, so one that fails before that has to release its own
// partial work: ndm_init_undo will not see it.
int init(u32 gwid, struct nand_st *card, void *data, struct ndm_fmt_req *fmt, const struct ndm_cfg_req *req)
{
    (void)gwid;
    (void)data;
    struct ndm_dev *dev = nullptr;
    struct dumap *dm = nullptr;

    int rc = ndm_dev_prepare(card, req, &dev);
    // There is no device to undo yet, so this failure returns directly instead of going to fail.
    if (rc) {
        drive_init_failed(nullptr, rc ? rc : -EINVAL);
        return rc ? rc : -EINVAL;
    }

    // Comes ahead of the other steps because check_stored_layout and start_monitor read stored
    // fields through read_sdf.
    rc = init_sdf(dev);
    if (rc)
        goto fail;
    dev->init_done |= NDM_INIT_SDF;
    rc = start_pemu(dev);
    if (rc)
        goto fail;

    // Sets the three flags in dev that steer the rest: whether the stored format matched, whether
    // the configuration is valid, and whether a P/E count conversion is due.
    rc = validate_get_dev_format(dev, fmt, &dev->fmt_check_pass, &dev->cfg_valid, &dev->pe_conv_pending);
    if (rc)
        goto fail;
    ndm_dev_set_v2x(dev, fmt->num_zones);
    ndm_dev_find_mapping(dev, fmt->num_zones, fmt->bi / 2);
    // Needs the flags from the validation, the mapping looked up just above, and the running
    // dev->pemu for a conversion.
    rc = check_stored_layout(dev);
    if (rc)
        goto fail;
    ndm_dev_apply_fmt_req(dev, fmt);

    // A working map for the bring-up only: init_zone_state and sch_dev_state_init use it, and it
    // is freed on success and on failure alike.
    dm = ndm_dev_alloc_dumap(dev);
    if (!dm) {
        PXM_ERR(dev->ctrl, "Memory Allocation failure during initialization.\n");
        rc = -ENOMEM;
        goto fail;
    }
    rc = init_zone_state(dev, req, dm);
    if (rc)
        goto fail;
    dev->init_done |= NDM_INIT_ZONES;
    rc = start_b2mu(dev);
    if (rc)
        goto fail;
    rc = proc_setup_proc_entries(dev);
    if (rc)
        goto fail;
    dev->init_done |= NDM_INIT_PROC;
    // Rebuilt from zero as the union of the zones' masks, for example 0x3 and 0xc give 0xf, once
    // the zones exist and before the device state is set up.
    dev->used_meta_smask = 0;
    for (u32 i = 0; i < dev->num_zones && i < NDM_MAX_ZONES; i++)
        if (dev->zones[i])
            dev->used_meta_smask |= dev->zones[i]->meta_mask;

    rc = sch_dev_state_init(dev, dm);
    if (rc)
        goto fail;
    dev->init_done |= NDM_INIT_DEVSTATE;
    rc = start_monitor(dev);
    if (rc)
        goto fail;
    rc = start_interrupts(dev);
    if (rc)
        goto fail;

    dev->persist_pending = 1;
    // Filled in before registration, because a reboot may call the notifier from then on.
    dev->reboot_nb.notifier_call = persist_reboot_notify;
    dev->reboot_nb.priority = 0;
    rc = register_reboot_notifier(&dev->reboot_nb);
    if (rc)
        goto fail;
    dev->init_done |= NDM_INIT_REBOOT_NB;

    // Only a configuration request marks the zones as changed.
    if (req)
        for (u32 i = 0; i < dev->num_zones && i < NDM_MAX_ZONES; i++)
            if (dev->zones[i])
                dev->zones[i]->cfg_changed = 1;

    rc = ndm_init_read_nor_stats(dev, req);
    if (rc)
        goto fail;

    // A failed format check does not fail init: the card is published all the same with the
    // configuration reported here. Only the bad-block notification is left out, as it runs just
    // when the check passed.
    if (!dev->fmt_check_pass) {
        PXM_INFO(dev->ctrl,
                 "Software configuration check failed on device with name %s.  Consider running ztcsave %s.  This "
                 "will activate the device with following configuration\nNumber of Zones = %d\n",
                 dev->ident.drive_name, dev->ident.drive_name, (int)dev->num_zones);
    } else {
        for (u32 i = 0; i < dev->num_zones && i < NDM_MAX_ZONES; i++)
            if (dev->zones[i] && !dev->zones[i]->fmt_check)
                PXM_INFO(dev->ctrl, "Software configuration check failed on zone %s.  Consider running ztcsave %s.\n",
                         dev->zones[i]->name, dev->zones[i]->name);
        rc = notify_pemu_about_bb(dev);
        if (rc)
            goto fail;
    }

    /* Publishing under callback_mutex: an FTL registering meanwhile would
     * otherwise announce the zones a second time. */
    down(&callback_mutex);
    // The lock has to be ready before the next line, which lets other code find the device through
    // the array.
    spin_lock_init(&dev->poll_lock);
    // No step from here on can fail, so the failure path never has to take back a published
    // instance.
    initialised_dev_instances[dev->card_no] = dev;
    announce(dev);
    up(&callback_mutex);

    ndm_dev_free_dumap(dm);
    return 0;

fail:
    if (!rc)
        rc = -EINVAL;
    ndm_init_undo(dev);
    drive_init_failed(nullptr, rc);
    // dm is still null when the failure came before the map was allocated.
    if (dm)
        ndm_dev_free_dumap(dm);
    return rc;
}
