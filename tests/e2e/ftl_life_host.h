/* An attached FTL instance on a zone of 1024 erase blocks per subchannel,
 * driven through the stand-in's data words: the reference of what the
 * kernel log acknowledged (the last acknowledged seed per lbn, acknowledged
 * trims unmapped), reads of ranges and their check against it. */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "ftlstub_host.h"

/* What the acks of a kernel log text owe: lbn -> seed, or -1 trimmed. */
struct reference {
    std::map<unsigned long long, long long> want;
    /* Seeds a stream wrote from (a read may show a later one after a cut). */
    std::set<unsigned> stream_bases;
    void parse(const std::string &log)
    {
        for (const std::string &l : split_lines(log)) {
            unsigned ns, count, seed;
            unsigned long long lbn;
            int rc;
            size_t at = l.find("ftlstub ack write ns ");
            if (at != std::string::npos &&
                sscanf(l.c_str() + at, "ftlstub ack write ns %u lbn %llu count %u seed %u rc %d", &ns, &lbn, &count,
                       &seed, &rc) == 5 &&
                rc == 0) {
                for (unsigned i = 0; i < count; i++)
                    want[lbn + i] = seed;
                continue;
            }
            at = l.find("ftlstub ack trim ns ");
            if (at != std::string::npos &&
                sscanf(l.c_str() + at, "ftlstub ack trim ns %u lbn %llu count %u rc %d", &ns, &lbn, &count, &rc) ==
                    4 &&
                rc == 0)
                for (unsigned i = 0; i < count; i++)
                    want[lbn + i] = -1;
        }
    }
};

/* One read line: the lbn's seed, -1 unmapped, -2 bad data. */
struct read_result {
    std::map<unsigned long long, long long> got;
    std::map<unsigned long long, unsigned> pbn;    /* of the mapped lbns */
    size_t bad = 0;
};

