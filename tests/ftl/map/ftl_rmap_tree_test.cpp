/* The reverse-map tree over a flash of its own: a map-segment layer in
 * memory that keeps every written unit and L1 record, so that what the
 * sync wrote can be checked byte for byte and mounted back. */
#include "qtree_fixture.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "ftl/src/core/btu_dev.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/rmap/qtree_flash.h"
#include "port/src/module/nemi_util.h"

namespace {

constexpr const char *unit = "drivers/ftl/qtree-flash";
constexpr u32 kE = 64;              /* entries per node */
constexpr u32 kNodes = 40;          /* real nodes */
constexpr u32 kRecEntries = 4;      /* L1 entries per record */
constexpr u32 kSeed = 0x5eed;

struct lbn_call {
    u32 key, ns;
    u64 lbn;
    u8 cls;
    u32 attr, dattr;
    bool operator<(const lbn_call &o) const
    {
        return std::tie(key, ns, lbn, cls, attr, dattr) < std::tie(o.key, o.ns, o.lbn, o.cls, o.attr, o.dattr);
    }
};

/* The map-segment layer the tree is given. */
struct fake_flash {
    struct qtf_tree **tree = nullptr;
    u32 node_size = 0, wunit = 0;
    std::map<u32, std::vector<u8>> units;       /* write unit -> bytes */
    std::vector<std::vector<u8>> records;       /* L1 slot -> record */
    std::vector<u32> tags;
    size_t rd_pos = 0;
    std::map<u32, int> inval;                   /* unit -> count change */
    int write_err = 0, hdr_err = 0, read_err = 0;
    int fail_write_no = 0;                      /* this write (counting successes + 1) fails once */
    int writes = 0, cache_full = 0, begins = 0, ends = 0;
    std::set<u32> done_nodes;                   /* real nodes whose segment is written */
    std::set<std::pair<u32, u64>> remapped;     /* (ns, lbn) mapped again */
    std::set<s64> stale;                        /* lbns l0_seg_check calls stale */
    std::mutex mu;
    std::set<lbn_call> lbns;
    std::map<u32, int> seg_marks;               /* seg -> 1 gc, 2 data, 4 usb */
    void reset()
    {
        units.clear();
        records.clear();
        tags.clear();
        rd_pos = 0;
        inval.clear();
        writes = 0;
        lbns.clear();
    }
};
fake_flash *F;

int f_read(void *, void *buf, u32 loc, u32 crc, u32 first, u32 count, struct rmap_lookup_ctx *lctx)
{
    const u32 per = F->wunit / F->node_size;
    int rc = F->read_err;
    auto it = F->units.find(loc / per);
    if (!rc && it == F->units.end())
        rc = -EIO;
    if (!rc) {
        memcpy(buf, it->second.data() + (size_t)(loc % per) * F->node_size, F->node_size);
        rc = qtf_check_crc32(*F->tree, buf, crc, 0, nullptr);
    }
    if (!lctx)
        return rc;
    qtf_complete_rmap_read(*F->tree, first, count, lctx->ns, lctx->values, lctx->attrs, buf, rc);
    lctx->done(nullptr, rc, lctx->arg);
    return 0;
}

int f_write(void *, void *data, u32 *out, u32)
{
    if (F->write_err)
        return F->write_err;
    if (F->fail_write_no && F->writes + 1 == F->fail_write_no) {
        F->fail_write_no = 0;
        return -EIO;
    }
    const u32 u = (u32)F->units.size() + 1;     /* unit 0 is never handed out */
    F->units[u].assign((u8 *)data, (u8 *)data + F->wunit);
    out[0] = u;
    F->writes++;
    return 0;
}

int f_write_hdr(void *, void *rec, u32 *slot, u32 tag)
{
    if (F->hdr_err)
        return F->hdr_err;
    const u32 sz = 32 + kRecEntries * 32;
    F->records.emplace_back((u8 *)rec, (u8 *)rec + sz);
    F->tags.push_back(tag);
    *slot = 100000 + (u32)F->records.size() - 1;
    return 0;
}

int f_begin(void *) { return F->begins++, 0; }
int f_end(void *) { return F->ends++, 0; }

int f_log(void *, void *rec, u32 *slot)
{
    if (F->rd_pos >= F->records.size())
        return -ENOENT;
    memcpy(rec, F->records[F->rd_pos].data(), F->records[F->rd_pos].size());
    *slot = 100000 + (u32)F->rd_pos++;
    return 0;
}

int f_validate(void *, u32 u) { return --F->inval[u]; }
int f_invalidate(void *, u32 u) { return ++F->inval[u]; }
int f_check(void *, u32, u32, s64 lbn, u32 *out, u64, int) { return *out = 0, F->stale.count(lbn) ? 1 : 0; }
void f_full(void *) { F->cache_full++; }

int f_lbn(void *, u32 key, u32 ns, u64 lbn, u8 cls, u32 attr, u32 dattr, u16)
{
    std::lock_guard<std::mutex> g(F->mu);
    F->lbns.insert({key, ns, lbn, cls, attr, dattr});
    return 0;
}

int f_done(void *, u32 n) { return F->done_nodes.count(n) ? 1 : 0; }
u32 f_seg(void *, u32 key) { return key / kE; }
int f_sgseq(void *, u32, u32 *seq) { return *seq = 7, 0; }
u32 f_bucket(void *, u32, u64 lbn) { return (u32)lbn; }
int f_mark(int kind, u32 seg)
{
    std::lock_guard<std::mutex> g(F->mu);
    F->seg_marks[seg] |= kind;
    return 0;
}
int f_data(void *, u32 s, u16) { return f_mark(2, s); }
int f_gc(void *, u32 s, u16) { return f_mark(1, s); }
int f_usb(void *, u32 s, u16) { return f_mark(4, s); }
int f_valid(void *, u32, u32 ns, u64 lbn) { return F->remapped.count({ns, lbn}) ? 1 : 0; }

enum form { NARROW, WIDE, SPARSE };

class RmapTree : public TreeTest {
protected:
    void SetUp() override
    {
        TreeTest::SetUp();
        F = &flash;
        flash.tree = &t;
        dev = new btu_device();
        strcpy(dev->name, "a0");
        strcpy(dev->serial, "SN1");
        saved_thrs = num_init_thrs;
    }
    void TearDown() override
    {
        if (t)
            qtf_deinit(t);
        delete dev;
        num_init_thrs = saved_thrs;
        TreeTest::TearDown();
    }
    u32 esz() const { return f == SPARSE ? 16 : f == WIDE ? 8 : 4; }
    struct qtf_params params(enum form fm, u32 cache = 16)
    {
        f = fm;
        struct qtf_params p = {};
        p.node_size = kE * esz();
        p.wunit_size = 2 * p.node_size;
        p.l1rec_size = 32 + kRecEntries * 32;
        p.wunits_per_aggr = 1;
        p.first_key = 0;
        const u32 pbns = kNodes * kE;
        p.last_real_key = pbns - 1;
        p.last_key = fm == SPARSE ? 2 * pbns - 2 : pbns - 1;
        p.max_val = fm == SPARSE ? ~0ull : 100000;
        p.loc_limit = 1u << 20;
        p.cache_size = cache;
        p.cache_low = cache / 4;
        p.cache_high = cache / 2;
        p.log_start = p.log_end = ~0ull;
        strcpy(p.node_cache_name, "ztc_rnda0");
        strcpy(p.list_cache_name, "ztc_rnca0");
        strcpy(p.ioctx_cache_name, "ztc_rioctxa0");
        p.seed = kSeed;
        p.ctx = dev;
        p.num_dus = 3;
        p.du_bytes = (u64)p.node_size * 8;
        p.reads_in_flight = 65;
        p.sparse = fm == SPARSE;
        p.wide = fm == WIDE ? 0x40 : 0;
        p.cb = {f_read, f_write, f_write_hdr, f_begin, f_end, f_log, f_validate, f_invalidate, f_check, f_full,
                f_lbn, f_done, f_seg, f_sgseq, f_bucket, f_data, f_gc, f_usb, f_valid};
        flash.node_size = p.node_size;
        flash.wunit = p.wunit_size;
        return p;
    }
    void make(enum form fm, u32 cache = 16)
    {
        dev->feature_word = fm == SPARSE ? BTU_FEAT_SPARSE : fm == WIDE ? BTU_FEAT_DATTR8 : 0;
        p = params(fm, cache);
        ASSERT_EQ(qtf_init(&t, &p), 0);
    }
    /* A new tree over the same flash, as a mount sees it. */
    int remount(u64 start = ~0ull, u64 end = ~0ull, int load = 1)
    {
        qtf_deinit(t);
        t = nullptr;
        p.log_start = start;
        p.log_end = end;
        EXPECT_EQ(qtf_init(&t, &p), 0);
        flash.rd_pos = 0;
        flash.lbns.clear();
        return qtf_read_log(t, load);
    }
    struct rmap_l1_entry entry(size_t rec, u32 i) const
    {
        struct rmap_l1_entry e;
        memcpy(&e, flash.records[rec].data() + 32 + 32 * i, 32);
        return e;
    }
    std::vector<struct rmap_l1_entry> all_entries() const
    {
        std::vector<struct rmap_l1_entry> v;
        for (size_t r = 0; r < flash.records.size(); r++) {
            u32 c;
            memcpy(&c, flash.records[r].data() + 4, 4);
            for (u32 i = 0; i < c; i++)
                v.push_back(entry(r, i));
        }
        return v;
    }
    fake_flash flash;
    struct btu_device *dev = nullptr;
    struct qtf_tree *t = nullptr;
    struct qtf_params p = {};
    enum form f = NARROW;
    int saved_thrs = 8;
};

/* What was added, synced and mounted back reads exactly as acknowledged:
 * every entry form, single entries and whole ranges at node offsets. */
TEST_F(RmapTree, WhatIsSyncedReadsBackExactlyInEveryForm)
{
    struct rng {
        u32 key, count;
    };
    const rng ranges[] = {{1, 1}, {kE - 1, 1}, {kE, kE}, {3 * kE + 5, 17}, {kNodes * kE - 1, 1}};
    for (enum form fm : {NARROW, WIDE, SPARSE}) {
        SCOPED_TRACE(fm);
        flash.reset();
        if (t)
            qtf_deinit(t);
        t = nullptr;
        make(fm);
        std::map<u32, std::tuple<u32, u64, u32>> want;
        for (const rng &r : ranges)
            for (u32 k = r.key; k < r.key + r.count; k++) {
                const u32 ns = fm == SPARSE ? 3 : 0;
                const u64 lbn = 1000 + k;
                const u32 da = fm == NARROW ? 0 : 0xA0000000u + k;
                ASSERT_EQ(qtf_modify(t, k, 0, ns, lbn, 1, da, 0), 0);
                want[k] = {ns, lbn, fm == SPARSE ? 0 : da};
            }
        /* The largest valid value reads back unchanged, not as a marker. */
        if (fm != SPARSE) {
            ASSERT_EQ(qtf_modify(t, 2 * kE + 9, 0, 0, p.max_val, 0, 0, 0), 0);
            want[2 * kE + 9] = {0, p.max_val, 0};
        }
        ASSERT_EQ(qtf_sync(t), 0);
        ASSERT_EQ(remount(), 0);
        for (const rng &r : ranges) {
            std::vector<u32> ns(r.count, 99), da(r.count, 99);
            std::vector<u64> v(r.count, 99);
            ASSERT_EQ(qtf_lookup(t, r.key, r.count, ns.data(), v.data(), da.data(), QTF_LOOKUP_FLASH, nullptr), 0);
            for (u32 i = 0; i < r.count; i++) {
                auto [wns, wl, wda] = want[r.key + i];
                EXPECT_EQ(ns[i], wns) << r.key + i;
                EXPECT_EQ(v[i], wl) << r.key + i;
                EXPECT_EQ(da[i], wda) << r.key + i;
            }
        }
        u32 ns1;
        u64 v1;
        u32 da1;
        ASSERT_EQ(qtf_lookup(t, 2 * kE + 10, 1, &ns1, &v1, &da1, QTF_LOOKUP_FLASH, nullptr), 0);
        EXPECT_EQ((s64)v1, -2) << "an empty entry reads as -2";
        /* The mount handed every entry to the forward map once. */
        EXPECT_EQ(flash.lbns.size(), want.size());
        for (const lbn_call &c : flash.lbns) {
            auto [wns, wl, wda] = want[c.key];
            EXPECT_EQ(c.lbn, wl);
            EXPECT_EQ(c.ns, wns);
            EXPECT_EQ(c.dattr, fm == WIDE ? wda : 0u);
        }
        EXPECT_EQ(qtf_get_cur_l0_nodes(t), 0u) << "the mount frees every node buffer";
    }
}

/* The L1 records: CRC over bytes 4..end, count, tag, zero reserve,
 * sequences rising by one over the log; node CRCs match the units. */
TEST_F(RmapTree, L1RecordsAndNodeImagesAreSelfConsistent)
{
    make(NARROW);
    for (u32 n = 0; n < 9; n++)
        ASSERT_EQ(qtf_modify(t, n * kE + 1, 0, 0, 500 + n, 0, 0, 0), 0);
    ASSERT_EQ(qtf_sync(t), 0);
    ASSERT_EQ(qtf_sync(t), 0);
    ASSERT_GE(flash.records.size(), 6u) << "9 nodes twice in records of 4";
    u64 seq = 0;
    for (size_t r = 0; r < flash.records.size(); r++) {
        const std::vector<u8> &b = flash.records[r];
        u32 crc, cnt, tag;
        memcpy(&crc, b.data(), 4);
        memcpy(&cnt, b.data() + 4, 4);
        memcpy(&tag, b.data() + 8, 4);
        EXPECT_EQ(crc, nemi_crc32_le(kSeed, b.data() + 4, b.size() - 4));
        EXPECT_EQ(tag, 16u);
        EXPECT_LE(cnt, kRecEntries);
        for (u32 i = 12; i < 32; i++)
            EXPECT_EQ(b[i], 0) << "reserved byte " << i;
        for (u32 i = 0; i < cnt; i++) {
            const struct rmap_l1_entry e = entry(r, i);
            EXPECT_EQ(e.seq, ++seq);
            EXPECT_EQ(e.l1_idx, e.node / 1024);
            const u32 per = p.wunit_size / p.node_size;
            const std::vector<u8> &u = flash.units.at(e.loc / per);
            EXPECT_EQ(e.crc, nemi_crc32_le(kSeed, u.data() + (e.loc % per) * p.node_size, p.node_size));
            EXPECT_EQ(e.entries, 1u);
        }
    }
}

/* Incomplete nodes are rewritten by every sync; a complete one once, and
 * its buffer is dropped when its entry is written. */
TEST_F(RmapTree, SyncRewritesIncompleteNodesAndDropsCompleteOnes)
{
    make(NARROW);
    flash.done_nodes = {2};
    ASSERT_EQ(qtf_modify(t, 1 * kE, 0, 0, 10, 0, 0, 0), 0);
    ASSERT_EQ(qtf_modify(t, 2 * kE, 0, 0, 20, 0, 0, 0), 0);
    ASSERT_EQ(qtf_modify(t, 2 * kE + 1, 0, 0, 21, 0, 0, 0), 0) << "a second change queues nothing more";
    ASSERT_EQ(qtf_get_cur_l0_nodes(t), 2u);
    ASSERT_EQ(qtf_sync(t), 0);
    EXPECT_EQ(all_entries().size(), 2u);
    EXPECT_EQ(qtf_get_cur_l0_nodes(t), 1u) << "the complete node's buffer is gone";
    ASSERT_EQ(qtf_sync(t), 0);
    ASSERT_EQ(qtf_sync(t), 0);
    std::map<u32, int> per_node;
    for (const auto &e : all_entries())
        per_node[e.node]++;
    EXPECT_EQ(per_node[1], 3);
    EXPECT_EQ(per_node[2], 1);
    /* The complete node starts afresh on a later change (outside rebuild). */
    ASSERT_EQ(qtf_modify(t, 2 * kE + 5, 0, 0, 25, 0, 0, 0), 0);
    u32 ns;
    u64 v;
    ASSERT_EQ(qtf_lookup(t, 2 * kE, 1, &ns, &v, nullptr, QTF_LOOKUP_CACHE, nullptr), 0);
    EXPECT_EQ((s64)v, -2);
}

TEST_F(RmapTree, DeletedNodesAreLoggedWithoutAWrite)
{
    make(NARROW);
    ASSERT_EQ(qtf_modify(t, 5 * kE + 3, 0, 0, 77, 0, 0, 0), 0);
    ASSERT_EQ(qtf_sync(t), 0);
    const int writes = flash.writes;
    ASSERT_EQ(qtf_del_node(t, 5 * kE), 0);
    ASSERT_EQ(qtf_del_node(t, 9 * kE), 0) << "a node never written";
    EXPECT_EQ(qtf_is_node_deleted(t, 5 * kE), 1);
    ASSERT_EQ(qtf_sync(t), 0);
    EXPECT_EQ(flash.writes, writes);
    std::vector<struct rmap_l1_entry> es = all_entries();
    ASSERT_EQ(es.size(), 3u);
    for (size_t i = 1; i < 3; i++) {
        EXPECT_EQ(es[i].loc, QTF_LOC_DELETED);
        EXPECT_EQ(es[i].crc, 0u);
    }
    EXPECT_EQ(qtf_is_node_deleted(t, 5 * kE), 2);
    EXPECT_EQ(flash.inval[es[0].loc / 2], 0) << "the deleted node's unit is dead again";
    ASSERT_EQ(remount(), 0);
    EXPECT_TRUE(flash.lbns.empty());
    EXPECT_EQ(qtf_is_node_deleted(t, 5 * kE), 2);
}

/* Failures of the write side: a failed node write leaves the nodes queued
 * and changed (the next sync writes them), a failed record write changes
 * no record, and the items not yet reached go back to the list's head. */
TEST_F(RmapTree, WriteErrorsLoseNothing)
{
    make(NARROW);
    flash.done_nodes = {1, 2, 3, 4, 5};
    for (u32 n = 1; n <= 5; n++)
        ASSERT_EQ(qtf_modify(t, n * kE, 0, 0, 100 + n, 0, 0, 0), 0);
    flash.write_err = -EIO;
    EXPECT_EQ(qtf_sync(t), -EIO);
    flash.write_err = 0;
    flash.hdr_err = -EIO;
    EXPECT_EQ(qtf_sync(t), -EIO);
    u32 loc;
    EXPECT_EQ(qtf_get_node_info(t, 1, nullptr, &loc, nullptr, nullptr, nullptr, nullptr, nullptr), -ENOENT)
        << "no record changed on a failed record write";
    flash.hdr_err = 0;
    ASSERT_EQ(qtf_sync(t), 0);
    ASSERT_EQ(remount(), 0);
    for (u32 n = 1; n <= 5; n++)
        EXPECT_EQ(flash.lbns.count({n * kE, 0, 100 + n, 0, 0, 0}), 1u) << n;
    u64 seq = 0;
    for (const auto &e : all_entries())
        EXPECT_EQ(e.seq, ++seq) << "the retried record keeps its sequences";
}

/* Nodes written whose L1 record never made it (a power cut between the
 * two): the mount gives every node as the last complete record left it. */
TEST_F(RmapTree, MountSeesTheLastCompleteRecord)
{
    make(NARROW);
    for (u32 n = 1; n <= 3; n++)
        ASSERT_EQ(qtf_modify(t, n * kE, 0, 0, 10 * n, 0, 0, 0), 0);
    ASSERT_EQ(qtf_sync(t), 0);
    for (u32 n = 1; n <= 3; n++)
        ASSERT_EQ(qtf_modify(t, n * kE, 0, 0, 10 * n + 1, 0, 0, 0), 0);
    flash.hdr_err = -EIO;
    EXPECT_EQ(qtf_sync(t), -EIO);
    EXPECT_GT(flash.writes, 2) << "the new node images are on flash";
    flash.hdr_err = 0;
    ASSERT_EQ(remount(), 0);
    for (u32 n = 1; n <= 3; n++)
        EXPECT_EQ(flash.lbns.count({n * kE, 0, 10 * n, 0, 0, 0}), 1u) << n;
    EXPECT_EQ(flash.lbns.size(), 3u);
}

/* Changes of the tree itself: the old key of a move, the rebuild flag,
 * markers in the private flags, and an old value flash disagrees with. */
TEST_F(RmapTree, UpdatesClearOldKeysSetMarkersAndRefuseDisagreement)
{
    dev->feature_word = 0x800;
    p = params(NARROW);
    ASSERT_EQ(qtf_init(&t, &p), 0);
    ASSERT_EQ(qtf_modify(t, 10, 0, 0, 55, 0, 0, 0), 0);
    ASSERT_EQ(qtf_sync(t), 0);
    const size_t before = flash.records.size();
    /* lbn 55 moves from key 10 to key 3*E: the cached old entry empties and
     * its node is not queued for it. */
    ASSERT_EQ(qtf_modify(t, 3 * kE, 10, 0, 55, 0, 0, 0), 0);
    u32 ns;
    u64 v;
    ASSERT_EQ(qtf_lookup(t, 10, 1, &ns, &v, nullptr, QTF_LOOKUP_CACHE, nullptr), 0);
    EXPECT_EQ((s64)v, -2);
    u16 ent;
    ASSERT_EQ(qtf_get_node_info(t, 0, nullptr, nullptr, nullptr, nullptr, &ent, nullptr, nullptr), 0);
    ASSERT_EQ(qtf_sync(t), 0);
    std::set<u32> synced;
    for (const auto &e : all_entries())
        synced.insert(e.node);
    EXPECT_EQ(synced.count(3), 1u);
    EXPECT_GT(flash.records.size(), before);
    /* With the rebuild flag the old key is left alone. */
    ASSERT_EQ(qtf_modify(t, 4 * kE, 3 * kE, 0, 55, 0, 0, 1), 0);
    ASSERT_EQ(qtf_lookup(t, 3 * kE, 1, &ns, &v, nullptr, QTF_LOOKUP_CACHE, nullptr), 0);
    EXPECT_EQ(v, 55u);
    /* A disagreeing old entry refuses the change (no stop), logged. */
    EXPECT_EQ(qtf_modify(t, 5 * kE, 3 * kE, 0, 56, 0, 0, 0), -EIO);
    EXPECT_EQ(log_count("invalid rmap lbn old"), 1);
    /* Markers: private flags only, the node is queued, no entry written. */
    ASSERT_EQ(qtf_modify(t, 6 * kE, 0, 0, (u64)-9, 0, 0, 0), 0);
    ASSERT_EQ(qtf_modify(t, 6 * kE, 0, 0, (u64)-8, 0, 0, 0), 0) << "-8 over flags 2 is accepted";
    ASSERT_EQ(qtf_modify(t, 7 * kE, 0, 0, (u64)-3, 0, 0, 0), 0);
    EXPECT_EQ(qtf_get_dataseg_flags(t, 6 * kE), 4);
    EXPECT_EQ(qtf_get_dataseg_flags(t, 7 * kE), 8);
    EXPECT_EQ(get_segment_special_lbn(t, kE, 6), -8);
    EXPECT_EQ(get_segment_special_lbn(t, kE, 7), -3);
    ASSERT_EQ(qtf_lookup(t, 6 * kE, 1, &ns, &v, nullptr, QTF_LOOKUP_CACHE, nullptr), 0);
    EXPECT_EQ((s64)v, -2) << "a marker writes no entry";
    ASSERT_EQ(qtf_sync(t), 0);
    ASSERT_EQ(remount(), 0);
    EXPECT_EQ(flash.seg_marks[6], 1);
    EXPECT_EQ(flash.seg_marks[7], 4);
}

/* A deletion on a tree without virtual keys drops the block's entry, from
 * a cached node or from one that left the cache after its sync, only while
 * the entry names the deleted lbn; the mount then no longer sees it. */
TEST_F(RmapTree, DroppedKeysAreGoneAfterTheNextSync)
{
    make(NARROW);
    flash.done_nodes = {2};
    for (u32 k = 0; k < 2; k++) {
        ASSERT_EQ(qtf_modify(t, 1 * kE + k, 0, 0, 10 + k, 0, 0, 0), 0);
        ASSERT_EQ(qtf_modify(t, 2 * kE + k, 0, 0, 20 + k, 0, 0, 0), 0);
    }
    ASSERT_EQ(qtf_sync(t), 0);
    ASSERT_EQ(qtf_get_cur_l0_nodes(t), 1u) << "node 2 left the cache";
    EXPECT_EQ(qtf_drop_key(t, 2 * kE + 1, 0, 99), 0);
    EXPECT_EQ(qtf_get_cur_l0_nodes(t), 1u) << "another lbn's block: nothing read in stays";
    EXPECT_EQ(qtf_drop_key(t, qtf_last_real_key(t) + 1, 0, 5), 0) << "no physical block";
    ASSERT_EQ(qtf_drop_key(t, 2 * kE, 0, 20), 0);
    ASSERT_EQ(qtf_drop_key(t, 1 * kE + 1, 0, 11), 0);
    ASSERT_EQ(qtf_sync(t), 0);
    ASSERT_EQ(remount(), 0);
    std::set<std::pair<u32, u64>> seen;
    for (const lbn_call &c : flash.lbns)
        seen.insert({c.key, c.lbn});
    EXPECT_EQ(seen, (std::set<std::pair<u32, u64>>{{1 * kE, 10}, {2 * kE + 1, 21}}));
}

/* A dirty-list item that cannot be had: -12 and the queued bit clear, so
 * that the next change of the node queues it and the sync writes it. */
TEST_F(RmapTree, ADirtyItemThatCannotBeHadLeavesTheNodeUnqueued)
{
    make(NARROW);
    plat_fail_add({PLAT_FAIL_SLAB_ALLOC, 1, 0, "ztc_rnca0", 1});
    EXPECT_EQ(qtf_modify(t, 2 * kE, 0, 0, 9, 0, 0, 0), -ENOMEM);
    ASSERT_EQ(qtf_sync(t), 0);
    EXPECT_TRUE(flash.records.empty()) << "nothing was queued";
    ASSERT_EQ(qtf_modify(t, 2 * kE + 1, 0, 0, 10, 0, 0, 0), 0);
    ASSERT_EQ(qtf_sync(t), 0);
    ASSERT_EQ(remount(), 0);
    EXPECT_EQ(flash.lbns.size(), 2u) << "both changes reached flash";
}

TEST_F(RmapTree, CacheFullFiresOncePerArming)
{
    make(NARROW, 16);
    for (u32 n = 0; n < 14; n++)
        ASSERT_EQ(qtf_modify(t, n * kE + 1, 0, 0, n, 0, 0, 0), 0);
    EXPECT_EQ(flash.cache_full, 1) << "above 12 of 16, once";
    flash.done_nodes = {};
    ASSERT_EQ(qtf_sync(t), 0);
    ASSERT_EQ(qtf_modify(t, 20 * kE, 0, 0, 1, 0, 0, 0), 0);
    EXPECT_EQ(flash.cache_full, 2) << "the sync re-armed it";
    EXPECT_TRUE(qtf_is_l0_node_pressure(t));
}

/* A limit past what a 32-bit entry holds (as when the dense capacity is
 * not known yet) still reads the empty entry as -2, not as an lbn. */
TEST_F(RmapTree, NarrowEntriesKeepTheirMarkersWhateverTheLimit)
{
    dev->feature_word = 0;
    p = params(NARROW);
    p.max_val = ~0ull;
    ASSERT_EQ(qtf_init(&t, &p), 0);
    EXPECT_EQ(qtf_modify(t, 5, 0, 0, 0xFFFFFFF7u, 0, 0, 0), -EINVAL) << "that is -9";
    ASSERT_EQ(qtf_modify(t, 5, 0, 0, 0xFFFFFFF6u, 0, 0, 0), 0);
    u32 ns[2];
    u64 v[2];
    ASSERT_EQ(qtf_lookup(t, 5, 2, ns, v, nullptr, QTF_LOOKUP_CACHE, nullptr), 0);
    EXPECT_EQ(v[0], 0xFFFFFFF6u);
    EXPECT_EQ((s64)v[1], -2);
}

/* Refused calls and lookups of nodes that are not on flash. */
TEST_F(RmapTree, LookupsRefuseBadRangesAndAnswerEmptyForUnwrittenNodes)
{
    make(WIDE);
    u32 ns[kE + 1], da[kE + 1];
    u64 v[kE + 1];
    struct bad {
        u32 key, count;
        bool null_out;
    } bads[] = {{kE - 2, 3, false}, {0, kE + 1, false}, {kNodes * kE, 1, false}, {5, 1, true}};
    for (const bad &b : bads)
        EXPECT_EQ(qtf_lookup(t, b.key, b.count, b.null_out ? nullptr : ns, v, da, QTF_LOOKUP_FLASH, nullptr), -EINVAL);
    EXPECT_EQ(log_count("Lookup: Invalid param"), 4);
    ns[0] = 42;
    EXPECT_EQ(qtf_lookup(t, 70, 1, ns, v, da, QTF_LOOKUP_CACHE, nullptr), -ENOENT);
    EXPECT_EQ(ns[0], 42u) << "untouched";
    ASSERT_EQ(qtf_lookup(t, 70, 3, ns, v, da, QTF_LOOKUP_FLASH, nullptr), 0);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ((s64)v[i], -2);
        EXPECT_EQ(da[i], 0u);
    }
    struct rmap_lookup_ctx lc = {};
    lc.done = [](struct btu_device *, int, void *) {};
    EXPECT_EQ(qtf_lookup(t, 70, 1, ns, v, da, QTF_LOOKUP_ASYNC, &lc), -ENOENT);
    EXPECT_EQ(qtf_get_cur_l0_nodes(t), 0u);
    struct qtf_params bp = params(WIDE);
    bp.cache_low = bp.cache_high;
    struct qtf_tree *bt = nullptr;
    EXPECT_EQ(qtf_init(&bt, &bp), -EINVAL);
    EXPECT_EQ(log_count("Invalid tree parameters"), 1);
}

