/*
 * Provides a card's "info", "format" and "stats" proc entries. Reads print the device, its zones
 * and counters gathered from several owners; a write to "stats" resets counters, and a write to
 * "format" rebuilds the stored configuration, persists it and then notifies about the affected
 * zones. A format runs under the card's sch_config_sem, with cfg_area_sem around the rebuild and
 * callback_mutex around the notifications. Setup registers the entries and starts a fresh counting
 * period; cleanup removes them in reverse.
 */
#include "ndm/ndm_proc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ndm/iocheck.h"
#include "kplat/lock.h"
#include "kplat/seq.h"
#include "kplat/time.h"
#include "ndm/ndm_api.h"
#include "sch/card/ndm_dev.h"
#include "sch/card/ndm_persist.h"
#include "ndm/ndm_registry.h"
#include "sch/card/ndm_stats.h"
#include "sch/svc/pemu.h"
#include "port/src/module/port_api.h"
#include "port/src/card/vformat.h"
#include "sch/svc/b2mu_main.h"
#include "ndm/sch_svc.h"
#include "sch/card/vformat_cfg.h"

#define PROC_FLAGS (VREG_READABLE | VREG_MULTIPART | VREG_OWNER)

// Relies on priv holding the device that proc_setup_proc_entries registered the entry with.
static struct ndm_dev *reg_dev(struct vreg *r) { return (struct ndm_dev *)r->priv; }

// Splits the 16 slices into boards: 4 slices per board give 4 boards. An unset slices_per_db
// counts as 1 and gives 16, and a value above 16 still gives one board rather than none.
static unsigned boards_of(const struct ndm_dev *dev)
{
    u32 spd = dev->slices_per_db ? dev->slices_per_db : 1;
    return 16 / spd ? 16 / spd : 1;
}

// Never zero, and uses the same fallback as boards_of so that both describe the same split.
static u32 slices_per_board(const struct ndm_dev *dev) { return dev->slices_per_db ? dev->slices_per_db : 1; }

/* ---- Counters ---------------------------------------------------------------- */

static u64 grp_val(struct mp_ctr_grp *g, u32 i) { return i < g->n ? mp_ctr_grp_get_val(g, i) : 0; }

/* The I/O structure and usage counts live where the I/O path counts them;
 * the rest in the statistics record. */
static u64 stat_ctr(struct ndm_dev *dev, u32 i)
{
    // Indices listed here are redirected to the live counters; any other index goes straight into
    // the statistics record. A new statistic counted elsewhere needs its own case, otherwise it is
    // read from the record.
    switch (i) {
    case NDM_STAT_IO_ALLOC: return grp_val(&dev->io_ctrs, NDM_IOCTR_ALLOC);
    case NDM_STAT_IO_FREE: return grp_val(&dev->io_ctrs, NDM_IOCTR_FREE);
    case NDM_STAT_IO_FAIL: return grp_val(&dev->io_ctrs, NDM_IOCTR_FAIL);
    case NDM_STAT_IO_SUBMITTED: return grp_val(&dev->usage_ctrs, NDM_USAGE_IO_SUBMITTED);
    case NDM_STAT_IO_CALLEDBACK: return grp_val(&dev->usage_ctrs, NDM_USAGE_IO_CALLEDBACK);
    case NDM_STAT_EARLY_ALLOC: return grp_val(&dev->io_ctrs, NDM_IOCTR_EARLY_ALLOC);
    case NDM_STAT_EARLY_FREE: return grp_val(&dev->io_ctrs, NDM_IOCTR_EARLY_FREE);
    case NDM_STAT_EARLY_FAIL: return grp_val(&dev->io_ctrs, NDM_IOCTR_EARLY_FAIL);
    case NDM_STAT_MSC_SUBMITTED: return grp_val(&dev->usage_ctrs, NDM_USAGE_MSC_SUBMITTED);
    case NDM_STAT_MSC_COMPLETED: return grp_val(&dev->usage_ctrs, NDM_USAGE_MSC_COMPLETED);
    case NDM_STAT_EARLY_MSC_SUBMITTED: return grp_val(&dev->usage_ctrs, NDM_USAGE_EARLY_MSC_SUBMITTED);
    case NDM_STAT_EARLY_MSC_COMPLETED: return grp_val(&dev->usage_ctrs, NDM_USAGE_EARLY_MSC_COMPLETED);
    case NDM_STAT_MARK_BAD_REQ: return dev->bb_tobe_reqs.load();
    case NDM_STAT_MARK_BAD_FAIL: return dev->bb_tobe_fails.load();
    default: break;
    }
    // Without a statistics record, or with an index beyond its group, the counter reads as 0.
    return dev->stats_rec ? grp_val(&dev->stats_rec->ctrs, i) : 0;
}

