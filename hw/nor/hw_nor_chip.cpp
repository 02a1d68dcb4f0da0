/* The NOR chip behind its command interface: V2 buffered programs, erase
 * blocks and locks with a status register; V1 word commands in two banks with
 * the access grant. Its faults: busy time, a stuck busy flag, status errors
 * and power cuts in the middle of a command. */
#include "nor/hw_nor_chip.h"
#include "frame/hw_conf.h"

#include "frame/hw_card.h"
#include "frame/hw_clock.h"
#include "frame/hw_log.h"

#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <string>

namespace {

constexpr uint64_t MiB = 1ULL << 20, KiB = 1ULL << 10;
// V2 starts with four 32 KiB blocks below 0x20000; from there on blocks are 128 KiB.
constexpr uint64_t v2_small_end = 0x20000, v2_small_block = 32 * KiB, v2_block = 128 * KiB;
// The last 64 KiB of each 8 MiB V1 bank, from offset 0x7F0000, is split into eight blocks of 8
// KiB.
constexpr uint64_t v1_bank = 8 * MiB, v1_block = 64 * KiB, v1_small_start = 0x7F0000, v1_small_block = 8 * KiB;
// Set, V1 commands address the second bank; clear, the first, where v1_command refuses programs
// and erases.
constexpr uint32_t v1_ctr_bank = 1u << 15;
constexpr unsigned buffer_words = 512;
// The two locked codes are the failed codes further down with bit 1 added: 0x90 | 0x02 and 0xA0 |
// 0x02.
constexpr uint8_t status_done = 0x80, status_locked_program = 0x92, status_locked_erase = 0xA2;
/* V3: uniform 512 KiB blocks, a 1024-word buffer, word addresses; the
 * status byte is 0 after success and 0x80 after any failure. */
constexpr uint64_t v3_block = 512 * KiB;
// The larger buffer sizes the array both generations share; V2 uses its first 512 words.
constexpr unsigned v3_buffer_words = 1024, max_buffer_words = v3_buffer_words;
constexpr uint8_t v3_status_ok = 0x00, v3_status_failed = 0x80;
// The top five bits are the operation, the low 27 the word address. The word program's top nibble
// is 2, which none of the nibble-coded commands (0, 3, 4, 6) uses.
constexpr uint32_t v3_word_program = 0x28000000, v3_op_mask = 0xF8000000, v3_addr_mask = 0x7FFFFFF;
/* What a program or erase the array could not complete leaves in the status
 * byte: ready with the program or the erase error bit. */
constexpr uint8_t status_program_failed = 0x90, status_erase_failed = 0xA0;
/* A read the array cannot complete leaves the chip busy longer than the
 * driver's whole wait (8 s spinning, 240 s sleeping); it then ends. */
constexpr uint64_t failed_read_busy_ns = 256ULL * 1000000000;
// As busy_until this means no end at all: it lasts until nor-stuck is cleared or the power
// changes.
constexpr uint64_t never = ~0ULL;
/* The trace keeps the most recent commands. */
constexpr size_t trace_max = 1u << 16;

/* The V1 access grant, written to AR in this order. */
constexpr uint32_t grant_seq[] = {0, 0x50000000, 0x57000000, 0, 0x50000000};
constexpr unsigned grant_len = sizeof(grant_seq) / sizeof(grant_seq[0]);

/* The flash loader beside the chip. flashloadercmd (CTR) bits 29-30 drive
 * the daughter-board handshake; flashloaderstatus (ST) shows its result with
 * the board's CPLD version and flag above the chip's status byte. */
constexpr uint32_t db_cmd_bits = 0x60000000, db_cmd_arm = 0x40000000;
constexpr uint32_t st_db_success = 1u << 28, st_board_flag = 1u << 29, st_db_error = 1u << 30;
/* V1: AR bit 30 until the module controllers' FPGA is loaded; writing the
 * load command completes it, and bit 22 then shows with it. */
constexpr uint32_t v1_unloaded = 1u << 30, v1_load_cmd = 0x10800000, v1_loaded = 1u << 22;

/* A kind knob's slots: the five kinds, then "all". */
constexpr int slot_all = HW_NOR_KINDS, slots = HW_NOR_KINDS + 1;

// Indexed by hw_nor_kind and by slot_all, so the order must follow that enum. The knobs parse and
// print the same names.
const char *const kind_names[slots] = {"read", "program", "erase", "unlock", "lock", "all"};

// nor-status: the next `left` commands of the slot leave `byte` as their status instead of doing
// their work; with `left` 0 nothing is armed.
struct status_fault {
    uint8_t byte = 0;
    uint64_t left = 0;
};

/* nor-fail: the next `left` commands of a kind touching [start, start + len). */
struct range_fault {
    uint64_t start = 0, len = 0;
    uint64_t left = 0;
};

// nor-cut: with `left` 3, two commands of the kind run as usual and the power goes during the
// third.
struct cut_fault {
    uint64_t left = 0;          /* commands of the kind until the cut; 0: none */
    uint64_t torn = 0;          /* bytes of the command that land */
};

} // namespace

// The state behind the registers and the knobs, both of which get it as their context pointer. The
// lock guards the registers, buffer, faults, counters and trace. The card, generation, image and
// register offsets are set while attaching, and reg_ok reads the offsets without the lock.
// part_destroy deletes it.
struct hw_nor_chip {
    hw_card *card;
    hw_gen gen;
    hw_nor_img img;
    // True when part_destroy has to close the image's descriptor.
    bool own_fd;
    std::mutex lock;
    // Picked by generation at attach, so one pair of register handlers serves both register
    // layouts.
    uint32_t ar_off, da_off, ctr_off, st_off;

    /* Volatile state. */
    uint32_t ar = 0, da = 0, ctr = 0;
    uint8_t status = status_done;
    uint64_t busy_until = 0;                /* platform clock, ns; `never` while stuck */
    // V3 keeps its 512 KiB blocks here as well. For V1 the vector is empty and must not be
    // indexed.
    std::vector<bool> locked;               /* V2, per erase block */
    uint16_t buf[max_buffer_words] = {};
    // Which words of buf a program will write. Words not loaded are skipped, so gaps in the buffer
    // leave the flash as it was.
    std::bitset<max_buffer_words> loaded;
    bool word_armed = false;                /* V3: a word program waits for its DA write */
    uint64_t word_addr = 0;
    unsigned grant_pos = 0;                 /* V1: grant writes seen in order */
    // Lasts over any number of erases; a read, a program or an AR value outside the sequence ends
    // it.
    bool granted = false;
    // While set, register reads return all ones and writes are dropped; power_on_state clears it.
    bool dead = false;                      /* power cut under way: nothing more lands */
    uint32_t db_result = 0;                 /* ST bits 28 and 30 */
    uint64_t fpga_loaded = 0;               /* V1; outlives a reboot */

    /* Loader knobs (V2): the CPLD, the daughter board's answers. */
    uint8_t cpld_version = 0, cpld_profile = 0;
    bool board_flag = false;
    uint64_t db_errors = 0;                 /* attempts that still end in the error bit */
    // Looked at once db_errors has run down to 0.
    bool db_no_success = false;

    /* Knobs. */
    uint64_t busy_ns[HW_NOR_KINDS] = {};
    // Taken into account when a command starts: one already running keeps its end time.
    bool stuck = false;
    bool log_trace = false;                 /* nor-trace on: each command also in the model's log */
    status_fault status_faults[slots];
    cut_fault cuts[slots];
    range_fault fails[HW_NOR_ERASE + 1];    /* read, program, erase */

