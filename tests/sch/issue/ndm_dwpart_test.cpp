/* Delayed writes of parts of a write block on a model card: a DW-Start,
 * DW-Writes of pieces at any offset, a DW-Commit, each ending through its
 * end_io; then reads of every piece must return what was acknowledged.
 * Through the sub-block form (one unit per piece) and the usb-aggregation
 * form (a piece cut into sector units, a read block per request), on a default card
 * and on a flash-type-5 card, early-terminating and not. */
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "ndm_wlc_fixture.h"
#include "kplat/dma.h"
#include "kplat/sched.h"
#include "sch/issue/sch_aggr.h"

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

class DwCard : public WlcTest {
protected:
    void up(bool type5, bool ewt)
    {
        ewt_ = ewt;
        if (type5) {
            ASSERT_NO_FATAL_FAILURE(start_wlc());
        } else {
            ASSERT_NO_FATAL_FAILURE(start());
        }
        ASSERT_EQ(set_alts(pg_off(2, 0), pg_off(2, 1)), 0);
        image.assign(zn->wr_data_sz, 0);
    }

    /* A DW-Start or DW-Commit of the block at wb; its end status. With a
     * host copy, the request carries it as its DMA descriptor, as the FTL
     * hands its buffer of the block to a delayed write. */
    int edge(u64 wb, u32 stage, struct dmadesc *host = nullptr)
    {
        wio *io = make(NIO_OP_DW, wb, (u32)zn->wr_data_sz, stage | (ewt_ ? IOU_FLAG_NO_NONEWT : 0));
        io->z.nio.dmadesc[0] = host;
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
    /* The caller's buffer of the whole block, mapped, as the FTL hands it
     * to a delayed write without early termination. */
    struct dmadesc *host_copy(u32 seed)
    {
        host.assign(zn->wr_data_sz, 0);
        fill(host.data(), {0, (u32)host.size()}, seed);
        hd = {};
        hd.cpuaddr = host.data();
        hd.dmaaddr = dma_map_single(&cd->pdev->dev, host.data(), host.size(), DMA_TO_DEVICE);
        hd.len = host.size();
        return &hd;
    }
    /* DW-Writes of the pieces, their data from the host copy. */
    void write_from_host(u64 wb, const std::vector<piece> &ps)
    {
        for (const piece &p : ps) {
            wio *io = make(NIO_OP_DW, wb + p.off, p.len, IOU_FLAG_DW_WRITE);
            memcpy(io->buf, &host[p.off], p.len);
            ASSERT_EQ(ndm_submit_io(&io->z.nio, 0), 0);
            ASSERT_EQ(wcomp::wait_end(&io->ended), 0) << "DW-Write (" << p.off << ", " << p.len << ")";
        }
    }
    /* Submits io on a thread of its own and waits a bounded time for its
     * end: a freeze parks the submitting thread, and stopping the thread
     * ends the park, so a test that meets one fails instead of hanging. */
    int submit_bounded(wio *io)
    {
        struct task_struct *k = kthread_run(
            [](void *p) { return ndm_submit_io(&static_cast<wio *>(p)->z.nio, 0); }, io, "dwtest_submit");
        if (IS_ERR(k))
            return -1;
        const int st = wcomp::wait_end(&io->ended);
        return kthread_stop(k) ? -1 : st;
    }
    /* One write of the whole block at wb, as a Non-DW-WR or as a delayed
     * write (DW-Start, DW-Write, DW-Commit), bounded; its end status. */
    int write_whole(bool dw, u64 wb, u32 seed)
    {
        const u32 len = (u32)zn->wr_data_sz;
        if (!dw) {
            wio *w = make(NIO_OP_WRITE, wb, len);
            fill(w->buf, {0, len}, seed);
            return submit_bounded(w);
        }
        if (hd.dmaaddr)
            dma_unmap_single(&cd->pdev->dev, hd.dmaaddr, hd.len, DMA_TO_DEVICE);
        struct dmadesc *d = host_copy(seed);
        EXPECT_EQ(edge(wb, IOU_FLAG_DW_START, d), 0);
        write_from_host(wb, {{0, len}});
        wio *c = make(NIO_OP_DW, wb, len, IOU_FLAG_DW_COMMIT);
        c->z.nio.dmadesc[0] = d;
        return submit_bounded(c);
    }
    /* Programs the card counts on slice h of column c's page of wb. */
    u64 programs(u32 c, u32 h, u64 wb)
    {
        hw_exec_page_count n = {};
        EXPECT_EQ(hw_exec_page_counts(card(), slice_page(c, h, wb), &n), 0);
        return n.programs;
    }
    void no_freeze_line()
    {
        for (const auto &l : plat_dmesg_lines())
            if (l.find("frozen state") != std::string::npos)
                ADD_FAILURE() << l;
        EXPECT_FALSE(ndm_dev_frozen(cd));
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
        if (hd.dmaaddr && cd)
            dma_unmap_single(&cd->pdev->dev, hd.dmaaddr, hd.len, DMA_TO_DEVICE);
        WlcTest::TearDown();
    }

    std::vector<u8> image;
    std::vector<std::unique_ptr<usb_io>> usbs;
    bool ewt_ = false;
    std::vector<u8> host;
    struct dmadesc hd = {};
};

/* (type-5 card, early write termination) */
class DwPart : public DwCard, public testing::WithParamInterface<std::tuple<bool, bool>> {
protected:
    void up() { DwCard::up(std::get<0>(GetParam()), std::get<1>(GetParam())); }
    void run_cases(const std::function<int(u64, const piece &, u32)> &write);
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

/* Each case on a block of its own: DW-Start, its DW-Writes through
 * `write` (the piece and a seed; its end status), DW-Commit, then every
 * piece read back. */
void DwPart::run_cases(const std::function<int(u64, const piece &, u32)> &write)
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
            ASSERT_EQ(write(wb, p, k * 8 + seed++), 0) << "DW-Write (" << p.off << ", " << p.len << ")";
        ASSERT_EQ(edge(wb, IOU_FLAG_DW_COMMIT), 0);
        ASSERT_FALSE(ndm_dev_frozen(cd));
        ASSERT_NO_FATAL_FAILURE(expect_pieces(wb, ws));
    }
}

