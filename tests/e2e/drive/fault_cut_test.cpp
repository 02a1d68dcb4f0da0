/* The power cut while the bad-block handler works: a relocation after a UE
 * on one slice, and a realign after a delayed write committed at ALT1,
 * each under a verified write load. The card's executor is held before a
 * read the handler makes (exec-read-pause), so the cut falls inside its
 * item, seen running in "bb_credits": the relocation's RELOCATE item,
 * partly moved; for the realign, the relocation of its erase block it
 * queued once it moved its write buffer (that buffer is still in the
 * word-line cache: the REALIGN item itself reads nothing of the card).
 * An earlier relocation ran to its end and marked its erase block bad.
 * After the restart every acknowledged write reads back, and that erase
 * block is still marked bad. */
#include "e2e/fixture/fault_host.h"


namespace {

enum item_kind { RELOCATION, REALIGN };

struct cut_case {
    const char *name;
    item_kind kind;
    std::vector<std::string> card;
    bool retire;                /* a relocation runs to its mark first */
};
void PrintTo(const cut_case &c, std::ostream *os) { *os << c.name; }

/* The handler's slots of a kind: their blocks. */
std::vector<long long> slot_blocks(const std::string &credits, const std::string &pattern)
{
    std::vector<long long> v;
    const std::regex re(pattern);
    std::smatch m;
    for (const std::string &l : split_lines(credits))
        if (std::regex_match(l, m, re))
            v.push_back(std::stoll(m[1]));
    return v;
}
/* A relocation for a read error (kind 3, opcode 0), and one for a write
 * error (opcodes 1 and 2), as the realign queues for its erase block. */
const char *const READ_RELOCATE = "[0-9]+\t3\t0\t([0-9]+)\t[0-9A-F]+ RELOCATE";
const char *const WRITE_RELOCATE = "[0-9]+\t3\t[12]\t([0-9]+)\t[0-9A-F]+ RELOCATE";
const char *const REALIGN_ITEM = "[0-9]+\t4\t[0-9]+\t(-?[0-9]+)\t[0-9A-F]+ REALIGN";

} // namespace

class FaultCut : public FaultHost, public ::testing::WithParamInterface<cut_case> {
protected:
    std::string log_path(const std::string &name) { return tmp_ + "/" + name + ".log"; }
    size_t records(const std::string &name)
    {
        const std::string t = read_file(log_path(name));
        return (size_t)std::count(t.begin(), t.end(), '\n');
    }
    /* Whole-block random writes from block `from` on, n blocks, until the
     * power goes: no read-modify-write, so the load itself reads nothing. */
    void start_load(probe_proc *p, uint64_t from, uint64_t n)
    {
        *p = spawn("vmhost", {"--dir", run_, "io", PATH, "--rw", "randwrite", "--bs", std::to_string(BLK), "--offset",
                              std::to_string(from * BLK), "--size", std::to_string(n * BLK), "--threads", "2",
                              "--iodepth", "4", "--time", "300", "--verify-log", log_path("load")});
        track(*p);
    }
    bool paused() { return vm({"fault", "0", "list"}).out.find("exec-pause CTRL 0|1: controllers 0\n") != std::string::npos; }
    std::vector<std::string> lines()
    {
        std::vector<std::string> l = ring();
        const std::vector<std::string> d = dmesg();
        l.insert(l.end(), d.begin(), d.end());
        return l;
    }
    /* The erase blocks whose relocation the handler logged done, marked. */
    std::set<uint64_t> marked_done(const std::vector<std::string> &lines)
    {
        std::set<uint64_t> s;
        for (const std::string &l : lines) {
            const size_t p = l.find("Relocate EB done ");
            unsigned eb, m, reason;
            int result;
            if (p != std::string::npos &&
                sscanf(l.c_str() + p, "Relocate EB done %u %u %u %d", &eb, &m, &reason, &result) == 4 && !result)
                s.insert(eb);
        }
        return s;
    }
    /* The driver's ring, for a failed run kept (ZTC_KEEP_FAILED). */
    void keep_ring(const std::string &at) { write_tmp(at + ".ring", regfile_all("ztcdrivea0", "dbuf")); }
    uint64_t eb_of(uint64_t pbn) { return pbn * BLK / EB; }
    uint64_t wb_of(uint64_t pbn) { return pbn * BLK / WB; }