// Runs once when the entries are set up and again on each write to "stats".
void proc_reset_stat_counters(struct ndm_dev *dev)
{
    if (dev->stats_rec) {
        // A group with n = 0 has no counters to reset and is skipped, here and for the two groups
        // below.
        if (dev->stats_rec->ctrs.n)
            mp_ctr_grp_reset_ctrs(&dev->stats_rec->ctrs, MP_CTR_GRP_ALL);
        struct plat_timeval tv;
        do_gettimeofday(&tv);
        // The uuid is the reset time in microseconds: 5 s and 250 us give 5000250. It changes with
        // a reset, so a reader comparing two samples can tell that the counters restarted in
        // between.
        dev->stats_rec->uuid = (u64)tv.tv_sec * 1000000ull + (u64)tv.tv_usec;
    }
    if (dev->io_ctrs.n)
        mp_ctr_grp_reset_ctrs(&dev->io_ctrs, MP_CTR_GRP_ALL);
    if (dev->usage_ctrs.n)
        mp_ctr_grp_reset_ctrs(&dev->usage_ctrs, MP_CTR_GRP_ALL);
    dev->bb_tobe_reqs.store(0);
    dev->bb_tobe_fails.store(0);
    for (u32 z = 0; z < dev->num_zones && z < NDM_MAX_ZONES; z++) {
        struct ndm_zone *zone = dev->zones[z];
        if (!zone)
            continue;
        for (u32 p = 0; p < NDM_DPP_POOLS; p++) {
            struct ndm_dpp_pool *dp = zone->dpp_pools[p];
            if (!dp)
                continue;
            unsigned long fl;
            // The pool's lock is taken with interrupts off, so the four counts are cleared as one
            // step for anyone else who takes that lock.
            spin_lock_irqsave(&dp->lock, fl);
            dp->allocs = dp->frees = dp->alloc_fails = dp->waited_allocs = 0;
            spin_unlock_irqrestore(&dp->lock, fl);
        }
    }
}

/* ---- "info" ------------------------------------------------------------------ */