TEST_P(DwPart, SubBlockWritesReadBackWhereAcknowledged)
{
    run_cases([this](u64 wb, const piece &p, u32 seed) { return write_piece(wb, p, seed); });
}

TEST_P(DwPart, UsbAggregatedWritesReadBackWhereAcknowledged)
{
    run_cases([this](u64 wb, const piece &p, u32 seed) {
        bool aggregated = false;
        const int st = write_usb(wb, p, seed, &aggregated);
        EXPECT_TRUE(aggregated) << "(" << p.off << ", " << p.len << ") went as aggregated writes";
        return st;
    });
}

INSTANTIATE_TEST_SUITE_P(Cards, DwPart, testing::Combine(testing::Bool(), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<bool, bool>> &i) {
                             return std::string(std::get<0>(i.param) ? "Type5" : "Default") +
                                    (std::get<1>(i.param) ? "Ewt" : "NonEwt");
                         });

/* One-column delayed writes: the DW-Start and DW-Commit name their column
 * by the read-row chunk their unit starts in, the DW-Writes fill that
 * column's chunks; every piece then reads back from its chunk. Only the
 * chunks written are read: the other columns of the page stay erased. */
TEST_F(DwCard, OneColumnDelayedWritesReadBackFromTheirColumn)
{
    ASSERT_NO_FATAL_FAILURE(up(false, true));
    const u32 rb = (u32)zn->rd_blk_sz, chunk = rb / zn->ncols, rows = (u32)(zn->wr_data_sz / rb);
    const u32 last = zn->ncols - 1;
    struct cpiece {
        u32 row, at, len;       /* inside the column's chunk of the row */
    };
    struct col_case {
        const char *name;
        u32 col;
        std::vector<cpiece> writes;     /* an empty list: every row whole */
    };
    const col_case cases[] = {
        {"column 0, every row", 0, {}},
        {"column 1, every row", 1, {}},
        {"the last column, every row", last, {}},
        {"column 2, pieces inside chunks", 2, {{0, 0, 512}, {rows / 2, 512, 512}, {rows - 1, 0, chunk}}},
    };
    u32 k = 0;
    for (const col_case &t : cases) {
        SCOPED_TRACE(t.name);
        /* A fresh erase block: each column programs its pages in order. */
        const u64 wb = pg_off(4 + k++, 0);
        std::vector<piece> ps;
        if (t.writes.empty())
            for (u32 r = 0; r < rows; r++)
                ps.push_back({r * rb + t.col * chunk, chunk});
        for (const cpiece &c : t.writes)
            ps.push_back({c.row * rb + t.col * chunk + c.at, c.len});
        auto one_col = [&](u32 stage) {
            return submit_bounded(make(NIO_OP_DW, wb + t.col * chunk, chunk, stage | IOU_FLAG_ONESCH));
        };
        ASSERT_EQ(one_col(IOU_FLAG_DW_START), 0);
        u32 seed = 0;
        for (const piece &p : ps) {
            wio *io = make(NIO_OP_DW, wb + p.off, p.len, IOU_FLAG_DW_WRITE | IOU_FLAG_ONESCH);
            fill(io->buf, p, k * 32 + seed++);
            ASSERT_EQ(submit_bounded(io), 0) << "DW-Write (" << p.off << ", " << p.len << ")";
        }
        ASSERT_EQ(one_col(IOU_FLAG_DW_COMMIT), 0);
        no_freeze_line();
        for (const piece &p : ps) {
            wio *r = make(NIO_OP_READ, wb + p.off, p.len);
            memset(r->buf, 0, p.len);
            ASSERT_EQ(submit_bounded(r), 0) << "read (" << p.off << ", " << p.len << ")";
            EXPECT_EQ(memcmp(r->buf, &image[p.off], p.len), 0) << "piece (" << p.off << ", " << p.len << ")";
        }
    }
}

