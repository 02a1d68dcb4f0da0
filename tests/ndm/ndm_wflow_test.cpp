/* Writes the way a user of the stack runs them: a model card brought up by
 * the per-card initialisation with an FTL stand-in, formatted, then write
 * requests through ndm_submit_io with the real entry, write queue, workers
 * and issue routines, the card model executing them, and the completion
 * stand-in making the updates completion would make; then reads of what
 * was written. */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "ndm_fixture.h"
#include "ndm_wcomp.h"
#include "gen2/hw_exec.h"
#include "gen2/hw_rings.h"
#include "kplat/dma.h"
#include "sch/src/lbn2pbn.h"
#include "sch/src/ndm_init.h"
#include "sch/src/ndm_lifecycle.h"
#include "sch/src/ndm_mgmt.h"
#include "sch/src/ndm_proc.h"
#include "sch/src/ndm_registry.h"
#include "sch/src/sch_svc.h"
#include "sch/src/sch_dev_state.h"
#include "sch/src/sch_entry.h"
#include "sch/src/sch_issue.h"
#include "sch/src/submit.h"

namespace {

// Runs delayed and plain writes through ndm_submit_io on a formatted model card, then checks both
// the ops the card executed and the bytes that reads return. start() plugs the card, registers the
// two callbacks, initialises and formats; the zone reaches the tests through ftl, which
// ftl_zone_init fills. Each wio owns its request, descriptors and buffer and stays in ios until
// teardown, since the card and the queues refer to them by address. Progress is judged from
// WriteComp's counts per request and from the execution log, not from end_io. TearDown has to
// quiet the card and empty the completion queues before it shuts the device down and frees the
// requests.
struct ftl_standin {
    struct ndm_zone *zone = nullptr;
} ftl;

int ftl_zone_init(struct ndm_zone *zone, u32, u32, void *, u32)
{
    ftl.zone = zone;
    return 0;
}
int ftl_init_comp(u32, u32, struct ndm_dev *) { return 0; }

// Bits of an op's w0, all inside the byte that kClass masks. Within that byte kNand is 0x80,
// kDmaWr 0x40, kB52 0x10 and kFinal 0x08, so the 0x98 checked below is kNand, kB52 and kFinal
// together.
constexpr u64 kNand = 1ull << 55, kDmaWr = 1ull << 54, kB52 = 1ull << 52, kFinal = 1ull << 51;
constexpr u64 kClass = 0x00FF000000000000ull;

/* One I/O request of one unit and one buffer, as a pool object holds it. */
struct wio {
    static constexpr u32 max_reqs = 8;
    struct iopool pool {};
    struct zio z {};
    struct iounit iou {};
    struct iodesc iod {};
    struct msc_req rq[max_reqs] {};
    u8 *buf = nullptr;
    u32 len = 0;

