/* The map dump end to end on a dense zone of 1024 erase blocks per
 * subchannel: an unmount writes the data nodes through the block path and
 * the map nodes into a dump segment, the next mount takes the map from them
 * instead of rebuilding it, a host stop and start does the same at exit and
 * at the automount, and a power cut after that start finds no dump and
 * rebuilds the same map. */
#include "e2e/fixture/ftl_life_host.h"

#include <regex>
#include <sstream>

namespace {

class FtlDump : public FtlLifeHost {
protected:
    /* The segment's type in "headers", or "" when it has no line. */
    std::string seg_type(unsigned seg)
    {
        std::istringstream in(file("headers"));
        std::string l;
        while (std::getline(in, l))
            if (l.rfind(std::to_string(seg) + "\t", 0) == 0) {
                std::istringstream ws(l);
                std::string w;
                std::vector<std::string> f;
                while (std::getline(ws, w, '\t'))
                    if (!w.empty())
                        f.push_back(w);
                return f.size() > 1 ? f[1] : "";
            }
        return "";
    }
    int count(const std::string &text, const std::string &in)
    {
        int n = 0;
        for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1))
            n++;
        return n;
    }
    /* The mount's lines of a dump taken back from segment seg. */
    void expect_taken(const std::string &r, unsigned seg)
    {
        for (const std::string &l : {"found dump seg " + std::to_string(seg) + " seq 0",
                                    std::string("Reading PG header : magic abcd1234 "),
                                    std::string("read_map_nodes done ret 0"),
                                    std::string("paging: done reading the map dump. ret=0"),
                                    std::string("paging: read data nodes done: rmap_read_l0=0 9 3")})
            EXPECT_NE(r.find(l), std::string::npos) << l;
        EXPECT_EQ(file("headers").find("\t0x00000200\t"), std::string::npos) << "the dump is released";
    }
};

} // namespace

TEST_F(FtlDump, AMapDumpedAtAStopIsTakenBackAtTheNextMount)
{
    ASSERT_NO_FATAL_FAILURE(attached(true));
    ASSERT_EQ(stub(prepare_word).rc(), 0);
    EXPECT_NE(ring().find("dump init: max map node "), std::string::npos);
    const size_t mark = dmesg().size();
    ASSERT_NO_FATAL_FAILURE(acked_word(mark, "io 0 write 0 0 200 7", 0, 200, 7));
    ASSERT_NO_FATAL_FAILURE(acked_word(mark, "io 0 write 0 100000 40 8", 100000, 40, 8));
    ASSERT_NO_FATAL_FAILURE(acked_word(mark, "io 0 write 0 50 20 9", 50, 20, 9));
    ASSERT_NO_FATAL_FAILURE(acked_word(mark, "io 0 trim 0 60 30", 60, 30, -1));
    reference ref;
    ref.parse(since(mark));
    auto reads = [&] {
        read_result r = read_range(0, 200);
        const read_result far = read_range(100000, 40);
        r.got.insert(far.got.begin(), far.got.end());
        r.bad += far.bad;
        return r;
    };
    const std::string map = file("map");

    ASSERT_EQ(stub("ftl unmount 0").rc(), 0);
    std::smatch m;
    const std::string after_stop = ring();
    ASSERT_TRUE(std::regex_search(after_stop, m, std::regex("wrote map node seg (\\d+) wb (\\d+) ret 0")))
        << "the unmount wrote the dump";
    const unsigned seg = (unsigned)std::stoul(m[1]);
    ASSERT_EQ(stub("ftl mount 0").rc(), 0);
    ASSERT_NO_FATAL_FAILURE(expect_taken(ring(), seg));
    EXPECT_EQ(file("map"), map);
    expect_reads(ref, reads(), false);

    /* The stand-in unmounts at exit and mounts at the announcement. */
    ASSERT_EQ(vm({"stop"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(attached(false));
    const std::string r = ring();
    EXPECT_EQ(count("paging: read data nodes done: rmap_read_l0=0 9 3", r), 1) << "a new host's ring";
    EXPECT_EQ(this_start().find("System validation in progress"), std::string::npos) << "a clean start";
    EXPECT_EQ(file("headers").find("\t0x00000200\t"), std::string::npos);
    EXPECT_EQ(file("map"), map);
    const read_result got = reads();
    expect_reads(ref, got, false);

    /* The released dump segments are erased before the cut, as the erase
     * thread leaves them once it has been through the pools. */
    ASSERT_TRUE(eventually([&] { return file("headers").find("\t0x00000020\t") == std::string::npos; }, 60000))
        << "dirty segments erased";
    ASSERT_EQ(vm({"powercut"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(attached(false));
    EXPECT_NE(this_start().find("ftlstub ftl mount rc 0"), std::string::npos);
    EXPECT_NE(ring().find("some error in segment scan -2, no map-dump segment found"), std::string::npos);
    expect_reads(ref, reads(), false);
    EXPECT_EQ(reads().got, got.got) << "the rebuild gives the same reads";
}
