/* The sparse map tree and its walks: node geometry and figures, the rules
 * of lookup and change, holes and compaction, conversion of dense nodes,
 * walks step by step, and what a tree does when its node slab is empty. */
#include "qtree_fixture.h"

#include "ftl/src/map/qtree_sparse.h"

#include <functional>
#include <map>
#include <set>

namespace {

constexpr const char *unit = "drivers/ftl/qtree_sparse";

// The three selectors the tree takes on a call. hash picks how a key maps to a bucket, search
// which node kinds are looked at (1 sparse, 2 dense, 3 both) and storage the kind a new entry goes
// into (1 sparse, 2 dense). An entry is found again only under a hash that leads to its bucket and
// a search that covers its node kind.
struct map_mode {
    u32 hash, search, storage;
};
constexpr map_mode sparse_ns = {1, 1, 1};
constexpr map_mode dense_ns = {2, 2, 2};
// Buckets are picked as for dense keys, both node kinds are searched and new entries go into
// sparse nodes. A key is therefore found whether its dense node has been converted yet or not.
constexpr map_mode deleting_ns = {2, 3, 1};

// What one lookup reports. bit comes back as 0 or 0xff, not 0 or 1, so the checks compare against
// those two values.
struct entry {
    u32 value, cls, attr, hit;
    u8 bit;
};

struct visit {
    u16 ns;
    u64 key;
    u32 value;
    u8 cls, bit;
};

class SparseTree : public TreeTest {
protected:
    // t stays null in a case that never made a tree, hence the test before the release.
    void TearDown() override
    {
        if (t)
            qtree_sparse_deinit(t);
        TreeTest::TearDown();
    }
    /* nodes = range / 24, buckets = nodes / 4 */
    void make(u32 range)
    {
        // The slab holds nodes + buckets: a range of 960 gives 40 nodes and 10 buckets, so 50 in
        // all, and 240 gives 10 + 2 = 12. The cases that empty the slab count on these figures.
        ASSERT_EQ(qtree_sparse_init(&t, 1ull << 40, range, 0, "ztc_fndtest"), 0);
    }
    // Takes the lock of the bucket that the same namespace, key and hash selector lead to, since
    // the _unlocked call leaves locking to its caller. Lock, change and unlock have to be given
    // the same selector, or another bucket would be guarded. The return value is 0 or a negative
    // errno.
    int mod(u32 ns, u64 key, u32 value, map_mode m = sparse_ns, u32 cls = 0, u32 attr = 0, u8 bit = 0, u32 hit = 0)
    {
        qtree_sparse_lock(t, ns, key, m.hash);
        int rc = qtree_sparse_modify_unlocked(t, ns, key, value, cls, attr, hit, m.hash, m.search, m.storage, bit);
        qtree_sparse_unlock(t, ns, key, m.hash);
        return rc;
    }
    entry look(u32 ns, u64 key, map_mode m = sparse_ns, u32 hit_flag = 0)
    {
        // value, cls and bit start with values no lookup here returns, so an output the lookup
        // left unwritten shows up in the checks for absent keys. attr and hit start at 0 and would
        // not show it.
        entry e = {0xbad, 0xbad, 0, 0, 0x5a};
        qtree_sparse_lookup_unlocked(t, ns, key, &e.value, &e.cls, &e.attr, &e.hit, hit_flag, m.hash, m.search,
                                     &e.bit);
        return e;
    }
    // The bucket depends on the hash selector too, so a dense key has to be asked for with the
    // dense mode.
    struct qts_bucket *bucket(u32 ns, u64 key, map_mode m = sparse_ns)
    {
        return &t->buckets[qtree_sparse_get_bucket_id(t, ns, key, m.hash)];
    }
    /* n keys of ns that hash (selector 1) to the bucket of key `near`, one
     * per group of eight. */
    std::vector<u64> same_bucket(u32 ns, u64 near, u32 n)
    {
        std::vector<u64> keys;
        u32 want = qtree_sparse_get_bucket_id(t, ns, near, 1);
        // Keys in one group of eight share a bucket, so stepping by 8 tries a new group each time.
        // near matches itself and is always the first key returned. The loop has no upper bound
        // and relies on the hash coming back to the wanted bucket.
        for (u64 k = near; keys.size() < n; k += 8)
            if (qtree_sparse_get_bucket_id(t, ns, k, 1) == want)
                keys.push_back(k);
        return keys;
    }
    std::string info()
    {
        static char buf[8192];
        struct seq_file m;
        plat_seq_init(&m, buf, sizeof(buf));
        qtree_sparse_show_map_info(t, &m);
        return std::string(buf, m.count);
    }
    // Counts nodes of both kinds; dense_used counts the dense ones alone.
    u32 used() { return (u32)atomic_read(&t->nodes_used); }
    struct qtree_sparse *t = nullptr;
};

TEST_F(SparseTree, GeometryFiguresAndInfo)
{
    make(960);          /* 40 nodes, 10 buckets */
    EXPECT_EQ(t->k_s, 24u);
    EXPECT_EQ(t->k_d, 58u);
    // Without nodes the figure is the header and 41 bytes for each of the 10 buckets: 136 + 410 =
    // 546. The two nodes made next add 2 x 512, which gives the 1570 in the text below.
    EXPECT_EQ(qtree_sparse_mem_usage(t), 136u + 41 * 10);
    EXPECT_EQ(qtree_sparse_max(t), 1ull << 40);
    ASSERT_EQ(mod(1, 100, 7), 0);
    // 580 is 10 x 58, the first key of a dense node. With the sparse entry above, that makes one
    // node of each kind, so both memory lines read 512.
    ASSERT_EQ(mod(2, 580, 8, dense_ns), 0);
    EXPECT_EQ(qtree_sparse_mem_usage(t), 136u + 41 * 10 + 2 * 512);
    const std::string text = info();
    const char *lines[] = {
        "Total memory used by map                 : 1570\n",
        "Total memory used by sparse map          : 512\n",
        "Total memory used by dense map           : 512\n",
        "Max LBN value                            : 1099511627776\n",
        "Max PBN value                            : 960\n",
        "Node size                                : 512\n",
        "Num entries per sparse node              : 24\n",
        "Num entries per dense node               : 58\n",
        "Size of node header                      : 20\n",
        "Sparse lbn bitmap offset(bytes) in node  : 20\n",
        "Sparse data key1 offset (bytes) in node  : 24\n",
        "Sparse data key2 offset (bytes)in node   : 120\n",
        "Dense lbn bitmap offset(bytes) in node   : 36\n",
        "Dense data offset (bytes) in node        : 44\n",
        "Total number of nodes                    : 50\n",
        "Total number of buckets                  : 10\n",
        "Total number of nodes used               : 2\n",
        "Total node allocs                        : 2\n",
        "Buckets with node x < 5                  : 2\n",
        "Buckets with dense node x < 5            : 1\n",
        "Max node in a bucket                     : 1\n",
        "Total number of inval ns dense drop      : 0\n",
    };
    for (const char *l : lines)
        EXPECT_NE(text.find(l), std::string::npos) << l;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 39);
}