    // The zio, unit and descriptor point at one another and at the pool and request array in this
    // same object, so a wio must not be moved or copied. make() therefore keeps each behind a
    // unique_ptr, and growth of the vector leaves it in place.
    wio(struct ndm_zone *zone, u32 op, u64 offset, u32 length, u32 iou_flags)
    {
        snprintf(pool.name, sizeof(pool.name), "ztcsch_a0_wflow");
        pool.store = MSC_STORE_INLINE;
        z.zone = zone;
        z.pool = &pool;
        z.msc_storage.a.arr = rq;
        // With inline storage cnt is given the size of one msc_req, not the number of entries; the
        // capacity goes in max_msc_reqs.
        z.msc_storage.a.cnt = sizeof(struct msc_req);
        z.max_iounits = z.max_iodescs = 1;
        z.max_msc_reqs = max_reqs;
        z.sync_io_waitq_idx = NDM_SYNC_WAITQS;
        z.nio.op = op;
        z.nio.iou = &iou;
        z.nio.iodesc = &iod;
        z.nio.wlc_type = -1;
        z.nio.cnt = 1;
        z.nio.flags = NIO_FLAG_NO_WLC_STATE;
        // Does nothing: completion is observed through WriteComp and the log instead.
        z.nio.end_io = [](struct nio *, int) {};
        INIT_LIST_HEAD(&z.poll_link);
        len = length;
        // The size is rounded up to whole 4096-byte pages to suit the alignment: a length of 5000
        // allocates 8192. Just the first length bytes are filled and described to the request.
        buf = static_cast<u8 *>(aligned_alloc(4096, (length + 4095) & ~4095u));
        memset(buf, 0xA5, length);
        iou.offset = offset;
        iou.len = (s32)length;
        iou.flags = iou_flags;
        iou.iodesc = &iod;
        iou.comp_word = 0xFFFF;
        iod.addr = (u64)(uintptr_t)buf;
        iod.len = (s32)length;
    }
    ~wio() { free(buf); }
};

class WFlow : public NdmTest {
protected:
    void SetUp() override
    {
        NdmTest::SetUp();
        ndm_registry_reset();
        // Cleared so that a non-null zone in start() proves the callback ran in this test and is
        // no leftover of an earlier one.
        ftl = {};
        saved_dma = dma_mode;
    }
    void TearDown() override
    {
        // cd is null when the test never got a device; the card steps are then skipped and just
        // the registrations and globals are undone.
        if (cd) {
            if (card()) {
                // Waits first, because the card may still be moving data into buffers that are
                // unmapped and freed below.
                EXPECT_TRUE(hw_rings_wait_idle(card(), 10000));
            }
            // read_back() syncs its buffers but leaves them mapped, so the mappings of the reads
            // are released here, while the device still exists. RQF_MAPPED picks out the requests
            // that hold one.
            for (auto &io : ios)
                if (io->z.nio.op == NIO_OP_READ)
                    for (u32 k = 0; k < io->z.msc_submitted && k < wio::max_reqs; k++)
                        if (io->rq[k].rflags & RQF_MAPPED)
                            dma_unmap_single(&cd->pdev->dev, io->rq[k].dmadesc.dmaaddr, io->rq[k].len,
                                             DMA_FROM_DEVICE);
            struct comp_state *cs = &sds->comp;
            // Requests still on the completion queues are popped and dropped, so that no queue
            // points into a wio once ios is cleared.
            for (u32 i = 0; i < cs->num_nodes; i++)
                for (u32 q = 0; q < cs->nodes[i]->nqueues; q++)
                    while (mpscq_pop(&cs->nodes[i]->queues[q].q))
                        ;
            cd->recon_pending_smask = 0;
            EXPECT_EQ(ndm_shutdown(st->gw_id), 0);
            cd = nullptr;
        }
        ndm_unregister_init_callback(ftl_zone_init);
        ndm_unregister_init_comp_callback(ftl_init_comp);
        ndm_registry_reset();
        // WriteComp is asked about requests by address and was built on this device's state, so it
        // goes before the requests do.
        wc.reset();
        ios.clear();
        dma_mode = saved_dma;
        NdmTest::TearDown();
    }

    void start()
    {
        // A global switch, set before the card is plugged; TearDown puts back the value SetUp
        // saved.
        dma_mode = 1;
        ndm_card_opts o;
        o.eb_per_schan = 16;
        ASSERT_EQ(plug(o), 0);
        // Both callbacks have to be registered before init() and the format, as the zone is handed
        // over on the way through them.
        ASSERT_EQ(ndm_register_init_comp_callback(ftl_init_comp), 0);
        ASSERT_EQ(ndm_register_init_callback(ftl_zone_init, nullptr), 0);
        struct ndm_fmt_req f = {};
        ASSERT_EQ(init(st->gw_id, st, nullptr, &f, nullptr), 0);
        cd = initialised_dev_instances[st->gw_id];
        ASSERT_NE(cd, nullptr);
        ASSERT_EQ(flash_format(cd, "*"), 0);
        ASSERT_NE(ftl.zone, nullptr);
        zn = ftl.zone;
        sds = cd->sds;
        du = &zn->dus[0];
        md = du->sch;
        ic = du->mscb->sch;
        hc = du->mscb->ctrl_idx;
        wc = std::make_unique<WriteComp>(card(), sds);
    }

