/* The reverse map end to end: the stand-in's "rmap" words on a formatted
 * and mounted zone of 1024 erase blocks per subchannel, its register files
 * under the zone's drive control, and what a clean stop, a new mount and a
 * power cut keep of it. */
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/fixture/ftlstub_host.h"

namespace {

class RmapHost : public FtlStubHost {
protected:
    void up(bool fresh)
    {
        stub_params = {"eb_per_schan=1024"};
        start_stub(fresh);
    }
    std::string ring() { return regfile_all("ztcdrivea0", "dbuf"); }
    static size_t count(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
            n++;
        return n;
    }
    /* The pbns: two in one data segment, one in another. Segments from D
     * on lie past the reserved ones and are none the log or the reverse
     * map takes, so a mount's recount sees them as user data. */
    static constexpr unsigned BPS = 16384, D = 1000;
    const std::vector<std::pair<unsigned, unsigned>> adds = {
        {(D + 3) * BPS + 5, 77}, {(D + 3) * BPS + 6, 78}, {(D + 7) * BPS + 9, 79}};
    /* What a mount read back: every pbn's entry through the stand-in's
     * read and the "rmap" dump, and, after a mount, the forward map it
     * replayed them into. */
    void expect_entries(bool replayed = true)
    {
        for (const auto &a : adds) {
            stub_answer r = stub("rmap 0 read " + std::to_string(a.first) + " 1");
            EXPECT_EQ(r.rc(), 0) << r.line;
            EXPECT_NE(r.line.find(" " + std::to_string(a.first) + " 0 " + std::to_string(a.second)), std::string::npos)
                << r.line;
        }
        const std::string rmap = regfile_all("ztcdrivea0", "rmap");
        for (const auto &a : adds)
            EXPECT_NE(rmap.find(std::to_string(a.first) + " " + std::to_string(a.second) + "\n"), std::string::npos)
                << a.first << " in\n" << rmap;
        EXPECT_EQ(split_lines(rmap).size(), adds.size()) << "empty pbns print nothing";
        if (!replayed)
            return;
        const std::string map = regfile_all("ztcdrivea0", "map");
        for (const auto &a : adds)
            EXPECT_NE(map.find(std::to_string(a.second) + " " + std::to_string(a.first) + "\n"), std::string::npos)
                << a.second << " in\n" << map;
        EXPECT_EQ(split_lines(map).size(), adds.size());
    }
};

} // namespace

