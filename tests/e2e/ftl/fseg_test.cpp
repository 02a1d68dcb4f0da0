/* The space layer end to end: after a prepare and a mount the stand-in's
 * instance has its pools and its erase thread, which erases every pool
 * segment of the fresh zone (24 pools of 256 segments, 0-11 reserved) and
 * hands it back free; segments change hands through the stand-in's words. */
#include <gtest/gtest.h>

#include <sstream>

#include "e2e/fixture/ftlstub_host.h"

namespace {

class FsegHost : public FtlStubHost {
protected:
    void up(bool fresh)
    {
        stub_params = {"eb_per_schan=1024"};
        start_stub(fresh);
    }
    std::string alloc_stats() { return regfile("ztcdrivea0", "alloc_stats"); }
    /* Until the thread has nothing left to do and erased n segments; it
     * gives up only when half a minute passed without a segment erased. */
    bool idle_after(unsigned n)
    {
        const std::string want = "Total Dirty: 0 Outstanding: 0 (Max: 1) Completed: 0 In-flight: 0 EE Pools: 0 Erased: " +
                                 std::to_string(n) + "\n";
        for (long before = -2, now = -1; now != before;) {
            before = now;
            if (eventually([&] { return alloc_stats().find(want) != std::string::npos; }, 3000))
                return true;
            now = erased();
        }
        return false;
    }
    /* The erase count moves before the segment reaches its free tree. */
    bool stats_show(const std::string &want)
    {
        return eventually([&] { return alloc_stats().find(want) != std::string::npos; }, 3000);
    }
    long erased()
    {
        const std::string a = alloc_stats();
        const size_t at = a.find(" Erased: ");
        return at == std::string::npos ? -1 : strtol(a.c_str() + at + 9, nullptr, 10);
    }
    /* Fields of a segment's line in "headers". */
    static std::vector<std::string> header_fields(const std::string &headers, unsigned seg)
    {
        std::istringstream in(headers);
        std::string l;
        while (std::getline(in, l))
            if (l.rfind(std::to_string(seg) + "\t", 0) == 0) {
                std::vector<std::string> f;
                std::istringstream ws(l);
                std::string w;
                while (std::getline(ws, w, '\t'))
                    if (!w.empty())
                        f.push_back(w);
                return f;
            }
        return {};
    }
    long long ec_of(unsigned long long off) { return (long long)stub("ec 0 " + std::to_string(off)).at("count"); }
    std::string ring() { return regfile_all("ztcdrivea0", "dbuf"); }
};

TEST_F(FsegHost, AMountErasesEveryPoolSegmentAndSegmentsChangeHands)
{
    ASSERT_NO_FATAL_FAILURE(up(true));
    ASSERT_EQ(stub("ftl prepare 0").rc(), 0);
    const unsigned long long seg = 64ull << 20, eb = 16ull << 20;
    /* Not a pool's first segment: that one becomes its alternate segment. */
    const unsigned sample[] = {13, 300, 4000, 6143};
    std::vector<long long> pe0;
    for (unsigned s : sample)
        pe0.push_back(ec_of(s * seg + 2 * eb));
    stub_answer m = stub("ftl mount 0");
    ASSERT_EQ(m.rc(), 0) << m.line;
    ASSERT_TRUE(idle_after(6132)) << alloc_stats().substr(0, 600);
    EXPECT_NE(ring().find("Starting erase thread "), std::string::npos);
    EXPECT_TRUE(stats_show(" Free: 6092 "));
    const std::string a = alloc_stats();
    /* Each pool holds one segment for its alternates, and the metadata log
     * has taken its 16 segments ahead. */
    EXPECT_EQ(a.find("Total: 6132 Total used: 40 Free: 6092 Passive count: 0 USB passive: 0 Bad: 0 Passive threshold: "),
              0u)
        << a.substr(0, 300);
    /* Every pool segment free, in tree order, with its erase count, but the
     * pool's alternate segment. */
    const std::string pools = regfile_all("ztcdrivea0", "pools");
    std::istringstream pin(pools);
    std::string l;
    unsigned n = 0, last_pool = 0, last_seg = 0, used = 0;
    while (std::getline(pin, l)) {
        unsigned p = 0, s = 0, k = 0;
        char tag = 0;
        ASSERT_EQ(sscanf(l.c_str(), "%u:%u,%c,%u", &p, &s, &tag, &k), 4) << l;
        EXPECT_EQ(p, s / 256) << l;
        if (tag == 'U') {
            used++;
            n++;
            continue;
        }
        EXPECT_EQ(tag, 'F') << l;
        EXPECT_TRUE(p > last_pool || (p == last_pool && s > last_seg) || n == 0) << l;
        last_pool = p;
        last_seg = s;
        n++;
    }
    EXPECT_EQ(n, 6132u);
    EXPECT_EQ(used, 40u);
    /* The headers: type 1 with the erase count one up. */
    const std::string headers = regfile_all("ztcdrivea0", "headers");
    for (size_t i = 0; i < sizeof(sample) / sizeof(sample[0]); i++) {
        const std::vector<std::string> f = header_fields(headers, sample[i]);
        ASSERT_GE(f.size(), 4u) << sample[i];
        EXPECT_EQ(f[1], "0x00000001") << sample[i];
        EXPECT_EQ(std::stoll(f[3]), pe0[i] + 1) << sample[i];
        EXPECT_EQ(ec_of(sample[i] * seg + 2 * eb), pe0[i] + 1) << sample[i];
    }
    EXPECT_EQ(header_fields(headers, 11)[1], "0x80000000");

    /* A data segment, made passive and freed: no header program for it,
     * and the thread frees it again. */
    stub_answer g = stub("getseg 0 5 2");
    ASSERT_EQ(g.rc(), 0) << g.line;
    EXPECT_EQ(g.str("type"), "0x00000002");
    const unsigned gs = (unsigned)g.at("seg");
    EXPECT_EQ(gs / 256, 5u);
    EXPECT_GT(g.at("inval"), 0u);
    ASSERT_EQ(stub("passive 0 " + std::to_string(gs)).rc(), 0);
    EXPECT_NE(alloc_stats().find("Passive count: 1 "), std::string::npos);
    ASSERT_EQ(stub("markdirty 0 " + std::to_string(gs)).rc(), 0);
    ASSERT_TRUE(idle_after(6133));
    EXPECT_TRUE(stats_show("Total: 6132 Total used: 40 Free: 6092 Passive count: 0 ")) << alloc_stats().substr(0, 600);
    /* A map segment with another invalid count than its L0 nodes (512: two
     * copies of 64 KiB nodes in 64 MiB): refused, its pool's map count kept. */
    g = stub("getseg 0 6 16");
    ASSERT_EQ(g.rc(), 0) << g.line;
    const unsigned ms = (unsigned)g.at("seg");
    EXPECT_EQ(stub("markdirty 0 " + std::to_string(ms)).rc(), -22);
    EXPECT_NE(ring().find("L0 segment " + std::to_string(ms) + " being marked as dirty inval " +
                          std::to_string(g.at("inval")) + " expected 512"),
              std::string::npos);
    const std::string a2 = alloc_stats();
    const size_t row = a2.find("\n06\t");
    ASSERT_NE(row, std::string::npos);
    const std::string want = "06\t0254\t0000\t0002\t0256\t0000\t0000/0000\t0001\t";
    EXPECT_EQ(a2.substr(row + 1, want.size()), want);
    EXPECT_EQ(stub("ftl unmount 0").rc(), 0);
}

/* A power cut while the thread erases, after `cut_after` segments came
 * back free: a basic mount finds every pool segment free or dirty, and the
 * newest free segment of each pool (the highest ASEQ: the last erased
 * before the cut) reads erased on every slice of every erase block; then
 * a full mount's thread erases the rest. */
class FsegCut : public FsegHost {
protected:
    void cut_and_remount(unsigned cut_after)
    {
        ASSERT_NO_FATAL_FAILURE(up(true));
        ASSERT_NO_FATAL_FAILURE(read_geometry());
        ASSERT_EQ(stub("ftl prepare 0").rc(), 0);
        ASSERT_EQ(stub("ftl mount 0").rc(), 0);
        ASSERT_TRUE(eventually(
            [&] {
                const std::string a = alloc_stats();
                const size_t at = a.find(" Erased: ");
                return at != std::string::npos && strtoul(a.c_str() + at + 9, nullptr, 10) >= cut_after;
            },
            6000));
        ASSERT_EQ(vm({"powercut"}).status, 0);
        ASSERT_NO_FATAL_FAILURE(up(false));
        ASSERT_EQ(stub("ftl mount 0 basic").rc(), 0);
        const std::string headers = regfile_all("ztcdrivea0", "headers");
        std::vector<long long> newest_aseq(24, -1);
        std::vector<unsigned> newest(24, 0);
        unsigned free_segs = 0, dirty_segs = 0, alt_segs = 0, log_segs = 0;
        for (unsigned s = 12; s < 6144; s++) {
            const std::vector<std::string> f = header_fields(headers, s);
            ASSERT_GE(f.size(), 10u) << s;
            if (f[1] == "0x00000020") {
                dirty_segs++;
                continue;
            }
            if (f[1] == "0x00000004") {
                alt_segs++;
                continue;
            }
            if (f[1] == "0x00000008") {
                log_segs++;             /* taken ahead by the metadata log */
                continue;
            }
            ASSERT_EQ(f[1], "0x00000001") << s;
            free_segs++;
            const long long aseq = std::stoll(f.back());
            if (aseq > newest_aseq[s / 256]) {
                newest_aseq[s / 256] = aseq;
                newest[s / 256] = s;
            }
        }
        EXPECT_EQ(free_segs + dirty_segs + alt_segs + log_segs, 6132u);
        EXPECT_LE(alt_segs, 24u);
        EXPECT_LE(log_segs, 16u);
        EXPECT_GE(free_segs, cut_after / 2) << "what the headers on flash kept";
        for (unsigned p = 0; p < 24; p++) {
            if (newest_aseq[p] < 0)
                continue;
            for (unsigned e = 0; e < 4; e++) {
                const unsigned long long off = (unsigned long long)newest[p] * (64ull << 20) + e * er_blk;
                for (const nand_page &n : nand_pages(off)) {
                    ASSERT_TRUE(n.ok) << n.line;
                    EXPECT_EQ(n.state, "erased") << "segment " << newest[p] << " EB " << e << ": " << n.line;
                }
            }
        }
        /* The basic instance leaves no end markers, so the full start is a
         * dirty one: its recount hands every free segment to the erase thread
         * as well, and the log's segments, replayed, are released by its
         * first collapse; only the alternates stay. */
        ASSERT_EQ(stub("ftl unmount 0").rc(), 0);
        ASSERT_EQ(stub("ftl mount 0").rc(), 0);
        ASSERT_TRUE(idle_after(free_segs + dirty_segs + log_segs)) << alloc_stats().substr(0, 600);
        ASSERT_TRUE(eventually([&] { return alloc_stats().find("Total: 6132 Total used: 40 Free: 6092 ") == 0; }, 1000))
            << alloc_stats().substr(0, 200);
        EXPECT_EQ(stub("ftl unmount 0").rc(), 0);
    }
};

TEST_F(FsegCut, APowerCutAfterATenthOfTheErasesLosesNoSegment) { cut_and_remount(613); }

TEST_F(FsegCut, APowerCutAfterHalfOfTheErasesLosesNoSegment) { cut_and_remount(3066); }

/* Flash type 5: a dirty segment whose erase block was written up to page 5
 * is erased only once its open word line was made stable. */
TEST_F(FsegHost, TypeFiveErasesAnOpenWordLineOnlyOnceItIsStable)
{
    card_device = "0x41";
    ASSERT_NO_FATAL_FAILURE(up(true));
    ASSERT_NO_FATAL_FAILURE(read_geometry());
    ASSERT_EQ(stub("ftl prepare 0").rc(), 0);
    const unsigned long long eb0 = 3 * du_size + 2 * er_blk;
    const auto page = [&](unsigned p) { return eb0 + p * wr_blk; };
    for (unsigned p = 0; p <= 5; p++) {
        stub_answer w = stub("write 0 " + std::to_string(page(p)) + " " + std::to_string(wr_data) + " 7 wlc=0");
        ASSERT_EQ(w.rc(), 0) << w.line;
    }
    const long long ec0 = ec_of(eb0);
    ASSERT_EQ(stub("ftl mount 0").rc(), 0);
    bool done = false;
    for (long before = -2, now = -1; !done && now != before;) {
        before = now;
        done = eventually(
            [&] {
                const std::string a = alloc_stats();
                return a.find("Total Dirty: 0 Outstanding: 0 ") != std::string::npos &&
                       a.find(" In-flight: 0 EE Pools: 0 ") != std::string::npos;
            },
            3000);
        now = erased();
    }
    ASSERT_TRUE(done) << alloc_stats().substr(0, 600);
    EXPECT_EQ(ec_of(eb0), ec0 + 1);
    for (unsigned p : {0u, 5u, 6u, 9u, 11u, 12u}) {
        for (const nand_page &n : nand_pages(page(p))) {
            ASSERT_TRUE(n.ok) << n.line;
            EXPECT_EQ(n.state, "erased") << "page " << p << ": " << n.line;
            /* The stand-in's contexts, handed to the instance at its start,
             * are made stable first: through the next word line's page 12. */
            EXPECT_EQ(n.programs, p <= 12 ? 1u : 0u) << "page " << p << ": " << n.line;
        }
    }
    EXPECT_EQ(stub("ftl unmount 0").rc(), 0);
}

} // namespace
