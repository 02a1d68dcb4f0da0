/* The lower stack end to end: a default card formatted whole, ztcv2_ftlstub
 * writing, delayed-writing, reading and erasing raw offsets through the
 * scheduler and port on the model, with the model's fault knobs, early
 * write termination, a power cut and a delayed-write clear. */
#include "e2e/fixture/ftlstub_host.h"
#include "test_util.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>

namespace {

/* One column of a block: where its pages lie on the card. */
struct column_place {
    unsigned ctrl, slice[2], chan, meta, sc;
    unsigned long long row;
};

/* An acknowledged write as the stand-in logged it. */
struct ack {
    std::string kind;
    unsigned long long off, len, seed, hash;
    unsigned long long at = ~0ull; /* where it reads back, when not at off */
    unsigned long long where() const { return at == ~0ull ? off : at; }
};
std::vector<ack> acks_of(const std::vector<std::string> &lines)
{
    std::vector<ack> v;
    for (const std::string &l : lines) {
        size_t p = l.find("ftlstub ack ");
        char kind[8];
        ack a;
        if (p != std::string::npos && sscanf(l.c_str() + p, "ftlstub ack %7s off 0x%llx len %llu seed %llu hash 0x%llx",
                                             kind, &a.off, &a.len, &a.seed, &a.hash) == 5) {
            a.kind = kind;
            v.push_back(a);
        }
    }
    return v;
}

} // namespace

class LowerHost : public FtlStubHost {
protected:
    /* The host on card C with the stand-in; a fresh card is formatted. The
     * scheduler logs categories 0x08 and 0x80. */
    void start(bool fresh = true)
    {
        ASSERT_NO_FATAL_FAILURE(start_stub(fresh));
        /* The card's and its zone's controls; the zone logs the flash error reports. */
        for (const std::string t : {"ztcscha 6 255", "ztcscha0 6 255"})
            ASSERT_EQ(regwrite("debug", "ctrl", t), (long)t.size()) << t;
        ASSERT_NO_FATAL_FAILURE(read_geometry());
        ASSERT_GE(du_size, 20 * er_blk);
        ASSERT_GE(ncols, 2u);
    }

    unsigned long long to_bad() { return num(stat(regfile("b2mua", "stats"), "Mark_to_bad requests")); }
    static std::string hex(unsigned long long v)
    {
        char b[32];
        snprintf(b, sizeof(b), "0x%llx", v);
        return b;
    }
    /* Zone offset of write block j of erase block k of DU du. */
    unsigned long long wb(unsigned du, unsigned k, unsigned j = 0) { return du * du_size + k * er_blk + j * wr_blk; }

    std::vector<column_place> where(unsigned long long off, stub_answer *out = nullptr)
    {
        stub_answer w = stub("where 0 " + std::to_string(off));
        EXPECT_EQ(w.rc(), 0) << w.line;
        std::vector<column_place> cols;
        for (const std::string &l : w.rest) {
            column_place c;
            unsigned n;
            if (sscanf(l.c_str(), "col %u ctrl %u slices %u %u chan %u row %llu meta %u sc %u", &n, &c.ctrl,
                       &c.slice[0], &c.slice[1], &c.chan, &c.row, &c.meta, &c.sc) == 8)
                cols.push_back(c);
        }
        EXPECT_EQ(cols.size(), (size_t)ncols) << w.line;
        if (out)
            *out = w;
        return cols;
    }
    std::string dw_states(unsigned long long off)
    {
        stub_answer w;
        where(off, &w);
        return w.str("dw_st");
    }
    std::string all(const std::string &v)
    {
        std::string s;
        for (unsigned c = 0; c < ncols; c++)
            s += (c ? "," : "") + v;
        return s;
    }
    void knob(const std::vector<std::string> &args)
    {
        std::vector<std::string> a{"fault", "0"};
        a.insert(a.end(), args.begin(), args.end());
        vm_result r = vm(a);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static std::string u(unsigned long long v) { return std::to_string(v); }
    /* Error entries the model recorded while tracing. */
    unsigned long long err_entries()
    {
        for (const std::string &l : split_lines(vm({"fault", "0", "list"}).out)) {
            size_t p = l.find("responses, ");
            if (l.rfind("exec-trace ", 0) == 0 && p != std::string::npos)
                return num(l.substr(p + strlen("responses, ")));
        }
        return ~0ull;
    }

    /* A write of data from (off, seed), and its acknowledgement line. */
    void write_ok(const std::string &kind, unsigned long long off, unsigned seed, const std::string &more = "",
                  unsigned long long iou_status = 0)
    {
        size_t mark = dmesg().size();
        stub_answer w = stub(kind + " 0 " + u(off) + " " + u(wr_data) + " " + u(seed) + more);
        ASSERT_EQ(w.rc(), 0) << w.line;
        EXPECT_EQ(w.at("iou_status"), iou_status) << w.line;
        EXPECT_EQ(w.at("hash"), fnv1a(pattern(off, seed, wr_data))) << w.line;
        std::vector<ack> a = acks_of(lines_since(dmesg(), mark));
        ASSERT_EQ(a.size(), 1u) << "one acknowledgement of " << w.line;
        EXPECT_EQ(a[0].off, off);
        EXPECT_EQ(a[0].seed, seed);
    }
    /* A read of len bytes at off compared with the data of (base, seed). */
    stub_answer check(unsigned long long off, unsigned long long len, unsigned seed, long long base = -1)
    {
        return stub("check 0 " + u(off) + " " + u(len) + " " + u(seed) + (base >= 0 ? " base=" + u(base) : ""));
    }
    /* Lines in dmesg and the scheduler's own rings, the card's and the
     * zone's (where information lines land), holding every text. */
    size_t logged(const std::vector<std::string> &texts)
    {
        std::vector<std::string> lines = dmesg();
        for (const char *ctrl : {"ztcscha", "ztcscha0"})
            for (const std::string &l : split_lines(regfile(ctrl, "dbuf")))
                lines.push_back(l);
        return (size_t)std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
            for (const std::string &t : texts)
                if (l.find(t) == std::string::npos)
                    return false;
            return true;
        });
    }
    /* Every acknowledged write, its logged hash and its bytes on the card. */
    void expect_read_back(const std::vector<ack> &acks)
    {
        for (const ack &a : acks) {
            EXPECT_EQ(a.hash, fnv1a(pattern(a.off, (unsigned)a.seed, a.len))) << hex(a.off);
            stub_answer r = check(a.off, a.len, (unsigned)a.seed);
            ASSERT_EQ(r.rc(), 0) << hex(a.off) << ": " << r.line;
            ASSERT_EQ(r.at("mismatches"), 0u) << hex(a.off) << ": " << r.line;
        }
    }
    /* The power-cut campaign (below) on a default or a type-5 card. */
    void campaign(bool type5);
    size_t in_dmesg(const std::vector<std::string> &lines, const std::vector<std::string> &texts)
    {
        return (size_t)std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
            for (const std::string &t : texts)
                if (l.find(t) == std::string::npos)
                    return false;
            return true;
        });
    }
};