class FtlLifeHost : public FtlStubHost {
protected:
    /* The prepare word of these tests: a large spare keeps the map, which
     * every clean stop dumps and every start reads back or rebuilds, at a
     * fifth of the zone's. */
    static constexpr const char *prepare_word = "ftl prepare 0 spare=80";
    void up(bool fresh, const std::vector<std::string> &params = {"eb_per_schan=1024"})
    {
        stub_params = params;
        start_stub(fresh);
    }
    /* The set-up of an attached zone: mounted at its announcement; back
     * once the announcement's mount has answered. */
    void attached(bool fresh)
    {
        ASSERT_NO_FATAL_FAILURE(up(fresh, {"eb_per_schan=1024", "automount=1"}));
        ASSERT_TRUE(eventually([&] { return this_start().find("ftlstub ftl mount rc ") != std::string::npos; }, 30000))
            << "the mount at the zone's announcement";
    }
    /* What the kernel log holds since the zone was last announced. */
    std::string this_start()
    {
        const std::string all = dmesg();
        const size_t at = all.rfind("ftlstub init gw 0");
        return at == std::string::npos ? "" : all.substr(at);
    }
    std::string ring() { return regfile_all("ztcdrivea0", "dbuf"); }
    std::string log_segments()
    {
        const std::string label = "METALOG SEGMENT LIST : ";
        for (const std::string &l : split_lines(file("meta_stats")))
            if (l.rfind(label, 0) == 0)
                return l.substr(label.size());
        return "<none>";
    }
    std::string file(const std::string &name) { return regfile_all("ztcdrivea0", name); }
    /* The host's thread names. */
    std::string threads()
    {
        const std::string pid = read_file(run_ + "/pid");
        std::string all;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(atoi(pid.c_str())) + "/task", ec))
            all += read_file(e.path().string() + "/comm");
        return all;
    }
    /* Writes a word and waits for its ack. */
    void acked_word(size_t mark, const std::string &w, unsigned long long lbn, unsigned count, long long want)
    {
        stub_answer a = stub(w);
        ASSERT_EQ(a.rc(), 0) << w << ": " << a.line;
        ASSERT_TRUE(eventually(
            [&] {
                reference r;
                r.parse(since(mark));
                for (unsigned i = 0; i < count; i++) {
                    auto it = r.want.find(lbn + i);
                    if (it == r.want.end() || it->second != want)
                        return false;
                }
                return true;
            },
            3000))
            << w;
    }
    /* One data word of a table. */
    struct io_op {
        const char *word;       /* write or trim */
        unsigned long long lbn;
        unsigned count, seed;
    };
    /* Each word acknowledged before the next, so the log's order is the
     * table's order. */
    void acked_ops(size_t mark, const std::vector<io_op> &ops)
    {
        for (const io_op &o : ops) {
            const bool trim = !strcmp(o.word, "trim");
            const std::string w = std::string("io 0 ") + o.word + " 0 " + std::to_string(o.lbn) + " " +
                                  std::to_string(o.count) + (trim ? "" : " " + std::to_string(o.seed));
            ASSERT_NO_FATAL_FAILURE(acked_word(mark, w, o.lbn, o.count, trim ? -1 : (long long)o.seed));
        }
    }
    /* Writes of many sizes at many offsets, overwrites and trims (inside a
     * run and across runs): lbns 0-259 and 4990-5009 then read 4 -> 18,
     * 50 -> trimmed, 55 -> 19, 259 and 5003 never written. */
    void write_table(size_t mark)
    {
        acked_ops(mark, {
            {"write", 0, 1, 11},      {"write", 1, 7, 12},     {"write", 8, 15, 13},   {"write", 23, 16, 14},
            {"write", 39, 31, 15},    {"write", 100, 100, 16}, {"write", 5000, 3, 17}, {"write", 4, 20, 18},
            {"trim", 50, 10, 0},      {"trim", 0, 1, 0},       {"write", 55, 2, 19},   {"trim", 150, 60, 0},
            {"write", 199, 5, 20},
        });
    }
    /* The power-cut set-up on a fresh attached zone: 300 lbns written, 20
     * of them trimmed, a sync, 200 more, then a stream from seed 1000 until
     * 120 acks; with collapse, a sync beside the stream until it has begun
     * releasing the log's passive segments (*sync waits for the cut).
     * *mark: where the acks begin in the kernel log. */
    void batches_and_stream(size_t *mark, bool collapse, probe_proc *sync)
    {
        std::filesystem::remove_all(card("C"));
        ASSERT_NO_FATAL_FAILURE(attached(true));
        ASSERT_EQ(stub(prepare_word).rc(), 0);
        *mark = dmesg().size();
        ASSERT_NO_FATAL_FAILURE(acked_word(*mark, "io 0 write 0 0 300 1", 0, 300, 1));
        ASSERT_NO_FATAL_FAILURE(acked_word(*mark, "io 0 trim 0 40 20", 40, 20, -1));
        ASSERT_EQ(stub("io 0 sync").rc(), 0);
        ASSERT_NO_FATAL_FAILURE(acked_word(*mark, "io 0 write 0 300 200 2", 300, 200, 2));
        const std::string segs = log_segments();
        ASSERT_EQ(stub("io 0 stream 0 0 1000 1000").rc(), 0);
        ASSERT_TRUE(eventually([&] { return acks_since(*mark) >= 120; }, 6000)) << "the stream is acknowledged";
        if (collapse) {
            /* A sync is a collapse: the stream goes on beside it. */
            *sync = spawn("pxmprobe", {"write", "ftlstub", "ctl", "io 0 sync"});
            track(*sync);
            EXPECT_TRUE(eventually([&] { return log_segments() != segs; }, 3000)) << "a collapse: " << segs;
        }
    }
    /* What the acks since mark owe; the power cut; the next start, which
     * validates and mounts. *start: the kernel log of that start. */
    void cut_and_start(size_t mark, probe_proc *sync, reference *ref, std::string *start)
    {
        ref->parse(since(mark));
        ref->stream_bases = {1000};
        ASSERT_EQ(vm({"powercut"}).status, 0);
        if (sync->pid > 0)
            wait(*sync);
        ASSERT_NO_FATAL_FAILURE(attached(false));
        *start = this_start();
        EXPECT_NE(start->find("SN C: INFO. System validation in progress. This may take a little while."),
                  std::string::npos);
        EXPECT_NE(start->find("ftlstub ftl mount rc 0"), std::string::npos) << start->substr(0, 3000);
    }
    /* What the table's lbns read. */
    read_result read_table()
    {
        read_result r = read_range(0, 260);
        const read_result far = read_range(4990, 20);
        r.got.insert(far.got.begin(), far.got.end());
        r.bad += far.bad;
        return r;
    }
    std::string dmesg() { return read_file(run_ + "/dmesg"); }
    std::string since(size_t mark)
    {
        const std::string d = dmesg();
        return d.size() > mark ? d.substr(mark) : "";
    }
    size_t acks_since(size_t mark) { return count_lines_with(split_lines(since(mark)), "ftlstub ack "); }

    read_result read_range(unsigned long long lbn, unsigned n)
    {
        read_result out;
        for (unsigned done = 0; done < n;) {
            const unsigned k = std::min(n - done, 64u);
            stub_answer r = stub("io 0 read 0 " + std::to_string(lbn + done) + " " + std::to_string(k));
            EXPECT_EQ(r.rc(), 0) << r.line;
            for (const std::string &l : r.rest) {
                unsigned ns, pbn, seed;
                unsigned long long at;
                char verdict[8] = "";
                if (sscanf(l.c_str(), "ftlstub read ns %u lbn %llu pbn %u seed %u %7s", &ns, &at, &pbn, &seed,
                           verdict) == 5) {
                    out.pbn[at] = pbn;
                    if (strcmp(verdict, "ok")) {
                        out.bad++;
                        out.got[at] = -2;
                    } else {
                        out.got[at] = seed;
                    }
                } else if (sscanf(l.c_str(), "ftlstub read ns %u lbn %llu unmapped", &ns, &at) == 2) {
                    out.got[at] = -1;
                }
            }
            done += k;
        }
        return out;
    }
    /* Every owed lbn reads its seed (or, once stream, a later one of a
     * stream started at a seed in bases); trims read unmapped. */
    void expect_reads(const reference &ref, const read_result &r, bool after_cut)
    {
        EXPECT_EQ(r.bad, 0u) << "blocks whose records do not match their lbn";
        size_t wrong = 0;
        std::string first;
        for (const auto &[lbn, seed] : ref.want) {
            auto it = r.got.find(lbn);
            const long long g = it == r.got.end() ? -3 : it->second;
            bool ok = g == seed;
            if (!ok && after_cut && g >= 0)
                for (unsigned b : ref.stream_bases)
                    ok |= (unsigned long long)g >= b && (seed < 0 || g > seed || (unsigned long long)seed < b);
            if (!ok && wrong++ == 0)
                first = "lbn " + std::to_string(lbn) + " wants " + std::to_string(seed) + " reads " +
                        std::to_string(g);
        }
        EXPECT_EQ(wrong, 0u) << first;
    }
};

