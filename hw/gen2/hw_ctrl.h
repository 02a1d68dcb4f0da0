/* A card's flash controllers: per controller window of BAR0 the gateway
 * registers, and behind them the module controllers of the controller's
 * slices, reached through the per-meta-slice direct-access registers.
 *
 * Module controllers: registers per slice (channel blocks c x 0x2000 and the
 * slice-wide words from 0x8000), IMEM (256 words), SRAM and map data per
 * channel, the dies of every (channel, subchannel), and the routines a DMA
 * descriptor write starts. They stay in reset until `dimmreset` reads
 * 0xFFFF; each release starts them from power-on values.
 *
 * Knobs (vmhost fault SLOT ...), CTRL SLICE counted within the controller:
 *   ctrl-watermark CTRL SLICE W0 W1   what 0x8280 and 0x82C0 read
 *   ctrl-dbid CTRL SLICE DBID          what 0x81C0 bits 24-31 read (DBID's top byte)
 *   ctrl-rtl CTRL SLICE REV            what 0x8100 reads
 *   ctrl-power-good CTRL SLICE 0|1     the power-good bit
 *   ctrl-imem-stuck CTRL SLICE BIT 0|1 an IMEM bit stuck at that level (every word)
 *   ctrl-sram-stuck CTRL SLICE BIT 0|1 an SRAM bit stuck at that level (every word)
 *   die-absent CTRL SLICE CHAN SCHAN   the die answers nothing
 *   die-codes CTRL SLICE CHAN SCHAN MAKER DEVICE
 *   die-dieid-corrupt CTRL SLICE CHAN SCHAN COPY   copy COPY's complement is wrong
 *   die-reset CTRL SLICE CHAN SCHAN fail|hang      routine 8 fails or never ends
 *   die-replaced CTRL SLICE CHAN SCHAN another chip in the place: routine 10
 *                                      returns a well-formed die ID that is not
 *                                      the one the card's NOR keeps for it
 * and card-wide (V2 unless noted):
 *   board-pg 0|1                       BoardId bit 63
 *   board-cc never|SECONDS             BoardId bit 56 clear, for ever or that long on the host clock
 *   gw-rtlrev REV, gw-frequency VALUE  what gatewayrtlrev and gwfrequency read (V1 too)
 *   misc-mark CTRL                     presets slicedirectwrite0 to the port's freeze mark
 *   cram on                            MiscIntrStatus bit 0
 *   misc-status CTRL BIT               sets a MiscIntrStatus bit and posts a misc
 *                                      response (bit 0 only with 0xB00 bit 4)
 *   alert on                           latches controller 0's AlertStatus; posts
 *                                      with AlertIntEnable
 *   routine-polls N                    a routine's subchannel status reads busy for
 *                                      N polls before it lands (default 2; V1 too)
 * card.conf's fpga_version, rtl_revision and gwfrequency are what those
 * registers read while no knob overrides them.
 * "off" clears a knob wholly. The list also reads out, per controller (V2):
 *   ctrl<N>.AlertIntEnable (read-out): VALUE   what AlertIntEnable holds
 *
 * The slicedirectwrite values, the DmaReadParityDetection bit 8 latch
 * (bits 0 and 4 read back as written), MiscIntrStatus and the beacon
 * (0x500 of controller 0, 32 bits) outlive a reboot (retained registers).
 * The rings and the interrupt are the queue engine's (hw_rings.h). On two-controller V2 cards
 * controller 1's window reads 0 and drops writes until the secondary
 * endpoint is started (hw_i2c.h). A routine a descriptor starts takes its
 * time: its subchannel status reads 0 (busy) for routine-polls reads of it,
 * then its result (and the map data of routines 9 and 10) lands; one on an
 * absent die, or a hung reset, never ends. Gateway timers (four per controller,
 * gwtimerval/gwtimerstatus/gwtimermask) count controller clocks, gwfrequency's
 * low byte in MHz, halved on controller 1, on the host clock; a timer runs
 * out on time (the queue engine's thread watches the clock) and, when
 * gwtimermask allows, posts a misc response. */