/* Refusals, then both kinds of writes read back and erased with exact byte
 * counters, then each injected fault as the card reports it, on one card. */
TEST_F(LowerHost, WritesRoundTripAndFaultsAreReported)
{
    ASSERT_NO_FATAL_FAILURE(start());
    static const struct {
        const char *text;
        int rc;
    } refused[] = {
        {"write 0 0 4096", -22},          {"write 0 0 0 1", -22},
        {"write 0 0 4096 1 bogus=1", -22}, {"write 0 0 4096 1 iou=0x8", -22},
        {"write 0 0 4096 1 skip=1 skip=1", -22}, {"dw 0 0 4096 1", -22},
        {"dw 0 0 4096 1 cs", -22},        {"dw 0 0 4096 1 ss", -22},
        {"check 0 0 4096 1 skip=3", -22}, {"scan 0 0", -22},
        {"setalt 0 0 1 2 3", -22},        {"clear", -22},
        {"clear 0 1", -22},               {"write 7 0 4096 1", -2},
        {"stream 0 0 0 1", -22},
    };
    for (const auto &c : refused) {
        stub_answer a = stub(c.text);
        EXPECT_EQ(a.rc(), c.rc) << c.text << ": " << a.line;
    }

    /* Round trip: a Non-DW-WR and a delayed write in erase block 2. */
    const std::string st0 = stats();
    const unsigned long long bad0 = to_bad();
    ASSERT_EQ(bad0, 0u);
    stub_answer sa = stub("setalt 0 " + u(wb(0, 10)) + " " + u(wb(0, 12)));
    ASSERT_EQ(sa.rc(), 0) << sa.line;
    /* A scan of alternates in use is refused for now; the card stays up. */
    stub_answer busy = stub("scan 0 " + u(wb(0, 10)) + " " + u(wb(0, 12)));
    EXPECT_EQ(busy.rc(), -16) << busy.line;
    EXPECT_TRUE(any_line_has(dmesg(), "Scan-Alternate request failed with -16: the alternates of DU 0 are set (zone=a0)."));
    const unsigned long long h0 = wb(0, 2), h1 = wb(0, 2, 1);
    ASSERT_NO_FATAL_FAILURE(write_ok("write", h0, 1));
    ASSERT_NO_FATAL_FAILURE(write_ok("dw", h1, 2, " swc"));
    for (auto [off, seed] : {std::pair{h0, 1u}, std::pair{h1, 2u}}) {
        stub_answer r = check(off, wr_data, seed);
        EXPECT_EQ(r.rc(), 0) << r.line;
        EXPECT_EQ(r.at("iou_status"), 0u) << r.line;
        EXPECT_EQ(r.at("mismatches"), 0u) << r.line;
    }
    stub_answer ec0 = stub("ec 0 " + u(h0));
    stub_answer er = stub("erase 0 " + u(h0) + " " + u(er_blk) + " async");
    ASSERT_EQ(er.rc(), 0) << er.line;
    stub_answer ec1 = stub("ec 0 " + u(h0));
    EXPECT_EQ(ec1.at("count"), ec0.at("count") + 1);
    for (unsigned long long off : {h0, h1}) {
        stub_answer r = check(off, rd_blk, 0);
        EXPECT_EQ(r.rc(), -61) << r.line;
    }
    const std::string st1 = stats();
    EXPECT_EQ(num(stat(st1, "Total Bytes Write")), num(stat(st0, "Total Bytes Write")) + wr_data);
    EXPECT_EQ(num(stat(st1, "Total Bytes DW")), num(stat(st0, "Total Bytes DW")) + wr_data);
    EXPECT_EQ(num(stat(st1, "Total Bytes Read")), num(stat(st0, "Total Bytes Read")) + 2 * wr_data + 2 * rd_blk);
    EXPECT_EQ(num(stat(st1, "Total Bytes Erase")), num(stat(st0, "Total Bytes Erase")) + er_blk);
    EXPECT_EQ(to_bad(), 0u);

    /* Read faults on a written page of erase block 3, column 0's first slice. */
    const unsigned long long f = wb(0, 3);
    ASSERT_NO_FATAL_FAILURE(write_ok("write", f, 3));
    std::vector<column_place> cols = where(f);
    ASSERT_FALSE(cols.empty());
    const column_place &c0 = cols[0];
    auto on_slice = [&](const std::string &k, const std::string &extra) {
        std::vector<std::string> a{k, u(c0.ctrl), u(c0.slice[0]), u(c0.row), u(c0.row), u(c0.chan)};
        if (!extra.empty())
            a.push_back(extra);
        knob(a);
    };
    {
        SCOPED_TRACE("UE");
        size_t mark = dmesg().size();
        ASSERT_NO_FATAL_FAILURE(on_slice("exec-ue", ""));
        stub_answer r = check(f, rd_blk, 3);
        ASSERT_NO_FATAL_FAILURE(knob({"exec-ue", "off"}));
        EXPECT_EQ(r.rc(), -5) << r.line;
        std::vector<std::string> log = lines_since(dmesg(), mark);
        EXPECT_EQ(in_dmesg(log, {"Event R2: op=0(Read) ", " wlc=", " subch_status=0x40000000."}), 1u);
        EXPECT_TRUE(lines_in_order(log, {"Event R2: op=0(Read) ",
                                         "It is strongly recommended to turn on RAID to protect against flash errors."}));
        for (const std::string &l : log)
            if (l.find("Event R2: op=0(Read) ") != std::string::npos) {
                EXPECT_NE(l.find(":E] "), std::string::npos) << "at E: " << l;
            }
        EXPECT_EQ(to_bad(), 1u);
    }
    {
        SCOPED_TRACE("CE with 5 bits");
        const size_t before = logged({"Read CE Error: op=0(Read) ", "Corrected bch bits=0x5 "});
        ASSERT_NO_FATAL_FAILURE(on_slice("exec-ce", "bits=5"));
        stub_answer r = check(f, rd_blk, 3);
        ASSERT_NO_FATAL_FAILURE(knob({"exec-ce", "off"}));
        EXPECT_EQ(r.rc(), 0) << r.line;
        EXPECT_EQ(r.at("mismatches"), 0u) << r.line;
        EXPECT_EQ(logged({"Read CE Error: op=0(Read) ", "Corrected bch bits=0x5 "}), before + 1);
    }
    /* Each failed attempt is one error entry the model recorded: three
     * re-issues at most. */
    ASSERT_NO_FATAL_FAILURE(knob({"exec-trace", "on"}));
    for (auto [n, rc] : {std::pair{3, 0}, std::pair{4, -5}}) {
        SCOPED_TRACE("front end fails " + std::to_string(n) + " times");
        const unsigned long long e0 = err_entries();
        ASSERT_NO_FATAL_FAILURE(on_slice("exec-fe-fail", "n=" + std::to_string(n)));
        stub_answer r = check(f, rd_blk, 3);
        ASSERT_NO_FATAL_FAILURE(knob({"exec-fe-fail", "off"}));
        EXPECT_EQ(r.rc(), rc) << r.line;
        EXPECT_EQ(err_entries(), e0 + n);
        if (!rc) {
            EXPECT_EQ(r.at("mismatches"), 0u) << r.line;
        }
    }
    ASSERT_NO_FATAL_FAILURE(knob({"exec-trace", "off"}));

    /* A program failure on a Non-DW-WR, erase block 4. */
    {
        const unsigned long long p = wb(0, 4);
        std::vector<column_place> pc = where(p);
        ASSERT_FALSE(pc.empty());
        const unsigned long long bad = to_bad();
        const size_t before = logged({"Write/Erase Timeout Error: op=4(Non-DW-WR) "});
        ASSERT_NO_FATAL_FAILURE(knob({"exec-prog-fail", u(pc[0].ctrl), u(pc[0].slice[0]), u(pc[0].chan), u(pc[0].row)}));
        size_t mark = dmesg().size();
        stub_answer w = stub("write 0 " + u(p) + " " + u(wr_data) + " 4");
        ASSERT_NO_FATAL_FAILURE(knob({"exec-prog-fail", "off"}));
        EXPECT_EQ(w.rc(), -110) << w.line;
        EXPECT_TRUE(acks_of(lines_since(dmesg(), mark)).empty()) << "a failed write is not acknowledged";
        EXPECT_EQ(logged({"Write/Erase Timeout Error: op=4(Non-DW-WR) "}), before + 1);
        /* The pending reason (9) is not shown by any file: counted here, its
         * code checked in process. */
        EXPECT_EQ(to_bad(), bad + 1);
    }
    /* An erase failure, erase block 5: its P/E count still rises. */
    {
        const unsigned long long e = wb(0, 5);
        std::vector<column_place> ecl = where(e);
        ASSERT_FALSE(ecl.empty());
        const unsigned long long bad = to_bad();
        const size_t before = logged({"Write/Erase Timeout Error: op=5(Erase) "});
        stub_answer c0e = stub("ec 0 " + u(e));
        ASSERT_NO_FATAL_FAILURE(
            knob({"exec-erase-fail", u(ecl[0].ctrl), u(ecl[0].slice[0]), u(ecl[0].chan), u(ecl[0].row)}));
        stub_answer r = stub("erase 0 " + u(e) + " " + u(er_blk) + " async");
        ASSERT_NO_FATAL_FAILURE(knob({"exec-erase-fail", "off"}));
        EXPECT_EQ(r.rc(), -110) << r.line;
        EXPECT_EQ(logged({"Write/Erase Timeout Error: op=5(Erase) "}), before + 1);
        EXPECT_EQ(to_bad(), bad + 1);
        EXPECT_EQ(stub("ec 0 " + u(e)).at("count"), c0e.at("count") + 1);
    }
    /* A write that leaves column 0 out, read whole: a partial erase. A page
     * never written reads erased without that line. */
    {
        const unsigned long long s = wb(0, 6);
        const std::string text = "Partial Erased Block Error: Op=0(Read) ";
        size_t mark = dmesg().size();
        stub_answer w = stub("write 0 " + u(s) + " " + u(wr_data - wr_data / ncols) + " 6 skip=0x3");
        ASSERT_EQ(w.rc(), 0) << w.line;
        stub_answer r = check(s, rd_blk, 6);
        EXPECT_EQ(r.rc(), -5) << r.line;
        std::vector<std::string> log = lines_since(dmesg(), mark);
        EXPECT_EQ(in_dmesg(log, {text}), 1u);
        mark = dmesg().size();
        stub_answer e = check(wb(0, 7), rd_blk, 0);
        EXPECT_EQ(e.rc(), -61) << e.line;
        EXPECT_EQ(in_dmesg(lines_since(dmesg(), mark), {text}), 0u);
    }
}