/* A single-plane delayed write whose skip mask covers one column: the
 * start, the writes of the other columns and the commit all succeed, the
 * left-out column is programmed neither in the request's block nor in the
 * other plane's, and every written piece reads back. */
TEST_F(DwCard, OnePlaneDelayedWriteLeavesOutTheColumnItsMaskCovers)
{
    ASSERT_NO_FATAL_FAILURE(up(false, true));
    const u32 rb = (u32)zn->rd_blk_sz, chunk = rb / zn->ncols, rows = (u32)(zn->wr_data_sz / rb);
    for (u32 c : {0u, zn->ncols - 1}) {
        SCOPED_TRACE(c);
        const u64 wb = pg_off(6 + c, 0);
        auto edge_skip = [&](u32 stage) {
            wio *io = make(NIO_OP_DW, wb, (u32)zn->wr_data_sz, stage | IOU_FLAG_NO_NONEWT | IOU_FLAG_SKIP_SLICE);
            io->iou.skip_slice_mask[0] = (u8)(3u << (2 * c));
            return submit_bounded(io);
        };
        plat_dmesg_clear();
        ASSERT_EQ(edge_skip(IOU_FLAG_DW_START), 0);
        std::vector<piece> ps;
        for (u32 r = 0; r < rows; r++)
            for (u32 k = 0; k < zn->ncols; k++)
                if (k != c)
                    ps.push_back({r * rb + k * chunk, chunk});
        u32 seed = 0;
        for (const piece &p : ps) {
            wio *io = make(NIO_OP_DW, wb + p.off, p.len, IOU_FLAG_DW_WRITE);
            fill(io->buf, p, 40 + seed++);
            ASSERT_EQ(submit_bounded(io), 0) << "DW-Write (" << p.off << ", " << p.len << ")";
        }
        ASSERT_EQ(edge_skip(IOU_FLAG_DW_COMMIT), 0);
        no_freeze_line();
        EXPECT_EQ(count_lines("invalid block"), 0);
        for (u32 h = 0; h < 2; h++) {
            EXPECT_EQ(programs(c, h, wb), 0u) << "slice half " << h << " of the left-out column";
            hw_exec_page other = slice_page(c, h, wb);
            other.row = hw_exec_row(card(), hc, other.slice, md->cols[c].schan, zn->blk_base[2] + blk_of(wb));
            hw_exec_page_count n = {};
            ASSERT_EQ(hw_exec_page_counts(card(), other, &n), 0);
            EXPECT_EQ(n.programs, 0u) << "the other plane's block, slice half " << h;
        }
        for (const piece &p : ps) {
            wio *r = make(NIO_OP_READ, wb + p.off, p.len);
            memset(r->buf, 0, p.len);
            ASSERT_EQ(submit_bounded(r), 0) << "read (" << p.off << ", " << p.len << ")";
            EXPECT_EQ(memcmp(r->buf, &image[p.off], p.len), 0) << "piece (" << p.off << ", " << p.len << ")";
        }
    }
}