    wio *make(u32 op, u64 offset, u32 len, u32 iou_flags = 0)
    {
        ios.push_back(std::make_unique<wio>(zn, op, offset, len, iou_flags));
        return ios.back().get();
    }
    /* The DU's columns as a finished Alt-Set leaves them. */
    void idle_du()
    {
        for (u32 c = 0; c < zn->ncols; c++)
            md->dw_info[c].st = MSCB_DW_IDLE;
    }
    /* Write block k of DU 0. */
    u64 wb_off(u32 k)
    {
        // Walks the zone one write block at a time and counts just the blocks that translate to DU
        // 0. k drops only on such a block, as the && skips the decrement otherwise: with k = 1 the
        // first match lowers it to 0 and the second is returned. DU 0 must hold more than k write
        // blocks, since nothing else ends the loop.
        struct ndm_pbn pa;
        for (u64 off = 0;; off += zn->wr_blk_sz) {
            EXPECT_EQ(lbn2pbn(zn, (s64)off, &pa), 0);
            if (pa.du == 0 && k-- == 0)
                return off;
        }
    }
    /* A full-width delayed write of WB k, bytes (i * 13 + seed). */
    wio *delayed_write(u32 k, u8 seed, u32 iou_flags)
    {
        // All three DW flags on one unit make the submission yield a start, a write and a commit
        // request, in that order in rq[].
        wio *io = make(NIO_OP_DW, wb_off(k), (u32)zn->wr_data_sz,
                       IOU_FLAG_DW_START | IOU_FLAG_DW_WRITE | IOU_FLAG_DW_COMMIT | iou_flags);
        for (u32 i = 0; i < io->len; i++)
            io->buf[i] = (u8)(i * 13 + seed);
        return io;
    }
    bool all_done(wio *io, u32 n)
    {
        return wc->until([&] {
            for (u32 i = 0; i < n; i++)
                if (!wc->done_count(&io->rq[i]))
                    return false;
            return true;
        });
    }
    std::vector<hw_exec_event> ops_of(u16 mt)
    {
        std::vector<hw_exec_event> v;
        // The low 12 bits of w0 hold the tag above a three-bit column: tag 5 on column 2 is 42,
        // and 42 >> 3 gives 5 again. One tag thus collects its ops from all columns.
        for (const auto &e : hw_exec_log_of(card(), HW_EXEC_OP, hc))
            if (((e.w0 & 0xFFF) >> 3) == mt)
                v.push_back(e);
        return v;
    }
    // The last tag taken. nmtags must not be 0, as the index would fall before the array; callers
    // test it first.
    u16 owner(const struct msc_req *rq) { return rq->mtags[rq->nmtags - 1]; }

    /* The bytes at offset off as a read returns them. */
    std::vector<u8> read_back(u64 off, u32 len)
    {
        std::vector<u8> out;
        // Reads go out in whole read blocks, so a len that is no multiple of the step returns more
        // bytes than asked; the callers check the size.
        const u32 step = (u32)zn->rd_blk_sz;
        for (u32 done = 0; done < len; done += step) {
            wio *r = make(NIO_OP_READ, off + done, step);
            memset(r->buf, 0, step);
            EXPECT_EQ(ndm_submit_io(&r->z.nio, 0), 0);
            // The response word expected for the read: tag 5 gives 0x4028. Tags are used again, so
            // an earlier read may have left the same word in the log, and just events later than
            // read_mark count.
            const u16 word = (u16)(0x4000 | (r->rq[0].mtags[0] << 3));
            EXPECT_TRUE(wc->until([&] {
                for (const auto &e : hw_exec_log_of(card(), HW_EXEC_RESP, hc))
                    if (e.resp == word && e.seq > read_mark)
                        return true;
                return false;
            }));
            read_mark = hw_exec_log(card()).back().seq;
            // Makes the data the card wrote visible in r->buf before it is copied; the mapping
            // itself stays until TearDown.
            dma_sync_single_for_cpu(&cd->pdev->dev, r->rq[0].dmadesc.dmaaddr, step, DMA_FROM_DEVICE);
            out.insert(out.end(), r->buf, r->buf + step);
        }
        return out;
    }

