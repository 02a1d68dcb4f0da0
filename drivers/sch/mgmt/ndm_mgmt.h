/* The scheduler's module 1 management requests: the callback the
 * management device calls, configuration requests, and the power and
 * temperature settings with the device monitor's callbacks. */
#pragma once

#include "kplat/kernel.h"
#include "kplat/types.h"
#include "kplat/uaccess.h"
#include "sch/svc/diags.h"

/* The statistics record comes from diags.h; the rest from the shared header. */
#define ZTCSCH_DIAGS_TYPES_DEFINED 1
#include "ztcsch_mgmt.h"

struct ndm_dev;
struct sch_dev_state;

/* ---- ndm_mgmt.cpp ---- */

/* Module 1's callback (register with pxmdebug_register_mgmt_callback).
 * compat is ignored: the record has one layout. 0 or a negative errno. */
int ndm_mgmt_fn(void __user *buf, unsigned long len, int compat);
/* 1 when buf is a whole record asking for a configuration, else 0. */
int ndm_get_mgmt_op(const void *buf, unsigned long len);
/* Card number of a drive name ("a".."x"), or -EINVAL. */
int ndm_gwname_to_card(const char *gwname, u32 size);

/* ---- ndm_config.cpp ---- */

/* Re-cuts the card's zones: checks, shuts the running instance down and
 * initialises the card with the request. req->zones with num_slices 0 get
 * the computed share in place. zone_id is not used. */
int ndm_process_config_request(u32 card, u32 zone_id, struct ndm_config_req_s *req);

/* ---- ndm_settings.cpp ---- */

int ndm_process_set_power(u32 card, const char *gwname, u32 zone_id, const struct ndm_power_s *req);
int ndm_process_set_temperature(u32 card, const char *gwname, u32 zone_id, const struct ndm_temperature_s *req);
int ndm_process_erase_dpt_settings(u32 card, const char *gwname);

/* Type-2 setting records, in memory only (commit_sdf writes them). */
int set_pwr_sdf(struct ndm_dev *dev, u16 field_id, s32 value);
int set_temp_sdf(struct ndm_dev *dev, u16 field_id, s32 value);

/* The device monitor's callbacks (dm_params offline_temp_cb, offline_pwr_cb,
 * perf_cb). */
int ndm_call_offline_callback_for_pwr(struct ndm_dev *dev);
int ndm_call_offline_callback_for_temp(struct ndm_dev *dev);
void ndm_rate_limit_set_perf_threshold(struct ndm_dev *dev, u32 percent);

/* The rate limiter's threshold: percent x max_credits / 100 in unsigned
 * 32 bits, rounded down. */
void sch_set_perf_threshold(struct sch_dev_state *sds, u32 percent);