    uint64_t counts[HW_NOR_KINDS] = {};
    std::deque<hw_nor_cmd> trace;
};

/* ---- Geometry --------------------------------------------------------------- */

void hw_nor_block_of(hw_gen gen, uint64_t addr, uint64_t *start, uint64_t *len)
{
    if (gen == HW_GEN_V3) {
        *start = addr / v3_block * v3_block;
        *len = v3_block;
        return;
    }
    if (gen == HW_GEN_V2) {
        // Large blocks need no offset, because the small area is exactly one large block long.
        // Address 0x1A000 gives start 0x18000 and 32 KiB; 0x25000 gives 0x20000 and 128 KiB.
        uint64_t b = addr < v2_small_end ? v2_small_block : v2_block;
        *start = addr / b * b;
        *len = b;
        return;
    }
    uint64_t bank = addr / v1_bank * v1_bank, in = addr - bank;
    // For 0xFF3000 the bank is 0x800000 and the offset in it 0x7F3000, so the block is a small one
    // and starts at 0xFF2000.
    uint64_t b = in >= v1_small_start ? v1_small_block : v1_block;
    *start = bank + in / b * b;
    *len = b;
}

/* V2 erase blocks in address order: the small ones, then the large. */
static size_t v2_block_index(uint64_t addr)
{
    // Four small blocks take indices 0 to 3, so 0x20000 is block 4 and 0x40000 block 5.
    if (addr < v2_small_end)
        return (size_t)(addr / v2_small_block);
    return (size_t)(v2_small_end / v2_small_block + (addr - v2_small_end) / v2_block);
}

static size_t v2_blocks(uint64_t size)
{
    // The last byte's index plus one, so a partial block at the end still counts. A 16 MiB chip
    // has 4 + 127 = 131 blocks.
    return size <= v2_small_end ? (size_t)((size + v2_small_block - 1) / v2_small_block)
                                : v2_block_index(size - 1) + 1;
}

/* ---- State ------------------------------------------------------------------- */

static void power_on_state(hw_nor_chip *c)
{
    // Run at attach and on each power change. Knobs, armed faults, counters and the trace are left
    // alone, so a fault set before a power cycle still fires after it.
    c->ar = c->da = c->ctr = 0;
    c->status = c->gen == HW_GEN_V3 ? v3_status_ok : status_done;
    c->busy_until = 0;
    size_t blocks = c->gen == HW_GEN_V2 ? v2_blocks(c->img.size)
                    : c->gen == HW_GEN_V3 ? (size_t)((c->img.size + v3_block - 1) / v3_block)
                                          : 0;
    // All locked: a driver has to unlock a V2 or V3 block before it can program or erase it. V1
    // gets no entries and relies on its bank check and the grant.
    c->locked.assign(blocks, true);
    c->loaded.reset();
    c->word_armed = false;
    c->grant_pos = 0;
    c->granted = false;
    c->dead = false;
    c->db_result = 0;
}

/* A flashloadercmd write: arming with bit 30, then bits 29 and 30 together
 * end an attempt; clearing both clears the result. Other bits (the bit 23
 * pulse among them) do nothing here. */
static void db_command(hw_nor_chip *c, uint32_t old, uint32_t val)
{
    // Just the two handshake bits are compared, so writes that change other CTR bits keep the last
    // result.
    uint32_t was = old & db_cmd_bits, now = val & db_cmd_bits;
    if (was == now)
        return;
    if (!now) {
        c->db_result = 0;
    } else if (was == db_cmd_arm && now == db_cmd_bits) {
        // Errors are used up before anything else is answered. With db_errors 2, two attempts end
        // with bit 30 and the third with bit 28, or with neither under nosuccess. An attempt
        // counts when 0x40000000 is followed by 0x60000000; going from 0 straight to 0x60000000
        // does nothing.
        if (c->db_errors) {
            c->db_errors--;
            c->db_result = st_db_error;
        } else {
            c->db_result = c->db_no_success ? 0 : st_db_success;
        }
    }
}

static bool busy(const hw_nor_chip *c)
{
    // A command's effect on the image lands at once, when its register is written; just the busy
    // flag lags behind, by the platform clock.
    return c->busy_until == never || hw_now_ns() < c->busy_until;
}

static void record(hw_nor_chip *c, hw_nor_kind kind, uint64_t addr)
{
    // Called with the lock held, before the outcome is known, so commands that later fail or are
    // refused for a lock are counted too.
    if (c->log_trace)
        hw_log(c->card, "NOR %s 0x%llx", kind_names[kind], (unsigned long long)addr);
    c->counts[kind]++;
    // Dropping the oldest entry bounds the trace's memory; the counters keep the full totals.
    if (c->trace.size() == trace_max)
        c->trace.pop_front();
    c->trace.push_back({kind, addr});
}

static void start_busy(hw_nor_chip *c, hw_nor_kind kind)
{
    // The knob's value is sampled here, so changing nor-busy does not move the end of a running
    // command. With 0 the chip is ready again at the next look.
    c->busy_until = c->stuck ? never : hw_now_ns() + c->busy_ns[kind];
}

/* A status fault for this command, consumed; true with *byte set. */
static bool take_status_fault(hw_nor_chip *c, hw_nor_kind kind, uint8_t *byte)
{
    // The kind's own slot goes before "all" and one command uses up one fault at most, so an "all"
    // fault waits until the kind's own count is spent.
    for (int s : {(int)kind, slot_all}) {
        status_fault &f = c->status_faults[s];
        if (f.left) {
            f.left--;
            *byte = f.byte;
            return true;
        }
    }
    return false;
}

/* True when this command is the one the power goes during; *torn gets the
 * bytes of it that land. */
static bool take_cut(hw_nor_chip *c, hw_nor_kind kind, uint64_t *torn)
{
    bool fire = false;
    for (int s : {(int)kind, slot_all}) {
        cut_fault &f = c->cuts[s];
        // Both slots count down even when the first one fires. With erase at 2 and all at 3, a
        // read and two erases bring both to 0 on the last erase; the erase slot's torn value is
        // used and the other is spent with it.
        if (f.left && --f.left == 0 && !fire) {
            fire = true;
            *torn = f.torn;
        }
    }
    return fire;
}

/* A nor-fail fault for a command over [addr, addr + len), consumed. */
static bool take_range_fault(hw_nor_chip *c, hw_nor_kind kind, uint64_t addr, uint64_t len)
{
    // `fails` has entries up to erase; an unlock or lock would index past its end.
    if (kind > HW_NOR_ERASE)
        return false;
    range_fault &f = c->fails[kind];
    // Overlap of two half-open ranges. A fault at 0x20000 of length 0x100 hits an erase of the
    // block at 0x20000 but not a read at 0x20100.
    if (!f.left || addr >= f.start + f.len || f.start >= addr + len)
        return false;
    f.left--;
    hw_log(c->card, "NOR %s at 0x%llx fails (nor-fail)", kind_names[kind], (unsigned long long)addr);
    return true;
}

/* ---- Image access -------------------------------------------------------------- */

static bool in_chip(hw_nor_chip *c, uint64_t addr, uint64_t len, const char *what)
{
    // Raises the hard error itself, so callers just give the command up. The subtraction avoids a
    // wrap in addr + len.
    if (addr <= c->img.size && len <= c->img.size - addr)
        return true;
    hw_hard_error(c->card, "NOR %s at 0x%llx (%llu bytes) beyond the chip's %llu bytes", what,
                  (unsigned long long)addr, (unsigned long long)len, (unsigned long long)c->img.size);
    return false;
}

