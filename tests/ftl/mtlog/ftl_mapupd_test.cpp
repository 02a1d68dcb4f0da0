/* The journalled map changes and the read paths' lookups over a forward
 * map: what each entry point puts in the map and, once the log's ring is
 * there, in its slots, and which completions run once the writer retires
 * them. */
#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "ftl/fixture/fmap_fixture.h"
#include "ftl/src/core/btu_ns.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "kplat/sched.h"
#include "ftl/fixture/mtlog_ring.h"

namespace {

struct done_call {
    void *arg;
    int status;
};
std::vector<done_call> done_calls;

void record_done(void *arg, int status, u32, struct mt_update_map_desc *) { done_calls.push_back({arg, status}); }

/* A batch's entries: (lbn, pbn, class); the iterator also gives the metalog
 * attribute, and should_update refuses the lbns listed. */
struct batch {
    u32 ns = 0;
    std::vector<std::array<u64, 3>> e;
    std::vector<u64> refuse;
    u16 mattr = MTLOG_ATTR_DEFAULT;
    size_t next = 0;
};

int batch_next(void *it, u32 *ns, u64 *lbn, u32 *pbn, u32 *cls, u32 *cond, u16 *mattr)
{
    batch *b = static_cast<batch *>(it);
    if (b->next == b->e.size())
        return 1;
    *ns = b->ns;
    *lbn = b->e[b->next][0];
    *pbn = (u32)b->e[b->next][1];
    *cls = (u32)b->e[b->next][2];
    *cond = 0;
    *mattr = b->mattr;
    b->next++;
    return 0;
}

int batch_should(void *it, u32, u64 lbn)
{
    batch *b = static_cast<batch *>(it);
    return std::find(b->refuse.begin(), b->refuse.end(), lbn) == b->refuse.end();
}

class MapupdTest : public FmapTest {
protected:
    void SetUp() override
    {
        FmapTest::SetUp();
        done_calls.clear();
        for (u32 s = 0; s < SEGS; s++)
            segs[s].alloc_ref = 64;
    }
    void TearDown() override
    {
        mtlog_ring_down(dev);
        qftl_get_map_retry_hook = nullptr;
        FmapTest::TearDown();
    }
    /* The map and the log's ring, without its writer. */
    void up(bool sparse, u64 feat = 0)
    {
        make(sparse, feat);
        ctx = mtlog_ring_up(dev);
    }
    struct mt_update_map_desc *desc() { return ctx->desc; }
    mt_map_buf_entry slot(u32 i) { return *get_map_buf_from_index(dev, i); }
    u32 old(u32 i) { return *get_old_parr_buf_from_index(dev, i); }
    u32 kind(u32 i) { return *get_caller_buf_from_index(dev, i); }
    mt_cb_buf_entry cb(u32 i) { return *get_cb_buf_from_index(dev, i); }
    /* The slots' completions as the writer runs them after their data
     * request: status 1 gives each slot its own status, else the failure. */
    void retire(u32 first, u32 n, int status) { mt_do_cb_write_buffer(dev, first, n, status, 1); }
    void map(u32 ns, u64 lbn, u32 pbn, u32 cls = 0) { ASSERT_EQ(change(ns, lbn, pbn, FMAP_UPD_ACCOUNT, cls), 0); }
    u32 cls_of(u32 ns, u64 lbn)
    {
        u32 t = 0, c = 0;
        btu_trans_read_map_pbn(dev, ns, lbn, &t, nullptr, nullptr, nullptr, &c, nullptr, 0, 0);
        return c;
    }
    int iter(batch &b, void *arg = &done_calls, const std::vector<u32> &attrs = {})
    {
        std::vector<u32> a = attrs;
        a.resize(b.e.size());
        return qftl_btu_update_map_iter(dev, batch_next, batch_should, &b, record_done, arg, (u32)b.e.size(),
                                        a.data(), 0, 0, MT_KIND_HOST);
    }
    void expect_void(u32 i, u32 k)
    {
        const mt_map_buf_entry e = slot(i);
        EXPECT_EQ(e.lbn, 0u) << i;
        EXPECT_EQ(e.pbn, 0u) << i;
        EXPECT_EQ(e.ns, 0u) << i;
        EXPECT_EQ(kind(i), k) << i;
    }

