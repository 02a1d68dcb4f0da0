/* The superbuffer engine of a V3 card (see hw_sb.h). */
#include "gen3/hw_sb.h"

#include "frame/hw_conf.h"
#include "frame/hw_log.h"
#include "gen2/hw_ctrl.h"
#include "gen2/hw_exec.h"
#include "gen3/hw_gen3.h"
#include "nand/hw_nand.h"
#include "nand/hw_pages.h"
#include "port_v3/src/flash_codes.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace {

// 64 chunks of 16 superbuffers make the 1024. A superbuffer takes 8192 bytes, of which its 448
// slots of 16 bytes fill the first 7168.
constexpr unsigned n_sb = 1024, sb_per_chunk = 16, sb_bytes = 8192, slot_bytes = 16;
// Slots are numbered through the superbuffer: group 0 has 0 to 31, group 1 has 32 to 415, group 2
// has 416 to 447.
constexpr unsigned group_first[3] = {0, 32, 416}, group_max[3] = {32, 384, 32};
// A row lies in SRAM as 512 data bytes followed by its 16 stored bytes, 528 in all. On flash the
// two are apart: the stored bytes of a page's rows come after all its data.
constexpr unsigned row_bytes = 512, stored_bytes = 16, sram_row = row_bytes + stored_bytes;
constexpr unsigned read_block_bytes = 4 * sram_row;     /* per subchannel */
constexpr unsigned aq_n = hw_gen3_aq_entries, eq_n = hw_gen3_eq_entries, eqe_bytes = 32;
// When the log reaches this size, record() drops its older half.
constexpr size_t max_events = 65536;
// Status words for word 1 of an error entry. st_ce is a base: flash_read adds the knob's bits to
// it.
constexpr uint32_t st_erased = 0x41000000u, st_ue = 0x40000000u, st_fail1 = 0x20004000u, st_fail2 = 0x20008000u,
                   st_ce = 0xC0000000u, st_alt1 = 0x04004000u, st_alt2 = 0x04008000u, st_alt_none = 0x0400C000u;
constexpr uint32_t eqe_kind_dif = 2, eqe_kind_subchn = 3, eqe_valid = 0xFFu;
constexpr uint32_t dif_guard = 1u << 31, dif_app = 1u << 30, dif_ref = 1u << 29;
// With 16,384-byte pages a plane has 32 rows, and the last two are computed, so 30 come from SRAM:
// 30 * 528 = 15840 bytes from one plane to the next.
constexpr uint32_t plane_bytes = 30 * sram_row;         /* a plane's rows in write SRAM */
// Offsets within a channel's 0x80-byte register range. The subchannel is added: commit is 2 to 5,
// ALT1 0x20 to 0x23, ALT2 0x24 to 0x27.
constexpr uint32_t reg_commit = 2, reg_alt1 = 0x20, reg_alt2 = 0x24;
// abs_sch is 8 bits: slice << 4 | channel << 2 | subchannel. Every per-column table is indexed by
// it.
constexpr unsigned n_cols = 256;                        /* by abs_sch */
// Bits 0-3, 14, 15, 17, 19 and 55-63. The superbuffer number sits at 4-13 and the group counts at
// 32-39, 40-48 and 49-54.
constexpr uint64_t db_must_zero = 0xFULL | 3ULL << 14 | 1ULL << 17 | 1ULL << 19 | 0x1FFULL << 55;
constexpr uint32_t ctr_db = 0x60020, ctr_cmd = 0x60030, ctr_attn = 0x60070, ctr_prog = 0x600f0;

uint64_t bit(int n) { return 1ULL << n; }

// v goes on counting while over is set; raw is only what a read shows meanwhile, so lifting the
// override brings back a true count.
struct counter {
    uint64_t v = 0;
    bool over = false;
    uint64_t raw = 0;
};

/* Where a command's abs_sch points. */
struct place {
    unsigned slice, chan, sc;   /* slice card-wide */
    hw_page_die die;
};

/* A program the superbuffer asked for: a DW-Commit's (ewt) or a non-EWT
 * back end's, in the order its commands came. */
struct prog_job {
    // Jobs run after all of the superbuffer's commands. The column and the command's group and
    // index are kept so that a late error entry names the command that asked for the program, not
    // the last one executed.
    place p;
    uint32_t abs;
    uint64_t row;
    uint32_t be;
    unsigned planes;
    bool ewt;
    unsigned group, idx;
};

/* One superbuffer being run. */
struct run {
    // Lives on the engine thread's stack for one superbuffer. The group, slot and command words
    // are rewritten for each slot; err_groups and the jobs build up until the end.
    unsigned sb = 0;
    uint64_t db = 0;
    unsigned group = 0, slot = 0, idx = 0;
    uint64_t q1 = 0, q2 = 0;
    // One bit per group that reported an error; finish() moves them to bits 24 to 26 of the
    // attention word.
    unsigned err_groups = 0;
    // The engine's epoch when the superbuffer was taken from the queue. Once the two differ a
    // reset or power change has come between, and no answer may be posted.
    uint64_t epoch = 0;
    bool failed = false;        /* a hard error: stop, answer nothing */
    std::vector<prog_job> jobs;
    /* Tags the protection-information immediates gave the next transfer. */
    bool wtag_set = false, rtag_set = false;
    uint32_t wtag = 0, rtag = 0;
};

// A DW-Start waiting for its commit, one per column. It lives in hw_sb, not in the run, so the
// commit may come in a later superbuffer.
struct open_write {
    bool open = false;
    uint64_t row = 0;
    uint32_t be = 0;
    unsigned planes = 0;
};

struct alt_row {
    bool set = false;
    // Kept as the whole row word, since a scan hands it back unchanged; terminate() masks out the
    // row.
    uint32_t rw = 0;
};

enum read_fault_kind { RF_UE, RF_CE, RF_IO };
struct read_fault {
    read_fault_kind kind;
    unsigned slice, chan, sc;
    // Rows within the die, both ends included.
    uint64_t first, last;
    uint32_t bits;
};

struct prog_fault {
    // True fails every program in the block that holds row, false only those of its page.
    bool block;
    unsigned slice, chan, sc;
    uint64_t row;
};

struct erase_fault {
    unsigned slice, chan, sc;
    uint64_t block;
};

} // namespace

// Three kinds of caller meet here: the host's register accesses, the knobs and tests, and one
// engine thread that runs the queue. Mutex m guards what they share. It is not recursive, so
// functions that lock it must be called without it. The thread releases m while it runs commands
// and raises MSI. The geometry is set before the thread starts and then read without the lock.
struct hw_sb {
    hw_card *card = nullptr;
    std::mutex m;
    // cv wakes the engine thread, both for new work and out of its waits; idle_cv wakes
    // hw_sb_wait_idle.
    std::condition_variable cv, idle_cv;
    std::thread th;
    // running covers the time the thread has an item in hand. stalled (a full ring) and held (a
    // hold knob) mark waits inside that time which count as idle.
    bool quit = false, paused = false, running = false, stalled = false, powered = true;
    uint64_t epoch = 0;         /* bumped by a reset or a power loss: what runs is not answered */
    /* Registers. */
    uint64_t fw_control = 0x80, eoi_last = 0, eoi_writes = 0;
    // In the attention ring the host moves the head and the engine the tail, and equal means
    // empty. The error ring's tail can be written by the host as well.
    uint64_t aq_base = 0, eq_base = 0, aq_head = 0, aq_tail = 0, eq_head = 0, eq_tail = 0;
    uint64_t chunk[hw_gen3_chunks] = {};
    uint64_t doorbell = 0;
    std::vector<uint64_t> doorbells;
    // phase is bit 0 of the attention entries and flips when the ring wraps. armed is set by EOI 1
    // on an empty ring and used up by the next entry, so one EOI gives one interrupt.
    bool phase = true, armed = false;
    counter ctr[4];             /* 0x60020, 0x60030, 0x60070, 0x600f0 */
    std::deque<uint64_t> queue;
    // Set when a doorbell is accepted, cleared just before the final attention entry. A second
    // doorbell for the same superbuffer in between is refused.
    bool outstanding[n_sb] = {};
    std::deque<uint32_t> raw_attn;
    std::deque<std::vector<uint32_t>> raw_eqe;
    std::vector<hw_sb_event> log;
    // Numbers the events. Neither a reset nor clearing the log restarts it, so gaps show where
    // events were dropped.
    uint64_t seq = 0;
    /* Flash state the card keeps until power off. */
    open_write dw[n_cols];
    // Index 0 is ALT1, index 1 is ALT2.
    alt_row alt[n_cols][2];
    /* Knobs. */
    std::vector<read_fault> rfaults;
    std::vector<prog_fault> pfaults;
    std::vector<erase_fault> efaults;
    uint8_t alt_bad[n_cols] = {};       /* bit 0 ALT1, bit 1 ALT2 */
    // One shot: the column's next EWT program uses it up.
    bool force_ewt[n_cols] = {};
    bool prog_hold = false, erase_hold = false, held = false, no_early = false, trace = false;
    // Which program of the next superbuffer that has any loses power: 0 is the first, -1 means
    // off.
    int64_t cut_after = -1;
    uint32_t dif_kind = 0;              /* dif_guard, dif_app or dif_ref */
    // Owned here as untyped pointers, because knob_ctx is defined further down; free_knobs casts
    // them back.
    std::vector<void *> knob_ctxs;
    uint64_t dif_left = 0;
    /* Geometry. */
    unsigned nctrl = 1, spc = 12, nslices = 12, rpp = 32, w = 28;
    uint64_t rows_per_die = 0, rows_per_block = 0;
    // sram_bytes stays 0 until the first accepted doorbell asks the controllers for it.
    uint32_t page_size = 0, sram_bytes = 0;
};

