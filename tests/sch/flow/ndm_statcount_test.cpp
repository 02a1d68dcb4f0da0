/* What completion processing counts, read back from the register files
 * after real requests: a model card brought up by the per-card
 * initialisation, formatted, then reads and erases through ndm_submit_io
 * with the real entry, issue and completion code. */
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ndm_fixture.h"
#include "ndm_flow_io.h"
#include "gen2/hw_exec.h"
#include "gen2/hw_rings.h"
#include "kplat/seq.h"
#include "ndm/lbn2pbn.h"
#include "ndm/ndm_init.h"
#include "ndm/ndm_lifecycle.h"
#include "sch/mgmt/ndm_mgmt.h"
#include "ndm/ndm_proc.h"
#include "ndm/ndm_registry.h"
#include "ndm/sch_dev_state.h"
#include "ndm/sch_issue.h"
#include "sch/core/sch_stats.h"
#include "ndm/sch_svc.h"
#include "ndm/sch_tables.h"
#include "ndm/submit.h"

namespace {

struct ndm_zone *ftl_zone;
int ftl_zone_init(struct ndm_zone *zone, u32, u32, void *, u32)
{
    ftl_zone = zone;
    return 0;
}
int ftl_init_comp(u32, u32, struct ndm_dev *) { return 0; }

std::mutex end_mu;
std::map<const struct nio *, int> ends;     /* last status */
void count_end_io(struct nio *n, int status)
{
    std::lock_guard<std::mutex> g(end_mu);
    ends[n] = status;
}

class StatCount : public NdmTest {
protected:
    void SetUp() override
    {
        NdmTest::SetUp();
        ndm_registry_reset();
        ftl_zone = nullptr;
        saved_mode = dma_mode;
        saved_polled = sch_in_uefi_mode;
    }
    void TearDown() override
    {
        if (cd) {
            if (card()) {
                EXPECT_TRUE(hw_rings_wait_idle(card(), 10000));
            }
            for (auto &io : ios)
                if (io->z.msc_submitted) {
                    EXPECT_TRUE(wait_done(io.get()));
                }
            EXPECT_EQ(ndm_shutdown(st->gw_id), 0);
            cd = nullptr;
        }
        if (reg) {
            ndm_unregister_init_callback(ftl_zone_init);
            ndm_unregister_init_comp_callback(ftl_init_comp);
        }
        ndm_registry_reset();
        ios.clear();
        {
            std::lock_guard<std::mutex> g(end_mu);
            ends.clear();
        }
        dma_mode = saved_mode;
        sch_in_uefi_mode = saved_polled;
        NdmTest::TearDown();
    }

    void start(int polled)
    {
        dma_mode = 0;
        sch_in_uefi_mode = polled;
        ndm_card_opts o;
        o.eb_per_schan = 16;
        ASSERT_EQ(plug(o), 0);
        ASSERT_EQ(ndm_register_init_comp_callback(ftl_init_comp), 0);
        ASSERT_EQ(ndm_register_init_callback(ftl_zone_init, nullptr), 0);
        reg = true;
        struct ndm_fmt_req f = {};
        ASSERT_EQ(init(st->gw_id, st, nullptr, &f, nullptr), 0);
        cd = initialised_dev_instances[st->gw_id];
        ASSERT_NE(cd, nullptr);
        ASSERT_EQ(flash_format(cd, "*"), 0);
        ASSERT_NE(ftl_zone, nullptr);
        zn = ftl_zone;
        sds = cd->sds;
        bpc = (u32)(zn->rd_blk_sz / zn->ncols);
        hc = zn->dus[0].mscb->ctrl_idx;
    }

