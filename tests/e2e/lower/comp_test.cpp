/* Reads and erases completing end to end: a default card formatted whole,
 * ztcv2_ftlstub submitting raw I/O through its "ctl" file, and the card's
 * counters, log and model knobs showing how each request came back. */
#include "e2e/fixture/ftlstub_host.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

/* "Label<padding> : value" of a "cqstats" text (labels padded to 50). */
std::string cqstat(const std::string &text, const std::string &label)
{
    for (const std::string &l : split_lines(text)) {
        if (l.size() < 53 || l.compare(0, label.size(), label) != 0 || l.compare(50, 3, " : ") != 0)
            continue;
        if (l.find_first_not_of(" ", label.size()) != 51)
            continue;
        std::string v = l.substr(53);
        while (!v.empty() && v.back() == ' ')
            v.pop_back();
        return v;
    }
    return "<none>";
}

/* The card's data-path check of a transfer: 0xFFFF minus the CRC-16s of its
 * 512-byte sectors. */
uint16_t dpp_of(const std::vector<uint8_t> &d)
{
    uint16_t sum = 0;
    for (size_t at = 0; at < d.size(); at += 512)
        sum = (uint16_t)(sum + crc16(d.data() + at, std::min<size_t>(512, d.size() - at)));
    return (uint16_t)(0xFFFF - sum);
}
/* One column of a read block as the seeds left it. */
struct column_place {
    unsigned ctrl, slice[2], chan;
    unsigned long long row;
};

} // namespace

class CompHost : public FtlStubHost {
protected:
    /* A default card, formatted whole, and one interrupt-driven read of a
     * seeded block, so that the interrupt counts start settled. */
    void bring_up()
    {
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_NO_FATAL_FAILURE(warm_up());
    }
    void start()
    {
        ASSERT_NO_FATAL_FAILURE(start_stub());
        ASSERT_NO_FATAL_FAILURE(read_geometry());
    }
    void warm_up()
    {
        std::vector<uint8_t> want;
        ASSERT_NO_FATAL_FAILURE(seed(1, 0x30, &want));
        stub_answer w = stub("readback 0 " + std::to_string(rd_blk) + " " + std::to_string(rd_blk) + " async");
        ASSERT_EQ(w.rc(), 0) << w.line;
        ASSERT_FALSE(w.rest.empty());
        ASSERT_EQ(from_hex(w.rest[0]), want) << "the warm-up read";
    }

    std::string cqstats() { return regfile("ztcscha", "cqstats"); }

    /* The stand-in's answer with the kernel log lines the command added,
     * among them its result line. */
    stub_answer stub(const std::string &text)
    {
        size_t mark = dmesg().size();
        stub_answer a = FtlStubHost::stub(text);
        if (!a.line.empty()) {
            a.log = lines_since(dmesg(), mark);
            EXPECT_TRUE(any_line_has(a.log, a.line)) << a.line;
        }
        return a;
    }

    /* Seeds every column of read block wb (its pages on both slices of each
     * meta slice); the bytes a read of the block returns go to want: of every
     * 32 bytes of a column the first 16 are its first slice's. */
    void seed(unsigned long long wb, uint8_t base, std::vector<uint8_t> *want)
    {
        stub_answer w = stub("where 0 " + std::to_string(wb * rd_blk));
        ASSERT_EQ(w.rc(), 0) << w.line;
        std::vector<column_place> cols;
        for (const std::string &l : w.rest) {
            column_place c;
            unsigned n;
            if (sscanf(l.c_str(), "col %u ctrl %u slices %u %u chan %u row %llu", &n, &c.ctrl, &c.slice[0],
                       &c.slice[1], &c.chan, &c.row) == 6)
                cols.push_back(c);
        }
        ASSERT_FALSE(cols.empty()) << w.line;
        const size_t bpc = rd_blk / cols.size();
        want->clear();
        for (size_t k = 0; k < cols.size(); k++) {
            for (unsigned h = 0; h < 2; h++) {
                char b[16];
                snprintf(b, sizeof(b), "0x%02x", (unsigned)(uint8_t)(base + 2 * k + h));
                vm_result r = vm({"fault", "0", "exec-seed", std::to_string(cols[k].ctrl),
                                  std::to_string(cols[k].slice[h]), std::to_string(cols[k].chan),
                                  std::to_string(cols[k].row), b});
                ASSERT_EQ(r.status, 0) << r.err;
            }
            for (size_t i = 0; i < bpc; i++)
                want->push_back((uint8_t)(base + 2 * k + ((i / 16) & 1)));
        }
    }