static uint16_t read_word(hw_nor_chip *c, uint64_t addr)
{
    // Bytes are stored low first: 0x34 then 0x12 reads as 0x1234.
    uint8_t b[2] = {0xFF, 0xFF};
    if (hw_nor_read(&c->img, addr, b, 2))
        hw_hard_error(c->card, "NOR image read at 0x%llx failed", (unsigned long long)addr);
    return (uint16_t)(b[0] | b[1] << 8);
}

static void program_word(hw_nor_chip *c, uint64_t addr, uint16_t w)
{
    // Same byte order as read_word. Programming can clear bits but not set them: 0x00FF over
    // 0x0F0F leaves 0x000F.
    uint8_t b[2] = {(uint8_t)w, (uint8_t)(w >> 8)};
    if (hw_nor_program(&c->img, addr, b, 2))
        hw_hard_error(c->card, "NOR image program at 0x%llx failed", (unsigned long long)addr);
}

static void erase_range(hw_nor_chip *c, uint64_t start, uint64_t len)
{
    // A torn erase comes here with a length shorter than the block, so a partial range is allowed.
    if (hw_nor_erase(&c->img, start, len))
        hw_hard_error(c->card, "NOR image erase at 0x%llx failed", (unsigned long long)start);
}

/* ---- V2 commands --------------------------------------------------------------- */

/* A V2 or V3 read as the command's faults leave it: the word in DA bits
 * 16-31, a faulted status, or, failed, a busy time past the driver's wait
 * (it sees no read status). */
static void v23_read(hw_nor_chip *c, uint64_t a, bool failed, bool faulted, uint8_t fault, bool cut)
{
    // A stuck chip stays at `never`; a finite time written over it would let the hung command end
    // by itself.
    if (failed) {
        if (c->busy_until != never)
            c->busy_until = hw_now_ns() + failed_read_busy_ns;
    } else if (faulted) {
        // DA keeps its old value on a faulted read, as it does on a cut one.
        c->status = fault;
    } else if (!cut) {
        // The word 0x1234 shows in DA as 0x12340000.
        c->da = (uint32_t)read_word(c, a) << 16;
    }
}

/* What a V2 AR write does; returns true when power is to be cut once the
 * lock is dropped. */
static bool v2_command(hw_nor_chip *c, uint32_t val)
{
    uint32_t op = val >> 28;
    // V2 addresses are bytes in the low 27 bits, under the operation nibble. 0x30020000 programs
    // at 0x20000, and 0x58020000 locks the block there, bit 27 telling a lock from the other uses
    // of nibble 5.
    uint64_t a = val & 0x7FFFFFF;
    hw_nor_kind kind;
    if (op == 0x0)
        kind = HW_NOR_READ;
    else if (op == 0x3)
        kind = HW_NOR_PROGRAM;
    else if (op == 0x4)
        kind = HW_NOR_ERASE;
    else if (op == 0x5 && (val & (1u << 27)))
        kind = HW_NOR_LOCK;
    else if (op == 0x6)
        kind = HW_NOR_UNLOCK;
    else
        return false;       /* not a NOR command: the loader's handshakes use AR too */
    // Checked after decoding, so AR values that are no NOR commands pass without an error even
    // while the chip is busy.
    if (busy(c)) {
        hw_hard_error(c->card, "NOR command 0x%08x written while the chip is busy", val);
        return false;
    }
    // Refused before record and before any fault is taken, so a command outside the chip is not
    // counted and uses up no armed fault. A program's real length depends on the buffer and is
    // checked again below.
    if (!in_chip(c, a, kind == HW_NOR_READ ? 2 : 1, kind_names[kind]))
        return false;
    record(c, kind, a);
    // An unlock keeps the buffer, so a driver may load words, unlock the block and then program. A
    // read, erase or lock in between throws the words away.
    if (kind != HW_NOR_PROGRAM && kind != HW_NOR_UNLOCK && c->loaded.any()) {
        hw_log(c->card, "NOR buffer: %s at 0x%llx drops the %zu words loaded", kind_names[kind],
               (unsigned long long)a, c->loaded.count());
        c->loaded.reset();
    }

    uint64_t bstart, blen;
    hw_nor_block_of(c->gen, a, &bstart, &blen);
    size_t block = v2_block_index(a);
    uint64_t torn = 0;
    // Precedence is cut, then nor-fail, then nor-status. Each later one is skipped once an earlier
    // one applies, and so stays armed for a later command.
    bool cut = take_cut(c, kind, &torn);
    /* The bytes the command touches: a read its word, an erase its block,
     * a program the words loaded. */
    uint64_t span = kind == HW_NOR_READ ? 2 : kind == HW_NOR_ERASE ? blen : 0;
    uint64_t span_start = kind == HW_NOR_ERASE ? bstart : a;
    // With words 0 and 5 loaded the span is 12 bytes, the gap included. An empty buffer leaves it
    // at 0, and so do lock and unlock, which keeps nor-fail from matching.
    if (kind == HW_NOR_PROGRAM)
        for (unsigned i = 0; i < buffer_words; i++)
            if (c->loaded[i])
                span = 2 * (uint64_t)i + 2;
    bool failed = !cut && span && take_range_fault(c, kind, span_start, span);
    uint8_t fault = 0;
    bool faulted = !cut && !failed && take_status_fault(c, kind, &fault);
    if (failed) {
        // A range failure goes on as a status fault, so the program and erase cases below need one
        // test for both. For a read the byte is unused, since v23_read tests `failed` first.
        faulted = true;
        fault = kind == HW_NOR_PROGRAM ? status_program_failed : status_erase_failed;
    }
    // The busy time and the good status are set before the command runs, because the cases below
    // overwrite them: a failed read stretches busy_until, a fault or a lock replaces the status.
    start_busy(c, kind);
    c->status = status_done;

    switch (kind) {
    case HW_NOR_READ:
        v23_read(c, a, failed, faulted, fault, cut);
        break;
    case HW_NOR_PROGRAM: {
        // The break still reaches the end of the function, so a cut taken above goes ahead even
        // with nothing to program.
        if (!c->loaded.any()) {
            hw_hard_error(c->card, "NOR program at 0x%llx with an empty program buffer", (unsigned long long)a);
            break;
        }
        if (a % 2) {
            hw_hard_error(c->card, "NOR program at odd address 0x%llx", (unsigned long long)a);
            c->loaded.reset();
            break;
        }
        unsigned last = 0;
        for (unsigned i = 0; i < buffer_words; i++)
            if (c->loaded[i])
                last = i;
        // The start was checked above; this covers the end of the last loaded word. On failure the
        // buffer is dropped, so the words cannot leak into a later program.
        if (!in_chip(c, a, 2 * (uint64_t)last + 2, "program")) {
            c->loaded.reset();
            break;
        }
        bool locked = false;
        // One locked block refuses the whole program. The buffer spans up to 1 KiB and can reach
        // from one block into the next.
        for (unsigned i = 0; i < buffer_words; i++)
            if (c->loaded[i] && c->locked[v2_block_index(a + 2 * i)])
                locked = true;
        if (cut) {
            // Torn bytes are rounded down to whole words and spent on loaded words in rising
            // order: torn=5 lands the first two. A locked target gets none.
            uint64_t words = locked ? 0 : torn / 2;
            for (unsigned i = 0; i < buffer_words && words; i++)
                if (c->loaded[i]) {
                    program_word(c, a + 2 * i, c->buf[i]);
                    words--;
                }
        } else if (faulted) {
            // An injected status outranks the lock check, and nothing is written.
            c->status = fault;
        } else if (locked) {
            c->status = status_locked_program;
        } else {
            for (unsigned i = 0; i < buffer_words; i++)
                if (c->loaded[i])
                    program_word(c, a + 2 * i, c->buf[i]);
        }
        // Emptied on success, fault, lock or cut alike, so a retry has to load its words again.
        c->loaded.reset();
        break;
    }
    case HW_NOR_ERASE:
        if (cut) {
            // The erase stops partway: the block's first `torn` bytes are erased, at most all of
            // it, and the rest keeps its data.
            if (!c->locked[block] && torn)
                erase_range(c, bstart, torn < blen ? torn : blen);
        } else if (faulted) {
            c->status = fault;
        } else if (c->locked[block]) {
            c->status = status_locked_erase;
        } else {
            erase_range(c, bstart, blen);
        }
        break;
    case HW_NOR_UNLOCK:
    case HW_NOR_LOCK:
        // A faulted or cut unlock or lock leaves the block's lock state as it was.
        if (faulted)
            c->status = fault;
        else if (!cut)
            c->locked[block] = kind == HW_NOR_LOCK;
        break;
    default:
        break;
    }
    // From here on regs_write drops everything, so no other thread's command can land between
    // releasing the lock and the power cut.
    if (cut)
        c->dead = true;
    return cut;
}

