/* The op executor of a gen2 card: decoding, back-end reads and erases on
 * the page store, front-end moves between SRAM and the host, the requests'
 * completions and error entries, the recorder and the fault knobs. */
#include "gen2/hw_exec.h"
#include "gen2/hw_exec_int.h"
#include "gen2/hw_crc.h"

#include "frame/hw_conf.h"
#include "frame/hw_folder.h"
#include "frame/hw_log.h"
#include "frame/hw_map.h"
#include "nand/hw_store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace {

constexpr uint64_t bit(int n) { return 1ULL << n; }
// A channel number is a two-bit field in the ops and in col_key, so chans has to stay 4.
// xctrl::origin relies on it too: its index is slice * chans + chan.
constexpr unsigned chans = 4, schans = hw_nand_subchannels;
// When the log reaches this size, record() drops the oldest half in one move, so a busy card pays
// for the shift once per 32768 events instead of at each event.
constexpr size_t max_events = 65536;
// Ops name SRAM places in blocks of sram_block bytes. A host transfer that serves both slices
// alternates between them in stretches of piece bytes: 0-15 for slice 0, 16-31 for slice 1, and so
// on.
constexpr uint32_t sram_block = 512, piece = 16;
// Status words, one per slice, that an error entry carries. A back-end read posts an entry as soon
// as one slice's word differs from esr_ok, so a corrected read (esr_ce) is reported too, although
// its data is delivered. A skipped slice keeps esr_skip and does not count as failed.
constexpr uint32_t esr_ok = 0x80000000u, esr_skip = 1u << 13, esr_ue = 0x40000000u, esr_erased = 0x41000000u,
                   esr_ce = 0xC0000000u, esr_io = 0, esr_erase_fail = 0x20000000u | (1u << 16);
constexpr uint32_t err_valid = 0xFFu << 24;
// Routine numbers as the slices' IMEM names them at a slot. The op word carries a slot, and
// routine_of turns it into one of these, so the same op bits can mean a read or an erase.
constexpr int routine_read = 0, routine_erase = 2, routine_dw_ewt31 = 1, routine_scan = 5, routine_prog31 = 0xB,
              routine_prog2 = 0x10, routine_prog1 = 0x11;
// High bits of a response word. The low bits name who is meant: an error carries the op's full
// tag, while completion and early response carry the request's number shifted left by 3.
constexpr uint16_t code_completion = 0x4000, code_error = 0x8000, code_early = 0x2000;
constexpr uint32_t rec_bytes = hw_exec_record_bytes;
// Bits of word 1 that page_word1 hands back as the kind. A DW-Start needs w1_kind, and a program
// that carries one of them is refused.
constexpr uint32_t w1_kind = 0x40000000u, w1_ewt = 0x20000000u;

// A read or front-end fault on rows first to last, both ends included, of one slice. A chan of -1
// matches each channel.
struct fault {
    hw_exec_fault kind;
    unsigned ctrl, slice;
    int chan;
    uint64_t first, last;
    uint32_t bits = 0;          /* CE: corrected bits, in the ESR's bits 0-4 */
    int64_t left = -1;          /* FE: attempts still to fail; -1 every one */
    // Requests remember the fault by this number and not by pointer, because the faults vector can
    // be changed or cleared while a request is still running. If the fault is gone by then,
    // count_op finds no match and does nothing.
    uint64_t id = 0;
};

// Matched by exact place and not counted down, so erases of the block keep failing until the
// faults are cleared.
struct erase_fault {
    unsigned ctrl, slice, chan, sc;
    uint64_t block;
};

/* A request being answered: its end-of-column ops so far and the count the
 * op with a count gave. */
struct req_state {
    // An expect of 0 means that the op with the count has not come yet. The ops of a request may
    // therefore arrive with the count first, last or in between.
    unsigned expect = 0, done = 0;
    // Sum of the CRCs of the sectors moved so far, modulo 65536. The completion carries its
    // complement.
    uint16_t sum = 0;
    bool early = false;         /* a program of it asked for the early response */
    std::vector<uint64_t> fe_hits;      /* counted front-end faults it failed on */
};

// One slice's part of an erase. Whether it fails is settled when the erase begins, so a fault set
// while the erase is held does not change its outcome.
struct slice_erase {
    unsigned slice, sc;
    uint64_t block;
    bool fail;
};

using die_ref = hw_page_die;

/* One page a program writes (die-local NAND page). */
struct page_write_job {
    die_ref d;
    uint64_t page;
    std::vector<uint8_t> data;
};

// What the executor keeps per controller. At most one op is in flight (held) at a time, either an
// erase or a program, and held_prog tells which; the held_ fields below belong to that op. The map
// of requests is keyed by decoded_op::mtag.
struct xctrl {
    std::unordered_map<unsigned, req_state> reqs;
    // nand_seen is set by the first NAND op that runs and stays set until a controller reset or a
    // power change; until then completions are marked whole. hold keeps erases in flight, phold
    // keeps programs in flight.
    bool nand_seen = false, paused = false, hold = false, phold = false;
    /* A program in flight (held): its writes and what it then posts. */
    bool held_prog = false;
    std::vector<page_write_job> held_writes;
    std::vector<struct hw_exec_post> held_posts;
    unsigned held_tag = 0;
    /* The held program commits the delayed write open on this column. */
    bool held_commit = false, held_ewt = false;
    // The col_key of the held program's column, needed at its end to close the delayed write it
    // commits.
    uint64_t held_key = 0;
    // Ops of this controller now inside hw_exec_run, past its entry checks. hw_exec_pause waits
    // for 0.
    int busy = 0;
    /* An erase in flight (held). */
    bool held = false;
    // The held op's identity: both words and its ring offset. The op finishes when the ring
    // presents the same three values again after the hold is lifted.
    uint64_t held_w0 = 0, held_w1 = 0, held_off = 0;
    std::vector<slice_erase> held_targets;
    /* Per (slice, channel): which row each 512-byte SRAM block came from (+1). */
    std::vector<std::unordered_map<uint32_t, uint64_t>> origin;
};

/* A delayed write a DW-Start opened on a column. */
struct open_dw {
    // The full row, subchannel bits included, as the DW-Start named it. A later program of the
    // same row on this column closes the write.
    uint64_t row;
    unsigned planes;
    bool ewt;
    // First SRAM block of the data, in units of 512 bytes. The data itself stays in SRAM until the
    // commit or termination reads it.
    uint32_t a;
};

// Index 0 is ALT1 and index 1 is ALT2. The rows are kept as the Alt-Set gave them and are turned
// into pages when a termination needs them.
struct alt_rows {
    bool set[2] = {false, false};
    uint64_t row[2] = {0, 0};
};

// A program that is to fail. With plane scope the subchannel is not compared, so the fault covers
// that plane on each subchannel of the channel.
struct prog_fault {
    hw_exec_prog_scope scope;
    unsigned ctrl, slice, chan, sc;
    uint64_t where;             /* die page, erase block or plane */
};

/* An early write termination as the card carries it out: per slice the home
 * and alternate places in NAND pages of the die, the data of page k. */
struct ewt_slice {
    unsigned slice = 0;
    uint32_t first_row[2] = {0, 0};     /* home blocks' first rows, L - 2 bits */
    std::vector<uint8_t> data[2];
};

// Holds plain values and copies of the page data, with no reference to SRAM or to open_dw. That
// lets it be written to the folder and carried out after the SRAM contents are gone.
struct ewt_job {
    unsigned ctrl = 0, chan = 0, sc = 0, planes = 1, nslices = 0;
    uint64_t col = 0;
    uint64_t home_page = 0;             /* plane 0's page */
    bool alt_set[2] = {false, false};
    uint64_t alt_page[2] = {0, 0};      /* plane 0's: the location's page */
    ewt_slice s[2];
};

// The values index knob_descs and hw_exec::knobs, so a new kind goes at the same position in
// knob_descs, before K_KINDS, which serves as the count.
enum knob_kind { K_PAUSE, K_HOLD, K_UE, K_CE, K_IO, K_FE, K_ERASE, K_SEED, K_READ, K_TRACE, K_PFAIL, K_PFAIL_BLOCK,
                 K_PFAIL_PLANE, K_PHOLD, K_CUT, K_ALT_BAD, K_EWT, K_EWT_LOSS, K_CUT_AFTER, K_READ_PAUSE, K_KINDS };

/* Rows whose next back-end read pauses the controller before it runs. */
struct read_pause {
    // Works once: the read that matches removes the entry and pauses its controller. A chan of -1
    // matches each channel.
    unsigned ctrl, slice;
    int chan;
    uint64_t first, last;
};

struct page_count {
    uint64_t programs = 0, reads = 0;
};

/* Counts by page key in small blocks of pages allocated on first touch,
 * found by block number: a card of millions of pages holds only what was
 * used, and a format that touches one page of every erase block costs a
 * block per erase block, not a table over the whole part. */
class page_counts {
public:
    // Returns the page's counter, allocating its block of 32 zeroed counters on first use. Key 70
    // lands in block 70 >> 5 = 2 at entry 70 & 31 = 6.
    page_count &at(uint64_t key)
    {
        std::unique_ptr<page_count[]> &blk = blocks_[key >> block_shift];
        if (!blk)
            blk.reset(new page_count[1u << block_shift]());
        return blk[key & ((1u << block_shift) - 1)];
    }
    // The look-up for readers: a page without a block reads as zero counts, and nothing is
    // allocated for it.
    page_count get(uint64_t key) const
    {
        const auto it = blocks_.find(key >> block_shift);
        return it != blocks_.end() ? it->second[key & ((1u << block_shift) - 1)] : page_count{};
    }

private:
    static constexpr unsigned block_shift = 5;
    std::unordered_map<uint64_t, std::unique_ptr<page_count[]>> blocks_;
};

/* The cut-after knob: armed with a column count, then following the first
 * program request it meets. */
struct cut_plan {
    // Two uses of m guard this plan: run_program advances it, and cut_power or the knob's clear
    // resets it. A value of 0 for cols cuts the power before the tracked request writes a page.
    int64_t cols = -1;          /* -1: not armed */
    uint64_t skip = 0;          /* program requests to let pass first */
    bool tracking = false;
    unsigned ctrl = 0, mtag = 0;
    uint64_t done = 0;
    std::vector<std::pair<die_ref, uint64_t>> written;  /* pages its program wrote so far */
};

} // namespace

struct hw_exec_knob {
    hw_exec *x;
    knob_kind kind;
};

// The executor of one card. m guards its state, and *lock, which belongs to the owner, guards
// SRAM, IMEM and the slices' settings reached through own. The functions here let go of m before
// they take *lock; keep it so, because a reset can arrive with the owner's lock held and then
// takes m. file_m may be taken inside m, not the other way round.
struct hw_exec {
    hw_card *card = nullptr;
    unsigned nctrl = 0;
    std::mutex *lock = nullptr;         /* the owner's */
    hw_rings_owner own{};
    std::mutex m;                       /* everything below */
    std::condition_variable op_ended;   /* a controller's last op in progress ended */
    std::vector<xctrl> c;
    std::vector<hw_exec_event> log;
    // Goes on counting when the log is cleared or shortened, so gaps in the numbers show that
    // events were dropped.
    uint64_t seq = 0;
    bool trace = false;
    std::vector<fault> faults;
    uint64_t fault_ids = 0;
    std::vector<erase_fault> efaults;
    std::vector<read_pause> rpauses;
    hw_store st;
    bool read_sel = false;
    hw_exec_page read_at{};
    // hw_exec_register_knobs hands out pointers to these entries as the knobs' context, so the
    // array must not move while the knobs are registered.
    hw_exec_knob knobs[K_KINDS];
    /* Writes, by column key. */
    std::unordered_map<uint64_t, open_dw> dws;
    std::unordered_map<uint64_t, alt_rows> alts;
    std::unordered_map<uint64_t, uint8_t> alt_bad;     /* bit 0 ALT1, bit 1 ALT2 */
    std::unordered_set<uint64_t> force_ewt;
    std::vector<prog_fault> pfaults;
    bool ewt_on_loss = true, cut_erased = false;
    /* EWT writes a power loss left open, to terminate at the next start. */
    std::vector<ewt_job> pending;
    std::mutex file_m;                  /* ewt.pending */
    // Set by hw_exec_ctrl_reset, which cannot read SRAM under the owner's lock. The next
    // hw_exec_run clears it and rewrites the folder's record.
    bool persist_due = false;           /* the open EWT writes changed under the owner's lock */
    /* Erase blocks programmed since power on (die index x blocks per die +
     * block): a power loss tears their unstable pages on wl_order parts. */
    std::unordered_set<uint64_t> touched;
    /* Per NAND page of a die (die index x pages per die + page), since the card started. */
    page_counts counts;
    cut_plan cut;
    // Set by cut_power and cleared when power returns. While it is set, hw_exec_run holds each op
    // it is given.
    bool dead = false;                  /* the executor cut the power: nothing more runs */
};

