/* A controller's own error-response packets on the legacy error ring. */
#pragma once

#include "port/src/misc_intr.h"

/* Decodes and takes the packet at the controller's error-ring position
 * into info: 0 when one was taken; -ENOENT when none is valid; -EINVAL for
 * response type 0x200000, the packet left in place. It never parks: an
 * impossible status or an unknown response type sets *frozen, freezes the
 * card and returns ERRQ_FROZEN with the packet left. */
int nemi_nand_err_queue_get_info(struct nand_fc *fc, struct err_queue_info *info, u32 *frozen);
