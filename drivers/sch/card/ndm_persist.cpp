#include "sch/card/ndm_persist.h"

#include "diagnostic/pxmdebug.h"
#include "ndm/ndm_api.h"
#include "port/src/module/port_api.h"

int ndm_persist_vformat(struct ndm_dev *dev)
{
    int rc = dev->port ? nemi_nand_flash_format(dev->port) : -ENODEV;
    if (rc < 0) {
        PXM_ERR(dev->ctrl, "Persisting of software configuration failed with error: %d.\n", rc);
        return rc;
    }
    return 0;
}
