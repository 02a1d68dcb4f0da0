/* The FTL's roots end to end: the stand-in runs the FTL's format and mount
 * steps on a zone of 1024 erase blocks per subchannel; the superblock's
 * register file under the zone's drive control shows the record, and a
 * stop or a power cut keeps what the format wrote. */
#include <gtest/gtest.h>

#include "ftlstub_host.h"

namespace {

class FtlHost : public FtlStubHost {
protected:
    /* The host on card C with the stand-in and a 1024-block zone; a fresh
     * card is made and formatted whole first. */
    void up(bool fresh)
    {
        stub_params = {"eb_per_schan=1024"};
        start_stub(fresh);
    }
    /* "ftl mount 0" answers 0 and "sb" shows the default format's record;
     * its "Gen Num" line goes to *gen, or must equal it when set. */
    void expect_mounted_record(std::string *gen, const std::vector<std::string> &want = default_lines())
    {
        stub_answer m = stub("ftl mount 0");
        ASSERT_EQ(m.rc(), 0) << m.line;
        const std::string sb = regfile("ztcdrivea0", "sb");
        for (const std::string &w : want)
            EXPECT_NE(sb.find(w), std::string::npos) << w << "in\n" << sb;
        if (gen->empty()) {
            *gen = stat_line(sb, "Gen Num");
        } else {
            EXPECT_EQ(stat_line(sb, "Gen Num"), *gen) << "the same record";
        }
    }
    static std::vector<std::string> default_lines()
    {
        return {
            "               Magic                : 0x4e54d6d6 (o 0x06fb9876)\n",
            "               Version              : 142\n",
            "               Seg Size             : 67108864\n",
            "               WB Size              : 65536\n",
            "               EB Size              : 16777216\n",
            "               RB Size              : 4096\n",
            "               Reloc Count          : 0\n",
            "               Seg Hdr Size         : 0\n",
            "               Feature Flag         : 0x0000000000018000\n",
            "               SB                   : 0 251658240\n",
        };
    }
    /* Lives until the tear-down, which kills it if a check ends the case
     * before it is reaped. */
    probe_proc cut_probe;
    static std::string stat_line(const std::string &t, const std::string &label)
    {
        for (const std::string &l : split_lines(t))
            if (l.find(label) != std::string::npos)
                return l;
        return "<none>";
    }
};

TEST_F(FtlHost, FormatMountsAndOutlastsAStopAndAPowerCut)
{
    ASSERT_NO_FATAL_FAILURE(up(true));
    stub_answer p = stub("ftl prepare 0");
    ASSERT_EQ(p.rc(), 0) << p.line;
    std::string gen;
    ASSERT_NO_FATAL_FAILURE(expect_mounted_record(&gen));
    /* Information lines reach the instance's ring, not the kernel log. */
    const std::string ring = regfile("ztcdrivea0", "dbuf");
    EXPECT_NE(ring.find("Card was formatted with older driver. NOT enabling Torn-Page Protection"), std::string::npos);
    EXPECT_EQ(stub("ftl unmount 0").rc(), 0);

    ASSERT_EQ(vm({"stop"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(up(false));
    ASSERT_NO_FATAL_FAILURE(expect_mounted_record(&gen));

    /* A new format, then the power cut right after it. */
    EXPECT_EQ(stub("ftl unmount 0").rc(), 0);
    ASSERT_EQ(stub("ftl prepare 0").rc(), 0);
    ASSERT_EQ(vm({"powercut"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(up(false));
    std::string cut_gen;
    ASSERT_NO_FATAL_FAILURE(expect_mounted_record(&cut_gen));
    EXPECT_EQ(stub("ftl mount 0").rc(), -EBUSY) << "mounted already";
}

/* Flash type 5: the word-line types of the superblock carry the FTL's
 * templates, the mount reads with the skip mask of a dirty zone, and the
 * card stays unfrozen through a restart. */
TEST_F(FtlHost, FlashTypeFiveFormatsAndMountsAcrossARestart)
{
    card_device = "0x41";
    ASSERT_NO_FATAL_FAILURE(up(true));
    ASSERT_EQ(stub("ftl prepare 0").rc(), 0);
    const std::vector<std::string> lines = {
        "               Seg Size             : 268435456\n",
        "               WB Size              : 131072\n",
        "               EB Size              : 67108864\n",
        "               Spare Rsrvd          : 178\n",
        "               Lsize                : 1385395388416\n",
        "               SB                   : 0 1006632960\n",
        "               Feature Flag         : 0x000000000001d800\n",
    };
    std::string gen;
    ASSERT_NO_FATAL_FAILURE(expect_mounted_record(&gen, lines));
    ASSERT_EQ(vm({"stop"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(up(false));
    ASSERT_NO_FATAL_FAILURE(expect_mounted_record(&gen, lines));
    ASSERT_EQ(vm({"stop"}).status, 0);
    EXPECT_EQ(count_lines_with(split_lines(read_file(run_ + "/dmesg")), "frozen state"), 0u);

    /* A format with no mount after it: the word line of the last region
     * EB's copy (pages 1-11) is completed once, and stays so across a stop. */
    ASSERT_NO_FATAL_FAILURE(up(false));
    ASSERT_EQ(stub("ftl prepare 0").rc(), 0);
    ASSERT_NO_FATAL_FAILURE(read_geometry());
    const unsigned long long last = 15 * er_blk;
    for (unsigned pg = 1; pg <= 11; pg++)
        for (const nand_page &n : nand_pages(last + pg * wr_blk))
            EXPECT_TRUE(n.state == "programmed" && n.programs == 1) << "page " << pg << ": " << n.line;
    ASSERT_EQ(vm({"stop"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(up(false));
    ASSERT_NO_FATAL_FAILURE(read_geometry());
    for (unsigned pg = 1; pg <= 11; pg++)
        for (const nand_page &n : nand_pages(last + pg * wr_blk))
            EXPECT_EQ(n.state, "programmed") << "page " << pg << ": " << n.line;
    gen.clear();
    ASSERT_NO_FATAL_FAILURE(expect_mounted_record(&gen, lines));
}

/* Power cut inside the format's first superblock write: after a new start
 * the next format takes the half-written region and its record mounts. */
TEST_F(FtlHost, APowerCutInsideAFormatLeavesARegionTheNextFormatTakes)
{
    ASSERT_NO_FATAL_FAILURE(up(true));
    vm_result k = vm({"fault", "0", "cut-after", "2"});
    ASSERT_EQ(k.status, 0) << k.err;
    cut_probe = spawn("pxmprobe", {"write", "ftlstub", "ctl", "ftl prepare 0"});
    track(cut_probe);
    ASSERT_TRUE(eventually([&] { return !host_alive(); })) << "power was cut inside the format";
    wait(cut_probe);
    ASSERT_NO_FATAL_FAILURE(up(false));
    ASSERT_NO_FATAL_FAILURE(read_geometry());
    /* Cut after two of the four columns of the first copy's program. */
    size_t programmed = 0;
    std::string seen;
    for (const nand_page &n : nand_pages(0)) {
        programmed += n.state == "programmed";
        seen += n.line + "\n";
    }
    EXPECT_EQ(programmed, 4u) << seen;
    stub_answer a = stub("ftl prepare 0");
    ASSERT_EQ(a.rc(), 0) << a.line;
    std::string gen;
    ASSERT_NO_FATAL_FAILURE(expect_mounted_record(&gen));
}

} // namespace
