/* The second generation's NOR register file beside the partition layer's:
 * "enor_optimes", the chip driver's command timings. */
#include "port/enor/enor.h"

int enor_gen_init_stats(struct enor_device *dev, struct pxmdebug_ctrl *ctrl)
{
    int rc = init_reg_single2(0, &dev->optimes_reg, "enor_optimes", 0, VREG_OWNER | VREG_READABLE, ctrl,
                              ynor_card(dev->id));
    if (!rc)
        dev->optimes_reg.show = nor_optime_show;
    return rc;
}
