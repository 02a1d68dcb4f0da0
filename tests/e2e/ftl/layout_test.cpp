/* Layouts, active segments and block allocation end to end: after a
 * prepare, a mount and the erase pass the stand-in's instance shows its
 * replacement tables and its active slots, all empty after a fresh start,
 * and hands out, takes back and commits a write's blocks. */
#include <gtest/gtest.h>

#include "e2e/fixture/ftlstub_host.h"

namespace {

class LayoutHost : public FtlStubHost {
protected:
    /* A prepared and mounted zone 0 after its erase pass. */
    void erased_instance()
    {
        stub_params = {"eb_per_schan=1024"};
        ASSERT_NO_FATAL_FAILURE(start_stub(true));
        ASSERT_EQ(stub("ftl prepare 0").rc(), 0);
        stub_answer m = stub("ftl mount 0");
        ASSERT_EQ(m.rc(), 0) << m.line;
        const std::string idle = "Total Dirty: 0 Outstanding: 0 (Max: 1) Completed: 0 In-flight: 0 EE Pools: 0 Erased: 6132\n";
        ASSERT_TRUE(eventually([&] { return regfile("ztcdrivea0", "alloc_stats").find(idle) != std::string::npos; }, 6000));
    }
    /* The "active" row of DU d's DATA slot, split at its tabs. */
    std::vector<std::string> data_row(unsigned d)
    {
        char head[16];
        snprintf(head, sizeof(head), "%02u:%02u\tDATA\t", d, d);
        for (const std::string &l : split_lines(regfile_all("ztcdrivea0", "active")))
            if (l.rfind(head, 0) == 0) {
                std::vector<std::string> f;
                size_t at = 0;
                for (size_t tab; (tab = l.find('\t', at)) != std::string::npos; at = tab + 1)
                    f.push_back(l.substr(at, tab - at));
                f.push_back(l.substr(at));
                return f;
            }
        return {};
    }
    std::string inuse()
    {
        const std::string a = regfile_all("ztcdrivea0", "active");
        const size_t at = a.find("inuse:");
        return at == std::string::npos ? "<none>" : a.substr(at, a.find(' ', at) - at);
    }
};

TEST_F(LayoutHost, LayoutTablesAndEmptySlotsAfterTheErasePass)
{
    ASSERT_NO_FATAL_FAILURE(erased_instance());

    const std::string l = regfile_all("ztcdrivea0", "layout");
    EXPECT_EQ(l.rfind("usable fb in BBR WB : ", 0), 0u) << l.substr(0, 200);
    EXPECT_NE(l.find("\nRAID\tBADCOL\tPBN\tOFF : len\n0\t0\t0\t1024 : 3072\t5120 : 1024\t\n"), std::string::npos)
        << l.substr(0, 300);
    EXPECT_NE(l.find("\n1\t3\t1\t8192 : 3072\t12288 : 1024\t13312 : 1024\t14336 : 1024\t\n"), std::string::npos);

    const std::string a = regfile_all("ztcdrivea0", "active");
    EXPECT_EQ(a.rfind("Alloc retry: 0 inuse:0 meta:", 0), 0u) << a.substr(0, 300);
    EXPECT_EQ(std::count(a.begin(), a.end(), '\n'), 2) << a;
    EXPECT_EQ(stub("ftl unmount 0").rc(), 0);
}

/* A write's blocks handed out, given back and committed; a short count
 * refused; the DUs visited least recently chosen first. */
TEST_F(LayoutHost, AllocPutCommitAndLruOrder)
{
    ASSERT_NO_FATAL_FAILURE(erased_instance());

    stub_answer a = stub("alloc 0 0 0");
    ASSERT_EQ(a.rc(), 0) << a.line;
    EXPECT_EQ(a.at("flags"), 1u);
    EXPECT_EQ(a.at("forced"), 0u);
    const unsigned long long pbn = a.at("pbn");
    /* DU 0 holds the header area, so it has fewer free segments than its
     * share: DU 1 is the first one chosen. */
    std::vector<std::string> row = data_row(1);
    ASSERT_EQ(row.size(), 8u) << regfile_all("ztcdrivea0", "active");
    EXPECT_EQ(row[4], "0032");                                      /* Ref */
    EXPECT_EQ(num(row[3].substr(0, row[3].find(':'))), pbn + 16);  /* plane 0's next pbn */
    EXPECT_EQ(row[7], "00000001:00000000");                         /* selected once */
    EXPECT_EQ(inuse(), "inuse:2002");                /* DU 1 and its write-group peer 13 */

    EXPECT_EQ(stub("put 0 32 " + std::to_string(pbn)).rc(), 0);
    EXPECT_EQ(data_row(1).at(4), "0000");
    EXPECT_EQ(stub("put 0 1 " + std::to_string(pbn)).rc(), -ERANGE);  /* nothing left to give back */
    EXPECT_EQ(stub("commit 0").rc(), 0);
    EXPECT_EQ(inuse(), "inuse:0");

    stub_answer s = stub("alloc 0 0 0 count=31");
    EXPECT_EQ(s.rc(), -22) << s.line;
    EXPECT_EQ(count_lines_with(split_lines(read_file(run_ + "/dmesg")), "Incorrect alloc count 31 should be 32"), 1u);
    EXPECT_EQ(inuse(), "inuse:0");

    /* Each alloc and commit pair takes the DU chosen least recently: DU 1
     * went to the back, so 2, 3, 4 come next, each with its first run. */
    for (unsigned d = 2; d <= 4; d++) {
        SCOPED_TRACE(d);
        stub_answer r = stub("alloc 0 0 0");
        ASSERT_EQ(r.rc(), 0) << r.line;
        const std::vector<std::string> f = data_row(d);
        ASSERT_EQ(f.size(), 8u) << regfile_all("ztcdrivea0", "active");
        EXPECT_EQ(f[4], "0032");
        EXPECT_EQ(num(f[3].substr(0, f[3].find(':'))), r.at("pbn") + 16);
        EXPECT_EQ(data_row(1).at(7), "00000001:00000000");
        EXPECT_EQ(stub("put 0 32 " + std::to_string(r.at("pbn"))).rc(), 0);
        EXPECT_EQ(stub("commit 0").rc(), 0);
    }
    const std::string ps = regfile_all("ztcdrivea0", "psel_stats");
    EXPECT_EQ(ps.rfind("Pool    skip        slowdu       sel-f       sel-nf ", 0), 0u) << ps.substr(0, 200);
    EXPECT_NE(ps.find("\n03  000000000000 000000000000 000000000001 "), std::string::npos) << ps.substr(0, 600);
    EXPECT_NE(ps.find("\n00  000000000000 000000000000 000000000000 000000000000 "), std::string::npos);
    EXPECT_EQ(stub("ftl unmount 0").rc(), 0);
}

} // namespace
