/* The FTL's roots end to end: the stand-in runs the FTL's format and mount
 * steps on a zone of 1024 erase blocks per subchannel; the superblock's
 * register file under the zone's drive control shows the record, and a
 * stop or a power cut keeps what the format wrote. */
#include <gtest/gtest.h>

#include <map>

#include "e2e/fixture/ftlstub_host.h"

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
    void expect_mounted_record(std::string *gen, const std::vector<std::string> &want = default_lines(),
                               const char *mount = "ftl mount 0")
    {
        stub_answer m = stub(mount);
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
    /* "headers" whole: per segment its type and sequence column. */
    struct seg_row {
        std::string type;
        unsigned long seq = 0;
    };
    std::vector<seg_row> headers(size_t *lines = nullptr)
    {
        std::vector<seg_row> rows;
        const std::vector<std::string> all = split_lines(regfile_all("ztcdrivea0", "headers"));
        if (lines)
            *lines = all.size();
        for (size_t i = 1; i < all.size(); i++) {
            unsigned no = 0, seq = 0;
            char type[16] = {};
            if (sscanf(all[i].c_str(), "%u\t%15s\t%u", &no, type, &seq) != 3 || no != rows.size())
                break;
            rows.push_back({type, seq});
        }
        return rows;
    }
    /* A basic mount's answer (no erase thread rewrites headers behind the
     * test's back): rc 0, and the dirty-mode bit of its flags. */
    bool mount_dirty(stub_answer *out = nullptr)
    {
        stub_answer m = stub("ftl mount 0 basic");
        EXPECT_EQ(m.rc(), 0) << m.line;
        if (out)
            *out = m;
        return m.at("flags") & 0x2;
    }
    std::string hstat(const std::string &label)
    {
        const std::string l = stat_line(regfile("ztcdrivea0", "header_stats"), label + " : ");
        const size_t p = l.find(" : ");
        return p == std::string::npos ? l : l.substr(p + 3);
    }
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
    /* The basic start-up alone: no erase thread rewrites headers between
     * the two looks. */
    ASSERT_NO_FATAL_FAILURE(expect_mounted_record(&gen, lines, "ftl mount 0 basic"));
    const std::vector<seg_row> before = headers();
    ASSERT_FALSE(before.empty());
    /* The stop stabilises the open word lines behind the last header WB. */
    ASSERT_EQ(vm({"stop"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(up(false));
    ASSERT_NO_FATAL_FAILURE(expect_mounted_record(&gen, lines, "ftl mount 0 basic"));
    const std::vector<seg_row> after = headers();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); i++)
        ASSERT_TRUE(after[i].type == before[i].type && after[i].seq == before[i].seq) << "segment " << i;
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

/* Flash type 5: an unmount and a second mount in the same session rewrite
 * the header area and the superblock while the word lines the first mount
 * left open are still tracked; the card must not freeze. */
TEST_F(FtlHost, FlashTypeFiveMountsTwiceInOneSession)
{
    card_device = "0x41";
    ASSERT_NO_FATAL_FAILURE(up(true));
    ASSERT_EQ(stub("ftl prepare 0").rc(), 0);
    ASSERT_EQ(stub("ftl mount 0 basic").rc(), 0);
    const std::vector<seg_row> before = headers();
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(stub("ftl unmount 0").rc(), 0);
    /* Still dirty (no marker yet): the scan's fix-up reads run. */
    const stub_answer m = stub("ftl mount 0 basic");
    ASSERT_EQ(m.rc(), 0) << m.line;
    EXPECT_TRUE(m.at("flags") & 0x2) << m.line;
    const std::vector<seg_row> after = headers();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); i++)
        ASSERT_TRUE(after[i].type == before[i].type && after[i].seq == before[i].seq) << "segment " << i;
    ASSERT_EQ(stub("ftl unmount 0").rc(), 0);
    ASSERT_EQ(vm({"stop"}).status, 0);
    EXPECT_EQ(count_lines_with(split_lines(read_file(run_ + "/dmesg")), "frozen state"), 0u);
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

/* The header area after a format and a mount: a header per segment, the
 * reserved ones up to the area's end, the rewrite in half 1; a plain
 * shutdown of the first (dirty) mount writes no marker, a forced one does,
 * with the end positions the next mount returns. */
TEST_F(FtlHost, SegmentHeadersAndTheEndMarker)
{
    ASSERT_NO_FATAL_FAILURE(up(true));
    ASSERT_EQ(stub("ftl prepare 0").rc(), 0);
    EXPECT_TRUE(mount_dirty());
    size_t lines = 0;
    const std::vector<seg_row> rows = headers(&lines);
    ASSERT_EQ(rows.size(), 6144u);
    EXPECT_EQ(lines, 6145u);
    for (size_t i = 0; i < rows.size(); i++) {
        ASSERT_EQ(rows[i].type, i < 12 ? "0x80000000" : "0x00000020") << i;
        ASSERT_EQ(rows[i].seq, 1u) << i;
    }
    EXPECT_EQ(hstat("active block"), "1 ");
    EXPECT_EQ(hstat("BLOCK0 flags"), "[0x000a] ");
    EXPECT_EQ(hstat("BLOCK1 flags"), "[0x0008] ");
    EXPECT_EQ(hstat("current Switch Copy count"), "0");
    EXPECT_EQ(hstat("total Switch copy count"), "2");
    const std::string gen = stat_line(regfile("ztcdrivea0", "sb"), "Gen Num");
    EXPECT_EQ(hstat("Generation number"), gen.substr(gen.find(": ") + 2));

    EXPECT_EQ(stub("ftl unmount 0").rc(), 0);
    EXPECT_TRUE(mount_dirty());
    EXPECT_EQ(hstat("total Switch copy count"), "4");
    /* The log's markers are its own: a log that never wrote leaves none. */
    EXPECT_EQ(stub("ftl unmount 0 force rmap=5,6").rc(), 0);
    stub_answer m;
    EXPECT_FALSE(mount_dirty(&m));
    EXPECT_NE(m.line.find(" rmap 5 6 meta 18446744073709551615 18446744073709551615"), std::string::npos) << m.line;
    EXPECT_EQ(hstat("total Switch copy count"), "6");
    /* A header write from the stand-in, with the force-commit hook in place. */
    stub_answer w = stub("seg 0 100 ec=9 write 1");
    EXPECT_EQ(w.rc(), 0) << w.line;
    EXPECT_EQ(w.at("seq"), 2u);
    EXPECT_EQ(stub("sbrewrite 0").rc(), 0);
    EXPECT_NE(regfile("ztcdrivea0", "sb").find("Reloc Count          : 1\n"), std::string::npos);
}

/* Power cuts right after a mount, after a burst of queued and synchronous
 * header writes, and while the old half's delayed erase runs: the next
 * mount runs dirty, misses no segment, and every synchronous write that
 * answered reads back at least as new. */
TEST_F(FtlHost, PowerCutsKeepAcknowledgedHeaders)
{
    ASSERT_NO_FATAL_FAILURE(up(true));
    ASSERT_EQ(stub("ftl prepare 0").rc(), 0);
    EXPECT_TRUE(mount_dirty());
    ASSERT_EQ(vm({"powercut"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(up(false));
    EXPECT_TRUE(mount_dirty());
    ASSERT_EQ(headers().size(), 6144u);

    std::map<unsigned, unsigned long> acked;
    for (unsigned i = 0; i < 60; i++) {
        const unsigned no = 20 + i % 25, mode = i % 3 ? 2 : 1;
        stub_answer w = stub("seg 0 " + std::to_string(no) + " ec=" + std::to_string(i) + " write " +
                             std::to_string(mode));
        ASSERT_EQ(w.rc(), 0) << w.line;
        if (mode == 1)
            acked[no] = w.at("seq");
    }
    ASSERT_EQ(vm({"powercut"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(up(false));
    EXPECT_TRUE(mount_dirty());
    std::vector<seg_row> rows = headers();
    ASSERT_EQ(rows.size(), 6144u);
    for (const auto &a : acked)
        EXPECT_GE(rows[a.first].seq, a.second) << "segment " << a.first;

    ASSERT_EQ(stub("refresh 0").rc(), 0);
    for (unsigned i = 0; i < 6; i++)
        ASSERT_EQ(stub("seg 0 30 write 1").rc(), 0);
    const std::string old = hstat("active block") == "0 " ? "BLOCK1 flags" : "BLOCK0 flags";
    EXPECT_EQ(hstat(old), "[0x0004] ") << "the delayed erase is under way";
    ASSERT_EQ(vm({"powercut"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(up(false));
    EXPECT_TRUE(mount_dirty());
    rows = headers();
    ASSERT_EQ(rows.size(), 6144u);
    EXPECT_GE(rows[30].seq, 7u + (acked.count(30) ? acked[30] - 1 : 0));
}

/* The power-failure simulation: with 1 the host stops half way through the
 * refresh's full write, and the next mount takes that half, finds it short
 * and reads the other on top; with 2 it stops after the next erase-block
 * header, and the next mount still answers 0. */
TEST_F(FtlHost, PowerFailureSimulation)
{
    ASSERT_NO_FATAL_FAILURE(up(true));
    ASSERT_EQ(stub("ftl prepare 0").rc(), 0);
    EXPECT_TRUE(mount_dirty());
    ASSERT_EQ(stub("segh power_down_sim 1").rc(), 0);
    stub("refresh 0");
    EXPECT_NE(vm({"modules"}).status, 0) << "the host stopped";
    ASSERT_NO_FATAL_FAILURE(up(false));
    EXPECT_TRUE(mount_dirty());
    EXPECT_NE(regfile_all("ztcdrivea0", "dbuf").find("Incorrect seg values"), std::string::npos);
    EXPECT_EQ(headers().size(), 6144u);

    ASSERT_EQ(stub("segh power_down_sim 2").rc(), 0);
    for (int i = 0; i < 400; i++) {
        stub_answer w = stub("seg 0 40 write 1");
        if (w.rc() != 0)
            break;
    }
    EXPECT_NE(vm({"modules"}).status, 0) << "the host stopped";
    ASSERT_NO_FATAL_FAILURE(up(false));
    EXPECT_TRUE(mount_dirty());
    EXPECT_EQ(headers().size(), 6144u);
}

/* A mounted instance publishes its own files: the mode, geometry and
 * pool lines, no bad erase block on a fresh card, and its versions. */
TEST_F(FtlHost, MountedInstanceShowsItsFiles)
{
    ASSERT_NO_FATAL_FAILURE(up(true));
    ASSERT_EQ(stub("ftl prepare 0").rc(), 0);
    ASSERT_EQ(stub("ftl mount 0").rc(), 0);
    const std::string st = regfile("ztcdrivea0", "stats");
    for (const char *w : {"                   FTL mode : RW\n", "             FTL Block Size : 4096\n",
                          "            FTL Sector Size : 512\n"})
        EXPECT_NE(st.find(w), std::string::npos) << w << "in\n" << st;
    EXPECT_EQ(regfile("ztcdrivea0", "du_params").rfind("DU\tFLAG\tWRGRP\tRECONSTRUCT_COL_MASK\t", 0), 0u);
    EXPECT_EQ(regfile("ztcdrivea0", "bb_list"), "");
    EXPECT_NE(regfile("ztcdrivea0", "info").find("\nFTL Version = 142\n"), std::string::npos);
    EXPECT_EQ(stub("ftl unmount 0").rc(), 0);
}

} // namespace