namespace {

hw_exec *exec_of(const hw_card *card)
{
    return static_cast<hw_exec *>(hw_part_find(card, "exec"));
}

// The position of the highest set bit, so the logarithm rounded down: 4096 gives 63 - 51 = 12, and
// 5000 gives 12 as well. 0 and 1 both give 0; the test also keeps 0 away from the builtin, whose
// result is undefined there.
unsigned log2u(uint64_t v)
{
    return v > 1 ? 63u - (unsigned)__builtin_clzll(v) : 0u;
}

/* ---- Page store ------------------------------------------------------------- */

int pwrite_all(int fd, const void *p, size_t n, uint64_t off)
{
    // Goes on after a short write and repeats one that a signal broke off. A return of 0 counts as
    // an error, or the loop would spin without progress.
    const uint8_t *b = static_cast<const uint8_t *>(p);
    while (n) {
        ssize_t k = pwrite(fd, b, n, (off_t)off);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return -EIO;
        b += k;
        n -= (size_t)k;
        off += (uint64_t)k;
    }
    return 0;
}

struct ewt_job;
std::vector<ewt_job> pending_load(hw_exec *x);
void run_pending(hw_exec *x);

/* m held. */
bool store_ready(hw_exec *x)
{
    // Opens the store on first use, and returns false when it cannot be opened, to be tried again
    // at the next call. On a store kept in a file, terminations left by the last power loss run
    // here, so callers see the pages with those writes already in their alternate places.
    if (x->st.ready)
        return true;
    if (!hw_store_open(&x->st))
        return false;
    if (x->st.file) {
        x->pending = pending_load(x);
        run_pending(x);
    }
    return true;
}

/* The store's calls under the names the executor has always used. */
uint64_t die_index(const hw_store &s, const die_ref &d)
{
    return hw_store_die_index(s, d);
}

uint8_t page_state(hw_exec *x, const die_ref &d, uint64_t page)
{
    return hw_store_state(&x->st, d, page);
}

int set_states(hw_exec *x, const die_ref &d, uint64_t page, uint32_t n, uint8_t v)
{
    return hw_store_set_states(&x->st, d, page, n, v);
}

uint32_t next_page(hw_exec *x, const die_ref &d, uint64_t block)
{
    return hw_store_next_page(&x->st, d, block);
}

int set_next_page(hw_exec *x, const die_ref &d, uint64_t block, uint32_t v)
{
    return hw_store_set_next_page(&x->st, d, block, v);
}

int page_read(hw_exec *x, const die_ref &d, uint64_t page, uint32_t in, uint8_t *dst, uint32_t n)
{
    return hw_store_read(&x->st, d, page, in, dst, n);
}

int page_write(hw_exec *x, const die_ref &d, uint64_t page, uint32_t in, const uint8_t *src, uint32_t n, bool fresh)
{
    return hw_store_write(&x->st, d, page, in, src, n, fresh);
}

int erase_begin(hw_exec *x, const die_ref &d, uint64_t block)
{
    return hw_store_erase_begin(&x->st, d, block);
}

int erase_end(hw_exec *x, const die_ref &d, uint64_t block)
{
    return hw_store_erase_end(&x->st, d, block);
}

uint64_t page_key(const hw_store &s, const die_ref &d, uint64_t page)
{
    return hw_store_page_key(s, d, page);
}

/* The alternate record area of a programmed page. */
int rec_read(hw_exec *x, const die_ref &d, uint64_t page, uint8_t *dst)
{
    // The record area starts right behind the page's page_size data bytes, which is why the offset
    // equals the page size.
    return page_read(x, d, page, x->st.g.page_size, dst, rec_bytes);
}

int rec_write(hw_exec *x, const die_ref &d, uint64_t page, const uint8_t *src)
{
    // Adds the record to a page whose data ewt_terminate wrote just before, hence the false for
    // fresh.
    return page_write(x, d, page, x->st.g.page_size, src, rec_bytes, false);
}

/* A page a program (or termination) writes: counted, and unless the card
 * wrote it as a termination's image, its block programmed since power on.
 * m held, store ready. */
void note_program(hw_exec *x, const die_ref &d, uint64_t page, bool image = false)
{
    hw_store &s = x->st;
    x->counts.at(page_key(s, d, page)).programs++;
    // Die index and block in one number; tear_unstable takes it apart again by dividing by bpd. A
    // block that took only a termination's image is not entered, so a power loss leaves its pages
    // as they are.
    if (!image)
        x->touched.insert(die_index(s, d) * s.bpd + page / s.ppb);
}

/* A power loss on a part whose pages settle only as later pages are
 * programmed: each programmed page of a block programmed since power on
 * whose stabilising page is not programmed on its slice is left unstable.
 * The pages of a program in flight (held, or those the cut request wrote)
 * stabilise nothing and stay torn. The pages they would have stabilised are
 * left unstable, not damaged further: a driver has no defence against that
 * damage on a plain write, so a model of it would fail correct drivers.
 * m held. */
void tear_unstable(hw_exec *x, const std::vector<std::pair<die_ref, uint64_t>> &cut_written = {})
{
    // Parts without the word-line order, and blocks that do not have 512 pages, have no unstable
    // pages here. The set is still emptied, because it describes the time since the last power
    // change.
    hw_store &s = x->st;
    if (!s.ready || !x->own.part->wl_order || s.ppb != 512) {
        x->touched.clear();
        return;
    }
    // Pages caught in mid-program. They are looked up below so that none of them counts as having
    // stabilised an earlier page.
    std::unordered_set<uint64_t> flight;
    for (const xctrl &c : x->c)
        if (c.held_prog)
            for (const page_write_job &w : c.held_writes)
                flight.insert(page_key(s, w.d, w.page));
    for (const auto &w : cut_written)
        flight.insert(page_key(s, w.first, w.second));
    // Splits the die index with the subchannel running fastest, then channel, slice and
    // controller. With 4 subchannels, 4 channels and 2 slices, die 29 is subchannel 1, channel 7 %
    // 4 = 3, slice 1, controller 0. The order must agree with the index the store gives out.
    for (uint64_t t : x->touched) {
        uint64_t die = t / s.bpd, block = t % s.bpd;
        die_ref d;
        d.sc = (unsigned)(die % s.g.subchannels);
        d.chan = (unsigned)(die / s.g.subchannels % s.g.channels);
        d.slice = (unsigned)(die / s.g.subchannels / s.g.channels % s.g.slices_per_controller);
        d.ctrl = (unsigned)(die / s.g.subchannels / s.g.channels / s.g.slices_per_controller);
        // Pages of a block are programmed in order, so the ones at or past its next page have
        // taken no program and need no look.
        uint32_t n = std::min(next_page(x, d, block), s.ppb);
        uint64_t base = block * s.ppb;
        for (uint32_t p = 0; p < n; p++) {
            // Page p is settled when its stabilising page lies below n, so has been programmed,
            // and was not itself in flight. Otherwise it falls through and becomes unstable. Pages
            // that are torn or erased already keep their state.
            uint32_t sp = hw_nand_stable_after(p);
            if (sp < n && !flight.count(page_key(s, d, base + sp)))
                continue;
            if (page_state(x, d, base + p) == st_programmed && set_states(x, d, base + p, 1, st_unstable))
                hw_log(x->card, "exec: nand.state cannot be written");
        }
    }
    // Comes after the loop so that torn has the last word on the pages the cut request wrote; the
    // loop may just have marked some of them unstable.
    for (const auto &w : cut_written)
        if (set_states(x, w.first, w.second, 1, st_torn))
            hw_log(x->card, "exec: nand.state cannot be written");
    x->touched.clear();
}

/* Page `page` was just programmed: the pages of its block left unstable
 * that it stabilises read their data again. m held, store ready. */
int stabilise_by(hw_exec *x, const die_ref &d, uint64_t page)
{
    // Undoes tear_unstable step by step as a block is programmed on after a power loss. It runs
    // after the new page's own state is set, and returns 0 when there was nothing to do.
    hw_store &s = x->st;
    if (!x->own.part->wl_order || s.ppb != 512)
        return 0;
    const uint64_t base = page / s.ppb * s.ppb;
    // Example: for q = 20 the loop tries pages 9 to 19, and for q = 5 it starts at page 0.
    const uint32_t q = (uint32_t)(page % s.ppb);
    /* A page's stabilising page lies at most 11 pages on. */
    for (uint32_t p = q > 11 ? q - 11 : 0; p < q; p++)
        if (hw_nand_stable_after(p) == q && page_state(x, d, base + p) == st_unstable)
            if (int rc = set_states(x, d, base + p, 1, st_programmed))
                return rc;
    return 0;
}

/* ---- Geometry of a slice (owner's lock taken here) ---- */

struct slice_geo {
    // Sizes of a slice in rows. One row is one read page of rps bytes, which may be a fraction of
    // a NAND page. lba is the width of a row number in bits, with the subchannel in the top two.
    uint32_t rps;
    unsigned lba;
    uint64_t rows_per_die;      /* read pages */
    uint32_t rows_per_block;
};

slice_geo geo_of(hw_exec *x, unsigned ci, unsigned slice)
{
    // The read page size is a setting of the slice, so it is fetched again at each call. The lock
    // is released before the arithmetic; a caller must not hold it, since std::mutex cannot be
    // taken twice by a thread.
    uint32_t rps;
    {
        std::lock_guard<std::mutex> g(*x->lock);
        rps = x->own.read_page(x->own.ctx, ci, slice);
    }
    const hw_nand_part *p = x->own.part;
    slice_geo g;
    g.rps = rps;
    /* Every lookup of a page asks for this: shifts where the size allows. */
    if (rps && !(rps & (rps - 1))) {
        // Example: 16 GiB per subchannel and 4096-byte read pages give lba = 36 - 12 = 24 and 2^22
        // rows per die. NAND pages of 16384 bytes, 512 to a block, give 2048 rows per block.
        const unsigned sh = log2u(rps);
        g.lba = log2u((p->schan_bytes * 4) >> sh);
        g.rows_per_die = p->schan_bytes >> sh;
        g.rows_per_block = (uint32_t)(((uint64_t)p->page_size * p->pages_per_block) >> sh);
    } else {
        g.lba = log2u(p->schan_bytes * 4 / rps);
        g.rows_per_die = p->schan_bytes / rps;
        g.rows_per_block = (uint32_t)((uint64_t)p->page_size * p->pages_per_block / rps);
    }
    return g;
}

/* A row of a slice as (subchannel, NAND page, offset in it); false when the
 * row does not exist. */
bool split_row(hw_exec *x, const slice_geo &g, uint64_t row, unsigned *sc, uint64_t *page, uint32_t *in)
{
    // Rejects a row with bits above the slice's width, and a width with no room for the two
    // subchannel bits.
    if (g.lba < 2 || row >> g.lba)
        return false;
    *sc = (unsigned)(row >> (g.lba - 2)) & 3;
    // Example with lba 24, 4096-byte rows and 16384-byte NAND pages: row 0x400005 has 1 in its top
    // two bits, so subchannel 1, and r = 5. Its offset 20480 falls in NAND page 1 at byte 4096. A
    // nonzero offset is fine for a read, while a program must start at 0.
    uint64_t r = row & ((1ULL << (g.lba - 2)) - 1);
    if (r >= g.rows_per_die)
        return false;
    const uint64_t off = r * g.rps, ps = x->own.part->page_size;
    if (!(ps & (ps - 1))) {
        *page = off >> log2u(ps);
        *in = (uint32_t)(off & (ps - 1));
    } else {
        *page = off / ps;
        *in = (uint32_t)(off % ps);
    }
    return true;
}

/* ---- Recorder ---- */

void record(hw_exec *x, hw_exec_event e)
{
    // Needs m. The number is given here and not by the caller, so the order of the log is the
    // order in which events took the lock.
    e.seq = x->seq++;
    if (x->log.size() >= max_events)
        x->log.erase(x->log.begin(), x->log.begin() + max_events / 2);
    if (x->trace) {
        if (e.kind == HW_EXEC_OP)
            hw_log(x->card, "exec: ctrl %u op %016llx %016llx at 0x%llx (doorbell 0x%llx)%s%s", e.ctrl,
                   (unsigned long long)e.w0, (unsigned long long)e.w1, (unsigned long long)e.ring_off,
                   (unsigned long long)e.doorbell, e.failed ? " failed" : "", e.refused ? " refused" : "");
        else if (e.kind == HW_EXEC_RESP)
            hw_log(x->card, "exec: ctrl %u response 0x%04x dpp 0x%04x", e.ctrl, e.resp, e.dpp);
        else
            hw_log(x->card, "exec: ctrl %u error entry %08x %08x %08x %08x %08x %08x %08x %08x", e.ctrl, e.err[0],
                   e.err[1], e.err[2], e.err[3], e.err[4], e.err[5], e.err[6], e.err[7]);
    }
    x->log.push_back(e);
}

fault *find_fault(hw_exec *x, bool fe, unsigned ci, unsigned slice, unsigned chan, uint64_t row)
{
    // The first entry that fits wins, in the order the faults were set. An entry with left at 0 is
    // used up but still listed, and is passed over. The pointer is good while m is held and the
    // vector is not changed.
    for (fault &f : x->faults)
        if ((f.kind == HW_EXEC_FE) == fe && f.ctrl == ci && f.slice == slice && (f.chan < 0 || (unsigned)f.chan == chan) &&
            row >= f.first && row <= f.last && f.left != 0)
            return &f;
    return nullptr;
}

bool erase_faulted(hw_exec *x, unsigned ci, unsigned slice, unsigned chan, unsigned sc, uint64_t block)
{
    for (const erase_fault &f : x->efaults)
        if (f.ctrl == ci && f.slice == slice && f.chan == chan && f.sc == sc && f.block == block)
            return true;
    return false;
}

uint16_t sum_sectors(const uint8_t *p, size_t n)
{
    // Adds up the CRC of each whole 512-byte sector, wrapping at 16 bits. Bytes after the last
    // whole sector add nothing: 1280 bytes count as two sectors.
    uint16_t s = 0;
    for (size_t o = 0; o + sram_block <= n; o += sram_block)
        s = (uint16_t)(s + hw_exec_crc16(p + o, sram_block));
    return s;
}

/* ---- Ops ---- */

struct decoded_op {
    // The fields of word 0 that the op classes share. tag names the op and mtag = tag >> 3 names
    // the request, so up to eight tags belong to one request. slices holds the two slices behind
    // the meta slice.
    unsigned tag, mtag, count, meta, slices[2];
    bool eoc, skip[2];
    bool early;                 /* a program asking for the early response */
};

/* The error entry and 0x8000 of a failed op. */
void post_failure(hw_exec_batch *b, const decoded_op &d, unsigned type, unsigned chan, unsigned sc,
                  const uint32_t esr[2])
{
    // Appends to the batch and changes no executor state. It is called before count_op, so that
    // the error stands ahead of the completion of the same request.
    hw_exec_post p;
    p.word = code_error | (uint16_t)d.tag;
    p.has_err = true;
    // Example: tag 0x123, type 3, subchannel 2, channel 1 and meta slice 0 give 0x06600123.
    p.err[0] = d.tag | type << 21 | (sc & 3) << 24 | (chan & 3) << 26 | (d.meta & 7) << 28;
    p.err[1] = esr[0];
    p.err[4] = esr[1];
    p.err[7] = err_valid;
    b->posts.push_back(p);
}

/* Counts an op toward its request; posts the completion when it is whole.
 * m held. */
void count_op(hw_exec *x, unsigned ci, const decoded_op &d, uint16_t moved, hw_exec_batch *b)
{
    // Runs for a failed op as well as for a good one: a request completes even when ops of it
    // failed, and the error entries tell what went wrong. A refused op does not come here.
    xctrl &c = x->c[ci];
    req_state &r = c.reqs[d.mtag];
    r.sum = (uint16_t)(r.sum + moved);
    // Only a nonzero count is taken over, so ops without one do not wipe it out. Example: count 2
    // on the first op, then two ops with bit 51 set; the second of these completes the request.
    if (d.count)
        r.expect = d.count;
    if (d.eoc)
        r.done++;
    r.early |= d.early;
    if (r.expect && r.done >= r.expect) {
        // Here a request that failed on a counted front-end fault uses up one attempt, however
        // many of its columns failed.
        for (uint64_t id : r.fe_hits)
            for (fault &f : x->faults)
                if (f.id == id && f.left > 0)
                    f.left--;
        if (r.early) {
            /* The data has left SRAM: the host may reuse it. */
            hw_exec_post e;
            e.word = code_early | (uint16_t)(d.mtag << 3);
            b->posts.push_back(e);
        }
        hw_exec_post p;
        p.word = code_completion | (uint16_t)(d.mtag << 3);
        p.completion = true;
        p.whole = !c.nand_seen;
        // Example: a sum of 0x1234 is posted as 0xEDCB.
        p.csum = (uint16_t)(0xFFFF - r.sum);
        b->posts.push_back(p);
        // Frees the number for the next request. run_program relies on this: a program whose mtag
        // has no entry counts as the start of a new request.
        c.reqs.erase(d.mtag);
    }
}

bool routine_of(hw_exec *x, unsigned ci, const decoded_op &d, unsigned chan, unsigned slot, int *routine,
                std::string *why)
{
    // A skipped slice is not asked and its -1 is not used. With both slices in play they have to
    // agree, since one op runs one routine on the two of them.
    int got[2] = {-1, -1};
    {
        std::lock_guard<std::mutex> g(*x->lock);
        for (int k = 0; k < 2; k++)
            if (!d.skip[k])
                got[k] = x->own.routine_at(x->own.ctx, ci, d.slices[k], chan, slot);
    }
    *routine = d.skip[0] ? got[1] : got[0];
    if (!d.skip[0] && !d.skip[1] && got[0] != got[1]) {
        *why = "the two slices' IMEM name different routines at slot " + std::to_string(slot);
        return false;
    }
    return true;
}

/* What an op that could not be decoded or run does: nothing. A host DMA
 * that failed has raised its hard error already (why empty). */
hw_exec_result refuse(hw_exec *x, unsigned ci, const hw_exec_event &e, const std::string &why)
{
    // Takes m itself, so callers unlock first. Neither a response nor a count toward the request
    // follows, and HW_EXEC_RAN lets the ring go on to the next op.
    if (!why.empty())
        hw_hard_error(x->card, "controller %u: op %016llx %016llx at 0x%llx: %s", ci, (unsigned long long)e.w0,
                      (unsigned long long)e.w1, (unsigned long long)e.ring_off, why.c_str());
    std::lock_guard<std::mutex> g(x->m);
    hw_exec_event r = e;
    r.refused = true;
    record(x, r);
    return HW_EXEC_RAN;
}

/* ---- Writes ---- */

uint64_t col_key(unsigned ci, unsigned meta, unsigned chan, unsigned sc)
{
    // Equal to ci * 256 + meta * 16 + chan * 4 + sc: controller 1, meta slice 2, channel 3,
    // subchannel 1 give 301. Other places take the key apart with / 256, / 16 % 16, / 4 % 4 and %
    // 4, so the layout must change in all of them together.
    return (((uint64_t)ci * 16 + meta) * 4 + chan) * 4 + sc;
}

std::string hex(uint64_t v)
{
    char t[24];
    snprintf(t, sizeof t, "0x%llx", (unsigned long long)v);
    return t;
}

/* The home blocks' first rows of a page's slice, masked to L - 2 bits. */
void first_rows(hw_exec *x, const slice_geo &g, uint64_t page, uint32_t out[2])
{
    // Rounds the page down to its block and converts to rows, for that block and the next, the
    // second plane's. With 512 pages per block and 4 rows per page, page 1030 is in block 2,
    // giving 2 * 2048 = 4096 and 3 * 2048 = 6144. Entry 1 is filled in for one-plane writes too,
    // where it goes unused.
    uint64_t per_page = x->own.part->page_size / g.rps, ppb = x->own.part->pages_per_block;
    for (int p = 0; p < 2; p++)
        out[p] = (uint32_t)(((page / ppb + p) * ppb * per_page) & ((1ULL << (g.lba - 2)) - 1));
}

void make_record(uint32_t first_row, uint8_t *rec)
{
    // The row is stored three times in little-endian order in bytes 0-11 and the rest stays 0xFF.
    // Row 0x1000 becomes 00 10 00 00, three times over.
    memset(rec, 0xFF, rec_bytes);
    for (int i = 0; i < 3; i++)
        for (int b = 0; b < 4; b++)
            rec[4 * i + b] = (uint8_t)(first_row >> (8 * b));
}

/* Pages from..upto of the block can take an alternate image: erased, and
 * none past them written (the pages before may be skipped). */
bool pages_blank(hw_exec *x, const die_ref &d, uint64_t block, uint64_t from, uint64_t upto)
{
    // A next page beyond from means that something was programmed at or past the place wanted. The
    // test of upto keeps the image from running over the block's end.
    if (block >= x->st.bpd || upto >= x->st.ppb || next_page(x, d, block) > from)
        return false;
    for (uint64_t i = from; i <= upto; i++)
        if (page_state(x, d, block * x->st.ppb + i) != st_erased)
            return false;
    return true;
}

/* Carries out a termination: the first usable alternate location gets pages
 * 0..k-1 of the home block and page k from the page its row names on (home
 * page i at that page + i); the record area goes with the location's page,
 * the one a scan of the location reads. The FTL moves a used location on
 * to the next fast page, which a record of the copies would make look
 * used again. m held,
 * store ready. Returns 1 (ALT1), 2 (ALT2) or 3 (lost); 0 when the image
 * could not be written. */
unsigned ewt_terminate(hw_exec *x, const ewt_job &j)
{
    // Goes through ALT1, then ALT2. A location is passed over when it is not set, is marked
    // unusable, or is not blank on one of the slices or planes; nothing has been written at that
    // point. Once copying has begun there is no falling back: a failed write returns 0.
    hw_store &s = x->st;
    // k is the failed page's place in its home block. The k pages before it move along, so that
    // the alternate location holds the block up to and including the new page.
    uint64_t k = j.home_page % s.ppb, home_block = j.home_page / s.ppb;
    auto bad = x->alt_bad.find(j.col);
    for (unsigned w = 0; w < 2; w++) {
        if (!j.alt_set[w] || (bad != x->alt_bad.end() && (bad->second >> w & 1)))
            continue;
        /* Blocks pair up even/odd as the two planes: a one-plane write homed
         * on plane 1 goes to the block after a plane-0 alternate, the place
         * the FTL scans for that plane. */
        const uint64_t ablock = j.alt_page[w] / s.ppb, p0 = j.alt_page[w] % s.ppb;
        // Example: a one-plane write homed in block 7, with an alternate row in block 20, goes to
        // block 21. If the alternate block is already odd, or the home block even, the block named
        // is used.
        const uint64_t first = ablock + (j.planes == 1 && (home_block & 1) && !(ablock & 1) ? 1 : 0);
        bool ok = true;
        for (unsigned i = 0; i < j.nslices && ok; i++)
            for (unsigned p = 0; p < j.planes && ok; p++)
                ok = pages_blank(x, {j.ctrl, j.s[i].slice, j.chan, j.sc}, first + p, p0, p0 + k);
        if (!ok)
            continue;
        std::vector<uint8_t> buf(s.g.page_size), rec(rec_bytes);
        for (unsigned i = 0; i < j.nslices; i++) {
            die_ref d{j.ctrl, j.s[i].slice, j.chan, j.sc};
            for (unsigned p = 0; p < j.planes; p++) {
                make_record(j.s[i].first_row[p], rec.data());
                uint64_t alt = first + p;
                for (uint64_t pg = 0; pg <= k; pg++) {
                    const uint8_t *src = j.s[i].data[p].data();
                    // Earlier pages come from the home block. One that was torn or erased there
                    // has no data to copy and is written as 0xFF, while one that should be
                    // readable and is not ends the termination.
                    if (pg < k) {
                        uint64_t from = (home_block + p) * s.ppb + pg;
                        memset(buf.data(), 0xFF, buf.size());
                        const uint8_t st = page_state(x, d, from);
                        if ((st == st_programmed || st == st_unstable) &&
                            page_read(x, d, from, 0, buf.data(), (uint32_t)buf.size()))
                            return 0;
                        src = buf.data();
                    }
                    // Example: k = 3 and p0 = 10 put home pages 0, 1 and 2 on pages 10, 11 and 12,
                    // and the new data on page 13. The block's next page then becomes 14.
                    uint64_t to = alt * s.ppb + p0 + pg;
                    note_program(x, d, to, true);
                    // Data goes in first, then the record on the first page of the image, then the
                    // programmed state. A failure in between leaves no page marked programmed
                    // without its bytes.
                    if (page_write(x, d, to, 0, src, s.g.page_size, true) || (!pg && rec_write(x, d, to, rec.data())) ||
                        set_states(x, d, to, 1, st_programmed) || stabilise_by(x, d, to))
                        return 0;
                }
                if (set_next_page(x, d, alt, (uint32_t)(p0 + k + 1)))
                    return 0;
            }
        }
        return w + 1;
    }
    // Neither location could take the data. It differs from 0, which says that a usable location
    // was found but the store refused the image.
    return HW_EXEC_ALT_LOST;
}

/* ewt.pending: the EWT writes open at a power loss, little-endian u64s. */
constexpr uint64_t pending_magic = 0x31444E4550545745ULL;

void put64(std::vector<uint8_t> &o, uint64_t v)
{
    for (int b = 0; b < 8; b++)
        o.push_back((uint8_t)(v >> (8 * b)));
}

bool get64(const std::vector<uint8_t> &in, size_t *at, uint64_t *v)
{
    // On input that is too short, neither the position nor the value is touched, so a chain of
    // calls joined by && stops cleanly.
    if (*at + 8 > in.size())
        return false;
    *v = 0;
    for (int b = 0; b < 8; b++)
        *v |= (uint64_t)in[*at + b] << (8 * b);
    *at += 8;
    return true;
}

std::string pending_path(hw_exec *x)
{
    // Empty when the card has no folder. The callers then skip the file, and the jobs live in
    // hw_exec::pending alone.
    hw_folder *f = hw_card_folder(x->card);
    return f ? f->dir + "/ewt.pending" : "";
}

/* Replaces the folder's record by `jobs` (none: removes it). */
void pending_save(hw_exec *x, const std::vector<ewt_job> &jobs)
{
    std::string path = pending_path(x);
    if (path.empty())
        return;
    // Keeps two writers off the same temporary file. Taken with m held when it comes from
    // run_pending, so nothing under it may ask for m.
    std::lock_guard<std::mutex> g(x->file_m);
    // A file that is missing already is the wished-for state, so the result of unlink is not
    // looked at.
    if (jobs.empty()) {
        unlink(path.c_str());
        return;
    }
    std::vector<uint8_t> o;
    // Layout: the magic, the number of jobs, then per job eleven words, and per slice its number
    // followed by first row, length and bytes for each plane.
    put64(o, pending_magic);
    put64(o, jobs.size());
    for (const ewt_job &j : jobs) {
        // The order of these eleven words is the order pending_load reads into f[0] to f[10];
        // change both together.
        for (uint64_t v : {(uint64_t)j.ctrl, (uint64_t)j.chan, (uint64_t)j.sc, (uint64_t)j.planes, (uint64_t)j.nslices,
                           j.col, j.home_page, (uint64_t)j.alt_set[0], j.alt_page[0], (uint64_t)j.alt_set[1],
                           j.alt_page[1]})
            put64(o, v);
        for (unsigned i = 0; i < j.nslices; i++) {
            put64(o, j.s[i].slice);
            for (unsigned p = 0; p < j.planes; p++) {
                put64(o, j.s[i].first_row[p]);
                put64(o, j.s[i].data[p].size());
                o.insert(o.end(), j.s[i].data[p].begin(), j.s[i].data[p].end());
            }
        }
    }
    /* A power cut ends the host process, never the machine: what was
     * written reaches the next start without a sync, and the rename keeps
     * the record whole. A sync at every transfer into an open EWT write
     * made every host write wait on the disk. */
    std::string tmp = path + ".new";
    // Written under another name and then renamed, so a reader finds the old record or the new
    // one. If the writing fails, the old record stays in place.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || pwrite_all(fd, o.data(), o.size(), 0)) {
        hw_log(x->card, "exec: cannot write %s", tmp.c_str());
        if (fd >= 0)
            close(fd);
        return;
    }
    close(fd);
    if (rename(tmp.c_str(), path.c_str()))
        hw_log(x->card, "exec: cannot write %s", path.c_str());
}

