/* The test FTL stand-in: the drive submodule 'D' of ztcv2_ftlstub. */
#pragma once

int pxm_module_init(void);
void pxm_module_exit(void);