/* A delayed write without early termination names the caller's buffer of
 * its block at its start: until the commit that buffer is the page's copy,
 * and a read of the open page is served from it; after the commit the
 * same bytes come from flash. */
TEST_F(DwCard, NonEwtOpenPageReadsFromTheCallersBuffer)
{
    ASSERT_NO_FATAL_FAILURE(up(false, false));
    const u32 len = (u32)zn->wr_data_sz;
    const u64 wb = pg_off(1, 0);
    struct dmadesc *d = host_copy(5);

    ASSERT_EQ(edge(wb, IOU_FLAG_DW_START, d), 0);
    ASSERT_EQ(md->dw_tbl[0].non_ewt, 1u) << "the default delayed write runs without early termination";
    ASSERT_NO_FATAL_FAILURE(write_from_host(wb, {{0, 4096}, {4096, len - 4096}}));
    const u64 copies = ic->rd_ovl[2];
    ASSERT_NO_FATAL_FAILURE(expect_pieces(wb, {{0, len}})) << "open page";
    EXPECT_GT(ic->rd_ovl[2], copies) << "served from the caller's buffer";
    no_freeze_line();
    ASSERT_EQ(edge(wb, IOU_FLAG_DW_COMMIT, d), 0);
    ASSERT_NO_FATAL_FAILURE(expect_pieces(wb, {{0, len}})) << "committed page";
    no_freeze_line();
}

/* The home program of a delayed write without early termination fails.
 * Nothing puts its data at an alternate, so the commit fails and its
 * status names the failed block, never an alternate (the caller would take
 * that as kept); the card stays up and the DU takes the next delayed
 * write, which reads back. */
TEST_F(DwCard, NonEwtHomeProgramFailureFailsTheCommit)
{
    ASSERT_NO_FATAL_FAILURE(up(false, false));
    const u32 len = (u32)zn->wr_data_sz;
    const u64 wb = pg_off(1, 0), next = pg_off(3, 0);
    struct dmadesc *d = host_copy(9);
    ASSERT_EQ(hw_exec_set_program_fault(card(), HW_EXEC_PROG_PAGE, slice_page(0, 0, wb)), 0);

    ASSERT_EQ(edge(wb, IOU_FLAG_DW_START, d), 0);
    ASSERT_EQ(md->dw_tbl[0].non_ewt, 1u);
    ASSERT_NO_FATAL_FAILURE(write_from_host(wb, {{0, len}}));
    wio *c = make(NIO_OP_DW, wb, len, IOU_FLAG_DW_COMMIT);
    c->z.nio.dmadesc[0] = d;
    ASSERT_EQ(ndm_submit_io(&c->z.nio, 0), 0);
    const int st = wcomp::wait_end(&c->ended);
    hw_exec_clear_faults(card());
    ASSERT_NE(st, -1000) << "the commit ends";
    EXPECT_NE(st, 0) << "no alternate holds the data";
    EXPECT_EQ(c->iou.p0_status & 0x7F, 9) << "the failed block, not an alternate";
    no_freeze_line();
    EXPECT_EQ(md->dw_info[0].st, (u32)MSCB_DW_IDLE);

    dma_unmap_single(&cd->pdev->dev, hd.dmaaddr, hd.len, DMA_TO_DEVICE);
    d = host_copy(10);
    ASSERT_EQ(edge(next, IOU_FLAG_DW_START, d), 0);
    ASSERT_NO_FATAL_FAILURE(write_from_host(next, {{0, len}}));
    ASSERT_EQ(edge(next, IOU_FLAG_DW_COMMIT, d), 0);
    ASSERT_NO_FATAL_FAILURE(expect_pieces(next, {{0, len}}));
    no_freeze_line();
}

} // namespace