// Reads what pending_save wrote. A missing file gives an empty list without a message. Jobs read
// before the point where the file turns out to be damaged are kept.
std::vector<ewt_job> pending_load(hw_exec *x)
{
    std::vector<ewt_job> jobs;
    std::string path = pending_path(x);
    int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return jobs;
    std::vector<uint8_t> in;
    uint8_t t[4096];
    for (ssize_t n; (n = read(fd, t, sizeof t)) > 0;)
        in.insert(in.end(), t, t + n);
    close(fd);
    size_t at = 0;
    uint64_t v, n;
    // The limit on the count comes before the loop, so a damaged number cannot make it run on.
    bool ok = get64(in, &at, &v) && v == pending_magic && get64(in, &at, &n) && n < 4096;
    for (uint64_t q = 0; ok && q < n; q++) {
        ewt_job j;
        uint64_t f[11];
        for (uint64_t &e : f)
            ok = ok && get64(in, &at, &e);
        // planes and nslices index arrays of two entries below, hence the range 1 to 2.
        if (!ok || f[3] < 1 || f[3] > 2 || f[4] < 1 || f[4] > 2)
            break;
        j.ctrl = (unsigned)f[0], j.chan = (unsigned)f[1], j.sc = (unsigned)f[2], j.planes = (unsigned)f[3];
        j.nslices = (unsigned)f[4], j.col = f[5], j.home_page = f[6];
        j.alt_set[0] = f[7], j.alt_page[0] = f[8], j.alt_set[1] = f[9], j.alt_page[1] = f[10];
        for (unsigned i = 0; ok && i < j.nslices; i++) {
            ok = get64(in, &at, &v);
            j.s[i].slice = (unsigned)v;
            for (unsigned p = 0; ok && p < j.planes; p++) {
                uint64_t len;
                // Each plane's data must be exactly one NAND page of the store and lie within the
                // file. The image is written with page_size bytes from this buffer, so a shorter
                // one would be read past its end.
                ok = get64(in, &at, &v) && get64(in, &at, &len) && len == x->st.g.page_size && at + len <= in.size();
                if (ok) {
                    j.s[i].first_row[p] = (uint32_t)v;
                    j.s[i].data[p].assign(in.begin() + at, in.begin() + at + len);
                    at += len;
                }
            }
        }
        if (ok)
            jobs.push_back(j);
    }
    if (!ok)
        hw_log(x->card, "exec: %s is damaged; what it held is lost", path.c_str());
    return jobs;
}

/* The termination of an open EWT write as it stands: places and SRAM bytes
 * (owner's lock taken here; m not held). */
bool ewt_job_of(hw_exec *x, uint64_t key, const open_dw &w, const alt_rows &alt, ewt_job *j)
{
    // Splits the key the way col_key built it.
    unsigned ci = (unsigned)(key / 256), meta = (unsigned)(key / 16 % 16), chan = (unsigned)(key / 4 % 4),
             sc = (unsigned)(key % 4);
    if (ci >= x->nctrl)
        return false;
    // Two slices without a check for skips, since run_dwstart refuses a delayed write that skips
    // one.
    j->ctrl = ci, j->chan = chan, j->sc = sc, j->planes = w.planes, j->col = key, j->nslices = 2;
    unsigned sl[2];
    {
        std::lock_guard<std::mutex> g(*x->lock);
        x->own.meta_slices(x->own.ctx, meta, &sl[0], &sl[1]);
    }
    uint32_t ps = x->own.part->page_size;
    for (unsigned i = 0; i < 2; i++) {
        slice_geo g = geo_of(x, ci, sl[i]);
        unsigned rsc;
        uint64_t page;
        uint32_t in;
        if (!split_row(x, g, w.row, &rsc, &page, &in))
            return false;
        j->home_page = page;
        j->s[i].slice = sl[i];
        first_rows(x, g, page, j->s[i].first_row);
        for (unsigned k = 0; k < 2; k++) {
            // An alternate row that does not exist on the slice counts as not set, and the
            // termination passes over it.
            j->alt_set[k] = alt.set[k] && split_row(x, g, alt.row[k], &rsc, &page, &in);
            j->alt_page[k] = j->alt_set[k] ? page : 0;
        }
        // Taken anew for each slice and dropped at the end of the turn, because geo_of at the top
        // of the next turn takes the same lock.
        std::lock_guard<std::mutex> gl(*x->lock);
        for (unsigned p = 0; p < w.planes; p++) {
            j->s[i].data[p].resize(ps);
            // The second plane's data follows the first directly. With block 8 and 16384-byte
            // pages the planes start at bytes 4096 and 20480.
            x->own.sram_read(x->own.ctx, ci, sl[i], chan, w.a * sram_block + p * ps, j->s[i].data[p].data(), ps);
        }
    }
    return true;
}

/* Keeps the folder's record of the open EWT writes as they stand (m not held). */
std::vector<ewt_job> snapshot_open(hw_exec *x)
{
    // Copies the open writes under m and builds the jobs after releasing it, since ewt_job_of
    // needs the owner's lock.
    std::vector<std::pair<uint64_t, std::pair<open_dw, alt_rows>>> open;
    {
        std::lock_guard<std::mutex> g(x->m);
        // With the termination at power loss switched off the list is empty, and saving an empty
        // list removes the folder's record.
        if (!x->ewt_on_loss)
            return {};
        for (auto &e : x->dws)
            if (e.second.ewt)
                open.push_back({e.first, {e.second, x->alts[e.first]}});
    }
    std::vector<ewt_job> jobs;
    for (auto &o : open) {
        ewt_job j;
        if (ewt_job_of(x, o.first, o.second.first, o.second.second, &j))
            jobs.push_back(j);
    }
    return jobs;
}

void persist_open(hw_exec *x)
{
    /* Once the power is gone the record its loss wrote stands: an op that
     * a cut stopped must not replace it with what is left open. */
    if (!hw_card_powered(x->card))
        return;
    // Without a folder there is nothing to save, and the reads of SRAM for the snapshot are
    // spared.
    if (!pending_path(x).empty())
        pending_save(x, snapshot_open(x));
}

/* Termination the last power loss left: from the folder once its store
 * opens, or from memory at power on (m held, store ready). */
void run_pending(hw_exec *x)
{
    if (x->pending.empty())
        return;
    std::vector<ewt_job> jobs;
    // Emptied before the work starts, so each job is tried once, whatever its outcome.
    jobs.swap(x->pending);
    for (const ewt_job &j : jobs) {
        unsigned a = ewt_terminate(x, j);
        hw_log(x->card,
               "exec: controller %u: an EWT write open at the power loss went to %s (channel %u subchannel %u page "
               "%llu, %u planes)",
               j.ctrl, a == 1 ? "ALT1" : a == 2 ? "ALT2" : a ? "no location (lost)" : "an image that cannot be written",
               j.chan, j.sc, (unsigned long long)j.home_page, j.planes);
    }
    // The record goes after the last job has been tried, so a process that ends in the middle
    // still finds it at the next start.
    pending_save(x, {});
}

bool prog_faulted(hw_exec *x, const die_ref &d, uint64_t page, unsigned plane)
{
    // The places are matched from coarse to fine: controller, slice and channel always, then
    // either the plane alone or the subchannel together with the page or block. With 512 pages per
    // block, a block fault on block 2 hits page 1030.
    for (const prog_fault &f : x->pfaults) {
        if (f.ctrl != d.ctrl || f.slice != d.slice || f.chan != d.chan)
            continue;
        if (f.scope == HW_EXEC_PROG_PLANE ? f.where == plane
                                          : f.sc == d.sc && (f.scope == HW_EXEC_PROG_PAGE ? f.where == page
                                                                                          : f.where == page / x->st.ppb))
            return true;
    }
    return false;
}

/* A program's pages into the image: data, then programmed, then the block's
 * next page. Its completion may go out only once this returned 0. m held. */
int apply_writes(hw_exec *x, const std::vector<page_write_job> &writes)
{
    // Stops at the first error. Pages handled before it stay programmed, and the caller reports
    // the program as failed.
    uint32_t ps = x->own.part->page_size;
    for (const page_write_job &w : writes) {
        int rc = page_write(x, w.d, w.page, 0, w.data.data(), ps, true);
        if (!rc)
            rc = set_states(x, w.d, w.page, 1, st_programmed);
        if (!rc)
            rc = stabilise_by(x, w.d, w.page);
        if (!rc)
            rc = set_next_page(x, w.d, w.page / x->st.ppb, (uint32_t)(w.page % x->st.ppb) + 1);
        if (rc)
            return rc;
    }
    return 0;
}

/* The cut-after knob's moment: what the power loss does to the pages
 * happens now, before anything else can run, then the host cuts the power
 * (m held on entry, released). The op is not answered. */
hw_exec_result cut_power(hw_exec *x, std::unique_lock<std::mutex> &lk, hw_exec_event &ev)
{
    // The pages are taken out before the plan is reset, because the reset would drop them. dead
    // goes up under the same lock, so no op can slip in between.
    std::vector<std::pair<die_ref, uint64_t>> written = std::move(x->cut.written);
    x->cut = cut_plan{};
    x->dead = true;
    tear_unstable(x, written);
    record(x, ev);
    // part_power and hw_exec_power lock m themselves, so it must be free when the power goes.
    lk.unlock();
    hw_log(x->card, "exec: power cut after the program's columns (cut-after)");
    hw_power_cut(x->card);
    return HW_EXEC_RAN;
}

/* The open delayed write of another column on the same meta slice and
 * channel whose SRAM meets [from, from + len): until its commit those bytes
 * are its data, and a write that takes them there overwrites it. Its key,
 * or all ones (m held). */
uint64_t sram_holder(hw_exec *x, unsigned ci, unsigned meta, unsigned chan, uint64_t from, uint64_t len,
                     uint64_t self)
{
    // Both ranges exclude their end. A one-plane write at block 8 with 16384-byte pages holds
    // bytes 4096 to 20479, so a program from 20480 on does not meet it, and one from 20479 does.
    const uint32_t ps = x->own.part->page_size;
    for (const auto &e : x->dws) {
        const uint64_t key = e.first;
        if (key == self || key / 256 != ci || key / 16 % 16 != meta || key / 4 % 4 != chan)
            continue;
        const uint64_t b0 = (uint64_t)e.second.a * sram_block, b1 = b0 + (uint64_t)e.second.planes * ps;
        if (from < b1 && b0 < from + len)
            return key;
    }
    return ~0ull;
}

std::string held_by(uint64_t key)
{
    return "SRAM the open delayed write of subchannel " + std::to_string(key % 4) + " holds";
}

/* What a program writes: row, SRAM block, planes, and for a commit of a
 * delayed write its EWT kind. */
struct prog_req {
    // commit is set when run_commit built the request from an open delayed write. run_program then
    // reads that write's own SRAM without the overlap check and closes it when done.
    uint64_t row;
    uint32_t a;
    unsigned planes;
    bool commit, ewt;
};

/* Programs SRAM at A into R on each non-skipped slice (slices checked by
 * the caller: rows exist, dies present, SRAM in range). */
hw_exec_result run_program(hw_exec *x, unsigned ci, const decoded_op &d, hw_exec_event &ev, hw_exec_batch *b,
                           unsigned chan, unsigned sc, const prog_req &q)
{
    // Works in three steps: copy the data out of SRAM under the owner's lock, judge each plane
    // under m, then write the pages or turn to an alternate location. An error entry and the count
    // toward the request come last, after the pages are in the store.
    uint32_t ps = x->own.part->page_size;
    uint64_t key = col_key(ci, d.meta, chan, sc);
    struct slice_prog {
        bool on = false, aligned = false;
        unsigned slice = 0;
        uint64_t page = 0;
        std::vector<uint8_t> data[2];
    } sp[2];
    slice_geo g[2];
    for (int k = 0; k < 2; k++) {
        if (d.skip[k])
            continue;
        sp[k].on = true;
        sp[k].slice = d.slices[k];
        // Must come before the lock below, which geo_of takes too.
        g[k] = geo_of(x, ci, d.slices[k]);
        unsigned rsc;
        uint32_t in;
        // The result is not tested because check_slices, or the check at the DW-Start, has found
        // the row valid.
        split_row(x, g[k], q.row, &rsc, &sp[k].page, &in);
        // A program covers whole NAND pages, so a row in the middle of one is treated as a failed
        // program further down.
        sp[k].aligned = in == 0;
        std::lock_guard<std::mutex> gl(*x->lock);
        for (unsigned p = 0; p < q.planes; p++) {
            sp[k].data[p].resize(ps);
            x->own.sram_read(x->own.ctx, ci, d.slices[k], chan, q.a * sram_block + p * ps, sp[k].data[p].data(), ps);
        }
    }
    std::unique_lock<std::mutex> lk(x->m);
    xctrl &c = x->c[ci];
    if (!store_ready(x)) {
        lk.unlock();
        return refuse(x, ci, ev, "the page store cannot be opened");
    }
    /* A commit programs its own delayed write's SRAM. */
    if (!q.commit) {
        // The column's own open write does not count here; its key is passed as the one to ignore.
        const uint64_t h = sram_holder(x, ci, d.meta, chan, (uint64_t)q.a * sram_block, (uint64_t)q.planes * ps, key);
        if (h != ~0ull) {
            lk.unlock();
            return refuse(x, ci, ev, "a program from " + held_by(h));
        }
    }
    hw_store &s = x->st;
    c.nand_seen = true;
    bool cut_follows = false;
    if (x->cut.cols >= 0) {
        cut_plan &cp = x->cut;
        if (!cp.tracking) {
            /* A program op starts a request when its tag has no request
             * state yet; the requests before the nth pass whole. */
            const bool fresh = c.reqs.find(d.mtag) == c.reqs.end();
            // Example: n=3 sets skip to 2, so the first two new requests count it down to 0 and
            // the third is tracked. Further ops of a request that was let pass are not fresh, so
            // they change nothing.
            if (fresh && cp.skip) {
                cp.skip--;
            } else if (fresh) {
                cp.tracking = true;
                cp.ctrl = ci;
                cp.mtag = d.mtag;
                cp.done = 0;
            }
        }
        cut_follows = cp.tracking && cp.ctrl == ci && cp.mtag == d.mtag;
        // Reached when the count of columns was 0: the power goes before this op writes anything.
        if (cut_follows && cp.done >= (uint64_t)cp.cols)
            return cut_power(x, lk, ev);
    }
    unsigned state_fail[2] = {0, 0}, knob_fail[2] = {0, 0};
    for (int k = 0; k < 2; k++) {
        if (!sp[k].on)
            continue;
        die_ref dr{ci, sp[k].slice, chan, sc};
        for (unsigned p = 0; p < q.planes; p++) {
            // Plane p uses the same page of the p-th block after the first. With 512 pages per
            // block, page 1030 is page 6 of block 2, and plane 1 writes page 3 * 512 + 6 = 1542.
            uint64_t blk = sp[k].page / s.ppb + p, pg = blk * s.ppb + sp[k].page % s.ppb;
            // The rule of the flash: a page is programmed when it is erased and is the next one of
            // its block. state_fail records breaches per plane as a bit mask; the fault knobs are
            // asked only about planes that keep the rule.
            if (!sp[k].aligned || blk >= s.bpd || page_state(x, dr, pg) != st_erased ||
                next_page(x, dr, blk) != sp[k].page % s.ppb)
                state_fail[k] |= 1u << p;
            else if (prog_faulted(x, dr, pg, p))
                knob_fail[k] |= 1u << p;
        }
    }
    // erase() returns how many entries it removed, so the order to force a termination is used up
    // by the first commit of an EWT write on this column.
    bool forced = q.commit && q.ewt && x->force_ewt.erase(key);
    uint32_t esr[2] = {esr_skip, esr_skip};
    bool failed = false;
    // A breach of the programming order is not rescued by a termination. It takes the other branch
    // and is answered as a plain program failure.
    if (q.ewt && !state_fail[0] && !state_fail[1] && (knob_fail[0] || knob_fail[1] || forced)) {
        /* The home program failed: the data goes to an alternate location. */
        ewt_job j;
        j.ctrl = ci, j.chan = chan, j.sc = sc, j.planes = q.planes, j.col = key;
        auto al = x->alts.find(key);
        for (int k = 0; k < 2; k++) {
            if (!sp[k].on)
                continue;
            // Slices are packed from index 0, so a job with a skipped slice has one entry, and
            // nslices says how many count.
            ewt_slice &es = j.s[j.nslices++];
            es.slice = sp[k].slice;
            first_rows(x, g[k], sp[k].page, es.first_row);
            for (unsigned p = 0; p < q.planes; p++)
                es.data[p] = sp[k].data[p];
            j.home_page = sp[k].page;
            for (unsigned w = 0; w < 2; w++) {
                unsigned rsc;
                uint64_t apg;
                uint32_t in;
                j.alt_set[w] = al != x->alts.end() && al->second.set[w] && split_row(x, g[k], al->second.row[w], &rsc, &apg, &in);
                j.alt_page[w] = j.alt_set[w] ? apg : 0;
            }
        }
        unsigned a = ewt_terminate(x, j);
        // The delayed write is closed even when its data was lost, so the column can take a new
        // DW-Start.
        if (q.commit)
            x->dws.erase(key);
        if (!a) {
            hw_log(x->card, "exec: controller %u: the early write termination could not be written: lost", ci);
            a = HW_EXEC_ALT_LOST;
        }
        // The location sits from bit 14 up: ALT1 adds 0x4000 and ALT2 adds 0x8000. The op is
        // reported as failed even when the data was saved, which is how the driver learns where it
        // went.
        for (int k = 0; k < 2; k++)
            if (sp[k].on)
                esr[k] = hw_exec_esr_alt | a << 14;
        failed = true;
    } else {
        std::vector<page_write_job> writes;
        for (int k = 0; k < 2; k++) {
            if (!sp[k].on)
                continue;
            // Each slice is judged alone: one can fail while the other is programmed. Failing
            // planes are named from bit 16 up, 0x10000 for plane 0 and 0x20000 for plane 1.
            unsigned fail = state_fail[k] | knob_fail[k];
            if (fail) {
                esr[k] = hw_exec_esr_bad_block | fail << 16;
                failed = true;
                continue;
            }
            esr[k] = esr_ok;
            for (unsigned p = 0; p < q.planes; p++)
                writes.push_back({{ci, sp[k].slice, chan, sc}, (sp[k].page / s.ppb + p) * s.ppb + sp[k].page % s.ppb,
                                  std::move(sp[k].data[p])});
        }
        // Comes before the branch for held programs, so a program counts once, whether or not it
        // is held, and its block is known to a power loss that comes while it is in flight.
        for (const page_write_job &w : writes)
            note_program(x, w.d, w.page);
        if (!writes.empty() && c.phold) {
            /* In flight: torn until it ends. */
            for (const page_write_job &w : writes)
                set_states(x, w.d, w.page, 1, st_torn);
            // The error entry is built now, while the statuses are at hand, and kept with the held
            // program. finish_program posts it or puts a new one in its place.
            hw_exec_batch later;
            if (failed)
                post_failure(&later, d, 3, chan, sc, esr);
            c.held = c.held_prog = true;
            c.held_w0 = ev.w0;
            c.held_w1 = ev.w1;
            c.held_off = ev.ring_off;
            c.held_writes = std::move(writes);
            c.held_posts = later.posts;
            c.held_tag = d.tag;
            /* A commit's write stays open until its program ends: an EWT
             * write cut short by a power loss is terminated. */
            c.held_commit = q.commit;
            c.held_ewt = q.ewt;
            c.held_key = key;
            // The caller gets the same op back later. hw_exec_run recognises it by its words and
            // ring offset and goes to finish_program without programming a second time.
            return HW_EXEC_HELD;
        }
        if (q.commit)
            x->dws.erase(key);
        // Noted before the cut below, since cut_power needs the list to mark these pages torn.
        if (cut_follows)
            for (const page_write_job &w : writes)
                x->cut.written.push_back({w.d, w.page});
        // Which page failed is not told apart: the slices in play report all their planes as bad,
        // 3 << 16 for a two-plane program.
        if (apply_writes(x, writes)) {
            /* The image cannot take the pages: the program fails as a flash
             * program does, and nothing claims a page the image does not hold. */
            for (int k = 0; k < 2; k++)
                if (sp[k].on)
                    esr[k] = hw_exec_esr_bad_block | ((1u << q.planes) - 1) << 16;
            failed = true;
        }
    }
    ev.failed = failed;
    // The column counts after its pages are written. With 2 columns asked for, the second program
    // reaches the store, then the power goes and the request stays unanswered.
    if (cut_follows && ++x->cut.done >= (uint64_t)x->cut.cols)
        return cut_power(x, lk, ev);
    if (failed)
        post_failure(b, d, 3, chan, sc, esr);
    count_op(x, ci, d, 0, b);
    record(x, ev);
    return HW_EXEC_RAN;
}

