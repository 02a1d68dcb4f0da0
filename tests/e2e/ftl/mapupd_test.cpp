/* Journalled map updates end to end: the stand-in's "map" words on a
 * formatted and mounted zone of 1024 erase blocks per subchannel, their
 * completions in the kernel log, and what the maps and the log's statistics
 * say once they are durable. */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "e2e/fixture/ftlstub_host.h"

namespace {

class MapupdHost : public FtlStubHost {
protected:
    void up()
    {
        stub_params = {"eb_per_schan=1024"};
        ASSERT_NO_FATAL_FAILURE(start_stub(true));
        ASSERT_EQ(stub("ftl prepare 0").rc(), 0);
        stub_answer m = stub("ftl mount 0");
        ASSERT_EQ(m.rc(), 0) << m.line;
    }
    std::string ring() { return regfile_all("ztcdrivea0", "dbuf"); }
    struct ack {
        unsigned ns, count, pbn;
        unsigned long long lbn;
        int rc;
    };
    /* The completions the kernel log holds, in order. */
    std::vector<ack> acks()
    {
        std::vector<ack> out;
        const std::regex re("ftlstub ack map ns ([0-9]+) lbn ([0-9]+) count ([0-9]+) pbn ([0-9]+) rc (-?[0-9]+)");
        for (const std::string &l : split_lines(read_file(run_ + "/dmesg"))) {
            std::smatch m;
            if (std::regex_search(l, m, re))
                out.push_back({(unsigned)num(m[1]), (unsigned)num(m[3]), (unsigned)num(m[4]), num(m[2]),
                               std::stoi(m[5])});
        }
        return out;
    }
};

} // namespace

/* 1000 records in host-write batches: each completion once, in ring order,
 * with status 0; the forward map, the lbn bits and the reverse map as
 * applied; the log counts every record. */
TEST_F(MapupdHost, AThousandRecordsInBatchesAreAppliedAndCompletedOnce)
{
    ASSERT_NO_FATAL_FAILURE(up());
    const unsigned first = 5000, total = 1000;
    stub_answer u = stub("map 0 update 0 " + std::to_string(first) + " " + std::to_string(total));
    ASSERT_EQ(u.rc(), 0) << u.line;
    /* No barrier: its own record would count among the maps written. */
    std::vector<ack> a;
    for (int i = 0; i < 300; i++) {
        a = acks();
        unsigned n = 0;
        for (const ack &k : a)
            n += k.count;
        if (n >= total)
            break;
        usleep(100000);
    }
    unsigned long long next = first;
    std::map<unsigned long long, unsigned> want;
    for (const ack &k : a) {
        EXPECT_EQ(k.rc, 0);
        EXPECT_EQ(k.ns, 0u);
        EXPECT_EQ(k.lbn, next) << "completions in ring order, each once";
        for (unsigned i = 0; i < k.count; i++)
            want[k.lbn + i] = k.pbn + i;
        next = k.lbn + k.count;
    }
    EXPECT_EQ(next, first + total);

    for (unsigned at = first; at < first + total; at += 200) {
        stub_answer r = stub("map 0 read 0 " + std::to_string(at) + " 200");
        ASSERT_EQ(r.rc(), 0) << r.line;
        std::istringstream in(r.line.substr(r.line.find("rc 0") + 4));
        unsigned long long lbn;
        unsigned pbn, bit, seen = 0;
        while (in >> lbn >> pbn >> bit) {
            EXPECT_EQ(pbn, want[lbn]) << lbn;
            EXPECT_EQ(bit, 0u) << lbn << ": applied, no longer in flight";
            seen++;
        }
        EXPECT_EQ(seen, 200u) << r.line;
    }
    /* The reverse map learnt every block's lbn: a batch's run at a time. */
    for (const ack &k : a) {
        stub_answer r = stub("rmap 0 read " + std::to_string(k.pbn) + " " + std::to_string(k.count));
        ASSERT_EQ(r.rc(), 0) << r.line;
        for (unsigned i = 0; i < k.count; i++)
            EXPECT_NE(r.line.find(" " + std::to_string(k.pbn + i) + " 0 " + std::to_string(k.lbn + i)),
                      std::string::npos)
                << k.pbn + i << " in " << r.line;
    }
    const std::string stats = regfile_all("ztcdrivea0", "meta_stats");
    EXPECT_NE(stats.find("     total maps written, total wb written, rate : 1000 "), std::string::npos) << stats;
    EXPECT_NE(read_file(run_ + "/dmesg").find("ftlstub map update rc 0"), std::string::npos);
}

/* A range delete unmaps every lbn and completes; a stream runs until it is
 * stopped; a sync commits. */
TEST_F(MapupdHost, DeletesStreamsAndSync)
{
    ASSERT_NO_FATAL_FAILURE(up());
    ASSERT_EQ(stub("map 0 update 0 100 8").rc(), 0);
    stub_answer d = stub("map 0 delete 0 98 12");
    ASSERT_EQ(d.rc(), 0) << d.line;
    stub_answer r = stub("map 0 read 0 96 16");
    ASSERT_EQ(r.rc(), 0) << r.line;
    EXPECT_EQ(r.line.find(" 100 "), std::string::npos) << "unmapped: " << r.line;

    ASSERT_EQ(stub("map 0 stream 0 1000 16").rc(), 0);
    EXPECT_EQ(stub("map 0 stream 0 1000 16").rc(), -EBUSY);
    /* Until the stream has completed batches of its own. */
    auto streamed = [&] {
        size_t n = 0;
        for (const ack &k : acks())
            n += k.lbn >= 1000;
        return n;
    };
    for (int i = 0; i < 300 && streamed() < 3; i++)
        usleep(100000);
    EXPECT_GE(streamed(), 3u);
    stub_answer s = stub("map 0 stop");
    ASSERT_EQ(s.rc(), 0) << s.line;
    EXPECT_GT(s.at("batches"), 0ull) << s.line;
    EXPECT_EQ(stub("map 0 stop").rc(), -ENOENT);
    EXPECT_EQ(stub("map 0 sync").rc(), 0);
    EXPECT_EQ(stub("map 0 update 0 1 0").rc(), 0) << "an empty batch";
    EXPECT_EQ(stub("map 0 bogus").rc(), -EINVAL);
    EXPECT_EQ(stub("map 1 barrier").rc(), -ENOENT) << "no instance";
}
