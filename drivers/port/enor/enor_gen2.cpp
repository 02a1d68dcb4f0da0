/* The second generation's values of the NOR-only submodule's shared code:
 * the devices it binds and "enor_optimes", the chip driver's command
 * timings, beside the partition layer's register files. */
#include "port/enor/enor.h"

const u32 enor_mod_devices[] = {0x40, 0x41, 0x43, 0x42};
const int enor_mod_ndevices = sizeof(enor_mod_devices) / sizeof(enor_mod_devices[0]);

int enor_gen_init_stats(struct enor_device *dev, struct pxmdebug_ctrl *ctrl)
{
    int rc = init_reg_single2(0, &dev->optimes_reg, "enor_optimes", 0, VREG_OWNER | VREG_READABLE, ctrl,
                              ynor_card(dev->id));
    if (!rc)
        dev->optimes_reg.show = nor_optime_show;
    return rc;
}