static void v2_data(hw_nor_chip *c, uint32_t val)
{
    if (busy(c)) {
        hw_hard_error(c->card, "NOR buffer load 0x%08x written while the chip is busy", val);
        return;
    }
    // Bits 16-24 pick the buffer slot, the low half is the data: 0x00051234 puts 0x1234 in word 5.
    // Loading a slot twice keeps the later word.
    unsigned i = (val >> 16) & 0x1FF;
    c->buf[i] = (uint16_t)val;
    c->loaded[i] = true;
    c->da = val;
}

/* ---- V3 commands --------------------------------------------------------------- */

/* The bytes a V3 buffer program would write: up to the last word loaded. */
static uint64_t v3_loaded_span(const hw_nor_chip *c)
{
    // Measured from the buffer's first word, gaps included; 0 means nothing is loaded, which
    // v3_run relies on.
    uint64_t span = 0;
    for (unsigned i = 0; i < v3_buffer_words; i++)
        if (c->loaded[i])
            span = 2 * (uint64_t)i + 2;
    return span;
}

static bool v3_any_locked(const hw_nor_chip *c, uint64_t a)
{
    // `locked` is indexed without a check, so the caller must first have found the whole loaded
    // span inside the chip, as v3_run does.
    for (unsigned i = 0; i < v3_buffer_words; i++)
        if (c->loaded[i] && c->locked[(a + 2 * i) / v3_block])
            return true;
    return false;
}

/* A program or erase that lands, given its cut, fault and lock state: the
 * status byte it leaves. `land(bytes)` writes that many bytes of it. */
template <typename Land>
static void v3_finish(hw_nor_chip *c, bool cut, uint64_t torn, bool faulted, uint8_t fault, bool locked,
                      uint64_t whole, Land land)
{
    // Same precedence as V2: cut, fault, lock, then the full write. On success the status is not
    // touched, so the caller must have set it to v3_status_ok beforehand.
    if (cut) {
        if (!locked && torn)
            land(torn < whole ? torn : whole);
    } else if (faulted) {
        c->status = fault;
    } else if (locked) {
        c->status = v3_status_failed;
    } else {
        land(whole);
    }
}

/* Runs one V3 command (an AR write, or the DA write of an armed word
 * program); true when power is to be cut once the lock is dropped. */
static bool v3_run(hw_nor_chip *c, hw_nor_kind kind, uint64_t a, uint16_t word)
{
    // Two bytes, one word, is the least a command addresses; a buffer program's full span is
    // checked further down.
    if (!in_chip(c, a, 2, kind_names[kind]))
        return false;
    record(c, kind, a);
    if (kind != HW_NOR_PROGRAM && kind != HW_NOR_UNLOCK && c->loaded.any()) {
        hw_log(c->card, "NOR buffer: %s at 0x%llx drops the %zu words loaded", kind_names[kind],
               (unsigned long long)a, c->loaded.count());
        c->loaded.reset();
    }
    size_t block = (size_t)(a / v3_block);
    uint64_t bstart = block * v3_block;
    // Both kinds of program share HW_NOR_PROGRAM. word_armed is still set when v3_data runs a word
    // program, and that alone tells them apart.
    bool buffered = kind == HW_NOR_PROGRAM && !c->word_armed;
    uint64_t span = kind == HW_NOR_READ || kind == HW_NOR_PROGRAM ? 2 : kind == HW_NOR_ERASE ? v3_block : 0;
    if (buffered) {
        span = v3_loaded_span(c);
        // Unlike V2, an empty buffer is refused before a cut or fault is taken and before the busy
        // time starts, so armed faults stay for the next command. The command has been recorded by
        // then.
        if (!span) {
            hw_hard_error(c->card, "NOR program at 0x%llx with an empty program buffer", (unsigned long long)a);
            return false;
        }
        if (!in_chip(c, a, span, "program")) {
            c->loaded.reset();
            return false;
        }
    }
    uint64_t torn = 0;
    bool cut = take_cut(c, kind, &torn);
    // An erase is matched against nor-fail by its whole block, whatever address inside the block
    // the command named.
    uint64_t span_start = kind == HW_NOR_ERASE ? bstart : a;
    bool failed = !cut && span && take_range_fault(c, kind, span_start, span);
    uint8_t fault = 0;
    bool faulted = !cut && !failed && take_status_fault(c, kind, &fault);
    if (failed) {
        faulted = true;
        fault = v3_status_failed;
    }
    // Must come before the switch: v23_read may stretch the busy time, and v3_finish changes the
    // status on failure alone.
    start_busy(c, kind);
    c->status = v3_status_ok;
    switch (kind) {
    case HW_NOR_READ:
        v23_read(c, a, failed, faulted, fault, cut);
        break;
    case HW_NOR_PROGRAM:
        if (buffered) {
            v3_finish(c, cut, torn, faulted, fault, v3_any_locked(c, a), span, [&](uint64_t bytes) {
                // A torn program lands whole words, lowest loaded index first; an odd byte is
                // dropped.
                uint64_t words = bytes / 2;
                for (unsigned i = 0; i < v3_buffer_words && words; i++)
                    if (c->loaded[i]) {
                        program_word(c, a + 2 * i, c->buf[i]);
                        words--;
                    }
            });
            // As on V2, the words are gone whatever the outcome.
            c->loaded.reset();
        } else {
            // Disarmed whatever the outcome, so the next DA write loads the buffer again. Words
            // already in the buffer survive a word program.
            c->word_armed = false;
            v3_finish(c, cut, torn, faulted, fault, c->locked[block], 2,
                      [&](uint64_t bytes) {
                          // A cut with torn=1 lands nothing, because a word is programmed as a
                          // unit.
                          if (bytes >= 2)
                              program_word(c, a, word);
                      });
        }
        break;
    case HW_NOR_ERASE:
        v3_finish(c, cut, torn, faulted, fault, c->locked[block], v3_block,
                  [&](uint64_t bytes) { erase_range(c, bstart, bytes); });
        break;
    case HW_NOR_UNLOCK:
        // v3_command decodes no lock command, so once unlocked a V3 block stays so until
        // power_on_state locks them all again.
        if (faulted)
            c->status = fault;
        else if (!cut)
            c->locked[block] = false;
        break;
    default:
        break;
    }
    if (cut)
        c->dead = true;
    return cut;
}