TEST_F(SparseTree, ChangesFollowTheNamespacesMapMode)
{
    make(960);
    struct step {
        const char *what;
        std::function<void()> act;
        std::function<void()> check;
    };
    // Keys 1000 and 1001 fall in the same group of eight (125), so the free-slot counts of this
    // one bucket follow both.
    struct qts_bucket *b = bucket(1, 1000);
    // The steps run in order on one tree and build on each other: the value 52 stored for the
    // dirty class is what the later namespace check still expects for key 1000. A step cannot be
    // moved or dropped without adjusting those after it.
    const step steps[] = {
        {"value 0 for an absent sparse key with no free slot stores nothing", [&] { mod(1, 1000, 0); },
         [&] { EXPECT_EQ(used(), 0u); }},
        {"a new sparse entry makes a node with 23 free slots", [&] { mod(1, 1000, 50, sparse_ns, 3, 0xa1, 1, 9); },
         [&] {
             entry e = look(1, 1000);
             EXPECT_EQ(e.value, 50u);
             EXPECT_EQ(e.cls, 3u);
             EXPECT_EQ(e.attr, 0xa1u);
             EXPECT_EQ(e.hit, 9u);
             EXPECT_EQ(e.bit, 0xff);
             EXPECT_EQ(b->free_slots, 23u);
         }},
        {"value 0 for an absent key fills a free slot", [&] { mod(1, 1001, 0); },
         [&] {
             EXPECT_EQ(b->free_slots, 22u);
             EXPECT_EQ(used(), 1u);
         }},
        {"hits count up to 255", [&] { for (int i = 0; i < 300; i++) look(1, 1000, sparse_ns, 1); },
         [&] { EXPECT_EQ(look(1, 1000).hit, 255u); }},
        {"an unchanged value keeps the hit count", [&] { mod(1, 1000, 50, sparse_ns, 2, 0xa2, 0, 4); },
         [&] { EXPECT_EQ(look(1, 1000).hit, 255u); }},
        {"a changed value resets it to the initial count", [&] { mod(1, 1000, 51, sparse_ns, 2, 0xa2, 0, 4); },
         [&] { EXPECT_EQ(look(1, 1000).hit, 4u); }},
        {"class 1 (dirty) starts at 0", [&] { mod(1, 1000, 52, sparse_ns, 1, 0xa2, 0, 4); },
         [&] { EXPECT_EQ(look(1, 1000).hit, 0u); }},
        {"value 0 for an absent dense key makes a dense node", [&] { mod(2, 2000, 0, dense_ns); },
         [&] {
             EXPECT_EQ(atomic_read(&t->dense_used), 1);
             EXPECT_EQ(look(2, 2001, dense_ns).value, 0u);
         }},
        {"every change of a dense slot sets the node's class",
         [&] {
             // Keys 1972 to 2029 share one dense node, the one the previous step made for key
             // 2000, so dense_used stays at 1. Attribute and bit are kept per slot but the class
             // per node: the class 4 written with key 2029 is also read back for key 1972.
             mod(2, 1972, 60, dense_ns, 0, 0xd1, 1);      /* 1972 = 34 x 58: the node's first key */
             mod(2, 2029, 61, dense_ns, 4, 0xd2, 0);
         },
         [&] {
             entry e = look(2, 1972, dense_ns);
             EXPECT_EQ(e.value, 60u);
             EXPECT_EQ(e.cls, 4u);
             EXPECT_EQ(e.attr, 0xd1u);
             EXPECT_EQ(e.bit, 0xff);
             EXPECT_EQ(e.hit, 0u);
             EXPECT_EQ(look(2, 2029, dense_ns).bit, 0);
             EXPECT_EQ(atomic_read(&t->dense_used), 1);
         }},
        {"search modes pick the node kinds", [] {},
         [&] {
             EXPECT_EQ(look(2, 1972, {2, 1, 1}).value, 0u);
             EXPECT_EQ(look(2, 1972, {2, 3, 1}).value, 60u);
             EXPECT_EQ(look(1, 1000, {1, 2, 2}).value, 0u);
         }},
        {"an absent key reads as unmapped", [] {},
         [&] {
             entry e = look(1, 1008);
             EXPECT_EQ(e.value, 0u);
             EXPECT_EQ(e.cls, 0u);
             EXPECT_EQ(e.bit, 0);
         }},
        {"keys differing only above 32 bits or by namespace are apart",
         [&] {
             mod(1, (1ull << 32) | 1000, 70);
             mod(3, 1000, 71);
         },
         [&] {
             EXPECT_EQ(look(1, 1000).value, 52u);
             EXPECT_EQ(look(1, (1ull << 32) | 1000).value, 70u);
             EXPECT_EQ(look(3, 1000).value, 71u);
         }},
        {"invalid namespaces (selector 0) are counted",
         [&] {
             // Storage and value choose the counter: value 1 is an insert and value 0 a drop, each
             // counted separately for sparse and dense storage. No dense insert is made, so that
             // counter has to stay 0.
             mod(9, 4000, 1, {0, 0, 1});
             mod(9, 4000, 0, {0, 0, 1});
             mod(9, 4100, 0, {0, 0, 2});
         },
         [&] {
             EXPECT_EQ(atomic_read(&t->inval_sparse_insert), 1);
             EXPECT_EQ(atomic_read(&t->inval_sparse_drop), 1);
             EXPECT_EQ(atomic_read(&t->inval_dense_drop), 1);
             EXPECT_EQ(atomic_read(&t->inval_dense_insert), 0);
         }},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        s.check();
    }
}

