/* The board monitor behind controller 0's I2C engines, the V1 temperature
 * register and, on two-controller V2 cards, the secondary PCIe endpoint
 * (the second controller's PCIe function) reached through controller 0's
 * window. */
#pragma once

#include "frame/hw_card.h"
#include "frame/hw_conf.h"
#include "gen2/hw_gen2.h"

/* Attaches as the card part "i2c": register blocks in controller 0's window
 * (BAR0 0xE0000-0xE3FFF; on two-controller V2 cards also 0xD0000-0xD0FFF)
 * with their fault knobs. */
void hw_i2c_attach(hw_card *card, const hw_device *dev, const hw_conf &conf);

/* A monitor register as a test inspects it (no read side effects); -1 on a
 * card without an I2C monitor. */
int hw_i2c_monitor_reg(const hw_card *card, unsigned reg);