static bool v3_command(hw_nor_chip *c, uint32_t val)
{
    if (busy(c)) {
        hw_hard_error(c->card, "NOR command 0x%08x written while the chip is busy", val);
        return false;
    }
    // V3 addresses count words: 0x30010000 programs at byte 0x20000.
    uint64_t a = 2 * (uint64_t)(val & v3_addr_mask);
    // The AR write is used up by cancelling the armed word program; it is not run as a command
    // itself.
    if (c->word_armed) {
        hw_hard_error(c->card, "NOR command 0x%08x written while a word program waits for its data", val);
        c->word_armed = false;
        return false;
    }
    // Has to be tested before the switch, whose nibble 2 would end in the error case. Arming
    // neither records a command nor takes a fault; both happen when the data arrives through
    // v3_data.
    if ((val & v3_op_mask) == v3_word_program) {
        if (in_chip(c, a, 2, "program")) {
            c->word_armed = true;
            c->word_addr = a;
        }
        return false;
    }
    hw_nor_kind kind;
    switch (val >> 28) {
    case 0x0:
        // With the top nibble 0, bit 27 is the one bit left outside the address, so 0x08000000 is
        // refused instead of being read as address 0.
        if (val & ~v3_addr_mask) {
            hw_hard_error(c->card, "NOR: 0x%08x is no command of this chip", val);
            return false;
        }
        kind = HW_NOR_READ;
        break;
    case 0x3: kind = HW_NOR_PROGRAM; break;
    case 0x4: kind = HW_NOR_ERASE; break;
    case 0x6: kind = HW_NOR_UNLOCK; break;
    default:
        hw_hard_error(c->card, "NOR: 0x%08x is no command of this chip", val);
        return false;
    }
    return v3_run(c, kind, a, 0);
}

static bool v3_data(hw_nor_chip *c, uint32_t val)
{
    if (busy(c)) {
        hw_hard_error(c->card, "NOR data 0x%08x written while the chip is busy", val);
        return false;
    }
    c->da = val;
    // An armed word program takes the low 16 bits as its data and ignores the upper half, which
    // otherwise selects the buffer slot.
    if (c->word_armed)
        return v3_run(c, HW_NOR_PROGRAM, c->word_addr, (uint16_t)val);
    // Bits 16-25 are the slot: 0x03FF1234 puts 0x1234 in the last word, 1023.
    unsigned i = (val >> 16) & (v3_buffer_words - 1);
    c->buf[i] = (uint16_t)val;
    c->loaded[i] = true;
    return false;
}

/* ---- V1 commands --------------------------------------------------------------- */

static bool v1_command(hw_nor_chip *c, uint32_t val)
{
    uint32_t op = val >> 24;
    hw_nor_kind kind;
    if (op == 0x52)
        kind = HW_NOR_READ;
    else if (op == 0x53)
        kind = HW_NOR_PROGRAM;
    else if (op == 0x54)
        kind = HW_NOR_ERASE;
    else {
        /* The grant, or a value that ends it. */
        if (val == grant_seq[c->grant_pos]) {
            // Each write that matches its place moves on one step, and the fifth one gives the
            // grant. The position restarts at 0, so the sequence can be written again while the
            // grant holds.
            if (++c->grant_pos == grant_len) {
                c->granted = true;
                c->grant_pos = 0;
            }
        } else if (val == grant_seq[0]) {
            // A 0 out of place may be the start of a new attempt, so it counts as the first step.
            // It does not withdraw a grant already held.
            c->grant_pos = 1;
        } else {
            c->granted = false;
            c->grant_pos = 0;
        }
        return false;
    }
    // Done before the busy check, so even a read or program that is refused ends the grant. Erases
    // keep it, so one grant serves a run of them.
    if (kind != HW_NOR_ERASE) {
        c->granted = false;
        c->grant_pos = 0;
    }
    if (busy(c)) {
        hw_hard_error(c->card, "NOR command 0x%08x written while the chip is busy", val);
        return false;
    }
    bool sw_bank = c->ctr & v1_ctr_bank;
    // The 22-bit word address covers exactly one bank: its highest value, 0x3FFFFF, is byte
    // 0x7FFFFE. With the bank bit set, 0x53000010 programs at 0x800020.
    uint64_t a = (sw_bank ? v1_bank : 0) + 2 * (uint64_t)(val & 0x3FFFFF);
    if (!in_chip(c, a, 2, kind_names[kind]))
        return false;
    record(c, kind, a);
    // Comes after record, so refused programs and erases of the first bank still show in the
    // counters and the trace.
    if (kind != HW_NOR_READ && !sw_bank) {
        hw_hard_error(c->card, "NOR %s at word 0x%x of the read-only manufacturing bank", kind_names[kind],
                      val & 0x3FFFFF);
        return false;
    }
    if (kind == HW_NOR_ERASE && !c->granted) {
        hw_hard_error(c->card, "NOR erase 0x%08x without the access grant", val);
        return false;
    }
    uint64_t bstart, blen;
    hw_nor_block_of(c->gen, a, &bstart, &blen);
    uint64_t torn = 0;
    bool cut = take_cut(c, kind, &torn);
    uint8_t fault = 0;
    // V1 has cuts and status faults but no range faults: nor-fail is not registered for it.
    bool faulted = !cut && take_status_fault(c, kind, &fault);
    start_busy(c, kind);
    c->status = faulted ? fault : status_done;
    if (cut) {
        // V1 program data is whatever DA last held, so DA must be written before the command.
        // Fewer than 2 torn bytes land nothing.
        if (kind == HW_NOR_PROGRAM && torn >= 2)
            program_word(c, a, (uint16_t)c->da);
        else if (kind == HW_NOR_ERASE && torn)
            erase_range(c, bstart, torn < blen ? torn : blen);
        c->dead = true;
        return true;
    }
    // A faulted read leaves DA as it was, and a faulted program or erase leaves the image alone.
    if (faulted)
        return false;
    if (kind == HW_NOR_READ)
        c->da = read_word(c, a);
    else if (kind == HW_NOR_PROGRAM)
        program_word(c, a, (uint16_t)c->da);
    else
        erase_range(c, bstart, blen);
    return false;
}

/* ---- Registers ------------------------------------------------------------------- */

static bool reg_ok(hw_nor_chip *c, const char *what, uint32_t off, unsigned width)
{
    /* 8-byte accesses reach the low 32 bits; the high half reads 0. */
    if ((width == 4 || width == 8) && (off == c->ar_off || off == c->da_off || off == c->ctr_off || off == c->st_off))
        return true;
    hw_hard_error(c->card, "NOR interface %s of %u bytes at 0x%x: no such register", what, width, off);
    return false;
}

