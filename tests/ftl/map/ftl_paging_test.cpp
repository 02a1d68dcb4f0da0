/* The map dump on the card model: map nodes saved at a clean stop come back
 * byte for byte in the next instance, and every damaged or inconsistent
 * dump is refused so that the map is rebuilt instead. */
#include "ftl/fixture/mseg_fixture.h"

#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/init/btu_init.h"
#include "ftl/src/paging/btu_paging.h"
#include "kplat/host.h"
#include "diagnostic/nemi_malloc.h"
#include "ftl/src/super/btu_raid1.h"
#include "ftl/src/seg/btu_segh_ctx.h"
#include "ftl/src/seg/btu_segh_io.h"

#include <functional>
#include <unistd.h>

namespace {

class Paging : public MsegTest {
protected:
    void TearDown() override
    {
        plat_fail_clear();
        dump_flags = 3;
        MsegTest::TearDown();
    }
    /* The maps of a dense zone of blocks lbns (0: the zone's own size), with
     * attribute words or without. */
    void maps_as(u64 lbns, bool attr)
    {
        lbns_ = lbns;
        attr_ = attr;
        dev->feature_word &= ~(u64)BTU_FEAT_DATTR8;
        if (attr)
            dev->feature_word |= BTU_FEAT_DATTR8;
        maps_up(lbns * dev->blk_size);
    }
    void pools_up()
    {
        full();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(ftl_steps_write_side(dev), 0);
    }
    void zone(u64 lbns = 0, bool attr = false, u32 card_ebs = 1024)
    {
        real_writer();
        /* The default spare: a case dumps the zone's own map. */
        mounted(card_ebs, card_ebs, 0);
        if (!HasFatalFailure())
            pools_up();
        if (HasFatalFailure())
            return;
        /* A fresh format's segments are all dirty until the erase thread
         * has been through the pools a dump takes from; under the
         * sanitizers on a loaded machine that pass takes over a minute. */
        for (int i = 0; i < 180000 && fseg_pool(dev, qftl_get_pools(dev) - 1)->free == 0; i++)
            usleep(1000);
        ASSERT_GT(fseg_pool(dev, qftl_get_pools(dev) - 1)->free, 0u);
        maps_as(lbns, attr);
    }
    /* A new instance over what flash kept, with the same map, in dirty mode
     * as the header scan would set it after a crash, or out of it after a
     * clean stop (the stand-in stop writes no end marker). */
    void again(bool clean = true)
    {
        maps_down();
        remount();
        if (!HasFatalFailure())
            pools_up();
        if (HasFatalFailure())
            return;
        if (clean)
            dev->btu_state_flags &= ~BTU_ST_DIRTY;
        else
            dev->btu_state_flags |= BTU_ST_DIRTY;
        maps_as(lbns_, attr_);
    }
    /* The "dbuf" ring emptied, so that counts are of what follows. */
    void ring_clear()
    {
        struct pxmdebug_dbuf *d = zn->ctrl->dbufs[zn->dbuf];
        for (s32 p = 0; d && p < d->npages; p++)
            memset(d->pages[p].page, 0, PXMDEBUG_DBUF_PAGE_SIZE);
    }
    u32 max_pbn() const { return (u32)(dev->raw_cap / dev->blk_size); }
    /* Every map node filled as the data-node dump would leave it: valid
     * locations where data nodes are kept, anything elsewhere. */
    void fill(u32 seed)
    {
        struct btu_paging_ctx *c = dev->paging;
        const u32 per = attr_ ? 2 : 1, align = btu_trans_get_l2_map_key_start_allign(dev);
        const u64 hi = align + (u64)c->data_nodes * per;
        u32 x = seed * 2654435761u + 1;
        for (u32 n = 0; n < c->map_nodes; n++) {
            u32 *v = nullptr, *a = nullptr;
            btu_trans_get_map_node(dev, n, &v, &a);
            ASSERT_NE(v, nullptr);
            for (u32 i = 0; i < QTREE_L0_KEYS; i++) {
                x = x * 1103515245u + 12345u;
                const u64 key = (u64)n * QTREE_L0_KEYS + i;
                v[i] = key >= align && key < hi ? 1 + x % (max_pbn() - 1) : x % 7 ? x : 0;
                if (a)
                    a[i] = x ^ 0x5a5a5a5au;
            }
        }
    }
    std::vector<u8> map_image()
    {
        std::vector<u8> out;
        u32 d = 0, mn = 0;
        qftl_max_nodes(dev, &d, &mn);
        for (u32 n = 0; n < mn; n++) {
            u32 *v = nullptr, *a = nullptr;
            btu_trans_get_map_node(dev, n, &v, &a);
            out.insert(out.end(), (u8 *)v, (u8 *)v + 4096);
            if (attr_)
                out.insert(out.end(), (u8 *)a, (u8 *)a + 4096);
        }
        return out;
    }
    std::vector<u32> dump_segs()
    {
        std::vector<u32> v;
        for (u32 s = 0; s < dev->total_segs; s++)
            if (seg_type_kind(seg(s)->sf_seg_type) == SEG_TYPE_MAPDUMP)
                v.push_back(s);
        return v;
    }
    /* As after a successful data-node dump. */
    int dump()
    {
        btu_trans_map_dump_set_state(dev, PG_STATE_DATA_DUMPED);
        return btu_paging_dump_map_nodes(dev);
    }
    /* The dump written again into a fresh segment after fn changed the
     * two copies of its write buffers, and the original released. Writing
     * the copies as one unmirrored payload lays them down where the
     * mirrored writer would have. */
    void forge(const std::function<void(std::vector<std::vector<u8>> &)> &fn)
    {
        struct btu_paging_ctx *c = dev->paging;
        std::vector<u32> segs = dump_segs();
        ASSERT_EQ(segs.size(), 1u);
        struct btu_segh *orig = seg(segs[0]);
        const u32 n = 1 + c->ncrc_bufs + c->nwb, bs = c->buf_size, data = dev->wb_size - dev->meta_size;
        std::vector<std::vector<u8>> img(n, std::vector<u8>(2 * bs));
        for (u32 w = 0; w < n; w++) {
            u8 *b = nullptr;
            u32 st = 0;
            ASSERT_EQ(raid1_read(c->rcfg, dev, c->rnio, pg_wb_offset(dev, orig, w), 0, 1, &b, &st, 0, 1, 0), 0);
            memcpy(img[w].data(), b, 2 * bs);
        }
        fn(img);
        struct btu_segh *fresh = nullptr;
        for (u32 p = qftl_get_pools(dev) - 1; p >= 1 && !fresh; p--)
            fresh = btu_get_free_seg(dev, SEG_TYPE_MAPDUMP, p, 2, 0);
        ASSERT_NE(fresh, nullptr);
        struct raid1_cfg *one = nullptr;
        struct nio *nio = nullptr;
        ASSERT_EQ(raid1_config(dev, &one, data, 1, 1, nullptr, nullptr, RAID1_NO_DMA_POOL), 0);
        ASSERT_EQ(raid1_get_write_nio(&nio, one, dev, 0), 0);
        const u32 half = dev->rb_size / 2;
        std::vector<u8> flat(data);
        for (u32 w = 0; w < n; w++) {
            for (u32 r = 0; r < data / dev->rb_size; r++) {
                memcpy(&flat[(u64)r * dev->rb_size], &img[w][(u64)r * half], half);
                memcpy(&flat[(u64)r * dev->rb_size + half], &img[w][bs + (u64)r * half], half);
            }
            u32 st = 0;
            EXPECT_EQ(raid1_write(one, dev, nio, pg_wb_offset(dev, fresh, w), flat.data(), data, 1, &st, 0), 0);
        }
        raid1_put_write_nio(nio);
        raid1_free_config(one);
        fresh->uf_data0 = orig->uf_data0;
        fresh->uf_data1 = orig->uf_data1;
        ASSERT_EQ(btu_seg_write(dev, fresh, SEGH_W_SYNC), 0);
        ASSERT_EQ(btu_mark_dirty(dev, orig), 0);
    }
    /* Chunk CRCs, CRC-buffer CRCs and the header made right again over
     * changed copy-1 contents; copy 2 becomes copy 1. */
    void reseal(std::vector<std::vector<u8>> &img)
    {
        struct btu_paging_ctx *c = dev->paging;
        const u32 bs = c->buf_size, first = 1 + c->ncrc_bufs;
        std::vector<u32> crcs;
        for (u32 w = 0; w < c->nwb; w++)
            for (u32 j = 0; j < c->nodes_per_buf * c->node_bytes / 4096; j++)
                if (crcs.size() < c->ncrcs)
                    crcs.push_back(crc(&img[first + w][(u64)j * 4096], 4096));
        struct pg_header h;
        memcpy(&h, img[0].data(), sizeof(h));
        for (u32 i = 0; i < c->ncrc_bufs; i++) {
            std::vector<u8> &b = img[1 + i];
            memset(b.data(), 0, bs);
            const u64 from = (u64)i * (bs / 4);
            if (from < crcs.size())
                memcpy(b.data(), &crcs[from], 4 * std::min<u64>(bs / 4, crcs.size() - from));
            h.chunk_crc[i] = crc(b.data(), bs);
        }
        h.hcrc = crc((const u8 *)&h + 4, sizeof(h) - 4);
        memcpy(img[0].data(), &h, sizeof(h));
        for (auto &b : img)
            memcpy(b.data() + bs, b.data(), bs);
    }
    /* The header's field at byte off set in both copies, sealed. */
    void set_header(std::vector<std::vector<u8>> &img, u32 off, u32 v)
    {
        memcpy(&img[0][off], &v, 4);
        struct pg_header h;
        memcpy(&h, img[0].data(), sizeof(h));
        h.hcrc = crc((const u8 *)&h + 4, sizeof(h) - 4);
        memcpy(img[0].data(), &h, sizeof(h));
        memcpy(img[0].data() + dev->paging->buf_size, &h, sizeof(h));
    }
    /* The segment's user words as its header on flash holds them. */
    void set_words(u32 w0, u32 w1)
    {
        struct btu_segh *g = seg(dump_segs().at(0));
        g->uf_data0 = w0;
        g->uf_data1 = w1;
        ASSERT_EQ(btu_seg_write(dev, g, SEGH_W_SYNC), 0);
    }
    u32 crc(const void *p, u64 n) const { return nemi_crc32_le(qftl_get_seed(dev), p, n); }