/* Every column of an EWT delayed write terminated at ALT1: the write ends
 * well, the scan names its home, ALT1 holds its data. Then a delayed write
 * stopped after its DW-Start is cleared with a warning per column. */
TEST_F(LowerHost, EarlyTerminationAtAlt1ScansAndClearWarns)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const unsigned long long a1 = wb(0, 10), a2 = wb(0, 12), home = wb(0, 8);
    stub_answer sa = stub("setalt 0 " + u(a1) + " " + u(a2));
    ASSERT_EQ(sa.rc(), 0) << sa.line;
    EXPECT_EQ(dw_states(home), all("1"));
    for (const column_place &c : where(home))
        ASSERT_NO_FATAL_FAILURE(knob({"exec-ewt", u(c.ctrl), u(c.meta), u(c.chan), u(c.sc)}));
    const size_t before = logged({"Alt1 Used: op=3(DW-Commit) "});
        /* The unit's status carries what the scan reports: ALT1, more than one lane. */
    ASSERT_NO_FATAL_FAILURE(write_ok("dw", home, 7, " swc iou=0x800000", 0x8A));
    EXPECT_GE(logged({"Alt1 Used: op=3(DW-Commit) "}), before + 1);
    EXPECT_EQ(dw_states(home), all("0"));
    stub_answer sc = stub("scan 0 " + u(a1) + " " + u(a2));
    ASSERT_EQ(sc.rc(), 0) << sc.line;
    EXPECT_EQ(sc.at("count"), 1u) << sc.line;
    EXPECT_EQ(sc.str("offsets"), hex(home)) << sc.line;
    EXPECT_EQ(sc.at("status"), 0x8Au) << sc.line;
    stub_answer r = check(a1, wr_data, 7, (long long)home);
    EXPECT_EQ(r.rc(), 0) << r.line;
    EXPECT_EQ(r.at("mismatches"), 0u) << r.line;

    /* A new pair of alternates, a delayed write left after its DW-Start. */
    sa = stub("setalt 0 " + u(wb(0, 14)) + " " + u(wb(0, 16)));
    ASSERT_EQ(sa.rc(), 0) << sa.line;
    const unsigned long long open = wb(0, 9);
    size_t mark = dmesg().size();
    stub_answer s = stub("dw 0 " + u(open) + " " + u(wr_data) + " 9 s");
    ASSERT_EQ(s.rc(), 0) << s.line;
    EXPECT_TRUE(acks_of(lines_since(dmesg(), mark)).empty()) << "a DW-Start alone acknowledges nothing";
    EXPECT_EQ(dw_states(open), all("3"));
    mark = dmesg().size();
    stub_answer cl = stub("clear 0");
    ASSERT_EQ(cl.rc(), 0) << cl.line;
    std::vector<std::string> log = lines_since(dmesg(), mark);
    for (unsigned c = 0; c < ncols; c++) {
        char t[80];
        snprintf(t, sizeof(t), " DU=0 Column=%u DW_state=3)", c);
        EXPECT_EQ(in_dmesg(log, {"Invalid Clear Alternate request(zone=", t}), 1u) << t;
    }
    EXPECT_GE(in_dmesg(log, {"WARNING: at ", "inside vmklinux"}), 1u);
    EXPECT_EQ(dw_states(open), all("0"));
}

