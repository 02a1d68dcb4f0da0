/* Power cuts while GC moves data under a verified host load, one row per
 * moment: GC reads in flight, a GC write's program cut part way by the
 * card's cut-after knob, and a GC write completed with its map updates
 * still queued for the metadata log.
 *
 * A power cut ends the host with the card: the drive runs in a child
 * process (a death test, which the test program runs again from the start)
 * that ends at the moment with the card's power, as the host's power cut
 * ends the host. The card's folder and a note of every block's last
 * acknowledged and in-flight versions outlive it in the parent's folder;
 * the parent then starts the drive over the card (a dirty start), reads
 * every sector back, lets GC run over what the cut left beside the host
 * load and reads again, stops it cleanly, starts it again and reads again. */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gc_load.h"
#include "ftl/src/core/btu_wg.h"
#include "ftl/src/gc/gc_move.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "frame/hw_log.h"
#include "gen2/hw_exec.h"
#include "ndm/submit.h"

namespace {

enum cut_point { AT_READS, IN_PROGRAM, LOGGED };

struct cut_row {
    const char *name;
    cut_point at;
};
/* Its name, not its bytes, in test listings: the pointer would change the
 * listed name on every build. */
void PrintTo(const cut_row &r, std::ostream *os) { *os << r.name; }

struct gc_write_rec {
    u32 dst, nwbs, placed;
};
constexpr u32 MAX_UNFINISHED = 128;

/* What the child leaves for the parent in the first page of the note file;
 * the acknowledged and the in-flight version of every block follow. */
struct cut_note {
    u64 nblk;
    u32 reached;                /* the moment was seen as the row wants it */
    u32 reads_in_flight, writes_in_flight;
    u32 moved, collisions;      /* GC's counters at the cut */
    /* The GC write of the moment: the one whose program the knob cut, or
     * the one whose completion ran with the card stopped. */
    u32 dst, nwbs, placed, status;
    u32 write_collisions;       /* its units the host had rewritten */
    u32 queued;                 /* its units mapped to their copies, their records queued */
    u32 pages_programmed, pages_erased;     /* its first write buffer's pages */
    /* GC writes whose copies no map may name after the cut: those the card
     * never completed, and the moment's write. */
    u32 unfinished;
    gc_write_rec w[MAX_UNFINISHED];
};
constexpr size_t NOTE_HDR = 4096;
static_assert(sizeof(cut_note) <= NOTE_HDR);

constexpr u32 CHUNK = 16;       /* a writer's runs stay inside one chunk it owns */
constexpr u32 THREADS = 4;
constexpr u32 MAX_RUN = 8;
constexpr u32 ROUNDS = 3;
constexpr u64 ROUND_BLOCKS = 32768;
const char *const DIR_ENV = "ZTC_GC_CUT_DIR";

class GcCut : public GcLoadDisk, public ::testing::WithParamInterface<cut_row> {
protected:
    void TearDown() override
    {
        ndm_submit_rec_hook.store(nullptr);
        hw_set_power_cut_hook(nullptr);
        the = nullptr;
        if (note)
            munmap(note, note_bytes());
        note = nullptr;
        unsetenv(DIR_ENV);
        /* The card never came up here (the child failed): the stop undoes
         * what a start registers. */
        if (!drive_started) {
            ndm_register_init_comp_callback(ftl_init_comp);
            ndm_register_init_callback(ftl_zone_init, nullptr);
        }
        GcLoadDisk::TearDown();
    }