    /* T's erase block relocated after a UE on one slice of T, to the end:
     * the mark counted and logged done. */
    void retire(uint64_t T, uint64_t *eb)
    {
        const uint32_t pbn = lookup(T);
        ASSERT_NE(pbn, 0u);
        const lane_at l = where((uint64_t)pbn * BLK, 0);
        ASSERT_FALSE(HasFailure());
        const long long m0 = colon_value(drive("bb_stats"), "EB markbads");
        ASSERT_NO_FATAL_FAILURE(set_ue(l));
        vm_result r = io({"--rw", "read", "--bs", std::to_string(BLK), "--offset", std::to_string(T * BLK), "--size",
                          std::to_string(BLK)});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::string s;
        EXPECT_TRUE(eventually([&] {
            s = drive("bb_stats");
            return colon_value(s, "EB markbads") > m0 &&
                   drive("bb_credits").find("BBH active\t:0") != std::string::npos;
        })) << s;
        ASSERT_NO_FATAL_FAILURE(ue_off());
        *eb = eb_of(pbn);
        ASSERT_TRUE(marked_done(lines()).count(*eb)) << "erase block " << *eb;
    }

    /* Two blocks of the base load in one erase block other than `not_eb`,
     * on flash and in different write buffers: the lowest and the highest
     * of that erase block found. */
    void pick_pair(uint64_t blocks, uint64_t not_eb, uint64_t *lo, uint64_t *hi)
    {
        std::map<uint64_t, std::map<uint64_t, uint64_t>> by_eb;     /* eb -> pbn -> lbn */
        for (uint64_t lbn = 0; lbn < blocks; lbn += 7) {
            const uint32_t pbn = lookup(lbn);
            if (pbn && eb_of(pbn) != not_eb)
                by_eb[eb_of(pbn)][pbn] = lbn;
        }
        for (auto &[eb, m] : by_eb) {
            if (m.size() < 2 || wb_of(m.begin()->first) == wb_of(m.rbegin()->first))
                continue;
            const uint64_t a = m.begin()->second, b = m.rbegin()->second;
            if (on_flash(a) == a && on_flash(b) == b) {
                *lo = a;
                *hi = b;
                return;
            }
        }
        ADD_FAILURE() << "no erase block holds two blocks on flash in two write buffers";
    }
};

