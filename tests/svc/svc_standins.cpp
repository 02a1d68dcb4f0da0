#include "svc_standins.h"

#include <cstring>

#include "kplat/lock.h"
#include "kplat/mem.h"

svc_stats_standin svc_stats;

static void standin_convert_nor_ndm(struct ndm_dev *dev, const void *rec, u32 len)
{
    std::lock_guard<std::mutex> g(svc_stats.lock);
    const u8 *p = static_cast<const u8 *>(rec);
    svc_stats.loads.push_back({dev, std::vector<u8>(p, p + len), len});
}

static int standin_get_diags_info(struct ndm_dev *dev, struct ndm_diags_info *out)
{
    (void)dev;
    std::lock_guard<std::mutex> g(svc_stats.lock);
    svc_stats.diags_calls++;
    if (svc_stats.diags_rc)
        return svc_stats.diags_rc;
    *out = svc_stats.info;
    return 0;
}

void svc_standins_install(void)
{
    {
        std::lock_guard<std::mutex> g(svc_stats.lock);
        svc_stats.info = {};
        svc_stats.diags_rc = 0;
        svc_stats.diags_calls = 0;
        svc_stats.loads.clear();
    }
    nor_stats_hooks.convert_nor_ndm = standin_convert_nor_ndm;
    nor_stats_hooks.get_diags_info = standin_get_diags_info;
}

void svc_standins_remove(void)
{
    nor_stats_hooks.convert_nor_ndm = nullptr;
    nor_stats_hooks.get_diags_info = nullptr;
}

void svc_standins_set_zones(const std::vector<u64> &col_masks)
{
    std::lock_guard<std::mutex> g(svc_stats.lock);
    svc_stats.info = {};
    for (size_t k = 0; k < col_masks.size() && k < NDM_DIAGS_MAX_ZONES; k++)
        svc_stats.info.zone[k].col_mask = col_masks[k];
    svc_stats.info.nzones = (u32)col_masks.size();
}

int svc_nor_stats_alloc(struct ndm_dev *dev)
{
    dev->nor_stats = static_cast<u8 *>(kzalloc(NOR_STATS_LEN, GFP_KERNEL));
    if (!dev->nor_stats)
        return -ENOMEM;
    sema_init(&dev->nor_stats_sem, 1);
    return 0;
}

void svc_nor_stats_free(struct ndm_dev *dev)
{
    kfree(dev->nor_stats);
    dev->nor_stats = nullptr;
}
