/* The NOR-only submodule ('E'): brings up just the NOR layer of every
 * card of the module's generation (enor_mod_devices), with its debug control and register files, while
 * the rest of the port is not loaded. */
#include "port/enor/enor.h"

#include "busif/htgw.h"
#include "diagnostic/pxmdebug.h"

#define ENOR_FEATURE_ID 19

struct enor_mod_gw enor_mod_gws[ENOR_MAX_GWS];

/* Identifies our records to the bus interface. */
static int enor_mod_token;

static const struct gw_callbacks enor_mod_cbs = {enor_init_cb, enor_always_succeed, enor_cleanup_cb, nullptr};

int enor_init_cb(u32 gwid)
{
    struct gw_params prm;
    struct pxmdebug_ctrl *ctrl = nullptr;
    char name[8];

    /* The bus interface calls us holding its lock. */
    int rc = gw_get_params(gwid, &prm, 0);
    if (rc)
        return rc;
    void __iomem *bar0 = ioremap_nocache(prm.bar0_start, (unsigned long)prm.bar0_len);
    if (!bar0)
        return -ENOMEM;
    rc = enor_init(gwid, bar0, prm.pci_dev);
    if (rc)
        goto unmap;
    snprintf(name, sizeof(name), "enor%c", (char)('a' + gwid));
    rc = pxmdebug_register(name, ENOR_FEATURE_ID, (u32)-1, 3 * gwid, &ctrl, nullptr);
    if (rc)
        goto cleanup;
    rc = enor_init_stats(gwid, ctrl);
    if (rc)
        goto unregister;

    enor_mod_gws[gwid] = {gwid, bar0, ctrl, prm.pci_dev, prm.pci_dev->device};
    return 0;

unregister:
    pxmdebug_unregister(ctrl);
cleanup:
    /* A user that keeps a partition open keeps the window in use. */
    if (enor_cleanup(gwid, prm.pci_dev))
        return rc;
unmap:
    iounmap(bar0);
    return rc;
}

int enor_always_succeed(u32 gwid)
{
    (void)gwid;
    return 0;
}

int enor_cleanup_cb(u32 gwid)
{
    if (gwid >= ENOR_MAX_GWS)
        return -EINVAL;
    /* Asked before anything goes, so a refusal leaves the card whole: its
     * partitions reachable, the window mapped, the files readable. */
    int rc = enor_cleanup_users(gwid);
    if (rc)
        return rc;

    struct enor_mod_gw *g = &enor_mod_gws[gwid];
    enor_cleanup_stats(gwid);
    pxmdebug_unregister(g->ctrl);
    enor_cleanup_parts(gwid, g->pdev);
    iounmap(g->bar0);
    *g = {};
    return 0;
}

int enor_module_init(void)
{
    enor_module_global_init();
    for (int i = 0; i < enor_mod_ndevices; i++) {
        int rc = gw_register_cb(enor_mod_devices[i], &enor_mod_cbs, &enor_mod_token);
        if (rc) {
            PXM_ERR(nullptr, "Enor module register callback failed with error %d for device id 0x%04x.\n", rc,
                    enor_mod_devices[i]);
            while (i-- > 0)
                gw_unregister_cb(enor_mod_devices[i], &enor_mod_token);
            enor_module_global_cleanup();
            return rc;
        }
    }
    return 0;
}

void enor_module_shutdown(void)
{
    for (int i = enor_mod_ndevices - 1; i >= 0; i--) {
        int rc = gw_unregister_cb(enor_mod_devices[i], &enor_mod_token);
        if (rc)
            PXM_ERR(nullptr, "Enor module unregister callback failed with error %d for device id 0x%04x.\n", rc,
                    enor_mod_devices[i]);
    }
    enor_module_global_cleanup();
}
