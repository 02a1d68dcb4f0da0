/* Layouts and active segments end to end: after a prepare, a mount and the
 * erase pass the stand-in's instance shows its replacement tables and its
 * active slots, all empty after a fresh start. */
#include <gtest/gtest.h>

#include "ftlstub_host.h"

namespace {

class LayoutHost : public FtlStubHost {};

TEST_F(LayoutHost, LayoutTablesAndEmptySlotsAfterTheErasePass)
{
    stub_params = {"eb_per_schan=1024"};
    ASSERT_NO_FATAL_FAILURE(start_stub(true));
    ASSERT_EQ(stub("ftl prepare 0").rc(), 0);
    stub_answer m = stub("ftl mount 0");
    ASSERT_EQ(m.rc(), 0) << m.line;
    const std::string idle = "Total Dirty: 0 Outstanding: 0 (Max: 1) Completed: 0 In-flight: 0 EE Pools: 0 Erased: 6132\n";
    ASSERT_TRUE(eventually([&] { return regfile("ztcdrivea0", "alloc_stats").find(idle) != std::string::npos; }, 6000));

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

} // namespace
