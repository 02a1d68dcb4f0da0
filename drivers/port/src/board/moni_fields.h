/* Text fields of the port's monitor record that every generation fills
 * alike. */
#pragma once

#include "port/src/io/nand.h"
#include "ztcport_mgmt.h"

/* Copies at most width characters and ends the field at width. */
void moni_copy_str(char *dst, size_t dst_size, const char *src, size_t width);
/* version and, by version, the manufacturing texts of the card's OTP record. */
void moni_fill_mfg_info(struct corvel_monitor_s *m, struct nand_st *st);
