/* An FTL instance's life end to end through the stand-in's data words on
 * a zone of 1024 erase blocks per subchannel: data written, trimmed and
 * read back through the card model, a clean restart and power cuts. The
 * reference is what the kernel log acknowledged: the last acknowledged
 * seed per lbn, acknowledged trims unmapped. */
#include "e2e/fixture/ftl_life_host.h"

namespace {

class FtlLife : public FtlLifeHost {};

} // namespace

/* Writes of many sizes at many offsets, overwrites and trims (inside a run
 * and across runs), read back through the card model as acknowledged. */
TEST_F(FtlLife, WrittenDataReadsBackAsAcknowledged)
{
    ASSERT_NO_FATAL_FAILURE(up(true));
    const size_t mark = dmesg().size();
    ASSERT_EQ(stub(prepare_word).rc(), 0);
    stub_answer m = stub("ftl mount 0");
    ASSERT_EQ(m.rc(), 0) << m.line;
    ASSERT_NO_FATAL_FAILURE(write_table(mark));
    reference ref;
    ref.parse(since(mark));
    EXPECT_EQ(ref.want.at(4), 18);
    EXPECT_EQ(ref.want.at(50), -1);
    EXPECT_EQ(ref.want.at(55), 19);
    const read_result r = read_table();
    expect_reads(ref, r, false);
    EXPECT_EQ(r.got.at(5003), -1) << "never written";
    EXPECT_EQ(r.got.at(259), -1) << "never written";
}

/* A stream cut mid-way: every lbn reads its last acknowledged seed or a
 * later streamed one. */
TEST_F(FtlLife, APowerCutMidStreamLosesNoAcknowledgedWrite)
{
    ASSERT_NO_FATAL_FAILURE(up(true));
    const size_t mark = dmesg().size();
    ASSERT_EQ(stub(prepare_word).rc(), 0);
    ASSERT_EQ(stub("ftl mount 0").rc(), 0);
    ASSERT_EQ(stub("io 0 write 0 0 300 1").rc(), 0);
    ASSERT_EQ(stub("io 0 trim 0 40 20").rc(), 0);
    ASSERT_EQ(stub("io 0 sync").rc(), 0);
    ASSERT_EQ(stub("io 0 write 0 300 200 2").rc(), 0);
    ASSERT_EQ(stub("io 0 stream 0 0 1000 1000").rc(), 0);
    ASSERT_TRUE(eventually([&] { return acks_since(mark) >= 200; }, 6000)) << "the stream is acknowledged";
    const std::string before = since(mark);
    ASSERT_EQ(vm({"powercut"}).status, 0);
    reference ref;
    ref.parse(before);
    ref.stream_bases = {1000};
    ASSERT_NO_FATAL_FAILURE(up(false));
    stub_answer m = stub("ftl mount 0");
    ASSERT_EQ(m.rc(), 0) << m.line;
    EXPECT_TRUE(m.at("flags") & 0x2) << "dirty mode: " << m.line;
    expect_reads(ref, read_range(0, 1000), true);
}

/* A fresh attached zone: the mount at its announcement fails, the prepare
 * formats it and mounts it, and the instance's files and threads are up. */
