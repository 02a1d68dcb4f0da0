#include "ndm/sch_svc.h"

struct ndm_dev *initialised_dev_instances[NDM_MAX_DEVS];
struct semaphore sch_config_sem[NDM_MAX_DEVS];

const u32 burnin = 0;
const u32 force_pb_mig = 0;

void sch_svc_globals_init(void)
{
    for (int i = 0; i < NDM_MAX_DEVS; i++) {
        initialised_dev_instances[i] = nullptr;
        sema_init(&sch_config_sem[i], 1);
    }
}