    /* Submitted with the executor held, so the tag is read before the
     * completion gives it back; in polled mode the caller then polls. */
    flow_io *submit(u32 op, u64 offset, u32 len, u32 flags = 0)
    {
        ios.push_back(std::make_unique<flow_io>(zn, op, offset, len, flags, 0u));
        flow_io *io = ios.back().get();
        io->z.nio.end_io = count_end_io;
        hw_exec_pause(card(), hc);
        EXPECT_EQ(ndm_submit_io(&io->z.nio, 0), 0);
        tags[io] = io->rq[0].nmtags ? io->rq[0].mtags[0] : 0xFFFF;
        hw_exec_resume(card(), hc);
        if (sch_in_uefi_mode)
            ndm_poll_for_pending_ios(zn);
        EXPECT_TRUE(wait_done(io));
        return io;
    }
    flow_io *read(u32 wb, u32 col, u32 len, u32 flags = 0)
    {
        return submit(NIO_OP_READ, (u64)wb * zn->rd_blk_sz + (u64)col * bpc, len, flags);
    }
    flow_io *erase(u32 eb) { return submit(NIO_OP_ERASE, (u64)eb * zn->er_blk_sz, (u32)zn->er_blk_sz); }
    bool done(flow_io *io)
    {
        std::lock_guard<std::mutex> g(end_mu);
        return ends.count(&io->z.nio) != 0;
    }
    int status(flow_io *io)
    {
        std::lock_guard<std::mutex> g(end_mu);
        return ends[&io->z.nio];
    }
    bool wait_done(flow_io *io)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done(io)) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    /* The completion side has finished its counts once the card is idle. */
    void settle()
    {
        EXPECT_TRUE(hw_rings_wait_idle(card(), 10000));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }

    std::string show(const char *name)
    {
        struct sch_card_stats *cs = sds->cstats;
        struct vreg *r = nullptr;
        for (u32 i = 0; i < cs->nregs; i++)
            if (!strcmp(cs->regs[i].name, name))
                r = &cs->regs[i];
        for (u32 i = 0; i < cs->nmtag_regs; i++)
            if (!strcmp(cs->mtag_regs[i].name, name))
                r = &cs->mtag_regs[i];
        if (!r)
            return "<missing>";
        std::vector<char> buf(1 << 22);
        struct seq_file sf;
        plat_seq_init(&sf, buf.data(), buf.size());
        for (s64 i = 0; i < r->item_count; i++) {
            s64 p = i;
            r->seq_show(&sf, r, &p);
        }
        return std::string(buf.data(), sf.count);
    }
    /* The text after " : " of the line with this label. */
    static std::string value(const std::string &text, const std::string &label)
    {
        size_t at = text.find(label);
        if (at == std::string::npos)
            return "<no " + label + ">";
        size_t v = text.find(" : ", at) + 3;
        return text.substr(v, text.find('\n', v) - v);
    }
    /* "z%02ddu%02d_<kind>" of the DU and statistics kind the request took. */
    std::string du_kind(flow_io *io)
    {
        struct ndm_pbn pa;
        EXPECT_EQ(lbn2pbn(zn, (s64)io->iou.offset, &pa), 0);
        char b[64];
        snprintf(b, sizeof(b), "z%02ddu%02d_%s", (int)zn->phys_idx, (int)zn->dus[pa.du].du_no,
                 msc_req_stats_opstr[io->rq[0].stat_kind]);
        return b;
    }
    /* Per slot, the error (0-7) and forced-error (8-15) responses of
     * every tag line of the controller's "mtags%d", summed. */
    std::vector<unsigned long long> mtag_slots()
    {
        std::vector<unsigned long long> sum(16, 0);
        std::istringstream in(show(hc ? "mtags1" : "mtags0"));
        std::string line;
        std::getline(in, line);                     /* header */
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            u32 field = 0;
            for (std::string w; ls >> w;) {
                if (w.find(':') == std::string::npos)
                    continue;
                std::istringstream ws(w);
                std::string n;
                for (u32 i = 0; std::getline(ws, n, ':') && i < 8; i++)
                    sum[field * 8 + i] += std::stoull(n);
                field++;
            }
            EXPECT_EQ(field, 2u) << line;
        }
        return sum;
    }

    int saved_mode = 0, saved_polled = 0;
    bool reg = false;
    struct ndm_dev *cd = nullptr;
    struct ndm_zone *zn = nullptr;
    struct sch_dev_state *sds = nullptr;
    unsigned hc = 0;
    u32 bpc = 0;
    std::vector<std::unique_ptr<flow_io>> ios;
    std::map<const flow_io *, u16> tags;
};

/* Two reads and an erase: each is a submit and a complete in "dustats", the
 * sampled first one of each kind is the one timed sample in "duoptimes",
 * and the reads' bytes are in "sch_stats". */
