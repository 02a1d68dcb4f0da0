/* The metadata log end to end through a power cut: a stream of journalled
 * map updates on a formatted and mounted zone of 1024 erase blocks per
 * subchannel, the power cut at a chosen point, a new start and a dirty
 * mount; every change whose acknowledgement reached the kernel log before
 * the cut is in the forward map afterwards. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "e2e/fixture/ftlstub_host.h"

namespace {

class MtlogPower : public FtlStubHost {
protected:
    void up(bool fresh)
    {
        stub_params = {"eb_per_schan=1024"};
        start_stub(fresh);
    }
    std::string ring() { return regfile_all("ztcdrivea0", "dbuf"); }
    std::string dmesg() { return read_file(run_ + "/dmesg"); }
    /* (lbn, pbn) of every acknowledged change in the log text. */
    static std::map<unsigned long long, unsigned> acked(const std::string &log)
    {
        std::map<unsigned long long, unsigned> m;
        for (const std::string &l : split_lines(log)) {
            const size_t at = l.find("ftlstub ack map ns ");
            if (at == std::string::npos)
                continue;
            unsigned ns, count, pbn;
            unsigned long long lbn;
            int rc;
            if (sscanf(l.c_str() + at, "ftlstub ack map ns %u lbn %llu count %u pbn %u rc %d", &ns, &lbn, &count,
                       &pbn, &rc) != 5 ||
                rc != 0)
                continue;
            for (unsigned i = 0; i < count; i++)
                m[lbn + i] = pbn + i;
        }
        return m;
    }
    /* The kernel log since this case began. */
    std::string since() { const std::string d = dmesg(); return d.size() > mark ? d.substr(mark) : ""; }
    size_t acks() { return acked(since()).size(); }
    size_t mark = 0;
    /* The card folder's image no host holds any more. */
    bool card_free()
    {
        const int fd = open((card("C") + "/nand.img").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool got = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        return got;
    }
    /* The mapped lbns of [lbn, lbn + n) as reads look them up. */
    std::map<unsigned long long, unsigned> mapped(unsigned long long lbn, unsigned n)
    {
        std::map<unsigned long long, unsigned> m;
        for (unsigned done = 0; done < n;) {
            const unsigned k = std::min(n - done, 64u);
            stub_answer r = stub("map 0 read 0 " + std::to_string(lbn + done) + " " + std::to_string(k));
            EXPECT_EQ(r.rc(), 0) << r.line;
            std::vector<std::string> w;
            for (size_t p = 0; p < r.line.size();) {
                size_t e = r.line.find(' ', p);
                if (e == std::string::npos)
                    e = r.line.size();
                if (e > p)
                    w.push_back(r.line.substr(p, e - p));
                p = e + 1;
            }
            /* "ftlstub map read rc N" then "LBN PBN BIT" per mapped lbn. */
            const size_t rc_at = std::find(w.begin(), w.end(), "rc") - w.begin();
            for (size_t i = rc_at + 2; i + 2 < w.size() + 1 && i + 1 < w.size(); i += 3)
                m[std::stoull(w[i])] = (unsigned)std::stoul(w[i + 1]);
            done += k;
        }
        return m;
    }
};

} // namespace

/* Three cut points: mid-stream with log stripes open, right after a sync
 * returned, and a cut armed to fall inside a log commit's program. */
TEST_F(MtlogPower, EveryAcknowledgedChangeOutlastsAPowerCut)
{
    struct cut_case {
        const char *what;
        enum { MID_STREAM, AFTER_SYNC, IN_COMMIT } kind;
    } cases[] = {
        {"mid-stream", cut_case::MID_STREAM},
        {"right after a sync", cut_case::AFTER_SYNC},
        {"inside a log commit's program", cut_case::IN_COMMIT},
    };
    const unsigned long long base = 1000;
    /* A mid-stream cut can fall between a log buffer's commit and the next
     * one's start: then nothing is open for the card to terminate, and the
     * cut is tried again. */
    int tries_left = 4;
    for (size_t ci = 0; ci < std::size(cases); ci++) {
        const cut_case &c = cases[ci];
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(card("C"));
        ASSERT_NO_FATAL_FAILURE(up(true));
        mark = dmesg().size();
        ASSERT_EQ(stub("ftl prepare 0").rc(), 0);
        stub_answer m = stub("ftl mount 0");
        ASSERT_EQ(m.rc(), 0) << m.line;
        stub_answer s = stub("map 0 stream 0 " + std::to_string(base) + " 16");
        ASSERT_EQ(s.rc(), 0) << s.line;
        ASSERT_TRUE(eventually([&] { return acks() >= 2000; }, 6000)) << "the stream is acknowledged";
        if (c.kind == cut_case::AFTER_SYNC) {
            ASSERT_EQ(stub("map 0 stop").rc(), 0);
            ASSERT_EQ(stub("map 0 sync").rc(), 0);
        }
        const std::string before = c.kind == cut_case::IN_COMMIT ? "" : since();
        if (c.kind == cut_case::IN_COMMIT) {
            ASSERT_EQ(vm({"fault", "0", "cut-after", "1"}).status, 0);
            ASSERT_TRUE(eventually([&] { return !host_alive(); }, 3000)) << "power cut inside a commit";
            ASSERT_TRUE(eventually([&] { return card_free(); })) << "the cut host let go of the card";
        } else {
            ASSERT_EQ(vm({"powercut"}).status, 0);
        }
        /* The kernel log outlives the cut: what it acknowledged is owed. */
        const std::map<unsigned long long, unsigned> owed = acked(c.kind == cut_case::IN_COMMIT ? since() : before);
        ASSERT_FALSE(owed.empty());
        ASSERT_NO_FATAL_FAILURE(up(false));
        m = stub("ftl mount 0");
        ASSERT_EQ(m.rc(), 0) << m.line;
        EXPECT_TRUE(m.at("flags") & 0x2) << "dirty mode: " << m.line;
        const std::string r = ring();
        EXPECT_EQ(r.find("Encountered multiple UE in dirty mode"), std::string::npos);
        EXPECT_EQ(r.find("Expected mtlog seq"), std::string::npos) << "no gap in the log";
        const unsigned long long last = owed.rbegin()->first;
        const std::map<unsigned long long, unsigned> got = mapped(base, (unsigned)(last - base + 1));
        size_t missing = 0;
        for (const auto &[lbn, pbn] : owed) {
            auto it = got.find(lbn);
            if (it == got.end() || it->second != pbn)
                missing++;
        }
        EXPECT_EQ(missing, 0u) << owed.size() << " acknowledged, " << got.size() << " mapped";
        if (c.kind == cut_case::MID_STREAM) {
            const bool terminated = read_file(run_ + "/hw.log").find("went to ALT1") != std::string::npos;
            if (!terminated && --tries_left > 0) {
                ASSERT_EQ(stub("ftl unmount 0").rc(), 0);
                ASSERT_EQ(vm({"powercut"}).status, 0);
                ci--;
                continue;
            }
            EXPECT_TRUE(terminated) << "a log write was open at the cut";
            EXPECT_NE(r.find("scan_alt "), std::string::npos) << "an open log write block ended at ALT1";
            EXPECT_NE(r.find("read where the alternate scan found it"), std::string::npos)
                << "the log write block at ALT1 came back through the Sub-Bi-Read";
        }
        ASSERT_EQ(stub("ftl unmount 0").rc(), 0);
        ASSERT_EQ(vm({"powercut"}).status, 0);
    }
}
