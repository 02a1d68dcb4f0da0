/* A controller's error-response packets as the third generation decodes
 * them. */
#pragma once

#include "port/src/io/misc_intr.h"

/* Decodes and takes the packet at the error ring's position: 0; -ENOENT
 * when the packet there is not valid (logged, nothing taken); -EINVAL for
 * response type 0x200000 (the packet stays). A type the controller cannot
 * send, or a status the slow decoder refuses, freezes the card without
 * parking, sets *frozen (when given) and returns ERRQ_FROZEN with the
 * packet left in place. */
int nemi_nand_err_queue_get_info(struct nand_fc *fc, struct err_queue_info *info, u32 *frozen);
/* The same: this generation's decoder never parks, so the interrupt path
 * calls it under the name it uses on the second generation. */
int nemi_nand_err_queue_get_info_nopark(struct nand_fc *fc, struct err_queue_info *info, u32 *frozen);
