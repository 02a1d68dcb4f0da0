#include "svc_standins.h"

#include <cstring>

#include "kplat/lock.h"
#include "sch/src/ndm_dev.h"
#include "sch/src/vformat_cfg.h"

int svc_nor_stats_alloc(struct ndm_dev *dev)
{
    int rc = ndm_dev_nor_stats_alloc(dev);
    if (rc)
        return rc;
    sema_init(&dev->nor_stats_sem, 1);
    return 0;
}

void svc_nor_stats_free(struct ndm_dev *dev)
{
    ndm_dev_nor_stats_free(dev);
}

static void put_le(u8 *p, u64 v, int n)
{
    for (int i = 0; i < n; i++)
        p[i] = (u8)(v >> (8 * i));
}

void svc_seed_stored_zones(struct ndm_dev *dev, std::vector<u8> &img, const std::vector<u64> &slice_masks)
{
    img.assign(VF_SETTINGS_OFF + 64, 0);
    put_le(img.data() + VF_NZONES_OFF, slice_masks.size(), 2);
    for (size_t i = 0; i < slice_masks.size() && i < VF_MAX_ZONES; i++) {
        u8 *r = img.data() + VF_ZONE_OFF + VF_ZONE_LEN * i;
        put_le(r, 8, 2);
        put_le(r + 4, 512, 4);
        put_le(r + 8, slice_masks[i], 4);
    }
    dev->vformat_buf = img.data();
    dev->vformat_len = (u32)img.size();
    dev->cfg_valid = 1;
}