/* The mount: a gap or an entry outside the tree refuses the log, an end
 * never reached is critical, a failed node read fails the mount after
 * every worker has ended; an empty log mounts empty. */
TEST_F(RmapTree, MountRefusesBrokenLogs)
{
    make(NARROW);
    EXPECT_EQ(qtf_read_log(t, 1), 0) << "empty log, no end marker";
    for (u32 n = 0; n < 6; n++)
        ASSERT_EQ(qtf_modify(t, n * kE + 2, 0, 0, 300 + n, 0, 0, 0), 0);
    ASSERT_EQ(qtf_sync(t), 0);
    const u64 last = all_entries().back().seq;
    EXPECT_EQ(remount(1, last), 0) << "clean window";
    EXPECT_EQ(remount(1, last + 3), -EIO);
    EXPECT_EQ(log_count("CRITICAL. rmap L1 log read failed start:1 end:" + std::to_string(last + 3)), 1);
    /* A record whose sequences jump. */
    const std::vector<std::vector<u8>> good = flash.records;
    u64 s = 99;
    memcpy(flash.records[1].data() + 32 + 16, &s, 8);
    EXPECT_EQ(remount(), -EINVAL);
    EXPECT_EQ(log_count("Invalid node (found:range)"), 1);
    flash.records = good;
    u32 bad_node = kNodes + 5;
    memcpy(flash.records[0].data() + 32 + 8, &bad_node, 4);
    EXPECT_EQ(remount(), -EINVAL);
    flash.records = good;
    for (int thr : {1, 8}) {
        num_init_thrs = thr;
        flash.read_err = -EIO;
        EXPECT_EQ(remount(), -EIO) << thr;
        flash.read_err = 0;
        EXPECT_EQ(qtf_get_cur_l0_nodes(t), 0u);
        EXPECT_EQ(remount(), 0) << thr;
        EXPECT_EQ(flash.lbns.size(), 6u);
    }
    /* A worker that cannot be started: no read fired, the others end. */
    num_init_thrs = 8;
    plat_fail_add({PLAT_FAIL_KTHREAD, 3, 0, "", 1});
    EXPECT_EQ(remount(), -ENOMEM);
    EXPECT_EQ(log_count("Thread creaction failed with err -12"), 1);
    EXPECT_TRUE(flash.lbns.empty());
}

