/* Board sensors and card-type decisions of a third-generation controller. */
#pragma once

#include "port/src/io/nand.h"

/* The instruction-memory images to load: idx[0..1] without second, idx[2..3]
 * with it, starting from the part's defaults. Always 0: every part names
 * its images. */
int imem_set_indices(struct nand_fc *fc, u32 idx[4], int second);

/* Kelvin; 273 without a board sensor, -1 when an I2C read fails, -EINVAL
 * when no stable reading could be made. Registers by controller index. */
s32 fc_fpgatemperature_read_v2(struct nand_fc *fc);
s32 fc_pcbtemperature_read_v2(struct nand_fc *fc);
/* mW over the card's "i2c_sampling_factor" samples; 0 without a sensor,
 * (u32)-1 when a read fails. */
u32 gw_read_power_mW(struct nand_st *st);
