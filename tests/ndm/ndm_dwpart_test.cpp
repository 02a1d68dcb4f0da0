/* Delayed writes of parts of a write block on a model card: a DW-Start,
 * DW-Writes of pieces at any offset, a DW-Commit, each ending through its
 * end_io; then reads of every piece must return what was acknowledged.
 * Through the sub-block form (one unit per piece) and the usb-aggregation
 * form (a piece cut into sector units, a read block per request), on a default card
 * and on a flash-type-5 card, early-terminating and not. */
#include <string>
#include <tuple>
#include <vector>

#include "ndm_wlc_fixture.h"
#include "kplat/dma.h"
#include "sch/src/sch_aggr.h"

namespace {

struct piece {
    u32 off, len;
};

/* One I/O request of many units over one mapped buffer, as an FTL hands a
 * run of sector writes to the aggregated entry. */
struct usb_io {
    static constexpr u32 max_units = 64;
    struct iopool pool {};
    struct zio z {};
    struct iounit iou[max_units] {};
    struct iodesc iod[max_units] {};
    struct msc_req rq[max_units] {};
    struct dmadesc dd {};
    std::atomic<int> ended{0};
    std::vector<u8> buf;
    struct device *dev = nullptr;

    usb_io(struct ndm_zone *zone, struct device *d, u64 wb, const std::vector<piece> &units, const u8 *data)
        : dev(d)
    {
        snprintf(pool.name, sizeof(pool.name), "ztcsch_a0_usb");
        pool.store = MSC_STORE_INLINE;
        z.zone = zone;
        z.pool = &pool;
        z.msc_storage.a.arr = rq;
        z.msc_storage.a.cnt = sizeof(struct msc_req);
        z.max_iounits = z.max_iodescs = z.max_msc_reqs = max_units;
        z.sync_io_waitq_idx = NDM_SYNC_WAITQS;
        z.nio.op = NIO_OP_DW;
        z.nio.flags = NIO_FLAG_USB_IOUS | NIO_FLAG_NO_WLC_STATE;
        z.nio.iou = iou;
        z.nio.iodesc = iod;
        z.nio.wlc_type = -1;
        z.nio.cnt = (s32)units.size();
        INIT_LIST_HEAD(&z.poll_link);
        u32 total = 0;
        for (const piece &p : units)
            total += p.len;
        buf.assign(data, data + total);
        dd.cpuaddr = buf.data();
        dd.dmaaddr = dma_map_single(dev, buf.data(), total, DMA_TO_DEVICE);
        dd.len = total;
        z.nio.dmadesc[0] = &dd;
        u32 at = 0;
        for (size_t k = 0; k < units.size(); k++) {
            iou[k].offset = wb + units[k].off;
            iou[k].len = (s32)units[k].len;
            iou[k].flags = IOU_FLAG_DW_WRITE | IOU_FLAG_PCI_MAPPED;
            iou[k].iodesc = &iod[k];
            iou[k].comp_word = 0xFFFF;
            iod[k].addr = dd.dmaaddr + at;
            iod[k].len = (s32)units[k].len;
            at += units[k].len;
        }
        wcomp::arm(&z.nio, &ended);
    }
    ~usb_io() { dma_unmap_single(dev, dd.dmaaddr, dd.len, DMA_TO_DEVICE); }
};

/* (type-5 card, early write termination) */
class DwPart : public WlcTest, public testing::WithParamInterface<std::tuple<bool, bool>> {
protected:
    void up()
    {
        if (std::get<0>(GetParam())) {
            ASSERT_NO_FATAL_FAILURE(start_wlc());
        } else {
            ASSERT_NO_FATAL_FAILURE(start());
        }
        ASSERT_EQ(set_alts(pg_off(2, 0), pg_off(2, 1)), 0);
        image.assign(zn->wr_data_sz, 0);
    }
    bool ewt() const { return std::get<1>(GetParam()); }