TEST_F(SparseTree, HolesAndCompaction)
{
    make(960);
    std::vector<u64> keys = same_bucket(1, 5000, 26);
    struct qts_bucket *b = bucket(1, keys[0]);
    // 24 entries fill exactly one sparse node. Odd indexes have their bit set and even ones have
    // it clear, which gives the calls below both kinds to work on.
    for (u32 i = 0; i < 24; i++)
        ASSERT_EQ(mod(1, keys[i], 100 + i, sparse_ns, 0, i, i % 2), 0);
    EXPECT_EQ(b->free_slots, 0u);

    /* Test-and-clear: a differing value or a clear bit leave it; the
     * expected value clears it; expected 0 also deletes the entry. */
    u32 v = 0;
    u8 bit = 0;
    // A refused call still reports what it found: the stored value 101 and the bit as it stands,
    // 0xff.
    EXPECT_EQ(qtree_sparse_unset_lbn_bit(t, 1, keys[1], 999, &v, 1, 1, &bit, 0), -ENOENT);
    EXPECT_EQ(bit, 0xff);
    EXPECT_EQ(v, 101u);
    EXPECT_EQ(qtree_sparse_unset_lbn_bit(t, 1, keys[0], 100, &v, 1, 1, &bit, 0), -ENOENT);
    EXPECT_EQ(qtree_sparse_unset_lbn_bit(t, 1, keys[1], 101, &v, 1, 1, &bit, 0), 0);
    EXPECT_EQ(bit, 0);
    EXPECT_EQ(look(1, keys[1]).value, 101u);
    EXPECT_EQ(qtree_sparse_unset_lbn_bit(t, 1, keys[3], 0, &v, 1, 1, &bit, 0), -ENOENT);
    // The last argument 1 drops the entry whatever its value, where the call just before, with 0
    // there, is refused because 103 is not the expected 0. In this form the bit output may be
    // null.
    EXPECT_EQ(qtree_sparse_unset_lbn_bit(t, 1, keys[3], 0, &v, 1, 1, nullptr, 1), 0);
    EXPECT_EQ(look(1, keys[3]).value, 0u);
    EXPECT_EQ(b->free_slots, 1u);

    /* The hole keeps its value, so a new key takes a new node. */
    ASSERT_EQ(mod(1, keys[24], 124), 0);
    // The first node has only its hole left, so key 24 opens a second one: 1 hole + 23 unused
    // slots = 24 free. That is still one short of what triggers a compaction.
    EXPECT_EQ(used(), 2u);
    EXPECT_EQ(b->free_slots, 24u);
    mod(1, keys[5], 0, sparse_ns, 0, 0, 1);          /* an entry with value 0 and its bit */
    // The stored value is 0 and so matches the expected 0. The bit is cleared and the entry is
    // deleted as well, without the last argument asking for it.
    EXPECT_EQ(qtree_sparse_unset_lbn_bit(t, 1, keys[5], 0, &v, 1, 1, &bit, 0), 0);
    EXPECT_EQ(b->free_slots, 25u);
    EXPECT_EQ(b->compactions, 0u);

    /* The 25th free slot compacts at the next change in the bucket. */
    ASSERT_EQ(mod(1, keys[7], 107, sparse_ns, 0, 7, 1), 0);
    EXPECT_EQ(b->compactions, 1u);
    EXPECT_EQ(used(), 1u);
    // 22 entries left in the first node and 1 in the second make 23, which fit one node with 1
    // slot free. They are copied into a newly taken node and both old ones are released, hence 2
    // frees.
    EXPECT_EQ(b->free_slots, 1u);
    EXPECT_EQ(t->frees.load(), 2u);
    for (u32 i = 0; i < 25; i++) {
        SCOPED_TRACE(i);
        entry e = look(1, keys[i]);
        if (i == 3 || i == 5) {
            EXPECT_EQ(e.value, 0u);
            continue;
        }
        EXPECT_EQ(e.value, 100 + i);
        EXPECT_EQ(e.attr, i < 24 ? i : 0u);
        // The bit was cleared for key 1 by the test-and-clear and was never set for the even keys
        // or key 24. Compaction has to carry value, attribute and bit over together.
        EXPECT_EQ(e.bit, (i == 7 || (i < 24 && i % 2 && i != 1)) ? 0xff : 0);
    }
}

