#include "ftl/src/seg/btu_segh.h"

/* The second generation's rule: the pad word, and the flash sequence when
 * the feature that stores it is off. */
bool segh_unit_bad_pad(const void *unit, u64 feature_word)
{
    const struct btu_segh_unit *u = (const struct btu_segh_unit *)unit;
    return u->pad || (u->sqnum_flash && !(feature_word & BTU_FEAT_FLASH_SEQ));
}
