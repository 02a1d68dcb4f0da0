/* The queue engine of a gen2 card: per controller window the request,
 * response and error rings (0x10000-0x10110), the DMA entries the request
 * ring carries, the responses and misc posts, and the card's one MSI.
 *
 * Pointers are byte offsets in 64 KB rings; a base write never moves them,
 * and a base off a 64 KB boundary is a hard error (the register keeps its
 * value).
 * Each write of operationqueueinsertionptr publishes the entries up to it;
 * the controller's engine thread (one per controller: controllers run side
 * by side, each woken by its doorbell) runs them strictly in ring order (the
 * op executor, hw_exec.h, runs NAND ops and DMA entries alike), write by write, then
 * advances the removal register and only then posts that write's responses.
 * A request is the ops of one mtag (tag >> 3): the op with a non-zero count
 * (bits 13-15) names how many end-of-column ops (bit 51) it has; once they
 * ran, one 0x4000 | (mtag << 3) goes out. With DPP (0xB00 bit 8) the 16-bit
 * word after it is 0xFFFF minus the CRC-16s of every 512 bytes the
 * request's DMA moved; from a release from reset until the controller's
 * first NAND op it is the same sum over everything that write moved. A
 * failed op posts an error entry, then 0x8000 | its tag. An entry goes out
 * checksum first, then status, then the insertion register, then the
 * interrupt. A full ring holds further entries until the host moves its
 * removal register; a ring that cannot be read is left until the host
 * writes a ring register.
 *
 * DMA entries (two LE words): word 0 bits 63-60 the meta slice (bit 63 and
 * bit 50 skip its second or first slice), 55-48 the operation (0x49/0x4B
 * host to SRAM, 0x09/0x0B SRAM to host), 47-32 the SRAM address (V2: word
 * 32-45, channel 46-47; V1: word 32-44, channel 45-46), 15-13 the count,
 * 11-0 the tag; word 1 the bus address in 0-47 and the length / 64 in
 * 48-63. Of every 32 host bytes the first 16 are the meta slice's first
 * slice's, the next 16 its second's; each slice's SRAM holds its own bytes
 * contiguously from the word address.
 *
 * Interrupt: power-on disarmed with respqueueintrenable 0 (V1: always
 * enabled). Writing 1 to 0x10110 of any window re-arms the card; while armed
 * and enabled the next posted response raises the MSI and disarms;
 * 0x10110 reads 1 from then until acknowledged. A re-arm while any ring's
 * insertion register differs from its removal register raises at once.
 *
 * The first controller's engine serves the gateway timers on the host clock,
 * so a timer runs out on time, and queues the misc responses (0x1000) its
 * owner asks for.
 *
 * Persistence: a reload keeps everything; a reboot zeroes the ring registers
 * and the interrupt state; a power cycle clears all.
 *
 * Knobs (vmhost fault SLOT ...), CTRL the controller:
 *   ring-post CTRL WORD              posts a raw 16-bit response word
 *   ring-error CTRL 0x8000|0xC000 [W0..W6]   an error entry (words 0-6 as
 *                                     given, else 0; 0xFF in word 7 bits
 *                                     24-31) and a response with that code
 *   dma-swallow CTRL N               the next N request entries move nothing
 *                                     and are not answered
 *   resp-wrong-tag CTRL N            the next N requests answer with tag + 8
 *   resp-error CTRL N                the next N requests answer 0xC000 with an
 *                                     error entry
 *   dpp-perturb CTRL N               the next N responses carry checksum + 1
 *   ring-unequal CTRL op|resp|err    the engine's pointer of that pair moves
 *                                     0x20 bytes on, memory untouched
 *   ring-op-offset CTRL OFF          both request pointers read OFF
 * (dropping interrupts is the frame's drop-irq knob). */
#pragma once

#include "frame/hw_card.h"
#include "nand/hw_nand.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct hw_rings;

/* Window-relative register offsets. */
constexpr uint32_t hw_rings_op_base = 0x10000, hw_rings_op_ins = 0x10010, hw_rings_op_rem = 0x10020;
constexpr uint32_t hw_rings_resp_base = 0x10040, hw_rings_resp_ins = 0x10050, hw_rings_resp_rem = 0x10060;
constexpr uint32_t hw_rings_intr_enable = 0x10070;
constexpr uint32_t hw_rings_err_base = 0x10080, hw_rings_err_ins = 0x10090, hw_rings_err_rem = 0x100A0;
constexpr uint32_t hw_rings_control = 0x10100, hw_rings_intr_status = 0x10110;
constexpr uint32_t hw_rings_ring_bytes = 0x10000;