TEST_F(SparseTree, DenseNodesOfADeletedNamespaceBecomeSparseEntries)
{
    make(960);
    // 116, 117 and 173 lie in one dense node (keys 116 to 173) and 1000 in another. With the node
    // of namespace 5 for the same key 116 that makes three, of which the conversion may take two.
    for (u64 key : {116ull, 117ull, 173ull, 1000ull})
        ASSERT_EQ(mod(4, key, (u32)key * 2, dense_ns, 4, (u32)key, key != 117), 0);
    mod(5, 116, 9, dense_ns);
    EXPECT_EQ(atomic_read(&t->dense_used), 3);
    EXPECT_EQ(qtree_sparse_convert_dense_to_sparse(t, 4), 0);
    EXPECT_EQ(atomic_read(&t->dense_used), 1);          /* namespace 5's stays */
    for (u64 key : {116ull, 117ull, 173ull, 1000ull}) {
        SCOPED_TRACE(key);
        entry e = look(4, key, deleting_ns);
        EXPECT_EQ(e.value, (u32)key * 2);
        EXPECT_EQ(e.cls, 4u);
        EXPECT_EQ(e.attr, (u32)key);
        EXPECT_EQ(e.bit, key != 117 ? 0xff : 0);
        // Found with a sparse-only search but still under the dense hash: the converted entries
        // stay in the bucket their dense node was in.
        EXPECT_EQ(look(4, key, {2, 1, 1}).value, (u32)key * 2);
    }
    EXPECT_EQ(look(5, 116, dense_ns).value, 9u);
}

/* ---- Walks ----------------------------------------------------------------- */

struct walk_log {
    std::vector<visit> seen;
    std::function<void()> during;       /* run inside the first callback */
};

void log_visit(u16 ns, u64 key, u32 value, u8 cls, u32, u8, u8 bit, void *ctx)
{
    auto *l = static_cast<walk_log *>(ctx);
    l->seen.push_back({ns, key, value, cls, bit});
    // The hook is taken out before it runs, so it runs once even though later entries come through
    // here too. A hook that calls mod takes the bucket lock itself and so belongs in an unlocked
    // walk; under a held lock it would deadlock.
    if (l->during) {
        auto f = l->during;
        l->during = nullptr;
        f();
    }
}

class SparseWalk : public SparseTree {
protected:
    // Overwrites the whole iterator, so a locked walk has to be ended with
    // qtree_sparse_iterator_fini before a new one begins, or its lock stays taken. A locked walk
    // holds the lock of bucket 0 as soon as it is set up.
    void begin(bool locked)
    {
        it = {0, QTS_NO_BUCKET, nullptr, 0, 0, locked ? 1u : 0u};
        qtree_sparse_iterator_init(t, &it);
    }
    /* Entries handed out per call until the walk ends. */
    std::vector<size_t> steps(const qtree_sparse_filter &f, const qtree_sparse_op &op, int *end)
    {
        std::vector<size_t> per_call;
        int rc;
        // Any nonzero result ends the loop and is handed back through end: -ENODATA is the regular
        // end of a walk, other values are errors. The ending call adds no element to the list.
        while (true) {
            size_t before = log.seen.size();
            rc = qtree_sparse_next_range_operation(t, &it, &f, log_visit, &log, &op);
            if (rc)
                break;
            per_call.push_back(log.seen.size() - before);
        }
        *end = rc;
        return per_call;
    }
    qtree_sparse_iter it;
    walk_log log;
};

