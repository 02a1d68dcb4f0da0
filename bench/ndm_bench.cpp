/* Whole-page I/O rate through ndm_submit_io, the scheduler, the port and the
 * card model, beside the model's own cost of moving the same bytes in its
 * NAND image and a plain memcpy of them. A card is brought up in process as
 * the in-process flow tests bring it up (their fixture, driven here without a
 * test runner). Submitter t owns DU t and keeps up to qd requests in flight;
 * a request's latency is submit to end_io.
 *
 *   ndm_bench [--seconds S] [--eb-per-schan N] [--threads LIST] [--qd LIST] [--mapped N]
 *
 * Every row of the report is a phase: requests of one size run for a time on
 * one or more threads, with its rate, latencies and process CPU time per
 * request. A new stack above the scheduler adds its rows as phases of its
 * own over the same table: the FTL's mirrored metadata writes and reads do,
 * on a card of their own with a zone of 1024 erase blocks per subchannel,
 * as do the segment-header writes on that zone once formatted; the forward
 * map's dense and sparse trees do in memory (lookups and locked changes,
 * each thread on a key range of its own); and the reverse map's mount on
 * that zone with an L0 node on flash for every pool segment (the L1 log
 * replayed and the nodes loaded, by 1 and by 8 workers); and the journalled
 * map updates on that zone with the metadata log running (host-write
 * batches of 1 and 16 records, with the delayed-write requests the log
 * issued meanwhile beside them); and the dirty start-up of that zone after
 * a power cut with N blocks mapped (by 1 and by 8 recount threads), per
 * mapped block, then its clean stop and start with the map dump through
 * the block path and with dump flags 0.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench_model.h"
#include "bench_report.h"
#include "ndm_fixture.h"
#include "ndm_flow_io.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/core/btu_dev.h"
#include "ftl/src/core/btu_ns.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/super/btu_raid1.h"
#include "ftl/src/seg/btu_segh_io.h"
#include "ftl/src/super/btu_super.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/map/qtree.h"
#include "ftl/src/map/qtree_sparse.h"
#include "ftl/fixture/ftl_steps.h"
#include "gen2/hw_exec.h"
#include "gen2/hw_rings.h"
#include "kplat/host.h"
#include "ndm/lbn2pbn.h"
#include "ndm/ndm_init.h"
#include "ndm/ndm_lifecycle.h"
#include "ndm/ndm_proc.h"
#include "ndm/ndm_registry.h"
#include "ndm/sch_dev_state.h"
#include "ndm/sch_svc.h"
#include "ndm/sch_tables.h"
#include "ndm/submit.h"
#include "ftl/fixture/ftl_steps_full.h"
#include "ndm_bench_map.h"
#include "ndm_bench_start.h"


/* The scheduler's module parameter that limits a zone to the card's first
 * erase blocks per subchannel (0: the whole part). */
extern u64 eb_per_schan;
namespace {

using clk = std::chrono::steady_clock;

struct ndm_zone *announced;
int ftl_zone_init(struct ndm_zone *zone, u32, u32, void *, u32)
{
    announced = zone;
    return 0;
}
int ftl_init_comp(u32, u32, struct ndm_dev *) { return 0; }

u8 pattern(u64 wb_off, u64 i) { return (u8)(i * 7 + (wb_off >> 12) * 13 + 1); }

/* A request slot of a submitter: what its request is, the times and the
 * status its end handed back. */
struct submitter;
struct slot {
    submitter *owner = nullptr;
    u32 idx = 0;
    bool busy = false;
    bool write = false;
    u64 off = 0;
    u32 len = 0;
    u64 wb = 0;                 /* write: the write block's index in the DU */
    u64 seq = 0;                /* read: the submitter's read count when made */
    clk::time_point t0, t1;
    int status = 0;
    std::optional<flow_io> io;  /* a scheduler request */
};

/* Requests end on the stack's threads; the submitter collects them. */
struct submitter {
    std::mutex m;
    std::condition_variable cv;
    std::vector<u32> ended;
    std::vector<slot> slots;
};

/* A request's end, from whichever thread ends it. */
void slot_ended(slot *s, int status)
{
    s->t1 = clk::now();
    s->status = status;
    submitter *sub = s->owner;
    std::lock_guard<std::mutex> g(sub->m);
    sub->ended.push_back(s->idx);
    sub->cv.notify_one();
}

void bench_end_io(struct nio *n, int status)
{
    slot_ended(reinterpret_cast<slot *>((uintptr_t)n->end_io_data), status);
}

/* The requests of a row: made into a free slot of submitter t (false: none
 * now), submitted to end in slot_ended (0 or the error), and checked once
 * ended well (false: its data is wrong). */
struct row_ops {
    std::function<bool(u32 t, slot &s)> make;
    std::function<int(slot &s)> submit;
    std::function<bool(u32 t, slot &s)> check;
};

int submit_nio(slot &s)
{
    s.io->z.nio.end_io = bench_end_io;
    s.io->z.nio.end_io_data = (u64)(uintptr_t)&s;
    return ndm_submit_io(&s.io->z.nio, 0);
}

class Bench : public NdmTest {
public:
    void TestBody() override {}

    int bring_up(u64 eb_per_schan)
    {
        SetUp();
        ndm_registry_reset();
        saved_dma = dma_mode;
        dma_mode = 1;
        ndm_card_opts o;
        o.eb_per_schan = eb_per_schan;
        int rc = plug(o);
        if (rc)
            return fail("plug", rc);
        if ((rc = ndm_register_init_comp_callback(ftl_init_comp)) || (rc = ndm_register_init_callback(ftl_zone_init, nullptr)))
            return fail("register", rc);
        registered = true;
        struct ndm_fmt_req f = {};
        if ((rc = init(st->gw_id, st, nullptr, &f, nullptr)))
            return fail("init", rc);
        cd = initialised_dev_instances[st->gw_id];
        if (!cd)
            return fail("init", -ENODEV);
        if ((rc = flash_format(cd, "*")))
            return fail("format", rc);
        zn = announced;
        if (!zn)
            return fail("format (no zone announced)", -ENODEV);
        du_size = 1ull << zn->l2p->du_shift;
        /* The DU's address space is the full part's; the model card has only
         * eb_per_schan blocks, the zone's first ones below the zone. */
        const u64 rb_per_eb = zn->er_blk_sz / zn->rd_blk_sz;
        const u64 base = (zn->l2p->blk_base + zn->dus[0].blk_base) / rb_per_eb;
        du_blocks = eb_per_schan > base ? (u32)(eb_per_schan - base) : 0;
        return 0;
    }