    btu_mtlog_ctx *ctx = nullptr;
};

/* A GC or relocation copy replaces the entry only when it is still the one
 * the copy was read from; otherwise the copy's block goes back. */
TEST_F(MapupdTest, ConditionalUpdateAppliesOnlyWhatTheCopyWasReadFrom)
{
    up(false);
    const u32 A = BPS + 3, HOST = 5 * BPS + 1, COPY = 2 * BPS + 7;
    struct {
        const char *name;
        u32 now;        /* what the map holds at the update */
        u32 ec_bump;    /* the source segment erased since the read */
        u32 voided_in;
        u32 voided;
    } cases[] = {
        {"still the source", A, 0, 0, 0},
        {"overwritten by the host", HOST, 0, 0, 1},
        {"source segment erased and reused", A, 1, 0, 1},
        {"voided by the caller", A, 0, 1, 1},
    };
    u32 lbn = 40;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        lbn++;
        map(0, lbn, c.now);
        const u32 ec = segs[A / BPS].sf_erase_count;
        segs[A / BPS].sf_erase_count += c.ec_bump;
        const s32 ref = segs[COPY / BPS].alloc_ref;
        const u32 rear = desc()->rear;
        qftl_map_rec r{0, lbn, COPY, 0x55, MTLOG_ATTR_GC};
        u32 voided = c.voided_in;
        EXPECT_EQ(qftl_btu_update_map(dev, &r, A, ec, 0, &voided, MT_KIND_GC), 0);
        EXPECT_EQ(voided, c.voided);
        ASSERT_EQ(desc()->rear, rear + 1);
        if (c.voided) {
            expect_void(rear, MT_KIND_GC);
            EXPECT_EQ(slot(rear).mattr, MTLOG_ATTR_DEFAULT);
            EXPECT_EQ(lookup(0, lbn), c.now);
            EXPECT_EQ(segs[COPY / BPS].alloc_ref, ref - 1) << "the copy's block given back";
        } else {
            EXPECT_EQ(slot(rear).lbn, lbn);
            EXPECT_EQ(slot(rear).pbn, COPY);
            EXPECT_EQ(slot(rear).dattr, 0x55u);
            EXPECT_EQ(slot(rear).mattr, MTLOG_ATTR_GC);
            EXPECT_EQ(old(rear), A);
            EXPECT_EQ(kind(rear), (u32)MT_KIND_GC);
            EXPECT_EQ(lookup(0, lbn), COPY);
            EXPECT_EQ(btu_trans_is_lbn_bit_set(dev, 0, lbn), 1u);
            EXPECT_EQ(segs[COPY / BPS].alloc_ref, ref);
        }
        segs[A / BPS].sf_erase_count -= c.ec_bump;
    }
}

/* One batch: refused entries void their slot (keeping the group's metalog
 * attribute for the packer), the rest are applied, and the write completes
 * once, from its last slot. */
TEST_F(MapupdTest, APartlyRefusedBatchCompletesOnce)
{
    up(false);
    map(0, 11, 3 * BPS);
    batch b;
    b.e = {{10, 2 * BPS, 0}, {11, 2 * BPS + 1, 0}, {12, 2 * BPS + 2, 0}};
    b.refuse = {11};
    b.mattr = MTLOG_ATTR_DEFAULT;
    const u32 first = desc()->rear;
    const s32 ref = segs[2].alloc_ref;
    ASSERT_EQ(iter(b, &b, {7, 8, 9}), 0);
    EXPECT_EQ(desc()->rear, first + 3);
    EXPECT_EQ(slot(first).lbn, 10u);
    EXPECT_EQ(slot(first).dattr, 7u);
    EXPECT_EQ(old(first), 0u);
    expect_void(first + 1, MT_KIND_HOST);
    EXPECT_EQ(slot(first + 2).lbn, 12u);
    EXPECT_EQ(slot(first + 2).pbn, 2 * BPS + 2);
    EXPECT_EQ(slot(first + 2).dattr, 9u);
    EXPECT_EQ(lookup(0, 11), 3 * BPS) << "the refused entry leaves the map";
    EXPECT_EQ(segs[2].alloc_ref, ref - 1);
    EXPECT_EQ(cb(first).fn, nullptr);
    EXPECT_EQ(cb(first + 1).fn, nullptr);
    EXPECT_NE(cb(first + 2).fn, nullptr);
    retire(first, 3, 1);
    ASSERT_EQ(done_calls.size(), 1u);
    EXPECT_EQ(done_calls[0].arg, &b);
    EXPECT_EQ(done_calls[0].status, 0);
}

