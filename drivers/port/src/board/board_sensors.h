/* The card's temperatures, bus voltage and current as every generation
 * reads them. Temperatures are in Kelvin; negative values are error codes. */
#pragma once

#include "port/src/io/nand.h"

struct seq_file;

s32 fc_temperature_read(struct nand_fc *fc);
s32 gw_temperature_read(struct nand_st *st);
s32 fc_temperature_read_pelorn(struct nand_fc *fc);
/* The "i2c_sampling_factor" value kept to 1..65535. */
u32 gw_sampling_factor(struct nand_st *st);
s32 gw_read_current_mA(struct nand_st *st);
s32 gw_read_voltage_mV(struct nand_st *st);
/* "label = N C", or the error code. */
void gw_seq_printf_temperature(struct seq_file *s, const char *label, s32 kelvin);