    void take_down()
    {
        if (cd) {
            if (card())
                hw_rings_wait_idle(card(), 10000);
            if (int rc = ndm_shutdown(st->gw_id))
                fprintf(stderr, "ndm_bench: shutdown: %d\n", rc);
            cd = nullptr;
        }
        if (registered) {
            ndm_unregister_init_callback(ftl_zone_init);
            ndm_unregister_init_comp_callback(ftl_init_comp);
        }
        ndm_registry_reset();
        dma_mode = saved_dma;
        TearDown();
    }

    void describe(FILE *o)
    {
        fprintf(o, "card: flash type %u, %u controller(s), zone %s: %u DUs, %u columns, %u erase blocks of %llu bytes "
                   "per DU for the benchmark\n",
                (unsigned)nopts.card_type, (unsigned)cd->sds->num_ctrls, zn->name, zn->num_dus, zn->ncols,
                du_blocks, (unsigned long long)zn->er_blk_sz);
        fprintf(o, "read: whole read block of %llu bytes (NIO_OP_READ), in order or at random over what the DU "
                   "holds; write: whole write block of %llu bytes (Non-DW-WR, NIO_OP_WRITE), in order; mix: 3 writes "
                   "in 10; direct DMA %s\n",
                (unsigned long long)zn->rd_blk_sz, (unsigned long long)zn->wr_data_sz,
                cd->sds->dma_copy ? "on" : "off");
    }

    /* Write block k of DU d. */
    u64 wb_off(u32 d, u64 k) { return (u64)d * du_size + k * zn->wr_blk_sz; }
    /* The DU's write blocks: its erase blocks' worth of address space. */
    u64 wbs_per_du() { return (u64)du_blocks * zn->er_blk_sz / zn->wr_blk_sz; }
    u64 rbs_per_wb() { return zn->wr_data_sz / zn->rd_blk_sz; }

    /* Runs nsub submitters, each keeping up to qd requests of ops in flight
     * until the time is up or ops.make has none. */
    phase_result run(u32 nsub, u32 qd, double secs, const row_ops &ops)
    {
        std::vector<std::unique_ptr<submitter>> subs;
        for (u32 t = 0; t < nsub; t++) {
            subs.push_back(std::make_unique<submitter>());
            subs[t]->slots.resize(qd);
            subs[t]->ended.reserve(qd);
            for (u32 i = 0; i < qd; i++) {
                subs[t]->slots[i].owner = subs[t].get();
                subs[t]->slots[i].idx = i;
            }
        }
        std::vector<phase_result> part(nsub);
        std::atomic<bool> go{false};
        clk::time_point stop;
        std::vector<std::thread> ts;
        for (u32 t = 0; t < nsub; t++)
            ts.emplace_back([&, t] {
                while (!go.load())
                    std::this_thread::yield();
                submit_loop(*subs[t], t, stop, ops, &part[t]);
            });
        phase_result r;
        timed(&r, [&] {
            stop = clk::now() + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(secs));
            go = true;
            for (auto &t : ts)
                t.join();
        });
        for (auto &p : part)
            r.add(p);
        return r;
    }

    /* Per-submitter state of the request makers, each touched only by its
     * own submitter (submitter t, DU t) while a phase runs. */
    struct du_fill {
        u64 next = 0;               /* write blocks submitted, in order from the DU's first */
        u64 acked = 0;              /* write blocks from the first that all ended well: readable */
        std::vector<bool> done;     /* ended well, by write block */
        bool full = false;
        u64 reads = 0;              /* reads made this phase */
        u64 first_pass = 0;         /* reads this phase whose bytes are checked */
        std::mt19937_64 rng;
    };
    std::vector<du_fill> fill;

    /* The write blocks of a DU are written once each, in order, across
     * phases: the scheduler keeps a block's write order across an erase, so
     * a rewrite from write block 0 would be refused. */
    bool make_write(u32 t, slot &s)
    {
        du_fill &f = fill[t];
        if (f.next >= wbs_per_du()) {
            f.full = true;
            return false;
        }
        s.write = true;
        s.wb = f.next++;
        s.off = wb_off(t, s.wb);
        s.len = (u32)zn->wr_data_sz;
        s.io.emplace(zn, NIO_OP_WRITE, s.off, s.len, (u32)NIO_FLAG_NO_WLC_STATE, 0);
        for (u32 i = 0; i < s.len; i++)
            s.io->buf[i] = pattern(s.off, i);
        return true;
    }

    /* A read block of what DU t has acknowledged: the next in order, or one
     * at random. */
    bool make_read(u32 t, slot &s, bool random)
    {
        du_fill &f = fill[t];
        const u64 blocks = f.acked * rbs_per_wb();
        if (!blocks)
            return false;
        const u64 b = random ? f.rng() % blocks : f.reads % blocks;
        s.write = false;
        s.seq = f.reads++;
        s.off = wb_off(t, b / rbs_per_wb()) + (b % rbs_per_wb()) * zn->rd_blk_sz;
        s.len = (u32)zn->rd_blk_sz;
        s.io.emplace(zn, NIO_OP_READ, s.off, s.len, 0u, 0u);
        return true;
    }

    bool make_mix(u32 t, slot &s)
    {
        if (!fill[t].acked || fill[t].rng() % 10 < 3)
            return make_write(t, s);
        return make_read(t, s, true);
    }

    /* A write extends what reads may read; the first pass of reads checks
     * every byte. */
    bool check(u32 t, slot &s)
    {
        du_fill &f = fill[t];
        if (s.write) {
            f.done[s.wb] = true;
            while (f.acked < f.next && f.done[f.acked])
                f.acked++;
            return true;
        }
        if (s.seq >= f.first_pass)
            return true;
        const u64 wb = s.off - s.off % zn->wr_blk_sz;
        for (u32 i = 0; i < s.len; i++)
            if (s.io->buf[i] != pattern(wb, s.off - wb + i)) {
                fprintf(stderr, "ndm_bench: read at 0x%llx differs at byte %u\n", (unsigned long long)s.off, i);
                return false;
            }
        return true;
    }

    enum class mode { write, seq_read, rand_read, mix };

    /* One phase of a mode on submitters 0..nsub-1 (DUs 0..nsub-1). */
    phase_result phase(mode m, u32 nsub, u32 qd, double secs)
    {
        for (u32 t = 0; t < nsub; t++) {
            du_fill &f = fill[t];
            f.done.resize(wbs_per_du());
            f.full = false;
            f.reads = 0;
            f.first_pass = f.acked * rbs_per_wb();
            f.rng.seed(t + 1);
        }
        row_ops ops{nullptr, submit_nio, [this](u32 t, slot &s) { return check(t, s); }};
        switch (m) {
        case mode::write:
            ops.make = [this](u32 t, slot &s) { return make_write(t, s); };
            break;
        case mode::seq_read:
        case mode::rand_read:
            ops.make = [this, m](u32 t, slot &s) { return make_read(t, s, m == mode::rand_read); };
            break;
        case mode::mix:
            ops.make = [this](u32 t, slot &s) { return make_mix(t, s); };
            break;
        }
        phase_result r = run(nsub, qd, secs, ops);
        for (u32 t = 0; t < nsub; t++)
            r.space_bound |= fill[t].full;
        return r;
    }

