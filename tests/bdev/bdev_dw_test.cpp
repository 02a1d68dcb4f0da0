/* Delayed writes of whole blocks through the request entry on a prepared
 * zone of a model card: what the host is told is written reads back from
 * the map and the flash after a forced commit, across sizes, offsets,
 * RAID and data attributes; the forced commit frees every context and
 * counts the blocks it did not hand out; the group size follows the zone;
 * the wait for nios in flight says when it waits and when it is done. */
#include <atomic>
#include <chrono>
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "bdev/bdev_disk_fixture.h"
#include "diagnostic/nemi_malloc.h"
#include "ftl/bdev/attr/data_attr.h"
#include "ftl/bdev/attr/raid_parity.h"
#include "ftl/bdev/dw/dw_aggr.h"
#include "ftl/src/alloc/btu_layout.h"
#include "ftl/src/core/btu_raid_ops.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/rl/rate_limit.h"
#include "kplat/vmk.h"
#include "ndm_submit_rec.h"

namespace {

struct dw_end {
    std::atomic<int> calls{0};
    std::atomic<int> err{1};
};
void dw_record_end(struct bio *bio, u32, int err)
{
    struct dw_end *e = (struct dw_end *)bio->bi_private;
    e->err.store(err);
    e->calls.fetch_add(1);
}

class BdevDw : public BdevDisk {
protected:
    void SetUp() override
    {
        BdevDisk::SetUp();
        dbuf = data();
    }
    /* A write block read back from flash (raw op 0x01). */
    long raw_read(u64 offset, std::vector<u8> &out)
    {
        out.assign(bd->params.write_block_size, 0);
        raw_op r = {};
        r.op = 0x01;
        r.offset = offset;
        r.buf = (u64)(uintptr_t)out.data();
        r.length = (u32)out.size();
        return ioctl(IOC_RAWOP, &r);
    }
    /* Attributes come with RAID; its type 0 asks for the default, 16_16. */
    void up(u32 raid, u32 attr, u32 raid55 = 0)
    {
        if (!bd) {
            ASSERT_NO_FATAL_FAILURE(attach());
        }
        struct qftl_format_param fp = {};
        fp.ftl_block = 4096;
        fp.ftl_sector = 512;
        fp.raid = raid;
        fp.data_attr_type = attr;
        fp.raid55_dw = raid55;
        ASSERT_EQ(prepare(&fp), 0);
        ASSERT_EQ(bd->state.load(), QFTL_STATE_READY);
        ASSERT_NE(bd->dwa, nullptr);
        ASSERT_EQ(bd->data_attr_type, raid ? (attr ? attr : 2u) : 0u);
    }
    /* A write of n blocks at lbn from the data run at byte first, in
     * elements of elem bytes, handed to the entry; it ends on its own. */
    struct pending_write {
        std::vector<struct bio_vec> v;
        struct bio b;
        dw_end e;
    };
    void start_write(pending_write *p, u64 lbn, u32 n, u64 first, u32 elem)
    {
        const u32 bs = (u32)bd->ftl_block, bytes = n * bs;
        for (u32 at = 0; at < bytes; at += elem)
            p->v.push_back({data_ma + first + at, elem, 0});
        struct bio &b = p->b;
        bio_init(&b);
        b.bi_private = &p->e;
        b.bi_end_io = dw_record_end;
        b.bi_rw = BIO_RW_WRITE;
        b.bi_sector = lbn * (bs / 512);
        b.bi_size = bytes;
        b.bi_vcnt = b.bi_max_vecs = (u16)p->v.size();
        b.bi_io_vec = b.bi_cur_vec = p->v.data();
        EXPECT_EQ(pxm_bdev_make_request(bd->queue, &b), 0);
    }
    /* Its error once it ended, once. */
    int wait_write(pending_write *p)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!p->e.calls.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        EXPECT_EQ(p->e.calls.load(), 1);
        return p->e.err.load();
    }
    int write(u64 lbn, u32 n, u64 first, u32 elem)
    {
        pending_write p;
        start_write(&p, lbn, n, first, elem);
        return wait_write(&p);
    }
    u32 pbn_of(u64 lbn, u32 *attr = nullptr)
    {
        u32 cls = 0, pbn = 0, seq = 0, refs = 0, dattr = 0;
        EXPECT_EQ(qftl_btu_get_map(bd->ftl, 0, lbn, 0, &cls, &pbn, &seq, &refs, 0, &dattr), 0);
        EXPECT_NE(pbn, 0u) << "lbn " << lbn << " is mapped";
        if (attr)
            *attr = dattr;
        return pbn;
    }
    /* The write buffer holding pbn, as the card returns it. */
    std::vector<u8> wb_of(u32 pbn)
    {
        const u64 off = (u64)pbn * bd->ftl_block, wbs = bd->params.write_block_size;
        std::vector<u8> wb;
        EXPECT_EQ(raw_read(off - off % wbs, wb), 0) << "pbn " << pbn;
        return wb;
    }
    /* The block lbn maps to, read back through the card. */
    std::vector<u8> read_back(u64 lbn)
    {
        const u32 pbn = pbn_of(lbn);
        const u64 bs = bd->ftl_block, at = (u64)pbn * bs % bd->params.write_block_size;
        const std::vector<u8> wb = wb_of(pbn);
        return std::vector<u8>(wb.begin() + (long)at, wb.begin() + (long)(at + bs));
    }
    struct dw_aggr_ctx_grp *next_grp() { return &bd->dwa->dw_grps[bd->dwa->dw_locus % bd->dwa->dw_num_grps]; }
    /* Writes one block at a time until the active context the next write
     * will use has one block left; *grp: its group. */
    struct dw_aggr_ctx *one_left(u64 *lbn, u32 *grp)
    {
        for (int i = 0; i < 400; i++) {
            *grp = bd->dwa->dw_locus % bd->dwa->dw_num_grps;
            struct dw_aggr_ctx *c = next_grp()->active[0];
            if (c->state.load() == DW_CTX_ACTIVE && c->avail.load() == 1)
                return c;
            one(lbn);
        }
        ADD_FAILURE() << "no context came down to one block";
        return nullptr;
    }
    void one(u64 *lbn)
    {
        memset(dbuf, (int)*lbn, bd->ftl_block);
        EXPECT_EQ(write((*lbn)++, 1, 0, 4096), 0);
    }
    u64 word(u32 w) { return bd->stats.w[w].load(); }
    static std::string dump_log()
    {
        std::string t;
        for (const auto &l : plat_dmesg_lines())
            t += l + "\n";
        return t.size() > 6000 ? t.substr(t.size() - 6000) : t;
    }
    std::string dw_info() { return reg_text(bd->dbg->name, "dw_info"); }