static uint64_t regs_read(hw_card *, void *ctx, uint32_t off, unsigned width)
{
    hw_nor_chip *c = static_cast<hw_nor_chip *>(ctx);
    // Needs no lock, since the register offsets do not change after attach.
    if (!reg_ok(c, "read", off, width))
        return 0xFFFFFFFF;
    std::lock_guard<std::mutex> g(c->lock);
    if (c->dead)
        return 0xFFFFFFFF;
    bool b = busy(c);
    if (off == c->da_off)
        return c->da;
    if (off == c->ctr_off)
        return c->ctr;
    if (off == c->ar_off) {
        if (c->gen == HW_GEN_V1) {
            // On V1 bit 31 of AR means ready, the opposite sense to bit 31 of ST. Just after the
            // load command an idle chip reads 0x90C00000: ready, the command itself and bit 22.
            // Once another value is written to AR, bit 22 goes.
            uint32_t v = (b ? 0 : 1u << 31) | (c->ar & 0x7FFFFFFF);
            if (!c->fpga_loaded)
                v |= v1_unloaded;
            else if (c->ar == v1_load_cmd)
                v |= v1_loaded;
            return v;
        }
        return c->ar;
    }
    // For V2 and V3, version 5 with the board flag set, no handshake result and an idle status of
    // 0x80 reads 0x25800000. While busy, bit 31 takes the place of the status byte and the loader
    // bits stay.
    uint32_t loader = 0;
    if (c->gen != HW_GEN_V1)
        loader = (uint32_t)(c->cpld_version & 0xF) << 24 | (c->board_flag ? st_board_flag : 0) | c->db_result;
    /* While busy the status byte is not valid yet. */
    return loader | (b ? 1u << 31 : (uint32_t)c->status << 16);
}

static void regs_write(hw_card *card, void *ctx, uint32_t off, unsigned width, uint64_t v)
{
    hw_nor_chip *c = static_cast<hw_nor_chip *>(ctx);
    if (!reg_ok(c, "write", off, width))
        return;
    // The upper half of an 8-byte write is dropped, matching what reads return.
    uint32_t val = (uint32_t)v;
    bool cut = false;
    {
        std::lock_guard<std::mutex> g(c->lock);
        if (c->dead)
            return;
        if (off == c->ar_off) {
            // Stored before the command is judged, so AR reads back even a value that was refused.
            c->ar = val;
            if (c->gen == HW_GEN_V1 && val == v1_load_cmd)
                c->fpga_loaded = 1;
            cut = c->gen == HW_GEN_V3   ? v3_command(c, val)
                  : c->gen == HW_GEN_V2 ? v2_command(c, val)
                                        : v1_command(c, val);
        } else if (off == c->da_off) {
            if (c->gen == HW_GEN_V3) {
                cut = v3_data(c, val);
            } else if (c->gen == HW_GEN_V2) {
                v2_data(c, val);
            } else if (busy(c)) {
                hw_hard_error(c->card, "NOR data 0x%08x written while the chip is busy", val);
            } else {
                // V1 has no buffer: DA holds a single word until a program command uses it.
                c->da = val & 0xFFFF;
            }
        } else if (off == c->ctr_off) {
            /* V3's loader command: its bit 23 pulse and chip select change nothing here. */
            if (c->gen == HW_GEN_V2)
                db_command(c, c->ctr, val);
            // Stored after db_command, which needs the old value to see which handshake bits
            // changed.
            c->ctr = val;
        }
        /* ST: the loader's handshake bits are not the chip's; nothing changes. */
    }
    // part_power takes the same mutex, which is not recursive, so the cut must not start while
    // this thread holds it.
    if (cut) {
        hw_log(card, "NOR: power cut during a command");
        hw_power_cut(card);
    }
}

// One range from AR through ST; offsets between the registers also arrive in the handlers, where
// reg_ok refuses them.
static const hw_reg_desc nor_regs[] = {
    {hw_nor_ar, hw_nor_st + 8 - hw_nor_ar, regs_read, regs_write},
};
static const hw_reg_desc nor_regs_v3[] = {
    {hw_nor_v3_ar, hw_nor_v3_st + 8 - hw_nor_v3_ar, regs_read, regs_write},
};

/* ---- Knobs ------------------------------------------------------------------------- */

static int parse_kind(const std::string &s)
{
    // The result is an index into the slot arrays: a kind, slot_all for "all", or -1 for an
    // unknown name.
    for (int k = 0; k < slots; k++)
        if (s == kind_names[k])
            return k;
    return -1;
}

static hw_nor_chip *chip_of(void *ctx)
{
    return static_cast<hw_nor_chip *>(ctx);
}

