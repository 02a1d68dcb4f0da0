/* Flash controllers of a gen2 card: gateway registers per controller window
 * and the module controllers behind the direct-access registers. */
#include "gen2/hw_ctrl.h"
#include "frame/hw_conf.h"

#include "frame/hw_clock.h"
#include "frame/hw_log.h"
#include "gen2/hw_i2c.h"
#include "gen2/hw_rings.h"
#include "nand/hw_nand.h"

#include <ztc_gen2_hw.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// An IMEM channel's 256 words are read as 16 slots of 16 words: run_routine and own_routine_at
// take the header of slot n from word 16 * n and refuse slot 16 and up.
constexpr unsigned chans = 4, schans = hw_nand_subchannels, imem_words = 256, v1_map_words = 256;
// SRAM sizes are 32-bit words per channel: 10240 words are 40960 bytes, 6144 words are 24576.
// table_keep bounds the history of column-offset and read-retry writes.
constexpr unsigned sram_words_v2 = 10240, sram_words_v1 = 6144, table_keep = 16, max_metas = 16;

/* Gateway registers, window-relative. */
constexpr uint32_t gw_rtlrev = 0x70900, gw_frequency = 0x300, gw_boardid = 0x900, gw_dimmreset = 0x40200;
// One register set per meta slice, 0x1000 apart: +0 takes a write, +0x10 the read address, +0x20
// gives the read data. The span of 16 sets runs to 0x407FF and so encloses the DIMM reset at
// 0x40200; direct_reg tells them apart by the remainder.
constexpr uint32_t gw_direct = 0x30800, gw_direct_stride = 0x1000;
constexpr uint32_t gw_ucode_block = 0x60000, gw_ucode_len = 0x1000;
constexpr uint32_t gw_dpp = 0xB00, gw_misc_status = 0xF00;
constexpr uint32_t gw_beacon = 0x500, gw_alert_enable = 0x1000, gw_alert_status = 0x1100;
constexpr uint32_t gw_timer_val = 0x50000, gw_timer_status = 0x50040, gw_timer_mask = 0x50050;
constexpr unsigned gw_timers = 4;
constexpr uint64_t dimm_released = 0xFFFF;
constexpr uint64_t board_pg = 1ULL << 63, board_cc = 1ULL << 56, board_two = 1ULL << 16;
// Bit 8 is kept apart in dpp_latched. The readback mask covers bits 0 and 4 alone, so other stored
// bits don't show in a read.
constexpr uint64_t dpp_enabled = 1u << 8, dpp_readback = 0x11, dpp_cram_post = 1u << 4;
/* What the port leaves in slice 0's direct-write register when it freezes. */
constexpr uint64_t misc_mark_preset = 0xBEEF000400008100ULL;

/* Module-controller registers. */
constexpr uint32_t mc_dma_ctl = 0x000, mc_dma_desc = 0x040, mc_v1_power = 0x780;
// Offsets below 0x8000 fall into four channel banks of 0x2000; these are offsets within a bank.
// The status registers start at 0xC00, one per subchannel, 0x400 apart.
constexpr uint32_t mc_col_off = 0xB00, mc_rr_a = 0xB80, mc_rr_b = 0xBC0, mc_status = 0xC00;
// Registers from 0x8000 up belong to the whole slice, not to a channel.
constexpr uint32_t mc_sink = 0xFFC0, mc_rtl = 0x8100, mc_dbid = 0x81C0, mc_wm0 = 0x8280, mc_wm1 = 0x82C0;
constexpr uint32_t mc_v2_power = 0x8900;
constexpr uint32_t st_success = 0x80000000u, st_failed = 0x40000000u, power_good = 1u << 31;
constexpr uint32_t imem_magic = 0xC0DE0000u;
constexpr size_t max_runs = 65536;
/* Status polls a routine stays busy for unless the routine-polls knob says otherwise. */
constexpr unsigned default_routine_polls = 2;

/* Table registers every controller window has, and the V2 additions. */
const uint32_t common_gw[] = {
    0x70000, 0x70200, 0x70700, 0x70A00, 0x70900, 0xF0000, 0xF0100, 0xF0200, 0xF0300, 0x0,
    0x200,   0x300,   0x40200, 0x40300, 0x40310, 0x10000, 0x10010, 0x10020, 0x10040, 0x10050,
    0x10060, 0x10080, 0x10090, 0x100A0, 0x10100, 0x10070, 0x10110, 0xE0300, 0xE0400, 0x400,
    0xE0000, 0x50040, 0x50050, 0x50000, 0x50010, 0x50020, 0x50030,
};
const uint32_t v2_gw[] = {
    0xC00,   0xD0140, 0xD0200, 0xD0210, 0xD0220, 0xD0280, 0xB00,   0xE0800, 0xE0900, 0x1000,
    0x1100,  0xE0A00, 0xE0B00, 0xE0C00, 0xF00,   0x70400, 0xE0700, 0x900,   0xE0600, 0x40000,
    0x40010, 0x40020, 0xE2000, 0xE2100, 0xE2200, 0xE2300, 0xE3000, 0xE3100, 0xE3200, 0xE3300,
    0xE3400, 0xE3500, 0xE3F00,
};

/* Controller 0's ranges that other parts model (I2C monitor, secondary
 * endpoint, NOR chip). */
bool other_part_owns(uint32_t off)
{
    // Consulted for controller 0 only, when the blocks are registered. Controller 1's window has
    // the same offsets served here.
    return (off >= 0xE0000 && off < 0xE4000) || (off >= 0xD0000 && off < 0xD1000) ||
           (off >= 0xF0000 && off < 0xF0400);
}

/* The window registers a profile without them drops: bar1inbar0 and the
 * NOR interface (the microcode block and the beacon are blocks of their own). */
bool window_block(uint32_t off)
{
    return off == 0x0 || (off >= 0xF0000 && off < 0xF0400);
}

enum reset_fault { RESET_OK, RESET_FAIL, RESET_HANG };

// What a die is like, set by the factory defaults and the die knobs. Neither a release from reset
// nor a power cycle touches it; only dies_default and the knobs do.
struct die_state {
    bool present = true;
    uint8_t maker = 0, device = 0;
    uint32_t corrupt_copies = 0;        /* bit k: copy k's complement is off */
    reset_fault reset = RESET_OK;
    /* A chip put in after the factory: its die ID (complement intact) differs
     * from the one NOR holds for the place. 0: the original chip. */
    uint32_t replaced = 0;
};

// A memory bit that reads at a fixed level. The stored word keeps what was written and the fault
// is applied on the way out, so clearing the knob brings the true contents back.
struct stuck_bit {
    // -1 means no stuck bit; own_sram_read also uses this to choose its fast copy.
    int bit = -1;
    bool level = false;
    uint32_t apply(uint32_t v) const
    {
        if (bit < 0)
            return v;
        // Bit 3 stuck at 0 turns 0xFF into 0xF7; stuck at 1 it turns 0xF0 into 0xF8.
        return level ? v | (1u << bit) : v & ~(1u << bit);
    }
};

/* A routine a descriptor started on one subchannel that has not ended yet:
 * its status reads 0 until `left` polls of it have gone by, then `status`
 * (and the answer of routines 9 and 10) lands; a routine that never ends
 * (absent die, hung reset) stays here until the next release from reset. */
struct running_routine {
    bool active = false;
    // Set when the outcome is status 0: polls then leave the routine alone.
    bool forever = false;
    int routine = -1;
    // With 2 left, two polls read busy and the third ends the routine and already reads its
    // status.
    unsigned left = 0;
    uint32_t status = 0;
};

// One module controller. slice_power_on resets the contents down to the running routines; the knob
// fields after them survive both a reset release and a power cycle.
struct slice_state {
    /* Volatile: gone at every release from reset. */
    std::unordered_map<uint32_t, uint32_t> regs;
    // Flat arrays, the channel first: word w of channel ch in IMEM is at ch * 256 + w. map stays
    // empty on V2, where the map data are the first words of the channel's SRAM.
    std::vector<uint32_t> imem, sram, map;
    // The last writes to three registers, by channel and table: 0 column offset, 1 and 2 the
    // read-retry pair. The newest is at the back; regs holds just the last one.
    std::deque<uint32_t> tables[chans][3];
    uint32_t status[chans][schans] = {};
    running_routine running[chans][schans];
    /* Knobs. */
    bool wm_set = false;
    // Meaningful while wm_set is true; otherwise reads give the standard ZTC_WATERMARK values.
    uint32_t wm0 = 0, wm1 = 0;
    bool dbid_set = false, rtl_set = false;
    uint32_t dbid = 0, rtl = 0;
    bool pg = true;
    stuck_bit imem_stuck, sram_stuck;
};

struct ctrl_state {
    unsigned index = 0;
    uint32_t base = 0;
    // Registers with no behaviour of their own, by window offset. A missing entry reads as 0, and
    // for the DIMM reset it means the controller is in reset.
    std::map<uint32_t, uint64_t> gw;
    // One address shared by the controller's meta slices: a write to the read-address register of
    // whichever set replaces it, and the next direct read in whichever set uses it.
    uint32_t read_addr = 0;
    /* Outlive a reboot (the frame's registry holds them); a power cycle clears them. */
    uint64_t direct_write[max_metas] = {};
    /* DmaReadParityDetection bit 8: once set, held until power-on. */
    uint64_t dpp_latched = 0;
    /* MiscIntrStatus and, on controller 0, the beacon outlive a reboot. */
    uint64_t misc_status = 0, beacon = 0;
    uint64_t alert_status = 0;
    uint64_t timer_val[gw_timers] = {};
    uint64_t timer_due_ns[gw_timers] = {};     /* 0: not counting */
    uint64_t timer_status = 0, timer_mask = 0;
    std::vector<slice_state> slices;
    // Indexed through die_of; sized for four channels even when the device has fewer, the surplus
    // dies being marked absent.
    std::vector<die_state> dies;        /* (slice, channel, subchannel) */
    std::vector<hw_reg_desc> blocks;
};

} // namespace

struct hw_ctrl {
    hw_card *card = nullptr;
    const hw_device *dev = nullptr;
    const hw_nand_part *part = nullptr;
    std::string serial;
    bool v2 = true;
    bool groups3 = false;
    hw_ctrl_profile profile{};
    unsigned nctrl = 1, nslices = 0, nmetas = 0, sram_words = 0;
    // Guards the controllers' state, the knobs and the run history. The queue engine is given the
    // same mutex, so code here must not call a function that takes it while holding it.
    mutable std::mutex lock;
    /* Card-wide knobs. */
    bool pg = true;
    bool cc_never = false;
    // The initial 0 lies in the past, so the CC bit is set from the start unless a knob says
    // otherwise.
    uint64_t cc_at_ns = 0;              /* CC reads clear until this host-clock time */
    bool rtlrev_set = false, freq_set = false, cram = false;
    uint64_t rtlrev = 0, freq = 0;
    std::vector<std::unique_ptr<ctrl_state>> ctrls;
    // History for tests of the routines that descriptors asked for, oldest first. run_routine
    // keeps it bounded; neither reset nor power clears it.
    std::vector<hw_ctrl_run> runs;
    hw_rings *rings = nullptr;
    // Only counts up, even when the die-replaced knob is cleared, so a chip put in later never
    // takes the number of an earlier one.
    uint32_t replacements = 0;          /* die-replaced settings so far */
    unsigned routine_polls = default_routine_polls;
    /* The firmware card.conf names; the knobs above override it. */
    uint32_t fpga = 0, rtl = 0;
    uint64_t conf_freq = 0;
};