namespace {

counter *counter_of(hw_sb *e, uint32_t off)
{
    // Null for an offset that is no counter, which callers use to go on to the other registers.
    switch (off) {
    case ctr_db: return &e->ctr[0];
    case ctr_cmd: return &e->ctr[1];
    case ctr_attn: return &e->ctr[2];
    case ctr_prog: return &e->ctr[3];
    default: return nullptr;
    }
}

/* A 16-bit half of a counter register; m held. */
void count16(counter &c, unsigned half)
{
    // Each half wraps by itself, with no carry into its neighbour: 0x0005FFFF counted in half 0
    // becomes 0x00050000.
    uint64_t f = (c.v >> (16 * half)) & 0xFFFF;
    f = (f + 1) & 0xFFFF;
    c.v = (c.v & ~(0xFFFFULL << (16 * half))) | f << (16 * half);
}

void count32(counter &c)
{
    // Only the low 32 bits count and wrap; the upper half is kept.
    c.v = (c.v & ~0xFFFFFFFFULL) | (uint32_t)(c.v + 1);
}

/* m held. */
void record(hw_sb *e, hw_sb_event ev)
{
    // Numbered here, under m, so the order of the numbers is the order of the log.
    ev.seq = e->seq++;
    if (e->trace) {
        if (ev.kind == HW_SB_CMD)
            hw_log(e->card, "sb: %u group %u slot %u %016llx %016llx -> 0x%x%s", ev.sb, ev.group, ev.slot,
                   (unsigned long long)ev.q1, (unsigned long long)ev.q2, ev.result, ev.refused ? " refused" : "");
        else if (ev.kind == HW_SB_EQE)
            hw_log(e->card, "sb: error entry %08x %08x .. %08x", ev.eqe[0], ev.eqe[1], ev.eqe[7]);
        else
            hw_log(e->card, "sb: %s 0x%llx", ev.kind == HW_SB_DOORBELL ? "doorbell" : "attention",
                   (unsigned long long)ev.word);
    }
    // Half goes at once: erasing a single entry from the front of a vector would move the whole
    // log for each new event.
    if (e->log.size() >= max_events)
        e->log.erase(e->log.begin(), e->log.begin() + max_events / 2);
    e->log.push_back(ev);
}

void power_on_values(hw_sb *e)
{
    // Bit 7 set means the engine is stopped: doorbells are refused and work_ready leaves the queue
    // alone until the host clears it.
    e->fw_control = 0x80;
    e->eoi_last = e->eoi_writes = 0;
    e->aq_base = e->eq_base = e->aq_head = e->aq_tail = e->eq_head = e->eq_tail = 0;
    memset(e->chunk, 0, sizeof(e->chunk));
    e->doorbell = 0;
    e->doorbells.clear();
    e->phase = true;
    e->armed = false;
    // Drops an override along with the count.
    for (counter &c : e->ctr)
        c = counter{};
}

/* What EOI 0 and a power loss leave: nothing queued or in flight. m held. */
void reset_engine(hw_sb *e)
{
    // Comes first in meaning: a command in flight holds the old number, and its waits give up when
    // they see the new one. Bases, chunk addresses, open delayed writes and alternates are not
    // touched here, so they outlast an EOI 0.
    e->epoch++;
    e->held = false;
    e->queue.clear();
    e->raw_attn.clear();
    e->raw_eqe.clear();
    memset(e->outstanding, 0, sizeof(e->outstanding));
    /* The ring starts again empty: a head left behind would count the
     * entries before it as unconsumed. */
    e->aq_head = e->aq_tail = 0;
    e->phase = true;
    e->armed = false;
    // The engine may be asleep in a full ring or a hold, and a test may be waiting for idle; both
    // have to look again.
    e->cv.notify_all();
    e->idle_cv.notify_all();
}

std::string cmd_text(const run &r)
{
    char b[128];
    snprintf(b, sizeof(b), "superbuffer %u group %u slot %u (%016llx %016llx)", r.sb, r.group, r.slot,
             (unsigned long long)r.q1, (unsigned long long)r.q2);
    return b;
}

/* A hard error of the command being run: it and the rest of its
 * superbuffer do not run. */
bool refuse(hw_sb *e, run &r, const std::string &why)
{
    // Takes m further down, so a caller must not hold it. It always returns false, which lets a
    // handler end with "return refuse(...)". Unlike fail() it writes no error entry: the host gets
    // no answer for this superbuffer.
    hw_hard_error(e->card, "%s: %s", cmd_text(r).c_str(), why.c_str());
    r.failed = true;
    std::lock_guard<std::mutex> g(e->m);
    hw_sb_event ev{};
    ev.kind = HW_SB_CMD;
    ev.sb = r.sb, ev.group = r.group, ev.slot = r.slot, ev.q1 = r.q1, ev.q2 = r.q2, ev.refused = true;
    record(e, ev);
    return false;
}

bool place_of(hw_sb *e, run &r, unsigned abs_sch, place *p)
{
    // 0x2D is slice 2, channel 3, subchannel 1.
    p->slice = abs_sch >> 4, p->chan = (abs_sch >> 2) & 3, p->sc = abs_sch & 3;
    // The 4-bit slice field can name 16 slices, more than a card may have. p->die is filled only
    // once this has passed.
    if (p->slice >= e->nslices)
        return refuse(e, r, "abs_sch 0x" + std::to_string(abs_sch) + " names slice " + std::to_string(p->slice) +
                                " of a card of " + std::to_string(e->nslices));
    // The slice number runs over the whole card: with 12 slices to a controller, slice 14 is slice
    // 2 of controller 1.
    p->die = hw_page_die{p->slice / e->spc, p->slice % e->spc, p->chan, p->sc};
    return true;
}

bool sram_io(hw_sb *e, run &r, const place &p, uint32_t off, void *buf, uint32_t n, bool write)
{
    // Added in 64 bits so that a large offset cannot wrap round and pass.
    if ((uint64_t)off + n > e->sram_bytes)
        return refuse(e, r, "SRAM bytes " + std::to_string(off) + "+" + std::to_string(n) + " past its " +
                                std::to_string(e->sram_bytes));
    if (!hw_ctrl_sram_io(e->card, p.die.ctrl, p.die.slice, p.chan, off, buf, n, write))
        return refuse(e, r, "SRAM of a controller held in reset");
    return true;
}

/* A data SRAM address: bit 17, channel 15-16, 4-byte word 0-14. */
bool data_addr(hw_sb *e, run &r, uint32_t a, const place &p, uint32_t *byte)
{
    // Bit 17 tells data SRAM from the command registers, which lie below it. 0x28010 has bit 17,
    // channel 1 and word 0x10, which is byte 64.
    if (!(a & bit(17)) || (a >> 18))
        return refuse(e, r, "not a data SRAM address");
    // The channel is given twice, here and in abs_sch, and the two must agree.
    if (((a >> 15) & 3) != p.chan)
        return refuse(e, r, "the data SRAM address's channel disagrees with abs_sch");
    *byte = (a & 0x7FFF) * 4;
    return true;
}

/* Sector pieces of a host transfer: (SRAM offset, bytes) in order. */
std::vector<std::pair<uint32_t, uint32_t>> pieces(uint32_t start, uint32_t n)
{
    std::vector<std::pair<uint32_t, uint32_t>> v;
    // A transfer that starts in a row's trailing 16 bytes is taken as it is, in one piece, with no
    // gap skipped.
    if (start % sram_row >= row_bytes) {
        v.push_back({start, n});
        return v;
    }
    uint32_t at = start;
    while (n) {
        // Host data fills only the first 512 bytes of each 528-byte row, so a piece ends there and
        // the next begins at the following row. From 256, 1024 bytes become (256, 256), (528, 512)
        // and (1056, 256).
        uint32_t k = std::min(n, row_bytes - at % sram_row);
        v.push_back({at, k});
        n -= k;
        at = (at / sram_row + 1) * sram_row;
    }
    return v;
}

void report(hw_sb *e, run &r, uint32_t kind, uint32_t abs, uint32_t status, uint32_t dif, unsigned group,
            unsigned idx);

void put_be(uint8_t *p, uint32_t v, unsigned n)
{
    // Most significant byte first, the order the guard and the tags have in a row's stored bytes.
    for (unsigned i = 0; i < n; i++)
        p[i] = (uint8_t)(v >> (8 * (n - 1 - i)));
}

uint32_t get_be(const uint8_t *p, unsigned n)
{
    uint32_t v = 0;
    for (unsigned i = 0; i < n; i++)
        v = v << 8 | p[i];
    return v;
}

/* The check bits a transfer to the host finds wrong in one row (guard,
 * and with the tag the application and reference tags); a knob's forced
 * failure first. m not held. */
uint32_t dif_check(hw_sb *e, const uint8_t *row, bool tag, uint32_t ref)
{
    {
        std::lock_guard<std::mutex> g(e->m);
        // A forced tag failure waits for a tagged transfer; an untagged one neither fails nor uses
        // up the count.
        if (e->dif_left && (e->dif_kind != dif_ref || tag) && (e->dif_kind != dif_app || tag)) {
            // host_dma stops checking at its first bad row, so a transfer uses up at most one of
            // the N.
            e->dif_left--;
            return e->dif_kind;
        }
    }
    // Guard, then application tag, then reference tag: the first that is wrong is the one
    // reported. The stored bytes are 2 of guard, 2 of application tag and 4 of reference tag.
    if (get_be(row + row_bytes, 2) != hw_exec_crc16(row, row_bytes))
        return dif_guard;
    // host_dma writes the application tag as 0 on the way in, so anything else is wrong on the way
    // out.
    if (tag && get_be(row + row_bytes + 2, 2) != 0)
        return dif_app;
    if (tag && get_be(row + row_bytes + 4, 4) != ref)
        return dif_ref;
    return 0;
}

bool host_dma(hw_sb *e, run &r, bool to_sram)
{
    place p;
    uint32_t byte;
    // The count field holds one less than the length: 0 is 1 byte, 0xFFFF is 65536, and n is never
    // 0.
    const uint32_t flags = (uint32_t)(r.q1 >> 48) & 0xFF, n = (uint32_t)(r.q1 & 0xFFFF) + 1;
    const uint32_t abs = (uint32_t)(r.q1 >> 16) & 0xFF;
    if (flags && flags != 0x20 && flags != 0x28)
        return refuse(e, r, "flags of a transfer the engine does not know");
    if (!place_of(e, r, abs, &p) || !data_addr(e, r, (uint32_t)(r.q1 >> 24) & 0xFFFFFF, p, &byte))
        return false;
    // Flags 0x20 ask for protection information without tags, 0x28 for tags as well, 0 for plain
    // bytes.
    const bool pi = flags != 0, tag = flags == 0x28;
    // A reference, so that clearing it below clears the run's own flag for this direction.
    bool &tag_set = to_sram ? r.wtag_set : r.rtag_set;
    const uint32_t tag0 = to_sram ? r.wtag : r.rtag;
    if (tag && !tag_set)
        return refuse(e, r, "a tagged transfer without its tag");
    if (pi && byte % sram_row >= row_bytes)
        return refuse(e, r, "protection information on a transfer of a row's trailing bytes");
    // Spent by any transfer this way, tagged or not: an immediate serves only the transfer that
    // follows it.
    tag_set = false;
    std::vector<uint8_t> buf(n);
    auto ps = pieces(byte, n);
    // pieces() skips the trailing bytes, so the end lies past byte + n when rows are crossed.
    // Checking the last piece here refuses the command before any byte has moved.
    if (ps.back().first + ps.back().second > e->sram_bytes)
        return refuse(e, r, "a transfer past the end of SRAM");
    // All of the host's data is fetched before SRAM changes, so a refused read leaves SRAM as it
    // was.
    if (to_sram && hw_dma_read(e->card, r.q2, buf.data(), n))
        return refuse(e, r, "host read refused");
    uint32_t at = 0, dif = 0;
    for (size_t k = 0; k < ps.size(); k++) {
        const auto &pc = ps[k];
        if (!sram_io(e, r, p, pc.first, buf.data() + at, pc.second, to_sram))
            return false;
        at += pc.second;
        if (!pi)
            continue;
        /* The whole row the piece lies in: its check bytes follow its data. */
        uint8_t row[sram_row];
        const uint32_t base = pc.first / sram_row * sram_row;
        // The CRC covers all 512 data bytes even when the piece is shorter. On the way in the
        // piece is already written, so the row read back here contains it.
        if (!sram_io(e, r, p, base, row, sram_row, false))
            return false;
        if (to_sram) {
            put_be(row + row_bytes, hw_exec_crc16(row, row_bytes), 2);
            put_be(row + row_bytes + 2, 0, 2);
            // The reference tag goes up by one for each piece: with a tag of 100 three rows get
            // 100, 101, 102. Without a tag the four bytes read from SRAM are written back
            // unchanged.
            if (tag)
                put_be(row + row_bytes + 4, tag0 + (uint32_t)k, 4);
            if (!sram_io(e, r, p, base + row_bytes, row + row_bytes, 8, true))
                return false;
        } else if (!dif) {
            dif = dif_check(e, row, tag, tag0 + (uint32_t)k);
        }
    }
    // The data is delivered even when a check failed; the error entry follows it and tells the
    // host not to rely on it.
    if (!to_sram && hw_dma_write(e->card, r.q2, buf.data(), n))
        return refuse(e, r, "host write refused");
    if (dif)
        report(e, r, eqe_kind_dif, abs, 0, dif, r.group, r.idx);
    return true;
}

/* MVI-WPI / MVI-RPI: the reference tag of the next transfer that way. */
bool tag_imm(hw_sb *e, run &r, bool write)
{
    place p;
    // The address field must be exactly bit 17 and the low half of Q2 zero; nothing but the
    // abs_sch and the tag may vary.
    if ((r.q1 & 0xFFFF) || ((r.q1 >> 48) & 0xFF) || ((r.q1 >> 24) & 0xFFFFFF) != bit(17) || (uint32_t)r.q2)
        return refuse(e, r, "not a reference-tag immediate");
    if (!place_of(e, r, (uint32_t)(r.q1 >> 16) & 0xFF, &p))
        return false;
    // The tag stands in the upper half of Q2 in big-endian order: 0x64000000 there is tag 100. It
    // is kept per direction, not per column, and a second immediate replaces the first.
    const uint32_t tag = __builtin_bswap32((uint32_t)(r.q2 >> 32));
    (write ? r.wtag : r.rtag) = tag;
    (write ? r.wtag_set : r.rtag_set) = true;
    return true;
}

/* A sector copy: count + 1 bytes from one column's SRAM to another's, each
 * side by its own abs_sch, plain bytes. */
bool sector_copy(hw_sb *e, run &r)
{
    place ps, pd;
    uint32_t from, to;
    const uint32_t n = (uint32_t)(r.q1 & 0xFFFF) + 1;
    // Q2 carries the target in the same bit positions as Q1 carries the source; its low 16 bits
    // and everything from bit 48 up must be 0.
    if (((r.q1 >> 48) & 0xFF) || (r.q2 & 0xFFFF) || (r.q2 >> 48))
        return refuse(e, r, "not a sector copy");
    if (!place_of(e, r, (uint32_t)(r.q1 >> 16) & 0xFF, &ps) ||
        !data_addr(e, r, (uint32_t)(r.q1 >> 24) & 0xFFFFFF, ps, &from) ||
        !place_of(e, r, (uint32_t)(r.q2 >> 16) & 0xFF, &pd) ||
        !data_addr(e, r, (uint32_t)(r.q2 >> 24) & 0xFFFFFF, pd, &to))
        return false;
    // Read whole before anything is written, so source and target may overlap. A row's trailing 16
    // bytes are copied like any others.
    std::vector<uint8_t> buf(n);
    return sram_io(e, r, ps, from, buf.data(), n, false) && sram_io(e, r, pd, to, buf.data(), n, true);
}

/* Waits while the error queue's slot at the tail is still the host's. m
 * held through lk; false when the engine was reset meanwhile. */
bool eq_slot_free(hw_sb *e, std::unique_lock<std::mutex> &lk, uint64_t epoch)
{
    for (;;) {
        // Looked at on each round, because m was released during the wait and a reset may have
        // come.
        if (e->epoch != epoch || e->quit)
            return false;
        uint8_t valid = 0;
        // Byte 31 of the entry is the valid byte: all ones means the host has not taken it yet.
        const uint64_t at = e->eq_base + e->eq_tail * eqe_bytes + 31;
        lk.unlock();
        int rc = hw_dma_read(e->card, at, &valid, 1);
        lk.lock();
        // A slot that cannot be read counts as no slot, and report() then gives up the
        // superbuffer.
        if (rc)
            return false;
        if (valid != eqe_valid)
            return true;
        e->stalled = true;
        e->idle_cv.notify_all();
        // The host frees a slot by writing its own memory, which signals nothing here, so the slot
        // is polled each millisecond. A register write or a reset wakes the wait sooner.
        e->cv.wait_for(lk, std::chrono::milliseconds(1));
        e->stalled = false;
    }
}

/* Writes an error entry at the tail; false when it could not be. */
bool post_eqe(hw_sb *e, const uint32_t w[8], uint64_t epoch)
{
    std::unique_lock<std::mutex> lk(e->m);
    if (!eq_slot_free(e, lk, epoch))
        return false;
    // The entry is laid out little-endian, whatever the order of the machine the model runs on.
    uint8_t b[eqe_bytes];
    for (unsigned i = 0; i < 8; i++)
        for (unsigned k = 0; k < 4; k++)
            b[4 * i + k] = (uint8_t)(w[i] >> (8 * k));
    const uint64_t at = e->eq_base + e->eq_tail * eqe_bytes;
    /* The valid byte last, as the controller does. */
    if (hw_dma_write(e->card, at, b, eqe_bytes - 1) || hw_dma_write(e->card, at + eqe_bytes - 1, b + 31, 1))
        return false;
    // Moved only after both writes worked, so a failed entry leaves no hole in the ring.
    e->eq_tail = (e->eq_tail + 1) % eq_n;
    hw_sb_event ev{};
    ev.kind = HW_SB_EQE;
    memcpy(ev.eqe, w, sizeof(ev.eqe));
    record(e, ev);
    return true;
}

/* Writes an attention entry at the tail (the phase put in unless raw);
 * true when MSI is to be raised. */
bool post_attn(hw_sb *e, uint32_t word, bool raw, uint64_t epoch, bool *posted)
{
    std::unique_lock<std::mutex> lk(e->m);
    *posted = false;
    // One entry is always left empty, because head equal to tail already means an empty ring. With
    // tail 5 and head 6 there are 2047 unconsumed entries and the engine waits.
    while ((e->aq_tail + aq_n - e->aq_head) % aq_n >= aq_n - 1) {
        if (e->epoch != epoch || e->quit)
            return false;
        e->stalled = true;
        e->idle_cv.notify_all();
        // Woken by the host's write of the head, or by a reset.
        e->cv.wait(lk);
        e->stalled = false;
    }
    // Tested again for the case in which the loop was not entered at all.
    if (e->epoch != epoch || e->quit)
        return false;
    // Bit 0 is the engine's to set, so whatever the caller had there is replaced. Raw words keep
    // theirs.
    if (!raw)
        word = (word & ~1u) | (e->phase ? 1u : 0u);
    uint8_t b[4] = {(uint8_t)word, (uint8_t)(word >> 8), (uint8_t)(word >> 16), (uint8_t)(word >> 24)};
    if (hw_dma_write(e->card, e->aq_base + e->aq_tail * 4, b, 4))
        return false;
    // The phase flips with each turn of the ring, which lets the host tell a new entry from one
    // left by the turn before without clearing anything.
    if (++e->aq_tail == aq_n) {
        e->aq_tail = 0;
        e->phase = !e->phase;
    }
    count32(e->ctr[2]);
    hw_sb_event ev{};
    ev.kind = HW_SB_ATTN;
    ev.word = word;
    record(e, ev);
    *posted = true;
    // Without an EOI 1 since the last interrupt the entry is written silently; the host finds it
    // when it next looks.
    if (!e->armed)
        return false;
    e->armed = false;
    return true;
}

void attn(hw_sb *e, uint32_t word, bool raw, uint64_t epoch)
{
    bool posted;
    // Raised here, after post_attn has released m: the interrupt handler may write registers,
    // which lock m again.
    if (post_attn(e, word, raw, epoch, &posted))
        hw_msi_raise(e->card);
}

/* An error entry of a command; execution goes on. */
void report(hw_sb *e, run &r, uint32_t kind, uint32_t abs, uint32_t status, uint32_t dif, unsigned group, unsigned idx)
{
    uint32_t w[8] = {};
    // Word 7 holds the index within the group at bit 0, the superbuffer at 12, the group at 22 and
    // the valid byte at 24: index 3 of group 1 in superbuffer 5 gives 0xFF405003.
    w[0] = kind << 21 | abs << 24;
    w[1] = status;
    w[5] = dif;
    w[7] = idx | r.sb << 12 | group << 22 | eqe_valid << 24;
    r.err_groups |= 1u << group;
    // An entry that could not be written means a reset or a refused write; the superbuffer then
    // stops and is not answered.
    if (!post_eqe(e, w, r.epoch))
        r.failed = true;
}

bool fail(hw_sb *e, run &r, uint32_t status)
{
    // Returns true because a flash error is a normal outcome: the host gets its entry and the
    // superbuffer goes on. Whether the entry got out is seen from r.failed.
    report(e, r, eqe_kind_subchn, (uint32_t)(r.q1 >> 16) & 0xFF, status, 0, r.group, r.idx);
    return true;
}

/* A row word of the place: its row within the die. */
bool row_of(hw_sb *e, run &r, const place &p, uint32_t rw, uint64_t *row)
{
    // Bit 31 marks a row word, the top two of the w bits below it are the subchannel, the rest is
    // the row. With w at 28, 0x84000123 is subchannel 1, row 0x123.
    if (!(rw & bit(31)) || (rw & ~(uint32_t)bit(31)) >> e->w)
        return refuse(e, r, "not a row word");
    if (((rw >> (e->w - 2)) & 3) != p.sc)
        return refuse(e, r, "the row word's subchannel disagrees with abs_sch");
    *row = rw & ((1u << (e->w - 2)) - 1);
    // The field can hold any number up to the next power of two, so a die with fewer rows needs
    // its own check. Later divisions into pages and blocks rely on it.
    if (*row >= e->rows_per_die)
        return refuse(e, r, "row past the die");
    return true;
}

const read_fault *read_fault_of(hw_sb *e, const place &p, uint64_t row, read_fault *out)
{
    std::lock_guard<std::mutex> g(e->m);
    // The first match wins. It is copied out because a knob may change the list as soon as the
    // lock is gone.
    for (const read_fault &f : e->rfaults)
        if (f.slice == p.slice && f.chan == p.chan && f.sc == p.sc && row >= f.first && row <= f.last) {
            *out = f;
            return out;
        }
    return nullptr;
}

bool flash_read(hw_sb *e, run &r, const place &p, uint64_t row, uint32_t lo)
{
    if ((lo & ~(NAND3_OP_MASK | NAND3_READ_POS_MASK)) != 0)
        return refuse(e, r, "a read's code word");
    // Which of the four-row read block's rows to fill. Subchannel 2 at position 1 lands at 2 *
    // 2112 + 528 = 4752.
    const uint32_t s = lo & NAND3_READ_POS_MASK;
    uint8_t buf[sram_row];
    hw_page_state st;
    const uint64_t page = row / e->rpp;
    const uint32_t in = (uint32_t)(row % e->rpp);
    // With 32 rows to a page, row 70 is row 6 of page 2: its data is at 3072, its stored bytes at
    // 16384 + 96.
    if (hw_pages_read(e->card, p.die, page, in * row_bytes, buf, row_bytes, &st) ||
        hw_pages_read(e->card, p.die, page, e->page_size + in * stored_bytes, buf + row_bytes, stored_bytes, &st)) {
        memset(buf, 0xFF, sizeof(buf));
        // A page that cannot be read is answered like a torn one, with all ones and the
        // uncorrectable status.
        st = HW_PAGE_TORN;
    }
    uint32_t status = st == HW_PAGE_ERASED ? st_erased : st == HW_PAGE_TORN ? st_ue : 0;
    read_fault f;
    // Knob faults apply to rows that would have read well; erased and torn pages keep the status
    // they have.
    if (!status && read_fault_of(e, p, row, &f)) {
        status = f.kind == RF_UE ? st_ue : f.kind == RF_IO ? st_fail1 : st_ce | f.bits;
        // A corrected error still delivers the right data; the other two kinds give all ones.
        if (f.kind != RF_CE)
            memset(buf, 0xFF, sizeof(buf));
    }
    // The row goes to SRAM before the error entry is written, so the buffer is settled by the time
    // the host hears of it.
    if (!sram_io(e, r, p, p.sc * read_block_bytes + s * sram_row, buf, sram_row, true))
        return false;
    return status ? fail(e, r, status) : true;
}

/* Waits while a hold knob holds; false when power went or the engine was reset. */
bool held_wait(hw_sb *e, uint64_t epoch, bool hw_sb::*hold)
{
    std::unique_lock<std::mutex> lk(e->m);
    // The member pointer says which hold to watch, so that programs and erases share this code.
    if (!(e->*hold))
        return true;
    e->held = true;
    // A held engine counts as idle, so a test can wait for it to arrive here and then cut power.
    e->idle_cv.notify_all();
    // The predicate names every way out: the knob released, a reset or power change, and the card
    // being destroyed.
    e->cv.wait(lk, [&] { return !(e->*hold) || e->epoch != epoch || e->quit; });
    const bool ok = e->epoch == epoch && !e->quit;
    // On the other path reset_engine has already cleared the flag.
    if (ok)
        e->held = false;
    return ok;
}

bool flash_erase(hw_sb *e, run &r, const place &p, uint64_t row, uint32_t lo)
{
    if (lo != NAND3_CODE_ERASE)
        return refuse(e, r, "an erase's code word");
    // Any row of the block will do: the whole block is erased.
    const uint64_t block = row / e->rows_per_block;
    bool faulted = false;
    {
        // Copied out under the lock before the erase begins, so a fault set during a hold comes
        // too late for this one.
        std::lock_guard<std::mutex> g(e->m);
        for (const erase_fault &f : e->efaults)
            faulted |= f.slice == p.slice && f.chan == p.chan && f.sc == p.sc && f.block == block;
    }
    if (hw_pages_erase_begin(e->card, p.die, block))
        return fail(e, r, st_fail1);
    // The hold sits between begin and end so that power can be cut with the erase half done.
    if (!held_wait(e, r.epoch, &hw_sb::erase_hold)) {
        /* Power went with the erase in flight: the block stays torn. */
        r.failed = true;
        return false;
    }
    // An injected fault skips hw_pages_erase_end, so the block stays in the state the begin left
    // it in.
    if (faulted || hw_pages_erase_end(e->card, p.die, block))
        return fail(e, r, st_fail1);
    return true;
}

/* The scan: both alternate row words and a zero word into the read block. */
bool flash_scan(hw_sb *e, run &r, const place &p, uint32_t lo)
{
    if (lo != NAND3_CODE_SCAN)
        return refuse(e, r, "a scan's code word");
    // A row word has bit 31 set, so 0 cannot be mistaken for one and stands for an alternate that
    // is not set.
    uint32_t w[3] = {0, 0, 0};
    {
        std::lock_guard<std::mutex> g(e->m);
        const unsigned c = p.slice << 4 | p.chan << 2 | p.sc;
        for (unsigned k = 0; k < 2; k++)
            w[k] = e->alt[c][k].set ? e->alt[c][k].rw : 0;
    }
    uint8_t b[12];
    for (unsigned i = 0; i < 12; i++)
        b[i] = (uint8_t)(w[i / 4] >> (8 * (i % 4)));
    return sram_io(e, r, p, p.sc * read_block_bytes, b, 12, true);
}

/* A program code: its plane count, or 0. */
unsigned planes_of(uint32_t code)
{
    // Used both as a test for a program code and for its number of planes.
    return code == NAND3_CODE_PROG1 ? 1 : code == NAND3_CODE_PROG2 ? 2 : 0;
}

bool flash_op(hw_sb *e, run &r)
{
    place p;
    const uint32_t a = (uint32_t)(r.q1 >> 24) & 0xFFFFFF, rw = (uint32_t)(r.q2 >> 32), lo = (uint32_t)r.q2;
    const uint32_t cnt = (uint32_t)r.q1 & 0xFF, abs = (uint32_t)(r.q1 >> 16) & 0xFF;
    if (!place_of(e, r, abs, &p))
        return false;
    // Four channels of 0x80 bytes each, so command registers end at 0x200. Bit 17 would make it a
    // data address.
    if (a & bit(17) || a >= 4 * 0x80)
        return refuse(e, r, "a flash operation without a command register");
    if (a / 0x80 != p.chan)
        return refuse(e, r, "the register's channel disagrees with abs_sch");
    uint64_t row = 0;
    // Checked before the operation is known, so a scan must carry a valid row word too, though it
    // does not use the row.
    if (!row_of(e, r, p, rw, &row))
        return false;
    const uint32_t reg = a % 0x80, code = lo & NAND3_OP_MASK;
    // Reads alone may have bit 7 of the count set; the other operations need exactly 8.
    if (reg == 0 && code == NAND3_CODE_READ && (cnt & 0x7F) == 8)
        return flash_read(e, r, p, row, lo);
    if (reg == 0 && code == NAND3_CODE_ERASE && cnt == 8)
        return flash_erase(e, r, p, row, lo);
    if (reg == 0 && code == NAND3_CODE_SCAN && cnt == 8)
        return flash_scan(e, r, p, lo);
    if (reg == 0 && cnt == 8 && planes_of(code) && !(lo & ~(NAND3_OP_MASK | NAND3_PROG_BLOCK_MASK))) {
        /* A non-EWT back end: programs at once, never to an alternate. */
        r.jobs.push_back({p, abs, row, lo & NAND3_PROG_BLOCK_MASK, planes_of(code), false, r.group, r.idx});
        return true;
    }
    if (reg == reg_commit + p.sc && cnt == 4 && lo == 0) {
        open_write w;
        {
            std::lock_guard<std::mutex> g(e->m);
            // Looked up and closed under one lock. A commit that names another row is refused and
            // leaves the delayed write open.
            w = e->dw[abs];
            if (w.open && w.row == row)
                e->dw[abs].open = false;
        }
        if (!w.open)
            return refuse(e, r, "a commit on a column with no delayed write open");
        if (w.row != row)
            return refuse(e, r, "a commit for another row than its DW-Start's");
        // The buffer position and the plane count come from the DW-Start; the commit itself
        // carries only the row.
        r.jobs.push_back({p, abs, row, w.be, w.planes, true, r.group, r.idx});
        return true;
    }
    // Known registers reached with the wrong command form get a message of their own, which makes
    // a driver's mistake easier to find.
    if (reg == reg_commit + p.sc || (reg >= reg_alt1 && reg < reg_alt2 + 4))
        return refuse(e, r, "a register write in the flash-operation form");
    return refuse(e, r, "a flash operation the engine does not know");
}

bool mvi_data(hw_sb *e, run &r)
{
    place p;
    uint32_t byte;
    // The count field is one less than the length, so 7 stands for 8 bytes.
    if ((r.q1 & 0xFFFF) != 7 || (r.q1 >> 48 & 0xFF))
        return refuse(e, r, "an immediate store not of 8 bytes");
    if (!place_of(e, r, (uint32_t)(r.q1 >> 16) & 0xFF, &p) || !data_addr(e, r, (uint32_t)(r.q1 >> 24) & 0xFFFFFF, p, &byte))
        return false;
    uint8_t b[8];
    // The lowest byte of Q2 goes to the lowest SRAM address.
    for (unsigned i = 0; i < 8; i++)
        b[i] = (uint8_t)(r.q2 >> (8 * i));
    return sram_io(e, r, p, byte, b, 8, true);
}

/* Alt-Set: the column's ALT1 (+0x20) or ALT2 (+0x24) row until power off. */
bool alt_set(hw_sb *e, run &r, const place &p, uint32_t reg, uint32_t rw)
{
    const unsigned which = reg >= reg_alt2 ? 1 : 0;
    // Register 0x26 is ALT2 of subchannel 2: 0x26 - 0x24.
    if (reg - (which ? reg_alt2 : reg_alt1) != p.sc)
        return refuse(e, r, "the alternate register's subchannel disagrees with abs_sch");
    uint64_t row;
    if (!row_of(e, r, p, rw, &row))
        return false;
    // A program covers whole pages, so an alternate must start one. pages_of tests it again when
    // the alternate is used.
    if (row % e->rpp)
        return refuse(e, r, "an alternate row that is not its page's first");
    std::lock_guard<std::mutex> g(e->m);
    e->alt[p.slice << 4 | p.chan << 2 | p.sc][which] = alt_row{true, rw};
    return true;
}

/* MVI-S to a command register: DW-Start (Q2 bit 30) or Alt-Set. */
bool mvi_reg(hw_sb *e, run &r, bool builder_form)
{
    place p;
    // Two command forms end here. builder_form is opcode 0 with 0x34 in the flags byte, which can
    // only set an alternate, with a count of 4; opcode 0x80 takes a count of 8 and can also open a
    // delayed write.
    const uint32_t a = (uint32_t)(r.q1 >> 24) & 0xFFFFFF, abs = (uint32_t)(r.q1 >> 16) & 0xFF;
    const uint32_t cnt = (uint32_t)r.q1 & 0xFFFF, lo = (uint32_t)r.q2, rw = (uint32_t)(r.q2 >> 32);
    if (!place_of(e, r, abs, &p))
        return false;
    if (a >= 4 * 0x80)
        return refuse(e, r, "not a command register");
    if (a / 0x80 != p.chan)
        return refuse(e, r, "the register's channel disagrees with abs_sch");
    const uint32_t reg = a % 0x80;
    if (reg >= reg_alt1 && reg < reg_alt2 + 4) {
        /* Q2's low word is the row word, in either form. */
        if (cnt != (builder_form ? 4u : 8u) || rw)
            return refuse(e, r, "not an Alt-Set");
        return alt_set(e, r, p, reg, lo);
    }
    if (builder_form)
        return refuse(e, r, "a register write the engine does not know");
    const uint32_t code = lo & NAND3_OP_MASK;
    // Each bit outside the opcode, the buffer position and the DW-Start mark must be 0, and the
    // mark must be there.
    if (reg != 0 || cnt != 8 || !(lo & NAND3_DWSTART_MARK) || !planes_of(code) ||
        (lo & ~(NAND3_OP_MASK | NAND3_PROG_BLOCK_MASK | NAND3_DWSTART_MARK)))
        return refuse(e, r, "not a DW-Start");
    uint64_t row = 0;
    if (!row_of(e, r, p, rw, &row))
        return false;
    std::lock_guard<std::mutex> g(e->m);
    if (e->dw[abs].open) {
        // Raised directly and not through refuse(), which would lock m a second time and hang.
        hw_hard_error(e->card, "%s: a second DW-Start on a column with one open", cmd_text(r).c_str());
        r.failed = true;
        return false;
    }
    // Nothing is written to flash yet: the commit turns this into a job.
    e->dw[abs] = open_write{true, row, lo & NAND3_PROG_BLOCK_MASK, planes_of(code)};
    return true;
}

bool execute(hw_sb *e, run &r)
{
    // The top byte of Q1 is the opcode. run_sb has already skipped slots with bit 57 set, so no
    // opcode with its bit 1 set arrives here.
    const uint32_t op = (uint32_t)(r.q1 >> 56);
    switch (op) {
    case 0x00:
        if (((r.q1 >> 48) & 0xFF) == 0x34)
            return mvi_reg(e, r, true);
        break;
    case 0x20: return host_dma(e, r, true);
    case 0x34: return host_dma(e, r, false);
    case 0x70: return sector_copy(e, r);
    case 0x84:
    case 0x8C: return flash_op(e, r);
    case 0x80:
        // Bit 17 of the address field again: data SRAM if set, a command register if not.
        if (r.q1 >> 24 & bit(17))
            return mvi_data(e, r);
        return mvi_reg(e, r, false);
    case 0xA0: return tag_imm(e, r, true);
    case 0xB4: return tag_imm(e, r, false);
    default: break;
    }
    return refuse(e, r, "a command the engine does not know");
}

/* ---- Programs ---- */

bool prog_faulted(hw_sb *e, const prog_job &j, uint64_t row)
{
    std::lock_guard<std::mutex> g(e->m);
    // A block fault matches any row of its block, a page fault any row of its page, so the knob's
    // row need not be the first one.
    for (const prog_fault &f : e->pfaults)
        if (f.slice == j.p.slice && f.chan == j.p.chan && f.sc == j.p.sc &&
            (f.block ? f.row / e->rows_per_block == row / e->rows_per_block : f.row / e->rpp == row / e->rpp))
            return true;
    return false;
}

/* The pages a program of `row` writes, one per plane; false when the rule
 * is broken (the row not its page's first, a page not erased or not its
 * block's next, a plane past the die). */
bool pages_of(hw_sb *e, const prog_job &j, uint64_t row, uint64_t pages[2])
{
    if (row % e->rpp)
        return false;
    // ppb is pages per block; in, below, is the page's place within its block.
    const uint64_t ppb = e->rows_per_block / e->rpp, block = row / e->rows_per_block;
    const uint64_t in = (row % e->rows_per_block) / e->rpp;
    for (unsigned pl = 0; pl < j.planes; pl++) {
        // The second plane is the same page of the next block: page 3 of block 10 pairs with page
        // 3 of block 11.
        pages[pl] = (block + pl) * ppb + in;
        // All planes are tested before the caller writes any, so a broken rule leaves flash as it
        // was.
        if ((block + pl) * e->rows_per_block >= e->rows_per_die || !hw_pages_programmable(e->card, j.p.die, pages[pl]))
            return false;
    }
    return true;
}

/* A plane's page image from write SRAM: the data rows, then the two check
 * rows, each the XOR of the data rows. */
bool page_image(hw_sb *e, run &r, const prog_job &j, unsigned pl, std::vector<uint8_t> *img)
{
    const unsigned data_rows = e->rpp - 2;
    // With 16,384-byte pages the image is 16384 + 32 * 16 = 16896 bytes, the data of all rows
    // first and then their stored bytes.
    img->assign(e->page_size + e->rpp * stored_bytes, 0xFF);
    uint8_t x[sram_row] = {}, row[sram_row];
    for (unsigned k = 0; k < e->rpp; k++) {
        if (k < data_rows) {
            // With buffer position 0, row 2 of plane 1 is read at 15840 + 2 * 528 = 16896.
            if (!sram_io(e, r, j.p, j.be * sram_row + pl * plane_bytes + k * sram_row, row, sram_row, false))
                return false;
            for (unsigned i = 0; i < sram_row; i++)
                x[i] ^= row[i];
        } else {
            // The XOR runs over all 528 bytes, stored bytes included, and is complete once the
            // last data row is in. Both check rows get the same content.
            memcpy(row, x, sram_row);
        }
        memcpy(img->data() + k * row_bytes, row, row_bytes);
        memcpy(img->data() + e->page_size + k * stored_bytes, row + row_bytes, stored_bytes);
    }
    return true;
}

bool write_pages(hw_sb *e, const prog_job &j, const uint64_t pages[2], const std::vector<uint8_t> img[2])
{
    // Stops at the first plane that fails; a plane written before it stays written.
    for (unsigned pl = 0; pl < j.planes; pl++)
        if (hw_pages_program(e->card, j.p.die, pages[pl], img[pl].data(), (uint32_t)img[pl].size()))
            return false;
    return true;
}

void tear_pages(hw_sb *e, const prog_job &j, const uint64_t pages[2])
{
    // Marks every plane's page, so that a two-plane write does not leave one half looking good.
    for (unsigned pl = 0; pl < j.planes; pl++)
        hw_pages_tear(e->card, j.p.die, pages[pl]);
}

/* An EWT write whose home program failed: to ALT1 if set and usable, else
 * ALT2. The status it reports. */
uint32_t terminate(hw_sb *e, const prog_job &j, const std::vector<uint8_t> img[2])
{
    for (unsigned k = 0; k < 2; k++) {
        alt_row a;
        bool bad;
        {
            std::lock_guard<std::mutex> g(e->m);
            a = e->alt[j.abs][k];
            // The knob's mask uses the order of the loop: bit 0 for ALT1, bit 1 for ALT2.
            bad = e->alt_bad[j.abs] & (1u << k);
        }
        if (!a.set || bad)
            continue;
        // Leaves out bit 31 and the subchannel, which row_of checked when the alternate was set.
        const uint64_t row = a.rw & ((1u << (e->w - 2)) - 1);
        uint64_t pages[2];
        // The alternate must keep the same rules as the home row: its pages erased and next in
        // their blocks. A knob fault can hit it as well, and then the next one is tried.
        if (!pages_of(e, j, row, pages) || prog_faulted(e, j, row))
            continue;
        if (write_pages(e, j, pages, img))
            return k ? st_alt2 : st_alt1;
    }
    // Neither took the data. The caller still reports an entry, with this status.
    return st_alt_none;
}

/* Runs one program; false when it must not be answered (power went). */
bool program(hw_sb *e, run &r, const prog_job &j, bool cut_here)
{
    // The status tells a one-plane from a two-plane failure.
    const uint32_t bad = j.planes == 2 ? st_fail2 : st_fail1;
    uint64_t pages[2];
    std::vector<uint8_t> img[2];
    // Returns true: the superbuffer is still answered, with this error in it.
    if (!pages_of(e, j, j.row, pages)) {
        /* A driver fault: nothing is written, no alternate. */
        report(e, r, eqe_kind_subchn, j.abs, bad, 0, j.group, j.idx);
        return true;
    }
    // Every plane's image is complete before any page changes, so an SRAM error cannot leave a
    // half-written pair.
    for (unsigned pl = 0; pl < j.planes; pl++)
        if (!page_image(e, r, j, pl, &img[pl]))
            return false;
    {
        std::lock_guard<std::mutex> g(e->m);
        // Counts programs that are really tried; one refused by pages_of above is not among them.
        count32(e->ctr[3]);
    }
    if (cut_here) {
        // Torn before power goes, since that is how a program cut short is found at the next
        // start.
        tear_pages(e, j, pages);
        hw_power_cut(e->card);
        return false;
    }
    // The hold stands before the write; if power goes or the engine is reset meanwhile the pages
    // are left torn.
    if (!held_wait(e, r.epoch, &hw_sb::prog_hold)) {
        tear_pages(e, j, pages);
        return false;
    }
    bool forced = prog_faulted(e, j, j.row);
    if (j.ewt) {
        std::lock_guard<std::mutex> g(e->m);
        // Used up here even if a page or block fault would have failed the program anyway.
        // Programs of the other kind leave it for the next EWT one.
        forced |= e->force_ewt[j.abs];
        e->force_ewt[j.abs] = false;
    }
    if (!forced) {
        if (!write_pages(e, j, pages, img))
            report(e, r, eqe_kind_subchn, j.abs, bad, 0, j.group, j.idx);
        return true;
    }
    // The home pages are torn first, as a failed program leaves them. Then an EWT write tries its
    // alternates and reports where the data went; the other kind reports the plain failure.
    tear_pages(e, j, pages);
    report(e, r, eqe_kind_subchn, j.abs, j.ewt ? terminate(e, j, img) : bad, 0, j.group, j.idx);
    return true;
}

/* The superbuffer's programs in order; the early entry once the last one's
 * data has left SRAM. false: not to be answered. */
bool run_programs(hw_sb *e, run &r)
{
    int64_t cut;
    bool early;
    {
        // Taken and switched off in one step, so the cut hits one superbuffer only.
        std::lock_guard<std::mutex> g(e->m);
        cut = e->cut_after;
        e->cut_after = -1;
        early = !e->no_early;
    }
    for (size_t i = 0; i < r.jobs.size() && !r.failed; i++) {
        // The early entry is the superbuffer's number with bit 17 set, 0x20050 for superbuffer 5
        // before the phase goes in. It is left out when this last program is the one to lose
        // power.
        if (i + 1 == r.jobs.size() && early && cut != (int64_t)i)
            attn(e, r.sb << 4 | 1u << 17, false, r.epoch);
        if (!program(e, r, r.jobs[i], cut == (int64_t)i))
            return false;
    }
    // A count at or past the number of programs cuts power after the last one: with three
    // programs, 3 lets all of them finish, and the final answer is never sent.
    if (cut >= (int64_t)r.jobs.size()) {
        hw_power_cut(e->card);
        return false;
    }
    return !r.failed;
}

/* Runs one superbuffer; false when it is not to be answered. */
bool run_sb(hw_sb *e, run &r)
{
    // The counts say how far into each group to look, not how many commands there are: empty slots
    // inside the range are passed over.
    const unsigned counts[3] = {(unsigned)(r.db >> 32) & 0xFF, (unsigned)(r.db >> 40) & 0x1FF,
                                (unsigned)(r.db >> 49) & 0x3F};
    uint64_t base;
    {
        std::lock_guard<std::mutex> g(e->m);
        // Superbuffer 35 is number 3 of chunk 2, at 3 * 8192 = 24576 bytes from that chunk's base.
        base = e->chunk[r.sb / sb_per_chunk] + (r.sb % sb_per_chunk) * (uint64_t)sb_bytes;
    }
    for (unsigned g = 0; g < 3 && !r.failed; g++)
        for (unsigned i = 0; i < counts[g] && !r.failed; i++) {
            // Set before the slot is read, so that a message about it names the right place.
            r.group = g, r.idx = i, r.slot = group_first[g] + i;
            uint8_t b[slot_bytes];
            // Cleared so that a slot which cannot be read is not reported with the words of the
            // command before.
            r.q1 = r.q2 = 0;
            if (hw_dma_read(e->card, base + r.slot * slot_bytes, b, slot_bytes)) {
                refuse(e, r, "its slot cannot be read");
                break;
            }
            memcpy(&r.q1, b, 8);
            memcpy(&r.q2, b + 8, 8);
            // An all-zero slot is empty and bit 57 marks one to skip; neither is counted or
            // logged.
            if ((!r.q1 && !r.q2) || (r.q1 & bit(57)))
                continue;
            {
                std::lock_guard<std::mutex> lk(e->m);
                // The low half counts commands begun, the high half commands done, so the two
                // differ by those that were refused.
                count16(e->ctr[1], 0);
            }
            const size_t eq_before = r.err_groups;
            // Both are tested: a handler may return true although its error entry could not be
            // posted.
            if (!execute(e, r) || r.failed)
                break;
            std::lock_guard<std::mutex> lk(e->m);
            count16(e->ctr[1], 1);
            hw_sb_event ev{};
            ev.kind = HW_SB_CMD;
            ev.sb = r.sb, ev.group = g, ev.slot = r.slot, ev.q1 = r.q1, ev.q2 = r.q2;
            if (r.err_groups != eq_before || (r.err_groups & (1u << g)))
                for (auto it = e->log.rbegin(); it != e->log.rend(); ++it)
                    if (it->kind == HW_SB_EQE) {
                        ev.result = it->eqe[1];
                        break;
                    }
            record(e, ev);
        }
    // Programs start only after all three groups have run, and none starts if any command was
    // refused.
    if (!r.failed && !r.jobs.empty())
        return run_programs(e, r);
    return !r.failed;
}

void finish(hw_sb *e, run &r)
{
    uint32_t word = r.sb << 4;
    for (unsigned g = 0; g < 3; g++)
        if (r.err_groups & (1u << g))
            word |= 1u << (24 + g);
    {
        std::lock_guard<std::mutex> g(e->m);
        // After a reset the host has forgotten this superbuffer, so nothing is counted or posted
        // for it.
        if (e->epoch != r.epoch)
            return;
        // Cleared before the entry is written: the host may ring for the same superbuffer as soon
        // as it sees the answer.
        e->outstanding[r.sb] = false;
        count16(e->ctr[0], 1);
    }
    // Outside the block above because attn locks m itself.
    attn(e, word, false, r.epoch);
}

/* Whether the thread has something to do now; m held. */
bool work_ready(hw_sb *e)
{
    if (!e->powered)
        return false;
    // Raw entries go out even while the engine is paused or stopped by bit 7; only superbuffers
    // wait for those.
    if (!e->raw_attn.empty() || !e->raw_eqe.empty())
        return true;
    return !e->paused && !(e->fw_control & 0x80) && !e->queue.empty();
}

void thread_main(hw_sb *e)
{
    std::unique_lock<std::mutex> lk(e->m);
    for (;;) {
        e->cv.wait(lk, [e] { return e->quit || work_ready(e); });
        // What is still queued is dropped when the card is destroyed.
        if (e->quit)
            return;
        // Read under the same lock as the queue, so a reset after this point always shows as a
        // different number.
        const uint64_t epoch = e->epoch;
        // Raw error entries go first, then raw attention entries, then superbuffers; one item a
        // round, so a raw entry never waits for more than the superbuffer in hand.
        if (!e->raw_eqe.empty()) {
            std::vector<uint32_t> w = e->raw_eqe.front();
            e->raw_eqe.pop_front();
            e->running = true;
            lk.unlock();
            post_eqe(e, w.data(), epoch);
            lk.lock();
            // Cleared with m held again, so hw_sb_wait_idle never sees the item neither queued nor
            // running.
            e->running = false;
            e->idle_cv.notify_all();
            continue;
        }
        if (!e->raw_attn.empty()) {
            uint32_t w = e->raw_attn.front();
            e->raw_attn.pop_front();
            e->running = true;
            lk.unlock();
            attn(e, w, true, epoch);
            lk.lock();
            e->running = false;
            e->idle_cv.notify_all();
            continue;
        }
        run r;
        r.db = e->queue.front();
        e->queue.pop_front();
        r.sb = (unsigned)(r.db >> 4) & 0x3FF;
        r.epoch = epoch;
        e->running = true;
        lk.unlock();
        if (run_sb(e, r))
            finish(e, r);
        else {
            // Not answered, but its number is free again, so a later doorbell for it is not
            // refused.
            std::lock_guard<std::mutex> g(e->m);
            e->outstanding[r.sb] = false;
        }
        lk.lock();
        e->running = false;
        e->idle_cv.notify_all();
    }
}

/* A doorbell the host wrote; m held. Returns the hard error's reason, or null. */
const char *doorbell_refused(hw_sb *e, uint64_t v)
{
    if (e->fw_control & 0x80)
        return "rung while firmware control bit 7 is set";
    if (v & db_must_zero)
        return "bits that must be 0 are set";
    // The limits themselves are allowed: 32 in group 0 passes, 33 is refused.
    if (((v >> 32) & 0xFF) > group_max[0] || ((v >> 40) & 0x1FF) > group_max[1] || ((v >> 49) & 0x3F) > group_max[2])
        return "a group count past its group";
    // Bits 4 to 13 are the superbuffer's number, at most 1023, so the index always fits.
    if (e->outstanding[(v >> 4) & 0x3FF])
        return "its superbuffer is not answered yet";
    return nullptr;
}

void sb_power(hw_card *, void *ctx, bool on)
{
    hw_sb *e = static_cast<hw_sb *>(ctx);
    std::lock_guard<std::mutex> g(e->m);
    e->powered = on;
    // Done when power goes and when it comes back. Going off must stop what is in flight; the new
    // epoch does that.
    reset_engine(e);
    power_on_values(e);
    /* Open delayed writes and alternates live in the controller. */
    for (unsigned c = 0; c < n_cols; c++) {
        e->dw[c] = open_write{};
        e->alt[c][0] = e->alt[c][1] = alt_row{};
    }
}

void free_knobs(hw_sb *e);

void sb_destroy(void *ctx)
{
    hw_sb *e = static_cast<hw_sb *>(ctx);
    {
        // Set under m so that the thread cannot test the flag and go to sleep just before it
        // changes.
        std::lock_guard<std::mutex> g(e->m);
        e->quit = true;
        e->cv.notify_all();
    }
    // The join must not hold m, which the thread needs to finish. Only then can the knob contexts
    // and the engine be freed, as the thread uses the engine to its last step.
    if (e->th.joinable())
        e->th.join();
    free_knobs(e);
    delete e;
}

const hw_part_desc sb_part = {"sb", sb_power, sb_destroy};

hw_sb *sb_of(const hw_card *card)
{
    // The name must match sb_part. Null on a card without the engine, which the functions at the
    // end of the file allow for.
    return static_cast<hw_sb *>(hw_part_find(card, "sb"));
}

/* ---- Knobs ---- */

int knob_pause(hw_card *card, void *, const std::vector<std::string> &a, std::string *err)
{
    uint64_t v;
    if (a.size() != 1 || !hw_parse_num(a[0], 1, &v)) {
        *err = "takes 0 or 1";
        return -EINVAL;
    }
    hw_sb_pause(card, v);
    return 0;
}

void clear_pause(hw_card *card, void *) { hw_sb_pause(card, false); }

std::string show_pause(hw_card *, void *ctx)
{
    hw_sb *e = static_cast<hw_sb *>(ctx);
    std::lock_guard<std::mutex> g(e->m);
    return e->paused ? "paused" : "running";
}

int knob_attn(hw_card *card, void *, const std::vector<std::string> &a, std::string *err)
{
    uint64_t v;
    if (a.size() != 1 || !hw_parse_num(a[0], 0xFFFFFFFF, &v)) {
        *err = "takes a 32-bit word";
        return -EINVAL;
    }
    hw_sb_raw_attn(card, (uint32_t)v);
    return 0;
}

int knob_eqe(hw_card *card, void *, const std::vector<std::string> &a, std::string *err)
{
    uint32_t w[8];
    uint64_t v;
    // The count is tested before a[i] is used, and nothing is queued until all eight words have
    // parsed.
    for (unsigned i = 0; i < 8; i++) {
        if (a.size() != 8 || !hw_parse_num(a[i], 0xFFFFFFFF, &v)) {
            *err = "takes eight 32-bit words";
            return -EINVAL;
        }
        w[i] = (uint32_t)v;
    }
    hw_sb_raw_eqe(card, w);
    return 0;
}

// The raw knobs keep no state of their own: their words go straight to the engine's queue, so
// there is nothing to clear or show.
void clear_none(hw_card *, void *) {}
std::string show_raw(hw_card *, void *) { return "none pending"; }

/* SLICE CH SC of the card: false (with the reason) when it is none. */
bool parse_place(hw_sb *e, const std::vector<std::string> &a, size_t at, place *p, std::string *err)
{
    uint64_t v[3];
    // The limit is the card's last slice for the first argument and 3 for the other two.
    for (unsigned i = 0; i < 3; i++)
        if (at + i >= a.size() || !hw_parse_num(a[at + i], i ? 3 : e->nslices - 1, &v[i])) {
            *err = "a slice of the card, a channel and a subchannel (0-3)";
            return false;
        }
    p->slice = (unsigned)v[0], p->chan = (unsigned)v[1], p->sc = (unsigned)v[2];
    // Split the way place_of does it, so a knob and a command name the same die.
    p->die = hw_page_die{p->slice / e->spc, p->slice % e->spc, p->chan, p->sc};
    return true;
}

bool parse_row(hw_sb *e, const std::string &t, uint64_t *row, std::string *err)
{
    if (!hw_parse_num(t, e->rows_per_die - 1, row)) {
        *err = "a row of the die";
        return false;
    }
    return true;
}

bool parse_bool(const std::vector<std::string> &a, bool *v, std::string *err)
{
    uint64_t n;
    if (a.size() == 1 && (a[0] == "on" || a[0] == "off")) {
        *v = a[0] == "on";
        return true;
    }
    if (a.size() != 1 || !hw_parse_num(a[0], 1, &n)) {
        *err = "takes 0 or 1";
        return false;
    }
    *v = n;
    return true;
}

// Tells the shared handlers below which knob they are serving.
enum sb_knob { K_UE, K_CE, K_IO, K_PFAIL, K_EFAIL, K_PHOLD, K_EHOLD, K_DIF, K_NOEARLY, K_EWT, K_ALTBAD, K_CUT,
               K_TRACE, K_SEED, K_READ, K_KINDS };

// One for each entry of knob_defs, made in hw_sb_attach and owned by the engine's knob_ctxs.
struct knob_ctx {
    hw_sb *e;
    sb_knob kind;
    /* sb-read's page, shown in the list. */
    bool read_set = false, read_page = false;
    place read_at{};
    uint64_t read_row = 0;
};

int knob_set(hw_card *card, void *ctx, const std::vector<std::string> &a, std::string *err)
{
    knob_ctx *k = static_cast<knob_ctx *>(ctx);
    hw_sb *e = k->e;
    place p;
    uint64_t v, w;
    bool b;
    switch (k->kind) {
    case K_UE:
    case K_CE:
    case K_IO: {
        uint64_t bits = 0;
        size_t n = a.size();
        // Only sb-ce takes the sixth argument. Once it is read, n is set to 5 and the rest is
        // parsed as for the other two.
        if (k->kind == K_CE && n == 6 && a[5].rfind("bits=", 0) == 0) {
            if (!hw_parse_num(a[5].substr(5), 31, &bits)) {
                *err = "bits=N takes 0-31";
                return -EINVAL;
            }
            n = 5;
        }
        if (n != 5 || !parse_place(e, a, 0, &p, err) || !parse_row(e, a[3], &v, err) || !parse_row(e, a[4], &w, err))
            return *err += " (SLICE CH SC FIRST LAST)", -EINVAL;
        std::lock_guard<std::mutex> g(e->m);
        // Faults add up: each call appends one, and they stay until the knob is cleared.
        e->rfaults.push_back({k->kind == K_UE ? RF_UE : k->kind == K_CE ? RF_CE : RF_IO, p.slice, p.chan, p.sc, v, w,
                              (uint32_t)bits});
        return 0;
    }
    case K_PFAIL:
        if (a.size() != 5 || (a[0] != "page" && a[0] != "block") || !parse_place(e, a, 1, &p, err) ||
            !parse_row(e, a[4], &v, err))
            return *err = "page|block SLICE CH SC ROW", -EINVAL;
        {
            std::lock_guard<std::mutex> g(e->m);
            e->pfaults.push_back({a[0] == "block", p.slice, p.chan, p.sc, v});
        }
        return 0;
    case K_EFAIL:
        if (a.size() != 4 || !parse_place(e, a, 0, &p, err) || !parse_row(e, a[3], &v, err))
            return *err = "SLICE CH SC ROW", -EINVAL;
        {
            std::lock_guard<std::mutex> g(e->m);
            // Stored as a block, so any row of the block arms it.
            e->efaults.push_back({p.slice, p.chan, p.sc, v / e->rows_per_block});
        }
        return 0;
    case K_PHOLD:
    case K_EHOLD:
    case K_NOEARLY:
    case K_TRACE:
        if (!parse_bool(a, &b, err))
            return -EINVAL;
        {
            std::lock_guard<std::mutex> g(e->m);
            (k->kind == K_PHOLD ? e->prog_hold : k->kind == K_EHOLD ? e->erase_hold
                                             : k->kind == K_NOEARLY ? e->no_early : e->trace) = b;
            /* Released: not idle until the engine has moved on. */
            if (!b && (k->kind == K_PHOLD || k->kind == K_EHOLD))
                e->held = false;
            // The engine may be asleep in held_wait and has to see the change.
            e->cv.notify_all();
        }
        return 0;
    case K_DIF:
        // N of 0 parses and leaves nothing armed. The count is shared by the three kinds, so a new
        // call replaces an earlier one.
        if (a.size() != 2 || (a[0] != "crc" && a[0] != "app" && a[0] != "ref") || !hw_parse_num(a[1], 1 << 20, &v))
            return *err = "crc|app|ref N", -EINVAL;
        {
            std::lock_guard<std::mutex> g(e->m);
            e->dif_kind = a[0] == "crc" ? dif_guard : a[0] == "app" ? dif_app : dif_ref;
            e->dif_left = v;
        }
        return 0;
    case K_EWT:
        if (a.size() != 3 || !parse_place(e, a, 0, &p, err))
            return *err = "SLICE CH SC", -EINVAL;
        {
            std::lock_guard<std::mutex> g(e->m);
            e->force_ewt[p.slice << 4 | p.chan << 2 | p.sc] = true;
        }
        return 0;
    case K_ALTBAD:
        // The argument is also the mask: 1 is bit 0 (ALT1), 2 is bit 1 (ALT2), and calling with
        // each leaves 3. A 0 would mark nothing and is refused.
        if (a.size() != 4 || !parse_place(e, a, 0, &p, err) || !hw_parse_num(a[3], 2, &v) || !v)
            return *err = "SLICE CH SC 1|2", -EINVAL;
        {
            std::lock_guard<std::mutex> g(e->m);
            e->alt_bad[p.slice << 4 | p.chan << 2 | p.sc] |= (uint8_t)v;
        }
        return 0;
    case K_CUT:
        if (a.size() != 1 || !hw_parse_num(a[0], 4096, &v))
            return *err = "takes a column count", -EINVAL;
        {
            std::lock_guard<std::mutex> g(e->m);
            e->cut_after = (int64_t)v;
        }
        return 0;
    case K_SEED: {
        if (a.size() != 5 || !parse_place(e, a, 0, &p, err) || !parse_row(e, a[3], &v, err) ||
            !hw_parse_num(a[4], 255, &w))
            return *err = "SLICE CH SC ROW BYTE", -EINVAL;
        // The whole page that holds ROW is written, data and stored bytes alike, directly and not
        // through the engine, so no event or error entry comes of it.
        std::vector<uint8_t> img(e->page_size + e->rpp * stored_bytes, (uint8_t)w);
        int rc = hw_pages_program(card, p.die, v / e->rpp, img.data(), (uint32_t)img.size());
        if (rc)
            *err = rc == -EPERM ? "the page is not erased or not its block's next" : strerror(-rc);
        return rc ? -EINVAL : 0;
    }
    case K_READ:
        if ((a.size() != 4 && a.size() != 5) || !parse_place(e, a, 0, &p, err) || !parse_row(e, a[3], &v, err) ||
            (a.size() == 5 && a[4] != "page"))
            return *err = "SLICE CH SC ROW [page]", -EINVAL;
        // Only the address is remembered. The flash is read when the knob is shown, so each
        // listing gives the present content.
        k->read_set = true;
        k->read_at = p;
        k->read_row = v;
        k->read_page = a.size() == 5;
        return 0;
    case K_KINDS: break;
    }
    return -EINVAL;
}

void knob_clear(hw_card *, void *ctx)
{
    knob_ctx *k = static_cast<knob_ctx *>(ctx);
    hw_sb *e = k->e;
    std::lock_guard<std::mutex> g(e->m);
    switch (k->kind) {
    case K_UE:
    case K_CE:
    case K_IO: {
        const read_fault_kind rk = k->kind == K_UE ? RF_UE : k->kind == K_CE ? RF_CE : RF_IO;
        // The three read-fault knobs share one list, so each may take out only its own kind.
        std::erase_if(e->rfaults, [rk](const read_fault &f) { return f.kind == rk; });
        break;
    }
    case K_PFAIL: e->pfaults.clear(); break;
    case K_EFAIL: e->efaults.clear(); break;
    case K_PHOLD:
    case K_EHOLD:
        (k->kind == K_PHOLD ? e->prog_hold : e->erase_hold) = false;
        // Not held from now on, so that hw_sb_wait_idle waits for the released operation to
        // finish.
        e->held = false;
        break;
    case K_NOEARLY: e->no_early = false; break;
    case K_TRACE: e->trace = false; break;
    case K_DIF: e->dif_left = 0; break;
    case K_EWT: memset(e->force_ewt, 0, sizeof(e->force_ewt)); break;
    case K_ALTBAD: memset(e->alt_bad, 0, sizeof(e->alt_bad)); break;
    case K_CUT: e->cut_after = -1; break;
    case K_READ: k->read_set = false; break;
    // A seeded page cannot be taken back: only an erase undoes a program.
    case K_SEED:
    case K_KINDS: break;
    }
    // Lets an engine waiting in a hold go on.
    e->cv.notify_all();
}

std::string row_text(hw_sb *e, const knob_ctx *k)
{
    const place &p = k->read_at;
    const uint64_t page = k->read_row / e->rpp;
    // A page is shown from its start whatever row was given; otherwise just the 512 bytes of that
    // row.
    const uint32_t in = k->read_page ? 0 : (uint32_t)(k->read_row % e->rpp) * row_bytes;
    const uint32_t n = k->read_page ? e->page_size : row_bytes;
    std::vector<uint8_t> d(n), st(k->read_page ? e->rpp * stored_bytes : stored_bytes);
    hw_page_state ps;
    // Stored bytes start after the page's data, 16 for each row.
    const uint32_t sin = e->page_size + (k->read_page ? 0 : (uint32_t)(k->read_row % e->rpp) * stored_bytes);
    if (hw_pages_read(e->card, p.die, page, in, d.data(), n, &ps) ||
        hw_pages_read(e->card, p.die, page, sin, st.data(), (uint32_t)st.size(), &ps))
        return "unreadable";
    char b[160];
    snprintf(b, sizeof(b), "%u %u %u 0x%llx%s: %s, %u bytes, crc 0x%04x, first 0x%02x, stored crc 0x%04x", p.slice,
             p.chan, p.sc, (unsigned long long)k->read_row, k->read_page ? " page" : "",
             ps == HW_PAGE_PROGRAMMED ? "programmed" : ps == HW_PAGE_TORN ? "torn" : "erased", n,
             hw_exec_crc16(d.data(), n), d[0], hw_exec_crc16(st.data(), st.size()));
    return b;
}

std::string knob_show(hw_card *, void *ctx)
{
    knob_ctx *k = static_cast<knob_ctx *>(ctx);
    hw_sb *e = k->e;
    // Answered before m is taken, so that reading flash does not hold up the engine or the host's
    // register accesses.
    if (k->kind == K_READ)
        return k->read_set ? row_text(e, k) : "none";
    if (k->kind == K_SEED)
        return "-";
    std::lock_guard<std::mutex> g(e->m);
    std::string s;
    char b[96];
    switch (k->kind) {
    case K_UE:
    case K_CE:
    case K_IO:
        for (const read_fault &f : e->rfaults)
            if (f.kind == (k->kind == K_UE ? RF_UE : k->kind == K_CE ? RF_CE : RF_IO)) {
                snprintf(b, sizeof(b), "%s%u %u %u 0x%llx-0x%llx", s.empty() ? "" : ", ", f.slice, f.chan, f.sc,
                         (unsigned long long)f.first, (unsigned long long)f.last);
                s += b;
            }
        break;
    case K_PFAIL:
        for (const prog_fault &f : e->pfaults) {
            snprintf(b, sizeof(b), "%s%s %u %u %u 0x%llx", s.empty() ? "" : ", ", f.block ? "block" : "page", f.slice,
                     f.chan, f.sc, (unsigned long long)f.row);
            s += b;
        }
        break;
    case K_EFAIL:
        for (const erase_fault &f : e->efaults) {
            snprintf(b, sizeof(b), "%s%u %u %u block %llu", s.empty() ? "" : ", ", f.slice, f.chan, f.sc,
                     (unsigned long long)f.block);
            s += b;
        }
        break;
    case K_PHOLD: return e->prog_hold ? "held" : "off";
    case K_EHOLD: return e->erase_hold ? "held" : "off";
    case K_NOEARLY: return e->no_early ? "final only" : "off";
    case K_TRACE: return e->trace ? "on" : "off";
    case K_DIF:
        if (e->dif_left)
            return std::string(e->dif_kind == dif_guard ? "crc" : e->dif_kind == dif_app ? "app" : "ref") + " " +
                   std::to_string(e->dif_left);
        break;
    case K_EWT:
    case K_ALTBAD:
        // The index is abs_sch, taken apart the way place_of does it.
        for (unsigned c = 0; c < n_cols; c++)
            if (k->kind == K_EWT ? e->force_ewt[c] : e->alt_bad[c] != 0) {
                snprintf(b, sizeof(b), "%s%u %u %u", s.empty() ? "" : ", ", c >> 4, (c >> 2) & 3, c & 3);
                s += b;
                if (k->kind == K_ALTBAD)
                    s += e->alt_bad[c] == 3 ? " 1,2" : e->alt_bad[c] == 1 ? " 1" : " 2";
            }
        break;
    case K_CUT:
        if (e->cut_after >= 0)
            return "at column " + std::to_string(e->cut_after) + " of the next program";
        break;
    default: break;
    }
    return s.empty() ? "none" : s;
}

// Pairs a knob's kind with its description. The description's address is given to
// hw_knob_register, so the table is static.
struct knob_def {
    sb_knob kind;
    hw_knob_desc desc;
};

const knob_def knob_defs[] = {
    {K_UE, {"sb-ue", "SLICE CH SC FIRST LAST", knob_set, knob_clear, knob_show}},
    {K_CE, {"sb-ce", "SLICE CH SC FIRST LAST [bits=N]", knob_set, knob_clear, knob_show}},
    {K_IO, {"sb-io", "SLICE CH SC FIRST LAST", knob_set, knob_clear, knob_show}},
    {K_PFAIL, {"sb-prog-fail", "page|block SLICE CH SC ROW", knob_set, knob_clear, knob_show}},
    {K_EFAIL, {"sb-erase-fail", "SLICE CH SC ROW", knob_set, knob_clear, knob_show}},
    {K_PHOLD, {"sb-prog-hold", "0|1", knob_set, knob_clear, knob_show}},
    {K_EHOLD, {"sb-erase-hold", "0|1", knob_set, knob_clear, knob_show}},
    {K_DIF, {"sb-dif", "crc|app|ref N", knob_set, knob_clear, knob_show}},
    {K_NOEARLY, {"sb-no-early", "0|1", knob_set, knob_clear, knob_show}},
    {K_EWT, {"sb-ewt", "SLICE CH SC", knob_set, knob_clear, knob_show}},
    {K_ALTBAD, {"sb-alt-bad", "SLICE CH SC 1|2", knob_set, knob_clear, knob_show}},
    {K_CUT, {"sb-cut-after", "N", knob_set, knob_clear, knob_show}},
    {K_TRACE, {"sb-trace", "on|off", knob_set, knob_clear, knob_show}},
    {K_SEED, {"sb-seed", "SLICE CH SC ROW BYTE", knob_set, knob_clear, knob_show}},
    {K_READ, {"sb-read", "SLICE CH SC ROW [page]", knob_set, knob_clear, knob_show}},
};

// These get the engine as their context, while those in knob_defs get a knob_ctx; a handler cannot
// move between the tables without a change to its cast.
const hw_knob_desc knobs[] = {
    {"sb-pause", "0|1", knob_pause, clear_pause, show_pause},
    {"sb-attn", "WORD", knob_attn, clear_none, show_raw},
    {"sb-eqe", "W0 W1 W2 W3 W4 W5 W6 W7", knob_eqe, clear_none, show_raw},
};

void free_knobs(hw_sb *e)
{
    // Deleted through the real type: deleting a void pointer is undefined.
    for (void *k : e->knob_ctxs)
        delete static_cast<knob_ctx *>(k);
}

} // namespace

