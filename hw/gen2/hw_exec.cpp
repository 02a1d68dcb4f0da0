/* The op executor of a gen2 card: decoding, back-end reads and erases on
 * the page store, front-end moves between SRAM and the host, the requests'
 * completions and error entries, the recorder and the fault knobs. */
#include "gen2/hw_exec.h"
#include "gen2/hw_exec_int.h"

#include "frame/hw_conf.h"
#include "frame/hw_folder.h"
#include "frame/hw_log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace {

constexpr uint64_t bit(int n) { return 1ULL << n; }
constexpr unsigned chans = 4, schans = hw_nand_subchannels;
constexpr size_t max_events = 65536;
constexpr uint32_t sram_block = 512, piece = 16;
constexpr uint32_t esr_ok = 0x80000000u, esr_skip = 1u << 13, esr_ue = 0x40000000u, esr_erased = 0x41000000u,
                   esr_ce = 0xC0000000u, esr_io = 0, esr_erase_fail = 0x20000000u | (1u << 16);
constexpr uint32_t err_valid = 0xFFu << 24;
constexpr int routine_read = 0, routine_erase = 2;
constexpr uint16_t code_completion = 0x4000, code_error = 0x8000;

struct fault {
    hw_exec_fault kind;
    unsigned ctrl, slice;
    int chan;
    uint64_t first, last;
};

struct erase_fault {
    unsigned ctrl, slice, chan, sc;
    uint64_t block;
};

/* A request being answered: its end-of-column ops so far and the count the
 * op with a count gave. */
struct req_state {
    unsigned expect = 0, done = 0;
    uint16_t sum = 0;
};

struct slice_erase {
    unsigned slice, sc;
    uint64_t block;
    bool fail;
};

struct xctrl {
    std::unordered_map<unsigned, req_state> reqs;
    bool nand_seen = false, paused = false, hold = false;
    int busy = 0;
    /* An erase in flight (held). */
    bool held = false;
    uint64_t held_w0 = 0, held_w1 = 0, held_off = 0;
    std::vector<slice_erase> held_targets;
    /* Per (slice, channel): which row each 512-byte SRAM block came from (+1). */
    std::vector<std::unordered_map<uint32_t, uint64_t>> origin;
};

/* Page states as nand.state keeps them (a hole reads erased). */
constexpr uint8_t st_erased = 0, st_programmed = 1, st_torn = 2;

struct store {
    bool ready = false, file = false;
    int img = -1, stf = -1;
    hw_nand_geometry g{};
    uint32_t ppb = 0;
    uint64_t bpd = 0, per_die = 0;
    std::unordered_map<uint64_t, std::vector<uint8_t>> data;
    std::unordered_map<uint64_t, uint8_t> state;
    std::unordered_map<uint64_t, uint32_t> next;
};

enum knob_kind { K_PAUSE, K_HOLD, K_UE, K_CE, K_IO, K_FE, K_ERASE, K_SEED, K_READ, K_TRACE, K_KINDS };

} // namespace

struct hw_exec_knob {
    hw_exec *x;
    knob_kind kind;
};

struct hw_exec {
    hw_card *card = nullptr;
    unsigned nctrl = 0;
    std::mutex *lock = nullptr;         /* the owner's */
    hw_rings_owner own{};
    std::mutex m;                       /* everything below */
    std::vector<xctrl> c;
    std::vector<hw_exec_event> log;
    uint64_t seq = 0;
    bool trace = false;
    std::vector<fault> faults;
    std::vector<erase_fault> efaults;
    store st;
    bool read_sel = false;
    hw_exec_page read_at{};
    hw_exec_knob knobs[K_KINDS];
};

namespace {

hw_exec *exec_of(const hw_card *card)
{
    return static_cast<hw_exec *>(hw_part_find(card, "exec"));
}

unsigned log2u(uint64_t v)
{
    unsigned n = 0;
    while (v > 1) {
        v >>= 1;
        n++;
    }
    return n;
}

/* ---- Page store ------------------------------------------------------------- */

int pread_all(int fd, void *p, size_t n, uint64_t off)
{
    uint8_t *b = static_cast<uint8_t *>(p);
    while (n) {
        ssize_t k = pread(fd, b, n, (off_t)off);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0)
            return -EIO;
        if (k == 0) {
            memset(b, 0, n);        /* past the end of a sparse file */
            return 0;
        }
        b += k;
        n -= (size_t)k;
        off += (uint64_t)k;
    }
    return 0;
}