static int busy_set(hw_card *, void *ctx, const std::vector<std::string> &args, std::string *err)
{
    uint64_t ms;
    int k = args.size() == 2 ? parse_kind(args[0]) : -1;
    // The limit is a day, 86400000 ms, so the conversion to nanoseconds stays far inside 64 bits.
    if (k < 0 || !hw_parse_num(args[1], 24ULL * 3600 * 1000, &ms)) {
        *err = "takes a kind (read, program, erase, unlock, lock, all) and milliseconds";
        return -EINVAL;
    }
    hw_nor_chip *c = chip_of(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    // "all" is written into each kind's entry and has no slot of its own, so setting one kind
    // afterwards overrides it for that kind alone.
    for (int i = 0; i < HW_NOR_KINDS; i++)
        if (k == slot_all || k == i)
            c->busy_ns[i] = ms * 1000000ULL;
    return 0;
}

static void busy_clear(hw_card *, void *ctx)
{
    hw_nor_chip *c = chip_of(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    // Affects commands started from now on; one that is running keeps the end time it was given.
    for (uint64_t &b : c->busy_ns)
        b = 0;
}

static std::string busy_show(hw_card *, void *ctx)
{
    hw_nor_chip *c = chip_of(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    std::string s;
    for (int i = 0; i < HW_NOR_KINDS; i++)
        s += std::string(i ? " " : "") + kind_names[i] + "=" + std::to_string(c->busy_ns[i] / 1000000) + "ms";
    return s;
}

static int stuck_set(hw_card *, void *ctx, const std::vector<std::string> &args, std::string *err)
{
    if (args.size() != 1 || args[0] != "on") {
        *err = "takes on or off";
        return -EINVAL;
    }
    hw_nor_chip *c = chip_of(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    // The next command is the first to hang; start_busy reads the flag.
    c->stuck = true;
    return 0;
}

static void stuck_clear(hw_card *, void *ctx)
{
    hw_nor_chip *c = chip_of(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    c->stuck = false;
    /* The command that hung ends now. */
    if (c->busy_until == never)
        c->busy_until = hw_now_ns();
}

static std::string stuck_show(hw_card *, void *ctx)
{
    hw_nor_chip *c = chip_of(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    return c->stuck ? "on" : "off";
}

static int status_set(hw_card *, void *ctx, const std::vector<std::string> &args, std::string *err)
{
    uint64_t byte, n = 1;
    int k = args.size() == 2 || args.size() == 3 ? parse_kind(args[0]) : -1;
    // The count is optional and stays 1 when left out; a count of 0 is refused, as it would arm
    // nothing.
    if (k < 0 || !hw_parse_num(args[1], 0xFF, &byte) || (args.size() == 3 && (!hw_parse_num(args[2], 1000000000, &n) || !n))) {
        *err = "takes a kind (read, program, erase, unlock, lock, all), a status byte and a count of 1 or more";
        return -EINVAL;
    }
    hw_nor_chip *c = chip_of(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    // Replaces what was left in this slot; other slots keep their counts.
    c->status_faults[k] = {(uint8_t)byte, n};
    return 0;
}

static void status_clear(hw_card *, void *ctx)
{
    hw_nor_chip *c = chip_of(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    for (status_fault &f : c->status_faults)
        f = {};
}

static std::string status_show(hw_card *, void *ctx)
{
    hw_nor_chip *c = chip_of(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    std::string s;
    char b[64];
    // Shows what is still armed: a slot whose count has run down to 0 disappears from the list.
    for (int i = 0; i < slots; i++)
        if (c->status_faults[i].left) {
            snprintf(b, sizeof(b), "%s%s 0x%02x x%llu", s.empty() ? "" : ", ", kind_names[i],
                     c->status_faults[i].byte, (unsigned long long)c->status_faults[i].left);
            s += b;
        }
    return s.empty() ? "none" : s;
}

static int cut_set(hw_card *, void *ctx, const std::vector<std::string> &args, std::string *err)
{
    int k = args.empty() || args.size() > 3 ? -1 : parse_kind(args[0]);
    uint64_t n = 1, torn = 0;
    bool ok = k >= 0;
    bool have_n = false, have_torn = false;
    // The count, if given, must come before torn=, and each may appear once. "erase 3 torn=4096"
    // cuts the third erase after 4096 bytes; "erase torn=4096 3" is refused.
    for (size_t i = 1; ok && i < args.size(); i++) {
        if (args[i].rfind("torn=", 0) == 0 && !have_torn)
            ok = have_torn = hw_parse_num(args[i].substr(5), 1ULL << 32, &torn);
        else if (!have_n && !have_torn)
            ok = have_n = hw_parse_num(args[i], 1000000000, &n) && n;
        else
            ok = false;
    }
    if (!ok) {
        *err = "takes a kind (read, program, erase, unlock, lock, all), an optional count of 1 or more "
               "and an optional torn=BYTES";
        return -EINVAL;
    }
    hw_nor_chip *c = chip_of(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    // Without torn= nothing of the cut command lands.
    c->cuts[k] = {n, torn};
    return 0;
}

static void cut_clear(hw_card *, void *ctx)
{
    hw_nor_chip *c = chip_of(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    for (cut_fault &f : c->cuts)
        f = {};
}

static std::string cut_show(hw_card *, void *ctx)
{
    hw_nor_chip *c = chip_of(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    std::string s;
    // Prints the countdown as it stands: after one erase, "erase 3 torn=4096" shows as "erase in 2
    // torn=4096".
    for (int i = 0; i < slots; i++)
        if (c->cuts[i].left)
            s += (s.empty() ? "" : ", ") + std::string(kind_names[i]) + " in " + std::to_string(c->cuts[i].left) +
                 " torn=" + std::to_string(c->cuts[i].torn);
    return s.empty() ? "none" : s;
}

static int fail_set(hw_card *, void *ctx, const std::vector<std::string> &args, std::string *err)
{
    int k = args.size() == 3 || args.size() == 4 ? parse_kind(args[0]) : -1;
    uint64_t start = 0, len = 0, n = 1;
    hw_nor_chip *c = chip_of(ctx);
    // "all", unlock and lock are refused, as `fails` has no entry for them. A range may run past
    // the end of the chip, where no command reaches.
    if (k < 0 || k > HW_NOR_ERASE || !hw_parse_num(args[1], c->img.size - 1, &start) ||
        !hw_parse_num(args[2], c->img.size, &len) || !len ||
        (args.size() == 4 && (!hw_parse_num(args[3], 1000000000, &n) || !n))) {
        *err = "takes read, program or erase, an image byte address below the chip's size, a length of 1 or more "
               "and an optional count of 1 or more";
        return -EINVAL;
    }
    std::lock_guard<std::mutex> g(c->lock);
    // Each kind holds one range, so a second call replaces the first. "erase 0x20000 1 2" fails
    // the next two erases of the block that holds 0x20000.
    c->fails[k] = {start, len, n};
    return 0;
}

static void fail_clear(hw_card *, void *ctx)
{
    hw_nor_chip *c = chip_of(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    for (range_fault &f : c->fails)
        f = {};
}

static std::string fail_show(hw_card *, void *ctx)
{
    hw_nor_chip *c = chip_of(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    std::string s;
    char b[96];
    for (int i = 0; i <= HW_NOR_ERASE; i++)
        if (c->fails[i].left) {
            snprintf(b, sizeof(b), "%s%s 0x%llx+0x%llx next %llu", s.empty() ? "" : ", ", kind_names[i],
                     (unsigned long long)c->fails[i].start, (unsigned long long)c->fails[i].len,
                     (unsigned long long)c->fails[i].left);
            s += b;
        }
    return s.empty() ? "none" : s;
}

/* What the chip saw, for end-to-end tests: "on" also logs each command
 * ("NOR erase 0x20000"), "clear" empties the trace; the state shows the
 * counters and the last commands. */
static int trace_set(hw_card *, void *ctx, const std::vector<std::string> &args, std::string *err)
{
    hw_nor_chip *c = chip_of(ctx);
    if (args.size() == 1 && args[0] == "on") {
        std::lock_guard<std::mutex> g(c->lock);
        c->log_trace = true;
        return 0;
    }
    if (args.size() == 1 && args[0] == "clear") {
        // Called without the lock held, because it takes the lock itself.
        hw_nor_chip_trace_clear(c);
        return 0;
    }
    *err = "takes on, off or clear";
    return -EINVAL;
}

static void trace_off(hw_card *, void *ctx)
{
    hw_nor_chip *c = chip_of(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    c->log_trace = false;
}

static std::string trace_show(hw_card *, void *ctx)
{
    hw_nor_chip *c = chip_of(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    std::string s = c->log_trace ? "on, " : "off, ";
    for (int i = 0; i < HW_NOR_KINDS; i++)
        s += std::string(i ? " " : "") + kind_names[i] + "=" + std::to_string(c->counts[i]);
    s += "; last:";
    // Shows at most the last 16 commands, oldest first, however long the trace is.
    size_t from = c->trace.size() > 16 ? c->trace.size() - 16 : 0;
    char b[48];
    for (size_t i = from; i < c->trace.size(); i++) {
        snprintf(b, sizeof(b), " %s@0x%llx", kind_names[c->trace[i].kind], (unsigned long long)c->trace[i].addr);
        s += b;
    }
    return s;
}

static int loader_num(const std::vector<std::string> &args, uint64_t max, uint64_t *v, std::string *err,
                      const char *what)
{
    // Shared by the loader knobs that take one number; `what` becomes the error text when the
    // argument is missing, surplus or above max.
    if (args.size() == 1 && hw_parse_num(args[0], max, v))
        return 0;
    *err = what;
    return -EINVAL;
}

static int cpld_set(hw_card *, void *ctx, const std::vector<std::string> &args, std::string *err)
{
    uint64_t v;
    int rc = loader_num(args, 15, &v, err, "takes a CPLD version 0-15");
    if (rc)
        return rc;
    std::lock_guard<std::mutex> g(chip_of(ctx)->lock);
    chip_of(ctx)->cpld_version = (uint8_t)v;
    return 0;
}

static void cpld_clear(hw_card *, void *ctx)
{
    std::lock_guard<std::mutex> g(chip_of(ctx)->lock);
    // Goes back to the version given through hw_nor_chip_set_cpld, which need not be 0.
    chip_of(ctx)->cpld_version = chip_of(ctx)->cpld_profile;
}

static std::string cpld_show(hw_card *, void *ctx)
{
    std::lock_guard<std::mutex> g(chip_of(ctx)->lock);
    return std::to_string(chip_of(ctx)->cpld_version);
}

static int board_flag_set(hw_card *, void *ctx, const std::vector<std::string> &args, std::string *err)
{
    uint64_t v;
    int rc = loader_num(args, 1, &v, err, "takes 0 or 1");
    if (rc)
        return rc;
    std::lock_guard<std::mutex> g(chip_of(ctx)->lock);
    chip_of(ctx)->board_flag = v;
    return 0;
}

static void board_flag_clear(hw_card *, void *ctx)
{
    std::lock_guard<std::mutex> g(chip_of(ctx)->lock);
    chip_of(ctx)->board_flag = false;
}

static std::string board_flag_show(hw_card *, void *ctx)
{
    std::lock_guard<std::mutex> g(chip_of(ctx)->lock);
    return chip_of(ctx)->board_flag ? "1" : "0";
}

/* "N": the next N attempts end in the error bit; "nosuccess": attempts end
 * with neither bit. */
static int db_fault_set(hw_card *, void *ctx, const std::vector<std::string> &args, std::string *err)
{
    hw_nor_chip *c = chip_of(ctx);
    uint64_t n = 0;
    if (args.size() == 1 && args[0] == "nosuccess") {
        std::lock_guard<std::mutex> g(c->lock);
        // Kept apart from the error count: attempts still owed an error end in the error bit
        // first, and later ones then end with neither bit.
        c->db_no_success = true;
        return 0;
    }
    if (args.size() != 1 || !hw_parse_num(args[0], 1000000, &n) || !n) {
        *err = "takes a count of 1 or more, or nosuccess";
        return -EINVAL;
    }
    std::lock_guard<std::mutex> g(c->lock);
    // Leaves nosuccess as it is; db_fault_clear is what resets both.
    c->db_errors = n;
    return 0;
}

static void db_fault_clear(hw_card *, void *ctx)
{
    hw_nor_chip *c = chip_of(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    c->db_errors = 0;
    c->db_no_success = false;
}

static std::string db_fault_show(hw_card *, void *ctx)
{
    hw_nor_chip *c = chip_of(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    std::string s = c->db_errors ? "errors " + std::to_string(c->db_errors) : "";
    if (c->db_no_success)
        s += std::string(s.empty() ? "" : ", ") + "nosuccess";
    return s.empty() ? "none" : s;
}

/* V2 only: a V1 chip's commands have no status to fail through. */
static const hw_knob_desc v2_fault_knobs[] = {
    {"nor-fail", "KIND START LEN [N]|off", fail_set, fail_clear, fail_show},
};

static const hw_knob_desc loader_knobs[] = {
    {"cpld-version", "V", cpld_set, cpld_clear, cpld_show},
    {"board-flag", "0|1", board_flag_set, board_flag_clear, board_flag_show},
    {"db-fault", "N|nosuccess", db_fault_set, db_fault_clear, db_fault_show},
};

static const hw_knob_desc nor_knobs[] = {
    {"nor-busy", "KIND MS", busy_set, busy_clear, busy_show},
    {"nor-stuck", "on|off", stuck_set, stuck_clear, stuck_show},
    {"nor-status", "KIND BYTE [N]", status_set, status_clear, status_show},
    {"nor-cut", "KIND [N] [torn=B]", cut_set, cut_clear, cut_show},
    {"nor-trace", "on|off|clear", trace_set, trace_off, trace_show},
};

/* ---- Part ---------------------------------------------------------------------------- */

static void part_power(hw_card *, void *ctx, bool)
{
    hw_nor_chip *c = chip_of(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    /* Off or on, the volatile state is gone; on, every block starts locked. */
    power_on_state(c);
    // Kept out of power_on_state, which attach runs too: losing the load is tied to a power
    // change.
    c->fpga_loaded = 0;
}

static void part_destroy(void *ctx)
{
    hw_nor_chip *c = chip_of(ctx);
    hw_nor_img_unmap(&c->img);
    // The descriptor closes after the unmap, and just when the chip was given ownership of it.
    if (c->own_fd)
        close(c->img.fd);
    delete c;
}

static const hw_part_desc nor_part = {"nor", part_power, part_destroy};

hw_nor_chip *hw_nor_chip_attach(hw_card *card, hw_gen gen, hw_nor_img img, bool own_fd)
{
    hw_nor_chip *c = new hw_nor_chip;
    c->card = card;
    c->gen = gen;
    c->img = img;
    // Maps the chip's own copy of the image, which part_destroy later unmaps; the caller's struct
    // is not changed. Without a mapping the chip still works, through the file's calls.
    hw_nor_img_map(&c->img);
    c->own_fd = own_fd;
    bool v3 = gen == HW_GEN_V3;
    c->ar_off = v3 ? hw_nor_v3_ar : hw_nor_ar;
    c->da_off = v3 ? hw_nor_v3_da : hw_nor_da;
    c->ctr_off = v3 ? hw_nor_v3_lc : hw_nor_ctr;
    c->st_off = v3 ? hw_nor_v3_st : hw_nor_st;
    // Must be done before the registers are registered, since the command code indexes `locked`
    // without checking its size.
    power_on_state(c);
    int rc = hw_part_add(card, &nor_part, c);
    if (!rc)
        rc = hw_mmio_register(card, 0, v3 ? nor_regs_v3 : nor_regs, 1, c);
    if (rc) {
        hw_hard_error(card, "cannot attach the NOR chip: %s", strerror(-rc));
        // If adding the part failed, the card does not know the chip and it is freed here. If the
        // registers failed afterwards, the card already holds it with part_destroy, and freeing it
        // here would lead to a second delete.
        if (hw_part_find(card, "nor") != c)
            part_destroy(c);
        return nullptr;
    }
    // Knobs come after both steps above succeeded, so none is left pointing at a chip freed on the
    // error path.
    for (const hw_knob_desc &k : nor_knobs)
        hw_knob_register(card, &k, c);
    if (gen == HW_GEN_V2) {
        for (const hw_knob_desc &k : loader_knobs)
            hw_knob_register(card, &k, c);
        for (const hw_knob_desc &k : v2_fault_knobs)
            hw_knob_register(card, &k, c);
    } else if (v3) {
        /* No daughter-board handshake behind a V3 loader. */
        for (const hw_knob_desc &k : loader_knobs)
            if (strcmp(k.name, "db-fault") != 0)
                hw_knob_register(card, &k, c);
        for (const hw_knob_desc &k : v2_fault_knobs)
            hw_knob_register(card, &k, c);
    } else
        hw_retain(card, "nor.fpga_loaded", true, &c->fpga_loaded, 0);
    return c;
}

void hw_nor_chip_set_cpld(hw_nor_chip *c, uint8_t version)
{
    std::lock_guard<std::mutex> g(c->lock);
    // Sets the knob's reset value along with the current one, so clearing cpld-version returns to
    // this version; a value set by the knob before is overwritten.
    c->cpld_version = c->cpld_profile = version;
}

hw_nor_chip *hw_nor_chip_of(const hw_card *card)
{
    // The name must stay the same as in nor_part; the cast relies on that part's context being the
    // chip.
    return static_cast<hw_nor_chip *>(hw_part_find(card, "nor"));
}

uint64_t hw_nor_chip_count(hw_nor_chip *c, hw_nor_kind kind)
{
    std::lock_guard<std::mutex> g(c->lock);
    // A kind outside the five yields 0 instead of reading past the array.
    return kind < HW_NOR_KINDS ? c->counts[kind] : 0;
}

std::vector<hw_nor_cmd> hw_nor_chip_trace(hw_nor_chip *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    // A copy, oldest first, made under the lock, so the caller can walk it while commands go on.
    return std::vector<hw_nor_cmd>(c->trace.begin(), c->trace.end());
}

void hw_nor_chip_trace_clear(hw_nor_chip *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    // The counters are not reset, so totals run on from attach across a clear.
    c->trace.clear();
}

hw_nor_img *hw_nor_chip_img(hw_nor_chip *c)
{
    // Hands out the chip's own image without the lock. Access through it passes by the commands,
    // block locks, faults and trace, and the pointer ends with the chip in part_destroy.
    return &c->img;
}