    u8 *dbuf = nullptr;
};

/* Every acknowledged whole-block write reads back exactly, from one block
 * to the largest request, at many offsets and element sizes, with RAID on
 * and off and every attribute type. The forced commit then leaves every
 * context free and pads the blocks it takes away. */
TEST_F(BdevDw, WholeBlockWritesReadBack)
{
    struct cfg {
        u32 raid, attr, raid55;
    } const cfgs[] = {{0, 0, 0}, {1, 1, 0}, {1, 2, 0}, {1, 2, 1}};
    for (const cfg &c : cfgs) {
        SCOPED_TRACE("raid " + std::to_string(c.raid) + " attr " + std::to_string(c.attr) + " raid55 " +
                     std::to_string(c.raid55));
        ASSERT_NO_FATAL_FAILURE(up(c.raid, c.attr, c.raid55));
        const u32 bs = (u32)bd->ftl_block, maxb = (u32)bd->max_io_bytes / bs;
        ASSERT_GE(maxb, 2u);
        struct wcase {
            u64 lbn;
            u32 n, elem;
        } const cases[] = {
            {0, 1, 4096}, {1, 1, 512}, {7, 2, 4096}, {100, 3, 1024}, {33, maxb, 4096},
            {1000, maxb - 1, 2048}, {5000, maxb / 2, 512}, {9, 1, 4096}, {9, 1, 4096},
        };
        std::map<u64, std::vector<u8>> want;
        u32 seed = 1;
        for (const wcase &w : cases) {
            SCOPED_TRACE("lbn " + std::to_string(w.lbn) + " n " + std::to_string(w.n));
            const std::vector<u8> d = pattern((size_t)w.n * bs, seed++ + 100 * c.raid + 10 * c.attr);
            ASSERT_LE(d.size() + 4096, (size_t)DATA_PAGES * PAGE_SIZE);
            const u64 first = (seed % 2) * 4096;
            memcpy(dbuf + first, d.data(), d.size());
            ASSERT_EQ(write(w.lbn, w.n, first, w.elem), 0) << dump_log();
            /* The host has its buffer back: what is in flight must not
             * depend on it. */
            memset(dbuf + first, 0xA5, d.size());
            for (u32 k = 0; k < w.n; k++)
                want[w.lbn + k].assign(d.begin() + (long)k * bs, d.begin() + (long)(k + 1) * bs);
        }
        const u64 padded = word(BST_BYTES_PADDED);
        u64 untaken = 0;
        for (u32 g = 0; g < bd->dwa->dw_num_grps; g++)
            for (u32 i = 0; i < DW_CTXS_PER_GRP; i++) {
                const struct dw_aggr_ctx &x = bd->dwa->dw_grps[g].ctxs[i];
                if (x.state.load() == DW_CTX_ACTIVE && x.avail.load() > 0)
                    untaken += (u64)x.avail.load();
            }
        ASSERT_EQ(dw_aggr_force_commit(bd, 0, 1, 1, 1), 0);
        EXPECT_EQ(word(BST_BYTES_PADDED) - padded, untaken * bs) << "the blocks the commit took away";
        const std::string info = dw_info();
        size_t at = 0;
        u32 groups = 0;
        while ((at = info.find("free_cnt:128 ", at)) != std::string::npos) {
            groups++;
            at++;
        }
        EXPECT_EQ(groups, bd->dwa->dw_num_grps) << info;
        for (const auto &[lbn, bytes] : want) {
            SCOPED_TRACE("read lbn " + std::to_string(lbn));
            EXPECT_TRUE(read_back(lbn) == bytes);
            u32 attr = 0;
            pbn_of(lbn, &attr);
            if (c.attr) {
                EXPECT_EQ(attr, caculate_data_attr_for_block(bytes.data(), bs, c.attr)) << "the map's attribute";
            }
        }
        EXPECT_EQ(word(BST_NIO_ALLOC), word(BST_NIO_FREED));
    }
}

