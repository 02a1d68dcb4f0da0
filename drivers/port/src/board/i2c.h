/* The board monitor's 16-bit registers over the gateway's two I2C engines,
 * serialised per card by `i2c_sem`, and the monitor's set-up. */
#pragma once

#include "port/src/io/nand.h"

#define TMP_DEVICE_ID 0x23ff

int nemi_i2c_reg_read(struct nand_fc *fc, u32 reg, u16 *val);
int nemi_i2c_reg_write(struct nand_fc *fc, u32 reg, u32 val);
int nemi_i2c_reg_read_v1(struct nand_fc *fc, u32 reg, u16 *val);
int nemi_i2c_reg_write_v1(struct nand_fc *fc, u32 reg, u32 val);
int nemi_i2c_reg_read_v2(struct nand_fc *fc, u32 reg, u16 *val);
int nemi_i2c_reg_write_v2(struct nand_fc *fc, u32 reg, u32 val);

void enable_i2c_polling(struct nand_fc *fc);
void disable_i2c_polling(struct nand_fc *fc);

/* On controller 0. 0 when the monitor answered and took its settings. */
int nemi_i2c_setup(struct nand_fc *fc);

/* The version 1 waits: 0 or -22. */
int I2c_check_for_tip(struct nand_fc *fc);
int I2c_check_op_done(struct nand_fc *fc);
