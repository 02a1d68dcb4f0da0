/* The second generation's name of the NOR nodes' debug control. */
#include "qsim/nn.h"

const char nn_ctrl_name[] = "ztcmgmt";
