/* The relocation machinery the recovery of early-terminated writes calls,
 * as the tests and the stand-in need it: each call is recorded and prints
 * one "ftlstub ..." line. */
#pragma once

#include <vector>

#include "kplat/types.h"

struct ftl_alt_doubles {
    int reloc_alloc_rc;         /* btu_bbh_reloc_alloc */
    int relocate_wb_rc;         /* btu_relocate_wb, for relocate_wb_fails calls */
    u32 relocate_wb_fails;      /* ~0u: always */
    int relocate_eb_rc;         /* btu_relocate_eb_and_markbad */
    u32 reloc_allocs, reloc_deallocs;
    std::vector<u32> wbs;       /* first blocks relocated, in order (tries included) */
    std::vector<u32> ebs;       /* erase blocks relocated */
    std::vector<u32> eb_reasons, eb_modes;  /* of each call, in order */
    std::vector<int> eb_script;  /* answers of the next calls, then relocate_eb_rc */
};
extern struct ftl_alt_doubles ftl_alt_dbl;
void ftl_alt_doubles_reset();
