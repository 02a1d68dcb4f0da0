/* The dense map tree: its geometry and memory figures, lookups, loads on
 * demand and their races, nodes added from a dump, refused calls, and
 * creation that undoes itself on every failure. */
#include "qtree_fixture.h"

#include "ftl/src/map/qtree.h"

#include <functional>

namespace {

constexpr const char *unit = "drivers/ftl/qtree";

/* A loader that hands out one buffer of its own instead of filling the
 * tree's, or fails. */
struct loader_state {
    bool fail = false;
    u32 values[1024];
    u32 attrs[1024];
    bool with_attrs = true;
    int calls = 0;
    u32 last_index = ~0u;
    struct qtree *tree = nullptr;
    bool lock_held_inside = false;
    // Key whose slot lock the loader samples. A test sets it to the key it is about to look up,
    // since the loader itself is given only the node index.
    u32 lock_key = 0;
    bool race = false;          /* another loader installs the node meanwhile */
};

void test_loader(void *ctx, u32 **values, u32 **attrs, u32 index, u32 size)
{
    auto *l = static_cast<loader_state *>(ctx);
    EXPECT_EQ(size, 4096u);
    /* The tree's own node comes in to be filled. */
    EXPECT_NE(*values, nullptr);
    // The attribute array is expected only from a tree created with attributes. ld.tree is set
    // once qtree_init has returned, so before that an array is expected in any case.
    EXPECT_EQ(*attrs != nullptr, l->tree == nullptr || l->tree->attr != 0);
    l->calls++;
    l->last_index = index;
    // A key splits into L1 table (key >> 18), slot (bits 10 to 17) and entry (low 10 bits): 2053
    // is table 0, slot 2, entry 5.
    if (l->tree)
        l->lock_held_inside = spin_is_locked(&l->tree->l1[l->lock_key >> 18]->slots[(l->lock_key >> 10) & 255].lock);
    // Installs a node for the same index while the lookup still waits for this loader. Its values
    // start at 7000 and the loader's own at 100, so the value read back tells which of the two
    // nodes was kept.
    if (l->race) {
        u32 other[1024];
        for (u32 i = 0; i < 1024; i++)
            other[i] = 7000 + i;
        EXPECT_EQ(qtree_add_node(l->tree, index, other, nullptr), 0);
    }
    // A null values pointer is how the loader reports failure.
    if (l->fail) {
        *values = nullptr;
        return;
    }
    *values = l->values;
    // Without this assignment the pointer still names the tree's own attribute array, which the
    // lookup then reads as zero.
    if (l->with_attrs)
        *attrs = l->attrs;
}

class Qtree : public TreeTest {
protected:
    // Frees the tree of the last make(). A test that calls qtree_deinit itself must set t to null
    // afterwards, or the tree would be freed a second time here.
    void TearDown() override
    {
        if (t)
            qtree_deinit(t);
        TreeTest::TearDown();
    }
    // Creates the tree with the loader attached and values from 0 to 5000000. The buffers are
    // refilled on every call, so changes made by an earlier case do not carry over. An existing
    // tree is not freed: t is simply replaced.
    void make(u32 max_key, u32 map_start, u32 attr)
    {
        for (u32 i = 0; i < 1024; i++) {
            ld.values[i] = 100 + i;
            ld.attrs[i] = 0xa0000000 | i;
        }
        ASSERT_EQ(qtree_init(&t, max_key, 5000000, 0, attr, map_start, test_loader, &ld), 0);
        ld.tree = t;
    }
    std::string info()
    {
        char buf[2048];
        struct seq_file m;
        plat_seq_init(&m, buf, sizeof(buf));
        qtree_show_map_info(t, &m);
        return std::string(buf, m.count);
    }
    struct qtree *t = nullptr;
    loader_state ld;
};

TEST_F(Qtree, GeometryMemoryAndInfo)
{
    struct geo_case {
        const char *what;
        u32 max_key, map_start, attr;
        u32 l1, max_l0, data, map, allign, all_nodes;
    };
    // An L1 table covers 256 * 1024 = 262144 keys, so a maximum key of 262144 needs a second table
    // for one key. Data nodes are those wholly below the map start: 200000 / 1024 gives 195, and
    // the map begins at entry 200000 - 195 * 1024 = 320 of node 195. Nodes 195 to 256 are then the
    // 62 map nodes. The last column counts every slot of every table, so the small tree gets 256
    // nodes although its keys need 5.
    const geo_case cases[] = {
        /* The node of key 262144 alone is one more map node than the
         * "Maximum L0 Nodes" shown. */
        {"maximum key a multiple of 1024", 262144, 200000, 0, 2, 256, 195, 62, 200000 & 1023, 512},
        {"map start inside a node", 262143, 1500, 1, 1, 256, 1, 255, 476, 256},
        {"small tree", 5000, 4096, 0, 1, 5, 4, 1, 0, 256},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        make(c.max_key, c.map_start, c.attr);
        // One 8 byte pointer per L1 table follows the fixed 80 bytes. Attributes double a node
        // from 4096 to 8192 bytes. For the first case the empty tree takes 80 + 16 + 2 * 9216 =
        // 18528 bytes.
        u64 header = 80 + 8 * c.l1, node = c.attr ? 8192 : 4096;
        EXPECT_EQ(qtree_mem_usage(t), header + 9216 * c.l1);
        u32 data = 0, map = 0;
        EXPECT_EQ(qtree_max_nodes(t, &data, &map), c.data);
        EXPECT_EQ(data, c.data);
        EXPECT_EQ(map, c.map);
        EXPECT_EQ(qtree_get_l2_map_key_start_allign(t), c.allign);
        EXPECT_EQ(qtree_max(t), c.max_key);
        EXPECT_EQ(qtree_map_end(t), c.max_key);
        EXPECT_EQ(qtree_map_start(t), c.map_start);
        EXPECT_EQ(qtree_l0_ndsz(t), 4096u);

        // Taken after creation, so the L1 tables are already in the figure and the difference
        // below is the L0 nodes alone.
        u64 pages = vmk_MemPoolPagesInUse(nemi_pool);
        ASSERT_EQ(qtree_alloc_all_nodes(t), 0);
        EXPECT_EQ((u32)atomic_read(&t->active_l0), c.all_nodes);
        EXPECT_EQ(qtree_mem_usage(t), header + 9216 * c.l1 + node * c.all_nodes);
        EXPECT_EQ(vmk_MemPoolPagesInUse(nemi_pool) - pages, node / 4096 * c.all_nodes);
        char want[512];
        snprintf(want, sizeof(want),
                 "    L0 node size : 4096 \n    L1 node size : 9216 \n    L2 node size : 80 \n"
                 " Active L0 Nodes : %u \n Active L1 Nodes : %u \nMaximum L0 Nodes : %u \n"
                 "Maximum L1 Nodes : %u \n     Maximum Key : %u \n     Maximum Val : 5000000 \n"
                 "     Minimum Val : 0 \n",
                 c.all_nodes, c.l1, c.max_l0, c.l1, c.max_key);
        EXPECT_EQ(info(), want);
        qtree_deinit(t);
        t = nullptr;
        EXPECT_EQ(vmk_MemPoolPagesInUse(nemi_pool), pages0);
    }
}

TEST_F(Qtree, LookupsAndChangesKeepValuesAndAttributes)
{
    for (u32 attr : {0u, 1u}) {
        SCOPED_TRACE(attr);
        make(262144, 200000, attr);
        ASSERT_EQ(qtree_alloc_all_nodes(t), 0);
        // The keys sit on borders: both ends of node 0, the start of node 1, the last key before
        // the map start, and the maximum key, which is alone in the second L1 table.
        const struct {
            u32 key, value, word;
        } cases[] = {{0, 5, 0x11}, {1023, 6, 0x22}, {1024, 7, 0x33}, {199999, 8, 0x44}, {262144, 9, 0x55}};
        for (const auto &c : cases)
            qtree_modify(t, c.key, c.value, c.word);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.key);
            for (u32 mode : {0u, 1u, 2u}) {
                // Neither start value is stored by any case, so an output left unwritten can be
                // told from one that was read.
                u32 v = 1, a = 0xdead;
                if (mode == 1)
                    qtree_lock(t, c.key);
                qtree_lookup_unlocked(t, c.key, &v, &a, mode);
                if (mode == 1)
                    qtree_unlock(t, c.key);
                EXPECT_EQ(v, c.value);
                /* A tree without attributes never writes the output. */
                EXPECT_EQ(a, attr ? c.word : 0xdeadu);
            }
            u32 v = 1;
            // A neighbour must still be zero. The step is two because 1023 + 1 is itself a changed
            // key, and it goes down from the maximum because a lookup above that asserts.
            qtree_lookup_unlocked(t, c.key < 262144 ? c.key + 2 : c.key - 2, &v, nullptr, 0);
            EXPECT_EQ(v, 0u);
        }
        EXPECT_EQ(ld.calls, 0);
        /* A key above the maximum has no lock. */
        qtree_lock(t, 262145);
        qtree_unlock(t, 262145);
        qtree_deinit(t);
        t = nullptr;
    }
}