/* A caching namespace with a strict dirty limit: the entry that would pass
 * the limit is written with class 3 and the write completes with -28. */
TEST_F(MapupdTest, ACachingNamespaceAtItsDirtyCapacity)
{
    up(true, 0x1);
    dev->ns->slot[0].flags |= BTU_NS_QCACHE | BTU_NS_STRICT_DIRTY;
    dev->ns->slot[0].dirty_capacity = 2;
    batch b1;
    b1.e = {{100, 2 * BPS, 1}, {101, 2 * BPS + 1, 1}};
    const u32 f1 = desc()->rear;
    ASSERT_EQ(iter(b1, &b1), 0);
    batch b2;
    b2.e = {{102, 2 * BPS + 2, 1}, {103, 2 * BPS + 3, 2}};
    const u32 f2 = desc()->rear;
    ASSERT_EQ(iter(b2, &b2), 0);
    EXPECT_EQ(cls_of(0, 100), 1u);
    EXPECT_EQ(cls_of(0, 101), 1u);
    EXPECT_EQ(cls_of(0, 102), 3u);
    EXPECT_EQ(cls_of(0, 103), 2u);
    EXPECT_EQ(slot(f2).cls, 3u);
    EXPECT_EQ(btu_ns_attr_fb_get(dev, 0, 1), 2u);
    retire(f1, 4, 1);
    ASSERT_EQ(done_calls.size(), 2u);
    EXPECT_EQ(done_calls[0].status, 0);
    EXPECT_EQ(done_calls[1].arg, &b2);
    EXPECT_EQ(done_calls[1].status, -ENOSPC);
}

/* A change the forward map refuses (here an exhausted sparse tree) voids
 * its slot, gives the block back and fails the write with that error. */
TEST_F(MapupdTest, AChangeTheMapRefusesFailsTheWrite)
{
    up(true);
    map(0, 5, 300, 1);
    struct qtree_sparse *t = trans_sparse(dev);
    u64 l = 1000;
    while (qtree_sparse_modify_unlocked(t, 7, l, 400, 0, 0, 0, 1, 1, 1, 0) == 0)
        l += 8 * t->bucket_count;
    batch b;
    b.e = {{5, 2 * BPS, 1}, {800, 2 * BPS + 1, 1}};
    const u32 first = desc()->rear;
    const s32 ref = segs[2].alloc_ref;
    ASSERT_EQ(iter(b, &b), 0);
    EXPECT_EQ(slot(first).pbn, 2 * BPS);
    EXPECT_EQ(old(first), 300u);
    expect_void(first + 1, MT_KIND_HOST);
    EXPECT_EQ(lookup(0, 800), 0u);
    EXPECT_EQ(segs[2].alloc_ref, ref - 1);
    EXPECT_TRUE(qftl_is_ro(dev));
    retire(first, 2, 1);
    ASSERT_EQ(done_calls.size(), 1u);
    EXPECT_EQ(done_calls[0].status, -ENOMEM);
    /* The conditional update the map refuses is voided and says why. */
    qftl_map_rec r{0, 801, 2 * BPS + 2, 0, MTLOG_ATTR_GC};
    u32 voided = 0;
    EXPECT_EQ(qftl_btu_update_map(dev, &r, 0, 0, 0, &voided, MT_KIND_GC), -ENOMEM);
    EXPECT_EQ(voided, 1u);
    expect_void(first + 2, MT_KIND_GC);
}

