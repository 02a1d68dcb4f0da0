/* The queue engine of a gen2 card: rings, DMA entries, responses and the
 * card's interrupt, run on a thread of its own. */
#include "gen2/hw_rings.h"
#include "gen2/hw_exec_int.h"
#include "frame/hw_conf.h"

#include "frame/hw_clock.h"
#include "frame/hw_log.h"
#include "kplat/host.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>

namespace {

// The mask wraps a byte offset within a ring, which works because the ring size is a power of two
// (64 KB): 0xFFF0 + 16 = 0x10000 becomes 0.
constexpr uint32_t ring_mask = hw_rings_ring_bytes - 1;
constexpr uint32_t req_bytes = 16, err_bytes = 32, sector = 512;
constexpr uint64_t dpp_on = 1u << 8;
constexpr uint16_t code_completion = 0x4000, code_error = 0x8000, code_misc = 0x1000;
constexpr size_t max_log = 65536;

using post = hw_exec_post;

// One controller's queue state. Its fields are shared under the card lock, but the engine drops
// that lock around memory access and execution, so whatever it read beforehand has to be checked
// again afterwards.
struct ring_ctrl {
    /* Registers; outlive a reload only. */
    uint64_t op_base = 0, op_ins = 0, op_rem = 0;
    uint64_t resp_base = 0, resp_ins = 0, resp_rem = 0;
    uint64_t err_base = 0, err_ins = 0, err_rem = 0;
    uint64_t intr_enable = 0, control = 0;
    /* What each insertion-pointer write published: [from, to). */
    std::deque<std::pair<uint64_t, uint64_t>> bells;
    /* The write being run (the engine's thread only). */
    bool in_batch = false;
    // b_pos walks from op_rem to b_end while op_rem itself stays put, so the host sees a whole
    // write retired at once and not op by op.
    uint64_t b_pos = 0, b_end = 0;
    unsigned b_gen = 0;
    hw_exec_batch batch;
    // A batch remembers the value it started under in b_gen. An op that was running without the
    // lock compares the two on its return and discards its result if they differ.
    unsigned gen = 0;                   /* bumped when power or a knob drops the write */
    // Keeps the worker from retrying a failing read in a tight loop. A register write or a knob
    // clears it.
    bool stuck = false;                 /* the ring could not be read */
    std::deque<post> posts;
    /* The next slot's word 0 is not yet zeroed by the host: posts wait. */
    bool slot_busy = false;
    /* Knobs. */
    unsigned swallow = 0, wrong_tag = 0, resp_error = 0, dpp_perturb = 0;
};

// The thread, its wake-up event and its idle state. idle is atomic because wake() may clear it
// without the lock.
struct ring_engine {
    plat_clock_event *ev = nullptr;
    std::thread th;
    std::atomic<bool> idle{false};
    /* Host-clock time its timers are next due as it went idle (lock). */
    uint64_t due = ~0ULL;
};

enum knob_kind { K_POST, K_ERROR, K_SWALLOW, K_WRONG_TAG, K_RESP_ERROR, K_DPP, K_UNEQUAL, K_OP_OFFSET, K_KINDS };

} // namespace

// The context handed to the knob callbacks. The entries live inside hw_rings, so their addresses
// hold for as long as the rings do.
struct hw_rings_knob {
    hw_rings *r;
    knob_kind kind;
};

struct hw_rings {
    hw_card *card = nullptr;
    unsigned nctrl = 0;
    // The card's lock, borrowed from the creator and shared with the executor.
    std::mutex *lock = nullptr;
    hw_rings_owner own{};
    hw_exec *exec = nullptr;
    std::unique_ptr<ring_ctrl[]> c;
    /* Card-wide interrupt state; outlives a reload only. */
    uint64_t armed = 0, raised = 0;
    // Interrupts decided on under the lock but not yet delivered. The workers take this count and
    // raise the messages once they have let go of the lock.
    unsigned irq_pending = 0;
    uint64_t irqs = 0;
    /* Idle is only declared when no wake came in since the worker last
     * looked for work: a wake from a caller that holds no lock races it. */
    std::atomic<uint64_t> kicks{0};
    bool stop = false;
    std::vector<hw_rings_dma> log;
    /* One engine per controller: the controllers run side by side, each
     * ring in its own order. The first also serves the timers. */
    std::unique_ptr<ring_engine[]> eng;
    std::condition_variable idle_cv;    /* with *lock: an engine went idle */
    hw_rings_knob knobs[K_KINDS];
};

