/* The third generation's name of the NOR nodes' debug control: both
 * generations' modules may be loaded at once. */
#include "qsim/nn.h"

const char nn_ctrl_name[] = "ztcmgmt-v3";