    struct ndm_dev *cd = nullptr;
    struct ndm_zone *zn = nullptr;
    struct sch_dev_state *sds = nullptr;
    struct ndm_du *du = nullptr;
    struct mdb_sch *md = nullptr;
    struct mscb_sch *ic = nullptr;
    unsigned hc = 0;
    int saved_dma = 0;
    uint64_t read_mark = 0;
    std::unique_ptr<WriteComp> wc;
    std::vector<std::unique_ptr<wio>> ios;
};

class WFlowForm : public WFlow, public testing::WithParamInterface<bool> {};

/* Two full-width delayed writes on an idle DU: the default form writes
 * without early termination (its second commit, past the MSCB's sampled
 * first, asks for the early response), unit flag 0x800000 the EWT form.
 * Both read back byte for byte. */
TEST_P(WFlowForm, FullWidthDelayedWriteReadsBack)
{
    const bool ewt = GetParam();
    start();
    idle_du();
    const u32 n = zn->ncols;
    // Two rounds are needed because the commit differs between them: the first is sampled, the
    // second is not.
    for (u32 k = 0; k < 2; k++) {
        SCOPED_TRACE(k);
        // The log still holds the format or the previous round's reads, which would upset the
        // exact counts below.
        hw_exec_log_clear(card());
        wc->skip_past_log();
        wio *io = delayed_write(k, (u8)(k * 3 + ewt), ewt ? IOU_FLAG_NO_NONEWT : 0);
        ASSERT_EQ(ndm_submit_io(&io->z.nio, 0), 0);
        ASSERT_EQ(io->z.msc_submitted, 3u);
        // Inside this loop st is the start request and hides the fixture's st, whose gw_id start()
        // uses.
        struct msc_req *st = &io->rq[0], *wr = &io->rq[1], *cm = &io->rq[2];
        ASSERT_EQ(st->op, (u32)MSC_OP_DW_START);
        ASSERT_EQ(wr->op, (u32)MSC_OP_DW_WRITE);
        ASSERT_EQ(cm->op, (u32)MSC_OP_DW_COMMIT);
        // 0xFFFF marks a tag not seen yet. It can't equal a nine-bit tag, so a missed one makes
        // ops_of() return nothing and the size check fails.
        u16 mst = 0xFFFF, mwr = 0xFFFF, mcm = 0xFFFF;
        /* tags are known once taken, and go back at completion */
        ASSERT_TRUE(wc->until([&] {
            if (st->nmtags)
                mst = owner(st);
            if (wr->nmtags)
                mwr = owner(wr);
            if (cm->nmtags)
                mcm = owner(cm);
            return wc->done_count(cm) > 0;
        }));
        // The wait above ends on the commit alone; the start and the write may be counted later.
        ASSERT_TRUE(all_done(io, 3));
        EXPECT_EQ(md->dw_tbl[0].non_ewt, ewt ? 0u : 1u);
        EXPECT_TRUE(wc->errors.empty());
        // The finished write leaves the columns idle again, which is why idle_du() is called once
        // and not in each round.
        for (u32 c = 0; c < n; c++)
            EXPECT_EQ(md->dw_info[c].st, (u32)MSCB_DW_IDLE);

        auto sops = ops_of(mst);
        ASSERT_EQ(sops.size(), n);
        for (u32 c = 0; c < n; c++) {
            EXPECT_EQ(sops[c].w0 & 0x00FF000030000000ull, 0x0098000020000000ull);
            // Bit 30 of w1 is expected in both forms, bit 29 with EWT alone: 0x40000000 against
            // 0x60000000.
            EXPECT_EQ((u32)sops[c].w1 & 0x60000000u, 0x40000000u | (ewt ? 0x20000000u : 0));
        }
        auto wops = ops_of(mwr);
        std::vector<hw_exec_event> finals;
        // Gathered without regard to the tag, so a final packet under a foreign tag fails the
        // count or the tag check.
        for (const auto &e : hw_exec_log_of(card(), HW_EXEC_OP, hc))
            if ((e.w0 & kDmaWr) && (e.w0 & kFinal))
                finals.push_back(e);
        ASSERT_EQ(finals.size(), n);
        for (u32 c = 0; c < n; c++) {
            EXPECT_EQ(finals[c].w0 & 0xFFF, (u32)(mwr << 3) + c);
            // The first final packet carries the number of columns and the others 0: four columns
            // would give 4, 0, 0, 0.
            EXPECT_EQ((finals[c].w0 >> 13) & 7, c ? 0u : n) << "count on the first final packet";
        }
        for (const auto &e : wops)
            EXPECT_TRUE(e.w0 & kDmaWr);
        auto cops = ops_of(mcm);
        ASSERT_EQ(cops.size(), n);
        const bool sampled = cm->rflags & RQF_SAMPLED;
        EXPECT_EQ(sampled, k == 0);
        // True in one case of four, the default form at k = 1. The commit's class byte is then
        // 0xB8 instead of 0xA8, a difference of 0x10, which is bit 52.
        const bool b52 = !ewt && !sampled;
        for (u32 c = 0; c < n; c++) {
            const struct mdb_col *mc = &md->cols[c];
            EXPECT_EQ(cops[c].w0 & (kClass | 0x30000000ull), b52 ? 0x00B8000010000000ull : 0x00A8000010000000ull);
            EXPECT_EQ((cops[c].w0 >> 32) & 7, (u64)mc->schan + 2);
            EXPECT_EQ(cops[c].w1, 0u);
        }
        EXPECT_EQ(!!(cm->rflags & MSC_RQF_NONEWT_COMMIT), b52);
        /* one completion each, the early response first where asked */
        std::vector<u16> resp;
        // Collected before read_back(), whose reads may take the tags just given back and be
        // answered with the same words.
        for (const auto &e : hw_exec_log_of(card(), HW_EXEC_RESP, hc))
            resp.push_back(e.resp);
        // The low three bits of each word are 0, as a request is answered once and not per column.
        // For commit tag 5 the early response is 0x2028 and the final one 0x4028.
        auto cnt = [&](u16 w) { return std::count(resp.begin(), resp.end(), w); };
        EXPECT_EQ(cnt((u16)(0x4000 | mst << 3)), 1);
        EXPECT_EQ(cnt((u16)(0x4000 | mwr << 3)), 1);
        EXPECT_EQ(cnt((u16)(0x4000 | mcm << 3)), 1);
        EXPECT_EQ(cnt((u16)(0x2000 | mcm << 3)), b52 ? 1 : 0);
        if (b52) {
            auto e = std::find(resp.begin(), resp.end(), (u16)(0x2000 | mcm << 3));
            auto d = std::find(resp.begin(), resp.end(), (u16)(0x4000 | mcm << 3));
            EXPECT_LT(e - resp.begin(), d - resp.begin());
        }

        auto got = read_back(io->iou.offset, io->len);
        ASSERT_EQ(got.size(), (size_t)io->len);
        for (u32 i = 0; i < io->len; i++)
            ASSERT_EQ(got[i], io->buf[i]) << "byte " << i;
    }
}

// false runs the default form, true the one with IOU_FLAG_NO_NONEWT set.
INSTANTIATE_TEST_SUITE_P(NonEwtAndEwt, WFlowForm, testing::Values(false, true));

} // namespace