TEST_F(FtlLife, AFreshZoneIsPreparedAndMounted)
{
    ASSERT_NO_FATAL_FAILURE(attached(true));
    EXPECT_NE(dmesg().find("ftlstub ftl mount rc -5"), std::string::npos) << "nothing to mount yet";
    stub_answer p = stub(prepare_word);
    ASSERT_EQ(p.rc(), 0) << p.line;
    EXPECT_NE(dmesg().find("ftlstub ftl mount rc 0"), std::string::npos) << "the prepare mounts again";
    const std::string st = file("stats");
    for (const char *l : {"                   FTL mode : RW\n", "             FTL Block Size : 4096\n",
                          "            FTL Sector Size : 512\n", "            FMAP Dump Flags : 3\n"})
        EXPECT_NE(st.find(l), std::string::npos) << l << st;
    const std::string du = file("du_params");
    EXPECT_EQ(du.rfind("DU\tFLAG\tWRGRP\tRECONSTRUCT_COL_MASK\tDEGRADED_COL_MASK\tIS_FAST_DU\n", 0), 0u) << du;
    EXPECT_EQ(file("bb_list"), "");
    const std::string info = file("info");
    for (const char *l : {"FTL Version = 142\n", "FTL MIN Version Base = 137\n", "FTL MIN Version Sparse = 142\n"})
        EXPECT_NE(info.find(l), std::string::npos) << l << info;
    const size_t u = info.find("FTL Instance uuid = ");
    ASSERT_NE(u, std::string::npos) << info;
    {
        /* Bytes print unpadded, so the groups are found by their dashes;
         * the third group starts with byte 6, 0x40 to 0x4F. */
        const std::string id = info.substr(u + 20, info.find('\n', u) - (u + 20));
        const size_t d1 = id.find('-'), d2 = d1 == std::string::npos ? d1 : id.find('-', d1 + 1);
        ASSERT_NE(d2, std::string::npos) << id;
        EXPECT_EQ(id.substr(d2 + 1, 1), "4") << "a random UUID: " << id;
    }
    const std::string t = threads();
    for (const char *name : {"ztc_etha0", "ztc_mtwa0", "ztc_mtca0", "ztc_gca0", "ztc_reta0", "ztc_bbha0"})
        EXPECT_NE(t.find(name), std::string::npos) << name << " runs";
}

/* A clean stop: the end markers written and read back, no validation at
 * the next start, the map byte-identical and the data as acknowledged,
 * trimmed lbns unmapped; a plain host stop (the stand-in unmounts at exit)
 * gives the same. */
TEST_F(FtlLife, ACleanRestartGivesBackTheSameMapAndData)
{
    ASSERT_NO_FATAL_FAILURE(attached(true));
    ASSERT_EQ(stub(prepare_word).rc(), 0);
    size_t mark = dmesg().size();
    ASSERT_NO_FATAL_FAILURE(acked_word(mark, "io 0 write 0 0 200 7", 0, 200, 7));
    ASSERT_NO_FATAL_FAILURE(acked_word(mark, "io 0 write 0 50 20 8", 50, 20, 8));
    ASSERT_NO_FATAL_FAILURE(acked_word(mark, "io 0 trim 0 0 1", 0, 1, -1));
    ASSERT_NO_FATAL_FAILURE(acked_word(mark, "io 0 trim 0 60 30", 60, 30, -1));
    reference ref;
    ref.parse(since(mark));
    const std::string map = file("map");
    ASSERT_EQ(stub("ftl unmount 0").rc(), 0);
    EXPECT_NE(ring().find("Writing metalog end markers "), std::string::npos);
    ASSERT_EQ(vm({"stop"}).status, 0);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round ? "after a plain stop" : "after an unmount and a stop");
        ASSERT_NO_FATAL_FAILURE(attached(false));
        const std::string d = this_start();
        EXPECT_EQ(d.find("System validation in progress"), std::string::npos) << "a clean start";
        EXPECT_NE(d.find("ftlstub ftl mount rc 0"), std::string::npos);
        EXPECT_NE(ring().find("Reading metalog end markers "), std::string::npos);
        EXPECT_EQ(file("map"), map);
        expect_reads(ref, read_range(0, 200), false);
        ASSERT_EQ(vm({"stop"}).status, 0);
    }
}

/* Power cuts at four points of an attached zone's life: mid-stream with
 * log stripes open, right after a sync returned, mid-stream once the
 * collapse thread has released log segments, and inside a shutdown once
 * its full stage is down. Each start validates, every lbn reads its
 * last acknowledged seed or a later streamed one, trims read unmapped, and
 * a clean stop and start after it reads the same. */