/* ---- Register block ---- */

hw_sb *hw_sb_attach(hw_card *card, const hw_conf &conf, unsigned slices)
{
    hw_sb *e = new hw_sb;
    e->card = card;
    const hw_nand_part *part = hw_nand_find_part(conf.part.c_str());
    e->nctrl = std::max(1u, conf.controllers);
    e->nslices = slices;
    // 24 slices on 2 controllers give 12 each.
    e->spc = e->nslices / e->nctrl;
    e->page_size = part ? part->page_size : 16384;
    e->rpp = e->page_size / row_bytes;
    // Without a known part the die has no rows, so row_of refuses every row word before anything
    // divides by rows_per_block.
    e->rows_per_die = part ? part->schan_bytes / row_bytes : 0;
    e->rows_per_block = part ? (uint64_t)part->pages_per_block * e->rpp : 0;
    unsigned lg = 0;
    // The smallest width that can number every row; two more bits hold the subchannel. A die of
    // 2^26 rows gives 26 and so w = 28.
    while (((uint64_t)1 << lg) < e->rows_per_die)
        lg++;
    e->w = lg + 2;
    if (int rc = hw_part_add(card, &sb_part, e)) {
        // The part was not added, so sb_destroy will not run for it. No thread and no knob
        // contexts exist yet.
        delete e;
        hw_hard_error(card, "cannot attach the superbuffer engine: %s", strerror(-rc));
        return nullptr;
    }
    for (const hw_knob_desc &k : knobs)
        hw_knob_register(card, &k, e);
    for (const knob_def &d : knob_defs) {
        knob_ctx *k = new knob_ctx{e, d.kind};
        e->knob_ctxs.push_back(k);
        hw_knob_register(card, &d.desc, k);
    }
    // Started last, because the thread reads the geometry without a lock.
    e->th = std::thread(thread_main, e);
    return e;
}

