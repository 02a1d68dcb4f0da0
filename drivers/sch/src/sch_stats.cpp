/* Scheduler statistics. */
#include "sch_stats.h"

#include <cstdio>

#include "kplat/types.h"

char duoptimes_str[SCH_NUM_LAT_STAGES][SCH_LAT_STAGE_NAME_LEN];

void sch_stats_module_init(void)
{
    static const char *const names[SCH_NUM_LAT_STAGES] = {
        "prep_nolk", "req_queue", "prep", "fillrqpkt", "hw", "resp_process", "comp_queue", "dcq_fn", "time_samples",
    };
    for (size_t i = 0; i < ARRAY_SIZE(names); i++)
        snprintf(duoptimes_str[i], sizeof(duoptimes_str[i]), "%s", names[i]);
}