/* A held program's end (m held, the same op run again). */
hw_exec_result finish_program(hw_exec *x, unsigned ci, const decoded_op &d, hw_exec_event &ev, hw_exec_batch *b)
{
    // Writes the pages kept since the op was first seen, so SRAM changed in the meantime has no
    // effect.
    xctrl &c = x->c[ci];
    if (apply_writes(x, c.held_writes)) {
        /* As an unheld program whose pages the image cannot take. */
        uint32_t esr[2] = {esr_skip, esr_skip};
        // Words of slices that had failed at the start are taken back from the kept error entry,
        // where word 1 is slice 0's and word 4 is slice 1's.
        if (!c.held_posts.empty()) {
            esr[0] = c.held_posts.front().err[1];
            esr[1] = c.held_posts.front().err[4];
        }
        for (int k = 0; k < 2; k++) {
            // Each write is one plane, so counting a slice's writes gives its planes: two writes
            // make the mask 3.
            unsigned planes = 0;
            for (const page_write_job &w : c.held_writes)
                planes += !d.skip[k] && w.d.slice == d.slices[k];
            if (planes)
                esr[k] = hw_exec_esr_bad_block | ((1u << planes) - 1) << 16;
        }
        hw_exec_batch failed;
        // front() has an entry, as run_program holds a program only when it has pages to write.
        post_failure(&failed, d, 3, c.held_writes.front().d.chan, c.held_writes.front().d.sc, esr);
        c.held_posts = failed.posts;
    }
    ev.failed = !c.held_posts.empty();
    for (const hw_exec_post &p : c.held_posts)
        b->posts.push_back(p);
    // Closed here and not when the commit was first seen, so a power loss in between still finds
    // the write open.
    if (c.held_commit)
        x->dws.erase(c.held_key);
    c.held_commit = false;
    c.held = c.held_prog = false;
    c.held_writes.clear();
    c.held_posts.clear();
    count_op(x, ci, d, 0, b);
    record(x, ev);
    return HW_EXEC_RAN;
}

/* The slices' checks of an op that names a row: it exists on subchannel sc,
 * the die is there, `sram` bytes from A fit. */
bool check_slices(hw_exec *x, unsigned ci, const decoded_op &d, unsigned chan, unsigned sc, uint64_t row, uint32_t a,
                  uint64_t sram, std::string *why)
{
    // Runs before m is taken and changes nothing. With sram = 0, as for an Alt-Set, the SRAM test
    // comes down to where the block starts.
    for (int k = 0; k < 2; k++) {
        if (d.skip[k])
            continue;
        slice_geo g = geo_of(x, ci, d.slices[k]);
        unsigned rsc = 0;
        uint64_t page;
        uint32_t in;
        // The subchannel is stated twice, in the op word and in the row's top bits, and the two
        // must agree.
        if (!split_row(x, g, row, &rsc, &page, &in) || rsc != sc) {
            *why = "row " + hex(row) + " is no row of subchannel " + std::to_string(sc);
            return false;
        }
        bool present;
        {
            std::lock_guard<std::mutex> gl(*x->lock);
            present = x->own.die_present(x->own.ctx, ci, d.slices[k], chan, sc);
        }
        if (!present) {
            *why = "die of slice " + std::to_string(d.slices[k]) + " channel " + std::to_string(chan) + " subchannel " +
                   std::to_string(sc) + " is absent";
            return false;
        }
        // Computed in 64 bits so that a large block number cannot wrap round and pass.
        if ((uint64_t)a * sram_block + sram > (uint64_t)x->own.sram_words * 4) {
            *why = "SRAM block " + std::to_string(a) + " plus " + std::to_string(sram) + " bytes lies beyond SRAM";
            return false;
        }
    }
    return true;
}

/* Word 1 of an op that addresses a page. */
bool page_word1(hw_exec *x, uint64_t w1, uint64_t *row, unsigned *slot, uint32_t *a, uint32_t *kind, std::string *why)
{
    uint32_t lo = (uint32_t)w1, hi = (uint32_t)(w1 >> 32);
    if (!(hi & 0x80000000u) || !(lo & 0x80000000u)) {
        *why = "word 1 lacks bit 63 or the command word's bit 31";
        return false;
    }
    // The two controller generations pack word 1 differently. The newer one has the row in bits
    // 32-62, the slot in bits 16-23 and a 16-bit SRAM block; the older has a 4-bit slot and 6 bits
    // of SRAM block.
    if (x->own.v2) {
        *row = hi & 0x7FFFFFFFu;
        *slot = (lo >> 16) & 0xFF;
        *a = lo & 0xFFFF;
        *kind = lo & (w1_kind | w1_ewt);
    } else {
        // In this form the row is split: 25 bits in the high half, two more in bits 28-29 of the
        // command word. Example: a high half of 0x82000005 gives SRAM block 1 and the low row bits
        // 5.
        if ((lo & 0xFFFFF) != 0xFFFFF) {
            *why = "command word's bits 0-19 not all set";
            return false;
        }
        *row = (hi & 0x1FFFFFF) | (uint64_t)((lo >> 28) & 3) << 25;
        *slot = (lo >> 24) & 0xF;
        *a = (hi >> 25) & 0x3F;
        *kind = lo & w1_kind;
    }
    return true;
}

/* DW-Start: opens the column's delayed write; nothing is written. */
hw_exec_result run_dwstart(hw_exec *x, unsigned ci, const decoded_op &d, hw_exec_event &ev, hw_exec_batch *b,
                           unsigned chan, unsigned sc)
{
    uint64_t row;
    unsigned slot;
    uint32_t a, kind;
    std::string why;
    // The column's delayed write has to exist on both slices, since run_commit and ewt_job_of work
    // on the pair.
    if (d.skip[0] || d.skip[1])
        return refuse(x, ci, ev, "a DW-Start skips a slice");
    if (ev.w0 & (bit(30) | bit(31)))
        return refuse(x, ci, ev, "a DW-Start with a dependency bit");
    // The 18-bit field may hold the channel and nothing else: channel 3 reads as 0x180.
    if (((ev.w0 >> 32) & 0x3FFFF) != (uint64_t)chan << 7)
        return refuse(x, ci, ev, "channel code in bits 39-40 does not match the channel");
    if (!page_word1(x, ev.w1, &row, &slot, &a, &kind, &why))
        return refuse(x, ci, ev, why);
    if (!(kind & w1_kind))
        return refuse(x, ci, ev, "a DW-Start without the kind bit 30 in word 1");
    int routine;
    if (!routine_of(x, ci, d, chan, slot, &routine, &why))
        return refuse(x, ci, ev, why);
    unsigned planes = 1;
    bool ewt;
    if (x->own.v2) {
        // Here the routine gives the number of planes, and a bit of word 1 says whether the write
        // may be terminated early.
        if (routine != routine_prog1 && routine != routine_prog2)
            return refuse(x, ci, ev, "a 0x4x DW-Start names routine " + std::to_string(routine) + ", not 0x10 or 0x11");
        planes = routine == routine_prog2 ? 2 : 1;
        ewt = kind & w1_ewt;
    } else {
        // Here it is the routine that tells an EWT write from a plain one, and one plane is
        // written.
        if (routine != routine_dw_ewt31 && routine != routine_prog31)
            return refuse(x, ci, ev, "a 0x31 DW-Start names routine " + std::to_string(routine) + ", not 1 or 0xB");
        ewt = routine == routine_dw_ewt31;
    }
    if (!check_slices(x, ci, d, chan, sc, row, a, (uint64_t)planes * x->own.part->page_size, &why))
        return refuse(x, ci, ev, why);
    uint64_t key = col_key(ci, d.meta, chan, sc);
    {
        std::unique_lock<std::mutex> lk(x->m);
        // One open write per column: a second start would drop the first one's row and SRAM place.
        if (x->dws.count(key)) {
            lk.unlock();
            return refuse(x, ci, ev, "a DW-Start on a column whose delayed write is open");
        }
        const uint64_t h = sram_holder(x, ci, d.meta, chan, (uint64_t)a * sram_block,
                                       (uint64_t)planes * x->own.part->page_size, key);
        if (h != ~0ull) {
            lk.unlock();
            return refuse(x, ci, ev, "a DW-Start on " + held_by(h));
        }
        if (!store_ready(x)) {
            lk.unlock();
            return refuse(x, ci, ev, "the page store cannot be opened");
        }
        // SRAM is not read yet, so the host may go on filling it until the commit. The op still
        // counts toward its request.
        x->dws[key] = {row, planes, ewt, a};
        x->c[ci].nand_seen = true;
        count_op(x, ci, d, 0, b);
        record(x, ev);
    }
    /* The folder's record of open EWT writes is written when the power
     * goes (part_power): saving every open write at every start, transfer
     * and commit made each host write cost all that is open. */
    return HW_EXEC_RAN;
}

/* A bare DW-Commit: programs the column's open delayed write. */
hw_exec_result run_commit(hw_exec *x, unsigned ci, const decoded_op &d, hw_exec_event &ev, hw_exec_batch *b,
                          unsigned chan, unsigned sc)
{
    if (d.skip[0] || d.skip[1])
        return refuse(x, ci, ev, "a DW-Commit skips a slice");
    // Example: channel 1 and subchannel 3 need 0x80 | 5 = 0x85.
    if (((ev.w0 >> 32) & 0x3FFFF) != ((uint64_t)chan << 7 | (sc + 2)))
        return refuse(x, ci, ev, "bits 32-41 of a DW-Commit are not subchannel + 2 and the channel code");
    if (ev.w1)
        return refuse(x, ci, ev, "a bare DW-Commit with a nonzero word 1");
    uint64_t key = col_key(ci, d.meta, chan, sc);
    // A copy, because m is released before run_program, which takes it again.
    open_dw w{};
    bool found;
    {
        std::lock_guard<std::mutex> g(x->m);
        /* It stays open until its program has run (run_program). */
        auto it = x->dws.find(key);
        found = it != x->dws.end();
        if (found)
            w = it->second;
    }
    if (!found)
        return refuse(x, ci, ev, "a DW-Commit on a column without an open delayed write");
    // Row, SRAM block and planes come from the DW-Start; the commit itself names just the column.
    hw_exec_result r = run_program(x, ci, d, ev, b, chan, sc, {w.row, w.a, w.planes, true, w.ewt});
    return r;
}

/* Alt-Set: remembers (or with bit 31 clears) the column's ALT1 or ALT2 row. */
hw_exec_result run_altset(hw_exec *x, unsigned ci, const decoded_op &d, hw_exec_event &ev, hw_exec_batch *b,
                          unsigned chan, unsigned sc)
{
    uint64_t field = (ev.w0 >> 32) & 0x3FFFF;
    // Bit 2 of the field picks the location and is masked out of the check below. For channel 1,
    // subchannel 2 and ALT2 the field is 0x80 | 0x20 | 4 | 2 = 0xA6.
    unsigned which = (unsigned)(field >> 2) & 1;
    if (d.skip[0] || d.skip[1])
        return refuse(x, ci, ev, "an Alt-Set skips a slice");
    if ((field & ~(uint64_t)4) != ((uint64_t)chan << 7 | 0x20 | sc))
        return refuse(x, ci, ev, "bits 32-41 of an Alt-Set are not the subchannel, bit 37 and the channel code");
    if (ev.w1 >> 32)
        return refuse(x, ci, ev, "an Alt-Set row above 32 bits");
    uint64_t row = ev.w1 & 0xFFFFFFFFu;
    bool clear = row & 0x80000000u;
    std::string why;
    // When clearing, the row is not looked at, so it need not exist. When setting, it must be a
    // row of this subchannel with its die present.
    if (!clear && !check_slices(x, ci, d, chan, sc, row, 0, 0, &why))
        return refuse(x, ci, ev, why);
    uint64_t key = col_key(ci, d.meta, chan, sc);
    {
        std::lock_guard<std::mutex> g(x->m);
        alt_rows &r = x->alts[key];
        r.set[which] = !clear;
        r.row[which] = clear ? 0 : row;
        x->c[ci].nand_seen = true;
        count_op(x, ci, d, 0, b);
        record(x, ev);
    }
    // Called after m is released, as it takes m and the owner's lock in turn. The new row then
    // also reaches the record of writes that are open now.
    persist_open(x);
    return HW_EXEC_RAN;
}

/* Alt-Scan read: the record area of the page at R into SRAM block A. */
hw_exec_result run_scan(hw_exec *x, unsigned ci, const decoded_op &d, hw_exec_event &ev, hw_exec_batch *b,
                        unsigned chan, unsigned sc, uint64_t row, uint32_t a)
{
    // Reads under m, copies to SRAM under the owner's lock, then takes m again for the answer. The
    // SRAM bytes are thus in place before the op counts toward its request.
    std::vector<uint8_t> buf[2];
    uint32_t esr[2] = {esr_skip, esr_skip};
    bool failed = false;
    slice_geo g[2];
    for (int k = 0; k < 2; k++)
        if (!d.skip[k])
            g[k] = geo_of(x, ci, d.slices[k]);
    {
        std::unique_lock<std::mutex> lk(x->m);
        if (!store_ready(x)) {
            lk.unlock();
            return refuse(x, ci, ev, "the page store cannot be opened");
        }
        for (int k = 0; k < 2; k++) {
            if (d.skip[k])
                continue;
            unsigned rsc;
            uint64_t pg;
            uint32_t in;
            split_row(x, g[k], row, &rsc, &pg, &in);
            die_ref dr{ci, d.slices[k], chan, sc};
            buf[k].assign(rec_bytes, 0xFF);
            uint8_t st = page_state(x, dr, pg);
            if (st == st_programmed && rec_read(x, dr, pg, buf[k].data())) {
                // A read that failed may have filled part of the buffer, so it is set back to 0xFF
                // before it goes to SRAM.
                buf[k].assign(rec_bytes, 0xFF);
                esr[k] = esr_ue;
                failed = true;
            } else if (st == st_programmed) {
                esr[k] = esr_ok;
            } else if (st == st_erased && !x->own.scan_status) {
                esr[k] = esr_ok;        /* the 0xFF record area: nothing written */
            } else {
                // A torn or unstable page gives the uncorrectable status. An erased one comes here
                // when scan_status is set, and gives the erased status with an error entry.
                esr[k] = reads_ue(st) ? esr_ue : esr_erased;
                failed = true;
            }
            // Marks the SRAM block with the row it came from, so that a front-end fault on the row
            // also hits the transfer of the record to the host.
            x->c[ci].origin[d.slices[k] * chans + chan][a] = row + 1;
        }
        x->c[ci].nand_seen = true;
    }
    {
        std::lock_guard<std::mutex> gl(*x->lock);
        for (int k = 0; k < 2; k++)
            if (!d.skip[k])
                x->own.sram_write(x->own.ctx, ci, d.slices[k], chan, a * sram_block, buf[k].data(), rec_bytes);
    }
    std::lock_guard<std::mutex> lk(x->m);
    ev.failed = failed;
    if (failed)
        post_failure(b, d, 3, chan, sc, esr);
    count_op(x, ci, d, 0, b);
    record(x, ev);
    return HW_EXEC_RAN;
}

