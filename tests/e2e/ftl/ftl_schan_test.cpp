/* A bad DU column end to end on an attached zone with written data: the
 * scheduler's report through the stand-in's "schan" word, the pool taken
 * out of the writes, its data moved by the stand-in's bad-block handler on
 * the "ztc_bbh" thread, the recovery found complete at the next report,
 * the partner column ignored and a second pair retiring the pool. Every
 * acknowledged lbn reads back throughout, and after a clean restart. */
#include "e2e/fixture/ftl_life_host.h"

namespace {

class FtlSchan : public FtlLifeHost {
protected:
    unsigned pool_of(unsigned pbn) const { return (unsigned)((unsigned long long)pbn * 4096 / du_size); }
    int ring_count(const std::string &text) { return (int)count_lines_with(split_lines(ring()), text); }
    /* The relocations the report queued, all done. */
    void drained()
    {
        ASSERT_TRUE(eventually([&] { return stub("schan 0 pending").at("pending") == 0; }, 120000))
            << stub("schan 0 pending").line;
        for (const std::string &l : split_lines(ring())) {
            if (l.find("ftlstub bbh ") != std::string::npos) {
                EXPECT_NE(l.find(" rc 0"), std::string::npos) << l;
            }
        }
    }
    /* Reports the callback failed, but for the stand-in being busy with a
     * long command (-16), which the timer asks again. */
    int failed_reports()
    {
        int n = 0;
        for (const std::string &l : split_lines(dmesg()))
            n += l.find("Mark subchannel bad callback failed") != std::string::npos &&
                 l.find("(err=-16)") == std::string::npos;
        return n;
    }
    std::string line(const char *fmt, unsigned du, unsigned lmask)
    {
        char b[160];
        snprintf(b, sizeof(b), fmt, du, lmask);
        return b;
    }
    std::string started(unsigned du, unsigned lm)
    {
        return line("INFO. Flash die (DU %u, lmask 0x%x) marked bad. Starting recovery", du, lm);
    }
    std::string completed(unsigned du, unsigned lm)
    {
        return line("INFO. Recovery from bad flash die (DU %u, lmask 0x%x) completed (recov=", du, lm);
    }
    read_result read_all()
    {
        read_result r = read_range(0, 400);
        for (const auto &[at, n] : {std::pair<unsigned long long, unsigned>{2000, 3}, {3000, 900}, {5000, 640}, {6000, 4096}}) {
            const read_result x = read_range(at, n);
            r.got.insert(x.got.begin(), x.got.end());
            r.pbn.insert(x.pbn.begin(), x.pbn.end());
            r.bad += x.bad;
        }
        return r;
    }
};

} // namespace

