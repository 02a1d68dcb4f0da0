/* Delayed writes of whole blocks through the request entry on a prepared
 * zone of a model card: what the host is told is written reads back from
 * the map and the flash after a forced commit, across sizes, offsets,
 * RAID and data attributes; the forced commit frees every context and
 * counts the blocks it did not hand out; the group size follows the zone;
 * the wait for nios in flight says when it waits and when it is done. */
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "bdev/bdev_disk_fixture.h"
#include "diagnostic/nemi_malloc.h"
#include "ftl/bdev/dw/dw_aggr.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "kplat/vmk.h"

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

constexpr u32 DATA_PAGES = 128;

class BdevDw : public BdevDisk {
protected:
    void SetUp() override
    {
        BdevDisk::SetUp();
        if (!nemi_pool_created) {
            ASSERT_EQ(nemi_malloc_setup_vmkp(), 0);
        }
        ASSERT_EQ(vmk_MemPoolAlloc(nemi_pool, DATA_PAGES, &ma), VMK_OK);
        vmk_VA va = 0;
        ASSERT_EQ(vmk_MA2VA(ma, DATA_PAGES * PAGE_SIZE, &va), VMK_OK);
        data = (u8 *)va;
    }
    void TearDown() override
    {
        BdevDisk::TearDown();
        if (ma)
            vmk_MemPoolFree(nemi_pool, ma, DATA_PAGES);
    }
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
        ASSERT_EQ(prepare(fp), 0);
        ASSERT_EQ(bd->state.load(), QFTL_STATE_READY);
        ASSERT_NE(bd->dwa, nullptr);
    }
    /* A write of n blocks at lbn from the data run at byte first, in
     * elements of elem bytes; waits for its end. */
    int write(u64 lbn, u32 n, u64 first, u32 elem)
    {
        const u32 bs = (u32)bd->ftl_block, bytes = n * bs;
        std::vector<struct bio_vec> v;
        for (u32 at = 0; at < bytes; at += elem)
            v.push_back({ma + first + at, elem, 0});
        struct bio b;
        bio_init(&b);
        dw_end e;
        b.bi_private = &e;
        b.bi_end_io = dw_record_end;
        b.bi_rw = BIO_RW_WRITE;
        b.bi_sector = lbn * (bs / 512);
        b.bi_size = bytes;
        b.bi_vcnt = b.bi_max_vecs = (u16)v.size();
        b.bi_io_vec = b.bi_cur_vec = v.data();
        EXPECT_EQ(pxm_bdev_make_request(bd, &b), 0);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!e.calls.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        EXPECT_EQ(e.calls.load(), 1);
        return e.err.load();
    }
    /* The block lbn maps to, read back from flash. */
    std::vector<u8> read_back(u64 lbn)
    {
        u32 cls = 0, pbn = 0, seq = 0, refs = 0, dattr = 0;
        EXPECT_EQ(qftl_btu_get_map(bd->ftl, 0, lbn, 0, &cls, &pbn, &seq, &refs, 0, &dattr), 0);
        EXPECT_NE(pbn, 0u) << "lbn " << lbn << " is mapped";
        const u64 bs = bd->ftl_block, wbs = bd->params.write_block_size;
        const u64 off = (u64)pbn * bs;
        std::vector<u8> wb;
        EXPECT_EQ(raw_read(off - off % wbs, wb), 0) << "pbn " << pbn;
        return std::vector<u8>(wb.begin() + (long)(off % wbs), wb.begin() + (long)(off % wbs + bs));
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

    vmk_MA ma = 0;
    u8 *data = nullptr;
};

/* Every acknowledged whole-block write reads back exactly, from one block
 * to the largest request, at many offsets and element sizes, with RAID on
 * and off and every attribute type. The forced commit then leaves every
 * context free and pads the blocks it takes away. */
TEST_F(BdevDw, WholeBlockWritesReadBack)
{
    struct cfg {
        u32 raid, attr;
    } const cfgs[] = {{0, 0}, {1, 0}, {1, 1}, {0, 2}, {1, 2}};
    for (const cfg &c : cfgs) {
        SCOPED_TRACE("raid " + std::to_string(c.raid) + " attr " + std::to_string(c.attr));
        ASSERT_NO_FATAL_FAILURE(up(c.raid, c.attr));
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
            memcpy(data + first, d.data(), d.size());
            ASSERT_EQ(write(w.lbn, w.n, first, w.elem), 0) << dump_log();
            /* The host has its buffer back: what is in flight must not
             * depend on it. */
            memset(data + first, 0xA5, d.size());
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
        }
        EXPECT_EQ(word(BST_NIO_ALLOC), word(BST_NIO_FREED));
    }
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
    EXPECT_NE(prepare(fp), 0);
    num_pbns_per_ctx_grp_raid55 = 4;
    EXPECT_EQ(dev_ring_count("PBNs per context group 3 not power-of-2"), 1);
    EXPECT_EQ(bd->dwa, nullptr);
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
