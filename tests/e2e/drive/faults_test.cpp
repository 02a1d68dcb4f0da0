/* Flash errors survived end to end: ztcv2 on a RAID zone, data written and
 * checked through `vmhost io`, and the card model's fault knobs set where
 * a written block lies (LBA, the FTL's lookup, the raw offset decomposition,
 * then the row found by the card's own answers to raw reads). A slice that
 * fails uncorrectable is rebuilt from parity and its erase block retired;
 * a slice whose data were silently changed is found by the block's
 * attribute, also when its erase block is relocated; two failing slices
 * fail the block they hold and no other; a failed program of a
 * write-through write is written again. */
#include "e2e/fixture/fault_host.h"

/* Faults on the flash under one written block that recovery repairs: a
 * UE on one slice, and one slice's page rewritten with other data and a
 * good status (silent corruption, found only by the block's attribute).
 * Every read gives back what was written, the repair is logged and
 * counted, and the erase block is relocated; only the UE retires it, which
 * a restart keeps, with every LBA still reading back. */
struct repair_case {
    const char *name;
    uint32_t attr;
    bool seed;                  /* rewrite the page instead of a UE */
    const char *line;           /* logged by the repair, "%llx" the stripe's offset */
    const char *recovered, *in_bios;
    const char *reloc_label;
    size_t reloc_at;
    long long markbads;
};
void PrintTo(const repair_case &c, std::ostream *os) { *os << c.name; }

class FaultRepair : public FaultHost, public ::testing::WithParamInterface<repair_case> {};