    /* The log lines, from dmesg and the scheduler's own ring, that hold text. */
    size_t logged(const std::string &text)
    {
        return count_lines_with(dmesg(), text) + count_lines_with(split_lines(regfile("ztcscha", "dbuf")), text);
    }

};

/* The stand-in's refusals, then seeded blocks read back byte for byte, each
 * delivery path, the counters they move, an erase, a lost interrupt and a
 * power alert, on one card. */
TEST_F(CompHost, ReadsAndErasesCompleteOnEveryPath)
{
    ASSERT_NO_FATAL_FAILURE(start());
    /* Malformed commands are refused before anything reaches the scheduler. */
    static const struct {
        const char *text;
        int rc;
    } cases[] = {
        {"read 0 0", -22},
        {"read 0 0 4096", -22},
        {"read 0 0 4096 later", -22},
        {"read 0 0 0 sync", -22},
        {"read 0 0 4096 sync 0x1", -22},
        {"read 0 0 4096 sync 0x400 extra", -22},
        {"read 0 0x1g 4096 sync", -22},
        {"read 0 -1 4096 sync", -22},
        {"readback 0 0 65536 sync", -22},
        {"erase 0 0 4096", -22},
        {"read 7 0 4096 sync", -2},
        {"ec 0", -22},
        {"where 3 0", -2},
    };
    for (const auto &c : cases) {
        stub_answer a = stub(c.text);
        EXPECT_EQ(a.rc(), c.rc) << c.text << ": " << a.line;
    }
    ASSERT_NO_FATAL_FAILURE(warm_up());
    const std::string rb = std::to_string(rd_blk);

    std::vector<uint8_t> want;
    ASSERT_NO_FATAL_FAILURE(seed(2, 0x50, &want));
    const uint16_t dpp = dpp_of(want);
    const unsigned long long read0 = num(stat(stats(), "Total Bytes Read"));

    /* Synchronous, asynchronous through the queues, inline, forced wake and
     * the user read queue: the same bytes and check value on each. */
    struct {
        const char *how;
        bool inline_dcq;
    } const paths[] = {
        {"sync", false},       {"async", false},        {"async 0x400", true},
        {"sync 0x400", true},  {"async 0x2000", true}, {"async 0x800", false},
    };
    unsigned long long bytes = 0;
    for (const auto &p : paths) {
        SCOPED_TRACE(p.how);
        const std::string cq = cqstats();
        const unsigned long long inl = num(cqstat(cq, "Comp Inline DCQ"));
        stub_answer r = stub("readback 0 " + std::to_string(2 * rd_blk) + " " + rb + " " + p.how);
        ASSERT_EQ(r.rc(), 0) << r.line;
        EXPECT_EQ(r.at("iou_status"), 0u) << r.line;
        EXPECT_EQ(r.at("dpp_csum"), dpp) << r.line;
        EXPECT_EQ(r.at("hash"), fnv1a(want)) << r.line;
        ASSERT_FALSE(r.rest.empty());
        EXPECT_EQ(from_hex(r.rest[0]), want);
        bytes += rd_blk;
        EXPECT_EQ(num(cqstat(cqstats(), "Comp Inline DCQ")), inl + (p.inline_dcq ? 1 : 0)) << cq;
        /* Anything not finished inline passes through one completion queue. */
        EXPECT_EQ(r.at("compq_enq"), p.inline_dcq ? 0u : 1u) << r.line;
        EXPECT_EQ(r.at("compq_deq"), p.inline_dcq ? 0u : 1u) << r.line;
    }
    /* A part of a column. */
    stub_answer part = stub("read 0 " + std::to_string(2 * rd_blk + 512) + " 1024 async");
    ASSERT_EQ(part.rc(), 0) << part.line;
    std::vector<uint8_t> piece(want.begin() + 512, want.begin() + 1536);
    EXPECT_EQ(part.at("dpp_csum"), dpp_of(piece)) << part.line;
    EXPECT_EQ(part.at("hash"), fnv1a(piece)) << part.line;
    bytes += 1024;
    EXPECT_EQ(num(stat(stats(), "Total Bytes Read")), read0 + bytes);

    /* Each asynchronous request's end_io ran once, none ran late. */
    stub_answer last = stub("read 0 " + std::to_string(2 * rd_blk) + " " + rb + " async");
    ASSERT_EQ(last.rc(), 0) << last.line;
    const unsigned long long ends = last.at("end_io");
    usleep(100000);
    stub_answer again = stub("read 0 " + std::to_string(2 * rd_blk) + " " + rb + " sync");
    ASSERT_EQ(again.rc(), 0) << again.line;
    EXPECT_EQ(again.at("end_io"), ends) << "no end_io after its request was done";
    EXPECT_EQ(ends, 7u) << "warm-up, four asynchronous paths, the part, the last";

    std::string cq = cqstats();
    std::string got = cqstat(cq, "Intr Got/Processed");
    unsigned long long ig = 0, ip = 0;
    ASSERT_EQ(sscanf(got.c_str(), "%llu/%llu", &ig, &ip), 2) << cq;
    EXPECT_GT(ig, 0u);
    EXPECT_EQ(ig, ip) << cq;
    EXPECT_EQ(cqstat(cq, "Intr Got while pending"), "0") << cq;

    /* An erase: its block's erase count and the erased bytes. */
    const std::string eoff = std::to_string(5 * er_blk);
    stub_answer ec0 = stub("ec 0 " + eoff);
    ASSERT_EQ(ec0.rc(), 0) << ec0.line;
    const unsigned long long erased0 = num(stat(stats(), "Total Bytes Erase"));
    stub_answer e = stub("erase 0 " + eoff + " " + std::to_string(er_blk) + " async");
    ASSERT_EQ(e.rc(), 0) << e.line << "\n" << e.log_text();
    EXPECT_EQ(e.at("iou_status"), 0u) << e.line;
    stub_answer ec1 = stub("ec 0 " + eoff);
    EXPECT_EQ(ec1.at("count"), ec0.at("count") + 1) << ec0.line << " / " << ec1.line;
    EXPECT_EQ(num(stat(stats(), "Total Bytes Erase")), erased0 + er_blk);

    /* Idle: every request submitted came back. */
    std::string usage;
    EXPECT_TRUE(eventually([&] {
        usage = stat(stats(), "MSC Req structure Usage State(submitted/completed)");
        size_t s = usage.find('/');
        return s != std::string::npos && usage.substr(0, s) == usage.substr(s + 1) && usage != "0/0";
    })) << usage;

    /* A lost interrupt: the worker's timeout finds the response and re-arms. */
    /* A busy machine may let a timeout pass see a response before its
     * interrupt: counted from where they stand, not from 0. */
    const char *const stuck_ctrs[] = {"Comp Pending Responses", "Comp Thr Stuck ", "Comp Thr Intr Rearm",
                                      "Comp Timeout Kicks"};
    std::map<std::string, unsigned long long> before;
    std::string cq0 = cqstats();
    for (const char *k : stuck_ctrs)
        before[k] = num(cqstat(cq0, k));
    ASSERT_EQ(regwrite("debug", "ctrl", "ztcscha 6 255"), (long)strlen("ztcscha 6 255"));
    size_t mark = dmesg().size();
    ASSERT_EQ(vm({"fault", "0", "drop-irq", "1"}).status, 0);
    stub_answer lost = stub("readback 0 " + std::to_string(2 * rd_blk) + " " + rb + " async");
    ASSERT_EQ(lost.rc(), 0) << lost.line;
    EXPECT_EQ(lost.at("hash"), fnv1a(want));
    EXPECT_TRUE(eventually([&] { return cqstat(cqstats(), "Comp Num Consecutive Kicks") == "0"; }));
    cq = cqstats();
    for (const char *k : stuck_ctrs)
        EXPECT_EQ(num(cqstat(cq, k)), before[k] + 1) << k << "\n" << cq;
    /* The re-arm lines are information lines of category 0x08: no interface
     * opens the debug lock on a running host, so the threshold set above is
     * capped at 5 and they stay out of the log (in process they are seen). */
    std::vector<std::string> log = lines_since(dmesg(), mark);
    EXPECT_FALSE(any_line_has(log, "Rearm info for drive 'a' controller 0. 0x"));
    EXPECT_FALSE(any_line_has(log, "Rearming the interrupt for drive 'a'. "));
    EXPECT_FALSE(any_line_has(split_lines(regfile("ztcscha", "dbuf")), "Rearm"));

    /* A latched power alert: taken, processed, cleared 50 ms later. */
    ASSERT_EQ(vm({"fault", "0", "alert", "on"}).status, 0);
    EXPECT_TRUE(eventually([&] { return logged("Power alert cleared in ") > 0; }));
    EXPECT_EQ(logged("Power alert interrupt received at "), 1u);
    EXPECT_EQ(logged("Power alert processed in "), 1u);
    std::vector<std::string> all = dmesg();
    for (const std::string &l : split_lines(regfile("ztcscha", "dbuf")))
        all.push_back(l);
    for (const std::string &l : all) {
        unsigned long long us;
        const char *key = "Power alert cleared in ";
        size_t at = l.find(key);
        if (at != std::string::npos && sscanf(l.c_str() + at + strlen(key), "%llu", &us) == 1) {
            EXPECT_GE(us, 50000u) << l;
        }
    }
    std::string st = stats();
    EXPECT_EQ(stat(st, "Power alert intrs"), "1") << st;
    EXPECT_EQ(stat(st, "Power alerts processed"), "1") << st;
}