TEST_F(FtlSchan, ABadColumnIsRecoveredAndASecondPairRetiresThePool)
{
    ASSERT_NO_FATAL_FAILURE(attached(true));
    ASSERT_EQ(stub(prepare_word).rc(), 0);
    ASSERT_NO_FATAL_FAILURE(read_geometry());
    ASSERT_GT(du_size, 0u);
    const size_t mark = dmesg().size();
    /* Sizes from one block to several allocations, at offsets inside and
     * across runs, overwrites, a trim. */
    ASSERT_NO_FATAL_FAILURE(acked_ops(mark, {
        {"write", 0, 1, 31},    {"write", 1, 7, 32},      {"write", 8, 64, 33},  {"write", 72, 300, 34},
        {"write", 2000, 3, 35}, {"write", 3000, 900, 36}, {"write", 40, 50, 37}, {"trim", 100, 20, 0},
        {"write", 3100, 1, 38},
    }));
    reference ref;
    ref.parse(since(mark));
    read_result r = read_all();
    expect_reads(ref, r, false);

    /* The pool holding the most written blocks. */
    std::map<unsigned, unsigned> per_pool;
    for (const auto &[lbn, pbn] : r.pbn)
        per_pool[pool_of(pbn)]++;
    ASSERT_FALSE(per_pool.empty());
    const unsigned D = std::max_element(per_pool.begin(), per_pool.end(), [](auto &a, auto &b) {
                           return a.second < b.second;
                       })->first;
    const unsigned C = 2, lm = 1u << C;

    stub_answer a = stub("schan 0 " + std::to_string(D) + " " + std::to_string(C));
    ASSERT_EQ(a.rc(), 0) << a.line;
    EXPECT_EQ(ring_count(started(D, lm)), 1) << "DU " << D;
    EXPECT_EQ(ring_count("multi die failure"), 0);
    ASSERT_TRUE(eventually([&] { return ring_count("ftlstub bbh eb pbn ") > 0; }, 60000))
        << "kind-7 items served by the handler's thread";

    /* New writes while the pool recovers go elsewhere. */
    const size_t mark2 = dmesg().size();
    ASSERT_NO_FATAL_FAILURE(acked_word(mark2, "io 0 write 0 5000 640 39", 5000, 640, 39));
    ref.parse(since(mark2));
    const read_result fresh = read_range(5000, 640);
    for (const auto &[lbn, pbn] : fresh.pbn)
        EXPECT_NE(pool_of(pbn), D) << "lbn " << lbn << " pbn " << pbn;

    ASSERT_NO_FATAL_FAILURE(drained());
    int moved = 0;
    for (const std::string &l : split_lines(ring())) {
        unsigned pbn, m, v;
        const size_t at = l.find("ftlstub bbh eb pbn ");
        if (at != std::string::npos && sscanf(l.c_str() + at, "ftlstub bbh eb pbn %u moved %u voided %u", &pbn, &m, &v) == 3) {
            EXPECT_EQ(pool_of(pbn), D) << l;
            moved += (int)m;
        }
    }
    EXPECT_GE(moved, (int)per_pool[D]) << "every written block of the pool moved";
    r = read_all();
    expect_reads(ref, r, false);
    for (const auto &[lbn, pbn] : r.pbn)
        EXPECT_NE(pool_of(pbn), D) << "lbn " << lbn << " still in the pool";

    a = stub("schan 0 " + std::to_string(D) + " " + std::to_string(C));
    ASSERT_EQ(a.rc(), 0) << a.line;
    EXPECT_EQ(ring_count(completed(D, lm)), 1) << ring().substr(0, 2000);
    EXPECT_EQ(ring_count("unrecov=0)"), 1);

    /* The pool takes writes again: enough runs to go round every DU. */
    {
        const size_t m3 = dmesg().size();
        ASSERT_NO_FATAL_FAILURE(acked_word(m3, "io 0 write 0 6000 4096 40", 6000, 4096, 40));
        ref.parse(since(m3));
        unsigned in_d = 0;
        for (const auto &[lbn, pbn] : read_range(6000, 4096).pbn)
            in_d += pool_of(pbn) == D;
        EXPECT_GT(in_d, 0u) << "the pool is usable again";
    }

    /* The partner column is the same pair: nothing. */
    const int starts = ring_count("Starting recovery");
    a = stub("schan 0 " + std::to_string(D) + " " + std::to_string(C ^ 1));
    EXPECT_EQ(a.rc(), 0) << a.line;
    EXPECT_EQ(ring_count("Starting recovery"), starts);
    EXPECT_EQ(ring_count("Recovery from bad flash die"), 1);

    /* A column of another pair: a second die failure; once it is recovered
     * the pool is given up. */
    const unsigned lm2 = lm | 1u << (C + 2);
    a = stub("schan 0 " + std::to_string(D) + " " + std::to_string(C + 2));
    ASSERT_EQ(a.rc(), 0) << a.line;
    EXPECT_EQ(ring_count(started(D, lm2)), 1);
    EXPECT_NE(vm({"dmesg"}).out.find("CRITICAL. Device "), std::string::npos);
    EXPECT_NE(vm({"dmesg"}).out.find(line("(DU %u) encountered multi die failure", D, 0)), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(drained());
    a = stub("schan 0 " + std::to_string(D) + " " + std::to_string(C + 2));
    ASSERT_EQ(a.rc(), 0) << a.line;
    EXPECT_EQ(ring_count(line("DU %u marked unusable", D, 0)), 1);
    EXPECT_EQ(ring_count(completed(D, lm2)), 1);

    r = read_all();
    expect_reads(ref, r, false);
    for (const auto &[lbn, pbn] : r.pbn)
        EXPECT_NE(pool_of(pbn), D) << "lbn " << lbn << " still in the retired pool";

    /* The moves were journalled: a clean restart reads the same. */
    ASSERT_EQ(vm({"stop"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(attached(false));
    EXPECT_NE(this_start().find("ftlstub ftl mount rc 0"), std::string::npos);
    expect_reads(ref, read_all(), false);
}

/* The real flow of a report: the handler's forced bad marks make the
 * scheduler retire the lane's subchannel, and its timer reports it through
 * the stand-in's callback with the DU and lane it maps it to, which finds
 * the recovery done. Unmounted, the callback answers -19. */
TEST_F(FtlSchan, TheSchedulersReportReachesTheInstanceThroughItsCallback)
{
    start_opts = {"--speed", "20"};
    ASSERT_NO_FATAL_FAILURE(attached(true));
    ASSERT_EQ(stub(prepare_word).rc(), 0);
    ASSERT_NO_FATAL_FAILURE(read_geometry());
    const size_t mark = dmesg().size();
    ASSERT_NO_FATAL_FAILURE(acked_word(mark, "io 0 write 0 0 400 51", 0, 400, 51));
    reference ref;
    ref.parse(since(mark));
    read_result r = read_range(0, 400);
    expect_reads(ref, r, false);
    ASSERT_FALSE(r.pbn.empty());
    const unsigned D = pool_of(r.pbn.begin()->second), C = 3;

    ASSERT_EQ(stub("schan 0 " + std::to_string(D) + " " + std::to_string(C)).rc(), 0);
    EXPECT_EQ(ring_count(started(D, 1u << C)), 1);
    ASSERT_NO_FATAL_FAILURE(drained());
    char want[96];
    snprintf(want, sizeof(want), "ftlstub mark gw 0 pos 0 du %u lane %u", D, C);
    ASSERT_TRUE(eventually([&] { return dmesg().find(want) != std::string::npos; }, 60000))
        << "the scheduler's report of the retired lane";
    ASSERT_TRUE(eventually([&] { return ring_count(completed(D, 1u << C)) == 1; }, 30000));
    EXPECT_EQ(ring_count("Starting recovery"), 1) << "nothing else reported";
    EXPECT_EQ(failed_reports(), 0);
    expect_reads(ref, read_range(0, 400), false);

    ASSERT_EQ(stub("ftl unmount 0").rc(), 0);
    ASSERT_TRUE(eventually(
        [&] {
            const std::string st = regfile("b2mua", "stats");
            const size_t at = st.find("CB ENODEV Errors = ");
            return at != std::string::npos && atoi(st.c_str() + at + 19) > 0;
        },
        60000))
        << regfile("b2mua", "stats");
    EXPECT_EQ(failed_reports(), 0);
}