static void info_zone(struct seq_file *s, struct ndm_dev *dev, u32 i, struct ndm_zone *z)
{
    seq_printf(s, "Zone%d Name = %s\n", (int)i, z->name);
    seq_printf(s, "Zone%d Physical Index = %d\n", (int)i, (int)z->phys_idx);
    seq_printf(s, "Zone%d Slicemask = 0x%llx\n", (int)i, (unsigned long long)z->slice_mask);
    seq_printf(s, "Zone%d Missing Slicemask = 0x%llx\n", (int)i, (unsigned long long)z->missing_smask);
    seq_printf(s, "Zone%d Degraded Mode = %d\n", (int)i, (int)z->degraded);
    seq_printf(s, "Zone%d Format Check Pass = %d\n", (int)i, (int)z->fmt_check);
    seq_printf(s, "Zone%d Capability Mask = 0x%llx\n", (int)i, (unsigned long long)z->cap_mask);
    seq_printf(s, "Zone%d User Capability Mask = 0x%x\n", (int)i, (unsigned)z->user_cap_mask);
    seq_printf(s, "Zone%d physical Config Check Pass = %d\n", (int)i, (int)z->phys_cfg_check);
    seq_printf(s, "Zone%d start = %lld\n", (int)i, (long long)z->start);
    seq_printf(s, "Zone%d Size(bytes) = %llu\n", (int)i, (unsigned long long)z->size);
    seq_printf(s, "Zone%d Meta Block Interleave = %d\n", (int)i, (int)z->ncols);
    seq_printf(s, "Zone%d Number of Slices = %llu\n", (int)i, (unsigned long long)__builtin_popcountll(z->slice_mask));
    seq_printf(s, "Zone%d Constituent DBs = ", (int)i);
    // Board b owns spd consecutive bits starting at b * spd: with 4 slices per board, board 2 is
    // 0xF << 8 = 0xF00. A zone with any slice in that range lists the board. The case for 64 or
    // more avoids a shift by the full width of the type, which is undefined.
    u32 spd = slices_per_board(dev);
    for (u32 b = 0; b < boards_of(dev); b++) {
        u64 board = (spd >= 64 ? ~0ull : ((1ull << spd) - 1)) << (b * spd);
        if (z->slice_mask & board)
            seq_printf(s, "%d ", (int)b);
    }
    seq_puts(s, "\n");
    seq_printf(s, "Zone%d Number of zone units = %d\n", (int)i, (int)z->num_dus);
    seq_printf(s, "Zone%d Erase Block Size(bytes) = %llu\n", (int)i, (unsigned long long)z->er_blk_sz);
    seq_printf(s, "Zone%d Write Block Size(bytes) = %llu\n", (int)i, (unsigned long long)z->wr_blk_sz);
    seq_printf(s, "Zone%d Write Block Size for data(bytes) = %llu\n", (int)i, (unsigned long long)z->wr_data_sz);
    seq_printf(s, "Zone%d Read Block Size(bytes) = %llu\n", (int)i, (unsigned long long)z->rd_blk_sz);
    // The shift divides by 2^30 and drops the remainder, so a size below that prints as 0.
    seq_printf(s, "Zone%d Meta Sub Channel Bundle size = %lld GB\n", (int)i, (long long)(z->du_size >> 30));
    seq_printf(s, "Zone%d Need Reconstruct = %d\n", (int)i, (int)z->need_recon.load());
    seq_printf(s, "Zone%d Degraded DU list(DU(missing_lmask, user_missing_lmask)) = ", (int)i);
    bool any = false;
    // Lists only units with a non-zero missing_lmask; a unit with just a user mask is left out. A
    // zone whose dus array is absent skips the loop and prints "None".
    for (u32 d = 0; z->dus && d < z->num_dus; d++) {
        const struct mscb_sch_state *m = z->dus[d].mscb;
        if (!m || !m->missing_lmask)
            continue;
        seq_printf(s, "%03d(0x%x, 0x%x) ", (int)d, (unsigned)m->missing_lmask, (unsigned)m->user_missing_lmask.load());
        any = true;
    }
    if (!any)
        seq_puts(s, "None");
    seq_puts(s, "\n");
}

