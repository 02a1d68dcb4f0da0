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
 * with their fault knobs. ResetDetectStatus gives the start (0 power cycle,
 * 1 reboot, 3 reload) on its first read, then 3 or what the reset-detect
 * knob says. SecondaryPCIeCtrl written 1 while EndpointBar0 holds the card's
 * BAR0 dword starts the secondary endpoint (LatchCompletion bit 0);
 * secondary-nolatch keeps the start and config reads from latching.
 *
 * Knobs temp (controller 0's FPGA temperature in register 9, controller 1's
 * in 10) and power (register 6) set values the driver decodes back exactly;
 * their `fail` makes the monitor refuse every access to the register.
 * i2c-sensor REG RAW RAW... scripts a sensor register's next readings (a
 * monitor read or a shadow read while the poller runs takes one); the
 * register keeps the last; i2c-flags marks the same readings. The V3 board (0x50) has the version-2 engine,
 * shows the monitor's id in bits 16-31 of its id shadow (0xE3F00) and
 * counts power in 3 mW units (raw 9000 at power-on: 27 W). */
void hw_i2c_attach(hw_card *card, const hw_device *dev, const hw_conf &conf);

/* A monitor register as a test inspects it (no read side effects); -1 on a
 * card without an I2C monitor. */
int hw_i2c_monitor_reg(const hw_card *card, unsigned reg);

/* True once the secondary endpoint was started (SecondaryPCIeCtrl written 1
 * while EndpointBar0 held the card's BAR0 dword); always true on cards
 * without one. */
bool hw_i2c_secondary_started(const hw_card *card);