namespace {

die_state &die_of(ctrl_state *c, unsigned s, unsigned ch, unsigned sc)
{
    // Row-major over slice, channel, subchannel. There is no bounds check: callers pass places
    // already checked or looped within range.
    return c->dies[(s * chans + ch) * schans + sc];
}

/* The meta slice's two slices. */
void meta_slices(const hw_ctrl *h, unsigned m, unsigned *a, unsigned *b)
{
    // V2 pairs neighbours: meta slice 1 is slices 2 and 3. V1 interleaves within groups of four:
    // meta slices 0, 1, 2, 3 are slices 0+2, 1+3, 4+6, 5+7.
    if (h->v2) {
        *a = 2 * m;
        *b = 2 * m + 1;
    } else {
        *a = (m / 2) * 4 + (m % 2);
        *b = *a + 2;
    }
}

bool in_reset(const ctrl_state *c)
{
    // Only the exact value 0xFFFF releases the controller. No entry counts as reset, so clearing
    // gw at power-on is enough to hold it there.
    auto it = c->gw.find(gw_dimmreset);
    return it == c->gw.end() || it->second != dimm_released;
}

// Runs at power-on and again whenever the controller leaves reset, so microcode and SRAM must be
// loaded after the release. Needs h->v2 and h->sram_words to be set already.
void slice_power_on(const hw_ctrl *h, slice_state *s)
{
    s->regs.clear();
    s->imem.assign(chans * imem_words, 0);
    s->sram.assign(chans * (size_t)h->sram_words, 0);
    // V1 only; put_map and decode never lead to this array on V2.
    s->map.assign(h->v2 ? 0 : chans * v1_map_words, 0);
    for (auto &ch : s->tables)
        for (auto &t : ch)
            t.clear();
    memset(s->status, 0, sizeof(s->status));
    // Also drops routines that would never end, which is how a hung die gets its status register
    // back after a reset.
    for (auto &ch : s->running)
        for (running_routine &r : ch)
            r = {};
}

// Clears even the registers that outlive a reboot, and by emptying gw puts the controller back
// into reset. Knob settings and die states stay.
void gw_power_on(hw_ctrl *h, ctrl_state *c)
{
    c->gw.clear();
    c->read_addr = 0;
    memset(c->direct_write, 0, sizeof(c->direct_write));
    c->dpp_latched = 0;
    c->misc_status = c->beacon = c->alert_status = 0;
    memset(c->timer_val, 0, sizeof(c->timer_val));
    memset(c->timer_due_ns, 0, sizeof(c->timer_due_ns));
    c->timer_status = c->timer_mask = 0;
    for (slice_state &s : c->slices)
        slice_power_on(h, &s);
}

/* ---- Module controllers ---------------------------------------------------------- */

bool shows_group_regs(const hw_ctrl *h, unsigned slice)
{
    // With groups of three, slices 0, 3, 6 and so on show the watermarks and the DBID's top byte;
    // the two after each read 0 there.
    return !h->groups3 || slice % 3 == 0;
}

// Rounds down: 32 gives 5, 33 gives 5, and both 0 and 1 give 0.
unsigned log2u(uint64_t v)
{
    unsigned n = 0;
    while (v > 1) {
        v >>= 1;
        n++;
    }
    return n;
}

/* Read page size of a slice: fixed on V2, flash-configuration bits 12-16
 * (units of 1 KB) on V1; an unprogrammed V1 word counts as the 1 KB default. */
uint32_t read_page_size(const hw_ctrl *h, const slice_state &s)
{
    if (h->v2)
        return 512;
    // A stored word of 0x8000 has 8 in bits 12-16, so pages are 8 * 1024 = 8192 bytes. A field of
    // 0 is raised to 1, which also keeps the division in run_routine from dividing by zero.
    auto it = s.regs.find(0x8180);
    uint32_t units = it == s.regs.end() ? 0 : (it->second >> 12) & 0x1F;
    return (units ? units : 1) * 1024;
}

uint32_t reg_get(const slice_state &s, uint32_t off)
{
    auto it = s.regs.find(off);
    return it == s.regs.end() ? 0 : it->second;
}

// Changes nothing, so introspection can use it freely. The progress of a running routine is made
// by status_poll, which slice_read calls first for a driver's read.
uint32_t mc_reg_read(const hw_ctrl *h, const slice_state &s, unsigned slice, uint32_t off)
{
    if (off == mc_sink)
        return 0;
    if (off < 0x8000) {
        uint32_t o = off % 0x2000;
        unsigned ch = off / 0x2000;
        // Offset 0x3000 is channel 1 with o = 0x1000, and (0x1000 - 0xC00) / 0x400 = 1: the status
        // of channel 1, subchannel 1.
        if (o >= mc_status && o < mc_status + schans * 0x400 && o % 0x400 == 0)
            return s.status[ch][(o - mc_status) / 0x400];
        // Bit 31 comes from the power-good knob whatever the driver wrote; the other bits read
        // back as written.
        if (!h->v2 && o == mc_v1_power)
            return (reg_get(s, off) & ~power_good) | (s.pg ? power_good : 0);
        return reg_get(s, off);
    }
    switch (off) {
    case mc_rtl:
        return s.rtl_set ? s.rtl : h->rtl;
    case mc_dbid: {
        // The low 24 bits read back as written; the top byte is the part's, or the knob's. A
        // driver write cannot change the top byte.
        uint32_t dbid = s.dbid_set ? s.dbid : h->part->dbid;
        return (reg_get(s, off) & 0x00FFFFFF) | (shows_group_regs(h, slice) ? dbid & 0xFF000000 : 0);
    }
    case mc_wm0:
        return shows_group_regs(h, slice) ? (s.wm_set ? s.wm0 : ZTC_WATERMARK_0) : 0;
    case mc_wm1:
        return shows_group_regs(h, slice) ? (s.wm_set ? s.wm1 : ZTC_WATERMARK_1) : 0;
    case mc_v2_power:
        if (h->v2)
            return (reg_get(s, off) & ~power_good) | (s.pg ? power_good : 0);
        break;
    }
    return reg_get(s, off);
}

// Word k of a channel's map data, whichever memory holds it in this generation. The caller keeps k
// below sram_words on V2 and below 256 on V1.
void put_map(const hw_ctrl *h, slice_state *s, unsigned ch, unsigned k, uint32_t v)
{
    if (h->v2)
        s->sram[ch * h->sram_words + k] = v;
    else
        s->map[ch * v1_map_words + k] = v;
}

/* The ID half the die answers now: the factory's, or a replacement chip's. */
void current_die_id(const hw_ctrl *h, const ctrl_state *c, unsigned slice, unsigned ch, unsigned sc, uint8_t *out)
{
    // The chip's number goes into the serial the ID is made from: the second chip put in uses
    // "<serial>/replaced-2". Only die_id_len / 2 bytes are asked for; the complement is added by
    // routine_output.
    const die_state &d = c->dies[(slice * chans + ch) * schans + sc];
    std::string serial = h->serial;
    if (d.replaced)
        serial += "/replaced-" + std::to_string(d.replaced);
    hw_nand_die_id(serial.c_str(), c->index, slice, ch, sc, out, h->part->die_id_len / 2);
}

/* Identification (9) and die-ID (10) answers of one die into the map data. */
void routine_output(hw_ctrl *h, ctrl_state *c, unsigned slice, unsigned ch, unsigned sc, int routine)
{
    slice_state *s = &c->slices[slice];
    const die_state &d = die_of(c, slice, ch, sc);
    if (routine == 9) {
        // Stays zero for an absent die. That case needs the die to be taken away after the routine
        // started, because a routine started on an absent die never ends.
        uint8_t id[6] = {};
        if (d.present) {
            hw_nand_id_bytes(h->part, id);
            // The maker and device codes come from the die, not the part, so the die-codes knob
            // can make one die look foreign.
            id[0] = d.maker;
            id[1] = d.device;
        }
        if (h->v2) {
            // V2 puts two ID bytes in a word, at bits 0-7 and 16-23: bytes 0x12 and 0x34 give
            // 0x00340012.
            for (unsigned w = 0; w < 3; w++)
                put_map(h, s, ch, w, (uint32_t)id[2 * w] | (uint32_t)id[2 * w + 1] << 16);
        } else {
            // V1 packs four ID bytes into word 0, the first lowest: 0x12 0x34 0x56 0x78 give
            // 0x78563412. The fifth goes alone into word 1 and the sixth is not shown.
            put_map(h, s, ch, 0, id[0] | id[1] << 8 | id[2] << 16 | (uint32_t)id[3] << 24);
            put_map(h, s, ch, 1, id[4]);
        }
        return;
    }
    unsigned len = h->part->die_id_len, half = len / 2, copies = h->part->die_id_copies;
    // Each copy is the ID half followed by its bitwise complement; the copies lie end to end. An
    // absent die leaves zeros, which fail a complement check.
    std::vector<uint8_t> bytes((size_t)len * copies, 0);
    if (d.present && half) {
        // Room for a half of at most 16 bytes, so the part's die_id_len must not exceed 32.
        uint8_t idb[16];
        current_die_id(h, c, slice, ch, sc, idb);
        for (unsigned k = 0; k < copies; k++) {
            uint8_t *p = &bytes[(size_t)k * len];
            memcpy(p, idb, half);
            for (unsigned j = 0; j < half; j++)
                p[half + j] = (uint8_t)~idb[j];
            // Flipping one bit of the complement is enough to spoil this copy while its ID half
            // and the other copies stay good: an ID byte 0x5A should pair with 0xA5 and now pairs
            // with 0xA4.
            if (d.corrupt_copies & (1u << k))
                p[half] ^= 0x01;
        }
    }
    // Words past the end of the channel's memory are dropped instead of running into the next
    // channel.
    unsigned words = (unsigned)bytes.size() / 4, room = h->v2 ? h->sram_words : v1_map_words;
    for (unsigned w = 0; w < words && w < room; w++) {
        const uint8_t *p = &bytes[w * 4];
        put_map(h, s, ch, w, p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24);
    }
}

// Lands a routine's result. The answer goes into the map data along with the status, under the
// same lock, so a driver that sees success finds the data there.
void routine_end(hw_ctrl *h, ctrl_state *c, unsigned slice, unsigned ch, unsigned sc)
{
    slice_state *s = &c->slices[slice];
    running_routine &run = s->running[ch][sc];
    if (run.routine == 9 || run.routine == 10)
        routine_output(h, c, slice, ch, sc, run.routine);
    s->status[ch][sc] = run.status;
    // Must come last: the routine number and the status are read from this same record.
    run = {};
}

/* A read of a subchannel status register is one poll of the routine
 * running there. */
void status_poll(hw_ctrl *h, ctrl_state *c, unsigned slice, uint32_t off)
{
    // Offsets from 0x8000 up would give a channel above 3 and index past the running table.
    if (off >= 0x8000)
        return;
    uint32_t o = off % 0x2000;
    if (o < mc_status || o >= mc_status + schans * 0x400 || o % 0x400)
        return;
    unsigned ch = off / 0x2000, sc = (o - mc_status) / 0x400;
    running_routine &run = c->slices[slice].running[ch][sc];
    if (!run.active || run.forever)
        return;
    // The poll is counted before the register is read. With the default of 2, the first and second
    // polls read 0 and the third ends the routine and reads the result.
    if (run.left) {
        run.left--;
        return;
    }
    routine_end(h, c, slice, ch, sc);
}

/* A descriptor write with bit 31: run the routine at the DMA control's slot. */
void run_routine(hw_ctrl *h, ctrl_state *c, unsigned slice, unsigned ch, uint32_t desc)
{
    // Depends on earlier writes: the microcode must be in IMEM and the DMA control must name the
    // slot before the descriptor is written.
    slice_state *s = &c->slices[slice];
    uint32_t ctl = reg_get(*s, ch * 0x2000 + mc_dma_ctl);
    // The slot is in bits 16-23 on V2 and bits 24-27 on V1. V2 can name slots up to 255, of which
    // only 0-15 exist.
    unsigned slot = h->v2 ? (ctl >> 16) & 0xFF : (ctl >> 24) & 0xF;
    uint32_t block = h->v2 ? desc & 0x3FFFFFFF : desc & 0x1FFFFFF;
    // The subchannel is the top two bits of the block's place among the read pages of all four
    // subchannels. With schan_bytes 4096 and 512-byte pages there are 32 of them, so w = 5 and
    // block 0x18 gives (0x18 >> 3) & 3 = 3. A w below 2 would make the shift negative, hence
    // subchannel 0.
    unsigned w = log2u(h->part->schan_bytes * 4 / read_page_size(h, *s));
    unsigned sc = w >= 2 ? (block >> (w - 2)) & 3 : 0;

    int routine = -1;
    if (slot < imem_words / 16) {
        // The header is read through the stuck bit, so a faulty IMEM can hide a routine or turn it
        // into another one. 0xC0DE0109 is a header of kind 1, routine 9.
        uint32_t hdr = s->imem_stuck.apply(s->imem[ch * imem_words + 16 * slot]);
        unsigned kind = (hdr >> 8) & 0xFF;
        if ((hdr & 0xFFFF0000) == imem_magic && (kind == 1 || kind == 2))
            routine = (int)(hdr & 0xFF);
    }
    /* The status shows busy from the start; how the routine ends is known
     * now and lands once it has had its time. */
    s->status[ch][sc] = 0;
    running_routine &run = s->running[ch][sc];
    // A descriptor replaces a routine still running on the subchannel; the old one's answer and
    // status never land.
    run = {};
    uint32_t st = 0;
    // With no routine recognised in the slot, nothing becomes active and the status stays 0
    // however often it is polled.
    if (routine >= 0) {
        const die_state &d = die_of(c, slice, ch, sc);
        st = st_success;
        // Only routine 8 looks at the reset knob. A hang is expressed as status 0, which marks the
        // run as never ending.
        if (routine == 8)
            st = d.reset == RESET_FAIL ? st_failed : d.reset == RESET_HANG ? 0 : st_success;
        // Checked last, so absence wins over the reset knob.
        if (!d.present)
            st = 0;
        run = {true, st == 0, routine, h->routine_polls, st};
        // With routine-polls at 0 the result lands within the descriptor write itself. A routine
        // that never ends is left running even then.
        if (!h->routine_polls && st)
            routine_end(h, c, slice, ch, sc);
    }
    // At 65536 entries the older half goes in one step, leaving 32768, so the cost of moving the
    // rest is not paid on each start.
    if (h->runs.size() >= max_runs)
        h->runs.erase(h->runs.begin(), h->runs.begin() + max_runs / 2);
    // Records the outcome decided at the start, before it shows in the status register: 0 for one
    // that never ends, and routine -1 when the slot held none.
    h->runs.push_back({c->index, slice, ch, sc, slot, routine, st});
}

void mc_reg_write(hw_ctrl *h, ctrl_state *c, unsigned slice, uint32_t off, uint32_t v)
{
    slice_state *s = &c->slices[slice];
    // These reads are computed or fixed at 0, so the writes are dropped. The DBID register is not
    // in the list because its low 24 bits can be written.
    if (off == mc_sink || off == mc_rtl || off == mc_wm0 || off == mc_wm1)
        return;
    if (off < 0x8000) {
        uint32_t o = off % 0x2000;
        unsigned ch = off / 0x2000;
        // Any value written clears the status to 0. A routine still running is not cancelled and
        // will overwrite the 0 when it ends.
        if (o >= mc_status && o < mc_status + schans * 0x400 && o % 0x400 == 0) {
            s->status[ch][(o - mc_status) / 0x400] = 0;
            return;
        }
        int t = o == mc_col_off ? 0 : o == mc_rr_a ? 1 : o == mc_rr_b ? 2 : -1;
        if (t >= 0) {
            std::deque<uint32_t> &q = s->tables[ch][t];
            q.push_back(v);
            // At the 17th value the oldest goes, so the 16 most recent are kept in order.
            if (q.size() > table_keep)
                q.pop_front();
        }
        s->regs[off] = v;
        // Bit 31 starts the routine; without it the descriptor is merely stored.
        if (o == mc_dma_desc && (v & 0x80000000u))
            run_routine(h, c, slice, ch, v);
        return;
    }
    s->regs[off] = v;
}

enum space { SP_REG, SP_MAP, SP_IMEM, SP_SRAM };

struct decoded {
    space sp;
    unsigned ch;
    uint32_t idx;           /* register offset or word */
};

// Splits a direct-access address into space, channel and index, by generation. False means an SRAM
// word the device doesn't have: it is reported as a hard error, and the read gives 0 or the write
// is lost.
bool decode(hw_ctrl *h, uint32_t a, decoded *d)
{
    if (h->v2) {
        // SRAM must be tested first: with bit 22 set, bit 21 is part of the channel number.
        // 0x500040 is SRAM channel 1, word 1; 0x204040 is IMEM channel 1, word 1.
        if (a & (1u << 22))
            *d = {SP_SRAM, (a >> 20) & 3, (a >> 6) & 0x3FFF};
        else if (a & (1u << 21))
            *d = {SP_IMEM, (a >> 14) & 3, (a >> 6) & 0xFF};
        else
            *d = {SP_REG, 0, a & 0xFFFF};
    } else {
        // V1 has a separate map space, and bits 22-23 choose among the four: 0x404080 is the map
        // of channel 1, word 2.
        switch ((a >> 22) & 3) {
        case 0: *d = {SP_REG, 0, a & 0xFFFF}; break;
        case 1: *d = {SP_MAP, (a >> 14) & 3, (a >> 6) & 0xFF}; break;
        case 2: *d = {SP_IMEM, (a >> 14) & 3, (a >> 6) & 0xFF}; break;
        default: *d = {SP_SRAM, (a >> 19) & 3, (a >> 6) & 0x1FFF}; break;
        }
    }
    // The index field is wider than the memory: 14 bits reach 16383 on V2 and 13 bits reach 8191
    // on V1. The other spaces' indexes cannot overrun.
    if (d->sp == SP_SRAM && d->idx >= h->sram_words) {
        hw_hard_error(h->card, "module controller address 0x%08x: SRAM word %u beyond the %u words", a, d->idx,
                      h->sram_words);
        return false;
    }
    return true;
}

/* `poll`: a driver's read, which moves a running routine on (an
 * introspection read does not). */
uint32_t slice_read(hw_ctrl *h, ctrl_state *c, unsigned slice, uint32_t a, bool poll)
{
    decoded d;
    // The slice test comes before anything indexes c->slices, as slice numbers from meta_slices
    // may lie past the last slice.
    if (slice >= h->nslices || !decode(h, a, &d))
        return 0;
    // Must precede the register read, so that the poll that ends a routine also returns its
    // status.
    if (poll && d.sp == SP_REG)
        status_poll(h, c, slice, d.idx);
    const slice_state &s = c->slices[slice];
    switch (d.sp) {
    case SP_REG: return mc_reg_read(h, s, slice, d.idx);
    case SP_MAP: return s.map[d.ch * v1_map_words + d.idx];
    case SP_IMEM: return s.imem_stuck.apply(s.imem[d.ch * imem_words + d.idx]);
    default: return s.sram_stuck.apply(s.sram[d.ch * h->sram_words + d.idx]);
    }
}

// Stores the word as given; stuck bits act on reading. Only register writes have side effects,
// such as starting a routine.
void slice_write(hw_ctrl *h, ctrl_state *c, unsigned slice, uint32_t a, uint32_t v)
{
    decoded d;
    if (slice >= h->nslices || !decode(h, a, &d))
        return;
    slice_state &s = c->slices[slice];
    switch (d.sp) {
    case SP_REG: mc_reg_write(h, c, slice, d.idx, v); break;
    case SP_MAP: s.map[d.ch * v1_map_words + d.idx] = v; break;
    case SP_IMEM: s.imem[d.ch * imem_words + d.idx] = v; break;
    default: s.sram[d.ch * h->sram_words + d.idx] = v; break;
    }
}

/* ---- Gateway registers ------------------------------------------------------------ */

struct block_ctx {
    // What the frame hands back on an access; one per controller, shared by all of its register
    // blocks.
    hw_ctrl *h;
    ctrl_state *c;
};

/* Which direct-access register of which set a window offset is, or -1. */
int direct_reg(uint32_t off, unsigned *m)
{
    // Sets *m only for offsets within the sets' span; the callers start it at 0.
    if (off < gw_direct || off >= gw_direct + max_metas * gw_direct_stride)
        return -1;
    uint32_t o = (off - gw_direct) % gw_direct_stride;
    *m = (off - gw_direct) / gw_direct_stride;
    // DIMM reset 0x40200 is inside the span but leaves the remainder 0xA00, so it gives -1 and is
    // handled as an ordinary register.
    return o == 0 ? 0 : o == 0x10 ? 1 : o == 0x20 ? 2 : -1;
}

uint64_t gw_frequency_of(const hw_ctrl *h)
{
    return h->freq_set ? h->freq : h->conf_freq;
}

/* The timers count controller clocks: gwfrequency's low byte in MHz,
 * halved on controller 1. */
uint64_t timer_clock_mhz(const hw_ctrl *h, const ctrl_state *c)
{
    // A low byte of 200 gives 200 MHz on controller 0 and 100 MHz on controller 1. 0 means no
    // clock, which the timer write checks before dividing.
    uint64_t mhz = gw_frequency_of(h) & 0xFF;
    return c->index == 1 ? mhz >> 1 : mhz;
}

/* Status with every timer due by now counted as fired. */
uint64_t timer_status_now(const ctrl_state *c, uint64_t now, uint64_t *fired)
{
    // Changes no state: a status read can show an expired timer while timers_update still has it
    // to fire and count.
    uint64_t st = c->timer_status;
    *fired = 0;
    for (unsigned t = 0; t < gw_timers; t++)
        if (c->timer_due_ns[t] && now >= c->timer_due_ns[t])
            *fired |= 1u << t;
    return st | *fired;
}

/* Fires the timers that are due; returns how many interrupts to raise once
 * the lock is dropped. */
unsigned timers_update(ctrl_state *c)
{
    uint64_t fired;
    c->timer_status = timer_status_now(c, hw_now_ns(), &fired);
    unsigned raise = 0;
    for (unsigned t = 0; t < gw_timers; t++)
        if (fired & (1u << t)) {
            // Clearing the deadline makes a timer fire once; it starts again only when its value
            // register is written.
            c->timer_due_ns[t] = 0;
            // A timer with its mask bit clear still sets its status bit but raises nothing.
            if (c->timer_mask & (1u << t))
                raise++;
        }
    return raise;
}

bool board_cc_set(const hw_ctrl *h)
{
    return !h->cc_never && hw_now_ns() >= h->cc_at_ns;
}

// Value of an 8-byte register, offset aligned to 8. The caller holds h->lock. poll is true only
// for a driver's read; merges and introspection leave it false so that looking doesn't move a
// routine on.
uint64_t gw_read64(hw_ctrl *h, ctrl_state *c, uint32_t off, bool poll = false)
{
    unsigned m = 0;
    int dr = direct_reg(off, &m);
    if (dr == 0)
        return c->direct_write[m];
    if (off >= gw_timer_val && off < gw_timer_val + gw_timers * 0x10 && off % 0x10 == 0)
        return c->timer_val[(off - gw_timer_val) / 0x10];
    if (dr == 2) {
        // The slices cannot be reached in reset, and sets past the last meta slice have no slices
        // behind them; both read 0.
        if (in_reset(c) || m >= h->nmetas)
            return 0;
        unsigned a, b;
        meta_slices(h, m, &a, &b);
        // One read serves two slices at the same address: the first slice's word in bits 0-31, the
        // second's in bits 32-63.
        return (uint64_t)slice_read(h, c, a, c->read_addr, poll) |
               (uint64_t)slice_read(h, c, b, c->read_addr, poll) << 32;
    }
    if (hw_rings_owns(off))
        return hw_rings_reg_read(h->rings, c->index, off);
    // Cases that don't apply to this generation or controller break out to the plain stored value
    // at the end.
    switch (off) {
    case gw_beacon:
        if (c->index == 0)
            return c->beacon;
        break;
    case gw_alert_status:
        if (h->v2)
            return c->alert_status;
        break;
    case gw_rtlrev:
        return h->rtlrev_set ? h->rtlrev : h->fpga;
    case gw_frequency:
        return gw_frequency_of(h);
    case gw_boardid:
        // Computed on each read from the knobs and the controller count, so a CC delay runs out
        // without anything having to set the bit.
        if (h->v2)
            return (h->pg ? board_pg : 0) | (board_cc_set(h) ? board_cc : 0) | (h->nctrl == 2 ? board_two : 0);
        break;
    case gw_timer_status: {
        uint64_t fired;
        return timer_status_now(c, hw_now_ns(), &fired);
    }
    case gw_timer_mask:
        return c->timer_mask;
    case gw_misc_status:
        // The CRAM knob shows as bit 0 here without being stored in misc_status, so turning it off
        // removes its bit alone.
        if (h->v2)
            return c->misc_status | (h->cram ? 1 : 0);
        break;
    case gw_dpp:
        if (h->v2) {
            auto it = c->gw.find(off);
            // After 0x111 is written it reads 0x111; after a following 0 it still reads 0x100,
            // because bit 8 is latched.
            return ((it == c->gw.end() ? 0 : it->second) & dpp_readback) | c->dpp_latched;
        }
        break;
    }
    auto it = c->gw.find(off);
    return it == c->gw.end() ? 0 : it->second;
}

/* `full` is the register's new 64-bit value; `hi_written` says the access
 * reached bits 32-63 (an 8-byte write, or the upper 4 bytes). */
void gw_write64(hw_ctrl *h, ctrl_state *c, uint32_t off, uint64_t full, bool lo_written, bool hi_written)
{
    // Order matters: read-only registers and the queue engine's are sorted out before the generic
    // store at the end, which accepts whatever is left. The caller holds h->lock.
    unsigned m = 0;
    int dr = direct_reg(off, &m);
    if (dr == 2) {
        hw_hard_error(h->card, "write of slicedirectreaddata%X (controller %u): read-only", m, c->index);
        return;
    }
    if (off == gw_rtlrev || off == gw_frequency || (h->v2 && (off == gw_boardid || off == gw_misc_status)))
        return;
    if (hw_rings_owns(off)) {
        // A write of the upper half carries the low half as it was just read. The status register
        // therefore gets only writes that really reached its low half.
        if (off != hw_rings_intr_status || lo_written)
            hw_rings_reg_write(h->rings, c->index, off, full);
        return;
    }
    if (off == gw_beacon && c->index == 0) {
        c->beacon = full & 0xFFFFFFFFu;
        return;
    }
    if (h->v2 && off == gw_alert_status) {
        // Writing 1 clears a bit, writing 0 leaves it.
        c->alert_status &= ~full;
        return;
    }
    if (dr == 0) {
        // Stored even in reset or for a set without slices, because the register itself reads back
        // and is kept across a reboot.
        c->direct_write[m] = full;
        // The low half is the address and the high half the data, so the write goes out when the
        // high half arrives. A driver using 4-byte writes must write the address first, then the
        // data.
        if (hi_written && !in_reset(c) && m < h->nmetas) {
            unsigned a, b;
            meta_slices(h, m, &a, &b);
            // Both slices of the pair get the same word at the same address: 0x1234567800000040
            // writes 0x12345678 to address 0x40 in each.
            slice_write(h, c, a, (uint32_t)full, (uint32_t)(full >> 32));
            slice_write(h, c, b, (uint32_t)full, (uint32_t)(full >> 32));
        }
        return;
    }
    if (off >= gw_timer_val && off < gw_timer_val + gw_timers * 0x10 && off % 0x10 == 0) {
        unsigned t = (off - gw_timer_val) / 0x10;
        // The time is the count times 1000 / MHz, in ns and rounded up: 1000 clocks at 200 MHz are
        // 5000 ns, one clock at 3 MHz is 334 ns. Writing 0 stops the timer.
        uint64_t mhz = timer_clock_mhz(h, c);
        c->timer_val[t] = full;
        /* Without a clock a started timer never runs out. */
        c->timer_due_ns[t] = full && mhz ? hw_now_ns() + (full * 1000 + mhz - 1) / mhz : 0;
        // The new deadline may be earlier than the one own_tick last returned to the queue engine.
        hw_rings_kick(h->rings);
        return;
    }
    if (off == gw_timer_status) {
        c->timer_status &= ~full;
        return;
    }
    if (off == gw_timer_mask) {
        c->timer_mask = full & 0xF;
        return;
    }
    // Setting bit 8 latches it; the write then goes on to the plain store, which holds bits 0 and
    // 4 for reading back.
    if (h->v2 && off == gw_dpp)
        c->dpp_latched |= full & dpp_enabled;
    if (off == gw_dimmreset) {
        bool was = in_reset(c);
        c->gw[off] = full;
        // Only the step from reset to released wipes the slices and the controller's rings.
        // Writing 0xFFFF again while released changes nothing, and entering reset leaves the
        // contents until the next release.
        if (was && !in_reset(c)) {
            for (slice_state &s : c->slices)
                slice_power_on(h, &s);
            hw_rings_ctrl_reset(h->rings, c->index);
        }
        return;
    }
    c->gw[off] = full;
    // An upper-half write leaves the address alone. dr 1 matches the register of whichever set, as
    // the address is shared.
    if (dr == 1 && lo_written)
        c->read_addr = (uint32_t)full;
}

/* Until the secondary endpoint is started, controller 1's window is dead:
 * reads give 0 and writes are lost, so a skipped start shows. */
bool window_live(hw_card *card, const hw_ctrl *h, const ctrl_state *c)
{
    // V1 and controller 0 are live at once. On V2 controller 1 waits for the secondary endpoint;
    // this is asked before h->lock is taken.
    return !h->v2 || c->index == 0 || hw_i2c_secondary_started(card);
}

/* A fired timer whose mask bit is set posts a misc response. */
void post_timers(hw_ctrl *h, ctrl_state *c)
{
    for (unsigned n = timers_update(c); n; n--)
        hw_rings_post_misc(h->rings, c->index);
}

uint64_t gw_mmio_read(hw_card *card, void *ctx, uint32_t off, unsigned width)
{
    block_ctx *b = static_cast<block_ctx *>(ctx);
    if (!window_live(card, b->h, b->c))
        return 0;
    uint64_t v;
    uint32_t rel = off - b->c->base;
    {
        std::lock_guard<std::mutex> g(b->h->lock);
        // Expired timers are fired before the access, so a driver's read or write meets their
        // status already up to date.
        post_timers(b->h, b->c);
        // A 4-byte read fetches the whole register, too. Reading both halves of the direct read
        // data separately therefore counts as two polls of a status register.
        v = gw_read64(b->h, b->c, rel & ~7u, true);
    }
    return width == 4 && (rel & 4) ? v >> 32 : v;
}

void gw_mmio_write(hw_card *card, void *ctx, uint32_t off, unsigned width, uint64_t val)
{
    block_ctx *b = static_cast<block_ctx *>(ctx);
    if (!window_live(card, b->h, b->c))
        return;
    {
        std::lock_guard<std::mutex> g(b->h->lock);
        post_timers(b->h, b->c);
        uint32_t rel = off - b->c->base, reg = rel & ~7u;
        if (width == 8) {
            gw_write64(b->h, b->c, reg, val, true, true);
        } else {
            /* Registers the model computes merge with what a read gives;
             * write-1-to-clear bits only with the half written. */
            uint64_t old = reg == gw_timer_status || reg == gw_alert_status ? 0 : gw_read64(b->h, b->c, reg);
            // The written half replaces its part of the old value: 0x12 written to the upper half
            // over 0x0000000100000005 gives 0x0000001200000005. The read for the merge passes no
            // poll, so it can't move a routine on.
            bool hi = rel & 4;
            uint64_t full =
                hi ? (old & 0xFFFFFFFFull) | val << 32 : (old & ~0xFFFFFFFFull) | (val & 0xFFFFFFFFull);
            gw_write64(b->h, b->c, reg, full, !hi, hi);
        }
    }
}

/* ---- Knobs ------------------------------------------------------------------------ */

/* Parses CTRL SLICE [CHAN SCHAN] at the front of args. */
bool parse_place(hw_ctrl *h, const std::vector<std::string> &args, bool die, size_t nmore, unsigned *ctrl,
                 unsigned *slice, unsigned *ch, unsigned *sc, std::string *err)
{
    // Two place arguments, or four for a die, plus the knob's own values: die-codes needs 4 + 2 =
    // 6. The count must match exactly, so the callers can index args without checking.
    size_t need = (die ? 4 : 2) + nmore;
    uint64_t v[4] = {};
    if (args.size() != need) {
        *err = "takes " + std::to_string(need) + " arguments";
        return false;
    }
    // Largest values allowed, inclusive.
    uint64_t max[4] = {h->nctrl - 1u, h->nslices - 1u, chans - 1, schans - 1};
    const char *names[4] = {"controller", "slice", "channel", "subchannel"};
    for (unsigned i = 0; i < (die ? 4u : 2u); i++)
        if (!hw_parse_num(args[i], max[i], &v[i])) {
            *err = std::string("bad ") + names[i] + " " + args[i];
            return false;
        }
    *ctrl = (unsigned)v[0];
    *slice = (unsigned)v[1];
    // Null for knobs on a whole slice, whose v[2] and v[3] were never parsed.
    if (ch)
        *ch = (unsigned)v[2];
    if (sc)
        *sc = (unsigned)v[3];
    return true;
}

// The order is relied upon: kinds from K_DIE_ABSENT on take a die's place, and the argument counts
// and ctrl_knobs are indexed by kind.
enum knob_kind {
    K_WATERMARK, K_DBID, K_RTL, K_POWER_GOOD, K_IMEM_STUCK, K_SRAM_STUCK,
    K_DIE_ABSENT, K_DIE_CODES, K_DIE_DIEID, K_DIE_RESET, K_DIE_REPLACED, K_KINDS
};

struct knob_ctx {
    hw_ctrl *h;
    knob_kind kind;
};

// Resets every die of the controller, faults included; knob_clear puts back the fields that belong
// to other knobs. Channels beyond the device's count become absent.
void dies_default(hw_ctrl *h, ctrl_state *c)
{
    c->dies.assign((size_t)h->nslices * chans * schans, die_state{});
    for (unsigned s = 0; s < h->nslices; s++)
        for (unsigned ch = 0; ch < chans; ch++)
            for (unsigned sc = 0; sc < schans; sc++) {
                die_state &d = die_of(c, s, ch, sc);
                d.maker = h->part->maker;
                d.device = h->part->device;
                d.present = ch < h->dev->channels;
            }
}

int knob_set(hw_card *, void *ctx, const std::vector<std::string> &args, std::string *err)
{
    knob_ctx *k = static_cast<knob_ctx *>(ctx);
    hw_ctrl *h = k->h;
    bool die = k->kind >= K_DIE_ABSENT;
    // Values after the place, in knob_kind order: two for the watermark, none for die-absent and
    // die-replaced.
    static const size_t more[K_KINDS] = {2, 1, 1, 1, 2, 2, 0, 2, 1, 1, 0};
    unsigned ci, si, ch = 0, sc = 0;
    // Runs before the lock is taken; it reads only the counts fixed when the card was attached.
    if (!parse_place(h, args, die, more[k->kind], &ci, &si, die ? &ch : nullptr, die ? &sc : nullptr, err))
        return -EINVAL;
    // Index in args of the first value after the place.
    size_t at = die ? 4 : 2;
    uint64_t a = 0, b = 0;
    auto num = [&](size_t i, uint64_t max, uint64_t *out) {
        if (hw_parse_num(args[at + i], max, out))
            return true;
        *err = "bad value " + args[at + i];
        return false;
    };
    std::lock_guard<std::mutex> g(h->lock);
    ctrl_state *c = h->ctrls[ci].get();
    slice_state &s = c->slices[si];
    switch (k->kind) {
    case K_WATERMARK:
        // Both values are parsed before either is stored, so a bad second one leaves the knob as
        // it was.
        if (!num(0, 0xFFFFFFFF, &a) || !num(1, 0xFFFFFFFF, &b))
            return -EINVAL;
        s.wm_set = true;
        s.wm0 = (uint32_t)a;
        s.wm1 = (uint32_t)b;
        break;
    case K_DBID:
        if (!num(0, 0xFFFFFFFF, &a))
            return -EINVAL;
        s.dbid_set = true;
        s.dbid = (uint32_t)a;
        break;
    case K_RTL:
        if (!num(0, 0xFFFFFFFF, &a))
            return -EINVAL;
        s.rtl_set = true;
        s.rtl = (uint32_t)a;
        break;
    case K_POWER_GOOD:
        if (!num(0, 1, &a))
            return -EINVAL;
        s.pg = a;
        break;
    case K_IMEM_STUCK:
    case K_SRAM_STUCK:
        if (!num(0, 31, &a) || !num(1, 1, &b))
            return -EINVAL;
        (k->kind == K_IMEM_STUCK ? s.imem_stuck : s.sram_stuck) = {(int)a, b != 0};
        break;
    case K_DIE_ABSENT:
        die_of(c, si, ch, sc).present = false;
        break;
    case K_DIE_CODES:
        if (!num(0, 0xFF, &a) || !num(1, 0xFF, &b))
            return -EINVAL;
        die_of(c, si, ch, sc).maker = (uint8_t)a;
        die_of(c, si, ch, sc).device = (uint8_t)b;
        break;
    case K_DIE_DIEID:
        if (!num(0, 31, &a))
            return -EINVAL;
        // Adds to the copies already corrupted: copies 0 and 2 in turn give the mask 0x5.
        die_of(c, si, ch, sc).corrupt_copies |= 1u << a;
        break;
    case K_DIE_REPLACED:
        /* Each replacement is another chip: a second one differs from the first. */
        die_of(c, si, ch, sc).replaced = ++h->replacements;
        break;
    case K_DIE_RESET:
        if (args[at] == "fail")
            die_of(c, si, ch, sc).reset = RESET_FAIL;
        else if (args[at] == "hang")
            die_of(c, si, ch, sc).reset = RESET_HANG;
        else {
            *err = "takes fail or hang";
            return -EINVAL;
        }
        break;
    default:
        break;
    }
    return 0;
}

// Clears the knob at every place at once; there is no clearing of a single slice or die.
void knob_clear(hw_card *, void *ctx)
{
    knob_ctx *k = static_cast<knob_ctx *>(ctx);
    hw_ctrl *h = k->h;
    std::lock_guard<std::mutex> g(h->lock);
    for (auto &cp : h->ctrls) {
        for (slice_state &s : cp->slices) {
            switch (k->kind) {
            case K_WATERMARK: s.wm_set = false; break;
            case K_DBID: s.dbid_set = false; break;
            case K_RTL: s.rtl_set = false; break;
            case K_POWER_GOOD: s.pg = true; break;
            case K_IMEM_STUCK: s.imem_stuck = {}; break;
            case K_SRAM_STUCK: s.sram_stuck = {}; break;
            default: break;
            }
        }
        if (k->kind >= K_DIE_ABSENT) {
            /* Back to the defaults in this knob's fields only. */
            std::vector<die_state> was = cp->dies;
            // Rewrites all the fields, which is why the old states were copied first and the other
            // knobs' fields are restored from them below.
            dies_default(h, cp.get());
            for (size_t i = 0; i < was.size(); i++) {
                die_state &d = cp->dies[i];
                const die_state &o = was[i];
                if (k->kind != K_DIE_ABSENT)
                    d.present = o.present;
                if (k->kind != K_DIE_CODES) {
                    d.maker = o.maker;
                    d.device = o.device;
                }
                if (k->kind != K_DIE_DIEID)
                    d.corrupt_copies = o.corrupt_copies;
                if (k->kind != K_DIE_RESET)
                    d.reset = o.reset;
                if (k->kind != K_DIE_REPLACED)
                    d.replaced = o.replaced;
            }
        }
    }
}

// Lists only the places that differ from the default, each starting CTRL/SLICE or
// CTRL/SLICE/CHAN/SCHAN, or "none".
std::string knob_show(hw_card *, void *ctx)
{
    knob_ctx *k = static_cast<knob_ctx *>(ctx);
    hw_ctrl *h = k->h;
    std::lock_guard<std::mutex> g(h->lock);
    std::string out;
    char b[96];
    auto add = [&](const char *t) { out += (out.empty() ? "" : ", ") + std::string(t); };
    for (auto &cp : h->ctrls) {
        for (unsigned si = 0; si < h->nslices; si++) {
            const slice_state &s = cp->slices[si];
            b[0] = 0;
            switch (k->kind) {
            case K_WATERMARK:
                if (s.wm_set)
                    snprintf(b, sizeof(b), "%u/%u 0x%08x 0x%08x", cp->index, si, s.wm0, s.wm1);
                break;
            case K_DBID:
                if (s.dbid_set)
                    snprintf(b, sizeof(b), "%u/%u 0x%08x", cp->index, si, s.dbid);
                break;
            case K_RTL:
                if (s.rtl_set)
                    snprintf(b, sizeof(b), "%u/%u 0x%x", cp->index, si, s.rtl);
                break;
            case K_POWER_GOOD:
                if (!s.pg)
                    snprintf(b, sizeof(b), "%u/%u 0", cp->index, si);
                break;
            case K_IMEM_STUCK:
            case K_SRAM_STUCK: {
                const stuck_bit &st = k->kind == K_IMEM_STUCK ? s.imem_stuck : s.sram_stuck;
                if (st.bit >= 0)
                    snprintf(b, sizeof(b), "%u/%u bit %d at %d", cp->index, si, st.bit, st.level);
                break;
            }
            default:
                for (unsigned ch = 0; ch < chans; ch++)
                    for (unsigned sc = 0; sc < schans; sc++) {
                        const die_state &d = die_of(cp.get(), si, ch, sc);
                        char e[64] = "";
                        // Dies on channels the device doesn't have are absent by default and so
                        // are not listed as a setting.
                        if (k->kind == K_DIE_ABSENT && !d.present && ch < h->dev->channels)
                            snprintf(e, sizeof(e), "%u/%u/%u/%u", cp->index, si, ch, sc);
                        if (k->kind == K_DIE_CODES && (d.maker != h->part->maker || d.device != h->part->device))
                            snprintf(e, sizeof(e), "%u/%u/%u/%u 0x%02x 0x%02x", cp->index, si, ch, sc, d.maker,
                                     d.device);
                        if (k->kind == K_DIE_DIEID && d.corrupt_copies)
                            snprintf(e, sizeof(e), "%u/%u/%u/%u copies 0x%x", cp->index, si, ch, sc,
                                     d.corrupt_copies);
                        if (k->kind == K_DIE_REPLACED && d.replaced)
                            snprintf(e, sizeof(e), "%u/%u/%u/%u", cp->index, si, ch, sc);
                        if (k->kind == K_DIE_RESET && d.reset != RESET_OK)
                            snprintf(e, sizeof(e), "%u/%u/%u/%u %s", cp->index, si, ch, sc,
                                     d.reset == RESET_FAIL ? "fail" : "hang");
                        if (e[0])
                            add(e);
                    }
                break;
            }
            if (b[0])
                add(b);
        }
    }
    return out.empty() ? "none" : out;
}

// Indexed by knob_kind, which is also the kind stored in the matching context: an entry out of
// order would set another knob.
const hw_knob_desc ctrl_knobs[K_KINDS] = {
    {"ctrl-watermark", "CTRL SLICE W0 W1", knob_set, knob_clear, knob_show},
    {"ctrl-dbid", "CTRL SLICE DBID", knob_set, knob_clear, knob_show},
    {"ctrl-rtl", "CTRL SLICE REV", knob_set, knob_clear, knob_show},
    {"ctrl-power-good", "CTRL SLICE 0|1", knob_set, knob_clear, knob_show},
    {"ctrl-imem-stuck", "CTRL SLICE BIT 0|1", knob_set, knob_clear, knob_show},
    {"ctrl-sram-stuck", "CTRL SLICE BIT 0|1", knob_set, knob_clear, knob_show},
    {"die-absent", "CTRL SLICE CHAN SCHAN", knob_set, knob_clear, knob_show},
    {"die-codes", "CTRL SLICE CHAN SCHAN MAKER DEVICE", knob_set, knob_clear, knob_show},
    {"die-dieid-corrupt", "CTRL SLICE CHAN SCHAN COPY", knob_set, knob_clear, knob_show},
    {"die-reset", "CTRL SLICE CHAN SCHAN fail|hang", knob_set, knob_clear, knob_show},
    {"die-replaced", "CTRL SLICE CHAN SCHAN", knob_set, knob_clear, knob_show},
};

/* Card-wide knobs: the board's power bits, the gateway's revision and
 * clock, the misc mark a frozen port leaves and the CRAM error. */
enum card_knob_kind {
    CK_PG, CK_CC, CK_RTLREV, CK_FREQ, CK_MISC_MARK, CK_CRAM, CK_MISC_STATUS, CK_ALERT, CK_ROUTINE_POLLS, CK_KINDS
};

struct card_knob_ctx {
    hw_ctrl *h;
    card_knob_kind kind;
};

// The lock is held throughout, parsing included; the calls to gw_read64 and the queue engine are
// made under it.
int card_knob_set(hw_card *, void *ctx, const std::vector<std::string> &args, std::string *err)
{
    card_knob_ctx *k = static_cast<card_knob_ctx *>(ctx);
    hw_ctrl *h = k->h;
    uint64_t v = 0;
    bool one = args.size() == 1;
    std::lock_guard<std::mutex> g(h->lock);
    switch (k->kind) {
    case CK_PG:
        if (!one || !hw_parse_num(args[0], 1, &v)) {
            *err = "takes 0 or 1";
            return -EINVAL;
        }
        h->pg = v;
        return 0;
    case CK_CC:
        if (one && args[0] == "never") {
            // Leaves cc_at_ns alone, as board_cc_set looks at cc_never first.
            h->cc_never = true;
            return 0;
        }
        if (!one || !hw_parse_num(args[0], 1000000, &v)) {
            *err = "takes never or the seconds of host clock until it sets";
            return -EINVAL;
        }
        h->cc_never = false;
        // Counts from now: 5 sets the bit five seconds of host clock from here, 0 sets it at once.
        h->cc_at_ns = hw_now_ns() + v * 1000000000ULL;
        return 0;
    case CK_RTLREV:
    case CK_FREQ:
        if (!one || !hw_parse_num(args[0], ~0ULL, &v)) {
            *err = "takes a value";
            return -EINVAL;
        }
        (k->kind == CK_RTLREV ? h->rtlrev_set : h->freq_set) = true;
        (k->kind == CK_RTLREV ? h->rtlrev : h->freq) = v;
        return 0;
    case CK_MISC_MARK:
        if (!one || !hw_parse_num(args[0], h->nctrl - 1u, &v)) {
            *err = "takes a controller";
            return -EINVAL;
        }
        // Overwrites slice 0's register directly, without the slice write a driver's access would
        // cause.
        h->ctrls[v]->direct_write[0] = misc_mark_preset;
        return 0;
    case CK_CRAM:
        if (!one || args[0] != "on") {
            *err = "takes on or off";
            return -EINVAL;
        }
        h->cram = true;
        return 0;
    case CK_MISC_STATUS: {
        uint64_t bit = 0;
        if (args.size() != 2 || !hw_parse_num(args[0], h->nctrl - 1u, &v) || !hw_parse_num(args[1], 63, &bit)) {
            *err = "takes CTRL BIT";
            return -EINVAL;
        }
        ctrl_state *c = h->ctrls[v].get();
        // Bits add up until the driver's power is cycled or the knob is cleared; a register write
        // does not clear them.
        c->misc_status |= 1ULL << bit;
        /* CRAM errors reach the host only when 0xB00 asks for them. */
        if (bit != 0 || (gw_read64(h, c, gw_dpp) & dpp_cram_post))
            hw_rings_post_misc(h->rings, c->index);
        return 0;
    }
    case CK_ALERT: {
        if (!one || args[0] != "on") {
            *err = "takes on";
            return -EINVAL;
        }
        ctrl_state *c = h->ctrls[0].get();
        // Latched even when the driver hasn't enabled the alert; only the response depends on bit
        // 0 of the enable register.
        c->alert_status = 1;
        if (gw_read64(h, c, gw_alert_enable) & 1)
            hw_rings_post_misc(h->rings, 0);
        return 0;
    }
    case CK_ROUTINE_POLLS:
        if (!one || !hw_parse_num(args[0], 1000000, &v)) {
            *err = "takes the status polls a routine stays busy for";
            return -EINVAL;
        }
        // Takes effect for routines started from now on; those running keep the count they started
        // with.
        h->routine_polls = (unsigned)v;
        return 0;
    default:
        return -EINVAL;
    }
}

void card_knob_clear(hw_card *, void *ctx)
{
    card_knob_ctx *k = static_cast<card_knob_ctx *>(ctx);
    hw_ctrl *h = k->h;
    std::lock_guard<std::mutex> g(h->lock);
    switch (k->kind) {
    case CK_PG: h->pg = true; break;
    case CK_CC: h->cc_never = false; h->cc_at_ns = 0; break;
    case CK_RTLREV: h->rtlrev_set = false; break;
    case CK_FREQ: h->freq_set = false; break;
    case CK_MISC_MARK:
        // Zeroes the register on each controller whatever it holds, including a value the driver
        // wrote.
        for (auto &c : h->ctrls)
            c->direct_write[0] = 0;
        break;
    case CK_CRAM: h->cram = false; break;
    case CK_MISC_STATUS:
        for (auto &c : h->ctrls)
            c->misc_status = 0;
        break;
    case CK_ALERT: h->ctrls[0]->alert_status = 0; break;
    case CK_ROUTINE_POLLS: h->routine_polls = default_routine_polls; break;
    default: break;
    }
}

std::string card_knob_show(hw_card *, void *ctx)
{
    card_knob_ctx *k = static_cast<card_knob_ctx *>(ctx);
    hw_ctrl *h = k->h;
    std::lock_guard<std::mutex> g(h->lock);
    char b[64];
    switch (k->kind) {
    case CK_PG: return h->pg ? "1" : "0";
    case CK_CC:
        if (h->cc_never)
            return "never";
        return board_cc_set(h) ? "set" : "clear for " + std::to_string((h->cc_at_ns - hw_now_ns()) / 1000000) + " ms";
    case CK_RTLREV:
    case CK_FREQ: {
        bool set = k->kind == CK_RTLREV ? h->rtlrev_set : h->freq_set;
        // "off" means no override; the register then reads the firmware's value from the
        // configuration.
        if (!set)
            return "off";
        snprintf(b, sizeof(b), "0x%llx", (unsigned long long)(k->kind == CK_RTLREV ? h->rtlrev : h->freq));
        return b;
    }
    case CK_MISC_MARK: {
        std::string out;
        for (auto &c : h->ctrls) {
            snprintf(b, sizeof(b), "%s%u 0x%016llx", out.empty() ? "" : ", ", c->index,
                     (unsigned long long)c->direct_write[0]);
            out += b;
        }
        return out;
    }
    case CK_CRAM: return h->cram ? "on" : "off";
    case CK_MISC_STATUS: {
        std::string out;
        for (auto &c : h->ctrls) {
            snprintf(b, sizeof(b), "%s%u 0x%llx", out.empty() ? "" : ", ", c->index,
                     (unsigned long long)c->misc_status);
            out += b;
        }
        return out;
    }
    case CK_ALERT: return h->ctrls[0]->alert_status ? "latched" : "off";
    case CK_ROUTINE_POLLS: return std::to_string(h->routine_polls);
    default: return "";
    }
}

// In card_knob_kind order, for the same reason as ctrl_knobs.
const hw_knob_desc card_knobs[CK_KINDS] = {
    {"board-pg", "0|1", card_knob_set, card_knob_clear, card_knob_show},
    {"board-cc", "never|SECONDS", card_knob_set, card_knob_clear, card_knob_show},
    {"gw-rtlrev", "REV", card_knob_set, card_knob_clear, card_knob_show},
    {"gw-frequency", "VALUE", card_knob_set, card_knob_clear, card_knob_show},
    {"misc-mark", "CTRL", card_knob_set, card_knob_clear, card_knob_show},
    {"cram", "on|off", card_knob_set, card_knob_clear, card_knob_show},
    {"misc-status", "CTRL BIT", card_knob_set, card_knob_clear, card_knob_show},
    {"alert", "on", card_knob_set, card_knob_clear, card_knob_show},
    {"routine-polls", "N", card_knob_set, card_knob_clear, card_knob_show},
};

/* Read-outs in the knob list: what a host-level test cannot read through a
 * driver that has let go of the card. Nothing to set; "off" does nothing. */
struct readout {
    // desc.name points into this string, so it must neither change nor move while the knob is
    // registered. Each read-out is allocated on its own for that reason.
    std::string name;
    hw_knob_desc desc;
    hw_ctrl *h;
    ctrl_state *c;
};

int readout_set(hw_card *, void *, const std::vector<std::string> &, std::string *err)
{
    *err = "a read-out, nothing to set";
    return -EINVAL;
}

void readout_clear(hw_card *, void *) {}

std::string readout_show(hw_card *, void *ctx)
{
    readout *r = static_cast<readout *>(ctx);
    std::lock_guard<std::mutex> g(r->h->lock);
    char b[32];
    snprintf(b, sizeof(b), "0x%llx", (unsigned long long)gw_read64(r->h, r->c, gw_alert_enable));
    return b;
}

/* ---- Part ------------------------------------------------------------------------- */

struct ctrl_part {
    // Embedded, not pointed to: the contexts, the queue engine and ctrl_of hold its address, so a
    // ctrl_part must stay where it was allocated.
    hw_ctrl h;
    // Held by pointer so that the addresses given to the frame stay valid when the vector grows.
    std::vector<std::unique_ptr<block_ctx>> bctx;
    knob_ctx kctx[K_KINDS];
    card_knob_ctx ckctx[CK_KINDS];
    std::vector<std::unique_ptr<readout>> readouts;
};

// The power direction is ignored: going off and coming on both leave the controllers in the
// power-on state. Knob settings survive.
void part_power(hw_card *, void *ctx, bool)
{
    ctrl_part *p = static_cast<ctrl_part *>(ctx);
    std::lock_guard<std::mutex> g(p->h.lock);
    for (auto &c : p->h.ctrls)
        gw_power_on(&p->h, c.get());
    hw_rings_power(p->h.rings, true);
}

void part_destroy(void *ctx)
{
    ctrl_part *p = static_cast<ctrl_part *>(ctx);
    // The engine uses the mutex and callbacks of h, so it must be gone before p is deleted.
    hw_rings_destroy(p->h.rings);
    delete p;
}

/* ---- What the queue engine needs ---- */

void own_meta_slices(void *ctx, unsigned m, unsigned *a, unsigned *b)
{
    meta_slices(static_cast<hw_ctrl *>(ctx), m, a, b);
}

void own_sram_read(void *ctx, unsigned ci, unsigned slice, unsigned ch, uint32_t off, uint8_t *dst, uint32_t n)
{
    // The own_ callbacks take no lock, and hw_ctrl_sram_io calls this one with h->lock held. off
    // and n are bytes within the channel; the caller keeps off + n within it, and nothing here
    // checks.
    hw_ctrl *h = static_cast<hw_ctrl *>(ctx);
    const slice_state &s = h->ctrls[ci]->slices[slice];
    size_t base = ch * (size_t)h->sram_words;
    // A stuck bit has to be applied word by word, so it rules out the plain copy.
    if (std::endian::native == std::endian::little && s.sram_stuck.bit < 0) {
        /* SRAM words hold their bytes in host order: a page moves as one copy. */
        memcpy(dst, reinterpret_cast<const uint8_t *>(s.sram.data() + base) + off, n);
        return;
    }
    for (uint32_t i = 0; i < n; i++) {
        uint32_t w = s.sram_stuck.apply(s.sram[base + (off + i) / 4]);
        // Byte offset 5 is bits 8-15 of word 1: the lowest byte of a word comes first whatever the
        // host's byte order.
        dst[i] = (uint8_t)(w >> (8 * ((off + i) % 4)));
    }
}

void own_sram_write(void *ctx, unsigned ci, unsigned slice, unsigned ch, uint32_t off, const uint8_t *src, uint32_t n)
{
    hw_ctrl *h = static_cast<hw_ctrl *>(ctx);
    slice_state &s = h->ctrls[ci]->slices[slice];
    size_t base = ch * (size_t)h->sram_words;
    // Unlike the read, this needs no test for a stuck bit, since the store keeps the words as
    // written.
    if (std::endian::native == std::endian::little) {
        memcpy(reinterpret_cast<uint8_t *>(s.sram.data() + base) + off, src, n);
        return;
    }
    for (uint32_t i = 0; i < n; i++) {
        uint32_t &w = s.sram[base + (off + i) / 4];
        unsigned sh = 8 * ((off + i) % 4);
        // Replaces one byte and keeps the other three, so a write may start or end inside a word.
        w = (w & ~(0xFFu << sh)) | (uint32_t)src[i] << sh;
    }
}

int own_routine_at(void *ctx, unsigned ci, unsigned slice, unsigned ch, unsigned slot)
{
    hw_ctrl *h = static_cast<hw_ctrl *>(ctx);
    if (slot >= imem_words / 16)
        return -1;
    const slice_state &s = h->ctrls[ci]->slices[slice];
    // The same header test as in run_routine; the two must agree on what counts as a routine, or
    // the queue engine and the descriptors would see different microcode.
    uint32_t hdr = s.imem_stuck.apply(s.imem[ch * imem_words + 16 * slot]);
    unsigned kind = (hdr >> 8) & 0xFF;
    if ((hdr & 0xFFFF0000) == imem_magic && (kind == 1 || kind == 2))
        return (int)(hdr & 0xFF);
    return -1;
}

bool own_die_present(void *ctx, unsigned ci, unsigned slice, unsigned ch, unsigned sc)
{
    hw_ctrl *h = static_cast<hw_ctrl *>(ctx);
    return die_of(h->ctrls[ci].get(), slice, ch, sc).present;
}

uint32_t own_read_page(void *ctx, unsigned ci, unsigned slice)
{
    hw_ctrl *h = static_cast<hw_ctrl *>(ctx);
    return read_page_size(h, h->ctrls[ci]->slices[slice]);
}

bool own_in_reset(void *ctx, unsigned ci)
{
    return in_reset(static_cast<hw_ctrl *>(ctx)->ctrls[ci].get());
}

uint64_t own_dpp(void *ctx, unsigned ci)
{
    hw_ctrl *h = static_cast<hw_ctrl *>(ctx);
    // V1 has no such register; 0 also spares it whatever is stored at that offset.
    return h->v2 ? gw_read64(h, h->ctrls[ci].get(), gw_dpp) : 0;
}

// Fires the due timers of all controllers and returns the earliest deadline still ahead, or ~0
// when none is counting. posts gets the controller's index once per interrupt. The time argument
// is unused: timers_update reads the clock itself.
uint64_t own_tick(void *ctx, uint64_t, std::vector<unsigned> *posts)
{
    hw_ctrl *h = static_cast<hw_ctrl *>(ctx);
    uint64_t next = ~0ULL;
    for (auto &c : h->ctrls) {
        for (unsigned n = timers_update(c.get()); n; n--)
            posts->push_back(c->index);
        for (unsigned t = 0; t < gw_timers; t++)
            if (c->timer_due_ns[t] && c->timer_due_ns[t] < next)
                next = c->timer_due_ns[t];
    }
    return next;
}

const hw_part_desc ctrl_part_desc = {"ctrl", part_power, part_destroy};

// Null when the card has no controllers attached; the introspection functions then give 0, false
// or an empty result.
hw_ctrl *ctrl_of(const hw_card *card)
{
    ctrl_part *p = static_cast<ctrl_part *>(hw_part_find(card, "ctrl"));
    return p ? &p->h : nullptr;
}

} // namespace

