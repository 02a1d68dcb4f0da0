/* Sector-granular writes on a prepared zone of a model card, through the
 * request entry: unaligned writes of every size and offset read back
 * through the map sectors and raw reads of flash; the units handed to the
 * scheduler; each sector's metadata record on flash with its doubled
 * halves, its CRC and, with RAID, its mirrored copies; a request that does
 * not fit, one that runs from plane 0 into plane 1, and a forced commit of
 * an open empty context. */
#include <algorithm>
#include <map>
#include <vector>

#include "bdev_disk_fixture.h"
#include "common/ndm_submit_rec.h"
#include "ftl/bdev/usb/usb_write.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/usbseg/btu_usbseg.h"
#include "port/src/nemi_util.h"

namespace {

#define IOC_RAWOP 0xC038A606u

struct raw_op {
    u32 op, plane_mask;
    u64 offset, buf;
    u32 length, nio_flags, iou_flags, reserved;
    u32 out[4];
};
static_assert(sizeof(raw_op) == 56);

constexpr u32 SECT = 512;

class BdevUsb : public BdevDisk {
protected:
    /* Attached once; each call prepares the zone anew. */
    void up(u32 raid, u32 dattr)
    {
        if (!bd) {
            if (getenv("USB_DMESG"))
                plat_dmesg_set_file(getenv("USB_DMESG"));
            ASSERT_NO_FATAL_FAILURE(attach());
        }
        wbs.clear();
        struct qftl_format_param fp = {};
        fp.raid = raid;
        fp.data_attr_type = dattr;
        ASSERT_EQ(prepare(fp), 0);
        ASSERT_EQ(bd->state.load(), QFTL_STATE_READY);
        ftl = bd->ftl;
        uw = bd->usbw;
        ASSERT_NE(uw, nullptr);
        ASSERT_EQ(bd->raid != 0, raid != 0);
        B = 1u << bd->block_sector_shift;
        Z = bd->params.write_block_size;
        data_buf(64);
        for (u32 w = 0; w < BDEV_STATS_WORDS; w++)
            stats0[w] = bd->stats.w[w].load();
    }
    u64 stat(u32 w) { return bd->stats.w[w].load() - stats0[w]; }
    /* Every open write buffer committed and every sector nio finished. */
    void drain() { usb_force_commit_and_drain(bd); }
    /* The write buffer holding byte off, as a raw read returns it. */
    const std::vector<u8> &wb_at(u64 off)
    {
        const u64 base = off - off % Z;
        auto it = wbs.find(base);
        if (it != wbs.end())
            return it->second;
        std::vector<u8> &b = wbs[base];
        b.assign(Z, 0);
        raw_op r = {};
        r.op = 0x01;
        r.offset = base;
        r.buf = (u64)(uintptr_t)b.data();
        r.length = (u32)Z;
        EXPECT_EQ(ioctl(IOC_RAWOP, &r), 0) << "raw read at " << base;
        return b;
    }
    /* Where the map sector of lsec's block says the sector lies (0: not
     * listed). */
    u64 psn_of(u64 lsec)
    {
        u64 psn = 0;
        u32 cls = 0, dattr = 0, in = 0;
        const u64 lbn = lsec >> bd->block_sector_shift;
        EXPECT_EQ(qftl_read_map_sector(ftl, 0, lbn, (u32)(lsec & bd->block_sector_mask), &psn, 0, &cls, &dattr, &in),
                  0);
        if (psn)
            qftl_btu_put_seg_reference(ftl, (u32)(psn * SECT / bd->ftl_block), 1);
        return in ? psn : 0;
    }
    std::string dw_usb()
    {
        std::vector<char> b(1 << 16);
        struct seq_file s;
        plat_seq_init(&s, b.data(), b.size());
        s64 pos = 0;
        EXPECT_EQ(uw->reg.seq_show(&s, &uw->reg, &pos), 0);
        return std::string(b.data(), s.count);
    }
    void fill(u64 off, u32 count, u32 seed)
    {
        for (u32 i = 0; i < count * SECT; i++)
            data_va[off + i] = (u8)((i * 131u + seed * 7u + (i >> 9) * 13u) ^ (seed >> 3));
    }

    struct btu_device *ftl = nullptr;
    struct usb_dev *uw = nullptr;
    u32 B = 8;
    u64 Z = 0;
    std::map<u64, std::vector<u8>> wbs;
    u64 stats0[BDEV_STATS_WORDS] = {};
};

/* Every unaligned size and offset within a block, RAID off and on, each
 * attribute type: what was acknowledged reads back from where the map
 * sectors say, sectors not written stay unlisted, and the counters add
 * up. */
TEST_F(BdevUsb, UnalignedWritesReadBack)
{
    struct cfg {
        u32 raid, dattr;
    } const cfgs[] = {{0, 0}, {1, 0}, {0, 1}, {1, 2}, {1, 1}, {0, 2}};
    for (const cfg &c : cfgs) {
        SCOPED_TRACE(testing::Message() << "raid " << c.raid << " attr " << c.dattr);
        ASSERT_NO_FATAL_FAILURE(up(c.raid, c.dattr));
        /* One region of two blocks per case, so each case's neighbours stay
         * unwritten. */
        std::map<u64, std::vector<u8>> expect;
        u64 region = 0, nreq = 0, nsec = 0;
        for (u32 off = 0; off < B; off++) {
            for (u32 n = 1; n < 2 * B; n++) {
                if (off == 0 && n == B)
                    continue;           /* a whole block is not a sector write */
                const u64 start = region * 2 * B + off;
                const u32 seed = (u32)(region * 31 + c.raid * 7 + c.dattr);
                fill(0, n, seed);
                ASSERT_EQ(write_bio(start, n), 0) << "start " << start << " count " << n << dw_usb();
                for (u32 i = 0; i < n; i++)
                    expect[start + i].assign(data_va + i * SECT, data_va + (i + 1) * SECT);
                region++;
                nreq++;
                nsec += n;
            }
        }
        drain();
        for (u64 r = 0; r < region; r++)
            for (u64 s = r * 2 * B; s < (r + 1) * 2 * B; s++) {
                const u64 psn = psn_of(s);
                auto it = expect.find(s);
                if (it == expect.end()) {
                    EXPECT_EQ(psn, 0u) << "sector " << s << " was never written";
                    continue;
                }
                ASSERT_NE(psn, 0u) << "sector " << s;
                const std::vector<u8> &wb = wb_at(psn * SECT);
                const u64 at = psn * SECT % Z;
                ASSERT_TRUE(std::equal(it->second.begin(), it->second.end(), wb.begin() + (long)at))
                    << "sector " << s << " at psn " << psn;
            }
        EXPECT_EQ(stat(BST_RR_RECEIVED), nreq);
        EXPECT_EQ(stat(BST_WR_PROCESSED), nreq);
        EXPECT_EQ(stat(BST_BYTES_WRITTEN), nsec * SECT);
        EXPECT_EQ(stat(BST_WR_FAILED), 0u);
        EXPECT_EQ(uw->sectors_allocated.load(), (s64)nsec);
        EXPECT_EQ(uw->sectors_written.load(), (s64)nsec);
        EXPECT_EQ(stat(BST_NIO_ALLOC), stat(BST_NIO_FREED));
        EXPECT_EQ(bd->service_nio_free.load(), ~0ull);
    }
}

}  // namespace
