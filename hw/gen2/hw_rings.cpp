/* The queue engine of a gen2 card: rings, DMA entries, responses and the
 * card's interrupt, run on a thread of its own. */
#include "gen2/hw_rings.h"
#include "frame/hw_conf.h"

#include "frame/hw_clock.h"
#include "frame/hw_log.h"
#include "kplat/host.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>

namespace {

constexpr uint32_t ring_mask = hw_rings_ring_bytes - 1;
constexpr uint32_t req_bytes = 16, err_bytes = 32, sector = 512;
constexpr uint64_t dpp_on = 1u << 8;
constexpr uint16_t code_completion = 0x4000, code_error = 0x8000, code_misc = 0x1000;
constexpr size_t max_log = 65536;

struct post {
    uint16_t word = 0;
    uint16_t csum = 0;
    bool has_err = false;
    uint32_t err[8] = {};
};

struct ring_ctrl {
    /* Registers; outlive a reload only. */
    uint64_t op_base = 0, op_ins = 0, op_rem = 0;
    uint64_t resp_base = 0, resp_ins = 0, resp_rem = 0;
    uint64_t err_base = 0, err_ins = 0, err_rem = 0;
    uint64_t intr_enable = 0, control = 0;
    /* A group that a write left open. */
    unsigned grp_left = 0;
    uint16_t grp_tag = 0;
    bool grp_lost = false;
    std::deque<post> posts;
    /* Knobs. */
    unsigned swallow = 0, wrong_tag = 0, resp_error = 0, dpp_perturb = 0;
};

enum knob_kind { K_POST, K_ERROR, K_SWALLOW, K_WRONG_TAG, K_RESP_ERROR, K_DPP, K_UNEQUAL, K_OP_OFFSET, K_KINDS };

} // namespace

struct hw_rings_knob {
    hw_rings *r;
    knob_kind kind;
};

struct hw_rings {
    hw_card *card = nullptr;
    unsigned nctrl = 0;
    std::mutex *lock = nullptr;
    hw_rings_owner own{};
    std::unique_ptr<ring_ctrl[]> c;
    /* Card-wide interrupt state; outlives a reload only. */
    uint64_t armed = 0, raised = 0;
    unsigned irq_pending = 0;
    uint64_t irqs = 0;
    bool idle = false, stop = false;
    std::vector<hw_rings_dma> log;
    plat_clock_event *ev = nullptr;
    std::thread th;
    hw_rings_knob knobs[K_KINDS];
};

namespace {

uint64_t *reg_of(ring_ctrl &c, uint32_t off)
{
    switch (off) {
    case hw_rings_op_base: return &c.op_base;
    case hw_rings_op_ins: return &c.op_ins;
    case hw_rings_op_rem: return &c.op_rem;
    case hw_rings_resp_base: return &c.resp_base;
    case hw_rings_resp_ins: return &c.resp_ins;
    case hw_rings_resp_rem: return &c.resp_rem;
    case hw_rings_err_base: return &c.err_base;
    case hw_rings_err_ins: return &c.err_ins;
    case hw_rings_err_rem: return &c.err_rem;
    case hw_rings_intr_enable: return &c.intr_enable;
    case hw_rings_control: return &c.control;
    default: return nullptr;
    }
}

bool enabled(const hw_rings *r, unsigned i)
{
    return !r->own.v2 || (r->c[i].intr_enable & 1);
}

bool any_unequal(const hw_rings *r, unsigned *which)
{
    for (unsigned i = 0; i < r->nctrl; i++) {
        const ring_ctrl &c = r->c[i];
        if (c.op_ins != c.op_rem || c.resp_ins != c.resp_rem || c.err_ins != c.err_rem) {
            *which = i;
            return true;
        }
    }
    return false;
}

/* Lock held. */
void raise_locked(hw_rings *r)
{
    r->armed = 0;
    r->raised = 1;
    r->irq_pending++;
    r->irqs++;
}

void wake(hw_rings *r)
{
    r->idle = false;
    plat_clock_event_kick(r->ev);
}

uint16_t crc16_modbus(const uint8_t *p, size_t n)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++)
            crc = crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

