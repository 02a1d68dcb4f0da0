/* The writer's start. */
#include "ftl/src/mtlog/btu_mtseg.h"

// The context must exist first; the thread's record lies inside it.
int btu_mtlog_init_thread(struct btu_device *dev)
{
    return mt_create_worker_thread(dev, &mt_ctx(dev)->wr_thread, mt_update_map_thread_fn, "ztc_mtw%s");
}