hw_exec_result run_nand(hw_exec *x, unsigned ci, const decoded_op &d, hw_exec_event &ev, hw_exec_batch *b)
{
    uint64_t w0 = ev.w0, w1 = ev.w1;
    // Bits 28, 29 and 51 to 53 select the class: a commit, a DW-Start and an Alt-Set branch off
    // first. What is left must have bits 53 and 29 without 28, and its routine then says whether
    // it is a read, an erase, a scan or a program.
    unsigned chan = (unsigned)(w0 >> 58) & 3, sc = (unsigned)(w0 >> 56) & 3;
    bool b53 = w0 & bit(53), b52 = w0 & bit(52), b51 = w0 & bit(51), b29 = w0 & bit(29), b28 = w0 & bit(28);
    if (w0 & bit(54))
        return refuse(x, ci, ev, "NAND op class not modelled");
    if (b53 && b28 && !b29)
        return run_commit(x, ci, d, ev, b, chan, sc);
    if (!b53 && b52 && b51 && b29 && !b28)
        return run_dwstart(x, ci, d, ev, b, chan, sc);
    // Bit 37 marks the Alt-Set within its class; without it the op falls through and is refused.
    if (!b53 && b52 && b51 && b28 && !b29 && (w0 & bit(37)))
        return run_altset(x, ci, d, ev, b, chan, sc);
    if (!b53 || !b29 || b28)
        return refuse(x, ci, ev, "NAND op class not modelled");
    if (((w0 >> 32) & 0x3FFFF) != (uint64_t)chan << 7)
        return refuse(x, ci, ev, "channel code in bits 39-40 does not match the channel");
    uint64_t row;
    unsigned slot;
    uint32_t a, kind;
    std::string why;
    if (!page_word1(x, w1, &row, &slot, &a, &kind, &why))
        return refuse(x, ci, ev, why);
    int routine;
    if (!routine_of(x, ci, d, chan, slot, &routine, &why))
        return refuse(x, ci, ev, why);
    // A 0x4x controller programs with routine 0x10 (two planes) or 0x11 (one), a 0x31 controller
    // with 0xB.
    bool prog = routine == (x->own.v2 ? routine_prog1 : routine_prog31) || (x->own.v2 && routine == routine_prog2);
    if (!x->own.v2 && routine == routine_prog2)
        return refuse(x, ci, ev, "a two-plane program on a 0x31 controller");
    if (routine != routine_read && routine != routine_erase && routine != routine_scan && !prog)
        return refuse(x, ci, ev, "command word names routine " + std::to_string(routine) + " at slot " +
                                     std::to_string(slot) + ", not a read, an erase, a scan or a program");
    if (b52 && !prog)
        return refuse(x, ci, ev, "bit 52 on a read or an erase");
    if (prog) {
        if (kind)
            return refuse(x, ci, ev, "a program carries kind bits in word 1");
        unsigned planes = routine == routine_prog2 ? 2 : 1;
        if (!check_slices(x, ci, d, chan, sc, row, a, (uint64_t)planes * x->own.part->page_size, &why))
            return refuse(x, ci, ev, why);
        uint64_t key = col_key(ci, d.meta, chan, sc);
        {
            /* A program with data commits the column's delayed write of that row. */
            std::lock_guard<std::mutex> g(x->m);
            // Done before run_program, which then treats the op as a plain program: its data comes
            // from the SRAM block named here, and no termination is tried for it. A delayed write
            // of another row on the column stays open.
            auto it = x->dws.find(key);
            if (it != x->dws.end() && it->second.row == row)
                x->dws.erase(it);
        }
        return run_program(x, ci, d, ev, b, chan, sc, {row, a, planes, false, false});
    }
    if (routine == routine_scan) {
        // Bit 51 makes an op count as finished work of its request. Here that is left to the
        // transfer that carries the record to the host.
        if (d.eoc)
            return refuse(x, ci, ev, "an Alt-Scan read carries bit 51");
        if (!check_slices(x, ci, d, chan, sc, row, a, rec_bytes, &why))
            return refuse(x, ci, ev, why);
        return run_scan(x, ci, d, ev, b, chan, sc, row, a);
    }
    bool erase = routine == routine_erase;
    if (!erase && d.eoc)
        return refuse(x, ci, ev, "a back-end read carries bit 51");
    slice_geo g[2];
    unsigned rsc = 0;
    uint64_t page = 0;
    uint32_t in = 0;
    for (int k = 0; k < 2; k++) {
        if (d.skip[k])
            continue;
        g[k] = geo_of(x, ci, d.slices[k]);
        // All slices are checked in this loop before anything is changed, so an op that is refused
        // leaves no half-done erase or read.
        if (!split_row(x, g[k], row, &rsc, &page, &in) || rsc != sc)
            return refuse(x, ci, ev, "row 0x" + [&] { char t[24]; snprintf(t, sizeof t, "%llx", (unsigned long long)row); return std::string(t); }() +
                                         " is no row of subchannel " + std::to_string(sc));
        bool present;
        {
            std::lock_guard<std::mutex> gl(*x->lock);
            present = x->own.die_present(x->own.ctx, ci, d.slices[k], chan, sc);
        }
        if (!present)
            return refuse(x, ci, ev, "die of slice " + std::to_string(d.slices[k]) + " channel " + std::to_string(chan) +
                                         " subchannel " + std::to_string(sc) + " is absent");
        if (!erase && (uint64_t)a * sram_block + g[k].rps > (uint64_t)x->own.sram_words * 4)
            return refuse(x, ci, ev, "SRAM block " + std::to_string(a) + " plus a page lies beyond SRAM");
    }
    uint32_t esr[2] = {esr_skip, esr_skip};
    bool failed = false;
    if (erase) {
        std::unique_lock<std::mutex> lk(x->m);
        xctrl &c = x->c[ci];
        if (!store_ready(x)) {
            lk.unlock();
            return refuse(x, ci, ev, "the page store cannot be opened");
        }
        // A resumed erase skips the set-up: its blocks were torn when it first ran and the outcome
        // of each is in held_targets.
        bool resumed = c.held && c.held_w0 == w0 && c.held_w1 == w1 && c.held_off == ev.ring_off;
        if (!resumed) {
            c.held_targets.clear();
            for (int k = 0; k < 2; k++) {
                if (d.skip[k])
                    continue;
                uint64_t r = row & ((1ULL << (g[k].lba - 2)) - 1);
                // The block is counted within the die, after the subchannel bits are masked off.
                // With 2048 rows per block, r = 5000 is in block 2.
                slice_erase t{d.slices[k], sc, r / g[k].rows_per_block,
                              erase_faulted(x, ci, d.slices[k], chan, sc, r / g[k].rows_per_block)};
                erase_begin(x, {ci, t.slice, chan, sc}, t.block);
                c.held_targets.push_back(t);
            }
            c.nand_seen = true;
            // The ring keeps the op and presents it again. If the power goes first, the blocks
            // stay as erase_begin left them.
            if (c.hold) {
                c.held = true;
                c.held_w0 = w0;
                c.held_w1 = w1;
                c.held_off = ev.ring_off;
                return HW_EXEC_HELD;
            }
        }
        c.held = false;
        for (size_t i = 0; i < c.held_targets.size(); i++) {
            const slice_erase &t = c.held_targets[i];
            // Finds the status word that belongs to the target, since a skipped slice has no entry
            // in held_targets and the two indexes can differ.
            int k = t.slice == d.slices[0] && !d.skip[0] ? 0 : 1;
            if (t.fail) {
                esr[k] = esr_erase_fail;        /* left torn */
                failed = true;
            } else {
                erase_end(x, {ci, t.slice, chan, sc}, t.block);
                esr[k] = esr_ok;
            }
        }
        c.held_targets.clear();
        ev.failed = failed;
        if (failed)
            post_failure(b, d, 3, chan, sc, esr);
        count_op(x, ci, d, 0, b);
        record(x, ev);
        return HW_EXEC_RAN;
    }
    /* Back-end read: one read page per slice into SRAM at A. The page
     * buffers are the ring worker's own, kept from read to read. */
    thread_local std::vector<uint8_t> buf[2];
    {
        std::lock_guard<std::mutex> lk(x->m);
        for (auto it = x->rpauses.begin(); it != x->rpauses.end(); ++it) {
            // The last matching slice is kept; it is used in the log line, and a match on either
            // slice pauses the op.
            int hit = -1;
            for (int k = 0; k < 2; k++)
                if (!d.skip[k] && it->ctrl == ci && it->slice == d.slices[k] &&
                    (it->chan < 0 || (unsigned)it->chan == chan) && row >= it->first && row <= it->last)
                    hit = k;
            if (hit < 0)
                continue;
            /* Nothing of the read has run: it runs whole once resumed. */
            x->rpauses.erase(it);
            // The pause outlives this op and needs hw_exec_resume. The entry is gone by then, so
            // the same read passes when it is presented again.
            x->c[ci].paused = true;
            hw_log(x->card, "exec: controller %u paused before a read of slice %u row 0x%llx (exec-read-pause)", ci,
                   d.slices[hit], (unsigned long long)row);
            return HW_EXEC_HELD;
        }
        if (!store_ready(x)) {
            hw_log(x->card, "exec: controller %u: no page store, the read is dropped", ci);
            return HW_EXEC_RAN;
        }
        for (int k = 0; k < 2; k++) {
            if (d.skip[k])
                continue;
            unsigned s = d.slices[k];
            // Starts as 0xFF, so a slice whose read fails hands 0xFF to SRAM and not bytes left
            // from the thread's previous read.
            buf[k].assign(g[k].rps, 0xFF);
            die_ref dr{ci, s, chan, sc};
            uint64_t pg = 0;
            uint32_t off = 0;
            split_row(x, g[k], row, &rsc, &pg, &off);
            x->counts.at(page_key(x->st, dr, pg)).reads++;
            uint8_t state = page_state(x, dr, pg);
            // A fault set on the row takes precedence over the page's own state in choosing the
            // status. A corrected-error fault with 5 bits gives 0xC0000005.
            const fault *f = find_fault(x, false, ci, s, chan, row);
            if (f && f->kind == HW_EXEC_CE) {
                esr[k] = esr_ce | (f->bits & 0x1F);
            } else if (f) {
                esr[k] = f->kind == HW_EXEC_UE ? esr_ue : esr_io;
            } else if (state == st_programmed) {
                esr[k] = esr_ok;
            } else {
                esr[k] = reads_ue(state) ? esr_ue : esr_erased;
            }
            // Data is fetched for a good page, and also under a corrected-error fault, where the
            // host gets true data along with the report. The other statuses leave the buffer at
            // 0xFF.
            if ((esr[k] == esr_ok || (f && f->kind == HW_EXEC_CE)) && state == st_programmed &&
                page_read(x, dr, pg, off, buf[k].data(), g[k].rps)) {
                /* The image lost the page: uncorrectable, never stale bytes. */
                buf[k].assign(g[k].rps, 0xFF);
                esr[k] = esr_ue;
            }
            failed |= esr[k] != esr_ok;
            // Each 512-byte block of the read page is marked with its row. A 4096-byte page at
            // block 16 marks blocks 16 to 23, and run_dma looks there for front-end faults.
            auto &org = x->c[ci].origin[s * chans + chan];
            for (uint32_t blk = 0; blk < g[k].rps / sram_block; blk++)
                org[a + blk] = row + 1;
        }
        x->c[ci].nand_seen = true;
    }
    {
        // m is free here. The data is in SRAM before the op is counted below.
        std::lock_guard<std::mutex> gl(*x->lock);
        for (int k = 0; k < 2; k++)
            if (!d.skip[k])
                x->own.sram_write(x->own.ctx, ci, d.slices[k], chan, a * sram_block, buf[k].data(), g[k].rps);
    }
    std::lock_guard<std::mutex> lk(x->m);
    ev.failed = failed;
    if (failed)
        post_failure(b, d, 3, chan, sc, esr);
    count_op(x, ci, d, 0, b);
    record(x, ev);
    return HW_EXEC_RAN;
}

/* The one request-ring form of a V3 card: the SRAM fill. Word 0: tag 0-11,
 * the group's count 13-15, SRAM offset in 8-byte units 32-46, channel
 * 47-48, bits 49, 51 and 54 set, the slice 60-63; word 1 the bus address and
 * the length / 64. The host bytes land in that slice's SRAM of that
 * channel; the request's completion follows the V2 rules. */
hw_exec_result run_v3_sram_fill(hw_exec *x, unsigned ci, const decoded_op &d, hw_exec_event &ev, hw_exec_batch *b,
                                hw_rings_dma *dma, bool *is_dma)
{
    const uint64_t w0 = ev.w0, w1 = ev.w1;
    const uint64_t must = bit(49) | bit(51) | bit(54);
    // The bits this form may use at all. One set elsewhere gets the op refused, so an unknown form
    // is not taken for a fill.
    const uint64_t may = must | 0xFFFull | (7ull << 13) | (0x1FFFFull << 32) | (0xFull << 60);
    if ((w0 & must) != must || (w0 & ~may))
        return refuse(x, ci, ev, "not the SRAM-fill form, the only request a V3 controller runs");
    const unsigned slice = (unsigned)(w0 >> 60), chan = (unsigned)(w0 >> 47) & 3;
    const uint32_t off = (uint32_t)((w0 >> 32) & 0x7FFF) * 8;
    const uint64_t bus = w1 & ((1ULL << 48) - 1);
    // Lengths come in units of 64 bytes: 8 means 512. Sixteen bits of them stay below 4 MiB, so
    // the product fits 32 bits.
    const uint32_t len = (uint32_t)(w1 >> 48) * 64;
    if (slice >= x->own.slices)
        return refuse(x, ci, ev, "slice " + std::to_string(slice) + " beyond the controller's " +
                                     std::to_string(x->own.slices));
    if (!len)
        return refuse(x, ci, ev, "DMA of 0 bytes");
    if ((uint64_t)off + len > (uint64_t)x->own.sram_words * 4)
        return refuse(x, ci, ev, "SRAM fill outside SRAM (offset " + std::to_string(off) + ", " +
                                     std::to_string(len) + " bytes)");
    std::vector<uint8_t> host(len);
    // The host bytes go to a buffer first, so a transfer that fails leaves SRAM as it was. The
    // empty reason keeps refuse from raising a second hard error.
    if (hw_dma_read(x->card, bus, host.data(), host.size()))
        return refuse(x, ci, ev, "");
    {
        std::lock_guard<std::mutex> gl(*x->lock);
        x->own.sram_write(x->own.ctx, ci, slice, chan, off, host.data(), len);
    }
    *dma = {ci, slice, chan, 0, off / 4, (uint16_t)d.tag, bus, len};
    const uint16_t moved = sum_sectors(host.data(), host.size());
    std::lock_guard<std::mutex> g(x->m);
    // The batch's running checksum goes down by what was moved, modulo 65536, next to the
    // request's own sum in count_op.
    b->whole = (uint16_t)(b->whole - moved);
    *is_dma = true;
    count_op(x, ci, d, moved, b);
    record(x, ev);
    return HW_EXEC_RAN;
}