int info_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct ndm_dev *dev = reg_dev(r);
    (void)pos;
    // The parameters may be absent. The size then prints as 0, and the slice mask comes from the
    // device itself.
    const struct nemi_nand_params *p = dev->params;

    seq_printf(s, "NDM Instance uuid = %llu\n", (unsigned long long)(dev->stats_rec ? dev->stats_rec->uuid : 0));
    seq_printf(s, "Device Id = %d\n", (int)dev->card_no);
    seq_printf(s, "Device Name = %s\n", dev->ident.drive_name);
    seq_printf(s, "Device Size = %llu\n", (unsigned long long)(p ? p->total_bytes : 0));
    seq_printf(s, "Device Slicemask = 0x%llx\n", (unsigned long long)(p ? p->working_slice_mask : dev->slice_mask));
    seq_printf(s, "Device Hardware Capability Mask = 0x%llx\n", (unsigned long long)dev->hw_cap_mask);
    seq_printf(s, "Device Format Check Pass = %d\n", (int)dev->fmt_check_pass);
    seq_printf(s, "Device Freeze State = %d\n", ndm_dev_frozen(dev) ? 1 : 0);
    seq_printf(s, "Device Configuration Info Available = %d\n", (int)dev->cfg_valid);
    seq_printf(s, "Device PE layout conv pending = %d\n", (int)dev->pe_conv_pending);
    seq_printf(s, "Num Zones = %d\n", (int)dev->num_zones);
    seq_printf(s, "Device Reconstruct Pending Slicemask = 0x%llx\n", (unsigned long long)dev->recon_pending_smask);

    // One entry per slice. Without a b2mu instance the arrays stay zero and the boards report no
    // bad blocks.
    u32 bad[16] = {}, grown[16] = {}, good[16] = {};
    if (dev->b2mu)
        b2mu_rollup_by_slice(dev->b2mu, bad, grown, good);
    u32 spd = slices_per_board(dev);
    for (u32 b = 0; b < boards_of(dev); b++) {
        u32 nbad = 0, ngrown = 0;
        // The extra sl < 16 test keeps the index inside the arrays when a board is wider than 16
        // slices.
        for (u32 sl = b * spd; sl < (b + 1) * spd && sl < 16; sl++) {
            nbad += bad[sl];
            ngrown += grown[sl];
        }
        // The static count is what remains after taking grown blocks off the total: 12 bad with 5
        // grown prints 7.
        seq_printf(s, "Num static bad blocks in DB%d = %d\n", (int)b, (int)(nbad - ngrown));
    }

    for (u32 i = 0; i < dev->num_zones && i < NDM_MAX_ZONES; i++)
        if (dev->zones[i])
            info_zone(s, dev, i, dev->zones[i]);
    return 0;
}

/* ---- "stats" ----------------------------------------------------------------- */

int stats_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct ndm_dev *dev = reg_dev(r);
    (void)pos;
    // Looks a counter up through stat_ctr and widens it to match the %llu in the formats below.
    auto c = [dev](u32 i) { return (unsigned long long)stat_ctr(dev, i); };

    seq_printf(s, "Total Bytes Read = %llu\n", c(NDM_STAT_BYTES_READ));
    seq_printf(s, "Total Bytes DW = %llu\n", c(NDM_STAT_BYTES_DW));
    seq_printf(s, "Total Bytes Write = %llu\n", c(NDM_STAT_BYTES_WRITE));
    seq_printf(s, "Total Bytes Erase = %llu\n", c(NDM_STAT_BYTES_ERASE));
    seq_printf(s, "IO structure Allocation State(Alloced/Freed/Failed) = %llu/%llu/%llu\n", c(NDM_STAT_IO_ALLOC),
               c(NDM_STAT_IO_FREE), c(NDM_STAT_IO_FAIL));
    seq_printf(s, "IO structure Usage State(submitted/calledback) = %llu/%llu\n", c(NDM_STAT_IO_SUBMITTED),
               c(NDM_STAT_IO_CALLEDBACK));
    seq_printf(s, "Early IO structure Allocation State(Alloced/Freed/Failed) = %llu/%llu/%llu\n",
               c(NDM_STAT_EARLY_ALLOC), c(NDM_STAT_EARLY_FREE), c(NDM_STAT_EARLY_FAIL));
    seq_printf(s, "MSC Req structure Usage State(submitted/completed) = %llu/%llu\n", c(NDM_STAT_MSC_SUBMITTED),
               c(NDM_STAT_MSC_COMPLETED));
    seq_printf(s, "Early MSC Req structure Usage State(submitted/completed) = %llu/%llu\n",
               c(NDM_STAT_EARLY_MSC_SUBMITTED), c(NDM_STAT_EARLY_MSC_COMPLETED));
    seq_printf(s, "Mark-forced-bad Stats(Req/Fail) = %llu/%llu\n", c(NDM_STAT_MARK_BAD_REQ), c(NDM_STAT_MARK_BAD_FAIL));
    seq_printf(s, "Power alert intrs = %llu\n", c(NDM_STAT_PWR_ALERT_INTRS));
    seq_printf(s, "Power alerts processed = %llu\n", c(NDM_STAT_PWR_ALERTS_DONE));
    seq_printf(s, "Power alerts processing time = %llu (usecs)\n", c(NDM_STAT_PWR_ALERT_USECS));

    // Bounded by NDM_MAX_ZONES as well as num_zones, so the index stays inside the zone array;
    // empty slots are skipped.
    for (u32 i = 0; i < dev->num_zones && i < NDM_MAX_ZONES; i++) {
        struct ndm_zone *z = dev->zones[i];
        if (!z)
            continue;
        seq_printf(s, "Zone%d Early IO(submitted/completed) = %llu/%llu\n", (int)i,
                   (unsigned long long)mp_ctr_get_val(&z->early_submitted),
                   (unsigned long long)mp_ctr_get_val(&z->early_completed));
        seq_printf(s, "Zone%d Early IO wait count = %llu\n", (int)i, (unsigned long long)z->early_wait);
        seq_printf(s, "Number of suppressed WOW ESR = %llu\n", c(NDM_STAT_WOW_ESR_SUPPRESSED));
        for (u32 p = 0; p < NDM_DPP_POOLS; p++) {
            struct ndm_dpp_pool *dp = z->dpp_pools[p];
            // A zone need not have every pool; absent ones print nothing.
            if (!dp)
                continue;
            seq_printf(s, "Zone%d dppbuf-%s info(waited=%d, num_dbufs=%d)\n", (int)i, dp->name, (int)dp->wait,
                       (int)dp->count);
            seq_printf(s, "Zone%d dppbuf-%s allocs = %llu\n", (int)i, dp->name, (unsigned long long)dp->allocs);
            seq_printf(s, "Zone%d dppbuf-%s frees = %llu\n", (int)i, dp->name, (unsigned long long)dp->frees);
            seq_printf(s, "Zone%d dppbuf-%s alloc_fail = %llu\n", (int)i, dp->name,
                       (unsigned long long)dp->alloc_fails);
            seq_printf(s, "Zone%d dppbuf-%s waited_alloc = %llu\n", (int)i, dp->name,
                       (unsigned long long)dp->waited_allocs);
        }
    }
    return 0;
}