/* Read-only: batches and range deletes are refused before they take a slot
 * or change the map. */
TEST_F(MapupdTest, AReadOnlyInstanceRefusesBatchesAndDeletes)
{
    up(false);
    map(0, 7, 2 * BPS);
    btu_set_ro(dev, "test\n");
    const u32 rear = desc()->rear;
    batch b;
    b.e = {{7, 3 * BPS, 0}};
    EXPECT_EQ(iter(b), -EROFS);
    EXPECT_EQ(qftl_btu_delete_map(dev, 0, 7, 1, record_done, nullptr), -EROFS);
    EXPECT_EQ(qftl_btu_delete_map_sync(dev, 0, 7, 1), -EROFS);
    EXPECT_EQ(desc()->rear, rear);
    EXPECT_EQ(lookup(0, 7), 2 * BPS);
    EXPECT_TRUE(done_calls.empty());
}

/* Range deletes log every lbn, mapped or not, with the completion on the
 * last; a single-lbn delete logs only what still matches; an empty range
 * takes nothing and leaves nobody waiting. */
TEST_F(MapupdTest, DeletesLogEveryLbnTheyUnmap)
{
    up(false);
    map(0, 20, 2 * BPS);
    map(0, 22, 2 * BPS + 2);
    const u32 first = desc()->rear;
    ASSERT_EQ(qftl_btu_delete_map(dev, 0, 20, 4, record_done, &done_calls), 0);
    ASSERT_EQ(desc()->rear, first + 4);
    const u32 olds[] = {2 * BPS, 0, 2 * BPS + 2, 0};
    for (u32 i = 0; i < 4; i++) {
        EXPECT_EQ(slot(first + i).lbn, 20u + i);
        EXPECT_EQ(slot(first + i).pbn, 1u);
        EXPECT_EQ(slot(first + i).mattr, MTLOG_ATTR_SPECIAL);
        EXPECT_EQ(old(first + i), olds[i]);
        EXPECT_EQ(kind(first + i), (u32)MT_KIND_DELETE);
        EXPECT_EQ(lookup(0, 20 + i), 0u);
        EXPECT_EQ(btu_trans_is_lbn_bit_set(dev, 0, 20 + i), 1u);
        EXPECT_EQ(cb(first + i).fn != nullptr, i == 3);
    }
    retire(first, 4, 1);
    EXPECT_EQ(done_calls.size(), 1u);

    map(0, 30, 2 * BPS + 5);
    struct {
        u32 expected;
        int rc;
    } one[] = {{2 * BPS + 6, 0}, {2 * BPS + 5, 1}};
    for (const auto &c : one) {
        const u32 at = desc()->rear;
        EXPECT_EQ(qftl_btu_delete_one_lbn(dev, 0, 30, c.expected, 0), c.rc);
        if (c.rc) {
            EXPECT_EQ(slot(at).lbn, 30u);
            EXPECT_EQ(slot(at).pbn, 1u);
            EXPECT_EQ(old(at), c.expected);
            EXPECT_EQ(lookup(0, 30), 0u);
        } else {
            expect_void(at, MT_KIND_DELETE);
            EXPECT_EQ(lookup(0, 30), 2 * BPS + 5);
        }
    }

    done_calls.clear();
    const u32 rear = desc()->rear;
    EXPECT_EQ(qftl_btu_delete_map(dev, 0, 40, 0, record_done, &done_calls), 0);
    EXPECT_EQ(qftl_btu_delete_map_sync(dev, 0, 40, 0), 0);
    EXPECT_EQ(desc()->rear, rear);
    ASSERT_EQ(done_calls.size(), 1u);
    EXPECT_EQ(done_calls[0].status, 0);
}

struct barrier_run {
    btu_device *dev;
    int rc = -1;
    std::atomic<bool> done{false};
};

int barrier_fn(void *arg)
{
    auto *b = static_cast<barrier_run *>(arg);
    b->rc = qftl_btu_mtlog_barrier(b->dev);
    b->done = true;
    return 0;
}