namespace {

// Maps a register offset to its storage. The interrupt status register is absent because it is
// card-wide and handled by the callers, who also rely on null for an offset that is not a ring
// register.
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

// Cards that are not V2 have no working enable bit and count as enabled; on V2 bit 0 of the
// controller's own register decides.
bool enabled(const hw_rings *r, unsigned i)
{
    return !r->own.v2 || (r->c[i].intr_enable & 1);
}

// A ring with differing insertion and removal pointers still holds something unconsumed. The
// search stops at the lowest such controller; *which is left untouched when the result is false.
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
    // Interrupts are one-shot: raising one disarms the card, so later responses add no further
    // interrupt until the host writes bit 0 of the status register.
    r->armed = 0;
    r->raised = 1;
    r->irq_pending++;
    r->irqs++;
}

void wake(hw_rings *r)
{
    // The count goes up before the engines are kicked. A worker that has already looked for work
    // then finds the count changed and looks again instead of going idle.
    r->kicks.fetch_add(1);
    for (unsigned i = 0; i < r->nctrl; i++) {
        r->eng[i].idle = false;
        plat_clock_event_kick(r->eng[i].ev);
    }
}

bool in_range(uint64_t from, uint64_t to, uint64_t pos)
{
    // The range is half-open and may wrap. From 0xFFE0 to 0x20, the offsets 0xFFF0 and 0x10 are
    // inside and 0x20 is not; equal ends make an empty range.
    return from <= to ? pos >= from && pos < to : pos >= from || pos < to;
}

/* Starts the next insertion-pointer write's ops, if any (lock held). */
bool start_batch(hw_rings *r, unsigned ci)
{
    ring_ctrl &c = r->c[ci];
    // True here means a batch is already under way, for instance one whose op was held, and it
    // resumes at b_pos.
    if (c.in_batch || c.op_rem == c.op_ins)
        return c.in_batch;
    // Published ranges that no longer contain the removal pointer are stale and are dropped. If
    // none is left, the batch runs up to the current insertion pointer.
    while (!c.bells.empty() && !in_range(c.bells.front().first, c.bells.front().second, c.op_rem))
        c.bells.pop_front();
    c.b_pos = c.op_rem;
    c.b_end = c.bells.empty() ? c.op_ins : c.bells.front().second;
    c.b_gen = c.gen;
    c.batch = hw_exec_batch{};
    c.in_batch = true;
    return true;
}

/* Ends a write: the removal register moves, then its posts queue up (lock held). */
void end_batch(hw_rings *r, unsigned ci)
{
    ring_ctrl &c = r->c[ci];
    // The removal pointer moves before the posts are queued, so by the time the host sees a
    // completion the pointer already covers its op.
    c.op_rem = c.b_end;
    if (!c.bells.empty())
        c.bells.pop_front();
    c.in_batch = false;
    for (post &p : c.batch.posts) {
        if (p.completion) {
            // The checksum over the whole write is known only now that its last op has run, so
            // posts that ask for it are filled in here.
            if (p.whole)
                p.csum = c.batch.whole;
            // Shifts the low 12 bits by 8, wrapping within them, and rebuilds the rest of the
            // word: 0x4005 becomes 0x400D and 0x4FFC becomes 0x4004.
            if (c.wrong_tag) {
                c.wrong_tag--;
                p.word = (uint16_t)(0x4000 | ((p.word + 8) & 0xFFF));
            }
            // Comes after the tag change, so the error entry's first word carries the same low 12
            // bits as the response that goes out.
            if (c.resp_error) {
                c.resp_error--;
                p.word |= code_error;
                p.has_err = true;
                memset(p.err, 0, sizeof(p.err));
                p.err[0] = p.word & 0xFFF;
                p.err[7] = 0xFFu << 24;
            }
            // Applied after the whole-write checksum was assigned, which would otherwise overwrite
            // the change.
            if (c.dpp_perturb) {
                c.dpp_perturb--;
                p.csum++;
            }
        }
        c.posts.push_back(p);
    }
    c.batch.posts.clear();
}