namespace {

/* A Non-DW-WR whose program fails leaves its page unprogrammed, so the next
 * write block of that erase block can no longer be programmed in order. A
 * write there must still end: a Non-DW-WR with an error, a delayed write
 * with each stage ended and its commit failed (no alternate holds it, with
 * early termination or without), the erase of the block after it ends, and
 * the card stays up. */
TEST_F(DwCard, WritesAfterAFailedProgramInTheirEraseBlockEnd)
{
    ASSERT_NO_FATAL_FAILURE(up(false, false));
    const u32 len = (u32)zn->wr_data_sz;
    struct row {
        const char *name;
        bool dw, ewt;
    };
    const row rows[] = {{"Non-DW-WR", false, false}, {"delayed write", true, false}, {"early-terminating", true, true}};
    u32 eb = 3;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const u64 wb0 = pg_off(eb, 0), wb1 = pg_off(eb, 1);
        /* The FTL then erases the block to retire or reuse it: that ends too. */
        auto erase_ends = [&, at = pg_off(eb, 0)] {
            wio *e = make(NIO_OP_ERASE, at, (u32)zn->er_blk_sz);
            ASSERT_EQ(ndm_submit_io(&e->z.nio, 0), 0);
            EXPECT_EQ(wcomp::wait_end(&e->ended), 0) << "the erase after it";
            no_freeze_line();
        };
        eb++;
        ASSERT_EQ(hw_exec_set_program_fault(card(), HW_EXEC_PROG_PAGE, slice_page(0, 0, wb0)), 0);
        wio *w = make(NIO_OP_WRITE, wb0, len);
        ASSERT_EQ(ndm_submit_io(&w->z.nio, 0), 0);
        const int failed = wcomp::wait_end(&w->ended);
        hw_exec_clear_faults(card());
        ASSERT_NE(failed, -1000) << "the failed Non-DW-WR ends";
        ASSERT_NE(failed, 0) << "and says so";

        if (!r.dw) {
            wio *n = make(NIO_OP_WRITE, wb1, len);
            ASSERT_EQ(ndm_submit_io(&n->z.nio, 0), 0);
            const int st = wcomp::wait_end(&n->ended);
            EXPECT_NE(st, -1000) << "the next Non-DW-WR ends";
            EXPECT_NE(st, 0) << "its first column cannot be programmed out of order";
            no_freeze_line();
            erase_ends();
            continue;
        }
        ewt_ = r.ewt;
        struct dmadesc *d = host_copy(eb);
        ASSERT_EQ(edge(wb1, IOU_FLAG_DW_START, d), 0);
        ASSERT_EQ(md->dw_tbl[0].non_ewt, r.ewt ? 0u : 1u);
        ASSERT_NO_FATAL_FAILURE(write_from_host(wb1, {{0, len}}));
        wio *c = make(NIO_OP_DW, wb1, len, IOU_FLAG_DW_COMMIT | (r.ewt ? IOU_FLAG_NO_NONEWT : 0));
        c->z.nio.dmadesc[0] = d;
        ASSERT_EQ(ndm_submit_io(&c->z.nio, 0), 0);
        const int st = wcomp::wait_end(&c->ended);
        ASSERT_NE(st, -1000) << "the commit ends";
        no_freeze_line();
        /* Not a program cut short: nothing to terminate, the block fails. */
        EXPECT_NE(st, 0);
        EXPECT_EQ(md->dw_info[0].st, (u32)MSCB_DW_IDLE) << "ready for the next delayed write";
        no_freeze_line();
        erase_ends();
    }
}

} // namespace

