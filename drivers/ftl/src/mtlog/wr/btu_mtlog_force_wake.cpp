/* A host write that wants its completion soon wakes the writer now, or
 * through the scheduler's timer after delay, and keeps it polling for a
 * short while instead of sleeping. */
#define BTU_SRC "btu_mtlog_force_wake.cpp"

#include "ftl/src/core/ftl_ndm.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/mtlog/wr/btu_mtlog_wr.h"
#include "kplat/time.h"

u64 mt_now_us(void)
{
    struct timespec64 ts;
    ktime_get_ts64(&ts);
    return (u64)ts.tv_sec * 1000000ull + (u64)ts.tv_nsec / 1000ull;
}

void btu_mtlog_force_wake_mtw_thread(struct btu_device *dev, u64 delay_us, u32 n)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    ctx->fw_time = mt_now_us();
    ctx->fw_pending.fetch_add((s32)n);
    if (!delay_us)
        wake_up(&ctx->wr_thread.wq);
    else
        ndm_wake_after(dev->zone, ctx->timer_id, delay_us, &ctx->wr_thread.wq);
}