/* Runs ops of the controller's current write until it ends or its executor
 * holds; true when an op ran. */
bool run_requests(hw_rings *r, unsigned ci)
{
    bool ran = false;
    for (;;) {
        uint64_t base, pos, bell;
        unsigned gen;
        bool swallowed = false;
        {
            // The lock covers just the choice of the next op. Reading and running it happen
            // unlocked, so register accesses are not held up by a long transfer.
            std::lock_guard<std::mutex> g(*r->lock);
            ring_ctrl &c = r->c[ci];
            if (!start_batch(r, ci))
                return ran;
            // A batch with nothing left is closed here, and the loop goes on to the next published
            // write.
            if (c.b_pos == c.b_end) {
                end_batch(r, ci);
                continue;
            }
            base = c.op_base;
            pos = c.b_pos;
            bell = c.b_end;
            gen = c.b_gen;
            // A swallowed op skips the executor but still advances the ring, so it yields no posts
            // and no log entry. The count is used up when the op is picked.
            if (c.swallow) {
                c.swallow--;
                swallowed = true;
            }
        }
        uint64_t w[2];
        if (hw_dma_read(r->card, base + pos, w, sizeof(w))) {
            /* The ring cannot be read: nothing of it runs, and nothing is
             * tried again until the host writes a ring register. */
            std::lock_guard<std::mutex> g(*r->lock);
            ring_ctrl &c = r->c[ci];
            // The write may have been dropped during the read. Marking the ring stuck is right
            // only if this is still the batch that the failed read belonged to.
            if (c.in_batch && c.b_gen == gen) {
                c.in_batch = false;
                c.batch = hw_exec_batch{};
                c.stuck = true;
            }
            return ran;
        }
        hw_rings_dma dma{};
        bool is_dma = false;
        hw_exec_result res = HW_EXEC_RAN;
        hw_exec_batch scratch;
        if (!swallowed)
            res = hw_exec_run(r->exec, ci, w[0], w[1], pos, bell, &scratch, &dma, &is_dma);
        std::lock_guard<std::mutex> g(*r->lock);
        ring_ctrl &c = r->c[ci];
        if (!c.in_batch || c.b_gen != gen || c.gen != gen)
            return ran;                 /* power or a knob dropped the write */
        // Takes off the total as much as this op's value lies below 0xFFFF. With a total of 0xF000
        // and an op value of 0xFFF0, 0xF is subtracted and 0xEFF1 remains.
        c.batch.whole = (uint16_t)(c.batch.whole - (uint16_t)(0xFFFF - scratch.whole));
        for (post &p : scratch.posts)
            c.batch.posts.push_back(p);
        // A held op leaves b_pos where it is, so the same entry is read and run again later. Posts
        // and checksum from this pass have already been added to the batch.
        if (res == HW_EXEC_HELD)
            return ran;
        ran = true;
        if (is_dma) {
            // At 65536 entries the older half is discarded in one go, which keeps the log bounded
            // without shifting it on each append.
            if (r->log.size() >= max_log)
                r->log.erase(r->log.begin(), r->log.begin() + max_log / 2);
            r->log.push_back(dma);
        }
        c.b_pos = (c.b_pos + req_bytes) & ring_mask;
        if (c.b_pos == c.b_end)
            end_batch(r, ci);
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
            // With the mode bit set on a V2 card an entry is 4 bytes, the word and then a
            // checksum; otherwise it is the 2-byte word alone. The setting is read afresh for each
            // post.
            es = r->own.v2 && (r->own.dpp(r->own.ctx, ci) & dpp_on) ? 4 : 2;
            rb = c.resp_base;
            ri = c.resp_ins;
            eb = c.err_base;
            // The offsets are copied under the lock and used after it is released. A host that
            // reprograms the ring meanwhile is caught by the comparison further down.
            ei = c.err_ins;
            /* An unprogrammed ring holds its posts as a full one does. */
            if (!rb || ((ri + es) & ring_mask) == c.resp_rem)
                return any;
            // Room in the error ring is checked before either ring is touched, so an error
            // response does not go out ahead of an entry that has no place. One slot stays free:
            // with removal at 0, insertion at 0xFFE0 already counts as full.
            if (p.has_err && (!eb || ((ei + err_bytes) & ring_mask) == c.err_rem))
                return any;
        }
        /* An entry the host has not consumed (word 0 still set) is never
         * overwritten, whatever the removal register says. Only this thread
         * takes posts, so the front is still p. */
        uint8_t cur[2] = {0, 0};
        bool unreadable = hw_dma_read(r->card, rb + ri, cur, sizeof(cur)) != 0;
        bool busy = !unreadable && (cur[0] | cur[1]);
        {
            std::lock_guard<std::mutex> g(*r->lock);
            ring_ctrl &c = r->c[ci];
            // Kept for the worker, which polls while a slot is busy because no register write
            // announces that the host has cleared it.
            c.slot_busy = busy;
            if (busy)
                return any;
            // The host moved the ring during the read, so the slot just examined is no longer the
            // next one. The post stays queued and the loop starts over with the new values.
            if (c.resp_base != rb || c.resp_ins != ri || c.posts.empty())
                continue;
            // Taken off before the writes, so a post whose memory write fails is lost and not
            // repeated.
            c.posts.pop_front();
        }
        if (unreadable)
            continue;           /* a hard error already: the post is lost */
        // The error entry and its insertion pointer go out before the response, so a host that
        // finds the response can already read its error details.
        if (p.has_err) {
            uint8_t e[err_bytes];
            // Lays the words out low byte first whatever the host's byte order; the top byte of
            // word 7 lands in byte 31.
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
        // The checksum is written before word 0. A non-zero word 0 is what marks the slot as
        // filled, so the host must not see it while the checksum is still old.
        if (es == 4 && hw_dma_write(r->card, rb + ri + 2, cs, 2))
            continue;
        if (hw_dma_write(r->card, rb + ri, wd, 2))
            continue;
        {
            std::lock_guard<std::mutex> g(*r->lock);
            // The pointer moves after the entry is in memory, and the interrupt is decided under
            // the same lock, so a host re-arming at this moment either sees the unequal pointers
            // or gets this interrupt.
            r->c[ci].resp_ins = (ri + es) & ring_mask;
            r->eng[ci].idle = false;
            if (r->armed && enabled(r, ci))
                raise_locked(r);
        }
        // A 2-byte entry carried no checksum to the host, so the executor is told of none either.
        if (es != 4)
            p.csum = 0;
        hw_exec_posted(r->exec, ci, p);
        any = true;
    }
}

