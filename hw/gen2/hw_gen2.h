/* The card models mkcard makes: the device table of every generation, and
 * the V1 (0x31) and V2 (0x40-0x43) cards (V3, 0x50: gen3/hw_gen3.h). */
#pragma once

#include "nand/hw_nand.h"

#include "frame/hw_card.h"
#include "nor/hw_nor.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct hw_conf;

struct hw_device {
    uint16_t id;
    hw_gen gen;
    const char *default_part;
    unsigned slices;            /* per card, split evenly between controllers */
    unsigned channels;          /* per slice */
    unsigned max_controllers;
    uint16_t subsystem_device;
    uint8_t link_speed;
    uint8_t link_width;
    bool region2;               /* the 32 MiB prefetchable BAR2 */
    uint8_t revision;
    /* Its Alt-Scan reads report an erased page as EraseDB; without it an
     * erased page reads good with an all-0xFF record area. */
    bool scan_status;
};

/* Null for a device the model does not build. */
const hw_device *hw_gen2_find_device(uint16_t id);

constexpr uint32_t hw_gen2_window_bytes = 1u << 20;     /* BAR0 per controller */
constexpr uint32_t hw_gen2_region2_bytes = 32u << 20;
constexpr uint64_t hw_gen2_nor_bytes_v2 = 128ULL << 20;
constexpr uint64_t hw_gen2_nor_bytes_v1 = 16ULL << 20;

/* The image geometry of a valid conf (any generation). */
hw_nand_geometry hw_gen2_geometry(const hw_conf &conf);
/* Any generation's NOR size. */
uint64_t hw_gen2_nor_bytes(const hw_conf &conf);

struct hw_nor_chip;

/* The card description of a valid conf: ids, BARs, MSI and link. */
hw_card_desc hw_gen2_card_desc(const hw_conf &conf, hw_start start,
                               const std::vector<std::pair<std::string, uint64_t>> &saved);
/* Attaches the conf's NOR chip on nor_fd (not taken over) or, with -1, on an
 * erased in-memory image of its own; null after a hard error. */
hw_nor_chip *hw_gen2_attach_nor(hw_card *card, const hw_conf &conf, int nor_fd);

/* Builds the card object of a valid V1 or V2 conf (see hw_card_create), started as
 * `start` with the retained values the last host saved, with its NOR chip
 * on nor_fd (not taken over; it must outlive the card), or with nor_fd -1 on
 * an erased in-memory image of its own. */
hw_card *hw_gen2_card_create(const hw_conf &conf, hw_start start,
                             const std::vector<std::pair<std::string, uint64_t>> &saved, int nor_fd = -1);

/* What a factory leaves in a new card's NOR: the identity records and die
 * IDs at their partitions' places, everything else erased: the OTP record
 * (version 4) at 0x18000 (V1: 0x7F0000 of the manufacturing bank), on V2 the
 * OEM record (version 3) at 0x1F000, the die IDs at 0x10000 (V1: 0x7F4000 of
 * the software bank, image byte 0xFF4000). 0 or a negative errno. */
int hw_gen2_nor_seed(const hw_conf &conf, hw_nor_img *img);

/* The factory's marks in the bad-block record ("bb" partition): code 5 in
 * the nibble of each block, one nibble per block of the card, ordered by
 * card slice, channel, subchannel and block (the even one low). -EINVAL for
 * a place the card does not have. */
int hw_gen2_nor_factory_bad(const hw_conf &conf, hw_nor_img *img, const std::vector<hw_factory_bad> &bad);

constexpr size_t hw_gen2_otp_bytes = 376, hw_gen2_oem_bytes = 174;

/* The die IDs a factory keeps in NOR: 512 bytes per card slice, 32 per die
 * (the ID half, its complement, zeros). */
std::vector<uint8_t> hw_gen2_dieid_records(const hw_conf &conf);

/* Little-endian fields and fixed-width texts (the rest `fill`) of the seeded records. */
void hw_seed_put16(uint8_t *p, uint16_t v);
void hw_seed_put32(uint8_t *p, uint32_t v);
void hw_seed_put_text(uint8_t *p, size_t width, const std::string &s, uint8_t fill);

/* The model's own CRC-32 (reflected, seed as given, no final inversion);
 * the records' CRCs use seed 0. */
uint32_t hw_gen2_crc32(uint32_t seed, const void *data, size_t len);