/* Entries older than the node's newest are skipped, and a start sequence
 * from the end marker skips what lies before it. */
TEST_F(RmapTree, MountAppliesOnlyNewerEntries)
{
    make(NARROW);
    flash.done_nodes = {};
    ASSERT_EQ(qtf_modify(t, 3 * kE, 0, 0, 1, 0, 0, 0), 0);
    ASSERT_EQ(qtf_sync(t), 0);
    ASSERT_EQ(qtf_modify(t, 3 * kE, 0, 0, 2, 0, 0, 0), 0);
    ASSERT_EQ(qtf_modify(t, 4 * kE, 0, 0, 5, 0, 0, 0), 0);
    ASSERT_EQ(qtf_sync(t), 0);
    ASSERT_EQ(remount(), 0);
    EXPECT_EQ(flash.lbns.count({3 * kE, 0, 2, 0, 0, 0}), 1u);
    EXPECT_EQ(flash.lbns.count({3 * kE, 0, 1, 0, 0, 0}), 0u);
    u64 start, lastseq;
    qtf_get_seqs(t, &start, &lastseq);
    EXPECT_EQ(lastseq, all_entries().back().seq);
    ASSERT_EQ(qtf_modify(t, 5 * kE, 0, 0, 8, 0, 0, 0), 0);
    ASSERT_EQ(qtf_sync(t), 0);
    EXPECT_EQ(all_entries().back().seq, lastseq + 1) << "sequences go on after a mount";
}

