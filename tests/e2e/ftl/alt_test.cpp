/* Alternate write locations end to end: a fresh format has no free segment
 * when the write side starts, so every pool waits blocked until the erase
 * pass gives it one; a new mount scans every pool's alternates and
 * programs the stored ones again. */
#include <gtest/gtest.h>

#include <sstream>

#include "e2e/fixture/ftlstub_host.h"

namespace {

class AltHost : public FtlStubHost {
protected:
    struct alt_line {
        int pool, seg, alt1, alt2, rec, a1bad, alf, seq;
        std::vector<int> opwbn;
    };
    std::vector<alt_line> alt_info(std::string *text = nullptr)
    {
        const std::string t = regfile_all("ztcdrivea0", "alt_info");
        if (text)
            *text = t;
        std::vector<alt_line> v;
        std::istringstream in(t);
        std::string l;
        std::getline(in, l);
        while (std::getline(in, l)) {
            std::istringstream ws(l);
            alt_line a{};
            ws >> a.pool >> a.seg >> a.alt1 >> a.alt2 >> a.rec >> a.a1bad >> a.alf >> a.seq;
            int o;
            while (ws >> o)
                a.opwbn.push_back(o);
            v.push_back(a);
        }
        return v;
    }
    bool all_renewed()
    {
        const auto v = alt_info();
        if (v.empty())
            return false;
        for (const auto &a : v)
            if (a.alf || a.seg < 0)
                return false;
        return true;
    }
    int ring_count_e2e(const std::string &what)
    {
        const std::string r = regfile_all("ztcdrivea0", "dbuf");
        int n = 0;
        for (size_t at = r.find(what); at != std::string::npos; at = r.find(what, at + 1))
            n++;
        return n;
    }
    /* The line of segment seg in "headers". */
    std::string header_line(unsigned seg)
    {
        std::istringstream in(regfile_all("ztcdrivea0", "headers"));
        std::string l;
        while (std::getline(in, l))
            if (l.rfind(std::to_string(seg) + "\t", 0) == 0)
                return l;
        return {};
    }
    /* A free segment of the pool, as the instance has it: which segments
     * the start-up gave the pool's alternates and the log is its own. */
    unsigned free_seg(unsigned pool, unsigned spp)
    {
        std::istringstream in(regfile_all("ztcdrivea0", "headers"));
        std::string l;
        while (std::getline(in, l)) {
            std::istringstream ws(l);
            unsigned s = 0;
            std::string type;
            if ((ws >> s >> type) && s / spp == pool && type == "0x00000001")
                return s;
        }
        ADD_FAILURE() << "no free segment in pool " << pool;
        return pool * spp;
    }
};

TEST_F(AltHost, EveryPoolGetsAlternatesAfterTheErasePassAndKeepsThemAcrossAMount)
{
    stub_params = {"eb_per_schan=1024"};
    ASSERT_NO_FATAL_FAILURE(start_stub(true));
    ASSERT_EQ(stub("ftl prepare 0").rc(), 0);
    stub_answer m = stub("ftl mount 0");
    ASSERT_EQ(m.rc(), 0) << m.line;
    ASSERT_TRUE(eventually([&] { return all_renewed(); }, 6000)) << regfile_all("ztcdrivea0", "alt_info");
    std::string text;
    const auto v = alt_info(&text);
    EXPECT_EQ(text.rfind("Pool\tSeg   \tALT1    \tALT2    \tREC\tA1Bad\tALF\tSEQ      OPWBNs\n", 0), 0u) << text;
    ASSERT_EQ(v.size(), 24u) << text;
    const int wps = 1024, wpe = 256;        /* write buffers per segment and per erase block */
    for (const auto &a : v) {
        SCOPED_TRACE(a.pool);
        EXPECT_EQ(a.seg / 256, a.pool);
        EXPECT_EQ(a.alt1, a.seg * wps);
        EXPECT_EQ(a.alt2, a.seg * wps + 2 * wpe);
        EXPECT_EQ(a.rec, 0);
        EXPECT_EQ(a.a1bad, 0);
        EXPECT_EQ(a.seq, 1);
        EXPECT_EQ(a.opwbn, std::vector<int>(8, -1));
        char want[64];
        snprintf(want, sizeof(want), "\t0x00000004\t");
        const std::string h = header_line((unsigned)a.seg);
        EXPECT_NE(h.find(want), std::string::npos) << h;
        snprintf(want, sizeof(want), "\t%x %x 0 0 ", a.alt1, a.alt2);
        EXPECT_NE(h.find(want), std::string::npos) << h;
    }
    const std::string st = regfile_all("ztcdrivea0", "alloc_stats");
    EXPECT_NE(st.find(" BLOCKED: 0x0 "), std::string::npos) << st.substr(0, 400);
    EXPECT_EQ(st.find(" BLOCKED\n"), std::string::npos);

    ASSERT_EQ(stub("ftl unmount 0").rc(), 0);
    m = stub("ftl mount 0");
    ASSERT_EQ(m.rc(), 0) << m.line;
    std::string again;
    alt_info(&again);
    EXPECT_EQ(again, text);
    EXPECT_EQ(ring_count_e2e("scan_alt "), 0);
    EXPECT_EQ(ring_count_e2e("CRITICAL"), 0);
    EXPECT_EQ(stub("ftl unmount 0").rc(), 0);
}

/* A write terminated early, recovered at the next mount: the EWT delayed
 * write of the first write buffer of an erased erase block of a free
 * segment of pool 3, either (a) terminated at run time by a program
 * failure of its home, or (b) stopped after its DW-Start and DW-Write and
 * terminated by the card at the next start; then the power goes. The
 * mount's scan finds it, the write side relocates it, retires its erase
 * block in every lane, renews the pool's alternates; a further mount finds
 * nothing. With the second location and ALT1 unusable it lands at ALT2
 * (status 11) and ALT1's erase block is retired too. */
struct recovery_case {
    const char *what;
    const char *device;
    bool at_run_time, alt1_unusable;
};
const recovery_case recovery_cases[] = {
    {"b_default", "", false, false},
    {"a_default", "", true, false},
    {"b_type5", "0x41", false, false},
    {"a_alt1_unusable", "", true, true},
};

void PrintTo(const recovery_case &c, std::ostream *os) { *os << c.what; }

class AltRecoveryHost : public AltHost, public testing::WithParamInterface<recovery_case> {};

TEST_P(AltRecoveryHost, AWriteTerminatedEarlyIsRecoveredAtMount)
{
    {
        const recovery_case &c = GetParam();
        card_device = c.device;
        if (c.alt1_unusable)
            before_stub.push_back({"fault", "0", "gw-rtlrev", "60000"});
        stub_params = {"eb_per_schan=1024"};
        ASSERT_NO_FATAL_FAILURE(start_stub(true));
        ASSERT_NO_FATAL_FAILURE(read_geometry());
        ASSERT_EQ(stub("ftl prepare 0").rc(), 0);
        ASSERT_EQ(stub("ftl mount 0").rc(), 0);
        /* A bound against a hang, not a pace: on the type-5 card the first
         * erase pass and the log's sixteen pre-allocated segments take minutes
         * under a loaded machine. */
        ASSERT_TRUE(eventually([&] { return all_renewed(); }, 20000)) << regfile_all("ztcdrivea0", "alt_info");
        const unsigned p = 3;
        const alt_line before = alt_info()[p];
        const unsigned wps = (unsigned)(before.alt1 / before.seg),
                       spp = (unsigned)(du_size / ((unsigned long long)wps * wr_blk)), w = free_seg(p, spp) * wps;
        const unsigned long long home = (unsigned long long)w * wr_blk, a1 = (unsigned long long)before.alt1 * wr_blk;
        std::string stages = " sw";
        if (c.at_run_time) {
            stages = " swc";
            stub_answer wh = stub("where 0 " + std::to_string(home));
            ASSERT_EQ(wh.rc(), 0) << wh.line;
            unsigned cols = 0;
            for (const std::string &l : wh.rest) {
                unsigned n, ctrl, s0, s1, chan, meta, sc;
                unsigned long long row;
                if (sscanf(l.c_str(), "col %u ctrl %u slices %u %u chan %u row %llu meta %u sc %u", &n, &ctrl, &s0,
                           &s1, &chan, &row, &meta, &sc) != 8)
                    continue;
                const std::vector<std::string> col{std::to_string(ctrl), std::to_string(meta), std::to_string(chan),
                                                   std::to_string(sc)};
                std::vector<std::string> k{"fault", "0", "exec-ewt"};
                k.insert(k.end(), col.begin(), col.end());
                ASSERT_EQ(vm(k).status, 0);
                if (c.alt1_unusable) {
                    k = {"fault", "0", "exec-alt-bad"};
                    k.insert(k.end(), col.begin(), col.end());
                    k.push_back("1");
                    ASSERT_EQ(vm(k).status, 0);
                }
                cols++;
            }
            ASSERT_EQ(cols, ncols);
        }
        stub_answer o =
            stub("dw 0 " + std::to_string(home) + " " + std::to_string(wr_data) + " 11" + stages + " iou=0x800000");
        ASSERT_EQ(o.rc(), 0) << o.line;
        if (c.at_run_time) {
            EXPECT_EQ(o.at("iou_status") & 0xF, c.alt1_unusable ? 11u : 10u) << o.line;
        }
        ASSERT_EQ(vm({"powercut"}).status, 0);
        ASSERT_NO_FATAL_FAILURE(start_stub(false));
        const size_t mark = read_file(run_ + "/dmesg").size();
        stub_answer m = stub("ftl mount 0");
        ASSERT_EQ(m.rc(), 0) << m.line;
        const std::string r = regfile_all("ztcdrivea0", "dbuf");
        EXPECT_NE(r.find("found an original PWBN " + std::to_string(w) + " (pool 3, index 0)"), std::string::npos);
        EXPECT_NE(r.find("pool: 3 needs recovery orig_pwbn(s) " + std::to_string(w) + " "), std::string::npos);
        const std::string d = read_file(run_ + "/dmesg").substr(mark);
        const unsigned eb = (unsigned)(home / er_blk);
        const size_t at_wb = d.find("ftlstub relocate_wb fb " + std::to_string(w * (wr_blk / 4096)) + "\n"),
                     at_eb = d.find("ftlstub relocate_eb eb " + std::to_string(eb) + "\n");
        EXPECT_NE(at_wb, std::string::npos);
        EXPECT_NE(at_eb, std::string::npos);
        EXPECT_LT(at_wb, at_eb);
        stub_answer ab = stub("alt 0 " + std::to_string(home));
        ASSERT_EQ(ab.rc(), 0) << ab.line;
        EXPECT_EQ(ab.at("lanes"), 0xFFu) << "the original erase block, every lane";
        EXPECT_EQ(ab.at(c.alt1_unusable ? "alt2" : "alt1"), 1u) << ab.line;
        ab = stub("alt 0 " + std::to_string(a1));
        EXPECT_EQ(ab.at("lanes"), c.alt1_unusable ? 0xFFu : 0u) << "ALT1's erase block";
        const alt_line after = alt_info()[p];
        EXPECT_NE(after.seg, before.seg);
        EXPECT_EQ(after.seg / (int)spp, (int)p);
        EXPECT_EQ(after.seq, 2);
        EXPECT_EQ(after.rec, 0);
        EXPECT_EQ(after.alf, 0);
        EXPECT_EQ(after.opwbn, std::vector<int>(8, -1));
        for (const std::string &l : split_lines(d))
            EXPECT_EQ(l.find("frozen state"), std::string::npos) << l;

        ASSERT_EQ(stub("ftl unmount 0").rc(), 0);
        const size_t again = read_file(run_ + "/dmesg").size();
        ASSERT_EQ(stub("ftl mount 0").rc(), 0);
        EXPECT_EQ(read_file(run_ + "/dmesg").substr(again).find("ftlstub relocate_"), std::string::npos);
        EXPECT_EQ(alt_info()[p].seq, 2);
        EXPECT_EQ(alt_info()[p].rec, 0);
        EXPECT_EQ(stub("ftl unmount 0").rc(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, AltRecoveryHost, testing::ValuesIn(recovery_cases),
                         [](const testing::TestParamInfo<recovery_case> &i) { return std::string(i.param.what); });

/* Where the card puts the termination of a one-plane write homed on plane
 * 1 (the second erase block of a pair) of a two-plane pool, and what the
 * mount makes of it: the card writes the alternate erase block of the
 * home's own plane, which the mount scans for that plane. */
TEST_F(AltHost, AOnePlaneWriteOnPlaneOneTerminatesInPlaneOnesAlternate)
{
    stub_params = {"eb_per_schan=1024"};
    ASSERT_NO_FATAL_FAILURE(start_stub(true));
    ASSERT_NO_FATAL_FAILURE(read_geometry());
    ASSERT_EQ(stub("ftl prepare 0").rc(), 0);
    ASSERT_EQ(stub("ftl mount 0").rc(), 0);
    ASSERT_TRUE(eventually([&] { return all_renewed(); }, 6000)) << regfile_all("ztcdrivea0", "alt_info");
    const unsigned p = 4, seg = free_seg(p, 256), w = seg * 1024 + 256;    /* erase block 1 of the segment */
    const unsigned long long home = (unsigned long long)w * wr_blk,
                             a1 = (unsigned long long)alt_info()[p].alt1 * wr_blk;
    stub_answer o = stub("dw 0 " + std::to_string(home) + " " + std::to_string(wr_data) + " 12 sw iou=0x800000");
    ASSERT_EQ(o.rc(), 0) << o.line;
    ASSERT_EQ(vm({"powercut"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(start_stub(false));
    std::string st[2];
    for (unsigned pl = 0; pl < 2; pl++)
        for (const nand_page &n : nand_pages(a1 + pl * er_blk)) {
            ASSERT_TRUE(n.ok) << n.line;
            st[pl] += n.state + " ";
        }
    EXPECT_EQ(st[1].find("erased"), std::string::npos) << "plane 1's alternate: " << st[1];
    EXPECT_EQ(st[0].find("programmed"), std::string::npos) << "plane 0's alternate: " << st[0];
    ASSERT_EQ(stub("ftl mount 0").rc(), 0);
    const std::string r = regfile_all("ztcdrivea0", "dbuf");
    EXPECT_NE(r.find("found an original PWBN " + std::to_string(w) + " (pool 4, index 0)"), std::string::npos);
    const std::string d = read_file(run_ + "/dmesg");
    EXPECT_NE(d.find("ftlstub relocate_eb eb " + std::to_string(home / er_blk) + "\n"), std::string::npos);
    EXPECT_EQ(alt_info()[p].seq, 2);
    EXPECT_EQ(stub("ftl unmount 0").rc(), 0);
}

} // namespace