    /* The model's own copy of requests' bytes for secs over the blocks
     * DU 0 acknowledged. A write request is a write block's read blocks. It
     * overwrites what the stack wrote: measure it last. */
    phase_result model(bool write, double secs)
    {
        std::vector<model_block> blocks;
        for (u64 k = 0; k < fill[0].acked && blocks.size() < 65536; k++)
            for (u64 j = 0; j < rbs_per_wb(); j++)
                model_block_at(zn, wb_off(0, k) + j * zn->rd_blk_sz, &blocks);
        return model_copy(card(), cd, zn, blocks, write ? rbs_per_wb() : 1, write, secs);
    }

    /* The FTL's mirrored metadata I/O of one write block's unit (copies x
     * unit = the WB's data), synchronous, as the header writer calls it.
     * Its erase blocks come from the zone's first on, usable ones only,
     * erased before the write phase; a phase's bytes are every copy's. */
    int mirror_up()
    {
        int rc = btu_device_create(zn->ctrl, zn->ctrl, zn, &dev);
        if (rc)
            return fail("FTL object", rc);
        mcopies = dev->slices > 8 ? 4 : dev->slices / 2;
        const u32 data = dev->wb_size - dev->ecc_rbs * dev->rb_size - dev->meta_size;
        if ((rc = raid1_config(dev, &mcfg, data / mcopies, 1, mcopies, nullptr, nullptr, RAID1_NO_DMA_POOL)) ||
            (rc = raid1_get_write_nio(&mwr, mcfg, dev, 0)) || (rc = raid1_get_read_nio(&mrd, mcfg, dev, 0)))
            return fail("mirrored I/O", rc);
        mpayload.resize(mcfg->unit_size);
        return 0;
    }

    void mirror_down()
    {
        if (mrd)
            raid1_put_read_nio(mrd);
        if (mwr)
            raid1_put_write_nio(mwr);
        raid1_free_config(mcfg);
        if (dev)
            btu_device_free(dev);
        mrd = mwr = nullptr;
        mcfg = nullptr;
        dev = nullptr;
    }

    /* Erases up to max_ebs usable erase blocks of DU 0 for the writes. */
    int mirror_erase(u32 max_ebs)
    {
        mwbs.clear();
        const u64 wbs = mcfg->total_size / (dev->wb_size - dev->ecc_rbs * dev->rb_size - dev->meta_size);
        for (u64 k = 0, n = 0; k < du_blocks && n < max_ebs; k++) {
            const u64 off = k * dev->eb_size;
            if (!super_eb_usable(dev, off, 0, nullptr))
                continue;
            if (int rc = super_eb_erase(dev, off)) {
                fprintf(stderr, "ndm_bench: erase at 0x%llx: %d\n", (unsigned long long)off, rc);
                return rc;
            }
            for (u64 w = 0; w + wbs <= dev->wbs_per_eb; w += wbs)
                mwbs.push_back(off + w * dev->wb_size);
            n++;
        }
        mwritten = 0;
        return 0;
    }

    /* The zone formatted and mounted, with its pools. */
    int ftl_up(struct btu_device **out)
    {
        struct qftl_format_param fp = {};
        fp.ftl_block = 4096;
        fp.ftl_sector = 512;
        int rc = ftl_steps_prepare(zn->ctrl, zn, &fp);
        struct btu_device *d = nullptr;
        if (!rc)
            rc = ftl_steps_mount(zn->ctrl, zn, &d);
        if (rc)
            return fail("FTL format and mount", rc);
        struct ndm_zone_params zp = {};
        if ((rc = ndm_get_zone_params(zn, &zp)) || (rc = ftl_steps_full(d, &zp))) {
            ftl_steps_unmount(d);
            return fail("FTL pools", rc);
        }
        *out = d;
        return 0;
    }

    /* The FTL's erase pass on a freshly formatted zone: from the erase
     * thread's start until every pool segment is back in a free tree with
     * its header written; beside it the model's erases of single erase
     * blocks of a pool, synchronous, over max_ebs blocks. */
    int erase_pass(phase_result *pass, phase_result *model_er, u32 max_ebs, double secs = 0,
                   phase_result *allocs = nullptr)
    {
        struct btu_device *d = nullptr;
        int rc = ftl_up(&d);
        if (rc)
            return rc;
        struct btu_seg_acct *a = d->acct;
        const u32 segs = a->total_dirty;
        timed(pass, [&] {
            rc = ftl_steps_write_side(d);
            while (!rc && (__atomic_load_n(&a->total_dirty, __ATOMIC_RELAXED) || a->inflight.load() ||
                           a->comp_cnt.load() || __atomic_load_n(&a->delayed_cnt, __ATOMIC_RELAXED)))
                usleep(200);
        });
        pass->ops = segs;
        pass->bytes = (u64)segs * d->seg_size;
        /* Each pool keeps one segment of the pass for its alternates. */
        u32 held = 0;
        for (u32 p = 0; d->alt && p < d->alt->npools; p++)
            held += d->alt->alt_seg[p] != nullptr;
        pass->errors = rc ? 1 : (int)(segs - a->free.load() - held);
        if (!rc && allocs) {
            allocs[0] = alloc_phase(d, 1, secs);
            allocs[1] = alloc_phase(d, 4, secs);
        }
        /* The model's own erases: one erase block of the last pool at a time. */
        const u64 base = (u64)(d->num_dus - 1) * d->du_size;
        const u32 n = std::min<u32>(max_ebs, (u32)(d->du_size / d->eb_size));
        int er = 0;
        ftl_steps_full_down(d);
        timed(model_er, [&] {
            for (u32 k = 0; k < n && !er; k++)
                er = super_eb_erase(d, base + (u64)k * d->eb_size);
        });
        model_er->ops = n;
        model_er->bytes = (u64)n * d->eb_size;
        model_er->errors = er ? 1 : 0;
        ftl_steps_unmount(d);
        return rc;
    }