void dpp_fold(uint16_t *v, const uint8_t *p, size_t n)
{
    for (size_t o = 0; o + sector <= n; o += sector)
        *v = (uint16_t)(*v - crc16_modbus(p + o, sector));
}

/* One request entry: moves its data. False when it went wrong (a hard error
 * was raised). */
bool run_entry(hw_rings *r, unsigned ci, uint64_t w0, uint64_t w1, uint16_t *dpp)
{
    unsigned m = (unsigned)(w0 >> 60), op = (unsigned)(w0 >> 48) & 0xFF;
    unsigned addr = (unsigned)(w0 >> 32) & 0xFFFF;
    unsigned word = r->own.v2 ? addr & 0x3FFF : addr & 0x1FFF;
    unsigned ch = r->own.v2 ? (addr >> 14) & 3 : (addr >> 13) & 3;
    uint64_t bus = w1 & ((1ULL << 48) - 1);
    uint32_t len = (uint32_t)(w1 >> 48) * 64;
    unsigned wr_op = r->own.v2 ? 0x49 : 0x4B, rd_op = r->own.v2 ? 0x09 : 0x0B;
    if (op != wr_op && op != rd_op) {
        hw_hard_error(r->card, "controller %u: request operation 0x%02x is not modelled", ci, op);
        return false;
    }
    if (m >= r->own.metas || (uint64_t)word + len / 8 > r->own.sram_words) {
        hw_hard_error(r->card,
                      "controller %u: DMA outside SRAM (meta slice %u, channel %u, word %u, %u bytes; %u metas of %u words)",
                      ci, m, ch, word, len, r->own.metas, r->own.sram_words);
        return false;
    }
    {
        std::lock_guard<std::mutex> g(*r->lock);
        if (r->log.size() >= max_log)
            r->log.erase(r->log.begin(), r->log.begin() + max_log / 2);
        r->log.push_back({ci, m, ch, (uint8_t)op, word, (uint16_t)(w0 & 0xFFF), bus, len});
    }
    std::vector<uint8_t> buf(len);
    if (op == wr_op) {
        if (hw_dma_read(r->card, bus, buf.data(), len))
            return false;
        std::lock_guard<std::mutex> g(*r->lock);
        for (uint32_t k = 0; k < len / 8; k++) {
            uint64_t v;
            memcpy(&v, &buf[k * 8], 8);
            r->own.sram_put(r->own.ctx, ci, m, ch, word + k, v);
        }
    } else {
        {
            std::lock_guard<std::mutex> g(*r->lock);
            for (uint32_t k = 0; k < len / 8; k++) {
                uint64_t v = r->own.sram_get(r->own.ctx, ci, m, ch, word + k);
                memcpy(&buf[k * 8], &v, 8);
            }
        }
        if (hw_dma_write(r->card, bus, buf.data(), len))
            return false;
    }
    dpp_fold(dpp, buf.data(), len);
    return true;
}

/* Runs the request ring from its removal register to `ins`; the responses
 * go out only after all of it. */
void run_requests(hw_rings *r, unsigned ci, uint64_t base, uint64_t rem, uint64_t ins)
{
    std::vector<post> out;
    uint16_t dpp = 0xFFFF;
    bool dead = false;
    for (uint64_t pos = rem; pos != ins; pos = (pos + req_bytes) & ring_mask) {
        uint64_t w[2];
        if (hw_dma_read(r->card, base + pos, w, sizeof(w))) {
            dead = true;
            break;
        }
        ring_ctrl &c = r->c[ci];
        bool swallowed = false;
        {
            std::lock_guard<std::mutex> g(*r->lock);
            if (c.swallow) {
                c.swallow--;
                swallowed = true;
            }
            if (!c.grp_left) {
                c.grp_left = (unsigned)(w[0] >> 13) & 7;
                c.grp_tag = (uint16_t)(w[0] & 0xFFF);
                c.grp_lost = false;
                if (!c.grp_left) {
                    hw_hard_error(r->card, "controller %u: request entry at 0x%llx starts a group of 0 entries", ci,
                                  (unsigned long long)pos);
                    c.grp_left = 1;
                }
            }
        }
        bool ok = swallowed || run_entry(r, ci, w[0], w[1], &dpp);
        std::lock_guard<std::mutex> g(*r->lock);
        if (swallowed || !ok)
            c.grp_lost = true;
        if (--c.grp_left == 0 && !c.grp_lost) {
            post p;
            uint16_t tag = c.grp_tag;
            if (c.wrong_tag) {
                c.wrong_tag--;
                tag = (tag + 8) & 0xFFF;
            }
            p.word = code_completion | tag;
            if (c.resp_error) {
                c.resp_error--;
                p.word = code_error | code_completion | tag;
                p.has_err = true;
                p.err[0] = tag;
                p.err[7] = 0xFFu << 24;
            }
            out.push_back(p);
        }
    }
    std::lock_guard<std::mutex> g(*r->lock);
    ring_ctrl &c = r->c[ci];
    if (!dead)
        c.op_rem = ins;
    for (post &p : out) {
        p.csum = dpp;
        if (c.dpp_perturb) {
            c.dpp_perturb--;
            p.csum++;
        }
        c.posts.push_back(p);
    }
}

