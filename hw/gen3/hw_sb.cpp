/* The superbuffer engine of a V3 card (see hw_sb.h). */
#include "gen3/hw_sb.h"

#include "frame/hw_conf.h"
#include "frame/hw_log.h"
#include "gen2/hw_ctrl.h"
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

constexpr unsigned n_sb = 1024, sb_per_chunk = 16, sb_bytes = 8192, slot_bytes = 16;
constexpr unsigned group_first[3] = {0, 32, 416}, group_max[3] = {32, 384, 32};
constexpr unsigned row_bytes = 512, stored_bytes = 16, sram_row = row_bytes + stored_bytes;
constexpr unsigned read_block_bytes = 4 * sram_row;     /* per subchannel */
constexpr unsigned aq_n = hw_gen3_aq_entries, eq_n = hw_gen3_eq_entries, eqe_bytes = 32;
constexpr size_t max_events = 65536;
constexpr uint32_t st_erased = 0x41000000u, st_ue = 0x40000000u, st_fail1 = 0x20004000u;
constexpr uint32_t eqe_kind_subchn = 3, eqe_valid = 0xFFu;
constexpr uint64_t db_must_zero = 0xFULL | 3ULL << 14 | 1ULL << 17 | 1ULL << 19 | 0x1FFULL << 55;
constexpr uint32_t ctr_db = 0x60020, ctr_cmd = 0x60030, ctr_attn = 0x60070, ctr_prog = 0x600f0;

uint64_t bit(int n) { return 1ULL << n; }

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

/* One superbuffer being run. */
struct run {
    unsigned sb = 0;
    uint64_t db = 0;
    unsigned group = 0, slot = 0, idx = 0;
    uint64_t q1 = 0, q2 = 0;
    unsigned err_groups = 0;
    uint64_t epoch = 0;
    bool failed = false;        /* a hard error: stop, answer nothing */
};

} // namespace

struct hw_sb {
    hw_card *card = nullptr;
    std::mutex m;
    std::condition_variable cv, idle_cv;
    std::thread th;
    bool quit = false, paused = false, running = false, stalled = false, powered = true;
    uint64_t epoch = 0;         /* bumped by a reset or a power loss: what runs is not answered */
    /* Registers. */
    uint64_t fw_control = 0x80, eoi_last = 0, eoi_writes = 0;
    uint64_t aq_base = 0, eq_base = 0, aq_head = 0, aq_tail = 0, eq_head = 0, eq_tail = 0;
    uint64_t chunk[hw_gen3_chunks] = {};
    uint64_t doorbell = 0;
    std::vector<uint64_t> doorbells;
    bool phase = true, armed = false;
    counter ctr[4];             /* 0x60020, 0x60030, 0x60070, 0x600f0 */
    std::deque<uint64_t> queue;
    bool outstanding[n_sb] = {};
    std::deque<uint32_t> raw_attn;
    std::deque<std::vector<uint32_t>> raw_eqe;
    std::vector<hw_sb_event> log;
    uint64_t seq = 0;
    /* Geometry. */
    unsigned nctrl = 1, spc = 12, nslices = 12, rpp = 32, w = 28;
    uint64_t rows_per_die = 0, rows_per_block = 0;
    uint32_t page_size = 0, sram_bytes = 0;
};