int stats_write(struct vreg *r, u64 val, const char *buf, size_t len)
{
    (void)val;
    (void)buf;
    // What is written does not matter: any write resets the counters, and the full length is
    // returned so the writer sees its input as consumed.
    proc_reset_stat_counters(reg_dev(r));
    return (int)len;
}

/* ---- Card format ------------------------------------------------------------- */

/* Rebuilds the stored configuration in memory (the whole card, or the zone
 * at pos when pos >= 0) and writes it to NOR. */
static int rebuild_and_persist(struct ndm_dev *dev, int pos)
{
    // cfg_area_sem covers both the rebuild and the write, so another caller of this function
    // cannot replace the in-memory image before it is stored.
    down(&dev->cfg_area_sem);
    // Without a port there is no image lock to take, so rc starts at 0 and the unlock below is
    // skipped too. If the lock fails, neither the rebuild nor the write happens.
    int rc = dev->port ? nemi_nand_vformat_lock(dev->port->gw_id) : 0;
    if (!rc) {
        rc = pos < 0 ? ndm_make_dev_vformat(dev) : ndm_make_zone_vformat(dev, (u32)pos);
        // Released before the write and after a failed rebuild alike, so no path leaves the image
        // locked.
        if (dev->port)
            nemi_nand_vformat_unlock(dev->port->gw_id);
        /* The port's write takes the image lock itself. */
        if (!rc)
            rc = ndm_persist_vformat(dev);
    }
    up(&dev->cfg_area_sem);
    return rc;
}