/* Posts what the controller's rings have room for; true when one went out. */
bool post_some(hw_rings *r, unsigned ci)
{
    bool any = false;
    for (;;) {
        post p;
        uint64_t rb, ri, eb, ei;
        unsigned es;
        {
            std::lock_guard<std::mutex> g(*r->lock);
            ring_ctrl &c = r->c[ci];
            if (c.posts.empty())
                return any;
            p = c.posts.front();
            es = r->own.v2 && (r->own.dpp(r->own.ctx, ci) & dpp_on) ? 4 : 2;
            rb = c.resp_base;
            ri = c.resp_ins;
            eb = c.err_base;
            ei = c.err_ins;
            /* An unprogrammed ring holds its posts as a full one does. */
            if (!rb || ((ri + es) & ring_mask) == c.resp_rem)
                return any;
            if (p.has_err && (!eb || ((ei + err_bytes) & ring_mask) == c.err_rem))
                return any;
            c.posts.pop_front();
        }
        if (p.has_err) {
            uint8_t e[err_bytes];
            for (int k = 0; k < 8; k++)
                for (int b = 0; b < 4; b++)
                    e[k * 4 + b] = (uint8_t)(p.err[k] >> (8 * b));
            if (hw_dma_write(r->card, eb + ei, e, sizeof(e)))
                continue;
            std::lock_guard<std::mutex> g(*r->lock);
            r->c[ci].err_ins = (ei + err_bytes) & ring_mask;
        }
        uint8_t cs[2] = {(uint8_t)p.csum, (uint8_t)(p.csum >> 8)};
        uint8_t wd[2] = {(uint8_t)p.word, (uint8_t)(p.word >> 8)};
        if (es == 4 && hw_dma_write(r->card, rb + ri + 2, cs, 2))
            continue;
        if (hw_dma_write(r->card, rb + ri, wd, 2))
            continue;
        std::lock_guard<std::mutex> g(*r->lock);
        r->c[ci].resp_ins = (ri + es) & ring_mask;
        if (r->armed && enabled(r, ci))
            raise_locked(r);
        any = true;
    }
}

void worker(hw_rings *r)
{
    for (;;) {
        uint64_t deadline;
        bool worked = false;
        std::vector<unsigned> misc;
        struct job {
            unsigned ci;
            uint64_t base, rem, ins;
        };
        std::vector<job> jobs;
        {
            std::lock_guard<std::mutex> g(*r->lock);
            if (r->stop)
                return;
            deadline = r->own.tick(r->own.ctx, hw_now_ns(), &misc);
            for (unsigned ci : misc)
                if (ci < r->nctrl)
                    r->c[ci].posts.push_back(post{code_misc});
            for (unsigned i = 0; i < r->nctrl; i++)
                if (r->c[i].op_rem != r->c[i].op_ins)
                    jobs.push_back({i, r->c[i].op_base, r->c[i].op_rem, r->c[i].op_ins});
        }
        for (const job &j : jobs) {
            run_requests(r, j.ci, j.base, j.rem, j.ins);
            worked = true;
        }
        for (unsigned i = 0; i < r->nctrl; i++)
            worked |= post_some(r, i);
        unsigned raise;
        {
            std::lock_guard<std::mutex> g(*r->lock);
            raise = r->irq_pending;
            r->irq_pending = 0;
        }
        for (; raise; raise--)
            hw_msi_raise(r->card);
        if (worked || !misc.empty())
            continue;
        {
            std::lock_guard<std::mutex> g(*r->lock);
            if (r->stop)
                return;
            bool more = r->irq_pending;
            for (unsigned i = 0; i < r->nctrl; i++)
                more |= r->c[i].op_rem != r->c[i].op_ins;
            if (more)
                continue;
            r->idle = true;
        }
        plat_clock_event_wait(r->ev, deadline);
    }
}