/* What the engine needs of the controllers. Every call is made with the
 * owner's lock held (see hw_rings_create). */
struct hw_rings_owner {
    void *ctx;
    unsigned metas;                     /* meta slices per controller */
    unsigned slices;                    /* slices per controller */
    unsigned sram_words;                /* 4-byte words per slice and channel */
    bool v2;
    const hw_nand_part *part;
    /* The meta slice's two slices. */
    void (*meta_slices)(void *ctx, unsigned m, unsigned *a, unsigned *b);
    /* Bytes of one slice's SRAM of a channel (in range: the engine checks). */
    void (*sram_read)(void *ctx, unsigned ctrl, unsigned slice, unsigned ch, uint32_t off, uint8_t *dst, uint32_t n);
    void (*sram_write)(void *ctx, unsigned ctrl, unsigned slice, unsigned ch, uint32_t off, const uint8_t *src,
                       uint32_t n);
    /* The routine whose header the IMEM of (slice, channel) holds at 16 x slot; -1 none. */
    int (*routine_at)(void *ctx, unsigned ctrl, unsigned slice, unsigned ch, unsigned slot);
    bool (*die_present)(void *ctx, unsigned ctrl, unsigned slice, unsigned ch, unsigned sc);
    /* Read page bytes of a slice. */
    uint32_t (*read_page)(void *ctx, unsigned ctrl, unsigned slice);
    bool (*in_reset)(void *ctx, unsigned ctrl);
    /* 0xB00 as the controller reads it. */
    uint64_t (*dpp)(void *ctx, unsigned ctrl);
    /* Fires what is due by now (timers); returns per controller how many
     * misc posts to make and the next host-clock time anything is due
     * (~0: nothing). */
    uint64_t (*tick)(void *ctx, uint64_t now_ns, std::vector<unsigned> *posts);
    bool scan_status;                   /* hw_device.scan_status */
    bool v3_ring;                       /* a V3 card: its request ring runs only the SRAM fill */
};

/* Made by the controller part. `lock` is the owner's lock: register calls
 * below come with it held; the engine takes it for its owner calls. */
hw_rings *hw_rings_create(hw_card *card, unsigned nctrl, std::mutex *lock, const hw_rings_owner &owner);
void hw_rings_destroy(hw_rings *r);

/* Register access of a ring register (owner's lock held); offsets are
 * window-relative 8-byte registers. */
bool hw_rings_owns(uint32_t off);
uint64_t hw_rings_reg_read(hw_rings *r, unsigned ctrl, uint32_t off);
void hw_rings_reg_write(hw_rings *r, unsigned ctrl, uint32_t off, uint64_t v);
/* A misc response (0x1000) for the controller (owner's lock held). */
void hw_rings_post_misc(hw_rings *r, unsigned ctrl);
/* Something the owner's tick reports may be due earlier now (a timer was
 * written). Owner's lock held or not. */
void hw_rings_kick(hw_rings *r);
/* Power change and start cause (called by the owner). */
void hw_rings_power(hw_rings *r, bool on);
/* The controller's module controllers left reset: SRAM is new, and its
 * completions carry the whole write's checksum until its next NAND op. */
void hw_rings_ctrl_reset(hw_rings *r, unsigned ctrl);
void hw_rings_register_knobs(hw_rings *r);
void hw_rings_retain(hw_rings *r);
/* Starts the engines; after hw_rings_retain, so they never see a register
 * the retain still writes outside the owner's lock. */
void hw_rings_start(hw_rings *r);

/* ---- Introspection for tests ---- */

struct hw_rings_regs {
    uint64_t op_base, op_ins, op_rem;
    uint64_t resp_base, resp_ins, resp_rem;
    uint64_t err_base, err_ins, err_rem;
    uint64_t intr_enable;
    bool armed, raised;                 /* raised: 0x10110 reads 1 */
};
hw_rings_regs hw_rings_get(const hw_card *card, unsigned ctrl);

/* One request entry the engine ran. */
struct hw_rings_dma {
    unsigned ctrl, meta, chan;
    uint8_t op;
    uint32_t sram_word;
    uint16_t tag;
    uint64_t bus;
    uint32_t len;
};
std::vector<hw_rings_dma> hw_rings_dma_log(const hw_card *card);
void hw_rings_dma_log_clear(hw_card *card);

/* Interrupts the engine raised (sent or not). */
uint64_t hw_rings_irqs(const hw_card *card);

/* Waits (real time) until the engine has nothing left to run or post;
 * false on timeout. */
bool hw_rings_wait_idle(hw_card *card, int timeout_ms);