/* The barrier returns only once the records queued before it and its own
 * are retired, with their status; the segment marks wait for the next
 * publication. */
TEST_F(MapupdTest, TheBarrierWaitsForEverythingQueuedBeforeIt)
{
    up(false);
    EXPECT_EQ(qftl_btu_mtlog_barrier(dev), 0) << "nothing queued and no writer";
    const u32 first = desc()->rear;
    const u32 published = ctx->wr_thread.published.load();
    qftl_btu_set_gc_segment_map(dev, 3 * BPS + 9, MT_KIND_GC);
    qftl_btu_set_data_segment_map(dev, 4 * BPS + 1, MT_KIND_HOST);
    EXPECT_EQ(ctx->wr_thread.published.load(), published) << "marks do not publish";
    EXPECT_EQ((s64)slot(first).lbn, -8);
    EXPECT_EQ(slot(first).pbn, 3 * BPS);
    EXPECT_EQ((s64)slot(first + 1).lbn, -9);
    EXPECT_EQ(slot(first + 1).pbn, 4 * BPS);
    EXPECT_EQ(slot(first + 1).mattr, MTLOG_ATTR_SPECIAL);
    barrier_run br{dev};
    struct task_struct *t = kthread_run(barrier_fn, &br, "barrier");
    while (desc()->rear != first + 3)
        msleep(1);
    EXPECT_EQ((s64)slot(first + 2).lbn, -7);
    EXPECT_EQ(kind(first + 2), (u32)MT_KIND_BARRIER);
    EXPECT_EQ(ctx->wr_thread.published.load(), desc()->valid);
    retire(first, 2, 1);
    msleep(5);
    EXPECT_FALSE(br.done.load());
    retire(first + 2, 1, -EIO);
    while (!br.done.load())
        msleep(1);
    kthread_stop(t);
    EXPECT_EQ(br.rc, -EIO);
}

/* Lookups: refused outside key ranges and on unreadable entries; read
 * counting only once the map is built; a segment collected between the
 * lookup and the reference makes the lookup look again. */
TEST_F(MapupdTest, ALookupRacingACollectionRetries)
{
    make(false);
    const u32 P = 3 * BPS + 4, Q = 4 * BPS + 4;
    map(0, 50, P);
    struct {
        u8 read_state;
        u32 counted;
    } cases[] = {{0, 0}, {1, 1}};
    for (const auto &c : cases) {
        dev->fmap_read_state = c.read_state;
        const u32 rd = segs[3].sf_rd_cnt, ref = btu_read_seg_reference(dev, P);
        const u32 recent = segs[3].qc[SEGH_QC_READ];
        const u64 dev_reads = dev->read_count.load();
        u32 cls, pbn, seq, refs, dattr;
        EXPECT_EQ(qftl_btu_get_map(dev, 0, 50, 0, &cls, &pbn, &seq, &refs, 2, &dattr), 0);
        EXPECT_EQ(pbn, P);
        EXPECT_EQ(segs[3].sf_rd_cnt - rd, c.counted);
        /* The read heat GC weighs a segment by, against the device's. */
        EXPECT_EQ(segs[3].qc[SEGH_QC_READ] - recent, c.counted);
        EXPECT_EQ(dev->read_count.load() - dev_reads, c.counted);
        /* Before the map is built a read takes no references either. */
        EXPECT_EQ(btu_read_seg_reference(dev, P) - ref, 2 * c.counted);
        if (c.counted)
            qftl_btu_put_map(dev, P, 2);
    }
    /* Collected under the lookup: every block of P's segment invalid. */
    segs[3].sf_seg_type = SEG_TYPE_PASSIVE;
    static u32 retries;
    retries = 0;
    qftl_get_map_retry_hook = [](btu_device *d, u32 ns, u64 lbn) {
        retries++;
        btu_trans_lock_lbn(d, ns, lbn, nullptr);
        btu_trans_write_map_pbn(d, ns, lbn, 4 * BPS + 4, FMAP_UPD_ACCOUNT, 0, 0, 0);
        btu_trans_unlock_lbn(d, ns, lbn, nullptr);
        d->segh.segs[3].inval_cnt = BPS;
    };
    segs[3].inval_cnt = BPS;
    u32 cls, pbn, seq, refs, dattr;
    EXPECT_EQ(qftl_btu_get_map(dev, 0, 50, 0, &cls, &pbn, &seq, &refs, 1, &dattr), 0);
    EXPECT_EQ(pbn, Q);
    EXPECT_EQ(retries, 1u);
    EXPECT_EQ(btu_read_seg_reference(dev, Q), 1u);
    EXPECT_EQ(btu_read_seg_reference(dev, P), 0u);
    /* Unmapped, and of another class: pbn 0. */
    EXPECT_EQ(qftl_btu_get_map(dev, 0, 51, 0, &cls, &pbn, &seq, &refs, 1, &dattr), 0);
    EXPECT_EQ(pbn, 0u);
}