/* Virtual keys: a deletion moves the entry above the real nodes, skips the
 * reserved entries of each period, and waits (-11) when no virtual node is
 * free; the sync drops entries whose lbn was mapped again. */
TEST_F(RmapTree, VirtualKeysRecordDeletions)
{
    dev->feature_word = BTU_FEAT_SPARSE;
    p = params(SPARSE);
    p.vk_gaps = 1;
    p.gap_period = 16;
    p.rsvd_entries = 2;
    ASSERT_EQ(qtf_init(&t, &p), 0);
    const u32 real_nodes = kNodes, vkeys_per_node = kE - (kE / 16) * 2;
    ASSERT_EQ(qtf_modify(t, 100, 0, 3, 9, 1, 0, 0), 0);
    ASSERT_EQ(qtf_add_virt_key(t, 100, 3, 9), 0);
    u32 ns[kE];
    u64 v[kE];
    u32 da[kE];
    ASSERT_EQ(qtf_lookup(t, 100, 1, ns, v, da, QTF_LOOKUP_CACHE, nullptr), 0);
    EXPECT_EQ((s64)v[0], -2) << "the physical entry is cleared";
    u32 key = real_nodes * kE;
    ASSERT_EQ(qtf_next_cache_val(t, &key, ns, v, da), 0);
    EXPECT_EQ(key, real_nodes * kE);
    EXPECT_EQ(ns[0], 3u);
    EXPECT_EQ(v[0], 9u);
    /* Fill the rest of the virtual node: keys skip 14,15 of every 16. */
    std::set<u32> vk;
    for (u32 i = 1; i < vkeys_per_node; i++)
        ASSERT_EQ(qtf_add_virt_key(t, 200 + i, 4, 1000 + i), 0);
    for (u32 k = real_nodes * kE; qtf_next_cache_val(t, &k, ns, v, da) == 0 && k < (real_nodes + 1) * kE; k++)
        vk.insert(k % kE);
    EXPECT_EQ(vk.size(), vkeys_per_node);
    for (u32 k : vk)
        EXPECT_LT(k % 16, 14u) << k;
    /* The next deletion takes the next virtual node. */
    ASSERT_EQ(qtf_add_virt_key(t, 300, 4, 2000), 0);
    key = (real_nodes + 1) * kE;
    ASSERT_EQ(qtf_next_cache_val(t, &key, ns, v, da), 0);
    EXPECT_EQ(key, (real_nodes + 1) * kE);
    /* Remapped lbns leave the image at the sync and are counted. */
    flash.remapped = {{4, 1001}, {4, 1002}};
    ASSERT_EQ(qtf_sync(t), 0);
    ASSERT_EQ(remount(), 0);
    u32 virt_seen = 0;
    for (const lbn_call &c : flash.lbns) {
        if (c.key < real_nodes * kE)
            continue;
        virt_seen++;
        EXPECT_FALSE(c.ns == 4 && (c.lbn == 1001 || c.lbn == 1002));
        EXPECT_EQ(c.attr, 7u) << "the map segment's sequence replaces the physical key on flash";
    }
    EXPECT_EQ(virt_seen, vkeys_per_node + 1 - 2);
}