/* The engine of controller `me` (and, for the first, of the timers). */
void worker(hw_rings *r, unsigned me)
{
    ring_engine &e = r->eng[me];
    ring_ctrl &c = r->c[me];
    /* The card's messages interrupt the host here, with no lock held: the
     * handlers run on this thread before it goes on. */
    plat_irq_deliver_here(true);
    char name[16];
    snprintf(name, sizeof(name), "hw_ring%u", me);
    pthread_setname_np(pthread_self(), name);
    for (;;) {
        uint64_t deadline = ~0ULL;
        bool worked = false, job;
        std::vector<unsigned> misc;
        // Sampled before looking for work. If it has changed by the time the worker wants to go
        // idle, something arrived in between and the loop runs again.
        const uint64_t seen = r->kicks.load();
        {
            std::lock_guard<std::mutex> g(*r->lock);
            if (r->stop)
                return;
            // The timers are card-wide, so one engine serves them. It queues the resulting posts
            // on the controllers they belong to and kicks their engines; the other engines keep a
            // deadline of "none".
            if (me == 0) {
                deadline = r->own.tick(r->own.ctx, hw_now_ns(), &misc);
                for (unsigned ci : misc)
                    if (ci < r->nctrl) {
                        r->c[ci].posts.push_back(post{code_misc});
                        r->eng[ci].idle = false;
                        plat_clock_event_kick(r->eng[ci].ev);
                    }
            }
            // A held op keeps in_batch set, so it counts as work even though no pointer has moved.
            job = (c.op_rem != c.op_ins || c.in_batch) && !c.stuck;
        }
        if (job && !hw_exec_blocked(r->exec, me))
            worked |= run_requests(r, me);
        worked |= post_some(r, me);
        unsigned raise;
        {
            std::lock_guard<std::mutex> g(*r->lock);
            // The count is card-wide and whichever worker comes first takes all of it. Reading and
            // zeroing under one lock keeps two workers from delivering the same interrupt.
            raise = r->irq_pending;
            r->irq_pending = 0;
        }
        for (; raise; raise--)
            hw_msi_raise(r->card);
        if (worked || !misc.empty())
            continue;
        const bool blocked = hw_exec_blocked(r->exec, me);
        bool busy_slot;
        {
            std::lock_guard<std::mutex> g(*r->lock);
            if (r->stop)
                return;
            // Work is checked again under the lock, since the interrupt handlers that just ran on
            // this thread may have written registers.
            bool more = r->irq_pending || ((c.op_rem != c.op_ins || c.in_batch) && !blocked && !c.stuck);
            if (more || r->kicks.load() != seen)
                continue;
            e.idle = true;
            e.due = deadline;
            r->idle_cv.notify_all();
            // The engine counts as idle even with posts held back by a busy slot or a full ring:
            // it is waiting for the host and has nothing to do itself.
            busy_slot = c.slot_busy && !c.posts.empty();
        }
        /* The host zeroes word 0 without telling the card: look again soon,
         * in real time, since nothing else wakes us for it. */
        if (busy_slot) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        plat_clock_event_wait(e.ev, deadline);
    }
}