bool hw_sb_owns(uint32_t off)
{
    // The register block sends an access here or keeps it by this answer. A register added to the
    // read and write switches below must be listed here too, or it is never reached.
    if (off >= hw_gen3_chunk_base && off < hw_gen3_chunk_base + 8 * hw_gen3_chunks)
        return true;
    switch (off) {
    case hw_gen3_fw_control:
    case hw_gen3_eoi:
    case hw_gen3_aq_base:
    case hw_gen3_eq_base:
    case hw_gen3_aq_head:
    case hw_gen3_aq_tail:
    case hw_gen3_eq_head:
    case hw_gen3_eq_tail:
    case hw_gen3_doorbell:
    case ctr_db:
    case ctr_cmd:
    case ctr_attn:
    case ctr_prog: return true;
    default: return false;
    }
}

uint64_t hw_sb_reg_read(hw_sb *e, uint32_t off)
{
    std::lock_guard<std::mutex> g(e->m);
    // Registers the host can only write are answered as well; hw_gen3_reg shows them to tests.
    if (off >= hw_gen3_chunk_base && off < hw_gen3_chunk_base + 8 * hw_gen3_chunks)
        return e->chunk[(off - hw_gen3_chunk_base) / 8];
    if (counter *c = counter_of(e, off))
        return c->over ? c->raw : c->v;
    switch (off) {
    case hw_gen3_fw_control: return e->fw_control;
    case hw_gen3_eoi: return e->eoi_last;
    case hw_gen3_aq_base: return e->aq_base;
    case hw_gen3_eq_base: return e->eq_base;
    case hw_gen3_aq_head: return e->aq_head;
    case hw_gen3_aq_tail: return e->aq_tail;
    case hw_gen3_eq_head: return e->eq_head;
    case hw_gen3_eq_tail: return e->eq_tail;
    case hw_gen3_doorbell: return e->doorbell;
    default: return 0;
    }
}