/* A virtual entry keeps the physical key it came from in memory: once
 * that key's node is deleted the entry is stale, for the cache check as
 * for the sync. */
TEST_F(RmapTree, VirtualEntriesFollowTheirPhysicalNode)
{
    dev->feature_word = BTU_FEAT_SPARSE;
    p = params(SPARSE);
    ASSERT_EQ(qtf_init(&t, &p), 0);
    ASSERT_EQ(qtf_add_virt_key(t, 5 * kE + 1, 3, 9), 0);
    ASSERT_EQ(qtf_add_virt_key(t, 6 * kE + 1, 3, 10), 0);
    ASSERT_EQ(qtf_del_node(t, 5 * kE), 0);
    ASSERT_EQ(qtf_sync(t), 0);
    EXPECT_EQ(qtf_is_node_deleted(t, 5 * kE), 2);
    ASSERT_EQ(qtf_sync(t), 0) << "the virtual node, still filling, is written again";
    ASSERT_EQ(remount(), 0);
    std::set<std::pair<u32, u64>> got;
    for (const lbn_call &c : flash.lbns)
        got.insert({c.ns, c.lbn});
    EXPECT_EQ(got, (std::set<std::pair<u32, u64>>{{3, 10}})) << "the entry of the deleted node left the image";
    /* In memory, the cache check drops it the same way. */
    ASSERT_EQ(qtf_add_virt_key(t, 7 * kE + 1, 3, 11), 0);
    ASSERT_EQ(qtf_del_node(t, 7 * kE), 0);
    ASSERT_EQ(qtf_sync(t), 0);
    EXPECT_EQ(qtf_validate_cache(t), 0);
    u32 key = kNodes * kE, ns, da;
    u64 v;
    bool found = false;
    while (qtf_next_cache_val(t, &key, &ns, &v, &da) == 0) {
        found |= v == 11;
        key++;
    }
    EXPECT_FALSE(found);
}

