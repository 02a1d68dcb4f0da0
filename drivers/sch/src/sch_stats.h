/* Scheduler statistics: the latency stage names the per-DU timings are
 * printed under. */
#pragma once

#define SCH_NUM_LAT_STAGES 9
#define SCH_LAT_STAGE_NAME_LEN 20

extern char duoptimes_str[SCH_NUM_LAT_STAGES][SCH_LAT_STAGE_NAME_LEN];

void sch_stats_module_init(void);