hw_ctrl_profile hw_ctrl_profile_of(const hw_device *dev)
{
    bool v1 = dev->gen == HW_GEN_V1;
    return {dev->id == 0x41 || dev->id == 0x43, v1 ? sram_words_v1 : sram_words_v2, true};
}

void hw_ctrl_attach(hw_card *card, const hw_device *dev, const hw_conf &conf, const hw_ctrl_profile &profile)
{
    ctrl_part *p = new ctrl_part;
    hw_ctrl *h = &p->h;
    h->card = card;
    h->dev = dev;
    h->part = hw_nand_find_part(conf.part.c_str());
    h->serial = conf.serial;
    h->v2 = dev->gen != HW_GEN_V1;
    h->profile = profile;
    h->groups3 = profile.groups3;
    h->nctrl = conf.controllers;
    // Slices are numbered per controller: a device with 12 slices on two controllers has 0-5 on
    // each, and so three meta slices.
    h->nslices = dev->slices / conf.controllers;
    h->nmetas = h->nslices / 2;
    h->sram_words = profile.sram_words;
    h->fpga = conf.fpga_version;
    h->rtl = conf.rtl_revision;
    h->conf_freq = conf.gwfrequency;
    // The part is needed for the dies' defaults below, so an unknown name ends the attach before
    // anything is registered.
    if (!h->part) {
        hw_hard_error(card, "controllers: unknown part %s", conf.part.c_str());
        delete p;
        return;
    }
    // The controllers share BAR 0 in equal windows, controller 1's starting at half the size when
    // there are two.
    uint32_t window = hw_card_bar(card, 0)->size / h->nctrl;
    for (unsigned i = 0; i < h->nctrl; i++) {
        auto c = std::make_unique<ctrl_state>();
        c->index = i;
        c->base = window * i;
        c->slices.resize(h->nslices);
        dies_default(h, c.get());
        // Sizes the slices' memories, so it needs the slices and sram_words in place. It also
        // leaves the controller in reset until a driver releases it.
        gw_power_on(h, c.get());
        h->ctrls.push_back(std::move(c));
    }
    hw_rings_owner own{h,           h->nmetas,       h->nslices,      h->sram_words,  h->v2,
                       h->part,     own_meta_slices, own_sram_read,   own_sram_write, own_routine_at,
                       own_die_present, own_read_page, own_in_reset,  own_dpp,        own_tick,
                       h->dev && h->dev->scan_status, h->dev && h->dev->gen == HW_GEN_V3};
    // The engine gets h's own mutex, so its state and the controllers' are guarded together.
    h->rings = hw_rings_create(card, h->nctrl, &h->lock, own);
    // Once this succeeds the frame owns p and frees it through part_destroy; until then each
    // failure has to free it here.
    int rc = hw_part_add(card, &ctrl_part_desc, p);
    if (rc) {
        hw_hard_error(card, "cannot attach the controllers: %s", strerror(-rc));
        hw_rings_destroy(h->rings);
        delete p;
        return;
    }
    for (auto &cp : h->ctrls) {
        ctrl_state *c = cp.get();
        std::vector<uint32_t> offs(std::begin(common_gw), std::end(common_gw));
        if (h->v2)
            offs.insert(offs.end(), std::begin(v2_gw), std::end(v2_gw));
        // All 16 sets are mapped even when the controller has fewer meta slices; the surplus ones
        // store writes but reach no slice.
        for (unsigned m = 0; m < max_metas; m++)
            for (uint32_t o : {0x0u, 0x10u, 0x20u})
                offs.push_back(gw_direct + m * gw_direct_stride + o);
        /* Reserved up front: the frame keeps pointers to the descriptors. */
        c->blocks.reserve(offs.size() + 2);
        for (uint32_t o : offs)
            if (!(c->index == 0 && other_part_owns(o)) && (profile.window_blocks || !window_block(o)))
                c->blocks.push_back({c->base + o, 8, gw_mmio_read, gw_mmio_write});
        // Two more blocks, which the reserve above allows for. Going past the reserved size would
        // move the descriptors and leave the frame's pointers dangling.
        if (profile.window_blocks) {
            c->blocks.push_back({c->base + gw_ucode_block, gw_ucode_len, gw_mmio_read, gw_mmio_write});
            if (c->index == 0)
                c->blocks.push_back({c->base + gw_beacon, 8, gw_mmio_read, gw_mmio_write});
        }
        p->bctx.push_back(std::make_unique<block_ctx>(block_ctx{h, c}));
        // Registered one at a time so that the message can name the register that failed.
        for (const hw_reg_desc &d : c->blocks) {
            rc = hw_mmio_register(card, 0, &d, 1, p->bctx.back().get());
            if (rc) {
                hw_hard_error(card, "cannot map controller %u's register at 0x%x: %s", c->index, d.offset,
                              strerror(-rc));
                // p is not deleted here: it already belongs to the frame.
                return;
            }
        }
    }
    for (int k = 0; k < K_KINDS; k++) {
        p->kctx[k] = {h, (knob_kind)k};
        hw_knob_register(card, &ctrl_knobs[k], &p->kctx[k]);
    }
    hw_rings_register_knobs(h->rings);
    for (int k = 0; k < CK_KINDS; k++) {
        // V1 lacks the registers behind these knobs, so they are not offered there. The revision,
        // frequency and routine-polls knobs are.
        if (!h->v2 && (k == CK_PG || k == CK_CC || k == CK_MISC_MARK || k == CK_CRAM || k == CK_MISC_STATUS ||
                       k == CK_ALERT))
            continue;
        p->ckctx[k] = {h, (card_knob_kind)k};
        hw_knob_register(card, &card_knobs[k], &p->ckctx[k]);
    }
    if (h->v2)
        for (auto &cp : h->ctrls) {
            auto r = std::make_unique<readout>();
            r->name = "ctrl" + std::to_string(cp->index) + ".AlertIntEnable";
            r->desc = {r->name.c_str(), "(read-out)", readout_set, readout_clear, readout_show};
            r->h = h;
            r->c = cp.get();
            hw_knob_register(card, &r->desc, r.get());
            p->readouts.push_back(std::move(r));
        }
    /* The port's freeze mark in the direct-write registers, DPP's latch,
     * MiscIntrStatus and the beacon outlast a reboot; the rings a reload. */
    for (auto &cp : h->ctrls) {
        char name[48];
        for (unsigned m = 0; m < max_metas; m++) {
            snprintf(name, sizeof(name), "ctrl%u.slicedirectwrite%X", cp->index, m);
            hw_retain(card, name, true, &cp->direct_write[m], 0);
        }
        if (h->v2) {
            snprintf(name, sizeof(name), "ctrl%u.DmaReadParityDetection", cp->index);
            hw_retain(card, name, true, &cp->dpp_latched, 0);
            snprintf(name, sizeof(name), "ctrl%u.MiscIntrStatus", cp->index);
            hw_retain(card, name, true, &cp->misc_status, 0);
        }
        if (cp->index == 0 && profile.window_blocks)
            hw_retain(card, "ctrl0.beacon", true, &cp->beacon, 0);
    }
    hw_rings_retain(h->rings);
    // Started last, when the controllers, blocks, knobs and retained values its callbacks may meet
    // are in place.
    hw_rings_start(h->rings);
}

