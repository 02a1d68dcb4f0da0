/* Trims over a full instance on the model card: an lbn overwritten after
 * its old block's reverse-map node left the cache, then trimmed, stays
 * unmapped at every later start, whether the instance stopped cleanly or
 * was cut. */
#include <vector>

#include "ftl/fixture/init_fixture.h"
#include "ftl/fixture/mapupd_blocks.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mapupd/btu_mapupd.h"

namespace {

/* A small dense map keeps the full stage's recount short. */
int small_map(struct btu_device *dev, u32 what)
{
    if (what == 20)
        dev->dense_cap = 8192ull * 4096;
    return 0;
}

struct one_map {
    u64 lbn;
    u32 pbn;
    bool given;
};

int one_next(void *it, u32 *ns, u64 *lbn, u32 *pbn, u32 *cls, u32 *cond, u16 *mattr)
{
    auto *m = static_cast<one_map *>(it);
    if (m->given)
        return 1;
    m->given = true;
    *ns = 0;
    *lbn = m->lbn;
    *pbn = m->pbn;
    *cls = 0;
    *cond = 0;
    *mattr = MTLOG_ATTR_DEFAULT;
    return 0;
}

void one_done(void *arg, int status, u32, struct mt_update_map_desc *) { *static_cast<int *>(arg) = status; }

class TrimRemount : public InitTest {
protected:
    void up()
    {
        ASSERT_NE(basic_up(), nullptr) << out.err;
        ASSERT_EQ(full_up(), 0);
    }
    u32 block()
    {
        if (blocks.empty()) {
            struct btu_used_dus used = {};
            EXPECT_EQ(mapupd_data_blocks(dev, &used, &blocks), 0);
        }
        if (blocks.empty())
            return 0;
        const u32 b = blocks.back();
        blocks.pop_back();
        return b;
    }
    /* lbn onto pbn as a host write's completion maps it, applied. */
    void map(u64 lbn, u32 pbn)
    {
        one_map m = {lbn, pbn, false};
        int status = 1;
        const u32 attr = 0;
        ASSERT_EQ(btu_mtlog_reserve_entries(dev, 1, MT_KIND_HOST), 0);
        ASSERT_EQ(qftl_btu_update_map_iter(dev, one_next, nullptr, &m, one_done, &status, 1, &attr, 0, 0,
                                           MT_KIND_HOST),
                  0);
        ASSERT_EQ(qftl_btu_mtlog_barrier(dev), 0);
        ASSERT_EQ(status, 0);
    }
    u32 mapped(u64 lbn)
    {
        u32 t = ~0u;
        btu_trans_read_map_pbn(dev, 0, lbn, &t, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0);
        return t;
    }
    std::vector<u32> blocks;
};

} // namespace

/* Each row on lbns of its own: the lbn onto A, a clean restart (A's node
 * is read back at the mount and leaves the cache), the lbn onto B, the
 * trim, then the row's stop. Both that start and a clean one after it
 * find the lbn unmapped. */
TEST_F(TrimRemount, ATrimmedOverwriteStaysUnmapped)
{
    btu_init_basic_hook = small_map;
    ASSERT_NO_FATAL_FAILURE(card_up());
    ASSERT_EQ(format(), 0);
    ASSERT_NO_FATAL_FAILURE(up());
    const struct {
        bool cut;
        u64 lbn;
    } rows[] = {{false, 10}, {true, 20}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.cut ? "cut" : "clean stop");
        const u32 a = block();
        ASSERT_NE(a, 0u);
        ASSERT_NO_FATAL_FAILURE(map(r.lbn, a));
        ASSERT_NO_FATAL_FAILURE(map(r.lbn + 1, block()));
        ASSERT_NO_FATAL_FAILURE(restart());
        blocks.clear();
        ASSERT_NO_FATAL_FAILURE(up());
        ASSERT_EQ(mapped(r.lbn), a);
        const u32 b = block();
        ASSERT_NE(b, 0u);
        ASSERT_NO_FATAL_FAILURE(map(r.lbn, b));
        ASSERT_EQ(qftl_btu_delete_map_sync(dev, 0, r.lbn, 1), 0);
        ASSERT_EQ(mapped(r.lbn), 0u);
        const u32 kept = mapped(r.lbn + 1);
        if (r.cut)
            crash();
        ASSERT_NO_FATAL_FAILURE(restart());
        blocks.clear();
        ASSERT_NO_FATAL_FAILURE(up());
        EXPECT_EQ(mapped(r.lbn), 0u) << "old block " << a << " new " << b;
        EXPECT_EQ(mapped(r.lbn + 1), kept);
        ASSERT_NO_FATAL_FAILURE(restart());
        ASSERT_NO_FATAL_FAILURE(up());
        EXPECT_EQ(mapped(r.lbn), 0u) << "after a clean restart";
        EXPECT_EQ(mapped(r.lbn + 1), kept);
        blocks.clear();
    }
}
