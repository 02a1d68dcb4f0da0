/* Configuration requests: the card's zones cut anew. Every check runs
 * before the running instance is stopped, so a refused request leaves the
 * card as it was. */
#include "sch/mgmt/ndm_mgmt.h"

#include <cstddef>
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "kplat/lock.h"
#include "kplat/mem.h"
#include "port/src/module/port_api.h"
#include "sch/card/ndm_dev.h"
#include "ndm/ndm_init.h"
#include "ndm/ndm_lifecycle.h"
#include "sch/card/ndm_stats.h"
#include "ndm/sch_svc.h"
#include "sch/card/vformat_cfg.h"

/* init takes the request in the stored configuration's type. */
static_assert(sizeof(struct ndm_config_req_s) == sizeof(struct ndm_cfg_req));
// Equal sizes would not catch two members trading places, so the offsets are pinned as well:
// cfg_apply passes the request on by casting its pointer, without a copy.
static_assert(offsetof(struct ndm_config_req_s, zones) == offsetof(struct ndm_cfg_req, zones));
static_assert(offsetof(struct ndm_config_req_s, init_config) == offsetof(struct ndm_cfg_req, init_config));

#define CFG_MAX_ZONES 8
#define CFG_MAX_SLICES 16

// Accepts just the powers of two from 512 to 16384; 513 or 32768 is refused.
static bool cfg_rps_valid(s32 rps)
{
    return rps == 512 || rps == 1024 || rps == 2048 || rps == 4096 || rps == 8192 || rps == 16384;
}

/* Steps that need no running instance: the request's own rules. */
static int cfg_check_request(const char *drv, const struct ndm_config_req_s *req, struct ndm_dev *dev)
{
    // Held unsigned, so a negative count turns into a huge one and fails the upper limit below.
    u32 nz = req->num_zones;

    // dev is null when the card has no running instance. When there is one, its parameters limit a
    // card with three channels per slice to a single zone.
    if (nz < 1 || nz > CFG_MAX_ZONES || (dev && dev->params && dev->params->channels_per_slice == 3 && nz != 1)) {
        PXM_ERR(nullptr, "ztcsch configure request failed for drive '%s'. Invalid num_zones %d", drv, (int)nz);
        return -EINVAL;
    }
    for (u32 i = 0; i < nz; i++) {
        s32 bi = req->zones[i].bi;
        if (bi < 2 || bi > 8) {
            PXM_ERR(nullptr, "ztcsch configure request failed for drive '%s'.  Invalid bi of %d for zone %d", drv,
                    bi, (int)i);
            return -EINVAL;
        }
        // Together with the range test this leaves 2, 4 and 8. For 6, 6 & 5 is 4, not zero, so it
        // is refused; for 4, 4 & 3 is 0.
        if (bi & (bi - 1)) {
            PXM_ERR(nullptr, "ztcsch configure request failed for drive '%s'. BI %d for zone %d not a power of 2",
                    drv, bi, (int)i);
            return -EINVAL;
        }
    }
    for (u32 i = 0; i < nz; i++) {
        if (!cfg_rps_valid(req->zones[i].rps)) {
            PXM_ERR(nullptr, "ztcsch configure request failed for drive '%s'.  Invalid rps of %d for zone %d", drv,
                    req->zones[i].rps, (int)i);
            return -EINVAL;
        }
    }
    s32 total = 0;
    bool all_zero = true;
    for (u32 i = 0; i < nz; i++) {
        s32 n = req->zones[i].num_slices;
        // Zero passes here because it asks for the computed share, which cfg_apply fills in later.
        if (n > 0 && (n & 1)) {
            PXM_ERR(nullptr,
                    "ztcsch configure request failed for drive '%s'. Number of slices(%d) in zone %d is not a multiple of 2",
                    drv, n, (int)i);
            return -EINVAL;
        }
        total += n;
        if (n)
            all_zero = false;
    }
    // A total of zero is let through: it is the request where cfg_slice_share decides the counts.
    if (total > CFG_MAX_SLICES || (total <= 1 && total != 0)) {
        PXM_ERR(nullptr, "ztcsch configure request failed for drive '%s'. Invalid total number of slices %d", drv,
                total);
        return -EINVAL;
    }
    // cfg_slice_share works from the bi of zone 0 alone, so a request that leaves the counts to it
    // must give the same bi throughout.
    if (all_zero) {
        for (u32 i = 1; i < nz; i++) {
            if (req->zones[i].bi != req->zones[0].bi) {
                PXM_ERR(nullptr,
                        "ztcsch configure request failed for drive '%s'. All the zones num_slices is zero, but all bi's are not same",
                        drv);
                return -EINVAL;
            }
        }
    }
    return 0;
}

/* The per-zone share of the populated meta slices' physical slices; > 0,
 * or a negative errno (logged). */
