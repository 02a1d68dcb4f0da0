/* The metadata log's start-up and shutdown end to end: a formatted and
 * mounted zone of 1024 erase blocks per subchannel, the stand-in's map
 * words, and what a clean stop leaves for the next mount. */
#include <gtest/gtest.h>

#include "e2e/fixture/ftlstub_host.h"

namespace {

class MtlogHost : public FtlStubHost {
protected:
    void up(bool fresh)
    {
        stub_params = {"eb_per_schan=1024"};
        start_stub(fresh);
    }
    std::string ring() { return regfile_all("ztcdrivea0", "dbuf"); }
    std::string meta_stats() { return regfile_all("ztcdrivea0", "meta_stats"); }
    static std::string grep(const std::string &t, std::vector<std::string> w)
    {
        std::string o;
        for (const std::string &l : split_lines(t))
            for (const auto &x : w)
                if (l.find(x) != std::string::npos) {
                    o += l + "\n";
                    break;
                }
        return o;
    }
    static std::string tail(const std::string &t, size_t n) { return t.size() > n ? t.substr(t.size() - n) : t; }
    /* The last line of the ring that starts with text, after it. */
    std::string last_after(const std::string &text)
    {
        std::string got = "<none>";
        for (const std::string &l : split_lines(ring())) {
            size_t at = l.find(text);
            if (at != std::string::npos)
                got = l.substr(at + text.size());
        }
        return got;
    }
    /* "F and L" of the last end-marker line of kind ("Writing"/"Reading"). */
    bool markers(const std::string &kind, unsigned long long *f, unsigned long long *l)
    {
        return sscanf(last_after(kind + " metalog end markers ").c_str(), "%llu and %llu", f, l) == 2;
    }
    unsigned long long cur_seq()
    {
        unsigned long long a = 0, b = 0, c = 0;
        const std::string t = "       map log seq (scan first, scan last, cur) : ";
        for (const std::string &l : split_lines(meta_stats()))
            if (l.rfind(t, 0) == 0)
                sscanf(l.c_str() + t.size(), "%llu %llu %llu", &a, &b, &c);
        return c;
    }
    void update(unsigned lbn, unsigned count)
    {
        stub_answer u = stub("map 0 update 0 " + std::to_string(lbn) + " " + std::to_string(count));
        ASSERT_EQ(u.rc(), 0) << u.line;
        const std::string ack = "ftlstub ack map ns 0 lbn " + std::to_string(lbn) + " count " + std::to_string(count);
        ASSERT_TRUE(eventually([&] { return count_lines_with(dmesg(), ack) == 1; }))
            << ack << "\n" << grep(ring(), {"etalog", "tlog", "Meta", "READ", "force_commit", "mtseg", "DW", "rc "}) << "\n" << meta_stats();
    }
};

} // namespace

/* A fresh zone: nothing to replay, sixteen segments pre-allocated. A clean
 * stop stores the empty window just past the last entry, the next mount
 * reads it back, is not read-only, and the log goes on at the next
 * sequence. */
TEST_F(MtlogHost, ACleanStopLeavesAnEmptyWindowTheNextMountContinues)
{
    ASSERT_NO_FATAL_FAILURE(up(true));
    ASSERT_EQ(stub("ftl prepare 0").rc(), 0);
    stub_answer m = stub("ftl mount 0");
    ASSERT_EQ(m.rc(), 0) << m.line;
    std::string st = meta_stats();
    EXPECT_NE(st.find("MTLOG COPIES, COLLAPSE TRIGGER CNT, CUR SEG SEQ : 2 8 15\n"), std::string::npos) << st;
    EXPECT_NE(st.find("       Max supported maps count for atomic bios : 8\n"), std::string::npos) << st;
    EXPECT_NE(ring().find("Starting thread ztc_mtca0 time "), std::string::npos);

    ASSERT_NO_FATAL_FAILURE(update(100, 8));
    /* A format leaves no end-marker record: the first mount is dirty, so
     * its stop writes the record only when forced. */
    ASSERT_EQ(stub("ftl unmount 0 force").rc(), 0);
    unsigned long long f = 0, l = 0;
    ASSERT_TRUE(markers("Writing", &f, &l)) << tail(ring(), 3000);
    EXPECT_NE(l, ~0ull) << "entries were written";
    EXPECT_EQ(f, l + 1) << "every segment was released at the stop";

    m = stub("ftl mount 0");
    ASSERT_EQ(m.rc(), 0) << m.line;
    EXPECT_FALSE(m.at("flags") & 0x3) << "clean, and not read-only: " << m.line;
    unsigned long long rf = 0, rl = 0;
    ASSERT_TRUE(markers("Reading", &rf, &rl));
    EXPECT_EQ(rf, f);
    EXPECT_EQ(rl, l);
    EXPECT_EQ(cur_seq(), l);
    ASSERT_NO_FATAL_FAILURE(update(200, 1));
    EXPECT_EQ(cur_seq(), l + 1) << "the next entry";
    EXPECT_EQ(ring().find("READ-ONLY"), std::string::npos);

    ASSERT_EQ(stub("ftl unmount 0").rc(), 0);
    ASSERT_TRUE(markers("Writing", &f, &l));
    EXPECT_EQ(l, rl + 1);
    EXPECT_EQ(f, l + 1);
}
