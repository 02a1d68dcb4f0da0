/* Geometry discovery and flash configuration of a third-generation
 * controller. */
#include "geometry_v3.h"

/* RTL revisions below this one lack the newer capabilities' support. */
#define CAP_RTL_MIN 59194

void set_capability_mask(struct nand_st *st, struct nand_fc *fc)
{
    if (st->device == 0x50 || st->device == 0x41 || fc->rtl_rev < CAP_RTL_MIN) {
        st->cap_mask |= 0x700;
        st->cap_level = 2;
    } else {
        st->cap_level = 1;
    }
    /* Nothing else on the card says these: the device id does, as on the
     * second generation. */
    if (st->device == 0x50) {
        st->card_type = 1;
        st->i2c_version = 2;
        st->gen3_flash_config = 1;
        st->sensor_variant = st->rev_e ? 1 : 0;
    }
}