static int cfg_slice_share(const char *drv, struct nand_st *port, const struct ndm_config_req_s *req)
{
    // Allocated rather than kept on the stack, and freed as soon as the two values needed are out.
    // Allocation and read failures both return -EINVAL; the port's own error code shows up only in
    // the log.
    const long plen = sizeof(struct nemi_nand_params);
    auto *p = static_cast<struct nemi_nand_params *>(kzalloc(plen, GFP_KERNEL));

    if (!p) {
        PXM_ERR(nullptr, "Memory allocation for %ld bytes failed in config.", plen);
        return -EINVAL;
    }
    int rc = nemi_nand_get_params(port, p);
    if (rc) {
        PXM_ERR(nullptr, "Failed to get device parameters in config(err=%d).", rc);
        kfree(p);
        return -EINVAL;
    }
    s32 n = __builtin_popcountll(
        get_populated_meta_slicemask(&p->meta_slices[0].first, p->working_slice_mask, p->working_meta_mask));
    s32 cps = (s32)p->channels_per_slice;
    kfree(p);

    // The divisor is at least 1 because cfg_check_request has already refused a bi below 2. With 2
    // channels per slice, n = 4 and bi = 8, (2 * 4) / 4 allows 2 zones; with bi = 2 the result 8
    // is capped to n, 4.
    s32 possible = (cps * n) / (req->zones[0].bi / 2);
    if (possible > n)
        possible = n;
    if (possible <= 0) {
        PXM_ERR(nullptr, "Num Partitions possible during config is zero(requested=%d).", (int)req->num_zones);
        return -EINVAL;
    }
    // Asking for more zones than possible does not fail here; the share is then worked out for the
    // smaller number. As z never exceeds n, the share is at least 2. With n = 4 and z = 2 it is 8
    // / 2 = 4; with n = 3 and z = 2 it is 3, which is odd and refused.
    s32 z = possible < (s32)req->num_zones ? possible : (s32)req->num_zones;
    s32 share = (2 * n) / z;
    if (share & 1) {
        PXM_ERR(nullptr,
                "ztcsch configuration with %d zones failed because slices_per_zone is not a multiple of %d for drive '%s', slices_per_zone=%d.",
                z, 2, drv, share);
        return -EINVAL;
    }
    return share;
}

// Runs with the card's sch_config_sem held by ndm_process_config_request, which has also checked
// that card is within the arrays indexed here.
static int cfg_apply(u32 card, const char *drv, struct ndm_config_req_s *req)
{
    struct nand_st *port = active_nand_st_list[card];
    struct ndm_dev *dev = initialised_dev_instances[card];
    int rc;

    if (!port) {
        PXM_ERR(nullptr, "Drive '%s' is not ready for ztcsch set-configuration.", drv);
        return -ENODEV;
    }
    rc = cfg_check_request(drv, req, dev);
    if (rc)
        return rc;
    // Must follow cfg_check_request, whose bi check keeps the division in the share from being by
    // zero. It is computed even if no zone leaves its count at zero, so its errors can refuse such
    // a request too.
    s32 share = cfg_slice_share(drv, port, req);
    if (share < 0)
        return share;

    // The serial is copied first so that the message after ndm_shutdown need not read dev again.
    if (dev) {
        char serial[sizeof(dev->ident.serial)];
        memcpy(serial, dev->ident.serial, sizeof(serial));
        rc = ndm_shutdown(card);
        if (rc) {
            PXM_ERR(nullptr,
                    "SN %s: CRITICAL. Couldn't stop device ztc%s. Device is busy. If a VM is running or hostcache is configured on the device, please stop it first.",
                    serial, drv);
            return rc;
        }
    }

    // An init_config of -1 is handed to init as 0 in fmt, while req keeps the -1.
    struct ndm_fmt_req fmt = {};
    fmt.num_zones = req->num_zones;
    fmt.init_config = req->init_config == -1 ? 0 : (u32)req->init_config;
    // Fills the zero counts in the caller's own request; counts that were given stay as they are.
    for (u32 i = 0; i < req->num_zones; i++)
        if (!req->zones[i].num_slices)
            req->zones[i].num_slices = share;

    // A previously running instance has been stopped by now, so a failure here leaves the card
    // without one.
    rc = init(card, port, nullptr, &fmt, reinterpret_cast<const struct ndm_cfg_req *>(req));
    if (rc) {
        PXM_ERR(nullptr, "Initialization of drive '%s' failed during ztcsch configuration. rc=%d", drv, rc);
        return rc;
    }
    return 0;
}

// Builds the drive letters for the messages and serialises configuration of one card. Card 0 is
// "a", 25 is "z", 26 is "aa" (26 / 26 - 1 = 0, 26 % 26 = 0) and 27 is "ab"; the third byte of drv
// stays the terminator.
int ndm_process_config_request(u32 card, u32 zone_id, struct ndm_config_req_s *req)
{
    char drv[3] = {};
    (void)zone_id;

    // Has to come before the semaphore is taken, as card indexes sch_config_sem.
    if (card >= NDM_MAX_DEVS)
        return -EINVAL;
    if (card < 26) {
        drv[0] = (char)('a' + card);
    } else {
        drv[0] = (char)('a' + card / 26 - 1);
        drv[1] = (char)('a' + card % 26);
    }
    // A signal during the wait ends the call with -EINTR before the card has been touched, and
    // without holding the semaphore.
    if (down_interruptible(&sch_config_sem[card]))
        return -EINTR;
    int rc = cfg_apply(card, drv, req);
    up(&sch_config_sem[card]);
    return rc;
}