TEST_P(FaultRepair, ReadsBackWhatWasWritten)
{
    const repair_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_drive(c.attr));
    ASSERT_NO_FATAL_FAILURE(write_load(8 << 20));
    const uint64_t T = on_flash(1000);
    const uint32_t pbn = lookup(T);
    ASSERT_NE(pbn, 0u);
    const uint64_t off = (uint64_t)pbn * BLK;
    const lane_at l = where(off, 0);
    ASSERT_FALSE(HasFailure());
    const std::string b0 = drive("bdev");
    if (c.seed) {
        ASSERT_EQ(vm({"fault", "0", "exec-seed", "0", std::to_string(l.slice), std::to_string(l.chan),
                      std::to_string(l.row), "0x5a"})
                      .status,
                  0);
    } else {
        ASSERT_NO_FATAL_FAILURE(set_ue(l));
    }

    vm_result r = check_log();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(field(r.out, "verify", "bad"), 0) << r.out;
    EXPECT_EQ(field(r.out, "read", "errors"), 0) << r.out;

    char want[96];
    snprintf(want, sizeof(want), c.line, (unsigned long long)(off - off % WB));
    EXPECT_GE(count_with(ring(), want), 1u) << want;
    const std::string b1 = drive("bdev");
    EXPECT_GT(colon_value(b1, c.recovered), colon_value(b0, c.recovered)) << b1;
    EXPECT_GT(colon_value(b1, c.in_bios), colon_value(b0, c.in_bios)) << b1;

    std::string s;
    EXPECT_TRUE(eventually([&] {
        s = drive("bb_stats");
        const std::vector<long long> v = colon_values(s, c.reloc_label);
        return v.size() > c.reloc_at && v[c.reloc_at] >= 1 && colon_value(s, "EB markbads") >= c.markbads;
    })) << s;
    EXPECT_TRUE(eventually([&] { return drive("bb_credits").find("BBH active\t:0") != std::string::npos; }));
    s = drive("bb_stats");
    EXPECT_EQ(colon_value(s, "EB markbads"), c.markbads) << s;
    if (!c.seed) {
        EXPECT_GE(colon_values(s, "Data Read Errors (CE, UE, Erased, PErased, IO)").at(1), 1) << s;
    }
    ASSERT_NO_FATAL_FAILURE(ue_off());
    EXPECT_NE(lookup(T), pbn) << "its data moved";
    /* The moved block as written, not the damage the card returned. */
    r = check_log();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(field(r.out, "verify", "bad"), 0) << r.out;

    const uint64_t eb_off = off - off % EB;
    EXPECT_EQ(raw(0x08, eb_off, 0) > 0, c.markbads > 0) << "the erase block's mark";
    ASSERT_EQ(vm({"stop"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(raw(0x08, eb_off, 0) > 0, c.markbads > 0) << "the mark after a restart";
    r = check_log();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(field(r.out, "verify", "bad"), 0) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultRepair,
    ::testing::Values(repair_case{"UeOnOneSlice", 0, false, "Raid recovery at offset %llx: Fixing UEs ",
                                  "Raid bytes recovered", "Raid bytes in bios recovered",
                                  "BB Relocation (CE, UE, WE)", 1, 1},
                      repair_case{"SilentCorruption", 2, true, "DPP error E x", "DPP bytes recovered",
                                  "DPP bytes in bios recovered", "DPP Relocation", 0, 0}),
    [](const ::testing::TestParamInfo<repair_case> &i) { return std::string(i.param.name); });

/* UEs on both slices of a column under one block: that block's reads fail
 * at the host, logged as unrecoverable in two slices, and every other
 * block reads back. */
TEST_F(FaultHost, UeOnTwoSlicesFailsOnlyTheBlocksThere)
{
    ASSERT_NO_FATAL_FAILURE(start_drive(0));
    ASSERT_NO_FATAL_FAILURE(write_load(8 << 20));
    const uint64_t T = on_flash(1000);
    const uint32_t pbn = lookup(T);
    ASSERT_NE(pbn, 0u);
    const uint64_t off = (uint64_t)pbn * BLK;
    const lane_at a = where(off, 0), b = where(off, 1);
    ASSERT_FALSE(HasFailure());
    ASSERT_NE(a.slice, b.slice);
    const std::string b0 = drive("bdev");
    ASSERT_NO_FATAL_FAILURE(set_ue(a));
    ASSERT_NO_FATAL_FAILURE(set_ue(b));

    vm_result r = check_log();
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(field(r.out, "read", "errors"), 1) << r.out;
    EXPECT_EQ(field(r.out, "verify", "bad"), 0) << r.out;
    EXPECT_EQ(field(r.out, "verify", "sectors"), (long long)((8 << 20) - BLK) / 512) << "every other block verified";

    char want[96];
    snprintf(want, sizeof(want), "Raid recovery at offset %llx: unrecoverable UEs ",
             (unsigned long long)(off - off % WB));
    std::vector<std::string> lines = ring();
    const std::vector<std::string> d = dmesg();
    lines.insert(lines.end(), d.begin(), d.end());
    bool two = false;
    for (const std::string &line : lines)
        two |= line.find(want) != std::string::npos && line.find(" in 2 slices") != std::string::npos;
    EXPECT_TRUE(two) << want;
    EXPECT_GE(count_with(lines, "resubmit_read_nio: UE ("), 1u);
    const std::string b1 = drive("bdev");
    /* The job's read of T and the host's retries of it fail, no other. */
    const long long failed = colon_value(b1, "Read BIOs failed") - colon_value(b0, "Read BIOs failed"),
                    retries = colon_value(b1, "Read BIOs received") - colon_value(b0, "Read BIOs received") - 2048;
    EXPECT_GE(failed, 1) << b1;
    EXPECT_EQ(failed, retries + 1) << b1;
    ASSERT_NO_FATAL_FAILURE(ue_off());
}

/* A write-through write whose program fails on one slice (Bad_Block: no
 * early termination for it): the host's write is written again and
 * succeeds, the failure counts as a non-EWT write error, and the erase
 * block is queued for relocation. Every block reads back.
 * Which DU a write takes is the allocator's choice of the moment, so the
 * fault is armed once the write has taken its blocks: with the card's
 * executor held, the write's allocation shows in "active" before any of
 * its program runs. The row of that DU's erase block comes from an
 * earlier write into it, found while the executor ran. Plain writes first
 * show the order the DUs are taken in, until one comes round again, and
 * the row is found for the DU that follows it; a held write that goes
 * elsewhere runs unharmed and its DU's row is found in turn, so within one
 * held write more than there are DUs, one lands where a row is known.
 * A write whose DU had only part of a row free goes the delayed path
 * ("Try alloc failed" counts it): its data may stay in the card's SRAM,
 * where a raw read finds them, until later writes fill its buffer. No row
 * is found from such a write, no fault armed for it, and the held writes
 * that go there do not count against the bound. */
TEST_F(FaultHost, FailedWriteThroughProgramIsResubmitted)
{
    ASSERT_NO_FATAL_FAILURE(start_drive(0));
    const uint64_t W = wthru_bytes();
    ASSERT_GT(W, 0u);
    vm_result r = io({"--rw", "write", "--bs", std::to_string(W), "--size", std::to_string(64 * W), "--verify-log",
                      tmp_ + "/log"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string b0 = drive("bdev");
    const size_t dus = data_slots().size();
    ASSERT_GT(dus, 0u);
    /* The DU whose DATA slot moved between two readings; -1 for none. */
    auto moved = [](const std::map<unsigned, uint64_t> &before, const std::map<unsigned, uint64_t> &after) {
        int du = -1;
        for (const auto &[d, next] : after) {
            auto b = before.find(d);
            if (b != before.end() && b->second != next)
                du = (int)d;
        }
        return du;
    };
    uint64_t off = 64 * W;
    auto write_one = [&] {
        return std::vector<std::string>{"--rw", "write", "--bs", std::to_string(W), "--offset", std::to_string(off),
                                        "--size", std::to_string(W), "--verify"};
    };
    /* A DU's erase block found by a write into it: that write's first
     * block, and the lane and row of slice a there. */
    struct found {
        uint64_t pbn;
        lane_at lane;
    };
    std::map<unsigned, found> rows;
    auto find_row = [&](unsigned du, uint64_t lbn) {
        const uint32_t pbn = lookup(lbn);
        ASSERT_NE(pbn, 0u);
        const lane_at l = where((uint64_t)pbn * BLK, 0);
        ASSERT_FALSE(HasFailure());
        rows[du] = {pbn, l};
    };
    /* The order of the DUs, until one comes round again; whether each
     * write went through. */
    struct taken {
        unsigned du;
        uint64_t lbn;
        bool through;
    };
    std::vector<taken> order;
    std::string trail;
    for (size_t i = 0; i <= dus; i++, off += W) {
        const std::map<unsigned, uint64_t> before = data_slots();
        const long long tf = try_alloc_failed();
        r = io(write_one());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_EQ(field(r.out, "verify", "bad"), 0) << r.out;
        const int du = moved(before, data_slots());
        const bool through = try_alloc_failed() == tf;
        trail += " " + std::to_string(du) + (through ? "" : "d");
        if (du < 0)
            continue;
        size_t j = 0;
        while (j < order.size() && order[j].du != (unsigned)du)
            j++;
        order.push_back({(unsigned)du, off / BLK, through});
        if (j + 1 < order.size() - 1) {
            if (order[j + 1].through) {
                ASSERT_NO_FATAL_FAILURE(find_row(order[j + 1].du, order[j + 1].lbn));
            }
            off += W;
            break;
        }
    }
    uint64_t armed_pbn = 0;
    trail += ", held:";
    for (size_t i = 0, n = 0; i <= dus && !armed_pbn; off += W) {
        ASSERT_LT(n++, 4 * (dus + 1)) << "more held writes than the bound allows; DUs taken:" << trail;
        const std::map<unsigned, uint64_t> before = data_slots();
        const long long tf = try_alloc_failed();
        ASSERT_EQ(pause(true), 0);
        std::vector<std::string> a{"--dir", run_, "io", PATH};
        for (const std::string &o : write_one())
            a.push_back(o);
        probe_proc job = spawn("vmhost", a);
        track(job);
        /* The delayed path takes its blocks after the failed try, maybe
         * none when they were taken before. */
        int du = -1;
        bool through = true;
        for (int t = 0; t < 600 && du < 0 && through; t++) {
            du = moved(before, data_slots());
            through = try_alloc_failed() == tf;
            if (du < 0 && through)
                usleep(50000);
        }
        trail += " " + std::to_string(du) + (through ? "" : "d");
        if (du >= 0 && through) {
            auto f = rows.find((unsigned)du);
            if (f != rows.end() && f->second.pbn * BLK / EB == before.at((unsigned)du) * BLK / EB) {
                const lane_at &l = f->second.lane;
                EXPECT_EQ(vm({"fault", "0", "exec-prog-fail-block", "0", std::to_string(l.slice),
                              std::to_string(l.chan), std::to_string(l.row)})
                              .status,
                          0);
                armed_pbn = before.at((unsigned)du);
            }
        }
        ASSERT_EQ(pause(false), 0);
        std::string out;
        EXPECT_EQ(wait(job, &out), 0) << out;
        EXPECT_EQ(field(out, "write", "errors"), 0) << out;
        EXPECT_EQ(field(out, "verify", "bad"), 0) << out;
        ASSERT_FALSE(HasFailure()) << "DUs taken:" << trail;
        if (!armed_pbn && du >= 0 && through) {
            ASSERT_NO_FATAL_FAILURE(find_row((unsigned)du, off / BLK));
        }
        i += through;
    }
    ASSERT_EQ(vm({"fault", "0", "exec-prog-fail-block", "off"}).status, 0);
    ASSERT_NE(armed_pbn, 0u) << "no held write into a DU whose row was found; DUs taken:" << trail;
    const std::string b1 = drive("bdev");
    EXPECT_EQ(colon_value(b1, "Write NIOs resubmitted") - colon_value(b0, "Write NIOs resubmitted"), 1) << b1;
    EXPECT_EQ(colon_value(b1, "Write BIOs failed"), 0) << b1;
    const std::string s = drive("bb_stats");
    EXPECT_EQ(colon_values(s, "Data Write Errors (Orig, Alt1, Alt2, non-EWT)"), (std::vector<long long>{0, 0, 0, 1}))
        << s;
    /* The relocation of that erase block, for the program's status. */
    const std::regex item("\t([0-9]+)\t9 RELOCATE\n");
    std::string c;
    EXPECT_TRUE(eventually([&] {
        c = drive("bb_credits");
        std::smatch m;
        return std::regex_search(c, m, item) && std::stoull(m[1]) * BLK / EB == armed_pbn * BLK / EB;
    })) << c;
    EXPECT_TRUE(eventually([&] { return (c = drive("bb_credits")).find("BBH active\t:0") != std::string::npos; }))
        << c;
    r = check_log();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(field(r.out, "verify", "bad"), 0) << r.out;
    r = io({"--rw", "read", "--bs", std::to_string(W), "--offset", std::to_string(64 * W), "--size",
            std::to_string(off - 64 * W), "--verify"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(field(r.out, "verify", "bad"), 0) << r.out;
}

/* A host delayed write whose commit the card ends at ALT1 (status 10, an
 * early termination; the commit itself completes with 0): its pool is
 * blocked, a realign of its write buffer is queued with the home's status
 * on each plane it programmed, the error counts once per plane, and every
 * block reads back. The one-plane zones of the 0x43 card commit one plane;
 * the default card's delayed writes are two-plane commits, which the card
 * ends at ALT1 whole, save those of a DU whose write group has another DU
 * in use, which the allocator makes single-plane (so are those of the DU
 * sharing the first block's columns, after the start). The knob is set on the columns of an active context with
 * the row's planes, which the DUs of its write group share, once no other
 * context of that group is open with other planes or committing: the next
 * commit to meet the knob is one with the row's planes. */
struct alt1_case {
    const char *name;
    std::vector<std::string> card;
    unsigned planes;
};
void PrintTo(const alt1_case &c, std::ostream *os) { *os << c.name; }

class FaultAlt1 : public FaultHost, public ::testing::WithParamInterface<alt1_case> {};

TEST_P(FaultAlt1, DelayedWriteCommittedAtAlt1)
{
    const alt1_case &c = GetParam();
    card_opts = c.card;
    ASSERT_NO_FATAL_FAILURE(start_drive(0));
    /* One block opens a context; its size and the groups' number bound how
     * many blocks fill it, as the writes take turns in the groups. */
    auto write_blocks = [&](uint64_t from, uint64_t n) {
        vm_result r = io({"--rw", "write", "--bs", std::to_string(BLK), "--offset", std::to_string(from * BLK),
                          "--size", std::to_string(n * BLK), "--threads", "1", "--verify"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(field(r.out, "verify", "bad"), 0) << r.out;
    };
    ASSERT_NO_FATAL_FAILURE(write_blocks(0, 1));
    const uint32_t first = lookup(0);
    ASSERT_NE(first, 0u);
    const std::string info = regfile_all("ztcdrivea0", "dw_info");
    unsigned groups = 0;
    ASSERT_EQ(sscanf(info.c_str(), "Num DW CTX GROUP : %u", &groups), 1) << info;
    uint64_t n = 0;
    for (const std::string &l : split_lines(info)) {
        unsigned idx, du;
        unsigned long long base, avail, last;
        if (sscanf(l.c_str(), "%u %u %llu %llu %llu", &idx, &du, &base, &avail, &last) == 5 && base == first) {
            n = (last - base + 1) * c.planes;
        }
    }
    ASSERT_GT(n, 0u) << info;
    ASSERT_NO_FATAL_FAILURE(write_blocks(1, 2 * groups * n - 1));

    std::map<unsigned, unsigned> wrgrp;
    const std::string dp = regfile_all("ztcdrivea0", "du_params");
    for (const std::string &l : split_lines(dp)) {
        unsigned du, fl, g;
        if (sscanf(l.c_str(), "%u 0x%x %u", &du, &fl, &g) == 3)
            wrgrp[du] = g;
    }
    ASSERT_FALSE(wrgrp.empty()) << dp;
    /* An active context with the row's planes taking blocks whose write
     * group has no other context open with other planes or committing,
     * as the plane records of the active list show: its first block, or 0. */
    auto ready = [&]() -> uint64_t {
        struct open_ctx {
            unsigned du;
            unsigned long long base;
            long long avail;
            size_t planes;
            bool taking, active;
        };
        std::vector<open_ctx> ctxs;
        bool all = false;
        for (const std::string &l : split_lines(regfile_all("ztcdrivea0", "dw_info"))) {
            if (l.find("Contexts ::") != std::string::npos) {
                all = l.find("All Contexts") != std::string::npos;
                continue;
            }
            open_ctx o{};
            unsigned idx;
            if (sscanf(l.c_str(), "%u %u %llu %lld", &idx, &o.du, &o.base, &o.avail) != 4 || !wrgrp.count(o.du) ||
                l.find(" FREE") != std::string::npos)
                continue;
            for (const char *w : {" REGULAR", " BBR"})
                for (size_t at = l.find(w); at != std::string::npos; at = l.find(w, at + 1))
                    o.planes++;
            o.active = !all;
            o.taking = !all && o.avail > 0 && l.find(" ACTIVE") != std::string::npos;
            ctxs.push_back(o);
        }
        for (const open_ctx &o : ctxs) {
            if (!o.taking || o.planes != c.planes)
                continue;
            bool ok = true;
            for (const open_ctx &p : ctxs) {
                if (wrgrp[p.du] != wrgrp[o.du])
                    continue;
                const bool listed = std::any_of(ctxs.begin(), ctxs.end(), [&](const open_ctx &q) {
                    return q.active && q.base == p.base && q.planes == c.planes;
                });
                ok = ok && listed;
            }
            if (ok)
                return o.base;
        }
        return 0;
    };
    /* The knob on every column of that context's first write buffer, on
     * each subchannel: the group's next commit meets one subchannel's. */
    std::set<std::pair<unsigned, unsigned>> cols;
    auto arm = [&](uint64_t pbn) {
        const uint64_t at = pbn * BLK;
        for (uint64_t o = at - at % WB; o < at - at % WB + RB; o += 512) {
            std::string rec;
            ASSERT_EQ(raw(0x20, o, 0, &rec), 0);
            cols.insert({(unsigned)le_at(rec, 4, 4), (unsigned)le_at(rec, 0, 4)});
        }
        for (const auto &m : cols)
            for (unsigned sc = 0; sc < 4; sc++)
                ASSERT_EQ(vm({"fault", "0", "exec-ewt", "0", std::to_string(m.first), std::to_string(m.second),
                              std::to_string(sc)})
                              .status,
                          0);
    };
    auto armed = [&](std::string *list) {
        *list = vm({"fault", "0", "list"}).out;
        const std::string key = "\nexec-ewt CTRL META CHAN SC: ";
        const size_t at = list->find(key);
        if (at == std::string::npos)
            return (size_t)0;
        const std::string v = list->substr(at + key.size(), list->find('\n', at + 1) - at - key.size());
        return v == "none" ? (size_t)0 : (size_t)std::count(v.begin(), v.end(), ',') + 1;
    };
    std::string list;
    const std::string b0 = drive("bdev");
    /* Block by block until such a context is open, then until a commit met
     * the knobs, and no further. Every DU may open a context first. */
    uint64_t next = 2 * groups * n;
    const uint64_t bound = next + (wrgrp.size() + 3 * groups) * n;
    size_t left = 0;
    uint64_t target = 0;
    for (; next < bound && (!target || left == 4 * cols.size()); next++) {
        if (!target && (target = ready()) != 0) {
            ASSERT_NO_FATAL_FAILURE(arm(target));
            ASSERT_EQ(armed(&list), 4 * cols.size()) << list;
        }
        ASSERT_NO_FATAL_FAILURE(write_blocks(next, 1));
        if (target)
            left = armed(&list);
    }
    ASSERT_EQ(vm({"fault", "0", "exec-ewt", "off"}).status, 0);
    ASSERT_NE(target, 0u) << "no context with " << c.planes << " plane(s) alone in its write group took blocks";
    EXPECT_EQ(left, 3 * cols.size()) << "one commit met one subchannel's knobs\n" << list;

    std::string s;
    EXPECT_TRUE(eventually([&] {
        s = drive("bb_stats");
        return colon_value(s, "Data Write Errors (Orig, Alt1, Alt2, non-EWT)") > 0;
    })) << s;
    EXPECT_EQ(colon_values(s, "Data Write Errors (Orig, Alt1, Alt2, non-EWT)"),
              (std::vector<long long>{c.planes, 0, 0, 0}))
        << s;
    EXPECT_EQ(colon_value(drive("bdev"), "Write BIOs failed"), colon_value(b0, "Write BIOs failed"));
    /* The commit's pool, whichever shares those columns, and no other: the
     * realign may unblock it at once, but the segment it was blocked for
     * stays in its row (Blkd-Seg V), and only a blocked data write sets it. */
    const std::string a = regfile_all("ztcdrivea0", "alloc_stats");
    unsigned rows = 0, blocked = 0;
    for (const std::string &l : split_lines(a)) {
        unsigned id, v, d, u;
        char seg[32];
        if (sscanf(l.c_str(), "%u\t%*u\t%*u\t%*u\t%*u\t%*u\t%*u/%*u\t%*u\t%*u\t%*x\t%31s", &id, seg) != 2)
            continue;
        rows++;
        ASSERT_EQ(sscanf(seg, "%u/%u/%u", &v, &d, &u), 3) << l;
        blocked += v != 0;
    }
    ASSERT_GT(rows, 1u) << a.substr(0, 1500);
    EXPECT_EQ(blocked, 1u) << a.substr(0, 3000);
    /* The home's status on each plane the commit programmed, the
     * raised bit kept. */
    const std::regex item("\t[0-9]+\t([0-9A-F]+) REALIGN\n");
    std::string cr;
    unsigned long long st = 0;
    EXPECT_TRUE(eventually([&] {
        cr = drive("bb_credits");
        std::smatch m;
        if (!std::regex_search(cr, m, item))
            return false;
        st = std::stoull(m[1], nullptr, 16);
        return true;
    })) << cr;
    EXPECT_EQ(st, c.planes == 1 ? 0x8Aull : 0x8A8Aull) << cr;
    EXPECT_TRUE(eventually([&] { return drive("bb_credits").find("BBH active\t:0") != std::string::npos; }));
    vm_result r = io({"--rw", "read", "--bs", std::to_string(BLK), "--size", std::to_string(next * BLK),
                      "--verify"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(field(r.out, "verify", "bad"), 0) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultAlt1,
                         ::testing::Values(alt1_case{"OnePlane", {"--device", "0x43"}, 1},
                                           alt1_case{"TwoPlane", {}, 2}),
                         [](const ::testing::TestParamInfo<alt1_case> &i) { return std::string(i.param.name); });