// Formats the whole card in a fixed order: pending PE count conversion, stored configuration, DU
// records, in-memory flags, then notifications. An error in one of the storage steps returns
// before the later steps, so no zone is announced on the strength of a format that was not stored.
static int format_card(struct ndm_dev *dev)
{
    int rc;
    // The pending flag is cleared only after the conversion succeeds, so a failed one is tried
    // again by the next whole-card format. Without a pemu instance the conversion cannot run and
    // the format is refused.
    if (dev->pe_conv_pending) {
        rc = dev->pemu ? pemu_conv_and_persist_ec_counts(dev->pemu) : -EINVAL;
        if (rc) {
            PXM_ERR(dev->ctrl, "PE count layout migration during ztcsave failed with error %d.\n", rc);
            return rc;
        }
        dev->pe_conv_pending = 0;
    }
    rc = rebuild_and_persist(dev, -1);
    if (rc)
        return rc;
    rc = persist_dev_du_wrg_sdf_info(dev);
    if (rc)
        return rc;
    // Must come before fmt_check is set below: it marks the zones that had not passed the check
    // until now, and afterwards they could no longer be told apart.
    for (u32 i = 0; i < dev->num_zones; i++)
        if (dev->zones[i] && !dev->zones[i]->fmt_check)
            dev->zones[i]->cfg_changed = 1;
    // Set only after both writes above have succeeded.
    dev->cfg_valid = 1;
    (void)notify_pemu_about_bb(dev);
    /* Slices whose identity changed stay pending: only the FTL's report of
     * a finished rebuild (its format included) clears them and stores
     * their ids. */

    down(&callback_mutex);
    // On the first successful format the zones have yet to be announced, so each gets a presence
    // notification; on a later one they only get a format notification. callback_mutex is held
    // here because the notify calls are the unlocked variants.
    if (!dev->fmt_check_pass) {
        dev->fmt_check_pass = 1;
        for (u32 i = 0; i < dev->num_zones; i++) {
            struct ndm_zone *z = dev->zones[i];
            if (!z)
                continue;
            z->fmt_check = 1;
            // Validation is repeated only for a zone that has not passed it yet. A zone that still
            // fails stays unannounced, although the card now counts as formatted.
            if (!z->phys_cfg_check)
                ndm_validate_zone_phys_config(z, &z->phys_cfg_check);
            if (z->phys_cfg_check)
                ndm_notify_zone_presence_unlocked(z);
        }
    } else {
        for (u32 i = 0; i < dev->num_zones; i++)
            ndm_notify_zone_format_unlocked(dev, i);
    }
    up(&callback_mutex);
    return 0;
}

static int format_partition(struct ndm_dev *dev, const char *text)
{
    // Reads a leading decimal number and ignores what follows, so "3" with a trailing newline
    // gives 3. Empty or non-numeric text converts nothing and ends in -EINVAL.
    int part = -1;
    if (sscanf(text, "%d", &part) != 1) {
        PXM_ERR(dev->ctrl, "ztcsave requested on invalid  partition %d.\n", -1);
        return -EINVAL;
    }
    // A single zone can be formatted only after the whole card has been, because format_card is
    // what sets fmt_check_pass.
    if (!dev->fmt_check_pass) {
        PXM_ERR(dev->ctrl, "ztcsave requested on partition %d when device level format is pending on device %s.\n",
                part, dev->ident.drive_name);
        return -EINVAL;
    }
    struct ndm_zone *z = nullptr;
    u32 pos = 0;
    // The number in the request is matched against phys_idx, not the array position: a zone with
    // phys_idx 2 stored in slot 1 gives pos 1. The rebuild and the notification both take the
    // position.
    for (u32 i = 0; i < dev->num_zones; i++) {
        if (dev->zones[i] && dev->zones[i]->phys_idx == part) {
            z = dev->zones[i];
            pos = i;
            break;
        }
    }
    if (!z) {
        PXM_ERR(dev->ctrl, "ztcsave request on device %s partition %d is invalid since it is a non-existent partition.\n",
                dev->ident.drive_name, part);
        return -EINVAL;
    }
    int rc = rebuild_and_persist(dev, (int)pos);
    if (rc)
        return rc;
    // Set only once the configuration is stored, and before the notification goes out.
    if (!z->fmt_check)
        z->cfg_changed = 1;
    down(&callback_mutex);
    ndm_notify_zone_format_unlocked(dev, pos);
    up(&callback_mutex);
    return 0;
}