/* Both kinds of writes streamed on DU 1 while an EWT delayed write stands
 * open on DU 0; the power goes half way. After a restart every acknowledged
 * page reads back, no card froze, and the scan finds the open write. */
TEST_F(LowerHost, PowerCutKeepsAcknowledgedPages)
{
    ASSERT_NO_FATAL_FAILURE(start());
    stub_answer g = stub("where 0 " + u(du_size));
    ASSERT_EQ(g.rc(), 0) << "the card needs two DUs: " << g.line;
    const unsigned long long a1 = wb(0, 10), a2 = wb(0, 12), home = wb(0, 8);
    ASSERT_EQ(stub("setalt 0 " + u(a1) + " " + u(a2)).rc(), 0);
    ASSERT_EQ(stub("setalt 0 " + u(wb(1, 10)) + " " + u(wb(1, 12))).rc(), 0);
    stub_answer o = stub("dw 0 " + u(home) + " " + u(wr_data) + " 11 sw iou=0x800000");
    ASSERT_EQ(o.rc(), 0) << o.line;

    const unsigned long long count = std::min(256ull, du_size / wr_blk);
    probe_proc p = spawn("pxmprobe", {"write", "ftlstub", "ctl",
                                      "stream 0 " + u(wb(1, 0)) + " " + u(count) + " 100"});
    track(p);
    size_t acked = 0;
    ASSERT_TRUE(eventually([&] { return (acked = acks_of(dmesg()).size()) >= count / 2; }, 6000))
        << acked << " of " << count;
    ASSERT_EQ(vm({"powercut"}).status, 0);
    wait(p);
    std::vector<ack> acks = acks_of(split_lines(read_file(run_ + "/dmesg")));
    ASSERT_GE(acks.size(), count / 2);
    ASSERT_LT(acks.size(), count) << "the cut came before the stream ended";
    bool both = std::any_of(acks.begin(), acks.end(), [](const ack &a) { return a.kind == "dw"; }) &&
                std::any_of(acks.begin(), acks.end(), [](const ack &a) { return a.kind == "write"; });
    EXPECT_TRUE(both);

    ASSERT_NO_FATAL_FAILURE(start(false));
    ASSERT_NO_FATAL_FAILURE(expect_read_back(acks));
    stub_answer sc = stub("scan 0 " + u(a1) + " " + u(a2));
    ASSERT_EQ(sc.rc(), 0) << sc.line;
    EXPECT_NE(("," + sc.str("offsets") + ",").find("," + hex(home) + ","), std::string::npos) << sc.line;
    for (const std::string &l : dmesg())
        EXPECT_EQ(l.find("frozen state"), std::string::npos) << l;
}

