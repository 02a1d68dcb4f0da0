/* The V3 card's superbuffer engine: the controller that runs the command
 * groups of the superbuffers the host rings, on a thread of its own.
 *
 * Doorbells (0x51000) run in the order written, one superbuffer at a time,
 * only while firmware control bit 7 is clear. Word: bits 4-13 the
 * superbuffer, 16 and 18 error reports wanted, 20-31 the read DU, 32-39 /
 * 40-48 / 49-54 the counts of groups 0 / 1 / 2 (at most 32, 384, 32); any
 * other bit set is a hard error. The engine reads the counted slots of
 * group 0 (slot 0 on), 1 (32 on), then 2 (416 on), 16 bytes each, from
 * chunk base[sb / 16] + (sb mod 16) x 8192 by DMA; group 3 and uncounted
 * slots are never read. An empty slot and one with Q1 bit 57 are skipped.
 *
 * A command (Q1: op byte 56-63, flags 48-55, SRAM address 24-47, abs_sch
 * 16-23 = slice << 4 | channel << 2 | subchannel, count 0-15):
 *   0x20  host to SRAM, count + 1 bytes from the host address Q2;
 *   0x34  SRAM to host; both move 512-byte sectors of the 528-byte SRAM rows
 *         (byte 512 of a row goes on at the next row's byte 0) unless they
 *         start in a row's trailing 16 bytes (then plain bytes);
 *   0x84 / 0x8C  a flash operation: register address channel x 0x80, Q2 the
 *         row word (bit 31, subchannel << (W - 2) | row) and the NAND code
 *         (port_v3/src/flash_codes.h). A read loads the row's 528 bytes into
 *         the read block of its subchannel (SRAM byte subchannel x 2112 + s x
 *         528, s its sector position); an erased row reads 0xFF with status
 *         0x41000000, a torn one 0xFF with 0x40000000. An erase erases the
 *         row's block.
 *   0x80  with a data SRAM address (bit 17, the channel in bits 15-16, the
 *         4-byte word in 0-14): stores Q2's 8 bytes there; with a command
 *         register (channel x 0x80), count 8 and Q2 bit 30: DW-Start, which
 *         opens {row, back-end block (Q2 bits 0-11), planes (program code)}
 *         on its column; at +0x20 / +0x24 + subchannel: Alt-Set (also in the
 *         form opcode 0, byte 6 0x34, count 4), Q2's low word the column's
 *         ALT1 / ALT2 row word, kept until power off;
 *   0x84 at channel x 0x80 + 2 + subchannel, count 4: the commit of the
 *         column's open write (for its row); 0x84 at the channel's register
 *         with a program code and no bit 30: a non-EWT back end, programmed
 *         at once; NAND3_CODE_SCAN: {ALT1 row word, ALT2 row word, 0} into
 *         the read block;
 *   0x70  sector copy: count + 1 plain bytes from the command's column's
 *         SRAM to the column of Q2 bits 16-23 at Q2 bits 24-47;
 *   0xA0 / 0xB4  MVI-WPI / MVI-RPI: the reference tag (Q2's upper word, big
 *         endian) of the next transfer to / from SRAM. A transfer with flags
 *         0x28 stores per row it fills the guard (hw_exec_crc16 of the 512
 *         data bytes), application tag 0 and reference tag + k (row k) at
 *         bytes 512-519, big endian; 0x20 the guard and application tag.
 *         Towards the host 0x20 checks the guard, 0x28 the tags too; a
 *         failure writes a kind-2 entry, word 5 bit 31 / 30 / 29.
 * A program writes, per plane p, SRAM rows 0-29 from back-end block x 528
 * + p x 15840 into the page of erase block + p holding the row, and as rows
 * 30-31 the XOR of those rows. The page must be erased and its block's
 * next and the row its first, else it fails with 0x20004000 (0x20008000
 * for two planes) and writes nothing. A program a knob fails reports the
 * same and leaves its pages torn; a commit's goes to ALT1 if set and usable
 * (its page following the rule), else ALT2 (0x04004000 / 0x04008000;
 * neither 0x0400C000). Programs run in command order once the groups ran;
 * the last one's data leaving SRAM posts the early entry (bit 17) of a
 * superbuffer with programs, then the final one follows.
 * W = log2(rows per die) + 2; a row is 512 data bytes and 16 stored bytes
 * (in the page's spare bytes, 16 per row). A failing flash command writes a
 * kind-3 error entry (word 0 kind << 21 | abs_sch << 24, word 1 the status,
 * word 7 index in group | sb << 12 | group << 22 | 0xff << 24) and the rest
 * runs on. Then the superbuffer gets one final attention entry: phase, sb
 * << 4, bit 24 + g per group with an entry.
 *
 * Attention ring: 2048 u32 at the AQ base; the tail register reads the next
 * index; index 0 with phase 1 after power-on and after EOI 0; the phase
 * flips at each wrap; 2047 unconsumed entries (tail - head) stall the
 * engine. Error queue: 512 entries of 32 bytes at the EQ base, written at
 * its tail (the host may set it); a slot whose valid byte (31) still reads
 * 0xff stalls the engine. MSI: EOI 1 arms it; the next batch of attention
 * entries raises it and disarms it; arming while head != tail raises at
 * once; EOI 0 disarms it and resets the engine (queued doorbells dropped,
 * nothing in flight answered).
 *
 * Counters: 0x60020 doorbells (bits 0-15) and finals (16-31), 0x60030
 * commands taken and done likewise, 0x60070 attention entries, 0x600f0
 * programs (bits 0-31).
 *
 * Power off loses open DW-Starts, alternates and queue state and answers
 * nothing unfinished; a program or erase in flight is left torn.
 *
 * Hard errors (nothing more of that superbuffer runs, nothing is answered):
 * a command the engine cannot decode; a register channel, data-address
 * channel or row-word subchannel that disagrees with abs_sch; an SRAM or
 * row address out of range; a DMA outside a live mapping or against its
 * direction; a doorbell over the counts, for a superbuffer not answered
 * yet, or rung while firmware control bit 7 is set; a second DW-Start on an
 * open column, a commit with none open or for another row.
 *
 * Knobs (vmhost fault SLOT ...):
 *   sb-pause 0|1           holds the engine before its next superbuffer
 *   sb-attn WORD           writes WORD at the ring's tail as the engine would
 *   sb-eqe W0 .. W7        writes the entry at the error queue's tail
 *   sb-seed SLICE CH SC ROW BYTE   programs ROW's page with BYTE throughout
 *                          (data and stored bytes), under the program rule
 *   sb-read SLICE CH SC ROW [page] the list shows that row's (page's) state,
 *                          CRC, first byte and stored bytes' CRC
 *   sb-ue / sb-io SLICE CH SC FIRST LAST, sb-ce ... [bits=N]: reads of those
 *                          rows fail 0x40000000 / 0x20004000 (SRAM 0xFF) or
 *                          correct 0xC0000000 | N (data intact)
 *   sb-prog-fail page|block SLICE CH SC ROW   programs there fail
 *   sb-erase-fail SLICE CH SC ROW  erases of ROW's block fail (left torn)
 *   sb-prog-hold 0|1, sb-erase-hold 0|1   they start (torn) and stay in flight
 *   sb-dif crc|app|ref N   the next N checks towards the host fail so
 *   sb-no-early 0|1        a final entry only
 *   sb-ewt SLICE CH SC     the column's next commit's home program fails
 *   sb-alt-bad SLICE CH SC 1|2   that alternate is unusable
 *   sb-cut-after N         power is cut while the next superbuffer with
 *                          programs programs its column N (from 0): earlier
 *                          ones programmed, that one torn, later ones erased
 *   sb-trace on|off        each doorbell, command and entry to the model's log
 */
