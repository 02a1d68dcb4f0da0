/* The V3 card (device 0x50): the V2 controllers, I2C part and secondary
 * endpoint in each 1 MiB window of BAR0 (gatewayrtlrev 74847, every slice
 * answering for itself, 196,608 bytes of SRAM per slice and channel), the
 * NOR chip behind the flash loader registers, and in controller 0's window
 * the scheduler's register block:
 *
 *   0x0      firmware control     32-bit read/write, power-on 0x80
 *   0x48     end of interrupt     64-bit, written only (the writes are counted)
 *   0x210    attention-queue base 64-bit, written only, 32 KB aligned
 *   0x218    error-queue base     64-bit, written only, 64 KB aligned
 *   0x320    AQ head (queue 0)    64-bit read/write, below 2048
 *   0x328    AQ tail (queue 0)    64-bit, read only, 0 at power-on
 *   0x330    EQ head (queue 0)    64-bit read/write, below 512
 *   0x338    EQ tail (queue 0)    64-bit read/write, below 512
 *   0x2000+8i chunk base i (0-63) 64-bit, written only, 4 KB aligned
 *   0x1C40   beacon               32-bit read/write; outlives a stop and a reboot
 *   0x51000  doorbell             64-bit read/write: latched and logged
 *   0x60000  DbgModeCfgreg        64-bit read/write
 *   0x60010-0x60070, 0x600f0      64-bit, read only, 0 at power-on (knob dbg-reg)
 *   0x70500  power credit         32-bit, written only
 *
 * Any other access of the window, a wrong width or direction, or a value a
 * rule above refuses is a hard error. The values (but the beacon) take their
 * power-on values at each host start and at every power-on. */
#pragma once

#include "frame/hw_card.h"
#include "frame/hw_conf.h"
#include "nor/hw_nor.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

constexpr uint32_t hw_gen3_fw_control = 0x0, hw_gen3_eoi = 0x48, hw_gen3_aq_base = 0x210, hw_gen3_eq_base = 0x218;
constexpr uint32_t hw_gen3_aq_head = 0x320, hw_gen3_aq_tail = 0x328, hw_gen3_eq_head = 0x330, hw_gen3_eq_tail = 0x338;
constexpr uint32_t hw_gen3_chunk_base = 0x2000, hw_gen3_beacon = 0x1C40, hw_gen3_doorbell = 0x51000;
constexpr uint32_t hw_gen3_dbg_cfg = 0x60000, hw_gen3_power_credit = 0x70500;
constexpr unsigned hw_gen3_chunks = 64, hw_gen3_aq_entries = 2048, hw_gen3_eq_entries = 512;
constexpr uint64_t hw_gen3_nor_bytes = 128ULL << 20;

/* Builds a V3 card of a valid conf, as hw_gen2_card_create does a V2 one. */
hw_card *hw_gen3_card_create(const hw_conf &conf, hw_start start,
                             const std::vector<std::pair<std::string, uint64_t>> &saved, int nor_fd = -1);

/* What a factory leaves in a new V3 card's NOR: in "serial_info" (0x1080000)
 * the OTP record (version 5) at 0 and the OEM record (version 2) at
 * 0x7F000; the die IDs at "dieid" (0x1000000); everything else erased.
 * 0 or a negative errno. */
int hw_gen3_nor_seed(const hw_conf &conf, hw_nor_img *img);

constexpr uint64_t hw_gen3_serial_info = 0x1080000, hw_gen3_oem = hw_gen3_serial_info + 0x7F000,
                   hw_gen3_dieid = 0x1000000;
constexpr size_t hw_gen3_otp_bytes = 1240, hw_gen3_oem_bytes = 170;

/* ---- For tests (no side effects) ---- */

/* A register of the block as it stands (0 for an offset that is none). */
uint64_t hw_gen3_reg(const hw_card *card, uint32_t off);
/* Doorbell words written since power-on, oldest first. */
std::vector<uint64_t> hw_gen3_doorbells(const hw_card *card);
uint64_t hw_gen3_eoi_writes(const hw_card *card);