    /* The reverse map's mount over a zone whose every pool segment has its
     * L0 node on flash (one entry each): per worker count the
     * maps come down and up again, fresh, and the timed part replays the L1
     * log into the forward map with the nodes loaded. ops are nodes. */
    int rmap_mount(const std::vector<u32> &workers, std::vector<phase_result> *out, u32 *nodes)
    {
        struct btu_device *d = nullptr;
        int rc = ftl_up(&d);
        if (rc)
            return rc;
        struct btu_seg_acct *a = d->acct;
        rc = ftl_steps_write_side(d);
        while (!rc && (__atomic_load_n(&a->total_dirty, __ATOMIC_RELAXED) || a->inflight.load()))
            usleep(200);
        bool maps = false;
        auto maps_up = [&] {
            int r = btu_trans_init(d);
            if (!r) {
                d->rmap_ioctx = 65;
                r = btu_rmap_init(d);
                if (r)
                    btu_trans_deinit(d);
            }
            maps = !r;
            return r;
        };
        auto maps_down = [&] {
            if (maps) {
                btu_rmap_deinit(d);
                btu_trans_deinit(d);
            }
            maps = false;
        };
        d->dense_cap = d->lsize;
        d->raw_cap = d->zone_size;
        if (!rc && !(rc = btu_ns_early_init(d)))
            rc = maps_up();
        const u32 bps = (u32)(d->seg_size / d->blk_size), first = (u32)(d->segh1_end / d->seg_size) + 1;
        *nodes = 0;
        /* Synced every 256 nodes: a synced node of a closed segment leaves
         * the cache, and nothing else here makes room in it. */
        for (u32 sg = first; !rc && sg < d->total_segs; sg++)
            if (!(rc = btu_rmap_add(d, sg * bps + 1, 0, *nodes, 0, 0, 0, 0)) && !(++*nodes % 256))
                rc = btu_rmap_sync(d);
        if (!rc)
            rc = btu_rmap_sync(d);
        if (rc)
            fprintf(stderr, "ndm_bench: reverse map set-up: %d\n", rc);
        const int keep = num_init_thrs;
        for (u32 w : workers) {
            phase_result r;
            if (!rc) {
                maps_down();
                rc = maps_up();
            }
            num_init_thrs = (int)w;
            if (!rc)
                timed(&r, [&] { rc = btu_rmap_read_log(d, (void *)1); });
            if (rc)
                fprintf(stderr, "ndm_bench: reverse map mount with %u workers: %d\n", w, rc);
            r.ops = *nodes;
            r.bytes = (u64)*nodes * d->mseg->node_size * d->map_copies;
            r.errors = rc ? 1 : 0;
            out->push_back(r);
        }
        num_init_thrs = keep;
        maps_down();
        btu_ns_deinit(d);
        ftl_steps_full_down(d);
        ftl_steps_unmount(d);
        return rc;
    }

    /* The allocator on the erased zone: one write's blocks allocated,
     * committed and put back per turn on each thread, each with its own
     * used-DU bitmap. Nothing frees the segments the slots fill, so a phase
     * ends early once half of the free segments are taken. */
    phase_result alloc_phase(struct btu_device *d, u32 threads, double secs)
    {
        phase_result r;
        const u32 floor = get_total_free_segs(d) / 2;
        const u32 count = d->planes * d->d.fb_per_wb;
        std::atomic<bool> stop{false};
        std::vector<phase_result> per(threads);
        timed(&r, [&] {
            std::vector<std::thread> th;
            for (u32 t = 0; t < threads; t++)
                th.emplace_back([&, t] {
                    struct btu_used_dus used = {};
                    phase_result &p = per[t];
                    const auto end = clk::now() + std::chrono::duration<double>(secs);
                    while (!stop.load(std::memory_order_relaxed) && clk::now() < end) {
                        u32 pbn = 0, flags = 0, forced = 0, credits = 0;
                        const auto t0 = clk::now();
                        const int rc = qftl_btu_alloc_blocks(d, count, &pbn, &used, ASEG_KIND_DATA, ALLOC_WTYPE_WRITE,
                                                             0, &forced, &flags, &credits, nullptr, 5);
                        qftl_btu_commit_alloc(d, &used);
                        if (rc == 0) {
                            qftl_btu_put_blocks(d, count, pbn);
                            p.lat_us.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
                            p.ops++;
                            p.bytes += (u64)count * d->blk_size;
                        } else if (rc != -16) {
                            p.errors++;
                            stop = true;
                        }
                        if (!(p.ops & 255) && get_total_free_segs(d) < floor)
                            stop = true;
                    }
                });
            for (auto &x : th)
                x.join();
        });
        for (auto &p : per) {
            r.ops += p.ops;
            r.bytes += p.bytes;
            r.errors += p.errors;
            r.lat_us.insert(r.lat_us.end(), p.lat_us.begin(), p.lat_us.end());
        }
        r.space_bound = stop.load() && !r.errors;
        return r;
    }

    phase_result mirror_phase(bool write, double secs)
    {
        u64 next = 0, reads = 0;
        bool full = false;
        const u64 first_pass = mwritten;
        row_ops ops;
        ops.make = [&](u32, slot &s) {
            s.write = write;
            s.len = mcfg->total_size;
            if (write) {
                if (next >= mwbs.size()) {
                    full = true;
                    return false;
                }
                s.off = mwbs[next++];
                for (u32 i = 0; i < mcfg->unit_size; i++)
                    mpayload[i] = pattern(s.off, i);
                return true;
            }
            if (!mwritten)
                return false;
            s.seq = reads++;
            s.off = mwbs[s.seq % mwritten];
            return true;
        };
        /* Synchronous: ended before it returns. */
        ops.submit = [&](slot &s) {
            u32 st = 0;
            int rc = write ? raid1_write(mcfg, dev, mwr, s.off, mpayload.data(), mcfg->unit_size, 1, &st, 0)
                           : raid1_read(mcfg, dev, mrd, s.off, 0, 1, &mread, &st, 0, 0, 0);
            slot_ended(&s, rc ? rc : st ? -EIO : 0);
            return 0;
        };
        ops.check = [&](u32, slot &s) {
            if (s.write) {
                mwritten = std::max(mwritten, next);
                return true;
            }
            if (s.seq >= first_pass)
                return true;
            for (u32 c = 0; c < mcopies; c++)
                for (u32 i = 0; i < mcfg->unit_size; i++)
                    if (mread[(size_t)c * mcfg->unit_size + i] != pattern(s.off, i)) {
                        fprintf(stderr, "ndm_bench: mirrored read at 0x%llx differs in copy %u at byte %u\n",
                                (unsigned long long)s.off, c, i);
                        return false;
                    }
            return true;
        };
        phase_result r = run(1, 1, secs, ops);
        r.space_bound = full;
        return r;
    }

    /* The forward map's trees, keys 0 to threads x tree_keys - 1 mapped to
     * key + 1, in namespace 1 of the sparse tree in sparse mode. */
    static constexpr u32 tree_keys = 1u << 18;     /* per thread */
    static constexpr u32 tree_batch = 64;          /* tree operations per request */
    static constexpr u32 tree_flip = 0x40000000;   /* what a change toggles in a value */

