/* The version-2 I2C engine of a third-generation card and the board
 * sensor's setup. */
#pragma once

#include "port/src/io/nand.h"

#define TMP13_DEVICE_ID 0x23FF

/* Sensor registers 5-11 from the engine's result registers; another offset
 * gives 0 and -EINVAL. */
int nemi_i2c_reg_read_v2(struct nand_fc *fc, u32 reg, u16 *val);
/* 0, -EINVAL (no acknowledgement) or -EIO (the error twice). */
int nemi_i2c_reg_write_v2(struct nand_fc *fc, u32 reg, u32 first, u32 second);
/* By the card's engine version; the bytes cut to 8 bits. */
int nemi_i2c_reg_write(struct nand_fc *fc, u32 reg, u32 first, u32 second);
/* Creates the card's I2C lock, resets the sensor, checks its id and writes
 * its limits; 0, the failing step's status or -EINVAL for another id. */
int nemi_i2c_setup(struct nand_fc *fc);
