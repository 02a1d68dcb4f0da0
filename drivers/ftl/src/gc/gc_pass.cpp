/* One GC pass. Victims and data movement are not in yet: a pass settles
 * the request word and leaves both limiters off, so user writes are never
 * paced against a collector that produces no credits. */
#include "ftl/bdev/core/pxm_bdev.h"
#include "ftl/src/gc/gc_pass.h"
#include "ftl/src/rl/rate_limit.h"

static void sample_user(struct gc_state *g)
{
    u64 rd = 0, wr = 0;
    if (g->bdev)
        bdev_get_usr_stats(g->bdev, &rd, &wr);
    g->gc_last_usr_read_bytes = (s64)rd;
    g->gc_last_usr_write_bytes = (s64)wr;
}

int gc_process_request(struct gc_state *g)
{
    sample_user(g);
    g->gc_user_io = 1;
    g->gc_request = 0;
    turn_off_rate_limit(g->reg_rl_id);
    turn_off_rate_limit(g->usb_rl_id);
    g->gc_mode = GC_MODE_NONE;
    return 0;
}