TEST_F(RmapTree, VirtualNodesRunOutWithoutHarm)
{
    dev->feature_word = BTU_FEAT_SPARSE;
    p = params(SPARSE);
    p.last_key = kNodes * kE + 2 * kE - 1;      /* two virtual nodes */
    ASSERT_EQ(qtf_init(&t, &p), 0);
    struct th {
        u32 deletions;
        int want;
    } rows[] = {{0, 0}, {1, 13}, {2 * kE, 17}};
    u32 done = 0;
    for (const th &r : rows) {
        for (; done < r.deletions; done++)
            ASSERT_EQ(qtf_add_virt_key(t, 5 + done, 1, done), 0);
        EXPECT_EQ(qtf_check_virt_key_gc_thres(t), r.want) << r.deletions;
    }
    const u32 nodes_before = qtf_get_cur_l0_nodes(t);
    EXPECT_EQ(qtf_add_virt_key(t, 1, 1, 77), -EAGAIN) << "no free virtual node";
    EXPECT_EQ(qtf_get_cur_l0_nodes(t), nodes_before) << "nothing changed";
}

TEST_F(RmapTree, VirtualThresholdsFollowTheShareInUse)
{
    dev->feature_word = BTU_FEAT_SPARSE;
    p = params(SPARSE, 256);
    p.last_key = kNodes * kE + 100 * kE - 1;    /* 100 virtual nodes */
    ASSERT_EQ(qtf_init(&t, &p), 0);
    struct th {
        u32 used;
        int want;
    } rows[] = {{49, 0}, {50, 13}, {79, 13}, {81, 17}};
    u32 used = 0;
    for (const th &r : rows) {
        while (used < r.used) {
            for (u32 i = 0; i < kE; i++)
                ASSERT_EQ(qtf_add_virt_key(t, 1 + i, 1, used * kE + i), 0);
            used++;
        }
        EXPECT_EQ(qtf_check_virt_key_gc_thres(t), r.want) << r.used;
    }
}