TEST_F(SparseWalk, StepsOfAtMostOneNodeAndTheFilterMaximum)
{
    make(960);
    std::vector<u64> keys = same_bucket(6, 9000, 12);
    for (u64 k : keys)
        ASSERT_EQ(mod(6, k, 5), 0);
    for (u64 k = 580; k < 580 + 30; k++)
        ASSERT_EQ(mod(7, k, 6, dense_ns), 0);       /* one dense node of 30 */
    ASSERT_EQ(mod(8, 77, 1), 0);

    // The filter fields are the maximum per call (0 for none), the kind of match, the namespace
    // and the first and last key. The last key is included: 590 to 599 are 10 keys, handed out as
    // 4, 4 and 2.
    const struct {
        const char *what;
        qtree_sparse_filter f;
        std::vector<size_t> calls;
    } cases[] = {
        {"maximum 5 over 12 matches", {5, QTS_MATCH_NS, {6}, 0, 0}, {5, 5, 2}},
        {"no maximum: a node per call", {0, QTS_MATCH_NS, {6}, 0, 0}, {12}},
        {"a dense node", {0, QTS_MATCH_NS, {7}, 0, 0}, {30}},
        {"a key range", {4, QTS_MATCH_NS_RANGE, {7}, 590, 599}, {4, 4, 2}},
        {"a namespace without entries", {0, QTS_MATCH_NS, {9}, 0, 0}, {}},
        {"everything", {0, QTS_MATCH_ALL, {0}, 0, 0}, {12, 30, 1}},
    };
    for (bool locked : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (locked ? ", locked" : ", unlocked"));
            begin(locked);
            log.seen.clear();
            int end = 0;
            std::vector<size_t> got = steps(c.f, {QTS_OP_VISIT, 0}, &end);
            EXPECT_EQ(end, -ENODATA);
            // Walks go bucket by bucket, so the order of the three nodes depends on the hash. Only
            // the total is compared: 12 + 30 + 1 = 43. The 28 unmapped slots of the dense node are
            // not handed out.
            if (c.what != std::string("everything"))
                EXPECT_EQ(got, c.calls);
            else
                EXPECT_EQ(log.seen.size(), 43u);
            qtree_sparse_iterator_fini(t, &it);
            EXPECT_EQ(it.held, QTS_NO_BUCKET);
        }
    }
    /* Every bucket lock is free again. */
    for (u32 i = 0; i < t->bucket_count; i++)
        EXPECT_FALSE(spin_is_locked(&t->buckets[i].lock)) << i;
}

TEST_F(SparseWalk, OperationsOnTheMatchingEntries)
{
    make(960);
    for (u64 k = 0; k < 5; k++)
        ASSERT_EQ(mod(6, 9000 + k * 8, 40 + (u32)k, sparse_ns, 2), 0);
    for (u64 k : {580ull, 581ull})
        ASSERT_EQ(mod(7, k, 6, dense_ns), 0);
    ASSERT_EQ(mod(8, 580, 6, dense_ns), 0);
    int end;

    /* Set class: the namespace's dense node and its sparse entries. */
    begin(false);
    steps({0, QTS_MATCH_NS, {7}, 0, 0}, {QTS_OP_SET_CLASS, 3}, &end);
    EXPECT_EQ(end, -ENODATA);
    EXPECT_EQ(look(7, 580, dense_ns).cls, 3u);
    EXPECT_EQ(look(8, 580, dense_ns).cls, 0u);

    /* With a key range a dense node refuses the step, and again: the
     * position does not move. */
    begin(false);
    qtree_sparse_filter range = {0, QTS_MATCH_NS_RANGE, {7}, 0, 1000};
    qtree_sparse_op set1 = {QTS_OP_SET_CLASS, 1};
    // A dense node has one class for all its slots, so a class cannot be set for a range of keys
    // in it. The step is refused even though 0 to 1000 covers this node's keys 580 to 637
    // completely.
    EXPECT_EQ(qtree_sparse_next_range_operation(t, &it, &range, log_visit, &log, &set1), -EINVAL);
    qtree_sparse_iter at = it;
    EXPECT_EQ(qtree_sparse_next_range_operation(t, &it, &range, log_visit, &log, &set1), -EINVAL);
    EXPECT_EQ(it.bucket, at.bucket);
    EXPECT_EQ(it.node, at.node);
    EXPECT_EQ(it.held, QTS_NO_BUCKET);
    // The filter and the operation are both required; a null for either gives the same -EINVAL.
    EXPECT_EQ(qtree_sparse_next_range_operation(t, &it, nullptr, log_visit, &log, &set1), -EINVAL);
    EXPECT_EQ(qtree_sparse_next_range_operation(t, &it, &range, log_visit, &log, nullptr), -EINVAL);

    /* Drop: the callback sees the entry as it was; afterwards value 0 with
     * the bit set, and a second walk visits nothing. */
    log.seen.clear();
    begin(true);
    steps({0, QTS_MATCH_NS, {6}, 0, 0}, {QTS_OP_DROP, 0}, &end);
    qtree_sparse_iterator_fini(t, &it);
    ASSERT_EQ(log.seen.size(), 5u);
    for (const visit &s : log.seen) {
        // Values were stored as 40 + k under key 9000 + 8k, so the key gives back the value the
        // entry had before the drop: key 9016 has to show 42.
        EXPECT_EQ(s.value, 40 + (s.key - 9000) / 8);
        EXPECT_EQ(s.bit, 0);
        EXPECT_EQ(s.cls, 2u);
    }
    entry e = look(6, 9000);
    EXPECT_EQ(e.value, 0u);
    EXPECT_EQ(e.bit, 0xff);
    log.seen.clear();
    begin(false);
    steps({0, QTS_MATCH_NS, {6}, 0, 0}, {QTS_OP_DROP, 0}, &end);
    EXPECT_TRUE(log.seen.empty());

    /* Namespaces by bitmap; holes are no entries. */
    u8 v8;
    ASSERT_EQ(mod(9, 64, 3), 0);
    ASSERT_EQ(mod(9, 72, 4, sparse_ns, 0, 0, 1), 0);
    ASSERT_EQ(qtree_sparse_unset_lbn_bit(t, 9, 72, 0, nullptr, 1, 1, &v8, 1), 0);
    // One bit per namespace. With 64-bit words the array is large enough for any 16-bit namespace
    // number.
    unsigned long bits[2048] = {};
    set_bit(9, bits);
    set_bit(8, bits);
    log.seen.clear();
    begin(false);
    qtree_sparse_filter by_bits = {0, QTS_MATCH_NS_BITMAP, {0}, 0, 0};
    by_bits.ns_bitmap = bits;
    steps(by_bits, {QTS_OP_VISIT, 0}, &end);
    std::map<u16, int> per_ns;
    for (const visit &s : log.seen)
        per_ns[s.ns]++;
    EXPECT_EQ(per_ns, (std::map<u16, int>{{8, 1}, {9, 1}}));
}