// A leading '*' selects the whole card, with anything after it ignored; other text is taken as a
// partition number. text must be NUL-terminated, which ndm_format_write sees to.
int flash_format(struct ndm_dev *dev, const char *text)
{
    if (text[0] == '*')
        return format_card(dev);
    return format_partition(dev, text);
}

int ndm_format_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    (void)pos;
    // Prints the bare flag without a newline: 1 once the card-level format check has passed,
    // otherwise 0.
    seq_printf(s, "%d", (int)reg_dev(r)->fmt_check_pass);
    return 0;
}

int ndm_format_write(struct vreg *r, u64 val, const char *buf, size_t len)
{
    (void)val;
    struct ndm_dev *dev = reg_dev(r);
    // The limit itself is refused too, which leaves room for the NUL added below: with a limit of
    // N, at most N - 1 bytes are accepted.
    if (len >= PXM_PROC_MAX_INPUT)
        return -EINVAL;
    char text[PXM_PROC_MAX_INPUT];
    memcpy(text, buf, len);
    text[len] = 0;
    /* A shutdown holding the semaphore removes this file and waits for us:
     * waiting here would never end. */
    if (dev->card_no >= NDM_MAX_DEVS || down_trylock(&sch_config_sem[dev->card_no]))
        return -EBUSY;
    // The semaphore stays held for the whole format, so the card cannot be shut down through
    // ndm_shutdown_lock while its zones are in use.
    int rc = flash_format(dev, text);
    up(&sch_config_sem[dev->card_no]);
    // Success returns the input length, as a write handler must: 0 would tell the writer that
    // nothing was taken.
    return rc ? rc : (int)len;
}

/* ---- Entries ----------------------------------------------------------------- */

int proc_setup_proc_entries(struct ndm_dev *dev)
{
    // The position in this table is also the index into proc_regs, so the number of rows has to
    // match NDM_PROC_N. "info" has no write handler and lacks the writable flag.
    static const struct {
        const char *name;
        u64 flags;
        vreg_seq_show_t show;
        vreg_write_t write;
    } ents[NDM_PROC_N] = {
        {"info", PROC_FLAGS, info_show, nullptr},
        {"format", PROC_FLAGS | VREG_WRITABLE, ndm_format_show, ndm_format_write},
        {"stats", PROC_FLAGS | VREG_WRITABLE, stats_show, stats_write},
    };
    if (!dev->ctrl)
        return -EINVAL;
    // A null ctrl marks an entry as not registered. Clearing them all first lets the cleanup after
    // a partial failure skip entries that were never reached.
    for (auto &r : dev->proc_regs)
        r.ctrl = nullptr;
    for (u32 i = 0; i < NDM_PROC_N; i++) {
        struct vreg *r = &dev->proc_regs[i];
        int rc = init_reg_single2(0, r, ents[i].name, 0, ents[i].flags, dev->ctrl, dev);
        if (rc) {
            // Removes the entries registered so far, so a failed setup leaves none behind.
            proc_cleanup_proc_entries(dev);
            return rc;
        }
        r->seq_show = ents[i].show;
        r->write = ents[i].write;
        r->item_count = 1;
    }
    // Starts the counters from zero and gives the statistics record, if there is one, its first
    // uuid.
    proc_reset_stat_counters(dev);
    return 0;
}

void proc_cleanup_proc_entries(struct ndm_dev *dev)
{
    // Goes backwards through the table, undoing registration in reverse order. The index is signed
    // so that the loop can end below 0.
    for (int i = NDM_PROC_N - 1; i >= 0; i--) {
        struct vreg *r = &dev->proc_regs[i];
        // Skips entries that setup never registered, which makes this usable after a partly failed
        // setup as well as after a complete one.
        if (!r->ctrl)
            continue;
        cleanup_some_registers2(r, 1);
    }
}