/* A lost interrupt whose three re-arms are lost too: the request still
 * completes with its data, and once interrupts get through again the card
 * runs on them as before. */
TEST_F(CompHost, RequestsCompleteWhenEveryRearmIsLost)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    std::vector<uint8_t> want;
    ASSERT_NO_FATAL_FAILURE(seed(2, 0x50, &want));
    const std::string rb = std::to_string(rd_blk);
    const unsigned long long reached = num(cqstat(cqstats(), "Comp Threshold reached"));
    ASSERT_EQ(vm({"fault", "0", "drop-irq", "4"}).status, 0);
    stub_answer lost = stub("readback 0 " + std::to_string(2 * rd_blk) + " " + rb + " async");
    ASSERT_EQ(lost.rc(), 0) << lost.line;
    EXPECT_EQ(from_hex(lost.rest.empty() ? "" : lost.rest[0]), want);
    EXPECT_GT(num(cqstat(cqstats(), "Comp Threshold reached")), reached);
    vm_result knob = vm({"fault", "0", "list"});
    EXPECT_NE(knob.out.find("drop-irq N: 0 to drop, 4 dropped"), std::string::npos) << knob.out;

    /* The next slow re-arm gets through and the count starts again. */
    EXPECT_TRUE(eventually([&] { return cqstat(cqstats(), "Comp Num Consecutive Kicks") == "0"; }));
    auto processed = [&] {
        std::string gp = cqstat(cqstats(), "Intr Got/Processed");
        return num(gp.substr(gp.find('/') + 1));
    };
    const unsigned long long intrs = processed();
    stub_answer again = stub("readback 0 " + std::to_string(2 * rd_blk) + " " + rb + " async");
    ASSERT_EQ(again.rc(), 0) << again.line;
    EXPECT_EQ(from_hex(again.rest.empty() ? "" : again.rest[0]), want);
    EXPECT_GT(processed(), intrs) << "completed on its interrupt";
}