TEST_F(SparseWalk, ALockedWalkHoldsOneBucketLockAnUnlockedOneNone)
{
    make(960);
    std::vector<u64> a = same_bucket(6, 9000, 3);
    for (u64 k : a)
        ASSERT_EQ(mod(6, k, 5), 0);
    u32 home = qtree_sparse_get_bucket_id(t, 6, a[0], 1);
    // A maximum of 1 over three matches ends the first call with the walk still inside the home
    // bucket, the position in which a locked walk has to keep its lock.
    qtree_sparse_filter f = {1, QTS_MATCH_NS, {6}, 0, 0};
    qtree_sparse_op op = {QTS_OP_VISIT, 0};
    for (bool locked : {true, false}) {
        SCOPED_TRACE(locked);
        begin(locked);
        EXPECT_EQ(spin_is_locked(&t->buckets[0].lock), locked);
        ASSERT_EQ(qtree_sparse_next_range_operation(t, &it, &f, log_visit, &log, &op), 0);
        for (u32 i = 0; i < t->bucket_count; i++)
            EXPECT_EQ(spin_is_locked(&t->buckets[i].lock), locked && i == home) << i;
        EXPECT_EQ(it.held, locked ? home : QTS_NO_BUCKET);
        // The mark that holds off compaction lasts only while a call runs. Between two calls even
        // an unfinished walk leaves the bucket free to be compacted.
        EXPECT_EQ(t->buckets[home].active_iters, 0);
        qtree_sparse_iterator_fini(t, &it);
        EXPECT_FALSE(spin_is_locked(&t->buckets[home].lock));
    }
}

TEST_F(SparseWalk, CompactionWaitsForAWalkAndRestartsAnUnlockedOne)
{
    make(960);
    std::vector<u64> keys = same_bucket(6, 9000, 30);
    struct qts_bucket *b = bucket(6, keys[0]);
    for (u32 i = 0; i < 25; i++)
        ASSERT_EQ(mod(6, keys[i], 10 + i), 0);          /* two nodes: 24 and 1 */
    u8 bit;
    for (u32 i : {2u, 3u})
        ASSERT_EQ(qtree_sparse_unset_lbn_bit(t, 6, keys[i], 0, nullptr, 1, 1, &bit, 1), 0);
    // 23 unused slots in the second node and 2 holes: enough to compact, but dropping entries does
    // not start it. That takes a change in the bucket or a walk leaving it.
    EXPECT_EQ(b->free_slots, 25u);

    /* A change made while a walk is inside the bucket does not compact it;
     * the walk does when it leaves the bucket. */
    begin(false);
    // The entry exists already, so the change needs no new slot. Apart from the running walk, it
    // would compact the bucket at once.
    log.during = [&] { EXPECT_EQ(mod(6, keys[4], 99), 0); };
    qtree_sparse_filter f = {3, QTS_MATCH_NS, {6}, 0, 0};
    qtree_sparse_op op = {QTS_OP_VISIT, 0};
    ASSERT_EQ(qtree_sparse_next_range_operation(t, &it, &f, log_visit, &log, &op), 0);
    EXPECT_EQ(b->compactions, 0u);
    EXPECT_EQ(look(6, keys[4]).value, 99u);
    int end;
    steps(f, op, &end);
    EXPECT_EQ(b->compactions, 1u);
    EXPECT_EQ(used(), 1u);

    /* Compacted between two calls: the next call starts the bucket again. */
    log.seen.clear();
    begin(false);
    ASSERT_EQ(qtree_sparse_next_range_operation(t, &it, &f, log_visit, &log, &op), 0);
    ASSERT_EQ(qtree_sparse_next_range_operation(t, &it, &f, log_visit, &log, &op), 0);
    std::vector<u64> first;
    for (const visit &s : log.seen)
        first.push_back(s.key);
    // After the first compaction 23 entries sit in one node with 1 slot free. Two more holes make
    // 3, key 25 takes the fresh slot and leaves 2, and key 26 needs a new node: 2 + 23 = 25, the
    // threshold again.
    for (u32 i : {5u, 6u})
        ASSERT_EQ(qtree_sparse_unset_lbn_bit(t, 6, keys[i], 0, nullptr, 1, 1, &bit, 1), 0);
    ASSERT_EQ(mod(6, keys[25], 35), 0);                 /* the last fresh slot */
    EXPECT_EQ(b->compactions, 1u);
    ASSERT_EQ(mod(6, keys[26], 36), 0);                 /* a new node: 25 free, compacted */
    EXPECT_EQ(b->compactions, 2u);
    log.seen.clear();
    steps(f, op, &end);
    EXPECT_EQ(end, -ENODATA);
    /* The whole bucket again, the entries seen before included. */
    std::set<u64> after;
    for (const visit &s : log.seen)
        after.insert(s.key);
    size_t live = 0;
    for (u32 i = 0; i < 27; i++)
        live += look(6, keys[i]).value != 0;
    // 27 keys less the four dropped leave 23. Equal sizes of the log and the set mean that none
    // was missed and none handed out twice after the restart.
    EXPECT_EQ(log.seen.size(), live);
    EXPECT_EQ(after.size(), live);
    for (u64 k : first)
        EXPECT_TRUE(after.count(k) || !look(6, k).value) << k;
}