enum cut { MID_STREAM, AFTER_SYNC, IN_COLLAPSE, IN_SHUTDOWN };
struct cut_case {
    const char *name;
    cut at;
};
void PrintTo(const cut_case &c, std::ostream *os) { *os << c.name; }

/* One program per cut point, so that the points run side by side. */
class FtlLifeCut : public FtlLifeHost, public ::testing::WithParamInterface<cut_case> {};

TEST_P(FtlLifeCut, LosesNoAcknowledgedChange)
{
    const cut_case &c = GetParam();
    size_t mark = 0;
    probe_proc sync;
    ASSERT_NO_FATAL_FAILURE(batches_and_stream(&mark, c.at == IN_COLLAPSE, &sync));
    if (c.at != MID_STREAM && c.at != IN_COLLAPSE) {
        ASSERT_EQ(stub("io 0 stop").rc(), 0);
    }
    if (c.at == AFTER_SYNC) {
        ASSERT_EQ(stub("io 0 sync").rc(), 0);
    }
    if (c.at == IN_SHUTDOWN) {
        ASSERT_EQ(stub("ftl unmount 0 half").rc(), 0);
    }
    reference ref;
    std::string d;
    ASSERT_NO_FATAL_FAILURE(cut_and_start(mark, &sync, &ref, &d));
    const std::string r = ring();
    EXPECT_EQ(r.find("map corrupted"), std::string::npos);
    /* Whether a write is open when the power goes is the machine's timing:
     * one the card ended at ALT1 is found by the start's scan. */
    if (c.at == MID_STREAM && read_file(run_ + "/hw.log").find("went to ALT1") != std::string::npos) {
        EXPECT_NE(r.find("scan_alt "), std::string::npos) << "a write the cut ended at ALT1";
    }
    EXPECT_NE(file("stats").find("                   FTL mode : RW\n"), std::string::npos);
    const read_result got = read_range(0, 1000);
    expect_reads(ref, got, true);
    ASSERT_EQ(vm({"stop"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(attached(false));
    EXPECT_EQ(read_range(0, 1000).got, got.got) << "a clean stop and start reads the same";
    ASSERT_EQ(vm({"stop"}).status, 0);
}

INSTANTIATE_TEST_SUITE_P(PowerCuts, FtlLifeCut,
                         ::testing::Values(cut_case{"MidStream", MID_STREAM}, cut_case{"RightAfterASync", AFTER_SYNC},
                                           cut_case{"WhileLogSegmentsAreReleased", IN_COLLAPSE},
                                           cut_case{"InsideAShutdown", IN_SHUTDOWN}),
                         [](const ::testing::TestParamInfo<cut_case> &i) { return std::string(i.param.name); });

/* Requests the format refuses before it writes anything: each gives -22
 * with its line, and the old format mounts again with the same map. */
TEST_F(FtlLife, ARefusedPrepareLeavesTheOldFormat)
{
    ASSERT_NO_FATAL_FAILURE(attached(true));
    ASSERT_EQ(stub(prepare_word).rc(), 0);
    const size_t mark = dmesg().size();
    ASSERT_NO_FATAL_FAILURE(acked_word(mark, "io 0 write 0 0 64 9", 0, 64, 9));
    reference ref;
    ref.parse(since(mark));
    const std::string map = file("map");
    for (const char *req : {"block=3000", "sector=1024", "spare=100"}) {
        SCOPED_TRACE(req);
        const size_t at = dmesg().size();
        EXPECT_EQ(stub(std::string("ftl prepare 0 ") + req).rc(), -22);
        EXPECT_NE(ring().find("failed due to incorrect parameter"), std::string::npos);
        EXPECT_NE(since(at).find("ftlstub ftl mount rc 0"), std::string::npos) << "mounted again";
        EXPECT_EQ(file("map"), map);
        expect_reads(ref, read_range(0, 64), false);
    }
}