/* Four submitters, each on its own DU with 32 writes in flight; the power
 * goes in the middle. After a restart every page whose end_io reported
 * success before the cut reads back as written. */
TEST_F(LowerHost, PowerCutUnderLoadKeepsAcknowledgedPages)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const unsigned threads = 4, depth = 32;
    ASSERT_EQ(stub("where 0 " + u(threads * du_size - wr_blk)).rc(), 0) << "the card needs four DUs";
    const unsigned long long per = std::min(1024ull, du_size / wr_blk);
    probe_proc p = spawn("pxmprobe", {"write", "ftlstub", "ctl",
                                      "burst 0 0 " + u(per) + " 500 " + u(threads) + " " + u(depth)});
    track(p);
    const size_t enough = threads * depth;
    size_t acked = 0;
    ASSERT_TRUE(eventually([&] { return (acked = acks_of(dmesg()).size()) >= enough; }, 3000))
        << acked << " of " << enough;
    ASSERT_EQ(vm({"powercut"}).status, 0);
    wait(p);
    std::vector<ack> acks = acks_of(split_lines(read_file(run_ + "/dmesg")));
    ASSERT_GE(acks.size(), enough);
    ASSERT_LT(acks.size(), threads * per) << "the cut came before the burst ended";
    std::set<unsigned long long> dus;
    for (const ack &a : acks)
        dus.insert(a.off / du_size);
    EXPECT_EQ(dus.size(), (size_t)threads) << "every submitter had writes acknowledged";

    ASSERT_NO_FATAL_FAILURE(start(false));
    ASSERT_NO_FATAL_FAILURE(expect_read_back(acks));
    for (const std::string &l : dmesg())
        EXPECT_EQ(l.find("frozen state"), std::string::npos) << l;
    printf("power cut under load: %zu writes acknowledged before the cut, all read back\n", acks.size());
}

/* A write held on a paused controller times out; the next write is
 * submitted while the card still holds both. When the card goes on, the
 * late end_io ends only the request it belongs to: the second write waits
 * for its own, is acknowledged once, reads back, and the timed-out one is
 * never acknowledged. */
TEST_F(LowerHost, LateEndIoOfATimedOutWriteEndsOnlyItsOwnRequest)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const unsigned long long first = wb(0, 2), second = wb(0, 3);
    std::vector<column_place> cols = where(first);
    ASSERT_FALSE(cols.empty());
    std::vector<std::string> ctrls;
    for (const column_place &c : cols)
        if (std::find(ctrls.begin(), ctrls.end(), u(c.ctrl)) == ctrls.end())
            ctrls.push_back(u(c.ctrl));
    for (const std::string &c : ctrls)
        ASSERT_NO_FATAL_FAILURE(knob({"exec-pause", c, "1"}));
    const size_t mark = dmesg().size();
    stub_answer t = stub("write 0 " + u(first) + " " + u(wr_data) + " 21");
    EXPECT_EQ(t.rc(), -110) << t.line;

    auto submitted = [&] {
        return num(stat(stats(), "IO structure Usage State(submitted/calledback)"));
    };
    const unsigned long long s0 = submitted();
    probe_proc p = spawn("pxmprobe", {"write", "ftlstub", "ctl", "write 0 " + u(second) + " " + u(wr_data) + " 22"});
    track(p);
    /* The second request is in flight behind the first before the card goes on. */
    ASSERT_TRUE(eventually([&] { return submitted() == s0 + 1; }));
    for (const std::string &c : ctrls)
        ASSERT_NO_FATAL_FAILURE(knob({"exec-pause", c, "0"}));
    ASSERT_EQ(wait(p), 0);
    stub_answer w = stub("where 0 0");      /* any command frees what the late one held */
    ASSERT_EQ(w.rc(), 0) << w.line;

    std::vector<std::string> log = lines_since(dmesg(), mark);
    std::vector<ack> acks = acks_of(log);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].off, second);
    EXPECT_EQ(acks[0].seed, 22u);
    EXPECT_EQ(in_dmesg(log, {"ftlstub late end_io off " + hex(first)}), 1u);
    stub_answer r = check(second, wr_data, 22);
    EXPECT_EQ(r.rc(), 0) << r.line;
    EXPECT_EQ(r.at("mismatches"), 0u) << r.line;
    for (const std::string &l : dmesg())
        EXPECT_EQ(l.find("frozen state"), std::string::npos) << l;
}

/* A mount scans alternates written in no session: on a card without the
 * scan status (0x40) and on one with it (0x41) the scan answers nothing
 * written, and the card stays up for a write and its read-back. */
TEST_F(LowerHost, ScanOfNeverWrittenAlternatesFindsNothingOnEveryDevice)
{
    for (const char *device : {"", "0x41"}) {
        SCOPED_TRACE(*device ? device : "default");
        card_device = device;
        ASSERT_NO_FATAL_FAILURE(start());
        const unsigned long long a1 = wb(0, 10), a2 = wb(0, 12);
        ASSERT_EQ(vm({"stop"}).status, 0);
        ASSERT_NO_FATAL_FAILURE(start(false));
        stub_answer sc = stub("scan 0 " + u(a1) + " " + u(a2));
        ASSERT_EQ(sc.rc(), 0) << sc.line;
        EXPECT_EQ(sc.at("count"), 0u) << sc.line;
        EXPECT_EQ(sc.str("offsets"), "-") << sc.line;
        ASSERT_NO_FATAL_FAILURE(write_ok("write", wb(0, 2), 31));
        stub_answer r = check(wb(0, 2), wr_data, 31);
        EXPECT_EQ(r.at("mismatches"), 0u) << r.line;
        for (const std::string &l : dmesg())
            EXPECT_EQ(l.find("frozen state"), std::string::npos) << l;
        ASSERT_EQ(vm({"stop"}).status, 0);
        ztc_remove_tree(card("C"));
    }
}