/* ---- An empty node slab ---------------------------------------------------- */

TEST_F(SparseTree, AnEmptySlabFailsTheChangeAndKeepsEveryEntry)
{
    make(240);          /* 10 nodes, 2 buckets: 12 in the slab */
    ASSERT_EQ(t->total_nodes, 12u);
    // 288 keys of one bucket take all 12 nodes and leave no free slot.
    std::vector<u64> keys = same_bucket(1, 0, 24 * 12);
    for (u32 i = 0; i < keys.size(); i++)
        ASSERT_EQ(mod(1, keys[i], 1 + i), 0);
    ASSERT_EQ(used(), 12u);
    struct qts_bucket *b = bucket(1, keys[0]);

    /* Holes enough to compact, but no target node to compact into. */
    u8 bit;
    // Drops keys 0, 3, 6 and so on up to 87. The holes alone pass the threshold of 25, yet a new
    // key cannot use them, because a hole is not a fresh slot.
    for (u32 i = 0; i < 30; i += 1)
        ASSERT_EQ(qtree_sparse_unset_lbn_bit(t, 1, keys[i * 3], 0, nullptr, 1, 1, &bit, 1), 0);
    EXPECT_EQ(b->free_slots, 30u);
    u64 mem = qtree_sparse_mem_usage(t);
    u32 allocs = t->allocs.load();
    plat_dmesg_clear();

    const struct {
        const char *what;
        u32 ns;
        u64 key;
        map_mode m;
    } cases[] = {
        {"new sparse entry", 1, 1ull << 33, sparse_ns},
        {"new dense node", 2, 580, dense_ns},
        {"invalid namespace", 3, 1ull << 34, {0, 0, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        u32 free_before = t->buckets[qtree_sparse_get_bucket_id(t, c.ns, c.key, c.m.hash)].free_slots;
        EXPECT_EQ(mod(c.ns, c.key, 77, c.m), -ENOMEM);
        EXPECT_EQ(look(c.ns, c.key, c.m).value, 0u);
        EXPECT_EQ(t->buckets[qtree_sparse_get_bucket_id(t, c.ns, c.key, c.m.hash)].free_slots, free_before);
    }
    EXPECT_EQ(log_count("qtree_sparse_modify: mem alloc failure."), 3);
    // An insert for an invalid namespace is counted only once it is stored, so the failed one
    // leaves the counter at 0.
    EXPECT_EQ(atomic_read(&t->inval_sparse_insert), 0);
    EXPECT_EQ(atomic_read(&t->dense_used), 0);

    /* A change of an existing entry needs no node; its compaction finds no
     * target and keeps the bucket whole. */
    EXPECT_EQ(mod(1, keys[1], 500), 0);
    // The attempt is counted although it moved nothing. A count of 1 also shows that the three
    // failed changes before did not try to compact.
    EXPECT_EQ(t->compactions.load(), 1u);
    EXPECT_EQ(used(), 12u);
    EXPECT_EQ(qtree_sparse_mem_usage(t), mem);
    EXPECT_EQ(t->allocs.load(), allocs);
    for (u32 i = 0; i < keys.size(); i++) {
        SCOPED_TRACE(i);
        // Key 1 has the new value, the 30 dropped keys read as unmapped and the others keep 1 + i.
        u32 want = i == 1 ? 500 : (i % 3 == 0 && i < 90 ? 0 : 1 + i);
        EXPECT_EQ(look(1, keys[i]).value, want);
    }

}

TEST_F(SparseWalk, ACompactionCutShortKeepsEachEntryOnce)
{
    make(960);
    std::vector<u64> keys = same_bucket(1, 0, 72);
    for (u32 i = 0; i < 72; i++)
        ASSERT_EQ(mod(1, keys[i], 1 + i, sparse_ns, 0, 0, i % 2), 0);
    u8 bit;
    // Drops the 25 odd keys from 1 to 49. The 47 entries left in three nodes need two target
    // nodes, so a compaction has to allocate twice.
    for (u32 i = 0; i < 25; i++)
        ASSERT_EQ(qtree_sparse_unset_lbn_bit(t, 1, keys[i * 2 + 1], 0, nullptr, 1, 1, &bit, 1), 0);
    /* The first target node is had, the second is not: the node being
     * emptied then is halfway. */
    plat_fail_add({PLAT_FAIL_SLAB_ALLOC, 2, 0, "ztc_fndtest", 1});
    // Storing the value already there is enough of a change to start the compaction. It reports
    // success although the compaction is cut short, since the change itself went through.
    ASSERT_EQ(mod(1, keys[0], 1), 0);
    EXPECT_EQ(t->compactions.load(), 1u);
    int end;
    begin(false);
    steps({0, QTS_MATCH_NS, {1}, 0, 0}, {QTS_OP_VISIT, 0}, &end);
    std::map<u64, int> times;
    for (const visit &v : log.seen)
        times[v.key]++;
    for (u32 i = 0; i < 72; i++) {
        SCOPED_TRACE(i);
        bool gone = i % 2 && i < 50;
        entry e = look(1, keys[i]);
        EXPECT_EQ(e.value, gone ? 0u : 1 + i);
        EXPECT_EQ(e.bit, gone ? 0 : (i % 2 ? 0xff : 0));
        // An entry left in both its old node and the target would be counted twice here, which a
        // lookup alone would not show as it returns one value.
        EXPECT_EQ(times[keys[i]], gone ? 0 : 1);
    }
    /* The next compaction, with nodes to be had, finishes the job. */
    ASSERT_EQ(qtree_sparse_unset_lbn_bit(t, 1, keys[51], 0, nullptr, 1, 1, &bit, 1), 0);
    ASSERT_EQ(mod(1, keys[0], 1), 0);
    // With key 51 gone 46 entries remain, which fit two nodes of 24.
    EXPECT_EQ(used(), 2u);
    EXPECT_EQ(look(1, keys[71]).value, 72u);
}

TEST_F(SparseTree, AConversionWithoutNodesKeepsTheDenseNode)
{
    make(240);
    // 30 entries in one dense node (keys 580 to 637), more than a single sparse node of 24 can
    // take, so the conversion cannot manage without a free node.
    for (u64 k = 580; k < 610; k++)
        ASSERT_EQ(mod(2, k, (u32)k, dense_ns), 0);
    // Other entries use up the remaining 11 nodes. The loop stops as soon as the last one is
    // taken, so the insert inside it never fails for want of a node.
    for (u32 i = 0; used() < 12; i++)
        ASSERT_EQ(mod(1, (u64)i * 8, 1), 0);
    EXPECT_EQ(qtree_sparse_convert_dense_to_sparse(t, 2), -ENOMEM);
    EXPECT_EQ(log_count("qtree_sparse_modify: mem alloc failure."), 1);
    EXPECT_EQ(atomic_read(&t->dense_used), 1);
    EXPECT_EQ(used(), 12u);
    // The search covers both node kinds, so the failed conversion must leave each key readable
    // with its value wherever it now is.
    for (u64 k = 580; k < 610; k++)
        EXPECT_EQ(look(2, k, deleting_ns).value, (u32)k) << k;
}

TEST_F(SparseTree, BrokenInvariantsAssert)
{
    make(960);
    u32 v;
    u8 bit;
    const struct {
        const char *what;
        std::function<void()> call;
        const char *func, *log;
    } cases[] = {
        {"hash selector 3", [&] { qtree_sparse_lookup_unlocked(t, 3, 5, &v, 0, 0, 0, 0, 3, 0, 0); }, "get_bucket_id",
         "Unexpected value for hash func, ns 3, val 3"},
        {"search mode 4", [&] { qtree_sparse_lookup_unlocked(t, 3, 5, &v, 0, 0, 0, 0, 1, 4, 0); },
         "should_search_node", "Unexpected value for search func"},
        {"namespace 65535", [&] { qtree_sparse_modify_unlocked(t, 65535, 5, 1, 0, 0, 0, 1, 1, 1, 0); },
         "sparse_modify", nullptr},
        {"class 5", [&] { qtree_sparse_modify_unlocked(t, 1, 5, 1, 5, 0, 0, 1, 1, 1, 0); }, "sparse_modify", nullptr},
        {"a new dense node of class 2", [&] { qtree_sparse_modify_unlocked(t, 1, 5, 1, 2, 0, 0, 2, 2, 2, 0); },
         "sparse_modify", nullptr},
        {"test-and-clear without a bit output", [&] { qtree_sparse_unset_lbn_bit(t, 1, 5, 1, &v, 1, 1, nullptr, 0); },
         "qtree_sparse_unset_lbn_bit", nullptr},
    };
    (void)bit;
    // Gives the bucket of namespace 3, key 5 a node, so that the lookup with search mode 4 has one
    // to judge; in an empty bucket the mode would not be looked at.
    ASSERT_EQ(mod(3, 5, 1), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bug_of(c.call, unit), c.func);
        if (c.log) {
            EXPECT_EQ(log_count(c.log), 1);
        }
    }
    // Only the entry made before the loop is there: the refused changes stop before they take a
    // node.
    EXPECT_EQ(used(), 1u);
}

TEST_F(SparseTree, FailedCreationLeavesNothing)
{
    const struct {
        const char *what;
        plat_fail_rule rule;
    } cases[] = {
        {"header", {PLAT_FAIL_KMALLOC, 1, 0, "", 1}},
        {"node slab", {PLAT_FAIL_SLAB_CREATE, 1, 0, "", 1}},
        {"bucket array", {PLAT_FAIL_MEMPOOL, 1, 0, "", 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as a non-null value, so the check for null proves that the failed call wrote the
        // pointer itself.
        struct qtree_sparse *bad = (struct qtree_sparse *)1;
        plat_fail_add(c.rule);
        EXPECT_EQ(qtree_sparse_init(&bad, 1000, 960, 0, "ztc_fndundo"), -ENOMEM);
        EXPECT_EQ(bad, nullptr);
        plat_fail_clear();
    }
    /* A range below one bucket's worth still gets a bucket. */
    make(10);
    EXPECT_EQ(t->bucket_count, 1u);
    for (u32 i = 0; i < 24; i++)
        EXPECT_EQ(mod(1, i * 8, 1 + i), 0);
    EXPECT_EQ(look(1, 23 * 8).value, 24u);
    // 10 / 24 gives no nodes, so the slab holds just the one that comes with the single bucket. 24
    // entries fill it and the 25th finds neither a slot nor a node.
    EXPECT_EQ(mod(1, 24 * 8, 25), -ENOMEM);
}

} // namespace