/* Lookups a read must not use: an lbn outside its namespace's key ranges
 * (sparse mode), and an entry whose map node could not be loaded. */
TEST_F(MapupdTest, LookupsRefuseWhatAReadCannotUse)
{
    make(true);
    map(0, 150, 2 * BPS, 1);
    key_range kr[1];
    kr[0].first = 100;
    kr[0].last = 199;
    kr_table t{1, kr};
    dev->ns->slot[0].kr = &t;
    u32 cls, pbn, seq, refs, dattr;
    EXPECT_EQ(qftl_btu_get_map(dev, 0, 50, 0, &cls, &pbn, &seq, &refs, 1, &dattr), -ENOENT);
    EXPECT_EQ(qftl_btu_get_map(dev, 0, 150, 0, &cls, &pbn, &seq, &refs, 0, &dattr), 0);
    EXPECT_EQ(pbn, 2 * BPS);
    EXPECT_EQ(qftl_btu_get_map(dev, 0, 150, 2, &cls, &pbn, &seq, &refs, 0, &dattr), 0);
    EXPECT_EQ(pbn, 0u) << "another class wanted";
    dev->ns->slot[0].kr = nullptr;
    btu_trans_deinit(dev);

    make(false);
    trans_register_map_read(dev, [](void *, u32 **v, u32 **, u32, u32) { *v = nullptr; }, nullptr);
    u32 *v = nullptr, *a = nullptr;
    btu_trans_get_data_node(dev, 1, &v, &a);
    struct qtree *q = trans_dense(dev);
    u32 *node = q->l1[0]->slots[1].node.exchange(nullptr);
    EXPECT_EQ(qftl_btu_get_map(dev, 0, 1024 + 3, 0, &cls, &pbn, &seq, &refs, 1, &dattr), -EIO);
    EXPECT_EQ(pbn, 0u);
    EXPECT_EQ(seq, 0u);
    q->l1[0]->slots[1].node.store(node);
}

/* The word-line templates of data and GC write blocks: the kind's pattern,
 * little-endian, over every unit of every row. */
TEST_F(MapupdTest, TemplatesCarryTheirKindsPattern)
{
    dev->slices = 16;
    dev->rb_size = 4096;
    struct {
        void (*fill)(btu_device *, void *, u32, u32);
        u8 le[4];
    } cases[] = {{wl_ctx_fill_template_data, {0x4E, 0xAC, 0xEC, 0x00}}, {wl_ctx_fill_template_gc, {0x4E, 0xAC, 0xEC, 0x6C}}};
    for (const auto &c : cases) {
        std::vector<u8> b(3 * 4096, 0xAA);
        c.fill(dev, b.data(), (u32)b.size(), 1);
        for (size_t i = 0; i < b.size(); i++)
            ASSERT_EQ(b[i], c.le[i % 4]) << i;
    }
    plat_bug_set_trap([](const char *, int, const char *func, const char *) { throw fmap_bug{func}; });
    std::vector<u8> b(4096 + 512);
    EXPECT_EQ(bug_in([&] { wl_ctx_fill_template_gc(dev, b.data(), (u32)b.size(), 1); }), "fill_pattern")
        << "a buffer off the row size";
}

} // namespace