    u64 lbns_ = 0;
    bool attr_ = false;
};

/* Map sizes at and around the edges of a write buffer's nodes, one and
 * several buffers, the map start in the middle of a node, with attribute
 * words and without, and the zone's own size. */
TEST_F(Paging, ADumpComesBackByteForByteInTheNextInstance)
{
    struct dcase {
        u64 lbns;
        bool attr;
        u32 nodes, nwb;
    } cases[] = {
        {2048 + 100, false, 1, 1},   {6292480, false, 7, 1},    {7341056 + 100, false, 8, 2},
        {14681088, false, 15, 3},    {1049600 + 100, true, 3, 1}, {1573888, true, 4, 2},
        {3146752 + 1000, true, 7, 3}, {0, false, 74, 11},
    };
    zone();
    ASSERT_FALSE(HasFatalFailure());
    for (const dcase &k : cases) {
        SCOPED_TRACE(testing::Message() << "lbns " << k.lbns << " attr " << k.attr);
        maps_down();
        maps_as(k.lbns, k.attr);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(dev->paging->map_nodes, k.nodes);
        ASSERT_EQ(dev->paging->nwb, k.nwb);
        EXPECT_EQ(qftl_get_dump_flags(dev), 3u);
        fill((u32)k.lbns);
        ASSERT_FALSE(HasFatalFailure());
        const std::vector<u8> before = map_image();
        ring_clear();
        ASSERT_EQ(dump(), 0);
        ASSERT_EQ(dump_segs().size(), 1u);
        const std::string sn = std::to_string(dump_segs()[0]);
        EXPECT_NE(reg("headers").find(sn + "\t0x00000200\t"), std::string::npos);
        EXPECT_EQ(ring_count("wrote map node seg " + sn + " wb " + std::to_string(2 + k.nwb) + " ret 0"), 1);
        ring_clear();
        again();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(btu_trans_map_dump_read_state(dev), PG_STATE_MAP_LOADED);
        EXPECT_EQ(dev->map_nodes_read, 1);
        EXPECT_TRUE(map_image() == before) << "the map nodes as they were dumped";
        EXPECT_TRUE(dump_segs().empty()) << "the dump is read once";
        EXPECT_EQ(reg("headers").find("\t0x00000200\t"), std::string::npos);
        EXPECT_EQ(ring_count("found dump seg " + sn + " seq 0"), 1);
        EXPECT_EQ(ring_count("Reading PG header : magic abcd1234 ncrc 1 nwb " + std::to_string(k.nwb) + " seg " + sn),
                  1);
        EXPECT_EQ(ring_count("read_map_nodes done ret 0"), 1);
        EXPECT_EQ(ring_count("paging: done reading the map dump. ret=0"), 1);
        ring_clear();
        again();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(dump_segs().empty()) << "released on flash too";
        EXPECT_EQ(btu_trans_map_dump_read_state(dev), 0);
        EXPECT_EQ(ring_count("some error in segment scan -2, no map-dump segment found"), 1);
    }
}

/* Each damaged or inconsistent dump ends in a mount that takes nothing
 * from it (the rebuild makes the map) and releases it; a copy that is bad
 * alone is read from the other. */
TEST_F(Paging, DamagedDumpsAreRefusedAndReleased)
{
    using T = std::remove_pointer_t<decltype(this)>;
    struct fcase {
        const char *what;
        std::function<void(T *)> fault;
        int ret;
        std::vector<const char *> lines;
    } cases[] = {
        {"dump sequence 4", [](T *t) { t->set_words(1, 4); }, -ENODATA,
         {"CRITICAL. dump segment", "has invalid data 1 4", "some error in segment scan -61, no map-dump segment found"}},
        {"first user word without bit 0", [](T *t) { t->set_words(2, 0); }, -ENODATA,
         {"has invalid data 2 0"}},
        {"no segment of sequence 0", [](T *t) { t->set_words(1, 1); }, -EIO, {}},
        {"header copy 2 damaged",
         [](T *t) { t->forge([t](auto &img) { img[0][t->dev->paging->buf_size + 12] ^= 1; }); }, -EIO, {}},
        {"header copy 1 damaged", [](T *t) { t->forge([](auto &img) { img[0][4] ^= 0x10; }); }, -EIO, {}},
        {"a CRC buffer bad in copy 1", [](T *t) { t->forge([](auto &img) { img[1][0] ^= 1; }); }, 0,
         {"CRC mismatch on first copy, seg"}},
        {"a CRC buffer bad in both copies",
         [](T *t) { t->forge([t](auto &img) { img[1][0] ^= 1; img[1][t->dev->paging->buf_size] ^= 1; }); },
         -EIO, {"CRC mismatch on second copy, seg"}},
        {"a data buffer bad in copy 1", [](T *t) { t->forge([](auto &img) { img[3][8] ^= 4; }); }, 0,
         {"crc validation failure index 7 nd 7"}},
        {"a data buffer bad in both copies",
         [](T *t) { t->forge([t](auto &img) { img[2][4100] ^= 4; img[2][t->dev->paging->buf_size + 4100] ^= 4; }); },
         -EIO, {"crc validation failed on both copies, seg"}},
        {"a map value 0",
         [](T *t) {
             t->forge([t](auto &img) {
                 memset(&img[2][4096 + 8], 0, 4);
                 t->reseal(img);
             });
         },
         -EIO, {"invalid map index 1 i 2 map 0"}},
        {"a header claiming 9 CRC buffers", [](T *t) { t->forge([t](auto &img) { t->set_header(img, 12, 9); }); },
         -EIO, {}},
        {"a header with another data-buffer count",
         [](T *t) { t->forge([t](auto &img) { t->set_header(img, 16, 1); }); }, -EIO, {}},
    };
    zone();
    ASSERT_FALSE(HasFatalFailure());
    for (const fcase &k : cases) {
        SCOPED_TRACE(k.what);
        maps_down();
        maps_as(7341056 + 100, false);
        ASSERT_FALSE(HasFatalFailure());
        fill(7);
        const std::vector<u8> before = map_image();
        ASSERT_EQ(dump(), 0);
        k.fault(this);
        ASSERT_FALSE(HasFatalFailure());
        ring_clear();
        again();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(ring_count("paging: done reading the map dump. ret=" + std::to_string(k.ret)), 1);
        for (const char *l : k.lines)
            EXPECT_GE(ring_count(l), 1) << l;
        EXPECT_EQ(dev->map_nodes_read, k.ret ? 0 : 1);
        EXPECT_EQ(btu_trans_map_dump_read_state(dev), k.ret ? 0 : PG_STATE_MAP_LOADED);
        if (!k.ret) {
            EXPECT_TRUE(map_image() == before);
        }
        EXPECT_TRUE(dump_segs().empty()) << "released in every case";
    }
}

/* When no dump is written, and when one is written but not read. */
TEST_F(Paging, DumpIsWrittenAndReadOnlyWhenAllowed)
{
    zone();
    ASSERT_FALSE(HasFatalFailure());
    const u64 L = 7341056 + 100;
    struct wcase {
        const char *what;
        u32 global;             /* dump_flags before the init */
        bool feature;           /* map-dump feature bit */
        u8 state;               /* map-dump state at the stop */
        bool ro;
        u32 flags;              /* the device's settled flags */
        const char *line;
    } cases[] = {
        {"no map-dump feature", 3, false, 2, false, 0,
         "a0: map-dump feature flag not present, disabling map-dump (global dump_flags 3)"},
        {"read-only", 3, true, 2, true, 3, nullptr},
        {"data nodes not dumped", 3, true, 0, false, 3, "Data nodes haven't been dumped. Not dumping map nodes."},
        {"write bit clear", 1, true, 2, false, 0, nullptr},
        {"extra bits dropped, write bit kept", 0xff, true, 2, false, 0x1b, nullptr},
    };
    for (const wcase &k : cases) {
        SCOPED_TRACE(k.what);
        maps_down();
        dump_flags = k.global;
        if (!k.feature)
            dev->feature_word &= ~(u64)BTU_FEAT_MAPDUMP;
        ring_clear();
        maps_as(L, false);
        dev->feature_word |= BTU_FEAT_MAPDUMP;
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(qftl_get_dump_flags(dev), k.flags);
        fill(3);
        btu_trans_map_dump_set_state(dev, k.state);
        if (k.ro)
            __atomic_or_fetch(&dev->btu_state_flags, BTU_ST_RO, __ATOMIC_RELAXED);
        btu_paging_dump_map_nodes(dev);
        __atomic_and_fetch(&dev->btu_state_flags, ~BTU_ST_RO, __ATOMIC_RELAXED);
        if (k.line) {
            EXPECT_EQ(ring_count(k.line), 1);
        }
        EXPECT_EQ(dump_segs().size(), (k.flags & PG_FLAG_WRITE) && k.state == 2 && !k.ro ? 1u : 0u);
        EXPECT_EQ(ring_count("wrote map node seg"), (int)dump_segs().size());
        btu_trans_map_dump_set_state(dev, 0);
        dump_flags = 3;
        pg_release_segs(dev, dev->paging, PG_MAX_SEGS);
    }

    /* Written, then not read: the read bit clear, or dirty mode. Either
     * way the dump is released. */
    struct rcase {
        const char *what;
        u32 global;
        bool clean;
    } reads[] = {{"read bit clear", 2, true}, {"dirty mode", 3, false}};
    for (const rcase &k : reads) {
        SCOPED_TRACE(k.what);
        maps_down();
        dump_flags = k.global;
        maps_as(L, false);
        fill(4);
        ASSERT_EQ(dump(), 0);
        ASSERT_EQ(dump_segs().size(), 1u);
        ring_clear();
        again(k.clean);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(ring_count("paging: done reading the map dump. ret=0"), 1);
        EXPECT_EQ(ring_count("Reading PG header"), 0);
        EXPECT_EQ(btu_trans_map_dump_read_state(dev), 0);
        EXPECT_TRUE(dump_segs().empty());
        dump_flags = 3;
    }
}

/* A map node the tree cannot make while the dump is read fails the read
 * with -12: nothing is taken as loaded, and the dump is still released. */
TEST_F(Paging, NoNodeForTheReadFailsIt)
{
    zone(7341056 + 100, false);
    ASSERT_FALSE(HasFatalFailure());
    fill(5);
    ASSERT_EQ(dump(), 0);
    struct qtree *t = trans_dense(dev);
    const u32 idx = (t->map_start >> QTREE_L0_SHIFT) + 3;
    u32 *n = t->l1[idx >> 8]->slots[idx & 255].node.exchange(nullptr);
    ASSERT_NE(n, nullptr);
    nemi_free_vmkp(n, QTREE_L0_NDSZ);
    atomic_dec(&t->active_l0);
    t->mem_used -= QTREE_L0_NDSZ;
    btu_trans_map_dump_set_state(dev, 0);
    dev->btu_state_flags &= ~BTU_ST_DIRTY;
    plat_fail_add({PLAT_FAIL_MEMPOOL, 0, 0, "", 1});
    ring_clear();
    EXPECT_EQ(btu_paging_read_map_nodes(dev), -ENOMEM);
    plat_fail_clear();
    EXPECT_EQ(ring_count("paging: done reading the map dump. ret=-12"), 1);
    EXPECT_LT(btu_trans_map_dump_read_state(dev), PG_STATE_MAP_LOADED);
    EXPECT_TRUE(dump_segs().empty());
}

/* The shutdown's map dump: the state it needs set through the instance's
 * own call, then a dump only while the map is dense. */
TEST_F(Paging, ShutdownDumpIsWrittenForADenseMapOnly)
{
    zone(7341056 + 100, false);
    ASSERT_FALSE(HasFatalFailure());
    fill(6);
    qftl_set_dump_state(dev, PG_STATE_DATA_DUMPED);
    EXPECT_EQ(qftl_get_dump_state(dev), PG_STATE_DATA_DUMPED);
    ring_clear();
    dev->feature_word |= BTU_FEAT_SPARSE;
    EXPECT_EQ(qftl_map_dump(dev), 0);
    dev->feature_word &= ~(u64)BTU_FEAT_SPARSE;
    EXPECT_TRUE(dump_segs().empty());
    EXPECT_EQ(ring_count("wrote map node seg"), 0);
    EXPECT_EQ(qftl_map_dump(dev), 0);
    ASSERT_EQ(dump_segs().size(), 1u);
    EXPECT_EQ(ring_count("wrote map node seg " + std::to_string(dump_segs()[0])), 1);
    qftl_set_dump_state(dev, 0);
    pg_release_segs(dev, dev->paging, PG_MAX_SEGS);
}

} // namespace
