/* The map dump through the block path on the card model: the least block
 * path keeps what it acknowledged, a clean stop saves the dense map's data
 * nodes in the map region and the next attach takes them back instead of
 * rebuilding, and every fault of the dump ends in a mount that rebuilds
 * from the reverse map with the same reads. */
#include "ftl/fixture/init_fixture.h"

#include <functional>
#include <map>
#include <thread>
#include <unistd.h>

#include "ftl/doubles/bd_least.h"
#include "ftl/fixture/ftl_blocks.h"
#include "diagnostic/nemi_malloc.h"
#include "ftl/bdev/dump/bd_dump.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/map/qtree.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/paging/btu_paging.h"
#include "ftl/src/seg/btu_segh_ctx.h"
#include "ftl/src/seg/btu_segh_io.h"
#include "kplat/host.h"
#include "kplat/vmk.h"

namespace {

/* A user block: its lbn and seed, repeated. */
struct urec {
    u64 lbn;
    u32 seed, pad;
};

struct uwrite {
    u64 lbn;
    u32 seed, next, n;
    u32 pbn[FTL_BLOCKS_MAX_RUN];
    u32 attrs[FTL_BLOCKS_MAX_RUN];
    std::atomic<int> *acked;
};

void ufill(void *arg, u32 i, u8 *blk)
{
    struct uwrite *w = (struct uwrite *)arg;
    for (u32 k = 0; k < 4096 / sizeof(urec); k++)
        ((urec *)blk)[k] = {w->lbn + i, w->seed, 0};
}

int unext(void *it, u32 *ns, u64 *lbn, u32 *pbn, u32 *cls, u32 *cond, u16 *mattr)
{
    struct uwrite *w = (struct uwrite *)it;
    if (w->next == w->n)
        return 1;
    *ns = 0;
    *lbn = w->lbn + w->next;
    *pbn = w->pbn[w->next++];
    *cls = 0;
    *cond = 0;
    *mattr = 1;
    return 0;
}

void udone(void *arg, int status, u32, struct mt_update_map_desc *)
{
    struct uwrite *w = (struct uwrite *)arg;
    w->acked->fetch_add(status ? -1000000 : 1);
    delete w;
}

/* A bio of one request's completion. */
struct bio_wait {
    std::atomic<int> done{0}, status{0};
};
void bio_end(struct bio *bio, u32, int status)
{
    auto *w = (bio_wait *)bio->bi_private;
    w->status = status;
    w->done = 1;
}

class BdDump : public InitTest {
protected:
    void TearDown() override
    {
        if (bd) {
            bd_least_knobs_of(bd)->hold = false;
            bdev_dump_deinit(bd);
            bd_least_down(bd);
            bd = nullptr;
        }
        plat_fail_clear();
        plat_clock_set_speed(1);
        dump_flags = 3;
        InitTest::TearDown();
    }
    void ring_clear()
    {
        struct pxmdebug_dbuf *d = zn->ctrl->dbufs[zn->dbuf];
        for (s32 p = 0; d && p < d->npages; p++)
            memset(d->pages[p].page, 0, PXMDEBUG_DBUF_PAGE_SIZE);
    }
    void fresh(u32 attr = 0)
    {
        ASSERT_NO_FATAL_FAILURE(card_up());
        struct qftl_format_param fp = {};
        fp.ftl_block = 4096;
        fp.ftl_sector = 512;
        /* A large spare keeps the map, and so each dump, short. */
        fp.gc_spare_pct = 80;
        /* Attribute words come with a RAID format. */
        fp.raid = attr ? 1 : 0;
        fp.data_attr_type = attr;
        ASSERT_EQ(format(&fp), 0);
    }
    /* The block device's attach: basic stage, the dump's block side and
     * the data nodes read back, then the full stage; a failure undoes it.
     * between runs after the basic stage. */
    int attach(const std::function<void()> &between = nullptr, const std::function<void()> &after = nullptr)
    {
        ring_clear();
        if (!basic_up())
            return out.err;
        bd = bd_least_up(dev, out.data_attr_type);
        int rc = bd ? bdev_dump_init(bd, 4096) : -ENOMEM;
        if (between)
            between();
        if (!rc)
            rc = read_rc = bdev_read_data_nodes(bd, 0);
        if (!rc && after)
            after();
        if (!rc)
            rc = full_up();
        if (rc) {
            if (bd) {
                bdev_dump_deinit(bd);
                bd_least_down(bd);
                bd = nullptr;
            }
            basic_down(0);
        }
        return rc;
    }
    /* The detach of a dense instance; mid runs after the map dump. */
    void detach(const std::function<void()> &mid = nullptr)
    {
        qftl_deinit_write(dev);
        bdev_dump_data_nodes(bd);
        EXPECT_EQ(qftl_trigger_metalog_commit_and_sync(dev, 1, 3), 0);
        qftl_map_dump(dev);
        if (mid)
            mid();
        qftl_deinit_full_ftl(dev, &zp);
        full = false;
        bdev_dump_deinit(bd);
        bd_least_down(bd);
        bd = nullptr;
        basic_down(1);
    }
    void again(const std::function<void()> &after = nullptr)
    {
        ASSERT_NO_FATAL_FAILURE(restart());
        ASSERT_EQ(attach(nullptr, after), 0);
    }
    /* count lbns from lbn written in runs, each acknowledged. */
    void write(u64 lbn, u32 count, u32 seed)
    {
        std::atomic<int> acked{0};
        int runs = 0;
        while (count) {
            auto *w = new uwrite{};
            w->lbn = lbn;
            w->seed = seed;
            w->acked = &acked;
            ASSERT_EQ(btu_mtlog_reserve_entries(dev, FTL_BLOCKS_MAX_RUN + 1, 5), 0);
            u32 nrec = 0;
            const int rc = ftl_blocks_write_run(dev, ASEG_KIND_DATA, ALLOC_WTYPE_WRITE, count, ufill, w, w->pbn, &w->n, &nrec);
            btu_mtlog_return_entries(dev, rc ? FTL_BLOCKS_MAX_RUN + 1 : FTL_BLOCKS_MAX_RUN + 1 - w->n - nrec);
            ASSERT_EQ(rc, 0);
            const u32 n = w->n;
            ASSERT_EQ(qftl_btu_update_map_iter(dev, unext, nullptr, w, udone, w, n, w->attrs, 0, 0, 5), 0);
            runs++;
            for (u32 i = 0; i < n; i++)
                ref[lbn + i] = seed;
            lbn += n;
            count -= n;
        }
        for (int i = 0; i < 30000 && acked.load() < runs; i++)
            usleep(100);
        ASSERT_EQ(acked.load(), runs);
    }
    /* Every lbn of the reference reads its seed. */
    void expect_reads()
    {
        std::vector<u8> blk(4096), rb(dev->rb_size);
        size_t wrong = 0;
        std::string first;
        for (const auto &[lbn, seed] : ref) {
            u32 cls = 0, pbn = 0, seq = 0, refs = 0, dattr = 0;
            ASSERT_EQ(qftl_btu_get_map(dev, 0, lbn, 0, &cls, &pbn, &seq, &refs, 0, &dattr), 0);
            const urec *r = (const urec *)blk.data();
            const bool ok = pbn && ftl_blocks_read(dev, pbn, blk.data(), rb.data()) == 0 && r->lbn == lbn &&
                            r->seed == seed && r[255].seed == seed;
            if (!ok && wrong++ == 0)
                first = "lbn " + std::to_string(lbn) + " pbn " + std::to_string(pbn);
        }
        EXPECT_EQ(wrong, 0u) << first;
    }
    /* The data nodes as the tree holds them. */
    std::vector<u8> data_image()
    {
        std::vector<u8> img;
        u32 d = 0;
        u32 m = 0;
        qftl_max_nodes(dev, &d, &m);
        for (u32 i = 0; i < d; i++) {
            u32 *v = nullptr, *a = nullptr;
            qftl_get_data_node(dev, i, &v, &a);
            EXPECT_NE(v, nullptr);
            if (!v)
                return {};
            img.insert(img.end(), (u8 *)v, (u8 *)v + 4096);
            if (a)
                img.insert(img.end(), (u8 *)a, (u8 *)a + 4096);
        }
        return img;
    }
    std::vector<u32> dump_segs()
    {
        std::vector<u32> v;
        for (u32 s = 0; s < dev->total_segs; s++)
            if (seg_type_kind(dev->segh.segs[s].sf_seg_type) == SEG_TYPE_MAPDUMP)
                v.push_back(s);
        return v;
    }
    void set_words(u32 w0, u32 w1)
    {
        const std::vector<u32> s = dump_segs();
        ASSERT_EQ(s.size(), 1u);
        struct btu_segh *g = &dev->segh.segs[s[0]];
        g->uf_data0 = w0;
        g->uf_data1 = w1;
        ASSERT_EQ(btu_seg_write(dev, g, SEGH_W_SYNC), 0);
    }
    /* One request of vecs blocks at byte off of fresh page buffers. */
    int request(u64 off, u32 vecs, u32 rw, std::vector<void *> &bufs)
    {
        struct bio bio;
        std::vector<struct bio_vec> vec(vecs);
        bio_init(&bio);
        bio_wait w;
        bio.bi_flags |= BIO_FTL_INTERNAL;
        bio.bi_sector = off / 512;
        bio.bi_rw = rw;
        bio.bi_size = vecs * 4096;
        bio.bi_vcnt = bio.bi_max_vecs = (u16)vecs;
        bio.bi_io_vec = bio.bi_cur_vec = vec.data();
        bio.bi_end_io = bio_end;
        bio.bi_private = &w;
        for (u32 i = 0; i < vecs; i++) {
            vmk_MA ma = 0;
            EXPECT_EQ(vmk_VA2MA((vmk_VA)bufs[i], 4096, &ma), VMK_OK);
            vec[i] = {ma, 4096, 0};
        }
        pxm_bdev_make_request(pxm_bdev_ftl_of(bd)->queue, &bio);
        for (int i = 0; i < 100000 && !w.done.load(); i++)
            usleep(100);
        EXPECT_EQ(w.done.load(), 1);
        return w.status.load();
    }
    /* Data node i taken out of the tree, as if it had never been loaded. */
    void drop_node(u32 i)
    {
        struct qtree *t = trans_dense(dev);
        u32 *n = t->l1[i >> 8]->slots[i & 255].node.exchange(nullptr);
        ASSERT_NE(n, nullptr);
        const u32 bytes = QTREE_L0_NDSZ * (t->attr ? 2 : 1);
        nemi_free_vmkp(n, bytes);
        atomic_dec(&t->active_l0);
        t->mem_used -= bytes;
    }
    /* The block at byte off of the region, through the block path. */
    std::vector<u8> block_at(u64 off)
    {
        std::vector<void *> b{nemi_alloc_vmkp(4096)};
        EXPECT_EQ(request(off, 1, 0u, b), 0);
        std::vector<u8> v((u8 *)b[0], (u8 *)b[0] + 4096);
        nemi_free_vmkp(b[0], 4096);
        return v;
    }
    u64 R() { return pxm_bdev_ftl_of(bd)->map_offset; }
    void round_trip(u32 attr);