    int trees_up(u32 threads)
    {
        const u32 keys = threads * tree_keys;
        int rc = qtree_init(&qt, keys, 2 * keys, 0, 0, keys, nullptr, nullptr);
        if (!rc)
            rc = qtree_alloc_all_nodes(qt);
        if (!rc)
            rc = qtree_sparse_init(&qs, keys, 2 * keys, 0, "ztc_fndbench");
        for (u32 k = 0; !rc && k < keys; k++) {
            qtree_modify(qt, k, k + 1, 0);
            rc = qtree_sparse_modify_unlocked(qs, 1, k, k + 1, 0, 0, 0, 1, 1, 1, 0);
        }
        if (rc)
            fprintf(stderr, "ndm_bench: map trees: %d\n", rc);
        return rc;
    }

    /* The forward map itself over each tree: an instance with the lbns the
     * threads use, its segment records and namespace 0. */
    int fmap_up(u32 threads)
    {
        const u32 keys = threads * tree_keys;
        int rc = 0;
        for (u32 i = 0; !rc && i < 2; i++) {
            btu_device *d = fm[i] = new btu_device();
            snprintf(d->name, sizeof(d->name), "b%u", i);
            rc = pxmdebug_register(i ? "ztcfmaps" : "ztcfmapd", 9, 3, 0, &d->ctrl, "");
            if (rc)
                break;
            d->feature_word = i ? BTU_FEAT_SPARSE : 0;
            d->blk_size = d->sec_size = 4096;
            d->d.blks_per_seg = 256;
            d->d.blks_per_seg_log2 = 8;
            d->dense_cap = (u64)keys * 4096;
            d->total_segs = (2 * keys + 2 + 255) / 256;
            d->raw_cap = (u64)d->total_segs * 256 * 4096;
            fm_segs[i].reset(new btu_segh[d->total_segs]());
            for (u32 g = 0; g < d->total_segs; g++)
                fm_segs[i][g].inval_cnt = 256;
            d->segh.segs = fm_segs[i].get();
            rc = btu_ns_early_init(d);
            if (!rc)
                rc = btu_trans_init(d);
            for (u32 k = 0; !rc && k < keys; k++)
                rc = btu_trans_write_map_pbn(d, 0, k, k + 1, FMAP_UPD_ACCOUNT, 0, 0, 0);
        }
        if (rc)
            fprintf(stderr, "ndm_bench: forward map: %d\n", rc);
        return rc;
    }

    void fmap_down()
    {
        for (auto &d : fm) {
            if (!d)
                continue;
            btu_trans_deinit(d);
            btu_ns_deinit(d);
            if (d->ctrl)
                pxmdebug_unregister(d->ctrl);
            delete d;
            d = nullptr;
        }
    }

    /* A lookup, or a change to the key's other pbn with the old one
     * released, through the forward map's entry points under the lbn lock. */
    bool fmap_op(bool sparse, bool change, u32 key)
    {
        btu_device *d = fm[sparse];
        const u32 keys = (u32)(d->dense_cap / 4096);
        u32 v = 0;
        btu_trans_lock_lbn(d, 0, key, nullptr);
        btu_trans_read_map_pbn(d, 0, key, &v, nullptr, nullptr, nullptr, nullptr, nullptr, 0, QTREE_LOOKUP_LOCKED);
        if (change) {
            const u32 n = v == key + 1 ? key + 1 + keys : key + 1;
            if (btu_trans_write_map_pbn(d, 0, key, n, FMAP_UPD_ACCOUNT, 0, 0, 0))
                v = 0;
            btu_trans_invalidate_entry(d, v, FMAP_UPD_ACCOUNT);
        }
        btu_trans_unlock_lbn(d, 0, key, nullptr);
        return v == key + 1 || v == key + 1 + keys;
    }

    void trees_down()
    {
        if (qs)
            qtree_sparse_deinit(qs);
        if (qt)
            qtree_deinit(qt);
        qs = nullptr;
        qt = nullptr;
    }

    /* One key's lookup, or lookup and change, under its lock, as the forward
     * map does them; false when the key does not map to key + 1 (or its
     * changed form). */
    bool tree_op(bool sparse, bool change, bool fmap, u32 key)
    {
        if (fmap)
            return fmap_op(sparse, change, key);
        u32 v = 0;
        if (sparse) {
            qtree_sparse_lock(qs, 1, key, 1);
            qtree_sparse_lookup_unlocked(qs, 1, key, &v, nullptr, nullptr, nullptr, 1, 1, 1, nullptr);
            if (change)
                qtree_sparse_modify_unlocked(qs, 1, key, v ^ tree_flip, 0, 0, 0, 1, 1, 1, 0);
            qtree_sparse_unlock(qs, 1, key, 1);
        } else {
            qtree_lock(qt, key);
            qtree_lookup_unlocked(qt, key, &v, nullptr, QTREE_LOOKUP_LOCKED);
            if (change)
                qtree_modify(qt, key, v ^ tree_flip, 0);
            qtree_unlock(qt, key);
        }
        return (v & ~tree_flip) == key + 1;
    }

    /* Thread t works on keys t x tree_keys on, at random; a request is a
     * batch of operations, and the row counts operations: rate, latency
     * (the batch's time over its size) and CPU per operation. */
    phase_result tree_phase(bool sparse, bool change, bool fmap, u32 nsub, double secs)
    {
        struct alignas(64) tree_thread {
            u64 x;                  /* xorshift state */
            u32 bad;                /* keys that did not map as they should */
        };
        std::vector<tree_thread> rng(nsub);
        for (u32 t = 0; t < nsub; t++)
            rng[t] = {0x9e3779b97f4a7c15ull * (t + 1), 0};
        row_ops ops;
        ops.make = [&](u32 t, slot &s) {
            s.len = 0;
            s.seq = t;              /* submit learns its thread from it */
            return true;
        };
        /* Synchronous: ended before it returns. */
        ops.submit = [&](slot &s) {
            const u32 t = (u32)s.seq;
            u64 &x = rng[t].x;
            for (u32 i = 0; i < tree_batch; i++) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                if (!tree_op(sparse, change, fmap, t * tree_keys + (u32)(x % tree_keys)))
                    rng[t].bad++;
            }
            slot_ended(&s, 0);
            return 0;
        };
        ops.check = [&](u32 t, slot &) { return rng[t].bad == 0; };
        phase_result r = run(nsub, 1, secs, ops);
        r.ops *= tree_batch;
        for (double &l : r.lat_us)
            l /= tree_batch;
        return r;
    }

    struct qtree *qt = nullptr;
    struct qtree_sparse *qs = nullptr;
    btu_device *fm[2] = {};
    std::unique_ptr<btu_segh[]> fm_segs[2];

    /* btu_seg_write of one header at a time, queued (mode 2) or
     * synchronous (mode 1), over the data segments in turn; a request's
     * bytes are its unit in every copy. flushes: header WBs written. */
    phase_result segh_phase(u32 mode, double secs, u32 *flushes)
    {
        const u32 first = (u32)(dev->segh1_end / dev->seg_size) + 1, span = dev->total_segs - first;
        const u32 wbs0 = dev->segh.wb_writes;
        u64 next = 0;
        row_ops ops;
        ops.make = [&](u32, slot &s) {
            s.write = true;
            s.len = SEGH_UNIT_SIZE * dev->segh.copies;
            s.seq = first + next++ % span;
            return true;
        };
        ops.submit = [&](slot &s) {
            slot_ended(&s, btu_seg_write(dev, &dev->segh.segs[s.seq], mode));
            return 0;
        };
        ops.check = [](u32, slot &) { return true; };
        phase_result r = run(1, 1, secs, ops);
        *flushes = dev->segh.wb_writes - wbs0;
        return r;
    }

    struct ndm_dev *cd = nullptr;
    struct ndm_zone *zn = nullptr;
    u64 du_size = 0;
    u32 du_blocks = 0;

    struct btu_device *dev = nullptr;
    struct raid1_cfg *mcfg = nullptr;
    struct nio *mwr = nullptr, *mrd = nullptr;
    u32 mcopies = 0;
    std::vector<u8> mpayload;
    u8 *mread = nullptr;            /* the last read's buffer: every copy */
    std::vector<u64> mwbs;          /* erased write blocks, in write order */
    u64 mwritten = 0;               /* of mwbs: written well, from the first */

