/* The GC's settings, and the idle thresholds they give an instance. */
#include "diagnostic/pxmdebug.h"
#include "ftl/src/gc/btu_gc.h"
#include "kplat/module.h"

#define IGC_DEFAULT_BURST 90

int idle_gc_burst_capture = IGC_DEFAULT_BURST;
module_param(idle_gc_burst_capture, int, 0444);
MODULE_PARM_DESC(idle_gc_burst_capture, "Percentage of space to recover by Idle GC. Valid values are 0 to 100\n");
int idle_gc_max_read = 104857600;
module_param(idle_gc_max_read, int, 0444);
MODULE_PARM_DESC(idle_gc_max_read, "Read threshold to trigger Idle GC. Eg. value is 10*1024*1024\n");
int idle_gc_max_write = 10485760;
module_param(idle_gc_max_write, int, 0444);
MODULE_PARM_DESC(idle_gc_max_write, "Write threshold to trigger Idle GC. Eg. value is 1*1024*1024\n");
int max_retention_dus = 0;
module_param(max_retention_dus, int, 0444);
MODULE_PARM_DESC(max_retention_dus, "Number of DUs retention relocates at once (0: all)\n");

u32 idle_gc_sample_freq_sec = 30;
u32 idle_gc_rate = 60;
u32 idle_gc_max_vi_ratio = 12;
u32 idle_gc_max_read_igc = 1048576;
u32 idle_gc_max_write_igc = 131072;
u32 retention_age = 0;
u32 retention_sample_time = 3600;
u32 enable_weighted_gc_rd = 1;

void gc_idle_thresholds(struct gc_state *g, u32 spare, u64 segs, u32 spare_pct, u32 ds_rsrvd)
{
    g->lspace_thresh = (u32)(((u64)(100 - spare_pct) * segs) / 100 + ds_rsrvd);
    /* A percentage above 100 would make the kept share negative and put
     * the idle threshold below the logical space. */
    const int pct = idle_gc_burst_capture;
    const u32 share = (u32)pct * spare / 100;
    if (pct < 0 || pct > 100 || share >= g->lspace_thresh) {
        PXM_WARN(g->dev->ctrl, "IGC - invalid burst capture percentage specified : %d. Default percentage is set at %d\n",
                 pct, IGC_DEFAULT_BURST);
        idle_gc_burst_capture = IGC_DEFAULT_BURST;
    }
    g->burst_segs = (u32)idle_gc_burst_capture * spare / 100;
    g->igc_thresh = spare * (u32)(100 - idle_gc_burst_capture) / 100 + g->lspace_thresh;
}