/* ---- Introspection ---------------------------------------------------------------- */

unsigned hw_ctrl_controllers(const hw_card *card)
{
    hw_ctrl *h = ctrl_of(card);
    return h ? h->nctrl : 0;
}

unsigned hw_ctrl_slices(const hw_card *card)
{
    hw_ctrl *h = ctrl_of(card);
    return h ? h->nslices : 0;
}

uint64_t hw_ctrl_gw_reg(const hw_card *card, unsigned ctrl, uint32_t off)
{
    hw_ctrl *h = ctrl_of(card);
    if (!h || ctrl >= h->nctrl)
        return 0;
    std::lock_guard<std::mutex> g(h->lock);
    // Aligned down to 8, so an offset of either half gives the full register. It doesn't poll, so
    // watching a status this way never ends a routine.
    return gw_read64(h, h->ctrls[ctrl].get(), off & ~7u);
}

bool hw_ctrl_in_reset(const hw_card *card, unsigned ctrl)
{
    hw_ctrl *h = ctrl_of(card);
    if (!h || ctrl >= h->nctrl)
        return false;
    std::lock_guard<std::mutex> g(h->lock);
    return in_reset(h->ctrls[ctrl].get());
}

uint32_t hw_ctrl_reg(const hw_card *card, unsigned ctrl, unsigned slice, uint32_t off)
{
    hw_ctrl *h = ctrl_of(card);
    if (!h || ctrl >= h->nctrl || slice >= h->nslices)
        return 0;
    std::lock_guard<std::mutex> g(h->lock);
    ctrl_state *c = h->ctrls[ctrl].get();
    // Reads 0 in reset, as a driver's direct read would, although the old contents are still
    // stored.
    return in_reset(c) ? 0 : mc_reg_read(h, c->slices[slice], slice, off & 0xFFFF);
}