private:
    void submit_loop(submitter &sub, u32 t, clk::time_point stop, const row_ops &ops, phase_result *r)
    {
        std::vector<u32> free_slots, ended;
        for (u32 i = (u32)sub.slots.size(); i-- > 0;)
            free_slots.push_back(i);
        ended.reserve(sub.slots.size());
        u32 inflight = 0;
        bool stopping = false;
        for (;;) {
            while (!stopping && !free_slots.empty()) {
                slot &s = sub.slots[free_slots.back()];
                if (clk::now() >= stop || !ops.make(t, s)) {
                    stopping = true;
                    break;
                }
                s.t0 = clk::now();
                if (int rc = ops.submit(s)) {
                    fprintf(stderr, "ndm_bench: submit %s at 0x%llx: %d\n", what(s), (unsigned long long)s.off, rc);
                    r->errors++;
                    stopping = true;
                    break;
                }
                s.busy = true;
                free_slots.pop_back();
                inflight++;
            }
            if (!inflight)
                break;
            {
                std::unique_lock<std::mutex> g(sub.m);
                if (!sub.cv.wait_for(g, std::chrono::seconds(20), [&] { return !sub.ended.empty(); }))
                    lost(sub);
                ended.swap(sub.ended);
            }
            for (u32 i : ended) {
                slot &s = sub.slots[i];
                inflight--;
                s.busy = false;
                if (s.status) {
                    fprintf(stderr, "ndm_bench: %s at 0x%llx ended with %d\n", what(s), (unsigned long long)s.off,
                            s.status);
                    r->errors++;
                    stopping = true;
                } else {
                    r->lat_us.push_back(std::chrono::duration<double, std::micro>(s.t1 - s.t0).count());
                    r->ops++;
                    r->bytes += s.len;
                    if (s.write)
                        r->write_bytes += s.len;
                    if (!ops.check(t, s)) {
                        r->errors++;
                        stopping = true;
                    }
                }
                free_slots.push_back(i);
            }
            ended.clear();
        }
    }

    static const char *what(const slot &s) { return s.write ? "write" : "read"; }

    /* A request the stack lost: its buffers cannot be freed safely. */
    [[noreturn]] void lost(submitter &sub)
    {
        for (const slot &s : sub.slots)
            if (s.busy)
                fprintf(stderr, "ndm_bench: %s at 0x%llx in flight for 20 s\n", what(s), (unsigned long long)s.off);
        std::vector<std::string> log = plat_dmesg_lines();
        for (size_t i = log.size() > 10 ? log.size() - 10 : 0; i < log.size(); i++)
            fprintf(stderr, "  %s\n", log[i].c_str());
        fflush(stdout);
        _exit(3);
    }

    int fail(const char *what, int rc)
    {
        fprintf(stderr, "ndm_bench: card bring-up failed at %s: %d\n", what, rc);
        return rc ? rc : -EIO;
    }
    bool registered = false;
    int saved_dma = 0;
};

/* The dirty start-up's mapped blocks: the writes before it take well under
 * a minute and the whole program's memory stays near 200 MB. */
constexpr u64 default_mapped = 500000;

void usage()
{
    fprintf(stderr, "usage: ndm_bench [--seconds S] [--eb-per-schan N] [--threads LIST] [--qd LIST] [--mapped N]\n"
                    "  --seconds S       time per measured phase (default 0.25)\n"
                    "  --eb-per-schan N  erase blocks per subchannel of the card, the zone's size (default 64)\n"
                    "  --threads LIST    submitter counts, comma separated, each up to the card's DUs (default 1,4)\n"
                    "  --qd LIST         requests in flight per submitter, comma separated (default 1,8,32)\n"
                    "  --mapped N        blocks mapped before the dirty start-up's power cut (default %llu)\n",
            (unsigned long long)default_mapped);
}

/* The mirrored rows' zone. */
constexpr u32 mirror_eb_per_schan = 1024;

} // namespace