TEST_P(FaultCut, AcknowledgedWritesAndMarksSurvive)
{
    const cut_case &c = GetParam();
    card_opts = c.card;
    ASSERT_NO_FATAL_FAILURE(start_drive(0));
    const uint64_t base = (8 << 20) / BLK;
    ASSERT_NO_FATAL_FAILURE(write_load(base * BLK));
    uint64_t eb1 = 0;
    if (c.retire) {
        ASSERT_NO_FATAL_FAILURE(retire(on_flash(1000), &eb1));
    }

    probe_proc load, trigger;
    uint64_t eb2 = 0;
    if (c.kind == RELOCATION) {
        /* The UE on the lower block, the executor held at the relocation's
         * read of the higher one: its erase block partly moved. */
        uint64_t T = 0, H = 0;
        ASSERT_NO_FATAL_FAILURE(pick_pair(base, eb1, &T, &H));
        const uint32_t pt = lookup(T), ph = lookup(H);
        eb2 = eb_of(pt);
        const lane_at lt = where((uint64_t)pt * BLK, 0), lh = where((uint64_t)ph * BLK, 0);
        ASSERT_FALSE(HasFailure());
        start_load(&load, base, base);
        ASSERT_TRUE(eventually([&] { return records("load") >= 100; }, 30)) << "the load under way";
        ASSERT_EQ(vm({"fault", "0", "exec-read-pause", "0", std::to_string(lh.slice), std::to_string(lh.row),
                      std::to_string(lh.row), std::to_string(lh.chan)})
                      .status,
                  0);
        ASSERT_NO_FATAL_FAILURE(set_ue(lt));
        trigger = spawn("vmhost", {"--dir", run_, "io", PATH, "--rw", "read", "--bs", std::to_string(BLK), "--offset",
                                   std::to_string(T * BLK), "--size", std::to_string(BLK)});
        track(trigger);
    } else {
        /* Commits on the columns of the drive's first write buffer end at
         * ALT1; the executor is held at the next read of their slices. */
        const uint64_t home = (uint64_t)lookup(0) * BLK;
        std::set<std::pair<unsigned, unsigned>> cols;
        for (uint64_t o = home - home % WB; o < home - home % WB + RB; o += 512) {
            std::string rec;
            ASSERT_EQ(raw(0x20, o, 0, &rec), 0);
            cols.insert({(unsigned)le_at(rec, 4, 4), (unsigned)le_at(rec, 0, 4)});
        }
        for (const auto &[m, ch] : cols) {
            ASSERT_TRUE(ms2sl.count(m)) << m;
            ASSERT_EQ(vm({"fault", "0", "exec-read-pause", "0", std::to_string(ms2sl[m].first), "0",
                          std::to_string((1ull << 40) - 1), std::to_string(ch)})
                          .status,
                      0);
            for (unsigned sc = 0; sc < 4; sc++)
                ASSERT_EQ(vm({"fault", "0", "exec-ewt", "0", std::to_string(m), std::to_string(ch),
                              std::to_string(sc)})
                              .status,
                          0);
        }
        start_load(&load, base, base);
    }

    /* The item running, held by the card: for the realign, the relocation
     * of the erase block of a plane it moved, or the realign itself while
     * it waits for its segment's writers, and they for the metadata log,
     * when the read held is another's (the log's repair of a commit the
     * same knobs ended at ALT1). */
    std::string cr;
    int held = 0;
    auto in_item = [&] {
        cr = drive("bb_credits");
        if (cr.find("BBH active\t:1") == std::string::npos)
            return false;
        if (c.kind == RELOCATION) {
            for (long long b : slot_blocks(cr, READ_RELOCATE))
                if (eb_of((uint64_t)b) == eb2)
                    return true;
            return false;
        }
        std::set<uint64_t> realigned;
        for (long long b : slot_blocks(cr, REALIGN_ITEM))
            realigned.insert(eb_of((uint64_t)b));
        for (long long b : slot_blocks(cr, WRITE_RELOCATE))
            if (realigned.count(eb_of((uint64_t)b)) || realigned.count(eb_of((uint64_t)b) - 1)) {
                eb2 = eb_of((uint64_t)b);
                return true;
            }
        return false;
    };
    const bool running = eventually(
        [&] {
            if (!paused()) {
                held = 0;
                return false;
            }
            if (in_item())
                return true;
            /* Held by another read while the realign waits for its
             * writers: the cut falls inside the realign, nothing moved. */
            if (c.kind == REALIGN && ++held > 20) {
                const std::vector<long long> r = slot_blocks(cr, REALIGN_ITEM);
                if (!r.empty()) {
                    eb2 = eb_of((uint64_t)r.back());
                    return true;
                }
            }
            return false;
        },
        120);
    const std::string list = vm({"fault", "0", "list"}).out;
    ASSERT_TRUE(running) << "paused " << paused() << "\n" << cr.substr(0, 3000) << "\n" << list;
    if (c.kind == RELOCATION) {
        EXPECT_NE(list.find("exec-read-pause CTRL SLICE FIRST LAST [CHAN]: none"), std::string::npos) << list;
    }
    const std::set<uint64_t> done = marked_done(lines());
    EXPECT_EQ(done.count(eb1), c.retire ? 1u : 0u);
    EXPECT_FALSE(done.count(eb2)) << "erase block " << eb2 << ": its relocation held";
    write_tmp("cut.credits", cr);
    keep_ring("cut");
    ASSERT_EQ(vm({"powercut"}).status, 0);
    EXPECT_EQ(wait(load), 1) << "the load's host is gone";
    wait(trigger);
    keep_logs("cut");
    ASSERT_NO_FATAL_FAILURE(restart());
    keep_ring("restart");
    keep_logs("restart");
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round ? "after a clean restart" : "after the cut");
        /* The base load's log, then the cut one's. */
        for (const std::string &log : {tmp_ + "/log", log_path("load")}) {
            SCOPED_TRACE(log);
            vm_result r = io({"--check-log", log, "--bs", "4096", "--threads", "4"});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(field(r.out, "verify", "bad"), 0) << r.out;
            EXPECT_GT(field(r.out, "verify", "sectors"), 0) << r.out;
        }
        for (uint64_t eb : done)
            EXPECT_GT(raw(0x08, eb * EB, 0), 0) << "erase block " << eb << ", marked before the cut";
        if (!round) {
            ASSERT_EQ(vm({"stop"}).status, 0);
            ASSERT_NO_FATAL_FAILURE(restart());
            EXPECT_FALSE(start_terminated_writes()) << "the clean stop left a delayed write open";
        }
    }
}

/* RealignOnePlane: the one-plane card, whose flash settles its word lines
 * late; no relocation is retired first there, as the fixture's lane search
 * finds no row whose UE its reads meet. */
INSTANTIATE_TEST_SUITE_P(Cut, FaultCut,
                         ::testing::Values(cut_case{"Relocation", RELOCATION, {}, true},
                                           cut_case{"Realign", REALIGN, {}, true},
                                           cut_case{"RealignOnePlane", REALIGN, {"--device", "0x43"}, false}),
                         [](const ::testing::TestParamInfo<cut_case> &i) { return std::string(i.param.name); });
