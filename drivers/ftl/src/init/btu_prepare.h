/* The format's request turned into the temporary object that writes it;
 * the pieces that tests and the mount helpers take on their own. */
#pragma once

#include "ftl/src/core/btu_dev.h"

struct ndm_zone_params;

/* The front end hands the FTL 512-byte sectors only. */
#define BTU_FRONT_SECTOR_MAX 512
#define BTU_MIN_BLOCK 512

/* The feature word a request gives on a flash type. */
u64 btu_prepare_features(u32 flash_type, const struct qftl_format_param *fp);
/* The spare percentage of a request of 0. */
u32 btu_prepare_default_spare(struct pxmdebug_ctrl *ctrl, u32 flash_type, u32 ecc_rbs);

/* The temporary object of a format: zone parameters and request checked
 * and taken, nothing written. 0, -22 (refused, with the parameter line),
 * -28 (no room for the reserves), -12. */
int btu_prepare_device(struct pxmdebug_ctrl *ctrl, struct pxmdebug_ctrl *dctrl, const struct ndm_zone_params *zp,
                       struct qftl_format_param *fp, struct btu_device **out);
/* The same for the zone's own parameters. */
int btu_device_create_format(struct pxmdebug_ctrl *ctrl, struct pxmdebug_ctrl *dctrl, struct ndm_zone *zone,
                             struct qftl_format_param *fp, struct btu_device **out);
