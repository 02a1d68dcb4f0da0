/* Aggregated submission of sector-segment writes: the write stages of one
 * request gathered per column behind a single write-queue operation. */
#pragma once

#include "ndm/sch_issue.h"

#define AGGR_MAX_COLS 4
#define AGGR_MAX_ROWS 16
#define MSC_RQF_USB_AGGR 0x20000

