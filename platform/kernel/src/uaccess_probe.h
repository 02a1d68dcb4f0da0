/* For the services' own tests: the calling program's memory reached by the
 * probing copy alone, as where process_vm_readv/writev are refused. */
#pragma once

void plat_user_self_force_probe(bool on);