    struct pxm_bdev *bd = nullptr;
    int read_rc = 1;
    std::map<u64, u32> ref;
};

/* Requests of one and two blocks at the region's first, middle and last
 * keys read back what they wrote, overwrites included; requests outside
 * the region or not on a block are refused with -19 and change nothing. */
TEST_F(BdDump, TheBlockPathReadsBackWhatItAcknowledged)
{
    ASSERT_NO_FATAL_FAILURE(fresh());
    ASSERT_EQ(attach(), 0);
    const u64 last = qftl_map_end(dev) - qftl_map_start(dev);
    struct rcase {
        const char *what;
        s64 key;        /* from the region's start, in blocks */
        u32 off, vecs;  /* bytes past the key; blocks */
        int status;
    } cases[] = {
        {"first key", 0, 0, 1, 0},
        {"two blocks", 5, 0, 2, 0},
        {"overwrite of one of them", 6, 0, 1, 0},
        {"middle", (s64)last / 2, 0, 2, 0},
        {"last key", (s64)last, 0, 1, 0},
        {"below the region", -1, 0, 1, -ENODEV},
        {"not on a block", 9, 512, 1, -ENODEV},
        {"past the last key", (s64)last + 1, 0, 1, -ENODEV},
        {"across the last key", (s64)last, 0, 2, -ENODEV},
    };
    std::map<u64, std::vector<u32>> held;     /* key -> its words */
    u32 pattern = 1;
    for (const rcase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<void *> bufs;
        for (u32 i = 0; i < c.vecs; i++) {
            bufs.push_back(nemi_alloc_vmkp(4096));
            for (u32 k = 0; k < 1024; k++)
                ((u32 *)bufs[i])[k] = pattern * 0x9E3779B1u + k * 7 + i;
        }
        const u64 off = R() + c.key * 4096 + c.off;
        EXPECT_EQ(request(off, c.vecs, (u32)BIO_RW_WRITE, bufs), c.status);
        if (!c.status)
            for (u32 i = 0; i < c.vecs; i++)
                held[c.key + i].assign((u32 *)bufs[i], (u32 *)bufs[i] + 1024);
        for (void *b : bufs)
            nemi_free_vmkp(b, 4096);
        pattern++;
    }
    ASSERT_EQ(held.size(), 6u);
    for (const auto &[key, words] : held) {
        SCOPED_TRACE(key);
        std::vector<void *> bufs{nemi_alloc_vmkp(4096)};
        ASSERT_EQ(request(R() + key * 4096, 1, 0u, bufs), 0);
        EXPECT_EQ(memcmp(bufs[0], words.data(), 4096), 0);
        nemi_free_vmkp(bufs[0], 4096);
    }
    /* A two-block read gives both, in order. */
    std::vector<void *> two{nemi_alloc_vmkp(4096), nemi_alloc_vmkp(4096)};
    ASSERT_EQ(request(R() + 5 * 4096, 2, 0u, two), 0);
    EXPECT_EQ(memcmp(two[0], held[5].data(), 4096), 0);
    EXPECT_EQ(memcmp(two[1], held[6].data(), 4096), 0);
    for (void *b : two)
        nemi_free_vmkp(b, 4096);
}

/* A clean stop saves the data nodes in the map region (node i at
 * R + 4096 i, or R + 8192 i and + 4096 with attribute words) and the next
 * attach takes the map from the dump: the data nodes byte for byte, every
 * read as written, the dump segments released. A node missing from the
 * tree while the region still holds the dump is loaded on demand from it,
 * two at once each into its own node. */
void BdDump::round_trip(u32 attr)
{
    ASSERT_NO_FATAL_FAILURE(fresh(attr));
    ASSERT_EQ(attach(nullptr, [&] {
                  EXPECT_EQ(ring_count("can not read data map 0 3 "), 1) << "a fresh format has no dump";
                  EXPECT_EQ(ring_count("paging: read data nodes done: rmap_read_l0=0 0 3"), 1);
              }),
              0);
    const u64 lbns = dev->dense_cap / dev->blk_size;
    ASSERT_NO_FATAL_FAILURE(write(0, 300, 1));
    ASSERT_NO_FATAL_FAILURE(write(2000, 70, 2));
    ASSERT_NO_FATAL_FAILURE(write(lbns - 20, 20, 3));
    ASSERT_NO_FATAL_FAILURE(write(100, 10, 4));
    const std::vector<u8> img = data_image();
    u32 nodes = 0, mn = 0;
    qftl_max_nodes(dev, &nodes, &mn);
    ASSERT_GT(nodes, 3u);
    ring_clear();
    detach([&] {
        /* Node 3's arrays where the region keeps them. */
        const u64 at = R() + 3ull * 4096 * (attr ? 2 : 1);
        u32 *v = nullptr, *a = nullptr;
        qftl_get_data_node(dev, 3, &v, &a);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(memcmp(block_at(at).data(), v, 4096), 0);
        if (attr) {
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(memcmp(block_at(at + 4096).data(), a, 4096), 0);
        }
        EXPECT_EQ(dump_segs().size(), 1u);
    });
    EXPECT_EQ(ring_count("paging: dumped " + std::to_string(nodes) + " data nodes ret 0 state 2"), 1);
    EXPECT_EQ(ring_count("wrote map node seg "), 1);
    ASSERT_NO_FATAL_FAILURE(again([&] {
        EXPECT_EQ(read_rc, 0);
        for (const char *l : {"found dump seg ", "Reading PG header : magic abcd1234 ", "read_map_nodes done ret 0",
                              "paging: done reading the map dump. ret=0",
                              "paging: read data nodes done: rmap_read_l0=0 9 3"})
            EXPECT_EQ(ring_count(l), 1) << l;
        EXPECT_TRUE(data_image() == img) << "the data nodes as they were dumped";
        drop_node(0);
        drop_node(2);
        std::thread t1([&] {
            u32 c, p, q, r, d;
            qftl_btu_get_map(dev, 0, 5, 0, &c, &p, &q, &r, 0, &d);
        });
        std::thread t2([&] {
            u32 c, p, q, r, d;
            qftl_btu_get_map(dev, 0, 2 * 1024 + 7, 0, &c, &p, &q, &r, 0, &d);
        });
        t1.join();
        t2.join();
        EXPECT_TRUE(data_image() == img) << "each load installed its own node";
    }));
    EXPECT_TRUE(dump_segs().empty()) << "the dump is read once";
    EXPECT_EQ(qftl_get_dump_state(dev), 0) << "the rebuild is done with it";
    ASSERT_NO_FATAL_FAILURE(expect_reads());
}

TEST_F(BdDump, ACleanStopSavesTheDataNodesAndTheNextAttachTakesThemBack) { round_trip(0); }
TEST_F(BdDump, WithAttributeWordsEachDataNodeTakesTwoBlocks) { round_trip(1); }

/* Faults of the dump, one after another on one zone: each attach takes
 * nothing it should not, and the map it rebuilds from the reverse map
 * reads every lbn as written. */
TEST_F(BdDump, EveryFaultOfTheDumpEndsInARebuildWithTheSameReads)
{
    using T = std::remove_pointer_t<decltype(this)>;
    struct fcase {
        const char *what;
        std::function<void(T *)> before;    /* on the running instance */
        std::function<void(T *)> mid;       /* after the map dump */
        std::function<void(T *)> between;   /* at the attach, after the basic stage */
        int attach_rc;
        std::vector<const char *> stop;     /* lines of the stop */
        std::vector<const char *> mount;    /* lines of the attach's read-back */
    } cases[] = {
        {"dump sequence 4", nullptr, [](T *t) { t->set_words(1, 4); }, nullptr, 0, {},
         {"has invalid data 1 4", "some error in segment scan -61, no map-dump segment found",
          "can not read data map 0 3 "}},
        {"a needed dump segment missing", nullptr, [](T *t) { t->set_words(1, 1); }, nullptr, 0, {},
         {"paging: done reading the map dump. ret=-5", "can not read data map 0 3 "}},
        {"a failed data-node write", [](T *t) { bd_least_knobs_of(t->bd)->write_status = -EIO; }, nullptr,
         nullptr, 0, {"data nodes ret -5 state 0", "Data nodes haven't been dumped. Not dumping map nodes."},
         {"some error in segment scan -2, no map-dump segment found"}},
        {"read-only at the stop", [](T *t) { btu_set_ro(t->dev, "test\n"); }, nullptr, nullptr, 0, {},
         {"some error in segment scan -2, no map-dump segment found"}},
        {"flag bit 0 clear at the read-back", nullptr, nullptr, [](T *t) { qftl_set_dump_flags(t->dev, 2); }, 0,
         {}, {"paging: done reading the map dump. ret=0", "skipping dump read on user request 1 2 ",
              "paging: read data nodes done: rmap_read_l0=0 1 2"}},
        {"no node for a data node", nullptr, nullptr,
         [](T *t) {
             t->drop_node(4);
             /* The node is made once the first batch of blocks was read. */
             struct bd_least_knobs *kn = bd_least_knobs_of(t->bd);
             kn->after_reads_arg = nullptr;
             kn->after_reads_at = kn->reads.load() + PG_IO_NBUF;
             kn->after_reads = [](void *) { plat_fail_add({PLAT_FAIL_MEMPOOL, 0, QTREE_L0_NDSZ, "ztcMemPool", 1}); };
         },
         -ENOMEM, {}, {"paging: no node for data node 4 ret -12", "paging: read data nodes done: rmap_read_l0=-12 0 3"}},
    };
    ASSERT_NO_FATAL_FAILURE(fresh());
    ASSERT_EQ(attach(), 0);
    u32 seed = 10;
    for (const fcase &k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_NO_FATAL_FAILURE(write(seed * 37, 90, seed));
        ASSERT_NO_FATAL_FAILURE(write(seed * 5, 8, seed + 100));
        seed++;
        if (k.before)
            k.before(this);
        ring_clear();
        detach(k.mid ? [&] { k.mid(this); } : std::function<void()>());
        for (const char *l : k.stop)
            EXPECT_EQ(ring_count(l), 1) << l;
        ASSERT_NO_FATAL_FAILURE(restart());
        auto lines = [&] {
            for (const char *l : k.mount)
                EXPECT_EQ(ring_count(l), 1) << l;
        };
        ASSERT_EQ(attach(k.between ? [&] { k.between(this); } : std::function<void()>(), lines), k.attach_rc);
        plat_fail_clear();
        if (k.attach_rc) {
            lines();
            ASSERT_EQ(attach(), 0) << "the next attach rebuilds";
        }
        EXPECT_LT(qftl_get_dump_state(dev), PG_STATE_MAP_LOADED);
        EXPECT_TRUE(dump_segs().empty());
        ASSERT_NO_FATAL_FAILURE(expect_reads());
    }
}

/* With every request out and none coming back, a send waits 10000 ticks,
 * says it is stuck and gives -110; a recorded error makes sends return at
 * once without sending, until it is cleared. */
TEST_F(BdDump, ASendWithNoFreeRequestGivesUp)
{
    ASSERT_NO_FATAL_FAILURE(fresh());
    ASSERT_EQ(attach(), 0);
    struct pg_io_state *st = pxm_bdev_ftl_of(bd)->pg;
    struct bd_least_knobs *kn = bd_least_knobs_of(bd);
    std::vector<void *> bufs(PG_IO_NBUF + 1, st->bufs[0]);
    kn->hold = true;
    plat_clock_set_speed(2000);
    const u64 t0 = plat_clock_now_ns();
    EXPECT_EQ(l0_node_send_io(bd, bufs.data(), PG_IO_NBUF + 1, 4096, R(), 0), -ETIMEDOUT);
    EXPECT_GE(plat_clock_now_ns() - t0, 100ull * 1000000000ull) << "10000 ticks";
    plat_clock_set_speed(1);
    EXPECT_EQ(ring_count("paging: l0_node_send_io stuck !! io_idx=-1, io_cnt="), 1);
    kn->hold = false;
    l0_nodes_io_done(st);

    pg_notify_commit_error(bd, (u32)-EIO);
    const u64 reads = kn->reads.load();
    EXPECT_EQ(l0_node_send_io(bd, bufs.data(), 4, 4096, R(), 0), 0);
    l0_nodes_io_done(st);
    EXPECT_EQ(kn->reads.load(), reads) << "nothing sent";
    st->commit_err = 0;
    EXPECT_EQ(l0_node_send_io(bd, bufs.data(), 4, 4096, R(), 0), 0);
    l0_nodes_io_done(st);
    EXPECT_EQ(kn->reads.load(), reads + 4);
}

} // namespace