/* ---- Knobs ---- */

int knob_set(hw_card *, void *ctx, const std::vector<std::string> &args, std::string *err)
{
    hw_rings_knob *k = static_cast<hw_rings_knob *>(ctx);
    hw_rings *r = k->r;
    uint64_t ci = 0, v = 0;
    if (args.empty() || !hw_parse_num(args[0], r->nctrl - 1u, &ci)) {
        *err = "takes a controller first";
        return -EINVAL;
    }
    std::lock_guard<std::mutex> g(*r->lock);
    ring_ctrl &c = r->c[ci];
    switch (k->kind) {
    case K_POST:
        if (args.size() != 2 || !hw_parse_num(args[1], 0xFFFF, &v)) {
            *err = "takes CTRL WORD";
            return -EINVAL;
        }
        c.posts.push_back(post{(uint16_t)v});
        break;
    case K_ERROR: {
        if (args.size() < 2 || args.size() > 9 || !hw_parse_num(args[1], 0xFFFF, &v) || (v != 0x8000 && v != 0xC000)) {
            *err = "takes CTRL 0x8000|0xC000 [W0..W6]";
            return -EINVAL;
        }
        post p;
        p.word = (uint16_t)v;
        p.has_err = true;
        for (size_t i = 2; i < args.size(); i++) {
            uint64_t w;
            if (!hw_parse_num(args[i], 0xFFFFFFFF, &w)) {
                *err = "bad word " + args[i];
                return -EINVAL;
            }
            p.err[i - 2] = (uint32_t)w;
        }
        p.err[7] = 0xFFu << 24;
        c.posts.push_back(p);
        break;
    }
    case K_SWALLOW:
    case K_WRONG_TAG:
    case K_RESP_ERROR:
    case K_DPP: {
        if (args.size() != 2 || !hw_parse_num(args[1], 1000000, &v)) {
            *err = "takes CTRL N";
            return -EINVAL;
        }
        unsigned *n = k->kind == K_SWALLOW ? &c.swallow
                      : k->kind == K_WRONG_TAG ? &c.wrong_tag
                      : k->kind == K_RESP_ERROR ? &c.resp_error
                                                : &c.dpp_perturb;
        *n = (unsigned)v;
        break;
    }
    case K_UNEQUAL:
        if (args.size() == 2 && args[1] == "op")
            c.op_rem = (c.op_rem + 0x20) & ring_mask;
        else if (args.size() == 2 && args[1] == "resp")
            c.resp_ins = (c.resp_ins + 0x20) & ring_mask;
        else if (args.size() == 2 && args[1] == "err")
            c.err_ins = (c.err_ins + 0x20) & ring_mask;
        else {
            *err = "takes CTRL op|resp|err";
            return -EINVAL;
        }
        break;
    case K_OP_OFFSET:
        if (args.size() != 2 || !hw_parse_num(args[1], ring_mask, &v) || v % req_bytes) {
            *err = "takes CTRL OFFSET (16-byte aligned, below 64 KB)";
            return -EINVAL;
        }
        c.op_ins = c.op_rem = v;
        break;
    default:
        return -EINVAL;
    }
    wake(r);
    return 0;
}

void knob_clear(hw_card *, void *ctx)
{
    hw_rings_knob *k = static_cast<hw_rings_knob *>(ctx);
    hw_rings *r = k->r;
    std::lock_guard<std::mutex> g(*r->lock);
    for (unsigned i = 0; i < r->nctrl; i++) {
        ring_ctrl &c = r->c[i];
        switch (k->kind) {
        case K_SWALLOW: c.swallow = 0; break;
        case K_WRONG_TAG: c.wrong_tag = 0; break;
        case K_RESP_ERROR: c.resp_error = 0; break;
        case K_DPP: c.dpp_perturb = 0; break;
        default: break;
        }
    }
}