    /* ---- The note ------------------------------------------------------------ */
    size_t note_bytes() const { return NOTE_HDR + 2 * nblk * sizeof(u32); }
    std::string note_path() const { return base_dir + "/cut.note"; }
    void map_note(bool create)
    {
        const int fd = open(note_path().c_str(), create ? O_RDWR | O_CREAT | O_TRUNC : O_RDWR, 0600);
        ASSERT_GE(fd, 0) << note_path();
        if (create) {
            ASSERT_EQ(ftruncate(fd, (off_t)note_bytes()), 0);
        } else {
            u64 n = 0;
            ASSERT_EQ(pread(fd, &n, sizeof(n), 0), (ssize_t)sizeof(n));
            nblk = n;
        }
        void *p = mmap(nullptr, note_bytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        ASSERT_NE(p, MAP_FAILED);
        note = (u8 *)p;
        hdr()->nblk = nblk;
    }
    cut_note *hdr() { return (cut_note *)note; }
    u32 *acked() { return (u32 *)(note + NOTE_HDR); }
    u32 *pending() { return acked() + nblk; }

    /* ---- The host load ------------------------------------------------------- */
    /* Runs of 1 to MAX_RUN blocks inside chunks of CHUNK blocks, chunk c
     * written by thread c mod THREADS only: each block's version goes to
     * pending before its write and to acked once it is acknowledged. */
    void load(const std::function<bool()> &stop)
    {
        std::atomic<bool> quit{false};
        std::vector<std::thread> ts;
        const u64 chunks = nblk / CHUNK;
        for (u32 t = 0; t < THREADS; t++)
            ts.emplace_back([&, t] {
                std::mt19937_64 rng(0xc07 + t + 97 * seed_round);
                req r;
                const u64 off = (u64)t * CHUNK * BLK;
                const u64 mine = (chunks - t + THREADS - 1) / THREADS;
                while (!quit.load()) {
                    const u64 c = t + THREADS * (rng() % mine);
                    const u32 s = (u32)(rng() % CHUNK);
                    u32 n = 1 + (u32)(rng() % std::min(MAX_RUN, CHUNK - s));
                    u64 l0 = c * CHUNK + s;
                    if (chase.load() && (rng() & 1)) {
                        const u64 l = moving(t, rng);
                        if (l < nblk) {
                            l0 = l;
                            n = 1;
                        }
                    }
                    for (u32 i = 0; i < n; i++) {
                        const u32 v = acked()[l0 + i] + 1;
                        pattern(data(off + (u64)i * BLK), l0 + i, v);
                        __atomic_store_n(&pending()[l0 + i], v, __ATOMIC_RELEASE);
                    }
                    const int e = submit(&r, true, l0, n, off);
                    if (e) {
                        ADD_FAILURE() << "write of " << n << " blocks at lbn " << l0 << ": " << e;
                        quit = true;
                        break;
                    }
                    for (u32 i = 0; i < n; i++)
                        __atomic_store_n(&acked()[l0 + i], pending()[l0 + i], __ATOMIC_RELEASE);
                    written += n;
                }
            });
        while (!quit.load() && !stop())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        quit = true;
        for (auto &t : ts)
            t.join();
        seed_round++;
    }

    /* A block of thread t's chunks that GC has gathered for a move and
     * not yet written, if one of a few looked at is; else nblk. */
    u64 moving(u32 t, std::mt19937_64 &rng)
    {
        for (u32 k = 0; k < 16; k++) {
            const u64 l = __atomic_load_n(&g->u.lbn[rng() % g->units], __ATOMIC_RELAXED);
            if (l < nblk && (l / CHUNK) % THREADS == t)
                return l;
        }
        return nblk;
    }

    /* ---- The child: the drive up to the cut ----------------------------------- */
    /* The parent's folder holds the card and the note; what the child made
     * of its own goes with the test, as its teardown never runs. */
    void adopt_parent_folder()
    {
        const char *d = getenv(DIR_ENV);
        ASSERT_NE(d, nullptr);
        base_dir = d;
    }
    /* The host goes with the card's power, as the host's power cut ends it.
     * The GC writes the card has not completed go into the note. */
    [[noreturn]] void cut(const char *what)
    {
        hw_set_hard_error_hook([](const hw_card *, const std::string &) {});
        {
            std::lock_guard<std::mutex> lk(flight_mu);
            cut_note *h = hdr();
            h->unfinished = 0;
            for (const gc_write_rec &w : flight)
                if (h->unfinished < MAX_UNFINISHED)
                    h->w[h->unfinished++] = w;
        }
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        fprintf(stderr, "power cut: %s\n", what);
        fflush(stderr);
        hw_card_set_power(pc.card, false);
        _exit(0);
    }
    void note_counters()
    {
        hdr()->reads_in_flight = g->io[GC_KIND_REG].read_fired.load();
        hdr()->writes_in_flight = g->io[GC_KIND_REG].write_fired.load();
        hdr()->moved = g->ctr[GCC_BLOCKS_MOVED].load();
        hdr()->collisions = g->ctr[GCC_COLLISION].load();
    }
    /* Every controller stops running ops: what the card holds from now on is
     * what the cut leaves. */
    void hold_card()
    {
        for (unsigned c = 0; c < pc.conf.controllers; c++)
            hw_exec_pause(pc.card, c);
    }
    /* Slots the metadata log's ring has handed out so far. */
    u64 ring_slots_taken()
    {
        btu_hold_mtdesc(dev);
        const u64 n = mt_ctx(dev)->desc->reserved_ever;
        btu_release_mtdesc(dev);
        return n;
    }
    bool in_write(const gc_write_rec &w, u32 pbn) const
    {
        const u32 bpw = dev->d.fb_per_wb, stride = dev->d.blks_per_eb;
        for (u32 b = 0; b < w.nwbs; b++)
            if (pbn >= w.dst + b * stride && pbn < w.dst + b * stride + bpw)
                return true;
        return false;
    }

    /* Every GC write is followed to its completion; the row's moment is
     * armed at a GC read's submission (the card stops: it and those before
     * it stay in flight), at a GC write's submission (the knob cuts the
     * next program) or at a GC write's completion. */
    static void on_submit(const struct nio *io, u32, u32, u32, u8 first, u8)
    {
        GcCut *t = the;
        if (!t || !first)
            return;
        const cut_point at = t->GetParam().at;
        if (io->end_io == gc_write_done) {
            const struct gc_io_ctx *c = (const struct gc_io_ctx *)io->priv;
            {
                std::lock_guard<std::mutex> lk(t->flight_mu);
                t->flight.push_back({c->first_dst_pbn, c->nwbs, c->count});
            }
            const_cast<struct nio *>(io)->end_io = followed_done;
            if (at == IN_PROGRAM && t->armed.load() && t->armed.exchange(false))
                t->arm_program_cut();
        } else if (io->end_io == gc_read_done && at == AT_READS && t->armed.load() && t->armed.exchange(false)) {
            t->hold_card();
            t->moment = true;
        }
    }
    static void followed_done(struct nio *w, int status)
    {
        GcCut *t = the;
        const struct gc_io_ctx *c = (const struct gc_io_ctx *)w->priv;
        if (t->GetParam().at == LOGGED && t->armed.load() && t->rewritten(c) && t->armed.exchange(false)) {
            t->logged_done(w, status);
            return;
        }
        {
            std::lock_guard<std::mutex> lk(t->flight_mu);
            for (auto it = t->flight.begin(); it != t->flight.end(); ++it)
                if (it->dst == c->first_dst_pbn) {
                    t->flight.erase(it);
                    break;
                }
        }
        gc_write_done(w, status);
    }
    /* The write holds a unit the host rewrote since GC gathered it. */
    bool rewritten(const struct gc_io_ctx *c)
    {
        const gc_write_rec me{c->first_dst_pbn, c->nwbs, c->count};
        for (u32 x = c->first_unit; x < c->first_unit + g->max_units; x++)
            if (g->u.lbn[x] < nblk && !g->u.carried[x] && in_write(me, g->u.dst_pbn[x]) &&
                pbn_of(g->u.lbn[x]) != g->u.src_pbn[x])
                return true;
        return false;
    }
    /* The GC write's completion, the card stopped first: its map updates
     * go to the log, whose writes the card no longer runs. */
    void logged_done(struct nio *w, int status)
    {
        hold_card();
        const struct gc_io_ctx *c = (const struct gc_io_ctx *)w->priv;
        cut_note *h = hdr();
        h->dst = c->first_dst_pbn;
        h->nwbs = c->nwbs;
        h->placed = c->count;
        h->status = (u32)status;
        const gc_write_rec me{c->first_dst_pbn, c->nwbs, c->count};
        std::vector<std::pair<u64, u32>> units;
        for (u32 x = c->first_unit; x < c->first_unit + g->max_units; x++)
            if ((g->u.lbn[x] != GC_UNIT_EMPTY_LBN || g->u.ns[x]) && !g->u.carried[x] && in_write(me, g->u.dst_pbn[x]))
                units.emplace_back(g->u.lbn[x], g->u.dst_pbn[x]);
        const u32 coll = g->ctr[GCC_COLLISION].load();
        const u64 slots = ring_slots_taken();
        const u32 count = c->count;
        gc_write_done(w, status);
        h->write_collisions = g->ctr[GCC_COLLISION].load() - coll;
        /* The map follows the copies now; the records of the change wait in
         * the ring, or in a log write the card does not run. */
        u32 mapped = 0;
        for (const auto &[l, p] : units)
            mapped += pbn_of(l) == p;
        h->queued = mapped;
        /* A unit not mapped to its copy is one the host rewrote; the count of
         * collisions can include another GC write's, completing meanwhile. */
        h->reached = !status && units.size() == count && mapped > 0 && count - mapped <= h->write_collisions &&
                     ring_slots_taken() - slots >= count;
        moment = true;
    }
    /* The GC thread is about to submit a write: once the card has run what
     * it was given and the metadata log has no records left to write (the
     * writes GC had in flight complete into it), the knob cuts the next
     * program after half its columns. */
    void arm_program_cut()
    {
        const auto quiet = [&] {
            if (!hw_rings_wait_idle(pc.card, 1000))
                return false;
            btu_hold_mtdesc(dev);
            const u32 waiting = mt_ctx(dev)->desc->valid;
            btu_release_mtdesc(dev);
            return waiting == 0;
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < until) {
            if (quiet()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (quiet())
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        hw_exec_cut_after(pc.card, zn->ncols / 2, 1);
    }
    /* The knob's cut, on the card's thread: the GC write whose first write
     * buffer the program left part programmed. */
    void program_cut()
    {
        note_counters();
        {
            std::lock_guard<std::mutex> lk(flight_mu);
            for (const gc_write_rec &w : flight) {
                u32 prog = 0, erased = 0;
                const u64 off = (u64)w.dst << dev->d.blk_log2;
                for (u32 col = 0; col < zn->ncols; col++)
                    for (u32 h = 0; h < 2; h++) {
                        std::vector<uint8_t> bytes;
                        hw_page_state st;
                        if (hw_exec_read_page(pc.card, page_of(off, col, h), &bytes, &st))
                            continue;
                        prog += st == HW_PAGE_PROGRAMMED;
                        erased += st == HW_PAGE_ERASED;
                    }
                if (prog && erased) {
                    hdr()->dst = w.dst;
                    hdr()->nwbs = w.nwbs;
                    hdr()->placed = w.placed;
                    hdr()->pages_programmed = prog;
                    hdr()->pages_erased = erased;
                    hdr()->reached = 1;
                }
            }
        }
        cut("inside a GC write's program");
    }

    /* GC asked again after a pass that ended before the last round's
     * segments turned passive. */
    void keep_gc()
    {
        if (g->gc_mode.load() == GC_MODE_NONE)
            gc_enque_rq(dev, 1, 0, 0, GC_RQ_SOS | GC_RQ_REGULAR);
    }
    /* GC has moved many slots' worth since `since` and met host rewrites of
     * blocks it was moving (under the sanitizers fewer). */
    bool gc_done_much(const std::pair<u32, u32> &since)
    {
#if defined(__SANITIZE_ADDRESS__)
        const u32 collisions = 1;
#else
        const u32 collisions = 16;
#endif
        return g->ctr[GCC_BLOCKS_MOVED].load() - since.first >= 64 * g->max_units &&
               g->ctr[GCC_COLLISION].load() - since.second >= collisions;
    }
    std::pair<u32, u32> gc_now() { return {g->ctr[GCC_BLOCKS_MOVED].load(), g->ctr[GCC_COLLISION].load()}; }

    void run_to_cut(const cut_row &r)
    {
        /* The parent shows the child's standard error only: its failures go there too. */
        fflush(stdout);
        dup2(2, 1);
        ASSERT_NO_FATAL_FAILURE(adopt_parent_folder());
        /* The largest spare: the smallest logical space to overwrite. */
        ASSERT_NO_FATAL_FAILURE(up(99));
        nblk = dev->d.lblks;
        ASSERT_NO_FATAL_FAILURE(map_note(true));
        data();
        the = this;
        hw_set_power_cut_hook([](const hw_card *) { the->program_cut(); });
        /* Rounds of the load, each closed, so that GC finds victims. */
        for (u32 k = 1; k <= ROUNDS; k++) {
            load([&] { return written.load() >= k * ROUND_BLOCKS; });
            close_open_segments();
        }
        ASSERT_FALSE(HasFailure());
        ndm_submit_rec_hook.store(on_submit);
        lower_thresholds(1);
        gc_enque_rq(dev, 1, 0, 0, GC_RQ_SOS | GC_RQ_REGULAR);
        chase = true;
        const auto t0 = std::chrono::steady_clock::now();
        const auto late = [&] { return std::chrono::steady_clock::now() - t0 > std::chrono::minutes(3); };
        const auto ready = [&] { return gc_done_much({0, 0}); };
        if (r.at != IN_PROGRAM) {
            load([&] {
                keep_gc();
                if (!moment.load() && !armed.load() && ready())
                    armed = true;
                if (moment.load()) {
                    /* The card is stopped: what GC submits now stays in flight. */
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    note_counters();
                    if (r.at == AT_READS)
                        hdr()->reached = hdr()->reads_in_flight > 0;
                    cut(r.at == AT_READS ? "GC reads in flight" : "a GC write's map updates queued");
                }
                return late() || qftl_is_ro(dev);
            });
        } else {
            /* The knob cuts the card's next program: the host goes quiet
             * first, its open delayed writes committed, so that it is a
             * GC write's. */
            load([&] {
                keep_gc();
                return ready() || late() || qftl_is_ro(dev);
            });
            for (u32 p = 0; p < dev->num_dus; p++)
                btu_wg_force_commit(dev, p, dev->wg_mask[p]);
            armed = true;
            while (!late() && !qftl_is_ro(dev)) {
                keep_gc();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        ndm_submit_rec_hook.store(nullptr);
        ADD_FAILURE() << "no cut: read-only " << qftl_is_ro(dev) << " " << dev->ro_reason << "\n" << gc_text();
    }

    /* ---- The parent: the starts after the cut --------------------------------- */
    /* The drive started over the card as it is: after the cut the card is
     * plugged again (a power cycle), later the driver alone restarts. */
    void start_drive(bool after_cut)
    {
        if (after_cut) {
            card_opts = small_card();
            card_opts.eb_per_schan = 256;
            eb_per_schan = 256;
            card_dir = base_dir + "/NDMTEST00001";
            ASSERT_EQ(plug(card_opts), 0);
        } else {
            close_node();
            pump_start();
            ASSERT_EQ(remove_one_device(zn, card, 0), 0);
            pump_stop();
            down();
        }
        drive_started = true;
        ASSERT_NO_FATAL_FAILURE(start(false, card_opts));
        ASSERT_EQ(ndm_get_zone_params(zn, &zp), 0);
        card = zp.gateway_id;
        pump_start();
        ASSERT_EQ(add_one_device(zn, card, 0, &ftl_gs, 0), 0);
        bd = ftl_gs.devices[bdev_slot(card, 0)];
        ASSERT_NE(bd, nullptr);
        ASSERT_EQ(bd->state.load(), QFTL_STATE_READY);
        ASSERT_EQ(plat_dev_open(std::string("ztc") + bd->params.name, O_RDWR, false, &node), 0);
        dev = bd->ftl;
        g = gc_of(dev);
        ASSERT_EQ((u64)dev->d.lblks, nblk);
    }
    /* One read of n sectors from sector s into the data run at off. */
    int read_sectors(u64 s, u32 n, u64 off)
    {
        req r;
        bio_init(&r.b);
        r.v = {data_ma + off, n * 512, 0};
        r.b.bi_private = &r;
        r.b.bi_end_io = req_end;
        r.b.bi_rw = 0;
        r.b.bi_sector = s;
        r.b.bi_size = n * 512;
        r.b.bi_vcnt = r.b.bi_max_vecs = 1;
        r.b.bi_io_vec = r.b.bi_cur_vec = &r.v;
        if (pxm_bdev_make_request(bd->queue, &r.b))
            return -EIO;
        r.done.wait(0);
        return r.err.load();
    }
    /* Every sector read back in reads of many sizes at every sector offset:
     * each block shows its last acknowledged version throughout, or the
     * version its write in flight at the cut carried; a block in flight
     * then settles on the version it showed. The blocks that do neither,
     * and (in settled_new) those that showed their new version. */
    u64 verify(const char *when, u64 *settled_new)
    {
        std::mt19937_64 rng(0x5ec7);
        const u64 nsec = nblk * 8, off = 64ull * BLK;
        const u32 most = std::max(1u, std::min(32u * 8, (u32)bd->max_io_bytes / 512));
        std::vector<u8> a(BLK), b(BLK);
        std::map<u64, bool> shown_new;  /* blocks in flight: the version their first piece showed */
        u64 bad = 0;
        const auto fill = [&](std::vector<u8> &w, u64 l, u32 v) {
            if (v)
                pattern(w.data(), l, v);
            else
                memset(w.data(), 0, BLK);
        };
        for (u64 s = 0; s < nsec;) {
            const u32 n = (u32)std::min<u64>(1 + rng() % most, nsec - s);
            EXPECT_EQ(read_sectors(s, n, off), 0) << when << ": read of " << n << " sectors at " << s;
            for (u64 q = s; q < s + n;) {
                const u64 l = q / 8;
                const u32 from = (u32)(q % 8), to = (u32)std::min<u64>(8, from + (s + n - q));
                const u32 va = acked()[l], vp = pending()[l];
                fill(a, l, va);
                fill(b, l, vp);
                const u8 *got = data(off + (q - s) * 512);
                const size_t len = (size_t)(to - from) * 512;
                const bool old_ok = !memcmp(got, a.data() + from * 512, len);
                const bool new_ok = vp != va && !memcmp(got, b.data() + from * 512, len);
                bool ok = old_ok || new_ok;
                if (ok && vp != va) {
                    const auto [it, first] = shown_new.emplace(l, new_ok && !old_ok);
                    ok = first || (it->second ? new_ok : old_ok);
                }
                if (!ok) {
                    if (bad < 8)
                        ADD_FAILURE() << when << ": lbn " << l << " sectors " << from << ".." << to - 1
                                      << " read neither version " << va << " nor " << vp << " throughout (at pbn "
                                      << pbn_of(l) << ")";
                    bad++;
                }
                q += to - from;
            }
            s += n;
        }
        *settled_new = 0;
        for (const auto &[l, is_new] : shown_new) {
            if (is_new)
                acked()[l] = pending()[l];
            else
                pending()[l] = acked()[l];
            *settled_new += is_new;
        }
        return bad;
    }
    /* Blocks mapped into the copies of the GC writes the cut left
     * unfinished or unlogged. */
    u32 mapped_into_unfinished(const cut_note &h)
    {
        u32 n = 0;
        for (u64 l = 0; l < nblk; l++) {
            const u32 p = pbn_of(l);
            for (u32 i = 0; i < h.unfinished; i++)
                if (in_write(h.w[i], p)) {
                    if (n < 8)
                        ADD_FAILURE() << "lbn " << l << " maps to " << p << ", a copy of the GC write at " << h.w[i].dst;
                    n++;
                    break;
                }
        }
        return n;
    }

    /* The driver's error lines, for a failure's message. */
    static std::string errors()
    {
        std::string s;
        for (const auto &l : plat_dmesg_lines())
            if (l.find(":E]") != std::string::npos)
                s += l + "\n";
        return s;
    }

    static GcCut *the;
    u8 *note = nullptr;
    std::atomic<u64> written{0};
    u32 seed_round = 0;
    std::atomic<bool> armed{false}, moment{false};
    std::atomic<bool> chase{false};     /* writers also rewrite blocks GC is moving */
    std::mutex flight_mu;
    std::vector<gc_write_rec> flight;   /* GC writes submitted, not completed */
    bool drive_started = false;
};
GcCut *GcCut::the = nullptr;

/* A frozen card answers no I/O and its drive no stop: the program ends
 * with what the driver said. */
class FreezeWatch {
public:
    FreezeWatch(const struct ndm_dev *d, const std::string &dir, std::string (*said)())
        : t([this, d, dir, said] {
              while (!quit.load()) {
                  if (ndm_dev_frozen(d)) {
                      ADD_FAILURE() << "the card froze:\n" << said();
                      std::error_code ec;
                      std::filesystem::remove_all(dir, ec);
                      _exit(1);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          })
    {
    }
    ~FreezeWatch()
    {
        quit = true;
        t.join();
    }

private:
    std::atomic<bool> quit{false};
    std::thread t;
};

/* After the cut, a dirty start gives every block its last acknowledged
 * data (a write in flight: either version, the same from then on), maps
 * nothing into a GC copy the cut left unfinished or unlogged; GC over what
 * the cut left and a clean restart after it keep every block's data. */
TEST_P(GcCut, EveryAcknowledgedSectorOutlivesTheCut)
{
    const cut_row &r = GetParam();
    /* The child runs the test again from the start: it finds the parent's
     * folder in its environment. */
    if (!getenv(DIR_ENV))
        setenv(DIR_ENV, base_dir.c_str(), 1);
    const auto t0 = std::chrono::steady_clock::now();
    const auto secs = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    EXPECT_EXIT(run_to_cut(r), ::testing::ExitedWithCode(0), "power cut: ");
    const double t_cut = secs();
    ASSERT_NO_FATAL_FAILURE(map_note(false));
    const cut_note h = *hdr();
    EXPECT_EQ(h.reached, 1u) << "GC reads in flight " << h.reads_in_flight << ", write status " << h.status
                             << ", queued " << h.queued << " of " << h.placed << " (" << h.write_collisions
                             << " collided), pages programmed " << h.pages_programmed << " erased " << h.pages_erased;
    EXPECT_GT(h.moved, 0u) << "GC moved blocks before the cut";
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_GT(h.collisions, 0u) << "the host rewrote blocks GC was moving";
#endif
    u64 in_flight = 0;
    for (u64 l = 0; l < nblk; l++)
        in_flight += acked()[l] != pending()[l];
    printf("%s: %llu blocks, %u moved, %u collisions, GC reads %u and writes %u in flight (%u unfinished), %llu "
           "host blocks in flight; the moment's write at %u: %u placed, %u queued, %u collided, pages %u "
           "programmed %u erased\n",
           r.name, (unsigned long long)nblk, h.moved, h.collisions, h.reads_in_flight, h.writes_in_flight,
           h.unfinished, (unsigned long long)in_flight, h.dst, h.placed, h.queued, h.write_collisions,
           h.pages_programmed, h.pages_erased);

    data();
    const int validations = dmesg_count("System validation in progress");
    ASSERT_NO_FATAL_FAILURE(start_drive(true));
    auto watch = std::make_unique<FreezeWatch>(zn->dev, base_dir, errors);
    const double t_dirty = secs();
    EXPECT_EQ(dmesg_count("System validation in progress"), validations + 1) << "a dirty start";
    u64 settled_new = 0;
    EXPECT_EQ(verify("after the cut", &settled_new), 0u);
    const double t_read = secs();
    EXPECT_EQ(mapped_into_unfinished(h), 0u);
    EXPECT_FALSE(qftl_is_ro(dev)) << dev->ro_reason;

    /* GC goes on over what the cut left, beside the host load and its
     * rewrites of blocks GC moves. */
    const std::pair<u32, u32> since = gc_now();
    const thresholds was = lower_thresholds(1);
    gc_enque_rq(dev, 1, 0, 0, GC_RQ_SOS | GC_RQ_REGULAR);
    chase = true;
    const double t_gc0 = secs();
    load([&] {
        keep_gc();
        return gc_done_much(since) || secs() - t_gc0 > 180 || qftl_is_ro(dev);
    });
    EXPECT_FALSE(qftl_is_ro(dev)) << dev->ro_reason << "\n" << errors();
    EXPECT_TRUE(gc_done_much(since)) << gc_text();
    const std::pair<u32, u32> after = gc_now();
    u64 none = 0;
    EXPECT_EQ(verify("after GC over the cut", &none), 0u);
    const double t_gc = secs();
    /* GC winds down before the stop. */
    restore_thresholds(was);

    watch.reset();
    ASSERT_NO_FATAL_FAILURE(start_drive(false));
    watch = std::make_unique<FreezeWatch>(zn->dev, base_dir, errors);
    EXPECT_EQ(dmesg_count("System validation in progress"), validations + 1) << "a clean start";
    EXPECT_EQ(verify("after the clean restart", &none), 0u);
    printf("%s: cut at %.1f s, dirty start %.1f s, read back %.1f s (%llu blocks in flight read new), GC and read "
           "back %.1f s (%u moved, %u collisions), clean restart and read back %.1f s\n",
           r.name, t_cut, t_dirty - t_cut, t_read - t_dirty, (unsigned long long)settled_new, t_gc - t_read,
           after.first - since.first, after.second - since.second, secs() - t_gc);
    EXPECT_FALSE(qftl_is_ro(dev)) << dev->ro_reason;
}

const cut_row rows[] = {
    {"reads", AT_READS},
    {"program", IN_PROGRAM},
    {"logged", LOGGED},
};
INSTANTIATE_TEST_SUITE_P(Moments, GcCut, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<cut_row> &i) { return std::string(i.param.name); });

} // namespace
