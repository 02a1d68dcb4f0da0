/* The scheduler as the FTL sees it: the one place that names the
 * scheduler's headers, so a move of those headers changes only this file. */
#pragma once

#include "sch/src/early_io.h"
#include "sch/src/iocheck.h"
#include "sch/src/ndm_api.h"
#include "sch/src/ndm_bb.h"
#include "sch/src/submit.h"
#include "sch/src/wlc.h"
#include "sch/src/zone_svc.h"
