/* The card's NOR chip behind its command interface in controller 0's window
 * of BAR0: AR 0xF0000, DA 0xF0100, CTR 0xF0200, ST 0xF0300 (32-bit each).
 *
 * V2 chips (0x40-0x43): 128 MiB, byte addresses; erase blocks of 32 KiB in
 * [0, 0x20000), 128 KiB above; a 512-word program buffer; per-block locks,
 * all set at every power-on. V1 chips (0x31): two 8 MiB banks chosen by CTR
 * bit 15 (set: software partitions, image bytes [8 MiB, 16 MiB); clear:
 * manufacturing, [0, 8 MiB)), word commands, ready in AR bit 31, erases only
 * after the access grant.
 *
 * Data land in the image at once; locks, the buffer, busy state and the
 * grant are volatile. Knobs: nor-busy, nor-stuck, nor-status, nor-cut and,
 * on V2, nor-fail (a program or erase ends with status 0x90 or 0xA0 and
 * changes nothing; a read keeps the chip busy 256 s, past the driver's wait).
 *
 * V3 chips (0x50): the flash loader registers of controller 0's window, AR
 * 0x80, DA 0x88, LC 0x90, ST 0x98; 128 MiB in 512 KiB erase blocks, all
 * locked at power-on; word addresses in AR bits 0-26. Unlock 0x6, program
 * buffer 0x3 (a 1024-word buffer loaded through DA bits 16-25 with the word
 * in bits 0-15), block erase 0x4 and read 0x0 in bits 28-31; read data in
 * DA bits 16-31; 0x28000000 | A arms a word program the next DA write
 * (bits 0-15) carries out. The status byte (ST bits 16-23) is 0x00 after
 * success, 0x80 after a failed or locked program or erase; ST bits 24-27
 * show the CPLD version, bit 29 the secondary-image flag. Any other AR word
 * is a hard error.
 *
 * The flash loader shares the registers: on V2 flashloadercmd (CTR) bits
 * 29-30 run the daughter-board handshake and flashloaderstatus (ST) shows
 * bits 24-27 CPLD version, 28 success, 29 board flag, 30 error (knobs
 * cpld-version, board-flag, db-fault); on V1 AR shows bit 30 until the
 * module controllers' FPGA is loaded (0x10800000 written; the load outlives
 * a reboot) and bit 22 while that load command stands. */
#pragma once

#include "nand/hw_nand.h"
#include "nor/hw_nor.h"

#include <cstdint>
#include <vector>

struct hw_card;

constexpr uint32_t hw_nor_ar = 0xF0000, hw_nor_da = 0xF0100, hw_nor_ctr = 0xF0200, hw_nor_st = 0xF0300;
constexpr uint32_t hw_nor_v3_ar = 0x80, hw_nor_v3_da = 0x88, hw_nor_v3_lc = 0x90, hw_nor_v3_st = 0x98;

enum hw_nor_kind { HW_NOR_READ, HW_NOR_PROGRAM, HW_NOR_ERASE, HW_NOR_UNLOCK, HW_NOR_LOCK, HW_NOR_KINDS };

/* One command the chip decoded: its kind and the image byte address it
 * named (V1: the word address doubled, plus 8 MiB in the software bank). */
struct hw_nor_cmd {
    hw_nor_kind kind;
    uint64_t addr;
};

struct hw_nor_chip;

/* Attaches the chip as a part of the card ("nor") with its register block
 * and knobs (nor-busy, nor-stuck, nor-status, nor-cut, and nor-trace, whose
 * state shows the counters and the last commands); the image must outlive
 * the card, or with own_fd the card's part closes its fd. Null after a hard
 * error. */
hw_nor_chip *hw_nor_chip_attach(hw_card *card, hw_gen gen, hw_nor_img img, bool own_fd = false);
/* V2 and V3: the CPLD version flashloaderstatus shows (bits 24-27) unless the
 * cpld-version knob changes it. */
void hw_nor_chip_set_cpld(hw_nor_chip *chip, uint8_t version);
/* The card's chip, or null. */
hw_nor_chip *hw_nor_chip_of(const hw_card *card);

/* Commands decoded since attach, per kind, and their trace in order (the
 * last 65536). */
uint64_t hw_nor_chip_count(hw_nor_chip *chip, hw_nor_kind kind);
std::vector<hw_nor_cmd> hw_nor_chip_trace(hw_nor_chip *chip);
void hw_nor_chip_trace_clear(hw_nor_chip *chip);
/* The image the chip serves. */
hw_nor_img *hw_nor_chip_img(hw_nor_chip *chip);

/* Erase block of an image byte address on a chip of that generation: its
 * start and length. */
void hw_nor_block_of(hw_gen gen, uint64_t addr, uint64_t *start, uint64_t *len);