hw_exec_result run_dma(hw_exec *x, unsigned ci, const decoded_op &d, hw_exec_event &ev, hw_exec_batch *b,
                       hw_rings_dma *dma, bool *is_dma)
{
    uint64_t w0 = ev.w0, w1 = ev.w1;
    // One op moves a stretch of SRAM of two slices, half of the length each, in one direction. Bit
    // 54 set means from the host to SRAM.
    bool to_sram = w0 & bit(54);
    unsigned field = (unsigned)(w0 >> 32) & 0x3FFFF, word, chan;
    if (x->own.v2) {
        // Example: a field of 0x18100 is channel 2, word 0x100, which is SRAM byte 0x400.
        if ((field & 0x30000) != 0x10000)
            return refuse(x, ci, ev, "DMA op without bit 48 (or with bit 49) on a 0x4x controller");
        word = field & 0x3FFF;
        chan = (field >> 14) & 3;
    } else {
        // This form has one bit less for the word, so the channel sits at bits 13-14.
        if ((field & 0x38000) != 0x30000)
            return refuse(x, ci, ev, "DMA op without bits 48 and 49 (or with bit 47) on a 0x31 controller");
        word = field & 0x1FFF;
        chan = (field >> 13) & 3;
    }
    /* A move to the host may repeat its channel in bits 58-59 (the scan
     * record's transfer does); it must then be the field's. */
    uint64_t chan_bits = to_sram ? 0 : (w0 >> 58) & 3;
    // A 0 there cannot be told from bits left unset, so it passes with each channel.
    if (chan_bits && chan_bits != chan)
        return refuse(x, ci, ev, "channel in bits 58-59 differs from the SRAM field's in a DMA op");
    if (w0 & (bit(52) | bit(53) | (0x3ULL << 56) | (to_sram ? (0x3ULL << 58) : 0)))
        return refuse(x, ci, ev, "bits 52, 53 or 56-59 set in a DMA op");
    uint64_t bus = w1 & ((1ULL << 48) - 1);
    uint32_t len = (uint32_t)(w1 >> 48) * 64, half = len / 2;
    if (!len)
        return refuse(x, ci, ev, "DMA of 0 bytes");
    uint32_t addr = word * 4;
    // Tests half the length, since that is what each slice's SRAM takes or gives.
    if ((uint64_t)addr + half > (uint64_t)x->own.sram_words * 4)
        return refuse(x, ci, ev, "DMA outside SRAM (word " + std::to_string(word) + ", " + std::to_string(len) + " bytes)");
    bool skip_any = d.skip[0] || d.skip[1];
    *dma = {ci, d.meta, chan, (uint8_t)((w0 >> 48) & 0xFF), word, (uint16_t)d.tag, bus, len};
    uint16_t moved = 0;
    bool failed = false;
    uint32_t esr[2] = {0, 0};
    if (to_sram) {
        /* With a skip flag half a column comes contiguously for the surviving slice. */
        std::vector<uint8_t> host(skip_any ? half : len);
        if (hw_dma_read(x->card, bus, host.data(), host.size()))
            return refuse(x, ci, ev, "");
        std::vector<uint8_t> sl[2];
        if (skip_any) {
            sl[d.skip[0] ? 1 : 0] = host;
        } else {
            sl[0].resize(half);
            sl[1].resize(half);
            // Deals the host bytes out in turn, 16 to slice 0 and 16 to slice 1. At o = 32, host
            // bytes 32-47 become bytes 16-31 of slice 0, and 48-63 the same bytes of slice 1.
            for (uint32_t o = 0; o < len; o += 2 * piece) {
                memcpy(&sl[0][o / 2], &host[o], piece);
                memcpy(&sl[1][o / 2], &host[o + piece], piece);
            }
        }
        {
            std::lock_guard<std::mutex> gl(*x->lock);
            for (int k = 0; k < 2; k++)
                if (!d.skip[k])
                    x->own.sram_write(x->own.ctx, ci, d.slices[k], chan, addr, sl[k].data(), half);
        }
        moved = sum_sectors(host.data(), host.size());
        {
            std::lock_guard<std::mutex> lk(x->m);
            for (int k = 0; k < 2; k++)
                if (!d.skip[k]) {
                    // These blocks now hold host data and no longer a page's, so the link to the
                    // row goes. Otherwise a front-end fault on the old row would strike data that
                    // did not come from it.
                    auto &org = x->c[ci].origin[d.slices[k] * chans + chan];
                    // Takes in blocks touched only in part: address 1280 with 512 bytes covers
                    // blocks 2 and 3.
                    for (uint32_t blk = addr / sram_block; blk * sram_block < addr + half; blk++)
                        org.erase(blk);
                }
        }
    } else {
        std::vector<uint8_t> sl[2];
        {
            std::lock_guard<std::mutex> gl(*x->lock);
            for (int k = 0; k < 2; k++)
                if (!d.skip[k]) {
                    // Copied out under the owner's lock so that the host transfer below runs
                    // without it.
                    sl[k].resize(half);
                    x->own.sram_read(x->own.ctx, ci, d.slices[k], chan, addr, sl[k].data(), half);
                }
        }
        bool fe_fail[2] = {false, false};
        {
            std::lock_guard<std::mutex> lk(x->m);
            for (int k = 0; k < 2; k++) {
                if (d.skip[k])
                    continue;
                auto &org = x->c[ci].origin[d.slices[k] * chans + chan];
                fault *hit = nullptr;
                // One block from a faulted row is enough to fail the slice's share of this op. The
                // stored value is the row plus 1, so 1 is taken off.
                for (uint32_t blk = addr / sram_block; blk * sram_block < addr + half && !hit; blk++) {
                    auto it = org.find(blk);
                    if (it != org.end())
                        hit = find_fault(x, true, ci, d.slices[k], chan, it->second - 1);
                }
                /* An attempt is the request: its columns all fail, the
                 * count goes down once it completes. */
                if (hit && hit->left > 0) {
                    // Noted once per request, and taken off the fault's count when the request
                    // completes. Indexing creates the request's state if this op is its first.
                    std::vector<uint64_t> &h = x->c[ci].reqs[d.mtag].fe_hits;
                    if (std::find(h.begin(), h.end(), hit->id) == h.end())
                        h.push_back(hit->id);
                }
                fe_fail[k] = hit != nullptr;
            }
        }
        bool write[2] = {!d.skip[0] && !fe_fail[0], !d.skip[1] && !fe_fail[1]};
        if (write[0] && write[1]) {
            std::vector<uint8_t> host(len);
            // The reverse of the dealing out above: slice 0's 16 bytes, then slice 1's, in one
            // transfer.
            for (uint32_t o = 0; o < len; o += 2 * piece) {
                memcpy(&host[o], &sl[0][o / 2], piece);
                memcpy(&host[o + piece], &sl[1][o / 2], piece);
            }
            if (hw_dma_write(x->card, bus, host.data(), len))
                return refuse(x, ci, ev, "");
            moved = sum_sectors(host.data(), len);
        } else {
            std::vector<uint8_t> stream;
            for (int k = 0; k < 2; k++) {
                if (!write[k])
                    continue;
                // With one slice left, its pieces still go to their places in the interleaved
                // layout and the other slice's places are not touched. For slice 1, o = 16 goes to
                // bus + 32 + 16.
                for (uint32_t o = 0; o < half; o += piece)
                    if (hw_dma_write(x->card, bus + 2 * o + (k ? piece : 0), &sl[k][o], piece))
                        return refuse(x, ci, ev, "");
                stream.insert(stream.end(), sl[k].begin(), sl[k].end());
            }
            moved = sum_sectors(stream.data(), stream.size());
        }
        if (fe_fail[0] || fe_fail[1]) {
            failed = true;
            // The entry's type says who failed: 2 for slice 0, 4 for slice 1, 6 for both. The
            // failed slice's status is 0, and the other's tells good from skipped.
            unsigned type = fe_fail[0] && fe_fail[1] ? 6 : fe_fail[0] ? 2 : 4;
            esr[0] = fe_fail[0] ? 0 : d.skip[0] ? esr_skip : esr_ok;
            esr[1] = fe_fail[1] ? 0 : d.skip[1] ? esr_skip : esr_ok;
            std::lock_guard<std::mutex> lk(x->m);
            post_failure(b, d, type, chan, 0, esr);
        }
    }
    std::lock_guard<std::mutex> lk(x->m);
    // moved covers what reached the other side, so a slice that failed or was skipped adds nothing
    // to either checksum.
    b->whole = (uint16_t)(b->whole - moved);
    *is_dma = true;
    ev.failed = failed;
    count_op(x, ci, d, moved, b);
    record(x, ev);
    return HW_EXEC_RAN;
}

/* ---- Knobs ---- */

bool parse_u(const std::string &s, uint64_t max, uint64_t *v) { return hw_parse_num(s, max, v); }

int knob_set(hw_card *, void *ctx, const std::vector<std::string> &args, std::string *err)
{
    // Checks all arguments before it acts, so a bad command changes nothing. The hw_exec_
    // functions called below lock m themselves, so m is taken here just in the cases that set
    // fields directly.
    hw_exec_knob *k = static_cast<hw_exec_knob *>(ctx);
    hw_exec *x = k->x;
    uint64_t v[5] = {};
    // Takes exactly n numbers; the limits in max are inclusive.
    auto nums = [&](size_t n, const uint64_t *max) {
        if (args.size() != n)
            return false;
        for (size_t i = 0; i < n; i++)
            if (!parse_u(args[i], max[i], &v[i]))
                return false;
        return true;
    };
    uint64_t mc = x->nctrl - 1u, ms = x->own.slices - 1u, mch = chans - 1, mrow = (1ULL << 40) - 1;
    switch (k->kind) {
    case K_PAUSE:
    case K_HOLD: {
        const uint64_t max[] = {mc, 1};
        if (!nums(2, max)) {
            *err = "takes CTRL 0|1";
            return -EINVAL;
        }
        if (k->kind == K_PAUSE) {
            if (v[1])
                hw_exec_pause(x->card, (unsigned)v[0]);
            else
                hw_exec_resume(x->card, (unsigned)v[0]);
        } else {
            hw_exec_hold_erases(x->card, (unsigned)v[0], v[1] != 0);
        }
        return 0;
    }
    case K_UE:
    case K_CE:
    case K_IO:
    case K_FE: {
        /* CE takes bits=N (corrected bits, 0-31), FE n=N (attempts to fail, 1 up). */
        const char *kw = k->kind == K_CE ? "bits=" : k->kind == K_FE ? "n=" : nullptr;
        std::vector<std::string> pos = args;
        uint64_t arg = 0;
        bool kw_ok = true;
        // The keyword argument is recognised at the end of the list and taken off, so that the
        // rest can be counted as positions: four, or five with a channel.
        if (kw && !pos.empty() && pos.back().rfind(kw, 0) == 0) {
            kw_ok = parse_u(pos.back().substr(strlen(kw)), k->kind == K_CE ? 31 : 1000000, &arg) &&
                    (k->kind == K_CE || arg > 0);
            pos.pop_back();
        }
        const uint64_t max[] = {mc, ms, mrow, mrow, mch};
        auto pnums = [&](size_t n) {
            for (size_t i = 0; i < n; i++)
                if (!parse_u(pos[i], max[i], &v[i]))
                    return false;
            return true;
        };
        bool ok = kw_ok && (pos.size() == 4 || pos.size() == 5) && pnums(pos.size());
        // A range whose first row lies after its last is an error; equal ends name one row.
        if (!ok || v[2] > v[3]) {
            *err = k->kind == K_CE   ? "takes CTRL SLICE FIRST LAST [CHAN] [bits=N]"
                   : k->kind == K_FE ? "takes CTRL SLICE FIRST LAST [CHAN] [n=N]"
                                     : "takes CTRL SLICE FIRST LAST [CHAN]";
            return -EINVAL;
        }
        hw_exec_fault f = k->kind == K_UE ? HW_EXEC_UE : k->kind == K_CE ? HW_EXEC_CE : k->kind == K_IO ? HW_EXEC_IO : HW_EXEC_FE;
        hw_exec_set_fault(x->card, f, (unsigned)v[0], (unsigned)v[1], v[2], v[3], pos.size() == 5 ? (int)v[4] : -1,
                          (uint32_t)arg);
        return 0;
    }
    case K_ERASE:
    case K_SEED:
    case K_READ: {
        // The fifth limit belongs to the seed's fill byte; the other two kinds stop at four
        // arguments.
        const uint64_t max[] = {mc, ms, mch, mrow, 0xFF};
        size_t n = k->kind == K_SEED ? 5 : 4;
        if (!nums(n, max)) {
            *err = k->kind == K_SEED ? "takes CTRL SLICE CHAN ROW BYTE" : "takes CTRL SLICE CHAN ROW";
            return -EINVAL;
        }
        hw_exec_page p{(unsigned)v[0], (unsigned)v[1], (unsigned)v[2], v[3]};
        if (k->kind == K_ERASE) {
            hw_exec_set_erase_fault(x->card, p);
        } else if (k->kind == K_SEED) {
            // Fills one read page with the byte given, which may be part of a NAND page.
            std::vector<uint8_t> data(hw_exec_page_bytes(x->card, p.ctrl, p.slice), (uint8_t)v[4]);
            int rc = hw_exec_seed_page(x->card, p, data.data(), data.size());
            if (rc) {
                *err = "no such page";
                return rc;
            }
        } else {
            // Just remembers the place. knob_show does the reading, so the knob reports the page
            // as it is when asked.
            std::lock_guard<std::mutex> g(x->m);
            x->read_sel = true;
            x->read_at = p;
        }
        return 0;
    }
    case K_TRACE:
        if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) {
            *err = "takes on|off";
            return -EINVAL;
        }
        {
            std::lock_guard<std::mutex> g(x->m);
            x->trace = args[0] == "on";
        }
        return 0;
    case K_PFAIL:
    case K_PFAIL_BLOCK:
    case K_PFAIL_PLANE: {
        const uint64_t max[] = {mc, ms, mch, k->kind == K_PFAIL_PLANE ? 1 : mrow};
        if (!nums(4, max)) {
            *err = k->kind == K_PFAIL_PLANE ? "takes CTRL SLICE CHAN PLANE" : "takes CTRL SLICE CHAN ROW";
            return -EINVAL;
        }
        hw_exec_prog_scope sc = k->kind == K_PFAIL ? HW_EXEC_PROG_PAGE : k->kind == K_PFAIL_BLOCK ? HW_EXEC_PROG_BLOCK
                                                                                                 : HW_EXEC_PROG_PLANE;
        hw_exec_page p{(unsigned)v[0], (unsigned)v[1], (unsigned)v[2], v[3]};
        if (int rc = hw_exec_set_program_fault(x->card, sc, p)) {
            *err = "no such row";
            return rc;
        }
        return 0;
    }
    case K_PHOLD: {
        const uint64_t max[] = {mc, 1};
        if (!nums(2, max)) {
            *err = "takes CTRL 0|1";
            return -EINVAL;
        }
        hw_exec_hold_programs(x->card, (unsigned)v[0], v[1] != 0);
        return 0;
    }
    case K_CUT:
        if (args.size() != 1 || (args[0] != "torn" && args[0] != "erased")) {
            *err = "takes torn|erased";
            return -EINVAL;
        }
        hw_exec_set_cut_program_erased(x->card, args[0] == "erased");
        return 0;
    case K_ALT_BAD:
    case K_EWT: {
        const uint64_t max[] = {mc, x->own.metas - 1u, mch, schans - 1, 2};
        size_t n = k->kind == K_ALT_BAD ? 5 : 4;
        // The parser accepts 0, so the location's lower limit of 1 is tested apart.
        if (!nums(n, max) || (n == 5 && !v[4])) {
            *err = n == 5 ? "takes CTRL META CHAN SC 1|2" : "takes CTRL META CHAN SC";
            return -EINVAL;
        }
        hw_exec_column col{(unsigned)v[0], (unsigned)v[1], (unsigned)v[2], (unsigned)v[3]};
        if (n == 5)
            hw_exec_set_alt_unusable(x->card, col, (unsigned)v[4], true);
        else
            hw_exec_force_ewt(x->card, col);
        return 0;
    }
    case K_EWT_LOSS: {
        const uint64_t max[] = {1};
        if (!nums(1, max)) {
            *err = "takes 0|1";
            return -EINVAL;
        }
        hw_exec_set_ewt_on_power_loss(x->card, v[0] != 0);
        return 0;
    }
    case K_READ_PAUSE: {
        const uint64_t max[] = {mc, ms, mrow, mrow, mch};
        if ((args.size() != 4 && args.size() != 5) || !nums(args.size(), max) || v[2] > v[3]) {
            *err = "takes CTRL SLICE FIRST LAST [CHAN]";
            return -EINVAL;
        }
        std::lock_guard<std::mutex> g(x->m);
        x->rpauses.push_back({(unsigned)v[0], (unsigned)v[1], args.size() == 5 ? (int)v[4] : -1, v[2], v[3]});
        return 0;
    }
    case K_CUT_AFTER: {
        uint64_t n = 1;
        // The second argument must start with n= and hold a number from 1 up; without it n stays
        // 1, the next program request.
        if (args.size() == 2 && (args[1].compare(0, 2, "n=") || !parse_u(args[1].substr(2), 1u << 30, &n) || !n)) {
            *err = "takes COLS (0-255) [n=N] (N from 1)";
            return -EINVAL;
        }
        const uint64_t max[] = {255};
        if (args.empty() || args.size() > 2 || !parse_u(args[0], max[0], &v[0])) {
            *err = "takes COLS (0-255) [n=N] (N from 1)";
            return -EINVAL;
        }
        hw_exec_cut_after(x->card, (unsigned)v[0], (unsigned)n);
        return 0;
    }
    default:
        return -EINVAL;
    }
}

void knob_clear(hw_card *, void *ctx)
{
    hw_exec_knob *k = static_cast<hw_exec_knob *>(ctx);
    hw_exec *x = k->x;
    // These three go through the public functions, which lock m and wake the ring, so they are
    // dealt with before m is taken below.
    switch (k->kind) {
    case K_PAUSE:
        for (unsigned i = 0; i < x->nctrl; i++)
            hw_exec_resume(x->card, i);
        return;
    case K_HOLD:
        for (unsigned i = 0; i < x->nctrl; i++)
            hw_exec_hold_erases(x->card, i, false);
        return;
    case K_PHOLD:
        for (unsigned i = 0; i < x->nctrl; i++)
            hw_exec_hold_programs(x->card, i, false);
        return;
    default:
        break;
    }
    std::lock_guard<std::mutex> g(x->m);
    hw_exec_fault f = k->kind == K_UE ? HW_EXEC_UE : k->kind == K_CE ? HW_EXEC_CE : k->kind == K_IO ? HW_EXEC_IO : HW_EXEC_FE;
    switch (k->kind) {
    case K_UE:
    case K_CE:
    case K_IO:
    case K_FE:
        // The four fault kinds share one vector, so the entries of the other kinds are kept.
        x->faults.erase(std::remove_if(x->faults.begin(), x->faults.end(), [&](const fault &q) { return q.kind == f; }),
                        x->faults.end());
        break;
    case K_ERASE: x->efaults.clear(); break;
    case K_READ: x->read_sel = false; break;
    case K_TRACE: x->trace = false; break;
    case K_PFAIL:
    case K_PFAIL_BLOCK:
    case K_PFAIL_PLANE: {
        hw_exec_prog_scope sc = k->kind == K_PFAIL ? HW_EXEC_PROG_PAGE : k->kind == K_PFAIL_BLOCK ? HW_EXEC_PROG_BLOCK
                                                                                                 : HW_EXEC_PROG_PLANE;
        x->pfaults.erase(std::remove_if(x->pfaults.begin(), x->pfaults.end(),
                                        [&](const prog_fault &q) { return q.scope == sc; }),
                         x->pfaults.end());
        break;
    }
    case K_CUT: x->cut_erased = false; break;
    case K_ALT_BAD: x->alt_bad.clear(); break;
    case K_EWT: x->force_ewt.clear(); break;
    // Clearing means back to the default, and the default here is on.
    case K_EWT_LOSS: x->ewt_on_loss = true; break;
    case K_CUT_AFTER: x->cut = cut_plan{}; break;
    case K_READ_PAUSE: x->rpauses.clear(); break;
    default: break;
    }
}

