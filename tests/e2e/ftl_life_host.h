/* The type-4 life tests' host: a zone of 1024 erase blocks per subchannel
 * driven through the stand-in's data words, and the reference of what the
 * kernel log acknowledged (the last acknowledged seed per lbn, acknowledged
 * trims unmapped) that reads are checked against. */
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