/* ---- Knobs ---- */

int knob_set(hw_card *, void *ctx, const std::vector<std::string> &args, std::string *err)
{
    hw_rings_knob *k = static_cast<hw_rings_knob *>(ctx);
    hw_rings *r = k->r;
    uint64_t ci = 0, v = 0;
    /* Every knob leaves the ring to be read again. */
    if (args.empty() || !hw_parse_num(args[0], r->nctrl - 1u, &ci)) {
        *err = "takes a controller first";
        return -EINVAL;
    }
    std::lock_guard<std::mutex> g(*r->lock);
    ring_ctrl &c = r->c[ci];
    // Cleared under the lock before the kind's own arguments are checked, so even a rejected
    // command lets the ring be read again.
    c.stuck = false;
    switch (k->kind) {
    case K_POST:
        if (args.size() != 2 || !hw_parse_num(args[1], 0xFFFF, &v)) {
            *err = "takes CTRL WORD";
            return -EINVAL;
        }
        c.posts.push_back(post{(uint16_t)v});
        break;
    case K_ERROR: {
        // Two to nine arguments leave room for seven error words, W0 to W6, stored in err[0] to
        // err[6]; the eighth word is fixed below.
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
        // The count replaces what was left of an earlier one and does not add to it; 0 switches
        // the fault off.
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
    // Both pointers move together, so the ring is empty at the new offset: 0xFFF0 puts the next op
    // in the last slot and the one after it at 0.
    case K_OP_OFFSET:
        if (args.size() != 2 || !hw_parse_num(args[1], ring_mask, &v) || v % req_bytes) {
            *err = "takes CTRL OFFSET (16-byte aligned, below 64 KB)";
            return -EINVAL;
        }
        c.op_ins = c.op_rem = v;
        c.bells.clear();
        c.in_batch = false;
        c.batch = hw_exec_batch{};
        // An op being run without the lock belongs to the dropped write; the new generation makes
        // run_requests discard its result.
        c.gen++;
        break;
    default:
        return -EINVAL;
    }
    wake(r);
    return 0;
}

// Clears this kind's count on all controllers, though setting one names a single controller. Posts
// already queued by the other kinds are not taken back.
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

// Lists controllers with a count left, such as "0: 3 left, 1: 2 left". Kinds that act once have no
// count and show "none".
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

// Builds the state and the events but starts no thread, so knobs and retained registers can be set
// up before hw_rings_start lets the engines run.
hw_rings *hw_rings_create(hw_card *card, unsigned nctrl, std::mutex *lock, const hw_rings_owner &owner)
{
    hw_rings *r = new hw_rings;
    r->card = card;
    r->nctrl = nctrl;
    r->lock = lock;
    r->own = owner;
    r->c.reset(new ring_ctrl[nctrl]);
    r->eng.reset(new ring_engine[nctrl]);
    for (unsigned i = 0; i < nctrl; i++)
        r->eng[i].ev = plat_clock_event_create();
    hw_part_add(card, &rings_part, r);
    r->exec = hw_exec_create(card, nctrl, lock, owner);
    return r;
}

void hw_rings_start(hw_rings *r)
{
    // Threads that already exist are left alone, so a second call starts no second engine on a
    // ring.
    for (unsigned i = 0; i < r->nctrl; i++)
        if (!r->eng[i].th.joinable())
            r->eng[i].th = std::thread(worker, r, i);
}

// Must be called without the card lock: this function takes it, and the workers need it to notice
// the stop flag and finish.
void hw_rings_destroy(hw_rings *r)
{
    if (!r)
        return;
    {
        std::lock_guard<std::mutex> g(*r->lock);
        r->stop = true;
    }
    // A worker may be asleep with no deadline, so setting the flag is not enough to make it look.
    for (unsigned i = 0; i < r->nctrl; i++)
        plat_clock_event_kick(r->eng[i].ev);
    for (unsigned i = 0; i < r->nctrl; i++) {
        if (r->eng[i].th.joinable())
            r->eng[i].th.join();
        plat_clock_event_destroy(r->eng[i].ev);
    }
    // The workers call into the executor, so it goes only after they have all been joined.
    hw_exec_destroy(r->exec);
    delete r;
}

void hw_rings_register_knobs(hw_rings *r)
{
    for (int k = 0; k < K_KINDS; k++) {
        r->knobs[k] = {r, (knob_kind)k};
        hw_knob_register(r->card, &knob_descs[k], &r->knobs[k]);
    }
    hw_exec_register_knobs(r->exec);
}

// Hands out pointers into the per-controller array and hw_rings itself, so that array must not be
// reallocated afterwards; a power change resets its elements in place.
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

// Registers, queued posts and the current write are dropped for power on and off alike, while
// fault counts, the DMA log and the interrupt total survive. No lock is taken here although the
// workers share this state.
void hw_rings_power(hw_rings *r, bool on)
{
    hw_exec_power(r->exec, on);
    for (unsigned i = 0; i < r->nctrl; i++) {
        ring_ctrl &c = r->c[i];
        unsigned s = c.swallow, t = c.wrong_tag, e = c.resp_error, d = c.dpp_perturb, gen = c.gen;
        c = ring_ctrl{};
        // Continues from the old value because a fresh ring_ctrl starts at 0 again, which could
        // match the generation of an op still running.
        c.gen = gen + 1;
        c.swallow = s;
        c.wrong_tag = t;
        c.resp_error = e;
        c.dpp_perturb = d;
    }
    r->armed = r->raised = 0;
    r->irq_pending = 0;
}

void hw_rings_ctrl_reset(hw_rings *r, unsigned ci)
{
    if (ci < r->nctrl)
        hw_exec_ctrl_reset(r->exec, ci);
}

bool hw_rings_owns(uint32_t off)
{
    // A throwaway block, needed just so that reg_of can tell whether it knows the offset.
    ring_ctrl c;
    return off == hw_rings_intr_status || reg_of(c, off);
}

// Takes no lock, and hw_rings_get calls it with the lock held. The status value is the card's, the
// same through any controller.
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
    c.stuck = false;
    switch (off) {
    case hw_rings_intr_status:
        // Writing bit 0 acknowledges and re-arms. If a ring is still unequal an interrupt is
        // raised at once, so a response that came in while the card was disarmed is not left
        // waiting.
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
        // A bad offset is refused before anything changes, so the pointer and the published ranges
        // keep their old values.
        if (v > ring_mask || v % req_bytes) {
            hw_hard_error(r->card, "controller %u: operationqueueinsertionptr 0x%llx is not a 16-byte offset in the ring",
                          ci, (unsigned long long)v);
            return;
        }
        // Records the range as one write: going from 0x100 to 0x140 publishes four ops that share
        // a batch. Writing the same value again publishes nothing but still wakes the engine.
        if (v != c.op_ins)
            c.bells.push_back({c.op_ins, v});
        c.op_ins = v;
        break;
    // Advancing a removal pointer frees room in a ring, so these writes go on to the wake-up
    // below, which lets held posts out.
    case hw_rings_resp_ins:
    case hw_rings_resp_rem:
    case hw_rings_err_rem:
        *reg_of(c, off) = v & ring_mask;
        break;
    case hw_rings_op_base:
    case hw_rings_resp_base:
    case hw_rings_err_base:
        /* The engine addresses a ring by its base's upper bits alone. */
        if (v & ring_mask) {
            hw_hard_error(r->card, "controller %u: ring base 0x%llx at 0x%x is not on a 64 KB boundary", ci,
                          (unsigned long long)v, off);
            return;
        }
        *reg_of(c, off) = v;
        return;
    default:
        if (uint64_t *reg = reg_of(c, off))
            *reg = v;
        return;
    }
    wake(r);
}