#pragma once

#include "frame/hw_card.h"
#include "frame/hw_conf.h"
#include "gen2/hw_gen2.h"

#include <cstdint>
#include <vector>

/* What differs between the cards that carry these controllers. */
struct hw_ctrl_profile {
    bool groups3;               /* slices answer DBID, watermarks and RTL in groups of three */
    unsigned sram_words;        /* SRAM words per slice and channel */
    bool window_blocks;         /* bar1inbar0 at 0x0, the microcode block at 0x60000, the
                                   beacon at 0x500 and the NOR interface at 0xF0000 */
};

/* The profile of a V1 or V2 device. */
hw_ctrl_profile hw_ctrl_profile_of(const hw_device *dev);

/* Attaches as the card part "ctrl": the gateway register blocks of every
 * controller window that another part has not taken (attach the I2C part
 * first), the module controllers and their knobs, with the V2 behaviour
 * unless the device is V1. */
void hw_ctrl_attach(hw_card *card, const hw_device *dev, const hw_conf &conf, const hw_ctrl_profile &profile);

/* ---- Introspection for tests (no side effects; 0 for places that do not exist) ---- */

unsigned hw_ctrl_controllers(const hw_card *card);
unsigned hw_ctrl_slices(const hw_card *card);          /* per controller */
/* A gateway register of a controller window (offset within the window). */
uint64_t hw_ctrl_gw_reg(const hw_card *card, unsigned ctrl, uint32_t off);
/* True while the controller's module controllers are held in reset. */
bool hw_ctrl_in_reset(const hw_card *card, unsigned ctrl);
/* A module-controller register (offset 0-0xFFFF) as a direct read of that
 * slice returns it. */
uint32_t hw_ctrl_reg(const hw_card *card, unsigned ctrl, unsigned slice, uint32_t off);
uint32_t hw_ctrl_imem(const hw_card *card, unsigned ctrl, unsigned slice, unsigned chan, unsigned word);
uint32_t hw_ctrl_sram(const hw_card *card, unsigned ctrl, unsigned slice, unsigned chan, unsigned word);
/* Map-data word k (V2: SRAM word k). */
uint32_t hw_ctrl_map(const hw_card *card, unsigned ctrl, unsigned slice, unsigned chan, unsigned k);
/* The last 16 words loaded into a channel table (0xB00, 0xB80 or 0xBC0),
 * oldest first. */
std::vector<uint32_t> hw_ctrl_table(const hw_card *card, unsigned ctrl, unsigned slice, unsigned chan,
                                    uint32_t off);

/* One routine start the model saw: where, what the descriptor asked for and
 * how it ended (routine -1: no valid header at the slot). */
struct hw_ctrl_run {
    unsigned ctrl, slice, chan, subchan;
    unsigned slot;
    int routine;
    uint32_t status;
};
std::vector<hw_ctrl_run> hw_ctrl_runs(const hw_card *card);
void hw_ctrl_runs_clear(hw_card *card);

/* The ID half of the die ID the die at (slice, channel, subchannel) of the
 * controller answers now (die-replaced changes it) into out; its length
 * (the part's die-ID length / 2), or 0 for an absent die or a place that
 * does not exist. The factory's copy, which NOR keeps, is
 * hw_nand_die_id(serial, ctrl, slice, chan, schan). */
size_t hw_ctrl_die_id(const hw_card *card, unsigned ctrl, unsigned slice, unsigned chan, unsigned schan,
                      uint8_t out[16]);

/* Bytes of a slice's SRAM of a channel as an engine of the card moves them
 * (model-internal: no knob applies); false for a place or range that does
 * not exist, or a controller held in reset. */
bool hw_ctrl_sram_io(hw_card *card, unsigned ctrl, unsigned slice, unsigned chan, uint32_t off, void *buf, uint32_t n,
                     bool write);
/* Bytes of SRAM per slice and channel. */
uint32_t hw_ctrl_sram_bytes(const hw_card *card);