namespace {

counter *counter_of(hw_sb *e, uint32_t off)
{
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
    uint64_t f = (c.v >> (16 * half)) & 0xFFFF;
    f = (f + 1) & 0xFFFF;
    c.v = (c.v & ~(0xFFFFULL << (16 * half))) | f << (16 * half);
}

void count32(counter &c)
{
    c.v = (c.v & ~0xFFFFFFFFULL) | (uint32_t)(c.v + 1);
}

/* m held. */
void record(hw_sb *e, hw_sb_event ev)
{
    ev.seq = e->seq++;
    if (e->log.size() >= max_events)
        e->log.erase(e->log.begin(), e->log.begin() + max_events / 2);
    e->log.push_back(ev);
}

void power_on_values(hw_sb *e)
{
    e->fw_control = 0x80;
    e->eoi_last = e->eoi_writes = 0;
    e->aq_base = e->eq_base = e->aq_head = e->aq_tail = e->eq_head = e->eq_tail = 0;
    memset(e->chunk, 0, sizeof(e->chunk));
    e->doorbell = 0;
    e->doorbells.clear();
    e->phase = true;
    e->armed = false;
    for (counter &c : e->ctr)
        c = counter{};
}

/* What EOI 0 and a power loss leave: nothing queued or in flight. m held. */
void reset_engine(hw_sb *e)
{
    e->epoch++;
    e->queue.clear();
    e->raw_attn.clear();
    e->raw_eqe.clear();
    memset(e->outstanding, 0, sizeof(e->outstanding));
    e->aq_tail = 0;
    e->phase = true;
    e->armed = false;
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
    p->slice = abs_sch >> 4, p->chan = (abs_sch >> 2) & 3, p->sc = abs_sch & 3;
    if (p->slice >= e->nslices)
        return refuse(e, r, "abs_sch 0x" + std::to_string(abs_sch) + " names slice " + std::to_string(p->slice) +
                                " of a card of " + std::to_string(e->nslices));
    p->die = hw_page_die{p->slice / e->spc, p->slice % e->spc, p->chan, p->sc};
    return true;
}

bool sram_io(hw_sb *e, run &r, const place &p, uint32_t off, void *buf, uint32_t n, bool write)
{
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
    if (!(a & bit(17)) || (a >> 18))
        return refuse(e, r, "not a data SRAM address");
    if (((a >> 15) & 3) != p.chan)
        return refuse(e, r, "the data SRAM address's channel disagrees with abs_sch");
    *byte = (a & 0x7FFF) * 4;
    return true;
}

/* Sector pieces of a host transfer: (SRAM offset, bytes) in order. */
std::vector<std::pair<uint32_t, uint32_t>> pieces(uint32_t start, uint32_t n)
{
    std::vector<std::pair<uint32_t, uint32_t>> v;
    if (start % sram_row >= row_bytes) {
        v.push_back({start, n});
        return v;
    }
    uint32_t at = start;
    while (n) {
        uint32_t k = std::min(n, row_bytes - at % sram_row);
        v.push_back({at, k});
        n -= k;
        at = (at / sram_row + 1) * sram_row;
    }
    return v;
}

bool host_dma(hw_sb *e, run &r, bool to_sram)
{
    place p;
    uint32_t byte;
    const uint32_t flags = (uint32_t)(r.q1 >> 48) & 0xFF, n = (uint32_t)(r.q1 & 0xFFFF) + 1;
    if (flags)
        return refuse(e, r, "flags 0x" + std::to_string(flags) + " of a transfer");
    if (!place_of(e, r, (uint32_t)(r.q1 >> 16) & 0xFF, &p) || !data_addr(e, r, (uint32_t)(r.q1 >> 24) & 0xFFFFFF, p, &byte))
        return false;
    std::vector<uint8_t> buf(n);
    auto ps = pieces(byte, n);
    if (ps.back().first + ps.back().second > e->sram_bytes)
        return refuse(e, r, "a transfer past the end of SRAM");
    if (to_sram) {
        if (hw_dma_read(e->card, r.q2, buf.data(), n))
            return refuse(e, r, "host read refused");
        uint32_t at = 0;
        for (auto &pc : ps) {
            if (!sram_io(e, r, p, pc.first, buf.data() + at, pc.second, true))
                return false;
            at += pc.second;
        }
    } else {
        uint32_t at = 0;
        for (auto &pc : ps) {
            if (!sram_io(e, r, p, pc.first, buf.data() + at, pc.second, false))
                return false;
            at += pc.second;
        }
        if (hw_dma_write(e->card, r.q2, buf.data(), n))
            return refuse(e, r, "host write refused");
    }
    return true;
}

/* Waits while the error queue's slot at the tail is still the host's. m
 * held through lk; false when the engine was reset meanwhile. */
bool eq_slot_free(hw_sb *e, std::unique_lock<std::mutex> &lk, uint64_t epoch)
{
    for (;;) {
        if (e->epoch != epoch || e->quit)
            return false;
        uint8_t valid = 0;
        const uint64_t at = e->eq_base + e->eq_tail * eqe_bytes + 31;
        lk.unlock();
        int rc = hw_dma_read(e->card, at, &valid, 1);
        lk.lock();
        if (rc)
            return false;
        if (valid != eqe_valid)
            return true;
        e->stalled = true;
        e->idle_cv.notify_all();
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
    uint8_t b[eqe_bytes];
    for (unsigned i = 0; i < 8; i++)
        for (unsigned k = 0; k < 4; k++)
            b[4 * i + k] = (uint8_t)(w[i] >> (8 * k));
    const uint64_t at = e->eq_base + e->eq_tail * eqe_bytes;
    /* The valid byte last, as the controller does. */
    if (hw_dma_write(e->card, at, b, eqe_bytes - 1) || hw_dma_write(e->card, at + eqe_bytes - 1, b + 31, 1))
        return false;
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
    while ((e->aq_tail + aq_n - e->aq_head) % aq_n >= aq_n - 1) {
        if (e->epoch != epoch || e->quit)
            return false;
        e->stalled = true;
        e->idle_cv.notify_all();
        e->cv.wait(lk);
        e->stalled = false;
    }
    if (e->epoch != epoch || e->quit)
        return false;
    if (!raw)
        word = (word & ~1u) | (e->phase ? 1u : 0u);
    uint8_t b[4] = {(uint8_t)word, (uint8_t)(word >> 8), (uint8_t)(word >> 16), (uint8_t)(word >> 24)};
    if (hw_dma_write(e->card, e->aq_base + e->aq_tail * 4, b, 4))
        return false;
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
    if (!e->armed)
        return false;
    e->armed = false;
    return true;
}

void attn(hw_sb *e, uint32_t word, bool raw, uint64_t epoch)
{
    bool posted;
    if (post_attn(e, word, raw, epoch, &posted))
        hw_msi_raise(e->card);
}

/* A failing flash command's entry; execution goes on. */
bool fail(hw_sb *e, run &r, uint32_t status)
{
    uint32_t w[8] = {};
    w[0] = eqe_kind_subchn << 21 | ((uint32_t)(r.q1 >> 16) & 0xFF) << 24;
    w[1] = status;
    w[7] = r.idx | r.sb << 12 | r.group << 22 | eqe_valid << 24;
    r.err_groups |= 1u << r.group;
    if (!post_eqe(e, w, r.epoch))
        r.failed = true;
    return true;
}

/* A row word of the place: its row within the die. */
bool row_of(hw_sb *e, run &r, const place &p, uint32_t rw, uint64_t *row)
{
    if (!(rw & bit(31)) || (rw & ~(uint32_t)bit(31)) >> e->w)
        return refuse(e, r, "not a row word");
    if (((rw >> (e->w - 2)) & 3) != p.sc)
        return refuse(e, r, "the row word's subchannel disagrees with abs_sch");
    *row = rw & ((1u << (e->w - 2)) - 1);
    if (*row >= e->rows_per_die)
        return refuse(e, r, "row past the die");
    return true;
}

bool flash_read(hw_sb *e, run &r, const place &p, uint64_t row, uint32_t lo)
{
    if ((lo & ~(NAND3_OP_MASK | NAND3_READ_POS_MASK)) != 0)
        return refuse(e, r, "a read's code word");
    const uint32_t s = lo & NAND3_READ_POS_MASK;
    uint8_t buf[sram_row];
    hw_page_state st;
    const uint64_t page = row / e->rpp;
    const uint32_t in = (uint32_t)(row % e->rpp);
    if (hw_pages_read(e->card, p.die, page, in * row_bytes, buf, row_bytes, &st) ||
        hw_pages_read(e->card, p.die, page, e->page_size + in * stored_bytes, buf + row_bytes, stored_bytes, &st)) {
        memset(buf, 0xFF, sizeof(buf));
        st = HW_PAGE_TORN;
    }
    if (!sram_io(e, r, p, p.sc * read_block_bytes + s * sram_row, buf, sram_row, true))
        return false;
    if (st == HW_PAGE_ERASED)
        return fail(e, r, st_erased);
    if (st == HW_PAGE_TORN)
        return fail(e, r, st_ue);
    return true;
}

bool flash_erase(hw_sb *e, run &r, const place &p, uint64_t row, uint32_t lo)
{
    if (lo != NAND3_CODE_ERASE)
        return refuse(e, r, "an erase's code word");
    const uint64_t block = row / e->rows_per_block;
    if (hw_pages_erase_begin(e->card, p.die, block) || hw_pages_erase_end(e->card, p.die, block))
        return fail(e, r, st_fail1);
    return true;
}

bool flash_op(hw_sb *e, run &r)
{
    place p;
    const uint32_t a = (uint32_t)(r.q1 >> 24) & 0xFFFFFF, rw = (uint32_t)(r.q2 >> 32), lo = (uint32_t)r.q2;
    const uint32_t cnt = (uint32_t)r.q1 & 0xFF;
    if (!place_of(e, r, (uint32_t)(r.q1 >> 16) & 0xFF, &p))
        return false;
    if (a & bit(17) || a >= 4 * 0x80)
        return refuse(e, r, "a flash operation without a command register");
    if (a / 0x80 != p.chan)
        return refuse(e, r, "the register's channel disagrees with abs_sch");
    uint64_t row = 0;
    if (!row_of(e, r, p, rw, &row))
        return false;
    const uint32_t reg = a % 0x80, code = lo & NAND3_OP_MASK;
    if (reg == 0 && code == NAND3_CODE_READ && (cnt & 0x7F) == 8)
        return flash_read(e, r, p, row, lo);
    if (reg == 0 && code == NAND3_CODE_ERASE && cnt == 8)
        return flash_erase(e, r, p, row, lo);
    return refuse(e, r, "a flash operation the engine does not know");
}

bool mvi_data(hw_sb *e, run &r)
{
    place p;
    uint32_t byte;
    if ((r.q1 & 0xFFFF) != 7 || (r.q1 >> 48 & 0xFF))
        return refuse(e, r, "an immediate store not of 8 bytes");
    if (!place_of(e, r, (uint32_t)(r.q1 >> 16) & 0xFF, &p) || !data_addr(e, r, (uint32_t)(r.q1 >> 24) & 0xFFFFFF, p, &byte))
        return false;
    uint8_t b[8];
    for (unsigned i = 0; i < 8; i++)
        b[i] = (uint8_t)(r.q2 >> (8 * i));
    return sram_io(e, r, p, byte, b, 8, true);
}

bool execute(hw_sb *e, run &r)
{
    const uint32_t op = (uint32_t)(r.q1 >> 56);
    switch (op) {
    case 0x20: return host_dma(e, r, true);
    case 0x34: return host_dma(e, r, false);
    case 0x84:
    case 0x8C: return flash_op(e, r);
    case 0x80:
        if (r.q1 >> 24 & bit(17))
            return mvi_data(e, r);
        break;
    default: break;
    }
    return refuse(e, r, "a command the engine does not know");
}

/* Runs one superbuffer; false when it is not to be answered. */
bool run_sb(hw_sb *e, run &r)
{
    const unsigned counts[3] = {(unsigned)(r.db >> 32) & 0xFF, (unsigned)(r.db >> 40) & 0x1FF,
                                (unsigned)(r.db >> 49) & 0x3F};
    uint64_t base;
    {
        std::lock_guard<std::mutex> g(e->m);
        base = e->chunk[r.sb / sb_per_chunk] + (r.sb % sb_per_chunk) * (uint64_t)sb_bytes;
    }
    for (unsigned g = 0; g < 3 && !r.failed; g++)
        for (unsigned i = 0; i < counts[g] && !r.failed; i++) {
            r.group = g, r.idx = i, r.slot = group_first[g] + i;
            uint8_t b[slot_bytes];
            r.q1 = r.q2 = 0;
            if (hw_dma_read(e->card, base + r.slot * slot_bytes, b, slot_bytes)) {
                refuse(e, r, "its slot cannot be read");
                break;
            }
            memcpy(&r.q1, b, 8);
            memcpy(&r.q2, b + 8, 8);
            if ((!r.q1 && !r.q2) || (r.q1 & bit(57)))
                continue;
            {
                std::lock_guard<std::mutex> lk(e->m);
                count16(e->ctr[1], 0);
            }
            const size_t eq_before = r.err_groups;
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
        if (e->epoch != r.epoch)
            return;
        e->outstanding[r.sb] = false;
        count16(e->ctr[0], 1);
    }
    attn(e, word, false, r.epoch);
}

/* Whether the thread has something to do now; m held. */
bool work_ready(hw_sb *e)
{
    if (!e->powered)
        return false;
    if (!e->raw_attn.empty() || !e->raw_eqe.empty())
        return true;
    return !e->paused && !(e->fw_control & 0x80) && !e->queue.empty();
}

void thread_main(hw_sb *e)
{
    std::unique_lock<std::mutex> lk(e->m);
    for (;;) {
        e->cv.wait(lk, [e] { return e->quit || work_ready(e); });
        if (e->quit)
            return;
        const uint64_t epoch = e->epoch;
        if (!e->raw_eqe.empty()) {
            std::vector<uint32_t> w = e->raw_eqe.front();
            e->raw_eqe.pop_front();
            e->running = true;
            lk.unlock();
            post_eqe(e, w.data(), epoch);
            lk.lock();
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
    if (((v >> 32) & 0xFF) > group_max[0] || ((v >> 40) & 0x1FF) > group_max[1] || ((v >> 49) & 0x3F) > group_max[2])
        return "a group count past its group";
    if (e->outstanding[(v >> 4) & 0x3FF])
        return "its superbuffer is not answered yet";
    return nullptr;
}

void sb_power(hw_card *, void *ctx, bool on)
{
    hw_sb *e = static_cast<hw_sb *>(ctx);
    std::lock_guard<std::mutex> g(e->m);
    e->powered = on;
    reset_engine(e);
    power_on_values(e);
}

void sb_destroy(void *ctx)
{
    hw_sb *e = static_cast<hw_sb *>(ctx);
    {
        std::lock_guard<std::mutex> g(e->m);
        e->quit = true;
        e->cv.notify_all();
    }
    if (e->th.joinable())
        e->th.join();
    delete e;
}

const hw_part_desc sb_part = {"sb", sb_power, sb_destroy};

hw_sb *sb_of(const hw_card *card)
{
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

void clear_none(hw_card *, void *) {}
std::string show_raw(hw_card *, void *) { return "none pending"; }

const hw_knob_desc knobs[] = {
    {"sb-pause", "0|1", knob_pause, clear_pause, show_pause},
    {"sb-attn", "WORD", knob_attn, clear_none, show_raw},
    {"sb-eqe", "W0 W1 W2 W3 W4 W5 W6 W7", knob_eqe, clear_none, show_raw},
};

} // namespace

/* ---- Register block ---- */

hw_sb *hw_sb_attach(hw_card *card, const hw_conf &conf, unsigned slices)
{
    hw_sb *e = new hw_sb;
    e->card = card;
    const hw_nand_part *part = hw_nand_find_part(conf.part.c_str());
    e->nctrl = std::max(1u, conf.controllers);
    e->nslices = slices;
    e->spc = e->nslices / e->nctrl;
    e->page_size = part ? part->page_size : 16384;
    e->rpp = e->page_size / row_bytes;
    e->rows_per_die = part ? part->schan_bytes / row_bytes : 0;
    e->rows_per_block = part ? (uint64_t)part->pages_per_block * e->rpp : 0;
    unsigned lg = 0;
    while (((uint64_t)1 << lg) < e->rows_per_die)
        lg++;
    e->w = lg + 2;
    if (int rc = hw_part_add(card, &sb_part, e)) {
        delete e;
        hw_hard_error(card, "cannot attach the superbuffer engine: %s", strerror(-rc));
        return nullptr;
    }
    for (const hw_knob_desc &k : knobs)
        hw_knob_register(card, &k, e);
    e->th = std::thread(thread_main, e);
    return e;
}

bool hw_sb_owns(uint32_t off)
{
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
    bool raise = false;
    {
        std::lock_guard<std::mutex> g(e->m);
        if (off >= hw_gen3_chunk_base && off < hw_gen3_chunk_base + 8 * hw_gen3_chunks) {
            e->chunk[(off - hw_gen3_chunk_base) / 8] = v;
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
                if (e->aq_head != e->aq_tail)
                    raise = true;
                else
                    e->armed = true;
            } else {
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
            e->doorbells.push_back(v);
            if (const char *why = doorbell_refused(e, v)) {
                hw_hard_error(e->card, "doorbell 0x%llx: %s", (unsigned long long)v, why);
                break;
            }
            if (!e->sram_bytes)
                e->sram_bytes = hw_ctrl_sram_bytes(e->card);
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
    e->paused = pause;
    e->cv.notify_all();
}

bool hw_sb_wait_idle(hw_card *card, int timeout_ms)
{
    hw_sb *e = sb_of(card);
    if (!e)
        return true;
    std::unique_lock<std::mutex> lk(e->m);
    return e->idle_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [e] {
        if (e->running)
            return e->stalled;
        return !work_ready(e);
    });
}

void hw_sb_raw_attn(hw_card *card, uint32_t word)
{
    hw_sb *e = sb_of(card);
    if (!e)
        return;
    std::lock_guard<std::mutex> g(e->m);
    e->raw_attn.push_back(word);
    e->cv.notify_all();
}

void hw_sb_raw_eqe(hw_card *card, const uint32_t w[8])
{
    hw_sb *e = sb_of(card);
    if (!e)
        return;
    std::lock_guard<std::mutex> g(e->m);
    e->raw_eqe.push_back(std::vector<uint32_t>(w, w + 8));
    e->cv.notify_all();
}

std::vector<hw_sb_event> hw_sb_log(const hw_card *card)
{
    hw_sb *e = sb_of(card);
    if (!e)
        return {};
    std::lock_guard<std::mutex> g(e->m);
    return e->log;
}

void hw_sb_log_clear(hw_card *card)
{
    if (hw_sb *e = sb_of(card)) {
        std::lock_guard<std::mutex> g(e->m);
        e->log.clear();
    }
}