/* Responses the card never owed freeze it; the host still stops cleanly and
 * the module unloads. */
class CompFreeze : public CompHost, public testing::WithParamInterface<int> {};

TEST_P(CompFreeze, UnexpectedResponseFreezesTheCard)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    stub_answer r = stub("read 0 " + std::to_string(rd_blk) + " " + std::to_string(rd_blk) + " async");
    ASSERT_EQ(r.rc(), 0) << r.line;
    /* A meta-tag whose responses all came: from the request itself, else any
     * counted one of controller 0. */
    std::map<unsigned, std::pair<unsigned long long, unsigned long long>> recs;
    for (const std::string &l : split_lines(regfile("ztcscha", "mtags0"))) {
        unsigned m;
        unsigned long long exp, got;
        if (sscanf(l.c_str(), "0x%x %llu %llu", &m, &exp, &got) == 3)
            recs[m] = {exp, got};
    }
    unsigned mt = (unsigned)r.at("mtag");
    if (!recs.count(mt)) {
        mt = ~0u;
        for (const auto &[m, eg] : recs)
            if (eg.first && eg.first == eg.second) {
                mt = m;
                break;
            }
    }
    ASSERT_TRUE(recs.count(mt)) << r.line;
    ASSERT_GT(recs[mt].first, 0u);
    ASSERT_EQ(recs[mt].first, recs[mt].second) << "every response of the tag came";

    char word[16], text[200];
    if (GetParam() == 0) {
        snprintf(word, sizeof(word), "0x%x", 0x4000 | (mt << 3));
        snprintf(text, sizeof(text),
                 "Unexpected CTR0 response on tag=0x%x(mtag=0x%x stag=0x0)(stats exp=0x%llx Got=0x%llx).", mt << 3,
                 mt, recs[mt].first, recs[mt].second);
    } else {
        snprintf(word, sizeof(word), "0x6005");
        snprintf(text, sizeof(text), "Invalid ecode 24576 recieved on tag 0x5(ctrlr=0)");
    }
    size_t mark = dmesg().size();
    ASSERT_EQ(vm({"fault", "0", "ring-post", "0", word}).status, 0);
    std::string line;
    EXPECT_TRUE(eventually([&] {
        for (const std::string &l : lines_since(dmesg(), mark))
            if (l.find(text) != std::string::npos) {
                line = l;
                return true;
            }
        return false;
    })) << text;
    EXPECT_NE(line.find("CRITICAL. The card is in frozen state (detail:"), std::string::npos) << line;
    EXPECT_NE(line.find("Capture diagnostic information using ztc-diags utility. Then, replace this card."),
              std::string::npos)
        << line;
    mark = dmesg().size();
    vm_result s = vm({"stop"});
    EXPECT_EQ(s.status, 0) << s.err;
    /* The card's shutdown says it was frozen, and freezes nothing more. */
    std::vector<std::string> log = lines_since(split_lines(read_file(run_ + "/dmesg")), mark);
    EXPECT_TRUE(any_line_has(log, "Card 0 is frozen: shutting down without serving its queued requests"));
    EXPECT_EQ(count_lines_with(log, "frozen state"), 0u);
    EXPECT_TRUE(lines_in_order(log, {"INFO. Driver shutdown: unloading submodule ztcsch",
                                     "INFO. Driver shutdown: unloaded all submodules"}));
}

INSTANTIATE_TEST_SUITE_P(SecondEntryAndBadCode, CompFreeze, testing::Values(0, 1));