/* Collection of a map segment's units: live nodes move with tag 32 and
 * their stale entries dropped, emptied virtual nodes are compacted into a
 * fresh one and logged deleted, and compaction of the L1 log (tag 64)
 * changes nothing the mount sees. */
TEST_F(RmapTree, RelocationAndCompactionKeepWhatIsLive)
{
    dev->feature_word = BTU_FEAT_SPARSE;
    p = params(SPARSE);
    ASSERT_EQ(qtf_init(&t, &p), 0);
    flash.done_nodes = {1, 2, 3};
    for (u32 n = 1; n <= 3; n++) {
        ASSERT_EQ(qtf_modify(t, n * kE, 0, 1, 10 * n, 0, 0, 0), 0);
        ASSERT_EQ(qtf_modify(t, n * kE + 1, 0, 1, 10 * n + 1, 0, 0, 0), 0);
    }
    for (u32 i = 0; i < 5; i++)
        ASSERT_EQ(qtf_add_virt_key(t, 500 + i, 2, 700 + i), 0);
    ASSERT_EQ(qtf_sync(t), 0);
    ASSERT_EQ(qtf_sync(t), 0);
    ASSERT_EQ(remount(), 0) << "nothing cached: the virtual node is collected, not rewritten";
    /* Every unit written so far is the victim. */
    const u32 first = flash.units.begin()->first, count = flash.units.rbegin()->first - first + 1;
    flash.stale = {21, 702};
    /* A write that fails after the virtual node was emptied: nothing may
     * be logged deleted for it, now or by a later relocation. */
    flash.fail_write_no = flash.writes + 2;
    EXPECT_EQ(qtf_relocate_wnode_range(t, first, count, 1), -EIO);
    ASSERT_EQ(qtf_relocate_wnode_range(t, first + count + 5, 1, 1), 0) << "a range with no node";
    EXPECT_EQ(qtf_is_node_deleted(t, kNodes * kE), 0);
    const size_t recs = flash.records.size();
    ASSERT_EQ(qtf_relocate_wnode_range(t, first, count, 1), 0);
    for (size_t r = recs; r < flash.records.size(); r++)
        EXPECT_EQ(flash.tags[r], 32u);
    std::set<u32> old_units;
    for (u32 u = first; u < first + count; u++)
        old_units.insert(u);
    for (u32 n = 1; n <= 3; n++) {
        u32 loc;
        ASSERT_EQ(qtf_get_node_info(t, n, nullptr, &loc, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(old_units.count(loc / 2), 0u) << "node " << n << " moved";
    }
    ASSERT_EQ(qtf_gc_hdr(t), 0);
    EXPECT_EQ(flash.tags.back(), 64u);
    flash.stale.clear();
    ASSERT_EQ(remount(), 0);
    std::set<std::pair<u32, u64>> got;
    for (const lbn_call &c : flash.lbns)
        got.insert({c.ns, c.lbn});
    const std::set<std::pair<u32, u64>> want = {{1, 10}, {1, 11}, {1, 20}, {1, 30}, {1, 31},
                                                {2, 700}, {2, 701}, {2, 703}, {2, 704}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(qtf_is_node_deleted(t, kNodes * kE), 2) << "the emptied virtual node is logged deleted";
    u32 live_virt = 0;
    for (u32 n = kNodes + 1; n < qtf_max_nodes(t); n++)
        live_virt += qtf_is_node_deleted(t, n * kE) == 0;
    EXPECT_EQ(live_virt, 1u) << "its live entries went to one other virtual node";
}

/* What the read paths check: a node against the CRC its record keeps and
 * for impossible values, a record against its own first word. */
TEST_F(RmapTree, CrcChecksRefuseDamage)
{
    make(NARROW);
    std::vector<u32> node(kE, 0xFFFFFFFEu);
    node[3] = 12;
    struct row {
        const char *what;
        u32 at, value;
        bool right_crc;
        int want;
    } rows[] = {
        {"intact", 3, 12, true, 0},
        {"a flipped value", 3, 13, false, -EIO},
        {"a marker", 5, (u32)-3, true, 0},
        {"a value above the largest and no marker", 5, 0xFFFFFF00u, true, -EINVAL},
    };
    const u32 crc = nemi_crc32_le(kSeed, node.data(), p.node_size);
    for (const row &r : rows) {
        std::vector<u32> img = node;
        img[r.at] = r.value;
        const u32 expect = r.right_crc ? nemi_crc32_le(kSeed, img.data(), p.node_size) : crc;
        u32 calc = 0;
        EXPECT_EQ(qtf_check_crc32(t, img.data(), expect, 0, &calc), r.want) << r.what;
        EXPECT_EQ(calc, nemi_crc32_le(kSeed, img.data(), p.node_size));
    }
    std::vector<u8> rec(p.l1rec_size, 0);
    rec[4] = 1;
    const u32 rc = nemi_crc32_le(kSeed, rec.data() + 4, rec.size() - 4);
    memcpy(rec.data(), &rc, 4);
    EXPECT_EQ(qtf_check_crc32(t, rec.data(), 0, 1, nullptr), 0);
    rec[40] ^= 1;
    EXPECT_EQ(qtf_check_crc32(t, rec.data(), 0, 1, nullptr), -EIO);
}

/* The cache check clears entries the forward map no longer agrees with. */
TEST_F(RmapTree, CacheCheckClearsStaleEntries)
{
    make(NARROW);
    EXPECT_EQ(qtf_validate_cache(t), 0);
    for (u32 i = 0; i < 4; i++)
        ASSERT_EQ(qtf_modify(t, 2 * kE + i, 0, 0, 40 + i, 0, 0, 0), 0);
    flash.stale = {41, 43};
    EXPECT_EQ(qtf_validate_cache(t), 0);
    u32 ns[4];
    u64 v[4];
    ASSERT_EQ(qtf_lookup(t, 2 * kE, 4, ns, v, nullptr, QTF_LOOKUP_CACHE, nullptr), 0);
    EXPECT_EQ(v[0], 40u);
    EXPECT_EQ((s64)v[1], -2);
    EXPECT_EQ(v[2], 42u);
    EXPECT_EQ((s64)v[3], -2);
    ASSERT_EQ(qtf_sync(t), 0);
    EXPECT_EQ(all_entries().back().entries, 2u) << "the count follows";
}

/* With every pool slot taken, a buffer waits for one to be freed. */
TEST_F(RmapTree, AFullPoolWaitsForAFreedBuffer)
{
    make(NARROW, 4);                    /* 8 slots */
    std::vector<void *> held(8);
    for (auto &b : held)
        ASSERT_EQ(qtf_alloc_l0_node(t, &b, 0), 0);
    struct waiter {
        struct qtf_tree *t;
        void *buf;
        std::atomic<bool> got;
    } w = {t, nullptr, {false}};
    struct task_struct *k = kthread_run(
        [](void *a) -> int {
            auto *x = static_cast<waiter *>(a);
            int rc = qtf_alloc_l0_node(x->t, &x->buf, 0);
            x->got.store(true);
            return rc;
        },
        &w, "qtf_wait");
    ASSERT_FALSE(IS_ERR(k));
    msleep(20);
    EXPECT_FALSE(w.got.load()) << "no slot free yet";
    void *freed = held[5];
    qtf_free_l0_node(t, freed);
    EXPECT_EQ(kthread_stop(k), 0);
    EXPECT_TRUE(w.got.load());
    EXPECT_EQ(w.buf, freed) << "the freed slot";
    held[5] = w.buf;
    for (void *b : held)
        qtf_free_l0_node(t, b);
}

/* An I/O context that cannot be had with the cache's buffers all in use is
 * the cache's limit: the hit is counted and the loader waits until buffers
 * come back, then loads everything. Below the limit it is a failure. */
TEST_F(RmapTree, TheLoaderWaitsAtTheCacheLimitInsteadOfFailing)
{
    make(NARROW);
    for (u32 n = 0; n < 12; n++)
        ASSERT_EQ(qtf_modify(t, n * kE + 2, 0, 0, 300 + n, 0, 0, 0), 0);
    ASSERT_EQ(qtf_sync(t), 0);
    p.cache_size = 4; /* mounted with a small cache */
    p.cache_low = 1;
    p.cache_high = 2;
    auto hits = [this] {
        char buf[4096];
        const std::string s(buf, (size_t)qtf_dump(t, buf, sizeof(buf)));
        const std::string l = "Init L0 node read, Cache limit hit : ";
        const size_t at = s.find(l);
        return at == std::string::npos ? -1 : atoi(s.c_str() + at + l.size());
    };
    struct {
        int thr;
        bool held;
        int rc, hits;
    } cases[] = {{1, true, 0, 1}, {8, true, 0, 1}, {1, false, -ENOMEM, 0}, {8, false, -ENOMEM, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.thr * 10 + c.held);
        num_init_thrs = c.thr;
        qtf_deinit(t);
        t = nullptr;
        p.log_start = p.log_end = ~0ull;
        ASSERT_EQ(qtf_init(&t, &p), 0);
        flash.rd_pos = 0;
        flash.lbns.clear();
        /* Another holder has the whole cache. */
        std::vector<void *> held(c.held ? p.cache_size : 0);
        for (auto &b : held)
            ASSERT_EQ(qtf_alloc_l0_node(t, &b, 1), 0);
        plat_fail_add({PLAT_FAIL_SLAB_ALLOC, 1, 0, "ztc_rioctx", 1});
        std::atomic<int> rc{1};
        std::thread m([&] { rc = qtf_read_log(t, 1); });
        if (c.held) {
            for (int k = 0; k < 10000 && hits() < 1; k++)
                msleep(1);
            EXPECT_EQ(hits(), 1);
            msleep(30);
            EXPECT_EQ(rc.load(), 1) << "waits while the buffers stay held";
            for (void *b : held)
                qtf_free_l0_node(t, b);
        }
        m.join();
        plat_fail_clear();
        EXPECT_EQ(rc.load(), c.rc);
        EXPECT_EQ(hits(), c.hits);
        EXPECT_EQ(qtf_get_cur_l0_nodes(t), 0u);
        if (!c.rc) {
            EXPECT_EQ(flash.lbns.size(), 12u);
        }
    }
}

TEST_F(RmapTree, StatisticsTextEndsWithTheCacheLines)
{
    make(NARROW);
    ASSERT_EQ(qtf_modify(t, 1, 0, 0, 1, 0, 0, 0), 0);
    char buf[4096];
    const int n = qtf_dump(t, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    const std::string s(buf, (size_t)n);
    EXPECT_NE(s.find("                    Cache Allocation Bitmap : 1 "), std::string::npos) << s;
    EXPECT_NE(s.find("        Cache nodes (cur, max taken, total) : 1 1 32\n"), std::string::npos);
    EXPECT_NE(s.find("                    Max nodes (L0/L1) flash : 40 1\n"), std::string::npos);
    char small[64];
    EXPECT_EQ(qtf_dump(t, small, sizeof(small)), 63) << "cut, never past the buffer";
}

} // namespace