void hw_sb_reg_write(hw_sb *e, uint32_t off, uint64_t v)
{
    // Decided under m, acted on after it is released: the handler of the interrupt may write
    // registers and come back here.
    bool raise = false;
    {
        std::lock_guard<std::mutex> g(e->m);
        if (off >= hw_gen3_chunk_base && off < hw_gen3_chunk_base + 8 * hw_gen3_chunks) {
            e->chunk[(off - hw_gen3_chunk_base) / 8] = v;
            // No wake-up is needed: a chunk base alone gives the engine nothing to do.
            return;
        }
        switch (off) {
        case hw_gen3_fw_control: e->fw_control = v; break;
        case hw_gen3_eoi:
            e->eoi_last = v;
            e->eoi_writes++;
            if (v == 0) {
                reset_engine(e);
            } else if (v == 1) {
                // Entries that came while the host was still working get their interrupt at once.
                // Arming alone would leave them unseen until another entry followed.
                if (e->aq_head != e->aq_tail)
                    raise = true;
                else
                    e->armed = true;
            } else {
                // Still latched and counted above, but neither resets nor arms.
                hw_hard_error(e->card, "end of interrupt 0x%llx: only 0 and 1 mean anything",
                              (unsigned long long)v);
            }
            break;
        case hw_gen3_aq_base: e->aq_base = v; break;
        case hw_gen3_eq_base: e->eq_base = v; break;
        /* A stalled engine looks again: it is not idle until it has. */
        case hw_gen3_aq_head:
            e->aq_head = v;
            e->stalled = false;
            break;
        case hw_gen3_eq_head:
            e->eq_head = v;
            e->stalled = false;
            break;
        case hw_gen3_eq_tail:
            e->eq_tail = v;
            e->stalled = false;
            break;
        case hw_gen3_doorbell:
            e->doorbell = v;
            // Latched and listed even if the doorbell is refused just below, so tests see what was
            // written.
            e->doorbells.push_back(v);
            if (const char *why = doorbell_refused(e, v)) {
                hw_hard_error(e->card, "doorbell 0x%llx: %s", (unsigned long long)v, why);
                break;
            }
            // Asked for once, at the first accepted doorbell, and kept.
            if (!e->sram_bytes)
                e->sram_bytes = hw_ctrl_sram_bytes(e->card);
            // Marked before it is queued, all under m, so the engine cannot answer it first.
            e->outstanding[(v >> 4) & 0x3FF] = true;
            e->queue.push_back(v);
            count16(e->ctr[0], 0);
            {
                hw_sb_event ev{};
                ev.kind = HW_SB_DOORBELL;
                ev.word = v;
                ev.sb = (unsigned)(v >> 4) & 0x3FF;
                record(e, ev);
            }
            break;
        default: break;
        }
        // For every register but the chunk bases: a new head can end a stall, and clearing bit 7
        // of firmware control can make queued work ready.
        e->cv.notify_all();
    }
    if (raise)
        hw_msi_raise(e->card);
}