namespace {

/* A program that fails in every column writes nothing: the card takes
 * that write block again next, and so must the scheduler's write-order
 * check (with the check on, as the FTL writes). The same write block,
 * written again in the same form, and the next one after it read back,
 * and the card never freezes. */
TEST_F(DwCard, AWriteBlockWhoseProgramFailedEverywhereIsWrittenAgainInOrder)
{
    ASSERT_NO_FATAL_FAILURE(up(false, false));
    const u32 len = (u32)zn->wr_data_sz;
    u32 eb = 8, seed = 20;
    for (const bool dw : {false, true}) {
        SCOPED_TRACE(dw ? "delayed write" : "Non-DW-WR");
        const u64 wb0 = pg_off(eb, 0), wb1 = pg_off(eb, 1);
        eb++;
        /* One write of the block at wb in the form of the row; its status. */
        auto write = [&](u64 wb) { return write_whole(dw, wb, seed++); };
        for (u32 c = 0; c < zn->ncols; c++)
            for (u32 h = 0; h < 2; h++)
                ASSERT_EQ(hw_exec_set_program_fault(card(), HW_EXEC_PROG_PAGE, slice_page(c, h, wb0)), 0);
        const int failed = write(wb0);
        hw_exec_clear_faults(card());
        ASSERT_NE(failed, -1000) << "the failed write ends";
        ASSERT_NE(failed, 0) << "and says so";
        for (u32 c = 0; c < zn->ncols; c++)
            for (u32 h = 0; h < 2; h++)
                EXPECT_EQ(programs(c, h, wb0), 0u) << "column " << c << " slice " << h << " kept erased";
        no_freeze_line();

        ASSERT_EQ(write(wb0), 0) << "the same write block again";
        no_freeze_line();
        ASSERT_NO_FATAL_FAILURE(expect_pieces(wb0, {{0, len}}));
        ASSERT_EQ(write(wb1), 0) << "the next write block";
        no_freeze_line();
        ASSERT_NO_FATAL_FAILURE(expect_pieces(wb1, {{0, len}}));
    }
}

} // namespace

namespace {

/* A program that fails on one slice of every column leaves the card with
 * the other slice written: the failed slices take that write block again,
 * the written ones the next. The scheduler's write-order check lets
 * either come (with the check on, as the FTL writes): the same write block
 * again ends with the card's refusal of the written slices, and then the
 * next one is written whole and reads back; the next one straight after
 * the failure ends with the refusal of the failed slices. The card never
 * freezes. */
TEST_F(DwCard, AWriteBlockThatOneSliceOfEachColumnTookMayComeAgainOrBeFollowed)
{
    ASSERT_NO_FATAL_FAILURE(up(false, false));
    const u32 len = (u32)zn->wr_data_sz;
    u32 eb = 12, seed = 40;
    const struct {
        const char *name;
        bool dw, again;
    } rows[] = {{"Non-DW-WR, again", false, true},
                {"Non-DW-WR, the next", false, false},
                {"delayed write, again", true, true},
                {"delayed write, the next", true, false}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const u64 wb0 = pg_off(eb, 0), wb1 = pg_off(eb, 1);
        eb++;
        auto write = [&](u64 wb) { return write_whole(r.dw, wb, seed++); };
        for (u32 c = 0; c < zn->ncols; c++)
            ASSERT_EQ(hw_exec_set_program_fault(card(), HW_EXEC_PROG_PAGE, slice_page(c, 0, wb0)), 0);
        const int failed = write(wb0);
        hw_exec_clear_faults(card());
        ASSERT_NE(failed, -1000) << "the failed write ends";
        ASSERT_NE(failed, 0) << "and says so";
        for (u32 c = 0; c < zn->ncols; c++) {
            EXPECT_EQ(programs(c, 0, wb0), 0u) << "column " << c << " failed slice";
            EXPECT_EQ(programs(c, 1, wb0), 1u) << "column " << c << " written slice";
        }
        no_freeze_line();

        const int st = write(r.again ? wb0 : wb1);
        ASSERT_NE(st, -1000) << "the write after it ends";
        EXPECT_NE(st, 0) << "a slice of each column refuses it";
        no_freeze_line();
        for (u32 c = 0; c < zn->ncols; c++) {
            if (r.again) {
                EXPECT_EQ(programs(c, 0, wb0), 1u) << "column " << c << " failed slice, now written";
                EXPECT_EQ(programs(c, 1, wb0), 1u) << "column " << c << " written slice, refused";
            } else {
                EXPECT_EQ(programs(c, 0, wb1), 0u) << "column " << c << " out of order on the failed slice";
                EXPECT_EQ(programs(c, 1, wb1), 1u) << "column " << c;
            }
        }
        if (!r.again)
            continue;
        ASSERT_EQ(write(wb1), 0) << "the next write block, whole";
        no_freeze_line();
        ASSERT_NO_FATAL_FAILURE(expect_pieces(wb1, {{0, len}}));
    }
}

} // namespace