std::string knob_show(hw_card *, void *ctx)
{
    hw_exec_knob *k = static_cast<hw_exec_knob *>(ctx);
    hw_exec *x = k->x;
    std::string out;
    char t[160];
    // Handled before m is taken, because the functions that read the page and its counts lock it.
    if (k->kind == K_READ) {
        hw_exec_page p;
        {
            std::lock_guard<std::mutex> g(x->m);
            if (!x->read_sel)
                return "none";
            p = x->read_at;
        }
        std::vector<uint8_t> data;
        hw_page_state st;
        hw_exec_page_count n;
        if (hw_exec_read_page(x->card, p, &data, &st) || hw_exec_page_counts(x->card, p, &n))
            return "no such page";
        snprintf(t, sizeof t, "%u %u %u 0x%llx: %s, %zu bytes, crc 0x%04x, first 0x%02x programs %llu reads %llu",
                 p.ctrl, p.slice, p.chan, (unsigned long long)p.row,
                 st == HW_PAGE_PROGRAMMED ? "programmed" : st == HW_PAGE_TORN ? "torn" : "erased", data.size(),
                 hw_exec_crc16(data.data(), data.size()), data.empty() ? 0 : data[0], (unsigned long long)n.programs,
                 (unsigned long long)n.reads);
        return t;
    }
    std::lock_guard<std::mutex> g(x->m);
    switch (k->kind) {
    case K_PAUSE:
    case K_HOLD:
    case K_PHOLD:
        for (unsigned i = 0; i < x->nctrl; i++)
            if (k->kind == K_PAUSE ? x->c[i].paused : k->kind == K_HOLD ? x->c[i].hold : x->c[i].phold)
                out += (out.empty() ? "" : ", ") + std::to_string(i);
        return out.empty() ? "none" : "controllers " + out;
    case K_UE:
    case K_CE:
    case K_IO:
    case K_FE: {
        hw_exec_fault f = k->kind == K_UE ? HW_EXEC_UE : k->kind == K_CE ? HW_EXEC_CE : k->kind == K_IO ? HW_EXEC_IO : HW_EXEC_FE;
        for (const fault &q : x->faults)
            if (q.kind == f) {
                snprintf(t, sizeof t, "%s%u/%u rows 0x%llx-0x%llx%s", out.empty() ? "" : ", ", q.ctrl, q.slice,
                         (unsigned long long)q.first, (unsigned long long)q.last,
                         q.chan < 0 ? "" : (" channel " + std::to_string(q.chan)).c_str());
                out += t;
                if (f == HW_EXEC_CE)
                    out += " bits " + std::to_string(q.bits);
                else if (f == HW_EXEC_FE && q.left >= 0)
                    out += " " + std::to_string(q.left) + " more";
            }
        return out.empty() ? "none" : out;
    }
    case K_ERASE:
        for (const erase_fault &q : x->efaults) {
            snprintf(t, sizeof t, "%s%u/%u/%u/%u block %llu", out.empty() ? "" : ", ", q.ctrl, q.slice, q.chan, q.sc,
                     (unsigned long long)q.block);
            out += t;
        }
        return out.empty() ? "none" : out;
    case K_PFAIL:
    case K_PFAIL_BLOCK:
    case K_PFAIL_PLANE: {
        hw_exec_prog_scope sc = k->kind == K_PFAIL ? HW_EXEC_PROG_PAGE : k->kind == K_PFAIL_BLOCK ? HW_EXEC_PROG_BLOCK
                                                                                                 : HW_EXEC_PROG_PLANE;
        for (const prog_fault &q : x->pfaults)
            if (q.scope == sc) {
                if (sc == HW_EXEC_PROG_PLANE)
                    snprintf(t, sizeof t, "%s%u/%u/%u plane %llu", out.empty() ? "" : ", ", q.ctrl, q.slice, q.chan,
                             (unsigned long long)q.where);
                else
                    snprintf(t, sizeof t, "%s%u/%u/%u/%u %s %llu", out.empty() ? "" : ", ", q.ctrl, q.slice, q.chan,
                             q.sc, sc == HW_EXEC_PROG_PAGE ? "page" : "block", (unsigned long long)q.where);
                out += t;
            }
        return out.empty() ? "none" : out;
    }
    case K_CUT: return x->cut_erased ? "erased" : "torn";
    case K_READ_PAUSE:
        for (const read_pause &q : x->rpauses) {
            snprintf(t, sizeof t, "%s%u/%u rows 0x%llx-0x%llx%s", out.empty() ? "" : ", ", q.ctrl, q.slice,
                     (unsigned long long)q.first, (unsigned long long)q.last,
                     q.chan < 0 ? "" : (" channel " + std::to_string(q.chan)).c_str());
            out += t;
        }
        return out.empty() ? "none" : out;
    case K_CUT_AFTER:
        if (x->cut.cols < 0)
            return "none";
        // Example: 4 columns with skip at 2 shows as program 3 from now.
        if (x->cut.skip)
            return "after " + std::to_string(x->cut.cols) + " columns of program " + std::to_string(x->cut.skip + 1) +
                   " from now";
        return "after " + std::to_string(x->cut.cols) + " columns of the next program" +
               (x->cut.tracking ? ", " + std::to_string(x->cut.done) + " done" : "");
    case K_ALT_BAD:
        for (auto &e : x->alt_bad)
            for (unsigned w = 0; w < 2; w++)
                if (e.second >> w & 1) {
                    snprintf(t, sizeof t, "%s%u/%u/%u/%u ALT%u", out.empty() ? "" : ", ", (unsigned)(e.first / 256),
                             (unsigned)(e.first / 16 % 16), (unsigned)(e.first / 4 % 4), (unsigned)(e.first % 4), w + 1);
                    out += t;
                }
        return out.empty() ? "none" : out;
    case K_EWT:
        for (uint64_t e : x->force_ewt) {
            snprintf(t, sizeof t, "%s%u/%u/%u/%u", out.empty() ? "" : ", ", (unsigned)(e / 256), (unsigned)(e / 16 % 16),
                     (unsigned)(e / 4 % 4), (unsigned)(e % 4));
            out += t;
        }
        return out.empty() ? "none" : out;
    case K_EWT_LOSS: {
        std::string st = x->ewt_on_loss ? "1" : "0";
        return st + "; " + std::to_string(x->dws.size()) + " delayed writes open";
    }
    case K_TRACE: {
        // Indexed by the event's kind, so the text relies on ops, responses and errors being kinds
        // 0, 1 and 2. It counts what is still in the log, not what was dropped from it.
        size_t n[3] = {};
        for (const hw_exec_event &e : x->log)
            n[e.kind]++;
        snprintf(t, sizeof t, "%s; %zu ops, %zu responses, %zu error entries recorded", x->trace ? "on" : "off", n[0],
                 n[1], n[2]);
        return t;
    }
    default:
        return "";
    }
}

// The position of an entry is its knob_kind. exec-seed has no clear function, as a page once
// written is not taken back.
const hw_knob_desc knob_descs[K_KINDS] = {
    {"exec-pause", "CTRL 0|1", knob_set, knob_clear, knob_show},
    {"exec-erase-hold", "CTRL 0|1", knob_set, knob_clear, knob_show},
    {"exec-ue", "CTRL SLICE FIRST LAST [CHAN]", knob_set, knob_clear, knob_show},
    {"exec-ce", "CTRL SLICE FIRST LAST [CHAN] [bits=N]", knob_set, knob_clear, knob_show},
    {"exec-io", "CTRL SLICE FIRST LAST [CHAN]", knob_set, knob_clear, knob_show},
    {"exec-fe-fail", "CTRL SLICE FIRST LAST [CHAN] [n=N]", knob_set, knob_clear, knob_show},
    {"exec-erase-fail", "CTRL SLICE CHAN ROW", knob_set, knob_clear, knob_show},
    {"exec-seed", "CTRL SLICE CHAN ROW BYTE", knob_set, nullptr, knob_show},
    {"exec-read", "CTRL SLICE CHAN ROW", knob_set, knob_clear, knob_show},
    {"exec-trace", "on|off", knob_set, knob_clear, knob_show},
    {"exec-prog-fail", "CTRL SLICE CHAN ROW", knob_set, knob_clear, knob_show},
    {"exec-prog-fail-block", "CTRL SLICE CHAN ROW", knob_set, knob_clear, knob_show},
    {"exec-prog-fail-plane", "CTRL SLICE CHAN PLANE", knob_set, knob_clear, knob_show},
    {"exec-prog-hold", "CTRL 0|1", knob_set, knob_clear, knob_show},
    {"exec-cut-program", "torn|erased", knob_set, knob_clear, knob_show},
    {"exec-alt-bad", "CTRL META CHAN SC 1|2", knob_set, knob_clear, knob_show},
    {"exec-ewt", "CTRL META CHAN SC", knob_set, knob_clear, knob_show},
    {"exec-ewt-power-loss", "0|1", knob_set, knob_clear, knob_show},
    {"cut-after", "COLS [n=N]", knob_set, knob_clear, knob_show},
    {"exec-read-pause", "CTRL SLICE FIRST LAST [CHAN]", knob_set, knob_clear, knob_show},
};

void part_destroy(void *)
{
    /* Owned by the queue engine, which destroys it. */
}

/* A power loss: the card's hold-up energy keeps what its open EWT writes
 * need (SRAM still holds their data: this part hears of it before the
 * controllers). */
void part_power(hw_card *card, void *ctx, bool on)
{
    // Acts when the card has lost its power, and ignores other calls. The snapshot must come
    // first, as it locks m on its own and reads the SRAM contents.
    hw_exec *x = static_cast<hw_exec *>(ctx);
    if (on || hw_card_powered(card))
        return;
    std::vector<ewt_job> jobs = snapshot_open(x);
    pending_save(x, jobs);
    std::lock_guard<std::mutex> g(x->m);
    // Kept in memory as well as in the folder, so that hw_exec_power can finish the writes if the
    // power returns in this process.
    x->pending = std::move(jobs);
}

const hw_part_desc exec_part = {"exec", part_power, part_destroy};

// Has the ring look again at an op that was held. Callers release m first, since hw_exec_run takes
// it. Without a ring part nothing happens.
void kick(hw_exec *x)
{
    if (hw_rings *r = static_cast<hw_rings *>(hw_part_find(x->card, "rings")))
        hw_rings_kick(r);
}

/* A place of a slice that exists (no lock held). */
bool place_ok(hw_exec *x, unsigned ci, unsigned slice, unsigned chan)
{
    // Takes a null executor too, so the public functions can pass on what exec_of gave them.
    return x && ci < x->nctrl && slice < x->own.slices && chan < chans;
}

} // namespace

/* ---- Internal interface ---------------------------------------------------------- */

hw_exec *hw_exec_create(hw_card *card, unsigned nctrl, std::mutex *lock, const hw_rings_owner &owner)
{
    // The owner's table is copied and its lock kept by pointer, so the lock has to outlive the
    // executor.
    hw_exec *x = new hw_exec;
    x->card = card;
    x->nctrl = nctrl;
    x->lock = lock;
    x->own = owner;
    x->st.card = card;
    x->st.part = owner.part;
    x->st.nctrl = nctrl;
    x->st.slices = owner.slices;
    x->st.chans = chans;
    x->c.resize(nctrl);
    // One map per slice and channel; the ops index it without a range check.
    for (xctrl &c : x->c)
        c.origin.resize(owner.slices * chans);
    // From here on exec_of finds the executor, so this comes after the fields are filled in.
    hw_part_add(card, &exec_part, x);
    return x;
}

void hw_exec_destroy(hw_exec *x)
{
    if (!x)
        return;
    /* A host ending with the power on: the folder's record of the open EWT
     * writes is brought up to date (it is rewritten at an Alt-Set, not at
     * every commit), so that the next start terminates no write committed
     * since. */
    persist_open(x);
    hw_store_close(&x->st);
    delete x;
}

void hw_exec_register_knobs(hw_exec *x)
{
    for (int k = 0; k < K_KINDS; k++) {
        x->knobs[k] = {x, (knob_kind)k};
        hw_knob_register(x->card, &knob_descs[k], &x->knobs[k]);
    }
}

hw_exec_result hw_exec_run(hw_exec *x, unsigned ci, uint64_t w0, uint64_t w1, uint64_t ring_off, uint64_t doorbell,
                           hw_exec_batch *b, hw_rings_dma *dma, bool *is_dma)
{
    *is_dma = false;
    // The record is rewritten here because the owner's lock is free at this point, as
    // snapshot_open needs.
    bool due;
    {
        std::lock_guard<std::mutex> g(x->m);
        due = x->persist_due;
        x->persist_due = false;
    }
    if (due)
        persist_open(x);
    {
        std::lock_guard<std::mutex> g(x->m);
        xctrl &c = x->c[ci];
        // Which hold counts depends on what is in flight: phold for a program, hold for an erase.
        bool hold = c.held_prog ? c.phold : c.hold;
        if (x->dead)
            return HW_EXEC_HELD;
        // Once the hold is lifted, the op in flight must end before another one starts, so a
        // different op is turned back until the held one has been presented.
        if (c.paused || (c.held && !hold && (c.held_w0 != w0 || c.held_w1 != w1 || c.held_off != ring_off)))
            return HW_EXEC_HELD;
        if (c.held && hold)
            return HW_EXEC_HELD;
        // Counted under the same lock as the test of paused, so hw_exec_pause either keeps this op
        // out or waits for it.
        c.busy++;
    }
    // Lowers the count on each way out. Its destructor takes m, so the code below must have
    // released m before it returns.
    struct unbusy {
        hw_exec *x;
        unsigned ci;
        ~unbusy()
        {
            std::lock_guard<std::mutex> g(x->m);
            if (--x->c[ci].busy == 0)
                x->op_ended.notify_all();
        }
    } ub{x, ci};
    hw_exec_event ev{};
    ev.kind = HW_EXEC_OP;
    ev.ctrl = ci;
    ev.w0 = w0;
    ev.w1 = w1;
    ev.ring_off = ring_off;
    ev.doorbell = doorbell;
    decoded_op d{};
    // Example: low bits 0x6123 are tag 0x123, request 0x24 and count 3.
    d.tag = (unsigned)(w0 & 0xFFF);
    d.mtag = d.tag >> 3;
    d.count = (unsigned)(w0 >> 13) & 7;
    d.meta = (unsigned)(w0 >> 60) & 7;
    d.eoc = w0 & bit(51);
    d.skip[0] = w0 & bit(50);
    d.skip[1] = w0 & bit(63);
    d.early = (w0 & bit(55)) && (w0 & bit(53)) && (w0 & bit(52));
    // Leaves before the checks of meta slice and skip flags, because this form uses bits 50 and
    // 60-63 differently.
    if (x->own.v3_ring)
        return run_v3_sram_fill(x, ci, d, ev, b, dma, is_dma);
    if (d.meta >= x->own.metas)
        return refuse(x, ci, ev, "meta slice " + std::to_string(d.meta) + " beyond the controller's " +
                                     std::to_string(x->own.metas));
    if (d.skip[0] && d.skip[1])
        return refuse(x, ci, ev, "both slices skipped");
    x->own.meta_slices(x->own.ctx, d.meta, &d.slices[0], &d.slices[1]);
    {
        std::unique_lock<std::mutex> g(x->m);
        xctrl &c = x->c[ci];
        // A held program ends here. A held erase goes the normal way and is recognised in
        // run_nand.
        if (c.held && c.held_prog && c.held_w0 == w0 && c.held_w1 == w1 && c.held_off == ring_off) {
            hw_exec_result r = finish_program(x, ci, d, ev, b);
            g.unlock();
            return r;
        }
    }
    // Bit 55 separates the NAND ops from the moves between SRAM and the host.
    if (w0 & bit(55))
        return run_nand(x, ci, d, ev, b);
    return run_dma(x, ci, d, ev, b, dma, is_dma);
}

bool hw_exec_blocked(hw_exec *x, unsigned ci)
{
    std::lock_guard<std::mutex> g(x->m);
    const xctrl &c = x->c[ci];
    // The same conditions as at the start of hw_exec_run, so the ring can ask without presenting
    // an op. A held op whose hold is lifted does not block, since it has to run to finish.
    return x->dead || c.paused || (c.held && (c.held_prog ? c.phold : c.hold));
}

void hw_exec_ctrl_reset(hw_exec *x, unsigned ci)
{
    std::lock_guard<std::mutex> g(x->m);
    xctrl &c = x->c[ci];
    // Completions count as whole again until the next NAND op. Pauses, holds and an op in flight
    // are left as they are.
    c.nand_seen = false;
    c.reqs.clear();
    for (auto &o : c.origin)
        o.clear();
    /* New SRAM: the controller's open delayed writes are gone with it. */
    for (auto it = x->dws.begin(); it != x->dws.end();)
        if (it->first / 256 == ci) {
            it = x->dws.erase(it);
            // The owner's lock may be held by the caller, so the folder's record is left to the
            // next hw_exec_run.
            x->persist_due = true;
        } else {
            ++it;
        }
}

void hw_exec_power(hw_exec *x, bool)
{
    // Goes by the card's own state and not by the argument.
    bool on = hw_card_powered(x->card);
    std::lock_guard<std::mutex> g(x->m);
    // Must come before touched is emptied, as that set names the blocks to look at. After
    // cut_power it is already empty, so pages are not marked twice.
    if (!on)
        tear_unstable(x);
    x->touched.clear();
    if (on)
        x->dead = false;
    // The plan stays armed with its columns; just the request it was following is forgotten.
    x->cut.tracking = false;
    for (xctrl &c : x->c) {
        /* An erase in flight ends here: its blocks stay torn. A program's
         * pages stay torn too (its pages used up), or read erased. */
        if (c.held_prog && x->st.ready)
            for (const page_write_job &w : c.held_writes) {
                if (x->cut_erased) {
                    set_states(x, w.d, w.page, 1, st_erased);
                } else {
                    uint32_t nx = (uint32_t)(w.page % x->st.ppb) + 1;
                    // The page is used up, so the block moves past it. The number is raised when
                    // it is too low and not lowered, since a two-plane or later write may have
                    // gone further.
                    if (next_page(x, w.d, w.page / x->st.ppb) < nx)
                        set_next_page(x, w.d, w.page / x->st.ppb, nx);
                }
            }
        // The op in flight is dropped without an answer. paused, hold and phold were set from
        // outside and stay.
        c.held = c.held_prog = c.held_commit = false;
        c.held_targets.clear();
        c.held_writes.clear();
        c.held_posts.clear();
        c.nand_seen = false;
        c.reqs.clear();
        for (auto &o : c.origin)
            o.clear();
    }
    /* SRAM, open delayed writes and alternate rows do not outlive power. */
    x->dws.clear();
    x->alts.clear();
    // With the power back, the writes that were open at the loss go to their alternate places
    // before new ops run.
    if (on && !x->pending.empty() && store_ready(x))
        run_pending(x);
}

void hw_exec_posted(hw_exec *x, unsigned ci, const hw_exec_post &p)
{
    std::lock_guard<std::mutex> g(x->m);
    // A post with an error makes two events, the entry and then the response word, in that order.
    if (p.has_err) {
        hw_exec_event e{};
        e.kind = HW_EXEC_ERR;
        e.ctrl = ci;
        memcpy(e.err, p.err, sizeof(e.err));
        record(x, e);
    }
    hw_exec_event e{};
    e.kind = HW_EXEC_RESP;
    e.ctrl = ci;
    e.resp = p.word;
    e.dpp = p.csum;
    record(x, e);
}

/* ---- Public interface ------------------------------------------------------------ */

uint16_t hw_exec_crc16(const void *p, size_t n)
{
    return hw_crc_reflected<uint16_t, 0xA001>::run(0xFFFF, p, n);
}

std::vector<hw_exec_event> hw_exec_log(const hw_card *card)
{
    hw_exec *x = exec_of(card);
    if (!x)
        return {};
    std::lock_guard<std::mutex> g(x->m);
    return x->log;
}

std::vector<hw_exec_event> hw_exec_log_of(const hw_card *card, hw_exec_kind kind, unsigned ctrl)
{
    // Works on a copy of the whole log, so m is not held while it filters. ~0u stands for all
    // controllers.
    std::vector<hw_exec_event> out;
    for (const hw_exec_event &e : hw_exec_log(card))
        if (e.kind == kind && (ctrl == ~0u || e.ctrl == ctrl))
            out.push_back(e);
    return out;
}

void hw_exec_log_clear(hw_card *card)
{
    hw_exec *x = exec_of(card);
    if (!x)
        return;
    std::lock_guard<std::mutex> g(x->m);
    x->log.clear();
}

void hw_exec_pause(hw_card *card, unsigned ci)
{
    hw_exec *x = exec_of(card);
    if (!x || ci >= x->nctrl)
        return;
    std::unique_lock<std::mutex> g(x->m);
    // The flag goes up first so that no new op gets in, then the wait lets running ones end.
    // Called from within an op of this controller it would wait for itself. A held op has returned
    // already and does not count as running.
    x->c[ci].paused = true;
    x->op_ended.wait(g, [&] { return x->c[ci].busy == 0; });
}

void hw_exec_resume(hw_card *card, unsigned ci)
{
    hw_exec *x = exec_of(card);
    if (!x || ci >= x->nctrl)
        return;
    {
        std::lock_guard<std::mutex> g(x->m);
        x->c[ci].paused = false;
    }
    // After m is released, since the ring may run the waiting op at once.
    kick(x);
}

bool hw_exec_paused(const hw_card *card, unsigned ci)
{
    hw_exec *x = exec_of(card);
    if (!x || ci >= x->nctrl)
        return false;
    std::lock_guard<std::mutex> g(x->m);
    return x->c[ci].paused;
}

void hw_exec_hold_erases(hw_card *card, unsigned ci, bool hold)
{
    hw_exec *x = exec_of(card);
    if (!x || ci >= x->nctrl)
        return;
    {
        std::lock_guard<std::mutex> g(x->m);
        x->c[ci].hold = hold;
    }
    // When the hold is lifted the ring presents the erase again and it finishes. Setting a hold
    // has no effect on an erase that has already ended.
    kick(x);
}