TEST_F(Qtree, AbsentNodesLoadOnDemand)
{
    struct load_case {
        const char *what;
        u32 mode;
        bool fail, with_attrs;
        u32 value, word;        /* what the lookup of key 2053 yields */
        int nodes;              /* L0 nodes afterwards */
    };
    // Key 2053 is entry 5 of node 2, so a load yields 100 + 5 and 0xa0000000 | 5. A failed load
    // writes both outputs with fixed words, while mode 2 gives value 0 and leaves the attribute
    // output alone.
    const load_case cases[] = {
        {"mode 0 load", 0, false, true, 105, 0xa0000005, 1},
        {"mode 1 load", 1, false, true, 105, 0xa0000005, 1},
        {"loader without attributes", 0, false, false, 105, 0, 1},
        {"mode 2 does not load", 2, false, true, 0, 0xdead, 0},
        {"failing loader, mode 0", 0, true, true, 0xffffffff, 0xff00ff00, 0},
        {"failing loader, mode 1", 1, true, true, 0xffffffff, 0xff00ff00, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        make(262144, 200000, 1);
        ld.fail = c.fail;
        ld.with_attrs = c.with_attrs;
        ld.calls = 0;
        ld.lock_key = 2053;
        u32 v = 1, a = 0xdead;
        if (c.mode == 1)
            qtree_lock(t, 2053);
        qtree_lookup_unlocked(t, 2053, &v, &a, c.mode);
        struct qtree_l1_slot *s = &t->l1[0]->slots[2];
        if (c.mode == 1) {
            /* The loader ran without the lock; the caller holds it again. */
            EXPECT_FALSE(ld.lock_held_inside);
            EXPECT_TRUE(spin_is_locked(&s->lock));
            qtree_unlock(t, 2053);
        }
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(a, c.word);
        // A node handed to a loader that fails is not counted as active.
        EXPECT_EQ(atomic_read(&t->active_l0), c.nodes);
        EXPECT_EQ(ld.calls, c.mode == 2 ? 0 : 1);
        if (c.mode != 2) {
            EXPECT_EQ(ld.last_index, 2u);
        }
        /* The loader's buffer stays its own: the tree copied it. */
        ld.values[5] = 1;
        // The buffer now holds 1 at entry 5. Reading 105 proves the node has its own copy; reading
        // 1 after a failure proves a fresh load. The mode 2 case fits neither branch.
        if (c.nodes) {
            qtree_lookup_unlocked(t, 2053, &v, nullptr, 0);
            EXPECT_EQ(v, 105u);
        } else if (c.fail) {
            /* The slot stays empty: the next lookup tries again. */
            ld.fail = false;
            qtree_lookup_unlocked(t, 2053, &v, nullptr, 0);
            EXPECT_EQ(v, 1u);
            EXPECT_EQ(ld.calls, 2);
        }
        ld.values[5] = 105;
        qtree_deinit(t);
        t = nullptr;
    }
}

TEST_F(Qtree, ALoadThatLosesTheRaceKeepsTheInstalledNode)
{
    make(262144, 200000, 0);
    ld.race = true;
    for (u32 mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        // Each mode needs a key in a node not yet present, or no load would happen. Key 3000 is
        // entry 952 of node 2 and must read 7952; key 5000 is entry 904 of node 4 and must read
        // 7904.
        u32 key = mode ? 5000 : 3000, v = 0;
        ld.lock_key = key;
        if (mode)
            qtree_lock(t, key);
        qtree_lookup_unlocked(t, key, &v, nullptr, mode);
        if (mode)
            qtree_unlock(t, key);
        EXPECT_EQ(v, 7000 + (key & 1023));
        char want[64];
        snprintf(want, sizeof(want), "prevented race key %u", key);
        EXPECT_EQ(log_count(want), 1);
    }
    // Only the two installed nodes count; the nodes that lost the race appear neither here nor in
    // the memory figure.
    EXPECT_EQ(atomic_read(&t->active_l0), 2);
    EXPECT_EQ(qtree_mem_usage(t), 80 + 16 + 2 * 9216 + 2 * 4096u);
}

TEST_F(Qtree, NodesAddedFromADumpAndTheirLimits)
{
    make(262144, 1500, 1);
    u32 values[1024], attrs[1024];
    for (u32 i = 0; i < 1024; i++) {
        values[i] = 30000 + i;
        attrs[i] = 0xb0000000 | i;
    }
    /* Data node 1 is map node 0: it holds data keys 1024 to 1499 too. */
    EXPECT_EQ(qtree_add_data_node(t, 1, values, attrs), 0);
    u32 *vp = nullptr, *ap = nullptr;
    qtree_get_map_node(t, 0, &vp, &ap);
    ASSERT_NE(vp, nullptr);
    // Entry 476 is the first map key, 1500 - 1024, and 476 is 0x1dc in the attribute word.
    EXPECT_EQ(vp[476], 30476u);
    EXPECT_EQ(ap[476], 0xb00001dcu);
    // Node 2 starts at key 2048, past the map start, so it cannot be added as a data node.
    EXPECT_EQ(bug_of([&] { qtree_add_data_node(t, 2, values, attrs); }, unit), "qtree_add_data_node");

    /* The node of the maximum key is the last map node: got and added like
     * the others, and lookups read what was added. */
    u32 data = 0, map = 0;
    qtree_max_nodes(t, &data, &map);
    EXPECT_EQ(data + map, 257u);
    // With one data node, map node 255 is tree node 256, whose entry 0 is key 262144. vp still
    // points into node 1 here, so the null must have been written by this call.
    qtree_get_map_node(t, map - 1, &vp, &ap);
    EXPECT_EQ(vp, nullptr);
    EXPECT_EQ(qtree_add_map_node(t, map - 1, values, nullptr), 0);
    qtree_get_data_node(t, 256, &vp, &ap);
    ASSERT_NE(vp, nullptr);
    EXPECT_EQ(ap[0], 0u);               /* no attributes given: they stay zero */
    u32 v = 0;
    // Mode 2 never calls the loader, so the value can only come from the added node.
    qtree_lookup_unlocked(t, 262144, &v, nullptr, 2);
    EXPECT_EQ(v, 30000u);
    // Map node 256 would be tree node 257, one past the last; the shared qtree_add_node catches
    // it. Getting a data node has the same limit for the whole tree, which is why 256 was accepted
    // above.
    EXPECT_EQ(bug_of([&] { qtree_add_map_node(t, map, values, nullptr); }, unit), "qtree_add_node");
    EXPECT_EQ(bug_of([&] { qtree_get_data_node(t, 257, &vp, nullptr); }, unit), "qtree_get_data_node");

    /* An existing node is overwritten in place. */
    values[0] = 1;
    // Passing no attributes for a node that exists keeps its old ones, so only the values change.
    EXPECT_EQ(qtree_add_data_node(t, 1, values, nullptr), 0);
    qtree_get_data_node(t, 1, &vp, &ap);
    EXPECT_EQ(vp[0], 1u);
    EXPECT_EQ(ap[0], 0xb0000000u);

    /* No node to be had: -12 and nothing copied anywhere. */
    int nodes = atomic_read(&t->active_l0);
    u64 mem = qtree_mem_usage(t);
    plat_fail_add({PLAT_FAIL_MEMPOOL, 1, 0, "", 1});
    EXPECT_EQ(qtree_add_data_node(t, 0, values, attrs), -ENOMEM);
    qtree_get_data_node(t, 0, &vp, &ap);
    EXPECT_EQ(vp, nullptr);
    EXPECT_EQ(atomic_read(&t->active_l0), nodes);
    EXPECT_EQ(qtree_mem_usage(t), mem);
}

TEST_F(Qtree, BrokenInvariantsAssert)
{
    make(262144, 200000, 0);
    u32 v;
    // None of these may fall back to the loader. A change needs its node to be present already:
    // key 5 lies in range, but node 0 was never made.
    const struct {
        const char *what;
        std::function<void()> call;
        const char *func;
    } cases[] = {
        {"lookup above the maximum key", [&] { qtree_lookup_unlocked(t, 262145, &v, nullptr, 0); },
         "qtree_lookup_unlocked"},
        {"change above the maximum key", [&] { qtree_modify(t, 262145, 1, 0); }, "qtree_modify"},
        {"change of an absent node", [&] { qtree_modify(t, 5, 1, 0); }, "qtree_modify"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bug_of(c.call, unit), c.func);
    }
    EXPECT_EQ(atomic_read(&t->active_l0), 0);
}

TEST_F(Qtree, FailedCreationLeavesNothing)
{
    /* The header, then each of three L1 tables. */
    const struct {
        const char *what;
        plat_fail_rule rule;
    } cases[] = {
        {"header", {PLAT_FAIL_KMALLOC, 1, 0, "", 1}},
        {"first L1 node", {PLAT_FAIL_MEMPOOL, 1, 0, "", 1}},
        {"last L1 node", {PLAT_FAIL_MEMPOOL, 3, 0, "", 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts out non-null so that the null expected after the failure must have been written
        // by qtree_init.
        struct qtree *bad = (struct qtree *)1;
        plat_fail_add(c.rule);
        EXPECT_EQ(qtree_init(&bad, 600000, 1000, 0, 1, 500000, test_loader, &ld), -ENOMEM);
        EXPECT_EQ(bad, nullptr);
        EXPECT_EQ(vmk_MemPoolPagesInUse(nemi_pool), pages0);
        plat_fail_clear();
    }
    /* Creating every node stops at the first failure; teardown takes what
     * was made. */
    make(600000, 500000, 1);
    // The second number picks which pool allocation fails. A node with attributes takes two pages
    // but one allocation, so failing the 300th leaves 299 nodes.
    plat_fail_add({PLAT_FAIL_MEMPOOL, 300, 0, "", 1});
    EXPECT_EQ(qtree_alloc_all_nodes(t), -ENOMEM);
    EXPECT_EQ(atomic_read(&t->active_l0), 299);
    plat_fail_clear();
    // A repeated call fills only the slots still empty: the total is 3 * 256 = 768, with the first
    // 299 nodes kept and not counted again.
    EXPECT_EQ(qtree_alloc_all_nodes(t), 0);
    EXPECT_EQ(atomic_read(&t->active_l0), 768);
}

} // namespace