TEST_F(RmapHost, SyncedEntriesOutlastACleanStopAndAPowerCut)
{
    ASSERT_NO_FATAL_FAILURE(up(true));
    ASSERT_EQ(stub("ftl prepare 0").rc(), 0);
    stub_answer m = stub("ftl mount 0");
    ASSERT_EQ(m.rc(), 0) << m.line;
    for (const auto &a : adds) {
        stub_answer r = stub("rmap 0 add " + std::to_string(a.first) + " 0 " + std::to_string(a.second));
        ASSERT_EQ(r.rc(), 0) << r.line;
    }
    stub_answer s = stub("rmap 0 sync");
    ASSERT_EQ(s.rc(), 0) << s.line;

    const std::string stats = regfile_all("ztcdrivea0", "rmap_stats");
    EXPECT_EQ(stats.rfind("          Total L0 map segments : 1 \n", 0), 0u) << stats.substr(0, 300);
    const std::vector<std::string> blocks = split_lines(regfile_all("ztcdrivea0", "rmap_blocks"));
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks[0] + "\n", "Slot\tCRC32\t\tNode Num\tSeq No\tHdrNode\t\tEntries\tFlag\tPriv_flags\n");
    EXPECT_EQ(blocks.size(), 3u) << "one line per written node";
    if (blocks.size() == 3) {
        EXPECT_EQ(blocks[1].rfind(std::to_string(D + 3) + "\t0x", 0), 0u) << blocks[1];
        EXPECT_EQ(blocks[2].rfind(std::to_string(D + 7) + "\t0x", 0), 0u) << blocks[2];
    }
    ASSERT_NO_FATAL_FAILURE(expect_entries(false));
    EXPECT_EQ(stub("rmap 0 read " + std::to_string((D + 4) * BPS - 2) + " 4").rc(), -22) << "across a data segment";

    /* A clean stop and a new mount read the log back. */
    ASSERT_EQ(stub("ftl unmount 0 force").rc(), 0);
    m = stub("ftl mount 0");
    ASSERT_EQ(m.rc(), 0) << m.line;
    const std::string r = ring();
    EXPECT_EQ(count(r, "Adding 10 segment "), 1u) << r.substr(r.size() > 4000 ? r.size() - 4000 : 0);
    EXPECT_EQ(count(r, "Adding 80 segment "), 1u);
    for (const std::string &l : split_lines(r))
        if (l.find("Adding 10 segment ") != std::string::npos || l.find("Adding 80 segment ") != std::string::npos) {
            EXPECT_NE(l.find(", seq 1"), std::string::npos) << l;
        }
    EXPECT_NE(r.find("Found L1 Seg "), std::string::npos);
    expect_entries();

    /* A power cut, a new start, a dirty mount: the same map. */
    ASSERT_EQ(vm({"powercut"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(up(false));
    m = stub("ftl mount 0");
    ASSERT_EQ(m.rc(), 0) << m.line;
    EXPECT_TRUE(m.at("flags") & 0x2) << "dirty mode: " << m.line;
    expect_entries();
    EXPECT_EQ(stub("ftl unmount 0").rc(), 0);
}

/* A power cut at a chosen program request of a sync that writes two new
 * nodes (the erase thread idle, the sync is six program requests on this
 * card, the L1 record the sixth; the record is small, so copy 0 lies whole
 * in its first column): the dirty mount gives every node as the last
 * complete L1 record left it (one whole copy makes a record complete), and
 * the log goes on from there (a later sync reaches the next mount). */
struct sync_cut {
    const char *name;
    unsigned n, cols;       /* n = 0: no cut inside the sync */
    bool record;            /* the sync's record counts */
};
void PrintTo(const sync_cut &c, std::ostream *os) { *os << c.name; }

/* One program per cut point, so that the points run side by side. */
class RmapSyncCut : public RmapHost, public ::testing::WithParamInterface<sync_cut> {
protected:
    using entries = std::vector<std::pair<unsigned, unsigned>>;
    const entries second = {{(D + 5) * BPS + 7, 177}, {(D + 9) * BPS + 10, 179}}, later = {{(D + 11) * BPS + 3, 180}};
    void add(const entries &e)
    {
        for (const auto &a : e)
            ASSERT_EQ(stub("rmap 0 add " + std::to_string(a.first) + " 0 " + std::to_string(a.second)).rc(), 0);
    }
    /* The "rmap" dump holds exactly these entries. */
    void expect(std::vector<const entries *> parts, const std::string &when)
    {
        std::vector<std::string> want;
        for (const entries *e : parts)
            for (const auto &a : *e)
                want.push_back(std::to_string(a.first) + " " + std::to_string(a.second));
        std::vector<std::string> got = split_lines(regfile_all("ztcdrivea0", "rmap"));
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << when;
    }
    void dirty_mount()
    {
        ASSERT_NO_FATAL_FAILURE(up(false));
        stub_answer m = stub("ftl mount 0");
        ASSERT_EQ(m.rc(), 0) << m.line;
        EXPECT_TRUE(m.at("flags") & 0x2) << "dirty mode: " << m.line;
    }
    /* The erase thread idle: its header writes would take program requests
     * the cuts count. A format leaves a whole pass of erases, long on a
     * loaded machine. */
    void erase_idle()
    {
        ASSERT_TRUE(eventually(
            [&] {
                const std::string a = regfile("ztcdrivea0", "alloc_stats");
                return a.find("Total Dirty: 0 Outstanding: 0 ") != std::string::npos &&
                       a.find(" In-flight: 0 EE Pools: 0 ") != std::string::npos;
            },
            30000));
    }
};

TEST_P(RmapSyncCut, LeavesTheNodesOfTheLastCompleteRecord)
{
    const sync_cut &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(up(true));
    ASSERT_EQ(stub("ftl prepare 0").rc(), 0);
    ASSERT_EQ(stub("ftl mount 0").rc(), 0);
    ASSERT_NO_FATAL_FAILURE(add(adds));
    ASSERT_EQ(stub("rmap 0 sync").rc(), 0);
    ASSERT_NO_FATAL_FAILURE(add(second));
    ASSERT_NO_FATAL_FAILURE(erase_idle());
    if (c.n) {
        ASSERT_EQ(vm({"fault", "0", "cut-after", std::to_string(c.cols), "n=" + std::to_string(c.n)}).status, 0);
        probe_proc p = spawn("pxmprobe", {"write", "ftlstub", "ctl", "rmap 0 sync"});
        track(p);
        ASSERT_TRUE(eventually([&] { return !host_alive(); })) << "power was cut inside the sync";
        wait(p);
        ASSERT_NO_FATAL_FAILURE(dirty_mount());
        if (c.record)
            expect({&adds, &second}, "after the cut");
        else
            expect({&adds}, "after the cut");
    } else {
        /* The layout the cuts above count on. */
        ASSERT_EQ(vm({"fault", "0", "cut-after", "0", "n=100"}).status, 0);
        ASSERT_EQ(stub("rmap 0 sync").rc(), 0);
        std::string list;
        for (const std::string &l : split_lines(vm({"fault", "0", "list"}).out))
            if (l.rfind("cut-after", 0) == 0)
                list = l;
        EXPECT_NE(list.find("program 94 from now"), std::string::npos) << "6 program requests: " << list;
        ASSERT_EQ(vm({"fault", "0", "cut-after", "off"}).status, 0);
        ASSERT_EQ(vm({"powercut"}).status, 0);
        ASSERT_NO_FATAL_FAILURE(dirty_mount());
        expect({&adds, &second}, "after the sync");
    }
    ASSERT_NO_FATAL_FAILURE(add(later));
    ASSERT_EQ(stub("rmap 0 sync").rc(), 0);
    ASSERT_EQ(vm({"powercut"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(dirty_mount());
    if (!c.record)
        expect({&adds, &later}, "after a later sync");
    else
        expect({&adds, &second, &later}, "after a later sync");
    ASSERT_EQ(vm({"powercut"}).status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    PowerCutInASync, RmapSyncCut,
    ::testing::Values(sync_cut{"InsideTheFirstNodesCopySet", 1, 2, false},
                      sync_cut{"AfterTheL0CopySetsBeforeTheL1Record", 6, 0, false},
                      sync_cut{"InsideTheL1RecordsCopySetCopy0Whole", 6, 1, true},
                      sync_cut{"InTheL1RecordsCopySetButItsLastColumn", 6, 3, true},
                      sync_cut{"AfterTheL1Record", 0, 0, true}),
    [](const ::testing::TestParamInfo<sync_cut> &i) { return std::string(i.param.name); });