std::string knob_show(hw_card *, void *ctx)
{
    hw_rings_knob *k = static_cast<hw_rings_knob *>(ctx);
    hw_rings *r = k->r;
    std::lock_guard<std::mutex> g(*r->lock);
    std::string out;
    for (unsigned i = 0; i < r->nctrl; i++) {
        const ring_ctrl &c = r->c[i];
        unsigned n = k->kind == K_SWALLOW     ? c.swallow
                     : k->kind == K_WRONG_TAG  ? c.wrong_tag
                     : k->kind == K_RESP_ERROR ? c.resp_error
                     : k->kind == K_DPP        ? c.dpp_perturb
                                               : 0;
        if (n)
            out += (out.empty() ? "" : ", ") + std::to_string(i) + ": " + std::to_string(n) + " left";
    }
    return out.empty() ? "none" : out;
}

const hw_knob_desc knob_descs[K_KINDS] = {
    {"ring-post", "CTRL WORD", knob_set, nullptr, knob_show},
    {"ring-error", "CTRL 0x8000|0xC000 [W0..W6]", knob_set, nullptr, knob_show},
    {"dma-swallow", "CTRL N", knob_set, knob_clear, knob_show},
    {"resp-wrong-tag", "CTRL N", knob_set, knob_clear, knob_show},
    {"resp-error", "CTRL N", knob_set, knob_clear, knob_show},
    {"dpp-perturb", "CTRL N", knob_set, knob_clear, knob_show},
    {"ring-unequal", "CTRL op|resp|err", knob_set, nullptr, knob_show},
    {"ring-op-offset", "CTRL OFFSET", knob_set, nullptr, knob_show},
};

hw_rings *rings_of(const hw_card *card)
{
    return static_cast<hw_rings *>(hw_part_find(card, "rings"));
}

void part_destroy(void *)
{
    /* Owned by the controller part, which destroys it. */
}

const hw_part_desc rings_part = {"rings", nullptr, part_destroy};

} // namespace

hw_rings *hw_rings_create(hw_card *card, unsigned nctrl, std::mutex *lock, const hw_rings_owner &owner)
{
    hw_rings *r = new hw_rings;
    r->card = card;
    r->nctrl = nctrl;
    r->lock = lock;
    r->own = owner;
    r->c.reset(new ring_ctrl[nctrl]);
    r->ev = plat_clock_event_create();
    hw_part_add(card, &rings_part, r);
    r->th = std::thread(worker, r);
    return r;
}

void hw_rings_destroy(hw_rings *r)
{
    if (!r)
        return;
    {
        std::lock_guard<std::mutex> g(*r->lock);
        r->stop = true;
    }
    plat_clock_event_kick(r->ev);
    if (r->th.joinable())
        r->th.join();
    plat_clock_event_destroy(r->ev);
    delete r;
}

void hw_rings_register_knobs(hw_rings *r)
{
    for (int k = 0; k < K_KINDS; k++) {
        r->knobs[k] = {r, (knob_kind)k};
        hw_knob_register(r->card, &knob_descs[k], &r->knobs[k]);
    }
}

void hw_rings_retain(hw_rings *r)
{
    static const std::pair<uint32_t, const char *> regs[] = {
        {hw_rings_op_base, "operationqueueptrbase"},
        {hw_rings_op_ins, "operationqueueinsertionptr"},
        {hw_rings_op_rem, "operationqueueremovalpointer"},
        {hw_rings_resp_base, "responsequeueptrbase"},
        {hw_rings_resp_ins, "responsequeueinsertionptr"},
        {hw_rings_resp_rem, "responsequeueremovalpointer"},
        {hw_rings_err_base, "errqueueptrbase"},
        {hw_rings_err_ins, "errqueueinsertionptr"},
        {hw_rings_err_rem, "errqueueremovalpointer"},
        {hw_rings_intr_enable, "respqueueintrenable"},
        {hw_rings_control, "queueprocesscontrol"},
    };
    char name[64];
    for (unsigned i = 0; i < r->nctrl; i++)
        for (const auto &reg : regs) {
            snprintf(name, sizeof(name), "ctrl%u.%s", i, reg.second);
            hw_retain(r->card, name, false, reg_of(r->c[i], reg.first), 0);
        }
    hw_retain(r->card, "queues.armed", false, &r->armed, 0);
    hw_retain(r->card, "queues.raised", false, &r->raised, 0);
}