// For callers that already hold the lock; a controller number out of range is ignored.
void hw_rings_post_misc(hw_rings *r, unsigned ci)
{
    if (ci >= r->nctrl)
        return;
    /* The caller holds the card lock. */
    r->c[ci].posts.push_back(post{code_misc});
    wake(r);
}

void hw_rings_kick(hw_rings *r)
{
    wake(r);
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

// Returns a copy, so the caller can go through it while the engines keep logging.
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

// Counts interrupts when they are decided on, so the total can briefly run ahead of those
// delivered.
uint64_t hw_rings_irqs(const hw_card *card)
{
    hw_rings *r = rings_of(card);
    if (!r)
        return 0;
    std::lock_guard<std::mutex> g(*r->lock);
    return r->irqs;
}

// Call it without the card lock. The timeout runs on real time while timers are compared with the
// card's clock; false means time ran out, and a card without rings is idle at once.
bool hw_rings_wait_idle(hw_card *card, int timeout_ms)
{
    hw_rings *r = rings_of(card);
    if (!r)
        return true;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> g(*r->lock);
    /* A timer the clock has reached is work too, though its engine may not
     * have woken for it yet (a manual clock moved on). */
    return r->idle_cv.wait_until(g, until, [r] {
        for (unsigned i = 0; i < r->nctrl; i++)
            if (!r->eng[i].idle || r->eng[i].due <= hw_now_ns())
                return false;
        return true;
    });
}