uint32_t hw_exec_page_bytes(const hw_card *card, unsigned ci, unsigned slice)
{
    hw_exec *x = exec_of(card);
    if (!place_ok(x, ci, slice, 0))
        return 0;
    return geo_of(x, ci, slice).rps;
}

unsigned hw_exec_lba_width(const hw_card *card, unsigned ci, unsigned slice)
{
    hw_exec *x = exec_of(card);
    if (!place_ok(x, ci, slice, 0))
        return 0;
    return geo_of(x, ci, slice).lba;
}

uint64_t hw_exec_row(const hw_card *card, unsigned ci, unsigned slice, unsigned schan, uint64_t page)
{
    // The inverse of split_row's top bits: with a width of 24, subchannel 1 and page 5 give row
    // 0x400005. page counts read pages, and 0 is also the answer for a place that does not exist.
    unsigned l = hw_exec_lba_width(card, ci, slice);
    return l < 2 ? 0 : (uint64_t)(schan & 3) << (l - 2) | page;
}

uint32_t hw_exec_pages_per_block(const hw_card *card, unsigned ci, unsigned slice)
{
    hw_exec *x = exec_of(card);
    if (!place_ok(x, ci, slice, 0))
        return 0;
    // Counts read pages, so it can differ from hw_pages_per_block, which counts NAND pages.
    return geo_of(x, ci, slice).rows_per_block;
}

namespace {

/* A test hook's page: the slice's geometry, the die and the page in it. */
struct page_at {
    slice_geo g;
    die_ref d;
    uint64_t page;
    uint32_t in;
};

bool locate(hw_exec *x, const hw_exec_page &p, page_at *o)
{
    // Takes the owner's lock through geo_of, so callers use it before they lock m. A null executor
    // gives false.
    if (!place_ok(x, p.ctrl, p.slice, p.chan))
        return false;
    o->g = geo_of(x, p.ctrl, p.slice);
    unsigned sc;
    if (!split_row(x, o->g, p.row, &sc, &o->page, &o->in))
        return false;
    o->d = die_ref{p.ctrl, p.slice, p.chan, sc};
    return true;
}

} // namespace

int hw_exec_seed_page(hw_card *card, const hw_exec_page &p, const void *data, size_t len)
{
    hw_exec *x = exec_of(card);
    page_at at;
    if (!locate(x, p, &at) || len > at.g.rps)
        return -EINVAL;
    slice_geo &g = at.g;
    uint64_t page = at.page;
    uint32_t in = at.in;
    std::vector<uint8_t> buf;
    const uint8_t *src = static_cast<const uint8_t *>(data);
    // Shorter data is filled up with 0xFF to a full read page.
    if (len < g.rps) {
        buf.assign(g.rps, 0xFF);
        memcpy(buf.data(), data, len);
        src = buf.data();
    }
    std::lock_guard<std::mutex> lk(x->m);
    if (!store_ready(x))
        return -EIO;
    const die_ref &d = at.d;
    /* Data first: a page is never programmed before its bytes landed. */
    bool fresh = page_state(x, d, page) != st_programmed;
    /* A page already programmed keeps its state; only a fresh one changes it. */
    if (page_write(x, d, page, in, src, g.rps, fresh) || (fresh && set_states(x, d, page, 1, st_programmed)) ||
        stabilise_by(x, d, page))
        return -EIO;
    uint64_t block = page / x->st.ppb;
    // Seeding may leave a gap: the block's next page jumps past the seeded one, and the pages
    // before it that were not programmed can no longer be programmed until an erase.
    uint32_t nx = (uint32_t)(page % x->st.ppb) + 1;
    /* A programmed page's block already programs on past it. */
    if (fresh && next_page(x, d, block) < nx && set_next_page(x, d, block, nx))
        return -EIO;
    // A seeded page is treated as programmed since power on, so a power loss can leave it unstable
    // like one a driver wrote.
    x->touched.insert(die_index(x->st, d) * x->st.bpd + block);
    return 0;
}

int hw_exec_read_page(const hw_card *card, const hw_exec_page &p, std::vector<uint8_t> *data, hw_page_state *state)
{
    hw_exec *x = exec_of(card);
    page_at at;
    if (!locate(x, p, &at))
        return -EINVAL;
    slice_geo &g = at.g;
    uint64_t page = at.page;
    uint32_t in = at.in;
    std::lock_guard<std::mutex> lk(x->m);
    if (!store_ready(x))
        return -EIO;
    const die_ref &d = at.d;
    // Reads the store without the fault knobs and without counting a read, so looking at a page
    // does not disturb what a test measures.
    uint8_t st = page_state(x, d, page);
    if (st == st_programmed) {
        data->resize(g.rps);
        if (page_read(x, d, page, in, data->data(), g.rps)) {
            data->assign(g.rps, 0xFF);
            return -EIO;
        }
    } else {
        data->assign(g.rps, 0xFF);
    }
    if (state)
        *state = st == st_programmed ? HW_PAGE_PROGRAMMED : reads_ue(st) ? HW_PAGE_TORN : HW_PAGE_ERASED;
    return 0;
}

uint64_t hw_exec_next_page(const hw_card *card, const hw_exec_page &p)
{
    hw_exec *x = exec_of(card);
    page_at at;
    // 0 for a bad place or a store that cannot open, which looks the same as an empty block.
    if (!locate(x, p, &at))
        return 0;
    uint64_t page = at.page;
    std::lock_guard<std::mutex> lk(x->m);
    if (!store_ready(x))
        return 0;
    return next_page(x, at.d, page / x->st.ppb);
}

void hw_exec_set_fault(hw_card *card, hw_exec_fault kind, unsigned ci, unsigned slice, uint64_t first, uint64_t last,
                       int chan, uint32_t arg)
{
    hw_exec *x = exec_of(card);
    if (!place_ok(x, ci, slice, 0))
        return;
    // left starts at -1, so a front-end fault set with arg 0 fails each attempt.
    fault f{kind, ci, slice, chan, first, last};
    if (kind == HW_EXEC_CE)
        f.bits = arg & 0x1F;
    else if (kind == HW_EXEC_FE && arg)
        f.left = arg;
    std::lock_guard<std::mutex> g(x->m);
    // Numbers start at 1 and are not used again, so a request that remembers an old fault cannot
    // hit a newer one.
    f.id = ++x->fault_ids;
    x->faults.push_back(f);
}

void hw_exec_set_erase_fault(hw_card *card, const hw_exec_page &p)
{
    hw_exec *x = exec_of(card);
    page_at at;
    if (!locate(x, p, &at))
        return;
    std::lock_guard<std::mutex> lk(x->m);
    // The row is reduced to its erase block, so any row of the block sets the same fault.
    x->efaults.push_back({p.ctrl, p.slice, p.chan, at.d.sc, at.page / x->own.part->pages_per_block});
}

void hw_exec_clear_faults(hw_card *card)
{
    hw_exec *x = exec_of(card);
    if (!x)
        return;
    // Takes away the read, program and erase faults. Holds, pauses, unusable alternates and the
    // cut-after plan stay.
    std::lock_guard<std::mutex> g(x->m);
    x->faults.clear();
    x->pfaults.clear();
    x->efaults.clear();
}

/* ---- Writes ---- */

uint32_t hw_exec_program_bytes(const hw_card *card)
{
    hw_exec *x = exec_of(card);
    return x ? x->own.part->page_size : 0;
}

int hw_exec_set_program_fault(hw_card *card, hw_exec_prog_scope scope, const hw_exec_page &p)
{
    hw_exec *x = exec_of(card);
    if (!place_ok(x, p.ctrl, p.slice, p.chan))
        return -EINVAL;
    // For plane scope p.row is the plane number, and the subchannel of 0 is not used in matching.
    // For the other scopes both are replaced below by what the row resolves to.
    prog_fault f{scope, p.ctrl, p.slice, p.chan, 0, p.row};
    if (scope == HW_EXEC_PROG_PLANE) {
        if (p.row > 1)
            return -EINVAL;
    } else {
        slice_geo g = geo_of(x, p.ctrl, p.slice);
        uint64_t page;
        uint32_t in;
        if (!split_row(x, g, p.row, &f.sc, &page, &in))
            return -EINVAL;
        f.where = scope == HW_EXEC_PROG_PAGE ? page : page / x->own.part->pages_per_block;
    }
    std::lock_guard<std::mutex> lk(x->m);
    x->pfaults.push_back(f);
    return 0;
}

void hw_exec_hold_programs(hw_card *card, unsigned ci, bool hold)
{
    hw_exec *x = exec_of(card);
    if (!x || ci >= x->nctrl)
        return;
    {
        std::lock_guard<std::mutex> g(x->m);
        x->c[ci].phold = hold;
    }
    // A program held in flight ends through this wake-up once hold is false.
    kick(x);
}

void hw_exec_set_cut_program_erased(hw_card *card, bool erased)
{
    if (hw_exec *x = exec_of(card)) {
        std::lock_guard<std::mutex> g(x->m);
        x->cut_erased = erased;
    }
}

namespace {
bool col_ok(hw_exec *x, const hw_exec_column &c)
{
    return x && c.ctrl < x->nctrl && c.meta < x->own.metas && c.chan < chans && c.sc < schans;
}
} // namespace

void hw_exec_set_alt_unusable(hw_card *card, const hw_exec_column &col, unsigned which, bool bad)
{
    hw_exec *x = exec_of(card);
    if (!col_ok(x, col) || which < 1 || which > 2)
        return;
    std::lock_guard<std::mutex> g(x->m);
    uint8_t &v = x->alt_bad[col_key(col.ctrl, col.meta, col.chan, col.sc)];
    // which 1 is bit 0 and which 2 is bit 1, as ewt_terminate tests them. Clearing one leaves the
    // other.
    v = bad ? v | 1u << (which - 1) : v & ~(1u << (which - 1));
}

void hw_exec_force_ewt(hw_card *card, const hw_exec_column &col)
{
    hw_exec *x = exec_of(card);
    if (!col_ok(x, col))
        return;
    std::lock_guard<std::mutex> g(x->m);
    // Stays until the column's next commit of an EWT write whose page state allows programming is
    // reached, or until the knob is cleared. Asking twice has the effect of asking once.
    x->force_ewt.insert(col_key(col.ctrl, col.meta, col.chan, col.sc));
}

void hw_exec_set_ewt_on_power_loss(hw_card *card, bool on)
{
    hw_exec *x = exec_of(card);
    if (!x)
        return;
    {
        std::lock_guard<std::mutex> g(x->m);
        x->ewt_on_loss = on;
    }
    // Switching it off removes the folder's record through an empty snapshot; switching it on
    // writes the writes that are open now.
    persist_open(x);
}

bool hw_exec_alt_row(const hw_card *card, const hw_exec_column &col, unsigned which, uint64_t *row)
{
    hw_exec *x = exec_of(card);
    if (!col_ok(x, col) || which < 1 || which > 2)
        return false;
    std::lock_guard<std::mutex> g(x->m);
    auto it = x->alts.find(col_key(col.ctrl, col.meta, col.chan, col.sc));
    if (it == x->alts.end() || !it->second.set[which - 1])
        return false;
    *row = it->second.row[which - 1];
    return true;
}

bool hw_exec_open_dw(const hw_card *card, const hw_exec_column &col, hw_exec_open_write *w)
{
    hw_exec *x = exec_of(card);
    if (!col_ok(x, col))
        return false;
    std::lock_guard<std::mutex> g(x->m);
    auto it = x->dws.find(col_key(col.ctrl, col.meta, col.chan, col.sc));
    if (it == x->dws.end())
        return false;
    // w may be null for a caller that just wants to know whether a write is open.
    if (w)
        *w = {it->second.row, it->second.planes, it->second.ewt, it->second.a};
    return true;
}

int hw_exec_read_record(const hw_card *card, const hw_exec_page &p, std::vector<uint8_t> *rec)
{
    hw_exec *x = exec_of(card);
    page_at at;
    if (!locate(x, p, &at))
        return -EINVAL;
    uint64_t page = at.page;
    std::lock_guard<std::mutex> lk(x->m);
    if (!store_ready(x))
        return -EIO;
    const die_ref &d = at.d;
    rec->assign(rec_bytes, 0xFF);
    // A page that is not programmed has no record, so the caller gets 0xFF bytes and success.
    if (page_state(x, d, page) == st_programmed && rec_read(x, d, page, rec->data()))
        return -EIO;
    return 0;
}

int hw_exec_page_counts(const hw_card *card, const hw_exec_page &p, hw_exec_page_count *out)
{
    hw_exec *x = exec_of(card);
    page_at at;
    if (!locate(x, p, &at))
        return -EINVAL;
    std::lock_guard<std::mutex> lk(x->m);
    if (!store_ready(x))
        return -EIO;
    // A look-up that allocates nothing; a page not used yet reports zeros.
    const page_count c = x->counts.get(page_key(x->st, at.d, at.page));
    *out = hw_exec_page_count{c.programs, c.reads};
    return 0;
}

void hw_exec_cut_after(hw_card *card, unsigned cols, unsigned nth)
{
    if (hw_exec *x = exec_of(card)) {
        std::lock_guard<std::mutex> g(x->m);
        // Drops the previous plan with its progress. nth 0 and 1 both mean the next program
        // request.
        x->cut = cut_plan{};
        x->cut.cols = cols;
        x->cut.skip = nth ? nth - 1 : 0;
    }
}

/* ---- The shared page store ------------------------------------------------------- */

namespace {

/* The store of a card, ready, with m held by the caller's guard; null for a
 * place that does not exist or a store that cannot open. */
hw_exec *store_of(hw_card *card, const hw_page_die &d, uint64_t page, std::unique_lock<std::mutex> *lk, int *rc)
{
    // The guard belongs to the caller, so m stays locked until the caller returns, on some of the
    // failures too. rc has a meaning when null comes back; on success it is not to be read.
    hw_exec *x = exec_of(card);
    *rc = -EINVAL;
    if (!place_ok(x, d.ctrl, d.slice, d.chan) || d.sc >= schans)
        return nullptr;
    *lk = std::unique_lock<std::mutex>(x->m);
    if (!store_ready(x)) {
        *rc = -EIO;
        return nullptr;
    }
    // Tested after the store is open, because the number of pages comes from the store's geometry.
    if (page >= x->st.g.pages_per_die)
        return nullptr;
    return x;
}

bool rule_met(hw_exec *x, const die_ref &d, uint64_t page)
{
    // The same rule that run_program applies: erased, and the next page of its block.
    return page_state(x, d, page) == st_erased && next_page(x, d, page / x->st.ppb) == page % x->st.ppb;
}

/* The page took a program (whole or torn): its block moves past it. */
int program_done(hw_exec *x, const die_ref &d, uint64_t page, uint8_t st)
{
    if (set_states(x, d, page, 1, st) || set_next_page(x, d, page / x->st.ppb, (uint32_t)(page % x->st.ppb) + 1))
        return -EIO;
    // Counted after state and next page are stored, so a program the store refused is not counted.
    note_program(x, d, page);
    return 0;
}

die_ref die_of(const hw_page_die &d)
{
    return die_ref{d.ctrl, d.slice, d.chan, d.sc};
}

} // namespace

uint32_t hw_pages_per_block(const hw_card *card)
{
    hw_exec *x = exec_of(card);
    return x ? x->own.part->pages_per_block : 0;
}

uint64_t hw_pages_per_die(const hw_card *card)
{
    hw_exec *x = exec_of(card);
    return x ? x->own.part->schan_bytes / x->own.part->page_size : 0;
}

int hw_pages_read(hw_card *card, const hw_page_die &pd, uint64_t page, uint32_t in, void *dst, uint32_t n,
                  hw_page_state *state)
{
    std::unique_lock<std::mutex> lk;
    int rc;
    hw_exec *x = store_of(card, pd, page, &lk, &rc);
    if (!x)
        return rc;
    // Reads may run past the data into the spare area but not beyond it. The sum is made in 64
    // bits so that it cannot wrap.
    if ((uint64_t)in + n > x->st.g.page_size + x->st.g.spare_size)
        return -EINVAL;
    const die_ref d = die_of(pd);
    const uint8_t st = page_state(x, d, page);
    *state = st == st_programmed ? HW_PAGE_PROGRAMMED : reads_ue(st) ? HW_PAGE_TORN : HW_PAGE_ERASED;
    // A page without good data reads as 0xFF and returns 0; the state tells the caller why.
    if (st != st_programmed) {
        memset(dst, 0xFF, n);
        return 0;
    }
    if (page_read(x, d, page, in, static_cast<uint8_t *>(dst), n)) {
        memset(dst, 0xFF, n);
        return -EIO;
    }
    return 0;
}

bool hw_pages_programmable(hw_card *card, const hw_page_die &pd, uint64_t page)
{
    std::unique_lock<std::mutex> lk;
    int rc;
    hw_exec *x = store_of(card, pd, page, &lk, &rc);
    // An answer for this moment: m is released on return, so hw_pages_program tests the rule again
    // itself.
    return x && rule_met(x, die_of(pd), page);
}

int hw_pages_program(hw_card *card, const hw_page_die &pd, uint64_t page, const void *src, uint32_t n)
{
    std::unique_lock<std::mutex> lk;
    int rc;
    hw_exec *x = store_of(card, pd, page, &lk, &rc);
    if (!x)
        return rc;
    const uint32_t whole = x->st.g.page_size + x->st.g.spare_size;
    if (n > whole)
        return -EINVAL;
    const die_ref d = die_of(pd);
    // -EPERM tells a breach of the programming order from a bad place (-EINVAL) and from a store
    // error (-EIO).
    if (!rule_met(x, d, page))
        return -EPERM;
    // Data and spare area are written together, with 0xFF behind the n bytes given.
    std::vector<uint8_t> buf(whole, 0xFF);
    memcpy(buf.data(), src, n);
    /* Data first: a page is never programmed before its bytes landed. */
    if (page_write(x, d, page, 0, buf.data(), whole, true))
        return -EIO;
    return program_done(x, d, page, st_programmed);
}

int hw_pages_tear(hw_card *card, const hw_page_die &pd, uint64_t page)
{
    std::unique_lock<std::mutex> lk;
    int rc;
    hw_exec *x = store_of(card, pd, page, &lk, &rc);
    if (!x)
        return rc;
    const die_ref d = die_of(pd);
    if (!rule_met(x, d, page))
        return -EPERM;
    // The page is used up without data being written: its block moves on, and it reads as torn
    // until the block is erased.
    return program_done(x, d, page, st_torn);
}

int hw_pages_erase_begin(hw_card *card, const hw_page_die &pd, uint64_t block)
{
    std::unique_lock<std::mutex> lk;
    int rc;
    // The block's first page stands in for the block, so store_of's test of the page also covers
    // the block number. The erase is in two calls: between them the block is in the torn state
    // that an interrupted erase leaves.
    hw_exec *x = store_of(card, pd, block * hw_pages_per_block(card), &lk, &rc);
    return x ? erase_begin(x, die_of(pd), block) : rc;
}

int hw_pages_erase_end(hw_card *card, const hw_page_die &pd, uint64_t block)
{
    std::unique_lock<std::mutex> lk;
    int rc;
    // To be called after hw_pages_erase_begin on the same block; m is not held between the two, so
    // other ops can run meanwhile.
    hw_exec *x = store_of(card, pd, block * hw_pages_per_block(card), &lk, &rc);
    return x ? erase_end(x, die_of(pd), block) : rc;
}