uint32_t hw_ctrl_imem(const hw_card *card, unsigned ctrl, unsigned slice, unsigned chan, unsigned word)
{
    hw_ctrl *h = ctrl_of(card);
    if (!h || ctrl >= h->nctrl || slice >= h->nslices || chan >= chans || word >= imem_words)
        return 0;
    std::lock_guard<std::mutex> g(h->lock);
    const slice_state &s = h->ctrls[ctrl]->slices[slice];
    // Shows what a driver would read, stuck bit included, but also works in reset, unlike
    // hw_ctrl_reg.
    return s.imem_stuck.apply(s.imem[chan * imem_words + word]);
}

uint32_t hw_ctrl_sram(const hw_card *card, unsigned ctrl, unsigned slice, unsigned chan, unsigned word)
{
    hw_ctrl *h = ctrl_of(card);
    if (!h || ctrl >= h->nctrl || slice >= h->nslices || chan >= chans || word >= h->sram_words)
        return 0;
    std::lock_guard<std::mutex> g(h->lock);
    const slice_state &s = h->ctrls[ctrl]->slices[slice];
    return s.sram_stuck.apply(s.sram[chan * h->sram_words + word]);
}

uint32_t hw_ctrl_map(const hw_card *card, unsigned ctrl, unsigned slice, unsigned chan, unsigned k)
{
    hw_ctrl *h = ctrl_of(card);
    if (!h || ctrl >= h->nctrl || slice >= h->nslices || chan >= chans)
        return 0;
    // V2's map data are the start of SRAM, of which 64 words are shown. hw_ctrl_sram takes the
    // lock itself, so this must come before the lock below: the mutex is not recursive.
    if (h->v2)
        return k < 64 ? hw_ctrl_sram(card, ctrl, slice, chan, k) : 0;
    if (k >= v1_map_words)
        return 0;
    std::lock_guard<std::mutex> g(h->lock);
    return h->ctrls[ctrl]->slices[slice].map[chan * v1_map_words + k];
}

