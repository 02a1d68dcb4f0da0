/* Word-line contexts, notifications, power credit and the calls this card
 * has nothing to do for. */
#include <cstring>

#include <algorithm>

#include "comp/sb_comp.h"
#include "kplat/dma.h"
#include "kplat/mem.h"
#include "kplat/printk.h"
#include "ndm/ndm_api3.h"
#include "ndm/ndm_svc3.h"
#include "port_v3/mc_hal/db_hw_hal.h"
#include "sch3_assert.h"
#include "support/sch_support.h"

#define UNIT "sch_support"

namespace {

struct device *dma_dev(const struct ndm_wl_inst *inst)
{
    return &inst->zone->dev->port->pdev->dev;
}

void free_types(struct ndm_wl_inst *inst, struct ndm_wl_ctx_type *t, u32 n)
{
    for (u32 i = 0; i < n; i++)
        if (t[i].host)
            dma_free_coherent(dma_dev(inst), t[i].size, (void *)(uintptr_t)t[i].host, (dma_addr_t)t[i].dma);
    kfree(t);
}

} // namespace

int ndm_alloc_wl_ctx_types(struct ndm_wl_inst *inst, struct ndm_wl_ctx_type **out, u32 n)
{
    if (!n)
        return -EINVAL;
    auto *t = (struct ndm_wl_ctx_type *)kzalloc(sizeof(struct ndm_wl_ctx_type) * n, GFP_ATOMIC);
    if (!t)
        return -ENOMEM;
    for (u32 i = 0; i < n; i++) {
        dma_addr_t d = 0;
        void *h = dma_alloc_coherent(dma_dev(inst), inst->buf_size, &d, GFP_ATOMIC);
        if (!h) {
            free_types(inst, t, i);
            return -ENOMEM;
        }
        t[i].host = (u64)(uintptr_t)h;
        t[i].dma = d;
        t[i].size = inst->buf_size;
    }
    *out = t;
    return 0;
}

void ndm_free_wl_ctx_types(struct ndm_wl_inst *inst, struct ndm_wl_ctx_type *types, u32 n)
{
    if (types)
        free_types(inst, types, n);
}

int ndm_alloc_wl_ctx(struct ndm_wl_inst *inst)
{
    SCH3_ASSERT(inst->ntypes == NDM_WL_TYPES, UNIT);
    struct ndm_zone *z = inst->zone;
    for (u32 d = 0; d < z->num_du; d++) {
        struct ndm_scb *du = &z->du[d];
        for (u32 t = 0; t < NDM_WL_TYPES; t++) {
            const u32 planes = t < 3 ? 2 : 1;
            for (u32 p = 0; p < planes; p++) {
                du->wl_slot[t][p] = &inst->types[t];
                printk(KERN_DEBUG "SN %s: INFO. %s: scbs index %d plane no %d, euctx type %d\n", ndm_sn(z->dev),
                       __func__, (int)d, (int)p, (int)t);
            }
        }
    }
    return 0;
}

int ndm_notify_zone_secure_erase(struct ndm_zone *z)
{
    z->dev->secure_erases.fetch_add(1);
    int rc = ndm_process_persist_request(z->dev);
    if (rc)
        printk(KERN_ERR "Zone secure erase stat update fail(error: %d).\n", rc);
    return rc;
}

int ndm_notify_zone_reconfig(struct ndm_zone *z)
{
    int rc = ndm_process_persist_request(z->dev);
    z->dev->reconfigs.fetch_add(1);
    return rc;
}

void ndm_inc_rd_error_stats(struct ndm_zone *z, u32 kind)
{
    if (kind <= 1)
        z->dev->rd_errs[0].fetch_add(1);
    else if (kind <= 3)
        z->dev->rd_errs[1].fetch_add(1);
}

void ndm_power_credit_set_perf_threshold(struct ndm_dev *d, u32 pct)
{
    d->power_credit = (u32)((u64)pct * d->max_power_credit / 100);
    dbh_write_power_credit(d->port, d->power_credit);
}

void dpt_op_credit_set_reset(struct ndm_dev *d, u32 mode)
{
    if (mode == 0) {
        d->rd_credit = d->wr_credit = d->er_credit = 0;
    } else if (mode == 1) {
        d->rd_credit = d->rd_credits;
        d->wr_credit = d->wr_credits;
        d->er_credit = d->er_credits;
    }
    printk(KERN_DEBUG "SN %s: INFO. run time credit values\nrd = %d, wr= %d, er = %d\n", ndm_sn(d),
           (int)d->rd_credit, (int)d->wr_credit, (int)d->er_credit);
}

int ndm_alloc_pci_map(struct ndm_zone *z, u32 size, struct ndm_pci_map *m)
{
    struct ndm_dev *d = z->dev;
    const u32 align = std::max(d->params.dma_rd_align, d->params.dma_wr_align);
    void *host = nullptr;
    dma_addr_t dma = 0;
    struct dbh_align rec {};
    int rc = dbh_alloc_pci_map(d->port, size, align ? align : 1, &host, &dma, &rec);
    if (rc)
        return rc;
    m->host = (u64)(uintptr_t)host;
    m->dma = dma;
    m->size = size;
    m->align = {rec.pad, rec.shift};
    return 0;
}

void ndm_free_pci_unmap(struct ndm_zone *z, u32, struct ndm_pci_map *m)
{
    const struct dbh_align rec = {m->align.pad, m->align.shift};
    dbh_free_pci_map(z->dev->port, (u32)m->size, (void *)(uintptr_t)m->host, (dma_addr_t)m->dma, &rec);
}

struct ztc_dma_pool *sch_get_dma_pool_handle(struct ndm_zone *z)
{
    return z->dma_pool;
}

int ndm_get_zone_params(struct ndm_zone *z, struct ndm_zone_params *p)
{
    return sp_ndm_get_zone_params(z, p);
}

void *ndm_get_dma_buffer(struct ndm_zone *, u32)
{
    SCH3_ASSERT(false, UNIT);
}

void ndm_free_dma_buffer(struct ndm_zone *, void *)
{
    SCH3_ASSERT(false, UNIT);
}

int ndm_init_io_structures(struct ndm_zone *) { return 0; }
int ndm_notify_du_bad(struct ndm_zone *, u32) { return 0; }
int ndm_notify_reconstruct_done(struct ndm_zone *) { return 0; }
int ndm_submit_partial_io(struct nio *) { return 0; }
int xor_buf_init(struct ndm_zone *) { return 0; }
int ndm_wake_after(struct ndm_zone *) { return 1; }
void ndm_cleanup_io_structures(struct ndm_zone *) {}
void ndm_wait_for_early_io(struct ndm_zone *) {}
void ndm_wait_for_wake_after(struct ndm_zone *) {}
void ndm_clear_eu_cache_ctx(struct ndm_zone *) {}
void ndm_clear_alternate_write_locations(struct ndm_zone *) {}
void ndm_free_wl_ctx(struct ndm_wl_inst *) {}
void ndm_wlfixup_start(struct ndm_zone *) {}
void ndm_wlfixup_end(struct ndm_zone *) {}