std::vector<uint64_t> hw_sb_doorbells(hw_sb *e)
{
    std::lock_guard<std::mutex> g(e->m);
    return e->doorbells;
}

uint64_t hw_sb_eoi_writes(hw_sb *e)
{
    std::lock_guard<std::mutex> g(e->m);
    return e->eoi_writes;
}

void hw_sb_counter_override(hw_sb *e, uint32_t off, bool set, uint64_t v)
{
    std::lock_guard<std::mutex> g(e->m);
    if (counter *c = counter_of(e, off)) {
        // The live count is left alone, so clearing the override shows what has been counted in
        // the meantime.
        c->over = set;
        c->raw = v;
    }
}

/* ---- In process ---- */

void hw_sb_pause(hw_card *card, bool pause)
{
    hw_sb *e = sb_of(card);
    if (!e)
        return;
    std::lock_guard<std::mutex> g(e->m);
    // Holds back only the next superbuffer; one already running goes on to its end.
    e->paused = pause;
    e->cv.notify_all();
}

bool hw_sb_wait_idle(hw_card *card, int timeout_ms)
{
    hw_sb *e = sb_of(card);
    if (!e)
        return true;
    std::unique_lock<std::mutex> lk(e->m);
    // False if the time runs out first. A queue that may not run, because of a pause, bit 7 or
    // lost power, counts as idle.
    return e->idle_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [e] {
        if (e->running)
            return e->stalled || e->held;
        return !work_ready(e);
    });
}

void hw_sb_raw_attn(hw_card *card, uint32_t word)
{
    hw_sb *e = sb_of(card);
    if (!e)
        return;
    std::lock_guard<std::mutex> g(e->m);
    // Queued for the engine thread and not written here, so that it goes through the ring like any
    // entry, full-ring wait included. The word goes out as given, phase bit and all.
    e->raw_attn.push_back(word);
    e->cv.notify_all();
}

void hw_sb_raw_eqe(hw_card *card, const uint32_t w[8])
{
    hw_sb *e = sb_of(card);
    if (!e)
        return;
    std::lock_guard<std::mutex> g(e->m);
    // Copied, so the caller's array need not outlive the call.
    e->raw_eqe.push_back(std::vector<uint32_t>(w, w + 8));
    e->cv.notify_all();
}

std::vector<hw_sb_event> hw_sb_log(const hw_card *card)
{
    hw_sb *e = sb_of(card);
    if (!e)
        return {};
    std::lock_guard<std::mutex> g(e->m);
    // A copy, which the engine's later events do not change.
    return e->log;
}

void hw_sb_log_clear(hw_card *card)
{
    if (hw_sb *e = sb_of(card)) {
        std::lock_guard<std::mutex> g(e->m);
        e->log.clear();
    }
}