std::vector<uint32_t> hw_ctrl_table(const hw_card *card, unsigned ctrl, unsigned slice, unsigned chan, uint32_t off)
{
    hw_ctrl *h = ctrl_of(card);
    // The offset within a channel bank, not the full register offset; the channel comes
    // separately.
    int t = off == mc_col_off ? 0 : off == mc_rr_a ? 1 : off == mc_rr_b ? 2 : -1;
    if (!h || ctrl >= h->nctrl || slice >= h->nslices || chan >= chans || t < 0)
        return {};
    std::lock_guard<std::mutex> g(h->lock);
    const std::deque<uint32_t> &q = h->ctrls[ctrl]->slices[slice].tables[chan][t];
    // Oldest first, at most the last 16 writes since the controller left reset.
    return std::vector<uint32_t>(q.begin(), q.end());
}

std::vector<hw_ctrl_run> hw_ctrl_runs(const hw_card *card)
{
    hw_ctrl *h = ctrl_of(card);
    if (!h)
        return {};
    std::lock_guard<std::mutex> g(h->lock);
    return h->runs;
}

void hw_ctrl_runs_clear(hw_card *card)
{
    hw_ctrl *h = ctrl_of(card);
    if (!h)
        return;
    std::lock_guard<std::mutex> g(h->lock);
    h->runs.clear();
}

