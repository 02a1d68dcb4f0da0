/* What a card's services share with the scheduler's per-card start-up and
 * its management requests: the table of started cards, the per-card
 * configuration semaphores and the built-in settings the services read. */
#pragma once

#include "ndm/ndm_api.h"

/* Started cards by card number; management requests look a card up here. */
extern struct ndm_dev *initialised_dev_instances[NDM_MAX_DEVS];
/* Serialises a card's start-up with its management requests. */
extern struct semaphore sch_config_sem[NDM_MAX_DEVS];

/* Built-in settings: no code changes them. */
extern const u32 burnin;
extern const u32 force_pb_mig;

/* Opens every sch_config_sem and empties the table; the module's load. */
void sch_svc_globals_init(void);
