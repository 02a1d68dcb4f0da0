/* The retention age limit. Until the retention tables are in, no row
 * applies unless the instance was given a limit. */
#include "ftl/src/core/btu_dev.h"

u32 get_age_threshold(struct btu_device *dev, u32)
{
    return dev->age_threshold;
}
