/* A modelled card as the host's PCI layer sees it: one PCI function with its
 * config space, memory BARs whose registers model parts hang on, MSI, DMA
 * through the host's DMA map, power and link, fault knobs and the registers
 * that survive a driver reload or a reboot.
 *
 * Parts compose the card before it is handed to the platform: they register
 * register blocks, knobs and retained registers. From then on every entry
 * point may be called from any thread. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct hw_card;
struct hw_folder;

/* How the card's last start went, as its reset detection reports it. */
enum hw_start { HW_START_POWER_CYCLE, HW_START_REBOOT, HW_START_RELOAD };

/* ---- Construction ------------------------------------------------------- */

struct hw_bar_desc {
    uint32_t size;                      /* power of two; 0: no BAR */
    bool io;
    bool prefetch;
    std::optional<uint32_t> start;      /* fixed by card.conf; else the platform assigns */
};

constexpr int hw_bars = 6;

struct hw_card_desc {
    std::string name;                   /* in log lines */
    uint16_t vendor, device;
    uint16_t subsystem_vendor, subsystem_device;
    uint8_t revision;
    uint32_t class_code;                /* 24 bits */
    hw_bar_desc bar[hw_bars];
    bool msi;
    uint8_t link_speed, link_width;
    hw_start start;
    /* An access where no register block is, is a hard error (else it reads 0). */
    bool strict_mmio = false;
    /* Retained register values the last host saved (name -> value). */
    std::vector<std::pair<std::string, uint64_t>> saved;
};

/* A powered card with its link up, memory space and bus mastering off. */
hw_card *hw_card_create(const hw_card_desc &desc);
void hw_card_destroy(hw_card *card);

std::string hw_card_name(const hw_card *card);
hw_start hw_card_start(const hw_card *card);
const hw_bar_desc *hw_card_bar(const hw_card *card, int bar);

/* The card folder a card opened from one lives on (null for in-memory cards). */
void hw_card_set_folder(hw_card *card, hw_folder *folder);
hw_folder *hw_card_folder(const hw_card *card);

/* Power off: reads all ones, no interrupts, a DMA is a hard error. Power on
 * again starts from power-on config space. */
void hw_card_set_power(hw_card *card, bool on);
bool hw_card_powered(const hw_card *card);

/* ---- Config space (4 KB) ---------------------------------------------------- */

constexpr uint32_t hw_cfg_size = 4096;
constexpr uint16_t hw_cmd_memory = 1u << 1;
constexpr uint16_t hw_cmd_master = 1u << 2;
constexpr uint8_t hw_cap_pm = 0x40, hw_cap_msi = 0x50, hw_cap_pcie = 0x60;
/* PCI Express device status bits (write 1 clears). */
constexpr uint16_t hw_devsta_ce = 1, hw_devsta_nfe = 2, hw_devsta_fe = 4, hw_devsta_ur = 8;

/* 1-, 2- or 4-byte naturally aligned accesses below 4 KB; anything else is a
 * hard error. Without power or link a read is all ones and a write dropped. */
uint32_t hw_cfg_read(hw_card *card, uint32_t off, unsigned width);
void hw_cfg_write(hw_card *card, uint32_t off, unsigned width, uint32_t val);
/* Sets device status bits as the card's own errors do. */
void hw_cfg_report_error(hw_card *card, uint16_t devsta_bits);

/* ---- MMIO ----------------------------------------------------------------------- */

/* A register block: offsets (from the BAR's start) and what a read returns
 * and a write does. A null handler makes that direction a hard error. */
struct hw_reg_desc {
    uint32_t offset;
    uint32_t len;
    uint64_t (*read)(hw_card *card, void *ctx, uint32_t off, unsigned width);
    void (*write)(hw_card *card, void *ctx, uint32_t off, unsigned width, uint64_t val);
};

/* -EINVAL for a range outside the BAR or a BAR the card lacks, -EEXIST for one overlapping a block
 * already registered. */
int hw_mmio_register(hw_card *card, int bar, const hw_reg_desc *regs, size_t n, void *ctx);

/* 4- or 8-byte naturally aligned accesses inside a memory BAR, each within
 * one register block; anything else is a hard error. An offset no block
 * holds reads 0 and ignores writes, logged once per offset (a hard error on
 * a strict card). With memory
 * space off, the link down or no power a read is all ones and a write is
 * dropped. */
uint64_t hw_mmio_read(hw_card *card, int bar, uint64_t off, unsigned width);
void hw_mmio_write(hw_card *card, int bar, uint64_t off, unsigned width, uint64_t val);