#pragma once

#include "frame/hw_card.h"

#include <cstdint>
#include <vector>

/* ---- What a test calls in process (no card: nothing happens, 0/empty) ---- */

void hw_sb_pause(hw_card *card, bool pause);
/* Waits (host time, up to timeout_ms) until no doorbell waits and nothing
 * runs, or the engine is paused or stalled with nothing running; false on
 * timeout. */
bool hw_sb_wait_idle(hw_card *card, int timeout_ms);
/* Raw entries, as the knobs write them. */
void hw_sb_raw_attn(hw_card *card, uint32_t word);
void hw_sb_raw_eqe(hw_card *card, const uint32_t w[8]);

enum hw_sb_kind { HW_SB_DOORBELL, HW_SB_CMD, HW_SB_ATTN, HW_SB_EQE };
struct hw_sb_event {
    hw_sb_kind kind;
    uint64_t seq;
    uint64_t word;              /* doorbell word, attention entry */
    unsigned sb, group, slot;   /* HW_SB_CMD */
    uint64_t q1, q2;
    uint32_t result;            /* the command's status (0: good) */
    bool refused;               /* a hard error: nothing ran */
    uint32_t eqe[8];
};
/* Bounded: the oldest half goes once 65536 are held. */
std::vector<hw_sb_event> hw_sb_log(const hw_card *card);
void hw_sb_log_clear(hw_card *card);

/* ---- Model-internal: the register block (gen3/hw_gen3.cpp) ---- */

struct hw_sb;
struct hw_conf;
/* Before the controllers: the card's slices come from the device. */
hw_sb *hw_sb_attach(hw_card *card, const hw_conf &conf, unsigned slices);
/* Whether the engine owns the register at off of controller 0's window. */
bool hw_sb_owns(uint32_t off);
uint64_t hw_sb_reg_read(hw_sb *e, uint32_t off);
void hw_sb_reg_write(hw_sb *e, uint32_t off, uint64_t v);
std::vector<uint64_t> hw_sb_doorbells(hw_sb *e);
uint64_t hw_sb_eoi_writes(hw_sb *e);
/* dbg-reg on a counter: what it reads from now on (set) or counts (clear). */
void hw_sb_counter_override(hw_sb *e, uint32_t off, bool set, uint64_t v);
