/* The scheduler as the FTL sees it: the one place that names the
 * scheduler's headers, so a move of those headers changes only this file. */
#pragma once

#include "ndm/early_io.h"
#include "ndm/iocheck.h"
#include "ndm/ndm_api.h"
#include "ndm/ndm_bb.h"
#include "ndm/ndm_registry.h"
#include "ndm/submit.h"
#include "ndm/wlc.h"
#include "ndm/zone_svc.h"