namespace {

/* The same when only some columns of the write block failed: the columns
 * that took it whole refuse it again on both slices, as the card refuses
 * a page already programmed, and still take the next one. Either form may
 * come after the failure without a freeze. */
TEST_F(DwCard, AWriteBlockThatOnlySomeColumnsFailedMayComeAgainWhole)
{
    ASSERT_NO_FATAL_FAILURE(up(false, false));
    ASSERT_GT(zn->ncols, 1u) << "columns written whole beside the failed one";
    const u32 len = (u32)zn->wr_data_sz;
    u32 eb = 20, seed = 60;
    enum kind { SPLIT_AGAIN, SPLIT_NEXT, FAILED_AGAIN };
    const struct {
        const char *name;
        bool dw;
        kind k;
    } rows[] = {{"Non-DW-WR, one column split, again", false, SPLIT_AGAIN},
                {"Non-DW-WR, one column split, the next", false, SPLIT_NEXT},
                {"Non-DW-WR, one column failed, again", false, FAILED_AGAIN},
                {"delayed write, one column split, again", true, SPLIT_AGAIN},
                {"delayed write, one column split, the next", true, SPLIT_NEXT},
                {"delayed write, one column failed, again", true, FAILED_AGAIN}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const u64 wb0 = pg_off(eb, 0), wb1 = pg_off(eb, 1);
        eb++;
        auto write = [&](u64 wb) { return write_whole(r.dw, wb, seed++); };
        ASSERT_EQ(hw_exec_set_program_fault(card(), HW_EXEC_PROG_PAGE, slice_page(0, 0, wb0)), 0);
        if (r.k == FAILED_AGAIN) {
            ASSERT_EQ(hw_exec_set_program_fault(card(), HW_EXEC_PROG_PAGE, slice_page(0, 1, wb0)), 0);
        }
        const int failed = write(wb0);
        hw_exec_clear_faults(card());
        ASSERT_NE(failed, -1000) << "the failed write ends";
        ASSERT_NE(failed, 0) << "and says so";
        EXPECT_EQ(programs(0, 0, wb0), 0u);
        EXPECT_EQ(programs(0, 1, wb0), r.k == FAILED_AGAIN ? 0u : 1u);
        for (u32 c = 1; c < zn->ncols; c++)
            for (u32 h = 0; h < 2; h++)
                EXPECT_EQ(programs(c, h, wb0), 1u) << "column " << c << " slice " << h << " written";
        no_freeze_line();

        const bool again = r.k != SPLIT_NEXT;
        const int st = write(again ? wb0 : wb1);
        ASSERT_NE(st, -1000) << "the write after it ends";
        EXPECT_NE(st, 0) << "written slices refuse it";
        no_freeze_line();
        if (again) {
            for (u32 c = 0; c < zn->ncols; c++)
                for (u32 h = 0; h < 2; h++)
                    EXPECT_EQ(programs(c, h, wb0), 1u) << "column " << c << " slice " << h << " written once";
        } else {
            EXPECT_EQ(programs(0, 0, wb1), 0u) << "out of order on the failed slice";
            EXPECT_EQ(programs(0, 1, wb1), 1u);
            for (u32 c = 1; c < zn->ncols; c++)
                for (u32 h = 0; h < 2; h++)
                    EXPECT_EQ(programs(c, h, wb1), 1u) << "column " << c << " slice " << h;
            continue;
        }
        ASSERT_EQ(write(wb1), 0) << "the next write block, whole";
        no_freeze_line();
        ASSERT_NO_FATAL_FAILURE(expect_pieces(wb1, {{0, len}}));
    }
}

} // namespace
