/* An FTL instance's life on flash type 5 end to end: a 0x41 card, whose
 * data write blocks go out in DPP buffers the word-line cache keeps while
 * their word lines are unstable. Data of many sizes and offsets reads back
 * as acknowledged before and after a clean restart, and after power cuts
 * mid-stream the dirty start completes the open word lines and loses no
 * acknowledged write. */
#include "e2e/fixture/ftl_life_host.h"

namespace {

class FtlLifeT5 : public FtlLifeHost {
protected:
    FtlLifeT5() { card_device = "0x41"; }
};

} // namespace

/* The table's writes and trims read back at once, and after an unmount, a
 * stop and a start: the end markers spare the validation, and the same
 * reads come back. */
TEST_F(FtlLifeT5, DataReadsBackAsAcknowledgedAcrossACleanRestart)
{
    ASSERT_NO_FATAL_FAILURE(attached(true));
    ASSERT_EQ(stub(prepare_word).rc(), 0);
    const size_t mark = dmesg().size();
    ASSERT_NO_FATAL_FAILURE(write_table(mark));
    reference ref;
    ref.parse(since(mark));
    const read_result r = read_table();
    expect_reads(ref, r, false);
    EXPECT_EQ(r.got.at(5003), -1) << "never written";
    EXPECT_EQ(r.got.at(259), -1) << "never written";
    ASSERT_EQ(stub("ftl unmount 0").rc(), 0);
    EXPECT_NE(ring().find("Writing metalog end markers "), std::string::npos);
    ASSERT_EQ(vm({"stop"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(attached(false));
    const std::string d = this_start();
    EXPECT_EQ(d.find("System validation in progress"), std::string::npos) << "a clean start";
    EXPECT_NE(d.find("ftlstub ftl mount rc 0"), std::string::npos) << d.substr(0, 3000);
    EXPECT_EQ(read_table().got, r.got);
}

/* Power cuts mid-stream, with log stripes open and while a collapse
 * releases log segments (their changes then live only in the reverse
 * map): the dirty start validates without multiple UEs, stabilises the
 * open word lines at its start, and every lbn reads its last acknowledged
 * seed or a later streamed one; a clean stop and start after it reads the
 * same. */
struct t5_cut {
    const char *name;
    bool collapse;
};
void PrintTo(const t5_cut &c, std::ostream *os) { *os << c.name; }

/* One program per cut point, so that the points run side by side. */
class FtlLifeT5Cut : public FtlLifeHost, public ::testing::WithParamInterface<t5_cut> {
protected:
    FtlLifeT5Cut() { card_device = "0x41"; }
};

TEST_P(FtlLifeT5Cut, LosesNoAcknowledgedWrite)
{
    size_t mark = 0;
    probe_proc sync;
    ASSERT_NO_FATAL_FAILURE(batches_and_stream(&mark, GetParam().collapse, &sync));
    reference ref;
    std::string d;
    ASSERT_NO_FATAL_FAILURE(cut_and_start(mark, &sync, &ref, &d));
    EXPECT_EQ(d.find("Encountered multiple UE in dirty mode"), std::string::npos);
    EXPECT_EQ(file("wlc_info").rfind("\nInit-time EU-stabilization completed : 1\n\n", 0), 0u);
    EXPECT_EQ(ring().find("map corrupted"), std::string::npos);
    const read_result got = read_range(0, 1000);
    expect_reads(ref, got, true);
    ASSERT_EQ(vm({"stop"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(attached(false));
    EXPECT_EQ(this_start().find("System validation in progress"), std::string::npos) << "a clean start";
    EXPECT_EQ(read_range(0, 1000).got, got.got) << "a clean stop and start reads the same";
    ASSERT_EQ(vm({"stop"}).status, 0);
}

INSTANTIATE_TEST_SUITE_P(PowerCuts, FtlLifeT5Cut,
                         ::testing::Values(t5_cut{"MidStream", false}, t5_cut{"WhileLogSegmentsAreReleased", true}),
                         [](const ::testing::TestParamInfo<t5_cut> &i) { return std::string(i.param.name); });