namespace {

/* A Non-DW-WR in two stages: the front end's packets and their one
 * completion, then, once completion counted the data in SRAM, the program
 * ops; the page then reads back as written. */
TEST_F(WFlow, NonDwWriteFrontEndThenProgram)
{
    start();
    const u32 n = zn->ncols;
    // No DW flags, so the unit becomes a single request in rq[0], and idle_du() isn't called.
    wio *io = make(NIO_OP_WRITE, wb_off(0), (u32)zn->wr_data_sz);
    for (u32 i = 0; i < io->len; i++)
        io->buf[i] = (u8)(i * 7 + 1);
    hw_exec_log_clear(card());
    wc->skip_past_log();
    ASSERT_EQ(ndm_submit_io(&io->z.nio, 0), 0);
    struct msc_req *rq = &io->rq[0];
    ASSERT_EQ(rq->op, (u32)MSC_OP_NONDW_WR);
    ASSERT_TRUE(wc->until([&] { return wc->fe_count(rq) > 0; }));
    ASSERT_TRUE(wc->wait_done(rq));
    EXPECT_TRUE(wc->errors.empty());

    std::vector<hw_exec_event> pkts, progs;
    // kDmaWr is tested first, so an op with both bits is a packet; only kNand without kDmaWr makes
    // a program op.
    for (const auto &e : hw_exec_log_of(card(), HW_EXEC_OP, hc))
        ((e.w0 & kDmaWr) ? pkts : (e.w0 & kNand) ? progs : pkts).push_back(e);
    ASSERT_EQ(progs.size(), n);
    ASSERT_FALSE(pkts.empty());
    u64 fe_resp_seq = 0;
    // Keeps the seq of the first response after the last packet, which is the front end's
    // completion; 0 means none found so far.
    for (const auto &e : hw_exec_log_of(card(), HW_EXEC_RESP, hc))
        if (!fe_resp_seq && e.seq > pkts.back().seq)
            fe_resp_seq = e.seq;
    for (const auto &p : progs) {
        // The class byte equals that of a delayed commit without early response; bits 28 and 29
        // tell them apart, 0x20000000 here and 0x10000000 there.
        EXPECT_EQ(p.w0 & 0x00FF000030000000ull, 0x00A8000020000000ull);
        EXPECT_GT(p.seq, fe_resp_seq) << "programs only after the front end's completion";
    }
    auto got = read_back(io->iou.offset, io->len);
    ASSERT_EQ(got.size(), (size_t)io->len);
    for (u32 i = 0; i < io->len; i++)
        ASSERT_EQ(got[i], io->buf[i]) << "byte " << i;
}

} // namespace