    /* A DW-Start or DW-Commit of the block at wb; its end status. */
    int edge(u64 wb, u32 stage)
    {
        wio *io = make(NIO_OP_DW, wb, (u32)zn->wr_data_sz, stage | (ewt() ? IOU_FLAG_NO_NONEWT : 0));
        if (ndm_submit_io(&io->z.nio, 0))
            return -1;
        return wcomp::wait_end(&io->ended);
    }
    /* Bytes of a piece: its offset and a per-write seed, so that a byte
     * placed at another offset or left from an earlier write shows. */
    void fill(u8 *dst, const piece &p, u32 seed)
    {
        for (u32 i = 0; i < p.len; i++) {
            const u32 x = p.off + i;
            dst[i] = (u8)(x * 7 + (x >> 9) * 13 + seed * 31 + 1);
        }
        memcpy(&image[p.off], dst, p.len);
    }
    int write_piece(u64 wb, const piece &p, u32 seed)
    {
        wio *io = make(NIO_OP_DW, wb + p.off, p.len, IOU_FLAG_DW_WRITE);
        fill(io->buf, p, seed);
        if (ndm_submit_io(&io->z.nio, 0))
            return -1;
        return wcomp::wait_end(&io->ended);
    }
    /* The piece as requests of at most one read block each, every one cut
     * at read-row chunk boundaries into sector units; true when each
     * request of more than one unit went as one aggregated write. */
    int write_usb(u64 wb, const piece &p, u32 seed, bool *aggregated)
    {
        const u32 chunk = (u32)(zn->rd_blk_sz / zn->ncols), per_rq = (u32)zn->rd_blk_sz;
        std::vector<u8> data(p.len);
        fill(data.data(), p, seed);
        *aggregated = true;
        for (u32 base = p.off; base < p.off + p.len; base += per_rq) {
            const u32 stop = std::min(base + per_rq, p.off + p.len);
            std::vector<piece> units;
            for (u32 at = base; at < stop;) {
                u32 n = std::min({512u, stop - at, chunk - at % chunk});
                units.push_back({at, n});
                at += n;
            }
            usbs.push_back(std::make_unique<usb_io>(zn, &cd->pdev->dev, wb, units, &data[base - p.off]));
            usb_io *io = usbs.back().get();
            if (ndm_submit_io(&io->z.nio, 0))
                return -1;
            const int st = wcomp::wait_end(&io->ended);
            if (st)
                return st;
            if (units.size() > 1 && io->z.msc_submitted != 1)
                *aggregated = false;
        }
        return 0;
    }
    /* Every piece reads back as the last write of its bytes left it. */
    void expect_pieces(u64 wb, const std::vector<piece> &ps)
    {
        const u32 rb = (u32)zn->rd_blk_sz;
        for (const piece &p : ps) {
            const u32 first = p.off / rb * rb, last = (p.off + p.len + rb - 1) / rb * rb;
            auto got = read_back(wb + first, last - first);
            ASSERT_EQ(got.size(), (size_t)(last - first));
            u32 bad = 0, first_bad = 0;
            for (u32 i = 0; i < p.len; i++)
                if (got[p.off - first + i] != image[p.off + i] && !bad++)
                    first_bad = i;
            EXPECT_EQ(bad, 0u) << "piece (" << p.off << ", " << p.len << "): first differing byte at " << first_bad;
        }
    }
    /* A TearDown that also unmaps the usb requests' buffers. */
    void TearDown() override
    {
        /* One still in flight keeps its memory: the card may yet use it. */
        for (auto &u : usbs)
            if (wcomp::wait_end(&u->ended) == -1000)
                (void)u.release();
        usbs.clear();
        WlcTest::TearDown();
    }

    std::vector<u8> image;
    std::vector<std::unique_ptr<usb_io>> usbs;
};

struct dw_case {
    const char *name;
    std::vector<piece> writes;      /* one delayed write, in this order */
};

/* The whole data part of a write block: 0 marks it. */
const std::vector<dw_case> kCases = {
    {"512 at 0", {{0, 512}}},
    {"4096 at 0", {{0, 4096}}},
    {"4096 at 4096 after 4096 at 0", {{0, 4096}, {4096, 4096}}},
    {"30720 at 30720", {{30720, 30720}}},
    {"1024 at 60416, the last of the data", {{60416, 1024}}},
    {"1024 across a row, 192 inside a chunk", {{3584, 1024}, {1088, 192}}},
    {"every piece in one delayed write", {{0, 512}, {0, 4096}, {4096, 4096}, {30720, 30720}, {60416, 1024}}},
    {"the whole block", {{0, 0}}},
};

std::vector<piece> resolved(const std::vector<piece> &ws, u32 data)
{
    std::vector<piece> out = ws;
    for (piece &p : out)
        if (!p.len)
            p = {0, data};
    return out;
}

TEST_P(DwPart, SubBlockWritesReadBackWhereAcknowledged)
{
    ASSERT_NO_FATAL_FAILURE(up());
    u32 k = 0;
    for (const dw_case &t : kCases) {
        SCOPED_TRACE(t.name);
        const u64 wb = pg_off(1, k++);
        const auto ws = resolved(t.writes, (u32)zn->wr_data_sz);
        ASSERT_EQ(edge(wb, IOU_FLAG_DW_START), 0);
        u32 seed = 0;
        for (const piece &p : ws)
            ASSERT_EQ(write_piece(wb, p, k * 8 + seed++), 0) << "DW-Write (" << p.off << ", " << p.len << ")";
        ASSERT_EQ(edge(wb, IOU_FLAG_DW_COMMIT), 0);
        ASSERT_FALSE(ndm_dev_frozen(cd));
        ASSERT_NO_FATAL_FAILURE(expect_pieces(wb, ws));
    }
}

TEST_P(DwPart, UsbAggregatedWritesReadBackWhereAcknowledged)
{
    ASSERT_NO_FATAL_FAILURE(up());
    u32 k = 0;
    for (const dw_case &t : kCases) {
        SCOPED_TRACE(t.name);
        const u64 wb = pg_off(1, k++);
        const auto ws = resolved(t.writes, (u32)zn->wr_data_sz);
        ASSERT_EQ(edge(wb, IOU_FLAG_DW_START), 0);
        u32 seed = 0;
        for (const piece &p : ws) {
            bool aggregated = false;
            ASSERT_EQ(write_usb(wb, p, k * 8 + seed++, &aggregated), 0)
                << "DW-Write (" << p.off << ", " << p.len << ")";
            EXPECT_TRUE(aggregated) << "(" << p.off << ", " << p.len << ") went as aggregated writes";
        }
        ASSERT_EQ(edge(wb, IOU_FLAG_DW_COMMIT), 0);
        ASSERT_FALSE(ndm_dev_frozen(cd));
        ASSERT_NO_FATAL_FAILURE(expect_pieces(wb, ws));
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, DwPart, testing::Combine(testing::Bool(), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<bool, bool>> &i) {
                             return std::string(std::get<0>(i.param) ? "Type5" : "Default") +
                                    (std::get<1>(i.param) ? "Ewt" : "NonEwt");
                         });

} // namespace