/* ---- MSI -------------------------------------------------------------------------- */

/* The platform's delivery of a message (address and data as config space holds them). */
struct hw_msi_sink {
    void (*deliver)(void *ctx, hw_card *card, uint64_t addr, uint32_t data);
    void *ctx;
};
void hw_card_set_msi_sink(hw_card *card, const hw_msi_sink &sink);

/* One message per call, sent only while MSI is enabled, bus mastering is on,
 * the card is powered, its link is up and no drop-irq count is left; true
 * when sent. */
bool hw_msi_raise(hw_card *card);

struct hw_msi_stats {
    uint64_t sent;
    uint64_t suppressed;        /* raised while they could not be sent */
    uint64_t dropped;           /* eaten by drop-irq */
};
hw_msi_stats hw_msi_get_stats(hw_card *card);

/* ---- DMA ----------------------------------------------------------------------------- */

enum hw_dma_dir { HW_DMA_TO_DEVICE = 1, HW_DMA_FROM_DEVICE = 2, HW_DMA_BIDIRECTIONAL = 3 };

struct hw_dma_mapping {
    uint64_t bus;
    uint64_t len;
    hw_dma_dir dir;
    void *host;                 /* host memory of bus address `bus` */
};

/* The host's DMA map, implemented by the platform: fills *m with the live
 * mapping that holds bus address `bus` and returns true, or false when none
 * does. */
struct hw_dma_map {
    bool (*find)(void *ctx, hw_card *card, uint64_t bus, hw_dma_mapping *m);
    void *ctx;
};
void hw_card_set_dma_map(hw_card *card, const hw_dma_map &map);

/* The device reads host memory (a to-device transfer) or writes it. The whole
 * range must lie in one live mapping whose direction allows it, with bus
 * mastering on and the card powered; anything else is a hard error and
 * returns -EFAULT. With the link down nothing moves: -EIO. */
int hw_dma_read(hw_card *card, uint64_t bus, void *dst, size_t len);
int hw_dma_write(hw_card *card, uint64_t bus, const void *src, size_t len);

/* ---- Fault knobs ---------------------------------------------------------------------- */

/* A knob: `set` takes the arguments after its name ("off" clears through
 * `clear`); it returns 0 or -EINVAL with the reason in *err. `show` gives
 * its state for the list. */
struct hw_knob_desc {
    const char *name;
    const char *usage;
    int (*set)(hw_card *card, void *ctx, const std::vector<std::string> &args, std::string *err);
    void (*clear)(hw_card *card, void *ctx);
    std::string (*show)(hw_card *card, void *ctx);
};

/* -EEXIST for a name already taken. */
int hw_knob_register(hw_card *card, const hw_knob_desc *knob, void *ctx);
/* -ENOENT for an unknown knob, else the knob's result; *err names the knob. */
int hw_knob_set(hw_card *card, const std::string &name, const std::vector<std::string> &args, std::string *err);
/* "NAME USAGE: STATE" per knob, in name order. */
std::vector<std::string> hw_knob_list(hw_card *card);

bool hw_card_link_up(const hw_card *card);

/* ---- Parts ---------------------------------------------------------------------------- */

/* A part of the card (its NOR chip, later its controllers) that the card owns:
 * told of every power change, destroyed with the card. */
struct hw_part_desc {
    const char *name;
    void (*power)(hw_card *card, void *ctx, bool on);   /* may be null */
    void (*destroy)(void *ctx);
};
/* -EEXIST for a name already taken. */
int hw_part_add(hw_card *card, const hw_part_desc *part, void *ctx);
/* The part's ctx, or null. */
void *hw_part_find(const hw_card *card, const char *name);

/* A modelled power loss of the whole machine (a NOR write cut short, say):
 * the host installs what a power cut does; in-process tests their own. The
 * default is a hard error: nothing may cut power without a host. */
void hw_set_power_cut_hook(std::function<void(const hw_card *card)> hook);
void hw_power_cut(const hw_card *card);

/* ---- Retained registers ---------------------------------------------------------------- */

/* Enters a register that outlives a driver reload: *reg gets the value the
 * last host saved after a reload (after a reboot too when reboot_proof),
 * else power_on. The card reads *reg when the host saves its state. */
void hw_retain(hw_card *card, const char *name, bool reboot_proof, uint64_t *reg, uint64_t power_on);
/* The values to save, by name. */
std::vector<std::pair<std::string, uint64_t>> hw_retained_values(hw_card *card);
