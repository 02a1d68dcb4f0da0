/* The FTL's callbacks into the scheduler and its notifications back:
 * registration, the announcement of zones to the FTL, the offline and
 * mark-subchannel-bad calls, and the zone events the FTL reports. */
#pragma once

#include "kplat/lock.h"
#include "kplat/module.h"
#include "kplat/types.h"
#include "ndm/ndm_api.h"

struct ndm_dev;
struct ndm_zone;
struct task_struct;

/* Zone init: (zone, gateway id, zone physical index, registration data,
 * configuration changed). Its result is not looked at. */
typedef int (*ndm_init_cb_t)(struct ndm_zone *zone, u32 gwid, u32 phys_idx, void *data, u32 cfg_changed);
/* Once per card after its zones were announced: (gateway id, zone position, card). */
typedef int (*ndm_init_comp_cb_t)(u32 gwid, u32 pos, struct ndm_dev *dev);
/* 0 or -ENODEV: done; else the card's shutdown stops with it. */
typedef int (*ndm_cleanup_cb_t)(struct ndm_zone *zone, u32 gwid, u32 pos);
/* 0: the zone may be shut down. */
typedef int (*ndm_zone_status_cb_t)(u32 gwid, u32 pos);
/* 0 done, -ENODEV no FTL instance, other a failure. */
typedef int (*ndm_offline_cb_t)(u32 gwid, u32 pos);
/* loc[0] the DU index in the zone, loc[1] the lane in the DU. */
typedef int (*ndm_mark_schan_bad_cb_t)(u32 gwid, u32 pos, u32 *loc);

/* Serialises registration, announcements, offline and mark-bad calls.
 * Ready at load (count 1); ndm_registry_reset reopens it. */
extern struct semaphore callback_mutex;

/* The slots; null when nothing is registered. Read under callback_mutex.
 * In their own namespace: the port has slots of the same names. */
namespace ndm_cb {
extern ndm_init_cb_t init_callback;
extern void *init_callback_data;
extern ndm_init_comp_cb_t init_comp_callback;
extern ndm_cleanup_cb_t cleanup_callback;
extern ndm_zone_status_cb_t ftl_zone_status_callback;
extern ndm_offline_cb_t ndm_offline_callback;
extern ndm_mark_schan_bad_cb_t ndm_mark_schan_bad_callback;
}  // namespace ndm_cb

/* Empties every slot and reopens callback_mutex; the module's load. */
void ndm_registry_reset(void);

/* Each 0, -EINVAL for a null fn or -EEXIST for a taken slot (logged). */
ZTC_EXPORT int ndm_register_cleanup_callback(ndm_cleanup_cb_t fn);
ZTC_EXPORT int ndm_register_ftl_zone_status_callback(ndm_zone_status_cb_t fn);
/* Also -EEXIST once an init callback is registered. */
ZTC_EXPORT int ndm_register_init_comp_callback(ndm_init_comp_cb_t fn);
ZTC_EXPORT int ndm_register_offline_callback(ndm_offline_cb_t fn);
ZTC_EXPORT int ndm_register_mark_schan_bad_callback(ndm_mark_schan_bad_cb_t fn);
/* Announces every zone of every started card before it returns; -ENOMEM too. */
ZTC_EXPORT int ndm_register_init_callback(ndm_init_cb_t fn, void *data);

/* fn must be the registered one: otherwise an assertion (the first four)
 * or a frozen card (offline, mark-subchannel-bad). */
ZTC_EXPORT void ndm_unregister_init_callback(ndm_init_cb_t fn);
ZTC_EXPORT void ndm_unregister_init_comp_callback(ndm_init_comp_cb_t fn);
ZTC_EXPORT void ndm_unregister_cleanup_callback(ndm_cleanup_cb_t fn);
ZTC_EXPORT void ndm_unregister_ftl_zone_status_callback(ndm_zone_status_cb_t fn);
ZTC_EXPORT void ndm_unregister_offline_callback(ndm_offline_cb_t fn);
ZTC_EXPORT void ndm_unregister_mark_schan_bad_callback(ndm_mark_schan_bad_cb_t fn);

/* The zone's poll-completion function; no lock (set while the zone is idle). */
ZTC_EXPORT void ndm_register_poll_completion_callback(struct ndm_zone *zone, void (*fn)(void *), void *data);
ZTC_EXPORT void ndm_unregister_poll_completion_callback(struct ndm_zone *zone);

/* One zone's entry of a registration's (or a card init's) announcements. */
struct ndm_notify_ent {
    u32 gwid;
    u32 pos;
    u32 done;                       /* set by the thread once init returned */
    struct task_struct *thread;     /* null: announced inline, or not at all */
};
static_assert(sizeof(struct ndm_notify_ent) == 24);

/* The caller holds callback_mutex for all of these. */
/* The init callback's result, 0 without one. Clears the zone's
 * configuration-changed flag, so the FTL sees it once. */
int ndm_notify_zone_presence_unlocked(struct ndm_zone *zone);
/* Announces the card's zones whose format and physical configuration
 * checks passed, filling ents[pos]; a thread per zone while *use_threads,
 * cleared when a thread cannot be created. Nothing unless the card's format
 * check passed. The caller waits for the threads with
 * ndm_notify_wait_threads. */
void ndm_notify_dev_presence_unlocked(struct ndm_dev *dev, struct ndm_notify_ent ents[NDM_MAX_ZONES],
                                      bool *use_threads);
int ndm_notify_zone_presence_unlocked_threaded(void *ent);
/* Waits for and stops the entries' threads; the position of the last entry
 * that had one, or 0. */
u32 ndm_notify_wait_threads(struct ndm_notify_ent ents[NDM_MAX_ZONES]);
/* A card init's announcement (caller holds callback_mutex, the card
 * already published): its zones, threaded while possible, when an init
 * callback is registered, then init complete once for the card (position of
 * the last zone served by a thread, or 0), also when no zone was announced. */
void ndm_announce_card_unlocked(struct ndm_dev *dev);
/* After a card format: marks the zone formatted and announces it when its
 * physical configuration is (or now checks) valid. A zone already
 * formatted is left alone. */
void ndm_notify_zone_format_unlocked(struct ndm_dev *dev, u32 pos);

/* Asks the FTL to take every zone of the card offline (takes
 * callback_mutex): 0, or the first result other than 0 and -ENODEV, each
 * such result logged. The power and temperature variants build on it. */
int ndm_call_offline_callback(struct ndm_dev *dev);
/* The bad-block manager's subchannel retirement: -ENOENT (silent) when no
 * zone uses the subchannel, else the FTL's result (0 without a callback). */
int ndm_call_mark_schan_bad_callback(struct ndm_dev *dev, u32 slice, u32 chan, u32 schan);
/* loc[0] DU index, loc[1] lane; 0 or -ENOENT. */
int ndm_schan_to_zone_map(struct ndm_dev *dev, u32 slice, u32 chan, u32 schan, u32 loc[2], u32 *pos);

/* The FTL's notifications; 0 or a negative errno (logged). */
ZTC_EXPORT int ndm_notify_zone_secure_erase(struct ndm_zone *zone);
ZTC_EXPORT int ndm_notify_zone_reconfig(struct ndm_zone *zone);
ZTC_EXPORT int ndm_notify_du_bad(struct ndm_zone *zone, u32 du_idx, u32 lane_mask);
ZTC_EXPORT int ndm_notify_reconstruct_done(struct ndm_zone *zone);