void hw_rings_power(hw_rings *r, bool)
{
    for (unsigned i = 0; i < r->nctrl; i++) {
        ring_ctrl &c = r->c[i];
        unsigned s = c.swallow, t = c.wrong_tag, e = c.resp_error, d = c.dpp_perturb;
        c = ring_ctrl{};
        c.swallow = s;
        c.wrong_tag = t;
        c.resp_error = e;
        c.dpp_perturb = d;
    }
    r->armed = r->raised = 0;
    r->irq_pending = 0;
}

bool hw_rings_owns(uint32_t off)
{
    ring_ctrl c;
    return off == hw_rings_intr_status || reg_of(c, off);
}

uint64_t hw_rings_reg_read(hw_rings *r, unsigned ci, uint32_t off)
{
    if (off == hw_rings_intr_status)
        return r->raised;
    if (off == hw_rings_intr_enable && !r->own.v2)
        return 1;
    uint64_t *reg = reg_of(r->c[ci], off);
    return reg ? *reg : 0;
}

void hw_rings_reg_write(hw_rings *r, unsigned ci, uint32_t off, uint64_t v)
{
    ring_ctrl &c = r->c[ci];
    switch (off) {
    case hw_rings_intr_status:
        if (v & 1) {
            r->raised = 0;
            r->armed = 1;
            unsigned which;
            if (any_unequal(r, &which) && enabled(r, which))
                raise_locked(r);
        }
        break;
    case hw_rings_op_rem:
    case hw_rings_err_ins:
        return;             /* the engine's own */
    case hw_rings_op_ins:
        if (v > ring_mask || v % req_bytes) {
            hw_hard_error(r->card, "controller %u: operationqueueinsertionptr 0x%llx is not a 16-byte offset in the ring",
                          ci, (unsigned long long)v);
            return;
        }
        c.op_ins = v;
        break;
    case hw_rings_resp_ins:
    case hw_rings_resp_rem:
    case hw_rings_err_rem:
        *reg_of(c, off) = v & ring_mask;
        break;
    default:
        if (uint64_t *reg = reg_of(c, off))
            *reg = v;
        return;
    }
    wake(r);
}

void hw_rings_post_misc(hw_rings *r, unsigned ci)
{
    if (ci >= r->nctrl)
        return;
    r->c[ci].posts.push_back(post{code_misc});
    wake(r);
}

void hw_rings_kick(hw_rings *r)
{
    r->idle = false;
    plat_clock_event_kick(r->ev);
}

/* ---- Introspection ---- */

hw_rings_regs hw_rings_get(const hw_card *card, unsigned ci)
{
    hw_rings *r = rings_of(card);
    if (!r || ci >= r->nctrl)
        return {};
    std::lock_guard<std::mutex> g(*r->lock);
    const ring_ctrl &c = r->c[ci];
    return {c.op_base, c.op_ins, c.op_rem, c.resp_base, c.resp_ins, c.resp_rem, c.err_base, c.err_ins, c.err_rem,
            hw_rings_reg_read(r, ci, hw_rings_intr_enable), r->armed != 0, r->raised != 0};
}

std::vector<hw_rings_dma> hw_rings_dma_log(const hw_card *card)
{
    hw_rings *r = rings_of(card);
    if (!r)
        return {};
    std::lock_guard<std::mutex> g(*r->lock);
    return r->log;
}

void hw_rings_dma_log_clear(hw_card *card)
{
    hw_rings *r = rings_of(card);
    if (!r)
        return;
    std::lock_guard<std::mutex> g(*r->lock);
    r->log.clear();
}

uint64_t hw_rings_irqs(const hw_card *card)
{
    hw_rings *r = rings_of(card);
    if (!r)
        return 0;
    std::lock_guard<std::mutex> g(*r->lock);
    return r->irqs;
}

bool hw_rings_wait_idle(hw_card *card, int timeout_ms)
{
    hw_rings *r = rings_of(card);
    if (!r)
        return true;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(*r->lock);
            if (r->idle)
                return true;
        }
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}
