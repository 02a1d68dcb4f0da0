/* The scheduler's register files: card-wide and per-MSCB statistics. */
#pragma once

#include "kplat/types.h"

struct sch_dev_state;
struct pxmdebug_ctrl;

/* Creates the files in their order; undoes what it made on failure. */
int sch_statfiles_init(struct sch_dev_state *sds, struct pxmdebug_ctrl *dir);
/* Removes them: each "mtags%d" first, then the rest in reverse. */
void sch_statfiles_cleanup(struct sch_dev_state *sds);