int pwrite_all(int fd, const void *p, size_t n, uint64_t off)
{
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

/* m held. */
bool store_ready(hw_exec *x)
{
    store &s = x->st;
    if (s.ready)
        return true;
    const hw_nand_part *p = x->own.part;
    if (hw_folder *f = hw_card_folder(x->card)) {
        s.g = f->geometry;
        std::string path = f->dir + "/nand.state";
        s.stf = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (s.stf < 0) {
            hw_log(x->card, "exec: cannot open %s: %s", path.c_str(), strerror(errno));
            return false;
        }
        s.img = f->nand_fd;
        s.file = true;
    } else {
        s.g.controllers = x->nctrl;
        s.g.slices_per_controller = x->own.slices;
        s.g.channels = chans;
        s.g.subchannels = schans;
        s.g.pages_per_die = p->schan_bytes / p->page_size;
        s.g.page_size = p->page_size;
        s.g.spare_size = hw_nand_spare_bytes;
    }
    s.ppb = p->pages_per_block;
    s.bpd = s.g.pages_per_die / s.ppb;
    s.per_die = s.g.pages_per_die + 4 * s.bpd;
    s.ready = true;
    return true;
}

struct die_ref {
    unsigned ctrl, slice, chan, sc;
};

uint64_t die_index(const store &s, const die_ref &d)
{
    return (((uint64_t)d.ctrl * s.g.slices_per_controller + d.slice) * s.g.channels + d.chan) * s.g.subchannels + d.sc;
}

uint8_t page_state(hw_exec *x, const die_ref &d, uint64_t page)
{
    store &s = x->st;
    uint64_t key = die_index(s, d) * s.per_die + page;
    if (!s.file) {
        auto it = s.state.find(key);
        return it == s.state.end() ? st_erased : it->second;
    }
    uint8_t v = 0;
    if (pread_all(s.stf, &v, 1, key))
        hw_log(x->card, "exec: nand.state unreadable");
    return v;
}

int set_states(hw_exec *x, const die_ref &d, uint64_t page, uint32_t n, uint8_t v)
{
    store &s = x->st;
    uint64_t key = die_index(s, d) * s.per_die + page;
    if (!s.file) {
        for (uint32_t i = 0; i < n; i++) {
            if (v == st_erased)
                s.state.erase(key + i);
            else
                s.state[key + i] = v;
        }
        return 0;
    }
    std::vector<uint8_t> b(n, v);
    return pwrite_all(s.stf, b.data(), n, key);
}

uint32_t next_page(hw_exec *x, const die_ref &d, uint64_t block)
{
    store &s = x->st;
    uint64_t key = die_index(s, d) * s.per_die + s.g.pages_per_die + 4 * block;
    if (!s.file) {
        auto it = s.next.find(key);
        return it == s.next.end() ? 0 : it->second;
    }
    uint8_t b[4] = {};
    pread_all(s.stf, b, 4, key);
    return b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24;
}

int set_next_page(hw_exec *x, const die_ref &d, uint64_t block, uint32_t v)
{
    store &s = x->st;
    uint64_t key = die_index(s, d) * s.per_die + s.g.pages_per_die + 4 * block;
    if (!s.file) {
        if (v)
            s.next[key] = v;
        else
            s.next.erase(key);
        return 0;
    }
    uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    return pwrite_all(s.stf, b, 4, key);
}

uint64_t img_offset(const store &s, const die_ref &d, uint64_t page)
{
    return hw_nand_die_offset(&s.g, d.ctrl, d.slice, d.chan, d.sc) + page * (uint64_t)(s.g.page_size + s.g.spare_size);
}

/* Bytes at `in` of a NAND page (within the page). */
int page_read(hw_exec *x, const die_ref &d, uint64_t page, uint32_t in, uint8_t *dst, uint32_t n)
{
    store &s = x->st;
    if (!s.file) {
        auto it = s.data.find(die_index(s, d) * s.g.pages_per_die + page);
        if (it == s.data.end())
            memset(dst, 0xFF, n);
        else
            memcpy(dst, it->second.data() + in, n);
        return 0;
    }
    return pread_all(s.img, dst, n, img_offset(s, d, page) + in);
}

int page_write(hw_exec *x, const die_ref &d, uint64_t page, uint32_t in, const uint8_t *src, uint32_t n, bool fresh)
{
    store &s = x->st;
    if (!s.file) {
        std::vector<uint8_t> &v = s.data[die_index(s, d) * s.g.pages_per_die + page];
        if (v.empty() || fresh)
            v.assign(s.g.page_size, 0xFF);
        memcpy(v.data() + in, src, n);
        return 0;
    }
    if (fresh) {
        std::vector<uint8_t> ff(s.g.page_size, 0xFF);
        if (int rc = pwrite_all(s.img, ff.data(), ff.size(), img_offset(s, d, page)))
            return rc;
    }
    return pwrite_all(s.img, src, n, img_offset(s, d, page) + in);
}

/* Erase, first half: the block reads torn until the second half ran. */
int erase_begin(hw_exec *x, const die_ref &d, uint64_t block)
{
    return set_states(x, d, block * x->st.ppb, x->st.ppb, st_torn);
}

int erase_end(hw_exec *x, const die_ref &d, uint64_t block)
{
    store &s = x->st;
    if (!s.file) {
        uint64_t base = die_index(s, d) * s.g.pages_per_die + block * s.ppb;
        for (uint32_t p = 0; p < s.ppb; p++)
            s.data.erase(base + p);
    } else {
        /* Erased pages are never read from the image; the hole keeps it sparse. */
        fallocate(s.img, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)img_offset(s, d, block * s.ppb),
                  (off_t)s.ppb * (s.g.page_size + s.g.spare_size));
    }
    int rc = set_states(x, d, block * s.ppb, s.ppb, st_erased);
    return rc ? rc : set_next_page(x, d, block, 0);
}