/* An EWT delayed write whose commit is programming when the power goes:
 * the card terminates it at the next start, so after the restart the scan
 * names its home and ALT1 holds every column of its data. */
TEST_F(LowerHost, CutDuringAnEwtCommitLeavesTheDataAtAlt1)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const unsigned long long a1 = wb(0, 10), a2 = wb(0, 12), home = wb(0, 8);
    ASSERT_EQ(stub("setalt 0 " + u(a1) + " " + u(a2)).rc(), 0);
    stub_answer o = stub("dw 0 " + u(home) + " " + u(wr_data) + " 41 sw iou=0x800000");
    ASSERT_EQ(o.rc(), 0) << o.line;
    std::vector<column_place> cols = where(home);
    ASSERT_FALSE(cols.empty());
    ASSERT_NO_FATAL_FAILURE(knob({"exec-prog-hold", u(cols[0].ctrl), "1"}));
    const size_t mark = dmesg().size();
    probe_proc p = spawn("pxmprobe", {"write", "ftlstub", "ctl",
                                      "dw 0 " + u(home) + " " + u(wr_data) + " 41 c iou=0x800000"});
    track(p);
    /* Held: column 0's home page reads torn while its program is in flight. */
    ASSERT_NO_FATAL_FAILURE(
        knob({"exec-read", u(cols[0].ctrl), u(cols[0].slice[0]), u(cols[0].chan), u(cols[0].row)}));
    auto held = [&] {
        for (const std::string &l : split_lines(vm({"fault", "0", "list"}).out))
            if (l.rfind("exec-read ", 0) == 0 && l.find(": torn,") != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(eventually(held)) << vm({"fault", "0", "list"}).out;
    ASSERT_EQ(vm({"powercut"}).status, 0);
    wait(p);
    EXPECT_TRUE(acks_of(lines_since(split_lines(read_file(run_ + "/dmesg")), mark)).empty())
        << "the commit never ended";

    ASSERT_NO_FATAL_FAILURE(start(false));
    stub_answer sc = stub("scan 0 " + u(a1) + " " + u(a2));
    ASSERT_EQ(sc.rc(), 0) << sc.line;
    EXPECT_EQ(sc.str("offsets"), hex(home)) << sc.line;
    stub_answer r = check(a1, wr_data, 41, (long long)home);
    EXPECT_EQ(r.rc(), 0) << r.line;
    EXPECT_EQ(r.at("mismatches"), 0u) << r.line;
}

/* The power-cut campaign: rounds of writes on fresh write blocks of both
 * DUs, each ended by a power cut, then a restart (the mount's scan of the
 * alternates first), and every page acknowledged so far must read back as
 * written. A round cuts after K acknowledged writes of a stream (Non-DW-WR
 * and whole delayed writes by turns), or inside the program of a whole
 * delayed write (cut-after a random column count) after K synchronous
 * writes, or after K synchronous writes one of which a program fault fails,
 * and then reads with two front-end failures per read on the faulted
 * column, or after K partial delayed writes (DW-Start, two DW-Writes and
 * the DW-Commit of a range from a write block's start). ZTC_CAMPAIGN_SEED picks the
 * rounds (47 by default), ZTC_CAMPAIGN_ROUNDS their number (5 by default:
 * every kind once). */
void LowerHost::campaign(bool type5)
{
    const char *se = getenv("ZTC_CAMPAIGN_SEED"), *re = getenv("ZTC_CAMPAIGN_ROUNDS");
    const unsigned seed = se ? (unsigned)strtoul(se, nullptr, 0) : 47;
    const unsigned rounds = re ? (unsigned)strtoul(re, nullptr, 0) : 5;
    std::mt19937 rng(seed);
    auto pick = [&](unsigned lo, unsigned hi) { return std::uniform_int_distribution<unsigned>(lo, hi)(rng); };

    if (type5)
        card_device = "0x41";
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(stub("where 0 " + u(du_size)).rc(), 0) << "the card needs two DUs";
    const unsigned ndus = 2, ebs = (unsigned)(du_size / er_blk), wbs = (unsigned)(er_blk / wr_blk);
    /* EBs 10 to 20 of each DU hold its alternates, a pair at a time (in the
     * first plane: even EBs); data goes to the others. A pair that took a
     * write is left for the next. */
    static const unsigned alt_pairs[][2] = {{10, 12}, {14, 16}, {18, 20}};
    const unsigned npairs = sizeof(alt_pairs) / sizeof(alt_pairs[0]);
    unsigned alt_gen[2] = {0, 0};
    auto alt_eb = [](unsigned eb) { return eb >= 10 && eb <= 20; };
    auto alt_at = [&](unsigned du, unsigned i) { return wb(du, alt_pairs[alt_gen[du] % npairs][i]); };
    auto session = [&](bool mount) {
        for (unsigned du = 0; du < ndus; du++) {
            if (mount) {
                stub_answer sc = stub("scan 0 " + u(alt_at(du, 0)) + " " + u(alt_at(du, 1)));
                ASSERT_EQ(sc.rc(), 0) << sc.line;
            }
            stub_answer sa = stub("setalt 0 " + u(alt_at(du, 0)) + " " + u(alt_at(du, 1)));
            ASSERT_EQ(sa.rc(), 0) << sa.line;
        }
    };
    ASSERT_NO_FATAL_FAILURE(session(false));

    /* The next fresh write block, by DU in turn; an EB is erased before its
     * first use (its acknowledged pages are dropped from the record). */
    std::vector<ack> acked;
    unsigned next_eb[2] = {0, 0}, next_wb[2] = {wbs, wbs}, turn = 0;
    std::set<unsigned> retired[2];  /* EBs a program failed in: never used again */
    std::map<unsigned long long, unsigned long long> kept_at; /* home -> alternate holding its data */
    std::set<unsigned long long> unplaced; /* kept, but at no alternate the scan finds */
    unsigned long long not_placed = 0;
    auto drop_eb = [&](unsigned long long e) {
        acked.erase(std::remove_if(acked.begin(), acked.end(),
                                   [&](const ack &a) { return a.where() >= e && a.where() < e + er_blk; }),
                    acked.end());
    };
    auto fresh = [&](unsigned du) {
        if (next_wb[du] == wbs) {
            do
                next_eb[du] = (next_eb[du] + 1) % ebs;
            while (alt_eb(next_eb[du]) || next_eb[du] == 0 || retired[du].count(next_eb[du]));
            const unsigned long long e = wb(du, next_eb[du]);
            drop_eb(e);
            stub_answer er = stub("erase 0 " + u(e) + " " + u(er_blk) + " async");
            EXPECT_EQ(er.rc(), 0) << er.line;
            next_wb[du] = 0;
        }
        return wb(du, next_eb[du], next_wb[du]++);
    };
    auto log_lines = [&] { return split_lines(read_file(run_ + "/dmesg")); };

    unsigned cuts = 0;
    unsigned long long checked = 0, lost = 0;
    std::string fault_knob;
    for (unsigned r = 0; r < rounds; r++) {
        unsigned kind = rounds <= 5 ? r % 5 : pick(0, 4);
        if (type5 && kind == 2)
            kind = 1;
        const unsigned du = turn++ % ndus, k = pick(1, 6);
        SCOPED_TRACE("round " + u(r) + " kind " + u(kind) + " DU " + u(du) + " K " + u(k));
        const size_t base = log_lines().size();
        fault_knob.clear();
        if (kind == 4) {
            /* K partial delayed writes, each split as an FTL's metadata log
             * does it: the DW-Start of [0, T) of a fresh write block, the
             * DW-Writes of [0, X) and [X, T), the DW-Commit of [0, T);
             * 1 KiB aligned, one seed, so the commit's acknowledgement
             * names exactly what was written. */
            for (unsigned i = 0; i < k; i++) {
                const unsigned long long at = fresh(du), x = 1024ull * pick(0, (unsigned)(wr_data / 1024) - 1);
                const unsigned long long t = x + 1024ull * pick(1, (unsigned)((wr_data - x) / 1024));
                const std::string sd = " " + u(1000 * r + 20 + i);
                std::vector<std::string> cmds{"dw 0 " + u(at) + " " + u(t) + sd + " s"};
                if (x)
                    cmds.push_back("dw 0 " + u(at) + " " + u(x) + sd + " w");
                cmds.push_back("dw 0 " + u(at + x) + " " + u(t - x) + sd + " w");
                cmds.push_back("dw 0 " + u(at) + " " + u(t) + sd + " c");
                for (const std::string &cmd : cmds) {
                    stub_answer a = stub(cmd);
                    ASSERT_EQ(a.rc(), 0) << cmd << ": " << a.line;
                }
            }
            ASSERT_EQ(vm({"powercut"}).status, 0);
        } else if (kind <= 1) {
            /* A stream from a fresh EB (Non-DW-WR and whole delayed writes by
             * turns), cut once K more writes are acknowledged. */
            next_wb[du] = wbs;          /* whole EBs from its start */
            const unsigned long long from = fresh(du);
            const unsigned count = std::min<unsigned>(wbs, k + 8);
            next_wb[du] = count;
            probe_proc p = spawn("pxmprobe", {"write", "ftlstub", "ctl",
                                              "stream 0 " + u(from) + " " + u(count) + " " + u(1000 * r + 1)});
            track(p);
            ASSERT_TRUE(eventually([&] { return acks_of(lines_since(log_lines(), base)).size() >= k; }, 6000));
            ASSERT_EQ(vm({"powercut"}).status, 0);
            wait(p);
        } else {
            /* K synchronous writes of both kinds; with kind 3 the program of
             * one of them fails. */
            const unsigned failing = kind == 3 ? pick(0, k - 1) : k;
            for (unsigned i = 0; i < k; i++) {
                const unsigned long long at = fresh(du);
                if (i == failing) {
                    std::vector<column_place> pc = where(at);
                    ASSERT_FALSE(pc.empty());
                    const column_place &c = pc[pick(0, (unsigned)pc.size() - 1)];
                    ASSERT_NO_FATAL_FAILURE(knob({"exec-prog-fail", u(c.ctrl), u(c.slice[0]), u(c.chan), u(c.row)}));
                    fault_knob = "exec-fe-fail " + u(c.ctrl) + " " + u(c.slice[0]) + " 0 " +
                                 u(c.row | 0xFFFFFFull) + " " + u(c.chan) + " n=2";
                }
                const bool dw = i & 1;
                stub_answer w = stub((dw ? "dw 0 " : "write 0 ") + u(at) + " " + u(wr_data) + " " +
                                     u(1000 * r + 10 + i) + (dw ? " swc" : ""));
                if (i == failing) {
                    ASSERT_NO_FATAL_FAILURE(knob({"exec-prog-fail", "off"}));
                    /* A delayed write may still be kept, its status naming
                     * an alternate: the scan of the alternates must find it
                     * there, naming its home, and the data is read from
                     * there. One the scan does not find is a fault; being
                     * acknowledged, it stays in the checks after the cut
                     * (counted apart as well). Either way the DU gets a
                     * fresh pair before its next delayed write. A write
                     * that no alternate keeps fails. */
                    const unsigned long long st = w.rc() ? 0 : w.at("iou_status") & 0x7F;
                    if (dw && !w.rc()) {
                        ASSERT_TRUE(st == 10 || st == 11) << "kept, so at an alternate: " << w.line;
                        stub_answer sc = stub("scan 0 " + u(alt_at(du, 0)) + " " + u(alt_at(du, 1)));
                        ASSERT_EQ(sc.rc(), 0) << sc.line;
                        EXPECT_NE(sc.at("count"), 0u) << "kept at an alternate, so found there: " << w.line;
                        if (sc.at("count")) {
                            EXPECT_EQ(sc.str("offsets"), hex(at)) << sc.line;
                            kept_at[at] = alt_at(du, st == 10 ? 0 : 1);
                        }
                        stub_answer c = kept_at.count(at) ? check(kept_at[at], wr_data, 1000 * r + 10 + i, (long long)at)
                                                          : check(at, wr_data, 1000 * r + 10 + i);
                        EXPECT_EQ(c.rc(), 0) << c.line;
                        EXPECT_EQ(c.at("mismatches"), 0u) << c.line;
                        if (!kept_at.count(at))
                            unplaced.insert(at);
                        alt_gen[du]++;
                        for (unsigned j = 0; j < 2; j++) {
                            drop_eb(alt_at(du, j));
                            stub_answer er = stub("erase 0 " + u(alt_at(du, j)) + " " + u(er_blk) + " async");
                            ASSERT_EQ(er.rc(), 0) << er.line;
                        }
                        stub_answer sa = stub("setalt 0 " + u(alt_at(du, 0)) + " " + u(alt_at(du, 1)));
                        ASSERT_EQ(sa.rc(), 0) << sa.line;
                    } else {
                        EXPECT_NE(w.rc(), 0) << w.line;
                    }
                    /* The FTL writes no more into an EB being marked bad. */
                    next_wb[du] = wbs;
                    retired[du].insert(next_eb[du]);
                } else {
                    ASSERT_EQ(w.rc(), 0) << w.line;
                }
            }
            if (kind == 2) {
                /* Cut inside the program of a whole delayed write. */
                ASSERT_NO_FATAL_FAILURE(knob({"cut-after", u(pick(0, ncols - 1))}));
                probe_proc p = spawn("pxmprobe", {"write", "ftlstub", "ctl",
                                                  "dw 0 " + u(fresh(du)) + " " + u(wr_data) + " " + u(1000 * r + 9) +
                                                      " swc"});
                track(p);
                ASSERT_TRUE(eventually([&] { return !host_alive(); })) << "the cut came inside the program";
                wait(p);
            } else {
                ASSERT_EQ(vm({"powercut"}).status, 0);
            }
        }
        cuts++;
        /* As an FTL after a dirty start, the EBs open at the cut take no more writes. */
        next_wb[0] = next_wb[1] = wbs;
        std::vector<ack> now = acks_of(lines_since(log_lines(), base));
        for (ack &a : now) {
            auto m = kept_at.find(a.off);
            if (m != kept_at.end())
                a.at = m->second;
        }
        not_placed += (unsigned long long)std::count_if(now.begin(), now.end(), [&](const ack &a) { return unplaced.count(a.off); });
        EXPECT_GE(now.size(), kind == 3 ? k - 1 : k) << "acknowledged before the cut";
        acked.insert(acked.end(), now.begin(), now.end());

        ASSERT_NO_FATAL_FAILURE(start(false));
        ASSERT_NO_FATAL_FAILURE(session(true));
        if (type5) {
            /* The dirty start's fix-ups: at each of the last twelve pages
             * acknowledged in an EB, so that every word line they lie on
             * is completed. */
            std::map<unsigned long long, std::vector<unsigned long long>> by_eb;
            for (const ack &a : now)
                by_eb[a.where() / er_blk].push_back(a.where());
            for (auto &e : by_eb) {
                std::sort(e.second.begin(), e.second.end());
                for (size_t i = e.second.size() > 12 ? e.second.size() - 12 : 0; i < e.second.size(); i++) {
                    stub_answer f = stub("fixup 0 " + u(e.second[i]) + " 0");
                    EXPECT_TRUE(f.rc() == 0 || f.rc() == -5) << f.line;
                }
            }
        }
        if (!fault_knob.empty()) {
            std::vector<std::string> a;
            for (size_t p = 0, e; p < fault_knob.size(); p = e + 1) {
                e = fault_knob.find(' ', p);
                if (e == std::string::npos)
                    e = fault_knob.size();
                a.push_back(fault_knob.substr(p, e - p));
            }
            ASSERT_NO_FATAL_FAILURE(knob(a));
        }
        for (const ack &a : acked) {
            stub_answer c = check(a.where(), a.len, (unsigned)a.seed, a.at == ~0ull ? -1 : (long long)a.off);
            checked++;
            if (c.rc() || c.at("mismatches")) {
                lost++;
                ADD_FAILURE() << "lost " << hex(a.off) << " seed " << a.seed << ": " << c.line;
            }
        }
        if (!fault_knob.empty()) {
            ASSERT_NO_FATAL_FAILURE(knob({"exec-fe-fail", "off"}));
        }
        for (const std::string &l : dmesg())
            EXPECT_EQ(l.find("frozen state"), std::string::npos) << l;
    }
    printf("power-cut campaign (%s card) seed %u: %u cuts, %llu pages checked, %llu lost, %llu kept at no alternate\n",
           type5 ? "type-5" : "default", seed, cuts, checked, lost, not_placed);
    RecordProperty("cuts", (int)cuts);
    RecordProperty("pages_checked", (int)checked);
    RecordProperty("pages_lost", (int)lost);
    EXPECT_EQ(lost, 0u);
}

TEST_F(LowerHost, PowerCutCampaignKeepsEveryAcknowledgedPage)
{
    ASSERT_NO_FATAL_FAILURE(campaign(false));
}

/* The same on a type-5 card, where a restart runs the fix-ups first. */
TEST_F(LowerHost, PowerCutCampaignOnAType5CardKeepsEveryAcknowledgedPage)
{
    ASSERT_NO_FATAL_FAILURE(campaign(true));
}