/* A block mapped when its data reached the controller reads back while
 * its write buffer is still open. */
/* Many writers at once, each with several requests in flight, share
 * contexts and the card's write SRAM: each block still lands where the
 * map says, with the attribute of its own data. */
TEST_F(BdevDw, ConcurrentWritersEachReadBackWithTheirOwnAttribute)
{
    ASSERT_NO_FATAL_FAILURE(up(1, 2));
    const u32 bs = (u32)bd->ftl_block, T = 4, Q = 8, R = 48, N = 6;
    ASSERT_LE((size_t)T * Q * N * bs, (size_t)DATA_PAGES * PAGE_SIZE);
    auto blocks = [&](u32 t, u32 r) { return 1 + (t + r) % N; };
    auto lbn_of = [&](u32 t, u32 r) { return ((u64)t * R + r) * N; };
    std::map<u64, std::vector<u8>> want;
    for (u32 t = 0; t < T; t++)
        for (u32 r = 0; r < R; r++) {
            const std::vector<u8> d = pattern((size_t)blocks(t, r) * bs, 1000 + t * R + r);
            for (u32 k = 0; k < blocks(t, r); k++)
                want[lbn_of(t, r) + k].assign(d.begin() + (long)k * bs, d.begin() + (long)(k + 1) * bs);
        }
    std::atomic<u32> failed{0};
    std::vector<std::thread> th;
    for (u32 t = 0; t < T; t++)
        th.emplace_back([&, t] {
            for (u32 r0 = 0; r0 < R; r0 += Q) {
                struct one_write {
                    struct bio b;
                    struct bio_vec v[N];
                    dw_end e;
                } w[Q];
                for (u32 q = 0; q < Q; q++) {
                    const u32 r = r0 + q, n = blocks(t, r);
                    const u64 first = ((u64)t * Q + q) * N * bs;
                    for (u32 k = 0; k < n; k++) {
                        memcpy(dbuf + first + (u64)k * bs, want.at(lbn_of(t, r) + k).data(), bs);
                        w[q].v[k] = {data_ma + first + (u64)k * bs, bs, 0};
                    }
                    struct bio *b = &w[q].b;
                    bio_init(b);
                    b->bi_private = &w[q].e;
                    b->bi_end_io = dw_record_end;
                    b->bi_rw = BIO_RW_WRITE;
                    b->bi_sector = lbn_of(t, r) * (bs / 512);
                    b->bi_size = n * bs;
                    b->bi_vcnt = b->bi_max_vecs = (u16)n;
                    b->bi_io_vec = b->bi_cur_vec = w[q].v;
                    if (pxm_bdev_make_request(bd->queue, b))
                        failed++;
                }
                for (u32 q = 0; q < Q; q++) {
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                    while (!w[q].e.calls.load() && std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                    if (w[q].e.calls.load() != 1 || w[q].e.err.load())
                        failed++;
                }
            }
        });
    for (auto &x : th)
        x.join();
    EXPECT_EQ(failed.load(), 0u);
    ASSERT_EQ(dw_aggr_force_commit(bd, 0, 1, 1, 1), 0);
    u32 bad = 0;
    for (const auto &[lbn, bytes] : want) {
        u32 attr = 0;
        pbn_of(lbn, &attr);
        if (read_back(lbn) != bytes || attr != caculate_data_attr_for_block(bytes.data(), bs, 2))
            bad++;
    }
    EXPECT_EQ(bad, 0u) << "of " << want.size() << " blocks";
}

TEST_F(BdevDw, OpenWriteBufferReadsBack)
{
    ASSERT_NO_FATAL_FAILURE(up(0, 0));
    /* A new segment's header write commits what is open in its pool: the
     * first writes may find their buffer committed at once. */
    for (u64 lbn = 12; lbn < 20; lbn++) {
        const std::vector<u8> d = pattern(bd->ftl_block, (u32)lbn);
        memcpy(dbuf, d.data(), d.size());
        ASSERT_EQ(write(lbn, 1, 0, 4096), 0);
        const u32 pbn = pbn_of(lbn);
        struct dw_aggr_ctx *open = nullptr;
        for (u32 g = 0; g < bd->dwa->dw_num_grps; g++)
            for (u32 i = 0; i < DW_CTXS_PER_GRP; i++) {
                struct dw_aggr_ctx *c = &bd->dwa->dw_grps[g].ctxs[i];
                if (c->state.load() == DW_CTX_ACTIVE && pbn >= c->pl[0].base && pbn <= c->pl[c->nplanes - 1].last)
                    open = c;
            }
        if (!open)
            continue;
        EXPECT_TRUE(read_back(lbn) == d) << "from the open write buffer";
        ASSERT_EQ(dw_aggr_force_commit(bd, 0, 1, 1, 1), 0);
        EXPECT_TRUE(read_back(lbn) == d) << "and after its commit";
        return;
    }
    ADD_FAILURE() << "every write buffer was committed at once";
}

/* A one-block write that finds the active context spent (its last block
 * taken, so it is committing or free) takes the slow path, which replaces
 * the context; the spent one keeps -1. */
TEST_F(BdevDw, SpentContextSendsTheWriterToTheSlowPath)
{
    ASSERT_NO_FATAL_FAILURE(up(0, 0));
    u64 lbn = 0;
    u32 gi = 0;
    struct dw_aggr_ctx *spent = one_left(&lbn, &gi);
    ASSERT_NE(spent, nullptr);
    struct dw_aggr_ctx_grp *g = &bd->dwa->dw_grps[gi];
    /* Held, so that the spent context is not free for reuse at once. */
    spent->free_refs.fetch_add(1);
    while (spent->avail.load() > 0)
        one(&lbn);
    while (next_grp() != g)
        one(&lbn);
    ASSERT_EQ(spent->avail.load(), 0);
    const u64 fp = g->fp.load(), seen = g->sp.load() + g->nc.load() + g->cp.load() + g->fr.load();
    one(&lbn);
    EXPECT_EQ(spent->avail.load(), -1) << "the failed decrement is not undone";
    EXPECT_EQ(g->sp.load() + g->nc.load() + g->cp.load() + g->fr.load(), seen + 1) << "the slow path found it spent";
    EXPECT_EQ(g->fp.load(), fp + 1) << "and took the block from its replacement";
    EXPECT_NE(g->active[0], spent) << "replaced";
    if (spent->free_refs.fetch_sub(1) == 1)
        dw_free_ctx(bd, gi, spent->idx);
    ASSERT_EQ(dw_aggr_force_commit(bd, 0, 1, 1, 1), 0);
    for (u64 k = 0; k < lbn; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(read_back(k), std::vector<u8>(bd->ftl_block, (u8)k));
    }
}

/* A writer that finds no slow-path ticket is queued; the thread writes
 * it and ends it, and its rate credits are taken once. */
TEST_F(BdevDw, QueuedWriterIsWrittenByTheThread)
{
    ASSERT_NO_FATAL_FAILURE(up(0, 0));
    const u32 n = bd->dwa->dw_pbns_per_grp + 1, per = (u32)(bd->ftl_block / bd->ftl_sector);
    for (u32 g = 0; g < bd->dwa->dw_num_grps; g++)
        bd->dwa->dw_grps[g].slow_slots.store(0);
    const int rl = bd->ftl->reg_rl_id;
    /* On, with credit to spare: what the writes take is counted. */
    turn_on_rate_limit(rl);
    rate_limit_return_credit(rl, 1 << 20);
    const u64 got = rate_limit_stats(rl, 1), nios = word(BST_NIO_ALLOC);
    const std::vector<u8> d = pattern((size_t)n * bd->ftl_block, 9);
    memcpy(dbuf, d.data(), d.size());
    ASSERT_EQ(write(40, n, 0, 4096), 0);
    EXPECT_EQ(rate_limit_stats(rl, 1) - got, (u64)n * per) << "charged once";
    turn_off_rate_limit(rl);
    EXPECT_EQ(word(BST_NIO_ALLOC) - nios, 1u);
    for (u32 g = 0; g < bd->dwa->dw_num_grps; g++) {
        EXPECT_EQ(bd->dwa->dw_grps[g].slow_slots.load(), 0u) << "the thread takes no ticket";
        bd->dwa->dw_grps[g].slow_slots.store(DW_SLOW_SLOTS);
    }
    ASSERT_EQ(dw_aggr_force_commit(bd, 0, 1, 1, 1), 0);
    for (u32 k = 0; k < n; k++)
        EXPECT_TRUE(read_back(40 + k) == std::vector<u8>(d.begin() + (long)(k * bd->ftl_block),
                                                         d.begin() + (long)((k + 1) * bd->ftl_block)));
}

/* With data attributes on, a writer holds references on the contexts it
 * wrote into: when none is free, replacing answers -35 instead of
 * sleeping. */
TEST_F(BdevDw, NoFreeContextWithAttributesIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(up(1, 2));
    struct dw_aggr_ctx_grp *g = &bd->dwa->dw_grps[0];
    /* Every context free and nothing in flight: no completion changes the
     * count while the test holds it at 0. */
    ASSERT_EQ(dw_aggr_force_commit(bd, 0, 1, 1, 1), 0);
    ::down(&g->sem);
    ASSERT_EQ(g->free_count.load(), (u32)DW_CTXS_PER_GRP);
    const u32 free = DW_CTXS_PER_GRP;
    g->free_count.fetch_sub(free);
    u32 force = 0, parity = 0, deact = 0, gc = 0;
    EXPECT_EQ(replace_active_ctx(bd, 0, 0, &force, &parity, &deact, &gc), -EDEADLK) << "at once, not asleep";
    g->free_count.fetch_add(free);
    ::up(&g->sem);
    const std::vector<u8> d = pattern(bd->ftl_block, 3);
    memcpy(dbuf, d.data(), d.size());
    ASSERT_EQ(write(3, 1, 0, 4096), 0) << "and the contexts work as before";
    ASSERT_EQ(dw_aggr_force_commit(bd, 0, 1, 1, 1), 0);
    EXPECT_TRUE(read_back(3) == d);
}

/* The status a DW-Write unit reports at its final completion, set by a
 * hook on the nio as it is submitted (status 0: left alone); with `early`
 * off the write is taken to have failed before the commit, so no early
 * completion comes. */
std::atomic<u32> dw_fault_status{0};
std::atomic<bool> dw_fault_early{true};
void dw_fault_final(struct nio *nio, int status)
{
    /* A resubmittable status fails the first write only: the handler's
     * second write of the request goes through. */
    const u32 st = dw_fault_status.load();
    if (st == 8 || st == 9)
        dw_fault_status = 0;
    nio->iou[0].p0_status = (u8)st;
    nio->status |= NIO_STATUS_NEED_ESTATUS_SCAN;
    dw_final_write_done(nio, status ? status : -EIO);
}
void dw_fault_no_early(struct nio *) {}
void dw_fault_hook(const struct nio *io, u32, u32, u32, u8 first, u8)
{
    if (!first || !dw_fault_status.load() || io->end_io != dw_final_write_done)
        return;
    struct nio *n = const_cast<struct nio *>(io);
    n->end_io = dw_fault_final;
    if (!dw_fault_early.load())
        n->early_end_io = dw_fault_no_early;
}

/* A delayed write whose unit fails, by status, by whether its early
 * completion came and by the lower stack's mode: a resubmittable status
 * goes to the bad-block handler, which writes the request again and ends
 * it then; an alternate location's status ends through the map update;
 * any other ends with -5 and maps nothing, unless the host had the write
 * already. Without early termination the map update waits for the final
 * completion, so a commit that fails after the early completion is still
 * resubmitted, never acknowledged first. Each request ends once, and
 * every nio comes back. */
TEST_F(BdevDw, FailedDelayedWritesEndByStatus)
{
    ASSERT_NO_FATAL_FAILURE(up(0, 0));
    struct fcase {
        const char *what;
        u32 status;
        bool early, no_ewt;
        int rc;
        bool mapped;
    } const cases[] = {
        {"program failure before the commit", 3, false, false, -EIO, false},
        {"resubmittable: written again", 8, false, false, 0, true},
        {"at an alternate location", 10, false, false, 0, true},
        {"failure after the early completion", 3, true, false, 0, true},
        {"no early termination: the commit fails after the early completion", 9, true, true, 0, true},
    };
    u8 *const cap = &bd->zone->dev->cap_byte;
    const u8 cap0 = *cap;
    const u32 bs = (u32)bd->ftl_block;
    ndm_submit_rec_hook.store(dw_fault_hook);
    u64 lbn = 64;
    for (const fcase &c : cases) {
        SCOPED_TRACE(c.what);
        *cap = c.no_ewt ? (u8)(cap0 | DEV_CAP_NONEWT) : (u8)(cap0 & ~DEV_CAP_NONEWT);
        dw_fault_early = c.early;
        dw_fault_status = c.status;
        const u64 failed0 = word(BST_WR_FAILED);
        memset(dbuf, (int)lbn, bs);
        pending_write p;
        start_write(&p, lbn, 1, 0, 4096);
        if (c.early && !c.no_ewt) {
            EXPECT_TRUE(ztc_wait_for([&] { return p.e.calls.load() != 0; }, 60000)) << "acknowledged early";
        } else {
            EXPECT_EQ(p.e.calls.load(), 0) << "nothing ends it before the commit";
        }
        if (c.status == 8 || c.status == 9) {
            /* The handler writes the request again into a context of its
             * own, which a commit may have to end, and a commit that waits
             * for every context to be free would wait for it: commit
             * without waiting until the request ends. */
            EXPECT_TRUE(ztc_wait_for(
                [&] {
                    EXPECT_EQ(dw_aggr_force_commit(bd, 0, 1, 1, 0), 0);
                    return p.e.calls.load() != 0;
                },
                60000));
        }
        ASSERT_EQ(dw_aggr_force_commit(bd, 0, 1, 1, 1), 0);
        EXPECT_EQ(wait_write(&p), c.rc);
        EXPECT_TRUE(nios_balance());
        dw_fault_status = 0;
        u32 cls = 0, pbn = 0, seq = 0, refs = 0, dattr = 0;
        EXPECT_EQ(qftl_btu_get_map(bd->ftl, 0, lbn, 0, &cls, &pbn, &seq, &refs, 0, &dattr), 0);
        EXPECT_EQ(pbn != 0, c.mapped);
        EXPECT_EQ(word(BST_WR_FAILED) - failed0, c.rc ? 1u : 0u);
        EXPECT_EQ(p.e.calls.load(), 1) << "ended once";
        lbn += 8;
    }
    ndm_submit_rec_hook.store(nullptr);
    *cap = cap0;
    EXPECT_TRUE(plat_dmesg_has("Got error 3 from NDM for off")) << "the acknowledged write's failure is logged";
    /* What the failed writes took is back: the zone takes writes. */
    const std::vector<u8> d = pattern(bs, 77);
    memcpy(dbuf, d.data(), bs);
    ASSERT_EQ(write(lbn, 1, 0, 4096), 0);
    ASSERT_EQ(dw_aggr_force_commit(bd, 0, 1, 1, 1), 0);
    EXPECT_TRUE(read_back(lbn) == d);
}

/* After a forced commit each written block's parity on flash is what the
 * parity routines compute from its data: RAID-15 pairs, and RAID-55
 * slots with the parity blocks' own slots. */
TEST_F(BdevDw, ParityOnFlashRecomputes)
{
    for (u32 r55 = 0; r55 < 2; r55++) {
        SCOPED_TRACE(r55 ? "RAID-55" : "RAID-15");
        ASSERT_NO_FATAL_FAILURE(up(1, 0, r55));
        /* Below the largest request: a full one goes write-through. */
        const u32 bs = (u32)bd->ftl_block, n = (u32)bd->max_io_bytes / bs - 1;
        const std::vector<u8> d = pattern((size_t)n * bs, 21 + r55);
        memcpy(dbuf, d.data(), d.size());
        ASSERT_EQ(write(0, n, 0, 4096), 0);
        ASSERT_EQ(write(500, 1, 0, 4096), 0);
        ASSERT_EQ(dw_aggr_force_commit(bd, 0, 1, 1, 1), 0);
        struct btu_device *ftl = bd->ftl;
        const struct raid_geom geom = btu_layout_raid_geom(ftl);
        const u64 wbs = bd->params.write_block_size;
        std::set<u32> wbs_seen;
        for (u64 lbn : std::vector<u64>{0, 1, (u64)n - 1, 500}) {
            SCOPED_TRACE(lbn);
            const u32 pbn = pbn_of(lbn);
            struct btu_layout_object *o = btu_layout_get_object(ftl, pbn);
            ASSERT_EQ(o->type, (u32)BTU_LAYOUT_DEFAULT);
            struct layout_offsets dat, par;
            u32 pf = 0;
            o->get_offsets(ftl, pbn, &dat, &par, &pf);
            const std::vector<u8> wb = wb_of(pbn);
            alignas(16) static u8 blk[65536], img[262144];
            ASSERT_LE(wbs, sizeof(img));
            memcpy(blk, wb.data() + dat.offset[0] % wbs, bs);
            struct iodesc dsc = {(u64)(uintptr_t)blk, (s32)bs, 0, 0};
            struct iounit u = {};
            u.iodesc = &dsc;
            u.len = (s32)bs;
            /* The parity goes over a copy of what flash holds: any byte the
             * routine writes differently shows. */
            memcpy(img, wb.data(), wbs);
            if (r55)
                raid_55_gen_parity_from_iou(&geom, &u, qftl_get_raid_stacks(ftl), img + par.offset[0] % wbs, 0);
            else
                raid_15_gen_parity_from_iou(&geom, &u, qftl_get_raid_stacks(ftl), img + par.offset[0] % wbs, 0);
            EXPECT_EQ(memcmp(img, wb.data(), wbs), 0) << "the block's parity";
            const u8 *on = wb.data() + par.offset[0] % wbs;
            EXPECT_FALSE(std::all_of(on, on + 16, [](u8 b) { return b == 0xFF; })) << "parity was written";
            const u64 first = (u64)pbn * bs - (u64)pbn * bs % wbs;
            if (!r55 || !wbs_seen.insert((u32)(first / wbs)).second)
                continue;
            /* The parity blocks' own slots from the slots as flash holds them. */
            memcpy(img, wb.data(), wbs);
            raid_55_gen_parity(qftl_get_gp_precomputes(ftl), qftl_get_raid_stacks(ftl), img, 1);
            EXPECT_EQ(memcmp(img, wb.data(), wbs), 0) << "the parity blocks";
        }
    }
}

/* What the scheduler is handed: each block a DW-Write unit into the open
 * write buffer, a DW-Start and one DW-Commit per context over its two
 * planes, and with RAID-55 the commit's parity columns (read-block units,
 * 0x90) ahead of the DW-Commit unit (0x2020). */
TEST_F(BdevDw, SchedulerSeesWritesAndCommits)
{
    for (u32 r55 = 0; r55 < 2; r55++) {
        SCOPED_TRACE(r55 ? "RAID-55" : "RAID-15");
        ASSERT_NO_FATAL_FAILURE(up(1, 2, r55));
        ASSERT_EQ(bd->num_planes, 2u);
        const u32 bs = (u32)bd->ftl_block;
        ndm_submit_recorder rec;
        memcpy(dbuf, pattern(4 * bs, 8).data(), 4 * bs);
        ASSERT_EQ(write(60, 1, 0, 4096), 0);
        ASSERT_EQ(dw_aggr_force_commit(bd, 0, 1, 1, 1), 0);
        const u32 pbn = pbn_of(60);
        /* The context that held it: the metalog's own delayed writes are
         * recorded too, elsewhere. */
        const struct dw_aggr_ctx *held = nullptr;
        for (u32 g = 0; g < bd->dwa->dw_num_grps; g++)
            for (u32 i = 0; i < DW_CTXS_PER_GRP; i++) {
                const struct dw_aggr_ctx *c = &bd->dwa->dw_grps[g].ctxs[i];
                for (u32 k = 0; k < c->nplanes; k++)
                    if (pbn >= c->pl[k].base && pbn <= c->pl[k].last)
                        held = c;
            }
        ASSERT_NE(held, nullptr);
        ASSERT_EQ(held->nplanes, 2u);
        const u64 wb0 = (u64)held->pl[0].base * bs;
        u32 writes = 0, starts = 0, commits = 0;
        for (const ndm_rec_part &p : rec.parts_of(NIO_OP_DW)) {
            for (size_t i = 0; i < p.units.size(); i++) {
                const ndm_rec_unit &u = p.units[i];
                if ((u.flags & (IOU_FLAG_DW_START | IOU_FLAG_DW_COMMIT)) && u.offset != wb0)
                    continue;
                if (u.flags & IOU_FLAG_DW_START) {
                    starts++;
                    EXPECT_EQ(u.flags, (u32)(IOU_FLAG_NO_NONEWT | IOU_FLAG_DW_START | IOU_FLAG_DOUBLE_PLANE));
                } else if (u.flags & IOU_FLAG_DW_COMMIT) {
                    commits++;
                    EXPECT_EQ(u.flags, (u32)(IOU_FLAG_DW_COMMIT | IOU_FLAG_DOUBLE_PLANE));
                    EXPECT_EQ(i + 1, p.units.size()) << "the DW-Commit comes last";
                    const u32 cols = r55 ? (u32)i : 0;
                    if (r55) {
                        EXPECT_GT(cols, 0u) << "parity columns first";
                    }
                    for (u32 k = 0; k < cols; k++) {
                        EXPECT_EQ(p.units[k].flags, (u32)(IOU_FLAG_DW_WRITE | IOU_FLAG_PCI_MAPPED));
                        EXPECT_EQ((u64)p.units[k].len, bd->params.read_block_size);
                    }
                } else if (u.offset == (u64)pbn * bs) {
                    writes++;
                    EXPECT_EQ(u.flags, (u32)(IOU_FLAG_DW_WRITE | IOU_FLAG_PCI_MAPPED));
                    EXPECT_EQ(u.len, (s32)bs);
                }
            }
        }
        EXPECT_EQ(writes, 1u) << "the block's DW-Write";
        EXPECT_EQ(starts, 1u) << "its DW-Start";
        EXPECT_EQ(commits, 1u) << "its one DW-Commit";
    }
}

/* A context reused for a single-plane write buffer (the allocator makes
 * one for a DU whose write group has another DU in use) lists the one
 * plane it has in "dw_info", not the plane its last life had. */
TEST_F(BdevDw, SinglePlaneContextListsOnePlane)
{
    ASSERT_NO_FATAL_FAILURE(up(0, 0));
    ASSERT_EQ(bd->num_planes, 2u);
    u64 lbn = 0;
    bool two = false;
    const struct dw_aggr_ctx *single = nullptr;
    for (int i = 0; i < 4000 && !single; i++) {
        one(&lbn);
        for (u32 g = 0; g < bd->dwa->dw_num_grps; g++) {
            const struct dw_aggr_ctx *c = bd->dwa->dw_grps[g].active[0];
            if (c->state.load() != DW_CTX_ACTIVE)
                continue;
            two |= c->nplanes == 2;
            if (two && c->nplanes == 1)
                single = c;
        }
    }
    ASSERT_NE(single, nullptr) << "no single-plane context after a two-plane one\n" << dw_info();
    const std::string info = dw_info();
    char head[64];
    snprintf(head, sizeof(head), " %10d ", (int)single->pl[0].base);
    const size_t at = info.find(head);
    ASSERT_NE(at, std::string::npos) << info;
    const std::string line = info.substr(at, info.find('\n', at) - at);
    EXPECT_NE(line.find(" ACTIVE REGULAR"), std::string::npos) << line;
    EXPECT_EQ(line.find(" REGULAR REGULAR"), std::string::npos) << line;
    EXPECT_EQ(line.find(" BBR"), std::string::npos) << line;
}

/* The group's fast-path size follows the zone, and a size that is not a
 * power of two stops the start-up. */
TEST_F(BdevDw, PbnsPerGroupFollowTheZone)
{
    ASSERT_NO_FATAL_FAILURE(up(1, 0));
    EXPECT_EQ(bd->dwa->dw_pbns_per_grp, 2u) << "flash type " << bd->params.flash_type;
    ASSERT_NO_FATAL_FAILURE(up(1, 0, 1));
    EXPECT_EQ(bd->dwa->dw_pbns_per_grp, num_pbns_per_ctx_grp_raid55) << "RAID-55 delayed writes";
    num_pbns_per_ctx_grp_raid55 = 3;
    struct qftl_format_param fp = {};
    fp.ftl_block = 4096;
    fp.ftl_sector = 512;
    fp.raid = 1;
    fp.raid55_dw = 1;
    EXPECT_NE(prepare(&fp), 0);
    num_pbns_per_ctx_grp_raid55 = 4;
    EXPECT_EQ(dev_ring_count("PBNs per context group 3 not power-of-2"), 1);
    EXPECT_EQ(bd->dwa, nullptr);
}

/* One group on a flash-type-5 zone takes 16 blocks per fast-path
 * request; two groups take 2. One-block writes go through either way. */
TEST_F(BdevDw, PbnsPerGroupOnFlashTypeFive)
{
    ASSERT_NO_FATAL_FAILURE(attach(true));
    ASSERT_EQ(bd->params.flash_type, 5u);
    struct qftl_format_param fp = {};
    fp.ftl_block = 4096;
    fp.ftl_sector = 512;
    fp.gc_spare_pct = 80;
    ASSERT_EQ(prepare(&fp), 0);
    ASSERT_NE(bd->dwa, nullptr);
    EXPECT_EQ(bd->dwa->dw_pbns_per_grp, bd->dw_groups == 1 ? 16u : 2u) << bd->dw_groups << " groups";
    const std::vector<u8> d = pattern(bd->ftl_block, 55);
    memcpy(dbuf, d.data(), d.size());
    ASSERT_EQ(write(7, 1, 0, 4096), 0);
    ASSERT_EQ(dw_aggr_force_commit(bd, 0, 1, 1, 1), 0);
    EXPECT_TRUE(read_back(7) == d);
}

/* The wait for nios in flight logs once when it must wait, once more when
 * they are back, and nothing on an idle device. */
TEST_F(BdevDw, WaitForPendingSaysWhenItWaits)
{
    ASSERT_NO_FATAL_FAILURE(up(0, 0));
    wait_for_pending(bd);
    EXPECT_EQ(dev_ring_count("Waiting for Pending IO"), 0) << "idle: at once, silent";
    bd->stats.w[BST_NIO_ALLOC].fetch_add(1);
    std::atomic<bool> back{false};
    std::thread t([&] {
        wait_for_pending(bd);
        back = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!dev_ring_count("WARNING. Waiting for Pending IO to get cleared") &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(back.load());
    bd->stats.w[BST_NIO_FREED].fetch_add(1);
    t.join();
    EXPECT_EQ(dev_ring_count("WARNING. Waiting for Pending IO to get cleared"), 1);
    EXPECT_EQ(dev_ring_count("WARNING. Pending IO cleared ("), 1);
}

} // namespace