/* ---- Geometry of a slice (owner's lock taken here) ---- */

struct slice_geo {
    uint32_t rps;
    unsigned lba;
    uint64_t rows_per_die;      /* read pages */
    uint32_t rows_per_block;
};

slice_geo geo_of(hw_exec *x, unsigned ci, unsigned slice)
{
    uint32_t rps;
    {
        std::lock_guard<std::mutex> g(*x->lock);
        rps = x->own.read_page(x->own.ctx, ci, slice);
    }
    const hw_nand_part *p = x->own.part;
    slice_geo g;
    g.rps = rps;
    g.lba = log2u(p->schan_bytes * 4 / rps);
    g.rows_per_die = p->schan_bytes / rps;
    g.rows_per_block = (uint32_t)((uint64_t)p->page_size * p->pages_per_block / rps);
    return g;
}

/* A row of a slice as (subchannel, NAND page, offset in it); false when the
 * row does not exist. */
bool split_row(hw_exec *x, const slice_geo &g, uint64_t row, unsigned *sc, uint64_t *page, uint32_t *in)
{
    if (g.lba < 2 || row >> g.lba)
        return false;
    *sc = (unsigned)(row >> (g.lba - 2)) & 3;
    uint64_t r = row & ((1ULL << (g.lba - 2)) - 1);
    if (r >= g.rows_per_die)
        return false;
    uint64_t off = r * g.rps;
    *page = off / x->own.part->page_size;
    *in = (uint32_t)(off % x->own.part->page_size);
    return true;
}

/* ---- Recorder ---- */