size_t hw_ctrl_die_id(const hw_card *card, unsigned ctrl, unsigned slice, unsigned chan, unsigned schan,
                      uint8_t out[16])
{
    hw_ctrl *h = ctrl_of(card);
    if (!h || ctrl >= h->nctrl || slice >= h->nslices || chan >= chans || schan >= schans)
        return 0;
    std::lock_guard<std::mutex> g(h->lock);
    const ctrl_state *c = h->ctrls[ctrl].get();
    // An absent die has no ID: 0 is returned and out is left untouched.
    if (!die_of(const_cast<ctrl_state *>(c), slice, chan, schan).present)
        return 0;
    current_die_id(h, c, slice, chan, schan, out);
    return h->part->die_id_len / 2;
}

bool hw_ctrl_sram_io(hw_card *card, unsigned ctrl, unsigned slice, unsigned chan, uint32_t off, void *buf, uint32_t n,
                     bool write)
{
    hw_ctrl *h = ctrl_of(card);
    // Added in 64 bits so that a large offset can't wrap: 0xFFFFFFFC + 8 would be 4 in 32 bits and
    // pass.
    if (!h || ctrl >= h->nctrl || slice >= h->nslices || chan >= chans || (uint64_t)off + n > h->sram_words * 4ull)
        return false;
    std::lock_guard<std::mutex> g(h->lock);
    // In reset the transfer fails instead of moving data, so that the caller can tell it from a
    // buffer of zeros.
    if (in_reset(h->ctrls[ctrl].get()))
        return false;
    if (write)
        own_sram_write(h, ctrl, slice, chan, off, static_cast<const uint8_t *>(buf), n);
    else
        own_sram_read(h, ctrl, slice, chan, off, static_cast<uint8_t *>(buf), n);
    return true;
}

uint32_t hw_ctrl_sram_bytes(const hw_card *card)
{
    hw_ctrl *h = ctrl_of(card);
    return h ? h->sram_words * 4 : 0;
}