TEST_F(StatCount, ReadsAndAnEraseCountTheirCompletions)
{
    start(0);
    flow_io *r0 = read(1, 1, bpc);
    ASSERT_TRUE(r0->rq[0].rflags & RQF_SAMPLED);
    flow_io *r1 = read(2, 1, bpc);
    ASSERT_FALSE(r1->rq[0].rflags & RQF_SAMPLED);
    flow_io *e = erase(3);
    ASSERT_TRUE(e->rq[0].rflags & RQF_SAMPLED);
    settle();
    ASSERT_EQ(du_kind(r0), du_kind(r1)) << "one DU";

    const std::string ds = show("dustats"), dt = show("duoptimes"), ss = show("sch_stats");
    struct {
        flow_io *io;
        const char *pair;
    } const cases[] = {{r0, "0000000000000002/0000000000000002 "}, {e, "0000000000000001/0000000000000001 "}};
    for (const auto &k : cases) {
        const std::string dk = du_kind(k.io);
        SCOPED_TRACE(dk);
        EXPECT_EQ(value(ds, dk + "(submit/complete)"), k.pair) << "no (ATTN): as many completed as submitted";
        EXPECT_EQ(value(dt, dk + "_time_samples"), "1");
        EXPECT_EQ(value(dt, dk + "_prep_nolk"), "0") << "no stage is stamped before completion";
    }
    char l[48];
    snprintf(l, sizeof(l), "ctrlr%u %s bytes done", hc, msc_req_stats_opstr[r0->rq[0].stat_kind]);
    EXPECT_EQ(value(ss, l), std::to_string(2 * bpc));
    EXPECT_EQ(value(ss, "Polling Stats(rq/polled)"), "0/0") << "nothing polled";

    /* "duoptimes" restarts, "dustats" keeps its counts. */
    struct vreg *r = &sds->cstats->regs[5];
    ASSERT_STREQ(r->name, "duoptimes");
    r->write(r, 0, "1", 1);
    EXPECT_EQ(value(show("duoptimes"), du_kind(r0) + "_time_samples"), "0");
    EXPECT_EQ(value(show("dustats"), du_kind(r0) + "(submit/complete)"), cases[0].pair);
}

/* A read of a never-written page ends with an error response on the slot of
 * its column: counted on that slot in "mtags%d"; the high-priority one also
 * in FAILED_HIGH_PRIORITY_REQ of its controller. */
TEST_F(StatCount, FailedReadsCountTheirTagSlotAndHighPriority)
{
    start(0);
    ASSERT_TRUE(read(1, 0, bpc) != nullptr);        /* takes the sampled read */
    settle();
    char l[40];
    snprintf(l, sizeof(l), "ctrlr%u FAILED_HIGH_PRIORITY_REQ", hc);
    struct {
        u32 flags;
        const char *failed_hp;
    } const cases[] = {{0, "0"}, {NIO_FLAG_HIGH_PRIO, "1"}};
    const u32 c = 2;
    u32 wb = 5;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.flags);
        std::vector<unsigned long long> want = mtag_slots();
        flow_io *io = read(wb++, c, 512, k.flags);
        settle();
        ASSERT_EQ(status(io), -61);
        want[c]++;
        EXPECT_EQ(mtag_slots(), want) << "one error response on slot " << c << ", no forced error";
        EXPECT_EQ(value(show("sch_stats"), l), k.failed_hp);
    }
}

/* Polled, the submitter's polls end the requests: each polled read is one
 * polled request; polls are at least one per request. */
TEST_F(StatCount, PolledReadsCountRequestsAndPolls)
{
    start(1);
    for (u32 wb = 1; wb <= 3; wb++)
        ASSERT_TRUE(read(wb, 0, bpc) != nullptr);
    unsigned long long rq = 0, polls = 0;
    const std::string v = value(show("sch_stats"), "Polling Stats(rq/polled)");
    ASSERT_EQ(sscanf(v.c_str(), "%llu/%llu", &rq, &polls), 2) << v;
    EXPECT_EQ(rq, 3u);
    EXPECT_GE(polls, 3u);
}

}  // namespace