void record(hw_exec *x, hw_exec_event e)
{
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

const fault *find_fault(hw_exec *x, bool fe, unsigned ci, unsigned slice, unsigned chan, uint64_t row)
{
    for (const fault &f : x->faults)
        if ((f.kind == HW_EXEC_FE) == fe && f.ctrl == ci && f.slice == slice && (f.chan < 0 || (unsigned)f.chan == chan) &&
            row >= f.first && row <= f.last)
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
    uint16_t s = 0;
    for (size_t o = 0; o + sram_block <= n; o += sram_block)
        s = (uint16_t)(s + hw_exec_crc16(p + o, sram_block));
    return s;
}

/* ---- Ops ---- */

struct decoded_op {
    unsigned tag, mtag, count, meta, slices[2];
    bool eoc, skip[2];
};

/* The error entry and 0x8000 of a failed op. */
void post_failure(hw_exec_batch *b, const decoded_op &d, unsigned type, unsigned chan, unsigned sc,
                  const uint32_t esr[2])
{
    hw_exec_post p;
    p.word = code_error | (uint16_t)d.tag;
    p.has_err = true;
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
    xctrl &c = x->c[ci];
    req_state &r = c.reqs[d.mtag];
    r.sum = (uint16_t)(r.sum + moved);
    if (d.count)
        r.expect = d.count;
    if (d.eoc)
        r.done++;
    if (r.expect && r.done >= r.expect) {
        hw_exec_post p;
        p.word = code_completion | (uint16_t)(d.mtag << 3);
        p.completion = true;
        p.whole = !c.nand_seen;
        p.csum = (uint16_t)(0xFFFF - r.sum);
        b->posts.push_back(p);
        c.reqs.erase(d.mtag);
    }
}

bool routine_of(hw_exec *x, unsigned ci, const decoded_op &d, unsigned chan, unsigned slot, int *routine,
                std::string *why)
{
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
    if (!why.empty())
        hw_hard_error(x->card, "controller %u: op %016llx %016llx at 0x%llx: %s", ci, (unsigned long long)e.w0,
                      (unsigned long long)e.w1, (unsigned long long)e.ring_off, why.c_str());
    std::lock_guard<std::mutex> g(x->m);
    hw_exec_event r = e;
    r.refused = true;
    record(x, r);
    return HW_EXEC_RAN;
}

hw_exec_result run_nand(hw_exec *x, unsigned ci, const decoded_op &d, hw_exec_event &ev, hw_exec_batch *b)
{
    uint64_t w0 = ev.w0, w1 = ev.w1;
    unsigned chan = (unsigned)(w0 >> 58) & 3, sc = (unsigned)(w0 >> 56) & 3;
    if (!(w0 & bit(53)) || !(w0 & bit(29)) || (w0 & (bit(28) | bit(52) | bit(54))))
        return refuse(x, ci, ev, "NAND op class not modelled");
    if (((w0 >> 32) & 0x3FFFF) != (uint64_t)chan << 7)
        return refuse(x, ci, ev, "channel code in bits 39-40 does not match the channel");
    uint32_t lo = (uint32_t)w1, hi = (uint32_t)(w1 >> 32);
    if (!(hi & 0x80000000u) || !(lo & 0x80000000u))
        return refuse(x, ci, ev, "word 1 lacks bit 63 or the command word's bit 31");
    uint64_t row;
    unsigned slot, a;
    if (x->own.v2) {
        row = hi & 0x7FFFFFFFu;
        slot = (lo >> 16) & 0xFF;
        a = lo & 0xFFFF;
    } else {
        if ((lo & 0xFFFFF) != 0xFFFFF)
            return refuse(x, ci, ev, "command word's bits 0-19 not all set");
        row = (hi & 0x1FFFFFF) | (uint64_t)((lo >> 28) & 3) << 25;
        slot = (lo >> 24) & 0xF;
        a = (hi >> 25) & 0x3F;
    }
    int routine;
    std::string why;
    if (!routine_of(x, ci, d, chan, slot, &routine, &why))
        return refuse(x, ci, ev, why);
    if (routine != routine_read && routine != routine_erase)
        return refuse(x, ci, ev, "command word names routine " + std::to_string(routine) + " at slot " +
                                     std::to_string(slot) + ", not a read or an erase");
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
        bool resumed = c.held && c.held_w0 == w0 && c.held_w1 == w1 && c.held_off == ev.ring_off;
        if (!resumed) {
            c.held_targets.clear();
            for (int k = 0; k < 2; k++) {
                if (d.skip[k])
                    continue;
                uint64_t r = row & ((1ULL << (g[k].lba - 2)) - 1);
                slice_erase t{d.slices[k], sc, r / g[k].rows_per_block,
                              erase_faulted(x, ci, d.slices[k], chan, sc, r / g[k].rows_per_block)};
                erase_begin(x, {ci, t.slice, chan, sc}, t.block);
                c.held_targets.push_back(t);
            }
            c.nand_seen = true;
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
    /* Back-end read: one read page per slice into SRAM at A. */
    std::vector<uint8_t> buf[2];
    {
        std::lock_guard<std::mutex> lk(x->m);
        if (!store_ready(x)) {
            hw_log(x->card, "exec: controller %u: no page store, the read is dropped", ci);
            return HW_EXEC_RAN;
        }
        for (int k = 0; k < 2; k++) {
            if (d.skip[k])
                continue;
            unsigned s = d.slices[k];
            buf[k].assign(g[k].rps, 0xFF);
            die_ref dr{ci, s, chan, sc};
            uint64_t pg = 0;
            uint32_t off = 0;
            split_row(x, g[k], row, &rsc, &pg, &off);
            uint8_t state = page_state(x, dr, pg);
            const fault *f = find_fault(x, false, ci, s, chan, row);
            if (f && f->kind == HW_EXEC_CE) {
                esr[k] = esr_ce;
                if (state == st_programmed)
                    page_read(x, dr, pg, off, buf[k].data(), g[k].rps);
            } else if (f) {
                esr[k] = f->kind == HW_EXEC_UE ? esr_ue : esr_io;
            } else if (state == st_programmed) {
                page_read(x, dr, pg, off, buf[k].data(), g[k].rps);
                esr[k] = esr_ok;
            } else {
                esr[k] = state == st_torn ? esr_ue : esr_erased;
            }
            failed |= esr[k] != esr_ok;
            auto &org = x->c[ci].origin[s * chans + chan];
            for (uint32_t blk = 0; blk < g[k].rps / sram_block; blk++)
                org[a + blk] = row + 1;
        }
        x->c[ci].nand_seen = true;
    }
    {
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

hw_exec_result run_dma(hw_exec *x, unsigned ci, const decoded_op &d, hw_exec_event &ev, hw_exec_batch *b,
                       hw_rings_dma *dma, bool *is_dma)
{
    uint64_t w0 = ev.w0, w1 = ev.w1;
    bool to_sram = w0 & bit(54);
    unsigned field = (unsigned)(w0 >> 32) & 0x3FFFF, word, chan;
    if (x->own.v2) {
        if ((field & 0x30000) != 0x10000)
            return refuse(x, ci, ev, "DMA op without bit 48 (or with bit 49) on a 0x4x controller");
        word = field & 0x3FFF;
        chan = (field >> 14) & 3;
    } else {
        if ((field & 0x38000) != 0x30000)
            return refuse(x, ci, ev, "DMA op without bits 48 and 49 (or with bit 47) on a 0x31 controller");
        word = field & 0x1FFF;
        chan = (field >> 13) & 3;
    }
    if (w0 & (bit(52) | bit(53) | (0xFULL << 56)))
        return refuse(x, ci, ev, "bits 52, 53 or 56-59 set in a DMA op");
    uint64_t bus = w1 & ((1ULL << 48) - 1);
    uint32_t len = (uint32_t)(w1 >> 48) * 64, half = len / 2;
    if (!len)
        return refuse(x, ci, ev, "DMA of 0 bytes");
    uint32_t addr = word * 4;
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
        std::lock_guard<std::mutex> lk(x->m);
        for (int k = 0; k < 2; k++)
            if (!d.skip[k]) {
                auto &org = x->c[ci].origin[d.slices[k] * chans + chan];
                for (uint32_t blk = addr / sram_block; blk * sram_block < addr + half; blk++)
                    org.erase(blk);
            }
    } else {
        std::vector<uint8_t> sl[2];
        {
            std::lock_guard<std::mutex> gl(*x->lock);
            for (int k = 0; k < 2; k++)
                if (!d.skip[k]) {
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
                for (uint32_t blk = addr / sram_block; blk * sram_block < addr + half && !fe_fail[k]; blk++) {
                    auto it = org.find(blk);
                    fe_fail[k] = it != org.end() && find_fault(x, true, ci, d.slices[k], chan, it->second - 1);
                }
            }
        }
        bool write[2] = {!d.skip[0] && !fe_fail[0], !d.skip[1] && !fe_fail[1]};
        if (write[0] && write[1]) {
            std::vector<uint8_t> host(len);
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
                for (uint32_t o = 0; o < half; o += piece)
                    if (hw_dma_write(x->card, bus + 2 * o + (k ? piece : 0), &sl[k][o], piece))
                        return refuse(x, ci, ev, "");
                stream.insert(stream.end(), sl[k].begin(), sl[k].end());
            }
            moved = sum_sectors(stream.data(), stream.size());
        }
        if (fe_fail[0] || fe_fail[1]) {
            failed = true;
            unsigned type = fe_fail[0] && fe_fail[1] ? 6 : fe_fail[0] ? 2 : 4;
            esr[0] = fe_fail[0] ? 0 : d.skip[0] ? esr_skip : esr_ok;
            esr[1] = fe_fail[1] ? 0 : d.skip[1] ? esr_skip : esr_ok;
            std::lock_guard<std::mutex> lk(x->m);
            post_failure(b, d, type, chan, 0, esr);
        }
    }
    std::lock_guard<std::mutex> lk(x->m);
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
    hw_exec_knob *k = static_cast<hw_exec_knob *>(ctx);
    hw_exec *x = k->x;
    uint64_t v[5] = {};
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
        const uint64_t max[] = {mc, ms, mrow, mrow, mch};
        bool ok = (args.size() == 4 && nums(4, max)) || (args.size() == 5 && nums(5, max));
        if (!ok || v[2] > v[3]) {
            *err = "takes CTRL SLICE FIRST LAST [CHAN]";
            return -EINVAL;
        }
        hw_exec_fault f = k->kind == K_UE ? HW_EXEC_UE : k->kind == K_CE ? HW_EXEC_CE : k->kind == K_IO ? HW_EXEC_IO : HW_EXEC_FE;
        hw_exec_set_fault(x->card, f, (unsigned)v[0], (unsigned)v[1], v[2], v[3], args.size() == 5 ? (int)v[4] : -1);
        return 0;
    }
    case K_ERASE:
    case K_SEED:
    case K_READ: {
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
            std::vector<uint8_t> data(hw_exec_page_bytes(x->card, p.ctrl, p.slice), (uint8_t)v[4]);
            int rc = hw_exec_seed_page(x->card, p, data.data(), data.size());
            if (rc) {
                *err = "no such page";
                return rc;
            }
        } else {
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
    default:
        return -EINVAL;
    }
}

void knob_clear(hw_card *, void *ctx)
{
    hw_exec_knob *k = static_cast<hw_exec_knob *>(ctx);
    hw_exec *x = k->x;
    switch (k->kind) {
    case K_PAUSE:
        for (unsigned i = 0; i < x->nctrl; i++)
            hw_exec_resume(x->card, i);
        return;
    case K_HOLD:
        for (unsigned i = 0; i < x->nctrl; i++)
            hw_exec_hold_erases(x->card, i, false);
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
        x->faults.erase(std::remove_if(x->faults.begin(), x->faults.end(), [&](const fault &q) { return q.kind == f; }),
                        x->faults.end());
        break;
    case K_ERASE: x->efaults.clear(); break;
    case K_READ: x->read_sel = false; break;
    case K_TRACE: x->trace = false; break;
    default: break;
    }
}

std::string knob_show(hw_card *, void *ctx)
{
    hw_exec_knob *k = static_cast<hw_exec_knob *>(ctx);
    hw_exec *x = k->x;
    std::string out;
    char t[160];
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
        if (hw_exec_read_page(x->card, p, &data, &st))
            return "no such page";
        snprintf(t, sizeof t, "%u %u %u 0x%llx: %s, %zu bytes, crc 0x%04x, first 0x%02x", p.ctrl, p.slice, p.chan,
                 (unsigned long long)p.row,
                 st == HW_PAGE_PROGRAMMED ? "programmed" : st == HW_PAGE_TORN ? "torn" : "erased", data.size(),
                 hw_exec_crc16(data.data(), data.size()), data.empty() ? 0 : data[0]);
        return t;
    }
    std::lock_guard<std::mutex> g(x->m);
    switch (k->kind) {
    case K_PAUSE:
    case K_HOLD:
        for (unsigned i = 0; i < x->nctrl; i++)
            if (k->kind == K_PAUSE ? x->c[i].paused : x->c[i].hold)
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
    case K_TRACE: {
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

const hw_knob_desc knob_descs[K_KINDS] = {
    {"exec-pause", "CTRL 0|1", knob_set, knob_clear, knob_show},
    {"exec-erase-hold", "CTRL 0|1", knob_set, knob_clear, knob_show},
    {"exec-ue", "CTRL SLICE FIRST LAST [CHAN]", knob_set, knob_clear, knob_show},
    {"exec-ce", "CTRL SLICE FIRST LAST [CHAN]", knob_set, knob_clear, knob_show},
    {"exec-io", "CTRL SLICE FIRST LAST [CHAN]", knob_set, knob_clear, knob_show},
    {"exec-fe-fail", "CTRL SLICE FIRST LAST [CHAN]", knob_set, knob_clear, knob_show},
    {"exec-erase-fail", "CTRL SLICE CHAN ROW", knob_set, knob_clear, knob_show},
    {"exec-seed", "CTRL SLICE CHAN ROW BYTE", knob_set, nullptr, knob_show},
    {"exec-read", "CTRL SLICE CHAN ROW", knob_set, knob_clear, knob_show},
    {"exec-trace", "on|off", knob_set, knob_clear, knob_show},
};

void part_destroy(void *)
{
    /* Owned by the queue engine, which destroys it. */
}

const hw_part_desc exec_part = {"exec", nullptr, part_destroy};

void kick(hw_exec *x)
{
    if (hw_rings *r = static_cast<hw_rings *>(hw_part_find(x->card, "rings")))
        hw_rings_kick(r);
}

/* A place of a slice that exists (no lock held). */
bool place_ok(hw_exec *x, unsigned ci, unsigned slice, unsigned chan)
{
    return x && ci < x->nctrl && slice < x->own.slices && chan < chans;
}

} // namespace

/* ---- Internal interface ---------------------------------------------------------- */

hw_exec *hw_exec_create(hw_card *card, unsigned nctrl, std::mutex *lock, const hw_rings_owner &owner)
{
    hw_exec *x = new hw_exec;
    x->card = card;
    x->nctrl = nctrl;
    x->lock = lock;
    x->own = owner;
    x->c.resize(nctrl);
    for (xctrl &c : x->c)
        c.origin.resize(owner.slices * chans);
    hw_part_add(card, &exec_part, x);
    return x;
}

void hw_exec_destroy(hw_exec *x)
{
    if (!x)
        return;
    if (x->st.stf >= 0)
        close(x->st.stf);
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
    {
        std::lock_guard<std::mutex> g(x->m);
        xctrl &c = x->c[ci];
        if (c.paused || (c.held && !c.hold && (c.held_w0 != w0 || c.held_w1 != w1 || c.held_off != ring_off)))
            return HW_EXEC_HELD;
        if (c.held && c.hold)
            return HW_EXEC_HELD;
        c.busy++;
    }
    struct unbusy {
        hw_exec *x;
        unsigned ci;
        ~unbusy()
        {
            std::lock_guard<std::mutex> g(x->m);
            x->c[ci].busy--;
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
    d.tag = (unsigned)(w0 & 0xFFF);
    d.mtag = d.tag >> 3;
    d.count = (unsigned)(w0 >> 13) & 7;
    d.meta = (unsigned)(w0 >> 60) & 7;
    d.eoc = w0 & bit(51);
    d.skip[0] = w0 & bit(50);
    d.skip[1] = w0 & bit(63);
    if (d.meta >= x->own.metas)
        return refuse(x, ci, ev, "meta slice " + std::to_string(d.meta) + " beyond the controller's " +
                                     std::to_string(x->own.metas));
    if (d.skip[0] && d.skip[1])
        return refuse(x, ci, ev, "both slices skipped");
    x->own.meta_slices(x->own.ctx, d.meta, &d.slices[0], &d.slices[1]);
    if (w0 & bit(55))
        return run_nand(x, ci, d, ev, b);
    return run_dma(x, ci, d, ev, b, dma, is_dma);
}

bool hw_exec_blocked(hw_exec *x, unsigned ci)
{
    std::lock_guard<std::mutex> g(x->m);
    const xctrl &c = x->c[ci];
    return c.paused || (c.held && c.hold);
}

void hw_exec_ctrl_reset(hw_exec *x, unsigned ci)
{
    std::lock_guard<std::mutex> g(x->m);
    xctrl &c = x->c[ci];
    c.nand_seen = false;
    c.reqs.clear();
    for (auto &o : c.origin)
        o.clear();
}

void hw_exec_power(hw_exec *x, bool)
{
    std::lock_guard<std::mutex> g(x->m);
    for (xctrl &c : x->c) {
        /* An erase in flight ends here: its blocks stay torn. */
        c.held = false;
        c.held_targets.clear();
        c.nand_seen = false;
        c.reqs.clear();
        for (auto &o : c.origin)
            o.clear();
    }
}

void hw_exec_posted(hw_exec *x, unsigned ci, const hw_exec_post &p)
{
    std::lock_guard<std::mutex> g(x->m);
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
    const uint8_t *b = static_cast<const uint8_t *>(p);
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= b[i];
        for (int k = 0; k < 8; k++)
            crc = crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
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
    for (;;) {
        {
            std::lock_guard<std::mutex> g(x->m);
            x->c[ci].paused = true;
            if (!x->c[ci].busy)
                return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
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
    unsigned l = hw_exec_lba_width(card, ci, slice);
    return l < 2 ? 0 : (uint64_t)(schan & 3) << (l - 2) | page;
}

uint32_t hw_exec_pages_per_block(const hw_card *card, unsigned ci, unsigned slice)
{
    hw_exec *x = exec_of(card);
    if (!place_ok(x, ci, slice, 0))
        return 0;
    return geo_of(x, ci, slice).rows_per_block;
}

int hw_exec_seed_page(hw_card *card, const hw_exec_page &p, const void *data, size_t len)
{
    hw_exec *x = exec_of(card);
    if (!place_ok(x, p.ctrl, p.slice, p.chan))
        return -EINVAL;
    slice_geo g = geo_of(x, p.ctrl, p.slice);
    unsigned sc;
    uint64_t page;
    uint32_t in;
    if (len > g.rps || !split_row(x, g, p.row, &sc, &page, &in))
        return -EINVAL;
    std::vector<uint8_t> buf(g.rps, 0xFF);
    memcpy(buf.data(), data, len);
    std::lock_guard<std::mutex> lk(x->m);
    if (!store_ready(x))
        return -EIO;
    die_ref d{p.ctrl, p.slice, p.chan, sc};
    /* Data first: a page is never programmed before its bytes landed. */
    bool fresh = page_state(x, d, page) != st_programmed;
    if (page_write(x, d, page, in, buf.data(), g.rps, fresh) || set_states(x, d, page, 1, st_programmed))
        return -EIO;
    uint64_t block = page / x->st.ppb;
    uint32_t nx = (uint32_t)(page % x->st.ppb) + 1;
    if (next_page(x, d, block) < nx && set_next_page(x, d, block, nx))
        return -EIO;
    return 0;
}

int hw_exec_read_page(const hw_card *card, const hw_exec_page &p, std::vector<uint8_t> *data, hw_page_state *state)
{
    hw_exec *x = exec_of(card);
    if (!place_ok(x, p.ctrl, p.slice, p.chan))
        return -EINVAL;
    slice_geo g = geo_of(x, p.ctrl, p.slice);
    unsigned sc;
    uint64_t page;
    uint32_t in;
    if (!split_row(x, g, p.row, &sc, &page, &in))
        return -EINVAL;
    std::lock_guard<std::mutex> lk(x->m);
    if (!store_ready(x))
        return -EIO;
    die_ref d{p.ctrl, p.slice, p.chan, sc};
    uint8_t st = page_state(x, d, page);
    data->assign(g.rps, 0xFF);
    if (st == st_programmed && page_read(x, d, page, in, data->data(), g.rps))
        return -EIO;
    if (state)
        *state = st == st_programmed ? HW_PAGE_PROGRAMMED : st == st_torn ? HW_PAGE_TORN : HW_PAGE_ERASED;
    return 0;
}

uint64_t hw_exec_next_page(const hw_card *card, const hw_exec_page &p)
{
    hw_exec *x = exec_of(card);
    if (!place_ok(x, p.ctrl, p.slice, p.chan))
        return 0;
    slice_geo g = geo_of(x, p.ctrl, p.slice);
    unsigned sc;
    uint64_t page;
    uint32_t in;
    if (!split_row(x, g, p.row, &sc, &page, &in))
        return 0;
    std::lock_guard<std::mutex> lk(x->m);
    if (!store_ready(x))
        return 0;
    return next_page(x, {p.ctrl, p.slice, p.chan, sc}, page / x->st.ppb);
}

void hw_exec_set_fault(hw_card *card, hw_exec_fault kind, unsigned ci, unsigned slice, uint64_t first, uint64_t last,
                       int chan)
{
    hw_exec *x = exec_of(card);
    if (!place_ok(x, ci, slice, 0))
        return;
    std::lock_guard<std::mutex> g(x->m);
    x->faults.push_back({kind, ci, slice, chan, first, last});
}

void hw_exec_set_erase_fault(hw_card *card, const hw_exec_page &p)
{
    hw_exec *x = exec_of(card);
    if (!place_ok(x, p.ctrl, p.slice, p.chan))
        return;
    slice_geo g = geo_of(x, p.ctrl, p.slice);
    unsigned sc;
    uint64_t page;
    uint32_t in;
    if (!split_row(x, g, p.row, &sc, &page, &in))
        return;
    std::lock_guard<std::mutex> lk(x->m);
    x->efaults.push_back({p.ctrl, p.slice, p.chan, sc, page / x->own.part->pages_per_block});
}

void hw_exec_clear_faults(hw_card *card)
{
    hw_exec *x = exec_of(card);
    if (!x)
        return;
    std::lock_guard<std::mutex> g(x->m);
    x->faults.clear();
    x->efaults.clear();
}