int main(int argc, char **argv)
{
    double secs = 0.25;
    u64 ebs = 64;
    std::vector<u32> counts{1, 4}, qds{1, 8, 32};
    u64 mapped = default_mapped;
    const int prc = parse_args(argc, argv,
                               {
                                   {"--seconds", [&](const char *v) { return parse_seconds(v, &secs); }},
                                   {"--eb-per-schan", [&](const char *v) { return parse_count(v, UINT32_MAX, &ebs); }},
                                   {"--threads", [&](const char *v) { return parse_list(v, &counts); }},
                                   {"--qd", [&](const char *v) { return parse_list(v, &qds); }},
                                   {"--mapped", [&](const char *v) { return parse_count(v, UINT32_MAX, &mapped); }},
                               },
                               usage);
    if (prc >= 0)
        return prc;

    Bench b;
    if (b.bring_up(ebs)) {
        b.take_down();
        return 1;
    }
    const u32 most = *std::max_element(counts.begin(), counts.end());
    if (most > b.zn->num_dus) {
        fprintf(stderr, "ndm_bench: each submitter takes a DU of its own: %u of %u\n", most, b.zn->num_dus);
        usage();
        b.take_down();
        return 2;
    }
    b.fill.resize(b.zn->num_dus);
    b.describe(stdout);
    printf("each phase %.2f s; submitter t keeps qd requests in flight on DU t; rate = requests/s, latency submit "
           "to end_io; CPU = process user + system time per request; ratio = model / memcpy, stack / model\n",
           secs);

    struct stack_row {
        const char *op;
        u32 subs, qd;
        phase_result r;
    };
    std::vector<stack_row> rows;
    int errors = 0;
    static const struct {
        const char *op;
        Bench::mode m;
    } modes[] = {
        {"write", Bench::mode::write},
        {"seq read", Bench::mode::seq_read},
        {"rand read", Bench::mode::rand_read},
        {"mix 70/30", Bench::mode::mix},
    };
    for (u32 q : qds) {
        for (u32 t : counts) {
            for (const auto &md : modes) {
                rows.push_back({md.op, t, q, b.phase(md.m, t, q, secs)});
                errors += rows.back().r.errors;
                if (errors)
                    break;
            }
            if (errors)
                break;
        }
        if (errors)
            break;
    }
    /* The model and memcpy last: the model's seeding overwrites the pages. */
    phase_result model_rd = b.model(false, secs);
    phase_result model_wr = b.model(true, secs);
    phase_result copy_rd = memcpy_row(false, b.zn->rd_blk_sz, model_rd.bytes);
    phase_result copy_wr = memcpy_row(true, b.zn->wr_data_sz, model_wr.bytes);
    errors += model_rd.errors + model_wr.errors;

    /* The forward map's trees over the base module's memory of this host. */
    std::vector<stack_row> tree_rows;
    if (b.trees_up(most) == 0 && b.fmap_up(most) == 0) {
        static const struct {
            const char *op;
            bool sparse, change, fmap;
        } tree_modes[] = {
            {"dense look", false, false, false},
            {"dense change", false, true, false},
            {"sparse look", true, false, false},
            {"sparse chg", true, true, false},
            {"fmap d look", false, false, true},
            {"fmap d chg", false, true, true},
            {"fmap s look", true, false, true},
            {"fmap s chg", true, true, true},
        };
        for (const auto &tm : tree_modes)
            for (u32 t : counts) {
                tree_rows.push_back({tm.op, t, 0, b.tree_phase(tm.sparse, tm.change, tm.fmap, t, secs)});
                errors += tree_rows.back().r.errors;
            }
    } else {
        errors++;
    }
    b.fmap_down();
    b.trees_down();
    b.take_down();

    /* The FTL's mirrored metadata I/O on a card of its own: the zone the
     * FTL formats by default. */
    phase_result mirror_wr, mirror_rd;
    Bench m;
    int rc = m.bring_up(mirror_eb_per_schan);
    if (!rc)
        rc = m.mirror_up();
    if (!rc)
        rc = m.mirror_erase((u32)std::max(4.0, std::ceil(secs * 32)));  /* a few times what a phase writes */
    printf("map trees: %u keys per thread on a range of its own, at random, each looked up (look) or looked up and "
           "changed (change) under its lock as the forward map does; a request is a batch of %u, rate, latency and "
           "CPU are per key; dense: one L0 node per 1024 keys, all made; sparse: one namespace in sparse mode; "
           "fmap d/s: the forward map on either tree, a change remapping the lbn with its accounting and releasing "
           "the old block\n",
           Bench::tree_keys, Bench::tree_batch);
    if (!rc) {
        printf("mirrored metadata I/O: %u erase blocks per subchannel, %u copies of a %u-byte unit per write block "
               "(all copies' bytes counted), synchronous, over %zu erased write blocks; ratio = mirrored / model\n",
               mirror_eb_per_schan, m.mcopies, m.mcfg->unit_size, m.mwbs.size());
        mirror_wr = m.mirror_phase(true, secs);
        mirror_rd = m.mirror_phase(false, secs);
    }
    errors += mirror_wr.errors + mirror_rd.errors + (rc ? 1 : 0);
    m.mirror_down();
    /* The same zone formatted and mounted: header writes. */
    phase_result segh_q, segh_s;
    u32 flush_q = 0, flush_s = 0;
    int hrc = rc;
    if (!hrc) {
        struct qftl_format_param fp = {};
        fp.ftl_block = 4096;
        fp.ftl_sector = 512;
        hrc = ftl_steps_prepare(m.zn->ctrl, m.zn, &fp);
        if (!hrc)
            hrc = ftl_steps_mount(m.zn->ctrl, m.zn, &m.dev);
        if (hrc)
            fprintf(stderr, "ndm_bench: header area format or mount: %d\n", hrc);
    }
    if (!hrc) {
        segh_q = m.segh_phase(SEGH_W_QUEUE, secs, &flush_q);
        segh_s = m.segh_phase(SEGH_W_SYNC, secs, &flush_s);
        printf("segment headers: %u segments, %u units per WB copy; queued writes flushed %u header WBs, "
               "synchronous ones %u\n",
               m.dev->total_segs, m.dev->segh.units_per_copy, flush_q, flush_s);
        ftl_steps_unmount(m.dev);
        m.dev = nullptr;
    }
    errors += segh_q.errors + segh_s.errors + (hrc ? 1 : 0);
    m.take_down();

    /* The FTL's erase pass on the same zone, freshly formatted, on a card
     * of its own; every end-to-end fixture pays it once per format. */
    phase_result pass, model_er, allocs[2];
    Bench e;
    eb_per_schan = mirror_eb_per_schan;     /* the zone of the card's blocks alone, as the e2e set-up has it */
    int erc = e.bring_up(mirror_eb_per_schan);
    if (!erc)
        erc = e.erase_pass(&pass, &model_er, (u32)std::max(16.0, std::ceil(secs * 256)), secs, allocs);
    if (!erc)
        printf("erase pass: %llu pool segments (%llu erase blocks) erased and back in the free trees in %.2f s; "
               "ratio = pass / the model's single-EB erases\n",
               (unsigned long long)pass.ops, (unsigned long long)(pass.bytes / e.zn->er_blk_sz), pass.secs);
    errors += pass.errors + model_er.errors + allocs[0].errors + allocs[1].errors + (erc ? 1 : 0);
    e.take_down();
    eb_per_schan = 0;

    /* The reverse map's mount on the same zone, on a card of its own. */
    const std::vector<u32> rmap_workers = {1, 8};
    std::vector<phase_result> rmap_rows;
    u32 rmap_nodes = 0;
    Bench rm;
    eb_per_schan = mirror_eb_per_schan;
    int rrc = rm.bring_up(mirror_eb_per_schan);
    if (!rrc)
        rrc = rm.rmap_mount(rmap_workers, &rmap_rows, &rmap_nodes);
    if (!rrc)
        printf("rmap mount: %u L0 nodes, one per pool segment, on flash; the L1 log replayed into a fresh forward "
               "map and every node loaded (threads = loader workers); rate = nodes/s, bytes = the copies read\n",
               rmap_nodes);
    for (auto &r : rmap_rows)
        errors += r.errors;
    errors += rrc ? 1 : 0;
    rm.take_down();
    eb_per_schan = 0;

    /* Journalled map updates on the same zone, the log's writer running. */
    std::vector<map_bench_row> map_rows;
    const int mrc = map_bench_run({1, 16}, counts, qds, secs, &map_rows);
    if (mrc)
        fprintf(stderr, "ndm_bench: metadata log set-up: %d\n", mrc);
    else
        printf("map updates: host-write batches of 1 or 16 records (qftl_btu_update_map_iter) on the zone of %u "
               "erase blocks per subchannel, the log's writer running; producer t on lbns of its own keeps qd "
               "batches queued; rate = records/s, latency per batch from queueing to its completion; log dw = "
               "the delayed-write data requests the log issued to the lower stack meanwhile\n",
               mirror_eb_per_schan);
    for (auto &r : map_rows)
        errors += r.errors;
    errors += mrc ? 1 : 0;

    /* The dirty start-up of the same zone written, a card per row. */
    std::vector<start_bench_row> start_rows;
    std::vector<clean_bench_row> clean_rows;
    const int src = start_bench_run(mapped, {1, 8}, &start_rows, &clean_rows);
    if (!src && !start_rows.empty())
        printf("dirty start: %llu blocks mapped on lbns from 0 (allocated and journalled, no data moved; %.1f s of "
               "writes), the power cut, then qftl_init_basic_ftl (basic, the dirty segment scan in it) and "
               "qftl_init_full_ftl: its rebuild (reverse-map log and nodes, alternate scan, log replay, recount) "
               "and the rest (free segments, sector segments, write side); submitters = num_init_thrs; requests = "
               "mapped blocks; p50 us = wall us per block = seconds per million mapped blocks, CPU us/req = CPU "
               "seconds per million\n",
               (unsigned long long)start_rows[0].mapped, start_rows[0].write_secs);
    if (!clean_rows.empty())
        printf("clean stop and start: the same zone through the block front end's attach and detach in least "
               "form, with dump flags %u (the dense map's %u data nodes written through the block path and the map "
               "dump at the stop, read back at the start) and with 0; the stop: dump+sync (the data nodes, the "
               "log's commit and sync, the map dump) and stages (the full and basic stages down, the end "
               "markers); the start: basic, map read (the block side and the data nodes read back) and full; "
               "submitters = dump flags, requests = 1, p50 us = its wall time\n",
               clean_rows[0].flags, clean_rows[0].data_nodes);
    for (auto &r : start_rows)
        errors += r.errors;
    for (auto &r : clean_rows)
        errors += r.errors;
    if (src)
        fprintf(stderr, "ndm_bench: dirty start-up: %d\n", src);
    errors += src ? 1 : 0;

    report rep;
    rep.header(stdout);
    rep.reference_rows(stdout, copy_rd, copy_wr, model_rd, model_wr);
    for (auto &r : rows) {
        /* a mix against the model's time for the same reads and writes */
        const double rd = (double)(r.r.bytes - r.r.write_bytes), wr = (double)r.r.write_bytes;
        const double model_secs = (bps(model_rd) > 0 ? rd / bps(model_rd) : 0) + (bps(model_wr) > 0 ? wr / bps(model_wr) : 0);
        rep.row(stdout, r.op, r.subs, r.qd, r.r, model_secs > 0 ? (rd + wr) / model_secs : 0);
    }
    if (!rc) {
        rep.row(stdout, "mirror write", 1, 1, mirror_wr, bps(model_wr));
        rep.row(stdout, "mirror read", 1, 1, mirror_rd, bps(model_rd));
    }
    for (auto &r : tree_rows)
        rep.row(stdout, r.op, r.subs, 0, r.r, 0);
    if (!hrc) {
        rep.row(stdout, "segh queued", 1, 1, segh_q, bps(model_wr));
        rep.row(stdout, "segh sync", 1, 1, segh_s, bps(model_wr));
    }
    if (!erc) {
        rep.row(stdout, "model erase", 1, 1, model_er, 0);
        rep.row(stdout, "erase pass", 1, 1, pass, bps(model_er));
        /* qftl_btu_alloc_blocks, commit and put of one write per request;
         * bytes are those of the blocks handed out: no data moves. */
        rep.row(stdout, "alloc cycle", 1, 0, allocs[0], 0);
        rep.row(stdout, "alloc cycle", 4, 0, allocs[1], 0);
    }
    if (!rrc)
        for (size_t i = 0; i < rmap_rows.size(); i++)
            rep.row(stdout, "rmap mount", rmap_workers[i], 0, rmap_rows[i], 0);
    for (auto &m : map_rows) {
        phase_result r, dw;
        r.ops = m.records;
        r.secs = dw.secs = m.secs;
        r.cpu = m.cpu;
        r.lat_us = m.lat_us;
        r.errors = m.errors;
        r.space_bound = m.space_bound;
        dw.ops = m.dw_reqs;
        rep.row(stdout, m.op.c_str(), m.threads, m.qd, r, 0);
        rep.row(stdout, "  log dw", m.threads, m.qd, dw, 0);
    }
    for (auto &s : start_rows)
        for (auto &p : s.phases) {
            phase_result r;
            r.ops = s.mapped;
            r.secs = p.secs;
            r.cpu = p.cpu;
            if (s.mapped)
                r.lat_us = {p.secs * 1e6 / (double)s.mapped};
            rep.row(stdout, p.op.c_str(), s.threads, 0, r, 0);
        }
    for (auto &c : clean_rows)
        for (auto *v : {&c.stop, &c.start})
            for (auto &p : *v) {
                phase_result r;
                r.ops = 1;
                r.secs = p.secs;
                r.cpu = p.cpu;
                r.lat_us = {p.secs * 1e6};
                rep.row(stdout, p.op.c_str(), c.flags, 0, r, 0);
            }
    for (auto &s : start_rows)
        if (s.mapped && !s.phases.empty())
            printf("dirty start, num_init_thrs %u: %.2f s per million mapped blocks (%.2f s for %llu)\n", s.threads,
                   s.phases[0].secs * 1e6 / (double)s.mapped, s.phases[0].secs, (unsigned long long)s.mapped);
    for (auto &c : clean_rows)
        if (!c.stop.empty() && !c.start.empty())
            printf("dump flags %u, %llu blocks mapped: clean stop %.2f s, clean start %.2f s\n", c.flags,
                   (unsigned long long)c.mapped, c.stop[0].secs, c.start[0].secs);
    fflush(stdout);
    if (errors)
        fprintf(stderr, "ndm_bench: %d request(s) failed\n", errors);
    return errors ? 1 : 0;
}
