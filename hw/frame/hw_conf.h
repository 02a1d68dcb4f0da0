/* A card's settings: card.conf, "key = value" lines, every key present. */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct hw_conf {
    uint16_t device = 0x40;
    unsigned controllers = 1;
    std::string part;
    uint64_t eb_per_schan = 0;          /* backed erase blocks per subchannel */
    std::string serial;
    uint16_t vendor = 0;
    uint16_t subsystem_vendor = 0;
    uint16_t subsystem_device = 0;
    uint8_t revision = 1;
    uint8_t link_speed = 0;
    uint8_t link_width = 0;
    bool msi = true;
    std::optional<uint32_t> bar0_start;     /* empty: the platform assigns; 0: unassigned */
    bool bar0_io = false;
    std::optional<uint32_t> region2_start;
    bool region2_prefetch = true;
    unsigned host_dma_bits = 64;
    unsigned host_coherent_bits = 64;
    unsigned nand_layout = 0;
    /* The firmware the card runs: what gatewayrtlrev (its FPGA version),
     * every slice's RTL revision register and gwfrequency read. Optional in
     * card.conf; a folder without them runs its device's defaults. */
    uint32_t fpga_version = 0;
    uint32_t rtl_revision = 0;
    uint64_t gwfrequency = 0;
};

constexpr unsigned hw_serial_max = 16;

/* The defaults of a device; -ENODEV with *err set for a device the model does
 * not build. */
int hw_conf_defaults(uint16_t device, hw_conf *conf, std::string *err);
/* 0, or -EINVAL with what is wrong in *err. */
int hw_conf_validate(const hw_conf &conf, std::string *err);
std::string hw_conf_format(const hw_conf &conf);
/* An unsigned number in C notation (decimal, 0x hex, 0 octal) no larger
 * than max, as card.conf and the fault knobs take numbers. */
bool hw_parse_num(const std::string &s, uint64_t max, uint64_t *out);

/* Parses and validates card.conf's text. */
int hw_conf_parse(const std::string &text, hw_conf *conf, std::string *err);
